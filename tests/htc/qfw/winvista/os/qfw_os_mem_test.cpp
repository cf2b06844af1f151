/*
 * Tests a pool allocator that wraps each block in a header and a four-byte trailer, and the byte
 * swaps and timed waits that go with it. The allocator tests share a fixture whose tear-down walks
 * the leak list, so a test that stops early leaves no tracked block to the next one. A block from
 * the tracked allocation goes back through the tracked free, which unlinks it from a shared list.
 * Timed waits run on a simulated clock, which a test moves by hand once the blocked thread is seen
 * waiting, or lets advance by itself.
 */
#include <cstring>
#include <thread>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "support/platform_fixture.h"

namespace {

NDIS_HANDLE kHandle = reinterpret_cast<NDIS_HANDLE>(0x1000);

struct FreedBlock {
    std::vector<UCHAR> bytes;
};
FreedBlock g_freed;

// Copies the bytes at the moment of the free, since the block cannot be read afterwards. The
// assign replaces whatever an earlier free left here.
void capture_free(const void *block, size_t size)
{
    auto *b = static_cast<const UCHAR *>(block);
    g_freed.bytes.assign(b, b + size);
}

// Goes through memcpy because the trailer follows the body directly: after a body of 7 or 1001
// bytes it is not aligned for a ULONG.
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

class TrackedMemoryTest : public PlatformTest {
protected:
    void TearDown() override
    {
        // The walk comes before the base tear-down, so blocks left behind by a failed assertion
        // are returned before the platform fixture ends.
        qfw_os_mem_leak_walk();
        PlatformTest::TearDown();
    }
};

TEST_F(TrackedMemoryTest, HeaderAndTrailerDescribeTheBlock)
{
    for (ULONG size : {0u, 1u, 7u, 64u, 1001u}) {
        auto *p = static_cast<UCHAR *>(
            qfw_os_mem_alloc_tracked(kHandle, size, POOL_TAG("WynM"), 16, "file.c", 42, 0));
        ASSERT_NE(p, nullptr);
        qfw_os_mem_hdr *h = qfw_os_mem_header(p);
        EXPECT_STREQ(h->file, "file.c");
        EXPECT_EQ(h->line, 42u);
        EXPECT_EQ(h->size, size);
        EXPECT_EQ(h->caller, 0u);
        EXPECT_EQ(h->magic, QFW_MEM_HEAD_MAGIC);
        // With size 0 the trailer sits at the returned address.
        EXPECT_EQ(get32(p + size), QFW_MEM_TAIL_MAGIC) << "size " << size;
        EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("WynM")), 1u);
        qfw_os_mem_free_tracked(p);
        EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("WynM")), 0u);
    }
}

TEST_F(TrackedMemoryTest, FreeMarksTheHeaderAndZeroesBodyAndTrailer)
{
    plat_mem_on_free(capture_free);
    auto *p = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(kHandle, 10, POOL_TAG("WynH"), 0, "f", 1, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 10);
    qfw_os_mem_free_tracked(p);
    ASSERT_EQ(g_freed.bytes.size(), sizeof(qfw_os_mem_hdr) + 10 + 4);
    qfw_os_mem_hdr h;
    std::memcpy(&h, g_freed.bytes.data(), sizeof h);
    EXPECT_EQ(h.magic, QFW_MEM_FREED_MAGIC);
    // Starts past the header and covers 14 bytes, 10 of body and 4 of trailer. The body held 0x5A
    // before, so its zeroes can only come from the free.
    for (size_t i = sizeof(qfw_os_mem_hdr); i < g_freed.bytes.size(); ++i)
        ASSERT_EQ(g_freed.bytes[i], 0) << "byte " << i;
}

TEST_F(TrackedMemoryTest, FreeOfNullDoesNothing)
{
    size_t before = plat_mem_outstanding();
    qfw_os_mem_free_tracked(nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

TEST_F(TrackedMemoryTest, FailedAllocationRecordsNothing)
{
    PVOID keep = qfw_os_mem_alloc_tracked(kHandle, 8, POOL_TAG("WynH"), 0, "f", 1, 0);
    // Makes the next pool allocation fail; the count of 1 below is keep alone.
    plat_fail_at("mem", 1);
    EXPECT_EQ(qfw_os_mem_alloc_tracked(kHandle, 8, POOL_TAG("WynH"), 0, "f", 1, 0), nullptr);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 1u);
    // A size that would wrap the request is refused, not truncated.
    EXPECT_EQ(qfw_os_mem_alloc_tracked(kHandle, 0xFFFFFFF0u, POOL_TAG("WynH"), 0, "f", 1, 0),
              nullptr);
    qfw_os_mem_free_tracked(keep);
}

TEST_F(TrackedMemoryTest, LeakWalkFreesEverythingSilentlyAndResets)
{
    size_t before = plat_mem_outstanding();
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(qfw_os_mem_alloc_tracked(kHandle, 16u * i, POOL_TAG("WynM"), 16, "f", 1, 0),
                  nullptr);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 5u);
    EXPECT_EQ(plat_mem_outstanding(), before + 5);
    qfw_os_mem_leak_walk();
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    EXPECT_EQ(plat_mem_outstanding(), before);
    EXPECT_TRUE(dbg().empty());
    // A walk with nothing set up is harmless, and allocation starts a new list.
    qfw_os_mem_leak_walk();
    PVOID p = qfw_os_mem_alloc_tracked(kHandle, 4, POOL_TAG("WynM"), 16, "f", 1, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 1u);
    qfw_os_mem_free_tracked(p);
}

