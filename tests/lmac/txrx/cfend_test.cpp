// CF-End frames: set-up only on a chip with the capability, the decision
// after the last subframe of a received aggregate (duration, timing, a
// frame too short to hold its duration), the frame's bytes and descriptor,
// the CF-End queue, one frame in flight at a time, and completion.
#include <gtest/gtest.h>
#include <vector>
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace cfend_test {

class CfEndTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        self() = this;
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        use_cap_table();
        set_cap(WYN_HAL_CAP_CFEND, 1);
        callbacks().cfend_alloc = &CfEndTest::alloc_frame;
        KeInitializeSpinLock(&txq.axq_lock);
        txq.axq_qnum = 8;
        saved_q = sc->sc_cfendq;
        sc->sc_cfendq = &txq;
        real_tsf64 = sc->sc_hal->ops.wh_get_tsf64;
        sc->sc_hal->ops.wh_get_tsf64 = [](wyn_hal *) -> ULONGLONG {
            return self()->tsf_unread ? WH_TSF64_READ_FAILED : (0x7ull << 32 | self()->tsf_now);
        };
        // A received record whose buffer holds a frame.
        rxframe = wbuf_alloc(ad, osb, WBUF_COPY, 64);
        ASSERT_NE(rxframe, nullptr);
        rxrec.bf_mpdu = rxframe;
    }
    void TearDown() override
    {
        wyn_cfend_cleanup(sc);
        if (rxframe)
            wbuf_free(rxframe);
        sc->sc_hal->ops.wh_get_tsf64 = real_tsf64;
        sc->sc_cfendq = saved_q;
        callbacks().cfend_alloc = nullptr;
        self() = nullptr;
        LmacChanTest::TearDown();
    }
    static CfEndTest *&self()
    {
        static CfEndTest *t = nullptr;
        return t;
    }
    static wbuf *alloc_frame(PVOID)
    {
        if (!self()->give_frame)
            return nullptr;
        wbuf *b = wbuf_alloc(self()->ad, self()->osb, WBUF_COPY, WYN_CFEND_LEN);
        if (!b)
            return nullptr;
        static const UCHAR cfend[WYN_CFEND_LEN] = {0xe4, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0, 0, 0, 0, 0, 0};
        std::memcpy(b->data, cfend, WYN_CFEND_LEN);
        return b;
    }
    // The last subframe of an aggregate: its length, its duration field,
    // and how long ago it arrived.
    void cfend_subframe(ULONG datalen, USHORT duration, ULONG age_us, ULONG rx_count = 3)
    {
        std::memset(rxframe->data, 0, 64);
        rxframe->data[0] = 0x88;
        rxframe->data[2] = static_cast<UCHAR>(duration);
        rxframe->data[3] = static_cast<UCHAR>(duration >> 8);
        hs = wyn_hal_rx_status{};
        hs.datalen = static_cast<USHORT>(datalen);
        hs.isaggr = 1;
        hs.tstamp = 100000;
        tsf_now = 100000 + age_us;
        sc->sc_hal->rx_byte_count = static_cast<UCHAR>(rx_count);
    }
    ULONG cfend_sent() const { return sc->sc_cfend ? sc->sc_cfend->sent : 0; }

    wyn_txq txq{};
    wyn_txq *saved_q = nullptr;
    ULONGLONG (*real_tsf64)(wyn_hal *) = nullptr;
    ULONG tsf_now = 0;
    bool tsf_unread = false;
    bool give_frame = true;
    wbuf *rxframe = nullptr;
    wyn_buf rxrec{};
    wyn_hal_rx_status hs{};
    const UCHAR peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

