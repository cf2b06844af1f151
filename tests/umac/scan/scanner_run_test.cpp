// Starting a scan: parameter checks, the scan channel list, resumed
// requests and the times a scan leaves behind.
#include "tests/umac/scan/scanner_fixture.h"

namespace scanner_run_test {

// One row of the parameter table. edit changes a copy of the fixture's parameters, and sometimes
// the vap, just before the start; rc is the result the start must give. edit is a plain function
// pointer, so the lambdas can't capture anything and need static or namespace data for their
// lists.
struct param_case {
    const char *name;
    void (*edit)(ieee80211_scan_params *p, ieee80211vap *vap);
    int rc;
};

// Kept at namespace scope because a row stores only the pointer in chan_list, and the start reads
// the list after the row's lambda has returned.
const ULONG g_req_chans_5g[] = {36, 40};

// Most limits are covered by neighbouring rows that sit on either side of the edge, so a changed
// comparison shows up as one named row. A new row should break one rule only, otherwise another
// check may be what refuses it.
const param_case g_param_cases[] = {
    {"defaults", [](ieee80211_scan_params *, ieee80211vap *) {}, 0},
    {"min active dwell below 0", [](ieee80211_scan_params *p, ieee80211vap *) { p->min_dwell_time_active = -1; },
     IEEE80211_E_INVAL},
    {"min active dwell above max",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         p->min_dwell_time_active = 501;
         p->max_dwell_time_active = 500;
     },
     IEEE80211_E_INVAL},
    {"min active dwell 10000",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // The largest minimum that is accepted. The maximum is raised to 20000 so that the
         // comparison of minimum with maximum can't decide the result.
         p->min_dwell_time_active = 10000;
         p->max_dwell_time_active = 20000;
     },
     0},
    {"min active dwell 10001",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // One above the accepted 10000 with the same maximum, so the refusal comes from the upper
         // limit and not from the order of the two times.
         p->min_dwell_time_active = 10001;
         p->max_dwell_time_active = 20000;
     },
     IEEE80211_E_INVAL},
    {"min passive dwell below 0", [](ieee80211_scan_params *p, ieee80211vap *) { p->min_dwell_time_passive = -1; },
     IEEE80211_E_INVAL},
    {"min passive dwell above max",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         p->min_dwell_time_passive = 501;
         p->max_dwell_time_passive = 500;
     },
     IEEE80211_E_INVAL},
    {"min passive dwell 10001",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         p->min_dwell_time_passive = 10001;
         p->max_dwell_time_passive = 20000;
     },
     IEEE80211_E_INVAL},
    {"probe delay 10, min active dwell 10",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // The delay must be below the minimum dwell: 10 against 10 is refused, 9 against 10 in
         // the next row is accepted. The repeat time is cleared because it may not exceed the
         // minimum dwell, and lowering the dwell to 10 could otherwise break that rule instead.
         p->probe_delay = 10;
         p->min_dwell_time_active = 10;
         p->repeat_probe_time = 0;
     },
     IEEE80211_E_INVAL},
    {"probe delay 9, min active dwell 10",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         p->probe_delay = 9;
         p->min_dwell_time_active = 10;
         p->repeat_probe_time = 0;
     },
     0},
    {"probe delay 0, min active dwell 0",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // Here the delay isn't below the dwell either, yet the start is accepted: the strict
         // comparison doesn't apply when both are 0.
         p->probe_delay = 0;
         p->min_dwell_time_active = 0;
         p->repeat_probe_time = 0;
     },
     0},
    {"burst with a short off-channel time is only reported",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // The flag is added with OR so that the band flags of the defaults stay set; a request
         // without a band would be refused for that reason.
         p->flags |= IEEE80211_SCAN_BURST;
         p->max_offchannel_time = 10;
     },
     0},
    {"retry delay 49", [](ieee80211_scan_params *p, ieee80211vap *) { p->offchan_retry_delay = 49; },
     IEEE80211_E_INVAL},
    {"21 retries",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // 50 is just above the refused 49, and 50 x 21 is only 1050, so the number of retries
         // alone causes the refusal.
         p->offchan_retry_delay = 50;
         p->max_offchan_retries = 21;
     },
     IEEE80211_E_INVAL},
    {"retry delay 500 x 20",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // The product is 10000, the highest accepted by this table, and 20 is also the highest
         // accepted number of retries.
         p->offchan_retry_delay = 500;
         p->max_offchan_retries = 20;
     },
     0},
    {"retry delay 501 x 20",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // The product is 10020 with the same 20 retries, just over the accepted 10000.
         p->offchan_retry_delay = 501;
         p->max_offchan_retries = 20;
     },
     IEEE80211_E_INVAL},
    {"retry delay x retries wrapping 32 bits",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // 0x40000000 x 4 is 2^32, which becomes 0 in 32 bits and would pass a limit checked on
         // the truncated product. Four retries are within the allowed number, so they don't cause
         // the refusal.
         p->offchan_retry_delay = 0x40000000;
         p->max_offchan_retries = 4;
     },
     IEEE80211_E_INVAL},
    {"repeat probe time below 0", [](ieee80211_scan_params *p, ieee80211vap *) { p->repeat_probe_time = -1; },
     IEEE80211_E_INVAL},
    {"repeat probe time = min active dwell",
     [](ieee80211_scan_params *p, ieee80211vap *) { p->repeat_probe_time = p->min_dwell_time_active; }, 0},
    {"repeat probe time = min active dwell + 1",
     [](ieee80211_scan_params *p, ieee80211vap *) { p->repeat_probe_time = p->min_dwell_time_active + 1; },
     IEEE80211_E_INVAL},
    {"21 SSIDs", [](ieee80211_scan_params *p, ieee80211vap *) { p->num_ssid = 21; }, IEEE80211_E_INVAL},
    {"21 BSSIDs", [](ieee80211_scan_params *p, ieee80211vap *) { p->num_bssid = 21; }, IEEE80211_E_INVAL},
    {"no band", [](ieee80211_scan_params *p, ieee80211vap *) { p->flags &= ~IEEE80211_SCAN_ALLBANDS; },
     IEEE80211_E_INVAL},
    {"256 channels", [](ieee80211_scan_params *p, ieee80211vap *) { p->num_channels = 256; }, IEEE80211_E_INVAL},
    {"requested channels none of which exists",
     [](ieee80211_scan_params *p, ieee80211vap *) {
         // Static because the parameters keep only the pointer. The device's 5 GHz channels are 36
         // to 48, so 165 matches nothing and the scan list would be empty.
         static const ULONG c[] = {165};
         p->chan_list = c;
         p->num_channels = 1;
     },
     IEEE80211_E_INVAL},
    {"2.4 GHz only for a 5 GHz vap, full list",
     [](ieee80211_scan_params *p, ieee80211vap *vap) {
         // Without a channel list the vap's own band decides, so the request still finds channels
         // although it asks for the other band.
         p->flags &= ~IEEE80211_SCAN_5GHZ;
         vap->vap_scan_band = 2;
     },
     0},
    {"2.4 GHz only for a 5 GHz vap, channel list",
     [](ieee80211_scan_params *p, ieee80211vap *vap) {
         // With a channel list the request's band flags do count: they drop 36 and 40, nothing is
         // left to scan, and the start is refused.
         p->flags &= ~IEEE80211_SCAN_5GHZ;
         p->chan_list = g_req_chans_5g;
         p->num_channels = 2;
         vap->vap_scan_band = 2;
     },
     IEEE80211_E_INVAL},
    {"both bands for a 5 GHz vap",
     [](ieee80211_scan_params *, ieee80211vap *vap) { vap->vap_scan_band = 2; }, 0},
};

