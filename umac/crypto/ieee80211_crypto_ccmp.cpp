// The AES-CCM cipher (CCMP): header, packet-number rules with the jump
// tolerance, and software encryption and decryption.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

constexpr ULONG CCMP_HDR = 8, CCMP_MIC = 8;
constexpr ULONG NODE_F_PN16 = 0x400;
// Counts the contexts that ccmp_attach handed out in full; an attach that fails leaves it alone.
LONG g_ccmp_attached;

crypto_ccmp_ctx *ccmp_ctx(ieee80211_key *key) { return static_cast<crypto_ccmp_ctx *>(key->key_ctx); }

PVOID ccmp_attach(ieee80211vap *vap, ieee80211_key *)
{
    auto *ctx = static_cast<crypto_ccmp_ctx *>(crypto_ctx_alloc(vap, sizeof(crypto_ccmp_ctx)));
    if (!ctx)
        return nullptr;
    if (ieee80211_ccm_init(&ctx->ccm, vap->vap_ic->ic_osdev) != 0) {
        ++vap->vap_crypto_stats.cs_nomem;
        // The context is not in a key yet, so crypto_ctx_free, which works through the key, cannot
        // release it here.
        crypto_wipe(ctx, sizeof *ctx);
        OS_MEM_FREE(ctx);
        return nullptr;
    }
    InterlockedIncrement(&g_ccmp_attached);
    return ctx;
}

void ccmp_detach(ieee80211_key *key)
{
    if (InterlockedCompareExchange(&g_ccmp_attached, 0, 0) <= 0)
        wyn_dprintf("imbalanced attach/detach");
    InterlockedDecrement(&g_ccmp_attached);
    // The CCM state is released first, because crypto_ctx_free zeroes and frees the memory that
    // holds it.
    if (crypto_ccmp_ctx *ctx = ccmp_ctx(key))
        ieee80211_ccm_free(&ctx->ccm);
    crypto_ctx_free(key, sizeof(crypto_ccmp_ctx));
}

int ccmp_setkey(ieee80211_key *key)
{
    if (key->key_len != 16)
        return 0;
    crypto_ccmp_ctx *ctx = ccmp_ctx(key);
    // Without a context the length check alone decides. ieee80211_ccm_setkey gives 0 for success,
    // which is turned into 1 here.
    return !ctx || ieee80211_ccm_setkey(&ctx->ccm, key->key_data) == 0;
}

void ccmp_wipe(ieee80211_key *key)
{
    if (crypto_ccmp_ctx *ctx = ccmp_ctx(key))
        ieee80211_ccm_wipe(&ctx->ccm);
}

// The packet number is taken from key_tsc, so the caller must have set it; the context is used
// without a test, so the caller checks that too.
int ccmp_sw_encrypt(ieee80211_key *key, wbuf *frame, ULONG h, BOOLEAN mgmt)
{
    crypto_ccmp_ctx *ctx = ccmp_ctx(key);
    ++ctx->vap->vap_crypto_stats.cs_ccmp_sw_encrypt;
    return ieee80211_ccmp_encrypt(&ctx->ccm, frame, h, key->key_tsc, mgmt);
}

int ccmp_sw_decrypt(ieee80211_key *key, wbuf *frame, ULONG h, ULONGLONG pn, BOOLEAN mgmt)
{
    crypto_ccmp_ctx *ctx = ccmp_ctx(key);
    ++ctx->vap->vap_crypto_stats.cs_ccmp_sw_decrypt;
    return ieee80211_ccmp_decrypt(&ctx->ccm, frame, h, pn, mgmt);
}

