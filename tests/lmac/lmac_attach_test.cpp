// The lower-MAC device's attach, detach and stop over the simulated chip,
// its operation table, and attach failures at every allocation.
#include <set>
#include <vector>
#include "lmac/dev/wyn_features.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/os_timer.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "tests/lmac/lmac_fixture.h"

namespace {

using LmacAttachTest = LmacTest;

TEST_F(LmacAttachTest, AttachLeavesTheDeviceStoppedWithItsDefaults)
{
    wyn_dev_attach_args args{nullptr, 1, 0};
    ASSERT_EQ(attach(&args), 0);
    ASSERT_NE(sc, nullptr);
    // Attach patches slots in this table, so callers must hold the device's copy and not the
    // shared static one.
    EXPECT_EQ(ops, &sc->sc_ops) << "the glue gets the device's own copy";
    EXPECT_TRUE(sc->sc_flags & WYN_F_INVALID);
    // Compared with the whole mask, so each bit of WYN_F_RADIO_ON must be set; a plain truth test
    // would pass on one bit of several.
    EXPECT_EQ(sc->sc_flags & WYN_F_RADIO_ON, WYN_F_RADIO_ON);
    EXPECT_EQ(sc->sc_opmode, 1u);
    EXPECT_EQ(sc->sc_slottime, 9u);
    for (ULONG s : sc->sc_bslot)
        EXPECT_EQ(s, 255u);
    EXPECT_EQ(sc->sc_rxtimeout[0], 100);
    EXPECT_EQ(sc->sc_rxtimeout[1], 100);
    EXPECT_EQ(sc->sc_rxtimeout[2], 100);
    EXPECT_EQ(sc->sc_rxtimeout[3], 40);
    EXPECT_EQ(sc->sc_config.txpowlimit2G, 63);
    EXPECT_EQ(sc->sc_config.txpowlimit5G, 63);
    EXPECT_EQ(sc->sc_config.cabq_readytime, 80);
    EXPECT_EQ(sc->sc_uapsd_pending, 1);
    EXPECT_EQ(sc->sc_cfg33, 25);
    EXPECT_EQ(sc->sc_cal_interval, 2000u) << "no capability 102: 2000 ms";
    EXPECT_EQ(sc->sc_ep_map[1], sc->sc_bhalq);
    // The equality above would also hold if both sides carried the same negative number, so the
    // queue number is checked by itself.
    EXPECT_GE(sc->sc_bhalq, 0);
    EXPECT_NE(sc->sc_cabq, nullptr);
    EXPECT_EQ(sc->sc_wow->pattern_size, 224u);
    EXPECT_NE(sc->sc_rc, nullptr);
    EXPECT_EQ(sc->sc_wmi, wmi);
    // The chip went down to full sleep and the firmware heard of the attach.
    EXPECT_EQ(sim_htc_power_state(target), 1);
    EXPECT_EQ(sc->sc_pwrsave.state, 1u);
    EXPECT_EQ(sim_htc_attach_notices(target), 1u);
    // The permanent address is the EEPROM's.
    EXPECT_EQ(std::memcmp(sc->sc_hwaddr, sim_eeprom_opts{}.mac, 6), 0);
    // No override address was given here, so the address in use must equal the permanent one.
    EXPECT_EQ(std::memcmp(sc->sc_myaddr, sc->sc_hwaddr, 6), 0);
    EXPECT_GE(channel_lists(), 1) << "the channel list went up";
}

TEST_F(LmacAttachTest, KeyCacheSizeAndReservedDefaultKeys)
{
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(ops->get_keycache_size(sc), 128u);
    // Entries 0 to 3 must read as used and 4 to 127 as free, so a reservation that is one too
    // short or too long shows up at its index.
    for (ULONG n = 0; n < 128; ++n)
        EXPECT_EQ(key_used(n), n < 4) << n;
}

TEST_F(LmacAttachTest, AnOverrideAddressIsProgrammedOnlyWhenLocallyAdministeredUnicast)
{
    // The two low bits of the first octet decide: bit 1 marks a locally administered address, bit
    // 0 a group one, so the octet masked with 3 must give 2. 0x02 gives 2 and is programmed; 0x00
    // gives 0, and 0x03 and 0xff give 3, so these are refused.
    struct {
        UCHAR mac[6];
        bool programmed;
    } cases[] = {
        {{0x02, 0, 0, 0, 0, 1}, true},
        {{0x00, 0x00, 0x5E, 0x00, 0x53, 0x01}, false}, // not locally administered (a documentation address)
        {{0x03, 0, 0, 0, 0, 1}, false},                // group address
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.programmed);
        // The override sits in bytes 4 to 9 of the block and has to be there before attach, which
        // is why each case attaches a new device.
        std::memcpy(regimg + 4, c.mac, 6);
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(std::memcmp(sc->sc_myaddr, c.mac, 6) == 0, c.programmed);
        EXPECT_EQ(std::memcmp(sc->sc_hwaddr, sim_eeprom_opts{}.mac, 6), 0) << "permanent address kept";
        wyn_dev_detach(sc);
        sc = nullptr;
    }
}

