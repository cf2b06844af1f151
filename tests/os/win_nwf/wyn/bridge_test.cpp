// The bridge device: creation, attach over the simulated chip and its
// failure, start and stop with and without wake-on-WLAN, the fixed rate,
// the multicast hash and the interface settings.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "hal/hal_fixture.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "support/platform_fixture.h"
#include "umac/wyn_glue.h"

namespace {

// Fixture that owns an adapter, the bridge device under test and, where needed, a lower device of
// its own. A test calls create() first and then picks one of two setups: wyn_hw_attach over a
// simulated chip, or fake_lower(), which hooks the member sc under the bridge. TearDown has to
// undo whichever of the two was used, and also copes with tests that created no device at all.
class BridgeTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // The empty parentheses value-initialise the adapter. MulticastHashVectors relies on this:
        // it asks for a filter before it sets a count and expects an empty list.
        ad = new MP_ADAPTER();
        // The handle is just the address of a member byte. Tests compare it by identity, so it
        // needs a stable, non-null address and no content.
        ad->MiniportAdapterHandle = &handle_;
        // The lock has to exist before the interface-settings test, where the bitmaps are read
        // under it at PASSIVE_LEVEL.
        OS_RWLOCK_INIT(&ad->NetifSettingsLock);
    }
    void TearDown() override
    {
        if (dev) {
            // After fake_lower the lower device is a member of this fixture, not something attach
            // produced, so it is unhooked before detach can release it. A device that came from a
            // real attach stays in place for detach to take down.
            dev->sc_dev = own_sc_ ? nullptr : dev->sc_dev;
            // This runs for devices that were never attached, and a second time for the attach
            // test, which has already detached. Detach must therefore accept a device with no
            // lower MAC behind it.
            wyn_hw_detach(dev);
            wyn_hw_free_device(dev);
        }
        // The link is cut before the chip is destroyed, so that it does not go on referring to a
        // dead chip. Tests that attached no chip pass through here too.
        link.detach();
        if (chip)
            sim_chip_destroy(chip);
        // The adapter goes last because the device's OS block holds a pointer to it.
        delete ad;
        PlatformTest::TearDown();
    }

    // A failing ASSERT inside this helper returns from the helper alone. The test body that called
    // it carries on, with dev still null.
    void create()
    {
        ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad), STATUS_SUCCESS);
        ad->HwDevice = dev;
    }

    // The device open without a chip behind it: counted only.
    static int fake_open(wyn_softc *s, const wyn_hal_channel *, UCHAR)
    {
        s->sc_running = 1;
        // Tests tell one open from two by this counter. The stop counter needs no such hook,
        // because fake_lower leaves the stop operation as the global table has it.
        s->sc_opens++;
        s->sc_flags &= ~WYN_F_INVALID;
        return 0;
    }

    // A lower MAC device of our own, driven through the real operation table
    // as attach patches it.
    void fake_lower()
    {
        // Tells TearDown that sc_dev points into the fixture. Without it, detach would be handed a
        // member object to tear down.
        own_sc_ = true;
        dev->sc_dev = &sc;
        // The table is copied before it is changed, so the replaced open stays inside this fixture
        // and g_wyn_dev_ops is the same for the next test. A test that wants another hook must set
        // it after this call, since the copy overwrites the whole of lower_ops.
        lower_ops = g_wyn_dev_ops;
        lower_ops.open = &fake_open;
        dev->sc_ops = &lower_ops;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *dev = nullptr;
    wyn_softc sc{};
    wyn_dev_ops lower_ops{};
    sim_chip *chip = nullptr;
    hal_chip_link link;
    MP_REG_INFO reg{};

private:
    char handle_ = 0;
    // Set by fake_lower, read by TearDown.
    bool own_sc_ = false;
};

