// The TKIP cipher: IV, replay check, Michael, software encryption and
// decryption, countermeasure counting, and the vendor element of protected
// management frames.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

constexpr ULONG TKIP_HDR = 8, TKIP_ICV = 4, TKIP_MIC = 8, MGMT_IE_LEN = 14;
// The length byte 12 covers what follows it: the last 4 bytes here, 2 of frame control and 6 of
// address 3. With the first two bytes that makes MGMT_IE_LEN, 14.
constexpr UCHAR MGMT_IE_HEAD[6] = {0xDD, 12, 0x00, 0x40, 0x96, 0x10};
constexpr UCHAR FC1_CLEAR = 0x08 | 0x10 | 0x20; // retry, power management, more data

crypto_tkip_ctx *tkip_ctx(ieee80211_key *key) { return static_cast<crypto_tkip_ctx *>(key->key_ctx); }

// Frees what the two RC4 states own but not the context, so it serves both a failed attach and a
// detach.
void tkip_release(crypto_tkip_ctx *ctx)
{
    ieee80211_rc4_free(&ctx->tx_rc4);
    ieee80211_rc4_free(&ctx->rx_rc4);
}

PVOID tkip_attach(ieee80211vap *vap, ieee80211_key *)
{
    auto *ctx = static_cast<crypto_tkip_ctx *>(crypto_ctx_alloc(vap, sizeof(crypto_tkip_ctx)));
    if (!ctx)
        return nullptr;
    // If the first init fails the second is not run. The release still works, because the context
    // starts zeroed and freeing a null library state does nothing.
    if (ieee80211_rc4_init(&ctx->tx_rc4) != 0 || ieee80211_rc4_init(&ctx->rx_rc4) != 0) {
        ++vap->vap_crypto_stats.cs_nomem;
        tkip_release(ctx);
        crypto_wipe(ctx, sizeof *ctx);
        OS_MEM_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

void tkip_detach(ieee80211_key *key)
{
    if (crypto_tkip_ctx *ctx = tkip_ctx(key))
        tkip_release(ctx);
    crypto_ctx_free(key, sizeof(crypto_tkip_ctx));
}

// The phase-1 outputs, the per-packet keys and their RC4 states are the
// temporal key's: none stays once the key is deleted.
void tkip_wipe(ieee80211_key *key)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    if (!ctx)
        return;
    ieee80211_rc4_wipe(&ctx->tx_rc4);
    ieee80211_rc4_wipe(&ctx->rx_rc4);
    crypto_wipe(ctx->tx_p1k, sizeof ctx->tx_p1k);
    crypto_wipe(ctx->tx_rc4key, sizeof ctx->tx_rc4key);
    crypto_wipe(ctx->rx_p1k, sizeof ctx->rx_p1k);
    crypto_wipe(ctx->rx_rc4key, sizeof ctx->rx_rc4key);
    // The flags must fall together with the arrays, or the zeroed phase-1 output would pass for a
    // computed one.
    ctx->tx_p1k_valid = ctx->rx_p1k_valid = 0;
    ctx->tx_p1k_iv32 = ctx->rx_p1k_iv32 = 0;
    ctx->rx_tsc = 0;
}

int tkip_setkey(ieee80211_key *key)
{
    // The length counts the temporal key alone; the Michael keys are read from key_data at offsets
    // 16 (transmit) and 24 (receive).
    if (key->key_len != 16)
        return 0;
    // A new temporal key makes both cached phase-1 outputs stale.
    if (crypto_tkip_ctx *ctx = tkip_ctx(key))
        ctx->tx_p1k_valid = ctx->rx_p1k_valid = 0;
    return 1;
}

// The 16-byte Michael header: DA, SA, priority, three zeros.
void michael_hdr(const UCHAR *h, UCHAR out[16])
{
    const UCHAR *da, *sa;
    // The two DS bits tell which address fields hold the final destination and the original
    // source; with both set, the source is the fourth address at offset 24.
    switch (h[1] & 0x03) {
    case 0: da = h + 4, sa = h + 10; break;
    case 1: da = h + 16, sa = h + 10; break;
    case 2: da = h + 4, sa = h + 16; break;
    default: da = h + 16, sa = h + 24; break;
    }
    std::memcpy(out, da, 6);
    std::memcpy(out + 6, sa, 6);
    UCHAR pri = 0;
    // The top bit is set in QoS data and in the robust management subtypes, but also in others
    // such as beacons (0x80). For those the TID is 16, which the mask turns into priority 0.
    if (h[0] & 0x80)
        pri = ieee80211_is_protected_robust_mgmt(h) ? 0xFF : UCHAR(ieee80211_crypto_tid(h) & 0x0F);
    out[12] = pri;
    out[13] = out[14] = out[15] = 0;
}

// Appends the Michael MIC to the plaintext. It must run before tkip_sw_encrypt, which encrypts the
// MIC along with the payload, and after the TKIP header was pushed, since the payload is taken to
// start behind it.
int tkip_enmic(ieee80211_key *key, wbuf *frame, int force)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    if (!force && !(key->key_flags & IEEE80211_KEY_SWMIC))
        return 1;
    if (!ctx || frame->pkt_len < 24)
        return 0;
    ++ctx->vap->vap_crypto_stats.cs_tkip_sw_mic;
    ULONG h = ieee80211_hdrspace(ctx->ic, wbuf_header(frame));
    // Measured before the append, so the MIC does not cover its own 8 bytes.
    ULONG total = ieee80211_chain_len(frame);
    if (total < h + TKIP_HDR)
        return 0;
    UCHAR *mic = wbuf_append(ieee80211_chain_last(frame), TKIP_MIC);
    if (!mic)
        return 0;
    UCHAR mh[16], out[8];
    michael_hdr(wbuf_header(frame), mh);
    if (ieee80211_michael_frame(key->key_data + 16, mh, frame, h + TKIP_HDR, total - h - TKIP_HDR, out) != 0)
        return 0;
    std::memcpy(mic, out, TKIP_MIC);
    return 1;
}

