// The ciphers' frame handling: WEP IVs and trailers, TKIP replay, MIC and
// countermeasures, CCMP packet-number rules, WAPI packet numbers.
#include <gtest/gtest.h>
#include "tests/umac/crypto_fixture.h"
#include <openssl/evp.h>
#include <algorithm>
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace crypto_cipher_test {
using namespace crypto_fixture;

USHORT hw_alloc(ieee80211vap *, ieee80211_key *) { return 20; }
ULONG g_mfp_mode = 0;
ULONG mfp_mode(ieee80211com *) { return g_mfp_mode; }

class CryptoCipher : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        g_mfp_mode = 0;
        ic->ic_get_mfp_mode = mfp_mode;
    }
    std::vector<UCHAR> key = payload(32, 0x31);
    // An AP vap with privacy whose pairwise key for the station uses cipher;
    // sw: software crypto.
    ieee80211_node *keyed(ULONG cipher, bool sw, ULONG opmode = IEEE80211_M_HOSTAP, ULONG keylen = 16)
    {
        vap = crypto_vap(opmode);
        if (!sw)
            vap->vap_cb.vap_cb_key_alloc = hw_alloc;
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        UCHAR mac[6];
        std::memcpy(mac, sta, 6);
        mac[5] = UCHAR(mac[5] + ++peers_);
        ieee80211_node *ni = opmode == IEEE80211_M_STA ? vap->vap_bss : peer(vap, mac);
        wlan_key_request r = request(cipher, key, ni->macaddr, keylen);
        r.rxmic_offset = 16; // the frames come back to the same key: one Michael key both ways
        EXPECT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &r), 0);
        EXPECT_EQ((ni->ucast_key.key_flags & IEEE80211_KEY_SWCRYPT) != 0, sw);
        return ni;
    }
    // A frame from the station to the AP (to-DS), or with the given frame control.
    std::vector<UCHAR> frame(size_t n = 40, UCHAR fc0 = 0x08, UCHAR fc1 = 0x01, UCHAR tid = 0)
    {
        std::vector<UCHAR> h = data_hdr(fc0, fc1, tid);
        return cat(h, payload(n));
    }
    ieee80211_crypto_mac_stats &ucast() { return vap->vap_crypto_mac_stats[0]; }
    ieee80211vap *vap = nullptr;
    int peers_ = 0;
};

// ---- WEP --------------------------------------------------------------------------------------------------

TEST_F(CryptoCipher, WepSkipsWeakIvsAndStripsExactlyIvAndIcv)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_WEP, false, IEEE80211_M_HOSTAP, 13);
    auto *ctx = static_cast<crypto_wep_ctx *>(ni->ucast_key.key_ctx);
    ctx->iv = 0x00FF03; // bytes 03 FF 00: weak for key byte 0, and so are 04..0F FF 00
    test_frame f(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    std::vector<UCHAR> out = f.bytes();
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 24, out.begin() + 28), (std::vector<UCHAR>{0x10, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(ctx->iv, 0x00FF11u);
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 28, out.end()), payload(40)) << "data frames are left to the hardware";

    // Received: the hardware's decrypt error drops the frame; otherwise 8 bytes go.
    f.w()->pkt_len = USHORT(f.w()->pkt_len + 4); // the hardware's ICV
    ieee80211_crypto_rxs bad{}, good{};
    bad.rs_flags = IEEE80211_RX_DECRYPT_ERROR;
    EXPECT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &bad), nullptr);
    EXPECT_EQ(ucast().ms_rx_wepfail, 1u);
    EXPECT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &good), &ni->ucast_key);
    EXPECT_EQ(f.bytes(), frame());

    // A frame shorter than its header is refused before the header is read.
    test_frame tiny(payload(10), 0, 0);
    EXPECT_FALSE(ieee80211_cipher_wep.decap(&ni->ucast_key, tiny.w(), 24, &bad));
}

