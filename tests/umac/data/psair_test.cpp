// The power-save queues end to end on the simulated air: a station whose
// access point's node is paused (by the vap and once more by itself)
// holds the frames given to MPSendNetBufferLists; nothing of them reaches
// the air or the operating system until the last unpause sends them in
// order; frames refused by a full queue, drained or aged out come back
// once as failed; every frame ends its node reference.
#include <algorithm>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "umac/ieee80211_power_queue.h"
#include "tools/wyn-sim/road_session.h"

namespace psair_test {

class PsAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wyn_road_up(&s, &handle_)) << "the adapter did not come up and join";
        sim_air_set_logging(s.air, true);
    }

    void TearDown() override
    {
        plat_clock_set_auto_advance(true);
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // The numbers the road's frames carry, in the order the adapter put
    // them on the air (QoS data: the header is 2 bytes longer).
    std::vector<USHORT> numbers_on_air()
    {
        std::vector<USHORT> out;
        const size_t at = WYN_ROAD_NUMBER_AT + 2;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            if (f.sender == -1 && f.bytes.size() >= at + 2 && f.bytes[0] == 0x88)
                out.push_back(static_cast<USHORT>(f.bytes[at] << 8 | f.bytes[at + 1]));
        return out;
    }

    // Frame control byte 1 of every data frame the adapter sent.
    std::vector<UCHAR> data_flags_on_air()
    {
        std::vector<UCHAR> out;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            if (f.sender == -1 && f.bytes.size() >= 24 && f.bytes[0] == 0x88)
                out.push_back(f.bytes[1]);
        return out;
    }

    ieee80211_node_saveq_info held()
    {
        ieee80211_node_saveq_info info{};
        ieee80211_node_saveq_get_info(s.vap->vap_bss, &info);
        return info;
    }

    bool send_numbered(USHORT n)
    {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, n);
        if (!nbl)
            return false;
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        return true;
    }

    wyn_road_session s;

private:
    char handle_ = 0;
};

void psair_drain(ieee80211_node *ni) { ieee80211_node_saveq_drain(ni); }

// Two aging passes: the first spends the least lifetime, the second drops.
void psair_age_out(ieee80211_node *ni)
{
    ieee80211_node_saveq_age(ni);
    ieee80211_node_saveq_age(ni);
}

TEST_F(PsAirTest, HeldFramesLeaveOnceOnTheLastUnpauseOrFailOnce)
{
    struct row {
        const char *name;
        USHORT maxlen;                     // of the data queue
        void (*drop)(ieee80211_node *);    // while still paused, or null
        const char *air;                   // held numbers heard after the wake
        ULONG failed, full, aged;
    };
    const row rows[] = {
        {"the last unpause sends them in order", 500, nullptr, " 0 1 2 3 4", 0, 0, 0},
        {"a full queue refuses the rest", 3, nullptr, " 0 1 2", 2, 2, 0},
        {"drained while paused", 500, psair_drain, "", 5, 0, 0},
        {"aged out while paused", 500, psair_age_out, "", 5, 0, 5},
    };
    ieee80211_node *bss = s.vap->vap_bss;
    const LONG bssRefs = bss->refcount;
    USHORT marker = 100;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ++marker;
        const size_t airBefore = numbers_on_air().size();
        const ULONG completedBefore = s.completed, failedBefore = s.completed_failed;
        const ULONG fullBefore = bss->psq_full, agedBefore = bss->psq_aged;
        ieee80211_node_saveq_set_maxlen(bss, 0, r.maxlen);

        // Paused twice: by the vap layer and by the node's own pause.
        ASSERT_EQ(ieee80211_vap_pause_nodes(s.vap), 0);
        ASSERT_EQ(ieee80211node_pause(bss), 2);
        // Frozen time: no aging pass of the node table runs while frames wait.
        plat_clock_set_auto_advance(false);
        for (USHORT n = 0; n < 5; ++n)
            ASSERT_TRUE(send_numbered(n));
        const ULONG queued = r.maxlen < 5 ? r.maxlen : 5;
        ASSERT_TRUE(wyn_road_wait(
            &s, [&] { return held().data_count == queued && s.completed - completedBefore == 5 - queued; },
            [](PNET_BUFFER_LIST) {}))
            << "hang guard: " << held().data_count << " held, " << s.completed - completedBefore << " completed";
        EXPECT_EQ(s.completed_failed - failedBefore, 5 - queued) << "refused by the full queue, as failed";
        EXPECT_EQ(bss->psq_full - fullBefore, r.full);
        EXPECT_EQ(numbers_on_air().size(), airBefore) << "nothing for the paused node on the air";

        if (r.drop) {
            r.drop(bss);
            ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed - completedBefore == 5; }, [](PNET_BUFFER_LIST) {}))
                << "hang guard: the dropped frames never completed";
        }
        EXPECT_EQ(bss->psq_aged - agedBefore, r.aged);

        // The first unpause is not the last: everything stays held.
        EXPECT_EQ(ieee80211node_unpause(bss), 1);
        EXPECT_EQ(held().data_count, r.drop ? 0 : queued);
        EXPECT_NE(wlan_node_flags(bss) & IEEE80211_NODE_TX_PAUSED, 0u);

        plat_clock_set_auto_advance(true);
        ASSERT_EQ(ieee80211_vap_resume_nodes(s.vap), 0);
        EXPECT_EQ(bss->pause_count, 0);
        EXPECT_EQ(wlan_node_flags(bss) & IEEE80211_NODE_TX_PAUSED, 0u);
        // A frame sent after the wake goes straight out, behind the held ones.
        ASSERT_TRUE(send_numbered(marker));
        std::string heard;
        ASSERT_TRUE(wyn_road_wait(
            &s,
            [&] {
                const std::vector<USHORT> air = numbers_on_air();
                heard.clear();
                for (size_t i = airBefore; i < air.size(); ++i)
                    heard.append(1, ' ').append(std::to_string(air[i]));
                // Every frame's node reference ends: a completion reaches
                // the operating system before its frame lets go of the
                // node, and received beacons hold the node for a moment, so
                // the count is waited for rather than read once.
                return s.completed - completedBefore == 6 && !air.empty() && air.back() == marker &&
                       InterlockedOr(&bss->refcount, 0) == bssRefs;
            },
            [](PNET_BUFFER_LIST) {}))
            << "hang guard: " << s.completed - completedBefore << " completed, heard" << heard << ", node references "
            << bss->refcount << " of " << bssRefs;
        EXPECT_EQ(heard, std::string(r.air).append(1, ' ').append(std::to_string(marker)));
        EXPECT_EQ(s.completed_failed - failedBefore, r.failed);
        EXPECT_EQ(s.duplicate_completions, 0u);
        EXPECT_EQ(held().data_count, 0);
        EXPECT_EQ(held().data_len, 0);
        for (UCHAR fc1 : data_flags_on_air())
            EXPECT_EQ(fc1 & 0x20, 0) << "no More Data towards the access point";
    }
}

