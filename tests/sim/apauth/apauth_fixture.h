// A WPA2-PSK access point alone on the air with a hand-built station: the
// test plays the supplicant with the access point's own primitives and
// reads every frame that comes back.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "sim/sim_ap.h"
#include "sim/sim_eapol.h"
#include "tests/sim/ap/sim_ap_fixture.h"

namespace apauth_fx {

inline std::vector<UCHAR> from_hex(const char *s)
{
    std::vector<UCHAR> v;
    int hi = -1;
    for (; *s; ++s) {
        const char c = *s;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            continue;
        if (hi < 0)
            hi = d;
        else {
            v.push_back(static_cast<UCHAR>(hi << 4 | d));
            hi = -1;
        }
    }
    return v;
}

const UCHAR kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
// The station's RSN element: CCMP group and pairwise, PSK.
const std::vector<UCHAR> kStaRsn = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                    1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};

} // namespace apauth_fx

class ApAuthTest : public SimApTest {
protected:
    static sim_ap_config wpa2(const char *passphrase = "correct horse battery")
    {
        sim_ap_config c;
        c.ssid = "wyn-sim-wpa2";
        c.rsn = true;
        c.passphrase = passphrase;
        c.eapol_timeout_ms = 1000;
        c.eapol_tries = 3;
        return c;
    }

    // Open authentication and association with the station's RSN element.
    void associate(const std::vector<UCHAR> &rsn = apauth_fx::kStaRsn)
    {
        send(to_ap(0xB0, {0, 0, 1, 0, 0, 0}));
        send(to_ap(0x00, join({assoc_body(), rsn})));
    }