TEST_F(CryptoCipher, WepKeyLengths)
{
    // WEP-40, WEP-104 and the 128-bit keys of the key cache; nothing between.
    struct Case {
        ULONG len;
        bool ok;
    } cases[] = {{4, false}, {5, true}, {6, false}, {8, false}, {12, false}, {13, true}, {14, false}, {16, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        ieee80211_key k{};
        k.key_len = UCHAR(c.len);
        EXPECT_EQ(ieee80211_cipher_wep.setkey(&k) != 0, c.ok);
        vap = crypto_vap(IEEE80211_M_HOSTAP);
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        wlan_key_request r = request(IEEE80211_CIPHER_WEP, key, bcast, c.len);
        EXPECT_EQ(wlan_set_key(vap, 0, &r), c.ok ? 0 : STATUS_INVALID_PARAMETER);
        EXPECT_EQ(vap->vap_nw_keys[0].key_valid != 0, c.ok);
    }
}

TEST_F(CryptoCipher, WepKeyWithoutEntryEncryptsInSoftware)
{
    for (ULONG len : {5u, 13u, 16u}) {
        SCOPED_TRACE(len);
        ieee80211_node *ni = keyed(IEEE80211_CIPHER_WEP, true, IEEE80211_M_HOSTAP, len);
        ASSERT_EQ(ni->ucast_key.key_index, IEEE80211_KEYIX_NONE) << "no key-cache entry";
        test_frame f(frame());
        ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
        std::vector<UCHAR> air = f.bytes();
        ASSERT_EQ(air.size(), 24u + 4 + 40 + 4);
        EXPECT_NE(std::vector<UCHAR>(air.begin() + 28, air.begin() + 68), payload(40)) << "no plaintext on the air";
        // What comes back under the key is decrypted here, and checked.
        ieee80211_crypto_rxs rs{};
        test_frame bad(air);
        bad.w()->data[40] ^= 1;
        EXPECT_EQ(ieee80211_crypto_decap(ni, bad.w(), 24, &rs), nullptr);
        EXPECT_EQ(ucast().ms_rx_wepfail, 1u);
        ASSERT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &rs), &ni->ucast_key);
        EXPECT_EQ(f.bytes(), frame());
    }
}

TEST_F(CryptoCipher, WepEncryptsOnlyAuthenticationFramesAndOnlyInModeOne)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_WEP, false, IEEE80211_M_HOSTAP, 5);
    for (ULONG mode : {0u, 1u, 2u}) {
        g_mfp_mode = mode;
        test_frame data(frame()), auth(frame(40, 0xB0, 0x40));
        ASSERT_TRUE(ieee80211_crypto_encap(ni, data.w()));
        ASSERT_TRUE(ieee80211_crypto_encap(ni, auth.w()));
        EXPECT_EQ(data.bytes().size(), 68u) << mode;
        EXPECT_EQ(auth.bytes().size(), mode == 1 ? 72u : 68u) << mode;
    }
    // No room for the ICV fails the frame.
    g_mfp_mode = 1;
    test_frame tight(frame(40, 0xB0, 0x40), 64, 0);
    EXPECT_EQ(ieee80211_crypto_encap(ni, tight.w()), nullptr);
}

// ---- TKIP -------------------------------------------------------------------------------------------------

TEST_F(CryptoCipher, TkipReplayAtAnEqualTscAndTidOfFourAddressQos)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, true);
    ieee80211_key *k = &ni->ucast_key;
    k->key_tsc = 5;
    test_frame f(frame(40, 0x88, 0x03, 6));
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    std::vector<UCHAR> sealed = f.bytes();
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni, f.w(), 32, &rs));
    ASSERT_TRUE(ieee80211_cipher_tkip.demic(k, f.w(), 32, 0, &rs));
    EXPECT_EQ(k->key_rsc[6], 5u) << "the TID after address 4";
    EXPECT_EQ(k->key_rsc[16], 0u);
    EXPECT_EQ(f.bytes(), frame(40, 0x88, 0x03, 6));
    test_frame again(sealed);
    EXPECT_EQ(ieee80211_crypto_decap(ni, again.w(), 32, &rs), nullptr);
    EXPECT_EQ(ucast().ms_rx_tkipreplay, 1u);
}

TEST_F(CryptoCipher, TkipTscWrapRecomputesPhaseOne)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, true);
    ieee80211_key *k = &ni->ucast_key;
    auto *ctx = static_cast<crypto_tkip_ctx *>(k->key_ctx);
    k->key_tsc = 0xFFFF;
    test_frame f(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    EXPECT_EQ(f.w()->data[24 + 2], 0xFF); // TSC0
    EXPECT_EQ(f.w()->data[24 + 0], 0xFF); // TSC1
    EXPECT_EQ(k->key_tsc, 0x10000u);
    EXPECT_EQ(ctx->tx_p1k_valid, 0u);
    test_frame g(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, g.w()));
    EXPECT_EQ(ctx->tx_p1k_valid, 1u);
    for (test_frame *x : {&f, &g}) {
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, x->w(), 24, &rs));
        ASSERT_TRUE(ieee80211_cipher_tkip.demic(k, x->w(), 24, 0, &rs));
        EXPECT_EQ(x->bytes(), frame());
    }
}

TEST_F(CryptoCipher, TkipSoftwarePhaseOneFollowsTheHardwareTsc)
{
    // Protected management frames go in software, data in hardware: the
    // hardware frames carry the TSC across a 16-bit boundary between them.
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, false);
    ieee80211_key *k = &ni->ucast_key;
    k->key_flags |= IEEE80211_KEY_MFP;
    g_mfp_mode = 1;
    auto deauth = [] { return cat(data_hdr(0xC0, 0x40), payload(30)); };
    k->key_tsc = 0xFFFE;
    test_frame d1(deauth());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, d1.w()));
    test_frame data(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, data.w()));
    ASSERT_EQ(k->key_tsc, 0x10000u);
    test_frame d2(deauth());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, d2.w()));
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni, d2.w(), 24, &rs)) << "the ICV of TSC 0x10000 checks";
    ASSERT_TRUE(ieee80211_cipher_tkip.demic(k, d2.w(), 24, 0, &rs));
    std::vector<UCHAR> opened = d2.bytes();
    EXPECT_EQ(std::vector<UCHAR>(opened.begin() + 24, opened.end()), payload(30));
}