// Runs each row against the same scanner, so a row must leave it idle. Accepted starts are ended
// explicitly; refused ones must not have changed the state in the first place.
TEST_F(ScannerTest, ParameterChecksTable)
{
    for (const param_case &c : g_param_cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy keeps one row's edits out of the next. The vap is shared between the rows,
        // so its band restriction has to be reset by hand.
        ieee80211_scan_params p = params_;
        vap->vap_scan_band = 0;
        c.edit(&p, vap);
        // Read before the start because accepted rows raise the counter, so its absolute value
        // depends on how many rows have passed.
        const ULONG runs = ss->ss_run_counter;
        EXPECT_EQ(run(&p), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS);
            EXPECT_EQ(ss->ss_run_counter, runs + 1);
            // Without this the next row would meet a running scan and get IEEE80211_E_ALREADY
            // instead of its own result.
            end_scan();
        } else {
            // A refusal changes nothing.
            EXPECT_FALSE(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS);
            EXPECT_EQ(ss->ss_run_counter, runs);
            EXPECT_EQ(ss->ss_vap, nullptr);
        }
    }
    // The last row leaves the vap restricted to 5 GHz.
    vap->vap_scan_band = 0;
}

TEST_F(ScannerTest, SecondStartWhileRunningIsBusy)
{
    ASSERT_EQ(run(&params_), 0);
    // The busy check must come before anything is stored or posted: the id stays that of the first
    // start, 7 and not 8, and only one SCAN_REQUEST reaches the machine.
    EXPECT_EQ(run(&params_, 8), IEEE80211_E_ALREADY);
    EXPECT_EQ(ss->ss_scan_id, 7u);
    EXPECT_EQ(posted(), std::vector<USHORT>{SCANNER_EVENT_SCAN_REQUEST});
}

