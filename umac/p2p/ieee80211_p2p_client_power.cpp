// The P2P client's power-save machine: it keeps the client silent while
// its group owner is away, from the presence schedule, the group owner's
// OppPS and CTWindow, and the client's own power save.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/p2p/ieee80211_p2p_client.h"

namespace {

constexpr UCHAR CP_QUEUE = 4;
// These bits serve twice: or-ed together they form the mask given to
// ieee80211_vap_txrx_event_register, and singly they are the ev->type that the txrx callback
// compares.
constexpr ULONG TXRX_SP_END = 0x04;
constexpr ULONG TXRX_COMPLETE = 0x20;
constexpr ULONG TXRX_COMPLETE_ANY = 0x40;
// The two group events (0x10 and 0x20) stay out of the mask because the client callback has no
// case for them; a new case there needs its bit here.
constexpr ULONG CLIENT_EVENTS = P2P_CLIENT_EV_GO_BEACON | P2P_CLIENT_EV_GO_PROBE_RESP | P2P_CLIENT_EV_CTWINDOW |
                                P2P_CLIENT_EV_OPPPS;

// Indexed by the P2P_CP_EV_ values, so the order must follow that enum.
const char *const kEventNames[P2P_CP_NUM_EVENTS] = {"START",        "STOP",       "GO_PRESENT",
                                                    "GO_ABSENT",    "TBTT",       "EOF_CTWINDOW",
                                                    "POWER_SAVE",   "PEND_TX_PS_NULL", "TX_PS_NULL_FAIL"};

// The flags are changed from timer, schedule, client and transmit callbacks. The atomic or/and
// keeps two contexts that change different bits from losing each other's update. Each call reads
// afresh, so a test that needs several bits to agree should take one copy, as may_doze does.
ULONG flags(const wlan_p2p_client_power *cp) { return __atomic_load_n(&cp->flags, __ATOMIC_ACQUIRE); }
void set_flags(wlan_p2p_client_power *cp, ULONG bits) { __atomic_fetch_or(&cp->flags, bits, __ATOMIC_ACQ_REL); }
void clear_flags(wlan_p2p_client_power *cp, ULONG bits) { __atomic_fetch_and(&cp->flags, ~bits, __ATOMIC_ACQ_REL); }

// The group owner dozes only with OppPS, and only while the client sleeps or
// its vap is down.
bool may_doze(const wlan_p2p_client_power *cp)
{
    // One snapshot serves all three tests. With 0x24 (OppPS, vap up, client awake) the result is
    // false; 0x25 adds the client's power save and gives true; 0x04 alone gives true because the
    // vap is down.
    const ULONG f = flags(cp);
    return (f & P2P_CP_GO_OPPPS) && ((f & P2P_CP_IN_PS) || !(f & P2P_CP_VAP_UP));
}

// Delivers an event without data to the machine. wlan_p2p_client_power_delete sets dying under the
// same lock, so once it has released the lock no callback still under way can dispatch into the
// machine being torn down.
void post(wlan_p2p_client_power *cp, ULONG event)
{
    qfw_os_spin_lock(&cp->post_lock);
    if (!cp->dying && cp->hsm)
        ieee80211_sm_dispatch(cp->hsm, static_cast<USHORT>(event), 0, nullptr);
    qfw_os_spin_unlock(&cp->post_lock);
}

// Aims the TSF timer at the next TBTT, but just when dozing is possible at all. It is therefore
// called again after each change that may allow a doze: start, a new OppPS value, the client
// entering power save, the vap coming up. An early return leaves a timer that already runs as it
// is.
void wlan_p2p_client_power_arm_tbtt(wlan_p2p_client_power *cp)
{
    // Without a beacon interval the next TBTT is now: no timer then.
    if (!may_doze(cp) || !cp->tsf_timer || !cp->vap->vap_bss || !cp->vap->vap_bss->intval)
        return;
    ULONG t = 0;
    if (ieee80211_vap_get_next_tbtt(cp->vap, &t) != 0)
        return;
    // Target and phase are stored before the timer starts, because the timer callback reads both
    // and may run at once.
    cp->tbtt = t;
    cp->phase = 0;
    ieee80211_tsftimer_start(cp->tsf_timer, t);
}

void release_node_pause(wlan_p2p_client_power *cp)
{
    // The atomic and returns the old flags, so of two callers racing here just one sees the bit
    // set and unpauses; the node's pause and unpause stay paired. The bit is cleared even when the
    // vap has no BSS node left.
    if (!(__atomic_fetch_and(&cp->flags, ~P2P_CP_NODE_PAUSED, __ATOMIC_ACQ_REL) & P2P_CP_NODE_PAUSED))
        return;
    if (ieee80211_node *bss = ieee80211_ref_bss_node(cp->vap)) {
        ieee80211node_unpause(bss);
        ieee80211_free_node(bss);
    }
}

// Pauses or resumes the vap once per change, with P2P_CP_VAP_PAUSED as the record. Both absent
// states ask for the pause on entry, so going from GO_ABSENT_TBTT to GO_ABSENT finds the bit set
// and adds no second pause.
void wlan_p2p_client_power_set_paused(wlan_p2p_client_power *cp, bool pause)
{
    if (((flags(cp) & P2P_CP_VAP_PAUSED) != 0) == pause)
        return;
    if (pause) {
        ieee80211_vap_pause(cp->vap);
        // The vap's pause is already in place here, so giving back the node's pause opens no gap
        // in which frames could flow to the group owner.
        release_node_pause(cp);
        // The station power save is paused as well when its mode is above 1. power_paused is set
        // before the call and taken back if the call fails, so that a later resume undoes a pause
        // that did succeed and nothing else.
        if (wlan_sta_power_get_mode(cp->vap) > 1 && __atomic_exchange_n(&cp->power_paused, 1, __ATOMIC_ACQ_REL) == 0 &&
            ieee80211_power_vap_pause(cp->vap) != 0)
            __atomic_store_n(&cp->power_paused, 0, __ATOMIC_RELEASE);
        set_flags(cp, P2P_CP_VAP_PAUSED);
    } else {
        release_node_pause(cp);
        // The record decides, not the power mode, which may have changed since the pause.
        if (__atomic_exchange_n(&cp->power_paused, 0, __ATOMIC_ACQ_REL))
            ieee80211_power_vap_unpause(cp->vap);
        ieee80211_vap_unpause(cp->vap);
        clear_flags(cp, P2P_CP_VAP_PAUSED);
    }
}

// Starts the machine once: a beacon and the vap's up event can both lead here, and the old value
// of P2P_CP_STARTED turns the later caller away. Whether the group owner is present must be
// settled before START is posted, since the OFF state picks its successor from that flag.
void wlan_p2p_client_power_start(wlan_p2p_client_power *cp)
{
    if (__atomic_fetch_or(&cp->flags, P2P_CP_STARTED, __ATOMIC_ACQ_REL) & P2P_CP_STARTED)
        return;
    ULONGLONG tsf = 0;
    // Without the TSF the group owner's CTWindow cannot be placed: it is
    // taken as present, as without opportunistic power save.
    if ((flags(cp) & P2P_CP_GO_OPPPS) && ieee80211_get_tsf64_checked(cp->vap->vap_ic, &tsf)) {
        ULONG left = 0;
        // The interval is in TU of 1024 us: 100 TU become 102400 us. Without a BSS node it is 0,
        // which yields the answer 2, present with no window to time.
        const ULONG b = cp->vap->vap_bss ? static_cast<ULONG>(cp->vap->vap_bss->intval) * 1024 : 0;
        if (const int in = wlan_p2p_client_power_in_ctwindow(tsf, b, cp->ctwin_ms, &left)) {
            set_flags(cp, P2P_CP_GO_PRESENT_F);
            // At the window's very end the timer runs at 0 ms: the owner
            // may doze now, not only after the next TBTT.
            if (in == 1)
                OS_TIMER_START(&cp->ctwin_timer, left);
        } else {
            clear_flags(cp, P2P_CP_GO_PRESENT_F);
        }
    } else {
        set_flags(cp, P2P_CP_GO_PRESENT_F);
    }
    post(cp, P2P_CP_EV_START);
    wlan_p2p_client_power_arm_tbtt(cp);
}

void wlan_p2p_client_power_stop(wlan_p2p_client_power *cp)
{
    // Clearing P2P_CP_STARTED is what lets a later start run again; a stop without a start does
    // nothing.
    if (!(__atomic_fetch_and(&cp->flags, ~P2P_CP_STARTED, __ATOMIC_ACQ_REL) & P2P_CP_STARTED))
        return;
    // The window and OppPS are forgotten, so the next start depends on newly reported values. With
    // OppPS clear may_doze is false, and a CTWindow timer that still expires posts nothing.
    cp->ctwin_ms = 0;
    clear_flags(cp, P2P_CP_GO_OPPPS);
    post(cp, P2P_CP_EV_STOP);
}

// ---- States ----
void off_entry(PVOID ctx) { wlan_p2p_client_power_set_paused(static_cast<wlan_p2p_client_power *>(ctx), false); }

void present_entry(PVOID ctx)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    // The pause must be lifted before the null frame below is sent, or that frame would meet the
    // paused vap.
    wlan_p2p_client_power_set_paused(cp, false);
    // P2P_CP_TRIGGER still set means a U-APSD frame went out and no end of its service period has
    // been reported. The QoS null goes out now that the group owner listens again.
    if (flags(cp) & P2P_CP_TRIGGER) {
        if (ieee80211_node *bss = ieee80211_ref_bss_node(cp->vap)) {
            ieee80211_send_qosnulldata(bss, wlan_p2p_client_power_trigger_ac(cp->vap->vap_uapsd_mask));
            ieee80211_free_node(bss);
        }
    }
}

