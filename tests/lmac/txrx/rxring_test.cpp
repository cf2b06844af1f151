// Status-ring receive: the receive-mode decision at attach, frames the
// simulated chip writes into the buffers of its two receive FIFOs (status
// at the head of each) harvested by the interrupt decode and delivered by
// the tasklet, buffers turning, and a ring whose depth disagrees with its
// entries stopping instead of carrying on.
#include <gtest/gtest.h>
#include <vector>
#include "lmac/wyn_intr.h"
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/include/wbuf.h"
#include "sim/sim_desc_rx.h"
#include "tests/lmac/lmac_chan_fixture.h"
#include "tests/lmac/txrx/txrx_rx_pools.h"

namespace rxring_test {

TEST_F(LmacChanTest, RxRingModeDecision)
{
    struct row {
        const char *what;
        bool cap75, cap104;
        bool ring, uapsd_marking;
    } rows[] = {
        {"neither capability (both chip families)", false, false, false, false},
        {"status ring", true, false, true, false},
        {"trigger marking only", false, true, false, true},
        {"both", true, true, true, true},
    };
    const wyn_dev_ops saved = sc->sc_ops;
    ASSERT_EQ(sc->sc_flags3 & (WYN_F3_RX_FIFO | WYN_F3_CAP104), 0u) << "the USB adapter stays in descriptor mode";
    use_cap_table();
    for (auto &r : rows) {
        caps().clear();
        if (r.cap75)
            set_cap(75, 1);
        if (r.cap104)
            set_cap(104, 1);
        sc->sc_ops = saved;
        wyn_rx_mode_select(sc);
        EXPECT_EQ((sc->sc_flags3 & WYN_F3_RX_FIFO) != 0, r.ring) << r.what;
        EXPECT_EQ((sc->sc_flags3 & WYN_F3_CAP104) != 0, r.uapsd_marking) << r.what;
        EXPECT_EQ(sc->sc_ops.rx_init == &wyn_rx_fifo_init, r.ring) << r.what;
        EXPECT_EQ(sc->sc_ops.rx_cleanup == &wyn_rx_fifo_cleanup, r.ring) << r.what;
        EXPECT_EQ(sc->sc_ops.rx_tasklet == &wyn_rx_fifo_tasklet, r.ring) << r.what;
        EXPECT_EQ(sc->sc_ops.rx_requeue == &wyn_rx_fifo_requeue, r.ring) << r.what;
        if (!r.ring) {
            EXPECT_EQ(sc->sc_ops.rx_tasklet, saved.rx_tasklet) << r.what;
        }
    }
    sc->sc_ops = saved;
    sc->sc_flags3 &= ~(WYN_F3_RX_FIFO | WYN_F3_CAP104);
}

class RxRingTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        self() = this;
        got().clear();
        txrx_rx_pools::init(ad);
        use_cap_table();
        set_cap(75, 1);
        set_cap(79, STATUS_LEN);
        set_cap(80, FIFO0, 0);
        set_cap(80, FIFO1, 1);
        saved_ops = sc->sc_ops;
        wyn_rx_mode_select(sc);
        callbacks().rx_indicate = &RxRingTest::on_indicate;
        ASSERT_EQ(sc->sc_ops.rx_init(sc, NRECS), 0);
        wyn_rx_fifo_refill(sc);
        engine = sim_desc_rx_create(chip, &RxRingTest::resolve, this, FIFO0, FIFO1, STATUS_LEN);
    }
    void TearDown() override
    {
        sim_desc_rx_destroy(engine);
        sc->sc_ops.rx_cleanup(sc);
        sc->sc_ops = saved_ops;
        sc->sc_flags3 &= ~WYN_F3_RX_FIFO;
        txrx_rx_pools::free(ad);
        callbacks().rx_indicate = nullptr;
        self() = nullptr;
        LmacChanTest::TearDown();
    }
    static RxRingTest *&self()
    {
        static RxRingTest *t = nullptr;
        return t;
    }
    static std::vector<std::vector<UCHAR>> &got()
    {
        static std::vector<std::vector<UCHAR>> v;
        return v;
    }
    static int on_indicate(PVOID, wbuf *frame, const wyn_rx_status *, ULONG)
    {
        got().emplace_back(frame->data, frame->data + frame->pkt_len);
        self()->sc->sc_ops.rx_requeue(self()->sc, frame);
        return 8;
    }
    static UCHAR *resolve(void *ctx, ULONG bus, ULONG len)
    {
        wyn_rx_ring_state *r = static_cast<RxRingTest *>(ctx)->sc->sc_rxring;
        for (int i = 0; r && i < r->nrecs; ++i) {
            wbuf *b = r->recs[i].bf_mpdu;
            if (b && b->dev_addr == bus && len <= static_cast<ULONG>(b->end - b->reserve))
                return b->reserve;
        }
        return nullptr;
    }
    std::vector<UCHAR> rxring_frame(UCHAR n)
    {
        std::vector<UCHAR> f = {0x08, 0x02, 0, 0};
        f.reserve(64);
        f.insert(f.end(), sc->sc_myaddr, sc->sc_myaddr + 6);
        f.insert(f.end(), 12, 0x02);
        f.insert(f.end(), {0x10, 0x00, n, 0xA5, 0xA5, 0xA5});
        return f;
    }
    bool rxring_send(const std::vector<UCHAR> &f, int q)
    {
        return sim_desc_rx_deliver(engine, f.data(), static_cast<ULONG>(f.size()), sim_desc_rx_info{}, q);
    }
    // The chip's receive interrupt for both queues, the tasklet, then the
    // deferred handler's refill with the buffers the upper MAC gave back.
    void rxring_service()
    {
        int schedule = 0;
        wyn_rx_fifo_intr_decode(sc, 0x3, &schedule);
        EXPECT_EQ(schedule, 1);
        EXPECT_EQ(sc->sc_ops.rx_tasklet(sc, WYN_RX_TASKLET_DELIVER), 0);
        wyn_rx_fifo_refill(sc);
    }

    static constexpr ULONG STATUS_LEN = 64, FIFO0 = 4, FIFO1 = 2;
    static constexpr int NRECS = 10;
    wyn_dev_ops saved_ops{};
    sim_desc_rx *engine = nullptr;
};

