// The send road end to end on the simulated air: what the access point
// hears of EAPOL and IP frames given to MPSendNetBufferLists (category,
// TID and per-TID sequence numbers), the downgrade where the access point
// demands admission control, a refusal that comes back to the operating
// system as a failed send, and every send completed exactly once.
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/road_fixture.h"
#include "sim/sim_ie_parse.h"
#include "umac/ieee80211_ie.h"
#include "tools/wyn-sim/road_session.h"

namespace txsend_air_test {

class TxSendAirTest : public RoadSessionTest {
protected:
    void configure() override
    {
        s.apcfg.wmm = true;
        s.apcfg.acm = 0x0C; // video and voice
    }
    void SetUp() override
    {
        RoadSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        sim_air_set_logging(s.air, true);
    }

    // Data frames the adapter put on the air.
    std::vector<std::vector<UCHAR>> data_on_air()
    {
        std::vector<std::vector<UCHAR>> out;
        for (const sim_air_frame &f : sim_air_frames(s.air))
            if (f.sender == -1 && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08)
                out.push_back(f.bytes);
        return out;
    }

    // A road frame whose LLC/SNAP type is set to `type`.
    PNET_BUFFER_LIST frame_of_type(USHORT type, USHORT n)
    {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, n);
        if (!nbl)
            return nullptr;
        auto *mem = static_cast<UCHAR *>(MmGetMdlVirtualAddress(nbl->FirstNetBuffer->MdlChain)) + WYN_ROAD_BACKFILL;
        mem[WYN_ROAD_HDR + 6] = static_cast<UCHAR>(type >> 8);
        mem[WYN_ROAD_HDR + 7] = static_cast<UCHAR>(type);
        return nbl;
    }

    bool wait_completed(ULONG n)
    {
        return wyn_road_wait(&s, [&] { return s.completed >= n; }, [](PNET_BUFFER_LIST) {});
    }
};

TEST_F(TxSendAirTest, ThePeerHearsEachCategoryWithItsOwnSequenceNumbers)
{
    // The access point's beacon demands admission control for video and
    // voice; the station takes the announced flags into its channel
    // parameters (as its WMM update of the announced parameters will).
    // The receive path parses the same element into the same record: it
    // is stopped and drained first, and stays still until the sends.
    sim_ap_beacon(s.ap);
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    ieee80211com *ic = s.vap->vap_ic;
    bool announced = false;
    for (const sim_air_frame &f : sim_air_frames(s.air)) {
        if (f.sender == -1 || f.bytes.size() < 36 || f.bytes[0] != 0x80)
            continue;
        for (size_t at = 36; at + 2 <= f.bytes.size() && at + 2 + f.bytes[at + 1] <= f.bytes.size();
             at += 2 + f.bytes[at + 1]) {
            const UCHAR *ie = &f.bytes[at];
            if (ie[0] == 221 && ie[1] >= 24 && ie[2] == 0x00 && ie[3] == 0x50 && ie[4] == 0xF2 && ie[5] == 2) {
                ASSERT_GE(ieee80211_parse_wmeparams(s.vap, ie, nullptr, 1), 0);
                announced = true;
            }
        }
    }
    ASSERT_TRUE(announced) << "the beacon carries no WMM parameter element";
    for (int ac = 0; ac < 4; ++ac)
        EXPECT_EQ(ic->ic_wme_bss_params[ac].acm, (s.apcfg.acm >> ac) & 1) << "access category " << ac;

    struct row {
        const char *name;
        USHORT type;
        bool acm;
        UCHAR tid;
    };
    const row rows[] = {
        {"IP, best effort", 0x0800, true, 0},
        {"EAPOL without admission control: voice", 0x888E, false, 7},
        {"EAPOL where voice and video demand it: best effort", 0x888E, true, 0},
        {"IP again", 0x0800, true, 0},
    };
    // The count before the sends, read while nothing else holds the node
    // (still quiet); then the beacons go on again.
    const LONG bssRefs = InterlockedCompareExchange(&s.vap->vap_bss->refcount, 0, 0);
    wyn_road_beacons(&s, true);
    ULONG sent = 0;
    int seqOf[8] = {0};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (int ac = 0; ac < 4; ++ac)
            ic->ic_wme.wme_chan_params[ac].acm = r.acm ? ic->ic_wme_bss_params[ac].acm : 0;
        const size_t before = data_on_air().size();
        PNET_BUFFER_LIST nbl = frame_of_type(r.type, static_cast<USHORT>(sent));
        ASSERT_NE(nbl, nullptr);
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        ++sent;
        // The send completes at the hand-over; the air hears it after.
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed >= sent && data_on_air().size() > before; },
                                  [](PNET_BUFFER_LIST) {}))
            << "hang guard: " << s.completed << " completed, " << data_on_air().size() - before << " on the air";
        const std::vector<std::vector<UCHAR>> air = data_on_air();
        ASSERT_EQ(air.size(), before + 1);
        const std::vector<UCHAR> &f = air.back();
        ASSERT_GE(f.size(), 26u + WYN_ROAD_LLC);
        EXPECT_EQ(f[0], 0x88);
        EXPECT_EQ(f[1] & 0x43, 0x01) << "to the DS, in the clear";
        EXPECT_EQ(f[24] & 0x0F, r.tid);
        EXPECT_EQ((f[22] | f[23] << 8) >> 4, seqOf[r.tid]++) << "sequence number of the TID";
        EXPECT_EQ(f[26 + 6] << 8 | f[26 + 7], r.type) << "LLC/SNAP type";
    }
    EXPECT_EQ(s.completed, sent);
    EXPECT_EQ(s.completed_failed, 0u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    // A frame's node reference ends on the completing thread after the
    // operating system has its frame back: wait for the count to come back
    // to exactly what it was, with the beacon handler out of the way.
    ASSERT_TRUE(wyn_road_quiet(&s)) << "the receive path or the resource manager never finished";
    EXPECT_TRUE(wyn_road_wait(&s, [&] { return InterlockedCompareExchange(&s.vap->vap_bss->refcount, 0, 0) == bssRefs; },
                              [](PNET_BUFFER_LIST) {}))
        << "every frame's node reference ended: " << s.vap->vap_bss->refcount << " of " << bssRefs;
}

// A frame the upper MAC refuses comes back to the operating system once,
// as failed, and never reaches the air.
TEST_F(TxSendAirTest, ARefusedFrameCompletesOnceAsFailed)
{
    ieee80211_node_unauthorize(s.vap->vap_bss);
    s.vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    const size_t before = data_on_air().size();
    const ULONG discards = s.vap->vap_stats.is_tx_discard;
    PNET_BUFFER_LIST nbl = frame_of_type(0x0800, 1);
    ASSERT_NE(nbl, nullptr);
    MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    ASSERT_TRUE(wait_completed(1)) << "hang guard: the refused send never completed";
    EXPECT_EQ(s.completed_failed, 1u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    EXPECT_EQ(data_on_air().size(), before);
    EXPECT_EQ(s.vap->vap_stats.is_tx_discard, discards + 1);
    s.vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
    ieee80211_node_authorize(s.vap->vap_bss);
}

} // namespace txsend_air_test
