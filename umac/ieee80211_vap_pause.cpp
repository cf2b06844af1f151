// Vap pause, forced sleep and start: the nesting counters, the peers paused
// and resumed, the idle test, and the notices of the station power-save
// module and the resource manager.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"

namespace {

// Carries the vap and the direction through the single argument of the node iterator.
struct node_pause_arg {
    ieee80211vap *vap;
    bool pause;
};

void pause_node_of_vap(PVOID arg, ieee80211_node *ni)
{
    auto *a = static_cast<node_pause_arg *>(arg);
    // The iterator is started on the vap's ic, so nodes of other vaps can turn up and must be left
    // as they are.
    if (ni->vap != a->vap)
        return;
    if (a->pause)
        ieee80211node_pause(ni);
    else
        ieee80211node_unpause(ni);
}

// A station pauses its AP only; every other vap each of its nodes.
void pause_peers(ieee80211vap *vap, bool pause)
{
    if (vap->vap_opmode == IEEE80211_M_STA) {
        // The reference keeps the node alive during the call and is given back below. With no bss
        // node there is nothing to pause.
        ieee80211_node *bss = ieee80211_ref_bss_node(vap);
        if (!bss)
            return;
        if (pause)
            ieee80211node_pause(bss);
        else
            ieee80211node_unpause(bss);
        ieee80211_free_node(bss);
        return;
    }
    node_pause_arg a{vap, pause};
    ieee80211_iterate_node(vap->vap_ic, pause_node_of_vap, &a);
}

void deliver(ieee80211vap *vap, ULONG type)
{
    ieee80211_vap_event ev{type};
    ieee80211_vap_deliver_event(vap, &ev);
}

// A forced sleep that did not take effect: the count taken back.
void sleep_failed(ieee80211vap *vap)
{
    bool last = false;
    qfw_os_spin_lock(&vap->vap_lock);
    // The test for zero keeps the count from wrapping when it was already cleared. With two
    // sleepers the count goes from 2 to 1 and the flag stays; only the step to 0 ends the forced
    // sleep.
    if (vap->vap_sleep_count && --vap->vap_sleep_count == 0) {
        vap->vap_pause_flags &= ~IEEE80211_VAP_FORCE_SLEEP;
        InterlockedExchange(&vap->vap_beacon_count, 0);
        last = true;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    if (last && ieee80211_vap_is_active(vap) && vap->vap_opmode == IEEE80211_M_STA)
        pause_peers(vap, false);
    // The failure is announced whether or not this was the last count, and outside the lock.
    deliver(vap, IEEE80211_VAP_EV_FORCE_SLEEP_FAIL);
}

// Restarts the beacon count before the wake event, so a station does not pass the idle test until
// enough new beacons have been counted.
void woken(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    InterlockedExchange(&vap->vap_beacon_count, 0);
    qfw_os_spin_unlock(&vap->vap_lock);
    deliver(vap, IEEE80211_VAP_EV_WAKE);
}

ieee80211_sta_power *ps_of(ieee80211vap *vap) { return static_cast<ieee80211_sta_power *>(vap->vap_sta_power); }

void resmgr_notify(ieee80211_resmgr *, const ieee80211_resmgr_notification *n, PVOID arg)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    // The handler is registered once per vap with that vap as argument, so notices meant for
    // another vap are dropped here.
    if (!n || n->vap != vap)
        return;
    // Any nonzero status is folded into one error code before it is passed on.
    int status = n->status ? IEEE80211_E_INVAL : 0;
    if (n->kind == 3) {
        // The join result goes to the completion routine of the vap's operating mode; modes not
        // listed ignore it.
        switch (vap->vap_opmode) {
        case IEEE80211_M_IBSS: ieee80211_mlme_join_complete_adhoc(vap, status); break;
        case IEEE80211_M_STA: ieee80211_mlme_sta_join(vap, status); break;
        case IEEE80211_M_HOSTAP:
        case IEEE80211_M_BTAMP: ieee80211_mlme_join_complete_infra(vap, status); break;
        default: break;
        }
    } else if (n->kind == 4) {
        ieee80211_csa_schedule_switch(vap->vap_bss, status);
    }
}

} // namespace