// A protected management frame's element names the BSSID of its header:
// a header whose address 3 is one last byte away from it is refused as a
// MIC failure.
TEST_F(CryptoCipher, TkipManagementElementMustNameTheHeadersBssid)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, false);
    ieee80211_key *k = &ni->ucast_key;
    k->key_flags |= IEEE80211_KEY_MFP;
    g_mfp_mode = 1;
    auto deauth = [] { return cat(data_hdr(0xC0, 0x40), payload(30)); };
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "address 3 one last byte away" : "address 3 as sent");
        k->key_tsc = moved ? 0x200 : 0x100;
        test_frame d(deauth());
        ASSERT_TRUE(ieee80211_crypto_encap(ni, d.w()));
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, d.w(), 24, &rs));
        if (moved)
            d.w()->data[21] ^= 0x01;
        const ULONGLONG failures = ucast().ms_rx_tkipmic;
        EXPECT_EQ(ieee80211_cipher_tkip.demic(k, d.w(), 24, 0, &rs), moved ? 0 : 1);
        EXPECT_EQ(ucast().ms_rx_tkipmic, failures + (moved ? 1 : 0));
    }
}

TEST_F(CryptoCipher, TkipMicFailuresAndCountermeasureTiming)
{
    // The failure times count 32-bit milliseconds of uptime: the table runs
    // from the next time that count starts again at 0, so that its first
    // rows fall in the first minute whatever tests ran before.
    const ULONGLONG base = ((OS_GET_UPTIME_MS() >> 32) + 1) << 32;
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, true);
    ieee80211_key *k = &ni->ucast_key;
    auto fail_at = [&](ULONGLONG at_ms) {
        plat_clock_advance_ms(base + at_ms - OS_GET_UPTIME_MS());
        k->key_tsc = k->key_rsc[16] + 1;
        test_frame f(frame());
        ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, f.w(), 24, &rs));
        f.w()->data[30] ^= 1; // the decrypted payload no longer matches its MIC
        EXPECT_FALSE(ieee80211_cipher_tkip.demic(k, f.w(), 24, 0, &rs));
    };
    struct Step {
        ULONGLONG at_ms;
        ULONGLONG failures, triggers;
        USHORT count;
    } steps[] = {
        {50000, 1, 0, 1},  // within the first minute of uptime
        {65000, 2, 1, 2},  // 15 s later: countermeasures
        {130000, 3, 1, 1}, // 65 s after the last recorded time: a new count
        {189000, 4, 2, 2}, // 59 s later: countermeasures
        {199000, 5, 2, 3}, // 10 s later: no second trigger
        {250000, 6, 2, 1}, // 61 s after the last recorded time: a new count
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at_ms);
        fail_at(s.at_ms);
        EXPECT_EQ(ucast().ms_rx_tkipmic, s.failures);
        EXPECT_EQ(ucast().ms_rx_tkipcntrmsr, s.triggers);
        EXPECT_EQ(vap->vap_tkip_cm[0].cm_count, s.count);
    }
    // Under countermeasures both directions refuse and count.
    vap->vap_ic_flags |= IEEE80211_F_COUNTERM;
    test_frame f(frame());
    EXPECT_EQ(ieee80211_crypto_encap(ni, f.w()), nullptr);
    vap->vap_ic_flags &= ~IEEE80211_F_COUNTERM;
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    vap->vap_ic_flags |= IEEE80211_F_COUNTERM;
    ieee80211_crypto_rxs rs{};
    EXPECT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &rs), nullptr);
    EXPECT_EQ(vap->vap_crypto_stats.cs_countermeasures, 2u);
}

TEST_F(CryptoCipher, TkipJumpWithBadMicIsDroppedSilently)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, true);
    ieee80211_key *k = &ni->ucast_key;
    k->key_rsc[16] = 100;
    k->key_tsc = 105;
    for (ULONG hwflag : {0u, IEEE80211_RX_MIC_ERROR}) {
        test_frame f(frame());
        k->key_tsc = 105;
        ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, f.w(), 24, &rs));
        f.w()->data[30] ^= 1;
        rs.rs_flags = hwflag;
        EXPECT_FALSE(ieee80211_cipher_tkip.demic(k, f.w(), 24, 0, &rs));
        EXPECT_EQ(ucast().ms_rx_tkipmic, hwflag ? 1u : 0u) << "reported by the hardware: a failure";
    }
    EXPECT_EQ(k->key_rsc[16], 100u);
}

