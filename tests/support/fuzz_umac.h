// For the fuzz targets behind the upper MAC: an adapter with its
// management and copy pools and a bridge device whose lower MAC is the
// real one with its receive road set up (no hardware layer behind it: the
// key cache keeps its map, its entry writes and resets are taken here),
// whose upper MAC has the ciphers, a node table, one station vap of the
// glue with its key hooks, and the access point's node. Frames the vap
// hands its port are read and freed; frames handed to HTC for sending are
// read and ended as HTC ends them.
#pragma once
#include <cstring>
#include "lmac/wyn_dev.h"
#include "support/wbuf_mem_ops.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_key.h"
#include "umac/wyn_glue_node.h"
#include "umac/wyn_glue_vap.h"

// A frame to send, as the port hands one over: bytes behind headroom, and
// counts of its ends (each must end once).
struct fuzz_umac_frame {
    wbuf b{};
    UCHAR area[3000]{};
    int ends = 0;

    static fuzz_umac_frame *of(wbuf *w) { return reinterpret_cast<fuzz_umac_frame *>(w); }
    static const wbuf_ops *ops()
    {
        static const wbuf_ops t = [] {
            wbuf_ops o{};
            o.set_pktlen = [](wbuf *w, ULONG n) {
                w->pkt_len = static_cast<USHORT>(n);
                return 0;
            };
            o.free = [](wbuf *w) { of(w)->ends++; };
            o.complete = [](wbuf *w) { of(w)->ends++; };
            wbuf_mem_ops_fill(o);
            return o;
        }();
        return &t;
    }
    // n bytes (at most 2000) behind 64 bytes of headroom.
    fuzz_umac_frame(const UCHAR *p, ULONG n)
    {
        if (n > 2000)
            n = 2000;
        b.ops = ops();
        b.base = area;
        b.end = area + sizeof area;
        b.data = area + 64;
        b.type = WBUF_TX;
        if (n)
            std::memcpy(b.data, p, n);
        b.pkt_len = static_cast<USHORT>(n);
    }
    fuzz_umac_frame(const fuzz_umac_frame &) = delete;
};

