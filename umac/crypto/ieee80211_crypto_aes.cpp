// The AES block cipher (table-driven, encryption only) and AES-CMAC of
// management-frame protection, and CCMP over a frame held in a buffer chain
// on the platform library's AES-CCM.
#include <openssl/evp.h>
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_crypto_priv.h"

namespace {

// Shift-and-add multiplication in the AES field: a is doubled once per bit of b and added by XOR
// where the bit is set. gmul(0x63, 3) is 0x63 ^ 0xC6 = 0xA5.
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
        // One entry holds the S-box output times 2, 1, 1 and 3 from the top byte down, so a single
        // lookup does SubBytes and one byte's share of MixColumns. For i = 0, s is 0x63 and w is
        // 0xC66363A5. The other three tables are w rotated right by 8, 16 and 24 bits, one for
        // each byte position in a column.
        ULONG w = (ULONG(gmul(s, 2)) << 24) | (ULONG(s) << 16) | (ULONG(s) << 8) | ULONG(gmul(s, 3));
        t.te[0][i] = w;
        t.te[1][i] = (w >> 8) | (w << 24);
        t.te[2][i] = (w >> 16) | (w << 16);
        t.te[3][i] = (w >> 24) | (w << 8);
    }
    return t;
}

constexpr aes_tables g_aes = make_tables();
// A wrong S-box or a wrong byte order in the tables fails the build here instead of producing bad
// ciphertext at run time.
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

// Expands the key into one four-word round key per round plus one for the initial whitening. A
// 128-bit key gives nk = 4, 10 rounds and 44 words; a 256-bit key gives 14 rounds and 60 words,
// which exactly fills rk.
int ieee80211_aes_setkey(ieee80211_aes_ctx *ctx, const UCHAR *key, int bits)
{
    int nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default:
        wyn_dprintf("Invalid key size (%d).", bits);
        // Clearing the context keeps an earlier key's schedule from staying in use after a
        // rejected size.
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
            // The first word of each nk-word group takes the previous word rotated left by one
            // byte, substituted, with the round constant in its top byte. The constant doubles in
            // the field, so after 0x80 it becomes 0x1B, not zero.
            t = sub_word((t << 8) | (t >> 24)) ^ (ULONG(rcon) << 24);
            rcon = crypto_xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys get here: the middle word of each group of eight, such as i = 12,
            // is substituted without rotation or round constant.
            t = sub_word(t);
        }
        ctx->rk[i] = ctx->rk[i - nk] ^ t;
    }
    return 0;
}

