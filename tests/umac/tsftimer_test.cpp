// TSF timers over a recording generic timer: ordering, equal expiry, wrap,
// re-arming of the hardware timer, and freeing against running callbacks.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/support/lock_waiter.h"
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_tsftimer.h"

namespace {

struct hw_record {
    std::vector<std::string> calls;
    ULONG tsf = 0;
    bool freed = false;
};
hw_record *g_hw;

int g_hw_handle;
PVOID hw_alloc(ieee80211com *, int, void (*)(PVOID), void (*)(PVOID), void (*)(PVOID), PVOID) { return &g_hw_handle; }
void hw_free(ieee80211com *, PVOID) { g_hw->freed = true; g_hw->calls.push_back("free"); }
void hw_start(ieee80211com *, PVOID, ULONG next, ULONG period)
{
    g_hw->calls.push_back("start " + std::to_string(next) + "/" + std::to_string(period));
}
void hw_stop(ieee80211com *, PVOID) { g_hw->calls.push_back("stop"); }
ULONG hw_tsf(ieee80211com *) { return g_hw->tsf; }

class TsfTimerTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_hw = &hw;
        ic->ic_gen_timer_alloc = hw_alloc;
        ic->ic_gen_timer_free = hw_free;
        ic->ic_gen_timer_start = hw_start;
        ic->ic_gen_timer_stop = hw_stop;
        ic->ic_gentimer_tsf = hw_tsf;
        ic->ic_gettsf32 = hw_tsf;
        mgr = ieee80211_tsftimer_attach(ic);
        ASSERT_NE(mgr, nullptr);
        ic->ic_tsftimer_mgr = mgr;
    }
    void TearDown() override
    {
        if (ic->ic_tsftimer_mgr)
            ieee80211_tsftimer_detach(ic->ic_tsftimer_mgr);
        IcTest::TearDown();
    }
    static void record(ieee80211_tsftimer *, PVOID context, PVOID data, ULONG)
    {
        auto *self = static_cast<TsfTimerTest *>(context);
        self->fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
    }
    ieee80211_tsftimer *make(int tag, ieee80211_tsftimer_function cb = record,
                             ieee80211_tsftimer_function oor = nullptr)
    {
        return ieee80211_tsftimer_alloc(mgr, 0, cb, this, reinterpret_cast<PVOID>(static_cast<intptr_t>(tag)), oor);
    }
    void expire_at(ULONG tsf)
    {
        hw.tsf = tsf;
        ieee80211_tsftimer_trigger_action(mgr);
    }
    hw_record hw;
    ieee80211_tsftimer_mgr *mgr = nullptr;
    std::vector<int> fired;
};

TEST_F(TsfTimerTest, FireInExpiryOrderAndRearmOnlyForTheHead)
{
    ieee80211_tsftimer *a = make(300), *b = make(100), *c = make(200);
    ASSERT_EQ(ieee80211_tsftimer_start(a, 300), 0);
    ASSERT_EQ(ieee80211_tsftimer_start(b, 100), 0);
    ASSERT_EQ(ieee80211_tsftimer_start(c, 200), 0);
    // c did not become the head: the hardware was not touched for it.
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "start 300/200", "stop", "start 100/200"}));
    hw.calls.clear();
    expire_at(150);
    EXPECT_EQ(fired, std::vector<int>{100});
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "start 200/200"}));
    hw.calls.clear();
    expire_at(400);
    EXPECT_EQ(fired, (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(hw.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(mgr->tm_armed_count, 0u);
    EXPECT_EQ(mgr->tm_hw_armed, 0u);
    for (auto *t : {a, b, c})
        EXPECT_EQ(ieee80211_tsftimer_free(t, 0), 0);
    EXPECT_EQ(mgr->tm_timer_count, 0u);
}

TEST_F(TsfTimerTest, EqualExpiryAndWrap)
{
    // Equal expiry: the later start goes first.
    ieee80211_tsftimer *t1 = make(1), *t2 = make(2), *t3 = make(3);
    ieee80211_tsftimer_start(t1, 500);
    ieee80211_tsftimer_start(t2, 500);
    ieee80211_tsftimer_start(t3, 500);
    expire_at(500);
    EXPECT_EQ(fired, (std::vector<int>{3, 2, 1}));
    fired.clear();
    // Across the wrap of the 32-bit counter.
    ieee80211_tsftimer_start(t1, 0x00000010);
    ieee80211_tsftimer_start(t2, 0xFFFFFFF0);
    expire_at(0xFFFFFFF8);
    EXPECT_EQ(fired, std::vector<int>{2});
    expire_at(0x00000020);
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
    for (auto *t : {t1, t2, t3})
        ieee80211_tsftimer_free(t, 0);
}

TEST_F(TsfTimerTest, StoppingTheHeadRearmsForTheNext)
{
    ieee80211_tsftimer *a = make(1), *b = make(2), *c = make(3);
    ieee80211_tsftimer_start(a, 100);
    ieee80211_tsftimer_start(b, 200);
    ieee80211_tsftimer_start(c, 300);
    hw.calls.clear();
    ieee80211_tsftimer_stop(b);
    EXPECT_TRUE(hw.calls.empty());
    ieee80211_tsftimer_stop(a);
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "start 300/200"}));
    hw.calls.clear();
    ieee80211_tsftimer_stop(c);
    EXPECT_EQ(hw.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(ieee80211_tsftimer_stop(nullptr), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_tsftimer_start(nullptr, 1), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_tsftimer_free(nullptr, 0), IEEE80211_E_INVAL);
    for (auto *t : {a, b, c})
        ieee80211_tsftimer_free(t, 0);
}