TEST_F(CryptoCipher, TkipSoftwareMicOnHardwareCrypto)
{
    // A key whose MIC the hardware cannot compute gets it from the host.
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, false);
    ieee80211_key *k = &ni->ucast_key;
    k->key_flags |= IEEE80211_KEY_SWMIC;
    test_frame f(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    std::vector<UCHAR> out = f.bytes();
    ASSERT_EQ(out.size(), 24u + 8 + 40 + 8);
    UCHAR mh[16] = {}, mic[8];
    std::memcpy(mh, &out[16], 6); // to-DS: DA is address 3, SA address 2
    std::memcpy(mh + 6, &out[10], 6);
    ieee80211_michael(k->key_data + 16, cat(std::vector<UCHAR>(mh, mh + 16), payload(40)).data(), 56, mic);
    EXPECT_EQ(std::vector<UCHAR>(out.end() - 8, out.end()), std::vector<UCHAR>(mic, mic + 8));
    EXPECT_EQ(k->key_tsc, 1u);
    k->key_flags &= UCHAR(~IEEE80211_KEY_SWMIC);
    test_frame g(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni, g.w()));
    EXPECT_EQ(g.bytes().size(), 24u + 8 + 40) << "hardware MIC: nothing added";
}

TEST_F(CryptoCipher, TkipProtectedManagementFrames)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, false);
    ieee80211_key *k = &ni->ucast_key;
    k->key_flags |= IEEE80211_KEY_MFP;
    g_mfp_mode = 1;
    // A two-buffer deauthentication: the element is appended, never written over the payload.
    k->key_tsc = 1;
    std::vector<UCHAR> deauth = cat(data_hdr(0xC0, 0x58), payload(30));
    deauth[22] = 0x34;
    test_frame f(deauth, std::vector<size_t>{40});
    ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni, f.w(), 24, &rs));
    std::vector<UCHAR> plain = f.bytes();
    ASSERT_EQ(plain.size(), 24u + 30 + 14 + 8);
    EXPECT_EQ(std::vector<UCHAR>(plain.begin() + 24, plain.begin() + 54), payload(30));
    EXPECT_EQ(plain[1], 0x40) << "retry, power management and more data cleared";
    EXPECT_EQ(plain[22], 0);
    EXPECT_EQ(plain[54], 0xDD);
    std::vector<UCHAR> held = plain;
    ASSERT_TRUE(ieee80211_cipher_tkip.demic(k, f.w(), 24, 0, &rs));
    EXPECT_EQ(f.bytes().size(), 54u);
    // The wrong BSSID in the element is a MIC failure.
    held[54 + 8] ^= 1;
    test_frame g(held);
    static_cast<crypto_tkip_ctx *>(k->key_ctx)->rx_tsc = k->key_rsc[16] + 1;
    EXPECT_FALSE(ieee80211_cipher_tkip.demic(k, g.w(), 24, 0, &rs));
    EXPECT_EQ(ucast().ms_rx_tkipmic, 1u);
}

// ---- Deletion -----------------------------------------------------------------------------------------------

