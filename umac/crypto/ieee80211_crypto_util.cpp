// Primitives the software ciphers share: the buffer-chain cursor, CRC-32,
// RC4 with ICV, the WEP weak-IV test, Michael and the TKIP key mixing,
// and the 802.11 header measures.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"

// ---- Buffer chains ------------------------------------------------------------------------------
ULONG ieee80211_chain_len(const wbuf *frame)
{
    // A null chain has length 0.
    ULONG n = 0;
    for (; frame; frame = frame->next)
        n += frame->pkt_len;
    return n;
}

wbuf *ieee80211_chain_last(wbuf *frame)
{
    while (frame && frame->next)
        frame = frame->next;
    return frame;
}

void crypto_cursor_init(crypto_cursor *c, wbuf *frame, ULONG off)
{
    c->b = frame;
    c->off = off;
    // An offset on a boundary moves to the start of the next buffer. With buffers of 100 and 50
    // bytes, offset 100 becomes 0 in the second and 120 becomes 20. Past the end the cursor stays
    // in the last buffer with the excess in off.
    while (c->b && c->off >= c->b->pkt_len && c->b->next) {
        c->off -= c->b->pkt_len;
        c->b = c->b->next;
    }
}

UCHAR *crypto_cursor_span(crypto_cursor *c, ULONG n)
{
    if (!c->b || c->off + n > c->b->pkt_len)
        return nullptr;
    return c->b->data + c->off;
}

namespace {
// Calls f for each contiguous run with its address, the number of bytes already done and its
// length. Ten bytes from offset 95 of a 100-byte buffer give runs of 5 at index 0 and 5 at index
// 5.
template <typename F> ULONG cursor_walk(const crypto_cursor *c, ULONG n, F f)
{
    ULONG done = 0, off = c->off;
    for (wbuf *b = c->b; b && done < n; b = b->next, off = 0) {
        // Skips empty buffers and a cursor that stands at the end of its buffer.
        if (off >= b->pkt_len)
            continue;
        ULONG k = b->pkt_len - off;
        if (k > n - done)
            k = n - done;
        f(b->data + off, done, k);
        done += k;
    }
    // Less than n when the chain ends early; callers compare the two to notice missing data.
    return done;
}
} // namespace

ULONG crypto_cursor_peek(const crypto_cursor *c, UCHAR *dst, ULONG n)
{
    return cursor_walk(c, n, [&](UCHAR *p, ULONG at, ULONG k) { std::memcpy(dst + at, p, k); });
}

ULONG crypto_cursor_poke(const crypto_cursor *c, const UCHAR *src, ULONG n)
{
    return cursor_walk(c, n, [&](UCHAR *p, ULONG at, ULONG k) { std::memcpy(p, src + at, k); });
}

void crypto_cursor_advance(crypto_cursor *c, ULONG n)
{
    c->off += n;
    while (c->b && c->off >= c->b->pkt_len && c->b->next) {
        c->off -= c->b->pkt_len;
        c->b = c->b->next;
    }
}

int ieee80211_crypto_push_hdr(wbuf *frame, ULONG hdrlen, ULONG n)
{
    // Both are tested before anything moves: the header must lie whole in the first buffer, and
    // the new bytes must fit in front of it.
    if (frame->pkt_len < hdrlen || wbuf_headroom(frame) < n)
        return -1;
    UCHAR *p = wbuf_push_via_ops(frame, n);
    if (!p)
        return -1;
    // Slides the header to the new front, leaving the gap behind it. With 24 header bytes and n =
    // 8, bytes 8 to 31 move to 0 to 23 and 24 to 31 are zeroed. The ranges overlap, hence memmove.
    std::memmove(p, p + n, hdrlen);
    std::memset(p + hdrlen, 0, n);
    return 0;
}

