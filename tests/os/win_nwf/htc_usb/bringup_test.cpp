// Target bring-up on the simulated adapter: the nine services in their
// order, a firmware that never sends its ready message, refused services,
// the firmware's events on the Common thread, and the restart with its
// replayed records.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "htc/htc/wmi.h"
#include "umac/wyn_glue.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "sim/sim_target_events.h"
#include "umac/wyn_glue.h"
#include "tools/wyn-sim/sim_adapter.h"

namespace {

// Services in the order the bring-up connects them. The last four are best effort, background,
// video and voice, so the numbers do not rise throughout. Arrays compared with this one by index,
// such as got and words, must keep the same order.
constexpr USHORT kOrder[9] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x107, 0x108, 0x106, 0x105};

// Holds a simulated adapter that a test brings up through up() or step by step. Settings such as
// silent_firmware or a refused service must be made before the step they affect. Tear-down turns
// whatever the simulated USB device, target and stream recorded as violations into test failures,
// so each test checks the protocol as well.
class BringupTest : public WdfDriverTest {
protected:
    void TearDown() override
    {
        // Tests point these at a wyn_softc on their own stack, which is gone by now. They are
        // cleared before the adapter goes down so that nothing follows them.
        if (a.hw) {
            a.hw->sc_dev = nullptr;
            a.hw->sc_ops = nullptr;
        }
        // Read while the device and target still exist; taking the adapter down comes last.
        if (a.dev) {
            for (auto &v : sim_usb_violations(a.dev))
                ADD_FAILURE() << "usb: " << v;
            for (auto &v : sim_htc_violations(a.target))
                ADD_FAILURE() << "target: " << v;
            for (auto &v : sim_usb_stream_violations(a.stream))
                ADD_FAILURE() << "stream: " << v;
        }
        if (replay)
            sim_target_replay_detach(replay);
        // Stopping the HeartBeat thread and cancelling requests wait on the clock.
        plat_clock_set_auto_advance(true);
        wyn_sim_adapter_down(&a);
        WdfDriverTest::TearDown();
    }

    // Goes through a.hw, so it can be used only once the adapter has one.
    wyn_hw_os_block *osb() { return a.hw->os_block; }

    // The bring-up on the virtual clock: the download's sleeps pass at once;
    // HTC and WMI wait for their answers (only a firmware that stays silent
    // lets the ready wait run out).
    NTSTATUS up(bool silent = false)
    {
        // Filled with ones rather than zeros, so an endpoint that was not written stands out from
        // one the firmware gave.
        std::memset(&map, 0xFF, sizeof map);
        a.silent_firmware = silent;
        plat_clock_set_auto_advance(true);
        NTSTATUS st = wyn_sim_adapter_usb_up(&a, 0x0108);
        // For a firmware that answers, the clock stands still from here, so no wait can time out
        // ahead of its answer.
        plat_clock_set_auto_advance(silent);
        if (st == STATUS_SUCCESS)
            st = wyn_sim_adapter_htc_up(&a);
        plat_clock_set_auto_advance(false);
        // The set-up's last message is on its way when the attach returns.
        plat_usb_drain();
        // Exactly one set-up message must have arrived after the drain. None, or a second one,
        // makes the bring-up fail before the threads are started.
        if (st == STATUS_SUCCESS && sim_htc_get_state(a.target).setup_complete != 1)
            st = STATUS_IO_TIMEOUT;
        // Runs last and only when the earlier steps succeeded; otherwise the first failure is what
        // up() returns.
        if (st == STATUS_SUCCESS)
            st = wyn_sim_adapter_threads_up(&a, &map);
        return st;
    }

    // Looks for the text anywhere in a captured debug line, so a needle need not be the whole
    // line.
    static bool printed(const std::string &needle)
    {
        for (auto &line : dbg())
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }

    wyn_sim_adapter a;
    wyn_sim_endpoint_map map{};
    sim_target_replay *replay = nullptr;
};