// The whole input is loaded into s0 to s3 before anything is written, so in and out may be the
// same buffer; the CMAC code relies on this.
void ieee80211_aes_encrypt(const ieee80211_aes_ctx *ctx, const UCHAR in[16], UCHAR out[16])
{
    const ULONG *rk = ctx->rk;
    const auto &T = g_aes.te;
    ULONG s0 = be32(in) ^ rk[0], s1 = be32(in + 4) ^ rk[1], s2 = be32(in + 8) ^ rk[2], s3 = be32(in + 12) ^ rk[3];
    for (int r = 1; r < ctx->rounds; ++r) {
        rk += 4;
        // ShiftRows is done by the choice of words: each output column takes its four bytes from
        // four successive input columns. All four results go to temporaries first because every
        // one of them reads all of the old state.
        ULONG t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
        ULONG t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
        ULONG t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
        ULONG t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const UCHAR *S = g_aes.sbox;
    // The last round has no MixColumns, so it uses the plain S-box instead of the combined tables.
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
// Doubles a 128-bit big-endian value to derive the CMAC subkeys. The top bit is saved first
// because the loop shifts it out, and it is folded back as 0x87. Going upward lets each byte take
// its carry from a neighbour not yet shifted. A block of 0x80 followed by zeros becomes fifteen
// zeros and 0x87.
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
    // An empty message still counts as one block, which is all padding. The loop below chains
    // every block except the last, which needs a subkey mixed in.
    ULONG n = len ? (len + 15) / 16 : 1;
    for (ULONG i = 0; i + 1 < n; ++i) {
        for (int j = 0; j < 16; ++j)
            x[j] ^= data[16 * i + j];
        ieee80211_aes_encrypt(ctx, x, x);
    }
    // A full last block takes k1; a short one is padded with 0x80 and zeros and takes k2, so a
    // padded message cannot match an unpadded one. For len = 32, n is 2 and rest is 16; for len =
    // 20, rest is 4 and the 0x80 goes to last[4].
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
    // The subkeys are the key's, and the last block and the chaining value
    // hold them or give them away: none stays on the stack.
    crypto_wipe(k1, sizeof k1);
    crypto_wipe(k2, sizeof k2);
    crypto_wipe(last, sizeof last);
    crypto_wipe(x, sizeof x);
}

// ---- CCMP ---------------------------------------------------------------------------------------
namespace {

// The nonce is one flags byte, a 6-byte address and a 6-byte packet number. The largest additional
// data is 22 bytes, plus 6 for a fourth address and 2 for QoS Control.
constexpr int CCM_NONCE = 13, CCM_MIC = 8, CCM_AAD_MAX = 30;

// The nonce and the additional authenticated data of a frame (header h);
// the length of the additional data.
int ccm_nonce_aad(const UCHAR *h, ULONGLONG pn, BOOLEAN mgmt, UCHAR nonce[CCM_NONCE], UCHAR aad[CCM_AAD_MAX])
{
    // Both DS bits set mean a fourth address at offset 24, which moves QoS Control from offset 24
    // to 30. The qos test matches data frames with the QoS subtype bit.
    const bool four = (h[1] & 0x03) == 0x03;
    const bool qos = (h[0] & 0x8C) == 0x88;
    nonce[0] = mgmt ? 0x10 : qos ? static_cast<UCHAR>(h[four ? 30 : 24] & 0x0F) : 0;
    std::memcpy(nonce + 1, h + 10, 6);
    // The packet number goes in most significant byte first: pn = 0x0102 ends the nonce with 0x01,
    // 0x02. Under one key, a repeated number with the same address and first byte would repeat the
    // nonce, which breaks CCM.
    for (int i = 0; i < 6; ++i)
        nonce[7 + i] = static_cast<UCHAR>(pn >> (8 * (5 - i)));
    int alen = 22;
    aad[0] = mgmt ? h[0] : static_cast<UCHAR>(h[0] & 0x8F);
    // Retry, power management and more data are masked; so is Order in QoS
    // data, where it announces the HT Control field that follows QoS Control.
    aad[1] = static_cast<UCHAR>((h[1] & (qos && !mgmt ? 0x47 : 0xC7)) | 0x40);
    std::memcpy(aad + 2, h + 4, 18);
    // Only the fragment number of Sequence Control is authenticated; the sequence number is left
    // as zero.
    aad[20] = static_cast<UCHAR>(h[22] & 0x0F);
    aad[21] = 0;
    if (four) {
        std::memcpy(aad + 22, h + 24, 6);
        alen += 6;
    }
    if (qos && !mgmt) {
        aad[alen] = static_cast<UCHAR>(h[four ? 30 : 24] & 0x0F);
        aad[alen + 1] = 0;
        alen += 2;
    }
    return alen;
}

// The order matters: the library sets up CCM with the nonce and MIC lengths when it receives the
// key, so both must be set before it. The null tag pointer sets only the length.
bool ccm_key(EVP_CIPHER_CTX *c, const UCHAR *key, int enc)
{
    return EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, CCM_NONCE, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCM_MIC, nullptr) == 1 &&
           EVP_CipherInit_ex(c, nullptr, nullptr, key, nullptr, enc) == 1;
}

// One frame through a keyed state, in place: sealing writes the MIC into
// mic, opening checks it.
bool ccm_run(EVP_CIPHER_CTX *c, int enc, const UCHAR *nonce, const UCHAR *aad, int alen, UCHAR *data, ULONG len,
             UCHAR mic[CCM_MIC])
{
    int out = 0;
    UCHAR none[1];
    // An empty payload may come with a null pointer, which the library would not take as payload
    // data, so a dummy address stands in.
    UCHAR *p = len ? data : none;
    // The null key keeps the installed schedule and loads only the nonce. CCM needs the total
    // payload length before the additional data, and opening needs the expected MIC before any
    // payload.
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, enc) != 1 ||
        (!enc && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CCM_MIC, mic) != 1) ||
        EVP_CipherUpdate(c, nullptr, &out, nullptr, int(len)) != 1 ||
        EVP_CipherUpdate(c, nullptr, &out, aad, alen) != 1 || EVP_CipherUpdate(c, p, &out, p, int(len)) != 1)
        return false;
    // When opening, the payload update itself checks the MIC and fails on a mismatch, so there is
    // no final step. When sealing, the MIC can be read only after it.
    return !enc || (EVP_CipherFinal_ex(c, p, &out) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CCM_MIC, mic) == 1);
}

