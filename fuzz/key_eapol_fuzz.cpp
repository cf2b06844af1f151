// Fuzz target: keys and EAPOL at the upper MAC of a station vap of the glue
// over the real lower MAC's key cache: key requests as the key OIDs hand
// them over (every cipher, default and pairwise, lengths and Michael key
// offsets), deletion, the default key, the security settings, and data and
// EAPOL frames sent to and received from the access point with and without
// keys. The input is a list of records:
//   0 [index][cipher][direction][key length][tx MIC offset][rx MIC offset]
//     [address][32 key bytes]                 set a key (index 0xFF: pairwise)
//   1 [index][address]                        delete a key
//   2 [index]                                 the default transmit key
//   3 [flags]                                 bit 0 privacy, 1 WAPI, 2 IBSS vap
//   4 [kind][length][bytes]                   send: bit 0 EAPOL, 1 group, 2 QoS peer
//   5 [key index][kind][length][bytes]        receive from the access point:
//                                             bit 0 EAPOL, 1 protected, 2 group, 3 QoS
//   6 [what][count][count values]             authentication modes, unicast and
//     multicast ciphers, an RSN parameter, privacy exemptions, (un)authorize
//   7 [what]                                  overheads, or the default keys go
// Addresses: 0 the access point, 1 broadcast, 2 zero, 3 none, else a stranger.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "support/fuzz_input.h"
#include "support/fuzz_umac.h"

namespace {

const UCHAR kKeyBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const UCHAR kKeyZero[6] = {};
const UCHAR kKeyStranger[6] = {0x02, 0x55, 0x44, 0x33, 0x22, 0x11};
const UCHAR kKeyLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
const UCHAR kKeyLlcEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

const UCHAR *key_eapol_addr(UCHAR sel)
{
    switch (sel % 5) {
    case 0: return fuzz_umac_env::kAp;
    case 1: return kKeyBcast;
    case 2: return kKeyZero;
    case 3: return nullptr;
    default: return kKeyStranger;
    }
}

void key_eapol_append(std::vector<UCHAR> &v, const UCHAR *p, size_t n)
{
    v.reserve(v.size() + n);
    v.insert(v.end(), p, p + n);
}

} // namespace

