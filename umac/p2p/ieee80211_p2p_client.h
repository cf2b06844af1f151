// The P2P client's view of its group owner's announced absences: what a
// frame from the group owner changes in it.
#pragma once
#include "platform/types.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

struct wlan_p2p_client_noa_change {
    ULONG refresh;        // the schedule is to be rebuilt
    ULONG oppps_changed;  // internal event 8 with oppps
    UCHAR oppps;
    ULONG ctwindow_changed; // internal event 4 with ctwindow
    UCHAR ctwindow;       // TU
};

// Takes the NoA attribute of a frame from the group owner (noa_body with
// count descriptors, or none) into the stored record; *known says a record
// is stored. A record under the stored index changes nothing.
void wlan_p2p_client_noa_update(ieee80211_p2p_noa *stored, ULONG *known, const UCHAR *noa_body, UCHAR count,
                                wlan_p2p_client_noa_change *out);
