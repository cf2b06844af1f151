// Transmit aggregation and the originator's block-ack agreements: the
// admission count, the request's fields, responses and what the firmware
// is told (WMI 31), the time-out, DELBA, the window arithmetic across the
// sequence wrap, tear-down with frames still in the window, and an
// agreement made and ended with a scripted access point on the simulated
// air.
#include <gtest/gtest.h>
#include <string>
#include "lmac/wyn_aggr.h"
#include "sim/sim_air.h"
#include "sim/sim_target_data.h"
#include "tests/lmac/htc_tx_fixture.h"

namespace aggr_test {

const UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
// The index the firmware knows the node by. The callback in SetUp hands it out, and aggr_cmds
// checks that every aggregation command carries it.
constexpr UCHAR kNodeIndex = 1;

// Fixture with one attached vap and one node, transmit aggregation on and a limit of 64 subframes.
// The callbacks are lambdas without captures, so they reach the running test through self_, which
// must be set before a callback can fire and stay set until the node is gone.
class AggrTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        self_ = this;
        sc->sc_flags |= WYN_F_TXAGGR;
        sc->sc_config.ampdu_subframes = 64;
        std::memcpy(sc->sc_myaddr, kSta, 6);
        callbacks().tgt_node_index = [](PVOID, PVOID) -> UCHAR { return kNodeIndex; };
        // The completion callback owns the frame it is given and must free it. The status flags
        // are kept in order, so a test can tell how many frames ended and how.
        callbacks().tx_complete = [](wbuf *f, const wyn_tx_status *ts) {
            self_->completed.push_back(ts->ts_flags);
            wbuf_free(f);
        };
        callbacks().rx_node_input = [](PVOID, wbuf *f, const wyn_rx_status *) {
            self_->rx_up++;
            wbuf_free(f);
            return 0;
        };
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
        // Attaching may have sent commands of its own; the logs are emptied last so that a test
        // sees only what it caused.
        sim_htc_clear_logs(target);
    }
    void TearDown() override
    {
        // SetUp may have stopped before the node existed. Cleaning the node can still complete
        // queued frames through self_, so self_ is cleared only after the node and the vap are
        // gone.
        if (an) {
            ops->node_cleanup(sc, an);
            ops->node_free(sc, an);
        }
        ops->vap_detach(sc, 0);
        self_ = nullptr;
        LmacHtcTxTest::TearDown();
    }

    wyn_tx_tid *tid(int n) { return &an->an_tx_tid[n]; }

    // The aggregation commands sent since the last look: {tid, on, window}.
    std::vector<std::vector<UCHAR>> aggr_cmds()
    {
        // Reading also empties the log, so each call returns only the commands since the previous
        // one. Tests call it with the result unused to discard commands they do not want to
        // compare.
        std::vector<std::vector<UCHAR>> out;
        for (const sim_htc_wmi_record &r : sim_htc_wmi_log(target))
            if (r.id == 31) {
                EXPECT_EQ(r.payload.size(), 4u);
                if (r.payload.size() == 4) {
                    EXPECT_EQ(r.payload[0], kNodeIndex);
                    out.push_back({r.payload[1], r.payload[2], r.payload[3]});
                }
            }
        sim_htc_clear_logs(target);
        return out;
    }

    struct request_fields {
        USHORT param, timeout, ssc;
    };
    request_fields request(UCHAR t, USHORT bufsize = 64)
    {
        // Filled with 0xAAAA first, so a field the request leaves unwritten shows up as a wrong
        // value and does not pass as 0.
        request_fields f{0xAAAA, 0xAAAA, 0xAAAA};
        ops->addba_requestsetup(sc, an, t, &f.param, &f.timeout, &f.ssc, bufsize);
        return f;
    }
    void respond(USHORT status, USHORT param) { ops->addba_responseprocess(sc, an, status, &param); }
    // Builds the block-ack parameter set: bit 0 allows A-MSDU, bit 1 means immediate block ack,
    // the TID starts at bit 2 and the buffer size at bit 6. TID 5 with 16 frames gives 0x2 + 0x14
    // + 0x400 = 0x416.
    static USHORT response_param(UCHAR t, USHORT bufsize, bool amsdu = false)
    {
        return static_cast<USHORT>((amsdu ? 1 : 0) | 0x2 | t << 2 | bufsize << 6);
    }
    // Makes an agreement on t with the peer's buffer size.
    void agree(UCHAR t, USHORT bufsize = 64)
    {
        // Runs the order the driver expects: the check admits the TID, the request pauses it and
        // opens the exchange, and the response closes the exchange and resumes it. Without the
        // request, the response would find no exchange to close.
        ASSERT_EQ(ops->aggr_check(an, t), 1);
        request(t);
        respond(0, response_param(t, bufsize));
        ASSERT_TRUE(tid(t)->state & WYN_TID_AGGR_ACTIVE);
    }

    // A QoS data frame of the window bookkeeping: only its header counts.
    wbuf *seq_frame(USHORT seq, bool retried = false)
    {
        // 24 bytes of header and 2 of QoS control. The sequence number sits above the four
        // fragment bits, so 0x123 is stored as 0x30 in byte 22 and 0x12 in byte 23; bit 0x08 of
        // byte 1 is the retry flag.
        wbuf *b = frame(26, 0);
        if (b) {
            b->data[0] = 0x88;
            b->data[1] = retried ? 0x08 : 0;
            b->data[22] = static_cast<UCHAR>(seq << 4);
            b->data[23] = static_cast<UCHAR>(seq >> 4);
        }
        return b;
    }
    void add(int t, USHORT seq)
    {
        wbuf *b = seq_frame(seq);
        ASSERT_NE(b, nullptr);
        wyn_tx_addto_baw(sc, tid(t), b);
        // The frame can go at once, because the window is later updated by sequence number and not
        // through the frame.
        wbuf_free(b);
    }

    static AggrTest *self_;
    int upper_vap = 0, upper_node = 0;
    wyn_dev_node *an = nullptr;
    std::vector<ULONG> completed;
    int rx_up = 0;
};
// Null between tests, since TearDown clears it.
AggrTest *AggrTest::self_ = nullptr;

