// The glue's data roads with the upper MAC's least input and output: the
// bytes a station's frame reaches the lower MAC with, the frame an access
// point's data reaches the port as, EAPOL detection, and every error path
// ending its frame exactly once.
#include <gtest/gtest.h>
#include "glue_data_fixture.h"
#include "lmac/dev/wyn_pktlog.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_var.h"

namespace {

const std::vector<UCHAR> kIpBody = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
const std::vector<UCHAR> kEapolBody = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x02, 0x03, 0x00, 0x5F};

std::vector<UCHAR> glue_cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<UCHAR> addrs(const UCHAR *a1, const UCHAR *a2, const UCHAR *a3)
{
    std::vector<UCHAR> v(a1, a1 + 6);
    v.insert(v.end(), a2, a2 + 6);
    v.insert(v.end(), a3, a3 + 6);
    return v;
}

} // namespace

// ---- Transmit --------------------------------------------------------------------------------------
TEST_F(GlueDataTest, StationFramesReachTheLowerMacAsTheAirSeesThem)
{
    struct row {
        const char *name;
        bool qos;
        const std::vector<UCHAR> *body;
        std::vector<UCHAR> fc, seq1, seq2, qc;
        int qnum;
        USHORT flags;
        bool pad = false; // the device pads headers to 4 bytes
    };
    const row rows[] = {
        {"QoS peer, IP", true, &kIpBody, {0x88, 0x01}, {0x00, 0x00}, {0x10, 0x00}, {0x00, 0x00}, 10, 0x1},
        {"QoS peer, EAPOL", true, &kEapolBody, {0x88, 0x01}, {0x00, 0x00}, {0x10, 0x00}, {0x07, 0x00}, 13, 0x5},
        {"peer without QoS", false, &kIpBody, {0x08, 0x01}, {0x00, 0x10}, {0x10, 0x10}, {}, 10, 0x1},
        // The pad is in the buffer, not in the length on the air.
        {"QoS peer, padded header", true, &kIpBody, {0x88, 0x01}, {0x00, 0x00}, {0x10, 0x00}, {0x00, 0x00, 0x00, 0x00},
         10, 0x1, true},
        {"peer without QoS, padding on", false, &kIpBody, {0x08, 0x01}, {0x00, 0x10}, {0x10, 0x10}, {}, 10, 0x1, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tx.clear();
        if (r.pad)
            ic->ic_flags |= IEEE80211_F_DATAPAD;
        else
            ic->ic_flags &= ~IEEE80211_F_DATAPAD;
        std::memset(ap->txseqs, 0, sizeof ap->txseqs);
        if (r.qos)
            wlan_node_flags_set(ap, IEEE80211_NODE_QOS);
        else
            wlan_node_flags_clear(ap, IEEE80211_NODE_QOS);
        road_frame f1(to_ap(*r.body)), f2(to_ap(*r.body));
        ASSERT_EQ(ieee80211_vap_send(vap, &f1.b), 0);
        ASSERT_EQ(ieee80211_vap_send(vap, &f2.b), 0);
        ASSERT_EQ(tx.size(), 2u);
        const std::vector<UCHAR> head = glue_cat(glue_cat(r.fc, {0x00, 0x00}), addrs(kAp, kMe, kDa));
        EXPECT_EQ(tx[0].bytes, glue_cat(glue_cat(glue_cat(head, r.seq1), r.qc), *r.body));
        EXPECT_EQ(tx[1].bytes, glue_cat(glue_cat(glue_cat(head, r.seq2), r.qc), *r.body));
        const wyn_tx_control &c = tx[0].ctl;
        EXPECT_EQ(c.frmlen, tx[0].bytes.size() - (r.pad && r.qos ? 2 : 0) + 4);
        EXPECT_EQ(c.flags, r.flags);
        EXPECT_EQ(c.qnum, ULONG(r.qnum));
        EXPECT_EQ(c.if_id, 1u);
        EXPECT_EQ(c.keyix, 0xFFFFFFFFu);
        EXPECT_EQ(c.kind_flags & 0x4, r.qos ? 0x4u : 0u);
        EXPECT_EQ(c.an, wyn_node_of(ap)->wn_handle);
        // The node has no firmware slot here: slot 0.
        ASSERT_EQ(wyn_find_tgt_node_index(ap), WYN_TGT_NODE_NONE);
        EXPECT_EQ(c.tgt_node_index, 0);
        // Each frame is completed once, as sent, as soon as its copy is handed on.
        for (road_frame *f : {&f1, &f2}) {
            EXPECT_EQ(f->completed, 1);
            EXPECT_EQ(f->freed, 0);
            EXPECT_EQ(f->status & WBUF_STATUS_FAILED, 0u);
        }
    }
}

// A frame of a delivery-enabled category for a peer asleep in U-APSD
// power save goes to the U-APSD queue and is counted on the node; one of
// another category keeps its category's queue.
TEST_F(GlueDataTest, APeerAsleepInUapsdGetsItsDeliveryFramesOnTheUapsdQueue)
{
    wlan_node_flags_set(ap, IEEE80211_NODE_QOS | IEEE80211_NODE_UAPSD_SLEEP);
    ap->uapsd_delivery[0] = 1; // best effort
    struct row {
        const char *name;
        const std::vector<UCHAR> *body;
        ULONG qnum;
        bool parked;
        LONG counted;
    } rows[] = {
        {"best effort", &kIpBody, 21, true, 1},
        {"voice (EAPOL), not delivery-enabled", &kEapolBody, 13, false, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tx.clear();
        road_frame f(to_ap(*r.body));
        ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0].ctl.qnum, r.qnum);
        EXPECT_EQ((tx[0].ctl.kind_flags & 0x40) != 0, r.parked);
        EXPECT_EQ(ap->uapsd_frames, r.counted);
    }
    wlan_node_flags_clear(ap, IEEE80211_NODE_UAPSD_SLEEP);
    ap->uapsd_delivery[0] = 0;
}

