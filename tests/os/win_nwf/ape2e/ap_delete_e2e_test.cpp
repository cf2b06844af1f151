// The soft AP's vap going away with its port: the operating system turns the
// port back to a station while a station is associated, and the access
// point's vap (its BSS node, the station's node and the beacon with them)
// is freed then, not kept until Halt.
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/control.h"
#include "platform/control_usb.h"
#include "platform/nwifi_session_ap.h"
#include "sim/sim_sta.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/sta_os_session.h"
#include "umac/ieee80211.h"

namespace ape2e_delete {
namespace {

// Loads the driver on the simulated platform, runs it as an open soft AP with one associated
// station, then resets it and sets the mode back to extensible station. A device event handler
// notes the owner of each freed vap in g_freed, and the test looks there for the AP port's pointer
// as soon as the mode request returns. TearDown undoes the set-up step by step, guided by flags
// that tell how far the test got.
const char kSsid[] = "wyn-soft-ap";

// The owners (ports) of the vaps freed, in order.
std::mutex g_lock;
// The pointers serve only for comparison and are not dereferenced, since a port may be gone by the
// time its entry is read.
std::vector<PVOID> g_freed;
void on_vap_freed(PVOID, ieee80211com *, PVOID owner, int)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_freed.push_back(owner);
}
std::vector<PVOID> freed()
{
    // Returns a copy, so the caller can search it without holding the lock while the handler may
    // still add entries.
    std::lock_guard<std::mutex> g(g_lock);
    return g_freed;
}

class ApDeleteE2eTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        g_MpNdisMiniportDriverHandle = nullptr;
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        // Set only after DriverEntry succeeded, so TearDown does not unload a driver that never
        // loaded.
        loaded_ = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        s.road.apcfg.ssid = "wyn-home";
        s.road.apcfg.channel = 1;
        ASSERT_TRUE(wyn_sta_os_up(&s, &handle_)) << "the adapter did not come up";
        ic_ = s.road.port->Ic;
        ASSERT_NE(ic_, nullptr);
    }

    void TearDown() override
    {
        // Unregistered first, while ic_ still exists and before the adapter goes down, with the
        // same context and table as at registration.
        if (registered_)
            ieee80211_device_unregister_event_handler(ic_, this, &kEvents);
        for (sim_sta *st : stations_) {
            // A station's violations must be read before it is destroyed, and the stations go
            // before the road whose air they were created on.
            for (const std::string &v : sim_sta_violations(st))
                ADD_FAILURE() << "station: " << v;
            sim_sta_destroy(st);
        }
        if (opened_)
            nwifi_ap_close(&ap);
        nwifi_session_close(&s.os);
        wyn_road_down(&s.road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }

    sim_sta *station(UCHAR last)
    {
        sim_sta_config c;
        c.mac[5] = last;
        std::memcpy(c.bssid, s.os.own_mac, 6);
        c.ssid = kSsid;
        // Turns a 2.4 GHz channel into its centre frequency: channel 1 gives 2412, channel 6 gives
        // 2437. nwifi_ap_start fills in channel_, so stations are created after it.
        c.freq = static_cast<USHORT>(2407 + 5 * channel_);
        sim_sta *st = sim_sta_create(s.road.air, c);
        stations_.push_back(st);
        return st;
    }

    bool wait(const std::function<bool()> &pred) { return plat_ndis_wait_until(pred, 60000); }

    // Static, so registering and unregistering pass the same address and the table outlives the
    // fixture.
    static constexpr ieee80211_device_event_handler_table kEvents{on_vap_freed};
    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    // Lengths are in bytes: three 2-byte characters make 6, and the terminator brings the buffer
    // to 8.
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_sta_os s;
    std::vector<sim_sta *> stations_;
    nwifi_ap ap;
    bool opened_ = false;
    bool registered_ = false;
    ieee80211com *ic_ = nullptr;
    ULONG channel_ = 0;
};

TEST_F(ApDeleteE2eTest, TheAccessPointsVapIsFreedWhenItsPortTurnsBackToAStation)
{
    // The operating system takes every station.
    const nwifi_ap_decider accept = [](const nwifi_ap_request &, void *) -> USHORT { return 0; };
    ASSERT_EQ(nwifi_ap_open(&ap, &s.os, accept, this), NDIS_STATUS_SUCCESS);
    opened_ = true;
    // The size less one leaves out the terminating zero, so the SSID is 11 bytes.
    ASSERT_EQ(nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, false, &channel_),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    sim_sta *st = station(1);
    sim_sta_auth(st);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).authenticated; })) << "no authentication";
    sim_sta_assoc(st, false);
    ASSERT_TRUE(wait([&] { return sim_sta_get_stats(st).assoc_responses > 0; })) << "no answer";
    ASSERT_EQ(sim_sta_get_stats(st).assoc_status, 0u) << "the station is associated";

    {
        std::lock_guard<std::mutex> g(g_lock);
        g_freed.clear();
    }
    // Kept from before the switch as the key to look for in g_freed; the port list is read afresh
    // afterwards.
    MP_PORT *apPort = s.road.adapter->PortList[0];
    ASSERT_NE(apPort, nullptr);
    ASSERT_EQ(apPort->PortType, static_cast<ULONG>(MP_PORT_TYPE_EXTAP));
    ASSERT_NE(apPort->Vap, nullptr);
    // Registered only now, so frees during start-up and association are not recorded.
    ASSERT_EQ(wlan_device_register_event_handler(ic_, this, &kEvents), STATUS_SUCCESS);
    registered_ = true;
    plat_dbg_clear();
    // The port's vap is freed before the mode change completes, or the
    // change waits for it; a minute is far past the wait's first report.
    s.os.guard_ms = 60000;
    // As the operating system leaves the role: a reset, then the mode.
    ASSERT_EQ(nwifi_ap_stop(&ap), NDIS_STATUS_SUCCESS) << s.os.last_error;
    // The mode value sits in the second ULONG, at bytes 4 to 7; the first stays zero.
    std::vector<UCHAR> mode(8, 0);
    const ULONG sta = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    std::memcpy(&mode[4], &sta, 4);
    ASSERT_EQ(nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, &mode),
              NDIS_STATUS_SUCCESS)
        << s.os.last_error;
    // Read without waiting: the vap must already be freed when the mode request completes.
    const std::vector<PVOID> gone = freed();
    // Searched and not compared as a whole, because other vaps may be freed during the switch too.
    EXPECT_NE(std::find(gone.begin(), gone.end(), apPort), gone.end()) << "the access point's vap is kept";
    ASSERT_NE(s.road.adapter->PortList[0], nullptr);
    EXPECT_EQ(s.road.adapter->PortList[0]->PortType, static_cast<ULONG>(MP_PORT_TYPE_EXTSTA));
    EXPECT_NE(s.road.adapter->PortList[0]->Vap, nullptr) << "the station port has its vap";
    for (const std::string &line : plat_dbg_texts())
        EXPECT_EQ(line.find("is not freed"), std::string::npos) << line;
}

} // namespace
} // namespace ape2e_delete
