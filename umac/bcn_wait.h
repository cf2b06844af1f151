// What the station's beacon handler tells the Wi-Fi Direct client, declared
// apart from the client's own header (umac/p2p/ieee80211_p2p_client.h),
// whose element constants clash with the upper MAC's; and how often it was
// told (read by the beacon handlers' tests).
#pragma once
#include "platform/types.h"

struct ieee80211vap;

void ieee80211_p2p_client_tsf_changed(ieee80211vap *vap);

struct bcn_wait_calls {
    ULONG p2p_tsf_changed;
};
extern bcn_wait_calls g_bcn_wait_calls;
