// The vap state machine: what a vap is doing on the air, the state flags
// the data paths test, and the glue's vap callbacks that follow each move.
#pragma once
#include "umac/ieee80211_vap.h"

// Vap states.
enum : ULONG {
    IEEE80211_S_INIT = 0,
    IEEE80211_S_SCAN = 1,
    IEEE80211_S_JOIN = 2,
    IEEE80211_S_AUTH = 3,  // named, never entered
    IEEE80211_S_ASSOC = 4, // named, never entered
    IEEE80211_S_RUN = 5,
    IEEE80211_S_DFS_WAIT = 6,
    IEEE80211_S_WAIT_TXDONE = 7, // named, never entered
    IEEE80211_S_STOPPING = 8,
    IEEE80211_S_STANDBY = 9,
};

// Vap state machine events.
enum : ULONG {
    IEEE80211_STATE_EVENT_STOP = 0,
    IEEE80211_STATE_EVENT_JOIN = 1,
    IEEE80211_STATE_EVENT_SCAN_START = 2,
    IEEE80211_STATE_EVENT_SCAN_END = 3,
    IEEE80211_STATE_EVENT_RUN = 5,
    IEEE80211_STATE_EVENT_DFS_WAIT = 6,
    IEEE80211_STATE_EVENT_TO_RUN = 7,
    IEEE80211_STATE_EVENT_FORCE_STOP = 8,
    IEEE80211_STATE_EVENT_STANDBY = 9,
    IEEE80211_STATE_EVENT_RESUME = 10,
    IEEE80211_STATE_EVENT_STOPPED = 11, // a bss node of the vap was freed
    IEEE80211_STATE_EVENT_NO_CHANGE = 12,
    // Posted by the vap layer when an access point's start ends; no state
    // takes them.
    IEEE80211_STATE_EVENT_AP_STARTED = 35,
    IEEE80211_STATE_EVENT_AP_START_FAILED = 99,
};

// Vap events this machine reports to the vap's event handlers.
enum : ULONG {
    IEEE80211_VAP_EV_UP = 0,          // RUN entered (not from STANDBY)
    IEEE80211_VAP_EV_DOWN = 1,        // RUN left
    IEEE80211_VAP_EV_INIT_LEFT = 2,
    IEEE80211_VAP_EV_STOPPED = 4,     // INIT entered
    IEEE80211_VAP_EV_STANDBY = 9,
    IEEE80211_VAP_EV_RESUMED = 10,    // RUN entered from STANDBY
    IEEE80211_VAP_EV_STOPPING = 11,
    IEEE80211_VAP_EV_CONNECTION_UP = 12, // delivered by MLME once the connection is up
};

// Nested events (posted from a callback or handler of a transition) wait
// here for the transition to end.
constexpr int IEEE80211_STATE_NESTED_MAX = 8;

// 0; IEEE80211_E_NOMEM when a nested event found no room.
int ieee80211_state_event(ieee80211vap *vap, ULONG event);
int ieee80211_state_event_join(ieee80211vap *vap);
int ieee80211_state_event_run(ieee80211vap *vap);
int ieee80211_state_event_standby(ieee80211vap *vap);
int ieee80211_state_event_stop(ieee80211vap *vap, int force);
// The scanner's events about the registered vap: started (0) gives the scan
// event, completed (1) and dequeued (9) the scan end.
void ieee80211_state_scan_evhandler(ieee80211vap *vap, PVOID event, PVOID arg);
// Applies the stopped event (11) from a work item, or at once while
// wake-on-WLAN is on or no work item can be had.
int ieee80211_state_event_defer_stopped(ieee80211vap *vap);
// The work item of the stopped events.
void ieee80211_state_stopped_cb(PVOID arg);

// State flags.
#define IEEE80211_VAP_SM_FLAG_OPS(name, word, bit)                                                  \
    inline void ieee80211_vap_##name##_set(ieee80211vap *v) { if (v) ieee80211_vap_word_or(v->word, (bit)); } \
    inline void ieee80211_vap_##name##_clear(ieee80211vap *v) { if (v) ieee80211_vap_word_and(v->word, ~(ULONG)(bit)); }
IEEE80211_VAP_SM_FLAG_OPS(ready, vap_state_flags, IEEE80211_VAP_READY)
IEEE80211_VAP_SM_FLAG_OPS(running, vap_state_flags, IEEE80211_VAP_RUNNING)
IEEE80211_VAP_SM_FLAG_OPS(scanning, vap_state_flags, IEEE80211_VAP_SCANNING)
IEEE80211_VAP_SM_FLAG_OPS(standby, vap_state_flags, IEEE80211_VAP_STANDBY)
IEEE80211_VAP_SM_FLAG_OPS(dfs_wait, vap_flags, IEEE80211_VAPF_DFS_WAIT)
#undef IEEE80211_VAP_SM_FLAG_OPS
inline int ieee80211_vap_standby_is_set(const ieee80211vap *v)
{
    return v && (ieee80211_vap_word_load(v->vap_state_flags) & IEEE80211_VAP_STANDBY) ? 1 : 0;
}
// Asks the next beacon to rebuild its ERP element; 0 for a missing vap.
inline int ieee80211_vap_set_erp_update(ieee80211vap *v)
{
    if (!v)
        return 0;
    v->vap_erp_update = 1;
    return 1;
}
