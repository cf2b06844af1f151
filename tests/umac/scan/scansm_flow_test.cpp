// How a scan starts and ends: cancel, preempt and resume, off-channel
// refusals, the wait for the way home, a lost start, the lost connection,
// and the machine's timers after its deletion.
#include <cstring>
#include "tests/umac/scan/scansm_fixture.h"
#include "umac/ieee80211_input.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/mlme/ieee80211_sta_power.h"

namespace {

class ScanSmFlowTest : public ScanSmTest {
protected:
    void SetUp() override
    {
        ScanSmTest::SetUp();
        saved_rm = ss->ss_resmgr;
    }
    void TearDown() override
    {
        ss->ss_resmgr = saved_rm;
        ScanSmTest::TearDown();
    }
    // The resource manager answers only what the test hands over.
    void fake_rm() { ss->ss_resmgr = nullptr; }
    // A running station at home starts a background scan of channels 6 and
    // 11 that returns home, 30 ms on each, its rest at home long over; s
    // brings the test's own settings.
    ieee80211vap *background_scan(setup s)
    {
        ieee80211vap *vap = make(IEEE80211_M_STA);
        vap->vap_output_filter = sm_output;
        bring_up(vap, home);
        keep_running(vap);
        s.type = IEEE80211_SCAN_BACKGROUND;
        s.return_home = true;
        s.min_active = s.max_active = 30;
        s.chans = {6, 11};
        ss->ss_enter_channel_time = OS_GET_UPTIME_MS() - 1000;
        begin(vap, s);
        return vap;
    }
    void notify(ULONG kind, ULONG status)
    {
        ieee80211_resmgr_notification n{};
        n.kind = kind;
        n.filler = IEEE80211_RESMGR_NOTIFY_FILLER;
        n.status = status;
        ieee80211_scan_handle_resmgr_events(rm, &n, ss);
        sm_settle();
    }
    ieee80211_resmgr *saved_rm = nullptr;
};

// Stops count only once the scan has posted STARTED, or when synchronous.
TEST_F(ScanSmFlowTest, StopsEndAStartedScanWithTheirReason)
{
    struct row {
        const char *name;
        USHORT event;
        ULONG type, reason;
    } rows[] = {
        {"cancel", SCANNER_EVENT_CANCEL_REQUEST, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED},
        {"preempt", SCANNER_EVENT_PREEMPT_REQUEST, IEEE80211_SCAN_PREEMPTED, IEEE80211_REASON_PREEMPTED},
        {"max scan time", SCANNER_EVENT_MAXSCANTIME_EXPIRE, IEEE80211_SCAN_COMPLETED,
         IEEE80211_REASON_TIMEDOUT},
    };
    fake_rm();
    ieee80211vap *vap = station(false);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        setup s;
        s.min_active = s.max_active = 100;
        begin(vap, s);
        sm_wait(30);
        stop(r.event);
        ASSERT_NE(last_event(), nullptr);
        EXPECT_EQ(last_event()->type, r.type);
        EXPECT_EQ(last_event()->reason, r.reason);
        EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
        EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, 0u);
        // Nothing left to fire.
        const size_t n = events.size();
        sm_wait(300);
        EXPECT_EQ(events.size(), n);
    }
}