int ieee80211_crypto_pull_hdr(wbuf *frame, ULONG hdrlen, ULONG n)
{
    if (frame->pkt_len < hdrlen + n)
        return -1;
    UCHAR *p = frame->data;
    // The header slides towards the payload over the n bytes being removed, and the front is then
    // cut off. The frame starts n bytes later, so a header pointer taken earlier no longer points
    // at it.
    std::memmove(p + n, p, hdrlen);
    return wbuf_pull(frame, n) ? 0 : -1;
}

int ieee80211_crypto_trim_tail(wbuf *frame, ULONG n)
{
    wbuf *last = ieee80211_chain_last(frame);
    // The tail must lie whole in the last buffer; one split over two buffers is refused.
    if (!last || last->pkt_len < n)
        return -1;
    return wbuf_trim(last, n);
}

// ---- 802.11 header facts ------------------------------------------------------------------------
BOOLEAN crypto_rx_header_ok(const wbuf *frame, int hdrlen, ULONG extra)
{
    // The first 24 bytes must be there before ieee80211_hdrsize reads the frame control from them.
    if (hdrlen < 24 || frame->pkt_len < 24)
        return FALSE;
    return frame->pkt_len >= ieee80211_hdrsize(frame->data) && frame->pkt_len >= ULONG(hdrlen) + extra ? TRUE
                                                                                                   : FALSE;
}

ULONG ieee80211_crypto_tid(const UCHAR *hdr)
{
    // Frames other than QoS data share the value 16, one above the 4-bit TIDs, so arrays indexed
    // by the result need 17 entries.
    if ((hdr[0] & 0x8C) != 0x88)
        return 16;
    // The QoS field follows the addresses: at 24 normally, at 30 when a fourth 6-byte address is
    // present.
    return hdr[(hdr[1] & 0x03) == 0x03 ? 30 : 24] & 0x0F;
}

BOOLEAN ieee80211_is_protected_robust_mgmt(const UCHAR *hdr)
{
    // The type bits must say management and the protected bit must be set, so an unencrypted frame
    // does not count whatever its subtype.
    if ((hdr[0] & 0x0C) != 0 || !(hdr[1] & 0x40))
        return FALSE;
    UCHAR sub = hdr[0] & 0xF0;
    // Deauthentication, disassociation and action frames.
    return (sub == 0xC0 || sub == 0xA0 || sub == 0xD0) ? TRUE : FALSE;
}

// ---- CRC-32 and RC4 ------------------------------------------------------------------------------
namespace {
struct crc_table {
    ULONG t[256];
};
constexpr crc_table make_crc()
{
    crc_table c{};
    for (ULONG i = 0; i < 256; ++i) {
        ULONG v = i;
        // Each pass shifts out one bit and folds in the reversed polynomial when it was 1. Entry
        // 0x80 shifts down to 1 in seven passes, and the eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
        c.t[i] = v;
    }
    return c;
}
constexpr crc_table g_crc = make_crc();

// The driver's own RC4, where the library has none.
struct rc4_state {
    UCHAR s[256];
    UCHAR i, j;
};
void rc4_init(rc4_state *st, const UCHAR *key, ULONG keylen)
{
    for (int i = 0; i < 256; ++i)
        st->s[i] = static_cast<UCHAR>(i);
    UCHAR j = 0;
    for (int i = 0; i < 256; ++i) {
        // The cast keeps j within the 256 entries, and a short key is repeated by the remainder,
        // so keylen must not be 0.
        j = static_cast<UCHAR>(j + st->s[i] + key[ULONG(i) % keylen]);
        UCHAR t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
    }
    st->i = st->j = 0;
}
// Both positions stay in the state between calls, so the pieces of a chain share one continuous
// keystream. The XOR serves both directions.
void rc4_crypt(rc4_state *st, UCHAR *p, ULONG n)
{
    for (ULONG k = 0; k < n; ++k) {
        st->i = static_cast<UCHAR>(st->i + 1);
        st->j = static_cast<UCHAR>(st->j + st->s[st->i]);
        UCHAR t = st->s[st->i];
        st->s[st->i] = st->s[st->j];
        st->s[st->j] = t;
        p[k] ^= st->s[static_cast<UCHAR>(st->s[st->i] + st->s[st->j])];
    }
}

// The library's RC4, looked up once: among its default algorithms, else in
// its legacy provider, loaded into a library context of the driver's own so
// that nothing else in the process sees that provider. Kept for the life of
// the process.
struct rc4_source {
    OSSL_LIB_CTX *lib;
    EVP_CIPHER *cipher;
    const char *provider;
};
rc4_source rc4_fetch()
{
    rc4_source s{nullptr, nullptr, "driver"};
    // A failed lookup is expected here, so the errors it leaves are taken off the library's queue
    // again by the pop below.
    ERR_set_mark();
    s.cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (!s.cipher) {
        s.lib = OSSL_LIB_CTX_new();
        if (s.lib && OSSL_PROVIDER_load(s.lib, "legacy"))
            s.cipher = EVP_CIPHER_fetch(s.lib, "RC4", nullptr);
        if (!s.cipher && s.lib) {
            // The private library context is of use just for a cipher found in it, so it is
            // released when none was.
            OSSL_LIB_CTX_free(s.lib);
            s.lib = nullptr;
        }
    }
    ERR_pop_to_mark();
    if (s.cipher)
        s.provider = OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(s.cipher));
    return s;
}
const rc4_source &rc4_lib()
{
    // A function-local static is initialised once, even when several threads arrive together.
    static const rc4_source s = rc4_fetch();
    return s;
}

