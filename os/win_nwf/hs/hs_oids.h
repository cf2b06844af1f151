// Hotspot: the device's context, as the device attach needs it so far.
#pragma once
#include "umac/ieee80211_var.h"

struct ieee80211_hotspot {
    ieee80211com *hs_ic;
    PVOID hs_osdev;
    ULONG hs_request_count;
};

// 0, 0x3FFEFFE3 when the slot is filled, 0x3FFFFF66 without memory. The
// device frees it with ieee80211_aplist_config_detach.
int ieee80211_hs_attach(ieee80211_hotspot **slot, ieee80211com *ic, PVOID osdev);
