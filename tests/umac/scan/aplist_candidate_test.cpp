// The candidate filter, the ranking and the candidate list built from the
// scan table.
#include <algorithm>
#include <set>
#include "platform/ke.h"
#include "tests/umac/scan/aplist_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_ie.h"

namespace {

using AplistCandidateTest = AplistTest;

// BSS Load: station count 0, channel utilisation 50, capacity 0.
const UCHAR APLIST_CAND_BSSLOAD50[] = {11, 5, 0, 0, 50, 0, 0};

// Each row changes one thing about an otherwise qualifying entry (or the
// vap) and says whether the entry still qualifies.
TEST_F(AplistCandidateTest, FilterStepsInTurn)
{
    // The change callback edits either the fresh entry or the vap, so one table covers both sides
    // of the filter. checkCost is handed to find, which lets a row switch the cost limit off.
    struct row {
        const char *name;
        void (*change)(AplistTest *t, ieee80211_scan_entry *se);
        BOOLEAN checkCost;
        int found;
    };
    // Being marked basic is what matters: an entry that demands a rate the vap does not support
    // has to be dropped, not just ranked lower.
    static const UCHAR basic11[] = {1, 1, 0x96}; // 11 Mbps basic: not in the vap's set
    const row rows[] = {
        {"as built", [](AplistTest *, ieee80211_scan_entry *) {}, TRUE, 1},
        {"age just below the limit", [](AplistTest *, ieee80211_scan_entry *se) { se->se_timestamp -= 59999; }, TRUE, 1},
        {"age at the limit", [](AplistTest *, ieee80211_scan_entry *se) { se->se_timestamp -= 60000; }, TRUE, 0},
        {"cost 10", [](AplistTest *, ieee80211_scan_entry *se) { se->se_assoc_cost = 10; }, TRUE, 1},
        {"cost 11", [](AplistTest *, ieee80211_scan_entry *se) { se->se_assoc_cost = 11; }, TRUE, 0},
        {"cost 11 unchecked", [](AplistTest *, ieee80211_scan_entry *se) { se->se_assoc_cost = 11; }, FALSE, 1},
        {"penalty", [](AplistTest *, ieee80211_scan_entry *se) { se->se_penalty = 5; }, TRUE, 0},
        {"IBSS entry, infrastructure wanted", [](AplistTest *, ieee80211_scan_entry *se) { se->se_capinfo = 2; }, TRUE, 0},
        {"ESS entry, IBSS wanted",
         [](AplistTest *t, ieee80211_scan_entry *) { wlan_aplist_set_desired_bsstype(t->vap, 0); }, TRUE, 0},
        {"IBSS entry, IBSS wanted",
         [](AplistTest *t, ieee80211_scan_entry *se) {
             // Replaces the whole capability word, so the entry stops being an ESS entry as well
             // as becoming an IBSS one.
             se->se_capinfo = 2;
             wlan_aplist_set_desired_bsstype(t->vap, 0);
         },
         TRUE, 1},
        {"IBSS entry, either wanted",
         [](AplistTest *t, ieee80211_scan_entry *se) {
             se->se_capinfo = 2;
             // The value 2 accepts both kinds; the rows before it show 0 accepting the IBSS entry
             // and refusing the ESS one.
             wlan_aplist_set_desired_bsstype(t->vap, 2);
         },
         TRUE, 1},
        {"hidden SSID", [](AplistTest *, ieee80211_scan_entry *se) { AplistTest::set_ssid(se, ""); }, TRUE, 0},
        {"desired SSID equal",
         [](AplistTest *t, ieee80211_scan_entry *) {
             t->vap->vap_des_ssid[0].len = 3;
             std::memcpy(t->vap->vap_des_ssid[0].ssid, "net", 3);
         },
         TRUE, 1},
        {"desired SSID a prefix of the entry's",
         [](AplistTest *t, ieee80211_scan_entry *) {
             // Two bytes that match the start of the entry's name are not enough: the lengths must
             // agree too, otherwise "ne" would pick up the network "net".
             t->vap->vap_des_ssid[0].len = 2;
             std::memcpy(t->vap->vap_des_ssid[0].ssid, "ne", 2);
         },
         TRUE, 0},
        {"11ng entry, 11g allowed",
         [](AplistTest *t, ieee80211_scan_entry *se) {
             // The mode mask is matched by band family here: the bit that admits 11g also admits
             // the 11ng channel, while the 11a bit in a later row does not.
             se->se_chan = &t->chan_ng_;
             t->vap->vap_des_modes = 1 << 3;
         },
         TRUE, 1},
        {"11na entry, 11a allowed",
         [](AplistTest *t, ieee80211_scan_entry *se) {
             se->se_chan = &t->chan_na_;
             t->vap->vap_des_modes = 1 << 1;
         },
         TRUE, 1},
        {"11a entry, 11b allowed", [](AplistTest *t, ieee80211_scan_entry *) { t->vap->vap_des_modes = 1 << 2; }, TRUE, 0},
        {"11ng entry, 11a allowed",
         [](AplistTest *t, ieee80211_scan_entry *se) {
             se->se_chan = &t->chan_ng_;
             t->vap->vap_des_modes = 1 << 1;
         },
         TRUE, 0},
        {"basic rate the vap lacks", [](AplistTest *, ieee80211_scan_entry *se) { se->se_xrates = basic11; }, TRUE, 0},
        {"privacy AP, open vap", [](AplistTest *, ieee80211_scan_entry *se) { se->se_capinfo |= 0x10; }, TRUE, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rows alter the config, the mode mask and the desired SSID, so all three go back to their
        // starting state before each row. Without this, one row's restriction would decide the
        // next row's result.
        ieee80211_aplist_config_init(cfg);
        // With only bit 0 set the unchanged entry passes, whereas a mask holding just the 11b bit
        // refuses it.
        vap->vap_des_modes = 1;
        vap->vap_des_ssid[0].len = 0;
        // Entries pile up over the rows, so the number is taken from the current count to give
        // each one its own address.
        ieee80211_scan_entry *se = add_entry(static_cast<UCHAR>(entries_.size() + 1), 30);
        r.change(this, se);
        EXPECT_EQ(find(nullptr, 60000, r.checkCost), r.found);
        se->se_timestamp = 0; // aged out: the next row's entry stands alone
        se->se_assoc_cost = 0;
    }
}

TEST_F(AplistCandidateTest, BadApHoldEndsAfterSixSeconds)
{
    ieee80211_scan_entry *se = add_entry(1, 30);
    se->se_bad_ap_flags = 1;
    // Exactly 6000 ms old still counts as held; the limit is only passed at 6001 ms, which the
    // one-millisecond clock step below reaches.
    se->se_bad_ap_time = OS_GET_UPTIME_MS() - 6000;
    EXPECT_EQ(find(), 0);
    EXPECT_EQ(se->se_bad_ap_flags, 1u);
    plat_clock_advance_ms(1);
    // A single call both ends the hold and returns the entry: the mark and its time are cleared
    // while filtering, so no second scan is needed.
    EXPECT_EQ(find(), 1);
    EXPECT_EQ(se->se_bad_ap_flags, 0u);
    EXPECT_EQ(se->se_bad_ap_time, 0u);
}

TEST_F(AplistCandidateTest, FindReturnsTheFirstInTableOrderReferencedAndUnranked)
{
    // The first entry is penalised so that the search has to step over it. The second is weaker
    // than the third (10 against 40), so getting the second back proves that table order decides
    // and not signal.
    add_entry(1, 30)->se_penalty = 1;
    ieee80211_scan_entry *second = add_entry(2, 10);
    add_entry(3, 40);
    // A marker value: if find ranked its result, 777 would be overwritten.
    second->se_rank = 777;
    ieee80211_scan_entry *out = nullptr;
    ASSERT_EQ(find(&out), 1);
    EXPECT_EQ(out, second);
    // One reference belongs to the table and one to the caller, who must give it back as done
    // below.
    EXPECT_EQ(second->se_refcount, 2);
    EXPECT_EQ(second->se_rank, 777u);
    EXPECT_EQ(wlan_candidate_list_count(vap), 0u);
    ieee80211_scan_entry_remove_reference(out, "test", __LINE__);
    // Penalising every entry leaves nothing to find; the call must then return 0 and hand out no
    // pointer.
    for (auto &e : entries_)
        e->se_penalty = 1;
    out = nullptr;
    EXPECT_EQ(find(&out), 0);
    EXPECT_EQ(out, nullptr);
}

// 40 qualifying entries: the list keeps the first 32 met, best first, and
// holds one reference on each of them only.
TEST_F(AplistCandidateTest, FortyEntriesKeepTheFirstThirtyTwoSorted)
{
    for (UCHAR i = 1; i <= 40; ++i) {
        // Signals run from 7 to 26. Entries 19 and 39 both get 26, but 39 lies past the first 32,
        // so the list has a single best entry and entry 39 is lost despite its strength. The mark
        // value 2 does not keep an entry out, unlike the value 1 used for the hold.
        add_entry(i, static_cast<UCHAR>(7 + i % 20))->se_bad_ap_flags = 2;
    }
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0);
    std::vector<ieee80211_scan_entry *> got = list();
    ASSERT_EQ(got.size(), 32u);
    std::set<int> macs;
    for (ieee80211_scan_entry *se : got)
        macs.insert(se->se_macaddr[5]);
    // Lowest 1, highest 32 and 32 distinct values together prove that exactly the first 32 entries
    // were kept, with none listed twice.
    EXPECT_EQ(*macs.begin(), 1);
    EXPECT_EQ(*macs.rbegin(), 32);
    EXPECT_EQ(macs.size(), 32u);
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_GE(got[i - 1]->se_rank, got[i]->se_rank) << i;
    // The neighbour checks alone would also pass if every rank were equal; this rules that out.
    EXPECT_GT(got.front()->se_rank, got.back()->se_rank);
    EXPECT_EQ(got[0]->se_bad_ap_flags, 0u); // the best loses its mark
    EXPECT_EQ(got[1]->se_bad_ap_flags, 2u);
    // Kept entries carry the table's reference plus the list's. The eight that did not fit must be
    // back at 1, or they could never be freed.
    for (auto &e : entries_)
        EXPECT_EQ(e->se_refcount, e->se_macaddr[5] <= 32 ? 2 : 1) << int(e->se_macaddr[5]);
    // The index is zero-based, so 32 is the first one past the end and yields null.
    EXPECT_EQ(wlan_candidate_list_get(vap, 32), nullptr);
    EXPECT_NE(wlan_candidate_list_get(vap, 31), nullptr);
    wlan_candidate_list_free(vap);
    EXPECT_EQ(wlan_candidate_list_count(vap), 0u);
}

// A build over a list still held is refused: the list and its references
// stay as they were, nothing leaks.
TEST_F(AplistCandidateTest, BuildOverAHeldListIsRefused)
{
    ieee80211_scan_entry *a = add_entry(1, 30);
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0);
    ASSERT_EQ(wlan_candidate_list_count(vap), 1u);
    // The newcomer is stronger than the held entry, so a build that wrongly went ahead would show
    // up as a changed list.
    ieee80211_scan_entry *b = add_entry(2, 40);
    EXPECT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0x3FFEFFE3);
    EXPECT_EQ(wlan_candidate_list_count(vap), 1u);
    EXPECT_EQ(wlan_candidate_list_get(vap, 0), a);
    // Two references, not three: the refused build must neither take another on the held entry nor
    // drop the one the list owns.
    EXPECT_EQ(a->se_refcount, 2);
    EXPECT_EQ(b->se_refcount, 1);
    wlan_candidate_list_free(vap);
    // Once the list is freed the same call succeeds, and the stronger entry, 40 against 30, now
    // comes first.
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0);
    EXPECT_EQ(list(), (std::vector<ieee80211_scan_entry *>{b, a}));
    // The detach in TearDown releases the held list.
}