// A sent data copy counts in its vap's transmit statistics without the
// lower MAC's header; every copy gives its node reference back.
TEST_F(GlueDataTest, SentDataCopiesCountInTheVapStatistics)
{
    auto counter = [](const UCHAR *rec, int i) {
        ULONGLONG v;
        std::memcpy(&v, rec + 8 * i, sizeof v);
        return v;
    };
    struct row {
        const char *name;
        ULONG len;
        int ep;
        UCHAR tid;
        bool group;
        bool counted;
    };
    const row rows[] = {
        {"unicast data", 100, kBeEp, 0, false, true},
        {"group data", 60, kBeEp, 7, true, true},
        {"40 bytes", 40, kBeEp, 0, false, false},
        {"TID 8", 100, kBeEp, 8, false, false},
        {"not a data endpoint", 100, 3, 0, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::memset(vap->vap_ucast_stats, 0, sizeof vap->vap_ucast_stats);
        std::memset(vap->vap_mcast_stats, 0, sizeof vap->vap_mcast_stats);
        std::vector<UCHAR> bytes(r.len, 0);
        bytes[16] = 0x88;
        bytes[20] = r.group ? 0x01 : 0x00;
        road_frame f(bytes);
        f.b.tid = r.tid;
        wbuf_set_node(&f.b, ieee80211_ref_node(ap));
        wyn_htc_txdone(hw, &f.b, r.ep);
        EXPECT_EQ(ap->refcount, ap_refs);
        EXPECT_EQ(f.freed, 1);
        const UCHAR *rec = r.group ? vap->vap_mcast_stats : vap->vap_ucast_stats;
        EXPECT_EQ(counter(rec, IEEE80211_VAP_STAT_TX_FRAMES), r.counted ? 1u : 0u);
        EXPECT_EQ(counter(rec, IEEE80211_VAP_STAT_TX_BYTES), r.counted ? r.len - 16 : 0u);
        const UCHAR *other = r.group ? vap->vap_ucast_stats : vap->vap_mcast_stats;
        EXPECT_EQ(counter(other, IEEE80211_VAP_STAT_TX_FRAMES), 0u);
    }
}

// A data frame's copy holds a reference of its own on the node until its
// transmit completion, which counts it once in the vap's statistics: as
// sent when it left, as a discard when it was dropped on the way.
TEST_F(GlueDataTest, ADataCopyHoldsItsNodeUntilItsCompletionCountsIt)
{
    auto counter = [](const UCHAR *rec, int i) {
        ULONGLONG v;
        std::memcpy(&v, rec + 8 * i, sizeof v);
        return v;
    };
    struct row {
        const char *name;
        ULONG mark;
        ULONGLONG frames, discards;
    };
    const row rows[] = {
        {"left", 0, 1, 0},
        {"dropped on the way", WBUF_STATUS_USB_FAILED, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tx.clear();
        copy_nodes.clear();
        refs_in_flight.clear();
        tx_mark = r.mark;
        std::memset(vap->vap_ucast_stats, 0, sizeof vap->vap_ucast_stats);
        const LONG before = ap->refcount;
        road_frame f(to_ap(kIpBody));
        ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(copy_nodes[0], ap);
        EXPECT_GT(refs_in_flight[0], before) << "the copy holds no reference of its own";
        EXPECT_EQ(ap->refcount, before);
        EXPECT_EQ(counter(vap->vap_ucast_stats, IEEE80211_VAP_STAT_TX_FRAMES), r.frames);
        EXPECT_EQ(counter(vap->vap_ucast_stats, IEEE80211_VAP_STAT_TX_BYTES),
                  r.frames ? tx[0].bytes.size() : 0u);
        EXPECT_EQ(counter(vap->vap_ucast_stats, IEEE80211_VAP_STAT_TX_DISCARD), r.discards);
        EXPECT_EQ(f.completed, 1);
    }
    tx_mark = 0;
}

TEST_F(GlueDataTest, EveryTransmitErrorEndsItsFrameOnceAsFailed)
{
    struct row {
        const char *name;
        void (*arrange)(GlueDataTest *, road_frame *);
        int (*act)(GlueDataTest *, road_frame *);
        size_t handed;
    };
    const row rows[] = {
        {"no node", [](GlueDataTest *, road_frame *) {},
         [](GlueDataTest *, road_frame *f) { return wyn_tx_send(&f->b); }, 0},
        {"vap not running", [](GlueDataTest *t, road_frame *) { t->vap->vap_state_flags = 0; },
         [](GlueDataTest *t, road_frame *f) { return ieee80211_vap_send(t->vap, &f->b); }, 0},
        {"shorter than a header", [](GlueDataTest *, road_frame *f) { f->b.pkt_len = 20; },
         [](GlueDataTest *t, road_frame *f) { return ieee80211_vap_send(t->vap, &f->b); }, 0},
        {"no port transmit slot", [](GlueDataTest *t, road_frame *) { t->events.slots[3] = nullptr; },
         [](GlueDataTest *t, road_frame *f) { return ieee80211_vap_send(t->vap, &f->b); }, 0},
        {"lower MAC refuses",
         [](GlueDataTest *t, road_frame *) { t->tx_result = static_cast<int>(STATUS_UNSUCCESSFUL); },
         [](GlueDataTest *t, road_frame *f) { return ieee80211_vap_send(t->vap, &f->b); }, 1},
        {"longer than a USB transmit buffer", [](GlueDataTest *, road_frame *f) { f->b.pkt_len = 2600; },
         [](GlueDataTest *t, road_frame *f) { return ieee80211_vap_send(t->vap, &f->b); }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tx.clear();
        tx_result = 0;
        vap->vap_state_flags = IEEE80211_VAP_RUNNING;
        events.slots[3] = reinterpret_cast<PVOID>(port_tx);
        road_frame f(to_ap(kIpBody));
        r.arrange(this, &f);
        EXPECT_EQ(r.act(this, &f), static_cast<int>(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(f.completed, 1);
        EXPECT_EQ(f.freed, 0);
        EXPECT_NE(f.status & WBUF_STATUS_FAILED, 0u);
        EXPECT_EQ(tx.size(), r.handed);
        EXPECT_EQ(ap->refcount, ap_refs);
    }
}

// Every data frame whose outcome is certain ends through the upper MAC's
// completion with it: the port's completion hook and the vap's transmit
// listeners hear the failure of a frame refused or dropped before the lower
// MAC took it, and of a copy dropped or flushed after. A copy the transfer
// carried has no known outcome: nothing is reported sent.
namespace glue_data_outcome {
struct heard {
    wbuf *frame;
    ULONG flags;
};
std::vector<heard> g_port;
std::vector<ULONG> g_listened;
void port_done(PVOID, wbuf *frame, const ieee80211_tx_status *st) { g_port.push_back({frame, st ? st->flags : ~0u}); }
void listener(ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID) { g_listened.push_back(ev->value); }
} // namespace glue_data_outcome

TEST_F(GlueDataTest, CertainOutcomesReachTheUpperMacsCompletion)
{
    using namespace glue_data_outcome;
    events.slots[5] = reinterpret_cast<PVOID>(port_done);
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, listener, nullptr, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX), 0);
    struct row {
        const char *name;
        int lower;     // the lower MAC's answer
        ULONG mark;    // what the copy comes back with
        USHORT len;    // 0: as built
        bool heard;    // an outcome reaches the upper MAC
        bool of_copy;  // it is the copy's (the frame went back to the OS as handed over)
    };
    const row rows[] = {
        {"the lower MAC refuses", static_cast<int>(STATUS_UNSUCCESSFUL), 0, 0, true, false},
        {"longer than a USB transmit buffer", 0, 0, 2600, true, false},
        {"dropped or flushed on the way", 0, WBUF_STATUS_USB_FAILED, 0, true, true},
        {"carried by its transfer", 0, 0, 0, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_port.clear();
        g_listened.clear();
        tx.clear();
        tx_result = r.lower;
        tx_mark = r.mark;
        road_frame f(to_ap(kIpBody));
        if (r.len)
            f.b.pkt_len = r.len;
        ieee80211_vap_send(vap, &f.b);
        EXPECT_EQ(f.completed, 1);
        if (!r.heard) {
            EXPECT_TRUE(g_port.empty()) << "a transfer reported as the air's outcome";
            EXPECT_TRUE(g_listened.empty());
            continue;
        }
        ASSERT_EQ(g_port.size(), 1u);
        EXPECT_EQ(g_port[0].flags & IEEE80211_TX_STATUS_FAILED, IEEE80211_TX_STATUS_FAILED);
        EXPECT_EQ(g_port[0].frame == &f.b, !r.of_copy);
        ASSERT_EQ(g_listened.size(), 1u);
        EXPECT_EQ(g_listened[0] & IEEE80211_TX_STATUS_FAILED, IEEE80211_TX_STATUS_FAILED);
        EXPECT_EQ((f.status & WBUF_STATUS_FAILED) != 0, !r.of_copy) << "the OS's frame";
        EXPECT_EQ(ap->refcount, ap_refs);
    }
    tx_result = 0;
    tx_mark = 0;
    events.slots[5] = nullptr;
    ieee80211_vap_txrx_event_unregister(vap, listener, nullptr);
}

// The packet log hears each data copy's end once, with the outcome the
// upper MAC hears: failed for one dropped or flushed on the way, taken by
// the target for one its transfer carried; a frame refused before the lower
// MAC had a copy is no frame handed over.
TEST_F(GlueDataTest, ThePacketLogHearsEachCopysOutcomeOnce)
{
    using namespace glue_data_outcome;
    pktlog_init_globals();
    ASSERT_EQ(pktlog_attach(sc), 0);
    struct detach {
        wyn_softc *sc;
        ~detach() { pktlog_detach(sc); }
    } guard{sc};
    ASSERT_EQ(ops.pktlog_start_op(sc, PKTLOG_EVENT_TX), 0);
    events.slots[5] = reinterpret_cast<PVOID>(port_done);
    struct row {
        const char *name;
        ULONG mark;        // what the copy comes back with
        USHORT len;        // 0: as built
        int logged;        // the record's outcome word; -1: no record
        size_t failures;   // failures the upper MAC hears
    };
    const row rows[] = {
        {"dropped or flushed on the way", WBUF_STATUS_USB_FAILED, 0, 1, 1},
        {"carried by its transfer", 0, 0, 0, 0},
        {"longer than a USB transmit buffer", 0, 2600, -1, 1},
    };
    size_t seen = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_port.clear();
        tx_mark = r.mark;
        road_frame f(to_ap(kIpBody));
        if (r.len)
            f.b.pkt_len = r.len;
        ieee80211_vap_send(vap, &f.b);
        std::vector<UCHAR> hdr(8), img(PKTLOG_RING_SIZE);
        ULONG needed = 0, copied = 0;
        ASSERT_EQ(ops.pktlog_read_hdr_op(sc, hdr.data(), 8, &needed, &copied), 0);
        ASSERT_EQ(ops.pktlog_read_buf_op(sc, img.data(), PKTLOG_RING_SIZE, &needed, &copied), 0);
        std::vector<ULONG> outcomes;
        for (size_t at = 0; at + PKTLOG_REC_HDR <= copied;) {
            const USHORT size = static_cast<USHORT>(img[at + 6] | img[at + 7] << 8);
            if (img[at + 4] == PKTLOG_TYPE_TXSTATUS) {
                ULONG w0;
                std::memcpy(&w0, &img[at + PKTLOG_REC_HDR], 4);
                outcomes.push_back(w0);
            }
            at += PKTLOG_REC_HDR + size;
        }
        // The log holds every record since it started: this row's are the new ones.
        ASSERT_GE(outcomes.size(), seen);
        outcomes.erase(outcomes.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(seen));
        seen += outcomes.size();
        if (r.logged < 0)
            EXPECT_TRUE(outcomes.empty());
        else
            EXPECT_EQ(outcomes, std::vector<ULONG>{static_cast<ULONG>(r.logged)});
        EXPECT_EQ(g_port.size(), r.failures);
        ASSERT_EQ(ops.pktlog_start_op(sc, PKTLOG_EVENT_TX), 0);
    }
    tx_mark = 0;
    events.slots[5] = nullptr;
}

TEST_F(GlueDataTest, TrackedActionFramesEndOnceWhateverEndsThem)
{
    auto action = [] {
        std::vector<UCHAR> f = {0xD0, 0x00, 0x00, 0x00};
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kMe, kMe + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), {0x00, 0x00, 0x04, 0x00});
        return f;
    };
    // The vap's transmit-event listeners hear how each one ended.
    static int heardOk, heardFailed;
    heardOk = heardFailed = 0;
    auto listener = [](ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID) {
        if (ev->wh && ev->wh[0] == 0xD0)
            ++((ev->value & IEEE80211_TX_STATUS_FAILED) ? heardFailed : heardOk);
    };
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, listener, nullptr, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX),
              STATUS_SUCCESS);
    std::vector<std::unique_ptr<road_frame>> frames;
    for (int i = 0; i < 7; ++i) {
        frames.push_back(std::make_unique<road_frame>(action()));
        wbuf_set_node(&frames.back()->b, ieee80211_ref_node(ap));
        ASSERT_EQ(wyn_tx_mgt_send(ic, &frames.back()->b), 0);
    }
    EXPECT_EQ(tx.size(), 7u);
    EXPECT_EQ(tx[0].ctl.flags & 0x1, 0u) << "a management frame";
    // The seventh pushed the oldest out, as failed; the others wait for their events.
    EXPECT_EQ(frames[0]->completed, 1);
    EXPECT_NE(frames[0]->status & WBUF_STATUS_FAILED, 0u);
    for (int i = 1; i < 7; ++i)
        EXPECT_EQ(frames[i]->completed, 0) << i;
    wyn_action_tx_event(hw, 0);
    wyn_action_tx_event(hw, -1);
    EXPECT_EQ(frames[1]->completed, 1);
    EXPECT_EQ(frames[1]->status & WBUF_STATUS_FAILED, 0u);
    EXPECT_EQ(frames[2]->completed, 1);
    EXPECT_NE(frames[2]->status & WBUF_STATUS_FAILED, 0u);
    // A refused one is taken off the list again and failed once.
    tx_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    road_frame refused(action());
    wbuf_set_node(&refused.b, ieee80211_ref_node(ap));
    EXPECT_EQ(wyn_tx_mgt_send(ic, &refused.b), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(refused.completed, 1);
    EXPECT_NE(refused.status & WBUF_STATUS_FAILED, 0u);
    wyn_glue_free_tracked(hw);
    for (auto &f : frames)
        EXPECT_EQ(f->completed, 1);
    EXPECT_EQ(ap->refcount, ap_refs);
    EXPECT_EQ(heardOk, 1) << "the one reported sent";
    EXPECT_EQ(heardFailed, 7) << "pushed out, reported failed, refused, and the four left at the halt";
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, listener, nullptr), STATUS_SUCCESS);
}

