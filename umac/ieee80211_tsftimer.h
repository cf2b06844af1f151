// TSF timers: the per-device manager over one lower-MAC generic timer.
#pragma once
#include "umac/ieee80211_var.h"

struct ieee80211_tsftimer;

struct ieee80211_tsftimer_mgr {
    ieee80211com *tm_ic;
    PVOID tm_hw_timer;
    ULONG tm_hw_armed;
    ULONG tm_timer_count;
    ULONG tm_armed_count;
    ULONG tm_busy;
    os_sync_object tm_lock;
    ieee80211_tsftimer *tm_all_timers;
    ieee80211_tsftimer *tm_armed_timers;
};

// The device's manager, or null when it already has one, the allocation
// fails or the lower MAC has no generic timer to give.
ieee80211_tsftimer_mgr *ieee80211_tsftimer_attach(ieee80211com *ic);
void ieee80211_tsftimer_detach(ieee80211_tsftimer_mgr *mgr);
