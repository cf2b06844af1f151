// The OS's WPA2-PSK authenticator against the scripted stations' own
// supplicant (sim_sta_supp.h): the two share no code, so a fault on either
// side shows as the other's refusal.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "platform/authenticator.h"
#include "sim/sim_sta_supp.h"

namespace authenticator_test {

using bytes_t = std::vector<UCHAR>;

const UCHAR kAa[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x01};
// The array includes the terminating null, so callers pass sizeof minus 1, which is 11 bytes here.
const char kSsid[] = "wyn-soft-ap";
const char kPass[] = "correct horse battery";
// Element 0x30 with a body of 0x14 = 20 bytes, 22 in all. Byte 7 ends the group suite and byte 13
// the pairwise suite, both 4 for CCMP; byte 19 is 2 for PSK.
const bytes_t kRsne = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                       0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

// What the authenticator's callbacks record and draw on. It is passed to auth_init as the context
// pointer, and each callback casts it back. Tests read sent, tk and gtks to see what left the OS
// and which keys were installed, and move now by hand to reach a retry deadline.
struct os_side {
    std::vector<bytes_t> sent;
    bytes_t tk;
    std::vector<std::pair<ULONG, bytes_t>> gtks;
    // Source of the random bytes, counting up and wrapping from 0xFF to 0. SetUp gives each test a
    // fresh object, so a run is repeatable, while successive draws differ.
    UCHAR next = 0x40;
    ULONGLONG now = 5000; // the retry clock, in milliseconds
};

bool os_send(void *c, const UCHAR sta[6], const UCHAR *f, size_t n)
{
    EXPECT_EQ(std::memcmp(sta, kSta, 6), 0);
    static_cast<os_side *>(c)->sent.emplace_back(f, f + n);
    return true;
}
bool os_pairwise(void *c, const UCHAR sta[6], const UCHAR *tk, size_t n)
{
    EXPECT_EQ(std::memcmp(sta, kSta, 6), 0);
    static_cast<os_side *>(c)->tk.assign(tk, tk + n);
    return true;
}
// Takes no station address, since the group key is shared. The pairs are kept in order of
// installation, so a rekey shows as a second entry.
bool os_group(void *c, ULONG index, const UCHAR *gtk, size_t n)
{
    static_cast<os_side *>(c)->gtks.emplace_back(index, bytes_t(gtk, gtk + n));
    return true;
}
void os_random(void *c, UCHAR *out, size_t n)
{
    auto *o = static_cast<os_side *>(c);
    for (size_t i = 0; i < n; ++i)
        out[i] = o->next++;
}

ULONGLONG os_now(void *c) { return static_cast<os_side *>(c)->now; }

// The replay counter occupies bytes 9 to 16 of the frame, high byte first. Just the low two bytes
// are read, which is enough for the small counts here. A frame too short to hold it gives 0.
ULONGLONG replay_of(const bytes_t &f) { return f.size() > 17 ? (ULONGLONG(f[15]) << 8 | f[16]) : 0; }

class AuthenticatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UCHAR pmk[32];
        ASSERT_TRUE(supp_psk_from_passphrase(kPass, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, pmk));
        ASSERT_TRUE(auth_init(&a, pmk, kAa, kRsne, auth_ops{os_send, os_pairwise, os_group, os_random, &os, os_now}));
        // Initialising already creates and installs the first group key, at index 1, before a
        // station appears. A rekey then moves on to index 2.
        ASSERT_EQ(os.gtks.size(), 1u);
        EXPECT_EQ(os.gtks[0].first, 1u);
    }
    // Starts the station side afresh with its own idea of the passphrase. The element it sends in
    // message 2 is fixed to kRsne; apRsne is the one it believes the beacon carried and will
    // compare with message 3.
    void station(const char *pass, const bytes_t &apRsne = kRsne)
    {
        ASSERT_TRUE(sim_supp_start(&st, pass, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, kAa, kSta,
                                   kRsne, apRsne));
    }
    // The OS's last message into the station; its answer back.
    sim_supp_result to_station(bytes_t *answer)
    {
        EXPECT_FALSE(os.sent.empty());
        return sim_supp_receive(&st, os.sent.back().data(), os.sent.back().size(), answer);
    }
    // The result is also kept in a.last, which the tests turn into text for their failure
    // messages.
    auth_result to_os(const bytes_t &f) { return auth_receive(&a, kSta, f.data(), f.size()); }

    os_side os;
    auth_session a;
    sim_supp st;
};

