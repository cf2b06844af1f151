// The bss node of each vap, node set-up from a scan entry, authorization,
// leaving the table and the small node API of the ports.
#include <algorithm>
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Takes the table's write lock in the name of the caller: f and l are the caller's function and
// line, so the lock call records where it was wanted, not this helper. The attempt can fail, so
// compare the result with OS_LOCK_HELD and call unlock_w only after success.
int lock_w(ieee80211_node_table *nt, const char *f, int l) { return OS_RWLOCK_WRITE_LOCK(&nt->nt_lock, f, l); }
void unlock_w(ieee80211_node_table *nt, const char *f, int l) { OS_RWLOCK_WRITE_UNLOCK(&nt->nt_lock, f, l); }

// Rejects null and also the shared "any channel" object, which is recognised by its address.
// Callers go on to read rates or a mode from the channel, which needs a concrete one.
bool usable_chan(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }

// The values a new bss node takes over from the one it replaces.
void take_over(ieee80211_node *ni, const ieee80211_node *old)
{
    ni->vendor_caps = old->vendor_caps;
    ni->target_param = old->target_param;
    ni->stats_word = old->stats_word;
    ni->last_rx_time = old->last_rx_time;
    ni->rssi = old->rssi;
    ni->intval = old->intval;
}

// A replaced bss node that is still referenced becomes a peer of the new
// one, whose last reference then comes after it; it still posts the vap's
// stopped event when it goes (the vap's node count keeps the vap alive).
void demote_bss(ieee80211_node *old, ieee80211_node *bss)
{
    // Acts only on a node that was its own bss node, and does nothing when there was no old one or
    // it is being kept. The reference taken on bss belongs to old->bss_node from here on. Callers
    // hold the table's write lock.
    if (old && old != bss && old->bss_node == old) {
        old->bss_node = ieee80211_ref_node(bss);
        old->was_bss = 1;
    }
}

// Runs fn on the node of mac with a reference; 0x3FFFFFF3 without one.
template <typename F> int with_node(ieee80211vap *vap, const UCHAR mac[6], F fn)
{
    // The lookup returns a counted reference, which is dropped after fn has run. fn must therefore
    // not keep the node pointer, and its result is passed through unchanged, so a value it returns
    // should differ from IEEE80211_E_INVAL.
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return IEEE80211_E_INVAL;
    int rc = fn(ni);
    ieee80211_free_node(ni);
    return rc;
}

// The vap runs privacy: the security settings' flag.
bool vap_privacy_on(const ieee80211vap *vap) { return (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0; }

// A unicast cipher set with WEP, or TKIP without AES-CCM.
bool wep_or_tkip(ULONG ciphers)
{
    // Cipher sets are bit masks indexed by cipher number. WEP counts even next to AES-CCM, while
    // TKIP counts only alone: TKIP with AES-CCM gives false, WEP with AES-CCM gives true.
    const ULONG wep = 1u << IEEE80211_CIPHER_WEP, tkip = 1u << IEEE80211_CIPHER_TKIP,
                ccm = 1u << IEEE80211_CIPHER_AES_CCM;
    return (ciphers & wep) || ((ciphers & tkip) && !(ciphers & ccm));
}

// True means the node lock is now held and the caller has to release it with OS_SYNC_UNLOCK; false
// means there is nothing to release.
int node_locked(ieee80211_node *ni) { return OS_SYNC_LOCK(&ni->lock, __func__, __LINE__) == OS_LOCK_HELD; }

} // namespace

// These per-vap slots are what the node code reloads its inactivity counters from: AUTH on
// association and on unauthorize, RUN on authorize. PROBE is the threshold below which
// ieee80211_timeout_stations starts sending null data frames.
void ieee80211_vap_inact_defaults(ieee80211vap *vap)
{
    vap->vap_inact[IEEE80211_INACT_SLOT_INIT] = IEEE80211_INACT_INIT;
    vap->vap_inact[IEEE80211_INACT_SLOT_AUTH] = IEEE80211_INACT_AUTH;
    vap->vap_inact[IEEE80211_INACT_SLOT_RUN] = IEEE80211_INACT_RUN;
    vap->vap_inact[IEEE80211_INACT_SLOT_PROBE] = IEEE80211_INACT_PROBE;
}

