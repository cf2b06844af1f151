// Roaming of the client extensions: the roam reason, the neighbour list
// and its roam parameters, the candidate filter, voice-call roaming and
// keep-alive null frames.
#include "os/win_nwf/staccx2/staccx2_fixture.h"
#include "os/win_nwf/staport/staport_fixture.h"
#include "umac/mlme/ieee80211_action.h"

namespace {

// A timer's state is changed under its owner's timer lock on the Common
// thread: read it under that lock.
CHAR timer_state(const os_timer_t *t)
{
    KIRQL old;
    KeAcquireSpinLock(&t->owner->TimerLock, &old);
    const CHAR state = t->state;
    KeReleaseSpinLock(&t->owner->TimerLock, old);
    return state;
}

using staccx2::StaCcx2Test;
using staccx2::neighbour_record;

TEST(StaCcx2Reasons, MapTable)
{
    struct Row {
        ULONG reason;
        ULONG mapped;
    };
    const Row rows[] = {
        {1, 12},          {9, 12},          {10, 0x80008000}, {13, 0x80008000}, {14, 0x8000800D},
        {15, 0x80008000}, {31, 0x80008000}, {32, 0x80008003}, {35, 0x80008003}, {36, 0x80008000},
        {37, 0x80008003}, {38, 0x80008000}, {39, 0x80008003}, {45, 0x80008003}, {46, 0x80008000},
        {0, 0x80008000},  {0x10020, 0x80008003}, // only the low 16 bits count
    };
    for (const Row &r : rows)
        EXPECT_EQ(StaCcxMapRoamReason(r.reason), r.mapped) << "reason " << r.reason;
}

// The candidate filter with a stored list: minimum RSSI (dBm with the
// default noise floor of -96), maximum beacon interval and hysteresis
// against the current entry's RSSI; offsets that leave the parameters
// outside the record are no parameters at all.
TEST_F(StaCcx2Test, NeighbourTestBoundaries)
{
    sim_ap_config c2 = sim_ap_roam_config(s.apcfg, (const UCHAR[6]){0x02, 0, 0, 0xAA, 0, 0x02}, 6);
    c2.beacon_interval = 102;
    c2.rssi = 30;
    ap2 = sim_ap_create(s.air, c2);
    sim_ap_start_beacons(ap2);
    ieee80211_scan_entry *cur = entry_of(s.apcfg);
    ieee80211_scan_entry *cand = entry_of(c2);
    ASSERT_NE(cur, nullptr);
    ASSERT_NE(cand, nullptr);
    sta()->currentBssEntry = cur;
    const LONG R = wlan_scan_entry_rssi(cand);
    ASSERT_GT(R, 10);
    struct Row {
        const char *name;
        ULONG total;
        ULONG p;
        LONG minRssi;
        UCHAR hysteresis;
        UCHAR maxInterval;
        LONG current; // RSSI of the current entry
        int accept;
    };
    const Row rows[] = {
        {"min rssi met", 40, 8, R - 96, 0, 2, 0, 1},
        {"min rssi one above", 40, 8, R - 95, 0, 2, 0, 0},
        {"interval 102 above 100", 40, 8, -127, 0, 1, 0, 0},
        {"interval 102 within 200", 40, 8, -127, 0, 2, 0, 1},
        {"hysteresis 3, 6 above", 40, 8, -127, 3, 2, R - 6, 1},
        {"hysteresis 3, 5 above", 40, 8, -127, 3, 2, R - 5, 0},
        {"offset 0: no parameters", 40, 0, 0, 100, 0, 0, 1},
        // The parameters would end past the record: not read.
        {"offset past the record", 32, 20, 0, 100, 0, 0, 1},
        {"offset far past the record", 32, 0xFFFFFFF0u, 0, 100, 0, 0, 1},
        {"parameters end on the record's end", 34, 20, 0, 100, 0, 0, 0},
    };
    for (const Row &r : rows) {
        std::vector<UCHAR> rec = neighbour_record(r.total, 1, r.p, static_cast<CHAR>(r.minRssi), r.hysteresis,
                                                  r.maxInterval);
        if (r.p == 20 && r.total == 32) {
            // What would be the parameters lies beyond the record.
            rec.resize(40, 0);
            rec[8 + 20 + 3] = 100;
        }
        ULONG read = 0, needed = 0;
        ASSERT_EQ(StaCcxSetNeighbourList(s.port, rec.data(), ULONG(rec.size()), &read, &needed),
                  NDIS_STATUS_SUCCESS)
            << r.name;
        EXPECT_EQ(read, r.total) << r.name;
        EXPECT_EQ(StaCcxCandidateFilter(s.port, cand, ULONG(r.current)), r.accept) << r.name;
        EXPECT_EQ(StaCcxCandidateFilter(s.port, cur, 255), 1) << r.name << ": the current entry always passes";
    }
    EXPECT_EQ(StaCcxNeighbourCount(s.port), 1u);
    sta()->currentBssEntry = nullptr;
}

// OID 0xFFF00006: a refused buffer stores nothing and starts no roam; a
// good one stores the list and roams with the service's reason.
TEST_F(StaCcx2Test, NeighbourListAndRoam)
{
    struct Row {
        const char *name;
        ULONG total;
        ULONG given; // bytes handed in
        NDIS_STATUS status;
        ULONG needed;
        bool roams;
    };
    const Row rows[] = {
        {"shorter than its total", 40, 20, NDIS_STATUS_INVALID_LENGTH, 40, false},
        {"total below the header", 4, 28, NDIS_STATUS_INVALID_LENGTH, 8, false},
        {"too short for the total word", 40, 3, NDIS_STATUS_INVALID_LENGTH, 0, false},
        {"whole", 40, 40, NDIS_STATUS_SUCCESS, 0, true},
    };
    for (const Row &r : rows) {
        StaCcxSetRoamReason(s.port, 0);
        sta()->Scan.RoamForLinkLoss = 0;
        std::vector<UCHAR> rec = neighbour_record(r.total, 3, 0, 0, 0, 0);
        rec.resize(std::max<size_t>(rec.size(), r.given));
        ULONG read = 0, needed = 0;
        EXPECT_EQ(StaCcxSetNeighbourListAndRoam(s.port, rec.data(), r.given, &read, &needed), r.status) << r.name;
        EXPECT_EQ(needed, r.needed) << r.name;
        EXPECT_EQ(StaCcxGetRoamReason(s.port), r.roams ? 0x80008004u : 0u) << r.name;
        EXPECT_EQ(sta()->Scan.RoamForLinkLoss, r.roams ? 1 : 0) << r.name;
        EXPECT_EQ(StaCcxNeighbourCount(s.port), r.roams ? 3u : 0u) << r.name;
    }
    EXPECT_EQ(StaCcxSetNeighbourListAndRoam(s.port, nullptr, 40, nullptr, nullptr), NDIS_STATUS_INVALID_LENGTH);
}

// Voice-call roaming on the virtual clock: with a traffic stream admitted,
// voice frames handed to transmission while none comes back; the voice
// timer roams only once more than 30 ms passed since the last received one,
// and meanwhile the gate drops voice between 30 and 390 ms of the run.
TEST_F(StaCcx2Test, VoiceCallRoamWhenTheApStopsAnswering)
{
    sim_ap_config c2 = sim_ap_roam_config(s.apcfg, (const UCHAR[6]){0x02, 0, 0, 0xAA, 0, 0x02}, 6);
    c2.rssi = static_cast<CHAR>(s.apcfg.rssi - 10); // the first is the better one to join
    ap2 = sim_ap_create(s.air, c2);
    sim_ap_start_beacons(ap2);
    ASSERT_TRUE(scan({c2.channel}));
    connect_to_first();
    if (HasFatalFailure())
        return;
    // The roam is the voice timer's: the port's own check stays out of it.
    Sta11StopScanning(s.port, 0, TRUE);
    const ieee80211_tsp_handler_table *t = s.vap->vap_tsp_handlers;
    ASSERT_NE(t, nullptr) << "the port registers its hook table";
    auto traffic = reinterpret_cast<ieee80211_tsp_notify_fn>(t->slots[5]);
    auto gate = reinterpret_cast<ieee80211_tsp_admit_fn>(t->slots[6]);
    PVOID arg = s.vap->vap_tsp_arg;
    ASSERT_TRUE(traffic && gate);

    plat_clock_set_advance_when_idle(false);
    plat_clock_set_auto_advance(false);
    wlan_set_tspec_state(s.vap, 1);
    sim_ap_set_answering(s.ap, false);
    StaCcxContext *c = ctx();
    // The test runs the voice timer's callback itself at the times it
    // chooses, as the Common thread would.
    const UCHAR timerReady = c->voiceTimerReady;
    c->voiceTimerReady = 0;
    StaCcxResetVoiceState(arg, 1);
    traffic(arg, 0, 6); // the last voice frame the AP answered
    for (int i = 0; i < 20; ++i) // unanswered voice transmissions
        traffic(arg, 1, 6);
    EXPECT_EQ(c->voiceTxCount, 15) << "the count stops at 15";
    EXPECT_EQ(gate(arg, 5), 1) << "below TID 6 always passes";
    plat_clock_advance_ms(12);
    traffic(arg, 1, 7);
    EXPECT_EQ(gate(arg, 6), 1) << "12 ms into the run";

    plat_clock_advance_ms(13); // 25 ms after the last received voice frame
    StaCcxVoiceTimer(s.port);
    EXPECT_EQ(c->voiceRoamFlag, 0) << "25 ms: no roam yet";
    EXPECT_EQ(StaCcxVoiceRoamPending(s.port), 1) << "unanswered voice is pending";
    plat_clock_advance_ms(6);
    traffic(arg, 1, 6);
    EXPECT_EQ(gate(arg, 6), 0) << "31 ms into the run: dropped";
    ieee80211_scan_entry *first = sta()->currentBssEntry;
    ASSERT_NE(first, nullptr);
    wlan_scan_entry_add_reference(first, __func__, __LINE__);
    entries_.push_back(first);
    StaCcxVoiceTimer(s.port);
    c->voiceTimerReady = timerReady;
    EXPECT_EQ(c->voiceRoamFlag, 1) << "31 ms: the voice-call roam";
    EXPECT_EQ(StaCcxGetRoamReason(s.port), 0x80008003u);
    EXPECT_EQ(sta()->Scan.RoamRequired, 1);
    EXPECT_EQ(wlan_scan_entry_bad_ap_flags(first) & 1, 1u) << "the silent AP is marked bad";

    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    ASSERT_TRUE(wait_for(staconn::kRoamStart)) << "no roaming start";
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return sim_ap_get_stats(ap2).assoc > 0; }, [](PNET_BUFFER_LIST) {}))
        << "the station did not move to the second access point";
    StaCcxResetVoiceState(arg, 0);
    EXPECT_EQ(c->voiceRoamFlag, 0) << "a stream that ended clears the roam mark";
}

