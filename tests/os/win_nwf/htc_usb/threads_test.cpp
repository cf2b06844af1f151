// The worker threads: creation, bounded stop, the OID and USB TX work, the
// receive tasklet's gate, the management-completion ring, and the Common
// thread as the one consumer of timers, deferred calls and WMI events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/wmi.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "lmac/wyn_defer_call.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_ndis_records.h"
#include "support/platform_fixture.h"

namespace {

// A frame whose completion records its outcome, on whatever thread.
struct thread_probe_frame {
    // Must stay the first member: the completion callback gets a wbuf pointer and casts it back to
    // the whole frame.
    wbuf b{};
    wbuf_ops ops{};
    std::mutex m;
    plat_cond cv;
    int completions = 0;
    ULONG status = 0;
    thread_probe_frame()
    {
        // Copies the ordinary WBUF_COPY table and replaces just the completion, so the other
        // operations behave as for a real frame. The table belongs to this frame and must live as
        // long as b points at it.
        ops = *wbuf_ops_of(WBUF_COPY);
        ops.complete = [](wbuf *w) {
            auto *p = reinterpret_cast<thread_probe_frame *>(w);
            std::lock_guard<std::mutex> g(p->m);
            p->status = w->status;
            p->completions++;
            // Notified with the lock held: a waiter cannot return, and perhaps destroy this frame,
            // while the condition variable is still in use here.
            plat_cond_notify_all(&p->cv);
        };
        b.ops = &ops;
    }
    int count()
    {
        std::lock_guard<std::mutex> g(m);
        return completions;
    }
    bool sent()
    {
        std::lock_guard<std::mutex> g(m);
        // Asks for exactly one completion, so a frame completed twice counts neither as sent nor
        // as failed.
        return completions == 1 && !(status & WBUF_STATUS_FAILED);
    }
    bool failed()
    {
        std::lock_guard<std::mutex> g(m);
        return completions == 1 && (status & WBUF_STATUS_FAILED);
    }
    // False at a hang.
    bool wait_completed()
    {
        std::unique_lock<std::mutex> g(m);
        return plat_cond_wait(&cv, g, [this] { return completions > 0; }, "a frame's completion");
    }
};
static_assert(offsetof(thread_probe_frame, b) == 0);

class ThreadTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ad = new MP_ADAPTER();
        // The address of a fixture member serves as a unique, non-null handle; tests compare it
        // with the handle seen in completions.
        ad->MiniportAdapterHandle = &handle_;
        ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad), STATUS_SUCCESS);
        osb = ad->HwDevice->os_block;
        MpInitOsHandleLock(ad->HwDevice);
        MpTxMgtQueueInit(ad);
    }

    // The order matters: the threads are stopped first, then frames still parked are completed as
    // failed, and after that the pools, the device and the adapter are freed. Each stop also copes
    // with a thread that was never created or has already been stopped, so tests need not keep
    // track.
    void TearDown() override
    {
        // The HeartBeat thread sleeps on the clock; let its sleeps pass.
        plat_clock_set_auto_advance(true);
        MpStopOidThread(ad);
        MpStopCommonThread(ad);
        MpStopUsbTxThread(ad);
        MpStopHeartBeatThread(ad);
        MpTxMgtQueueReset(ad);
        if (pool7_)
            MpFreeWbufPool7(ad);
        if (pool9_)
            MpFreeWbufPool9(ad);
        wyn_hw_free_device(ad->HwDevice);
        delete ad;
        PlatformTest::TearDown();
    }

    // Each flag is set right after its own allocation, so if the second pool fails, TearDown still
    // frees the first and leaves the other alone.
    void pools()
    {
        ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
        pool7_ = true;
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        pool9_ = true;
    }

    // Looks for the text anywhere in a captured debug line, so callers may pass just a part of a
    // message.
    static bool printed(const std::string &needle)
    {
        for (auto &line : dbg())
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }

    // Waits until cond holds, for a state the product sets once and keeps;
    // false at a hang.
    template <typename F> static bool wait_until(F cond) { return plat_wait_until(cond, 0, "a state of the threads"); }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_os_block *osb = nullptr;

private:
    char handle_ = 0;
    bool pool7_ = false;
    bool pool9_ = false;
};

