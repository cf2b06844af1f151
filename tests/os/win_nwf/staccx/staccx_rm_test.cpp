// Radio measurement: the request through the private OID, the measurement
// scan, the report or the failure report as a code-1 indication.
#include "os/win_nwf/staccx/staccx_fixture.h"
#include "lmac/wyn_rx.h"
#include "sim/sim_chip.h"
#include "sim/sim_rx_filter.h"
#include "umac/ieee80211_input.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
using namespace staccx;

std::vector<UCHAR> staccx_rm_request(USHORT count, const std::vector<std::vector<UCHAR>> &entries)
{
    std::vector<UCHAR> r = {UCHAR(count), UCHAR(count >> 8)};
    for (const auto &e : entries)
        r.insert(r.end(), e.begin(), e.end());
    return r;
}

// The measurement's start flag is the driver's, changed under its lock by
// the work item: read it under the same lock (the release hook runs after
// the release).
bool rm_started(STA_CCX_RM_BLOCK *b)
{
    NdisAcquireSpinLock(&b->rmLock);
    const bool started = b->rmScanStarted != 0;
    NdisReleaseSpinLock(&b->rmLock);
    return started;
}

void staccx_hold_on_start_event(ieee80211vap *, PVOID event, PVOID)
{
    if (static_cast<const ieee80211_scan_event *>(event)->type == IEEE80211_SCAN_RADIO_MEASUREMENT_START) {
        plat_clock_set_advance_when_idle(false);
        plat_clock_set_auto_advance(false);
    }
}

class StaCcxRmTest : public StaCcxTest {
protected:
    void TearDown() override
    {
        if (StaCcxContext *x = ctx())
            plat_spinlock_on_release(&x->rm.rmLock.SpinLock, nullptr, nullptr);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        StaCcxTest::TearDown();
    }

    // The next measurement report or failure report (TLV 4 of a code-1
    // indication) after `seen` of them.
    std::vector<UCHAR> next_report(size_t seen)
    {
        std::vector<std::vector<UCHAR>> r;
        if (!wyn_road_wait(
                &s, [&] { return (r = c.tlvs(1, STA_CCX_TLV_RM_REPORT)).size() > seen; }, [](PNET_BUFFER_LIST) {}))
            return {};
        return r[seen];
    }

    void idle_measurement()
    {
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return InterlockedOr(&ctx()->rm.rmInProgress, 0) == 0; },
                                  [](PNET_BUFFER_LIST) {}));
    }

    // The test's handler goes before the port's, so the clock is held
    // before the port reads the counters at the start.
    void hold_clock_at_start()
    {
        ieee80211vap *vap = s.port->Vap;
        ASSERT_EQ(wlan_scan_unregister_event_handler(vap, StaCcxRmScanEvent, s.port), 0);
        ASSERT_EQ(wlan_scan_register_event_handler(vap, staccx_hold_on_start_event, nullptr), 0);
        ASSERT_EQ(wlan_scan_register_event_handler(vap, StaCcxRmScanEvent, s.port), 0);
    }

    // Moves the held clock past the measurement, waits for its end and
    // lets the clock run on its own again.
    void end_held_measurement(ULONG ms)
    {
        STA_CCX_RM_BLOCK *b = &ctx()->rm;
        plat_clock_advance_ms(ms);
        EXPECT_TRUE(wyn_road_wait(&s, [&] { return InterlockedOr(&b->rmInProgress, 0) == 0; },
                                  [](PNET_BUFFER_LIST) {}))
            << "the measurement did not end";
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        wlan_scan_unregister_event_handler(s.port->Vap, staccx_hold_on_start_event, nullptr);
    }
};