// A connection stopped for a reset takes its voice-call state with it: the
// send-stall detector is held off only while a call runs.
TEST_F(StaCcx2Test, StoppedConnectionEndsTheVoiceCallState)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    const ieee80211_tsp_handler_table *t = s.vap->vap_tsp_handlers;
    ASSERT_NE(t, nullptr);
    auto traffic = reinterpret_cast<ieee80211_tsp_notify_fn>(t->slots[5]);
    PVOID arg = s.vap->vap_tsp_arg;
    ASSERT_NE(traffic, nullptr);
    wlan_set_tspec_state(s.vap, 1);
    traffic(arg, 0, 6); // a voice frame received
    traffic(arg, 1, 6); // one handed to transmission, unanswered
    StaCcxContext *c = ctx();
    ASSERT_TRUE(StaCcxIsSendHold(s.port));
    ASSERT_NE(c->voiceTxCount, 0);
    ASSERT_EQ(Port11StopConnection(s.port, 0x1000), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(StaCcxIsSendHold(s.port));
    EXPECT_EQ(c->voiceTxCount, 0);
    EXPECT_EQ(c->lastVoiceRx, 0u);
    EXPECT_EQ(c->firstVoiceTx, 0u);
    ASSERT_EQ(Port11ResumeConnection(s.port, 0x1000), NDIS_STATUS_SUCCESS);
    wlan_set_tspec_state(s.vap, 0);
}

