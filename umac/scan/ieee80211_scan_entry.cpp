// Scan-entry accessors: every reader and writer of an entry goes through
// these. They take no lock; a caller that reads several fields outside the
// table lock holds a reference and brackets the reads with the entry lock.
#include "umac/scan/ieee80211_scan_entry.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/crypto/ieee80211_key.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_node.h"

namespace {

// Serves the stored state of one scan entry: its reference count, its plain fields, and the two
// frame bodies it keeps, the latest one and the last of the other kind. The helpers here choose
// between those two by comparing the asked subtype with se_subtype, and the per-kind times, ages
// and element copies rest on that choice. Getters that return pointers lend the entry's own
// memory, while the copy calls fill a caller's buffer, usually after a first call with a null
// buffer that only reports the size. The wlan_ forms largely forward to the ieee80211_ ones.
constexpr ULONG SCAN_ENTRY_FIXED_LEN = 12;
// Bit masks for the capability field: 0x0011 has both set, so such an entry reports both ESS and
// privacy.
constexpr USHORT SCAN_ENTRY_CAP_ESS = 0x0001;
constexpr USHORT SCAN_ENTRY_CAP_PRIVACY = 0x0010;

// Milliseconds of uptime cut to 32 bits, the width of the entry's stamps, so that a difference of
// the two wraps correctly.
ULONG scan_entry_now32() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

// The stamp of the last frame of that kind; false for another subtype.
bool scan_entry_kind_time(const ieee80211_scan_entry *se, ULONG subtype, ULONG *t)
{
    // Without this test an unknown subtype would differ from se_subtype and be answered with the
    // other frame's stamp.
    if (subtype != IEEE80211_SCAN_SUBTYPE_PROBE_RESP && subtype != IEEE80211_SCAN_SUBTYPE_BEACON)
        return false;
    *t = subtype == se->se_subtype ? se->se_timestamp : se->se_other_time;
    return true;
}

// The elements of the frame of that kind and their length; false for
// another subtype.
bool scan_entry_kind_ies(const ieee80211_scan_entry *se, ULONG subtype, const UCHAR **ies, ULONG *len)
{
    if (subtype != IEEE80211_SCAN_SUBTYPE_PROBE_RESP && subtype != IEEE80211_SCAN_SUBTYPE_BEACON)
        return false;
    // The latest frame may carry an appended kept element, which ie_len counts. own_ie_len is used
    // here so that the caller gets the length of the frame's own elements.
    if (subtype == se->se_subtype) {
        *ies = se->se_frame.buf ? se->se_frame.ie : nullptr;
        *len = se->se_frame.buf ? se->se_frame.own_ie_len : 0;
    } else {
        // The length test keeps the unsigned subtraction below from wrapping. The 12 bytes are the
        // time stamp (8), interval (2) and capability (2): a body of 12 gives a pointer and length
        // 0, one of 11 gives null and 0.
        const bool has = se->se_other.buf && se->se_other.len >= SCAN_ENTRY_FIXED_LEN;
        *ies = has ? se->se_other.buf + SCAN_ENTRY_FIXED_LEN : nullptr;
        *len = has ? se->se_other.len - SCAN_ENTRY_FIXED_LEN : 0;
    }
    // True means only that the subtype is a known one. If no frame of that kind is stored, the
    // result is still true, with a null pointer and length 0.
    return true;
}

} // namespace

// ---- References and the entry lock -----------------------------------------------------------
// The count itself never stops: a ceiling would let more than 255 holders
// drive it to 0 and free the entry under them. Only the reported value
// stops at 255.
UCHAR ieee80211_scan_entry_add_reference(ieee80211_scan_entry *se, const char *, int)
{
    // The returned value comes from the atomic increment itself, not from a second read that
    // another thread could have changed. The name and line arguments are ignored.
    const LONG n = InterlockedIncrement(&se->se_refcount);
    return static_cast<UCHAR>(n > IEEE80211_SCAN_REFCOUNT_REPORT_MAX ? IEEE80211_SCAN_REFCOUNT_REPORT_MAX : n);
}

