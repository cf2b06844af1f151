// The WPI_SMS4 cipher (header and packet numbers only: the hardware runs
// SMS4), the vap's WAPI switch, and management-frame protection.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

// Builds and strips the WPI header around each frame and keeps a 128-bit packet number per key and
// direction, which decides whether a received frame is fresh. The cipher table at the end of the
// namespace hands these functions to the generic key code. ieee80211_wapi_key_load must seed the
// counters before wapi_encap and wapi_decap use them, since both sides rely on the parity set
// there. The rest switches a vap to WAPI and manages its one management-frame key, whose AES
// schedule ieee80211_aes_cmac uses to compute the 8-byte MIC.
constexpr ULONG WPI_HDR = 18, WPI_MIC = 16;
LONG g_wapi_attached;

PVOID wapi_attach(ieee80211vap *vap, ieee80211_key *)
{
    PVOID ctx = crypto_ctx_alloc(vap, sizeof(crypto_wapi_ctx));
    if (ctx)
        InterlockedIncrement(&g_wapi_attached);
    return ctx;
}

void wapi_detach(ieee80211_key *key)
{
    // Exchanging 0 for 0 changes nothing, so this is an atomic read of the counter.
    if (InterlockedCompareExchange(&g_wapi_attached, 0, 0) <= 0)
        wyn_dprintf("imbalanced attach/detach");
    InterlockedDecrement(&g_wapi_attached);
    crypto_ctx_free(key, sizeof(crypto_wapi_ctx));
}

// Returns 1 for an accepted key and 0 for a refused one. key_tsc only counts frames here; the
// number sent on the air is key_wapi_tx_pn.
int wapi_setkey(ieee80211_key *key)
{
    if (key->key_len != 16)
        return 0;
    key->key_tsc = 1;
    return 1;
}

int wapi_encap(ieee80211_key *key, wbuf *frame, UCHAR keyid)
{
    auto *ctx = static_cast<crypto_wapi_ctx *>(key->key_ctx);
    if (!ctx || frame->pkt_len < 24)
        return 0;
    const UCHAR *h0 = wbuf_header(frame);
    // Group frames advance the number by 1 and unicast frames by 2, so a unicast key keeps the
    // parity it was seeded with, which wapi_decap checks.
    ULONG add = crypto_is_group(h0 + 4) ? 1 : 2;
    // Word 3 is the least significant, and a sum smaller than the old value means a carry. With
    // word 3 at 0xFFFFFFFF and a step of 2 it becomes 1, and word 2 goes up by 1. The number is
    // spent even if the push below fails; a gap does not matter to a receiver that only asks for a
    // larger one.
    for (int w = 3; w >= 0 && add; --w) {
        ULONG old = key->key_wapi_tx_pn[w];
        key->key_wapi_tx_pn[w] = old + add;
        add = key->key_wapi_tx_pn[w] < old ? 1 : 0;
    }
    ULONG h = ieee80211_hdrspace(ctx->ic, h0);
    if (ieee80211_crypto_push_hdr(frame, h, WPI_HDR) != 0)
        return 0;
    UCHAR *p = wbuf_header(frame) + h;
    // The key id arrives in the top two bits: 0x40 becomes 1.
    p[0] = UCHAR(keyid >> 6);
    p[1] = 0;
    // The number goes out least significant byte first, starting with the low byte of word 3.
    for (int i = 0; i < 16; ++i)
        p[2 + i] = UCHAR(key->key_wapi_tx_pn[3 - i / 4] >> (8 * (i % 4)));
    ++key->key_tsc;
    return 1;
}