// One frame's keystream: the library's state of a key's direction (its
// lock held), or the driver's own.
struct rc4_stream {
    ieee80211_rc4_ctx *ctx; // with a library state
    rc4_state st;
};
// Readies the keystream for one frame. With a library state, true means that its lock is held
// until stream_end; on false the lock is already released, so stream_end must not follow.
bool stream_start(rc4_stream *rs, ieee80211_rc4_ctx *ctx, const UCHAR *key, ULONG keylen)
{
    rs->ctx = ctx && ctx->evp ? ctx : nullptr;
    if (!rs->ctx) {
        rc4_init(&rs->st, key, keylen);
        return true;
    }
    qfw_os_spin_lock(&ctx->lock);
    EVP_CIPHER_CTX *c = ctx->evp;
    if (ctx->keylen != keylen) {
        // Cleared until the setup succeeds, so a failure makes the next frame set the cipher and
        // length again.
        ctx->keylen = 0;
        if (EVP_CipherInit_ex(c, rc4_lib().cipher, nullptr, nullptr, nullptr, 1) != 1 ||
            EVP_CIPHER_CTX_set_key_length(c, int(keylen)) != 1) {
            qfw_os_spin_unlock(&ctx->lock);
            return false;
        }
        ctx->keylen = keylen;
    }
    // With the cipher and length in place, each frame just loads its key, which restarts the
    // keystream. The direction is 1 for decryption too, as RC4 is symmetric.
    if (EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, 1) != 1) {
        qfw_os_spin_unlock(&ctx->lock);
        return false;
    }
    return true;
}
bool stream_crypt(rc4_stream *rs, UCHAR *p, ULONG n)
{
    if (!rs->ctx) {
        rc4_crypt(&rs->st, p, n);
        return true;
    }
    int out = 0;
    return EVP_CipherUpdate(rs->ctx->evp, p, &out, p, int(n)) == 1;
}
void stream_end(rc4_stream *rs)
{
    // The library state stays for the next frame and is unlocked; the driver's own state lives on
    // the stack and is wiped.
    if (rs->ctx)
        qfw_os_spin_unlock(&rs->ctx->lock);
    else
        crypto_wipe(&rs->st, sizeof rs->st);
}