// Each round opens an exchange and lets it time out. Ten such rounds use up the TID's allowance,
// so the next check refuses it even though nothing is outstanding; the count is kept per TID, and
// ending the transmit side starts it afresh.
TEST_F(AggrTest, TenTimedOutExchangesAreTheLastForATid)
{
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        ASSERT_EQ(ops->aggr_check(an, 3), 1);
        request(3);
        EXPECT_EQ(ops->aggr_check(an, 3), 0) << "an exchange is outstanding";
        EXPECT_EQ(tid(3)->paused, 1);
        plat_clock_advance_ms(200);
        // The test calls the timer function itself. A return of 1 means the timer is done, 0 that
        // it has to run again after another period.
        EXPECT_EQ(wyn_addba_timer(tid(3)), 1) << "the timer stops";
        EXPECT_EQ(tid(3)->paused, 0) << "the time-out resumes the TID";
    }
    EXPECT_EQ(ops->aggr_check(an, 3), 0) << "the 11th";
    EXPECT_EQ(ops->aggr_check(an, 4), 1) << "another TID has its own count";
    ops->aggr_teardown(sc, an, 3, 1);
    EXPECT_EQ(ops->aggr_check(an, 3), 1) << "a tear-down resets the count";

    // TID 5 has not been used in this test, so only the cleared flag can be the reason for the
    // refusal.
    sc->sc_flags &= ~WYN_F_TXAGGR;
    EXPECT_EQ(ops->aggr_check(an, 5), 0) << "transmit aggregation off";
}

TEST_F(AggrTest, RequestFieldsAndTheirBitLayout)
{
    struct row {
        const char *what;
        UCHAR tid;
        USHORT bufsize;
        bool amsdu;
        USHORT seq_start;
        USHORT param, ssc;
    };
    // The second row adds up as 0x1 for A-MSDU, 0x2 for immediate, 5 << 2 = 0x14 and 32 << 6 =
    // 0x800, together 0x0817. Its starting sequence 0x123 moves up four bits, past the fragment
    // number, to 0x1230. The 1023 and TID 15 rows fill their fields to the top, so a mask that is
    // too narrow or a spill into the next field would show.
    const row rows[] = {
        {"TID 0, 64 frames", 0, 64, false, 0, 0x1002, 0x0000},
        {"TID 5, 32 frames, A-MSDU", 5, 32, true, 0x123, 0x0817, 0x1230},
        {"TID 7, 1023 frames, last sequence number", 7, 1023, false, 4095, 0xFFDE, 0xFFF0},
        {"TID 15 keeps its four bits", 15, 1, false, 1, 0x007E, 0x0010},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // This flag alone decides whether the request offers A-MSDU in bit 0, so it is set or
        // cleared for each row and does not carry over.
        if (r.amsdu)
            sc->sc_flags2 |= WYN_F2_BIT9;
        else
            sc->sc_flags2 &= ~WYN_F2_BIT9;
        tid(r.tid)->seq_start = r.seq_start;
        request_fields f = request(r.tid, r.bufsize);
        EXPECT_EQ(f.param, r.param);
        EXPECT_EQ(f.timeout, 0);
        EXPECT_EQ(f.ssc, r.ssc);
        EXPECT_EQ(tid(r.tid)->addba_exchangeinprogress, 1);
        // The pause is a count. Each row uses a TID of its own, so the 1 comes from this request
        // alone, and no response follows to take it back.
        EXPECT_EQ(tid(r.tid)->paused, 1);
        EXPECT_EQ(tid(r.tid)->addba_requesttimer.period, WYN_ADDBA_TIMEOUT_MS);
    }
}

TEST_F(AggrTest, ResponsesSetTheWindowAndTellTheFirmware)
{
    // One response and what must follow from it. The window becomes the smaller of the peer's
    // buffer and our 64, while the firmware is given that window capped by the configured
    // subframes: a buffer of 64 under a maximum of 48 keeps baw_size at 64 but sends 48.
    struct row {
        const char *what;
        USHORT status;
        USHORT bufsize;
        bool amsdu;
        ULONG subframes;        // the configured maximum per aggregate
        bool active;
        USHORT baw_size;
        // The queue depth follows the window: 1 for a window of 32 and 2 for 64 in these rows.
        USHORT depth;
        // Left empty when no command may be sent, as for a refusal.
        std::vector<std::vector<UCHAR>> wmi;
        USHORT reported;        // slot 64
        int amsdu_ok;           // slot 178
    };
    const row rows[] = {
        {"buffer 32", 0, 32, false, 64, true, 32, 1, {{2, 1, 32}}, 0, 0},
        {"buffer 64 under a maximum of 48", 0, 64, false, 48, true, 64, 2, {{2, 1, 48}}, 0, 0},
        // 0 sets no limit of the peer's: our own window, or the TID could
        // never send again.
        {"buffer 0 leaves our window", 0, 0, false, 64, true, 64, 2, {{2, 1, 64}}, 0, 0},
        {"buffer 100 is not above ours", 0, 100, true, 64, true, 64, 2, {{2, 1, 64}}, 0, 1},
        {"refused", 37, 64, false, 64, false, 64, 2, {}, 37, 0},
    };
    // On for every row, so whether A-MSDU ends up enabled depends only on the bit in the peer's
    // response.
    sc->sc_flags2 |= WYN_F2_BIT9;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_config.ampdu_subframes = r.subframes;
        ASSERT_EQ(ops->aggr_check(an, 2), 1);
        request(2);
        respond(r.status, response_param(2, r.bufsize, r.amsdu));
        EXPECT_EQ((tid(2)->state & WYN_TID_AGGR_ACTIVE) != 0, r.active);
        EXPECT_EQ(tid(2)->baw_size, r.baw_size);
        EXPECT_EQ((tid(2)->flags & WYN_TID_DEPTH_MASK) >> WYN_TID_DEPTH_SHIFT, r.depth);
        // Compares the complete list, so a repeated or additional command fails the row as well as
        // a missing one.
        EXPECT_EQ(aggr_cmds(), r.wmi);
        EXPECT_EQ(ops->addba_status(sc, an, 2), r.reported);
        EXPECT_EQ(ops->node_amsdu_enabled(an, 2), r.amsdu_ok);
        EXPECT_EQ(tid(2)->paused, 0) << "resumed once";
        EXPECT_EQ(tid(2)->addba_exchangeinprogress, 0);
        EXPECT_EQ(sim_htc_node_aggr(target, kNodeIndex, 2).on, r.active);
        // Back to a fresh TID for the next row.
        ops->aggr_teardown(sc, an, 2, 1);
        // Window and depth are put back by hand, because the refused row expects 64 and 2 to be
        // left untouched and would otherwise see values from an earlier row. The last call
        // discards the command the tear-down sent.
        tid(2)->baw_size = WYN_TX_BAW_DEFAULT;
        tid(2)->flags = static_cast<USHORT>(2 << WYN_TID_DEPTH_SHIFT);
        aggr_cmds();
    }
}

