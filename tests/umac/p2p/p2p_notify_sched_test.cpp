// The beacon-transmit notification manager over a recording lower-MAC hook,
// and the group owner's presence schedule on a TSF timeline of its own.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "tests/umac/ic_fixture.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"

namespace {

// ---- Notification manager ----
struct hook_rec {
    // Only accepted registrations are counted: hook_reg returns before the increment when it
    // refuses.
    int regs = 0, deregs = 0;
    PVOID fn = nullptr, arg = nullptr;
    bool refuse = false;
};
// The hook functions are plain function pointers with no room for a test context, so they find the
// running test's record here. SetUp must set it before anything registers.
hook_rec *g_hook;

int hook_reg(ieee80211com *, PVOID fn, PVOID arg)
{
    // A refusal leaves regs, fn and arg as they were, so a test can tell a refused hook from one
    // that was taken and later dropped.
    if (g_hook->refuse)
        return -1;
    ++g_hook->regs;
    g_hook->fn = fn;
    g_hook->arg = arg;
    return 0;
}
int hook_dereg(ieee80211com *)
{
    ++g_hook->deregs;
    // With fn cleared, beacon() calls nothing, and TearDown reads the same field to see that the
    // manager let go.
    g_hook->fn = nullptr;
    return 0;
}

// Each test gets its own manager on top of the recording hook. A beacon happens only when the test
// calls beacon(), which runs the dispatcher on the calling thread.
class P2pNotifyTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_hook = &hook;
        // Both hooks are in place before the manager is attached, so no registration can miss
        // them.
        ic->ic_reg_notify_tx_bcn = hook_reg;
        ic->ic_dereg_notify_tx_bcn = hook_dereg;
        mgr = ieee80211_notify_tx_bcn_attach(ic);
        ASSERT_NE(mgr, nullptr);
        ic->ic_notify_tx_bcn = mgr;
    }
    void TearDown() override
    {
        // The detach takes the address of the field in ic, not the local copy in mgr. Some tests
        // end with a registration still present, so the detach itself has to unhook the lower MAC.
        ieee80211_notify_tx_bcn_detach(&ic->ic_notify_tx_bcn);
        EXPECT_EQ(hook.fn, nullptr) << "the lower MAC kept the dispatcher of a freed manager";
        IcTest::TearDown();
    }
    // What the lower MAC does after a beacon went out.
    void beacon()
    {
        // The hook stores an untyped pointer, so the cast has to match the dispatcher's real
        // signature. Both numbers are 0, which is why a slot registered with id 7 stays silent.
        if (hook.fn)
            reinterpret_cast<void (*)(PVOID, ULONG, ULONG)>(hook.fn)(hook.arg, 0, 0);
    }
    static void count(ieee80211_notify_tx_bcn_slot *, ULONG, PVOID, PVOID ctx) { ++*static_cast<int *>(ctx); }
    // The slot is deregistered from inside its own callback. A deregistration that waited here for
    // the running handler would wait for itself, unlike one that comes from another thread.
    static void self_remove(ieee80211_notify_tx_bcn_slot *slot, ULONG, PVOID, PVOID ctx)
    {
        ++*static_cast<int *>(ctx);
        ieee80211_dereg_notify_tx_bcn(slot);
    }

    hook_rec hook;
    ieee80211_notify_tx_bcn_mgr *mgr = nullptr;
};

