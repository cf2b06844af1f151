// The per-vap scan table: entries per transmitter and SSID, found through
// 32 chains keyed on the last MAC byte, updated from every beacon and probe
// response heard.
#include <cstring>
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

// The do/while wrapper makes the macro one statement, so it can stand in an unbraced if/else. The
// message arguments are evaluated only when debug bit 0x8 is set, so they must have no side
// effects. A null ic is accepted and prints nothing.
#define SCAN_NOTE(ic, ...)                                                                                             \
    do {                                                                                                               \
        if ((ic) && ((ic)->ic_debug_mask & 0x8))                                                                       \
            ieee80211com_note((ic), __VA_ARGS__);                                                                      \
    } while (0)

namespace {

// Length of the 802.11 management header. The transmitter address is read at offset 10 and the
// BSSID at offset 16, both inside it.
constexpr ULONG SCAN_HDR_LEN = 24;
// Bytes ahead of the first element in a beacon or probe response body: 8 of timestamp, 2 of beacon
// interval, 2 of capability.
constexpr ULONG SCAN_FIXED_LEN = 12;
// After a longer gap than this without a sample, the average restarts from the new sample instead
// of blending with stale history.
constexpr ULONG SCAN_RSSI_RESET_MS = 5000;
// Weaker samples stay out of the running average, though they are still recorded as the latest
// reading.
constexpr LONG SCAN_RSSI_FLOOR = -20;
// A buffer that must grow is replaced by one of this size, so each frame
// buffer of an entry is replaced at most once for ordinary frames.
constexpr ULONG SCAN_BUF_MAX = 2312 + IEEE80211_SCAN_KEEP_WPS_SIZE;
// Capability bit 1 marks an ad hoc network (IBSS), whose BSSID may change while the entry stays
// the same.
constexpr USHORT SCAN_CAP_IBSS = 0x0002;

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// Pairs a pointer the parser set into the received frame with the entry's pointer for the same
// element. ieee80211_scan_entry_update walks these pairs to move each pointer over to the entry's
// own copy of the frame.
struct scan_slot_map {
    const UCHAR *ieee80211_beacon_ie_list::*from;
    const UCHAR *ieee80211_scan_entry::*to;
    bool body; // the parse keeps the element's body
};
// The first 25 slots of the parse, in order (wps_kept is the entry's own).
const scan_slot_map SCAN_SLOTS[] = {
    {&ieee80211_beacon_ie_list::tim, &ieee80211_scan_entry::se_tim, false},
    {&ieee80211_beacon_ie_list::country, &ieee80211_scan_entry::se_country, false},
    {&ieee80211_beacon_ie_list::ssid, &ieee80211_scan_entry::se_ssid_el, false},
    {&ieee80211_beacon_ie_list::rates, &ieee80211_scan_entry::se_rates, false},
    {&ieee80211_beacon_ie_list::xrates, &ieee80211_scan_entry::se_xrates, false},
    {&ieee80211_beacon_ie_list::csa, &ieee80211_scan_entry::se_csa, false},
    {&ieee80211_beacon_ie_list::xcsa, &ieee80211_scan_entry::se_xcsa, false},
    {&ieee80211_beacon_ie_list::wpa, &ieee80211_scan_entry::se_wpa, false},
    {&ieee80211_beacon_ie_list::wps, &ieee80211_scan_entry::se_wps, false},
    {&ieee80211_beacon_ie_list::rsn, &ieee80211_scan_entry::se_rsn, false},
    {&ieee80211_beacon_ie_list::wps_any, &ieee80211_scan_entry::se_wps_any, false},
    {&ieee80211_beacon_ie_list::wmeinfo, &ieee80211_scan_entry::se_wmeinfo, false},
    {&ieee80211_beacon_ie_list::wmeparam, &ieee80211_scan_entry::se_wmeparam, false},
    {&ieee80211_beacon_ie_list::quiet, &ieee80211_scan_entry::se_quiet, false},
    {&ieee80211_beacon_ie_list::htcap, &ieee80211_scan_entry::se_htcap, true},
    {&ieee80211_beacon_ie_list::htinfo, &ieee80211_scan_entry::se_htinfo, true},
    {&ieee80211_beacon_ie_list::wyn, &ieee80211_scan_entry::se_wyn, false},
    {&ieee80211_beacon_ie_list::ccx_type1, &ieee80211_scan_entry::se_ccx_type1, false},
    {&ieee80211_beacon_ie_list::wyn_ext, &ieee80211_scan_entry::se_wyn_ext, false},
    {&ieee80211_beacon_ie_list::ccx, &ieee80211_scan_entry::se_ccx, false},
    {&ieee80211_beacon_ie_list::vendor, &ieee80211_scan_entry::se_vendor, false},
    {&ieee80211_beacon_ie_list::bssload, &ieee80211_scan_entry::se_bssload, false},
    {&ieee80211_beacon_ie_list::wapi, &ieee80211_scan_entry::se_wapi, false},
    {&ieee80211_beacon_ie_list::p2p, &ieee80211_scan_entry::se_p2p, false},
    {&ieee80211_beacon_ie_list::hs20, &ieee80211_scan_entry::se_hs20, false},
};
// Catches a row dropped or added by mistake, since a missing slot would otherwise just never be
// updated.
static_assert(sizeof(SCAN_SLOTS) / sizeof(SCAN_SLOTS[0]) == 25, "25 slots come from the parse");

// An SSID counts as hidden in three forms: no element, length 0, or a length whose bytes are all
// zero, such as 00 05 00 00 00 00 00.
bool scan_ssid_hidden(const UCHAR *ie)
{
    if (!ie || ie[1] == 0)
        return true;
    for (UCHAR i = 0; i < ie[1]; ++i)
        if (ie[2 + i])
            return false;
    return true;
}

// Lengths are compared first, so memcmp reads no further than both elements reach. Neither pointer
// may be null.
bool scan_ssid_equal(const UCHAR *a, const UCHAR *b)
{
    return a[1] == b[1] && std::memcmp(a + 2, b + 2, a[1]) == 0;
}

// Matches only the bare 7-byte P2P wildcard name. A group's own SSID such as "DIRECT-ab" has
// length 9 and does not match.
bool scan_ssid_is_direct(const UCHAR *ie)
{
    return ie && ie[1] == 7 && std::memcmp(ie + 2, "DIRECT-", 7) == 0;
}

bool scan_chan_valid(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }

// The channel record of the phy mode the BSS speaks on the parsed channel.
ieee80211_channel *scan_bss_channel(ieee80211com *ic, const scan_entry_parameters *p)
{
    ieee80211_channel *c = p->channel;
    if (!scan_chan_valid(c))
        return nullptr;
    // When the device has no record for that channel number in the BSS's phy mode, the parsed
    // channel itself is used, so a valid input never yields null.
    if (ieee80211_channel *f = ieee80211_find_dot11_channel(ic, wlan_channel_ieee(c), p->phymode))
        return f;
    return c;
}

// -1: no match; else the SSID-match flag.
int scan_match_ordinary(const ieee80211_scan_entry *se, const UCHAR *mac, const ieee80211_channel *chan,
                        const UCHAR *ssidIe)
{
    // The band is part of the identity: the same transmitter heard on 2.4 GHz and on 5 GHz gets
    // two entries. An entry or frame without a real channel matches nothing.
    if (std::memcmp(se->se_macaddr, mac, 6) != 0 || !scan_chan_valid(se->se_chan) || !scan_chan_valid(chan) ||
        !ieee80211_channel_same_band(se->se_chan, chan))
        return -1;
    // A frame with a hidden SSID matches each entry of this transmitter on the band: fully (1) if
    // the entry is hidden too, only loosely (0) if it has a name. With 0 the update never replaces
    // the stored elements.
    if (scan_ssid_hidden(ssidIe))
        return scan_ssid_hidden(se->se_ssid_ie) ? 1 : 0;
    // A named frame does not match a hidden entry, so the name gets an entry of its own beside the
    // hidden one.
    return scan_ssid_equal(se->se_ssid_ie, ssidIe) ? 1 : -1;
}

int ieee80211_is_p2p_scan_entry_match(ieee80211com *ic, const ieee80211_scan_entry *se, const UCHAR *mac,
                                      const UCHAR *ssidIe)
{
    // Unlike the ordinary match, the channel plays no part here, so a P2P peer keeps its entry
    // when it changes band.
    if (std::memcmp(se->se_macaddr, mac, 6) != 0)
        return -1;
    if (se->se_ssid_ie[1] == 0 || !ssidIe) {
        SCAN_NOTE(ic, "%s: Reject P2P entry: NULL SSID: MAC[%02x:%02x:%02x:%02x:%02x:%02x], beacon_ssid_ie=0x%p, se_ssid[1]=%d\n",
                  __func__, MAC_ARGS(mac), static_cast<const void *>(ssidIe), se->se_ssid_ie[1]);
        return -1;
    }
    if (scan_ssid_equal(se->se_ssid_ie, ssidIe))
        return 1;
    // The same transmitter now uses another real name. Returning 0 makes the update age the old
    // entry out, unless it is a home BSS, while the caller creates an entry for the new name.
    // Entries made from a wildcard probe response, and frames carrying the wildcard, are excluded.
    if (!se->se_p2p_device && !scan_ssid_is_direct(ssidIe)) {
        SCAN_NOTE(ic, "%s: P2P GO has changed SSID: MAC[%02x:%02x:%02x:%02x:%02x:%02x]\n", __func__, MAC_ARGS(mac));
        return 0;
    }
    return -1;
}

// The BSS of every vap of the device, as ieee80211_mlme_is_bss_in_use
// judges it.
int scan_home_snapshot(ieee80211com *ic, ieee80211_scan_home *out)
{
    // Works in two passes: the first collects a referenced BSS node per vap, the second copies the
    // identities out without holding ic_lock.
    ieee80211_node *nodes[IEEE80211_SCAN_MAX_HOME] = {};
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *v = ic->ic_vaps; v && n < IEEE80211_SCAN_MAX_HOME; v = v->vap_next) {
        if (ieee80211_vap_is_deleted(v))
            continue;
        // ic_lock is released around the call that takes the node reference and is held again
        // before the list walk goes on.
        qfw_os_spin_unlock(&ic->ic_lock);
        ieee80211_node *bss = ieee80211_ref_bss_node(v);
        qfw_os_spin_lock(&ic->ic_lock);
        if (bss)
            nodes[n++] = bss;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    int k = 0;
    for (int i = 0; i < n; ++i) {
        ieee80211_node *ni = nodes[i];
        // Only a node that is still its vap's current BSS counts, and the length check keeps the
        // copy within 32 bytes. The result can therefore be smaller than the number of nodes
        // collected.
        if (ni->vap && ni->vap->vap_bss == ni && ni->esslen <= 32) {
            std::memcpy(out[k].bssid, ni->bssid, 6);
            out[k].esslen = ni->esslen;
            std::memcpy(out[k].essid, ni->essid, ni->esslen);
            ++k;
        }
        // The reference is dropped whether or not the node was counted.
        ieee80211_free_node(ni);
    }
    return k;
}

int scan_home_of_table(const ieee80211_scan_table *st, const ieee80211_scan_entry *se);

// 1 when the entry is the BSS of one of the device's vaps.
int scan_is_home(ieee80211vap *vap, const ieee80211_scan_entry *se)
{
    auto *st = static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap));
    // While ieee80211_scan_entry_add holds the table lock, the snapshot it took beforehand answers
    // the question. Outside that window the snapshot may be stale, so the live check is used.
    if (!st || !st->st_home_valid)
        return ieee80211_mlme_is_bss_in_use(vap->vap_ic, se);
    return scan_home_of_table(st, se);
}

