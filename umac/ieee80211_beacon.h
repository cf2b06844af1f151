// Beacon frames of a vap: building and the per-beacon update.
#pragma once
#include "umac/ieee80211_node.h"

struct wbuf;

// Positions inside a vap's beacon, kept by the vap's owner.
struct ieee80211_beacon_layout {
    UCHAR *cap_pos;
    UCHAR *tim_ie;            // handed to the lower MAC
    UCHAR *wme_ie;
    UCHAR *tim_trailer;
    USHORT tim_len;
    USHORT tim_trailer_len;
    UCHAR *csa_pos;
    USHORT csa_trailer_len;
    UCHAR *vendor_ie;
    UCHAR *vendor_end;
    UCHAR *erp_ie;
    UCHAR *htinfo_ie;
    UCHAR *extra1;
    UCHAR *htinfo_vendor_ie;
    UCHAR *app_ie_start;
    USHORT app_ie_len;
    UCHAR *obss_ie;
    UCHAR *extcap_ie;
    UCHAR *htcap_ie;
    UCHAR *extra2;
};

// A beacon frame for the bss node's vap, or null.
wbuf *ieee80211_beacon_alloc(ieee80211_node *ni, ieee80211_beacon_layout *bo);
// 1 when the frame's length or layout changed, 0 when not, -1 while the
// vap's beacons are held.
int ieee80211_beacon_update(ieee80211_node *ni, ieee80211_beacon_layout *bo, wbuf *frame, int mcast);
// Whether the device lets HT run with WEP or TKIP peers.
BOOLEAN ieee80211_ic_ht_with_wep_tkip_allowed(const ieee80211com *ic);
