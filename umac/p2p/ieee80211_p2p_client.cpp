// The P2P client's view of its group owner's absences; see the header.
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/ieee80211.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include <cstring>

// The change flags in out are computed against stored before it is overwritten, so the caller can
// update under its lock and raise events afterwards. A null noa_body stands for a frame without
// the attribute. *known tells whether stored holds a group owner's attribute; stored may also hold
// locally set values while *known is 0.
void wlan_p2p_client_noa_update(ieee80211_p2p_noa *stored, ULONG *known, const UCHAR *noa_body, UCHAR count,
                                wlan_p2p_client_noa_change *out)
{
    std::memset(out, 0, sizeof *out);
    if (!noa_body) {
        if (stored->ctwindow_oppps & 1) {
            stored->ctwindow_oppps &= static_cast<UCHAR>(~1u);
            out->oppps_changed = 1;
            out->oppps = 0;
        }
        // With *known at 0 a CTWindow or absences set locally survive a frame that carries no
        // attribute, and no refresh is asked for.
        if (*known) {
            stored->ctwindow_oppps &= 1; // CTWindow cleared, OppPS kept
            stored->count = 0;
            *known = 0;
            out->refresh = 1;
        }
        return;
    }
    ieee80211_p2p_noa noa;
    ieee80211_p2p_parse_noa(noa_body, count, &noa);
    // An attribute repeated from beacon to beacon keeps its index, so it is dropped here without a
    // schedule rebuild. The *known test lets the first attribute in even when its index equals the
    // zero of a fresh record.
    if (*known && noa.index == stored->index)
        return;
    // Bit 0 is OppPS and the seven bits above it are the CTWindow in TU: 0x15 means OppPS on with
    // a CTWindow of 10. Comparing the parts separately keeps a change of one from raising the
    // other's event.
    if ((noa.ctwindow_oppps & 1) != (stored->ctwindow_oppps & 1)) {
        out->oppps_changed = 1;
        out->oppps = noa.ctwindow_oppps & 1;
    }
    if ((noa.ctwindow_oppps >> 1) != (stored->ctwindow_oppps >> 1)) {
        out->ctwindow_changed = 1;
        out->ctwindow = static_cast<UCHAR>(noa.ctwindow_oppps >> 1);
    }
    *stored = noa;
    *known = 1;
    out->refresh = 1;
}

// ---- Client power save --------------------------------------------------------------------------
enum : ULONG { AC_BE = 0, AC_BK = 1, AC_VI = 2, AC_VO = 3 };
constexpr ULONG kCtwinGuardMs = 2;   // the CTWindow end is taken this early
constexpr ULONG kCtwinPhaseMs = 10;  // shorter CTWindows get no end phase

// A TU is 1024 us and the result is rounded down: 10 TU give 10 ms, 100 TU give 102 ms. The 7-bit
// CTWindow, at most 127, stays far from overflowing the product.
ULONG wlan_p2p_client_power_ctwin_ms(ULONG tu) { return tu * 1024 / 1000; }

// Returns 2 when the beacon interval is unknown, 1 inside the CTWindow and 0 after it. Beacon
// times are multiples of the interval, so the remainder is the time since the last one. With tsf
// 1030000, an interval of 102400 us and a 10 ms window, 6 ms have passed and *left_ms is 4. At
// exactly 10 ms the result is still 1, with 0 left.
int wlan_p2p_client_power_in_ctwindow(ULONGLONG tsf, ULONG bintval_us, ULONG ctwin_ms, ULONG *left_ms)
{
    *left_ms = 0;
    if (bintval_us == 0)
        return 2;
    const ULONG elapsed_ms = static_cast<ULONG>((tsf % bintval_us) / 1000);
    if (ctwin_ms < elapsed_ms)
        return 0;
    *left_ms = ctwin_ms - elapsed_ms;
    return 1;
}

// Chooses what follows a beacon time. A short CTWindow gives post_tbtt alone; a long one gives
// post_tbtt plus a timer at its early end, unless too little of it remains, when the whole plan
// stays zero. For tbtt 1000000 and 10 ms the end is 1008000: at now 1001000, 7 ms remain and the
// timer is planned; at 1006500 only 1 ms remains and nothing is.
void wlan_p2p_client_power_plan_tbtt(ULONG tbtt, ULONG now, ULONG ctwin_ms, wlan_p2p_client_power_tbtt_plan *plan)
{
    plan->post_tbtt = 0;
    plan->ctwin_end = 0;
    plan->arm_at = 0;
    if (ctwin_ms < kCtwinPhaseMs) {
        plan->post_tbtt = 1;
        return;
    }
    const ULONG end = tbtt + (ctwin_ms - kCtwinGuardMs) * 1000;
    const ULONG ahead = end - now;
    // The times are 32-bit and wrap, so the unsigned difference is split at half the range: below
    // it the end lies ahead, otherwise it has passed and nothing is left. A plain end > now would
    // fail across the wrap.
    ULONG left = ahead < 0x80000000u ? ahead / 1000 : 0;
    if (left > ctwin_ms - kCtwinGuardMs)
        left = ctwin_ms - kCtwinGuardMs;
    if (left < kCtwinGuardMs)
        return;
    plan->post_tbtt = 1;
    plan->ctwin_end = 1;
    plan->arm_at = end;
}

