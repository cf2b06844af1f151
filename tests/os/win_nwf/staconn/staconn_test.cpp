// Connection, refusal, time-outs, roaming and disconnection of the station
// port against scripted access points, seen as the operating system sees
// them: the OID answers and the status indications in order.
#include <algorithm>
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "tests/os/win_nwf/staconn/staconn_fixture.h"
#include "umac/ieee80211_channel.h"
#include "umac/p2p/ieee80211_p2p_opclass.h"

namespace staconn {
namespace {

bool heard_line(sim_ap *ap, const std::string &prefix)
{
    for (const std::string &l : sim_ap_heard(ap))
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

TEST_F(StaConnTest, SuccessIndicatesStartAssociationAndCompletionInOrder)
{
    connect_to_first();
    EXPECT_EQ(statuses(), (std::vector<NDIS_STATUS>{kConnStart, kAssocStart, kAssocDone, kConnDone}));
    const ind start = last(kConnStart);
    ASSERT_EQ(start.rec.size(), 52u);
    EXPECT_EQ(rd32(start.rec, 4), ULONG(STA_BSS_TYPE_INFRASTRUCTURE));

    const ind a = last(kAssocStart);
    ASSERT_GE(a.rec.size(), 56u);
    EXPECT_EQ(0, std::memcmp(a.rec.data() + 4, s.apcfg.bssid, 6));
    EXPECT_EQ(rd32(a.rec, 12), ULONG(std::strlen(kSsid)));

    // Revision 2 from NDIS 6.30; every variable part lies inside the record.
    const ind d = last(kAssocDone);
    ASSERT_GE(d.rec.size(), 96u);
    EXPECT_EQ(d.rec[0], 0x80);
    EXPECT_EQ(d.rec[1], 2);
    EXPECT_EQ(d.rec[2] | d.rec[3] << 8, 96);
    EXPECT_EQ(0, std::memcmp(d.rec.data() + 4, s.apcfg.bssid, 6));
    EXPECT_EQ(rd32(d.rec, 12), 0u);
    EXPECT_EQ(rd32(d.rec, 76), 2u) << "DS info unknown";
    EXPECT_EQ(rd32(d.rec, 92), 0u) << "no comeback time on success";
    struct part {
        const char *name;
        size_t off;
    };
    for (const part &p : {part{"request", 20}, part{"response", 28}, part{"beacon", 36}, part{"phy list", 64}}) {
        SCOPED_TRACE(p.name);
        const ULONG at = rd32(d.rec, p.off), n = rd32(d.rec, p.off + 4);
        EXPECT_GE(at, 96u);
        EXPECT_GT(n, 0u);
        EXPECT_LE(ULONGLONG(at) + n, d.rec.size());
    }
    // The request body starts with capability and listen interval, then the SSID element.
    const ULONG req = rd32(d.rec, 20);
    ASSERT_LE(req + 6 + std::strlen(kSsid), d.rec.size());
    EXPECT_EQ(d.rec[req + 4], 0);
    EXPECT_EQ(0, std::memcmp(d.rec.data() + req + 6, kSsid, std::strlen(kSsid)));

    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_CONNECTED));
    EXPECT_EQ(sta()->associationState, ULONG(STA_ASSOC_ASSOCIATED));
    EXPECT_EQ(sta()->busyCount, 0);
}

TEST_F(StaConnTest, ConnectWhileConnectedIsRefusedAndDisconnectTellsBothSides)
{
    connect_to_first();
    // The OS path answers from the port state first; the connection
    // manager itself refuses a second connection.
    EXPECT_NE(connect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(StaConnectInfraRequest(s.port), STA_STATUS_CONNECT_BUSY);
    EXPECT_EQ(StaConnectInfra(s.port, 0), STATUS_UNSUCCESSFUL) << "a retry of a connection already completed";
    EXPECT_EQ(sta()->busyCount, 0);

    sim_ap_clear_heard(s.ap);
    ASSERT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return heard_line(s.ap, "deauth"); }, [](PNET_BUFFER_LIST) {}));
    // A failure lists everything the access point heard since the clear.
    const std::vector<std::string> heard = sim_ap_heard(s.ap);
    std::string all;
    for (const std::string &l : heard)
        all += "\n  " + l;
    ASSERT_GE(heard.size(), 2u) << "heard:" << all;
    EXPECT_EQ(heard[0], "disassoc reason 8") << "heard:" << all;
    EXPECT_EQ(heard[1], "deauth reason 3") << "heard:" << all;

    const ind dis = last(kDisassoc);
    ASSERT_EQ(dis.rec.size(), 24u);
    EXPECT_EQ(0, std::memcmp(dis.rec.data() + 4, s.apcfg.bssid, 6));
    EXPECT_EQ(rd32(dis.rec, 12), ULONG(DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS));
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_EQ(sta()->currentBssEntry, nullptr);
    EXPECT_EQ(sta()->busyCount, 0);
    // A second disconnect has nothing to tear down.
    EXPECT_EQ(StaDisconnectInfra(s.port), STATUS_UNSUCCESSFUL);
}

