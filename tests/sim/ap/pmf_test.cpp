// Protected management frames: broadcast deauthentication/disassociation
// BIP-signed with a rising IPN (the MIC checked here with the library's
// CMAC, apart from the access point's code), unicast ones CCMP-protected
// under the station's key, SA query answered and sent, the RSN element's
// PMF bits, and ADDTS answered as scripted.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include "tests/sim/ap/sim_ap_fixture.h"

namespace {

// Drives a scripted access point from a hand-built station and checks the bytes of each management
// frame it sends back. A test creates the access point, installs the group and pairwise keys where
// the case needs them, empties the receive queue and then triggers one frame at a time. Station
// frames are encrypted under the shared pairwise key before they go on the air, and replies are
// decrypted with the same key but the access point's address. Tests that loop over configurations
// destroy the access point after each pass, because the fixture holds only one.
const UCHAR kPmfIgtk[16] = {0x4e, 0xa9, 0x54, 0x3e, 0x09, 0xcf, 0x2b, 0x1e,
                            0xca, 0x66, 0xff, 0xc5, 0x8b, 0xde, 0xcb, 0xcf};
const UCHAR kPmfTk[16] = {0x66, 0xed, 0x21, 0x04, 0x2f, 0x9f, 0x26, 0xd7,
                          0x11, 0x57, 0x0f, 0xc3, 0xf9, 0x57, 0x3f, 0xb0};

// AES-128-CMAC over AAD (frame control masked, three addresses) and body
// with the MIC zeroed: the first 8 bytes.
std::vector<UCHAR> pmf_test_bip_mic(const std::vector<UCHAR> &f)
{
    // The mask 0xC7 clears bits 3 to 5 of the second frame control byte (retry, power management,
    // more data), which may change on a resend. Duration (bytes 2 and 3) and sequence control (22
    // and 23) are left out for the same reason.
    std::vector<UCHAR> m = {f[0], static_cast<UCHAR>(f[1] & 0xC7)};
    m.insert(m.end(), f.begin() + 4, f.begin() + 22);
    // The frame must end in the 8-byte MIC. For the 44-byte frames here the input is 2 + 18 + 12 +
    // 8 = 40 bytes.
    m.insert(m.end(), f.begin() + 24, f.end() - 8);
    m.insert(m.end(), 8, 0);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    UCHAR out[16] = {};
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, kPmfIgtk, 16, p), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, m.data(), m.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &n, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return std::vector<UCHAR>(out, out + 8);
}

// One temporal key serves both directions; ta is the sender's address, so protect passes the
// station's and open the access point's.
sim_keycache_entry pmf_test_ccmp(const UCHAR *ta)
{
    sim_keycache_entry e{};
    e.valid = true;
    e.type = 6;
    std::memcpy(e.mac, ta, 6);
    e.key_len = 16;
    std::memcpy(e.key, kPmfTk, 16);
    return e;
}

class SimApPmfTest : public SimApTest {
protected:
    // The IPN starts at 0xFFFFFFFE so that the second broadcast frame carries past 32 bits, which
    // a counter cut to 32 bits would fail.
    void make_pmf()
    {
        sim_ap_config c;
        c.rsn = true;
        c.pmf_capable = true;
        c.rsn_akm = {SIM_SUITE_PSK_SHA256};
        make(c);
        sim_ap_set_igtk(ap, 4, kPmfIgtk, 0x0000FFFFFFFEull);
        sim_ap_set_pairwise_key(ap, kSta, kPmfTk);
    }
    // EXPECT_EQ does not stop the test, so with nothing queued an empty vector is returned instead
    // of reading v[0]. With several frames the check fails and the first is returned.
    std::vector<UCHAR> one()
    {
        std::vector<sim_air_frame> v = take();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? std::vector<UCHAR>{} : v[0].bytes;
    }
    // A protected management frame from the station under its key.
    std::vector<UCHAR> protect(std::vector<UCHAR> f, ULONGLONG pn)
    {
        // Set before encrypting, because CCMP authenticates the frame control field along with the
        // body.
        f[1] |= 0x40;
        // Packet number bytes 0 and 1, a reserved byte, the extended IV flag with key id 0, then
        // the higher bytes. Only the low 24 bits of pn are carried, enough for the values used
        // here.
        const UCHAR h[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, 0x20,
                            static_cast<UCHAR>(pn >> 16), 0, 0, 0};
        f.insert(f.begin() + 24, h, h + 8);
        EXPECT_TRUE(sim_crypto_encrypt(pmf_test_ccmp(kSta), f, 24, false));
        return f;
    }
    // The plaintext body of a CCMP frame from the access point.
    std::vector<UCHAR> open(std::vector<UCHAR> f)
    {
        EXPECT_EQ(sim_crypto_decrypt(pmf_test_ccmp(cfg.bssid), f, 24), 0u);
        // Decryption leaves the CCMP header and MIC in place: the body starts at 24 + 8 = 32 and
        // ends 8 bytes before the end.
        return std::vector<UCHAR>(f.begin() + 32, f.end() - 8);
    }
};

