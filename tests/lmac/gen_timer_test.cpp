// Generic TSF timers: dispatch order and masks, start and stop on the wire,
// class fallback, callbacks that stop, start or free timers, a free racing
// a dispatch, the table's teardown, the re-arm after a reset, and timers
// the simulated firmware fires as the virtual clock moves.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include "lmac/wyn_gen_timer.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_target_tsf.h"
#include "tests/lmac/lmac_fixture.h"

namespace gen_timer_test {

struct gt_ctx;
typedef std::function<void(gt_ctx *)> gt_action;

// What one timer's callbacks do: record, then act.
struct gt_ctx {
    class GenTimerTest *test = nullptr;
    wyn_softc *sc = nullptr;
    const wyn_dev_ops *ops = nullptr;
    wyn_gen_timer *timer = nullptr;
    LONG index = -1;
    gt_action on_trigger;
};

class GenTimerTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        // Opened: a free gives the index back to the hardware layer.
        sc->sc_flags &= ~WYN_F_INVALID;
        // The bridge device the event dispatch finds through the OS block.
        ad->HwDevice->sc_dev = sc;
        ad->HwDevice->sc_ops = ops;
    }
    void TearDown() override
    {
        ad->HwDevice->sc_dev = nullptr;
        ad->HwDevice->sc_ops = nullptr;
        LmacTest::TearDown();
    }

    static void trigger_cb(PVOID arg)
    {
        auto *c = static_cast<gt_ctx *>(arg);
        c->test->note('T', c->index);
        if (c->on_trigger)
            c->on_trigger(c);
    }
    static void overflow_cb(PVOID arg)
    {
        auto *c = static_cast<gt_ctx *>(arg);
        c->test->note('O', c->index);
    }
    static void oor_cb(PVOID arg)
    {
        auto *c = static_cast<gt_ctx *>(arg);
        c->test->note('R', c->index);
    }
    void note(char kind, LONG index)
    {
        std::lock_guard<std::mutex> g(calls_lock);
        if (!calls.empty())
            calls += ' ';
        calls += kind;
        calls += std::to_string(index);
    }
    std::string take_calls()
    {
        std::lock_guard<std::mutex> g(calls_lock);
        std::string s;
        s.swap(calls);
        return s;
    }

    gt_ctx *alloc(ULONG mode = 0)
    {
        ctxs.emplace_back();
        gt_ctx *c = &ctxs.back();
        c->test = this;
        c->sc = sc;
        c->ops = ops;
        c->timer = ops->gen_timer_alloc_op(sc, mode, trigger_cb, overflow_cb, oor_cb, c);
        c->index = c->timer ? c->timer->index : -1;
        return c;
    }

    // The WMI 38 commands sent since the last call, as their four words.
    std::vector<std::vector<ULONG>> timer_commands()
    {
        std::vector<std::vector<ULONG>> out;
        for (const sim_htc_wmi_record &r : sim_htc_wmi_log(target)) {
            if (r.id != WYN_WMI_GEN_TIMER_CMD || r.payload.size() != 16)
                continue;
            std::vector<ULONG> w;
            for (int i = 0; i < 4; ++i)
                w.push_back(ULONG(r.payload[4 * i]) << 24 | ULONG(r.payload[4 * i + 1]) << 16 |
                            ULONG(r.payload[4 * i + 2]) << 8 | r.payload[4 * i + 3]);
            out.push_back(w);
        }
        sim_htc_clear_logs(target);
        return out;
    }

    // The events the target sent, handed to the bridge's dispatch as the
    // Common thread does.
    void deliver_events()
    {
        run_common();
        std::vector<event_record> ev;
        ev.swap(events);
        for (event_record &e : ev)
            dispatch_fennet_sys_evts(osb, e.id, e.data.data(), static_cast<ULONG>(e.data.size()));
    }

    ULONG chip_tsf() { return sim_chip_reg(chip, 0x804c); }

    std::deque<gt_ctx> ctxs;
    std::mutex calls_lock;
    std::string calls;
};