// ---- Creation and stop ----------------------------------------------------------------------------
TEST_F(ThreadTest, StoppingThreadsThatWereNeverCreatedDoesNothing)
{
    EXPECT_EQ(MpStopCommonThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(MpStopOidThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(MpStopUsbTxThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(MpStopHeartBeatThread(ad), STATUS_SUCCESS);
    plat_clock_set_auto_advance(true); // the wrappers sleep
    MpShutdownCommonThread(ad);
    MpShutdownOidThread(ad);
    MpShutdownUsbTxThread(ad);
    MpShutdownHeartBeatThread(ad);
    // Stopping and shutting down leave the timer gate closed; creating the Common thread is what
    // opens it.
    EXPECT_EQ(osb->TimersAccepted, 0);
}

TEST_F(ThreadTest, EachThreadRunsAtItsPriorityAndStops)
{
    plat_clock_set_auto_advance(true);
    ASSERT_EQ(MpCreateCommonThread(ad), STATUS_SUCCESS);
    ASSERT_EQ(MpCreateOidThread(ad), STATUS_SUCCESS);
    ASSERT_EQ(MpCreateUsbTxThread(ad), STATUS_SUCCESS);
    ASSERT_EQ(MpCreateHeartBeatThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(osb->TimersAccepted, 1);
    // The USB context reaches the management ring through this pointer, so a transfer completion
    // can kick the ring without naming it.
    EXPECT_EQ(ad->UsbContext.TxMgtKick, MpTxMgtQueueKick);
    struct Seen {
        PKTHREAD thread;
        KPRIORITY priority;
        PVOID ref;
    } seen[] = {{osb->CommonThread.Thread, MP_WORKER_THREAD_PRIORITY, nullptr},
                {osb->OidThread.Thread, MP_WORKER_THREAD_PRIORITY, nullptr},
                {osb->UsbTxThread.Thread, MP_WORKER_THREAD_PRIORITY, nullptr},
                {osb->HeartBeatThread.Thread, MP_HEARTBEAT_THREAD_PRIORITY, nullptr}};
    // Kept past the stops, which wait for the threads to end: whatever a
    // thread did is done when its object is read.
    for (auto &s : seen) {
        ASSERT_NE(s.thread, nullptr);
        // The stop clears the Thread field, so the object needs a reference of its own to stay
        // valid for the checks after it.
        ASSERT_EQ(ObReferenceObjectByHandle(s.thread, 0, nullptr, KernelMode, &s.ref, nullptr), STATUS_SUCCESS);
    }
    EXPECT_EQ(MpStopCommonThread(ad), STATUS_SUCCESS);
    // Timers are refused once their consumer, the Common thread, is gone.
    EXPECT_EQ(osb->TimersAccepted, 0);
    EXPECT_EQ(osb->CommonThread.Thread, nullptr);
    EXPECT_EQ(osb->CommonThread.Run, 0);
    EXPECT_EQ(MpStopOidThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(MpStopUsbTxThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(MpStopHeartBeatThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(osb->HeartBeatThread.Thread, nullptr);
    for (auto &s : seen) {
        // Returns at once for a thread that has ended; the stops above already waited for that.
        EXPECT_EQ(KeWaitForSingleObject(s.ref, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS) << "ended";
        EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(s.ref)), s.priority);
        ObDereferenceObject(s.ref);
    }
    // A second stop finds nothing to do.
    EXPECT_EQ(MpStopCommonThread(ad), STATUS_SUCCESS);
}

TEST_F(ThreadTest, AThreadThatCannotBeCreatedFailsItsCreator)
{
    struct Row {
        NTSTATUS (*create)(MP_ADAPTER *);
        const char *message;
    };
    const Row rows[] = {{MpCreateCommonThread, "create Common thread failed !\n"},
                        {MpCreateOidThread, "create OID thread failed !\n"},
                        {MpCreateUsbTxThread, "create USB TX thread failed !\n"},
                        {MpCreateHeartBeatThread, "create HeartBeat thread failed !\n"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        // Fails the next thread creation, so each row tests its own creator.
        plat_fail_at("thread", 1);
        EXPECT_EQ(r.create(ad), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(printed(r.message));
    }
    // A failed creation must leave no thread pointer and no run flag behind, since TearDown calls
    // the stop functions on these same blocks.
    EXPECT_EQ(osb->CommonThread.Thread, nullptr);
    EXPECT_EQ(osb->CommonThread.Run, 0);
    EXPECT_EQ(osb->OidThread.Run, 0);
    EXPECT_EQ(osb->UsbTxThread.Run, 0);
    EXPECT_EQ(osb->HeartBeatThread.Run, 0);
    EXPECT_EQ(osb->TimersAccepted, 0) << "no timers without the Common thread";
}

// A thread busy past the bound is still waited for: what the stopper's
// caller frees next is what the thread uses. The long wait is reported.
TEST_F(ThreadTest, StoppingABusyThreadWaitsForItsEndAndReportsALongWait)
{
    // Static, because the deferred call is a plain function pointer and its lambda can capture
    // nothing. The event and the counter are set up afresh on each run, as statics keep their
    // values when a test is repeated in one process.
    static KEVENT release;
    static std::atomic<int> entered;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    entered = 0;
    os_defer_call_t node{};
    wyn_os_defer_call_queue(osb, &node, [](PVOID) {
        entered++;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    }, nullptr);
    ASSERT_EQ(MpCreateCommonThread(ad), STATUS_SUCCESS);
    // Read before the stop, which clears the field. The reference lets the test check the thread's
    // end afterwards.
    PKTHREAD thread = osb->CommonThread.Thread;
    PVOID ref = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, &ref, nullptr), STATUS_SUCCESS);
    wyn_rx_thread_signal(&node);
    // The thread has to be inside the call before the stop begins; otherwise it could see its
    // cleared run flag and end without ever being busy.
    ASSERT_TRUE(wait_until([] { return entered == 1; })) << "the deferred call never ran";

    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    std::thread stopper([&] { stopped = MpStopCommonThread(ad); });
    // Time moves by hand here. The stopper must already be waiting on the clock, or the advance
    // would pass before it started to count.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1, 120000)) << "the stopper never waited";
    // One millisecond short of the bound, so a report at this point would be too early.
    plat_clock_advance_ms(MP_THREAD_STOP_WAIT_MS - 1);
    EXPECT_FALSE(printed("did not end")) << "reported before the bound";
    // Past the bound by more than a slice, whenever the stopper looks. A
    // stopper that read the clock before this advance and started its next
    // slice after it waits one slice more: time goes on a slice at a time
    // until it reports.
    plat_clock_advance_ms(1 + MP_THREAD_STOP_SLICE_MS);
    ASSERT_TRUE(wait_until([] {
        if (printed("Common thread did not end within 10000 ms\n"))
            return true;
        plat_clock_advance_ms(MP_THREAD_STOP_SLICE_MS);
        return false;
    })) << "the long wait was never reported";
    // Another minute shows that the report does not end the wait: the stop still has not returned.
    plat_clock_advance_ms(60000);
    EXPECT_EQ(stopped, STATUS_PENDING) << "the stop returned while the thread still ran";
    // Timers are refused as soon as the stop begins, even though the thread is still busy.
    EXPECT_EQ(osb->TimersAccepted, 0);

    // Released, the thread sees its run flag clear and ends; only then does the stop return.
    KeSetEvent(&release, 0, FALSE);
    plat_thread_join(stopper);
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(ref, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(ref);
    // The node is a local and the OS block keeps it in its list, so it is unlinked before it goes
    // out of scope.
    wyn_osdev_unlink(osb, &node);
}

// ---- The OID and USB TX threads ---------------------------------------------------------------------
TEST_F(ThreadTest, TheOidThreadServesTheRingInOrder)
{
    // Static because the hook is a plain function pointer that can capture nothing. The lock
    // covers the list, which the OID thread fills and the test reads.
    static std::mutex amp_lock;
    static plat_cond amp_cv;
    static std::vector<NDIS_OID_REQUEST *> amp_done;
    {
        std::lock_guard<std::mutex> g(amp_lock);
        amp_done.clear();
    }
    MP_PORT port{};
    port.PortNumber = 0;
    port.Adapter = ad;
    ad->PortList[0] = &port;
    struct Row {
        NDIS_REQUEST_TYPE type;
        NDIS_OID oid;
        NDIS_STATUS expected;
    };
    // Each row pairs a request with the status its completion must carry; type 7 stands for a
    // request type with no handler. Rows 0 to 4 are completed to NDIS, while row 5 goes to the AMP
    // hook.
    const Row rows[] = {
        // Queries without a buffer: each handler's short-buffer answer.
        {NdisRequestQueryInformation, 0x00010101, NDIS_STATUS_INVALID_LENGTH},
        {NdisRequestSetInformation, 0x00010101, NDIS_STATUS_INVALID_OID}, // no set handler
        {NdisRequestQueryStatistics, 0x00020106, NDIS_STATUS_BUFFER_OVERFLOW},
        {NdisRequestMethod, 0x0D010308, NDIS_STATUS_INVALID_OID},
        {static_cast<NDIS_REQUEST_TYPE>(7), 0x00010101, NDIS_STATUS_NOT_SUPPORTED},
        {NdisRequestSetInformation, 0xFF800005, NDIS_STATUS_BUFFER_OVERFLOW}, // AMP set: to the hook
    };
    NDIS_OID_REQUEST requests[6]{};
    // The AMP set goes last: once the hook has it, the thread has served the ring.
    ad->AmpOidCompleteHook = [](NDIS_OID_REQUEST *r, NDIS_STATUS, MP_ADAPTER *) {
        std::lock_guard<std::mutex> g(amp_lock);
        amp_done.push_back(r);
        plat_cond_notify_all(&amp_cv);
    };
    // A firmware exception asks for a recovery: while it is owed, requests wait.
    HifHandle *hif = HIFCreateHandle(osb);
    ASSERT_NE(hif, nullptr);
    MpUsbNotifyFwException(hif);
    qfw_os_mem_free(hif);
    // The count of owed recoveries is what holds the OID thread back; the test lowers it again by
    // hand further down.
    EXPECT_EQ(ad->FwRecoveryCount, 1);
    // Start the ring where it wraps.
    ad->OidRing.ReadIndex = ad->OidRing.WriteIndex = 5;
    ASSERT_EQ(MpCreateOidThread(ad), STATUS_SUCCESS);
    EXPECT_EQ(std::atomic_ref<UCHAR>(ad->OidRing.ReadIndex).load(), 0) << "creation clears the ring";
    for (int i = 0; i < 6; ++i) {
        requests[i].RequestType = rows[i].type;
        requests[i].DATA.QUERY_INFORMATION.Oid = rows[i].oid;
        // A value no handler would leave by chance: the 0 found at the end must come from the
        // handler.
        requests[i].DATA.QUERY_INFORMATION.BytesWritten = 99;
        UCHAR w = std::atomic_ref<UCHAR>(ad->OidRing.WriteIndex).load();
        // The entry is written before the new write index is published. The other way round, the
        // thread could read a slot that is still empty.
        ad->OidRing.Entries[w] = MP_OID_RING_ENTRY{&port, &requests[i]};
        // The index wraps at 8 entries, so 7 is followed by 0. Six requests fit without catching
        // up with the read index.
        std::atomic_ref<UCHAR>(ad->OidRing.WriteIndex).store(static_cast<UCHAR>((w + 1) & 7));
    }
    MpSignalOidThread(ad);
    // Signalled while a recovery is owed, the thread must leave the ring alone, so the read index
    // stays at 0.
    EXPECT_EQ(std::atomic_ref<UCHAR>(ad->OidRing.ReadIndex).load(), 0);
    // The recovery ends, and wakes the thread.
    InterlockedDecrement(&ad->FwRecoveryCount);
    MpSignalOidThread(ad);
    {
        std::unique_lock<std::mutex> g(amp_lock);
        ASSERT_TRUE(plat_cond_wait(&amp_cv, g, [] { return !amp_done.empty(); }, "the AMP request"))
            << "the ring was never served";
        ASSERT_EQ(amp_done.size(), 1u);
        EXPECT_EQ(amp_done[0], &requests[5]);
    }
    auto done = plat_oid_completions();
    // Five completions for six requests: the AMP set is handed to the hook and does not appear
    // here.
    ASSERT_EQ(done.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i].request, &requests[i]);
        EXPECT_EQ(done[i].status, rows[i].expected);
        EXPECT_EQ(done[i].handle, ad->MiniportAdapterHandle);
    }
    EXPECT_EQ(requests[0].DATA.QUERY_INFORMATION.BytesWritten, 0u) << "the handler's counts are kept";
    // The hook can run before the thread's pass is over, so the last entry must be taken out of
    // the ring before its request is served.
    EXPECT_EQ(ad->OidRing.ReadIndex, ad->OidRing.WriteIndex);
    for (auto &e : ad->OidRing.Entries)
        EXPECT_EQ(e.Request, nullptr);
    // The port is a local, so the adapter must not keep its address into TearDown.
    ad->PortList[0] = nullptr;
}

TEST_F(ThreadTest, TheUsbTxThreadSetsTheSendIdleEvent)
{
    NdisInitializeEvent(&ad->SendActivityEvent);
    ASSERT_EQ(MpCreateUsbTxThread(ad), STATUS_SUCCESS);
    // A timeout of 0 means to wait without limit here, so this waits for the thread's first pass.
    ASSERT_TRUE(NdisWaitEvent(&ad->SendActivityEvent, 0)) << "its first pass drains and finds it idle";
    EXPECT_EQ(ad->SendActivityCount, 0);
    NdisResetEvent(&ad->SendActivityEvent);
    // While traffic runs (the count holds 1) the event stays clear.
    ad->SendActivityCount = 1;
    // Runs one pass on the test's own thread, so its effect is complete when the call returns.
    MpUsbTxThreadWork(ad);
    // The pass has to leave the count as it found it; a count that drifted would set the idle
    // event at the wrong time.
    EXPECT_EQ(ad->SendActivityCount, 1);
    EXPECT_EQ(KeReadStateEvent(&ad->SendActivityEvent.Event), 0);
}

TEST(AmpOids, Membership)
{
    // Set and query OIDs are separate lists with gaps: 0xFF800009 is a query and not a set, and
    // 0xFF80000C is not a set either. The checks below cover neighbours on each side of the lists,
    // where a plain range test would go wrong.
    for (NDIS_OID oid : {0xFF800005u, 0xFF800006u, 0xFF800007u, 0xFF800008u, 0xFF80000Au, 0xFF80000Bu,
                         0xFF80000Du})
        EXPECT_TRUE(MpIsAmpSetOid(oid)) << std::hex << oid;
    for (NDIS_OID oid : {0xFF800003u, 0xFF800004u, 0xFF800009u, 0xFF80000Eu, 0xFF80000Fu})
        EXPECT_TRUE(MpIsAmpQueryOid(oid)) << std::hex << oid;
    for (NDIS_OID oid : {0xFF800001u, 0xFF800002u, 0xFF800009u, 0xFF80000Cu, 0x0D010308u})
        EXPECT_FALSE(MpIsAmpSetOid(oid)) << std::hex << oid;
    for (NDIS_OID oid : {0xFF800005u, 0xFF80000Au, 0xFF800010u, 0u})
        EXPECT_FALSE(MpIsAmpQueryOid(oid)) << std::hex << oid;
}

// ---- The receive tasklet's gate ------------------------------------------------------------------
class RxGateTest : public ThreadTest {
protected:
    // Prepares the receive path without creating the Common thread. Tests call MpCommonThreadWork
    // themselves, one pass at a time, so the counters can be checked between passes. The pools
    // come first because each received frame is allocated from them.
    void SetUp() override
    {
        ThreadTest::SetUp();
        pools();
        sc.sc_osdev = osb;
        ASSERT_EQ(wyn_rx_init(&sc, WYN_RX_ENTRIES), 0);
        // Registers the tasklet with the OS block, which is how a pass of the Common thread finds
        // it once it is signalled.
        wyn_os_defer_call_queue(osb, &sc.sc_rx_tasklet, wyn_htc_rx_tasklet_entry, &sc);
    }
    void TearDown() override
    {
        // The tasklet node lies inside sc, so it is taken off the OS block's list while that block
        // still exists.
        wyn_osdev_unlink(osb, &sc.sc_rx_tasklet);
        ThreadTest::TearDown();
    }
    // A frame with its 40-byte receive header.
    void receive(ULONG frameLength)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, WYN_RX_STATUS_LEN + frameLength);
        ASSERT_NE(b, nullptr);
        std::memset(b->data, 0, b->pkt_len);
        // The length is stored high byte first in bytes 8 and 9: 24 becomes 00 18. It counts the
        // frame without the receive header, and a value that does not match what follows gets the
        // frame dropped.
        b->data[8] = static_cast<UCHAR>(frameLength >> 8);
        b->data[9] = static_cast<UCHAR>(frameLength);
        // Hands the buffer over; the receive path delivers or frees it, so the test does not touch
        // it again.
        wyn_htc_rx(&sc, b);
    }
    wyn_softc sc{};
};

TEST_F(RxGateTest, ASkippedTaskletRunsAgainOnceTheGateReopens)
{
    receive(24);
    ASSERT_EQ(sc.sc_rx_count, 1);
    ASSERT_EQ(sc.sc_rx_tasklet.pending, 1);
    // A pause or reset is in progress: the receive-enable count is 0.
    ad->WorkerActivityCount = 0;
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 0u);
    EXPECT_EQ(ad->WorkerActivityCount, 0) << "the count is put back";
    EXPECT_TRUE(printed("can't recevie packets because Either a pause or reset"));
    // The closed gate uses up the pending run without delivering anything. The skip is remembered
    // apart from it, which is what lets the tasklet be scheduled again later.
    EXPECT_EQ(sc.sc_rx_tasklet.pending, 0);
    // Still closed: nothing is owed yet.
    MpRxGateReopened(ad);
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 0u);

    ad->WorkerActivityCount = 1;
    // With the gate open and a skip on record, this schedules the tasklet again and wakes the
    // thread. Without it the frame would lie there until something else caused a pass.
    MpRxGateReopened(ad);
    EXPECT_EQ(sc.sc_rx_tasklet.pending, 1);
    EXPECT_EQ(KeReadStateEvent(&osb->CommonThread.Event), 1) << "the Common thread is woken";
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 1u);
    EXPECT_EQ(ad->WorkerActivityCount, 1);
    // The skip is settled, so opening the gate again later does not schedule a run without cause.
    EXPECT_EQ(ad->RxTaskletSkipped, 0);
}

