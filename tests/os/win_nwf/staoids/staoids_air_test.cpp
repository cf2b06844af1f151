// The station's BSS list and excluded-MAC drop against scripted access
// points heard on the simulated air: the adapter brought up through the
// miniport entry points, the access points' beacons put in the station
// vap's scan table by a scan, then the list read through the OID entry.
#include <cstring>
#include <deque>
#include <map>
#include "../road_fixture.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "platform/control_ndis_records.h"
#include "tools/wyn-sim/oid_adapter.h"
#include "umac/scan/ieee80211_scan.h"

namespace staoids_air {
using bytes = std::vector<UCHAR>;
constexpr NDIS_STATUS CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS DISASSOCIATION = 0x40030008;

ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
ULONGLONG rd64(const UCHAR *p)
{
    ULONGLONG v;
    std::memcpy(&v, p, 8);
    return v;
}

// One DOT11_BSS_ENTRY as read back.
struct bss_row {
    LONG rssi;
    ULONG quality;
    ULONG type;
    ULONG frequency;
    USHORT beaconPeriod;
    ULONGLONG hostStamp;
    ULONG ieLength;
};

class StaOidsAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        s.apcfg.rssi = 100;
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        sta = reinterpret_cast<MP_STA_PORT *>(s.port);
    }

    void TearDown() override
    {
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        for (sim_ap *ap : extra)
            sim_ap_destroy(ap);
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // A second access point on the home channel.
    void add_ap(UCHAR last, CHAR rssi)
    {
        sim_ap_config c = s.apcfg;
        c.bssid[5] = last;
        c.ssid = "wyn-sim-other";
        c.rssi = rssi;
        extra.push_back(sim_ap_create(s.air, c));
    }

    // A scan of the home channel: every access point there answers.
    void scan()
    {
        ieee80211_scan_entry *se = wyn_road_scan_entry(&s);
        ASSERT_NE(se, nullptr) << "the access point was not heard";
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    }

    // ENUM_BSS_LIST through the OID entry with an output buffer of `room`.
    wyn_oid_answer enum_bss(ULONG room)
    {
        buffers_.emplace_back(room, 0xEE);
        requests_.push_back(wyn_oid_request(NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, s.port->PortNumber,
                                            buffers_.back().data(), 0, room));
        return wyn_oid_issue(s.adapter, &requests_.back());
    }

    // The entries by the BSSID's last byte.
    std::map<UCHAR, bss_row> rows(const wyn_oid_answer &a)
    {
        std::map<UCHAR, bss_row> out;
        const bytes &b = a.bytes;
        if (b.size() < 12)
            return out;
        ULONG used = rd32(b.data() + 4);
        for (ULONG at = 12; at + 64 <= 12 + used && at + 64 <= b.size();) {
            const UCHAR *e = b.data() + at;
            bss_row r{static_cast<LONG>(rd32(e + 28)), rd32(e + 32), rd32(e + 24), rd32(e + 4),
                      static_cast<USHORT>(e[38] | e[39] << 8), rd64(e + 48), rd32(e + 60)};
            out[e[21]] = r;
            at += 64 + r.ieLength;
        }
        return out;
    }

    wyn_road_session s;
    MP_STA_PORT *sta = nullptr;
    std::vector<sim_ap *> extra;
    std::deque<bytes> buffers_;
    std::deque<NDIS_OID_REQUEST> requests_;

private:
    char handle_ = 0;
};

