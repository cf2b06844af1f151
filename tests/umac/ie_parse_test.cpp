// Element parsers: tables of element bytes (most of them written by the
// simulated peer) against the parse result or the discard message.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "sim/sim_ie_parse.h"
#include "tests/umac/ic_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_ie.h"

namespace {

using bytes = std::vector<UCHAR>;
// Suite type 2 stands for both TKIP and PSK, so these two constants hold the same value. What a
// suite means depends on where it sits in the element: in a cipher list it is TKIP, in the key
// management list it is PSK.
constexpr uint32_t CCMP = sim_suite(SIM_OUI_IEEE, 4);
constexpr uint32_t TKIP = sim_suite(SIM_OUI_IEEE, 2);
constexpr uint32_t PSK = sim_suite(SIM_OUI_IEEE, 2);

// Global because the ic_pktlog_text hook is a plain function pointer with no room for a fixture.
// SetUp empties it, so no message leaks from one test into the next.
std::vector<std::string> g_log;
void log_text(ieee80211com *, const char *text) { g_log.emplace_back(text); }

// Gives each test a station vap whose log text is captured, plus the node the parsers write to.
// Security parsers take the vap and fill an ieee80211_rsn_info; HT, WME and vendor parsers change
// the node, so those tests inspect bss afterwards.
class IeParseTest : public IcTest {
protected:
    // The base SetUp runs first because ic and add_vap are used right after it. The hook and debug
    // mask are in place before a parser runs, since the tests compare the discard text as well as
    // the return value.
    void SetUp() override
    {
        IcTest::SetUp();
        g_log.clear();
        ic->ic_pktlog_text = log_text;
        vap = add_vap(IEEE80211_M_STA);
        vap->vap_debug_mask = 0x20000000 | 0x08000000;
        bss = vap->vap_bss;
    }
    // The parser sees exactly the element's bytes: a read past them is a
    // heap overflow under the sanitizer.
    static std::unique_ptr<UCHAR[]> exact(const bytes &b)
    {
        // The caller owns the copy. In calls written as exact(x).get() the buffer is a temporary
        // that dies at the end of the full expression, so such a pointer must not be kept past the
        // call.
        auto p = std::make_unique<UCHAR[]>(b.size());
        std::memcpy(p.get(), b.data(), b.size());
        return p;
    }
    // back() on an empty vector is undefined, so a test that logged nothing gets an empty string
    // and a readable mismatch.
    std::string last_log() const { return g_log.empty() ? "" : g_log.back(); }
    ieee80211vap *vap = nullptr;
    ieee80211_node *bss = nullptr;
};

// Each refusal breaks one rule of the RSN layout. With version (2), group suite (4) and pairwise
// count (2), 8 bytes are used: length 14 leaves 6, while a count of 3 needs 12. In the AKM row 14
// of 16 bytes are used, and 2 suites need 8. The PMKID row is a 38-byte body cut to 37. Length 9
// is refused as too short, while length 10 gets as far as the version check.
TEST_F(IeParseTest, RsnTable)
{
    struct Case {
        const char *what;
        bytes ie;
        int want;
        const char *message; // tail of the discard message, or "" on success
    } cases[] = {
        {"length 20, one pairwise and one AKM", sim_ie_rsn(CCMP, {CCMP}, {PSK}, 0), 0, ""},
        {"pairwise count 3 holding one suite",
         bytes{48, 14, 1, 0, 0x00, 0x0F, 0xAC, 4, 3, 0, 0x00, 0x0F, 0xAC, 4, 0, 0}, 13,
         "ucast cipher data too short; len 14, n 3"},
        {"too short", bytes{48, 9, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0}, 13, "too short, len 9"},
        {"bad version", bytes{48, 10, 2, 0, 0x00, 0x0F, 0xAC, 4, 0, 0, 0, 0}, 13, "bad version 2"},
        {"empty pairwise set", bytes{48, 12, 1, 0, 0x00, 0x0F, 0xAC, 4, 0, 0, 0, 0, 0, 0}, 13, "ucast cipher set empty"},
        {"AKM count past the element", bytes{48, 16, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 2, 0, 0, 0},
         13, "key mgmt alg data too short; len 16, n 2"},
        {"PMKID count past the element", sim_ie_shorten(sim_ie_rsn(CCMP, {CCMP}, {PSK}, 0, {{}}), 1), 13,
         "key mgmt OMKID data too short; len 37, n 1"},
        {"group management suite not CMAC",
         sim_ie_rsn(CCMP, {CCMP}, {PSK}, 0x80, {}, sim_suite(SIM_OUI_IEEE, 4)), 13,
         "invalid multicast/group management frame cipher; len 26, n 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_log.clear();
        auto ie = exact(c.ie);
        // A fresh struct for each row, so that no cipher or key management bit from an earlier row
        // can satisfy a check.
        ieee80211_rsn_info rsn{};
        EXPECT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), c.want);
        // Expected for refused elements too: the parser sets the auth mode before it can fail, so
        // callers cannot take a filled authmodes as a sign of success.
        EXPECT_EQ(rsn.authmodes, IEEE80211_AUTHMODE_RSN);
        if (*c.message) {
            ASSERT_FALSE(g_log.empty());
            EXPECT_EQ(last_log(), std::string("vap-0:  discard RSN information element ") + c.message);
        } else {
            EXPECT_TRUE(g_log.empty());
            // The cipher fields are bit masks indexed by cipher number, hence the shift, whereas
            // the key management constants are masks already.
            EXPECT_EQ(rsn.ucastciphers, 1u << IEEE80211_CIPHER_AES_CCM);
            EXPECT_EQ(rsn.keymgmt, IEEE80211_KEYMGMT_PSK);
        }
    }
}

