// The association decision the OS makes inside the request-received
// indication, the completion records it leads to, and the authentications
// that end before an association.
#include "ap_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_output.h"

namespace {

enum class answer { accept, refuse, none, malformed };

struct decision_case {
    const char *name;
    answer how;
    USHORT reason;   // of a refusal
    ULONG expected;  // completion status
};

class ApAssocTest : public ApPortTest {
protected:
    // The OS's answer, given from inside the request-received indication
    // (the second status of an association).
    static void on_started(void *t) { plat_ndis_on_next_status(on_request, t); }
    static void on_request(void *t)
    {
        auto *self = static_cast<ApAssocTest *>(t);
        if (self->how == answer::none)
            return;
        std::vector<UCHAR> d(24, 0);
        d[0] = 0x80;
        d[1] = 1;
        d[2] = 24;
        mac(&d[4], 0x21);
        d[10] = self->how == answer::accept ? 1 : 0;
        std::memcpy(&d[12], &self->reason, 2);
        if (self->how == answer::malformed)
            d[0] = 0x81;
        NDIS_OID_REQUEST r = set_request(OID_DOT11_INCOMING_ASSOCIATION_DECISION, d);
        self->answered = Ap11DirectOidRequest(self->port, &r);
    }

    // One association through the port: the request and response bodies of
    // the given lengths.
    void associate(ULONG reqBody, ULONG respBody, USHORT status = 0)
    {
        UCHAR m[6];
        mac(m, 0x21);
        wbuf *req = mgmt(0x00, reqBody, 0x10);
        wbuf *resp = mgmt(0x10, respBody, 0x80);
        ASSERT_NE(req, nullptr);
        ASSERT_NE(resp, nullptr);
        plat_ndis_on_next_status(on_started, this);
        Ap11HandleAssociation(port, m, status, req, resp);
        // The response goes out: a completion held for it follows.
        PVOID arg = nullptr;
        if (wbuf_complete_handler sent = wbuf_get_complete_handler(resp, &arg)) {
            const ieee80211_tx_status ok{};
            sent(vap, resp, arg, nullptr, nullptr, nullptr, &ok);
        }
        wbuf_free(req);
        wbuf_free(resp);
    }

