// The descriptor road's software retry, U-APSD and aggregation layers on
// the attached device: a node on a station vap, transmit records from the
// device's free list, and every frame completed to the upper MAC recorded
// with its flag word (0 sent, 1 failed, 3 retry limit) in order.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "lmac/wyn_txdesc.h"
#include "tests/lmac/htc_tx_fixture.h"

class LaggTxTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        self_ = this;
        callbacks().tx_complete = [](wbuf *f, const wyn_tx_status *ts) {
            self_->done.push_back({f && f->pkt_len > 23 ? self_->seq_of(f) : -1, ts->ts_flags, ts->ts_word});
            wbuf_free(f);
        };
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
        if (wyn_buf_list_empty(&sc->sc_txbuf)) {
            ASSERT_EQ(wyn_descdma_setup(sc, &sc->sc_txdma, &sc->sc_txbuf, "tx", 64, 1, 1, 1), 0);
            own_txdma = true;
        }
        free_at_start = wyn_buf_list_count(&sc->sc_txbuf);
        sim_htc_clear_logs(target);
    }
    void TearDown() override
    {
        if (an) {
            ops->node_cleanup(sc, an);
            ops->node_free(sc, an);
        }
        ops->vap_detach(sc, 0);
        if (own_txdma) {
            // Records a failed test left on a queue go back before the block goes.
            for (int q = 0; q < WYN_NUM_TXQ; ++q) {
                wyn_buf_list l = take_queue(&sc->sc_txq[q]);
                while (wyn_buf *bf = l.first) {
                    wyn_buf_list one;
                    wyn_buf_list_init(&one);
                    wyn_buf_list_take_through(&l, bf->bf_lastbf ? bf->bf_lastbf : bf, &one);
                    wyn_tx_complete_buf(sc, bf, &one, 0, 0, 0);
                }
            }
            wyn_descdma_cleanup(sc, &sc->sc_txdma, &sc->sc_txbuf);
        }
        self_ = nullptr;
        LmacHtcTxTest::TearDown();
    }

    static int seq_of(const wbuf *f) { return (f->data[22] | f->data[23] << 8) >> 4; }

    // A QoS data frame of n bytes with the sequence number, in a record of
    // the free list, for the node.
    wyn_buf *record(USHORT seq, ULONG n = 100, UCHAR tidno = 0)
    {
        KIRQL irql;
        KeAcquireSpinLock(&sc->sc_txbuflock, &irql);
        wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_txbuf);
        KeReleaseSpinLock(&sc->sc_txbuflock, irql);
        EXPECT_NE(bf, nullptr) << "free records";
        if (!bf)
            return nullptr;
        wbuf *f = frame(n, 0);
        EXPECT_NE(f, nullptr) << "frame buffers";
        if (!f) {
            wyn_buf_list back = one_list(bf);
            wyn_tx_return_bufs(sc, &back);
            return nullptr;
        }
        f->data[0] = 0x88;
        f->data[22] = static_cast<UCHAR>(seq << 4);
        f->data[23] = static_cast<UCHAR>(seq >> 4);
        f->data[24] = tidno;
        bf->bf_mpdu = f;
        bf->bf_vdata = f->data;
        bf->bf_frmlen = n;
        bf->bf_node = an;
        bf->bf_lastbf = bf;
        bf->bf_lastfrm = bf;
        bf->bf_next_sub = nullptr;
        bf->bf_seqno = seq;
        bf->bf_tidno = tidno;
        bf->bf_frmflags = WYN_BUFF_DATA;
        bf->bf_qnum = static_cast<ULONG>(data_q()->axq_qnum);
        bf->bf_status = 0;
        bf->bf_flags2 = 0;
        bf->bf_swretries = 0;
        bf->bf_rcs[0] = wyn_buf_rcs{0, 4, 0, 0};
        return bf;
    }
    static wyn_buf_list one_list(wyn_buf *bf)
    {
        wyn_buf_list l;
        wyn_buf_list_init(&l);
        wyn_buf_list_append(&l, bf);
        return l;
    }
    wyn_txq *data_q()
    {
        int q = an->an_tx_ac[0].qnum;
        return &sc->sc_txq[q >= 0 && q < WYN_NUM_TXQ ? q : 0];
    }
    // Sequence numbers of the frames on a list of records, in order.
    static std::vector<int> seqs(const wyn_buf_list *l)
    {
        std::vector<int> out;
        for (const wyn_buf *bf = l->first; bf; bf = bf->bf_next)
            if (bf->bf_mpdu && !(bf->bf_status & WYN_BUFSTATUS_STALE))
                out.push_back(seq_of(bf->bf_mpdu));
        return out;
    }
    // Takes every record off a hardware queue as a completion would, without
    // a holding descriptor left behind. An empty result is only looked at,
    // never added to (its tail link points into this call's frame).
    wyn_buf_list take_queue(wyn_txq *txq)
    {
        wyn_buf_list l;
        wyn_buf_list_init(&l);
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        wyn_buf_list_splice(&l, &txq->axq_q);
        txq->axq_link = nullptr;
        txq->axq_lastbf = nullptr;
        txq->axq_depth = 0;
        KeReleaseSpinLock(&txq->axq_lock, irql);
        return l;
    }

    struct completion {
        int seq;
        ULONG flags;
        ULONG word;
    };
    static LaggTxTest *self_;
    int upper_vap = 0, upper_node = 0;
    wyn_dev_node *an = nullptr;
    bool own_txdma = false;
    ULONG free_at_start = 0;
    std::vector<completion> done;
};
inline LaggTxTest *LaggTxTest::self_ = nullptr;
