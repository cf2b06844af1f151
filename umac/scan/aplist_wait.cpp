// Least forms of the scan-entry accessors and the table walk the candidate
// list reads, until the scan table lands (delete this file then).
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/ieee80211_vap.h"

// Gives the candidate code its view of a scan entry: reference counting, field access and a walk
// over the table. The count itself is a full LONG, but the values returned are capped at 255 so
// that they fit a UCHAR instead of wrapping to a small number. The walk hands entries to a
// callback under the table lock, and a callback that wants to use an entry afterwards has to take
// a reference before it returns.
UCHAR ieee80211_scan_entry_add_reference(ieee80211_scan_entry *se, const char *, int)
{
    LONG n = InterlockedIncrement(&se->se_refcount);
    return static_cast<UCHAR>(n > 255 ? 255 : n);
}
UCHAR ieee80211_scan_entry_remove_reference(ieee80211_scan_entry *se, const char *, int)
{
    if (se->se_refcount <= 0)
        return 0;
    LONG n = InterlockedDecrement(&se->se_refcount);
    return static_cast<UCHAR>(n > 255 ? 255 : n);
}
UCHAR ieee80211_scan_entry_refcount(const ieee80211_scan_entry *se)
{
    return static_cast<UCHAR>(se->se_refcount > 255 ? 255 : se->se_refcount);
}
ULONG ieee80211_scan_entry_age(const ieee80211_scan_entry *se)
{
    // Unsigned subtraction keeps the age right when the 32-bit millisecond count wraps, as long as
    // the real age is below 2^32 ms.
    return static_cast<ULONG>(OS_GET_UPTIME_MS()) - se->se_timestamp;
}
ULONG ieee80211_scan_entry_assoc_cost(const ieee80211_scan_entry *se) { return se->se_assoc_cost; }
UCHAR ieee80211_scan_entry_assoc_fail_flag(const ieee80211_scan_entry *se) { return se->se_assoc_fail; }
ULONGLONG ieee80211_scan_entry_assoc_fail_time(const ieee80211_scan_entry *se) { return se->se_assoc_fail_time; }
ULONG ieee80211_scan_entry_bad_ap_flags(const ieee80211_scan_entry *se) { return se->se_bad_ap_flags; }
ULONGLONG ieee80211_scan_entry_bad_ap_time(const ieee80211_scan_entry *se) { return se->se_bad_ap_time; }
ULONG ieee80211_scan_entry_channel_load(const ieee80211_scan_entry *se) { return se->se_chan_load; }
int ieee80211_scan_entry_is_ess(const ieee80211_scan_entry *se) { return se->se_capinfo & 1; }
int ieee80211_scan_entry_privacy(const ieee80211_scan_entry *se) { return (se->se_capinfo >> 4) & 1; }
ULONG ieee80211_scan_entry_rank(const ieee80211_scan_entry *se) { return se->se_rank; }
UCHAR ieee80211_scan_entry_rssi(const ieee80211_scan_entry *se)
{
    if (se->se_avgrssi == 295)
        return 0;
    // The average is held in steps of 1/128 and rounded to nearest: 1000 is 7 with 104 left over,
    // which gives 8.
    ULONG v = static_cast<ULONG>(se->se_avgrssi) / 128 + ((static_cast<ULONG>(se->se_avgrssi) % 128) >= 64 ? 1 : 0);
    return v == 295 ? 0 : static_cast<UCHAR>(v);
}
void ieee80211_scan_entry_set_assoc_fail_flag(ieee80211_scan_entry *se, ULONG v) { se->se_assoc_fail = static_cast<UCHAR>(v); }
void ieee80211_scan_entry_set_bad_ap_flags(ieee80211_scan_entry *se, ULONG v) { se->se_bad_ap_flags = v; }
void ieee80211_scan_entry_set_bad_ap_time(ieee80211_scan_entry *se, ULONGLONG v) { se->se_bad_ap_time = v; }
void ieee80211_scan_entry_set_channel_load(ieee80211_scan_entry *se, ULONG v) { se->se_chan_load = v; }
void ieee80211_scan_entry_set_rank(ieee80211_scan_entry *se, ULONG v) { se->se_rank = v; }

int wlan_scan_table_iterate(ieee80211vap *vap, ieee80211_scan_iterate_func fn, PVOID arg)
{
    auto *st = static_cast<ieee80211_scan_table *>(vap->vap_scan_table);
    if (!st)
        return 0;
    // The lock is held across the callbacks, so fn must not block or take st_lock itself. A
    // nonzero return ends the walk and is passed back to the caller.
    qfw_os_spin_lock(&st->st_lock);
    int r = 0;
    for (ieee80211_scan_entry *se = st->st_first; se && !r; se = se->se_list_next)
        r = fn(arg, se);
    qfw_os_spin_unlock(&st->st_lock);
    return r;
}