// ---- Creation ----------------------------------------------------------------------------------
TEST_F(BridgeTest, CreationZeroesTheDeviceAndBindsTheBlock)
{
    create();
    wyn_hw_os_block *osb = dev->os_block;
    ASSERT_NE(osb, nullptr);
    EXPECT_EQ(osb->AdapterHandle, ad->MiniportAdapterHandle);
    EXPECT_EQ(osb->Adapter, ad);
    // Reads the block through a handle pointer, so the adapter handle has to remain the first
    // member. A field added in front of it breaks this check.
    EXPECT_EQ(*reinterpret_cast<NDIS_HANDLE *>(osb), ad->MiniportAdapterHandle) << "first word";
    EXPECT_EQ(dev->sc_dev, nullptr);
    EXPECT_EQ(dev->started, 0);
    EXPECT_EQ(osb->WmiHandle, nullptr);
    EXPECT_EQ(wyn_hw_get_dev(dev), dev);
    // Creation makes at least two allocations under this tag, which is why the next test fails the
    // first one and then the second.
    EXPECT_GE(plat_mem_outstanding_tag(POOL_TAG("WynH")), 2u);
}

TEST_F(BridgeTest, CreationWithoutMemoryLeavesNothing)
{
    // With 1 nothing has been allocated yet when the failure comes. With 2 the first allocation
    // has already succeeded and has to be given back, which the outstanding count checks.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        // A non-null start value that is not dereferenced. Finding null afterwards proves that the
        // failing call wrote the pointer itself.
        wyn_hw_device *d = reinterpret_cast<wyn_hw_device *>(0x1);
        size_t before = plat_mem_outstanding();
        plat_fail_at("mem", nth);
        EXPECT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &d, ad), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(plat_mem_outstanding(), before);
        plat_fail_clear();
    }
}

// ---- Attach -------------------------------------------------------------------------------------
TEST_F(BridgeTest, AFailedAttachIsLoggedAndUnwound)
{
    create();
    // Counted after create(), so the device and its OS block belong to the baseline and only what
    // the failed attach leaves behind would show.
    size_t before = plat_mem_outstanding();
    // No chip answers: the hardware layer cannot attach.
    NTSTATUS st = wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3);
    EXPECT_NE(st, STATUS_SUCCESS);
    auto log = plat_errlog_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].handle, ad->MiniportAdapterHandle);
    EXPECT_EQ(log[0].code, 0xC000138Bu);
    EXPECT_TRUE(log[0].values.empty());
    EXPECT_EQ(dev->sc_dev, nullptr);
    EXPECT_EQ(dev->hal_mh, nullptr);
    EXPECT_EQ(dev->os_block->HalMemHandle, nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before) << "nothing of the failed attach stays";
}

