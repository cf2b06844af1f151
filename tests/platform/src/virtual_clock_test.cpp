// The virtual clock with auto-advance: it moves only when every thread of
// the process is blocked in a platform wait, straight to the earliest
// deadline; with nothing left to wait for, that is a hang, reported at once.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include "platform/control.h"
#include "platform/ke.h"
#include "platform/src/internal.h"
#include "support/platform_fixture.h"

namespace {

class VirtualClockTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_clock_set_auto_advance(true);
    }
};

LARGE_INTEGER sleep_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Keeps a core busy for a while without any platform call.
unsigned long long spin(unsigned rounds)
{
    volatile unsigned long long x = 0;
    for (unsigned i = 0; i < rounds; ++i)
        x = x + i * 2654435761u;
    return x;
}

// While this thread works the clock stands still, however many threads
// sleep on it; once it waits too, the clock jumps to the sleepers' end at
// once, all of them waking at the same instant.
TEST_F(VirtualClockTest, TimeStandsWhileAThreadRunsAndJumpsToTheEarliestDeadlineWhenAllWait)
{
    constexpr int kSleepers = 8;
    constexpr LONGLONG kSleepMs = 60000;
    const ULONGLONG t0 = plat_clock_now_us();
    std::vector<std::thread> sleepers;
    std::atomic<ULONGLONG> woke[kSleepers];
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([i, &woke] {
            LARGE_INTEGER t = sleep_ms(kSleepMs + i); // a millisecond apart
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            woke[i] = plat_clock_now_us();
        });
    ASSERT_TRUE(plat_clock_wait_for_waiters(kSleepers)) << "the sleepers never waited";
    EXPECT_EQ(plat_clock_now_us(), t0) << "the clock moved before the sleepers' waits were all seen";
    spin(20000000);
    EXPECT_EQ(plat_clock_now_us(), t0) << "the clock moved while this thread ran";
    for (std::thread &t : sleepers)
        plat_thread_join(t);
    for (int i = 0; i < kSleepers; ++i)
        EXPECT_EQ(woke[i].load(), t0 + (kSleepMs + i) * 1000) << "sleeper " << i;
    EXPECT_EQ(plat_clock_now_us(), t0 + (kSleepMs + kSleepers - 1) * 1000);
}

// A thread that has work to do gets to it before another's time-out runs
// out, however long the machine leaves it unscheduled: here it takes a
// long stretch of CPU before it sets the event that a 1 ms wait expects.
TEST_F(VirtualClockTest, AWaitDoesNotTimeOutWhileTheThreadThatEndsItStillRuns)
{
    constexpr int kRounds = 20;
    int timeouts = 0;
    for (int round = 0; round < kRounds; ++round) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        const ULONGLONG t0 = plat_clock_now_us();
        std::thread worker([&done] {
            spin(2000000);
            KeSetEvent(&done, 0, FALSE);
        });
        LARGE_INTEGER limit = sleep_ms(1);
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS)
            ++timeouts;
        EXPECT_EQ(plat_clock_now_us(), t0);
        plat_thread_join(worker);
    }
    EXPECT_EQ(timeouts, 0);
}

// A timed wait that nothing ends returns at its deadline exactly; a stall
// passes its time the same way once the other threads wait.
TEST_F(VirtualClockTest, TimedWaitsAndStallsEndExactlyAtTheirDeadline)
{
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    ULONGLONG t0 = plat_clock_now_us();
    LARGE_INTEGER limit = sleep_ms(250);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
    EXPECT_EQ(plat_clock_now_us(), t0 + 250000);

    t0 = plat_clock_now_us();
    KeStallExecutionProcessor(70);
    EXPECT_EQ(plat_clock_now_us(), t0 + 70);
}

long voluntary_switches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// A wait for an instant another thread names sleeps through the naming and
// ends at that instant: no test moves the clock, nothing else is due then,
// and the waiter sleeps at most once. An instant already past ends it at once.
TEST_F(VirtualClockTest, AWaitForANamedInstantSleepsThroughItsNamingAndEndsThen)
{
    plat_clock_set_auto_advance(false);
    for (const ULONGLONG ahead : {ULONGLONG(700), ULONGLONG(0)}) {
        SCOPED_TRACE(ahead ? "an instant to come" : "an instant already past");
        std::mutex m;
        plat_cond c;
        ULONGLONG at = 0;
        bool waiting = false;
        ULONGLONG ended = 0;
        long blocks = -1;
        const ULONGLONG t0 = plat_clock_now_us();
        std::thread waiter([&] {
            std::unique_lock<std::mutex> lk(m);
            waiting = true;
            const long before = voluntary_switches();
            plat_cond_wait_instant(&c, lk, &at, "the named instant");
            blocks = voluntary_switches() - before;
            ended = plat_clock_now_us();
        });
        std::thread namer([&] {
            KeStallExecutionProcessor(100);
            std::unique_lock<std::mutex> lk(m);
            EXPECT_TRUE(waiting) << "the stall ends only once the waiter blocks";
            at = ahead ? (plat_clock_now_us() + ahead) * 10 : 1;
            plat_cond_notify_at(&c, at);
        });
        plat_thread_join(namer);
        plat_thread_join(waiter);
        EXPECT_EQ(ended, t0 + 100 + ahead);
        // Once, or not at all when the wake came before it slept.
        EXPECT_LE(blocks, 1) << "woken only once its instant came";
    }
}