TEST_F(RxGateTest, TheCommonThreadRetriesItselfWhenWokenWithTheGateOpen)
{
    receive(30);
    ad->WorkerActivityCount = 0;
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 0u);
    // Opens the gate without calling MpRxGateReopened, so the next pass has to notice the skipped
    // run by itself.
    ad->WorkerActivityCount = 1;
    // Woken for some other reason, the thread serves the skipped tasklet too.
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 1u);
}

// A burst owes the tasklet a run per frame; the first run delivers them
// all, and the runs it served are not left to wake the thread again. A run
// that could not deliver (the flush flag stops it) leaves every run owed.
TEST_F(RxGateTest, ARunThatDrainsTheRecordsSettlesTheRunsOwedForThem)
{
    ad->WorkerActivityCount = 1;
    for (int i = 0; i < 5; ++i)
        receive(24);
    ASSERT_EQ(sc.sc_rx_tasklet.pending, 5);
    // The receives have set the event. It is cleared so that its state after the pass tells
    // whether the pass itself asked for another one.
    KeResetEvent(&osb->CommonThread.Event);
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 5u);
    EXPECT_EQ(sc.sc_rx_tasklet.pending, 0);
    EXPECT_EQ(KeReadStateEvent(&osb->CommonThread.Event), 0) << "no pass owed";

    for (int i = 0; i < 3; ++i)
        receive(24);
    // Stops delivery inside the tasklet. Of the 3 runs owed the pass takes one, and the records
    // stay queued.
    sc.sc_rx_flush = 1;
    KeResetEvent(&osb->CommonThread.Event);
    MpCommonThreadWork(ad);
    EXPECT_EQ(sc.sc_rx_delivered, 5u);
    EXPECT_EQ(sc.sc_rx_tasklet.pending, 2) << "one run taken, two still owed";
    EXPECT_EQ(KeReadStateEvent(&osb->CommonThread.Event), 1) << "the thread comes back for them";
    sc.sc_rx_flush = 0;
    MpCommonThreadWork(ad);
    // The 5 frames from before and the 3 held back make 8: the flush flag delayed frames but lost
    // none.
    EXPECT_EQ(sc.sc_rx_delivered, 8u);
    EXPECT_EQ(sc.sc_rx_tasklet.pending, 0);
}

