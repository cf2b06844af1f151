// Transmit-beacon and vap-info notification: registration rules, the event
// mask, and deregistration while callbacks run on other threads.
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include "tests/lmac/lmac_fixture.h"

namespace {

using namespace std::chrono_literals;

// Attaches a device with one vap on interface 0 and keeps that vap's pointer, so a test can raise
// TSF events on it directly. The counter is static because the callbacks are plain function
// pointers, and atomic because some tests run them on other threads.
class NotifyTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 1, 1, 0), 0);
        av = wyn_dev_vap_of(sc, 0);
        // The static counter outlives each test object, so it has to start again from zero here.
        calls = 0;
    }
    void TearDown() override
    {
        // The vap goes first: the base TearDown detaches the device and clears sc, which this call
        // still needs.
        ops->vap_detach(sc, 0);
        LmacTest::TearDown();
    }
    static std::atomic<int> calls;
    static void count_call(PVOID, ULONG, ULONG, ULONG) { calls++; }
    int upper = 0;
    wyn_dev_vap *av = nullptr;
};
std::atomic<int> NotifyTest::calls{0};

TEST_F(NotifyTest, VapInfoRegistrationRules)
{
    struct {
        ULONG if_id;
        int status;
    } cases[] = {{0, 0}, {0, STATUS_INVALID_PARAMETER} /* second */, {3, STATUS_INVALID_PARAMETER}, {255, STATUS_INVALID_PARAMETER}};
    // The rows depend on their order. The first registration takes interface 0, so the same
    // request fails the second time; no vap was attached as 3 or 255.
    for (auto c : cases)
        EXPECT_EQ(ops->reg_vap_info_notify(sc, c.if_id, 1, &NotifyTest::count_call, nullptr), c.status) << c.if_id;
    // The value needs 33 bits and the query returns a ULONG, so the leading 1 is dropped and
    // 0x23456789 remains.
    av->av_tsfadjust = 0x123456789ull;
    ULONG out = 0;
    EXPECT_EQ(ops->vap_info_get(sc, 0, 1, &out), 0);
    EXPECT_EQ(out, 0x23456789u);
    EXPECT_EQ(ops->vap_info_get(sc, 0, 2, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->vap_info_get(sc, 255, 1, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->dereg_vap_info_notify(sc, 0), 0);
    EXPECT_EQ(ops->reg_vap_info_notify(sc, 0, 1, &NotifyTest::count_call, nullptr), 0) << "free again";
}

TEST_F(NotifyTest, TsfEventOnlyWithMaskBitZero)
{
    // Mask 0x2 leaves bit 0 clear, so the TSF change is filtered out. The update to 0x3 adds bit 0
    // to the existing registration, without registering again.
    ASSERT_EQ(ops->reg_vap_info_notify(sc, 0, 0x2, &NotifyTest::count_call, nullptr), 0);
    wyn_vap_info_tsf_changed(av, 50);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ops->vap_info_update_notify(sc, 0, 0x3), 0);
    wyn_vap_info_tsf_changed(av, 50);
    EXPECT_EQ(calls, 1);
}

TEST_F(NotifyTest, VapInfoDeregistrationWhileTheCallbackRuns)
{
    // Static, so that the lambda can use the events without a capture and still convert to a plain
    // function pointer. As notification events they stay signalled, so it does not matter whether
    // the set or the wait comes first.
    static KEVENT entered, go;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    auto blocking = [](PVOID, ULONG, ULONG, ULONG) {
        calls++;
        KeSetEvent(&entered, 0, FALSE);
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    };
    ASSERT_EQ(ops->reg_vap_info_notify(sc, 0, 1, blocking, nullptr), 0);
    // The callback blocks until go is set, so the event has to be raised from a second thread;
    // raised here it would never return.
    std::thread t([this] { wyn_vap_info_tsf_changed(av, 7); });
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // This deregistration reports the running call but does not wait for it: go is set only on the
    // next line, so a waiting version would hang here.
    EXPECT_EQ(ops->dereg_vap_info_notify(sc, 0), 1) << "a call is under way";
    KeSetEvent(&go, 0, FALSE);
    plat_thread_join(t);
    wyn_vap_info_tsf_changed(av, 8);
    EXPECT_EQ(calls, 1) << "not called after deregistration";
}

TEST_F(NotifyTest, TxBeaconNotification)
{
    wyn_notify_tx_beacon(sc); // nothing registered: nothing happens
    static std::atomic<int> beacons{0};
    beacons = 0;
    ASSERT_EQ(ops->reg_notify_tx_bcn(sc, [](PVOID, ULONG, ULONG) { beacons++; }, nullptr), 0);
    EXPECT_EQ(sc->sc_tx_bcn_notify_on, 1);
    wyn_notify_tx_beacon(sc);
    EXPECT_EQ(beacons, 1);
    EXPECT_EQ(ops->dereg_notify_tx_bcn(sc), 0);
    EXPECT_EQ(sc->sc_tx_bcn_notify_on, 0);
    wyn_notify_tx_beacon(sc);
    EXPECT_EQ(beacons, 1);
}

// The callback may deregister itself: the deregistration waits for the
// calls of other threads only, not for the one it is made from.
TEST_F(NotifyTest, TxBeaconCallbackDeregistersItself)
{
    static wyn_softc *s;
    static std::atomic<int> beacons{0}, result{-1};
    s = sc;
    beacons = 0;
    // Neither 0 nor 1, so a callback that never ran cannot pass for a result.
    result = -1;
    ASSERT_EQ(ops->reg_notify_tx_bcn(
                  sc,
                  [](PVOID, ULONG, ULONG) {
                      beacons++;
                      result = wyn_dereg_notify_tx_bcn(s);
                  },
                  nullptr),
              0);
    // A deregistration that waited for its own call would never return. The thread is therefore
    // detached and the promise shared: the test can fail after 60 seconds instead of hanging in a
    // join, and the promise stays alive for the thread.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([this, done] {
        wyn_notify_tx_beacon(sc);
        done->set_value();
    }).detach();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the deregistration waited for itself";
    EXPECT_EQ(result, 1) << "its own call was running";
    EXPECT_EQ(sc->sc_tx_bcn_notify_on, 0);
    wyn_notify_tx_beacon(sc);
    EXPECT_EQ(beacons, 1);
}