TEST_F(P2pNotifyTest, SlotsRegisterDeduplicateAndUnregister)
{
    // Each counter's address serves as the context and is part of a registration's identity: the
    // same function and id with &b gets a slot of its own, while a repeat with &a does not.
    int a = 0, b = 0, c = 0, d = 0;
    ieee80211_notify_tx_bcn_slot *sa = ieee80211_reg_notify_tx_bcn(mgr, count, 0, &a);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(hook.regs, 1) << "the first registration hooks the lower MAC";
    EXPECT_EQ(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &a), sa) << "the same registration twice is one";
    EXPECT_EQ(mgr->count, 1u);
    ieee80211_notify_tx_bcn_slot *sb = ieee80211_reg_notify_tx_bcn(mgr, count, 0, &b);
    ieee80211_notify_tx_bcn_slot *sc = ieee80211_reg_notify_tx_bcn(mgr, count, 7, &c);
    ieee80211_notify_tx_bcn_slot *sd = ieee80211_reg_notify_tx_bcn(mgr, count, 0, &d);
    ASSERT_TRUE(sb && sc && sd);
    EXPECT_EQ(hook.regs, 1);
    int e = 0;
    EXPECT_EQ(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &e), nullptr) << "a fifth";
    // The pair with &a is already registered and gave back its slot earlier, but with all four
    // slots taken the same call yields null. A caller can't count on the duplicate answer when the
    // manager is full.
    EXPECT_EQ(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &a), nullptr) << "any registration while four are present";
    EXPECT_EQ(ieee80211_reg_notify_tx_bcn(nullptr, count, 0, &a), nullptr);
    beacon();
    EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{1, 1, 0, 1})) << "only id 0 is reported";
    // Three of the four go first, and the hook has to survive them because sd still needs beacons.
    for (auto *s : {sa, sb, sc})
        ieee80211_dereg_notify_tx_bcn(s);
    EXPECT_EQ(hook.deregs, 0);
    ieee80211_dereg_notify_tx_bcn(sd);
    EXPECT_EQ(hook.deregs, 1) << "the last one gone, the lower MAC no longer calls the dispatcher";
    EXPECT_EQ(hook.fn, nullptr);
    // A refused hook leaves nothing registered.
    hook.refuse = true;
    // The manager is empty again, so this registration has to hook the lower MAC and meets the -1.
    // The count of 0 afterwards shows that no slot stays taken for a handler that could never be
    // called.
    EXPECT_EQ(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &a), nullptr);
    EXPECT_EQ(mgr->count, 0u);
}

TEST_F(P2pNotifyTest, AHandlerRemovingItselfIsGoneWhenItReturns)
{
    int n = 0, other = 0;
    ASSERT_NE(ieee80211_reg_notify_tx_bcn(mgr, self_remove, 0, &n), nullptr);
    ASSERT_NE(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &other), nullptr);
    // The first slot disappears in the middle of this dispatch, and the walk must still reach the
    // second one. That gives other its first count; the next beacon gives it the second while n
    // stays at 1.
    beacon();
    beacon();
    EXPECT_EQ(n, 1) << "no later beacon reaches it";
    EXPECT_EQ(other, 2);
    EXPECT_EQ(mgr->count, 1u);
}

// The last registration removing itself inside its handler takes the lower
// MAC's hook with it: the hook exists exactly while a registration does.
TEST_F(P2pNotifyTest, TheLastHandlerRemovingItselfRemovesTheHook)
{
    int n = 0;
    ASSERT_NE(ieee80211_reg_notify_tx_bcn(mgr, self_remove, 0, &n), nullptr);
    beacon();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(mgr->count, 0u);
    EXPECT_EQ(hook.deregs, 1) << "the lower MAC still calls a dispatcher with nobody registered";
    EXPECT_EQ(hook.fn, nullptr);
    int m = 0;
    ASSERT_NE(ieee80211_reg_notify_tx_bcn(mgr, count, 0, &m), nullptr);
    // The count of 2 shows that the manager noticed the hook was gone. Had it believed itself
    // still hooked, this registration would succeed but its handler would never run.
    EXPECT_EQ(hook.regs, 2) << "a new registration hooks it again";
    beacon();
    EXPECT_EQ(m, 1);
}

// A deregistration from another thread while the handler runs returns only
// once the handler has returned: its caller frees the context next.
TEST_F(P2pNotifyTest, ADeregistrationFromAnotherThreadWaitsForTheRunningHandler)
{
    struct ctx {
        // Notification events stay signalled once set, so neither side misses the other if it sets
        // the event before the wait begins.
        KEVENT entered, release;
        std::atomic<bool> done{false};
    } c;
    KeInitializeEvent(&c.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&c.release, NotificationEvent, FALSE);
    // The lambda captures nothing, so it converts to the plain function pointer that the
    // registration takes; its state comes in through the context pointer.
    auto handler = [](ieee80211_notify_tx_bcn_slot *, ULONG, PVOID, PVOID p) {
        auto *x = static_cast<ctx *>(p);
        KeSetEvent(&x->entered, 0, FALSE);
        KeWaitForSingleObject(&x->release, Executive, KernelMode, FALSE, nullptr);
        // This is the handler's last step, so whoever sees done set knows that the handler has
        // finished with the context.
        x->done = true;
    };
    ieee80211_notify_tx_bcn_slot *slot = ieee80211_reg_notify_tx_bcn(mgr, handler, 0, &c);
    ASSERT_NE(slot, nullptr);
    std::thread lmac([&] { beacon(); });
    // Without this wait the owner could deregister before the beacon reached the handler, and the
    // test would pass without any overlap.
    KeWaitForSingleObject(&c.entered, Executive, KernelMode, FALSE, nullptr);
    std::atomic<bool> returned{false};
    std::thread owner([&] {
        ieee80211_dereg_notify_tx_bcn(slot);
        returned = true;
        // The check runs on the owner's thread directly after the deregistration, the point where
        // a real caller would free the context.
        EXPECT_TRUE(c.done) << "the deregistration returned while the handler ran";
    });
    // The owner is blocked on the slot until the handler returns.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1, 60000)) << "the owner never waited";
    EXPECT_FALSE(returned);
    KeSetEvent(&c.release, 0, FALSE);
    // Both threads use c and slot on this stack frame, so they are joined before the final checks
    // and before the frame goes.
    lmac.join();
    owner.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(mgr->count, 0u);
}

