// Frame handling, MLME and power save: what the vap layer calls of them so
// far (the vap state machine, the station power-save module, U-APSD and
// WME settings, channel-switch announcements).
#pragma once
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/ieee80211_wme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/mlme/ieee80211_power.h"

// Waits for a queued or running vap release; later ones are queued as before.
void ieee80211_vap_release_wait(ieee80211com *ic);
// Waits for a running vap release; afterwards releases run in the caller.
void ieee80211_vap_release_drain(ieee80211com *ic);

void ieee80211_mlme_join_complete_adhoc(ieee80211vap *vap, int status);
void ieee80211_mlme_join_complete_infra(ieee80211vap *vap, int status);


// Station power save. The module is the vap's vap_sta_power.
struct ieee80211_sta_power;
typedef void (*ieee80211_sta_power_handler)(ieee80211_sta_power *ps, ULONG kind, ULONG failed, PVOID arg);
int ieee80211_sta_power_pause(ieee80211_sta_power *ps, ULONG timeoutMs);
int ieee80211_sta_power_unpause(ieee80211_sta_power *ps);
int ieee80211_sta_power_register_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg);
int ieee80211_sta_power_unregister_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg);
ULONG ieee80211_sta_power_get_option4(ieee80211_sta_power *ps);
int ieee80211_sta_power_set_option4(ieee80211_sta_power *ps, ULONG on);
int ieee80211_sta_power_pspoll_disabled(ieee80211_sta_power *ps);
int ieee80211_sta_power_set_pspoll(ieee80211_sta_power *ps, ULONG on);
// Posts the keep-alive; 0x3FFFFFF3 when power save is not enabled.
int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *ps);
// The sleep mode (0 power save off, 1..3); 0 without the module.
ULONG wlan_sta_power_get_mode(ieee80211vap *vap);

// U-APSD settings of a vap.
ULONG ieee80211_vap_get_uapsd_flags(const ieee80211vap *vap);
void ieee80211_vap_set_uapsd_flags(ieee80211vap *vap, ULONG mask);
ULONG ieee80211_vap_get_uapsd_param(const ieee80211vap *vap);
void ieee80211_vap_set_uapsd_param(ieee80211vap *vap, ULONG value);
int ieee80211_vap_set_uapsd_maxsp(ieee80211vap *vap, ULONG frames);

// Broadcasts a channel-switch announcement for IEEE channel *chan (null:
// the device's current channel); 0, or 0x3FFFFFF3 for a null vap.
int ieee80211_send_csa_action(ieee80211vap *vap, const UCHAR *chan = nullptr);
// A channel switch of the resource manager ended: status 0 done, else failed.
void ieee80211_csa_schedule_switch(ieee80211_node *ni, int status);
void ieee80211_csa_timer_attach(ieee80211vap *vap);
void ieee80211_csa_timer_detach(ieee80211vap *vap);

// 0 when an RSN or WPA element of the list (len bytes) is usable, else non-zero.
int ieee80211_select_rsn_ie(ieee80211vap *vap, const UCHAR *ies, ULONG len);

// The station's power-save state as the OS sees it (2: dozing).
int wlan_sta_power_get_state(ieee80211vap *vap);