// A tracked action frame gives its node reference back once it is handed
// over: a report that never comes keeps neither the node nor its vap. The
// report ends the frame through the upper MAC while the node lives; a node
// freed while its frame waits leaves the frame without it, and the report
// then ends the frame without touching the node.
TEST_F(GlueDataTest, ATrackedActionFrameWaitsWithoutItsNodesReference)
{
    auto action = [](const UCHAR *to) {
        std::vector<UCHAR> f = {0xD0, 0x00, 0x00, 0x00};
        f.insert(f.end(), to, to + 6);
        f.insert(f.end(), kMe, kMe + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), {0x00, 0x00, 0x04, 0x00});
        return f;
    };
    static int heard;
    heard = 0;
    auto listener = [](ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID) {
        if (ev->wh && ev->wh[0] == 0xD0)
            ++heard;
    };
    ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, listener, nullptr, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX),
              STATUS_SUCCESS);
    ieee80211_node *peer = ieee80211_alloc_node(&ic->ic_sta, vap, kDa);
    ASSERT_NE(peer, nullptr);
    const LONG peer_refs = peer->refcount;
    road_frame toAp(action(kAp)), toPeer(action(kDa));
    wbuf_set_node(&toAp.b, ieee80211_ref_node(ap));
    ASSERT_EQ(wyn_tx_mgt_send(ic, &toAp.b), 0);
    EXPECT_EQ(ap->refcount, ap_refs);
    wbuf_set_node(&toPeer.b, ieee80211_ref_node(peer));
    ASSERT_EQ(wyn_tx_mgt_send(ic, &toPeer.b), 0);
    EXPECT_EQ(peer->refcount, peer_refs);
    EXPECT_EQ(toAp.completed + toPeer.completed, 0) << "both wait for their reports";
    // The peer goes while its frame waits.
    ieee80211_node_reclaim(&ic->ic_sta, peer);
    ieee80211_free_node(peer);
    wyn_action_tx_event(hw, 0);
    EXPECT_EQ(toAp.completed, 1);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(ap->refcount, ap_refs);
    wyn_action_tx_event(hw, 0);
    EXPECT_EQ(toPeer.completed, 1);
    EXPECT_EQ(heard, 1) << "no node, no vap to tell";
    EXPECT_EQ(ieee80211_vap_txrx_event_unregister(vap, listener, nullptr), STATUS_SUCCESS);
}

