// The lower MAC attached over the simulated target with the HTC endpoints
// of its transmit road wired to the services the target connected.
#pragma once
#include "tests/lmac/lmac_fixture.h"

class LmacHtcTxTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        sc->sc_htc = htc;
        sc->sc_mgmt_ep = endpoint(WMI_MGMT_SVC);
        sc->sc_cab_ep = endpoint(WMI_CAB_SVC);
        sc->sc_data_ep[0] = endpoint(WMI_DATA_VO_SVC);
        sc->sc_data_ep[1] = endpoint(WMI_DATA_VI_SVC);
        sc->sc_data_ep[2] = endpoint(WMI_DATA_BE_SVC);
        sc->sc_data_ep[3] = endpoint(WMI_DATA_BK_SVC);
        std::memset(&node, 0, sizeof node);
        sim_htc_clear_logs(target);
    }

    // Opens the device on channel 1 with this address, as the glue does:
    // the chip then passes up what the receive filter programmed at open lets through.
    void open_receiving(const UCHAR mac[6])
    {
        const wyn_hal_channel ch1{2412, 0xc0, 0};
        ops->set_macaddr(sc, mac);
        ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
        ASSERT_TRUE(sim_htc_rx_on(target));
    }

    // A data frame: a 24-byte header then n payload bytes.
    wbuf *data_frame(ULONG n, UCHAR tid = 0, UCHAR fc0 = 0x08)
    {
        wbuf *b = frame(24 + n, 0x5A);
        if (b) {
            b->data[0] = fc0;
            b->tid = tid;
        }
        return b;
    }

    wyn_tx_control data_ctl()
    {
        wyn_tx_control c{};
        c.flags = WYN_TXCTL_DATA;
        c.an = &node;
        c.frmlen = 100;
        c.txpower = 20;
        c.tgt_node_index = 1;
        c.keyix = 0xFFFFFFFF;
        return c;
    }

    std::vector<sim_htc_frame> sent()
    {
        plat_dpc_drain();
        auto f = sim_htc_frames(target);
        sim_htc_clear_logs(target);
        return f;
    }

    wyn_dev_node node;
};
