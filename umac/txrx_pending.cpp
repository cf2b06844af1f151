// Least forms until the vap's transmit and receive event registry and the
// node power-save queues land. They are weak: the full forms replace them.
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"

namespace {
// Keeps a vap's table of event handlers and calls those whose mask matches an event's type.
// Registering, unregistering and delivering share vap_txrx_slots under vap_lock, and a null
// handler marks a free slot. Each change rebuilds vap_txrx_mask, the union of the masks in use,
// which can be read without walking the slots.
void rebuild_mask_locked(ieee80211vap *vap)
{
    ULONG m = 0;
    for (const ieee80211_vap_txrx_slot &s : vap->vap_txrx_slots)
        if (s.handler)
            m |= s.mask;
    vap->vap_txrx_mask = m;
}
} // namespace

__attribute__((weak)) int ieee80211_vap_txrx_event_unregister(ieee80211vap *vap,
                                                              ieee80211_vap_txrx_event_handler handler, PVOID arg)
{
    qfw_os_spin_lock(&vap->vap_lock);
    int r = static_cast<int>(STATUS_INVALID_DEVICE_STATE);
    // Handler and arg together identify a registration, so one handler may hold several slots with
    // different args.
    for (ieee80211_vap_txrx_slot &s : vap->vap_txrx_slots)
        if (s.handler == handler && s.arg == arg) {
            s.handler = nullptr;
            s.arg = nullptr;
            r = 0;
            break;
        }
    // Rebuilt from the remaining slots because masks may overlap: with 0x3 and 0x6 registered,
    // removing the first must leave 0x6, while clearing its bits from 0x7 would leave 0x4.
    rebuild_mask_locked(vap);
    qfw_os_spin_unlock(&vap->vap_lock);
    return r;
}

__attribute__((weak)) int ieee80211_vap_txrx_event_register(ieee80211vap *vap, ieee80211_vap_txrx_event_handler handler,
                                                            PVOID arg, ULONG mask)
{
    // Registering the same pair again replaces its mask. This comes before the lock, since
    // unregister takes vap_lock itself; "not found" is the usual result and is ignored.
    ieee80211_vap_txrx_event_unregister(vap, handler, arg);
    qfw_os_spin_lock(&vap->vap_lock);
    int r = static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    for (ieee80211_vap_txrx_slot &s : vap->vap_txrx_slots)
        if (!s.handler) {
            s = {handler, arg, mask};
            r = 0;
            break;
        }
    rebuild_mask_locked(vap);
    qfw_os_spin_unlock(&vap->vap_lock);
    return r;
}

__attribute__((weak)) void ieee80211_vap_txrx_event_deliver(ieee80211vap *vap, const ieee80211_vap_txrx_event *event)
{
    qfw_os_spin_lock(&vap->vap_lock);
    for (const ieee80211_vap_txrx_slot &s : vap->vap_txrx_slots) {
        if (!s.handler || !(s.mask & event->type))
            continue;
        // Copied under the lock, as the slot may be cleared or reused once it is released. The
        // handler then runs without vap_lock, so it can itself register or unregister.
        const ieee80211_vap_txrx_event_handler h = s.handler;
        PVOID arg = s.arg;
        qfw_os_spin_unlock(&vap->vap_lock);
        h(vap, event, arg);
        qfw_os_spin_lock(&vap->vap_lock);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

__attribute__((weak)) ULONG ieee80211_vap_txrx_event_mask(const ieee80211vap *vap) { return vap->vap_txrx_mask; }

// Without queues a held frame goes out at once, as before holding existed.
__attribute__((weak)) void ieee80211_node_saveq_queue(ieee80211_node *ni, wbuf *frame, ULONG)
{
    ieee80211_send_queued_wbuf(ni->vap, ni, frame);
}
