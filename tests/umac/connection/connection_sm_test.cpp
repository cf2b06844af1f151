// The connection machine on the station port's vap: parameters and scan
// channels, its own scans told from others', failed scan starts, a
// synchronous stop, creation that cannot register, and the flags start and
// stop change under the machine's lock.
#include <atomic>
#include <thread>
#include "tests/umac/connection/conn_fixture.h"

namespace {

// The scanner stores the machine's scan id on the machine's thread.
ULONG scan_id_of(const wlan_connection_sm *sm) { return __atomic_load_n(&sm->scan_id, __ATOMIC_ACQUIRE); }

class ConnSmTest : public ConnAirTest {
protected:
    // The machine's scan event handler as the scanner holds it.
    ieee80211_scan_event_handler handler_of(PVOID *arg)
    {
        ieee80211_scanner *ss = s.vap->vap_ic->ic_scanner;
        for (int i = 0; i < ss->ss_nhandlers; ++i)
            if (ss->ss_event_handler_args[i] == sm) {
                *arg = ss->ss_event_handler_args[i];
                return ss->ss_event_handlers[i];
            }
        return nullptr;
    }
};

struct ParamRow {
    ULONG id;
    ULONG value;
    int rc;
};

TEST_F(ConnSmTest, ParametersAndScanChannelsKeepTheirBounds)
{
    create_machine();
    const int bad = static_cast<int>(0xC000000D);
    const ParamRow rows[] = {
        {WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 9999, bad},  {WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000, 0},
        {WLAN_CONNECTION_PARAM_BGSCAN_POLICY, 4, bad},     {WLAN_CONNECTION_PARAM_BGSCAN_POLICY, 3, 0},
        {WLAN_CONNECTION_PARAM_CHECK_PERIOD, 99, bad},     {WLAN_CONNECTION_PARAM_CHECK_PERIOD, 100, 0},
        {WLAN_CONNECTION_PARAM_SCAN_AGE, 2999, bad},       {WLAN_CONNECTION_PARAM_SCAN_AGE, 3000, 0},
        {WLAN_CONNECTION_PARAM_REFUSED, 1, bad},           {18, 5, 0},
        {WLAN_CONNECTION_PARAM_FOREIGN_CHANNEL, 7, 0},
    };
    for (const ParamRow &r : rows) {
        SCOPED_TRACE("param " + std::to_string(r.id) + " = " + std::to_string(r.value));
        const wlan_connection_sm before = *sm;
        EXPECT_EQ(wlan_connection_sm_set_param(sm, r.id, r.value), r.rc);
        if (r.rc != 0 || r.id > 17) {
            EXPECT_EQ(std::memcmp(&before, sm, sizeof before), 0) << "a refused value changed the machine";
        }
    }
    EXPECT_EQ(sm->bgscan_period, 10000u);
    EXPECT_EQ(sm->foreign_channel, 1) << "any nonzero value is stored as 1";
    std::vector<ULONG> chans(255, 6);
    EXPECT_EQ(wlan_connection_sm_set_scan_channels(sm, 254, chans.data()), 0);
    EXPECT_EQ(sm->num_scan_channels, 254);
    EXPECT_EQ(wlan_connection_sm_set_scan_channels(sm, 255, chans.data()), static_cast<int>(0x3FFFFFF3));
    EXPECT_EQ(sm->num_scan_channels, 254);
    EXPECT_EQ(wlan_connection_sm_stop(sm, 0), static_cast<int>(STATUS_INVALID_DEVICE_STATE)) << "not started";
    EXPECT_EQ(ieee80211_vap_is_connected(nullptr), 0);
}

// Only the machine's own scan moves it: a completion of another requestor,
// or of a scan id that is not its last, is not its SCAN_END.
TEST_F(ConnSmTest, ActsOnlyOnItsOwnScans)
{
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_for([&] {
        return wlan_connection_sm_state(sm) == IEEE80211_CONNECTION_STATE_SCAN && scan_id_of(sm) != 0;
    }));
    const ULONG id = scan_id_of(sm);
    PVOID arg = nullptr;
    ieee80211_scan_event_handler h = handler_of(&arg);
    ASSERT_NE(h, nullptr) << "the machine's scan handler is not registered";
    struct {
        USHORT requestor;
        ULONG scan_id;
    } foreign[] = {
        {static_cast<USHORT>(sm->scan_requestor + 1), id},
        {sm->scan_requestor, id + 1000},
    };
    for (const auto &f : foreign) {
        ieee80211_scan_event e{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, nullptr, f.requestor, f.scan_id};
        h(s.vap, &e, arg);
    }
    ASSERT_TRUE(wait_beacons(2)); // the driver has been idle since
    EXPECT_EQ(scan_id_of(sm), id) << "another scan's completion made the machine scan again";
    EXPECT_EQ(wlan_connection_sm_state(sm), IEEE80211_CONNECTION_STATE_SCAN);
    // Its own completion does: nothing to connect to yet, so it scans again.
    ieee80211_scan_event own{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, nullptr, sm->scan_requestor, id};
    h(s.vap, &own, arg);
    EXPECT_TRUE(wait_for([&] { return scan_id_of(sm) != id; }));
}

