// The device's scanner: creation, its channel list and its event handlers.
#include "umac/scan/ieee80211_scan.h"
#include <cstring>
#include "umac/resmgr/ieee80211_resmgr.h"

namespace {

// The default scan order.
const USHORT g_scan_order[IEEE80211_SCAN_MAX_CHANNELS] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230,
    2417, 2422, 2427, 2432, 2447, 2452, 2457, 2467, 2484, 5745, 5765, 5785, 5805, 5825, 5500, 5520, 5540,
    5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347, 2352,
    2357, 2362, 2367, 2372, 5040, 5060, 5080, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975, 4985, 4915,
    4920, 4925, 4935, 4945, 5035, 5055, 4942, 4947, 4952, 4957, 4962, 4967, 4972, 4977, 4982, 4987,
};

void scan_handle_resmgr_events(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID) {}

ieee80211_scanner *scanner_of(ieee80211vap *vap) { return vap && vap->vap_ic ? vap->vap_ic->ic_scanner : nullptr; }

} // namespace

int ieee80211_scan_attach(ieee80211_scanner **slot, ieee80211com *ic, PVOID osdev,
                          ieee80211_scan_vap_active_fn vapActive, ieee80211_scan_ic_test_fn hwQueuesEmpty,
                          ieee80211_scan_ic_test_fn swQueuesEmpty)
{
    if (*slot)
        return IEEE80211_E_ALREADY;
    auto *ss = static_cast<ieee80211_scanner *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_scanner), 0));
    if (!ss)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(ss), 0, sizeof *ss);
    ss->ss_ic = ic;
    ss->ss_osdev = osdev;
    ss->ss_vap_active = vapActive;
    ss->ss_hw_queues_empty = hwQueuesEmpty;
    ss->ss_sw_queues_empty = swQueuesEmpty;
    qfw_os_spinlock_init(&ss->ss_lock);
    ieee80211_scan_update_channel_list(ss);
    *slot = ss;
    return 0;
}

int ieee80211_scan_attach_complete(ieee80211_scanner *ss)
{
    ss->ss_resmgr = ss->ss_ic->ic_resmgr;
    if (!ss->ss_resmgr ||
        ieee80211_resmgr_register_notification_handler(ss->ss_resmgr, scan_handle_resmgr_events, ss) != 0)
        wyn_dprintf("%s: Failed to register with resmgr \n", __func__);
    return 0;
}

int ieee80211_scan_detach_prepare(ieee80211_scanner *ss)
{
    if (!ss)
        return 0;
    if (!ss->ss_resmgr ||
        ieee80211_resmgr_unregister_notification_handler(ss->ss_resmgr, scan_handle_resmgr_events, ss) != 0)
        wyn_dprintf("%s: Failed to unregister from resmgr\n", __func__);
    ss->ss_resmgr = nullptr;
    return 0;
}

int ieee80211_scan_detach(ieee80211_scanner **slot)
{
    ieee80211_scanner *ss = *slot;
    if (!ss)
        return IEEE80211_E_ALREADY;
    if (ss->ss_nhandlers) {
        wyn_dprintf("%s: Event handler table not empty: %d entries\n", __func__, ss->ss_nhandlers);
        for (int i = 0; i < ss->ss_nhandlers; ++i)
            wyn_dprintf("%s: evhandler=%08p arg=%08p not unregistered\n", __func__,
                        reinterpret_cast<void *>(ss->ss_handlers[i]), ss->ss_handler_args[i]);
    }
    qfw_os_lock_destroy(&ss->ss_lock);
    OS_MEM_FREE(ss);
    *slot = nullptr;
    return 0;
}

void ieee80211_scan_update_channel_list(ieee80211_scanner *ss)
{
    ieee80211com *ic = ss->ss_ic;
    const int n = ic->ic_nchans < 0 ? 0 : (ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans);
    ss->ss_nchans = 0;
    for (USHORT freq : g_scan_order)
        for (int i = 0; i < n; ++i) {
            ieee80211_channel *c = &ic->ic_channels[i];
            if (c->chan_freq == freq && !(c->chan_ext_flags & IEEE80211_CHANEXT_UNUSABLE)) {
                ss->ss_chans[ss->ss_nchans++] = c;
                break;
            }
        }
}

int ieee80211_scan_register_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg)
{
    int status = 0;
    qfw_os_spin_lock(&ss->ss_lock);
    for (int i = 0; i < ss->ss_nhandlers; ++i)
        if (ss->ss_handlers[i] == fn && ss->ss_handler_args[i] == arg)
            status = IEEE80211_E_ALREADY;
    if (status == 0 && ss->ss_nhandlers >= IEEE80211_SCAN_MAX_HANDLERS)
        status = IEEE80211_E_NOMEM;
    if (status == 0) {
        ss->ss_handlers[ss->ss_nhandlers] = fn;
        ss->ss_handler_args[ss->ss_nhandlers] = arg;
        ++ss->ss_nhandlers;
    }
    qfw_os_spin_unlock(&ss->ss_lock);
    if (status == IEEE80211_E_NOMEM)
        wyn_dprintf("%s: ERROR: No more space: evhandler=%08p arg=%08p\n", __func__, reinterpret_cast<void *>(fn),
                    arg);
    return status;
}

int ieee80211_scan_unregister_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg)
{
    int status = IEEE80211_E_NOTAVAIL;
    qfw_os_spin_lock(&ss->ss_lock);
    for (int i = 0; i < ss->ss_nhandlers; ++i)
        if (ss->ss_handlers[i] == fn && ss->ss_handler_args[i] == arg) {
            --ss->ss_nhandlers;
            ss->ss_handlers[i] = ss->ss_handlers[ss->ss_nhandlers];
            ss->ss_handler_args[i] = ss->ss_handler_args[ss->ss_nhandlers];
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&ss->ss_lock);
    if (status)
        wyn_dprintf("%s: Failed to unregister evhandler=%08p arg=%08p\n", __func__, reinterpret_cast<void *>(fn), arg);
    return status;
}

int wlan_scan_register_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg)
{
    ieee80211_scanner *ss = scanner_of(vap);
    return ss ? ieee80211_scan_register_event_handler(ss, fn, arg) : IEEE80211_E_NOTAVAIL;
}

int wlan_scan_unregister_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg)
{
    ieee80211_scanner *ss = scanner_of(vap);
    return ss ? ieee80211_scan_unregister_event_handler(ss, fn, arg) : IEEE80211_E_NOTAVAIL;
}
