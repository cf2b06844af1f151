// The vap's MLME block: the request engine and its completion, the port's
// handler-table slots, MLME event callbacks, station-timer requesters,
// connection state, BSS start and stop, and deauthentication and
// disassociation on request.
#include <cstring>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "platform/ndis.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Snapshot of one slot of every table, taken under the vap lock and called
// without it.
template <typename Fn> struct slot_snapshot {
    // A null fn[i] means table i has nothing for this slot; arg[i] is only meaningful beside a
    // non-null fn[i].
    Fn fn[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
    PVOID arg[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
};

// An out-of-range slot or a null vap yields an all-null snapshot, so the delivery built on it
// turns into a no-op instead of an error.
template <typename Fn> slot_snapshot<Fn> take_slot(ieee80211vap *vap, int slot)
{
    slot_snapshot<Fn> s;
    if (!vap || slot < 0 || slot >= 16)
        return s;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_mlme_event_handler_table *t = vap->vap_mlme_handlers[i];
        if (t && t->slots[slot]) {
            // Function and argument are copied under the same lock hold, so a handler is paired
            // with the argument registered beside it. Nothing checks that Fn matches the slot's
            // real signature; the caller's choice of type has to be right.
            s.fn[i] = reinterpret_cast<Fn>(t->slots[slot]);
            s.arg[i] = vap->vap_mlme_args[i];
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return s;
}

// Handlers run in table order with vap_lock released, so they may call back into code that takes
// it. The arguments go unchanged to each table's handler, which means pointer arguments refer to
// the same frame or address for all of them.
template <typename Fn, typename... A> void deliver_slot(ieee80211vap *vap, int slot, A... a)
{
    slot_snapshot<Fn> s = take_slot<Fn>(vap, slot);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i)
        if (s.fn[i])
            s.fn[i](s.arg[i], a...);
}

// A requester id carries a fixed tag in its upper 24 bits and the slot number in its low byte.
constexpr ULONG REQUESTER_MASK = 0xFFFFFF00;

// The slot of a well-formed id, or -1.
int requester_slot(IEEE80211_MLME_REQUESTER id)
{
    if ((id & REQUESTER_MASK) != IEEE80211_MLME_REQUESTER_BASE)
        return -1;
    // With a matching tag, BASE | 3 gives slot 3, while a low byte at or beyond
    // IEEE80211_MLME_MAX_REQUESTERS gives -1. The range check keeps later shifts and name-array
    // indexing in bounds.
    ULONG slot = id & 0xFF;
    return slot < IEEE80211_MLME_MAX_REQUESTERS ? static_cast<int>(slot) : -1;
}

// Timer callback; arg is the vap handed to OS_TIMER_INIT. It doesn't check whether a request is
// still pending, because ieee80211_mlme_request_done does nothing when another completion got
// there first.
void request_timeout(PVOID, PVOID arg, PVOID, PVOID)
{
    ieee80211_mlme_request_done(static_cast<ieee80211vap *>(arg), IEEE80211_MLME_STATUS_TIMEOUT);
}

// Null when there is no vap or it has no ic, so the result must be tested before use.
wyn_hw_os_block *osb_of(ieee80211vap *vap)
{
    return vap && vap->vap_ic ? static_cast<wyn_hw_os_block *>(vap->vap_ic->ic_osdev) : nullptr;
}

// The receive guard must not be waited for by its holder, nor by the Common
// thread (timers and deferred receive would stall behind the wait).
bool rx_guard_wait_forbidden(ieee80211vap *vap)
{
    PKTHREAD me = KeGetCurrentThread();
    wyn_hw_os_block *osb = osb_of(vap);
    if (osb && osb->CommonThread.Thread && osb->CommonThread.Thread == me)
        return true;
    return vap->vap_rx_guard_thread == me;
}

// Takes the vap's receive guard; false when it could not be taken from this
// thread and the stop goes on without it.
bool take_rx_guard(ieee80211vap *vap)
{
    ULONG waitedMs = 0;
    // The guard is a 0/1 word: the exchange writes 1 only if it was 0, and a nonzero old value
    // means someone else has it. The thread test sits inside the loop, so a free guard is taken
    // even on the Common thread.
    while (InterlockedCompareExchange(&vap->vap_rx_guard, 1, 0) != 0) {
        if (rx_guard_wait_forbidden(vap)) {
            wyn_dprintf("%s: Rx pending on this thread, not waiting\n", "wlan_mlme_stop_bss");
            return false;
        }
        // NdisMSleep takes microseconds, so each pass waits 10 ms, and the calling thread must be
        // allowed to block.
        NdisMSleep(10000);
        waitedMs += 10;
        // The total is compared in microseconds: at 1000 ms the product equals the limit and is
        // still quiet, at 1010 ms the first message appears. The message repeats on later passes
        // and the wait goes on; there is no timeout.
        if (waitedMs * 1000ull > 1000000ull)
            wyn_dprintf("%s: Rx pending count stuck. Investigate!!!\n", "wlan_mlme_stop_bss");
    }
    return true;
}

// Carries the arguments through the iterator's untyped pointer. It lives on the stack of
// ap_leave_all, so it must not be kept beyond that call.
struct ap_leave_ctx {
    ieee80211vap *vap;
    USHORT reason;
    bool silent; // remove without a disassociation
};

// Every associated station of an AP (or AMP) vap: disassociate, remove, slot 7.
void ap_leave_one(PVOID a, ieee80211_node *ni)
{
    auto *c = static_cast<ap_leave_ctx *>(a);
    // The vap's own BSS node can turn up in the list; it is left alone.
    if (ni == c->vap->vap_bss)
        return;
    // A node without an association id gets no frame, but it is still removed and reported below.
    if (!c->silent && ni->associd)
        ieee80211_send_disassoc(ni, c->reason);
    // The address is copied first because the node may be gone after ieee80211_node_leave, and the
    // handlers still need it.
    UCHAR mac[6];
    std::memcpy(mac, ni->macaddr, 6);
    ieee80211_node_leave(ni);
    ieee80211_mlme_deliver_mac_reason_status(c->vap, IEEE80211_MLME_SLOT_DISASSOC_COMPLETE, mac, c->reason, 0);
}

// Shared by the BSS stop and the broadcast disassociation request; silent suppresses the frames
// only, not the removal or the completion event.
void ap_leave_all(ieee80211vap *vap, USHORT reason, bool silent)
{
    ap_leave_ctx c{vap, reason, silent};
    wlan_iterate_station_list(vap, ap_leave_one, &c);
}

// In these two modes a deauthentication or disassociation request also removes the station's node.
bool is_ap_like(const ieee80211vap *vap)
{
    return vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP;
}

bool is_broadcast(const UCHAR mac[6])
{
    static const UCHAR bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return std::memcmp(mac, bc, 6) == 0;
}

} // namespace

// ---- Slot delivery --------------------------------------------------------------------------------
void ieee80211_mlme_deliver_status(ieee80211vap *vap, int slot, int status)
{
    deliver_slot<ieee80211_mlme_status_fn>(vap, slot, status);
}
void ieee80211_mlme_deliver_frame(ieee80211vap *vap, int slot, wbuf *frame)
{
    deliver_slot<ieee80211_mlme_frame_fn>(vap, slot, frame);
}
void ieee80211_mlme_deliver_assoc(ieee80211vap *vap, int slot, int status, USHORT aid, wbuf *frame)
{
    // The frame may be null and the aid 0, as when ieee80211_mlme_request_done ends an
    // association, so handlers must accept both.
    deliver_slot<ieee80211_mlme_assoc_fn>(vap, slot, status, aid, frame);
}
void ieee80211_mlme_deliver_mac_status(ieee80211vap *vap, int slot, const UCHAR mac[6], int status)
{
    deliver_slot<ieee80211_mlme_mac_status_fn>(vap, slot, mac, status);
}
void ieee80211_mlme_deliver_mac_reason_status(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT reason,
                                              int status)
{
    deliver_slot<ieee80211_mlme_mac_reason_status_fn>(vap, slot, mac, reason, status);
}
void ieee80211_mlme_deliver_mac_code(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT code)
{
    deliver_slot<ieee80211_mlme_mac_code_fn>(vap, slot, mac, code);
}
void ieee80211_mlme_deliver_assoc_ind(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT status, wbuf *req,
                                      wbuf *resp)
{
    deliver_slot<ieee80211_mlme_assoc_ind_fn>(vap, slot, mac, status, req, resp);
}
void ieee80211_mlme_deliver_bssid(ieee80211vap *vap, int slot, const UCHAR bssid[6])
{
    deliver_slot<ieee80211_mlme_bssid_fn>(vap, slot, bssid);
}
void ieee80211_mlme_deliver_value(ieee80211vap *vap, int slot, ULONG value)
{
    deliver_slot<ieee80211_mlme_value_fn>(vap, slot, value);
}

// Same lock, copy, unlock, call sequence as deliver_slot, written out because it reads the misc
// tables and their own argument array. Unlike take_slot it has no null check: vap must be valid.
void ieee80211_mlme_deliver_link_speed(ieee80211vap *vap, ULONGLONG rxRate, ULONGLONG txRate)
{
    ieee80211_misc_link_speed_fn fn[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
    PVOID args[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
        if (t && t->slots[IEEE80211_MISC_SLOT_LINK_SPEED]) {
            // The stored pointer is converted back to its real signature, which it must have
            // before it can be called.
            fn[i] = reinterpret_cast<ieee80211_misc_link_speed_fn>(
                reinterpret_cast<void (*)()>(t->slots[IEEE80211_MISC_SLOT_LINK_SPEED]));
            args[i] = vap->vap_misc_args[i];
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i)
        if (fn[i])
            fn[i](args[i], rxRate, txRate);
}

// ---- Attach and detach ----------------------------------------------------------------------------
int wlan_mlme_vattach(ieee80211vap *vap)
{
    // A second attach is refused, so the existing block and its armed timer are not overwritten.
    if (vap->vap_mlme)
        return -1;
    ieee80211com *ic = vap->vap_ic;
    auto *mlme = static_cast<ieee80211_mlme_priv *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_mlme_priv), 0));
    if (!mlme)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    // Zeroing sets the starting state: no request, an open join guard, empty handler and requester
    // tables, no pauses and not connected.
    std::memset(static_cast<void *>(mlme), 0, sizeof *mlme);
    mlme->im_vap = vap;
    mlme->im_osdev = ic->ic_osdev;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &mlme->im_timeout_timer, request_timeout, vap);
    // Default in milliseconds, in force until wlan_mlme_set_ibss_peer_timeout replaces it.
    mlme->im_ibss_peer_window = 2000;
    // The block is published before the mode-specific attach, which receives only the vap and can
    // reach the block only through it.
    vap->vap_mlme = mlme;
    if (vap->vap_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_adhoc_vattach(vap);
    else if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_vattach(vap);
    return 0;
}

