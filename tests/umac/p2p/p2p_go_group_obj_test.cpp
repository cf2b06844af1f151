// The group object of a group owner: membership from the access point's
// associations, the Group Info its probe answers carry, the beacon's
// Capability and Device ID, the station port's P2P Interface IE, and the
// GO Discoverability Request with the answer it owes the requester.
#include "tests/umac/p2p/p2p_go_fixture.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

namespace p2p_go_group_obj_test {
using namespace p2p_go_fx;

const UCHAR kCliDev1[6] = {0x02, 0x61, 0x00, 0x00, 0x00, 0x11};
const UCHAR kGoDev[6] = {0x02, 0x61, 0x00, 0x00, 0x00, 0x01};
const UCHAR kPeer[6] = {0x02, 0x62, 0x00, 0x00, 0x00, 0x01};

// A client's P2P IE: Capability and Device Info with its device address.
std::vector<UCHAR> client_p2p_ie(const UCHAR dev[6], const std::string &name)
{
    std::vector<UCHAR> di(dev, dev + 6);
    di.insert(di.end(), {0x01, 0x88});                                   // config methods
    di.insert(di.end(), {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}); // primary type
    di.push_back(0);                                                     // no secondary types
    di.insert(di.end(), {0x10, 0x11, 0x00, static_cast<UCHAR>(name.size())});
    di.insert(di.end(), name.begin(), name.end());
    std::vector<UCHAR> attrs = {2, 2, 0, 0x25, 0x00, 13, static_cast<UCHAR>(di.size()), 0};
    attrs.insert(attrs.end(), di.begin(), di.end());
    return p2p_ie(attrs);
}

class P2pGoGroupObjTest : public P2pGoTest {
protected:
    void SetUp() override
    {
        P2pGoTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(wlan_p2p_GO_group_create(go), STATUS_SUCCESS);
        ASSERT_NE(go->group, nullptr);
        UCHAR addr[6];
        std::memcpy(addr, kGoDev, 6);
        ASSERT_EQ(wlan_p2p_GO_set_group_param(go, 14, addr, 6), 0);
        me() = this;
        ic->ic_mgtstart = complete_mgt;
    }
    static P2pGoGroupObjTest *&me()
    {
        static P2pGoGroupObjTest *t = nullptr;
        return t;
    }
    void TearDown() override
    {
        if (prot_ready)
            qfw_os_lock_destroy(&prot.lock);
        P2pGoTest::TearDown();
    }
    // Records the frame and completes it with the test's transmit status.
    static int complete_mgt(ieee80211com *, wbuf *frame)
    {
        P2pGoGroupObjTest *t = me();
        t->sent.emplace_back(frame->data, frame->data + frame->pkt_len);
        ieee80211_tx_status st{t->tx_fails ? IEEE80211_TX_STATUS_FAILED : 0, 0};
        ieee80211_complete_wbuf(frame, &st);
        return 0;
    }
    // The probe answer to a P2P wildcard request: its P2P attributes.
    std::vector<UCHAR> probe_answer_attrs()
    {
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        sent.clear();
        EXPECT_EQ(rx(mgmt(0x40, bcast, kCli3, bcast, cat({ssid_ie("DIRECT-"), ofdm_rates_ie(), p2p_ie()}))), 1);
        for (const auto &f : sent)
            if (f[0] == 0x50)
                return p2p_attrs(f.data() + 36, f.size() - 36);
        ADD_FAILURE() << "no probe answer";
        return {};
    }
    // A protocol object around the group owner's vap, as the discovery code has it.
    wlan_p2p_prot *make_prot()
    {
        std::memset(static_cast<void *>(&device), 0, sizeof device);
        device.vap = go->vap;
        std::memset(static_cast<void *>(&prot), 0, sizeof prot);
        prot.os = ic->ic_osdev;
        prot.ic = ic;
        prot.vap = go->vap;
        prot.device = &device;
        qfw_os_spinlock_init(&prot.lock);
        prot_ready = true;
        return &prot;
    }
    // A Device Discoverability Request from kPeer for that device.
    void dev_disc_req(const UCHAR dev[6], UCHAR token)
    {
        std::vector<UCHAR> body = {token};
        const std::vector<UCHAR> e = p2p_ie({3, 6, 0, dev[0], dev[1], dev[2], dev[3], dev[4], dev[5]});
        body.insert(body.end(), e.begin(), e.end());
        std::vector<UCHAR> frame = mgmt(0xD0, go->vap->vap_myaddr, kPeer, kPeer, {4, 9, 0x50, 0x6F, 0x9A, 9, 5});
        frame.insert(frame.end(), body.begin(), body.end());
        wlan_p2p_dev_event ev = wlan_p2p_rx_event(frame.data(), static_cast<ULONG>(frame.size()), 2437);
        wlan_p2p_recv_dev_disc_req(&prot, &ev, body.data(), static_cast<ULONG>(body.size()));
        settle();
    }
    // Device Discoverability Responses sent: their status values.
    std::vector<int> dev_disc_answers() const
    {
        std::vector<int> out;
        for (const auto &f : sent)
            if (f.size() > 31 && f[0] == 0xD0 && f[24] == 4 && f[25] == 9 && f[30] == 6) {
                const std::vector<UCHAR> st = attr(p2p_attrs(f.data() + 32, f.size() - 32), 0);
                out.push_back(st.empty() ? -1 : st[0]);
            }
        return out;
    }