// Puts the entry on two lists: at the tail of the table-wide list and at the head of its hash
// chain. Each prev field holds the address of the pointer that leads to the entry, so unlinking
// needs no special case for the first one. Takes no reference; the table's own is set at creation.
void scan_link(ieee80211_scan_table *st, ieee80211_scan_entry *se)
{
    se->se_list_next = nullptr;
    se->se_list_prev = st->st_last;
    *st->st_last = se;
    // st_last is the address of the final next pointer, or of st_first when the table is empty,
    // which makes appending a constant-time step.
    st->st_last = &se->se_list_next;
    // The mask needs a power-of-two chain count. With 32 chains, a last MAC byte of 0x45 gives
    // 0x45 & 31 = 5.
    ieee80211_scan_entry **head = &st->st_hash[se->se_macaddr[5] & (IEEE80211_SCAN_HASH_SIZE - 1)];
    se->se_hash_next = *head;
    if (*head)
        (*head)->se_hash_prev = &se->se_hash_next;
    se->se_hash_prev = head;
    *head = se;
    st->st_count++;
}

// Takes the entry off both lists but leaves its reference count alone and frees nothing; that is
// up to the caller.
void scan_unlink(ieee80211_scan_table *st, ieee80211_scan_entry *se)
{
    *se->se_list_prev = se->se_list_next;
    // If the entry was the last one, the tail must move back to its predecessor, or the next
    // append would write through a pointer inside a removed entry.
    if (se->se_list_next)
        se->se_list_next->se_list_prev = se->se_list_prev;
    else
        st->st_last = se->se_list_prev;
    *se->se_hash_prev = se->se_hash_next;
    if (se->se_hash_next)
        se->se_hash_next->se_hash_prev = se->se_hash_prev;
    se->se_list_next = se->se_hash_next = nullptr;
    se->se_list_prev = se->se_hash_prev = nullptr;
    st->st_count--;
}

