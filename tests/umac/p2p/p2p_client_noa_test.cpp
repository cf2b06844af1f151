// What frames from the group owner change in the client's view of its
// absences: taken only under a new index, cleared when the attribute goes.
#include <gtest/gtest.h>
#include <vector>
#include "sim/sim_p2p.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"

namespace {

using bytes = std::vector<UCHAR>;

// A NoA attribute body: index, CTWindow/OppPS byte, descriptors.
bytes noa_body(UCHAR index, UCHAR ctwindow, bool oppps, std::initializer_list<ieee80211_p2p_noa_desc> descs)
{
    // OppPS goes in bit 7 above the CTWindow, so 10 with OppPS on gives 0x8A. The window must stay
    // below 128 or it would set that bit itself.
    bytes b = {index, static_cast<UCHAR>(ctwindow | (oppps ? 0x80 : 0))};
    for (const ieee80211_p2p_noa_desc &d : descs) {
        b.push_back(d.type_count);
        // Each value goes out low byte first, so a descriptor takes 13 bytes and 30000 starts with
        // 0x30, 0x75.
        for (ULONG v : {d.duration, d.interval, d.start_time})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<UCHAR>(v >> (8 * i)));
    }
    return b;
}

TEST(P2pClientNoaTake, SequenceOfFramesFromTheGroupOwner)
{
    // The steps share one record, so their order matters. Index 5 is accepted again after the
    // attribute was gone because known had dropped to 0; without that gap it would count as a
    // repeat, as index 3 does in the second step. Losing the attribute reports an OppPS change
    // only if OppPS was on, and the drop of the CTWindow from 10 is not flagged at all.
    struct Step {
        const char *what;
        bool has_noa;
        UCHAR index, ctwindow;
        bool oppps;
        ULONG descs;
        // expected
        ULONG refresh, oppps_changed, oppps_value, ctwindow_changed, ctwindow_value, known, count;
    } steps[] = {
        {"first NoA", true, 3, 10, true, 1, 1, 1, 1, 1, 10, 1, 1},
        {"same index, other descriptors", true, 3, 20, false, 2, 0, 0, 0, 0, 0, 1, 1},
        {"new index, same CTWindow and OppPS", true, 4, 10, true, 2, 1, 0, 0, 0, 0, 1, 2},
        {"OppPS off", true, 5, 10, false, 2, 1, 1, 0, 0, 0, 1, 2},
        {"attribute gone", false, 0, 0, false, 0, 1, 0, 0, 0, 0, 0, 0},
        {"still gone", false, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"back under the old index", true, 5, 0, true, 0, 1, 1, 1, 0, 0, 1, 0},
        {"gone with OppPS on", false, 0, 0, false, 0, 1, 1, 0, 0, 0, 0, 0},
    };
    ieee80211_p2p_noa stored = {};
    ULONG known = 0;
    const ieee80211_p2p_noa_desc d = {255, {}, 30000, 102400, 5000};
    for (const Step &s : steps) {
        bytes body;
        if (s.has_noa) {
            body = s.descs == 2 ? noa_body(s.index, s.ctwindow, s.oppps, {d, d})
                   : s.descs == 1 ? noa_body(s.index, s.ctwindow, s.oppps, {d})
                                  : noa_body(s.index, s.ctwindow, s.oppps, {});
        }
        // Left uninitialised on purpose of the checks below: the update has to write each field
        // compared here, even when nothing changed.
        wlan_p2p_client_noa_change c;
        // A null body stands for a frame without the attribute, and the descriptor count is then
        // 0.
        wlan_p2p_client_noa_update(&stored, &known, s.has_noa ? body.data() : nullptr,
                                   static_cast<UCHAR>(s.descs), &c);
        EXPECT_EQ(c.refresh, s.refresh) << s.what;
        EXPECT_EQ(c.oppps_changed, s.oppps_changed) << s.what;
        EXPECT_EQ(c.oppps, s.oppps_value) << s.what;
        EXPECT_EQ(c.ctwindow_changed, s.ctwindow_changed) << s.what;
        EXPECT_EQ(c.ctwindow, s.ctwindow_value) << s.what;
        EXPECT_EQ(known, s.known) << s.what;
        EXPECT_EQ(stored.count, s.count) << s.what;
    }
    // The last step removed the attribute while OppPS was on, so the stored byte must have lost
    // that bit too.
    EXPECT_EQ(stored.ctwindow_oppps, 0);
}

} // namespace