TEST_F(BridgeTest, AttachOverTheSimulatedChipAndDetach)
{
    create();
    chip = sim_chip_create(sim_chip_config{});
    sim_eeprom_opts opts;
    sim_chip_load_eeprom(chip, sim_eeprom_build(opts));
    sim_chip_set_eeprom_busy(chip, 0);
    link.attach(chip);
    // With the bus adjustment enabled the probe reads one byte and goes on.
    reg.Group4[MP_REG4_BUS_CONFIG_ADJUST] = 1;
    std::memset(reg.Group4 + 28, 0xff, 8); // every wireless mode
    const UCHAR config[0x61] = {};
    plat_bus_config_set(config, sizeof config);
    // Taken once the chip, its EEPROM and the bus configuration are in place, so the balance at
    // the end covers attach, the address calls and detach.
    size_t before = plat_mem_outstanding();

    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    wyn_hw_os_block *osb = dev->os_block;
    ASSERT_NE(dev->sc_dev, nullptr);
    // Compares addresses, not contents: the bridge must point at the table inside the lower
    // device, so that patching it leaves the global table alone.
    EXPECT_EQ(dev->sc_ops, &dev->sc_dev->sc_ops) << "the device's own copy";
    EXPECT_EQ(dev->ic.ic_osdev, osb);
    EXPECT_EQ(osb->IdWords[1], 0x23);
    EXPECT_NE(dev->hal_mh, nullptr);
    EXPECT_EQ(osb->HalMemHandle, dev->hal_mh);
    EXPECT_EQ(dev->sc_dev->sc_osdev, osb);
    EXPECT_EQ(std::memcmp(dev->sc_dev->sc_hwaddr, opts.mac, 6), 0);
    EXPECT_TRUE(plat_errlog_entries().empty());

    // Port addresses: the adapter's own first, then locally administered ones.
    ULONG a[2], b[2];
    ASSERT_EQ(wyn_hw_alloc_mac_addr(dev, a), STATUS_SUCCESS);
    ASSERT_EQ(wyn_hw_alloc_mac_addr(dev, b), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a, opts.mac, 6), 0);
    // Bit 0x02 of the first octet marks a locally administered address, which keeps the second
    // port's address apart from the adapter's burnt-in one.
    EXPECT_EQ(reinterpret_cast<UCHAR *>(b)[0] & 0x02, 0x02);
    // The buffer is two ULONGs, eight bytes, for a six-byte address. It was not initialised here,
    // so zeros in bytes 6 and 7 must come from the call.
    EXPECT_EQ(reinterpret_cast<UCHAR *>(a)[6] | reinterpret_cast<UCHAR *>(a)[7], 0) << "zeroed first";
    EXPECT_NE(std::memcmp(a, b, 6), 0);
    // The buffer is read again below to compare it with the next address handed out, so returning
    // an address must leave its bytes in place.
    wyn_hw_free_mac_addr(dev, a);
    ULONG c[2];
    ASSERT_EQ(wyn_hw_alloc_mac_addr(dev, c), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a, c, 6), 0) << "a returned address is handed out again";

    // The addresses in b and c are still handed out at this point. The memory balance below has to
    // hold all the same.
    wyn_hw_detach(dev);
    EXPECT_EQ(dev->sc_dev, nullptr);
    EXPECT_EQ(dev->sc_ops, nullptr);
    EXPECT_EQ(dev->hal_mh, nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

TEST_F(BridgeTest, NoAddressWithoutAnAllocator)
{
    create();
    // All ones on entry, so the zero result shows that the call clears the buffer even though it
    // then fails.
    ULONG mac[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(wyn_hw_alloc_mac_addr(dev, mac), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(mac[0] | mac[1], 0u);
}

// ---- Start and stop ------------------------------------------------------------------------------
int bridge_arm_ok(wyn_softc *, int) { return 0; }

TEST_F(BridgeTest, StartAfterAWakeStopWakesStopsAndOpensAgain)
{
    create();
    fake_lower();
    // Has to follow fake_lower, which overwrites the whole table. Because the device points at
    // lower_ops, the change takes effect at once.
    lower_ops.set_wow_enable = &bridge_arm_ok;
    sc.sc_flags2 |= WYN_F2_WOW_CAPABLE | WYN_F2_OPT0; // wake on WLAN supported and enabled
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(dev->started, 1);
    EXPECT_EQ(sc.sc_opens, 1u);
    EXPECT_EQ(sc.sc_rfkill_poll, 1);

    // A leftover radio-switch event, set by hand so that the test can see the stop clear it.
    dev->rfkill_event = 1;
    wyn_hw_stop(dev, 1);
    EXPECT_EQ(dev->wow_sleep, 1);
    EXPECT_EQ(wyn_hw_is_wow_asleep(dev), 1);
    // The MAC layers ask through the service table, which must give the same answer as the direct
    // call.
    EXPECT_EQ(g_wyn_os_services.is_wow_asleep(dev), 1);
    EXPECT_EQ(dev->started, 1) << "asleep, still open";
    EXPECT_EQ(dev->rfkill_event, 0);
    EXPECT_EQ(sc.sc_stops, 0u);

    // Starting an armed device takes three steps: wake the chip, stop it, open it again. The
    // counters after it show one wake-up, one stop and a second open.
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_wow_wakeups, 1u);
    EXPECT_EQ(sc.sc_stops, 1u);
    EXPECT_EQ(sc.sc_opens, 2u) << "the open ran although the started flag was 1";
    EXPECT_EQ(sc.sc_flags2 & WYN_F2_WOW_SLEEP, 0u) << "no longer armed";
    EXPECT_EQ(dev->wow_sleep, 0);
    EXPECT_EQ(dev->started, 1);
}

// A chip that refuses to be armed is not asleep: the device stops as it
// does without wake, and the next start opens it without a wake-up.
TEST_F(BridgeTest, ARefusedArmingIsAnOrdinaryStop)
{
    create();
    fake_lower();
    // Both wake flags are set, as in the test before, but the arming operation is left as the
    // copied table has it. The refusal therefore comes from the lower MAC, not from a missing
    // setting.
    sc.sc_flags2 |= WYN_F2_WOW_CAPABLE | WYN_F2_OPT0;
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    wyn_hw_stop(dev, 1);
    // This lower MAC has no chip to arm: the arming is asked for and refused.
    EXPECT_EQ(sc.sc_flags2 & WYN_F2_WOW_SLEEP, 0u);
    EXPECT_EQ(dev->wow_sleep, 0);
    EXPECT_EQ(wyn_hw_is_wow_asleep(dev), 0);
    EXPECT_EQ(sc.sc_stops, 1u);
    EXPECT_EQ(dev->started, 0);
    EXPECT_EQ(sc.sc_rfkill_poll, 0);
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_wow_wakeups, 0u);
    EXPECT_EQ(sc.sc_opens, 2u);
}

TEST_F(BridgeTest, StopWithWakeButWakeOnWlanOffIsAnOrdinaryStop)
{
    create();
    fake_lower();
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    dev->rfkill_event = 1;
    // The caller asks for wake with the 1, but neither wake flag is set on the lower device. The
    // request alone must not put the device to sleep.
    wyn_hw_stop(dev, 1);
    EXPECT_EQ(sc.sc_stops, 1u);
    EXPECT_EQ(sc.sc_rfkill_poll, 0);
    EXPECT_EQ(dev->started, 0);
    EXPECT_EQ(dev->wow_sleep, 0);
    EXPECT_EQ(dev->rfkill_event, 0);
    wyn_hw_stop_no_wake(dev); // stopped already: nothing more
    EXPECT_EQ(sc.sc_stops, 1u);
}

TEST_F(BridgeTest, AFailedOpenIsReturnedWithoutPollingOrRate)
{
    create();
    fake_lower();
    // A second table whose open fails, so the fixture's own copy stays as it was.
    wyn_dev_ops ops = lower_ops;
    ops.open = [](wyn_softc *, const wyn_hal_channel *, UCHAR) { return static_cast<int>(STATUS_UNSUCCESSFUL); };
    dev->sc_ops = &ops;
    dev->ic.ic_auto_rate = 0;
    // Code 0x85 would program index 18 if the rate step ran. The index still being 0 afterwards
    // shows that the failed open ended the start before that step.
    dev->ic.ic_fixed_rate = 0x85;
    EXPECT_EQ(wyn_hw_start(dev, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sc.sc_rfkill_poll, 0);
    EXPECT_EQ(sc.sc_fixed_rate_index, 0u);
    EXPECT_EQ(dev->started, 0);
}

TEST_F(BridgeTest, ConcurrentStartsOpenOnceAndStopsStopOnce)
{
    create();
    fake_lower();
    // Four starts race for the device. Whichever wins opens it, and the others find it either
    // opening or open, so the count is 1 for every interleaving.
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i)
        t.emplace_back([this] { wyn_hw_start(dev, 0); });
    // All threads are joined before the counter is read and before the vector is cleared, since
    // destroying a joinable std::thread ends the process.
    for (auto &x : t)
        plat_thread_join(x);
    EXPECT_EQ(sc.sc_opens, 1u);
    t.clear();
    for (int i = 0; i < 4; ++i)
        t.emplace_back([this] { wyn_hw_stop(dev, 0); });
    for (auto &x : t)
        plat_thread_join(x);
    EXPECT_EQ(sc.sc_stops, 1u);
}

// A lower-MAC open or stop whose first call holds on until the test lets
// it go; later calls pass.
struct held_call {
    // Guards both flags below. They are written and tested under it, so a notification cannot slip
    // in between a test and its wait.
    std::mutex m;
    plat_cond cv;
    bool entered = false, released = false;
    // The operation table holds plain function pointers, so a hook can capture nothing and finds
    // its object through this static instead. It returns a reference so that a test can set the
    // pointer, and must set it back to null before the object leaves its scope.
    static held_call *&current()
    {
        static held_call *h = nullptr;
        return h;
    }
    // The first caller records that it has arrived, wakes wait_entered and then blocks until
    // release. A later caller sees entered already set and returns at once, so the same hook can
    // stay installed for the rest of the test.
    void hold()
    {
        std::unique_lock<std::mutex> g(m);
        if (entered)
            return;
        entered = true;
        plat_cond_notify_all(&cv);
        plat_cond_wait(&cv, g, [this] { return released; }, "the test's release");
    }
    // Hands back the result of the wait, so a hook that is not reached shows as false and the
    // caller can fail with its own message.
    bool wait_entered()
    {
        std::unique_lock<std::mutex> g(m);
        return plat_cond_wait(&cv, g, [this] { return entered; }, "the held call");
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        plat_cond_notify_all(&cv);
    }
};

// While one start opens the device, another start and a stop leave it to
// that one: no radio-switch polling, no rate and no stop before it is open.
TEST_F(BridgeTest, AStartOrStopBesideAnOpenUnderWayLeavesTheDeviceToIt)
{
    create();
    fake_lower();
    held_call held;
    // Must be set before the thread starts, because the hook reads it from that thread.
    held_call::current() = &held;
    wyn_dev_ops ops = lower_ops;
    ops.open = [](wyn_softc *s, const wyn_hal_channel *c, UCHAR arg) {
        held_call::current()->hold();
        return fake_open(s, c, arg);
    };
    dev->sc_ops = &ops;
    dev->ic.ic_auto_rate = 0;
    dev->ic.ic_fixed_rate = 0x85;
    // Starts as pending, so the success checked at the end must have been stored by the opener
    // thread.
    NTSTATUS first = STATUS_PENDING;
    std::thread opener([&] { first = wyn_hw_start(dev, 0); });
    ASSERT_TRUE(held.wait_entered()) << "the first start never reached the open";

    // A start beside an open reports success although the device is not open yet. Beside a stop,
    // as in the next test, it is refused.
    EXPECT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    wyn_hw_stop(dev, 0);
    EXPECT_EQ(sc.sc_rfkill_poll, 0);
    EXPECT_EQ(sc.sc_fixed_rate_index, 0u);
    EXPECT_EQ(sc.sc_stops, 0u);
    EXPECT_EQ(dev->started, WYN_GLUE_OPENING);

    held.release();
    // Joining makes the other thread's write to first visible, so the value may be read only after
    // this.
    plat_thread_join(opener);
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_opens, 1u);
    EXPECT_EQ(sc.sc_rfkill_poll, 1);
    EXPECT_EQ(sc.sc_fixed_rate_index, 18u);
    EXPECT_EQ(dev->started, 1);
    held_call::current() = nullptr;
}

