// Stand-ins for what the MLME and the management send path declare, until
// they land (delete with mgmtrx_wait.cpp).
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211_node;
struct ieee80211vap;

wbuf *ieee80211_getmgtframe(ieee80211_node *ni, ULONG subtype, UCHAR **frm, int broadcast);
void ieee80211_mlme_sta_assocresp(ieee80211_node *ni, ULONG subtype, USHORT capinfo, USHORT status, USHORT associd,
                                  const UCHAR *ies, ULONG ies_len, wbuf *frame);
void ieee80211_mlme_recv_auth(ieee80211_node *ni, USHORT algo, USHORT seq, USHORT status, const UCHAR *challenge,
                              ULONG challenge_len, const UCHAR *ies, ULONG ies_len, wbuf *frame);
void ieee80211_mlme_recv_deauth(ieee80211_node *ni, USHORT reason);
void ieee80211_mlme_recv_disassoc(ieee80211_node *ni, USHORT reason);
void ieee80211_mlme_recv_csa(ieee80211_node *ni, ULONG ms, int forced);
// Rates of the BSS node in bits per second.
void wlan_vap_get_link_speed(ieee80211vap *vap, ULONGLONG *rx, ULONGLONG *tx);
