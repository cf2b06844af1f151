// A bulk-out pipe that stops moving in the middle of traffic, on the whole
// road over the simulated adapter: the transfers it holds are taken back,
// the pipe runs again and traffic resumes, with every send completed once
// and no frame put on the air twice.
#include <functional>
#include <map>
#include "../wdf_driver_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "platform/control_usb.h"
#include "sim/sim_usb_device.h"
#include "tools/wyn-sim/road_session.h"

namespace stall_recovery {

class StallRecoveryTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wyn_road_up(&s, &handle_)) << "the adapter did not come up and join";
        sim_air_set_logging(s.air, true); // what went on the air is counted
    }

    void TearDown() override
    {
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // Takes completions and echoes; counts each echoed frame number.
    bool wait_for(const std::function<bool()> &done)
    {
        return wyn_road_wait(&s, done, [this](PNET_BUFFER_LIST nbl) {
            std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
            if (b.size() >= WYN_ROAD_NUMBER_AT + 2)
                ++echoes[static_cast<USHORT>(b[WYN_ROAD_NUMBER_AT] << 8 | b[WYN_ROAD_NUMBER_AT + 1])];
        });
    }

    void send(USHORT n)
    {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, n);
        ASSERT_NE(nbl, nullptr);
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    }

    // Frames first..last sent and all of them echoed.
    bool round_trips(USHORT first, USHORT last)
    {
        for (USHORT n = first; n <= last; ++n)
            send(n);
        return wait_for([&] {
            for (USHORT n = first; n <= last; ++n)
                if (!echoes.count(n))
                    return false;
            return true;
        });
    }

    LONG in_flight() { return InterlockedOr(&s.adapter->HwDevice->os_block->TxInFlight, 0); }
    ULONG flags() { return static_cast<ULONG>(InterlockedOr(reinterpret_cast<volatile LONG *>(&s.adapter->Flags), 0)); }

    wyn_road_session s;
    std::map<USHORT, int> echoes;

private:
    char handle_ = 0;
};

