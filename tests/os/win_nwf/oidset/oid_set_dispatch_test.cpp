// The set dispatcher and the native 802.11 rows: for each family a buffer
// one byte short gives its status and bytes needed, a valid one its effect;
// and every count or offset inside a request is checked against its length.
#include "tests/os/win_nwf/oidset/oid_set_fixture.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "umac/ieee80211_channel.h"

namespace {

struct short_row {
    const char *name;
    NDIS_OID oid;
    bytes valid;          // a buffer the row accepts
    NDIS_STATUS shortStatus;
    ULONG shortNeeded;
};

bytes u32(ULONG v)
{
    bytes b;
    put32(b, 0, v);
    return b;
}

bytes ssid_list(const std::string &ssid, ULONG length = 0xFFFFFFFF)
{
    bytes b = with_header(48, 48);
    put32(b, 4, 1);
    put32(b, 8, 1);
    put32(b, 12, length == 0xFFFFFFFF ? ULONG(ssid.size()) : length);
    std::memcpy(&b[16], ssid.data(), ssid.size());
    return b;
}

TEST_F(OidSetTest, EachFamilyAnswersOneByteShortWithItsStatusAndNeed)
{
    // The device takes country settings (the country row's valid buffer).
    sta->Ic->ic_country_record.ic_country_capable = 1;
    const short_row rows[] = {
        {"packet filter", OID_GEN_CURRENT_PACKET_FILTER, u32(0x0B), NDIS_STATUS_INVALID_LENGTH, 4},
        {"lookahead", OID_GEN_CURRENT_LOOKAHEAD, u32(1500), NDIS_STATUS_INVALID_LENGTH, 4},
        {"beacon period", OID_DOT11_BEACON_PERIOD, u32(100), NDIS_STATUS_INVALID_LENGTH, 4},
        {"rts threshold", OID_DOT11_RTS_THRESHOLD, u32(2347), NDIS_STATUS_INVALID_LENGTH, 4},
        {"auto config", OID_DOT11_AUTO_CONFIG_ENABLED, u32(1), NDIS_STATUS_BUFFER_OVERFLOW, 4},
        {"desired ssid", OID_DOT11_DESIRED_SSID_LIST, ssid_list("net"), NDIS_STATUS_BUFFER_OVERFLOW, 48},
        {"auth algorithm", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {7}), NDIS_STATUS_BUFFER_OVERFLOW,
         16},
        {"unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, u32_list(16, {4}), NDIS_STATUS_BUFFER_OVERFLOW,
         20},
        {"default key id", OID_DOT11_CIPHER_DEFAULT_KEY_ID, u32(0), NDIS_STATUS_BUFFER_OVERFLOW, 4},
        {"country", OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, bytes{'P', 'R', ' '}, NDIS_STATUS_BUFFER_OVERFLOW, 3},
        {"exclude unencrypted", OID_DOT11_EXCLUDE_UNENCRYPTED, bytes{1}, NDIS_STATUS_BUFFER_OVERFLOW, 1},
        {"desired phy list", OID_DOT11_DESIRED_PHY_LIST, u32_list(16, {0}), NDIS_STATUS_BUFFER_OVERFLOW, 16},
        {"current phy id", OID_DOT11_CURRENT_PHY_ID, u32(0), NDIS_STATUS_BUFFER_OVERFLOW, 4},
        {"operational rate set", OID_DOT11_OPERATIONAL_RATE_SET, bytes{1, 0, 0, 0, 0x0C}, NDIS_STATUS_INVALID_LENGTH,
         5},
    };
    for (const short_row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes cut(r.valid.begin(), r.valid.end() - 1);
        set_result s = set(r.oid, cut);
        EXPECT_EQ(s.status, r.shortStatus);
        EXPECT_EQ(s.needed, r.shortNeeded);
        set_result ok = set(r.oid, r.valid);
        EXPECT_EQ(ok.status, NDIS_STATUS_SUCCESS);
    }
    // A rate set too short to hold its count still names the four bytes.
    set_result s = set(OID_DOT11_OPERATIONAL_RATE_SET, bytes{1, 0, 0});
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.needed, 4u);
}

