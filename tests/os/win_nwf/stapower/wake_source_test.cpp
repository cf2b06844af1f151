// Wake on WLAN end to end: the station's pattern handed to the chip at
// sleep, a frame from the access point that matches it wakes the device
// and the association goes on; the access point lost while asleep is
// reported at the wake-up as a disassociation, reason 7.
#include "os/win_nwf/stapower/stapower_fixture.h"
#include "sim/sim_wow.h"

namespace {

using namespace stapower_fixture;

NDIS_STATUS wake_source_set_power(MP_ADAPTER *adapter, ULONG state)
{
    ULONG read = 0, needed = 0;
    NDIS_STATUS st = MpSetPower(adapter, &state, sizeof state, &read, &needed);
    plat_usb_drain();
    return st;
}

TEST_F(StaPowerTest, TheChipWakesTheDeviceForAMatchedPatternOrALostLink)
{
    struct row {
        const char *what;
        USHORT etherType; // of the frame the access point sends while asleep
        bool loseLink;
        ULONG wakeStatus; // the lower MAC's, after the wake-up
        std::vector<ULONG> atWake;
    };
    const row rows[] = {
        {"a matching frame", 0x0800, false, 1, {}},
        {"a frame the pattern does not match", 0x86DD, false, 0, {}},
        {"the access point lost", 0x86DD, true, 8, {7}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wow_on();
        connect();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wyn_hw_wow_hw_capable(s.adapter->HwDevice)) << "the chip matches the hardware layout";
        // IPv4 broadcast (the access point holds unicast frames for a
        // dozing station): addresses, EtherType and the first payload byte.
        const UCHAR own[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        wol_bytes mask = wol_mask_first(15);
        mask[0] &= 0x3F; // the source address's first bytes are not looked at
        const wol_bytes pattern = wol_ether(own, 0x0800, {0x45});
        const wol_bytes request = wol_pattern_record(5, mask, pattern);
        // Group frames from the access point are not QoS data: the pattern
        // is given the form without the QoS field.
        ASSERT_EQ(wlan_set_param(s.vap, 26, 0), 0);
        ULONG read = 0, needed = 0;
        ASSERT_EQ(Sta11AddWolPatterns(s.port, const_cast<UCHAR *>(request.data()), ULONG(request.size()), &read,
                                      &needed),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(wake_source_set_power(s.adapter, MP_POWER_D3), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(sim_wow_armed(s.chip)) << "the chip was not armed; association " << sta()->associationState
                                           << ", lower MAC armed " << ((sc->sc_flags2 & WYN_F2_WOW_SLEEP) != 0);
        const UCHAR sa[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
        wol_bytes body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(r.etherType >> 8), UCHAR(r.etherType), 0x45, 0};
        const ULONG watched = sim_wow_data_watched();
        sim_ap_send_data(s.ap, own, sa, body, sim_ap_data_form{});
        ASSERT_TRUE(step_until([&] { return sim_wow_data_watched() > watched; })) << "the chip never saw the frame";
        if (r.loseLink) {
            EXPECT_TRUE(sim_wow_link_lost(s.chip));
        }
        ASSERT_EQ(wake_source_set_power(s.adapter, MP_POWER_D0), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(wyn_hw_wow_get_status(s.adapter->HwDevice), r.wakeStatus);
        EXPECT_EQ(disassociations(), r.atWake);
        EXPECT_FALSE(sim_wow_armed(s.chip)) << "the wake-up disarms the chip";
        ASSERT_EQ(Sta11RemoveWolPattern(s.port, 5), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(step_until([&] { return sta()->busyCount == 0 && sta()->connectionState == STA_CONN_NONE; }));
        StaClearLastConnectionContext(s.port);
        Port11StopVapBss(s.port, 8, TRUE);
    }
}

} // namespace
