// A test's hand move of the virtual clock: it steps from deadline to
// deadline only once every other thread waits, so the work a timer starts
// on other threads is done, and what that work sets is due, before time
// moves past it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include "platform/control.h"
#include "platform/ke.h"
#include "platform/ndis.h"
#include "support/platform_fixture.h"

namespace hand_move {

using HandMoveTest = PlatformTest;

LARGE_INTEGER relative_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Keeps a core busy for a while without any platform call: the work item
// then loses any race with a move that does not wait for it.
unsigned long long spin(unsigned rounds)
{
    volatile unsigned long long x = 0;
    for (unsigned i = 0; i < rounds; ++i)
        x = x + i * 2654435761u;
    return x;
}

// A timer's DPC hands over to a work item, which arms the second timer.
struct chain {
    KTIMER first, second;
    KDPC first_dpc, second_dpc;
    NDIS_HANDLE work_item = nullptr;
    std::atomic<ULONGLONG> work_item_ran_us{0};
    std::atomic<ULONGLONG> second_ran_us{0};
};

void first_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *c = static_cast<chain *>(ctx);
    NdisQueueIoWorkItem(
        c->work_item,
        [](PVOID context, NDIS_HANDLE) {
            auto *cc = static_cast<chain *>(context);
            spin(200000);
            cc->work_item_ran_us = plat_clock_now_us();
            KeSetTimer(&cc->second, relative_ms(5), &cc->second_dpc);
        },
        c);
}

void second_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    static_cast<chain *>(ctx)->second_ran_us = plat_clock_now_us();
}

TEST_F(HandMoveTest, WorkATimerStartsOnAnotherThreadRunsAndWhatItArmsFiresWithinOneMove)
{
    chain c;
    int owner = 0;
    c.work_item = NdisAllocateIoWorkItem(&owner);
    ASSERT_NE(c.work_item, nullptr);
    KeInitializeTimer(&c.first);
    KeInitializeTimer(&c.second);
    KeInitializeDpc(&c.first_dpc, first_fired, &c);
    KeInitializeDpc(&c.second_dpc, second_fired, &c);
    const ULONGLONG t0 = plat_clock_now_us();
    KeSetTimer(&c.first, relative_ms(10), &c.first_dpc);

    plat_clock_advance_ms(20);

    EXPECT_EQ(c.work_item_ran_us.load(), t0 + 10000) << "the work item ran late, or not within the move";
    EXPECT_EQ(c.second_ran_us.load(), t0 + 15000) << "the timer the work item armed did not fire at its time";
    EXPECT_EQ(plat_clock_now_us(), t0 + 20000);
    plat_workitems_drain();
    KeCancelTimer(&c.second);
    plat_dpc_drain();
    NdisFreeIoWorkItem(c.work_item);
}

// Timers due at one instant fall due one at a time, in the order they were
// set (one set again counts from then), each once what the one before
// started on other threads is done: three DPCs, each handing work to a work
// item, never race one another's work.
struct same_instant {
    struct one {
        same_instant *all;
        char name;
        KTIMER timer;
        KDPC dpc;
    };
    one timers[3];
    NDIS_HANDLE work_item = nullptr;
    std::mutex lock;
    std::string order;
    char working = 0;

    void log(char c)
    {
        std::lock_guard<std::mutex> g(lock);
        order += c;
    }
};

void same_instant_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *o = static_cast<same_instant::one *>(ctx);
    o->all->log(o->name);
    o->all->working = static_cast<char>(o->name - 'A' + 'a');
    NdisQueueIoWorkItem(
        o->all->work_item,
        [](PVOID context, NDIS_HANDLE) {
            auto *all = static_cast<same_instant *>(context);
            spin(200000);
            all->log(all->working);
        },
        o->all);
}