// RC4 over len bytes of the chain from off; the CRC-32 of the plaintext
// (before encryption, or after decryption). Bytes processed.
ULONG rc4_chain(rc4_stream *rs, wbuf *frame, ULONG off, ULONG len, bool encrypt, ULONG *crc, bool *ok)
{
    crypto_cursor c;
    crypto_cursor_init(&c, frame, off);
    // A cipher failure is reported through ok and not through the count, so callers have to test
    // both.
    return cursor_walk(&c, len, [&](UCHAR *p, ULONG, ULONG k) {
        if (encrypt)
            *crc = ieee80211_crc32(*crc, p, k);
        *ok = stream_crypt(rs, p, k) && *ok;
        if (!encrypt)
            *crc = ieee80211_crc32(*crc, p, k);
    });
}
} // namespace

ULONG ieee80211_crc32(ULONG crc, const UCHAR *p, ULONG len)
{
    // Neither the starting value nor the final inversion is applied here, so a checksum can run on
    // from one buffer to the next.
    for (ULONG i = 0; i < len; ++i)
        crc = g_crc.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

int ieee80211_rc4_init(ieee80211_rc4_ctx *ctx)
{
    qfw_os_spinlock_init(&ctx->lock);
    ctx->keylen = 0;
    ctx->evp = nullptr;
    // Without a library cipher this still succeeds; the null evp makes stream_start use the
    // driver's own RC4.
    if (!rc4_lib().cipher)
        return 0;
    ctx->evp = EVP_CIPHER_CTX_new();
    return ctx->evp ? 0 : -1;
}

void ieee80211_rc4_wipe(ieee80211_rc4_ctx *ctx)
{
    qfw_os_spin_lock(&ctx->lock);
    // A reset frees the library's state, which clears it first.
    if (ctx->evp)
        EVP_CIPHER_CTX_reset(ctx->evp);
    // The reset also dropped the cipher and key length, so 0 makes stream_start set them again
    // before the next key.
    ctx->keylen = 0;
    qfw_os_spin_unlock(&ctx->lock);
}

// Takes no lock, so no frame may be using the state. It accepts a zeroed context that was never
// initialised, and a second call does nothing.
void ieee80211_rc4_free(ieee80211_rc4_ctx *ctx)
{
    EVP_CIPHER_CTX_free(ctx->evp);
    ctx->evp = nullptr;
    ctx->keylen = 0;
}

const char *ieee80211_rc4_provider() { return rc4_lib().provider; }

int ieee80211_rc4_encrypt_icv(ieee80211_rc4_ctx *ctx, const UCHAR *key, ULONG keylen, wbuf *frame, ULONG off,
                              ULONG len)
{
    // A zero length would divide by zero in the key setup, and RC4 takes at most 256 key bytes.
    if (!keylen || keylen > 256)
        return 0;
    rc4_stream rs;
    if (!stream_start(&rs, ctx, key, keylen))
        return 0;
    // The ICV is the usual CRC-32: it starts from all ones and is inverted at the end.
    ULONG crc = 0xFFFFFFFF;
    bool ok = true;
    ULONG done = rc4_chain(&rs, frame, off, len, true, &crc, &ok);
    if (done < len)
        wyn_dprintf("missing data, data_len %u", len);
    // The ICV needs room in the last buffer: without it the frame cannot be sent.
    UCHAR *icv = wbuf_append(ieee80211_chain_last(frame), 4);
    int result = 0;
    if (icv) {
        crc = ~crc;
        // The checksum goes out low byte first and is encrypted with the keystream that follows
        // the payload's.
        for (int k = 0; k < 4; ++k)
            icv[k] = static_cast<UCHAR>(crc >> (8 * k));
        ok = stream_crypt(&rs, icv, 4) && ok;
        result = done == len && ok;
    }
    // Runs also when the append failed, since the lock or the key state has to be released on
    // every path after the start.
    stream_end(&rs);
    return result;
}

int ieee80211_rc4_decrypt_icv(ieee80211_rc4_ctx *ctx, const UCHAR *key, ULONG keylen, wbuf *frame, ULONG off,
                              ULONG len)
{
    if (!keylen || keylen > 256)
        return 0;
    rc4_stream rs;
    if (!stream_start(&rs, ctx, key, keylen))
        return 0;
    ULONG crc = 0xFFFFFFFF;
    UCHAR icv[4];
    crypto_cursor c;
    // The encrypted ICV lies right behind the payload and may itself be split between buffers, so
    // it is copied out.
    crypto_cursor_init(&c, frame, off + len);
    bool ok = true;
    int result = rc4_chain(&rs, frame, off, len, false, &crc, &ok) == len && crypto_cursor_peek(&c, icv, 4) == 4;
    if (result) {
        // The ICV is decrypted after the payload because it continues the same keystream. The
        // payload has already been changed in place by now, so on a 0 result the caller has to
        // drop the frame.
        result = stream_crypt(&rs, icv, 4) && ok;
        crc = ~crc;
        for (int k = 0; k < 4; ++k)
            if (icv[k] != static_cast<UCHAR>(crc >> (8 * k)))
                result = 0;
    }
    stream_end(&rs);
    return result;
}

// Gives a number from 0 to 12 for an IV that matches one of the weak patterns, and 0xFF for one
// that does not.
UCHAR ieee80211_wep_weak_iv(UCHAR b0, UCHAR b1, UCHAR b2)
{
    if (b1 == 0xFF && b0 >= 3 && b0 <= 15)
        return static_cast<UCHAR>(b0 - 3);
    // The sum wraps at 256. The IV 01 00 05 has the sum 1 and gives 5 + 2 = 7.
    UCHAR s = static_cast<UCHAR>(b0 + b1);
    if (s == 1) {
        if (b2 <= 10)
            return static_cast<UCHAR>(b2 + 2);
        if (b2 == 0xFF)
            return 0;
    }
    UCHAR t = static_cast<UCHAR>(0xFE - b2);
    // The third byte's range limits t to 0 to 12, with 1 excluded by 0xFD. For 0xF2, t is 12, so
    // the first two bytes must add up to 12.
    if (s == t && b2 >= 0xF2 && b2 <= 0xFE && b2 != 0xFD)
        return t;
    return 0xFF;
}

// ---- Michael ------------------------------------------------------------------------------------
namespace {
// The count must be between 1 and 31, because a shift by 32 bits is undefined; the calls here use
// 17, 3 and 2.
inline ULONG rol32(ULONG v, int n) { return (v << n) | (v >> (32 - n)); }
inline ULONG ror32(ULONG v, int n) { return (v >> n) | (v << (32 - n)); }
// Swaps the bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
inline ULONG xswap(ULONG v) { return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8); }
inline ULONG le32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

struct michael_state {
    ULONG l, r;
    UCHAR pend[4];
    // Number of leftover bytes in pend, 0 to 3 between calls.
    ULONG npend;
};
// Mixes one word into the state. Each step uses the half the previous step changed, so the order
// is part of the result.
inline void michael_block(michael_state *m, ULONG w)
{
    m->l ^= w;
    m->r ^= rol32(m->l, 17);
    m->l += m->r;
    m->r ^= xswap(m->l);
    m->l += m->r;
    m->r ^= rol32(m->l, 3);
    m->l += m->r;
    m->r ^= ror32(m->l, 2);
    m->l += m->r;
}
void michael_init(michael_state *m, const UCHAR key[8])
{
    m->l = le32(key);
    m->r = le32(key + 4);
    m->npend = 0;
}
void michael_update(michael_state *m, const UCHAR *p, ULONG n)
{
    // Leftover bytes are completed to a word first, so the result does not depend on how buffers
    // cut the data: 5 bytes and then 3 give the same two words as 8 at once.
    while (n && m->npend) {
        m->pend[m->npend++] = *p++;
        --n;
        if (m->npend == 4) {
            michael_block(m, le32(m->pend));
            m->npend = 0;
        }
    }
    for (; n >= 4; p += 4, n -= 4)
        michael_block(m, le32(p));
    // Fewer than 4 bytes left, and nothing pending.
    if (n) {
        std::memcpy(m->pend, p, n & 3);
        m->npend = n & 3;
    }
}
void michael_final(michael_state *m, UCHAR mic[8])
{
    // 0x5A, then zeros up to a word boundary and one more zero word.
    UCHAR pad[8] = {0x5A};
    // Between 5 and 8 bytes. With 1 byte pending it is 7: three complete the word and four make
    // the zero word, so nothing stays pending.
    ULONG padlen = 4 + (4 - m->npend);
    michael_update(m, pad, padlen);
    for (int k = 0; k < 4; ++k) {
        mic[k] = static_cast<UCHAR>(m->l >> (8 * k));
        mic[4 + k] = static_cast<UCHAR>(m->r >> (8 * k));
    }
}
} // namespace

