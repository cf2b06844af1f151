// Block-ack reordering: scripts of received QoS data frames, block-ack
// requests and time-outs on the platform clock, with the sequence numbers
// handed up after each step.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include "tests/lmac/htc_host_fixture.h"

namespace {

// Drives one peer's receive reordering window through the driver's own entry points, with frames
// built byte by byte. The fixture makes a node with its per-TID records. agree opens a window,
// input feeds one frame, and up turns what reached the upper-MAC callback since its last call into
// text, then empties that list. Time moves only when a test advances the clock, and the time-out
// routine is called by hand. Several tests also look straight into the TID record, its ring and
// its lock.
const UCHAR kMe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// The header is 26 bytes with three addresses and 32 with four, because the fourth address moves
// the QoS control field from offset 24 to 30.
std::vector<UCHAR> qos_data(USHORT seq, UCHAR tid, const UCHAR *ra = kMe, bool fourAddr = false)
{
    std::vector<UCHAR> f(fourAddr ? 32 + 4 : 26 + 4, 0);
    f[0] = 0x88;
    f[1] = fourAddr ? 0x03 : 0x01;
    std::memcpy(&f[4], ra, 6);
    std::memcpy(&f[10], kPeer, 6);
    std::memcpy(&f[16], kPeer, 6);
    // The 12-bit number sits above four fragment bits, which stay 0. 3900 is 0xF3C, so byte 22
    // becomes 0xC0 and byte 23 becomes 0xF3.
    f[22] = static_cast<UCHAR>(seq << 4);
    f[23] = static_cast<UCHAR>(seq >> 4);
    f[fourAddr ? 30 : 24] = tid;
    f.back() = static_cast<UCHAR>(seq); // a payload byte to tell frames apart
    return f;
}

// A compressed block-ack request of exactly 20 bytes: 16 of header, two of control with the TID in
// the top four bits, and two of start number, shifted like a data frame's.
std::vector<UCHAR> bar(USHORT start, UCHAR tid)
{
    std::vector<UCHAR> f(20, 0);
    f[0] = 0x84;
    std::memcpy(&f[4], kMe, 6);
    std::memcpy(&f[10], kPeer, 6);
    f[16] = 0x04;
    f[17] = static_cast<UCHAR>(tid << 4);
    f[18] = static_cast<UCHAR>(start << 4);
    f[19] = static_cast<UCHAR>(start >> 4);
    return f;
}

// 0xFFFF marks a frame that is not data or too short to hold the field. It cannot be mistaken for
// a number, since those end at 4095.
USHORT seq_of(const std::vector<UCHAR> &f)
{
    return f.size() >= 24 && (f[0] & 0x0C) == 0x08 ? static_cast<USHORT>((f[22] | f[23] << 8) >> 4) : 0xFFFF;
}

class RxReorderTest : public HtcHostTest {
public:
    void SetUp() override
    {
        HtcHostTest::SetUp();
        // Set before wyn_rx_tid_init, because a node attached with receive aggregation off gets no
        // TID records and the assertion below would fail.
        sc->sc_flags |= WYN_F_RXAGGR;
        std::memcpy(sc->sc_myaddr, kMe, 6);
        // The time-outs the scripts count on: TID 0 waits 100 ms and TID 6 waits 40 ms.
        const UCHAR tmo[4] = {100, 100, 100, 40};
        std::memcpy(sc->sc_rxtimeout, tmo, 4);
        // Raw storage that is zeroed and never constructed, so it has to go back through
        // ::operator delete, as TearDown does.
        an = static_cast<wyn_dev_node *>(::operator new(sizeof(wyn_dev_node)));
        std::memset(static_cast<void *>(an), 0, sizeof *an);
        an->an_sc = sc;
        an->an_node = this;
        // The zero fill would read as a real average of 0. The signal tests compare untouched
        // slots with WYN_RSSI_NONE.
        for (auto &g : an->an_rssi)
            for (LONG &v : g)
                v = WYN_RSSI_NONE;
        wyn_rx_tid_init(sc, an);
        ASSERT_NE(an->an_rx_tid, nullptr);
    }
    void TearDown() override
    {
        // The records go while the softc still exists, and before the node's storage. One test has
        // already freed them in its body, so this call must also cope with a node that has none.
        wyn_rx_node_free(sc, an);
        ::operator delete(an);
        HtcHostTest::TearDown();
    }