TEST_F(BringupTest, NineServicesInTheirOrderWithTheThreadsRunning)
{
    ASSERT_EQ(up(), STATUS_SUCCESS);

    sim_htc_state st = sim_htc_get_state(a.target);
    ASSERT_EQ(st.connections.size(), 9u);
    // Listed in the order of kOrder, with best effort ahead of voice, so that index i means the
    // same service in both.
    const int got[9] = {map.wmi, map.beacon, map.cab, map.uapsd, map.mgmt,
                        map.data_be, map.data_bk, map.data_vi, map.data_vo};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st.connections[i].svc, kOrder[i]);
        EXPECT_EQ(st.connections[i].status, 0);
        EXPECT_EQ(st.connections[i].flags, 0);
        EXPECT_TRUE(st.connections[i].meta.empty());
        EXPECT_EQ(got[i], st.connections[i].ep) << "the endpoint the firmware gave is kept";
        EXPECT_EQ(sim_htc_endpoint_of(a.target, kOrder[i]), got[i]);
    }
    EXPECT_EQ(st.config_pipe_msgs, 1);
    EXPECT_EQ(st.setup_complete, 1);

    // Every service's frames come back through the glue's transmit
    // completion, with the bridge device.
    HtcTarget *htc = osb()->Htc;
    ASSERT_NE(htc, nullptr);
    // The eight services other than WMI.
    for (int ep : {map.beacon, map.cab, map.uapsd, map.mgmt, map.data_vo, map.data_vi, map.data_be, map.data_bk}) {
        EXPECT_EQ(htc->EndPoint[ep].TxComplete, &wyn_htc_txdone) << ep;
        EXPECT_EQ(htc->EndPoint[ep].Context, a.hw) << ep;
    }
    EXPECT_EQ(osb()->Hif, HIFGetHandle(osb()));
    EXPECT_EQ(osb()->HtcRunning, 1);

    EXPECT_NE(osb()->CommonThread.Thread, nullptr);
    EXPECT_NE(osb()->OidThread.Thread, nullptr);
    EXPECT_NE(osb()->UsbTxThread.Thread, nullptr);
    EXPECT_NE(osb()->HeartBeatThread.Thread, nullptr);
    EXPECT_EQ(osb()->TimersAccepted, 1);
    // The mask makes the check hold whatever other state bits are set.
    EXPECT_EQ(osb()->OsState & WYN_OS_STATE_STARTED, WYN_OS_STATE_STARTED);

    // WMI works end to end.
    UCHAR ping[4] = {1, 2, 3, 4}, pong[4] = {};
    // The echo returns the request's bytes. pong starts as zeros, so the match below shows that an
    // answer came back through the target.
    EXPECT_EQ(wmi_cmd(osb()->WmiHandle, WMI_ECHO_CMDID, ping, 4, pong, 4, 100), WMI_CMD_OK);
    EXPECT_EQ(std::memcmp(ping, pong, 4), 0);
}

TEST_F(BringupTest, SilentFirmwareFailsTheAttachAfterFiveSeconds)
{
    // The steps are run here instead of through up(), so that the clock can be read between them.
    a.silent_firmware = true;
    plat_clock_set_auto_advance(true);
    ASSERT_EQ(wyn_sim_adapter_usb_up(&a, 0x0108), STATUS_SUCCESS);
    // Taken after the USB step because its sleeps move the virtual clock too. With the clock still
    // advancing by itself, the ready wait runs out without real seconds passing.
    ULONGLONG t0 = plat_clock_now_us();
    // The ready wait's failure reaches the caller, so Initialize can fail.
    EXPECT_EQ(wyn_sim_adapter_htc_up(&a), STATUS_UNSUCCESSFUL);
    ULONGLONG waited = plat_clock_now_us() - t0;
    // In microseconds: at least the 5 seconds of the ready wait, and less than one second more.
    EXPECT_GE(waited, 5000000u);
    EXPECT_LT(waited, 6000000u);
    EXPECT_TRUE(printed("HTCWaitForHtcRdy failed, init failed!\n"));
    // The failed wait ends the attach before any service is asked for. The endpoint words
    // therefore stay 0, unlike the -1 that a refused service leaves.
    EXPECT_TRUE(sim_htc_get_state(a.target).connections.empty());
    for (int ep : {osb()->WmiEp, osb()->beacon_ep, osb()->cab_ep, osb()->uapsd_ep, osb()->mgmt_ep,
                   osb()->data_VO_ep, osb()->data_VI_ep, osb()->data_BE_ep, osb()->data_BK_ep})
        EXPECT_EQ(ep, 0) << "no endpoint word is set";
    UCHAR resp[4];
    // The WMI handle exists although the attach failed, but a command on it has no endpoint to go
    // to and says so.
    EXPECT_EQ(wmi_cmd(osb()->WmiHandle, WMI_ECHO_CMDID, resp, 4, resp, 4, 100), WMI_CMD_NO_ENDPOINT);
}

