// The station port's scans through the real miniport on the simulated
// adapter, against the scripted access point on the air: OS scan requests
// and their confirmation, cancelled and vendor scans, the request's IE area,
// the pause of a non-station port, the link-quality report, and what a
// scan's end makes of the networks heard: the country and the PMKID
// candidate list.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/road_fixture.h"
#include "os/win_nwf/staconn/staconn_fixture.h"
#include "platform/control_ndis_records.h"
#include "tools/wyn-sim/oid_adapter.h"
#include "tools/wyn-sim/scan_air_session.h"

namespace sta_scan_road {


// DOT11_SCAN_REQUEST_V2 asking for the wildcard SSID, with room for IEs.
std::vector<UCHAR> scan_request(ULONG scanType, ULONG ieOffset = 36, ULONG ieLength = 0, ULONG extra = 0)
{
    std::vector<UCHAR> b(56 + 36 + extra, 0);
    auto put = [&](size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); };
    put(0, 1);          // infrastructure
    std::memset(b.data() + 4, 0xFF, 6);
    put(12, scanType);
    put(20, 0);         // SSIDs at the data area
    put(24, 1);         // one, the wildcard
    put(40, 36);        // no PHY entries after it
    put(48, ieOffset);
    put(52, ieLength);
    return b;
}

size_t count_status(NDIS_STATUS code, std::vector<plat_ndis_event> *out = nullptr)
{
    size_t n = 0;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_STATUS && e.status == code) {
            ++n;
            if (out)
                out->push_back(e);
        }
    return n;
}

int count_entry(PVOID arg, ieee80211_scan_entry *)
{
    ++*static_cast<int *>(arg);
    return 0;
}

STA_SCAN_BLOCK *scan_block(MP_PORT *port) { return &reinterpret_cast<MP_STA_PORT *>(port)->Scan; }

class StaScanRoadTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        wyn_road_beacons(&s, true);
        b = scan_block(s.port);
    }

    void TearDown() override
    {
        plat_clock_set_auto_advance(true); // a test that stopped the clock and failed
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // Until n SCAN_CONFIRMs have been indicated since the start.
    bool wait_confirms(size_t n)
    {
        return wyn_road_wait(&s, [&] { return count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM) >= n; },
                             [](PNET_BUFFER_LIST) {});
    }

    wyn_road_session s;
    STA_SCAN_BLOCK *b = nullptr;

private:
    char handle_ = 0;
};

TEST_F(StaScanRoadTest, ScanRequestIsConfirmedWithTheNetworkInTheTable)
{
    std::vector<UCHAR> req = scan_request(3);
    NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, s.port->PortNumber, req.data(),
                                         ULONG(req.size()));
    r.RequestId = reinterpret_cast<PVOID>(ULONG_PTR{0x1234});
    wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_confirms(1)) << "no SCAN_CONFIRM";
    std::vector<plat_ndis_event> confirms;
    count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM, &confirms);
    ASSERT_EQ(confirms.size(), 1u);
    ASSERT_EQ(confirms[0].buffer.size(), 4u);
    NDIS_STATUS st;
    std::memcpy(&st, confirms[0].buffer.data(), 4);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);

    int found = 0;
    wlan_scan_macaddr_iterate(s.vap, s.apcfg.bssid, count_entry, &found);
    EXPECT_GE(found, 1) << "the access point is not in the scan table";
    EXPECT_NE(b->LastFullScanTime, 0u);
    EXPECT_EQ(b->ScanOutstanding, 0);
    EXPECT_EQ(b->ScanFlags & (STA_SCAN_OS_SERVED | STA_SCAN_OS_HANDED | STA_SCAN_STARTED), 0u);
    EXPECT_EQ(b->OsScanRequestId, 0u);
}

