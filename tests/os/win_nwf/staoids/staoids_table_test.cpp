// The station's own OID handlers through the NDIS OID entry of an adapter on
// the simulated device: settings, lists, the IBSS and association
// parameters, the private requests, and every OS-supplied offset, length and
// count checked against the request before it is used.
#include <cstring>
#include "../oid_fixture.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace staoids_table {
using bytes = std::vector<UCHAR>;
constexpr NDIS_OID ADD_TS = 0xFF000034, DEL_TS = 0xFF000036, ROAMING_LEVEL = 0xFF00003F, FEATURE40 = 0xFF000040,
                   PRIVATE_IES = 0xFF000060, PRIVATE_STATISTICS = 0xFF500009;

void put32(bytes &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    std::memcpy(b.data() + at, &v, 4);
}

// An NDIS object header (type 0x80, revision 1) of the given size.
bytes head(USHORT size)
{
    bytes b(4, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = UCHAR(size);
    b[3] = UCHAR(size >> 8);
    return b;
}

// DOT11_MAC_ADDRESS_LIST with the given addresses (count as announced).
bytes mac_list(const std::vector<std::array<UCHAR, 6>> &macs, ULONG announced)
{
    bytes b = head(20);
    put32(b, 4, announced);
    put32(b, 8, announced);
    for (const auto &m : macs)
        b.insert(b.end(), m.begin(), m.end());
    // The OID layer wants at least the size the header gives.
    if (b.size() < 20)
        b.resize(20, 0);
    return b;
}

// DOT11_PMKID_LIST with n entries of 28 bytes.
bytes pmkid_list(ULONG n, ULONG present)
{
    bytes b = head(40);
    put32(b, 4, n);
    put32(b, 8, n);
    for (ULONG i = 0; i < present; ++i) {
        bytes e(28, 0);
        for (int k = 0; k < 6; ++k)
            e[k] = UCHAR(0x10 * (i + 1) + 2 + k);
        for (int k = 0; k < 16; ++k)
            e[6 + k] = UCHAR(0xA0 + k);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// {flags, offset, length} and the buffer filled to `size`.
bytes private_ies(ULONG flags, ULONG offset, ULONG length, ULONG size)
{
    bytes b(size, 0);
    put32(b, 0, flags);
    put32(b, 4, offset);
    put32(b, 8, length);
    for (ULONG i = 12; i < size; ++i)
        b[i] = UCHAR(i);
    return b;
}

// DOT11_ASSOCIATION_PARAMS: header, BSSID, IE offset at 12 and length at 16.
bytes assoc_params(ULONG offset, ULONG length, ULONG size)
{
    bytes b = head(20);
    b.resize(size, 0);
    for (int k = 0; k < 6; ++k)
        b[4 + k] = UCHAR(0x32 + k);
    put32(b, 12, offset);
    put32(b, 16, length);
    for (ULONG i = 20; i < size; ++i)
        b[i] = UCHAR(i);
    return b;
}

// DOT11_IBSS_PARAMS: header, join-only at 4, IE offset at 8, length at 12.
bytes ibss_params(UCHAR joinOnly, ULONG offset, ULONG length, ULONG size)
{
    bytes b = head(16);
    b.resize(size, 0);
    b[4] = joinOnly;
    put32(b, 8, offset);
    put32(b, 12, length);
    for (ULONG i = 16; i < size; ++i)
        b[i] = UCHAR(i);
    return b;
}

class StaOidsTest : public OidAdapterTest {
protected:
    void SetUp() override
    {
        OidAdapterTest::SetUp();
        if (HasFatalFailure())
            return;
        sta = reinterpret_cast<MP_STA_PORT *>(port0);
        // The settings requests are taken while the port is initialised.
        ASSERT_EQ(port0->PortState, MP_PORT_INIT_STATE);
    }

    MP_STA_PORT *sta = nullptr;
};

TEST_F(StaOidsTest, DesiredBssTypeAnyIsInfrastructureAndTheSameValuePausesNothing)
{
    // The status is the vap replacement's; the handler's part is what it
    // stores and how it takes the mutex.
    set(OID_DOT11_DESIRED_BSS_TYPE, u32(2));
    // The change ran under the adapter's operation mutex, taken by the
    // handler itself on the OID thread (which does not hold it), and left it
    // free.
    EXPECT_STREQ(adapter->LastStart[1].Function, "Sta11SetDesiredBSSType");
    EXPECT_STREQ(adapter->LastEnd[1].Function, "Sta11SetDesiredBSSType");
    EXPECT_EQ(adapter->OperationMutex.Recursion, 0);
    EXPECT_EQ(le32(query(OID_DOT11_DESIRED_BSS_TYPE, 4).bytes, 0), 2u);

    set(OID_DOT11_DESIRED_BSS_TYPE, u32(3));
    EXPECT_EQ(le32(query(OID_DOT11_DESIRED_BSS_TYPE, 4).bytes, 0), 1u) << "any is stored as infrastructure";

    // The same value again: nothing is paused or replaced.
    adapter->LastStart[1].Function = "marker";
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(1)).status, NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(adapter->LastStart[1].Function, "marker");
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(adapter->LastStart[1].Function, "marker");
}

// Every station vap the port creates takes the device's power-save
// inactivity time; a device that configures none leaves the machine's own.
TEST_F(StaOidsTest, StationVapTakesTheDevicesPowerSaveInactivityTime)
{
    auto inact = [&] {
        ieee80211vap *vap = port0->Vap;
        return vap && vap->vap_sta_power ? static_cast<ieee80211_sta_power *>(vap->vap_sta_power)->inact_time : 0;
    };
    EXPECT_EQ(inact(), 400u) << "nothing configured";
    port0->Ic->ic_sta_ps_inact_time = 90;
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(2)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(1)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ieee80211vap_get_opmode(port0->Vap), IEEE80211_M_STA);
    EXPECT_EQ(inact(), 90u);
    port0->Ic->ic_sta_ps_inact_time = 0;
}

TEST_F(StaOidsTest, ExcludedMacListRules)
{
    const std::array<UCHAR, 6> bcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::array<UCHAR, 6> a{2, 0, 0, 0, 0, 1}, b{2, 0, 0, 0, 0, 2};
    const std::array<UCHAR, 6> nearBcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    struct row {
        const char *what;
        bytes list;
        NDIS_STATUS status;
        ULONG read;
        UCHAR excludeAll;
        ULONG count;
    } rows[] = {
        {"broadcast alone excludes all", mac_list({bcast}, 1), NDIS_STATUS_SUCCESS, 18, 1, 1},
        {"a group address one last byte short of broadcast does not", mac_list({nearBcast}, 1), NDIS_STATUS_SUCCESS, 18, 0,
         1},
        {"broadcast among others does not", mac_list({a, bcast}, 2), NDIS_STATUS_SUCCESS, 24, 0, 2},
        {"broadcast first among others does not", mac_list({bcast, a}, 2), NDIS_STATUS_SUCCESS, 24, 0, 2},
        {"two addresses", mac_list({a, b}, 2), NDIS_STATUS_SUCCESS, 24, 0, 2},
        {"five addresses are too many", mac_list({a, b, a, b, a}, 5), NDIS_STATUS_INVALID_LENGTH, 0, 0, 2},
        {"empty list", mac_list({}, 0), NDIS_STATUS_SUCCESS, 12, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wyn_oid_answer s = set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, r.list);
        EXPECT_EQ(s.status, r.status);
        EXPECT_EQ(s.done, r.read);
        EXPECT_EQ(sta->Settings.excludeAll, r.excludeAll);
        EXPECT_EQ(sta->Settings.excludedMacCount, r.count);
    }

    // The query: the addresses, or the total with none when they do not fit.
    ASSERT_EQ(set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, mac_list({a, b}, 2)).status, NDIS_STATUS_SUCCESS);
    wyn_oid_answer q = query(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, 24);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(q.bytes, 4), 2u);
    EXPECT_EQ(le32(q.bytes, 8), 2u);
    ASSERT_EQ(q.bytes.size(), 24u);
    EXPECT_EQ(bytes(q.bytes.begin() + 12, q.bytes.begin() + 18), bytes(a.begin(), a.end()));
    EXPECT_EQ(bytes(q.bytes.begin() + 18, q.bytes.begin() + 24), bytes(b.begin(), b.end()));

    // The handler itself refuses a count its buffer does not hold, before
    // it reads an address.
    bytes shortList = mac_list({a, b}, 3);
    ULONG read = 99;
    EXPECT_EQ(Sta11SetExcludedMACAddressList(port0, shortList.data(), ULONG(shortList.size()), &read),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(sta->Settings.excludedMacCount, 2u) << "the stored list is kept";
}

