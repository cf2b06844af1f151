// The access point's answer to (re)association requests: each refusal step
// with its status or reason and its counter, the response subtype, the
// open-station fallback, the listen-interval range, and the admission after
// the port's decision.
#include <functional>
#include "tests/umac/apvap/apvap_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_ie.h"

namespace apvap_assoc_test {
using namespace apvap_fx;

constexpr UCHAR NONE = 0xFF; // no answer sent

// One request and what must follow from it. The loop works through a row in a fixed order:
// authentication, setup, snapshot of the counters, frame, checks, cleanup. The last three rows are
// accepted requests (rc 0), so the same checks cover plain success.
struct refusal_row {
    const char *name;
    bool authenticate;                                   // open authentication first
    std::function<void(ApVapTest *)> setup;
    std::function<std::vector<UCHAR>(ApVapTest *)> frame;
    int rc;
    UCHAR answer;      // frame-control byte of the answer, or NONE
    USHORT code;       // its status (responses) or reason (deauthentication)
    // A pointer to member names the counter without an object; the loop applies it to the snapshot
    // and to the live statistics.
    ULONG ieee80211_vap_stats::*counter;                 // grows by one (null: none)
    // In this table a refusal without an answer leaves the authenticated node in place, while a
    // refusal that is answered ends with no node for the station.
    bool stays;        // the station's node is still there afterwards
};

// Carries both rate elements, unlike the pure-11g rows, which leave out the extended rates to be
// refused with 18. A cap of 0 gives the requests without ESS.
std::vector<UCHAR> good_ies_assoc(ApVapTest *t, bool reassoc, USHORT cap = IEEE80211_CAPINFO_ESS)
{
    return t->assoc_req(STA1, reassoc, {apvap_ssid_ie(SSID), apvap_rates_ie(), apvap_xrates_ie()}, cap);
}

// Rows share one vap, so apart from the station itself a setup may change only what the end of the
// loop puts back: flag 0x20, extended flag 0x80000000 and the RSNA bit of the BSS. Another change
// needs its own restore there.
const refusal_row kRefusals[] = {
    {"reassociation of 9 body bytes is too short", true, nullptr,
     [](ApVapTest *t) {
         // Built with an empty body and then filled by hand. The fixed part of a reassociation
         // request is 10 bytes (capability 2, listen interval 2, current AP address 6), so 9 is
         // one short of it, before elements come into play.
         std::vector<UCHAR> f = apvap_mgmt(FC_REASSOC_REQ, t->ap->vap_myaddr, STA1, t->bssid(), {});
         f.insert(f.end(), 9, 0x01);
         return f;
     },
     REFUSED, NONE, 0, &ieee80211_vap_stats::is_rx_mgtdiscard, true},
    {"another BSSID", true, nullptr,
     [](ApVapTest *t) {
         static const UCHAR other[6] = {0x02, 0x09, 0x09, 0x09, 0x09, 0x09};
         return apvap_mgmt(FC_ASSOC_REQ, t->ap->vap_myaddr, STA1, other,
                           apvap_assoc_body(IEEE80211_CAPINFO_ESS, 10, nullptr, {apvap_ssid_ie(SSID), apvap_rates_ie()}));
     },
     REFUSED, NONE, 0, &ieee80211_vap_stats::is_rx_mgt_wrongbss, true},
    {"a BSSID one last byte away", true, nullptr,
     [](ApVapTest *t) {
         UCHAR near[6];
         std::memcpy(near, t->bssid(), 6);
         // Flips one bit of the last byte, e.g. 0x10 becomes 0x11, so a comparison that stopped
         // after five bytes would let the frame through.
         near[5] ^= 0x01;
         return apvap_mgmt(FC_ASSOC_REQ, t->ap->vap_myaddr, STA1, near,
                           apvap_assoc_body(IEEE80211_CAPINFO_ESS, 10, nullptr, {apvap_ssid_ie(SSID), apvap_rates_ie()}));
     },
     REFUSED, NONE, 0, &ieee80211_vap_stats::is_rx_mgt_wrongbss, true},
    {"no rates", true, nullptr, [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ssid_ie(SSID)}); }, REFUSED,
     NONE, 0, &ieee80211_vap_stats::is_rx_elem_missing, true},
    {"37 rates", true, nullptr,
     [](ApVapTest *t) {
         // 0x82 is a legitimate rate (1 Mb/s with the basic bit), so it is the number of entries
         // that is refused; hence the counter for oversized elements and not the one for missing
         // ones.
         return t->assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_ie(1, std::vector<UCHAR>(37, 0x82))});
     },
     REFUSED, NONE, 0, &ieee80211_vap_stats::is_rx_elem_toobig, true},
    {"no SSID", true, nullptr, [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_rates_ie()}); }, REFUSED,
     NONE, 0, &ieee80211_vap_stats::is_rx_elem_missing, true},
    {"SSID of 33 bytes", true, nullptr,
     [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ie(0, std::vector<UCHAR>(33, 'a')), apvap_rates_ie()}); },
     REFUSED, NONE, 0, &ieee80211_vap_stats::is_rx_elem_toobig, true},
    {"SSID of the same length, other bytes", true, nullptr,
     [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ssid_ie("apvaq"), apvap_rates_ie()}); }, REFUSED,
     NONE, 0, &ieee80211_vap_stats::is_rx_ssidmismatch, true},
    {"never authenticated", false, nullptr, [](ApVapTest *t) { return good_ies_assoc(t, false); }, REFUSED, FC_DEAUTH,
     9, &ieee80211_vap_stats::is_rx_notauth, false},
    {"no RSN element on an RSN BSS without open stations", true,
     [](ApVapTest *t) { t->ap->vap_bss->rsn.authmodes |= 1u << IEEE80211_AUTH_RSNA; },
     [](ApVapTest *t) { return good_ies_assoc(t, false); }, REFUSED, FC_DEAUTH, 11,
     &ieee80211_vap_stats::is_rx_secrefused, false},
    {"an RSN element that does not parse", true,
     [](ApVapTest *t) { t->ap->vap_bss->rsn.authmodes |= 1u << IEEE80211_AUTH_RSNA; },
     [](ApVapTest *t) {
         std::vector<UCHAR> rsn = apvap_rsn_ie();
         // Byte 0 is the element id, byte 1 the length, bytes 2 and 3 the version, low byte first.
         // The length stays right, so the version alone makes the element invalid.
         rsn[2] = 2; // version 2
         return t->assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie(), rsn});
     },
     REFUSED, FC_DEAUTH, IEEE80211_REASON_IE_INVALID, &ieee80211_vap_stats::is_rx_secrefused, false},
    {"short slot changed by an associated station on 11g", true,
     [](ApVapTest *t) {
         // The station associates with the short-slot bit set; the row's frame then reassociates
         // with the default capability, which lacks it. That change on a station already
         // associated is what gets refused.
         t->rx(good_ies_assoc(t, false, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_SHORT_SLOTTIME));
         ieee80211_node *ni = t->node_of(STA1);
         ASSERT_NE(ni, nullptr);
         // A failed ASSERT leaves just this lambda; the loop still goes on to send the row's
         // frame.
         ASSERT_NE(ni->associd, 0);
     },
     [](ApVapTest *t) { return good_ies_assoc(t, true); }, REFUSED, FC_REASSOC_RESP, 10,
     &ieee80211_vap_stats::is_rx_capmismatch, false},
    {"capability without ESS", true, nullptr, [](ApVapTest *t) { return good_ies_assoc(t, false, 0); }, REFUSED,
     FC_ASSOC_RESP, 10, &ieee80211_vap_stats::is_rx_capmismatch, false},
    {"capability without ESS, reassociation", true, nullptr, [](ApVapTest *t) { return good_ies_assoc(t, true, 0); },
     REFUSED, FC_REASSOC_RESP, 10, &ieee80211_vap_stats::is_rx_capmismatch, false},
    {"18 Mb/s at most on a pure-11g vap", true, [](ApVapTest *t) { t->ap->vap_ic_flags |= 0x20; },
     [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}); }, REFUSED,
     FC_ASSOC_RESP, 18, &ieee80211_vap_stats::is_rx_ratemismatch, false},
    {"18 Mb/s at most on a pure-11g vap, reassociation", true, [](ApVapTest *t) { t->ap->vap_ic_flags |= 0x20; },
     [](ApVapTest *t) { return t->assoc_req(STA1, true, {apvap_ssid_ie(SSID), apvap_rates_ie()}); }, REFUSED,
     FC_REASSOC_RESP, 18, &ieee80211_vap_stats::is_rx_ratemismatch, false},
    {"no HT capabilities where HT is required", true, [](ApVapTest *t) { t->ap->vap_ic_flags_ext |= 0x80000000; },
     [](ApVapTest *t) { return good_ies_assoc(t, false); }, REFUSED, FC_ASSOC_RESP, 27, nullptr, false},
    {"association of 4 body bytes and its elements", true, nullptr,
     [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}); }, 0,
     FC_ASSOC_RESP, 0, nullptr, true},
    {"empty SSID", true, nullptr,
     [](ApVapTest *t) { return t->assoc_req(STA1, false, {apvap_ssid_ie(""), apvap_rates_ie()}); }, 0, FC_ASSOC_RESP,
     0, nullptr, true},
    {"reassociation", true, nullptr, [](ApVapTest *t) { return good_ies_assoc(t, true); }, 0, FC_REASSOC_RESP, 0,
     nullptr, true},
};