// ---- Presence schedule ----
struct tsf_hw {
    ULONG tsf = 0;
};
// It plays the part that g_hook plays above: hw_tsf gets no test context and reads the running
// test's clock through it.
tsf_hw *g_tsf;
int g_hw_handle;
// The callbacks are dropped and only a non-null handle comes back, so this hardware timer never
// fires on its own. Expiries come from the test's explicit trigger.
PVOID hw_alloc(ieee80211com *, int, void (*)(PVOID), void (*)(PVOID), void (*)(PVOID), PVOID) { return &g_hw_handle; }
void hw_free(ieee80211com *, PVOID) {}
void hw_start(ieee80211com *, PVOID, ULONG, ULONG) {}
void hw_stop(ieee80211com *, PVOID) {}
ULONG hw_tsf(ieee80211com *) { return g_tsf->tsf; }

// One notification as the owner received it, with the TSF at the moment of the call.
struct change {
    ULONG tsf;
    ULONG present;
    ULONG one_shot;
};

// Time stands still unless a test writes hw.tsf. Tests compare two things: the notifications
// collected in changes, and the schedule's own state, armed and armed_at fields.
class P2pScheduleTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_tsf = &hw;
        ic->ic_gen_timer_alloc = hw_alloc;
        ic->ic_gen_timer_free = hw_free;
        ic->ic_gen_timer_start = hw_start;
        ic->ic_gen_timer_stop = hw_stop;
        ic->ic_gentimer_tsf = hw_tsf;
        ic->ic_gettsf32 = hw_tsf;
        // The timer manager is attached once the timer and TSF hooks are set, and before the
        // schedule is created. TearDown goes the other way and deletes the schedule while the
        // manager still exists.
        ic->ic_tsftimer_mgr = ieee80211_tsftimer_attach(ic);
        ASSERT_NE(ic->ic_tsftimer_mgr, nullptr);
        vap = add_vap(IEEE80211_M_HOSTAP);
        s = ieee80211_p2p_go_schedule_create(ic->ic_osdev, vap);
        ASSERT_NE(s, nullptr);
        ieee80211_p2p_go_schedule_register_event_handler(s, on_change, this);
    }
    void TearDown() override
    {
        ieee80211_p2p_go_schedule_delete(s);
        ieee80211_tsftimer_detach(ic->ic_tsftimer_mgr);
        IcTest::TearDown();
    }
    static void on_change(ieee80211_p2p_go_schedule *, const ULONG *present, PVOID ctx, ULONG one_shot)
    {
        auto *t = static_cast<P2pScheduleTest *>(ctx);
        // The state is copied out of the pointer at once, so the record doesn't depend on what the
        // schedule does with it later.
        t->changes.push_back({t->hw.tsf, *present, one_shot});
    }
    // The request set is handed over at the time now, and the queued work items are drained so
    // that notifications are in changes when the caller looks. A failed ASSERT leaves only this
    // helper; the test body goes on.
    void setup(ULONG now, std::vector<ieee80211_p2p_go_schedule_req> reqs)
    {
        hw.tsf = now;
        ASSERT_EQ(ieee80211_p2p_go_schedule_setup(s, static_cast<ULONG>(reqs.size()), reqs.data()), 0);
        plat_workitems_drain();
    }
    // The TSF moves to t: the timers due fire.
    void at(ULONG t)
    {
        // The clock moves before the trigger so that the expiry sees the new time. It jumps
        // straight to t, and no time in between is ever evaluated.
        hw.tsf = t;
        ieee80211_tsftimer_trigger_action(ic->ic_tsftimer_mgr);
        plat_workitems_drain();
    }
    // The leading 0 marks an absence, where presence() puts 1. Times are in microseconds, so a dur
    // of 8000 is 8 ms, and a count of 255 stands for endless repetition.
    static ieee80211_p2p_go_schedule_req absence(UCHAR prio, UCHAR count, ULONG dur, ULONG intv, ULONG start)
    {
        return {0, prio, count, dur, intv, start};
    }
    static ieee80211_p2p_go_schedule_req presence(UCHAR prio, UCHAR count, ULONG dur, ULONG intv, ULONG start)
    {
        return {1, prio, count, dur, intv, start};
    }
    // Asks the evaluation directly for a time t without moving the clock or firing a timer. The
    // next change and its request index are thrown away.
    ULONG state_at(ULONG t)
    {
        ULONG st = 0, when = 0;
        int w = -1;
        ieee80211_p2p_go_schedule_compute(s, t, &st, &when, &w);
        return st;
    }

    tsf_hw hw;
    ieee80211vap *vap = nullptr;
    ieee80211_p2p_go_schedule *s = nullptr;
    // The list grows over the whole test and is not cleared by a second setup(), so later checks
    // look at back() or count on from earlier entries.
    std::vector<change> changes;
};

