// A scan entry: one BSS heard in a beacon or probe response, as the node
// set-up reads it. Element pointers are whole elements (id, length, body)
// or null.
#pragma once
#include "platform/types.h"

struct ieee80211_channel;
struct ieee80211_node;

struct ieee80211_scan_entry {
    UCHAR se_macaddr[6];
    UCHAR se_bssid[6];
    USHORT se_capinfo;
    USHORT se_intval;
    UCHAR se_erp;
    UCHAR se_ssid_len;
    const UCHAR *se_ssid; // null: no SSID element
    ULONGLONG se_tsf;
    ieee80211_channel *se_chan;
    const UCHAR *se_rates;
    const UCHAR *se_xrates;
    const UCHAR *se_htcap;
    const UCHAR *se_htinfo;
    const UCHAR *se_rsn;
    const UCHAR *se_wpa;
    const UCHAR *se_wapi;
    const UCHAR *se_wmeinfo;
    const UCHAR *se_wmeparam;
    const UCHAR *se_country;
    const UCHAR *se_wyn_ext; // the maker's vendor element of type 4
    // What the beacon handlers read.
    const UCHAR *se_tim;
    const UCHAR *se_csa;
    const UCHAR *se_xcsa;
    const UCHAR *se_quiet;
    ULONG se_phymode;
    ULONGLONG se_penalty; // ms the entry is held back, 0 none
};

const UCHAR *ieee80211_scan_entry_macaddr(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_bssid(const ieee80211_scan_entry *se);
USHORT ieee80211_scan_entry_capinfo(const ieee80211_scan_entry *se);
USHORT ieee80211_scan_entry_beacon_interval(const ieee80211_scan_entry *se);
UCHAR ieee80211_scan_entry_erpinfo(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len);
ieee80211_channel *ieee80211_scan_entry_channel(const ieee80211_scan_entry *se);
ULONGLONG ieee80211_scan_entry_tsf(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_rates(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_xrates(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_htcap(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_htinfo(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_rsn(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wpa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wapi(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wmeinfo(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wmeparam(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_country(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wyn_ext(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_tim(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_csa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_xcsa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_quiet(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_phymode(const ieee80211_scan_entry *se);
int ieee80211_scan_entry_has_penalty(const ieee80211_scan_entry *se);
// 1 when the entry has no SSID or its SSID of length n is the first n
// bytes of the node's SSID.
int ieee80211_scan_entry_ssid_match(const ieee80211_scan_entry *se, const ieee80211_node *ni);
// 1 when the entry's phy mode is the phy mode of the node's channel.
int ieee80211_scan_entry_phymode_match(const ieee80211_scan_entry *se, const ieee80211_node *ni);
