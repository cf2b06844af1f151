// Management frames received for a vap: the check of protected robust
// frames, dispatch by subtype, the station's own frames (association
// response, authentication, deauthentication, disassociation), the
// broadcast integrity check, and the beacon statistics.
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// Takes received management frames one at a time, decrypts those that arrive protected and passes
// their fields to the MLME, the scan table or the action listeners. ieee80211_recv_mgmt is the
// entry: it decrypts deauthentication, disassociation and action frames itself, leaves
// authentication frames to ieee80211_recv_auth, and then picks the handler by subtype without
// passing on the handler's result. The handlers check the length before they read addresses or
// body. Beacons and probe responses share state on the vap: ieee80211_recv_beacon stores the last
// SSID heard, and note_ssid_signal looks up that SSID right after it.
constexpr int MGMT_DROP = static_cast<int>(0xC000000D);
constexpr ULONG HDR_LEN = 24;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr ULONG ST_ASSOC_REQ = 0x00;
constexpr ULONG ST_ASSOC_RESP = 0x10;
constexpr ULONG ST_REASSOC_REQ = 0x20;
constexpr ULONG ST_REASSOC_RESP = 0x30;
constexpr ULONG ST_PROBE_REQ = 0x40;
constexpr ULONG ST_PROBE_RESP = 0x50;
constexpr ULONG ST_BEACON = 0x80;
constexpr ULONG ST_DISASSOC = 0xA0;
constexpr ULONG ST_AUTH = 0xB0;
constexpr ULONG ST_DEAUTH = 0xC0;
constexpr ULONG ST_ACTION = 0xD0;
constexpr ULONG ST_ACTION_NOACK = 0xE0;
constexpr LONG BEACON_COUNT_WRAP = 1000000;
constexpr USHORT AUTH_ALG_SHARED = 1;
constexpr UCHAR ELEM_CHALLENGE = 16;
constexpr UCHAR ELEM_MMIE = 76;
// Element id 1, length 1, key id 2, packet number 6 and MIC 8 make 18; the length byte itself
// therefore holds 16.
constexpr ULONG MMIE_LEN = 18;
constexpr ULONGLONG IPN_MASK = 0xFFFFFFFFFFFFull;
// Debug-mask bits of the discard log.
constexpr int DBG_AUTH = 22;
constexpr int DBG_ELEM = 25;
constexpr int DBG_INPUT = 27;

const char *const kind_names[16] = {
    "assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp", "probe_req", "probe_resp", "reserved#6", "reserved#7",
    "beacon", "atim", "disassoc", "auth", "deauth", "action", "reserved#14", "reserved#15",
};
const char *kind_of(ULONG subtype) { return kind_names[(subtype >> 4) & 0xF]; }

bool debug_on(const ieee80211vap *vap, int bit) { return (vap->vap_debug_mask >> bit) & 1; }
USHORT get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
bool is_bcast(const UCHAR *a) { return std::memcmp(a, "\xff\xff\xff\xff\xff\xff", 6) == 0; }

void add64(UCHAR *record, int counter, ULONGLONG n) { ieee80211_stat64_add(record, counter, n); }

bool pmf_in_force(ieee80211vap *vap, ieee80211_node *ni)
{
    return ieee80211_is_pmf_enabled(vap, ni) || ieee80211_ccx_mfp(vap);
}

// Address 1 the vap's, address 3 the node's BSSID.
bool for_me(ieee80211vap *vap, ieee80211_node *ni, const UCHAR *hdr, ULONG subtype)
{
    // Address 1 starts at byte 4 and address 3 at byte 16, so this reads up to byte 21: callers
    // test for a full header first.
    if (std::memcmp(hdr + 4, vap->vap_myaddr, 6) == 0 && std::memcmp(hdr + 16, ni->bssid, 6) == 0)
        return true;
    if (debug_on(vap, DBG_INPUT))
        ieee80211_discard_frame(vap, hdr, kind_of(subtype), "%s", "frame not for me");
    return false;
}