TEST_F(OidSetTest, DesiredCountryGoesToTheDevicesCountry)
{
    ieee80211com *ic = sta->Ic;
    // A device that takes no country setting refuses it and keeps its own.
    ic->ic_country_record.ic_country_capable = 0;
    UCHAR before[3];
    std::memcpy(before, ic->ic_country_record.ic_country_code, 3);
    EXPECT_EQ(set(OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, bytes{'P', 'R', ' '}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(0, std::memcmp(ic->ic_country_record.ic_country_code, before, 3));

    ic->ic_country_record.ic_country_capable = 1;
    set_result s = set(OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, bytes{'P', 'R', ' '});
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 3u);
    EXPECT_EQ(0, std::memcmp(ic->ic_country_record.ic_country_code, "PR ", 3));
    // The query answers what was set.
    UCHAR answer[3] = {};
    ULONG written = 0, needed = 0;
    EXPECT_EQ(MpQueryInformation(sta, OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, answer, 3, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(answer, "PR ", 3));
    // A country outside the device's regulatory domain (FCC) is refused by the
    // device, and the country stays.
    EXPECT_EQ(set(OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, bytes{'G', 'B', ' '}).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(0, std::memcmp(ic->ic_country_record.ic_country_code, "PR ", 3));
}

TEST_F(OidSetTest, ValidSetsReachTheirTargets)
{
    EXPECT_EQ(set(OID_GEN_CURRENT_LOOKAHEAD, u32(1500)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->CurrentLookahead, 1500u);

    EXPECT_EQ(set(OID_GEN_CURRENT_PACKET_FILTER, u32(0x20)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->PacketFilter, 0x20);
    EXPECT_EQ(adapter->PromiscuousPortBitmap, 1u);
    // Source routing is refused and leaves the filter as it was.
    EXPECT_EQ(set(OID_GEN_CURRENT_PACKET_FILTER, u32(0x40)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sta->PacketFilter, 0x20);

    set_result s = set(OID_DOT11_DESIRED_SSID_LIST, ssid_list("wyn-net"));
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 48u);
    EXPECT_EQ(0, std::memcmp(sta_part()->Settings.desiredSsid + 4, "wyn-net", 7));

    EXPECT_EQ(set(OID_DOT11_BEACON_PERIOD, u32(100)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_DOT11_BEACON_PERIOD, u32(0)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_BEACON_PERIOD, u32(0x10000)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_RTS_THRESHOLD, u32(2347)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_DOT11_RTS_THRESHOLD, u32(2348)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_FRAGMENTATION_THRESHOLD, u32(255)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_FRAGMENTATION_THRESHOLD, u32(2347)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_FRAGMENTATION_THRESHOLD, u32(256)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_DOT11_CURRENT_PHY_ID, u32(adapter->PhyCount)).status, NDIS_STATUS_INVALID_DATA);

    EXPECT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta_part()->Settings.desiredBssType, 2u);
    EXPECT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(4)).status, NDIS_STATUS_INVALID_DATA);

    // The station keeps a well-formed excluded list and reads its entries.
    bytes excluded = with_header(18, 20);
    put32(excluded, 4, 1);
    put32(excluded, 8, 1);
    excluded.resize(20, 0xAA);
    s = set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, excluded);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 18u);
    EXPECT_EQ(sta_part()->Settings.excludedMacCount, 1u);

    // Unknown OIDs: both counts 0.
    s = set(0x0ABCDEF0, u32(1));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(s.read, 0u);
    EXPECT_EQ(s.needed, 0u);
}

