// Known-answer tests of the software cipher primitives against published
// vectors: AES (FIPS-197), AES-CMAC (RFC 4493), CCMP, Michael and the two
// TKIP key-mixing phases (IEEE 802.11), CRC-32 and RC4.
#include <gtest/gtest.h>
#include "tests/umac/crypto_fixture.h"

namespace crypto_kat_test {
using namespace crypto_fixture;

// Feeds fixed inputs to the cipher primitives and compares the output byte for byte, through
// vectors of bytes so that a failed comparison prints both sides. The block cipher, CMAC, Michael,
// TKIP mixing and CRC tests call their function on flat buffers. The CCMP and RC4 tests, and one
// Michael test, work on a test_frame, which may be cut into a chain of buffers. For CCMP and RC4 a
// frame is sealed in place, its bytes are read back, and the same frame is then opened. CCMP keys
// must be set up before use, which ccm_key does, while an RC4 call takes its key with each frame.
std::vector<UCHAR> kat_bytes(const UCHAR *p, size_t n) { return std::vector<UCHAR>(p, p + n); }

TEST(CryptoKat, AesFips197AppendixC)
{
    // One plaintext is encrypted under three key sizes, so a wrong key schedule shows up in its
    // own row even when the block rounds are right.
    struct Case {
        int bits;
        const char *ct;
    } cases[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    // The 32 bytes 00 to 1f serve all three sizes: the 128-bit case reads only the first 16, the
    // 192-bit case the first 24.
    std::vector<UCHAR> key(32), pt = hex("00112233445566778899aabbccddeeff");
    for (int i = 0; i < 32; ++i)
        key[i] = UCHAR(i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        ieee80211_aes_ctx ctx;
        ASSERT_EQ(ieee80211_aes_setkey(&ctx, key.data(), c.bits), 0);
        UCHAR out[16];
        ieee80211_aes_encrypt(&ctx, pt.data(), out);
        EXPECT_EQ(kat_bytes(out, 16), hex(c.ct));
    }
    // A fresh context for the refusal: 64 bits is no AES key size, and the caller learns of it
    // only through the return value -1.
    ieee80211_aes_ctx ctx;
    EXPECT_EQ(ieee80211_aes_setkey(&ctx, key.data(), 64), -1);
}

TEST(CryptoKat, AesCmacRfc4493)
{
    // Four blocks of 16 bytes, of which each case takes a prefix. The blanks in the string only
    // group the digits.
    const std::vector<UCHAR> msg = hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                       "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    // The lengths cover both endings of CMAC. A last block that is full (16 and 64 bytes) is mixed
    // with the first subkey. An empty message, or the 8 bytes left over at length 40 = 2 * 16 + 8,
    // is padded and mixed with the second.
    struct Case {
        ULONG len;
        const char *tag;
    } cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    // One key schedule serves all the lengths, so a CMAC call that altered the context would spoil
    // the rows after it.
    ieee80211_aes_ctx ctx;
    ASSERT_EQ(ieee80211_aes_setkey(&ctx, hex("2b7e151628aed2a6abf7158809cf4f3c").data(), 128), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        UCHAR tag[16];
        ieee80211_aes_cmac_raw(&ctx, msg.data(), c.len, tag);
        EXPECT_EQ(kat_bytes(tag, 16), hex(c.tag));
    }
}

TEST(CryptoKat, ManagementMicIsCmacOverAadBodyAndZeroedMic)
{
    ieee80211_aes_ctx ctx;
    // The management MIC takes its AES schedule from key_ctx, so the key borrows the context on
    // the stack, which has to outlive it.
    ieee80211_key key{};
    key.key_ctx = &ctx;
    ASSERT_EQ(ieee80211_aes_setkey(&ctx, hex("2b7e151628aed2a6abf7158809cf4f3c").data(), 128), 0);
    // The last 8 of the 30 body bytes are the place of the MIC. They hold payload bytes here, so a
    // MIC computed over them as they stand would differ from the expected one.
    std::vector<UCHAR> aad = payload(20, 3), body = payload(30, 9);
    UCHAR mic[8];
    ASSERT_EQ(ieee80211_aes_cmac(&key, aad.data(), body.data(), ULONG(body.size()), mic), 0);
    std::vector<UCHAR> msg = cat(aad, body);
    // The expected input is 20 + 30 = 50 bytes with bytes 42 to 49 set to zero, which rebuilds
    // what the sender covered before the MIC was filled in.
    std::fill(msg.end() - 8, msg.end(), 0);
    UCHAR tag[16];
    ieee80211_aes_cmac_raw(&ctx, msg.data(), ULONG(msg.size()), tag);
    // The MIC is the first half of the 16-byte CMAC tag.
    EXPECT_EQ(kat_bytes(mic, 8), kat_bytes(tag, 8));
    // A body of 7 bytes cannot hold the 8-byte MIC. Without the refusal, the length minus 8 would
    // wrap round in unsigned arithmetic.
    EXPECT_NE(ieee80211_aes_cmac(&key, aad.data(), body.data(), 7, mic), 0) << "a body shorter than its MIC";
}

// The CCMP test vector of the 802.11 standard.
struct CcmpVector {
    // The pieces are kept apart so that a test can join them as header, CCMP header, text and MIC,
    // and swap only the part a step changes. The text has 20 bytes, one full block and 4 more, so
    // the partial last block is exercised too.
    std::vector<UCHAR> tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
    ULONGLONG pn = 0xB5039776E70CULL;
    std::vector<UCHAR> hdr = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
    // Carries the same packet number as pn, lowest byte first and split round the key id byte: 0c
    // e7, then 76 97 03 b5. The two have to agree, because the functions under test are given the
    // number separately.
    std::vector<UCHAR> ccmp_hdr = hex("0c e7 00 20 76 97 03 b5");
    std::vector<UCHAR> plain = hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    std::vector<UCHAR> cipher = hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19");
    std::vector<UCHAR> mic = hex("78 45 ce 0b 16 f9 76 23");
};

// A CCMP key's library states, keyed, and released with the test.
struct ccm_key {
    NDIS_HANDLE osdev = nullptr;
    ieee80211_ccm_ctx ctx{};
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. A failed setup is recorded and the test goes on.
    explicit ccm_key(const std::vector<UCHAR> &tk)
    {
        EXPECT_EQ(ieee80211_ccm_init(&ctx, &osdev), 0);
        EXPECT_EQ(ieee80211_ccm_setkey(&ctx, tk.data()), 0);
    }
    // Frees the states on each way out of a test, also when an ASSERT returns early.
    ~ccm_key() { ieee80211_ccm_free(&ctx); }
};

TEST(CryptoKat, CcmpStandardVectorEncryptsAndDecrypts)
{
    CcmpVector v;
    ccm_key key(v.tk);
    ieee80211_ccm_ctx *ctx = &key.ctx;
    // The frame already carries its CCMP header, so the text starts at 24 + 8 = 32. Encryption
    // leaves those 32 bytes alone and appends the 8-byte MIC.
    test_frame f(cat(cat(v.hdr, v.ccmp_hdr), v.plain));
    ASSERT_TRUE(ieee80211_ccmp_encrypt(ctx, f.w(), 24, v.pn, FALSE));
    EXPECT_EQ(f.bytes(), cat(cat(cat(v.hdr, v.ccmp_hdr), v.cipher), v.mic));
    // Decryption restores the text in place and leaves the MIC at the end, which is why the check
    // that follows can still compare against it.
    ASSERT_TRUE(ieee80211_ccmp_decrypt(ctx, f.w(), 24, v.pn, FALSE));
    EXPECT_EQ(f.bytes(), cat(cat(cat(v.hdr, v.ccmp_hdr), v.plain), v.mic));
    // The check runs on the decrypted frame, since the CCM MIC is computed over plain text. The
    // packet number is part of the nonce, so pn + 1 must fail although no byte of the frame
    // changed.
    EXPECT_TRUE(ieee80211_ccmp_check_mic(ctx, f.w(), 24, v.pn, FALSE));
    EXPECT_FALSE(ieee80211_ccmp_check_mic(ctx, f.w(), 24, v.pn + 1, FALSE)) << "another PN, another MIC";
}

TEST(CryptoKat, CcmpOverAChainMatchesTheFlatFrame)
{
    // Every buffer of a chain is encrypted and covered by the MIC, also
    // when blocks straddle the buffer boundaries.
    CcmpVector v;
    ccm_key key(v.tk);
    ieee80211_ccm_ctx *ctx = &key.ctx;
    std::vector<UCHAR> frame = cat(cat(v.hdr, v.ccmp_hdr), payload(100));
    test_frame flat(frame);
    ASSERT_TRUE(ieee80211_ccmp_encrypt(ctx, flat.w(), 24, v.pn, FALSE));
    const std::vector<UCHAR> sealed = flat.bytes();
    const std::vector<UCHAR> mic(sealed.end() - 8, sealed.end());
    // Cuts are offsets into the 132-byte frame, whose payload starts at 32. Cut 40 splits the
    // first block in half. The second list leaves a one-byte buffer between 50 and 51, so the
    // block from 48 to 63 spans three buffers. The third falls exactly on block boundaries, with a
    // first buffer that holds headers only.
    for (std::vector<size_t> cuts : {std::vector<size_t>{40}, {33, 50, 51, 90}, {32, 48, 64, 80, 96}}) {
        test_frame chain(frame, cuts);
        // The chain is sealed with the same key and packet number as the flat frame, which is what
        // makes the two outputs comparable.
        ASSERT_TRUE(ieee80211_ccmp_encrypt(ctx, chain.w(), 24, v.pn, FALSE));
        EXPECT_EQ(chain.bytes(), sealed);
        ASSERT_TRUE(ieee80211_ccmp_decrypt(ctx, chain.w(), 24, v.pn, FALSE));
        EXPECT_EQ(chain.bytes(), cat(frame, mic));
        EXPECT_TRUE(ieee80211_ccmp_check_mic(ctx, chain.w(), 24, v.pn, FALSE));
        EXPECT_EQ(chain.bytes(), cat(frame, mic)) << "the check leaves the frame as it was";
    }
}

// Frames of every length around the block size, a payload-less one
// included: each opens again to the same bytes, and a flipped bit in the
// payload or the MIC fails the check.
TEST(CryptoKat, CcmpRoundTripsEveryLengthAndRefusesAFlippedBit)
{
    CcmpVector v;
    ccm_key key(v.tk);
    ieee80211_ccm_ctx *ctx = &key.ctx;
    // Length 0 leaves only headers and MIC, 40 bytes in all. The lengths 15, 16, 17 and 31, 32, 33
    // sit on both sides of a block boundary, and 1500 runs over many blocks.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 1500}) {
        SCOPED_TRACE(len);
        const std::vector<UCHAR> frame = cat(cat(v.hdr, v.ccmp_hdr), payload(len, 3));
        test_frame f(frame);
        ASSERT_TRUE(ieee80211_ccmp_encrypt(ctx, f.w(), 24, v.pn, FALSE));
        const std::vector<UCHAR> sealed = f.bytes();
        ASSERT_EQ(sealed.size(), frame.size() + 8);
        ASSERT_TRUE(ieee80211_ccmp_decrypt(ctx, f.w(), 24, v.pn, FALSE));
        EXPECT_EQ(f.bytes(), cat(frame, std::vector<UCHAR>(sealed.end() - 8, sealed.end())));
        // Offset 32 is the first payload byte, or the first MIC byte when the payload is empty.
        // The last offset is the final MIC byte, so a comparison that stopped short of the full 8
        // bytes would be caught.
        for (size_t at : {size_t(32), sealed.size() - 1}) {
            if (at >= sealed.size())
                continue;
            std::vector<UCHAR> bad = sealed;
            bad[at] ^= 0x01;
            // Each flip works on a fresh frame, because decryption overwrites the one it is given.
            // The refusal shows that decryption checks the MIC itself, without a separate call.
            test_frame g(bad);
            EXPECT_FALSE(ieee80211_ccmp_decrypt(ctx, g.w(), 24, v.pn, FALSE)) << at;
        }
    }
}

// Once wiped, a key's states seal and open nothing until keyed again.
TEST(CryptoKat, AWipedCcmpKeySealsNothingUntilKeyedAgain)
{
    CcmpVector v;
    ccm_key key(v.tk);
    ieee80211_ccm_ctx *ctx = &key.ctx;
    const std::vector<UCHAR> frame = cat(cat(v.hdr, v.ccmp_hdr), v.plain);
    ieee80211_ccm_wipe(ctx);
    test_frame f(frame);
    // The refusal has to come before the first write, because encryption works in place and the
    // caller still holds this buffer.
    EXPECT_FALSE(ieee80211_ccmp_encrypt(ctx, f.w(), 24, v.pn, FALSE));
    EXPECT_EQ(f.bytes(), frame) << "nothing written";
    // Setting the key again is enough to revive the states. They need no second init, so a wipe
    // clears the key without giving up the context.
    ASSERT_EQ(ieee80211_ccm_setkey(ctx, v.tk.data()), 0);
    ASSERT_TRUE(ieee80211_ccmp_encrypt(ctx, f.w(), 24, v.pn, FALSE));
    EXPECT_EQ(f.bytes(), cat(cat(cat(v.hdr, v.ccmp_hdr), v.cipher), v.mic));
}

TEST(CryptoKat, MichaelTestVectors)
{
    // The rows form a chain in which each key is the MIC of the row before. The keys are written
    // out, so one failure does not drag the later rows along. The lengths 0 to 4 and 7 leave every
    // possible remainder of a 4-byte word, which is where the padding differs.
    struct Case {
        const char *key, *msg, *mic;
    } cases[] = {
        {"0000000000000000", "", "82925c1ca1d130b8"},
        {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
        {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
        {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
        {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
        {"d55e100510128986", "Michael", "0a942b124ecaa546"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        UCHAR mic[8];
        std::string m = c.msg;
        // The temporary from hex lives until the end of the full expression, so its data stays
        // valid during the call.
        ieee80211_michael(hex(c.key).data(), reinterpret_cast<const UCHAR *>(m.data()), ULONG(m.size()), mic);
        EXPECT_EQ(kat_bytes(mic, 8), hex(c.mic));
    }
}

TEST(CryptoKat, MichaelOverAChainAssemblesWordsAcrossBuffers)
{
    std::vector<UCHAR> key = payload(8, 5), hdr = payload(16, 9), data = payload(37, 11);
    UCHAR want[8];
    ieee80211_michael(key.data(), cat(hdr, data).data(), ULONG(16 + data.size()), want);
    // The data starts behind a 24-byte header, so the cuts split its 37 bytes into pieces of 1, 1,
    // 5, 19 and 11. The first 4-byte word is gathered from three buffers, and the flat result
    // above is what it must match.
    test_frame chain(cat(payload(24), data), {25, 26, 31, 50});
    UCHAR got[8];
    ASSERT_EQ(ieee80211_michael_frame(key.data(), hdr.data(), chain.w(), 24, ULONG(data.size()), got), 0);
    EXPECT_EQ(kat_bytes(got, 8), kat_bytes(want, 8));
    // Asks for 38 bytes where the chain holds 37. The function has to notice the end of the chain
    // and answer with an error.
    EXPECT_EQ(ieee80211_michael_frame(key.data(), hdr.data(), chain.w(), 24, ULONG(data.size()) + 1, got),
              IEEE80211_E_INVAL)
        << "a chain that ends early";
}

TEST(CryptoKat, TkipKeyMixingVectors)
{
    // The first two rows differ only in iv16, so they share the phase 1 result and part in phase
    // 2. The first three key bytes derive from iv16: its high byte, that byte with 0x20 set and
    // 0x80 cleared, then its low byte. 0x0001 gives 00 20 01, and 0xFFFF gives ff 7f ff.
    struct Case {
        const char *tk, *ta;
        ULONG iv32;
        USHORT iv16;
        USHORT p1k[5];
        const char *rc4key;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
         "00200033ea8d2f60ca6d1374234a660b"},
        {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
         "00200190ffdc314389a9d9d074fd20aa"},
        {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20DCFD43, 0xFFFF,
         {0x7C67, 0x49D7, 0x9724, 0xB5E9, 0xB4F1}, "ff7fff93810fc6e58f5dd3262515 44ce"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc4key);
        USHORT p1k[5];
        ieee80211_tkip_phase1(p1k, hex(c.tk).data(), hex(c.ta).data(), c.iv32);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(p1k[i], c.p1k[i]) << i;
        UCHAR rc4key[16];
        // Phase 2 takes the phase 1 output just computed, not the table's, so the two are also
        // tested as the pair they form in use.
        ieee80211_tkip_phase2(rc4key, hex(c.tk).data(), p1k, c.iv16);
        EXPECT_EQ(kat_bytes(rc4key, 16), hex(c.rc4key));
    }
}

// RC4 with ICV, through the library's RC4 (where it has one) and the
// driver's own, which agree byte for byte.
TEST(CryptoKat, Crc32AndRc4WithIcvRoundTrip)
{
    std::string s = "123456789";
    // The function takes and returns the raw register. The caller supplies the starting value of
    // all ones and inverts the result.
    EXPECT_EQ(~ieee80211_crc32(0xFFFFFFFF, reinterpret_cast<const UCHAR *>(s.data()), 9), 0xCBF43926u);
    std::vector<UCHAR> key = hex("0102030405060708090a0b0c0d0e0f10");
    std::vector<UCHAR> plain = payload(40);
    ieee80211_rc4_ctx lib{};
    ASSERT_EQ(ieee80211_rc4_init(&lib), 0);
    // A null context selects the driver's own RC4, so one loop body holds both implementations to
    // the same expectations.
    for (ieee80211_rc4_ctx *c : {&lib, static_cast<ieee80211_rc4_ctx *>(nullptr)}) {
        SCOPED_TRACE(c ? ieee80211_rc4_provider() : "driver");
        test_frame f(plain, std::vector<size_t>{13});
        // The length 40 counts the data alone. The 4-byte ICV is added behind it, which makes 44,
        // and decryption is again given 40.
        ASSERT_TRUE(ieee80211_rc4_encrypt_icv(c, key.data(), 16, f.w(), 0, 40));
        std::vector<UCHAR> sealed = f.bytes();
        ASSERT_EQ(sealed.size(), 44u);
        EXPECT_NE(std::vector<UCHAR>(sealed.begin(), sealed.begin() + 40), plain);
        ASSERT_TRUE(ieee80211_rc4_decrypt_icv(c, key.data(), 16, f.w(), 0, 40));
        std::vector<UCHAR> opened = f.bytes();
        EXPECT_EQ(std::vector<UCHAR>(opened.begin(), opened.begin() + 40), plain);
        // A flipped bit fails the ICV.
        test_frame g(plain);
        ASSERT_TRUE(ieee80211_rc4_encrypt_icv(c, key.data(), 16, g.w(), 0, 40));
        // RC4 only XORs a keystream, so this flips the same bit of the decrypted text, and only
        // the ICV can reveal it.
        g.w()->data[7] ^= 1;
        EXPECT_FALSE(ieee80211_rc4_decrypt_icv(c, key.data(), 16, g.w(), 0, 40));
        // No room for the ICV is a failure.
        test_frame full(plain, 0, 0);
        EXPECT_FALSE(ieee80211_rc4_encrypt_icv(c, key.data(), 16, full.w(), 0, 40));
    }
    // The published keystream of a 64-bit key, and the library and the
    // driver on keys of every WEP length.
    const std::vector<UCHAR> k8 = hex("0102030405060708");
    for (ieee80211_rc4_ctx *c : {&lib, static_cast<ieee80211_rc4_ctx *>(nullptr)}) {
        // Encrypting zeros exposes the keystream itself. Only the first 8 bytes are compared,
        // because the 4 after them are the encrypted ICV.
        test_frame z(std::vector<UCHAR>(8, 0));
        ASSERT_TRUE(ieee80211_rc4_encrypt_icv(c, k8.data(), 8, z.w(), 0, 8));
        const std::vector<UCHAR> ks = z.bytes();
        EXPECT_EQ(std::vector<UCHAR>(ks.begin(), ks.begin() + 8), hex("97ab8a1bf0afb961"));
    }
    const std::vector<UCHAR> seed = payload(19, 0x40);
    // 8, 16 and 19 are the 3 IV bytes plus WEP keys of 5, 13 and 16 bytes. The library context is
    // reused throughout, so the second 16, coming after a 3-byte key, would show any state left
    // from another key.
    for (ULONG n : {8u, 16u, 19u, 3u, 16u}) {
        SCOPED_TRACE(n);
        test_frame a(plain), b(plain);
        ASSERT_TRUE(ieee80211_rc4_encrypt_icv(&lib, seed.data(), n, a.w(), 0, 40));
        ASSERT_TRUE(ieee80211_rc4_encrypt_icv(nullptr, seed.data(), n, b.w(), 0, 40));
        EXPECT_EQ(a.bytes(), b.bytes());
    }
    ieee80211_rc4_free(&lib);
}

TEST(CryptoKat, WepWeakIvTable)
{
    // The first three rows share 0xFF as b1: a b0 of 0x03 gives 0 and 0x0F gives 12, three less
    // than b0, while 0x10 gives 0xFF. The other rows pin the results for further values of the
    // three bytes.
    struct Case {
        UCHAR b0, b1, b2, result;
    } cases[] = {
        {0x03, 0xFF, 0x00, 0},    {0x0F, 0xFF, 0x77, 12},  {0x10, 0xFF, 0x00, 0xFF}, {0x00, 0x01, 0x05, 7},
        {0x80, 0x81, 0xFF, 0},    {0x00, 0x01, 0x0B, 0xFF}, {0x01, 0x0B, 0xF2, 0x0C}, {0x01, 0x00, 0xFD, 0xFF},
        {0x12, 0x34, 0x56, 0xFF},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ieee80211_wep_weak_iv(c.b0, c.b1, c.b2), c.result)
            << std::hex << int(c.b0) << " " << int(c.b1) << " " << int(c.b2);
}

TEST(CryptoKat, HeaderSizeTable)
{
    ieee80211com ic{};
    // 24 bytes is the base. Both direction bits in fc1 (0x03) add a fourth address of 6, QoS data
    // (0x88) adds 2, and 0x80 on QoS adds 4 for HT control. So 0x88 0x83 gives 24 + 6 + 2 + 4 =
    // 36. Padding rounds up to a multiple of 4, which turns 26 into 28.
    struct Case {
        UCHAR fc0, fc1;
        ULONG size, padded;
    } cases[] = {
        {0x08, 0x00, 24, 24}, {0x88, 0x00, 26, 28}, {0x88, 0x03, 32, 32},
        {0x88, 0x80, 30, 32}, {0x88, 0x83, 36, 36}, {0x08, 0x03, 30, 32},
        {0xD0, 0x00, 24, 24},
    };
    for (const Case &c : cases) {
        // Two bytes are all the functions get, so the size has to follow from the frame control
        // field alone.
        UCHAR h[2] = {c.fc0, c.fc1};
        // Cleared in each round, because the round before left the padding flag set.
        ic.ic_flags = 0;
        EXPECT_EQ(ieee80211_hdrsize(h), c.size) << std::hex << int(c.fc0) << " " << int(c.fc1);
        EXPECT_EQ(ieee80211_hdrspace(&ic, h), c.size);
        ic.ic_flags = IEEE80211_F_DATAPAD;
        EXPECT_EQ(ieee80211_hdrspace(&ic, h), c.padded);
    }
}

} // namespace crypto_kat_test