ULONG wlan_p2p_client_power_tid_ac(ULONG tid)
{
    // The 802.11 user priorities do not rise with the TID: 1 and 2 are background and rank below
    // 0. The mask folds TIDs 8 to 15 onto the same eight entries.
    static const ULONG kAc[8] = {AC_BE, AC_BK, AC_BK, AC_BE, AC_VI, AC_VI, AC_VO, AC_VO};
    return kAc[tid & 7];
}

int wlan_p2p_client_power_tid_uapsd(ULONG tid, ULONG uapsd_flags)
{
    // The flag bits run opposite to the AC numbers, hence the table instead of a shift. TID 5 maps
    // to AC_VI, index 2, and so tests bit 0x2.
    static const ULONG kFlag[4] = {0x8, 0x4, 0x2, 0x1}; // BE, BK, VI, VO
    return (uapsd_flags & kFlag[wlan_p2p_client_power_tid_ac(tid)]) != 0;
}

// Picks the highest-priority AC whose flag is set. BE is tested before BK because background ranks
// lowest, whatever the bit order; flags 0xC therefore give BE. With no flag set the answer is BE
// too, so a caller that must know whether any AC is enabled has to test the flags itself.
ULONG wlan_p2p_client_power_trigger_ac(ULONG uapsd_flags)
{
    if (uapsd_flags & 0x1)
        return AC_VO;
    if (uapsd_flags & 0x2)
        return AC_VI;
    if (uapsd_flags & 0x8)
        return AC_BE;
    if (uapsd_flags & 0x4)
        return AC_BK;
    return AC_BE;
}

// Turns items in milliseconds into microsecond descriptors that repeat once per beacon interval.
// With next_tbtt 5000000, an offset of 20 starts the absence at 5020000. Excess items are cut off,
// unused descriptors are zeroed, and the index and ctwindow_oppps of noa are left as they were.
void wlan_p2p_client_noa_from_items(ieee80211_p2p_noa *noa, ULONG count, const wlan_p2p_noa_item *items,
                                    ULONG bintval_us, ULONG next_tbtt)
{
    if (count > IEEE80211_P2P_NOA_MAX)
        count = IEEE80211_P2P_NOA_MAX;
    std::memset(noa->desc, 0, sizeof noa->desc);
    for (ULONG i = 0; i < count; ++i) {
        noa->desc[i].type_count = items[i].count;
        noa->desc[i].duration = static_cast<ULONG>(items[i].duration) * 1000;
        noa->desc[i].interval = bintval_us;
        noa->desc[i].start_time = next_tbtt + static_cast<ULONG>(items[i].start_offset) * 1000;
    }
    noa->count = count;
}

// ---- The P2P client object -------------------------------------------------------------------------
// One delivery of an event to the handlers: on this thread's chain (innermost
// first) and on the client's list.
struct wlan_p2p_client_call {
    const wlan_p2p_client *client;
    wlan_p2p_client_call *outer;
    // The handler running right now, null between two handlers. wait_pair_idle compares fn and ctx
    // under the client's lock to tell whether a pair is still in use.
    wlan_p2p_client_handler fn;
    PVOID ctx;
    wlan_p2p_client_call *next;
};

#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/p2p/ieee80211_p2p.h"