// Drops one reference but never takes the count below 0, and frees nothing when it gets there. A
// return of 0 means either that the last reference went or that there was none to drop.
UCHAR ieee80211_scan_entry_remove_reference(ieee80211_scan_entry *se, const char *, int)
{
    // A plain decrement could not refuse to go below 0, so the count is read, tested and swapped,
    // and the round is repeated if another thread got in between.
    for (;;) {
        // Exchanging 0 for 0 changes nothing, which makes this an atomic read of the count.
        const LONG cur = InterlockedCompareExchange(&se->se_refcount, 0, 0);
        if (cur <= 0)
            return 0;
        // Succeeds only if the count is still the one tested. If two threads both read 2, one
        // stores 1; the other fails here, reads 1 and then stores 0.
        if (InterlockedCompareExchange(&se->se_refcount, cur - 1, cur) == cur) {
            // Worked out from the local value, because once the reference is dropped the entry may
            // no longer be there to read. A count going from 300 to 299 is reported as 255.
            const LONG n = cur - 1;
            return static_cast<UCHAR>(n > IEEE80211_SCAN_REFCOUNT_REPORT_MAX ? IEEE80211_SCAN_REFCOUNT_REPORT_MAX : n);
        }
    }
}

UCHAR wlan_scan_entry_add_reference(ieee80211_scan_entry *se, const char *func, int line)
{
    return ieee80211_scan_entry_add_reference(se, func, line);
}
UCHAR wlan_scan_entry_remove_reference(ieee80211_scan_entry *se, const char *func, int line)
{
    return ieee80211_scan_entry_remove_reference(se, func, line);
}

// A momentary value: other holders can change the count before the caller looks at it. 255 stands
// for 255 or more.
UCHAR ieee80211_scan_entry_refcount(const ieee80211_scan_entry *se)
{
    const LONG n = se->se_refcount;
    return static_cast<UCHAR>(n > IEEE80211_SCAN_REFCOUNT_REPORT_MAX ? IEEE80211_SCAN_REFCOUNT_REPORT_MAX : n);
}

// The lock keeps the fields steady but does not keep the entry alive; that takes a reference, and
// the count changes without this lock.
void ieee80211_scan_entry_lock(ieee80211_scan_entry *se) { qfw_os_spin_lock(&se->se_lock); }
void ieee80211_scan_entry_unlock(ieee80211_scan_entry *se) { qfw_os_spin_unlock(&se->se_lock); }
void wlan_scan_entry_lock(ieee80211_scan_entry *se) { ieee80211_scan_entry_lock(se); }
void wlan_scan_entry_unlock(ieee80211_scan_entry *se) { ieee80211_scan_entry_unlock(se); }

// ---- Getters -----------------------------------------------------------------------------------
const UCHAR *ieee80211_scan_entry_macaddr(const ieee80211_scan_entry *se) { return se->se_macaddr; }
// Lends the entry's own six bytes, so the pointer lasts no longer than the entry.
const UCHAR *ieee80211_scan_entry_bssid(const ieee80211_scan_entry *se) { return se->se_bssid; }
USHORT ieee80211_scan_entry_capinfo(const ieee80211_scan_entry *se) { return se->se_capinfo; }
USHORT ieee80211_scan_entry_beacon_interval(const ieee80211_scan_entry *se) { return se->se_intval; }
UCHAR ieee80211_scan_entry_erpinfo(const ieee80211_scan_entry *se) { return se->se_erp; }

// Looks first at the SSID element as received, then at an SSID given by hand. The bytes carry no
// terminator, so the caller must go by *len, which has to be a valid pointer here.
const UCHAR *ieee80211_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len)
{
    if (se->se_ssid_ie[1]) {
        *len = se->se_ssid_ie[1];
        // Skips the id and length bytes: an SSID of 5 bytes sits at offsets 2 to 6.
        return se->se_ssid_ie + 2;
    }
    // Reached when the received element is empty, as in an entry built outside the table for a
    // node set-up.
    if (se->se_ssid && se->se_ssid_len) {
        *len = se->se_ssid_len;
        return se->se_ssid;
    }
    *len = 0;
    return nullptr;
}

