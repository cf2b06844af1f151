// The scanner's "scan" machine: one scan across its channel list.
#include "umac/scan/ieee80211_scan_sm.h"
#include <cstring>
#include "os/win_nwf/include/os_timer.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Passed with each off-channel request to the resource manager, together with the estimated time
// away that scanner_leave_home_channel works out.
constexpr int SCANNER_RESMGR_MAX_WAIT = 20;
// Return code of the resource manager's channel requests meaning the switch is still under way.
// Its end arrives later as a notification, which ieee80211_scan_handle_resmgr_events turns into a
// machine event, so the caller must move to a state that waits for it.
constexpr int SCANNER_RESMGR_PENDING = 0x3FDCDFFF;
// Bit in a channel's chan_ext_flags that makes the channel passive, just as IEEE80211_CHAN_PASSIVE
// in chan_flags does.
constexpr ULONG SCANNER_CHANEXT_PASSIVE = 0x20;
// Vap events that lose the connection: the vap left RUN, or is back in INIT.
constexpr ULONG SCANNER_VAP_EV_LEFT_RUN = 1;
constexpr ULONG SCANNER_VAP_EV_INIT = 4;

// Indexed directly by event code, so the order must follow the SCANNER_EVENT values. A new event
// needs its name at the matching place, or the logs will show a wrong or null name.
const char *const g_scanner_event_names[SCANNER_EVENT_NAME_COUNT] = {
    "NONE",
    "PROBEDELAY_EXPIRE",
    "MINDWELL_EXPIRE",
    "MAXDWELL_EXPIRE",
    "RESTTIME_EXPIRE",
    "EXIT_CRITERIA_EXPIRE",
    "FAKESLEEP_ENTERED",
    "FAKESLEEP_FAILED",
    "RECEIVED_BEACON",
    "SCAN_REQUEST",
    "CANCEL_REQUEST",
    "RESTART_REQUEST",
    "MAXSCANTIME_EXPIRE",
    "FAKESLEEP_EXPIRE",
    "RADIO_MEASUREMENT_EXPIRE",
    "PROBE_REQUEST_TIMER",
    "BSSCHAN_SWITCH_COMPLETE",
    "OFFCHAN_SWITCH_COMPLETE",
    "OFFCHAN_SWITCH_FAILED",
    "OFFCHAN_SWITCH_ABORTED",
    "OFFCHAN_RETRY_EXPIRE",
    "CHAN_SWITCH_COMPLETE",
    "SCHEDULE_BSS_COMPLETE",
    "TERMINATING_TIMEOUT",
    "EXTERNAL_EVENT",
    "PREEMPT_REQUEST",
    "FATAL_ERROR",
    "FLUSH",
};

// Indexed by the IEEE80211_REASON values, so the order matters here too. The array has no fixed
// size: scanner_reason_name takes the bound from the array itself, and a reason past the end
// prints as UNKNOWN.
const char *const g_scanner_reason_names[] = {
    "NONE", "COMPLETED", "CANCELLED", "TIMEDOUT", "TERMINATION_FUNCTION",
    "MAX_OFFCHAN_RETRIES", "PREEMPTED", "RUN_FAILED", "INTERNAL_STOP",
};

const char *scanner_event_name(USHORT event)
{
    return event < SCANNER_EVENT_NAME_COUNT ? g_scanner_event_names[event] : "UNKNOWN";
}

const char *scanner_reason_name(ULONG reason)
{
    return reason < sizeof g_scanner_reason_names / sizeof g_scanner_reason_names[0] ? g_scanner_reason_names[reason]
                                                                                      : "UNKNOWN";
}

// Uptime in milliseconds, the one clock behind the dwell, rest and off-channel sums. Values are
// subtracted from each other, so they must come from this function and not from the wall clock.
ULONGLONG scanner_now() { return OS_GET_UPTIME_MS(); }

// The thread running a machine routine right now, for the own-context test.
thread_local ieee80211_scanner *t_scanner_in_routine = nullptr;

// Marks the calling thread as running a routine of this scanner for as long as the object lives.
// The former value is kept and put back, so a routine entered from inside another one does not
// clear the outer mark when it returns.
struct scanner_routine_scope {
    ieee80211_scanner *saved;
    explicit scanner_routine_scope(ieee80211_scanner *ss) : saved(t_scanner_in_routine) { t_scanner_in_routine = ss; }
    ~scanner_routine_scope() { t_scanner_in_routine = saved; }
};

ieee80211_scanner *scanner_of_ctx(PVOID ctx) { return static_cast<ieee80211_scanner *>(ctx); }
UCHAR scanner_curstate(ieee80211_scanner *ss) { return ieee80211_sm_get_curstate(ss->ss_hsm); }

void scanner_transition(ieee80211_scanner *ss, UCHAR state) { ieee80211_sm_transition_to(ss->ss_hsm, state); }



bool scanner_in_progress(ieee80211_scanner *ss) { return (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) != 0; }

bool scanner_vap_running(ieee80211_scanner *ss) { return ss->ss_vap && ieee80211_vap_is_active(ss->ss_vap); }

// Gives null once ss_next has reached ss_nchans, or when the list is empty, so callers must be
// ready for no channel. The state entries advance ss_next while they set up the dwell; after that
// this is the channel to visit next, not the one the radio is on.
ieee80211_channel *scanner_next_channel(ieee80211_scanner *ss)
{
    return ss->ss_next < ss->ss_nchans ? ss->ss_chans[ss->ss_next] : nullptr;
}

// The resource manager moves the device's channel on its own thread while
// the scanner reports where the radio is.
ieee80211_channel *scanner_curchan(ieee80211_scanner *ss)
{
    return __atomic_load_n(&ss->ss_ic->ic_curchan, __ATOMIC_ACQUIRE);
}

// Stamps the event with the scan's current vap, id and requestor. The IDLE entry has already
// cleared ss_vap when it reports the end, which is why completion goes through
// scanner_notify_completion with the vap passed in.
void scanner_post(ieee80211_scanner *ss, ULONG type, ULONG reason)
{
    scanner_post_event(ss, ss->ss_vap, type, reason, ss->ss_scan_id, ss->ss_requestor, scanner_curchan(ss));
}

// The pending timed event and the timer change together under the lock.
void scanner_cancel_timed_event(ieee80211_scanner *ss)
{
    qfw_os_spin_lock(&ss->ss_lock);
    ss->ss_pending_event = 0;
    OS_TIMER_CANCEL(&ss->ss_timer);
    qfw_os_spin_unlock(&ss->ss_lock);
}

// A scan-wide passive flag decides before the channel is looked at, so it holds even for a null
// channel. Without the flag a null channel counts as active.
int scanner_channel_is_passive(const ieee80211_channel *c, ULONG scanFlags)
{
    if (scanFlags & IEEE80211_SCAN_PASSIVE)
        return 1;
    if (!c)
        return 0;
    // The receive road marks channels (CSA) while the scanner reads them.
    return (c->chan_flags & IEEE80211_CHAN_PASSIVE) ||
                   (__atomic_load_n(&c->chan_ext_flags, __ATOMIC_RELAXED) & SCANNER_CHANEXT_PASSIVE)
               ? 1
               : 0;
}

// Tells whether the next channel to scan is the vap's own. Channel numbers are compared, not
// pointers, so two channel records with the same number count as the same channel. Without a
// running vap the answer is 0.
int scanner_on_bss_channel(ieee80211_scanner *ss)
{
    ieee80211_channel *c = scanner_next_channel(ss);
    return scanner_vap_running(ss) && c && ss->ss_vap->vap_bsschan &&
                   c->chan_ieee == ss->ss_vap->vap_bsschan->chan_ieee
               ? 1
               : 0;
}

// The minimum is the one scanner_setup_dwell chose for this channel, or the active one that
// replaced it after a beacon. With a minimum of 30 ms, a channel entered at 1000 can be left from
// 1030 on.
int scanner_can_leave_foreign_channel(ieee80211_scanner *ss)
{
    return scanner_now() - ss->ss_enter_channel_time >= ss->ss_cur_min_dwell ? 1 : 0;
}

