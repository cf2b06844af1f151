// The access point's other receive duties: probe requests (SSID
// suppression, the vendor capture), PS-Poll, power-save accounting, and
// protection switched on by neighbours' beacons and aged off again.
#include "tests/umac/apvap/apvap_fixture.h"
#include "platform/control.h"
#include "umac/ieee80211_proto.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace apvap_rx_test {
using namespace apvap_fx;

// Builds a broadcast probe request from STA1: the SSID element, the rates, then whatever the
// caller adds. STA1 is not authenticated in the tests that use it, so rx() finds no node for it
// and hands the frame in through the bss node.
std::vector<UCHAR> probe_req(ApVapTest *t, const std::string &ssid, std::vector<UCHAR> extra = {})
{
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<UCHAR> body = apvap_ssid_ie(ssid);
    std::vector<UCHAR> r = apvap_rates_ie();
    body.insert(body.end(), r.begin(), r.end());
    body.insert(body.end(), extra.begin(), extra.end());
    (void)t;
    return apvap_mgmt(FC_PROBE_REQ, bcast, STA1, bcast, body);
}

TEST_F(ApVapTest, ProbeRequestsAndSsidSuppression)
{
    const struct {
        const char *name;
        bool suppress;
        const char *ssid;
        bool answered;
    } rows[] = {
        {"wildcard", false, "", true},
        {"directed", false, SSID, true},
        {"directed elsewhere", false, "other", false},
        {"wildcard with suppression", true, "", false},
        {"directed with suppression", true, SSID, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The bit is written in both directions, so a row does not inherit the state of the row
        // before it.
        if (r.suppress)
            ap->vap_ic_flags |= 0x08000000;
        else
            ap->vap_ic_flags &= ~0x08000000u;
        // The counter runs on through the whole test, so its value is taken before the frame and
        // the row checks the difference.
        const ULONG mismatch = ap->vap_stats.is_rx_ssidmismatch;
        sent.clear();
        rx(probe_req(this, r.ssid));
        const auto resp = sent_of(FC_PROBE_RESP);
        // This has to be fatal: the address check below indexes resp[0], which exists only when a
        // response was sent.
        ASSERT_EQ(resp.size(), r.answered ? 1u : 0u);
        if (r.answered) {
            EXPECT_EQ(0, std::memcmp(resp[0].data() + 4, STA1, 6));
        }
        // A request left unanswered counts as a mismatch, the suppressed wildcard included; an
        // answered one leaves the counter alone.
        EXPECT_EQ(ap->vap_stats.is_rx_ssidmismatch, mismatch + (r.answered ? 0 : 1));
    }
}

TEST_F(ApVapTest, ProbeRequestVendorCapture)
{
    ieee80211_probereq_capture cap{};
    const UCHAR oui[3] = {0x02, 0x0A, 0xF5};
    std::memcpy(cap.oui, oui, 3);
    cap.enabled = 1;
    ap->vap_probereq_capture = &cap;
    // The capture keeps the whole element with its two header bytes, up to 255 bytes. A body of 5
    // gives 7 and a body of 253 gives exactly 255, while a body of 255 makes 257 bytes and loses
    // the last two.
    const struct {
        UCHAR len;
        UCHAR kept;
    } rows[] = {{5, 7}, {252, 254}, {253, 255}, {255, 255}};
    for (const auto &r : rows) {
        SCOPED_TRACE(int(r.len));
        std::vector<UCHAR> body(oui, oui + 3);
        // Everything behind the OUI is filled with the length value, so the last kept byte can be
        // checked even where the element was cut.
        body.resize(r.len, r.len);
        // The record is cleared for each row; otherwise a capture left from the row before could
        // satisfy the checks.
        cap = ieee80211_probereq_capture{};
        std::memcpy(cap.oui, oui, 3);
        cap.enabled = 1;
        rx(probe_req(this, "", apvap_ie(221, body)));
        EXPECT_EQ(cap.ie_len, r.kept);
        EXPECT_EQ(cap.ie[0], 221);
        EXPECT_EQ(cap.ie[r.kept - 1], r.len);
    }
    // The record lives on this test's stack while the vap lasts until TearDown, so the pointer is
    // taken back here.
    ap->vap_probereq_capture = nullptr;
}

class ApVapPsTest : public ApVapTest {
protected:
    void SetUp() override
    {
        ApVapTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // asked for before the access point is used.
        if (HasFatalFailure())
            return;
        open_auth(STA1);
        // The association needs the node that the authentication created. A nonzero associd below
        // shows that it was accepted.
        rx(assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}));
        sta = node_of(STA1);
        ASSERT_NE(sta, nullptr);
        ASSERT_NE(sta->associd, 0);
        sent.clear();
    }
    void pspoll(USHORT aid)
    {
        // A PS-Poll has a 16-byte header: the association id stands where other frames carry the
        // duration, followed by the BSSID and the sender.
        std::vector<UCHAR> f = {FC_PSPOLL, 0x00, static_cast<UCHAR>(aid), static_cast<UCHAR>(aid >> 8)};
        f.insert(f.end(), bssid(), bssid() + 6);
        f.insert(f.end(), STA1, STA1 + 6);
        crypto_fixture::test_frame w(f);
        ieee80211_rx_status rs{};
        ieee80211_node *ni = ieee80211_ref_node(sta);
        // 0xA0 is the subtype part of the first frame-control byte 0xA4. The node is held by its
        // own reference until the handler returns.
        EXPECT_EQ(ieee80211_recv_ctl(ni, w.w(), 0xA0, &rs), 0);
        ieee80211_free_node(ni);
    }
    // Borrowed pointer: node_of() has already given its reference back, and the station table
    // keeps the node alive.
    ieee80211_node *sta = nullptr;
};

