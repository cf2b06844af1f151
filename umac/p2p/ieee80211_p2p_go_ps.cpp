// Rules, grid and record of the group owner's absences; see the header.
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include <cstring>
#include "umac/ieee80211_var.h"

// Checks and converts absence schedules, maintains the Notice of Absence record built from them,
// and decides the group owner's power-save steps. Schedules from several sources become one
// request form, which can be checked, rebased and written into the record. Each change made to the
// record here moves its index on, wrapping within a byte. The state machine works apart from this:
// it reads a state, an event and a view and fills in a step for its caller to carry out. Nothing
// here locks or keeps state, so callers must guard the records they pass in.
int wlan_p2p_go_ps_check_req(const ieee80211_p2p_go_schedule_req *r)
{
    if (r->type != 0)
        return IEEE80211_E_INVAL;
    if (r->count == 1)
        // A single absence: the schedule measures it as a signed distance.
        return r->duration < P2P_GO_NOA_SPAN_MAX ? 0 : IEEE80211_E_INVAL;
    if (r->interval <= r->duration)
        return IEEE80211_E_INVAL;
    // The product is taken in 64 bits because 32 could wrap: 200 periods of 30,000,000 make
    // 6,000,000,000, which would shrink to 1,705,032,704. Endless schedules have no total span to
    // limit.
    if (r->count != P2P_GO_SCHED_ENDLESS &&
        static_cast<ULONGLONG>(r->count) * r->interval >= P2P_GO_NOA_SPAN_MAX)
        return IEEE80211_E_INVAL;
    return 0;
}

// All or nothing: one bad request refuses the set. A count of 0 is valid even with a null pointer.
int wlan_p2p_go_ps_check_reqs(ULONG count, const ieee80211_p2p_go_schedule_req *reqs)
{
    if (count > P2P_GO_SCHED_MAX_REQS || (count && !reqs))
        return IEEE80211_E_INVAL;
    for (ULONG i = 0; i < count; ++i)
        if (wlan_p2p_go_ps_check_req(&reqs[i]) != 0)
            return IEEE80211_E_INVAL;
    return 0;
}

// Gives the first multiple of the beacon interval after tsf that is at least the margin away, cut
// to 32 bits. With tsf 250000 and an interval of 102400 it is 307200, or 409600 if 57200 is less
// than the margin. An interval of 0 has no grid, so the margin alone is added.
ULONG wlan_p2p_GO_next_tbtt_at(ULONGLONG tsf, ULONG bintval_us)
{
    if (bintval_us == 0)
        return static_cast<ULONG>(tsf + P2P_GO_TBTT_MARGIN_US);
    const ULONGLONG b = bintval_us;
    ULONGLONG n = (tsf + b) - ((tsf + b) % b);
    if (n - tsf < P2P_GO_TBTT_MARGIN_US)
        n += b;
    return static_cast<ULONG>(n);
}

// Gives the latest beacon time at or before tsf on a grid shifted back by the offset, which should
// be less than one interval.
ULONG wlan_p2p_go_ps_tbtt_at(ULONGLONG tsf, ULONG bintval_us, ULONG tsf_offset_us)
{
    if (bintval_us == 0)
        return static_cast<ULONG>(tsf);
    const ULONGLONG b = bintval_us;
    ULONGLONG l = tsf - (tsf % b);
    if (tsf_offset_us) {
        // With tsf 250000, interval 102400 and offset 30000, l goes from 204800 to 277200; that is
        // past tsf, so one interval comes off and 174800 remains.
        l = l + b - tsf_offset_us;
        if (l > tsf)
            l -= b;
    }
    return static_cast<ULONG>(l);
}

// Offsets and durations are scaled by 1000 and every request repeats at the beacon interval.
// Nothing is validated here; wlan_p2p_go_ps_check_reqs does that.
ULONG wlan_p2p_GO_noa_items_to_reqs(ULONG count, const wlan_p2p_noa_item *items, ULONG bintval_us, ULONG next_tbtt,
                                    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS])
{
    ULONG n = 0;
    for (ULONG i = 0; i < count && n < P2P_GO_SCHED_MAX_REQS; ++i) {
        if (items[i].duration == 0)
            continue;
        ieee80211_p2p_go_schedule_req *r = &reqs[n++];
        std::memset(r, 0, sizeof *r);
        r->type = 0;
        // Priority follows the item's place in the input, not in the output: if the first item is
        // skipped, the second still gets 2.
        r->priority = static_cast<UCHAR>(i + 1);
        r->count = items[i].count;
        r->duration = static_cast<ULONG>(items[i].duration) * 1000;
        r->interval = bintval_us;
        r->start = next_tbtt + static_cast<ULONG>(items[i].start_offset) * 1000;
    }
    return n;
}

