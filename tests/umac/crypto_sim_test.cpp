// The driver's software ciphers against the simulated adapter's crypto
// engine, an independent implementation on the platform's libcrypto:
// frames sealed by one are opened by the other, both ways.
#include <gtest/gtest.h>
#include "sim/sim_crypto.h"
#include "tests/umac/crypto_fixture.h"

namespace crypto_sim_test {
using namespace crypto_fixture;

USHORT sim_hw_alloc(ieee80211vap *, ieee80211_key *) { return 20; }
ULONG mfp_mode_one(ieee80211com *) { return 1; }

constexpr ULONG T_WEP40 = 0, T_WEP104 = 1, T_TKIP = 4, T_WPI = 5, T_CCM = 6;

TEST(CryptoSimKat, EngineMichaelAndKeyMixing)
{
    UCHAR mic[8];
    sim_michael(hex("d55e100510128986").data(), reinterpret_cast<const UCHAR *>("Michael"), 7, mic);
    EXPECT_EQ(std::vector<UCHAR>(mic, mic + 8), hex("0a942b124ecaa546"));
    UCHAR rc4key[16];
    sim_tkip_mix(hex("63893b250840b8ae0bd0fa7e61d2783e").data(), hex("64f2eaeddc25").data(), 0x20DCFD43FFFFULL,
                 rc4key);
    EXPECT_EQ(std::vector<UCHAR>(rc4key, rc4key + 16), hex("ff7fff93810fc6e58f5dd326251544ce"));
}

TEST(CryptoSimKat, EngineCcmpStandardVector)
{
    sim_keycache_entry e{};
    e.valid = true;
    e.type = T_CCM;
    e.key_len = 16;
    std::vector<UCHAR> tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
    std::memcpy(e.key, tk.data(), 16);
    std::vector<UCHAR> f = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                               "0c e7 00 20 76 97 03 b5"
                               "f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    ASSERT_TRUE(sim_crypto_encrypt(e, f, 24, false));
    EXPECT_EQ(std::vector<UCHAR>(f.begin() + 32, f.end()),
              hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19 78 45 ce 0b 16 f9 76 23"));
}

class CryptoSim : public CryptoTest {
protected:
    void SetUp() override
    {
        CryptoTest::SetUp();
        ic->ic_get_mfp_mode = mfp_mode_one;
    }
    // A station vap whose pairwise key (cipher) is software (sw) or hardware.
    ieee80211_node *keyed(ULONG cipher, bool sw, ULONG keylen = 16)
    {
        ieee80211vap *vap = crypto_vap(IEEE80211_M_STA);
        if (!sw)
            vap->vap_cb.vap_cb_key_alloc = sim_hw_alloc;
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        wlan_key_request r = request(cipher, key, vap->vap_bss->macaddr, keylen);
        EXPECT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &r), 0);
        vap->vap_bss->ucast_key.key_tsc = 1;
        return vap->vap_bss;
    }
    // The key-cache entry the glue would have written for the key.
    static sim_keycache_entry entry_of(const ieee80211_key &k, ULONG type)
    {
        sim_keycache_entry e{};
        e.valid = true;
        e.type = type;
        e.key_len = k.key_len;
        std::memcpy(e.key, k.key_data, 16);
        e.has_mic = true;
        std::memcpy(e.mic, k.key_data + 24, 8);     // receive Michael key
        std::memcpy(e.mic + 8, k.key_data + 16, 8); // transmit Michael key
        if (type == T_WPI)
            std::memcpy(e.mic, k.key_data + 16, 16);
        return e;
    }
    std::vector<UCHAR> key = payload(32, 0x57);
};

// Frames of each kind the ciphers treat differently.
std::vector<std::vector<UCHAR>> frames()
{
    return {
        cat(data_hdr(0x08, 0x01), payload(1)),
        cat(data_hdr(0x08, 0x02), payload(64)),
        cat(data_hdr(0x88, 0x01, 3), payload(512)),
        cat(data_hdr(0x88, 0x03, 7), payload(1500)),
    };
}

// A cut at `at` when the frame reaches past it.
std::vector<size_t> cuts(const std::vector<UCHAR> &f, size_t at)
{
    return at < f.size() ? std::vector<size_t>{at} : std::vector<size_t>{};
}