TEST_F(RxRingTest, FramesOnBothQueuesComeUpOnceWhileTheBuffersTurn)
{
    ASSERT_EQ(sim_desc_rx_fifo(engine, 0).size(), FIFO0);
    ASSERT_EQ(sim_desc_rx_fifo(engine, 1).size(), FIFO1);
    std::vector<std::vector<UCHAR>> expect;
    UCHAR n = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::vector<UCHAR>> q0, q1;
        for (ULONG i = 0; i < FIFO0; ++i) {
            q0.push_back(rxring_frame(n++));
            ASSERT_TRUE(rxring_send(q0.back(), 0)) << "round " << round;
        }
        q1.push_back(rxring_frame(n++));
        ASSERT_TRUE(rxring_send(q1.back(), 1)) << "round " << round;
        rxring_service();
        // Queue 0 is handled before queue 1.
        expect.insert(expect.end(), q0.begin(), q0.end());
        expect.insert(expect.end(), q1.begin(), q1.end());
        ASSERT_EQ(got(), expect) << "round " << round;
        EXPECT_EQ(sim_desc_rx_fifo(engine, 0).size(), FIFO0) << "queue 0 refilled";
        EXPECT_EQ(sim_desc_rx_fifo(engine, 1).size(), FIFO1) << "queue 1 refilled";
    }
}

// Power-save reporting: the upper MAC's tracking for every clean frame, or
// with hardware trigger marking the U-APSD trigger check for queue 0 only.
TEST_F(RxRingTest, PowerSaveReportPerQueue)
{
    struct row {
        const char *what;
        bool marking;
        int q;
        int tracks, triggers;
    } rows[] = {
        {"tracking, queue 0", false, 0, 1, 0},
        {"tracking, queue 1", false, 1, 1, 0},
        {"trigger marking, queue 0", true, 0, 0, 1},
        {"trigger marking, queue 1", true, 1, 0, 0},
    };
    static int tracks, triggers;
    callbacks().rx_ps_track = [](PVOID, const UCHAR *, ULONG, ULONG, int) { ++tracks; };
    callbacks().rx_uapsd_trigger = [](PVOID, const UCHAR *, ULONG, ULONG, int, ULONG) { ++triggers; };
    for (auto &r : rows) {
        tracks = triggers = 0;
        sc->sc_flags3 = r.marking ? (sc->sc_flags3 | WYN_F3_CAP104) : (sc->sc_flags3 & ~WYN_F3_CAP104);
        got().clear();
        ASSERT_TRUE(rxring_send(rxring_frame(1), r.q)) << r.what;
        rxring_service();
        EXPECT_EQ(got().size(), 1u) << r.what;
        EXPECT_EQ(tracks, r.tracks) << r.what;
        EXPECT_EQ(triggers, r.triggers) << r.what;
    }
    sc->sc_flags3 &= ~WYN_F3_CAP104;
    callbacks().rx_ps_track = nullptr;
    callbacks().rx_uapsd_trigger = nullptr;
}

