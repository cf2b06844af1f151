// The whole data road against the simulated adapter and air: frames given
// to MPSendNetBufferLists reach the access point as it sees them, its
// echoes reach NdisMIndicateReceiveNetBufferLists, every send completes
// exactly once and every indicated list comes back exactly once, also
// when Halt comes in the middle of traffic.
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/port_main.h"
#include "platform/control_config.h"
#include "platform/control_usb.h"
#include "tools/wyn-sim/road_session.h"
#include "road_fixture.h"

namespace {

constexpr ULONG kWindow = 32;

class RoadE2eTest : public RoadSessionTest {
protected:
    void SetUp() override
    {
        RoadSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        sim_air_set_logging(s.air, true);
    }

    // Frames the adapter put on the air (data frames only).
    std::vector<std::vector<UCHAR>> sent_on_air()
    {
        std::vector<std::vector<UCHAR>> out;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            if (f.sender == -1 && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08)
                out.push_back(f.bytes);
        return out;
    }

    // Sends n frames of the payload with at most kWindow echoes owed;
    // every indicated list's bytes go to `indicated`.
    bool run(ULONG n, ULONG payload, std::vector<std::vector<UCHAR>> *indicated)
    {
        auto seen = [&](PNET_BUFFER_LIST nbl) { indicated->push_back(wyn_road_nbl_bytes(nbl)); };
        const ULONG completed = s.completed, echoed = s.indicated;
        for (ULONG i = 0; i < n; ++i) {
            if (!wyn_road_wait(&s, [&] { return i - (s.indicated - echoed) < kWindow; }, seen))
                return false;
            PNET_BUFFER_LIST nbl = wyn_road_frame(&s, payload, static_cast<USHORT>(i));
            if (!nbl)
                return false;
            MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        }
        return wyn_road_wait(&s, [&] { return s.completed - completed >= n && s.indicated - echoed >= n; }, seen);
    }
};

USHORT number_of(const std::vector<UCHAR> &b, ULONG hdr)
{
    const ULONG at = WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR + hdr;
    return b.size() >= at + 2 ? static_cast<USHORT>(b[at] << 8 | b[at + 1]) : 0xFFFF;
}

TEST_F(RoadE2eTest, FramesReachThePeerAndTheirEchoesAreIndicatedInOrder)
{
    struct {
        ULONG frames;
        ULONG payload;
    } cases[] = {{300, 64}, {100, 1500}};
    ULONG total = 0;
    // The beacon handler holds the node while it runs, a queued event of the
    // resource manager until it is handled: counts are read with the
    // beacons stopped and every frame heard and every event handled.
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    const LONG bss_refs = s.vap->vap_bss->refcount;
    wyn_road_beacons(&s, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        std::vector<std::vector<UCHAR>> indicated;
        const ULONG air_before = static_cast<ULONG>(sent_on_air().size());
        ASSERT_TRUE(run(c.frames, c.payload, &indicated))
            << "hang guard: " << s.completed << " completed, " << s.indicated << " indicated";
        // On the air, as the access point sees them: QoS data to the DS,
        // best-effort TID, the station's addresses, running sequence numbers.
        std::vector<std::vector<UCHAR>> air = sent_on_air();
        ASSERT_EQ(air.size() - air_before, c.frames);
        for (ULONG i = 0; i < c.frames; ++i) {
            const std::vector<UCHAR> &f = air[air_before + i];
            ASSERT_EQ(f.size(), 26 + WYN_ROAD_LLC + c.payload) << "frame " << i;
            EXPECT_EQ(f[0], 0x88) << "frame " << i;
            EXPECT_EQ(f[1] & 0x43, 0x01) << "frame " << i;
            EXPECT_EQ(0, std::memcmp(&f[4], s.apcfg.bssid, 6));
            EXPECT_EQ(0, std::memcmp(&f[10], s.vap->vap_myaddr, 6));
            EXPECT_EQ((f[22] | f[23] << 8) >> 4, static_cast<int>(total + i)) << "sequence number of frame " << i;
            EXPECT_EQ(f[24] & 0x0F, 0) << "TID";
            EXPECT_EQ(number_of(f, 26), i);
        }
        // Indicated: native 802.11 from the DS, QoS control gone, the body intact.
        ASSERT_EQ(indicated.size(), c.frames);
        for (ULONG i = 0; i < c.frames; ++i) {
            const std::vector<UCHAR> &b = indicated[i];
            ASSERT_EQ(b.size(), WYN_ROAD_HDR + WYN_ROAD_LLC + c.payload) << "echo " << i;
            EXPECT_EQ(b[0], 0x08);
            EXPECT_EQ(b[1] & 0x03, 0x02);
            EXPECT_EQ(0, std::memcmp(&b[4], s.vap->vap_myaddr, 6));
            EXPECT_EQ(0, std::memcmp(&b[10], s.apcfg.bssid, 6));
            EXPECT_EQ(0, std::memcmp(&b[WYN_ROAD_HDR], &air[air_before + i][26], WYN_ROAD_LLC + c.payload))
                << "echo " << i << " body";
            EXPECT_EQ(number_of(b, WYN_ROAD_HDR), i);
        }
        total += c.frames;
    }
    EXPECT_EQ(s.completed, total);
    EXPECT_EQ(s.completed_failed, 0u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    EXPECT_TRUE(s.live.empty());
    EXPECT_EQ(s.returned, s.indicated);
    EXPECT_EQ(s.adapter->HwDevice->sc_dev->sc_rx_dropped, 0u);
    // Nothing sent or received keeps a reference on the access point's node
    // (a send's ends on the completing thread after its completion).
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return InterlockedCompareExchange(&s.vap->vap_bss->refcount, 0, 0) == bss_refs; },
                              [](PNET_BUFFER_LIST) {}))
        << "the access point's node kept " << s.vap->vap_bss->refcount << " references, not " << bss_refs;
}

