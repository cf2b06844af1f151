// The group owner's absence rules, its beacon grid, the announced record
// and the power-save machine's decisions; the client's view of a group
// owner's announced absences.
#include <gtest/gtest.h>
#include <cstring>
#include "umac/ieee80211_var.h"
#include "sim/sim_p2p.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"

namespace {

// Checks the power-save decisions by calling functions on plain values, with no device, clock or
// group owner object behind them. Requests built by absence() go through the rules, the rebasing
// and the record builder, while NoA records built by announced() go the other way, into the
// requests a client schedules. Most tests walk a table of inputs and expected results, so a new
// rule usually means a new row. No state is shared between tests, but inside some of them a record
// or request array carries over from one call to the next, so the order of those steps matters.
ieee80211_p2p_go_schedule_req absence(UCHAR count, ULONG duration, ULONG interval, ULONG start = 0)
{
    ieee80211_p2p_go_schedule_req r = {};
    r.type = 0;
    r.count = count;
    r.duration = duration;
    r.interval = interval;
    r.start = start;
    return r;
}

// Rows marked 0 are accepted. The interval rules bind only when the count is above 1: a single
// absence passes with interval 0 or 10, though its duration is 50000, while count 2 needs an
// interval longer than the duration.
TEST(P2pGoPsRules, EachRequestIsCheckedAlone)
{
    // The span limit is tried from both sides. 254 x 0x00900000 is 2397044736, past 2^31, and is
    // refused; 2 x 0x3FFFFFFF is 0x7FFFFFFE and passes. 200 x 0x40000000 is a multiple of 2^32, so
    // a 32-bit product would come out as 0 and look harmless: the check must not multiply in 32
    // bits. Count 255 has no end and so no span, which is why it passes with the same long
    // interval.
    struct Case {
        const char *what;
        ULONG type;
        UCHAR count;
        ULONG duration, interval;
        int want;
    } cases[] = {
        {"periodic", 0, 10, 30000, 102400, 0},
        {"presence refused", 1, 10, 30000, 102400, IEEE80211_E_INVAL},
        {"interval equal to duration", 0, 2, 30000, 30000, IEEE80211_E_INVAL},
        {"interval shorter than duration", 0, 2, 30000, 20000, IEEE80211_E_INVAL},
        {"interval 0 with count 2", 0, 2, 30000, 0, IEEE80211_E_INVAL},
        {"interval 0 and duration 0 endless", 0, 255, 0, 0, IEEE80211_E_INVAL},
        {"single absence with interval 0", 0, 1, 50000, 0, 0},
        {"single absence with a short interval", 0, 1, 50000, 10, 0},
        {"single absence of half the TSF", 0, 1, 0x7FFFFFFF, 0, IEEE80211_E_INVAL},
        {"single absence just below", 0, 1, 0x7FFFFFFE, 0, 0},
        {"bounded set past the span", 0, 254, 30000, 0x00900000, IEEE80211_E_INVAL},
        {"count x interval past 32 bits", 0, 200, 30000, 0x40000000, IEEE80211_E_INVAL},
        {"bounded set just inside", 0, 2, 30000, 0x3FFFFFFF, 0},
        {"endless with a long interval", 0, 255, 30000, 0x40000000, 0},
    };
    for (const Case &c : cases) {
        // absence() always fills in type 0, so the row's type has to be written afterwards for the
        // presence row to test anything.
        ieee80211_p2p_go_schedule_req r = absence(c.count, c.duration, c.interval);
        r.type = c.type;
        EXPECT_EQ(wlan_p2p_go_ps_check_req(&r), c.want) << c.what;
    }
}

// A set is accepted or refused as a whole, and only the first n entries are looked at: the bad
// request at index 2 does no harm while n is 2.
TEST(P2pGoPsRules, OneBadRequestRefusesTheSet)
{
    ieee80211_p2p_go_schedule_req reqs[5] = {absence(255, 30000, 102400), absence(1, 5000, 0),
                                             absence(2, 30000, 30000), absence(3, 1000, 2000),
                                             absence(3, 1000, 2000)};
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(2, reqs), 0);
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(3, reqs), IEEE80211_E_INVAL);
    // An empty set is valid and its null pointer is not read; this is how a NoA is removed.
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(0, nullptr), 0);
    // With the bad entry replaced, all five requests are valid alone, so the refusal of five below
    // can come only from their number.
    reqs[2] = absence(3, 1000, 2000);
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(4, reqs), 0);
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(5, reqs), IEEE80211_E_INVAL) << "more than four";
}

