// Element builders: byte-exact outputs, and every element the builders
// write read back by the simulated peer's own parser.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "sim/sim_ie_parse.h"
#include "tests/umac/ic_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_ie.h"

namespace {

using bytes = std::vector<UCHAR>;

// Exercises the 802.11 element builders, comparing most outputs byte for byte and parsing others
// with the simulated peer's reader. A test first puts its state on the shared device, vap and bss
// node. It then runs a builder through build(), which supplies a scratch buffer and keeps the
// bytes up to the end pointer the builder returns. Because each builder takes a write position and
// returns the next one, calls can be chained into a run of elements. State must be in place before
// build() is called, since the builder runs at once.
class IeBuilderTest : public IcTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because add_vap links the new vap into the device that
        // it allocates.
        IcTest::SetUp();
        vap = add_vap(IEEE80211_M_STA);
        bss = vap->vap_bss;
        std::memcpy(bss->bssid, "\x00\x11\x22\x33\x44\x55", 6);
    }
    // Appends a channel on every call and makes it both the BSS channel and the device's current
    // channel, leaving earlier entries in the list. The band flag picks the frequency base:
    // channel 6 with the 2 GHz flag gives 2407 + 30 = 2437, and channel 36 without it gives 5000 +
    // 180 = 5180.
    ieee80211_channel *use_chan(ULONG flags, UCHAR ieee)
    {
        ieee80211_channel *c = add_chan(static_cast<USHORT>(flags & IEEE80211_CHAN_2GHZ ? 2407 + 5 * ieee : 5000 + 5 * ieee),
                                        flags, ieee);
        vap->vap_bsschan = c;
        ic->ic_curchan = c;
        return c;
    }
    template <typename F>
    bytes build(F f)
    {
        UCHAR buf[512];
        // A nonzero fill makes a byte that a builder skips show up as 0xEE in the comparison
        // instead of passing for a written zero.
        std::memset(buf, 0xEE, sizeof buf);
        UCHAR *end = f(buf);
        // The length comes only from the returned pointer, so a builder must return one past its
        // last byte and stay within the 512 bytes.
        return bytes(buf, end);
    }
    // The peer's reading of every element in a run.
    static std::vector<std::string> peer_reads(const bytes &b)
    {
        std::vector<sim_ie> ies;
        std::string why;
        // This must be EXPECT and not ASSERT: a fatal assertion returns without a value, which a
        // function returning a vector does not allow.
        EXPECT_TRUE(sim_ie_split(b.data(), b.size(), &ies, &why)) << why;
        std::vector<std::string> out;
        for (const sim_ie &e : ies)
            out.push_back(sim_ie_describe(e));
        return out;
    }
    ieee80211vap *vap = nullptr;
    ieee80211_node *bss = nullptr;
};

// Twelve rates give eight in element 1 and the other four in element 50. With eight or fewer the
// second builder adds nothing. The 0x80 basic-rate bit in values such as 0x82 passes through
// unchanged.
TEST_F(IeBuilderTest, RatesSplitAtEightIntoExtendedRates)
{
    struct Case {
        std::vector<UCHAR> rates;
        bytes want;
    } cases[] = {
        {{0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108},
         {1, 8, 0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108}},
        {{12, 18, 24, 36, 48, 72, 96, 108}, {1, 8, 12, 18, 24, 36, 48, 72, 96, 108}},
        {{0x82}, {1, 1, 0x82}},
    };
    for (const Case &c : cases) {
        ieee80211_rateset rs{};
        for (UCHAR r : c.rates)
            rs.rs_rates[rs.rs_nrates++] = r;
        // The inner call runs first, and its end pointer is where the extended rates begin.
        EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_add_xrates_ie(ieee80211_add_rates_ie(p, &rs), &rs); }), c.want);
    }
}

