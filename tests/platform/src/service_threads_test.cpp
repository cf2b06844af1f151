#include <atomic>
#include "platform/control.h"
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

} // namespace