// A scan preempted on its third channel resumes on its third channel.
TEST_F(ScanSmFlowTest, PreemptedScanResumesOnTheChannelItWasOn)
{
    fake_rm();
    ieee80211vap *vap = station(false);
    setup s;
    s.min_active = s.max_active = 20;
    s.chans = {1, 2, 3, 4, 5};
    begin(vap, s);
    sm_wait(45); // on the third channel since 40
    stop(SCANNER_EVENT_PREEMPT_REQUEST);
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_PREEMPTED);
    ieee80211_scan_preemption_data pd{};
    EXPECT_EQ(ieee80211_scan_get_preemption_data(ss, 0x8001, 0x42, &pd), 0);
    EXPECT_EQ(pd.preempted, 1u);
    EXPECT_EQ(pd.next, 2);
    EXPECT_EQ(pd.nchans, 5);

    // The run of the resumed request.
    events.clear();
    std::vector<int> seen;
    static std::vector<int> *seen_p;
    seen_p = &seen;
    on_event = [](ScanSmTest *t, const ieee80211_scan_event *e) {
        if (e->type == IEEE80211_SCAN_FOREIGN_CHANNEL)
            seen_p->push_back(t->ss->ss_next);
    };
    ss->ss_vap = vap;
    ss->ss_termination_reason = 0;
    ss->ss_next = pd.next;
    ss->ss_flags |= IEEE80211_SCANNER_IN_PROGRESS;
    ieee80211_vap_register_event_handler(vap, scanner_vap_event_handler, ss);
    ASSERT_EQ(ieee80211_scan_sm_post(ss, SCANNER_EVENT_RESTART_REQUEST, 0, nullptr), STATUS_SUCCESS);
    sm_settle();
    sm_wait(80);
    on_event = nullptr;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, IEEE80211_SCAN_RESTARTED);
    EXPECT_EQ(events.front().reason, IEEE80211_REASON_PREEMPTED);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
}

// A stop before STARTED is ignored unless synchronous.
TEST_F(ScanSmFlowTest, StopBeforeStartedIsIgnoredUnlessSynchronous)
{
    fake_rm();
    ieee80211vap *vap = station(false);
    ss->ss_vap = vap;
    ss->ss_flags |= IEEE80211_SCANNER_IN_PROGRESS;
    ss->ss_termination_reason = 0;
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, IEEE80211_SCANNER_IN_PROGRESS);
    scanner_stop_event_data d{nullptr, 0x42, 0x8001, 0, IEEE80211_SCAN_STOP_SYNC};
    ieee80211_scan_sm_post(ss, SCANNER_EVENT_CANCEL_REQUEST, sizeof d, &d);
    sm_settle();
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_DEQUEUED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_CANCELLED);
    EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, 0u);
}

// Refused off-channel switches are retried after the retry delay, then the
// scan ends with MAX_OFFCHAN_RETRIES.
TEST_F(ScanSmFlowTest, OffChannelRefusalsRetryThenEndTheScan)
{
    fake_rm();
    ieee80211vap *vap = station(true);
    setup s;
    s.offchan_retry_delay = 100;
    s.max_offchan_retries = 3;
    begin(vap, s);
    ASSERT_EQ(sm_state(), SCANNER_STATE_SUSPENDING_TRAFFIC);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The vap's traffic-suspension mark follows the request.
        EXPECT_EQ(vap->vap_txsuspended, 1);
        notify(i % 2 ? IEEE80211_RESMGR_OFFCHAN_ABORTED : IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 1);
        EXPECT_EQ(ss->ss_state_flags & IEEE80211_SCAN_STATE_SUSPEND_REQUESTED, 0u);
        EXPECT_EQ(vap->vap_txsuspended, 0);
        sm_wait(99);
        EXPECT_EQ(ss->ss_state_flags & IEEE80211_SCAN_STATE_SUSPEND_REQUESTED, 0u);
        sm_wait(1); // asked again
        EXPECT_EQ(ss->ss_state_flags & IEEE80211_SCAN_STATE_SUSPEND_REQUESTED,
                  IEEE80211_SCAN_STATE_SUSPEND_REQUESTED);
        EXPECT_EQ(sm_state(), SCANNER_STATE_SUSPENDING_TRAFFIC);
    }
    notify(IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 1);
    EXPECT_EQ(vap->vap_txsuspended, 0) << "the scan's end takes the mark away";
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_MAX_OFFCHAN_RETRIES);
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
}