// Two elements come out of one call: 33 with the power pair and 36 with pairs of first channel and
// count. The list holds each 2.4 GHz channel several times, yet channels 1 to 11 still collapse
// into the single pair 1, 11.
TEST_F(IeBuilderTest, SupportedChannelsPairConsecutiveNumbers)
{
    add_2g();
    // The two power bytes are written in the reverse of their stored order: chan_extra[1], 3,
    // comes before chan_extra[0], 20.
    use_chan(IEEE80211_CHAN_G, 6)->chan_extra[0] = 20;
    vap->vap_bsschan->chan_extra[1] = 3;
    EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_add_supported_channels_ie(p, vap); }),
              (bytes{33, 2, 3, 20, 36, 2, 1, 11}));
    // 5 GHz numbers four apart give one pair each.
    ic->ic_nchans = 0;
    for (UCHAR n : {36, 40, 44})
        add_chan(static_cast<USHORT>(5000 + 5 * n), IEEE80211_CHAN_A, n);
    // The old pointer still refers to the channel 6 entry with its powers 20 and 3. Pointing at
    // the first rebuilt entry, which add_chan zeroed, explains the 0, 0 expected in element 33.
    vap->vap_bsschan = &ic->ic_channels[0];
    EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_add_supported_channels_ie(p, vap); }),
              (bytes{33, 2, 0, 0, 36, 6, 36, 1, 40, 1, 44, 1}));
}

TEST_F(IeBuilderTest, HtCapabilitiesWidthGuardIntervalAndMcs)
{
    // These bits add up to 0x1162. The builder adds 0x000C, giving 0x116E on a 2.4 GHz HT40
    // association. At 5 GHz 0x1000 is dropped, giving 0x016E, and a 20 MHz element also loses
    // 0x0002 and 0x0040, giving 0x012C.
    ic->ic_htcap = 0x0002 | 0x0020 | 0x0040 | 0x1000 | 0x0100;
    ic->ic_ht_flags = 0x3;
    ic->ic_ht40_2ghz = 1;
    ic->ic_ampdu_exp = 3;
    ic->ic_mpdudensity = 6;
    bss->htcap = IEEE80211_HTCAP_C_CHWIDTH40;
    struct Case {
        const char *what;
        ULONG chanFlags;
        ULONG subtype;
        UCHAR tx, rx;
        USHORT wantCap;
        UCHAR wantMcs0, wantMcs1, wantMcs12;
    } cases[] = {
        // A probe request on a 2.4 GHz HT40 channel advertises 20 MHz only.
        {"probe request 2.4 HT40", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 0x40, 0x3, 0x3, 0x012C, 0xFF, 0xFF, 0},
        {"assoc request 2.4 HT40", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 0x00, 0x3, 0x3, 0x116E, 0xFF, 0xFF, 0},
        {"5 GHz HT40 drops DSSS/CCK", IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS, 0x00, 0x3, 0x3, 0x016E, 0xFF, 0xFF,
         0},
        {"HT20 channel", IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 0x00, 0x3, 0x3, 0x012C, 0xFF, 0xFF, 0},
        // One transmit and two receive streams: the transmit set differs.
        {"tx 1 rx 2", IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 0x00, 0x1, 0x3, 0x012C, 0xFF, 0xFF, 0x03},
        {"tx 1 rx 1", IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 0x00, 0x1, 0x1, 0x012C, 0xFF, 0x00, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        use_chan(c.chanFlags, 6);
        ic->ic_tx_chainmask = c.tx;
        ic->ic_rx_chainmask = c.rx;
        bytes e = build([&](UCHAR *p) { return ieee80211_add_htcap_ie(p, bss, c.subtype); });
        // A fatal check, since the lines below index up to byte 17.
        ASSERT_EQ(e.size(), 28u);
        EXPECT_EQ(e[0], 45);
        EXPECT_EQ(e[1], 26);
        EXPECT_EQ(e[2] | e[3] << 8, c.wantCap);
        // The A-MPDU exponent sits in the low two bits and the density above it: 3 | 6 << 2 is
        // 0x1B.
        EXPECT_EQ(e[4], 3 | 6 << 2);
        EXPECT_EQ(e[5], c.wantMcs0);
        EXPECT_EQ(e[6], c.wantMcs1);
        // The MCS set starts at byte 5, so this is its byte 12, the transmit description. The
        // value 0x03 says that a transmit set is defined and differs from the receive set, with
        // zero extra streams. It stays 0 when both chain masks match.
        EXPECT_EQ(e[5 + 12], c.wantMcs12);
    }
}

// MCS 15 is the top bit of the second MCS byte, so 0xFF becomes 0x7F with TKIP as the pairwise
// cipher and returns to 0xFF with CCMP.
TEST_F(IeBuilderTest, HtCapabilitiesClearMcs15ForWepOrTkipOnHt20)
{
    use_chan(IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 36);
    ic->ic_tx_chainmask = ic->ic_rx_chainmask = 0x3;
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_TKIP;
    EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_add_htcap_ie(p, bss, 0); })[6], 0x7F);
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_add_htcap_ie(p, bss, 0); })[6], 0xFF);
}