int tkip_sw_encrypt(ieee80211_key *key, wbuf *frame, ULONG h)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    ++ctx->vap->vap_crypto_stats.cs_tkip_sw_encrypt;
    // Checked before any byte is encrypted, since the ICV must fit whole in the last buffer.
    if (wbuf_tailroom(ieee80211_chain_last(frame)) < TKIP_ICV)
        return 0;
    const UCHAR *hdr = wbuf_header(frame);
    // The hardware path advances the TSC too: the cache holds only for the
    // high part it was computed for.
    ULONG iv32 = ULONG(key->key_tsc >> 16);
    if (!ctx->tx_p1k_valid || ctx->tx_p1k_iv32 != iv32) {
        // Phase 1 depends on the key, the transmitter address at offset 10 and the high 32 bits,
        // so one result serves up to 65536 frames.
        ieee80211_tkip_phase1(ctx->tx_p1k, key->key_data, hdr + 10, iv32);
        ctx->tx_p1k_valid = 1;
        ctx->tx_p1k_iv32 = iv32;
    }
    ieee80211_tkip_phase2(ctx->tx_rc4key, key->key_data, ctx->tx_p1k, USHORT(key->key_tsc));
    ULONG total = ieee80211_chain_len(frame);
    if (!ieee80211_rc4_encrypt_icv(&ctx->tx_rc4, ctx->tx_rc4key, 16, frame, h + TKIP_HDR, total - h - TKIP_HDR))
        return 0;
    // Advanced after use, because tkip_encap already wrote the current value into the frame's IV.
    ++key->key_tsc;
    if ((key->key_tsc & 0xFFFF) == 0)
        ctx->tx_p1k_valid = 0;
    return 1;
}

int tkip_encap(ieee80211_key *key, wbuf *frame, UCHAR keyid)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    if (!ctx || frame->pkt_len < 24)
        return 0;
    ieee80211vap *vap = ctx->vap;
    if (vap->vap_ic_flags & IEEE80211_F_COUNTERM) {
        ++vap->vap_crypto_stats.cs_countermeasures;
        return 0;
    }
    ULONG h = ieee80211_hdrspace(ctx->ic, wbuf_header(frame));
    if (ieee80211_crypto_push_hdr(frame, h, TKIP_HDR) != 0)
        return 0;
    UCHAR *hdr = wbuf_header(frame);
    UCHAR *iv = hdr + h;
    ULONGLONG tsc = key->key_tsc;
    // The IV begins with the same three bytes as the RC4 key from phase 2. For a TSC of 0x1234
    // they are 12 32 34, the middle one being (0x12 | 0x20) & 0x7F.
    iv[0] = UCHAR(tsc >> 8);
    iv[1] = UCHAR(((tsc >> 8) | 0x20) & 0x7F);
    iv[2] = UCHAR(tsc);
    iv[3] = UCHAR(keyid | 0x20);
    for (int k = 0; k < 4; ++k)
        iv[4 + k] = UCHAR(tsc >> (16 + 8 * k));
    bool robust = ieee80211_is_protected_robust_mgmt(hdr);
    if (robust) {
        // The element goes after the whole payload, in room added at the end of the chain.
        UCHAR *ie = wbuf_append(ieee80211_chain_last(frame), MGMT_IE_LEN);
        if (!ie)
            return 0;
        // These bits are settled before the element copies the frame control, because mgmt_ie_ok
        // refuses an element in which one of them is set.
        hdr[1] = UCHAR((hdr[1] & ~FC1_CLEAR) | 0x40);
        hdr[22] = hdr[23] = 0;
        // The element is in place before tkip_enmic runs, so the MIC covers it.
        std::memcpy(ie, MGMT_IE_HEAD, 6);
        ie[6] = hdr[0];
        ie[7] = hdr[1];
        std::memcpy(ie + 8, hdr + 16, 6);
    }
    if ((key->key_flags & IEEE80211_KEY_SWCRYPT) || ((key->key_flags & IEEE80211_KEY_MFP) && robust))
        return tkip_enmic(key, frame, 1) && tkip_sw_encrypt(key, frame, h);
    // Hardware encrypts; a key whose MIC the hardware cannot compute gets it here.
    if (!tkip_enmic(key, frame, 0))
        return 0;
    // The software path advances the TSC inside tkip_sw_encrypt; this is the step for frames left
    // to the hardware.
    ++key->key_tsc;
    return 1;
}