// A callback that starts its own timer again: the handler arms the
// hardware once, at its end.
TEST_F(TsfTimerTest, StartFromCallbackDefersTheRearm)
{
    static ieee80211_tsftimer *self;
    auto again = [](ieee80211_tsftimer *t, PVOID, PVOID, ULONG tsf) {
        g_hw->calls.push_back("callback");
        EXPECT_EQ(ieee80211_tsftimer_start(t, tsf + 1000), 0);
    };
    self = make(1, again);
    ieee80211_tsftimer_start(self, 100);
    hw.calls.clear();
    expire_at(100);
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "callback", "start 1100/200"}));
    ieee80211_tsftimer_free(self, 0);
}

// After the TSF went back, a callback that starts its timer again from the
// TSF it reads sets it behind the interrupt's TSF: the pass runs it once
// and leaves it to the hardware, which the next interrupt finds not due.
TEST_F(TsfTimerTest, TimerStartedBehindTheInterruptRunsOncePerPass)
{
    static int runs;
    runs = 0;
    // Bounded, so that a pass that runs it again and again ends.
    auto behind = [](ieee80211_tsftimer *t, PVOID, PVOID, ULONG) {
        if (++runs < 4) {
            EXPECT_EQ(ieee80211_tsftimer_start(t, 9400 + 102400), 0);
        }
    };
    auto *tick = make(1, behind);
    auto *later = make(2);
    ieee80211_tsftimer_start(tick, 2560000);
    ieee80211_tsftimer_start(later, 2550000);
    hw.calls.clear();
    expire_at(2560000);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(fired, std::vector<int>{2});
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "start 111800/200"}));
    // The interrupt the hardware gives at once carries the TSF as it is now.
    expire_at(9500);
    EXPECT_EQ(runs, 1);
    expire_at(111800);
    EXPECT_EQ(runs, 2);
    ieee80211_tsftimer_free(tick, 0);
    ieee80211_tsftimer_free(later, 0);
}

// Freeing a timer whose callback runs: busy without waiting; a waiting
// free refuses further starts and never frees what still runs.
TEST_F(TsfTimerTest, FreeAgainstItsRunningCallback)
{
    struct probe {
        int noWait = -2, startAfter = -2, waited = -2;
    };
    static probe p;
    p = probe{};
    auto selfFree = [](ieee80211_tsftimer *t, PVOID, PVOID, ULONG) {
        p.noWait = ieee80211_tsftimer_free(t, 0);
        // Waiting on itself: the wait ends with the callback still running.
        p.waited = ieee80211_tsftimer_free(t, 1);
        p.startAfter = ieee80211_tsftimer_start(t, 5000);
    };
    ieee80211_tsftimer *t = make(1, selfFree);
    ieee80211_tsftimer_start(t, 10);
    expire_at(10);
    EXPECT_EQ(p.noWait, 1);
    EXPECT_EQ(p.waited, 1);
    EXPECT_EQ(p.startAfter, -1);
    // The handler freed it as the callback returned (the sanitizer sees a
    // use after free or a leak otherwise).
    EXPECT_EQ(mgr->tm_timer_count, 0u);
    EXPECT_EQ(mgr->tm_armed_count, 0u);
}

