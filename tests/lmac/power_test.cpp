// The chip's power states against the simulated adapter: the request table
// with the state the firmware was told (WMI 36) and the simulated chip's own
// power status, the hold count, network sleep awaiting a beacon, full sleep
// and the next channel change, radio off and on, the bus power-save byte and
// the channel-busy read.
#include <algorithm>
#include <thread>
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/ndis_config.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace {

// Each value names one entry of the operation table. The first three go through calls that respect
// the hold count, the REQ_SET ones through set_ps_state, which does not; their digit is the state
// number: 0 awake, 1 full sleep, 2 network sleep.
enum power_req { REQ_AWAKE, REQ_NETSLEEP, REQ_FULLSLEEP, REQ_SET0, REQ_SET1, REQ_SET2 };
// Bits of sc_imask. Network sleep has TIM set and OOR clear, waking from it the reverse, so the
// checks mask with both bits and compare with one: that proves the other is off.
constexpr ULONG TIM = 0x100, OOR = 0x4000000;

// A power state is read from three sides that have to agree: what the driver records
// (pwrsave_get_state), what the firmware was told (wmi36) and what the simulated chip reports
// (chip_status). A record changed without moving the chip would pass the first check and fail the
// last.
class LmacPowerTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        // Entering full sleep sets this flag, and a channel change made with it set is a full
        // reset. It is cleared here so that a test finding it set knows its own power request did
        // it.
        sc->sc_flags2 &= ~WYN_SC2_FULL_RESET_PENDING;
        ASSERT_EQ(sc->sc_pwrsave.state, 0u);
        ASSERT_EQ(sc->sc_pwrsave.hold_count, 0);
    }

    // Clearing the logs also clears what the firmware refused: report it first.
    void clear()
    {
        for (auto &v : sim_htc_violations(target))
            ADD_FAILURE() << "target: " << v;
        // The qualified name is needed: a plain clear() would call this same function again
        // without end.
        LmacChanTest::clear();
    }

    // Returns what the operation itself returned. The -1 after the switch is reached only by a
    // value outside the enum, and fails the table's check for 0.
    int request(power_req r)
    {
        switch (r) {
        case REQ_AWAKE: return ops->pwrsave_awake(sc);
        case REQ_NETSLEEP: return ops->pwrsave_netsleep(sc);
        case REQ_FULLSLEEP: return ops->pwrsave_fullsleep(sc);
        case REQ_SET0: return ops->set_ps_state(sc, 0);
        case REQ_SET1: return ops->set_ps_state(sc, 1);
        case REQ_SET2: return ops->set_ps_state(sc, 2);
        }
        return -1;
    }

    // The state the firmware was last told since the log was cleared, -1 none.
    int wmi36()
    {
        // The loop does not stop at a match, so the last WMI 36 wins. The payload is two bytes,
        // high byte first: {0x00, 0x02} reads as 2. An entry of another length is skipped and
        // leaves the earlier answer.
        int v = -1;
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id == 36 && r.payload.size() == 2)
                v = r.payload[0] << 8 | r.payload[1];
        return v;
    }
    // The simulated chip's power status: 1 shut down, 2 awake, 3 asleep.
    ULONG chip_status() { return sim_chip_read(chip, 0x7044) & 3; }
    // The chip numbers its status differently from the driver: state 0 is status 2, 1 is 1 and 2
    // is 3. Without the mapping a recorded network sleep, 2, would match a chip that is awake,
    // also 2.
    static ULONG status_of(ULONG state) { return state == 0 ? 2 : state == 1 ? 1 : 3; }
    // A count per command id; the request table takes it before and after a request and compares
    // the difference, so it need not start at zero.
    ULONG wmi_count(USHORT id) { return sim_target_chan_get(tc).count[id]; }
    bool dbg_has(const char *text)
    {
        for (auto &t : dbg())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// ---- The request table --------------------------------------------------------------------------
TEST_F(LmacPowerTest, RequestTable)
{
    // Every row runs the same steps: awake, init, the wakes, the flags, one request, then as many
    // releases as wakes. The state, the restore state and the WMI traffic are judged before the
    // releases, the last column after them.
    struct row {
        const char *name;
        ULONG init;       // state entered first (flags clear)
        int holds;        // wakes taken after it
        power_req req;
        bool no_full, removed, wait_beacon, wmi_intr;
        ULONG state;      // recorded and real after the request
        // Compared only in rows with holds; in the others this number is not looked at.
        ULONG restore;
        int told;         // WMI 36 sent by the request, -1 none
        ULONG masked, unmasked; // WMI 3 and 4 sent by the request
        ULONG after;      // state once the holds are released
    };
    // In "held: full sleep waits for the release" two wakes bring the chip from 2 to 0; the
    // request just changes the restore state to 1 and sends nothing, and the second release enters
    // full sleep. In "held: a pending full sleep wins" the restore state is already 1, and network
    // sleep does not replace it.
    const row rows[] = {
        {"awake to network sleep", 0, 0, REQ_NETSLEEP, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2},
        {"awake to full sleep", 0, 0, REQ_FULLSLEEP, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1},
        {"network sleep to awake", 2, 0, REQ_AWAKE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"network sleep to full sleep", 2, 0, REQ_FULLSLEEP, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1},
        {"full sleep to awake", 1, 0, REQ_AWAKE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"network sleep asked in full sleep", 1, 0, REQ_NETSLEEP, 0, 0, 0, 0, 1, 1, -1, 0, 0, 1},
        {"network sleep set in full sleep", 1, 0, REQ_SET2, 0, 0, 0, 0, 1, 1, -1, 0, 0, 1},
        {"awake asked while awake", 0, 0, REQ_AWAKE, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0},
        {"network sleep awaiting a beacon", 0, 0, REQ_NETSLEEP, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0},
        {"full sleep kept off", 0, 0, REQ_FULLSLEEP, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0},
        {"full sleep kept off, WMI interrupts", 0, 0, REQ_FULLSLEEP, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0},
        {"full sleep, WMI interrupts masked", 0, 0, REQ_FULLSLEEP, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1},
        {"awake from full sleep, unmasked", 1, 0, REQ_AWAKE, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
        {"network sleep on a removed device", 0, 0, REQ_NETSLEEP, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0},
        {"awake on a removed device", 1, 0, REQ_AWAKE, 0, 1, 0, 0, 1, 0, -1, 0, 0, 1},
        {"set awake from network sleep", 2, 0, REQ_SET0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0},
        {"set full sleep", 0, 0, REQ_SET1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1},
        {"held: network sleep waits for the release", 0, 1, REQ_NETSLEEP, 0, 0, 0, 0, 0, 2, -1, 0, 0, 2},
        {"held: a pending full sleep wins", 1, 1, REQ_NETSLEEP, 0, 0, 0, 0, 0, 1, -1, 0, 0, 1},
        {"held: full sleep waits for the release", 2, 2, REQ_FULLSLEEP, 0, 0, 0, 0, 0, 1, -1, 0, 0, 1},
        {"held: awake stays after the release", 1, 1, REQ_AWAKE, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0},
        {"held: set ignores the holds", 0, 1, REQ_SET2, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0},
        {"held: network sleep released awaiting a beacon", 0, 1, REQ_NETSLEEP, 0, 0, 1, 0, 0, 2, -1, 0, 0, 0},
        {"held: full sleep released, WMI interrupts", 0, 1, REQ_FULLSLEEP, 0, 0, 0, 1, 0, 1, -1, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one device, so what an earlier row left set must go before the starting
        // state is entered: the table itself shows that a removed device, an awaited beacon and
        // sc_no_fullsleep can each stop a transition.
        sc->sc_flags &= ~WYN_F_WAIT_BEACON;
        sc->sc_flags2 &= ~(WYN_F2_REMOVED | WYN_SC2_FULL_RESET_PENDING);
        sc->sc_flags3 &= ~WYN_F3_PS_WMI_INTR;
        sc->sc_no_fullsleep = 0;
        // Passing through awake gives each row the same way in, whatever state the previous one
        // ended in. With init 0 the second call asks for the state already held and must still
        // return 0.
        ASSERT_EQ(ops->set_ps_state(sc, 0), 0);
        ASSERT_EQ(ops->set_ps_state(sc, r.init), 0);
        ASSERT_EQ(ops->pwrsave_get_state(sc), static_cast<int>(r.init));
        ASSERT_EQ(chip_status(), status_of(r.init));
        // With init 1 or 2 the first wake already brings the chip to awake and keeps init as the
        // state to return to. This is why was_state is read after the loop: in "held: awake stays
        // after the release" it is 0, not 1.
        for (int i = 0; i < r.holds; ++i)
            wyn_power_wake(sc);
        // The flags go on after the starting state and the wakes, so that they act on the request
        // under test and its releases, not on the set-up.
        if (r.no_full)
            sc->sc_no_fullsleep = 1;
        if (r.removed)
            sc->sc_flags2 |= WYN_F2_REMOVED;
        if (r.wait_beacon)
            sc->sc_flags |= WYN_F_WAIT_BEACON;
        if (r.wmi_intr)
            sc->sc_flags3 |= WYN_F3_PS_WMI_INTR;
        // A row with init 1 has just set this flag by entering full sleep. Cleared again, it shows
        // below whether the request itself did so.
        sc->sc_flags2 &= ~WYN_SC2_FULL_RESET_PENDING;
        const ULONG was_state = sc->sc_pwrsave.state;
        // The set-up sent WMI 36 as well; left in the log, it would be found by wmi36() in a row
        // that expects -1.
        clear();
        const ULONG m3 = wmi_count(3), m4 = wmi_count(4);

        EXPECT_EQ(request(r.req), 0);
        EXPECT_EQ(ops->pwrsave_get_state(sc), static_cast<int>(r.state));
        // A request on a removed device must not reach the chip, so the chip is compared with the
        // state from before the request.
        EXPECT_EQ(chip_status(), status_of(r.removed ? was_state : r.state)) << "the chip's own status";
        EXPECT_EQ(wmi36(), r.told) << "the state the firmware was told";
        if (r.told >= 0) {
            EXPECT_EQ(sim_htc_power_state(target), r.told);
        }
        if (r.holds) {
            EXPECT_EQ(sc->sc_pwrsave.restore_state, r.restore);
        }
        EXPECT_EQ(wmi_count(3) - m3, r.masked) << "WMI 3";
        EXPECT_EQ(wmi_count(4) - m4, r.unmasked) << "WMI 4";
        // Entering full sleep is what sets the flag. "network sleep asked in full sleep" is
        // already in state 1 beforehand, so it is not held to this.
        if (r.state == 1 && was_state != 1) {
            EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
        }
        // The interrupt mask is judged where it has to change: on network sleep and on awake
        // reached from it. Rows that stay awake or wake from full sleep are left out.
        if (r.state == 2 && !r.removed) {
            EXPECT_EQ(sc->sc_imask & (TIM | OOR), TIM) << "network sleep takes the TIM timer's interrupt";
        } else if (r.state == 0 && was_state == 2) {
            EXPECT_EQ(sc->sc_imask & (TIM | OOR), OOR) << "awake takes the TSF out-of-range interrupt";
        }
        if (r.state == 1 && r.wmi_intr) {
            EXPECT_TRUE(sim_target_chan_get(tc).intr_masked);
        }

        // The row's flags are still set here. That is why "held: network sleep released awaiting a
        // beacon" ends awake although its restore state is 2.
        for (int i = 0; i < r.holds; ++i)
            wyn_power_release(sc);
        EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
        EXPECT_EQ(ops->pwrsave_get_state(sc), static_cast<int>(r.after)) << "after the release";
        if (!r.removed) {
            EXPECT_EQ(chip_status(), status_of(r.after));
        }
        if (!r.removed && r.holds && r.after != 0) {
            EXPECT_EQ(sim_htc_power_state(target), r.after);
        }
        sc->sc_flags2 &= ~WYN_F2_REMOVED;
        sc->sc_flags3 &= ~WYN_F3_PS_WMI_INTR;
    }
}

// A network sleep asked while a beacon is awaited is not carried out but remembered as the state
// to return to. The remembered request shows itself only through a wake and release pair, which
// the last two parts use as their probe.
TEST_F(LmacPowerTest, NetworkSleepAwaitingABeaconIsKeptForLater)
{
    sc->sc_flags |= WYN_F_WAIT_BEACON;
    ops->pwrsave_netsleep(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0) << "the chip is awake and so recorded";
    EXPECT_EQ(chip_status(), 2u);
    EXPECT_EQ(wmi36(), -1);

    // The beacon came: the next request really sleeps.
    sc->sc_flags &= ~WYN_F_WAIT_BEACON;
    clear();
    ops->pwrsave_netsleep(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 2);
    EXPECT_EQ(wmi36(), 2);
    EXPECT_EQ(chip_status(), 3u);

    // And a request made while waiting is taken by the next release.
    ops->set_ps_state(sc, 0);
    sc->sc_flags |= WYN_F_WAIT_BEACON;
    ops->pwrsave_netsleep(sc);
    // The flag has to go before the release: with it still set the release would leave the chip
    // awake, as the request table shows.
    sc->sc_flags &= ~WYN_F_WAIT_BEACON;
    clear();
    wyn_power_wake(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
    wyn_power_release(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 2);
    EXPECT_EQ(wmi36(), 2);

    // An awake request drops it.
    ops->set_ps_state(sc, 0);
    sc->sc_flags |= WYN_F_WAIT_BEACON;
    ops->pwrsave_netsleep(sc);
    ops->pwrsave_awake(sc);
    sc->sc_flags &= ~WYN_F_WAIT_BEACON;
    // The same pair that took the remembered request above now ends awake, so the awake request
    // cleared it even though the chip was awake already.
    wyn_power_wake(sc);
    wyn_power_release(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
}

TEST_F(LmacPowerTest, ReceiveThatWillNotStopKeepsTheChipAwake)
{
    // The receive state machine never goes idle.
    sim_chip_set_rx_stuck(chip, false, true);
    sim_chip_set_reg(chip, 0x806c, 0x1f00000);
    clear();
    ops->pwrsave_netsleep(sc);
    // Both settings are undone before the checks, so the second request below meets a receiver
    // that can stop. Its success shows that the refusal left nothing behind that blocks a later
    // sleep.
    sim_chip_set_rx_stuck(chip, false, false);
    sim_chip_set_reg(chip, 0x806c, 0);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
    EXPECT_EQ(chip_status(), 2u);
    EXPECT_EQ(wmi36(), -1);
    EXPECT_EQ(sc->sc_imask & (TIM | OOR), OOR) << "the awake interrupts stay";
    ops->pwrsave_netsleep(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 2);
}

// ---- The hold count -----------------------------------------------------------------------------
TEST_F(LmacPowerTest, NestedHoldsReturnToTheRestoreStateOnce)
{
    ops->pwrsave_fullsleep(sc);
    ASSERT_EQ(chip_status(), 1u);
    wyn_power_wake(sc);
    wyn_power_wake(sc);
    EXPECT_EQ(chip_status(), 2u);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 2);
    wyn_power_release(sc);
    EXPECT_EQ(chip_status(), 2u) << "still held";
    wyn_power_release(sc);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 1);
    EXPECT_EQ(chip_status(), 1u);
    EXPECT_EQ(sim_htc_power_state(target), 1);
}

// Were the count to fall to -1, the next wake would bring it to 0 and the pair would no longer
// balance. The second half therefore runs a normal pair and expects counts of 1 and 0.
TEST_F(LmacPowerTest, AReleaseWithoutItsWakeIsReportedAndTheCountStaysAtZero)
{
    ops->pwrsave_fullsleep(sc);
    plat_dbg_clear();
    wyn_power_release(sc);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
    EXPECT_TRUE(dbg_has("ps count error"));
    EXPECT_EQ(chip_status(), 1u);
    // The next pair still wakes the chip and puts it back.
    wyn_power_wake(sc);
    EXPECT_EQ(chip_status(), 2u);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 1);
    wyn_power_release(sc);
    EXPECT_EQ(chip_status(), 1u);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
}

// The test thread holds the lock while a second thread tries to wake the chip. The simulated clock
// runs out the first wait, and the wake has to report it and wait again: giving up would leave its
// caller without a hold and the chip asleep.
TEST_F(LmacPowerTest, AWakeWhoseLockWaitRunsOutWaitsOnAndWakesTheChip)
{
    ops->pwrsave_fullsleep(sc);
    ASSERT_EQ(OS_SYNC_LOCK(&sc->sc_pwrsave_lock, "test", __LINE__), OS_LOCK_HELD);
    std::thread waker = in_background([&] { wyn_power_wake(sc); });
    // The clock may move only once the waker is parked; a wait begun after the step would not have
    // run out by it.
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(2001);
    // Both results are stored and judged after the unlock and the join, so the waker can finish
    // whichever way they come out. If the message did not appear, the second wait is not looked
    // for.
    const bool timed_out = until([&] { return dbg_has("USB lock time out"); });
    // The message is printed once the first wait has ended: a wait after it is a new one.
    const bool waits_on = timed_out && plat_clock_wait_for_waiters(1, 10000);
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    plat_thread_join(waker);
    EXPECT_TRUE(timed_out) << "the wait never ran out";
    EXPECT_TRUE(waits_on) << "the wake gave up on the lock";
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 1);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
    EXPECT_EQ(chip_status(), 2u) << "the hold woke the chip";
    wyn_power_release(sc);
    EXPECT_EQ(chip_status(), 1u);
}

// ---- Full sleep and the next channel change -----------------------------------------------------
TEST_F(LmacPowerTest, FullSleepMakesTheNextChannelChangeAFullReset)
{
    ASSERT_EQ(wyn_set_channel(sc, &ch6, 0, 0), 0);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_TRUE(resets[0]) << "a fast change while awake";
    ops->pwrsave_fullsleep(sc);
    EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
    clear();
    ASSERT_EQ(wyn_set_channel(sc, &ch1, 0, 0), 0);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_FALSE(resets[0]) << "after full sleep the chip is reset fully";
    EXPECT_EQ(ops->pwrsave_get_state(sc), 1) << "the channel change held the chip awake only for itself";
    EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING) << "back in full sleep: the next is full again";
    EXPECT_EQ(sim_chip_channel(chip), 2412);
}