TEST_F(CfEndTest, WhenACfEndIsSent)
{
    struct row {
        const char *what;
        ULONG datalen;
        USHORT duration;
        ULONG age_us;
        ULONG rx_count;
        bool sent;
        bool unread = false;
    } rows[] = {
        {"long reservation still running", 30, 0x0400, 100, 3, true},
        {"duration below 256 us", 30, 0x00ff, 100, 3, false},
        {"reservation over (duration + 500 us)", 30, 0x0100, 0x0100 + 500, 3, false},
        {"just inside", 30, 0x0100, 0x0100 + 499, 3, true},
        {"no subframes counted", 30, 0x0400, 100, 0, false},
        // The stale bytes 2-3 of the buffer read as a long duration: a frame
        // of 3 bytes holds no duration field and must not be read for one.
        {"frame too short for its duration", 3, 0x0400, 100, 3, false},
        {"empty frame", 0, 0x0400, 100, 3, false},
        // The failure value of a read is no time to judge the frame's age by.
        {"the chip's time unreadable", 30, 0x0400, 100, 3, false, true},
    };
    ASSERT_EQ(wyn_cfend_setup(sc), 0);
    for (auto &r : rows) {
        const ULONG before = cfend_sent();
        cfend_subframe(r.datalen, r.duration, r.age_us, r.rx_count);
        tsf_unread = r.unread;
        wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
        EXPECT_EQ(cfend_sent() - before, r.sent ? 1u : 0u) << r.what;
        // The frame goes back to its list for the next row.
        if (sc->sc_cfend->qhead)
            wyn_cfend_complete(sc, sc->sc_cfend->qhead, nullptr);
    }
}

TEST_F(CfEndTest, TheFrameItsDescriptorAndItsQueue)
{
    ASSERT_EQ(wyn_cfend_setup(sc), 0);
    wyn_cfend_state *cf = sc->sc_cfend;
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->rec.bf_mpdu->type, 10u) << "held by the record";
    cfend_subframe(30, 0x0400, 100);
    wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
    ASSERT_EQ(cf->sent, 1u);
    EXPECT_TRUE(rxrec.bf_status & WYN_RXBUF_TO_STATUS) << "the record is marked: CF-End follows";
    const UCHAR *f = cf->rec.bf_mpdu->data;
    const std::vector<UCHAR> want = {0xe4, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::vector<UCHAR>(f, f + WYN_CFEND_LEN), want);
    EXPECT_EQ(cf->rec.bf_seg_len[0], 16u);
    EXPECT_TRUE(cf->rec.bf_flags & WYN_BF_CFEND_SENT);
    EXPECT_EQ(cf->qhead, &cf->rec);
    EXPECT_EQ(txq.axq_depth, 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x800 + 4 * 8), cf->rec.bf_daddr) << "the queue starts at the CF-End descriptor";

    // A second trigger while the frame is in flight sends nothing.
    wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
    EXPECT_EQ(cf->sent, 1u);

    // Completion frees it for the next one.
    wyn_cfend_complete(sc, cf->qhead, nullptr);
    EXPECT_FALSE(cf->rec.bf_flags & WYN_BF_CFEND_SENT);
    EXPECT_EQ(txq.axq_depth, 0u);
    cfend_subframe(30, 0x0400, 100);
    wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
    EXPECT_EQ(cf->sent, 2u);
}

TEST_F(CfEndTest, RefusedQueueGivesTheFrameBack)
{
    ASSERT_EQ(wyn_cfend_setup(sc), 0);
    sc->sc_cfend->no_cfend = 1;
    cfend_subframe(30, 0x0400, 100);
    wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
    EXPECT_EQ(sc->sc_cfend->sent, 1u);
    EXPECT_EQ(sc->sc_cfend->free, &sc->sc_cfend->rec) << "straight back to the CF-End list";
    EXPECT_FALSE(sc->sc_cfend->rec.bf_flags & WYN_BF_CFEND_SENT);
    EXPECT_EQ(txq.axq_depth, 0u);
}

TEST_F(CfEndTest, SetUpNeedsTheCapabilityAndAFrame)
{
    caps().clear();
    EXPECT_EQ(wyn_cfend_setup(sc), 0);
    EXPECT_EQ(sc->sc_cfend, nullptr) << "no capability: nothing set up";
    cfend_subframe(30, 0x0400, 100);
    wyn_cfend_check(sc, &hs, 0, &rxrec, peer);
    EXPECT_EQ(cfend_sent(), 0u);

    set_cap(WYN_HAL_CAP_CFEND, 1);
    give_frame = false;
    EXPECT_EQ(static_cast<ULONG>(wyn_cfend_setup(sc)), 0xC000009Au);
    EXPECT_EQ(sc->sc_cfend, nullptr);
}

} // namespace cfend_test