TEST_F(AplistCandidateTest, NoCandidateClearsOnlyStaleBadMarks)
{
    // This entry gets a mark but no time. A time left at zero counts as long past, so its mark is
    // cleared just like the stale one.
    ieee80211_scan_entry *unset = add_entry(1, 30);
    ieee80211_scan_entry *fresh = add_entry(2, 30);
    ieee80211_scan_entry *stale = add_entry(3, 30);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    unset->se_bad_ap_flags = 1;
    fresh->se_bad_ap_flags = 1;
    fresh->se_bad_ap_time = now - 100;
    stale->se_bad_ap_flags = 1;
    // 7000 ms is beyond the six-second hold, while the 100 ms of the fresh entry is well inside
    // it.
    stale->se_bad_ap_time = now - 7000;
    ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, 0, nullptr), 0); // nothing qualifies
    // Finding no candidate is not an error: the build returns 0 and the caller has to look at the
    // count.
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0);
    EXPECT_EQ(wlan_candidate_list_count(vap), 0u);
    EXPECT_EQ(unset->se_bad_ap_flags, 0u);
    EXPECT_EQ(fresh->se_bad_ap_flags, 1u);
    EXPECT_EQ(fresh->se_bad_ap_time, now - 100);
    EXPECT_EQ(stale->se_bad_ap_flags, 0u);
    EXPECT_EQ(stale->se_bad_ap_time, 0u);
}