// The out-of-range walk calls every timer with a callback, armed or not,
// and survives a callback that frees another timer.
TEST_F(TsfTimerTest, OutOfRangeWalkSurvivesFreeOfTheNext)
{
    static std::vector<ieee80211_tsftimer *> timers;
    static std::vector<int> seen;
    timers.clear();
    seen.clear();
    auto oor = [](ieee80211_tsftimer *, PVOID, PVOID data, ULONG) {
        const int tag = static_cast<int>(reinterpret_cast<intptr_t>(data));
        seen.push_back(tag);
        if (tag == 3) { // frees the timer behind it in the list
            EXPECT_EQ(ieee80211_tsftimer_free(timers[1], 0), 0);
            timers[1] = nullptr;
        }
    };
    for (int tag = 1; tag <= 4; ++tag)
        timers.push_back(make(tag, record, oor));
    ieee80211_tsftimer_start(timers[0], 100);
    ieee80211_tsftimer_outofrange_action(mgr);
    // Newest first: 4, 3 (which frees 2), 1.
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 1}));
    for (auto *t : timers)
        if (t)
            ieee80211_tsftimer_free(t, 0);
}

// A TSF the chip did not answer for is no time: no timer fires by it and
// no out-of-range handler is told it; the timers keep their expiries, the
// hardware timer is armed again for the first, and a good read fires it.
TEST_F(TsfTimerTest, AnUnreadableTsfFiresNothingAndTellsNoOne)
{
    static std::vector<ULONG> told;
    told.clear();
    auto oor = [](ieee80211_tsftimer *, PVOID, PVOID, ULONG tsf) { told.push_back(tsf); };
    ic->ic_gentimer_tsf = nullptr; // the expiry handler reads the chip's TSF
    ieee80211_tsftimer *t = make(1, record, oor);
    ASSERT_EQ(ieee80211_tsftimer_start(t, 100), 0);
    hw.calls.clear();
    expire_at(IEEE80211_TSF32_READ_FAILED);
    EXPECT_TRUE(fired.empty()) << "fired by the failure value";
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "start 100/200"}));
    ieee80211_tsftimer_outofrange_action(mgr);
    EXPECT_TRUE(told.empty()) << "a handler was told the failure value as the TSF";
    expire_at(150);
    EXPECT_EQ(fired, std::vector<int>{1});
    ieee80211_tsftimer_outofrange_action(mgr);
    EXPECT_EQ(told, std::vector<ULONG>{150});
    ieee80211_tsftimer_free(t, 0);
}

// The lists are touched only under the manager's lock: a start that finds
// it held past the 2-second bound waits on, and arms once it is let go.
TEST_F(TsfTimerTest, AStartWaitsOutTheLocksTimeOuts)
{
    ieee80211_tsftimer *t = make(1);
    ASSERT_EQ(OS_SYNC_LOCK(&mgr->tm_lock, "holder", 1), OS_LOCK_HELD);
    int rc = -1;
    lock_waiter w([&] { rc = ieee80211_tsftimer_start(t, 100); });
    EXPECT_TRUE(w.waits_past_the_bound()) << "the start went in after the time-out";
    EXPECT_EQ(mgr->tm_armed_count, 0u);
    OS_SYNC_UNLOCK(&mgr->tm_lock);
    w.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(mgr->tm_armed_count, 1u);
    ieee80211_tsftimer_free(t, 0);
}

// Detach stops the running hardware timer before anything is freed.
TEST_F(TsfTimerTest, DetachStopsTheHardwareFirst)
{
    ieee80211_tsftimer *t = make(1);
    ieee80211_tsftimer_start(t, 100);
    ASSERT_EQ(mgr->tm_hw_armed, 1u);
    hw.calls.clear();
    ieee80211_tsftimer_detach(mgr);
    EXPECT_EQ(hw.calls, (std::vector<std::string>{"stop", "free"}));
    EXPECT_EQ(ic->ic_tsftimer_mgr, nullptr);
}

} // namespace