// Undoes wlan_mlme_vattach. A vap without a block gets -1, so a repeated detach does no harm to
// the pointers already released.
int wlan_mlme_vdetach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return -1;
    OS_TIMER_CANCEL(&mlme->im_timeout_timer);
    // Cancelling doesn't stop a callback that is already running, and request_timeout uses the
    // block through the vap. Waiting here keeps the memory valid until that callback has returned.
    MpTimerWaitForCallback(&mlme->im_timeout_timer);
    if (vap->vap_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_adhoc_vdetach(vap);
    else if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_vdetach(vap);
    // The mode-specific detach above still needs the pointer; it is cleared before the free so
    // that later lookups find null instead of released memory.
    vap->vap_mlme = nullptr;
    OS_MEM_FREE(mlme);
    ieee80211_mlme_app_ie_vdetach(vap);
    ieee80211_beacon_copy_free(vap);
    return 0;
}

// ---- Requests ---------------------------------------------------------------------------------------
void ieee80211_mlme_request_done(ieee80211vap *vap, int status)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    // The exchange claims the request. Timeout, cancel and normal completion can race, but only
    // the one that reads a nonzero kind reports it: if the timer takes MLME_REQ_AUTH, a cancel
    // just behind it reads 0 and falls to the default case. Clearing the kind before the handlers
    // run also lets a handler begin a new request.
    ULONG kind = static_cast<ULONG>(InterlockedExchange(reinterpret_cast<volatile LONG *>(&mlme->im_request_type), 0));
    switch (kind) {
    case MLME_REQ_JOIN_INFRA:
        // An infrastructure join reports its status whatever the guard held; the guard is merely
        // released.
        InterlockedCompareExchange(&mlme->im_join_guard, 0, 1);
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, status);
        break;
    case MLME_REQ_JOIN_ADHOC:
        // An ad hoc join reports only if the guard was 1. With the guard at 0 the request is
        // cleared without any event, which is why wlan_mlme_cancel sets the guard first.
        if (InterlockedCompareExchange(&mlme->im_join_guard, 0, 1) == 1)
            ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_ADHOC_COMPLETE, status);
        break;
    case MLME_REQ_AUTH:
        // Reset before delivery, so a new authentication started from the handler doesn't have its
        // expected sequence number wiped afterwards.
        mlme->im_expected_auth_seq = 0;
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_AUTH_COMPLETE, status);
        break;
    case MLME_REQ_ASSOC:
        // This path has no response frame and no association id to hand over, hence 0 and null.
        ieee80211_mlme_deliver_assoc(vap, IEEE80211_MLME_SLOT_ASSOC_COMPLETE, status, 0, nullptr);
        break;
    case MLME_REQ_REASSOC:
        ieee80211_mlme_deliver_assoc(vap, IEEE80211_MLME_SLOT_REASSOC_COMPLETE, status, 0, nullptr);
        break;
    default:
        break;
    }
}

