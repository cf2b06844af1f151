// Least forms until the off-channel scheduler and multi-channel operation
// land: no scheduler is built, so the resource manager stays single-channel.
#include "umac/resmgr/ieee80211_resmgr_oc.h"

// Answers the resource manager's off-channel calls without keeping any state, so the calls can
// come in any order. Starting or stopping a schedule request and registering a NoA handler fail
// with IEEE80211_E_INVAL, while the other calls that return a value give 0, creation included.
int ieee80211_resmgr_oc_scheduler_create(ieee80211_resmgr *, ULONG) { return 0; }
void ieee80211_resmgr_oc_scheduler_delete(ieee80211_resmgr *) {}
void ieee80211_resmgr_oc_vattach(ieee80211_resmgr *, ieee80211vap *, ieee80211_resmgr_vap_priv *) {}
void ieee80211_resmgr_oc_vdetach(ieee80211_resmgr *, ieee80211_resmgr_vap_priv *) {}
int ieee80211_resmgr_oc_sched_req_start(ieee80211_resmgr *, ieee80211_resmgr_oc_sched_req *)
{
    return IEEE80211_E_INVAL;
}
int ieee80211_resmgr_oc_sched_req_stop(ieee80211_resmgr *, ieee80211_resmgr_oc_sched_req *)
{
    return IEEE80211_E_INVAL;
}
int ieee80211_resmgr_oc_scheduler(ieee80211_resmgr *, ULONG) { return 0; }
int ieee80211_resmgr_notify_offchan_noa(ieee80211_resmgr *, int) { return 0; }
// The handler and its argument are dropped, so nothing here can call back. Unregistering still
// returns 0, so a teardown that calls it regardless sees no error.
int ieee80211_resmgr_oc_sched_register_noa_event_handler(ieee80211_resmgr *, ieee80211vap *,
                                                         ieee80211_resmgr_noa_event_handler, PVOID)
{
    return IEEE80211_E_INVAL;
}
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(ieee80211_resmgr *, ieee80211vap *) { return 0; }
int ieee80211_resmgr_chan_conflict(ieee80211_resmgr *, USHORT, ieee80211_resmgr_sm_event *) { return 0; }
int ieee80211_resmgr_bsschan_multichan_event(ieee80211_resmgr *, USHORT, ieee80211_resmgr_sm_event *) { return 0; }
