// The station's scan-and-roam decision, its threshold table and the OS scan
// gating, on a station port object of its own (no vap: a scan that passes
// the gates reaches the scheduler's refusal), and the cancel-and-wait limit
// on the platform clock.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/control.h"
#include "support/platform_fixture.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_var.h"

namespace sta_scan_check {

class StaScanCheckTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        adapter = std::make_unique<MP_ADAPTER>();
        adapter->RadioOn = 1;
        NdisAllocateSpinLock(&adapter->AdapterLock);
        ic = std::make_unique<ieee80211com>();
        ic->ic_curchan = &chan;
        sp = std::make_unique<MP_STA_PORT>();
        port = &sp->Common;
        port->PortType = MP_PORT_TYPE_EXTSTA;
        port->Adapter = adapter.get();
        port->Ic = ic.get();
        adapter->PortList[0] = port;
        adapter->NumberOfPorts = 1;
        sp->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
        NdisAllocateSpinLock(&sp->connectionLock);
        b = &sp->Scan;
        b->ScanPeriod = 6; // 3 ticks
        b->AdapterScanMode = 2;
        b->RoamBackoff = 1;
        b->MinScanInterval = 60000;
    }

    void connect(ULONG connectState, ULONG assocState)
    {
        sp->connectionState = connectState;
        sp->associationState = assocState;
    }

    std::unique_ptr<MP_ADAPTER> adapter;
    std::unique_ptr<ieee80211com> ic;
    ieee80211_channel chan{};
    std::unique_ptr<MP_STA_PORT> sp;
    MP_PORT *port = nullptr;
    STA_SCAN_BLOCK *b = nullptr;
};

// The entry by roaming level and channel kind.
TEST_F(StaScanCheckTest, ThresholdEntryByLevelAndChannel)
{
    struct row {
        const char *name;
        ULONG level;
        ULONG flags;
        LONG rssi;
        ULONG rate;
        ULONG flag;
    };
    const row rows[] = {
        {"5 GHz OFDM+HT takes the first test", 3, 0x140 | 0x10000, 24, 24000, 0},
        {"5 GHz HT", 3, 0x100 | 0x10000, 24, 12000, 0},
        {"2.4 GHz CCK", 3, 0xA0, 24, 5000, 0},
        {"2.4 GHz OFDM", 4, 0xC0, 30, 36000, 1},
        {"2.4 GHz HT", 5, 0x80 | 0x20000, 37, 75000, 1},
        {"turbo 5 GHz", 1, 0x150, 7, 6000, 0},
        {"nothing known", 2, 0, 14, 12000, 0},
        {"level 0 is level 3", 0, 0x80 | 0x10000, 24, 24000, 0},
        {"level 7 is level 3", 7, 0xA0, 24, 5000, 0},
        {"level 6: default custom row", 6, 0x80 | 0x10000, 24, 54000, 0},
        {"level 6: 5 GHz HT", 6, 0x100 | 0x40000, 24, 12000, 0},
    };
    // The default custom row as the port's creation leaves it.
    const ULONG defaults[6] = {24, 24, 24, 12000, 24000, 5000};
    StaSetCustomRoamThresholds(port, defaults);
    b->CustomThresholds[3].Rate = 54000;
    b->CustomThresholds[4].Rate = 24000;
    b->CustomThresholds[6].Rate = 68000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        b->RoamingLevel = r.level;
        chan.chan_flags = r.flags;
        const STA_ROAM_THRESHOLD *e = StaGetRoamThresholdEntry(port);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->RssiThreshold, r.rssi);
        EXPECT_EQ(e->Rate, r.rate);
        EXPECT_EQ(e->Flag, r.flag);
    }
    // Custom values: A/D for 5 GHz, B/E for 2.4 GHz OFDM and HT, C/F for CCK.
    const ULONG custom[6] = {10, 11, 12, 1000, 2000, 3000};
    StaSetCustomRoamThresholds(port, custom);
    b->RoamingLevel = 6;
    const struct {
        ULONG flags;
        LONG rssi;
        ULONG rate;
    } custRows[] = {{0x140, 10, 1000}, {0x100 | 0x10000, 10, 1000}, {0xA0, 12, 3000}, {0xC0, 11, 2000},
                    {0x80 | 0x10000, 11, 2000}};
    for (const auto &r : custRows) {
        chan.chan_flags = r.flags;
        EXPECT_EQ(StaGetRoamThresholdEntry(port)->RssiThreshold, r.rssi) << r.flags;
        EXPECT_EQ(StaGetRoamThresholdEntry(port)->Rate, r.rate) << r.flags;
    }
}