// A frame the port's gate refuses after the upper MAC gave it a node gives
// that node's reference back: the access point's node (and so the vap)
// must not outlive Halt because a send met a stopping port.
TEST_F(RoadE2eTest, ASendRefusedAtAStoppingPortsGateReleasesItsNode)
{
    // Beacons stopped, every frame heard and resource-manager event
    // handled: only the sends below can change the count.
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    const LONG bss_refs = s.vap->vap_bss->refcount;
    const ULONG completed = s.completed, failed = s.completed_failed;
    s.port->PortFlags |= MP_PORT_STOPPED_FOR_RESET;
    for (USHORT i = 0; i < 3; ++i) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, i);
        ASSERT_NE(nbl, nullptr);
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    }
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed - completed >= 3; }, [](PNET_BUFFER_LIST) {}))
        << "hang guard: " << s.completed - completed << " of 3 completed";
    s.port->PortFlags &= ~MP_PORT_STOPPED_FOR_RESET;
    EXPECT_EQ(s.completed_failed - failed, 3u);
    // A send's reference ends on the completing thread after its completion.
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return InterlockedCompareExchange(&s.vap->vap_bss->refcount, 0, 0) == bss_refs; },
                              [](PNET_BUFFER_LIST) {}))
        << "the access point's node kept " << InterlockedCompareExchange(&s.vap->vap_bss->refcount, 0, 0)
        << " references, not " << bss_refs;
}

// Descriptors are reused: one whose frame failed must carry its next
// frame as a sent one, not report the old failure again.
TEST_F(RoadE2eTest, ADescriptorThatCarriedAFailedSendReportsItsNextSendAsSent)
{
    const ULONG completed = s.completed, failed = s.completed_failed;
    s.port->PortFlags |= MP_PORT_STOPPED_FOR_RESET;
    PNET_BUFFER_LIST refused = wyn_road_frame(&s, 64, 0);
    ASSERT_NE(refused, nullptr);
    MPSendNetBufferLists(s.adapter, refused, s.port->PortNumber, 0);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed > completed; }, [](PNET_BUFFER_LIST) {}));
    s.port->PortFlags &= ~MP_PORT_STOPPED_FOR_RESET;
    ASSERT_EQ(s.completed_failed - failed, 1u);
    // Every descriptor in turn, the failed one among them.
    std::vector<std::vector<UCHAR>> indicated;
    ASSERT_TRUE(run(s.adapter->TxDescCount + 1, 64, &indicated));
    EXPECT_EQ(s.completed_failed - failed, 1u);
}