    // A data frame from the station to the DS carrying an EAPOL frame.
    std::vector<UCHAR> eapol_frame(const std::vector<UCHAR> &eapol)
    {
        std::vector<UCHAR> f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), cfg.bssid, cfg.bssid + 6);
        f.insert(f.end(), kSta, kSta + 6);
        f.insert(f.end(), cfg.bssid, cfg.bssid + 6);
        f.push_back(static_cast<UCHAR>(sta_seq << 4));
        f.push_back(static_cast<UCHAR>(sta_seq >> 4));
        sta_seq = static_cast<USHORT>((sta_seq + 1) & 0xFFF);
        f.insert(f.end(), apauth_fx::kSnapEapol, apauth_fx::kSnapEapol + 8);
        f.insert(f.end(), eapol.begin(), eapol.end());
        return f;
    }
    // A data frame to the DS with body, CCMP-protected under tk with pn.
    std::vector<UCHAR> protect(std::vector<UCHAR> f, const UCHAR tk[16], ULONGLONG pn)
    {
        f[1] |= 0x40;
        const UCHAR h[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, 0x20,
                            static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24), 0, 0};
        f.insert(f.begin() + 24, h, h + 8);
        EXPECT_TRUE(sim_crypto_encrypt(key(tk), f, 24, false));
        return f;
    }
    static sim_keycache_entry key(const UCHAR tk[16])
    {
        sim_keycache_entry e{};
        e.valid = true;
        e.type = 6;
        e.key_len = 16;
        std::memcpy(e.key, tk, 16);
        return e;
    }
    // Opens a protected data frame from the access point: header + body,
    // or empty when it does not open.
    static std::vector<UCHAR> open_frame(const std::vector<UCHAR> &f, const UCHAR tk[16])
    {
        if (f.size() < 24 + 16 || !(f[1] & 0x40))
            return {};
        std::vector<UCHAR> c = f;
        if (sim_crypto_decrypt(key(tk), c, 24) != 0)
            return {};
        std::vector<UCHAR> out(c.begin(), c.begin() + 24);
        out.insert(out.end(), c.begin() + 32, c.end() - 8);
        out[1] &= static_cast<UCHAR>(~0x40);
        return out;
    }

    // The EAPOL-Key frames among frames from the access point (protected
    // ones opened with tk when given), in order.
    std::vector<sim_eapol_key> eapols(const std::vector<sim_air_frame> &v, const UCHAR *tk = nullptr,
                                      std::vector<std::vector<UCHAR>> *raw = nullptr)
    {
        std::vector<sim_eapol_key> out;
        for (const sim_air_frame &fr : v) {
            std::vector<UCHAR> f = fr.bytes;
            if (f.size() < 32 || (f[0] & 0x0C) != 0x08 || std::memcmp(&f[4], kSta, 6) != 0)
                continue;
            if (f[1] & 0x40) {
                if (!tk)
                    continue;
                f = open_frame(f, tk);
                if (f.empty())
                    continue;
            }
            if (std::memcmp(&f[24], apauth_fx::kSnapEapol, 8) != 0)
                continue;
            sim_eapol_key k;
            if (sim_eapol_key_parse(f.data() + 32, f.size() - 32, &k)) {
                out.push_back(k);
                if (raw)
                    raw->push_back(std::vector<UCHAR>(f.begin() + 32, f.end()));
            }
        }
        return out;
    }

    // Deauthentications to the station among frames, by reason.
    std::vector<USHORT> deauths(const std::vector<sim_air_frame> &v)
    {
        std::vector<USHORT> r;
        for (const sim_air_frame &fr : v)
            if (fr.bytes.size() >= 26 && fr.bytes[0] == 0xC0 && std::memcmp(&fr.bytes[4], kSta, 6) == 0)
                r.push_back(u16(fr.bytes, 24));
        return r;
    }

    // The station's side of a message: keys from a passphrase and the nonces.
    void derive(const char *passphrase, const sim_eapol_key &m1)
    {
        UCHAR pmk[32];
        ASSERT_TRUE(sim_eapol_psk(passphrase, reinterpret_cast<const UCHAR *>(cfg.ssid.data()), cfg.ssid.size(), pmk));
        for (int i = 0; i < 32; ++i)
            snonce[i] = static_cast<UCHAR>(0x40 + i);
        ASSERT_TRUE(sim_eapol_ptk(pmk, cfg.bssid, kSta, m1.nonce, snonce, ptk));
    }
    std::vector<UCHAR> msg2(ULONGLONG replay, const std::vector<UCHAR> &rsn = apauth_fx::kStaRsn)
    {
        sim_eapol_key k;
        k.version = 1;
        k.key_info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_MIC;
        k.replay = replay;
        std::memcpy(k.nonce, snonce, 32);
        k.data = rsn;
        std::vector<UCHAR> f = sim_eapol_key_build(k);
        EXPECT_TRUE(sim_eapol_mic_set(ptk, f));
        return f;
    }
    // Message 4 and group message 2 (pairwise false).
    std::vector<UCHAR> ack(ULONGLONG replay, bool pairwise)
    {
        sim_eapol_key k;
        k.version = 1;
        k.key_info = static_cast<USHORT>(SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE |
                                         (pairwise ? SIM_KEYINFO_PAIRWISE : 0));
        k.replay = replay;
        std::vector<UCHAR> f = sim_eapol_key_build(k);
        EXPECT_TRUE(sim_eapol_mic_set(ptk, f));
        return f;
    }

    // Runs the whole four-way handshake; the last message 3's key data, unwrapped.
    std::vector<UCHAR> handshake()
    {
        associate();
        std::vector<sim_eapol_key> m = eapols(take());
        EXPECT_EQ(m.size(), 1u);
        if (m.size() != 1)
            return {};
        derive(cfg.passphrase.c_str(), m[0]);
        send(eapol_frame(msg2(m[0].replay)));
        m = eapols(take());
        EXPECT_EQ(m.size(), 1u);
        if (m.size() != 1)
            return {};
        std::vector<UCHAR> plain(m[0].data.size() - 8);
        EXPECT_TRUE(sim_aes_unwrap(ptk + 16, m[0].data.data(), m[0].data.size(), plain.data()));
        send(eapol_frame(ack(m[0].replay, true)));
        EXPECT_TRUE(sim_ap_sta_keyed(ap, kSta));
        return plain;
    }

    UCHAR snonce[32]{};
    UCHAR ptk[48]{};
};