// The radio refuses a retune: a channel it did not reach is left at once
// without a probe, and when it cannot go home at the end the station is not
// woken on a foreign channel.
TEST_F(ScanSmFlowTest, AFailedRetuneNeitherProbesAwayNorWakesTheStation)
{
    fake_rm();
    ieee80211vap *vap = station(true);
    vap->vap_bsschan = home;
    ASSERT_NE(vap->vap_bss, nullptr);
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 1), 0);
    // Power save runs once the vap is up: only then would a wake reach it.
    vap_event(vap, IEEE80211_VAP_EV_UP);
    sm_settle();
    ieee80211node_pause(vap->vap_bss); // held while the scan is away
    setup s;
    s.min_active = s.max_active = 30;
    s.chans = {6, 11};
    begin(vap, s);
    notify(IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 0);
    ASSERT_EQ(sm_state(), SCANNER_STATE_FOREIGN_CHANNEL);
    EXPECT_FALSE(probes.empty()) << "the first channel is probed";
    const size_t probed = probes.size();
    set_channel_rc = 1; // from here on the radio stays where it is
    sm_wait(60);
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(probes.size(), probed) << "probes went out for a channel the radio never reached";
    EXPECT_EQ(vap->vap_bss->pause_count, 1) << "the station was woken away from its channel";
    set_channel_rc = 0;
    ieee80211node_unpause(vap->vap_bss);
}

// A scan that returns home leaves it only once the device's data has
// been quiet for the idle time (the exit criteria are checked every 50 ms
// after the minimum rest).
TEST_F(ScanSmFlowTest, HomeIsLeftOnlyAfterTheIdleTimeWithoutData)
{
    fake_rm();
    ieee80211vap *vap = station(true);
    vap->vap_bsschan = home;
    struct row {
        const char *name;
        ULONG idle;
        ULONGLONG data_ago;
        ULONGLONG leaves_after;
    } rows[] = {
        {"data just now", 200, 0, 200},
        {"data 150 ms ago", 200, 150, 50},
        {"data long ago", 200, 1000, 0},
        {"no idle time asked", 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        setup s;
        s.type = IEEE80211_SCAN_BACKGROUND;
        s.return_home = true;
        s.idle = r.idle;
        s.min_rest = 50;
        s.chans = {6};
        ss->ss_enter_channel_time = OS_GET_UPTIME_MS() - 1000; // rested long enough
        vap->vap_last_data = OS_GET_UPTIME_MS() - r.data_ago;
        begin(vap, s);
        ULONGLONG waited = 0;
        while (sm_state() != SCANNER_STATE_SUSPENDING_TRAFFIC && waited < 1000) {
            EXPECT_EQ(sm_state(), SCANNER_STATE_BSS_CHANNEL);
            sm_wait(1);
            ++waited;
        }
        EXPECT_EQ(waited, r.leaves_after);
        stop(SCANNER_EVENT_CANCEL_REQUEST);
        ASSERT_EQ(sm_state(), SCANNER_STATE_IDLE);
    }
}

// The switch granted, the scan reaches the channel; its retries start
// afresh.
TEST_F(ScanSmFlowTest, GrantedSwitchEntersTheForeignChannel)
{
    fake_rm();
    ieee80211vap *vap = station(true);
    setup s;
    begin(vap, s);
    notify(IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 1);
    sm_wait(100);
    notify(IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 0);
    EXPECT_EQ(sm_state(), SCANNER_STATE_FOREIGN_CHANNEL);
    EXPECT_EQ(ss->ss_offchan_retries, 0);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_FOREIGN_CHANNEL);
    // Notifications that carry no event for the scanner.
    notify(IEEE80211_RESMGR_VAP_START_COMPLETE, 0);
    notify(99, 0);
    EXPECT_EQ(sm_state(), SCANNER_STATE_FOREIGN_CHANNEL);
}