// The vap mask keeps the bits set (type 0) until they are cleared (type 1).
TEST_F(NotifyTest, VapMaskSetAndClear)
{
    const ULONG a = 0x5, b = 0x1;
    // Type 0 sets bits and type 1 clears them: 0x5 without 0x1 leaves 0x4. The refused requests
    // below must leave that 0x4 alone.
    EXPECT_EQ(ops->set_vap_mask(sc, 0, &a), 0);
    EXPECT_EQ(sc->sc_vap_mask, 0x5);
    EXPECT_EQ(ops->set_vap_mask(sc, 1, &b), 0);
    EXPECT_EQ(sc->sc_vap_mask, 0x4);
    EXPECT_EQ(ops->set_vap_mask(sc, 2, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->set_vap_mask(sc, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sc->sc_vap_mask, 0x4);
}

// Two calls overlap: deregistration reports both and returns only after the
// last of them has finished.
TEST_F(NotifyTest, TxBeaconDeregistrationWaitsForEveryRunningCall)
{
    static std::atomic<int> inside{0}, finished{0};
    static wyn_softc *dev;
    inside = 0;
    finished = 0;
    dev = sc;
    // Each call stays inside until the registration flag reads 0, so deregistration has to clear
    // the flag before it waits for running calls. In the other order both sides would wait until
    // the time limit of until() ran out. The compare-exchange of 0 with 0 is an atomic read.
    auto cb = [](PVOID, ULONG, ULONG) {
        inside++;
        // Leave once deregistration has taken the callback away.
        until([] { return InterlockedCompareExchange(&dev->sc_tx_bcn_notify_on, 0, 0) == 0; });
        finished++;
    };
    ASSERT_EQ(ops->reg_notify_tx_bcn(sc, cb, nullptr), 0);
    std::thread a([this] { wyn_notify_tx_beacon(sc); });
    std::thread b([this] { wyn_notify_tx_beacon(sc); });
    // Both calls must be inside before deregistration starts, or it could report fewer than 2.
    ASSERT_TRUE(until([] { return inside == 2; })) << "both calls never began";
    EXPECT_EQ(ops->dereg_notify_tx_bcn(sc), 2);
    // Checked before the joins, which would themselves wait for the calls and hide an early
    // return.
    EXPECT_EQ(finished, 2) << "returned while a call still ran";
    plat_thread_join(a);
    plat_thread_join(b);
}

} // namespace