int too_short(ieee80211vap *vap, const UCHAR *hdr, ULONG subtype)
{
    if (debug_on(vap, DBG_ELEM))
        ieee80211_discard_frame(vap, hdr, kind_of(subtype), "%s", "ie too short\n");
    ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
    return MGMT_DROP;
}

// The signal of the last SSID heard: the entry of that SSID (whole SSIDs
// compared, so that a network whose name begins with another's keeps its
// own entry), or a new one.
void note_ssid_signal(ieee80211vap *vap, const ieee80211_rx_status *rs)
{
    // A full table is emptied as a whole before the search, which keeps the count a valid index
    // for the new entry below.
    if (vap->vap_ssid_signal_count > IEEE80211_SSID_SIGNAL_MAX - 1)
        vap->vap_ssid_signal_count = 0;
    const UCHAR len = vap->vap_last_ssid_len;
    UCHAR rssi[3] = {};
    ULONG word = 0;
    if (rs) {
        for (int i = 0; i < 3; ++i)
            rssi[i] = static_cast<UCHAR>(rs->rxs_chain_ctl[i]);
        word = rs->rxs_lmac_word0;
    }
    for (int i = 0; i < vap->vap_ssid_signal_count; ++i) {
        ieee80211_ssid_signal *e = &vap->vap_ssid_signal[i];
        if (e->ssid_len == len && std::memcmp(e->ssid, vap->vap_last_ssid, len) == 0) {
            std::memcpy(e->rssi, rssi, 3);
            return;
        }
    }
    ieee80211_ssid_signal *e = &vap->vap_ssid_signal[vap->vap_ssid_signal_count];
    // Emptying the table above leaves old bytes in the entries, so a shorter SSID would otherwise
    // be followed by the rest of a longer one.
    std::memset(e->ssid, 0, sizeof e->ssid);
    std::memcpy(e->ssid, vap->vap_last_ssid, len);
    e->ssid_len = len;
    std::memcpy(e->rssi, rssi, 3);
    e->word = word;
    ++vap->vap_ssid_signal_count;
}

void deliver_action(ieee80211vap *vap, wbuf *frame, ULONG subtype, const UCHAR *entry_hdr, ULONG len, ULONG freq,
                    ULONG flags, const ieee80211_rx_status *rs)
{
    // The record lives on this stack and only points at the header and the frame, so a listener
    // that keeps it beyond the call has to copy it.
    ieee80211_action_indication rec{};
    rec.subtype = subtype & 0xFFFF;
    rec.length = len;
    rec.hdr = entry_hdr;
    rec.addr2 = wbuf_header(frame) + 10;
    rec.rssi = rs ? rs->rxs_rssi : 0;
    rec.freq = freq;
    rec.chan_flags = flags;
    rec.frame = frame;
    ieee80211_hs_deliver_rx_action(vap, &rec);
}

int recv_leave(ieee80211_node *ni, wbuf *frame, ULONG subtype, bool deauth)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return MGMT_DROP;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < HDR_LEN)
        return too_short(vap, hdr, subtype);
    // The lowest bit of address 1 marks a group address. Such a frame cannot match the vap's own
    // address, so for_me is asked about individual ones alone.
    const bool individual = !(hdr[4] & 0x01);
    if (individual && !for_me(vap, ni, hdr, subtype))
        return MGMT_DROP;
    if (len - HDR_LEN < 2)
        return too_short(vap, hdr, subtype);
    const USHORT reason = get16(hdr + HDR_LEN);
    // With protection in force an individually addressed frame must still carry the Protected bit,
    // which is how one decrypted by ieee80211_recv_mgmt is known here. A group frame without the
    // bit passes if its integrity element checks out; that check advances the replay counter, so
    // it must run once per frame.
    if (pmf_in_force(vap, ni) && !(hdr[1] & FC1_PROTECTED) &&
        !(!individual && ieee80211_verify_bip(vap, ni, hdr, hdr + len))) {
        if (debug_on(vap, DBG_INPUT))
            ieee80211_discard_frame(vap, hdr, kind_of(subtype), "%s",
                                    deauth ? "deauth frame is not encrypted" : "disassoc frame is not encrypted");
        return MGMT_DROP;
    }
    if (deauth)
        ieee80211_mlme_recv_deauth(ni, reason);
    else
        ieee80211_mlme_recv_disassoc(ni, reason);
    return 0;
}
} // namespace

