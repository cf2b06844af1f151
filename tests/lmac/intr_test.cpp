// The polled interrupt service: the decode of every status bit, the
// deferred handler's order and mask re-enable, the stuck-beacon threshold,
// the idle waits of reset, and the simulated chip's masks.
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "lmac/wyn_intr.h"
#include "platform/control_ndis_records.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace intr_test {

// The hardware layer's interrupt members replaced by recorders: the status
// the chip would report is the test's to choose.
struct hal_rec {
    // A chip with something pending is the default, so a test that only sets status gets as far as
    // the decode; the rows and tests that need an idle chip set this to 0.
    int pending = 1;
    ULONG status = 0;
    int pending_calls = 0;
    std::vector<std::vector<ULONG>> reads;   // {source flag, source, clear}
    std::vector<std::pair<ULONG, int>> sets; // mask, keep flag
    std::vector<int> trig_levels;
    std::vector<int> rx_aborts;
    int mib_events = 0;
    ULONG mib_rssi = 0;                      // word 0 of the statistics the MIB event got
    ULONG gpio_level = 1;
    ULONG gpio_pending = 0;
    std::vector<std::pair<ULONG, ULONG>> gpio_arms; // pin, kind
    std::vector<std::string> log;                  // upper calls and mask writes in order
};

// The hardware members are plain function pointers and the recorders ignore the wyn_hal they get,
// so they find their record through this one static pointer. SetUp points it at the fixture's rec
// and TearDown sets it back to null; the recorders dereference it unchecked and may run only in
// between.
hal_rec *&intr_rec()
{
    static hal_rec *r = nullptr;
    return r;
}

// The count lets a test prove that the question was not asked at all, which the answer alone could
// not show.
int rec_pending(wyn_hal *)
{
    intr_rec()->pending_calls++;
    return intr_rec()->pending;
}
// Hands out the status unfiltered and does not clear it, whatever the clear argument says.
// Filtering by the mask is therefore the service routine's own work, and a second call to intr
// sees the same status until the test changes it.
int rec_get_pending(wyn_hal *, ULONG *set, ULONG flag, ULONG source, int clear)
{
    intr_rec()->reads.push_back({flag, source, static_cast<ULONG>(clear)});
    *set = intr_rec()->status;
    return 1;
}
// Each write is kept twice: as a pair in sets, to check value and keep flag, and as text in log,
// where its place among the upper calls can be compared. The simulated chip's mask is not written.
ULONG rec_set_interrupts(wyn_hal *, ULONG set, int keep)
{
    intr_rec()->sets.emplace_back(set, keep);
    intr_rec()->log.push_back("mask " + std::to_string(set));
    return 0;
}
int rec_trig(wyn_hal *, int up)
{
    intr_rec()->trig_levels.push_back(up);
    return 1;
}
int rec_rx_abort(wyn_hal *, int on)
{
    intr_rec()->rx_aborts.push_back(on);
    return 1;
}
// Keeps the first word by value, since the statistics belong to the caller and may be gone when
// the test looks.
void rec_mib(wyn_hal *, const ULONG *stats)
{
    intr_rec()->mib_events++;
    intr_rec()->mib_rssi = stats[0];
}
// The pin is ignored: one level stands for whichever pin is asked about, so the pin number is
// checked through gpio_arms instead.
ULONG rec_gpio_get(wyn_hal *, ULONG) { return intr_rec()->gpio_level; }
void rec_gpio_arm(wyn_hal *, ULONG pin, ULONG kind) { intr_rec()->gpio_arms.emplace_back(pin, kind); }
ULONG rec_gpio_pending(wyn_hal *) { return intr_rec()->gpio_pending; }

void rec_bmiss(PVOID) { intr_rec()->log.push_back("bmiss"); }
void rec_last_mcast(PVOID) { intr_rec()->log.push_back("last mcast"); }
void rec_dtim(PVOID) { intr_rec()->log.push_back("dtim"); }
void rec_gpio_cb(PVOID, ULONG bit, ULONG) { intr_rec()->log.push_back("gpio " + std::to_string(bit)); }

constexpr ULONG ALL = 0xffffffff;

