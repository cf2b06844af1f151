// The adapter's run state, PHY list, link speeds, rate conversion, hooks
// and the OID permission check.
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"

namespace {

// Each of the first three rows pairs a flag with the one that ranks next, so the expected status
// shows which is tested first: low power beats paused, paused beats reset, reset beats halt.
// Surprise removal likewise beats the reserved flag. The radio flag alone gives only the general
// failure.
TEST(AdapterRunState, RefusalStatusFollowsItsOrder)
{
    struct {
        ULONG flags;
        NDIS_STATUS status;
    } rows[] = {
        {MP_ADAPTER_LOW_POWER | MP_ADAPTER_PAUSED, NDIS_STATUS_LOW_POWER_STATE},
        {MP_ADAPTER_PAUSED | MP_ADAPTER_RESET_IN_PROGRESS, NDIS_STATUS_PAUSED},
        {MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_HALT_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
        {MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_RESERVED_4, NDIS_STATUS_CLOSING},
        {MP_ADAPTER_HARDWARE_ERROR, NDIS_STATUS_CLOSING},
        {MP_ADAPTER_RESERVED_4, NDIS_STATUS_DEVICE_FAILED},
        {MP_ADAPTER_RADIO_OFF, NDIS_STATUS_FAILURE},
    };
    MP_ADAPTER adapter{};
    for (auto &r : rows) {
        adapter.Flags = r.flags;
        EXPECT_EQ(MpGetSendRefusalStatus(&adapter), r.status) << std::hex << r.flags;
    }
}

TEST(AdapterPhyList, HtModesShareOneId)
{
    MP_ADAPTER adapter{};
    // Ids are handed out in list order and a mode that shares an id takes no new one: 2 gets 0, 3
    // gets 1, and 7, 8 and 9 all get 2, so five modes make three PHYs.
    const ULONG modes[] = {2, 3, 7, 8, 9}; // 11b, 11g, three HT modes
    ASSERT_EQ(MpBuildPhyTables(&adapter, modes, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.PhyCount, 3u);
    EXPECT_EQ(adapter.PhyIdOfMode[2], 0);
    EXPECT_EQ(adapter.PhyIdOfMode[3], 1);
    for (ULONG m : {7u, 8u, 9u})
        EXPECT_EQ(adapter.PhyIdOfMode[m], 2);
    EXPECT_EQ(adapter.PhyTypes[0], 5u);
    EXPECT_EQ(adapter.PhyTypes[1], 6u);
    EXPECT_EQ(adapter.PhyTypes[2], 7u);
    // Ids start at 0, so -1 means no PHY is selected yet; the build has to write it, as the
    // adapter starts zeroed.
    EXPECT_EQ(adapter.CurrentPhyId, -1);
    EXPECT_EQ(MpPhyModeToPhyId(&adapter, 6), 1); // mode 6 answers with mode 3's id
}

TEST(PortDispatch, LinkSpeeds)
{
    // A speed below 1000 comes back unchanged with the top bit set as a marker; from 1000 on it is
    // divided by 1000 and the bit stays clear. 999 and 1000 pin the boundary.
    EXPECT_EQ(Port11LinkSpeed(500), 500u | 0x80000000u);
    EXPECT_EQ(Port11LinkSpeed(54000), 54u);
    EXPECT_EQ(Port11LinkSpeed(999), 999u | 0x80000000u);
    EXPECT_EQ(Port11LinkSpeed(1000), 1u);
}

// With table 1 a rate rounds up to the next one available, 1500 to 2000, and one above the top is
// cut to it, 60000 to 54000. Table 0 passes 1500 through. For HT the capability bits pick the
// rates: 100000 becomes 108000 with 0x02 but 120000 with 0x42.
TEST(BridgeRates, TxRateConversions)
{
    struct {
        ULONG r;
        UCHAR table;
        BOOLEAN ht;
        USHORT cap;
        ULONG want;
    } rows[] = {
        {1000, 1, FALSE, 0, 1000}, {1500, 1, FALSE, 0, 2000},       {60000, 1, FALSE, 0, 54000},
        {100000, 1, TRUE, 0x42, 120000}, {1500, 0, FALSE, 0, 1500}, {100000, 1, TRUE, 0x02, 108000},
        {7000, 1, TRUE, 0x20, 7200},  {999999, 1, TRUE, 0, 195000},
    };
    for (auto &r : rows)
        EXPECT_EQ(wyn_hw_convert_tx_rate(r.r, r.table, r.ht, r.cap), r.want) << r.r;
    // -1 is not passed through as a signal level, while -60 is.
    EXPECT_EQ(wyn_hw_bss_rssi_value(-1), 295);
    EXPECT_EQ(wyn_hw_bss_rssi_value(-60), -60);
}

TEST(AdapterHooks, ReferenceCountNeverGoesNegative)
{
    MP_ADAPTER adapter{};
    // A release without a matching reference is refused and leaves the count at 0.
    EXPECT_EQ(MpAdapterRefDec(&adapter), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(adapter.ExtRefCount, 0);
    MpAdapterRefInc(&adapter);
    EXPECT_EQ(MpAdapterRefDec(&adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.ExtRefCount, 0);
}

TEST(PortPermission, StateAndLength)
{
    MP_PORT port{};
    port.OpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    port.PortState = MP_PORT_OP_STATE;
    NDIS_OID_REQUEST r{};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_CURRENT_OPERATION_MODE;
    r.DATA.SET_INFORMATION.InformationBufferLength = 8;
    // The length of 8 is right, so only the port's state can cause this refusal; the same request
    // passes once the state is the initial one.
    EXPECT_EQ(Port11ValidateOidRequest(&port, &r), STATUS_INVALID_DEVICE_STATE);
    port.PortState = MP_PORT_INIT_STATE;
    EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_SUCCESS);
    r.DATA.SET_INFORMATION.InformationBufferLength = 7;
    EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, 8u);
    // The state still allows the OID here, so it is the request type that is refused.
    r.RequestType = NdisRequestMethod;
    r.DATA.METHOD_INFORMATION.Oid = OID_DOT11_CURRENT_OPERATION_MODE;
    EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_INVALID_OID);
    r.RequestType = NdisRequestQueryInformation;
    r.DATA.QUERY_INFORMATION.Oid = 0x12345678; // no row: its handler checks
    EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_SUCCESS);
}

TEST(PortAnswers, AuthAlgorithmFromTheVap)
{
    // Each row holds the two inputs and the expected answer. The second input decides only for 5
    // and 6: 5 gives 4 with 0x2 or 0x20 but 3 with 0x1. The unlisted value 9 falls back to 1.
    const ULONG rows[][3] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 2}, {3, 0, 1}, {5, 0x2, 4}, {5, 0x20, 4}, {5, 0x1, 3},
                             {6, 0x2, 7}, {6, 0x4, 6}, {7, 0, 0x80000001}, {9, 0, 1}};
    for (auto &r : rows)
        EXPECT_EQ(Port11MapAuthAlgorithm(r[0], r[1]), r[2]) << r[0] << "/" << r[1];
}

TEST(PortAnswers, OneEntryAlgorithmList)
{
    ULONG list[4] = {};
    // Both start at 9 so that the results prove the call wrote them, on failure too.
    ULONG written = 9, needed = 9;
    // One entry needs four ULONGs, 16 bytes. At 15 the entry is left out, yet the total in list[2]
    // still says that one exists.
    EXPECT_EQ(Port11QueryAlgorithmList(7, list, 15, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(list[1], 0u);
    EXPECT_EQ(list[2], 1u);
    ASSERT_EQ(Port11QueryAlgorithmList(7, list, 16, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(list[1], 1u);
    EXPECT_EQ(list[2], 1u);
    EXPECT_EQ(list[3], 7u);
}

} // namespace
