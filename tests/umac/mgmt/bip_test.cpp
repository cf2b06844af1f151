// The broadcast integrity check of group-addressed robust frames, against
// MICs computed here with an independent AES-CMAC.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include "tests/umac/mgmt/mgmt_rx_fixture.h"

namespace {
using namespace mgmt_rx_fixture;

// The same key computes the MICs here and is installed in SetUp, so the two sides can agree.
const UCHAR BIP_IGTK[16] = {0x4e, 0xa9, 0x54, 0x3e, 0x09, 0xcf, 0x2b, 0x1e,
                            0xca, 0x66, 0xff, 0xc5, 0x8b, 0xde, 0xcb, 0xcf};

// AES-128-CMAC of data, first 8 bytes.
std::vector<UCHAR> bip_cmac8(const std::vector<UCHAR> &data)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    UCHAR out[16] = {};
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, BIP_IGTK, sizeof BIP_IGTK, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &n, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return std::vector<UCHAR>(out, out + 8);
}

// A broadcast deauthentication (reason 7) signed with an MMIE carrying ipn:
// the AAD masks Retry, Power Management and More Data out of fc1.
std::vector<UCHAR> bip_signed_deauth(ULONGLONG ipn, UCHAR fc1 = 0)
{
    auto f = mgmt_frame(0xC0, fc1, BCAST_MAC, AP_MAC, AP_MAC, {7, 0});
    // The length of 16 covers a 2-byte key id of 4, a 6-byte IPN and an 8-byte MIC. The IPN goes
    // in low byte first: 0x1001 becomes 01 10 00 00 00 00.
    std::vector<UCHAR> mmie = {76, 16, 4, 0};
    for (int i = 0; i < 6; ++i)
        mmie.push_back(static_cast<UCHAR>(ipn >> (8 * i)));
    // The MIC is computed with its own field set to zero, then copied over these 8 bytes at the
    // end.
    mmie.insert(mmie.end(), 8, 0);
    f.insert(f.end(), mmie.begin(), mmie.end());
    std::vector<UCHAR> aad = {f[0], static_cast<UCHAR>(f[1] & 0xC7)};
    // Duration, bytes 2 and 3, and sequence control, bytes 22 and 23, stay out of the signed data.
    // The three addresses and the whole body with the MMIE go in.
    aad.insert(aad.end(), f.begin() + 4, f.begin() + 22);
    aad.insert(aad.end(), f.begin() + 24, f.end());
    const auto mic = bip_cmac8(aad);
    std::copy(mic.begin(), mic.end(), f.end() - 8);
    return f;
}

// SetUp installs the key at index 4 with a receive counter of 0x1000 and turns protection on, so a
// frame is fresh only from IPN 0x1001 upwards. key_rsc[0] holds the last accepted IPN.
class BipTest : public MgmtRxTest {
protected:
    void SetUp() override
    {
        MgmtRxTest::SetUp();
        wlan_key_request req{};
        req.key_len = 16;
        req.key_data = BIP_IGTK;
        req.data_len = 16;
        req.rx_counter = 0x1000;
        ASSERT_EQ(ieee80211_set_mfp_key(vap, 4, &req), 0);
        set_pmf(true);
    }
    int verify(const std::vector<UCHAR> &f)
    {
        return ieee80211_verify_bip(vap, ap, f.data(), f.data() + f.size());
    }
    ULONGLONG stored_ipn() const { return vap->vap_mfp_key.key_rsc[0]; }
};

TEST_F(BipTest, AcceptsOnlyAFreshCorrectlySignedMmie)
{
    struct row {
        const char *name;
        std::vector<UCHAR> frame;
        int result;
        ULONGLONG ipn_after;
    };
    // Edits a copy, so good stays intact. Counted from the end of the 44-byte frame, 1 is the last
    // MIC byte, 17 and 18 are the MMIE's length and id, and 20 is the first reason byte.
    auto edit = [](std::vector<UCHAR> f, size_t from_end, UCHAR v) {
        f[f.size() - from_end] = v;
        return f;
    };
    const auto good = bip_signed_deauth(0x1001);
    // A whole MMIE takes 18 bytes. This body has 17 but starts with the right id and length.
    std::vector<UCHAR> short_body = mgmt_frame(0xC0, 0, BCAST_MAC, AP_MAC, AP_MAC, std::vector<UCHAR>(17, 0));
    short_body[24] = 76;
    short_body[25] = 16;
    const row rows[] = {
        {"next IPN", good, 1, 0x1001},
        {"IPN far ahead", bip_signed_deauth(0x0000AB0000000000ull), 1, 0x0000AB0000000000ull},
        {"Retry, PM and More Data set", bip_signed_deauth(0x1001, 0x38), 1, 0x1001},
        {"IPN equal to the stored one", bip_signed_deauth(0x1000), 0, 0x1000},
        {"smaller IPN", bip_signed_deauth(0x0FFF), 0, 0x1000},
        {"bad MIC", edit(good, 1, static_cast<UCHAR>(good.back() ^ 0x01)), 0, 0x1000},
        {"changed reason under the MIC", edit(good, 20, 8), 0, 0x1000},
        {"MMIE id 75", edit(good, 18, 75), 0, 0x1000},
        {"MMIE length 17", edit(good, 17, 17), 0, 0x1000},
        {"body of 17 bytes", short_body, 0, 0x1000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Accepted rows move the stored IPN. Without this reset, the frames after the one with IPN
        // 0x0000AB0000000000 would count as replays.
        vap->vap_mfp_key.key_rsc[0] = 0x1000;
        EXPECT_EQ(verify(r.frame), r.result);
        // A refused frame must leave the stored IPN alone, or one bad frame with a high IPN would
        // shut out later good ones.
        EXPECT_EQ(stored_ipn(), r.ipn_after);
    }
}

TEST_F(BipTest, ReplayOfAnAcceptedFrameIsRefused)
{
    const auto f = bip_signed_deauth(0x2000);
    EXPECT_EQ(verify(f), 1);
    EXPECT_EQ(verify(f), 0);
    EXPECT_EQ(verify(bip_signed_deauth(0x2001)), 1);
    EXPECT_EQ(stored_ipn(), 0x2001u);
}

TEST_F(BipTest, WithoutProtectedManagementFramesEveryFrameIsAccepted)
{
    set_pmf(false);
    // The key is still installed, yet a frame without any MMIE passes and the stored IPN does not
    // move.
    EXPECT_EQ(verify(mgmt_frame(0xC0, 0, BCAST_MAC, AP_MAC, AP_MAC, {7, 0})), 1);
    EXPECT_EQ(stored_ipn(), 0x1000u);
}

// On a protected link the unprotected broadcast deauthentication reaches
// the MLME only with a valid, fresh MMIE.
TEST_F(BipTest, UnprotectedBroadcastDeauthNeedsAValidMmie)
{
    struct row {
        const char *name;
        std::vector<UCHAR> frame;
        int result;
    };
    // Order matters and nothing is reset between rows: the first frame stores 0x1001, which makes
    // the identical second one a replay.
    const row rows[] = {
        {"valid MMIE", bip_signed_deauth(0x1001), 0},
        {"replayed MMIE", bip_signed_deauth(0x1001), MGMT_DROPPED},
        {"no MMIE", mgmt_frame(0xC0, 0, BCAST_MAC, AP_MAC, AP_MAC, {7, 0}), MGMT_DROPPED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        crypto_fixture::test_frame f(r.frame);
        EXPECT_EQ(ieee80211_recv_deauth(ap, f.w(), 0xC0), r.result);
    }
}

} // namespace