// A burst beyond what the vap may hold parks the rest on the wait list;
// the frames sent make room, and the parked ones must follow without
// waiting for a scan or an exclusive operation to end.
TEST_F(RoadE2eTest, ABurstBeyondTheVapsPendingLimitIsSentWhole)
{
    const ULONG n = s.adapter->MaxVapPendingTxNbl + 16;
    const ULONG completed = s.completed, failed = s.completed_failed;
    PNET_BUFFER_LIST head = nullptr, *tail = &head;
    for (ULONG i = 0; i < n; ++i) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(i));
        ASSERT_NE(nbl, nullptr);
        *tail = nbl;
        tail = &nbl->Next;
    }
    MPSendNetBufferLists(s.adapter, head, s.port->PortNumber, 0);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed - completed >= n; }, [](PNET_BUFFER_LIST) {}))
        << "hang guard: " << s.completed - completed << " of " << n << " completed, "
        << s.adapter->SendWaitList.Count << " waiting";
    EXPECT_EQ(s.completed_failed, failed);
}

// Frames HTC's throttle held back while the USB ring was full go out once
// the ring drains, with no later send to start them; the vap counts every
// data frame it sent once.
TEST_F(RoadE2eTest, FramesTheThrottleHeldGoOutWhenTheUsbRingDrains)
{
    constexpr ULONG n = 300;
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    auto sent = [&] {
        ULONGLONG v;
        std::memcpy(&v, s.vap->vap_ucast_stats + 8 * IEEE80211_VAP_STAT_TX_FRAMES, sizeof v);
        return v;
    };
    const ULONGLONG sent_before = sent();
    const ULONG completed = s.completed;
    const size_t logged = sim_target_data_log(s.data).size();
    wyn_hw_os_block *osb = s.adapter->HwDevice->os_block;
    // Best effort behind the other categories: its frames wait in HTC's ring
    // once half the USB ring is taken.
    HTCTxEpUpdate(osb->Htc, osb->data_BE_ep, 1, 15, 1023);
    MpUsbTxPipeControl(s.adapter, 0);
    PNET_BUFFER_LIST head = nullptr, *tail = &head;
    for (ULONG i = 0; i < n; ++i) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(i));
        ASSERT_NE(nbl, nullptr);
        *tail = nbl;
        tail = &nbl->Next;
    }
    MPSendNetBufferLists(s.adapter, head, s.port->PortNumber, 0);
    // A send ends when its copy is handed to the lower MAC.
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed - completed >= n; }, [](PNET_BUFFER_LIST) {}))
        << "hang guard: " << s.completed - completed << " of " << n << " completed";
    ASSERT_TRUE(HTC_busy(osb->Htc, osb->data_BE_ep, 1)) << "the throttle held nothing back";
    MpUsbTxPipeControl(s.adapter, 1);
    // The firmware gets every frame, in order; what the air and the peer
    // make of a burst this size is theirs.
    auto numbers = [&] {
        const std::vector<sim_tx_record> log = sim_target_data_log(s.data);
        std::vector<USHORT> out;
        for (size_t i = logged; i < log.size(); ++i)
            if (log[i].type != 0xFF)
                out.push_back(number_of(log[i].frame, (log[i].frame[0] & 0x80) ? 26 : 24));
        return out;
    };
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return numbers().size() >= n; }, [](PNET_BUFFER_LIST) {}))
        << "hang guard: " << numbers().size() << " of " << n << " reached the firmware, "
        << (HTC_busy(osb->Htc, osb->data_BE_ep, 1) ? "frames still in HTC's ring" : "HTC's ring empty");
    const std::vector<USHORT> got = numbers();
    ASSERT_EQ(got.size(), n);
    for (ULONG i = 0; i < n; ++i)
        ASSERT_EQ(got[i], i);
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return sent() - sent_before >= n; }, [](PNET_BUFFER_LIST) {}))
        << "the vap counted " << sent() - sent_before << " of " << n << " frames";
    EXPECT_EQ(sent() - sent_before, n);
    EXPECT_EQ(s.completed_failed, 0u);
}

