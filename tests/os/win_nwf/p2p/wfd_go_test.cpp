// The Wi-Fi Direct group-owner port as the OS drives it: its role ports
// created and deleted in turn, the group owner's settings, and a group
// started and joined by a scripted P2P client.
#include "tests/os/win_nwf/p2p/wfd_fixture.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/nwifi_session.h"
#include "sim/sim_p2p_client.h"
#include "sim/sim_target_beacon.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include <memory>
#include <mutex>

namespace {
constexpr ULONG GO_ROLE = 0x20, GO_CLIENT_ROLE = 0x40;
constexpr NDIS_STATUS GO_OPERATING_CHANNEL = 0x40030022;
constexpr NDIS_STATUS GO_ASSOC_COMPLETION = 0x4003000F;
const char kGoSsid[] = "DIRECT-wy";
const std::array<UCHAR, 6> kOurDevice = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x10};

wfd_bytes go_device_info(const std::string &name) { return wfd_device_info(kOurDevice, name); }

// The OS's decision, given inside the request-received indication of the
// group owner's port: every station is taken. It also notes each
// completion: its status, and how many association responses the device
// had taken from the host for the air when it came (the firmware sends them
// from its queue as the medium takes them).
struct go_decider {
    MP_ADAPTER *adapter;
    NDIS_PORT_NUMBER port;
    std::mutex lock;
    ULONG answered = 0;
    sim_p2p_client *asking = nullptr;
    sim_target_data *data = nullptr;
    size_t responses_before = 0;
    std::vector<std::pair<ULONG, ULONG>> completions;
};

// Association responses the device has taken from the host so far.
size_t go_responses_taken(sim_target_data *data)
{
    size_t n = 0;
    if (data)
        for (const sim_tx_record &r : sim_target_data_log(data))
            n += !r.frame.empty() && r.frame[0] == 0x10;
    return n;
}
void go_decide(const NDIS_STATUS_INDICATION *ind, void *context)
{
    auto *d = static_cast<go_decider *>(context);
    if (!ind || ind->PortNumber != d->port || ind->StatusBufferSize < 10)
        return;
    const auto *b = static_cast<const UCHAR *>(ind->StatusBuffer);
    if (ind->StatusCode == GO_ASSOC_COMPLETION && ind->StatusBufferSize >= 16) {
        ULONG status;
        std::memcpy(&status, b + 12, 4);
        std::lock_guard<std::mutex> g(d->lock);
        d->completions.emplace_back(status, static_cast<ULONG>(go_responses_taken(d->data) - d->responses_before));
        return;
    }
    if (ind->StatusCode != 0x4003000E)
        return;
    UCHAR decision[24] = {0x80, 1, 24, 0};
    std::memcpy(decision + 4, b + 4, 6);
    decision[10] = 1;
    NDIS_OID_REQUEST r = nwifi_oid_request(NdisRequestSetInformation, OID_DOT11_INCOMING_ASSOCIATION_DECISION,
                                           d->port, decision, sizeof decision);
    if (MPDirectOidRequest(d->adapter, &r) == NDIS_STATUS_SUCCESS) {
        std::lock_guard<std::mutex> g(d->lock);
        ++d->answered;
    }
}

// The group owner's send filter, with the association responses it lets
// through failed as the device fails a frame it could not deliver.
ieee80211_output_filter g_go_filter;
int fail_assoc_responses(ieee80211vap *vap, wbuf *frame)
{
    const int took = g_go_filter ? g_go_filter(vap, frame) : 0;
    const UCHAR *wh = wbuf_header(frame);
    if (took || wbuf_get_pktlen(frame) < 24 || (wh[0] & 0xFC) != 0x10)
        return took;
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(frame, &failed);
    return 1;
}