// ---- Receive ---------------------------------------------------------------------------------------
TEST_F(GlueDataTest, AccessPointDataReachesThePortDecapsulated)
{
    wyn_rx_status rs{};
    rs.rs_rssi = 40;
    rs.rs_abs_rssi = -55;
    rs.rs_ratekbps = 65000;
    rs.rs_flags = WYN_RX_F_DECRYPTERR | 0x8 | WYN_RX_F_PASS40;
    road_frame f(from_ap(5, kIpBody));
    EXPECT_EQ(wyn_cb_rx_indicate(ic, &f.b, &rs, 255), 8);
    EXPECT_EQ(reorder_calls, 1);
    EXPECT_EQ(reorder_isht, 0);
    ASSERT_EQ(rx.size(), 1u);
    const std::vector<UCHAR> expect = glue_cat(glue_cat({0x08, 0x02, 0x00, 0x00}, addrs(kMe, kAp, kDa)), glue_cat({0x30, 0x00}, kIpBody));
    EXPECT_EQ(rx[0].bytes, expect);
    EXPECT_EQ(rx[0].type, 8u);
    EXPECT_EQ(rx[0].subtype, 0x80u);
    EXPECT_EQ(rx[0].tid, 5);
    EXPECT_EQ(rx[0].rs.rxs_rssi, 40);
    EXPECT_EQ(rx[0].rs.rxs_signal_dbm, -55);
    EXPECT_EQ(rx[0].rs.rxs_rate_kbps, 65000u);
    EXPECT_EQ(rx[0].rs.rxs_flags, IEEE80211_RX_F_DECRYPT | IEEE80211_RX_F_STATUS40);
    EXPECT_EQ(f.freed, 1);
    EXPECT_EQ(f.completed, 0);
}