// Zeroes the times without removing the entry. scan_make_room treats a zero timestamp as the
// greatest possible age, so such an entry is among the first to leave a full table.
void scan_age_out(ieee80211_scan_entry *se)
{
    se->se_timestamp = 0;
    se->se_other_time = 0;
}

// Resets the whole record after freeing, so that neither the buffer nor the element pointer into
// it can be used again through this frame.
void scan_free_frame(ieee80211_scan_frame *f)
{
    if (f->buf)
        OS_MEM_FREE(f->buf);
    *f = ieee80211_scan_frame{};
}

// A buffer that leaves the entry: freed at once when only the table holds
// the entry (new references are taken under the table lock), else kept
// until the entry is released. False when it can be neither.
bool scan_retire(ieee80211_scan_entry *se, UCHAR *old)
{
    if (!old)
        return true;
    if (se->se_refcount <= 1) {
        OS_MEM_FREE(old);
        return true;
    }
    // The first free slot takes the buffer; ieee80211_release_entry frees whatever is parked here.
    for (UCHAR *&r : se->se_retired)
        if (!r) {
            r = old;
            return true;
        }
    return false;
}

int scan_home_of_table(const ieee80211_scan_table *st, const ieee80211_scan_entry *se)
{
    // An entry without an SSID is never a home BSS. Both BSSID and SSID must agree, since one
    // BSSID alone does not identify the network a vap joined.
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    if (!ssid)
        return 0;
    for (int i = 0; i < st->st_nhome; ++i) {
        const ieee80211_scan_home &h = st->st_home[i];
        if (std::memcmp(h.bssid, se->se_bssid, 6) == 0 && h.esslen == len && std::memcmp(h.essid, ssid, len) == 0)
            return 1;
    }
    return 0;
}

// Makes room for an entry when the table is full: the least recently heard
// entry nobody references that is no vap's BSS leaves. False when none can.
bool scan_make_room(ieee80211_scan_table *st, ULONG now32)
{
    // Remembers candidates that turned out to be home entries so the next pass skips them. Each
    // try adds at most one, so eight slots suffice for eight tries. The caller must hold the table
    // lock and have filled st_home.
    ieee80211_scan_entry *home[8] = {};
    int nhome = 0;
    for (int tries = 0; tries < 8; ++tries) {
        ieee80211_scan_entry *victim = nullptr;
        ULONG victimAge = 0;
        for (ieee80211_scan_entry *se = st->st_first; se; se = se->se_list_next) {
            // A count of 1 is the table's own reference. Anything above it means someone else is
            // still using the entry.
            if (se->se_refcount != 1)
                continue;
            bool skip = false;
            for (int i = 0; i < nhome; ++i)
                skip = skip || home[i] == se;
            if (skip)
                continue;
            // Unsigned subtraction stays correct when the 32-bit clock wraps: now 0x10 and stamp
            // 0xFFFFFFF0 give an age of 0x20, or 32 ms.
            const ULONG age = se->se_timestamp ? now32 - se->se_timestamp : 0xFFFFFFFFu;
            // The strict comparison keeps the earlier entry on a tie, which is the one added to
            // the table first.
            if (!victim || age > victimAge) {
                victim = se;
                victimAge = age;
            }
        }
        if (!victim)
            return false;
        if (scan_home_of_table(st, victim)) {
            home[nhome++] = victim;
            continue;
        }
        scan_unlink(st, victim);
        // The table's reference has to go first, because ieee80211_release_entry refuses an entry
        // whose count is not zero.
        InterlockedDecrement(&victim->se_refcount);
        ieee80211_release_entry(st->st_ic, victim);
        return true;
    }
    return false;
}

// Carries one received frame through the walk over the device's vaps. The result is the entry of
// the last vap that stored it, together with its reference.
struct scan_all_vaps_arg {
    const UCHAR *frame;
    ULONG len;
    ULONG subtype;
    LONG rssi;
    ULONGLONG now;
    const scan_entry_parameters *p;
    ieee80211_scan_entry *result;
};

