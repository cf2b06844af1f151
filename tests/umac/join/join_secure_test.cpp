// The secured joins end to end: shared-key authentication against the
// access point's WEP check, and a join with protected management frames
// (the keys installed on both sides as a finished handshake leaves them):
// an SA query answered under protection, protected deauthentications
// accepted and an unprotected one refused.
#include "join_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace join_secure {

// The station's association request as the access point decoded it carries
// an RSN element.
bool join_e2e_heard_rsn_in(const std::vector<std::string> &lines)
{
    for (const std::string &l : lines)
        if (l.rfind("assoc req", 0) == 0 && l.find(" rsn") != std::string::npos)
            return true;
    return false;
}

const UCHAR kWep[13] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC};
const UCHAR kWrongWep[13] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDD};
const UCHAR kTk[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                       0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
const UCHAR kIgtk[16] = {0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5,
                         0xC6, 0xD7, 0xE8, 0xF9, 0x0A, 0x1B, 0x2C, 0x3D};

wlan_key_request key_request(ULONG cipher, const UCHAR *key, USHORT len, const UCHAR *mac)
{
    wlan_key_request r{};
    r.cipher = cipher;
    r.direction = 2;
    r.key_len = len;
    r.key_data = key;
    r.data_len = len;
    r.macaddr = mac;
    return r;
}

class JoinSharedKeyTest : public JoinTest {
protected:
    void configure() override
    {
        s.apcfg.open_auth = false;
        s.apcfg.shared_auth = true;
        s.apcfg.wep_key.assign(kWep, kWep + sizeof kWep);
        s.apcfg.capability |= SIM_AP_CAP_PRIVACY;
    }
    // The station port's settings for a WEP network with shared key.
    void station_wep(const UCHAR *key)
    {
        const ULONG shared = IEEE80211_AUTH_SHARED, wep = IEEE80211_CIPHER_WEP;
        ASSERT_EQ(wlan_set_auth_modes(s.vap, &shared, 1), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(s.vap, &wep, 1), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(s.vap, &wep, 1), 0);
        s.vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        wlan_key_request r = key_request(IEEE80211_CIPHER_WEP, key, 13, bcast);
        ASSERT_EQ(wlan_set_key(s.vap, 0, &r), 0);
        ASSERT_EQ(wlan_set_default_keyid(s.vap, 0), 0);
    }
};

// Sequence 1, the access point's challenge in 2, the challenge back under
// WEP in 3, its verdict in 4 reported through slot 2: a wrong key is
// refused (15), the right one accepted and the association follows.
// Sequence 3 leaves with the WEP header the host wrote; the adapter's
// engine encrypts it with the key entry the host programmed.
TEST_F(JoinSharedKeyTest, SharedKeyChallengeCheckedByTheAccessPoint)
{
    ASSERT_TRUE(join());
    struct row {
        const UCHAR *key;
        long status;
        ULONG ok, failed; // the access point's counts after it
    };
    const row rows[] = {
        {kWrongWep, 15, 0, 1},
        {kWep, 0, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        station_wep(r.key);
        ASSERT_TRUE(authenticate());
        EXPECT_EQ(rec.last(false, JOIN_SLOT_AUTH).status, r.status)
            << "frames without room for the cipher header: " << s.vap->vap_crypto_stats.cs_tx_noheadroom << "\n"
            << heard();
        EXPECT_EQ(sim_ap_get_stats(s.ap).shared_ok, r.ok);
        EXPECT_EQ(sim_ap_get_stats(s.ap).shared_failed, r.failed);
    }
    EXPECT_EQ(rec.count(false, JOIN_SLOT_AUTH), 2u) << "one report per request";
    // The exchange as the access point decoded it: two first frames (shared
    // key), two sequence-3 frames with the Protected bit.
    ULONG first = 0, third = 0;
    for (const std::string &l : sim_ap_heard(s.ap)) {
        first += l.rfind("auth seq 1 alg 1", 0) == 0;
        third += l.rfind("auth seq 3", 0) == 0;
    }
    EXPECT_EQ(first, 2u) << heard();
    EXPECT_EQ(third, 2u) << heard();
    EXPECT_GE(sim_ap_get_stats(s.ap).protected_heard, 2u);
    ASSERT_TRUE(associate());
    EXPECT_EQ(rec.last(false, JOIN_SLOT_ASSOC).status, 0);
    EXPECT_TRUE(running());
}

class JoinPmfTest : public JoinTest {
protected:
    void configure() override
    {
        s.apcfg.rsn = true;
        s.apcfg.pmf_capable = true;
        s.apcfg.pmf_required = true;
    }
    // The station port's settings for WPA2-PSK with management frame
    // protection required.
    void station_rsn()
    {
        const ULONG rsna = IEEE80211_AUTH_RSNA, ccmp = IEEE80211_CIPHER_AES_CCM;
        ASSERT_EQ(wlan_set_auth_modes(s.vap, &rsna, 1), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(s.vap, &ccmp, 1), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(s.vap, &ccmp, 1), 0);
        ASSERT_EQ(wlan_set_rsn_param(s.vap, 4, 0x00C0), 0); // MFP capable and required
        s.vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    }
    // The keys a finished four-way and group handshake leave on both sides.
    void install_keys()
    {
        wlan_key_request ptk = key_request(IEEE80211_CIPHER_AES_CCM, kTk, 16, s.apcfg.bssid);
        ASSERT_EQ(wlan_set_key(s.vap, IEEE80211_KEYIX_NONE, &ptk), 0);
        wlan_key_request igtk = key_request(IEEE80211_CIPHER_AES_CMAC, kIgtk, 16, s.apcfg.bssid);
        ASSERT_EQ(wlan_set_key(s.vap, 4, &igtk), 0);
        sim_ap_set_pairwise_key(s.ap, s.vap->vap_myaddr, kTk);
        sim_ap_set_igtk(s.ap, 4, kIgtk, 1);
    }
};

// On a link with protected management frames a deauthentication in the
// clear is dropped; a broadcast one signed with BIP is accepted.
TEST_F(JoinPmfTest, PmfJoinRefusesClearDeauthAndAcceptsBipSignedOne)
{
    station_rsn();
    ASSERT_TRUE(connect());
    EXPECT_TRUE(running());
    EXPECT_TRUE(join_e2e_heard_rsn_in(sim_ap_heard(s.ap))) << heard();
    install_keys();
    EXPECT_TRUE(ieee80211_is_pmf_enabled(s.vap, s.vap->vap_bss));

    // The one in the clear goes first; the signed one behind it is the only
    // one reported.
    const ULONGLONG ipn = sim_ap_ipn(s.ap);
    sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 6, SIM_AP_PROTECT_NONE);
    sim_ap_send_deauth(s.ap, nullptr, 3);
    ASSERT_TRUE(wait_mlme(JOIN_SLOT_DEAUTH_RECV)) << rec.summary();
    EXPECT_EQ(rec.last(false, JOIN_SLOT_DEAUTH_RECV).reason, 3u);
    EXPECT_EQ(rec.count(false, JOIN_SLOT_DEAUTH_RECV), 1u);
    EXPECT_GT(sim_ap_ipn(s.ap), ipn);
}

// The adapter's engine decrypts the access point's CCMP-protected SA query
// and the host verifies it; the host seals the answer itself and the
// engine leaves it as it is.
TEST_F(JoinPmfTest, SaQueryAnsweredAndProtectedDeauthAccepted)
{
    station_rsn();
    ASSERT_TRUE(connect());
    install_keys();

    // The access point's SA query comes protected; the answer goes back
    // protected with the same transaction id.
    const ULONG protectedBefore = sim_ap_get_stats(s.ap).protected_heard;
    sim_ap_send_sa_query(s.ap, s.vap->vap_myaddr, 0x1234);
    ASSERT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).sa_query_responses == 1; }))
        << "no answer; CCMP decrypt failures: " << s.vap->vap_crypto_mac_stats[0].ms_rx_ccmpdecrypt << "\n"
        << heard();
    EXPECT_EQ(sim_ap_get_stats(s.ap).sa_query_resp_id, 0x1234);
    EXPECT_GT(sim_ap_get_stats(s.ap).protected_heard, protectedBefore) << "the answer went in the clear";
    EXPECT_EQ(sim_ap_get_stats(s.ap).undecryptable, 0u);

    sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 7);
    ASSERT_TRUE(wait_mlme(JOIN_SLOT_DEAUTH_RECV)) << rec.summary();
    EXPECT_EQ(rec.last(false, JOIN_SLOT_DEAUTH_RECV).reason, 7u);
}

} // namespace join_secure
