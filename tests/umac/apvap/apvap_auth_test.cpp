// Authentication at the access point: the status decision, the port's
// report, shared key with its challenge, and a station starting over.
#include <functional>
#include "tests/umac/apvap/apvap_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace apvap_auth_test {
using namespace apvap_fx;

constexpr ULONG kOpen = 1u << IEEE80211_AUTH_OPEN, kShared = 1u << IEEE80211_AUTH_SHARED;

// The station reads answer, the port is told report. They differ in one row, "stations refused":
// 14 goes over the air and 37 to the port.
struct auth_row {
    const char *name;
    std::function<void(ApVapTest *)> setup;
    USHORT alg, seq;
    USHORT answer;  // status of the authentication frame sent back
    USHORT report;  // status of slot 8
    ULONG ieee80211_vap_stats::*counter;
};

const auth_row kAuthRows[] = {
    {"open, sequence 1", nullptr, 0, 1, 0, 0, nullptr},
    {"open, sequence 2", nullptr, 0, 2, 14, 14, nullptr},
    {"shared key not allowed", nullptr, 1, 1, 13, 13, nullptr},
    {"open while only shared key is allowed", [](ApVapTest *t) { t->ap->vap_rsn.authmodes = kShared; }, 0, 1, 13, 13,
     nullptr},
    {"refused by the access-control list",
     [](ApVapTest *t) {
         // The list holds STA1 under a deny policy. The entry stays listed after the row; the loop
         // sets the policy back to open, which ignores the list.
         ASSERT_EQ(wlan_acl_add(t->ap, STA1), 0);
         ASSERT_EQ(ieee80211_acl_set_policy(t->ap, IEEE80211_ACL_DENY), 0);
     },
     0, 1, 37, 37, &ieee80211_vap_stats::is_rx_acl},
    {"stations refused", [](ApVapTest *t) { t->ap->vap_ic_flags |= 0x4000000; }, 0, 1, 14, 37,
     &ieee80211_vap_stats::is_rx_auth_refused},
    {"the most stations associated", [](ApVapTest *t) { t->ap->vap_max_sta = t->ap->vap_sta_assoc = 1; }, 0, 1, 17,
     17, nullptr},
    {"unknown algorithm", nullptr, 5, 1, 13, 13, &ieee80211_vap_stats::is_rx_auth_unsupported},
};

TEST_F(ApVapTest, AuthenticationStatusDecision)
{
    ASSERT_EQ(ieee80211_acl_attach(ap), 0);
    for (const auth_row &r : kAuthRows) {
        SCOPED_TRACE(r.name);
        // Undoes the row that leaves only shared key allowed; done before the setup so that a
        // setup can override it.
        ap->vap_rsn.authmodes = kOpen;
        if (r.setup)
            r.setup(this);
        const ieee80211_vap_stats before = ap->vap_stats;
        sent.clear();
        inds.clear();
        calls.clear();
        rx(apvap_mgmt(FC_AUTH, ap->vap_myaddr, STA1, bssid(), apvap_auth_body(r.alg, r.seq, 0)));
        ASSERT_EQ(sent_of(FC_AUTH).size(), 1u);
        // Offsets after the 24-byte header: algorithm 24, sequence 26, status 28. The answer's
        // sequence is one above the request's on refusal too: sequence 2 is answered with 3 and
        // status 14.
        EXPECT_EQ(apvap_get16(sent_of(FC_AUTH)[0], 26), r.seq + 1);
        EXPECT_EQ(apvap_get16(sent_of(FC_AUTH)[0], 28), r.answer);
        ASSERT_EQ(inds.size(), 1u);
        EXPECT_EQ(inds[0].slot, 8);
        EXPECT_EQ(inds[0].status, r.report);
        // The node follows the reported status: a refused station must leave none behind.
        EXPECT_EQ(node_of(STA1) != nullptr, r.report == 0);
        if (r.counter) {
            EXPECT_EQ(ap->vap_stats.*r.counter, before.*r.counter + 1);
        }
        drop(STA1);
        ap->vap_ic_flags &= ~0x4000000u;
        ap->vap_max_sta = ap->vap_sta_assoc = 0;
        ieee80211_acl_set_policy(ap, IEEE80211_ACL_OPEN);
    }
}