TEST_F(ScannerTest, FullListFollowsTheDefaultOrderAndPrefersHt20)
{
    // 1, 6, 11, 7 lead the order; 2.4 GHz HT20 and 5 GHz HT20 variants
    // are taken while the device has those modes.
    ASSERT_GE(ss->ss_nallchans, 4);
    // The centre frequencies of channels 1, 6, 11 and 7, in the order in which the full list must
    // begin.
    const ULONG lead[] = {2412, 2437, 2462, 2442};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ss->ss_all_chans[i]->chan_freq, lead[i]);
        // Only the bits under the mask are compared; other flags of the channel may differ without
        // failing the test.
        EXPECT_EQ(ss->ss_all_chans[i]->chan_flags & 0x7EDF0, 0x10080u);
    }
    // 11 + 14 on 2.4 GHz, 36..48 on 5 GHz: each frequency once.
    EXPECT_EQ(ss->ss_nallchans, 16);
    // Channels 1 to 11 and channel 14 make 12 on 2.4 GHz, and 36, 40, 44 and 48 add 4. The
    // counting function must agree with the field.
    EXPECT_EQ(ieee80211_scan_channel_list_count(ss), 16u);

    // Without the HT20 modes the legacy variants are taken.
    ic->ic_modecaps = 0;
    // The list is built from the device's modes when it is updated, so clearing the modes shows no
    // effect until this call rebuilds it.
    ieee80211_scan_update_channel_list(ss);
    EXPECT_EQ(ss->ss_all_chans[0]->chan_flags & 0x7EDF0, static_cast<ULONG>(IEEE80211_CHAN_G));
    // The 5 GHz entry is looked up by frequency, since this test fixes the positions of only the
    // first four channels.
    for (USHORT i = 0; i < ss->ss_nallchans; ++i) {
        if (ss->ss_all_chans[i]->chan_freq == 5180) {
            EXPECT_EQ(ss->ss_all_chans[i]->chan_flags & 0x7EDF0, static_cast<ULONG>(IEEE80211_CHAN_A));
        }
    }
}

TEST_F(ScannerTest, RequestedChannelsAreNumbersOrFrequencies)
{
    // Small values are taken as channel numbers and large ones as frequencies: 1 gives 2412, 14
    // gives 2484, 36 gives 5180 and 5180 stays itself. The last two name the same channel, and
    // both entries are kept, in the order requested.
    static const ULONG chans[] = {1, 14, 36, 5180};
    params_.chan_list = chans;
    params_.num_channels = 4;
    ASSERT_EQ(run(&params_), 0);
    EXPECT_EQ(scan_freqs(), (std::vector<ULONG>{2412, 2484, 5180, 5180}));
    end_scan();

    // The band flags filter the requested channels.
    params_.flags &= ~IEEE80211_SCAN_5GHZ;
    // The same four channels are still requested. The two 5 GHz entries are dropped, and the start
    // succeeds because two others remain.
    ASSERT_EQ(run(&params_), 0);
    EXPECT_EQ(scan_freqs(), (std::vector<ULONG>{2412, 2484}));
}