// While one stop stops the device, a start is refused rather than opening
// beside the stop, and another stop does nothing.
TEST_F(BridgeTest, AStartBesideAStopUnderWayIsRefused)
{
    create();
    fake_lower();
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    held_call held;
    held_call::current() = &held;
    wyn_dev_ops ops = lower_ops;
    // Holds the call and then runs the real wyn_stop, so the stop counter moves only once the test
    // has released it.
    ops.stop = [](wyn_softc *s) {
        held_call::current()->hold();
        return wyn_stop(s);
    };
    dev->sc_ops = &ops;
    std::thread stopper([&] { wyn_hw_stop(dev, 0); });
    ASSERT_TRUE(held.wait_entered()) << "the stop never reached the lower MAC";

    EXPECT_EQ(wyn_hw_start(dev, 0), STATUS_UNSUCCESSFUL);
    wyn_hw_stop(dev, 0);
    EXPECT_EQ(sc.sc_opens, 1u);
    EXPECT_EQ(dev->started, WYN_GLUE_STOPPING);

    held.release();
    plat_thread_join(stopper);
    EXPECT_EQ(sc.sc_stops, 1u);
    EXPECT_EQ(sc.sc_rfkill_poll, 0);
    EXPECT_EQ(dev->started, 0);
    // The held object has been entered once already, so any further call through the hook passes
    // straight on.
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS) << "once stopped it starts again";
    EXPECT_EQ(sc.sc_opens, 2u);
    held_call::current() = nullptr;
}