// Pauses nest. The first call does the work and returns 0; a second returns IEEE80211_E_ALREADY
// but is counted too, so it also needs its own unpause.
int ieee80211_vap_pause(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    if (++vap->vap_pause_count != 1) {
        qfw_os_spin_unlock(&vap->vap_lock);
        return IEEE80211_E_ALREADY;
    }
    vap->vap_pause_flags |= IEEE80211_VAP_PAUSED;
    qfw_os_spin_unlock(&vap->vap_lock);
    // Done after the lock is dropped, so vap_lock is not held while nodes are walked and the
    // resource manager is told.
    pause_peers(vap, true);
    ieee80211_resmgr_vap_set_paused(vap, 1);
    return 0;
}

// Undoes one pause. From a count of 2 the first call returns IEEE80211_E_PENDING and changes
// nothing else; the second reaches 0 and resumes the peers. A call without a matching pause is
// refused, so the count cannot wrap below zero.
int ieee80211_vap_unpause(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    if (vap->vap_pause_count == 0) {
        qfw_os_spin_unlock(&vap->vap_lock);
        return IEEE80211_E_INVAL;
    }
    if (--vap->vap_pause_count != 0) {
        qfw_os_spin_unlock(&vap->vap_lock);
        return IEEE80211_E_PENDING;
    }
    vap->vap_pause_flags &= ~IEEE80211_VAP_PAUSED;
    qfw_os_spin_unlock(&vap->vap_lock);
    pause_peers(vap, false);
    // The station's null frames waited for this pause alone (they pass a
    // node's pause): they leave now, even while another holder, its own
    // power save among them, keeps its access point's node paused.
    if (vap->vap_opmode == IEEE80211_M_STA) {
        if (ieee80211_node *bss = ieee80211_ref_bss_node(vap)) {
            ieee80211_node_saveq_send_nulls(bss);
            ieee80211_free_node(bss);
        }
    }
    // Told last, once the peers are resumed and the waiting null frames are on their way.
    ieee80211_resmgr_vap_set_paused(vap, 0);
    return 0;
}

// Starts or joins a forced sleep, counted apart from ordinary pauses. A result of 0 means only
// that the request was taken: whether it took effect comes as an event, either FORCE_SLEEP or
// FORCE_SLEEP_FAIL.
int ieee80211_vap_force_sleep(ieee80211vap *vap, ULONG timeoutMs)
{
    if (ieee80211_vap_is_not_active(vap))
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&vap->vap_lock);
    bool first = ++vap->vap_sleep_count == 1;
    if (first)
        vap->vap_pause_flags |= IEEE80211_VAP_FORCE_SLEEP;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!first)
        return IEEE80211_E_ALREADY;
    // Other modes sleep at once and announce it here. A station asks its power-save module, and
    // the event follows from ieee80211_vap_sta_power_handler. A timeout of 0 becomes 60.
    if (vap->vap_opmode != IEEE80211_M_STA) {
        pause_peers(vap, true);
        deliver(vap, IEEE80211_VAP_EV_FORCE_SLEEP);
    } else if (ieee80211_sta_power_pause(ps_of(vap), timeoutMs ? timeoutMs : 60) != 0) {
        // The module refused, so the count taken above is given back and the failure event is sent
        // from here.
        sleep_failed(vap);
    }
    return 0;
}

// Unlike force_sleep this does not ask for an active vap, so a count taken earlier can still be
// given back after the vap went inactive.
int ieee80211_vap_force_wake(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    if (vap->vap_sleep_count == 0) {
        qfw_os_spin_unlock(&vap->vap_lock);
        return IEEE80211_E_INVAL;
    }
    bool last = --vap->vap_sleep_count == 0;
    if (last)
        vap->vap_pause_flags &= ~IEEE80211_VAP_FORCE_SLEEP;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!last)
        return IEEE80211_E_PENDING;
    // Other modes announce the wake before their peers resume. For a station the wake event
    // normally comes through the power handler; a nonzero result from the module makes this call
    // announce it instead.
    if (vap->vap_opmode != IEEE80211_M_STA) {
        woken(vap);
        pause_peers(vap, false);
    } else if (ieee80211_sta_power_unpause(ps_of(vap)) != 0) {
        woken(vap);
    }
    return 0;
}