// Unlike the item conversion above, too many items are refused instead of cut off. Each start
// moves earlier by the lead and each duration grows by the extra.
int wlan_p2p_GO_resmgr_items_to_reqs(ULONG count, const wlan_p2p_resmgr_noa_item *items,
                                     ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS])
{
    if (count > P2P_GO_SCHED_MAX_REQS)
        return -1;
    for (ULONG i = 0; i < count; ++i) {
        ieee80211_p2p_go_schedule_req *r = &reqs[i];
        std::memset(r, 0, sizeof *r);
        r->type = 0;
        r->priority = items[i].priority;
        r->count = items[i].count;
        r->start = items[i].start - P2P_GO_RESMGR_LEAD_US;
        r->duration = items[i].duration + P2P_GO_RESMGR_EXTRA_US;
        r->interval = items[i].interval;
    }
    return static_cast<int>(count);
}

// Replaces the whole schedule, so a count of 0 clears it. CTWindow and opportunistic power save
// are left as they were. Receivers recognise a changed notice by its index, so it must move with
// every new schedule.
void wlan_p2p_go_ps_build_noa(ieee80211_p2p_noa *noa, ULONG count, const ieee80211_p2p_go_schedule_req *reqs)
{
    if (count > IEEE80211_P2P_NOA_MAX)
        count = IEEE80211_P2P_NOA_MAX;
    noa->index = static_cast<UCHAR>(noa->index + 1);
    std::memset(noa->desc, 0, sizeof noa->desc);
    for (ULONG i = 0; i < count; ++i) {
        noa->desc[i].type_count = reqs[i].count;
        noa->desc[i].duration = reqs[i].duration;
        noa->desc[i].interval = reqs[i].interval;
        noa->desc[i].start_time = reqs[i].start;
    }
    noa->count = count;
}

// Moves endless schedules up to the current beacon. Times are 32-bit and compared by signed
// difference, so a start left more than half the range behind would read as still ahead. deadline
// is written only when something moved.
ULONG wlan_p2p_go_ps_rebase_reqs(ULONG count, ieee80211_p2p_go_schedule_req *reqs, ULONG last_tbtt, ULONG *deadline)
{
    ULONG moved = 0;
    for (ULONG i = 0; i < count && i < P2P_GO_SCHED_MAX_REQS; ++i) {
        ieee80211_p2p_go_schedule_req *r = &reqs[i];
        // A start still ahead of the TBTT needs no moving.
        if (r->count != P2P_GO_SCHED_ENDLESS || r->interval == 0 || static_cast<LONG>(last_tbtt - r->start) < 0)
            continue;
        // Whole periods are added, which keeps the phase: start 1000, interval 400 and TBTT 2100
        // give 2100 - 300 = 1800.
        r->start = last_tbtt - (last_tbtt - r->start) % r->interval;
        *deadline = r->start + P2P_GO_NOA_REBASE_US;
        ++moved;
    }
    return moved;
}

void wlan_p2p_noa_fill_report(const ieee80211_p2p_noa *noa, ULONG tsf, wlan_p2p_noa_report *report)
{
    std::memset(report, 0, sizeof *report);
    if (!noa)
        return;
    report->tsf = tsf;
    report->index = noa->index;
    // Bit 0 is opportunistic power save and the upper seven bits are the CTWindow: 0x95 gives 1
    // and 74.
    report->oppps = noa->ctwindow_oppps & 1;
    report->ctwindow = static_cast<UCHAR>(noa->ctwindow_oppps >> 1);
    const ULONG n = noa->count < IEEE80211_P2P_NOA_MAX ? noa->count : IEEE80211_P2P_NOA_MAX;
    report->num_descs = static_cast<UCHAR>(n);
    for (ULONG i = 0; i < n; ++i) {
        report->desc[i].count = noa->desc[i].type_count;
        report->desc[i].duration = noa->desc[i].duration;
        report->desc[i].interval = noa->desc[i].interval;
        report->desc[i].start_time = noa->desc[i].start_time;
    }
}

