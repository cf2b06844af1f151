// The station settings of the registry reach the port: each value set in
// the stand-in's registry, or its default when it is out of its bounds.
#include <cstring>
#include <string>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "tools/wyn-sim/oid_adapter.h"
#include "tools/wyn-sim/road_session.h"

namespace {

class Sta44RegistryTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
    }

    void TearDown() override
    {
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_config_clear();
        WdfDriverTest::TearDown();
    }

    Sta11Port *sta() { return reinterpret_cast<Sta11Port *>(s.port); }

    wyn_road_session s;
    char handle_ = 0;
};

struct sta44_reg_row {
    const char *key;
    ULONG value;
    ULONG (*field)(Sta11Port *, MP_ADAPTER *);
    ULONG want;
};

ULONG sta44_adapter_scan_mode(Sta11Port *p, MP_ADAPTER *) { return p->Scan.AdapterScanMode; }
ULONG sta44_scan_period(Sta11Port *p, MP_ADAPTER *) { return p->Scan.ScanPeriod; }
ULONG sta44_link_speed_report(Sta11Port *p, MP_ADAPTER *) { return p->Scan.LinkSpeedReport; }
ULONG sta44_quality_map(Sta11Port *, MP_ADAPTER *a) { return a->LinkQualityMapB; }
ULONG sta44_internal_scan_mode(Sta11Port *p, MP_ADAPTER *) { return p->Scan.ScanMode; }
ULONG sta44_min_interval(Sta11Port *p, MP_ADAPTER *) { return p->Scan.MinScanInterval; }
ULONG sta44_neighbour_roaming(Sta11Port *, MP_ADAPTER *a) { return a->CcxNeighbourRoaming; }
ULONG sta44_vap_link_speed(Sta11Port *p, MP_ADAPTER *) { return p->Common.Vap ? p->Common.Vap->vap_rate_table : ~0u; }

const sta44_reg_row kSta44RegRows[] = {
    // The adapter's scan mode: no scans of its own, or periodic ones.
    {"noascan", 1, sta44_adapter_scan_mode, 0},
    {"noascan", 0, sta44_adapter_scan_mode, 2},
    {"noascan", 2, sta44_adapter_scan_mode, 2}, // out of bounds: the default
    // The scan period in seconds, 1 to 3600, default 60.
    {"maxScanInterval", 120, sta44_scan_period, 120},
    {"maxScanInterval", 3600, sta44_scan_period, 3600},
    {"maxScanInterval", 0, sta44_scan_period, 60},
    {"maxScanInterval", 3601, sta44_scan_period, 60},
    // The minimum scan interval, kept in milliseconds.
    {"scanTimeValid", 25, sta44_min_interval, 25000},
    {"scanTimeValid", 4000, sta44_min_interval, 10000},
    // The link-speed report switch.
    {"showDynamicTxRate", 1, sta44_link_speed_report, 1},
    {"showDynamicTxRate", 2, sta44_link_speed_report, 0},
    {"showDynamicTxRate", 1, sta44_vap_link_speed, 1}, // the port's first vap has it too
    // The link-quality mapping follows the USB device type.
    {"isFennet", 1, sta44_quality_map, 1},
    {"isFennet", 0, sta44_quality_map, 0},
    // The internal scan mode of the port's own scans, 0 to 4.
    {"internalScanMode", 3, sta44_internal_scan_mode, 3},
    {"internalScanMode", 5, sta44_internal_scan_mode, 0},
    // Roams may take their candidates from the CCX neighbour list.
    {"EnhanceCCXFastRoam", 1, sta44_neighbour_roaming, 1},
    {"EnhanceCCXFastRoam", 0, sta44_neighbour_roaming, 0},
    {"EnhanceCCXFastRoam", 2, sta44_neighbour_roaming, 0},
};

class Sta44RegistryRowTest : public Sta44RegistryTest, public ::testing::WithParamInterface<sta44_reg_row> {};

TEST_P(Sta44RegistryRowTest, SettingReachesThePort)
{
    const sta44_reg_row &r = GetParam();
    plat_config_set_int(r.key, r.value);
    ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
    EXPECT_EQ(r.field(sta(), s.adapter), r.want) << r.key << "=" << r.value;
}

INSTANTIATE_TEST_SUITE_P(Rows, Sta44RegistryRowTest, ::testing::ValuesIn(kSta44RegRows));

// With no registry values the defaults hold.
TEST_F(Sta44RegistryTest, DefaultsWithoutValues)
{
    ASSERT_TRUE(wyn_road_bring_up(&s, &handle_));
    EXPECT_EQ(sta()->Scan.AdapterScanMode, 2u);
    EXPECT_EQ(sta()->Scan.ScanPeriod, 60u);
    EXPECT_EQ(sta()->Scan.LinkSpeedReport, 0u);
    EXPECT_EQ(s.adapter->LinkQualityMapB, 0u);
}

// The adapter that scans nothing on its own refuses the operating
// system's scans too, and the refusal leaves no scan behind.
TEST_F(Sta44RegistryTest, NoAutoScanRefusesOsScans)
{
    plat_config_set_int("noascan", 1);
    ASSERT_TRUE(wyn_road_bring_up(&s, &handle_));
    // DOT11_SCAN_REQUEST_V2 for the wildcard SSID, auto scan type.
    std::vector<UCHAR> req(56 + 36, 0);
    auto put = [&](size_t at, ULONG v) { std::memcpy(req.data() + at, &v, 4); };
    put(0, 1);
    std::memset(req.data() + 4, 0xFF, 6);
    put(12, 3);
    put(24, 1);
    put(40, 36);
    put(48, 36);
    NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, s.port->PortNumber,
                                         req.data(), static_cast<ULONG>(req.size()));
    wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
    EXPECT_EQ(a.status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_EQ(sta()->Scan.ScanOutstanding, 0);
    EXPECT_EQ(sta()->Scan.OsScanRequestId, 0u);
}

} // namespace