TEST_F(HandMoveTest, TimersDueAtOneInstantFireOneAtATimeInTheOrderSetEachAfterTheWorkTheLastStarted)
{
    same_instant s;
    int owner = 0;
    s.work_item = NdisAllocateIoWorkItem(&owner);
    ASSERT_NE(s.work_item, nullptr);
    for (int i = 0; i < 3; ++i) {
        s.timers[i].all = &s;
        s.timers[i].name = static_cast<char>('A' + i);
        KeInitializeTimer(&s.timers[i].timer);
        KeInitializeDpc(&s.timers[i].dpc, same_instant_fired, &s.timers[i]);
        KeSetTimer(&s.timers[i].timer, relative_ms(10), &s.timers[i].dpc);
    }
    // A set again: it now falls due after the others.
    KeSetTimer(&s.timers[0].timer, relative_ms(10), &s.timers[0].dpc);

    plat_clock_advance_ms(20);

    plat_workitems_drain();
    EXPECT_EQ(s.order, "BbCcAa");
    plat_dpc_drain();
    NdisFreeIoWorkItem(s.work_item);
}

// A thread's own timed waits are deadlines of the move too: each sleep ends
// at its time, and the next one starts from there.
TEST_F(HandMoveTest, AThreadsSleepsWithinAMoveEachEndAtTheirOwnTime)
{
    const ULONGLONG t0 = plat_clock_now_us();
    ULONGLONG woke[3] = {};
    std::thread sleeper([&woke] {
        for (ULONGLONG &w : woke) {
            spin(200000);
            LARGE_INTEGER t = relative_ms(3);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            w = plat_clock_now_us();
        }
    });

    plat_clock_advance_ms(20);

    // A sleeper the move left behind still finishes, to be checked.
    plat_clock_set_auto_advance(true);
    plat_thread_join(sleeper);
    EXPECT_EQ(woke[0], t0 + 3000);
    EXPECT_EQ(woke[1], t0 + 6000);
    EXPECT_EQ(woke[2], t0 + 9000);
    EXPECT_EQ(plat_clock_now_us(), t0 + 20000);
}

// A DPC cannot wait for the rest it is part of: a move it makes steps the
// timers on the way, and the test's own move goes on from where it ended.
struct nested {
    KTIMER outer, inner;
    KDPC outer_dpc, inner_dpc;
    std::atomic<ULONGLONG> inner_ran_us{0};
};

void outer_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *n = static_cast<nested *>(ctx);
    KeSetTimer(&n->inner, relative_ms(2), &n->inner_dpc);
    plat_clock_advance_ms(5);
}

void inner_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    static_cast<nested *>(ctx)->inner_ran_us = plat_clock_now_us();
}

TEST_F(HandMoveTest, AMoveFromADpcStepsWithoutWaitingForItself)
{
    nested n;
    KeInitializeTimer(&n.outer);
    KeInitializeTimer(&n.inner);
    KeInitializeDpc(&n.outer_dpc, outer_fired, &n);
    KeInitializeDpc(&n.inner_dpc, inner_fired, &n);
    const ULONGLONG t0 = plat_clock_now_us();
    KeSetTimer(&n.outer, relative_ms(10), &n.outer_dpc);

    plat_clock_advance_ms(20);

    EXPECT_EQ(n.inner_ran_us.load(), t0 + 15000) << "the inner timer's DPC runs once the outer one returns";
    EXPECT_EQ(plat_clock_now_us(), t0 + 20000);
}

// A thread stalling in a loop for another thread's work waits, as a thread
// in a timed wait does: the move still comes to rest, and the clock passes a
// stall's time only at a rest, so nothing falls due late under it and the
// clock never runs past the move. The flag comes either from a timer's work
// item or from the mover once its move has returned.
struct stall_loop {
    KTIMER start, release;
    KDPC release_dpc;
    NDIS_HANDLE work_item = nullptr;
    std::atomic<bool> flag{false};
    std::atomic<ULONGLONG> work_item_ran_us{0};
    std::atomic<ULONGLONG> left_us{0};
};