// A dozing station's frames wait; each PS-Poll releases one, also with the
// wrong association id (counted).
TEST_F(ApVapPsTest, PsPollReleasesOneFrameEach)
{
    // The station must doze before the two frames are sent, or they would go out at once instead
    // of waiting in mgmtq.
    ieee80211_mlme_node_pwrsave(sta, 1);
    ieee80211_send_deauth(sta, 3);
    ieee80211_send_disassoc(sta, 3);
    ASSERT_TRUE(sent.empty()) << "frames for a dozing station went out";
    ASSERT_EQ(sta->mgmtq.nsq_len, 2u);
    // The rows run in order on one queue of two frames. The first poll, its id altered in the two
    // low bits, takes the deauthentication, leaves 1 and raises the bad-id count to 1. The second
    // takes the disassociation, leaves 0 and adds nothing to that count.
    const struct {
        USHORT aid;
        UCHAR fc0;
        ULONG left;
        ULONG badaid;
        bool more; // More Data: another frame still waits
    } polls[] = {
        {static_cast<USHORT>(sta->associd ^ 0x0003), FC_DEAUTH, 1, 1, true},
        {sta->associd, 0xA0, 0, 1, false},
    };
    for (const auto &p : polls) {
        SCOPED_TRACE(p.aid);
        sent.clear();
        pspoll(p.aid);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0], p.fc0);
        EXPECT_EQ(0, std::memcmp(sent[0].data() + 4, STA1, 6));
        EXPECT_EQ(sta->mgmtq.nsq_len, p.left);
        EXPECT_EQ(ap->vap_stats.is_ps_badaid, p.badaid);
        EXPECT_EQ((sent[0][1] & 0x20) != 0, p.more);
    }
    // An empty queue answers with null data (which the dozing node's pause
    // holds until the next poll).
    sent.clear();
    pspoll(sta->associd);
    // The null frame may be held in the queue or already sent, so the sum of both places is
    // checked: exactly one frame exists.
    EXPECT_EQ(sta->mgmtq.nsq_len + sent.size(), 1u);
}

