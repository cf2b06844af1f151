// Scans queued through the vap-level calls run one after the other on the
// real scanner and its machine: the scheduler starts each when the last has
// ended, and a higher request preempts and later resumes the running one.
#include "tests/umac/scan/scansm_fixture.h"
#include "umac/scan/ieee80211_scan_sched_priv.h"

namespace {

// Records the scan-level events of real scan requests as strings in road, so each test can compare
// the whole order in one go. Requests go in through start_scan, and the base fixture's event
// handler calls road_event once a test has set on_event. A test must fetch requestor before its
// first start_scan, which passes it on.
struct ScanSchedRoadTest : public ScanSmTest {
    // Scan-level events only, as "TYPE id".
    static void road_event(ScanSmTest *t, const ieee80211_scan_event *e)
    {
        auto *r = static_cast<ScanSchedRoadTest *>(t);
        const char *name = nullptr;
        switch (e->type) {
        case IEEE80211_SCAN_STARTED: name = "STARTED"; break;
        case IEEE80211_SCAN_COMPLETED: name = "COMPLETED"; break;
        case IEEE80211_SCAN_RESTARTED: name = "RESTARTED"; break;
        case IEEE80211_SCAN_PREEMPTED: name = "PREEMPTED"; break;
        case IEEE80211_SCAN_DEQUEUED: name = "DEQUEUED"; break;
        // Channel-level events are dropped, so road does not depend on which channels a scan
        // visits.
        default: return;
        }
        r->road.push_back(std::string(name) + " " + std::to_string(e->scan_id));
    }
    ULONG start_scan(ieee80211vap *vap, ULONG priority)
    {
        static const ULONG chans[2] = {1, 6};
        ieee80211_scan_params p;
        wlan_set_default_scan_parameters(vap, &p, 1, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
        p.num_channels = 2;
        p.chan_list = chans;
        // Equal minimum and maximum give the active dwell one fixed length, 60 ms per channel.
        p.min_dwell_time_active = p.max_dwell_time_active = 60;
        ULONG id = 0;
        EXPECT_EQ(wlan_scan_start(vap, &p, requestor, priority, &id), 0);
        return id;
    }
    std::vector<std::string> road;
    USHORT requestor = 0;
};

TEST_F(ScanSchedRoadTest, QueuedScansRunInTurnAndAPreemptedOneResumes)
{
    ieee80211vap *vap = station(false);
    ASSERT_EQ(wlan_scan_get_requestor_id(vap, "road", &requestor), 0);
    on_event = road_event;

    const ULONG a = start_scan(vap, 1);
    const ULONG b = start_scan(vap, 1);
    // Both requests are in before anything runs, so only a starts and b waits behind it.
    sm_settle();
    EXPECT_EQ(road, std::vector<std::string>{"STARTED " + std::to_string(a)});
    const ULONG c = start_scan(vap, 4);
    sm_wait(3000);
    // The preempted a goes behind b, which has the same priority 1, and comes back as RESTARTED
    // rather than STARTED.
    const std::vector<std::string> want = {
        "STARTED " + std::to_string(a),   "PREEMPTED " + std::to_string(a), "STARTED " + std::to_string(c),
        "COMPLETED " + std::to_string(c), "STARTED " + std::to_string(b),   "COMPLETED " + std::to_string(b),
        "RESTARTED " + std::to_string(a), "COMPLETED " + std::to_string(a),
    };
    EXPECT_EQ(road, want);
    EXPECT_EQ(wlan_scan_in_progress(vap), 0);
    EXPECT_EQ(ss->ss_scheduler->ssc_current_scan, nullptr);

    wlan_scan_clear_requestor_id(vap, requestor);
}

TEST_F(ScanSchedRoadTest, CancellingEverythingEndsTheRunningScanAndTheQueue)
{
    ieee80211vap *vap = station(false);
    ASSERT_EQ(wlan_scan_get_requestor_id(vap, "road", &requestor), 0);
    on_event = road_event;
    const ULONG a = start_scan(vap, 1);
    const ULONG b = start_scan(vap, 1);
    sm_settle();
    // The selector 0x4000000 matches every request, the running a as well as the queued b.
    EXPECT_EQ(wlan_scan_cancel(vap, requestor, 0x4000000, 0), 0);
    sm_wait(500);
    // b leaves the queue at once, while a ends through the scanner's machine, so DEQUEUED comes
    // first.
    EXPECT_EQ(road, (std::vector<std::string>{"STARTED " + std::to_string(a), "DEQUEUED " + std::to_string(b),
                                              "COMPLETED " + std::to_string(a)}));
    EXPECT_EQ(wlan_scan_in_progress(vap), 0);
    wlan_scan_clear_requestor_id(vap, requestor);
}

} // namespace