TEST_F(ApVapTest, AssociationRequestRefusals)
{
    for (const refusal_row &r : kRefusals) {
        SCOPED_TRACE(r.name);
        if (r.authenticate)
            open_auth(STA1);
        // Runs after the authentication so it can build on the station's node, as the short-slot
        // row does, and before the snapshot, so what it counts is not charged to the row's frame.
        if (r.setup)
            r.setup(this);
        const ieee80211_vap_stats before = ap->vap_stats;
        sent.clear();
        EXPECT_EQ(rx(r.frame(this)), r.rc);
        if (r.answer == NONE) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0][0], r.answer);
            EXPECT_EQ(0, std::memcmp(sent[0].data() + 4, STA1, 6));
            // The header takes 24 bytes. A deauthentication body starts with its reason, while a
            // response has 2 bytes of capability first, which puts its status at 26.
            const size_t at = r.answer == FC_DEAUTH ? 24 : 26;
            EXPECT_EQ(apvap_get16(sent[0], at), r.code);
        }
        if (r.counter) {
            EXPECT_EQ(ap->vap_stats.*r.counter, before.*r.counter + 1);
        }
        EXPECT_EQ(node_of(STA1) != nullptr, r.stays);
        // Next row from a clean vap.
        drop(STA1);
        ap->vap_ic_flags &= ~0x20u;
        ap->vap_ic_flags_ext &= ~0x80000000u;
        ap->vap_bss->rsn.authmodes &= ~(1u << IEEE80211_AUTH_RSNA);
    }
}