TEST_F(ApVapPsTest, PsPollFromUnassociatedStationIsDeauthenticated)
{
    open_auth(STA2);
    ieee80211_node *other = node_of(STA2);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->associd, 0);
    // The id bytes 0x01, 0xC0 read as 0xC001: association id 1 with the two top bits set, as a
    // station sends it. STA2 is authenticated but has no id.
    std::vector<UCHAR> f = {FC_PSPOLL, 0x00, 0x01, 0xC0};
    f.insert(f.end(), bssid(), bssid() + 6);
    f.insert(f.end(), STA2, STA2 + 6);
    crypto_fixture::test_frame w(f);
    ieee80211_rx_status rs{};
    sent.clear();
    ieee80211_node *ni = ieee80211_ref_node(other);
    ieee80211_recv_ctl(ni, w.w(), 0xA0, &rs);
    ieee80211_free_node(ni);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], FC_DEAUTH);
    // The reason code follows the 24-byte management header. Reason 7 is a class 3 frame from a
    // station that is not associated.
    EXPECT_EQ(apvap_get16(sent[0], 24), 7);
    EXPECT_EQ(ap->vap_stats.is_ps_unassoc, 1u);
}

// The event handler below is a lambda without captures, so it records into static storage. The
// list outlives a test and must be cleared before use.
std::vector<std::pair<ULONG, ULONG>> &apvap_ps_events()
{
    static std::vector<std::pair<ULONG, ULONG>> v;
    return v;
}

// Two stations dozing and one waking: events 4, 4, 5 with power-save
// counts 1, 2, 1; all in power save only while the counts agree.
TEST_F(ApVapPsTest, PowerSaveCounts)
{
    open_auth(STA2);
    rx(assoc_req(STA2, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}));
    ieee80211_node *two = node_of(STA2);
    ASSERT_NE(two, nullptr);
    apvap_ps_events().clear();
    auto fn = [](ieee80211vap *, const ieee80211_mlme_event *ev, PVOID) {
        apvap_ps_events().emplace_back(ev->type, ev->ps_count);
    };
    ASSERT_EQ(wlan_mlme_register_event_handler(ap, fn, this), 0);
    ieee80211_mlme_node_pwrsave(sta, 1);
    EXPECT_EQ(ieee80211_vap_all_sta_in_ps(ap), 0);
    ieee80211_mlme_node_pwrsave(two, 1);
    EXPECT_EQ(ieee80211_vap_all_sta_in_ps(ap), 1);
    // Repeating the current state adds no event, which is why the expected list has three entries
    // for four calls.
    ieee80211_mlme_node_pwrsave(two, 1); // no change
    ieee80211_mlme_node_pwrsave(sta, 0);
    EXPECT_EQ(ieee80211_vap_all_sta_in_ps(ap), 0);
    const std::vector<std::pair<ULONG, ULONG>> want = {{4, 1}, {4, 2}, {5, 1}};
    EXPECT_EQ(apvap_ps_events(), want);
    EXPECT_EQ(ieee80211_vap_get_assoc_count(ap), 2);
    wlan_mlme_unregister_event_handler(ap, fn, this);
}