// A deleted key leaves nothing derived from it in its cipher's context:
// not CCMP's AES schedules (whose first round key is the key itself), not
// TKIP's phase-1 outputs, per-packet keys and RC4 states, not WEP's RC4
// states. The context stays and serves the next key.
TEST_F(CryptoCipher, ADeletedKeyLeavesNothingKeyDerivedInItsContext)
{
    auto cleared = [](const evp_cipher_ctx_st *c) { return !c || EVP_CIPHER_CTX_get0_cipher(c) == nullptr; };
    auto zero = [](const void *p, size_t n) {
        const UCHAR *b = static_cast<const UCHAR *>(p);
        return std::all_of(b, b + n, [](UCHAR x) { return x == 0; });
    };
    struct row {
        const char *name;
        ULONG cipher, keylen;
    } rows[] = {
        {"CCMP", IEEE80211_CIPHER_AES_CCM, 16},
        {"TKIP", IEEE80211_CIPHER_TKIP, 16},
        {"WEP", IEEE80211_CIPHER_WEP, 13},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211_node *ni = keyed(r.cipher, true, IEEE80211_M_HOSTAP, r.keylen);
        ieee80211_key *k = &ni->ucast_key;
        auto use = [&] {
            k->key_tsc = 5;
            std::fill(std::begin(k->key_rsc), std::end(k->key_rsc), 0);
            test_frame f(frame());
            ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
            ieee80211_crypto_rxs rs{};
            ASSERT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &rs), k);
        };
        use();
        const PVOID ctx = k->key_ctx;
        ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, ni->macaddr), 0);
        ASSERT_EQ(k->key_ctx, ctx) << "the context stays for the next key";
        if (r.cipher == IEEE80211_CIPHER_AES_CCM) {
            auto *c = static_cast<crypto_ccmp_ctx *>(ctx);
            EXPECT_TRUE(cleared(c->ccm.seal));
            EXPECT_TRUE(cleared(c->ccm.open));
        } else if (r.cipher == IEEE80211_CIPHER_TKIP) {
            auto *c = static_cast<crypto_tkip_ctx *>(ctx);
            EXPECT_TRUE(cleared(c->tx_rc4.evp));
            EXPECT_TRUE(cleared(c->rx_rc4.evp));
            EXPECT_TRUE(zero(c->tx_p1k, sizeof c->tx_p1k));
            EXPECT_TRUE(zero(c->rx_p1k, sizeof c->rx_p1k));
            EXPECT_TRUE(zero(c->tx_rc4key, sizeof c->tx_rc4key));
            EXPECT_TRUE(zero(c->rx_rc4key, sizeof c->rx_rc4key));
            EXPECT_EQ(c->tx_p1k_valid | c->rx_p1k_valid, 0u);
        } else {
            auto *c = static_cast<crypto_wep_ctx *>(ctx);
            EXPECT_TRUE(cleared(c->tx_rc4.evp));
            EXPECT_TRUE(cleared(c->rx_rc4.evp));
        }
        // The next key works again.
        wlan_key_request again = request(r.cipher, key, ni->macaddr, r.keylen);
        again.rxmic_offset = 16;
        ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &again), 0);
        use();
        // A key kept by its context and installed again after a delete
        // (the way a key with a hardware entry is) works too.
        ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, ni->macaddr), 0);
        const PVOID kept = k->key_ctx;
        std::memcpy(k->key_data, key.data(), r.keylen);
        if (r.cipher == IEEE80211_CIPHER_TKIP)
            std::memcpy(k->key_data + 16, key.data() + 16, 16);
        ASSERT_TRUE(ieee80211_crypto_key_install(vap, k, ni->macaddr, ni));
        EXPECT_EQ(k->key_ctx, kept);
        use();
    }
}

// ---- CCMP -------------------------------------------------------------------------------------------------

class CryptoCcmp : public CryptoCipher {
protected:
    // A received frame as the hardware hands it over: decrypted, with its
    // CCMP header and a MIC that matches (or not). QoS data of the TID
    // below 16, other data at 16.
    test_frame *rx(ULONGLONG pn, bool good_mic = true, ULONG tid = 16)
    {
        auto *ctx = static_cast<crypto_ccmp_ctx *>(key_->key_ctx);
        std::vector<UCHAR> f = tid < 16 ? frame(40, 0x88, 0x01, UCHAR(tid)) : frame();
        ULONG h = hdrlen(tid);
        f.insert(f.begin() + long(h), {UCHAR(pn), UCHAR(pn >> 8), 0, 0x20, UCHAR(pn >> 16), UCHAR(pn >> 24),
                                       UCHAR(pn >> 32), UCHAR(pn >> 40)});
        frames_.push_back(std::make_unique<test_frame>(f));
        test_frame *t = frames_.back().get();
        EXPECT_TRUE(ieee80211_ccmp_encrypt(&ctx->ccm, t->w(), h, pn, FALSE));
        EXPECT_TRUE(ieee80211_ccmp_decrypt(&ctx->ccm, t->w(), h, pn, FALSE));
        if (!good_mic)
            t->w()->data[t->w()->pkt_len - 1] ^= 1;
        return t;
    }
    static ULONG hdrlen(ULONG tid) { return tid < 16 ? 26 : 24; }
    bool deliver(ULONGLONG pn, bool good_mic = true, ULONG tid = 16)
    {
        ieee80211_crypto_rxs rs{};
        return ieee80211_crypto_decap(ni_, rx(pn, good_mic, tid)->w(), int(hdrlen(tid)), &rs) != nullptr;
    }
    void key_up(bool sw = false)
    {
        ni_ = keyed(IEEE80211_CIPHER_AES_CCM, sw);
        key_ = &ni_->ucast_key;
    }
    ieee80211_node *ni_ = nullptr;
    ieee80211_key *key_ = nullptr;
    std::vector<std::unique_ptr<test_frame>> frames_;
};