// The dwell event after the given time: MAXDWELL when the limits are equal.
void scanner_schedule_dwell(ieee80211_scanner *ss, ULONG delay)
{
    ieee80211_schedule_timed_event(ss, delay,
                                   ss->ss_cur_min_dwell == ss->ss_cur_max_dwell ? SCANNER_EVENT_MAXDWELL_EXPIRE
                                                                                : SCANNER_EVENT_MINDWELL_EXPIRE);
}

// Sends one request for each pair of SSID and BSSID: two SSIDs and three BSSIDs give six frames.
// If either list is empty nothing is sent, and without a vap or its BSS the call does nothing.
void scanner_send_probe_requests(ieee80211_scanner *ss)
{
    ieee80211vap *vap = ss->ss_vap;
    if (!vap || !vap->vap_bss)
        return;
    for (int i = 0; i < ss->ss_nssid; ++i)
        for (int j = 0; j < ss->ss_nbssid; ++j) {
            // An SSID holds at most 32 bytes in 802.11, so a longer stored length is cut rather
            // than passed on.
            const ULONG len = ss->ss_ssid[i].len > 32 ? 32 : ss->ss_ssid[i].len;
            wlan_send_probereq(vap, ss->ss_bssid[j], ss->ss_bssid[j], ss->ss_ssid[i].ssid, len, ss->ss_iedata,
                               ss->ss_ielen);
        }
}

// Probes now and starts the dwell clock with them.
void scanner_probe_and_arm(ieee80211_scanner *ss)
{
    scanner_send_probe_requests(ss);
    ss->ss_enter_channel_time = scanner_now();
    // With a repeat time the first timer leads to a second round of probes, and
    // scanner_dwell_check then waits out the rest of the minimum dwell. With a minimum of 30 and a
    // repeat of 20, probes go out at 0 and 20 and the dwell timer fires at 30.
    if (ss->ss_repeat_probe_time)
        ieee80211_schedule_timed_event(ss, ss->ss_repeat_probe_time, SCANNER_EVENT_PROBE_REQUEST_TIMER);
    else
        scanner_schedule_dwell(ss, ss->ss_cur_min_dwell);
}

// Dwell set-up on the channel at the next index (the foreign channel entry
// steps shared with the repeater channel).
void scanner_setup_dwell(ieee80211_scanner *ss, ieee80211_channel *c)
{
    if (scanner_channel_is_passive(c, ss->ss_flags16)) {
        // A beacon is awaited only where the channel itself is passive: hearing one lets the scan
        // switch to active probing there. When the whole scan is passive the flag stays 0, so no
        // beacon can start probes.
        InterlockedExchange(&ss->wait_for_beacon, (ss->ss_flags16 & IEEE80211_SCAN_PASSIVE) ? 0 : 1);
        // Re-arms the once-per-dwell latch of ieee80211_scan_beacon_received. Left at 1 from an
        // earlier channel, it would keep this channel's beacon from being reported.
        InterlockedExchange(&ss->ss_beacon_event_posted, 0);
        ss->ss_cur_min_dwell = ss->ss_min_dwell_passive;
        ss->ss_cur_max_dwell = ss->ss_max_dwell_passive;
        // On a passive channel the dwell clock starts now, since no probe is sent. On an active
        // one scanner_probe_and_arm starts it with the probes, so a probe delay does not eat into
        // the dwell.
        ss->ss_enter_channel_time = scanner_now();
        scanner_schedule_dwell(ss, ss->ss_cur_min_dwell);
        return;
    }
    InterlockedExchange(&ss->wait_for_beacon, 0);
    ss->ss_cur_min_dwell = ss->ss_min_dwell_active;
    ss->ss_cur_max_dwell = ss->ss_max_dwell_active;
    if (ss->ss_probe_delay)
        ieee80211_schedule_timed_event(ss, ss->ss_probe_delay, SCANNER_EVENT_PROBEDELAY_EXPIRE);
    else
        scanner_probe_and_arm(ss);
}

// The check is optional, and a return of exactly 1 counts as a request to stop; other values let
// the scan go on.
int scanner_termination_requested(ieee80211_scanner *ss)
{
    return ss->ss_check_termination_function && ss->ss_check_termination_function(ss->ss_check_termination_context) == 1 ? 1 : 0;
}

void scanner_terminate(ieee80211_scanner *ss, ULONG reason);
int scanner_leave_home_channel(ieee80211_scanner *ss);
int scanner_leave_foreign_channel(ieee80211_scanner *ss);
int scanner_check_endof_scan(ieee80211_scanner *ss);

// Takes the newest data time over the vaps of the whole device, not just the scanning one, because
// leaving the channel interrupts them all. Returns 0 when there is no vap or none has carried
// data. The device lock keeps the list steady during the walk.
ULONGLONG ieee80211_get_last_data_time(ieee80211com *ic)
{
    ULONGLONG last = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        // The receive and send roads stamp it without the device lock.
        const ULONGLONG t = __atomic_load_n(&vap->vap_last_data, __ATOMIC_RELAXED);
        if (t > last)
            last = t;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    return last;
}

} // namespace

void ieee80211_scan_connection_lost(ieee80211_scanner *ss)
{
    // Other scan types do not depend on the connection in this way and are left alone. This also
    // makes a second call harmless, as the first one has changed the type to foreground.
    if (ss->ss_type != IEEE80211_SCAN_BACKGROUND)
        return;
    if (scanner_in_progress(ss))
        wyn_dprintf("%d.%03d | %s: Connection lost; converting to foreground scan\n",
                    static_cast<int>(scanner_now() / 1000), static_cast<int>(scanner_now() % 1000), __func__);
    ss->ss_type = IEEE80211_SCAN_FOREGROUND;
    // With several ports in use the scan must still go home between channels for the others' sake.
    // Otherwise there is no home left to serve, and dropping RETURN_HOME lets the scan go from
    // channel to channel without rests.
    if (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_MULTIPLE_PORTS)
        ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_RETURN_HOME);
    else
        ieee80211_scan_state_clear(ss, IEEE80211_SCAN_STATE_RETURN_HOME);
}

// The machine has taken a stop request off its queue (or its post failed):
// the next stop posts again.
void scanner_stop_taken(ieee80211_scanner *ss, USHORT event)
{
    // is_common_event passes each event through here first, so events that are not stop requests
    // have to fall out unchanged.
    if (event != SCANNER_EVENT_CANCEL_REQUEST && event != SCANNER_EVENT_PREEMPT_REQUEST)
        return;
    qfw_os_spin_lock(&ss->ss_lock);
    // Bit 0 marks a queued cancel and bit 1 a queued preemption, so taking one off leaves the mark
    // of the other in place.
    ss->ss_stop_queued &= ~(1u << (event == SCANNER_EVENT_PREEMPT_REQUEST ? 1 : 0));
    qfw_os_spin_unlock(&ss->ss_lock);
}

