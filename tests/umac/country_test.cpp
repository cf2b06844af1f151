// Country information: the Country element's triplets, its 254-byte
// bound, setting the country and adopting the access point's.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_ie.h"

namespace {

using bytes = std::vector<UCHAR>;
// The device callbacks are plain functions without a context argument for the test, so they reach
// the running test through these globals; SetUp points them at the new fixture each time.
std::vector<std::string> *g_calls;
int g_refuse;
int set_country_cb(ieee80211com *, const char *code, USHORT rd, ULONG)
{
    // Takes exactly three bytes, so the code needs no terminator: "GB " with rd 0 is logged as "GB
    // /0", a null code as "-/0". The entry is made before the result is returned, so refused calls
    // are logged too.
    g_calls->push_back(std::string(code ? code : "-", code ? 3 : 1) + "/" + std::to_string(rd));
    return g_refuse;
}
// Only the first letter counts: "DE " is known to the device, "XX " gives 0, which stands for
// unknown.
USHORT find_country_cb(ieee80211com *, const char *code) { return code[0] == 'D' ? 276 : 0; }

class CountryTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_calls = &calls;
        // A global outlives the test, so a refusal left on by one test would otherwise reach the
        // next.
        g_refuse = 0;
        ic->ic_set_country = set_country_cb;
        ic->ic_find_country = find_country_cb;
        ic->ic_country_record.ic_country_capable = 1;
        vap = add_vap(IEEE80211_M_STA);
    }
    // The length byte at index 1 does not count the two header bytes: a length of 6 gives an
    // 8-byte element.
    bytes element() const { return bytes(vap->vap_country_ie, vap->vap_country_ie + 2 + vap->vap_country_ie[1]); }
    std::vector<std::string> calls;
    ieee80211vap *vap = nullptr;
};

TEST_F(CountryTest, TripletsByConsecutiveNumberAndEqualPower)
{
    add_2g();
    for (int i = 0; i < ic->ic_nchans; ++i)
        ic->ic_channels[i].chan_maxpower = 20;
    // The channel of the BSS selects the band the element describes, here 2.4 GHz.
    vap->vap_bsschan = &ic->ic_channels[0];
    std::memcpy(ic->ic_country_ie_code, "DE ", 3);
    ieee80211_build_country_ie(vap);
    // Channels 1 to 11 at one power collapse into a single triplet: 3 code bytes + 3 = 6, already
    // even, so no padding.
    EXPECT_EQ(element(), (bytes{7, 6, 'D', 'E', ' ', 1, 11, 20}));
    EXPECT_EQ(vap->vap_country_band, IEEE80211_COUNTRY_BAND_2GHZ);
    EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE);
    // A power step opens a new triplet.
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee >= 10)
            ic->ic_channels[i].chan_maxpower = 17;
    ieee80211_build_country_ie(vap);
    // Channels 1 to 9 at 20 and 10 to 11 at 17 make two triplets: 3 + 6 = 9, padded with a zero to
    // 10.
    EXPECT_EQ(element(), (bytes{7, 10, 'D', 'E', ' ', 1, 9, 20, 10, 2, 17, 0}));

    // 5 GHz numbers four apart: four triplets, 15 bytes padded to 16.
    ic->ic_nchans = 0;
    add_5g();
    for (int i = 0; i < ic->ic_nchans; ++i)
        ic->ic_channels[i].chan_maxpower = 23;
    vap->vap_bsschan = &ic->ic_channels[0];
    ieee80211_build_country_ie(vap);
    EXPECT_EQ(element(), (bytes{7, 16, 'D', 'E', ' ', 36, 1, 23, 40, 1, 23, 44, 1, 23, 48, 1, 23, 0}));
    // An incomplete code: no element.
    ic->ic_country_ie_code[2] = 0;
    // The third byte alone decides here, as "DE" is still in place; a country without a specific
    // third character carries a space there, not a zero.
    ieee80211_build_country_ie(vap);
    EXPECT_EQ(vap->vap_country_ie[1], 0);
    EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE);
}