// Data frames of the station on the air, by the number each carries.
std::map<USHORT, int> stall_air_numbers(sim_air *air)
{
    std::map<USHORT, int> out;
    for (const sim_air_frame &f : sim_air_frames(air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (f.sender != -1 || b.size() < 2 || (b[0] & 0x0C) != 0x08)
            continue;
        const size_t at = WYN_ROAD_NUMBER_AT + ((b[0] & 0x80) ? 2 : 0);
        if (b.size() >= at + 2)
            ++out[static_cast<USHORT>(b[at] << 8 | b[at + 1])];
    }
    return out;
}

struct StallCase {
    const char *name;
    sim_usb_fault fault;
    bool stallCheck; // the HeartBeat's stall check is what finds it
    bool liveThread; // the HeartBeat thread itself ticks, on the platform clock
};

// The transmit endpoint stops moving traffic while frames flow:
// - it halts: the failed transfer's completion resets the pipe;
// - it holds every transfer unanswered: nothing completes, and the
//   HeartBeat (its ticks driven here) asks for the hang recovery on its
//   sixth stalled check; the recovery's reset takes the held transfers
//   back and starts the pipe again; once on driven ticks, once found by
//   the running thread.
// Either way the frames queued behind it and all later traffic go out once,
// and every send completes once: the reset stops the path more than once,
// and the transfer sent between two stops must not be cancelled under the
// device. The frames inside transfers the device never took are lost with
// them (they were completed when packed), and are never put on the air
// later.
TEST_F(StallRecoveryTest, AStoppedBulkOutPipeIsRecoveredAndTrafficResumes)
{
    const StallCase cases[] = {
        {"the endpoint halts", SIM_USB_FAULT_STALL, false, false},
        {"the device holds every transfer", SIM_USB_FAULT_HANG, true, false},
        {"held, and the running HeartBeat finds it", SIM_USB_FAULT_HANG, true, true},
    };
    const LONG maxTx = static_cast<LONG>(MpUsbMaxTxUrb(s.adapter));
    ASSERT_GT(maxTx, 4) << "the stall check needs more than four transfers out";
    USHORT n = 0;
    ASSERT_TRUE(round_trips(n, n + 19)) << "hang guard: traffic did not flow";
    n += 20;
    ULONG sent = 20;
    std::vector<std::pair<USHORT, USHORT>> mustFly{{0, 19}};
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.liveThread) {
            ASSERT_EQ(MpStopHeartBeatThread(s.adapter), STATUS_SUCCESS);
        }
        const int abortsBefore = sim_usb_abort_count(s.a.dev, SIM_USB_EP_TX);
        const int resetsBefore = sim_usb_reset_count(s.a.dev, SIM_USB_EP_TX);
        sim_usb_inject(s.a.dev, SIM_USB_EP_TX, c.fault);

        if (c.stallCheck) {
            // One frame at a time, each its own transfer, until the device
            // holds every transmit request.
            for (LONG i = 1; i <= maxTx; ++i, ++n, ++sent) {
                send(n);
                ASSERT_TRUE(wait_for([&] { return in_flight() >= i; }))
                    << "hang guard: " << in_flight() << " in flight";
            }
        } else {
            send(n++);
            ++sent;
            ASSERT_TRUE(wait_for([&] { return sim_usb_reset_count(s.a.dev, SIM_USB_EP_TX) > resetsBefore; }))
                << "hang guard: the halted pipe was never reset";
        }
        // Frames queued behind the stopped pipe.
        const USHORT queued = n;
        for (int i = 0; i < 10; ++i, ++n, ++sent)
            send(n);
        mustFly.emplace_back(queued, static_cast<USHORT>(n - 1));
        plat_usb_drain();

        if (c.liveThread) {
            ASSERT_TRUE(wait_for([&] {
                return sim_usb_abort_count(s.a.dev, SIM_USB_EP_TX) > abortsBefore && in_flight() == 0;
            })) << "hang guard: the held transfers were never taken back, " << in_flight() << " in flight";
            ASSERT_TRUE(wait_for([&] { return (flags() & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK)) == 0; }))
                << "hang guard: the hang recovery never ended";
        } else if (c.stallCheck) {
            EXPECT_EQ(in_flight(), maxTx);
            // The per-second snapshot clears the packed count; then six
            // checks with nothing packed and the transfers still out.
            wyn_hw_os_block *osb = s.adapter->HwDevice->os_block;
            MP_HEARTBEAT_STATE hb{};
            hb.Tick = 100;
            MpHeartBeatStep(s.adapter, &hb);
            ASSERT_EQ(InterlockedOr(&osb->TxFrameCount, 0), 0);
            for (ULONG check = 1; check <= 6; ++check) {
                hb.Tick = 0;
                MpHeartBeatStep(s.adapter, &hb);
                if (check < 6) {
                    EXPECT_EQ(hb.StallCount, check);
                    EXPECT_LT(InterlockedOr(&osb->RxFrameCount, 0), 1000) << "asked early, at check " << check;
                }
            }
            EXPECT_EQ(hb.StallCount, 0u);
            EXPECT_GE(InterlockedOr(&osb->RxFrameCount, 0), 1000) << "the sixth check did not ask for the recovery";
            plat_workitems_drain();
            plat_usb_drain();
            EXPECT_GT(sim_usb_abort_count(s.a.dev, SIM_USB_EP_TX), abortsBefore)
                << "the held transfers were not taken back";
        }
        EXPECT_FALSE(sim_usb_halted(s.a.dev, SIM_USB_EP_TX));
        EXPECT_EQ(flags() & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK), 0u);
        if (!c.liveThread) {
            ASSERT_EQ(MpCreateHeartBeatThread(s.adapter), STATUS_SUCCESS);
        }

        // Traffic resumes: new frames make their round trips.
        ASSERT_TRUE(round_trips(n, n + 39)) << "hang guard: traffic did not resume";
        mustFly.emplace_back(n, static_cast<USHORT>(n + 39));
        n += 40;
        sent += 40;
        ASSERT_TRUE(wait_for([&] { return s.live.empty(); }))
            << "hang guard: " << s.live.size() << " sends never completed";
        EXPECT_EQ(in_flight(), 0);
    }
    EXPECT_EQ(s.completed, sent);
    EXPECT_EQ(s.completed_failed, 0u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    std::map<USHORT, int> air = stall_air_numbers(s.air);
    for (auto &[number, times] : air)
        EXPECT_EQ(times, 1) << "frame " << number << " went on the air " << times << " times";
    for (auto &[first, last] : mustFly)
        for (USHORT k = first; k <= last; ++k)
            EXPECT_EQ(air.count(k), 1u) << "frame " << k << " never went on the air";
    for (auto &[number, times] : echoes)
        EXPECT_EQ(times, 1) << "frame " << number << " echoed " << times << " times";
    EXPECT_TRUE(sim_usb_violations(s.a.dev).empty());
}

} // namespace stall_recovery
