// Vap reset, the vap and per-mode statistics, and the wake-on-WLAN reports
// handed down to the glue.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan_vap.h"
#include "umac/ieee80211_node.h"

namespace {

// Lets the vap iterator, which passes one untyped argument, hand the request to reset_one.
struct reset_walk {
    const ieee80211_reset_request *req;
};

// The bss is stopped before the vap is reset, since the reset clears state that a running bss
// uses.
void reset_one(PVOID arg, ieee80211vap *vap)
{
    wlan_mlme_stop_bss(vap, 12);
    ieee80211_vap_reset(vap, static_cast<reset_walk *>(arg)->req);
}

bool all_zero(const UCHAR mac[6])
{
    static const UCHAR zero[6] = {};
    return std::memcmp(mac, zero, 6) == 0;
}

// The cipher number used in the wake-on-WLAN record. A missing key, a key without a cipher and a
// cipher not listed all give 0.
ULONG cipher_kind(const ieee80211_key *k)
{
    if (!k || !k->key_cipher)
        return 0;
    switch (k->key_cipher->cipher_index) {
    case IEEE80211_CIPHER_AES_CCM: return 1;
    case IEEE80211_CIPHER_TKIP: return 2;
    case IEEE80211_CIPHER_WEP: return 3;
    default: return 0;
    }
}

// The bss node's unicast key when set, else the vap's default transmit key.
ieee80211_key *tx_key(ieee80211vap *vap, ieee80211_node *bss)
{
    if (bss && bss->ucast_key.key_valid)
        return &bss->ucast_key;
    // Only indexes 0 to 3 name a default key. A larger value gives nullptr, which callers must
    // expect.
    if (vap->vap_def_txkey < 4)
        return &vap->vap_nw_keys[vap->vap_def_txkey];
    return nullptr;
}

// Bit 0x2 of ext_caps picks counter 0, otherwise counter 16. wlan_vap_push_wow_keys makes the same
// choice when it writes the number back, so the two must change together.
USHORT next_txseq(const ieee80211_node *bss) { return (bss->ext_caps & 0x2) ? bss->txseqs[0] : bss->txseqs[16]; }

// A wipe the compiler keeps.
void wipe(void *p, size_t n)
{
    volatile UCHAR *b = static_cast<volatile UCHAR *>(p);
    while (n--)
        *b++ = 0;
}

// A key index of 0 counts as no key, even if the key is marked valid.
bool mfp_in_use(const ieee80211vap *vap) { return vap->vap_mfp_key.key_valid && vap->vap_mfp_key.key_index; }

} // namespace

// ---- Reset ------------------------------------------------------------------------------------------
int wlan_reset_start(ieee80211vap *vap, const ieee80211_reset_request *req)
{
    ieee80211com *ic = vap->vap_ic;
    // A lower layer without this hook counts as success.
    return ic->ic_reset_start ? ic->ic_reset_start(ic, (req->flags & IEEE80211_RESET_HW) ? 1 : 0) : 0;
}

int wlan_reset(ieee80211vap *vap, const ieee80211_reset_request *req)
{
    ieee80211com *ic = vap->vap_ic;
    // The address changes only when asked for, when the new one is not all zeros and when it
    // differs from the current one. The ic and the hook get it first, then this vap; other vaps
    // keep their own copy.
    if ((req->flags & IEEE80211_RESET_MAC) && !all_zero(req->macaddr) &&
        std::memcmp(req->macaddr, ic->ic_myaddr, 6) != 0) {
        std::memcpy(ic->ic_myaddr, req->macaddr, 6);
        if (ic->ic_set_macaddr)
            ic->ic_set_macaddr(ic, ic->ic_myaddr);
        std::memcpy(vap->vap_myaddr, ic->ic_myaddr, 6);
    }
    reset_walk w{req};
    // Type 1 resets this vap and type 0 every vap of the ic. Another type resets no vap, yet the
    // ic's own reset below still runs.
    if (req->type == 1)
        reset_one(&w, vap);
    else if (req->type == 0)
        wlan_iterate_vap_list(ic, reset_one, &w);
    return ic->ic_reset ? ic->ic_reset(ic) : 0;
}

