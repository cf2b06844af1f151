// The access point's WPA2-PSK primitives and EAPOL-Key frames (see sim_eapol.h).
#include "sim/sim_eapol.h"
#include <algorithm>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <cstring>

namespace {

constexpr UCHAR kOuiIeee[3] = {0x00, 0x0F, 0xAC};

// Appends x with the high byte first, the order EAPOL-Key fields use: 0x0102 becomes 01 02.
void be16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x >> 8));
    v.push_back(static_cast<UCHAR>(x));
}

USHORT rd_be16(const UCHAR *p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

bool hmac_sha1(const UCHAR *key, size_t key_len, const UCHAR *msg, size_t n, UCHAR out[20])
{
    unsigned int len = 0;
    return HMAC(EVP_sha1(), key, static_cast<int>(key_len), msg, n, out, &len) != nullptr && len == 20;
}

// Wraps or unwraps with AES-128 key wrap. The null IV selects the standard initial value, which
// unwrapping checks, so a wrong key or altered data returns false. out_len is the exact size
// expected, not a capacity; out must hold that many bytes.
bool aes_wrap_op(bool enc, const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out, size_t out_len)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    // OpenSSL refuses to initialise a wrap cipher through EVP unless this flag was set on the
    // context first.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int len = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) == 1 &&
              EVP_CipherFinal_ex(c, out + len, &fin) == 1 && static_cast<size_t>(len + fin) == out_len;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

} // namespace

bool sim_eapol_psk(const char *passphrase, const UCHAR *ssid, size_t ssid_len, UCHAR pmk[32])
{
    // A null passphrase counts as length 0 and fails the range check below.
    const size_t n = passphrase ? std::strlen(passphrase) : 0;
    if (n < 8 || n > 63 || ssid_len == 0 || ssid_len > 32)
        return false;
    // 4096 rounds of PBKDF2 with the SSID as salt, so the same passphrase gives a different key on
    // another network.
    return PKCS5_PBKDF2_HMAC_SHA1(passphrase, static_cast<int>(n), ssid, static_cast<int>(ssid_len), 4096, 32,
                                  pmk) == 1;
}

// Hashes label, a zero byte, data and a counter byte, and joins the 20-byte results until out is
// full. For 48 bytes it runs counters 0, 1 and 2 and takes 20, 20 and 8 bytes. The counter is one
// byte, which gives 256 distinct blocks, or 5120 bytes.
bool sim_eapol_prf(const UCHAR *key, size_t key_len, const char *label, const UCHAR *data, size_t data_len,
                   UCHAR *out, size_t out_len)
{
    std::vector<UCHAR> msg(label, label + std::strlen(label));
    msg.push_back(0);
    msg.insert(msg.end(), data, data + data_len);
    msg.push_back(0); // the counter
    size_t done = 0;
    for (UCHAR i = 0; done < out_len; ++i) {
        // The counter is the last byte of msg, so the rest of the message is built once and
        // reused.
        msg.back() = i;
        UCHAR block[20];
        if (!hmac_sha1(key, key_len, msg.data(), msg.size(), block))
            return false;
        const size_t take = out_len - done < 20 ? out_len - done : 20;
        std::memcpy(out + done, block, take);
        done += take;
    }
    return true;
}

bool sim_eapol_ptk(const UCHAR pmk[32], const UCHAR aa[6], const UCHAR spa[6], const UCHAR anonce[32],
                   const UCHAR snonce[32], UCHAR ptk[48])
{
    UCHAR data[76];
    // Both addresses and both nonces go in with the smaller first, so the two ends get the same
    // key whichever side computes it. The parts fill 6 + 6 + 32 + 32 = 76 bytes.
    const bool a_low = std::memcmp(aa, spa, 6) < 0;
    std::memcpy(data, a_low ? aa : spa, 6);
    std::memcpy(data + 6, a_low ? spa : aa, 6);
    const bool n_low = std::memcmp(anonce, snonce, 32) < 0;
    std::memcpy(data + 12, n_low ? anonce : snonce, 32);
    std::memcpy(data + 44, n_low ? snonce : anonce, 32);
    return sim_eapol_prf(pmk, 32, "Pairwise key expansion", data, sizeof data, ptk, 48);
}