// The reasons in their order; a link without a measurement (no vap here:
// the lower MAC answers "no value") counts as good: no low-quality roam.
TEST_F(StaScanCheckTest, DecisionReasonsInOrder)
{
    struct row {
        const char *name;
        ULONG connectState, assocState;
        UCHAR beaconLost, roamWhileConnected;
        UCHAR result, required, linkLoss, notAssociated;
        ULONG urgency;
    };
    chan.chan_flags = 0xC0;
    b->RoamingLevel = 4; // urgent entries
    // As the tick does before its decision.
    StaSampleLinkRssi(port);
    const row rows[] = {
        {"connecting without association", 2, 0, 1, 1, 1, 1, 0, 1, 1},
        {"beacon loss beats link quality", 3, 11, 1, 1, 1, 1, 1, 0, 1},
        {"no RSSI value is a good link", 3, 11, 0, 1, 0, 0, 0, 0, 0},
        {"roaming while connected off", 3, 11, 0, 0, 0, 0, 0, 0, 0},
        {"idle", 0, 0, 0, 1, 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        connect(r.connectState, r.assocState);
        b->BeaconLost = r.beaconLost;
        b->RoamWhileConnected = r.roamWhileConnected;
        b->ScanCheckTicks = 0;
        b->PeriodicScan = 0;
        EXPECT_EQ(StaScanRoamRequired(port), r.result);
        EXPECT_EQ(b->RoamRequired, r.required);
        EXPECT_EQ(b->RoamForLinkLoss, r.linkLoss);
        EXPECT_EQ(b->RoamNotAssociated, r.notAssociated);
        EXPECT_EQ(b->RoamUrgency, r.urgency);
    }
}

// Periodic ticks count only in scan mode 2 with the switch and the radio
// on; when the period is reached and no scan is wanted the count restarts.
TEST_F(StaScanCheckTest, PeriodicTicks)
{
    connect(0, 0);
    plat_clock_advance_ms(1000);
    b->LastFullScanTime = OS_GET_UPTIME_MS(); // the minimum interval has not passed
    struct row {
        const char *name;
        ULONG scanMode;
        UCHAR periodic, radio;
        ULONG opMode;
        UCHAR results[3];
        ULONG ticksAfter;
    };
    const row rows[] = {
        {"counted", 2, 1, 1, 0, {0, 0, 1}, 3},
        {"scan mode 1", 1, 1, 1, 0, {0, 0, 0}, 0},
        {"switch off", 2, 0, 1, 0, {0, 0, 0}, 0},
        {"radio off", 2, 1, 0, 0, {0, 0, 0}, 0},
        {"network monitor: restarts", 2, 1, 1, 0x80000000, {0, 0, 0}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        b->AdapterScanMode = r.scanMode;
        b->PeriodicScan = r.periodic;
        adapter->RadioOn = r.radio;
        port->OpMode = r.opMode;
        b->ScanCheckTicks = 0;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(StaScanRoamRequired(port), r.results[i]) << "tick " << i + 1;
        EXPECT_EQ(b->ScanCheckTicks, r.ticksAfter);
        EXPECT_EQ(b->RoamRequired, 0);
    }
}

TEST_F(StaScanCheckTest, LinkQualityMappings)
{
    struct row {
        LONG x;
        ULONG a, b;
    };
    const row rows[] = {{-2, 0, 0},   {-1, 2, 2},   {7, 18, 18},  {8, 26, 32},   {12, 34, 40},
                        {13, 36, 46}, {39, 88, 98}, {40, 90, 100}, {44, 98, 100}, {45, 100, 100}};
    for (const row &r : rows) {
        EXPECT_EQ(StaLinkQualityFromSnr(r.x), r.a) << r.x;
        EXPECT_EQ(StaLinkQualityFromSnrAlt(r.x), r.b) << r.x;
    }
}

TEST_F(StaScanCheckTest, BackoffDoublesAndWraps)
{
    const ULONG seen[] = {2, 4, 8, 16, 32, 64, 1, 2};
    for (ULONG v : seen) {
        b->BeaconLost = 1;
        StaRoamBackoff(port, TRUE);
        EXPECT_EQ(b->RoamBackoff, v);
        EXPECT_EQ(b->BeaconLost, 0);
    }
    StaRoamBackoff(port, FALSE);
    EXPECT_EQ(b->RoamBackoff, 2u);
}

// The OS scan gates; a request that passes them reaches the scheduler,
// which has no vap here and refuses, and the refusal clears the flags.
TEST_F(StaScanCheckTest, OsScanGates)
{
    struct row {
        const char *name;
        ULONG scanType;
        ULONG adapterScanMode;
        ULONG connectState, assocState;
        UCHAR roamWhileConnected;
        ULONG flags;
        ULONG urgency;
        NDIS_STATUS status;
    };
    const NDIS_STATUS IN_USE = NDIS_STATUS_DOT11_MEDIA_IN_USE, PASSED = NDIS_STATUS_INVALID_DATA;
    const row rows[] = {
        {"idle passes", 1, 2, 0, 0, 0, 0, 0, PASSED},
        {"OS scan already served", 1, 2, 0, 0, 0, STA_SCAN_OS_SERVED, 0, IN_USE},
        {"scan mode 0", 0x80000001u, 0, 0, 0, 0, 0, 0, IN_USE},
        {"scan mode 1 unforced", 1, 1, 0, 0, 0, 0, 0, IN_USE},
        {"scan mode 1 forced", 0x80000001u, 1, 0, 0, 0, 0, 0, PASSED},
        {"connected, no roaming while connected", 1, 2, 3, 11, 0, 0, 0, IN_USE},
        {"connected, roaming while connected", 1, 2, 3, 11, 1, 0, 0, PASSED},
        {"connecting unforced", 1, 2, 2, 5, 0, 0, 0, IN_USE},
        {"connecting forced", 0x80000001u, 2, 2, 5, 0, 0, 0, PASSED},
        {"urgent check scan, unforced", 1, 2, 0, 0, 0, STA_SCAN_CHECK_WANTED, 1, IN_USE},
    };
    std::vector<UCHAR> req(56 + 36, 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::memcpy(req.data() + 12, &r.scanType, 4);
        b->AdapterScanMode = r.adapterScanMode;
        connect(r.connectState, r.assocState);
        b->RoamWhileConnected = r.roamWhileConnected;
        b->ScanFlags = r.flags;
        b->RoamUrgency = r.urgency;
        EXPECT_EQ(Sta11ScanRequest(port, 0, 5, req.data(), ULONG(req.size()), 0), r.status);
        EXPECT_EQ(b->ScanFlags & STA_SCAN_OS_HANDED, 0u);
        EXPECT_EQ(b->ScanFlags & STA_SCAN_OS_SERVED, r.flags & STA_SCAN_OS_SERVED);
        EXPECT_EQ(b->ScanOutstanding, 0);
        EXPECT_EQ(b->OsScanRequestId, 0u);
    }
}

// A scan that stays flagged as running is given up after 5 s of platform
// time, and the wait says so.
TEST_F(StaScanCheckTest, CancelAndWaitGivesUpAfterFiveSeconds)
{
    plat_clock_set_auto_advance(true);
    b->ScanFlags = STA_SCAN_OS_SERVED;
    const ULONGLONG start = OS_GET_UPTIME_MS();
    EXPECT_EQ(StaCancelScansAndWait(port, STA_CANCEL_OS_SCAN), STATUS_TIMEOUT);
    const ULONGLONG waited = OS_GET_UPTIME_MS() - start;
    EXPECT_GE(waited, STA_CANCEL_WAIT_LIMIT_MS);
    EXPECT_LT(waited, STA_CANCEL_WAIT_LIMIT_MS + 2 * STA_CANCEL_WAIT_STEP_MS);
    // Nothing selected that runs: no wait at all.
    const ULONGLONG again = OS_GET_UPTIME_MS();
    EXPECT_EQ(StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(OS_GET_UPTIME_MS(), again);
}

} // namespace sta_scan_check

namespace sta_scan_check {

// Roam at once from the table, or scan first: by the last connection, a
// quick re-check, the age of the last full scan and the urgency.
TEST_F(StaScanCheckTest, RoamWithoutScanOrScanFirst)
{
    plat_clock_advance_ms(100000);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    b->ScanPeriod = 60;
    struct row {
        const char *name;
        USHORT lastKind;
        ULONG flags;
        ULONG urgency;
        ULONG backoff;
        ULONGLONG scanAgeMs;
        BOOLEAN roamNow;
    };
    const row rows[] = {
        {"last connection held", 1, STA_SCAN_QUICK_RECHECK, 1, 1, 90000, TRUE},
        {"quick re-check asked", 0, STA_SCAN_QUICK_RECHECK, 0, 1, 1000, FALSE},
        {"fast reconnect scan required", 2, 0, 0, 1, 1000, FALSE},
        {"young scan, not urgent", 0, 0, 0, 1, 10000, TRUE},
        {"young scan, urgent, no better candidate", 0, 0, 1, 1, 10000, FALSE},
        {"old scan, not urgent", 0, 0, 0, 1, 90000, FALSE},
        {"old scan but inside the back-off", 0, 0, 1, 70, 65000, FALSE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sp->StaLastConnectionContext.lastConnectionKind = r.lastKind;
        b->ScanFlags = r.flags;
        b->RoamUrgency = r.urgency;
        b->RoamBackoff = r.backoff;
        b->LastFullScanTime = now - r.scanAgeMs;
        StaLockConnection(port);
        EXPECT_EQ(StaRoamWithoutScan(port), r.roamNow);
        StaUnlockConnection(port);
    }
}

} // namespace sta_scan_check