// Without requested channels a vap restricted to one band scans that
// band's whole list, also when the request names the other band alone.
TEST_F(ScannerTest, BandRestrictionWithoutChannelList)
{
    // The counts are the two halves of the full list of 16: 12 channels on 2.4 GHz and 4 on 5 GHz.
    const struct {
        const char *what;
        UCHAR band;
        ULONG flagsOff; // band flags taken out of the request
        bool fiveGhz;   // the band scanned
        USHORT count;
    } rows[] = {
        {"5 GHz vap, both bands asked", 2, 0, true, 4},
        {"5 GHz vap, 2.4 GHz asked", 2, IEEE80211_SCAN_5GHZ, true, 4},
        {"2.4 GHz vap, both bands asked", 1, 0, false, 12},
        {"2.4 GHz vap, 5 GHz asked", 1, IEEE80211_SCAN_2GHZ, false, 12},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ieee80211_scan_params p = params_;
        // A flagsOff of 0 clears nothing, so those rows ask for both bands.
        p.flags &= ~r.flagsOff;
        vap->vap_scan_band = r.band;
        ASSERT_EQ(run(&p), 0);
        const std::vector<ULONG> freqs = scan_freqs();
        EXPECT_EQ(freqs.size(), r.count);
        // 3000 separates the bands, as the highest 2.4 GHz entry is 2484 and the lowest 5 GHz
        // entry is 5180.
        for (ULONG f : freqs)
            EXPECT_EQ(f >= 3000, r.fiveGhz) << f;
        end_scan();
    }
    vap->vap_scan_band = 0;
}

// dAll and dChans are offsets from the correct sizes of the full list and the scan list, so 0
// means a match. next is the index at which the scan resumes.
struct resume_case {
    const char *name;
    int dAll, dChans, next;
    int rc;
};

TEST_F(ScannerTest, ResumedRequestMustMatchTheLists)
{
    const resume_case cases[] = {
        {"matching", 0, 0, 3, 0},
        {"full list changed", 1, 0, 3, IEEE80211_E_INVAL},
        {"scan list changed", 0, -1, 3, IEEE80211_E_INVAL},
        {"next beyond the list", 0, 0, 16, IEEE80211_E_INVAL},
        {"next at the last channel", 0, 0, 15, 0},
    };
    for (const resume_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sizes noted when a scan was preempted. An index into the scan list means something only
        // while both lists still have those sizes, hence the refusal when either differs.
        ieee80211_scan_preemption_data pd{};
        pd.preempted = 1;
        pd.nallchans = static_cast<USHORT>(ss->ss_nallchans + c.dAll);
        // A request without channels scans the full list of 16, so an offset of -1 claims 15 and
        // no longer matches.
        pd.nchans = static_cast<USHORT>(16 + c.dChans);
        // Valid indices run from 0 to 15: 15 still has one channel to scan, while 16 is already
        // past the end.
        pd.next = static_cast<USHORT>(c.next);
        EXPECT_EQ(run(&params_, 9, 0, pd), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ss->ss_next, c.next);
            // A resumed start posts a different event from a fresh one, which posts SCAN_REQUEST.
            EXPECT_EQ(posted().back(), SCANNER_EVENT_RESTART_REQUEST);
            end_scan();
        } else {
            EXPECT_FALSE(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS);
        }
    }
}

TEST_F(ScannerTest, LastScanTimeIsTheTimeOfTheRun)
{
    // Before the first run there is nothing to report, and this result is due even without a
    // buffer to fill.
    EXPECT_EQ(ieee80211_scan_get_current_scan_info(ss, nullptr), IEEE80211_E_NOTAVAIL);
    plat_clock_advance_ms(1000);
    const ULONGLONG queued = OS_GET_UPTIME_MS();
    // The gap between queueing and running tells the two times apart: the start time stays at the
    // moment of the request, the last scan time is 2500 ms later.
    plat_clock_advance_ms(2500);
    ieee80211_scan_run_info info{};
    info.requestor = 0x8000;
    info.scan_id = 3;
    info.request_timestamp = queued;
    info.params = &params_;
    // Called directly so that the test can set the request's own timestamp in the info.
    ASSERT_EQ(ieee80211_scan_run(ss, vap, &info), 0);
    EXPECT_EQ(wlan_get_scan_start_time(vap), queued);
    EXPECT_EQ(wlan_get_last_scan_time(vap), queued + 2500);
    end_scan();

    ieee80211_scan_info si{};
    // The details of a scan stay readable after its end; only the state and the running bit
    // change.
    ASSERT_EQ(ieee80211_scan_get_current_scan_info(ss, &si), 0);
    EXPECT_EQ(si.state, IEEE80211_SCAN_INFO_STATE_NOT_RUNNING);
    EXPECT_EQ(si.scan_id, 3u);
    EXPECT_EQ(si.scan_start_time, queued);
    EXPECT_EQ(si.min_dwell_time_active, 210u);
    EXPECT_EQ(si.bits & IEEE80211_SCAN_INFO_RUNNING, 0u);
}

