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
// Recording fakes until the Wi-Fi Direct Parts land (ieee80211_p2p.cpp).
struct ieee80211_resmgr_noa;
// 1 when the channel may carry Wi-Fi Direct for the vap.
int wlan_p2p_is_p2p_channel(ieee80211vap *vap, ieee80211_channel *chan);
// A group owner's absence handler (argument: the group owner's record).
void wlan_p2p_GO_resmgr_noa_handler(PVOID go, ieee80211_resmgr_noa *items, ULONG count);

// What the fakes saw.
constexpr int IEEE80211_P2P_FAKE_LOG = 32;
struct ieee80211_p2p_fake_noa_call {
    PVOID go;
    ULONG count;
    UCHAR item_count[2];
    ULONG item_kind[2];
    ULONG item_start[2];
    ULONG item_duration[2];
    ULONG item_interval[2];
};
struct ieee80211_p2p_fake {
    ULONG noa_calls;                    // every call, also beyond the log
    ieee80211_p2p_fake_noa_call noa_log[IEEE80211_P2P_FAKE_LOG];
};
ieee80211_p2p_fake *ieee80211_p2p_fake_state();
void ieee80211_p2p_fake_reset();