namespace {

// Decides whether the rest on the home channel may end. The tests run from the most binding to the
// least: no connection to protect, minimum rest, measurement, forced scan past its maximum rest,
// empty transmit queues, quiet data, and last the beacons heard. A 0 makes BSS_CHANNEL ask again
// after the exit-criteria interval.
int scanner_can_leave_home_channel(ieee80211_scanner *ss)
{
    if (!scanner_vap_running(ss)) {
        ieee80211_scan_connection_lost(ss);
        if (!(ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_RETURN_HOME))
            return 1;
    }
    const ULONGLONG now = scanner_now();
    const ULONGLONG rest = now - ss->ss_enter_channel_time;
    if (!scanner_vap_running(ss) && !(ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_MULTIPLE_PORTS))
        return 1;
    // The minimum rest binds forced scans and measurements as well, since it is tested ahead of
    // them.
    if (rest < ss->ss_min_rest_time) {
        wyn_dprintf("%s: Under min. rest time. Beacon=%lu Dwell=%lu/%lu Done=0\n", __func__,
                    static_cast<unsigned long>(ss->ss_beacon_count), static_cast<unsigned long>(rest),
                    static_cast<unsigned long>(ss->ss_min_rest_time));
        return 0;
    }
    if (ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT) {
        ieee80211_scanner_flags_clear(ss, IEEE80211_SCANNER_IN_HOME);
        return 1;
    }
    // A forced scan does not wait for a quiet channel for ever: once the maximum rest has passed
    // it leaves, even with frames queued or data flowing.
    if ((ss->ss_flags16 & (IEEE80211_SCAN_FORCED | IEEE80211_SCAN_FORCED_RUNNING)) &&
        rest >= ss->ss_max_rest_time)
        return 1;
    // A driver that gives no queue check is taken to have empty queues, so a missing callback does
    // not hold up the scan.
    const BOOLEAN sw = ss->ss_sw_queues_empty ? ss->ss_sw_queues_empty(ss->ss_ic) : TRUE;
    const BOOLEAN hw = ss->ss_hw_queues_empty ? ss->ss_hw_queues_empty(ss->ss_ic) : TRUE;
    if (!sw || !hw) {
        wyn_dprintf("%s: SW txq empty=%d Qempty=%d Done=0\n", __func__, sw, hw);
        return 0;
    }
    // The channel counts as idle once ss_idle_time has passed since the last data. With an idle
    // time of 50 and data at 1000, the answer stays 0 up to 1049.
    const ULONGLONG last = ieee80211_get_last_data_time(ss->ss_ic);
    if (now < last + ss->ss_idle_time) {
        wyn_dprintf("%s: Channel has activity. Beacon=%lu Data (now=%lu last=%lu) Done=0\n", __func__,
                    static_cast<unsigned long>(ss->ss_beacon_count), static_cast<unsigned long>(now),
                    static_cast<unsigned long>(last));
        return 0;
    }
    // Enough beacons show that the link has been served during this rest. The beacon timeout
    // covers the case where they do not come, so that a silent access point cannot hold the scan
    // at home.
    return ss->ss_beacon_count >= ss->ss_min_beacon_count || rest >= ss->ss_beacon_timeout ? 1 : 0;
}

// Asks the resource manager for the next channel and picks the state that waits for it or uses it.
// It is called from IDLE, from BSS_CHANNEL and again from SUSPENDING_TRAFFIC when a retry falls
// due. The result is 1 on each path.
int scanner_leave_home_channel(ieee80211_scanner *ss)
{
    ieee80211_channel *c = scanner_next_channel(ss);
    ULONG estimate = scanner_channel_is_passive(c, ss->ss_flags16) ? ss->ss_min_dwell_passive
                                                                      : ss->ss_min_dwell_active;
    // Compared as signed, so a delay of zero or with the top bit set adds nothing. An active
    // minimum dwell of 30 with a probe delay of 5 gives an estimate of 35.
    if (static_cast<LONG>(ss->ss_probe_delay) > 0)
        estimate += ss->ss_probe_delay;
    // A burst visits several channels in one absence, so the estimate for a single dwell is
    // replaced by the whole time allowed away from home.
    if ((ss->ss_flags16 & IEEE80211_SCAN_BURST) && ss->ss_max_offchannel_time)
        estimate = ss->ss_max_offchannel_time;
    const int rc = ss->ss_resmgr && c ? ieee80211_resmgr_request_offchan(ss->ss_resmgr, c, SCANNER_MODULE_CODE,
                                                                          SCANNER_RESMGR_MAX_WAIT, estimate)
                                      : -1;
    // A running vap goes through SUSPENDING_TRAFFIC even if the switch is not reported as pending,
    // because that state's entry sets the suspend mark. Without a running vap there is no such
    // need, and the foreign channel is entered at once unless the switch is pending.
    if (rc == SCANNER_RESMGR_PENDING || scanner_vap_running(ss))
        scanner_transition(ss, SCANNER_STATE_SUSPENDING_TRAFFIC);
    else
        scanner_transition(ss, SCANNER_STATE_FOREIGN_CHANNEL);
    return 1;
}

// Chooses between a further foreign channel and the way home after a dwell. RESUMING_TRAFFIC calls
// it again when a failed return is to be retried, so it must stay repeatable.
int scanner_leave_foreign_channel(ieee80211_scanner *ss)
{
    if ((ss->ss_flags16 & IEEE80211_SCAN_BURST) && ss->ss_max_offchannel_time &&
        (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_RETURN_HOME)) {
        const ULONGLONG now = scanner_now();
        ieee80211_channel *c = scanner_next_channel(ss);
        const ULONG minDwell = scanner_channel_is_passive(c, ss->ss_flags16) ? ss->ss_min_dwell_passive
                                                                                : ss->ss_min_dwell_active;
        // Time away so far plus the next channel's minimum dwell. If the radio left 80 ms ago and
        // the next minimum is 30, the sum is 110: with a limit of 120 another channel fits, with a
        // limit of 100 the scan goes home first.
        const ULONGLONG future = now - ss->ss_offchannel_time + minDwell;
        const int another = future < ss->ss_max_offchannel_time ? 1 : 0;
        wyn_dprintf("%s: current_time=%d ss_offchannel_time=%d min_dwell=%d future_offchannel_time=%d "
                    "scan_another_channel=%d\n",
                    __func__, static_cast<int>(now), static_cast<int>(ss->ss_offchannel_time),
                    static_cast<int>(minDwell), static_cast<int>(future), another);
        if (another) {
            scanner_transition(ss, SCANNER_STATE_FOREIGN_CHANNEL);
            return 1;
        }
    }
    const int rc = ss->ss_resmgr ? ieee80211_resmgr_request_bsschan(ss->ss_resmgr) : -1;
    // A pending return waits in RESUMING_TRAFFIC for its notification. An immediate 0 counts as
    // home only if the scan is one that returns home; in the remaining cases the scan carries on
    // with the next channel.
    if (rc == SCANNER_RESMGR_PENDING)
        scanner_transition(ss, SCANNER_STATE_RESUMING_TRAFFIC);
    else if (rc == 0 && (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_RETURN_HOME))
        scanner_transition(ss, SCANNER_STATE_BSS_CHANNEL);
    else
        scanner_transition(ss, SCANNER_STATE_FOREIGN_CHANNEL);
    return 1;
}

// Returns 1 when the scan is over. ss_next has already moved past the channel just visited, so it
// is compared as the index of the next one. A repeater scan ends after its single channel.
int scanner_check_endof_scan(ieee80211_scanner *ss)
{
    if (ss->ss_type == IEEE80211_SCAN_REPEATER) {
        ss->ss_last_full_scan_time = ss->ss_scan_start_time;
        return 1;
    }
    if (ss->ss_next < ss->ss_nchans) {
        // In mode 3 the scan also stops when it comes round to ss_last. With ss_last at 5, it ends
        // after channel index 4 even if the list goes on.
        if (ss->ss_internal_scan_mode == 3 && ss->ss_next == ss->ss_last) {
            wyn_dprintf("%s: For fixed channels mode, scan is completed\n", __func__);
            return 1;
        }
        return 0;
    }
    // Past the end of the list, a scan that is not continuous is done. A continuous one reports a
    // restart and begins again at index 0, so it ends through a stop, a time limit or the
    // termination check.
    if (!(ss->ss_flags16 & IEEE80211_SCAN_CONTINUOUS))
        return 1;
    // The full-scan time is moved on only if the list just finished covered all channels known to
    // the scan; a shorter list does not count.
    if (ss->ss_next >= ss->ss_nallchans)
        ss->ss_last_full_scan_time = ss->ss_scan_start_time;
    if (ss->ss_internal_scan_mode == 3 && ss->ss_last == 0) {
        ss->ss_next = 0;
        return 1;
    }
    scanner_post(ss, IEEE80211_SCAN_RESTARTED, IEEE80211_REASON_NONE);
    ss->ss_next = 0;
    return 0;
}

void scanner_save_preemption_data(ieee80211_scanner *ss)
{
    ieee80211_scan_preemption_data *p = &ss->ss_preemption_data;
    p->preempted = 1;
    p->nreqchans = ss->ss_nreqchans;
    p->nchans = ss->ss_nchans;
    p->nallchans = ss->ss_nallchans;
    // The channel being visited when the preemption came was not finished, and ss_next already
    // points past it, so one is taken off. Preempted on index 3, ss_next is 4 and 3 is saved. The
    // zero test keeps an untouched scan from wrapping below 0.
    p->next = ss->ss_next ? static_cast<USHORT>(ss->ss_next - 1) : 0;
}

// Common end of a scan: records why, stops the timers, brings the radio home if needed and moves
// to IDLE, whose entry reports the result. If the return is pending, TERMINATING waits for it
// first. It does not post the completion itself.
void scanner_terminate(ieee80211_scanner *ss, ULONG reason)
{
    const ULONGLONG now = scanner_now();
    wyn_dprintf("%d.%03d | %s: scan_id=%d reason=%s next_chan=%d/%d nreqchans=%d nallchans=%d\n",
                static_cast<int>(now / 1000), static_cast<int>(now % 1000), __func__,
                static_cast<int>(ss->ss_scan_id), scanner_reason_name(reason), ss->ss_next, ss->ss_nchans,
                ss->ss_nreqchans, ss->ss_nallchans);
    if (scanner_in_progress(ss)) {
        OS_TIMER_CANCEL(&ss->ss_maxscan_timer);
        // The first reason stands. A later call with another reason changes neither the reported
        // result nor the saved preemption data.
        if (ss->ss_termination_reason == IEEE80211_REASON_NONE) {
            ss->ss_termination_reason = reason;
            if (reason == IEEE80211_REASON_PREEMPTED) {
                scanner_save_preemption_data(ss);
            } else if (ss->ss_internal_scan_mode == 2 || ss->ss_internal_scan_mode == 3) {
                // Modes 2 and 3 keep the next index in the vap, where it outlives this scan. An
                // index past the end starts over: 13 of 13 is saved as 0.
                if (ss->ss_next >= ss->ss_nchans)
                    ss->ss_next = 0;
                if (ss->ss_vap)
                    ss->ss_vap->vap_internal_scan_idx = ss->ss_next;
                wyn_dprintf("%s: Save internal scan channel, idx = %d\n", __func__, ss->ss_next);
            } else if (ss->ss_next >= ss->ss_nallchans || ss->ss_type == IEEE80211_SCAN_REPEATER) {
                ss->ss_last_full_scan_time = ss->ss_scan_start_time;
            }
        }
    }
    // A dwell or retry timer left running would post its event into the state entered below. It
    // also has to be gone before the TERMINATING time-out is set, as both use the same timer and
    // pending slot.
    scanner_cancel_timed_event(ss);
    // An internal stop does not ask the resource manager for anything and goes straight to IDLE.
    if (reason == IEEE80211_REASON_INTERNAL_STOP) {
        scanner_transition(ss, SCANNER_STATE_IDLE);
        return;
    }
    // RADIO_HOME alone is not enough: while a switch is still being asked for the radio is at home
    // but may be about to leave. The suspend mark catches that case, so the request is replaced by
    // a return.
    if (!(ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_RADIO_HOME) ||
        (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_SUSPEND_REQUESTED)) {
        const int rc = ss->ss_resmgr ? ieee80211_resmgr_request_bsschan(ss->ss_resmgr) : -1;
        if (rc == SCANNER_RESMGR_PENDING) {
            scanner_transition(ss, SCANNER_STATE_TERMINATING);
            // Bounds the wait for the resource manager. If no answer comes, TERMINATING still
            // reaches IDLE and the scan's owner still gets a completion.
            ieee80211_schedule_timed_event(ss, SCANNER_TERMINATING_TIMEOUT_MS, SCANNER_EVENT_TERMINATING_TIMEOUT);
            return;
        }
        ieee80211com *ic = ss->ss_ic;
        if (ic->ic_scan_end)
            ic->ic_scan_end(ic);
        // A retune that failed left the radio on a foreign channel: the
        // station is not woken there, its frames would go to no one.
        bool home = true;
        if (ss->ss_vap && ss->ss_vap->vap_bsschan)
            home = ieee80211_set_current_channel(ic, ss->ss_vap->vap_bsschan) == 0;
        if (ic->ic_slow_antdiv_pause)
            ic->ic_slow_antdiv_pause(ic);
        if (!home)
            wyn_dprintf("%s: the radio did not return to the BSS channel\n", __func__);
        else if (scanner_vap_running(ss) && ss->ss_vap->vap_sta_power &&
                 ieee80211_sta_power_unpause(static_cast<ieee80211_sta_power *>(ss->ss_vap->vap_sta_power)) != 0)
            wyn_dprintf("%s failed to send fakewakeup\n", __func__);
    }
    scanner_transition(ss, SCANNER_STATE_IDLE);
}

// Clearing IN_PROGRESS and learning whether it was set happen under one lock, so a scan is
// reported as ended once even if this runs again. An entry into IDLE with no scan in progress
// therefore reports nothing.
void scanner_notify_completion(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason)
{
    qfw_os_spin_lock(&ss->ss_lock);
    const bool was = scanner_in_progress(ss);
    ieee80211_scanner_flags_clear(ss, IEEE80211_SCANNER_IN_PROGRESS);
    qfw_os_spin_unlock(&ss->ss_lock);
    if (!was)
        return;
    scanner_post_event(ss, vap, type, reason, ss->ss_scan_id, ss->ss_requestor, scanner_curchan(ss));
    // Cleared after the post, once the state entry has used STARTED_POSTED to choose the kind of
    // event.
    ieee80211_scan_state_clear(ss, IEEE80211_SCAN_STATE_STARTED | IEEE80211_SCAN_STATE_STARTED_POSTED);
}

void scanner_start_radio_measurement(ieee80211_scanner *ss)
{
    if (!scanner_vap_running(ss)) {
        scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_START, IEEE80211_REASON_CANCELLED);
        return;
    }
    if (scanner_on_bss_channel(ss))
        scanner_transition(ss, SCANNER_STATE_RADIO_MEASUREMENT);
    else if (scanner_can_leave_home_channel(ss))
        scanner_leave_home_channel(ss);
    else
        scanner_transition(ss, SCANNER_STATE_BSS_CHANNEL);
}