TEST_F(BridgeTest, FixedRateCodesMapToTheirIndexes)
{
    struct Row {
        UCHAR code;
        ULONG index;
    };
    // From 0x80 to 0x8F the index is the code minus 0x80 plus 13: 0x85 gives 5 + 13 = 18 and 0x8F
    // gives 28. The neighbours 0x7F and 0x90 check both edges of that run. Index 0 stands for a
    // code without an entry.
    const Row rows[] = {{0x1B, 1},  {0x1A, 2},  {0x19, 3},  {0x18, 4},  {0x0B, 5},  {0x0F, 6},
                        {0x0A, 7},  {0x0E, 8},  {0x09, 9},  {0x0D, 10}, {0x08, 11}, {0x0C, 12},
                        {0x80, 13}, {0x85, 18}, {0x8F, 28}, {0x90, 0},  {0x7F, 0},  {0x10, 0},
                        {0x00, 0},  {0xFF, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(wyn_hw_rate_index(r.code), r.index) << std::hex << int(r.code);

    create();
    fake_lower();
    dev->ic.ic_auto_rate = 1;
    dev->ic.ic_fixed_rate = 0x85;
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_fixed_rate_index, 0u) << "auto rate programs nothing";
    wyn_hw_stop(dev, 0);
    dev->ic.ic_auto_rate = 0;
    dev->ic.ic_fixed_rate = 0x1285; // only the low byte is the code
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_fixed_rate_index, 18u);
    wyn_hw_stop(dev, 0);
    // The 18 from the previous start would still be there, and the check below could not tell it
    // from a newly programmed value.
    sc.sc_fixed_rate_index = 0;
    dev->ic.ic_fixed_rate = 0x42;
    ASSERT_EQ(wyn_hw_start(dev, 0), STATUS_SUCCESS);
    EXPECT_EQ(sc.sc_fixed_rate_index, 0u) << "a code outside the table programs nothing";
}