// ---- Protection --------------------------------------------------------------------------------------
class ApVapProtTest : public ApVapTest {
protected:
    void SetUp() override
    {
        ApVapTest::SetUp();
        if (HasFatalFailure())
            return;
        ic->ic_protmode = 1;
        // The device callback is replaced by a counter, so a test can tell a real switch of
        // protection from a repeated sighting. The counter is static and is reset for each test.
        ic->ic_set_protmode = [](ieee80211com *) { ++apvap_prot_calls(); };
        apvap_prot_calls() = 0;
    }
    static int &apvap_prot_calls()
    {
        static int n = 0;
        return n;
    }
    // A neighbour's beacon as the scan table gives it.
    void neighbour(UCHAR erp, const UCHAR *htcap = nullptr, const UCHAR *htinfo = nullptr)
    {
        static const UCHAR other[6] = {0x02, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
        ieee80211_scan_entry se{};
        std::memcpy(se.se_macaddr, other, 6);
        std::memcpy(se.se_bssid, other, 6);
        se.se_erp = erp;
        se.se_htcap = htcap;
        se.se_htinfo = htinfo;
        se.se_chan = ic->ic_curchan;
        // The twelve zero bytes fill the timestamp, interval and capability; what the tests vary
        // is passed in the scan entry.
        std::vector<UCHAR> b = apvap_mgmt(FC_BEACON, other, other, other, std::vector<UCHAR>(12, 0));
        crypto_fixture::test_frame f(b);
        ieee80211_recv_beacon_ap(ap->vap_bss, f.w(), FC_BEACON, nullptr, &se);
    }
    bool prot() const { return (ic->ic_flags & IEEE80211_F_USEPROT) != 0; }
};

// A non-ERP neighbour switches protection on; it goes 10 s after the last
// sighting at the next periodic check, not earlier, and not while a
// non-ERP station is associated.
TEST_F(ApVapProtTest, NonErpNeighbourProtectionAgesOff)
{
    // The update request is cleared here and again before the ageing, so that reading 1 afterwards
    // proves a new request each time.
    ap->vap_erp_update = 0;
    neighbour(0x0);
    EXPECT_FALSE(prot());
    neighbour(0x1);
    ASSERT_TRUE(prot());
    EXPECT_EQ(apvap_prot_calls(), 1);
    EXPECT_EQ(ap->vap_erp_update, 1u);
    EXPECT_EQ(ic->ic_flags & IEEE80211_F_SHSLOT, 0u);
    plat_clock_advance_ms(9999);
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_TRUE(prot()) << "aged before 10 s";
    neighbour(0x1); // seen again: the 10 s start over
    plat_clock_advance_ms(9999);
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_TRUE(prot());
    ic->ic_nonerp_sta = 1;
    // This makes exactly 10000 ms since the second sighting, so the associated non-ERP station is
    // all that still holds protection on.
    plat_clock_advance_ms(1);
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_TRUE(prot()) << "aged while a non-ERP station is associated";
    ic->ic_nonerp_sta = 0;
    ap->vap_erp_update = 0;
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_FALSE(prot());
    // One call for switching on and one for switching off; the second sighting added none.
    EXPECT_EQ(apvap_prot_calls(), 2);
    EXPECT_EQ(ap->vap_erp_update, 1u);
}

// A running station vap leaves protection to its own BSS.
TEST_F(ApVapProtTest, NoSwitchWhileAStationVapRuns)
{
    ieee80211vap *sta = mlme_vap(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    ieee80211_vap_word_or(sta->vap_state_flags, IEEE80211_VAP_RUNNING);
    neighbour(0x1);
    EXPECT_FALSE(prot());
    ieee80211_vap_word_and(sta->vap_state_flags, ~IEEE80211_VAP_RUNNING);
}

// On an HT channel a neighbour without HT elements, or one in mixed mode,
// marks the overlap; it clears 10 s after the last sighting.
TEST_F(ApVapProtTest, NonHtOverlapAgesOff)
{
    ieee80211_channel *ht6 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 6 && (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT20))
            ht6 = &ic->ic_channels[i];
    ASSERT_NE(ht6, nullptr);
    ic->ic_curchan = ht6;
    // The elements are given with their two header bytes. In the HT Operation elements the low two
    // bits of byte 4 hold the protection mode: 0 in the pure one, 3 for mixed.
    UCHAR htcap[28] = {45, 26};
    UCHAR pure[24] = {61, 22, 6, 0, 0, 0};
    UCHAR mixed[24] = {61, 22, 6, 0, 3, 0};
    neighbour(0, htcap, pure);
    EXPECT_EQ(ieee80211_ic_ext_flag_bit1(ic), 0u);
    neighbour(0, htcap, mixed);
    EXPECT_EQ(ieee80211_ic_ext_flag_bit1(ic), 1u);
    plat_clock_advance_ms(5000);
    neighbour(0); // no HT elements at all
    // The check comes 14999 ms after the mixed-mode beacon but 9999 ms after the one without HT
    // elements, so the mark stays only if the later sighting restarted the time.
    plat_clock_advance_ms(9999);
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_EQ(ieee80211_ic_ext_flag_bit1(ic), 1u);
    plat_clock_advance_ms(1);
    ieee80211_vap_periodic_check(ic, ap);
    EXPECT_EQ(ieee80211_ic_ext_flag_bit1_unset(ic), 1u);
}

} // namespace apvap_rx_test
