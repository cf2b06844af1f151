// TSF timers: creation and release of the device's manager.
#include "umac/ieee80211_tsftimer.h"
#include <cstring>

namespace {
// Expiry and range handling run the timers of the manager; none are kept yet.
void trigger_action(PVOID) {}
void outofrange_action(PVOID) {}
} // namespace

ieee80211_tsftimer_mgr *ieee80211_tsftimer_attach(ieee80211com *ic)
{
    if (ic->ic_tsftimer_mgr || !ic->ic_gen_timer_alloc)
        return nullptr;
    auto *mgr = static_cast<ieee80211_tsftimer_mgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_tsftimer_mgr), 0));
    if (!mgr)
        return nullptr;
    std::memset(static_cast<void *>(mgr), 0, sizeof *mgr);
    mgr->tm_ic = ic;
    OS_SYNC_INIT(&mgr->tm_lock);
    mgr->tm_hw_timer = ic->ic_gen_timer_alloc(ic, 0, trigger_action, trigger_action, outofrange_action, mgr);
    if (!mgr->tm_hw_timer) {
        OS_MEM_FREE(mgr);
        return nullptr;
    }
    return mgr;
}

void ieee80211_tsftimer_detach(ieee80211_tsftimer_mgr *mgr)
{
    if (!mgr)
        return;
    ieee80211com *ic = mgr->tm_ic;
    if (mgr->tm_hw_armed && ic->ic_gen_timer_stop)
        ic->ic_gen_timer_stop(ic, mgr->tm_hw_timer);
    if (ic->ic_gen_timer_free)
        ic->ic_gen_timer_free(ic, mgr->tm_hw_timer);
    OS_MEM_FREE(mgr);
    if (ic->ic_tsftimer_mgr == mgr)
        ic->ic_tsftimer_mgr = nullptr;
}