// The state starts as the Michael key, and Michael runs backwards from a
// state and the data it took: none stays on the stack.
void ieee80211_michael(const UCHAR key[8], const UCHAR *data, ULONG len, UCHAR mic[8])
{
    michael_state m;
    michael_init(&m, key);
    michael_update(&m, data, len);
    michael_final(&m, mic);
    crypto_wipe(&m, sizeof m);
}

int ieee80211_michael_frame(const UCHAR key[8], const UCHAR *hdr, wbuf *frame, ULONG off, ULONG len, UCHAR mic[8])
{
    michael_state m;
    michael_init(&m, key);
    // Sixteen bytes are four whole words, so the payload starts with nothing pending.
    michael_update(&m, hdr, 16);
    crypto_cursor c;
    crypto_cursor_init(&c, frame, off);
    ULONG done = cursor_walk(&c, len, [&](UCHAR *p, ULONG, ULONG k) { michael_update(&m, p, k); });
    // When the chain is too short, mic is left unwritten and the error return tells the caller not
    // to use it.
    if (done == len)
        michael_final(&m, mic);
    crypto_wipe(&m, sizeof m);
    return done < len ? IEEE80211_E_INVAL : 0;
}

// ---- TKIP key mixing ------------------------------------------------------------------------------
namespace {
// The TKIP S-box: entry i is {2·S(i), 3·S(i)} of the AES S-box.
struct tkip_sbox {
    USHORT t[256];
};
constexpr tkip_sbox make_tkip_sbox()
{
    tkip_sbox s{};
    const crypto_sbox sb = crypto_make_sbox();
    for (int i = 0; i < 256; ++i) {
        // For entry 0 the AES value is 0x63: doubled it is 0xC6, and 0xC6 ^ 0x63 = 0xA5, which
        // gives 0xC6A5.
        UCHAR two = crypto_xtime(sb.s[i]);
        s.t[i] = static_cast<USHORT>((two << 8) | static_cast<UCHAR>(two ^ sb.s[i]));
    }
    return s;
}
constexpr tkip_sbox g_tkip = make_tkip_sbox();
// Stops the build if the generated table does not start with the known values.
static_assert(g_tkip.t[0] == 0xC6A5 && g_tkip.t[1] == 0xF884);

inline USHORT tk16(const UCHAR *tk, int i) { return static_cast<USHORT>(tk[2 * i] | (tk[2 * i + 1] << 8)); }
inline USHORT sbox16(USHORT v)
{
    // The high byte needs the same table with its two bytes swapped, so one table serves both
    // halves.
    USHORT hi = g_tkip.t[v >> 8];
    return static_cast<USHORT>(g_tkip.t[v & 0xFF] ^ static_cast<USHORT>((hi >> 8) | (hi << 8)));
}
inline USHORT rotr1(USHORT v) { return static_cast<USHORT>((v >> 1) | (v << 15)); }
} // namespace