// Keep-alive: null frames to the access point at the service's period;
// period 0 sends nothing and leaves the timer unarmed.
TEST_F(StaCcx2Test, KeepAliveNullFrames)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    // No scans off the channel (whose null frames announce the absence).
    Sta11StopScanning(s.port, 0, TRUE);
    auto nulls_pm0 = [&] {
        size_t n = 0;
        for (const std::string &line : sim_ap_heard(s.ap))
            n += line.find("null") != std::string::npos && line.size() >= 4 &&
                 line.compare(line.size() - 4, 4, "pm 0") == 0;
        return n;
    };
    UCHAR period = 1;
    ULONG read = 0, needed = 0;
    EXPECT_EQ(StaCcxSetKeepAlive(s.port, &period, 0, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 1u);
    const size_t before = nulls_pm0();
    ASSERT_EQ(StaCcxSetKeepAlive(s.port, &period, 1, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 1u);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return nulls_pm0() >= before + 2; }, [](PNET_BUFFER_LIST) {}))
        << "keep-alive null frames not seen by the access point";

    period = 0;
    ASSERT_EQ(StaCcxSetKeepAlive(s.port, &period, 1, &read, &needed), NDIS_STATUS_SUCCESS);
    StaCcxContext *c = ctx();
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return timer_state(&c->keepAliveTimer) == OS_TIMER_IDLE; },
                              [](PNET_BUFFER_LIST) {}))
        << "period 0: the timer runs once and is not armed again";
}

} // namespace