// A channel-load entry of 20 TU scans the channel and reports 18 bytes:
// count 1 and one 16-byte record with the token and the load. The
// measurement scan runs while the station is associated. The clock stands
// still while the counters are read (four bus reads each time), and moves
// past the 50 TU the measurement lasts in one step.
TEST_F(StaCcxRmTest, ChannelLoadReport)
{
    StaCcxSetEnabled(s.port, 0);
    connect_to_first();
    if (HasFatalFailure())
        return;
    StaCcxSetEnabled(s.port, 1);
    c.from = plat_ndis_events().size();
    sim_chip_set_cycle_load(s.chip, 10, 10, 50, 0);
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    hold_clock_at_start();
    if (HasFatalFailure())
        return;
    const UCHAR channel = UCHAR(s.apcfg.channel);
    wyn_oid_answer a =
        c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x1234, 1, channel, 20)}));
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {}))
        << "the measurement did not start";
    EXPECT_EQ(b->rmDuration, STA_CCX_RM_MIN_DURATION_TU) << "20 TU is raised to 50";
    end_held_measurement(60);
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 18u) << "no report, or not one channel-load record";
    EXPECT_EQ(ccx_get16(report, 0), 1u);
    EXPECT_EQ(ccx_get32(report, 2), 0u);
    EXPECT_EQ(ccx_get16(report, 6), 0x1234u) << "token";
    EXPECT_EQ(ccx_get16(report, 8), 0u);
    EXPECT_EQ(ccx_get32(report, 10), 1u) << "type";
    EXPECT_EQ(ccx_get16(report, 14), 20u) << "duration";
    EXPECT_NEAR(report[16], 128, 1) << "half the cycles busy";
    EXPECT_EQ(report[17], 0);
    idle_measurement();
}

// Run at each release of rmLock until the measurement has started; from
// there the clock moves only when the test moves it, so the measurement
// cannot end on its own.
void staccx_hold_at_start(void *context)
{
    auto *b = static_cast<STA_CCX_RM_BLOCK *>(context);
    if (rm_started(b)) {
        plat_clock_set_advance_when_idle(false);
        plat_clock_set_auto_advance(false);
        return;
    }
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, context);
}

// A time-out that runs after the measurement started (it lost the race
// with the start's cancel) leaves the request to the measurement: the
// end still finds it and the report comes, with no failure report.
TEST_F(StaCcxRmTest, LateTimeoutLeavesAStartedMeasurement)
{
    StaCcxSetEnabled(s.port, 0);
    connect_to_first();
    if (HasFatalFailure())
        return;
    StaCcxSetEnabled(s.port, 1);
    c.from = plat_ndis_events().size();
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, b);
    const UCHAR channel = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x77, 1, channel, 20)}))
                  .status,
              NDIS_STATUS_SUCCESS);
    const bool started = wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {});
    plat_spinlock_on_release(&b->rmLock.SpinLock, nullptr, nullptr);
    ASSERT_TRUE(started);
    StaCcxRmTimeout(nullptr, s.port, nullptr, nullptr);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 18u) << "the time-out ended a started measurement";
    EXPECT_EQ(ccx_get16(report, 6), 0x77u);
    idle_measurement();
    EXPECT_EQ(c.tlvs(1, STA_CCX_TLV_RM_REPORT).size(), 1u) << "a failure report beside the report";
}

// Requests refused before any scan: a failure report (15 bytes, status 2)
// naming the entry reached.
TEST_F(StaCcxRmTest, RefusedRequests)
{
    const UCHAR ch = UCHAR(s.apcfg.channel);
    std::vector<std::vector<UCHAR>> many;
    for (USHORT i = 1; i <= STA_CCX_RM_MAX_ENTRIES + 1; ++i)
        many.push_back(ccx_rm_entry(i, 1, ch, 20));
    std::vector<UCHAR> truncated = staccx_rm_request(1, {ccx_rm_entry(7, 3, ch, 20)});
    truncated.resize(2 + 14);
    struct row {
        const char *name;
        std::vector<UCHAR> request;
        bool named;
        USHORT token;
        ULONG type;
    } rows[] = {
        {"an unknown type", staccx_rm_request(2, {ccx_rm_entry(5, 1, ch, 20), ccx_rm_entry(6, 5, ch, 20)}),
         true, 6, 5},
        {"more entries than the request holds", staccx_rm_request(3, {ccx_rm_entry(8, 1, ch, 20)}), false, 0,
         0},
        {"an entry cut by the request's end", truncated, true, 7, 3},
        {"more entries than are served", staccx_rm_request(USHORT(many.size()), many), true,
         USHORT(STA_CCX_RM_MAX_ENTRIES + 1), 1},
        {"no entries", {0, 0, 0, 0}, false, 0, 0},
        {"durations of 0", staccx_rm_request(1, {ccx_rm_entry(9, 2, ch, 0)}), true, 9, 2},
    };
    size_t seen = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, r.request).status, NDIS_STATUS_SUCCESS);
        const std::vector<UCHAR> f = next_report(seen++);
        ASSERT_EQ(f.size(), STA_CCX_RM_FAILURE_SIZE);
        EXPECT_EQ(ccx_get16(f, 0), 1u);
        EXPECT_EQ(ccx_get32(f, 2), ULONG(STA_CCX_RM_FAIL_REFUSED));
        EXPECT_EQ(ccx_get16(f, 6), r.named ? r.token : 0u);
        EXPECT_EQ(ccx_get32(f, 10), r.named ? r.type : 0u);
        idle_measurement();
    }
    EXPECT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, {1, 0}).status, static_cast<NDIS_STATUS>(0xC0010014u));
}