TEST_F(P2pScheduleTest, AOneShotAbsenceOnTheTimeline)
{
    // One window from 11000 to 31000. At 1000 the owner is present, so only the timer for the
    // start is armed; each expiry then reports one change and arms the next edge.
    setup(1000, {absence(1, 1, 20000, 0, 11000)});
    EXPECT_TRUE(changes.empty()) << "present now, as before";
    EXPECT_EQ(s->armed, 1u);
    EXPECT_EQ(s->armed_at, 11000u);
    at(11000);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].present, 0u);
    EXPECT_EQ(changes[0].one_shot, 1u);
    EXPECT_EQ(s->armed_at, 31000u);
    at(31000);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].present, 1u);
    EXPECT_EQ(s->count, 0u) << "the request set is empty afterwards";
    EXPECT_EQ(s->armed, 0u);
}

// Two endless absences that overlap so that one always covers the other
// change nothing within the look-ahead: the set is dropped and the owner
// is told "present", never left absent for good.
TEST_F(P2pScheduleTest, NoChangeAheadDropsTheSetAndIsPresent)
{
    // The first absence covers 1000 to 61000 and 101000 to 161000, the second 51000 to 111000 and
    // 151000 to 211000. Each begins before the other ends, so no moment of presence is ever left.
    setup(5000, {absence(1, 255, 60000, 100000, 1000), absence(2, 255, 60000, 100000, 51000)});
    // Having no report at all is fine here, as the owner was present before. Only a report of
    // absence would be wrong.
    for (const change &c : changes)
        EXPECT_EQ(c.present, 1u) << "told absent at " << c.tsf;
    EXPECT_EQ(s->state, 1u);
    EXPECT_EQ(s->count, 0u) << "the request set is dropped";
    EXPECT_EQ(s->armed, 0u);
    // Absent before the setup: the owner hears of the return.
    setup(6000, {absence(1, 255, 8000, 100000, 5000)});
    // At 6000 the window from 5000 to 13000 is already running, so the setup itself has to report
    // the absence without waiting for an expiry.
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().present, 0u);
    setup(7000, {absence(1, 255, 60000, 100000, 1000), absence(2, 255, 60000, 100000, 51000)});
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().present, 1u);
    EXPECT_EQ(s->state, 1u);
}

TEST_F(P2pScheduleTest, PeriodicAbsenceAcrossTheTsfWrap)
{
    // 8 ms absent every 100 ms, the first window spanning the wrap.
    setup(0xFFFFE000u, {absence(1, 255, 8000, 100000, 0xFFFFF000u)});
    // The start lies 4096 ahead of now, still before the wrap.
    EXPECT_EQ(s->armed_at, 0xFFFFF000u);
    at(0xFFFFF000u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].present, 0u);
    // 0xFFFFF000 + 8000 wraps to 3904. A plain comparison would put this end before the window's
    // start, so the order of times has to come from their wrapped difference.
    EXPECT_EQ(s->armed_at, 0xFFFFF000u + 8000u) << "the window ends after the wrap";
    EXPECT_LT(s->armed_at, 0x2000u);
    at(0xFFFFF000u + 8000u);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].present, 1u);
    // Likewise 0xFFFFF000 + 100000 wraps to 95904, counted from the start of the first window and
    // not from its end.
    EXPECT_EQ(s->armed_at, 0xFFFFF000u + 100000u) << "the next window";
}

