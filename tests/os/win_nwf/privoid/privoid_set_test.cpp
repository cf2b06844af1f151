// Private sets: length and value rules, one row per case; the WAPI key and
// the forced power save report what really happened.
#include "privoid_fixture.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"
#include "umac/ieee80211_var.h"

namespace {

class PrivSetTest : public PrivOidTest {};

bytes privset_pair(ULONG a, ULONG b)
{
    bytes r(8, 0);
    put32(r, 0, a);
    put32(r, 4, b);
    return r;
}

// A WAPI key request: kind, key index, peer, key and MIC key lengths.
bytes privset_wapi(ULONG kind, UCHAR index, ULONG keyLength = 16, ULONG micLength = 16, ULONG size = 557)
{
    bytes r(size, 0);
    put32(r, 0, kind);
    r[8] = index;
    for (int i = 0; i < 6; ++i)
        r[9 + i] = UCHAR(0x20 + i);
    put32(r, 21, keyLength);
    put32(r, 281, micLength);
    r.resize(size);
    return r;
}

TEST_F(PrivSetTest, LengthAndValueRules)
{
    set_reg0(MP_REG0_WAPI, 1);
    bytes appIe(8, 0);
    appIe[7] = 10; // ten element bytes announced, none there
    bytes antenna15(12, 0);
    put32(antenna15, 0, 15);
    struct row {
        const char *what;
        NDIS_OID oid;
        bytes in;
        NDIS_STATUS status;
        ULONG needed;
    } rows[] = {
        {"regulatory domain, short", 0xFF00001C, bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {"transmit power limit, short", 0xFF000023, bytes(7, 0), NDIS_STATUS_BUFFER_OVERFLOW, 8},
        {"transmit power limit, band 2", 0xFF000023, privset_pair(2, 10), NDIS_STATUS_INVALID_DATA, 0},
        {"transmit power limit 51", 0xFF000023, privset_pair(1, 51), NDIS_STATUS_INVALID_DATA, 0},
        {"transmit power adjustment, short", 0xFF00002F, bytes(7, 0), NDIS_STATUS_BUFFER_OVERFLOW, 8},
        {"transmit power adjustment, band 3", 0xFF00002F, privset_pair(3, 1), NDIS_STATUS_INVALID_DATA, 0},
        {"traffic stream, 40 bytes", 0xFF000036, bytes(40, 0), NDIS_STATUS_INVALID_LENGTH, 58},
        {"state flags, short", 0xFF000040, bytes(7, 0), NDIS_STATUS_INVALID_LENGTH, 8},
        {"state flags", 0xFF000040, bytes(8, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"power-save mode, short", 0xFF000047, bytes(3, 0), NDIS_STATUS_BUFFER_OVERFLOW, 4},
        {"forced power save, empty", 0xFF100102, {}, NDIS_STATUS_INVALID_LENGTH, 1},
        {"WAPI key, 556 bytes", 0xFF30000A, privset_wapi(0, 0, 16, 16, 556), NDIS_STATUS_BUFFER_OVERFLOW, 557},
        {"WAPI key index 2", 0xFF30000A, privset_wapi(0, 2), NDIS_STATUS_INVALID_DATA, 0},
        {"WAPI key of 17 bytes", 0xFF30000A, privset_wapi(0, 0, 17), NDIS_STATUS_INVALID_DATA, 0},
        {"WAPI MIC key of 17 bytes", 0xFF30000A, privset_wapi(1, 0, 16, 17), NDIS_STATUS_INVALID_DATA, 0},
        {"chain mask, short", 0xFF500005, bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {"chain mask 3", 0xFF500005, u32(3), NDIS_STATUS_NOT_ACCEPTED, 0},
        {"context word, short", 0xFF600002, bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {"application element, short head", 0xFFA3000F, bytes(7, 0), NDIS_STATUS_BUFFER_OVERFLOW, 8},
        {"application element past the buffer", 0xFFA3000F, appIe, NDIS_STATUS_BUFFER_OVERFLOW, 18},
        {"antenna event, short", 0xFFA30012, bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {"antenna parameters past the buffer", 0xFFA30012, antenna15, NDIS_STATUS_INVALID_LENGTH, 13},
        {"shutdown preparation, short", 0xFFB0000A, bytes(3, 0), NDIS_STATUS_BUFFER_OVERFLOW, 0},
    };
    for (const row &r : rows) {
        wyn_oid_answer a = set(r.oid, r.in);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
    }

    // Without the WAPI option the WAPI OIDs are not served at all.
    set_reg0(MP_REG0_WAPI, 0);
    EXPECT_EQ(set(0xFF300003, u32(1)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(set(0xFF30000A, bytes(3, 0)).status, NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(PrivSetTest, AcceptedSetsTakeEffect)
{
    ASSERT_EQ(port0->PortState, ULONG(MP_PORT_INIT_STATE));
    wyn_oid_answer a = set(0xFF000023, privset_pair(1, 50));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 8u);

    a = set(0xFF000047, u32(5));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerSaveModeWord, 5u);
    EXPECT_EQ(le32(query(0xFF000047, 4).bytes, 0), 5u);

    a = set(0xFF600002, u32(0x12345678));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->PrivateContextWord, 0x12345678u);

    bytes antenna10 = u32(10);
    EXPECT_EQ(set(0xFFA30012, antenna10).status, NDIS_STATUS_SUCCESS);
    bytes antenna15(13, 0);
    put32(antenna15, 0, 15);
    EXPECT_EQ(set(0xFFA30012, antenna15).status, NDIS_STATUS_SUCCESS);

    // The regulatory domain: refused while the device keeps its own, taken
    // once it has none, while the port is not running.
    USHORT code = port0->Ic->ic_country_record.ic_regdomain == 0x10 ? 0x30 : 0x10;
    USHORT before = port0->Ic->ic_country_record.ic_regdomain;
    sc->sc_hal->caps.regdomain = 0x3A;
    EXPECT_EQ(set(0xFF00001C, u32(code)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(port0->Ic->ic_country_record.ic_regdomain, before);
    sc->sc_hal->caps.regdomain = 0;
    a = set(0xFF00001C, u32(code));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 4u);
    EXPECT_EQ(port0->Ic->ic_country_record.ic_regdomain, code);
}

TEST_F(PrivSetTest, ForcedPowerSaveReportsThePortsAnswer)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    wyn_oid_answer a = set(0xFF100102, {1});
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->ForcedPowerSave, 1u);
    EXPECT_EQ(adapter->PowerSaveModeWord, 0u);
    a = set(0xFF100102, {0});
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerSaveModeWord, 2u);

    // A port type without forced power save: the refusal comes back and
    // the mode word stays.
    ULONG type = port0->PortType;
    port0->PortType = MP_PORT_TYPE_AMP;
    ULONG read = 0, needed = 0;
    UCHAR on = 1;
    EXPECT_EQ(MpSetPrivateOid(port0, 0xFF100102, &on, 1, &read, &needed), STATUS_NOT_SUPPORTED);
    port0->PortType = type;
    EXPECT_EQ(adapter->PowerSaveModeWord, 2u);
}

TEST_F(PrivSetTest, WapiKeyReportsTheInstallation)
{
    set_reg0(MP_REG0_WAPI, 1);
    // Kinds other than pairwise and group are accepted and do nothing.
    wyn_oid_answer a = set(0xFF30000A, privset_wapi(7, 0));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 557u);
    // Keys of an algorithm the port does not take: the failure is the
    // answer, nothing counted as read.
    for (ULONG kind : {0u, 1u}) {
        a = set(0xFF30000A, privset_wapi(kind, 1));
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DATA) << kind;
        EXPECT_EQ(a.done, 0u) << kind;
    }
    EXPECT_EQ(adapter->WapiKeyIndex, 1u) << "the pairwise key's index is kept";
}

} // namespace