// Mixes the key, transmitter address and high part of the counter. The low 16 bits take no part,
// which is what lets the TKIP code cache the result.
void ieee80211_tkip_phase1(USHORT p1k[5], const UCHAR tk[16], const UCHAR ta[6], ULONG iv32)
{
    p1k[0] = static_cast<USHORT>(iv32);
    p1k[1] = static_cast<USHORT>(iv32 >> 16);
    p1k[2] = static_cast<USHORT>(ta[0] | (ta[1] << 8));
    p1k[3] = static_cast<USHORT>(ta[2] | (ta[3] << 8));
    p1k[4] = static_cast<USHORT>(ta[4] | (ta[5] << 8));
    for (int i = 0; i < 8; ++i) {
        // Even rounds take key words 0, 2, 4 and 6, odd rounds 1, 3, 5 and 7; the fifth step takes
        // the round's first word again.
        int j = i & 1;
        p1k[0] = static_cast<USHORT>(p1k[0] + sbox16(p1k[4] ^ tk16(tk, j)));
        p1k[1] = static_cast<USHORT>(p1k[1] + sbox16(p1k[0] ^ tk16(tk, j + 2)));
        p1k[2] = static_cast<USHORT>(p1k[2] + sbox16(p1k[1] ^ tk16(tk, j + 4)));
        p1k[3] = static_cast<USHORT>(p1k[3] + sbox16(p1k[2] ^ tk16(tk, j + 6)));
        // Adding the round number makes the rounds differ although the key words repeat.
        p1k[4] = static_cast<USHORT>(p1k[4] + sbox16(p1k[3] ^ tk16(tk, j)) + i);
    }
}