TEST_F(CryptoCcmp, PacketNumberRules)
{
    key_up();
    key_->key_rsc[16] = 100;
    EXPECT_FALSE(deliver(100)) << "equal: a replay";
    EXPECT_EQ(ucast().ms_rx_ccmpreplay, 1u);
    EXPECT_FALSE(deliver(134, false)) << "a jump above 33 needs a matching MIC";
    EXPECT_EQ(ucast().ms_rx_ccmpdecrypt, 0u) << "and is dropped without counting";
    EXPECT_TRUE(deliver(133, false)) << "within 33: no MIC check";
    EXPECT_EQ(key_->key_rsc[16], 133u);
    EXPECT_TRUE(deliver(167));
    EXPECT_EQ(key_->key_rsc[16], 167u);
    // Large jumps wait for confirmation; only a frame that commits is
    // delivered, so none is delivered twice.
    struct Step {
        ULONGLONG pn;
        ULONG tid;
        bool delivered;
        ULONGLONG rsc, pending; // of the frame's TID
        ULONGLONG replays;
    } steps[] = {
        {10, 5, true, 10, 0, 1},
        {3000, 5, false, 10, 3000, 1},   // TID 5 jumps: pending
        {1500, 16, false, 167, 1500, 1}, // pending, not delivered
        {2000, 16, true, 2000, 0, 1},    // within 1000 above the pending one: confirmed
        {1500, 16, false, 2000, 0, 2},   // each of them once only
        {2000, 16, false, 2000, 0, 3},
        {3500, 16, false, 2000, 3500, 3},
        {3500, 16, true, 3500, 0, 3},    // the same number again confirms it: delivered once
        {3500, 16, false, 3500, 0, 4},
        {5000, 16, false, 3500, 5000, 4},
        {6500, 16, false, 3500, 6500, 4}, // 1000 or more above the pending one: the new pending
        {6000, 16, false, 3500, 6000, 4}, // below the pending one and above the last commit
        {6500, 16, true, 6500, 0, 4},
        {2500, 5, false, 10, 3000, 5},    // below TID 5's pending one and the last commit: a replay
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "PN " << s.pn << " TID " << s.tid);
        EXPECT_EQ(deliver(s.pn, true, s.tid), s.delivered);
        EXPECT_EQ(key_->key_rsc[s.tid], s.rsc);
        EXPECT_EQ(key_->key_pn_pending[s.tid], s.pending);
        EXPECT_EQ(ucast().ms_rx_ccmpreplay, s.replays);
    }
    EXPECT_EQ(key_->key_pn_last, 6500u);
}

// Header bits the additional data masks may change on the way (a retry,
// a new sequence number) without breaking the MIC; any other bit breaks it.
TEST_F(CryptoCcmp, AdditionalDataMasks)
{
    key_up(true);
    struct Case {
        const char *what;
        ULONG at;
        UCHAR bit;
        bool opens;
    } cases[] = {
        {"data subtype", 0, 0x10, true},    {"data subtype", 0, 0x20, true},
        {"data subtype", 0, 0x40, true},    {"retry", 1, 0x08, true},
        {"power management", 1, 0x10, true}, {"more data", 1, 0x20, true},
        {"duration", 2, 0xFF, true},         {"sequence number", 22, 0x10, true},
        {"sequence number", 23, 0x80, true}, {"QoS EOSP", 24, 0x10, true},
        {"QoS ack policy", 24, 0x60, true},  {"QoS A-MSDU present", 24, 0x80, true},
        {"QoS TXOP", 25, 0xFF, true},        {"fragment number", 22, 0x01, false},
        {"TID", 24, 0x01, false},            {"address 1", 4, 0x02, false},
        {"address 3", 16, 0x02, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " byte " << c.at << " bit " << int(c.bit));
        test_frame f(frame(40, 0x88, 0x01, 3));
        ASSERT_TRUE(ieee80211_crypto_encap(ni_, f.w()));
        f.w()->data[c.at] ^= c.bit;
        ieee80211_crypto_rxs rs{};
        EXPECT_EQ(ieee80211_crypto_decap(ni_, f.w(), 26, &rs) != nullptr, c.opens);
    }
}

// An 802.11n peer's QoS data with the HT Control field (Order bit set):
// the Order bit is masked and the field is outside the additional data, so
// the frame seals exactly as the same frame without them.
TEST_F(CryptoCcmp, QosDataWithHtControl)
{
    key_up(true);
    auto *ctx = static_cast<crypto_ccmp_ctx *>(key_->key_ctx);
    std::vector<UCHAR> plain = frame(40, 0x88, 0x01, 3);
    std::vector<UCHAR> htc = plain;
    htc[1] |= 0x80;
    htc.insert(htc.begin() + 26, {0x0c, 0x00, 0x00, 0x80});
    std::vector<UCHAR> hdr8 = {0x05, 0, 0, 0x20, 0, 0, 0, 0};
    std::vector<UCHAR> a = plain, b = htc;
    a.insert(a.begin() + 26, hdr8.begin(), hdr8.end());
    b.insert(b.begin() + 30, hdr8.begin(), hdr8.end());
    test_frame fa(a), fb(b);
    ASSERT_TRUE(ieee80211_ccmp_encrypt(&ctx->ccm, fa.w(), 26, 5, FALSE));
    ASSERT_TRUE(ieee80211_ccmp_encrypt(&ctx->ccm, fb.w(), 30, 5, FALSE));
    std::vector<UCHAR> sa = fa.bytes(), sb = fb.bytes();
    EXPECT_EQ(std::vector<UCHAR>(sa.begin() + 34, sa.end()), std::vector<UCHAR>(sb.begin() + 38, sb.end()));
    // Through the cipher both ways.
    test_frame t(htc);
    ASSERT_TRUE(ieee80211_crypto_encap(ni_, t.w()));
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni_, t.w(), 30, &rs));
    EXPECT_EQ(t.bytes(), htc);
}