TEST_F(AplistCandidateTest, InterpolateBetweenAndBeyondThePoints)
{
    // Points must run from the highest input to the lowest, as they do here. Inputs above the
    // first point or below the last take that point's value.
    const ieee80211_candidate_point pts[] = {{35, 7}, {25, 5}, {15, 3}, {10, 2}, {5, 2}};
    struct row {
        LONG a, want;
    };
    // Between points the line is followed and the fraction dropped: 26 gives 5.2 and so 5, 24
    // gives 4.8 and so 4. Rounding to nearest would turn the latter into 5.
    for (row r : {row{100, 7}, row{35, 7}, row{30, 6}, row{26, 5}, row{24, 4}, row{5, 2}, row{4, 2}, row{-50, 2}}) {
        SCOPED_TRACE(r.a);
        EXPECT_EQ(ieee80211_candidate_interpolate(r.a, pts, 5), r.want);
    }
    // Truncation toward zero on a falling stretch with negative values.
    const ieee80211_candidate_point neg[] = {{0, 0}, {-10, -7}};
    // The weighted sum is divided once: (0 * 5 + -7 * 5) / 10 = -35 / 10 = -3. Adding a separately
    // truncated step to the lower point would give -7 + 3 = -4 instead, and flooring would also
    // give -4.
    EXPECT_EQ(ieee80211_candidate_interpolate(-5, neg, 2), -3);
}