// A stop with the synchronous flag is delivered: the machine cancels its
// scan and reaches INIT, reporting the owner's stop.
TEST_F(ConnSmTest, SynchronousStopIsDelivered)
{
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    EXPECT_EQ(wlan_connection_sm_start(sm), static_cast<int>(STATUS_INVALID_DEVICE_STATE));
    ASSERT_TRUE(wait_state(IEEE80211_CONNECTION_STATE_SCAN));
    ASSERT_EQ(wlan_connection_sm_stop(sm, 1), 0);
    EXPECT_EQ(wlan_connection_sm_stop(sm, 0), static_cast<int>(STATUS_INVALID_DEVICE_STATE)) << "already stopping";
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_STOPPED)) << "the stop was never handled: " << notes.text();
    EXPECT_EQ(notes.last(WLAN_CONNECTION_SM_EVENT_STOPPED).data, WLAN_CONNECTION_SM_STOP_BY_OWNER);
    EXPECT_FALSE(wlan_connection_sm_is_started(sm));
    EXPECT_TRUE(wait_state(IEEE80211_CONNECTION_STATE_INIT));
}

// A scan that cannot be started is retried every 3000 ms; the third
// failure in a row ends in INIT with a type 1 notification.
TEST_F(ConnSmTest, ThreeFailedScanStartsEndInInit)
{
    create_machine();
    // A scanner without its scheduler refuses every request. Nothing else
    // scans on this vap meanwhile.
    ieee80211_scanner *ss = s.vap->vap_ic->ic_scanner;
    ieee80211_scan_scheduler *saved = ss->ss_scheduler;
    ss->ss_scheduler = nullptr;
    const ULONGLONG t0 = OS_GET_UPTIME_MS();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    const bool stopped = wait_note(WLAN_CONNECTION_SM_EVENT_STOPPED);
    ss->ss_scheduler = saved;
    ASSERT_TRUE(stopped) << notes.text();
    const conn_note n = notes.last(WLAN_CONNECTION_SM_EVENT_STOPPED);
    EXPECT_EQ(n.data, WLAN_CONNECTION_SM_STOP_CONNECT_TIMEOUT);
    EXPECT_GE(n.at_ms - t0, 9000u) << "three restarts 3000 ms apart";
    EXPECT_LT(n.at_ms - t0, 12000u);
    EXPECT_FALSE(wlan_connection_sm_is_started(sm));
}

// Creation checks its scan requestor id and handler registration: with
// every requestor id taken it fails and leaves nothing behind.
TEST_F(ConnSmTest, CreationFailsWithoutARequestorId)
{
    std::vector<USHORT> taken;
    for (int i = 0; i < IEEE80211_SCAN_MAX_REQUESTORS; ++i) {
        USHORT id = 0;
        if (wlan_scan_get_requestor_id(s.vap, ("filler" + std::to_string(i)).c_str(), &id) != 0)
            break;
        taken.push_back(id);
    }
    const size_t blocks = qfw_os_mem_tracked_count();
    wlan_connection_sm *other = wlan_connection_sm_create(osh, s.vap);
    EXPECT_EQ(other, nullptr) << "created without a way to tell its scans";
    if (other)
        wlan_connection_sm_delete(other);
    EXPECT_EQ(qfw_os_mem_tracked_count(), blocks);
    for (USHORT id : taken)
        wlan_scan_clear_requestor_id(s.vap, id);
}

} // namespace