int wlan_reset_end(ieee80211vap *vap, const ieee80211_reset_request *req)
{
    ieee80211com *ic = vap->vap_ic;
    int status = ic->ic_reset_end ? ic->ic_reset_end(ic, (req->flags & IEEE80211_RESET_HW) ? 1 : 0) : 0;
    // The mode and channel work below runs only with this flag and type 1, and it does not depend
    // on the hook's status, which is returned unchanged.
    if (!(req->flags & IEEE80211_RESET_END))
        return status;
    if (req->type != 1) {
        wyn_dprintf("invalid reset request\n");
        return status;
    }
    if (req->flags & IEEE80211_RESET_MODE) {
        vap->vap_des_mode = req->mode;
        // The mode is set before the channel. A mode out of range must not index the channel
        // table, and an entry left at any channel keeps the current one. The vap then takes over
        // whatever channel the ic ended up on.
        ieee80211_set_current_mode(ic, req->mode, vap->vap_opmode);
        if (req->mode < IEEE80211_MODE_MAX) {
            ieee80211_channel *c = vap->vap_des_chan[req->mode];
            if (c && c != ieee80211_chan_anyc())
                ieee80211_set_current_channel(ic, c);
        }
        vap->vap_bsschan = ic->ic_curchan;
    }
    return status;
}

// Running management work is cancelled before the bss it may use is reset. The request may be
// null, and then the per-mode counters are left alone.
int ieee80211_vap_reset(ieee80211vap *vap, const ieee80211_reset_request *req)
{
    ieee80211com *ic = vap->vap_ic;
    wlan_mlme_cancel(vap);
    ieee80211_reset_bss(vap);
    ieee80211_aplist_config_init(vap->vap_aplist_config);
    ieee80211_stat64_clear(vap->vap_ucast_stats, sizeof vap->vap_ucast_stats);
    ieee80211_stat64_clear(vap->vap_mcast_stats, sizeof vap->vap_mcast_stats);
    // These counters belong to the ic and are shared by its vaps, so they are cleared only on
    // request, unlike the vap's own two sets above.
    if (req && (req->flags & IEEE80211_RESET_STATS)) {
        for (auto &rec : ic->ic_phy_stats)
            ieee80211_stat64_clear(rec, sizeof rec);
        std::memset(ic->ic_phy_stats_seen, 0, sizeof ic->ic_phy_stats_seen);
        if (ic->ic_clear_vap_stats)
            ic->ic_clear_vap_stats(ic);
    }
    vap->vap_des_modes = 1;
    // The count and the table are emptied together, so no old SSID stays behind for a later start.
    vap->vap_des_nssid = 0;
    std::memset(vap->vap_des_ssid, 0, sizeof vap->vap_des_ssid);
    return 0;
}

// ---- Statistics -------------------------------------------------------------------------------------
UCHAR *wlan_get_vap_stats(ieee80211vap *vap, int multicast)
{
    return multicast ? vap->vap_mcast_stats : vap->vap_ucast_stats;
}

