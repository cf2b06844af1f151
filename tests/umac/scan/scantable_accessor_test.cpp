// Scan-entry accessors: RSSI rounding, the copy functions' short-buffer
// answers, the frame-kind functions, the Country element and the SSID.
#include <gtest/gtest.h>
#include <memory>
#include "scantable_fixture.h"

namespace scantable_accessor_test {

using namespace scantable_fixture;

// The average is held in 1/128 dB steps. The accessors add 64, divide by 128 rounding down, and
// return the low 8 bits: 1344 + 64 = 1408 gives 11, while 1343 + 64 = 1407 still gives 10.
TEST(ScanEntryAccessors, RssiRounding)
{
    struct row {
        LONG avg;
        UCHAR rssi;
    };
    // 295 would read as 39 if only its low 8 bits were taken, so the expected 0 shows that the
    // no-sample check also applies to the rounded value. 300 passes that check and wraps to 300 -
    // 256 = 44.
    const row rows[] = {
        {IEEE80211_SCAN_RSSI_NONE, 0}, // no sample yet
        {128 * 10 + 64, 11},           // 1344: rounds up
        {128 * 10 + 63, 10},           // 1343: rounds down
        {0, 0},
        {128 * 295, 0},   // rounds to the no-sample value
        {128 * 300, 44},  // low 8 bits
        {-1280, 246},     // -10 dB
        {-1280 + 64, 247}, // -9.5 rounds up to -9
    };
    for (const row &r : rows) {
        ieee80211_scan_entry se{};
        se.se_avgrssi = r.avg;
        EXPECT_EQ(wlan_scan_entry_rssi(&se), r.rssi) << r.avg;
        EXPECT_EQ(ieee80211_scan_entry_rssi(&se), r.rssi) << r.avg;
    }
}

TEST(ScanEntryAccessors, SsidWithoutLengthPointer)
{
    ieee80211_scan_entry se{};
    // The stored form is the whole element: ID 0, length 4, then the characters.
    const UCHAR ssid[] = {0, 4, 'h', 'o', 'm', 'e'};
    std::memcpy(se.se_ssid_ie, ssid, sizeof ssid);
    // Without somewhere to put the length the accessor returns null, even though this entry has an
    // SSID.
    EXPECT_EQ(wlan_scan_entry_ssid(&se, nullptr), nullptr);
    UCHAR len = 0;
    ASSERT_NE(wlan_scan_entry_ssid(&se, &len), nullptr);
    EXPECT_EQ(len, 4);
    ieee80211_scan_entry empty{};
    // A stale value, so that the 0 below can only have been written by the call.
    len = 9;
    EXPECT_EQ(ieee80211_scan_entry_ssid(&empty, &len), nullptr);
    EXPECT_EQ(len, 0);
}

// The Country element's characters are read only when the element holds
// them: a short element from the air is treated as absent.
TEST(ScanEntryAccessors, CountryChecksTheElementLength)
{
    struct row {
        std::vector<UCHAR> ie;
        int rc;
        const char *country;
    };
    // Each row is ID 7, a length, then the body. Three characters are the least that is accepted;
    // the second row's trailing triplet is not returned.
    const row rows[] = {
        {{7, 3, 'D', 'E', ' '}, 0, "DE "},
        {{7, 6, 'U', 'S', 'I', 1, 11, 20}, 0, "USI"},
        {{7, 2, 'U', 'S'}, IEEE80211_SCAN_E_NOMEM, ""},
        {{7, 0}, IEEE80211_SCAN_E_NOMEM, ""},
        {{}, IEEE80211_SCAN_E_NOMEM, ""},
    };
    for (const row &r : rows) {
        // Exactly the element's bytes, so a read past it is caught.
        std::unique_ptr<UCHAR[]> ie(r.ie.empty() ? nullptr : new UCHAR[r.ie.size()]);
        // The last row leaves the pointer null, which stands for an entry with no Country element.
        if (ie)
            std::memcpy(ie.get(), r.ie.data(), r.ie.size());
        ieee80211_scan_entry se{};
        se.se_country = ie.get();
        // The fourth byte must be overwritten with a terminator by the accessor, or the string
        // comparison below would run into 0xEE.
        UCHAR out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(wlan_scan_entry_country(&se, out), r.rc);
        if (r.rc == 0) {
            EXPECT_STREQ(reinterpret_cast<const char *>(out), r.country);
        }
        // A missing output buffer gives INVAL in every row, so it takes precedence over a short or
        // absent element.
        EXPECT_EQ(wlan_scan_entry_country(&se, nullptr), IEEE80211_SCAN_E_INVAL);
    }
}

TEST(ScanEntryAccessors, SettersAndPenalty)
{
    ieee80211_scan_entry se{};
    wlan_scan_entry_set_assoc_cost(&se, 11);
    wlan_scan_entry_set_assoc_state(&se, 3);
    wlan_scan_entry_set_bad_ap_flags(&se, 1);
    // Bit 8 is not kept: 0x101 reads back as 1.
    wlan_scan_entry_set_assoc_fail_flag(&se, 0x101);
    // Needs more than 32 bits; a narrowed field would read back as 1.
    wlan_scan_entry_set_bad_ap_time(&se, 0x100000001ull);
    EXPECT_EQ(wlan_scan_entry_assoc_cost(&se), 11u);
    EXPECT_EQ(wlan_scan_entry_assoc_state(&se), 3u);
    EXPECT_EQ(wlan_scan_entry_bad_ap_flags(&se), 1u);
    EXPECT_EQ(ieee80211_scan_entry_assoc_fail_flag(&se), 1);
    EXPECT_EQ(wlan_scan_entry_bad_ap_time(&se), 0x100000001ull);
    EXPECT_EQ(ieee80211_scan_entry_has_penalty(&se), 0);
    ieee80211_scan_entry_set_penalty(&se, 5, 100);
    EXPECT_EQ(ieee80211_scan_entry_has_penalty(&se), 1);
    se.se_timestamp = 7;
    se.se_other_time = 8;
    wlan_scan_entry_reset_timestamp(&se);
    EXPECT_EQ(se.se_timestamp, 0u);
    EXPECT_EQ(se.se_other_time, 0u);
}

// The copy functions with no buffer, an exact one and one a byte short.
TEST_F(ScanTableTest, CopyFunctionsOneByteShort)
{
    wlan_set_device_param(ic, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE, 1);
    scantbl_frame_spec probe;
    probe.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
    // Five more bytes (ID, length, three of body) than the beacon carries, so that a mix-up of the
    // two frames shows in the lengths.
    probe.extra = {0xDD, 3, 0x02, 0x11, 0x22};
    ieee80211_scan_entry *se = hear(probe);
    // The beacon must land in the entry the probe response created, because the rows below read
    // both frames from one entry.
    ASSERT_EQ(hear({}), se);
    ASSERT_NE(se, nullptr);
    using copy_fn = int (*)(const ieee80211_scan_entry *, UCHAR *, USHORT *);
    struct row {
        const char *what;
        copy_fn fn;
        USHORT size;
        USHORT short_len_after; // length after a one-byte-short call
        int short_rc;
    };
    const USHORT body = wlan_scan_entry_beacon_len(se);
    const USHORT ies = wlan_scan_entry_ie_len(se);
    ULONG probeIes32 = 0;
    ASSERT_EQ(wlan_scan_specific_frame_ie_len(se, IEEE80211_SCAN_SUBTYPE_PROBE_RESP, &probeIes32), 0);
    const USHORT probeIes = static_cast<USHORT>(probeIes32);
    // The 12 bytes ahead of the elements are the timestamp (8), beacon interval (2) and
    // capabilities (2).
    EXPECT_EQ(body, ies + 12);
    EXPECT_EQ(probeIes, ies + 5);
    // A short call differs by function: the beacon copy leaves the caller's length as passed,
    // while both element copies set it to 0.
    const row rows[] = {
        {"beacon data", wlan_scan_entry_copy_beacon_data, body, static_cast<USHORT>(body - 1),
         IEEE80211_SCAN_E_INVAL},
        {"ie data", wlan_scan_entry_copy_ie_data, ies, 0, IEEE80211_SCAN_E_INVAL},
        {"probe response ie data",
         [](const ieee80211_scan_entry *e, UCHAR *b, USHORT *l) {
             // The lambda fixes the subtype and captures nothing, so it converts to the plain
             // function pointer the table holds.
             return wlan_scan_specific_frame_copy_ie_data(e, IEEE80211_SCAN_SUBTYPE_PROBE_RESP, b, l);
         },
         probeIes, 0, IEEE80211_SCAN_E_BADSUBTYPE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        USHORT len = 0;
        // A null buffer is a size query: it succeeds and reports the needed length, even with 0
        // passed in.
        EXPECT_EQ(r.fn(se, nullptr, &len), 0);
        EXPECT_EQ(len, r.size);
        // One spare byte past the exact size, checked at the end to catch an overrun.
        std::vector<UCHAR> buf(r.size + 1u, 0xEE);
        len = static_cast<USHORT>(r.size - 1);
        EXPECT_EQ(r.fn(se, buf.data(), &len), r.short_rc);
        EXPECT_EQ(len, r.short_len_after);
        EXPECT_EQ(buf[0], 0xEE) << "nothing copied";
        // Set again because the short call may have changed it.
        len = r.size;
        EXPECT_EQ(r.fn(se, buf.data(), &len), 0);
        EXPECT_EQ(len, r.size);
        EXPECT_EQ(buf[r.size], 0xEE);
    }
}

// Only beacons and probe responses have a kind: subtype 0x40 is refused.
TEST_F(ScanTableTest, SpecificFrameFunctionsRefuseOtherSubtypes)
{
    ieee80211_scan_entry *se = hear({});
    ASSERT_NE(se, nullptr);
    // Probe request, association request and action frames.
    for (ULONG subtype : {0x40ul, 0x00ul, 0xD0ul}) {
        SCOPED_TRACE(subtype);
        ULONG len32 = 7;
        EXPECT_EQ(wlan_scan_specific_frame_ie_len(se, subtype, &len32), static_cast<int>(0xC000000D));
        USHORT len = 100;
        UCHAR buf[100];
        EXPECT_EQ(wlan_scan_specific_frame_copy_ie_data(se, subtype, buf, &len), static_cast<int>(0xC000000D));
        // The size query is refused for these subtypes too.
        EXPECT_EQ(wlan_scan_specific_frame_copy_ie_data(se, subtype, nullptr, &len), static_cast<int>(0xC000000D));
        // With no error code to return, the timestamp function answers 0.
        EXPECT_EQ(ieee80211_scan_entry_specific_frame_timestamp(se, subtype), 0u);
    }
    // One beacon was heard, so its own age and the entry's age advance together.
    plat_clock_advance_ms(250);
    EXPECT_EQ(wlan_scan_entry_specific_frame_age(se, IEEE80211_SCAN_SUBTYPE_BEACON), 250u);
    EXPECT_EQ(wlan_scan_entry_age(se), 250u);
    UCHAR tsf[8];
    wlan_scan_entry_tsf(se, tsf);
    EXPECT_EQ(tsf[0], 1);
    EXPECT_EQ(tsf[7], 8);
}

// RSN capabilities come from the stored RSN element.
TEST_F(ScanTableTest, RsnCapabilities)
{
    scantbl_frame_spec s;
    // ESS (0x0001) plus Privacy (0x0010); the latter is what the privacy accessor reports.
    s.cap = 0x0011;
    // Version 1, CCMP as group and single pairwise cipher, one PSK key management suite, then the
    // capabilities 0x0C 0x00, read little-endian as 0x000C. The length adds up as 2 + 4 + 2 + 4 +
    // 2 + 4 + 2 = 20.
    s.extra = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x0C, 0x00};
    ieee80211_scan_entry *se = hear(s);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(ieee80211_scan_entry_privacy(se), 1);
    USHORT caps = 0;
    EXPECT_EQ(wlan_scan_entry_rsn_capabilities(vap, se, &caps), 0);
    EXPECT_EQ(caps, 0x000C);
    // An entry without an RSN element gives an error status, not capabilities of 0.
    ieee80211_scan_entry bare{};
    EXPECT_EQ(wlan_scan_entry_rsn_capabilities(vap, &bare, &caps), static_cast<int>(0xC0000001));
}

} // namespace scantable_accessor_test
