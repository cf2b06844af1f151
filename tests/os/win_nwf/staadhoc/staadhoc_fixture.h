// The station port in ad hoc mode and with a network list, driven by the
// operating system's session on the registered miniport, against scripted
// ad hoc peers on the simulated air.
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_Nlo.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/control_usb.h"
#include "platform/nwifi_session.h"
#include "sim/sim_ibss.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/road_session.h"

namespace staadhoc_fixture {

constexpr NDIS_STATUS kAssocStart = 0x40030002;
constexpr NDIS_STATUS kAssocCompletion = 0x40030003;
constexpr NDIS_STATUS kConnStart = 0x40030004;
constexpr NDIS_STATUS kConnCompletion = 0x40030005;
constexpr NDIS_STATUS kRoamStart = 0x40030006;
constexpr NDIS_STATUS kRoamCompletion = 0x40030007;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr NDIS_STATUS kOffloadChanged = 0x40030023;
const char *const kSsid = "wyn-sim-adhoc";

inline ULONG at32(const std::vector<UCHAR> &b, size_t at)
{
    ULONG v = 0;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

} // namespace staadhoc_fixture

class StaAdHocTest : public PlatformTest {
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
        ASSERT_TRUE(wyn_road_bring_up(&road, &handle_)) << "the adapter did not come up";
        ASSERT_EQ(nwifi_session_open(&os, road.port->PortNumber), NDIS_STATUS_SUCCESS);
        os.guard_ms = 600000;
    }

    void TearDown() override
    {
        for (sim_ibss *p : peers)
            sim_ibss_stop_beacons(p);
        for (sim_ibss *p : peers)
            for (const std::string &v : sim_ibss_violations(p))
                ADD_FAILURE() << "a peer decoded a malformed frame: " << v;
        plat_clock_set_auto_advance(true);
        nwifi_session_close(&os);
        // The peers leave the air before it goes.
        for (sim_ibss *p : peers)
            sim_ibss_destroy(p);
        peers.clear();
        wyn_road_down(&road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }

    Sta11Port *sta() { return reinterpret_cast<Sta11Port *>(road.port); }

    sim_ibss *add_peer(const UCHAR mac[6], const UCHAR bssid[6], ULONGLONG ahead = 0, USHORT interval = 100,
                       UCHAR channel = 6, bool ht20 = false)
    {
        sim_ibss_config c;
        std::memcpy(c.mac, mac, 6);
        std::memcpy(c.bssid, bssid, 6);
        c.ssid = staadhoc_fixture::kSsid;
        c.channel = channel;
        c.tsf_ahead_us = ahead;
        c.beacon_interval = interval;
        c.ht20 = ht20;
        peers.push_back(sim_ibss_create(road.air, c));
        return peers.back();
    }

    // Until done() holds, the driver's threads and the clock moving on;
    // false after guardMs of platform time, or at a hang.
    template <typename Done> bool step_until(Done &&done, int guardMs = 60000)
    {
        return plat_wait_until(done, static_cast<ULONG>(guardMs), "the ad hoc network's state");
    }

    // Indications up to and including the first of `status`; the skipped
    // ones kept in `seen`.
    bool take(NDIS_STATUS status, nwifi_indication *out = nullptr)
    {
        nwifi_indication i;
        std::vector<nwifi_indication> skipped;
        const bool ok = nwifi_wait_indication(&os, status, &i, &skipped);
        for (nwifi_indication &k : skipped)
            seen.push_back(std::move(k));
        if (ok) {
            seen.push_back(i);
            if (out)
                *out = i;
        }
        return ok;
    }

    // The port's own scans over (the first check scan of the bring-up runs
    // on the station vap that the BSS type change replaces).
    bool scans_idle()
    {
        return step_until([&] {
            return !(sta()->Scan.ScanFlags.load() & (STA_SCAN_CHECK_WANTED | STA_SCAN_OS_SERVED | STA_SCAN_STARTED));
        });
    }
    // Independent BSS type and the SSID set.
    void become_adhoc()
    {
        ASSERT_TRUE(scans_idle()) << "the port's scan never ended";
        ASSERT_EQ(nwifi_set_bss_type(&os, nwifi::dot11_BSS_type_independent), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_set_desired_ssid(&os, reinterpret_cast<const UCHAR *>(staadhoc_fixture::kSsid),
                                         static_cast<ULONG>(std::strlen(staadhoc_fixture::kSsid))),
                  NDIS_STATUS_SUCCESS);
        // The scan-and-roam check stopped: its long ad hoc scans would hold
        // the radio through the connect (the tests scan themselves).
        Sta11StopScanning(road.port, 0, TRUE);
        ASSERT_TRUE(scans_idle()) << "the check's scan never ended";
    }

    // The ad hoc connect through the session; the connection's status.
    ULONG connect(UCHAR bssid[6])
    {
        ULONG connection = 99;
        const NDIS_STATUS st = nwifi_adhoc_connect(&os, reinterpret_cast<const UCHAR *>(staadhoc_fixture::kSsid),
                                                   static_cast<ULONG>(std::strlen(staadhoc_fixture::kSsid)), bssid,
                                                   &connection);
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS) << os.last_error;
        return connection;
    }

    ULONG adhoc_state() { return __atomic_load_n(&sta()->AdHoc.adhocState, __ATOMIC_ACQUIRE); }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_road_session road;
    nwifi_session os;
    std::vector<sim_ibss *> peers;
    std::vector<nwifi_indication> seen;
};