int ccmp_encap(ieee80211_key *key, wbuf *frame, UCHAR keyid)
{
    crypto_ccmp_ctx *ctx = ccmp_ctx(key);
    if (!ctx || frame->pkt_len < 24)
        return 0;
    ULONG h = ieee80211_hdrspace(ctx->ic, wbuf_header(frame));
    if (ieee80211_crypto_push_hdr(frame, h, CCMP_HDR) != 0)
        return 0;
    // The push moved the header to a new start, so its address has to be read after it.
    UCHAR *hdr = wbuf_header(frame);
    ieee80211_node *ni = crypto_encap_node();
    // Both DS bits set means a four-address frame, and 0x88 under the mask 0x8C means QoS data.
    bool step16 = (hdr[1] & 0x03) == 0x03 && (hdr[0] & 0x8C) == 0x88 && ni && (wlan_node_flags(ni) & NODE_F_PN16);
    // The number is advanced before use: from 0, the first frame carries 1, which a receiver whose
    // counter is 0 accepts.
    key->key_tsc += step16 ? 16 : 1;
    ULONGLONG pn = key->key_tsc;
    UCHAR *p = hdr + h;
    // The packet number is split around a zero byte and the key id byte: 0x010203040506 is written
    // as 06 05 00, key id with 0x20, 04 03 02 01.
    p[0] = UCHAR(pn);
    p[1] = UCHAR(pn >> 8);
    p[2] = 0;
    p[3] = UCHAR(keyid | 0x20);
    for (int k = 0; k < 4; ++k)
        p[4 + k] = UCHAR(pn >> (16 + 8 * k));
    bool robust = ieee80211_is_protected_robust_mgmt(hdr);
    if (key->key_flags & IEEE80211_KEY_SWCRYPT)
        return ccmp_sw_encrypt(key, frame, h, robust);
    // Hardware takes data frames, but robust management frames under protection are encrypted here
    // unless the device's mode is 2.
    if (robust && ((key->key_flags & IEEE80211_KEY_MFP) || ieee80211_is_pmf_enabled(ctx->vap, ni)) &&
        crypto_mfp_mode(ctx->ic) != 2)
        return ccmp_sw_encrypt(key, frame, h, TRUE);
    return 1;
}