// Timers armed in these tests lie far beyond the TSF the stalls of attach
// reach, so the firmware raises nothing unless a test moves the clock.

// Class 0 on this chip hands out 7 first, then 8 to 15.
TEST_F(GenTimerTest, DispatchTakesOverflowFirstAndTheLowestBitFirst)
{
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(alloc()->index, 7 + i);
    EXPECT_EQ(alloc()->timer, nullptr) << "the hardware layer has nine class-0 timers";
    ops->gen_timer_free_op(sc, ctxs[2].timer); // slot 9 empty
    struct row {
        const char *what;
        ULONG trigger, overflow;
        const char *calls;
    } rows[] = {
        {"the same bit in both masks calls only overflow", 1u << 7 | 1u << 8, 1u << 7, "O7 T8"},
        {"lowest bit first", 1u << 15 | 1u << 7, 0, "T7 T15"},
        {"overflow, then triggers, each lowest first", 1u << 12 | 1u << 8, 1u << 14 | 1u << 10, "O10 O14 T8 T12"},
        {"an empty slot does nothing", 1u << 9, 1u << 9, ""},
        {"bits past the table name no timer", 0xFFFF0000u, 0xFFFF0000u, ""},
        {"no bits", 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ops->gen_timer_isr(sc, r.trigger, r.overflow, 0x1234);
        EXPECT_EQ(take_calls(), r.calls);
        EXPECT_EQ(sc->sc_gen_timers.last_tsf, 0x1234u);
    }
    wyn_gen_timer_tsfoor_isr(sc);
    EXPECT_EQ(take_calls(), "R7 R8 R10 R11 R12 R13 R14 R15");
}

TEST_F(GenTimerTest, BitIndexTableMapsEveryBit)
{
    for (ULONG i = 0; i < 32; ++i)
        EXPECT_EQ(wyn_gen_timer_bit_index(1u << i), i);
}

TEST_F(GenTimerTest, StartAndStopOnTheWire)
{
    gt_ctx *a = alloc(), *b = alloc();
    sim_htc_clear_logs(target);
    ops->gen_timer_start_op(sc, a->timer, 0x40010000, 0);
    ops->gen_timer_start_op(sc, b->timer, 0x40020000, 300);
    EXPECT_EQ(timer_commands(), (std::vector<std::vector<ULONG>>{{7, 0x40010000, 0x7FFFFFE, 1}, {8, 0x40020000, 300, 1}}));
    EXPECT_EQ(a->timer->period, 0x7FFFFFEu);
    EXPECT_EQ(a->timer->active, 1u);
    EXPECT_EQ(sc->sc_gen_timers.armed, 0x180u);
    EXPECT_TRUE(sc->sc_imask & 0x8000000);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0) << "the chip is held only while the command goes";

    ops->gen_timer_stop_op(sc, a->timer);
    EXPECT_EQ(timer_commands(), (std::vector<std::vector<ULONG>>{{7, 0, 0, 0}}));
    EXPECT_EQ(a->timer->active, 0u);
    EXPECT_EQ(a->timer->next, 0xFFFFFFFFu);
    EXPECT_EQ(a->timer->period, 0xFFFFFFFFu);
    EXPECT_TRUE(sc->sc_imask & 0x8000000) << "timer 8 is still armed";
    ops->gen_timer_stop_op(sc, a->timer);
    EXPECT_TRUE(timer_commands().empty()) << "an inactive timer is not stopped again";
    ops->gen_timer_stop_op(sc, b->timer);
    EXPECT_EQ(timer_commands(), (std::vector<std::vector<ULONG>>{{8, 0, 0, 0}}));
    EXPECT_FALSE(sc->sc_imask & 0x8000000);
    EXPECT_EQ(sc->sc_gen_timers.armed, 0u);
    EXPECT_TRUE(sim_htc_violations(target).empty());
}