TEST_F(CryptoSim, CcmpDriverToEngineAndBack)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_AES_CCM, true);
    sim_keycache_entry e = entry_of(ni->ucast_key, T_CCM);
    auto plain_len = [](const std::vector<UCHAR> &f) { return ieee80211_hdrsize(f.data()); };
    for (const std::vector<UCHAR> &f : frames()) {
        SCOPED_TRACE(f.size());
        ULONG h = plain_len(f);
        test_frame t(f, cuts(f, h + 5)); // a chain, to cover every buffer
        ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
        std::vector<UCHAR> air = t.bytes();
        std::vector<UCHAR> opened = air;
        ASSERT_EQ(sim_crypto_decrypt(e, opened, h), 0u);
        EXPECT_EQ(std::vector<UCHAR>(opened.begin() + h + 8, opened.end() - 8), std::vector<UCHAR>(f.begin() + h, f.end()));
        // The engine seals a frame whose header the driver wrote; the driver opens it.
        std::vector<UCHAR> sealed(air.begin(), air.end() - 8);
        std::copy(f.begin() + h, f.end(), sealed.begin() + h + 8);
        sealed[h] = UCHAR(sealed[h] + 1); // another packet number, above the last
        ASSERT_TRUE(sim_crypto_encrypt(e, sealed, h, false));
        test_frame back(sealed);
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), int(h), &rs));
        EXPECT_EQ(back.bytes(), f);
        // A flipped bit is the engine's decrypt error.
        air[air.size() / 2] ^= 0x10;
        EXPECT_EQ(sim_crypto_decrypt(e, air, h), SIM_RX_DECRYPT_ERROR);
    }
}

// QoS data with the HT Control field: the Order bit is masked in the
// additional data by both sides.
TEST_F(CryptoSim, CcmpQosDataWithHtControl)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_AES_CCM, true);
    sim_keycache_entry e = entry_of(ni->ucast_key, T_CCM);
    std::vector<UCHAR> f = cat(data_hdr(0x88, 0x81, 5), payload(60));
    f.insert(f.begin() + 26, {0x0c, 0x00, 0x00, 0x80});
    test_frame t(f);
    ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
    std::vector<UCHAR> air = t.bytes();
    std::vector<UCHAR> opened = air;
    ASSERT_EQ(sim_crypto_decrypt(e, opened, 30), 0u);
    EXPECT_EQ(std::vector<UCHAR>(opened.begin() + 38, opened.end() - 8), payload(60));
    // The engine seals it as the same frame without Order bit and field.
    std::vector<UCHAR> with(air.begin(), air.begin() + 38), without = with;
    with.insert(with.end(), f.begin() + 30, f.end());
    without.erase(without.begin() + 26, without.begin() + 30);
    without[1] &= 0x7F;
    without.insert(without.end(), f.begin() + 30, f.end());
    ASSERT_TRUE(sim_crypto_encrypt(e, with, 30, false));
    ASSERT_TRUE(sim_crypto_encrypt(e, without, 26, false));
    EXPECT_EQ(std::vector<UCHAR>(with.begin() + 38, with.end()), std::vector<UCHAR>(without.begin() + 34, without.end()));
    with[30] = UCHAR(with[30] + 1); // seal again above the last packet number
    with.resize(38);
    with.insert(with.end(), f.begin() + 30, f.end());
    ASSERT_TRUE(sim_crypto_encrypt(e, with, 30, false));
    test_frame back(with);
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), 30, &rs));
    EXPECT_EQ(back.bytes(), f);
}

TEST_F(CryptoSim, CcmpProtectedManagementFrame)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_AES_CCM, true);
    sim_keycache_entry e = entry_of(ni->ucast_key, T_CCM);
    std::vector<UCHAR> f = cat(data_hdr(0xD0, 0x40), payload(20));
    test_frame t(f);
    ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
    std::vector<UCHAR> air = t.bytes();
    ASSERT_EQ(sim_crypto_decrypt(e, air, 24), 0u);
    EXPECT_EQ(std::vector<UCHAR>(air.begin() + 32, air.end() - 8), payload(20));
}

