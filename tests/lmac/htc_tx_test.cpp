// The transmit headers of the HTC host side as the simulated target
// receives them: the 16-byte data header and the endpoint for each kind of
// control record, the 8-byte management header, and the frames that are
// freed instead of sent.
#include <gtest/gtest.h>
#include "tests/lmac/htc_tx_fixture.h"

namespace {

TEST_F(LmacHtcTxTest, DataHeaderTable)
{
    struct row {
        const char *what;
        void (*setup)(wyn_tx_control &c, wyn_softc *sc, wyn_dev_node &an);
        UCHAR tid;
        USHORT svc;
        UCHAR hdr[16];
    };
    const row rows[] = {
        {"plain best effort", [](wyn_tx_control &, wyn_softc *, wyn_dev_node &) {}, 0, WMI_DATA_BE_SVC,
         {2, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
        {"block-ack agreement on the TID", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &an) {
             c.tidno = 5;
             an.an_tx_tid[5].state = WYN_TID_AGGR_ACTIVE;
         }, 5, WMI_DATA_BE_SVC, {1, 1, 0, 5, 0, 0, 0, 0, 0, 0xFF}},
        {"TKIP unfragmented", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) {
             c.keytype = 3;
             c.keyix = 4;
         }, 0, WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 0, 3, 4}},
        {"TKIP fragment", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) {
             c.keytype = 3;
             c.keyix = 4;
             c.kind_flags = WYN_TXK_FRAG;
         }, 0, WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 0, 1, 4}},
        {"CTS-to-self mode", [](wyn_tx_control &, wyn_softc *sc, wyn_dev_node &) { sc->sc_protmode = 2; }, 0,
         WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 1, 0, 0xFF}},
        {"node RTS wins over CTS-to-self", [](wyn_tx_control &, wyn_softc *sc, wyn_dev_node &an) {
             sc->sc_protmode = 2;
             an.an_prot = 2;
         }, 0, WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 2, 0, 0xFF}},
        {"RTS mode", [](wyn_tx_control &, wyn_softc *sc, wyn_dev_node &) { sc->sc_protmode = 1; }, 0,
         WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 2, 0, 0xFF}},
        {"frame over the RTS threshold", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) { c.protect = 4; },
         0, WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0, 2, 0, 0xFF}},
        {"no transmit power, flag 4", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) {
             c.txpower = 0;
             c.flags |= WYN_TXCTL_HDR0100;
         }, 0, WMI_DATA_BE_SVC, {2, 1, 0, 0, 0, 0, 0x41, 0, 0, 0xFF}},
        {"highest indexes", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) {
             c.tgt_node_index = 7;
             c.tgt_vap_index = 3;
         }, 7, WMI_DATA_BE_SVC, {2, 7, 3, 7, 0, 0, 0, 0, 0, 0xFF}},
        {"queue 1 is background", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) { c.qnum = 1; }, 1,
         WMI_DATA_BK_SVC, {2, 1, 0, 1, 0, 0, 0, 0, 0, 0xFF}},
        {"queue 2 is video", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) { c.qnum = 2; }, 4,
         WMI_DATA_VI_SVC, {2, 1, 0, 4, 0, 0, 0, 0, 0, 0xFF}},
        {"queue 3 is voice", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) { c.qnum = 3; }, 6,
         WMI_DATA_VO_SVC, {2, 1, 0, 6, 0, 0, 0, 0, 0, 0xFF}},
        {"any other queue is background", [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) { c.qnum = 9; }, 0,
         WMI_DATA_BK_SVC, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
        {"group frame of a vap holding frames for dozing stations",
         [](wyn_tx_control &c, wyn_softc *, wyn_dev_node &) {
             c.flags |= WYN_TXCTL_GROUP;
             c.kind_flags = WYN_TXK_CAB;
         }, 0, WMI_CAB_SVC, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_protmode = 0;
        std::memset(&node, 0, sizeof node);
        wyn_tx_control c = data_ctl();
        r.setup(c, sc, node);
        wbuf *f = data_frame(40, r.tid);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        auto frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].ep, endpoint(r.svc));
        ASSERT_EQ(frames[0].payload.size(), 16u + 24u + 40u);
        EXPECT_EQ(std::vector<UCHAR>(frames[0].payload.begin(), frames[0].payload.begin() + 16),
                  std::vector<UCHAR>(r.hdr, r.hdr + 16));
        EXPECT_EQ(frames[0].payload[16], 0x08) << "the 802.11 frame follows unchanged";
        EXPECT_EQ(frames[0].payload.back(), 0x5A);
    }
    EXPECT_EQ(sc->sc_htctx.cab_count[0], 1u);
}

