// Station power save: the per-vap machine that decides when the station
// dozes and wakes, and the small API the ports, the scanner and the vap
// layer drive it through.
#pragma once
#include "platform/types.h"

struct ieee80211vap;
struct ieee80211_vap_event;
struct ieee80211_sta_power;

// Notification kinds delivered to the registered handlers; the second word
// is the status.
enum : ULONG {
    IEEE80211_STA_POWER_PAUSE_DONE = 0,   // 0 paused, 1 the pause failed
    IEEE80211_STA_POWER_UNPAUSE_DONE = 1, // 0; 3 power save went off under a pause
    IEEE80211_STA_POWER_DOZING = 2,
    IEEE80211_STA_POWER_AWAKE = 3,
};
typedef void (*ieee80211_sta_power_handler)(ieee80211_sta_power *ps, ULONG kind, ULONG failed, PVOID arg);
constexpr int IEEE80211_STA_POWER_MAX_HANDLERS = 10;

// The machine's states (ids fixed) and events.
enum : UCHAR {
    IEEE80211_STA_PWRSAVE_STATE_PS_OFF = 0,
    IEEE80211_STA_PWRSAVE_STATE_ACTIVE = 1,
    IEEE80211_STA_PWRSAVE_STATE_PENDING_TX = 2,
    IEEE80211_STA_PWRSAVE_STATE_NULL_SENT = 3,
    IEEE80211_STA_PWRSAVE_STATE_SLEEP = 4,
    IEEE80211_STA_PWRSAVE_STATE_PSPOLL = 5,
    IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT = 6,
    IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY = 7,
    IEEE80211_STA_PWRSAVE_STATE_PAUSED = 8,
    IEEE80211_STA_PWRSAVE_STATE_FORCED_SLEEP = 9,
    IEEE80211_STA_PWRSAVE_STATE_COUNT = 10,
};
enum : USHORT {
    IEEE80211_STA_PWRSAVE_EVENT_PS_START = 0,
    IEEE80211_STA_PWRSAVE_EVENT_PS_STOP = 1,
    IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP = 2,
    IEEE80211_STA_PWRSAVE_EVENT_FORCE_AWAKE = 3,
    IEEE80211_STA_PWRSAVE_EVENT_NO_ACTIVITY = 4,
    IEEE80211_STA_PWRSAVE_EVENT_NO_PENDING_TX = 5,
    IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_SUCCESS = 6,
    IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_FAIL = 7,
    IEEE80211_STA_PWRSAVE_EVENT_RECV_UCAST = 8,
    IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING = 9,
    IEEE80211_STA_PWRSAVE_EVENT_LAST_MCAST = 10,
    IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM = 11,
    IEEE80211_STA_PWRSAVE_EVENT_DTIM = 12,
    IEEE80211_STA_PWRSAVE_EVENT_PAUSE = 13,
    IEEE80211_STA_PWRSAVE_EVENT_UNPAUSE = 14,
    IEEE80211_STA_PWRSAVE_EVENT_SEND_KEEP_ALIVE = 15,
    IEEE80211_STA_PWRSAVE_EVENT_PAUSE_TIMEOUT = 16,
    IEEE80211_STA_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT = 17,
    IEEE80211_STA_PWRSAVE_EVENT_TBTT = 18,
    IEEE80211_STA_PWRSAVE_EVENT_TSF_CHANGED = 19,
    IEEE80211_STA_PWRSAVE_EVENT_BCN_TIMEOUT = 20,
    IEEE80211_STA_PWRSAVE_EVENT_BCN_RECVD = 21,
    IEEE80211_STA_PWRSAVE_EVENT_COUNT = 22,
};

// ---- The machine ----------------------------------------------------------------------------
// Sleep times in time units, inactivity times in ms, for modes 3, 2, 1.
// Null when memory or the machine cannot be had.
ieee80211_sta_power *ieee80211_sta_power_vattach(ieee80211vap *vap, int on, ULONG sleep3, ULONG sleep2, ULONG sleep1,
                                                 ULONG inact3, ULONG inact2, ULONG inact1, ULONG pspollOnTim);