TEST_F(P2pScheduleTest, TheSmallerPriorityValueDecidesAnOverlap)
{
    // The two rows swap the priorities and nothing else, so the result at 5000 can only follow the
    // smaller value.
    struct row {
        UCHAR ctwindow_prio, absence_prio;
        ULONG want;
    } rows[] = {{0, 1, 1}, {1, 0, 0}};
    for (const row &r : rows) {
        // A 10 ms presence window every 100 ms and a 30 ms absence at the same starts.
        setup(500, {presence(r.ctwindow_prio, 255, 10000, 100000, 1000),
                    absence(r.absence_prio, 255, 30000, 100000, 1000)});
        // The presence window runs from 1000 to 11000 and the absence from 1000 to 31000, so 5000
        // is in both, 20000 only in the absence, and 50000 in neither, where presence is the
        // default.
        EXPECT_EQ(state_at(5000), r.want) << "inside both";
        EXPECT_EQ(state_at(20000), 0u) << "inside the absence only";
        EXPECT_EQ(state_at(50000), 1u) << "inside neither";
    }
}

// Requests set while the TSF cannot be read are placed by no time: the
// state and the armed timer stay, and the next expiry places the new set.
TEST_F(P2pScheduleTest, AnUnreadableTsfKeepsTheScheduleUntilATimeComes)
{
    setup(1000, {absence(1, 1, 20000, 0, 11000)});
    ASSERT_EQ(s->armed_at, 11000u);
    // The setup still returns 0: the new set is accepted, only its placement on the timeline has
    // to wait.
    setup(IEEE80211_TSF32_READ_FAILED, {absence(1, 1, 5000, 0, 21000)});
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(s->armed, 1u);
    // The timer still points at the start of the replaced absence. It has to stay, since its
    // expiry is what brings the next readable time.
    EXPECT_EQ(s->armed_at, 11000u) << "armed from the failure value";
    // This expiry was armed for the old request, yet it must judge by the new set, which has
    // nothing before 21000. Reporting an absence here would mean that the old window was still in
    // force.
    at(11000);
    EXPECT_TRUE(changes.empty()) << "present until the new absence";
    EXPECT_EQ(s->armed_at, 21000u);
    at(21000);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].present, 0u);
}

TEST_F(P2pScheduleTest, FiveRequestsAreRefusedAndChangeNothing)
{
    setup(1000, {absence(1, 1, 20000, 0, 11000)});
    // Their start of 5000 lies before the 11000 already armed, so taking over even one of them
    // would show in armed_at.
    std::vector<ieee80211_p2p_go_schedule_req> five(5, absence(1, 1, 1000, 0, 5000));
    EXPECT_EQ(ieee80211_p2p_go_schedule_setup(s, 5, five.data()), 0x3FFFFFF3);
    plat_workitems_drain();
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(s->armed_at, 11000u);
}

TEST_F(P2pScheduleTest, PauseKeepsTheStateAndUnpauseReportsIt)
{
    setup(1000, {absence(1, 255, 20000, 100000, 2000)});
    // The window runs from 2000 to 22000, so the pause falls inside an absence.
    at(2000);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].present, 0u);
    ieee80211_p2p_go_schedule_pause(s);
    EXPECT_EQ(s->armed, 0u) << "no timer while paused";
    EXPECT_EQ(s->state, 0u);
    // The clock is set directly instead of through at(), so no expiry is triggered and the unpause
    // alone has to work out the state at 5000.
    hw.tsf = 5000;
    ASSERT_EQ(ieee80211_p2p_go_schedule_unpause(s), 0);
    plat_workitems_drain();
    ASSERT_EQ(changes.size(), 2u) << "the unchanged state is reported once more";
    EXPECT_EQ(changes[1].present, 0u);
    // The end is still 2000 + 20000: the pause doesn't stretch or shift the window.
    EXPECT_EQ(s->armed_at, 22000u);
}