// A station without an RSN element on a WPA2 BSS: admitted as an open
// station when the vap allows it (WEP ciphers when it asks for privacy),
// else deauthenticated with reason 11.
TEST_F(ApVapTest, OpenStationFallbackOrDeauth11)
{
    const struct {
        UCHAR allow;
        USHORT cap;
        bool admitted;
        ULONG cipher;
    } rows[] = {
        {1, IEEE80211_CAPINFO_ESS, true, 1u << IEEE80211_CIPHER_NONE},
        {1, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY, true, 1u << IEEE80211_CIPHER_WEP},
        {0, IEEE80211_CAPINFO_ESS, false, 0},
    };
    // Plain assignment, so RSNA is the single mode of the BSS. Between the first and the last row
    // vap_open_sta is then the one input that differs.
    ap->vap_bss->rsn.authmodes = 1u << IEEE80211_AUTH_RSNA;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "open stations " << int(r.allow) << " cap " << r.cap);
        ap->vap_open_sta = r.allow;
        open_auth(STA1);
        sent.clear();
        rx(good_ies_assoc(this, false, r.cap));
        ieee80211_node *ni = node_of(STA1);
        ASSERT_EQ(ni != nullptr, r.admitted);
        ASSERT_EQ(sent.size(), 1u);
        if (r.admitted) {
            EXPECT_EQ(sent[0][0], FC_ASSOC_RESP);
            // The node records open authentication for itself although the BSS offers RSNA. Both
            // cipher sets hold one bit chosen by the privacy capability: clear gives NONE, set
            // gives WEP.
            EXPECT_EQ(ni->rsn.authmodes, 1u << IEEE80211_AUTH_OPEN);
            EXPECT_EQ(ni->rsn.ucastciphers, r.cipher);
            EXPECT_EQ(ni->rsn.mcastciphers, r.cipher);
            EXPECT_NE(ni->associd, 0);
            drop(STA1);
        } else {
            EXPECT_EQ(sent[0][0], FC_DEAUTH);
            EXPECT_EQ(apvap_get16(sent[0], 24), 11);
        }
    }
}