ieee80211_channel *ieee80211_scan_entry_channel(const ieee80211_scan_entry *se) { return se->se_chan; }
ULONGLONG ieee80211_scan_entry_tsf(const ieee80211_scan_entry *se) { return se->se_tsf; }
int ieee80211_scan_entry_is_ess(const ieee80211_scan_entry *se) { return (se->se_capinfo & SCAN_ENTRY_CAP_ESS) ? 1 : 0; }
int ieee80211_scan_entry_privacy(const ieee80211_scan_entry *se)
{
    return (se->se_capinfo & SCAN_ENTRY_CAP_PRIVACY) ? 1 : 0;
}

// Turns the average from 1/128 dB into whole dB, rounded to the nearest with halves going up. An
// average of 4040 gives 31 with remainder 72, hence 32; -200 gives -2 with remainder 56 and stays
// -2.
UCHAR ieee80211_scan_entry_rssi(const ieee80211_scan_entry *se)
{
    const LONG avg = se->se_avgrssi;
    // No sample yet is reported as 0, the same value that averages from -64 to 63 round to, so 0
    // alone does not tell the two apart.
    if (avg == IEEE80211_SCAN_RSSI_NONE)
        return 0;
    // Floor division, so a negative average rounds as its positive twin.
    LONG q = avg >= 0 ? avg / 128 : -((-avg + 127) / 128);
    // Because q was rounded down, the remainder lies in 0 to 127 for either sign, and one test
    // against 64 is enough.
    const LONG r = avg - q * 128;
    if (r >= 64)
        ++q;
    // The no-sample mark is also kept out of the rounded result; averages from 37696 to 37823
    // would round to 295.
    if (q == IEEE80211_SCAN_RSSI_NONE)
        return 0;
    // Keeps the low byte, so -2 leaves as 0xFE and reads as -2 again only when taken as a signed
    // byte.
    return static_cast<UCHAR>(q & 0xFF);
}

// Time since the latest frame of either kind. Unsigned subtraction survives the wrap of the 32-bit
// clock: a stamp of 0xFFFFFF00 read at 0x100 gives 0x200, or 512 ms. A stamp of 0 makes the age
// equal to the uptime.
ULONG ieee80211_scan_entry_age(const ieee80211_scan_entry *se) { return scan_entry_now32() - se->se_timestamp; }

ULONG ieee80211_scan_entry_specific_frame_timestamp(const ieee80211_scan_entry *se, ULONG subtype)
{
    ULONG t = 0;
    // 0 stands for an unknown subtype as well as for a stamp that was reset.
    return scan_entry_kind_time(se, subtype, &t) ? t : 0;
}

ULONG ieee80211_scan_entry_specific_frame_age(const ieee80211_scan_entry *se, ULONG subtype)
{
    // With a stamp of 0 the age becomes the whole uptime, so an unknown subtype looks very old
    // instead of raising an error.
    return scan_entry_now32() - ieee80211_scan_entry_specific_frame_timestamp(se, subtype);
}

// Lends the whole latest body, fixed fields included, which may be a probe response despite the
// name. Length and pointer are read separately, so an update in between could pair one frame's
// length with another's bytes unless the entry lock is held.
const UCHAR *ieee80211_scan_entry_beacon_data(const ieee80211_scan_entry *se, USHORT *len)
{
    *len = se->se_frame.len;
    return se->se_frame.buf;
}
USHORT ieee80211_scan_entry_beacon_len(const ieee80211_scan_entry *se) { return se->se_frame.len; }
// The length counts an appended kept element too, so it can exceed what the per-kind calls report
// for the same frame.
const UCHAR *ieee80211_scan_entry_ie_data(const ieee80211_scan_entry *se, USHORT *len)
{
    *len = se->se_frame.ie_len;
    return se->se_frame.ie;
}
USHORT ieee80211_scan_entry_ie_len(const ieee80211_scan_entry *se) { return se->se_frame.ie_len; }

