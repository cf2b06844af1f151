// The soft AP end to end: the operating system's session switches the port
// to the extensible-AP mode, starts an open AP, and scripted stations on the
// simulated air authenticate and ask to associate; the OS decides on each
// from inside the request-received indication.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "platform/control.h"
#include "platform/control_usb.h"
#include "sim/sim_sta.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace ape2e {
namespace {

const char kSsid[] = "wyn-soft-ap";

class ApE2eTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        g_MpNdisMiniportDriverHandle = nullptr;
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        loaded_ = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        s.road.apcfg.ssid = "wyn-home";
        s.road.apcfg.channel = 1;
        ASSERT_TRUE(wyn_sta_os_up(&s, &handle_)) << "the adapter did not come up";
    }

    void TearDown() override
    {
        for (sim_sta *st : stations_) {
            for (const std::string &v : sim_sta_violations(st))
                ADD_FAILURE() << "station: " << v;
            sim_sta_destroy(st);
        }
        nwifi_session_close(&s.os);
        wyn_road_down(&s.road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }

    NDIS_STATUS set(NDIS_OID oid, std::vector<UCHAR> b)
    {
        return nwifi_oid(&s.os, NdisRequestSetInformation, oid, b.empty() ? nullptr : &b);
    }

    // The port as an open AP: mode, SSID, algorithms, start.
    void start_open_ap(nwifi_indication *adopted)
    {
        std::vector<UCHAR> mode(8, 0);
        const ULONG ap = 8; // extensible AP
        std::memcpy(&mode[4], &ap, 4);
        ASSERT_EQ(set(OID_DOT11_CURRENT_OPERATION_MODE, mode), NDIS_STATUS_SUCCESS) << s.os.last_error;
        ASSERT_EQ(nwifi_set_desired_ssid(&s.os, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1),
                  NDIS_STATUS_SUCCESS)
            << s.os.last_error;
        ASSERT_EQ(nwifi_set_auth_algorithm(&s.os, nwifi::DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_unicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_NONE), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_multicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_NONE), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set(OID_DOT11_START_AP_REQUEST, {}), NDIS_STATUS_SUCCESS) << s.os.last_error;
        ASSERT_TRUE(nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, adopted))
            << s.os.last_error;
        ASSERT_GE(adopted->buffer.size(), AP_FREQ_ADOPTED_SIZE);
    }

    sim_sta *station(UCHAR last, USHORT freq)
    {
        sim_sta_config c;
        c.mac[5] = last;
        std::memcpy(c.bssid, s.os.own_mac, 6);
        c.ssid = kSsid;
        c.freq = freq;
        sim_sta *st = sim_sta_create(s.road.air, c);
        stations_.push_back(st);
        return st;
    }

    bool wait(const std::function<bool()> &pred) { return plat_ndis_wait_until(pred, 60000); }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_sta_os s;
    std::vector<sim_sta *> stations_;
};

TEST_F(ApE2eTest, AStationTheOsDoesNotDecideOnIsRefused)
{
    nwifi_indication adopted;
    ASSERT_NO_FATAL_FAILURE(start_open_ap(&adopted));
    ULONG channel = 0;
    std::memcpy(&channel, &adopted.buffer[8], 4);
    ASSERT_TRUE(channel >= 1 && channel <= 13) << channel;
    sim_sta *st = station(0x61, static_cast<USHORT>(2407 + 5 * channel));
    sim_sta_auth(st);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).authenticated; }));
    sim_sta_assoc(st, false);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).assoc_responses > 0; }));
    EXPECT_NE(sim_sta_get_stats(st).assoc_status, 0) << "admitted without the OS's decision";
    nwifi_indication completion;
    ASSERT_TRUE(nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, &completion));
    ULONG status = 0;
    std::memcpy(&status, &completion.buffer[12], 4);
    EXPECT_NE(status, 0u);
}

} // namespace
} // namespace ape2e
