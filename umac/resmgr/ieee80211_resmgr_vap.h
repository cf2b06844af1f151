// The resource manager's per-vap record and the vap-side entry points.
#pragma once
#include "umac/resmgr/ieee80211_resmgr.h"

// Per-vap states.
enum : ULONG {
    IEEE80211_RESMGR_VAP_IDLE = 1,
    IEEE80211_RESMGR_VAP_START_PENDING = 3,
    IEEE80211_RESMGR_VAP_ACTIVE = 4,
    IEEE80211_RESMGR_VAP_PAUSING = 5,
    IEEE80211_RESMGR_VAP_PAUSED = 6,
    IEEE80211_RESMGR_VAP_SWITCHING = 7,
};

// Power needs of a vap.
enum : ULONG {
    IEEE80211_RESMGR_NEED_NONE = 1,
    IEEE80211_RESMGR_NEED_DOZE = 2,
    IEEE80211_RESMGR_NEED_AWAKE = 3,
};

constexpr USHORT IEEE80211_RESMGR_RESTART = 0x1;
constexpr ULONG IEEE80211_RESMGR_CHAN_FLAG_MASK = 0x7EDF0;
constexpr int IEEE80211_RESMGR_VAP_SCHED_REQS = 5;

// A notice of absence of the device from a vap's channel.
struct ieee80211_resmgr_noa {
    UCHAR count;            // 255 periodic without end, 1 one-shot
    ULONG kind;             // 3 periodic, 1 one-shot
    ULONG start;
    ULONG duration;
    ULONG interval;
};

struct ieee80211_resmgr_vap_priv {
    ieee80211_resmgr *rv_rm;
    ULONG rv_state;
    ULONG rv_power_need;
    ieee80211_channel *rv_chan;
    ieee80211_resmgr_sm_event rv_deferred;
    USHORT rv_deferred_event;            // 0 none
    USHORT rv_restart_flags;
    ULONG rv_freq;
    ULONG rv_chan_flags;
    ULONG rv_paused;
    LONG rv_pause_method;                // -1 none, 0 forced sleep, 1 vap pause
    ULONG rv_nodes_paused;
    ieee80211_resmgr_oc_sched_req *rv_sched_req[IEEE80211_RESMGR_VAP_SCHED_REQS];
    ULONG rv_chan_share;                 // 100 after attach
    ieee80211_resmgr_noa rv_noa[2];
    UCHAR rv_noa_valid[2];
};

int ieee80211_resmgr_vattach(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_vdetach(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_vap_set_paused(ieee80211vap *vap, ULONG paused);
// The channel share with an off-channel scheduler, else 0.
ULONG ieee80211_resmgr_get_vap_flags(ieee80211_resmgr *rm, ieee80211vap *vap);
// Registered on every vap with the resource manager as argument.
void ieee80211_resmgr_vap_event_handler(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg);
// Misc slot 1: the device's channel table was rebuilt.
void ieee80211_resmgr_vap_chan_refresh(ieee80211vap *vap, PVOID arg, PVOID value);
inline ieee80211_resmgr_vap_priv *ieee80211_resmgr_vap_priv_of(const ieee80211vap *vap)
{
    return static_cast<ieee80211_resmgr_vap_priv *>(ieee80211vap_get_resmgr_priv(vap));
}