TEST_F(SimApPmfTest, BroadcastLeavesCarryAnMmieWithRisingIpnAndAValidMic)
{
    make_pmf();
    // Drops anything already queued, so that one() counts only the frame sent next.
    take();
    ULONGLONG last = 0x0000FFFFFFFEull;
    for (bool deauth : {true, false, true}) {
        SCOPED_TRACE(deauth ? "deauth" : "disassoc");
        if (deauth)
            sim_ap_send_deauth(ap, nullptr, 3);
        else
            sim_ap_send_disassoc(ap, nullptr, 8);
        const std::vector<UCHAR> f = one();
        // Header, reason code and an 18-byte MMIE. This is an ASSERT because the reads below index
        // into the element.
        ASSERT_EQ(f.size(), 24u + 2 + 18);
        EXPECT_EQ(f[0], deauth ? 0xC0 : 0xA0);
        EXPECT_EQ(f[1] & 0x40, 0) << "BIP frames are not encrypted";
        EXPECT_EQ(0, std::memcmp(&f[4], kBcast, 6));
        EXPECT_EQ(u16(f, 24), deauth ? 3 : 8);
        EXPECT_EQ(f[26], 76);
        EXPECT_EQ(f[27], 16);
        EXPECT_EQ(u16(f, 28), 4);
        ULONGLONG ipn = 0;
        // The IPN is little-endian in bytes 30 to 35, so the loop starts at the top byte: 00 00 00
        // 00 01 00 gives 0x100000000.
        for (int i = 5; i >= 0; --i)
            ipn = ipn << 8 | f[30 + static_cast<size_t>(i)];
        EXPECT_EQ(ipn, last + 1);
        last = ipn;
        EXPECT_EQ(std::vector<UCHAR>(f.end() - 8, f.end()), pmf_test_bip_mic(f));
        uint16_t keyid = 0;
        uint64_t ipn2 = 0;
        std::string why;
        EXPECT_TRUE(sim_mmie_check(kPmfIgtk, f.data(), f.size(), &keyid, &ipn2, &why)) << why;
        EXPECT_EQ(ipn2, ipn);
    }
    EXPECT_EQ(sim_ap_ipn(ap), 0x000100000001ull);
}

TEST_F(SimApPmfTest, UnicastLeavesAreCcmpProtectedUnderTheStationKey)
{
    make_pmf();
    take();
    for (ULONGLONG pn : {1ull, 2ull}) {
        sim_ap_send_deauth(ap, kSta, 7);
        const std::vector<UCHAR> f = one();
        ASSERT_EQ(f.size(), 24u + 8 + 2 + 8);
        EXPECT_EQ(f[1] & 0x40, 0x40);
        EXPECT_EQ(0, std::memcmp(&f[4], kSta, 6));
        EXPECT_EQ(f[24], pn);
        EXPECT_EQ(f[27], 0x20) << "extended IV, key id 0";
        EXPECT_EQ(open(f), (std::vector<UCHAR>{7, 0}));
        std::vector<UCHAR> bad = f;
        // Byte 33 is the second encrypted body byte; one flipped bit must make the MIC check fail.
        bad[33] ^= 1;
        EXPECT_NE(sim_crypto_decrypt(pmf_test_ccmp(cfg.bssid), bad, 24), 0u);
    }
}