class WfdGoTest : public WfdRoadTest {
protected:
    void SetUp() override
    {
        WfdRoadTest::SetUp();
        if (HasFatalFailure())
            return;
        go = create_port(GO_ROLE, GO_ROLE);
        ASSERT_NE(go, nullptr);
        ASSERT_EQ(go->PortType, ULONG{MP_PORT_TYPE_WFD_GO});
        ASSERT_NE(go->Vap, nullptr);
        mark = plat_ndis_event_count();
    }
    void TearDown() override
    {
        stop_beacons();
        for (sim_p2p_client *c : clients_) {
            for (const std::string &v : sim_p2p_client_violations(c))
                ADD_FAILURE() << "the P2P client decoded a malformed frame: " << v;
            sim_p2p_client_destroy(c);
        }
        WfdRoadTest::TearDown();
    }
    wlan_p2p_go *object() const { return static_cast<wlan_p2p_go *>(ApPortOf(go)->GroupOwner); }

    // An open group (the handshake is the session's, in wyn-sim) started
    // on channel 6, the firmware sending its beacons, the OS deciding on
    // its stations.
    void start_open_group()
    {
        ASSERT_EQ(set(go, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 9)).status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set(go, OID_DOT11_WFD_GROUP_START_PARAMETERS, nwifi_wfd_encode_channel_parameters(10, 81, 6)).status, NDIS_STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(set_group_security(go, 1, 0));
        // The vap comes up later: the start pends until it has.
        const NDIS_STATUS started = set(go, OID_DOT11_WFD_START_GO_REQUEST, {}).status;
        ASSERT_TRUE(started == NDIS_STATUS_SUCCESS || started == NDIS_STATUS_PENDING) << std::hex << started;
        ASSERT_TRUE(wait_status(GO_OPERATING_CHANNEL));
        // The device's new operating mode resets the adapter once: frames
        // heard meanwhile are lost.
        ASSERT_TRUE(wait_for([&] {
            return (s.adapter->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK)) == 0;
        })) << "the reset did not end";
        bcn_ = sim_target_beacon_attach(s.a.target, s.air);
        sim_target_beacon_start(bcn_, 102400);
        decider_ = std::make_unique<go_decider>();
        decider_->adapter = s.adapter;
        decider_->port = go->PortNumber;
        plat_ndis_on_status(go_decide, decider_.get());
    }
    // The firmware's beacons end, the OS stops deciding.
    void stop_beacons()
    {
        plat_ndis_on_status(nullptr, nullptr);
        if (!bcn_)
            return;
        sim_target_beacon_stop(bcn_);
        for (const std::string &v : sim_target_beacon_violations(bcn_))
            ADD_FAILURE() << "the firmware took a malformed beacon: " << v;
        sim_target_beacon_detach(bcn_);
        bcn_ = nullptr;
    }
    // A P2P client of the group on its channel (the last octet of its address given).
    sim_p2p_client *new_client(UCHAR last = 0x01)
    {
        sim_p2p_client_config c;
        c.mac[5] = last;
        std::memcpy(c.go, wlan_vap_get_macaddr(go->Vap), 6);
        c.ssid = kGoSsid;
        c.freq = 2437;
        clients_.push_back(sim_p2p_client_create(s.air, c));
        return clients_.back();
    }
    std::vector<std::pair<ULONG, ULONG>> completions()
    {
        std::lock_guard<std::mutex> g(decider_->lock);
        return decider_->completions;
    }
    // From now on the completions of this client's association.
    void watch(sim_p2p_client *client)
    {
        std::lock_guard<std::mutex> g(decider_->lock);
        decider_->completions.clear();
        decider_->asking = client;
        decider_->data = s.data;
        decider_->responses_before = go_responses_taken(s.data);
    }
    ULONG answered()
    {
        std::lock_guard<std::mutex> g(decider_->lock);
        return decider_->answered;
    }

    MP_PORT *go = nullptr;

private:
    sim_target_beacon *bcn_ = nullptr;
    std::unique_ptr<go_decider> decider_;
    std::vector<sim_p2p_client *> clients_;
};

// A role port deleted gives its interface address back: the next role
// port, of either role, is created on it.
TEST_F(WfdGoTest, RolePortsFollowOneAnother)
{
    ASSERT_EQ(delete_port(go), NDIS_STATUS_SUCCESS);
    for (ULONG roles : {GO_CLIENT_ROLE, GO_ROLE, GO_CLIENT_ROLE, GO_ROLE, GO_ROLE}) {
        SCOPED_TRACE(roles);
        MP_PORT *port = create_port(roles, roles);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->Vap, nullptr);
        if (roles == GO_ROLE) {
            EXPECT_NE(ApPortOf(port)->GroupOwner, nullptr);
        }
        EXPECT_EQ(delete_port(port), NDIS_STATUS_SUCCESS);
    }
    go = nullptr;
}

