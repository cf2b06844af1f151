// The operating system's session on the miniport: wake-up patterns added,
// listed and removed through the power-management requests, and the device
// put to sleep and woken with wake on WLAN enabled or not.
#include "os/win_nwf/stapower/stapower_fixture.h"
#include "platform/nwifi_session.h"

namespace {

using namespace stapower_fixture;

class StaPowerSessionTest : public StaPowerTest {
protected:
    void SetUp() override
    {
        StaPowerTest::SetUp();
        if (HasFatalFailure())
            return;
        wow_on();
        // The session finds the miniport's handlers in its registration:
        // the ones the driver's entry registers.
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS mc{};
        mc.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
        mc.Header.Revision = 2;
        mc.Header.Size = 80;
        mc.MajorNdisVersion = 6;
        mc.MinorNdisVersion = 20;
        mc.OidRequestHandler = MPOidRequest;
        mc.SendNetBufferListsHandler = MPSendNetBufferLists;
        mc.ReturnNetBufferListsHandler = MPReturnNetBufferLists;
        ASSERT_EQ(NdisMRegisterMiniportDriver(&driver_, &path_, nullptr, &mc, &registration_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_session_open(&os, s.port->PortNumber), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        nwifi_session_close(&os);
        if (registration_)
            NdisMDeregisterMiniportDriver(registration_);
        StaPowerTest::TearDown();
    }

    NDIS_HANDLE registration_ = nullptr;

    nwifi_session os;
};

TEST_F(StaPowerSessionTest, PatternsRoundTripThroughTheSession)
{
    const UCHAR da[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const wol_bytes first = wol_ether(da, 0x0806);
    const wol_bytes second = wol_ether(s.port->CurrentMacAddress, 0x0800, {0x45, 0x00});
    ASSERT_EQ(nwifi_add_wol_pattern(&os, 11, wol_mask_first(14), first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nwifi_add_wol_pattern(&os, 12, wol_mask_first(16), second), NDIS_STATUS_SUCCESS);
    std::vector<nwifi_wol_pattern> list;
    ASSERT_EQ(nwifi_list_wol_patterns(&os, &list), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 11u);
    EXPECT_EQ(list[0].pattern, first);
    EXPECT_EQ(list[0].mask, wol_mask_first(14));
    EXPECT_EQ(list[1].id, 12u);
    EXPECT_EQ(list[1].pattern, second);
    EXPECT_EQ(nwifi_remove_wol_pattern(&os, 13), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(nwifi_remove_wol_pattern(&os, 11), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nwifi_list_wol_patterns(&os, &list), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 12u);
    ASSERT_EQ(nwifi_remove_wol_pattern(&os, 12), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nwifi_list_wol_patterns(&os, &list), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(list.empty());
}

// D3 and back with the station associated: with wake on WLAN the access
// point hears a null frame with the PM bit and the association outlives
// the sleep; without it the association is left with the OS's reason.
TEST_F(StaPowerSessionTest, SleepAndWakeWithAndWithoutWakeOnWlan)
{
    struct row {
        bool wow;
        std::vector<ULONG> indicated;
    };
    const row rows[] = {{true, {}}, {false, {7}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.wow ? "with wake on WLAN" : "without wake on WLAN");
        connect();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(nwifi_sleep(&os, r.wow), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(s.adapter->DevicePowerState, MP_POWER_D3);
        if (r.wow) {
            EXPECT_TRUE(step_until([&] { return nulls_heard(1) > 0; })) << "the access point was not told of the doze";
        } else {
            EXPECT_EQ(nulls_heard(1), 0u);
        }
        ASSERT_EQ(nwifi_wake(&os), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(s.adapter->DevicePowerState, MP_POWER_D0);
        EXPECT_EQ(disassociations(), r.indicated);
        if (r.wow) {
            EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
        }
        ASSERT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(step_until([&] { return sta()->busyCount == 0 && sta()->connectionState == STA_CONN_NONE; }));
        StaClearLastConnectionContext(s.port);
        Port11StopVapBss(s.port, 8, TRUE);
    }
}

} // namespace
