// Key derivation, EAPOL-Key MIC and AES key wrap of the PAL's handshake,
// on libcrypto's digests, HMAC and key wrap.
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include "umac/pal/pal.h"

namespace {

// The ok flag chains the steps: after a failed init or update the remaining ones are skipped, the
// context is still freed, and -1 is returned. The elements are hashed as one continuous message,
// with no separators between them.
int digest_vector(const EVP_MD *md, size_t count, const pal_vec *elements, UCHAR *out)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (!c)
        return -1;
    int ok = EVP_DigestInit_ex(c, md, nullptr);
    for (size_t i = 0; ok && i < count; ++i)
        ok = EVP_DigestUpdate(c, elements[i].data, elements[i].length);
    unsigned int len = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(c, out, &len);
    EVP_MD_CTX_free(c);
    return ok ? 0 : -1;
}

// The algorithm is fetched once, on first use, and shared by every later HMAC. It can be null if
// the fetch failed, so hmac_vector tests it before creating a context.
EVP_MAC *hmac_algorithm()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

int hmac_vector(const char *digest, size_t outLength, const UCHAR *key, size_t keyLength, size_t count,
                const pal_vec *elements, UCHAR *out)
{
    if (count > PAL_HMAC_MAX_ELEMENTS || !hmac_algorithm())
        return -1;
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(hmac_algorithm());
    if (!c)
        return -1;
    // The digest name picks the hash behind HMAC. A length of 0 makes libcrypto measure the string
    // itself, and the end marker must stay last because it terminates the array.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key tells EVP_MAC_init that no key is being supplied, so an empty key is passed as a
    // valid pointer with length 0.
    static const UCHAR no_key = 0;
    int ok = EVP_MAC_init(c, keyLength ? key : &no_key, keyLength, params);
    for (size_t i = 0; ok && i < count; ++i)
        ok = EVP_MAC_update(c, elements[i].data, elements[i].length);
    // The result lands in a buffer large enough for any digest and is copied out only if its
    // length is the expected one, so a mismatched digest and outLength cannot overrun out.
    UCHAR mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (ok)
        ok = EVP_MAC_final(c, mac, &len, sizeof mac);
    EVP_MAC_CTX_free(c);
    if (ok && len == outLength)
        std::memcpy(out, mac, outLength);
    // A block of the pairwise key when the PRF runs: wiped.
    OPENSSL_cleanse(mac, sizeof mac);
    return ok && len == outLength ? 0 : -1;
}

// n counts the 8-byte blocks of plaintext, in both directions. Wrapping adds one integrity block:
// n = 8 turns 64 bytes into 72, and unwrapping with n = 8 reads 72 and yields 64. AES key wrap
// needs at least two blocks.
int key_wrap(bool wrap, const UCHAR *kek, size_t n, const UCHAR *in, UCHAR *out)
{
    if (n < 2)
        return -1;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return -1;
    // libcrypto refuses wrap ciphers through the EVP interface unless this flag is set, so it must
    // come before the init.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    const size_t inLength = wrap ? n * 8 : (n + 1) * 8;
    const size_t outLength = wrap ? (n + 1) * 8 : n * 8;
    // The library writes nothing into out unless the whole operation holds
    // (an unwrap whose integrity check fails leaves out untouched).
    UCHAR buf[8 * 65];
    int len = 0, tail = 0;
    // Keeping 8 bytes spare leaves room for the block that wrapping adds: the largest accepted
    // input is 512 bytes, which wraps to 520, the whole of buf. The null IV selects the key wrap
    // default, which unwrapping checks.
    int ok = inLength <= sizeof buf - 8 &&
             EVP_CipherInit_ex(c, EVP_aes_128_wrap(), nullptr, kek, nullptr, wrap ? 1 : 0) == 1 &&
             EVP_CipherUpdate(c, buf, &len, in, static_cast<int>(inLength)) == 1 &&
             EVP_CipherFinal_ex(c, buf + len, &tail) == 1 &&
             static_cast<size_t>(len + tail) == outLength;
    EVP_CIPHER_CTX_free(c);
    if (ok)
        std::memcpy(out, buf, outLength);
    // The group key in the clear, on the way in or out: wiped.
    OPENSSL_cleanse(buf, sizeof buf);
    return ok ? 0 : -1;
}

} // namespace

int pal_md5_vector(size_t count, const pal_vec *elements, UCHAR out[16])
{
    return digest_vector(EVP_md5(), count, elements, out);
}