void ieee80211_sta_power_vdetach(ieee80211_sta_power *ps);
// Vap events: 0 (RUN entered) enables, 1 (RUN left) and 4 (INIT) disable.
void ieee80211_sta_power_vap_event(ieee80211_sta_power *ps, const ieee80211_vap_event *event);
// 0; STATUS_INSUFFICIENT_RESOURCES with every slot taken; 0x3FFFFFF3 for a
// null object. An identical pair is removed first.
int ieee80211_sta_power_register_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg);
// 0; 0x3FFEFFE3 when not registered; 0x3FFFFFF3 for a null object.
int ieee80211_sta_power_unregister_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg);
// Beacon and lower-MAC hooks of a station vap; nothing without the object.
void ieee80211_sta_power_event_dtim(ieee80211vap *vap);
void ieee80211_sta_power_event_tim(ieee80211vap *vap);
void ieee80211_sta_power_event_bcn_recvd(ieee80211vap *vap);
void ieee80211_sta_power_event_last_mcast(ieee80211vap *vap);
// 0x3FFFFFF3 for a null or disabled object, else 0.
int ieee80211_sta_power_pause(ieee80211_sta_power *ps, ULONG timeoutMs);
int ieee80211_sta_power_unpause(ieee80211_sta_power *ps);
// Posts the keep-alive; 0x3FFFFFF3 when power save is not enabled.
int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *ps);
// Around each hand-down of the vap's send paths; null objects ignored.
void ieee80211_sta_power_tx_start(ieee80211_sta_power *ps);
void ieee80211_sta_power_tx_done(ieee80211_sta_power *ps);
// The machine's current state (PS_OFF without the object).
UCHAR ieee80211_sta_power_get_curstate(ieee80211_sta_power *ps);

// ---- The API --------------------------------------------------------------------------------
int wlan_sta_power_set_sleep_mode(ieee80211vap *vap, ULONG mode);
// The sleep mode (0 power save off, 1..3); 0 without the module.
ULONG wlan_sta_power_get_mode(ieee80211vap *vap);
int wlan_sta_power_request(ieee80211vap *vap, ULONG sleep);
int wlan_sta_power_set_pause_notif_delay(ieee80211vap *vap, ULONG ms);
// How long the vap's sends may rest before it may doze, until a sleep mode
// brings its own; 0x3FFFFFF3 without the object.
int wlan_sta_power_set_inactivity_time(ieee80211vap *vap, ULONG ms);
// The power state for the OS: 0 awake, 1 going to doze, 2 dozing (or not
// enabled), 3 going to doze for a pause, 4 pausing, 5 paused or forced asleep.
int wlan_sta_power_get_state(ieee80211vap *vap);
ULONG ieee80211_sta_power_get_option4(ieee80211_sta_power *ps);
int ieee80211_sta_power_set_option4(ieee80211_sta_power *ps, ULONG on);
int ieee80211_sta_power_pspoll_disabled(ieee80211_sta_power *ps);
int ieee80211_sta_power_set_pspoll(ieee80211_sta_power *ps, ULONG on);
int ieee80211_vap_set_uapsd_maxsp(ieee80211vap *vap, ULONG frames);

// ---- Beacon time ----------------------------------------------------------------------------
struct ieee80211_tsf_offset {
    ULONG sign;        // 0: the access point's TSF is ahead of the device's by offset
    ULONGLONG offset;  // us
};
// The next beacon time of the vap's BSS in the device TSF's low 32 bits (us)
// into *tbtt; IEEE80211_E_NOTAVAIL, with *tbtt untouched, when the device's
// TSF cannot be read.
int ieee80211_vap_get_next_tbtt(ieee80211vap *vap, ULONG *tbtt);
void ieee80211_vap_get_tsf_offset(ieee80211vap *vap, ieee80211_tsf_offset *out);
