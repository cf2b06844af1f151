// The simulated crypto engine (see sim_crypto.h).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/sim_crypto.h"
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <cstring>

namespace {

// ---- Frame facts ----------------------------------------------------------------------------------
bool four_addr(const UCHAR *h) { return (h[1] & 3) == 3; }
// The mask keeps the two type bits and the top subtype bit, so 0x88 and 0xC8 match while plain
// data, 0x08, does not.
bool qos_data(const UCHAR *h) { return (h[0] & 0x8C) == 0x88; }
bool is_mgmt(const UCHAR *h) { return (h[0] & 0x0C) == 0; }
// Address 4 takes six bytes after the 24-byte header, which moves the QoS Control field to 30. The
// offset means something only when qos_data holds, so callers test that first.
ULONG qos_off(const UCHAR *h) { return four_addr(h) ? 30 : 24; }
// The key cache reports the type as written, bit 4 included; the cipher switches compare without
// it, so 0x14 and 0x04 both select TKIP.
ULONG base_type(const sim_keycache_entry &e) { return e.type & ~0x10u; }

// ---- CRC-32, bit by bit ---------------------------------------------------------------------------
ULONG crc32_le(const UCHAR *p, size_t n)
{
    ULONG c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, which applies the
        // reflected polynomial without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Works in place. RC4 only XORs a keystream, so the same call encrypts and decrypts.
void rc4(const UCHAR *key, int keylen, UCHAR *p, size_t n)
{
    RC4_KEY k;
    RC4_set_key(&k, keylen, key);
    RC4(&k, n, p, p);
}

// ---- Michael ----------------------------------------------------------------------------------------
ULONG rd32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
// n must lie between 1 and 31, since a shift by 32 is undefined; Michael passes 17, 3 and 30.
ULONG rotl(ULONG v, int n) { return (v << n) | (v >> (32 - n)); }

// The Michael header: DA, SA, priority (the TID of QoS data), three zeros.
void michael_header(const UCHAR *h, UCHAR out[16])
{
    // By the DS bits: none A1/A2, to-DS A3/A2, from-DS A1/A3, both A3/A4.
    static const int da_at[4] = {4, 16, 4, 16}, sa_at[4] = {10, 10, 16, 24};
    // With only to-DS set, h[1] & 3 is 1: DA comes from offset 16 (address 3) and SA from offset
    // 10 (address 2).
    int ds = h[1] & 3;
    std::memcpy(out, h + da_at[ds], 6);
    std::memcpy(out + 6, h + sa_at[ds], 6);
    out[12] = qos_data(h) ? UCHAR(h[qos_off(h)] & 0x0F) : 0;
    out[13] = out[14] = out[15] = 0;
}

// ---- TKIP key mixing --------------------------------------------------------------------------------
struct tkip_tables {
    // Each entry holds 2·S in the high byte and 3·S in the low byte. For index 0, S is 0x63,
    // giving 0xC6A5.
    USHORT s[256];
    tkip_tables()
    {
        // The AES S-box, from inverses found by search, then {2·S, 3·S}.
        auto mul = [](UCHAR a, UCHAR b) {
            // Shift-and-add multiplication in the AES field: a doubles each turn, and 0x1B folds
            // the bit that falls off the top back in.
            UCHAR p = 0;
            while (b) {
                if (b & 1)
                    p ^= a;
                a = UCHAR((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
                b >>= 1;
            }
            return p;
        };
        for (int i = 0; i < 256; ++i) {
            UCHAR inv = 0;
            // Zero has no inverse, so the i && test skips the search and leaves inv at 0, as the
            // S-box requires. Otherwise exactly one j matches.
            for (int j = 1; i && j < 256; ++j)
                if (mul(UCHAR(i), UCHAR(j)) == 1)
                    inv = UCHAR(j);
            // The affine step XORs the inverse, rotated left by 0 to 4 bits, into 0x63. For i = 1
            // the inverse is 1, the rotations add up to 0x1F, and S is 0x7C.
            UCHAR x = inv, sb = 0x63;
            for (int k = 0; k < 5; ++k) {
                sb ^= x;
                x = UCHAR((x << 1) | (x >> 7));
            }
            s[i] = USHORT(mul(sb, 2) << 8 | mul(sb, 3));
        }
    }
};
const tkip_tables &tkip_t()
{
    // Built on first use and shared afterwards; the inverse search is too slow to repeat for each
    // lookup.
    static const tkip_tables t;
    return t;
}
USHORT sbox(USHORT v)
{
    // The one table serves both bytes: the high byte's entry is swapped before the XOR. sbox(0) is
    // 0xC6A5 ^ 0xA5C6 = 0x6363.
    const USHORT *s = tkip_t().s;
    USHORT h = s[v >> 8];
    return USHORT(s[v & 0xFF] ^ USHORT((h << 8) | (h >> 8)));
}

// ---- CCMP with the library's AES-128-CCM ------------------------------------------------------------------
// Nonce and additional data built as the standard gives them.
void ccmp_params(const UCHAR *h, ULONGLONG pn, UCHAR nonce[13], std::vector<UCHAR> &aad)
{
    bool mgmt = is_mgmt(h);
    // The nonce is 13 bytes: this flags byte, the transmitter address (address 2), then the packet
    // number with its most significant byte first.
    nonce[0] = mgmt ? 0x10 : qos_data(h) ? UCHAR(h[qos_off(h)] & 0x0F) : 0;
    std::memcpy(nonce + 1, h + 10, 6);
    for (int i = 0; i < 6; ++i)
        nonce[7 + i] = UCHAR(pn >> (40 - 8 * i));
    // Frame control, addresses 1-3 and sequence control; no duration.
    aad.assign(h, h + 2);
    // These 20 bytes put sequence control at aad[20] and aad[21], which the masking below relies
    // on. Address 4 and QoS Control may only be appended after them.
    aad.insert(aad.end(), h + 4, h + 24);
    if (!mgmt)
        aad[0] &= 0x8F;
    // Order is masked in QoS data: the HT Control field follows QoS Control.
    aad[1] = UCHAR((aad[1] & (qos_data(h) && !mgmt ? 0x47 : 0xC7)) | 0x40);
    // Only the fragment number stays authenticated; the sequence number is cleared from both
    // bytes.
    aad[20] &= 0x0F;
    aad[21] = 0;
    if (four_addr(h))
        aad.insert(aad.end(), h + 24, h + 30);
    if (qos_data(h) && !mgmt) {
        aad.push_back(UCHAR(h[qos_off(h)] & 0x0F));
        aad.push_back(0);
    }
}

// Transforms data in place. When encrypting, tag receives the 8-byte result; when decrypting it
// must hold the received tag on entry.
bool aes_ccm(bool enc, const UCHAR *key, const UCHAR nonce[13], const std::vector<UCHAR> &aad, UCHAR *data,
             size_t len, UCHAR tag[8])
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    // CCM dictates this order: nonce and tag sizes before the key, then the total data length
    // through a call with no buffers, then the additional data, and the payload last in a single
    // update.
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, enc ? nullptr : tag) == 1 &&
              EVP_CipherInit_ex(c, nullptr, nullptr, key, nonce, enc) == 1 &&
              EVP_CipherUpdate(c, nullptr, &out, nullptr, int(len)) == 1 &&
              EVP_CipherUpdate(c, nullptr, &out, aad.data(), int(aad.size())) == 1;
    std::vector<UCHAR> buf(len + 16);
    ok = ok && EVP_CipherUpdate(c, buf.data(), &out, data, int(len)) == 1;
    // When decrypting, the payload update itself verifies the tag and fails on a mismatch, so data
    // is overwritten only after a good check and no final call is needed. Encryption still has to
    // finish and fetch its tag.
    if (ok) {
        std::memcpy(data, buf.data(), len);
        if (enc)
            ok = EVP_CipherFinal_ex(c, buf.data(), &out) == 1 &&
                 EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, tag) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// ---- WPI with the library's SM4 --------------------------------------------------------------------------
bool sm4(const EVP_CIPHER *mode, const UCHAR key[16], const UCHAR iv[16], UCHAR *data, size_t len)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    std::vector<UCHAR> buf(len + 16);
    bool ok = c && mode && EVP_EncryptInit_ex(c, mode, nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, buf.data(), &out, data, int(len)) == 1;
    if (ok)
        std::memcpy(data, buf.data(), len);
    EVP_CIPHER_CTX_free(c);
    return ok;
}

// The WPI MIC: SM4-CBC-MAC with the packet number as IV over the masked
// header fields, key id, length and the data, each part padded to 16.
bool wpi_mic(const UCHAR mic_key[16], const UCHAR *h, ULONG hdrlen, const UCHAR *data, size_t len, UCHAR out[16])
{
    // The WPI header is 18 bytes: key id, one more byte, then the 16-byte packet number, which the
    // loop below reverses so that iv[0] is wh[17] and iv[15] is wh[2].
    const UCHAR *wh = h + hdrlen;
    UCHAR iv[16];
    for (int i = 0; i < 16; ++i)
        iv[i] = wh[17 - i];
    std::vector<UCHAR> m;
    m.push_back(UCHAR(h[0] & 0x8F));
    // The mask clears bits 3 to 5 but keeps the protected bit as the frame carries it, so that bit
    // affects the MIC.
    m.push_back(UCHAR(h[1] & 0xC7));
    m.insert(m.end(), h + 4, h + 16);
    m.push_back(UCHAR(h[22] & 0x0F));
    m.push_back(0);
    m.insert(m.end(), h + 16, h + 22);
    // Without address 4, six zeros hold its place, so the fields after it keep their positions.
    if (four_addr(h))
        m.insert(m.end(), h + 24, h + 30);
    else
        m.insert(m.end(), 6, 0);
    if (qos_data(h)) {
        m.push_back(h[qos_off(h)]);
        m.push_back(h[qos_off(h) + 1]);
    }
    m.push_back(wh[0]);
    m.push_back(wh[1]);
    // The length is that of the plaintext without the MIC, high byte first, so both directions
    // must pass the same len.
    m.push_back(UCHAR(len >> 8));
    m.push_back(UCHAR(len));
    // Rounds up to whole blocks. The header part is 32 bytes without QoS and stays so; with QoS it
    // is 34 and grows to 48.
    m.resize((m.size() + 15) / 16 * 16, 0);
    m.insert(m.end(), data, data + len);
    m.resize((m.size() + 15) / 16 * 16, 0);
    if (!sm4(EVP_sm4_cbc(), mic_key, iv, m.data(), m.size()))
        return false;
    // In CBC the last cipher block depends on all the blocks before it, so it alone is the MIC.
    std::memcpy(out, m.data() + m.size() - 16, 16);
    return true;
}

// Bytes 2 and 3 of the CCMP header carry no packet number: byte 3 holds the key id.
ULONGLONG ccmp_pn(const UCHAR *p)
{
    return ULONGLONG(p[0]) | ULONGLONG(p[1]) << 8 | ULONGLONG(p[4]) << 16 | ULONGLONG(p[5]) << 24 |
           ULONGLONG(p[6]) << 32 | ULONGLONG(p[7]) << 40;
}
// The two low bytes are stored high first: p[0] = 0x12 and p[2] = 0x34 give 0x1234 in the low 16
// bits. p[1] is skipped because it only repeats p[0] in altered form.
ULONGLONG tkip_tsc(const UCHAR *p)
{
    return ULONGLONG(p[2]) | ULONGLONG(p[0]) << 8 | ULONGLONG(p[4]) << 16 | ULONGLONG(p[5]) << 24 |
           ULONGLONG(p[6]) << 32 | ULONGLONG(p[7]) << 40;
}

// The RC4 seed of a WEP frame: IV then the key.
std::vector<UCHAR> wep_seed(const sim_keycache_entry &e, const UCHAR *iv)
{
    // Capped at the 16 bytes that e.key holds. A 5-byte key makes an 8-byte seed, a 13-byte key a
    // 16-byte one.
    size_t n = e.key_len < 16 ? e.key_len : 16;
    std::vector<UCHAR> seed(3 + n);
    std::memcpy(seed.data(), iv, 3);
    std::memcpy(seed.data() + 3, e.key, n);
    return seed;
}

} // namespace

void sim_michael(const UCHAR key[8], const UCHAR *data, size_t len, UCHAR mic[8])
{
    ULONG l = rd32(key), r = rd32(key + 4);
    std::vector<UCHAR> m(data, data + len);
    // Padding is 0x5A, zeros up to a word boundary, then one more zero word. A 16-byte message
    // becomes 24 bytes, and so does a 19-byte one.
    m.push_back(0x5A);
    while (m.size() % 4)
        m.push_back(0);
    m.insert(m.end(), 4, 0);
    for (size_t i = 0; i < m.size(); i += 4) {
        l ^= rd32(&m[i]);
        r ^= rotl(l, 17);
        l += r;
        // Swaps the bytes within each 16-bit half, so 0x11223344 becomes 0x22114433.
        r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
        l += r;
        r ^= rotl(l, 3);
        l += r;
        r ^= rotl(l, 30);
        l += r;
    }
    for (int i = 0; i < 4; ++i) {
        mic[i] = UCHAR(l >> (8 * i));
        mic[4 + i] = UCHAR(r >> (8 * i));
    }
}

void sim_tkip_mix(const UCHAR tk[16], const UCHAR ta[6], ULONGLONG tsc, UCHAR rc4key[16])
{
    auto tkw = [&](int n) { return USHORT(tk[2 * n] | tk[2 * n + 1] << 8); };
    // The first phase uses only the upper 32 bits of the counter with the address and key; the low
    // 16 bits enter in the second phase.
    ULONG iv32 = ULONG(tsc >> 16);
    USHORT iv16 = USHORT(tsc);
    USHORT p[6] = {USHORT(iv32), USHORT(iv32 >> 16), USHORT(ta[0] | ta[1] << 8), USHORT(ta[2] | ta[3] << 8),
                   USHORT(ta[4] | ta[5] << 8), 0};
    // Each word takes in the one just updated before it, so the inner loop must run in order. The
    // key words used are 0, 2, 4, 6, 0 in even rounds and 1, 3, 5, 7, 1 in odd ones.
    for (int i = 0; i < 8; ++i) {
        int j = i & 1;
        for (int k = 0; k < 5; ++k)
            p[k] = USHORT(p[k] + sbox(USHORT(p[(k + 4) % 5] ^ tkw(j + (2 * k) % 8))));
        p[4] = USHORT(p[4] + i);
    }
    p[5] = USHORT(p[4] + iv16);
    for (int k = 0; k < 6; ++k)
        p[k] = USHORT(p[k] + sbox(USHORT(p[(k + 5) % 6] ^ tkw(k))));
    auto r1 = [](USHORT v) { return USHORT((v >> 1) | (v << 15)); };
    p[0] = USHORT(p[0] + r1(USHORT(p[5] ^ tkw(6))));
    p[1] = USHORT(p[1] + r1(USHORT(p[0] ^ tkw(7))));
    for (int k = 2; k < 6; ++k)
        p[k] = USHORT(p[k] + r1(p[k - 1]));
    // The first three key bytes repeat the IV sent in the clear. The middle one has bit 5 set and
    // bit 7 cleared to avoid known weak RC4 keys: iv16 0x1234 gives 0x12, 0x32, 0x34.
    rc4key[0] = UCHAR(iv16 >> 8);
    rc4key[1] = UCHAR(((iv16 >> 8) | 0x20) & 0x7F);
    rc4key[2] = UCHAR(iv16);
    rc4key[3] = UCHAR((p[5] ^ tkw(0)) >> 1);
    for (int k = 0; k < 6; ++k) {
        rc4key[4 + 2 * k] = UCHAR(p[k]);
        rc4key[5 + 2 * k] = UCHAR(p[k] >> 8);
    }
}

// The frame must already hold the cipher's IV or packet number header at hdrlen, followed by
// plaintext. Trailers are appended, so the vector grows. False means an unsupported type, a frame
// too short, missing MIC keys or a library failure.
bool sim_crypto_encrypt(const sim_keycache_entry &e, std::vector<UCHAR> &frame, ULONG hdrlen, bool add_mic)
{
    const ULONG t = base_type(e);
    // Requiring a 24-byte header as well makes the three addresses and sequence control readable
    // for every cipher.
    auto need = [&](ULONG n) { return frame.size() >= hdrlen + n && hdrlen >= 24; };
    switch (t) {
    case 0: case 1: case 3: { // WEP
        if (!need(4))
            return false;
        std::vector<UCHAR> seed = wep_seed(e, &frame[hdrlen]);
        // The ICV is taken over the plaintext and appended before RC4 runs, so it is encrypted
        // along with the data.
        ULONG icv = crc32_le(frame.data() + hdrlen + 4, frame.size() - hdrlen - 4);
        for (int i = 0; i < 4; ++i)
            frame.push_back(UCHAR(icv >> (8 * i)));
        rc4(seed.data(), int(seed.size()), frame.data() + hdrlen + 4, frame.size() - hdrlen - 4);
        return true;
    }
    case 4: { // TKIP
        if (!need(8) || !e.has_mic)
            return false;
        // Without add_mic the frame goes out as given, and a receiver still takes the last 8 bytes
        // before the ICV as the Michael MIC.
        if (add_mic) {
            std::vector<UCHAR> m(16);
            michael_header(frame.data(), m.data());
            m.insert(m.end(), frame.begin() + hdrlen + 8, frame.end());
            UCHAR mic[8];
            // Sending signs with the second half of the MIC keys, while sim_crypto_decrypt checks
            // with the first. Entries for the two ends of a link therefore need the halves
            // swapped.
            sim_michael(e.mic + 8, m.data(), m.size(), mic);
            frame.insert(frame.end(), mic, mic + 8);
        }
        UCHAR key[16];
        sim_tkip_mix(e.key, frame.data() + 10, tkip_tsc(&frame[hdrlen]), key);
        // Computed after the MIC is in place, so the ICV covers it too.
        ULONG icv = crc32_le(frame.data() + hdrlen + 8, frame.size() - hdrlen - 8);
        for (int i = 0; i < 4; ++i)
            frame.push_back(UCHAR(icv >> (8 * i)));
        rc4(key, 16, frame.data() + hdrlen + 8, frame.size() - hdrlen - 8);
        return true;
    }
    case 6: { // AES-CCM
        if (!need(8))
            return false;
        UCHAR nonce[13], tag[8];
        std::vector<UCHAR> aad;
        ccmp_params(frame.data(), ccmp_pn(&frame[hdrlen]), nonce, aad);
        if (!aes_ccm(true, e.key, nonce, aad, frame.data() + hdrlen + 8, frame.size() - hdrlen - 8, tag))
            return false;
        frame.insert(frame.end(), tag, tag + 8);
        return true;
    }
    case 5: { // WPI
        if (!need(18) || !e.has_mic)
            return false;
        // Taken before the MIC is appended; the OFB pass below then covers len + 16 bytes, data
        // and MIC together.
        size_t len = frame.size() - hdrlen - 18;
        UCHAR mic[16], iv[16];
        if (!wpi_mic(e.mic, frame.data(), hdrlen, frame.data() + hdrlen + 18, len, mic))
            return false;
        frame.insert(frame.end(), mic, mic + 16);
        for (int i = 0; i < 16; ++i)
            iv[i] = frame[hdrlen + 17 - i];
        return sm4(EVP_sm4_ofb(), e.key, iv, frame.data() + hdrlen + 18, len + 16);
    }
    default:
        return false;
    }
}

// Returns 0 when the frame checks out. Decryption is in place and the IV header and trailers stay
// in the frame, so the caller must strip them. After a failed WEP or TKIP check the payload is
// left deciphered; a failed CCM check leaves the frame as it came.
ULONG sim_crypto_decrypt(const sim_keycache_entry &e, std::vector<UCHAR> &frame, ULONG hdrlen)
{
    const ULONG t = base_type(e);
    auto need = [&](ULONG n) { return frame.size() >= hdrlen + n && hdrlen >= 24; };
    switch (t) {
    case 0: case 1: case 3: {
        if (!need(8))
            return SIM_RX_DECRYPT_ERROR;
        std::vector<UCHAR> seed = wep_seed(e, &frame[hdrlen]);
        rc4(seed.data(), int(seed.size()), frame.data() + hdrlen + 4, frame.size() - hdrlen - 4);
        // The 8 bytes left out are the 4-byte IV and the 4-byte ICV.
        ULONG icv = crc32_le(frame.data() + hdrlen + 4, frame.size() - hdrlen - 8);
        return rd32(&frame[frame.size() - 4]) == icv ? 0 : SIM_RX_DECRYPT_ERROR;
    }
    case 4: {
        // The minimum is the 8-byte IV header, the 8-byte Michael MIC and the 4-byte ICV, with no
        // data.
        if (!need(8 + 8 + 4) || !e.has_mic)
            return SIM_RX_DECRYPT_ERROR;
        UCHAR key[16];
        sim_tkip_mix(e.key, frame.data() + 10, tkip_tsc(&frame[hdrlen]), key);
        rc4(key, 16, frame.data() + hdrlen + 8, frame.size() - hdrlen - 8);
        // The ICV is checked before the MIC, so a wrong key or a damaged frame counts as a decrypt
        // error, and SIM_RX_MIC_ERROR is left for frames whose ICV was right.
        if (rd32(&frame[frame.size() - 4]) != crc32_le(frame.data() + hdrlen + 8, frame.size() - hdrlen - 12))
            return SIM_RX_DECRYPT_ERROR;
        std::vector<UCHAR> m(16);
        michael_header(frame.data(), m.data());
        // Stops 12 bytes short of the end, leaving out the MIC and the ICV.
        m.insert(m.end(), frame.begin() + hdrlen + 8, frame.end() - 12);
        UCHAR mic[8];
        sim_michael(e.mic, m.data(), m.size(), mic);
        return std::memcmp(mic, &frame[frame.size() - 12], 8) == 0 ? 0 : SIM_RX_MIC_ERROR;
    }
    case 6: {
        if (!need(16))
            return SIM_RX_DECRYPT_ERROR;
        UCHAR nonce[13], tag[8];
        std::vector<UCHAR> aad;
        ccmp_params(frame.data(), ccmp_pn(&frame[hdrlen]), nonce, aad);
        std::memcpy(tag, &frame[frame.size() - 8], 8);
        std::vector<UCHAR> keep = frame;
        if (!aes_ccm(false, e.key, nonce, aad, frame.data() + hdrlen + 8, frame.size() - hdrlen - 16, tag)) {
            frame = keep;
            return SIM_RX_DECRYPT_ERROR;
        }
        return 0;
    }
    case 5: {
        if (!need(18 + 16) || !e.has_mic)
            return SIM_RX_DECRYPT_ERROR;
        UCHAR iv[16], mic[16];
        for (int i = 0; i < 16; ++i)
            iv[i] = frame[hdrlen + 17 - i];
        // Cannot wrap, because need(34) has already passed; a frame with no data gives 0.
        size_t len = frame.size() - hdrlen - 18 - 16;
        // Deciphering has to come first because the MIC covers the plaintext. The received MIC is
        // deciphered in the same pass, ready for the comparison below.
        if (!sm4(EVP_sm4_ofb(), e.key, iv, frame.data() + hdrlen + 18, len + 16) ||
            !wpi_mic(e.mic, frame.data(), hdrlen, frame.data() + hdrlen + 18, len, mic))
            return SIM_RX_DECRYPT_ERROR;
        return std::memcmp(mic, &frame[frame.size() - 16], 16) == 0 ? 0 : SIM_RX_DECRYPT_ERROR;
    }
    default:
        return SIM_RX_DECRYPT_ERROR;
    }
}

ULONG sim_crypto_match(sim_chip *chip, const std::vector<UCHAR> &frame, ULONG hdrlen)
{
    if (frame.size() < hdrlen + 4 || hdrlen < 24)
        return SIM_KEYIX_NONE;
    // Bit 0 of the first byte of address 1 marks a group frame, which skips the search by
    // transmitter address.
    bool group = frame[4] & 1;
    if (!group)
        for (ULONG i = 0; i < 128; ++i) {
            // Compares with address 2, the transmitter. The lowest valid index wins when several
            // entries hold the same address.
            sim_keycache_entry e = sim_chip_keycache(chip, i);
            if (e.valid && std::memcmp(e.mac, &frame[10], 6) == 0)
                return i;
        }
    // Group frames, and unicast frames whose sender has no entry, use the key id in the top two
    // bits of the fourth IV byte: 0x60 gives index 1.
    ULONG t = frame[hdrlen + 3] >> 6;
    return (group || t < 4) ? t : SIM_KEYIX_NONE;
}
