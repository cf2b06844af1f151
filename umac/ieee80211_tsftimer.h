// TSF timers: any number of callbacks at TSF values multiplexed onto one
// lower-MAC generic timer.
#pragma once
#include "umac/ieee80211_var.h"

struct ieee80211_tsftimer;

struct ieee80211_tsftimer_mgr {
    ieee80211com *tm_ic;
    PVOID tm_hw_timer;
    ULONG tm_hw_armed;      // the hardware timer runs: detach stops it first
    ULONG tm_timer_count;
    ULONG tm_armed_count;
    ULONG tm_busy;          // bit 0 expiry handler, bit 1 out-of-range handler
    os_sync_object tm_lock;
    ieee80211_tsftimer *tm_all_timers;
    ieee80211_tsftimer *tm_armed_timers;
    ULONG tm_walk_gen;      // marks the timers one out-of-range walk has visited
    ULONG tm_fire_gen;      // marks the timers one expiry pass has run
};

// (timer, context, data, current TSF)
typedef void (*ieee80211_tsftimer_function)(ieee80211_tsftimer *timer, PVOID context, PVOID data, ULONG tsf);

struct ieee80211_tsftimer {
    ieee80211_tsftimer_mgr *manager;
    ULONG armed;
    ULONG running;          // bit 0 expiry callback, bit 1 out-of-range callback
    ULONG stop_request;
    ULONG expiry;
    ieee80211_tsftimer_function callback;
    PVOID context;
    PVOID data;
    ieee80211_tsftimer_function outofrange;
    ieee80211_tsftimer *all_next, *all_prev;
    ieee80211_tsftimer *armed_next, *armed_prev;
    ULONG release_pending;  // a waiting free gave up: freed when its callback returns
    ULONG walk_gen;
    ULONG fire_gen;
};

constexpr ULONG IEEE80211_TSFTIMER_HW_PERIOD = 200;
constexpr ULONG IEEE80211_TSFTIMER_FREE_POLLS = 1000000;

// The device's manager, or null when it already has one, the allocation
// fails or the lower MAC has no generic timer to give.
ieee80211_tsftimer_mgr *ieee80211_tsftimer_attach(ieee80211com *ic);
// Stops the hardware timer, then frees it, the timers left and the manager.
void ieee80211_tsftimer_detach(ieee80211_tsftimer_mgr *mgr);
ieee80211_tsftimer *ieee80211_tsftimer_alloc(ieee80211_tsftimer_mgr *mgr, ULONG unused,
                                             ieee80211_tsftimer_function callback, PVOID context, PVOID data,
                                             ieee80211_tsftimer_function outofrange);
// 0 freed; 1 busy: the callback runs (without wait), or it still ran when
// the wait ended (the timer is then freed as its callback returns);
// 0x3FFFFFF3 for a null timer.
int ieee80211_tsftimer_free(ieee80211_tsftimer *timer, int wait);
// 0, -1 once a waiting free began, 0x3FFFFFF3 for a null timer.
int ieee80211_tsftimer_start(ieee80211_tsftimer *timer, ULONG expiry);
int ieee80211_tsftimer_stop(ieee80211_tsftimer *timer);
// The handlers the lower MAC calls with the manager.
void ieee80211_tsftimer_trigger_action(PVOID mgr);
void ieee80211_tsftimer_outofrange_action(PVOID mgr);