// Protection follows from differences between the counters. With 3 stations of which 2 are HT, one
// is legacy, so the mode is 3. When a greenfield or 40 MHz count falls below the HT count, the
// matching weaker condition is signalled. In byte 3 of the element, 0x0D is 0x05 plus the RIFS bit
// 0x08.
TEST_F(IeBuilderTest, HtInformationProtectionFromStationCounters)
{
    use_chan(IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, 36);
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    struct Case {
        ULONG sta, ht, gf, ht40;
        UCHAR recent;
        UCHAR wantByte1;
        USHORT wantOpmode;
    } cases[] = {
        {3, 2, 2, 2, 0, 0x05, 0x13},  // a legacy station: protection 3, no RIFS
        {2, 2, 2, 2, 1, 0x05, 0x11},  // recent non-HT neighbour: protection 1
        {2, 2, 2, 1, 0, 0x0D, 0x02},  // 20 MHz HT station in a 40 MHz BSS: protection 2, RIFS
        {2, 2, 1, 2, 0, 0x0D, 0x04},  // a non-greenfield HT station
    };
    for (const Case &c : cases) {
        ic->ic_sta_assoc = c.sta;
        ic->ic_ht_sta_assoc = c.ht;
        ic->ic_ht_gf_sta_assoc = c.gf;
        ic->ic_ht40_sta_assoc = c.ht40;
        ic->ic_ht_prot_recent = c.recent;
        bytes e = build([&](UCHAR *p) { return ieee80211_add_htinfo_ie(p, bss); });
        ASSERT_EQ(e.size(), 24u);
        EXPECT_EQ(e[2], 36);
        EXPECT_EQ(e[3], c.wantByte1);
        EXPECT_EQ(e[4] | e[5] << 8, c.wantOpmode);
    }
}