TEST_F(RxGateTest, ShortOrMismatchedFramesAreFreed)
{
    ad->WorkerActivityCount = 1;
    for (ULONG len : {0u, 1u}) {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, WYN_RX_STATUS_LEN + len);
        ASSERT_NE(b, nullptr);
        std::memset(b->data, 0, b->pkt_len);
        // For len 0 the header claims 1 byte and none follows; for len 1 it claims 2 and one
        // follows.
        b->data[9] = static_cast<UCHAR>(len + 1); // not the length that follows
        wyn_htc_rx(&sc, b);
    }
    // Both frames are dropped on arrival and never queued, so no tasklet run is needed to get rid
    // of them.
    EXPECT_EQ(sc.sc_rx_count, 0);
    EXPECT_EQ(sc.sc_rx_dropped, 2u);
}

// ---- The management-completion ring ---------------------------------------------------------------
class MgtRingTest : public ThreadTest {
protected:
    // More than the ring's 16 slots, so that a test can overfill it and still have frames that
    // were never parked. As fixture members they outlive TearDown, whose queue reset may still
    // complete them.
    thread_probe_frame frames[20];
    // The ring only compares transfers by address, so the address of any frame will do as a tag.
    PVOID transfer(int n) { return &frames[n]; } // any distinct tag
};