// The group owner's OIDs: its group ID, settings and type lists reach the
// group-owner object and its vap; a malformed group ID changes nothing.
TEST_F(WfdGoTest, SettingsReachTheGroupOwner)
{
    ASSERT_NE(object(), nullptr);
    wlan_p2p_go_group *g = object()->group;
    ASSERT_NE(g, nullptr);
    struct row {
        const char *name;
        NDIS_OID oid;
        wfd_bytes buffer;
        NDIS_STATUS status;
    };
    wfd_bytes cap = wfd_record(16, 16);
    cap[4] = 1;  // service discovery
    cap[9] = 1;  // invitation procedure
    wfd_put32(cap, 12, 2);
    wfd_bytes goCap = wfd_record(16, 16);
    goCap[5] = 1; // intra-BSS distribution
    goCap[8] = 1; // group formation
    wfd_put32(goCap, 12, 4);
    wfd_bytes secondary = wfd_record(12 + 16, 12);
    wfd_put32(secondary, 4, 2);
    wfd_put32(secondary, 8, 2);
    secondary[12] = 10; // printer
    secondary[20] = 3;
    const row rows[] = {
        {"group ID with an empty SSID", OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 0),
         NDIS_STATUS_INVALID_DATA},
        {"group ID whose SSID starts with 0", OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, "", 9),
         NDIS_STATUS_INVALID_LENGTH},
        {"group ID with a 33-byte SSID", OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 33),
         NDIS_STATUS_INVALID_DATA},
        {"group ID", OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 9), NDIS_STATUS_SUCCESS},
        {"device info", OID_DOT11_WFD_DEVICE_INFO, go_device_info("wyn-go"), NDIS_STATUS_SUCCESS},
        {"device capability", OID_DOT11_WFD_DEVICE_CAPABILITY, cap, NDIS_STATUS_SUCCESS},
        {"group-owner capability", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, goCap, NDIS_STATUS_SUCCESS},
        {"secondary device types", OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, secondary, NDIS_STATUS_SUCCESS},
        {"group start parameters", OID_DOT11_WFD_GROUP_START_PARAMETERS, nwifi_wfd_encode_channel_parameters(10, 81, 6), NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(set(go, r.oid, r.buffer).status, r.status);
    }
    EXPECT_EQ(std::memcmp(g->dev_addr, kOurDevice.data(), 6), 0);
    ieee80211_ssid ssids[2] = {};
    ASSERT_EQ(wlan_get_desired_ssidlist(go->Vap, ssids, 2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ssids[0].ssid), ssids[0].len), kGoSsid);
    EXPECT_EQ(g->config_methods, 0x0188);
    EXPECT_EQ(std::string(g->dev_name, g->dev_name_len), "wyn-go");
    const UCHAR wire[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(g->pri_dev_type, wire, 8), 0);
    EXPECT_EQ(g->dev_cap, 0x21);
    EXPECT_EQ(g->group_cap, 0x08 | 0x40 | P2P_GROUP_CAP_GO);
    EXPECT_EQ(g->num_sec_dev_types, 2);
    EXPECT_EQ(ApPortOf(go)->DesiredChannel, 6u);
}