// The result is the next multiple of the interval that is at least 5000 µs ahead, cut to 32 bits.
// With b = 102400, a TSF of 97400 is exactly 5000 away and gives 102400; 97401 is 4999 away and
// gives 204800.
TEST(P2pGoPsGrid, NextTbttKeepsItsMargin)
{
    const ULONG b = 100 * 1024;
    // In the row with interval 1024 the next TBTT is 1021 µs away, so one interval is added and
    // 2048 is returned, although that is still only 2045 away. The margin is therefore not
    // guaranteed for intervals shorter than it. With interval 0 there is nothing to divide by, and
    // the answer is simply the TSF plus the margin, wrapped to 32 bits.
    struct Case {
        ULONGLONG tsf;
        ULONG bintval;
        ULONG want;
    } cases[] = {
        {0, b, b},
        {1000, b, b},
        {b - 5001, b, b},
        {b - 5000, b, b},        // exactly the margin away: kept
        {b - 4999, b, 2 * b},    // closer: one later
        {b - 1, b, 2 * b},
        {b, b, 2 * b},
        {10ull * b + 7, b, 11 * b},
        {0x100000000ull + 3, 1024, 2048}, // low 32 bits; one step past the margin only
        {123456, 0, 123456 + 5000}, // no beacon interval yet: no grid
        {0xFFFFFFFFFFull, 0, static_cast<ULONG>(0xFFFFFFFFFFull + 5000)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_GO_next_tbtt_at(c.tsf, c.bintval), c.want) << "tsf " << c.tsf << " bintval " << c.bintval;
}

// The offset shifts the TBTTs earlier, to k x b - offset. With b = 102400 and offset 1000, a TSF
// of 307300 lies past 3b but before 4b - 1000 = 408600, so the last TBTT is 3b - 1000 = 306200. A
// TSF exactly on a TBTT counts as that TBTT.
TEST(P2pGoPsGrid, LastTbttFollowsTheTsfOffset)
{
    const ULONG b = 100 * 1024;
    struct Case {
        ULONGLONG tsf;
        ULONG offset;
        ULONG want;
    } cases[] = {
        {3 * b + 100, 0, 3 * b},
        {3 * b, 0, 3 * b},
        {3 * b + 100, 1000, 4 * b - 1000 - b},         // grid moved back by the offset
        {4 * b - 500, 1000, 4 * b - 1000},              // already past the moved TBTT
        {4 * b - 1000, 1000, 4 * b - 1000},             // exactly on it
    };
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_go_ps_tbtt_at(c.tsf, b, c.offset), c.want) << "tsf " << c.tsf << " offset " << c.offset;
    // Without an interval the TSF itself comes back, and the offset is ignored rather than
    // subtracted.
    EXPECT_EQ(wlan_p2p_go_ps_tbtt_at(777777, 0, 0), 777777u);
    EXPECT_EQ(wlan_p2p_go_ps_tbtt_at(777777, 0, 1000), 777777u);
}

// The priority is the item's place in the input plus one, not its place in the output: item 1 has
// duration 0 and is skipped, yet item 2 still gets priority 3. Once four requests are filled, the
// rest are dropped without an error, here the sixth item.
TEST(P2pGoPsRequests, PortItemsKeepTheirPositions)
{
    const wlan_p2p_noa_item items[6] = {
        {1, 0, 10, 20}, {2, 0, 0, 0}, {3, 0, 30, 40}, {255, 0, 0, 5}, {4, 0, 1, 2}, {5, 0, 7, 8},
    };
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    // Item times are in milliseconds and become microseconds on top of the given base: a start of
    // 10 with base 5000000 gives 5010000, and a duration of 20 gives 20000.
    const ULONG n = wlan_p2p_GO_noa_items_to_reqs(6, items, 102400, 5000000, reqs);
    ASSERT_EQ(n, 4u);
    const struct {
        UCHAR priority, count;
        ULONG duration, start;
    } want[4] = {{1, 1, 20000, 5010000}, {3, 3, 40000, 5030000}, {4, 255, 5000, 5000000}, {5, 4, 2000, 5001000}};
    for (ULONG i = 0; i < n; ++i) {
        EXPECT_EQ(reqs[i].type, 0u) << i;
        EXPECT_EQ(reqs[i].priority, want[i].priority) << i;
        EXPECT_EQ(reqs[i].count, want[i].count) << i;
        EXPECT_EQ(reqs[i].duration, want[i].duration) << i;
        EXPECT_EQ(reqs[i].interval, 102400u) << i;
        EXPECT_EQ(reqs[i].start, want[i].start) << i;
    }
    // The single item passed here is the one with duration 0, so an input that is not empty can
    // still yield no requests.
    EXPECT_EQ(wlan_p2p_GO_noa_items_to_reqs(1, items + 1, 102400, 0, reqs), 0u);
}

