// Known answers for the handshake's primitives: HMAC (RFC 2202), the
// 802.11 PRF and pairwise key expansion, and AES key wrap (RFC 3394).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "umac/pal/pal.h"

namespace {

// Runs the PAL's crypto routines on fixed inputs and compares their output with known hex strings
// or with a second routine that must agree. The digests come first; the PRF, the pairwise keys and
// the EAPOL MIC are then checked against them or against each other, and key wrap is checked by a
// round trip and by damaged input. The tests share no state, just the two text helpers, so they
// can run in any order. Hex text here must have no spaces, and an odd last digit is ignored.
std::vector<UCHAR> hex(const std::string &s)
{
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<UCHAR>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Leaves out the terminating NUL, which would otherwise be hashed with the text and change each
// digest.
std::vector<UCHAR> bytes(const char *s) { return std::vector<UCHAR>(s, s + std::strlen(s)); }

// A null md5 or sha1 means that the row has no answer for that hash, and the loop skips it. The
// first two rows need this because their key lengths, 16 and 20 bytes, each belong to one hash.
struct hmac_case {
    const char *name;
    std::vector<UCHAR> key;
    std::vector<UCHAR> data;
    const char *md5;
    const char *sha1;
};

TEST(PalCrypto, HmacKnownAnswers)
{
    // The 80-byte key is longer than the 64-byte HMAC block, so it has to be hashed before use.
    // The other keys are padded with zeros instead, which makes the last row the one that reaches
    // the hashing path.
    const hmac_case cases[] = {
        {"short key", std::vector<UCHAR>(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
        {"sha1 20-byte key", std::vector<UCHAR>(20, 0x0b), bytes("Hi There"), nullptr,
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"text key", bytes("Jefe"), bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"key longer than a block", std::vector<UCHAR>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const hmac_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.md5) {
            UCHAR out[16];
            ASSERT_EQ(pal_hmac_md5(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out), 0);
            EXPECT_EQ(std::vector<UCHAR>(out, out + 16), hex(c.md5));
        }
        if (c.sha1) {
            UCHAR out[20];
            ASSERT_EQ(pal_hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out), 0);
            EXPECT_EQ(std::vector<UCHAR>(out, out + 20), hex(c.sha1));
        }
    }
}

TEST(PalCrypto, HmacVectorIsTheConcatenationAndTakesAtMostFiveElements)
{
    const std::vector<UCHAR> key = bytes("Jefe");
    const std::vector<UCHAR> msg = bytes("what do ya want for nothing?");
    // The 28 bytes are cut into 4, 10 and 14. The digest must equal that of the whole text, so
    // piece boundaries may not leak into the hash.
    const pal_vec three[3] = {{msg.data(), 4}, {msg.data() + 4, 10}, {msg.data() + 14, msg.size() - 14}};
    UCHAR out[20];
    ASSERT_EQ(pal_hmac_sha1_vector(key.data(), key.size(), 3, three, out), 0);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 20), hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));

    pal_vec six[6];
    for (auto &v : six)
        v = {msg.data(), 1};
    UCHAR untouched[20];
    // The pattern makes a write visible: a refused call must return -1 before it stores anything
    // in the output.
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(pal_hmac_sha1_vector(key.data(), key.size(), 6, six, untouched), -1);
    EXPECT_EQ(pal_hmac_md5_vector(key.data(), key.size(), 6, six, untouched), -1);
    for (UCHAR b : untouched)
        EXPECT_EQ(b, 0x5A);
}

TEST(PalCrypto, PrfKnownAnswerRunsFourPassesFor64Bytes)
{
    const std::vector<UCHAR> key(20, 0x0b);
    const std::vector<UCHAR> data = bytes("Hi There");
    // Each HMAC-SHA1 pass yields 20 bytes, so 64 bytes take three full passes and 4 bytes of a
    // fourth.
    UCHAR out[64];
    ASSERT_EQ(pal_prf(key.data(), key.size(), "prefix", data.data(), data.size(), out, sizeof out), 0);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 64),
              hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
                  "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"));
    // The last pass is cut: a shorter output is a prefix of the longer one.
    UCHAR shortOut[44];
    // 44 bytes end 4 bytes into the third pass, so the cut falls in another pass than in the
    // 64-byte run.
    ASSERT_EQ(pal_prf(key.data(), key.size(), "prefix", data.data(), data.size(), shortOut, sizeof shortOut), 0);
    EXPECT_EQ(0, std::memcmp(shortOut, out, sizeof shortOut));
}

