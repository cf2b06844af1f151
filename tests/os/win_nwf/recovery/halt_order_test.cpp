// Halt's order against what is still on its way: a management frame still
// parked for its transfer is completed while the node and the pools it
// uses exist; the vaps released once WMI stopped leave the chip alone.
#include "../road_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/control.h"
#include "sim/sim_usb_device.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_output.h"

namespace halt_order {

class HaltOrderTest : public RoadSessionTest {
};

TEST_F(HaltOrderTest, AParkedManagementFrameIsCompletedBeforeWhatItUsesIsFreed)
{
    // A frame of the management pool holding a reference to the bss node,
    // parked in the ring with its transfer still out when Halt comes.
    wbuf *frame = wbuf_alloc(s.adapter, s.adapter->HwDevice->os_block, WBUF_MGMT, 64);
    ASSERT_NE(frame, nullptr);
    wbuf_set_node(frame, ieee80211_ref_node(s.vap->vap_bss));
    ASSERT_EQ(MpTxMgtQueueAdd(s.adapter, frame), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(MpTxMgtQueueCarried(s.adapter, frame, &s));
    wyn_road_halt(&s);
    // The sanitizer reports a completion that reaches freed memory.
}

// The vaps are released after WMI stopped: the lower MAC must not wait on
// chip registers it can no longer read. Every such wait would spend its
// whole bound (10,000 polls of 10 us, each a stall on the platform clock);
// Halt's own sleeps and thread stops take a small part of that.
TEST_F(HaltOrderTest, TheVapsReleasedAfterWmiStopsDoNotWaitOnTheChip)
{
    wyn_road_pause(&s);
    const ULONGLONG start = KeQueryInterruptTime();
    MPHalt(s.adapter, NdisHaltDeviceDisabled);
    s.halted = true;
    plat_workitems_drain();
    const ULONGLONG ms = (KeQueryInterruptTime() - start) / 10000;
    EXPECT_LT(ms, 1000u) << "Halt spent " << ms << " ms of platform time, most of it in register waits";
}

} // namespace halt_order
