// A zeroed OS binding block of a started device whose Common thread exists,
// on the virtual clock; "pass" plays one wake-up of the Common thread.
#pragma once
#include <cstring>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_timer.h"
#include "support/platform_fixture.h"

class OsBlockTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        osb = new wyn_hw_os_block;
        std::memset(static_cast<void *>(osb), 0, sizeof *osb);
        osb->AdapterHandle = &adapter_handle_;
        KeInitializeEvent(&osb->CommonThread.Event, SynchronizationEvent, FALSE);
        osb->TimersAccepted = 1;
        osb->OsState = WYN_OS_STATE_STARTED;
    }
    void TearDown() override
    {
        EXPECT_EQ(plat_ndis_timers_armed(), 0) << "an NDIS timer was left set";
        PlatformTest::TearDown();
        delete osb;
    }
    // Lets the timers due within ms fire, then runs one Common-thread pass.
    int pass(ULONGLONG ms = 0)
    {
        plat_clock_advance_ms(ms);
        return MpCommonThreadDrain(osb, nullptr);
    }
    bool wake_pending() { return KeReadStateEvent(&osb->CommonThread.Event) != 0; }
    void consume_wake()
    {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        KeWaitForSingleObject(&osb->CommonThread.Event, Executive, KernelMode, FALSE, &zero);
    }

    wyn_hw_os_block *osb = nullptr;

private:
    int adapter_handle_ = 0;
};
