// A test on the whole road: the adapter brought up through the miniport
// entry points on the simulated adapter and air, joined to the access point,
// and halted at the end with no tracked block left.
#pragma once
#include <gtest/gtest.h>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "tools/wyn-sim/road_session.h"

class RoadSessionTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        configure();
        ASSERT_TRUE(wyn_road_up(&s, &handle_)) << "the adapter did not come up and join";
    }

    void TearDown() override
    {
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // What a test sets in the session before the adapter comes up.
    virtual void configure() {}

    // Sends n frames and waits for every completion and echo.
    bool round_trips(ULONG n)
    {
        const ULONG completed = s.completed, echoed = s.indicated;
        for (ULONG i = 0; i < n; ++i) {
            PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(i));
            if (!nbl)
                return false;
            MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        }
        return wyn_road_wait(&s, [&] { return s.completed - completed >= n && s.indicated - echoed >= n; },
                             [](PNET_BUFFER_LIST) {});
    }

public:
    wyn_road_session s;

private:
    char handle_ = 0;
};