// Returns the bss node with a reference the caller must drop, or null when there is no bss node or
// the lock was not taken. Reading the pointer and counting the reference happen under one read
// lock; otherwise a replacement in between could free the node first.
ieee80211_node *ieee80211_ref_bss_node(ieee80211vap *vap)
{
    ieee80211_node_table *nt = &vap->vap_ic->ic_sta;
    if (OS_RWLOCK_READ_LOCK(&nt->nt_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return nullptr;
    ieee80211_node *ni = vap->vap_bss ? ieee80211_ref_node(vap->vap_bss) : nullptr;
    OS_RWLOCK_READ_UNLOCK(&nt->nt_lock, __func__, __LINE__);
    return ni;
}

void ieee80211_node_set_chan(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    // With no concrete channel on the vap the node keeps the channel and rates it had, so ni->chan
    // can still be unset after this call.
    if (!vap || !usable_chan(vap->vap_bsschan)) {
        wyn_dprintf("bss channel not setup\n");
        return;
    }
    ni->chan = vap->vap_bsschan;
    ieee80211_node_copy_rates(ni, ni->chan);
}

namespace {
// The vap walk takes its references to bss nodes under the device lock:
// the pointer changes under that lock too.
void set_vap_bss(ieee80211vap *vap, ieee80211_node *ni)
{
    qfw_os_spin_lock(&vap->vap_ic->ic_lock);
    __atomic_store_n(&vap->vap_bss, ni, __ATOMIC_RELEASE);
    qfw_os_spin_unlock(&vap->vap_ic->ic_lock);
}

} // namespace

// Swaps in a newly allocated bss node under the vap's own address. The vap's nodes are reset
// first, then the new node is published under the table lock, and the old one gives up its target
// state and the vap's reference only after the unlock. On failure vap_bss is left as it was.
int ieee80211_reset_bss(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node_table *nt = &ic->ic_sta;
    ieee80211_node_table_reset(nt, vap);
    ieee80211_node *ni = ieee80211_alloc_node(nt, vap, vap->vap_myaddr);
    if (!ni) {
        wyn_dprintf("Failed to create bss node\n");
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD) {
        ieee80211_sta_leave(ni);
        ieee80211_free_node(ni);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    ieee80211_node *old = vap->vap_bss;
    // Filled in before it is published: a reset on another thread takes
    // the new node over as soon as the lock is let go.
    if (old)
        take_over(ni, old);
    set_vap_bss(vap, ni);
    demote_bss(old, ni);
    // The vap holds the only reference: a fresh bss node is not findable.
    ieee80211_node_reclaim(nt, ni);
    unlock_w(nt, __func__, __LINE__);
    if (old) {
        ieee80211_delete_node_target(old, ic, vap, 1);
        ieee80211_free_node(old);
    }
    return 0;
}

// Makes ni the bss node and takes over the caller's reference as the vap's own, so on success the
// caller must not free it. If the lock cannot be taken, nothing has changed and the reference
// stays with the caller.
int ieee80211_sta_join_bss(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ieee80211_node_table *nt = &vap->vap_ic->ic_sta;
    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    ieee80211_node *old = vap->vap_bss;
    if (old == ni) {
        // Already the bss node: the vap holds its reference; the caller's goes.
        unlock_w(nt, __func__, __LINE__);
        ieee80211_free_node(ni);
        return 0;
    }
    set_vap_bss(vap, ni);
    // The node's own pointer to itself is not a counted reference (its
    // free ends the vap's BSS instead of dropping one); the one it held
    // to the previous bss node goes.
    ieee80211_node *prevBss = ni->bss_node != ni ? ni->bss_node : nullptr;
    ni->bss_node = ni;
    demote_bss(old, ni);
    unlock_w(nt, __func__, __LINE__);
    // Both references are dropped after the unlock, because freeing a last reference can run
    // further teardown that should not happen under the table lock.
    ieee80211_free_node(prevBss);
    ieee80211_free_node(old);
    return 0;
}

// Fills the node from what the scan saw. The order matters: capinfo is read by the security step,
// the resulting ciphers decide on HT, and HT decides which rate sets are added. A security error
// does not stop the set-up; it is returned at the end, and ieee80211_sta_join then drops the node.
int ieee80211_setup_node_from_entry(ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    ni->last_rx_time = OS_GET_UPTIME_MS();
    ni->chan = ieee80211_scan_entry_channel(se);
    if (!usable_chan(ni->chan))
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    std::memcpy(ni->bssid, ieee80211_scan_entry_bssid(se), 6);
    UCHAR ssidLen = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &ssidLen);
    if (ssid) {
        // The length comes from a received element, so it is cut to the size of essid before the
        // copy. An entry without an SSID leaves essid and esslen as they were.
        ni->esslen = std::min<UCHAR>(ssidLen, IEEE80211_NWID_LEN);
        std::memcpy(ni->essid, ssid, ni->esslen);
    }
    ni->capinfo = ieee80211_scan_entry_capinfo(se);
    ni->erp = ieee80211_scan_entry_erpinfo(se);
    const UCHAR *country = ieee80211_scan_entry_country(se);
    std::memset(ni->country, 0, sizeof ni->country);
    // An element starts with its id and length, so country[1] is the body length and the three
    // country bytes start at index 2. A shorter body leaves the field zeroed.
    if (country && country[1] >= 3)
        std::memcpy(ni->country, country + 2, 3);
    // Keeps a received beacon interval within 10 to 10000: an advertised 0 becomes 10, 100 stays
    // 100 and 60000 becomes 10000.
    ni->intval = std::clamp<USHORT>(ieee80211_scan_entry_beacon_interval(se), 10, 10000);
    ni->lintval = ic->ic_lintval;
    ni->ext_caps = 0;
    // Flags and capability words are cleared before the elements are read, since the code below
    // only adds bits. Clearing them later would lose WMM, WEPTKIP or NOHT.
    InterlockedExchange(&ni->flags, 0);
    ni->htcap = 0;
    ni->vendor_caps = 0;
    const UCHAR *wme = ieee80211_scan_entry_wmeinfo(se);
    if (!wme)
        wme = ieee80211_scan_entry_wmeparam(se);
    if (wme) {
        ni->ext_caps |= IEEE80211_NODE2_WMM;
        // The QoS info byte follows OUI, type, subtype and version.
        if (wme[1] >= 7 && (wme[8] & 0x80))
            ni->ext_caps |= 0x4;
    }
    if (const UCHAR *wyn = ieee80211_scan_entry_wyn_ext(se))
        ieee80211_parse_wyn_ie(ni, wyn);
    const int result = ieee80211_node_setup_security(ni, se);
    // HT admission: WEP or TKIP on either side keeps HT only where the
    // device allows it.
    bool ht = true;
    // Either side is enough: the vap's own unicast ciphers when it runs privacy, or the peer's
    // when its capability word has the privacy bit. The peer's ciphers are known only because
    // ieee80211_node_setup_security has already run.
    if ((vap && vap_privacy_on(vap) && wep_or_tkip(vap->vap_rsn.ucastciphers)) ||
        ((ni->capinfo & IEEE80211_CAPINFO_PRIVACY) && wep_or_tkip(ni->rsn.ucastciphers))) {
        wlan_node_flags_set(ni, IEEE80211_NODE_WEPTKIP);
        if (!ieee80211_ic_ht_with_wep_tkip_allowed(ic))
            ht = false;
        else if (!ieee80211_node_wep_tkip_ht_capable(ni))
            wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
    }
    // In an IBSS, HT needs the device's HT feature flag or the 0x20 bit of ic_flags_ext; with
    // neither, the HT elements below are ignored altogether.
    if (vap && vap->vap_opmode == IEEE80211_M_IBSS && !(ic->ic_feature_flags & IEEE80211_FEAT_HT) &&
        !(ic->ic_flags_ext & 0x20))
        ht = false;
    const UCHAR *htcap = ieee80211_scan_entry_htcap(se);
    const UCHAR *htinfo = ieee80211_scan_entry_htinfo(se);
    if (ht) {
        // A short element is not applied: the peer joins without HT.
        if (htcap)
            ieee80211_parse_htcap(ni, htcap + 2, htcap[1]);
        if (htinfo)
            ieee80211_parse_htinfo(ni, htinfo + 2, htinfo[1]);
        if (vap && vap->vap_opmode == IEEE80211_M_IBSS) {
            // This has to follow the parsing above, so that an IBSS peer's advertised width does
            // not outlast the reset to 0.
            if (!(ic->ic_flags_ext & 0x20))
                ni->chwidth = 0;
            if (!(ic->ic_flags & 0x40))
                wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
        }
    }
    ieee80211_setup_rates(ni, ieee80211_scan_entry_rates(se), ieee80211_scan_entry_xrates(se), IEEE80211_F_DONEGO);
    // The bitmap and basic-rate helpers are given no length, so the full body size is checked here
    // first. The parsers above receive the length and need no such test.
    if (ht && htcap && htcap[1] >= IEEE80211_HTCAP_BODY_LEN)
        ieee80211_setup_rates_bitmap(ni, htcap + 2, IEEE80211_F_DONEGO);
    if (ht && htinfo && htinfo[1] >= IEEE80211_HTINFO_BODY_LEN)
        ieee80211_mark_basic_rates(ni, htinfo + 2);
    UCHAR minrate = 0;
    // Finds the lowest rate while ignoring the top bit, which marks a basic rate, but stores the
    // byte with that bit. For 0x8B, 0x82, 0x0C the masked values are 11, 2 and 12, so minrate
    // becomes 0x82. The first entry is taken unconditionally, as the initial 0 would otherwise
    // beat all the others; an empty set leaves 0.
    for (int i = 0; i < ni->rates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
        const UCHAR r = ni->rates.rs_rates[i];
        if (i == 0 || (r & 0x7F) < (minrate & 0x7F))
            minrate = r;
    }
    ni->minrate = minrate;
    return result;
}

// Picks the node's ciphers from the scanned elements. RSN comes first; WPA is used when RSN is
// missing or does not parse; WAPI is read only if nothing before it failed. So a bad RSN element
// next to a good WPA element still succeeds. A BSS without the privacy bit returns 0 with the
// record untouched.
int ieee80211_node_setup_security(ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    if (!(ni->capinfo & IEEE80211_CAPINFO_PRIVACY))
        return 0;
    ieee80211vap *vap = ni->vap;
    const UCHAR *rsnie = ieee80211_scan_entry_rsn(se);
    const UCHAR *wpa = ieee80211_scan_entry_wpa(se);
    const UCHAR *wapi = ieee80211_scan_entry_wapi(se);
    // The parsers work on a local copy, and ni->rsn is written only on success, so a failed parse
    // leaves no half-filled record on the node.
    ieee80211_rsn_info rsn = ni->rsn;
    if (!rsnie && !wpa && !wapi) {
        // A privacy BSS that names no cipher runs WEP.
        rsn.ucastciphers = rsn.mcastciphers = 1u << IEEE80211_CIPHER_WEP;
        rsn.mgmtciphers = 0x80;
        ni->rsn = rsn;
        return 0;
    }
    // Only the element parsers need the vap, which is why the WEP case above is settled before
    // this test.
    if (!vap)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    int rc = 0;
    if (rsnie)
        rc = ieee80211_parse_rsn(vap, rsnie, &rsn);
    if ((!rsnie || rc) && wpa) {
        // Each parser fills the record as far as it got: start afresh.
        rsn = ni->rsn;
        rc = ieee80211_parse_wpa(vap, wpa, &rsn);
    }
    if (!rc && wapi)
        rc = ieee80211_parse_wapi(vap, wapi, &rsn);
    if (rc)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    ni->rsn = rsn;
    return 0;
}

// Joins the BSS of a scan entry: a node still listed under that address leaves first, so the
// lookup cannot return the old one, then a new node is built and made the vap's bss node. The
// vap's channel and mode are set last, from the channel the node took from the entry.
int ieee80211_sta_join(ieee80211vap *vap, const ieee80211_scan_entry *se)
{
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *mac = ieee80211_scan_entry_macaddr(se);
    if (ieee80211_node *stale = ieee80211_find_node(&ic->ic_sta, mac)) {
        ieee80211_sta_leave(stale);
        ieee80211_free_node(stale);
    }
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    ieee80211_node_saveq_set_maxlen(ni, 0, 300);
    int rc = ieee80211_setup_node_from_entry(ni, se);
    if (rc != 0) {
        ieee80211_free_node(ni);
        return rc;
    }
    ni->tsf = ieee80211_scan_entry_tsf(se);
    // The vap's reference is the one taken at allocation.
    ieee80211_sta_join_bss(ni);
    ieee80211_add_node_target(ni, vap, 0);
    vap->vap_bsschan = ni->chan;
    ieee80211_vap_set_cur_mode(vap, ieee80211_chan2mode(ni->chan));
    return 0;
}

// Starts a BSS of the vap's own, so the BSSID is the vap's address and capabilities come from the
// device instead of a scan entry. An SSID longer than IEEE80211_NWID_LEN is cut to that length.
int ieee80211_create_bss(ieee80211vap *vap, const UCHAR *ssid, ULONG ssidLen)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, vap->vap_myaddr);
    if (!ni)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(ni->bssid, vap->vap_myaddr, 6);
    ni->esslen = static_cast<UCHAR>(std::min<ULONG>(ssidLen, IEEE80211_NWID_LEN));
    if (ssid)
        std::memcpy(ni->essid, ssid, ni->esslen);
    ni->intval = ic->ic_bintval;
    if (vap_privacy_on(vap)) {
        ni->capinfo |= IEEE80211_CAPINFO_PRIVACY;
        ni->rsn = vap->vap_rsn;
    }
    ni->htcap = ic->ic_htcap;
    ieee80211_add_node_target(ni, vap, 1);
    // Runs after the fields above on purpose to be noticed: a previous bss node's beacon interval
    // and vendor values replace those just set, so ic_bintval counts only for the first bss node.
    if (vap->vap_bss)
        take_over(ni, vap->vap_bss);
    ieee80211_sta_join_bss(ni);
    return 0;
}