TEST_F(LmacHtcTxTest, ManagementFramesCarryTheEightByteHeader)
{
    wyn_tx_control c{};
    c.tgt_node_index = 2;
    c.tgt_vap_index = 1;
    c.keytype = 2;
    c.keyix = 9;
    wbuf *f = frame(30, 0x11);
    ASSERT_NE(f, nullptr);
    ops->htc_tx_start(sc, f, &c);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ep, endpoint(WMI_MGMT_SVC));
    ASSERT_EQ(frames[0].payload.size(), 38u);
    EXPECT_EQ(std::vector<UCHAR>(frames[0].payload.begin(), frames[0].payload.begin() + 8),
              (std::vector<UCHAR>{2, 1, 0, 0, 2, 9, 0, 0}));
}

TEST_F(LmacHtcTxTest, FramesTheFirmwareCannotTakeAreFreedNotSent)
{
    struct row {
        const char *what;
        bool data;
        UCHAR node, vap, tid;
        ULONG eat;          // headroom taken away before the call
        int stat;           // device statistics word the drop counts in, -1 none
    };
    const row rows[] = {
        {"data, node index 8", true, 8, 0, 0, 0, -1},
        {"data, vap index 4", true, 0, 4, 0, 0, -1},
        {"data, TID 8", true, 0, 0, 8, 0, -1},
        {"data, 23 bytes of headroom", true, 0, 0, 0, 64 - 23, WYN_DEV_STAT_DATA_NO_HEADROOM},
        {"management, node index 8", false, 8, 0, 0, 0, -1},
        {"management, 15 bytes of headroom", false, 0, 0, 0, 64 - 15, WYN_DEV_STAT_MGMT_NO_HEADROOM},
    };
    // A data frame carries a reference on its node, which a drop gives back
    // once; a management frame carries none.
    static int peer;
    static std::vector<PVOID> released;
    released.clear();
    callbacks().node_release = [](PVOID n, wbuf *) { released.push_back(n); };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        released.clear();
        wyn_tx_control c = data_ctl();
        if (!r.data)
            c.flags = 0;
        c.tgt_node_index = r.node;
        c.tgt_vap_index = r.vap;
        wbuf *f = data_frame(20, r.tid);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(wbuf_headroom(f), 64u);
        if (r.eat)
            wbuf_push_via_ops(f, r.eat);
        if (r.data)
            f->node = &peer;
        const wyn_dev_stats before = *ops->get_dev_stats(sc);
        EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(released, r.data ? std::vector<PVOID>{&peer} : std::vector<PVOID>{});
        // The send path reads the headroom drops from the statistics area.
        const wyn_dev_stats *after = ops->get_dev_stats(sc);
        for (int w : {WYN_DEV_STAT_MGMT_NO_HEADROOM, WYN_DEV_STAT_DATA_NO_HEADROOM, WYN_DEV_STAT_HTC_NO_HEADROOM})
            EXPECT_EQ(after->words[w] - before.words[w], w == r.stat ? 1u : 0u) << "word " << w;
    }
    // A data endpoint HTC never connected: HTC would free the frame unseen.
    const int be = sc->sc_data_ep[2];
    for (int ep : {-1, 0, 22}) {
        SCOPED_TRACE(ep);
        released.clear();
        sc->sc_data_ep[2] = ep;
        wyn_tx_control c = data_ctl();
        wbuf *f = data_frame(20);
        ASSERT_NE(f, nullptr);
        f->node = &peer;
        EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(released, std::vector<PVOID>{&peer});
    }
    sc->sc_data_ep[2] = be;
    callbacks().node_release = nullptr;
    EXPECT_TRUE(printed("VAP/Node index exceeds the HTC capability, vap/node index = 4/0"));
    EXPECT_TRUE(printed("tidno exceeds the HTC capability, tidno = 8"));
    // The fixture's teardown finds every message buffer back in its pool.
}

// A data frame the lower MAC drops once its data header is on (an index the
// firmware cannot take, a fragment of a dropped datagram, a frame parked
// for U-APSD whose node is flushed) goes back through its endpoint's
// completion, marked dropped and with its node, so that its sender hears
// the outcome.
namespace htc_tx_drops {
struct returned {
    int ep;
    ULONG status;
    PVOID node;
    UCHAR kind; // the data header's first byte
};
std::vector<returned> g_back;
void txdone(PVOID, wbuf *b, HTC_ENDPOINT_ID ep)
{
    g_back.push_back({ep, b->status, b->node, b->pkt_len ? b->data[0] : UCHAR{0xFF}});
    b->node = nullptr;
    wbuf_free(b);
}
} // namespace htc_tx_drops