// Turns a received notice into requests. The CTWindow becomes a presence, type 1, and takes the
// first slot; absences, type 0, fill what is left.
ULONG wlan_p2p_client_noa_to_reqs(const ieee80211_p2p_noa *noa, ULONG bintval_us, ULONG next_tbtt,
                                  ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS])
{
    ULONG n = 0;
    const ULONG ctwindow = noa->ctwindow_oppps >> 1;
    // A presence needs a beacon grid to repeat on.
    if (ctwindow && bintval_us) {
        ieee80211_p2p_go_schedule_req *r = &reqs[n++];
        std::memset(r, 0, sizeof *r);
        r->type = 1;
        r->priority = 1;
        r->count = P2P_GO_SCHED_ENDLESS;
        // The CTWindow counts time units of 1024 microseconds, so 10 becomes 10240.
        r->duration = ctwindow * 1024;
        r->interval = bintval_us;
        r->start = next_tbtt;
    }
    const ULONG nd = noa->count < IEEE80211_P2P_NOA_MAX ? noa->count : IEEE80211_P2P_NOA_MAX;
    for (ULONG i = 0; i < nd && n < P2P_GO_SCHED_MAX_REQS; ++i) {
        ieee80211_p2p_go_schedule_req r = {};
        r.type = 0;
        r.count = noa->desc[i].type_count;
        r.priority = r.count == 1 ? 0 : 2;
        r.duration = noa->desc[i].duration;
        r.interval = noa->desc[i].interval;
        r.start = noa->desc[i].start_time;
        // What the group owner would refuse of its own cannot be followed.
        if (wlan_p2p_go_ps_check_req(&r) != 0)
            continue;
        reqs[n++] = r;
    }
    return n;
}

// The order of the tests is the precedence: an open CTWindow keeps the group owner awake even
// during an absence, and an absence outranks opportunistic power save.
wlan_p2p_go_ps_state wlan_p2p_go_ps_after_beacon(int with_ctwindow, int ctwindow_on, int absent, int oppps,
                                                 int all_sta_in_ps)
{
    if (with_ctwindow && ctwindow_on)
        return GO_PS_CTWIN;
    if (absent)
        return GO_PS_DOZE;
    if (!oppps)
        return GO_PS_ACTIVE;
    if (all_sta_in_ps)
        return GO_PS_DOZE;
    return GO_PS_OPP_PS;
}

int wlan_p2p_go_ps_noa_set_ctwindow(ieee80211_p2p_noa *noa, ULONG tu, ULONG bintval_us)
{
    // The field has seven bits, hence the limit of 127. An unchanged value returns 0 and leaves
    // the index alone.
    if (tu > 127 || tu == static_cast<ULONG>(noa->ctwindow_oppps >> 1))
        return 0;
    const ULONG bintval_tu = bintval_us / 1024;
    // The window is capped at the beacon interval: 120 with an interval of 102400 becomes 100,
    // stored as 200 plus the power-save bit. An interval under 1024 gives no cap.
    if (bintval_tu && tu >= bintval_tu)
        tu = bintval_tu;
    noa->index = static_cast<UCHAR>(noa->index + 1);
    noa->ctwindow_oppps = static_cast<UCHAR>((tu << 1) | (noa->ctwindow_oppps & 1));
    return 1;
}

int wlan_p2p_go_ps_noa_set_oppps(ieee80211_p2p_noa *noa, ULONG on)
{
    const UCHAR bit = on ? 1 : 0;
    if ((noa->ctwindow_oppps & 1) == bit)
        return 0;
    noa->index = static_cast<UCHAR>(noa->index + 1);
    noa->ctwindow_oppps = static_cast<UCHAR>((noa->ctwindow_oppps & ~1u) | bit);
    return 1;
}

// With opportunistic power save on and all stations asleep there is no reason to wake, so the
// answer is to stay in doze.
static ULONG doze_wake_target(const wlan_p2p_go_ps_view *v)
{
    if (!v->oppps)
        return GO_PS_ACTIVE;
    return v->all_sta_in_ps ? GO_PS_STAY : GO_PS_OPP_PS;
}