// A cancelled scan says so in its confirmation, counts as no full scan and
// leaves the quick start of the next restart in place; a vendor scan ends
// with the vendor indication instead of a confirmation.
TEST_F(StaScanRoadTest, CancelledAndVendorScansEndAsTheyShould)
{
    b->QuickScanOnRestart = 1;
    std::vector<UCHAR> req = scan_request(1);
    ASSERT_EQ(Sta11ScanRequest(s.port, 0, 7, req.data(), ULONG(req.size()), 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sta11StopScanning(s.port, 0, TRUE), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_confirms(1));
    std::vector<plat_ndis_event> confirms;
    count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM, &confirms);
    NDIS_STATUS st = 0;
    std::memcpy(&st, confirms[0].buffer.data(), 4);
    EXPECT_EQ(st, NDIS_STATUS_REQUEST_ABORTED) << "a cancelled scan was confirmed as a success";
    EXPECT_EQ(b->LastFullScanTime, 0u);
    EXPECT_EQ(b->QuickScanOnRestart, 1);

    const size_t vendorBefore = count_status(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
    std::vector<UCHAR> vendor = scan_request(0x04000000);
    ASSERT_EQ(Sta11ScanRequest(s.port, 0, 8, vendor.data(), ULONG(vendor.size()), 0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(
        &s, [&] { return count_status(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) > vendorBefore; },
        [](PNET_BUFFER_LIST) {}))
        << "no vendor indication";
    EXPECT_EQ(count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM), 1u);
    EXPECT_EQ(b->QuickScanOnRestart, 0) << "a scan that ran clears the quick restart";
}

// The request's IE area is checked against the request, with sums that do
// not wrap; a refused request leaves nothing running.
TEST_F(StaScanRoadTest, ScanRequestIeAreaStaysInsideTheRequest)
{
    struct row {
        const char *name;
        ULONG offset, length, extra;
        NDIS_STATUS status;
    };
    const row rows[] = {
        {"offset wraps past the check", 0xFFFFFFF0u, 0x20, 8, NDIS_STATUS_INVALID_DATA},
        {"length past the end", 36, 9, 8, NDIS_STATUS_INVALID_DATA},
        {"length wraps", 40, 0xFFFFFFFCu, 8, NDIS_STATUS_INVALID_DATA},
        {"inside", 36, 8, 8, NDIS_STATUS_SUCCESS},
    };
    size_t confirmsDue = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> req = scan_request(1, r.offset, r.length, r.extra);
        EXPECT_EQ(Sta11ScanRequest(s.port, 0, 9, req.data(), ULONG(req.size()), 0), r.status);
        if (r.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(b->ScanFlags & (STA_SCAN_OS_SERVED | STA_SCAN_OS_HANDED), 0u);
            EXPECT_EQ(b->ScanOutstanding, 0);
            EXPECT_EQ(b->OsScanRequestId, 0u);
        } else {
            ASSERT_TRUE(wait_confirms(++confirmsDue));
        }
    }
}

// A second OS scan while one is served is refused: one of a higher
// priority raises the running scan's, a forced one of no higher priority
// marks it forced; the first scan still ends with its one confirmation.
TEST_F(StaScanRoadTest, SecondScanWhileOneIsServedIsRefused)
{
    // The clock stands still until the requests are made: the first scan
    // cannot end before them, however the machine is loaded.
    plat_clock_set_auto_advance(false);
    std::vector<UCHAR> req = scan_request(1);
    ASSERT_EQ(Sta11ScanRequest(s.port, 0, 1, req.data(), ULONG(req.size()), 0), NDIS_STATUS_SUCCESS);
    const ULONG id = b->ScanId;
    std::vector<UCHAR> forced = scan_request(0x80000001u);
    struct row {
        const char *name;
        ULONG priority;
        bool forcedFlag;
    };
    const row rows[] = {{"forced raises 1 to 2", 2, false}, {"forced again marks it forced", 2, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Sta11ScanRequest(s.port, 0, 2, forced.data(), ULONG(forced.size()), 0),
                  NDIS_STATUS_DOT11_MEDIA_IN_USE);
        ieee80211_scan_info info{};
        ASSERT_EQ(wlan_scan_get_request_info(s.vap, id, &info), 0) << "the first scan ended too early";
        EXPECT_EQ(info.priority, r.priority);
        EXPECT_EQ((info.flags & IEEE80211_SCAN_FORCED) != 0, r.forcedFlag);
    }
    plat_clock_set_auto_advance(true);
    ASSERT_TRUE(wait_confirms(1));
    EXPECT_EQ(count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM), 1u);
    EXPECT_EQ(b->OsScanRequestId, 0u);
}

