// Frame handling and MLME: what the device's inactivity timer runs of them
// so far.
#pragma once
#include "umac/ieee80211_vap.h"

// Ages the defragmentation state of every node.
void ieee80211_defrag_age_all(ieee80211com *ic, ULONG ms);
// The per-vap work of the device inactivity timer.
void ieee80211_vap_periodic_check(ieee80211com *ic, ieee80211vap *vap);
