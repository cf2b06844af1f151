// Descriptor-chain receive: frames the simulated chip writes into the
// receive descriptors the lower MAC linked, walked by the receive tasklet in
// link order and handed up with their status; errors, flush, the held
// descriptor and buffer recycling, the timestamp of timed action frames,
// chain-mask adaptation and the default-antenna switch.
#include <gtest/gtest.h>
#include <vector>
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "sim/sim_air.h"
#include "sim/sim_desc_rx.h"
#include "tests/lmac/lmac_chan_fixture.h"
#include "tests/lmac/txrx/txrx_rx_pools.h"

namespace rxpath_test {

struct got_frame {
    std::vector<UCHAR> bytes;
    wyn_rx_status rs;
    ULONG keyix;
};

class RxPathTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        self() = this;
        got().clear();
        callbacks().rx_indicate = &RxPathTest::on_indicate;
        txrx_rx_pools::init(ad);
        ASSERT_EQ(wyn_rx_desc_setup(sc, NBUFS), 0);
        // Receive started: the records go to the chip in list order.
        sc->sc_rxd->startcount = 1;
        for (wyn_buf *bf = sc->sc_rxd->head; bf; bf = bf->bf_next)
            wyn_rx_buf_link(sc, bf, 1);
        engine = sim_desc_rx_create(chip, &RxPathTest::resolve, this);
    }
    void TearDown() override
    {
        sim_desc_rx_destroy(engine);
        wyn_rx_cleanup(sc);
        txrx_rx_pools::free(ad);
        callbacks().rx_indicate = nullptr;
        self() = nullptr;
        LmacChanTest::TearDown();
    }
    static RxPathTest *&self()
    {
        static RxPathTest *t = nullptr;
        return t;
    }
    static std::vector<got_frame> &got()
    {
        static std::vector<got_frame> v;
        return v;
    }
    // The upper MAC keeps a copy and hands the buffer straight back.
    static int on_indicate(PVOID, wbuf *frame, const wyn_rx_status *rs, ULONG keyix)
    {
        got().push_back({std::vector<UCHAR>(frame->data, frame->data + frame->pkt_len), *rs, keyix});
        // The monitor records of the frame while its descriptor still holds it.
        self()->ops->hal_rx_monitor(self()->sc, self()->mon_rec, nullptr, frame);
        self()->ops->rx_requeue(self()->sc, frame);
        return 8;
    }
    // Our bus map: the block's descriptors and their buffers.
    static UCHAR *resolve(void *ctx, ULONG bus, ULONG len)
    {
        wyn_rxd_state *rx = static_cast<RxPathTest *>(ctx)->sc->sc_rxd;
        for (int i = 0; rx && i < rx->nbufs; ++i) {
            wyn_buf *bf = &rx->bufs[i];
            if (bus == bf->bf_daddr && len <= sizeof bf->bf_desc.hw)
                return reinterpret_cast<UCHAR *>(bf->bf_desc.hw);
            wbuf *b = bf->bf_mpdu;
            if (b && bus == b->dev_addr && len <= static_cast<ULONG>(b->end - b->reserve))
                return b->reserve;
        }
        return nullptr;
    }
    // A data frame from the access point to us; body byte 0 numbers it.
    std::vector<UCHAR> rxpath_data(UCHAR n, ULONG body = 8)
    {
        static const UCHAR bss[6] = {0x02, 0xaa, 0, 0, 0, 1};
        std::vector<UCHAR> f = {0x08, 0x02, 0x2c, 0x00};
        f.reserve(64 + body);
        f.insert(f.end(), sc->sc_myaddr, sc->sc_myaddr + 6);
        f.insert(f.end(), bss, bss + 6);
        f.insert(f.end(), bss, bss + 6);
        f.insert(f.end(), {0x10, 0x00});
        for (ULONG i = 0; i < body; ++i)
            f.push_back(static_cast<UCHAR>(i == 0 ? n : 0xA5));
        return f;
    }
    bool rxpath_send(const std::vector<UCHAR> &f, const sim_desc_rx_info &in = sim_desc_rx_info{})
    {
        return sim_desc_rx_deliver(engine, f.data(), static_cast<ULONG>(f.size()), in);
    }

    static constexpr int NBUFS = 4;
    sim_desc_rx *engine = nullptr;
    UCHAR mon_rec[64] = {};
};