// Pausing a port that is not a station cancels the scans of its vap.
TEST_F(StaScanRoadTest, PauseOfAnotherPortTypeCancelsItsScans)
{
    USHORT requestor = 0;
    ASSERT_EQ(wlan_scan_get_requestor_id(s.vap, "pause", &requestor), 0);
    wyn_scan_events events;
    ASSERT_EQ(wlan_scan_register_event_handler(s.vap, &wyn_scan_events::handler, &events), 0);
    ieee80211_scan_params p = wyn_scan_params(s.vap, false);
    p.min_dwell_time_passive = p.max_dwell_time_passive = 2000; // long enough to be cancelled
    p.flags = (p.flags & ~IEEE80211_SCAN_ACTIVE) | IEEE80211_SCAN_PASSIVE;
    ULONG id = 0;
    plat_clock_set_auto_advance(false); // the scan cannot end before the pause
    ASSERT_EQ(wlan_scan_start(s.vap, &p, requestor, 2, &id), 0);

    // The soft AP's view of the same vap.
    MP_PORT other;
    std::memset(static_cast<void *>(&other), 0, sizeof other);
    other.PortType = MP_PORT_TYPE_EXTAP;
    other.Adapter = s.adapter;
    other.Vap = s.vap;
    other.ScanRequestorId = requestor;
    KeInitializeMutex(&other.PortMutex, 0);
    EXPECT_EQ(Port11Pause(&other, 0, TRUE), NDIS_STATUS_SUCCESS);
    plat_clock_set_auto_advance(true);

    // Ended, whether it was still queued (dequeued) or already running.
    ULONG reason = ~0u;
    auto ended = [&] {
        for (const wyn_scan_event_rec &e : events.take_all())
            if (e.scan_id == id && (e.type == IEEE80211_SCAN_COMPLETED || e.type == IEEE80211_SCAN_DEQUEUED)) {
                reason = e.reason;
                return true;
            }
        return false;
    };
    EXPECT_TRUE(wyn_road_wait(&s, ended, [](PNET_BUFFER_LIST) {})) << "the pause left the scan running";
    EXPECT_EQ(reason, IEEE80211_REASON_CANCELLED);
    wlan_scan_unregister_event_handler(s.vap, &wyn_scan_events::handler, &events);
    wlan_scan_clear_requestor_id(s.vap, requestor);
}

// Joined to the access point: link quality is indicated only when it moves
// to another bucket of 20, or when forced.
class StaScanLinkTest : public RoadSessionTest {};

TEST_F(StaScanLinkTest, LinkQualityIsReportedOnABucketChange)
{
    ASSERT_TRUE(wyn_road_quiet(&s));
    STA_SCAN_BLOCK *blk = scan_block(s.port);
    const LONG rssi = static_cast<UCHAR>(wyn_hw_get_bss_rssi(s.vap));
    // x = RSSI plus offset, chosen away from bucket edges: the lower MAC's
    // average may move by a step between two reads.
    struct row {
        LONG x;
        UCHAR force;
        bool indicated;
        ULONG bucket; // of the last reported quality afterwards
    };
    const row rows[] = {
        {50, 0, true, 5}, {47, 0, false, 5}, {20, 0, true, 2}, {21, 0, false, 2},
        {21, 1, true, 2}, {5, 0, true, 0},   {-3, 0, false, 0}, {38, 0, true, 4},
    };
    blk->LastLinkQuality = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.x);
        const size_t before = count_status(NDIS_STATUS_DOT11_LINK_QUALITY);
        blk->RssiOffset = r.x - rssi;
        StaUpdateLinkQuality(s.port, r.force);
        std::vector<plat_ndis_event> ev;
        EXPECT_EQ(count_status(NDIS_STATUS_DOT11_LINK_QUALITY, &ev), before + (r.indicated ? 1 : 0));
        EXPECT_EQ(blk->LastLinkQuality / 20, r.bucket);
        if (r.indicated) {
            const std::vector<UCHAR> &rec = ev.back().buffer;
            ASSERT_EQ(rec.size(), 19u);
            EXPECT_EQ(rec[0], 0x80);
            EXPECT_EQ(rec[4] | rec[5] << 8, 1);
            EXPECT_EQ(rec[8] | rec[9] << 8, 12);
            EXPECT_EQ(0, std::memcmp(rec.data() + 12, s.apcfg.bssid, 6));
            EXPECT_EQ(rec[18], blk->LastLinkQuality);
        }
    }
}