// Every pending request ends with -1: one whose timer is armed, a join or
// ad hoc request still waiting for its channel, or one whose timer already
// fired (its own completion then finds nothing pending).
int wlan_mlme_cancel(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return 0;
    // The timer goes first, so that it is less likely to report a timeout for a request that is
    // being cancelled.
    OS_TIMER_CANCEL(&mlme->im_timeout_timer);
    ULONG kind = __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE);
    if (kind == MLME_REQ_NONE)
        return 0;
    if (kind == MLME_REQ_JOIN_ADHOC) {
        // Waiting for its channel the guard is still 0: arm it so the
        // completion reports the cancel.
        InterlockedCompareExchange(&mlme->im_join_guard, 1, 0);
    }
    // If another completion claimed the request since the load above, this call finds 0 and
    // delivers nothing.
    ieee80211_mlme_request_done(vap, IEEE80211_MLME_STATUS_CANCELLED);
    return 0;
}

// One request at a time: an older one is ended first, and its handlers see the cancelled status
// within this call, before the new kind is stored. The timeout timer is not armed here.
void ieee80211_mlme_begin_request(ieee80211vap *vap, ULONG kind)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    if (__atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) != MLME_REQ_NONE)
        wlan_mlme_cancel(vap);
    __atomic_store_n(&mlme->im_request_type, kind, __ATOMIC_RELEASE);
}