// This chip has no class-1 timers: class 2 falls back to class 0, class 1
// gets nothing; class-0 timers run on the first TSF.
TEST_F(GenTimerTest, ClassTwoFallsBackToClassZero)
{
    EXPECT_EQ(alloc(1)->timer, nullptr);
    gt_ctx *c = alloc(2);
    ASSERT_NE(c->timer, nullptr);
    EXPECT_EQ(c->timer->mode, 0u);
    EXPECT_EQ(c->index, 7);
    EXPECT_EQ(sc->sc_gen_timers.timers[7], c->timer);
    const ULONG before = chip_tsf();
    ULONG got = 0;
    ASSERT_TRUE(wyn_gen_timer_gettsf(sc, c->timer, &got));
    EXPECT_GE(got, before);
    EXPECT_LE(got, chip_tsf());
}

// A TSF the chip did not answer for is no time to arm a timer from.
TEST_F(GenTimerTest, AnUnreadableTsfIsNoTime)
{
    gt_ctx *c = alloc(2);
    ASSERT_NE(c->timer, nullptr);
    const auto saved = sc->sc_hal->ops.wh_get_tsf64;
    sc->sc_hal->ops.wh_get_tsf64 = [](wyn_hal *) { return WH_TSF64_READ_FAILED; };
    ULONG tsf = 0xAA;
    EXPECT_FALSE(wyn_gen_timer_gettsf(sc, c->timer, &tsf));
    EXPECT_EQ(tsf, 0xAAu);
    sc->sc_hal->ops.wh_get_tsf64 = saved;
    EXPECT_TRUE(wyn_gen_timer_gettsf(sc, c->timer, &tsf));
}

// Callbacks run with no timer lock held: they may stop, start and free
// their own timer or another one.
TEST_F(GenTimerTest, CallbacksStopStartAndFreeTimers)
{
    gt_ctx *a = alloc(), *b = alloc(), *c = alloc();
    ops->gen_timer_start_op(sc, a->timer, 0x40001000, 100);
    ops->gen_timer_start_op(sc, b->timer, 0x40002000, 100);
    sim_htc_clear_logs(target);
    struct row {
        const char *what;
        gt_action action; // a's trigger
        ULONG trigger;
        const char *calls;
        std::vector<std::vector<ULONG>> wire;
    } rows[] = {
        {"its own timer stopped and started again",
         [](gt_ctx *x) {
             x->ops->gen_timer_stop_op(x->sc, x->timer);
             x->ops->gen_timer_start_op(x->sc, x->timer, 0x40005000, 50);
         },
         1u << 7, "T7", {{7, 0, 0, 0}, {7, 0x40005000, 50, 1}}},
        {"another timer stopped before its own bit comes",
         [b](gt_ctx *x) { x->ops->gen_timer_stop_op(x->sc, b->timer); }, 1u << 7 | 1u << 8, "T7 T8",
         {{8, 0, 0, 0}}},
        {"another timer started", [c](gt_ctx *x) { x->ops->gen_timer_start_op(x->sc, c->timer, 0x40007000, 70); },
         1u << 7, "T7", {{9, 0x40007000, 70, 1}}},
        {"another timer freed before its own bit comes",
         [c](gt_ctx *x) { x->ops->gen_timer_free_op(x->sc, c->timer); }, 1u << 7 | 1u << 9, "T7", {{9, 0, 0, 0}}},
        {"its own timer freed", [](gt_ctx *x) { x->ops->gen_timer_free_op(x->sc, x->timer); },
         1u << 7 | 1u << 8, "T7 T8", {{7, 0, 0, 0}}},
        {"a freed timer's bit", nullptr, 1u << 7, "", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        a->on_trigger = r.action;
        ops->gen_timer_isr(sc, r.trigger, 0, 0);
        EXPECT_EQ(take_calls(), r.calls);
        EXPECT_EQ(timer_commands(), r.wire);
    }
    EXPECT_EQ(sc->sc_gen_timers.timers[7], nullptr);
    EXPECT_EQ(sc->sc_gen_timers.timers[9], nullptr);
    EXPECT_EQ(sc->sc_gen_timers.timers[8], b->timer);
    // Both indexes went back to the hardware layer.
    EXPECT_EQ(alloc()->index, 7);
    EXPECT_EQ(alloc()->index, 9);
}

// A free on another thread while the timer's callback runs waits for the
// callback; the callback still reads its timer after the free began.
TEST_F(GenTimerTest, FreeWaitsForACallbackOnAnotherThread)
{
    gt_ctx *a = alloc();
    const size_t live = plat_mem_outstanding();
    std::mutex m;
    plat_cond cv;
    bool entered = false, go = false;
    LONG seen = -1;
    a->on_trigger = [&](gt_ctx *x) {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        plat_cond_notify_all(&cv);
        plat_cond_wait(&cv, lk, [&] { return go; }, "the test's go");
        seen = x->timer->index;
    };
    std::thread dispatch([&] { ops->gen_timer_isr(sc, 1u << 7, 0, 0); });
    {
        std::unique_lock<std::mutex> lk(m);
        plat_cond_wait(&cv, lk, [&] { return entered; }, "the callback's start");
    }
    std::atomic<bool> freed{false};
    std::thread freer([&] {
        ops->gen_timer_free_op(sc, a->timer);
        freed = true;
    });
    ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the free never waited for the callback";
    EXPECT_FALSE(freed);
    {
        std::lock_guard<std::mutex> lk(m);
        go = true;
        plat_cond_notify_all(&cv);
    }
    plat_thread_join(dispatch);
    plat_thread_join(freer);
    EXPECT_TRUE(freed);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(take_calls(), "T7");
    EXPECT_LT(plat_mem_outstanding(), live) << "the record went with the free";
    EXPECT_EQ(sc->sc_gen_timers.timers[7], nullptr);
}

TEST_F(GenTimerTest, TableFreeReleasesEveryTimer)
{
    const size_t before = plat_mem_outstanding();
    gt_ctx *a = alloc();
    alloc();
    alloc(2);
    ops->gen_timer_start_op(sc, a->timer, 0x40003000, 10);
    ASSERT_GT(plat_mem_outstanding(), before);
    wyn_gen_timer_table_free(sc);
    EXPECT_EQ(plat_mem_outstanding(), before);
    for (wyn_gen_timer *t : sc->sc_gen_timers.timers)
        EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ops->gen_timer_alloc_op(sc, 0, trigger_cb, overflow_cb, oor_cb, nullptr), nullptr)
        << "no table after its teardown";
}

