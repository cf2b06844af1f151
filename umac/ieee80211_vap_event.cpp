// The vap's transmit and receive event registry: power-save logic hears of
// single frames (More Data, end of a service period, completions, queues
// drained) through at most four handlers, each with the event bits it wants.
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_vap.h"

namespace {

ULONG union_of_slots(const ieee80211vap *vap)
{
    ULONG mask = 0;
    for (const ieee80211_vap_txrx_event_slot &s : vap->vap_txrx_slots)
        if (s.handler)
            mask |= s.mask;
    return mask;
}

} // namespace

NTSTATUS ieee80211_vap_txrx_event_register(ieee80211vap *vap, ieee80211_vap_txrx_event_handler handler, PVOID arg,
                                           ULONG mask)
{
    if (!vap || !handler)
        return STATUS_INVALID_PARAMETER;
    // Registering the pair again replaces its mask.
    (void)ieee80211_vap_txrx_event_unregister(vap, handler, arg);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    qfw_os_spin_lock(&vap->vap_lock);
    for (ieee80211_vap_txrx_event_slot &s : vap->vap_txrx_slots) {
        if (s.handler)
            continue;
        s.handler = handler;
        s.arg = arg;
        s.mask = mask;
        vap->vap_txrx_event_mask |= mask;
        status = 0;
        break;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return status;
}

NTSTATUS ieee80211_vap_txrx_event_unregister(ieee80211vap *vap, ieee80211_vap_txrx_event_handler handler, PVOID arg)
{
    if (!vap)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = IEEE80211_E_NO_EVENT_SLOT;
    qfw_os_spin_lock(&vap->vap_lock);
    for (ieee80211_vap_txrx_event_slot &s : vap->vap_txrx_slots) {
        if (!s.handler || s.handler != handler || s.arg != arg)
            continue;
        s.handler = nullptr;
        s.arg = nullptr;
        vap->vap_txrx_event_mask = union_of_slots(vap);
        status = 0;
        break;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return status;
}

void ieee80211_vap_txrx_event_deliver(ieee80211vap *vap, const ieee80211_vap_txrx_event *event)
{
    if (!vap || !event)
        return;
    // Handlers run without the lock: they may register, unregister or send.
    // A slot is read again after each call, so a handler that went away
    // meanwhile is not called.
    qfw_os_spin_lock(&vap->vap_lock);
    for (ieee80211_vap_txrx_event_slot &s : vap->vap_txrx_slots) {
        if (!s.handler || !(s.mask & event->type))
            continue;
        ieee80211_vap_txrx_event_handler handler = s.handler;
        PVOID arg = s.arg;
        qfw_os_spin_unlock(&vap->vap_lock);
        handler(vap, event, arg);
        qfw_os_spin_lock(&vap->vap_lock);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}