bool sim_aes_wrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out)
{
    // Key wrap takes whole 8-byte blocks, at least two, and adds one: 24 bytes in need room for 32
    // in out.
    if (n < 16 || n % 8)
        return false;
    return aes_wrap_op(true, kek, in, n, out, n + 8);
}

bool sim_aes_unwrap(const UCHAR kek[16], const UCHAR *in, size_t n, UCHAR *out)
{
    // The shortest wrapped input is two data blocks and the check block, 24 bytes, which unwrap to
    // 16.
    if (n < 24 || n % 8)
        return false;
    return aes_wrap_op(false, kek, in, n, out, n - 8);
}

// Writes the fields in wire order; sim_eapol_key_parse reads them back by fixed offsets, so the
// two must change together. 99 bytes precede the key data, with the MIC at 81 to 96. The MIC is
// copied from k as given; sim_eapol_mic_set fills it in afterwards.
std::vector<UCHAR> sim_eapol_key_build(const sim_eapol_key &k)
{
    std::vector<UCHAR> f;
    f.push_back(k.version);
    f.push_back(3); // EAPOL-Key
    // The body length leaves out the 4-byte EAPOL header: 32 bytes of key data give 95 + 32 = 127.
    be16(f, static_cast<USHORT>(SIM_EAPOL_KEY_FIXED - 4 + k.data.size()));
    f.push_back(2); // RSN key descriptor
    be16(f, k.key_info);
    be16(f, k.key_length);
    for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<UCHAR>(k.replay >> (8 * i)));
    f.insert(f.end(), k.nonce, k.nonce + 32);
    f.insert(f.end(), k.iv, k.iv + 16);
    f.insert(f.end(), k.rsc, k.rsc + 8);
    f.insert(f.end(), 8, 0); // reserved
    f.insert(f.end(), k.mic, k.mic + 16);
    be16(f, static_cast<USHORT>(k.data.size()));
    f.insert(f.end(), k.data.begin(), k.data.end());
    return f;
}

// Checks both lengths before copying and writes *out on success alone. The MIC is not verified and
// the key data may still be encrypted; both are left to the caller.
bool sim_eapol_key_parse(const UCHAR *p, size_t n, sim_eapol_key *out)
{
    if (n < SIM_EAPOL_KEY_FIXED || p[1] != 3 || p[4] != 2)
        return false;
    // The body length covers the descriptor; anything after it is padding.
    const size_t body = rd_be16(&p[2]);
    if (body < SIM_EAPOL_KEY_FIXED - 4 || body > n - 4)
        return false;
    // The key data must fit in the body, not merely in the buffer, or padding could be taken for
    // key data.
    const size_t data_len = rd_be16(&p[97]);
    if (data_len > body - (SIM_EAPOL_KEY_FIXED - 4))
        return false;
    sim_eapol_key k;
    k.version = p[0];
    k.key_info = rd_be16(&p[5]);
    k.key_length = rd_be16(&p[7]);
    k.replay = 0;
    for (int i = 0; i < 8; ++i)
        k.replay = k.replay << 8 | p[9 + i];
    std::memcpy(k.nonce, &p[17], 32);
    std::memcpy(k.iv, &p[49], 16);
    std::memcpy(k.rsc, &p[65], 8);
    std::memcpy(k.mic, &p[SIM_EAPOL_MIC_OFFSET], 16);
    k.data.assign(p + SIM_EAPOL_KEY_FIXED, p + SIM_EAPOL_KEY_FIXED + data_len);
    *out = std::move(k);
    return true;
}

// HMAC-SHA1 over the whole vector with the MIC field zeroed, cut to its first 16 bytes. It works
// on a copy, so the MIC in the frame survives for comparison. Any byte after the frame would
// change the result.
bool sim_eapol_mic(const UCHAR kck[16], const std::vector<UCHAR> &frame, UCHAR mic[16])
{
    if (frame.size() < SIM_EAPOL_KEY_FIXED)
        return false;
    std::vector<UCHAR> m = frame;
    std::memset(&m[SIM_EAPOL_MIC_OFFSET], 0, 16);
    UCHAR full[20];
    if (!hmac_sha1(kck, 16, m.data(), m.size(), full))
        return false;
    std::memcpy(mic, full, 16);
    return true;
}