namespace {

// A connect request scans first only when the last scan request is more
// than 60 s old and any BSSID will do; otherwise it builds from the table.
// Only broadcast alone is any BSSID: a group address one last byte short of
// it beside broadcast is a desired BSSID of its own.
struct ScanFirstRow {
    const char *name;
    ULONG after_ms;           // since the table was filled
    const UCHAR *desired;     // the desired BSSID list, null: any
    ULONG count;
    bool scans;
};
const UCHAR kBroadcastAndNear[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};

TEST_F(ConnSmTest, ConnectRequestScansFirstOnlyWhenTheLastScanIsOld)
{
    const ScanFirstRow rows[] = {
        {"30 s, any BSSID", 30000, nullptr, 0, false},
        {"61 s, any BSSID", 61000, nullptr, 0, true},
        {"61 s, a desired BSSID", 61000, kStrong, 1, false},
        {"61 s, broadcast and one short of it", 61000, kBroadcastAndNear, 2, false},
    };
    for (const ScanFirstRow &r : rows) {
        SCOPED_TRACE(r.name);
        notes.list.clear();
        if (r.desired) {
            ASSERT_EQ(wlan_aplist_set_desired_bssid_list(s.vap, r.count, r.desired), 0);
        }
        ASSERT_TRUE(fill_table());
        const ULONGLONG at = wlan_get_scan_start_time(s.vap) + r.after_ms;
        ASSERT_TRUE(wait_for([&] { return OS_GET_UPTIME_MS() >= at; }));
        create_machine();
        ASSERT_EQ(wlan_connection_sm_start(sm), 0);
        ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
        EXPECT_EQ(scan_id_of(sm) != 0, r.scans) << "scan id " << scan_id_of(sm);
        EXPECT_TRUE(connected_to(kStrong));
        ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
        ASSERT_TRUE(wait_for([&] { return !wlan_connection_sm_is_started(sm); }));
        wlan_connection_sm_delete(sm);
        sm = nullptr;
        static const UCHAR kAny[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        ASSERT_EQ(wlan_aplist_set_desired_bssid_list(s.vap, 1, kAny), 0);
    }
}

// The strong access point refuses the association: the machine moves to
// the next candidate and connects there. Started again 3 s later it skips
// the failed one; 10 s after the failure it tries it again: the candidate
// list's own hold of a failed access point (6 s) clears the entry's mark,
// and the machine's 30 s hold only governs the walk of one list.
TEST_F(ConnSmTest, CandidateFailoverMovesPastAFailedAccessPoint)
{
    sim_ap_script_assoc(s.ap, 17, 0);
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    EXPECT_TRUE(connected_to(kWeak));
    EXPECT_GE(sim_ap_get_stats(s.ap).assoc_responses, 6u) << "six refused associations first";
    const ULONGLONG failed_at = notes.last(WLAN_CONNECTION_SM_EVENT_CONNECTED).at_ms;
    const struct {
        ULONG after_ms;
        bool strong_tried;
    } phases[] = {{3000, false}, {10000, true}};
    for (const auto &ph : phases) {
        SCOPED_TRACE(std::to_string(ph.after_ms) + " ms after the failure");
        ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
        ASSERT_TRUE(wait_for([&] { return !wlan_connection_sm_is_started(sm); }));
        ASSERT_TRUE(wait_for([&] { return OS_GET_UPTIME_MS() >= failed_at + ph.after_ms; }));
        const ULONG auths = sim_ap_get_stats(s.ap).auth;
        const size_t connected = notes.count(WLAN_CONNECTION_SM_EVENT_CONNECTED) +
                                 notes.count(WLAN_CONNECTION_SM_EVENT_SAME_AP);
        ASSERT_EQ(wlan_connection_sm_start(sm), 0);
        ASSERT_TRUE(wait_for([&] {
            return notes.count(WLAN_CONNECTION_SM_EVENT_CONNECTED) + notes.count(WLAN_CONNECTION_SM_EVENT_SAME_AP) >
                   connected;
        })) << notes.text();
        EXPECT_EQ(sim_ap_get_stats(s.ap).auth > auths, ph.strong_tried);
        EXPECT_TRUE(connected_to(kWeak));
    }
}

// The access point leaves (deauthentication, reason 8): the owner hears of
// the loss at once (type 2) and, with the reconnect setting on, of the
// reconnection (type 4).
TEST_F(ConnSmTest, LossWhenTheAccessPointLeavesReportsAndReconnects)
{
    ASSERT_EQ(wlan_set_param(s.vap, 67, 1), 0);
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    ASSERT_TRUE(connected_to(kStrong));
    ASSERT_TRUE(wait_beacons(12)); // more than a second associated
    const ULONGLONG sent = OS_GET_UPTIME_MS();
    sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 8, SIM_AP_PROTECT_NONE);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_LINK_LOST)) << notes.text();
    EXPECT_LT(notes.last(WLAN_CONNECTION_SM_EVENT_LINK_LOST).at_ms - sent, 1000u) << "reported at once";
    EXPECT_EQ(notes.last(WLAN_CONNECTION_SM_EVENT_LINK_LOST).assoc_data, WLAN_ASSOC_SM_REASON_AP_LEFT);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_RECONNECTED)) << notes.text();
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_LINK_LOST), 1u) << "once per loss";
    // Either access point will do: the one that left is still on the air.
    EXPECT_TRUE(connected_to(kWeak) || connected_to(kStrong));
    ASSERT_EQ(wlan_set_param(s.vap, 67, 0), 0);
}