// Each absence is widened by 5000 µs on both sides: start 100000 with duration 20000 becomes 95000
// with 30000. Count, priority and interval are taken over as given, unlike the port's items, whose
// priority comes from their position.
TEST(P2pGoPsRequests, ResourceManagerItemsWidenTheAbsence)
{
    wlan_p2p_resmgr_noa_item items[5] = {};
    items[0] = {3, 7, 100000, 20000, 50000};
    items[1] = {255, 2, 2000, 1, 102400}; // start wraps below 0
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ASSERT_EQ(wlan_p2p_GO_resmgr_items_to_reqs(2, items, reqs), 2);
    EXPECT_EQ(reqs[0].priority, 7);
    EXPECT_EQ(reqs[0].count, 3);
    EXPECT_EQ(reqs[0].start, 95000u);
    EXPECT_EQ(reqs[0].duration, 30000u);
    EXPECT_EQ(reqs[0].interval, 50000u);
    // The start wraps modulo 2^32 to 4294964296, which still means 3000 µs before 0 on a 32-bit
    // TSF; clamping it to 0 would shorten the lead.
    EXPECT_EQ(reqs[1].start, 2000u - 5000u);
    EXPECT_EQ(reqs[1].duration, 10001u);
    // Too many items are an error here, whereas the port's conversion keeps the first four.
    EXPECT_EQ(wlan_p2p_GO_resmgr_items_to_reqs(5, items, reqs), -1);
}

// Bit 0 of ctwindow_oppps is OppPS and the seven bits above it are the CTWindow. Building replaces
// the descriptors and raises the index, but must leave this byte alone, since it is set through
// other functions.
TEST(P2pGoPsRecord, BuildRaisesTheIndexAndKeepsCtwindow)
{
    ieee80211_p2p_noa noa = {};
    noa.index = 255;
    noa.ctwindow_oppps = (10 << 1) | 1;
    // The record starts out with more descriptors than the new set has, so leftovers from the old
    // set would show.
    noa.count = 3;
    noa.desc[2].duration = 99;
    const ieee80211_p2p_go_schedule_req reqs[2] = {absence(1, 5000, 0, 777), absence(255, 30000, 102400, 888)};
    wlan_p2p_go_ps_build_noa(&noa, 2, reqs);
    EXPECT_EQ(noa.index, 0) << "the index wraps";
    EXPECT_EQ(noa.ctwindow_oppps, (10 << 1) | 1);
    ASSERT_EQ(noa.count, 2u);
    EXPECT_EQ(noa.desc[0].type_count, 1);
    EXPECT_EQ(noa.desc[0].start_time, 777u);
    EXPECT_EQ(noa.desc[1].type_count, 255);
    EXPECT_EQ(noa.desc[1].duration, 30000u);
    EXPECT_EQ(noa.desc[1].interval, 102400u);
    EXPECT_EQ(noa.desc[2].duration, 0u) << "a dropped descriptor is cleared";

    wlan_p2p_noa_report rep;
    wlan_p2p_noa_fill_report(&noa, 0x12345678, &rep);
    EXPECT_EQ(rep.tsf, 0x12345678u);
    EXPECT_EQ(rep.index, 0);
    EXPECT_EQ(rep.oppps, 1);
    EXPECT_EQ(rep.ctwindow, 10);
    EXPECT_EQ(rep.num_descs, 2);
    EXPECT_EQ(rep.desc[1].count, 255u);
    EXPECT_EQ(rep.desc[1].start_time, 888u);
    // rep still holds the values of the first report, so the comparison with zeros shows that each
    // field is overwritten; even the TSF passed in is left out.
    wlan_p2p_noa_fill_report(nullptr, 0x12345678, &rep);
    const wlan_p2p_noa_report zero = {};
    EXPECT_EQ(std::memcmp(&rep, &zero, sizeof rep), 0) << "no NoA reports all zeros";
}