// Which form a leave takes: PMF capable with the key set protects; else,
// or when forced, it goes in the clear.
TEST_F(SimApPmfTest, ProtectionFollowsCapabilityKeysAndTheCaller)
{
    struct row {
        const char *name;
        bool pmf, keys, broadcast;
        sim_ap_protect p;
        size_t len;
        UCHAR fc1;
    };
    // Signed broadcast and clear frames both have the protected bit at 0, so only the length, 44
    // against 26, tells them apart.
    const row rows[] = {
        {"unicast, PMF and key", true, true, false, SIM_AP_PROTECT_AUTO, 24 + 8 + 2 + 8, 0x40},
        {"broadcast, PMF and IGTK", true, true, true, SIM_AP_PROTECT_AUTO, 24 + 2 + 18, 0},
        {"unicast forced clear", true, true, false, SIM_AP_PROTECT_NONE, 26, 0},
        {"broadcast forced clear", true, true, true, SIM_AP_PROTECT_NONE, 26, 0},
        {"unicast, no key", true, false, false, SIM_AP_PROTECT_AUTO, 26, 0},
        {"broadcast, no IGTK", true, false, true, SIM_AP_PROTECT_AUTO, 26, 0},
        {"unicast, not PMF capable", false, true, false, SIM_AP_PROTECT_AUTO, 26, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_ap_config c;
        c.rsn = true;
        c.pmf_capable = r.pmf;
        make(c);
        if (r.keys) {
            sim_ap_set_igtk(ap, 4, kPmfIgtk, 0);
            sim_ap_set_pairwise_key(ap, kSta, kPmfTk);
        }
        take();
        sim_ap_send_deauth(ap, r.broadcast ? nullptr : kSta, 2, r.p);
        const std::vector<UCHAR> f = one();
        EXPECT_EQ(f.size(), r.len);
        EXPECT_EQ(f[1] & 0x40, r.fc1);
        sim_ap_destroy(ap);
        // TearDown destroys ap too, so it must not keep pointing at the one just destroyed.
        ap = nullptr;
    }
}

TEST_F(SimApPmfTest, SaQueryIsAnsweredProtectedAndOursRecordsTheAnswer)
{
    make_pmf();
    take();
    // The transaction id is little-endian: CD AB is 0xABCD.
    send(protect(to_ap(0xD0, {8, 0, 0xCD, 0xAB}), 1));
    const std::vector<UCHAR> r = one();
    EXPECT_EQ(r[1] & 0x40, 0x40);
    EXPECT_EQ(open(r), (std::vector<UCHAR>{8, 1, 0xCD, 0xAB}));
    EXPECT_EQ(sim_ap_heard(ap), std::vector<std::string>{"action sa query req id 0xabcd"});

    sim_ap_send_sa_query(ap, kSta, 0x5150);
    const std::vector<UCHAR> q = one();
    EXPECT_EQ(open(q), (std::vector<UCHAR>{8, 0, 0x50, 0x51}));
    send(protect(to_ap(0xD0, {8, 1, 0x50, 0x51}), 2));
    EXPECT_TRUE(take().empty()) << "a response is not answered";
    const sim_ap_stats st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.sa_query_requests, 1u);
    EXPECT_EQ(st.sa_query_answered, 1u);
    EXPECT_EQ(st.sa_query_responses, 1u);
    EXPECT_EQ(st.sa_query_resp_id, 0x5150);
    EXPECT_EQ(st.protected_heard, 2u);
    EXPECT_EQ(st.undecryptable, 0u);

    // A frame under another key is counted, not read.
    std::vector<UCHAR> wrong = protect(to_ap(0xD0, {8, 0, 1, 1}), 3);
    // The key is unchanged. With 24 + 8 + 4 bytes before it, the MIC fills bytes 36 to 43, so this
    // damages the MIC and decryption fails.
    wrong[40] ^= 0xFF;
    send(wrong);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sim_ap_get_stats(ap).undecryptable, 1u);
    EXPECT_TRUE(sim_ap_violations(ap).empty());
}

TEST_F(SimApPmfTest, RsnElementCarriesThePmfBitsAndBip)
{
    struct row {
        bool capable, required;
        uint16_t caps;
        uint32_t group_mgmt;
    };
    // 0x80 is the capable bit; 0xC0 adds 0x40 for required.
    const row rows[] = {{false, false, 0, 0}, {true, false, 0x80, SIM_SUITE_BIP}, {true, true, 0xC0, SIM_SUITE_BIP}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "caps " << r.caps);
        sim_ap_config c;
        c.rsn = true;
        c.pmf_capable = r.capable;
        c.pmf_required = r.required;
        make(c);
        // Elements follow the 24-byte header and 12 bytes of timestamp, interval and capability.
        const std::vector<sim_ie> ies = elements(sim_ap_beacon_frame(ap), 36);
        const sim_ie *e = find(ies, 48);
        ASSERT_NE(e, nullptr);
        sim_rsn rsn;
        std::string why;
        ASSERT_TRUE(sim_parse_rsn(e->body, &rsn, &why)) << why;
        EXPECT_EQ(rsn.caps, r.caps);
        EXPECT_EQ(rsn.has_group_mgmt ? rsn.group_mgmt : 0u, r.group_mgmt);
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

TEST_F(SimApPmfTest, AddtsIsAnsweredWithTheScriptedStatus)
{
    struct row {
        bool answer;
        USHORT status;
    };
    for (const row &r : {row{true, 0}, row{true, 1}, row{false, 0}}) {
        SCOPED_TRACE(testing::Message() << "answer " << r.answer << " status " << r.status);
        make(sim_ap_config{});
        sim_ap_script_addts(ap, r.answer, r.status);
        // The TSID sits in bits 1 to 4 of 0x0C, giving 6, and the user priority in bits 3 to 5 of
        // 0x28, giving 5.
        std::vector<UCHAR> tspec = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1, 0x0C /* TSID 6 */, 0x28, 0};
        // Pads to 2 + 61 bytes so that the element's length byte holds true.
        tspec.resize(63, 0);
        take();
        send(to_ap(0xD0, join({{17, 0, 5, 0}, tspec})));
        std::vector<sim_air_frame> v = take();
        ASSERT_EQ(v.size(), r.answer ? 1u : 0u);
        if (r.answer) {
            const std::vector<UCHAR> &f = v[0].bytes;
            ASSERT_EQ(f.size(), 24u + 67);
            EXPECT_EQ(std::vector<UCHAR>(f.begin() + 24, f.begin() + 28),
                      (std::vector<UCHAR>{17, 1, 5, static_cast<UCHAR>(r.status)}));
            EXPECT_EQ(std::vector<UCHAR>(f.begin() + 28, f.end()), tspec);
        }
        // The request is recorded even when the script leaves it unanswered.
        EXPECT_EQ(sim_ap_heard(ap), std::vector<std::string>{"action addts req token 5 tsid 6 up 5"});
        EXPECT_EQ(sim_ap_get_stats(ap).addts_tsid, 6);
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

} // namespace
