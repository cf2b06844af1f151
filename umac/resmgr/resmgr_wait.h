// Vap-layer calls the resource manager makes that have no home yet;
// their stand-ins are in resmgr_wait.cpp.
#pragma once
#include "umac/ieee80211_vap.h"

// Stops an access-point vap's BSS into standby (stations removed without
// disassociation frames when sendDisassoc is 0); other modes only hear that
// they have no channel.
void ieee80211_vap_stop_to_standby(ieee80211vap *vap, int sendDisassoc);
// Tells the vap's misc handlers and, for an access point, announces a
// channel switch to IEEE channel chan.
void ieee80211_vap_announce_chan_switch(ieee80211vap *vap, UCHAR chan);
