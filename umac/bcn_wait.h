// What the beacon handlers call of parts that land beside them or later,
// declared here until their own headers carry them (bcn_wait.cpp and
// bcn_pending.cpp hold the stand-ins).
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_scanner;

// Station MLME: ieee80211_mlme_recv_deauth, _recv_csa, _sta_join_bcn and
// wlan_vap_get_link_speed are declared with the MLME
// (umac/mlme/ieee80211_mlme_priv.h).
// Ad hoc and AMP MLME: umac/mlme/ieee80211_mlme_adhoc.h.
// Wi-Fi Direct client and scanner hooks.
void ieee80211_p2p_client_tsf_changed(ieee80211vap *vap);
int ieee80211_scan_beacon_received(ieee80211_scanner *ss, int fromOwnBss);

// What the stand-ins were called with, for the tests of the beacon handlers
// until the real functions land (reset by the tests).
struct bcn_wait_calls {
    ULONG p2p_tsf_changed;
};
extern bcn_wait_calls g_bcn_wait_calls;