TEST_F(CryptoCcmp, FirstFrameAfterSetupIsReplayChecked)
{
    key_up();
    key_->key_rsc[16] = 50; // as the request's receive counter set it
    EXPECT_FALSE(deliver(10));
    EXPECT_EQ(ucast().ms_rx_ccmpreplay, 1u);
    EXPECT_TRUE(deliver(51));
}

TEST_F(CryptoCcmp, DecryptErrorAndExtendedIv)
{
    key_up();
    ieee80211_crypto_rxs err{};
    err.rs_flags = IEEE80211_RX_DECRYPT_ERROR;
    EXPECT_EQ(ieee80211_crypto_decap(ni_, rx(5)->w(), 24, &err), nullptr);
    EXPECT_EQ(ucast().ms_rx_ccmpdecrypt, 1u);
    test_frame *f = rx(6);
    f->w()->data[24 + 3] = 0;
    ieee80211_crypto_rxs rs{};
    EXPECT_EQ(ieee80211_crypto_decap(ni_, f->w(), 24, &rs), nullptr);
    EXPECT_EQ(ucast().ms_rx_ccmpnoextiv, 1u);
    test_frame *g = rx(7);
    ASSERT_TRUE(ieee80211_crypto_decap(ni_, g->w(), 24, &rs));
    EXPECT_EQ(g->bytes(), frame()) << "header and MIC removed";
    ieee80211_key k{};
    k.key_len = 15;
    EXPECT_FALSE(ieee80211_cipher_ccmp.setkey(&k));
}

TEST_F(CryptoCcmp, TransmitPacketNumberAndSoftwareRoundTrip)
{
    key_up(true);
    wlan_node_flags_set(ni_, 0x400);
    test_frame q4(frame(40, 0x88, 0x03, 5)), plain(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni_, q4.w()));
    EXPECT_EQ(key_->key_tsc, 16u) << "4-address QoS data to a node with 0x400";
    ASSERT_TRUE(ieee80211_crypto_encap(ni_, plain.w()));
    EXPECT_EQ(key_->key_tsc, 17u);
    std::vector<UCHAR> sealed = plain.bytes();
    EXPECT_NE(std::vector<UCHAR>(sealed.begin() + 32, sealed.end() - 8), payload(40));
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni_, plain.w(), 24, &rs));
    EXPECT_EQ(plain.bytes(), frame());
    ASSERT_TRUE(ieee80211_crypto_decap(ni_, q4.w(), 32, &rs));
    EXPECT_EQ(q4.bytes(), frame(40, 0x88, 0x03, 5));
    EXPECT_EQ(key_->key_rsc[5], 16u);
    // A tampered frame fails in software and is counted.
    test_frame t(frame());
    ASSERT_TRUE(ieee80211_crypto_encap(ni_, t.w()));
    t.w()->data[40] ^= 1;
    EXPECT_EQ(ieee80211_crypto_decap(ni_, t.w(), 24, &rs), nullptr);
    EXPECT_EQ(ucast().ms_rx_ccmpdecrypt, 1u);
}

TEST_F(CryptoCcmp, ProtectedManagementFramesByMode)
{
    key_up();
    key_->key_flags |= IEEE80211_KEY_MFP;
    for (ULONG mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        g_mfp_mode = mode;
        test_frame d(cat(data_hdr(0xC0, 0x41), payload(26)));
        ASSERT_TRUE(ieee80211_crypto_encap(ni_, d.w()));
        EXPECT_EQ(d.bytes().size(), mode == 2 ? 24u + 8 + 26 : 24u + 8 + 26 + 8);
        if (mode == 2)
            continue;
        if (mode == 0) { // the hardware decrypts; the host checks the MIC
            ASSERT_TRUE(ieee80211_ccmp_decrypt(&static_cast<crypto_ccmp_ctx *>(key_->key_ctx)->ccm, d.w(), 24,
                                               key_->key_tsc, TRUE));
        }
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni_, d.w(), 24, &rs)) << "checked in software";
        EXPECT_EQ(d.bytes(), cat(data_hdr(0xC0, 0x41), payload(26)));
    }
}

// ---- WAPI -------------------------------------------------------------------------------------------------

