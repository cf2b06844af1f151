// Private sets: length and value rules, one row per case; the WAPI key and
// the forced power save report what really happened.
#include "privoid_fixture.h"
#include "lmac/dev/wyn_antcfg.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_app_ie.h"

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
        r[9 + i] = UCHAR(0x22 + i);
    put32(r, 21, keyLength);
    put32(r, 281, micLength);
    r.resize(size);
    return r;
}

// A vendor element blob head {kind, offset, size}, the buffer `length` long.
bytes privset_blob(ULONG offset, ULONG size, ULONG length)
{
    bytes r(length, 0);
    put32(r, 4, offset);
    put32(r, 8, size);
    for (ULONG i = 12; i < length; ++i)
        r[i] = UCHAR(i);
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
        {"vendor blob, short head", 0xFF000060, bytes(11, 0), NDIS_STATUS_BUFFER_OVERFLOW, 12},
        {"vendor blob past the buffer", 0xFF000060, privset_blob(12, 5, 16), STATUS_INSUFFICIENT_RESOURCES, 0},
        {"vendor blob whose end wraps", 0xFF000060, privset_blob(8, 0xFFFFFFFC, 16), STATUS_INSUFFICIENT_RESOURCES,
         0},
        {"vendor blob offset past the buffer", 0xFF000060, privset_blob(0xFFFFFFF0, 0x20, 16),
         STATUS_INSUFFICIENT_RESOURCES, 0},
        {"vap extension, short", 0xFFA30010, bytes(2, 0), NDIS_STATUS_BUFFER_OVERFLOW, 3},
        {"AMP start, short", 0xFF800005, bytes(39, 0), NDIS_STATUS_BUFFER_OVERFLOW, 40},
        {"AMP start without an AMP port", 0xFF800005, bytes(40, 0), STATUS_INVALID_DEVICE_STATE, 0},
        {"AMP disconnect", 0xFF800006, {}, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"AMP peer connect, short", 0xFF800007, bytes(6, 0), NDIS_STATUS_BUFFER_OVERFLOW, 7},
        {"AMP peer connect outside OP", 0xFF800007, bytes(7, 0), STATUS_INVALID_DEVICE_STATE, 0},
        {"AMP peer disconnect, short", 0xFF800008, bytes(5, 0), NDIS_STATUS_BUFFER_OVERFLOW, 6},
        {"AMP peer disconnect outside OP", 0xFF800008, bytes(6, 0), STATUS_INVALID_DEVICE_STATE, 0},
        {"AMP peer node value, short", 0xFF80000B, bytes(6, 0), NDIS_STATUS_BUFFER_OVERFLOW, 7},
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

// The antenna training's two requests reach it: the state reply, a fixed
// configuration (event 15) that freezes it, a restart (event 10).
TEST_F(PrivSetTest, AntennaTrainingAnswersThroughItsRequests)
{
    sc->sc_antcfg_flag = 1;
    ASSERT_EQ(wyn_antcfg_attach(sc), 0);
    wyn_oid_answer a = query(0xFFA30011, 64);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 24u);
    EXPECT_EQ(le32(a.bytes, 0), 1u) << "training exists";
    EXPECT_EQ(le32(a.bytes, 4), 0u) << "idle";
    bytes fixed(13, 0);
    put32(fixed, 0, 15);
    fixed[4] = 2;  // main LNA
    fixed[8] = 4;  // receive switch
    fixed[12] = 1; // transmit switch
    EXPECT_EQ(set(0xFFA30012, fixed).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sc->sc_antcfg->mode, 15);
    EXPECT_EQ(sc->sc_antcfg->fixed[0], 2);
    EXPECT_EQ(sc->sc_antcfg->fixed[3], 4);
    EXPECT_EQ(sc->sc_antcfg->fixed[4], 1);
    EXPECT_EQ(set(0xFFA30012, u32(10)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sc->sc_antcfg->mode, 10);
    a = query(0xFFA30011, 64);
    EXPECT_EQ(le32(a.bytes, 4), 1u) << "monitoring after the restart";
    wyn_antcfg_detach(sc);
    sc->sc_antcfg_flag = 0;
}

TEST_F(PrivSetTest, StationRecordsOfTheCompanion)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    wyn_oid_answer a = set(0xFF000060, privset_blob(12, 4, 16));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 16u);
    ASSERT_EQ(sta->privateAssocIesLength, 4u);
    EXPECT_EQ(0, std::memcmp(sta->privateAssocIes, (bytes{12, 13, 14, 15}).data(), 4));
    // A refused blob keeps the stored one and reads only the head.
    a = set(0xFF000060, privset_blob(12, 5, 16));
    EXPECT_EQ(a.done, 12u);
    EXPECT_EQ(sta->privateAssocIesLength, 4u);
    EXPECT_EQ(set(0xFF000060, privset_blob(12, 0, 12)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->privateAssocIes, nullptr) << "size 0 drops the blob";
    // One left stored goes with the port (the fixture checks for leaks).
    ASSERT_EQ(set(0xFF000060, privset_blob(12, 4, 16)).status, NDIS_STATUS_SUCCESS);

    // The vap extension record: value, byte, set mark; a short buffer
    // clears only its flag byte.
    a = set(0xFFA30010, {0x34, 0x12, 7});
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 3u);
    ASSERT_NE(port0->PrivateExtension, nullptr);
    EXPECT_EQ(bytes(port0->PrivateExtension, port0->PrivateExtension + 5), (bytes{0x34, 0x12, 7, 1, 0}));
    port0->PrivateExtension[4] = 9;
    EXPECT_EQ(set(0xFFA30010, {1}).status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes(port0->PrivateExtension, port0->PrivateExtension + 5), (bytes{0x34, 0x12, 7, 1, 0}));

    // The private radio-off mark follows the first byte; an empty buffer
    // leaves it and gets the power handler's answer.
    struct row {
        bytes in;
        UCHAR mark;
    } rows[] = {{{0}, 1}, {{}, 1}, {{1}, 0}, {{}, 0}};
    for (const row &r : rows) {
        a = set(0xFF500016, r.in);
        EXPECT_EQ(port0->PrivateRadioOff, r.mark) << r.in.size();
        if (r.in.empty()) {
            EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
            EXPECT_EQ(a.needed, 1u);
        }
    }
}