// A background scan with the real resource manager: away and home again,
// and the way home waited for at most 1500 ms when nobody answers; a cancel
// meanwhile is not acted on.
TEST_F(ScanSmFlowTest, BackgroundScanGoesHomeAndTerminatingTimesOut)
{
    setup s;
    s.min_rest = 50;
    ieee80211vap *vap = background_scan(s);
    EXPECT_EQ(sm_state(), SCANNER_STATE_SUSPENDING_TRAFFIC);
    vap_event(vap, IEEE80211_VAP_EV_FORCE_SLEEP); // the station's sleep confirmed
    sm_settle();
    EXPECT_EQ(at(IEEE80211_SCAN_FOREIGN_CHANNEL), at(IEEE80211_SCAN_STARTED));
    sm_wait(20);
    EXPECT_EQ(ic->ic_curchan, chan(6));
    sm_wait(10);
    vap_event(vap, IEEE80211_VAP_EV_WAKE);
    sm_settle();
    EXPECT_NE(at(IEEE80211_SCAN_HOME_CHANNEL), ~0ULL);
    EXPECT_EQ(ic->ic_curchan, home);
    EXPECT_EQ(sm_state(), SCANNER_STATE_BSS_CHANNEL);
    EXPECT_TRUE(ieee80211_scan_on_bss_channel(ic));
    sm_wait(50);
    vap_event(vap, IEEE80211_VAP_EV_FORCE_SLEEP);
    sm_settle();
    EXPECT_EQ(ic->ic_curchan, chan(11));
    EXPECT_FALSE(ieee80211_scan_on_bss_channel(ic));

    // Nobody answers the way home.
    ASSERT_EQ(ieee80211_resmgr_unregister_notification_handler(rm, ieee80211_scan_handle_resmgr_events, ss), 0);
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    ASSERT_EQ(sm_state(), SCANNER_STATE_TERMINATING);
    const size_t n = events.size();
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    sm_wait(1499);
    EXPECT_EQ(sm_state(), SCANNER_STATE_TERMINATING);
    EXPECT_EQ(events.size(), n);
    sm_wait(1);
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_CANCELLED);
    ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, ieee80211_scan_handle_resmgr_events, ss), 0);
}

// A return the resource manager could not make is no way home: the scan
// stays out of its home state with the station still paused, asks again
// after the off-channel retry delay, and is home once the radio is.
TEST_F(ScanSmFlowTest, AReturnHomeThatFailsIsAskedAgainWithTheStationPaused)
{
    setup s;
    s.offchan_retry_delay = 100;
    ieee80211vap *vap = background_scan(s);
    vap_event(vap, IEEE80211_VAP_EV_FORCE_SLEEP);
    sm_settle();
    ASSERT_EQ(ic->ic_curchan, chan(6));
    failing_freq = home->chan_freq;
    set_channel_rc = 5;
    sm_wait(30);
    EXPECT_EQ(sm_state(), SCANNER_STATE_RESUMING_TRAFFIC);
    EXPECT_EQ(at(IEEE80211_SCAN_HOME_CHANNEL), ~0ULL) << "home announced away from it";
    EXPECT_EQ(vstate(vap), IEEE80211_RESMGR_VAP_PAUSED) << "the station was woken away from home";
    EXPECT_EQ(ic->ic_curchan, chan(6));
    set_channel_rc = 0;
    sm_wait(100);
    EXPECT_EQ(ic->ic_curchan, home) << "the return was not asked for again";
    vap_event(vap, IEEE80211_VAP_EV_WAKE);
    sm_settle();
    EXPECT_EQ(sm_state(), SCANNER_STATE_BSS_CHANNEL);
    EXPECT_NE(at(IEEE80211_SCAN_HOME_CHANNEL), ~0ULL);
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    sm_settle();
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
}