// Many more frames than buffers, in bursts: each comes up once, in order,
// byte for byte, and the chain keeps turning (the held descriptor included).
TEST_F(RxPathTest, FramesComeUpOnceInOrderWhileTheBuffersTurn)
{
    const int bursts[] = {1, 3, 2, 3, 1, 3};
    UCHAR n = 0;
    std::vector<std::vector<UCHAR>> sent;
    for (int burst : bursts) {
        for (int i = 0; i < burst; ++i) {
            sent.push_back(rxpath_data(n++));
            ASSERT_TRUE(rxpath_send(sent.back())) << "frame " << int(n - 1) << " found a descriptor";
        }
        EXPECT_EQ(ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER), 0);
    }
    ASSERT_EQ(got().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got()[i].bytes, sent[i]) << "frame " << i;
    EXPECT_EQ(sim_desc_rx_get_stats(engine).no_buffer, 0u);
    EXPECT_EQ(sc->sc_rxd->holding != nullptr, true) << "the chip's last descriptor stays held";
}

// With every buffer full and none returned, the chip has nowhere to write.
TEST_F(RxPathTest, AFullChainRefusesUntilTheTaskletRuns)
{
    for (UCHAR i = 0; i < NBUFS; ++i)
        ASSERT_TRUE(rxpath_send(rxpath_data(i)));
    EXPECT_FALSE(rxpath_send(rxpath_data(9)));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(got().size(), static_cast<size_t>(NBUFS));
    EXPECT_TRUE(rxpath_send(rxpath_data(10)));
}

TEST_F(RxPathTest, StatusOfTheFrame)
{
    sc->sc_opmode = 1;
    sim_desc_rx_info in;
    in.rssi = 30;
    in.rate = 0x87; // MCS 7
    in.ht40 = true;
    in.keyix = 5;
    ASSERT_TRUE(rxpath_send(rxpath_data(1), in));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(got().size(), 1u);
    const wyn_rx_status &rs = got()[0].rs;
    EXPECT_EQ(rs.rs_ratecode, 0x87);
    EXPECT_EQ(rs.rs_ratekbps, sc->sc_hwmap[0x87].rate_kbps * 133 / 64);
    EXPECT_TRUE(rs.rs_flags & WYN_RX_F_40MHZ);
    EXPECT_TRUE(rs.rs_flags & WYN_RX_F_RSSI);
    EXPECT_EQ(rs.rs_rssi, 30);
    EXPECT_EQ(rs.rs_abs_rssi, 30 - 95);
    EXPECT_EQ(got()[0].keyix, 5u);
    EXPECT_EQ(static_cast<CHAR>(mon_rec[15]), 30) << "the monitor record carries the frame's signal";
    EXPECT_EQ(mon_rec[9], 0x87) << "and its rate";
}

// A frame whose chains say one is far below the others narrows the receive
// chain mask once, and the new mask asks for a reset.
TEST_F(RxPathTest, ChainMaskAdoptedFromAFrameAsksForAReset)
{
    wyn_rxd_state *rx = sc->sc_rxd;
    rx->cm_ref = 0;
    rx->cm_thr_2g = 20;
    rx->cm_diff_2g = 10;
    sc->sc_curchan.flags &= ~0x100u;
    sc->sc_rx_chainmask = 0x7;
    sc->sc_flags2 |= 0x3;
    const LONG resets = sc->sc_reset_asks;
    sim_desc_rx_info in;
    in.rssi = 30;
    in.rssi_ctl[0] = 30;
    in.rssi_ctl[1] = 28;
    in.rssi_ctl[2] = 5;
    ASSERT_TRUE(rxpath_send(rxpath_data(0), in));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(sc->sc_rx_chainmask, 0x3);
    EXPECT_EQ(sc->sc_flags2 & 0x3, 0u) << "adaptation done";
    EXPECT_EQ(sc->sc_reset_asks, resets + 1);
    ASSERT_TRUE(rxpath_send(rxpath_data(1), in));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(sc->sc_reset_asks, resets + 1) << "once";
}