// A request while the station is not associated: the scanner does not
// measure for a vap that is not running, and the companion gets a failure
// report (status 2) naming the first entry; the block is free again.
TEST_F(StaCcxRmTest, NotAssociatedGetsAFailureReport)
{
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST,
                            staccx_rm_request(2, {ccx_rm_entry(0x21, 1, ch, 20), ccx_rm_entry(0x22, 2, ch, 20)}))
                  .status,
              NDIS_STATUS_SUCCESS);
    const std::vector<UCHAR> f = next_report(0);
    ASSERT_EQ(f.size(), STA_CCX_RM_FAILURE_SIZE) << "no failure report";
    EXPECT_EQ(ccx_get32(f, 2), ULONG(STA_CCX_RM_FAIL_REFUSED));
    EXPECT_EQ(ccx_get16(f, 6), 0x21u) << "the first entry is named";
    EXPECT_EQ(ccx_get32(f, 10), 1u);
    idle_measurement();
    EXPECT_EQ(ctx()->rm.rmRequest, nullptr);
    EXPECT_EQ(c.tlvs(1, STA_CCX_TLV_RM_REPORT).size(), 1u);
}

// Connected with the client extensions off (no wait for the companion's
// association elements), then on, the indications counted from here.
#define STACCX_CONNECT_THEN_ENABLE()                                                                               \
    do {                                                                                                           \
        StaCcxSetEnabled(s.port, 0);                                                                               \
        connect_to_first();                                                                                        \
        if (HasFatalFailure())                                                                                     \
            return;                                                                                                \
        StaCcxSetEnabled(s.port, 1);                                                                               \
        c.from = plat_ndis_events().size();                                                                        \
    } while (0)

// A frame measurement holds the port's mark: the port's promiscuous filter
// bit, the adapter's promiscuous-port bit and the chip's promiscuous
// receive filter are on while it runs and off once it is reported.
TEST_F(StaCcxRmTest, FrameMeasurementHoldsThePortMark)
{
    STACCX_CONNECT_THEN_ENABLE();
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    const ULONG portBit = 1u << s.port->SlotIndex;
    ASSERT_EQ(s.port->PacketFilter & 0x20, 0);
    ASSERT_EQ(sim_rx_filter_read_chip(s.chip).filter & WYN_RX_FILTER_PROM, 0u);
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, b);
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x41, 4, ch, 1000)})).status,
              NDIS_STATUS_SUCCESS);
    const bool started = wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {});
    plat_spinlock_on_release(&b->rmLock.SpinLock, nullptr, nullptr);
    ASSERT_TRUE(started);
    // The mark is set once the start event has dropped rmLock.
    EXPECT_TRUE(wyn_road_wait(
        &s, [&] { return (sim_rx_filter_read_chip(s.chip).filter & WYN_RX_FILTER_PROM) != 0; },
        [](PNET_BUFFER_LIST) {}))
        << "the chip does not receive promiscuously while the frames are measured";
    EXPECT_NE(s.port->PacketFilter & 0x20, 0) << "the port's mark";
    EXPECT_NE(s.adapter->PromiscuousPortBitmap & portBit, 0u);
    EXPECT_EQ(b->psHoldCount, 1);
    // The check does not scan while the mark is held, even for a lost link.
    STA_SCAN_BLOCK *scan = &reinterpret_cast<MP_STA_PORT *>(s.port)->Scan;
    NdisAcquireSpinLock(&reinterpret_cast<MP_STA_PORT *>(s.port)->connectionLock);
    const ULONG flags = scan->ScanFlags.load();
    scan->ScanFlags &= ~(STA_SCAN_OS_SERVED | STA_SCAN_CHECK_STOPPED);
    scan->RoamForLinkLoss = 1;
    EXPECT_FALSE(StaCheckScanAllowed(s.port, 4)) << "a check scan during the measurement";
    InterlockedAnd(&s.port->PacketFilter, ~0x20);
    EXPECT_TRUE(StaCheckScanAllowed(s.port, 4)) << "the link-loss scan without the mark";
    InterlockedOr(&s.port->PacketFilter, 0x20);
    scan->RoamForLinkLoss = 0;
    scan->ScanFlags = flags;
    NdisReleaseSpinLock(&reinterpret_cast<MP_STA_PORT *>(s.port)->connectionLock);
    plat_clock_advance_ms(1100);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 2u + 20u) << "one frame record";
    EXPECT_EQ(ccx_get16(report, 6), 0x41u);
    idle_measurement();
    EXPECT_EQ(b->psHoldCount, 0);
    EXPECT_EQ(s.port->PacketFilter & 0x20, 0) << "the mark outlived the measurement";
    EXPECT_EQ(s.adapter->PromiscuousPortBitmap & portBit, 0u);
    EXPECT_EQ(sim_rx_filter_read_chip(s.chip).filter & WYN_RX_FILTER_PROM, 0u);
}