// ---- The services the MAC layers ask for ----------------------------------------------------------
TEST_F(BridgeTest, MulticastHashVectors)
{
    create();
    struct Row {
        UCHAR mac[6];
        ULONG word, bit;
    };
    // Word and bit together name one of 64 filter positions. The first row is word 1, bit 6, so
    // the filter is expected to be 0 and 0x40.
    const Row rows[] = {{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 1, 6},
                        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 1, 12},
                        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0}};
    // Filled with ones so that an empty list has to clear both words, not just leave them alone.
    ULONG f[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(wyn_hw_get_mcast_filter(dev, f), 0u);
    EXPECT_EQ(f[0] | f[1], 0u) << "an empty list gives an empty filter";
    for (const Row &r : rows) {
        ad->MulticastAddressCount = 1;
        std::memcpy(ad->MulticastAddressList[0], r.mac, 6);
        ASSERT_EQ(g_wyn_os_services.mcast_filter(dev, f), 1u);
        EXPECT_EQ(f[r.word], 1u << r.bit);
        EXPECT_EQ(f[1 - r.word], 0u);
    }
    ad->MulticastAddressCount = 3;
    for (int i = 0; i < 3; ++i)
        std::memcpy(ad->MulticastAddressList[i], rows[i].mac, 6);
    // The return value is the number of addresses hashed, while the filter is the OR of their
    // bits: 0x1 in word 0 and 0x40 + 0x1000 = 0x1040 in word 1.
    ASSERT_EQ(wyn_hw_get_mcast_filter(dev, f), 3u);
    EXPECT_EQ(f[0], 1u);
    EXPECT_EQ(f[1], (1u << 6) | (1u << 12));
}