// The end of a connection is recorded for the channel-follow option: the
// channel, its global operating class and the time; a later group-owner
// start reads them.
TEST_F(StaConnTest, ADisconnectionRecordsItsChannelForTheChannelFollow)
{
    connect_to_first();
    MP_ADAPTER *adapter = s.adapter;
    EXPECT_EQ(adapter->SavedChannel, 0) << "nothing recorded while connected";
    const ULONGLONG before = OS_GET_UPTIME_MS();
    ASSERT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return statuses().back() == kDisassoc; }, [](PNET_BUFFER_LIST) {}));
    UCHAR number = 0;
    const int opClass = wlan_p2p_freq_to_opclass(ieee80211_ieee2mhz(s.apcfg.channel, 0), &number);
    ASSERT_GT(opClass, 0);
    EXPECT_EQ(adapter->SavedChannel, UCHAR(s.apcfg.channel));
    EXPECT_EQ(adapter->SavedOperatingClass, UCHAR(opClass));
    EXPECT_GE(adapter->LastDisconnectTime, before);
    EXPECT_LE(adapter->LastDisconnectTime, OS_GET_UPTIME_MS());
}

// The operating system's association elements go only to the BSS it named
// for them; an access point whose BSSID differs in the last byte is another.
TEST_F(StaConnTest, AssociationElementsGoOnlyToTheNamedBss)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    const std::vector<UCHAR> element = {0xDD, 0x04, 0x02, 0x00, 0x00, 0x42};
    UCHAR near[6];
    std::memcpy(near, s.apcfg.bssid, 6);
    near[5] ^= 0x01;
    struct row {
        const char *name;
        const UCHAR *named;
        bool carried;
    };
    const row rows[] = {
        {"named another BSS one last byte away", near, false},
        {"named this BSS", s.apcfg.bssid, true},
    };
    size_t done = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // DOT11_ASSOCIATION_PARAMS: header, BSSID, IE offset and length, IEs.
        std::vector<UCHAR> params = {0x80, 1, 20, 0};
        params.insert(params.end(), r.named, r.named + 6);
        params.resize(20, 0);
        params[12] = 20;
        params[16] = UCHAR(element.size());
        params.insert(params.end(), element.begin(), element.end());
        ASSERT_EQ(oid_set(OID_DOT11_ASSOCIATION_PARAMS, params).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_for(kConnDone, ++done));
        ASSERT_TRUE(wait_idle());
        ASSERT_EQ(rd32(last(kConnDone).rec, 4), 0u) << "the connection failed";
        const std::vector<UCHAR> ies = sim_ap_last_assoc_elements(s.ap);
        EXPECT_FALSE(ies.empty());
        EXPECT_EQ(std::search(ies.begin(), ies.end(), element.begin(), element.end()) != ies.end(), r.carried);
        ASSERT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_idle());
    }
}