int tkip_sw_decrypt(ieee80211_key *key, wbuf *frame, ULONG h, ULONG tid)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    ULONG total = ieee80211_chain_len(frame);
    if (total < h + TKIP_HDR + TKIP_ICV)
        return 0;
    ULONG iv32 = ULONG(ctx->rx_tsc >> 16);
    // The cached output serves when the high part equals both that of the last accepted frame on
    // this TID and the one it was computed for.
    bool changed = iv32 != ULONG(key->key_rsc[tid] >> 16) || !ctx->rx_p1k_valid || iv32 != ctx->rx_p1k_iv32;
    if (changed) {
        ieee80211_tkip_phase1(ctx->rx_p1k, key->key_data, wbuf_header(frame) + 10, iv32);
        ctx->rx_p1k_valid = 1;
        ctx->rx_p1k_iv32 = iv32;
    }
    ieee80211_tkip_phase2(ctx->rx_rc4key, key->key_data, ctx->rx_p1k, USHORT(ctx->rx_tsc));
    if (!ieee80211_rc4_decrypt_icv(&ctx->rx_rc4, ctx->rx_rc4key, 16, frame, h + TKIP_HDR, total - h - TKIP_HDR - TKIP_ICV)) {
        // The high part came from a frame that failed its ICV, so an output computed just for it
        // is not kept.
        if (changed)
            ctx->rx_p1k_valid = 0;
        ++crypto_mac_stats(ctx->vap, wbuf_header(frame))->ms_rx_tkipicv;
        return 0;
    }
    return 1;
}

// Strips the TKIP header and ICV but leaves the MIC for tkip_demic. The replay counter is compared
// here and not moved, since the frame is not yet proved genuine.
int tkip_decap(ieee80211_key *key, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    if (!ctx || !crypto_rx_header_ok(frame, hdrlen, TKIP_HDR) ||
        ieee80211_chain_len(frame) < ULONG(hdrlen) + TKIP_HDR + TKIP_ICV)
        return 0;
    ieee80211vap *vap = ctx->vap;
    UCHAR *hdr = wbuf_header(frame);
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(vap, hdr);
    if (rs && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR)) {
        ++ms->ms_rx_tkipicv;
        return 0;
    }
    const UCHAR *iv = hdr + hdrlen;
    if (!(iv[3] & 0x20)) {
        ++ms->ms_rx_tkipnoextiv;
        return 0;
    }
    if (vap->vap_ic_flags & IEEE80211_F_COUNTERM) {
        ++vap->vap_crypto_stats.cs_countermeasures;
        return 0;
    }
    // Kept in the context because tkip_demic needs it later: no other frame of this key may pass
    // through here between the two calls.
    ctx->rx_tsc = ULONGLONG(iv[2]) | ULONGLONG(iv[0]) << 8 | ULONGLONG(iv[4]) << 16 | ULONGLONG(iv[5]) << 24 |
                  ULONGLONG(iv[6]) << 32 | ULONGLONG(iv[7]) << 40;
    ULONG tid = ieee80211_crypto_tid(hdr);
    if (ctx->rx_tsc <= key->key_rsc[tid]) {
        ieee80211_notify_replay_failure(vap, hdr, key);
        ++ms->ms_rx_tkipreplay;
        return 0;
    }
    if (key->key_flags & IEEE80211_KEY_SWCRYPT) {
        if (!tkip_sw_decrypt(key, frame, hdrlen, tid))
            return 0;
    } else if (ieee80211_is_protected_robust_mgmt(hdr) && crypto_mfp_mode(ctx->ic) == 1) {
        if (!tkip_sw_decrypt(key, frame, hdrlen, tid))
            return 0;
    }
    if (ieee80211_crypto_pull_hdr(frame, hdrlen, TKIP_HDR) != 0)
        return 0;
    return ieee80211_crypto_trim_tail(frame, TKIP_ICV) == 0;
}

