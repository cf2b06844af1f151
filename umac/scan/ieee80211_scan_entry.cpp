// Scan-entry accessors.
#include "umac/scan/ieee80211_scan_entry.h"
#include <cstring>
#include "umac/ieee80211_node.h"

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
const UCHAR *ieee80211_scan_entry_tim(const ieee80211_scan_entry *se) { return se->se_tim; }
const UCHAR *ieee80211_scan_entry_csa(const ieee80211_scan_entry *se) { return se->se_csa; }
const UCHAR *ieee80211_scan_entry_xcsa(const ieee80211_scan_entry *se) { return se->se_xcsa; }
const UCHAR *ieee80211_scan_entry_quiet(const ieee80211_scan_entry *se) { return se->se_quiet; }
ULONG ieee80211_scan_entry_phymode(const ieee80211_scan_entry *se) { return se->se_phymode; }
int ieee80211_scan_entry_has_penalty(const ieee80211_scan_entry *se) { return se->se_penalty ? 1 : 0; }

int ieee80211_scan_entry_ssid_match(const ieee80211_scan_entry *se, const ieee80211_node *ni)
{
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    if (!ssid)
        return 1;
    // Never past the node's SSID buffer.
    if (len > IEEE80211_NWID_LEN)
        return 0;
    return std::memcmp(ssid, ni->essid, len) == 0 ? 1 : 0;
}

int ieee80211_scan_entry_phymode_match(const ieee80211_scan_entry *se, const ieee80211_node *ni)
{
    const ieee80211_channel *c = ni->chan;
    if (!c || c == ieee80211_chan_anyc())
        return 0;
    return se->se_phymode == wlan_channel_phymode(c) ? 1 : 0;
}