TEST_F(OidSetTest, MulticastListIsBoundedAndAsksForTheInternalReset)
{
    set_result s = set(OID_802_3_MULTICAST_LIST, bytes(198, 1));
    EXPECT_EQ(s.status, NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(s.needed, 192u);
    s = set(OID_802_3_MULTICAST_LIST, bytes(7, 1));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.needed, 6u);
    EXPECT_FALSE(hang_requested());

    bytes list = {0x01, 0x00, 0x5e, 0, 0, 1, 0x01, 0x00, 0x5e, 0, 0, 2};
    s = set(OID_DOT11_MULTICAST_LIST, list);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 12u);
    EXPECT_EQ(adapter->MulticastAddressCount, 2u);
    EXPECT_EQ(adapter->MulticastAddressList[1][5], 2);
    // A new list brings the adapter's internal reset with it.
    EXPECT_TRUE(hang_requested());
}

// DOT11_SCAN_REQUEST_V2 with one SSID entry at the start of the variable part.
bytes scan_request(ULONG ssidLength = 4, ULONG scanType = 1)
{
    bytes b(56 + 36, 0);
    put32(b, 0, 3);            // any BSS type
    put32(b, 12, scanType);
    put32(b, 20, 0);           // SSID offset
    put32(b, 24, 1);           // one SSID
    put32(b, 56, ssidLength);
    return b;
}

TEST_F(OidSetTest, ScanRequestsAreCheckedAndReachTheStation)
{
    struct row {
        const char *name;
        bytes request;
        NDIS_STATUS status;
        ULONG needed;
    };
    bytes farSsid = scan_request();
    put32(farSsid, 20, 0xFFFFFFF0); // offset far past the buffer
    bytes manySsids = scan_request();
    put32(manySsids, 24, 0x08000000); // count times 36 wraps in 32 bits
    bytes farPhy = scan_request();
    put32(farPhy, 40, 16);
    put32(farPhy, 44, 1); // one 28-byte PHY entry at 72, past the 92 bytes
    bytes noSsid = scan_request();
    put32(noSsid, 24, 0);
    const row rows[] = {
        {"59 bytes", bytes(59, 0), NDIS_STATUS_INVALID_LENGTH, 60},
        {"no SSID", noSsid, NDIS_STATUS_INVALID_DATA, 60},
        {"SSID of 33", scan_request(33), NDIS_STATUS_INVALID_LENGTH, 60},
        {"scan type 4", scan_request(4, 4), NDIS_STATUS_NOT_SUPPORTED, 60},
        {"SSID offset outside", farSsid, NDIS_STATUS_INVALID_LENGTH, 0xFFFFFFFF},
        {"SSID count wraps", manySsids, NDIS_STATUS_INVALID_LENGTH, 0xFFFFFFFF},
        {"PHY entries outside", farPhy, NDIS_STATUS_INVALID_LENGTH, 56 + 16 + 28},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_result s = set(OID_DOT11_SCAN_REQUEST, r.request);
        EXPECT_EQ(s.status, r.status);
        EXPECT_EQ(s.needed, r.needed);
        EXPECT_EQ(sta_part()->ScanCount, 0u);
    }
    set_result s = set(OID_DOT11_SCAN_REQUEST, bytes(59, 0));
    EXPECT_EQ(s.needed, 60u);
    EXPECT_EQ(s.read, 59u);

    NDIS_OID_REQUEST pending{};
    pending.RequestId = reinterpret_cast<PVOID>(ULONG_PTR{0x42});
    sta->CurrentOidRequest = &pending;
    s = set(OID_DOT11_SCAN_REQUEST, scan_request());
    sta->CurrentOidRequest = nullptr;
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 60u);
    EXPECT_EQ(sta_part()->ScanCount, 1u);
    EXPECT_EQ(sta_part()->LastScanRequesterId, 0x42u);
    EXPECT_EQ(sta_part()->LastScanLength, 92u);
    EXPECT_EQ(sta_part()->LastScanInternalFlag, 0u);
}