void scan_add_to_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<scan_all_vaps_arg *>(arg);
    // A frame sent on a channel other than the one it was heard on is kept out of the tables of
    // connected vaps.
    if (a->p->channel_mismatch && ieee80211_vap_is_connected(vap))
        return;
    auto *st = static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap));
    if (!st)
        return;
    // Each entry comes with a reference: only the last one's is handed on.
    if (ieee80211_scan_entry *se = ieee80211_scan_entry_add(vap, st, a->frame, a->len, a->subtype, a->rssi, a->now, a->p)) {
        if (a->result)
            ieee80211_scan_entry_remove_reference(a->result, __func__, __LINE__);
        a->result = se;
    }
}

} // namespace

// ---- Attach and detach ---------------------------------------------------------------------------
int ieee80211_scan_table_devattach(ieee80211com *, PVOID *table, PVOID)
{
    *table = nullptr;
    // No device-wide table exists; the real ones are made per vap in ieee80211_scan_table_vattach.
    return 0;
}

int ieee80211_scan_table_devdetach(PVOID *table)
{
    *table = nullptr;
    return 0;
}

int ieee80211_scan_table_vattach(ieee80211vap *vap, PVOID *table, PVOID osdev)
{
    if (*table)
        return IEEE80211_SCAN_E_EXISTS;
    auto *st = static_cast<ieee80211_scan_table *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_scan_table), 0));
    if (!st)
        return IEEE80211_SCAN_E_NOMEM;
    // Zeroing leaves the hash chains empty, the count at 0 and the home snapshot marked invalid.
    std::memset(static_cast<void *>(st), 0, sizeof *st);
    st->st_ic = vap ? vap->vap_ic : nullptr;
    st->st_osdev = osdev;
    qfw_os_spinlock_init(&st->st_lock);
    st->st_first = nullptr;
    // An empty list has its tail pointing at its head, which scan_link relies on for the first
    // entry.
    st->st_last = &st->st_first;
    *table = st;
    return 0;
}

int ieee80211_scan_table_vdetach(PVOID *table)
{
    auto *st = static_cast<ieee80211_scan_table *>(*table);
    if (!st)
        return IEEE80211_SCAN_E_EXISTS;
    // Frees the entries that only the table references, so the loop below meets just those still
    // held elsewhere.
    ieee80211_scan_table_flush(st);
    // What a holder still references is left to it rather than freed
    // under it.
    while (st->st_first)
        scan_unlink(st, st->st_first);
    OS_MEM_FREE(st);
    *table = nullptr;
    return 0;
}

// ---- Update ----------------------------------------------------------------------------------------
ieee80211_scan_entry *ieee80211_scan_table_update(ieee80211vap *vap, const UCHAR *frame, ULONG len, ULONG subtype,
                                                  ULONG rssi)
{
    return ieee80211_scan_table_update_on(vap, vap && vap->vap_ic ? vap->vap_ic->ic_curchan : nullptr, frame, len,
                                          subtype, rssi);
}