// ---- Radio off and on ---------------------------------------------------------------------------
TEST_F(LmacPowerTest, RadioOffAndOn)
{
    // off_mask is the interrupt mask expected in the chip while the radio is off: nothing without
    // the radio switch, and 0x81000000 left on with it.
    struct {
        bool rfkill;
        ULONG off_mask;
    } cases[] = {{false, 0}, {true, 0x81000000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.rfkill ? "radio switch interrupt" : "no radio switch interrupt");
        if (c.rfkill)
            sc->sc_flags |= WYN_F_RFKILL;
        else
            sc->sc_flags &= ~WYN_F_RFKILL;
        // Kept from before radio off, because radio on has to bring back exactly this mask.
        const ULONG imask = sc->sc_imask;
        clear();
        EXPECT_EQ(ops->radio_disable(sc), 0);
        // The transmit drain tells the firmware to drain, then radio off
        // drains once more after stopping the transmit pipe.
        std::vector<USHORT> expect_off = {12, 12, 14, 7};
        EXPECT_EQ(wmi_ids(), expect_off) << "drain, drain, stop receive, queues back on";
        EXPECT_EQ(payload_of(7), (std::vector<UCHAR>{0, 0}));
        EXPECT_EQ(resets.size(), 1u);
        // A failed EXPECT goes on, so the guard keeps an empty list from being indexed.
        if (!resets.empty()) {
            EXPECT_FALSE(resets[0]) << "not a fast change";
        }
        EXPECT_EQ(ops->pwrsave_get_state(sc), 1);
        EXPECT_EQ(sim_htc_power_state(target), 1);
        EXPECT_EQ(chip_status(), 1u);
        // Radio off resets the chip and moves its power state; a zero in both counters shows that
        // whatever it raised on the way was lowered again. The second pass of the loop relies on
        // this.
        EXPECT_EQ(sc->sc_in_reset, 0);
        EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
        EXPECT_EQ(sc->sc_hal->ops.wh_get_interrupts(sc->sc_hal), c.off_mask);
        EXPECT_FALSE(tx_pipe_stopped());
        EXPECT_FALSE(sim_target_chan_get(tc).receiving);

        clear();
        EXPECT_EQ(ops->radio_enable(sc), 0);
        // Only the presence of WMI 13 is checked, unlike the exact sequence demanded for radio
        // off, so other commands may surround it.
        auto on = wmi_ids();
        EXPECT_NE(std::find(on.begin(), on.end(), 13), on.end()) << "receive started";
        EXPECT_EQ(resets.size(), 1u);
        EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
        EXPECT_EQ(sim_htc_power_state(target), 0);
        EXPECT_EQ(chip_status(), 2u);
        EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
        EXPECT_EQ(sc->sc_in_reset, 0);
        EXPECT_EQ(sc->sc_hal->ops.wh_get_interrupts(sc->sc_hal), imask) << "interrupts back";
        EXPECT_TRUE(sim_target_chan_get(tc).receiving);
        EXPECT_FALSE(tx_pipe_stopped());
        EXPECT_EQ(sim_chip_channel(chip), 2412);
    }
}