// Refusals: the association completion carries 0x30000 + the status code,
// and the comeback time only for status 30; the connection completes with
// the candidate list exhausted and the port goes back to no connection.
TEST_F(StaConnTest, RefusedAssociationReportsStatusAndComebackTime)
{
    struct row {
        USHORT status;
        ULONG comeback;
        ULONG expectComeback;
    };
    for (const row r : {row{17, 0, 0}, row{30, 1500, 1500}, row{12, 700, 0}}) {
        SCOPED_TRACE(r.status);
        const size_t done = count(kConnDone);
        sim_ap_script_assoc(s.ap, r.status, r.comeback);
        ASSERT_TRUE(scan({s.apcfg.channel}));
        ASSERT_EQ(StaConnectInfraRequest(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_for(kConnDone, done + 1));
        ASSERT_TRUE(wait_idle());
        const ind d = last(kAssocDone);
        ASSERT_GE(d.rec.size(), 96u);
        EXPECT_EQ(rd32(d.rec, 12), 0x30000u + r.status);
        EXPECT_EQ(rd32(d.rec, 92), r.expectComeback);
        EXPECT_EQ(rd32(d.rec, 56), 0u) << "no cipher on a failure";
        EXPECT_EQ(rd32(last(kConnDone).rec, 4), ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
        EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
        EXPECT_EQ(sta()->busyCount, 0);
        EXPECT_EQ(sim_ap_associated(s.ap), 0);
    }
    // Revision 1 before NDIS 6.30: 88 bytes, no comeback field.
    plat_ndis_set_version(0x60014);
    const size_t done = count(kConnDone);
    sim_ap_script_assoc(s.ap, 30, 1500);
    ASSERT_TRUE(scan({s.apcfg.channel}));
    ASSERT_EQ(StaConnectInfraRequest(s.port), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(kConnDone, done + 1));
    const ind d = last(kAssocDone);
    EXPECT_EQ(d.rec[1], 1);
    EXPECT_EQ(d.rec[2] | d.rec[3] << 8, 88);
    EXPECT_EQ(rd32(d.rec, 64), 88u) << "variable parts follow the 88-byte fixed part";
    ASSERT_TRUE(wait_idle());
}

// The join's time-out as its MLME slot reports it (the MLME on this air
// joins at once, so the slot is driven here): the first one is retried and
// the attempt goes on to a connection; the second ends the attempt, ages
// the entry out and completes the connection with the list exhausted.
TEST_F(StaConnTest, JoinTimeOutIsRetriedOnceThenTheAttemptFails)
{
    // A join completion no attempt waits for (another user of the MLME) is
    // left alone.
    for (int status : {0, 16, -1}) {
        StaJoinComplete(s.port, status);
        EXPECT_TRUE(inds().empty());
        EXPECT_EQ(sta()->associationState, ULONG(STA_ASSOC_NONE));
        EXPECT_EQ(sta()->busyCount, 0);
    }
    struct row {
        const char *name;
        ULONG retriesBefore;
        ULONG wantStatus;
    };
    for (const row r : {row{"first time-out", 0, 0}, row{"second time-out", 1, 6}}) {
        SCOPED_TRACE(r.name);
        ieee80211_scan_entry *entry = scanned_entry();
        ASSERT_NE(entry, nullptr);
        // No beacon refreshes the entry meanwhile.
        ASSERT_TRUE(wyn_road_quiet(&s));
        const size_t done = count(kConnDone);
        // An attempt on the entry whose join is outstanding.
        InterlockedIncrement(&sta()->busyCount);
        StaIndicateConnectionStart(s.port);
        wlan_scan_entry_add_reference(entry, __func__, __LINE__);
        sta()->currentBssEntry = entry;
        sta()->connectionState = STA_CONN_CONNECTING;
        sta()->associationState = STA_ASSOC_JOINING;
        sta()->joinRetryCount = r.retriesBefore;
        const ULONG cost = ieee80211_scan_entry_assoc_cost(entry);
        StaJoinComplete(s.port, 16);
        ASSERT_TRUE(wait_for(kConnDone, done + 1));
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(rd32(last(kConnDone).rec, 4), r.wantStatus);
        if (r.wantStatus == 0) {
            EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_CONNECTED));
            EXPECT_EQ(StaDisconnectInfra(s.port), NDIS_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
            EXPECT_EQ(sta()->currentBssEntry, nullptr);
            EXPECT_EQ(ieee80211_scan_entry_assoc_cost(entry), cost + 2);
            EXPECT_EQ(ieee80211_scan_entry_assoc_fail_flag(entry), 1);
            EXPECT_EQ(entry->se_timestamp, 0u) << "the entry ages out";
        }
        EXPECT_EQ(sta()->busyCount, 0);
        wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
    }
}

// With nothing in the table the connect indicates nothing yet and leaves
// the connection pending for the check's scans.
TEST_F(StaConnTest, ConnectWithAnEmptyTableWaitsForScans)
{
    wlan_scan_table_flush(s.vap);
    ASSERT_EQ(StaConnectInfraRequest(s.port), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(inds().empty());
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_CONNECTING));
    EXPECT_EQ(sta()->associationState, ULONG(STA_ASSOC_NONE));
    EXPECT_EQ(sta()->busyCount, 0);
    // After two reconnect scans without candidates the check's retry gives up.
    sta()->Scan.ReconnectScanCount = 2;
    EXPECT_EQ(StaConnectInfra(s.port, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statuses(), (std::vector<NDIS_STATUS>{kConnStart, kConnDone}));
    EXPECT_EQ(rd32(last(kConnDone).rec, 4), ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_EQ(sta()->busyCount, 0);
}

// Connected and hearing the access point's beacons: the link quality the
// OS is told maps the signal the lower MAC measured, as the station's
// decision also judges it (both read it without the connection lock).
TEST_F(StaConnTest, LinkQualityAndTheRoamDecisionUseTheMeasuredSignal)
{
    connect_to_first();
    Sta11StopScanning(s.port, 0, TRUE);
    const LONG none = static_cast<LONG>(STA_RSSI_NO_VALUE);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return wyn_hw_get_bss_rssi(s.vap) != none; }, [](PNET_BUFFER_LIST) {}))
        << "no beacon measured";
    const LONG rssi = wyn_hw_get_bss_rssi(s.vap);
    EXPECT_EQ(rssi, LONG{s.apcfg.rssi});
    STA_SCAN_BLOCK *b = &sta()->Scan;
    b->RssiOffset = 0;
    StaUpdateLinkQuality(s.port, TRUE);
    std::vector<UCHAR> rec;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_STATUS && e.status == 0x4003000C)
            rec = e.buffer;
    ASSERT_EQ(rec.size(), 19u);
    EXPECT_EQ(rec[18], StaLinkQuality(s.port, rssi));

    // A threshold above the signal is a low link; one at it is not.
    b->RoamWhileConnected = 1;
    b->RoamingLevel = STA_ROAM_LEVEL_CUSTOM;
    for (LONG threshold : {rssi + 1, rssi}) {
        SCOPED_TRACE(threshold);
        for (STA_ROAM_THRESHOLD &t : b->CustomThresholds)
            t.RssiThreshold = threshold;
        StaSampleLinkRssi(s.port);
        NdisAcquireSpinLock(&sta()->connectionLock);
        StaRefreshRoamReasons(s.port);
        const UCHAR required = b->RoamRequired;
        b->RoamRequired = 0;
        NdisReleaseSpinLock(&sta()->connectionLock);
        EXPECT_EQ(required, threshold > rssi ? 1 : 0);
    }
}