// Each test runs on an attached device and calls record() to swap in the recorders, then fresh()
// to start from a known mask with empty records. Status then enters either through rec.status and
// intr, or straight through sc_intrstatus when only the deferred handler is tested.
class IntrTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        callbacks().bmiss = &rec_bmiss;
        callbacks().sta_last_mcast = &rec_last_mcast;
        callbacks().sta_dtim = &rec_dtim;
        ASSERT_EQ(attach(), 0);
        intr_rec() = &rec;
        // With this flag set the service routine masks and acknowledges everything and returns 0,
        // as the last row of the decode table shows, so no other decode could be tested.
        sc->sc_flags &= ~WYN_F_INVALID;
    }
    void TearDown() override
    {
        // The real members go back before the base teardown uses the device, and before the record
        // pointer becomes null. The recording flag matters because saved_ops is all zeros until
        // record() has run, and sc is checked because set-up may have stopped early.
        if (sc && recording)
            sc->sc_hal->ops = saved_ops;
        intr_rec() = nullptr;
        LmacTest::TearDown();
    }
    // Saves the whole member table and replaces only the interrupt members; the rest still reach
    // the real hardware layer. Call it once per test: a second call would save the recorders as
    // the originals, and TearDown would then restore those.
    void record()
    {
        wyn_hal *h = sc->sc_hal;
        saved_ops = h->ops;
        recording = true;
        h->ops.wh_is_interrupt_pending = &rec_pending;
        h->ops.wh_get_pending_interrupts = &rec_get_pending;
        h->ops.wh_set_interrupts = &rec_set_interrupts;
        h->ops.wh_update_tx_trig_level = &rec_trig;
        h->ops.wh_set_rx_abort = &rec_rx_abort;
        h->ops.wh_proc_mib_event = &rec_mib;
        h->ops.wh_gpio_get = &rec_gpio_get;
        h->ops.wh_gpio_set_intr = &rec_gpio_arm;
        // This slot has a generic function type, so the recorder is stored through a cast. The
        // call is valid only if the caller casts it back to the recorder's own type, a ULONG
        // result from one wyn_hal pointer.
        h->ops.null74 = reinterpret_cast<wh_slot_fn>(&rec_gpio_pending);
    }
    // Sets the software mask directly without a write to the chip, so rec.sets starts empty and
    // holds only what the code under test wrote. Device flags, GPIO settings and the MIB storm
    // state are not reset here; a test that changes them has to put them back itself.
    void fresh(ULONG imask)
    {
        rec = hal_rec{};
        sc->sc_imask = imask;
        sc->sc_intrstatus = 0;
        sc->sc_intr_stats = wyn_intr_stats{};
    }

    // The static pointer refers to this member, so fresh() assigns into it in place and the
    // pointer stays good.
    hal_rec rec;
    wyn_hal_ops saved_ops{};
    bool recording = false;
};