    bool tx_fails = false;
    wlan_p2p_device device;
    wlan_p2p_prot prot;
    bool prot_ready = false;
};

TEST_F(P2pGoGroupObjTest, OneGroupPerGroupOwnerAndItsParameters)
{
    EXPECT_EQ(wlan_p2p_GO_group_create(go), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, 10, 0), 0);
    EXPECT_EQ(go->group->group_cap, 1) << "the group-owner bit stays";
    ASSERT_EQ(wlan_p2p_GO_set_param(go, 9, 0x25), 0);
    EXPECT_EQ(wlan_p2p_GO_set_param(go, 20, 1), IEEE80211_E_INVAL);
    // The beacon: Capability and Device ID.
    const std::vector<UCHAR> a = beacon_p2p(beacon());
    EXPECT_EQ(attr(a, 2), (std::vector<UCHAR>{0x25, 0x01}));
    EXPECT_EQ(attr(a, 3), std::vector<UCHAR>(kGoDev, kGoDev + 6));
}

TEST_F(P2pGoGroupObjTest, AssociatedP2pClientAppearsInTheGroupInfo)
{
    associate(kCli1, cat({ssid_ie(kSsid), ofdm_rates_ie(), client_p2p_ie(kCliDev1, "cli1")}));
    associate(kCli2, cat({ssid_ie(kSsid), ofdm_rates_ie()})); // a legacy station
    ASSERT_NE(go->group->clients, nullptr);
    const std::vector<UCHAR> a = probe_answer_attrs();
    bool found = false;
    const std::vector<UCHAR> gi = attr(a, 14, &found);
    ASSERT_TRUE(found) << "no Group Info";
    // One Client Info Descriptor: length, device address, interface address, ...
    ASSERT_GE(gi.size(), 13u);
    EXPECT_EQ(gi[0] + 1u, gi.size()) << "the legacy station contributes nothing";
    EXPECT_EQ(std::vector<UCHAR>(gi.begin() + 1, gi.begin() + 7), std::vector<UCHAR>(kCliDev1, kCliDev1 + 6));
    EXPECT_EQ(std::vector<UCHAR>(gi.begin() + 7, gi.begin() + 13), std::vector<UCHAR>(kCli1, kCli1 + 6));

    // The station port's P2P Interface IE lists both, newest first.
    UCHAR *ie = nullptr;
    ULONG len = 0;
    ASSERT_EQ(wlan_p2p_GO_build_interface_ie(ic, &ie, &len), 0);
    const std::vector<UCHAR> ia = attr(p2p_attrs(ie, len), 16);
    OS_MEM_FREE(ie);
    ASSERT_EQ(ia.size(), 7u + 12);
    EXPECT_EQ(std::vector<UCHAR>(ia.begin(), ia.begin() + 6), std::vector<UCHAR>(kGoDev, kGoDev + 6));
    EXPECT_EQ(ia[6], 2);
    EXPECT_EQ(std::vector<UCHAR>(ia.begin() + 7, ia.begin() + 13), std::vector<UCHAR>(kCli2, kCli2 + 6));

    // Leaving takes the client out.
    leave(kCli1);
    EXPECT_TRUE(attr(probe_answer_attrs(), 14).empty());
}

TEST_F(P2pGoGroupObjTest, GoDiscoverabilityReachesTheClientAndAnswersWithTheRealStatus)
{
    associate(kCli1, cat({ssid_ie(kSsid), ofdm_rates_ie(), client_p2p_ie(kCliDev1, "cli1")}));
    make_prot();
    struct row {
        const char *name;
        const UCHAR *dev;
        bool fails;
        bool unsendable; // the request cannot be handed to the send path
        bool go_disc_sent;
        int answer;
    } const rows[] = {
        {"a client's device, sent", kCliDev1, false, false, true, P2P_SC_SUCCESS},
        {"a client's device, not acknowledged", kCliDev1, true, false, true, P2P_SC_UNABLE_TO_ACCOMMODATE},
        {"a client's device, not sendable", kCliDev1, false, true, false, P2P_SC_UNABLE_TO_ACCOMMODATE},
        {"a device no client has", kPeer, false, false, false, P2P_SC_UNABLE_TO_ACCOMMODATE},
    };
    for (const row &r : rows) {
        sent.clear();
        tx_fails = r.fails;
        if (r.unsendable)
            ieee80211_vap_word_and(go->vap->vap_state_flags, ~IEEE80211_VAP_READY);
        dev_disc_req(r.dev, 0x33);
        ieee80211_vap_word_or(go->vap->vap_state_flags, IEEE80211_VAP_READY);
        int go_disc = 0;
        for (const auto &f : p2p_actions(3)) {
            ++go_disc;
            EXPECT_EQ(std::memcmp(f.data() + 4, kCli1, 6), 0) << r.name;
        }
        EXPECT_EQ(go_disc, r.go_disc_sent ? 1 : 0) << r.name;
        EXPECT_EQ(dev_disc_answers(), std::vector<int>{r.answer}) << r.name;
    }
}

} // namespace p2p_go_group_obj_test