// The first AP fades out; a roam for link loss goes to the second one of
// the same SSID: ROAMING_START, an association to it, ROAMING_COMPLETION 0.
TEST_F(StaConnTest, RoamsToTheSecondAccessPointWhenTheFirstFades)
{
    connect_to_first();
    // The test plays the scan-and-roam check's part: the port's own check
    // stays out of this roam.
    Sta11StopScanning(s.port, 0, TRUE);
    add_second_ap(6, 50);
    ASSERT_TRUE(scan({6}));
    // The first one fades out and is gone from the air.
    sim_ap_fade(s.ap, 0, 1000);
    wyn_road_beacons(&s, false);
    sim_ap_set_silent(s.ap, true);
    sim_ap_set_answering(s.ap, false);
    sta()->Scan.RoamForLinkLoss = 1;
    sta()->Scan.RoamRequired = 1;
    EXPECT_TRUE(StaCanStartRoam(s.port));
    ASSERT_EQ(StaPerformRoam(s.port, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(kRoamDone));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(rd32(last(kRoamDone).rec, 4), 0u);
    const std::vector<NDIS_STATUS> want{kConnStart, kAssocStart, kAssocDone, kConnDone, kDisassoc,
                                        kRoamStart, kAssocStart, kAssocDone, kRoamDone};
    EXPECT_EQ(statuses(), want);
    EXPECT_EQ(rd32(last(kDisassoc).rec, 12), 2u) << "the link was lost";
    const ind d = last(kAssocDone);
    EXPECT_EQ(d.rec[4 + 5], 0x02) << "associated with the second access point";
    EXPECT_EQ(sim_ap_associated(ap2), 1);
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_CONNECTED));
    EXPECT_EQ(sta()->roamState, ULONG(STA_ROAM_IDLE));
    EXPECT_EQ(sta()->busyCount, 0);
}