TEST_F(AuthenticatorTest, FourWayAndGroupHandshakesKeyBothSidesAlike)
{
    station(kPass);
    ASSERT_EQ(auth_peer_start(&a, kSta, kRsne), AUTH_SENT);
    bytes_t m2, m4, g2;
    ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
    ASSERT_EQ(to_os(m2), AUTH_SENT) << auth_result_text(a.last);
    ASSERT_EQ(to_station(&m4), SIM_SUPP_PAIRWISE);
    EXPECT_TRUE(os.tk.empty()) << "the pairwise key before message 4";
    ASSERT_EQ(to_os(m4), AUTH_DONE) << auth_result_text(a.last);
    // Bytes 32 to 47 of the pairwise transient key are the temporal key; the 32 bytes before it
    // are the confirmation and encryption keys for the handshake itself.
    EXPECT_EQ(os.tk, bytes_t(st.ptk + 32, st.ptk + 48));
    EXPECT_EQ(st.gtk, os.gtks[0].second);
    EXPECT_EQ(st.gtk_id, 1);
    // Message 4 again installs nothing a second time.
    os.tk.clear();
    EXPECT_EQ(to_os(m4), AUTH_ERR_STATE);
    EXPECT_TRUE(os.tk.empty());

    ASSERT_EQ(auth_rekey_group(&a), AUTH_SENT);
    ASSERT_EQ(os.gtks.size(), 2u);
    EXPECT_EQ(os.gtks[1].first, 2u);
    ASSERT_EQ(to_station(&g2), SIM_SUPP_GROUP);
    EXPECT_EQ(st.gtk, os.gtks[1].second);
    EXPECT_EQ(st.gtk_id, 2);
    EXPECT_EQ(to_os(g2), AUTH_GROUP_DONE);
    EXPECT_EQ(auth_peer_find(&a, kSta)->state, AUTH_PEER_KEYED);
}

// What the OS refuses in message 2 and 4; no key goes in.
TEST_F(AuthenticatorTest, AMessageThatDoesNotHoldIsRefusedAndNothingIsInstalled)
{
    // One way to spoil message 2. A null spoil leaves the frame alone, and the wrong passphrase
    // alone makes it fail.
    struct refusal {
        const char *name;
        const char *pass;
        void (*spoil)(bytes_t &m2);
        auth_result want;
    };
    // Offsets in the frame: 1 is the packet type, 2 and 3 the body length, 5 and 6 the key
    // information, 16 the low byte of the replay counter, 98 the low byte of the key data length.
    // The fixed part is 99 bytes, so a cut to 90 falls inside it. Spoiling a finished frame also
    // breaks its MIC, so these results hold only while the length, format, state and replay checks
    // come before the MIC check.
    const refusal cases[] = {
        {"wrong passphrase", "wrong horse battery", nullptr, AUTH_ERR_MIC},
        {"cut short", kPass, [](bytes_t &m) { m.resize(90); }, AUTH_ERR_SHORT},
        {"stated length past the frame", kPass, [](bytes_t &m) { m[3] = UCHAR(m[3] + 1); }, AUTH_ERR_SHORT},
        {"key data length past the body", kPass, [](bytes_t &m) { m[98] = UCHAR(m[98] + 8); }, AUTH_ERR_SHORT},
        {"old replay counter", kPass, [](bytes_t &m) { m[16] = 0; }, AUTH_ERR_REPLAY},
        {"ack bit as if from an AP", kPass, [](bytes_t &m) { m[6] |= 0x80; }, AUTH_ERR_STATE},
        {"descriptor version 1", kPass, [](bytes_t &m) { m[6] = UCHAR((m[6] & 0xF8) | 1); }, AUTH_ERR_FORMAT},
        {"not a key frame", kPass, [](bytes_t &m) { m[1] = 0; }, AUTH_ERR_FORMAT},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        os.sent.clear();
        station(c.pass);
        // The same station starts over in each case, so a handshake left by the previous refusal
        // must not get in the way.
        ASSERT_EQ(auth_peer_start(&a, kSta, kRsne), AUTH_SENT);
        bytes_t m2;
        ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
        if (c.spoil)
            c.spoil(m2);
        EXPECT_EQ(to_os(m2), c.want) << auth_result_text(a.last);
        // Message 1 is the one send since the list was cleared. A second entry would mean the
        // refused message was answered.
        EXPECT_EQ(os.sent.size(), 1u) << "message 3 went out";
        EXPECT_TRUE(os.tk.empty());
    }
}