TEST_F(LmacAttachTest, TheBlocksCountryWinsOverTheEepromDomain)
{
    const char name[3] = {'P', 'A', 'O'}; // no terminator in the block
    std::memcpy(regimg + 18, name, 3);
    regimg[24] = 1; // country wins
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(sc->sc_config.country_code, 591u);
    wyn_dev_detach(sc);
    sc = nullptr;
    // Byte 24 still holds 1, so this round shows that a block that wins but carries no country
    // string gives code 0, and that nothing of the earlier 591 is kept.
    std::memset(regimg + 18, 0, 3); // no country string: none
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(sc->sc_config.country_code, 0u);
}

TEST_F(LmacAttachTest, AttachThenDetachLeavesNothing)
{
    // Both baselines are taken before the first attach, so whatever the fixture itself holds is
    // not counted as a leak.
    size_t before = plat_mem_outstanding();
    int nodes = defer_nodes();
    // The second round shows that a detach leaves a state from which attach works again and
    // registers the same two nodes.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(defer_nodes(), nodes + 2) << "the receive tasklet and the deferred drain command are registered";
        wyn_dev_detach(sc);
        sc = nullptr;
        EXPECT_EQ(defer_nodes(), nodes);
        EXPECT_EQ(plat_mem_outstanding(), before);
    }
}

// Every allocation of attach fails once in turn: a failed attach reports a
// status, clears both outputs, leaves no block behind and nothing on the OS
// block's deferred-call list (the Common thread must never reach a freed
// device through it).
TEST_F(LmacAttachTest, AFailureAtEveryAllocationUnwindsEverything)
{
    size_t before = plat_mem_outstanding();
    int nodes = defer_nodes();
    std::set<int> statuses;
    // Declared outside the loop because the round that finally succeeds is checked below. The
    // bound of 2000 ends the loop if attach keeps failing.
    int nth = 1;
    for (; nth < 2000; ++nth) {
        plat_fail_at("mem", nth);
        int st = attach();
        // Disarmed before the result is looked at, so a failure that attach did not reach cannot
        // hit a later allocation.
        plat_fail_clear();
        if (st == 0)
            break;
        statuses.insert(st);
        EXPECT_EQ(sc, nullptr);
        EXPECT_EQ(ops, nullptr);
        EXPECT_EQ(defer_nodes(), nodes) << "allocation " << nth;
        // This stops the test where the other checks go on: the baseline is fixed, so one leaked
        // block would make each later round fail too and hide which allocation lost it.
        ASSERT_EQ(plat_mem_outstanding(), before) << "allocation " << nth;
    }
    ASSERT_NE(sc, nullptr) << "attach never got through";
    // Guards against a test that proves nothing: ending at 4 or more means at least three attaches
    // failed first.
    EXPECT_GT(nth, 3);
    // The three statuses come from different stages of attach, so finding them together shows that
    // the failures reached beyond its first allocations.
    EXPECT_TRUE(statuses.count(static_cast<int>(STATUS_INSUFFICIENT_RESOURCES)));
    EXPECT_TRUE(statuses.count(static_cast<int>(STATUS_UNSUCCESSFUL))) << "hardware layer attach";
    EXPECT_TRUE(statuses.count(0x3FFFFFFF)) << "rate control attach";
}