// A frame measurement lists the transmitters of other networks' data
// frames, each once with its count; frames of the associated network are
// not listed, though the other network's BSSID differs from it in the last
// byte only.
TEST_F(StaCcxRmTest, FrameMeasurementListsOnlyOtherNetworks)
{
    STACCX_CONNECT_THEN_ENABLE();
    ASSERT_NE(sta()->currentBssEntry, nullptr);
    auto filter = reinterpret_cast<wlan_port_rx_filter_fn>(s.vap->vap_os_events->slots[1]);
    ASSERT_NE(filter, nullptr) << "the station's receive filter";
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, b);
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x61, 4, ch, 1000)})).status,
              NDIS_STATUS_SUCCESS);
    const bool started = wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {});
    plat_spinlock_on_release(&b->rmLock.SpinLock, nullptr, nullptr);
    ASSERT_TRUE(started);

    UCHAR near[6];
    std::memcpy(near, s.apcfg.bssid, 6);
    near[5] ^= 0x01;
    const UCHAR far[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x07};
    // From the distribution system: address 2 is the BSSID and transmitter.
    auto from_ds = [&](const UCHAR *bssid) {
        std::vector<UCHAR> f = {0x08, 0x02, 0, 0};
        f.insert(f.end(), s.vap->vap_myaddr, s.vap->vap_myaddr + 6);
        f.insert(f.end(), bssid, bssid + 6);
        f.insert(f.end(), far, far + 6);
        f.resize(24 + 8, 0);
        return f;
    };
    ieee80211_rx_status rs{};
    rs.rxs_rssi = 30;
    for (const UCHAR *bssid : {near, s.apcfg.bssid, near}) {
        std::vector<UCHAR> f = from_ds(bssid);
        wbuf w{};
        w.data = f.data();
        w.pkt_len = static_cast<USHORT>(f.size());
        EXPECT_EQ(filter(s.port, &w, 0, 0, &rs), 0);
    }
    plat_clock_advance_ms(1100);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 2u + 20u + STA_CCX_FRAME_ENTRY_SIZE) << "not one frame record with one transmitter";
    EXPECT_EQ(ccx_get16(report, 6), 0x61u);
    EXPECT_EQ(ccx_get32(report, 18), 1u) << "transmitters";
    EXPECT_EQ(0, std::memcmp(report.data() + 22, near, 6)) << "transmitter";
    EXPECT_EQ(0, std::memcmp(report.data() + 28, near, 6)) << "BSSID";
    EXPECT_EQ(report[35], 2) << "frames heard from it";
    idle_measurement();
}

// The beacons of the measured channel are heard as during a scan: another
// network's beacon on the station's own channel, which the chip filters
// out while the station is associated, reaches the companion as a code-2
// frame during a beacon measurement; afterwards the lower MAC no longer
// receives as during a scan.
TEST_F(StaCcxRmTest, BeaconMeasurementHearsOtherNetworks)
{
    STACCX_CONNECT_THEN_ENABLE();
    sim_ap_config other = s.apcfg;
    other.ssid = "wyn-other";
    other.bssid[5] = 0x09;
    ap2 = sim_ap_create(s.air, other);
    ASSERT_NE(ap2, nullptr);
    wyn_softc *sc = s.port->HwDevice->sc_dev;
    auto heard = [&] {
        size_t n = 0;
        for (const std::vector<UCHAR> &f : c.tlvs(2, STA_CCX_TLV_FRAME))
            if (f.size() >= 24 && f[0] == 0x80 && std::memcmp(f.data() + 16, other.bssid, 6) == 0)
                ++n;
        return n;
    };
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, b);
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x31, 3, ch, 1000, 0)}))
                  .status,
              NDIS_STATUS_SUCCESS);
    const bool started = wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {});
    plat_spinlock_on_release(&b->rmLock.SpinLock, nullptr, nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return (sc->sc_flags & WYN_F_SCANNING) != 0; }, [](PNET_BUFFER_LIST) {}))
        << "the lower MAC was not told to receive as during a scan";
    sim_ap_beacon(ap2);
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return heard() > 0; }, [](PNET_BUFFER_LIST) {}))
        << "the other network's beacon was not reported";
    plat_clock_advance_ms(1100);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 18u) << "one beacon record";
    EXPECT_EQ(ccx_get16(report, 6), 0x31u);
    EXPECT_EQ(ccx_get32(report, 10), 3u);
    idle_measurement();
    EXPECT_EQ(sc->sc_flags & WYN_F_SCANNING, 0u) << "scan-like reception outlived the measurement";
    EXPECT_EQ(b->captureBeacons, 0);
}