// A request without an interval is one window (no division by zero); the
// end of count x interval is reckoned in 64 bits.
TEST_F(P2pScheduleTest, IntervalAndCountCannotBreakTheEvaluation)
{
    // With no interval, start 100 and duration 1000 give a single window up to 1100 whatever the
    // count, so 600 is inside and 1200 is finished, even for count 255. In the long case 254 x
    // 17825792 is 4527751168, which cut to 32 bits is 232783872. That lies below the tested time
    // of 249561098, so the request would wrongly look finished.
    struct row {
        const char *name;
        ieee80211_p2p_go_schedule_req req;
        ULONG t;
        ULONG in_window, finished;
    } rows[] = {
        {"zero interval, inside its window", absence(1, 5, 1000, 0, 100), 600, 1, 0},
        {"zero interval, after its window", absence(1, 5, 1000, 0, 100), 1200, 0, 1},
        {"zero interval, endless", absence(1, 255, 1000, 0, 100), 5000, 0, 1},
        {"zero duration and interval", absence(1, 3, 0, 0, 100), 100, 0, 1},
        // 254 x 0x01100000 passes 32 bits: window 14 is still to come.
        {"count x interval past 32 bits", absence(1, 254, 1000, 0x01100000, 0), 14u * 0x01100000 + 10, 1, 0},
        {"between its windows", absence(1, 254, 1000, 0x01100000, 0), 14u * 0x01100000 + 2000, 0, 0},
    };
    for (const row &r : rows) {
        // The evaluation takes a non-const pointer, so it gets a copy of the row's request.
        ieee80211_p2p_go_schedule_req q = r.req;
        ieee80211_p2p_go_schedule_scratch out{};
        ieee80211_p2p_go_schedule_req_eval(&q, r.t, &out);
        EXPECT_EQ(out.in_window, r.in_window) << r.name;
        EXPECT_EQ(out.finished, r.finished) << r.name;
    }
}

// A change that comes while the owner is still being told of the last one
// is kept and told as soon as that notification returns: the owner's view
// never stays behind the schedule.
TEST_F(P2pScheduleTest, AChangeDuringANotificationIsToldWhenItReturns)
{
    setup(1000, {absence(1, 255, 8000, 100000, 2000)});
    struct gate {
        KEVENT entered, release;
        std::vector<change> *changes;
        const ULONG *tsf;
        int calls = 0;
    };
    // The handler below captures nothing and gets a null context, so it reaches the gate as a
    // static. A static outlives the test, which is why its fields are set afresh here.
    static gate g;
    g.changes = &changes;
    g.tsf = &hw.tsf;
    g.calls = 0;
    KeInitializeEvent(&g.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&g.release, NotificationEvent, FALSE);
    // The fixture's handler goes first; otherwise its own entries could mix with those of the held
    // one in changes.
    ieee80211_p2p_go_schedule_unregister_event_handler(s);
    auto held = [](ieee80211_p2p_go_schedule *, const ULONG *present, PVOID, ULONG one_shot) {
        g.changes->push_back({*g.tsf, *present, one_shot});
        // Only the first call blocks. The second must run through, as nobody would be left to
        // release it.
        if (g.calls++ == 0) {
            KeSetEvent(&g.entered, 0, FALSE);
            KeWaitForSingleObject(&g.release, Executive, KernelMode, FALSE, nullptr);
        }
    };
    ieee80211_p2p_go_schedule_register_event_handler(s, held, nullptr);
    // The absence begins; its notification is held in the owner.
    std::thread timer([&] {
        hw.tsf = 2000;
        // This runs on its own thread because the notification blocks in the handler until the
        // main thread sets release.
        ieee80211_tsftimer_trigger_action(ic->ic_tsftimer_mgr);
    });
    KeWaitForSingleObject(&g.entered, Executive, KernelMode, FALSE, nullptr);
    // Meanwhile the schedule is emptied: present again.
    ASSERT_EQ(ieee80211_p2p_go_schedule_setup(s, 0, nullptr), 0);
    // The setup and this drain both have to return while the first notification is still held. If
    // either waited for it, the test would hang, because the release comes only afterwards.
    plat_workitems_drain();
    KeSetEvent(&g.release, 0, FALSE);
    timer.join();
    // No drain follows the join, so the second report must already have been made when the trigger
    // returns.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].present, 0u);
    EXPECT_EQ(changes[1].present, 1u) << "the owner was not told of the change";
    EXPECT_EQ(s->state, 1u);
    // The gate points into this fixture's changes and clock, so the handler is taken off before
    // they go away.
    ieee80211_p2p_go_schedule_unregister_event_handler(s);
}

} // namespace