TEST_F(CryptoSim, TkipDriverToEngineAndBack)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_TKIP, true);
    sim_keycache_entry tx = entry_of(ni->ucast_key, T_TKIP);
    // The engine checks what the driver sealed with its transmit Michael
    // key; the driver checks the engine's frames with its receive key.
    sim_keycache_entry rx = tx;
    std::memcpy(rx.mic, ni->ucast_key.key_data + 16, 8);
    std::memcpy(rx.mic + 8, ni->ucast_key.key_data + 24, 8);
    ni->ucast_key.key_tsc = 0xFFFE; // across the phase-1 boundary
    for (const std::vector<UCHAR> &f : frames()) {
        SCOPED_TRACE(f.size());
        ULONG h = ieee80211_hdrsize(f.data());
        test_frame t(f, cuts(f, h + 3));
        ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
        std::vector<UCHAR> air = t.bytes();
        std::vector<UCHAR> opened = air;
        ASSERT_EQ(sim_crypto_decrypt(rx, opened, h), 0u);
        EXPECT_EQ(std::vector<UCHAR>(opened.begin() + h + 8, opened.end() - 12), std::vector<UCHAR>(f.begin() + h, f.end()));

        std::vector<UCHAR> sealed(air.begin(), air.begin() + h + 8);
        sealed.insert(sealed.end(), f.begin() + h, f.end());
        ASSERT_TRUE(sim_crypto_encrypt(rx, sealed, h, true));
        // Received in software: decrypt, then the Michael check.
        ni->ucast_key.key_rsc[ieee80211_crypto_tid(f.data())] = 0;
        test_frame back(sealed);
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), int(h), &rs));
        ASSERT_TRUE(ieee80211_cipher_tkip.demic(&ni->ucast_key, back.w(), int(h), 0, &rs));
        EXPECT_EQ(back.bytes(), f);
    }
    // A wrong Michael MIC under a good ICV is the engine's MIC error.
    std::vector<UCHAR> f = frames()[1];
    std::vector<UCHAR> bad(f.begin(), f.begin() + 24);
    bad.insert(bad.end(), {0x00, 0x20, 0x09, 0x20, 0, 0, 0, 0});
    bad.insert(bad.end(), f.begin() + 24, f.end());
    bad.insert(bad.end(), 8, 0xEE);
    ASSERT_TRUE(sim_crypto_encrypt(rx, bad, 24, false));
    EXPECT_EQ(sim_crypto_decrypt(tx, bad, 24), SIM_RX_MIC_ERROR);
}

TEST_F(CryptoSim, WepAuthenticationFramesOpenInTheEngine)
{
    for (ULONG len : {5u, 13u}) {
        SCOPED_TRACE(len);
        ieee80211_node *ni = keyed(IEEE80211_CIPHER_WEP, false, len);
        sim_keycache_entry e = entry_of(ni->ucast_key, len == 5 ? T_WEP40 : T_WEP104);
        std::vector<UCHAR> f = cat(data_hdr(0xB0, 0x40), payload(136));
        test_frame t(f);
        ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
        std::vector<UCHAR> air = t.bytes();
        ASSERT_EQ(air.size(), f.size() + 8);
        ASSERT_EQ(sim_crypto_decrypt(e, air, 24), 0u);
        EXPECT_EQ(std::vector<UCHAR>(air.begin() + 28, air.end() - 4), payload(136));
        // The engine's data frame; the driver strips IV and ICV.
        std::vector<UCHAR> d = cat(data_hdr(0x08, 0x01), payload(50));
        test_frame hdr_only(d);
        ASSERT_TRUE(ieee80211_crypto_encap(ni, hdr_only.w()));
        std::vector<UCHAR> sealed = hdr_only.bytes();
        ASSERT_TRUE(sim_crypto_encrypt(e, sealed, 24, false));
        ASSERT_EQ(sim_crypto_decrypt(e, sealed, 24), 0u);
        test_frame back(sealed);
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), 24, &rs));
        EXPECT_EQ(back.bytes(), d);
    }
}