// A scan that ends while the way home fails waits in TERMINATING: the
// resource manager tries the return again by itself, and the scan ends
// once the radio is home with the station woken there.
TEST_F(ScanSmFlowTest, AScanEndingOnAFailedReturnWaitsForTheRadioHome)
{
    ieee80211vap *vap = background_scan(setup{});
    vap_event(vap, IEEE80211_VAP_EV_FORCE_SLEEP);
    sm_settle();
    ASSERT_EQ(ic->ic_curchan, chan(6));
    failing_freq = home->chan_freq;
    set_channel_rc = 5;
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    sm_settle();
    EXPECT_EQ(sm_state(), SCANNER_STATE_TERMINATING) << "a failed return taken for home";
    EXPECT_EQ(vstate(vap), IEEE80211_RESMGR_VAP_PAUSED);
    EXPECT_EQ(ic->ic_curchan, chan(6));
    set_channel_rc = 0;
    sm_wait(50);
    EXPECT_EQ(ic->ic_curchan, home) << "the return was never tried again";
    vap_event(vap, IEEE80211_VAP_EV_WAKE);
    sm_settle();
    EXPECT_EQ(vstate(vap), IEEE80211_RESMGR_VAP_ACTIVE);
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_CANCELLED);
}

// The vap leaving RUN turns a background scan into a foreground one.
TEST_F(ScanSmFlowTest, LostConnectionMakesBackgroundScanForeground)
{
    struct row {
        const char *name;
        ULONG type;
        ULONG multiple;
        ULONG type_after;
        ULONG return_home_after;
    } rows[] = {
        {"background, alone", IEEE80211_SCAN_BACKGROUND, 0, IEEE80211_SCAN_FOREGROUND, 0},
        {"background, other vap", IEEE80211_SCAN_BACKGROUND, IEEE80211_SCAN_STATE_MULTIPLE_PORTS,
         IEEE80211_SCAN_FOREGROUND, IEEE80211_SCAN_STATE_RETURN_HOME},
        {"repeater left alone", IEEE80211_SCAN_REPEATER, 0, IEEE80211_SCAN_REPEATER,
         IEEE80211_SCAN_STATE_RETURN_HOME},
    };
    ieee80211vap *vap = station(true);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ss->ss_type = r.type;
        ss->ss_state_flags = r.multiple | IEEE80211_SCAN_STATE_RETURN_HOME;
        ieee80211_vap_event ev{1};
        scanner_vap_event_handler(vap, &ev, ss);
        EXPECT_EQ(ss->ss_type, r.type_after);
        EXPECT_EQ(ss->ss_state_flags & IEEE80211_SCAN_STATE_RETURN_HOME, r.return_home_after);
    }
    ss->ss_type = IEEE80211_SCAN_BACKGROUND;
    ieee80211_vap_event other{5};
    scanner_vap_event_handler(vap, &other, ss);
    EXPECT_EQ(ss->ss_type, IEEE80211_SCAN_BACKGROUND);
    ieee80211_vap_event init{4};
    scanner_vap_event_handler(vap, &init, ss);
    EXPECT_EQ(ss->ss_type, IEEE80211_SCAN_FOREGROUND);
    ss->ss_type = 0;
    ss->ss_state_flags = 0;
}

// A start lost to a full queue is reported to its poster (the run then
// undoes the scan) and never turns up later.
TEST_F(ScanSmFlowTest, StartLostToFullQueueIsReported)
{
    fake_rm();
    ss->ss_vap = station(false);
    ss->ss_flags |= IEEE80211_SCANNER_IN_PROGRESS;
    // The machine's lock is held while the queue fills: the work item that
    // takes a message waits with it, so no slot comes free under the test.
    os_mesg_queue_t *q = &ss->ss_hsm->mesg_q;
    ASSERT_EQ(q->acquire(q->lock_context), OS_LOCK_HELD);
    int filled = 0;
    while (filled < 64 && ieee80211_scan_sm_post(ss, SCANNER_EVENT_CHAN_SWITCH_COMPLETE, 0, nullptr) == STATUS_SUCCESS)
        ++filled;
    EXPECT_EQ(filled, SCANNER_SM_QUEUE_COUNT);
    EXPECT_NE(ieee80211_scan_sm_post(ss, SCANNER_EVENT_SCAN_REQUEST, 0, nullptr), STATUS_SUCCESS);
    q->release(q->lock_context);
    ss->ss_flags &= ~IEEE80211_SCANNER_IN_PROGRESS;
    ss->ss_vap = nullptr;
    sm_wait(50);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
}

