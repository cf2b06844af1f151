// Least forms of the ad hoc, access-point and AMP procedures that the MLME
// core and the station code start, until their own issues build them
// (delete with mlme_pending.cpp).
#pragma once
#include "umac/ieee80211_vap.h"

struct ieee80211_node;
struct wbuf;

void ieee80211_mlme_adhoc_vattach(ieee80211vap *vap);
void ieee80211_mlme_adhoc_vdetach(ieee80211vap *vap);
int ieee80211_mlme_create_adhoc(ieee80211vap *vap);
void ieee80211_mlme_adhoc_stop(ieee80211vap *vap, ULONG flags);
void ieee80211_mlme_adhoc_pause(ieee80211vap *vap);
int ieee80211_mlme_adhoc_resume(ieee80211vap *vap);
void ieee80211_mlme_adhoc_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq);
void ieee80211_mlme_btamp_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                                    const UCHAR *challenge, ULONG challengeLen, wbuf *frame);