// Only fills in s; the caller performs the step. The event counts as handled unless a case breaks
// out of the switch, which reaches the last line and clears the flag.
void wlan_p2p_go_ps_transition(wlan_p2p_go_ps_state state, ULONG event, const wlan_p2p_go_ps_view *v,
                               wlan_p2p_go_ps_step *s)
{
    std::memset(s, 0, sizeof *s);
    s->next = GO_PS_STAY;
    s->handled = 1;
    // Shared by every state but INIT.
    if (state != GO_PS_INIT) {
        if (event == GO_PS_EV_STOPPED) {
            s->next = GO_PS_INIT;
            return;
        }
        if (event == GO_PS_EV_NOA_FRAME_DONE) {
            s->apply = 1;
            return;
        }
    }
    auto sleep_oneshot = [s] {
        s->oneshot_set = 1;
        s->next = GO_PS_DOZE;
    };
    switch (state) {
    // Starting is reported through the start flag alone, with next left at STAY.
    case GO_PS_INIT:
        if (event == GO_PS_EV_STARTED) {
            s->start = 1;
            return;
        }
        break;
    case GO_PS_TSF_RESYNC:
        if (event == GO_PS_EV_TBTT) {
            s->next = GO_PS_TX_BCN;
            return;
        }
        if (event == GO_PS_EV_TX_BCN || event == GO_PS_EV_TSF_CHANGED) {
            s->arm_tbtt = 1;
            return;
        }
        break;
    // Both awake states react alike, except that only GO_PS_OPP_PS may doze on GO_PS_EV_OPP_PS_OK.
    case GO_PS_ACTIVE:
    case GO_PS_OPP_PS:
        if (event == GO_PS_EV_TBTT) {
            s->next = GO_PS_TX_BCN;
            return;
        }
        if (event == GO_PS_EV_TSF_CHANGED) {
            s->next = GO_PS_TSF_RESYNC;
            return;
        }
        if (event == GO_PS_EV_ONESHOT_NOA_SLEEP) {
            sleep_oneshot();
            return;
        }
        if (event == GO_PS_EV_PERIOD_NOA_SLEEP) {
            s->next = GO_PS_DOZE;
            return;
        }
        if (state == GO_PS_OPP_PS && event == GO_PS_EV_OPP_PS_OK) {
            s->next = GO_PS_DOZE;
            return;
        }
        break;
    case GO_PS_DOZE:
        if (event == GO_PS_EV_TBTT) {
            s->next = GO_PS_TX_BCN;
            return;
        }
        if (event == GO_PS_EV_TX_BCN || event == GO_PS_EV_TSF_CHANGED) {
            s->next = GO_PS_TSF_RESYNC;
            return;
        }
        if (event == GO_PS_EV_ONESHOT_NOA_SLEEP) {
            // Set only if no one-shot sleep is running, so a repeated event does not enter it
            // twice.
            s->oneshot_enter = !v->oneshot_sleep;
            return;
        }
        if (event == GO_PS_EV_PERIOD_NOA_SLEEP)
            return;
        if (event == GO_PS_EV_NOA_WAKE) {
            if (!v->oneshot_sleep) {
                s->next = doze_wake_target(v);
                return;
            }
            // After a one-shot absence the beacon time is refreshed, and an open CTWindow takes
            // precedence over the usual wake target.
            s->update_tbtt = 1;
            if (v->ctwindow_on && v->in_ctwindow) {
                s->next = GO_PS_CTWIN;
                return;
            }
            s->next = doze_wake_target(v);
            // When the doze goes on, next shows no change, so this flag is what reports that the
            // one-shot absence is over.
            s->oneshot_wake = s->next == GO_PS_STAY;
            return;
        }
        break;
    case GO_PS_TX_BCN:
        if (event == GO_PS_EV_TX_BCN) {
            s->apply = 1;
            s->after_beacon = 1;
            return;
        }
        if (event == GO_PS_EV_TSF_CHANGED || event == GO_PS_EV_TIMEOUT_TX_BCN) {
            s->next = GO_PS_TSF_RESYNC;
            return;
        }
        if (event == GO_PS_EV_ONESHOT_NOA_SLEEP) {
            sleep_oneshot();
            return;
        }
        break;
    case GO_PS_CTWIN:
        if (event == GO_PS_EV_TSF_CHANGED) {
            s->next = GO_PS_TSF_RESYNC;
            return;
        }
        if (event == GO_PS_EV_CTWIN_EXPIRE) {
            // Passing 0 for with_ctwindow keeps the expired window from being chosen again.
            s->next = wlan_p2p_go_ps_after_beacon(0, v->ctwindow_on, v->absent, v->oppps, v->all_sta_in_ps);
            return;
        }
        if (event == GO_PS_EV_ONESHOT_NOA_SLEEP) {
            sleep_oneshot();
            return;
        }
        if (event == GO_PS_EV_PERIOD_NOA_SLEEP)
            return; // the CTWindow goes on
        break;
    }
    s->handled = 0;
}
