// The AP-list configuration: defaults, the desired-BSSID and excluded lists,
// and how they decide which scan entries may be joined.
#include "tests/umac/scan/aplist_fixture.h"

namespace {

using AplistConfigTest = AplistTest;

// The only address that switches on accept-any: the tests expect it as the single default entry,
// and a value one bit away counts as an ordinary address.
const UCHAR APLIST_CFG_BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Changes both lists and two settings, then runs init again on the attached configuration. The
// desired list and BSS type must return to their defaults, while the excluded list and the
// ignore-all flag survive.
TEST_F(AplistConfigTest, DefaultsAndInitKeepTheExcludedList)
{
    EXPECT_EQ(wlan_aplist_get_desired_bssid_count(vap), 1);
    UCHAR *b = nullptr;
    ASSERT_EQ(wlan_aplist_get_desired_bssid(vap, 0, &b), 0);
    EXPECT_EQ(std::memcmp(b, APLIST_CFG_BCAST, 6), 0);
    EXPECT_EQ(ieee80211_aplist_get_accept_any_bssid(cfg), 1);
    EXPECT_EQ(cfg->des_bss_type, 1u);
    EXPECT_EQ(cfg->rssi_offset, 6u);
    EXPECT_EQ(cfg->bad_ap_timeout, 6000u);

    const UCHAR one[6] = {2, 0, 0, 0, 0, 9};
    ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, 1, one), 0);
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 1, one), 0);
    ASSERT_EQ(wlan_aplist_set_ignore_all_macaddress(vap, 1), 0);
    ASSERT_EQ(wlan_aplist_set_desired_bsstype(vap, 0), 0);
    ieee80211_aplist_config_init(cfg);
    EXPECT_EQ(wlan_aplist_get_desired_bssid_count(vap), 1);
    // This line proves the reset. The count was 1 before init as well, but the list then held
    // 02:..:09, which leaves accept-any at 0.
    EXPECT_EQ(ieee80211_aplist_get_accept_any_bssid(cfg), 1);
    EXPECT_EQ(cfg->des_bss_type, 1u);
    EXPECT_EQ(wlan_aplist_get_exc_macaddress_count(vap), 1);
    EXPECT_EQ(cfg->ignore_all_macaddress, 1u);

    // A second attach and a detach of nothing are refused.
    EXPECT_EQ(ieee80211_aplist_config_attach(&vap->vap_aplist_config, osb), 0x3FFEFFE3);
    // Detach takes the address of the slot, so an empty slot is a valid argument and gets the same
    // code as a repeated attach.
    PVOID none = nullptr;
    EXPECT_EQ(ieee80211_aplist_config_detach(&none), 0x3FFEFFE3);
    EXPECT_EQ(ieee80211_candidate_list_detach(&none), 0x3FFEFFE3);
}

TEST_F(AplistConfigTest, AttachWithoutMemory)
{
    PVOID slot = nullptr;
    // The failure is armed afresh before each attach. The slot must still be null afterwards,
    // because a caller would otherwise detach something that was never built.
    plat_fail_at("mem", 1);
    EXPECT_EQ(ieee80211_aplist_config_attach(&slot, osb), 0x3FFFFF66);
    EXPECT_EQ(slot, nullptr);
    plat_fail_at("mem", 1);
    EXPECT_EQ(ieee80211_candidate_list_attach(&slot, vap, &table_, nullptr, osb), 0x3FFFFF66);
    EXPECT_EQ(slot, nullptr);
}

// Each row sets a desired list and then asks whether the entry 02:..:05
// qualifies.
TEST_F(AplistConfigTest, DesiredBssidListDecidesWhichEntriesPass)
{
    const UCHAR mine[6] = {2, 0, 0, 0, 0, 5};
    const UCHAR other[6] = {2, 0, 0, 0, 0, 6};
    const UCHAR nearBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    // The addresses are given as pointers so that a row can repeat one; the loop flattens them for
    // the setter. The last two fields are the expected accept-any flag and the expected result of
    // find().
    struct row {
        const char *name;
        std::vector<const UCHAR *> list;
        int rc;
        int acceptAny;
        int found;
    };
    const row rows[] = {
        {"count 0 lets nothing pass", {}, 0, 0, 0},
        {"only another BSSID", {other}, 0, 0, 0},
        {"a group address one last byte short of broadcast", {nearBcast}, 0, 0, 0},
        {"the entry's BSSID", {other, mine}, 0, 0, 1},
        {"broadcast first", {APLIST_CFG_BCAST, other}, 0, 1, 1},
        {"broadcast last of eight",
         {other, other, other, other, other, other, other, APLIST_CFG_BCAST},
         0,
         1,
         1},
    };
    // One entry serves all rows, so a change in find() can only come from the list just set.
    add_entry(5, 30);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The setter takes a count and addresses packed six bytes apart: {other, mine} becomes 12
        // bytes with the match at offset 6, so a search that stops at the first address fails that
        // row.
        std::vector<UCHAR> flat;
        for (const UCHAR *b : r.list)
            flat.insert(flat.end(), b, b + 6);
        ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, static_cast<ULONG>(r.list.size()), flat.data()), r.rc);
        EXPECT_EQ(wlan_aplist_get_desired_bssid_count(vap), static_cast<int>(r.list.size()));
        EXPECT_EQ(ieee80211_aplist_get_accept_any_bssid(cfg), r.acceptAny);
        // Eight rows is the longest list the setter accepts, and the getter is given no size, so a
        // smaller array could be overrun.
        UCHAR copy[8][6] = {};
        EXPECT_EQ(wlan_aplist_get_desired_bssid_list(vap, copy), static_cast<int>(r.list.size()));
        // An empty vector may return a null data(), which memcmp must not be given even for zero
        // bytes.
        if (!flat.empty()) {
            EXPECT_EQ(std::memcmp(copy, flat.data(), flat.size()), 0);
        }
        EXPECT_EQ(find(), r.found);
    }
}