ieee80211_scan_entry *ieee80211_scan_table_update_on(ieee80211vap *vap, const ieee80211_channel *rxchan,
                                                     const UCHAR *frame, ULONG len, ULONG subtype, ULONG rssi)
{
    // Needs at least 24 + 12 = 36 bytes, so that the addresses and fixed fields can be read
    // without further checks.
    if (!vap || !frame || len < SCAN_HDR_LEN + SCAN_FIXED_LEN)
        return nullptr;
    auto *st = static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap));
    if (!st)
        return nullptr;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *mac = frame + 10;
    scan_entry_parameters p{};
    if (ieee80211_parse_beacon_on(vap, rxchan, frame + SCAN_HDR_LEN, frame, len - SCAN_HDR_LEN, subtype, &p) != 0) {
        SCAN_NOTE(ic, "%s: error parsing beacon MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    // Without a real channel the ordinary match could never succeed, and each further frame would
    // add another entry.
    if (!scan_chan_valid(p.channel)) {
        SCAN_NOTE(ic, "%s: error: no channel MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    if (p.channel_mismatch) {
        // A frame from a neighbouring channel is accepted only if that channel is active on this
        // device. The bitmap has one bit per channel number: 36 is byte 4, bit 4. The range check
        // keeps the index within 32 bytes.
        const int n = wlan_channel_ieee(p.channel);
        if (n < 0 || n > 255 || !(ic->ic_chan_active[n >> 3] & (1u << (n & 7))))
            return nullptr;
    }
    // A P2P entry without an SSID is rejected by its own match function, so storing such frames
    // would create a new entry each time.
    if (p.ie_list.p2p && (!p.ie_list.ssid || p.ie_list.ssid[1] == 0)) {
        SCAN_NOTE(ic, "%s: error: p2p must have ssid. MACADDR=" MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    // The value arrives unsigned but holds a signed number: 0xFFFFFFF6 is -10.
    const LONG signedRssi = static_cast<LONG>(rssi);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    const ieee80211_node *bss = vap->vap_bss;
    // A probe response from the vap's own BSS is offered to the tables of the device's other vaps
    // as well. The returned entry may then belong to another vap's table, and is null when no vap
    // stored the frame.
    if (subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP && bss && std::memcmp(frame + 16, bss->bssid, 6) == 0) {
        scan_all_vaps_arg a{frame, len, subtype, signedRssi, now, &p, nullptr};
        wlan_iterate_vap_list(ic, scan_add_to_vap, &a);
        return a.result;
    }
    return ieee80211_scan_entry_add(vap, st, frame, len, subtype, signedRssi, now, &p);
}

ieee80211_scan_entry *ieee80211_scan_entry_add(ieee80211vap *vap, ieee80211_scan_table *st, const UCHAR *frame,
                                               ULONG len, ULONG subtype, LONG rssi, ULONGLONG now,
                                               const scan_entry_parameters *p)
{
    // p must be the parse of this very frame, because its element pointers are later turned into
    // offsets within this body.
    if (!vap || !st || !frame || !p || len < SCAN_HDR_LEN + SCAN_FIXED_LEN)
        return nullptr;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *mac = frame + 10;
    const UCHAR *bssid = frame + 16;
    const UCHAR *body = frame + SCAN_HDR_LEN;
    const ULONG bodyLen = len - SCAN_HDR_LEN;
    const UCHAR *ssidIe = p->ie_list.ssid;
    ieee80211_channel *chan = scan_bss_channel(ic, p);
    ieee80211_scan_entry *found = nullptr;
    int isNew = 0;
    ieee80211_scan_home home[IEEE80211_SCAN_MAX_HOME] = {};
    // Taken before the table lock, so that ic_lock is not acquired here while st_lock is held.
    const int nhome = scan_home_snapshot(ic, home);

    qfw_os_spin_lock(&st->st_lock);
    std::memcpy(st->st_home, home, sizeof home);
    st->st_nhome = nhome;
    st->st_home_valid = 1;
    // The walk does not stop at the first match, since one frame can concern several entries. A
    // hidden beacon, for example, fully updates the hidden entry and loosely touches named entries
    // of the same transmitter.
    for (ieee80211_scan_entry *se = st->st_hash[mac[5] & (IEEE80211_SCAN_HASH_SIZE - 1)]; se; se = se->se_hash_next) {
        const int m = se->se_p2p ? ieee80211_is_p2p_scan_entry_match(ic, se, mac, ssidIe)
                                 : scan_match_ordinary(se, mac, chan, ssidIe);
        if (m < 0)
            continue;
        ieee80211_scan_entry_update(vap, se, bssid, m, p, body, bodyLen, subtype, rssi, now, st->st_osdev);
        if (m == 1)
            found = se;
    }
    // Loose matches do not count as found: a hidden beacon that met only named entries still gets
    // an entry of its own.
    if (!found) {
        ieee80211_scan_entry *se = nullptr;
        if (st->st_count < IEEE80211_SCAN_TABLE_MAX_ENTRIES || scan_make_room(st, static_cast<ULONG>(now)))
            se = ieee80211_create_new_scan_entry(vap, mac, ssidIe, chan, subtype, st->st_osdev);
        if (se) {
            // A new entry has the frame's own SSID, so it is updated as a full match and the frame
            // is stored.
            ieee80211_scan_entry_update(vap, se, bssid, 1, p, body, bodyLen, subtype, rssi, now, st->st_osdev);
            scan_link(st, se);
            found = se;
            isNew = 1;
        } else {
            SCAN_NOTE(ic, "%s: CANNOT CREATE SCAN ENTRY " MAC_FMT " current_time=%lu\n", __func__, MAC_ARGS(mac),
                      static_cast<unsigned long>(now));
        }
    }
    // Ends the snapshot's validity before the lock is released, so later checks do not rely on old
    // home data.
    st->st_home_valid = 0;
    // The listeners and the caller read the entry without the table's lock:
    // it is handed out with a reference, taken under the lock, so that a
    // flush on another thread meanwhile keeps it. The caller drops it.
    if (found)
        ieee80211_scan_entry_add_reference(found, __func__, __LINE__);
    qfw_os_spin_unlock(&st->st_lock);

    if (found) {
        // The handler tables change under the vap lock; each listener is
        // called without it.
        qfw_os_spin_lock(&vap->vap_lock);
        // The loop goes by index and reads the slot afresh under the lock each time, so tables may
        // change while a listener runs.
        for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
            const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
            PVOID arg = vap->vap_misc_args[i];
            if (!t || !t->slots[IEEE80211_MISC_SLOT_SCAN_ENTRY])
                continue;
            // The slot's own shape: (vap, argument, entry, new).
            auto fn = reinterpret_cast<ieee80211_misc_scan_entry_fn>(
                reinterpret_cast<void (*)()>(t->slots[IEEE80211_MISC_SLOT_SCAN_ENTRY]));
            qfw_os_spin_unlock(&vap->vap_lock);
            fn(vap, arg, found, isNew);
            qfw_os_spin_lock(&vap->vap_lock);
        }
        qfw_os_spin_unlock(&vap->vap_lock);
    }
    return found;
}

ieee80211_scan_entry *ieee80211_create_new_scan_entry(ieee80211vap *vap, const UCHAR *mac, const UCHAR *ssidIe,
                                                      ieee80211_channel *chan, ULONG subtype, PVOID osdev)
{
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    auto *se = static_cast<ieee80211_scan_entry *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_scan_entry), 0));
    if (!se) {
        SCAN_NOTE(ic, "%s: Failed to create scan entry: " MAC_FMT "\n", __func__, MAC_ARGS(mac));
        return nullptr;
    }
    std::memset(static_cast<void *>(se), 0, sizeof *se);
    qfw_os_spinlock_init(&se->se_lock);
    std::memcpy(se->se_macaddr, mac, 6);
    // An SSID longer than 32 bytes is not copied; the entry's SSID stays at length 0 and is
    // treated as hidden. The copy includes the 2-byte element header.
    if (ssidIe && ssidIe[1] <= 32)
        std::memcpy(se->se_ssid_ie, ssidIe, 2u + ssidIe[1]);
    // A probe response with the bare wildcard name comes from a P2P device rather than a group.
    // The flag keeps a later, different name from ageing this entry out.
    if (subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP && scan_ssid_is_direct(ssidIe))
        se->se_p2p_device = 1;
    se->se_chan = chan;
    // This is the table's own reference, which flush or scan_make_room later drops. The entry is
    // not yet on any list.
    se->se_refcount = 1;
    se->se_subtype = subtype;
    // Marks that there is no average yet, so the first sample is taken whole instead of being
    // blended with zero.
    se->se_avgrssi = IEEE80211_SCAN_RSSI_NONE;
    se->se_rssi = 0;
    return se;
}

