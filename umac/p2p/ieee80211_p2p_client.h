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

// ---- Client power save: the timing and access-category choices ----------------------------------
// CTWindow in ms from TU (integer division, as the group owner counts it).
ULONG wlan_p2p_client_power_ctwin_ms(ULONG tu);
// At start with the group owner's OppPS: 1 when the group owner is still
// inside its CTWindow after the last TBTT (*left_ms: what remains), 0 when
// it counts as absent. Without a beacon interval: present, nothing left.
int wlan_p2p_client_power_in_ctwindow(ULONGLONG tsf, ULONG bintval_us, ULONG ctwin_ms, ULONG *left_ms);

// What the TSF timer does at a TBTT.
struct wlan_p2p_client_power_tbtt_plan {
    ULONG post_tbtt;  // post "TBTT"
    ULONG ctwin_end;  // arm for the CTWindow end at arm_at (phase 1); else for the next TBTT
    ULONG arm_at;
};
void wlan_p2p_client_power_plan_tbtt(ULONG tbtt, ULONG now, ULONG ctwin_ms, wlan_p2p_client_power_tbtt_plan *plan);

// Access category of a TID (0 BE, 1 BK, 2 VI, 3 VO).
ULONG wlan_p2p_client_power_tid_ac(ULONG tid);
// Whether a TID's access category is in the vap's U-APSD flags (0x1 VO,
// 0x2 VI, 0x4 BK, 0x8 BE).
int wlan_p2p_client_power_tid_uapsd(ULONG tid, ULONG uapsd_flags);
// The access category of the QoS null that ends a service period: the
// first U-APSD one in the order VO, VI, BE, BK; else BE.
ULONG wlan_p2p_client_power_trigger_ac(ULONG uapsd_flags);

// The port's absences into the client's record (at most 4): durations and
// offsets in ms, each repeating every beacon interval from the next TBTT
// plus its offset. CTWindow, OppPS and index are kept.
struct wlan_p2p_noa_item;
void wlan_p2p_client_noa_from_items(ieee80211_p2p_noa *noa, ULONG count, const wlan_p2p_noa_item *items,
                                    ULONG bintval_us, ULONG next_tbtt);
