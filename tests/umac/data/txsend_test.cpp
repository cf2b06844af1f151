// The send entry and the completion: which data frames a vap refuses,
// the access category a station's frame leaves with, frames to a paused
// node, the events and counters of a completion, and that every frame is
// completed exactly once whatever it carries.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "platform/control.h"
#include "txroad_fixture.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/wyn_glue.h"

namespace txsend_test {

// The frames built on kIp and kEapol differ in the type at bytes 6 and 7, 0x0800 against 0x888E.
// Both start with the same six LLC/SNAP bytes, so what tells them apart to the send path is the
// type and not the encapsulation.
const std::vector<UCHAR> kIp = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
const std::vector<UCHAR> kEapol = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x02, 0x03, 0x00, 0x5F};

// A record is an array of 8-byte counters, so counter 3 is read from bytes 24 to 31. The copy goes
// through memcpy because a UCHAR pointer promises no alignment for a ULONGLONG. The read is not
// atomic: the test with concurrent writers applies it to a private copy of the record.
ULONGLONG stat64(const UCHAR *record, int counter)
{
    ULONGLONG v;
    std::memcpy(&v, record + 8 * counter, sizeof v);
    return v;
}

} // namespace txsend_test

using namespace txsend_test;

// Each row sets up the vap's mode and running flag, adds a new station and sends one frame. A sent
// frame has to reach the port with its node attached; a refused one has to come back failed,
// counted as one discard. Both ways end in one completion and an unchanged reference count on the
// station.
TEST_F(TxRoadTest, DataFramesAreRefusedByModeAssociationAndAuthorization)
{
    // The destination picks address 1 and the node expected on the frame: TO_BSS means kAp and the
    // node ap, TO_STA means kSta and the row's own station. TO_UNKNOWN resolves to no node, so its
    // row can only be refused.
    enum dest_kind { TO_BSS, TO_STA, TO_UNKNOWN };
    struct row {
        const char *name;
        ULONG opmode;
        dest_kind dest;
        USHORT aid;
        bool authorized;
        bool eapol;
        bool running;
        bool sent;
    };
    // Neighbouring rows isolate one condition. Association id 0 is refused in AP mode, yet
    // accepted in ad hoc mode and for a station sending to its BSS node. An unauthorized station
    // gets its EAPOL frame, which it needs to become authorized, but not the IP frame.
    const row rows[] = {
        {"AP, station without association id", IEEE80211_M_HOSTAP, TO_STA, 0, true, false, true, false},
        {"AP, associated station", IEEE80211_M_HOSTAP, TO_STA, 1, true, false, true, true},
        {"station, its BSS node has no association id", IEEE80211_M_STA, TO_BSS, 0, true, false, true, true},
        {"AP, unauthorized station, EAPOL", IEEE80211_M_HOSTAP, TO_STA, 1, false, true, true, true},
        {"AP, unauthorized station, IP", IEEE80211_M_HOSTAP, TO_STA, 1, false, false, true, false},
        {"ad hoc, peer without association id", IEEE80211_M_IBSS, TO_STA, 0, true, false, true, true},
        {"AP, nobody of that address", IEEE80211_M_HOSTAP, TO_UNKNOWN, 1, true, false, true, false},
        {"station, vap not running", IEEE80211_M_STA, TO_BSS, 0, true, false, false, false},
    };
    // No row adds a node under this address, so the AP's lookup has nothing to find even though
    // the row also adds an associated, authorized station.
    static constexpr UCHAR kNobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_opmode = r.opmode;
        vap->vap_state_flags = r.running ? IEEE80211_VAP_RUNNING : 0;
        ieee80211_node *sta = add_node(kSta, r.aid, r.authorized);
        ASSERT_NE(sta, nullptr);
        // Taken before the send, so that a reference the frame took and did not give back shows up
        // as a higher count at the end of the row.
        const LONG staRefs = sta->refcount;
        const UCHAR *a1 = r.dest == TO_BSS ? kAp : r.dest == TO_STA ? kSta : kNobody;
        // The second frame control byte has to agree with the mode: 0x01 is To DS for a station,
        // 0x02 is From DS for an AP, and 0x00 is a frame between ad hoc peers.
        const UCHAR fc1 = r.opmode == IEEE80211_M_STA ? 0x01 : r.opmode == IEEE80211_M_HOSTAP ? 0x02 : 0x00;
        road_frame f(native(0x08, fc1, a1, kMe, kDa, r.eapol ? kEapol : kIp));
        // The discard counter belongs to the vap and keeps growing over the rows, so each refused
        // row is checked against this starting value.
        const ULONG discards = vap->vap_stats.is_tx_discard;
        const int result = ieee80211_vap_send(vap, &f.b);
        if (r.sent) {
            EXPECT_EQ(result, 0);
            ASSERT_EQ(captured.size(), 1u);
            EXPECT_EQ(wbuf_get_node(captured[0]), r.dest == TO_BSS ? ap : sta) << "the frame carries its node";
            // The port still holds the frame here. An end counted before release_captured would
            // mean the sender had completed a frame that was still in use.
            EXPECT_EQ(f.ends(), 0);
            release_captured(0);
            EXPECT_EQ(f.status & WBUF_STATUS_FAILED, 0u);
        } else {
            // Both sides are cast to ULONG because the function returns an int while the status is
            // an NTSTATUS with its top bit set; the comparison is then on the bit pattern alone.
            EXPECT_EQ(static_cast<ULONG>(result), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
            EXPECT_TRUE(captured.empty());
            EXPECT_EQ(vap->vap_stats.is_tx_discard, discards + 1);
            EXPECT_EQ(f.status & WBUF_STATUS_FAILED, WBUF_STATUS_FAILED);
        }
        EXPECT_EQ(f.completed, 1) << "completed exactly once";
        EXPECT_EQ(sta->refcount, staRefs) << "the node reference of the frame ended with it";
        vap->vap_opmode = IEEE80211_M_STA;
        vap->vap_state_flags = IEEE80211_VAP_RUNNING;
        // Every row adds a node for kSta with its own association id and authorization, so this
        // row's node has to leave before the next one is added.
        ieee80211_sta_leave(sta);
    }
}

