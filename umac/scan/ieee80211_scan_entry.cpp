// Scan-entry accessors.
#include "umac/scan/ieee80211_scan_entry.h"

const UCHAR *ieee80211_scan_entry_macaddr(const ieee80211_scan_entry *se) { return se->se_macaddr; }
const UCHAR *ieee80211_scan_entry_bssid(const ieee80211_scan_entry *se) { return se->se_bssid; }
USHORT ieee80211_scan_entry_capinfo(const ieee80211_scan_entry *se) { return se->se_capinfo; }
USHORT ieee80211_scan_entry_beacon_interval(const ieee80211_scan_entry *se) { return se->se_intval; }
UCHAR ieee80211_scan_entry_erpinfo(const ieee80211_scan_entry *se) { return se->se_erp; }
const UCHAR *ieee80211_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len)
{
    *len = se->se_ssid ? se->se_ssid_len : 0;
    return se->se_ssid;
}
ieee80211_channel *ieee80211_scan_entry_channel(const ieee80211_scan_entry *se) { return se->se_chan; }
ULONGLONG ieee80211_scan_entry_tsf(const ieee80211_scan_entry *se) { return se->se_tsf; }
const UCHAR *ieee80211_scan_entry_rates(const ieee80211_scan_entry *se) { return se->se_rates; }
const UCHAR *ieee80211_scan_entry_xrates(const ieee80211_scan_entry *se) { return se->se_xrates; }
const UCHAR *ieee80211_scan_entry_htcap(const ieee80211_scan_entry *se) { return se->se_htcap; }
const UCHAR *ieee80211_scan_entry_htinfo(const ieee80211_scan_entry *se) { return se->se_htinfo; }
const UCHAR *ieee80211_scan_entry_rsn(const ieee80211_scan_entry *se) { return se->se_rsn; }
const UCHAR *ieee80211_scan_entry_wpa(const ieee80211_scan_entry *se) { return se->se_wpa; }
const UCHAR *ieee80211_scan_entry_wapi(const ieee80211_scan_entry *se) { return se->se_wapi; }
const UCHAR *ieee80211_scan_entry_wmeinfo(const ieee80211_scan_entry *se) { return se->se_wmeinfo; }
const UCHAR *ieee80211_scan_entry_wmeparam(const ieee80211_scan_entry *se) { return se->se_wmeparam; }
const UCHAR *ieee80211_scan_entry_country(const ieee80211_scan_entry *se) { return se->se_country; }
const UCHAR *ieee80211_scan_entry_wyn_ext(const ieee80211_scan_entry *se) { return se->se_wyn_ext; }