// With the flag set and no SSID given, the scan gets one empty SSID. The broadcast BSSID is added
// behind the given one unless it is already there, and that comparison must cover all six bytes:
// ff:ff:ff:ff:ff:fe is a group address too, but not broadcast.
TEST_F(ScannerTest, WildcardAddsEmptySsidAndBroadcastBssid)
{
    const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const struct {
        const char *name;
        UCHAR given[6];
        bool added; // the broadcast BSSID is probed besides the given one
    } rows[] = {
        {"a unicast BSSID", {0x22, 0x22, 0x22, 0x22, 0x22, 0x22}, true},
        {"a group address one last byte short of broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, true},
        {"the broadcast BSSID itself", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        params_.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
        params_.num_ssid = 0;
        params_.num_bssid = 1;
        std::memcpy(params_.bssid_list[0], r.given, 6);
        ASSERT_EQ(run(&params_), 0);
        EXPECT_EQ(ss->ss_nssid, 1);
        EXPECT_EQ(ss->ss_ssid[0].len, 0u);
        EXPECT_EQ(std::memcmp(ss->ss_bssid[0], r.given, 6), 0);
        // Asserted, not just expected, because the check of the second entry below is meaningful
        // only when there are two.
        ASSERT_EQ(ss->ss_nbssid, r.added ? 2 : 1);
        if (r.added) {
            EXPECT_EQ(std::memcmp(ss->ss_bssid[1], bcast, 6), 0);
        }
        end_scan();
    }
}

TEST_F(ScannerTest, PriorityTwoForcesTheRunningScan)
{
    // Priority 2 at the start is enough to set the forced flag.
    ASSERT_EQ(run(&params_, 7, 2), 0);
    EXPECT_TRUE(ss->ss_flags16 & IEEE80211_SCAN_FORCED_RUNNING);
    // Scan id 0 stands for whichever scan is running, so the flag of scan 7 is cleared without
    // naming it.
    EXPECT_EQ(ieee80211_scan_set_forced_flag(ss, 0x8000, 0, FALSE), 0);
    EXPECT_FALSE(ss->ss_flags16 & IEEE80211_SCAN_FORCED_RUNNING);
    // Scan 8 isn't the running one. Both calls must refuse a wrong id, even though the requestor
    // matches.
    EXPECT_EQ(ieee80211_scan_set_priority(ss, 0x8000, 8, 3), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_scan_set_forced_flag(ss, 0x8000, 8, TRUE), IEEE80211_E_INVAL);
    // The flag was cleared above, so finding it set again shows that raising the priority to 3
    // forces the running scan as well.
    EXPECT_EQ(ieee80211_scan_set_priority(ss, 0x8000, 7, 3), 0);
    EXPECT_EQ(ss->ss_priority, 3u);
    EXPECT_TRUE(ss->ss_flags16 & IEEE80211_SCAN_FORCED_RUNNING);
}

// The arguments of the call come first, up to adhoc; from type on, the members are the values
// expected in the filled structure.
struct default_case {
    const char *name;
    int infra;
    BOOLEAN active, forced, connected;
    int adhoc;
    ULONG type;
    LONG minActive, minRest, maxRest, minBeacons;
    ULONG flags;
};

TEST_F(ScannerTest, DefaultParametersTable)
{
    // For an infrastructure vap, being connected halves the active dwell from 210 to 105 and asks
    // for one beacon. With infra 0 the adhoc value decides: a positive one gives type 0 and three
    // beacons, zero gives type 1 and none.
    const default_case cases[] = {
        {"infra active unconnected", 1, TRUE, FALSE, FALSE, 0, 1, 210, 50, 0, 0, 0x0E},
        {"infra active connected", 1, TRUE, FALSE, TRUE, 0, 0, 105, 50, 0, 1, 0x0E},
        {"infra passive forced", 1, FALSE, TRUE, FALSE, 0, 1, 230, 50, 500, 0, 0x2D},
        {"ad hoc positive", 0, TRUE, FALSE, TRUE, 1, 0, 105, 250, 0, 3, 0x0E},
        {"ad hoc zero", 0, TRUE, FALSE, TRUE, 0, 1, 105, 250, 0, 0, 0x0E},
    };
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211_scan_params p;
        // The pattern makes a field that the function forgets to set show up as garbage instead of
        // passing as 0.
        std::memset(&p, 0xAB, sizeof p);
        wlan_set_default_scan_parameters(vap, &p, c.infra, c.active, c.forced, c.connected, FALSE, 0, nullptr,
                                         c.adhoc);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.min_dwell_time_active, c.minActive);
        EXPECT_EQ(p.min_rest_time, c.minRest);
        EXPECT_EQ(p.max_rest_time, c.maxRest);
        EXPECT_EQ(p.min_beacon_count, c.minBeacons);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.max_scan_time, 50000);
        EXPECT_EQ(p.offchan_retry_delay, 100);
        EXPECT_EQ(p.beacon_timeout, 1600);
        EXPECT_EQ(p.num_channels, 0u);
        EXPECT_EQ(p.chan_list, nullptr);
        EXPECT_EQ(p.multiple_ports, 0u);
    }
    // Another station vap on the device; an over-long SSID is kept empty.
    add_vap(IEEE80211_M_STA);
    ieee80211_scan_ssid ssids[2] = {};
    ssids[0].len = 4;
    std::memcpy(ssids[0].ssid, "home", 4);
    // An SSID has at most 32 bytes, so 33 is the shortest invalid length. The entry still counts,
    // which keeps num_ssid at 2, but its length becomes 0.
    ssids[1].len = 33;
    ieee80211_scan_params p;
    wlan_set_default_scan_parameters(vap, &p, 1, TRUE, FALSE, FALSE, TRUE, 2, ssids, 0);
    EXPECT_EQ(p.multiple_ports, 1u);
    EXPECT_EQ(p.flags & IEEE80211_SCAN_FLAG_100, IEEE80211_SCAN_FLAG_100);
    EXPECT_EQ(p.num_ssid, 2u);
    EXPECT_EQ(p.ssid_list[0].len, 4u);
    EXPECT_EQ(p.ssid_list[1].len, 0u);
}

} // namespace scanner_run_test