// The report maps the signal as the BSS list does: by the adapter's choice
// of mapping.
TEST_F(StaScanLinkTest, LinkQualityFollowsTheAdaptersMapping)
{
    ASSERT_TRUE(wyn_road_quiet(&s));
    STA_SCAN_BLOCK *blk = scan_block(s.port);
    const LONG rssi = static_cast<UCHAR>(wyn_hw_get_bss_rssi(s.vap));
    blk->RssiOffset = 10 - rssi;
    const struct {
        UCHAR mapB;
        ULONG quality;
    } rows[] = {{0, 30}, {1, 36}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mapB ? "mapping B" : "mapping A");
        s.adapter->LinkQualityMapB = r.mapB;
        const size_t before = count_status(NDIS_STATUS_DOT11_LINK_QUALITY);
        StaUpdateLinkQuality(s.port, 1);
        std::vector<plat_ndis_event> ev;
        ASSERT_EQ(count_status(NDIS_STATUS_DOT11_LINK_QUALITY, &ev), before + 1);
        EXPECT_EQ(ev.back().buffer[18], r.quality);
        EXPECT_EQ(StaLinkQuality(s.port, 10), r.quality) << "the BSS list's mapping";
    }
    s.adapter->LinkQualityMapB = 0;
}

} // namespace sta_scan_road

namespace sta_scan_country {

size_t confirms()
{
    size_t n = 0;
    for (const plat_ndis_event &e : plat_ndis_events())
        n += e.kind == PLAT_EV_STATUS && e.status == NDIS_STATUS_DOT11_SCAN_CONFIRM;
    return n;
}

// The access point announces a country. Beacons heard while unassociated
// do not choose it; the AP the station is associated with does.
class StaScanCountryTest : public RoadSessionTest {
protected:
    void configure() override { s.apcfg.country = "DE"; }

    void scan_and_wait()
    {
        std::vector<UCHAR> req = sta_scan_road::scan_request(1);
        const size_t before = confirms();
        ASSERT_EQ(Sta11ScanRequest(s.port, 0, 3, req.data(), ULONG(req.size()), 0), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return confirms() > before; }, [](PNET_BUFFER_LIST) {}));
    }
};

// The device's own setting decides whether it takes its access point's
// country at all (vap parameter 89, from the registry).
TEST_F(StaScanCountryTest, OnlyTheAssociatedApChoosesTheCountry)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
    STA_SCAN_BLOCK *blk = &sta->Scan;
    blk->RoamWhileConnected = 1;
    const ULONG connectState = sta->connectionState, assocState = sta->associationState;
    struct row {
        const char *name;
        ULONG connectState, assocState;
        ULONG noApCountry; // vap parameter 89
        const char *adopted; // the first two letters, "" none
    };
    const row rows[] = {
        {"unassociated: beacons alone choose nothing", 0, 0, 0, ""},
        {"associated, on a device that keeps its country", connectState, assocState, 1, ""},
        {"associated: the AP's country", connectState, assocState, 0, "DE"},
    };
    ASSERT_EQ(s.port->Ic->ic_country_record.ic_country_capable, 1) << "the device sets no country";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta->connectionState = r.connectState;
        sta->associationState = r.assocState;
        ASSERT_EQ(wlan_set_param(s.vap, 89, r.noApCountry), 0);
        scan_and_wait();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(blk->LastAdoptedCountry), 2),
                  std::string(r.adopted).empty() ? std::string(2, '\0') : std::string(r.adopted));
    }
}

// The associated access point announces no country; a neighbour on its
// channel whose BSSID differs from it in the last byte only announces one.
// The neighbour is another network: it neither chooses the country nor
// counts as the associated AP having been heard.
class StaScanNeighbourCountryTest : public RoadSessionTest {
protected:
    void TearDown() override
    {
        if (neighbour)
            sim_ap_destroy(neighbour);
        RoadSessionTest::TearDown();
    }

    sim_ap *neighbour = nullptr;
};

