// Wi-Fi Direct at device level and the beacon-transmit notification manager.
#include "umac/p2p/ieee80211_p2p.h"
#include <cstring>
#include "umac/p2p/ieee80211_p2p_opclass.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

// Switches on the device's P2P flags and runs a small table of beacon-transmit handlers behind one
// lower-MAC hook. Registering fills a slot under the manager's lock, and the first registration
// installs the hook; the lower MAC then calls the dispatcher, which runs matching handlers with
// the lock released and their slot marked busy. Deregistering clears an idle slot at once, but
// leaves a busy one to the dispatcher, which clears it after the handler returns. When the count
// falls to 0 the hook is taken away again. Two helpers for the resource manager close the file.
void ieee80211_ic_p2p_enable(ieee80211com *ic) { ic->ic_feature_flags |= IEEE80211_FEAT_P2P; }

// The TSF timer manager must exist before this runs; without it neither flag is set and the device
// goes on without P2P.
void ieee80211_p2p_attach(ieee80211com *ic)
{
    if (!ic->ic_tsftimer_mgr) {
        wyn_dprintf("%s: P2P unavailable since no TSF Timer.\n", __func__);
        return;
    }
    ic->ic_flags_ext |= 0x2;
    ieee80211_ic_p2p_enable(ic);
}

// ---- Beacon-transmit notification manager -----------------------------------------------------------
namespace {

// Negative because a kernel wait reads a negative timeout as relative, in units of 100 ns. It
// spaces out the log messages and does not limit the wait.
constexpr LONGLONG NOTIFY_WAIT_REPORT_100NS = -20000000; // 2 s

// The caller holds the manager's lock, except before the slot is shared. mgr and the removed event
// stay untouched, since a thread waiting in deregistration still uses both after the slot has been
// cleared.
void clear_slot(ieee80211_notify_tx_bcn_slot *s)
{
    s->in_use = 0;
    s->id = 0;
    s->handler = nullptr;
    s->context = nullptr;
    s->busy = 0;
    s->delete_pending = 0;
    s->busy_thread = nullptr;
}

// Brings the lower-MAC hook in line with the count: 0, or -1 when it
// could not be installed.
int sync_hook(ieee80211_notify_tx_bcn_mgr *mgr, bool force_off)
{
    ieee80211com *ic = mgr->ic;
    int rc = 0;
    qfw_os_spin_lock(&mgr->hook_lock);
    qfw_os_spin_lock(&mgr->lock);
    // The wish is worked out from the current count and not passed in, so when a first
    // registration and a last removal race, the later call settles the hook by what is true then.
    // The manager's lock is released before the lower MAC is called, because the dispatcher takes
    // it.
    const bool want = !force_off && mgr->count > 0;
    qfw_os_spin_unlock(&mgr->lock);
    if (want && !mgr->hooked) {
        if (ic->ic_reg_notify_tx_bcn &&
            ic->ic_reg_notify_tx_bcn(ic, reinterpret_cast<PVOID>(&ieee80211_notify_tx_bcn_dispatch), mgr) == 0)
            mgr->hooked = 1;
        else
            rc = -1;
    } else if (!want && mgr->hooked) {
        if (ic->ic_dereg_notify_tx_bcn)
            ic->ic_dereg_notify_tx_bcn(ic);
        mgr->hooked = 0;
    }
    qfw_os_spin_unlock(&mgr->hook_lock);
    return rc;
}

} // namespace

// Returns null when the device already has a manager or memory is short. It reads ic_notify_tx_bcn
// but does not store the new manager there.
ieee80211_notify_tx_bcn_mgr *ieee80211_notify_tx_bcn_attach(ieee80211com *ic)
{
    if (ic->ic_notify_tx_bcn)
        return nullptr;
    auto *mgr =
        static_cast<ieee80211_notify_tx_bcn_mgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_notify_tx_bcn_mgr), 0));
    if (!mgr)
        return nullptr;
    // Zeroing marks the slots free and the hook as not installed; the locks and events need their
    // own initialisation after it.
    std::memset(static_cast<void *>(mgr), 0, sizeof *mgr);
    mgr->ic = ic;
    qfw_os_spinlock_init(&mgr->lock);
    qfw_os_spinlock_init(&mgr->hook_lock);
    for (ieee80211_notify_tx_bcn_slot &s : mgr->slots)
        KeInitializeEvent(&s.removed, SynchronizationEvent, FALSE);
    return mgr;
}