int wlan_mlme_operation_in_progress(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    return mlme && __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) != MLME_REQ_NONE ? 1 : 0;
}

// ---- Event callbacks ---------------------------------------------------------------------------------
int wlan_mlme_unregister_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return IEEE80211_E_INVAL;
    int rc = IEEE80211_E_INVAL;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i) {
        // Function and argument must both match, so one function can be registered several times
        // with different arguments. The loop runs through the whole table instead of stopping at
        // the first match.
        if (mlme->im_event_handlers[i] == fn && mlme->im_event_args[i] == arg) {
            mlme->im_event_handlers[i] = nullptr;
            mlme->im_event_args[i] = nullptr;
            rc = 0;
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return rc;
}

int wlan_mlme_register_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !fn)
        return IEEE80211_E_INVAL;
    // Dropping the same pair first makes registration repeatable without using up a second slot.
    // The result is ignored because a new pair is normally not found.
    wlan_mlme_unregister_event_handler(vap, fn, arg);
    // Stands as the result when the loop finds no free slot.
    int rc = IEEE80211_E_NOMEM;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i) {
        if (!mlme->im_event_handlers[i]) {
            mlme->im_event_handlers[i] = fn;
            mlme->im_event_args[i] = arg;
            rc = 0;
            break;
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return rc;
}

// Handlers are called without vap_lock, so they may register or unregister from inside the
// callback. Each slot is read when its turn comes, unlike the snapshot in deliver_slot: a handler
// removed before its turn is skipped, and one added to a later slot during delivery is called.
void ieee80211_mlme_deliver_event(ieee80211_mlme_priv *mlme, const ieee80211_mlme_event *event)
{
    if (!mlme)
        return;
    ieee80211vap *vap = mlme->im_vap;
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i) {
        ieee80211_mlme_event_handler fn = mlme->im_event_handlers[i];
        PVOID arg = mlme->im_event_args[i];
        if (!fn)
            continue;
        qfw_os_spin_unlock(&vap->vap_lock);
        fn(vap, event, arg);
        qfw_os_spin_lock(&vap->vap_lock);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

// ---- Requesters ----------------------------------------------------------------------------------------
IEEE80211_MLME_REQUESTER wlan_mlme_register_requester(ieee80211vap *vap, const char *name)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return 0;
    // 0 is the failure value, returned when there is no block or no slot is free.
    IEEE80211_MLME_REQUESTER id = 0;
    qfw_os_spin_lock(&vap->vap_lock);
    // Slot 0 is never handed out; the first requester gets BASE | 1 and the next BASE | 2.
    for (int slot = 1; slot < IEEE80211_MLME_MAX_REQUESTERS; ++slot) {
        if (mlme->im_requester_bitmap & (1u << slot))
            continue;
        mlme->im_requester_bitmap |= 1u << slot;
        char *dst = mlme->im_requester_names[slot];
        // Clearing the whole field and copying one byte less than its size keeps the name
        // terminated even when it is cut short.
        std::memset(dst, 0, IEEE80211_MLME_REQUESTER_NAME);
        if (name)
            std::strncpy(dst, name, IEEE80211_MLME_REQUESTER_NAME - 1);
        id = IEEE80211_MLME_REQUESTER_BASE | static_cast<ULONG>(slot);
        break;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return id;
}

int wlan_mlme_unregister_requester(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    int slot = requester_slot(id);
    // Slot 0 is refused along with malformed ids, since registration never issues it.
    if (!mlme || slot < 1)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&vap->vap_lock);
    mlme->im_requester_bitmap &= ~(1u << slot);
    std::memset(mlme->im_requester_names[slot], 0, IEEE80211_MLME_REQUESTER_NAME);
    qfw_os_spin_unlock(&vap->vap_lock);
    return 0;
}

// Each requester owns one bit in im_pause_mask, so repeating a pause has no further effect. If
// slots 1 and 2 pause, the mask goes 0x2, then 0x6, and only the first call stops the timer.
int wlan_mlme_pause_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    int slot = requester_slot(id);
    // Here and in the resume, slot 0 passes, so the bare base id works as a requester without
    // registration.
    if (!mlme || slot < 0)
        return IEEE80211_E_INVAL;
    bool stop = false;
    qfw_os_spin_lock(&vap->vap_lock);
    if (!(mlme->im_pause_mask & (1u << slot))) {
        stop = mlme->im_pause_mask == 0;
        mlme->im_pause_mask |= 1u << slot;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    // The decision is made under the lock, but the timer call follows its release, so vap_lock is
    // not held across it.
    if (stop)
        ieee80211_mlme_sta_timer_stop(vap);
    return 0;
}

// Counterpart of the pause: from mask 0x6, releasing slot 1 leaves 0x4 and nothing happens, and
// releasing slot 2 reaches 0 and starts the timer. Resuming a slot that isn't paused never starts
// it.
int wlan_mlme_resume_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    int slot = requester_slot(id);
    if (!mlme || slot < 0)
        return IEEE80211_E_INVAL;
    bool start = false;
    qfw_os_spin_lock(&vap->vap_lock);
    if (mlme->im_pause_mask & (1u << slot)) {
        mlme->im_pause_mask &= ~(1u << slot);
        start = mlme->im_pause_mask == 0;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    if (start)
        ieee80211_mlme_sta_timer_start(vap);
    return 0;
}

// ---- Connection state ------------------------------------------------------------------------------------
int wlan_mlme_is_connected(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    return mlme && __atomic_load_n(&mlme->im_connection_up, __ATOMIC_ACQUIRE) ? 1 : 0;
}

// The connected flag is set in every mode, even where the function then returns without an event.
void wlan_mlme_connection_up(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    __atomic_store_n(&mlme->im_connection_up, 1, __ATOMIC_RELEASE);
    if (vap->vap_opmode == IEEE80211_M_STA) {
        // A key exchange still to come delivers the connection-up event itself.
        ULONG modes[8];
        int n = wlan_get_auth_modes(vap, modes, 8);
        // Only the first configured mode counts. An empty list leaves simple false, so the event
        // is held back then too.
        bool simple = n > 0 && (modes[0] == IEEE80211_AUTH_OPEN || modes[0] == IEEE80211_AUTH_SHARED ||
                                modes[0] == IEEE80211_AUTH_AUTO);
        if (vap->vap_wps_enabled || !simple)
            return;
    }
    ieee80211_vap_event ev{IEEE80211_VAP_EV_CONNECTION_UP};
    ieee80211_vap_deliver_event(vap, &ev);
}

// Clears the flag only; no event is delivered.
void wlan_mlme_clear_connected(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (mlme)
        __atomic_store_n(&mlme->im_connection_up, 0, __ATOMIC_RELEASE);
}

int wlan_mlme_disconnect(ieee80211vap *vap)
{
    wlan_mlme_clear_connected(vap);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_STOP);
    // The reference keeps the BSS node alive across ieee80211_sta_leave and is dropped straight
    // after.
    if (ieee80211_node *bss = ieee80211_ref_bss_node(vap)) {
        ieee80211_sta_leave(bss);
        ieee80211_free_node(bss);
    }
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_timer_stop(vap);
    return 0;
}