TEST_F(AuthenticatorTest, AnRsnElementOtherThanTheAssociationRequestsIsRefused)
{
    station(kPass);
    bytes_t asked = kRsne;
    asked[8] = 2; // the request asked for TKIP pairwise; message 2 says CCMP
    // The authenticator keeps this element and compares message 2's with it. The passphrase is
    // right and the MIC holds, so the difference in the element is the one reason for the refusal.
    ASSERT_EQ(auth_peer_start(&a, kSta, asked), AUTH_SENT);
    bytes_t m2;
    ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
    EXPECT_EQ(to_os(m2), AUTH_ERR_RSNE);
    EXPECT_EQ(os.sent.size(), 1u);
}

TEST_F(AuthenticatorTest, TheStationRefusesAnRsnElementOtherThanTheBeaconsInMessage3)
{
    bytes_t beacon = kRsne;
    // Changes the group suite from type 4 to type 2. The authenticator knows nothing of it and
    // still accepts message 2; the mismatch appears when the station compares message 3 with its
    // beacon.
    beacon[7] = 2;
    station(kPass, beacon);
    ASSERT_EQ(auth_peer_start(&a, kSta, kRsne), AUTH_SENT);
    bytes_t m2, m4;
    ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
    ASSERT_EQ(to_os(m2), AUTH_SENT);
    EXPECT_EQ(to_station(&m4), SIM_SUPP_BAD_RSNE);
    EXPECT_TRUE(m4.empty());
}

TEST_F(AuthenticatorTest, FramesOutOfTheHandshakeStartNothing)
{
    // An all-zero frame would also fail as a format error. Getting the peer error shows that the
    // station is looked up first.
    const bytes_t m(120, 0);
    EXPECT_EQ(auth_receive(&a, kSta, m.data(), m.size()), AUTH_ERR_PEER) << "a station with no handshake";
    station(kPass);
    ASSERT_EQ(auth_peer_start(&a, kSta, kRsne), AUTH_SENT);
    bytes_t m2, m4;
    ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
    ASSERT_EQ(to_os(m2), AUTH_SENT);
    ASSERT_EQ(to_station(&m4), SIM_SUPP_PAIRWISE);
    // Message 2 echoes the counter of message 1, and message 3 has since gone out under a newer
    // one, so the repeat is stale.
    EXPECT_EQ(to_os(m2), AUTH_ERR_REPLAY) << "message 2 again after message 3";
    // The station's message 4 was correct for the handshake that just ended. Removing the peer
    // must forget its keys, so nothing is installed from it.
    auth_peer_remove(&a, kSta);
    EXPECT_EQ(to_os(m4), AUTH_ERR_PEER) << "message 4 after the station left";
    EXPECT_TRUE(os.tk.empty());
}

