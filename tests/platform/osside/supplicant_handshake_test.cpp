// The supplicant driven by a test authenticator written here on libcrypto
// alone (its own PRF, MIC and key wrap), so that a fault on either side
// shows as the other's refusal.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include "platform/supplicant.h"

namespace supplicant_handshake_test {

using bytes_t = std::vector<UCHAR>;

const UCHAR kAa[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kSpa[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// RSN element: version 1, CCMP group, one CCMP pairwise, one PSK AKM, capabilities 0.
const bytes_t kRsne = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                       0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

bytes_t auth_hmac_sha1(const UCHAR *key, size_t keyLength, const bytes_t &data)
{
    UCHAR out[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), key, int(keyLength), data.data(), data.size(), out, &n);
    return bytes_t(out, out + n);
}

// The authenticator's side, from the frame formats of the standard.
struct test_auth {
    UCHAR pmk[32];
    UCHAR anonce[32];
    UCHAR snonce[32] = {};
    UCHAR ptk[48] = {};
    bytes_t gtk = bytes_t(16, 0x5A);
    ULONG gtk_index = 1;
    ULONGLONG replay = 1;

    explicit test_auth(const char *passphrase)
    {
        PKCS5_PBKDF2_HMAC_SHA1(passphrase, int(std::strlen(passphrase)), reinterpret_cast<const UCHAR *>("HomeNet"), 7,
                               4096, 32, pmk);
        for (int i = 0; i < 32; ++i)
            anonce[i] = UCHAR(0xA0 + i);
    }

    void derive()
    {
        bytes_t in;
        const char *label = "Pairwise key expansion";
        in.insert(in.end(), label, label + std::strlen(label) + 1);
        in.insert(in.end(), kSpa, kSpa + 6); // the station's address is the lower here
        in.insert(in.end(), kAa, kAa + 6);
        bool aFirst = std::memcmp(anonce, snonce, 32) < 0;
        in.insert(in.end(), aFirst ? anonce : snonce, (aFirst ? anonce : snonce) + 32);
        in.insert(in.end(), aFirst ? snonce : anonce, (aFirst ? snonce : anonce) + 32);
        in.push_back(0);
        for (int i = 0; i < 3; ++i) {
            in.back() = UCHAR(i);
            bytes_t h = auth_hmac_sha1(pmk, 32, in);
            std::memcpy(ptk + 20 * i, h.data(), i < 2 ? 20 : 8);
        }
    }

    static bytes_t frame(USHORT info, ULONGLONG counter, const UCHAR *nonce, const bytes_t &data)
    {
        bytes_t f(99 + data.size(), 0);
        f[0] = 2;
        f[1] = 3;
        f[2] = UCHAR((f.size() - 4) >> 8);
        f[3] = UCHAR(f.size() - 4);
        f[4] = 2;
        f[5] = UCHAR(info >> 8);
        f[6] = UCHAR(info);
        f[8] = 16;
        for (int i = 0; i < 8; ++i)
            f[9 + i] = UCHAR(counter >> (56 - 8 * i));
        if (nonce)
            std::memcpy(&f[17], nonce, 32);
        f[97] = UCHAR(data.size() >> 8);
        f[98] = UCHAR(data.size());
        std::copy(data.begin(), data.end(), f.begin() + 99);
        return f;
    }

    void sign(bytes_t &f) const
    {
        std::memset(&f[81], 0, 16);
        bytes_t h = auth_hmac_sha1(ptk, 16, f);
        std::memcpy(&f[81], h.data(), 16);
    }

    bool mic_ok(const bytes_t &f) const
    {
        if (f.size() < 99)
            return false;
        bytes_t c = f;
        std::memset(&c[81], 0, 16);
        bytes_t h = auth_hmac_sha1(ptk, 16, c);
        return std::memcmp(h.data(), &f[81], 16) == 0;
    }

    bytes_t wrap(bytes_t plain) const
    {
        // Padding: 0xDD then zeros to a whole number of blocks, at least two.
        if (plain.size() % 8 || plain.size() < 16) {
            plain.push_back(0xDD);
            while (plain.size() % 8 || plain.size() < 16)
                plain.push_back(0);
        }
        bytes_t out(plain.size() + 8);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        int n = 0, m = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, ptk + 16, nullptr);
        EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(c, out.data() + n, &m);
        EVP_CIPHER_CTX_free(c);
        return out;
    }

    bytes_t gtk_kde() const
    {
        bytes_t k = {0xDD, UCHAR(6 + gtk.size()), 0x00, 0x0F, 0xAC, 0x01, UCHAR(gtk_index), 0x00};
        k.insert(k.end(), gtk.begin(), gtk.end());
        return k;
    }

    bytes_t msg1() { return frame(0x0002 | 0x0008 | 0x0080, replay, anonce, {}); }

    bytes_t msg3(const bytes_t &rsne)
    {
        bytes_t plain = rsne;
        bytes_t kde = gtk_kde();
        plain.insert(plain.end(), kde.begin(), kde.end());
        bytes_t f = frame(0x0002 | 0x0008 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x1000, ++replay, anonce, wrap(plain));
        f[65] = 0x07; // group RSC
        sign(f);
        return f;
    }

    bytes_t group1()
    {
        bytes_t f = frame(0x0002 | 0x0080 | 0x0100 | 0x0200 | 0x1000, ++replay, nullptr, wrap(gtk_kde()));
        f[65] = 0x21;
        sign(f);
        return f;
    }
};

struct captured {
    std::vector<bytes_t> sent;
    bytes_t ptk_tk;
    std::vector<std::pair<ULONG, bytes_t>> gtks;
    bytes_t gtk_rsc;
    bool refuse_install = false;
};

bool cap_send(void *c, const UCHAR da[6], const UCHAR *f, size_t n)
{
    EXPECT_EQ(std::memcmp(da, kAa, 6), 0);
    static_cast<captured *>(c)->sent.emplace_back(f, f + n);
    return true;
}
bool cap_pairwise(void *c, const UCHAR peer[6], const UCHAR *tk, size_t n)
{
    EXPECT_EQ(std::memcmp(peer, kAa, 6), 0);
    auto *k = static_cast<captured *>(c);
    k->ptk_tk.assign(tk, tk + n);
    return !k->refuse_install;
}
bool cap_group(void *c, ULONG index, const UCHAR *gtk, size_t n, const UCHAR rsc[6])
{
    auto *k = static_cast<captured *>(c);
    k->gtks.emplace_back(index, bytes_t(gtk, gtk + n));
    k->gtk_rsc.assign(rsc, rsc + 6);
    return true;
}
void fixed_nonce(void *, UCHAR nonce[32])
{
    for (int i = 0; i < 32; ++i)
        nonce[i] = UCHAR(0x10 + i);
}

class SupplicantHandshake : public ::testing::Test {
protected:
    void start(const char *passphrase)
    {
        sp.ops = supp_ops{cap_send, cap_pairwise, cap_group, fixed_nonce, &cap};
        UCHAR pmk[32];
        ASSERT_TRUE(supp_psk_from_passphrase(passphrase, reinterpret_cast<const UCHAR *>("HomeNet"), 7, pmk));
        supp_start(&sp, pmk, kAa, kSpa, kRsne, kRsne);
    }
    supp_result feed(const bytes_t &f) { return supp_receive(&sp, f.data(), f.size()); }