TEST_F(BridgeTest, TheHashReadsOnlyTheAddressBytes)
{
    create();
    ad->MulticastAddressCount = 1;
    const UCHAR mac[6] = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
    std::memcpy(ad->MulticastAddressList[0], mac, 6);
    ULONG a[2], b[2];
    for (UCHAR next : {UCHAR(0x00), UCHAR(0xFF)}) {
        // The list is one contiguous array, so the next entry's first byte lies right behind the
        // six hashed ones. A four-byte read starting at offset 3 would cover bytes 3 to 6 and pick
        // it up, and the two filters would differ.
        ad->MulticastAddressList[1][0] = next; // the byte after the address
        wyn_hw_get_mcast_filter(dev, next ? b : a);
    }
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    // A count beyond the list's 32 entries reads no further.
    ad->MulticastAddressCount = 1000;
    EXPECT_EQ(wyn_hw_get_mcast_filter(dev, a), MP_MAX_MCAST_LIST);
}

TEST_F(BridgeTest, InterfaceSettingsFollowThePortBitmaps)
{
    create();
    struct Row {
        ULONG promiscuous, allMulticast, bits;
    };
    // Bit 1 is present in every row, 2 is added when a promiscuous port bit is set and 4 when an
    // all-multicast one is. Which port it is does not matter: bitmap 4 gives 1 + 2 = 3, and 0x10
    // gives 1 + 4 = 5.
    for (Row r : {Row{0, 0, 1}, Row{4, 0, 3}, Row{0, 0x10, 5}, Row{1, 1, 7}}) {
        ad->PromiscuousPortBitmap = r.promiscuous;
        ad->AllMulticastPortBitmap = r.allMulticast;
        EXPECT_EQ(g_wyn_os_services.netif_settings(dev), r.bits);
        // Above PASSIVE_LEVEL the bitmaps are read without the lock.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ULONG raised = wyn_get_netif_settings(dev);
        // The level goes back down before the expectation runs, so test-framework code does not
        // execute at the raised level.
        KeLowerIrql(old);
        EXPECT_EQ(raised, r.bits);
    }
}

// ---- Glue ------------------------------------------------------------------------------------------
TEST_F(BridgeTest, ReceivedFramesGoToTheLowerMacReceiveSlot)
{
    create();
    fake_lower();
    // Static because the hook is a plain function pointer and cannot capture. It outlives the
    // test, hence the clear before use.
    static std::vector<wbuf *> got;
    got.clear();
    wyn_dev_ops ops = lower_ops;
    ops.htc_rx = [](wyn_softc *, wbuf *b) { got.push_back(b); };
    dev->sc_ops = &ops;
    wbuf frame{};
    wyn_htc_rxdone(dev, &frame, 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], &frame);
}

} // namespace
