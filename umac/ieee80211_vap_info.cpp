// Per-vap lower-MAC information notification.
#include "umac/ieee80211_vap_info.h"
#include <cstring>

namespace {

ieee80211_vap_wyn_info *block_of(ieee80211vap *vap)
{
    return vap ? static_cast<ieee80211_vap_wyn_info *>(vap->vap_wyn_info) : nullptr;
}

ULONG union_of(const ieee80211_vap_wyn_info *b)
{
    ULONG m = 0;
    for (const auto &r : b->regs)
        if (r.in_use)
            m |= r.mask;
    return m;
}

// Has the signature the lower MAC calls back with. Its address is handed down at the first
// registration with the block as context, so one lower-MAC registration serves every slot.
void dispatcher_fn(PVOID block, ULONG event, ULONG v1, ULONG v2) { ieee80211_vap_wyn_info_event(block, event, v1, v2); }

} // namespace

ieee80211_vap_wyn_info *ieee80211_vap_wyn_info_attach(ieee80211vap *vap)
{
    // A second attach gets nullptr and leaves the existing block in place, so nullptr does not
    // always mean that memory ran out.
    if (!vap || vap->vap_wyn_info)
        return nullptr;
    auto *b = static_cast<ieee80211_vap_wyn_info *>(
        OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_vap_wyn_info), 0));
    if (!b)
        return nullptr;
    // Zeroing marks the slots free (in_use and busy both 0) and starts count and mask at 0. The
    // vap gets its pointer last, once both locks are set up.
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    b->vap = vap;
    qfw_os_spinlock_init(&b->lock);
    OS_SYNC_INIT(&b->update_lock);
    vap->vap_wyn_info = b;
    return b;
}

// Registration handles are addresses inside this block, so none may be used after this call.
void ieee80211_vap_wyn_info_detach(ieee80211_vap_wyn_info *b)
{
    if (!b) {
        DbgPrint("%s : Not even attached.\n", __func__);
        return;
    }
    if (b->vap && b->vap->vap_wyn_info == b)
        b->vap->vap_wyn_info = nullptr;
    OS_MEM_FREE(b);
}

ieee80211_vap_wyn_info_reg *ieee80211_vap_wyn_info_reg_notify(ieee80211vap *vap, ULONG mask,
                                                              ieee80211_vap_wyn_info_callback callback, PVOID argument)
{
    ieee80211_vap_wyn_info *b = block_of(vap);
    if (!b) {
        DbgPrint("%s: Error: not attached.\n", __func__);
        return nullptr;
    }
    // The registrations and the lower MAC's mask change together: never
    // without the lock (its time-outs are waited through).
    if (!OS_SYNC_LOCK_WAIT(&b->update_lock, __func__, __LINE__))
        return nullptr;
    qfw_os_spin_lock(&b->lock);
    ieee80211_vap_wyn_info_reg *r = nullptr;
    if (b->count < IEEE80211_VAP_INFO_MAX_REGS) {
        for (auto &x : b->regs) {
            // A slot whose registration ended inside its own callback stays busy until that
            // callback returns. Taking it earlier would mix the new owner's busy count with the
            // old one's.
            if (!x.in_use && !x.busy) {
                r = &x;
                break;
            }
        }
    }
    if (!r) {
        qfw_os_spin_unlock(&b->lock);
        OS_SYNC_UNLOCK(&b->update_lock);
        return nullptr;
    }
    // The slot is not marked yet. It stays ours after the spin lock is dropped because slots are
    // handed out under update_lock, which is held to the end.
    const bool first = b->count == 0;
    const ULONG old = b->mask;
    qfw_os_spin_unlock(&b->lock);

    // The lower MAC may wait for its firmware: called with no spin lock held.
    int rc = 0;
    // The first registration installs the dispatcher; later ones call down only for new bits. With
    // old 0x3, a mask of 0x6 sends the union 0x7, while a mask of 0x1 adds nothing and makes no
    // call.
    if (first)
        rc = vap->vap_cb.vap_cb_info_reg_notify
                 ? vap->vap_cb.vap_cb_info_reg_notify(vap, mask, reinterpret_cast<PVOID>(dispatcher_fn), b)
                 : IEEE80211_E_INVAL;
    else if ((old | mask) != old)
        rc = vap->vap_cb.vap_cb_info_update_notify ? vap->vap_cb.vap_cb_info_update_notify(vap, old | mask)
                                                   : IEEE80211_E_INVAL;
    // Nothing was written to the slot or the block so far, so a refusal needs no undo.
    if (rc != 0) {
        OS_SYNC_UNLOCK(&b->update_lock);
        return nullptr;
    }
    qfw_os_spin_lock(&b->lock);
    r->mask = mask;
    r->callback = callback;
    r->argument = argument;
    r->block = b;
    r->in_use = 1;
    ++b->count;
    b->mask |= mask;
    qfw_os_spin_unlock(&b->lock);
    OS_SYNC_UNLOCK(&b->update_lock);
    return r;
}