// The slots live inside the manager, so slot pointers handed out earlier must not be used after
// this. A second call finds the null left here and does nothing.
void ieee80211_notify_tx_bcn_detach(ieee80211_notify_tx_bcn_mgr **mgr)
{
    if (!*mgr)
        return;
    // Registrations left are not called any more: the lower MAC lets go of
    // the dispatcher before the manager goes.
    sync_hook(*mgr, true);
    qfw_os_lock_destroy(&(*mgr)->hook_lock);
    qfw_os_lock_destroy(&(*mgr)->lock);
    OS_MEM_FREE(*mgr);
    *mgr = nullptr;
}

ieee80211_notify_tx_bcn_slot *ieee80211_reg_notify_tx_bcn(ieee80211_notify_tx_bcn_mgr *mgr,
                                                          ieee80211_notify_tx_bcn_handler handler, ULONG id,
                                                          PVOID context)
{
    if (!mgr) {
        wyn_dprintf("%s: ERROR: ieee80211_notify_tx_bcn_mgr is NULL.\n", __func__);
        return nullptr;
    }
    qfw_os_spin_lock(&mgr->lock);
    if (mgr->count >= IEEE80211_NOTIFY_TX_BCN_SLOTS) {
        qfw_os_spin_unlock(&mgr->lock);
        return nullptr;
    }
    // An identical registration gets the existing slot and does not raise the count, so one
    // deregistration ends it for both callers. A slot waiting for deletion does not match, since
    // the dispatcher is about to clear it.
    for (ieee80211_notify_tx_bcn_slot &s : mgr->slots)
        if (s.in_use && s.handler == handler && s.id == id && s.context == context && s.mgr == mgr &&
            !s.delete_pending) {
            qfw_os_spin_unlock(&mgr->lock);
            return &s;
        }
    ieee80211_notify_tx_bcn_slot *slot = nullptr;
    for (ieee80211_notify_tx_bcn_slot &s : mgr->slots)
        if (!s.in_use) {
            slot = &s;
            break;
        }
    if (!slot) {
        qfw_os_spin_unlock(&mgr->lock);
        return nullptr;
    }
    clear_slot(slot);
    slot->in_use = 1;
    slot->id = id;
    slot->handler = handler;
    slot->context = context;
    slot->mgr = mgr;
    const bool first = ++mgr->count == 1;
    qfw_os_spin_unlock(&mgr->lock);
    // sync_hook takes the manager's lock itself, so it must run after the unlock. If the hook
    // cannot be installed, the slot and the count are rolled back and the caller gets null.
    if (first && sync_hook(mgr, false) != 0) {
        qfw_os_spin_lock(&mgr->lock);
        clear_slot(slot);
        --mgr->count;
        qfw_os_spin_unlock(&mgr->lock);
        return nullptr;
    }
    return slot;
}