TEST_F(AplistCandidateTest, RankWithAndWithoutTheCurrentAp)
{
    // All three have the same signal, so any difference in rank comes only from their relation to
    // the current AP.
    ieee80211_scan_entry *cur = add_entry(1, 30);
    ieee80211_scan_entry *other = add_entry(2, 30);
    ieee80211_scan_entry *alone = add_entry(3, 30);
    // 11a curve: x = 30 - 6 + 6 for the current AP, 30 - 6 - 6 for others.
    ieee80211_candidate_rank(vap, cur, cur);
    ieee80211_candidate_rank(vap, other, cur);
    ieee80211_candidate_rank(vap, alone, nullptr);
    EXPECT_EQ(cur->se_rank, 30511u);   // x 30
    EXPECT_EQ(other->se_rank, 26580u); // x 18
    EXPECT_EQ(alone->se_rank, 30503u); // x 24

    // Channel utilisation 50: current 0, others 110, without a current 50.
    for (ieee80211_scan_entry *se : {cur, other, alone})
        se->se_bssload = APLIST_CAND_BSSLOAD50;
    ieee80211_candidate_rank(vap, cur, cur);
    ieee80211_candidate_rank(vap, other, cur);
    ieee80211_candidate_rank(vap, alone, nullptr);
    // The current AP has 60 taken off its load, and 50 - 60 stops at zero instead of wrapping in
    // an unsigned field. Another AP gets 60 added, 50 + 60 = 110, when there is a current AP to
    // compare with.
    EXPECT_EQ(cur->se_chan_load, 0u);
    EXPECT_EQ(other->se_chan_load, 110u);
    EXPECT_EQ(alone->se_chan_load, 50u);

    // A BSS Load element too short to hold the utilisation byte counts as none.
    std::vector<UCHAR> shortLoad = {11, 2, 0, 0};
    // The length byte of 2 covers only the station count, so the parser must go by the length and
    // not read on for the utilisation.
    alone->se_bssload = shortLoad.data();
    ieee80211_candidate_rank(vap, alone, nullptr);
    EXPECT_EQ(alone->se_chan_load, 0u);
    // The vector dies with this test body while the entry lives on in the fixture, so the pointer
    // must not stay behind.
    alone->se_bssload = nullptr;
}