TEST_F(LmacAttachTest, WithoutAnAnsweringChipAttachFailsCleanly)
{
    sim_htc_set_reg_hook(target, nullptr, nullptr);
    size_t before = plat_mem_outstanding();
    EXPECT_EQ(attach(), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sc, nullptr);
    EXPECT_EQ(ops, nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

// ---- The operation table ---------------------------------------------------------------------
void *slot_of(const wyn_dev_ops *t, int n)
{
    // The table is read as an array of pointer-sized slots, so n must stay below
    // WYN_DEV_OPS_SLOTS. With 8-byte pointers slot 3 is bytes 24 to 31. Copying the bytes avoids
    // reading a function pointer member through another pointer type.
    void *p;
    std::memcpy(&p, reinterpret_cast<const char *>(t) + n * sizeof p, sizeof p);
    return p;
}

TEST_F(LmacAttachTest, TheStaticTableLeavesThreeSlotsToAttach)
{
    for (int n = 0; n < WYN_DEV_OPS_SLOTS; ++n)
        EXPECT_EQ(slot_of(&g_wyn_dev_ops, n) == nullptr, n == 3 || n == 44 || n == 49) << n;
    // Filled here with the plain function; attach replaces it in the device's copy with the HTC
    // one.
    EXPECT_EQ(g_wyn_dev_ops.process_uapsd_trigger, &wyn_process_uapsd_trigger);
    EXPECT_STREQ(wyn_dev_op_name(255), "wyn_key_find_by_mac");
    EXPECT_STREQ(wyn_dev_op_name(285), "wyn_return_arg");
    EXPECT_STREQ(wyn_dev_op_name(286), "wyn_set_vap_mask");
    EXPECT_STREQ(wyn_dev_op_name(287), "");
}

TEST_F(LmacAttachTest, TheDeviceCopyHasNoEmptySlotAndTheHtcPatches)
{
    ASSERT_EQ(attach(), 0);
    for (int n = 0; n < WYN_DEV_OPS_SLOTS; ++n)
        EXPECT_NE(slot_of(ops, n), nullptr) << n << " " << wyn_dev_op_name(n);
    EXPECT_EQ(ops->open, &wyn_htc_open);
    EXPECT_EQ(ops->htc_tx_start, &wyn_htc_tx_start);
    EXPECT_EQ(ops->rx_init, &wyn_rx_init);
    EXPECT_EQ(ops->process_uapsd_trigger, &wyn_htc_process_uapsd_trigger);
    // Without status-ring receive the receive slots keep the static functions.
    for (int n : {45, 50, 51, 52})
        EXPECT_EQ(slot_of(ops, n), slot_of(&g_wyn_dev_ops, n)) << n;
    // Everything else is the static table's.
    for (int n = 0; n < WYN_DEV_OPS_SLOTS; ++n) {
        // Slots 3, 44 and 49 are empty in the static table. Slot 180 is filled there but differs
        // in the copy: it is the U-APSD trigger, the one patch that replaces an existing function.
        if (n == 3 || n == 44 || n == 49 || n == 180)
            continue;
        EXPECT_EQ(slot_of(ops, n), slot_of(&g_wyn_dev_ops, n)) << n;
    }
}

TEST_F(LmacAttachTest, TheAntennaSlotsAreBuiltAndAnswerWithoutTheFeature)
{
    ASSERT_EQ(attach(), 0);
    // Emptied after attach so that the search at the end sees just what the slot calls traced.
    plat_dbg_clear();
    // Without diversity or training configured the slots succeed and say so.
    EXPECT_EQ(ops->slow_antdiv_pause(sc), 0);
    EXPECT_EQ(ops->slow_antdiv_resume(sc), 0);
    UCHAR reply[64];
    // A non-zero fill, so the zeros found below must have been written by the call.
    std::memset(reply, 0xAA, sizeof reply);
    EXPECT_EQ(ops->antcfg_get_state(sc, reply, sizeof reply), 24u);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(reply[i], 0) << i;
    // The first byte is 10 and the other fifteen are zero.
    const UCHAR restart[16] = {10};
    EXPECT_EQ(ops->antcfg_event(sc, restart, sizeof restart), 0);
    EXPECT_EQ(ops->antcfg_update(sc, 1), 0);
    for (const auto &t : dbg())
        EXPECT_EQ(t.find("is not built"), std::string::npos) << t;
}

const wyn_hal_channel kChan1{2412, 0xc0, 0};

// ---- Stop ----------------------------------------------------------------------------------------
TEST_F(LmacAttachTest, StopHaltsTheChipAndSleepsIt)
{
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(ops->open(sc, &kChan1, 0), 0);
    EXPECT_FALSE(sc->sc_flags & WYN_F_INVALID);
    EXPECT_EQ(ops->stop(sc), 0);
    EXPECT_TRUE(sc->sc_flags & WYN_F_INVALID);
    EXPECT_EQ(sim_htc_power_state(target), 1);
    // Power-save holds taken on the way must have been given back when stop returns.
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
    // A second stop finds the device stopped already.
    EXPECT_EQ(ops->stop(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
}

TEST_F(LmacAttachTest, AStuckServiceRoutineCountStillHaltsButIsReported)
{
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(ops->open(sc, &kChan1, 0), 0);
    plat_dbg_clear();
    // Stands for a service routine that does not finish, so stop has to wait its full time. The
    // count is dropped right after the call so that nothing later waits on it.
    sc->sc_inuse = 1;
    EXPECT_EQ(ops->stop(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    sc->sc_inuse = 0;
    EXPECT_TRUE(sc->sc_flags & WYN_F_INVALID);
    EXPECT_EQ(sim_htc_power_state(target), 1) << "the chip is halted all the same";
    auto log = plat_errlog_entries();
    // Must hold before log[0] is read; it also shows that the failure is logged once.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    bool traced = false;
    for (auto &t : dbg())
        traced = traced || t.find("sc_inuse count(1) stuck after waiting for 1000 msec") != std::string::npos;
    EXPECT_TRUE(traced);
}

// A running device stops chip reception on the target; a stopped one has
// none to stop and only forgets a receive pass it still owed.
TEST_F(LmacAttachTest, StopStopsReceptionOnlyOnARunningDevice)
{
    // Searches the whole log since the last clear, so the log has to be cleared before each stop
    // that is judged.
    auto stop_recv_sent = [this] {
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id == WMI_STOP_RECV_CMDID)
                return true;
        return false;
    };
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(ops->open(sc, &kChan1, 0), 0);
    sim_htc_clear_logs(target);
    EXPECT_EQ(ops->stop(sc), 0);
    EXPECT_TRUE(stop_recv_sent());

    sim_htc_clear_logs(target);
    // Planted by hand; it must be dropped even though this stop returns an error.
    sc->sc_rx_pending = 1;
    EXPECT_EQ(ops->stop(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(stop_recv_sent());
    EXPECT_EQ(sc->sc_rx_pending, 0);
}

// The extension hook table hears of each device's attach and detach, once.
struct lmac_attach_hook_calls {
    // The pointers are compared and not followed, since the devices are already detached when the
    // lists are checked.
    std::vector<wyn_softc *> attached, detached;
};
// Global because the hooks are lambdas without captures, held as plain function pointers, and so
// cannot reach a test's members.
lmac_attach_hook_calls g_lmac_attach_hook_calls;

// A chip that reports capability 98 has the 600000 ms periodic timer: each
// expiry runs the hardware layer's periodic maintenance (member 151, which
// such a hardware layer supplies), and the timer keeps its period.
TEST_F(LmacAttachTest, ThePeriodicTimerRunsTheHardwareLayersMaintenance)
{
    ASSERT_EQ(attach(), 0);
    // The event, the timer switch and the started state are set by hand, and the drain is called
    // from the test itself, so no Common thread has to run.
    KeInitializeEvent(&osb->CommonThread.Event, SynchronizationEvent, FALSE);
    osb->TimersAccepted = 1;
    osb->OsState |= WYN_OS_STATE_STARTED;
    static int runs;
    // A static is initialised once per process, so the count is set again here for a repeated run.
    runs = 0;
    wyn_hal *h = sc->sc_hal;
    // The array starts at member 141, so member 151 is index 10. The plus turns the lambda into a
    // function pointer, which the cast to the slot type needs.
    h->ops.null141[151 - 141] = reinterpret_cast<wh_slot_fn>(+[](wyn_hal *) { ++runs; });
    sc->sc_flags3 |= WYN_F3_PERIODIC;
    wyn_periodic_timer_start(sc);
    for (int expiry = 1; expiry <= 2; ++expiry) {
        // 599999 ms and then 1 ms make up the 600000 ms period. The first expiry falls at 600000
        // and the second at 1200000, which is reached only if the timer was armed again.
        plat_clock_advance_ms(599999);
        // Drained before the period is up as well, so that an early expiry would be counted and
        // noticed.
        MpCommonThreadDrain(osb, nullptr);
        EXPECT_EQ(runs, expiry - 1) << "not before the period";
        plat_clock_advance_ms(1);
        MpCommonThreadDrain(osb, nullptr);
        EXPECT_EQ(runs, expiry);
    }
    h->ops.null141[151 - 141] = nullptr;
}

TEST_F(LmacAttachTest, TheExtensionHooksFollowTheDevicesLife)
{
    static const wyn_dev_ext_hooks hooks = {
        [](wyn_softc *s) { g_lmac_attach_hook_calls.attached.push_back(s); },
        [](wyn_softc *s) { g_lmac_attach_hook_calls.detached.push_back(s); },
    };
    g_lmac_attach_hook_calls = {};
    g_wyn_dev_ext_hooks = &hooks;
    const int st = attach();
    // Kept because sc is cleared after the detach and the lists are compared with this pointer
    // later.
    wyn_softc *dev = sc;
    if (st == 0) {
        wyn_dev_detach(sc);
        sc = nullptr;
    }
    // Uninstalled before the first ASSERT, which returns from the test when it fails and would
    // leave the table in place for the tests after it. The status is kept in st for the same
    // reason.
    g_wyn_dev_ext_hooks = nullptr;
    ASSERT_EQ(st, 0);
    // Comparing with a one-element list checks the device and the single call together.
    EXPECT_EQ(g_lmac_attach_hook_calls.attached, std::vector<wyn_softc *>{dev});
    EXPECT_EQ(g_lmac_attach_hook_calls.detached, std::vector<wyn_softc *>{dev});

    // Without a table nothing is called.
    g_lmac_attach_hook_calls = {};
    ASSERT_EQ(attach(), 0);
    wyn_dev_detach(sc);
    sc = nullptr;
    EXPECT_TRUE(g_lmac_attach_hook_calls.attached.empty());
    EXPECT_TRUE(g_lmac_attach_hook_calls.detached.empty());
}

TEST_F(LmacAttachTest, StopWithTheRadioOffOnAStoppedDeviceFails)
{
    ASSERT_EQ(attach(), 0);
    sc->sc_flags &= ~WYN_F_SW_RADIO_ON;
    EXPECT_EQ(ops->stop(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    // The test does not set the radio flag again, yet open and the stop after it must succeed.
    EXPECT_EQ(ops->open(sc, &kChan1, 0), 0);
    EXPECT_EQ(ops->stop(sc), 0);
    EXPECT_TRUE(sc->sc_flags & WYN_F_INVALID);
}

} // namespace