void absent_entry(PVOID ctx) { wlan_p2p_client_power_set_paused(static_cast<wlan_p2p_client_power *>(ctx), true); }

// Picks the state when the group owner is present by schedule. Unlike may_doze it ignores whether
// the vap is up: with OppPS set, the vap down and no power save, may_doze is true but this gives
// GO_PRESENT.
ULONG present_or_doze(const wlan_p2p_client_power *cp)
{
    return !(flags(cp) & P2P_CP_IN_PS) || !(flags(cp) & P2P_CP_GO_OPPPS) ? P2P_CP_GO_PRESENT : P2P_CP_GO_ABSENT_TBTT;
}

// One handler serves the four states. It works out the next state and moves just when that
// differs, so an event that changes nothing does not run the entry action again. It returns 0 for
// an event the current state has no use for.
int on_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    const ULONG state = ieee80211_sm_get_curstate(cp->hsm);
    ULONG next = state;
    int handled = 1;
    switch (state) {
    case P2P_CP_OFF:
        if (event != P2P_CP_EV_START)
            return 0;
        // An absence from the schedule outranks the doze: OppPS is looked at just when the group
        // owner is present.
        next = !(flags(cp) & P2P_CP_GO_PRESENT_F) ? P2P_CP_GO_ABSENT : present_or_doze(cp);
        break;
    case P2P_CP_GO_PRESENT:
        switch (event) {
        case P2P_CP_EV_STOP:
            // off_entry cannot do this: in GO_PRESENT the vap is not paused, so set_paused(false)
            // returns before it reaches the node's pause.
            release_node_pause(cp);
            next = P2P_CP_OFF;
            break;
        case P2P_CP_EV_GO_ABSENT:
            next = P2P_CP_GO_ABSENT;
            break;
        case P2P_CP_EV_EOF_CTWINDOW:
            // Checked again although the poster checked too, because the flags may have changed
            // while the event was on its way.
            if (may_doze(cp))
                next = P2P_CP_GO_ABSENT_TBTT;
            break;
        case P2P_CP_EV_POWER_SAVE:
            if ((flags(cp) & P2P_CP_IN_PS) && (flags(cp) & P2P_CP_GO_OPPPS))
                next = P2P_CP_GO_ABSENT_TBTT;
            break;
        case P2P_CP_EV_PEND_TX_PS_NULL:
            // A null frame announcing power save is about to go out, and the group owner may doze
            // after it. Its node is paused so that no data follows the null; the flag test
            // prevents a second pause.
            if ((flags(cp) & P2P_CP_GO_OPPPS) && !(flags(cp) & P2P_CP_NODE_PAUSED)) {
                if (ieee80211_node *bss = ieee80211_ref_bss_node(cp->vap)) {
                    ieee80211node_pause(bss);
                    ieee80211_free_node(bss);
                    // Set just when a node was really paused, so the release has something to give
                    // back.
                    set_flags(cp, P2P_CP_NODE_PAUSED);
                }
            }
            break;
        case P2P_CP_EV_TX_PS_NULL_FAIL:
            // The null frame failed, so the client still counts as awake and its traffic to the
            // group owner resumes.
            release_node_pause(cp);
            break;
        default:
            handled = 0;
        }
        break;
    case P2P_CP_GO_ABSENT:
        // A TBTT does not end a scheduled absence; GO_PRESENT from the schedule or STOP does.
        if (event == P2P_CP_EV_STOP)
            next = P2P_CP_OFF;
        else if (event == P2P_CP_EV_GO_PRESENT)
            next = present_or_doze(cp);
        else
            handled = 0;
        break;
    case P2P_CP_GO_ABSENT_TBTT:
        // GO_PRESENT is not handled here: a dozing group owner is taken to be away until its TBTT,
        // whatever the schedule says.
        if (event == P2P_CP_EV_STOP)
            next = P2P_CP_OFF;
        else if (event == P2P_CP_EV_GO_ABSENT)
            next = P2P_CP_GO_ABSENT;
        else if (event == P2P_CP_EV_TBTT)
            next = P2P_CP_GO_PRESENT;
        else
            handled = 0;
        break;
    default:
        handled = 0;
    }
    if (handled && next != state)
        ieee80211_sm_transition_to(cp->hsm, static_cast<UCHAR>(next));
    return handled;
}