// The payload of len bytes at off as one run of bytes: in place when one
// buffer holds it, else gathered into memory of its own (copy set) and
// scattered back by span_put.
struct ccm_span {
    UCHAR *p;
    UCHAR *copy;
};
bool span_get(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG off, ULONG len, bool always_copy, ccm_span *sp)
{
    crypto_cursor c;
    crypto_cursor_init(&c, frame, off);
    sp->copy = nullptr;
    sp->p = always_copy ? nullptr : crypto_cursor_span(&c, len);
    // An empty payload succeeds with p null and nothing allocated.
    if (sp->p || !len)
        return true;
    if (!ctx->osdev)
        return false;
    sp->copy = static_cast<UCHAR *>(OS_MEM_ALLOC(ctx->osdev, len, 0));
    if (!sp->copy)
        return false;
    crypto_cursor_peek(&c, sp->copy, len);
    sp->p = sp->copy;
    return true;
}
void span_put(wbuf *frame, ULONG off, ULONG len, ccm_span *sp, bool write_back)
{
    if (!sp->copy)
        return;
    if (write_back) {
        crypto_cursor c;
        crypto_cursor_init(&c, frame, off);
        crypto_cursor_poke(&c, sp->copy, len);
    }
    // The copy can hold plaintext in either direction, so it is cleared before its memory is
    // released.
    crypto_wipe(sp->copy, len);
    OS_MEM_FREE(sp->copy);
    sp->copy = nullptr;
}

// Seals (enc) or opens the payload of plen bytes at off under the state.
bool ccm_frame(ieee80211_ccm_ctx *ctx, int enc, wbuf *frame, ULONG off, ULONG plen, ULONGLONG pn, BOOLEAN mgmt,
               bool in_place, UCHAR mic[CCM_MIC])
{
    UCHAR nonce[CCM_NONCE], aad[CCM_AAD_MAX];
    const int alen = ccm_nonce_aad(wbuf_header(frame), pn, mgmt, nonce, aad);
    ccm_span sp;
    if (!span_get(ctx, frame, off, plen, !in_place, &sp))
        return false;
    qfw_os_spinlock *lock = enc ? &ctx->seal_lock : &ctx->open_lock;
    // The lock covers only the library state; gathering and scattering the payload stay outside
    // it. With separate locks, sending and receiving do not wait for each other here.
    qfw_os_spin_lock(lock);
    EVP_CIPHER_CTX *c = enc ? ctx->seal : ctx->open;
    const bool ok = c && ccm_run(c, enc, nonce, aad, alen, sp.p, plen, mic);
    qfw_os_spin_unlock(lock);
    // This runs on failure too, so the copy is always released. The payload may already have been
    // changed then, and a caller must not count on it being intact.
    span_put(frame, off, plen, &sp, in_place);
    return ok;
}

} // namespace

int ieee80211_ccm_init(ieee80211_ccm_ctx *ctx, PVOID osdev)
{
    qfw_os_spinlock_init(&ctx->seal_lock);
    qfw_os_spinlock_init(&ctx->open_lock);
    ctx->osdev = osdev;
    ctx->seal = EVP_CIPHER_CTX_new();
    ctx->open = EVP_CIPHER_CTX_new();
    if (ctx->seal && ctx->open)
        return 0;
    // Either state may be null here; the library's free accepts that.
    ieee80211_ccm_free(ctx);
    return -1;
}

int ieee80211_ccm_setkey(ieee80211_ccm_ctx *ctx, const UCHAR key[16])
{
    qfw_os_spin_lock(&ctx->seal_lock);
    bool ok = ctx->seal && ccm_key(ctx->seal, key, 1);
    qfw_os_spin_unlock(&ctx->seal_lock);
    qfw_os_spin_lock(&ctx->open_lock);
    ok = ok && ctx->open && ccm_key(ctx->open, key, 0);
    qfw_os_spin_unlock(&ctx->open_lock);
    // If either state fails to take the key, both are cleared, so the pair is not left half keyed.
    // The wipe takes both locks itself and therefore must come after they are released.
    if (!ok)
        ieee80211_ccm_wipe(ctx);
    return ok ? 0 : -1;
}