// A response that finds no exchange outstanding (it came after the
// time-out, or unasked) still records the agreement the peer now holds and
// tells the firmware, but resumes nothing a second time.
TEST_F(AggrTest, ALateResponseSetsTheAgreementWithoutASecondResume)
{
    // The two flags choose how the TID gets to have no exchange outstanding: a request that
    // expired, or no request at all.
    struct row {
        const char *what;
        bool request_first;
        bool time_out;
    };
    const row rows[] = {
        {"after the time-out", true, true},
        {"never asked for", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.request_first) {
            ASSERT_EQ(ops->aggr_check(an, 6), 1);
            request(6);
        }
        if (r.time_out) {
            plat_clock_advance_ms(200);
            EXPECT_EQ(wyn_addba_timer(tid(6)), 1);
        }
        // With the count at 0 beforehand, a resume that has no matching pause would move it off 0
        // and be caught below.
        ASSERT_EQ(tid(6)->paused, 0);
        aggr_cmds();
        respond(0, response_param(6, 16));
        EXPECT_TRUE(tid(6)->state & WYN_TID_AGGR_ACTIVE);
        EXPECT_EQ(tid(6)->baw_size, 16);
        EXPECT_EQ(tid(6)->addba_exchangestatuscode, 0);
        EXPECT_EQ(ops->addba_status(sc, an, 6), 0);
        EXPECT_EQ(tid(6)->paused, 0) << "not resumed a second time";
        EXPECT_EQ(aggr_cmds(), (std::vector<std::vector<UCHAR>>{{6, 1, 16}})) << "the firmware aggregates";
        EXPECT_EQ(sim_htc_node_aggr(target, kNodeIndex, 6).on, true);
        // Back to a fresh TID for the next row.
        ops->aggr_teardown(sc, an, 6, 1);
        tid(6)->baw_size = WYN_TX_BAW_DEFAULT;
        tid(6)->flags = static_cast<USHORT>(2 << WYN_TID_DEPTH_SHIFT);
        aggr_cmds();
    }
}

// While a scan runs, the expired timer must neither fail the exchange nor resume the TID; it
// returns 0 and tries again. Only the first expiry after the scan ends the exchange. The final
// hold count shows that the postponed runs also gave back whatever wake hold they took.
TEST_F(AggrTest, TheTimeOutWaitsForTheScanToEnd)
{
    ASSERT_EQ(ops->aggr_check(an, 0), 1);
    request(0);
    sc->sc_flags |= WYN_F_SCANNING;
    for (int i = 0; i < 3; ++i) {
        plat_clock_advance_ms(200);
        EXPECT_EQ(wyn_addba_timer(tid(0)), 0) << "again in another 200 ms";
        EXPECT_EQ(tid(0)->paused, 1);
        EXPECT_EQ(tid(0)->addba_exchangeinprogress, 1);
    }
    sc->sc_flags &= ~WYN_F_SCANNING;
    plat_clock_advance_ms(200);
    EXPECT_EQ(wyn_addba_timer(tid(0)), 1);
    EXPECT_EQ(tid(0)->paused, 0);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0) << "every wake hold released";
}

