// A WPA2-PSK authenticator for the supplicant's tests, written on libcrypto
// alone (its own PRF, MIC and key wrap) from the frame formats of the
// standard, so that a fault on either side shows as the other's refusal.
#pragma once
#include <cstring>
#include <vector>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include "platform/types.h"

namespace osside_test_auth {

using bytes_t = std::vector<UCHAR>;

// Plays the access point's half of the WPA2 four-way and group key handshakes for one station. A
// test feeds msg1() to the station, copies the nonce from its reply into snonce and calls
// derive(); until then ptk is zero and mic_ok(), msg3() and group1() have no real keys to work
// with. The message builders lay out bytes with frame(), encrypt key data with wrap() and let
// sign() fill in the MIC last. They share replay, which msg3() and group1() advance and msg1()
// leaves alone.
const UCHAR kAa[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kSpa[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// RSN element: version 1, CCMP group, one CCMP pairwise, one PSK AKM, capabilities 0.
const bytes_t kRsne = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                       0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

inline bytes_t auth_hmac_sha1(const UCHAR *key, size_t keyLength, const bytes_t &data)
{
    UCHAR out[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), key, int(keyLength), data.data(), data.size(), out, &n);
    return bytes_t(out, out + n);
}

// The authenticator's side, from the frame formats of the standard.
struct test_auth {
    UCHAR pmk[32];
    UCHAR anonce[32];
    UCHAR snonce[32] = {};
    // Bytes 0-15 key the MIC, 16-31 wrap the key data, and 32-47 are the temporal key the station
    // installs.
    UCHAR ptk[48] = {};
    bytes_t gtk = bytes_t(16, 0x5A);
    ULONG gtk_index = 1;
    ULONGLONG replay = 1;

    explicit test_auth(const char *passphrase)
    {
        // SSID and length must match those in the fixture's start(), or the two PMKs differ and
        // every MIC fails.
        PKCS5_PBKDF2_HMAC_SHA1(passphrase, int(std::strlen(passphrase)), reinterpret_cast<const UCHAR *>("HomeNet"), 7,
                               4096, 32, pmk);
        for (int i = 0; i < 32; ++i)
            anonce[i] = UCHAR(0xA0 + i);
    }

    void derive()
    {
        bytes_t in;
        const char *label = "Pairwise key expansion";
        // The + 1 copies the label's terminating zero, which the PRF puts between label and data.
        in.insert(in.end(), label, label + std::strlen(label) + 1);
        in.insert(in.end(), kSpa, kSpa + 6); // the station's address is the lower here
        in.insert(in.end(), kAa, kAa + 6);
        // Both sides must put the smaller nonce first, whoever made it, to reach the same keys.
        bool aFirst = std::memcmp(anonce, snonce, 32) < 0;
        in.insert(in.end(), aFirst ? anonce : snonce, (aFirst ? anonce : snonce) + 32);
        in.insert(in.end(), aFirst ? snonce : anonce, (aFirst ? snonce : anonce) + 32);
        in.push_back(0);
        for (int i = 0; i < 3; ++i) {
            in.back() = UCHAR(i);
            bytes_t h = auth_hmac_sha1(pmk, 32, in);
            // Three digests fill the 48 bytes as 20 + 20 + 8.
            std::memcpy(ptk + 20 * i, h.data(), i < 2 ? 20 : 8);
        }
    }

    static bytes_t frame(USHORT info, ULONGLONG counter, const UCHAR *nonce, const bytes_t &data)
    {
        bytes_t f(99 + data.size(), 0);
        f[0] = 2;
        f[1] = 3;
        // The length leaves out the 4-byte header: without key data the frame has 99 bytes and
        // states 95.
        f[2] = UCHAR((f.size() - 4) >> 8);
        f[3] = UCHAR(f.size() - 4);
        f[4] = 2;
        f[5] = UCHAR(info >> 8);
        f[6] = UCHAR(info);
        f[8] = 16;
        for (int i = 0; i < 8; ++i)
            f[9 + i] = UCHAR(counter >> (56 - 8 * i));
        if (nonce)
            std::memcpy(&f[17], nonce, 32);
        f[97] = UCHAR(data.size() >> 8);
        f[98] = UCHAR(data.size());
        std::copy(data.begin(), data.end(), f.begin() + 99);
        return f;
    }

    void sign(bytes_t &f) const
    {
        // The MIC is computed with its own field zeroed, so any other change to the frame must
        // come before this.
        std::memset(&f[81], 0, 16);
        bytes_t h = auth_hmac_sha1(ptk, 16, f);
        std::memcpy(&f[81], h.data(), 16);
    }

    bool mic_ok(const bytes_t &f) const
    {
        if (f.size() < 99)
            return false;
        bytes_t c = f;
        std::memset(&c[81], 0, 16);
        bytes_t h = auth_hmac_sha1(ptk, 16, c);
        return std::memcmp(h.data(), &f[81], 16) == 0;
    }

    // Message 3's 22-byte RSN element and 24-byte KDE make 46 bytes, padded to 48 and wrapped to
    // 56; the KDE alone needs no padding.
    bytes_t wrap(bytes_t plain) const
    {
        // Padding: 0xDD then zeros to a whole number of blocks, at least two.
        if (plain.size() % 8 || plain.size() < 16) {
            plain.push_back(0xDD);
            while (plain.size() % 8 || plain.size() < 16)
                plain.push_back(0);
        }
        bytes_t out(plain.size() + 8);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        // libcrypto refuses the wrap ciphers through EVP unless this flag is set before the init
        // call.
        EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        int n = 0, m = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, ptk + 16, nullptr);
        EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(c, out.data() + n, &m);
        EVP_CIPHER_CTX_free(c);
        return out;
    }

    bytes_t gtk_kde() const
    {
        bytes_t k = {0xDD, UCHAR(6 + gtk.size()), 0x00, 0x0F, 0xAC, 0x01, UCHAR(gtk_index), 0x00};
        k.insert(k.end(), gtk.begin(), gtk.end());
        return k;
    }

    // Unsigned, because the station's nonce is not known yet and so no shared MIC key exists.
    bytes_t msg1() { return frame(0x0002 | 0x0008 | 0x0080, replay, anonce, {}); }

    bytes_t msg3(const bytes_t &rsne)
    {
        bytes_t plain = rsne;
        bytes_t kde = gtk_kde();
        plain.insert(plain.end(), kde.begin(), kde.end());
        bytes_t f = frame(0x0002 | 0x0008 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x1000, ++replay, anonce, wrap(plain));
        // Set before sign(), since the MIC covers this field too.
        f[65] = 0x07; // group RSC
        sign(f);
        return f;
    }

    bytes_t group1()
    {
        bytes_t f = frame(0x0002 | 0x0080 | 0x0100 | 0x0200 | 0x1000, ++replay, nullptr, wrap(gtk_kde()));
        f[65] = 0x21;
        sign(f);
        return f;
    }
};

} // namespace osside_test_auth