void release_fired(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *l = static_cast<stall_loop *>(ctx);
    NdisQueueIoWorkItem(
        l->work_item,
        [](PVOID context, NDIS_HANDLE) {
            auto *ll = static_cast<stall_loop *>(context);
            spin(200000);
            ll->work_item_ran_us = plat_clock_now_us();
            ll->flag = true;
        },
        l);
}

TEST_F(HandMoveTest, AThreadStallingInALoopForWorkLetsTheMoveRestAndPassesItsTimeOnlyAtARest)
{
    // The staller starts its 7-us stalls at 1 ms: they end at 9995 and
    // 10002 us around the timer at 10 ms, and at 19998 and 20005 us around
    // the move's end at 20 ms.
    struct {
        const char *name;
        bool timer_releases; // else the mover, after its move
        ULONGLONG left_us;   // when the staller saw the flag
        ULONGLONG end_us;    // the clock once the staller has gone
    } const cases[] = {
        {"a timer's work item sets the flag", true, 10002, 20000},
        {"the mover sets the flag after its move", false, 20005, 20005},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        stall_loop l;
        int owner = 0;
        l.work_item = NdisAllocateIoWorkItem(&owner);
        ASSERT_NE(l.work_item, nullptr);
        KeInitializeTimer(&l.start);
        KeInitializeTimer(&l.release);
        KeInitializeDpc(&l.release_dpc, release_fired, &l);
        const ULONGLONG t0 = plat_clock_now_us();
        KeSetTimer(&l.start, relative_ms(1), nullptr);
        if (tc.timer_releases)
            KeSetTimer(&l.release, relative_ms(10), &l.release_dpc);
        std::thread staller([&l] {
            KeWaitForSingleObject(&l.start, Executive, KernelMode, FALSE, nullptr);
            while (!l.flag.load())
                KeStallExecutionProcessor(7);
            l.left_us = plat_clock_now_us();
        });

        plat_clock_advance_ms(20);

        EXPECT_EQ(plat_clock_now_us(), t0 + 20000) << "a stall moved the clock past the move";
        if (tc.timer_releases)
            EXPECT_EQ(l.work_item_ran_us.load(), t0 + 10000) << "the timer fell due late under a stall";
        else
            l.flag = true;
        plat_thread_join(staller);
        EXPECT_EQ(l.left_us.load(), t0 + tc.left_us);
        EXPECT_EQ(plat_clock_now_us(), t0 + tc.end_us);
        plat_workitems_drain();
        plat_dpc_drain();
        NdisFreeIoWorkItem(l.work_item);
    }
}

// A stall on a clock that only the test moves, begun while the test's own
// thread runs, waits for a rest as within a move: the clock does not jump
// under the running test, and once the test waits, the stall's time passes
// with a timer due within it firing at its own time.
TEST_F(HandMoveTest, AStallOutsideAMovePassesItsTimeOnlyAtARest)
{
    KTIMER timer;
    KDPC dpc;
    static std::atomic<ULONGLONG> fired_us;
    fired_us = 0;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](KDPC *, PVOID, PVOID, PVOID) { fired_us = plat_clock_now_us(); }, nullptr);
    const ULONGLONG t0 = plat_clock_now_us();
    LARGE_INTEGER due;
    due.QuadPart = -500; // 50 us
    KeSetTimer(&timer, due, &dpc);
    std::atomic<ULONGLONG> ended_us{0};
    std::thread staller([&ended_us] {
        KeStallExecutionProcessor(100);
        ended_us = plat_clock_now_us();
    });
    EXPECT_TRUE(plat_wait_until([&ended_us] { return ended_us.load() != 0; }, 0, "the stall's end"));
    EXPECT_EQ(fired_us.load(), t0 + 50) << "the timer fell due late under a stall";
    EXPECT_EQ(ended_us.load(), t0 + 100);
    plat_thread_join(staller);
    plat_dpc_drain();
    EXPECT_EQ(plat_clock_now_us(), t0 + 100);
}

} // namespace hand_move
