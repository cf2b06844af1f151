// The upper-MAC device.
#pragma once
#include "platform/types.h"

struct ieee80211com;

// The host's mirror of the firmware's vap table, kept as vaps are created
// in the firmware, so that they can be created again after a reload.
constexpr int IEEE80211_VAP_TARGET_MAX = 5;
struct ieee80211_vap_target {
    USHORT in_use; // 1 = in use
    UCHAR mac[6];
    UCHAR vap_index;
    ULONG vap_word; // host order
    USHORT word;    // 2304
    UCHAR option;
};

// The same for the firmware's node table.
constexpr int IEEE80211_NODE_TARGET_MAX = 8;
struct ieee80211_node_target {
    USHORT in_use; // 1 = in use
    UCHAR mac[6];
    UCHAR node_index;
    UCHAR vap_index;
    UCHAR valid;
};

// The device's own callbacks the bridge and the NDIS layer use.
struct ieee80211com_callbacks {
    // Allocates a MAC address for a new port; non-zero means failure.
    int (*vap_addr_alloc)(ieee80211com *ic, UCHAR mac[6]);
    void (*vap_addr_free)(ieee80211com *ic, const UCHAR mac[6]);
};

struct ieee80211com {
    PVOID ic_osdev;          // first word: the OS handle (the bridge's OS binding block)

    // Device parameters copied from the registry.
    UCHAR ic_auto_rate;      // 0: a fixed transmit rate is configured
    ULONG ic_fixed_rate;     // low byte: a hardware rate code
    USHORT ic_hw_identity;   // reported in the hardware-information block

    // Slots the glue installs.
    int (*ic_node_rssi)(ieee80211com *ic, PVOID node);
    ULONG (*ic_node_stat)(ieee80211com *ic, PVOID node, ULONG kind);
    int (*ic_dev_state)(ieee80211com *ic);

    ieee80211com_callbacks ic_callbacks;

    ieee80211_vap_target ic_vap_target[IEEE80211_VAP_TARGET_MAX];
    ieee80211_node_target ic_node_target[IEEE80211_NODE_TARGET_MAX];
};

// The mirrors: add returns the entry's index or -1 when the table is full;
// delete finds the entry by its index.
int ieee80211_add_vap_target(ieee80211com *ic, const UCHAR mac[6], UCHAR vapIndex, ULONG vapWord,
                             USHORT word, UCHAR option);
void ieee80211_delete_vap_target(ieee80211com *ic, UCHAR vapIndex);
int ieee80211_add_node_target(ieee80211com *ic, const UCHAR mac[6], UCHAR nodeIndex, UCHAR vapIndex);
void ieee80211_delete_node_target(ieee80211com *ic, UCHAR nodeIndex);
