// Least forms of the ad hoc, access-point and AMP procedures that the MLME
// core and the station code start, until their own issues build them
// (delete with mlme_pending.cpp).
#pragma once
#include "umac/ieee80211_vap.h"

struct ieee80211_node;
struct wbuf;

int ieee80211_mlme_start_bss_ap(ieee80211vap *vap);
void ieee80211_mlme_ap_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                                 const UCHAR *challenge, ULONG challengeLen, wbuf *frame);