TEST_F(OidSetTest, OffsetsAndCountsOfOtherRequestsStayInsideTheBuffer)
{
    // IBSS parameters: IE offset plus length may not wrap past the check.
    bytes ibss = with_header(16, 16);
    put32(ibss, 8, 0xFFFFFFF8);
    put32(ibss, 12, 0x10);
    set_result s = set(OID_DOT11_IBSS_PARAMS, ibss);
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 0xFFFFFFFFu);
    put32(ibss, 8, 16);
    put32(ibss, 12, 0);
    EXPECT_EQ(set(OID_DOT11_IBSS_PARAMS, ibss).status, NDIS_STATUS_SUCCESS);

    // Port state notification: the open byte at offset 10 is read, so 11
    // bytes are needed.
    sta->PortState = MP_PORT_OP_STATE;
    bytes note = with_header(10, 12);
    s = set(OID_DOT11_PORT_STATE_NOTIFICATION, note);
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 11u);
    sta->PortState = MP_PORT_INIT_STATE;

    // Desired PHY list: never more than 16 phy modes, however many entries.
    std::vector<ULONG> many(17, 0);
    s = set(OID_DOT11_DESIRED_PHY_LIST, u32_list(16, many));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_DATA);
    std::vector<ULONG> anyFirst(20, 0);
    anyFirst[0] = 0xFFFFFFFF;
    s = set(OID_DOT11_DESIRED_PHY_LIST, u32_list(16, anyFirst));
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 12u + 4 * 20);
    s = set(OID_DOT11_DESIRED_PHY_LIST, u32_list(16, {adapter->PhyCount}));
    EXPECT_EQ(s.status, NDIS_STATUS_UNSUPPORTED_MEDIA);

    // Additional IEs: each blob's offset plus length inside the buffer.
    bytes ies = with_header(28, 20);
    put32(ies, 4, 20);
    put32(ies, 8, 8);
    put32(ies, 12, 24);
    put32(ies, 16, 8); // ends at 32, past the 28 bytes
    s = set(OID_DOT11_ADDITIONAL_IE, ies);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.needed, 32u);
    put32(ies, 12, 0xFFFFFFFC); // wraps
    EXPECT_EQ(set(OID_DOT11_ADDITIONAL_IE, ies).status, NDIS_STATUS_INVALID_DATA);
    put32(ies, 12, 20);
    s = set(OID_DOT11_ADDITIONAL_IE, ies);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 28u);

    // A list head whose count runs past the buffer.
    bytes auth = u32_list(16, {1});
    put32(auth, 4, 0x40000001); // count times 4 wraps in 32 bits
    s = set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, auth);
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 0xFFFFFFFFu);
}

// NDIS_PM_PACKET_PATTERN: mask size at 8, pattern offset at 12, size at 16.
TEST(WakePatternCheck, MaskAndPatternLieInsideTheBuffer)
{
    struct row {
        const char *name;
        ULONG length, maskSize, offset, size;
        NDIS_STATUS status;
        ULONG needed;
    };
    const row rows[] = {
        {"head short", 23, 0, 0, 0, NDIS_STATUS_BUFFER_OVERFLOW, 24},
        {"fits", 40, 4, 28, 12, NDIS_STATUS_SUCCESS, 0},
        {"pattern past end", 40, 4, 28, 13, NDIS_STATUS_BUFFER_OVERFLOW, 41},
        {"offset plus size wraps", 40, 4, 0xFFFFFFF0, 0x20, NDIS_STATUS_BUFFER_OVERFLOW, 0xFFFFFFFF},
        {"mask past end", 40, 17, 24, 4, NDIS_STATUS_BUFFER_OVERFLOW, 41},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes b(r.length, 0);
        if (r.length >= 24) {
            put32(b, 8, r.maskSize);
            put32(b, 12, r.offset);
            put32(b, 16, r.size);
        }
        ULONG needed = 0;
        EXPECT_EQ(MpCheckWakePattern(b.data(), r.length, &needed), r.status);
        EXPECT_EQ(needed, r.needed);
    }
}

} // namespace