// Both directions have an agreement on TID 5, and each row may end only one of them. The peer's
// DELBA carries the TID in its top four bits and the initiator in bit 11, so 0x5800 is TID 5 from
// the originator and ends our receive side. Slot 65 takes the initiator from our own view, where 1
// ends our transmit side.
TEST_F(AggrTest, DelbaEndsTheSideItsInitiatorBitNames)
{
    // Receive aggregation is switched on before the receive TIDs are initialised, as the request
    // further down needs them.
    sc->sc_flags |= WYN_F_RXAGGR;
    wyn_rx_tid_init(sc, an);
    ASSERT_NE(an->an_rx_tid, nullptr);
    struct row {
        const char *what;
        bool by_slot65;
        USHORT param;           // DELBA parameter set, or slot 65's initiator
        bool tx_left, rx_left;
        std::vector<std::vector<UCHAR>> wmi;
    };
    const row rows[] = {
        {"0x5800: the peer ends the agreement it originated", false, 0x5800, true, false, {}},
        {"0x5000: the peer ends ours", false, 0x5000, false, true, {{5, 0, 0}}},
        {"slot 65, initiator 1", true, 1, false, true, {{5, 0, 0}}},
        {"slot 65, initiator 0", true, 0, true, false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        agree(5);
        // 5 << 2 plus 64 << 6 gives 0x1014: TID 5 with a buffer of 64 frames.
        USHORT rxparam = static_cast<USHORT>(5 << 2 | 64 << 6);
        ASSERT_EQ(wyn_addba_requestprocess(sc, an, 1, &rxparam, 0, 0), 0);
        ASSERT_EQ(an->an_rx_tid[5].addba_exchangecomplete, 1);
        // Drops the command that agree caused, so the comparison below sees only what the DELBA or
        // the tear-down sent.
        aggr_cmds();
        if (r.by_slot65)
            ops->aggr_teardown(sc, an, 5, static_cast<UCHAR>(r.param));
        else
            ops->delba_process(sc, an, &r.param);
        EXPECT_EQ((tid(5)->state & WYN_TID_AGGR_ACTIVE) != 0, r.tx_left);
        EXPECT_EQ(an->an_rx_tid[5].addba_exchangecomplete != 0, r.rx_left);
        EXPECT_EQ(aggr_cmds(), r.wmi);
        // Ends both sides, whichever one the row left standing, so that the next row can build
        // both again.
        ops->aggr_teardown(sc, an, 5, 1);
        ops->aggr_teardown(sc, an, 5, 0);
        aggr_cmds();
    }
}

// The window is a ring of 128 slots: head stands for seq_start and tail is one past the furthest
// slot used. An add marks slot head + (seq - seq_start), with the difference taken modulo 4096; an
// update clears a slot, and the start then moves over cleared slots as far as tail.
TEST_F(AggrTest, WindowAddAndUpdateAcrossTheSequenceWrap)
{
    struct step {
        char op;                // 'a' add, 'u' update
        USHORT seq;
        USHORT seq_start;       // after the step
        int head, tail;
    };
    struct script {
        const char *what;
        USHORT start;
        int head;
        std::vector<step> steps;
    };
    // In the second script, sequence 2 lies 3 past 4095, so it takes slot 126 + 3 = 129, which
    // wraps to 1, and tail becomes 2. Updating 0 and 2 moves nothing while 4095 is outstanding.
    // Updating 4095 then passes slots 126, 127, 0 and 1, four in all, so the start goes from 4095
    // to 3 and head meets tail at 2.
    const script scripts[] = {
        {"in order over the wrap", 4094, 0,
         {{'a', 4094, 4094, 0, 1}, {'a', 4095, 4094, 0, 2}, {'a', 0, 4094, 0, 3}, {'a', 1, 4094, 0, 4},
          {'u', 4094, 4095, 1, 4}, {'u', 4095, 0, 2, 4}, {'u', 0, 1, 3, 4}, {'u', 1, 2, 4, 4}}},
        {"a hole holds the start back", 4095, 126,
         {{'a', 4095, 4095, 126, 127}, {'a', 0, 4095, 126, 0}, {'a', 2, 4095, 126, 2}, {'u', 0, 4095, 126, 2},
          {'u', 2, 4095, 126, 2}, {'u', 4095, 3, 2, 2}}},
        {"slots never filled do not hold the start", 4090, 10,
         {{'a', 4093, 4090, 10, 14}, {'a', 4090, 4090, 10, 14}, {'u', 4090, 4093, 13, 14}, {'u', 4093, 4094, 14, 14}}},
    };
    for (const script &s : scripts) {
        SCOPED_TRACE(s.what);
        wyn_tx_tid *t = tid(1);
        // Marks left by the previous script would look like outstanding frames and hold the start
        // back, so each script begins with a cleared ring and head equal to tail, which means
        // empty.
        std::memset(t->tx_buf, 0, sizeof t->tx_buf);
        t->seq_start = s.start;
        t->baw_head = t->baw_tail = s.head;
        int at = 0;
        for (const step &st : s.steps) {
            SCOPED_TRACE("step " + std::to_string(at++));
            if (st.op == 'a')
                add(1, st.seq);
            else
                wyn_tx_update_baw(sc, t, st.seq);
            EXPECT_EQ(t->seq_start, st.seq_start);
            EXPECT_EQ(t->baw_head, st.head);
            EXPECT_EQ(t->baw_tail, st.tail);
        }
    }
    // A frame sent again keeps the slot it has.
    wyn_tx_tid *t = tid(1);
    ULONG before[4];
    std::memcpy(before, t->tx_buf, sizeof before);
    // The last script left the start at 4094, so this is 4099, stored in the header's 12 bits as
    // 3. A fresh frame would mark slot 14 + 5 = 19; the retry flag has to prevent that, since a
    // frame sent again already has its place.
    wbuf *again = seq_frame(t->seq_start + 5, true);
    wyn_tx_addto_baw(sc, t, again);
    wbuf_free(again);
    EXPECT_EQ(std::memcmp(before, t->tx_buf, sizeof before), 0);
}

// Ending an agreement while frames are in the window takes two stages. The tear-down fails the
// queued frames that were already sent once and frees their slots, but the TID stays paused and
// the firmware keeps aggregating until the rest of the window has drained.
TEST_F(AggrTest, TearDownWithFramesInTheWindowWaitsForThemToDrain)
{
    agree(4, 32);
    // Set after the agreement is made and before the adds, so 100 takes the head slot and 101 the
    // one behind it.
    tid(4)->seq_start = 100;
    add(4, 100);
    add(4, 101);
    // Two frames wait: the retried one at the head goes as failed, the
    // fresh one behind it stays.
    wbuf *retried = seq_frame(100, true), *fresh = seq_frame(102);
    ASSERT_NE(retried, nullptr);
    ASSERT_NE(fresh, nullptr);
    // From here on the queue owns both frames; they are freed by the completion callback when the
    // driver fails them.
    retried->next = fresh;
    tid(4)->buf_first = retried;
    tid(4)->buf_last = fresh;
    aggr_cmds();

    ops->aggr_teardown(sc, an, 4, 1);
    EXPECT_EQ(completed, std::vector<ULONG>{1}) << "the retried frame, as failed";
    EXPECT_EQ(tid(4)->buf_first, fresh);
    EXPECT_EQ(tid(4)->seq_start, 101) << "its slot left the window";
    EXPECT_EQ(tid(4)->cleanup_inprogress, 1);
    EXPECT_EQ(tid(4)->paused, 1) << "paused until the window drains";
    EXPECT_TRUE(tid(4)->state & WYN_TID_AGGR_ACTIVE);
    EXPECT_TRUE(aggr_cmds().empty()) << "the firmware still aggregates";
    EXPECT_TRUE(sim_htc_node_aggr(target, kNodeIndex, 4).on);
    // No new agreement may be started while the old one is still draining.
    EXPECT_EQ(ops->aggr_check(an, 4), 0);

    ops->aggr_teardown(sc, an, 4, 1);
    EXPECT_EQ(tid(4)->paused, 1) << "a second tear-down does nothing";

    // Node clean-up takes what is left and fails it.
    wyn_tx_update_baw(sc, tid(4), 101);
    // Fails the fresh frame that the tear-down kept. The fixture's TearDown calls node_cleanup
    // once more, so a second call on a node with nothing queued has to be harmless.
    ops->node_cleanup(sc, an);
    EXPECT_EQ(completed, (std::vector<ULONG>{1, 1}));
    EXPECT_EQ(tid(4)->buf_first, nullptr);
}

// With no frame to wait for, one call does everything: it ends the agreement, resumes the TID,
// resets the status and switches the firmware off.
TEST_F(AggrTest, TearDownOfAnEmptyWindowEndsAtOnce)
{
    agree(4, 32);
    aggr_cmds();
    ops->aggr_teardown(sc, an, 4, 1);
    EXPECT_FALSE(tid(4)->state & WYN_TID_AGGR_ACTIVE);
    EXPECT_EQ(tid(4)->paused, 0);
    EXPECT_EQ(tid(4)->cleanup_inprogress, 0);
    EXPECT_EQ(ops->addba_status(sc, an, 4), WYN_ADDBA_STATUS_NONE);
    EXPECT_EQ(aggr_cmds(), (std::vector<std::vector<UCHAR>>{{4, 0, 0}}));
}

// Clearing must bring a node with mixed state back to fresh: two transmit agreements, a TID paused
// several times, and a receive agreement that still holds a frame.
TEST_F(AggrTest, StatusIsOneWhenFreshAndAfterClear)
{
    sc->sc_flags |= WYN_F_RXAGGR;
    wyn_rx_tid_init(sc, an);
    EXPECT_EQ(ops->addba_status(sc, an, 0), 1);
    agree(0);
    agree(6, 16);
    EXPECT_EQ(ops->addba_status(sc, an, 0), 0);
    // A count above 1 shows that the clear sets the pause to 0 outright and does not merely resume
    // once.
    tid(6)->paused = 3;
    // A receive agreement with a frame held in its ring.
    USHORT rxparam = static_cast<USHORT>(1 << 2 | 64 << 6);
    ASSERT_EQ(wyn_addba_requestprocess(sc, an, 1, &rxparam, 0, 10 << 4), 0);
    // 24 header bytes, 2 of QoS control naming TID 1, and 4 more. The receive window starts at 10,
    // so a frame numbered 12 has to be held until 10 and 11 arrive.
    std::vector<UCHAR> qos(30, 0);
    qos[0] = 0x88;
    qos[1] = 0x01;
    std::memcpy(&qos[4], kSta, 6);
    qos[22] = 12 << 4; // 10 and 11 missing
    qos[24] = 1;
    wbuf *f = frame(static_cast<ULONG>(qos.size()));
    ASSERT_NE(f, nullptr);
    std::memcpy(f->data, qos.data(), qos.size());
    wyn_rx_status rs{};
    int handled = 0;
    EXPECT_EQ(wyn_rx_node_input(an, 1, f, &rs, &handled), WYN_RX_TYPE_DATA);
    EXPECT_EQ(rx_up, 0) << "held for 10 and 11";
    // Discards the commands from making the two agreements.
    aggr_cmds();

    ops->addba_clear(sc, an);
    EXPECT_EQ(ops->addba_status(sc, an, 0), 1);
    EXPECT_EQ(ops->addba_status(sc, an, 6), 1);
    EXPECT_EQ(tid(6)->paused, 0);
    // One command to switch off each transmit agreement, in TID order. The receive agreement on
    // TID 1 has none to send.
    EXPECT_EQ(aggr_cmds(), (std::vector<std::vector<UCHAR>>{{0, 0, 0}, {6, 0, 0}}));
    EXPECT_EQ(an->an_rx_tid[1].addba_exchangecomplete, 0);
    EXPECT_NE(an->an_rx_tid[1].rxbuf, nullptr) << "the ring stays";
    EXPECT_EQ(rx_up, 1) << "the held frame went up, not lost with the agreement";
}

TEST_F(AggrTest, PeerParametersAndExtraDelimiters)
{
    ops->set_ampdu_params(sc, an, 0xFFFF, 5);
    EXPECT_EQ(an->an_maxampdu, 0xFFFF);
    EXPECT_EQ(an->an_mpdudensity, 5);
    use_cap_table();
    set_cap(65, 4);
    // The larger of the two counts is kept: 2 asked against the hardware's 4 gives 4, while 9
    // stands as asked.
    ops->set_weptkip_delim(sc, an, 2);
    EXPECT_EQ(an->an_weptkip_delim, 4) << "the hardware's count when larger";
    ops->set_weptkip_delim(sc, an, 9);
    EXPECT_EQ(an->an_weptkip_delim, 9);
}

// Pausing raises every TID's count by one and resuming takes it back, but a resume may not
// overtake someone who holds sc_txpause.
TEST_F(AggrTest, NodePauseHoldsEveryTidAndAPauserHoldsTheResume)
{
    ops->node_pause(sc, an, 1);
    for (const wyn_tx_tid &t : an->an_tx_tid)
        EXPECT_EQ(t.paused, 1);
    // While a pauser holds the transmit path the resume waits for it.
    InterlockedExchange(&sc->sc_txpause, 1);
    // Needs its own thread, because the call does not return while sc_txpause is set and only this
    // thread will clear it.
    std::thread resumer([&] { ops->node_pause(sc, an, 0); });
    plat_clock_advance_ms(1);
    EXPECT_EQ(an->an_tx_tid[0].paused, 1);
    InterlockedExchange(&sc->sc_txpause, 0);
    plat_thread_join(resumer);
    for (const wyn_tx_tid &t : an->an_tx_tid)
        EXPECT_EQ(t.paused, 0);
    // Back at 0 once the resume is through, so a later pauser finds no resume in progress.
    EXPECT_EQ(sc->sc_tx_resuming, 0);
}

// ---- On the simulated air ----------------------------------------------------------------------
class AggrAirTest : public AggrTest {
protected:
    // Adds a simulated air with an access point on it, and connects the simulated firmware's data
    // path to that air. The peer's buffer of 16 is smaller than our 64, so a test can see that the
    // peer's limit is the one used.
    void SetUp() override
    {
        AggrTest::SetUp();
        open_receiving(kSta);
        air = sim_air_create();
        data = sim_target_data_create(target, air);
        sim_ap_config c;
        c.echo = false;
        c.addba_bufsize = 16;
        ap = sim_ap_create(air, c);
        std::memcpy(bssid_, c.bssid, 6);
        // Copies the frame's bytes and frees the buffer, so receive can look at them afterwards.
        // The cast holds because self_ is an AggrAirTest whenever this callback is installed.
        callbacks().rx_indicate = [](PVOID, wbuf *f, const wyn_rx_status *, ULONG) {
            static_cast<AggrAirTest *>(self_)->indicated.emplace_back(f->data, f->data + f->pkt_len);
            wbuf_free(f);
            return 0;
        };
    }
    void TearDown() override
    {
        // The air goes last of the three, since the data path and the access point were both
        // created on it. The base fixture comes after them because it owns the target the data
        // path uses.
        sim_target_data_destroy(data);
        sim_ap_destroy(ap);
        sim_air_destroy(air);
        AggrTest::TearDown();
    }

    // wait: until the firmware has sent it on the air from its own queue.
    void send(wbuf *b, wyn_tx_control c, bool wait = true)
    {
        ASSERT_NE(b, nullptr);
        // Fills in the fields that are the same for every frame. The control block is passed by
        // value, so the caller's copy is unchanged.
        c.an = an;
        c.tgt_node_index = kNodeIndex;
        c.txpower = 20;
        c.keyix = 0xFFFFFFFF;
        // Counts the four bytes of the frame check sequence in addition to the frame itself.
        c.frmlen = static_cast<USHORT>(b->pkt_len + 4);
        ops->htc_tx_start(sc, b, &c);
        // Completions run in deferred calls; draining them lets the hand-over to the firmware
        // finish before the wait for the air.
        plat_dpc_drain();
        if (wait) {
            ASSERT_TRUE(sim_target_data_wait_sent(data));
        }
    }
    wbuf *bytes_frame(const std::vector<UCHAR> &v)
    {
        wbuf *b = frame(static_cast<ULONG>(v.size()));
        if (b)
            std::memcpy(b->data, v.data(), v.size());
        return b;
    }
    // Builds the 24-byte header from the station to its access point: BSSID, station address,
    // BSSID again, then sequence control. Only QoS data, 0x88, gets the To DS bit; management
    // frames leave it clear.
    std::vector<UCHAR> header(UCHAR fc0, USHORT seq)
    {
        std::vector<UCHAR> f = {fc0, fc0 == 0x88 ? UCHAR(0x01) : UCHAR(0), 0, 0};
        f.reserve(64);
        f.insert(f.end(), bssid_, bssid_ + 6);
        f.insert(f.end(), kSta, kSta + 6);
        f.insert(f.end(), bssid_, bssid_ + 6);
        f.push_back(static_cast<UCHAR>(seq << 4));
        f.push_back(static_cast<UCHAR>(seq >> 4));
        return f;
    }
    // The upper MAC's part, until its action frames are built: the ADDBA
    // request with the fields slot 57 filled.
    void send_addba(UCHAR t)
    {
        // Also pauses the TID and opens the exchange, so no separate request is needed before the
        // response is read.
        request_fields r = request(t, 64);
        // 0xD0 is an action frame. The body is category 3 for block ack, action 0 for the ADDBA
        // request, dialog token 7, and then the three fields with the low byte first.
        std::vector<UCHAR> f = header(0xD0, 1);
        const UCHAR body[9] = {3, 0, 7, static_cast<UCHAR>(r.param), static_cast<UCHAR>(r.param >> 8),
                               static_cast<UCHAR>(r.timeout), static_cast<UCHAR>(r.timeout >> 8),
                               static_cast<UCHAR>(r.ssc), static_cast<UCHAR>(r.ssc >> 8)};
        f.insert(f.end(), body, body + 9);
        send(bytes_frame(f), wyn_tx_control{});
    }
    void send_qos(UCHAR t, USHORT seq, bool wait = true)
    {
        std::vector<UCHAR> f = header(0x88, seq);
        f.push_back(t);
        f.push_back(0);
        // Two pad bytes bring the 26-byte QoS header to 28, a multiple of four, so the LLC header
        // behind it starts aligned.
        f.push_back(0); // header pad
        f.push_back(0);
        f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 1, 2});
        wbuf *b = bytes_frame(f);
        ASSERT_NE(b, nullptr);
        b->tid = t;
        wyn_tx_control c{};
        c.flags = WYN_TXCTL_DATA;
        c.kind_flags = WYN_TXK_QOS;
        c.tidno = t;
        send(b, c, wait);
    }
    // What the host received goes up the receive road; block-ack action
    // frames are read as the upper MAC will and handed to their slots.
    void receive()
    {
        plat_dpc_drain();
        // The copy contains everything received since the test began; rx_seen remembers how far
        // earlier calls got, so no frame is fed in twice.
        auto rx = received_copy();
        for (; rx_seen < rx.size(); ++rx_seen) {
            if (rx[rx_seen].ep != endpoint(WMI_DATA_BE_SVC))
                continue;
            const std::vector<UCHAR> &bytes = rx[rx_seen].bytes;
            wbuf *b = frame(static_cast<ULONG>(bytes.size()));
            ASSERT_NE(b, nullptr);
            std::memcpy(b->data, bytes.data(), bytes.size());
            wyn_htc_rx(sc, b);
        }
        // The frames queued above are delivered only here, and the indicate callback then fills
        // indicated, so the parsing has to come after this call.
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
        for (const std::vector<UCHAR> &f : indicated) {
            // The shortest frame of interest has 24 header bytes, category and action, plus the
            // four check bytes at the end.
            if (f.size() < 26 + 4 || f[0] != 0xD0 || f[24] != 3)
                continue;
            // An ADDBA response has its dialog token at 26, status at 27, parameters at 29 and
            // time-out at 31, so it needs 33 bytes before the check sequence.
            if (f[25] == 1 && f.size() >= 33 + 4) {
                USHORT status = static_cast<USHORT>(f[27] | f[28] << 8);
                USHORT param = static_cast<USHORT>(f[29] | f[30] << 8);
                ops->addba_responseprocess(sc, an, status, &param);
            } else if (f[25] == 2 && f.size() >= 30 + 4) {
                // A DELBA has no dialog token, so its parameter set follows the action byte
                // directly, with the reason code behind it.
                USHORT param = static_cast<USHORT>(f[26] | f[27] << 8);
                ops->delba_process(sc, an, &param);
            }
        }
        indicated.clear();
    }
    std::vector<sim_air_frame> data_on_air()
    {
        std::vector<sim_air_frame> out;
        // Keeps the QoS data frames that the tests count as sent by the station; frames from the
        // access point and management frames are left out.
        for (const sim_air_frame &f : sim_air_frames(air))
            if (f.sender == -1 && f.bytes.size() >= 26 && f.bytes[0] == 0x88)
                out.push_back(f);
        return out;
    }

    sim_air *air = nullptr;
    sim_target_data *data = nullptr;
    sim_ap *ap = nullptr;
    UCHAR bssid_[6] = {};
    std::vector<std::vector<UCHAR>> indicated;
    size_t rx_seen = 0;
};