TEST_F(AplistConfigTest, OversizedListsAndBadIndexesAreRefused)
{
    const UCHAR two[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, 2, two), 0);
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 2, two), 0);
    // Room for nine addresses, not for 0x10001 (65537), so the count has to be refused before
    // anything is copied.
    UCHAR big[9 * 6] = {};
    // Nine, and a count that a 16-bit narrowing would turn into 1.
    for (ULONG count : {9ul, 0x10001ul}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(wlan_aplist_set_desired_bssid_list(vap, count, big), 0x7FFFFFFB);
        // A refused call leaves the earlier two addresses in force instead of clearing or
        // truncating the list.
        EXPECT_EQ(wlan_aplist_get_desired_bssid_count(vap), 2);
        EXPECT_EQ(ieee80211_aplist_get_accept_any_bssid(cfg), 0);
    }
    // The excluded list is the shorter one: five is already too many here, though the desired list
    // takes eight.
    for (ULONG count : {5ul, 0x10001ul}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(wlan_aplist_set_exc_macaddress_list(vap, count, big), 0x7FFFFFFB);
        EXPECT_EQ(wlan_aplist_get_exc_macaddress_count(vap), 2);
    }
    UCHAR exc[4][6] = {};
    EXPECT_EQ(wlan_aplist_get_exc_macaddress_list(vap, exc), 2);
    // Compares the contents too, since a partial copy from the zeroed buffer could leave the count
    // at 2.
    EXPECT_EQ(std::memcmp(exc, two, 12), 0);

    struct idx {
        int index;
        int rc;
    };
    // With two addresses stored, 1 is the last valid index and 2 is one past it. The most negative
    // value has 1 in its low 16 bits, so it would pass a check made after narrowing.
    for (idx i : {idx{1, 0}, idx{2, 0x7FFFFFFB}, idx{-1, 0x7FFFFFFB}, idx{-0x7FFFFFFF, 0x7FFFFFFB}}) {
        SCOPED_TRACE(i.index);
        UCHAR *p = nullptr;
        EXPECT_EQ(wlan_aplist_get_desired_bssid(vap, i.index, &p), i.rc);
        EXPECT_EQ(ieee80211_aplist_get_exc_macaddress(cfg, i.index, &p), i.rc);
        if (i.rc == 0) {
            // The excluded-list getter wrote p last, so this checks that list; index 1 starts at
            // byte 6.
            EXPECT_EQ(std::memcmp(p, two + 6, 6), 0);
        }
    }
}

// The transmitter address, not the BSSID, is checked against the excluded
// list; ignore-all refuses everything.
TEST_F(AplistConfigTest, ExcludedAddressesAndIgnoreAll)
{
    // add_entry gives both addresses the same value. Changing the BSSID's last byte makes them
    // differ, so each exclusion below can match only one of them.
    ieee80211_scan_entry *se = add_entry(5, 30);
    se->se_bssid[5] = 0x77;
    const UCHAR bssid[6] = {2, 0, 0, 0, 0, 0x77};
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 1, bssid), 0);
    EXPECT_EQ(find(), 1);
    // The transmitter address comes second, so the check has to look beyond the first excluded
    // address.
    const UCHAR both[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 5};
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 2, both), 0);
    EXPECT_EQ(find(), 0);
    // Count 0 with a null pointer empties the list, and the entry qualifies again.
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 0, nullptr), 0);
    EXPECT_EQ(find(), 1);
    // The excluded list is empty at this point, so the refusal comes from the flag alone.
    ASSERT_EQ(wlan_aplist_set_ignore_all_macaddress(vap, 1), 0);
    EXPECT_EQ(find(), 0);
}

} // namespace