int ccmp_decap(ieee80211_key *key, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs)
{
    crypto_ccmp_ctx *ctx = ccmp_ctx(key);
    if (!ctx || !crypto_rx_header_ok(frame, hdrlen, CCMP_HDR) ||
        ieee80211_chain_len(frame) < ULONG(hdrlen) + CCMP_HDR + CCMP_MIC)
        return 0;
    ieee80211vap *vap = ctx->vap;
    UCHAR *hdr = wbuf_header(frame);
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(vap, hdr);
    bool robust = ieee80211_is_protected_robust_mgmt(hdr);
    // Stands in for a missing rs, so the flags can be read and set without null tests; its address
    // later tells that nobody wants the packet number.
    ieee80211_crypto_rxs none{};
    if (!rs)
        rs = &none;
    if (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR) {
        if (!robust) {
            ++ms->ms_rx_ccmpdecrypt;
            return 0;
        }
        // A robust management frame goes on in spite of the hardware's error, since modes 0 and 1
        // decrypt it in software below.
        rs->rs_flags = (rs->rs_flags & ~IEEE80211_RX_DECRYPT_ERROR) | IEEE80211_RX_MIC_ERROR;
    }
    const UCHAR *p = hdr + hdrlen;
    if (!(p[3] & 0x20)) {
        ++ms->ms_rx_ccmpnoextiv;
        return 0;
    }
    ULONGLONG pn = ULONGLONG(p[0]) | ULONGLONG(p[1]) << 8 | ULONGLONG(p[4]) << 16 | ULONGLONG(p[5]) << 24 |
                   ULONGLONG(p[6]) << 32 | ULONGLONG(p[7]) << 40;
    ULONG tid = ieee80211_crypto_tid(hdr);
    // Every frame is replay-checked, the first one after a reset included.
    if (pn <= key->key_rsc[tid]) {
        ieee80211_notify_replay_failure(vap, hdr, key);
        ++ms->ms_rx_ccmpreplay;
        return 0;
    }
    bool decrypted = false;
    bool unicast = !crypto_is_group(hdr + 4);
    if ((key->key_flags & IEEE80211_KEY_SWCRYPT) ||
        (unicast && (rs->rs_flags & IEEE80211_RX_SW_DECRYPT) && vap->vap_sw_decrypt)) {
        if (!ccmp_sw_decrypt(key, frame, hdrlen, pn, robust)) {
            ++ms->ms_rx_ccmpdecrypt;
            return 0;
        }
        // Keeps the management branch below from decrypting the same frame a second time.
        decrypted = true;
    }
    if (robust && !decrypted) {
        ULONG mode = crypto_mfp_mode(ctx->ic);
        if (mode == 0) {
            // The hardware decrypted it: encrypt it again so that the MIC can be checked.
            ULONGLONG tsc = key->key_tsc;
            UCHAR rxmic[CCMP_MIC];
            ULONG total = ieee80211_chain_len(frame);
            wbuf_copydata(frame, total - CCMP_MIC, CCMP_MIC, rxmic);
            // ccmp_sw_encrypt reads its packet number from key_tsc, so the received one is lent to
            // it. The transmit counter is put back whether or not the encryption worked, or later
            // sends would continue from the peer's number.
            key->key_tsc = pn;
            bool ok = ieee80211_crypto_trim_tail(frame, CCMP_MIC) == 0 && ccmp_sw_encrypt(key, frame, hdrlen, TRUE);
            key->key_tsc = tsc;
            if (ok) {
                // The received MIC replaces the one just computed at the same offset. Otherwise
                // the decryption below would check our own MIC against itself.
                crypto_cursor c;
                crypto_cursor_init(&c, frame, total - CCMP_MIC);
                ok = crypto_cursor_poke(&c, rxmic, CCMP_MIC) == CCMP_MIC;
            }
            if (!ok) {
                ++ms->ms_rx_ccmpdecrypt;
                return 0;
            }
        }
        if (mode == 0 || mode == 1) {
            if (!ccmp_sw_decrypt(key, frame, hdrlen, pn, TRUE)) {
                rs->rs_flags |= IEEE80211_RX_MIC_ERROR;
                ++ms->ms_rx_ccmpdecrypt;
                return 0;
            }
        }
    }
    bool commit = true;
    ULONGLONG rsc = key->key_rsc[tid];
    // Small gaps pass straight on. With a counter of 100, packet 133 needs no extra check, 134
    // needs a good MIC, and 1101 must also be confirmed by a later frame.
    if (rsc > 1 && pn > rsc + 33) {
        if (!ieee80211_ccmp_check_mic(&ctx->ccm, frame, hdrlen, pn, robust))
            return 0;
        if (pn > rsc + 1000) {
            // A large jump is remembered and its frame dropped; a frame from pend up to pend + 999
            // then confirms it. With a counter of 100, packet 5000 is held as pending, 5001 is
            // delivered and moves the counter, while 6000 would become the new pending value.
            ULONGLONG &pend = key->key_pn_pending[tid];
            if (pend == 0) {
                pend = pn;
                commit = false;
            } else if (pn < pend) {
                // key_pn_last is the last number delivered on any TID, so a number below both it
                // and the pending one counts as a replay.
                if (pn < key->key_pn_last) {
                    ieee80211_notify_replay_failure(vap, hdr, key);
                    ++ms->ms_rx_ccmpreplay;
                    return 0;
                }
                pend = pn;
                commit = false;
            } else if (pn >= pend + 1000) {
                pend = pn;
                commit = false;
            }
        }
    }
    // Only a frame that moves the counter is delivered: one left below it
    // could come again, and would then be delivered twice.
    if (!commit)
        return 0;
    // The counters move after both cuts have worked, so a frame that fails here does not use up
    // its number.
    if (ieee80211_crypto_pull_hdr(frame, hdrlen, CCMP_HDR) != 0 || ieee80211_crypto_trim_tail(frame, CCMP_MIC) != 0)
        return 0;
    key->key_rsc[tid] = pn;
    key->key_pn_last = pn;
    key->key_pn_pending[tid] = 0;
    if (rs != &none) {
        rs->rs_pn = pn;
        rs->rs_pn_valid = TRUE;
    }
    return 1;
}

// The CCM MIC is handled together with the encryption, so the separate MIC steps have nothing to
// do.
int ccmp_mic_nop(ieee80211_key *, wbuf *, int) { return 1; }
int ccmp_demic_nop(ieee80211_key *, wbuf *, int, int, ieee80211_crypto_rxs *) { return 1; }

} // namespace

const ieee80211_cipher ieee80211_cipher_ccmp = {
    "AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0, ccmp_attach, ccmp_detach, ccmp_setkey, ccmp_encap, ccmp_decap,
    ccmp_mic_nop, ccmp_demic_nop, ccmp_wipe};