TEST_F(StaScanNeighbourCountryTest, ANeighbourOneByteAwayHasNoSay)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
    STA_SCAN_BLOCK *blk = &sta->Scan;
    sim_ap_config c = s.apcfg;
    c.bssid[5] ^= 0x01;
    c.ssid = "wyn-sim-neighbour";
    c.country = "DE";
    neighbour = sim_ap_create(s.air, c);
    ASSERT_NE(neighbour, nullptr);
    ASSERT_EQ(wlan_get_param(s.vap, 89), 0u) << "the device keeps its country";

    // The port's own scan hears both; the adoption at its end takes the
    // associated AP's word only, and that says nothing.
    std::vector<UCHAR> req = sta_scan_road::scan_request(1);
    const size_t before = confirms();
    ASSERT_EQ(Sta11ScanRequest(s.port, 0, 3, req.data(), ULONG(req.size()), 0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return confirms() > before; }, [](PNET_BUFFER_LIST) {}));
    int heard = 0;
    wlan_scan_macaddr_iterate(s.vap, c.bssid, sta_scan_road::count_entry, &heard);
    ASSERT_GE(heard, 1) << "the neighbour was not heard";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blk->LastAdoptedCountry), 2), std::string(2, '\0'))
        << "the neighbour chose the country";

    // Only the neighbour in the table: the associated AP was not heard, so
    // there is nothing to adopt from. The port's check stays still meanwhile
    // (the beacons stop: a loss would start its scan and a roam).
    ASSERT_EQ(Sta11StopScanning(s.port, 0, TRUE), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_quiet(&s));
    sim_ap_set_answering(s.ap, false);
    wlan_scan_table_flush(s.vap);
    ieee80211_scan_entry *own = wyn_road_scan_entry(&s);
    EXPECT_EQ(own, nullptr) << "the associated AP answered";
    if (own)
        wlan_scan_entry_remove_reference(own, __func__, __LINE__);
    heard = 0;
    wlan_scan_macaddr_iterate(s.vap, c.bssid, sta_scan_road::count_entry, &heard);
    ASSERT_GE(heard, 1) << "the neighbour was not heard";
    ASSERT_EQ(sta->associationState, STA_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(StaAdoptCountryFromScan(s.port), 0u) << "the neighbour counted as the associated AP";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blk->LastAdoptedCountry), 2), std::string(2, '\0'));
    sim_ap_set_answering(s.ap, true);
}

} // namespace sta_scan_country