TEST_F(MgtRingTest, AFrameIsReportedSentOnlyByTheTransferThatCarriedIt)
{
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[0].b), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[1].b), NDIS_STATUS_SUCCESS);
    // Some other transfer completes: neither frame has gone out yet.
    MpTxMgtQueueKick(ad);
    // A kick merely notes that there is something to look at. The frames have no finished
    // transfer, so the completion pass after it reports neither.
    EXPECT_EQ(ad->TxMgtPending, 1);
    MpTxMgtQueueComplete(ad);
    EXPECT_EQ(frames[0].count() + frames[1].count(), 0);
    EXPECT_EQ(ad->TxMgtCnt, 2);

    // Ties the parked frame to the transfer that carries it. From here on that transfer's outcome
    // decides the frame's, and the completion pass reports it.
    EXPECT_TRUE(MpTxMgtQueueCarried(ad, &frames[1].b, transfer(7)));
    EXPECT_FALSE(MpTxMgtQueueCarried(ad, &frames[5].b, transfer(7))) << "not parked";
    MpTxMgtQueueTransferDone(ad, transfer(3), TRUE); // carried nothing of ours
    MpTxMgtQueueComplete(ad);
    EXPECT_EQ(frames[1].count(), 0);
    MpTxMgtQueueTransferDone(ad, transfer(7), TRUE);
    EXPECT_EQ(KeReadStateEvent(&osb->CommonThread.Event), 1);
    MpTxMgtQueueComplete(ad);
    EXPECT_TRUE(frames[1].sent());
    EXPECT_EQ(frames[0].count(), 0);
    // Slots are released from the head. Frame 1 is completed, but its slot still counts until
    // frame 0 ahead of it is done; then both go and the count falls from 2 to 0.
    EXPECT_EQ(ad->TxMgtCnt, 2) << "the head is still parked";

    EXPECT_TRUE(MpTxMgtQueueCarried(ad, &frames[0].b, transfer(8)));
    MpTxMgtQueueTransferDone(ad, transfer(8), FALSE);
    MpTxMgtQueueComplete(ad);
    EXPECT_TRUE(frames[0].failed()) << "its transfer failed";
    EXPECT_EQ(ad->TxMgtCnt, 0);
}