// A refused service leaves -1 in its word; the services after it are still
// connected, and the attach reports the failure.
class RefusedServiceTest : public BringupTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedServiceTest, IsReportedWhileTheOthersConnect)
{
    // The parameter is an index into kOrder: 0 is 0x100 (WMI), 4 is 0x104 (management) and 8 is
    // 0x105 (voice).
    const USHORT svc = kOrder[GetParam()];
    // The target must exist before it can be told to refuse a service, so the device is created
    // ahead of the USB step.
    wyn_sim_adapter_create_device(&a);
    sim_htc_assign(a.target, svc, 0, 1);
    plat_clock_set_auto_advance(true);
    ASSERT_EQ(wyn_sim_adapter_usb_up(&a, 0x0108), STATUS_SUCCESS);
    plat_clock_set_auto_advance(false);
    EXPECT_EQ(wyn_sim_adapter_htc_up(&a), STATUS_UNSUCCESSFUL);
    // A refused WMI service has a message of its own; the other services share one.
    EXPECT_TRUE(printed(svc == 0x100 ? "wmi connect failed!" : "Failed to connect services!"));

    sim_htc_state st = sim_htc_get_state(a.target);
    ASSERT_EQ(st.connections.size(), 9u) << "every service is still asked for";
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(st.connections[i].svc, kOrder[i]);
    // The set-up message may still be under way when the attach returns. It is sent even though a
    // service was refused.
    plat_usb_drain();
    EXPECT_EQ(sim_htc_get_state(a.target).setup_complete, 1);
    // Pointers to the endpoint words in the order of kOrder, so that the parameter picks the word
    // of the refused service.
    int *words[9] = {&osb()->WmiEp,      &osb()->beacon_ep,  &osb()->cab_ep,
                     &osb()->uapsd_ep,   &osb()->mgmt_ep,    &osb()->data_BE_ep,
                     &osb()->data_BK_ep, &osb()->data_VI_ep, &osb()->data_VO_ep};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        if (i == GetParam())
            EXPECT_EQ(*words[i], -1);
        else
            EXPECT_EQ(*words[i], sim_htc_endpoint_of(a.target, kOrder[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, RefusedServiceTest, ::testing::Values(0, 4, 8));

// ---- Events on the Common thread ---------------------------------------------------------------
// A lower MAC whose event operations record what reaches them.
struct event_record {
    // Atomic because the operations run on the Common thread while the test reads the counts from
    // its own.
    std::atomic<int> beacons{0}, bmiss{0}, timers{0};
    ULONG beacon_words[2] = {};
    UCHAR beacon_byte = 0;
    ULONG timer_words[3] = {};
    std::atomic<PKTHREAD> thread{nullptr};
    // The operations are plain function pointers and do not carry the record with them, so they
    // find it here. It must be set before an event arrives, as they use it without a check.
    static event_record *&current()
    {
        static event_record *r = nullptr;
        return r;
    }
    static void beacon(wyn_softc *, ULONG w0, ULONG w1, UCHAR b8)
    {
        event_record *r = current();
        r->beacon_words[0] = w0;
        r->beacon_words[1] = w1;
        r->beacon_byte = b8;
        r->thread = KeGetCurrentThread();
        // Raised last, so a reader that sees the new count also finds the words, the byte and the
        // thread stored. The timer operation keeps the same order.
        r->beacons++;
    }
    static void timer(wyn_softc *, ULONG w0, ULONG w1, ULONG w2)
    {
        event_record *r = current();
        r->timer_words[0] = w0;
        r->timer_words[1] = w1;
        r->timer_words[2] = w2;
        r->thread = KeGetCurrentThread();
        r->timers++;
    }
    static void bmiss_cb(PVOID) { current()->bmiss++; }
};

// A frame whose completion records its outcome.
struct probe_frame {
    // Must stay the first member: the completion gets a wbuf pointer and casts it back to the
    // whole probe_frame. The assertion below the struct holds this.
    wbuf b{};
    wbuf_ops ops{};
    std::atomic<int> completions{0};
    std::atomic<ULONG> status{0};
    probe_frame()
    {
        // A copy of the ordinary operations with only the completion replaced. The replacement
        // frees nothing, so a probe_frame can live on a test's stack.
        ops = *wbuf_ops_of(WBUF_COPY);
        ops.complete = [](wbuf *w) {
            auto *p = reinterpret_cast<probe_frame *>(w);
            p->status = w->status;
            p->completions++;
        };
        b.ops = &ops;
    }
};
static_assert(offsetof(probe_frame, b) == 0);

// Starts from a finished bring-up and follows events through it. raise() has the target send an
// event, the Common thread passes it to counted_dispatch, and that calls the driver's dispatcher,
// which reaches the recording operations. wait_dispatched() then holds the test until all raised
// events have gone that way, after which the results can be read.
class EventTest : public BringupTest {
protected:
    void SetUp() override
    {
        BringupTest::SetUp();
        ASSERT_EQ(up(), STATUS_SUCCESS);
        // Every event the Common thread dispatches is counted once handled.
        current() = this;
        // current() is set before this because counted_dispatch uses it on the Common thread as
        // soon as an event comes in.
        osb()->WmiHandle->event_cb = counted_dispatch;
        event_record::current() = &rec;
        // A copy, so that replacing two operations leaves the global table as it is for other
        // tests.
        ops = g_wyn_dev_ops;
        ops.htc_beacon_start = event_record::beacon;
        ops.gen_timer_isr = event_record::timer;
        callbacks.bmiss = event_record::bmiss_cb;
        sc.sc_wmi = osb()->WmiHandle;
        sc.sc_osdev = osb();
        sc.sc_ieee_ops = &callbacks;
        a.hw->sc_dev = &sc;
        a.hw->sc_ops = &ops;
    }
    void TearDown() override
    {
        // A test must have waited for its events before this point, since the dispatch and the
        // operations use both pointers without a check.
        event_record::current() = nullptr;
        current() = nullptr;
        BringupTest::TearDown();
    }

    // With keep at -1 the payload goes out whole; a value from 0 upwards cuts it to that many
    // bytes.
    void raise(USHORT id, const std::vector<UCHAR> &payload, long keep = -1)
    {
        sim_target_raise(a.target, id, payload, keep);
        ++raised_;
    }

    static EventTest *&current()
    {
        static EventTest *t = nullptr;
        return t;
    }
    static void counted_dispatch(wyn_hw_os_block *osBlock, USHORT id, UCHAR *data, ULONG length)
    {
        // The event is handled first and counted afterwards, so a test that sees the count also
        // sees the event's effects.
        dispatch_fennet_sys_evts(osBlock, id, data, length);
        EventTest *t = current();
        std::lock_guard<std::mutex> g(t->dispatch_lock_);
        t->dispatched_++;
        plat_cond_notify_all(&t->dispatch_cv_);
    }
    // Waits until every event raised so far has been handled (a hang ends it).
    void wait_dispatched()
    {
        std::unique_lock<std::mutex> g(dispatch_lock_);
        // The wait ends at raised_ or more, and the comparison after it catches an event that was
        // dispatched more often than raised.
        ASSERT_TRUE(plat_cond_wait(&dispatch_cv_, g, [this] { return dispatched_ >= raised_; }, "events dispatched"))
            << "only " << dispatched_ << " of " << raised_ << " events were dispatched";
        EXPECT_EQ(dispatched_, raised_);
    }

    event_record rec;
    wyn_dev_ops ops{};
    wyn_dev_callbacks callbacks{};
    wyn_softc sc{};

private:
    std::mutex dispatch_lock_;
    plat_cond dispatch_cv_;
    int dispatched_ = 0;
    int raised_ = 0;
};

TEST_F(EventTest, TransmitStatisticsAreStoredOnTheCommonThread)
{
    // The rate is a big-endian word: 0x00000BB8 is 3000. The two bytes after it are the threshold,
    // 0x28 = 40, and the error rate, 5.
    raise(0x1008, {0x00, 0x00, 0x0B, 0xB8, 0x28, 0x05});
    wait_dispatched();
    EXPECT_EQ(osb()->TxStatRateKbps, 3000);
    EXPECT_EQ(osb()->TxStatRssiThreshold, 40);
    EXPECT_EQ(osb()->TxStatPer, 5);

    raise(0x1002, sim_event_beacon(0x11223344, 0x55667788, 0x9A));
    wait_dispatched();
    EXPECT_EQ(rec.beacons, 1);
    EXPECT_EQ(rec.thread.load(), osb()->CommonThread.Thread);
    // The two words go on as they came, byte for byte.
    const UCHAR wire[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Compared as bytes because the words are not converted: on a little-endian machine the first
    // one reads as 0x44332211. The timer words further down are compared as numbers.
    EXPECT_EQ(std::memcmp(rec.beacon_words, wire, 8), 0);
    EXPECT_EQ(rec.beacon_byte, 0x9A);

    raise(0x100B, sim_event_gentimer(1, 0x01020304, 0xFFFFFFF0));
    wait_dispatched();
    EXPECT_EQ(rec.timers, 1);
    EXPECT_EQ(rec.timer_words[0], 1u);
    EXPECT_EQ(rec.timer_words[1], 0x01020304u);
    EXPECT_EQ(rec.timer_words[2], 0xFFFFFFF0u);

    raise(0x1005, {});
    wait_dispatched();
    EXPECT_EQ(rec.bmiss, 1);
}

// A reader that goes by the rate alone sees the threshold and error rate
// that came with it: the rate is published after them.
TEST_F(EventTest, TheRateIsPublishedAfterTheBytesThatCameWithIt)
{
    raise(0x1008, sim_event_tx_stats(3000, 40, 5));
    // Waits for the rate itself and not for the dispatch, whose end would hide the order of the
    // stores. InterlockedOr with 0 reads the value atomically without changing it.
    ASSERT_TRUE(plat_wait_until([&] { return InterlockedOr(&osb()->TxStatRateKbps, 0) == 3000; }, 0, "the rate"))
        << "the rate never arrived";
    EXPECT_EQ(osb()->TxStatRssiThreshold, 40);
    EXPECT_EQ(osb()->TxStatPer, 5);
    // The handler may still be running when the rate shows up, so the test lets it finish before
    // tear-down.
    wait_dispatched();
}

TEST_F(EventTest, ActionFrameEventsCompleteTheTrackedFramesInOrder)
{
    probe_frame first, second;
    std::vector<int> seen;
    auto cb = [](PVOID arg, wbuf *, int status) { static_cast<std::vector<int> *>(arg)->push_back(status); };
    // The events carry no payload and so cannot name a frame; they are matched in the order of
    // tracking. 0x1009 completes the first frame with 0, then 0x100A completes the second with -1.
    ASSERT_EQ(wyn_glue_track_action(a.hw, &first.b, cb, &seen), 0);
    ASSERT_EQ(wyn_glue_track_action(a.hw, &second.b, cb, &seen), 0);
    raise(0x1009, {});
    raise(0x100A, {});
    wait_dispatched();
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(seen, (std::vector<int>{0, -1}));
    EXPECT_EQ(first.status & WBUF_STATUS_FAILED, 0u);
    EXPECT_EQ(second.status & WBUF_STATUS_FAILED, WBUF_STATUS_FAILED);
    // With nothing tracked an event does nothing.
    raise(0x1009, {});
    // Sent after the event that has nothing to complete: its rate arriving shows that the Common
    // thread carried on.
    raise(0x1008, sim_event_tx_stats(54000, 1, 2));
    wait_dispatched();
    EXPECT_EQ(osb()->TxStatRateKbps, 54000);
    EXPECT_EQ(first.completions + second.completions, 2);
}

TEST_F(EventTest, ShortEventsAreCountedAndDropped)
{
    struct Case {
        USHORT id;
        std::vector<UCHAR> payload;
    };
    const Case cases[] = {{0x1002, sim_event_beacon(1, 2, 3)},
                          {0x1008, sim_event_tx_stats(6000, 7, 8)},
                          {0x100B, sim_event_gentimer(1, 2, 3)}};
    LONG expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // No payload at all, and one byte short of complete, which is the longest payload that
        // must still be refused. Three events with two lengths each make 6 short events.
        for (long keep : {0L, static_cast<long>(c.payload.size()) - 1}) {
            raise(c.id, c.payload, keep);
            ++expected;
        }
    }
    wait_dispatched();
    EXPECT_EQ(osb()->ShortEvents, expected);
    // A short event is dropped as a whole: no part of it may reach the stored values or the
    // operations.
    EXPECT_EQ(osb()->TxStatRateKbps, 0);
    EXPECT_EQ(rec.beacons, 0);
    EXPECT_EQ(rec.timers, 0);
}

TEST_F(EventTest, UnknownEventsAreIgnored)
{
    // The payload is a valid one for transmit statistics, so a dispatcher that did not go by the
    // id would store 1000.
    raise(0x1003, sim_event_tx_stats(1000, 1, 1));
    raise(0x1004, {});
    wait_dispatched();
    EXPECT_EQ(osb()->TxStatRateKbps, 0);
    // An unknown event is not a short one, even when it comes without a payload.
    EXPECT_EQ(osb()->ShortEvents, 0);
    EXPECT_EQ(rec.beacons + rec.timers + rec.bmiss, 0);
}

// ---- Restart after a firmware reload -----------------------------------------------------------
TEST_F(BringupTest, RestartReconnectsAndReplaysTheMirrors)
{
    ASSERT_EQ(up(), STATUS_SUCCESS);
    // Attached after the bring-up, so it records what the restart sends and not the first set-up.
    replay = sim_target_replay_attach(a.target);
    MP_PORT port{};
    // The replay looks for a port in this list and sends nothing when there is none, as the next
    // test shows.
    a.adapter->PortList[2] = &port;
    wyn_softc sc{};
    sc.sc_wmi = osb()->WmiHandle;
    sc.sc_osdev = osb();
    // This value comes back as a byte of the expected update further down.
    sc.sc_config.txchainmask = 0x5A;
    a.hw->sc_dev = &sc;
    a.hw->sc_ops = &g_wyn_dev_ops;

    ieee80211com *ic = &a.hw->ic;
    const UCHAR mac0[6] = {0x02, 0x5A, 0x11, 0x11, 0x22, 0x33};
    const UCHAR mac1[6] = {0x02, 0x5A, 0x11, 0x11, 0x22, 0x34};
    // The mirror's slots as the upper MAC leaves them: vap slot 0 freed,
    // node slot 1 not a vap's own node.
    ic->ic_vap_target[0] = {0, {}, 0, 0x01020304, 2304, 1};
    // The leading 1 marks the slot as in use. Slot 0 has its other fields filled in but a leading
    // 0, so it must not be replayed.
    ic->ic_vap_target[1] = {1, {}, 1, 7, 2304, 0};
    std::memcpy(ic->ic_vap_target[1].mac, mac1, 6);
    const UCHAR *nodeMacs[3] = {mac0, mac1, mac1};
    // Node 4 is the one to be left out, because its own flag is 0. Node 5 belongs to vap 0, whose
    // slot is freed, and is still sent: the node replay goes by the node's own entry.
    const UCHAR nodeIdx[3] = {3, 4, 5}, vapIdx[3] = {1, 1, 0}, own[3] = {1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        ic->ic_node_target[i] = {1, {}, nodeIdx[i], vapIdx[i], 0, own[i]};
        std::memcpy(ic->ic_node_target[i].mac, nodeMacs[i], 6);
    }

    // Comes before the firmware starts over. It closes WMI and HTC to callers, and the restart has
    // to open both again.
    MpHtcStop(a.hw);
    EXPECT_EQ(sc.sc_uapsd_pending, 1);
    EXPECT_EQ(MpWmiIsStopped(a.hw), 1);
    EXPECT_EQ(osb()->HtcRunning, 0);
    EXPECT_FALSE(MpUsbHtcRunning(a.adapter));

    // The reloaded firmware hands the management service another endpoint.
    sim_htc_assign(a.target, 0x104, 17);
    // Endpoint 17 was assigned just before, so the reconnect after this already gets it.
    sim_htc_restart(a.target);
    EXPECT_EQ(MpHtcRestart(a.hw), 0);
    EXPECT_EQ(osb()->HtcRunning, 1);
    EXPECT_EQ(MpWmiIsStopped(a.hw), 0);
    EXPECT_EQ(osb()->mgmt_ep, 17);
    EXPECT_EQ(sc.sc_mgmt_ep, 17) << "the lower MAC sends on the new endpoint";
    sim_htc_state st = sim_htc_get_state(a.target);
    // Nine and not eighteen: the target's list of connections begins again with its restart.
    ASSERT_EQ(st.connections.size(), 9u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(st.connections[i].svc, kOrder[i]);

    auto vaps = sim_target_replay_vaps(replay);
    ASSERT_EQ(vaps.size(), 1u);
    EXPECT_EQ(vaps[0].vap_index, 1);
    EXPECT_EQ(vaps[0].vap_word, 7u);
    EXPECT_EQ(std::memcmp(vaps[0].mac, mac1, 6), 0);
    EXPECT_EQ(vaps[0].word, 2304);
    EXPECT_EQ(vaps[0].option, 0);
    auto nodes = sim_target_replay_nodes(replay);
    // Nodes 3 and 5, in the order of their slots.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node_index, 3);
    EXPECT_EQ(nodes[0].vap_index, 1);
    EXPECT_EQ(nodes[1].node_index, 5);
    EXPECT_EQ(nodes[1].vap_index, 0);
    for (auto &n : nodes)
        EXPECT_EQ(n.valid, 1);
    auto ic_updates = sim_target_replay_ic_updates(replay);
    ASSERT_EQ(ic_updates.size(), 1u);
    // The 0x5A after 0x14 is the txchainmask set above.
    const std::vector<UCHAR> expected = {0x40, 0x0C, 0x24, 0x00, 0x00, 0x10, 0x60, 0x80, 0x00, 0x00,
                                         0xFF, 0xFF, 0x14, 0x5A, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(ic_updates[0], expected);
    EXPECT_TRUE(sim_target_replay_violations(replay).empty());
    // The port is on this test's stack, so it leaves the list before the test returns and the
    // adapter is taken down.
    a.adapter->PortList[2] = nullptr;
}

TEST_F(BringupTest, WithoutAPortNothingIsReplayed)
{
    ASSERT_EQ(up(), STATUS_SUCCESS);
    replay = sim_target_replay_attach(a.target);
    wyn_softc sc{};
    sc.sc_wmi = osb()->WmiHandle;
    a.hw->sc_dev = &sc;
    a.hw->sc_ops = &g_wyn_dev_ops;
    const UCHAR mac[6] = {2, 0, 0, 0, 0, 1};
    // A slot in use, which would be replayed if there were a port; the empty result is therefore
    // due to the missing port.
    a.hw->ic.ic_vap_target[0] = {1, {}, 0, 0, 2304, 0};
    std::memcpy(a.hw->ic.ic_vap_target[0].mac, mac, 6);
    // A missing port is not an error for either replay: both return 0 and leave a message.
    EXPECT_EQ(MpHtcReplayVaps(a.hw), 0);
    EXPECT_EQ(MpHtcReplayNodes(a.hw), 0);
    EXPECT_TRUE(printed("MpHtcSearchPort: Can't find Port\n"));
    EXPECT_TRUE(sim_target_replay_vaps(replay).empty());
}

} // namespace
