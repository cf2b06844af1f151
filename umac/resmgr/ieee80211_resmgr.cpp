// The resource manager: creation, deletion and its notification handlers.
#include "umac/resmgr/ieee80211_resmgr.h"
#include <cstring>
#include "umac/scan/ieee80211_scan.h"

namespace {
void resmgr_scan_event_handler(ieee80211vap *, PVOID, PVOID) {}
} // namespace

ieee80211_resmgr *ieee80211_resmgr_create(ieee80211com *ic, ULONG mode)
{
    if (ic->ic_tsftimer_mgr)
        ic->ic_caps_ext |= IEEE80211_CEXT_MULTICHAN;
    else
        wyn_dprintf("%s: Multi-Channel Scheduler unavailable since no TSF Timer.\n", __func__);
    if (ic->ic_resmgr) {
        wyn_dprintf("%s : ResMgr already exists \n", __func__);
        return nullptr;
    }
    auto *rm = static_cast<ieee80211_resmgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_resmgr), 0));
    if (!rm) {
        wyn_dprintf("%s : ResMgr memory alloction failed\n", __func__);
        return nullptr;
    }
    std::memset(static_cast<void *>(rm), 0, sizeof *rm);
    rm->rm_ic = ic;
    rm->rm_mode = mode;
    qfw_os_spinlock_init(&rm->rm_notify_lock);
    return rm;
}

void ieee80211_resmgr_create_complete(ieee80211_resmgr *rm)
{
    if (rm && rm->rm_ic->ic_scanner &&
        ieee80211_scan_register_event_handler(rm->rm_ic->ic_scanner, resmgr_scan_event_handler, rm) == 0)
        rm->rm_scan_registered = 1;
}

void ieee80211_resmgr_delete_prepare(ieee80211_resmgr *rm)
{
    if (rm && rm->rm_scan_registered && rm->rm_ic->ic_scanner) {
        ieee80211_scan_unregister_event_handler(rm->rm_ic->ic_scanner, resmgr_scan_event_handler, rm);
        rm->rm_scan_registered = 0;
    }
}

void ieee80211_resmgr_delete(ieee80211_resmgr *rm)
{
    if (!rm)
        return;
    ieee80211com *ic = rm->rm_ic;
    qfw_os_lock_destroy(&rm->rm_notify_lock);
    OS_MEM_FREE(rm);
    if (ic->ic_resmgr == rm)
        ic->ic_resmgr = nullptr;
}

NTSTATUS ieee80211_resmgr_register_notification_handler(ieee80211_resmgr *rm,
                                                        ieee80211_resmgr_notification_handler fn, PVOID arg)
{
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    qfw_os_spin_lock(&rm->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (rm->rm_handlers[i] == fn && rm->rm_handler_args[i] == arg)
            rm->rm_handlers[i] = nullptr, rm->rm_handler_args[i] = nullptr;
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (!rm->rm_handlers[i]) {
            rm->rm_handlers[i] = fn;
            rm->rm_handler_args[i] = arg;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&rm->rm_notify_lock);
    return status;
}

NTSTATUS ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr *rm,
                                                          ieee80211_resmgr_notification_handler fn, PVOID arg)
{
    NTSTATUS status = IEEE80211_E_NO_EVENT_SLOT;
    qfw_os_spin_lock(&rm->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (rm->rm_handlers[i] == fn && rm->rm_handler_args[i] == arg) {
            rm->rm_handlers[i] = nullptr;
            rm->rm_handler_args[i] = nullptr;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&rm->rm_notify_lock);
    return status;
}

// Least form until the scheduler lands: the mode is recorded.