// The strong access point fades below the roam threshold: the link check
// scans in the background and roams to the other access point.
TEST_F(ConnSmTest, FadingAccessPointLeadsToBackgroundScanAndRoam)
{
    create_machine();
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_RSSI_THRESHOLD, 45), 0);
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000), 0);
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_ROAM_THRESHOLD, 20), 0);
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    ASSERT_TRUE(connected_to(kStrong));
    sim_ap_fade(s.ap, 5, 20000);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_NEW_AP)) << notes.text() << " rssi now "
                                                            << int(sim_ap_rssi(s.ap));
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED, 2)) << notes.text();
    EXPECT_TRUE(connected_to(kWeak));
    EXPECT_NE(sm->last_bgscan_time, 0u) << "no background scan ran";
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_STOPPED), 0u);
}

} // namespace

namespace {

// Two owners stopping at once: the check of the flags and their change are
// one step under the machine's lock, so exactly one stop is taken.
TEST_F(ConnSmTest, ConcurrentStopsTakeExactlyOne)
{
    create_machine();
    constexpr int kRounds = 20000;
    std::atomic<int> round{-1}, done{0};
    int wins[2] = {0, 0};
    auto worker = [&](int me) {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load(std::memory_order_acquire) < r)
                std::this_thread::yield();
            wins[me] += wlan_connection_sm_stop(sm, 0) == 0;
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    int doubles = 0;
    for (int r = 0; r < kRounds; ++r) {
        const int before = wins[0] + wins[1];
        qfw_os_spin_lock(&sm->lock);
        InterlockedExchange(&sm->flags, static_cast<LONG>(WLAN_CONNECTION_SM_STARTED));
        qfw_os_spin_unlock(&sm->lock);
        round.store(r, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < 2 * (r + 1))
            std::this_thread::yield();
        doubles += wins[0] + wins[1] - before != 1;
    }
    plat_thread_join(a);
    plat_thread_join(b);
    EXPECT_EQ(doubles, 0) << "rounds where the stops did not take exactly one";
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, 0); // the posted stops find INIT; the fixture's stop has nothing to do
    qfw_os_spin_unlock(&sm->lock);
}

} // namespace

