// The device's sleep (D3) and wake (D0) through the power request, with the
// station associated: with wake on WLAN the access point is told that the
// station dozes and the association outlives the sleep; without it the
// association is left and the reconnect follows the wake; a link lost
// while asleep is left at the wake, reason 7.
#include "os/win_nwf/stapower/stapower_fixture.h"
#include "sim/sim_wow.h"

namespace {

using staport_fixture::heard_starting;

NDIS_STATUS stapower_set_power(MP_ADAPTER *adapter, ULONG state)
{
    ULONG read = 0, needed = 0;
    NDIS_STATUS st = MpSetPower(adapter, &state, sizeof state, &read, &needed);
    plat_usb_drain();
    return st;
}

TEST_F(StaPowerTest, DeviceSleepsAndWakesWithAndWithoutWakeOnWlan)
{
    struct row {
        const char *what;
        bool wow;
        ULONG wakeStatus;
        std::vector<ULONG> atSleep;
        std::vector<ULONG> atWake;
    };
    const row rows[] = {
        {"without wake on WLAN", false, 0, {7}, {}},
        {"with wake on WLAN", true, 1, {}, {}},
        {"with wake on WLAN, the link lost while asleep", true, 8, {}, {7}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.wow)
            wow_on();
        else
            sc->sc_flags2 &= ~WOW_FLAGS;
        connect();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(stapower_set_power(s.adapter, MP_POWER_D3), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(s.adapter->DevicePowerState, MP_POWER_D3);
        EXPECT_EQ(disassociations(), r.atSleep);
        if (r.wow) {
            EXPECT_TRUE(step_until([&] { return nulls_heard(1) > 0; })) << "the access point was not told of the doze";
            EXPECT_EQ(nulls_heard(1), 1u);
            EXPECT_EQ(heard_starting(s.ap, "disassoc"), 0u);
            EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
        } else {
            EXPECT_EQ(heard_starting(s.ap, "disassoc reason 8"), 1u);
            EXPECT_EQ(nulls_heard(1), 0u);
        }
        // The chip's own report: its beacon-miss wake.
        if (r.wakeStatus == 8) {
            EXPECT_TRUE(sim_wow_link_lost(s.chip));
        }
        ASSERT_EQ(stapower_set_power(s.adapter, MP_POWER_D0), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(s.adapter->DevicePowerState, MP_POWER_D0);
        std::vector<ULONG> all = r.atSleep;
        all.insert(all.end(), r.atWake.begin(), r.atWake.end());
        EXPECT_EQ(disassociations(), all);
        ASSERT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(step_until([&] { return sta()->busyCount == 0 && sta()->connectionState == STA_CONN_NONE; }));
        StaClearLastConnectionContext(s.port);
        Port11StopVapBss(s.port, 8, TRUE);
    }
}

} // namespace
