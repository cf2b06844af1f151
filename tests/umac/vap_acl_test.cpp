// The MAC access-control list of an AP vap.
#include "tests/umac/vap_fixture.h"

namespace {

// Checks which stations an AP vap's address list admits under each policy, and what becomes of
// that list when it is flushed, detached and used again. The fixture creates one access-point vap
// per test, and each test fills the list itself. Policy changes keep the entries, so a test can
// add once and then walk through the policies.
class VapAclTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        vap = create(IEEE80211_M_HOSTAP);
        ASSERT_NE(vap, nullptr);
    }
    ieee80211vap *vap = nullptr;
};

// ACL_B differs from A in the first byte alone and C in the last alone, so a match on part of an
// address would show.
const UCHAR A[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x05};
const UCHAR ACL_B[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0x05}; // A's bucket
const UCHAR C[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x06};

TEST_F(VapAclTest, PoliciesAdmitAndRefuse)
{
    struct {
        int policy;
        int a, b, c;
    } cases[] = {{IEEE80211_ACL_OPEN, 1, 1, 1}, {IEEE80211_ACL_ALLOW, 1, 0, 0}, {IEEE80211_ACL_DENY, 0, 1, 1}};
    EXPECT_EQ(wlan_acl_add(vap, A), 0);
    for (auto c : cases) {
        EXPECT_EQ(ieee80211_acl_set_policy(vap, static_cast<ULONG>(c.policy)), 0);
        EXPECT_EQ(ieee80211_acl_check(vap, A), c.a) << c.policy;
        EXPECT_EQ(ieee80211_acl_check(vap, ACL_B), c.b) << "same bucket, told apart; policy " << c.policy;
        EXPECT_EQ(ieee80211_acl_check(vap, C), c.c) << c.policy;
    }
    // The value 3 is refused here, while wlan_set_acl_policy takes it as the flush command.
    EXPECT_EQ(ieee80211_acl_set_policy(vap, 3), IEEE80211_E_INVAL);
}

TEST_F(VapAclTest, DuplicatesFlushDetachAndWps)
{
    EXPECT_EQ(wlan_acl_add(vap, A), 0);
    EXPECT_EQ(wlan_acl_add(vap, A), IEEE80211_E_ALREADY);
    EXPECT_EQ(wlan_acl_add(vap, ACL_B), 0);
    ieee80211_acl_set_policy(vap, IEEE80211_ACL_ALLOW);
    vap->vap_wps_enabled = 1;
    EXPECT_EQ(ieee80211_acl_check(vap, C), 1) << "WPS admits everyone";
    vap->vap_wps_enabled = 0;
    EXPECT_EQ(wlan_set_acl_policy(vap, 3), 0); // flush
    EXPECT_EQ(ieee80211_acl_check(vap, A), 0) << "allow-list empty: everyone refused";
    ieee80211_acl_set_policy(vap, IEEE80211_ACL_DENY);
    EXPECT_EQ(ieee80211_acl_check(vap, A), 1) << "deny-list empty: everyone admitted";
    ieee80211_acl_set_policy(vap, IEEE80211_ACL_ALLOW);
    EXPECT_EQ(wlan_set_acl_policy(vap, 4), 0); // detach
    EXPECT_EQ(ieee80211_acl_check(vap, A), 1) << "no list";
    // With the list detached there is nothing to flush or detach, so both calls report an error
    // instead of success.
    EXPECT_EQ(ieee80211_acl_flush(vap), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_acl_detach(vap), IEEE80211_E_ALREADY);
    EXPECT_EQ(wlan_set_acl_policy(vap, -1), 0);
    EXPECT_EQ(wlan_acl_add(vap, C), 0) << "the list comes back on first use";
}

} // namespace
