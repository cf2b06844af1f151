// The NONE and WEP ciphers.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

// ---- NONE ----------------------------------------------------------------------------------------
PVOID none_attach(ieee80211vap *vap, ieee80211_key *) { return vap; }
void none_detach(ieee80211_key *) {}
int none_setkey(ieee80211_key *) { return 1; }
int none_encap(ieee80211_key *key, wbuf *, UCHAR)
{
    if (ieee80211vap *vap = crypto_key_vap(key))
        ++vap->vap_crypto_stats.cs_nocipher_frames;
    return 0;
}
int none_decap(ieee80211_key *, wbuf *, int, ieee80211_crypto_rxs *) { return 0; }
int none_enmic(ieee80211_key *key, wbuf *frame, int) { return none_encap(key, frame, 0); }
int none_demic(ieee80211_key *, wbuf *, int, int, ieee80211_crypto_rxs *) { return 0; }

// ---- WEP -----------------------------------------------------------------------------------------
crypto_wep_ctx *wep_ctx(ieee80211_key *key) { return static_cast<crypto_wep_ctx *>(key->key_ctx); }

void wep_release(crypto_wep_ctx *ctx)
{
    ieee80211_rc4_free(&ctx->tx_rc4);
    ieee80211_rc4_free(&ctx->rx_rc4);
}

PVOID wep_attach(ieee80211vap *vap, ieee80211_key *)
{
    auto *ctx = static_cast<crypto_wep_ctx *>(crypto_ctx_alloc(vap, sizeof(crypto_wep_ctx)));
    if (!ctx)
        return nullptr;
    if (ieee80211_rc4_init(&ctx->tx_rc4) != 0 || ieee80211_rc4_init(&ctx->rx_rc4) != 0) {
        ++vap->vap_crypto_stats.cs_nomem;
        wep_release(ctx);
        crypto_wipe(ctx, sizeof *ctx);
        OS_MEM_FREE(ctx);
        return nullptr;
    }
    return ctx;
}

void wep_detach(ieee80211_key *key)
{
    if (crypto_wep_ctx *ctx = wep_ctx(key))
        wep_release(ctx);
    crypto_ctx_free(key, sizeof(crypto_wep_ctx));
}

// The RC4 states hold the last frames' schedules under the key.
void wep_wipe(ieee80211_key *key)
{
    if (crypto_wep_ctx *ctx = wep_ctx(key)) {
        ieee80211_rc4_wipe(&ctx->tx_rc4);
        ieee80211_rc4_wipe(&ctx->rx_rc4);
    }
}

// The key lengths of WEP-40, WEP-104 and the 128-bit keys the key cache holds.
int wep_setkey(ieee80211_key *key) { return key->key_len == 5 || key->key_len == 13 || key->key_len == 16; }

// The RC4 seed of a frame: its three IV bytes, then the key.
ULONG wep_seed(const ieee80211_key *key, const UCHAR *iv, UCHAR seed[3 + 16])
{
    ULONG klen = key->key_len > 16 ? 16 : key->key_len;
    std::memcpy(seed, iv, 3);
    std::memcpy(seed + 3, key->key_data, klen);
    return 3 + klen;
}

int wep_encap(ieee80211_key *key, wbuf *frame, UCHAR keyid)
{
    crypto_wep_ctx *ctx = wep_ctx(key);
    if (!ctx || frame->pkt_len < 24)
        return 0;
    ULONG h = ieee80211_hdrspace(ctx->ic, wbuf_header(frame));
    if (ieee80211_crypto_push_hdr(frame, h, 4) != 0)
        return 0;
    UCHAR *hdr = wbuf_header(frame);
    ULONG iv = ctx->iv;
    for (ULONG n = 0; n < 0xFFFFFF; ++n) {
        if (ieee80211_wep_weak_iv(UCHAR(iv), UCHAR(iv >> 8), UCHAR(iv >> 16)) == 0xFF)
            break;
        ++iv;
    }
    ctx->iv = iv + 1;
    UCHAR *ivp = hdr + h;
    ivp[0] = UCHAR(iv);
    ivp[1] = UCHAR(iv >> 8);
    ivp[2] = UCHAR(iv >> 16);
    ivp[3] = keyid;
    // Shared-key authentication frames are encrypted here when the device
    // asks for it, and every frame of a key the hardware does not hold:
    // nothing leaves with the Protected bit in the clear.
    bool auth = (hdr[0] & 0x0C) == 0 && (hdr[0] & 0xF0) == 0xB0;
    if ((key->key_flags & IEEE80211_KEY_SWCRYPT) || (auth && crypto_mfp_mode(ctx->ic) == 1)) {
        UCHAR seed[3 + 16];
        ULONG n = wep_seed(key, ivp, seed);
        ULONG total = ieee80211_chain_len(frame);
        int ok = ieee80211_rc4_encrypt_icv(&ctx->tx_rc4, seed, n, frame, h + 4, total - h - 4);
        crypto_wipe(seed, sizeof seed);
        return ok;
    }
    return 1;
}

int wep_decap(ieee80211_key *key, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs)
{
    ieee80211vap *vap = crypto_key_vap(key);
    // The address class is read from the header: it must be there.
    if (!vap || !crypto_rx_header_ok(frame, hdrlen, 0))
        return 0;
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(vap, wbuf_header(frame));
    if (rs && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR)) {
        ++ms->ms_rx_wepfail;
        return 0;
    }
    ULONG total = ieee80211_chain_len(frame);
    if (total < ULONG(hdrlen) + 8 || frame->pkt_len < ULONG(hdrlen) + 4)
        return 0;
    // A key the hardware does not hold: its frames arrive encrypted.
    if (key->key_flags & IEEE80211_KEY_SWCRYPT) {
        UCHAR seed[3 + 16];
        ULONG n = wep_seed(key, wbuf_header(frame) + hdrlen, seed);
        crypto_wep_ctx *ctx = wep_ctx(key);
        int ok = ieee80211_rc4_decrypt_icv(&ctx->rx_rc4, seed, n, frame, ULONG(hdrlen) + 4,
                                           total - ULONG(hdrlen) - 8);
        crypto_wipe(seed, sizeof seed);
        if (!ok) {
            ++ms->ms_rx_wepfail;
            return 0;
        }
    }
    if (ieee80211_crypto_pull_hdr(frame, hdrlen, 4) != 0)
        return 0;
    return ieee80211_crypto_trim_tail(frame, 4) == 0;
}

int wep_enmic(ieee80211_key *, wbuf *, int) { return 1; }
int wep_demic(ieee80211_key *, wbuf *, int, int, ieee80211_crypto_rxs *) { return 1; }

} // namespace

const ieee80211_cipher ieee80211_cipher_none = {
    "NONE", IEEE80211_CIPHER_NONE, 0, 0, 0, none_attach, none_detach, none_setkey, none_encap, none_decap,
    none_enmic, none_demic, nullptr};
const ieee80211_cipher ieee80211_cipher_wep = {
    "WEP", IEEE80211_CIPHER_WEP, 4, 4, 0, wep_attach, wep_detach, wep_setkey, wep_encap, wep_decap,
    wep_enmic, wep_demic, wep_wipe};