// Only one key management suite is written even if the vap allows two. The SHA-256 variant is
// taken when both vap and bss offer it, and for 802.1X the bss must also have capability 0x80.
// Otherwise the plain suite is used.
TEST_F(IeBuilderTest, RsnSuitesAndSha256Substitution)
{
    vap->vap_rsn.ucastciphers = (1u << IEEE80211_CIPHER_AES_CCM) | (1u << IEEE80211_CIPHER_TKIP);
    bss->rsn.mcastciphers = 1u << IEEE80211_CIPHER_TKIP;
    struct Case {
        const char *what;
        USHORT vapKm, bssKm, bssCaps;
        bytes akm;
    } cases[] = {
        {"psk", IEEE80211_KEYMGMT_PSK, 0, 0, {1, 0, 0x00, 0x0F, 0xAC, 2}},
        {"psk-sha256 both sides", IEEE80211_KEYMGMT_PSK | IEEE80211_KEYMGMT_PSK_SHA256, IEEE80211_KEYMGMT_PSK_SHA256, 0,
         {1, 0, 0x00, 0x0F, 0xAC, 6}},
        {"psk-sha256 vap only", IEEE80211_KEYMGMT_PSK | IEEE80211_KEYMGMT_PSK_SHA256, 0, 0, {1, 0, 0x00, 0x0F, 0xAC, 2}},
        {"802.1x-sha256 needs mfp capable", IEEE80211_KEYMGMT_8021X | IEEE80211_KEYMGMT_8021X_SHA256,
         IEEE80211_KEYMGMT_8021X_SHA256, 0x80, {1, 0, 0x00, 0x0F, 0xAC, 5}},
        {"802.1x-sha256 without mfp", IEEE80211_KEYMGMT_8021X | IEEE80211_KEYMGMT_8021X_SHA256,
         IEEE80211_KEYMGMT_8021X_SHA256, 0, {1, 0, 0x00, 0x0F, 0xAC, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vap->vap_rsn.keymgmt = c.vapKm;
        bss->rsn.keymgmt = c.bssKm;
        bss->rsn.caps = c.bssCaps;
        // Fixed part: version 1, group cipher TKIP, then two pairwise ciphers with CCMP ahead of
        // TKIP. With the 6-byte key management list and 2 capability bytes the total is 26, hence
        // the length byte 24.
        bytes want = {48, 24, 1, 0, 0x00, 0x0F, 0xAC, 2, 2, 0, 0x00, 0x0F, 0xAC, 4, 0x00, 0x0F, 0xAC, 2};
        want.reserve(26);
        want.insert(want.end(), c.akm.begin(), c.akm.end());
        // The capabilities stay zero even in the row where the bss has 0x80, because the vap's own
        // capabilities are zero here.
        want.insert(want.end(), {0, 0});
        EXPECT_EQ(build([&](UCHAR *p) { return ieee80211_setup_rsn_ie(vap, p); }), want);
    }
}

TEST_F(IeBuilderTest, RsnCarriesCachedPmkidAndMfpCaps)
{
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->vap_rsn.keymgmt = IEEE80211_KEYMGMT_PSK;
    vap->vap_rsn.caps = 0x80;
    bss->rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    std::memcpy(vap->vap_pmkid_list[1].bssid, bss->bssid, 6);
    // The bytes count up from 0, so reading 15 at the last position shows that the second entry
    // was chosen and not the 0xEE one.
    for (int i = 0; i < 16; ++i)
        vap->vap_pmkid_list[1].pmkid[i] = static_cast<UCHAR>(i);
    // The first entry is a neighbour's, one last address byte away.
    std::memcpy(vap->vap_pmkid_list[0].bssid, bss->bssid, 6);
    vap->vap_pmkid_list[0].bssid[5] ^= 0x01;
    std::memset(vap->vap_pmkid_list[0].pmkid, 0xEE, 16);
    vap->vap_pmkid_count = 2;
    bytes e = build([&](UCHAR *p) { return ieee80211_setup_rsn_ie(vap, p); });
    sim_rsn r;
    std::string why;
    // The parser takes the element's body, so the id and length bytes are skipped.
    ASSERT_TRUE(sim_parse_rsn(bytes(e.begin() + 2, e.end()), &r, &why)) << why;
    ASSERT_EQ(r.pmkids.size(), 1u);
    EXPECT_EQ(r.pmkids[0][15], 15);
    EXPECT_EQ(r.caps, 0); // the AP is not MFP capable
    // Now both sides carry 0x80, and only then does the bit appear in the element.
    bss->rsn.caps = 0x80;
    e = build([&](UCHAR *p) { return ieee80211_setup_rsn_ie(vap, p); });
    r = sim_rsn{};
    ASSERT_TRUE(sim_parse_rsn(bytes(e.begin() + 2, e.end()), &r, &why)) << why;
    EXPECT_EQ(r.caps, 0x80);
}

// The miniport's refresh never writes past the caller's buffer.
TEST_F(IeBuilderTest, RefreshRsnStaysInCallersBuffer)
{
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->vap_rsn.keymgmt = IEEE80211_KEYMGMT_PSK;
    bss->rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    std::memcpy(vap->vap_pmkid_list[0].bssid, bss->bssid, 6);
    vap->vap_pmkid_count = 1; // the vap's element is 40 bytes
    struct Case {
        ULONG buflen;
        UCHAR lenByte;
        NTSTATUS want;
    } cases[] = {
        {22, 20, static_cast<NTSTATUS>(IEEE80211_E_BUFFER_SHORT)},
        {64, 19, static_cast<NTSTATUS>(IEEE80211_E_BUFFER_SHORT)},
        {64, 62, 0},
    };
    for (const Case &c : cases) {
        // Eight guard bytes follow the length the callee is told about, so an overrun changes 0xA5
        // where the loop below looks.
        std::vector<UCHAR> buf(c.buflen + 8, 0xA5);
        buf[0] = 48;
        buf[1] = c.lenByte;
        EXPECT_EQ(ieee80211_refresh_rsn_ie(vap, buf.data(), c.buflen), c.want);
        for (ULONG i = c.buflen; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " past a buffer of " << c.buflen;
        if (c.want == 0) {
            EXPECT_EQ(buf[1], 38);
        }
    }
    // An element with another id is not an error: the call returns 0 and leaves the id as it was.
    UCHAR other[4] = {221, 2, 0, 0};
    EXPECT_EQ(ieee80211_refresh_rsn_ie(vap, other, sizeof other), 0);
    EXPECT_EQ(other[0], 221);
}

TEST_F(IeBuilderTest, MmieMicAndIpnCarry)
{
    static const UCHAR key[16] = {0x4c, 0x97, 0x3d, 0xbc, 0x73, 0x64, 0x62, 0x16,
                                  0x74, 0xf3, 0x1e, 0x8a, 0x83, 0x4c, 0x8f, 0x3d};
    wlan_key_request req{};
    req.key_len = 16;
    req.key_data = key;
    req.data_len = 16;
    ASSERT_EQ(ieee80211_set_mfp_key(vap, 4, &req), 0);
    // The counter is incremented before use, so the frame carries the stored value plus one. It is
    // 48 bits wide, and its largest value wraps to 0.
    struct Case {
        ULONGLONG stored;
        ULONGLONG sent;
    } cases[] = {{0xFF, 0x100}, {0x000000000004ull, 0x5}, {0xFFFFFFFFFFFFull, 0}};
    for (const Case &c : cases) {
        vap->vap_mfp_key.key_tsc = c.stored;
        // A broadcast deauthentication, reason 7, with retry set.
        UCHAR frame[64] = {0xC0, 0x08, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1,
                           0x10, 0x00, 7, 0};
        UCHAR *end = ieee80211_add_mmie(vap, frame, 26);
        // The 26 bytes are a 24-byte header and the reason code. The added element takes 18: id,
        // length, 2 for the key id, 6 for the packet number and 8 for the MIC.
        ASSERT_EQ(end, frame + 26 + 18);
        EXPECT_EQ(vap->vap_mfp_key.key_tsc, c.sent);
        uint16_t keyId = 0;
        uint64_t ipn = 0;
        std::string why;
        EXPECT_TRUE(sim_mmie_check(key, frame, 44, &keyId, &ipn, &why)) << why;
        EXPECT_EQ(keyId, 4);
        EXPECT_EQ(ipn, c.sent);
    }
    // IPN FF 00 00 00 00 00 goes out as 00 01 00 00 00 00.
    vap->vap_mfp_key.key_tsc = 0xFF;
    // With a bare 24-byte header the element starts at 24 and its packet number at 28, low byte
    // first.
    UCHAR frame[64] = {0xC0, 0};
    ieee80211_add_mmie(vap, frame, 24);
    EXPECT_EQ(bytes(frame + 28, frame + 34), (bytes{0x00, 0x01, 0, 0, 0, 0}));
    // The fixture's teardown does not release the key context, so the test frees it here.
    OS_MEM_FREE(vap->vap_mfp_key.key_ctx);
    vap->vap_mfp_key.key_ctx = nullptr;
}

TEST_F(IeBuilderTest, SmallElementsByteExact)
{
    ic->ic_nonerp_sta = 1;
    ic->ic_flags |= IEEE80211_F_USEBARKER;
    vap->vap_flags |= IEEE80211_VAPF_1000;
    vap->vap_options = 0x100;
    // A zero interval is replaced by 300, seen below as 0x2C, 0x01.
    vap->vap_obss_interval = 0;
    // Only the low four bits of this count reach the element: 0x13 appears as the 3 in 0x83.
    ic->ic_wme_param_count = 0x13;
    ic->ic_wme.wme_chan_params[0] = {0, 3, 4, 10, 0, 0};
    ic->ic_wme.wme_chan_params[1] = {0, 7, 4, 10, 0, 0};
    ic->ic_wme.wme_chan_params[2] = {0, 2, 3, 4, 94, 0};
    // Each record packs the class index, first field and second field into one byte, then the
    // fourth and third fields into the next. For this row that is 3 << 5 | 1 << 4 | 2 = 0x72, and
    // 3 << 4 | 2 = 0x32, followed by 47 as a 16-bit value.
    ic->ic_wme.wme_chan_params[3] = {1, 2, 2, 3, 47, 0};
    // The elements are built while this array is initialised, so all the state above must be set
    // before it.
    struct Case {
        const char *what;
        bytes got, want;
    } cases[] = {
        {"erp", build([&](UCHAR *p) { return ieee80211_add_erp_ie(p, ic); }), {42, 1, 0x5}},
        {"extcap", build([&](UCHAR *p) { return ieee80211_add_extcap_ie(p, bss); }),
         {127, 8, 0x01, 0x00, 0x08, 0x00, 0x20, 0, 0, 0}},
        {"obss", build([&](UCHAR *p) { return ieee80211_add_obss_scan_ie(p, bss); }),
         {74, 14, 20, 0, 10, 0, 0x2C, 0x01, 200, 0, 20, 0, 5, 0, 25, 0}},
        {"wme param", build([&](UCHAR *p) { return ieee80211_add_wme_param_ie(p, ic, 1); }),
         {221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, 0x83, 0, 0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 94, 0, 0x72,
          0x32, 47, 0}},
        {"vendor 1", build([&](UCHAR *p) { return ieee80211_add_vendor_ie_type1(p, 0x3, 0x7FFF); }),
         {221, 9, 0x02, 0x5A, 0x11, 1, 1, 0, 0x3, 0xFF, 0x7F}},
        {"vendor 4", build([&](UCHAR *p) { return ieee80211_add_vendor_ie_type4(p, 0x1234, 9); }),
         {221, 10, 0x02, 0x5A, 0x11, 4, 1, 0, 0x34, 0x12, 9, 0}},
        {"hotspot", build([&](UCHAR *p) { return ieee80211_add_wfa_vendor_ie(p, bss); }),
         {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0}},
        {"ssid", build([&](UCHAR *p) { return ieee80211_add_ssid_ie(p, reinterpret_cast<const UCHAR *>("ab"), 2); }),
         {0, 2, 'a', 'b'}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    ic->ic_flags |= IEEE80211_F_NO_INTOLERANT;
    vap->vap_flags = 0;
    vap->vap_options = 0;
    // With no capability bit left to announce, the builder writes no element at all, not an empty
    // one.
    EXPECT_TRUE(build([&](UCHAR *p) { return ieee80211_add_extcap_ie(p, bss); }).empty());
}

// What the station vap's builders write, the peer reads without refusal.
TEST_F(IeBuilderTest, PeerParsesEveryBuiltElement)
{
    add_2g();
    use_chan(IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 6);
    ic->ic_htcap = 0x016E;
    ic->ic_ht_flags = 0x3;
    ic->ic_tx_chainmask = ic->ic_rx_chainmask = 0x3;
    std::memcpy(ic->ic_country_ie_code, "DE ", 3);
    // Runs after both add_2g and use_chan so that every entry, including the extra channel 6, has
    // the same power. The peer can then read one range, 1-11 at 20 dBm.
    for (int i = 0; i < ic->ic_nchans; ++i)
        ic->ic_channels[i].chan_maxpower = 20;
    // The country element is prepared here from the code and channel powers, and
    // ieee80211_add_country_ie later copies it into the run.
    ieee80211_build_country_ie(vap);
    // More than eight rates are needed for the extended rates builder to write its element.
    set_rates(&bss->rates, {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108});
    vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->vap_rsn.keymgmt = IEEE80211_KEYMGMT_PSK;
    bss->rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    for (int ac = 0; ac < 4; ++ac)
        ic->ic_wme.wme_chan_params[ac] = {0, 2, 4, 10, 0, 0};
    bytes run = build([&](UCHAR *p) {
        p = ieee80211_add_rates_ie(p, &bss->rates);
        p = ieee80211_add_xrates_ie(p, &bss->rates);
        p = ieee80211_add_htcap_ie(p, bss, 0);
        p = ieee80211_add_htinfo_ie(p, bss);
        p = ieee80211_setup_rsn_ie(vap, p);
        p = ieee80211_setup_wpa_ie(vap, p);
        p = ieee80211_add_wme_param_ie(p, ic, 0);
        p = ieee80211_add_wme_info_ie(p, bss, 0, nullptr, 0);
        p = ieee80211_add_country_ie(p, vap);
        return ieee80211_add_extcap_ie(p, bss);
    });
    std::vector<std::string> lines = peer_reads(run);
    // Ten builders must give ten elements. The fixed indices below rely on the call order: 4 is
    // the RSN element and 8 the country element.
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("refused"), std::string::npos) << l;
    EXPECT_EQ(lines[8], "country \"DE\" 1-11@20dBm");
    EXPECT_NE(lines[4].find("akm 00-0F-AC:2"), std::string::npos) << lines[4];
}

} // namespace
