// WMM (WME) parameters: the default tables by phy mode and role, the active
// channel and BSS parameters and their push to the lower MAC.
#pragma once
#include "umac/ieee80211_vap.h"

// ieee80211_wme_state.wme_flags: the access point runs the non-QoS and
// few-stations overrides.
constexpr ULONG IEEE80211_WME_AGGRESSIVE = 0x1;
// Rows of the default tables (phy modes as ieee80211_chan2mode gives them).
constexpr int IEEE80211_WME_MODES = 15;

// Fills the configured parameters from the default tables; then, with a BSS
// node, recomputes the active ones. Nothing on a device without WME.
void ieee80211_wme_initparams(ieee80211vap *vap);
void ieee80211_wme_set_defaults(ieee80211vap *vap);
// Copies the configured parameters to the active ones, applies the non-QoS,
// few-stations and station video rules and calls the device's update.
void ieee80211_wme_updateparams(ieee80211vap *vap);
// From management receive when the access point's WMM element changed: the
// update, run in step with the lower MAC's interrupt handling on an access
// point. Nothing on a device without WME.
void ieee80211_wme_updateparams_sync(ieee80211vap *vap);
void ieee80211_wme_update_count(ieee80211vap *vap);
// Access point: the next parameter-set count and a WME update of the
// beacon; then the device's update.
void ieee80211_wme_bump_count(ieee80211vap *vap);
// Sets the best-effort TXOP of both active sets from the device setting and
// calls the device's update.
void ieee80211_wme_push_update(ieee80211com *ic);
// 1 when WME is off on the vap (vap parameter 26 clear).
int ieee80211_wme_vap_disabled(ieee80211vap *vap);