// Deleting the machine takes back both timers.
TEST_F(ScanSmFlowTest, DeletedMachineLeavesNoTimerArmed)
{
    // Timers the device keeps for itself (the scheduler's monitor) stay.
    const int deviceTimers = plat_ndis_timers_armed();
    ieee80211_schedule_timed_event(ss, 100, SCANNER_EVENT_RESTTIME_EXPIRE);
    OS_TIMER_START(&ss->ss_maxscan_timer, 200);
    ieee80211_scan_sm_delete(ss->ss_hsm);
    ss->ss_hsm = nullptr;
    EXPECT_EQ(ss->ss_pending_event, 0u);
    EXPECT_EQ(plat_ndis_timers_armed(), deviceTimers);
    ss->ss_hsm = ieee80211_scan_sm_create(ss);
    ASSERT_NE(ss->ss_hsm, nullptr);
}

// A waiting stop may not be made from the machine's own routines.
TEST_F(ScanSmFlowTest, OwnContextIsKnownInsideTheMachineOnly)
{
    fake_rm();
    ieee80211vap *vap = station(false);
    static BOOLEAN inside;
    inside = FALSE;
    on_event = [](ScanSmTest *t, const ieee80211_scan_event *e) {
        if (e->type == IEEE80211_SCAN_STARTED)
            inside = ieee80211_scan_sm_in_own_context(t->ss);
    };
    EXPECT_FALSE(ieee80211_scan_sm_in_own_context(ss));
    setup s;
    s.min_active = s.max_active = 20;
    s.chans = {1};
    begin(vap, s);
    on_event = nullptr;
    EXPECT_TRUE(inside);
    EXPECT_FALSE(ieee80211_scan_sm_in_own_context(ss));
    sm_wait(20);
}

} // namespace

namespace {

// The resource manager's answers map to the machine's events only while a
// scan is in progress.
TEST_F(ScanSmFlowTest, ResourceManagerAnswersReachOnlyARunningScan)
{
    ieee80211vap *vap = station(true);
    struct row {
        const char *name;
        bool in_progress;
        ULONG kind, status;
        UCHAR state_after;
    } rows[] = {
        {"granted", true, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 0, SCANNER_STATE_FOREIGN_CHANNEL},
        {"refused", true, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 1, SCANNER_STATE_SUSPENDING_TRAFFIC},
        {"aborted", true, IEEE80211_RESMGR_OFFCHAN_ABORTED, 0, SCANNER_STATE_SUSPENDING_TRAFFIC},
        {"no scan: nothing posted", false, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, 0,
         SCANNER_STATE_SUSPENDING_TRAFFIC},
    };
    fake_rm();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        setup s;
        s.min_active = s.max_active = 1000;
        begin(vap, s);
        ASSERT_EQ(sm_state(), SCANNER_STATE_SUSPENDING_TRAFFIC);
        if (!r.in_progress)
            ss->ss_flags &= ~IEEE80211_SCANNER_IN_PROGRESS;
        EXPECT_EQ(vap->vap_txsuspended, 1);
        notify(r.kind, r.status);
        EXPECT_EQ(sm_state(), r.state_after);
        if (r.state_after == SCANNER_STATE_FOREIGN_CHANNEL) {
            EXPECT_EQ(vap->vap_txsuspended, 0) << "away from the channel the suspension is done";
        }
        ss->ss_flags |= IEEE80211_SCANNER_IN_PROGRESS;
        stop(SCANNER_EVENT_CANCEL_REQUEST);
        ASSERT_EQ(sm_state(), SCANNER_STATE_IDLE);
    }
}