// A timer freed while armed is disarmed in the firmware first: its index
// goes to the next allocation, which must not inherit the expiries. An
// unarmed one costs no command.
TEST_F(GenTimerTest, FreeOfAnArmedTimerDisarmsItInTheFirmware)
{
    gt_ctx *a = alloc(), *b = alloc();
    ops->gen_timer_start_op(sc, a->timer, 0x40010000, 100);
    sim_htc_clear_logs(target);
    ops->gen_timer_free_op(sc, a->timer);
    EXPECT_EQ(timer_commands(), (std::vector<std::vector<ULONG>>{{7, 0, 0, 0}}));
    EXPECT_EQ(sc->sc_gen_timers.armed, 0u);
    EXPECT_FALSE(sc->sc_imask & 0x8000000);
    ops->gen_timer_free_op(sc, b->timer);
    EXPECT_TRUE(timer_commands().empty());
    a->timer = b->timer = nullptr;
    // The index comes back unarmed: an expiry for it reaches nobody.
    gt_ctx *c = alloc();
    EXPECT_EQ(c->index, 7);
    ops->gen_timer_isr(sc, 1u << 7, 0, 0);
    EXPECT_EQ(take_calls(), "T7");
    EXPECT_EQ(c->timer->active, 0u);
}

// A device whose configuration asks for the 1 ms timer's period gets the
// C3 workaround's generic timer (class 2) and has the workaround
// configured; detach gives the timer back, unarmed.
TEST_F(LmacTest, TheC3WorkaroundTimerLivesWithTheDevice)
{
    struct row {
        const char *what;
        UCHAR enable, period;
        bool timer;
    } rows[] = {
        {"no 1 ms timer", 0, 0, false},
        {"1 ms timer without a period", 1, 0, false},
        {"1 ms timer with a period", 1, 4, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        regimg[104] = r.enable;
        regimg[105] = r.period;
        ASSERT_EQ(attach(), 0);
        ASSERT_TRUE(sc->sc_flags2 & WYN_F2_GEN_TIMERS);
        auto *t = static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer);
        ASSERT_EQ(t != nullptr, r.timer);
        // With its timer the workaround is configured, the period byte in
        // milliseconds as the chip's TSF counts them.
        EXPECT_EQ(sc->sc_c3_war_enabled, r.timer ? 1 : 0);
        EXPECT_EQ(sc->sc_c3_period, r.timer ? r.period * 1000u : 0u);
        if (t) {
            EXPECT_EQ(sc->sc_gen_timers.timers[t->index], t);
            EXPECT_EQ(t->active, 0u);
        }
        wyn_dev_detach(sc);
        sc = nullptr;
    }
}