TEST_F(MgtRingTest, ACopyOfAParkedFrameCarriesIt)
{
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[0].b), NDIS_STATUS_SUCCESS);
    wbuf copy{};
    // A frame may go out as a copy. The ring follows src_frame back to the parked original, and it
    // is the original that gets completed.
    copy.src_frame = &frames[0].b;
    EXPECT_TRUE(MpTxMgtQueueCarried(ad, &copy, transfer(1)));
    MpTxMgtQueueTransferDone(ad, transfer(1), TRUE);
    MpTxMgtQueueComplete(ad);
    EXPECT_TRUE(frames[0].sent());
}

TEST_F(MgtRingTest, ARemovedFrameIsCompletedAsFailed)
{
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[0].b), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[1].b), NDIS_STATUS_SUCCESS);
    MpTxMgtQueueCarried(ad, &frames[0].b, transfer(1));
    // The frame is already tied to a transfer when it is removed. It must be completed once, as
    // failed, and forgotten by that transfer.
    MpTxMgtQueueRemove(ad, &frames[0].b);
    MpTxMgtQueueRemove(ad, &frames[9].b); // not parked: nothing
    EXPECT_EQ(KeReadStateEvent(&osb->CommonThread.Event), 1);
    MpTxMgtQueueComplete(ad);
    EXPECT_TRUE(frames[0].failed());
    // Its transfer completing later changes nothing.
    MpTxMgtQueueTransferDone(ad, transfer(1), TRUE);
    MpTxMgtQueueComplete(ad);
    EXPECT_EQ(frames[0].count(), 1);
    EXPECT_EQ(frames[1].count(), 0);
    // Frame 0 was the head, so its slot is free again; frame 1 stays parked until TearDown resets
    // the queue.
    EXPECT_EQ(ad->TxMgtCnt, 1);
}