void ieee80211_tkip_phase2(UCHAR rc4key[16], const UCHAR tk[16], const USHORT p1k[5], USHORT iv16)
{
    USHORT ppk[6];
    // Works on a copy, because the caller keeps p1k for later frames with the same high part.
    for (int i = 0; i < 5; ++i)
        ppk[i] = p1k[i];
    ppk[5] = static_cast<USHORT>(p1k[4] + iv16);
    ppk[0] = static_cast<USHORT>(ppk[0] + sbox16(ppk[5] ^ tk16(tk, 0)));
    ppk[1] = static_cast<USHORT>(ppk[1] + sbox16(ppk[0] ^ tk16(tk, 1)));
    ppk[2] = static_cast<USHORT>(ppk[2] + sbox16(ppk[1] ^ tk16(tk, 2)));
    ppk[3] = static_cast<USHORT>(ppk[3] + sbox16(ppk[2] ^ tk16(tk, 3)));
    ppk[4] = static_cast<USHORT>(ppk[4] + sbox16(ppk[3] ^ tk16(tk, 4)));
    ppk[5] = static_cast<USHORT>(ppk[5] + sbox16(ppk[4] ^ tk16(tk, 5)));
    // Key words 6 and 7 enter here, after the six S-box steps used 0 to 5; the remaining steps
    // just rotate and add.
    ppk[0] = static_cast<USHORT>(ppk[0] + rotr1(ppk[5] ^ tk16(tk, 6)));
    ppk[1] = static_cast<USHORT>(ppk[1] + rotr1(ppk[0] ^ tk16(tk, 7)));
    ppk[2] = static_cast<USHORT>(ppk[2] + rotr1(ppk[1]));
    ppk[3] = static_cast<USHORT>(ppk[3] + rotr1(ppk[2]));
    ppk[4] = static_cast<USHORT>(ppk[4] + rotr1(ppk[3]));
    ppk[5] = static_cast<USHORT>(ppk[5] + rotr1(ppk[4]));
    // These three bytes also travel in the clear in the IV written by tkip_encap, so the two
    // formulas must stay the same.
    rc4key[0] = static_cast<UCHAR>(iv16 >> 8);
    rc4key[1] = static_cast<UCHAR>(((iv16 >> 8) | 0x20) & 0x7F);
    rc4key[2] = static_cast<UCHAR>(iv16);
    rc4key[3] = static_cast<UCHAR>((ppk[5] ^ tk16(tk, 0)) >> 1);
    for (int i = 0; i < 6; ++i) {
        // The six words fill bytes 4 to 15, low byte first.
        rc4key[4 + 2 * i] = static_cast<UCHAR>(ppk[i]);
        rc4key[5 + 2 * i] = static_cast<UCHAR>(ppk[i] >> 8);
    }
    // The per-packet key mixed from the temporal key stays only in rc4key.
    crypto_wipe(ppk, sizeof ppk);
}