namespace {

// A strong link (RSSI 40, above the background threshold of 20) is left
// alone: no background scan and no roam check, however long.
TEST_F(ConnSmTest, StrongLinkNeitherScansNorRoams)
{
    create_machine();
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000), 0);
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    const ULONG id = scan_id_of(sm);
    const ULONGLONG until = OS_GET_UPTIME_MS() + 15000;
    ASSERT_TRUE(wait_for([&] { return OS_GET_UPTIME_MS() >= until; }));
    EXPECT_EQ(sm->last_bgscan_time, 0u);
    EXPECT_EQ(scan_id_of(sm), id) << "a background scan was requested";
    EXPECT_EQ(wlan_connection_sm_state(sm), IEEE80211_CONNECTION_STATE_CONNECTED);
    EXPECT_TRUE(connected_to(kStrong));
    EXPECT_EQ(notes.all().size(), 1u) << notes.text();
}

// The strong access point falls silent: the link monitor gives up on its
// beacons, and with the reconnect setting on the machine joins the other
// one (type 4) without reporting a loss, since a candidate was found at once.
TEST_F(ConnSmTest, BeaconLossReconnectsWithoutReportingTheLoss)
{
    ASSERT_EQ(wlan_set_param(s.vap, 67, 1), 0);
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    ASSERT_TRUE(connected_to(kStrong));
    sim_ap_set_silent(s.ap, true);
    sim_ap_set_answering(s.ap, false);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_RECONNECTED)) << notes.text();
    EXPECT_EQ(notes.last(WLAN_CONNECTION_SM_EVENT_RECONNECTED).assoc_data, 0u);
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_LINK_LOST), 0u) << notes.text();
    EXPECT_TRUE(connected_to(kWeak));
    sim_ap_set_silent(s.ap, false);
    sim_ap_set_answering(s.ap, true);
    ASSERT_EQ(wlan_set_param(s.vap, 67, 0), 0);
}

} // namespace

namespace {

class ConnSmAloneTest : public ConnSmTest {
protected:
    bool with_second() override { return false; }
};

// Held to one channel, the machine's scans never cover the full list, so
// no full scan dates the table: it connects from what the scans heard
// instead of scanning until its time-out.
TEST_F(ConnSmAloneTest, ScansOfAFewChannelsConnectWithoutAFullScan)
{
    const ULONG channels[] = {6};
    create_machine();
    ASSERT_EQ(wlan_connection_sm_set_scan_channels(sm, 1, channels), 0);
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_for([&] {
        return notes.count(WLAN_CONNECTION_SM_EVENT_CONNECTED) + notes.count(WLAN_CONNECTION_SM_EVENT_STOPPED) > 0;
    })) << notes.text();
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_CONNECTED), 1u) << notes.text();
    EXPECT_TRUE(connected_to(kStrong));
    EXPECT_EQ(wlan_get_last_full_scan_time(s.vap), 0u) << "a scan of one channel is not a full scan";
}

// Alone on the air, the access point falls silent: the reconnection finds
// nothing; the loss is reported (type 2) once more than 2000 ms have passed
// since it, and after the reconnection time-out (6000 ms) INIT reports
// type 1 with reason 1.
TEST_F(ConnSmAloneTest, LossWithNothingToReconnectToIsReportedThenTimesOut)
{
    ASSERT_EQ(wlan_set_param(s.vap, 67, 1), 0);
    create_machine();
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    sim_ap_set_silent(s.ap, true);
    sim_ap_set_answering(s.ap, false);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_STOPPED)) << notes.text();
    const conn_note lost = notes.last(WLAN_CONNECTION_SM_EVENT_LINK_LOST);
    const conn_note stopped = notes.last(WLAN_CONNECTION_SM_EVENT_STOPPED);
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_LINK_LOST), 1u) << notes.text();
    EXPECT_GT(lost.at_ms - sm->loss_time, 2000u);
    EXPECT_EQ(stopped.data, WLAN_CONNECTION_SM_STOP_RECONNECT_TIMEOUT);
    EXPECT_GT(stopped.at_ms - sm->loss_time, 6000u);
    EXPECT_FALSE(wlan_connection_sm_is_started(sm));
    sim_ap_set_silent(s.ap, false);
    sim_ap_set_answering(s.ap, true);
    ASSERT_EQ(wlan_set_param(s.vap, 67, 0), 0);
}

} // namespace