TEST_F(RxPathTest, ErroredFramesAreDroppedAndTheirBuffersReused)
{
    struct row {
        const char *what;
        ULONG errors;
        ULONG opmode;
        bool up;
        ULONG flags;
        bool delim_after;
        ULONG report_len;
    } rows[] = {
        {"clean", 0, 1, true, 0, false, 0},
        {"CRC error", 0x04, 1, false, 0, false, 0},
        {"PHY error", 0x10, 1, false, 0, false, 0},
        {"decrypt error: up, marked", 0x08, 1, true, WYN_RX_F_DECRYPTERR, false, 0},
        {"MIC error on a data frame", 0x20, 1, true, WYN_RX_F_MICERR, false, 0},
        {"CRC error in monitor mode", 0x04, 8, true, WYN_RX_F_CRCERR, false, 0},
        // The buffer goes back to the chip at once: it is not handed up too.
        {"delimiter error after the frame", 0, 1, false, 0, true, 0},
        // Monitor mode keeps over-long frames, but never past the buffer.
        {"length beyond the buffer in monitor mode", 0, 8, false, 0, false, 4000},
    };
    for (auto &r : rows) {
        got().clear();
        sc->sc_opmode = r.opmode;
        sim_desc_rx_info in;
        in.errors = r.errors;
        in.delim_after = r.delim_after;
        in.report_len = r.report_len;
        // More rows than buffers: a dropped frame's buffer must come back.
        ASSERT_TRUE(rxpath_send(rxpath_data(7), in)) << r.what;
        ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
        ASSERT_EQ(got().size(), r.up ? 1u : 0u) << r.what;
        if (r.up) {
            EXPECT_EQ(got()[0].rs.rs_flags & r.flags, r.flags) << r.what;
        }
    }
}

TEST_F(RxPathTest, FlushDropsAndGivesTheBuffersBack)
{
    for (UCHAR i = 0; i < NBUFS; ++i)
        ASSERT_TRUE(rxpath_send(rxpath_data(i)));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DROP);
    EXPECT_TRUE(got().empty());
    // Every buffer but the held one is the chip's again, and the held one
    // follows at the next pass.
    for (UCHAR i = 0; i < NBUFS - 1; ++i)
        EXPECT_TRUE(rxpath_send(rxpath_data(i))) << i;
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(got().size(), static_cast<size_t>(NBUFS - 1));
}

// A receive buffer of the adapter's that the chain does not hold goes back
// to the adapter; the chain keeps turning.
TEST_F(RxPathTest, AForeignOsReceiveBufferGoesBackToTheAdapter)
{
    txrx_rx_pools::free_foreign_rx_buffer(ad, osb, sc);
    ASSERT_TRUE(rxpath_send(rxpath_data(1)));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(got().size(), 1u);
}

// A timed action frame carries the chip's timestamp; a frame too short to
// hold the category byte is never read for it, whatever the buffer held
// before.
TEST_F(RxPathTest, TimestampOfTimedActionFramesOnlyWhenTheFrameHoldsIt)
{
    auto action = [this](ULONG len) {
        std::vector<UCHAR> f = rxpath_data(0, 8);
        f[0] = 0xd0;
        f.resize(len, 0);
        if (len > 25)
            f[25] = 5;
        return f;
    };
    struct row {
        const char *what;
        ULONG len;
        bool stamped;
    } rows[] = {
        {"action with a timed category", 30, true},
        {"25 bytes: no category byte", 25, false},
    };
    // Fill every buffer first with a frame whose byte 25 reads as category 5.
    for (UCHAR i = 0; i < NBUFS; ++i)
        ASSERT_TRUE(rxpath_send(action(30)));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    for (auto &r : rows) {
        got().clear();
        sim_desc_rx_info in;
        in.tstamp = 0x12345678;
        ASSERT_TRUE(rxpath_send(action(r.len), in)) << r.what;
        ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
        ASSERT_EQ(got().size(), 1u) << r.what;
        ULONG ts;
        std::memcpy(&ts, reinterpret_cast<const UCHAR *>(&got()[0].rs) + 0x28, 4);
        EXPECT_EQ(ts, r.stamped ? 0x12345678u : 0u) << r.what;
    }
}

TEST_F(RxPathTest, ThreeFramesOnAnotherAntennaSwitchTheDefault)
{
    sc->sc_flags |= WYN_F_CAP5_ON;
    sc->sc_defant = 0;
    const ULONG before = sc->sc_defant_changes;
    sim_desc_rx_info in;
    in.antenna = 1;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rxpath_send(rxpath_data(0), in));
        ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    }
    EXPECT_EQ(sc->sc_defant_changes, before) << "two are not enough";
    ASSERT_TRUE(rxpath_send(rxpath_data(0), in));
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(sc->sc_defant, 1);
}