namespace {

// Cancelling the check's scan gives up after 5000 ms on the platform clock
// and says so, pausing between attempts; a scan that has ended returns at
// once.
TEST_F(StaCcx2Test, CheckScanCancelWaitIsBounded)
{
    STA_SCAN_BLOCK *b = &sta()->Scan;
    EXPECT_EQ(StaCcxCancelCheckScans(s.port, 0), STATUS_SUCCESS) << "no check scan";
    // A check scan that never ends (no scan of the requestor runs, so the
    // cancels find nothing to stop).
    Sta11StopScanning(s.port, 0, TRUE);
    b->ScanFlags |= STA_SCAN_CHECK_WANTED;
    const ULONGLONG start = plat_clock_now_us() / 1000;
    EXPECT_EQ(StaCcxCancelCheckScans(s.port, 0), STATUS_TIMEOUT);
    const ULONGLONG waited = plat_clock_now_us() / 1000 - start;
    EXPECT_GT(waited, 5000u);
    EXPECT_LT(waited, 5100u) << "paced in small steps";
    b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
}

} // namespace

namespace {

// Voice on the air: the access point admits a traffic stream for TID 6
// and echoes voice frames; once it stops answering, the station's voice
// timer marks it bad and the station roams to the second access point.
TEST_F(StaCcx2Test, VoiceCallRoamOverTheAir)
{
    sim_ap_set_wmm(s.ap, 1, sim_ap_default_wmm(), 0, false);
    sim_ap_config c2 = sim_ap_roam_config(s.apcfg, (const UCHAR[6]){0x02, 0, 0, 0xAA, 0, 0x02}, 6);
    c2.wmm = true;
    // The first is the better one to join: the frames the test sends
    // name it as their receiver.
    c2.rssi = static_cast<CHAR>(s.apcfg.rssi - 10);
    ap2 = sim_ap_create(s.air, c2);
    sim_ap_start_beacons(ap2);
    ASSERT_TRUE(scan({c2.channel}));
    connect_to_first();
    if (HasFatalFailure())
        return;
    Sta11StopScanning(s.port, 0, TRUE);
    ASSERT_TRUE(s.vap->vap_bss && (wlan_node_flags(s.vap->vap_bss) & IEEE80211_NODE_QOS)) << "a QoS association";

    ieee80211_tspec_req ts{};
    ts.direction = 3;
    ts.user_priority = 6;
    ts.tsid = 6;
    ts.access_policy0 = 1;
    ts.nominal_msdu_size = 200;
    ts.mean_data_rate = 80000;
    ts.min_phy_rate = 6000000;
    ts.surplus_bw_allowance = 0x2000;
    ASSERT_EQ(ieee80211_send_addts(s.vap, s.apcfg.bssid, &ts), 0);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return wlan_get_tspec_state(s.vap) != 0; }, [](PNET_BUFFER_LIST) {}))
        << "the traffic stream was not admitted";

    auto send_voice = [&](USHORT n) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 160, n);
        ASSERT_NE(nbl, nullptr);
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(6u << 16 | 6u));
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    };
    StaCcxContext *c = ctx();
    // The clock moves only as the test steps it: the gate and the timer
    // measure from the run's first frame, so where the 20 ms frames fall
    // decides what the gate drops.
    plat_clock_set_auto_advance(false);
    auto send_and_wait = [&](USHORT n) {
        const ULONG done = s.completed;
        send_voice(n);
        return wyn_road_wait(&s, [&] { return s.completed > done; }, [](PNET_BUFFER_LIST) {});
    };
    // Answered voice: the echo comes back on TID 6.
    const ULONG echoed = sim_ap_get_stats(s.ap).echoed;
    ASSERT_TRUE(send_and_wait(1));
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return sim_ap_get_stats(s.ap).echoed > echoed && c->lastVoiceRx != 0; },
                              [](PNET_BUFFER_LIST) {}))
        << "no voice frame came back";

    // The access point goes quiet; the voice call goes on every 20 ms.
    sim_ap_set_answering(s.ap, false);
    const ULONG heardBefore = sim_ap_get_stats(s.ap).data_heard;
    USHORT n = 2;
    ULONGLONG timerDue = 0;
    for (int ms = 1; count(staconn::kRoamStart) == 0 && ms <= 1000; ++ms) {
        plat_clock_advance_ms(1);
        if (timerDue && plat_clock_now_us() >= timerDue) {
            ASSERT_TRUE(wyn_road_wait(&s, [&] { return timer_state(&c->voiceTimer) == OS_TIMER_IDLE; },
                                      [](PNET_BUFFER_LIST) {}))
                << "the voice timer did not run";
            timerDue = 0;
        }
        if (ms % 20 == 0) {
            ASSERT_TRUE(send_and_wait(n++));
            if (timer_state(&c->voiceTimer) == OS_TIMER_ARMED)
                timerDue = plat_clock_now_us() + 10000;
        }
    }
    plat_clock_set_auto_advance(true);
    ASSERT_GT(count(staconn::kRoamStart), 0u) << "no voice-call roam after " << n << " frames";
    // The second frame arms the timer, which finds the last answer only
    // 30 ms old; the gate then holds voice back from 30 to 390 ms into the
    // run, and the first frame past it arms the timer that roams.
    EXPECT_EQ(n, 22) << "the roam comes right after the gate's window";
    EXPECT_EQ(sim_ap_get_stats(s.ap).data_heard - heardBefore, 2u) << "the gate dropped voice frames";
    EXPECT_EQ(StaCcxGetRoamReason(s.port), 0x80008003u);
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return sim_ap_get_stats(ap2).assoc > 0; }, [](PNET_BUFFER_LIST) {}))
        << "the station did not move to the second access point";
}

} // namespace