// Pauses the peers without touching the vap's pause count, its flags or the resource manager, so
// it does not nest with ieee80211_vap_pause and is undone by ieee80211_vap_resume_nodes.
int ieee80211_vap_pause_nodes(ieee80211vap *vap)
{
    if (ieee80211_vap_is_not_active(vap))
        return IEEE80211_E_INVAL;
    pause_peers(vap, true);
    return 0;
}

int ieee80211_vap_resume_nodes(ieee80211vap *vap)
{
    if (ieee80211_vap_is_not_active(vap))
        return IEEE80211_E_INVAL;
    pause_peers(vap, false);
    return 0;
}

// Drops all nested forced sleeps at once, with no event and no resuming of peers. A force_wake
// that comes later finds a count of 0 and returns IEEE80211_E_INVAL.
void ieee80211_vap_clear_force_sleep(ieee80211vap *vap)
{
    qfw_os_spin_lock(&vap->vap_lock);
    if (vap->vap_sleep_count) {
        vap->vap_sleep_count = 0;
        vap->vap_pause_flags &= ~IEEE80211_VAP_FORCE_SLEEP;
        InterlockedExchange(&vap->vap_beacon_count, 0);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

// Completes what force_sleep and force_wake began for a station: kind 0 ends a sleep request, with
// failed telling the outcome, and kind 1 a wake. Other kinds are ignored.
void ieee80211_vap_sta_power_handler(ieee80211_sta_power *, ULONG kind, ULONG failed, PVOID arg)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    if (kind == 0) {
        if (failed)
            sleep_failed(vap);
        else
            deliver(vap, IEEE80211_VAP_EV_FORCE_SLEEP);
    } else if (kind == 1) {
        woken(vap);
    }
}

// Returns 1 when idle. A vap that is not ready, or one that carries the idle hint, counts as idle
// before any traffic is looked at.
int ieee80211_vap_is_idle(ieee80211vap *vap)
{
    if (!ieee80211_vap_is_ready(vap) || (ieee80211_vap_word_load(vap->vap_state_flags) & IEEE80211_VAP_IDLE_HINT))
        return 1;
    // With the attach defaults of 2 beacons and 100 ms, a station that has counted 1 beacon is
    // busy. With 2 beacons it is still busy 40 ms after its last activity time and idle from 100
    // ms on.
    if (vap->vap_opmode == IEEE80211_M_STA && static_cast<ULONG>(vap->vap_beacon_count) < vap->vap_min_beacons)
        return 0;
    if (OS_GET_UPTIME_MS() - ieee80211_vap_get_last_ps_time(vap) < vap->vap_min_idle_ms)
        return 0;
    // A Wi-Fi Direct client paused for its group owner's absences is busy
    // while the client's guard is up: it must be there when the owner is.
    if (vap->vap_opmode == IEEE80211_M_STA && (vap->vap_create_flags & IEEE80211_CLONE_P2P_CLIENT) &&
        ieee80211_vap_is_active(vap) && !(vap->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) &&
        (vap->vap_pause_flags & IEEE80211_VAP_PAUSED) &&
        __atomic_load_n(&vap->vap_ic->ic_min_offchan_wait, __ATOMIC_ACQUIRE) != 0)
        return 0;
    return 1;
}

int ieee80211_vap_start(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    int result = 0;
    // An access point flagged for a DFS restart whose channel needs radar detection is stopped and
    // its bss reset. Listeners get notice 10, and no bss is created on this path.
    if (vap->vap_opmode == IEEE80211_M_HOSTAP && (vap->vap_flags & IEEE80211_VAPF_DFS_RESTART) &&
        vap->vap_bsschan && vap->vap_bsschan != ieee80211_chan_anyc() && wlan_channel_is_dfs(vap->vap_bsschan, FALSE)) {
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_STOP);
        result = ieee80211_reset_bss(vap);
        ieee80211_vap_deliver_misc(vap, 10, reinterpret_cast<PVOID>(1));
        return result;
    }
    if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_ssid *ssid = nullptr;
        if (wlan_get_desired_ssid(vap, 0, &ssid) != 0 || !ssid)
            return STATUS_INVALID_PARAMETER;
        // Only a nonzero mode is worked out again, from the current channel: 2 for HT40PLUS, 3 for
        // HT40MINUS, 1 for neither or for no channel. A mode of 0 stays 0.
        if (vap->vap_ht40_mode) {
            ULONG f = ic->ic_curchan ? ic->ic_curchan->chan_flags : 0;
            vap->vap_ht40_mode = (f & IEEE80211_CHAN_HT40PLUS) ? 2 : (f & IEEE80211_CHAN_HT40MINUS) ? 3 : 1;
        }
        // The bss must exist before its node is given a channel and before the state machine gets
        // JOIN and then RUN. A failure returns with neither event sent.
        result = ieee80211_create_bss(vap, ssid->ssid, ssid->len);
        if (result != 0)
            return result;
        ieee80211_node_set_chan(vap->vap_bss);
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN);
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
    }
    // For modes other than access point this notice is all that start does.
    ieee80211_vap_deliver_misc(vap, 0, ic->ic_curchan);
    return result;
}