TEST_F(LmacHtcTxTest, DroppedDataFramesGoBackThroughTheirEndpoint)
{
    using namespace htc_tx_drops;
    static int peer;
    const int be = sc->sc_data_ep[2];
    const int saved_uapsd_ep = sc->sc_uapsd_ep;
    sc->sc_uapsd_ep = endpoint(WMI_UAPSD_SVC);
    const int uapsd = sc->sc_uapsd_ep;
    ASSERT_GT(be, 0);
    ASSERT_GT(uapsd, 0);
    const auto saved_be = htc->EndPoint[be].TxComplete, saved_uapsd = htc->EndPoint[uapsd].TxComplete;
    htc->EndPoint[be].TxComplete = txdone;
    htc->EndPoint[uapsd].TxComplete = txdone;
    static int released;
    released = 0;
    callbacks().node_release = [](PVOID, wbuf *) { ++released; };
    struct row {
        const char *what;
        UCHAR node, tid;
        bool ring_full; // a first fragment that finds the ring full
        int ep;
    };
    const row rows[] = {
        {"node index 8", 8, 0, false, be},
        {"TID 8", 0, 8, false, be},
        {"first fragment, ring full", 0, 0, true, be},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_back.clear();
        wyn_tx_control c = data_ctl();
        c.tgt_node_index = r.node;
        wbuf *f = data_frame(40, r.tid);
        ASSERT_NE(f, nullptr);
        if (r.ring_full) {
            const ULONG off = 24 + 6; // a plain data frame's IPv4 header
            f->data[0] = 0x08;
            f->data[off] = 0x08;
            f->data[off + 1] = 0x00;
            f->data[off + 2] = 0x45;
            f->data[off + 8] = 0x20; // more fragments, offset 0
            f->data[off + 9] = 0x00;
        }
        f->node = &peer;
        const USHORT held = htc->EndPoint[be].TxCount;
        if (r.ring_full)
            htc->EndPoint[be].TxCount = WYN_HTC_FRAG_RING_LIMIT;
        EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        htc->EndPoint[be].TxCount = held;
        EXPECT_TRUE(sent().empty());
        ASSERT_EQ(g_back.size(), 1u) << "the drop was not handed back";
        EXPECT_EQ(g_back[0].ep, r.ep);
        EXPECT_NE(g_back[0].status & 0x2, 0u) << "not marked dropped";
        EXPECT_EQ(g_back[0].node, &peer);
        EXPECT_EQ(g_back[0].kind, WYN_HTC_FRAME_NORMAL) << "behind its data header";
    }
    // A parked frame whose node is flushed.
    g_back.clear();
    wyn_tx_control c = data_ctl();
    c.kind_flags |= WYN_TXK_UAPSD;
    wyn_dev_node an{};
    c.an = &an;
    wbuf *f = data_frame(40);
    ASSERT_NE(f, nullptr);
    f->node = &peer;
    EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
    EXPECT_TRUE(g_back.empty()) << "parked, not dropped";
    wyn_htc_uapsd_flush_node(sc, &an);
    ASSERT_EQ(g_back.size(), 1u);
    EXPECT_EQ(g_back[0].ep, uapsd);
    EXPECT_NE(g_back[0].status & 0x2, 0u);
    EXPECT_EQ(g_back[0].node, &peer);
    EXPECT_EQ(released, 0) << "a drop handed back gives its node reference with it";
    callbacks().node_release = nullptr;
    htc->EndPoint[be].TxComplete = saved_be;
    htc->EndPoint[uapsd].TxComplete = saved_uapsd;
    sc->sc_uapsd_ep = saved_uapsd_ep;
}