TEST_F(AggrAirTest, AnAgreementWithAScriptedPeerIsMadeUsedAndEnded)
{
    // Takes one agreement through its whole life. The request offers 64 frames, 0x2 + 0x14 +
    // 0x1000 = 0x1016, the peer answers with 16, and both the host's window and the firmware's
    // must take the smaller number.
    ASSERT_EQ(ops->aggr_check(an, 5), 1);
    send_addba(5);
    sim_ap_stats st = sim_ap_get_stats(ap);
    ASSERT_EQ(st.addba_requests, 1u);
    EXPECT_EQ(st.addba_param, 0x1016) << "immediate, TID 5, 64 frames";
    EXPECT_EQ(st.addba_ssc, 0);
    receive();
    ASSERT_TRUE(tid(5)->state & WYN_TID_AGGR_ACTIVE);
    EXPECT_EQ(tid(5)->baw_size, 16) << "the peer's buffer";
    EXPECT_EQ(tid(5)->paused, 0);
    sim_htc_aggr fw = sim_htc_node_aggr(target, kNodeIndex, 5);
    EXPECT_TRUE(fw.on);
    EXPECT_EQ(fw.param, 16);

    // Each send waits for the air before the next, so these go out as three aggregates of one
    // frame and draw three block acks. After them the window covers 3 to 18, which puts 40 outside
    // it and makes it travel alone.
    for (USHORT s = 0; s < 3; ++s)
        send_qos(5, s);
    send_qos(5, 40); // beyond the firmware's window
    auto onAir = data_on_air();
    ASSERT_EQ(onAir.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(onAir[static_cast<size_t>(i)].bytes[24] & 0x0F, 5) << "the agreed TID";
        EXPECT_EQ(onAir[static_cast<size_t>(i)].ampdu, i < 3);
    }
    st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.ampdu_heard, 3u);
    EXPECT_EQ(st.block_acks, 3u);
    sim_target_data_stats ds = sim_target_data_get_stats(data);
    EXPECT_EQ(ds.aggregated, 3u);
    EXPECT_EQ(ds.outside_window, 1u);
    EXPECT_EQ(ds.block_acks, 3u) << "the firmware takes its block acks";

    // Another TID without agreement goes out alone.
    send_qos(2, 0);
    EXPECT_FALSE(data_on_air().back().ampdu);

    // Our DELBA ends it: WMI 31 off, and frames go out alone again.
    ops->aggr_teardown(sc, an, 5, 1);
    // Already off when the tear-down returns, with no draining stage in between.
    EXPECT_FALSE(sim_htc_node_aggr(target, kNodeIndex, 5).on);
    send_qos(5, 41);
    EXPECT_FALSE(data_on_air().back().ampdu);
    EXPECT_EQ(sim_htc_violations(target), std::vector<std::string>{});
}