// Applies a frame in stages. A loose match (ssidMatch 0) can at most age the entry out or, for a
// home BSS, refresh its times, basic parameters and signal. A full match goes on to store the
// frame and its elements. Null means bad arguments, an oversized frame or no buffer; by then the
// times and signal may already be updated.
ieee80211_scan_entry *ieee80211_scan_entry_update(ieee80211vap *vap, ieee80211_scan_entry *se, const UCHAR *bssid,
                                                  int ssidMatch, const scan_entry_parameters *p,
                                                  const UCHAR *body, ULONG bodyLen, ULONG subtype, LONG rssi,
                                                  ULONGLONG now, PVOID osdev)
{
    if (!vap || !se || !bssid || !p || !body || bodyLen < SCAN_FIXED_LEN)
        return nullptr;
    ieee80211com *ic = vap->vap_ic;
    const ULONG now32 = static_cast<ULONG>(now);
    ieee80211_channel *chan = scan_bss_channel(ic, p);
    // -1 means not yet determined. The home check runs on first need and its answer is reused for
    // the rest of the call.
    int home = -1;
    auto isHome = [&] {
        if (home < 0)
            home = scan_is_home(vap, se) ? 1 : 0;
        return home == 1;
    };
    auto ageOutUnlessHome = [&] {
        if (isHome()) {
            SCAN_NOTE(ic, "    **Home AP - Do Not Age Out**\n");
        } else {
            SCAN_NOTE(ic, "    **Aged Out**\n");
            scan_age_out(se);
        }
    };

    if (se->se_penalty && now - se->se_penalty >= se->se_penalty_duration)
        se->se_penalty = 0;

    // Compares channel numbers only. A different mode on the same number is not a move and is
    // handled further down.
    const bool chanChange =
        chan && scan_chan_valid(se->se_chan) && wlan_channel_ieee(chan) != wlan_channel_ieee(se->se_chan);
    // A loosely matching frame from another channel says nothing about this entry unless the BSSID
    // agrees. If it does, the BSS has moved away and the entry is aged out.
    if (chanChange && !ssidMatch) {
        if (std::memcmp(bssid, se->se_bssid, 6) != 0)
            return se;
        ageOutUnlessHome();
        return se;
    }
    const bool ibss = (p->capability_information & SCAN_CAP_IBSS) != 0;
    // An ad hoc or P2P entry whose name no longer matches describes a network that is gone, so it
    // is aged out rather than refreshed.
    if ((ibss || se->se_p2p) && !ssidMatch) {
        ageOutUnlessHome();
        return se;
    }
    if (ibss && std::memcmp(bssid, se->se_bssid, 6) != 0) {
        SCAN_NOTE(ic, "%s: IBSS BSSID " MAC_FMT " -> " MAC_FMT "\n", __func__, MAC_ARGS(se->se_bssid), MAC_ARGS(bssid));
        std::memcpy(se->se_bssid, bssid, 6);
    }
    // A hidden frame does not keep a named entry fresh, unless that entry is a home BSS.
    if (!ssidMatch && !isHome())
        return se;

    // Must come before the new stamp is written: the old one is the last time the other frame type
    // was heard.
    if (subtype != se->se_subtype)
        se->se_other_time = se->se_timestamp;
    se->se_timestamp = now32;
    ULONGLONG tsf = 0;
    // The timestamp field is little-endian, so it is built from byte 7 down: bytes 01 02 followed
    // by zeros give 0x0201 = 513.
    for (int i = 7; i >= 0; --i)
        tsf = tsf << 8 | body[i];
    se->se_tsf = tsf;

    // For a home entry, a frame from another BSSID counts only as a sign of life and must not
    // change its parameters.
    if (isHome() && std::memcmp(bssid, se->se_bssid, 6) != 0) {
        SCAN_NOTE(ic, "%s: home AP frame from BSSID " MAC_FMT " ignored\n", __func__, MAC_ARGS(bssid));
        return se;
    }

    se->se_intval = p->beacon_interval;
    se->se_phymode = p->phymode;
    se->se_fhdwell = p->fh_dwell_time;
    se->se_fhindex = p->fh_hop_index;
    // The penalty belonged to the old channel and does not follow the BSS to the new one.
    if (chanChange) {
        se->se_chan = chan;
        se->se_penalty = 0;
    }

    // Signal counts only when the frame was heard on its own channel. The average is scaled by 128
    // and gives a new sample one eighth of the weight: average 40 (5120) and sample 32 give (35840
    // + 4096) >> 3 = 4992, which is 39. After a long gap even a sample below the floor restarts
    // it.
    if (!p->channel_mismatch) {
        // Signed: samples below 0 dB must not wrap the average.
        if (now32 - se->se_rssi_time > SCAN_RSSI_RESET_MS)
            se->se_avgrssi = 128 * rssi;
        else if (rssi >= SCAN_RSSI_FLOOR)
            se->se_avgrssi = se->se_avgrssi == IEEE80211_SCAN_RSSI_NONE ? 128 * rssi
                                                                        : (7 * se->se_avgrssi + 128 * rssi) >> 3;
        se->se_rssi = static_cast<CHAR>(rssi);
        se->se_rssi_time = now32;
    }

    // Only a loosely matched home entry ends here. Its stored name and elements stay, because the
    // hidden frame would replace them with less.
    if (!ssidMatch)
        return se;

    // Covers a BSS that changed mode on the same channel number, where only the channel flags
    // differ.
    if (chan && (!scan_chan_valid(se->se_chan) || chan->chan_flags != se->se_chan->chan_flags))
        se->se_chan = chan;

    // A stored probe response is not overwritten by a beacon unless the device parameter allows
    // it. The times and signal have been refreshed, but the subtype and contents remain those of
    // the probe response.
    if (subtype == IEEE80211_SCAN_SUBTYPE_BEACON && se->se_subtype == IEEE80211_SCAN_SUBTYPE_PROBE_RESP &&
        se->se_frame.buf && !wlan_get_device_param(ic, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE)) {
        SCAN_NOTE(ic, "%s: beacon after probe response not stored " MAC_FMT "\n", __func__, MAC_ARGS(se->se_macaddr));
        return se;
    }

    // The entry keeps the latest frame of each type. When the type changes, the current frame
    // moves to se_other and the previous other buffer is reused for the new one.
    if (subtype != se->se_subtype) {
        if (!p->ie_list.wps && !se->se_wps) {
            se->se_wps_keep_len = 0;
        } else {
            if (!se->se_wps_keep) {
                se->se_wps_keep = static_cast<UCHAR *>(OS_MEM_ALLOC(osdev, IEEE80211_SCAN_KEEP_WPS_SIZE, 0));
                se->se_wps_keep_len = 0;
            }
            if (se->se_wps_keep) {
                // The WPS element of the frame being replaced is carried over and appended to the
                // new one. If that frame had none, the length drops to 0 and nothing is appended.
                if (se->se_wps) {
                    // Header plus body, at most 2 + 255 = 257 bytes, which is the room the keep
                    // buffer needs.
                    const ULONG n = 2u + se->se_wps[1];
                    std::memcpy(se->se_wps_keep, se->se_wps, n);
                    se->se_wps_keep_len = static_cast<LONG>(n);
                } else {
                    se->se_wps_keep_len = 0;
                }
            }
        }
        qfw_os_spin_lock(&se->se_lock);
        if (se->se_other.buf) {
            const ieee80211_scan_frame t = se->se_other;
            se->se_other = se->se_frame;
            se->se_frame = t;
        } else {
            // No second buffer exists yet, so the current frame is left empty and gets a new one
            // below.
            se->se_other = se->se_frame;
            se->se_frame = ieee80211_scan_frame{};
        }
        // The kept frame counts only its own elements.
        se->se_other.ie_len = se->se_other.own_ie_len;
        // Cuts off any WPS element appended earlier, leaving the fixed fields and the elements the
        // frame arrived with.
        if (se->se_other.buf)
            se->se_other.len = static_cast<USHORT>(SCAN_FIXED_LEN + se->se_other.own_ie_len);
        if (se->se_other_chan && se->se_other_chan != se->se_chan)
            SCAN_NOTE(ic, "%s: other frame was heard on another channel\n", __func__);
        se->se_other_chan = se->se_chan;
        qfw_os_spin_unlock(&se->se_lock);
    }

    se->se_subtype = subtype;
    // The kept element stays in force until the frame type changes again, so it is appended to
    // each following frame of the same type too.
    const ULONG keep = se->se_wps_keep && se->se_wps_keep_len > 0 ? static_cast<ULONG>(se->se_wps_keep_len) : 0;
    const ULONG need = bodyLen + keep;
    // Frame lengths and buffer sizes are stored in 16 bits, so anything larger would be truncated.
    if (need > 0xFFFF)
        return nullptr;
    // The first buffer is allocated at exactly the needed size; only a replacement is made larger.
    if (!se->se_frame.buf || se->se_frame.bufsize < need) {
        const ULONG size = se->se_frame.buf && need < SCAN_BUF_MAX ? SCAN_BUF_MAX : need;
        auto *nb = static_cast<UCHAR *>(OS_MEM_ALLOC(osdev, size, 0));
        if (!nb) {
            SCAN_NOTE(ic, "%s: vap-%d: Failed to create beacon buffer: MAC=" MAC_FMT " p=%p\n", __func__,
                      static_cast<int>(vap->vap_id), MAC_ARGS(se->se_macaddr), static_cast<void *>(se));
            return nullptr;
        }
        qfw_os_spin_lock(&se->se_lock);
        // A holder of a reference may still be reading the old buffer, so it is retired rather
        // than simply freed. If there is no place to park it, the new buffer is given up and the
        // old one stays.
        if (!scan_retire(se, se->se_frame.buf)) {
            qfw_os_spin_unlock(&se->se_lock);
            OS_MEM_FREE(nb);
            return nullptr;
        }
        se->se_frame.buf = nb;
        se->se_frame.bufsize = static_cast<USHORT>(size);
        qfw_os_spin_unlock(&se->se_lock);
    }

    qfw_os_spin_lock(&se->se_lock);
    ieee80211_scan_frame &f = se->se_frame;
    std::memcpy(f.buf, body, bodyLen);
    f.len = static_cast<USHORT>(bodyLen);
    f.ie = f.buf + SCAN_FIXED_LEN;
    // ie_len covers the appended WPS element, own_ie_len does not. A body of 200 bytes with 30
    // kept gives own_ie_len 188, ie_len 218 and len 230.
    f.ie_len = f.own_ie_len = static_cast<USHORT>(bodyLen - SCAN_FIXED_LEN);
    if (keep) {
        std::memcpy(f.buf + bodyLen, se->se_wps_keep, keep);
        f.len = static_cast<USHORT>(f.len + keep);
        f.ie_len = static_cast<USHORT>(f.ie_len + keep);
        se->se_wps_kept = f.buf + bodyLen;
    } else {
        se->se_wps_kept = nullptr;
    }
    std::memcpy(se->se_bssid, bssid, 6);
    se->se_capinfo = p->capability_information;
    se->se_erp = p->erp;
    se->se_timoff = p->tim_bitmap_offset;
    // In a TIM element, byte 2 is the DTIM count and byte 3 the period. Probe responses carry no
    // TIM, so the last known period is left in place.
    if (p->ie_list.tim)
        se->se_dtimperiod = p->ie_list.tim[3];
    // The parsed pointers refer to the receive buffer, so each is moved to the same offset in the
    // entry's copy: body + 40 becomes f.buf + 40. Elements this frame lacks become null, which
    // clears those of the previous frame.
    for (const scan_slot_map &m : SCAN_SLOTS) {
        const UCHAR *src = p->ie_list.*(m.from);
        const UCHAR *dst = nullptr;
        if (src && src >= body && src < body + bodyLen) {
            dst = f.buf + (src - body);
            // Steps back over the 2-byte header, so that all entry pointers lead to the element
            // id.
            if (m.body)
                dst -= 2;
        }
        se->*(m.to) = dst;
    }
    qfw_os_spin_unlock(&se->se_lock);

    // Runs after the slots are set, because se_p2p may have come from this very frame. Once an
    // address is found it is kept and not looked up again. Only the frame's own elements are
    // searched.
    if (se->se_p2p && !se->se_p2p_addr_valid &&
        ieee80211_p2p_get_device_addr_from_frame(vap->vap_ic, f.ie, f.own_ie_len, subtype, vap->vap_ic->ic_osdev,
                                                 se->se_p2p_addr) == 1)
        se->se_p2p_addr_valid = 1;
    return se;
}