TEST_F(StaOidsTest, UnreachableThresholdArithmetic)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(port0->Vap);
    ASSERT_NE(mlme, nullptr);
    struct row {
        ULONG ms, internal, peer;
    } rows[] = {{6000, 4000, 6000}, {5999, 5999, 5999}, {2000, 2000, 5000}, {40000, 38000, 30000}, {0, 0, 5000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.ms);
        ASSERT_EQ(set(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, u32(r.ms)).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(le32(query(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 4).bytes, 0), r.ms);
        EXPECT_EQ(sta->Settings.unreachableThresholdInternal, r.internal);
        EXPECT_EQ(mlme->im_ibss_peer_window, r.peer);
    }
}

TEST_F(StaOidsTest, IbssParameters)
{
    // A query with room for less than the record gives the record's size.
    wyn_oid_answer q = query(OID_DOT11_IBSS_PARAMS, 10);
    EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(q.needed, 16u);
    EXPECT_EQ(q.done, 0u);

    // Elements set become the beacon's and the probe response's; the query
    // returns them behind the record with the join-only byte.
    const bytes ies{0xDD, 3, 1, 2, 3};
    bytes in = ibss_params(1, 16, ULONG(ies.size()), 16);
    in.insert(in.end(), ies.begin(), ies.end());
    wyn_oid_answer s = set(OID_DOT11_IBSS_PARAMS, in);
    ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.done, 21u);
    q = query(OID_DOT11_IBSS_PARAMS, 64);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(q.bytes.size(), 21u);
    EXPECT_EQ(q.bytes[4], 1);
    EXPECT_EQ(le32(q.bytes, 8), 16u);
    EXPECT_EQ(le32(q.bytes, 12), 5u);
    EXPECT_EQ(bytes(q.bytes.begin() + 16, q.bytes.end()), ies);
    UCHAR probe[16];
    ULONG probeLength = 0;
    ASSERT_EQ(wlan_mlme_get_optie(port0->Vap, 2, probe, &probeLength, sizeof probe), 0);
    EXPECT_EQ(bytes(probe, probe + probeLength), ies);

    // Elements further in: everything up to their end is read.
    bytes later = ibss_params(0, 20, ULONG(ies.size()), 20);
    later.insert(later.end(), ies.begin(), ies.end());
    s = set(OID_DOT11_IBSS_PARAMS, later);
    ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.done, 25u);
    ASSERT_EQ(wlan_mlme_get_optie(port0->Vap, 2, probe, &probeLength, sizeof probe), 0);
    EXPECT_EQ(bytes(probe, probe + probeLength), ies);

    // A query without room for the elements says how much it needs.
    q = query(OID_DOT11_IBSS_PARAMS, 18);
    EXPECT_NE(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.needed, 21u);

    // The handler checks the element area itself, in 64 bits.
    struct row {
        const char *what;
        bytes in;
    } bad[] = {
        {"area past the end", ibss_params(0, 16, 8, 20)},
        {"offset + length wraps", ibss_params(0, 0xFFFFFFF8, 0x10, 32)},
        {"length wraps", ibss_params(0, 16, 0xFFFFFFF8, 32)},
    };
    for (const row &r : bad) {
        SCOPED_TRACE(r.what);
        ULONG read = 99;
        EXPECT_EQ(Sta11SetIbssParams(port0, r.in.data(), ULONG(r.in.size()), &read), NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(read, 0u);
    }
    q = query(OID_DOT11_IBSS_PARAMS, 64);
    EXPECT_EQ(q.bytes.size(), 21u) << "the stored elements are kept";

    // Elements behind a gap: bytes read run to their end, not to 16 + their
    // length.
    bytes gap = ibss_params(0, 20, ULONG(ies.size()), 20);
    gap.insert(gap.end(), ies.begin(), ies.end());
    s = set(OID_DOT11_IBSS_PARAMS, gap);
    ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.done, 25u);
    ULONG read = 0;
    ASSERT_EQ(Sta11SetIbssParams(port0, gap.data(), ULONG(gap.size()), &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 25u);
}