void wlan_mlme_set_run_state(ieee80211vap *vap)
{
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
    // Everything not set below is zero, and the same request object passes through all three reset
    // calls in order.
    ieee80211_reset_request req{};
    req.type = 2;
    req.flags = 1;
    wlan_reset_start(vap, &req);
    wlan_reset(vap, &req);
    wlan_reset_end(vap, &req);
    // The mode indexes vap_des_chan, so an out-of-range value must be stopped here. Without a
    // specific desired channel the current one stays.
    if (vap->vap_des_mode < IEEE80211_MODE_MAX) {
        ieee80211_channel *c = vap->vap_des_chan[vap->vap_des_mode];
        if (c && c != ieee80211_chan_anyc()) {
            ieee80211_set_current_channel(vap->vap_ic, c);
            // Kept in step with the channel just set, so the BSS and the device agree on it.
            vap->vap_bsschan = c;
        }
    }
}

// ---- BSS control ---------------------------------------------------------------------------------------------
int wlan_mlme_start_bss(ieee80211vap *vap)
{
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
        // Cleared before the network is created, so a stale connected state from an earlier one
        // isn't reported meanwhile.
        wlan_mlme_clear_connected(vap);
        return ieee80211_mlme_create_adhoc(vap);
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_MONITOR:
    case IEEE80211_M_BTAMP:
        return ieee80211_mlme_start_bss_ap(vap);
    // Other modes, a station among them, have no BSS to start, and that counts as success.
    default:
        return 0;
    }
}