// A measurement whose scan is cancelled after it started (no end event)
// fails with a failure report, gives the mark and the scan-like reception
// back, and leaves the block free: the next request is served.
TEST_F(StaCcxRmTest, CancelledMeasurementFailsAndFreesTheBlock)
{
    STACCX_CONNECT_THEN_ENABLE();
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    wyn_softc *sc = s.port->HwDevice->sc_dev;
    plat_spinlock_on_release(&b->rmLock.SpinLock, staccx_hold_at_start, b);
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(2, {ccx_rm_entry(0x51, 4, ch, 1000),
                                                                          ccx_rm_entry(0x52, 3, ch, 1000, 0)}))
                  .status,
              NDIS_STATUS_SUCCESS);
    const bool started = wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {});
    plat_spinlock_on_release(&b->rmLock.SpinLock, nullptr, nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return (s.port->PacketFilter & 0x20) && (sc->sc_flags & WYN_F_SCANNING); },
                              [](PNET_BUFFER_LIST) {}));
    ASSERT_EQ(wlan_scan_cancel(s.port->Vap, b->rmRequestorId, 0x1000000, 0), 0);
    const std::vector<UCHAR> f = next_report(0);
    ASSERT_EQ(f.size(), STA_CCX_RM_FAILURE_SIZE) << "no failure report for the cancelled measurement";
    EXPECT_EQ(ccx_get32(f, 2), ULONG(STA_CCX_RM_FAIL_REFUSED));
    EXPECT_EQ(ccx_get16(f, 6), 0x51u);
    idle_measurement();
    EXPECT_EQ(b->psHoldCount, 0);
    EXPECT_EQ(s.port->PacketFilter & 0x20, 0);
    EXPECT_EQ(sc->sc_flags & WYN_F_SCANNING, 0u);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x53, 1, ch, 20)})).status,
              NDIS_STATUS_SUCCESS);
    const std::vector<UCHAR> report = next_report(1);
    ASSERT_EQ(report.size(), 18u) << "the next request was not served";
    EXPECT_EQ(ccx_get16(report, 6), 0x53u);
    idle_measurement();
}

// The lower MAC's noise readings, as the device's callbacks give them to
// the noise histogram: the call before a new activity reading, the current
// channel's floor {clock, offset, lowest level} and the noise in dBm.
struct staccx_noise_lower {
    static inline int pulses = 0, floors = 0, noises = 0;
    static inline const ieee80211_channel *asked = nullptr;
    static inline LONG noise = 0;
    static ULONG pulse(ieee80211com *)
    {
        ++pulses;
        return 0;
    }
    static int floor(ieee80211com *, const ieee80211_channel *chan, ULONG out[3])
    {
        ++floors;
        asked = chan;
        out[0] = 44;
        out[1] = static_cast<ULONG>(-96);
        out[2] = 20;
        return 0;
    }
    static ULONG value(ieee80211com *)
    {
        ++noises;
        return static_cast<ULONG>(noise);
    }
};