namespace sta_scan_pmkid {

// A WPA2 (802.1X) network on the open one's channel, the port set for it
// and, as far as the candidate list cares, associated.
class StaScanPmkidTest : public staconn::StaConnTest {
protected:
    void SetUp() override
    {
        staconn::StaConnTest::SetUp();
        if (HasFatalFailure())
            return;
        sim_ap_config c = s.apcfg;
        c.bssid[5] = 0x02;
        c.rsn = true;
        c.rsn_akm = {sim_suite(SIM_OUI_IEEE, 1)};
        ap2 = sim_ap_create(s.air, c);
        ASSERT_NE(ap2, nullptr);
        std::memcpy(rsnBssid, c.bssid, 6);
        set_list(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 6);
        set_list(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 4);
        set_list(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 4);
        // The port's own check scans would indicate the list as well.
        ASSERT_EQ(Sta11StopScanning(s.port, 0, TRUE), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (s.port) {
            sta()->associationState = STA_ASSOC_NONE;
            sta()->connectionState = STA_CONN_NONE;
        }
        staconn::StaConnTest::TearDown();
    }

    UCHAR rsnBssid[6] = {};
};

// The list is indicated again when a candidate's BSSID is not among the
// ones last indicated; a stored BSSID one last byte away is another.
TEST_F(StaScanPmkidTest, CandidateListIsIndicatedWhenItsBssidsChange)
{
    ASSERT_TRUE(scan({s.apcfg.channel}));
    sta()->associationState = STA_ASSOC_ASSOCIATED;
    sta()->connectionState = STA_CONN_CONNECTED;
    STA_SCAN_BLOCK *blk = &sta()->Scan;
    const ULONGLONG now = OS_GET_UPTIME_MS();
    blk->LastFullScanTime = now > 30000 ? now - 30000 : 1; // the entries are younger than that
    UCHAR near[6];
    std::memcpy(near, rsnBssid, 6);
    near[5] ^= 0x01;
    struct row {
        const char *name;
        const UCHAR *stored;
        bool indicated;
    };
    const row rows[] = {
        {"stored: one last byte away", near, true},
        {"stored: the candidate itself", rsnBssid, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        blk->PmkidCount = 1;
        std::memcpy(blk->PmkidCandidates[0].Bssid, r.stored, 6);
        blk->PmkidLastTime = 0;
        std::vector<plat_ndis_event> before;
        sta_scan_road::count_status(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, &before);
        StaIndicatePmkidCandidates(s.port);
        std::vector<plat_ndis_event> after;
        sta_scan_road::count_status(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, &after);
        ASSERT_EQ(after.size(), before.size() + (r.indicated ? 1 : 0));
        EXPECT_EQ(blk->PmkidCount, 1u);
        EXPECT_EQ(0, std::memcmp(blk->PmkidCandidates[0].Bssid, rsnBssid, 6));
        if (r.indicated) {
            const std::vector<UCHAR> &rec = after.back().buffer;
            ASSERT_EQ(rec.size(), 24u);
            EXPECT_EQ(rec[4], 1) << "candidates";
            EXPECT_EQ(0, std::memcmp(rec.data() + 12, rsnBssid, 6));
        }
    }
}

} // namespace sta_scan_pmkid

namespace sta_scan_timer {

// Joined: a beacon loss kicks the check, whose next tick on the platform
// clock starts its own urgent scan; the scan's end clears the loss and
// grows the back-off.
class StaScanTimerTest : public RoadSessionTest {
protected:
    STA_SCAN_BLOCK *blk() { return &reinterpret_cast<MP_STA_PORT *>(s.port)->Scan; }
    template <typename F> void locked(F &&fn)
    {
        auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
        NdisAcquireSpinLock(&sta->connectionLock);
        fn();
        NdisReleaseSpinLock(&sta->connectionLock);
    }
    // With the clock standing still but where the test moves it: a check
    // scan of priority 1 (no urgent reason, the period due), started. Its id.
    ULONG start_periodic_check_scan()
    {
        plat_clock_set_auto_advance(false);
        locked([&] {
            blk()->RoamWhileConnected = 1;
            blk()->PeriodicScan = 1;
            blk()->LastFullScanTime = 0;
            StaKickScanRoamCheck(s.port);
        });
        plat_clock_advance_ms(STA_SCAN_CHECK_PERIOD_MS);
        ULONG id = 0;
        EXPECT_TRUE(wyn_road_wait(
            &s,
            [&] {
                bool running = false;
                locked([&] {
                    running = (blk()->ScanFlags & STA_SCAN_CHECK_STARTED) && blk()->ScanId;
                    id = blk()->ScanId;
                });
                return running;
            },
            [](PNET_BUFFER_LIST) {}))
            << "the check did not start its scan";
        return id;
    }
};

TEST_F(StaScanTimerTest, BeaconLossKickStartsTheChecksScan)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
    STA_SCAN_BLOCK *blk = &sta->Scan;
    // The clock stops with the first scan's completion: a later tick could
    // start another check scan (the period, or a beacon miss while off
    // channel) and grow the back-off again before the test reads it.
    struct freezing_events : wyn_scan_events {
        static void handler(ieee80211vap *vap, PVOID event, PVOID arg)
        {
            const auto *e = static_cast<const ieee80211_scan_event *>(event);
            if (e && e->type == IEEE80211_SCAN_COMPLETED)
                plat_clock_set_auto_advance(false);
            wyn_scan_events::handler(vap, event, arg);
        }
    } events;
    ASSERT_EQ(wlan_scan_register_event_handler(s.vap, &freezing_events::handler, &events), 0);
    NdisAcquireSpinLock(&sta->connectionLock);
    const ULONG backoff = blk->RoamBackoff;
    blk->BeaconLost = 1;
    StaKickScanRoamCheck(s.port);
    NdisReleaseSpinLock(&sta->connectionLock);

