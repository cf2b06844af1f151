// Channel-width management: a 2-second monitor of the extension channel
// and a three-state machine that moves the transmit width, and if need be
// the channel, between 40 and 20 MHz.
#pragma once
#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/ieee80211_sm.h"
#include "umac/ieee80211_vap.h"

// States: 0 at 40 MHz testing the extension channel, 1 at 20 MHz on the
// HT40 channel testing it, 2 the channel itself at HT20 until the hold
// time is over.
enum : UCHAR { IEEE80211_CWM_STATE_EXT_CLEAR = 0, IEEE80211_CWM_STATE_EXT_BUSY = 1, IEEE80211_CWM_STATE_HOLD = 2 };
// Events: 1 extension clear, 2 busy, 3 busy for the hold time, 4 hold time
// over, 5 a peer went to 20 MHz, 6 a peer went to 40 MHz. Event 0 is not
// posted by the monitor.
constexpr USHORT IEEE80211_CWM_EVENT_MAX = 7;
constexpr ULONG IEEE80211_CWM_PERIOD_MS = 2000;
constexpr ULONG IEEE80211_CWM_HOLD_MS = 10000;
constexpr ULONG IEEE80211_CWM_BUSY_THRESHOLD = 30;

struct ieee80211_cwm {
    PVOID cwm_osdev;
    ieee80211com *cwm_ic;
    ULONG cwm_mode;          // 0 20 MHz only, 1 dynamic 20/40, 2 static 40
    CHAR cwm_extoffset;      // 1 above, -1 below, 0 none
    UCHAR cwm_auto;
    ULONG cwm_option1;
    ULONG cwm_option2;
    ULONG cwm_dynamic;
    ULONG cwm_busy_threshold;
    ULONG cwm_width;         // 1 40 MHz, 0 20 MHz
    wyn_timer cwm_timer;
    ULONG cwm_prev_state;
    ULONG cwm_hold_ms;
    UCHAR cwm_busy_override;
    UCHAR cwm_busy_value;
    ULONG cwm_ext_busy;
    qfw_os_spinlock cwm_lock;
    ieee80211_hsm_t *cwm_hsm; // its message queue holds the events not yet run
    UCHAR cwm_running;
    ULONG cwm_fsm_state;
    ULONG cwm_macmode;
};

int ieee80211_cwm_attach(ieee80211com *ic);
void ieee80211_cwm_detach(ieee80211com *ic);
void ieee80211_cwm_update_from_channel(ieee80211com *ic);
void ieee80211_cwm_start(ieee80211com *ic);
void ieee80211_cwm_stop(ieee80211com *ic);
void ieee80211_cwm_reevaluate(ieee80211com *ic);
// The glue's steps: a station or AP vap came up (also after every channel
// set for each running vap on it) or goes down; a scan starts.
void ieee80211_cwm_vap_up(ieee80211com *ic, ieee80211vap *vap);
void ieee80211_cwm_vap_down(ieee80211com *ic, ieee80211vap *vap);
void ieee80211_cwm_scan_start(ieee80211com *ic);
ULONG ieee80211_cwm_macmode(ieee80211com *ic);
void ieee80211_cwm_set_ht40(ieee80211com *ic);
void ieee80211_cwm_set_ht20(ieee80211com *ic);
void ieee80211_cwm_node_width_change(ieee80211_node *ni);
// The monitor tick (the timer's callback): 0 to run again, 1 to stop.
int ieee80211_cwm_tick(PVOID cwm);
// Device getters of the manager's settings.
ULONG ieee80211_cwm_get_mode(ieee80211com *ic);
CHAR ieee80211_cwm_get_extoffset(ieee80211com *ic);
ULONG ieee80211_cwm_get_width(ieee80211com *ic);