bool sim_eapol_mic_set(const UCHAR kck[16], std::vector<UCHAR> &frame)
{
    UCHAR mic[16];
    if (!sim_eapol_mic(kck, frame, mic))
        return false;
    std::memcpy(&frame[SIM_EAPOL_MIC_OFFSET], mic, 16);
    return true;
}

bool sim_eapol_mic_check(const UCHAR kck[16], const std::vector<UCHAR> &frame)
{
    UCHAR mic[16];
    // The order matters: sim_eapol_mic fails on a short frame, so the index into it is not
    // reached. CRYPTO_memcmp takes the same time wherever the bytes differ.
    return sim_eapol_mic(kck, frame, mic) && CRYPTO_memcmp(mic, &frame[SIM_EAPOL_MIC_OFFSET], 16) == 0;
}

// The length byte counts the 6 bytes from the OUI to the zero byte, plus the key: a 16-byte key
// gives 22, and 24 bytes in all. It is one byte, so gtk_len must not exceed 249.
std::vector<UCHAR> sim_eapol_gtk_kde(UCHAR keyid, const UCHAR *gtk, size_t gtk_len)
{
    std::vector<UCHAR> k = {0xDD, static_cast<UCHAR>(6 + gtk_len), kOuiIeee[0], kOuiIeee[1], kOuiIeee[2], 1,
                            static_cast<UCHAR>((keyid & 3) | 0x04), 0};
    // Appended element by element: a range insert after a short
    // braced start drew a false out-of-bounds warning at -O3.
    std::copy(gtk, gtk + gtk_len, std::back_inserter(k));
    return k;
}

// Brings key data to a size sim_aes_wrap accepts. 13 bytes get 0xDD and two zeros to make 16; the
// 24 bytes of a 16-byte group key entry need nothing.
void sim_eapol_pad(std::vector<UCHAR> &key_data)
{
    if (key_data.size() < 16 || key_data.size() % 8) {
        key_data.push_back(0xDD);
        while (key_data.size() < 16 || key_data.size() % 8)
            key_data.push_back(0);
    }
}

std::vector<UCHAR> sim_eapol_group_message_1(const UCHAR kck[16], const UCHAR kek[16], ULONGLONG replay,
                                             UCHAR keyid, const UCHAR gtk[16])
{
    std::vector<UCHAR> data = sim_eapol_gtk_kde(keyid, gtk, 16);
    sim_eapol_pad(data);
    sim_eapol_key k;
    k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_SECURE | SIM_KEYINFO_MIC | SIM_KEYINFO_ACK |
                 SIM_KEYINFO_ENCRYPTED;
    k.key_length = 16;
    k.replay = replay;
    // Room for the extra 8 bytes the wrap adds: 24 bytes of key data become 32.
    k.data.resize(data.size() + 8);
    if (!sim_aes_wrap(kek, data.data(), data.size(), k.data.data()))
        return {};
    // The MIC covers the encrypted key data, so wrapping and building must both come before it. A
    // failed step returns an empty vector.
    std::vector<UCHAR> e = sim_eapol_key_build(k);
    if (!sim_eapol_mic_set(kck, e))
        return {};
    return e;
}

// Walks the id and length entries of decrypted key data, skipping others, until it meets the group
// key. The outputs are written just when it returns true. A lone 0xDD pad byte at the end is too
// short for an entry and ends the loop.
bool sim_eapol_find_gtk(const std::vector<UCHAR> &key_data, UCHAR *keyid, std::vector<UCHAR> *gtk)
{
    size_t i = 0;
    while (i + 2 <= key_data.size()) {
        const UCHAR id = key_data[i], len = key_data[i + 1];
        // 0xDD with a zero length starts the padding.
        if (id == 0xDD && len == 0)
            return false;
        if (i + 2 + len > key_data.size())
            return false;
        const UCHAR *b = &key_data[i + 2];
        // The length of at least 6 makes b[3], b[4] and the start of the key at b + 6 valid to
        // use. A length of 22 yields a 16-byte key.
        if (id == 0xDD && len >= 6 && std::memcmp(b, kOuiIeee, 3) == 0 && b[3] == 1) {
            *keyid = b[4] & 3;
            gtk->assign(b + 6, b + len);
            return true;
        }
        i += 2 + size_t(len);
    }
    return false;
}