TEST_F(StaOidsTest, PmkidList)
{
    // Four entries are more than the cache holds: refused, the head read.
    wyn_oid_answer s = set(OID_DOT11_PMKID_LIST, pmkid_list(4, 4));
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.done, 12u);

    ASSERT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, mac_list({{0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
                                                          {0x22, 0x23, 0x24, 0x25, 0x26, 0x27}},
                                                         2))
                  .status,
              NDIS_STATUS_SUCCESS);
    s = set(OID_DOT11_PMKID_LIST, pmkid_list(2, 2));
    ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.done, 12u + 56u);
    wyn_oid_answer q = query(OID_DOT11_PMKID_LIST, 12 + 28 * 3);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(q.bytes, 4), 2u);
    EXPECT_EQ(le32(q.bytes, 8), 2u);
    q = query(OID_DOT11_PMKID_LIST, 12 + 28);
    EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW);

    // The handler refuses a count its buffer does not hold before reading.
    bytes shortList = pmkid_list(2, 1);
    ULONG read = 99;
    EXPECT_EQ(Sta11SetPmkidList(port0, shortList.data(), ULONG(shortList.size()), &read),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, 12u);

    // Counts the cache refuses: the head is read, the stored list kept.
    for (ULONG n : {0u, 4u}) {
        SCOPED_TRACE(n);
        bytes refused = pmkid_list(n, n);
        read = 99;
        EXPECT_EQ(Sta11SetPmkidList(port0, refused.data(), ULONG(refused.size()), &read),
                  NDIS_STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(read, 12u);
    }
    EXPECT_EQ(le32(query(OID_DOT11_PMKID_LIST, 12 + 28 * 3).bytes, 4), 2u);
}