// A table of many non-consecutive channels stays within the 254 bytes.
TEST_F(CountryTest, ElementNeverPassesItsBuffer)
{
    for (int n = 0; n < 200; ++n) {
        ieee80211_channel *c = add_chan(static_cast<USHORT>(5000 + 5 * n), IEEE80211_CHAN_A, static_cast<UCHAR>(n));
        // The alternating power stops neighbours from sharing a triplet, so the full table would
        // need 3 + 200 * 3 = 603 bytes.
        c->chan_maxpower = static_cast<CHAR>(n & 1 ? 10 : 20); // every power differs from the last
    }
    vap->vap_bsschan = &ic->ic_channels[0];
    std::memcpy(ic->ic_country_ie_code, "US ", 3);
    // The eight bytes from offset 254 on; comparing them before and after the build shows a write
    // past the bound even when the length byte looks right.
    auto *guard = reinterpret_cast<UCHAR *>(&vap->vap_country_ie[254]);
    const UCHAR before[8] = {guard[0], guard[1], guard[2], guard[3], guard[4], guard[5], guard[6], guard[7]};
    ieee80211_build_country_ie(vap);
    // The bound includes the two header bytes, so of 254 bytes 252 are left for the payload: the
    // code and at most 83 triplets.
    EXPECT_LE(2u + vap->vap_country_ie[1], IEEE80211_COUNTRY_IE_MAX);
    EXPECT_EQ(vap->vap_country_ie[1] % 2, 0);
    EXPECT_EQ(std::memcmp(guard, before, sizeof before), 0);
    // The copy into a frame is as long as the element.
    UCHAR frame[300];
    // The function returns the position after what it wrote, so the difference is the number of
    // bytes copied.
    EXPECT_EQ(ieee80211_add_country_ie(frame, vap) - frame, 2 + vap->vap_country_ie[1]);
}

TEST_F(CountryTest, SettingTheCountry)
{
    add_2g();
    vap->vap_bsschan = &ic->ic_channels[0];
    EXPECT_EQ(wlan_set_country(ic, "GB ", 0, 0), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"GB /0"});
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ic->ic_country_ie_code), 3), "GB ");
    EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
    // Index 2 is the first code byte after id and length: setting the country has also rebuilt the
    // vap's element.
    EXPECT_EQ(vap->vap_country_ie[2], 'G');
    // The same code again: no device call.
    EXPECT_EQ(wlan_set_country(ic, "GB ", 0, 0), 0);
    EXPECT_EQ(calls.size(), 1u);
    // A refusal keeps the country and clears the explicit mark.
    g_refuse = 1;
    EXPECT_EQ(wlan_set_country(ic, "FR ", 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ic->ic_country_ie_code), 3), "GB ");
    EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
    g_refuse = 0;
    ic->ic_country_record.ic_country_capable = 0;
    // The callback would accept now, so this refusal comes from the cleared capability alone.
    EXPECT_EQ(wlan_set_country(ic, "FR ", 0, 0), STATUS_INVALID_PARAMETER);
    ieee80211_set_reg_data(ic, "0123456789ABC", 13);
    // 13 bytes are offered and the stored length is cut to 10.
    EXPECT_EQ(ic->ic_reg_data_len, 10u);
}

TEST_F(CountryTest, AdoptingTheAccessPointsCountry)
{
    add_2g();
    vap->vap_bsschan = &ic->ic_channels[0];
    ieee80211_node *bss = vap->vap_bss;
    struct Case {
        const char *what;
        const char *ap;
        ULONG extFlags;
        ULONG feature;
        const char *want;
        bool spectrum; // the bss node's spectrum management is taken on
    } cases[] = {
        {"blank code ignored", "  \x00", 0, 0, "", true},
        {"adopted", "DE ", 0, 0, "DE ", true},
        {"not adopted with 0x400000", "DE ", IEEE80211_FEXT_NO_AP_COUNTRY, 0, "", false},
        {"followed when the device knows it", "DE ", 0, IEEE80211_FEAT_COUNTRY_FOLLOW, "DE ", true},
        {"not followed when unknown", "XX ", 0, IEEE80211_FEAT_COUNTRY_FOLLOW, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both stored codes are wiped, or the "DE " adopted in one case would still be there when
        // a later case expects no country.
        std::memset(ic->ic_country_ie_code, 0, 3);
        std::memset(ic->ic_country_record.ic_country_code, 0, 3);
        ic->ic_flags_ext = c.extFlags;
        // Assigning the whole word also drops the spectrum management bit a previous case may have
        // set, so the check at the end sees only this call's effect.
        ic->ic_feature_flags = c.feature;
        std::memcpy(bss->country, c.ap, 3);
        // Advertised in every case, so the differing spectrum results come from the country
        // decision and not from the node.
        bss->capinfo = 0x100;
        ieee80211_update_country_from_beacon(vap);
        if (*c.want) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ic->ic_country_ie_code), 3), c.want);
        } else {
            EXPECT_EQ(ic->ic_country_ie_code[0], 0);
        }
        // Not the same as adopting the country: the blank code leaves the country unset yet still
        // takes on spectrum management, while the two declined countries take on neither.
        EXPECT_EQ((ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) != 0, c.spectrum);
    }
}

} // namespace