// A noise histogram takes the floor and the lowest level from the lower MAC
// when it starts, and the noise with each activity reading: at -56 dBm,
// 40 above the -96 floor and above the lowest level 20, the busy cycles not
// spent receiving land in the -57 dBm bin (7), the idle ones in bin 0.
TEST_F(StaCcxRmTest, NoiseHistogramReadsTheLowerMacsNoise)
{
    STACCX_CONNECT_THEN_ENABLE();
    ieee80211com *ic = s.port->Ic;
    ASSERT_NE(ic, nullptr);
    struct restore {
        ieee80211com *ic;
        decltype(ic->ic_hal_value187) pulse = ic->ic_hal_value187;
        decltype(ic->ic_get_channel_info) floor = ic->ic_get_channel_info;
        decltype(ic->ic_hal_value182) value = ic->ic_hal_value182;
        ~restore()
        {
            ic->ic_hal_value187 = pulse;
            ic->ic_get_channel_info = floor;
            ic->ic_hal_value182 = value;
        }
    } keep{ic};
    staccx_noise_lower::pulses = staccx_noise_lower::floors = staccx_noise_lower::noises = 0;
    staccx_noise_lower::asked = nullptr;
    staccx_noise_lower::noise = -56;
    ic->ic_hal_value187 = staccx_noise_lower::pulse;
    ic->ic_get_channel_info = staccx_noise_lower::floor;
    ic->ic_hal_value182 = staccx_noise_lower::value;
    // 10 % receiving, 50 % busy: 50 % idle, 40 % busy otherwise.
    sim_chip_set_cycle_load(s.chip, 10, 10, 50, 0);
    STA_CCX_RM_BLOCK *b = &ctx()->rm;
    hold_clock_at_start();
    if (HasFatalFailure())
        return;
    const UCHAR ch = UCHAR(s.apcfg.channel);
    ASSERT_EQ(c.private_set(STA_CCX_OID_RM_REQUEST, staccx_rm_request(1, {ccx_rm_entry(0x2A, 2, ch, 20)})).status,
              NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return rm_started(b); }, [](PNET_BUFFER_LIST) {}))
        << "the measurement did not start";
    EXPECT_EQ(staccx_noise_lower::pulses, 1) << "the call before a new activity reading";
    EXPECT_EQ(staccx_noise_lower::floors, 1);
    EXPECT_EQ(staccx_noise_lower::asked, ic->ic_curchan) << "the floor of the measured channel";
    EXPECT_EQ(staccx_noise_lower::noises, 1);
    NdisAcquireSpinLock(&b->rmLock);
    EXPECT_EQ(b->nfBase, -96);
    EXPECT_EQ(b->nfLimit, 20);
    EXPECT_EQ(static_cast<LONG>(b->lastNoise), 40) << "the noise as a level above the floor";
    NdisReleaseSpinLock(&b->rmLock);
    end_held_measurement(60);
    EXPECT_EQ(staccx_noise_lower::pulses, 1) << "only a start precedes a new reading";
    EXPECT_EQ(staccx_noise_lower::noises, 2) << "the noise with the last reading";
    const std::vector<UCHAR> report = next_report(0);
    ASSERT_EQ(report.size(), 2u + 24u) << "not one noise-histogram record";
    EXPECT_EQ(ccx_get16(report, 6), 0x2Au);
    EXPECT_EQ(ccx_get32(report, 10), 2u);
    const UCHAR *bins = report.data() + 2 + 14;
    EXPECT_NEAR(bins[0], 142, 1) << "idle: 5/9 of 255";
    EXPECT_NEAR(bins[7], 113, 1) << "busy without receiving: 4/9 of 255";
    for (int k = 1; k < 7; ++k)
        EXPECT_EQ(bins[k], 0) << "bin " << k;
    idle_measurement();
}

TEST(StaCcxRmArithmetic, ChannelLoad)
{
    struct row {
        ULONG busy, total;
        UCHAR load;
    } rows[] = {
        {5, 0, 0}, {8388608, 16777216, 128}, {128, 256, 128}, {0, 1000, 0}, {1000, 1000, 255}, {0x800000, 0x800000, 255},
    };
    for (const row &r : rows)
        EXPECT_EQ(StaCcxChannelLoad(r.busy, r.total), r.load) << r.busy << "/" << r.total;
}

TEST(StaCcxRmArithmetic, HistogramScaling)
{
    struct row {
        const char *name;
        ULONG bins[8];
        ULONG sum; // of the scaled bins
    } rows[] = {
        {"all equal", {7, 7, 7, 7, 7, 7, 7, 7}, 255},
        {"one bin", {0, 0, 900000, 0, 0, 0, 0, 0}, 255},
        {"empty", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"large and uneven", {100000, 200000, 300000, 0, 1, 2, 3, 400000}, 255},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        ULONG b[8];
        std::memcpy(b, r.bins, sizeof b);
        StaCcxScaleHistogram(b);
        ULONG sum = 0;
        for (ULONG v : b) {
            EXPECT_LE(v, 255u);
            sum += v;
        }
        EXPECT_LE(sum, 255u);
        EXPECT_GE(sum + 8, r.sum) << "whole units lost";
    }
}

} // namespace
