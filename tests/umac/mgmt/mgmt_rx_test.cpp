// Management receive: protected robust frames before dispatch, the
// station's own frames (association response, authentication,
// deauthentication, disassociation), the beacon counter and the per-SSID
// signal table.
#include <gtest/gtest.h>
#include <string>
#include "sim/sim_chip.h"
#include "sim/sim_crypto.h"
#include "tests/umac/mgmt/mgmt_rx_fixture.h"

namespace {
using namespace mgmt_rx_fixture;

constexpr ULONG ST_ASSOC_RESP = 0x10;
constexpr ULONG ST_BEACON = 0x80;
constexpr ULONG ST_DISASSOC = 0xA0;
constexpr ULONG ST_AUTH = 0xB0;
constexpr ULONG ST_DEAUTH = 0xC0;

// A robust frame with the Protected bit reaches its handler only when it
// decrypts and protection is in force for the link; every refusal is a
// decryption failure in the record its address 1 chooses, every
// acceptance a decrypted frame.
TEST_F(MgmtRxTest, ProtectedRobustFramesPassOnlyDecryptedUnderProtection)
{
    install_test_key();
    install_hooks();
    struct row {
        const char *name;
        ULONG subtype;
        bool bcast;
        UCHAR iv0;
        bool pmf;
        int hook_mfp;
        int result;
    };
    const row rows[] = {
        {"deauth, decrypted, no PMF and no hook", ST_DEAUTH, false, IV_GOOD, false, 0, -1},
        {"deauth, decrypted, PMF", ST_DEAUTH, false, IV_GOOD, true, 0, 0},
        {"deauth, decrypted, the port's hook", ST_DEAUTH, false, IV_GOOD, false, 1, 0},
        {"deauth, not decrypted, PMF", ST_DEAUTH, false, 0x00, true, 0, -1},
        {"broadcast deauth, decrypted, PMF", ST_DEAUTH, true, IV_GOOD, true, 0, 0},
        {"broadcast disassoc, not decrypted, PMF", ST_DISASSOC, true, 0x00, true, 0, -1},
        {"action, decrypted, no PMF", 0xD0, false, IV_GOOD, false, 0, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_pmf(r.pmf);
        hook_mfp = r.hook_mfp;
        const ULONGLONG ok0 = stat(r.bcast, IEEE80211_VAP_STAT_RX_DECRYPTED);
        const ULONGLONG bad0 = stat(r.bcast, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL);
        const ULONGLONG other0 = stat(!r.bcast, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL);
        auto f = protect(mgmt_frame(static_cast<UCHAR>(r.subtype), 0, r.bcast ? BCAST_MAC : STA_MAC, AP_MAC, AP_MAC,
                                    {3, 0, 0, 0}),
                         r.iv0);
        EXPECT_EQ(dispatch(f, r.subtype), r.result);
        EXPECT_EQ(stat(r.bcast, IEEE80211_VAP_STAT_RX_DECRYPTED) - ok0, r.result == 0 ? 1u : 0u);
        EXPECT_EQ(stat(r.bcast, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL) - bad0, r.result == 0 ? 0u : 1u);
        EXPECT_EQ(stat(!r.bcast, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL), other0);
    }
}

// The access point's BSSID but for its last byte: another network.
const UCHAR AP_NEAR[6] = {AP_MAC[0], AP_MAC[1], AP_MAC[2], AP_MAC[3], AP_MAC[4], static_cast<UCHAR>(AP_MAC[5] ^ 0x01)};

// Deauthentication and disassociation: the address check of individual
// frames, the reason code, and on a protected link the refusal of an
// unprotected frame unless it is group-addressed with a valid MMIE.
TEST_F(MgmtRxTest, DeauthAndDisassocFollowAddressLengthAndProtectionRules)
{
    struct row {
        const char *name;
        bool deauth;
        const UCHAR *a1;
        const UCHAR *a3;
        std::vector<UCHAR> body;
        bool pmf;
        bool protected_bit;
        int result;
        ULONG discards;
    };
    const row rows[] = {
        {"unicast, no PMF", true, STA_MAC, AP_MAC, {7, 0}, false, false, 0, 0},
        {"unicast to another station", true, OTHER_MAC, AP_MAC, {7, 0}, false, false, MGMT_DROPPED, 0},
        {"unicast from another BSS", false, STA_MAC, OTHER_MAC, {7, 0}, false, false, MGMT_DROPPED, 0},
        {"unicast from a BSSID one byte away", true, STA_MAC, AP_NEAR, {7, 0}, false, false, MGMT_DROPPED, 0},
        {"broadcast from another BSS", true, BCAST_MAC, OTHER_MAC, {7, 0}, false, false, 0, 0},
        {"broadcast without a reason", true, BCAST_MAC, AP_MAC, {}, false, false, MGMT_DROPPED, 1},
        {"unicast with one reason byte", false, STA_MAC, AP_MAC, {7}, false, false, MGMT_DROPPED, 1},
        {"unprotected unicast, PMF", true, STA_MAC, AP_MAC, {7, 0}, true, false, MGMT_DROPPED, 0},
        {"unprotected unicast disassoc, PMF", false, STA_MAC, AP_MAC, {7, 0}, true, false, MGMT_DROPPED, 0},
        {"decrypted unicast, PMF", true, STA_MAC, AP_MAC, {7, 0}, true, true, 0, 0},
        {"unprotected broadcast without MMIE, PMF", true, BCAST_MAC, AP_MAC, {7, 0}, true, false, MGMT_DROPPED, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_pmf(r.pmf);
        const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
        const UCHAR fc0 = static_cast<UCHAR>(r.deauth ? ST_DEAUTH : ST_DISASSOC);
        crypto_fixture::test_frame f(mgmt_frame(fc0, r.protected_bit ? 0x40 : 0, r.a1, AP_MAC, r.a3, r.body));
        const int got = r.deauth ? ieee80211_recv_deauth(ap, f.w(), fc0) : ieee80211_recv_disassoc(ap, f.w(), fc0);
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
    }
}

// The association response: station and AMP vaps only, addressed to the
// vap from its BSS, with at least capability, status and association id.
TEST_F(MgmtRxTest, AssocRespNeedsItsAddressesAndSixBodyBytes)
{
    struct row {
        const char *name;
        ULONG opmode;
        const UCHAR *a1;
        const UCHAR *a3;
        size_t body;
        int result;
        ULONG discards;
    };
    const row rows[] = {
        {"six bytes, no elements", IEEE80211_M_STA, STA_MAC, AP_MAC, 6, 0, 0},
        {"with elements", IEEE80211_M_STA, STA_MAC, AP_MAC, 12, 0, 0},
        {"AMP vap", IEEE80211_M_BTAMP, STA_MAC, AP_MAC, 6, 0, 0},
        {"five bytes", IEEE80211_M_STA, STA_MAC, AP_MAC, 5, MGMT_DROPPED, 1},
        {"to another address", IEEE80211_M_STA, OTHER_MAC, AP_MAC, 6, MGMT_DROPPED, 0},
        {"from another BSSID", IEEE80211_M_STA, STA_MAC, OTHER_MAC, 6, MGMT_DROPPED, 0},
        {"from a BSSID one byte away", IEEE80211_M_STA, STA_MAC, AP_NEAR, 6, MGMT_DROPPED, 0},
        {"on an access point", IEEE80211_M_HOSTAP, STA_MAC, AP_MAC, 6, MGMT_DROPPED, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_opmode = r.opmode;
        const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
        crypto_fixture::test_frame f(
            mgmt_frame(ST_ASSOC_RESP, 0, r.a1, AP_MAC, r.a3, std::vector<UCHAR>(r.body, 0x01)));
        EXPECT_EQ(ieee80211_recv_assocresp(ap, f.w(), ST_ASSOC_RESP), r.result);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
    }
}

// The temporal key, the transmit and the receive Michael key of the TKIP
// tests; the access point sends with what the station receives with.
const UCHAR TKIP_KEY[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
                            0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                            0xA6, 0xA7, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

// A TKIP-protected robust frame from the access point as the standard
// builds it: IV with the TSC, the body, the 14-byte vendor element (frame
// control copy and BSSID), the Michael MIC over DA, SA, priority 0xFF and
// all of that, and the ICV. With encrypt the frame is RC4-encrypted under
// the temporal key, else it is as the hardware leaves a frame it decrypted.
std::vector<UCHAR> tkip_robust(UCHAR fc0, ULONGLONG tsc, const std::vector<UCHAR> &body, bool micOk,
                               const UCHAR *ieBssid, bool encrypt)
{
    std::vector<UCHAR> f = mgmt_frame(fc0, 0x40, STA_MAC, AP_MAC, AP_MAC, {});
    const UCHAR iv[8] = {UCHAR(tsc >> 8), UCHAR(((tsc >> 8) | 0x20) & 0x7F), UCHAR(tsc), 0x20,
                         UCHAR(tsc >> 16), UCHAR(tsc >> 24), UCHAR(tsc >> 32), UCHAR(tsc >> 40)};
    f.insert(f.end(), iv, iv + 8);
    std::vector<UCHAR> plain = body;
    plain.insert(plain.end(), {0xDD, 12, 0x00, 0x40, 0x96, 0x10, fc0, 0x40});
    plain.insert(plain.end(), ieBssid, ieBssid + 6);
    std::vector<UCHAR> m(STA_MAC, STA_MAC + 6);
    m.insert(m.end(), AP_MAC, AP_MAC + 6);
    m.insert(m.end(), {0xFF, 0, 0, 0});
    m.insert(m.end(), plain.begin(), plain.end());
    UCHAR mic[8];
    sim_michael(TKIP_KEY + 24, m.data(), m.size(), mic);
    if (!micOk)
        mic[3] ^= 0x01;
    f.insert(f.end(), plain.begin(), plain.end());
    f.insert(f.end(), mic, mic + 8);
    if (!encrypt) {
        f.insert(f.end(), 4, 0x00); // the ICV the hardware checked
        return f;
    }
    sim_keycache_entry e{};
    e.type = 4;
    e.key_len = 16;
    std::memcpy(e.key, TKIP_KEY, 16);
    e.has_mic = true;
    EXPECT_TRUE(sim_crypto_encrypt(e, f, 24, false));
    return f;
}

ULONG mfp_mode_one(ieee80211com *) { return 1; }

// A TKIP-protected deauthentication, disassociation or action frame passes
// its MIC check like a data frame: its TSC becomes the last seen, so the
// same frame again is a replay; the MIC and the vendor element never reach
// the handler; a wrong MIC or element is a MIC failure and the frame is
// refused.
TEST_F(MgmtRxTest, TkipProtectedRobustFramesAreCheckedAndNotReplayed)
{
    set_pmf(true);
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_key &k = ap->ucast_key;
    k.key_cipher = &ieee80211_cipher_tkip;
    k.key_ctx = ieee80211_cipher_tkip.attach(vap, &k);
    ASSERT_NE(k.key_ctx, nullptr);
    k.key_len = 16;
    std::memcpy(k.key_data, TKIP_KEY, sizeof TKIP_KEY);
    ASSERT_TRUE(ieee80211_cipher_tkip.setkey(&k));
    k.key_valid = 1;
    const ieee80211_crypto_mac_stats &ms = vap->vap_crypto_mac_stats[0];
    const std::vector<UCHAR> reason = {7, 0};
    const std::vector<UCHAR> action = {0x7F, 0x02, 0x5A, 0x11, 0x09};
    struct row {
        const char *name;
        ULONG subtype;
        ULONGLONG tsc;
        const std::vector<UCHAR> *body;
        bool micOk;
        const UCHAR *ieBssid;
        UCHAR keyFlags;
        bool software; // the device decrypts protected management frames in software
        int result;
        ULONGLONG rsc; // the last TSC seen after the frame
        ULONG micFailures, replays;
    };
    const UCHAR SW_MIC = IEEE80211_KEY_SWMIC;
    const row rows[] = {
        {"deauth", ST_DEAUTH, 1, &reason, true, AP_MAC, 0, false, 0, 1, 0, 0},
        {"the same deauth again", ST_DEAUTH, 1, &reason, true, AP_MAC, 0, false, -1, 1, 0, 1},
        {"disassoc, next TSC", ST_DISASSOC, 2, &reason, true, AP_MAC, 0, false, 0, 2, 0, 1},
        {"action, checked in software", 0xD0, 3, &action, true, AP_MAC, SW_MIC, false, 0, 3, 0, 1},
        {"deauth, wrong MIC, checked in software", ST_DEAUTH, 4, &reason, false, AP_MAC, SW_MIC, false, -1, 3, 1,
         1},
        {"deauth, element naming another BSSID", ST_DEAUTH, 4, &reason, true, OTHER_MAC, 0, false, -1, 3, 2, 1},
        {"deauth, decrypted in software", ST_DEAUTH, 4, &reason, true, AP_MAC, 0, true, 0, 4, 2, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        k.key_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | r.keyFlags;
        ic->ic_get_mfp_mode = r.software ? mfp_mode_one : nullptr;
        const ULONGLONG bad0 = stat(false, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL);
        std::vector<UCHAR> after;
        EXPECT_EQ(dispatch(tkip_robust(UCHAR(r.subtype), r.tsc, *r.body, r.micOk, r.ieBssid, r.software), r.subtype,
                           &after),
                  r.result);
        EXPECT_EQ(k.key_rsc[16], r.rsc);
        EXPECT_EQ(ms.ms_rx_tkipmic, r.micFailures);
        EXPECT_EQ(ms.ms_rx_tkipreplay, r.replays);
        EXPECT_EQ(stat(false, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL) - bad0, r.result == 0 ? 0u : 1u);
        if (r.result == 0) {
            std::vector<UCHAR> want = mgmt_frame(UCHAR(r.subtype), 0x40, STA_MAC, AP_MAC, AP_MAC, *r.body);
            EXPECT_EQ(after, want) << "the handler got more than the frame's own body";
        }
    }
    ic->ic_get_mfp_mode = nullptr;
    ieee80211_cipher_tkip.detach(&k);
    k = ieee80211_key{};
    k.key_index = IEEE80211_KEYIX_NONE;
}

// Authentication: the fixed fields, the shared-key challenge checks, and a
// protected frame that cannot be decrypted is dropped rather than read as
// plaintext.
TEST_F(MgmtRxTest, AuthChecksChallengeAndRefusesWhatItCannotDecrypt)
{
    install_test_key();
    struct row {
        const char *name;
        std::vector<UCHAR> body;
        bool protected_frame;
        UCHAR iv0;
        int result;
        ULONG auth_fail;
        ULONG discards;
    };
    const std::vector<UCHAR> challenge = {16, 4, 'a', 'b', 'c', 'd'};
    auto auth = [](USHORT alg, USHORT seq, USHORT status, std::vector<UCHAR> tail) {
        std::vector<UCHAR> b = {UCHAR(alg), UCHAR(alg >> 8), UCHAR(seq), UCHAR(seq >> 8), UCHAR(status),
                                UCHAR(status >> 8)};
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const row rows[] = {
        {"open, sequence 2", auth(0, 2, 0, {}), false, 0, 0, 0, 0},
        {"five bytes", {0, 0, 2, 0, 0}, false, 0, MGMT_DROPPED, 0, 1},
        {"shared key, sequence 2 with challenge", auth(1, 2, 0, challenge), false, 0, 0, 0, 0},
        {"shared key, sequence 2, no challenge", auth(1, 2, 0, {}), false, 0, MGMT_DROPPED, 1, 0},
        {"shared key, sequence 3, empty challenge", auth(1, 3, 0, {16, 0}), false, 0, MGMT_DROPPED, 1, 0},
        {"shared key, sequence 2, no challenge, status 13", auth(1, 2, 13, {}), false, 0, 0, 0, 0},
        {"shared key, element past the end", auth(1, 2, 0, {16, 9, 'a'}), false, 0, MGMT_DROPPED, 1, 0},
        {"shared key, sequence 4 without challenge", auth(1, 4, 0, {}), false, 0, 0, 0, 0},
        {"protected, decrypted", auth(1, 3, 0, challenge), true, IV_GOOD, 0, 0, 0},
        {"protected, not decrypted", auth(1, 3, 0, challenge), true, 0x00, MGMT_DROPPED, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const ULONG f0 = vap->vap_stats.is_rx_auth_fail, d0 = vap->vap_stats.is_rx_mgtdiscard;
        const ULONGLONG bad0 = stat(false, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL);
        auto bytes = mgmt_frame(ST_AUTH, 0, STA_MAC, AP_MAC, AP_MAC, r.body);
        if (r.protected_frame)
            bytes = protect(bytes, r.iv0);
        crypto_fixture::test_frame f(bytes);
        EXPECT_EQ(ieee80211_recv_auth(ap, f.w(), ST_AUTH, nullptr), r.result);
        EXPECT_EQ(vap->vap_stats.is_rx_auth_fail - f0, r.auth_fail);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
        if (r.protected_frame) {
            EXPECT_EQ(stat(false, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL) - bad0, r.result == 0 ? 0u : 1u);
            if (r.result == 0) {
                EXPECT_EQ(f.bytes()[1] & 0x40, 0) << "the decrypted frame goes on without its Protected bit";
            }
        }
    }
}

// Beacons and probe responses count up to 1,000,000 and start again at 0.
TEST_F(MgmtRxTest, BeaconCounterWrapsAboveOneMillion)
{
    const auto beacon = mgmt_frame(ST_BEACON, 0, BCAST_MAC, AP_MAC, AP_MAC, {0, 0});
    vap->vap_rx_beacon_count = 999999;
    EXPECT_EQ(dispatch(beacon, ST_BEACON), 0);
    EXPECT_EQ(vap->vap_rx_beacon_count, 1000000);
    EXPECT_EQ(dispatch(beacon, 0x50), 0);
    EXPECT_EQ(vap->vap_rx_beacon_count, 0) << "1,000,001 is above the limit";
}

// The signal table keeps one entry per whole SSID: a name that begins with
// another's, or the hidden (empty) SSID, has an entry of its own; a known
// SSID only refreshes its chain RSSI.
TEST_F(MgmtRxTest, SignalTableMatchesWholeSsidsOnly)
{
    const auto beacon = mgmt_frame(ST_BEACON, 0, BCAST_MAC, AP_MAC, AP_MAC, {0, 0});
    auto heard = [&](const std::string &ssid, CHAR rssi) {
        vap->vap_last_ssid_len = static_cast<UCHAR>(ssid.size());
        std::memcpy(vap->vap_last_ssid, ssid.data(), ssid.size());
        crypto_fixture::test_frame f(beacon);
        ieee80211_rx_status rs{};
        rs.rxs_chain_ctl[0] = rs.rxs_chain_ctl[1] = rs.rxs_chain_ctl[2] = rssi;
        rs.rxs_lmac_word0 = static_cast<ULONG>(rssi) * 0x100;
        ieee80211_recv_mgmt(ap, f.w(), ST_BEACON, &rs);
    };
    heard("homenet", 40);
    heard("home", 30);
    heard("", 20);
    heard("homenet", 41);
    ASSERT_EQ(vap->vap_ssid_signal_count, 3);
    struct want {
        std::string ssid;
        UCHAR rssi;
        ULONG word;
    };
    const want rows[] = {{"homenet", 41, 40 * 0x100}, {"home", 30, 30 * 0x100}, {"", 20, 20 * 0x100}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].ssid);
        const ieee80211_ssid_signal &e = vap->vap_ssid_signal[i];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.ssid), e.ssid_len), rows[i].ssid);
        EXPECT_EQ(e.rssi[0], rows[i].rssi);
        EXPECT_EQ(e.rssi[2], rows[i].rssi);
        EXPECT_EQ(e.word, rows[i].word) << "the word is kept from the first hearing";
    }
}

// The 101st new SSID starts the table again at entry 0.
TEST_F(MgmtRxTest, SignalTableStartsAgainAfterOneHundredSsids)
{
    const auto beacon = mgmt_frame(ST_BEACON, 0, BCAST_MAC, AP_MAC, AP_MAC, {0, 0});
    for (int i = 0; i <= IEEE80211_SSID_SIGNAL_MAX; ++i) {
        const std::string ssid = "net" + std::to_string(i);
        vap->vap_last_ssid_len = static_cast<UCHAR>(ssid.size());
        std::memcpy(vap->vap_last_ssid, ssid.data(), ssid.size());
        EXPECT_EQ(dispatch(beacon, ST_BEACON), 0);
    }
    EXPECT_EQ(vap->vap_ssid_signal_count, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vap->vap_ssid_signal[0].ssid)), "net100");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vap->vap_ssid_signal[99].ssid)), "net99");
}

} // namespace