// From the port's items to the beacon's P2P IE, read by a peer's codec.
TEST(P2pGoPsRecord, PortAbsencesAsPeersReadThem)
{
    // The empty middle item is skipped, leaving two absences. On the base 2048000 their starts
    // become 2058000 and 2098000, the values expected in the attribute below.
    const wlan_p2p_noa_item items[3] = {{255, 0, 10, 30}, {0, 0, 0, 0}, {1, 0, 50, 20}};
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    const ULONG n = wlan_p2p_GO_noa_items_to_reqs(3, items, 102400, 2048000, reqs);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(wlan_p2p_go_ps_check_reqs(n, reqs), 0);
    ieee80211_p2p_noa noa = {};
    // The CTWindow change raises the index from 0 to 1 and the build raises it to 2, which is the
    // index the peer reads.
    ASSERT_EQ(wlan_p2p_go_ps_noa_set_ctwindow(&noa, 12, 102400), 1);
    wlan_p2p_go_ps_build_noa(&noa, n, reqs);
    UCHAR attr[64];
    // The attribute writer is given no buffer size, so the length is checked before it writes.
    ASSERT_LE(ieee80211_p2p_noa_attr_len(&noa), sizeof attr);
    const ULONG alen = static_cast<ULONG>(ieee80211_p2p_add_noa_attr(attr, &noa, 0) - attr);
    UCHAR ie[128];
    const ULONG ilen = wlan_p2p_GO_compose_p2p_ie(ie, sizeof ie, P2P_GO_IE_BEACON, nullptr, 0, attr, alen);
    ASSERT_GT(ilen, 0u);

    // The IE is read back with the simulator's own parser and compared with its own encoder, so a
    // mistake made in the driver's encoding is not repeated on the checking side.
    sim_bytes payload;
    bool present = false;
    std::string why;
    ASSERT_TRUE(sim_p2p_gather(ie, ilen, SIM_P2P_OUI_TYPE, &payload, &present, &why)) << why;
    std::vector<sim_p2p_attr> attrs;
    ASSERT_TRUE(sim_p2p_attrs(payload, &attrs, &why)) << why;
    ASSERT_EQ(attrs.size(), 1u);
    ASSERT_EQ(attrs[0].id, SIM_P2P_NOA);
    const sim_bytes want = sim_p2p_noa_encode(2, 12, false, {{255, 30000, 102400, 2058000}, {1, 20000, 102400, 2098000}});
    EXPECT_EQ(attrs[0].body, want);
}

// Only endless requests are moved, by whole periods, so that their start stays within half the
// 32-bit TSF range of the present and before and after remain distinguishable. The return value is
// the number of requests moved.
TEST(P2pGoPsRecord, EndlessStartsAreRebasedOnThePeriodGrid)
{
    const ULONG interval = 102400;
    ieee80211_p2p_go_schedule_req reqs[2] = {absence(255, 30000, interval, 1000), absence(5, 1000, 2000, 42)};
    ULONG deadline = 0;
    // This TBTT lies 777 µs and three periods past the deadline of the first start. 0x7C000000 is
    // 20316 periods and 16384 µs, so the start moves on by 20319 periods and ends 17161 µs behind
    // the TBTT.
    const ULONG last = 1000 + 0x7C000000u + 3 * interval + 777;
    EXPECT_EQ(wlan_p2p_go_ps_rebase_reqs(2, reqs, last, &deadline), 1u);
    EXPECT_LE(last - reqs[0].start, interval - 1) << "the last period begun at or before the TBTT";
    EXPECT_EQ((reqs[0].start - 1000) % interval, 0u) << "still on its own grid";
    EXPECT_EQ(deadline, reqs[0].start + 0x7C000000u);
    EXPECT_EQ(reqs[1].start, 42u) << "a bounded set is left alone";
    // Across the 32-bit wrap of the TSF.
    reqs[0].start = 0xFFFFF000u;
    // The start is 4096 µs before the wrap and the TBTT 200709 after it. Unsigned subtraction
    // still gives 204805, two periods and 5 µs, so the new start is 200704.
    EXPECT_EQ(wlan_p2p_go_ps_rebase_reqs(1, reqs, 0xFFFFF000u + 2 * interval + 5, &deadline), 1u);
    EXPECT_EQ(reqs[0].start, 0xFFFFF000u + 2 * interval);
    // A start still ahead stays where it is.
    reqs[0].start = 5000000;
    // The TBTT is 1000000 µs before the start, which in unsigned terms looks like an enormous
    // distance ahead; the difference has to be judged by its sign. The marker value 1 shows that
    // the deadline is not written when nothing moves.
    deadline = 1;
    EXPECT_EQ(wlan_p2p_go_ps_rebase_reqs(1, reqs, 4000000, &deadline), 0u);
    EXPECT_EQ(reqs[0].start, 5000000u);
    EXPECT_EQ(deadline, 1u);
}