TEST_F(MgtRingTest, TheSeventeenthFrameIsReportedFailedAtOnce)
{
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[i].b), NDIS_STATUS_SUCCESS);
    // A full ring refuses the frame and completes it as failed within the call, so the caller must
    // not complete it a second time.
    EXPECT_EQ(MpTxMgtQueueAdd(ad, &frames[16].b), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(frames[16].failed()) << "never reported as sent";
    EXPECT_TRUE(printed("TxMgt Queue full, TxMgtCnt: 16\n"));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(frames[i].count(), 0);

    // The ring wraps: the first ten go out, ten more come in.
    for (int i = 0; i < 10; ++i)
        MpTxMgtQueueCarried(ad, &frames[i].b, transfer(0));
    // One transfer can carry several frames: a single report settles all ten that share the tag.
    MpTxMgtQueueTransferDone(ad, transfer(0), TRUE);
    MpTxMgtQueueComplete(ad);
    EXPECT_EQ(ad->TxMgtCnt, 6);
    // Locals, so the queue is reset inside this test: left to TearDown, the ring would complete
    // frames that no longer exist. With 6 slots still taken, these ten fill it to 16 again and
    // pass its end.
    thread_probe_frame more[10];
    for (auto &f : more)
        ASSERT_EQ(MpTxMgtQueueAdd(ad, &f.b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->TxMgtCnt, 16);
    // Halt: whatever is left was never carried and is completed as failed.
    MpTxMgtQueueReset(ad);
    // A reset completes the parked frames itself, oldest and newest alike, without a pass of the
    // Common thread.
    EXPECT_EQ(ad->TxMgtCnt, 0);
    for (int i = 10; i < 16; ++i)
        EXPECT_TRUE(frames[i].failed());
    for (auto &f : more)
        EXPECT_TRUE(f.failed());
}

TEST_F(MgtRingTest, TheCommonThreadCompletesOnATransferCompletion)
{
    ASSERT_EQ(MpCreateCommonThread(ad), STATUS_SUCCESS);
    ASSERT_EQ(MpTxMgtQueueAdd(ad, &frames[0].b), NDIS_STATUS_SUCCESS);
    MpTxMgtQueueCarried(ad, &frames[0].b, transfer(1));
    ad->UsbContext.TxMgtKick(ad); // what a transfer completion does
    MpTxMgtQueueTransferDone(ad, transfer(1), TRUE);
    // Sleeps until the completion arrives from the Common thread; a count read at once could come
    // too early.
    ASSERT_TRUE(frames[0].wait_completed()) << "the Common thread never completed the frame";
    EXPECT_TRUE(frames[0].sent());
}

// ---- One consumer ----------------------------------------------------------------------------------
// Timers, deferred calls and WMI events all run on the Common thread, one at a time.
TEST_F(ThreadTest, TimersDeferredCallsAndEventsNeverOverlap)
{
    pools();
    // Static, because the callbacks are plain function pointers and can capture nothing. All of
    // them are reset below, so that a repeated run starts from zero.
    static std::atomic<int> inside, overlaps, timer_runs, call_runs, event_runs;
    static PKTHREAD common;
    static std::mutex progress_lock;
    static plat_cond progress;
    inside = overlaps = timer_runs = call_runs = event_runs = 0;
    // Each callback runs through this. It counts an overlap if another callback is inside at the
    // same moment, and also if it runs on a thread other than the Common one.
    struct guard {
        static void enter(std::atomic<int> &counter)
        {
            if (inside.fetch_add(1) != 0)
                overlaps++;
            if (KeGetCurrentThread() != common)
                overlaps++;
            inside.fetch_sub(1);
            // The counter changes under the lock that the final wait holds while it tests its
            // condition, so the last run cannot slip in between the test and the sleep.
            std::lock_guard<std::mutex> g(progress_lock);
            counter++;
            plat_cond_notify_all(&progress);
        }
    };

    MpEnableTimers(ad);
    ASSERT_EQ(MpCreateCommonThread(ad), STATUS_SUCCESS);
    // Set before a timer is started, a call is signalled or an event is sent, so no callback can
    // compare against an old thread.
    common = osb->CommonThread.Thread;

    os_timer_t timers[3];
    for (auto &t : timers)
        ASSERT_EQ(OS_TIMER_INIT(osb, &t, [](PVOID, PVOID, PVOID, PVOID) { guard::enter(timer_runs); }, nullptr), 1);
    os_defer_call_t calls[3]{};
    for (auto &c : calls)
        wyn_os_defer_call_queue(osb, &c, [](PVOID) { guard::enter(call_runs); }, nullptr);
    wmi_handle *wmi = wmi_attach(osb, ad, [](wyn_hw_os_block *, USHORT, UCHAR *, ULONG) {
        guard::enter(event_runs);
    }, nullptr);
    ASSERT_NE(wmi, nullptr);

    // With three deferred calls this makes 300 signals, sent while another thread feeds events and
    // the test thread drives the timers.
    constexpr int kRounds = 100;
    std::atomic<int> signals{0}, accepted{0};
    std::thread schedulers([&] {
        for (int r = 0; r < kRounds; ++r)
            for (auto &c : calls) {
                wyn_rx_thread_signal(&c);
                signals++;
            }
    });
    std::thread firmware([&] {
        const UCHAR event[6] = {0x10, 0x08, 0x00, 0x01, 0x00, 0x00};
        for (int r = 0; r < kRounds; ++r) {
            wbuf *b = MpAllocRxMsgWbuf(osb, sizeof event, 12, 0);
            // The pool may run dry when events arrive faster than they are dispatched. Such a
            // round is skipped and not counted.
            if (b) {
                std::memcpy(qfw_nbuf_put_tail(b, sizeof event), event, sizeof event);
                // A return of 0 means that the WMI layer has taken the buffer. Otherwise it still
                // belongs to the caller, which frees it.
                if (wmi_control_rx(wmi, b) == 0)
                    accepted++;
                else
                    wbuf_free(b);
            }
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        for (auto &t : timers)
            OS_TIMER_START(&t, 1);
        // Timers fire by this clock. One that is started again before its callback ran may merge
        // two runs into one, so the test asks for some timer runs and not for an exact number.
        plat_clock_advance_ms(1);
    }
    // Both producers must have ended before the totals are compared: signals and accepted are
    // final just from here on.
    plat_thread_join(schedulers);
    plat_thread_join(firmware);
    // Every schedule owes one run; every accepted event is dispatched once.
    // A Common thread that stopped short is a hang, which ends the wait.
    {
        std::unique_lock<std::mutex> g(progress_lock);
        ASSERT_TRUE(plat_cond_wait(&progress, g, [&] { return call_runs == signals && event_runs == accepted; },
                                   "the Common thread's runs"))
            << "the Common thread stopped short: " << call_runs << " of " << signals << " calls, " << event_runs
            << " of " << accepted << " events";
    }
    EXPECT_GT(timer_runs, 0);
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(overlaps, 0);

    for (auto &t : timers) {
        OS_TIMER_CANCEL(&t);
        // Cancelling does not stop a callback that has already begun. The timers are locals, so
        // the test waits for it before they go out of scope.
        MpTimerWaitForCallback(&t);
    }
    // The thread is stopped before its calls are unlinked and the WMI handle is detached, so it
    // cannot be using either of them at that time.
    EXPECT_EQ(MpStopCommonThread(ad), STATUS_SUCCESS);
    for (auto &c : calls)
        wyn_osdev_unlink(osb, &c);
    wmi_detach(wmi);
}

// ---- The HeartBeat thread's traffic snapshot ---------------------------------------------------------
TEST_F(ThreadTest, EveryHundredAndFirstHeartBeatTickTakesTheTrafficOfTheSecond)
{
    // The tick counter belongs to the caller and is passed by address, so the test can drive it
    // without the HeartBeat thread and its sleeps.
    UCHAR tick = 0;
    InterlockedExchange(&osb->TxFrameCount, 700);
    InterlockedExchange(&osb->RxFrameCount, 300);
    for (int i = 0; i < 100; ++i)
        MpHeartBeatTick(ad, &tick);
    EXPECT_EQ(tick, 100);
    EXPECT_EQ(osb->TxFramesPerSecond, 0);
    // The tick stands at 100. This call, the 101st, copies the running counts into the per-second
    // figures, clears the counts and starts the tick again at 0.
    MpHeartBeatTick(ad, &tick);
    EXPECT_EQ(tick, 0);
    EXPECT_EQ(osb->TxFramesPerSecond, 700);
    EXPECT_EQ(osb->RxFramesPerSecond, 300);
    EXPECT_EQ(osb->TxFrameCount, 0);
    EXPECT_EQ(osb->RxFrameCount, 0);
    // A quiet second brings the figures down again.
    for (int i = 0; i < 101; ++i)
        MpHeartBeatTick(ad, &tick);
    // No frames were counted in the second round, so its snapshot replaces 700 and 300 with 0
    // instead of adding to them.
    EXPECT_EQ(osb->TxFramesPerSecond, 0);
    EXPECT_EQ(osb->RxFramesPerSecond, 0);
}

} // namespace