TEST_F(StaOidsAirTest, BssListCarriesRssiAndLinkQuality)
{
    add_ap(2, 10);
    add_ap(3, 40);
    scan();
    if (HasFatalFailure())
        return;
    const UCHAR home = s.apcfg.bssid[5];
    struct want {
        UCHAR bssid;
        LONG rssi;
        ULONG qualityA, qualityB;
    } wants[] = {{home, -10, 100, 100}, {2, -85, 30, 36}, {3, -55, 90, 100}};
    for (UCHAR mapB : {0, 1}) {
        SCOPED_TRACE(mapB ? "mapping B" : "mapping A");
        s.adapter->LinkQualityMapB = mapB;
        wyn_oid_answer a = enum_bss(4096);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        std::map<UCHAR, bss_row> got = rows(a);
        ASSERT_EQ(got.size(), 3u);
        for (const want &w : wants) {
            SCOPED_TRACE(int(w.bssid));
            ASSERT_EQ(got.count(w.bssid), 1u);
            const bss_row &r = got[w.bssid];
            EXPECT_EQ(r.rssi, w.rssi);
            EXPECT_EQ(r.quality, mapB ? w.qualityB : w.qualityA);
            EXPECT_EQ(r.type, 1u) << "an ESS";
            EXPECT_EQ(r.frequency, 2412u);
            EXPECT_EQ(r.beaconPeriod, 100);
            EXPECT_GT(r.ieLength, 0u);
        }
    }
    s.adapter->LinkQualityMapB = 0;

    // Room for less than all: the total in bytes, what fits written.
    wyn_oid_answer all = enum_bss(4096);
    ULONG total = rd32(all.bytes.data() + 8);
    wyn_oid_answer part = enum_bss(12 + total - 1);
    EXPECT_EQ(part.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(rd32(part.bytes.data() + 8), total);
    EXPECT_EQ(rows(part).size(), 2u);
    EXPECT_EQ(part.needed, 12 + total);
}

// Before any full scan entries older than 75 s are left out; the host
// stamps say when each entry was heard, or, with the second switch, when
// the last scan ran.
TEST_F(StaOidsAirTest, BssListAgeAndHostStamps)
{
    scan();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(wyn_road_rx_idle(&s));
    ASSERT_EQ(wlan_get_last_full_scan_time(s.vap), 0u) << "one channel is not a full scan";
    // A beacon heard while the clock moves would make the entry new again.
    wyn_road_beacons(&s, false);
    // So would the port's own check scan, which the 75 s below let start;
    // its work would also move the stopped clock (stalls of the channel
    // and power changes) past the edge being read.
    ASSERT_EQ(Sta11StopScanning(s.port, 0, TRUE), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_rx_idle(&s));
    // The platform clock moves only when the test moves it.
    plat_clock_set_advance_when_idle(false);
    plat_clock_set_auto_advance(false);
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_macaddr_iterate(s.vap, s.apcfg.bssid, &wyn_road_mlme::take_entry, &se);
    ASSERT_NE(se, nullptr);
    ULONG age = wlan_scan_entry_age(se);
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    ASSERT_LE(age, 75000u);

    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    wyn_oid_answer a = enum_bss(2048);
    ASSERT_EQ(rows(a).size(), 1u);
    EXPECT_EQ(rows(a).begin()->second.hostStamp, ULONGLONG(now.QuadPart) - ULONGLONG{age} * 10000);

    sta->Settings.bssTimeFromLastScan = 1;
    a = enum_bss(2048);
    EXPECT_EQ(rows(a).begin()->second.hostStamp, wlan_get_last_scan_time(s.vap) + 1000000);
    sta->Settings.bssTimeFromLastScan = 0;

    plat_clock_advance_ms(75000 - age);
    EXPECT_EQ(rows(enum_bss(2048)).size(), 1u) << "75 s old is still listed";
    plat_clock_advance_ms(1);
    a = enum_bss(2048);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rows(a).size(), 0u) << "older than 75 s";
    EXPECT_EQ(rd32(a.bytes.data() + 8), 0u);
}

// A flush empties the list (no network-list offload is armed).
TEST_F(StaOidsAirTest, FlushEmptiesTheList)
{
    scan();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(rows(enum_bss(2048)).size(), 1u);
    buffers_.emplace_back(4, 0);
    requests_.push_back(wyn_oid_request(NdisRequestSetInformation, OID_DOT11_FLUSH_BSS_LIST, s.port->PortNumber,
                                        buffers_.back().data(), 0));
    EXPECT_EQ(wyn_oid_issue(s.adapter, &requests_.back()).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rows(enum_bss(2048)).size(), 0u);
}