TEST_F(RoadE2eTest, HaltInTheMiddleOfTrafficCompletesEverySendExactlyOnce)
{
    constexpr ULONG kSends = 200;
    ULONG sent = 0;
    // Half the frames run their whole round trip first, so that echoes,
    // completions and new sends are all in flight when Halt comes.
    std::vector<std::vector<UCHAR>> indicated;
    ASSERT_TRUE(run(kSends / 2, 64, &indicated));
    sent = kSends / 2;
    for (; sent < kSends; ++sent) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(sent));
        ASSERT_NE(nbl, nullptr);
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    }
    // Pause waits for the road to empty while the operating system keeps
    // completing and returning; Halt follows.
    wyn_road_pause(&s);
    MPHalt(s.adapter, NdisHaltDeviceDisabled);
    s.halted = true;
    plat_workitems_drain();
    plat_usb_drain();
    wyn_road_collect(&s);
    EXPECT_EQ(s.completed, sent) << "every send completed";
    EXPECT_TRUE(s.live.empty());
    EXPECT_EQ(s.duplicate_completions, 0u) << "a send completed twice";
    EXPECT_EQ(s.returned, s.indicated);
}

// Copy mode 1 (vap parameter 47, from the device parameters) watches the
// lower MAC's count of frames it dropped for want of headroom: the first
// frame sent once more than four were dropped turns copying of every frame
// on (2), and the frames still reach the access point. Mode 0 never
// copies, mode 2 always does.
class RoadCopyModeTest : public RoadE2eTest, public ::testing::WithParamInterface<ULONG> {
protected:
    void configure() override { plat_config_set_int("Q9ScanPartialReset", GetParam() ? 1 : 0); }

    // The three headroom counts of the lower MAC's statistics area, as its
    // transmit road leaves them.
    void drops(ULONG mgmt, ULONG data, ULONG htc)
    {
        wyn_dev_stats *st = &s.adapter->HwDevice->sc_dev->sc_dev_stats;
        st->words[WYN_DEV_STAT_MGMT_NO_HEADROOM] = mgmt;
        st->words[WYN_DEV_STAT_DATA_NO_HEADROOM] = data;
        st->words[WYN_DEV_STAT_HTC_NO_HEADROOM] = htc;
    }
};

TEST_P(RoadCopyModeTest, MoreThanFourHeadroomDropsTurnCopyingOn)
{
    const ULONG mode = GetParam();
    if (mode == 2)
        wlan_set_param(s.vap, 47, 2);
    ASSERT_EQ(wlan_get_param(s.vap, 47), mode);
    std::vector<std::vector<UCHAR>> indicated;
    drops(1, 2, 1);
    ASSERT_TRUE(run(1, 64, &indicated));
    EXPECT_EQ(wlan_get_param(s.vap, 47), mode) << "four drops are not more than four";
    drops(1, 3, 1);
    const ULONG failed = s.completed_failed;
    ASSERT_TRUE(run(3, 64, &indicated)) << "the frames after the switch reach the access point";
    EXPECT_EQ(s.completed_failed, failed);
    EXPECT_EQ(wlan_get_param(s.vap, 47), mode == 1 ? 2u : mode);
}

INSTANTIATE_TEST_SUITE_P(CopyMode, RoadCopyModeTest, ::testing::Values(0u, 1u, 2u));

} // namespace