TEST_F(RxPathTest, ChainMaskCheck)
{
    struct row {
        const char *what;
        UCHAR ref;
        bool five;
        CHAR comb, c1, c2;
        ULONG mask;
    } rows[] = {
        {"reference below the threshold", 0, false, 10, 5, 5, 0},
        {"both chains close", 0, false, 30, 28, 27, 0x7},
        {"chain 2 far below", 0, false, 30, 28, 10, 0x3},
        {"both far below", 0, false, 30, 5, 5, 0x1},
        {"5 GHz settings", 0, true, 30, 25, 25, 0x1},
        {"reference chain 1 tests chain 2", 1, false, 0, 30, 10, 0x3},
        {"reference chain 2 tests chain 1", 2, false, 0, 10, 30, 0x5},
        {"another reference keeps the mask", 7, false, 0, 0, 0, 0x7},
    };
    wyn_rxd_state *rx = sc->sc_rxd;
    rx->cm_thr_2g = 20;
    rx->cm_diff_2g = 10;
    rx->cm_thr_5g = 20;
    rx->cm_diff_5g = 3;
    sc->sc_rx_chainmask = 0x7;
    const ULONG flags = sc->sc_curchan.flags;
    for (auto &r : rows) {
        rx->cm_ref = r.ref;
        sc->sc_curchan.flags = r.five ? (flags | 0x100) : (flags & ~0x100u);
        wyn_hal_rx_status hs{};
        hs.rssi = static_cast<UCHAR>(r.comb);
        hs.rssi_ctl[1] = static_cast<UCHAR>(r.c1);
        hs.rssi_ctl[2] = static_cast<UCHAR>(r.c2);
        EXPECT_EQ(wyn_rx_chainmask_check(sc, &hs), r.mask) << r.what;
    }
    sc->sc_curchan.flags = flags;
}

// Frames a peer puts on the air reach the descriptors through the chip's
// receive filter.
TEST_F(RxPathTest, FramesFromTheAirThroughTheFilter)
{
    sim_air *air = sim_air_create();
    sim_desc_rx_attach_air(engine, air);
    sim_air_frame f;
    f.bytes = rxpath_data(42);
    f.sender = 0;
    sim_air_transmit(air, f);
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].bytes, f.bytes);
    // To another station: the unicast filter keeps it off the host.
    f.bytes[9] ^= 0x40;
    sim_air_transmit(air, f);
    ops->rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(got().size(), 1u);
    EXPECT_EQ(sim_desc_rx_get_stats(engine).filtered, 1u);
    sim_desc_rx_destroy(engine);
    engine = nullptr;
    sim_air_destroy(air);
}

// Radio off drops what HTC already handed over, once: a flush already
// running is left alone.
TEST_F(RxPathTest, FlushDropsWhatHtcHandedOver)
{
    ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    auto htc_frame = [this] {
        const std::vector<UCHAR> f = rxpath_data(3);
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, WYN_HTC_RX_HDR_LEN + static_cast<ULONG>(f.size()));
        ASSERT_NE(b, nullptr);
        std::memset(b->data, 0, WYN_HTC_RX_HDR_LEN);
        b->data[8] = 0;
        b->data[9] = static_cast<UCHAR>(f.size());
        std::memcpy(b->data + WYN_HTC_RX_HDR_LEN, f.data(), f.size());
        wyn_htc_rx(sc, b);
    };
    htc_frame();
    htc_frame();
    ASSERT_EQ(sc->sc_rx_count, 2);
    sc->sc_rx_flush = 1;
    EXPECT_EQ(wyn_rx_flush(sc), 1);
    EXPECT_EQ(sc->sc_rx_count, 2) << "another flush runs";
    sc->sc_rx_flush = 0;
    EXPECT_EQ(wyn_rx_flush(sc), 0);
    EXPECT_EQ(sc->sc_rx_count, 0);
    EXPECT_EQ(sc->sc_rx_flush, 0);
    EXPECT_TRUE(got().empty()) << "dropped, not delivered";
}

TEST_F(RxPathTest, StopClearsTheFilterAndStopsReceive)
{
    sc->sc_rxd->startcount = 2;
    EXPECT_TRUE(wyn_stoprecv(sc, 0));
    EXPECT_NE(sim_chip_reg(chip, 0x803c) & 0xff, 0u) << "another user still receives";
    EXPECT_TRUE(wyn_stoprecv(sc, 0));
    EXPECT_EQ(sim_chip_reg(chip, 0x803c) & 0xff, 0u);
    EXPECT_EQ(sc->sc_rxd->startcount, 0);
}

} // namespace rxpath_test