TEST_F(TxRoadTest, ShortFramesAreRefusedBeforeTheirHeaderIsRead)
{
    struct row {
        const char *name;
        bool native;
        ULONG len;
    };
    // The lengths 13 and 23 are one byte short of a 14-byte Ethernet header and a 24-byte 802.11
    // header, so a limit that is off by one would let them through. Length 0 covers a frame with
    // no data at all.
    const row rows[] = {
        {"Ethernet frame of 13 bytes", false, 13},
        {"Ethernet frame of 0 bytes", false, 0},
        {"native frame of 23 bytes", true, 23},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Parameter 22 switches the vap between native 802.11 and Ethernet frames, and with it the
        // header length the send entry has to demand.
        wlan_set_param(vap, 22, r.native ? 1 : 0);
        // The buffer is 24 bytes in every row and only pkt_len is lowered. A header read beyond
        // pkt_len would therefore hit 0x5A filler instead of crashing, and the refusal has to come
        // from the length.
        road_frame f(std::vector<UCHAR>(24, 0x5A));
        f.b.pkt_len = static_cast<USHORT>(r.len);
        EXPECT_EQ(static_cast<ULONG>(ieee80211_vap_send(vap, &f.b)), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
        // A refused frame is still completed by the send entry, so a caller that gets an error
        // must not complete it a second time.
        EXPECT_EQ(f.completed, 1);
        EXPECT_EQ(f.status & WBUF_STATUS_FAILED, WBUF_STATUS_FAILED);
        EXPECT_TRUE(captured.empty());
    }
}

// EAPOL leaves at TID 7, voice: the admission-control steps show on it.
TEST_F(TxRoadTest, StationLowersTheCategoryWhereAdmissionControlIsDemanded)
{
    struct row {
        const char *name;
        ULONG opmode;
        UCHAR acm[4]; // best effort, background, video, voice
        // Nonzero stands for an admitted stream. It is passed to wlan_set_tspec_state and lets
        // voice keep its category although admission control is demanded.
        UCHAR tspec;
        UCHAR tid;
    };
    // The category steps down from voice to video to best effort to background until it meets one
    // that makes no demand. With {0, 0, 0, 1} the first step ends at video, TID 5; with {1, 0, 1,
    // 1} it takes three steps and ends at background, TID 1. Outside station mode the same bits
    // change nothing.
    const row rows[] = {
        {"voice and video demand it: best effort", IEEE80211_M_STA, {0, 0, 1, 1}, 0, 0},
        {"voice only: video", IEEE80211_M_STA, {0, 0, 0, 1}, 0, 5},
        {"all but background: background", IEEE80211_M_STA, {1, 0, 1, 1}, 0, 1},
        {"a stream is admitted: voice stays", IEEE80211_M_STA, {0, 0, 1, 1}, 1, 7},
        {"nothing demanded", IEEE80211_M_STA, {0, 0, 0, 0}, 0, 7},
        {"not a station: voice stays", IEEE80211_M_IBSS, {0, 0, 1, 1}, 0, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_opmode = r.opmode;
        for (int ac = 0; ac < 4; ++ac)
            ic->ic_wme.wme_chan_params[ac].acm = r.acm[ac];
        wlan_set_tspec_state(vap, r.tspec);
        // The frame is the same EAPOL frame in every row, so a difference in the TID can only come
        // from the mode, the demand bits or the admitted stream.
        road_frame f(native(0x08, 0x01, kAp, kMe, kDa, kEapol));
        ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0]->tid, r.tid);
        // Checks that the category kept with the frame followed the lowered TID. If only one of
        // the two changed, the frame would carry one priority and be queued under another.
        EXPECT_EQ(wbuf_get_ac(captured[0]), ieee80211_tid_to_ac(r.tid));
        release_captured(0);
    }
    vap->vap_opmode = IEEE80211_M_STA;
    wlan_set_tspec_state(vap, 0);
    // With no category demanding admission, EAPOL would leave at TID 7, as the "nothing demanded"
    // row shows. Clearing the bits first means the TID 0 expected below can only be the effect of
    // the missing QoS flag.
    std::memset(ic->ic_wme.wme_chan_params, 0, sizeof ic->ic_wme.wme_chan_params);
    // A peer without QoS gets one sequence space, whatever the frame.
    wlan_node_flags_clear(ap, IEEE80211_NODE_QOS);
    road_frame f(native(0x08, 0x01, kAp, kMe, kDa, kEapol));
    ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0]->tid, 0);
    release_captured(0);
}