// Every row: a status the chip reports against a mask and a device state;
// the service routine's answer, what it kept for the deferred handler, the
// counts, and what it wrote to the mask.
TEST_F(IntrTest, TheServiceRoutineDecodesEachBit)
{
    // The BSS's beacons are heard at 40 dB.
    ops->update_beacon_rssi(sc, 40 * 128);
    // The average fed in above is 40 * 128 = 5120, which the MIB row expects to find again as the
    // first statistics word.
    record();
    struct row {
        const char *what;
        ULONG imask, status;
        // These are ORed into the device's flag words for one row, on top of what attach left
        // there.
        ULONG flags, flags2, flags3;
        LONG in_reset;
        int pending;
        // The answer is 2 when the device is in reset or nothing is pending, 1 when work is left
        // for the deferred handler, and 0 when the interrupt is finished here or no bit of it is
        // taken.
        int want;
        // The bits of status that the mask holds and the decode takes. They are kept even when the
        // answer is 0: a transmit underrun is dealt with on the spot and still stays in
        // sc_intrstatus.
        ULONG want_kept;
        // Mask writes in order, as value and keep flag. An answer of 1 goes with a write of 0, so
        // the chip stays quiet until the deferred handler has run; status-ring mode follows it
        // with a second write that turns a few bits back on.
        std::vector<std::pair<ULONG, int>> want_sets;
    };
    constexpr ULONG M = ALL;
    // The software mask and the value written to the chip differ by the WYN_INT_NO_MEMBER bits.
    // For receive end of list, sc_imask goes from 0xffffffff to 0xffffffcf, the chip first gets Mu
    // without 0x30, and then 0 because the receive work is deferred.
    const ULONG Mu = M & ~WYN_INT_NO_MEMBER; // as the chip gets it
    const row rows[] = {
        {"bits outside the mask give 0 and keep nothing", WYN_INT_GLOBAL | WYN_INT_RX | WYN_INT_TX,
         WYN_INT_BMISS | WYN_INT_TIM | WYN_INT_FATAL, 0, 0, 0, 0, 1, 0, 0, {}},
        {"nothing pending", M, WYN_INT_RX, 0, 0, 0, 0, 0, 2, 0, {}},
        {"in reset: no question asked of the chip", M, WYN_INT_RX, 0, 0, 0, 1, 1, 2, 0, {}},
        {"fatal with receive: only the fatal road", M, WYN_INT_FATAL | WYN_INT_RX | WYN_INT_RXEOL | WYN_INT_TXURN, 0,
         0, 0, 0, 1, 1, WYN_INT_FATAL | WYN_INT_RX | WYN_INT_RXEOL | WYN_INT_TXURN, {{0, 0}}},
        {"receive overrun in descriptor mode decodes nothing else", M, WYN_INT_RXORN | WYN_INT_TXURN, 0, 0, 0, 0, 1, 1,
         WYN_INT_RXORN | WYN_INT_TXURN, {{0, 0}}},
        {"receive", M, WYN_INT_RX, 0, 0, 0, 0, 1, 1, WYN_INT_RX, {{0, 0}}},
        {"receive end of list quiets both receive-end bits", M, WYN_INT_RXEOL, 0, 0, 0, 0, 1, 1, WYN_INT_RXEOL,
         {{Mu & ~0x30u, 0}, {0, 0}}},
        {"transmit underrun alone is handled here", M, WYN_INT_TXURN, 0, 0, 0, 0, 1, 0, WYN_INT_TXURN, {}},
        {"transmit", M, WYN_INT_TX, 0, 0, 0, 0, 1, 1, WYN_INT_TX, {{0, 0}}},
        {"beacon alert", M, WYN_INT_SWBA, 0, 0, 0, 0, 1, 1, WYN_INT_SWBA, {{0, 0}}},
        {"beacon miss awake", M, WYN_INT_BMISS, 0, 0, 0, 0, 1, 1, WYN_INT_BMISS, {{0, 0}}},
        {"beacon miss in wake-on-WLAN sleep, transmit too: 0", M, WYN_INT_BMISS | WYN_INT_TX, 0, WYN_F2_WOW_SLEEP, 0,
         0, 1, 0, WYN_INT_BMISS | WYN_INT_TX, {}},
        {"bit 29 is only counted", M, WYN_INT_BIT29, 0, 0, 0, 0, 1, 0, WYN_INT_BIT29, {}},
        {"bit 28 is deferred", M, WYN_INT_BIT28, 0, 0, 0, 0, 1, 1, WYN_INT_BIT28, {{0, 0}}},
        {"MIB: handled with interrupts off, then the mask back", M, WYN_INT_MIB, 0, 0, 0, 0, 1, 0, WYN_INT_MIB,
         {{0, 0}, {Mu, 0}}},
        {"TIM", M, WYN_INT_TIM, 0, 0, 0, 0, 1, 1, WYN_INT_TIM, {{0, 0}}},
        {"DTIM", M, WYN_INT_DTIM, 0, 0, 0, 0, 1, 1, WYN_INT_DTIM, {{0, 0}}},
        {"the second DTIM bit alone defers nothing", M, WYN_INT_DTIM_SYNC, 0, 0, 0, 0, 1, 0, WYN_INT_DTIM_SYNC, {}},
        {"TIM timer", M, WYN_INT_TIM_TIMER, 0, 0, 0, 0, 1, 1, WYN_INT_TIM_TIMER, {{0, 0}}},
        {"TIM timer with flag 28", M, WYN_INT_TIM_TIMER, WYN_F_CAP48, 0, 0, 0, 1, 0, WYN_INT_TIM_TIMER, {}},
        {"generic timer", M, WYN_INT_GENTIMER, 0, 0, 0, 0, 1, 1, WYN_INT_GENTIMER, {{0, 0}}},
        {"TSF out of range", M, WYN_INT_TSFOOR, 0, 0, 0, 0, 1, 1, WYN_INT_TSFOOR, {{0, 0}}},
        {"watchdog and beacon RSSI are never taken, even when a mask holds them", ALL,
         WYN_INT_BB_WATCHDOG | WYN_INT_RSSI_THR, 0, 0, 0, 0, 1, 0, 0, {}},
        {"status-ring mode keeps the receive and global bits on", M, WYN_INT_TX, 0, 0, WYN_F3_RX_FIFO, 0, 1, 1,
         WYN_INT_TX, {{0, 0}, {Mu & 0x80000030, 0}}},
        {"an invalid device masks and acknowledges everything", M, WYN_INT_RX, WYN_F_INVALID, 0, 0, 0, 1, 0, 0,
         {{0, 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh(r.imask);
        rec.status = r.status;
        rec.pending = r.pending;
        // The decode changes flags of its own, such as WYN_F_WAIT_BEACON and the wake-on-WLAN
        // pair, so the whole words are saved and restored instead of only the row's bits being
        // removed. The TIM timer row with WYN_F_CAP48 expects WYN_F_WAIT_BEACON clear and would
        // fail on a leftover from the row before it.
        const ULONG f = sc->sc_flags, f2 = sc->sc_flags2, f3 = sc->sc_flags3;
        sc->sc_flags |= r.flags;
        sc->sc_flags2 |= r.flags2;
        sc->sc_flags3 |= r.flags3;
        sc->sc_in_reset = r.in_reset;

        EXPECT_EQ(ops->intr(sc), r.want);
        EXPECT_EQ(sc->sc_intrstatus, r.want_kept);
        EXPECT_EQ(rec.sets, r.want_sets);
        EXPECT_EQ(sc->sc_inuse, 0);
        // Both counts have to return to 0 on the early exits too. wyn_wait_intr_idle waits on
        // sc_isr_busy, so one exit that left it raised would keep a later reset waiting for good.
        EXPECT_EQ(sc->sc_isr_busy, 0);
        if (r.in_reset) {
            EXPECT_EQ(rec.pending_calls, 0);
            EXPECT_TRUE(rec.reads.empty());
        }
        // The status is read once per interrupt, with source flag and source 0. The clear argument
        // is 1 only for an invalid device, whose causes are acknowledged without being decoded.
        if (r.pending && !r.in_reset) {
            ASSERT_EQ(rec.reads.size(), 1u);
            const ULONG clear = (r.flags & WYN_F_INVALID) ? 1 : 0;
            EXPECT_EQ(rec.reads[0], (std::vector<ULONG>{0, 0, clear}));
        }
        const wyn_intr_stats &st = sc->sc_intr_stats;
        // The mask is part of the condition because the first row reports a fatal bit that its
        // mask does not hold, and that one must not count. In the fatal row the end-of-list and
        // underrun bits are set as well, yet their counters, the trigger level and the mask stay
        // as they were.
        if (r.status & WYN_INT_FATAL && r.pending && (r.imask & WYN_INT_FATAL)) {
            EXPECT_EQ(st.fatal, 1u);
            EXPECT_EQ(st.rx_eol + st.tx_underrun, 0u) << "nothing else decoded";
            EXPECT_EQ(sc->sc_imask, r.imask);
            EXPECT_TRUE(rec.trig_levels.empty());
        }
        if (r.status == (WYN_INT_RXORN | WYN_INT_TXURN)) {
            EXPECT_EQ(st.rx_overrun, 1u);
            EXPECT_TRUE(rec.trig_levels.empty());
        }
        if (r.status == WYN_INT_RXEOL) {
            EXPECT_EQ(st.rx_eol, 1u);
            // The software mask loses both bits as well as the chip: the deferred handler programs
            // the chip from sc_imask, and would otherwise turn them straight back on.
            EXPECT_EQ(sc->sc_imask, r.imask & ~0x30u);
        }
        if (r.status == WYN_INT_TXURN) {
            EXPECT_EQ(st.tx_underrun, 1u);
            EXPECT_EQ(rec.trig_levels, (std::vector<int>{1}));
        }
        if (r.status & WYN_INT_BMISS && r.pending && (r.imask & WYN_INT_BMISS)) {
            EXPECT_EQ(st.beacon_miss, 1u);
        }
        // The miss trades the sleep flag for WYN_F2_WOW_BMISS. The transmit bit reported with it
        // is kept in sc_intrstatus, but the answer is still 0 and no mask is written.
        if (r.flags2 & WYN_F2_WOW_SLEEP) {
            EXPECT_TRUE(sc->sc_flags2 & WYN_F2_WOW_BMISS);
            EXPECT_FALSE(sc->sc_flags2 & WYN_F2_WOW_SLEEP);
        }
        if (r.status == WYN_INT_BIT29) {
            EXPECT_EQ(st.bit29, 1u);
        }
        if (r.status == WYN_INT_BIT28) {
            EXPECT_EQ(st.bit28, 1u);
        }
        if (r.status == WYN_INT_MIB) {
            EXPECT_EQ(st.mib, 1u);
            EXPECT_EQ(rec.mib_events, 1);
            EXPECT_EQ(rec.mib_rssi, 40u * 128) << "the beacon RSSI average reaches the MIB event";
        }
        // A timer that is acted on lifts the receive abort, recorded as a single 0, and starts the
        // wait for a beacon. With WYN_F_CAP48 neither happens.
        if (r.status == WYN_INT_TIM_TIMER) {
            const bool acted = !(r.flags & WYN_F_CAP48);
            EXPECT_EQ(rec.rx_aborts, acted ? std::vector<int>{0} : std::vector<int>{});
            EXPECT_EQ((sc->sc_flags & WYN_F_WAIT_BEACON) != 0, acted);
        }
        if (r.status == WYN_INT_TSFOOR) {
            EXPECT_TRUE(sc->sc_flags & WYN_F_WAIT_BEACON);
        }
        if (r.status == (WYN_INT_BB_WATCHDOG | WYN_INT_RSSI_THR)) {
            EXPECT_EQ(st.beacon_rssi + st.watchdog_resets, 0u);
            EXPECT_EQ(sc->sc_imask, ALL) << "the decode leaves the mask alone";
        }
        sc->sc_flags = f;
        sc->sc_flags2 = f2;
        sc->sc_flags3 = f3;
        sc->sc_in_reset = 0;
    }
}

// With pending at 0 plain intr would answer 2. Given source 7, the read goes out as {1, 7, 0}, the
// pending question is skipped and the transmit bit is decoded as usual.
TEST_F(IntrTest, WithASourceTheStatusOfThatSourceIsReadWithoutAPendingCheck)
{
    record();
    fresh(WYN_INT_GLOBAL | WYN_INT_TX);
    rec.pending = 0;
    rec.status = WYN_INT_TX;
    EXPECT_EQ(ops->intr_with_source(sc, 7), 1);
    EXPECT_EQ(rec.pending_calls, 0);
    ASSERT_EQ(rec.reads.size(), 1u);
    EXPECT_EQ(rec.reads[0], (std::vector<ULONG>{1, 7, 0}));
    EXPECT_EQ(sc->sc_intrstatus, WYN_INT_TX);
}

// The level is sampled at the interrupt: at 1 nothing changes, at 0 pin 5 is armed again with kind
// 2, and the armed flag gives way to the fired flag. rec.status stays set between the two calls,
// so the level is the only difference.
TEST_F(IntrTest, AnArmedGpioEventWhosePinReadsZeroFiresAndRearms)
{
    record();
    fresh(WYN_INT_GLOBAL | WYN_INT_GPIO);
    sc->sc_reg_parm.gpio_pin = 5;
    sc->sc_flags2 |= WYN_F2_GPIO_ARMED;
    sc->sc_flags3 &= ~WYN_F3_GPIO_FIRED;
    rec.status = WYN_INT_GPIO;
    rec.gpio_level = 1;
    EXPECT_EQ(ops->intr(sc), 0) << "the radio switch asked for nothing";
    EXPECT_TRUE(rec.gpio_arms.empty()) << "a pin at 1 is left armed";
    EXPECT_TRUE(sc->sc_flags2 & WYN_F2_GPIO_ARMED);
    rec.gpio_level = 0;
    EXPECT_EQ(ops->intr(sc), 0);
    EXPECT_EQ(rec.gpio_arms, (std::vector<std::pair<ULONG, ULONG>>{{5, 2}}));
    EXPECT_TRUE(sc->sc_flags3 & WYN_F3_GPIO_FIRED);
    EXPECT_FALSE(sc->sc_flags2 & WYN_F2_GPIO_ARMED);
}

TEST_F(IntrTest, EnablingNeverTurnsOnBitsWhoseMembersNoHardwareLayerHas)
{
    constexpr ULONG NOBODY = WYN_INT_BB_WATCHDOG | WYN_INT_RSSI_THR;
    record();
    fresh(WYN_INT_GLOBAL | WYN_INT_RX | NOBODY);
    // Enabling strips the two bits from sc_imask itself, not just from the value written, so the
    // software mask and the chip agree afterwards.
    ops->enable_interrupts(sc);
    EXPECT_EQ(sc->sc_imask, WYN_INT_GLOBAL | WYN_INT_RX);
    EXPECT_EQ(rec.sets, (std::vector<std::pair<ULONG, int>>{{WYN_INT_GLOBAL | WYN_INT_RX, 0}}));
    ops->disable_interrupts(sc);
    EXPECT_EQ(rec.sets.back(), (std::pair<ULONG, int>{0, 0}));
    // A mask that gained them elsewhere is programmed without them by the
    // deferred handler.
    sc->sc_imask |= NOBODY;
    // The bits are put back behind the enable call's back, and the writes so far are cleared so
    // that the last entry below is sure to come from the deferred handler.
    rec.sets.clear();
    sc->sc_intrstatus = WYN_INT_TIM;
    ops->handle_intr(sc);
    ASSERT_FALSE(rec.sets.empty());
    EXPECT_EQ(rec.sets.back().first & NOBODY, 0u);
}

// The deferred handler acts on the bits in its order and then turns the
// interrupts back on; the counts it holds are back to 0 after it.
TEST_F(IntrTest, TheDeferredHandlerActsInOrderThenReenablesTheMask)
{
    record();
    // The handler works from sc_intrstatus, filled by hand here, and not from this mask. That is
    // why WYN_INT_DTIM_SYNC takes effect below although the mask holds only WYN_INT_DTIM.
    const ULONG imask = WYN_INT_GLOBAL | WYN_INT_BMISS | WYN_INT_TIM | WYN_INT_DTIM | WYN_INT_GPIO;
    fresh(imask);
    // Bit 3 is set in the watched mask, given a callback and reported by the chip, which together
    // give the single "gpio 3" entry.
    sc->sc_gpio_mask = 1u << 3;
    sc->sc_gpio_cb[3].fn = &rec_gpio_cb;
    rec.gpio_pending = 1u << 3;
    sc->sc_intrstatus = WYN_INT_GPIO | WYN_INT_DTIM_SYNC | WYN_INT_TIM | WYN_INT_BMISS;
    const LONG holds = sc->sc_pwrsave.hold_count;
    EXPECT_EQ(ops->handle_intr(sc), 0);
    // WYN_INT_BMISS gives "bmiss", WYN_INT_TIM "last mcast" and WYN_INT_DTIM_SYNC "dtim", then the
    // GPIO callback runs. The mask write has to come last, or the chip could interrupt again while
    // this status is still being worked on.
    EXPECT_EQ(rec.log,
              (std::vector<std::string>{"bmiss", "last mcast", "dtim", "gpio 3", "mask " + std::to_string(imask)}));
    EXPECT_EQ(sc->sc_intrstatus, 0u) << "the status was taken";
    EXPECT_EQ(sc->sc_intr_busy, 0);
    EXPECT_EQ(sc->sc_pending_cnt, 0);
    // The handler may hold the chip awake while it runs but has to let go again; a hold left over
    // would add up with every interrupt.
    EXPECT_EQ(sc->sc_pwrsave.hold_count, holds);
    sc->sc_gpio_cb[3].fn = nullptr;
    sc->sc_gpio_mask = 0;

    // Status-ring mode turns everything off before the mask goes back on,
    // and leaves the mask alone in wake-on-WLAN sleep.
    sc->sc_flags3 |= WYN_F3_RX_FIFO;
    rec.log.clear();
    sc->sc_intrstatus = WYN_INT_TIM;
    ops->handle_intr(sc);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"last mcast", "mask 0", "mask " + std::to_string(imask)}));
    sc->sc_flags2 |= WYN_F2_WOW_SLEEP;
    rec.log.clear();
    sc->sc_intrstatus = WYN_INT_TIM;
    ops->handle_intr(sc);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"last mcast"}));
    sc->sc_flags2 &= ~WYN_F2_WOW_SLEEP;
    sc->sc_flags3 &= ~WYN_F3_RX_FIFO;

    // A channel change in progress: the status is taken and nothing done.
    rec.log.clear();
    // The beacon miss is dropped, not put off: the status goes to 0, no callback runs and the mask
    // is not written, so this call does not turn interrupts back on.
    sc->sc_in_chanchange = 1;
    sc->sc_intrstatus = WYN_INT_BMISS;
    ops->handle_intr(sc);
    sc->sc_in_chanchange = 0;
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(sc->sc_intrstatus, 0u);
    EXPECT_EQ(sc->sc_intr_busy, 0);
}

