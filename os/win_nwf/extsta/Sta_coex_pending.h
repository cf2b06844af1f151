// The station port's 20/40 coexistence walk over the scan table, waiting
// for the station scan Part; the connection machine calls it.
#pragma once
#include "umac/ieee80211_var.h"

struct ieee80211_scan_entry;

constexpr ULONG STA_COEX_MAX_CHANNELS = 16;

struct StaCoexistenceScanRecord {
    ieee80211com *device;
    ULONG ageLimit;                    // ms; older entries are skipped
    ULONG intolerantCount;             // HT entries with the 40 MHz intolerant bit
    ULONG channelCount;
    UCHAR channels[STA_COEX_MAX_CHANNELS]; // distinct 2.4 GHz channels of non-HT entries
};

// Walk function of wlan_scan_table_iterate; arg is the record. Always 0.
int StaCoexistenceScanCallback(PVOID arg, ieee80211_scan_entry *se);