TEST_F(AggrAirTest, APeerThatEndsOurAgreementSwitchesTheFirmwareOff)
{
    ASSERT_EQ(ops->aggr_check(an, 0), 1);
    send_addba(0);
    receive();
    ASSERT_TRUE(sim_htc_node_aggr(target, kNodeIndex, 0).on);
    // The peer acts as the recipient here, so its DELBA ends the agreement we originated. The
    // second receive is needed to carry that frame up to the host.
    sim_ap_send_delba(ap, kSta, 0, false, 37);
    receive();
    EXPECT_FALSE(tid(0)->state & WYN_TID_AGGR_ACTIVE);
    EXPECT_FALSE(sim_htc_node_aggr(target, kNodeIndex, 0).on);
}

// Both ways of getting no agreement must leave the TID usable: not active, not paused, and with
// its frames going out alone. They differ in the status reported afterwards.
TEST_F(AggrAirTest, ASilentOrRefusingPeerLeavesTheTidWithoutAgreement)
{
    struct row {
        const char *what;
        bool answer;
        USHORT status;
        USHORT reported;
    };
    const row rows[] = {
        {"silence: the time-out", false, 0, WYN_ADDBA_STATUS_NONE},
        {"refused", true, 37, 37},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sim_ap_script_addba(ap, r.answer, r.status, 64);
        ASSERT_EQ(ops->aggr_check(an, 1), 1);
        send_addba(1);
        receive();
        // Only silence needs the timer; a refusal already closed the exchange and resumed the TID
        // inside receive.
        if (!r.answer) {
            EXPECT_EQ(tid(1)->paused, 1) << "still waiting";
            plat_clock_advance_ms(200);
            EXPECT_EQ(wyn_addba_timer(tid(1)), 1);
        }
        EXPECT_FALSE(tid(1)->state & WYN_TID_AGGR_ACTIVE);
        EXPECT_EQ(tid(1)->paused, 0);
        EXPECT_EQ(ops->addba_status(sc, an, 1), r.reported);
        EXPECT_FALSE(sim_htc_node_aggr(target, kNodeIndex, 1).on);
        send_qos(1, 0);
        EXPECT_FALSE(data_on_air().back().ampdu);
    }
}