// ---- Release, flush, iterate -----------------------------------------------------------------------
int ieee80211_release_entry(ieee80211com *ic, ieee80211_scan_entry *se)
{
    // Refuses with 1 while references remain. The lists are not touched, so an entry must be
    // unlinked before it is released.
    if (se->se_refcount != 0) {
        SCAN_NOTE(ic, "%s: CANNOT RELEASE SCAN ENTRY " MAC_FMT " refcount=%d p=%p\n", __func__,
                  MAC_ARGS(se->se_macaddr), static_cast<int>(se->se_refcount), static_cast<void *>(se));
        return 1;
    }
    scan_free_frame(&se->se_frame);
    scan_free_frame(&se->se_other);
    se->se_other_chan = nullptr;
    if (se->se_wps_keep)
        OS_MEM_FREE(se->se_wps_keep);
    for (UCHAR *r : se->se_retired)
        if (r)
            OS_MEM_FREE(r);
    OS_MEM_FREE(se);
    return 0;
}

void ieee80211_scan_table_flush(ieee80211_scan_table *st)
{
    if (!st)
        return;
    qfw_os_spin_lock(&st->st_lock);
    ieee80211_scan_entry *next = nullptr;
    for (ieee80211_scan_entry *se = st->st_first; se; se = next) {
        // The next pointer is read first because the entry may be freed in this pass.
        next = se->se_list_next;
        // Drops the table's reference as a test: zero means nobody else holds the entry and it can
        // go. Otherwise the reference is taken back and the entry stays in the table.
        if (InterlockedDecrement(&se->se_refcount) == 0) {
            scan_unlink(st, se);
            ieee80211_release_entry(st->st_ic, se);
        } else {
            SCAN_NOTE(st->st_ic, "%s: " MAC_FMT " cannot flush entry refcount=%d p=%8p\n", __func__,
                      MAC_ARGS(se->se_macaddr), static_cast<int>(se->se_refcount), static_cast<void *>(se));
            InterlockedIncrement(&se->se_refcount);
        }
    }
    qfw_os_spin_unlock(&st->st_lock);
}