// Adds the two halves of a shared-key exchange: challenge_for() sends sequence 1 and returns the
// text, answer() sends a text back. Both empty sent and inds first, so the checks that follow see
// the reaction to the last frame alone.
class ApVapSharedKeyTest : public ApVapTest {
protected:
    void SetUp() override
    {
        ApVapTest::SetUp();
        if (HasFatalFailure())
            return;
        ap->vap_rsn.authmodes = kOpen | kShared;
        ap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    }
    // Sequence 1; the challenge the AP sent with sequence 2.
    std::vector<UCHAR> challenge_for(const UCHAR *sta)
    {
        sent.clear();
        inds.clear();
        rx(apvap_mgmt(FC_AUTH, ap->vap_myaddr, sta, bssid(), apvap_auth_body(1, 1, 0)));
        auto frames = sent_of(FC_AUTH);
        // 32 is the 24-byte header, 6 bytes of fixed fields and 2 of element header; then come 128
        // bytes of text, 160 in all. Another shape yields an empty vector, which the callers catch
        // by asserting a size of 128.
        if (frames.size() != 1 || frames[0].size() < 32 + 128 || frames[0][30] != 16 || frames[0][31] != 128)
            return {};
        EXPECT_EQ(apvap_get16(frames[0], 24), 1);
        EXPECT_EQ(apvap_get16(frames[0], 26), 2);
        EXPECT_EQ(apvap_get16(frames[0], 28), 0);
        return std::vector<UCHAR>(frames[0].begin() + 32, frames[0].begin() + 32 + 128);
    }
    void answer(const UCHAR *sta, const std::vector<UCHAR> &text, USHORT seq = 3)
    {
        std::vector<UCHAR> body = apvap_auth_body(1, seq, 0);
        std::vector<UCHAR> e = apvap_ie(16, text);
        body.insert(body.end(), e.begin(), e.end());
        sent.clear();
        inds.clear();
        rx(apvap_mgmt(FC_AUTH, ap->vap_myaddr, sta, bssid(), body));
    }
};

TEST_F(ApVapSharedKeyTest, ChallengeAnsweredRightOrWrong)
{
    const struct {
        const char *name;
        // Byte 77 lies well inside the text, so a comparison of just its first bytes would miss
        // the change.
        int flip;     // byte of the challenge changed, -1 none
        USHORT seq;
        USHORT status;
        bool stays;
    } rows[] = {
        {"the challenge returned", -1, 3, 0, true},
        {"one byte differs", 77, 3, 15, false},
        {"sequence 5", -1, 5, 14, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> text = challenge_for(STA1);
        ASSERT_EQ(text.size(), 128u);
        // Sequence 1 must not be reported yet; the single report comes with the outcome of the
        // answer.
        ASSERT_TRUE(inds.empty()) << "the port hears of the first frame of a shared-key exchange";
        if (r.flip >= 0)
            text[r.flip] ^= 0x01;
        answer(STA1, text, r.seq);
        ASSERT_EQ(sent_of(FC_AUTH).size(), 1u);
        EXPECT_EQ(apvap_get16(sent_of(FC_AUTH)[0], 26), r.seq + 1);
        EXPECT_EQ(apvap_get16(sent_of(FC_AUTH)[0], 28), r.status);
        ASSERT_EQ(inds.size(), 1u);
        EXPECT_EQ(inds[0].status, r.status);
        ieee80211_node *ni = node_of(STA1);
        EXPECT_EQ(ni != nullptr, r.stays);
        if (ni && r.status == 0) {
            // Success authorises the node here already, with no association having taken place.
            EXPECT_NE(ieee80211_node_is_authorized(ni), 0);
        }
        drop(STA1);
    }
}

// The challenge comes from the system's random source: two exchanges at the
// same instant of the clock get unrelated challenges.
TEST_F(ApVapSharedKeyTest, ChallengesDoNotFollowTheClock)
{
    const std::vector<UCHAR> a = challenge_for(STA1);
    const std::vector<UCHAR> b = challenge_for(STA2);
    ASSERT_EQ(a.size(), 128u);
    ASSERT_EQ(b.size(), 128u);
    EXPECT_NE(a, b);
    size_t same = 0;
    for (size_t i = 0; i < a.size(); ++i)
        same += a[i] == b[i];
    // Random texts agree by chance in 128 / 256, about half a byte, so a limit of 16 leaves ample
    // room against a false alarm.
    EXPECT_LT(same, 16u) << "challenges share most of their bytes";
    // The comparisons above would also pass for two texts each filled with a single, different
    // byte; this one rules that out for a.
    EXPECT_NE(a, std::vector<UCHAR>(128, a[0]));
}

// A station that authenticates again with sequence 1 is removed first and
// the port is told (slot 12, reason 8) before the new exchange.
TEST_F(ApVapTest, KnownStationStartingOverLeavesFirst)
{
    open_auth(STA1);
    ieee80211_node *first = node_of(STA1);
    ASSERT_NE(first, nullptr);
    calls.clear();
    inds.clear();
    rx(apvap_mgmt(FC_AUTH, ap->vap_myaddr, STA1, bssid(), apvap_auth_body(0, 1, 0)));
    // The removal arrives in calls and the result of the new authentication in inds; checking both
    // sizes shows one notice of each kind.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 12);
    EXPECT_EQ(calls[0].status, 8);
    EXPECT_EQ(0, std::memcmp(calls[0].mac, STA1, 6));
    ASSERT_EQ(inds.size(), 1u);
    EXPECT_EQ(inds[0].status, 0);
    EXPECT_NE(node_of(STA1), nullptr);
}

} // namespace apvap_auth_test
