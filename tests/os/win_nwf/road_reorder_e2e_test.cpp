// Block-ack reordering through the whole driver: the access point on the
// simulated air asks for an agreement, the station's answer goes back on
// the air, and QoS data the access point then sends out of order reaches
// NdisMIndicateReceiveNetBufferLists in sequence order.
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_node.h"
#include "os/win_nwf/port_main.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/wyn_glue_node.h"
#include "road_fixture.h"

namespace road_reorder_e2e_test {

class RoadReorderTest : public RoadSessionTest {
public:
    void SetUp() override
    {
        RoadSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        sc = s.adapter->HwDevice->sc_dev;
        an = wyn_node_of(s.vap->vap_bss)->wn_handle;
        ASSERT_NE(an, nullptr);
    }

    // An LLC/SNAP IPv4/UDP body carrying n where the road's frames carry it.
    static std::vector<UCHAR> body_of(USHORT n)
    {
        std::vector<UCHAR> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        b.reserve(WYN_ROAD_LLC + WYN_ROAD_MIN_PAYLOAD);
        b.resize(WYN_ROAD_LLC + WYN_ROAD_MIN_PAYLOAD, 0);
        b[WYN_ROAD_LLC] = 0x45;
        b[WYN_ROAD_LLC + 9] = 17;
        b[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR] = static_cast<UCHAR>(n >> 8);
        b[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR + 1] = static_cast<UCHAR>(n);
        return b;
    }

    // The access point's ADDBA request, answered on the air.
    sim_ap_stats ask(UCHAR tid, UCHAR token, USHORT start)
    {
        const ULONG before = sim_ap_get_stats(s.ap).addba_responses;
        sim_ap_send_addba(s.ap, s.vap->vap_myaddr, tid, token, 64, start);
        sim_ap_stats st{};
        EXPECT_TRUE(wyn_road_wait(&s, [&] {
            st = sim_ap_get_stats(s.ap);
            return st.addba_responses > before;
        }, [](PNET_BUFFER_LIST) {})) << "the station never answered the ADDBA request";
        return st;
    }

    // Sends the sequence numbers in the order given; the numbers indicated
    // once every frame came up, in indication order.
    std::string send_and_collect(UCHAR tid, const std::vector<USHORT> &seqs)
    {
        std::string got;
        const ULONG before = s.indicated;
        for (USHORT q : seqs)
            sim_ap_send_qos(s.ap, s.vap->vap_myaddr, tid, q, body_of(q));
        auto seen = [&](PNET_BUFFER_LIST nbl) {
            std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
            const size_t at = WYN_ROAD_NUMBER_AT;
            if (!got.empty())
                got += ' ';
            got += b.size() >= at + 2 ? std::to_string(b[at] << 8 | b[at + 1]) : std::string("?");
        };
        EXPECT_TRUE(wyn_road_wait(&s, [&] { return s.indicated - before >= seqs.size(); }, seen))
            << "indicated only: " << got;
        return got;
    }

    wyn_softc *sc = nullptr;
    wyn_dev_node *an = nullptr;
};

TEST_F(RoadReorderTest, APeersAgreementReordersItsFramesAndARefusalLeavesThemAsTheyCame)
{
    ASSERT_TRUE(sc->sc_flags & WYN_F_RXAGGR) << "the adapter comes up with receive aggregation";
    ASSERT_NE(an->an_rx_tid, nullptr);
    struct row {
        const char *what;
        void (*setup)(RoadReorderTest *t);
        UCHAR tid;
        USHORT status;
        const char *up; // after 101, 102, 100 (sequence numbers start+1, +2, +0)
    };
    const row rows[] = {
        {"HT access point, receive aggregation on", [](RoadReorderTest *t) {
             wlan_node_flags_set(t->s.vap->vap_bss, IEEE80211_NODE_HT);
         }, 0, 0, "100 101 102"},
        {"access point without HT", [](RoadReorderTest *t) {
             wlan_node_flags_clear(t->s.vap->vap_bss, IEEE80211_NODE_HT);
         }, 1, WYN_ADDBA_STATUS_REFUSED, "101 102 100"},
        // As a node attached with receive aggregation off: no records.
        {"receive aggregation off", [](RoadReorderTest *t) {
             wlan_node_flags_set(t->s.vap->vap_bss, IEEE80211_NODE_HT);
             t->sc->sc_flags &= ~WYN_F_RXAGGR;
             wyn_rx_node_free(t->sc, t->an);
         }, 2, WYN_ADDBA_STATUS_REFUSED, "101 102 100"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.setup(this);
        const UCHAR token = static_cast<UCHAR>(0x40 + r.tid);
        sim_ap_stats st = ask(r.tid, token, 100);
        EXPECT_EQ(st.addba_resp_token, token);
        EXPECT_EQ(st.addba_resp_status, r.status);
        EXPECT_EQ(st.addba_resp_param & 0x3D, 0x1 | r.tid << 2) << "the TID, block-ack policy bit 0";
        if (r.status == 0) {
            EXPECT_EQ(st.addba_resp_param & 0x2, 0x2) << "immediate block ack";
            EXPECT_EQ(st.addba_resp_param >> 6, 64) << "buffer size";
        }
        EXPECT_EQ(send_and_collect(r.tid, {101, 102, 100}), r.up);
    }
    EXPECT_EQ(s.returned, s.indicated);
}

} // namespace road_reorder_e2e_test
