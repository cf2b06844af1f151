// Per-vap lower-MAC information notification: up to four upper-MAC
// registrations multiplexed onto the lower MAC's one per vap.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr int IEEE80211_VAP_INFO_MAX_REGS = 4;
constexpr int IEEE80211_VAP_INFO_DEREG_POLLS = 20;

// (argument, event, value 1, value 2). Runs without any lock of the block
// held; it may take locks of its own, but a registration is only gone
// once its callback has returned.
typedef void (*ieee80211_vap_wyn_info_callback)(PVOID arg, ULONG event, ULONG value1, ULONG value2);

struct ieee80211_vap_wyn_info;

struct ieee80211_vap_wyn_info_reg {
    ULONG mask;
    ULONG in_use;
    ieee80211_vap_wyn_info *block;
    ieee80211_vap_wyn_info_callback callback;
    PVOID argument;
    ULONG busy;           // callbacks of this registration running now
    PKTHREAD busy_thread; // the thread running the latest of them
};

struct ieee80211_vap_wyn_info {
    ieee80211vap *vap;
    ULONG mask;           // union of the active masks, as last told to the lower MAC
    ULONG count;
    qfw_os_spinlock lock; // the registrations; never held across a call out
    os_sync_object update_lock; // serialises registration changes with their lower-MAC calls
    ieee80211_vap_wyn_info_reg regs[IEEE80211_VAP_INFO_MAX_REGS];
};

ieee80211_vap_wyn_info *ieee80211_vap_wyn_info_attach(ieee80211vap *vap);
void ieee80211_vap_wyn_info_detach(ieee80211_vap_wyn_info *block);
ieee80211_vap_wyn_info_reg *ieee80211_vap_wyn_info_reg_notify(ieee80211vap *vap, ULONG mask,
                                                              ieee80211_vap_wyn_info_callback callback, PVOID argument);
// 0, 1 when the lower MAC stayed busy through every poll, or 0x3FFFFFF3.
int ieee80211_vap_wyn_info_dereg_notify(ieee80211_vap_wyn_info_reg *handle);
int ieee80211_vap_wyn_info_get(ieee80211vap *vap, ULONG item, PVOID out1, PVOID out2);
// The dispatcher the lower MAC calls.
void ieee80211_vap_wyn_info_event(PVOID block, ULONG event, ULONG value1, ULONG value2);
