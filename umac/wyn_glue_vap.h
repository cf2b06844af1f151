// The glue's vaps: interface ids and addresses, creation and deletion over
// the lower MAC, the vap members, and the device opmode from the vaps.
#pragma once
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_vap.h"

struct wyn_hw_device;

struct wyn_vap {
    ieee80211vap vap;
    wyn_hw_device *wv_dev;
    ULONG wv_if_id;
    ieee80211_beacon_layout wv_beacon_layout; // positions inside the vap's beacon
};

// The interface id an address carries (0-8).
ULONG wyn_vap_addr_if_id(const UCHAR mac[6]);
// base with interface id n encoded (n 0: base itself).
void wyn_vap_addr_with_id(const UCHAR base[6], ULONG n, UCHAR out[6]);

int wyn_vap_alloc_macaddr(ieee80211com *ic, UCHAR mac[6]);
int wyn_vap_free_macaddr(ieee80211com *ic, const UCHAR mac[6]);
ieee80211vap *wyn_vap_create(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *mac);
void wyn_vap_delete(ieee80211vap *vap);
// The device opmode the ready vaps call for; vap counts itself with countSelf 1.
ULONG wyn_vap_opmode_compute(ieee80211vap *vap, int countSelf);

// Fills the device's vap members (creation, deletion, the address allocator).
void wyn_glue_vap_fill_members(ieee80211com *ic);