// Builds a peer node that inherits BSSID, security record and target_param from the current bss
// node. The caller gets the reference from the allocation. Without a bss node the peer is still
// returned, just without the inherited values.
ieee80211_node *ieee80211_dup_bss(ieee80211vap *vap, const UCHAR mac[6])
{
    ieee80211_node *ni = ieee80211_alloc_node(&vap->vap_ic->ic_sta, vap, mac);
    if (!ni)
        return nullptr;
    if (ieee80211_node *bss = ieee80211_ref_bss_node(vap)) {
        ni->target_param = bss->target_param;
        std::memcpy(ni->bssid, bss->bssid, 6);
        ni->rsn = bss->rsn;
        // The reference from ieee80211_ref_bss_node moves into the node here, which is why it is
        // not freed in this function.
        ni->bss_node = bss;
    }
    ieee80211_add_node_target(ni, vap, 0);
    return ni;
}

// Builds a node that belongs to no table: lookups by address will not find it, and its lifetime
// rests on the single reference returned to the caller. It does count in vap_node_count and holds
// a reference to the bss node, so it must be released with ieee80211_free_node like any other.
ieee80211_node *ieee80211_tmp_node(ieee80211vap *vap, const UCHAR mac[6])
{
    ieee80211com *ic = vap->vap_ic;
    if (ieee80211_vap_is_deleted(vap))
        return nullptr;
    ieee80211_node *ni = ic->ic_node_alloc ? ic->ic_node_alloc(&ic->ic_sta, vap, TRUE) : nullptr;
    if (!ni) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_nodealloc);
        return nullptr;
    }
    InterlockedExchange(&ni->flags, static_cast<LONG>(IEEE80211_NODE_TEMP));
    ni->refcount = 1;
    qfw_os_spin_lock(&vap->vap_lock);
    __atomic_fetch_add(&vap->vap_node_count, 1, __ATOMIC_ACQ_REL);
    qfw_os_spin_unlock(&vap->vap_lock);
    ni->vap = vap;
    ni->ic = ic;
    ni->table = nullptr;
    std::memcpy(ni->macaddr, mac, 6);
    ni->intval = ic->ic_bintval;
    ni->target_param = ic->ic_txpowlimit;
    ieee80211_node_set_chan(ni);
    ni->vendor_param = 0x7FFF;
    ni->join_state = IEEE80211_NODE_JOIN_NEW;
    ni->chwidth = ic->ic_cwm_is40 ? static_cast<UCHAR>(ic->ic_cwm_is40(ic) ? 1 : 0) : 0;
    for (int i = 0; i < IEEE80211_RXSEQ_COUNT; ++i)
        ni->rxseqs0[i] = ni->rxseqs1[i] = 0xFFFF;
    OS_SYNC_INIT(&ni->lock);
    ni->bss_node = ieee80211_ref_bss_node(vap);
    if (ni->bss_node)
        std::memcpy(ni->bssid, ni->bss_node->bssid, 6);
    return ni;
}