void scanner_flush_done(ieee80211_scanner *ss, USHORT len, PVOID data)
{
    // The payload is the number of the flush. Since a flush travels through the same queue as the
    // other events, its handling shows that those posted before it have been dealt with.
    LONG seq;
    if (!data || len < sizeof seq)
        return;
    std::memcpy(&seq, data, sizeof seq);
    // Flushes are handled in the order posted: the newest number handled
    // answers every wait up to it, including one whose own post failed.
    for (;;) {
        // The exchange of 0 for 0 is an atomic read. The stored number moves forward only: with 5
        // stored, 7 is written; a later 6 gives -1 and ends the loop. If another thread changed
        // the value in between, the loop reads it again.
        const LONG cur = InterlockedCompareExchange(&ss->ss_flush_done, 0, 0);
        if (seq - cur <= 0 || InterlockedCompareExchange(&ss->ss_flush_done, seq, cur) == cur)
            break;
    }
    ieee80211_scan_wake_quiesce(ss);
}


// Handles the events that mean the same in nearly every state, and returns 1 if it took the event.
// State handlers call it first and look at the event themselves only on 0. TERMINATING is the
// exception and passes on just external events and flushes.
int is_common_event(ieee80211_scanner *ss, USHORT event, USHORT len, PVOID data)
{
    ULONG reason;
    scanner_stop_taken(ss, event);
    switch (event) {
    case SCANNER_EVENT_CANCEL_REQUEST:
        reason = IEEE80211_REASON_CANCELLED;
        break;
    case SCANNER_EVENT_PREEMPT_REQUEST:
        reason = IEEE80211_REASON_PREEMPTED;
        break;
    case SCANNER_EVENT_MAXSCANTIME_EXPIRE:
        reason = IEEE80211_REASON_TIMEDOUT;
        break;
    case SCANNER_EVENT_EXTERNAL_EVENT: {
        if (data && len >= sizeof(scanner_external_event_data)) {
            scanner_external_event_data d;
            std::memcpy(&d, data, sizeof d);
            // The event goes out from the machine's own thread, so it keeps its place among the
            // events the scan itself posts. The data is copied first because the payload buffer
            // need not be aligned for the structure.
            scanner_post_event(ss, d.vap, d.type, d.reason, d.scan_id, d.requestor, scanner_curchan(ss));
        }
        return 1;
    }
    case SCANNER_EVENT_FATAL_ERROR:
        scanner_terminate(ss, IEEE80211_REASON_INTERNAL_STOP);
        return 1;
    case SCANNER_EVENT_FLUSH:
        scanner_flush_done(ss, len, data);
        return 1;
    default:
        return 0;
    }
    ULONG mode = 0;
    // The mode is optional: a stop sent without data, or with too little, is handled as mode 0.
    if (data && len >= sizeof(scanner_stop_event_data)) {
        scanner_stop_event_data d;
        std::memcpy(&d, data, sizeof d);
        mode = d.mode;
    }
    // Before the start has been announced a stop takes effect only with bit 0x2 in its mode;
    // otherwise it is logged and dropped. A stop that finds no scan in progress is dropped
    // whatever the mode, which covers one that arrives just after the end.
    const bool posted = (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_STARTED_POSTED) != 0;
    if (scanner_in_progress(ss) && (posted || (mode & 0x2)))
        scanner_terminate(ss, reason);
    else
        wyn_dprintf("%s event=%s IGNORED in_progress=%d start_posted=%d\n", __func__, scanner_event_name(event),
                    scanner_in_progress(ss) ? 1 : 0, posted ? 1 : 0);
    return 1;
}