// Excluding the access point of the current connection drops it: the
// connection block is cleared without a connection completion, the access
// point hears disassociation 8 and deauthentication 3, and the operating
// system sees the disassociation with reason 7.
TEST_F(StaOidsAirTest, ExcludingTheConnectedAccessPointDropsIt)
{
    ASSERT_TRUE(wyn_road_join(&s));
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_macaddr_iterate(s.vap, s.apcfg.bssid, &wyn_road_mlme::take_entry, &se);
    ASSERT_NE(se, nullptr);
    NdisAcquireSpinLock(&sta->connectionLock);
    sta->currentBssEntry = se; // the reference the connection holds
    sta->associationState = STA_ASSOC_ASSOCIATED;
    sta->connectionState = STA_CONN_CONNECTED;
    NdisReleaseSpinLock(&sta->connectionLock);
    // Associated: the link speeds come from the BSS node (or the vap's rates).
    EXPECT_GT(Sta11GetTxLinkSpeed(s.port), 0u);
    EXPECT_GT(Sta11GetRxLinkSpeed(s.port), 0u);
    const size_t from = plat_ndis_events().size();
    auto exclude = [&](const UCHAR *second) {
        std::vector<UCHAR> list(12 + 12, 0);
        list[0] = 0x80;
        list[1] = 1;
        list[2] = 20;
        list[4] = list[8] = 2;
        const UCHAR other[6] = {2, 0, 0, 0x77, 0, 1};
        std::memcpy(list.data() + 12, other, 6);
        std::memcpy(list.data() + 18, second, 6);
        buffers_.push_back(list);
        requests_.push_back(wyn_oid_request(NdisRequestSetInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
                                            s.port->PortNumber, buffers_.back().data(), ULONG(list.size())));
        return wyn_oid_issue(s.adapter, &requests_.back()).status;
    };

    // Other addresses only: nothing happens.
    const UCHAR unrelated[6] = {2, 0, 0, 0x77, 0, 2};
    ASSERT_EQ(exclude(unrelated), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->currentBssEntry, se);
    EXPECT_EQ(sta->connectionState, STA_CONN_CONNECTED);
    // Nor does the access point's address with another last byte.
    UCHAR nearAp[6];
    std::memcpy(nearAp, s.apcfg.bssid, 6);
    nearAp[5] ^= 0x01;
    StaSetLastConnectionContext(s.port, se); // and the fast reconnection keeps it
    ASSERT_EQ(exclude(nearAp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->currentBssEntry, se);
    EXPECT_EQ(sta->connectionState, STA_CONN_CONNECTED);
    EXPECT_EQ(StaGetLastConnectionEntry(s.port), se);

    ASSERT_EQ(exclude(s.apcfg.bssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->currentBssEntry, nullptr);
    EXPECT_EQ(sta->connectionState, STA_CONN_NONE);
    EXPECT_EQ(sta->associationState, STA_ASSOC_NONE);
    EXPECT_EQ(sta->Settings.excludedMacCount, 2u);
    EXPECT_EQ(StaGetLastConnectionEntry(s.port), nullptr) << "no fast reconnection to an excluded access point";
    ASSERT_TRUE(wyn_road_wait(
        &s,
        [&] {
            sim_ap_stats st = sim_ap_get_stats(s.ap);
            return st.disassoc_heard >= 1 && st.deauth_heard >= 1;
        },
        [](PNET_BUFFER_LIST) {}))
        << "the access point heard no disassociation and deauthentication";
    sim_ap_stats st = sim_ap_get_stats(s.ap);
    EXPECT_EQ(st.disassoc_heard, 1u);
    EXPECT_EQ(st.deauth_heard, 1u);
    EXPECT_EQ(st.reason_heard, 3) << "deauthentication comes last";

    std::vector<plat_ndis_event> ev = plat_ndis_events();
    int disassociations = 0, completions = 0;
    for (size_t i = from; i < ev.size(); ++i) {
        if (ev[i].kind != PLAT_EV_STATUS)
            continue;
        if (ev[i].status == DISASSOCIATION) {
            ++disassociations;
            ASSERT_GE(ev[i].buffer.size(), 16u);
            EXPECT_EQ(rd32(ev[i].buffer.data() + 12), 7u);
            EXPECT_EQ(0, std::memcmp(ev[i].buffer.data() + 4, s.apcfg.bssid, 6));
        }
        completions += ev[i].status == CONNECTION_COMPLETION;
    }
    EXPECT_EQ(disassociations, 1);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(Sta11GetTxLinkSpeed(s.port), 0u) << "no link once dropped";
}
} // namespace staoids_air
