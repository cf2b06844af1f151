// The descriptor road's transmit side over the simulated target: the
// device attached with its HTC endpoints, transmit records set up, and on
// request the simulated descriptor engine in front of the chip, sending on
// its own air. Completed frames are recorded and freed.
#pragma once
#include <map>
#include <vector>
#include "hal/wyn_hal_reg.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_tx.h"
#include "lmac/wyn_tx_pause.h"
#include "lmac/wyn_txdesc.h"
#include "platform/busaddr.h"
#include "platform/control.h"
#include "sim/sim_air.h"
#include "sim/sim_desc_engine.h"
#include "tests/lmac/htc_tx_fixture.h"
#include "tests/support/wbuf_mem_ops.h"

// The engine's chip on a memory-mapped bus: register access does not wait
// for a firmware answer, so the descriptor road programs it from dispatch
// level as it would a chip on such a bus. Other commands go to the firmware.
namespace txq_fixture {
inline sim_desc_engine *&bus_engine()
{
    static sim_desc_engine *e = nullptr;
    return e;
}
inline int bus_write(wmi_handle *, ULONG reg, ULONG value)
{
    sim_desc_engine_reg_hook(bus_engine(), reg, &value, true);
    return 0;
}
inline int bus_flush(wmi_handle *) { return 0; }
inline int bus_cmd(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
{
    // Interrupt masks are registers on this bus too.
    if (id == WMI_DISABLE_INTR_CMDID || id == WMI_ENABLE_INTR_CMDID) {
        if (resp && resp_len >= 4)
            std::memset(resp, 0, 4);
        return 0;
    }
    if (id != WH_WMI_REG_READ)
        return wmi_cmd(wmi, static_cast<USHORT>(id), data, len, resp, resp_len, 100);
    if (len < 4 || resp_len < 4)
        return -1;
    ULONG reg = static_cast<ULONG>(data[0]) << 24 | static_cast<ULONG>(data[1]) << 16 |
                static_cast<ULONG>(data[2]) << 8 | data[3];
    ULONG v = 0;
    sim_desc_engine_reg_hook(bus_engine(), reg, &v, false);
    for (int i = 0; i < 4; ++i)
        resp[i] = static_cast<UCHAR>(v >> (24 - 8 * i));
    return 0;
}
inline const wyn_hal_wmi_if bus_if{bus_cmd, bus_write, bus_write, bus_flush};

// Transmit set-up fills the U-APSD QoS-null pool: its 16 buffers come from
// the heap, leaving the adapter's small buffers to the firmware commands.
struct heap_qnull {
    wbuf b{};
    UCHAR area[128]{};
};
inline const wbuf_ops *heap_qnull_ops()
{
    static const wbuf_ops t = [] {
        wbuf_ops o{};
        o.free = [](wbuf *w) { delete reinterpret_cast<heap_qnull *>(w); };
        wbuf_mem_ops_fill(o);
        return o;
    }();
    return &t;
}
inline wbuf *heap_qnull_alloc(PVOID)
{
    auto *q = new heap_qnull;
    q->b.ops = heap_qnull_ops();
    q->b.base = q->area;
    q->b.end = q->area + sizeof q->area;
    q->b.data = q->area + 32;
    q->b.pkt_len = 30;
    return &q->b;
}
// The CF-End record of transmit set-up on a chip that sends CF-End.
inline const wbuf_ops *heap_cfend_ops()
{
    static const wbuf_ops t = [] {
        wbuf_ops o = *heap_qnull_ops();
        o.dma_map = [](PVOID, wbuf *) -> NTSTATUS { return STATUS_SUCCESS; };
        o.dma_unmap = [](PVOID, wbuf *) {};
        return o;
    }();
    return &t;
}
inline wbuf *heap_cfend_alloc(PVOID)
{
    wbuf *b = heap_qnull_alloc(nullptr);
    b->ops = heap_cfend_ops();
    b->pkt_len = 16;
    return b;
}
} // namespace txq_fixture

struct txq_completion {
    UCHAR seq;              // the frame's sequence-control byte
    wyn_tx_status ts;
};

class TxqTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        completions().clear();
        drained_calls() = 0;
        amsdu_drains() = 0;
        callbacks().tx_complete = &TxqTest::on_complete;
        callbacks().tx_drained = &TxqTest::on_drained;
        callbacks().drain_amsdu = &TxqTest::on_drain_amsdu;
        callbacks().qosnull_alloc = &txq_fixture::heap_qnull_alloc;
        callbacks().cfend_alloc = &txq_fixture::heap_cfend_alloc;
        node.an_sc = sc;
        node.an_ack_rssi_avg = WYN_RSSI_NONE;
        // Open on channel 1: the device is valid from here on.
        const wyn_hal_channel ch1{2412, 0xc0, 0};
        ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
        sim_htc_clear_logs(target);
        bus_before = plat_bus_mappings();
    }
    void TearDown() override
    {
        if (sc && tx_ready) {
            wyn_drain_txdataq(sc, 0);
            wyn_tx_cleanup(sc);
            EXPECT_EQ(plat_bus_mappings(), bus_before) << "every bus mapping went with its owner";
        }
        wyn_hal_set_wmi_if(nullptr);
        txq_fixture::bus_engine() = nullptr;
        LmacHtcTxTest::TearDown();
        sim_desc_engine_destroy(engine);
        engine = nullptr;
        if (air)
            sim_air_destroy(air);
        air = nullptr;
    }

    // Transmit records, and the engine in front of the chip.
    void start_engine(int nbufs = 32)
    {
        ASSERT_EQ(wyn_tx_init(sc, nbufs), 0);
        tx_ready = true;
        air = sim_air_create();
        engine = sim_desc_engine_create(chip, air);
        sim_htc_set_reg_hook(target, &sim_desc_engine_reg_hook, engine);
        txq_fixture::bus_engine() = engine;
        wyn_hal_set_wmi_if(&txq_fixture::bus_if);
        sc->sc_tx_chainnum = 1;
        sc->sc_tx_chainmask = 1;
        ASSERT_NE(sc->sc_currates, nullptr);
    }

    int be_qnum() const { return sc->sc_haltype2q[1]; }

    // A data frame of n payload bytes sent on the descriptor road.
    NTSTATUS send(ULONG n, UCHAR seq, int qnum = -1)
    {
        wbuf *b = data_frame(n);
        if (!b)
            return STATUS_INSUFFICIENT_RESOURCES;
        b->data[22] = seq; // sequence-control byte: tells the frames apart on the air
        wyn_tx_control c = data_ctl();
        c.qnum = static_cast<ULONG>(qnum < 0 ? be_qnum() : qnum);
        c.frmlen = static_cast<USHORT>(b->pkt_len + 4);
        c.kind_flags = 0x2;
        SCATTER_GATHER_ELEMENT sg{};
        sg.Address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(b->data));
        sg.Length = b->pkt_len;
        NTSTATUS s = wyn_tx_start_dma(b, &sg, 1, &c);
        if (s != STATUS_SUCCESS)
            wbuf_free(b);
        return s;
    }

    // The completion pass, for the queues the engine reported (the
    // interrupt decode leaves them in this word of the hardware layer).
    void complete_queue(int qnum)
    {
        sc->sc_hal->txq_intr_bitmap |= 1u << qnum;
        wyn_tx_tasklet(sc);
    }

    // Completions per frame (by sequence byte).
    static std::map<UCHAR, int> completion_counts()
    {
        std::map<UCHAR, int> m;
        for (const auto &c : completions())
            ++m[c.seq];
        return m;
    }
    // Sequence bytes of the frames on the air, in order.
    std::vector<UCHAR> air_seqs() const
    {
        std::vector<UCHAR> v;
        for (const auto &f : sim_air_frames(air))
            if (f.bytes.size() > 22)
                v.push_back(f.bytes[22]);
        return v;
    }

    static std::vector<txq_completion> &completions()
    {
        static std::vector<txq_completion> v;
        return v;
    }
    static int &drained_calls()
    {
        static int n = 0;
        return n;
    }
    static int &amsdu_drains()
    {
        static int n = 0;
        return n;
    }
    static void on_complete(wbuf *frame, const wyn_tx_status *ts)
    {
        completions().push_back({wbuf_get_pktlen(frame) > 22 ? wbuf_header(frame)[22] : UCHAR{0}, *ts});
        wbuf_free(frame);
    }
    static void on_drained(PVOID, ULONG) { ++drained_calls(); }
    static void on_drain_amsdu(PVOID) { ++amsdu_drains(); }

    sim_air *air = nullptr;
    sim_desc_engine *engine = nullptr;
    bool tx_ready = false;
    size_t bus_before = 0;
};