// Both decisions come from one function, whose first argument says whether a CTWindow may still
// begin. The order is CTWindow, then absence, then OppPS: a running absence waits for the window
// and then dozes whatever the clients do, and sleeping clients matter only with OppPS on.
TEST(P2pGoPsMachine, AfterBeaconAndEndOfCtwindow)
{
    struct Case {
        int ctwin_on, absent, oppps, all_ps;
        wlan_p2p_go_ps_state after_beacon, after_ctwindow;
    } cases[] = {
        {1, 0, 1, 1, GO_PS_CTWIN, GO_PS_DOZE},
        {1, 1, 0, 0, GO_PS_CTWIN, GO_PS_DOZE},
        {0, 1, 0, 0, GO_PS_DOZE, GO_PS_DOZE},
        {0, 0, 0, 1, GO_PS_ACTIVE, GO_PS_ACTIVE},
        {0, 0, 1, 1, GO_PS_DOZE, GO_PS_DOZE},
        {0, 0, 1, 0, GO_PS_OPP_PS, GO_PS_OPP_PS},
        {1, 0, 1, 0, GO_PS_CTWIN, GO_PS_OPP_PS},
        {1, 0, 0, 0, GO_PS_CTWIN, GO_PS_ACTIVE},
    };
    for (const Case &c : cases) {
        // With 1, the beacon has just gone out and an enabled CTWindow wins over everything else.
        EXPECT_EQ(wlan_p2p_go_ps_after_beacon(1, c.ctwin_on, c.absent, c.oppps, c.all_ps), c.after_beacon)
            << c.ctwin_on << c.absent << c.oppps << c.all_ps;
        // With 0, the window is over, so ctwin_on must no longer count; otherwise the machine
        // would enter the window again.
        EXPECT_EQ(wlan_p2p_go_ps_after_beacon(0, c.ctwin_on, c.absent, c.oppps, c.all_ps), c.after_ctwindow)
            << c.ctwin_on << c.absent << c.oppps << c.all_ps;
    }
}

// ---- The client's view of a group owner's absences ----
ieee80211_p2p_noa announced(UCHAR ctwindow, std::initializer_list<ieee80211_p2p_noa_desc> descs)
{
    ieee80211_p2p_noa noa = {};
    noa.index = 7;
    // The shift leaves bit 0 clear, so these records announce a CTWindow without OppPS.
    noa.ctwindow_oppps = static_cast<UCHAR>(ctwindow << 1);
    // Nothing limits the copy to the size of desc, so callers must keep the list within it; the
    // tests here pass at most four.
    for (const ieee80211_p2p_noa_desc &d : descs)
        noa.desc[noa.count++] = d;
    return noa;
}

// The CTWindow becomes an endless presence, type 1, that starts at the last TBTT and lasts 10 x
// 1024 = 10240 µs. The descriptors follow in announced order. A lower number is a higher priority:
// a one-shot absence has 0, the CTWindow 1 and a periodic absence 2, so only the one-shot cuts
// into the window.
TEST(P2pClientNoa, CtwindowFirstThenAbsencesByKind)
{
    const ieee80211_p2p_noa noa = announced(10, {{3, {}, 30000, 102400, 5000}, {1, {}, 8000, 0, 9000}});
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ASSERT_EQ(wlan_p2p_client_noa_to_reqs(&noa, 102400, 204800, reqs), 3u);
    EXPECT_EQ(reqs[0].type, 1u);
    EXPECT_EQ(reqs[0].priority, 1);
    EXPECT_EQ(reqs[0].count, 255);
    EXPECT_EQ(reqs[0].duration, 10u * 1024);
    EXPECT_EQ(reqs[0].interval, 102400u);
    EXPECT_EQ(reqs[0].start, 204800u);
    EXPECT_EQ(reqs[1].type, 0u);
    EXPECT_EQ(reqs[1].priority, 2) << "periodic";
    EXPECT_EQ(reqs[1].start, 5000u);
    EXPECT_EQ(reqs[2].priority, 0) << "one-shot wins over the CTWindow";
    EXPECT_EQ(reqs[2].duration, 8000u);
}