// Switches the node to the longer-term RUN reload value. The running counter is only ever lowered
// here: with a reload of 20, a counter at 30 drops to 20, while one at 5 stays at 5 until
// something else reloads it.
void ieee80211_node_authorize(ieee80211_node *ni)
{
    wlan_node_flags_set(ni, IEEE80211_NODE_AUTH);
    if (ni->vap)
        __atomic_store_n(&ni->inact_reload, ni->vap->vap_inact[IEEE80211_INACT_SLOT_RUN], __ATOMIC_RELAXED);
    if (ieee80211_node_inact(ni) > ieee80211_node_inact_reload(ni))
        ieee80211_node_set_inact(ni, ieee80211_node_inact_reload(ni));
}

// The reverse of ieee80211_node_authorize: the reload value returns to the AUTH slot, and a
// counter above it is cut down, so time granted while authorized does not carry over.
void ieee80211_node_unauthorize(ieee80211_node *ni)
{
    wlan_node_flags_clear(ni, IEEE80211_NODE_AUTH);
    if (ni->vap)
        __atomic_store_n(&ni->inact_reload, ni->vap->vap_inact[IEEE80211_INACT_SLOT_AUTH], __ATOMIC_RELAXED);
    if (ieee80211_node_inact(ni) > ieee80211_node_inact_reload(ni))
        ieee80211_node_set_inact(ni, ieee80211_node_inact_reload(ni));
}