// With 0x80 and no group management suite, the parser falls back to CMAC; naming suite type 6
// gives the same result. The CCKM suite has its own OUI and adds an auth mode beside RSN instead
// of replacing it.
TEST_F(IeParseTest, RsnManagementCipherAndCckm)
{
    ieee80211_rsn_info rsn{};
    auto ie = exact(sim_ie_rsn(CCMP, {CCMP}, {PSK}, 0x80));
    ASSERT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.mgmtciphers, IEEE80211_MGMTCIPHER_CMAC);
    rsn = {};
    ie = exact(sim_ie_rsn(CCMP, {CCMP}, {PSK}, 0x80, {}, sim_suite(SIM_OUI_IEEE, 6)));
    ASSERT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.mgmtciphers, IEEE80211_MGMTCIPHER_CMAC);
    rsn = {};
    ie = exact(sim_ie_rsn(CCMP, {CCMP}, {sim_suite(0x004096, 0)}, 0));
    ASSERT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.authmodes, IEEE80211_AUTHMODE_RSN | IEEE80211_AUTHMODE_CCKM);
    EXPECT_EQ(rsn.keymgmt, IEEE80211_KEYMGMT_CCKM);
}

// A suite no table knows counts as no cipher, never as WEP.
TEST_F(IeParseTest, UnknownCipherSuiteIsNotWep)
{
    const uint32_t unknown = sim_suite(0x00ABCD, 9);
    ieee80211_rsn_info rsn{};
    // An unknown group suite leaves mcastciphers at 0 without failing the parse, and an unknown
    // pairwise suite is skipped while CCMP beside it is kept.
    auto ie = exact(sim_ie_rsn(unknown, {unknown, CCMP}, {PSK}, 0));
    ASSERT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.mcastciphers, 0u);
    EXPECT_EQ(rsn.ucastciphers, 1u << IEEE80211_CIPHER_AES_CCM);
    rsn = {};
    // With its single pairwise suite unknown, the resulting mask is empty, which is refused just
    // like a pairwise count of 0.
    ie = exact(sim_ie_rsn(CCMP, {unknown}, {PSK}, 0));
    EXPECT_EQ(ieee80211_parse_rsn(vap, ie.get(), &rsn), 13);
    EXPECT_EQ(rsn.ucastciphers & (1u << IEEE80211_CIPHER_WEP), 0u);
    EXPECT_EQ(last_log(), "vap-0:  discard RSN information element ucast cipher set empty");
}