// A group owner's descriptors reach the schedule only when they pass the
// rules the group owner applies to its own.
TEST(P2pClientNoa, DescriptorsTheGroupOwnerWouldRefuseAreLeftOut)
{
    // The first three break one rule each: interval 0 with count 2, a duration longer than the
    // interval, and a bounded set past the span. A CTWindow of 0 adds no presence request.
    const ieee80211_p2p_noa noa = announced(0, {{2, {}, 30000, 0, 1000},
                                                {255, {}, 0xFFFFFFFF, 102400, 2000},
                                                {200, {}, 1000, 0x40000000, 3000},
                                                {255, {}, 30000, 102400, 4000}});
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ASSERT_EQ(wlan_p2p_client_noa_to_reqs(&noa, 102400, 0, reqs), 1u);
    // The one good descriptor was announced last but sits at index 0: refused ones leave no gap in
    // the output.
    EXPECT_EQ(reqs[0].start, 4000u);
    EXPECT_EQ(wlan_p2p_go_ps_check_reqs(1, reqs), 0);
}

// A CTWindow and four descriptors make five candidates for an array of four, so the conversion
// must stop at the limit or write past the end. Identical descriptors are not merged.
TEST(P2pClientNoa, NoMoreRequestsThanTheScheduleTakes)
{
    const ieee80211_p2p_noa_desc d = {255, {}, 30000, 102400, 4000};
    const ieee80211_p2p_noa noa = announced(10, {d, d, d, d});
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    EXPECT_EQ(wlan_p2p_client_noa_to_reqs(&noa, 102400, 0, reqs), static_cast<ULONG>(P2P_GO_SCHED_MAX_REQS));
    // Without a beacon interval the CTWindow has no grid to repeat on.
    const ieee80211_p2p_noa ct = announced(10, {});
    EXPECT_EQ(wlan_p2p_client_noa_to_reqs(&ct, 0, 0, reqs), 0u);
}

} // namespace

namespace {

// Peers tell a changed NoA by its index, so it must rise on a real change and stay put otherwise.
// The steps share one record, and each row's index builds on the row before.
TEST(P2pGoPsRecord, CtwindowAndOppPsRaiseTheIndexOnlyOnChange)
{
    ieee80211_p2p_noa noa = {};
    noa.index = 4;
    noa.ctwindow_oppps = 1; // OppPS on, no CTWindow
    const ULONG b = 100 * 1024;
    // The window has seven bits, so 128 does not fit and leaves the old value. A window of 120 TU
    // with an interval of 50 TU is cut to 50; with interval 0 there is nothing to cut to, and 127
    // is stored as it is.
    struct Step {
        const char *what;
        ULONG tu;
        ULONG bintval;
        int changed;
        UCHAR ctwindow;
        UCHAR index;
    } steps[] = {
        {"set", 10, b, 1, 10, 5},
        {"same again", 10, b, 0, 10, 5},
        {"above 127 ignored", 128, b, 0, 10, 5},
        {"cut to the beacon interval", 120, 50 * 1024, 1, 50, 6},
        {"no interval: kept", 127, 0, 1, 127, 7},
        {"cleared", 0, b, 1, 0, 8},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(wlan_p2p_go_ps_noa_set_ctwindow(&noa, s.tu, s.bintval), s.changed) << s.what;
        EXPECT_EQ(noa.ctwindow_oppps >> 1, s.ctwindow) << s.what;
        EXPECT_EQ(noa.ctwindow_oppps & 1, 1) << s.what << ": OppPS kept";
        EXPECT_EQ(noa.index, s.index) << s.what;
    }
    // OppPS is already on from the start of the test, so setting it again must not raise the
    // index; switching it off does.
    EXPECT_EQ(wlan_p2p_go_ps_noa_set_oppps(&noa, 1), 0);
    EXPECT_EQ(noa.index, 8);
    EXPECT_EQ(wlan_p2p_go_ps_noa_set_oppps(&noa, 0), 1);
    EXPECT_EQ(noa.ctwindow_oppps & 1, 0);
    EXPECT_EQ(noa.index, 9);
}

} // namespace

