// Helpers private to the cipher code: a cursor over a frame's buffer
// chain, the cipher contexts, and the counters the ciphers share.
#pragma once
#include "umac/crypto/ieee80211_crypto.h"

struct crypto_cursor {
    wbuf *b;
    ULONG off; // within b
};
void crypto_cursor_init(crypto_cursor *c, wbuf *frame, ULONG off);
// Pointer to n contiguous bytes at the cursor, or null when they straddle buffers.
UCHAR *crypto_cursor_span(crypto_cursor *c, ULONG n);
// Copies up to n bytes at the cursor out / in without moving it; bytes copied.
ULONG crypto_cursor_peek(const crypto_cursor *c, UCHAR *dst, ULONG n);
ULONG crypto_cursor_poke(const crypto_cursor *c, const UCHAR *src, ULONG n);
void crypto_cursor_advance(crypto_cursor *c, ULONG n);

// Contexts of the ciphers: each starts with its vap and device.
struct crypto_wep_ctx {
    ieee80211vap *vap;
    ieee80211com *ic;
    ULONG iv;
    ieee80211_rc4_ctx tx_rc4;
    ieee80211_rc4_ctx rx_rc4;
};
struct crypto_tkip_ctx {
    ieee80211vap *vap;
    ieee80211com *ic;
    ieee80211_rc4_ctx tx_rc4;
    ieee80211_rc4_ctx rx_rc4;
    USHORT tx_p1k[5];
    ULONG tx_p1k_valid;
    ULONG tx_p1k_iv32; // the TSC high part the transmit phase-1 output is for
    UCHAR tx_rc4key[16];
    USHORT rx_p1k[5];
    ULONG rx_p1k_valid;
    UCHAR rx_rc4key[16];
    ULONGLONG rx_tsc;
    ULONG rx_p1k_iv32; // the TSC high part the receive phase-1 output is for
};
struct crypto_ccmp_ctx {
    ieee80211vap *vap;
    ieee80211com *ic;
    ieee80211_ccm_ctx ccm;
};
struct crypto_wapi_ctx {
    ieee80211vap *vap;
    ieee80211com *ic;
};

// The statistics record of a frame's destination address class.
ieee80211_crypto_mac_stats *crypto_mac_stats(ieee80211vap *vap, const UCHAR *hdr);
// Device's management-frame-protection mode (0 when it has none).
ULONG crypto_mfp_mode(ieee80211com *ic);
// The vap of a key's cipher context (NONE's context is the vap itself).
ieee80211vap *crypto_key_vap(const ieee80211_key *key);
inline BOOLEAN crypto_is_group(const UCHAR *addr) { return (addr[0] & 1) ? TRUE : FALSE; }
// The node of the frame being encapsulated on this thread (null outside encap).
ieee80211_node *crypto_encap_node();
// A received frame whose first buffer holds its whole 802.11 header (as
// its frame control gives it), hdrlen >= 24 bytes of header space and
// extra bytes after that.
BOOLEAN crypto_rx_header_ok(const wbuf *frame, int hdrlen, ULONG extra);
// A zeroed cipher context of size bytes holding vap and device (null, and
// counted on the vap, when memory is short); its release.
PVOID crypto_ctx_alloc(ieee80211vap *vap, ULONG size);
// Zeroes the size bytes of the key's context (schedules, per-packet keys) and frees it.
void crypto_ctx_free(ieee80211_key *key, ULONG size);

// Zeroes n bytes of key material in a way the compiler keeps.
inline void crypto_wipe(void *p, ULONG n)
{
    volatile UCHAR *v = static_cast<volatile UCHAR *>(p);
    while (n--)
        *v++ = 0;
}

// The AES S-box, for the block cipher and the TKIP S-box.
struct crypto_sbox {
    UCHAR s[256];
};
constexpr UCHAR crypto_xtime(UCHAR x) { return static_cast<UCHAR>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }
constexpr crypto_sbox crypto_make_sbox()
{
    // Powers and logarithms of the generator 3 give the inverses; then the affine map.
    crypto_sbox t{};
    UCHAR exp[256] = {}, log[256] = {};
    UCHAR v = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = v;
        log[v] = static_cast<UCHAR>(i);
        v = static_cast<UCHAR>(v ^ crypto_xtime(v));
    }
    for (int i = 0; i < 256; ++i) {
        UCHAR inv = i ? exp[(255 - log[i]) % 255] : 0;
        UCHAR r = inv, s = inv;
        for (int k = 0; k < 4; ++k) {
            r = static_cast<UCHAR>((r << 1) | (r >> 7));
            s ^= r;
        }
        t.s[i] = static_cast<UCHAR>(s ^ 0x63);
    }
    return t;
}