// A WEP key without a key-cache entry: the driver encrypts its data frames
// and decrypts what comes back under it.
TEST_F(CryptoSim, WepSoftwareKeyDataFramesBothWays)
{
    struct Case {
        ULONG len, type;
    } cases[] = {{5, T_WEP40}, {13, T_WEP104}, {16, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        ieee80211_node *ni = keyed(IEEE80211_CIPHER_WEP, true, c.len);
        ASSERT_TRUE(ni->ucast_key.key_flags & IEEE80211_KEY_SWCRYPT);
        sim_keycache_entry e = entry_of(ni->ucast_key, c.type);
        std::vector<UCHAR> d = cat(data_hdr(0x08, 0x01), payload(50));
        test_frame t(d);
        ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
        std::vector<UCHAR> air = t.bytes();
        ASSERT_EQ(sim_crypto_decrypt(e, air, 24), 0u);
        EXPECT_EQ(std::vector<UCHAR>(air.begin() + 28, air.end() - 4), payload(50));
        std::vector<UCHAR> sealed(air.begin(), air.begin() + 28);
        sealed.insert(sealed.end(), d.begin() + 24, d.end());
        ASSERT_TRUE(sim_crypto_encrypt(e, sealed, 24, false));
        test_frame back(sealed);
        ieee80211_crypto_rxs rs{};
        ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), 24, &rs));
        EXPECT_EQ(back.bytes(), d);
    }
}

TEST_F(CryptoSim, WpiHeaderFromTheDriverThroughTheEngine)
{
    ieee80211_node *ni = keyed(IEEE80211_CIPHER_WAPI, false);
    sim_keycache_entry e = entry_of(ni->ucast_key, T_WPI);
    std::vector<UCHAR> f = cat(data_hdr(0x08, 0x01), payload(100));
    test_frame t(f);
    ASSERT_TRUE(ieee80211_crypto_encap(ni, t.w()));
    std::vector<UCHAR> air = t.bytes();
    ASSERT_TRUE(sim_crypto_encrypt(e, air, 24, false));
    EXPECT_NE(std::vector<UCHAR>(air.begin() + 42, air.begin() + 142), payload(100));
    std::vector<UCHAR> tampered = air;
    ASSERT_EQ(sim_crypto_decrypt(e, air, 24), 0u);
    tampered[60] ^= 1;
    EXPECT_EQ(sim_crypto_decrypt(e, tampered, 24), SIM_RX_DECRYPT_ERROR);
    // The station's own number comes back from its access point one higher and odd.
    air[24 + 2] = UCHAR(air[24 + 2] + 1);
    test_frame back(air);
    ieee80211_crypto_rxs rs{};
    ASSERT_TRUE(ieee80211_crypto_decap(ni, back.w(), 24, &rs));
    EXPECT_EQ(back.bytes(), f);
}

TEST_F(CryptoSim, EngineMatchesTheTransmitterOrTheKeyId)
{
    sim_chip_config cfg;
    sim_chip *chip = sim_chip_create(cfg);
    auto program = [&](ULONG i, const UCHAR *mac, ULONG type) {
        ULONG base = 0x8800 + 32 * i;
        ULONG lo = (ULONG(mac[0]) | ULONG(mac[1]) << 8 | ULONG(mac[2]) << 16 | ULONG(mac[3]) << 24) >> 1 |
                   ULONG(mac[4] & 1) << 31;
        ULONG hi = ULONG(mac[4]) >> 1 | ULONG(mac[5]) << 7 | 0x8000;
        sim_chip_set_reg(chip, base + 0x14, type);
        sim_chip_set_reg(chip, base + 0x18, lo);
        sim_chip_set_reg(chip, base + 0x1c, hi);
    };
    program(37, sta, T_CCM);
    std::vector<UCHAR> f = cat(data_hdr(0x08, 0x41), payload(20));
    std::memcpy(&f[10], sta, 6);
    f[24 + 3] = 0x20 | (2 << 6);
    EXPECT_EQ(sim_crypto_match(chip, f, 24), 37u);
    f[4] = 0xFF; // group: the key id's default entry
    EXPECT_EQ(sim_crypto_match(chip, f, 24), 2u);
    EXPECT_EQ(sim_crypto_match(chip, std::vector<UCHAR>(f.begin(), f.begin() + 26), 24), SIM_KEYIX_NONE);
    sim_chip_destroy(chip);
}

} // namespace crypto_sim_test