// While the device runs a group, the station's association request names
// it: the group owner's P2P Interface element follows the private elements.
TEST_F(WfdGoTest, TheStationsAssociationRequestCarriesTheP2pInterfaceElement)
{
    MP_PORT *station = s.adapter->PortList[0];
    ASSERT_EQ(station->PortType, ULONG{MP_PORT_TYPE_EXTSTA});
    ASSERT_EQ(set(go, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 9)).status,
              NDIS_STATUS_SUCCESS);
    ic->ic_p2p_flag = 1;
    ASSERT_EQ(StaBuildAssocRequestIes(station), NDIS_STATUS_SUCCESS);
    UCHAR ies[512];
    ULONG n = 0;
    ASSERT_EQ(wlan_mlme_get_optie(station->Vap, IEEE80211_FRAME_INDEX_ASSOC_REQ, ies, &n, sizeof ies), 0);
    // DD len 50 6F 9A 09, Capability (2, 2, 0, ...), P2P Interface (16): the
    // owner's device address and no clients yet.
    ASSERT_GE(n, 6u + 5u + 3u + 7u);
    EXPECT_EQ(ies[0], 0xDD);
    EXPECT_EQ(std::memcmp(ies + 2, "\x50\x6F\x9A\x09", 4), 0);
    EXPECT_EQ(ies[6], 2) << "Capability";
    EXPECT_EQ(ies[11], 16) << "P2P Interface";
    EXPECT_EQ(ies[12], 7);
    EXPECT_EQ(std::memcmp(ies + 14, kOurDevice.data(), 6), 0);
    EXPECT_EQ(ies[20], 0) << "no client yet";
    ic->ic_p2p_flag = 0;
    ASSERT_EQ(StaBuildAssocRequestIes(station), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wlan_mlme_get_optie(station->Vap, IEEE80211_FRAME_INDEX_ASSOC_REQ, ies, &n, sizeof ies), 0);
    EXPECT_EQ(n, 0u) << "without the device's P2P flag";
}

// The channel the device negotiated (the protocol's event 3) holds over the
// one the OS advertises for the group, and chooses the channel of a start
// without parameters, within its minute; after it the advertised one does.
TEST_F(WfdGoTest, TheNegotiatedChannelHoldsWithinItsMinute)
{
    wlan_p2p_group_chan_ind ind{3, 81, 11};
    WfdDeviceProtEventCallback(device, &ind);
    ASSERT_EQ(set(go, OID_DOT11_WFD_GROUP_START_PARAMETERS, nwifi_wfd_encode_channel_parameters(10, 81, 6)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ApPortOf(go)->DesiredChannel, 11u) << "the negotiated channel";
    EXPECT_TRUE(ApPortOf(go)->GroupStartChannel);
    ApPortOf(go)->GroupStartChannel = FALSE;
    UCHAR chan = 0;
    ASSERT_TRUE(WfdRecentPreferredChannel(s.adapter, &chan));
    EXPECT_EQ(chan, 11);
    plat_clock_advance_ms(60001);
    EXPECT_FALSE(WfdRecentPreferredChannel(s.adapter, &chan)) << "past its minute";
    ASSERT_EQ(set(go, OID_DOT11_WFD_GROUP_START_PARAMETERS, nwifi_wfd_encode_channel_parameters(10, 81, 6)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ApPortOf(go)->DesiredChannel, 6u);
}

// A group started without start parameters goes to the negotiated channel.
TEST_F(WfdGoTest, AStartWithoutParametersTakesTheNegotiatedChannel)
{
    ASSERT_EQ(set(go, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kOurDevice, kGoSsid, 9)).status,
              NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(set_group_security(go, 1, 0));
    wlan_p2p_group_chan_ind ind{3, 81, 1};
    WfdDeviceProtEventCallback(device, &ind);
    const NDIS_STATUS started = set(go, OID_DOT11_WFD_START_GO_REQUEST, {}).status;
    ASSERT_TRUE(started == NDIS_STATUS_SUCCESS || started == NDIS_STATUS_PENDING) << std::hex << started;
    ASSERT_TRUE(wait_status(GO_OPERATING_CHANNEL));
    plat_ndis_event e;
    ASSERT_TRUE(find_status(GO_OPERATING_CHANNEL, &e));
    ASSERT_EQ(e.buffer.size(), 5u);
    EXPECT_EQ(e.buffer[4], 1) << "not on the negotiated channel";
    ASSERT_TRUE(wait_for([&] {
        return (s.adapter->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK)) == 0;
    }));
}

// The group starts on the channel its start parameters name, reports it,
// beacons with its P2P element and admits a P2P client; deleting the port
// takes the group owner down.
TEST_F(WfdGoTest, StartsTheGroupAndAdmitsAClient)
{
    ASSERT_NO_FATAL_FAILURE(start_open_group());
    plat_ndis_event e;
    ASSERT_TRUE(find_status(GO_OPERATING_CHANNEL, &e));
    ASSERT_EQ(e.buffer.size(), 5u);
    EXPECT_EQ(e.port, go->PortNumber);
    EXPECT_EQ(e.buffer[4], 6);

    sim_p2p_client *client = new_client();
    EXPECT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).beacons_p2p >= 2; }));
    sim_p2p_client_auth(client);
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).authenticated; }));
    sim_p2p_client_assoc(client);
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).assoc_responses > 0; }));
    const sim_p2p_client_stats st = sim_p2p_client_get_stats(client);
    EXPECT_EQ(st.assoc_status, 0);
    EXPECT_TRUE(st.assoc_p2p);
    ASSERT_TRUE(wait_for([&] { return completions().size() > 0; }));
    size_t completions = 0;
    for (auto &ev : plat_ndis_events_from(mark))
        completions += ev.kind == PLAT_EV_STATUS && ev.port == go->PortNumber && ev.status == GO_ASSOC_COMPLETION;
    EXPECT_EQ(completions, 1u);
    EXPECT_EQ(answered(), 1u);
    stop_beacons();
    EXPECT_EQ(delete_port(go), NDIS_STATUS_SUCCESS);
    go = nullptr;
}