// The listen interval is kept within 10 .. 10000 as given (peers may rely
// on the range, so the clamp stays as it is).
TEST_F(ApVapTest, ListenIntervalKeptWithinItsRange)
{
    // Pairs of requested and stored interval. 5 is raised to 10 and 20000 cut to 10000, while both
    // limits, 10 and 10000, and 300 between them pass unchanged.
    const USHORT rows[][2] = {{1, 10}, {5, 10}, {10, 10}, {300, 300}, {10000, 10000}, {20000, 10000}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r[0]);
        open_auth(STA1);
        rx(assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}, IEEE80211_CAPINFO_ESS, r[0]));
        ieee80211_node *ni = node_of(STA1);
        ASSERT_NE(ni, nullptr);
        EXPECT_EQ(ni->lintval, r[1]);
        drop(STA1);
    }
}

// The port decides: a station it does not accept gets the status it left
// (1 when it left the pending status alone) and is removed.
TEST_F(ApVapTest, PortDecisionCarriedByTheResponse)
{
    // A decision of -1 stands for a port that leaves the pending status untouched; the response
    // then carries 1. A 17 is passed on as it is.
    const struct {
        int decision;
        USHORT status;
        bool admitted;
    } rows[] = {{0, 0, true}, {-1, 1, false}, {17, 17, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.decision);
        port_decision = r.decision;
        inds.clear();
        open_auth(STA1);
        sent.clear();
        rx(good_ies_assoc(this, false));
        ASSERT_FALSE(inds.empty());
        EXPECT_EQ(inds.back().slot, 10);
        // Status 0 holds in the refused rows too: this is the result reported to the port, not the
        // port's decision, which shows up in the response instead.
        EXPECT_EQ(inds.back().status, 0);
        EXPECT_TRUE(inds.back().req && inds.back().resp);
        ASSERT_EQ(sent_of(FC_ASSOC_RESP).size(), 1u);
        EXPECT_EQ(apvap_get16(sent_of(FC_ASSOC_RESP)[0], 26), r.status);
        ieee80211_node *ni = node_of(STA1);
        EXPECT_EQ(ni != nullptr, r.admitted);
        drop(STA1);
    }
}

// A station with a key exchange to come is not authorised at association
// (its keys authorise it); an open station on an open BSS is.
TEST_F(ApVapTest, RsnStationNotAuthorisedBeforeItsKeys)
{
    ap->vap_bss->rsn.authmodes = 1u << IEEE80211_AUTH_RSNA;
    ap->vap_bss->rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    ap->vap_bss->rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    ap->vap_rsn = ap->vap_bss->rsn;
    open_auth(STA1);
    rx(assoc_req(STA1, false, {apvap_ssid_ie(SSID), apvap_rates_ie(), apvap_xrates_ie(), apvap_rsn_ie()},
                 IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY));
    ieee80211_node *ni = node_of(STA1);
    ASSERT_NE(ni, nullptr);
    ASSERT_NE(ni->associd, 0) << "the RSN station was not admitted";
    EXPECT_TRUE(ni->rsn.authmodes & (1u << IEEE80211_AUTH_RSNA));
    EXPECT_EQ(ieee80211_node_is_authorized(ni), 0);

    // Empties the BSS settings, so the CCMP ciphers go as well, and then allows open
    // authentication. A second station is used so that nothing of STA1's RSN state plays a part.
    ap->vap_bss->rsn = ieee80211_rsn_info{};
    ap->vap_bss->rsn.authmodes = 1u << IEEE80211_AUTH_OPEN;
    open_auth(STA2);
    rx(assoc_req(STA2, false, {apvap_ssid_ie(SSID), apvap_rates_ie()}));
    ieee80211_node *open = node_of(STA2);
    ASSERT_NE(open, nullptr);
    EXPECT_NE(ieee80211_node_is_authorized(open), 0);
}