namespace scanner_run_test {

TEST_F(ScannerTest, StartWhoseRequestIsLostIsRefused)
{
    // The machine's queue is full: a scan whose SCAN_REQUEST is lost would
    // stay "in progress" with nothing to end it.
    int queued = 0;
    // Fills the queue with filler events until a post is refused. The bound of 64 keeps the loop
    // finite if that never happens, and the assertion after it reports that case.
    while (queued < 64 && ieee80211_scan_sm_post(ss, SCANNER_EVENT_FATAL_ERROR, 0, nullptr) == 0)
        ++queued;
    ASSERT_LT(queued, 64) << "the stand-in machine never refuses";
    // The lost post has to turn into an error for the caller, and the state set up for the scan
    // must be taken back, as the next checks show.
    EXPECT_EQ(run(&params_), IEEE80211_E_NOMEM);
    EXPECT_FALSE(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS);
    EXPECT_EQ(ss->ss_vap, nullptr);
    // Unregistering fails because the handler isn't registered any more. A handler left behind
    // would keep the vap tied to a scanner that isn't scanning for it.
    EXPECT_NE(wlan_vap_unregister_event_handler(vap, scanner_vap_event_handler, ss), 0);
    // Once the machine has room again, the same request starts.
    EXPECT_EQ(posted().size(), static_cast<size_t>(queued));
    EXPECT_EQ(run(&params_), 0);
}

} // namespace scanner_run_test