// A message the station leaves unanswered goes again at each timeout under
// a new replay counter, the rest of it unchanged, up to the retry count;
// then the station is given up. An answer to any of its sends is taken.
TEST_F(AuthenticatorTest, AnUnansweredMessageGoesAgainThenTheStationIsGivenUp)
{
    enum step { MSG1, MSG3, GROUP };
    struct row {
        const char *name;
        step at;
        bool answer_first; // the station answers the first send after the resends
    };
    const row rows[] = {
        {"message 1, silent station", MSG1, false},
        {"message 3, silent station", MSG3, false},
        {"group message 1, silent station", GROUP, false},
        {"message 1, late answer to the first send", MSG1, true},
        {"message 3, late answer to the first send", MSG3, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        os.sent.clear();
        os.tk.clear();
        station(kPass);
        ASSERT_EQ(auth_peer_start(&a, kSta, kRsne), AUTH_SENT);
        bytes_t m2, m4, g2;
        if (r.at != MSG1) {
            ASSERT_EQ(to_station(&m2), SIM_SUPP_ANSWER);
            ASSERT_EQ(to_os(m2), AUTH_SENT);
        }
        if (r.at == GROUP) {
            ASSERT_EQ(to_station(&m4), SIM_SUPP_PAIRWISE);
            ASSERT_EQ(to_os(m4), AUTH_DONE);
            ASSERT_EQ(auth_next_deadline(&a), 0u) << "nothing awaited once keyed";
            ASSERT_EQ(auth_rekey_group(&a), AUTH_SENT);
        }
        // Index of the message under test, which is the last one sent. It is 0 for message 1, 1
        // for message 3 and 2 for the group message; the counts below build on it.
        const size_t first = os.sent.size() - 1;
        const bytes_t firstSend = os.sent[first];
        // The station hears the first send but its answer is late: it
        // answers after every resend went.
        bytes_t late;
        if (r.answer_first) {
            ASSERT_NE(to_station(&late), SIM_SUPP_MALFORMED);
        }
        std::vector<std::array<UCHAR, 6>> gaveUp;
        for (int resend = 1; resend <= a.retries; ++resend) {
            const ULONGLONG due = auth_next_deadline(&a);
            ASSERT_EQ(due, os.now + a.retry_timeout_ms);
            // One millisecond before the deadline nothing may go out, and at the deadline exactly
            // one more frame must. With first at 0 the list holds 1 frame before the first resend
            // and 2 after it.
            os.now = due - 1;
            EXPECT_EQ(auth_expire(&a, &gaveUp), AUTH_SENT);
            EXPECT_EQ(os.sent.size(), first + size_t(resend)) << "went again before its time";
            os.now = due;
            EXPECT_EQ(auth_expire(&a, &gaveUp), AUTH_SENT);
            ASSERT_EQ(os.sent.size(), first + size_t(resend) + 1);
            const bytes_t &again = os.sent.back();
            // Each resend raises the counter by one, so the third carries the first send's counter
            // plus 3.
            EXPECT_EQ(replay_of(again), replay_of(firstSend) + ULONGLONG(resend));
            ASSERT_EQ(again.size(), firstSend.size());
            // The nonce is the same; the key data may be wrapped afresh but
            // holds the same keys (the station takes it below).
            EXPECT_EQ(bytes_t(again.begin() + 17, again.begin() + 49),
                      bytes_t(firstSend.begin() + 17, firstSend.begin() + 49));
        }
        if (r.answer_first) {
            // This answer echoes the counter of the first send although newer ones have gone out
            // since. For message 1 it leads on to message 3, for message 3 it completes the
            // handshake.
            const auth_result got = to_os(late);
            EXPECT_EQ(got, r.at == MSG1 ? AUTH_SENT : AUTH_DONE) << auth_result_text(a.last);
            if (r.at == MSG1) {
                EXPECT_EQ(to_station(&m4), SIM_SUPP_PAIRWISE);
                EXPECT_EQ(to_os(m4), AUTH_DONE) << auth_result_text(a.last);
            }
            EXPECT_EQ(os.tk, bytes_t(st.ptk + 32, st.ptk + 48));
            EXPECT_EQ(auth_next_deadline(&a), 0u);
            auth_peer_remove(&a, kSta);
            continue;
        }
        // Every retry spent: at the next timeout the station is given up.
        os.now = auth_next_deadline(&a);
        EXPECT_EQ(auth_expire(&a, &gaveUp), AUTH_SENT);
        // The first send plus a.retries resends; giving up sends nothing more, removes the peer
        // and clears the deadline.
        EXPECT_EQ(os.sent.size(), first + size_t(a.retries) + 1) << "sent past the retry count";
        ASSERT_EQ(gaveUp.size(), 1u);
        EXPECT_EQ(std::memcmp(gaveUp[0].data(), kSta, 6), 0);
        EXPECT_EQ(auth_peer_find(&a, kSta), nullptr);
        EXPECT_EQ(auth_next_deadline(&a), 0u);
        // In the group row the pairwise key was installed by the handshake before the rekey, so it
        // is rightly there.
        if (r.at != GROUP) {
            EXPECT_TRUE(os.tk.empty());
        }
    }
}

// RFC 3394, 4.1: 128 bits of key data under a 128-bit KEK.
TEST(AuthenticatorWrap, MatchesThePublishedVector)
{
    // The wrapped output is one 8-byte block longer than the data: 16 bytes in, 24 out.
    UCHAR kek[16], data[16], out[24];
    for (int i = 0; i < 16; ++i) {
        kek[i] = UCHAR(i);
        data[i] = UCHAR(i * 0x11);
    }
    ASSERT_TRUE(auth_aes_wrap(kek, data, 16, out));
    const bytes_t want = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47, 0xAE, 0xF3, 0x4B, 0xD8,
                          0xFB, 0x5A, 0x7B, 0x82, 0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};
    EXPECT_EQ(bytes_t(out, out + 24), want);
    // 12 is long enough for one block but not a whole number of them, and 8 is a whole block but
    // fewer than the two the wrap needs, so each call tests one rule by itself.
    EXPECT_FALSE(auth_aes_wrap(kek, data, 12, out)) << "not a multiple of 8";
    EXPECT_FALSE(auth_aes_wrap(kek, data, 8, out)) << "shorter than two blocks";
}

} // namespace authenticator_test