namespace {

constexpr USHORT CLIENT_GUARD = 220;
constexpr UCHAR P2P_ACTION_NOA = 0;
const UCHAR kWfaIe[6] = {0xDD, 0x04, 0x00, 0x17, 0xF2, 0x05};

wlan_p2p_client *client_of(ieee80211vap *vap)
{
    return vap ? static_cast<wlan_p2p_client *>(vap->vap_p2p_owner) : nullptr;
}

bool is_group_addr(const UCHAR *a) { return (a[0] & 1) != 0; }

// Top of this thread's nested deliveries. own_call walks it so that a handler that unregisters
// itself does not wait for its own return.
thread_local wlan_p2p_client_call *t_client_calls = nullptr;

// Calls the registered handlers whose mask has the event's type, without the lock, so a handler
// may register, unregister or raise another event. The slots are read again after each call, so a
// handler removed meanwhile is not called. The call record lives on this stack and must be off
// both chains before the return.
void wlan_p2p_client_dispatch(wlan_p2p_client *c, const wlan_p2p_client_event &ev)
{
    wlan_p2p_client_call call{c, t_client_calls, nullptr, nullptr, nullptr};
    t_client_calls = &call;
    qfw_os_spin_lock(&c->lock);
    call.next = c->calls;
    c->calls = &call;
    for (int i = 0; i < P2P_CLIENT_HANDLERS; ++i) {
        if (!c->handlers[i].fn || !(c->handlers[i].mask & ev.type))
            continue;
        wlan_p2p_client_handler fn = c->handlers[i].fn;
        PVOID ctx = c->handlers[i].ctx;
        call.fn = fn;
        call.ctx = ctx;
        qfw_os_spin_unlock(&c->lock);
        fn(c, &ev, ctx);
        qfw_os_spin_lock(&c->lock);
        call.fn = nullptr;
        call.ctx = nullptr;
        // Set under the lock after fn is cleared. A waiter clears the event under the same lock
        // while it still sees the pair running, so this set comes after that clear and the wake-up
        // is not lost to it.
        KeSetEvent(&c->call_done, 0, FALSE);
    }
    // Other threads, or nested deliveries, may have put their records in front of this one, so it
    // is searched for instead of popped from the head.
    for (wlan_p2p_client_call **p = &c->calls; *p; p = &(*p)->next)
        if (*p == &call) {
            *p = call.next;
            break;
        }
    qfw_os_spin_unlock(&c->lock);
    t_client_calls = call.outer;
}

bool own_call(const wlan_p2p_client_call *call)
{
    for (const wlan_p2p_client_call *f = t_client_calls; f; f = f->outer)
        if (f == call)
            return true;
    return false;
}

// Returns once no other thread is calling the pair: the caller frees what
// the call uses. A call of the pair on this thread (a handler unregistering
// itself) is not waited for. A long wait is only reported.
void wait_pair_idle(wlan_p2p_client *c, wlan_p2p_client_handler fn, PVOID ctx)
{
    // The state is checked again after each wake-up, because call_done is shared by the client's
    // handlers and may have been set for another pair. Another waiter may also clear it before
    // this thread waits; the one second timeout then brings the next check.
    for (ULONG waited_s = 0;;) {
        qfw_os_spin_lock(&c->lock);
        bool busy = false;
        for (const wlan_p2p_client_call *call = c->calls; call && !busy; call = call->next)
            busy = call->fn == fn && call->ctx == ctx && !own_call(call);
        if (busy)
            KeClearEvent(&c->call_done);
        qfw_os_spin_unlock(&c->lock);
        if (!busy)
            return;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000LL; // 1 s
        // Only waits that time out are counted, so the message comes after about 5, 10, 15 seconds
        // without a signal and not on wake-ups caused by other handlers.
        if (KeWaitForSingleObject(&c->call_done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT &&
            ++waited_s % 5 == 0)
            wyn_dprintf("%s: handler=%08p ctx=%08p still running after %u s\n", __func__,
                        reinterpret_cast<void *>(fn), ctx, static_cast<unsigned>(waited_s));
    }
}

bool listens(wlan_p2p_client *c, ULONG mask)
{
    qfw_os_spin_lock(&c->lock);
    const bool yes = (c->mask_union & mask) != 0;
    qfw_os_spin_unlock(&c->lock);
    return yes;
}

void raise_rx(wlan_p2p_client *c, const wlan_p2p_dev_event &ev)
{
    // The callback and its context are copied as a pair under the lock and called after it is
    // released, since the callback may come back into functions that take this lock.
    qfw_os_spin_lock(&c->lock);
    wlan_p2p_dev_event_cb cb = c->cb;
    PVOID ctx = c->cb_ctx;
    qfw_os_spin_unlock(&c->lock);
    if (cb)
        cb(ctx, &ev);
}

void wlan_p2p_client_refresh_timer_cb(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *c = static_cast<wlan_p2p_client *>(arg);
    qfw_os_spin_lock(&c->lock);
    // The timer only marks the refresh as due. The next beacon or probe response from the group
    // owner makes the input filter rebuild the schedule, which clears the mark and restarts the
    // timer.
    c->flags |= P2P_CLIENT_REFRESH_PENDING;
    qfw_os_spin_unlock(&c->lock);
}

// Forgets the group owner's NoA, OppPS kept; the schedule goes empty.
void clear_noa(wlan_p2p_client *c, bool all)
{
    qfw_os_spin_lock(&c->lock);
    if (all)
        std::memset(&c->noa, 0, sizeof c->noa);
    else {
        c->noa.ctwindow_oppps &= 1;
        c->noa.count = 0;
    }
    // With the flag gone the next attribute is taken even if its index is the one last seen. The
    // schedule is rebuilt after the unlock because the rebuild takes this lock itself.
    c->flags &= ~P2P_CLIENT_NOA_KNOWN;
    qfw_os_spin_unlock(&c->lock);
    wlan_p2p_client_update_schedule(c);
}

// Applies one parsed frame of the group owner: the record changes under the lock, then the
// handlers hear of OppPS and CTWindow, then the schedule is rebuilt. mask is a snapshot, so a
// handler registered during the events does not alter the later steps.
void wlan_p2p_client_take_noa(wlan_p2p_client *c, const ieee80211_p2p_parse_result &r)
{
    wlan_p2p_client_noa_change chg;
    qfw_os_spin_lock(&c->lock);
    ULONG known = (c->flags & P2P_CLIENT_NOA_KNOWN) ? 1 : 0;
    wlan_p2p_client_noa_update(&c->noa, &known, r.noa, r.noa_count, &chg);
    c->flags = known ? (c->flags | P2P_CLIENT_NOA_KNOWN) : (c->flags & ~P2P_CLIENT_NOA_KNOWN);
    const ULONG mask = c->mask_union;
    qfw_os_spin_unlock(&c->lock);
    if (chg.oppps_changed && (mask & P2P_CLIENT_EV_OPPPS)) {
        wlan_p2p_client_event ev{};
        ev.type = P2P_CLIENT_EV_OPPPS;
        ev.value = chg.oppps;
        wlan_p2p_client_dispatch(c, ev);
    }
    if (chg.ctwindow_changed && (mask & P2P_CLIENT_EV_CTWINDOW)) {
        wlan_p2p_client_event ev{};
        ev.type = P2P_CLIENT_EV_CTWINDOW;
        ev.value = chg.ctwindow;
        wlan_p2p_client_dispatch(c, ev);
    }
    if (chg.refresh)
        wlan_p2p_client_update_schedule(c);
    if (mask & (P2P_CLIENT_EV_GO_BEACON | P2P_CLIENT_EV_GO_PROBE_RESP)) {
        // Both states use the same three values: 0 when the frame lacks the information, 1 when it
        // is present but not set, 2 when it is set. Absent and not set thus stay distinguishable
        // for the handlers.
        ULONG gf = 0, sr = 0;
        if (r.capability) {
            UCHAR dev_cap = 0, group_cap = 0;
            ieee80211_p2p_get_capability(r.capability, &dev_cap, &group_cap);
            gf = (group_cap & 0x40) ? 2 : 1;
        }
        if (r.selected_registrar_present)
            sr = r.selected_registrar == 1 ? 2 : 1;
        qfw_os_spin_lock(&c->lock);
        c->gf_state = gf;
        c->sr_state = sr;
        qfw_os_spin_unlock(&c->lock);
    }
}

void wlan_p2p_client_vap_event_cb(ieee80211vap *vap, const ieee80211_vap_event *ev, PVOID arg)
{
    auto *c = static_cast<wlan_p2p_client *>(arg);
    wlan_p2p_client_power_vap_event(c->power, ev);
    if (ev && (ev->type == 0 || ev->type == 1))
        wlan_p2p_vap_mask_update(vap, ev->type);
    // These events forget the whole record, OppPS and index included, unlike the mlme event below,
    // which keeps OppPS.
    if (ev && (ev->type == 1 || ev->type == 4))
        clear_noa(c, true);
}

void wlan_p2p_client_mlme_cb(ieee80211vap *, const ieee80211_mlme_event *ev, PVOID arg)
{
    auto *c = static_cast<wlan_p2p_client *>(arg);
    if (!ev || ev->type != 0)
        return;
    qfw_os_spin_lock(&c->lock);
    // Without a known attribute there is nothing to forget, and the schedule rebuild that
    // clear_noa brings is spared. A locally set CTWindow is then kept as well.
    const bool had = (c->flags & P2P_CLIENT_NOA_KNOWN) != 0;
    qfw_os_spin_unlock(&c->lock);
    if (had)
        clear_noa(c, false);
}

// False when the chip's TSF could not be read: no absence is placed then.
bool next_tbtt(ieee80211vap *vap, ULONG *t) { return ieee80211_vap_get_next_tbtt(vap, t) == 0; }

// The beacon interval is kept in TU: 100 gives 102400 us. Without a BSS the result is 0.
ULONG bintval_us(ieee80211vap *vap) { return vap->vap_bss ? static_cast<ULONG>(vap->vap_bss->intval) * 1024 : 0; }

// The group owner's absence start times onto the local TSF.
void wlan_p2p_client_convert_noa_starts(ieee80211_p2p_go_schedule_req *reqs, ULONG n, const ieee80211_tsf_offset &off)
{
    // The low 32 bits are enough because the start times are 32-bit and wrap the same way. With an
    // offset of 1200, a start of 5000000 becomes 4998800 for sign 0 and 5001200 otherwise. Only
    // requests of type 0 are shifted.
    const ULONG delta = static_cast<ULONG>(off.offset);
    for (ULONG i = 0; i < n && delta; ++i)
        if (reqs[i].type == 0)
            reqs[i].start = off.sign == 0 ? reqs[i].start - delta : reqs[i].start + delta;
}

} // namespace

// Rebuilds the schedule from a copy of the stored record, so the lock is not held while the TSF is
// read and the schedule is set. Callers must have released the lock.
void wlan_p2p_client_update_schedule(wlan_p2p_client *c)
{
    ieee80211_p2p_noa noa;
    qfw_os_spin_lock(&c->lock);
    c->flags &= ~P2P_CLIENT_REFRESH_PENDING;
    noa = c->noa;
    qfw_os_spin_unlock(&c->lock);
    // Restarted before the TSF read, otherwise a failed read would end the refresh cycle.
    // timer_ready covers events that arrive during creation, when the handlers are registered but
    // the timer is not yet initialised.
    if (c->timer_ready)
        OS_TIMER_START(&c->refresh_timer, P2P_CLIENT_REFRESH_MS);
    // Without the TSF the schedule set before stays; the refresh tries again.
    ULONG next = 0;
    if (!next_tbtt(c->vap, &next))
        return;
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    const ULONG n = wlan_p2p_client_noa_to_reqs(&noa, bintval_us(c->vap), next, reqs);
    ieee80211_tsf_offset off{};
    ieee80211_vap_get_tsf_offset(c->vap, &off);
    wlan_p2p_client_convert_noa_starts(reqs, n, off);
    ieee80211_p2p_go_schedule_setup(c->sched, n, reqs);
    // OppPS alone is no absence; a CTWindow or at least one descriptor is needed.
    const bool absences = (noa.ctwindow_oppps >> 1) != 0 || noa.count != 0;
    // The device's guard: the resource manager's least off-channel wait,
    // and a paused client counts as busy in the vap idle test.
    const USHORT guard =
        absences && ieee80211_vap_is_ready(c->vap) && ieee80211_vap_is_active(c->vap) ? CLIENT_GUARD : 0;
    // The value belongs to the device and not to this client, so it is written as 0 too, once the
    // absences end or the vap is no longer active.
    __atomic_store_n(&c->ic->ic_min_offchan_wait, guard, __ATOMIC_RELEASE);
}

// Builds the client in order of dependence: vap, schedule, power machine, event handlers, timer.
// Returns null on failure with the earlier steps undone. Without macaddr the vap is created with
// the NOADDR flag.
wlan_p2p_client *wlan_p2p_client_create(ieee80211com *ic, const UCHAR *macaddr)
{
    if (!wlan_get_device_param(ic, 22)) {
        wyn_dprintf("%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    auto *c = static_cast<wlan_p2p_client *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(wlan_p2p_client), 0));
    if (!c) {
        wyn_dprintf("%s: Failed to create p2p_client object \n", __func__);
        return nullptr;
    }
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->ic = ic;
    qfw_os_spinlock_init(&c->lock);
    KeInitializeEvent(&c->call_done, NotificationEvent, FALSE);
    c->vap = wlan_vap_create(ic, IEEE80211_M_STA, 1,
                             macaddr ? IEEE80211_CLONE_P2P_CLIENT : (IEEE80211_CLONE_P2P_CLIENT | IEEE80211_CLONE_NOADDR),
                             macaddr);
    if (!c->vap) {
        wyn_dprintf("%s: Failed to create vap for p2p_client object \n", __func__);
        goto fail_obj;
    }
    __atomic_store_n(&ic->ic_min_offchan_wait, USHORT{0}, __ATOMIC_RELEASE);
    wlan_vap_set_input_filter(c->vap, wlan_p2p_client_input_filter);
    wlan_vap_set_output_filter(c->vap, wlan_p2p_client_output_filter);
    wlan_vap_set_owner(c->vap, c);
    wlan_p2p_set_rates(c->vap);
    wlan_set_param(c->vap, 62, 12);
    wlan_set_param(c->vap, 3, 2);
    c->sched = ieee80211_p2p_go_schedule_create(ic->ic_osdev, c->vap);
    if (!c->sched) {
        wyn_dprintf("%s: Failed to create go schedule for p2p_client object \n", __func__);
        goto fail_vap;
    }
    c->power = wlan_p2p_client_power_create(ic->ic_osdev, c, c->vap, c->sched);
    if (!c->power) {
        wyn_dprintf("%s: Failed to create client power for p2p_client object \n", __func__);
        goto fail_sched;
    }
    // The handlers come after the schedule and the power machine because their callbacks use both,
    // and an event may arrive as soon as they are registered.
    if (ieee80211_vap_register_event_handler(c->vap, wlan_p2p_client_vap_event_cb, c) != 0) {
        wyn_dprintf("%s: Failed to register vap event handler \n", __func__);
        goto fail_power;
    }
    if (wlan_mlme_register_event_handler(c->vap, wlan_p2p_client_mlme_cb, c) != 0) {
        wyn_dprintf("%s: Failed to register with mlme module \n", __func__);
        goto fail_vap_handler;
    }
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &c->refresh_timer, wlan_p2p_client_refresh_timer_cb, c);
    c->timer_ready = 1;
    // A failure here is tolerated: the client is returned without the extra association request
    // element, and wlan_p2p_client_delete checks the pointer.
    c->app_ie = wlan_mlme_app_ie_create(c->vap);
    if (c->app_ie)
        wlan_mlme_app_ie_set(c->app_ie, IEEE80211_FRAME_INDEX_ASSOC_REQ, kWfaIe, sizeof kWfaIe);
    return c;

// Each label undoes the steps that were complete at its goto and falls through to the older ones,
// in reverse order of creation. A new step that can fail needs its label at the matching place.
fail_vap_handler:
    ieee80211_vap_unregister_event_handler(c->vap, wlan_p2p_client_vap_event_cb, c);
fail_power:
    wlan_p2p_client_power_delete(c->power);
fail_sched:
    ieee80211_p2p_go_schedule_delete(c->sched);
fail_vap:
    wlan_vap_set_input_filter(c->vap, nullptr);
    wlan_vap_set_output_filter(c->vap, nullptr);
    wlan_vap_set_owner(c->vap, nullptr);
    wlan_vap_delete(c->vap);
fail_obj:
    qfw_os_lock_destroy(&c->lock);
    OS_MEM_FREE(c);
    return nullptr;
}

int wlan_p2p_client_delete(wlan_p2p_client *c)
{
    if (!c)
        return 0;
    // Its protocol client listens to it and scans on its vap.
    wlan_p2p_prot_client_delete(c);
    // The callbacks are unregistered before the power machine and the schedule they use are
    // deleted.
    ieee80211_vap_unregister_event_handler(c->vap, wlan_p2p_client_vap_event_cb, c);
    wlan_mlme_unregister_event_handler(c->vap, wlan_p2p_client_mlme_cb, c);
    wlan_p2p_client_power_delete(c->power);
    ieee80211_p2p_go_schedule_delete(c->sched);
    if (c->timer_ready) {
        // Cancelling does not stop a callback that has already begun, so its end is awaited: it
        // takes the lock and writes the flags of the object freed below.
        OS_TIMER_CANCEL(&c->refresh_timer);
        MpTimerWaitForCallback(&c->refresh_timer);
    }
    if (c->app_ie)
        wlan_mlme_app_ie_delete(c->app_ie);
    __atomic_store_n(&c->ic->ic_min_offchan_wait, USHORT{0}, __ATOMIC_RELEASE);
    wlan_vap_set_input_filter(c->vap, nullptr);
    wlan_vap_set_output_filter(c->vap, nullptr);
    wlan_vap_set_owner(c->vap, nullptr);
    wlan_vap_delete(c->vap);
    qfw_os_lock_destroy(&c->lock);
    OS_MEM_FREE(c);
    return 0;
}

NTSTATUS wlan_p2p_client_set_event_callback(wlan_p2p_client *c, PVOID ctx, wlan_p2p_dev_event_cb cb)
{
    qfw_os_spin_lock(&c->lock);
    // A different callback is refused until the present one has been cleared with null. Setting
    // the same one again is allowed and replaces its context.
    if (cb && c->cb && c->cb != cb) {
        qfw_os_spin_unlock(&c->lock);
        return STATUS_INVALID_PARAMETER;
    }
    c->cb = cb;
    c->cb_ctx = ctx;
    c->req_ctx = 0;
    qfw_os_spin_unlock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_client_set_ssid(wlan_p2p_client *c, const ieee80211_ssid *ssid)
{
    // The length is checked before anything is copied. The local copy changes only once the vap
    // has accepted the SSID; the input filter compares it with received frames to pick those of
    // the group.
    if (!ssid || ssid->len > sizeof c->ssid || wlan_set_desired_ssidlist(c->vap, 1, ssid) != 0)
        return STATUS_INVALID_PARAMETER;
    qfw_os_spin_lock(&c->lock);
    c->ssid_len = ssid->len;
    std::memcpy(c->ssid, ssid->ssid, ssid->len);
    qfw_os_spin_unlock(&c->lock);
    return STATUS_SUCCESS;
}

int wlan_p2p_client_set_noa(wlan_p2p_client *c, ULONG count, const wlan_p2p_noa_item *items)
{
    if (count && !items)
        return IEEE80211_E_INVAL;
    ULONG next = 0;
    if (!next_tbtt(c->vap, &next))
        return IEEE80211_E_NOTAVAIL;
    const ULONG b = bintval_us(c->vap);
    qfw_os_spin_lock(&c->lock);
    // The known flag and the index stay as they are. While an attribute is known, one with the
    // same index does not replace these items, but a new index or a frame without the attribute
    // does. A count of 0 removes the absences.
    wlan_p2p_client_noa_from_items(&c->noa, count, items, b, next);
    qfw_os_spin_unlock(&c->lock);
    wlan_p2p_client_update_schedule(c);
    return 0;
}

int wlan_p2p_client_get_noa(wlan_p2p_client *c, wlan_p2p_noa_report *report)
{
    qfw_os_spin_lock(&c->lock);
    const ieee80211_p2p_noa noa = c->noa;
    qfw_os_spin_unlock(&c->lock);
    ULONG tsf = 0;
    // The report is worked out against this TSF, so without one it is left unwritten.
    if (!ieee80211_get_tsf32_checked(c->ic, &tsf))
        return IEEE80211_E_NOTAVAIL;
    wlan_p2p_noa_fill_report(&noa, tsf, report);
    return 0;
}

int wlan_p2p_client_set_param(wlan_p2p_client *c, ULONG type, ULONG value)
{
    wlan_p2p_client_event ev{};
    switch (type) {
    case 0:
        ev.type = P2P_CLIENT_EV_OPPPS;
        ev.value = static_cast<UCHAR>(value);
        wlan_p2p_client_dispatch(c, ev);
        return 0;
    case 1:
        qfw_os_spin_lock(&c->lock);
        // Only the CTWindow bits are replaced: a value of 10 with OppPS on is stored as 0x15.
        c->noa.ctwindow_oppps = static_cast<UCHAR>(((value & 0x7F) << 1) | (c->noa.ctwindow_oppps & 1));
        qfw_os_spin_unlock(&c->lock);
        ev.type = P2P_CLIENT_EV_CTWINDOW;
        ev.value = static_cast<UCHAR>(value);
        wlan_p2p_client_dispatch(c, ev);
        wlan_p2p_client_update_schedule(c);
        return 0;
    case 4:
    case 5:
    case 6:
        // The protocol client's device description.
        return c->prot_client && wlan_p2p_prot_client_set_own_param(c, type, value) == STATUS_SUCCESS
                   ? 0
                   : IEEE80211_E_INVAL;
    default: return IEEE80211_E_INVAL;
    }
}

int wlan_p2p_client_set_ie(wlan_p2p_client *c, ULONG type, const UCHAR *data, ULONG len)
{
    // The protocol client keeps the device description its association
    // request's P2P element carries.
    if (!c || !c->prot_client)
        return static_cast<int>(P2P_CLIENT_BAD_PARAM);
    const NTSTATUS s = wlan_p2p_prot_client_set_param(c, type, const_cast<UCHAR *>(data), len);
    return s == STATUS_SUCCESS ? 0 : static_cast<int>(s);
}

int wlan_p2p_client_register_handler(wlan_p2p_client *c, wlan_p2p_client_handler fn, PVOID ctx, ULONG mask)
{
    if (!c)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&c->lock);
    int free_slot = -1;
    for (int i = 0; i < P2P_CLIENT_HANDLERS; ++i) {
        // Registering a pair again frees its old slot first, so the new mask replaces the old one
        // and the pair is not called twice. Such a call also cannot run out of slots.
        if (c->handlers[i].fn == fn && c->handlers[i].ctx == ctx)
            c->handlers[i].fn = nullptr;
        if (!c->handlers[i].fn && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0) {
        qfw_os_spin_unlock(&c->lock);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    c->handlers[free_slot].fn = fn;
    c->handlers[free_slot].ctx = ctx;
    c->handlers[free_slot].mask = mask;
    // Rebuilt from the occupied slots instead of adding bits, since a replaced mask may have held
    // bits that no one wants now.
    c->mask_union = 0;
    for (const auto &h : c->handlers)
        if (h.fn)
            c->mask_union |= h.mask;
    qfw_os_spin_unlock(&c->lock);
    return 0;
}

int wlan_p2p_client_unregister_handler(wlan_p2p_client *c, wlan_p2p_client_handler fn, PVOID ctx)
{
    qfw_os_spin_lock(&c->lock);
    bool found = false;
    c->mask_union = 0;
    for (auto &h : c->handlers) {
        if (h.fn == fn && h.ctx == ctx) {
            h.fn = nullptr;
            found = true;
        }
        if (h.fn)
            c->mask_union |= h.mask;
    }
    qfw_os_spin_unlock(&c->lock);
    if (!found)
        return 0x3FFEFFE3;
    // The pair is out of the table, so no new call starts; this waits for those in progress on
    // other threads. The caller must be able to block and must not hold the client's lock.
    wait_pair_idle(c, fn, ctx);
    return 0;
}

void ieee80211_p2p_client_tsf_changed(ieee80211vap *vap)
{
    wlan_p2p_client *c = client_of(vap);
    if (!c)
        return;
    qfw_os_spin_lock(&c->lock);
    // The start times are bound to the TSF, so a jump makes the placed absences stale; with none
    // stored there is nothing to move.
    const bool any = (c->noa.ctwindow_oppps >> 1) != 0 || c->noa.count != 0;
    qfw_os_spin_unlock(&c->lock);
    if (any)
        wlan_p2p_client_update_schedule(c);
}

// Watches received management frames and returns 0 on every path. Action frames go to the event
// callback; beacons and probe responses update the absences and raise the handlers' events.
int wlan_p2p_client_input_filter(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    wlan_p2p_client *c = client_of(vap);
    if (!c || !frame)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    // Before the vap is ready only beacons (0x80) and probe responses (0x50) with a group listener
    // pass, so a group can be noticed before joining it.
    if (!ieee80211_vap_is_ready(vap) && !((subtype == 0x50 && listens(c, P2P_CLIENT_EV_GROUP_PROBE_RESP)) ||
                                          (subtype == 0x80 && listens(c, P2P_CLIENT_EV_GROUP_BEACON))))
        return 0;
    const UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    // The 24 bytes cover the management header, whose addresses are read below. The channel is
    // tested here because the action event dereferences it.
    if (len < 24 || (!is_group_addr(wh + 4) && std::memcmp(wh + 4, vap->vap_myaddr, 6) != 0) || !ic->ic_curchan)
        return 0;
    const UCHAR *ies = ieee80211_get_mgmt_ies(frame, subtype);
    if (!ies && subtype != 0xD0)
        return 0;
    const ULONG ies_len = ies ? static_cast<ULONG>(wh + len - ies) : 0;
    const bool from_go = std::memcmp(wh + 10, ni->bssid, 6) == 0;

    if (subtype == 0xD0) {
        UCHAR sub = 0, token = 0;
        const UCHAR *aies = nullptr;
        ULONG aies_len = 0;
        if (from_go && ieee80211_p2p_is_p2p_action(wh, len, &sub, &aies, &aies_len, &token) && aies &&
            sub == P2P_ACTION_NOA) {
            ieee80211_p2p_parse_result r;
            std::memset(static_cast<void *>(&r), 0, sizeof r);
            if (ieee80211_p2p_parse_ies(ic->ic_osdev, ic, aies, aies_len, &r) == 0)
                wlan_p2p_client_take_noa(c, r);
            ieee80211_p2p_parse_result_free(&r);
        }
        // The pointers in the event lead into the received frame and are not copied, so the
        // callback must copy what it wants to keep.
        wlan_p2p_dev_event ev{};
        ev.kind = P2P_DEV_EVENT_RX_FRAME;
        ev.frame = wh;
        ev.frame_len = len;
        ev.freq = ic->ic_curchan->chan_freq;
        ev.chan_flags = ic->ic_curchan->chan_flags;
        ev.subtype = 0xD0;
        ev.ies = ies;
        ev.ies_len = ies_len;
        ev.ta = wh + 10;
        ev.rssi = rs ? rs->rxs_rssi : 0;
        ev.buf = frame;
        qfw_os_spin_lock(&c->lock);
        ev.req_ctx = c->req_ctx;
        qfw_os_spin_unlock(&c->lock);
        raise_rx(c, ev);
        return 0;
    }
    if (subtype != 0x80 && subtype != 0x50)
        return 0;
    const ULONG group_mask = subtype == 0x80 ? P2P_CLIENT_EV_GROUP_BEACON : P2P_CLIENT_EV_GROUP_PROBE_RESP;
    // Frames of other groups are parsed only if someone listens for group events, which spares the
    // parsing of each neighbour's beacon.
    if (!from_go && !listens(c, P2P_CLIENT_EV_GROUP_BEACON | P2P_CLIENT_EV_GROUP_PROBE_RESP))
        return 0;
    ieee80211_p2p_parse_result r;
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if (ieee80211_p2p_parse_ies(ic->ic_osdev, ic, ies, ies_len, &r) != 0) {
        ieee80211_p2p_parse_result_free(&r);
        return 0;
    }
    // A frame of another group tells nothing of our group owner's absences.
    if (from_go)
        wlan_p2p_client_take_noa(c, r);
    bool ssid_match = false;
    if (r.ssid) {
        qfw_os_spin_lock(&c->lock);
        // Byte 1 of the element is its length and the text starts at byte 2. Comparing the lengths
        // first keeps the memcmp within both buffers.
        ssid_match = r.ssid[1] == c->ssid_len && std::memcmp(r.ssid + 2, c->ssid, c->ssid_len) == 0;
        qfw_os_spin_unlock(&c->lock);
    }
    if (from_go) {
        wlan_p2p_client_event ev{};
        ev.type = subtype == 0x80 ? P2P_CLIENT_EV_GO_BEACON : P2P_CLIENT_EV_GO_PROBE_RESP;
        if (listens(c, ev.type))
            wlan_p2p_client_dispatch(c, ev);
        qfw_os_spin_lock(&c->lock);
        // Carries out a refresh marked by the timer. If the attribute in this frame has already
        // caused a rebuild, the mark is gone and the work is not done twice.
        const bool pending = (c->flags & P2P_CLIENT_REFRESH_PENDING) != 0;
        qfw_os_spin_unlock(&c->lock);
        if (pending)
            wlan_p2p_client_update_schedule(c);
    }
    if (ssid_match && listens(c, group_mask)) {
        wlan_p2p_client_event ev{};
        ev.type = group_mask;
        qfw_os_spin_lock(&c->lock);
        ev.gf_state = c->gf_state;
        ev.sr_state = c->sr_state;
        qfw_os_spin_unlock(&c->lock);
        if (r.capability) {
            UCHAR dev_cap = 0, group_cap = 0;
            ieee80211_p2p_get_capability(r.capability, &dev_cap, &group_cap);
            ev.gf_state = (group_cap & 0x40) ? 2 : 1;
        } else {
            ev.gf_state = 0;
        }
        ev.sr_state = r.selected_registrar_present ? (r.selected_registrar == 1 ? 2 : 1) : 0;
        std::memcpy(ev.ta, wh + 10, 6);
        wlan_p2p_client_dispatch(c, ev);
    }
    ieee80211_p2p_parse_result_free(&r);
    return 0;
}

int wlan_p2p_client_output_filter(ieee80211vap *vap, wbuf *frame)
{
    if (!frame)
        return 0;
    UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < 24)
        return 0;
    // A data frame that tells the group owner the client dozes: the
    // power-save machine holds the group owner's node for an
    // opportunistic-power-save owner.
    if ((wh[0] & 0x0C) == 0x08) {
        // Only data frames marked for power save reach the power machine, whose answer becomes the
        // filter's result.
        wlan_p2p_client *c = client_of(vap);
        return c && wbuf_is_pwrsav(frame) ? wlan_p2p_client_power_pm_frame(c->power) : 0;
    }
    if ((wh[0] & 0x0C) != 0)
        return 0;
    const ULONG subtype = wh[0] & 0xF0;
    // Association requests (0x00) and probe requests (0x40) get the start of a P2P element. A
    // frame with less than 6 bytes of tailroom is sent on without it.
    if ((subtype == 0x00 || subtype == 0x40) && wbuf_tailroom(frame) >= 6) {
        if (UCHAR *p = wbuf_append(frame, 6))
            ieee80211_p2p_start_ie(p);
    }
    return 0;
}