// Notifying one waiter of a condition wakes one and takes it off: the
// others stay asleep, and the next notification wakes the next one.
TEST_F(VirtualClockTest, NotifyingOneWaiterWakesOneAtATime)
{
    std::mutex m;
    plat_cond c;
    int tokens = 0, woken = 0, waiting = 0, looks = 0;
    auto waiter = [&] {
        std::unique_lock<std::mutex> lk(m);
        ++waiting;
        plat_cond_wait(
            &c, lk,
            [&] {
                ++looks;
                return tokens > 0;
            },
            "a token");
        --tokens;
        ++woken;
    };
    std::thread a(waiter), b(waiter);
    ASSERT_TRUE(plat_wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return waiting == 2;
    }, 1000, "both waiting"));
    auto notify = [&] {
        std::lock_guard<std::mutex> g(m);
        ++tokens;
        plat_cond_notify_one(&c);
    };
    notify();
    EXPECT_TRUE(plat_wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return woken == 1;
    }, 1000, "one woken"));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(tokens, 0);
        EXPECT_EQ(looks, 3) << "each looked as it began to wait, then only the one woken";
    }
    notify();
    plat_thread_join(a);
    plat_thread_join(b);
    EXPECT_EQ(woken, 2);
}

// A thread is alone from the step of the clock that woke it until another
// thread may run: a wake it holds (serving in batches) keeps it alone until
// it blocks, one it gives at once ends it, and a thread woken by another's
// event is not alone.
TEST_F(VirtualClockTest, AThreadIsAloneFromTheClockStepThatWokeItUntilAnotherMayRun)
{
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::atomic<int> steps{-1}, held{-1}, after_block{-1}, given{-1}, woken{-1};
    std::thread other([&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        woken = plat_alone();
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    });
    std::thread batch([&] {
        plat_serve_in_batches();
        KeStallExecutionProcessor(10);
        steps = plat_alone();
        KeSetEvent(&go, 0, FALSE);
        held = plat_alone();
        KeStallExecutionProcessor(10); // the held wake goes as it blocks
        after_block = plat_alone();
    });
    plat_thread_join(batch);
    std::thread plain([&] {
        KeStallExecutionProcessor(10);
        KeSetEvent(&go, 0, FALSE);
        given = plat_alone();
    });
    plat_thread_join(plain);
    plat_thread_join(other);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(held, 1) << "the thread it woke cannot run before it blocks";
    EXPECT_EQ(after_block, 1) << "woken again by a step, once the other's work was done";
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(given, 0);
}

// A test's wait looks at its condition once the work of the instant is
// done, before the clock moves on.
TEST_F(VirtualClockTest, ATestsWaitSeesWhatWasDoneBeforeTimeMoves)
{
    std::atomic<bool> flag{false};
    const ULONGLONG t0 = plat_clock_now_us();
    std::thread worker([&flag] {
        spin(1000000);
        flag = true;
        LARGE_INTEGER t = sleep_ms(1000);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    });
    EXPECT_TRUE(plat_wait_until([&flag] { return flag.load(); }, 5000, "the flag"));
    EXPECT_EQ(plat_clock_now_us(), t0);
    plat_thread_join(worker);
    EXPECT_EQ(plat_clock_now_us(), t0 + 1000000);
}