struct fuzz_umac_env {
    static constexpr UCHAR kAp[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0xAA};
    static constexpr UCHAR kMe[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr int kBeEp = 5;

    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    ieee80211com *ic = nullptr;
    wyn_softc *sc = nullptr;
    wyn_dev_ops ops{};
    wyn_vap wv{};
    ieee80211vap *vap = nullptr;
    wlan_event_handler_table events{};
    ieee80211_node *ap = nullptr;
    int handle = 0;
    bool nodes_up = false;
    volatile ULONG sum = 0;
    ULONG delivered = 0, sent = 0;

    static fuzz_umac_env *&current()
    {
        static fuzz_umac_env *e = nullptr;
        return e;
    }
    void read(const UCHAR *p, ULONG n)
    {
        ULONG s = 0;
        for (ULONG i = 0; i < n; ++i)
            s += p[i];
        sum = sum + s;
    }
    static int htc_tx(wyn_softc *, wbuf *frame, wyn_tx_control *)
    {
        fuzz_umac_env *e = current();
        e->read(frame->data, frame->pkt_len);
        e->sent++;
        wyn_htc_txdone(e->hw, frame, kBeEp);
        return 0;
    }
    static int port_rx(PVOID owner, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *)
    {
        auto *e = static_cast<fuzz_umac_env *>(owner);
        e->read(frame->data, frame->pkt_len);
        e->delivered++;
        wbuf_free(frame);
        return 0;
    }
    static int port_monitor(PVOID owner, wbuf *frame, const ieee80211_rx_status *)
    {
        return port_rx(owner, frame, 0, 0, nullptr);
    }
    static int port_tx(PVOID, wbuf *frame) { return wyn_tx_send(frame); }
    static int no_target(ieee80211com *, const UCHAR *, ULONG) { return 0; }
    // The key cache's hardware: a write is taken, a reset frees the entry
    // in the lower MAC's map.
    static int hw_keyset(wyn_softc *, USHORT, const wyn_hal_key *key, const UCHAR *)
    {
        current()->read(key->key, sizeof key->key);
        return 1;
    }
    static void hw_key_reset(wyn_softc *sc, USHORT entry, int free_entry)
    {
        if (entry < WYN_KEYMAX && free_entry)
            sc->sc_keymap[entry / 8] &= static_cast<UCHAR>(~(1u << (entry % 8)));
    }

    bool receive_made = false;
    void make_receive()
    {
        NdisInitializeNPagedLookasideList(&ad->RxContextLookaside, nullptr, nullptr, 0, sizeof(MP_RX_CONTEXT),
                                          POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->RxCopyLookaside, nullptr, nullptr, 0, sizeof(MP_RX_COPY_BUFFER),
                                          POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->RxDataLookaside, nullptr, nullptr, 0, MP_RX_DATA_SIZE,
                                          POOL_TAG("WHar"), 0);
        NET_BUFFER_LIST_POOL_PARAMETERS lp{};
        lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
        lp.PoolTag = POOL_TAG("Wyna");
        ad->RxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &lp);
        NET_BUFFER_POOL_PARAMETERS bp{};
        bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
        bp.PoolTag = POOL_TAG("Wynb");
        ad->RxNbPool = NdisAllocateNetBufferPool(ad->MiniportAdapterHandle, &bp);
        NdisAllocateSpinLock(&ad->RxFreeContextLock);
        receive_made = true;
    }
    void free_receive()
    {
        if (!receive_made)
            return;
        while (PSINGLE_LIST_ENTRY e =
                   NdisInterlockedPopEntryList(&ad->RxFreeContextList, &ad->RxFreeContextLock)) {
            MpFreeRxContext(ad, MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
            InterlockedDecrement(&ad->RxFreeContexts);
            InterlockedDecrement(&ad->RxLiveContexts);
        }
        NdisDeleteNPagedLookasideList(&ad->RxContextLookaside);
        NdisDeleteNPagedLookasideList(&ad->RxCopyLookaside);
        NdisDeleteNPagedLookasideList(&ad->RxDataLookaside);
        NdisFreeNetBufferListPool(ad->RxNblPool);
        NdisFreeNetBufferPool(ad->RxNbPool);
        receive_made = false;
    }

    bool open()
    {
        plat_clock_use_virtual(true);
        current() = this;
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        if (wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad) != STATUS_SUCCESS) {
            ad->HwDevice = nullptr;
            return false;
        }
        // Management frames and copies; received frames are never indicated.
        if (MpAllocWbufPool7(ad) != STATUS_SUCCESS || MpAllocWbufPool9(ad) != STATUS_SUCCESS)
            return false;
        // Reassemblies start in a receive-pool buffer, A-MSDU subframes and
        // copies in receive copies.
        make_receive();
        if (MpAllocWbufPool8(ad) != STATUS_SUCCESS)
            return false;
        hw = ad->HwDevice;
        wyn_hw_os_block *osb = hw->os_block;
        osb->data_BE_ep = kBeEp;
        ic = &hw->ic;
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        ic->ic_input_limit = 16;
        qfw_os_spinlock_init(&ic->ic_lock);
        // The device's attach makes the vap machine's lock: its stopped events
        // run on work items beside the test's own.
        OS_SYNC_INIT(&ic->ic_state_lock);
        ieee80211_node_attach(ic);
        ieee80211_crypto_attach(ic);
        NdisAllocateSpinLock(&hw->mgmt_lock);
        NdisAllocateSpinLock(&hw->keyix_lock);
        for (int i = 0; i < 4; ++i)
            hw->txq_map[i] = 10 + i;

        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_osdev = osb;
        sc->sc_ieee = hw;
        sc->sc_ieee_ops = &g_glue_callbacks;
        sc->sc_flags |= WYN_F_RXAGGR;
        sc->sc_flags2 |= WYN_F2_CAP30;
        sc->sc_rx_chainnum = 2;
        std::memcpy(sc->sc_myaddr, kMe, 6);
        const UCHAR tmo[4] = {100, 100, 100, 40};
        std::memcpy(sc->sc_rxtimeout, tmo, 4);
        for (int i = 0; i < 256; ++i)
            sc->sc_hwmap[i] = wyn_hwmap_entry{static_cast<ULONG>(i) * 1000u, static_cast<UCHAR>(i), 0, 0};
        KeInitializeSpinLock(&sc->sc_uapsd_lock);
        KeInitializeSpinLock(&sc->sc_nodelist_lock);
        if (wyn_rx_init(sc, WYN_RX_ENTRIES) != 0)
            return false;
        ops = g_wyn_dev_ops;
        ops.htc_tx_start = htc_tx;
        ops.keyset = hw_keyset;
        ops.key_reset = hw_key_reset;
        hw->sc_dev = sc;
        hw->sc_ops = &ops;
        hw->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
        hw->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
        wyn_glue_node_attach(ic);
        ic->ic_target_node_create = ic->ic_target_vap_create = ic->ic_target_cmd35 = no_target;
        ic->ic_target_ic_update = ic->ic_target_vap_remove = ic->ic_target_node_remove = no_target;

        vap = &wv.vap;
        wv.wv_dev = hw;
        wv.wv_if_id = 1;
        vap->vap_ic = ic;
        vap->vap_opmode = IEEE80211_M_STA;
        vap->vap_state_flags = IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        vap->vap_rts_threshold = 2346;
        wlan_set_param(vap, 22, 1); // native 802.11 frames, as every port sets
        vap->vap_caps = 0x1 | 0x2 | 0x8 | 0x40000 | 0x20000 | 0x10000000; // every cipher
        std::memcpy(vap->vap_myaddr, kMe, 6);
        qfw_os_spinlock_init(&vap->vap_lock);
        ieee80211_vap_inact_defaults(vap);
        ieee80211_crypto_vap_attach(vap);
        wyn_glue_key_attach(vap);
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF; // until the input narrows them
        events.slots[0] = reinterpret_cast<PVOID>(port_rx);
        events.slots[2] = reinterpret_cast<PVOID>(port_monitor);
        events.slots[3] = reinterpret_cast<PVOID>(port_tx);
        vap->vap_os_events = &events;
        vap->vap_os_owner = this;
        ic->ic_vaps = vap;
        nodes_up = true;
        wlan_set_param(vap, 21, 1); // native 802.11 receive, as the ports ask
        ap = ieee80211_alloc_node(&ic->ic_sta, vap, kAp);
        if (!ap)
            return false;
        std::memcpy(ap->bssid, kAp, 6);
        vap->vap_bss = ap;
        wlan_node_flags_set(ap, IEEE80211_NODE_AUTH | IEEE80211_NODE_QOS);
        return true;
    }

