// An adapter without a device whose PAL is hosted as at Initialize: its
// context initialised, the worker on the platform clock, the control
// device and the stack link optional. The AMP port is not there: a test
// plays its port-up answer as the record the shim would post.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/pal_main.h"
#include "platform/bt_stack.h"
#include "platform/control_io.h"
#include "tests/os/win_nwf/bare_adapter_fixture.h"

class PalHostTest : public BareAdapterTest {
protected:
    void SetUp() override
    {
        BareAdapterTest::SetUp();
        KeInitializeMutex(&mutex_, 0);
        adapter->AmpSwitch = 1;
        adapter->AmpOptions = 1;
        adapter->ControlDeviceSwitch = 1;
    }
    void TearDown() override
    {
        // The worker notices a stop after its 50 ms sleep: time must move.
        plat_clock_set_auto_advance(true);
        if (registered_)
            MpDevUnregister(adapter, &mutex_);
        if (initialised_)
            MpPalDeinitialize(adapter->PalContext);
        EXPECT_EQ(plat_ndis_control_devices(), 0);
        BareAdapterTest::TearDown();
    }

    void set_stack_name(const char *name, UCHAR alternate = 0)
    {
        UCHAR *g4 = MpGetRegistryGroup(adapter, 4);
        UCHAR *g0 = MpGetRegistryGroup(adapter, 0);
        ASSERT_NE(g4, nullptr);
        std::memset(g4 + MP_REG4_AMP_STACK_NAME, 0, 40);
        std::memcpy(g4 + MP_REG4_AMP_STACK_NAME, name, std::strlen(name));
        g0[MP_REG0_AMP_ALT_INTERFACE] = alternate;
    }

    // The AMP port's creation, which the PAL asks for at attach, is refused
    // at once here: the port-up answer is the test's to give.
    void init()
    {
        adapter->Flags |= MP_ADAPTER_HALT_IN_PROGRESS;
        const NDIS_STATUS st = MpPalInitialize(adapter->PalContext, adapter->HwDevice, adapter, &driver_, 1);
        adapter->Flags &= ~MP_ADAPTER_HALT_IN_PROGRESS;
        ASSERT_EQ(st, 0);
        initialised_ = true;
    }
    void register_device()
    {
        ASSERT_EQ(MpDevRegister(&driver_handle_, adapter, &mutex_), NDIS_STATUS_SUCCESS);
        registered_ = true;
    }
    pal_context *ctx() { return static_cast<pal_context *>(adapter->PalContext); }
    // The start work item publishes the worker's thread by an interlocked
    // exchange: read it the same way.
    bool worker_running()
    {
        return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&ctx()->worker.thread), nullptr,
                                                 nullptr) != nullptr;
    }

    // The AMP port's answer as the shim posts it.
    void post_port_up()
    {
        std::vector<UCHAR> rec(PAL_OS_EVENT_LEN, 0);
        rec[PAL_OSE_CODE] = PAL_OS_PORT_CREATED;
        rec[PAL_OSE_PORT_ID] = 100;
        const UCHAR own[6] = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x01};
        std::memcpy(&rec[PAL_OSE_MAC], own, 6);
        ASSERT_EQ(MpPalQueueRecord(ctx(), PAL_REC_OS_EVENT, PAL_OS_PORT_CREATED, rec.data(),
                                   static_cast<ULONG>(rec.size())),
                  0u);
    }

    // HCI_Read_Local_Version_Information and the first bytes of its answer.
    static std::vector<UCHAR> version_command() { return {0x01, 0x10, 0x00}; }
    static bool is_version_answer(const UCHAR *e, size_t n)
    {
        return n >= 5 && e[0] == 0x0E && e[3] == 0x01 && e[4] == 0x10;
    }

    // Waits in platform time until pred holds; false when limit_ms of
    // platform time passed first.
    template <class F> static bool wait_until(F pred, ULONG limit_ms)
    {
        return plat_wait_until(pred, limit_ms, "a PAL host test's condition");
    }

    DRIVER_OBJECT driver_{};
    char driver_handle_ = 0;
    KMUTEX mutex_;
    bool initialised_ = false;
    bool registered_ = false;
};