namespace {

// The power-save machine's transitions, state by state.
TEST(P2pGoPsMachine, TransitionTable)
{
    // Stands for no change of state. Events that a state does not handle give this too, with no
    // actions.
    const ULONG S = GO_PS_STAY;
    // Each action has its own bit, so a row can expect several at once, such as A_APPLY | A_AFTER
    // = 132.
    enum Act { A_NONE = 0, A_START = 1, A_ARM = 2, A_APPLY = 4, A_UPD = 8, A_OS_ENTER = 16, A_OS_WAKE = 32,
               A_OS_SET = 64, A_AFTER = 128 };
    struct Case {
        wlan_p2p_go_ps_state state;
        ULONG event;
        wlan_p2p_go_ps_view view;
        int handled;
        int acts;
        // Holds a state or GO_PS_STAY, hence the plain ULONG.
        ULONG next;
    };
    const wlan_p2p_go_ps_view plain = {0, 0, 0, 0, 0, 0};
    const wlan_p2p_go_ps_view opp_awake = {0, 0, 1, 0, 0, 0};
    const wlan_p2p_go_ps_view opp_asleep = {0, 0, 1, 1, 0, 0};
    const wlan_p2p_go_ps_view os = {0, 0, 0, 0, 1, 0};
    const wlan_p2p_go_ps_view os_ctwin = {1, 0, 1, 1, 1, 1};
    // Differs from os_ctwin only in the last value. On a NoA wake, os_ctwin goes back to the
    // CTWindow, while this one stays dozing and raises oneshot_wake, since its clients are asleep
    // with OppPS on.
    const wlan_p2p_go_ps_view os_ctwin_late = {1, 0, 1, 1, 1, 0};
    const wlan_p2p_go_ps_view os_opp_awake = {0, 0, 1, 0, 1, 0};
    const wlan_p2p_go_ps_view ctwin_opp_asleep = {1, 0, 1, 1, 0, 0};
    // The two kinds of absence differ by state. A one-shot leads to the doze even from TX_BCN and
    // CTWIN, but a periodic one is not handled while the beacon is awaited, and in the CTWindow it
    // is handled without leaving it. A beacon in TX_BCN raises after_beacon instead of naming a
    // state, because the choice then belongs to wlan_p2p_go_ps_after_beacon.
    const Case cases[] = {
        {GO_PS_INIT, GO_PS_EV_STARTED, plain, 1, A_START, S},
        {GO_PS_INIT, GO_PS_EV_STOPPED, plain, 0, A_NONE, S},
        {GO_PS_INIT, GO_PS_EV_TBTT, plain, 0, A_NONE, S},
        {GO_PS_INIT, GO_PS_EV_NOA_FRAME_DONE, plain, 0, A_NONE, S},
        {GO_PS_TSF_RESYNC, GO_PS_EV_STOPPED, plain, 1, A_NONE, GO_PS_INIT},
        {GO_PS_TSF_RESYNC, GO_PS_EV_TBTT, plain, 1, A_NONE, GO_PS_TX_BCN},
        {GO_PS_TSF_RESYNC, GO_PS_EV_TX_BCN, plain, 1, A_ARM, S},
        {GO_PS_TSF_RESYNC, GO_PS_EV_TSF_CHANGED, plain, 1, A_ARM, S},
        {GO_PS_TSF_RESYNC, GO_PS_EV_NOA_FRAME_DONE, plain, 1, A_APPLY, S},
        {GO_PS_TSF_RESYNC, GO_PS_EV_ONESHOT_NOA_SLEEP, plain, 0, A_NONE, S},
        {GO_PS_ACTIVE, GO_PS_EV_TBTT, plain, 1, A_NONE, GO_PS_TX_BCN},
        {GO_PS_ACTIVE, GO_PS_EV_TSF_CHANGED, plain, 1, A_NONE, GO_PS_TSF_RESYNC},
        {GO_PS_ACTIVE, GO_PS_EV_ONESHOT_NOA_SLEEP, plain, 1, A_OS_SET, GO_PS_DOZE},
        {GO_PS_ACTIVE, GO_PS_EV_PERIOD_NOA_SLEEP, plain, 1, A_NONE, GO_PS_DOZE},
        {GO_PS_ACTIVE, GO_PS_EV_OPP_PS_OK, plain, 0, A_NONE, S},
        {GO_PS_ACTIVE, GO_PS_EV_TX_BCN, plain, 0, A_NONE, S},
        {GO_PS_OPP_PS, GO_PS_EV_OPP_PS_OK, plain, 1, A_NONE, GO_PS_DOZE},
        {GO_PS_OPP_PS, GO_PS_EV_STOPPED, plain, 1, A_NONE, GO_PS_INIT},
        {GO_PS_OPP_PS, GO_PS_EV_PERIOD_NOA_SLEEP, plain, 1, A_NONE, GO_PS_DOZE},
        {GO_PS_DOZE, GO_PS_EV_STOPPED, plain, 1, A_NONE, GO_PS_INIT},
        {GO_PS_DOZE, GO_PS_EV_TBTT, plain, 1, A_NONE, GO_PS_TX_BCN},
        {GO_PS_DOZE, GO_PS_EV_TX_BCN, plain, 1, A_NONE, GO_PS_TSF_RESYNC},
        {GO_PS_DOZE, GO_PS_EV_ONESHOT_NOA_SLEEP, plain, 1, A_OS_ENTER, S},
        {GO_PS_DOZE, GO_PS_EV_ONESHOT_NOA_SLEEP, os, 1, A_NONE, S},
        {GO_PS_DOZE, GO_PS_EV_PERIOD_NOA_SLEEP, plain, 1, A_NONE, S},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, plain, 1, A_NONE, GO_PS_ACTIVE},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, opp_asleep, 1, A_NONE, S},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, opp_awake, 1, A_NONE, GO_PS_OPP_PS},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, os, 1, A_UPD, GO_PS_ACTIVE},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, os_ctwin, 1, A_UPD, GO_PS_CTWIN},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, os_ctwin_late, 1, A_UPD | A_OS_WAKE, S},
        {GO_PS_DOZE, GO_PS_EV_NOA_WAKE, os_opp_awake, 1, A_UPD, GO_PS_OPP_PS},
        {GO_PS_TX_BCN, GO_PS_EV_TX_BCN, plain, 1, A_APPLY | A_AFTER, S},
        {GO_PS_TX_BCN, GO_PS_EV_TIMEOUT_TX_BCN, plain, 1, A_NONE, GO_PS_TSF_RESYNC},
        {GO_PS_TX_BCN, GO_PS_EV_TSF_CHANGED, plain, 1, A_NONE, GO_PS_TSF_RESYNC},
        {GO_PS_TX_BCN, GO_PS_EV_ONESHOT_NOA_SLEEP, plain, 1, A_OS_SET, GO_PS_DOZE},
        {GO_PS_TX_BCN, GO_PS_EV_PERIOD_NOA_SLEEP, plain, 0, A_NONE, S},
        {GO_PS_TX_BCN, GO_PS_EV_TBTT, plain, 0, A_NONE, S},
        {GO_PS_CTWIN, GO_PS_EV_CTWIN_EXPIRE, ctwin_opp_asleep, 1, A_NONE, GO_PS_DOZE},
        {GO_PS_CTWIN, GO_PS_EV_CTWIN_EXPIRE, {1, 0, 0, 0, 0, 0}, 1, A_NONE, GO_PS_ACTIVE},
        {GO_PS_CTWIN, GO_PS_EV_PERIOD_NOA_SLEEP, ctwin_opp_asleep, 1, A_NONE, S},
        {GO_PS_CTWIN, GO_PS_EV_ONESHOT_NOA_SLEEP, plain, 1, A_OS_SET, GO_PS_DOZE},
        {GO_PS_CTWIN, GO_PS_EV_NOA_FRAME_DONE, plain, 1, A_APPLY, S},
        {GO_PS_CTWIN, GO_PS_EV_TBTT, plain, 0, A_NONE, S},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the check: the transition has to fill in each field,
        // also for events it does not handle.
        wlan_p2p_go_ps_step st;
        wlan_p2p_go_ps_transition(c.state, c.event, &c.view, &st);
        // All the action flags are folded into one number, so an action the row does not list
        // fails the test just as a missing one does.
        const int acts = (st.start ? A_START : 0) | (st.arm_tbtt ? A_ARM : 0) | (st.apply ? A_APPLY : 0) |
                         (st.update_tbtt ? A_UPD : 0) | (st.oneshot_enter ? A_OS_ENTER : 0) |
                         (st.oneshot_wake ? A_OS_WAKE : 0) | (st.oneshot_set ? A_OS_SET : 0) |
                         (st.after_beacon ? A_AFTER : 0);
        EXPECT_EQ(st.handled, c.handled) << "state " << c.state << " event " << c.event;
        EXPECT_EQ(acts, c.acts) << "state " << c.state << " event " << c.event;
        EXPECT_EQ(st.next, c.next) << "state " << c.state << " event " << c.event;
    }
}

} // namespace