// Takes the node out of its table and returns 1 if this call removed it, or 0 if it was in no
// table or the lock failed. The caller's own reference is not consumed. Target and driver clean-up
// run after the unlock, and only for the call that did the removal.
int ieee80211_sta_leave(ieee80211_node *ni)
{
    ieee80211com *ic = ni->ic;
    ieee80211_node_table *nt = &ic->ic_sta;
    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD)
        return 0;
    int removed = 0;
    if (ni->table) {
        // The caller's reference keeps the node through the calls below.
        ieee80211_ref_node(ni);
        ieee80211_node_reclaim(ni->table, ni);
        removed = 1;
    }
    unlock_w(nt, __func__, __LINE__);
    if (removed) {
        ieee80211_delete_node_target(ni, ic, ni->vap, 0);
        if (ic->ic_node_cleanup)
            ic->ic_node_cleanup(ni);
        ieee80211_free_node(ni);
    }
    return removed;
}

// Empties the vap's part of the table, then clears vap_bss under the lock so that no new reference
// can be taken through it. Only after that does the vap's own reference go.
void ieee80211_vap_node_detach(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node_table_reset(&ic->ic_sta, vap);
    ieee80211_node_table *nt = &ic->ic_sta;
    if (lock_w(nt, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    ieee80211_node *bss = vap->vap_bss;
    set_vap_bss(vap, nullptr);
    unlock_w(nt, __func__, __LINE__);
    if (bss) {
        ieee80211_delete_node_target(bss, ic, vap, 0);
        ieee80211_free_node(bss);
    }
}

// ---- By address ---------------------------------------------------------------------------------------
int wlan_node_set_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG bits)
{
    // Setting bits is a read, a change and a write; without the node lock two callers setting
    // different bits at the same time could lose one of them.
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        if (node_locked(ni)) {
            ni->user_flags |= bits;
            OS_SYNC_UNLOCK(&ni->lock);
        }
        return 0;
    });
}