// In ad hoc access-point mode there is no port that decides: a station is
// admitted with status 0 unless a handler refuses it.
TEST_F(ApVapTest, AdhocApModeAdmitsAStationNoPortDecidesOn)
{
    ieee80211vap *ibss = mlme_vap(IEEE80211_M_IBSS);
    ASSERT_NE(ibss, nullptr);
    ic->ic_adhoc_ap = 1;
    ic->ic_adhoc_ap_mode = 1;
    ASSERT_EQ(ieee80211_create_bss(ibss, reinterpret_cast<const UCHAR *>("adhoc"), 5), 0);
    if (!ibss->vap_aid_bitmap) {
        ASSERT_EQ(ieee80211_node_latevattach(ibss), 0);
    }
    ieee80211_vap_word_or(ibss->vap_state_flags, IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING);
    wlan_mlme_connection_up(ibss);
    // The first row is the contrast to the port test: the same -1 ends there in status 1 and here
    // in 0. A 17 still refuses.
    const struct {
        int decision;
        USHORT status;
        bool admitted;
    } rows[] = {{-1, 0, true}, {17, 17, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.decision);
        port_decision = r.decision;
        // Makes the node directly, without an authentication exchange; the reference it returns is
        // given back after the handler has run.
        ieee80211_node *ni = ieee80211_dup_bss(ibss, STA1);
        ASSERT_NE(ni, nullptr);
        std::vector<UCHAR> req = apvap_mgmt(FC_ASSOC_REQ, ibss->vap_myaddr, STA1, ibss->vap_bss->bssid,
                                            apvap_assoc_body(IEEE80211_CAPINFO_ESS, 10, nullptr, {apvap_ssid_ie("adhoc")}));
        crypto_fixture::test_frame f(req);
        sent.clear();
        // Called directly, past the receive path. The request holds an SSID and no rates, which
        // through rx() is refused as in the "no rates" row.
        ieee80211_mlme_ap_recv_assocreq(ni, 0, nullptr, f.w());
        ieee80211_free_node(ni);
        ASSERT_EQ(sent_of(FC_ASSOC_RESP).size(), 1u);
        EXPECT_EQ(apvap_get16(sent_of(FC_ASSOC_RESP)[0], 26), r.status);
        ieee80211_node *in = ieee80211_find_node(&ic->ic_sta, STA1);
        EXPECT_EQ(in != nullptr, r.admitted);
        if (in) {
            EXPECT_NE(in->associd, 0);
            // The lookup took a reference, so the node outlives the leave and is released
            // afterwards; the other order would use a node that may be gone.
            ieee80211_node_leave(in);
            ieee80211_free_node(in);
        }
    }
    ic->ic_adhoc_ap = 0;
    ic->ic_adhoc_ap_mode = 0;
}

} // namespace apvap_assoc_test

namespace apvap_assoc_test {

// The pairwise suite is the one byte that varies: 2 for TKIP, 4 for CCMP. The group suite stays 2
// in both cases.
std::vector<UCHAR> apvap_rsn_with(UCHAR pairwise)
{
    return apvap_ie(48, {1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, pairwise, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
}

// On an HT channel a station that uses TKIP is taken without its HT
// capabilities (the device does not run HT with TKIP); one with CCMP keeps them.
TEST_F(ApVapTest, TkipStationTakenWithoutHt)
{
    ieee80211_channel *ht6 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 6 && (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT20))
            ht6 = &ic->ic_channels[i];
    ASSERT_NE(ht6, nullptr);
    ic->ic_curchan = ht6;
    ap->vap_cur_mode = IEEE80211_MODE_11NG_HT20;
    const ULONG tkip = 1u << IEEE80211_CIPHER_TKIP, ccmp = 1u << IEEE80211_CIPHER_AES_CCM;
    ap->vap_rsn.authmodes = ap->vap_bss->rsn.authmodes = 1u << IEEE80211_AUTH_RSNA;
    ap->vap_rsn.ucastciphers = ap->vap_bss->rsn.ucastciphers = tkip | ccmp;
    // TKIP stays the group cipher in both rows. The CCMP station keeping HT therefore shows that
    // the pairwise cipher decides.
    ap->vap_rsn.mcastciphers = ap->vap_bss->rsn.mcastciphers = tkip;
    // Precondition: on a device that allowed HT with TKIP, the first row's expectation would not
    // hold.
    ASSERT_FALSE(ieee80211_ic_ht_with_wep_tkip_allowed(ic));
    std::vector<UCHAR> ht(26, 0);
    ht[0] = 0x0C;
    // After 2 bytes of capability info and 1 of A-MPDU parameters, byte 3 opens the MCS set. Left
    // at zero, the CCMP row would have no HT rates to keep.
    ht[3] = 0xFF; // MCS 0-7
    const struct {
        UCHAR pairwise;
        bool ht;
    } rows[] = {{2, false}, {4, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(int(r.pairwise));
        open_auth(STA1);
        EXPECT_EQ(rx(assoc_req(STA1, false,
                               {apvap_ssid_ie(SSID), apvap_rates_ie(), apvap_rsn_with(r.pairwise), apvap_ie(45, ht)},
                               IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY)),
                  0);
        ieee80211_node *ni = node_of(STA1);
        ASSERT_NE(ni, nullptr);
        EXPECT_EQ((wlan_node_flags(ni) & IEEE80211_NODE_HT) != 0, r.ht);
        EXPECT_EQ(ni->htrates.rs_nrates != 0, r.ht);
        drop(STA1);
    }
}

} // namespace apvap_assoc_test