    // Accepts an agreement on tid starting at seq, asking for bufsize.
    USHORT agree(UCHAR tid, USHORT start, USHORT bufsize = 64)
    {
        // The TID starts at bit 2 and the buffer size at bit 6: TID 6 with 64 gives 24 + 4096 =
        // 4120.
        USHORT param = static_cast<USHORT>(tid << 2 | bufsize << 6);
        EXPECT_EQ(wyn_addba_requestprocess(sc, an, 7, &param, 0, static_cast<USHORT>(start << 4)), 0);
        UCHAR token = 0;
        // Seeded with values that a correct answer replaces, so the checks below show that the
        // response was really written.
        USHORT status = 0xFFFF, rparam = 0, tmo = 0xFFFF;
        wyn_addba_responsesetup(sc, an, tid, &token, &status, &rparam, &tmo);
        EXPECT_EQ(token, 7);
        EXPECT_EQ(tmo, 0);
        // Only the low six bits are compared, 0x1B for TID 6, because the size granted may be
        // smaller than the size asked.
        if (status == 0) {
            EXPECT_EQ(rparam & 0x3F, 0x3 | tid << 2);
        }
        return status;
    }

    // Expects the driver to take the frame, dropped or not, so nothing is freed here. Tests in
    // which the frame is refused call wyn_rx_node_input themselves and free it.
    int input(const std::vector<UCHAR> &bytes, ULONG rsflags = WYN_RX_F_RSSI)
    {
        wyn_rx_status rs{};
        rs.rs_flags = rsflags;
        int handled = 0;
        int r = wyn_rx_node_input(an, 1, frame(bytes), &rs, &handled);
        EXPECT_EQ(handled, 1);
        return r;
    }

    // The sequence numbers handed up since the last call, as text.
    std::string up()
    {
        std::string s;
        for (auto &u : node_input) {
            if (!s.empty())
                s += ' ';
            // A frame without a sequence number, such as a block-ack request, shows as "-", so one
            // handed up by mistake fails the comparison.
            s += seq_of(u.bytes) == 0xFFFF ? std::string("-") : std::to_string(seq_of(u.bytes));
        }
        node_input.clear();
        return s;
    }

    // Public like the rest of the fixture, so that lambdas holding just a fixture pointer can
    // reach the record.
    wyn_rx_tid *tid(int n) { return &an->an_rx_tid[n]; }
    wyn_softc *dev() { return sc; }

