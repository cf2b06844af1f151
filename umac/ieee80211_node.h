// Nodes and the device's node table: what the device, channel and rate
// code uses of them so far.
#pragma once
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/crypto/ieee80211_key.h"

struct ieee80211_node_table;

constexpr ULONG IEEE80211_NODE_HT = 0x8;
constexpr ULONG IEEE80211_NODE_TEMP = 0x8000;
constexpr ULONG IEEE80211_NODE_40_INTOLERANT = 0x20000;

struct ieee80211_node {
    ieee80211_node *list_next;
    ieee80211_node **list_prev;
    ieee80211_node *hash_next;
    ieee80211_node **hash_prev;
    ieee80211_node_table *table;
    ieee80211vap *vap;
    ieee80211com *ic;
    ieee80211_node *bss_node;
    volatile LONG refcount;
    ULONG flags;
    USHORT associd;
    USHORT htcap;
    UCHAR rssi;
    UCHAR macaddr[6];
    ieee80211_rateset rates;
    ieee80211_rateset htrates;
    UCHAR ht_streams;           // spatial streams of the peer's HT rates
    USHORT intval;              // beacon interval (TU)
    UCHAR chwidth;              // 1: the peer runs 40 MHz
    UCHAR txbf_flags;           // beamforming flag byte
    ULONG txbf_caps;            // transmit beamforming capabilities field
    ULONG target_param;         // transmit power handed to the firmware
    ieee80211_channel *chan;
    // ---- Security: the peer's RSN settings and keys ----
    ieee80211_rsn_info rsn;
    ieee80211_key ucast_key;
    ieee80211_key node_keys[5];  // placeholder key, then the four per-peer group keys
    UCHAR wapi_keyix;            // the peer's WAPI unicast key index
    ULONG rx_key_offset;         // receive entry minus transmit entry (static WEP)
    UCHAR auth_mode;             // authentication-mode byte of a bss node
    USHORT vendor_param;         // 0x7FFF at allocation
    UCHAR uapsd_trigger[4];
    ULONG rx_noprivacy;          // protected frames received while privacy is off
};

constexpr int IEEE80211_NODE_HASHSIZE = 32;
struct ieee80211_node_table {
    ieee80211com *nt_ic;
    os_rwlock_t nt_lock;
    os_rwlock_t nt_spare_lock;
    ieee80211_node *nt_node;       // list of all nodes
    ieee80211_node **nt_node_tail;
    ieee80211_node *nt_hash[IEEE80211_NODE_HASHSIZE];
    const char *nt_name;
    ULONG nt_gen;
};

void ieee80211_node_attach(ieee80211com *ic);
void ieee80211_node_detach(ieee80211com *ic);
void ieee80211_node_table_init(ieee80211com *ic, ieee80211_node_table *nt, const char *name);
// Links a node at the tail of the table's list and in its bucket; the
// table's reference is the caller's to give.
void ieee80211_node_table_link(ieee80211_node_table *nt, ieee80211_node *ni);
typedef void (*ieee80211_iter_func)(PVOID arg, ieee80211_node *ni);
void ieee80211_iterate_node(ieee80211com *ic, ieee80211_iter_func fn, PVOID arg);
ieee80211_node *ieee80211_ref_node(ieee80211_node *ni);
// Drops one reference; the last one frees the node through the device.
void ieee80211_free_node(ieee80211_node *ni);
// Node aging of the inactivity timer.
void ieee80211_timeout_stations(ieee80211_node_table *nt);