// This and the element getters after it return the slot as it stands, null or a pointer into
// stored bytes. Test for null, and do not expect the bytes to stay the same once a newer frame is
// stored.
const UCHAR *ieee80211_scan_entry_tim(const ieee80211_scan_entry *se) { return se->se_tim; }
const UCHAR *ieee80211_scan_entry_country(const ieee80211_scan_entry *se) { return se->se_country; }
const UCHAR *ieee80211_scan_entry_rates(const ieee80211_scan_entry *se) { return se->se_rates; }
const UCHAR *ieee80211_scan_entry_xrates(const ieee80211_scan_entry *se) { return se->se_xrates; }
const UCHAR *ieee80211_scan_entry_csa(const ieee80211_scan_entry *se) { return se->se_csa; }
const UCHAR *ieee80211_scan_entry_xcsa(const ieee80211_scan_entry *se) { return se->se_xcsa; }
const UCHAR *ieee80211_scan_entry_wpa(const ieee80211_scan_entry *se) { return se->se_wpa; }
const UCHAR *ieee80211_scan_entry_rsn(const ieee80211_scan_entry *se) { return se->se_rsn; }
const UCHAR *ieee80211_scan_entry_wmeinfo(const ieee80211_scan_entry *se) { return se->se_wmeinfo; }
const UCHAR *ieee80211_scan_entry_wmeparam(const ieee80211_scan_entry *se) { return se->se_wmeparam; }
const UCHAR *ieee80211_scan_entry_quiet(const ieee80211_scan_entry *se) { return se->se_quiet; }
const UCHAR *ieee80211_scan_entry_htcap(const ieee80211_scan_entry *se) { return se->se_htcap; }
const UCHAR *ieee80211_scan_entry_htinfo(const ieee80211_scan_entry *se) { return se->se_htinfo; }
const UCHAR *ieee80211_scan_entry_wapi(const ieee80211_scan_entry *se) { return se->se_wapi; }
const UCHAR *ieee80211_scan_entry_ccx_ie(const ieee80211_scan_entry *se) { return se->se_ccx; }
const UCHAR *ieee80211_scan_entry_wyn_ext(const ieee80211_scan_entry *se) { return se->se_wyn_ext; }
// Goes by the presence of the P2P element; se_p2p_device is not consulted.
int ieee80211_scan_entry_is_p2p(const ieee80211_scan_entry *se) { return se->se_p2p ? 1 : 0; }
ULONG ieee80211_scan_entry_phymode(const ieee80211_scan_entry *se) { return se->se_phymode; }
ULONG ieee80211_scan_entry_assoc_cost(const ieee80211_scan_entry *se) { return se->se_assoc_cost; }
ULONG ieee80211_scan_entry_assoc_state(const ieee80211_scan_entry *se) { return se->se_assoc_state; }
ULONGLONG ieee80211_scan_entry_assoc_time(const ieee80211_scan_entry *se) { return se->se_assoc_time; }
ULONGLONG ieee80211_scan_entry_bad_ap_time(const ieee80211_scan_entry *se) { return se->se_bad_ap_time; }
ULONG ieee80211_scan_entry_bad_ap_flags(const ieee80211_scan_entry *se) { return se->se_bad_ap_flags; }
UCHAR ieee80211_scan_entry_assoc_fail_flag(const ieee80211_scan_entry *se) { return se->se_assoc_fail; }
ULONGLONG ieee80211_scan_entry_assoc_fail_time(const ieee80211_scan_entry *se) { return se->se_assoc_fail_time; }
// Says that a start time is recorded, not that the penalty is still running: the duration is not
// looked at here.
int ieee80211_scan_entry_has_penalty(const ieee80211_scan_entry *se) { return se->se_penalty ? 1 : 0; }
ULONG ieee80211_scan_entry_rank(const ieee80211_scan_entry *se) { return se->se_rank; }
ULONG ieee80211_scan_entry_channel_load(const ieee80211_scan_entry *se) { return se->se_chan_load; }

