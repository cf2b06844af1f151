// The station power-save object, for its own code and its tests.
#pragma once
#include <atomic>
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/mlme/ieee80211_sta_power.h"

struct ieee80211_tsftimer;

enum : ULONG {
    IEEE80211_STA_PS_F_ENABLED = 0x1,         // the vap is up
    IEEE80211_STA_PS_F_PSPOLL_ON_TIM = 0x4,   // a TIM bit is served by PS-Poll
    IEEE80211_STA_PS_F_PAUSE = 0x8,           // a pause is in progress or held
    IEEE80211_STA_PS_F_PSPOLL_MORE = 0x20,    // keep polling while More Data is set
    IEEE80211_STA_PS_F_FORCE_SLEEP = 0x80,
    IEEE80211_STA_PS_F_VAP_PAUSED = 0x100,    // this machine holds a vap pause reference
    IEEE80211_STA_PS_F_NODE_PAUSE_ON = 0x200, // pause the BSS node while deciding to doze
    IEEE80211_STA_PS_F_NODE_PAUSED = 0x400,   // the BSS node is paused by this machine
};

struct ieee80211_sta_power {
    ieee80211vap *vap;
    ieee80211_hsm_t *hsm;
    ULONG sleep_mode;
    os_timer_t inact_timer;
    os_timer_t pause_timer;
    os_timer_t notif_timer;
    os_timer_t null_fail_timer;
    qfw_os_spinlock event_lock; // the handler slots
    std::atomic<ULONG> flags; // the vap events and the machine change it on different threads
    ULONG inact_time;     // ms
    ULONG sleep_time[3];  // TU, modes 1, 2, 3
    ULONG inact_times[3]; // ms, modes 1, 2, 3
    USHORT null_retry;
    USHORT pause_timeout;
    USHORT pause_notif_delay;
    ieee80211_sta_power_handler handlers[IEEE80211_STA_POWER_MAX_HANDLERS];
    PVOID handler_args[IEEE80211_STA_POWER_MAX_HANDLERS];
    ieee80211_tsftimer *tsftimer;
    os_timer_t bcn_timer;
    volatile LONG sends_in_progress;
    volatile LONG txreq_guard;
};

// Posts an event with a 32-bit datum.
void ieee80211_sta_power_post(ieee80211_sta_power *ps, USHORT event, ULONG data);