// RSSI 0 without a current AP gives x = -6, below every point of the
// curves of 11a, 11b, 11g and both HT20 modes: their last value.
TEST_F(AplistCandidateTest, RssiZeroScoresTheLastCurveValue)
{
    struct row {
        const char *name;
        ieee80211_channel *chan;
        ULONG mode;
        ULONG rank;
    };
    const row rows[] = {
        {"11a", &chan_a_, IEEE80211_MODE_11A, 0},
        {"11b", &chan_b_, IEEE80211_MODE_11B, 1},
        {"11g", &chan_g_, IEEE80211_MODE_11G, 1},
        {"11na", &chan_na_, IEEE80211_MODE_11NA_HT20, 0},
        {"11ng", &chan_ng_, IEEE80211_MODE_11NG_HT20, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The curve is chosen by mode, so a channel that mapped to another mode would test the
        // wrong curve; the row stops here in that case.
        ASSERT_EQ(ieee80211_chan2mode(r.chan), r.mode);
        ieee80211_scan_entry *se = add_entry(static_cast<UCHAR>(entries_.size() + 1), 0, r.chan);
        se->se_avgrssi = 0;
        // Several rows expect rank 0, so a non-zero start shows that the rank was really written.
        se->se_rank = 999;
        ieee80211_candidate_rank(vap, se, nullptr);
        EXPECT_EQ(se->se_rank, r.rank);
    }
}

TEST_F(AplistCandidateTest, RecentAssociationFailureScalesTheScore)
{
    ieee80211_scan_entry *se = add_entry(1, 30);
    struct row {
        ULONG ago;
        ULONG rank;
        UCHAR flagAfter;
    };
    // The score grows linearly over 8192 ms after a failure: at 4096 ms, 30503 * 4096 / 8192 =
    // 15251, at 8191 ms 30499. At 8192 ms the full score returns and the flag is cleared.
    for (row r : {row{4096, 15251, 1}, row{0, 0, 1}, row{8191, 30499, 1}, row{8192, 30503, 0}}) {
        SCOPED_TRACE(r.ago);
        // Set again in each round, because ranking clears the flag once the period is over.
        se->se_assoc_fail = 1;
        se->se_assoc_fail_time = OS_GET_UPTIME_MS() - r.ago;
        ieee80211_candidate_rank(vap, se, nullptr);
        EXPECT_EQ(se->se_rank, r.rank);
        EXPECT_EQ(se->se_assoc_fail, r.flagAfter);
    }
}

// Equal rank: the AP on the less loaded channel comes first, whichever
// order the table holds them in.
TEST_F(AplistCandidateTest, EqualRankGoesToTheLowerLoad)
{
    static const UCHAR load20[] = {11, 5, 0, 0, 20, 0, 0};
    static const UCHAR load80[] = {11, 5, 0, 0, 80, 0, 0};
    ieee80211_scan_entry *busy = add_entry(1, 30);
    // The quiet entry sits between two busy ones, so the sort has to get the tie right against
    // both an earlier and a later neighbour.
    ieee80211_scan_entry *quiet = add_entry(2, 30);
    ieee80211_scan_entry *busy2 = add_entry(3, 30);
    busy->se_bssload = load80;
    quiet->se_bssload = load20;
    busy2->se_bssload = load80;
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, nullptr, 60000), 0);
    std::vector<ieee80211_scan_entry *> got = list();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], quiet);
    EXPECT_EQ(got[0]->se_rank, got[1]->se_rank);
    // With no current AP the load is the plain utilisation, without the 60 added or taken off.
    EXPECT_EQ(quiet->se_chan_load, 20u);
    EXPECT_EQ(busy->se_chan_load, 80u);
    // As the current AP the busy one leads on score, its load lowered by 60.
    wlan_candidate_list_free(vap);
    // The earlier list had to be freed first, since a build over a held list is refused. As the
    // current AP, the busy entry is scored at x 30 against 18 for the others, so the load
    // tie-break no longer comes into play.
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, busy, 60000), 0);
    EXPECT_EQ(list().front(), busy);
    EXPECT_EQ(busy->se_chan_load, 20u);
}