// ---- Setters -----------------------------------------------------------------------------------
void ieee80211_scan_entry_set_assoc_cost(ieee80211_scan_entry *se, ULONG v) { se->se_assoc_cost = v; }
void ieee80211_scan_entry_set_assoc_state(ieee80211_scan_entry *se, ULONG v) { se->se_assoc_state = v; }
void ieee80211_scan_entry_set_assoc_time(ieee80211_scan_entry *se, ULONGLONG v) { se->se_assoc_time = v; }
void ieee80211_scan_entry_set_bad_ap_time(ieee80211_scan_entry *se, ULONGLONG v) { se->se_bad_ap_time = v; }
void ieee80211_scan_entry_set_bad_ap_flags(ieee80211_scan_entry *se, ULONG v) { se->se_bad_ap_flags = v; }
// Keeps only the low 8 bits of the value.
void ieee80211_scan_entry_set_assoc_fail_flag(ieee80211_scan_entry *se, ULONG v)
{
    se->se_assoc_fail = static_cast<UCHAR>(v);
}
void ieee80211_scan_entry_set_assoc_fail_time(ieee80211_scan_entry *se, ULONGLONG v) { se->se_assoc_fail_time = v; }
// A time of 0 clears the penalty as seen by ieee80211_scan_entry_has_penalty. The two fields are
// written one after the other, so a reader of both needs the entry lock.
void ieee80211_scan_entry_set_penalty(ieee80211_scan_entry *se, ULONGLONG time, ULONG durationMs)
{
    se->se_penalty = time;
    se->se_penalty_duration = durationMs;
}
void ieee80211_scan_entry_set_rank(ieee80211_scan_entry *se, ULONG v) { se->se_rank = v; }
void ieee80211_scan_entry_set_channel_load(ieee80211_scan_entry *se, ULONG v) { se->se_chan_load = v; }
// Makes both frames look as old as the uptime while leaving their bytes and the subtype in place,
// so they can still be read. Both stamps must go, or the per-kind age would still show one frame
// as recent.
void ieee80211_scan_entry_reset_timestamp(ieee80211_scan_entry *se)
{
    se->se_timestamp = 0;
    se->se_other_time = 0;
}

// ---- Specific frames ---------------------------------------------------------------------------
int ieee80211_scan_specific_frame_ie_len(const ieee80211_scan_entry *se, ULONG subtype, ULONG *len)
{
    const UCHAR *ies = nullptr;
    ULONG n = 0;
    // On a bad subtype *len is left untouched. A known subtype without a stored frame is a success
    // with length 0.
    if (!scan_entry_kind_ies(se, subtype, &ies, &n))
        return IEEE80211_SCAN_E_BADSUBTYPE;
    *len = n;
    return 0;
}

// Called once with a null buffer to learn the size, then with a buffer whose size is in *len. The
// frame can be replaced between the two calls, so the second may still find the buffer too small.
int ieee80211_scan_specific_frame_copy_ie_data(const ieee80211_scan_entry *se, ULONG subtype, UCHAR *buf,
                                               USHORT *len)
{
    const UCHAR *ies = nullptr;
    ULONG n = 0;
    if (!scan_entry_kind_ies(se, subtype, &ies, &n))
        return IEEE80211_SCAN_E_BADSUBTYPE;
    // The incoming *len is not read on this path, so it need not be set for a size query.
    if (!buf) {
        *len = static_cast<USHORT>(n);
        return 0;
    }
    // Nothing is copied in part: with 200 bytes stored and room for 100, *len becomes 0. The code
    // equals that of a bad subtype, but there *len keeps its value.
    if (*len < n) {
        *len = 0;
        return IEEE80211_SCAN_E_BADSUBTYPE;
    }
    // With no elements the source may be null, which memcpy must not be given even for 0 bytes.
    if (n)
        std::memcpy(buf, ies, n);
    *len = static_cast<USHORT>(n);
    return 0;
}

int wlan_scan_specific_frame_ie_len(const ieee80211_scan_entry *se, ULONG subtype, ULONG *len)
{
    return ieee80211_scan_specific_frame_ie_len(se, subtype, len);
}
int wlan_scan_specific_frame_copy_ie_data(const ieee80211_scan_entry *se, ULONG subtype, UCHAR *buf, USHORT *len)
{
    return ieee80211_scan_specific_frame_copy_ie_data(se, subtype, buf, len);
}