// The group owner dozes until its next TBTT: nothing goes to it meanwhile.
const ieee80211_state_info kStates[P2P_CP_NUM_STATES] = {
    {P2P_CP_OFF, 255, 255, 0, "OFF", off_entry, nullptr, on_event},
    {P2P_CP_GO_PRESENT, 255, 255, 0, "GO_PRESENT", present_entry, nullptr, on_event},
    {P2P_CP_GO_ABSENT, 255, 255, 0, "GO_ABSENT", absent_entry, nullptr, on_event},
    {P2P_CP_GO_ABSENT_TBTT, 255, 255, 0, "GO_ABSENT_TBTT", absent_entry, nullptr, on_event},
};

// ---- Notifications ----
void wlan_p2p_client_power_tsf_cb(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG expiry_tsf)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    // Phase 0 expires at the TBTT, phase 1 at the end of the CTWindow that follows. The two
    // alternate for as long as dozing is allowed; without a window to time, phase 0 repeats.
    if (cp->phase == 0) {
        // A TSF the chip did not answer for is no time: the one the timer
        // fired at stands in.
        ULONG now = expiry_tsf;
        if (!ieee80211_get_tsf32_checked(cp->vap->vap_ic, &now))
            now = expiry_tsf;
        wlan_p2p_client_power_tbtt_plan plan;
        // The plan compares the stored TBTT with the time read now, so a callback that runs late
        // is judged by the real time.
        wlan_p2p_client_power_plan_tbtt(cp->tbtt, now, cp->ctwin_ms, &plan);
        if (plan.post_tbtt)
            post(cp, P2P_CP_EV_TBTT);
        if (plan.ctwin_end) {
            // The phase changes before the timer starts, so the next expiry is read as the
            // window's end.
            cp->phase = 1;
            ieee80211_tsftimer_start(cp->tsf_timer, plan.arm_at);
        } else {
            wlan_p2p_client_power_arm_tbtt(cp);
        }
        return;
    }
    // The window has ended. If OppPS or the client's power save went away meanwhile, nothing is
    // posted and the group owner stays present.
    if (may_doze(cp))
        post(cp, P2P_CP_EV_EOF_CTWINDOW);
    cp->phase = 0;
    wlan_p2p_client_power_arm_tbtt(cp);
}