// The port's filter hook and the security parsers run outside the table's
// spin lock, at the caller's level, and the hook can refuse an entry.
TEST_F(AplistCandidateTest, HookRunsOutsideTheTableLock)
{
    struct hook_state {
        std::vector<KIRQL> irqls;
        std::vector<ULONG> rssis;
        ieee80211_scan_entry *refuse = nullptr;
    };
    // Static, like the handler table below, so both outlive the test body for as long as the vap
    // may hold their addresses. The assignment that follows clears what an earlier run in the same
    // process left.
    static hook_state state;
    state = hook_state{};
    static ieee80211_tsp_handler_table table{};
    // The plus sign turns the captureless lambda into a plain function pointer, which can then be
    // stored in the slot. As it cannot capture, it reaches the state through its first argument,
    // the pointer given at registration.
    table.slots[4] = reinterpret_cast<PVOID>(+[](PVOID arg, ieee80211_scan_entry *se, ULONG rssi) -> int {
        static_cast<hook_state *>(arg)->irqls.push_back(KeGetCurrentIrql());
        static_cast<hook_state *>(arg)->rssis.push_back(rssi);
        // Non-zero accepts the entry, zero refuses it.
        return se != static_cast<hook_state *>(arg)->refuse;
    });
    wlan_vap_register_ccx_hooks(vap, &state, &table);
    ieee80211_scan_entry *cur = add_entry(1, 25);
    ieee80211_scan_entry *refused = add_entry(2, 40);
    state.refuse = refused;
    ASSERT_EQ(wlan_candidate_list_build(vap, TRUE, cur, 60000), 0);
    EXPECT_EQ(list(), (std::vector<ieee80211_scan_entry *>{cur}));
    // One call per entry, the refused one included.
    ASSERT_EQ(state.irqls.size(), 2u);
    // Holding a spin lock raises the level to DISPATCH_LEVEL, so seeing PASSIVE_LEVEL inside the
    // hook shows that the table lock is not held.
    for (KIRQL l : state.irqls)
        EXPECT_EQ(l, PASSIVE_LEVEL);
    // Both calls get 25, although the refused entry has a signal of 40: the value passed is that
    // of the current AP, not of the entry under test.
    EXPECT_EQ(state.rssis, (std::vector<ULONG>{25, 25}));
    wlan_vap_register_ccx_hooks(vap, nullptr, nullptr);
}

// ---- Security match ----
const UCHAR APLIST_CAND_RSN[] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                                 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
const UCHAR APLIST_CAND_WPA[] = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                                 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};
// The length byte agrees with the six bytes present, so the element is too short inside and does
// not overrun its buffer. The parser must refuse it, and the entry must then fail to match.
const UCHAR APLIST_CAND_RSN_SHORT[] = {0x30, 0x04, 0x01, 0x00, 0x00, 0x0F};

