// The AES block cipher (table-driven, encryption only), AES-CMAC and the
// CCM construction of CCMP over a frame held in a buffer chain.
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

constexpr UCHAR gmul(UCHAR a, UCHAR b)
{
    UCHAR p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1)
            p ^= a;
        a = crypto_xtime(a);
        b >>= 1;
    }
    return p;
}

struct aes_tables {
    UCHAR sbox[256];
    ULONG te[4][256];
};

constexpr aes_tables make_tables()
{
    aes_tables t{};
    const crypto_sbox sb = crypto_make_sbox();
    for (int i = 0; i < 256; ++i) {
        UCHAR s = sb.s[i];
        t.sbox[i] = s;
        ULONG w = (ULONG(gmul(s, 2)) << 24) | (ULONG(s) << 16) | (ULONG(s) << 8) | ULONG(gmul(s, 3));
        t.te[0][i] = w;
        t.te[1][i] = (w >> 8) | (w << 24);
        t.te[2][i] = (w >> 16) | (w << 16);
        t.te[3][i] = (w >> 24) | (w << 8);
    }
    return t;
}

constexpr aes_tables g_aes = make_tables();
static_assert(g_aes.sbox[0] == 0x63 && g_aes.sbox[1] == 0x7C && g_aes.sbox[0x53] == 0xED);
static_assert(g_aes.te[0][0] == 0xC66363A5);

inline ULONG be32(const UCHAR *p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
inline void put_be32(UCHAR *p, ULONG v)
{
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}

ULONG sub_word(ULONG w)
{
    return ULONG(g_aes.sbox[w >> 24]) << 24 | ULONG(g_aes.sbox[(w >> 16) & 0xFF]) << 16 |
           ULONG(g_aes.sbox[(w >> 8) & 0xFF]) << 8 | g_aes.sbox[w & 0xFF];
}

} // namespace

int ieee80211_aes_setkey(ieee80211_aes_ctx *ctx, const UCHAR *key, int bits)
{
    int nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default:
        wyn_dprintf("Invalid key size (%d).", bits);
        std::memset(ctx, 0, sizeof *ctx);
        return -1;
    }
    ctx->rounds = nk + 6;
    int total = 4 * (ctx->rounds + 1);
    for (int i = 0; i < nk; ++i)
        ctx->rk[i] = be32(key + 4 * i);
    UCHAR rcon = 1;
    for (int i = nk; i < total; ++i) {
        ULONG t = ctx->rk[i - 1];
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (ULONG(rcon) << 24);
            rcon = crypto_xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        ctx->rk[i] = ctx->rk[i - nk] ^ t;
    }
    return 0;
}

