// The off-channel scheduler and multi-channel operation as the resource
// manager's core and machine call them.
#pragma once
#include "umac/resmgr/ieee80211_resmgr_vap.h"

// 0 on success; rm_oc_sched stays null while no scheduler can be built.
int ieee80211_resmgr_oc_scheduler_create(ieee80211_resmgr *rm);
void ieee80211_resmgr_oc_scheduler_delete(ieee80211_resmgr *rm);
void ieee80211_resmgr_oc_vattach(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv);
void ieee80211_resmgr_oc_vdetach(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv);
int ieee80211_resmgr_oc_sched_req_start(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
int ieee80211_resmgr_oc_sched_req_stop(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
// Reasons 1-4 follow events 13-16.
void ieee80211_resmgr_oc_scheduler(ieee80211_resmgr *rm, ULONG reason);
// Tells the absence handlers of a one-shot absence (1) or withdraws it
// (0); the number of handlers told.
int ieee80211_resmgr_notify_offchan_noa(ieee80211_resmgr *rm, int on);
int ieee80211_resmgr_oc_register_noa_handler(ieee80211_resmgr *rm, PVOID handler, PVOID arg);
int ieee80211_resmgr_oc_unregister_noa_handler(ieee80211_resmgr *rm, PVOID handler, PVOID arg);
// 0: the vap's channel does not conflict with the running vaps.
int ieee80211_resmgr_chan_conflict(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan);
// Offered every event in BSSCHAN during multi-channel operation; 1 when
// handled.
int ieee80211_resmgr_mc_event_handler(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec);
