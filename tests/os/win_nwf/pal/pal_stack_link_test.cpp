// The PAL's link to a Bluetooth stack driver, against the stand-in stack:
// finding and registering, HCI commands in and events out through the
// worker, Plug and Play removal, the receive ring and forward failures.
#include <gtest/gtest.h>
#include "tests/os/win_nwf/pal/pal_host_fixture.h"

namespace {
constexpr GUID CLASS_TEST = {0x8EF623C2, 0x951C, 0x4A73, {0x8C, 0xCD, 0xC9, 0x3A, 0xB6, 0x38, 0x8D, 0xDC}};
constexpr GUID CLASS_DEFAULT = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
constexpr GUID CLASS_ALTERNATE = {0xDDA55C9F, 0x880A, 0x4EFF, {0x87, 0x18, 0xF4, 0x02, 0xFC, 0xBB, 0x38, 0x42}};
constexpr ULONG EVENT = BT_STACK_IOCTL_FORWARD_EVENT;

class PalStackLinkTest : public PalHostTest {
protected:
    void SetUp() override
    {
        PalHostTest::SetUp();
        plat_clock_set_auto_advance(true);
    }
    // The stack is there first, then the PAL comes up.
    void start_with_stack(const char *name = "PALTESTDRV12")
    {
        set_stack_name(name);
        ASSERT_TRUE(plat_bt_stack_start(std::string("\\Device\\") + name, CLASS_TEST));
        init();
    }
    static std::vector<std::vector<UCHAR>> forwarded(ULONG code)
    {
        std::vector<std::vector<UCHAR>> out;
        for (const auto &f : plat_bt_stack_forwards())
            if (f.code == code)
                out.push_back(f.bytes);
        return out;
    }
};

TEST_F(PalStackLinkTest, InterfaceClassFollowsDeviceNameAndSetting)
{
    struct {
        const char *name;
        UCHAR alternate;
        GUID cls;
    } cases[] = {
        {"PALTESTDRV12", 0, CLASS_TEST},
        {"PALTESTDRV1", 0, CLASS_DEFAULT},
        {"BTSTACK", 0, CLASS_DEFAULT},
        {"PALTESTDRV12", 1, CLASS_ALTERNATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_stack_name(c.name, c.alternate);
        init();
        EXPECT_TRUE(IsEqualGUID(ctx()->btk.interface_class, c.cls));
        std::u16string want = u"\\Device\\";
        for (const char *p = c.name; *p; ++p)
            want.push_back(static_cast<char16_t>(*p));
        EXPECT_EQ(std::u16string(ctx()->btk.device_name), want);
        MpPalDeinitialize(adapter->PalContext);
        initialised_ = false;
    }
}

// The stack's client handle leads every forwarded event; a command that
// came through the stack waits for the AMP port, then takes one worker
// cycle of 50 ms per record.
TEST_F(PalStackLinkTest, CommandFromStackIsAnsweredAfterPortUpWithClientHandle)
{
    start_with_stack();
    ASSERT_TRUE(plat_bt_stack_registered());
    const ULONG handle = plat_bt_stack_client_handle();
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(plat_bt_stack_command(version_command()), 0);
    ASSERT_TRUE(wait_until([&] { return worker_running(); }, 1000));
    EXPECT_FALSE(plat_bt_stack_wait_forwards(EVENT, 1, 1000)) << "answered before the AMP port is up";

    const ULONGLONG before = plat_clock_now_us();
    post_port_up();
    ASSERT_TRUE(plat_bt_stack_wait_forwards(EVENT, 1, 5000));
    const ULONGLONG took = plat_clock_now_us() - before;
    // The command goes back behind the port-up record once, then the port
    // comes up, then the command runs: at least two cycles.
    EXPECT_GE(took, 100000u);
    EXPECT_LE(took, 300000u);

    auto events = forwarded(EVENT);
    ASSERT_EQ(events.size(), 1u);
    const auto &e = events[0];
    ASSERT_GE(e.size(), 4u);
    ULONG h;
    std::memcpy(&h, e.data(), 4);
    EXPECT_EQ(h, handle);
    EXPECT_TRUE(is_version_answer(e.data() + 4, e.size() - 4));
    EXPECT_EQ(e.size() - 4, 2u + e[5]) << "forwarded length is the event length + 4";

    // Ten commands at once take ten cycles.
    const ULONGLONG t0 = plat_clock_now_us();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(plat_bt_stack_command(version_command()), 0);
    ASSERT_TRUE(plat_bt_stack_wait_forwards(EVENT, 11, 5000));
    EXPECT_GE(plat_clock_now_us() - t0, 450000u);
}

TEST_F(PalStackLinkTest, StackArrivingLaterIsFoundAndRegistered)
{
    set_stack_name("PALTESTDRV12");
    init();
    EXPECT_FALSE(plat_bt_stack_registered());
    EXPECT_EQ(ctx()->btk.opened, 0);
    ASSERT_TRUE(plat_bt_stack_start("\\Device\\PALTESTDRV12", CLASS_TEST));
    EXPECT_TRUE(plat_bt_stack_registered());
    EXPECT_EQ(ctx()->btk.opened, 1);
    EXPECT_EQ(pal_get_event_sink(), BtKernForwardEvent);
    EXPECT_EQ(pal_get_acl_sink(), BtKernForwardData);
}

TEST_F(PalStackLinkTest, QueryRemoveDeregistersAndRemoveCancelRegistersAgain)
{
    start_with_stack();
    const ULONG first = plat_bt_stack_client_handle();
    ASSERT_TRUE(plat_bt_stack_registered());

    plat_bt_stack_query_remove();
    EXPECT_FALSE(plat_bt_stack_registered());
    EXPECT_EQ(plat_bt_stack_requests(BT_STACK_IOCTL_DEREGISTER), 1);
    EXPECT_EQ(ctx()->btk.opened, 0);
    EXPECT_EQ(ctx()->btk.not_registered, 1);

    plat_bt_stack_cancel_remove();
    EXPECT_TRUE(plat_bt_stack_registered());
    EXPECT_EQ(plat_bt_stack_requests(BT_STACK_IOCTL_REGISTER), 2);
    EXPECT_NE(plat_bt_stack_client_handle(), first);
    EXPECT_EQ(ctx()->btk.opened, 1);

    // A full removal closes the link; a new stack is found again.
    plat_bt_stack_remove();
    EXPECT_FALSE(plat_bt_stack_registered());
    EXPECT_EQ(ctx()->btk.opened, 0);
    EXPECT_EQ(ctx()->btk.interface_name_held, 0);
    ASSERT_TRUE(plat_bt_stack_start("\\Device\\PALTESTDRV12", CLASS_TEST));
    EXPECT_TRUE(plat_bt_stack_registered());
}

TEST_F(PalStackLinkTest, FailedRegistrationIsTriedAgainAtTheNextArrival)
{
    set_stack_name("PALTESTDRV12");
    plat_bt_stack_fail_register(true);
    ASSERT_TRUE(plat_bt_stack_start("\\Device\\PALTESTDRV12", CLASS_TEST));
    init();
    EXPECT_FALSE(plat_bt_stack_registered());
    EXPECT_EQ(ctx()->btk.not_registered, 1);
    plat_bt_stack_fail_register(false);
    plat_bt_stack_query_remove();
    plat_bt_stack_cancel_remove();
    EXPECT_TRUE(plat_bt_stack_registered());
}

// Every ACL packet the stack hands over reaches the PAL, eight and more
// before the receive thread runs included, and the stack's buffer may be
// reused as soon as the call returns.
TEST_F(PalStackLinkTest, ReceiveRingLosesNothingWhenFull)
{
    start_with_stack();
    // Hold the PAL core so the receive thread stops at its first packet.
    ASSERT_TRUE(MpPalEnterCore(ctx()));
    constexpr int N = 12;
    std::vector<NTSTATUS> results(N, STATUS_PENDING);
    PKEVENT done = new KEVENT;
    KeInitializeEvent(done, NotificationEvent, FALSE);
    struct job {
        std::vector<NTSTATUS> *results;
        PKEVENT done;
    } j{&results, done};
    HANDLE th = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &th, 0x1FFFFF, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto *jj = static_cast<job *>(p);
                      for (int i = 0; i < N; ++i) {
                          // An ACL packet on logical handle 0x0101 of 2 data bytes.
                          std::vector<UCHAR> pkt = {0x01, 0x01, 0x02, 0x00, static_cast<UCHAR>(i), 0xA5};
                          (*jj->results)[i] = plat_bt_stack_data(pkt);
                      }
                      KeSetEvent(jj->done, 0, FALSE);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &j),
              STATUS_SUCCESS);
    // The ring is the link's, changed under its lock by both threads.
    auto ring_count = [&] {
        KIRQL irql;
        KeAcquireSpinLock(&ctx()->btk.rx_lock, &irql);
        const auto n = ctx()->btk.rx_count;
        KeReleaseSpinLock(&ctx()->btk.rx_lock, irql);
        return n;
    };
    // The producer fills all eight slots (after the one the thread took)
    // and waits for room.
    ASSERT_TRUE(wait_until([&] { return ring_count() == BTK_RING_SLOTS; }, 10000));
    NdisMSleep(100000);
    EXPECT_EQ(ring_count(), BTK_RING_SLOTS);
    EXPECT_EQ(results[N - 1], STATUS_PENDING);
    MpPalLeaveCore(ctx());
    ASSERT_EQ(KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(results[i], STATUS_SUCCESS) << i;
    // The thread drains the ring; nothing stays in it.
    ASSERT_TRUE(wait_until([&] { return ring_count() == 0; }, 5000));
    ZwClose(th);
    delete done;
}

TEST_F(PalStackLinkTest, FailedForwardIsReported)
{
    start_with_stack();
    post_port_up();
    plat_bt_stack_fail_forwards(true);
    ASSERT_EQ(plat_bt_stack_command(version_command()), 0);
    ASSERT_TRUE(wait_until([&] { return ctx()->btk.forward_failures > 0; }, 5000));
    bool printed = false;
    for (const std::string &t : dbg())
        printed = printed || t.find("to the Bluetooth stack failed") != std::string::npos;
    EXPECT_TRUE(printed);
    plat_bt_stack_fail_forwards(false);
    ASSERT_EQ(plat_bt_stack_command(version_command()), 0);
    EXPECT_TRUE(plat_bt_stack_wait_forwards(EVENT, 1, 5000));
}

TEST_F(PalStackLinkTest, DetachDeregistersAndLeavesNothing)
{
    start_with_stack();
    ASSERT_TRUE(plat_bt_stack_registered());
    plat_clock_set_auto_advance(true);
    MpPalDeinitialize(adapter->PalContext);
    initialised_ = false;
    EXPECT_FALSE(plat_bt_stack_registered());
    EXPECT_EQ(plat_io_notifications(), 0);
    EXPECT_EQ(pal_get_event_sink(), nullptr);
    EXPECT_EQ(pal_get_acl_sink(), nullptr);
}
} // namespace