void ieee80211_aes_encrypt(const ieee80211_aes_ctx *ctx, const UCHAR in[16], UCHAR out[16])
{
    const ULONG *rk = ctx->rk;
    const auto &T = g_aes.te;
    ULONG s0 = be32(in) ^ rk[0], s1 = be32(in + 4) ^ rk[1], s2 = be32(in + 8) ^ rk[2], s3 = be32(in + 12) ^ rk[3];
    for (int r = 1; r < ctx->rounds; ++r) {
        rk += 4;
        ULONG t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
        ULONG t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
        ULONG t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
        ULONG t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const UCHAR *S = g_aes.sbox;
    auto last = [&](ULONG a, ULONG b, ULONG c, ULONG d, ULONG k) {
        return (ULONG(S[a >> 24]) << 24 | ULONG(S[(b >> 16) & 0xFF]) << 16 | ULONG(S[(c >> 8) & 0xFF]) << 8 |
                S[d & 0xFF]) ^ k;
    };
    put_be32(out, last(s0, s1, s2, s3, rk[0]));
    put_be32(out + 4, last(s1, s2, s3, s0, rk[1]));
    put_be32(out + 8, last(s2, s3, s0, s1, rk[2]));
    put_be32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// ---- AES-CMAC ---------------------------------------------------------------------------------
namespace {
void cmac_double(UCHAR b[16])
{
    UCHAR carry = b[0] & 0x80;
    for (int i = 0; i < 15; ++i)
        b[i] = static_cast<UCHAR>((b[i] << 1) | (b[i + 1] >> 7));
    b[15] = static_cast<UCHAR>(b[15] << 1);
    if (carry)
        b[15] ^= 0x87;
}
} // namespace

void ieee80211_aes_cmac_raw(const ieee80211_aes_ctx *ctx, const UCHAR *data, ULONG len, UCHAR tag[16])
{
    UCHAR k1[16] = {};
    ieee80211_aes_encrypt(ctx, k1, k1);
    cmac_double(k1);
    UCHAR k2[16];
    std::memcpy(k2, k1, 16);
    cmac_double(k2);
    UCHAR x[16] = {};
    ULONG n = len ? (len + 15) / 16 : 1;
    for (ULONG i = 0; i + 1 < n; ++i) {
        for (int j = 0; j < 16; ++j)
            x[j] ^= data[16 * i + j];
        ieee80211_aes_encrypt(ctx, x, x);
    }
    ULONG rest = len - 16 * (n - 1);
    UCHAR last[16] = {};
    std::memcpy(last, data + 16 * (n - 1), rest);
    if (rest == 16) {
        for (int j = 0; j < 16; ++j)
            last[j] ^= k1[j];
    } else {
        last[rest] = 0x80;
        for (int j = 0; j < 16; ++j)
            last[j] ^= k2[j];
    }
    for (int j = 0; j < 16; ++j)
        x[j] ^= last[j];
    ieee80211_aes_encrypt(ctx, x, tag);
}

// ---- CCMP -------------------------------------------------------------------------------------
namespace {

struct ccm_state {
    const ieee80211_aes_ctx *ctx;
    UCHAR x[16];  // running CBC-MAC
    UCHAR a[16];  // counter block
    UCHAR s0[16];
};

// Nonce, B0, the additional data and the counter block of a frame.
void ccm_init(ccm_state *st, const UCHAR *h, ULONGLONG pn, ULONG plen, BOOLEAN mgmt)
{
    bool four = (h[1] & 0x03) == 0x03;
    bool qos = (h[0] & 0x8C) == 0x88;
    UCHAR nonce[13];
    nonce[0] = mgmt ? 0x10 : qos ? static_cast<UCHAR>(h[four ? 30 : 24] & 0x0F) : 0;
    std::memcpy(nonce + 1, h + 10, 6);
    for (int i = 0; i < 6; ++i)
        nonce[7 + i] = static_cast<UCHAR>(pn >> (8 * (5 - i)));
    UCHAR b0[16];
    b0[0] = 0x59;
    std::memcpy(b0 + 1, nonce, 13);
    b0[14] = static_cast<UCHAR>(plen >> 8);
    b0[15] = static_cast<UCHAR>(plen);
    ieee80211_aes_encrypt(st->ctx, b0, st->x);

    UCHAR aad[32] = {};
    ULONG alen = 22;
    aad[2] = mgmt ? h[0] : static_cast<UCHAR>(h[0] & 0x8F);
    // Retry, power management and more data are masked; so is Order in QoS
    // data, where it announces the HT Control field that follows QoS Control.
    aad[3] = static_cast<UCHAR>((h[1] & (qos && !mgmt ? 0x47 : 0xC7)) | 0x40);
    std::memcpy(aad + 4, h + 4, 18);
    aad[22] = static_cast<UCHAR>(h[22] & 0x0F);
    aad[23] = 0;
    if (four) {
        std::memcpy(aad + 24, h + 24, 6);
        alen += 6;
    }
    if (qos && !mgmt) {
        aad[2 + alen] = static_cast<UCHAR>(h[four ? 30 : 24] & 0x0F);
        aad[3 + alen] = 0;
        alen += 2;
    }
    aad[0] = 0;
    aad[1] = static_cast<UCHAR>(alen);
    for (int blk = 0; blk < 2; ++blk) {
        for (int j = 0; j < 16; ++j)
            st->x[j] ^= aad[16 * blk + j];
        ieee80211_aes_encrypt(st->ctx, st->x, st->x);
    }
    st->a[0] = 0x01;
    std::memcpy(st->a + 1, nonce, 13);
    st->a[14] = st->a[15] = 0;
    ieee80211_aes_encrypt(st->ctx, st->a, st->s0);
}

enum ccm_mode { CCM_ENCRYPT, CCM_DECRYPT, CCM_MAC_ONLY };

// Runs CTR and CBC-MAC over plen bytes of the chain from off.
void ccm_run(ccm_state *st, wbuf *frame, ULONG off, ULONG plen, ccm_mode mode)
{
    crypto_cursor c;
    crypto_cursor_init(&c, frame, off);
    USHORT ctr = 1;
    while (plen) {
        ULONG n = plen < 16 ? plen : 16;
        st->a[14] = static_cast<UCHAR>(ctr >> 8);
        st->a[15] = static_cast<UCHAR>(ctr);
        ++ctr;
        UCHAR ks[16];
        ieee80211_aes_encrypt(st->ctx, st->a, ks);
        UCHAR tmp[16];
        UCHAR *p = crypto_cursor_span(&c, n);
        UCHAR *blk = p ? p : tmp;
        if (!p)
            crypto_cursor_peek(&c, tmp, n);
        if (mode == CCM_ENCRYPT) {
            for (ULONG j = 0; j < n; ++j) {
                st->x[j] ^= blk[j];
                blk[j] ^= ks[j];
            }
        } else if (mode == CCM_DECRYPT) {
            for (ULONG j = 0; j < n; ++j) {
                blk[j] ^= ks[j];
                st->x[j] ^= blk[j];
            }
        } else {
            for (ULONG j = 0; j < n; ++j)
                st->x[j] ^= blk[j];
        }
        ieee80211_aes_encrypt(st->ctx, st->x, st->x);
        if (!p && mode != CCM_MAC_ONLY)
            crypto_cursor_poke(&c, tmp, n);
        crypto_cursor_advance(&c, n);
        plen -= n;
    }
}

} // namespace

int ieee80211_ccmp_encrypt(const ieee80211_aes_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    ULONG total = ieee80211_chain_len(frame);
    ULONG off = hdrlen + 8;
    if (!ctx || total < off || !crypto_rx_header_ok(frame, int(hdrlen), 8))
        return 0;
    ULONG plen = total - off;
    wbuf *last = ieee80211_chain_last(frame);
    if (wbuf_tailroom(last) < 8)
        return 0;
    ccm_state st{ctx, {}, {}, {}};
    ccm_init(&st, wbuf_header(frame), pn, plen, mgmt);
    ccm_run(&st, frame, off, plen, CCM_ENCRYPT);
    UCHAR *mic = wbuf_append(last, 8);
    if (!mic)
        return 0;
    for (int j = 0; j < 8; ++j)
        mic[j] = static_cast<UCHAR>(st.x[j] ^ st.s0[j]);
    return 1;
}

namespace {
int ccmp_verify(const ieee80211_aes_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt, bool decrypt)
{
    ULONG total = ieee80211_chain_len(frame);
    ULONG off = hdrlen + 8;
    if (!ctx || total < off + 8 || !crypto_rx_header_ok(frame, int(hdrlen), 8))
        return 0;
    ULONG plen = total - off - 8;
    UCHAR rxmic[8];
    if (wbuf_copydata(frame, total - 8, 8, rxmic) != 8)
        return 0;
    ccm_state st{ctx, {}, {}, {}};
    ccm_init(&st, wbuf_header(frame), pn, plen, mgmt);
    ccm_run(&st, frame, off, plen, decrypt ? CCM_DECRYPT : CCM_MAC_ONLY);
    UCHAR diff = 0;
    for (int j = 0; j < 8; ++j)
        diff |= static_cast<UCHAR>(rxmic[j] ^ st.x[j] ^ st.s0[j]);
    return diff == 0;
}
} // namespace

int ieee80211_ccmp_decrypt(const ieee80211_aes_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    return ccmp_verify(ctx, frame, hdrlen, pn, mgmt, true);
}

int ieee80211_ccmp_check_mic(const ieee80211_aes_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    return ccmp_verify(ctx, frame, hdrlen, pn, mgmt, false);
}