TEST_F(TrackedMemoryTest, ConcurrentAllocationKeepsTheListWhole)
{
    // Four threads make 500 allocate and free pairs each, so neighbouring links change under
    // contention and an unguarded list would be damaged.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                PVOID p = qfw_os_mem_alloc_tracked(kHandle, 24, POOL_TAG("WynH"), 0, "f", 1, 0);
                ASSERT_NE(p, nullptr);
                qfw_os_mem_free_tracked(p);
            }
        });
    for (auto &t : threads)
        plat_thread_join(t);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

using TrackedMemoryDeathTest = TrackedMemoryTest;

TEST_F(TrackedMemoryDeathTest, CorruptLinksStopTheSystem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Points to itself, so following the bad Blink reads valid memory, yet its Flink is not the
    // block's own entry, which is the mismatch the unlink has to notice.
    static LIST_ENTRY stray = {&stray, &stray};
    auto corrupt_and_free = [] {
        PVOID p = qfw_os_mem_alloc_tracked(kHandle, 8, POOL_TAG("WynH"), 0, "f", 1, 0);
        qfw_os_mem_header(p)->links.Blink = &stray;
        qfw_os_mem_free_tracked(p);
    };
    // Allocation and damage happen in the child process, so the parent's list stays whole. Code 3
    // is the Windows fail-fast code for a corrupt list entry.
    EXPECT_DEATH(corrupt_and_free(), "fail-fast code 3");
}

TEST(QfwByteOrder, SwapsEveryWidth)
{
    EXPECT_EQ(qfw_os_htons(0x1234), 0x3412);
    EXPECT_EQ(qfw_os_htonl(0x12345678u), 0x78563412u);
    EXPECT_EQ(qfw_os_htonll(0x0102030405060708ULL), 0x0807060504030201ULL);
}

class QfwWaitTest : public PlatformTest {};

TEST_F(QfwWaitTest, MutexTimesOutAfterFiveSeconds)
{
    qfw_os_mutex m;
    qfw_os_mutex_init(&m);
    ASSERT_EQ(qfw_os_mutex_acquire(&m), 0);
    int result = -1;
    std::thread t([&] { result = qfw_os_mutex_acquire(&m); });
    // Time may move only once the thread is blocked; a wait that began after the advance would not
    // see it, and the join would hang.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    plat_clock_advance_ms(4999);
    EXPECT_EQ(result, -1);
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_EQ(result, 1);
    qfw_os_mutex_release(&m);
    EXPECT_EQ(qfw_os_mutex_acquire(&m), 0);
}

TEST_F(QfwWaitTest, WaitQueueIgnoresItsArgumentAndWaitsTwoSeconds)
{
    qfw_os_waitq q;
    qfw_os_init_waitq(&q);
    int result = -1;
    std::thread t([&] { result = qfw_os_sleep_waitq(&q, 60000); });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    // 2000 ms end a wait that asked for 60000, with 1 as the time-out result.
    plat_clock_advance_ms(2000);
    plat_thread_join(t);
    EXPECT_EQ(result, 1);
    // A wake before the wait lets the next wait pass at once, once.
    qfw_os_wake_waitq(&q);
    EXPECT_EQ(qfw_os_sleep_waitq(&q, 0), 0);
    qfw_os_wake_waitq(&q);
    qfw_os_reset_waitq(&q);
    // No second thread moves the clock here, so it has to advance itself. The reset dropped the
    // pending wake, so this wait times out.
    plat_clock_set_auto_advance(true);
    EXPECT_EQ(qfw_os_sleep_waitq(&q, 0), 1);
}

TEST_F(QfwWaitTest, WaitsAreRefusedAboveDispatch)
{
    qfw_os_mutex m;
    qfw_os_mutex_init(&m);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A thread may not block at DISPATCH_LEVEL, so the acquire gives up with 1, the same value a
    // time-out returns.
    EXPECT_EQ(qfw_os_mutex_acquire(&m), 1);
    KeLowerIrql(old);
    // The refused call did not take the mutex.
    EXPECT_EQ(qfw_os_mutex_acquire(&m), 0);
}

} // namespace