// The result is 0 in every case, so the caller has to test out->present. The record is cleared
// first and stays all zero when there is nothing to report.
int ieee80211_scan_entry_p2p_info(const ieee80211_scan_entry *se, wlan_scan_entry_p2p_info_rec *out)
{
    *out = wlan_scan_entry_p2p_info_rec{};
    // Both are needed: an element without a valid device address counts as not present.
    if (se->se_p2p && se->se_p2p_addr_valid) {
        out->present = 1;
        out->chan = se->se_chan;
        std::memcpy(out->dev_addr, se->se_p2p_addr, 6);
    }
    return 0;
}

// ---- Interface forms ---------------------------------------------------------------------------
const UCHAR *wlan_scan_entry_macaddr(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_macaddr(se); }
const UCHAR *wlan_scan_entry_bssid(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_bssid(se); }
const UCHAR *wlan_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len)
{
    // The inner form writes through len without testing it, so the null check has to come first.
    if (!len)
        return nullptr;
    return ieee80211_scan_entry_ssid(se, len);
}
ieee80211_channel *wlan_scan_entry_channel(const ieee80211_scan_entry *se) { return se->se_chan; }
ULONG wlan_scan_entry_phymode(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_phymode(se); }
USHORT wlan_scan_entry_beacon_interval(const ieee80211_scan_entry *se)
{
    return ieee80211_scan_entry_beacon_interval(se);
}
USHORT wlan_scan_entry_capinfo(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_capinfo(se); }
int wlan_scan_entry_is_ess(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_is_ess(se); }
UCHAR wlan_scan_entry_rssi(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_rssi(se); }
// Writes the low byte first whatever the host's byte order: 0x0102030405060708 starts with 08 and
// ends with 01. The caller supplies room for 8 bytes.
void wlan_scan_entry_tsf(const ieee80211_scan_entry *se, UCHAR *tsf8)
{
    for (int i = 0; i < 8; ++i)
        tsf8[i] = static_cast<UCHAR>(se->se_tsf >> (8 * i));
}
ULONG wlan_scan_entry_age(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_age(se); }
ULONG wlan_scan_entry_specific_frame_age(const ieee80211_scan_entry *se, ULONG subtype)
{
    return ieee80211_scan_entry_specific_frame_age(se, subtype);
}
USHORT wlan_scan_entry_beacon_len(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_beacon_len(se); }
USHORT wlan_scan_entry_ie_len(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_ie_len(se); }
const UCHAR *wlan_scan_entry_ccx_ie(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_ccx_ie(se); }
ULONG wlan_scan_entry_assoc_cost(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_assoc_cost(se); }
ULONG wlan_scan_entry_assoc_state(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_assoc_state(se); }
ULONGLONG wlan_scan_entry_assoc_time(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_assoc_time(se); }
ULONGLONG wlan_scan_entry_bad_ap_time(const ieee80211_scan_entry *se)
{
    return ieee80211_scan_entry_bad_ap_time(se);
}
ULONG wlan_scan_entry_bad_ap_flags(const ieee80211_scan_entry *se) { return ieee80211_scan_entry_bad_ap_flags(se); }
void wlan_scan_entry_set_assoc_cost(ieee80211_scan_entry *se, ULONG v) { ieee80211_scan_entry_set_assoc_cost(se, v); }
void wlan_scan_entry_set_assoc_state(ieee80211_scan_entry *se, ULONG v)
{
    ieee80211_scan_entry_set_assoc_state(se, v);
}
void wlan_scan_entry_set_assoc_time(ieee80211_scan_entry *se, ULONGLONG v)
{
    ieee80211_scan_entry_set_assoc_time(se, v);
}
void wlan_scan_entry_set_bad_ap_time(ieee80211_scan_entry *se, ULONGLONG v)
{
    ieee80211_scan_entry_set_bad_ap_time(se, v);
}
void wlan_scan_entry_set_bad_ap_flags(ieee80211_scan_entry *se, ULONG v)
{
    ieee80211_scan_entry_set_bad_ap_flags(se, v);
}
void wlan_scan_entry_set_assoc_fail_flag(ieee80211_scan_entry *se, ULONG v)
{
    ieee80211_scan_entry_set_assoc_fail_flag(se, v);
}
void wlan_scan_entry_set_assoc_fail_time(ieee80211_scan_entry *se, ULONGLONG v)
{
    ieee80211_scan_entry_set_assoc_fail_time(se, v);
}
void wlan_scan_entry_reset_timestamp(ieee80211_scan_entry *se) { ieee80211_scan_entry_reset_timestamp(se); }