int ieee80211_vap_wyn_info_dereg_notify(ieee80211_vap_wyn_info_reg *r)
{
    if (!r || !r->block) {
        DbgPrint("%s: Error: not attached.\n", __func__);
        return IEEE80211_E_INVAL;
    }
    ieee80211_vap_wyn_info *b = r->block;
    ieee80211vap *vap = b->vap;
    if (!OS_SYNC_LOCK_WAIT(&b->update_lock, __func__, __LINE__))
        return IEEE80211_E_NOTAVAIL;
    qfw_os_spin_lock(&b->lock);
    // The block pointer stays in a freed slot, so ending a registration twice gets this far and is
    // refused here, before count could drop twice.
    if (!r->in_use) {
        qfw_os_spin_unlock(&b->lock);
        OS_SYNC_UNLOCK(&b->update_lock);
        return IEEE80211_E_INVAL;
    }
    r->in_use = 0;
    --b->count;
    // The union is built anew, since bits may be shared: with masks 0x3 and 0x6, dropping the
    // first leaves 0x6, not 0x4.
    const ULONG mask = union_of(b);
    b->mask = mask;
    const ULONG left = b->count;
    // No callback of this registration runs once it is gone (unless it is
    // the caller itself).
    const PKTHREAD me = KeGetCurrentThread();
    while (r->busy && r->busy_thread != me) {
        qfw_os_spin_unlock(&b->lock);
        KeStallExecutionProcessor(10);
        qfw_os_spin_lock(&b->lock);
    }
    // Cleared only after the wait. The dispatcher works from copies, so a callback that ends its
    // own registration is not disturbed.
    r->mask = 0;
    r->callback = nullptr;
    r->argument = nullptr;
    qfw_os_spin_unlock(&b->lock);

    int rc = 0;
    // From here on the registration is gone whatever the lower MAC answers; rc only reports how
    // the call down went.
    if (left) {
        const int u = vap->vap_cb.vap_cb_info_update_notify ? vap->vap_cb.vap_cb_info_update_notify(vap, mask) : 0;
        rc = u ? IEEE80211_E_INVAL : 0;
    } else if (vap->vap_cb.vap_cb_info_dereg_notify) {
        // An answer of 1 means still busy and is asked again after 10 microseconds, for at most 20
        // polls. Any other answer ends the loop, and 1 remains if none came.
        rc = 1;
        for (int i = 0; i < IEEE80211_VAP_INFO_DEREG_POLLS; ++i) {
            const int d = vap->vap_cb.vap_cb_info_dereg_notify(vap);
            if (d != 1) {
                rc = d ? IEEE80211_E_INVAL : 0;
                break;
            }
            KeStallExecutionProcessor(10);
        }
    }
    OS_SYNC_UNLOCK(&b->update_lock);
    return rc;
}

int ieee80211_vap_wyn_info_get(ieee80211vap *vap, ULONG item, PVOID out1, PVOID out2)
{
    if (!block_of(vap)) {
        DbgPrint("%s: Error: not attached.\n", __func__);
        return IEEE80211_E_INVAL;
    }
    if (!vap->vap_cb.vap_cb_info_get)
        return IEEE80211_E_INVAL;
    return vap->vap_cb.vap_cb_info_get(vap, item, out1, out2) == 0 ? 0 : IEEE80211_E_INVAL;
}

void ieee80211_vap_wyn_info_event(PVOID block, ULONG event, ULONG v1, ULONG v2)
{
    auto *b = static_cast<ieee80211_vap_wyn_info *>(block);
    if (!b)
        return;
    const PKTHREAD me = KeGetCurrentThread();
    qfw_os_spin_lock(&b->lock);
    for (auto &r : b->regs) {
        if (!r.in_use || !(r.mask & event))
            continue;
        ieee80211_vap_wyn_info_callback fn = r.callback;
        PVOID arg = r.argument;
        // Raised before the lock is dropped: this count is what deregistration waits on, so it
        // must already show while the callback runs.
        ++r.busy;
        r.busy_thread = me;
        qfw_os_spin_unlock(&b->lock);
        fn(arg, event, v1, v2);
        qfw_os_spin_lock(&b->lock);
        --r.busy;
    }
    qfw_os_spin_unlock(&b->lock);
}