TEST_F(GlueDataTest, AFrameKeptForReorderingIsDeliveredOnlyWhenReleased)
{
    reorder_keep = true;
    wyn_rx_status rs{};
    road_frame f(from_ap(0, kIpBody));
    wyn_cb_rx_indicate(ic, &f.b, &rs, 255);
    EXPECT_TRUE(rx.empty());
    ASSERT_EQ(held.size(), 1u);
    wbuf *released = held[0];
    held.clear();
    EXPECT_EQ(wyn_cb_rx_node_input(ic, ap, released, &rs), 8);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(f.freed, 1);
}

TEST_F(GlueDataTest, KeyIndexesFindTheirNodeOnlyWithinTheTable)
{
    // Whatever lies behind the table is never taken for a node.
    hw->keyix_node[3] = ieee80211_ref_node(ap);
    const UCHAR stranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    struct row {
        ULONG keyix;
        bool fromAp;
        size_t delivered;
    };
    // Key index 3 names the access point's node, but a frame of that node
    // must come from the BSSID: a stranger's is refused at the station's
    // acceptance all the same.
    const row rows[] = {{3, false, 0}, {127, true, 1}, {128, true, 1}, {200, true, 1}, {254, true, 1},
                        {255, true, 1}, {200, false, 0}, {255, false, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "key index " << r.keyix << (r.fromAp ? " from AP" : " from a stranger"));
        rx.clear();
        std::vector<UCHAR> bytes = from_ap(0, kIpBody);
        if (!r.fromAp)
            std::memcpy(&bytes[10], stranger, 6);
        road_frame f(bytes);
        wyn_rx_status rs{};
        wyn_cb_rx_indicate(ic, &f.b, &rs, r.keyix);
        EXPECT_EQ(rx.size(), r.delivered);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(f.completed, 0);
    }
    ieee80211_free_node(hw->keyix_node[3]);
    hw->keyix_node[3] = nullptr;
}

TEST_F(GlueDataTest, ShortAndUnreadableFramesAreFreedOnceUnread)
{
    // The result: -1 when the entry dropped the frame, 8 when data receive did.
    struct row {
        const char *name;
        std::vector<UCHAR> bytes;
        int result;
    };
    const std::vector<UCHAR> qos = from_ap(0, kIpBody);
    const row rows[] = {
        {"19 bytes", std::vector<UCHAR>(qos.begin(), qos.begin() + 19), -1},
        {"20 bytes, no whole header", std::vector<UCHAR>(qos.begin(), qos.begin() + 20), -1},
        // A QoS header cut before its QoS control field, FCS behind it.
        {"QoS data without its QoS control", glue_cat(std::vector<UCHAR>(qos.begin(), qos.begin() + 24), {1, 2, 3, 4}), -1},
        {"protected without a key", [&] {
             std::vector<UCHAR> b = qos;
             b[1] |= 0x40;
             return b;
         }(), 8},
        {"to DS at a station", [&] {
             std::vector<UCHAR> b = qos;
             b[1] = 0x01;
             return b;
         }(), 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        road_frame f(r.bytes);
        wyn_rx_status rs{};
        EXPECT_EQ(wyn_cb_rx_indicate(ic, &f.b, &rs, 255), r.result);
        EXPECT_TRUE(rx.empty());
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(f.completed, 0);
    }
}

TEST_F(GlueDataTest, MonitorModeTakesEveryFrameAwayFromTheNodes)
{
    ic->ic_opmode = IEEE80211_M_MONITOR;
    road_frame shortOne(std::vector<UCHAR>(13, 0));
    road_frame fromAp(from_ap(0, kIpBody));
    wyn_rx_status rs{};
    EXPECT_EQ(wyn_cb_rx_indicate(ic, &shortOne.b, &rs, 255), -1);
    EXPECT_EQ(wyn_cb_rx_indicate(ic, &fromAp.b, &rs, 255), -1);
    EXPECT_EQ(reorder_calls, 0);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(shortOne.freed, 1);
    EXPECT_EQ(fromAp.freed, 1);
}

// ---- EAPOL -----------------------------------------------------------------------------------------
TEST(EapolDetection, FindsTheLlcHeaderBehindEveryDataHeader)
{
    struct row {
        const char *name;
        UCHAR fc0, fc1;
        ULONG hdr;
    };
    const row rows[] = {
        {"three addresses", 0x08, 0x01, 24},
        {"QoS", 0x88, 0x01, 26},
        {"four addresses", 0x08, 0x03, 30},
        {"four addresses and QoS", 0x88, 0x03, 32},
        {"QoS with HT control", 0x88, 0x81, 30},
    };
    for (const row &r : rows) {
        for (bool eapol : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.name << (eapol ? " EAPOL" : " IP"));
            std::vector<UCHAR> f(r.hdr, 0);
            f[0] = r.fc0;
            f[1] = r.fc1;
            const std::vector<UCHAR> &body = eapol ? kEapolBody : kIpBody;
            f.insert(f.end(), body.begin(), body.end());
            EXPECT_EQ(ieee80211_is_eapol_frame(f.data(), static_cast<ULONG>(f.size())), eapol ? TRUE : FALSE);
            // Cut inside the LLC header: not readable, not EAPOL.
            EXPECT_EQ(ieee80211_is_eapol_frame(f.data(), r.hdr + 7), FALSE);
        }
    }
    // A management frame is never EAPOL, whatever follows its header.
    std::vector<UCHAR> mgmt(24, 0);
    mgmt.insert(mgmt.end(), kEapolBody.begin(), kEapolBody.end());
    EXPECT_EQ(ieee80211_is_eapol_frame(mgmt.data(), static_cast<ULONG>(mgmt.size())), FALSE);
}

