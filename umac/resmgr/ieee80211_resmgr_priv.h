// Routines shared by the resource manager's core and its machine.
#pragma once
#include <atomic>
#include "umac/resmgr/ieee80211_resmgr_vap.h"

// A request that is never carried out is answered with this status.
constexpr ULONG IEEE80211_RESMGR_STATUS_DROPPED = IEEE80211_E_NOTAVAIL;

void ieee80211_resmgr_notify(ieee80211_resmgr *rm, ULONG type, ULONG status, ieee80211vap *vap);
// Answers a request that will never run with a failure notification.
void ieee80211_resmgr_answer_dropped(ieee80211_resmgr *rm, USHORT event, const ieee80211_resmgr_sm_event *rec);
void ieee80211_resmgr_do_census(ieee80211_resmgr *rm, ieee80211_channel *filter, ieee80211_resmgr_census *c);
void ieee80211_resmgr_clear_deferred(ieee80211_resmgr_sm_event *rec, USHORT *event);
// Events still queued are discarded and their node references given back.
void ieee80211_resmgr_sm_purge(ieee80211_resmgr *rm);

// The flag word is shared with the scan event handler, which runs in the
// scanner's context: every change is one atomic step.
inline void ieee80211_resmgr_flags_set(ieee80211_resmgr *rm, USHORT bits)
{
    std::atomic_ref<USHORT>(rm->rm_flags).fetch_or(bits);
}
inline void ieee80211_resmgr_flags_clear(ieee80211_resmgr *rm, USHORT bits)
{
    std::atomic_ref<USHORT>(rm->rm_flags).fetch_and(static_cast<USHORT>(~bits));
}
inline USHORT ieee80211_resmgr_flags(const ieee80211_resmgr *rm)
{
    return std::atomic_ref<USHORT>(const_cast<USHORT &>(rm->rm_flags)).load();
}

// A vap record's state and power need are written by the machine and the
// vap event handler and read by requests from any thread.
inline void ieee80211_resmgr_set_vap_state(ieee80211_resmgr_vap_priv *rv, ULONG state)
{
    std::atomic_ref<ULONG>(rv->rv_state).store(state);
}
inline ULONG ieee80211_resmgr_vap_state(const ieee80211_resmgr_vap_priv *rv)
{
    return std::atomic_ref<ULONG>(const_cast<ULONG &>(rv->rv_state)).load();
}
inline void ieee80211_resmgr_set_power_need(ieee80211_resmgr_vap_priv *rv, ULONG need)
{
    std::atomic_ref<ULONG>(rv->rv_power_need).store(need);
}
inline ULONG ieee80211_resmgr_power_need(const ieee80211_resmgr_vap_priv *rv)
{
    return std::atomic_ref<ULONG>(const_cast<ULONG &>(rv->rv_power_need)).load();
}