void ieee80211_vap_start_done(ieee80211vap *vap, int ok)
{
    ieee80211_vap_deliver_misc(vap, 0, nullptr);
    if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        ieee80211_state_event(vap, ok ? IEEE80211_STATE_EVENT_AP_STARTED : IEEE80211_STATE_EVENT_AP_START_FAILED);
}

// Listeners are told in every mode; the channel switch action is sent by an access point only, and
// its result is returned.
int ieee80211_vap_notify_channel(ieee80211vap *vap, PVOID)
{
    ieee80211_vap_deliver_misc(vap, 0, nullptr);
    return vap->vap_opmode == IEEE80211_M_HOSTAP ? ieee80211_send_csa_action(vap) : 0;
}

void ieee80211_vap_stop_to_standby(ieee80211vap *vap, int sendDisassoc)
{
    ieee80211_vap_deliver_misc(vap, 0, nullptr);
    // The two flag words differ in bit 0x40 alone, which is set when no disassociation is asked
    // for.
    if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        wlan_mlme_stop_bss(vap, sendDisassoc ? 0x23 : 0x63);
}

void ieee80211_vap_announce_chan_switch(ieee80211vap *vap, UCHAR chan)
{
    ieee80211_vap_deliver_misc(vap, 0, nullptr);
    // The channel is passed by the address of this function's own parameter, so the pointer holds
    // only for the length of the call.
    if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        ieee80211_send_csa_action(vap, &chan);
}

ULONG ieee80211_vap_get_threshold(const ieee80211vap *vap, ULONG id)
{
    return id == 23 ? vap->vap_min_beacons : id == 24 ? vap->vap_min_idle_ms : 0;
}

// Ids 23 and 24 are the same as in the getter, and others are ignored. The fields take 16 bits, so
// values must stay within 65535.
void ieee80211_vap_set_threshold(ieee80211vap *vap, ULONG id, ULONG value)
{
    if (id == 23)
        vap->vap_min_beacons = static_cast<USHORT>(value);
    else if (id == 24)
        vap->vap_min_idle_ms = static_cast<USHORT>(value);
}

void ieee80211_vap_pause_attach(ieee80211com *ic, ieee80211vap *vap)
{
    if (ic->ic_resmgr)
        ieee80211_resmgr_register_notification_handler(ic->ic_resmgr, resmgr_notify, vap);
    // Starting thresholds for the idle test; ieee80211_vap_set_threshold can change them later.
    vap->vap_min_idle_ms = 100;
    vap->vap_min_beacons = 2;
    qfw_os_spinlock_init(&vap->vap_sleep_lock);
    std::memset(vap->vap_sleep_words, 0, sizeof vap->vap_sleep_words);
    vap->vap_pause_flags &= ~IEEE80211_VAP_FORCE_SLEEP;
    vap->vap_sleep_count = 0;
    InterlockedExchange(&vap->vap_beacon_count, 0);
}

// Both handlers hold this vap as their argument, so they are removed with the same function and
// argument pair before the vap can go away.
void ieee80211_vap_pause_detach(ieee80211com *ic, ieee80211vap *vap)
{
    if (ic->ic_resmgr)
        ieee80211_resmgr_unregister_notification_handler(ic->ic_resmgr, resmgr_notify, vap);
    ieee80211_sta_power_unregister_event_handler(ps_of(vap), ieee80211_vap_sta_power_handler, vap);
    qfw_os_lock_destroy(&vap->vap_sleep_lock);
}
