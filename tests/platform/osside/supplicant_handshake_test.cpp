// The supplicant driven by the test authenticator (osside_test_auth.h),
// its frames and key installs captured.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include "platform/supplicant.h"
#include "osside_test_auth.h"

namespace supplicant_handshake_test {

using namespace osside_test_auth;

// Runs the supplicant against the test authenticator and records what it does through its
// callbacks. start() gives a session the PMK and the callbacks, feed() passes in the
// authenticator's frames, and the cap_ functions store sent frames and installed keys in one
// captured record that the tests inspect. four_way_first_half() must follow start() and takes both
// sides through message 2, after which the authenticator can sign. The table-driven tests damage a
// good frame in one way per row and expect a particular error with nothing sent in reply.
struct captured {
    std::vector<bytes_t> sent;
    bytes_t ptk_tk;
    std::vector<std::pair<ULONG, bytes_t>> gtks;
    // Holds just the latest group install's counter, while gtks keeps them all in order.
    bytes_t gtk_rsc;
    bool refuse_install = false;
};

// The void pointer is the fixture's cap, as set in start(). The frame is copied, so the record
// does not depend on the session's buffer.
bool cap_send(void *c, const UCHAR da[6], const UCHAR *f, size_t n)
{
    EXPECT_EQ(std::memcmp(da, kAa, 6), 0);
    static_cast<captured *>(c)->sent.emplace_back(f, f + n);
    return true;
}
// Records the key even when told to refuse it, so an empty ptk_tk means that no install was
// attempted.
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
// Gives 0x10 to 0x2F, the same on each run. It sorts below the authenticator's nonce, which starts
// at 0xA0, so derive() puts this one first.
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
        // One element serves as both our own and the beacon's, so message 2 must carry kRsne and
        // message 3 must repeat it.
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
        // The station's nonce has to be in place before derive(), and the keys derived before
        // mic_ok() can judge message 2.
        std::memcpy(auth.snonce, &m2[17], 32);
        auth.derive();
        EXPECT_TRUE(auth.mic_ok(m2)) << "message 2's MIC";
        EXPECT_EQ(USHORT(m2[5] << 8 | m2[6]), 0x010A) << "version 2, pairwise, MIC";
        EXPECT_EQ(bytes_t(m2.begin() + 9, m2.begin() + 17), bytes_t({0, 0, 0, 0, 0, 0, 0, 1})) << "replay of message 1";
        EXPECT_EQ(bytes_t(m2.begin() + 99, m2.end()), kRsne) << "our RSN element as key data";
        // With the 22-byte RSN element the frame is 121 bytes and states 117.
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
    // Low byte of the big-endian counter at 9-16; msg3() raised it from 1 to 2.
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
    // Key and index change before group1(), which wraps whatever they hold at that moment.
    auth.gtk.assign(16, 0x6B);
    auth.gtk_index = 2;
    bytes_t g1 = auth.group1();
    ASSERT_EQ(feed(g1), SUPP_DONE);
    // Messages 2 and 4, then the group reply.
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

// The authenticator has derived its keys, so this frame is properly signed and its counter is new:
// the refusal comes from the missing message 3 alone.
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
    // Gets the authenticator as well, so that a row can sign again after its change and reach a
    // check behind the MIC.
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
             // Message 3 carries counter 2; setting it back to 1 repeats message 1's, and the new
             // signature keeps the MIC from failing first.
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
             // Builds a second message 3, with counter 3, to replace the one made before the call.
             // It is wrapped and signed correctly, so just the element differs.
             f = a.msg3(other);
         },
         SUPP_ERR_RSNE},
        {"key data not wrapped with the KEK",
         [](test_auth &a, bytes_t &f) {
             // Damages the first wrapped byte, so the unwrap's integrity check fails although the
             // MIC is right.
             f[99] ^= 0x55;
             a.sign(f);
         },
         SUPP_ERR_KEY_DATA},
    };
    for (const msg3_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both sides start afresh in each row: four_way_first_half() expects exactly one sent
        // frame and a replay counter of 1.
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

// Message 1 has no MIC, so the mismatch first shows in message 2. four_way_first_half() expects a
// good MIC there, so its steps are repeated here by hand.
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
    // The frame is message 1, 99 bytes with a stated body of 95. A body of 96 overruns the frame,
    // 94 is one byte less than the fixed fields need, and a key data length of 1 claims a byte
    // that is not there.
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
        // Shrinking a vector keeps its old storage, where a read past the end could go unnoticed;
        // a new copy is allocated for its own length.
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
    // msg1() does not advance the counter itself. The jump from 1 to 5 shows that a new counter
    // need only be higher, not the next one.
    auth.replay = 5;
    EXPECT_EQ(feed(auth.msg1()), SUPP_SENT);
    EXPECT_EQ(cap.sent.size(), 2u);
}

} // namespace supplicant_handshake_test