// Only an access point follows its peers' power-management bit: frames of
// the station's own access point with the bit set or clear come up as
// usual, and the access point's node is neither marked dozing nor paused.
TEST_F(PsAirTest, TheAccessPointsPowerManagementBitHoldsNothingOnAStation)
{
    const UCHAR kSa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    ieee80211_node *bss = s.vap->vap_bss;
    const bool pmBits[] = {true, false, true};
    std::vector<USHORT> up;
    auto seen = [&](PNET_BUFFER_LIST nbl) {
        const std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
        if (b.size() >= WYN_ROAD_NUMBER_AT + 2)
            up.push_back(static_cast<USHORT>(b[WYN_ROAD_NUMBER_AT] << 8 | b[WYN_ROAD_NUMBER_AT + 1]));
    };
    for (USHORT n = 0; n < 3; ++n) {
        SCOPED_TRACE(pmBits[n] ? "PM 1" : "PM 0");
        static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        std::vector<UCHAR> body(WYN_ROAD_LLC + WYN_ROAD_MIN_PAYLOAD, 0);
        std::copy(llc, llc + 8, body.begin());
        body[WYN_ROAD_LLC] = 0x45;
        body[WYN_ROAD_LLC + 9] = 17;
        body[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR] = 0;
        body[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR + 1] = static_cast<UCHAR>(n);
        sim_air_send_data_from(s.air, s.apcfg.bssid, s.vap->vap_myaddr, kSa, false, pmBits[n],
                               static_cast<USHORT>(0x800 + n), body);
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return up.size() == n + 1u; }, seen))
            << "hang guard: frame " << n << " never came up";
        EXPECT_EQ(up.back(), n);
        EXPECT_EQ(wlan_node_flags(bss) & (IEEE80211_NODE_PWR_MGT | IEEE80211_NODE_TX_PAUSED), 0u);
        EXPECT_EQ(bss->pause_count, 0);
    }
    ASSERT_TRUE(send_numbered(7));
    ASSERT_TRUE(wyn_road_wait(
        &s, [&] { return s.completed == 1 && !numbers_on_air().empty() && numbers_on_air().back() == 7; },
        [](PNET_BUFFER_LIST) {}))
        << "hang guard: the frame to the access point never went out";
    EXPECT_EQ(held().data_count, 0);
    EXPECT_EQ(s.completed_failed, 0u);
}

// Frames still held when the adapter halts come back to the operating
// system once each, as failed, and never reach the air: the pause before
// Halt returns them while the send descriptors they live in exist.
TEST_F(PsAirTest, FramesHeldAtHaltCompleteOnceAsFailed)
{
    ieee80211_node *bss = s.vap->vap_bss;
    const size_t airBefore = numbers_on_air().size();
    ASSERT_EQ(ieee80211node_pause(bss), 1);
    plat_clock_set_auto_advance(false);
    for (USHORT n = 0; n < 3; ++n)
        ASSERT_TRUE(send_numbered(n));
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return held().data_count == 3; }, [](PNET_BUFFER_LIST) {}))
        << "hang guard: " << held().data_count << " held";
    plat_clock_set_auto_advance(true);
    wyn_road_halt(&s);
    EXPECT_EQ(s.completed, 3u);
    EXPECT_EQ(s.completed_failed, 3u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    EXPECT_TRUE(s.live.empty()) << s.live.size() << " sends never completed";
    EXPECT_EQ(numbers_on_air().size(), airBefore);
}

} // namespace psair_test
