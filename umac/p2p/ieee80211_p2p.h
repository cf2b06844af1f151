// Wi-Fi Direct at device level and the beacon-transmit notification
// manager: what the device attach needs of them so far.
#pragma once
#include "umac/ieee80211_var.h"

constexpr int IEEE80211_NOTIFY_TX_BCN_SLOTS = 4;

struct ieee80211_notify_tx_bcn_slot;
// (slot, id, argument, context)
typedef void (*ieee80211_notify_tx_bcn_handler)(ieee80211_notify_tx_bcn_slot *slot, ULONG id, PVOID arg,
                                                PVOID context);

struct ieee80211_notify_tx_bcn_slot {
    ULONG in_use;
    ULONG id;
    ieee80211_notify_tx_bcn_mgr *mgr;
    ieee80211_notify_tx_bcn_handler handler;
    PVOID context;
    ULONG busy;
    ULONG delete_pending;
    PKTHREAD busy_thread; // the thread running the handler
    KEVENT removed;       // set when the dispatcher removed a slot whose deletion waited
};

struct ieee80211_notify_tx_bcn_mgr {
    ieee80211com *ic;
    ULONG count;
    qfw_os_spinlock lock;
    ieee80211_notify_tx_bcn_slot slots[IEEE80211_NOTIFY_TX_BCN_SLOTS];
    // The lower-MAC hook: installed and removed under its own lock, never
    // while the dispatcher may wait for the manager's.
    qfw_os_spinlock hook_lock;
    ULONG hooked;
};

void ieee80211_p2p_attach(ieee80211com *ic);
void ieee80211_ic_p2p_enable(ieee80211com *ic);
ieee80211_notify_tx_bcn_mgr *ieee80211_notify_tx_bcn_attach(ieee80211com *ic);
void ieee80211_notify_tx_bcn_detach(ieee80211_notify_tx_bcn_mgr **mgr);
ieee80211_notify_tx_bcn_slot *ieee80211_reg_notify_tx_bcn(ieee80211_notify_tx_bcn_mgr *mgr,
                                                          ieee80211_notify_tx_bcn_handler handler, ULONG id,
                                                          PVOID context);
// From another thread than the handler's it returns once the handler is
// not running (its caller frees the context next); from inside the
// handler the slot goes when the handler returns.
void ieee80211_dereg_notify_tx_bcn(ieee80211_notify_tx_bcn_slot *slot);
void ieee80211_notify_tx_bcn_dispatch(PVOID mgr, ULONG id, ULONG arg);

// ---- What the resource manager asks of Wi-Fi Direct ----------------------------------------------
// 1 when the channel may carry Wi-Fi Direct for the vap.
int wlan_p2p_is_p2p_channel(ieee80211vap *vap, ieee80211_channel *chan);

// The vap's bit (1 << its interface id) in the lower MAC's vap mask: type 0
// sets it (vap up), type 1 clears it (vap down).
void wlan_p2p_vap_mask_update(ieee80211vap *vap, ULONG type);