// A radio measurement needs a running vap; on the BSS channel it measures
// at once for its duration.
TEST_F(ScanSmFlowTest, RadioMeasurementRunsOnlyForARunningVap)
{
    fake_rm();
    ieee80211vap *idle_vap = station(false);
    setup s;
    s.type = IEEE80211_SCAN_RADIO_MEASUREMENT;
    s.min_active = 40;
    s.chans = {1};
    begin(idle_vap, s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, IEEE80211_SCAN_RADIO_MEASUREMENT_START);
    EXPECT_EQ(events[1].reason, IEEE80211_REASON_CANCELLED);
    EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
    EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, IEEE80211_SCANNER_IN_PROGRESS);
    stop(SCANNER_EVENT_CANCEL_REQUEST);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);

    events.clear();
    ieee80211vap *vap = station(true);
    vap->vap_bsschan = chan(1);
    begin(vap, s);
    EXPECT_EQ(sm_state(), SCANNER_STATE_RADIO_MEASUREMENT);
    const ULONGLONG start = at(IEEE80211_SCAN_RADIO_MEASUREMENT_START);
    ASSERT_NE(start, ~0ULL);
    ieee80211_scan_beacon_received(ss, 1);
    // Beacons entered in the table count only when they are our own BSS's:
    // one of a BSSID one last byte away does not.
    const UCHAR own[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x10};
    std::memcpy(vap->vap_bss->bssid, own, 6);
    for (UCHAR last : {UCHAR(own[5] ^ 0x01), own[5]}) {
        std::vector<UCHAR> f(24 + 12, 0);
        f[0] = 0x80;
        std::memset(&f[4], 0xFF, 6);
        std::memcpy(&f[10], own, 6);
        f[15] = last;
        std::memcpy(&f[16], &f[10], 6);
        f[32] = 100;    // beacon interval
        f[34] = 0x01;   // ESS
        const UCHAR ies[] = {0, 0, 1, 1, 0x82, 3, 1, 1};
        f.insert(f.end(), ies, ies + sizeof ies);
        std::vector<UCHAR> area(64 + f.size() + 64);
        wbuf b{};
        b.ops = wbuf_ops_of(WBUF_COPY);
        b.type = WBUF_COPY;
        b.base = area.data();
        b.end = area.data() + area.size();
        b.data = b.reserve = area.data() + 64;
        std::memcpy(b.data, f.data(), f.size());
        b.pkt_len = USHORT(f.size());
        b.capacity = USHORT(area.size());
        ieee80211_scan_entry *se =
            ieee80211_mgmt_update_scan_table(vap->vap_bss, &b, b.data, IEEE80211_SCAN_SUBTYPE_BEACON, nullptr);
        ASSERT_NE(se, nullptr);
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }
    EXPECT_EQ(ss->ss_beacon_count, 2u);
    sm_wait(40);
    EXPECT_EQ(at(IEEE80211_SCAN_RADIO_MEASUREMENT_END) - start, 40u);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_COMPLETED);
    EXPECT_EQ(ss->ss_beacon_count, 2u);
    vap->vap_bsschan = nullptr;
}

// A repeater scan dwells once where the radio is and ends.
TEST_F(ScanSmFlowTest, RepeaterScanDwellsOnceWhereTheRadioIs)
{
    fake_rm();
    ieee80211vap *vap = station(false);
    ieee80211_channel *before = ic->ic_curchan;
    setup s;
    s.type = IEEE80211_SCAN_REPEATER;
    s.min_active = 30;
    s.max_active = 60;
    s.chans = {6, 11};
    begin(vap, s);
    EXPECT_EQ(sm_state(), SCANNER_STATE_REPEATER_CHANNEL);
    const ULONGLONG start = at(IEEE80211_SCAN_STARTED);
    sm_wait(30);
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->at - start, 30u);
    EXPECT_EQ(types(), (std::vector<ULONG>{IEEE80211_SCAN_STARTED, IEEE80211_SCAN_COMPLETED}));
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_EQ(ic->ic_curchan, before);
    EXPECT_EQ(ss->ss_last_full_scan_time, ss->ss_scan_start_time);
}

} // namespace