    wyn_dev_node *an = nullptr;
};

TEST_F(RxReorderTest, SequenceScripts)
{
    struct step {
        char kind;          // 'f' frame, 'b' block-ack request, 't' advance ms then run the timer
        int value;
        const char *up;     // handed up after the step
    };
    struct script {
        const char *what;
        UCHAR tid;
        USHORT start;
        std::vector<step> steps;
    };
    // In the far-ahead script 3900 lies beyond the window of 64 from 100, so it becomes the last
    // slot and the start moves to 3900 - 63 = 3837. That releases 102, makes 3836 old and lets
    // 3837 go up at once. In the empty-ring script the time-out leaves 201 as the next number, and
    // a request for 206 with nothing held does not change that.
    const script scripts[] = {
        {"in order", 0, 1, {{'f', 1, "1"}, {'f', 2, "2"}}},
        {"out of order", 0, 1, {{'f', 1, "1"}, {'f', 3, ""}, {'f', 2, "2 3"}}},
        {"duplicate of a held frame", 0, 1, {{'f', 2, ""}, {'f', 2, ""}, {'f', 1, "1 2"}}},
        {"duplicate of a delivered frame is old", 0, 1, {{'f', 1, "1"}, {'f', 1, ""}}},
        {"behind the window", 0, 100, {{'f', 100, "100"}, {'f', 50, ""}}},
        {"far ahead slides the window", 0, 100,
         {{'f', 102, ""}, {'f', 3900, "102"}, {'f', 3836, ""}, {'f', 3837, "3837"}}},
        {"across the sequence wrap", 0, 4094, {{'f', 4095, ""}, {'f', 0, ""}, {'f', 4094, "4094 4095 0"}}},
        {"BAR behind the window is ignored", 0, 10, {{'f', 12, ""}, {'b', 5, ""}, {'f', 10, "10"}}},
        {"BAR ahead releases up to its start", 0, 10,
         {{'f', 11, ""}, {'f', 13, ""}, {'f', 15, ""}, {'b', 14, "11 13"}, {'f', 14, "14 15"}}},
        {"time-out on TID 0", 0, 1, {{'f', 2, ""}, {'t', 99, ""}, {'t', 1, "2"}, {'f', 3, "3"}}},
        {"time-out on TID 6", 6, 1, {{'f', 3, ""}, {'f', 5, ""}, {'t', 39, ""}, {'t', 1, "3 5"}}},
        {"a slide over an empty ring leaves it empty", 0, 0,
         {{'f', 200, ""}, {'t', 100, "200"}, {'b', 206, ""}, {'f', 201, "201"}}},
        {"time-out keeps younger frames", 0, 1, {{'f', 2, ""}, {'t', 60, ""}, {'f', 4, ""}, {'t', 40, "2"},
                                                   {'t', 59, ""}, {'t', 1, "4"}}},
    };
    // The trailing underscore keeps the fixture's sc visible, which the tear-down below needs.
    for (const script &sc_ : scripts) {
        SCOPED_TRACE(sc_.what);
        ASSERT_EQ(agree(sc_.tid, sc_.start), 0);
        int at = 0;
        for (const step &s : sc_.steps) {
            SCOPED_TRACE("step " + std::to_string(at++));
            if (s.kind == 'f') {
                // The result names the kind of frame, not its fate: held, duplicate and old frames
                // return the same value, so up() has to tell them apart.
                EXPECT_EQ(input(qos_data(static_cast<USHORT>(s.value), sc_.tid)), WYN_RX_TYPE_DATA);
            } else if (s.kind == 'b') {
                EXPECT_EQ(input(bar(static_cast<USHORT>(s.value), sc_.tid)), WYN_RX_TYPE_CTL);
            } else {
                // Age counts from each frame's own arrival. In the last script 2 arrives at 0 ms
                // and 4 at 60 ms, so 2 goes up at 100 ms and 4 only at 160 ms.
                plat_clock_advance_ms(static_cast<ULONGLONG>(s.value));
                wyn_rx_timer(tid(sc_.tid));
            }
            EXPECT_EQ(up(), s.up);
        }
        // A script may end with a frame still held, as 12 is after the ignored request. The
        // tear-down hands it up and up() discards it, so the next script starts empty.
        wyn_rx_aggr_teardown(sc, an, sc_.tid);
        up();
    }
}

TEST_F(RxReorderTest, TheTimerStopsOnlyWhenTheRingIsEmpty)
{
    ASSERT_EQ(agree(0, 1), 0);
    // Number 1 is missing, so 2 stays in the ring and keeps the timer needed.
    input(qos_data(2, 0));
    plat_clock_advance_ms(30);
    EXPECT_EQ(wyn_rx_timer(tid(0)), 0);
    // The frame is 30 ms old and may wait 100, which leaves 70. Returning 0 keeps the timer going
    // and 1 ends it.
    EXPECT_EQ(tid(0)->timer.period, 70u) << "re-armed for the rest of the time-out";
    plat_clock_advance_ms(70);
    EXPECT_EQ(wyn_rx_timer(tid(0)), 1);
    EXPECT_EQ(up(), "2");
}

TEST_F(RxReorderTest, TearDownAndRenegotiationHandHeldFramesUp)
{
    ASSERT_EQ(agree(0, 1), 0);
    input(qos_data(3, 0));
    input(qos_data(5, 0));
    // The held frames go up in order although 1, 2 and 4 never came.
    ASSERT_EQ(agree(0, 20, 32), 0) << "a new request flushes the old window";
    EXPECT_EQ(up(), "3 5");
    EXPECT_EQ(tid(0)->baw_size, 32);
    // The smaller of the present and the requested size wins, so a window once cut to 32 stays
    // there.
    ASSERT_EQ(agree(0, 20, 64), 0);
    EXPECT_EQ(tid(0)->baw_size, 32) << "never raised";
    ASSERT_EQ(agree(0, 20, 0), 0);
    EXPECT_EQ(tid(0)->baw_size, 32) << "size 0 keeps the size";
    input(qos_data(22, 0));
    wyn_rx_aggr_teardown(sc, an, 0);
    EXPECT_EQ(up(), "22");
    EXPECT_EQ(tid(0)->rxbuf, nullptr);
    input(qos_data(30, 0));
    EXPECT_EQ(up(), "30") << "without an agreement frames go up at once";
}

// Unlike a tear-down, node clean-up must not call the upper MAC with the frames still in the ring.
TEST_F(RxReorderTest, NodeCleanupFreesHeldFramesWithoutDeliveringThem)
{
    ASSERT_EQ(agree(4, 1), 0);
    input(qos_data(3, 4));
    input(qos_data(4, 4));
    wyn_rx_node_cleanup(sc, an);
    EXPECT_EQ(up(), "");
    EXPECT_EQ(tid(4)->addba_exchangecomplete, 0);
}

TEST_F(RxReorderTest, RequestsAreRefusedWithoutReceiveAggregationOrWhenForced)
{
    // The forced status comes back unchanged for this TID until it is cleared.
    wyn_set_addbaresponse(sc, an, 2, 47);
    EXPECT_EQ(agree(2, 1), 47);
    wyn_clear_addbaresponsestatus(sc, an);
    EXPECT_EQ(agree(2, 1), 0);
    sc->sc_flags &= ~WYN_F_RXAGGR;
    EXPECT_EQ(agree(3, 1), WYN_ADDBA_STATUS_REFUSED);
    wyn_rx_status rs{};
    // Starts at 1 so that the 0 expected below must have been written by the call. TID 2 still has
    // its agreement here, but the cleared flag alone refuses the frame.
    int handled = 1;
    wbuf *f = frame(qos_data(1, 2));
    EXPECT_EQ(wyn_rx_node_input(an, 1, f, &rs, &handled), -1);
    EXPECT_EQ(handled, 0) << "the caller keeps the frame";
    wbuf_free(f);
    // A node attached with receive aggregation off has no records: the
    // answer is still a refusal for the TID asked, with the caller's token.
    wyn_rx_node_free(sc, an);
    // There is no record to remember token 7 in, so the response has to build its answer from the
    // TID passed to it and leave the 9 alone.
    USHORT param = 5 << 2;
    EXPECT_EQ(wyn_addba_requestprocess(sc, an, 7, &param, 0, 0), 0);
    UCHAR token = 9;
    USHORT status = 0, rparam = 0, tmo = 0xFFFF;
    wyn_addba_responsesetup(sc, an, 5, &token, &status, &rparam, &tmo);
    EXPECT_EQ(status, WYN_ADDBA_STATUS_REFUSED);
    EXPECT_EQ(rparam, 0x1 | 5 << 2);
    EXPECT_EQ(tmo, 0);
    EXPECT_EQ(token, 9);
}

TEST_F(RxReorderTest, ShortAndForeignFramesAreDroppedBeforeAnyFieldIsRead)
{
    ASSERT_EQ(agree(0, 1), 0);
    // Differs from kMe in the last byte only, so a comparison that stops early would accept it.
    const UCHAR other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    std::vector<UCHAR> shortQos = qos_data(1, 0);
    // QoS control covers bytes 24 and 25, and the cut leaves just the first. The four-address
    // frame below keeps byte 30 of 30 and 31 in the same way.
    shortQos.resize(25); // ends inside the QoS control field
    std::vector<UCHAR> shortFour = qos_data(1, 0, kMe, true);
    shortFour.resize(31);
    std::vector<UCHAR> shortBar = bar(5, 0);
    shortBar.resize(19);
    std::vector<UCHAR> tiny = {0x88, 0x01, 0, 0, 0x02, 0x11};
    std::vector<UCHAR> version1 = qos_data(1, 0);
    // The low two bits of the first byte are the protocol version, which is 0 in a valid frame.
    version1[0] |= 1;
    struct row {
        const char *what;
        std::vector<UCHAR> bytes;
        ULONG rsflags;
        int result;
    };
    const row rows[] = {
        {"QoS data ending in its QoS control", shortQos, 0, WYN_RX_DROPPED},
        {"four-address QoS data ending in its QoS control", shortFour, 0, WYN_RX_DROPPED},
        {"BAR ending in its start field", shortBar, 0, WYN_RX_TYPE_CTL},
        {"shorter than a receiver address", tiny, 0, WYN_RX_DROPPED},
        {"protocol version 1", version1, 0, WYN_RX_DROPPED},
        {"decrypt error", qos_data(1, 0), WYN_RX_F_DECRYPTERR, WYN_RX_DROPPED},
        {"another receiver", qos_data(1, 0, other), 0, WYN_RX_DROPPED},
    };
    // The rows made by qos_data carry number 1, the one the window waits for, so a frame let
    // through would show up here.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(input(r.bytes, r.rsflags), r.result);
        EXPECT_EQ(up(), "");
    }
    // Number 1 is still accepted, which also shows that no row above moved the window.
    EXPECT_EQ(input(qos_data(1, 0, kMe, true)), WYN_RX_TYPE_DATA);
    EXPECT_EQ(up(), "1") << "a whole four-address frame is reordered";
}

