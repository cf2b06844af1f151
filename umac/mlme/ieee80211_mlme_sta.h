// Station link monitor and keep-alive: the station timer that beacons push
// forward, the beacon-miss ladder, and the keep-alive of a quiet station.
#pragma once
#include "umac/ieee80211_vap.h"

// Station part of the MLME attach and detach (station vaps only): the
// timer, the scan- and power-event hooks and requester 0 "SCANNER".
// (Declared with the MLME block: ieee80211_mlme_sta_vattach/_vdetach.)
void ieee80211_mlme_sta_vattach(ieee80211vap *vap);
void ieee80211_mlme_sta_vdetach(ieee80211vap *vap);

// Arms the station timer with the current period, only when the device does
// not filter beacons by RSSI, the vap's software beacon-miss flag is set and
// no requester holds the timer. Every beacon of the BSS calls it again.
void ieee80211_mlme_sta_timer_start(ieee80211vap *vap);
void ieee80211_mlme_sta_timer_stop(ieee80211vap *vap);

// The beacon-miss check. The timer passes the vap as caller; the lower
// MAC's beacon-miss path passes a null caller.
void ieee80211_mlme_sta_periodic(PVOID caller, ieee80211vap *vap);

// One tick (15 s) of the keep-alive; only while the vap is connected.
void ieee80211_mlme_sta_keepalive(ieee80211vap *vap);

// The hooks registered at attach (argument: the vap).
void ieee80211_mlme_sta_scan_event(ieee80211vap *vap, PVOID event, PVOID arg);
struct ieee80211_sta_power;
void ieee80211_mlme_sta_power_event(ieee80211_sta_power *ps, ULONG kind, ULONG failed, PVOID arg);
