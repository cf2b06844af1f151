// The per-vap element stores: optional elements per frame type, the
// application-element chains of any number of owners, the probe-request
// element and the additional element.
#pragma once
#include "platform/types.h"

struct ieee80211vap;

enum ieee80211_mgmt_frame_index : ULONG {
    IEEE80211_FRAME_INDEX_PROBE_REQ = 0,
    IEEE80211_FRAME_INDEX_BEACON = 1,
    IEEE80211_FRAME_INDEX_PROBE_RESP = 2,
    IEEE80211_FRAME_INDEX_ASSOC_REQ = 3,
    IEEE80211_FRAME_INDEX_ASSOC_RESP = 4,
    IEEE80211_FRAME_INDEX_AUTH = 5,
    IEEE80211_FRAME_INDEX_MAX = 6,
};

constexpr ULONG IEEE80211_APPIE_LISTS = 10;

struct wlan_mlme_app_ie_entry {
    ULONG linked;
    wlan_mlme_app_ie_entry *next;
    wlan_mlme_app_ie_entry **prev; // the pointer that points at this entry
    ULONG length;
    UCHAR *buf;
    USHORT capacity;
};
struct wlan_mlme_app_ie_handle {
    ieee80211vap *vap;
    wlan_mlme_app_ie_entry entries[IEEE80211_APPIE_LISTS];
};
typedef wlan_mlme_app_ie_handle *wlan_mlme_app_ie_t;

// The vap's element stores (in ieee80211vap::vap_ie_store, under vap_lock).
struct ieee80211_ie_blob {
    ULONG length;
    UCHAR *buf;
    USHORT capacity;
};
struct ieee80211_app_ie_list {
    wlan_mlme_app_ie_entry *head;
    USHORT total;
    ULONG changed;
};
struct ieee80211_vap_ie_store {
    ieee80211_ie_blob optie[IEEE80211_FRAME_INDEX_MAX];
    ieee80211_app_ie_list applist[IEEE80211_APPIE_LISTS];
    ieee80211_ie_blob probereq;
    ieee80211_ie_blob additional;
};

