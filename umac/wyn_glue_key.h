// The glue's key members: key-cache entries for the upper MAC's keys, the
// hardware key record, and the owners of pairwise entries.
#pragma once
#include "platform/types.h"

struct ieee80211vap;
struct ieee80211_key;
struct ieee80211_node;
struct wyn_hw_device;

// The hardware key record handed to the lower MAC's entry write.
struct hw_keyval {
    UCHAR kv_type;     // 0 WEP, 1 AES-OCB, 2 AES-CCM, 3 CKIP, 4 TKIP, 5 clear, 6 WAPI
    UCHAR kv_uapsd_ac; // trigger-enabled access categories of the peer
    USHORT kv_len;
    UCHAR kv_val[16];
    UCHAR kv_mic[8];
    UCHAR kv_txmic[8];
};

USHORT vap_cb_key_alloc(ieee80211vap *vap, ieee80211_key *key);
int vap_cb_key_delete(ieee80211vap *vap, ieee80211_key *key, ieee80211_node *ni);
int vap_cb_key_notify(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, ieee80211_node *ni);
int wyn_key_set(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac);
int wyn_keyset_tkip(wyn_hw_device *dev, ieee80211_key *key, hw_keyval *rec, const UCHAR *mac);
void vap_cb_key_update_begin(ieee80211vap *vap);
void vap_cb_key_update_end(ieee80211vap *vap);
void wyn_node_key_setup(ieee80211_node *ni);
// Puts the six key members into a vap the glue creates.
void wyn_glue_key_attach(ieee80211vap *vap);