// Returns -1 when a protected frame could not be decrypted or verified, otherwise 0, also for
// frames that are short, ignored or dropped by a handler.
int ieee80211_recv_mgmt(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame || wbuf_get_pktlen(frame) < HDR_LEN)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    // Kept for the action listeners; hdr is read again after decryption, which may move the start
    // of the data.
    const UCHAR *entry_hdr = wbuf_header(frame);
    const UCHAR *hdr = entry_hdr;
    // Authentication frames are absent because ieee80211_recv_auth decrypts them itself; doing it
    // here too would run the cipher twice.
    if ((hdr[1] & FC1_PROTECTED) && (subtype == ST_DEAUTH || subtype == ST_DISASSOC || subtype == ST_ACTION)) {
        UCHAR *rec = is_bcast(hdr + 4) ? vap->vap_mcast_stats : vap->vap_ucast_stats;
        ieee80211_crypto_rxs crs{};
        crs.rs_flags = rs ? rs->rxs_flags : 0;
        const ULONG hdrlen = ieee80211_hdrspace(ic, hdr);
        ieee80211_key *key = ieee80211_crypto_decap(ni, frame, static_cast<int>(hdrlen), &crs);
        // As on the data road, a cipher with a MIC (TKIP) checks it, trims
        // it and the vendor element behind the body, and only then takes
        // the frame's counter as the last seen: without it the same
        // protected frame would be taken again and again.
        if (!key || !pmf_in_force(vap, ni) || !ieee80211_crypto_demic(vap, key, frame, hdrlen, 0, rs)) {
            // Reached as well when decryption worked but protection is not in force for the node,
            // so the counter covers more than bad ciphertext.
            add64(rec, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL, 1);
            return -1;
        }
        add64(rec, IEEE80211_VAP_STAT_RX_DECRYPTED, 1);
        hdr = wbuf_header(frame);
    }
    // Measured after decryption, because the MIC check above can trim the frame.
    const ULONG len = wbuf_get_pktlen(frame);
    ULONG freq = 0, flags = 0;
    if (ic && ic->ic_get_current_channel && !ic->ic_get_current_channel(ic, &freq, &flags))
        freq = flags = 0;

    switch (subtype) {
    case ST_ASSOC_REQ:
    case ST_REASSOC_REQ: ieee80211_recv_assocreq(ni, frame, subtype); return 0;
    case ST_ASSOC_RESP:
    case ST_REASSOC_RESP: ieee80211_recv_assocresp(ni, frame, subtype); return 0;
    case ST_PROBE_REQ: ieee80211_recv_probereq(ni, frame, subtype); return 0;
    case ST_DISASSOC: ieee80211_recv_disassoc(ni, frame, subtype); return 0;
    case ST_AUTH: ieee80211_recv_auth(ni, frame, subtype, rs); return 0;
    case ST_DEAUTH: ieee80211_recv_deauth(ni, frame, subtype); return 0;
    case ST_ACTION:
    case ST_ACTION_NOACK:
        // The listeners get the same frame after the handler, so ieee80211_recv_action must leave
        // it allocated.
        ieee80211_recv_action(ni, frame, subtype, rs);
        deliver_action(vap, frame, subtype, entry_hdr, len, freq, flags, rs);
        return 0;
    case ST_BEACON:
    case ST_PROBE_RESP:
        break;
    default: return 0;
    }

    ieee80211_recv_beacon(ni, frame, subtype, rs);
    if (InterlockedIncrement(&vap->vap_rx_beacon_count) > BEACON_COUNT_WRAP)
        InterlockedExchange(&vap->vap_rx_beacon_count, 0);
    note_ssid_signal(vap, rs);
    return 0;
}