// As used below, 0x8 asks for the receive guard, 0x40 removes AP stations without frames, 0x4 and
// 0x20 choose the state event, and 0x10 skips the BSS reset.
int wlan_mlme_stop_bss(ieee80211vap *vap, ULONG flags)
{
    if (!vap)
        return IEEE80211_E_INVAL;
    // False both when the guard wasn't asked for and when it couldn't be taken, so the release at
    // the end never frees a guard held by someone else.
    const bool guarded = (flags & 0x8) && take_rx_guard(vap);
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
        ieee80211_mlme_adhoc_stop(vap, flags);
        break;
    case IEEE80211_M_STA:
        wlan_mlme_clear_connected(vap);
        ieee80211_mlme_sta_timer_stop(vap);
        if (ieee80211_node *bss = ieee80211_ref_bss_node(vap)) {
            ieee80211_sta_leave(bss);
            ieee80211_free_node(bss);
        }
        break;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        ap_leave_all(vap, 8, (flags & 0x40) != 0);
        break;
    default:
        break;
    }
    // 0x4 wins over 0x20: flags 0x24 give the forced stop, 0x20 alone gives standby, and neither
    // gives the plain stop.
    ULONG event = IEEE80211_STATE_EVENT_STOP;
    if (flags & 0x4)
        event = IEEE80211_STATE_EVENT_FORCE_STOP;
    else if (flags & 0x20)
        event = IEEE80211_STATE_EVENT_STANDBY;
    ieee80211_state_event(vap, event);
    int rc = 0;
    // With 0x10 set the result is 0; otherwise it is that of the reset.
    if (!(flags & 0x10))
        rc = ieee80211_reset_bss(vap);
    if (guarded)
        InterlockedCompareExchange(&vap->vap_rx_guard, 0, 1);
    return rc;
}