TEST_F(CryptoCipher, WapiPacketNumbersAndParity)
{
    struct Case {
        ULONG opmode;
        const UCHAR *da;
        UCHAR last_two[2];
    } cases[] = {
        {IEEE80211_M_STA, bssid, {0x5C, 0x38}},
        {IEEE80211_M_HOSTAP, bcast, {0x5C, 0x38}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opmode);
        ieee80211_node *ni = keyed(IEEE80211_CIPHER_WAPI, false, c.opmode);
        ASSERT_TRUE(vap->vap_ic_flags_ext & IEEE80211_FEXT_WAPI);
        if (c.da == bcast) {
            wlan_key_request g = request(IEEE80211_CIPHER_WAPI, key, bcast);
            ASSERT_EQ(wlan_set_key(vap, 0, &g), 0);
        }
        std::vector<UCHAR> h = frame();
        std::memcpy(&h[4], c.da, 6);
        test_frame f(h);
        ASSERT_TRUE(ieee80211_crypto_encap(ni, f.w()));
        EXPECT_EQ(f.w()->data[24 + 2], c.last_two[1]);
        EXPECT_EQ(f.w()->data[24 + 3], c.last_two[0]);
    }
    // Receive: replay and parity.
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_WAPI, false, IEEE80211_M_HOSTAP);
    auto rx = [&](UCHAR low) {
        std::vector<UCHAR> f = frame();
        std::vector<UCHAR> wh(18, 0);
        for (int i = 0; i < 16; ++i)
            wh[2 + i] = (i & 1) ? 0x5C : 0x36;
        wh[2] = low;
        f.insert(f.begin() + 24, wh.begin(), wh.end());
        f.insert(f.end(), 16, 0xAA);
        test_frame t(f);
        ieee80211_crypto_rxs rs{};
        return ieee80211_crypto_decap(ni, t.w(), 24, &rs) != nullptr;
    };
    EXPECT_FALSE(rx(0x37)) << "equal to the initial number: a replay";
    EXPECT_EQ(ucast().ms_rx_wpireplay, 1u);
    EXPECT_FALSE(rx(0x39)) << "an access point drops odd numbers";
    EXPECT_EQ(ucast().ms_rx_wpireplay, 1u);
    EXPECT_TRUE(rx(0x3A));
    EXPECT_EQ(ni->ucast_key.key_rsc[16], 1u);
    ieee80211_node *sni = keyed(IEEE80211_CIPHER_WAPI, false, IEEE80211_M_STA);
    std::vector<UCHAR> f = frame();
    std::memcpy(&f[4], sta, 6);
    std::vector<UCHAR> wh(18, 0);
    for (int i = 0; i < 16; ++i)
        wh[2 + i] = (i & 1) ? 0x5C : 0x36;
    wh[2] = 0x40; // even
    f.insert(f.begin() + 24, wh.begin(), wh.end());
    f.insert(f.end(), 16, 0xAA);
    test_frame t(f);
    ieee80211_crypto_rxs rs{};
    EXPECT_EQ(ieee80211_crypto_decap(sni, t.w(), 24, &rs), nullptr) << "a station drops even unicast numbers";
    EXPECT_EQ(vap->vap_crypto_mac_stats[0].ms_rx_wpireplay, 0u);
}

// The cipher itself refuses a header length short of the frame's header,
// whoever calls it: the packet number is never read from header bytes.
TEST_F(CryptoCipher, WapiHeaderLengthCoversTheFrameHeader)
{
    struct Case {
        const char *name;
        UCHAR fc0, fc1;
        int hdrlen;
        bool ok;
    } cases[] = {
        {"QoS data", 0x88, 0x01, 26, true},
        {"QoS data, length of a plain header", 0x88, 0x01, 24, false},
        {"four addresses, length of three", 0x08, 0x03, 24, false},
        {"four-address QoS data", 0x88, 0x03, 32, true},
        {"four-address QoS data, no QoS field", 0x88, 0x03, 30, false},
    };
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_WAPI, false, IEEE80211_M_HOSTAP);
    ieee80211_key *k = &ni->ucast_key;
    UCHAR low = 0x3A;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> f = frame(40, c.fc0, c.fc1);
        // The packet-number header where the caller's length puts it.
        std::vector<UCHAR> wh(18, 0);
        for (int i = 0; i < 16; ++i)
            wh[2 + i] = (i & 1) ? 0x5C : 0x36;
        wh[2] = low;
        low = UCHAR(low + 2);
        f.insert(f.begin() + c.hdrlen, wh.begin(), wh.end());
        f.insert(f.end(), 16, 0xAA);
        test_frame t(f);
        const std::vector<UCHAR> before = t.bytes();
        UCHAR pn[16];
        std::memcpy(pn, k->key_wapi_rx_pn, 16);
        ieee80211_crypto_rxs rs{};
        EXPECT_EQ(k->key_cipher->decap(k, t.w(), c.hdrlen, &rs), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(t.bytes(), before) << "the frame is left as it came";
            EXPECT_EQ(std::memcmp(pn, k->key_wapi_rx_pn, 16), 0) << "the packet number is not taken";
        }
    }
}

} // namespace crypto_cipher_test