namespace {

// A background scan that could not be started leaves the machine in BGSCAN
// without a scan of its own: a stop, or the loss of the link there, must not
// wait in SCAN_CANCELLING for a scan end that nothing will send.
TEST_F(ConnSmTest, WithoutItsOwnScanBgscanNeitherStopsNorLosesTheLinkIntoAWait)
{
    ieee80211_scanner *ss = s.vap->vap_ic->ic_scanner;
    // The stop first: the loss marks the strong access point bad for the
    // machine's bad-AP time, which a later round must not depend on.
    for (const bool loss : {false, true}) {
        SCOPED_TRACE(loss ? "the access point leaves" : "the owner stops");
        {
            std::lock_guard<std::mutex> g(notes.lock);
            notes.list.clear();
        }
        // A fresh table: the connect builds from it without scanning.
        ASSERT_TRUE(fill_table());
        create_machine();
        ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_RSSI_THRESHOLD, 45), 0);
        ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000), 0);
        // A scanner without its scheduler refuses every request, so the
        // background scan cannot start.
        ieee80211_scan_scheduler *saved = ss->ss_scheduler;
        ss->ss_scheduler = nullptr;
        ASSERT_EQ(wlan_connection_sm_start(sm), 0);
        const bool bgscan = wait_state(IEEE80211_CONNECTION_STATE_BGSCAN);
        ss->ss_scheduler = saved;
        ASSERT_TRUE(bgscan) << notes.text();
        ASSERT_TRUE(connected_to(kStrong)) << link_text() << notes.text();
        if (!loss) {
            ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
            ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_STOPPED))
                << "the stop waits for a cancel that never comes: state "
                << int(wlan_connection_sm_state(sm)) << " " << notes.text();
            EXPECT_EQ(notes.last(WLAN_CONNECTION_SM_EVENT_STOPPED).data, WLAN_CONNECTION_SM_STOP_BY_OWNER);
        } else {
            sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 8, SIM_AP_PROTECT_NONE);
            ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_RECONNECTED))
                << "the loss waits for a cancel that never comes: state "
                << int(wlan_connection_sm_state(sm)) << " " << notes.text();
            EXPECT_TRUE(connected_to(kWeak));
            ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
            ASSERT_TRUE(wait_for([&] { return !wlan_connection_sm_is_started(sm); })) << notes.text();
        }
        wlan_connection_sm_delete(sm);
        sm = nullptr;
    }
}

// A background scan that finds nothing better keeps the link and goes back
// to the link check, which scans again a period later.
TEST_F(ConnSmAloneTest, BackgroundScanFindingNoCandidateReturnsToTheLinkCheck)
{
    create_machine();
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_RSSI_THRESHOLD, 45), 0);
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_ROAM_THRESHOLD, 45), 0);
    ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000), 0);
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    ASSERT_TRUE(wait_note(WLAN_CONNECTION_SM_EVENT_CONNECTED)) << notes.text();
    ASSERT_TRUE(connected_to(kStrong));
    // From here on the access point is no candidate.
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(s.vap, 1, kStrong), 0);
    ASSERT_TRUE(wait_for([&] { return sm->last_bgscan_time != 0; })) << notes.text();
    const ULONG first = sm->last_bgscan_time;
    EXPECT_TRUE(wait_state(IEEE80211_CONNECTION_STATE_CONNECTED))
        << "still in state " << int(wlan_connection_sm_state(sm));
    EXPECT_TRUE(wait_for([&] { return sm->last_bgscan_time != first; })) << "no background scan after the first";
    EXPECT_TRUE(connected_to(kStrong));
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_NEW_AP), 0u) << notes.text();
    EXPECT_EQ(notes.count(WLAN_CONNECTION_SM_EVENT_STOPPED), 0u) << notes.text();
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(s.vap, 0, nullptr), 0);
}

} // namespace