// Acts on the timer directly, without recording anything in the requesters' im_pause_mask.
int wlan_mlme_pause(ieee80211vap *vap)
{
    if (!vap)
        return 0;
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_timer_stop(vap);
    else if (vap->vap_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_adhoc_pause(vap);
    return 0;
}

// Only the ad hoc resume can return a failure; the other modes give 0.
int wlan_mlme_resume(ieee80211vap *vap)
{
    if (!vap)
        return 0;
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_timer_start(vap);
    else if (vap->vap_opmode == IEEE80211_M_IBSS)
        return ieee80211_mlme_adhoc_resume(vap);
    return 0;
}

// The value is in milliseconds and is dropped when the vap has no MLME block.
void wlan_mlme_set_ibss_peer_timeout(ieee80211vap *vap, ULONG ms)
{
    if (ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap))
        mlme->im_ibss_peer_window = ms;
}

// ---- Frames on request ---------------------------------------------------------------------------------------
int wlan_mlme_deauth_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason)
{
    // The lookup returns a referenced node, which keeps it valid through the send and
    // ieee80211_node_leave until ieee80211_free_node. An unknown address ends in an error without
    // an event.
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    int rc = ieee80211_send_deauth(ni, reason);
    // An AP drops the station even if the send failed; the completion event below still depends on
    // success.
    if (is_ap_like(vap))
        ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
    if (rc == 0)
        ieee80211_mlme_deliver_mac_status(vap, IEEE80211_MLME_SLOT_DEAUTH_COMPLETE, mac, 0);
    return rc;
}

int ieee80211_mlme_disassoc_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason, wbuf_complete_handler cb,
                                    PVOID ctx)
{
    // Broadcast addresses all stations of a non-station vap. Each one is reported through
    // ap_leave_one, and cb and ctx are not used on this path.
    if (is_broadcast(mac)) {
        if (vap->vap_opmode != IEEE80211_M_STA)
            ap_leave_all(vap, reason, false);
        return 0;
    }
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    int rc = ieee80211_send_disassoc_cb(ni, reason, cb, ctx);
    if (is_ap_like(vap))
        ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
    if (rc == 0)
        ieee80211_mlme_deliver_mac_reason_status(vap, IEEE80211_MLME_SLOT_DISASSOC_COMPLETE, mac, reason, 0);
    return rc;
}

