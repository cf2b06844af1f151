// The adapter halts while a scan of the station port is still ending: the
// scanner, its scheduler and the resource manager let go of the vap and
// the device before their memory goes, and every scan asked for gets its
// one answer (completed or dequeued) before Halt returns.
#include <gtest/gtest.h>
#include <atomic>
#include <ostream>
#include <thread>
#include <string>
#include <vector>
#include "tests/umac/join/join_fixture.h"
#include "tools/wyn-sim/scan_air_session.h"
#include "platform/control.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_sm.h"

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

// The halt's quiesce posts a flush to learn that the scanner has handled
// everything queued before it. When the scanner's queue is full the post is
// refused; the quiesce tries again later, and that later flush must end it.
using ScanQuiesceTest = JoinTest;

TEST_F(ScanQuiesceTest, AFlushTheFullQueueRefusedDoesNotHoldTheQuiesceForEver)
{
    ieee80211_scanner *ss = s.vap->vap_ic->ic_scanner;
    ASSERT_NE(ss, nullptr);
    os_mesg_queue_t *q = &ss->ss_hsm->mesg_q;
    // Holding the machine's lock keeps its drain from taking anything.
    ASSERT_EQ(OS_SYNC_LOCK(q->lock_context, __func__, __LINE__), OS_LOCK_HELD);
    int filled = 0;
    while (ieee80211_scan_sm_post(ss, SCANNER_EVENT_EXTERNAL_EVENT, 0, nullptr) == STATUS_SUCCESS)
        ++filled;
    ASSERT_GT(filled, 0);
    plat_dbg_clear();
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = ieee80211_scan_quiesce(ss, nullptr); });
    const bool refused = plat_dbg_wait_for("No more message queue buffers");
    OS_SYNC_UNLOCK(q->lock_context);
    EXPECT_TRUE(refused) << "the quiesce's flush was never refused";
    const bool ended = wait_for([&] { return rc.load() != -1; });
    EXPECT_TRUE(ended) << "the quiesce waits for a flush that was never posted";
    if (!ended) {
        // Let the thread go so that the test can end.
        const LONG last = 0x7fffffff;
        (void)ieee80211_scan_sm_post(ss, SCANNER_EVENT_FLUSH, sizeof last, &last);
    }
    plat_thread_join(t);
    EXPECT_EQ(rc.load(), 0);
}