// A datagram whose first fragment finds the ring full is dropped whole:
// its later fragments follow it even once the ring has room, until a frame
// that is not a later fragment. Every data frame but the null ones feeds
// the LED's traffic count, dropped ones too.
TEST_F(LmacHtcTxTest, FragmentsOfADroppedDatagramFollowItAndDataFeedsTheLed)
{
    struct row {
        const char *what;
        UCHAR fc0;
        USHORT fragword; // IPv4 flags and offset; 0xFFFF: no IPv4 header
        bool ring_full;
        bool sent;
        bool led;
    };
    const row rows[] = {
        {"first fragment, ring full", 0x08, 0x2000, true, false, true},
        {"middle fragment", 0x08, 0x2010, false, false, true},
        {"last fragment", 0x08, 0x0020, false, false, true},
        {"unfragmented datagram", 0x08, 0x0000, false, true, true},
        {"first fragment, ring has room", 0x08, 0x2000, false, true, true},
        {"its middle fragment", 0x88, 0x2010, false, true, true},
        {"first fragment, ring full again", 0x08, 0x2000, true, false, true},
        {"not IPv4", 0x08, 0xFFFF, false, true, true},
        {"a later fragment after it", 0x08, 0x0030, false, true, true},
        {"null data", 0x48, 0xFFFF, false, true, false},
        {"QoS null", 0xC8, 0xFFFF, false, true, false},
    };
    const int ep = sc->sc_data_ep[2]; // best effort, queue 0
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wyn_tx_control c = data_ctl();
        const ULONG off = ((r.fc0 & 0x80) ? 28u : 24u) + 6;
        if (r.fc0 & 0x80)
            c.kind_flags |= WYN_TXK_QOS;
        wbuf *f = data_frame(40);
        ASSERT_NE(f, nullptr);
        f->data[0] = r.fc0;
        if (r.fragword != 0xFFFF) {
            f->data[off] = 0x08;
            f->data[off + 1] = 0x00;
            f->data[off + 2] = 0x45;
            f->data[off + 8] = static_cast<UCHAR>(r.fragword >> 8);
            f->data[off + 9] = static_cast<UCHAR>(r.fragword);
        }
        // Only dropped rows find the ring full: the count is not touched while
        // a frame goes into the ring.
        const USHORT held = htc->EndPoint[ep].TxCount;
        if (r.ring_full)
            htc->EndPoint[ep].TxCount = WYN_HTC_FRAG_RING_LIMIT;
        const ULONG led0 = sc->sc_htctx.led_bytes;
        EXPECT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        htc->EndPoint[ep].TxCount = held;
        EXPECT_EQ(sent().size(), r.sent ? 1u : 0u);
        EXPECT_EQ(sc->sc_htctx.led_bytes - led0, r.led ? c.frmlen : 0u);
    }
    EXPECT_EQ(sc->sc_htctx.frag_dropped[0], 4u);
}

TEST(HtcTxFragWord, TheIpv4FragmentFieldIsReadOnlyWithinTheFrame)
{
    struct row {
        const char *what;
        ULONG keytype;
        ULONG kind;
        ULONG held;         // bytes in the buffer
        USHORT frmlen;
        USHORT expect;
    };
    // Ethertype at 24 (+4 QoS) + IV + 6; the fragment word 8 bytes after it.
    const row rows[] = {
        {"plain, first fragment", 0, 0, 120, 120, 0x2000},
        {"QoS with an 8-byte IV", 2, WYN_TXK_QOS, 120, 120, 0x2000},
        {"WEP IV", 1, 0, 120, 120, 0x2000},
        {"already an 802.11 fragment", 0, WYN_TXK_FRAG, 120, 120, 0},
        {"exactly long enough", 0, 0, 30 + 22, 30 + 22, 0x2000},
        {"one byte short", 0, 0, 30 + 21, 30 + 21, 0},
        {"air length longer than the bytes held", 0, 0, 40, 120, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<UCHAR> bytes(r.held, 0);
        ULONG off = ((r.kind & WYN_TXK_QOS) ? 28 : 24) + (r.keytype == 1 ? 4 : r.keytype ? 8 : 0) + 6;
        for (ULONG at : {off, off + 1, off + 2, off + 8, off + 9})
            if (at < r.held)
                bytes[at] = at == off ? 0x08 : at == off + 2 ? 0x45 : at == off + 8 ? 0x20 : 0x00;
        wbuf b{};
        b.data = bytes.data();
        b.pkt_len = static_cast<USHORT>(r.held);
        wyn_tx_control c{};
        c.keytype = r.keytype;
        c.kind_flags = r.kind;
        c.frmlen = r.frmlen;
        EXPECT_EQ(wyn_htc_ipv4_frag_word(&b, &c), r.expect);
    }
}

} // namespace

namespace {

TEST_F(LmacHtcTxTest, ReceiveStopStopsTheTargetAndStartDoesNot)
{
    sim_htc_clear_logs(target);
    EXPECT_EQ(wyn_htc_stoprecv(sc), 1);
    auto log = sim_htc_wmi_log(target);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().id, WMI_STOP_RECV_CMDID);
    EXPECT_TRUE(log.back().payload.empty());
    sim_htc_clear_logs(target);
    EXPECT_EQ(wyn_htc_startrecv(sc), 0);
    for (const auto &r : sim_htc_wmi_log(target))
        EXPECT_NE(r.id, WMI_STOP_RECV_CMDID);
}

} // namespace