// Application elements go on the port's own handle on its vap, per frame
// type; a refused frame type changes nothing; one left set goes with the
// port (the fixture checks for leaks).
TEST_F(PrivSetTest, ApplicationElementsGoOnThePortsHandle)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    const ieee80211_app_ie_list &probe = vap->vap_ie_store.applist[IEEE80211_FRAME_INDEX_PROBE_REQ];
    const USHORT before = probe.total;
    auto request = [](UCHAR type, bytes ie) {
        bytes b(8, 0);
        b[6] = type;
        b[7] = UCHAR(ie.size());
        b.reserve(b.size() + ie.size());
        b.insert(b.end(), ie.begin(), ie.end());
        return b;
    };
    const bytes ie = {221, 4, 0x00, 0x50, 0xF2, 9};
    wyn_oid_answer a = set(0xFFA3000F, request(IEEE80211_FRAME_INDEX_PROBE_REQ, ie));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 9u);
    ASSERT_NE(port0->PrivateAppIe, nullptr);
    EXPECT_EQ(probe.total, before + ie.size());
    ASSERT_NE(probe.head, nullptr);
    EXPECT_EQ(bytes(probe.head->buf, probe.head->buf + probe.head->length), ie);

    EXPECT_EQ(set(0xFFA3000F, request(6, ie)).status, NDIS_STATUS_INVALID_DATA) << "no frame type 6";
    EXPECT_EQ(probe.total, before + ie.size());
    // Length 0 takes the element off; the same handle takes it again. The
    // request is then just its eight-byte head: no more is read than that.
    a = set(0xFFA3000F, request(IEEE80211_FRAME_INDEX_PROBE_REQ, {}));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 8u);
    EXPECT_EQ(probe.total, before);
    wlan_mlme_app_ie_t handle = port0->PrivateAppIe;
    EXPECT_EQ(set(0xFFA3000F, request(IEEE80211_FRAME_INDEX_ASSOC_REQ, ie)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->PrivateAppIe, handle);
    EXPECT_EQ(vap->vap_ie_store.applist[IEEE80211_FRAME_INDEX_ASSOC_REQ].total, ie.size());
}

TEST_F(PrivSetTest, ForcedPowerSaveReportsThePortsAnswer)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    wyn_oid_answer a = set(0xFF100102, {1});
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->Settings.forcedPowerSave, 1u);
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
