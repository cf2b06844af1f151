// The adapter halts while a scan of the station port is still ending: the
// scanner, its scheduler and the resource manager let go of the vap and
// the device before their memory goes, and every scan asked for gets its
// one answer (completed or dequeued) before Halt returns.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>
#include "tests/umac/join/join_fixture.h"
#include "tools/wyn-sim/scan_air_session.h"
#include "umac/scan/ieee80211_scan.h"

namespace scanhalt_test {

enum phase {
    PHASE_RUNNING,          // Halt's pause asks for the cancellation
    PHASE_CANCEL_REQUESTED, // cancelled by its requestor just before Halt
    PHASE_QUEUED_BEHIND,    // a second scan waits in the scheduler
    PHASE_DEQUEUE_QUEUED,   // the second one's dequeue answer is still queued
};

struct row {
    const char *name;
    phase at;
};

const row kRows[] = {
    {"Running", PHASE_RUNNING},
    {"CancelRequested", PHASE_CANCEL_REQUESTED},
    {"QueuedBehind", PHASE_QUEUED_BEHIND},
    {"DequeueAnswerQueued", PHASE_DEQUEUE_QUEUED},
};

void PrintTo(const row &r, std::ostream *os) { *os << r.name; }

// How many final answers (completed or dequeued) scan id got.
size_t scanhalt_answers(wyn_scan_events &ev, ULONG id)
{
    return ev.count(IEEE80211_SCAN_COMPLETED, id) + ev.count(IEEE80211_SCAN_DEQUEUED, id);
}

} // namespace scanhalt_test

class ScanHaltTest : public JoinTest, public ::testing::WithParamInterface<scanhalt_test::row> {
protected:
    wyn_scan_events events;
};

TEST_P(ScanHaltTest, HaltWhileAScanEndsAnswersEveryScan)
{
    using namespace scanhalt_test;
    const row &r = GetParam();
    USHORT req = 0;
    ASSERT_EQ(wlan_scan_get_requestor_id(s.vap, "scanhalt", &req), 0);
    // The record outlives the scanner: Halt drops the handler with it.
    ASSERT_EQ(wlan_scan_register_event_handler(s.vap, &wyn_scan_events::handler, &events), 0);

    ieee80211_scan_params p = wyn_scan_params(s.vap, false);
    // Long dwells: the scan is still on a foreign channel when Halt comes.
    p.min_dwell_time_active = p.max_dwell_time_active = 2000;
    p.min_dwell_time_passive = p.max_dwell_time_passive = 2000;
    ULONG first = 0, second = 0;
    ASSERT_EQ(wlan_scan_start(s.vap, &p, req, 2, &first), 0);
    ASSERT_TRUE(wait_for([&] { return events.count(IEEE80211_SCAN_FOREIGN_CHANNEL, first) > 0 ||
                                      scanhalt_answers(events, first) > 0; }))
        << "the scan never left the home channel";
    if (r.at == PHASE_QUEUED_BEHIND || r.at == PHASE_DEQUEUE_QUEUED) {
        ASSERT_EQ(wlan_scan_start(s.vap, &p, req, 1, &second), 0);
    }
    if (r.at == PHASE_CANCEL_REQUESTED)
        wlan_scan_cancel(s.vap, req, first, 0);
    if (r.at == PHASE_DEQUEUE_QUEUED)
        wlan_scan_cancel(s.vap, req, second, 0);

    wyn_road_halt(&s);

    EXPECT_EQ(scanhalt_answers(events, first), 1u) << r.name << ": the running scan's answer";
    if (second) {
        EXPECT_EQ(scanhalt_answers(events, second), 1u) << r.name << ": the queued scan's answer";
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, ScanHaltTest, ::testing::ValuesIn(scanhalt_test::kRows),
                         [](const ::testing::TestParamInfo<scanhalt_test::row> &i) { return std::string(i.param.name); });
