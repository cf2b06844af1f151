// The device's scanner, its scan tables and the AP-list configuration: what
// the device attach needs of them so far.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr int IEEE80211_SCAN_MAX_HANDLERS = 20;
constexpr int IEEE80211_SCAN_MAX_CHANNELS = 84;

typedef BOOLEAN (*ieee80211_scan_vap_active_fn)(ieee80211vap *vap);
typedef BOOLEAN (*ieee80211_scan_ic_test_fn)(ieee80211com *ic);

struct ieee80211_scanner {
    ieee80211com *ss_ic;
    PVOID ss_osdev;
    ieee80211_scan_vap_active_fn ss_vap_active;
    ieee80211_scan_ic_test_fn ss_hw_queues_empty;
    ieee80211_scan_ic_test_fn ss_sw_queues_empty;
    ieee80211_resmgr *ss_resmgr;
    qfw_os_spinlock ss_lock;
    int ss_nhandlers;
    ieee80211_scan_event_handler ss_handlers[IEEE80211_SCAN_MAX_HANDLERS];
    PVOID ss_handler_args[IEEE80211_SCAN_MAX_HANDLERS];
    ULONG ss_nchans;
    ieee80211_channel *ss_chans[IEEE80211_SCAN_MAX_CHANNELS];
};

int ieee80211_scan_attach(ieee80211_scanner **slot, ieee80211com *ic, PVOID osdev,
                          ieee80211_scan_vap_active_fn vapActive, ieee80211_scan_ic_test_fn hwQueuesEmpty,
                          ieee80211_scan_ic_test_fn swQueuesEmpty);
int ieee80211_scan_attach_complete(ieee80211_scanner *ss);
int ieee80211_scan_detach_prepare(ieee80211_scanner *ss);
int ieee80211_scan_detach(ieee80211_scanner **slot);
void ieee80211_scan_update_channel_list(ieee80211_scanner *ss);
int ieee80211_scan_register_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg);
int ieee80211_scan_unregister_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg);
int wlan_scan_register_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg);
int wlan_scan_unregister_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg);

// Scan tables are per vap: the device level keeps none.
int ieee80211_scan_table_devattach(ieee80211com *ic, PVOID *table, PVOID osdev);
int ieee80211_scan_table_devdetach(PVOID *table);

// Frees the block the pointer holds and clears it: 0, or 0x3FFEFFE3
// when there is none.
int ieee80211_aplist_config_detach(PVOID *config);

// Removes a queued scan of the requestor or stops its running one; with
// WLAN_SCAN_CANCEL_ALL every scan of the requestor.
constexpr ULONG WLAN_SCAN_CANCEL_ALL = 0x1000000;
int wlan_scan_cancel(ieee80211vap *vap, USHORT requestor, USHORT scanId, ULONG flags);