// The scan's vap suspends its traffic while the off-channel switch is asked
// for: its QoS null frames then carry the power-management bit.
void scanner_suspend_traffic(ieee80211_scanner *ss, bool on)
{
    if (on)
        ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_SUSPEND_REQUESTED);
    else
        ieee80211_scan_state_clear(ss, IEEE80211_SCAN_STATE_SUSPEND_REQUESTED);
    if (ieee80211vap *vap = ss->ss_vap)
        __atomic_store_n(&vap->vap_txsuspended, static_cast<UCHAR>(on ? 1 : 0), __ATOMIC_RELEASE);
}

// ---- IDLE -----------------------------------------------------------------------------------
void scanner_state_idle_entry(PVOID ctx)
{
    // Resets the scanner first and reports last. Whoever hears of the completion may then find the
    // scanner at home, its timers stopped and its vap released. The vap is kept in a local since
    // the event still has to name it.
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    ieee80211vap *vap = ss->ss_vap;
    if (vap)
        ieee80211_vap_unregister_event_handler(vap, scanner_vap_event_handler, ss);
    OS_TIMER_CANCEL(&ss->ss_maxscan_timer);
    scanner_cancel_timed_event(ss);
    scanner_suspend_traffic(ss, false);
    ss->ss_vap = nullptr;
    InterlockedExchange(&ss->wait_for_beacon, 0);
    InterlockedExchange(&ss->ss_beacon_event_posted, 0);
    ieee80211_scanner_flags_or(ss, IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME);
    // A scan stopped before its start was announced is reported as DEQUEUED rather than COMPLETED,
    // so listeners do not see an end without a start. Preemption has its own event, since such a
    // scan may be resumed.
    if (ss->ss_termination_reason == IEEE80211_REASON_PREEMPTED)
        scanner_notify_completion(ss, vap, IEEE80211_SCAN_PREEMPTED, IEEE80211_REASON_PREEMPTED);
    else
        scanner_notify_completion(ss, vap,
                                  (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_STARTED_POSTED) ? IEEE80211_SCAN_COMPLETED
                                                                                            : IEEE80211_SCAN_DEQUEUED,
                                  ss->ss_termination_reason);
    ieee80211_scan_wake_quiesce(ss);
}

// Starts a scan. The type picks the first state: a repeater scan stays on its channel, a
// measurement checks where it has to be, and other scans leave home now or rest in BSS_CHANNEL
// until they may.
int scanner_state_idle_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    if (event != SCANNER_EVENT_SCAN_REQUEST && event != SCANNER_EVENT_RESTART_REQUEST)
        return 0;
    // The scan may have been stopped while its request was still in the queue; the request then
    // finds nothing to start and is used up here.
    if (!scanner_in_progress(ss)) {
        wyn_dprintf("%s: nothing to do\n", __func__);
        return 1;
    }
    if (event == SCANNER_EVENT_RESTART_REQUEST)
        scanner_post(ss, IEEE80211_SCAN_RESTARTED, IEEE80211_REASON_PREEMPTED);
    else
        scanner_post(ss, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE);
    // From here on a stop works without the 0x2 mode bit, and the end is reported as COMPLETED.
    ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_STARTED_POSTED | IEEE80211_SCAN_STATE_STARTED);
    if (ss->ss_type == IEEE80211_SCAN_REPEATER)
        scanner_transition(ss, SCANNER_STATE_REPEATER_CHANNEL);
    else if (ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT)
        scanner_start_radio_measurement(ss);
    else if (!(ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_RETURN_HOME) || scanner_can_leave_home_channel(ss))
        scanner_leave_home_channel(ss);
    else
        scanner_transition(ss, SCANNER_STATE_BSS_CHANNEL);
    return 1;
}

// ---- SUSPENDING_TRAFFIC ---------------------------------------------------------------------
void scanner_state_suspending_traffic_entry(PVOID ctx)
{
    // IN_HOME is dropped while RADIO_HOME stays set: the scan is on its way out, but the radio has
    // not moved yet. FOREIGN_CHANNEL clears both.
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    ieee80211_scanner_flags_clear(ss, IEEE80211_SCANNER_IN_HOME);
    scanner_suspend_traffic(ss, true);
}

int scanner_state_suspending_traffic_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    switch (event) {
    case SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE:
        scanner_transition(ss, ss->ss_type == IEEE80211_SCAN_RADIO_MEASUREMENT ? SCANNER_STATE_RADIO_MEASUREMENT
                                                                                : SCANNER_STATE_FOREIGN_CHANNEL);
        return 1;
    case SCANNER_EVENT_OFFCHAN_SWITCH_FAILED:
    case SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED:
        // Traffic flows again while the retry delay runs; the retry enters this state anew and
        // suspends it once more.
        scanner_suspend_traffic(ss, false);
        wyn_dprintf("%s retries=%02d/%02d\n", __func__, ss->ss_offchan_retries, ss->ss_max_offchan_retries);
        // The first request is not counted as a retry. With a limit of 3 the channel is asked for
        // four times, and the fourth failure ends the scan. Reaching a foreign channel sets the
        // count back to 0.
        if (ss->ss_offchan_retries < ss->ss_max_offchan_retries) {
            ++ss->ss_offchan_retries;
            ieee80211_schedule_timed_event(ss, ss->ss_offchan_retry_delay, SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE);
        } else {
            scanner_terminate(ss, IEEE80211_REASON_MAX_OFFCHAN_RETRIES);
        }
        return 1;
    case SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE:
        scanner_leave_home_channel(ss);
        return 1;
    default:
        return 0;
    }
}

