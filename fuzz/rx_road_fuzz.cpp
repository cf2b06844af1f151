// Fuzz target: the receive road of the lower MAC from what HTC hands over
// (the firmware's 40-byte receive header and the 802.11 frame behind it)
// through the receive tasklet and block-ack reordering to the upper MAC.
// The input is a list of records:
//   0 [length, 2 bytes big-endian][bytes]  a received HTC payload
//   1 [mode]                               run the receive tasklet
//   2 [parameter set, 2][start, 2]         an ADDBA request of the peer
//   3 [ms][tid]                            the clock moves; the TID's time-out runs
//   4 [tid]                                the agreement is torn down
// Frames the tasklet hands up go to reordering as the glue would pass them,
// and what reordering lets through enters the upper MAC's input on the
// access point's node of a station vap (duplicates, reassembly, A-MSDU
// splitting, privacy filters, delivery).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "support/fuzz_input.h"
#include "support/fuzz_umac.h"
#include "umac/ieee80211_input.h"
#include "umac/wyn_glue.h"

namespace {

volatile ULONG g_sum;
// Frames the upper MAC handed its port, over every run.
ULONG g_delivered;

void touch(const wbuf *b)
{
    ULONG s = 0;
    for (ULONG i = 0; i < b->pkt_len; ++i)
        s += b->data[i];
    g_sum = g_sum + s;
}

const UCHAR kMe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

struct rx_road_env {
    MP_ADAPTER *ad = nullptr;
    wyn_softc *sc = nullptr;
    wyn_dev_node *an = nullptr;
    wyn_dev_callbacks cb{};
    int handle = 0;

    static rx_road_env *&self()
    {
        static rx_road_env *e = nullptr;
        return e;
    }

    // The upper MAC the frames reach: a station vap joined to kBssid.
    fuzz_umac_env up;
    bool up_open = false;

    static int node_input(PVOID, wbuf *f, const wyn_rx_status *rs)
    {
        rx_road_env *e = self();
        touch(f);
        // On the adapter received frames are USB receive buffers (a
        // reassembly chains them); the frame moves into one of the upper
        // MAC's adapter.
        const ULONG len = f->pkt_len;
        wbuf *b = wbuf_alloc(e->up.ad, e->up.hw->os_block, WBUF_USB_RX, len);
        if (b && (wbuf_set_pktlen(b, len) != 0 || wbuf_copydata(f, 0, len, b->data) != len)) {
            wbuf_free(b);
            b = nullptr;
        }
        wbuf_free(f);
        if (!b)
            return -1;
        ieee80211_rx_status rxs;
        wyn_rx_status_convert(e->up.ic, rs, &rxs);
        return ieee80211_input(e->up.ap, b, &rxs);
    }
    static int indicate(PVOID p, wbuf *f, const wyn_rx_status *rs, ULONG)
    {
        rx_road_env *e = self();
        int handled = 0;
        touch(f);
        wyn_rx_node_input(e->an, 1, f, rs, &handled);
        if (!handled)
            node_input(p, f, rs);
        return 0;
    }

    bool open()
    {
        plat_clock_use_virtual(true);
        up_open = true;
        if (!up.open())
            return false;
        std::memcpy(up.vap->vap_myaddr, kMe, 6);
        std::memcpy(up.ap->bssid, kBssid, 6);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        if (wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad) != STATUS_SUCCESS) {
            ad->HwDevice = nullptr;
            return false;
        }
        if (MpAllocWbufPool9(ad) != STATUS_SUCCESS)
            return false;
        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_osdev = ad->HwDevice->os_block;
        cb.rx_indicate = indicate;
        cb.rx_node_input = node_input;
        sc->sc_ieee_ops = &cb;
        sc->sc_flags |= WYN_F_RXAGGR;
        sc->sc_flags2 |= WYN_F2_CAP30;
        sc->sc_rx_chainnum = 2;
        std::memcpy(sc->sc_myaddr, kMe, 6);
        const UCHAR tmo[4] = {100, 100, 100, 40};
        std::memcpy(sc->sc_rxtimeout, tmo, 4);
        for (int i = 0; i < 256; ++i)
            sc->sc_hwmap[i] = wyn_hwmap_entry{static_cast<ULONG>(i) * 1000u, static_cast<UCHAR>(i), 0, 0};
        KeInitializeSpinLock(&sc->sc_uapsd_lock);
        if (wyn_rx_init(sc, WYN_RX_ENTRIES) != 0)
            return false;
        an = static_cast<wyn_dev_node *>(::operator new(sizeof(wyn_dev_node)));
        std::memset(static_cast<void *>(an), 0, sizeof *an);
        an->an_sc = sc;
        for (auto &g : an->an_rssi)
            for (LONG &v : g)
                v = WYN_RSSI_NONE;
        wyn_rx_tid_init(sc, an);
        self() = this;
        return an->an_rx_tid != nullptr;
    }

    void end_input()
    {
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
        for (UCHAR t = 0; t < WYN_NUM_TID; ++t)
            wyn_rx_aggr_teardown(sc, an, t);
    }

    void close()
    {
        if (sc && an) {
            end_input();
            wyn_rx_node_free(sc, an);
        }
        // The upper MAC may hold fragments from this adapter's pools.
        if (up_open) {
            g_delivered += up.delivered;
            up.close();
        }
        up_open = false;
        ::operator delete(an);
        an = nullptr;
        ::operator delete(sc);
        sc = nullptr;
        if (ad) {
            MpFreeWbufPool9(ad);
            if (ad->HwDevice)
                wyn_hw_free_device(ad->HwDevice);
            delete ad;
            ad = nullptr;
        }
        self() = nullptr;
    }
};

} // namespace

ULONG wyn_fuzz_rx_road_delivered() { return g_delivered; }

int wyn_fuzz_rx_road(const uint8_t *data, size_t size)
{
    rx_road_env local;
    rx_road_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 512; ++records) {
        switch (in.u8() % 5) {
        case 0: {
            ULONG len = in.be16();
            const uint8_t *p = nullptr;
            size_t n = in.take(len, &p);
            wbuf *b = wbuf_alloc(env->ad, env->sc->sc_osdev, WBUF_COPY, static_cast<ULONG>(n));
            if (!b)
                break;
            if (n)
                std::memcpy(b->data, p, n);
            wyn_htc_rx(env->sc, b);
            break;
        }
        case 1:
            wyn_htc_rx_tasklet(env->sc, in.u8() % 3);
            break;
        case 2: {
            USHORT param = in.be16();
            USHORT start = in.be16();
            wyn_addba_requestprocess(env->sc, env->an, 1, &param, 0, start);
            break;
        }
        case 3: {
            plat_clock_advance_ms(in.u8());
            wyn_rx_timer(&env->an->an_rx_tid[in.u8() % WYN_NUM_TID]);
            break;
        }
        default:
            wyn_rx_aggr_teardown(env->sc, env->an, static_cast<UCHAR>(in.u8() % WYN_NUM_TID));
            break;
        }
    }
    wyn_htc_rx_tasklet(env->sc, WYN_RX_TASKLET_FORCE);
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return wyn_fuzz_rx_road(data, size);
}
#endif
