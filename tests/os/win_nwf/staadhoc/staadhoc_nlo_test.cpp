// The network list offload set through the operating system's session:
// the channel order of the offload scans, the status change when a listed
// network is first heard, the offload scans the list starts, the early end
// of the scan at system resume and its outcome, and lists longer than the
// 128 networks kept.
#include "os/win_nwf/Mp_Private.h"
#include "tests/os/win_nwf/staadhoc/staadhoc_fixture.h"

using namespace staadhoc_fixture;

namespace staadhoc_nlo {

nwifi_offload_network nlo_network(const std::string &ssid, std::initializer_list<ULONG> channels)
{
    nwifi_offload_network n;
    n.ssid.assign(ssid.begin(), ssid.end());
    int h = 0;
    for (ULONG c : channels)
        n.channels[h++] = c;
    return n;
}

} // namespace staadhoc_nlo

using namespace staadhoc_nlo;

namespace {

class StaNloTest : public StaAdHocTest {
protected:
    NDIS_STATUS set_list(ULONG flags, const std::vector<nwifi_offload_network> &nets, ULONG fast = 60,
                         ULONG iterations = 30, ULONG slow = 1800)
    {
        return nwifi_set_offload_list(&os, flags, fast, iterations, slow, nets);
    }
    std::vector<ULONG> channels()
    {
        const STA_NLO_BLOCK &b = sta()->Nlo;
        return std::vector<ULONG>(b.nloChannels, b.nloChannels + b.nloChannelCount);
    }
    size_t changes_since(size_t mark)
    {
        size_t n = 0;
        const std::vector<plat_ndis_event> ev = plat_ndis_events();
        for (size_t i = mark; i < ev.size(); ++i)
            n += ev[i].kind == PLAT_EV_STATUS && ev[i].status == kOffloadChanged;
        return n;
    }
};

// One network hinting channels 6 and 44: 6, 44, then the default channels
// without them, then the device's other channels, each once.
TEST_F(StaNloTest, ChannelOrderHintsThenDefaultsThenTheDevice)
{
    ASSERT_EQ(set_list(0, {nlo_network("home", {6, 44})}), NDIS_STATUS_SUCCESS) << os.last_error;
    const std::vector<ULONG> c = channels();
    std::vector<ULONG> want = {6, 44};
    for (ULONG d : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 36, 40, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116,
                    120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165})
        want.push_back(d);
    ASSERT_GE(c.size(), want.size());
    EXPECT_EQ(std::vector<ULONG>(c.begin(), c.begin() + static_cast<long>(want.size())), want);
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            ASSERT_NE(c[i], c[j]) << "channel " << c[i] << " twice";
    // Every port scan takes the offload order and dwell times.
    ieee80211_scan_params p{};
    ASSERT_EQ(StaFillScanParams(road.port, &p, nullptr, 0, 1, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(p.num_channels, c.size());
    EXPECT_EQ(p.chan_list[0], 6u);
    EXPECT_EQ(p.chan_list[1], 44u);
    EXPECT_EQ(p.min_dwell_time_active, 20);
    EXPECT_EQ(p.max_dwell_time_passive, 120);
    // A hint the device does not have is left out.
    ASSERT_EQ(set_list(0, {nlo_network("home", {6, 250})}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(channels()[0], 6u);
    EXPECT_EQ(channels()[1], 1u);
}

// A listed network heard for the first time is reported once; heard again
// it is not; with flag 0x2 nothing is reported.
TEST_F(StaNloTest, StatusChangedWhenAListedNetworkIsFirstHeard)
{
    wyn_road_beacons(&road, true);
    // The adapter hears the access point only on its own channel (heard on
    // a 5 GHz channel too, it would also be a new 5 GHz network there).
    sim_air_follow_chip(road.air, road.chip);
    struct row {
        const char *what;
        ULONG flags;
        const char *ssid;
        size_t first, second;
    };
    const row rows[] = {
        {"listed", 0, "wyn-sim-open", 1, 0},
        {"listed, resume flag", 4, "wyn-sim-open", 1, 0},
        {"heard networks ignored", 2, "wyn-sim-open", 0, 0},
        {"not listed", 0, "elsewhere", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(road.apcfg.ssid, "wyn-sim-open");
        ASSERT_EQ(Sta11FlushBSSList(road.port), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set_list(r.flags, {nlo_network(r.ssid, {road.apcfg.channel})}), NDIS_STATUS_SUCCESS);
        // The flush of a list armed for resume is deferred once.
        ASSERT_EQ(Sta11FlushBSSList(road.port), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Sta11FlushBSSList(road.port), NDIS_STATUS_SUCCESS);
        size_t mark = plat_ndis_events().size();
        ULONG confirm = 99;
        ASSERT_EQ(nwifi_scan(&os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << os.last_error;
        // The access point's beacon and probe response make one entry: one
        // first hearing.
        EXPECT_EQ(changes_since(mark), r.first);
        mark = plat_ndis_events().size();
        ASSERT_EQ(nwifi_scan(&os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << os.last_error;
        EXPECT_EQ(changes_since(mark), r.second) << "a network heard again";
    }
}

// The list starts the offload scans: the first after the fast period,
// then fast ones for the given iterations; an empty list stops them and a
// new list starts afresh.
TEST_F(StaNloTest, TheListStartsTheOffloadScansAndAnEmptyListStopsThem)
{
    const ULONGLONG t0 = plat_clock_now_us();
    ASSERT_EQ(set_list(0, {nlo_network("home", {6})}, 1, 2, 10), NDIS_STATUS_SUCCESS);
    STA_NLO_BLOCK &b = sta()->Nlo;
    EXPECT_EQ(b.nloFastPeriod, 1000u);
    EXPECT_EQ(b.nloSlowPeriod, 10000u);
    ASSERT_TRUE(step_until([&] { return __atomic_load_n(&b.nloIteration, __ATOMIC_ACQUIRE) == 2; }))
        << "no offload scan ever ran";
    EXPECT_GE((plat_clock_now_us() - t0) / 1000, 1000u);
    ASSERT_TRUE(step_until([&] { return !StaIsNloScanInProgress(road.port); }));

    ASSERT_EQ(set_list(0, {}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b.nloActive, 0);
    EXPECT_TRUE(sta()->Scan.ScanFlags.load() & STA_SCAN_NLO_STOPPED);
    EXPECT_FALSE(StaIsNloScanInProgress(road.port));
    EXPECT_EQ(sta()->nloIndicationAllowed, 1);
    ASSERT_EQ(set_list(0, {nlo_network("home", {6})}, 1, 2, 10), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b.nloActive, 1);
    EXPECT_EQ(b.nloIteration, 1u);
    EXPECT_FALSE(sta()->Scan.ScanFlags.load() & STA_SCAN_NLO_STOPPED);
    ASSERT_EQ(set_list(0, {}), NDIS_STATUS_SUCCESS);
}

// More networks than the 128 kept: the first 128 (the most preferred) are
// taken, the rest left out, and nothing beyond them is read.
TEST_F(StaNloTest, AListOfMoreThan128NetworksKeepsTheFirst128)
{
    std::vector<nwifi_offload_network> nets;
    for (int i = 0; i < 130; ++i)
        nets.push_back(nlo_network("net" + std::to_string(i), {i < 128 ? ULONG{1} : ULONG{165}}));
    ASSERT_EQ(set_list(0, nets), NDIS_STATUS_SUCCESS) << os.last_error;
    const STA_NLO_BLOCK &b = sta()->Nlo;
    EXPECT_EQ(b.nloEntryCount, STA_NLO_MAX_ENTRIES);
    EXPECT_EQ(at32(std::vector<UCHAR>(b.nloEntries[127], b.nloEntries[127] + 76), 0), 6u);
    EXPECT_EQ(std::memcmp(b.nloEntries[127] + 4, "net127", 6), 0);
    EXPECT_EQ(std::memcmp(b.nloEntries[0] + 4, "net0", 4), 0);
    EXPECT_EQ(channels()[0], 1u);
    EXPECT_EQ(channels()[1], 2u) << "a hint of a network past the 128th was taken";
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(b.nloFound[i], 0);
    ASSERT_EQ(set_list(0, {}), NDIS_STATUS_SUCCESS);
}

// After a wake-up with flag 0x4 the port's scan ends as soon as the best
// network that can still be found has been found; its end records it and
// sets the found event.
TEST_F(StaNloTest, ResumeScanEndsWhenTheBestNetworkLeftIsFound)
{
    ASSERT_EQ(MpCreateNamedEvents(road.port), STATUS_SUCCESS);
    MP_ADAPTER *adapter = road.port->Adapter;
    const ULONG saved = adapter->Dot11ExtSwitch3;
    adapter->Dot11ExtSwitch3 = 1;
    ASSERT_EQ(set_list(4, {nlo_network("first", {1, 6}), nlo_network("second", {11})}), NDIS_STATUS_SUCCESS);
    STA_NLO_BLOCK &b = sta()->Nlo;
    auto index_of = [&](ULONG ch) {
        for (ULONG i = 0; i < b.nloChannelCount; ++i)
            if (b.nloChannels[i] == ch)
                return i;
        return ~0u;
    };
    const ULONG at1 = index_of(1), at6 = index_of(6);
    ASSERT_LT(at1, STA_NLO_MAX_CHANNELS);
    ASSERT_LT(at6, STA_NLO_MAX_CHANNELS);
    struct row {
        const char *what;
        UCHAR woke;
        UCHAR found0, found1;
        bool seen1, seen6;
        bool ends;
    };
    const row rows[] = {
        {"the first found", 1, 1, 0, false, false, true},
        {"first not found, a hint of it unseen, second found", 1, 0, 1, true, false, false},
        {"first not found on any hint, second found", 1, 0, 1, true, true, true},
        {"nothing found", 1, 0, 0, true, true, false},
        {"no wake-up", 0, 1, 0, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        b.nloWoke = r.woke;
        b.nloFound[0] = r.found0;
        b.nloFound[1] = r.found1;
        std::memset(b.nloChannelSeen, 0, sizeof b.nloChannelSeen);
        b.nloChannelSeen[at1] = r.seen1;
        b.nloChannelSeen[at6] = r.seen6;
        EXPECT_EQ(StaNloScanTerminationCheck(road.port) != 0, r.ends);
    }
    // The outcome: nothing found sets the nothing-found event and keeps the
    // resume pending; the second found is recorded and ends it.
    b.nloFound[0] = b.nloFound[1] = 0;
    StaNloResumeScanDone(road.port);
    EXPECT_EQ(KeReadStateEvent(road.port->NamedEventObjects[STA_NLO_EVENT_NOT_FOUND]), 1);
    EXPECT_EQ(KeReadStateEvent(road.port->NamedEventObjects[STA_NLO_EVENT_FOUND]), 0);
    EXPECT_EQ(b.nloResumePending, 1);
    b.nloFound[1] = 1;
    StaNloResumeScanDone(road.port);
    EXPECT_EQ(KeReadStateEvent(road.port->NamedEventObjects[STA_NLO_EVENT_FOUND]), 1);
    EXPECT_EQ(road.port->NetworkListResult[0], 1u);
    EXPECT_EQ(road.port->NetworkListResult[1], 6u);
    EXPECT_EQ(std::memcmp(&road.port->NetworkListResult[2], "second", 6), 0);
    EXPECT_EQ(b.nloResumePending, 0);
    EXPECT_EQ(StaNloResumeScanArmed(road.port), 0);
    b.nloWoke = 0;
    adapter->Dot11ExtSwitch3 = saved;
    ASSERT_EQ(set_list(0, {}), NDIS_STATUS_SUCCESS);
}

} // namespace
