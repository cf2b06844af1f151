// Access-point MLME: authentication and association of stations, the BSS
// start, power-save accounting and the channel-switch announcement.
#pragma once
#include "umac/ieee80211_vap.h"

struct ieee80211_node;
struct wbuf;

// Authentication frames to an access point (and to an ad hoc vap in ad hoc
// access-point mode).
void ieee80211_mlme_ap_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                                 const UCHAR *challenge, ULONG challengeLen, wbuf *frame);
// The shared-key part; the status it answered with.
int ieee80211_mlme_shared_key_auth(ieee80211_node *ni, USHORT seq, USHORT status, const UCHAR *challenge,
                                   ULONG challengeLen);
// A (re)association request that passed the receive checks; vendorIe is
// the request's last vendor element (or null).
void ieee80211_mlme_ap_recv_assocreq(ieee80211_node *ni, int reassoc, const UCHAR *vendorIe, wbuf *frame);

// 0, IEEE80211_E_PENDING (granted later), IEEE80211_E_INVAL, or the failure
// of creating the BSS.
int ieee80211_mlme_start_bss_ap(ieee80211vap *vap);
void ieee80211_mlme_start_bss_complete(ieee80211vap *vap, int status);

// Power-save accounting (ieee80211_mlme_node_pwrsave is with the receive
// road, ieee80211_mlme_node_left with the power-save queue).
int ieee80211_vap_all_sta_in_ps(ieee80211vap *vap);
USHORT ieee80211_vap_get_assoc_count(ieee80211vap *vap);