// Every candidate of a roam refuses: the failed roam is not completed at
// once (the check may still rescue it); once the roam has run past its
// limit the next roam attempt completes it with status 6 and the port
// goes back to no connection.
TEST_F(StaConnTest, RoamWhoseCandidatesAllFailCompletesWithTheListExhausted)
{
    connect_to_first();
    // The test plays the scan-and-roam check's part: the port's own check
    // stays out of this roam.
    Sta11StopScanning(s.port, 0, TRUE);
    add_second_ap(6, 50, 17);
    ASSERT_TRUE(scan({6}));
    wyn_road_beacons(&s, false);
    sim_ap_set_silent(s.ap, true);
    sim_ap_set_answering(s.ap, false);
    sta()->Scan.RoamForLinkLoss = 1;
    sta()->Scan.RoamRequired = 1;
    ASSERT_EQ(StaPerformRoam(s.port, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return count(kAssocDone) >= 2; }, [](PNET_BUFFER_LIST) {}));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count(kRoamStart), 1u);
    EXPECT_EQ(count(kRoamDone), 0u);
    EXPECT_EQ(rd32(last(kAssocDone).rec, 12), 0x30000u + 17);

    plat_clock_advance_ms(20001);
    EXPECT_EQ(StaPerformRoam(s.port, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(kRoamDone));
    EXPECT_EQ(rd32(last(kRoamDone).rec, 4), ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    EXPECT_EQ(count(kRoamStart), 1u) << "one start per roam";
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_EQ(sta()->roamState, ULONG(STA_ROAM_IDLE));
    EXPECT_EQ(sta()->busyCount, 0);
}

// The check started a roam for a lost link (ROAMING_START 12) and its scan
// ran past the roam's limit while the association is still marked: the OS
// hears the link end (DISASSOCIATION 2 from the lost AP) before the roam's
// completion with status 6, and the lost AP's entry leaves the connection.
TEST_F(StaConnTest, LinkLossRoamPastItsLimitTellsTheOsTheLinkEnded)
{
    connect_to_first();
    Sta11StopScanning(s.port, 0, TRUE);
    wyn_road_beacons(&s, false);
    sim_ap_set_silent(s.ap, true);
    sim_ap_set_answering(s.ap, false);
    sta()->Scan.RoamForLinkLoss = 1;
    sta()->Scan.RoamRequired = 1;
    StaIndicateRoamingStartOnce(s.port, 12);
    plat_clock_advance_ms(20001);
    EXPECT_EQ(StaPerformRoam(s.port, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(kRoamDone));
    ASSERT_TRUE(wait_idle());
    const std::vector<NDIS_STATUS> want{kConnStart, kAssocStart, kAssocDone, kConnDone, kRoamStart, kDisassoc, kRoamDone};
    EXPECT_EQ(statuses(), want);
    EXPECT_EQ(rd32(last(kDisassoc).rec, 12), 2u) << "the link was lost";
    EXPECT_EQ(std::memcmp(last(kDisassoc).rec.data() + 4, last(kAssocDone).rec.data() + 4, 6), 0) << "from the lost AP";
    EXPECT_EQ(rd32(last(kRoamDone).rec, 4), ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_EQ(sta()->associationState, ULONG(STA_ASSOC_NONE));
    EXPECT_EQ(sta()->currentBssEntry, nullptr);
    EXPECT_EQ(sta()->busyCount, 0);
}

} // namespace
} // namespace staconn