// Frames the host hands over while the firmware's transmit thread is busy
// (at one instant here) go out as one A-MPDU: one transmission, one block
// ack from the peer for all its subframes, and the firmware's window moves
// past them all at once.
TEST_F(AggrAirTest, FramesQueuedTogetherGoAsOneAggregateWithOneBlockAck)
{
    ASSERT_EQ(ops->aggr_check(an, 5), 1);
    send_addba(5);
    receive();
    ASSERT_TRUE(tid(5)->state & WYN_TID_AGGR_ACTIVE);
    ASSERT_EQ(sim_htc_node_aggr(target, kNodeIndex, 5).param, 16);

    // Queued without waiting in between, so all five are pending together; a wait after each one
    // would give five single-frame aggregates as in the earlier test.
    for (USHORT s = 0; s < 5; ++s)
        send_qos(5, s, false);
    ASSERT_TRUE(sim_target_data_wait_sent(data));
    auto onAir = data_on_air();
    ASSERT_EQ(onAir.size(), 5u);
    for (size_t i = 0; i < onAir.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(onAir[i].ampdu);
        EXPECT_EQ(onAir[i].ampdu_ref, onAir[0].ampdu_ref) << "one aggregate";
        EXPECT_EQ(onAir[i].ampdu_last, i == 4);
        EXPECT_EQ((onAir[i].bytes[22] | onAir[i].bytes[23] << 8) >> 4, static_cast<int>(i)) << "in the host's order";
        if (i) {
            EXPECT_GT(onAir[i].tsf, onAir[i - 1].tsf);
        }
    }
    sim_ap_stats st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.ampdu_heard, 5u);
    EXPECT_EQ(st.block_acks, 1u) << "one block ack for the aggregate";
    const sim_air_frame ba = sim_air_frames(air).back();
    // 16 bytes of addresses and control, 2 of block-ack control, 2 of starting sequence and 8 of
    // bitmap make 28. The bitmap therefore starts at byte 20, where 0x1F has bits 0 to 4 set, one
    // for each of the five frames.
    ASSERT_EQ(ba.bytes.size(), 28u);
    EXPECT_EQ(ba.bytes[0], 0x94);
    EXPECT_EQ(ba.bytes[20], 0x1F) << "every subframe received";
    sim_target_data_stats ds = sim_target_data_get_stats(data);
    EXPECT_EQ(ds.aggregated, 5u);
    EXPECT_EQ(ds.block_acks, 1u);

    // The window now starts at 5: 20 lies inside it (beyond 16, where it began).
    send_qos(5, 20);
    // A window of 16 starting at 5 covers 5 to 20, so 20 is the last number still inside. Had the
    // window not moved, it would end at 15.
    EXPECT_TRUE(data_on_air().back().ampdu);
    EXPECT_EQ(sim_target_data_get_stats(data).outside_window, 0u);
    EXPECT_EQ(sim_htc_violations(target), std::vector<std::string>{});
}

} // namespace aggr_test