// A frame for a paused node goes to the node's power-save queue; one of a
// category the dozing node takes by U-APSD, or for a temporary node, goes
// straight to the port.
TEST_F(TxRoadTest, PausedNodeHoldsFramesButUapsdCategoriesGoAtOnce)
{
    struct row {
        const char *name;
        bool uapsd;
        bool temp;
        // Expected route: true when the port has the frame as soon as the send returns, false when
        // it stays in the node's queue until the unpause.
        bool direct;
    };
    const row rows[] = {
        {"paused node, best effort", false, false, false},
        {"U-APSD delivery for best effort", true, false, true},
        {"temporary node", false, true, true},
    };
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    listen(IEEE80211_VAP_OUTPUT_EVENT_DATA);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211_node *sta = add_node(kSta, 1, true);
        ASSERT_NE(sta, nullptr);
        ieee80211node_pause(sta);
        wlan_node_flags_set(sta, IEEE80211_NODE_QOS);
        if (r.uapsd) {
            wlan_node_flags_set(sta, IEEE80211_NODE_UAPSD_SLEEP);
            // Index 0 is best effort, the category the IP frame of this test leaves with. Delivery
            // enabled for another category would not let this frame past the pause.
            sta->uapsd_delivery[0] = 1;
        }
        if (r.temp)
            wlan_node_flags_set(sta, IEEE80211_NODE_TEMP);
        // Read after the test's own pause. The sender pauses the node for the length of the send,
        // and if it kept that pause, the single unpause below would not be the last one and a held
        // frame would stay queued.
        const LONG pauses = sta->pause_count;
        ev.clear();
        road_frame f(native(0x08, 0x02, kSta, kMe, kDa, kIp));
        ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
        EXPECT_EQ(sta->pause_count, pauses) << "the sender's pause is given back";
        // A held frame also raises an event when it is sent, so the event count alone does not
        // tell the routes apart; the frame must have reached the port as well.
        const bool wentDirect = ev.size() == 1 && captured.size() == 1;
        EXPECT_EQ(wentDirect, r.direct);
        if (!r.direct) {
            EXPECT_TRUE(captured.empty()) << "held while the node is paused";
        }
        // The last unpause hands the held frame on, with its own transmit event.
        ieee80211node_unpause(sta);
        // Either route ends with one frame at the port. For a direct frame this also shows that
        // the unpause did not send it again.
        EXPECT_EQ(captured.size(), 1u);
        // A held frame has two events, one from the send and one when the queue is handed on. A
        // direct frame keeps the one from its send.
        EXPECT_EQ(ev.size(), r.direct ? 1u : 2u);
        release_captured(0);
        wlan_node_flags_clear(sta, IEEE80211_NODE_TEMP | IEEE80211_NODE_UAPSD_SLEEP);
        ieee80211_sta_leave(sta);
    }
}

