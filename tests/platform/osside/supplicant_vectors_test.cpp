// The supplicant's primitives against the published test vectors of the
// 802.11 standard (PSK mapping, PRF) and of AES key wrap.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/supplicant.h"

namespace supplicant_vectors_test {

// Checks the supplicant's cryptographic primitives one at a time against known answers: passphrase
// to PMK, PRF, AES key unwrap and frame MIC. Rows hold expected output as hex text, which
// from_hex() turns into bytes so that whole vectors are compared and a mismatch prints in full.
// Other cases pass lengths outside the accepted ranges, or damaged input, and expect false. The
// tests share no state and can run in any order.
std::vector<UCHAR> from_hex(const std::string &h)
{
    std::vector<UCHAR> out;
    // Needs two characters for each byte, so a lone last digit is dropped: "abc" gives just 0xAB.
    // Empty text gives an empty vector.
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        // Accepts upper and lower case, both of which the tables use; std::stoul throws if the
        // pair does not start with a hex digit, which fails the test.
        out.push_back(UCHAR(std::stoul(h.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct psk_row {
    const char *passphrase;
    const char *ssid;
    // 64 hex digits for the 32-byte key.
    const char *psk;
};

TEST(SupplicantVectors, PskFromPassphrase)
{
    const psk_row rows[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
    };
    for (const psk_row &r : rows) {
        SCOPED_TRACE(r.passphrase);
        UCHAR pmk[SUPP_PMK_LEN] = {};
        std::string ssid = r.ssid;
        // The SSID goes in as pointer and length, since an SSID is a run of bytes and not a
        // terminated string.
        ASSERT_TRUE(supp_psk_from_passphrase(r.passphrase, reinterpret_cast<const UCHAR *>(ssid.data()), ssid.size(), pmk));
        EXPECT_EQ(std::vector<UCHAR>(pmk, pmk + SUPP_PMK_LEN), from_hex(r.psk));
    }
}

// Probes the limits: passphrases of 5 and 64 characters and an SSID of 33 bytes are refused, while
// 63 characters with 32 bytes, the longest of each, are accepted.
TEST(SupplicantVectors, PassphraseOutsideItsLengthsIsRefused)
{
    // Has 33 bytes so that even the refused length stays inside the array.
    const UCHAR ssid[33] = {};
    UCHAR pmk[SUPP_PMK_LEN];
    EXPECT_FALSE(supp_psk_from_passphrase("short", ssid, 4, pmk));
    EXPECT_FALSE(supp_psk_from_passphrase(std::string(64, 'a').c_str(), ssid, 4, pmk));
    EXPECT_FALSE(supp_psk_from_passphrase("password", ssid, 33, pmk));
    EXPECT_TRUE(supp_psk_from_passphrase(std::string(63, 'a').c_str(), ssid, 32, pmk));
}

struct prf_row {
    const char *name;
    std::vector<UCHAR> key;
    // A std::string carries its own length, so the data may hold bytes that are not text, such as
    // the 50 bytes of 0xDD in case 3.
    std::string data;
    const char *out512;
};

TEST(SupplicantVectors, Prf384And512)
{
    const prf_row rows[] = {
        {"case 1", std::vector<UCHAR>(20, 0x0b), "Hi There",
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
         "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"},
        {"case 2", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "51f4de5b33f249adf81aeb713a3c20f4fe631446fabdfa58244759ae58ef9009"
         "a99abf4eac2ca5fa87e692c440eb40023e7babb206d61de7b92f41529092b8fc"},
        {"case 3", std::vector<UCHAR>(20, 0xaa), std::string(50, '\xdd'),
         "e1ac546ec4cb636f9976487be5c86be17a0252ca5d8d8df12cfb0473525249ce"
         "9dd8d177ead710bc9b590547239107aef7b4abd43d87f0a68f1cbd9e2b6f7607"},
    };
    for (const prf_row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> want = from_hex(r.out512);
        const UCHAR *data = reinterpret_cast<const UCHAR *>(r.data.data());
        // The PRF joins 20-byte digests and cuts the last one. 48 bytes take 20 + 20 + 8 and 64
        // take three whole digests and 4 bytes, so both sizes test a cut block.
        for (size_t bits : {384u, 512u}) {
            std::vector<UCHAR> out(bits / 8);
            ASSERT_TRUE(supp_prf(r.key.data(), r.key.size(), "prefix", data, r.data.size(), out.data(), out.size()));
            // A shorter output is the start of the longer one, so a single 512-bit answer serves
            // both sizes.
            EXPECT_EQ(out, std::vector<UCHAR>(want.begin(), want.begin() + long(bits / 8))) << bits;
        }
    }
}

// The wrapped text is 8 bytes longer than the plain key, for the integrity block that unwrapping
// checks and removes.
struct unwrap_row {
    const char *name;
    const char *kek;
    const char *plain;
    const char *wrapped;
};

TEST(SupplicantVectors, AesKeyUnwrap)
{
    const unwrap_row rows[] = {
        {"128 under 128", "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"128 under 192", "000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"128 under 256", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"192 under 192", "000102030405060708090A0B0C0D0E0F1011121314151617",
         "00112233445566778899AABBCCDDEEFF0001020304050607",
         "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"192 under 256", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"256 under 256", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const unwrap_row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> kek = from_hex(r.kek), wrapped = from_hex(r.wrapped);
        // The unwrapped key has 8 bytes less than its input: 24 wrapped bytes give 16.
        std::vector<UCHAR> out(wrapped.size() - 8);
        ASSERT_TRUE(supp_aes_unwrap(kek.data(), kek.size(), wrapped.data(), wrapped.size(), out.data()));
        EXPECT_EQ(out, from_hex(r.plain));
        // One flipped bit anywhere fails the integrity check.
        for (size_t i : {size_t(0), wrapped.size() / 2, wrapped.size() - 1}) {
            // A fresh copy each time keeps it to one wrong bit, at the first, middle or last byte
            // in turn.
            std::vector<UCHAR> bad = wrapped;
            bad[i] ^= 0x01;
            EXPECT_FALSE(supp_aes_unwrap(kek.data(), kek.size(), bad.data(), bad.size(), out.data())) << i;
        }
    }
}

TEST(SupplicantVectors, UnwrapRefusesLengthsItCannotHold)
{
    // Both buffers hold 40 bytes, more than any length passed below, so each call stays within
    // real memory whatever it reads or writes.
    std::vector<UCHAR> kek(16, 1), in(40, 0), out(40);
    EXPECT_FALSE(supp_aes_unwrap(kek.data(), 16, in.data(), 16, out.data()));   // one block of key data is too few
    EXPECT_FALSE(supp_aes_unwrap(kek.data(), 16, in.data(), 25, out.data()));   // not whole blocks
    EXPECT_FALSE(supp_aes_unwrap(kek.data(), 20, in.data(), 24, out.data()));   // no such KEK size
}

// The EAPOL-Key MIC of descriptor version 2 is HMAC-SHA1 cut to 16 bytes,
// keyed with the 16-byte KCK: the published HMAC-SHA1 vector with a 16-byte
// key (0x0b x 16, "Hi There"). The MIC over real key frames is checked by
// the test authenticator of the handshake tests.
TEST(SupplicantVectors, EapolMicIsHmacSha1CutTo16)
{
    // HMAC pads a short key with zeros to its block size, so the key's length alone does not
    // change the method; 16 bytes is what the handshake uses.
    std::vector<UCHAR> kck(16, 0x0b);
    std::string data = "Hi There";
    UCHAR mic[SUPP_MIC_LEN];
    ASSERT_TRUE(supp_eapol_mic(kck.data(), reinterpret_cast<const UCHAR *>(data.data()), data.size(), mic));
    // The full digest would be 20 bytes; the last 4 are dropped and the first 16 compared.
    EXPECT_EQ(std::vector<UCHAR>(mic, mic + 16), from_hex("675b0b3a1b4ddf4e124872da6c2f632b"));
}

} // namespace supplicant_vectors_test
