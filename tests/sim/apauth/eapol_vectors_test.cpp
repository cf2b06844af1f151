// The access point's key primitives against the published test vectors,
// and the EAPOL-Key reader against short and lying frames.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "tests/sim/apauth/apauth_fixture.h"

namespace eapol_vectors_test {

using apauth_fx::from_hex;

// Both inputs are plain C strings and the expected key is 64 hex digits, which from_hex turns into
// 32 bytes. The SSID length is taken with strlen, so an SSID holding a zero octet cannot be a case
// here.
struct psk_case {
    const char *passphrase;
    const char *ssid;
    const char *psk;
};

TEST(ApAuthVectors, PskFromPassphraseAndSsid)
{
    static const psk_case cases[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
         "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
    };
    for (const psk_case &c : cases) {
        UCHAR pmk[32];
        // ASSERT leaves the test at once, so a refused derivation never reaches the comparison
        // with pmk unset.
        ASSERT_TRUE(sim_eapol_psk(c.passphrase, reinterpret_cast<const UCHAR *>(c.ssid), std::strlen(c.ssid), pmk))
            << c.passphrase;
        EXPECT_EQ(std::vector<UCHAR>(pmk, pmk + 32), from_hex(c.psk)) << c.passphrase;
    }
    // Out of range: passphrases of 7 and 64 characters, an empty or 33-byte SSID.
    UCHAR pmk[32];
    const UCHAR ssid[33] = {'x'};
    // Each call breaks one limit and keeps the other argument valid, so a refusal can be put down
    // to that limit. The array is 33 bytes long so that the last length still lies inside it.
    EXPECT_FALSE(sim_eapol_psk("1234567", ssid, 1, pmk));
    EXPECT_FALSE(sim_eapol_psk(std::string(64, 'p').c_str(), ssid, 1, pmk));
    EXPECT_FALSE(sim_eapol_psk("12345678", ssid, 0, pmk));
    EXPECT_FALSE(sim_eapol_psk("12345678", ssid, 33, pmk));
    EXPECT_FALSE(sim_eapol_psk(nullptr, ssid, 1, pmk));
}

TEST(ApAuthVectors, PrfOverHmacSha1)
{
    // The label and the output length are fixed at the call; out is 128 hex digits, or 64 bytes.
    struct prf_case {
        std::vector<UCHAR> key;
        std::vector<UCHAR> data;
        const char *out;
    };
    const prf_case cases[] = {
        {std::vector<UCHAR>(20, 0x0b), {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
         "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"},
        {std::vector<UCHAR>(20, 0xaa), std::vector<UCHAR>(50, 0xdd),
         "e1ac546ec4cb636f9976487be5c86be17a0252ca5d8d8df12cfb0473525249ce"
         "9dd8d177ead710bc9b590547239107aef7b4abd43d87f0a68f1cbd9e2b6f7607"},
    };
    for (const prf_case &c : cases) {
        // HMAC-SHA1 yields 20 bytes a round, so 64 bytes need four rounds with the last cut to 4,
        // and the 48 below need three with the last cut to 8. Both lengths therefore end inside a
        // digest.
        UCHAR out[64];
        ASSERT_TRUE(sim_eapol_prf(c.key.data(), c.key.size(), "prefix", c.data.data(), c.data.size(), out, 64));
        EXPECT_EQ(std::vector<UCHAR>(out, out + 64), from_hex(c.out));
        // A shorter output is the prefix of the longer one.
        UCHAR part[48];
        ASSERT_TRUE(sim_eapol_prf(c.key.data(), c.key.size(), "prefix", c.data.data(), c.data.size(), part, 48));
        EXPECT_EQ(0, std::memcmp(part, out, 48));
    }
}

TEST(ApAuthVectors, PairwiseKeyExpansionOrdersAddressesAndNonces)
{
    // The PMK is the result of the second passphrase case above.
    const std::vector<UCHAR> pmk = from_hex("0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6");
    const std::vector<UCHAR> aa = from_hex("b0b1b2b3b4b5"), spa = from_hex("a0a1a2a3a4a5");
    std::vector<UCHAR> anonce(32), snonce(32);
    for (int i = 0; i < 32; ++i) {
        // The nonces run from C0 to DF and from E0 to FF, so the first byte decides their order.
        // The station has the lesser address but the access point the lesser nonce: an expansion
        // that ordered by role instead of by value would fail here.
        anonce[i] = static_cast<UCHAR>(0xc0 + i);
        snonce[i] = static_cast<UCHAR>(0xe0 + i);
    }
    // The lesser address first (here the station's), then the lesser nonce (the ANonce).
    std::vector<UCHAR> data = spa;
    data.insert(data.end(), aa.begin(), aa.end());
    data.insert(data.end(), anonce.begin(), anonce.end());
    data.insert(data.end(), snonce.begin(), snonce.end());
    UCHAR want[48], ptk[48], swapped[48];
    // The expected key comes from the PRF over 6 + 6 + 32 + 32 = 76 bytes joined by hand, so this
    // test checks the ordering and leans on the PRF test for the rest.
    ASSERT_TRUE(sim_eapol_prf(pmk.data(), 32, "Pairwise key expansion", data.data(), data.size(), want, 48));
    ASSERT_TRUE(sim_eapol_ptk(pmk.data(), aa.data(), spa.data(), anonce.data(), snonce.data(), ptk));
    EXPECT_EQ(0, std::memcmp(ptk, want, 48));
    // Both sides get the same key whichever address and nonce they hold.
    ASSERT_TRUE(sim_eapol_ptk(pmk.data(), spa.data(), aa.data(), snonce.data(), anonce.data(), swapped));
    EXPECT_EQ(0, std::memcmp(ptk, swapped, 48));
}

TEST(ApAuthVectors, AesKeyWrapRoundTripAndIntegrity)
{
    const std::vector<UCHAR> kek = from_hex("000102030405060708090A0B0C0D0E0F");
    const std::vector<UCHAR> key = from_hex("00112233445566778899AABBCCDDEEFF");
    // Key wrap puts 8 bytes of integrity check on top of the key: 16 bytes become 24, and
    // unwrapping gives 16 back.
    UCHAR wrapped[24], back[16];
    ASSERT_TRUE(sim_aes_wrap(kek.data(), key.data(), 16, wrapped));
    EXPECT_EQ(std::vector<UCHAR>(wrapped, wrapped + 24), from_hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
    ASSERT_TRUE(sim_aes_unwrap(kek.data(), wrapped, 24, back));
    EXPECT_EQ(std::vector<UCHAR>(back, back + 16), key);
    wrapped[5] ^= 1;
    EXPECT_FALSE(sim_aes_unwrap(kek.data(), wrapped, 24, back)) << "a changed byte fails the integrity check";
    // Lengths the wrap does not take.
    EXPECT_FALSE(sim_aes_wrap(kek.data(), key.data(), 8, wrapped));
    // 12 bytes are no whole number of 64-bit blocks. The 8 bytes above are a single block where
    // the wrap needs two, and the 16 wrapped bytes below would hold just such a single block.
    EXPECT_FALSE(sim_aes_wrap(kek.data(), key.data(), 12, wrapped));
    EXPECT_FALSE(sim_aes_unwrap(kek.data(), wrapped, 16, back));
}

TEST(ApAuthVectors, KeyFrameRoundTripMicAndGtkKde)
{
    sim_eapol_key k;
    k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_ACK;
    k.key_length = 16;
    k.replay = 0x0102030405060708ull;
    k.nonce[0] = 0xA5;
    k.data = {48, 2, 1, 0};
    std::vector<UCHAR> f = sim_eapol_key_build(k);
    ASSERT_EQ(f.size(), SIM_EAPOL_KEY_FIXED + 4);
    EXPECT_EQ(f[1], 3);
    // The length field is big-endian and leaves out the 4-byte EAPOL header: 95 fixed bytes and 4
    // of key data make 99.
    EXPECT_EQ((f[2] << 8 | f[3]), 95 + 4);
    EXPECT_EQ(f[5], 0x00);
    // Key information is big-endian too: version 2, pairwise 0x08 and ACK 0x80 add up to 0x008A.
    EXPECT_EQ(f[6], 0x8A);
    sim_eapol_key r;
    ASSERT_TRUE(sim_eapol_key_parse(f.data(), f.size(), &r));
    EXPECT_EQ(r.key_info, k.key_info);
    EXPECT_EQ(r.replay, k.replay);
    EXPECT_EQ(r.nonce[0], 0xA5);
    EXPECT_EQ(r.data, k.data);

    const UCHAR kck[16] = {1, 2, 3};
    ASSERT_TRUE(sim_eapol_mic_set(kck, f));
    EXPECT_TRUE(sim_eapol_mic_check(kck, f));
    // Byte 10 lies in the replay counter, which fills bytes 9 to 16, so this shows that the MIC
    // covers the header fields and not just the key data.
    f[10] ^= 1;
    EXPECT_FALSE(sim_eapol_mic_check(kck, f));

    const UCHAR gtk[16] = {9, 8, 7};
    std::vector<UCHAR> d = sim_eapol_gtk_kde(2, gtk, 16);
    // Padding brings the key data to the multiple of 8 that the key wrap needs; the GTK must still
    // be found with the padding in place.
    sim_eapol_pad(d);
    EXPECT_EQ(d.size() % 8, 0u);
    UCHAR id = 0;
    std::vector<UCHAR> got;
    ASSERT_TRUE(sim_eapol_find_gtk(d, &id, &got));
    EXPECT_EQ(id, 2);
    EXPECT_EQ(got, std::vector<UCHAR>(gtk, gtk + 16));
}

TEST(ApAuthVectors, KeyFrameReaderRefusesWhatTheBufferDoesNotHold)
{
    sim_eapol_key k;
    k.data = std::vector<UCHAR>(10, 0x11);
    const std::vector<UCHAR> good = sim_eapol_key_build(k);
    // A nonzero cut shortens the frame and at and value are then ignored; with cut 0 the full
    // length stays and one byte is overwritten.
    struct bad_case {
        const char *name;
        size_t cut;          // bytes kept (0: all)
        size_t at;           // byte changed
        UCHAR value;
    };
    // The good frame has a body of 95 + 10 = 105 bytes. Byte 3 is the low half of the body length,
    // so 200 claims more than the buffer has and 20 less than the fixed fields. Bytes 97 and 98
    // are the key data length: 11 is one too many, and 0xFF in the high byte makes 0xFF0A.
    static const bad_case cases[] = {
        {"header only", 4, 0, 0},
        {"one short of the fixed fields", SIM_EAPOL_KEY_FIXED - 1, 0, 0},
        {"key data cut", SIM_EAPOL_KEY_FIXED + 5, 0, 0},
        {"not a key frame", 0, 1, 0},
        {"not an RSN descriptor", 0, 4, 254},
        {"body length beyond the buffer", 0, 3, 200},
        {"body length below the fixed fields", 0, 3, 20},
        {"key data length beyond the body", 0, 98, 11},
        {"key data length far beyond", 0, 97, 0xFF},
    };
    for (const bad_case &c : cases) {
        std::vector<UCHAR> f = good;
        if (c.cut)
            f.resize(c.cut);
        else
            f[c.at] = c.value;
        sim_eapol_key out;
        EXPECT_FALSE(sim_eapol_key_parse(f.data(), f.size(), &out)) << c.name;
    }
    // Padding behind the body is allowed.
    std::vector<UCHAR> padded = good;
    padded.insert(padded.end(), 6, 0);
    sim_eapol_key out;
    // The reader must go by the body length and not the buffer size, or the six zeros would end up
    // in the key data and make it 16 bytes.
    EXPECT_TRUE(sim_eapol_key_parse(padded.data(), padded.size(), &out));
    EXPECT_EQ(out.data.size(), 10u);
}

} // namespace eapol_vectors_test