// The stored TBTT belongs to the old TSF, so a new one is fetched. The pause is lifted without a
// change of state; a later entry into GO_PRESENT or OFF then finds it already given back.
void wlan_p2p_client_power_tsf_resync_cb(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    wlan_p2p_client_power_arm_tbtt(cp);
    // Through the machine's own record, so that its pause is given back once.
    wlan_p2p_client_power_set_paused(cp, false);
}

// Ends the window that was already running when the machine started; later windows are timed by
// the TSF timer.
void wlan_p2p_client_power_ctwin_cb(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(arg);
    if (may_doze(cp))
        post(cp, P2P_CP_EV_EOF_CTWINDOW);
}

// Runs from a timer started with 0 ms, so the failure is handled outside the transmit completion
// that noticed it.
void wlan_p2p_client_power_tx_ps_null_cb(PVOID, PVOID arg, PVOID, PVOID) { post(static_cast<wlan_p2p_client_power *>(arg), P2P_CP_EV_TX_PS_NULL_FAIL); }

void wlan_p2p_client_power_sched_cb(ieee80211_p2p_go_schedule *, const ULONG *present, PVOID ctx, ULONG one_shot)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    // A null pointer counts as absent. The flag changes before the event is posted, so a START
    // handled in between already sees the new presence.
    if (present && *present) {
        set_flags(cp, P2P_CP_GO_PRESENT_F);
        if (__atomic_fetch_and(&cp->flags, ~P2P_CP_STA_TIMER_PAUSED, __ATOMIC_ACQ_REL) & P2P_CP_STA_TIMER_PAUSED)
            wlan_mlme_resume_sta_timer(cp->vap, cp->requester);
        post(cp, P2P_CP_EV_GO_PRESENT);
        return;
    }
    clear_flags(cp, P2P_CP_GO_PRESENT_F);
    post(cp, P2P_CP_EV_GO_ABSENT);
    // A one-shot absence also holds the station's timer. The flag records the hold, so repeated
    // absences pause it once and the next presence resumes it once.
    if (one_shot && !(__atomic_fetch_or(&cp->flags, P2P_CP_STA_TIMER_PAUSED, __ATOMIC_ACQ_REL) & P2P_CP_STA_TIMER_PAUSED))
        wlan_mlme_pause_sta_timer(cp->vap, cp->requester);
}