void ieee80211_recv_beacon(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return;
    auto *se = static_cast<ieee80211_scan_entry *>(
        ieee80211_mgmt_update_scan_table(ni, frame, wbuf_header(frame), subtype, rs));
    if (!se)
        return;
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    if (len > IEEE80211_NWID_LEN)
        len = IEEE80211_NWID_LEN;
    // Stored for an empty SSID too, while the old bytes stay in vap_last_ssid: readers must go by
    // the length.
    vap->vap_last_ssid_len = len;
    if (ssid && len)
        std::memcpy(vap->vap_last_ssid, ssid, len);
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS: ieee80211_recv_beacon_ibss(ni, frame, subtype, rs, se); break;
    case IEEE80211_M_STA: ieee80211_recv_beacon_sta(ni, frame, subtype, rs, se); break;
    case IEEE80211_M_BTAMP: ieee80211_recv_beacon_btamp(ni, frame, subtype, rs, se); break;
    case IEEE80211_M_HOSTAP: ieee80211_recv_beacon_ap(ni, frame, subtype, rs, se); break;
    default: break;
    }
    // Held since the update: a flush meanwhile could not free it.
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

int ieee80211_recv_assocresp(ieee80211_node *ni, wbuf *frame, ULONG subtype)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return MGMT_DROP;
    if (vap->vap_opmode != IEEE80211_M_STA && vap->vap_opmode != IEEE80211_M_BTAMP) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
        return MGMT_DROP;
    }
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < HDR_LEN)
        return too_short(vap, hdr, subtype);
    if (!for_me(vap, ni, hdr, subtype))
        return MGMT_DROP;
    if (len - HDR_LEN < 6)
        return too_short(vap, hdr, subtype);
    const UCHAR *body = hdr + HDR_LEN;
    ieee80211_mlme_sta_assocresp(ni, subtype, get16(body), get16(body + 2), get16(body + 4), body + 6,
                                 len - HDR_LEN - 6, frame);
    return 0;
}

int ieee80211_recv_auth(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return MGMT_DROP;
    UCHAR *hdr = wbuf_header(frame);
    if (wbuf_get_pktlen(frame) < HDR_LEN)
        return too_short(vap, hdr, subtype);
    if (hdr[1] & FC1_PROTECTED) {
        ieee80211_crypto_rxs crs{};
        crs.rs_flags = rs ? rs->rxs_flags : 0;
        ieee80211_key *key =
            ieee80211_crypto_decap(ni, frame, static_cast<int>(ieee80211_hdrspace(vap->vap_ic, hdr)), &crs);
        // Ciphertext read as plaintext would hand the MLME garbage fields.
        if (!key) {
            add64(is_bcast(hdr + 4) ? vap->vap_mcast_stats : vap->vap_ucast_stats, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL,
                  1);
            if (debug_on(vap, DBG_INPUT))
                ieee80211_discard_frame(vap, hdr, kind_of(subtype), "%s", "frame not decrypted");
            return MGMT_DROP;
        }
        hdr = wbuf_header(frame);
        // The body is plaintext now and the frame goes on to the MLME, so the header must stop
        // claiming protection.
        hdr[1] &= static_cast<UCHAR>(~FC1_PROTECTED);
    }
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < HDR_LEN)
        return too_short(vap, hdr, subtype);
    if (!for_me(vap, ni, hdr, subtype))
        return MGMT_DROP;
    if (len - HDR_LEN < 6)
        return too_short(vap, hdr, subtype);
    const UCHAR *body = hdr + HDR_LEN;
    const USHORT algo = get16(body), seq = get16(body + 2), status = get16(body + 4);
    const UCHAR *frm = body + 6;
    ULONG left = len - HDR_LEN - 6;
    const UCHAR *challenge = nullptr;
    ULONG challenge_len = 0;
    if (algo == AUTH_ALG_SHARED && left >= 2) {
        // Widened before the addition: a length byte of 255 gives 257 and does not wrap. A
        // 128-byte challenge gives 130.
        const ULONG elen = ULONG(frm[1]) + 2;
        if (elen > left) {
            if (debug_on(vap, DBG_AUTH))
                ieee80211_discard_mac(vap, ni->macaddr, "shared key auth", "ie %d/%d too long", frm[0],
                                      static_cast<int>(elen - left));
            ieee80211_stat_inc(vap->vap_stats.is_rx_auth_fail);
            return MGMT_DROP;
        }
        // Another element in this place is not skipped: it stays at frm for the MLME, and the
        // challenge stays empty.
        if (frm[0] == ELEM_CHALLENGE) {
            challenge = frm + 2;
            challenge_len = frm[1];
            frm += elen;
            left -= elen;
        }
    }
    // Messages 2 and 3 of a shared key exchange carry the challenge text. A non-zero status passes
    // without one, since a refusal has none to bring and the MLME still has to hear of it.
    if (algo == AUTH_ALG_SHARED && (seq == 2 || seq == 3) && challenge_len == 0 && status == 0) {
        if (debug_on(vap, DBG_AUTH))
            ieee80211_discard_mac(vap, ni->macaddr, "shared key auth", "%s", "no challenge");
        ieee80211_stat_inc(vap->vap_stats.is_rx_auth_fail);
        return MGMT_DROP;
    }
    ieee80211_mlme_recv_auth(ni, algo, seq, status, challenge, challenge_len, frm, left, frame);
    return 0;
}

