/*
 * Gives users one vap event number plus the vap and AP-list declarations.
 */
#pragma once
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_aplist.h"

constexpr ULONG IEEE80211_VAP_EVENT_CONNECTION_UP = 12;