void wlan_p2p_client_power_client_cb(wlan_p2p_client *, const wlan_p2p_client_event *ev, PVOID ctx)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(ctx);
    switch (ev->type) {
    case P2P_CLIENT_EV_GO_BEACON:
    case P2P_CLIENT_EV_GO_PROBE_RESP:
        // This path starts the machine before the vap is up; once it is up, the vap's own event
        // has done so.
        if (!(flags(cp) & P2P_CP_VAP_UP) && !(cp->vap->vap_flags & 0x4) && ieee80211_vap_is_ready(cp->vap))
            wlan_p2p_client_power_start(cp);
        break;
    case P2P_CLIENT_EV_CTWINDOW:
        // Takes effect at the next start or TBTT; a window already being timed keeps its end.
        cp->ctwin_ms = wlan_p2p_client_power_ctwin_ms(ev->value);
        break;
    case P2P_CLIENT_EV_OPPPS:
        if (ev->value)
            set_flags(cp, P2P_CP_GO_OPPPS);
        else
            clear_flags(cp, P2P_CP_GO_OPPPS);
        // OppPS may have just made dozing possible; when it was cleared this call returns at once.
        wlan_p2p_client_power_arm_tbtt(cp);
        break;
    default:
        break;
    }
}

void wlan_p2p_client_power_txrx_cb(ieee80211vap *vap, const ieee80211_vap_txrx_event *ev, PVOID arg)
{
    auto *cp = static_cast<wlan_p2p_client_power *>(arg);
    if (!ev)
        return;
    // The callback follows the client's own power save through finished frames. A value of 0 means
    // the frame was sent.
    if (ev->type == TXRX_COMPLETE) {
        const bool ok = ev->value == 0;
        if (ok && vap->vap_uapsd_mask && ev->wh) {
            const UCHAR *wh = ev->wh;
            // Type data with the QoS bit: a first byte of 0x88 passes, 0x48 (a null without QoS)
            // does not.
            const bool qos = (wh[0] & 0x0C) == 0x08 && (wh[0] & 0x80);
            if (qos) {
                // The QoS control field follows the 24-byte three-address header, and its low four
                // bits are the TID: 0x06 gives TID 6.
                const ULONG tid = wh[24] & 0x0F;
                if (wlan_p2p_client_power_tid_uapsd(tid, vap->vap_uapsd_mask)) {
                    set_flags(cp, P2P_CP_TRIGGER);
                    // The registration is repeated with a wider mask so that the end of the
                    // service period is now reported too.
                    ieee80211_vap_txrx_event_register(vap, wlan_p2p_client_power_txrx_cb, cp, TXRX_SP_END | TXRX_COMPLETE | TXRX_COMPLETE_ANY);
                }
            }
        }
        // Awake until now: a success means the group owner knows the client sleeps, a failure
        // means it does not.
        if (!(flags(cp) & P2P_CP_IN_PS)) {
            if (ok) {
                // Set before the event is posted, because the machine tests it when it handles
                // POWER_SAVE. The mask becomes 0x60, or 0x64 when a service period is open.
                set_flags(cp, P2P_CP_IN_PS);
                ieee80211_vap_txrx_event_register(vap, wlan_p2p_client_power_txrx_cb, cp,
                                                  (flags(cp) & P2P_CP_TRIGGER ? TXRX_SP_END : 0) | TXRX_COMPLETE |
                                                      TXRX_COMPLETE_ANY);
                post(cp, P2P_CP_EV_POWER_SAVE);
                wlan_p2p_client_power_arm_tbtt(cp);
            } else {
                OS_TIMER_START(&cp->null_fail_timer, 0);
            }
        }
    } else if (ev->type == TXRX_SP_END) {
        clear_flags(cp, P2P_CP_TRIGGER);
    } else if (ev->type == TXRX_COMPLETE_ANY) {
        // A sent frame to a single receiver (group bit of the first address clear) ends the
        // client's power-save record, and the mask shrinks to the first completion type. No event
        // is posted, so the machine's state does not change here.
        if (ev->value == 0 && ev->wh && !(ev->wh[4] & 1)) {
            clear_flags(cp, P2P_CP_IN_PS | P2P_CP_TRIGGER);
            ieee80211_vap_txrx_event_register(vap, wlan_p2p_client_power_txrx_cb, cp, TXRX_COMPLETE);
        }
    }
}

} // namespace