// ---- FOREIGN_CHANNEL ------------------------------------------------------------------------
void scanner_state_foreign_channel_entry(PVOID ctx)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    // The framework still reports the state being left.
    const bool fromForeign = scanner_curstate(ss) == SCANNER_STATE_FOREIGN_CHANNEL;
    ieee80211_channel *c = scanner_next_channel(ss);
    const ULONGLONG now = scanner_now();
    wyn_dprintf("%d.%03d | %s: entering channel=%d passive=%d probe_delay=%d\n", static_cast<int>(now / 1000),
                static_cast<int>(now % 1000), __func__, c ? c->chan_ieee : 0,
                scanner_channel_is_passive(c, ss->ss_flags16), static_cast<int>(ss->ss_probe_delay));
    ieee80211_scanner_flags_clear(ss, IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME);
    ss->ss_offchan_retries = 0;
    scanner_suspend_traffic(ss, false);
    bool tuned = true;
    // Between two foreign channels the scanner tunes the radio itself. Coming from another state,
    // the switch was the resource manager's work and is not repeated. The event posted first goes
    // out while the radio is still on the old channel.
    if (fromForeign) {
        scanner_post(ss, IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF, IEEE80211_REASON_COMPLETED);
        if (c)
            tuned = ieee80211_set_current_channel(ss->ss_ic, c) == 0;
    }
    scanner_post(ss, IEEE80211_SCAN_FOREIGN_CHANNEL, IEEE80211_REASON_NONE);
    if (tuned) {
        scanner_setup_dwell(ss, c);
    } else {
        // The radio stayed on the channel before: nothing is probed for
        // this one, and the scan moves on at once.
        wyn_dprintf("%s: channel=%d not reached\n", __func__, c->chan_ieee);
        InterlockedExchange(&ss->wait_for_beacon, 0);
        ss->ss_enter_channel_time = scanner_now();
        // MAXDWELL is used because scanner_dwell_check lets it leave without asking whether the
        // minimum dwell has passed. Going through the timer, and not calling the check here, lets
        // this entry finish before the next transition.
        ieee80211_schedule_timed_event(ss, 0, SCANNER_EVENT_MAXDWELL_EXPIRE);
    }
    // The burst limit counts from the first foreign channel after home, so moving from one foreign
    // channel to another must not restart it.
    if (!fromForeign)
        ss->ss_offchannel_time = ss->ss_enter_channel_time;
    // Must stay after the set-up, which still needs this channel. The end-of-scan, burst and
    // preemption code relies on the index already pointing at the next one.
    ++ss->ss_next;
}

void scanner_state_foreign_channel_exit(PVOID ctx)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    wyn_dprintf("%s: wait_for_beacon=%d\n", __func__, static_cast<int>(__atomic_load_n(&ss->wait_for_beacon, __ATOMIC_RELAXED)));
    // A beacon event still queued for this channel then fails its exchange and cannot start
    // probing elsewhere.
    InterlockedExchange(&ss->wait_for_beacon, 0);
}

// The dwell checks of PROBE_REQUEST_TIMER and MINDWELL_EXPIRE; repeater
// ends the scan where a foreign channel moves on.
void scanner_dwell_check(ieee80211_scanner *ss, USHORT event, bool repeater)
{
    // Asked ahead of the dwell limits, so a scan whose owner has seen enough ends without waiting
    // for the rest of the channel.
    if (scanner_termination_requested(ss)) {
        scanner_terminate(ss, IEEE80211_REASON_TERMINATION_FUNCTION);
        return;
    }
    if (event == SCANNER_EVENT_MAXDWELL_EXPIRE || scanner_can_leave_foreign_channel(ss)) {
        if (repeater || scanner_check_endof_scan(ss))
            scanner_terminate(ss, IEEE80211_REASON_COMPLETED);
        else
            scanner_leave_foreign_channel(ss);
        return;
    }
    if (event == SCANNER_EVENT_PROBE_REQUEST_TIMER) {
        scanner_send_probe_requests(ss);
        // The part of the minimum dwell left after the first probe round: 30 minus 20 leaves 10. A
        // repeat time at or above the minimum gives 0 instead of wrapping round.
        const ULONG left = ss->ss_cur_min_dwell > ss->ss_repeat_probe_time
                               ? ss->ss_cur_min_dwell - ss->ss_repeat_probe_time
                               : 0;
        scanner_schedule_dwell(ss, left);
        return;
    }
    // Reached when the timer fired before the minimum had passed. The new wait is the shorter of
    // the time left to the maximum and one minimum dwell: with limits of 20 and 30 and 15 spent,
    // 15 are left, so it waits 15.
    const ULONGLONG spent = scanner_now() - ss->ss_enter_channel_time;
    const ULONG toMax = spent < ss->ss_cur_max_dwell ? static_cast<ULONG>(ss->ss_cur_max_dwell - spent) : 0;
    scanner_schedule_dwell(ss, toMax < ss->ss_cur_min_dwell ? toMax : ss->ss_cur_min_dwell);
}

int scanner_state_foreign_channel_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    switch (event) {
    case SCANNER_EVENT_PROBEDELAY_EXPIRE:
        scanner_probe_and_arm(ss);
        return 1;
    case SCANNER_EVENT_PROBE_REQUEST_TIMER:
    case SCANNER_EVENT_MINDWELL_EXPIRE:
    case SCANNER_EVENT_MAXDWELL_EXPIRE:
        scanner_dwell_check(ss, event, false);
        return 1;
    case SCANNER_EVENT_RECEIVED_BEACON:
        // The exchange takes the wait once: a beacon event that comes when none is awaited is used
        // up without effect. The passive dwell timer is then cancelled before the active limits
        // and probes replace it, so that the old timer does not cut the new dwell short.
        if (InterlockedCompareExchange(&ss->wait_for_beacon, 0, 1) == 1) {
            scanner_cancel_timed_event(ss);
            ss->ss_cur_min_dwell = ss->ss_min_dwell_active;
            ss->ss_cur_max_dwell = ss->ss_max_dwell_active;
            scanner_probe_and_arm(ss);
        }
        return 1;
    default:
        return 0;
    }
}

// ---- RESUMING_TRAFFIC -----------------------------------------------------------------------
int scanner_state_resuming_traffic_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    if (event == SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE) {
        scanner_leave_foreign_channel(ss);
        return 1;
    }
    if (event != SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE)
        return 0;
    // A return the resource manager could not make is no way home: the
    // station stays paused and the return is asked for again after the
    // off-channel retry delay, as a visit is; once the retries are spent the
    // scan ends.
    if (data && len >= sizeof(ULONG)) {
        wyn_dprintf("%s: the radio did not return to the BSS channel, retries=%02d/%02d\n", __func__,
                    ss->ss_offchan_retries, ss->ss_max_offchan_retries);
        // Shares its counter with the failed visits. FOREIGN_CHANNEL set it to 0 on entry, so
        // failed returns start from a full allowance after each channel reached.
        if (ss->ss_offchan_retries < ss->ss_max_offchan_retries) {
            ++ss->ss_offchan_retries;
            ieee80211_schedule_timed_event(ss, ss->ss_offchan_retry_delay, SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE);
        } else {
            scanner_terminate(ss, IEEE80211_REASON_MAX_OFFCHAN_RETRIES);
        }
        return 1;
    }
    scanner_transition(ss, SCANNER_STATE_BSS_CHANNEL);
    return 1;
}

// ---- BSS_CHANNEL ----------------------------------------------------------------------------
void scanner_state_bss_channel_entry(PVOID ctx)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    // As in FOREIGN_CHANNEL, the framework still reports the state being left during an entry.
    const UCHAR from = scanner_curstate(ss);
    // Only a real arrival starts a new rest. From IDLE the radio was at home already, so the time
    // and beacons counted there go on counting towards leaving.
    if (from != SCANNER_STATE_BSS_CHANNEL && from != SCANNER_STATE_IDLE && from != SCANNER_STATE_SUSPENDING_TRAFFIC) {
        ss->ss_enter_channel_time = scanner_now();
        ss->ss_beacon_count = 0;
    }
    ieee80211_schedule_timed_event(ss, ss->ss_min_rest_time, SCANNER_EVENT_RESTTIME_EXPIRE);
    InterlockedExchange(&ss->wait_for_beacon, 0);
    ieee80211_scanner_flags_or(ss, IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME);
    if (from != SCANNER_STATE_BSS_CHANNEL && from != SCANNER_STATE_IDLE)
        scanner_post(ss, IEEE80211_SCAN_HOME_CHANNEL, IEEE80211_REASON_NONE);
}

