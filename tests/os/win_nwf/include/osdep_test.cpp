/*
 * Checks the driver's locks, bounded formatting, element-list validation, random bytes, uptime and
 * work items through the platform test layer. The lock tests start a second thread, wait until the
 * platform clock reports it as a waiter, and only then advance time or release the lock, so
 * time-outs come at exact virtual milliseconds. Return codes are checked together with the debug
 * text and, for the read/write lock, with the count, reader, writer and owner fields. Threads are
 * joined before their final results are compared.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "os/win_nwf/include/osdep.h"
#include "support/platform_fixture.h"

namespace {

class OsSyncTest : public PlatformTest {};

TEST_F(OsSyncTest, ZeroedLockIsInitialisedOnFirstUseWithAMessage)
{
    os_sync_object lock;
    // All-zero memory plays a lock that never went through OS_SYNC_INIT; the lock call itself has
    // to set it up and still return a hold.
    std::memset(&lock, 0, sizeof lock);
    EXPECT_EQ(OS_SYNC_LOCK(&lock, "wyn_reset", 10), OS_LOCK_HELD);
    auto lines = plat_dbg_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ex);
    EXPECT_EQ(lines[0].component, 80u);
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[0].text, "wyn_reset Reinitialize lock again\n");
    OS_SYNC_UNLOCK(&lock);
    // The second take finds the lock already set up, so the number of debug lines stays at the one
    // from the first take.
    EXPECT_EQ(OS_SYNC_LOCK(&lock, "wyn_reset", 11), OS_LOCK_HELD);
    EXPECT_EQ(dbg().size(), 1u);
    OS_SYNC_UNLOCK(&lock);
}

TEST_F(OsSyncTest, WaiterTimesOutAfterTwoSecondsAndDoesNotHoldTheLock)
{
    os_sync_object lock;
    OS_SYNC_INIT(&lock);
    ASSERT_EQ(OS_SYNC_LOCK(&lock, "holder", 1), OS_LOCK_HELD);
    int result = -1;
    std::thread t([&] { result = OS_SYNC_LOCK(&lock, "wyn_tx_flush", 321); });
    // The clock may move only once the thread is really waiting. Advanced earlier, the time would
    // pass before the wait began and the time-out would fall later than the test expects.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    // 1999 ms leaves the waiter one short of its limit, so result keeps its initial -1; the next
    // single millisecond makes 2000 and ends the wait.
    plat_clock_advance_ms(1999);
    EXPECT_EQ(result, -1);
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_EQ(result, OS_LOCK_TIMEOUT);
    EXPECT_EQ(dbg(), std::vector<std::string>{"wyn_tx_flush_321: USB lock time out !\n"});
    // The holder still holds it: one unlock frees it for exactly one taker.
    OS_SYNC_UNLOCK(&lock);
    EXPECT_EQ(OS_SYNC_LOCK(&lock, "next", 2), OS_LOCK_HELD);
    OS_SYNC_UNLOCK(&lock);
}

// The waiting form reports each time-out and waits on; it gets the lock once
// the holder lets go, and above passive level it refuses at once.
TEST_F(OsSyncTest, TheWaitingFormWaitsThroughTimeOutsAndRefusesAboveDispatch)
{
    os_sync_object lock;
    OS_SYNC_INIT(&lock);
    ASSERT_EQ(OS_SYNC_LOCK(&lock, "holder", 1), OS_LOCK_HELD);
    bool got = false;
    std::atomic<bool> done{false};
    std::thread t([&] {
        got = OS_SYNC_LOCK_WAIT(&lock, "wyn_reset", 7);
        done = true;
    });
    // Each round waits for the thread to be blocked again before moving the clock, so both 2000 ms
    // steps count against a fresh wait and give one message apiece.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(plat_clock_wait_for_waiters(1));
        plat_clock_advance_ms(2000);
    }
    // Seeing the waiter a third time proves it has dealt with the second time-out and gone back to
    // waiting, so the two messages are complete and done can be checked.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    EXPECT_FALSE(done);
    EXPECT_EQ(dbg(), (std::vector<std::string>{"wyn_reset_7: USB lock time out !\n", "wyn_reset_7: USB lock time out !\n"}));
    OS_SYNC_UNLOCK(&lock);
    plat_thread_join(t);
    EXPECT_TRUE(got);
    // The hold was taken by the thread that has just been joined and is given back from this one.
    // The lock is then free, so the refusal below comes from the raised IRQL and not from
    // contention.
    OS_SYNC_UNLOCK(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_FALSE(OS_SYNC_LOCK_WAIT(&lock, "dpc", 1));
    KeLowerIrql(old);
}

TEST_F(OsSyncTest, AboveDispatchTheLockIsRefusedAndUntouched)
{
    os_sync_object lock;
    OS_SYNC_INIT(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(OS_SYNC_LOCK(&lock, "dpc", 1), OS_LOCK_REFUSED);
    // Nothing is held after a refusal, yet the unlock is called anyway; the take at passive level
    // afterwards must still succeed at once.
    OS_SYNC_UNLOCK(&lock);
    KeLowerIrql(old);
    EXPECT_EQ(OS_SYNC_LOCK(&lock, "passive", 1), OS_LOCK_HELD);
    OS_SYNC_UNLOCK(&lock);
}

TEST_F(OsSyncTest, LockExcludesOtherThreads)
{
    os_sync_object lock;
    OS_SYNC_INIT(&lock);
    int counter = 0;
    std::vector<std::thread> threads;
    // The yield inside the lock makes a missing exclusion show within a few
    // rounds; more rounds only cost context switches on a busy single core.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads times 250 rounds give the 1000 expected below. ASSERT_EQ in the lambda
            // leaves only that thread's function, so a failed take ends its rounds early and the
            // total also comes out short.
            for (int i = 0; i < 250; ++i) {
                ASSERT_EQ(OS_SYNC_LOCK(&lock, "inc", 1), OS_LOCK_HELD);
                // The increment is split into a read, a yield and a write on purpose. If two
                // threads were inside together, both could read 7 and both store 8, losing one
                // round.
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                OS_SYNC_UNLOCK(&lock);
            }
        });
    for (auto &t : threads)
        plat_thread_join(t);
    EXPECT_EQ(counter, 1000);
}

class OsRwLockTest : public PlatformTest {};

// The count is the nesting depth of the owning thread here: 1 after the read lock, 2 with the
// write lock inside it, back to 1 and then 0. The owner must survive the inner unlock and be
// cleared only by the outer one.
TEST_F(OsRwLockTest, WriterNestsInsideReaderOfTheSameThread)
{
    os_rwlock_t l;
    OS_RWLOCK_INIT(&l);
    ASSERT_EQ(OS_RWLOCK_READ_LOCK(&l, "f", 1), OS_LOCK_HELD);
    EXPECT_EQ(l.reader, 1);
    EXPECT_EQ(l.count, 1);
    ASSERT_EQ(OS_RWLOCK_WRITE_LOCK(&l, "f", 2), OS_LOCK_HELD);
    EXPECT_EQ(l.count, 2);
    OS_RWLOCK_WRITE_UNLOCK(&l, "f", 3);
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(l.reader, 1);
    EXPECT_EQ(l.owner, KeGetCurrentThread());
    OS_RWLOCK_READ_UNLOCK(&l, "f", 4);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.reader, 0);
    EXPECT_EQ(l.owner, nullptr);
    // Free again.
    ASSERT_EQ(OS_RWLOCK_WRITE_LOCK(&l, "f", 5), OS_LOCK_HELD);
    OS_RWLOCK_WRITE_UNLOCK(&l, "f", 6);
    EXPECT_TRUE(dbg().empty());
}

TEST_F(OsRwLockTest, UnlockAtZeroReportsAndChangesNothing)
{
    os_rwlock_t l;
    OS_RWLOCK_INIT(&l);
    OS_RWLOCK_READ_UNLOCK(&l, "ieee80211_node_leave", 77);
    // Unlock reports begin with "<" and lock reports with ">", followed by the caller's name and
    // line. The count must stay at 0 and not drop to -1, which the following lock and unlock rely
    // on.
    EXPECT_EQ(dbg(), std::vector<std::string>{"<ieee80211_node_leave_77: unlock error stat, R/W(0/0)\n"});
    EXPECT_EQ(l.count, 0);
    ASSERT_EQ(OS_RWLOCK_READ_LOCK(&l, "f", 1), OS_LOCK_HELD);
    OS_RWLOCK_READ_UNLOCK(&l, "f", 2);
}

TEST_F(OsRwLockTest, UninitialisedLockIsReportedNotRepaired)
{
    os_rwlock_t l;
    std::memset(&l, 0, sizeof l);
    // The lock call waits on the test's own thread, so nobody else could move the clock;
    // auto-advance lets the time-out expire. Unlike the plain lock, a zeroed read/write lock is
    // not set up on use, so the call ends in a time-out.
    plat_clock_set_auto_advance(true);
    EXPECT_EQ(OS_RWLOCK_READ_LOCK(&l, "node_table", 5), OS_LOCK_TIMEOUT);
    auto texts = dbg();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "node_table Reinitialize lock again need!!!!!\n");
    EXPECT_EQ(texts[1], ">node_table_5: USB ReadWrite lock time out!C(0)R/W(0/0)isW(0)\n");
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.owner, nullptr);
}

TEST_F(OsRwLockTest, ReaderOfAnotherThreadMakesAWriterWait)
{
    os_rwlock_t l;
    OS_RWLOCK_INIT(&l);
    ASSERT_EQ(OS_RWLOCK_READ_LOCK(&l, "reader", 1), OS_LOCK_HELD);
    std::atomic<int> got{-1};
    std::thread writer([&] {
        got = OS_RWLOCK_WRITE_LOCK(&l, "writer", 2);
        OS_RWLOCK_WRITE_UNLOCK(&l, "writer", 3);
    });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    EXPECT_EQ(got, -1);
    // The count includes threads that are waiting: one for the reader that holds the lock and one
    // for the blocked writer.
    EXPECT_EQ(l.count, 2);
    OS_RWLOCK_READ_UNLOCK(&l, "reader", 4);
    // The writer thread also unlocks, so only after the join are the count, writer and owner
    // fields certain to be back at their free values.
    plat_thread_join(writer);
    EXPECT_EQ(got, OS_LOCK_HELD);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.writer, 0);
    EXPECT_EQ(l.owner, nullptr);
}

TEST_F(OsRwLockTest, TimedOutWaiterLeavesTheCountAndOwnershipAlone)
{
    os_rwlock_t l;
    OS_RWLOCK_INIT(&l);
    ASSERT_EQ(OS_RWLOCK_WRITE_LOCK(&l, "holder", 1), OS_LOCK_HELD);
    int got = -1;
    std::thread t([&] { got = OS_RWLOCK_WRITE_LOCK(&l, "late", 9); });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    plat_clock_advance_ms(2000);
    plat_thread_join(t);
    EXPECT_EQ(got, OS_LOCK_TIMEOUT);
    // The report shows C(1), the holder alone, so the waiter's own share has already been taken
    // off the count when the text is built. If it stayed, the holder's unlock would leave 1
    // instead of 0.
    EXPECT_EQ(dbg(), std::vector<std::string>{">late_9: USB ReadWrite lock time out!C(1)R/W(0/1)isW(1)\n"});
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(l.owner, KeGetCurrentThread());
    OS_RWLOCK_WRITE_UNLOCK(&l, "holder", 2);
    EXPECT_EQ(l.count, 0);
}

TEST_F(OsRwLockTest, WritersExcludeEachOther)
{
    os_rwlock_t l;
    OS_RWLOCK_INIT(&l);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Neighbouring threads start on opposite kinds and each one alternates, giving 250
                // reads and 250 writes per thread. Rounds under the read lock change the counter
                // too, so the total of 2000 needs read locks of different threads to exclude each
                // other as well.
                bool w = (i + t) % 2;
                ASSERT_EQ(w ? OS_RWLOCK_WRITE_LOCK(&l, "w", 1) : OS_RWLOCK_READ_LOCK(&l, "r", 1),
                          OS_LOCK_HELD);
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                if (w)
                    OS_RWLOCK_WRITE_UNLOCK(&l, "w", 2);
                else
                    OS_RWLOCK_READ_UNLOCK(&l, "r", 2);
            }
        });
    for (auto &t : threads)
        plat_thread_join(t);
    EXPECT_EQ(counter, 2000);
    EXPECT_EQ(l.count, 0);
}

TEST(OsText, SnprintfIsBoundedAndTerminated)
{
    // The expected return is the number of characters stored without the terminator, not the
    // untruncated length that standard snprintf gives: size 5 with "hello" stores "hell" and
    // returns 4.
    struct Case {
        size_t size;
        const char *arg;
        int ret;
        const char *text;
    } cases[] = {
        {16, "hello", 5, "hello"},
        {6, "hello", 5, "hello"},
        {5, "hello", 4, "hell"},
        {1, "hello", 0, ""},
        {12, "a much longer text", 11, "a much long"},
    };
    for (auto &c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(wyn_os_snprintf(buf, c.size, "%s", c.arg), c.ret) << c.size;
        EXPECT_STREQ(buf, c.text);
        // The buffer is 32 bytes of 'x' and the largest size is 16, so this index stays inside it
        // and names the first byte the call must not touch.
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
    }
    char buf[4] = {'q', 'q', 'q', 'q'};
    // With size 0 there is no room even for a terminator, so the byte must stay as it was; a null
    // buffer also returns 0, whatever size is claimed.
    EXPECT_EQ(wyn_os_snprintf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(wyn_os_snprintf(nullptr, 10, "%s", "abc"), 0);
}

TEST(OsText, ValidateIeListAcceptsOnlyWholeElements)
{
    // An element is an id byte, a length byte and that many data bytes, and the list must end
    // exactly at an element's end. {0,3,a,b,c,1,1,0x82} uses 5 + 3 = 8 bytes and passes;
    // {0,4,a,b,c} needs 6 but has 5 and fails.
    struct Case {
        std::vector<UCHAR> bytes;
        NTSTATUS status;
        const char *what;
    } cases[] = {
        {{}, STATUS_SUCCESS, "empty list"},
        {{0, 3, 'a', 'b', 'c', 1, 1, 0x82}, STATUS_SUCCESS, "two whole elements"},
        {{221, 0, 48, 0}, STATUS_SUCCESS, "zero-length elements"},
        {{0, 3, 'a', 'b', 'c', 7}, STATUS_UNSUCCESSFUL, "one byte left over"},
        {{0, 4, 'a', 'b', 'c'}, STATUS_UNSUCCESSFUL, "truncated element"},
        {{0, 255, 1, 2}, STATUS_UNSUCCESSFUL, "length runs past the end"},
        {{5}, STATUS_UNSUCCESSFUL, "single byte"},
    };
    for (auto &c : cases)
        EXPECT_EQ(MpValidateIeList(c.bytes.data(), static_cast<ULONG>(c.bytes.size())), c.status)
            << c.what;
    // The length bounds the walk even when more bytes follow.
    UCHAR longer[] = {0, 1, 'x', 0, 9};
    // Three bytes cover the first element exactly. Reading on would meet an element that claims 9
    // data bytes and fail the list.
    EXPECT_EQ(MpValidateIeList(longer, 3), STATUS_SUCCESS);
    // Null is refused when a length is given. The empty case in the table must pass although
    // data() of an empty vector may itself be null.
    EXPECT_EQ(MpValidateIeList(nullptr, 2), STATUS_UNSUCCESSFUL);
}

TEST(OsRandom, DrawsAreNotDerivedFromTheClock)
{
    plat_clock_use_virtual(true);
    UCHAR a[32], b[32];
    OS_GET_RANDOM_BYTES(a, sizeof a);
    OS_GET_RANDOM_BYTES(b, sizeof b);
    // The virtual clock has not moved: a clock-derived source would repeat.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    UCHAR guard[4] = {1, 2, 3, 4};
    // A zero-length request must leave the destination alone.
    OS_GET_RANDOM_BYTES(guard, 0);
    EXPECT_EQ(guard[0], 1);
}

TEST(OsTime, UptimeFollowsThePlatformClock)
{
    plat_clock_use_virtual(true);
    ULONGLONG t0 = OS_GET_UPTIME_MS();
    plat_clock_advance_ms(1234);
    EXPECT_EQ(OS_GET_UPTIME_MS() - t0, 1234u);
}

class OsWorkItemTest : public PlatformTest {};

std::atomic<int> g_runs;
void count_run(PVOID arg)
{
    // Adding the pointed-to value checks the run count and the argument together: with 3, one run
    // gives 3, a second would give 6, and no run leaves 0.
    g_runs += *static_cast<int *>(arg);
}

TEST_F(OsWorkItemTest, RunsOnceAndFreesItsContext)
{
    NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(0x2000);
    g_runs = 0;
    int three = 3;
    EXPECT_EQ(wyn_os_queue_work_item(&handle, count_run, &three), 0);
    // The callback runs from the queue, so it must be drained before the sum and the outstanding
    // context memory are checked.
    plat_workitems_drain();
    EXPECT_EQ(g_runs, 3);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("MWCM")), 0u);
}

TEST_F(OsWorkItemTest, MissingContextOrWorkItemIsReported)
{
    NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(0x2000);
    g_runs = 0;
    int one = 1;
    // The two injected failures hit different steps, first the memory allocation and then the work
    // item, and both must return 1. Draining afterwards shows that neither failed call left a
    // callback queued.
    plat_fail_at("mem", 1);
    EXPECT_EQ(wyn_os_queue_work_item(&handle, count_run, &one), 1);
    plat_fail_at("workitem", 1);
    EXPECT_EQ(wyn_os_queue_work_item(&handle, count_run, &one), 1);
    plat_workitems_drain();
    EXPECT_EQ(g_runs, 0);
}

} // namespace