ULONG wlan_p2p_client_power_state(wlan_p2p_client_power *cp) { return ieee80211_sm_get_curstate(cp->hsm); }

// Builds the machine in OFF, and returns null without a vap, a schedule or a TSF timer manager.
// The event handlers are registered last, since they may be called at once and use the machine,
// the timers and the requester.
wlan_p2p_client_power *wlan_p2p_client_power_create(PVOID os, wlan_p2p_client *client, ieee80211vap *vap,
                                                    ieee80211_p2p_go_schedule *sched)
{
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    if (!ic || !sched || !ic->ic_tsftimer_mgr)
        return nullptr;
    auto *cp = static_cast<wlan_p2p_client_power *>(OS_MEM_ALLOC(os, sizeof(wlan_p2p_client_power), 0));
    if (!cp)
        return nullptr;
    std::memset(static_cast<void *>(cp), 0, sizeof *cp);
    cp->vap = vap;
    cp->client = client;
    cp->sched = sched;
    qfw_os_spinlock_init(&cp->post_lock);
    cp->hsm = ieee80211_sm_create(os, "p2p_client_power", cp, P2P_CP_OFF, kStates, P2P_CP_NUM_STATES, CP_QUEUE, 4, 0,
                                  0, ieee80211_sm_print, kEventNames, P2P_CP_NUM_EVENTS);
    if (!cp->hsm)
        goto fail;
    cp->tsf_timer = ieee80211_tsftimer_alloc(ic->ic_tsftimer_mgr, 0, wlan_p2p_client_power_tsf_cb, cp, nullptr, wlan_p2p_client_power_tsf_resync_cb);
    if (!cp->tsf_timer)
        goto fail_hsm;
    cp->requester = wlan_mlme_register_requester(vap, "P2P_CLI_NOA_SM");
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &cp->ctwin_timer, wlan_p2p_client_power_ctwin_cb, cp);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &cp->null_fail_timer, wlan_p2p_client_power_tx_ps_null_cb, cp);
    // Until the schedule reports otherwise the group owner counts as present.
    set_flags(cp, P2P_CP_GO_PRESENT_F);
    ieee80211_p2p_go_schedule_register_event_handler(sched, wlan_p2p_client_power_sched_cb, cp);
    wlan_p2p_client_register_handler(client, wlan_p2p_client_power_client_cb, cp, CLIENT_EVENTS);
    return cp;