// Fatal outranks the other bits: the beacon miss and receive set beside it are not acted on. The
// request shows as one more in sc_reset_asks, while sc_reset_requested stays 0.
TEST_F(IntrTest, AFatalInterruptAsksForTheResetAndLeavesInterruptsOff)
{
    record();
    fresh(WYN_INT_GLOBAL | WYN_INT_FATAL | WYN_INT_BMISS | WYN_INT_RX);
    const LONG asks = sc->sc_reset_asks;
    sc->sc_intrstatus = WYN_INT_FATAL | WYN_INT_BMISS | WYN_INT_RX;
    ops->handle_intr(sc);
    EXPECT_EQ(sc->sc_reset_asks, asks + 1);
    EXPECT_EQ(sc->sc_fatal_reset_count, 1u);
    EXPECT_EQ(sc->sc_reset_requested, 0u);
    EXPECT_TRUE(rec.log.empty()) << "no beacon-miss notice, no mask";
}

// The MIB-interrupt storm detector on the platform clock: a tight run of MIB
// interrupts takes the MIB bit out of the mask; the first other decode after
// a quiet stretch puts it back.
TEST_F(IntrTest, AStormOfMibInterruptsMasksThemUntilTheChipIsQuiet)
{
    record();
    struct row {
        const char *what;
        ULONGLONG spacing_us;  // between two MIB interrupts
        int events;            // MIB interrupts in the run
        int other_at;          // a decode without a MIB interrupt before this event (0: none)
        bool storm;
    };
    // The limits follow from the gaps: 501 events have 500 gaps, which is 75 ms at 150 us and so
    // within 100 ms, but 125 ms at 250 us. In the last row the other decode comes before event
    // 300, leaving 202 events after it, far too few for a storm.
    const row rows[] = {
        {"501 events 150 us apart: the 500th of the run is a storm", 150, 501, 0, true},
        {"one event fewer is no storm yet", 150, 500, 0, false},
        {"21 ms apart the events never make a run", 21000, 40, 0, false},
        {"a run longer than 100 ms starts again", 250, 501, 0, false},
        {"another decode in the run ends it", 150, 501, 300, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh(ALL);
        // fresh() leaves the detector alone, so the run and the storm count of the row before are
        // cleared here.
        sc->sc_mib_storm = wyn_mib_storm{};
        plat_clock_advance_ms(100); // the zeroed time of the last event is long past
        for (int i = 1; i <= r.events; ++i) {
            // The clock does not move for this decode, so it is the decode itself and not a longer
            // gap that ends the run.
            if (i == r.other_at) {
                rec.status = WYN_INT_BIT29;
                ops->intr(sc);
            }
            if (i > 1)
                plat_clock_advance_us(r.spacing_us);
            rec.status = WYN_INT_MIB;
            ops->intr(sc);
            // Checked one event early to pin the threshold: in the storm row the bit is still in
            // the mask after event 500 and gone after event 501.
            if (i == r.events - 1) {
                EXPECT_TRUE(sc->sc_imask & WYN_INT_MIB) << "not before the last event";
            }
        }
        EXPECT_EQ(sc->sc_mib_storm.storms, r.storm ? 1u : 0u);
        EXPECT_EQ((sc->sc_imask & WYN_INT_MIB) == 0, r.storm);
        ASSERT_FALSE(rec.sets.empty());
        // Handling a MIB interrupt writes 0 and then the mask, so the last write shows whether the
        // chip still has the bit enabled.
        EXPECT_EQ((rec.sets.back().first & WYN_INT_MIB) == 0, r.storm) << "the chip is told";
        if (!r.storm)
            continue;
        EXPECT_EQ(sc->sc_mib_storm.state, 2u);

        // 50 ms after the last event the storm still holds; past that, the
        // first decode without a MIB interrupt restores the bit.
        plat_clock_advance_ms(50);
        // The recorder keeps reporting bit 29 for both calls below, so only the clock differs: at
        // 50 ms the bit stays masked, at 51 ms it returns.
        rec.status = WYN_INT_BIT29;
        ops->intr(sc);
        EXPECT_FALSE(sc->sc_imask & WYN_INT_MIB);
        plat_clock_advance_ms(1);
        ops->intr(sc);
        EXPECT_TRUE(sc->sc_imask & WYN_INT_MIB);
        EXPECT_EQ(sc->sc_mib_storm.state, 0u);
        EXPECT_EQ(sc->sc_mib_storm.count, 1u);
        EXPECT_EQ(sc->sc_mib_storm.storms, 1u) << "storms are counted, never uncounted";
    }
}

// Stuck beacons: 9 missed beacons per vap, unless resets are off; a device
// without a vap misses no beacon.
TEST_F(IntrTest, TheStuckBeaconThresholdIsNineMissesPerVap)
{
    record();
    struct row {
        const char *what;
        USHORT nvaps;
        ULONG misses;
        UCHAR noreset;
        bool stuck;
    } rows[] = {
        {"two vaps, 17 misses", 2, 17, 0, false},
        {"two vaps, 18 misses", 2, 18, 0, true},
        {"one vap, 9 misses", 1, 9, 0, true},
        {"resets off", 2, 1000, 1, false},
        {"no vap", 0, 0, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fresh(WYN_INT_GLOBAL | WYN_INT_TIM);
        // The reset count grows over the rows, so each row is compared with the value it started
        // from.
        const ULONG resets = sc->sc_bstuck_resets;
        sc->sc_nvaps = r.nvaps;
        // The limit is 9 times the number of vaps: 17 misses on two vaps stay below 18, and 9 on
        // one vap reach it. With no vap the product is 0 and 0 misses would already reach it, so
        // that case needs its own exclusion.
        sc->sc_bmisscount = r.misses;
        sc->sc_bstuck_noreset = r.noreset;
        sc->sc_bstuck_pending = 0;
        // All three bits start set so that the stuck rows can show which ones the handling
        // removes: only WYN_BSTUCK_CHAN is left.
        sc->sc_bstuck_cfg = WYN_BSTUCK_BY_CHIP | WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_CHAN;
        sc->sc_intrstatus = WYN_INT_TIM;
        ops->handle_intr(sc);
        EXPECT_EQ(sc->sc_bstuck_resets, resets + (r.stuck ? 1 : 0));
        if (r.stuck) {
            // The TIM bit would otherwise log "last mcast", so an empty log shows that the handler
            // left before the TIM work as well as before the mask write.
            EXPECT_TRUE(rec.log.empty()) << "nothing further, interrupts stay off for the reset";
            EXPECT_EQ(sc->sc_bstuck_cfg, WYN_BSTUCK_CHAN);
        } else {
            ASSERT_FALSE(rec.log.empty()) << "the mask goes back on";
            EXPECT_EQ(rec.log.back(), "mask " + std::to_string(WYN_INT_GLOBAL | WYN_INT_TIM));
        }
    }
    sc->sc_nvaps = 0;
    sc->sc_bmisscount = 0;
    sc->sc_bstuck_noreset = 0;
}

// The waits of reset and channel change: a long wait is reported once, and
// the waiter goes on until the work it waits for is done.
TEST_F(IntrTest, ALongIdleWaitIsReportedAndGoesOn)
{
    struct row {
        const char *what;
        // A pointer to member lets one loop raise each busy count in turn. Each wait function
        // appears twice because it has to wait for either of its two counts.
        volatile LONG wyn_softc::*busy;
        void (*wait)(wyn_softc *);
    } rows[] = {
        {"service routine", &wyn_softc::sc_isr_busy, &wyn_wait_intr_idle},
        {"deferred handler", &wyn_softc::sc_intr_busy, &wyn_wait_intr_idle},
        {"transmit", &wyn_softc::sc_tx_busy, &wyn_wait_txrx_idle},
        {"receive", &wyn_softc::sc_rx_busy, &wyn_wait_txrx_idle},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t logged = plat_errlog_entries().size();
        // Raised before the thread starts, so the waiter cannot find the count at 0 and return at
        // once. The start time is also taken before the thread exists, so the elapsed time below
        // covers the whole wait.
        InterlockedExchange(&(sc->*r.busy), 1);
        const ULONGLONG t0 = plat_clock_now_us();
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            r.wait(sc);
            done = true;
        });
        // The result is kept and asserted only after the join. A failed ASSERT returns from the
        // test, and destroying a std::thread that is still joinable ends the whole process.
        const bool reported = until([&] { return plat_errlog_entries().size() > logged; });
        EXPECT_FALSE(done) << "the wait goes on after the report";
        EXPECT_GE(plat_clock_now_us() - t0, WYN_INTR_LONG_WAIT_US);
        // Dropping the count is what lets the waiter finish; without it the join below would not
        // return.
        InterlockedExchange(&(sc->*r.busy), 0);
        plat_thread_join(waiter);
        EXPECT_TRUE(done);
        ASSERT_TRUE(reported) << "the long wait was never reported";
        auto log = plat_errlog_entries();
        ASSERT_EQ(log.size(), logged + 1) << "reported once";
        EXPECT_EQ(log.back().code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    }
}

// Through the real hardware layer: a cause the simulated chip raises is not
// seen while the interrupts are off, and is once they are back on.
class IntrChipTest : public LmacChanTest {};

// No recorders here: masks and causes go through the real members to the simulated chip. A cause
// raised while interrupts are off is held, not lost, and is reported by the first intr after they
// are enabled.
TEST_F(IntrChipTest, TheChipHoldsBackCausesWhileInterruptsAreOff)
{
    sc->sc_imask = WYN_INT_GLOBAL | WYN_INT_BMISS | WYN_INT_TIM;
    sc->sc_intrstatus = 0;
    ops->enable_interrupts(sc);
    ops->disable_interrupts(sc);
    sim_chip_raise_intr(chip, WYN_INT_BMISS);
    EXPECT_EQ(ops->intr(sc), 2) << "nothing reaches the host while interrupts are off";
    ops->enable_interrupts(sc);
    EXPECT_EQ(ops->intr(sc), 1);
    EXPECT_EQ(sc->sc_intrstatus, WYN_INT_BMISS);
    EXPECT_EQ(sim_chip_reg(chip, 0x24), 0u) << "the decode turned the interrupts off for the deferred handler";
    // The decode has turned interrupts off, so another call before the deferred handler finds
    // nothing, just as after disable_interrupts. handle_intr then sets register 0x24 back to 1.
    EXPECT_EQ(ops->intr(sc), 2);
    ops->handle_intr(sc);
    EXPECT_EQ(sim_chip_reg(chip, 0x24), 1u);
    // Read-to-clear: the cause was acknowledged by the read.
    EXPECT_EQ(ops->intr(sc), 2);
    // A secondary cause, a generic timer, and the fatal host-interface cause.
    struct row {
        ULONG bits;
    } rows[] = {{WYN_INT_TIM}, {WYN_INT_GENTIMER}, {WYN_INT_FATAL}};
    sc->sc_imask |= WYN_INT_GENTIMER | WYN_INT_FATAL;
    ops->enable_interrupts(sc);
    for (const row &r : rows) {
        SCOPED_TRACE(r.bits);
        // The deferred handler is not run in this loop, so the status is cleared by hand, and the
        // enable at the end of each pass stands in for its mask write. Running it for the fatal
        // row would ask for a reset.
        sc->sc_intrstatus = 0;
        sim_chip_raise_intr(chip, r.bits);
        EXPECT_EQ(ops->intr(sc), 1);
        EXPECT_EQ(sc->sc_intrstatus, r.bits);
        ops->enable_interrupts(sc);
    }
    sc->sc_intrstatus = 0;
}

} // namespace intr_test