int wlan_mlme_disassoc_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason)
{
    return ieee80211_mlme_disassoc_request(vap, mac, reason, nullptr, nullptr);
}

// Only sends the frame: unlike ieee80211_mlme_disassoc_request it keeps the node, delivers no
// completion slot and treats broadcast as an ordinary address to look up.
int wlan_mlme_send_disassoc_cb(ieee80211vap *vap, const UCHAR mac[6], USHORT reason, wbuf_complete_handler cb,
                               PVOID ctx)
{
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    int rc = ieee80211_send_disassoc_cb(ni, reason, cb, ctx);
    ieee80211_free_node(ni);
    return rc;
}

// Removes the station without sending a frame, yet reports it through the same slot as a
// disassociation.
int wlan_mlme_remove_node(ieee80211vap *vap, const UCHAR mac[6], USHORT reason)
{
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    // mac may point into the node that is about to be released, so the handlers get a copy.
    UCHAR addr[6];
    std::memcpy(addr, mac, 6);
    ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
    ieee80211_mlme_deliver_mac_reason_status(vap, IEEE80211_MLME_SLOT_DISASSOC_COMPLETE, addr, reason, 0);
    return 0;
}

int wlan_mlme_send_nulldata(ieee80211vap *vap, int pwrmgt)
{
    // Without a BSS node there is no peer for the frame, and the call fails.
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    int rc = ieee80211_send_nulldata(bss, pwrmgt);
    ieee80211_free_node(bss);
    return rc;
}

// ---- Queries ---------------------------------------------------------------------------------------------------
int ieee80211_mlme_is_bss_in_use(ieee80211com *ic, const ieee80211_scan_entry *se)
{
    constexpr int MAX_VAPS = 8;
    ieee80211_node *nodes[MAX_VAPS] = {};
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap && n < MAX_VAPS; vap = vap->vap_next) {
        if (ieee80211_vap_is_deleted(vap))
            continue;
        // ic_lock is released around ieee80211_ref_bss_node, so it isn't held while that call
        // runs.
        qfw_os_spin_unlock(&ic->ic_lock);
        ieee80211_node *bss = ieee80211_ref_bss_node(vap);
        qfw_os_spin_lock(&ic->ic_lock);
        // The references outlast the lock, so the comparison below can run without it.
        if (bss)
            nodes[n++] = bss;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    int match = 0;
    UCHAR ssidLen = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &ssidLen);
    const UCHAR *bssid = ieee80211_scan_entry_bssid(se);
    for (int i = 0; i < n; ++i) {
        ieee80211_node *ni = nodes[i];
        // A node that stopped being its vap's BSS node since it was collected doesn't count. BSSID
        // and SSID must both match, and comparing lengths first keeps the memcmp within both
        // names.
        if (!match && ni->vap && ni->vap->vap_bss == ni && ssid && std::memcmp(ni->bssid, bssid, 6) == 0 &&
            ni->esslen == ssidLen && std::memcmp(ni->essid, ssid, ssidLen) == 0)
            match = 1;
        // The loop goes on after a match because each collected reference has to be released.
        ieee80211_free_node(ni);
    }
    return match;
}

// Returns 0 for an unset stamp or no elapsed time, otherwise the capped difference plus 1000: 500
// ms gives 1500, and 100000 ms is capped to 75000 and gives 76000.
ULONG ieee80211_mlme_elapsed_ms(ieee80211vap *, ULONGLONG stamp)
{
    if (stamp == 0)
        return 0;
    // Unsigned 32-bit subtraction survives a wrap of the low word: stamp 0xFFFFFF00 and now 0x100
    // give 0x200, or 512 ms.
    ULONG diff = static_cast<ULONG>(OS_GET_UPTIME_MS()) - static_cast<ULONG>(stamp);
    if (diff > 75000)
        diff = 75000;
    return diff ? diff + 1000 : 0;
}