    answer how = answer::none;
    USHORT reason = 0;
    NDIS_STATUS answered = 0xFFFFFFFF;
};

TEST_F(ApAssocTest, TheDecisionIsTheOneTheOsGaveInsideTheIndication)
{
    const decision_case cases[] = {
        {"accepted", answer::accept, 0, 0},
        {"refused with a reason", answer::refuse, 17, 17},
        // Refused without a reason still refuses.
        {"refused, reason 0", answer::refuse, 0, 1},
        // No answer, or one the port cannot read: the station stays out.
        {"no answer", answer::none, 0, 1},
        {"malformed answer", answer::malformed, 0, 1},
    };
    ieee80211_node *ni = station(0x21);
    ASSERT_NE(ni, nullptr);
    for (const decision_case &c : cases) {
        SCOPED_TRACE(c.name);
        ni->assoc_status = 0; // what a fresh node holds
        how = c.how;
        reason = c.reason;
        mark = plat_ndis_event_count();
        associate(40, 30);

        auto ev = statuses();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[0].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED);
        EXPECT_EQ(ev[0].buffer.size(), AP_ASSOC_START_SIZE);
        EXPECT_EQ(ev[1].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED);
        // The request record: its body whole behind the 20-byte head.
        ASSERT_EQ(ev[1].buffer.size(), AP_ASSOC_REQUEST_FIXED + 40);
        EXPECT_EQ(u32(ev[1].buffer, 12), AP_ASSOC_REQUEST_FIXED);
        EXPECT_EQ(u32(ev[1].buffer, 16), 40u);
        EXPECT_EQ(ev[1].buffer[20], 0x10);
        EXPECT_EQ(ev[2].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
        const std::vector<UCHAR> &cmp = ev[2].buffer;
        ASSERT_GE(cmp.size(), AP_ASSOC_COMPLETION_FIXED);
        EXPECT_EQ(cmp[0], 0x80);
        EXPECT_EQ(cmp[1], 1) << "completion revision";
        EXPECT_EQ(u32(cmp, 12), c.expected);
        if (c.how != answer::none) {
            EXPECT_EQ(answered, c.how == answer::malformed ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS);
        }
        if (c.expected == 0) {
            // Request and response bodies, then the PHY id, then the beacon.
            EXPECT_EQ(u32(cmp, 20), AP_ASSOC_COMPLETION_FIXED);
            EXPECT_EQ(u32(cmp, 24), 40u);
            EXPECT_EQ(u32(cmp, 28), AP_ASSOC_COMPLETION_FIXED + 40);
            EXPECT_EQ(u32(cmp, 32), 30u);
            EXPECT_EQ(cmp[AP_ASSOC_COMPLETION_FIXED], 0x10);
            EXPECT_EQ(cmp[AP_ASSOC_COMPLETION_FIXED + 40], 0x80);
            EXPECT_EQ(cmp.size(), AP_ASSOC_COMPLETION_FIXED + 40 + 30 + 4 + u32(cmp, 60));
            EXPECT_EQ(ni->assoc_status, 0);
        } else {
            EXPECT_EQ(cmp.size(), AP_ASSOC_COMPLETION_FIXED) << "a refusal carries no bodies";
            EXPECT_NE(ni->assoc_status, 0) << "the upper MAC would admit the station";
        }
    }
}

// An accepted station's completion carries the beacon the vap keeps, behind
// its 802.11 header; a vap that keeps none gives no beacon body.
TEST_F(ApAssocTest, TheCompletionCarriesTheBeaconTheVapKeeps)
{
    // A stored beacon of its own: fixed fields, an SSID, the DS channel.
    std::vector<UCHAR> beacon(24, 0);
    beacon[0] = 0x80;
    const std::vector<UCHAR> body = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x64, 0x00, 0x21, 0x04,
                                     0x00, 0x04, 'k',  'e',  'p',  't',  0x03, 0x01, 0x06};
    beacon.insert(beacon.end(), body.begin(), body.end());
    ieee80211_beacon_copy(vap, beacon.data(), ULONG(beacon.size()));
    ieee80211_node *ni = station(0x21);
    ASSERT_NE(ni, nullptr);
    struct row {
        const char *name;
        bool stored;
        std::vector<UCHAR> beacon;
    };
    const row rows[] = {{"stored", true, body}, {"none stored", false, {}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.stored)
            ieee80211_beacon_copy_free(vap);
        ni->assoc_status = 0;
        how = answer::accept;
        mark = plat_ndis_event_count();
        associate(40, 30);
        auto ev = statuses();
        ASSERT_EQ(ev.size(), 3u);
        const std::vector<UCHAR> &cmp = ev[2].buffer;
        ASSERT_EQ(u32(cmp, 12), 0u);
        const ULONG at = u32(cmp, 56), n = u32(cmp, 60);
        ASSERT_LE(ULONGLONG{at} + n, cmp.size());
        EXPECT_EQ(std::vector<UCHAR>(cmp.begin() + at, cmp.begin() + at + n), r.beacon);
    }
}

// The P2P mode flag set on a running access point names only what its
// next mode change makes of the port: the private group owner that change
// makes (whose service admits its stations and runs the authenticator) is
// open, but on a soft AP or a Wi-Fi Direct group owner the OS's refusal
// stands and the vap's reset keeps WPA2.
TEST_F(ApAssocTest, TheP2pModeFlagOpensOnlyThePrivateGroupOwner)
{
    struct row {
        const char *name;
        ULONG type;
        ULONG completion;
        bool open;
    };
    const row rows[] = {
        {"soft AP", MP_PORT_TYPE_EXTAP, 17, false},
        {"Wi-Fi Direct group owner", MP_PORT_TYPE_WFD_GO, 17, false},
        {"private group owner", MP_PORT_TYPE_P2P_GO, 0, true},
    };
    ieee80211_node *ni = station(0x21);
    ASSERT_NE(ni, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        port->PortType = r.type;
        port->P2pRole = 1;
        ni->assoc_status = 0;
        how = answer::refuse;
        reason = 17;
        mark = plat_ndis_event_count();
        associate(40, 30);
        auto ev = statuses();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[2].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
        EXPECT_EQ(u32(ev[2].buffer, 12), r.completion);
        EXPECT_EQ(ni->assoc_status != 0, !r.open) << "the upper MAC's admission";

        Ap11ResetVapParams(port);
        ULONG modes[8] = {};
        ASSERT_EQ(wlan_get_auth_modes(vap, modes, 8), 1);
        EXPECT_EQ(modes[0], ULONG{r.open ? IEEE80211_AUTH_OPEN : IEEE80211_AUTH_RSNA});
        EXPECT_EQ(wlan_get_rsn_param(vap, 3), r.open ? 0 : 2);
    }
}