    // The check's scan: started and completed under the port's requestor.
    auto checkScanEnded = [&] {
        bool started = false;
        for (const wyn_scan_event_rec &e : events.take_all()) {
            started |= e.type == IEEE80211_SCAN_STARTED;
            if (started && e.type == IEEE80211_SCAN_COMPLETED)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(wyn_road_wait(&s, checkScanEnded, [](PNET_BUFFER_LIST) {})) << "the check never scanned";
    // The completion's bookkeeping is done once the flags say so.
    EXPECT_TRUE(wyn_road_wait(
        &s,
        [&] {
            NdisAcquireSpinLock(&sta->connectionLock);
            bool done = !(blk->ScanFlags & (STA_SCAN_CHECK_STARTED | STA_SCAN_CHECK_WANTED)) && !blk->ScanOutstanding;
            NdisReleaseSpinLock(&sta->connectionLock);
            return done;
        },
        [](PNET_BUFFER_LIST) {}));
    NdisAcquireSpinLock(&sta->connectionLock);
    EXPECT_EQ(blk->BeaconLost, 0);
    EXPECT_EQ(blk->RoamBackoff, backoff * 2 > 70 ? 1u : backoff * 2);
    EXPECT_EQ(blk->ScanFlags & STA_SCAN_CHECK_STOPPED, 0u);
    NdisReleaseSpinLock(&sta->connectionLock);
    wlan_scan_unregister_event_handler(s.vap, &freezing_events::handler, &events);
    plat_clock_set_auto_advance(true);
    // No SCAN_CONFIRM for the check's own scan.
    EXPECT_EQ(sta_scan_road::count_status(NDIS_STATUS_DOT11_SCAN_CONFIRM), 0u);
}

} // namespace sta_scan_timer

namespace sta_scan_timer {

// While the check's own scan runs, an urgent reason found at the next tick
// raises that scan to priority 4.
TEST_F(StaScanTimerTest, UrgentRoamRaisesTheRunningCheckScan)
{
    const ULONG id = start_periodic_check_scan();
    ASSERT_NE(id, 0u);
    ieee80211_scan_info info{};
    ASSERT_EQ(wlan_scan_get_request_info(s.vap, id, &info), 0);
    EXPECT_LT(info.priority, 4u);
    const ULONG before = info.priority;
    locked([&] {
        blk()->BeaconLost = 1;
        StaKickScanRoamCheck(s.port); // re-armed for now
    });
    // The next tick comes at once, at the latest after its period.
    plat_clock_advance_ms(STA_SCAN_CHECK_PERIOD_MS);
    EXPECT_TRUE(wyn_road_wait(
        &s,
        [&] {
            ieee80211_scan_info now{};
            return wlan_scan_get_request_info(s.vap, id, &now) == 0 && now.priority == 4;
        },
        [](PNET_BUFFER_LIST) {}))
        << "the running scan kept priority " << before;
    plat_clock_set_auto_advance(true);
}


// The check's scan ends early on a better access point only while the CCX
// association elements are present: the scanner holds its termination test
// then, and none otherwise.
TEST_F(StaScanTimerTest, CheckScanEndsOnABetterCandidateOnlyWithCcxElements)
{
    StaCcxContext *c = StaCcxGetContext(s.port);
    ASSERT_NE(c, nullptr);
    ieee80211_scanner *ss = s.vap->vap_ic->ic_scanner;
    ASSERT_NE(ss, nullptr);
    for (bool elements : {false, true}) {
        SCOPED_TRACE(elements);
        if (elements) {
            const UCHAR ie[] = {0xDD, 0x05, 0x00, 0x40, 0x96, 0x03, 0x04};
            auto *copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(s.port->MiniportAdapterHandle, sizeof ie,
                                                                        POOL_TAG("RtlS"), NormalPoolPriority,
                                                                        __FILE__, __LINE__, 0));
            ASSERT_NE(copy, nullptr);
            std::memcpy(copy, ie, sizeof ie);
            locked([&] {
                c->assocElements = copy;
                c->assocElementsLength = sizeof ie;
            });
        }
        ASSERT_NE(start_periodic_check_scan(), 0u);
        if (elements) {
            ASSERT_NE(ss->ss_check_termination_function, nullptr);
            EXPECT_EQ(ss->ss_check_termination_context, s.port);
            // Only the current access point is in the table: no better one.
            EXPECT_EQ(ss->ss_check_termination_function(ss->ss_check_termination_context), 0);
        } else {
            EXPECT_EQ(ss->ss_check_termination_function, nullptr);
        }
        wlan_scan_cancel(s.vap, s.port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, 0);
        plat_clock_set_auto_advance(true);
        ASSERT_TRUE(wyn_road_wait(
            &s,
            [&] {
                bool idle = false;
                locked([&] {
                    idle = !(blk()->ScanFlags & (STA_SCAN_CHECK_STARTED | STA_SCAN_CHECK_WANTED)) &&
                           !blk()->ScanOutstanding;
                });
                return idle;
            },
            [](PNET_BUFFER_LIST) {}));
    }
}

} // namespace sta_scan_timer
