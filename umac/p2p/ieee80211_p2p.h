// Wi-Fi Direct at device level and the beacon-transmit notification
// manager: what the device attach needs of them so far.
#pragma once
#include "umac/ieee80211_var.h"

constexpr int IEEE80211_NOTIFY_TX_BCN_SLOTS = 4;

struct ieee80211_notify_tx_bcn_slot {
    ULONG in_use;
    ULONG id;
    ieee80211_notify_tx_bcn_mgr *mgr;
    PVOID handler;
    PVOID context;
    ULONG busy;
    ULONG delete_pending;
};

struct ieee80211_notify_tx_bcn_mgr {
    ieee80211com *ic;
    ULONG count;
    qfw_os_spinlock lock;
    ieee80211_notify_tx_bcn_slot slots[IEEE80211_NOTIFY_TX_BCN_SLOTS];
};

void ieee80211_p2p_attach(ieee80211com *ic);
void ieee80211_ic_p2p_enable(ieee80211com *ic);
ieee80211_notify_tx_bcn_mgr *ieee80211_notify_tx_bcn_attach(ieee80211com *ic);
void ieee80211_notify_tx_bcn_detach(ieee80211_notify_tx_bcn_mgr **mgr);