void ieee80211_dereg_notify_tx_bcn(ieee80211_notify_tx_bcn_slot *slot)
{
    if (!slot || !slot->mgr)
        return;
    ieee80211_notify_tx_bcn_mgr *mgr = slot->mgr;
    qfw_os_spin_lock(&mgr->lock);
    if (!slot->in_use) {
        qfw_os_spin_unlock(&mgr->lock);
        return;
    }
    if (!slot->busy) {
        clear_slot(slot);
        const bool last = --mgr->count == 0;
        qfw_os_spin_unlock(&mgr->lock);
        if (last)
            sync_hook(mgr, false);
        return;
    }
    slot->delete_pending = 1;
    // A handler removing its own slot must not wait: the dispatcher clears the slot after the
    // handler returns, so the wait would never end.
    const bool own = slot->busy_thread == KeGetCurrentThread();
    // Drops a signal left by an earlier removal that nobody waited for. It is done under the lock,
    // so the dispatcher's signal for this removal can only come later.
    if (!own)
        KeClearEvent(&slot->removed);
    qfw_os_spin_unlock(&mgr->lock);
    if (own)
        return;
    // Another thread runs the handler: its context stays valid until the
    // handler has returned and the dispatcher has removed the slot.
    for (;;) {
        qfw_os_spin_lock(&mgr->lock);
        // The slot's state decides and the event merely wakes the loop. A slot already reused by a
        // new registration has delete_pending at 0, which also counts as gone.
        const bool gone = !slot->in_use || !slot->delete_pending;
        qfw_os_spin_unlock(&mgr->lock);
        if (gone)
            return;
        LARGE_INTEGER t;
        t.QuadPart = NOTIFY_WAIT_REPORT_100NS;
        if (KeWaitForSingleObject(&slot->removed, Executive, KernelMode, FALSE, &t) != STATUS_SUCCESS)
            wyn_dprintf("%s: the beacon handler is still running\n", __func__);
    }
}

void ieee80211_notify_tx_bcn_dispatch(PVOID arg, ULONG id, ULONG argument)
{
    auto *mgr = static_cast<ieee80211_notify_tx_bcn_mgr *>(arg);
    if (!mgr)
        return;
    bool last = false;
    qfw_os_spin_lock(&mgr->lock);
    for (ieee80211_notify_tx_bcn_slot &s : mgr->slots) {
        // Skipping busy slots keeps a nested or concurrent dispatch from entering the same handler
        // twice.
        if (!s.in_use || s.id != id || s.delete_pending || s.busy)
            continue;
        s.busy = 1;
        s.busy_thread = KeGetCurrentThread();
        ieee80211_notify_tx_bcn_handler h = s.handler;
        PVOID ctx = s.context;
        // The handler runs without the lock so that it may register or deregister itself; busy
        // keeps the slot from being cleared or reused meanwhile.
        qfw_os_spin_unlock(&mgr->lock);
        h(&s, id, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(argument)), ctx);
        qfw_os_spin_lock(&mgr->lock);
        s.busy = 0;
        s.busy_thread = nullptr;
        if (s.delete_pending) {
            clear_slot(&s);
            last = --mgr->count == 0;
            // Signalled after the slot is cleared and with the lock held, so the woken thread
            // finds it gone.
            KeSetEvent(&s.removed, 0, FALSE);
        }
    }
    qfw_os_spin_unlock(&mgr->lock);
    // The hook exists exactly while a registration does: the last one
    // removed inside its handler takes it away here (the lower MAC lets
    // its own caller do so).
    if (last)
        sync_hook(mgr, false);
}

int wlan_p2p_is_p2p_channel(ieee80211vap *vap, ieee80211_channel *chan)
{
    if (!vap || !vap->vap_ic || !chan || !vap->vap_ic->ic_p2p_flag || !wlan_p2p_chan_allowed(chan))
        return 0;
    // The channel's class among the global ones, whatever the country.
    UCHAR n = 0;
    return wlan_p2p_chan_to_opclass(chan, &n) > 0 ? 1 : 0;
}

void wlan_p2p_vap_mask_update(ieee80211vap *vap, ULONG type)
{
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    // Ids of 32 and more are refused because the shift below would be undefined for a 32-bit
    // value. Id 3 gives the mask 0x8.
    if (!ic || !ic->ic_vap_mask || vap->vap_id >= 32)
        return;
    const ULONG bit = 1u << vap->vap_id;
    // The mask lives on this stack frame, so the callee must not keep the pointer.
    ic->ic_vap_mask(ic, type, &bit);
}
