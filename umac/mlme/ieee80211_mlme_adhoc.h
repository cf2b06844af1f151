// The ad hoc MLME (create, join, peer tracking, merge, the ad hoc timer)
// and the AMP MLME (authentication and association to a peer by address).
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_vap.h"

struct ieee80211_node;
struct ieee80211_scan_entry;

// ---- Ad hoc ----------------------------------------------------------------------------------------
// Ad hoc timer period, silence before a peer is probed.
constexpr ULONG IEEE80211_ADHOC_PERIOD_MS = 500;
constexpr ULONG IEEE80211_ADHOC_SILENCE_MS = 1000;
// A peer's ad hoc state (ieee80211_node.join_state): 0 reset by a
// deauthentication or disassociation, 1 not joined, 2 joined.
constexpr UCHAR IEEE80211_ADHOC_STATE_RESET = 0;

// Ad hoc timer and peer window defaults; called by the MLME attach/detach.
void ieee80211_mlme_adhoc_vattach(ieee80211vap *vap);
void ieee80211_mlme_adhoc_vdetach(ieee80211vap *vap);
// 0 (the join runs; slot 1 ends it), STATUS_INVALID_PARAMETER, or the
// failure of the join or of the resource manager.
int wlan_mlme_join_adhoc(ieee80211vap *vap, const ieee80211_scan_entry *se, ULONG timeoutMs);
// 0, IEEE80211_E_PENDING (channel granted later), STATUS_INVALID_PARAMETER,
// or the failure of creating the bss node.
int ieee80211_mlme_create_adhoc(ieee80211vap *vap);
// ieee80211_mlme_join_complete_adhoc(vap, status) is declared with the vap
// layer (umac/mlme/ieee80211_mlme_vap.h).
// Stop (wlan_mlme_stop_bss flags), pause and resume of an ad hoc vap.
void ieee80211_mlme_adhoc_stop(ieee80211vap *vap, ULONG flags);
void ieee80211_mlme_adhoc_pause(ieee80211vap *vap);
int ieee80211_mlme_adhoc_resume(ieee80211vap *vap);
void ieee80211_mlme_adhoc_timer_start(ieee80211vap *vap);
void ieee80211_mlme_adhoc_timer_stop(ieee80211vap *vap);
// Beacon hooks of ad hoc beacon receive.
void ieee80211_mlme_adhoc_peer_beacon(ieee80211_node *ni, wbuf *frame);
void ieee80211_mlme_adhoc_join_bcn(ieee80211_node *ni);
void ieee80211_mlme_adhoc_merge_start(ieee80211_node *ni);
void ieee80211_mlme_adhoc_merge_done(ieee80211_node *ni);
// ieee80211_mlme_kick_unauth_nodes(vap) is declared with the node layer's
// MLME calls (umac/mlme/ieee80211_mlme_node.h).
void ieee80211_mlme_adhoc_peer_leave(ieee80211_node *ni, USHORT reason);
void ieee80211_mlme_adhoc_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq);
// The last RSSI of the first non-bss node of the device; 0 when none.
UCHAR wlan_mlme_get_peer_rssi(ieee80211vap *vap);
// One pass of the ad hoc timer (the timer's callback).
void ieee80211_mlme_adhoc_timer_pass(ieee80211vap *vap);

// ---- AMP ---------------------------------------------------------------------------------------------
// No node for the peer's address.
constexpr int IEEE80211_MLME_NO_PEER = 0x3FFFFFF3;
// 0, the send failure, or IEEE80211_MLME_NO_PEER.
int wlan_mlme_btamp_auth_request(ieee80211vap *vap, const UCHAR peer[6], ULONG timeoutMs);
int wlan_mlme_btamp_assoc_request(ieee80211vap *vap, const UCHAR peer[6], ULONG timeoutMs);
int ieee80211_mlme_btamp_assoc(ieee80211vap *vap, const UCHAR peer[6], int reassoc, const UCHAR prevBssid[6],
                               ULONG timeoutMs);
void ieee80211_mlme_btamp_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                                    const UCHAR *challenge, ULONG challengeLen, wbuf *frame);
void ieee80211_mlme_btamp_join_bcn(ieee80211_node *ni);