// The radio calls report failure and must do so before any command or reset goes out. The power
// request differs: it returns 0 and leaves the recorded state at awake.
TEST_F(LmacPowerTest, RadioOnAndOffRefuseAnInvalidDevice)
{
    ops->set_invalid(sc);
    clear();
    EXPECT_EQ(ops->radio_disable(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ops->radio_enable(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_TRUE(wmi_ids().empty());
    EXPECT_TRUE(resets.empty());
    // A removed device's power requests change nothing and still return.
    EXPECT_EQ(ops->pwrsave_fullsleep(sc), 0);
    EXPECT_EQ(ops->pwrsave_get_state(sc), 0);
    sc->sc_flags &= ~WYN_F_INVALID;
    sc->sc_flags2 &= ~WYN_F2_REMOVED;
}

// ---- Bus power save -----------------------------------------------------------------------------
TEST_F(LmacPowerTest, BusPowerSaveByte)
{
    use_cap_table();
    struct {
        const char *name;
        UCHAR enable;
        bool cap111, cap29, cap29_1;
        ULONG on;
        UCHAR offset;
        UCHAR start, end;
    } cases[] = {
        {"not enabled", 0, true, true, true, 1, 0, 0x03, 0x03},
        {"bit 7", 1, true, true, false, 1, 0, 0x03, 0x83},
        {"value on", 1, false, true, true, 1, 0, 0x03, 0x06},
        {"value off", 1, false, true, true, 0, 0, 0x07, 0x04},
        {"both", 1, true, true, true, 1, 0, 0x01, 0x86},
        {"no capability 29", 1, true, false, true, 1, 0, 0x03, 0x03},
        {"own offset", 1, true, true, false, 1, 0x40, 0x00, 0x80},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        caps().clear();
        if (c.cap111)
            set_cap(111, 1);
        if (c.cap29)
            set_cap(29, 1);
        if (c.cap29_1)
            set_cap(29, 1, 1);
        UCHAR space[0x100] = {};
        // A configured offset of 0 stands for the default place, 0x70; "own offset" moves the byte
        // to 0x40.
        const ULONG at = c.offset ? c.offset : 0x70;
        space[at] = c.start;
        plat_bus_config_set(space, sizeof space);
        sc->sc_bus_pwrsave_enable = c.enable;
        sc->sc_bus_pwrsave_value = 0x06;
        sc->sc_bus_pwrsave_offset = c.offset;
        wyn_bus_pwrsave_config(sc, c.on);
        UCHAR got = 0;
        EXPECT_EQ(NdisMGetBusData(osb->AdapterHandle, PCI_WHICHSPACE_CONFIG, &got, at, 1), 1u);
        EXPECT_EQ(got, c.end);
    }
    sc->sc_bus_pwrsave_enable = 0;
    plat_bus_config_clear();
}

// ---- Channel busy -------------------------------------------------------------------------------
// The reading is the extension channel's busy share of the cycles (the
// channel-width manager's busy test), not the control channel's.
TEST_F(LmacPowerTest, ChannelBusyOnlyWhileAwake)
{
    sim_chip_set_cycle_load(chip, 10, 20, 40, 30);
    EXPECT_EQ(ops->get_hw_state(sc), -1) << "no reading before: none available";
    plat_clock_advance_ms(10);
    const int busy = ops->get_hw_state(sc);
    EXPECT_GE(busy, 29);
    EXPECT_LE(busy, 31);
    sc->sc_hal->ops.wh_get_chan_busy = nullptr;
    EXPECT_EQ(ops->get_hw_state(sc), -1) << "255, not available, as a signed byte";
    ops->pwrsave_netsleep(sc);
    EXPECT_EQ(ops->get_hw_state(sc), -1) << "network sleep";
    ops->pwrsave_fullsleep(sc);
    EXPECT_EQ(ops->get_hw_state(sc), -1) << "full sleep";
}

// ---- The firmware's side ------------------------------------------------------------------------
TEST_F(LmacPowerTest, TheFirmwareRefusesAMalformedPowerState)
{
    // This test provokes refusals on purpose, so the fixture must not expect a clean target. For
    // the same reason the loop empties the logs directly: clear() would report each refusal as a
    // failure.
    expect_clean_target_ = false;
    struct {
        std::vector<UCHAR> payload;
        bool refused;
        // The firmware's state after the row. A refused payload leaves the previous state, so the
        // order of the rows matters: the four refused ones still show the 2 set by the first, and
        // the last moves it to 1. Refused are the values 3 and 256 and the lengths of one and
        // three bytes.
        int state;
    } cases[] = {{{0x00, 0x02}, false, 2}, {{0x00, 0x03}, true, 2}, {{0x01, 0x00}, true, 2},
                 {{0x00}, true, 2},        {{0x00, 0x00, 0x01}, true, 2}, {{0x00, 0x01}, false, 1}};
    for (auto &c : cases) {
        sim_htc_clear_logs(target);
        UCHAR reply[4];
        // Sent straight through WMI, past the driver's power code, which would not build such
        // payloads from its three states.
        wmi_cmd(wmi, 36, c.payload.data(), static_cast<ULONG>(c.payload.size()), reply, sizeof reply, 100);
        EXPECT_EQ(!sim_htc_violations(target).empty(), c.refused) << c.payload.size() << " bytes";
        EXPECT_EQ(sim_htc_power_state(target), c.state);
    }
    sim_htc_clear_logs(target);
}

} // namespace
