#include <atomic>
#include "platform/control.h"
#include "platform/ke.h"
#include "platform/ndis.h"
#include "support/platform_fixture.h"

namespace {

class ServiceThreadTest : public PlatformTest {};

struct ran {
    std::atomic<int> dpcs{0};
    std::atomic<int> work_items{0};
};

void count_dpc(KDPC *, PVOID context, PVOID, PVOID)
{
    ++static_cast<ran *>(context)->dpcs;
}

void count_work_item(PVOID context, NDIS_HANDLE)
{
    ++static_cast<ran *>(context)->work_items;
}

// Shutdown leaves no thread of the stand-in behind, runs what was queued
// first, and the next use starts the threads again.
TEST_F(ServiceThreadTest, ShutdownJoinsEveryServiceThreadAfterItsQueuedWorkAndUseRestartsThem)
{
    ran r;
    KDPC dpc;
    KeInitializeDpc(&dpc, count_dpc, &r);
    int owner = 0;
    NDIS_HANDLE wi = NdisAllocateIoWorkItem(&owner);
    ASSERT_NE(wi, nullptr);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        NdisQueueIoWorkItem(wi, count_work_item, &r);
        EXPECT_GT(plat_service_threads(), 0);
        plat_shutdown();
        EXPECT_EQ(plat_service_threads(), 0);
        EXPECT_EQ(r.dpcs, round);
        EXPECT_EQ(r.work_items, round);
    }
    NdisFreeIoWorkItem(wi);
}

// The first of two items waits (bounded) for the second to have run.
struct handoff {
    KEVENT second_ran;
    NTSTATUS first_waited = STATUS_PENDING;
};

void wait_for_second(PVOID context, NDIS_HANDLE)
{
    auto *h = static_cast<handoff *>(context);
    LARGE_INTEGER bound;
    bound.QuadPart = -10LL * 1000 * 1000; // 1 s
    h->first_waited = KeWaitForSingleObject(&h->second_ran, Executive, KernelMode, FALSE, &bound);
}

void set_second_ran(PVOID context, NDIS_HANDLE)
{
    KeSetEvent(&static_cast<handoff *>(context)->second_ran, 0, FALSE);
}

// Two items queued back to back while the one worker idles: the worker
// takes the first, which waits for the second; the second gets a worker of
// its own at once instead of queueing behind the wait.
TEST_F(ServiceThreadTest, AnItemQueuedWhileTheIdleWorkerIsTakenByAnotherGetsAWorkerOfItsOwn)
{
    plat_shutdown(); // no worker left from earlier tests
    int owner = 0;
    NDIS_HANDLE items[3];
    for (NDIS_HANDLE &w : items) {
        w = NdisAllocateIoWorkItem(&owner);
        ASSERT_NE(w, nullptr);
    }
    ran r;
    NdisQueueIoWorkItem(items[0], count_work_item, &r);
    plat_workitems_drain(); // one worker, idle
    handoff h;
    KeInitializeEvent(&h.second_ran, NotificationEvent, FALSE);
    plat_clock_set_auto_advance(true);
    const ULONGLONG t0 = plat_clock_now_us();
    NdisQueueIoWorkItem(items[1], wait_for_second, &h);
    NdisQueueIoWorkItem(items[2], set_second_ran, &h);
    plat_workitems_drain();
    EXPECT_EQ(h.first_waited, STATUS_SUCCESS) << "the second item ran only once the first gave up";
    EXPECT_EQ(plat_clock_now_us(), t0);
    for (NDIS_HANDLE w : items)
        NdisFreeIoWorkItem(w);
}

} // namespace