int ieee80211_scan_table_iterate(ieee80211_scan_table *st, ieee80211_scan_iterate_func fn, PVOID arg)
{
    if (!st || !fn)
        return 0;
    int rc = 0;
    qfw_os_spin_lock(&st->st_lock);
    // The first non-zero result stops the walk and is returned. The callback runs with the table
    // lock held, so it must not call back into functions that take it, such as the flush or the
    // count. To keep the entry afterwards it needs a reference of its own.
    for (ieee80211_scan_entry *se = st->st_first; se && !rc; se = se->se_list_next)
        rc = fn(arg, se);
    qfw_os_spin_unlock(&st->st_lock);
    return rc;
}

int ieee80211_scan_macaddr_iterate(ieee80211_scan_table *st, const UCHAR *mac, ieee80211_scan_iterate_func fn,
                                   PVOID arg)
{
    if (!st || !fn || !mac)
        return 0;
    int rc = 0;
    qfw_os_spin_lock(&st->st_lock);
    // A chain mixes transmitters whose last MAC byte has the same low bits, hence the full
    // comparison. One address can yield several entries, for different SSIDs or bands. The
    // callback again runs under the table lock.
    for (ieee80211_scan_entry *se = st->st_hash[mac[5] & (IEEE80211_SCAN_HASH_SIZE - 1)]; se && !rc;
         se = se->se_hash_next)
        if (std::memcmp(se->se_macaddr, mac, 6) == 0)
            rc = fn(arg, se);
    qfw_os_spin_unlock(&st->st_lock);
    return rc;
}

ULONG ieee80211_scan_table_count(ieee80211_scan_table *st)
{
    if (!st)
        return 0;
    qfw_os_spin_lock(&st->st_lock);
    // The count is exact only while the lock is held; it may have changed by the time the caller
    // uses it.
    const ULONG n = st->st_count;
    qfw_os_spin_unlock(&st->st_lock);
    return n;
}

int wlan_scan_table_iterate(ieee80211vap *vap, ieee80211_scan_iterate_func fn, PVOID arg)
{
    return ieee80211_scan_table_iterate(static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap)), fn,
                                        arg);
}

int wlan_scan_macaddr_iterate(ieee80211vap *vap, const UCHAR *mac, ieee80211_scan_iterate_func fn, PVOID arg)
{
    return ieee80211_scan_macaddr_iterate(static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap)),
                                          mac, fn, arg);
}

void wlan_scan_table_flush(ieee80211vap *vap)
{
    ieee80211_scan_table_flush(static_cast<ieee80211_scan_table *>(ieee80211_vap_get_scan_table(vap)));
}