int wlan_node_clear_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG bits)
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        if (node_locked(ni)) {
            ni->user_flags &= ~bits;
            OS_SYNC_UNLOCK(&ni->lock);
        }
        return 0;
    });
}

int wlan_node_get_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG *out)
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        if (node_locked(ni)) {
            *out = ni->user_flags;
            OS_SYNC_UNLOCK(&ni->lock);
        }
        return 0;
    });
}

int wlan_node_set_peer_params(ieee80211vap *vap, const UCHAR mac[6], USHORT p0, USHORT p1)
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        ni->peer_param0 = p0;
        ni->peer_param1 = p1;
        return 0;
    });
}

int wlan_node_get_peer_param0(ieee80211vap *vap, const UCHAR mac[6])
{
    // The parameter is 16 bits wide, at most 65535, so a caller can tell it from
    // IEEE80211_E_INVAL, which means that no node has this address.
    return with_node(vap, mac, [&](ieee80211_node *ni) { return static_cast<int>(ni->peer_param0); });
}

// Returns nothing, so a caller cannot learn here that the address has no node;
// wlan_node_set_word100 writes the same field and does report it.
void wlan_node_set_target_param(ieee80211vap *vap, const UCHAR mac[6], USHORT value)
{
    with_node(vap, mac, [&](ieee80211_node *ni) {
        ni->target_param = value;
        return 0;
    });
}

