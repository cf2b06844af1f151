// EAPOL-Key frames as both ends of the WPA2-PSK handshakes build and read
// them: big-endian fields, a received frame's fields located and bounded
// by its length, its MIC checked, an outgoing frame built and MICed.
#pragma once
#include <cstddef>
#include <cstring>
#include <vector>
#include <openssl/crypto.h>
#include "platform/supplicant.h"

namespace plat {

inline USHORT eapol_rd16be(const UCHAR *p) { return USHORT(p[0] << 8 | p[1]); }
inline ULONGLONG eapol_rd64be(const UCHAR *p)
{
    ULONGLONG v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}
inline void eapol_wr16be(UCHAR *p, size_t v)
{
    p[0] = UCHAR(v >> 8);
    p[1] = UCHAR(v);
}
inline void eapol_wr64be(UCHAR *p, ULONGLONG v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = UCHAR(v);
}

constexpr UCHAR EAPOL_TYPE_KEY = 3;
constexpr UCHAR EAPOL_KEY_DESCRIPTOR_RSN = 2;
constexpr UCHAR EAPOL_IE_RSN = 48;
constexpr UCHAR EAPOL_IE_VENDOR = 0xDD;

// A received EAPOL-Key frame, its fields located and bounded.
struct eapol_key_frame {
    const UCHAR *frame;
    size_t length; // version byte to the end of the key data
    UCHAR version;
    USHORT info;
    ULONGLONG replay;
    const UCHAR *nonce;
    const UCHAR *rsc;
    const UCHAR *mic;
    const UCHAR *data;
    size_t data_length;
};

enum eapol_key_parse { EAPOL_KEY_OK, EAPOL_KEY_SHORT, EAPOL_KEY_FORMAT };

// An RSN key descriptor of key version 2 whose stated body and key data
// lie inside the frame; bytes past the stated body (padding below the
// link's minimum) are not the frame's.
inline eapol_key_parse eapol_parse_key_frame(const UCHAR *f, size_t n, eapol_key_frame *k)
{
    if (!f || n < SUPP_KEY_DATA_AT)
        return EAPOL_KEY_SHORT;
    if (f[1] != EAPOL_TYPE_KEY || f[SUPP_EAPOL_HDR] != EAPOL_KEY_DESCRIPTOR_RSN)
        return EAPOL_KEY_FORMAT;
    const size_t body = eapol_rd16be(f + 2);
    if (body + SUPP_EAPOL_HDR > n || body + SUPP_EAPOL_HDR < SUPP_KEY_DATA_AT)
        return EAPOL_KEY_SHORT;
    const size_t data = eapol_rd16be(f + SUPP_KEY_DATA_LEN_AT);
    if (data > body + SUPP_EAPOL_HDR - SUPP_KEY_DATA_AT)
        return EAPOL_KEY_SHORT;
    k->frame = f;
    k->length = SUPP_KEY_DATA_AT + data;
    k->version = f[0];
    k->info = eapol_rd16be(f + SUPP_KEY_INFO_AT);
    k->replay = eapol_rd64be(f + SUPP_REPLAY_AT);
    k->nonce = f + SUPP_NONCE_AT;
    k->rsc = f + SUPP_RSC_AT;
    k->mic = f + SUPP_MIC_AT;
    k->data = f + SUPP_KEY_DATA_AT;
    k->data_length = data;
    if ((k->info & SUPP_KI_VERSION_MASK) != SUPP_KI_VERSION_2)
        return EAPOL_KEY_FORMAT;
    return EAPOL_KEY_OK;
}

// The frame's MIC against the one the KCK gives over it with the field zeroed.
inline bool eapol_mic_holds(const UCHAR kck[16], const eapol_key_frame &k)
{
    std::vector<UCHAR> copy(k.frame, k.frame + k.length);
    std::memset(&copy[SUPP_MIC_AT], 0, SUPP_MIC_LEN);
    UCHAR mic[SUPP_MIC_LEN];
    return supp_eapol_mic(kck, copy.data(), copy.size(), mic) && CRYPTO_memcmp(mic, k.mic, SUPP_MIC_LEN) == 0;
}

// An outgoing key frame: the fields, the key data, and the MIC when a KCK
// is given.
inline bool eapol_build_key_frame(UCHAR version, USHORT info, USHORT keyLength, ULONGLONG replay, const UCHAR *nonce,
                                  const std::vector<UCHAR> &data, const UCHAR *kck, std::vector<UCHAR> *out)
{
    std::vector<UCHAR> &f = *out;
    f.assign(SUPP_KEY_DATA_AT + data.size(), 0);
    f[0] = version;
    f[1] = EAPOL_TYPE_KEY;
    eapol_wr16be(&f[2], f.size() - SUPP_EAPOL_HDR);
    f[SUPP_EAPOL_HDR] = EAPOL_KEY_DESCRIPTOR_RSN;
    eapol_wr16be(&f[SUPP_KEY_INFO_AT], info);
    eapol_wr16be(&f[SUPP_KEY_LENGTH_AT], keyLength);
    eapol_wr64be(&f[SUPP_REPLAY_AT], replay);
    if (nonce)
        std::memcpy(&f[SUPP_NONCE_AT], nonce, SUPP_NONCE_LEN);
    eapol_wr16be(&f[SUPP_KEY_DATA_LEN_AT], data.size());
    if (!data.empty())
        std::memcpy(&f[SUPP_KEY_DATA_AT], data.data(), data.size());
    return !kck || supp_eapol_mic(kck, f.data(), f.size(), &f[SUPP_MIC_AT]);
}

} // namespace plat