namespace {

// A group owner's NoA as a peer writes it: taken, and what the group owner
// would refuse of its own never reaches the client's schedule.
TEST(P2pClientNoaTake, PeerNoaReachesTheScheduleValidated)
{
    // Two of the four descriptors must be dropped: the second repeats twice with an interval of 0,
    // and the fourth is absent for 50000 out of every 40000. The third also has interval 0 but
    // occurs once, so it needs none.
    const sim_bytes body = sim_p2p_noa_encode(9, 15, true,
                                              {{255, 30000, 102400, 4000}, {2, 30000, 0, 1000}, {1, 8000, 0, 9000},
                                               {3, 50000, 40000, 7000}});
    ieee80211_p2p_noa stored = {};
    ULONG known = 0;
    wlan_p2p_client_noa_change c;
    wlan_p2p_client_noa_update(&stored, &known, body.data(), 4, &c);
    ASSERT_EQ(c.refresh, 1u);
    EXPECT_EQ(c.ctwindow, 15);
    EXPECT_EQ(c.oppps, 1);
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    const ULONG n = wlan_p2p_client_noa_to_reqs(&stored, 102400, 0, reqs);
    ASSERT_EQ(n, 3u) << "the CTWindow, the endless and the one-shot absence";
    EXPECT_EQ(reqs[0].type, 1u);
    EXPECT_EQ(reqs[1].start, 4000u);
    EXPECT_EQ(reqs[2].start, 9000u);
    // Skips the CTWindow entry and passes just the two absences to the group owner's own check.
    // The assertion on n above keeps n - 1 from wrapping.
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(n - 1, reqs + 1), 0);
}

TEST(P2pClientNoaTake, PortItemsIntoTheRecord)
{
    ieee80211_p2p_noa noa = {};
    noa.index = 3;
    noa.ctwindow_oppps = (10 << 1) | 1;
    // Times are in milliseconds and come out in microseconds, with starts added to the last
    // argument: 5 becomes 1000000 + 5000 = 1005000. The endless item gets the 102400 passed in as
    // its interval, and the fifth item is cut off.
    const wlan_p2p_noa_item items[5] = {{1, 0, 5, 20}, {255, 0, 0, 30}, {2, 0, 1, 2}, {3, 0, 2, 3}, {4, 0, 3, 4}};
    wlan_p2p_client_noa_from_items(&noa, 5, items, 102400, 1000000);
    ASSERT_EQ(noa.count, 4u) << "at most four";
    EXPECT_EQ(noa.index, 3);
    EXPECT_EQ(noa.ctwindow_oppps, (10 << 1) | 1);
    EXPECT_EQ(noa.desc[0].type_count, 1);
    EXPECT_EQ(noa.desc[0].duration, 20000u);
    EXPECT_EQ(noa.desc[0].start_time, 1005000u);
    EXPECT_EQ(noa.desc[1].interval, 102400u);
    EXPECT_EQ(noa.desc[3].start_time, 1002000u);
    // With zero items the null pointer is acceptable, and the four earlier descriptors no longer
    // count.
    wlan_p2p_client_noa_from_items(&noa, 0, nullptr, 102400, 0);
    EXPECT_EQ(noa.count, 0u);
}