// ---- Transmit control record ---------------------------------------------------------------------
TEST_F(GlueDataTest, ControlRecordFollowsTheFrameTheNodeAndTheVap)
{
    auto with = [](std::vector<UCHAR> f, size_t at, std::vector<UCHAR> bytes) {
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    const std::vector<UCHAR> data = to_ap(kIpBody);
    const std::vector<UCHAR> group = with(data, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const std::vector<UCHAR> qos = with(glue_cat(data, {0, 0}), 0, {0x88});
    std::vector<UCHAR> action = with(data, 0, {0xD0, 0x00});
    action[24] = 7;
    action[25] = 5;
    struct row {
        const char *name;
        std::vector<UCHAR> bytes;
        void (*arrange)(GlueDataTest *, road_frame *);
        int status;
        USHORT flags;
        ULONG kind, protect, keyix, qnum, mcast;
    };
    auto none = [](GlueDataTest *, road_frame *) {};
    const row rows[] = {
        {"unicast data", data, none, 0, 0x1, 0, 0, 0xFFFFFFFF, 10, 0},
        {"group data", group, none, 0, 0x3, 0, 0x2, 0xFFFFFFFF, 10, 22},
        {"longer than the RTS threshold", data, [](GlueDataTest *t, road_frame *) { t->vap->vap_rts_threshold = 20; },
         0, 0x1, 0, 0x4, 0xFFFFFFFF, 10, 0},
        {"protection mode 1", data, [](GlueDataTest *t, road_frame *) { t->vap->vap_protmode = 1; }, 0, 0x1, 0, 0x8,
         0xFFFFFFFF, 10, 0},
        {"protection mode 2", data, [](GlueDataTest *t, road_frame *) { t->vap->vap_protmode = 2; }, 0, 0x1, 0, 0x4,
         0xFFFFFFFF, 10, 0},
        {"no-ACK category", qos,
         [](GlueDataTest *t, road_frame *f) {
             f->b.tid = 5;
             t->ic->ic_wme.wme_chan_params[2].noackpolicy = 1;
         },
         0, 0x1, 0x4, 0x2, 0xFFFFFFFF, 12, 0},
        {"pairwise key of the NONE cipher",
         data, [](GlueDataTest *t, road_frame *) { t->ap->ucast_key.key_index = 9; }, 0, 0x1, 0, 0, 9, 10, 0},
        {"NONE cipher without an index",
         data, [](GlueDataTest *t, road_frame *) { t->ap->ucast_key.key_index = 0xFFFF; }, 0, 0x1, 0, 0, 0xFFFFFFFF, 10, 0},
        {"vap without keys",
         data,
         [](GlueDataTest *t, road_frame *) {
             t->ap->ucast_key.key_index = 9;
             t->vap->vap_flags |= 0x1000;
         },
         0, 0x1, 0, 0, 0xFFFFFFFF, 10, 0},
        {"parked for U-APSD", data, [](GlueDataTest *, road_frame *f) { f->b.flags |= 0x1000; }, 0, 0x1, 0x40, 0,
         0xFFFFFFFF, 21, 0},
        {"action 5", action, none, 0, 0x4, 0x80, 0, 0xFFFFFFFF, 13, 0},
        {"frame type 3", with(data, 0, {0x0C}), none, static_cast<int>(STATUS_UNSUCCESSFUL), 0, 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_rts_threshold = 2346;
        vap->vap_protmode = 0;
        vap->vap_flags = 0;
        vap->vap_mcast_rate = 22;
        ic->ic_wme.wme_chan_params[2].noackpolicy = 0;
        ap->ucast_key = ieee80211_key{};
        ap->ucast_key.key_cipher = &ieee80211_cipher_none;
        ap->ucast_key.key_index = 0xFFFF;
        road_frame f(r.bytes);
        wbuf_set_node(&f.b, ap);
        r.arrange(this, &f);
        wyn_tx_control c;
        ASSERT_EQ(wyn_tx_prepare(ic, &f.b, 0, &c), r.status);
        if (r.status != 0)
            continue;
        EXPECT_EQ(c.flags, r.flags);
        EXPECT_EQ(c.kind_flags, r.kind);
        EXPECT_EQ(c.protect, r.protect);
        EXPECT_EQ(c.keyix, r.keyix);
        EXPECT_EQ(c.qnum, r.qnum);
        EXPECT_EQ(c.mcast_rate, r.mcast);
        EXPECT_EQ(c.frmlen, r.bytes.size() + 4);
    }
    ap->ucast_key = ieee80211_key{};
}

// The firmware node a frame goes out under: the node's own slot, or slot 0
// for a node the firmware keeps none for (a station's own bss node carrying
// its probe requests before it is connected), never an index the lower MAC
// would drop the frame for.
TEST_F(GlueDataTest, AFrameGoesOutUnderItsNodesFirmwareSlotOrSlotZero)
{
    const struct {
        const char *name;
        int slot; // -1: the node has none
        UCHAR index;
    } rows[] = {{"in slot 3", 3, 3}, {"in slot 0", 0, 0}, {"without a slot", -1, 0}};
    const std::vector<UCHAR> probe = {0x40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        for (ieee80211_node_target &t : ic->ic_node_target)
            t = ieee80211_node_target{};
        if (r.slot >= 0) {
            ieee80211_node_target &t = ic->ic_node_target[r.slot];
            t.in_use = 1;
            std::memcpy(t.mac, ap->macaddr, 6);
            t.node_index = static_cast<UCHAR>(r.slot);
        }
        road_frame f(probe);
        wbuf_set_node(&f.b, ap);
        wyn_tx_control c;
        ASSERT_EQ(wyn_tx_prepare(ic, &f.b, 0, &c), 0);
        EXPECT_EQ(c.tgt_node_index, r.index);
    }
    for (ieee80211_node_target &t : ic->ic_node_target)
        t = ieee80211_node_target{};
}

// The receive status names the channel the lower MAC heard the frame on;
// only a status without one falls back to the current channel.
TEST_F(GlueDataTest, TheReceiveStatusKeepsTheFrequencyTheFrameWasHeardOn)
{
    ieee80211_channel ch6{};
    ch6.chan_freq = 2437;
    ch6.chan_ieee = 6;
    ieee80211_channel *was = ic->ic_curchan;
    ic->ic_curchan = &ch6;
    const USHORT cur = 2437;
    const struct {
        USHORT heard;
        ULONG expected;
    } rows[] = {{2462, 2462}, {5180, 5180}, {0, cur}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.heard);
        wyn_rx_status rs{};
        rs.rs_freq = r.heard;
        ieee80211_rx_status out{};
        wyn_rx_status_convert(ic, &rs, &out);
        EXPECT_EQ(out.rxs_freq, r.expected);
    }
    ic->ic_curchan = was;
}

TEST_F(GlueDataTest, ProtectedFramesCountTheCipherOnTheAir)
{
    // The on-air length takes the cipher's header, trailer and MIC; a TKIP
    // fragment carries no MIC of its own.
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_key &k = ap->ucast_key;
    k = ieee80211_key{};
    k.key_cipher = &ieee80211_cipher_tkip;
    k.key_valid = 1;
    k.key_len = 16;
    k.key_index = 4;
    k.key_ctx = ieee80211_cipher_tkip.attach(vap, &k);
    ASSERT_NE(k.key_ctx, nullptr);
    struct row {
        const char *name;
        UCHAR fc1, seq;
        UCHAR keyFlags;
        ULONG extra;
    };
    const row rows[] = {
        {"whole frame", 0x41, 0x00, 0, 8 + 4 + 8},
        {"fragment", 0x45, 0x00, 0, 8 + 4},
        {"last fragment", 0x41, 0x01, 0, 8 + 4},
        {"MIC in software", 0x41, 0x00, IEEE80211_KEY_SWMIC, 8 + 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> bytes = to_ap(kIpBody);
        bytes[1] = r.fc1;
        bytes[22] = r.seq;
        k.key_flags = r.keyFlags;
        road_frame f(bytes);
        wbuf_set_node(&f.b, ap);
        wyn_tx_control c;
        ASSERT_EQ(wyn_tx_prepare(ic, &f.b, 0, &c), 0);
        EXPECT_EQ(c.frmlen, bytes.size() + r.extra + 4);
        EXPECT_EQ(c.keytype, 3u);
        EXPECT_EQ(c.keyix, 4u);
    }
    ieee80211_cipher_tkip.detach(&k);
    k = ieee80211_key{};
}

ULONG glue_data_mfp_mode = 0;
ULONG glue_data_get_mfp_mode(ieee80211com *) { return glue_data_mfp_mode; }

// A robust management frame that the CCMP encapsulation sealed in software
// (a peer with management-frame protection, hardware that does not handle
// such frames) goes with key type 0, so that the engine does not encrypt it
// a second time; what the host left to the hardware keeps the cipher's type.
TEST_F(GlueDataTest, RobustFramesSealedInSoftwareAreNotEncryptedAgain)
{
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_key &k = ap->ucast_key;
    k = ieee80211_key{};
    k.key_cipher = &ieee80211_cipher_ccmp;
    k.key_valid = 1;
    k.key_len = 16;
    k.key_index = 5;
    std::memset(k.key_data, 0x5A, 16);
    k.key_ctx = ieee80211_cipher_ccmp.attach(vap, &k);
    ASSERT_NE(k.key_ctx, nullptr);
    ASSERT_NE(ieee80211_cipher_ccmp.setkey(&k), 0);
    ULONG (*const mode_was)(ieee80211com *) = ic->ic_get_mfp_mode;
    const USHORT caps_was = vap->vap_rsn.caps;
    ic->ic_get_mfp_mode = glue_data_get_mfp_mode;
    struct row {
        const char *name;
        UCHAR fc0;
        USHORT rsncaps; // 0x40: management-frame protection required
        ULONG mode;
        UCHAR keyFlags;
        UCHAR keytype;
        ULONG keyix;
    };
    const row rows[] = {
        {"action frame, hardware decrypts only", 0xD0, 0x40, 0, 0, 0, 5},
        {"deauthentication, host does both", 0xC0, 0x40, 1, 0, 0, 5},
        {"disassociation", 0xA0, 0x40, 0, 0, 0, 5},
        {"hardware handles them", 0xD0, 0x40, 2, 0, 2, 5},
        {"no protection agreed", 0xD0, 0x00, 0, 0, 2, 5},
        {"data frame", 0x08, 0x40, 0, 0, 2, 5},
        // A key for protected management frames has an entry of its own.
        {"key for management frames", 0xD0, 0x00, 0, IEEE80211_KEY_MFP, 0, 9},
        {"its data frames", 0x08, 0x00, 0, IEEE80211_KEY_MFP, 2, 5},
    };
    k.key_mgmt_index = 9;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        k.key_flags = r.keyFlags;
        vap->vap_rsn.caps = r.rsncaps;
        glue_data_mfp_mode = r.mode;
        std::vector<UCHAR> bytes = to_ap(r.fc0 == 0x08 ? kIpBody : std::vector<UCHAR>{0x08, 0x00, 0x12, 0x34});
        bytes[0] = r.fc0;
        bytes[1] = r.fc0 == 0x08 ? 0x41 : 0x40;
        road_frame f(bytes);
        wbuf_set_node(&f.b, ap);
        wyn_tx_control c;
        ASSERT_EQ(wyn_tx_prepare(ic, &f.b, 0, &c), 0);
        EXPECT_EQ(c.keytype, r.keytype);
        EXPECT_EQ(c.keyix, r.keyix);
    }
    vap->vap_rsn.caps = caps_was;
    ic->ic_get_mfp_mode = mode_was;
    ieee80211_cipher_ccmp.detach(&k);
    k = ieee80211_key{};
}

TEST_F(GlueDataTest, AFrameWithoutATransmitBufferIsDroppedAsFailed)
{
    std::vector<MP_USB_WBUF_DESC *> taken;
    while (MP_USB_WBUF_DESC *d = MpGetWbuf9(ad))
        taken.push_back(d);
    road_frame data(to_ap(kIpBody));
    EXPECT_EQ(ieee80211_vap_send(vap, &data.b), 0) << "the send itself was handled";
    std::vector<UCHAR> bytes = to_ap({0x07, 0x00});
    bytes[0] = 0xD0;
    bytes[1] = 0x00;
    road_frame mgmt(bytes);
    wbuf_set_node(&mgmt.b, ieee80211_ref_node(ap));
    EXPECT_EQ(wyn_tx_mgt_send(ic, &mgmt.b), 0);
    for (MP_USB_WBUF_DESC *d : taken)
        MpPutWbuf9(ad, d);
    EXPECT_TRUE(tx.empty());
    for (road_frame *f : {&data, &mgmt}) {
        EXPECT_EQ(f->completed, 1);
        EXPECT_NE(f->status & WBUF_STATUS_FAILED, 0u) << "not reported as sent";
    }
    EXPECT_EQ(ap->refcount, ap_refs);
}

// A protected data frame reaches the lower MAC whole: the cipher header the
// encapsulation put in front of the body adds to the bytes copied, so no
// byte of the body's tail is left behind (the engine adds MIC and ICV).
TEST_F(GlueDataTest, ProtectedDataReachesTheLowerMacWhole)
{
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    struct row {
        const char *name;
        const ieee80211_cipher *cipher;
        bool qos;
        ULONG onAir; // what the engine adds behind the body
    };
    const row rows[] = {
        {"CCMP, QoS peer", &ieee80211_cipher_ccmp, true, 8},
        {"CCMP, peer without QoS", &ieee80211_cipher_ccmp, false, 8},
        {"TKIP, QoS peer", &ieee80211_cipher_tkip, true, 4 + 8},
    };
    std::vector<UCHAR> body = kIpBody;
    for (int i = 0; i < 200; ++i)
        body.push_back(static_cast<UCHAR>(i));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tx.clear();
        if (r.qos)
            wlan_node_flags_set(ap, IEEE80211_NODE_QOS);
        else
            wlan_node_flags_clear(ap, IEEE80211_NODE_QOS);
        ieee80211_key &k = ap->ucast_key;
        k = ieee80211_key{};
        k.key_cipher = r.cipher;
        k.key_valid = 1;
        k.key_len = 16;
        k.key_index = 5;
        std::memset(k.key_data, 0x5A, sizeof k.key_data);
        k.key_ctx = r.cipher->attach(vap, &k);
        ASSERT_NE(k.key_ctx, nullptr);
        ASSERT_NE(r.cipher->setkey(&k), 0);
        road_frame f(to_ap(body));
        ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
        ASSERT_EQ(tx.size(), 1u);
        const std::vector<UCHAR> &out = tx[0].bytes;
        const size_t hdr = r.qos ? 26 : 24;
        ASSERT_EQ(out.size(), hdr + 8 + body.size()) << "header, cipher header and the whole body";
        EXPECT_NE(out[1] & 0x40, 0);
        EXPECT_EQ(std::vector<UCHAR>(out.end() - static_cast<long>(body.size()), out.end()), body);
        EXPECT_EQ(tx[0].ctl.frmlen, out.size() + r.onAir + 4);
        EXPECT_EQ(tx[0].ctl.keyix, 5u);
        EXPECT_EQ(f.completed, 1);
        r.cipher->detach(&k);
        k = ieee80211_key{};
    }
    wlan_node_flags_set(ap, IEEE80211_NODE_QOS);
}