namespace {

// Association mode (OID 0xFFF0001A) on: candidates whose vendor capability
// element lacks bit 0x02 are refused; ones without the element, or with
// the bit, pass. Off: all pass.
TEST_F(StaCcx2Test, AssocModeChecksTheVendorElement)
{
    sim_ap_config with = sim_ap_roam_config(s.apcfg, (const UCHAR[6]){0x02, 0, 0, 0xAA, 0, 0x02}, 6);
    with.extra_ies = {0xDD, 0x05, 0x00, 0x40, 0x96, 0x14, 0x02};
    sim_ap_config without = sim_ap_roam_config(s.apcfg, (const UCHAR[6]){0x02, 0, 0, 0xAA, 0, 0x03}, 11);
    without.extra_ies = {0xDD, 0x05, 0x00, 0x40, 0x96, 0x14, 0xFD};
    ap2 = sim_ap_create(s.air, with);
    sim_ap *ap3 = sim_ap_create(s.air, without);
    sim_ap_start_beacons(ap2);
    sim_ap_start_beacons(ap3);
    ieee80211_scan_entry *plain = entry_of(s.apcfg);
    ieee80211_scan_entry *bitSet = entry_of(with);
    ieee80211_scan_entry *bitClear = entry_of(without);
    sim_ap_stop_beacons(ap3);
    sim_ap_destroy(ap3);
    ASSERT_TRUE(plain && bitSet && bitClear);
    ASSERT_NE(wlan_scan_entry_ccx_ie(bitClear), nullptr);
    struct Row {
        ULONG mode;
        int plain, bitSet, bitClear;
    };
    const Row rows[] = {{0, 1, 1, 1}, {1, 1, 1, 0}, {0, 1, 1, 1}};
    for (const Row &r : rows) {
        std::vector<UCHAR> b(4, 0);
        b[0] = UCHAR(r.mode);
        ASSERT_EQ(companion.set(STA_CCX_OID_ASSOC_MODE, b).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(StaCcxCandidateFilter(s.port, plain, 0), r.plain) << "mode " << r.mode;
        EXPECT_EQ(StaCcxCandidateFilter(s.port, bitSet, 0), r.bitSet) << "mode " << r.mode;
        EXPECT_EQ(StaCcxCandidateFilter(s.port, bitClear, 0), r.bitClear) << "mode " << r.mode;
    }
}

// A refused traffic stream (hook slot 0 with reason 32) marks the access
// point bad and asks for a roam with the voice reason.
TEST_F(StaCcx2Test, RefusedTrafficStreamTriggersRoam)
{
    sim_ap_set_wmm(s.ap, 1, sim_ap_default_wmm(), 0, false);
    connect_to_first();
    if (HasFatalFailure())
        return;
    Sta11StopScanning(s.port, 0, TRUE);
    ieee80211_scan_entry *cur = sta()->currentBssEntry;
    ASSERT_NE(cur, nullptr);
    wlan_scan_entry_add_reference(cur, __func__, __LINE__);
    entries_.push_back(cur);
    sim_ap_script_addts(s.ap, true, 1);
    ieee80211_tspec_req ts{};
    ts.direction = 3;
    ts.user_priority = 6;
    ts.tsid = 6;
    ts.access_policy0 = 1;
    ts.nominal_msdu_size = 200;
    ts.mean_data_rate = 80000;
    ts.min_phy_rate = 6000000;
    ts.surplus_bw_allowance = 0x2000;
    ASSERT_EQ(ieee80211_send_addts(s.vap, s.apcfg.bssid, &ts), 0);
    // The trigger sets the reason, then marks the entry under the
    // connection lock: the mark is read under the same lock.
    auto marked = [&] {
        StaLockConnection(s.port);
        const ULONG flags = wlan_scan_entry_bad_ap_flags(cur);
        StaUnlockConnection(s.port);
        return (flags & 1) != 0;
    };
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return StaCcxGetRoamReason(s.port) == 0x80008003u && marked(); },
                              [](PNET_BUFFER_LIST) {}))
        << "no roam trigger with the access point marked bad";
    EXPECT_EQ(wlan_get_tspec_state(s.vap), 0);
}

} // namespace