TEST_F(AplistCandidateTest, SecurityMatchTable)
{
    // RSN_FLAG: privacy as the security settings mark it (the vap's flag word).
    enum vap_kind { OPEN, WEP, WEP_EXCLUDE, WPA, RSN, RSN_FLAG, WPS_OPEN };
    struct row {
        const char *name;
        vap_kind kind;
        int privacy;
        const UCHAR *rsn;
        const UCHAR *wpa;
        int match;
    };
    const row rows[] = {
        {"open vap, open AP", OPEN, 0, nullptr, nullptr, 1},
        {"open vap, privacy AP", OPEN, 1, nullptr, nullptr, 0},
        {"open vap, RSN AP", OPEN, 1, APLIST_CAND_RSN, nullptr, 0},
        {"WEP vap, privacy AP", WEP, 1, nullptr, nullptr, 1},
        {"WEP vap, open AP", WEP, 0, nullptr, nullptr, 1},
        {"WEP vap excluding unencrypted, open AP", WEP_EXCLUDE, 0, nullptr, nullptr, 0},
        {"RSN vap, open AP", RSN, 0, nullptr, nullptr, 0},
        {"RSN vap, RSN AP", RSN, 1, APLIST_CAND_RSN, nullptr, 1},
        {"RSN vap, WPA-only AP", RSN, 1, nullptr, APLIST_CAND_WPA, 0},
        {"RSN vap, mixed AP", RSN, 1, APLIST_CAND_RSN, APLIST_CAND_WPA, 1},
        {"RSN vap, broken RSN element", RSN, 1, APLIST_CAND_RSN_SHORT, nullptr, 0},
        {"WPA vap, WPA AP", WPA, 1, nullptr, APLIST_CAND_WPA, 1},
        {"WPA vap, mixed AP", WPA, 1, APLIST_CAND_RSN, APLIST_CAND_WPA, 1},
        {"WPA vap, RSN-only AP", WPA, 1, APLIST_CAND_RSN, nullptr, 0},
        {"WPS on, open vap, RSN AP", WPS_OPEN, 1, APLIST_CAND_RSN, nullptr, 1},
        {"RSN settings, RSN AP", RSN_FLAG, 1, APLIST_CAND_RSN, nullptr, 1},
        {"RSN settings, open AP", RSN_FLAG, 0, nullptr, nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The vap is shared by all rows, and the parsers and cases below only fill in their own
        // settings. Clearing the ciphers, the privacy flag, WPS and parameter 31 first keeps one
        // row from deciding the next.
        vap->vap_rsn = ieee80211_rsn_info{};
        vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        vap->vap_wps_enabled = 0;
        wlan_set_param(vap, 31, 0);
        switch (r.kind) {
        case OPEN: vap->vap_rsn.authmodes = IEEE80211_AUTHMODE_DEFAULT; break;
        case WPS_OPEN:
            vap->vap_rsn.authmodes = IEEE80211_AUTHMODE_DEFAULT;
            // WPS differs from the open case only by this flag, which lets an otherwise open vap
            // match a protected AP so that it can be set up.
            vap->vap_wps_enabled = 1;
            break;
        // Parameter 31 is the sole difference from plain WEP, hence the fall-through: with it set,
        // an AP without privacy is refused, without it accepted.
        case WEP_EXCLUDE: wlan_set_param(vap, 31, 1); [[fallthrough]];
        case WEP:
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            vap->vap_rsn.authmodes = IEEE80211_AUTHMODE_DEFAULT;
            vap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_WEP;
            break;
        case RSN:
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            // The vap takes its settings from the same element the matching AP rows advertise, so
            // the two sides agree by construction. ASSERT stops the test if parsing fails, as the
            // match would then mean nothing.
            ASSERT_EQ(ieee80211_parse_rsn(vap, APLIST_CAND_RSN, &vap->vap_rsn), 0);
            break;
        case RSN_FLAG:
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            ASSERT_EQ(ieee80211_parse_rsn(vap, APLIST_CAND_RSN, &vap->vap_rsn), 0);
            break;
        case WPA:
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            ASSERT_EQ(ieee80211_parse_wpa(vap, APLIST_CAND_WPA, &vap->vap_rsn), 0);
            break;
        }
        // Both sides are reduced to true or false, so any non-zero return counts as a match.
        EXPECT_EQ(ieee80211_candidate_security_match(vap, r.privacy, r.rsn, r.wpa) != 0, r.match != 0);
    }
    vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
    wlan_set_param(vap, 31, 0);
}

} // namespace