// Copies the whole latest body, fixed fields included, with the same size query by null buffer as
// the element copies.
int wlan_scan_entry_copy_beacon_data(const ieee80211_scan_entry *se, UCHAR *buf, USHORT *len)
{
    const USHORT n = se->se_frame.len;
    if (!buf) {
        *len = n;
        return 0;
    }
    // Here *len keeps the caller's value on failure, whereas wlan_scan_entry_copy_ie_data sets it
    // to 0. To learn the needed size, ask again with a null buffer.
    if (*len < n)
        return IEEE80211_SCAN_E_INVAL;
    if (n)
        std::memcpy(buf, se->se_frame.buf, n);
    *len = n;
    return 0;
}

// Copies the elements of the latest frame including an appended kept element, which
// wlan_scan_specific_frame_copy_ie_data leaves out.
int wlan_scan_entry_copy_ie_data(const ieee80211_scan_entry *se, UCHAR *buf, USHORT *len)
{
    const USHORT n = se->se_frame.ie_len;
    if (!buf) {
        *len = n;
        return 0;
    }
    if (*len < n) {
        *len = 0;
        return IEEE80211_SCAN_E_INVAL;
    }
    if (n)
        std::memcpy(buf, se->se_frame.ie, n);
    *len = n;
    return 0;
}

// Fills four bytes: three country characters and a terminating 0. On failure nothing is written to
// out4.
int wlan_scan_entry_country(const ieee80211_scan_entry *se, UCHAR *out4)
{
    if (!out4)
        return IEEE80211_SCAN_E_INVAL;
    const UCHAR *c = se->se_country;
    // The three country characters must lie inside the element.
    if (!c || c[1] < 3)
        return IEEE80211_SCAN_E_NOMEM;
    // The characters follow the id and length bytes, hence the offset of 2.
    std::memcpy(out4, c + 2, 3);
    out4[3] = 0;
    return 0;
}

// Parses the stored RSN element anew on each call, and writes *caps only when that succeeds. A
// missing element and one that fails to parse give the same code.
int wlan_scan_entry_rsn_capabilities(ieee80211vap *vap, const ieee80211_scan_entry *se, USHORT *caps)
{
    if (!se->se_rsn)
        return IEEE80211_SCAN_E_UNSUCCESSFUL;
    ieee80211_rsn_info rsn{};
    if (ieee80211_parse_rsn(vap, se->se_rsn, &rsn) != 0)
        return IEEE80211_SCAN_E_UNSUCCESSFUL;
    *caps = rsn.caps;
    return 0;
}

int wlan_scan_entry_p2p_info(const ieee80211_scan_entry *se, wlan_scan_entry_p2p_info_rec *out)
{
    return ieee80211_scan_entry_p2p_info(se, out);
}

// ---- Node set-up helpers ----------------------------------------------------------------------
int ieee80211_scan_entry_ssid_match(const ieee80211_scan_entry *se, const ieee80211_node *ni)
{
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    // An entry without an SSID gives nothing to compare, so it fits any node.
    if (!ssid)
        return 1;
    // Never past the node's SSID buffer.
    if (len > IEEE80211_NWID_LEN)
        return 0;
    // Compares only the entry's length, so an entry with "cafe" also matches a node with
    // "cafe-guest".
    return std::memcmp(ssid, ni->essid, len) == 0 ? 1 : 0;
}

int ieee80211_scan_entry_phymode_match(const ieee80211_scan_entry *se, const ieee80211_node *ni)
{
    const ieee80211_channel *c = ni->chan;
    // A node with no channel, or with the any-channel placeholder, has no definite phy mode to
    // compare, so it is turned down before the mode is asked for.
    if (!c || c == ieee80211_chan_anyc())
        return 0;
    return se->se_phymode == wlan_channel_phymode(c) ? 1 : 0;
}