// Returns a pointer to the live record, not a copy, after giving the lower layer a chance to
// refresh it. Mode 0 is logged but still gets its record; modes from IEEE80211_MODE_MAX up get
// nullptr, as they lie outside the table.
UCHAR *wlan_get_phy_stats(ieee80211com *ic, ULONG mode)
{
    if (mode == 0 || mode >= IEEE80211_MODE_MAX)
        DbgPrint("Invalid PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX)
        return nullptr;
    if (ic->ic_update_phy_stats)
        ic->ic_update_phy_stats(ic, mode);
    return ic->ic_phy_stats[mode];
}

// ---- Wake-on-WLAN -----------------------------------------------------------------------------------
int wlan_vap_report_wow_info(ieee80211vap *vap)
{
    // The reference is held until the record has been handed down, because k may point into this
    // node.
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return 0;
    ieee80211_wow_conn_info rec{};
    if (bss->ext_caps & 0x2)
        rec.flags |= 0x1;
    if (mfp_in_use(vap))
        rec.flags |= 0x2;
    std::memcpy(rec.own_addr, vap->vap_myaddr, 6);
    std::memcpy(rec.ap_addr, bss->macaddr, 6);
    rec.txseq = next_txseq(bss);
    ieee80211_key *k = tx_key(vap, bss);
    rec.keyix = k ? k->key_index : IEEE80211_KEYIX_NONE;
    rec.tx_cipher = cipher_kind(k);
    // Differs from tx_cipher when the node has no valid unicast key: this field is then 0, while
    // tx_cipher describes the default key.
    rec.uc_cipher = cipher_kind(bss->ucast_key.key_valid ? &bss->ucast_key : nullptr);
    if (k) {
        // The counter goes down in two halves, low half first: 0x100000005 becomes 5 and 1.
        rec.tsc[0] = static_cast<ULONG>(k->key_tsc);
        rec.tsc[1] = static_cast<ULONG>(k->key_tsc >> 32);
    }
    if (rec.flags & 0x2) {
        std::memcpy(rec.mfp_key, vap->vap_mfp_key.key_data, sizeof rec.mfp_key);
        // The six packet number bytes go lowest first, so 0x0102 gives 0x02, 0x01 and four zeros.
        for (int i = 0; i < 6; ++i)
            rec.mfp_pn[i] = static_cast<UCHAR>(vap->vap_mfp_key.key_tsc >> (8 * i));
        rec.mfp_keyid = vap->vap_mfp_key.key_index;
    }
    if (vap->vap_cb.vap_cb_wow_set_offload)
        vap->vap_cb.vap_cb_wow_set_offload(vap->vap_ic, &rec);
    // The record held key material: wiped before its stack goes.
    wipe(&rec, sizeof rec);
    ieee80211_free_node(bss);
    return 0;
}

// What the chip did while the host slept comes back through the key-report
// callback, which fills each value in place (a value it does not report
// stays as the host had it): the transmit key's counter, the next sequence
// number, the management-protection key id, packet number and key.
int wlan_vap_push_wow_keys(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    auto report = vap->vap_cb.vap_cb_wow_get_offload;
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!report || !bss) {
        ieee80211_free_node(bss);
        return 0;
    }
    ieee80211_key *k = tx_key(vap, bss);
    // Starts at the host's own value, so an item the chip leaves unreported compares equal below
    // and changes nothing.
    ULONGLONG tsc = k ? k->key_tsc : 0;
    report(ic, &tsc, 1);
    // A counter only moves on: one taken back would repeat a nonce.
    if (k && tsc > k->key_tsc)
        k->key_tsc = tsc;
    ULONG seq = next_txseq(bss); // reported in four bytes
    report(ic, &seq, 2);
    if (vap->vap_cb.vap_cb_wow_set_node_param)
        vap->vap_cb.vap_cb_wow_set_node_param(ic, bss, (bss->ext_caps & 0x2) ? 0 : 16, seq & 0xFFF);
    USHORT keyid = vap->vap_mfp_key.key_index;
    report(ic, &keyid, 5);
    // Key and packet number are fetched only if the host already has a protection key and the id,
    // as reported or kept, is not 0.
    if (vap->vap_mfp_key.key_valid && vap->vap_mfp_key.key_index && keyid) {
        ieee80211_key &m = vap->vap_mfp_key;
        ULONGLONG pn = m.key_tsc & 0xFFFFFFFFFFFFull;
        report(ic, &pn, 3);
        UCHAR key[16];
        std::memcpy(key, m.key_data, sizeof key);
        report(ic, key, 4);
        // Either a new id or different key bytes make it a new key. With both the same, only the
        // packet number moves, and only upwards: 7 over 5 is taken, 4 over 5 is not.
        const bool fresh = keyid != m.key_index || std::memcmp(key, m.key_data, sizeof key) != 0;
        if (fresh) {
            // A new protection key the access point gave the chip: its
            // cipher state is set up again from it.
            wlan_key_request req{};
            req.key_len = sizeof key;
            // The request points at the local key buffer, so the wipe has to wait until the key
            // has been set.
            req.key_data = key;
            req.data_len = sizeof key;
            req.tx_counter = pn;
            ieee80211_set_mfp_key(vap, keyid, &req);
        } else if (pn > m.key_tsc) {
            m.key_tsc = pn;
        }
        wipe(key, sizeof key);
    }
    ieee80211_free_node(bss);
    return 0;
}

// Hands the keys and counters down before sleep; wlan_vap_wake_update fetches them back
// afterwards. Both accept a null vap and drop the result.
void wlan_vap_prepare_wow(ieee80211vap *vap)
{
    if (vap)
        wlan_vap_report_wow_info(vap);
}

void wlan_vap_wake_update(ieee80211vap *vap)
{
    if (vap)
        wlan_vap_push_wow_keys(vap);
}