TEST_F(StaOidsTest, AssociationElementsAreCheckedBeforeTheyAreCopied)
{
    struct row {
        const char *what;
        bytes in;
        NDIS_STATUS status;
        ULONG stored;
    } rows[] = {
        {"elements inside", assoc_params(20, 6, 26), NDIS_STATUS_SUCCESS, 6},
        {"elements past the end", assoc_params(20, 7, 26), STATUS_INSUFFICIENT_RESOURCES, 6},
        {"offset + length wraps", assoc_params(0xFFFFFFF0, 0x20, 26), STATUS_INSUFFICIENT_RESOURCES, 6},
        {"length wraps", assoc_params(20, 0xFFFFFFF0, 26), STATUS_INSUFFICIENT_RESOURCES, 6},
        {"no elements", assoc_params(20, 0, 20), NDIS_STATUS_SUCCESS, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(set(OID_DOT11_ASSOCIATION_PARAMS, r.in).status, r.status);
        EXPECT_EQ(sta->assocIesLength, r.stored);
    }
    ASSERT_EQ(set(OID_DOT11_ASSOCIATION_PARAMS, assoc_params(20, 6, 26)).status, NDIS_STATUS_SUCCESS);
    ASSERT_NE(sta->assocIes, nullptr);
    EXPECT_EQ(bytes(sta->assocIes, sta->assocIes + 6), (bytes{20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(bytes(sta->requestedBssid, sta->requestedBssid + 6), (bytes{0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
}

TEST_F(StaOidsTest, PrivateAssociationElements)
{
    struct row {
        const char *what;
        bytes in;
        NDIS_STATUS status;
        ULONG stored;
    } rows[] = {
        {"elements inside", private_ies(STA_PRIVATE_IES_ACTIVE, 12, 4, 16), NDIS_STATUS_SUCCESS, 4},
        {"offset + length wraps", private_ies(1, 0xFFFFFFFC, 0x10, 16), STATUS_INSUFFICIENT_RESOURCES, 4},
        {"length wraps", private_ies(1, 12, 0xFFFFFFF8, 16), STATUS_INSUFFICIENT_RESOURCES, 4},
        {"pending elements", private_ies(STA_PRIVATE_IES_PENDING, 12, 3, 15), NDIS_STATUS_SUCCESS, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Sta11SetPrivateAssocIes(port0, r.in.data(), ULONG(r.in.size())), r.status);
        EXPECT_EQ(sta->privateAssocIesLength, r.stored);
    }
    EXPECT_EQ(sta->privateAssocIeFlags, STA_PRIVATE_IES_PENDING);

    // A reset drops the OS elements and active private ones; pending ones
    // survive it.
    ASSERT_EQ(set(OID_DOT11_ASSOCIATION_PARAMS, assoc_params(20, 6, 26)).status, NDIS_STATUS_SUCCESS);
    Sta11ResetRequestCleanup(port0);
    EXPECT_EQ(sta->assocIes, nullptr);
    EXPECT_EQ(sta->assocIesLength, 0u);
    EXPECT_EQ(sta->privateAssocIesLength, 3u);
    ASSERT_EQ(set(PRIVATE_IES, private_ies(STA_PRIVATE_IES_ACTIVE, 12, 4, 16)).status, NDIS_STATUS_SUCCESS);
    Sta11ResetRequestCleanup(port0);
    EXPECT_EQ(sta->privateAssocIes, nullptr);
    EXPECT_EQ(sta->privateAssocIeFlags, 0u);
}

TEST_F(StaOidsTest, PrivateRequests)
{
    struct row {
        const char *what;
        NDIS_OID oid;
        bytes in;
        NDIS_STATUS status;
        ULONG needed;
    } rows[] = {
        {"ADDTS of 57 bytes", ADD_TS, bytes(57, 0), NDIS_STATUS_INVALID_LENGTH, 58},
        {"DELTS of 57 bytes", DEL_TS, bytes(57, 0), NDIS_STATUS_INVALID_LENGTH, 58},
        // Not associated: no access point to ask, and no crash.
        {"ADDTS while not associated", ADD_TS, bytes(58, 0), STATUS_INVALID_DEVICE_STATE, 0},
        {"DELTS while not associated", DEL_TS, bytes(58, 0), STATUS_INVALID_DEVICE_STATE, 0},
        {"roaming level 7", ROAMING_LEVEL, u32(7), NDIS_STATUS_INVALID_DATA, 0},
        {"feature 0x40 set", FEATURE40, bytes(8, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"auto configuration bit 2", OID_DOT11_AUTO_CONFIG_ENABLED, u32(4), NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wyn_oid_answer a = set(r.oid, r.in);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.needed, r.needed);
    }
    // A connection entry that is not associated yet is not enough either.
    ULONG written = 9, needed = 9;
    EXPECT_EQ(Sta11SendAddts(port0, bytes(58, 0).data(), 58, &written, &needed), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 0u);

    struct level {
        ULONG in, stored;
    } levels[] = {{0, 3}, {1, 1}, {5, 5}, {6, 6}};
    for (const level &l : levels) {
        SCOPED_TRACE(l.in);
        ASSERT_EQ(set(ROAMING_LEVEL, u32(l.in)).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(le32(query(ROAMING_LEVEL, 4).bytes, 0), l.stored);
    }
    wyn_oid_answer f = query(FEATURE40, 8);
    ASSERT_EQ(f.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.bytes, bytes(8, 0));
    ASSERT_EQ(set(OID_DOT11_AUTO_CONFIG_ENABLED, u32(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(query(OID_DOT11_AUTO_CONFIG_ENABLED, 4).bytes, 0), 3u);
}

TEST_F(StaOidsTest, TspecRecordConversion)
{
    bytes r(58, 0);
    for (ULONG i = 0; i < 58; ++i)
        r[i] = UCHAR(i + 1);
    ieee80211_tspec_req t;
    std::memset(&t, 0xEE, sizeof t);
    StaConvertTspec(r.data(), &t);
    EXPECT_EQ(t.traffic_type, 1);
    EXPECT_EQ(t.ack_policy, 8);
    EXPECT_EQ(t.nominal_msdu_size, 0x0A09);
    EXPECT_EQ(t.max_msdu_size, 0x0C0B);
    EXPECT_EQ(t.min_service_interval, 0x100F0E0Du);
    EXPECT_EQ(t.min_phy_rate, 0x38373635u);
    EXPECT_EQ(t.surplus_bw_allowance, 0x3A39);
    EXPECT_EQ(t.tsid, 0);
    EXPECT_EQ(t.medium_time, 0);
}

TEST_F(StaOidsTest, OperationModesAndCounters)
{
    EXPECT_EQ(Sta11SetOperationMode(port0, 2), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Sta11SetOperationMode(port0, 4), NDIS_STATUS_SUCCESS);

    sta->authAttemptCount = 3;
    sta->deauthCount = 4;
    sta->assocRetryCount = 5;
    sta->disassocCount = 0xFFFFFFFF;
    wyn_oid_answer q = query(PRIVATE_STATISTICS, 200);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    ASSERT_GE(q.bytes.size(), 160u);
    auto at64 = [&](size_t i) { return ULONGLONG{le32(q.bytes, i)} | ULONGLONG{le32(q.bytes, i + 4)} << 32; };
    EXPECT_EQ(at64(128), 3u);
    EXPECT_EQ(at64(136), 4u);
    EXPECT_EQ(at64(144), 5u);
    EXPECT_EQ(at64(152), 0xFFFFFFFFull);

    // Not associated: no link speed, no connection fields but the cipher byte.
    EXPECT_EQ(Sta11GetRxLinkSpeed(port0), 0u);
    EXPECT_EQ(Sta11GetTxLinkSpeed(port0), 0u);
    UCHAR record[STA_CONNECTION_INFO_SIZE];
    std::memset(record, 0xEE, sizeof record);
    StaCcxSetIhvCipher(port0);
    Sta11FillConnectionInfo(port0, record);
    EXPECT_EQ(record[0], 0xEE);
    EXPECT_EQ(record[27], 1);
    StaCcxClearIhvCipher(port0);
}
// The pair lists follow the desired BSS type; the attributes hold both
// types' lists while the station keeps its own type throughout.
TEST_F(StaOidsTest, PairListsByBssTypeAndAttributes)
{
    using P = std::vector<std::pair<ULONG, ULONG>>;
    auto pairs = [&](NDIS_OID oid) {
        wyn_oid_answer a = query(oid, 12 + 8 * 40);
        P out;
        for (ULONG i = 0; i < le32(a.bytes, 4); ++i)
            out.emplace_back(le32(a.bytes, 12 + 8 * i), le32(a.bytes, 16 + 8 * i));
        return out;
    };
    auto listed = [](const UCHAR *list, ULONG count) {
        P out;
        for (ULONG i = 0; i < count; ++i) {
            ULONG auth, cipher;
            std::memcpy(&auth, list + 8 * i, 4);
            std::memcpy(&cipher, list + 8 * i + 4, 4);
            out.emplace_back(auth, cipher);
        }
        return out;
    };
    P infra = pairs(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
    sta->Settings.desiredBssType = STA_BSS_TYPE_INDEPENDENT;
    P adhoc = pairs(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
    EXPECT_LT(adhoc.size(), infra.size()) << "no shared key or WPA in ad hoc";
    EXPECT_EQ(adhoc.front(), (std::pair<ULONG, ULONG>{1, 0}));

    STA_EXTSTA_ATTRIBUTES *a = nullptr;
    ASSERT_EQ(Sta11BuildAttributes(port0, &a), NDIS_STATUS_SUCCESS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(listed(a->Lists[STA_ATTR_INFRA_UNICAST], a->Counts[STA_ATTR_INFRA_UNICAST]), infra);
    EXPECT_EQ(listed(a->Lists[STA_ATTR_ADHOC_UNICAST], a->Counts[STA_ATTR_ADHOC_UNICAST]), adhoc);
    EXPECT_EQ(sta->Settings.desiredBssType, 2u);
    Sta11FreeAttributes(port0, a);
    EXPECT_EQ(pairs(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR), adhoc);
}
} // namespace staoids_table