TEST_F(RxRingTest, ErroredAndFlushedFramesGoBackToTheRing)
{
    sim_desc_rx_info crc;
    crc.errors = 0x04;
    const std::vector<UCHAR> f = rxring_frame(1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sim_desc_rx_deliver(engine, f.data(), static_cast<ULONG>(f.size()), crc, 0));
        rxring_service();
    }
    EXPECT_TRUE(got().empty());
    // A status claiming more than the buffer holds is never believed.
    sim_desc_rx_info too_long;
    too_long.report_len = 4000;
    ASSERT_TRUE(sim_desc_rx_deliver(engine, f.data(), static_cast<ULONG>(f.size()), too_long, 0));
    rxring_service();
    EXPECT_TRUE(got().empty()) << "a length beyond the buffer";
    for (ULONG i = 0; i < FIFO0; ++i)
        ASSERT_TRUE(rxring_send(f, 0));
    int schedule = 0;
    wyn_rx_fifo_intr_decode(sc, 0x1, &schedule);
    sc->sc_ops.rx_tasklet(sc, WYN_RX_TASKLET_DROP);
    EXPECT_TRUE(got().empty());
    EXPECT_EQ(sim_desc_rx_fifo(engine, 0).size(), FIFO0);
    ASSERT_TRUE(rxring_send(f, 0));
    rxring_service();
    EXPECT_EQ(got().size(), 1u);
}

// A receive buffer of the adapter's that no ring record holds goes back to
// the adapter; the ring keeps turning.
TEST_F(RxRingTest, AForeignOsReceiveBufferGoesBackToTheAdapter)
{
    txrx_rx_pools::free_foreign_rx_buffer(ad, osb, sc);
    ASSERT_TRUE(rxring_send(rxring_frame(1), 0));
    rxring_service();
    EXPECT_EQ(got().size(), 1u);
}

// A depth that disagrees with the entries stops the ring (and asks for the
// reset that rebuilds it) instead of wrapping the count and overwriting or
// losing buffers; taking the buffers out starts it again.
TEST_F(RxRingTest, DepthErrorsStopTheRing)
{
    struct row {
        const char *what;
        bool harvest; // false: the refill meets the error
    } rows[] = {
        {"harvest with depth 0", true},
        {"refill onto an occupied entry", false},
    };
    for (auto &r : rows) {
        wyn_rx_ring_state *ring = sc->sc_rxring;
        wyn_rx_fifo *q = &ring->q[0];
        const ULONG errors = ring->depth_errors;
        const LONG resets = sc->sc_reset_asks;
        ASSERT_TRUE(rxring_send(rxring_frame(1), 0)) << r.what;
        if (r.harvest) {
            q->depth = 0;
            wyn_rx_intr(sc, 0);
        } else {
            q->depth = 0; // the ring believes every entry is free
            wyn_rx_addbuffer(sc, 0, 1);
        }
        EXPECT_EQ(q->stopped, 1) << r.what;
        EXPECT_EQ(q->depth, 0) << r.what << ": no wrap below 0, no push onto a held entry";
        EXPECT_EQ(ring->depth_errors, errors + 1) << r.what;
        EXPECT_EQ(sc->sc_reset_asks, resets + 1) << r.what;
        // No buffer was lost: every record is in the FIFO or idle.
        int idle = 0;
        for (wyn_buf *bf = ring->idle_first; bf; bf = bf->bf_next)
            ++idle;
        int held = 0;
        for (int i = 0; i < q->size; ++i)
            held += q->fifo[i] != nullptr;
        for (int i = 0; i < ring->q[1].size; ++i)
            held += ring->q[1].fifo[i] != nullptr;
        EXPECT_EQ(idle + held + (ring->q[0].ready_first ? 1 : 0), NRECS) << r.what;
        wyn_rx_addbuffer(sc, 0, 1);
        EXPECT_EQ(q->depth, 0) << r.what << ": a stopped ring takes no buffer";

        // Taking the buffers out starts the ring again; the chip starts
        // from an empty queue 0 too.
        wyn_rx_removebuffer(sc, 0);
        EXPECT_EQ(q->stopped, 0) << r.what;
        sim_desc_rx_destroy(engine);
        sim_chip_clear_log(chip);
        engine = sim_desc_rx_create(chip, &RxRingTest::resolve, this, FIFO0, 0, STATUS_LEN);
        wyn_rx_addbuffer(sc, 0, FIFO0);
        EXPECT_EQ(q->depth, FIFO0) << r.what;
        ASSERT_TRUE(rxring_send(rxring_frame(2), 0)) << r.what;
        got().clear();
        rxring_service();
        EXPECT_EQ(got().size(), 1u) << r.what << ": the restarted ring receives";
    }
}

TEST_F(RxRingTest, StopTakesEveryBufferOut)
{
    ASSERT_TRUE(rxring_send(rxring_frame(1), 0));
    EXPECT_TRUE(wyn_stoprecv(sc, 0));
    EXPECT_EQ(sc->sc_rxring->q[0].depth, 0);
    EXPECT_EQ(sc->sc_rxring->q[1].depth, 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x803c) & 0xff, 0u);
    // The frame harvested by the stop still comes up.
    sc->sc_ops.rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(got().size(), 1u);
}

} // namespace rxring_test