int wyn_fuzz_key_eapol(const uint8_t *data, size_t size)
{
    fuzz_umac_env env;
    if (!env.open()) {
        env.close();
        return 0;
    }
    ieee80211vap *vap = env.vap;
    fuzz_input in(data, size);
    int result = 0;
    for (int records = 0; !in.empty() && records < 256 && !result; ++records) {
        switch (in.u8() % 8) {
        case 0: {
            UCHAR index = in.u8();
            wlan_key_request r{};
            r.cipher = in.u8() % (IEEE80211_CIPHER_MAX + 1);
            r.direction = in.u8() % 3;
            r.key_len = static_cast<USHORT>(in.u8() % 33);
            r.txmic_offset = static_cast<USHORT>(in.u8() % 40);
            r.rxmic_offset = static_cast<USHORT>(in.u8() % 40);
            r.macaddr = key_eapol_addr(in.u8());
            UCHAR material[32];
            for (UCHAR &b : material)
                b = in.u8();
            r.key_data = material;
            r.data_len = sizeof material;
            r.wapi_keyix = index & 1;
            wlan_set_key(vap, index == 0xFF ? IEEE80211_KEYIX_NONE : USHORT(index % 5), &r);
            break;
        }
        case 1: {
            UCHAR index = in.u8();
            wlan_del_key(vap, index == 0xFF ? IEEE80211_KEYIX_NONE : USHORT(index % 5), key_eapol_addr(in.u8()));
            break;
        }
        case 2:
            wlan_set_default_keyid(vap, USHORT(in.u8() % 5));
            break;
        case 3: {
            UCHAR f = in.u8();
            if (f & 1)
                vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            else
                vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
            if (f & 2)
                vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
            else
                vap->vap_ic_flags_ext &= ~IEEE80211_FEXT_WAPI;
            vap->vap_opmode = (f & 4) ? IEEE80211_M_IBSS : IEEE80211_M_STA;
            // The frames below then read as Ethernet frames.
            wlan_set_param(vap, 22, (f & 8) ? 0 : 1);
            break;
        }
        case 4: {
            UCHAR kind = in.u8();
            const uint8_t *body = nullptr;
            size_t n = in.take(in.u8(), &body);
            std::vector<UCHAR> f = {0x08, 0x01, 0x00, 0x00};
            key_eapol_append(f, fuzz_umac_env::kAp, 6);
            key_eapol_append(f, fuzz_umac_env::kMe, 6);
            key_eapol_append(f, (kind & 2) ? kKeyBcast : kKeyStranger, 6);
            f.push_back(0);
            f.push_back(0);
            key_eapol_append(f, (kind & 1) ? kKeyLlcEapol : kKeyLlcIp, 8);
            key_eapol_append(f, body, n);
            if (kind & 4)
                wlan_node_flags_set(env.ap, IEEE80211_NODE_QOS);
            else
                wlan_node_flags_clear(env.ap, IEEE80211_NODE_QOS);
            fuzz_umac_frame frame(f.data(), static_cast<ULONG>(f.size()));
            ieee80211_vap_send(vap, &frame.b);
            // The frame is the port's: it must have been ended, once.
            if (frame.ends != 1)
                result = 1;
            break;
        }
        case 5: {
            ULONG keyix = in.u8();
            UCHAR kind = in.u8();
            const uint8_t *body = nullptr;
            size_t n = in.take(in.u8(), &body);
            std::vector<UCHAR> f = {static_cast<UCHAR>((kind & 8) ? 0x88 : 0x08),
                                    static_cast<UCHAR>((kind & 2) ? 0x42 : 0x02), 0x00, 0x00};
            key_eapol_append(f, (kind & 4) ? kKeyBcast : fuzz_umac_env::kMe, 6);
            key_eapol_append(f, fuzz_umac_env::kAp, 6);
            key_eapol_append(f, kKeyStranger, 6);
            f.push_back(0x10);
            f.push_back(0);
            if (kind & 8) {
                f.push_back(kind >> 4);
                f.push_back(0);
            }
            key_eapol_append(f, (kind & 1) ? kKeyLlcEapol : kKeyLlcIp, 8);
            key_eapol_append(f, body, n);
            for (int i = 0; i < 4; ++i)
                f.push_back(0xFC); // the FCS
            wbuf *b = wbuf_alloc(env.ad, env.sc->sc_osdev, WBUF_COPY, static_cast<ULONG>(f.size()));
            if (!b)
                break;
            std::memcpy(b->data, f.data(), f.size());
            wyn_rx_status rs{};
            wyn_cb_rx_indicate(env.ic, b, &rs, keyix == 0xFF ? 0xFFFFFFFFu : keyix);
            break;
        }
        case 6: {
            UCHAR what = in.u8() % 6;
            ULONG count = in.u8() % 6;
            ULONG values[6];
            for (ULONG i = 0; i < count; ++i)
                values[i] = in.u8();
            switch (what) {
            case 0: wlan_set_auth_modes(vap, values, count); break;
            case 1: wlan_set_ucast_ciphers(vap, values, count); break;
            case 2: wlan_set_mcast_ciphers(vap, values, count); break;
            case 3: wlan_set_rsn_param(vap, count ? values[0] % 6 : 0, count > 1 ? values[1] : 0); break;
            case 4: {
                ieee80211_privacy_exemption e[6];
                for (ULONG i = 0; i < count; ++i)
                    e[i] = ieee80211_privacy_exemption{values[i] & 1 ? 0x888Eu : 0x0800u, values[i] >> 1 & 1,
                                                       values[i] >> 2 & 3};
                wlan_set_privacy_exemptions(vap, e, count);
                break;
            }
            default: {
                const UCHAR *mac = key_eapol_addr(count ? UCHAR(values[0]) : 0);
                wlan_node_authorize(vap, count & 1, mac ? mac : kKeyZero);
                break;
            }
            }
            break;
        }
        default: {
            ULONG def = 0, ucast = 0;
            // Not the reset of every key: with a pairwise key it looks its
            // node up inside the node walk and waits on the table's lock.
            if (in.u8() & 1)
                ieee80211_crypto_get_key_overhead(vap, &def, &ucast);
            else
                ieee80211_crypto_delete_default_keys(vap);
            break;
        }
        }
    }
    env.close();
#ifdef WYN_LIBFUZZER
    if (result)
        __builtin_trap();
#endif
    return result;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return wyn_fuzz_key_eapol(data, size);
}
#endif
