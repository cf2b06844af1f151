// The resource manager: what the device attach needs of it so far.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr int IEEE80211_RESMGR_MAX_NOTIFY = 8;

struct ieee80211_resmgr_notification {
    ULONG kind; // 3 channel granted, 4 channel switch
    ULONG status;
    ieee80211vap *vap;
};
typedef void (*ieee80211_resmgr_notification_handler)(ieee80211_resmgr *rm,
                                                      const ieee80211_resmgr_notification *n, PVOID arg);

struct ieee80211_resmgr {
    ieee80211com *rm_ic;
    ULONG rm_mode;
    qfw_os_spinlock rm_notify_lock;
    ieee80211_resmgr_notification_handler rm_handlers[IEEE80211_RESMGR_MAX_NOTIFY];
    PVOID rm_handler_args[IEEE80211_RESMGR_MAX_NOTIFY];
    ULONG rm_scan_registered;
};

ieee80211_resmgr *ieee80211_resmgr_create(ieee80211com *ic, ULONG mode);
void ieee80211_resmgr_create_complete(ieee80211_resmgr *rm);
void ieee80211_resmgr_delete_prepare(ieee80211_resmgr *rm);
void ieee80211_resmgr_delete(ieee80211_resmgr *rm);
NTSTATUS ieee80211_resmgr_register_notification_handler(ieee80211_resmgr *rm,
                                                        ieee80211_resmgr_notification_handler fn, PVOID arg);
NTSTATUS ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr *rm,
                                                          ieee80211_resmgr_notification_handler fn, PVOID arg);
// Resource manager modes.
constexpr ULONG IEEE80211_RESMGR_MODE_SINGLE_CHANNEL = 0;
constexpr ULONG IEEE80211_RESMGR_MODE_MULTI_CHANNEL = 1;
// Switches the scheduling mode; 0, or 0x3FFFFFF3 when refused.
int ieee80211_resmgr_setmode(ieee80211_resmgr *rm, ULONG mode);