    void close()
    {
        if (sc)
            wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
        if (nodes_up) {
            // Key owners hold node references.
            for (ieee80211_node *&ni : hw->keyix_node)
                if (ni) {
                    ieee80211_node *held = ni;
                    ni = nullptr;
                    ieee80211_free_node(held);
                }
            if (ap) {
                vap->vap_bss = nullptr;
                ieee80211_free_node(ap);
            }
            ieee80211_vap_node_detach(vap);
            plat_workitems_drain(); // the bss node's stopped event
            vap->vap_state_flags |= IEEE80211_VAP_DELETED;
            ieee80211_node_detach(ic);
            ieee80211_crypto_vap_detach(vap);
            ieee80211_crypto_detach(ic);
        }
        ::operator delete(sc);
        sc = nullptr;
        if (ad) {
            MpFreeWbufPool7(ad);
            MpFreeWbufPool8(ad);
            MpFreeWbufPool9(ad);
            free_receive();
            if (ad->HwDevice)
                wyn_hw_free_device(ad->HwDevice);
            delete ad;
            ad = nullptr;
        }
        current() = nullptr;
        plat_dbg_clear();
    }

    // A received HTC payload (the receive header and the frame) handed to
    // the lower MAC as the bus would.
    void htc_rx(const UCHAR *p, ULONG n)
    {
        wbuf *b = wbuf_alloc(ad, sc->sc_osdev, WBUF_COPY, n);
        if (!b)
            return;
        if (n)
            std::memcpy(b->data, p, n);
        wyn_htc_rx(sc, b);
    }
};