TEST_F(IeParseTest, WpaAndWapi)
{
    // The 22 bytes are OUI and type (4), version (2), group suite (4), then a count (2) and one
    // suite (4) for each of the pairwise and key management lists.
    bytes wpa = {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2,
                 1, 0, 0x00, 0x50, 0xF2, 2};
    ieee80211_rsn_info rsn{};
    auto ie = exact(wpa);
    ASSERT_EQ(ieee80211_parse_wpa(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.authmodes, IEEE80211_AUTHMODE_WPA);
    EXPECT_EQ(rsn.ucastciphers, 1u << IEEE80211_CIPHER_TKIP);
    EXPECT_EQ(rsn.keymgmt, IEEE80211_KEYMGMT_PSK);
    // Dropping 10 of the 22 bytes also lowers the length byte, so the parser sees a consistent
    // element of length 12.
    ie = exact(sim_ie_shorten(wpa, 10));
    EXPECT_EQ(ieee80211_parse_wpa(vap, ie.get(), &rsn), 13);
    EXPECT_EQ(last_log(), "vap-0:  discard WPA information element too short, len 12");

    // WAPI puts the key management list before the unicast ciphers, the reverse of RSN. The suite
    // ending in 2 is therefore the key management one, expected as 0x2 below, and the two ending
    // in 1 are the unicast and multicast ciphers.
    bytes wapi = {68, 22, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1, 0, 0, 0, 0};
    // A WAPI element on a vap without WAPI is refused before its length is read.
    bytes lying = {68, 200};
    ie = exact(lying);
    EXPECT_EQ(ieee80211_parse_wapi(vap, ie.get(), &rsn), 13);
    EXPECT_EQ(last_log(), "vap-0:  discard WAPI information element vap not WAPI, flags 0x0");
    vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    rsn = {};
    ie = exact(wapi);
    ASSERT_EQ(ieee80211_parse_wapi(vap, ie.get(), &rsn), 0);
    EXPECT_EQ(rsn.keymgmt, 0x2);
    EXPECT_EQ(rsn.ucastciphers, 1u << IEEE80211_CIPHER_WAPI);
    EXPECT_EQ(rsn.mcastciphers, 1u << IEEE80211_CIPHER_WAPI);
    EXPECT_EQ(rsn.ucast_keylen, 16);
}

// Every security element cut one byte short at any point is refused or
// read within its bytes (the sanitizer sees any read past them).
TEST_F(IeParseTest, EveryElementOneByteShort)
{
    // Without this flag the WAPI parser refuses at once, and the cuts below would never reach its
    // length checks.
    vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    const bytes full[] = {
        sim_ie_rsn(CCMP, {CCMP, TKIP}, {PSK}, 0x80, {{}}, sim_suite(SIM_OUI_IEEE, 6)),
        {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2},
        {68, 22, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1, 0x00, 0x14, 0x72, 1, 0, 0, 0, 0},
    };
    // Paired by index with full: parser k gets element k, so both arrays must keep the same order.
    int (*parsers[])(ieee80211vap *, const UCHAR *, ieee80211_rsn_info *) = {ieee80211_parse_rsn, ieee80211_parse_wpa,
                                                                            ieee80211_parse_wapi};
    for (int k = 0; k < 3; ++k) {
        ieee80211_rsn_info rsn{};
        auto ie = exact(full[k]);
        // The uncut element has to parse first; otherwise the cuts would only exercise an early
        // refusal.
        ASSERT_EQ(parsers[k](vap, ie.get(), &rsn), 0) << k;
        // The largest cut is size - 2, which leaves just the id and a length of 0. For a 24-byte
        // element that means cuts of 1 to 22.
        for (size_t cut = 1; cut < full[k].size() - 1; ++cut) {
            auto shortIe = exact(sim_ie_shorten(full[k], cut));
            // The result is ignored on purpose: some cuts only remove an optional tail and leave a
            // valid element.
            parsers[k](vap, shortIe.get(), &rsn);
        }
    }
    // The fixed-size elements: one byte short is refused and changes nothing.
    bss->htcap = 0x1234;
    bytes htcap(26, 0);
    // The buffer holds all 26 bytes and only the length argument is short, so the refusal must
    // come from that argument. The 0x1234 stored before shows that nothing was written.
    EXPECT_EQ(ieee80211_parse_htcap(bss, exact(htcap).get(), 25), 13);
    EXPECT_EQ(bss->htcap, 0x1234);
    EXPECT_EQ(ieee80211_parse_htinfo(bss, exact(bytes(21, 0)).get(), 21), 13);
    // Length 8, where the accepted element of the same kind in VendorTspecAndTimeout has 10. The
    // flags are saved first to show that a refusal sets none.
    bytes vendor4 = {221, 8, 0x02, 0x5A, 0x11, 4, 1, 0, 0x07, 0};
    const ULONG before = wlan_node_flags(bss);
    EXPECT_EQ(ieee80211_parse_wyn_ie(bss, exact(vendor4).get()), 13);
    EXPECT_EQ(wlan_node_flags(bss), before);
    bytes tspec(62, 0);
    tspec[0] = 221;
    tspec[1] = 60;
    EXPECT_EQ(ieee80211_store_tspec(vap, exact(tspec).get()), 13);
    EXPECT_EQ(ieee80211_parse_timeout_interval(vap, exact(bytes{56, 4, 3, 1, 0, 0}).get()), 13);
}

// Checks what the node keeps after the peer's capabilities are cut to the device's own. The device
// has short GI at 20 MHz only, so of 0x0060 the 40 MHz bit 0x0040 is dropped and 0x0020 stays.
TEST_F(IeParseTest, HtCapabilitiesIntoNode)
{
    vap->vap_bsschan = add_chan(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, 36);
    ic->ic_ht_flags = 0x2; // short GI at 20 MHz only
    sim_htcap h;
    h.cap = 0x4000 | 0x0060 | 0x0002 | 0x000C;
    // The low two bits are the A-MPDU exponent: 2 gives 2^(13+2) = 32768 bytes. The next three are
    // the density code: 5 means 4 microseconds.
    h.ampdu = 2 | (5 << 2);
    h.txbf = 0x11223344;
    bytes e = sim_ie_htcap(h);
    // This parser takes the element body, so the id and length bytes are stripped.
    auto ie = exact(bytes(e.begin() + 2, e.end()));
    ASSERT_EQ(ieee80211_parse_htcap(bss, ie.get(), 26), 0);
    EXPECT_EQ(bss->htcap, 0x4000 | 0x0020 | 0x0002 | 0x000C);
    EXPECT_EQ(bss->maxampdu, 1u << 15);
    EXPECT_EQ(bss->mpdudensity, 4u);
    EXPECT_EQ(bss->mpdudensity_code, 5);
    EXPECT_EQ(bss->txbf_caps, 0x11223344u);
    EXPECT_TRUE(wlan_node_has_flag(bss, IEEE80211_NODE_40_INTOLERANT | IEEE80211_NODE_HT));
    // The largest A-MPDU factor is capped to the 16-bit field.
    h.ampdu = 3;
    // Exponent 3 would give 2^16 = 65536, one more than 16 bits hold, so 0xFFFF is stored.
    e = sim_ie_htcap(h);
    ie = exact(bytes(e.begin() + 2, e.end()));
    ASSERT_EQ(ieee80211_parse_htcap(bss, ie.get(), 26), 0);
    EXPECT_EQ(bss->maxampdu, 0xFFFF);

    // HT operation: offset and width.
    struct Case {
        // Bits 0-1 give the secondary channel (1 above, 3 below) and bit 2 allows the wide
        // channel. 0x07 is thus below and wide. 0x04 has the width bit but no secondary channel,
        // and 0x06 holds the reserved value 2, so both end up narrow with offset 0.
        UCHAR byte1;
        CHAR off;
        UCHAR width;
    } cases[] = {{0x05, 1, 1}, {0x07, -1, 1}, {0x01, 1, 0}, {0x04, 0, 0}, {0x06, 0, 0}};
    for (const Case &c : cases) {
        bytes body(22, 0);
        body[1] = c.byte1;
        // 0x1C sets bits 2, 3 and 4, one for each of the three ht_opmode_bits summed below.
        body[2] = 0x1C;
        ASSERT_EQ(ieee80211_parse_htinfo(bss, exact(body).get(), 22), 0);
        EXPECT_EQ(bss->ext_chan_offset, c.off);
        EXPECT_EQ(bss->chwidth, c.width);
        EXPECT_EQ(bss->ht_opmode_bits[0] + bss->ht_opmode_bits[1] + bss->ht_opmode_bits[2], 3);
    }
}

// The power save field sits in bits 2-3 of the first byte, so field 3 is sent as 0x0C. The
// reserved value 2 is handled like 0, in both the action and the stored value. The node is not
// reset between rows, so their order is part of the test.
TEST_F(IeParseTest, ApTracksStationSmPowerSave)
{
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    struct Case {
        USHORT field;
        UCHAR action;
        USHORT stored;
    } cases[] = {{1, 4, 1}, {3, 1, 3}, {0, 2, 0}, {2, 2, 0}};
    for (const Case &c : cases) {
        bytes body(26, 0);
        body[0] = static_cast<UCHAR>(c.field << 2);
        ASSERT_EQ(ieee80211_parse_htcap(bss, exact(body).get(), 26), 0);
        EXPECT_EQ(bss->sm_ps_action, c.action);
        EXPECT_EQ((bss->htcap >> 2) & 3, c.stored);
    }
}

TEST_F(IeParseTest, WmeElements)
{
    // Station information: length 7 only.
    struct Case {
        // The last byte of a length 7 element is the QoS info: bits 0-3 are the U-APSD categories
        // and bits 5-6 the service period. 0x6F has 3 there, so 6 frames; 0x21 has 1, so 2 frames.
        bytes ie;
        int want;
        bool uapsd;
        UCHAR maxsp;
    } cases[] = {
        {{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x6F}, 1, true, 6},
        {{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x21}, 1, true, 2},
        {{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x00}, 1, false, 0},
        {{221, 8, 0x00, 0x50, 0xF2, 2, 0, 1, 0x0F, 0}, -1, false, 0},
    };
    for (const Case &c : cases) {
        // Cleared for each row, so the rows that expect no U-APSD cannot fail or pass on what the
        // row before left.
        wlan_node_flags_clear(bss, IEEE80211_NODE_UAPSD);
        bss->uapsd_maxsp = 0;
        EXPECT_EQ(ieee80211_parse_wmeie(exact(c.ie).get(), nullptr, bss), c.want);
        EXPECT_EQ(wlan_node_has_flag(bss, IEEE80211_NODE_UAPSD) != 0, c.uapsd);
        EXPECT_EQ(bss->uapsd_maxsp, c.maxsp);
    }
    EXPECT_EQ(last_log(), "vap-0:  discard WME IE information element too short, len 8");
    // 0x6F: all four categories; BE from bit 3.
    ieee80211_parse_wmeie(exact(cases[0].ie).get(), nullptr, bss);
    EXPECT_EQ(bss->uapsd_trigger[0] + bss->uapsd_trigger[3] + bss->uapsd_delivery[1], 3);

    // AP parameters: stored on a count change or when forced.
    std::array<sim_wmm_ac, 4> ac{};
    // Values differ per category so that a mixed-up index shows: category 2 gets AIFSN 4, category
    // 1 a TXOP limit of 10, and only category 3 has admission control.
    for (int i = 0; i < 4; ++i)
        ac[i] = {static_cast<uint8_t>(2 + i), static_cast<uint8_t>(i == 3), 0, 3, 7, static_cast<uint16_t>(i * 10)};
    auto param = exact(sim_ie_wmm_param(0x01, ac));
    // Holds the last parameter set count seen. The element carries 1, so the first call stores it;
    // the repeat returns 0 because the count is no longer new, and the last argument forces a
    // store anyway.
    UCHAR q = 0;
    EXPECT_EQ(ieee80211_parse_wmeparams(vap, param.get(), &q, 0), 1);
    EXPECT_EQ(ic->ic_wme_bss_params[3].acm, 1);
    EXPECT_EQ(ic->ic_wme_bss_params[2].aifsn, 4);
    EXPECT_EQ(ic->ic_wme_bss_params[1].txoplimit, 10);
    EXPECT_EQ(ieee80211_parse_wmeparams(vap, param.get(), &q, 0), 0);
    EXPECT_EQ(ieee80211_parse_wmeparams(vap, param.get(), &q, 1), 1);
    // Forcing does not get round the length check, and a new count of 2 does not either.
    EXPECT_EQ(ieee80211_parse_wmeparams(vap, exact(sim_ie_shorten(sim_ie_wmm_param(0x02, ac), 1)).get(), &q, 1), -1);
    EXPECT_EQ(ieee80211_parse_wmeinfo(vap, exact(bytes{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x02}).get(), &q), 1);
    EXPECT_EQ(ieee80211_parse_wmeinfo(vap, exact(bytes{221, 6, 0x00, 0x50, 0xF2, 2, 0, 1}).get(), &q), -1);
}

TEST_F(IeParseTest, VendorTspecAndTimeout)
{
    // The 0x2A at offset 10 of the element is what vendor_ht_param must hold.
    bytes vendor4 = {221, 10, 0x02, 0x5A, 0x11, 4, 1, 0, 0x07, 0x00, 0x2A, 0};
    ASSERT_EQ(ieee80211_parse_wyn_ie(bss, exact(vendor4).get()), 0);
    EXPECT_TRUE(wlan_node_has_flag(bss, IEEE80211_NODE_VENDOR_IE));
    EXPECT_TRUE(wlan_node_has_flag(bss, 0x400));
    EXPECT_TRUE(wlan_node_has_flag(bss, 0x80000));
    EXPECT_EQ(bss->vendor_ht_param, 0x2A);

    // TSID 6 is kept in slot 0 and TSID 5 in slot 1. The TSID is sent from bit 1 of byte 8, so 6
    // becomes 0x0C; the last byte repeats it to show that all 63 bytes were copied.
    for (UCHAR tsid : {6, 5}) {
        bytes tspec(63, 0);
        tspec[0] = 221;
        tspec[1] = 61;
        tspec[8] = static_cast<UCHAR>(tsid << 1);
        tspec[62] = tsid;
        EXPECT_EQ(ieee80211_store_tspec(vap, exact(tspec).get()), 1);
        EXPECT_EQ(ic->ic_tspec[tsid == 6 ? 0 : 1][62], tsid);
    }
    // Interval type 3 is the association comeback time, little endian: 0x10, 0x27 is 0x2710 =
    // 10000. The type 2 element after it is accepted but resets the value to 0, so the order of
    // the two calls matters.
    EXPECT_EQ(ieee80211_parse_timeout_interval(vap, exact(bytes{56, 5, 3, 0x10, 0x27, 0, 0}).get()), 1);
    EXPECT_EQ(vap->vap_assoc_comeback, 10000u);
    EXPECT_EQ(ieee80211_parse_timeout_interval(vap, exact(bytes{56, 5, 2, 0x10, 0x27, 0, 0}).get()), 1);
    EXPECT_EQ(vap->vap_assoc_comeback, 0u);
}

TEST_F(IeParseTest, FindIe)
{
    // Four elements: id 0 with 2 bytes, id 3 with 1, id 48 with 2, and id 7 whose length is a lie.
    bytes run = {0, 2, 'a', 'b', 3, 1, 6, 48, 2, 1, 0, 7, 9, 1};
    UCHAR len = 0;
    const UCHAR *body = nullptr;
    EXPECT_EQ(ieee80211_find_ie(run.data(), static_cast<ULONG>(run.size()), 3, &len, &body), 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(*body, 6);
    EXPECT_EQ(ieee80211_find_ie(run.data(), static_cast<ULONG>(run.size()), 48, &len, &body), 0);
    // The last element claims 9 bytes of the 1 left.
    EXPECT_EQ(ieee80211_find_ie(run.data(), static_cast<ULONG>(run.size()), 7, &len, &body), 13);
    // One byte cannot hold an id and a length, so the search fails even though that byte matches
    // the wanted id 0.
    EXPECT_EQ(ieee80211_find_ie(run.data(), 1, 0, &len, &body), 13);
}

// Puts the vap and the radio on 11a channel 36, so that a switch shows as a change of the channel
// pointers.
class CsaTest : public IeParseTest {
protected:
    void SetUp() override
    {
        IeParseTest::SetUp();
        add_5g();
        // Channel 36 can be in the table several times with different flags, so the flags are
        // compared for equality to get the plain 11a entry.
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == 36 && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_A)
                cur = &ic->ic_channels[i];
        vap->vap_bsschan = ic->ic_curchan = cur;
    }
    ieee80211_channel *cur = nullptr;
};

TEST_F(CsaTest, ChannelSwitchFromOwnAccessPoint)
{
    struct Case {
        const char *what;
        bytes body;
        UCHAR count;
    } cases[] = {
        {"extended element, channel 44 count 3", sim_action_ecsa(1, 115, 44, 3), 3},
        {"element, channel 40 count 5", sim_action_csa(1, 40, 5), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The earlier row moved the radio and marked the channel, so each row goes back to an
        // unmarked channel 36 with nothing pending.
        ic->ic_flags &= ~IEEE80211_F_CSA_PENDING;
        vap->vap_bsschan = ic->ic_curchan = cur;
        cur->chan_ext_flags = 0;
        auto body = exact(c.body);
        EXPECT_EQ(ieee80211_process_csa(bss, body.get(), static_cast<ULONG>(c.body.size())), 0);
        EXPECT_EQ(bss->csa_count, c.count);
        // Granted at once: the switch is done and no longer in progress.
        EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CSA_PENDING);
        ASSERT_NE(ic->ic_curchan, cur);
        EXPECT_EQ(vap->vap_bsschan, ic->ic_curchan);
        // The mark goes on the channel being left, not on the one switched to.
        EXPECT_EQ(cur->chan_ext_flags & IEEE80211_CHANEXT_CSA, IEEE80211_CHANEXT_CSA);
    }
}

// Only the vap's access point moves it, and only a valid announcement
// marks the current channel.
TEST_F(CsaTest, RefusedAnnouncementsChangeNothing)
{
    // Shares the vap and device with the real access point, so the only ground for refusal is that
    // it is not the vap's own bss node.
    ieee80211_node stranger{};
    stranger.vap = vap;
    stranger.ic = ic;
    struct Case {
        const char *what;
        ieee80211_node *from;
        // A body with no complete element returns 0, not an error, but must change just as little.
        // In the cut row the element claims 3 bytes and has 2.
        bytes body;
        ULONG pending;
        NTSTATUS want;
    } cases[] = {
        {"another station", &stranger, sim_action_csa(1, 40, 5), 0, STATUS_INVALID_PARAMETER},
        {"unknown channel", nullptr, sim_action_csa(1, 99, 5), 0, STATUS_INVALID_PARAMETER},
        {"current channel", nullptr, sim_action_csa(1, 36, 5), 0, STATUS_INVALID_PARAMETER},
        {"switch already pending", nullptr, sim_action_csa(1, 40, 5), IEEE80211_F_CSA_PENDING,
         STATUS_INVALID_PARAMETER},
        {"element cut short", nullptr, bytes{0, 4, 37, 3, 1, 40}, 0, 0},
        {"no element", nullptr, bytes{0, 4}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ic->ic_flags = c.pending;
        cur->chan_ext_flags = 0;
        bss->csa_count = 0;
        auto body = exact(c.body);
        EXPECT_EQ(ieee80211_process_csa(c.from ? c.from : bss, body.get(), static_cast<ULONG>(c.body.size())), c.want);
        EXPECT_EQ(cur->chan_ext_flags, 0);
        EXPECT_EQ(bss->csa_count, 0);
        // A switch that was pending must stay pending: a refused announcement neither sets the
        // flag nor clears it.
        EXPECT_EQ(ic->ic_flags, c.pending);
        EXPECT_EQ(ic->ic_curchan, cur);
    }
}

} // namespace