fail_hsm:
    ieee80211_sm_delete(cp->hsm);
fail:
    qfw_os_lock_destroy(&cp->post_lock);
    OS_MEM_FREE(cp);
    return nullptr;
}

// Takes the machine down in a fixed order: first no more posts, then no more callbacks, then the
// timers, then the machine itself, and last the pauses it holds. Freeing earlier would leave a
// callback with a dangling cp.
void wlan_p2p_client_power_delete(wlan_p2p_client_power *cp)
{
    if (!cp)
        return;
    qfw_os_spin_lock(&cp->post_lock);
    cp->dying = 1;
    qfw_os_spin_unlock(&cp->post_lock);
    wlan_p2p_client_unregister_handler(cp->client, wlan_p2p_client_power_client_cb, cp);
    ieee80211_p2p_go_schedule_unregister_event_handler(cp->sched);
    ieee80211_vap_txrx_event_unregister(cp->vap, wlan_p2p_client_power_txrx_cb, cp);
    OS_TIMER_CANCEL(&cp->ctwin_timer);
    OS_TIMER_CANCEL(&cp->null_fail_timer);
    // Cancelling does not stop a callback that already runs, and that callback still uses cp.
    MpTimerWaitForCallback(&cp->ctwin_timer);
    MpTimerWaitForCallback(&cp->null_fail_timer);
    ieee80211_tsftimer_stop(cp->tsf_timer);
    ieee80211_tsftimer_free(cp->tsf_timer, 1);
    // Deleted before the pause is lifted, so that no entry action can pause the vap again
    // afterwards.
    ieee80211_sm_delete(cp->hsm);
    // What the machine held of the vap goes back with it.
    wlan_p2p_client_power_set_paused(cp, false);
    // The resume names the requester, so it has to come before the requester is given back.
    if (flags(cp) & P2P_CP_STA_TIMER_PAUSED)
        wlan_mlme_resume_sta_timer(cp->vap, cp->requester);
    wlan_mlme_unregister_requester(cp->vap, cp->requester);
    qfw_os_lock_destroy(&cp->post_lock);
    OS_MEM_FREE(cp);
}

// Follows the vap: type 0 brings the machine up, types 1 and 4 take it down, and other types are
// ignored.
void wlan_p2p_client_power_vap_event(wlan_p2p_client_power *cp, const ieee80211_vap_event *ev)
{
    if (!cp || !ev)
        return;
    if (ev->type == 0) {
        set_flags(cp, P2P_CP_VAP_UP);
        ieee80211_vap_txrx_event_register(cp->vap, wlan_p2p_client_power_txrx_cb, cp, TXRX_COMPLETE);
        wlan_p2p_client_power_start(cp);
        // Needed when a beacon started the machine earlier: the start above then returns at once
        // and arms nothing.
        wlan_p2p_client_power_arm_tbtt(cp);
    } else if (ev->type == 1 || ev->type == 4) {
        clear_flags(cp, P2P_CP_VAP_UP | P2P_CP_IN_PS);
        set_flags(cp, P2P_CP_GO_PRESENT_F);
        // The timer and the transmit callback go before STOP is posted, so neither can set the
        // client's power save or rearm after the reset above.
        ieee80211_tsftimer_stop(cp->tsf_timer);
        ieee80211_vap_txrx_event_unregister(cp->vap, wlan_p2p_client_power_txrx_cb, cp);
        wlan_p2p_client_power_stop(cp);
    }
}

// Called for a frame that announces power save. The event is posted just in GO_PRESENT, the one
// state that handles it; the return value is 0 in each case.
int wlan_p2p_client_power_pm_frame(wlan_p2p_client_power *cp)
{
    if (cp && ieee80211_sm_get_curstate(cp->hsm) == P2P_CP_GO_PRESENT)
        post(cp, P2P_CP_EV_PEND_TX_PS_NULL);
    return 0;
}