int pal_sha1_vector(size_t count, const pal_vec *elements, UCHAR out[20])
{
    return digest_vector(EVP_sha1(), count, elements, out);
}

int pal_hmac_md5_vector(const UCHAR *key, size_t keyLength, size_t count, const pal_vec *elements,
                        UCHAR out[16])
{
    return hmac_vector("MD5", 16, key, keyLength, count, elements, out);
}

int pal_hmac_md5(const UCHAR *key, size_t keyLength, const UCHAR *data, size_t length, UCHAR out[16])
{
    const pal_vec v{data, length};
    return pal_hmac_md5_vector(key, keyLength, 1, &v, out);
}

int pal_hmac_sha1_vector(const UCHAR *key, size_t keyLength, size_t count, const pal_vec *elements,
                         UCHAR out[20])
{
    return hmac_vector("SHA1", 20, key, keyLength, count, elements, out);
}

int pal_hmac_sha1(const UCHAR *key, size_t keyLength, const UCHAR *data, size_t length, UCHAR out[20])
{
    const pal_vec v{data, length};
    return pal_hmac_sha1_vector(key, keyLength, 1, &v, out);
}

// Each round hashes label, a zero byte, data and a counter byte, giving 20 bytes of output. For 64
// bytes, counters 0 to 3 supply 20, 20, 20 and 4 bytes.
int pal_prf(const UCHAR *key, size_t keyLength, const char *label, const UCHAR *data, size_t dataLength,
            UCHAR *out, size_t outLength)
{
    static const UCHAR zero = 0;
    size_t done = 0;
    for (UCHAR counter = 0; done < outLength; ++counter) {
        const pal_vec v[4] = {{reinterpret_cast<const UCHAR *>(label), std::strlen(label)},
                              {&zero, 1},
                              {data, dataLength},
                              {&counter, 1}};
        UCHAR h[20];
        if (pal_hmac_sha1_vector(key, keyLength, 4, v, h) != 0)
            return -1;
        const size_t n = outLength - done < sizeof h ? outLength - done : sizeof h;
        std::memcpy(out + done, h, n);
        OPENSSL_cleanse(h, sizeof h);
        done += n;
        // The counter is one byte, so 256 rounds or 5120 bytes is the limit. Stopping here keeps
        // it from wrapping to 0 and repeating earlier output.
        if (counter == 255 && done < outLength)
            return -1;
    }
    return 0;
}

// Both ends must hash identical data although each sees the addresses and nonces from its own
// side. Each pair is therefore sorted, smaller first, and the argument order has no effect on the
// key. The layout is 6 + 6 + 32 + 32 = 76 bytes.
int pal_derive_ptk(const UCHAR *pmk, size_t pmkLength, const UCHAR *addr1, const UCHAR *addr2,
                   const UCHAR *nonce1, const UCHAR *nonce2, UCHAR *ptk, size_t ptkLength)
{
    UCHAR data[76];
    const bool a = std::memcmp(addr1, addr2, 6) < 0;
    std::memcpy(data, a ? addr1 : addr2, 6);
    std::memcpy(data + 6, a ? addr2 : addr1, 6);
    const bool n = std::memcmp(nonce1, nonce2, 32) < 0;
    std::memcpy(data + 12, n ? nonce1 : nonce2, 32);
    std::memcpy(data + 44, n ? nonce2 : nonce1, 32);
    return pal_prf(pmk, pmkLength, "Pairwise key expansion", data, sizeof data, ptk, ptkLength);
}

// The MIC field inside frame must already be zero, since it is part of the hashed bytes. Version 1
// is HMAC-MD5; version 2 is HMAC-SHA1 cut from 20 bytes to 16. Other versions fail and leave mic
// unwritten.
int pal_eapol_mic(const UCHAR *kck, int version, const UCHAR *frame, size_t length, UCHAR mic[16])
{
    if (version == 1)
        return pal_hmac_md5(kck, 16, frame, length, mic);
    if (version != 2)
        return -1;
    UCHAR h[20];
    if (pal_hmac_sha1(kck, 16, frame, length, h) != 0)
        return -1;
    std::memcpy(mic, h, 16);
    return 0;
}

int pal_key_wrap(const UCHAR *kek, size_t n, const UCHAR *plain, UCHAR *cipher)
{
    return key_wrap(true, kek, n, plain, cipher);
}

int pal_key_unwrap(const UCHAR *kek, size_t n, const UCHAR *cipher, UCHAR *plain)
{
    return key_wrap(false, kek, n, cipher, plain);
}