int scanner_state_bss_channel_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    if (event != SCANNER_EVENT_RESTTIME_EXPIRE && event != SCANNER_EVENT_EXIT_CRITERIA_EXPIRE)
        return 0;
    // The first check comes when the minimum rest ends. After a refusal the criteria are polled at
    // a short fixed interval, since nothing posts an event when queues empty or data stops.
    if (scanner_can_leave_home_channel(ss))
        scanner_leave_home_channel(ss);
    else
        ieee80211_schedule_timed_event(ss, SCANNER_EXIT_CRITERIA_INTERVAL_MS, SCANNER_EVENT_EXIT_CRITERIA_EXPIRE);
    return 1;
}

// ---- RADIO_MEASUREMENT ----------------------------------------------------------------------
void scanner_state_radio_measurement_entry(PVOID ctx)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    scanner_cancel_timed_event(ss);
    // The active minimum dwell serves as the length of the measurement. Its expiry posts the end
    // event and then completes the scan.
    ieee80211_schedule_timed_event(ss, ss->ss_min_dwell_active, SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE);
    scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_START, IEEE80211_REASON_NONE);
}

int scanner_state_radio_measurement_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    switch (event) {
    case SCANNER_EVENT_SCAN_REQUEST:
        if (!scanner_in_progress(ss))
            wyn_dprintf("%s: nothing to do\n", __func__);
        return 1;
    case SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE:
        scanner_post(ss, IEEE80211_SCAN_RADIO_MEASUREMENT_END, IEEE80211_REASON_NONE);
        scanner_terminate(ss, IEEE80211_REASON_COMPLETED);
        return 1;
    default:
        return 0;
    }
}

// ---- REPEATER_CHANNEL -----------------------------------------------------------------------
void scanner_state_repeater_channel_entry(PVOID ctx)
{
    // The repeater scan dwells where the radio already is: nothing is tuned here and the home
    // flags stay as they are.
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    scanner_setup_dwell(ss, scanner_next_channel(ss));
    ++ss->ss_next;
}

int scanner_state_repeater_channel_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    if (is_common_event(ss, event, len, data))
        return 1;
    switch (event) {
    case SCANNER_EVENT_PROBEDELAY_EXPIRE:
        scanner_probe_and_arm(ss);
        return 1;
    case SCANNER_EVENT_PROBE_REQUEST_TIMER:
    case SCANNER_EVENT_MINDWELL_EXPIRE:
    case SCANNER_EVENT_MAXDWELL_EXPIRE:
        // The last argument makes the end of the dwell end the scan, so there is no way from here
        // to another channel.
        scanner_dwell_check(ss, event, true);
        return 1;
    default:
        return 0;
    }
}

// ---- TERMINATING ----------------------------------------------------------------------------
void scanner_state_terminating_entry(PVOID ctx)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    wyn_dprintf("%s: scan_id=%d\n", __func__, static_cast<int>(ss->ss_scan_id));
}

// Waits for the radio to come home after scanner_terminate. Stops and the scan time limit are only
// logged here, as the scan is already ending and a second terminate would ask for the return
// again.
int scanner_state_terminating_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    ieee80211_scanner *ss = scanner_of_ctx(ctx);
    scanner_routine_scope scope(ss);
    switch (event) {
    case SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE:
        // A return the resource manager could not make is no way home: it
        // tries again by itself, and the scan waits for the arrival until
        // the time-out ends the wait.
        if (data && len >= sizeof(ULONG)) {
            wyn_dprintf("%s: the radio did not return to the BSS channel; waiting\n", __func__);
            return 1;
        }
        scanner_transition(ss, SCANNER_STATE_IDLE);
        return 1;
    case SCANNER_EVENT_TERMINATING_TIMEOUT:
        wyn_dprintf("%s state=%s No response from ResMgr\n", __func__, ieee80211_sm_get_curstate_name(ss->ss_hsm));
        [[fallthrough]];
    case SCANNER_EVENT_OFFCHAN_SWITCH_FAILED:
    case SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED:
        scanner_transition(ss, SCANNER_STATE_IDLE);
        return 1;
    case SCANNER_EVENT_EXTERNAL_EVENT:
    case SCANNER_EVENT_FLUSH:
        return is_common_event(ss, event, len, data);
    case SCANNER_EVENT_CANCEL_REQUEST:
    case SCANNER_EVENT_PREEMPT_REQUEST:
    case SCANNER_EVENT_MAXSCANTIME_EXPIRE:
        // The stop is ignored, but its queued mark must still be cleared, or later stops would not
        // be posted.
        scanner_stop_taken(ss, event);
        wyn_dprintf("%s event=%s IGNORED in_progress=%d start_posted=%d\n", __func__, scanner_event_name(event),
                    scanner_in_progress(ss) ? 1 : 0,
                    (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_STARTED_POSTED) ? 1 : 0);
        return 1;
    default:
        return 0;
    }
}

// The usual round is IDLE, SUSPENDING_TRAFFIC, FOREIGN_CHANNEL, RESUMING_TRAFFIC, BSS_CHANNEL and
// out again, ending in IDLE directly or through TERMINATING. FOREIGN_CHANNEL alone has an exit
// routine, and RESUMING_TRAFFIC has no entry, so its callers must have made the request to the
// resource manager beforehand.
const ieee80211_state_info g_scanner_states[SCANNER_STATE_COUNT] = {
    {SCANNER_STATE_IDLE, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "IDLE", scanner_state_idle_entry,
     nullptr, scanner_state_idle_event},
    {SCANNER_STATE_SUSPENDING_TRAFFIC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "SUSPENDING_TRAFFIC",
     scanner_state_suspending_traffic_entry, nullptr, scanner_state_suspending_traffic_event},
    {SCANNER_STATE_FOREIGN_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "FOREIGN_CHANNEL",
     scanner_state_foreign_channel_entry, scanner_state_foreign_channel_exit, scanner_state_foreign_channel_event},
    {SCANNER_STATE_RESUMING_TRAFFIC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "RESUMING_TRAFFIC",
     nullptr, nullptr, scanner_state_resuming_traffic_event},
    {SCANNER_STATE_BSS_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "BSS_CHANNEL",
     scanner_state_bss_channel_entry, nullptr, scanner_state_bss_channel_event},
    {SCANNER_STATE_RADIO_MEASUREMENT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "RADIO_MEASUREMENT",
     scanner_state_radio_measurement_entry, nullptr, scanner_state_radio_measurement_event},
    {SCANNER_STATE_REPEATER_CHANNEL, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "REPEATER_CHANNEL",
     scanner_state_repeater_channel_entry, nullptr, scanner_state_repeater_channel_event},
    {SCANNER_STATE_TERMINATING, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "TERMINATING",
     scanner_state_terminating_entry, nullptr, scanner_state_terminating_event},
};

} // namespace

// ---- Entry points ---------------------------------------------------------------------------
ieee80211_hsm_t *ieee80211_scan_sm_create(ieee80211_scanner *ss)
{
    // The scanner is given as the context, which scanner_of_ctx casts back in each state routine
    // and in ieee80211_scan_sm_delete.
    return ieee80211_sm_create(ss->ss_osdev, "scan", ss, SCANNER_STATE_IDLE, g_scanner_states, SCANNER_STATE_COUNT,
                               SCANNER_SM_QUEUE_COUNT, SCANNER_SM_QUEUE_MESG_SIZE, 0 /* low priority: work item */, 0,
                               ieee80211_sm_print, g_scanner_event_names, SCANNER_EVENT_NAME_COUNT);
}