// The OS hears of an admitted station only once its association response
// has been sent: the device has taken it before the completion comes, and
// the station hears it; a response the device could not send completes the
// association as failed.
TEST_F(WfdGoTest, AssociationCompletesAfterItsResponse)
{
    ASSERT_NO_FATAL_FAILURE(start_open_group());
    struct row {
        const char *name;
        bool fail;
        ULONG status;
        ULONG heard;
    };
    const row rows[] = {
        {"the response went out", false, 0, 1},
        {"the response failed", true, 1, 0},
    };
    UCHAR last = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_go_filter = go->Vap->vap_output_filter;
        if (r.fail)
            wlan_vap_set_output_filter(go->Vap, fail_assoc_responses);
        sim_p2p_client *client = new_client(++last);
        watch(client);
        sim_p2p_client_auth(client);
        ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).authenticated; }));
        sim_p2p_client_assoc(client);
        ASSERT_TRUE(wait_for([&] { return completions().size() > 0; })) << "no completion";
        wlan_vap_set_output_filter(go->Vap, g_go_filter);
        const auto done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, r.status);
        EXPECT_EQ(done[0].second, r.heard) << "responses handed to the device when the OS heard of it";
        // What the device took reaches the station on the air.
        ASSERT_TRUE(sim_target_data_wait_sent(s.data));
        ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).assoc_responses >= r.heard; }));
        EXPECT_EQ(sim_p2p_client_get_stats(client).assoc_responses, r.heard);
    }
}

} // namespace

namespace {

bool go_asleep(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    const bool asleep = (vap->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) != 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    return asleep;
}

// Our device highly available: between its own exchanges it visits its
// listen channel (11), away from the group's channel (6), and the group
// owner is put to sleep meanwhile. Two clients join one after the other,
// the second after the clock has moved on, each starting while the radio
// is away: a client that sends its requests again on no answer, as
// stations do, is admitted and put to the OS.
TEST_F(WfdGoTest, ClientsJoinWhileTheDeviceVisitsItsListenChannel)
{
    ASSERT_EQ(set(OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, {0x18, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(start_open_group());
    UCHAR last = 0x30;
    for (ULONGLONG before : {0ull, 2000ull}) {
        SCOPED_TRACE(before);
        plat_clock_advance_ms(before);
        sim_p2p_client *client = new_client(++last);
        watch(client);
        // It starts while the group owner is away: its first request is
        // heard nowhere, and one sent again on no answer finds it back.
        ASSERT_TRUE(wait_for([&] { return go_asleep(go->Vap); })) << "the device never left the group's channel";
        ASSERT_TRUE(sim_p2p_client_join(client, 10, 200)) << "not admitted";
        const sim_p2p_client_stats st = sim_p2p_client_get_stats(client);
        EXPECT_GT(st.auth_requests, st.auth_responses) << "no request went unheard";
        ASSERT_TRUE(wait_for([&] { return completions().size() > 0; })) << "the OS never heard of it";
        const auto done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, 0u);
    }
    EXPECT_EQ(answered(), 2u);
}

} // namespace