int wapi_decap(ieee80211_key *key, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs)
{
    auto *ctx = static_cast<crypto_wapi_ctx *>(key->key_ctx);
    // With a 24-byte header the frame must hold at least 24 + 18 + 16 = 58 bytes.
    if (!ctx || !crypto_rx_header_ok(frame, hdrlen, WPI_HDR) ||
        ieee80211_chain_len(frame) < ULONG(hdrlen) + WPI_HDR + WPI_MIC)
        return 0;
    // A header length short of the frame's own header would take header
    // bytes for packet numbers and read the QoS field past the frame.
    if (ULONG(hdrlen) < ieee80211_hdrsize(wbuf_header(frame)))
        return 0;
    UCHAR *hdr = wbuf_header(frame);
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(ctx->vap, hdr);
    // This comes before the packet number is looked at, so a frame that failed decryption cannot
    // move the replay window.
    if (rs && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR)) {
        ++ms->ms_rx_wpidecrypt;
        return 0;
    }
    UCHAR pn[16];
    // Reverses the wire order, so that pn[0] is the most significant byte and memcmp compares the
    // two numbers by value. An equal number counts as a replay.
    for (int i = 0; i < 16; ++i)
        pn[i] = hdr[hdrlen + 2 + 15 - i];
    if (std::memcmp(pn, key->key_wapi_rx_pn, 16) <= 0) {
        ++ms->ms_rx_wpireplay;
        return 0;
    }
    bool odd = pn[15] & 1;
    // An access point sends unicast with odd numbers and takes only even ones; other modes demand
    // odd ones for unicast. A station's own frame reflected back to it is refused this way. Group
    // frames step by 1 and so may have either parity.
    if (ctx->vap->vap_opmode == IEEE80211_M_HOSTAP ? odd : (!crypto_is_group(hdr + 4) && !odd))
        return 0;
    std::memcpy(key->key_wapi_rx_pn, pn, 16);
    if (ieee80211_crypto_pull_hdr(frame, hdrlen, WPI_HDR) != 0 || ieee80211_crypto_trim_tail(frame, WPI_MIC) != 0)
        return 0;
    ++key->key_rsc[ieee80211_crypto_tid(wbuf_header(frame))];
    return 1;
}

int wapi_enmic(ieee80211_key *, wbuf *, int) { return 1; }
int wapi_demic(ieee80211_key *, wbuf *, int, int, ieee80211_crypto_rxs *) { return 1; }

} // namespace

// The 18 and 16 repeat WPI_HDR and WPI_MIC and must change together with them.
const ieee80211_cipher ieee80211_cipher_wapi = {
    "WPI_SMS4", IEEE80211_CIPHER_WAPI, 18, 16, 0, wapi_attach, wapi_detach, wapi_setkey, wapi_encap, wapi_decap,
    wapi_enmic, wapi_demic, nullptr};

NTSTATUS ieee80211_set_wapi(ieee80211vap *vap, ULONG flags)
{
    ieee80211_node *bss = vap->vap_bss;
    if (flags == 0) {
        vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        if (bss)
            bss->auth_mode = 1;
        return 0;
    }
    // Invalid flags change nothing.
    if (!(flags & 1) || !(flags & 2) || !(flags & 0xC))
        return STATUS_INVALID_PARAMETER;
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    if (bss)
        bss->auth_mode = 8;
    ieee80211_rsn_info *rsn = &vap->vap_rsn;
    rsn->mcastciphers |= 1u << IEEE80211_CIPHER_WAPI;
    rsn->ucastciphers |= 1u << IEEE80211_CIPHER_WAPI;
    rsn->mcast_keylen = rsn->ucast_keylen = 16;
    rsn->keymgmt = USHORT(((flags & 4) ? 0x02 : 0) | ((flags & 8) ? 0x01 : 0));
    if (flags & 0x10)
        rsn->caps = 1;
    const ULONG mode = IEEE80211_AUTH_WAPI;
    // Leaves WAPI as the only authentication mode and, through ieee80211_rsn_default_ciphers, as
    // the only unicast and multicast cipher, whatever the sets held before.
    wlan_set_auth_modes(vap, &mode, 1);
    vap->vap_ic_flags &= ~(0x00800000u | 0x01000000u);
    vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    return 0;
}

