// The HTC transmit road with a node that uses U-APSD: frames parked for it
// through the send path, the U-APSD endpoint wired, and the callbacks a
// QoS null needs (firmware indexes, frame build, node reference).
#pragma once
#include "lmac/wyn_htc_uapsd.h"
#include "lmac/wyn_tx_pause.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "tests/lmac/htc_tx_fixture.h"

class UapsdHtcTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        sc->sc_uapsd_ep = endpoint(WMI_UAPSD_SVC);
        node.an_sc = sc;
        node.an_node = &upper_node;
        node.an_uapsd_mark = 4;
        refs() = 0;
        callbacks().tgt_node_index = [](PVOID, PVOID) -> UCHAR { return 3; };
        callbacks().tgt_vap_index = [](PVOID, PVOID) -> UCHAR { return 1; };
        callbacks().qosnull_build = [](PVOID, wbuf *f, ULONG ac) {
            std::memset(f->data, 0, 26);
            f->data[0] = 0xC8;
            f->data[24] = static_cast<UCHAR>(ac == 2 ? 5 : 0);
            refs()++;
            return f;
        };
        callbacks().node_release = [](PVOID, wbuf *) { refs()--; };
    }
    void TearDown() override
    {
        wyn_htc_uapsd_flush_node(sc, &node);
        LmacHtcTxTest::TearDown();
    }
    static int &refs()
    {
        static int n = 0;
        return n;
    }

    // Parks n QoS data frames for the node, marked 0..n-1 in the sequence
    // byte, with More Data set as the upper MAC sends them to a sleeper.
    void park(int n)
    {
        for (int i = 0; i < n; ++i) {
            wbuf *f = data_frame(8, 5, 0x88);
            ASSERT_NE(f, nullptr);
            f->data[1] = 0x22;
            f->data[22] = static_cast<UCHAR>(i);
            f->data[24] = 5;
            wyn_tx_control c = data_ctl();
            c.kind_flags = WYN_TXK_UAPSD;
            ops->htc_tx_start(sc, f, &c);
        }
    }
    int trigger(ULONG max, UCHAR noEosp = 0, ULONG ac = 2)
    {
        return sc->sc_ops.process_uapsd_trigger(sc, &node, max, ac, noEosp);
    }

    int upper_node = 0;
};