TEST(P2pClientPower, CtwindowAtStart)
{
    const ULONG b = 100 * 1024;
    EXPECT_EQ(wlan_p2p_client_power_ctwin_ms(10), 10u);
    EXPECT_EQ(wlan_p2p_client_power_ctwin_ms(8), 8u);
    // The input is in units of 1024 microseconds, and the result is rounded down: 100 gives 102.4,
    // hence 102, while 10 gives 10.24 and stays 10.
    EXPECT_EQ(wlan_p2p_client_power_ctwin_ms(100), 102u);
    // Elapsed time is counted in whole milliseconds since the last multiple of the beacon
    // interval. At 10999 that is 10, still inside a 10 ms window with 0 left; at 11000 it is 11
    // and outside. So left being 0 does not mean the window is over, and a result of 2 means it
    // cannot be told.
    struct Case {
        ULONGLONG tsf;
        ULONG bintval, ctwin_ms;
        int present;
        ULONG left;
    } cases[] = {
        {5 * b + 3000, b, 10, 1, 7},
        {5 * b + 10999, b, 10, 1, 0},
        {5 * b + 11000, b, 10, 0, 0},
        {5 * b + 50000, b, 0, 0, 0},
        {0x1234567890ull, 0, 10, 2, 0}, // no beacon interval yet
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a call that leaves it unwritten fails.
        ULONG left = 99;
        EXPECT_EQ(wlan_p2p_client_power_in_ctwindow(c.tsf, c.bintval, c.ctwin_ms, &left), c.present) << c.tsf;
        EXPECT_EQ(left, c.left) << c.tsf;
    }
}

TEST(P2pClientPower, TbttPlan)
{
    // The end phase is armed 2 ms before the window closes: 100000 + 20000 - 2000 = 118000. At
    // 116500 only 1500 remain until that point, so nothing is planned. In the wrap case the sum
    // overflows 32 bits to 13904, which is below now, so time left has to come from an unsigned
    // difference and not from comparing the two values.
    struct Case {
        const char *what;
        ULONG tbtt, now, ctwin_ms;
        ULONG post, end_phase, arm_at;
    } cases[] = {
        {"CTWindow 8 ms: TBTT only", 100000, 100000, 8, 1, 0, 0},
        {"CTWindow 20 ms on time", 100000, 100100, 20, 1, 1, 118000},
        {"late: under 2 ms left", 100000, 116500, 20, 0, 0, 0},
        {"past the end", 100000, 130000, 20, 0, 0, 0},
        {"across the TSF wrap", 0xFFFFF000u, 0xFFFFF000u, 20, 1, 1, 0xFFFFF000u + 18000},
    };
    for (const Case &c : cases) {
        wlan_p2p_client_power_tbtt_plan p;
        wlan_p2p_client_power_plan_tbtt(c.tbtt, c.now, c.ctwin_ms, &p);
        EXPECT_EQ(p.post_tbtt, c.post) << c.what;
        EXPECT_EQ(p.ctwin_end, c.end_phase) << c.what;
        EXPECT_EQ(p.arm_at, c.arm_at) << c.what;
    }
}

TEST(P2pClientPower, AccessCategories)
{
    const ULONG want_ac[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    for (ULONG tid = 0; tid < 8; ++tid)
        EXPECT_EQ(wlan_p2p_client_power_tid_ac(tid), want_ac[tid]) << tid;
    // The flag bits run opposite to the category numbers: 0x1 belongs to category 3 and 0x8 to
    // category 0.
    EXPECT_TRUE(wlan_p2p_client_power_tid_uapsd(7, 0x1));
    EXPECT_FALSE(wlan_p2p_client_power_tid_uapsd(5, 0x1));
    EXPECT_TRUE(wlan_p2p_client_power_tid_uapsd(3, 0x8));
    EXPECT_TRUE(wlan_p2p_client_power_tid_uapsd(2, 0x4));
    // The choice goes 3, 2, 0, 1, not by plain number: 0xC holds categories 0 and 1 and yields 0.
    // With no flag set the result is also 0, so that value alone does not show that category 0 is
    // enabled.
    struct Case {
        ULONG flags, ac;
    } cases[] = {{0xF, 3}, {0xE, 2}, {0xC, 0}, {0x4, 1}, {0x0, 0}, {0x6, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_client_power_trigger_ac(c.flags), c.ac) << c.flags;
}

} // namespace