void ieee80211_wapi_key_load(ieee80211vap *vap, ieee80211_key *key)
{
    // The seed is 5C 36 5C 36 and so on, ending in an even 0x36. An access point ends in 0x37
    // instead, so its first unicast frame ends in 0x39 and a station's in 0x38, each above the
    // other side's receive seed.
    for (int i = 0; i < 16; ++i)
        key->key_wapi_rx_pn[i] = (i & 1) ? 0x36 : 0x5C;
    if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        key->key_wapi_rx_pn[15] = 0x37;
    // Runs after the last byte is settled, so that the transmit counter takes the same parity.
    for (int w = 0; w < 4; ++w) {
        const UCHAR *b = key->key_wapi_rx_pn + 4 * w;
        key->key_wapi_tx_pn[w] = ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
    }
}

// Bit 0x40 in the vap's caps is enough alone; bit 0x80 counts only when the peer has it too, so a
// null ni gives FALSE there.
BOOLEAN ieee80211_is_pmf_enabled(ieee80211vap *vap, ieee80211_node *ni)
{
    USHORT caps = vap->vap_rsn.caps;
    if (caps & 0x40)
        return TRUE;
    return (caps & 0x80) && ni && (ni->rsn.caps & 0x80) ? TRUE : FALSE;
}

NTSTATUS ieee80211_set_mfp_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req)
{
    // AES-128-CMAC: a shorter key would leave the schedule empty.
    if (req->key_len != 16 || !req->key_data || req->data_len < req->key_len)
        return STATUS_INVALID_PARAMETER;
    ieee80211_key *k = &vap->vap_mfp_key;
    k->key_len = UCHAR(req->key_len);
    k->key_index = key_index;
    std::memset(k->key_data, 0, sizeof k->key_data);
    if (req->key_len)
        std::memcpy(k->key_data, req->key_data, req->key_len);
    k->key_rsc[0] = req->rx_counter;
    k->key_tsc = req->tx_counter;
    // The schedule's memory is kept across rekeys and allocated only for the first key or after a
    // delete.
    if (!k->key_ctx) {
        k->key_ctx = OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_aes_ctx), 0);
        if (!k->key_ctx) {
            // Material without a schedule is no key: none stays.
            ieee80211_mfp_key_delete(vap);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(k->key_ctx, 0, sizeof(ieee80211_aes_ctx));
    }
    ieee80211_aes_setkey(static_cast<ieee80211_aes_ctx *>(k->key_ctx), k->key_data, k->key_len * 8);
    // Set last: the release store makes the key and schedule visible to whoever sees the key as
    // valid.
    ieee80211_key_set_valid(k, 1);
    return 0;
}

void ieee80211_mfp_key_delete(ieee80211vap *vap)
{
    ieee80211_key *k = &vap->vap_mfp_key;
    ieee80211_key_set_valid(k, 0);
    if (k->key_ctx) {
        crypto_wipe(k->key_ctx, sizeof(ieee80211_aes_ctx));
        OS_MEM_FREE(k->key_ctx);
    }
    // The key, its schedule and its counters go: the slot is as the vap had
    // it before any key.
    crypto_wipe(k, sizeof *k);
}

// body_len includes the 8 MIC bytes at the end of the body, which are hashed as zeros whatever
// they hold. For body_len 26, 18 bytes are copied, 8 are zeroed and 46 are hashed. The lower limit
// keeps body_len - 8 from wrapping, the upper one keeps the data within buf.
int ieee80211_aes_cmac(ieee80211_key *key, const UCHAR aad[20], const UCHAR *body, ULONG body_len, UCHAR mic[8])
{
    if (!key || !key->key_ctx || body_len < 8 || body_len > 2304)
        return IEEE80211_E_INVAL;
    UCHAR buf[20 + 2304];
    std::memcpy(buf, aad, 20);
    std::memcpy(buf + 20, body, body_len - 8);
    std::memset(buf + 20 + body_len - 8, 0, 8);
    UCHAR tag[16];
    ieee80211_aes_cmac_raw(static_cast<ieee80211_aes_ctx *>(key->key_ctx), buf, 20 + body_len, tag);
    std::memcpy(mic, tag, 8);
    return 0;
}

void wlan_set_mfp_hw(ieee80211vap *vap, ULONG enable)
{
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_set_bool_option)
        ic->ic_set_bool_option(ic, enable);
}
