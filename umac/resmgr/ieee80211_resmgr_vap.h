// The resource manager's per-vap part: what the vap layer calls of it so far.
#pragma once
#include "umac/resmgr/ieee80211_resmgr.h"

int ieee80211_resmgr_vattach(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_vdetach(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_vap_set_paused(ieee80211vap *vap, ULONG paused);
ULONG ieee80211_resmgr_get_vap_flags(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_set_vap_flags(ieee80211_resmgr *rm, ieee80211vap *vap, ULONG flags);
// 0, 0x3FFFFFF3 without an off-channel scheduler.
int ieee80211_resmgr_setmode(ieee80211_resmgr *rm, ULONG mode);
int ieee80211_resmgr_is_multichan_mode(ieee80211_resmgr *rm);