int wlan_node_set_word100(ieee80211vap *vap, ULONG value, const UCHAR mac[6])
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        // Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
        ni->target_param = static_cast<USHORT>(value);
        return 0;
    });
}

int wlan_node_set_word96(ieee80211vap *vap, const UCHAR mac[6], USHORT status, USHORT second)
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        // The table is shared by the device's vaps, so a lookup by address can return a node of
        // another vap; its status must not be changed through this one.
        if (ni->vap != vap)
            return IEEE80211_E_INVAL;
        ni->assoc_status = status;
        // Only the low byte of second is kept: 0x0102 is stored as 0x02.
        ni->p2p_status = static_cast<UCHAR>(second);
        return 0;
    });
}

int wlan_node_get_word96(ieee80211vap *vap, const UCHAR mac[6])
{
    return with_node(vap, mac, [&](ieee80211_node *ni) {
        return ni->vap == vap ? static_cast<int>(ni->assoc_status) : IEEE80211_E_INVAL;
    });
}

// Fills eight bytes: the combined reading, an auxiliary byte, three per-chain readings, then the
// same three chains with 0x4 added to the selector. For kind 2 the selector is 0x8, and 0xC for
// the last three. A kind of 4 or more uses selector 0. Without the driver's callback the bytes
// stay zero.
void ieee80211_node_get_rssi_info(ieee80211_node *ni, UCHAR out[8], ULONG kind)
{
    static const int kinds[4] = {0x2, 0x1, 0x8, 0x10};
    const int k = kind < 4 ? kinds[kind] : 0;
    ieee80211com *ic = ni->ic;
    std::memset(out, 0, 8);
    if (!ic->ic_node_getrssi)
        return;
    out[1] = kind == 0 ? ic->ic_chain_aux[0] : ic->ic_chain_aux[1];
    out[0] = ic->ic_node_getrssi(ni, -1, k);
    for (int c = 0; c < 3; ++c) {
        out[2 + c] = ic->ic_node_getrssi(ni, c, k);
        out[5 + c] = ic->ic_node_getrssi(ni, c, k | 0x4);
    }
}