namespace {

// The roam reason the next roam reports: the access point's farewell
// (its 802.11 reason mapped) and the check's own decision (beacon loss 12,
// low link quality 11).
TEST_F(StaCcx2Test, RoamReasonOfTheFarewellAndOfTheCheck)
{
    connect_to_first();
    if (HasFatalFailure())
        return;
    Sta11StopScanning(s.port, 0, TRUE);
    STA_SCAN_BLOCK *b = &sta()->Scan;
    auto decide = [&] {
        // As the tick does: the node's RSSI first, then the decision.
        StaSampleLinkRssi(s.port);
        NdisAcquireSpinLock(&sta()->connectionLock);
        StaRefreshRoamReasons(s.port);
        NdisReleaseSpinLock(&sta()->connectionLock);
    };
    StaCcxSetRoamReason(s.port, 0);
    NdisAcquireSpinLock(&sta()->connectionLock);
    b->BeaconLost = 1;
    NdisReleaseSpinLock(&sta()->connectionLock);
    decide();
    EXPECT_EQ(StaCcxGetRoamReason(s.port), 12u) << "beacon loss";
    NdisAcquireSpinLock(&sta()->connectionLock);
    b->BeaconLost = 0;
    b->RoamWhileConnected = 1;
    b->RoamingLevel = STA_ROAM_LEVEL_CUSTOM;
    for (STA_ROAM_THRESHOLD &t : b->CustomThresholds)
        t.RssiThreshold = 1000; // no link is good enough
    b->BeaconRssiNotice = 1;
    NdisReleaseSpinLock(&sta()->connectionLock);
    StaCcxSetRoamReason(s.port, 0);
    decide();
    EXPECT_EQ(StaCcxGetRoamReason(s.port), 11u) << "low link quality";

    // Deauthenticated over the air with reason 14: the mapped reason.
    sim_ap_send_deauth(s.ap, s.vap->vap_myaddr, 14);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return StaCcxGetRoamReason(s.port) == 0x8000800Du; },
                              [](PNET_BUFFER_LIST) {}))
        << std::hex << StaCcxGetRoamReason(s.port);
}

} // namespace
