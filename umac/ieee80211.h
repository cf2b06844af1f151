// The upper-MAC device: attach and detach, the inactivity timer, the
// device event registry, capability queries and vap counts.
#pragma once
#include "umac/ieee80211_vap.h"

// 0, or 0x3FFFFF66 when an object the device cannot run without could not
// be created; everything built up to then has been released again.
int ieee80211_ifattach(ieee80211com *ic, const ULONG *params);
// Releases what attach built; a second call finds nothing left to release.
void ieee80211_ifdetach(ieee80211com *ic);

void ieee80211_inact_timeout(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);
void ieee80211_start_inact_timer(ieee80211com *ic);
void ieee80211_stop_inact_timer(ieee80211com *ic);

NTSTATUS wlan_device_register_event_handler(ieee80211com *ic, PVOID arg,
                                            const ieee80211_device_event_handler_table *table);
NTSTATUS ieee80211_device_unregister_event_handler(ieee80211com *ic, PVOID arg,
                                                   const ieee80211_device_event_handler_table *table);
// Calls entry 0 of every registered table for a freed vap of that owner.
void ieee80211_device_deliver_vap_freed(ieee80211com *ic, PVOID owner);
// Tells the device's vap-change handlers (argument, device, owner, reason): 2 stopped, 3 freed.
void ieee80211_device_deliver_vap_change(ieee80211com *ic, PVOID owner, int reason);

int wlan_device_has_capability(ieee80211com *ic, ULONG query);

// The chip's TSF for a time reckoned from it, or false when it could not
// be read: the caller then keeps what it reckoned from the last good read,
// as a failure value taken for a time puts every timer and absence
// anywhere. The whole TSF comes from ic_gettsf64 where the device has it
// (its failure value no TSF reaches), else the low word from ic_gettsf32.
bool ieee80211_get_tsf64_checked(ieee80211com *ic, ULONGLONG *tsf);
bool ieee80211_get_tsf32_checked(ieee80211com *ic, ULONG *tsf);

// Counters: total, opmodes 0, 1, 2, 3, 6, 8, 9, then other.
constexpr int IEEE80211_OPMODE_COUNTS = 9;
void ieee80211_iter_vap_opmode(PVOID arg, ieee80211vap *vap);
void ieee80211_vap_opmode_count(ieee80211com *ic, ULONG counts[IEEE80211_OPMODE_COUNTS]);
void wlan_get_vap_opmode_count(ieee80211com *ic, ULONG counts[IEEE80211_OPMODE_COUNTS]);
ULONG ieee80211_vap_active_count(ieee80211com *ic, ULONG opmode);
ULONG ieee80211_vap_ready_count(ieee80211com *ic);
ULONGLONG ieee80211_vap_latest_time(ieee80211com *ic);
BOOLEAN ieee80211_ic_vaps_idle(ieee80211com *ic);

// The feature switches of ic_feature_flags.
inline void ieee80211_ic_feature_set(ieee80211com *ic, ULONG bit) { ic->ic_feature_flags |= bit; }
inline void ieee80211_ic_feature_clear(ieee80211com *ic, ULONG bit) { ic->ic_feature_flags &= ~bit; }
inline BOOLEAN ieee80211_ic_feature_test(const ieee80211com *ic, ULONG bit)
{
    return (ic->ic_feature_flags & bit) ? TRUE : FALSE;
}

// The device-parameter interface: get gives the value (0 for an unknown
// id), set gives 0 or IEEE80211_E_INVAL (refused, nothing changed).
ULONG wlan_get_device_param(ieee80211com *ic, ULONG id);
int wlan_set_device_param(ieee80211com *ic, ULONG id, ULONG value);