    // Message 1 in, message 2 checked by the authenticator.
    void four_way_first_half()
    {
        ASSERT_EQ(feed(auth.msg1()), SUPP_SENT);
        ASSERT_EQ(cap.sent.size(), 1u);
        const bytes_t &m2 = cap.sent[0];
        ASSERT_GE(m2.size(), 99u);
        std::memcpy(auth.snonce, &m2[17], 32);
        auth.derive();
        EXPECT_TRUE(auth.mic_ok(m2)) << "message 2's MIC";
        EXPECT_EQ(USHORT(m2[5] << 8 | m2[6]), 0x010A) << "version 2, pairwise, MIC";
        EXPECT_EQ(bytes_t(m2.begin() + 9, m2.begin() + 17), bytes_t({0, 0, 0, 0, 0, 0, 0, 1})) << "replay of message 1";
        EXPECT_EQ(bytes_t(m2.begin() + 99, m2.end()), kRsne) << "our RSN element as key data";
        EXPECT_EQ(size_t(m2[2] << 8 | m2[3]), m2.size() - 4);
    }

    test_auth auth{"correct horse battery"};
    supp_session sp;
    captured cap;
};

TEST_F(SupplicantHandshake, FourWayInstallsPairwiseAndGroupKeys)
{
    start("correct horse battery");
    four_way_first_half();
    ASSERT_EQ(feed(auth.msg3(kRsne)), SUPP_DONE);
    ASSERT_EQ(cap.sent.size(), 2u);
    const bytes_t &m4 = cap.sent[1];
    EXPECT_TRUE(auth.mic_ok(m4)) << "message 4's MIC";
    EXPECT_EQ(USHORT(m4[5] << 8 | m4[6]), 0x030A) << "version 2, pairwise, MIC, secure";
    EXPECT_EQ(m4[16], 2) << "replay of message 3";
    EXPECT_EQ(bytes_t(auth.ptk + 32, auth.ptk + 48), cap.ptk_tk);
    ASSERT_EQ(cap.gtks.size(), 1u);
    EXPECT_EQ(cap.gtks[0].first, 1u);
    EXPECT_EQ(cap.gtks[0].second, auth.gtk);
    EXPECT_EQ(cap.gtk_rsc, bytes_t({0x07, 0, 0, 0, 0, 0}));
}

TEST_F(SupplicantHandshake, GroupKeyHandshakeRekeysAndRefusesReplay)
{
    start("correct horse battery");
    four_way_first_half();
    ASSERT_EQ(feed(auth.msg3(kRsne)), SUPP_DONE);
    auth.gtk.assign(16, 0x6B);
    auth.gtk_index = 2;
    bytes_t g1 = auth.group1();
    ASSERT_EQ(feed(g1), SUPP_DONE);
    ASSERT_EQ(cap.sent.size(), 3u);
    const bytes_t &g2 = cap.sent[2];
    EXPECT_TRUE(auth.mic_ok(g2));
    EXPECT_EQ(USHORT(g2[5] << 8 | g2[6]), 0x0302) << "version 2, MIC, secure, group";
    ASSERT_EQ(cap.gtks.size(), 2u);
    EXPECT_EQ(cap.gtks[1].first, 2u);
    EXPECT_EQ(cap.gtks[1].second, bytes_t(16, 0x6B));
    EXPECT_EQ(cap.gtk_rsc, bytes_t({0x21, 0, 0, 0, 0, 0}));
    // The same frame again: refused, nothing sent or installed.
    EXPECT_EQ(feed(g1), SUPP_ERR_REPLAY);
    EXPECT_EQ(cap.sent.size(), 3u);
    EXPECT_EQ(cap.gtks.size(), 2u);
}

TEST_F(SupplicantHandshake, GroupMessageBeforeThePairwiseKeyIsRefused)
{
    start("correct horse battery");
    four_way_first_half();
    EXPECT_EQ(feed(auth.group1()), SUPP_ERR_STATE);
    EXPECT_TRUE(cap.gtks.empty());
}

// Message 3 refused: no answer, no key installed.
struct msg3_row {
    const char *name;
    std::function<void(test_auth &, bytes_t &)> spoil;
    supp_result want;
};

TEST_F(SupplicantHandshake, BadMessage3InstallsNothing)
{
    const msg3_row rows[] = {
        {"MIC flipped", [](test_auth &, bytes_t &f) { f[81] ^= 0x80; }, SUPP_ERR_MIC},
        {"key data changed after signing", [](test_auth &, bytes_t &f) { f[110] ^= 1; }, SUPP_ERR_MIC},
        {"replay counter of message 1",
         [](test_auth &a, bytes_t &f) {
             f[16] = 1;
             a.sign(f);
         },
         SUPP_ERR_REPLAY},
        {"other ANonce",
         [](test_auth &a, bytes_t &f) {
             f[17] ^= 1;
             a.sign(f);
         },
         SUPP_ERR_ANONCE},
        {"RSN element not the beacon's",
         [](test_auth &a, bytes_t &f) {
             bytes_t other = kRsne;
             other[19] = 0x01; // 802.1X AKM
             f = a.msg3(other);
         },
         SUPP_ERR_RSNE},
        {"key data not wrapped with the KEK",
         [](test_auth &a, bytes_t &f) {
             f[99] ^= 0x55;
             a.sign(f);
         },
         SUPP_ERR_KEY_DATA},
    };
    for (const msg3_row &r : rows) {
        SCOPED_TRACE(r.name);
        cap = captured{};
        auth = test_auth("correct horse battery");
        start("correct horse battery");
        four_way_first_half();
        bytes_t m3 = auth.msg3(kRsne);
        r.spoil(auth, m3);
        EXPECT_EQ(feed(m3), r.want);
        EXPECT_EQ(cap.sent.size(), 1u) << "no message 4";
        EXPECT_TRUE(cap.ptk_tk.empty());
        EXPECT_TRUE(cap.gtks.empty());
    }
}

TEST_F(SupplicantHandshake, WrongPassphraseFailsMessage3Mic)
{
    start("not the passphrase");
    ASSERT_EQ(feed(auth.msg1()), SUPP_SENT);
    ASSERT_EQ(cap.sent.size(), 1u);
    std::memcpy(auth.snonce, &cap.sent[0][17], 32);
    auth.derive();
    EXPECT_FALSE(auth.mic_ok(cap.sent[0])) << "the authenticator refuses message 2";
    // An authenticator that answers anyway still gets no message 4.
    EXPECT_EQ(feed(auth.msg3(kRsne)), SUPP_ERR_MIC);
    EXPECT_EQ(sp.mic_failures, 1);
    EXPECT_EQ(cap.sent.size(), 1u);
    EXPECT_TRUE(cap.ptk_tk.empty());
    EXPECT_TRUE(cap.gtks.empty());
}

TEST_F(SupplicantHandshake, RefusedKeyInstallIsReported)
{
    start("correct horse battery");
    four_way_first_half();
    cap.refuse_install = true;
    EXPECT_EQ(feed(auth.msg3(kRsne)), SUPP_ERR_INSTALL);
}

// Frames that do not hold what they claim are refused before any field
// past their end is read (the copies are exactly as long as stated).
struct garbled_row {
    const char *name;
    std::function<void(bytes_t &)> spoil;
    supp_result want;
};

TEST_F(SupplicantHandshake, GarbledFramesAreRefused)
{
    const garbled_row rows[] = {
        {"shorter than a key frame", [](bytes_t &f) { f.resize(98); }, SUPP_ERR_SHORT},
        {"body longer than the frame", [](bytes_t &f) { f[3] = UCHAR(f[3] + 1); }, SUPP_ERR_SHORT},
        {"body shorter than the descriptor", [](bytes_t &f) { f[2] = 0, f[3] = 94; }, SUPP_ERR_SHORT},
        {"key data longer than the body", [](bytes_t &f) { f[98] = 1; }, SUPP_ERR_SHORT},
        {"not a key frame", [](bytes_t &f) { f[1] = 0; }, SUPP_ERR_FORMAT},
        {"not the RSN descriptor", [](bytes_t &f) { f[4] = 254; }, SUPP_ERR_FORMAT},
        {"descriptor version 1", [](bytes_t &f) { f[6] = UCHAR((f[6] & ~7) | 1); }, SUPP_ERR_FORMAT},
        {"error bit", [](bytes_t &f) { f[5] |= 0x04; }, SUPP_ERR_FORMAT},
    };
    for (const garbled_row &r : rows) {
        SCOPED_TRACE(r.name);
        cap = captured{};
        start("correct horse battery");
        bytes_t f = auth.msg1();
        r.spoil(f);
        bytes_t exact(f.begin(), f.end());
        EXPECT_EQ(supp_receive(&sp, exact.data(), exact.size()), r.want);
        EXPECT_TRUE(cap.sent.empty());
    }
    EXPECT_EQ(supp_receive(&sp, nullptr, 0), SUPP_ERR_SHORT);
}

TEST_F(SupplicantHandshake, ReplayedMessage1IsRefusedAndANewOneAccepted)
{
    start("correct horse battery");
    bytes_t m1 = auth.msg1();
    ASSERT_EQ(feed(m1), SUPP_SENT);
    EXPECT_EQ(feed(m1), SUPP_ERR_REPLAY);
    EXPECT_EQ(cap.sent.size(), 1u);
    auth.replay = 5;
    EXPECT_EQ(feed(auth.msg1()), SUPP_SENT);
    EXPECT_EQ(cap.sent.size(), 2u);
}

} // namespace supplicant_handshake_test