// The vendor element of a protected management frame ends at e.
bool mgmt_ie_ok(wbuf *frame, const UCHAR *hdr, ULONG e)
{
    UCHAR ie[MGMT_IE_LEN];
    // The smallest frame is a 24-byte header and the 14-byte element, so e must be at least 38.
    // The copy also works when the element straddles buffers.
    if (e < 24 + MGMT_IE_LEN || wbuf_copydata(frame, e - MGMT_IE_LEN, MGMT_IE_LEN, ie) != MGMT_IE_LEN)
        return false;
    return std::memcmp(ie, MGMT_IE_HEAD, 6) == 0 && (ie[7] & FC1_CLEAR) == 0 && (ie[7] & 0x40) &&
           std::memcmp(ie + 8, hdr + 16, 6) == 0;
}

void mic_failure(ieee80211_key *key, crypto_tkip_ctx *ctx, const UCHAR *hdr)
{
    ieee80211vap *vap = ctx->vap;
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(vap, hdr);
    ++ms->ms_rx_tkipmic;
    ieee80211_notify_mic_failure(vap, hdr, key->key_index);
    // Group and unicast failures are counted apart, so one of each does not make a pair.
    ieee80211_tkip_cm *cm = &vap->vap_tkip_cm[crypto_is_group(hdr + 4) ? 1 : 0];
    // The unsigned difference stays right when the 32-bit uptime wraps: from 0xFFFFFF00 to 0x100
    // is 512 ms.
    ULONG now = ULONG(OS_GET_UPTIME_MS());
    // No failure counted yet means none in the last minute, also in the
    // first minute of uptime.
    if (cm->cm_count == 0 || now - cm->cm_time > 60000) {
        cm->cm_count = 1;
        cm->cm_time = now;
    } else if (++cm->cm_count == 2) {
        // The second failure within 60 seconds of the first is counted here once; further ones
        // inside the next minute just raise cm_count.
        ++ms->ms_rx_tkipcntrmsr;
        cm->cm_time = now;
    }
}

// Checks and removes the MIC, then moves the replay counter. It expects a frame already stripped
// by tkip_decap, and software checking is forced for chained frames, hardware-reported failures
// and gaps in the TSC.
int tkip_demic(ieee80211_key *key, wbuf *frame, int hdrlen, int force, ieee80211_crypto_rxs *rs)
{
    crypto_tkip_ctx *ctx = tkip_ctx(key);
    if (!ctx || !crypto_rx_header_ok(frame, hdrlen, 0))
        return 0;
    UCHAR *hdr = wbuf_header(frame);
    bool hw_reported = rs && (rs->rs_flags & IEEE80211_RX_MIC_ERROR);
    if (frame->next || hw_reported)
        force = 1;
    ULONG tid = ieee80211_crypto_tid(hdr);
    // With a counter of 10, a TSC of 11 is the next in line and 12 is a jump.
    bool jumped = ctx->rx_tsc > key->key_rsc[tid] + 1;
    if (jumped)
        force = 1;
    ULONG total = ieee80211_chain_len(frame);
    if (total < ULONG(hdrlen) + TKIP_MIC)
        return 0;
    bool robust = ieee80211_is_protected_robust_mgmt(hdr);
    ULONG e = total - TKIP_MIC;
    // A bad element is treated as a failed MIC, so it counts towards the pair in mic_failure.
    if (robust && !mgmt_ie_ok(frame, hdr, e)) {
        mic_failure(key, ctx, hdr);
        return 0;
    }
    if (force || (key->key_flags & IEEE80211_KEY_SWMIC)) {
        UCHAR mh[16], mic[8], rx[8];
        michael_hdr(hdr, mh);
        if (ieee80211_michael_frame(key->key_data + 24, mh, frame, hdrlen, e - hdrlen, mic) != 0 ||
            wbuf_copydata(frame, e, TKIP_MIC, rx) != TKIP_MIC)
            return 0;
        if (std::memcmp(mic, rx, TKIP_MIC) != 0) {
            // A mismatch after a jump that the hardware did not report is dropped without counting
            // as a MIC failure.
            if (jumped && !hw_reported)
                return 0;
            mic_failure(key, ctx, hdr);
            return 0;
        }
    }
    // The cuts run from the end inwards: the MIC is last, with the management element right before
    // it.
    if (ieee80211_crypto_trim_tail(frame, TKIP_MIC) != 0)
        return 0;
    if (robust && ieee80211_crypto_trim_tail(frame, MGMT_IE_LEN) != 0)
        return 0;
    // Reached after all checks and cuts have passed, so a rejected frame leaves the counter where
    // it was.
    key->key_rsc[tid] = ctx->rx_tsc;
    return 1;
}

} // namespace

const ieee80211_cipher ieee80211_cipher_tkip = {
    "TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8, tkip_attach, tkip_detach, tkip_setkey, tkip_encap, tkip_decap,
    tkip_enmic, tkip_demic, tkip_wipe};