TEST_F(RxReorderTest, FramesGoUpAfterTheTidLockIsReleased)
{
    // An upper-MAC input that tears the agreement down from inside its
    // delivery must not wait on the TID's lock.
    static wyn_rx_tid *t;
    // Static because a lambda that becomes a plain function pointer cannot capture. Both are set
    // again below for each run of the test.
    static int calls;
    t = tid(0);
    calls = 0;
    // A copy, so that the other callbacks stay as the fixture installed them.
    wyn_dev_callbacks cb = *sc->sc_ieee_ops;
    cb.rx_node_input = [](PVOID, wbuf *f, const wyn_rx_status *) {
        ++calls;
        // State 1 means the event is signalled and nobody holds the lock. The check stands in for
        // a real tear-down from the callback, which would wait on this event.
        EXPECT_EQ(KeReadStateEvent(&t->lock.event), 1) << "the lock is free";
        wbuf_free(f);
        return 0;
    };
    sc->sc_ieee_ops = &cb;
    ASSERT_EQ(agree(0, 1), 0);
    // 2 is held until 1 arrives, so the second input delivers both frames in one go, one callback
    // each.
    input(qos_data(2, 0));
    input(qos_data(1, 0));
    EXPECT_EQ(calls, 2);
}

// The test thread holds the TID's lock while a second thread runs one operation. Once the wait has
// run out, that operation must change nothing and must not release a lock it never got. Only the
// frame still has an effect: it goes up unsorted instead of being lost.
TEST_F(RxReorderTest, AWaitForTheTidLockThatRunsOutLeavesRingAndLockAlone)
{
    struct row {
        const char *what;
        void (*op)(RxReorderTest *t);
        const char *up; // handed up by the operation
    };
    const row rows[] = {
        {"a frame goes up as it came", [](RxReorderTest *t) { t->input(qos_data(2, 0)); }, "2"},
        {"a block-ack request", [](RxReorderTest *t) { t->input(bar(10, 0), 0); }, ""},
        {"the time-out", [](RxReorderTest *t) { EXPECT_EQ(wyn_rx_timer(t->tid(0)), 0); }, ""},
        {"a tear-down", [](RxReorderTest *t) { wyn_rx_aggr_teardown(t->dev(), t->an, 0); }, ""},
        {"an agreement cleared", [](RxReorderTest *t) { wyn_rx_aggr_clear(t->dev(), t->an); }, ""},
        {"node clean-up", [](RxReorderTest *t) { wyn_rx_node_cleanup(t->dev(), t->an); }, ""},
        {"a new request is not answered", [](RxReorderTest *t) {
             // Token 9 and start 50 differ from the agreement in place, so a request applied in
             // part would show in dialogtoken or seq_next.
             USHORT param = 0 << 2 | 64 << 6;
             EXPECT_NE(wyn_addba_requestprocess(t->dev(), t->an, 9, &param, 0, 50 << 4), 0);
         }, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(agree(0, 1), 0);
        input(qos_data(3, 0));
        wyn_timer_cancel(&tid(0)->timer, 1); // only the operation runs
        const wyn_rx_tid before = *tid(0);
        // The window starts at 1, so 3 lies two slots past the head.
        wbuf *held = tid(0)->rxbuf[before.baw_head + 2].rx_wbuf;
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(OS_SYNC_LOCK(&tid(0)->lock, __func__, __LINE__), OS_LOCK_HELD);
        std::thread other([&] { r.op(this); });
        // The clock may move only once the thread is waiting. Advanced earlier, the time would
        // pass before the wait began and the join would hang.
        ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the operation never waited for the lock";
        plat_clock_advance_ms(2000);
        plat_thread_join(other);
        EXPECT_EQ(KeReadStateEvent(&tid(0)->lock.event), 0) << "our lock was released";
        EXPECT_EQ(tid(0)->baw_head, before.baw_head);
        EXPECT_EQ(tid(0)->baw_tail, before.baw_tail);
        EXPECT_EQ(tid(0)->seq_next, before.seq_next);
        EXPECT_EQ(tid(0)->addba_exchangecomplete, 1);
        ASSERT_EQ(tid(0)->rxbuf, before.rxbuf);
        EXPECT_EQ(tid(0)->rxbuf[before.baw_head + 2].rx_wbuf, held);
        EXPECT_EQ(tid(0)->dialogtoken, before.dialogtoken);
        EXPECT_EQ(up(), r.up);
        // Released before the tear-down, which needs this lock itself to hand up frame 3.
        OS_SYNC_UNLOCK(&tid(0)->lock);
        wyn_rx_aggr_teardown(sc, an, 0);
        EXPECT_EQ(up(), "3");
    }
}

TEST_F(RxReorderTest, SignalAveragesFollowTheReceiveStatus)
{
    wyn_rx_status rs{};
    rs.rs_flags = WYN_RX_F_RSSI | WYN_RX_F_RSSI_CTL;
    rs.rs_rssi = 40;
    rs.rs_rssi_ctl[0] = 30;
    rs.rs_rssi_ctl[1] = -30; // below -20: not a sample
    rs.rs_rate = 108;
    // Mode 6 is an access point, which also averages the signal of its clients.
    sc->sc_opmode = 6;
    int handled = 1;
    wbuf *f = frame(qos_data(1, 0));
    // The averages are updated although the frame is refused and stays with the caller.
    EXPECT_EQ(wyn_rx_node_input(an, 0, f, &rs, &handled), -1);
    wbuf_free(f);
    // Averages are kept in units of 1/128, and the first sample is taken whole: 40 becomes 5120.
    EXPECT_EQ(an->an_rssi[2][0], 40 * 128);
    EXPECT_EQ(an->an_rssi[1][0], 40 * 128) << "data average";
    EXPECT_EQ(an->an_rssi[0][0], WYN_RSSI_NONE) << "beacon average untouched";
    EXPECT_EQ(an->an_rssi[2][1], 30 * 128);
    EXPECT_EQ(an->an_rssi[2][2], WYN_RSSI_NONE);
    EXPECT_EQ(an->an_avg[0], 108 * 128);
    rs.rs_rssi = 48;
    f = frame(qos_data(2, 0));
    wyn_rx_node_input(an, 0, f, &rs, &handled);
    wbuf_free(f);
    // A new sample weighs one eighth: (6144 + 35840) / 8 = 5248, which is 41 in whole units.
    EXPECT_EQ(an->an_rssi[2][0], (48 * 128 + 40 * 128 * 7) / 8);
}

// A station averages the signal of its access point only: a transmitter one
// last address byte away is another station and leaves the averages alone.
TEST_F(RxReorderTest, StationAveragesOnlyTheAccessPointsSignal)
{
    wyn_rx_status rs{};
    rs.rs_flags = WYN_RX_F_RSSI;
    rs.rs_rssi = 40;
    sc->sc_opmode = 1;
    std::memcpy(sc->sc_curbssid, kPeer, 6);
    struct Row {
        const char *what;
        UCHAR last;
        LONG avg;
    } rows[] = {
        {"a transmitter one last byte away", UCHAR(kPeer[5] ^ 0x01), WYN_RSSI_NONE},
        {"the access point", kPeer[5], 40 * 128},
    };
    // The foreign transmitter has to come first, while the averages are still unset.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<UCHAR> b = qos_data(1, 0);
        // Only the transmitter address changes. The third address still names the access point, so
        // the decision must rest on the transmitter.
        b[15] = r.last;
        int handled = 1;
        wbuf *f = frame(b);
        EXPECT_EQ(wyn_rx_node_input(an, 0, f, &rs, &handled), -1);
        wbuf_free(f);
        EXPECT_EQ(an->an_rssi[2][0], r.avg);
        EXPECT_EQ(an->an_rssi[1][0], r.avg);
    }
}

} // namespace