TEST_F(ApAssocTest, CompletionBodiesAreCutToTheRoomOfTheRecord)
{
    ASSERT_NE(station(0x21), nullptr);
    how = answer::accept;
    associate(3600, 3600);
    auto ev = statuses();
    ASSERT_EQ(ev.size(), 3u);
    const std::vector<UCHAR> &cmp = ev[2].buffer;
    ASSERT_EQ(u32(cmp, 12), 0u);
    EXPECT_EQ(u32(cmp, 24), AP_BODY_MAX);
    EXPECT_EQ(u32(cmp, 32), AP_BODY_MAX);
    EXPECT_EQ(u32(cmp, 28), AP_ASSOC_COMPLETION_FIXED + AP_BODY_MAX);
    EXPECT_LE(cmp.size(), AP_ASSOC_COMPLETION_ALLOC);
    EXPECT_EQ(ev[1].buffer.size(), AP_ASSOC_REQUEST_FIXED + AP_BODY_MAX);
}

TEST_F(ApAssocTest, AFailedUpperMacAssociationIsReportedWithItsStatus)
{
    ASSERT_NE(station(0x21), nullptr);
    how = answer::accept;
    associate(40, 30, 17);
    auto ev = statuses();
    ASSERT_EQ(ev.size(), 2u) << "no request is put to the OS";
    EXPECT_EQ(ev[0].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED);
    EXPECT_EQ(ev[1].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
    EXPECT_EQ(u32(ev[1].buffer, 12), 17u);
    EXPECT_EQ(ev[1].buffer[16], 255) << "error source";
}

TEST_F(ApAssocTest, AnAuthenticationThatFailedIsNeverReportedAsSuccess)
{
    struct auth_case {
        USHORT status;
        ULONG reported;
        UCHAR source;
    };
    const auth_case cases[] = {
        {13, 13, 1},
        {14, 14, 1},
        {12, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 0},
        {17, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 0},
        {37, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 0},
        {1, 1, 0},
        {15, 15, 0},
        {16, 16, 0},
    };
    UCHAR m[6];
    mac(m, 0x22);
    for (const auth_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status);
        mark = plat_ndis_event_count();
        Ap11HandleAuthentication(port, m, c.status);
        auto ev = statuses();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED);
        EXPECT_EQ(ev[1].status, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
        ASSERT_EQ(ev[1].buffer.size(), AP_ASSOC_COMPLETION_FIXED);
        EXPECT_EQ(u32(ev[1].buffer, 12), c.reported);
        EXPECT_EQ(ev[1].buffer[16], c.source);
    }
}

TEST_F(ApAssocTest, AnAssociatedStationThatAuthenticatesAgainHasLeft)
{
    ASSERT_NE(station(0x23, 1), nullptr);
    ASSERT_NE(station(0x24), nullptr);
    UCHAR again[6], fresh[6];
    mac(again, 0x23);
    mac(fresh, 0x24);
    Ap11HandleAuthentication(port, fresh, 0);
    EXPECT_TRUE(statuses().empty()) << "a first authentication is not indicated";
    Ap11HandleAuthentication(port, again, 0);
    auto ev = statuses();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status, NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(ev[0].buffer.size(), AP_DISASSOC_SIZE);
    EXPECT_EQ(std::memcmp(&ev[0].buffer[4], again, 6), 0);
    EXPECT_EQ(u32(ev[0].buffer, 12), 2u);
}

} // namespace