TEST(PalCrypto, PairwiseKeysDoNotDependOnWhichSideDerivesThem)
{
    const std::vector<UCHAR> pmk = hex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    const std::vector<UCHAR> aa = hex("020000a000a0"), spa = hex("020000a000b0");
    std::vector<UCHAR> anonce(32), snonce(32);
    // The nonces run from 0xE0 to 0xFF and from 0xC0 to 0xDF, so snonce is the smaller one while
    // aa is the smaller address. Sorting addresses and nonces together by role would therefore
    // give a wrong key.
    for (int i = 0; i < 32; ++i) {
        anonce[i] = static_cast<UCHAR>(0xE0 + i);
        snonce[i] = static_cast<UCHAR>(0xC0 + i);
    }
    UCHAR a[64], b[64], c[64];
    ASSERT_EQ(pal_derive_ptk(pmk.data(), 32, aa.data(), spa.data(), anonce.data(), snonce.data(), a, 64), 0);
    // Both pairs are swapped, as if the other side had put its own values first.
    ASSERT_EQ(pal_derive_ptk(pmk.data(), 32, spa.data(), aa.data(), snonce.data(), anonce.data(), b, 64), 0);
    EXPECT_EQ(0, std::memcmp(a, b, 64));
    // The expansion is the PRF over min/max of addresses and nonces.
    std::vector<UCHAR> data;
    // Smaller value first in each pair: aa before spa, but snonce before anonce.
    data.insert(data.end(), aa.begin(), aa.end());
    data.insert(data.end(), spa.begin(), spa.end());
    data.insert(data.end(), snonce.begin(), snonce.end());
    data.insert(data.end(), anonce.begin(), anonce.end());
    ASSERT_EQ(pal_prf(pmk.data(), 32, "Pairwise key expansion", data.data(), data.size(), c, 64), 0);
    EXPECT_EQ(0, std::memcmp(a, c, 64));
}

TEST(PalCrypto, EapolMicVersions)
{
    const std::vector<UCHAR> kck(16, 0x0b);
    const std::vector<UCHAR> frame = bytes("Hi There");
    UCHAR mic[16];
    // Version 1 is HMAC-MD5, so the first row of the HMAC table gives the answer.
    ASSERT_EQ(pal_eapol_mic(kck.data(), 1, frame.data(), frame.size(), mic), 0);
    EXPECT_EQ(std::vector<UCHAR>(mic, mic + 16), hex("9294727a3638bb1c13f48ef8158bfc9d"));
    UCHAR full[20];
    // Version 2 is HMAC-SHA1 cut from 20 bytes to the 16 of the MIC field.
    ASSERT_EQ(pal_eapol_mic(kck.data(), 2, frame.data(), frame.size(), mic), 0);
    ASSERT_EQ(pal_hmac_sha1(kck.data(), 16, frame.data(), frame.size(), full), 0);
    EXPECT_EQ(0, std::memcmp(mic, full, 16));
    // An unknown version has to be refused, not computed with some default hash.
    EXPECT_EQ(pal_eapol_mic(kck.data(), 3, frame.data(), frame.size(), mic), -1);
}

TEST(PalCrypto, KeyWrapKnownAnswerAndRoundTrip)
{
    const std::vector<UCHAR> kek = hex("000102030405060708090A0B0C0D0E0F");
    const std::vector<UCHAR> plain = hex("00112233445566778899AABBCCDDEEFF");
    UCHAR wrapped[24];
    // The count is in 8-byte blocks, not bytes: 2 blocks are 16 bytes, and wrapping adds one
    // block, which makes 24.
    ASSERT_EQ(pal_key_wrap(kek.data(), 2, plain.data(), wrapped), 0);
    EXPECT_EQ(std::vector<UCHAR>(wrapped, wrapped + 24), hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));

    // The 64 bytes of a message 3 key data.
    UCHAR kd[64], w[72], back[64];
    for (int i = 0; i < 64; ++i)
        kd[i] = static_cast<UCHAR>(i * 3);
    ASSERT_EQ(pal_key_wrap(kek.data(), 8, kd, w), 0);
    ASSERT_EQ(pal_key_unwrap(kek.data(), 8, w, back), 0);
    EXPECT_EQ(0, std::memcmp(kd, back, 64));
    // The positions are both ends of the first block, the start of the second and the very last
    // byte. One flipped bit at each of them must fail the integrity check of the unwrap.
    for (int pos : {0, 7, 8, 71}) {
        SCOPED_TRACE(pos);
        // A fresh copy per position, so that the flipped bit is the sole damage.
        UCHAR bad[72];
        std::memcpy(bad, w, 72);
        bad[pos] ^= 0x01;
        EXPECT_EQ(pal_key_unwrap(kek.data(), 8, bad, back), -1);
    }
}

} // namespace