int ieee80211_recv_deauth(ieee80211_node *ni, wbuf *frame, ULONG subtype)
{
    return recv_leave(ni, frame, subtype, true);
}

int ieee80211_recv_disassoc(ieee80211_node *ni, wbuf *frame, ULONG subtype)
{
    return recv_leave(ni, frame, subtype, false);
}

// Returns 1 when the frame may be used: either protection is not enabled for the node, or the MMIE
// at its end holds a fresh packet number and the right MIC. Success moves the replay counter of
// the vap's group integrity key.
int ieee80211_verify_bip(ieee80211vap *vap, ieee80211_node *ni, const UCHAR *hdr, const UCHAR *end)
{
    if (!ieee80211_is_pmf_enabled(vap, ni))
        return 1;
    if (!hdr || !end || end < hdr + HDR_LEN || static_cast<ULONG>(end - (hdr + HDR_LEN)) < MMIE_LEN)
        return 0;
    const UCHAR *body = hdr + HDR_LEN;
    const ULONG body_len = static_cast<ULONG>(end - body);
    const UCHAR *mmie = end - MMIE_LEN;
    if (mmie[0] != ELEM_MMIE || mmie[1] != MMIE_LEN - 2)
        return 0;
    ULONGLONG ipn = 0;
    // The packet number is little-endian at bytes 4 to 9, so the loop runs from the top byte down:
    // 02 01 00 00 00 00 becomes 0x102.
    for (int i = 5; i >= 0; --i)
        ipn = ipn << 8 | mmie[4 + i];
    ieee80211_key *igtk = &vap->vap_mfp_key;
    // An equal number is refused too: a repeat of the last accepted frame is a replay.
    if (ipn <= (igtk->key_rsc[0] & IPN_MASK))
        return 0;
    UCHAR aad[20];
    aad[0] = hdr[0];
    // 0xC7 clears the retry, power management and more data bits, which may change between
    // transmissions and so are left out of the MIC. With the 18 address bytes the block is 2 + 18
    // = 20 bytes.
    aad[1] = static_cast<UCHAR>(hdr[1] & 0xC7);
    std::memcpy(aad + 2, hdr + 4, 18);
    UCHAR mic[8];
    if (ieee80211_aes_cmac(igtk, aad, body, body_len, mic) != 0 || std::memcmp(mic, mmie + 10, 8) != 0)
        return 0;
    // Moved only after the MIC matched; otherwise a frame with a bad MIC and a high number would
    // make the genuine ones after it look old.
    igtk->key_rsc[0] = ipn;
    return 1;
}