void ieee80211_scan_sm_delete(ieee80211_hsm_t *hsm)
{
    if (!hsm)
        return;
    // Neither timer may post into the machine once it is gone.
    ieee80211_scanner *ss = scanner_of_ctx(hsm->ctx);
    OS_TIMER_CANCEL(&ss->ss_maxscan_timer);
    scanner_cancel_timed_event(ss);
    ieee80211_sm_delete(hsm);
}

// Puts an event on the machine's queue from any of the timers, the resource manager or the receive
// path. The state in the history is the one at posting; the event may be handled in a later one. A
// failure is logged and returned, since the event is then lost and a caller may have marks to
// undo.
NTSTATUS ieee80211_scan_sm_post(ieee80211_scanner *ss, USHORT event, USHORT len, const void *data)
{
    if (!ss || !ss->ss_hsm)
        return STATUS_INVALID_PARAMETER;
    ieee80211_hsm_t *hsm = ss->ss_hsm;
    const UCHAR cur = ieee80211_sm_get_curstate(hsm);
    ieee80211_sm_history_add(hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, cur, cur, event);
    const NTSTATUS st = OS_MESGQ_SEND(&hsm->mesg_q, event, len, data);
    if (st != STATUS_SUCCESS)
        wyn_dprintf("HSM: %s : FAILED to deliver event %d !!! \n", hsm->name, static_cast<int>(event));
    return st;
}

// True on a thread that is inside a state routine of this very scanner. Such a thread must not
// wait for the machine to handle something, because the machine cannot go on until the thread
// returns.
BOOLEAN ieee80211_scan_sm_in_own_context(ieee80211_scanner *ss)
{
    return ss && t_scanner_in_routine == ss ? TRUE : FALSE;
}

// There is one timer and one pending event, so a new event replaces the one that was waiting, and
// the log line tells of it. Event and timer are set under the lock that scanner_timer_handler
// takes to read the event.
void ieee80211_schedule_timed_event(ieee80211_scanner *ss, ULONG delayMs, USHORT event)
{
    qfw_os_spin_lock(&ss->ss_lock);
    if (ss->ss_pending_event) {
        const ULONGLONG now = scanner_now();
        wyn_dprintf("%d.%03d | %s: Timer already set. Event: current=%d new=%d\n", static_cast<int>(now / 1000),
                    static_cast<int>(now % 1000), __func__, static_cast<int>(ss->ss_pending_event),
                    static_cast<int>(event));
    }
    ss->ss_pending_event = event;
    OS_TIMER_START(&ss->ss_timer, delayMs);
    qfw_os_spin_unlock(&ss->ss_lock);
}

void scanner_timer_handler(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *ss = static_cast<ieee80211_scanner *>(arg);
    qfw_os_spin_lock(&ss->ss_lock);
    const USHORT event = static_cast<USHORT>(ss->ss_pending_event);
    ss->ss_pending_event = 0;
    qfw_os_spin_unlock(&ss->ss_lock);
    // Zero means the event was cancelled after the timer had already fired, so nothing is posted.
    // The post is made after the lock is released.
    if (event)
        ieee80211_scan_sm_post(ss, event, 0, nullptr);
}

void scanner_maxscantime_timer_handler(PVOID, PVOID arg, PVOID, PVOID)
{
    // The limit on the whole scan has its own timer, so it runs on while dwell and rest events
    // come and go on the other.
    ieee80211_scan_sm_post(static_cast<ieee80211_scanner *>(arg), SCANNER_EVENT_MAXSCANTIME_EXPIRE, 0, nullptr);
}

// Turns the resource manager's notifications into machine events. Without a scan in progress they
// are dropped, as they then belong to someone else's channel switch.
void ieee80211_scan_handle_resmgr_events(ieee80211_resmgr *, const ieee80211_resmgr_notification *n, PVOID arg)
{
    auto *ss = static_cast<ieee80211_scanner *>(arg);
    if (!ss || !n || !scanner_in_progress(ss))
        return;
    USHORT event;
    switch (n->kind) {
    case IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE:
        // A return that did not get home carries its failure along.
        if (n->status) {
            const ULONG status = n->status;
            // The payload is what marks a failure: RESUMING_TRAFFIC and TERMINATING take a
            // completion without data as the arrival at home.
            ieee80211_scan_sm_post(ss, SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE, sizeof status, &status);
            return;
        }
        event = SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE;
        break;
    case IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE:
        event = n->status ? SCANNER_EVENT_OFFCHAN_SWITCH_FAILED : SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE;
        break;
    case IEEE80211_RESMGR_OFFCHAN_ABORTED:
        event = SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED;
        break;
    case IEEE80211_RESMGR_VAP_START_COMPLETE:
        return;
    case IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE:
        event = SCANNER_EVENT_CHAN_SWITCH_COMPLETE;
        break;
    case IEEE80211_RESMGR_SCHEDULE_BSS_COMPLETE:
        event = SCANNER_EVENT_SCHEDULE_BSS_COMPLETE;
        break;
    default:
        wyn_dprintf("%s: ignored ResMgr event %s\n", __func__, ieee80211_resmgr_get_notification_name(n->kind));
        return;
    }
    ieee80211_scan_sm_post(ss, event, 0, nullptr);
}

// Called for received beacons, outside the machine. It only posts or counts and leaves decisions
// to the state handlers. The result is always 0.
int ieee80211_scan_beacon_received(ieee80211_scanner *ss, int fromOwnBss)
{
    if (!ss || !ss->ss_hsm)
        return 0;
    switch (scanner_curstate(ss)) {
    case SCANNER_STATE_FOREIGN_CHANNEL:
        // The latch lets the first beacon of a dwell post the event; further ones would just fill
        // the queue. Beacons of any BSS count here, unlike the counts below, which take the vap's
        // own.
        if (__atomic_load_n(&ss->wait_for_beacon, __ATOMIC_ACQUIRE) &&
            InterlockedCompareExchange(&ss->ss_beacon_event_posted, 1, 0) == 0)
            ieee80211_scan_sm_post(ss, SCANNER_EVENT_RECEIVED_BEACON, 0, nullptr);
        break;
    case SCANNER_STATE_BSS_CHANNEL:
        if (fromOwnBss)
            InterlockedIncrement(reinterpret_cast<volatile LONG *>(&ss->ss_beacon_count));
        break;
    case SCANNER_STATE_RADIO_MEASUREMENT:
        if (fromOwnBss && scanner_on_bss_channel(ss))
            InterlockedIncrement(reinterpret_cast<volatile LONG *>(&ss->ss_beacon_count));
        break;
    default:
        break;
    }
    return 0;
}

// Runs through the vap's event handler and changes the scan's type and flags directly, without an
// event. A scan resting at home notices at its next check and need not rest any longer.
void scanner_vap_event_handler(ieee80211vap *, const ieee80211_vap_event *event, PVOID arg)
{
    if (event && (event->type == SCANNER_VAP_EV_LEFT_RUN || event->type == SCANNER_VAP_EV_INIT))
        ieee80211_scan_connection_lost(static_cast<ieee80211_scanner *>(arg));
}

// Copies what the last preemption saved. The requestor and scan id are not checked, and the result
// is 0 even when nothing was copied because a pointer was null.
int ieee80211_scan_get_preemption_data(ieee80211_scanner *ss, USHORT, ULONG, ieee80211_scan_preemption_data *out)
{
    if (ss && out)
        *out = ss->ss_preemption_data;
    return 0;
}

// Follows RADIO_HOME, so it stays true while a scan is still asking to leave. A null device or one
// without a scanner counts as being on its BSS channel.
BOOLEAN ieee80211_scan_on_bss_channel(ieee80211com *ic)
{
    ieee80211_scanner *ss = ic ? ic->ic_scanner : nullptr;
    return !ss || (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_RADIO_HOME) ? TRUE : FALSE;
}