TEST_F(TxRoadTest, CompletionEventsCountersAndPortSlot)
{
    struct row {
        const char *name;
        ULONG mask;
        UCHAR fc0;
        ULONG frameFlags;
        ULONG status;
        std::vector<ULONG> events;
        bool counted;
    };
    // A power-save frame reports 0x20 when that bit is registered and falls back to 0x40
    // otherwise. The second-event flag adds a 0x40 after the first event, so a plain frame gives
    // 0x40, 0x40 and one with both flags gives 0x20, 0x40. Mask 0x10 matches neither event, yet
    // the frame is still counted: counters do not depend on listeners.
    const row rows[] = {
        {"power-management frame, 0x20 wanted", 0x60, 0x08, WBUF_FLAG_PWRSAV, 0, {0x20}, true},
        {"power-management frame, only 0x40 wanted", 0x40, 0x08, WBUF_FLAG_PWRSAV, 0, {0x40}, true},
        {"plain frame", 0x60, 0x08, 0, 0, {0x40}, true},
        {"second event wanted", 0x60, 0x08, WBUF_FLAG_SECOND_EVENT, 0, {0x40, 0x40}, true},
        {"both marks", 0x60, 0x08, WBUF_FLAG_PWRSAV | WBUF_FLAG_SECOND_EVENT, 0, {0x20, 0x40}, true},
        {"failed frame: status in the event", 0x60, 0x08, 0, IEEE80211_TX_STATUS_FAILED, {0x40}, false},
        {"beacon: no event, no counters", 0x60, 0x80, 0, 0, {}, false},
        {"nothing registered", 0x10, 0x08, WBUF_FLAG_PWRSAV, 0, {}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        listen(r.mask);
        ev.clear();
        txdone.clear();
        road_frame f(native(r.fc0, 0x01, kAp, kMe, kDa, kIp));
        f.b.flags |= r.frameFlags;
        // Completion drops the reference held by the frame, so the test takes an extra one for it.
        // Without that, the drop would come out of the fixture's own hold on ap.
        wbuf_set_node(&f.b, ieee80211_ref_node(ap));
        const ULONGLONG sent = stat64(vap->vap_ucast_stats, IEEE80211_VAP_STAT_TX_FRAMES);
        const ieee80211_tx_status st{r.status, 0};
        ieee80211_complete_wbuf(&f.b, &st);
        std::vector<ULONG> types;
        for (const event_seen &e : ev) {
            types.push_back(e.type);
            EXPECT_EQ(e.value, r.status);
        }
        EXPECT_EQ(types, r.events);
        EXPECT_EQ(stat64(vap->vap_ucast_stats, IEEE80211_VAP_STAT_TX_FRAMES), sent + (r.counted ? 1 : 0));
        // The port is told in every row, including the beacon and the failed frame, which leave
        // the frame counter unchanged.
        ASSERT_EQ(txdone.size(), 1u) << "the port hears of it before the frame's own completion";
        EXPECT_EQ(f.completed, 1);
        // One side is masked with the frame's failure bit and the other with the transmit status
        // bit, so the check relies on both constants having the same value.
        EXPECT_EQ(f.status & WBUF_STATUS_FAILED, r.status & IEEE80211_TX_STATUS_FAILED);
        EXPECT_EQ(wbuf_get_node(&f.b), nullptr);
    }
}

// Two send threads finish frames of one vap at once while a statistics
// query copies the records out: no frame or byte is lost to the other
// thread, and the query sees each counter whole and never going back.
TEST_F(TxRoadTest, TwoSendThreadsLoseNoCountWhileAQueryReads)
{
    // Iterations for each thread. An iteration reports one success and one failure, so a thread
    // adds 20000 frames and 20000 discards.
    constexpr int kFrames = 20000;
    road_frame uni(native(0x08, 0x01, kAp, kMe, kDa, kIp));
    road_frame grp(native(0x08, 0x02, kBcast, kAp, kDa, kIp));
    const ULONG len = wbuf_get_pktlen(&uni.b);
    // With a length of 0 the byte total checked at the end would be 0 whatever was lost, and the
    // check would prove nothing.
    ASSERT_GT(len, 0u);
    struct tally {
        ULONGLONG frames, bytes, discards;
    };
    // Copies the live record with ieee80211_stat64_copy before picking it apart. Reading the
    // counters directly could catch a 64-bit value half written by a sending thread.
    auto counters = [](const UCHAR *rec) {
        UCHAR out[IEEE80211_VAP_STATS_SIZE];
        ieee80211_stat64_copy(out, rec, sizeof out);
        return tally{stat64(out, IEEE80211_VAP_STAT_TX_FRAMES), stat64(out, IEEE80211_VAP_STAT_TX_BYTES),
                     stat64(out, IEEE80211_VAP_STAT_TX_DISCARD)};
    };
    const tally uc0 = counters(vap->vap_ucast_stats), mc0 = counters(vap->vap_mcast_stats);
    std::atomic<int> running{2};
    // Calls the statistics update directly on a frame that is never sent or completed, which is
    // why two threads can use the same frame. Threads a and b both work on uni and compete for the
    // unicast record, while c adds to the multicast record through grp.
    auto send = [&](road_frame *f) {
        wbuf *b = &f->b;
        const UCHAR *hdr = wbuf_header(b);
        for (int i = 0; i < kFrames; ++i) {
            ieee80211_update_tx_stats(vap, b, hdr, 0);
            ieee80211_update_tx_stats(vap, b, hdr, static_cast<int>(IEEE80211_TX_STATUS_FAILED));
        }
        running.fetch_sub(1);
    };
    std::thread a(send, &uni), b(send, &uni), c(send, &grp);
    ULONGLONG last = uc0.frames;
    while (running.load() > 0) {
        const ULONGLONG now = counters(vap->vap_ucast_stats).frames;
        ASSERT_GE(now, last);
        last = now;
    }
    // The totals below are exact, so they can be read only after all three threads have made their
    // last update.
    a.join();
    b.join();
    c.join();
    const tally uc = counters(vap->vap_ucast_stats), mc = counters(vap->vap_mcast_stats);
    // A failed report adds a discard but no frame. Two threads with 20000 iterations each give
    // 40000 unicast frames and 40000 discards, and the bytes are 40000 times len. The multicast
    // record gets half the frames because one thread writes it.
    EXPECT_EQ(uc.frames - uc0.frames, 2ull * kFrames);
    EXPECT_EQ(uc.bytes - uc0.bytes, 2ull * kFrames * len);
    EXPECT_EQ(uc.discards - uc0.discards, 2ull * kFrames);
    EXPECT_EQ(mc.frames - mc0.frames, 1ull * kFrames);
    EXPECT_EQ(mc.discards - mc0.discards, 1ull * kFrames);
}

// The owner gets its frame back once even when the frame lost its node or
// the node its vap.
TEST_F(TxRoadTest, CompletionWithoutNodeOrVapStillCompletesOnce)
{
    road_frame bare(native(0x08, 0x01, kAp, kMe, kDa, kIp));
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(&bare.b, &failed);
    EXPECT_EQ(bare.completed, 1);
    EXPECT_EQ(bare.status & WBUF_STATUS_FAILED, WBUF_STATUS_FAILED);

    // Zero initialization leaves the node without a vap. It lives on the stack, so it starts with
    // two references: the completion drops one and the count stays above zero, where the node
    // would otherwise be freed.
    ieee80211_node orphan{};
    orphan.refcount = 2;
    road_frame lost(native(0x08, 0x01, kAp, kMe, kDa, kIp));
    wbuf_set_node(&lost.b, &orphan);
    const ieee80211_tx_status ok{0, 0};
    ieee80211_complete_wbuf(&lost.b, &ok);
    EXPECT_EQ(lost.completed, 1);
    EXPECT_EQ(lost.status & WBUF_STATUS_FAILED, 0u);
    EXPECT_EQ(orphan.refcount, 1) << "the frame's reference ends";
    // The port is reached through the vap, so neither of the two frames may be reported to it.
    EXPECT_TRUE(txdone.empty());
}

// Management and null-data frames call their own handler with the
// addresses; data frames do not.
TEST_F(TxRoadTest, CompletionHandlerOfManagementAndNullFrames)
{
    struct seen {
        int calls = 0;
        UCHAR a1[6]{}, a3[6]{};
        ULONG flags = 0;
    };
    // The lambda captures nothing, so it can be passed as a plain function pointer; the record to
    // fill in arrives through arg.
    auto handler = [](ieee80211vap *, wbuf *, PVOID arg, const UCHAR *a1, const UCHAR *, const UCHAR *a3,
                      const ieee80211_tx_status *st) {
        auto *s = static_cast<seen *>(arg);
        ++s->calls;
        std::memcpy(s->a1, a1, 6);
        std::memcpy(s->a3, a3, 6);
        s->flags = st->flags;
    };
    struct row {
        const char *name;
        UCHAR fc0;
        int calls;
    };
    // Null data has the data type in its first byte, 0x48 against 0x08, but is handled like the
    // action frame. The handler is installed for all three rows, so the count of 0 shows that
    // plain data skips it.
    const row rows[] = {{"null data", 0x48, 1}, {"action", 0xD0, 1}, {"data", 0x08, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        seen s;
        road_frame f(native(r.fc0, 0x01, kAp, kMe, kDa, {}));
        wbuf_set_complete_handler(&f.b, handler, &s);
        wbuf_set_node(&f.b, ieee80211_ref_node(ap));
        const ieee80211_tx_status st{IEEE80211_TX_STATUS_FAILED, 2};
        ieee80211_complete_wbuf(&f.b, &st);
        EXPECT_EQ(s.calls, r.calls);
        if (r.calls) {
            EXPECT_EQ(0, std::memcmp(s.a1, kAp, 6));
            EXPECT_EQ(0, std::memcmp(s.a3, kDa, 6));
            EXPECT_EQ(s.flags, IEEE80211_TX_STATUS_FAILED);
        }
        EXPECT_EQ(f.completed, 1);
    }
    // The send entry clears a handler left from an earlier use.
    seen stale;
    road_frame f(native(0x08, 0x01, kAp, kMe, kDa, kIp));
    wbuf_set_complete_handler(&f.b, handler, &stale);
    ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
    // This is the check that proves the clearing. Completing a data frame calls no handler anyway,
    // so a call count of 0 would hold even with the stale handler still in place.
    EXPECT_EQ(wbuf_get_complete_handler(&f.b, nullptr), nullptr);
    release_captured(0);
    EXPECT_EQ(stale.calls, 0);
}

// A frame sent to the access point's BSSID, unless its address 3 is the
// broadcast address, is traffic with the access point: the keep-alive waits
// for a quiet link. An address one last byte away from either is not.
TEST_F(TxRoadTest, OnlyAFrameToTheBssidIsTrafficWithTheAccessPoint)
{
    // Flipping the lowest bit of the last byte gives an address that a comparison of fewer than
    // six bytes would take for kAp. The address after it does the same for broadcast, with 0xFE in
    // place of the last 0xFF.
    const UCHAR nearAp[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    const UCHAR nearBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    const struct {
        const char *name;
        const UCHAR *a1, *a3;
        bool traffic;
    } rows[] = {
        {"to the access point", kAp, kDa, true},
        {"to an address one last byte away", nearAp, kDa, false},
        {"to the access point, address 3 broadcast", kAp, kBcast, false},
        {"to the access point, address 3 one byte short of broadcast", kAp, nearBcast, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Moves the uptime away from 0, because 0 in vap_last_traffic is how this test recognizes
        // that no traffic was noted.
        plat_clock_advance_ms(10);
        vap->vap_last_traffic = 0;
        road_frame f(native(0xD0, 0x00, r.a1, kMe, r.a3, {0x7F, 0x00, 0x00, 0x00}));
        wbuf_set_node(&f.b, ieee80211_ref_node(ap));
        const ieee80211_tx_status st{0, 0};
        ieee80211_complete_wbuf(&f.b, &st);
        EXPECT_EQ(vap->vap_last_traffic, r.traffic ? OS_GET_UPTIME_MS() : 0u);
        EXPECT_EQ(f.completed, 1);
    }
}

namespace txsend_test {
// The depths are global because the callback is a plain function pointer and receives nothing but
// the device and the category.
ULONG g_txq_depth[4];
ULONG txsend_txq_depth(ieee80211com *, ULONG ac) { return g_txq_depth[ac & 3]; }
} // namespace txsend_test

TEST_F(TxRoadTest, DrainedEventOnlyWhenNothingIsPending)
{
    listen(IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY);
    // The count of pending frames is handed back as the result. With 3 pending the vaps hear
    // nothing; 0 is what raises the event.
    EXPECT_EQ(ieee80211_notify_tx_drained(ic, 3), 3);
    EXPECT_TRUE(ev.empty());
    EXPECT_EQ(ieee80211_notify_tx_drained(ic, 0), 0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, ULONG(IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY));
    // The lower MAC's queues are empty only when all four are.
    auto *saved = ic->ic_txq_depth;
    ic->ic_txq_depth = txsend_txq_depth;
    // The pass with -1 leaves all four depths at 0 and expects "empty". The other passes load a
    // single queue with one frame, so a queue left out of the check would show up by its index.
    for (int ac = -1; ac < 4; ++ac) {
        SCOPED_TRACE(ac);
        std::memset(g_txq_depth, 0, sizeof g_txq_depth);
        if (ac >= 0)
            g_txq_depth[ac] = 1;
        EXPECT_EQ(ieee80211_lmac_txq_empty(ic), ac < 0 ? 1 : 0);
    }
    ic->ic_txq_depth = saved;
}

// The lower MAC's report through its callback table reaches the vaps: a
// report with frames pending says nothing, an empty one is the event.
TEST_F(TxRoadTest, TheLowerMacsDrainedReportReachesTheVaps)
{
    listen(IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY);
    wyn_glue_callbacks_attach();
    ASSERT_NE(g_glue_callbacks.tx_drained, nullptr);
    // Goes through the table entry with the hardware handle, as the lower MAC does, so the way
    // from that handle to the vaps is tested too.
    g_glue_callbacks.tx_drained(hw, 2);
    EXPECT_TRUE(ev.empty());
    g_glue_callbacks.tx_drained(hw, 0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, ULONG(IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY));
}

// A VLAN-tagged frame keeps its tag: the option to strip it is refused,
// the bytes the port gets are the bytes sent.
TEST_F(TxRoadTest, VlanTaggedFrameIsNeverRewritten)
{
    wlan_set_param(vap, 107, 1);
    // Bytes 6 to 9 hold the type 0x8100 and the tag 0x0005, with the inner type 0x0800 after them.
    // Stripping would remove four bytes, and the distinct tail would show any shift.
    const std::vector<UCHAR> body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x05,
                                     0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0xDE, 0xAD, 0xBE, 0xEF};
    const std::vector<UCHAR> bytes = native(0x08, 0x01, kAp, kMe, kDa, body);
    road_frame f(bytes);
    ASSERT_EQ(ieee80211_vap_send(vap, &f.b), 0);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(std::vector<UCHAR>(f.b.data, f.b.data + f.b.pkt_len), bytes);
    EXPECT_EQ(f.b.flags & WBUF_FLAG_TRIMMED4, 0u);
    release_captured(0);
    // Checked after completion: if the end of the frame restored four bytes that had not been
    // trimmed, the length would be four too large.
    EXPECT_EQ(f.b.pkt_len, bytes.size()) << "nothing is given back that was not taken";
}