// A wait whose condition a rest may read ends as a test's wait does: at the
// instant the condition came to hold, or at its deadline. Its waiter is not
// woken at every step of the clock only to find the condition false: it
// looks itself when it begins and once the condition holds; the other looks
// are made in place by the thread that brought the clock to rest.
TEST_F(VirtualClockTest, AWaitWhoseConditionARestReadsEndsWhenItHoldsAndWakesItsWaiterOnlyThen)
{
    struct variant {
        const char *name;
        bool (*wait)(const std::function<bool()> &, ULONG, const char *);
        bool woken_each_step;
    };
    const variant variants[] = {{"plat_wait_until", plat_wait_until, true},
                                {"plat_wait_until_read", plat_wait_until_read, false}};
    constexpr int kSteps = 50;
    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        std::atomic<bool> flag{false};
        std::atomic<int> ownLooks{0};
        const std::thread::id self = std::this_thread::get_id();
        const ULONGLONG t0 = plat_clock_now_us();
        std::thread worker([&flag] {
            for (int i = 0; i < kSteps; ++i)
                KeStallExecutionProcessor(10); // a step of the clock each
            flag = true;
            LARGE_INTEGER t = sleep_ms(1000);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        });
        EXPECT_TRUE(v.wait(
            [&] {
                ownLooks += std::this_thread::get_id() == self;
                return flag.load();
            },
            5000, "the flag"));
        EXPECT_EQ(plat_clock_now_us(), t0 + kSteps * 10);
        if (v.woken_each_step)
            EXPECT_GE(ownLooks.load(), kSteps);
        else
            EXPECT_LE(ownLooks.load(), 2);
        plat_thread_join(worker);

        const ULONGLONG t1 = plat_clock_now_us();
        EXPECT_FALSE(v.wait([] { return false; }, 7, "nothing"));
        EXPECT_EQ(plat_clock_now_us(), t1 + 7000);
    }
}

// Every thread blocked with no deadline left: the hang is reported at once
// with each thread's wait, and a test's wait ends, failed.
TEST_F(VirtualClockTest, AHangEndsATestsWaitWithAReportOfEveryThreadsWait)
{
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    std::thread stuck([&never] {
        plat_thread_name("stuck");
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    ::testing::internal::CaptureStderr();
    const bool ended = plat_wait_until([] { return false; }, 0, "something that never happens");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ended);
    EXPECT_NE(report.find("platform: hang at"), std::string::npos) << report;
    EXPECT_NE(report.find("stuck            waits on a synchronization event"), std::string::npos) << report;
    EXPECT_NE(report.find("polls something that never happens"), std::string::npos) << report;
    KeSetEvent(&never, 0, FALSE);
    plat_thread_join(stuck);
}

// A process that has only just begun already reads an uptime of seconds:
// the machine booted before the driver loaded. (A fresh process: the clock
// of this one has moved with the tests before.)
TEST_F(VirtualClockTest, AFreshProcessReadsTheUptimeOfAMachineThatBooted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_reset();
            plat_clock_use_virtual(true);
            std::exit(KeQueryInterruptTime() >= 10000000ull ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Virtual time owes nothing to how long the host took: a fresh process's
// clock starts at the uptime of the load exactly, however long the process
// took to start (exit status 1 otherwise), and a stretch on the host's clock
// that no one read leaves no trace when the clock goes virtual again (2). A
// time someone did read there is never gone back on (3). In a fresh process:
// in this one a timer an earlier test left may be read on the host's clock.
TEST_F(VirtualClockTest, VirtualTimeGoesOnFromWhatWasLastReadNotFromTheHostsClock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_reset();
            plat_clock_use_virtual(true);
            const ULONGLONG start = KeQueryInterruptTime();
            plat_clock_use_virtual(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            plat_clock_use_virtual(true);
            const ULONGLONG unread = KeQueryInterruptTime();
            plat_clock_use_virtual(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const ULONGLONG read = KeQueryInterruptTime();
            plat_clock_use_virtual(true);
            const ULONGLONG after = KeQueryInterruptTime();
            std::exit(start != 10000000ull * 10 ? 1 : unread != start ? 2 : read < start + 200000 || after < read ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// With only waits of the driver's own (no test waiting through the
// platform), a hang aborts the process with the report.
TEST_F(VirtualClockTest, AHangWithNoTestWaitAbortsWithTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            plat_reset();
            plat_clock_use_virtual(true);
            plat_clock_set_auto_advance(true);
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "platform: hang at [0-9]+ us: every thread waits and no time is set\n.*waits on a notification event");
}

// A thread still finishing its work when the process exits blocks for the
// last time after the first thread has ended: every thread then waits for
// ever, and that is the process ending, not a hang.
TEST_F(VirtualClockTest, AThreadThatBlocksWhileTheProcessExitsIsNoHang)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_reset();
            plat_clock_use_virtual(true);
            plat_clock_set_auto_advance(true);
            static KEVENT go;
            static KEVENT never;
            KeInitializeEvent(&go, SynchronizationEvent, FALSE);
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            static std::atomic<bool> woke{false};
            // Left running on purpose: the process ends under it.
            new std::thread([] {
                KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
                woke = true;
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
            // Exit handlers run once the first thread's own state is gone,
            // and this one before the platform's. The thread's last block
            // follows its wake at once: a while of turns covers it.
            std::atexit([] {
                KeSetEvent(&go, 0, FALSE);
                while (!woke)
                    std::this_thread::yield();
                for (int i = 0; i < 20000; ++i)
                    std::this_thread::yield();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