// A reset loses the firmware's timers: the re-arm sends them again.
TEST_F(GenTimerTest, PostResetRearmsTheActiveTimersInTheFirmware)
{
    gt_ctx *a = alloc(), *b = alloc(), *c = alloc();
    ops->gen_timer_start_op(sc, a->timer, 0x40004000, 0);
    ops->gen_timer_start_op(sc, c->timer, 0x40009000, 250);
    ops->gen_timer_start_op(sc, b->timer, 0x40005000, 100);
    ops->gen_timer_stop_op(sc, b->timer);
    // The firmware lost its timers in the reset.
    ASSERT_EQ(wyn_wmi_gen_timer(sc, 7, 0, 0, 0), 0);
    ASSERT_EQ(wyn_wmi_gen_timer(sc, 9, 0, 0, 0), 0);
    ASSERT_FALSE(sim_htc_gen_timer_state(target, 7).armed);
    sim_htc_clear_logs(target);
    sc->sc_gen_timers.armed = 0;
    wyn_gen_timer_post_reset(sc);
    EXPECT_EQ(timer_commands(),
              (std::vector<std::vector<ULONG>>{{7, 0x40004000, 0x7FFFFFE, 1}, {9, 0x40009000, 250, 1}}));
    EXPECT_EQ(sc->sc_gen_timers.armed, 1u << 7 | 1u << 9);
    EXPECT_TRUE(sim_htc_gen_timer_state(target, 7).armed);
    EXPECT_TRUE(sim_htc_gen_timer_state(target, 9).armed);
    EXPECT_FALSE(sim_htc_gen_timer_state(target, 8).armed);
}

// Armed against the simulated firmware: the target raises 0x100B as its TSF
// reaches next and next + period, and the event reaches the timer through
// the bridge's dispatch and ops slot 216.
TEST_F(GenTimerTest, FirmwareFiresTheTimerOnTheVirtualClock)
{
    gt_ctx *a = alloc();
    ULONG now = 0;
    ASSERT_TRUE(wyn_gen_timer_gettsf(sc, a->timer, &now));
    const ULONG next = now + 1000;
    ops->gen_timer_start_op(sc, a->timer, next, 500);
    deliver_events();
    plat_clock_advance_us(next - chip_tsf() - 1);
    deliver_events();
    EXPECT_EQ(take_calls(), "") << "not yet due";
    plat_clock_advance_us(1);
    deliver_events();
    EXPECT_EQ(take_calls(), "T7");
    EXPECT_EQ(sc->sc_gen_timers.last_tsf, next);
    plat_clock_advance_us(500);
    deliver_events();
    EXPECT_EQ(take_calls(), "T7");
    EXPECT_EQ(sc->sc_gen_timers.last_tsf, next + 500);
    // The firmware's out-of-range report names the armed timers.
    sim_target_tsf_raise_outofrange(sim_htc_tsf(target));
    deliver_events();
    EXPECT_EQ(take_calls(), "O7");
    ops->gen_timer_stop_op(sc, a->timer);
    plat_clock_advance_us(2000);
    deliver_events();
    EXPECT_EQ(take_calls(), "");
    EXPECT_TRUE(sim_htc_violations(target).empty());
}

} // namespace gen_timer_test