void ieee80211_ccm_wipe(ieee80211_ccm_ctx *ctx)
{
    // A reset frees the library's state, which clears it first; the frame
    // that holds the lock finishes before.
    qfw_os_spin_lock(&ctx->seal_lock);
    if (ctx->seal)
        EVP_CIPHER_CTX_reset(ctx->seal);
    qfw_os_spin_unlock(&ctx->seal_lock);
    qfw_os_spin_lock(&ctx->open_lock);
    if (ctx->open)
        EVP_CIPHER_CTX_reset(ctx->open);
    qfw_os_spin_unlock(&ctx->open_lock);
}

// Takes no lock, so no frame may still be using the context. Nulling the pointers makes a second
// call harmless.
void ieee80211_ccm_free(ieee80211_ccm_ctx *ctx)
{
    EVP_CIPHER_CTX_free(ctx->seal);
    EVP_CIPHER_CTX_free(ctx->open);
    ctx->seal = ctx->open = nullptr;
}

// Expects the 8-byte CCMP header to be in place already after the frame header. With hdrlen = 24
// and 132 bytes in the chain, the 100 bytes from offset 32 are encrypted and the frame grows to
// 140. Returns 1 on success and 0 on failure.
int ieee80211_ccmp_encrypt(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    ULONG total = ieee80211_chain_len(frame);
    ULONG off = hdrlen + 8;
    if (!ctx || total < off || !crypto_rx_header_ok(frame, int(hdrlen), 8))
        return 0;
    wbuf *last = ieee80211_chain_last(frame);
    // Checked before sealing because encryption is in place: running out of room afterwards would
    // leave an encrypted payload without its MIC.
    if (wbuf_tailroom(last) < CCM_MIC)
        return 0;
    UCHAR mic[CCM_MIC];
    if (!ccm_frame(ctx, 1, frame, off, total - off, pn, mgmt, true, mic))
        return 0;
    UCHAR *tail = wbuf_append(last, CCM_MIC);
    if (!tail)
        return 0;
    std::memcpy(tail, mic, CCM_MIC);
    return 1;
}

namespace {
int ccmp_verify(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt, bool decrypt)
{
    ULONG total = ieee80211_chain_len(frame);
    ULONG off = hdrlen + 8;
    if (!ctx || total < off + CCM_MIC || !crypto_rx_header_ok(frame, int(hdrlen), 8))
        return 0;
    // The length check above keeps this unsigned subtraction from wrapping. A 140-byte frame with
    // hdrlen = 24 gives 140 - 32 - 8 = 100. The MIC is copied out because it may straddle two
    // buffers.
    ULONG plen = total - off - CCM_MIC;
    UCHAR rxmic[CCM_MIC];
    if (wbuf_copydata(frame, total - CCM_MIC, CCM_MIC, rxmic) != CCM_MIC)
        return 0;
    if (decrypt)
        return ccm_frame(ctx, 0, frame, off, plen, pn, mgmt, true, rxmic) ? 1 : 0;
    // The MIC of a frame the hardware decrypted: its plaintext sealed
    // again, aside, gives the MIC the sender computed.
    UCHAR mic[CCM_MIC];
    // Sealing works on a copy, so the frame's plaintext stays as it was. It uses the sealing state
    // and lock, and so takes turns with transmission under the same key.
    if (!ccm_frame(ctx, 1, frame, off, plen, pn, mgmt, false, mic))
        return 0;
    // Differences are gathered over all eight bytes, so the time taken does not show where the
    // first mismatch lies.
    UCHAR diff = 0;
    for (int j = 0; j < CCM_MIC; ++j)
        diff |= static_cast<UCHAR>(rxmic[j] ^ mic[j]);
    return diff == 0;
}
} // namespace

int ieee80211_ccmp_decrypt(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    return ccmp_verify(ctx, frame, hdrlen, pn, mgmt, true);
}

int ieee80211_ccmp_check_mic(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt)
{
    return ccmp_verify(ctx, frame, hdrlen, pn, mgmt, false);
}
