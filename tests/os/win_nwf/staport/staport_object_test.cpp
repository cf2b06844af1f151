// The station port object on a live adapter: dispatch by BSS type, the one
// status-indication path, the MIC failure record, beacon loss, the
// association response that meets a deauthenticated attempt, the ad hoc
// reason mapping and the connection block's allocation failure.
#include "tests/os/win_nwf/staport/staport_fixture.h"
#include "os/win_nwf/Mp_Status.h"
#include <atomic>
#include <chrono>
#include <thread>
#include "platform/control_ndis_records.h"

namespace {
using namespace staport_fixture;

TEST_F(StaPortAirTest, ConnectDisconnectAndAssociationInfoRefuseAnUnknownBssType)
{
    UCHAR list[16 + 328] = {};
    for (ULONG type : {0u, 3u, 7u}) {
        SCOPED_TRACE(type);
        sta()->Settings.desiredBssType = type;
        EXPECT_EQ(Sta11Connect(s.port), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Sta11Disconnect(s.port), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Sta11EnumerateAssociationInfo(s.port, list, sizeof list), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(sta()->connectionState, STA_CONN_NONE);
    }
    sta()->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    EXPECT_EQ(Sta11Connect(s.port), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta()->connectionState, STA_CONN_CONNECTING);
    EXPECT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
    EXPECT_LT(sta()->connectionState, STA_CONN_CONNECTING);
}

// The operating system sees the 56-byte fixed part of an association start
// whatever follows it; the record itself is left as it was.
TEST_F(StaPortAirTest, AssociationStartReachesTheSystemWithItsFixedPartOnly)
{
    struct row {
        NDIS_STATUS status;
        ULONG length;
        size_t seen;
    };
    const row rows[] = {{kAssocStart, 56 + 40, 56}, {kAssocStart, 56, 56}, {kDisassociation, 56 + 40, 96}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        std::vector<UCHAR> record(r.length, 0xA5);
        record[0] = 0x80;
        record[1] = 1;
        record[2] = static_cast<UCHAR>(r.length);
        record[3] = 0;
        StaIndicateStatus(s.port, r.status, nullptr, record.data(), r.length);
        const plat_ndis_event e = dot11_indications().back();
        EXPECT_EQ(e.status, r.status);
        EXPECT_EQ(e.port, s.port->PortNumber);
        ASSERT_EQ(e.buffer.size(), r.seen);
        EXPECT_EQ(e.buffer[2], static_cast<UCHAR>(r.seen)) << "the header size the system sees";
        EXPECT_EQ(record[2], static_cast<UCHAR>(r.length)) << "the record's own size is put back";
    }
}

// Key index 0..3 is a default key; any other is the pairwise key, index 0.
TEST_F(StaPortAirTest, MicFailureNamesTheKeyAndTheTransmitter)
{
    struct row {
        ULONG index;
        UCHAR defaultKey;
        ULONG reported;
    };
    const row rows[] = {{5, 0, 0}, {2, 1, 2}, {3, 1, 3}, {4, 0, 0}, {0, 1, 0}};
    UCHAR header[24] = {0x08, 0x42};
    const UCHAR ta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(header + 10, ta, 6);
    for (const row &r : rows) {
        SCOPED_TRACE(r.index);
        Sta11IndicateMicFailure(s.port, header, r.index);
        const plat_ndis_event e = dot11_indications().back();
        EXPECT_EQ(e.status, kMicFailure);
        ASSERT_EQ(e.buffer.size(), 20u);
        EXPECT_EQ(e.buffer[0], 0x80);
        EXPECT_EQ(e.buffer[1], 1);
        EXPECT_EQ(e.buffer[2], 20);
        EXPECT_EQ(e.buffer[4], r.defaultKey);
        EXPECT_EQ(get32(e.buffer, 8), r.reported);
        EXPECT_EQ(0, std::memcmp(e.buffer.data() + 12, ta, 6));
    }
}

// Without a current entry the loss still stops the BSS, marks the link lost
// and kicks the check; without a work item nothing happens.
TEST_F(StaPortAirTest, BeaconLossWithoutAnEntryStillMarksTheLinkLostAndKicksTheCheck)
{
    ASSERT_EQ(sta()->currentBssEntry, nullptr);
    plat_fail_at("workitem", 1);
    StaOnBeaconLoss(s.port);
    EXPECT_EQ(sta()->busyCount, 0);
    EXPECT_EQ(sta()->Scan.BeaconLost, 0);

    // Time stands still while the marks are read: the kicked check, which
    // clears them when it runs, cannot run meanwhile.
    plat_clock_set_auto_advance(false);
    NdisAcquireSpinLock(&sta()->connectionLock);
    sta()->Scan.ScanFlags &= ~STA_SCAN_CHECK_DUE;
    NdisReleaseSpinLock(&sta()->connectionLock);
    StaOnBeaconLoss(s.port);
    ASSERT_TRUE(step_until([&] { return InterlockedCompareExchange(&sta()->busyCount, 0, 0) == 0; })) << "the work item never ran";
    EXPECT_EQ(sta()->Scan.BeaconLost, 1);
    EXPECT_NE(sta()->Scan.ScanFlags & STA_SCAN_CHECK_DUE, 0u) << "the check was kicked";
    EXPECT_EQ(s.vap->vap_state_flags & IEEE80211_VAP_RUNNING, 0u) << "the BSS was stopped";
    plat_clock_set_auto_advance(true);
}

// Connection work still in flight at the halt (a beacon loss heard after the
// halt's reset queued its item) keeps the port and its vap alive: the halt
// reports the long wait and goes on only once the work is done.
TEST_F(StaPortAirTest, HaltWaitsForConnectionWorkStillInFlight)
{
    constexpr NDIS_ERROR_CODE kResetWait = 0xC0001390;
    auto drainReported = [] {
        for (const plat_errlog_entry &e : plat_errlog_entries())
            if (e.code == kResetWait && e.values.size() == 2 && e.values[0] == 3 && e.values[1] == 1)
                return true;
        return false;
    };
    // The halt empties the scan table: the fixture's entry goes first.
    wlan_scan_entry_remove_reference(entry_, __func__, __LINE__);
    entry_ = nullptr;
    InterlockedIncrement(&sta()->busyCount);
    std::atomic<bool> halted{false};
    std::thread halt([&] {
        wyn_road_halt(&s);
        halted = true;
    });
    // The report comes from the last wait before the port is freed.
    EXPECT_TRUE(plat_wait_until(drainReported, 0, "the halt's drain report")) << "the halt did not wait for the work";
    EXPECT_FALSE(halted.load()) << "the halt went on with work in flight";
    InterlockedDecrement(&sta()->busyCount);
    plat_thread_join(halt);
    EXPECT_TRUE(halted.load());
}

// The access point deauthenticated the station while the request was out
// and then answered it: the answer ends the request, so the busy count it
// held goes back and the attempt ends with the deauthentication's reason.
TEST_F(StaPortAirTest, AnswerToADeauthenticatedAttemptEndsItAndItsBusyCount)
{
    Sta11Port *p = sta();
    wlan_scan_entry_add_reference(entry_, __func__, __LINE__);
    NdisAcquireSpinLock(&p->connectionLock);
    p->connectionState = STA_CONN_CONNECTING;
    p->associationState = STA_ASSOC_DEAUTHED;
    p->savedDeauthReason = 3;
    p->currentBssEntry = entry_;
    p->assocRequestOutstanding = 1;
    p->associationStartIndicated = 1;
    NdisReleaseSpinLock(&p->connectionLock);
    // One for the attempt (held until its connection completes), one for
    // the outstanding request.
    InterlockedIncrement(&p->busyCount);
    InterlockedIncrement(&p->busyCount);
    StaAssocComplete(s.port, 0, 1, nullptr);
    EXPECT_EQ(p->busyCount, 0);
    ASSERT_EQ(count_of(kAssocCompletion), 1u);
    plat_ndis_event c{};
    for (const plat_ndis_event &e : dot11_indications())
        if (e.status == kAssocCompletion)
            c = e;
    EXPECT_EQ(get32(c.buffer, 12), 0x10000u + 3);
    // A completion of a request the port never made is not its own.
    StaAssocComplete(s.port, 0, 1, nullptr);
    StaAuthComplete(s.port, 0);
    EXPECT_EQ(p->busyCount, 0);
    EXPECT_EQ(count_of(kAssocCompletion), 1u);
}

// An ad hoc peer that leaves: reason 1 is the operating system's 7, any other
// reason 0x20008.
TEST_F(StaPortAirTest, AdHocPeerLeavingMapsTheReason)
{
    const ULONG saved = s.vap->vap_opmode;
    s.vap->vap_opmode = IEEE80211_M_IBSS;
    const UCHAR peer[6] = {0x02, 0, 0, 0, 0, 9};
    // Only a peer reported as joined of a running network is reported as leaving.
    sta()->AdHoc.adhocState = 4;
    std::vector<UCHAR> beacon(40, 0);
    wbuf frame{};
    frame.base = frame.data = beacon.data();
    frame.end = beacon.data() + beacon.size();
    frame.pkt_len = static_cast<USHORT>(beacon.size());
    struct row {
        USHORT reason;
        ULONG indicated;
    };
    for (const row &r : {row{1, 7}, row{4, 0x20008}, row{8, 0x20008}}) {
        SCOPED_TRACE(r.reason);
        StaOnPeerAssociated(s.port, peer, 0, &frame, nullptr);
        StaOnDisassocReceived(s.port, peer, r.reason);
        const plat_ndis_event e = dot11_indications().back();
        EXPECT_EQ(e.status, kDisassociation);
        EXPECT_EQ(get32(e.buffer, 12), r.indicated);
        EXPECT_EQ(0, std::memcmp(e.buffer.data() + 4, peer, 6));
    }
    s.vap->vap_opmode = saved;
    sta()->AdHoc.adhocState = 1;
    EXPECT_EQ(sta()->associationState, STA_ASSOC_NONE) << "the station side was not touched";
}

TEST_F(StaPortAirTest, ConnectionBlockWithoutMemoryFailsAndCanBeBuiltAgain)
{
    StaFreeAssocBuffers(s.port);
    plat_fail_at("mem", 1);
    EXPECT_EQ(StaInitConnectionBlock(s.port), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sta()->completionRecord, nullptr);
    EXPECT_EQ(StaInitConnectionBlock(s.port), NDIS_STATUS_SUCCESS);
    EXPECT_NE(sta()->completionRecord, nullptr);
    EXPECT_EQ(sta()->roamState, STA_ROAM_IDLE);
}

} // namespace
