// A bridge device over an adapter with its USB copy pool, whose upper MAC
// has a node table, one station vap of the glue and its access point's
// node, and whose lower MAC is a recording operation table: frames handed
// to the transmit slot are kept as bytes and ended as HTC ends them,
// received frames reach the vap's port slot, which keeps their bytes.
// Test frames count their completions and frees.
#pragma once
#include <cstring>
#include <vector>
#include "lmac/wyn_dev.h"
#include "support/wbuf_mem_ops.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf_fixture.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"
#include "umac/wyn_glue_vap.h"

// A frame of the test's own: a byte area behind a counting operation table.
struct road_frame {
    wbuf b{};
    UCHAR area[3000]{};
    int completed = 0;
    int freed = 0;
    ULONG status = 0;

    static road_frame *of(wbuf *w) { return reinterpret_cast<road_frame *>(w); }
    static const wbuf_ops *ops()
    {
        static const wbuf_ops t = [] {
            wbuf_ops o{};
            o.set_pktlen = [](wbuf *w, ULONG n) {
                w->pkt_len = static_cast<USHORT>(n);
                return 0;
            };
            o.free = [](wbuf *w) { of(w)->freed++; };
            o.complete = [](wbuf *w) {
                of(w)->completed++;
                of(w)->status = w->status;
            };
            wbuf_mem_ops_fill(o);
            return o;
        }();
        return &t;
    }
    // The bytes, 64 bytes of headroom before them.
    explicit road_frame(const std::vector<UCHAR> &bytes)
    {
        b.ops = ops();
        b.base = area;
        b.end = area + sizeof area;
        b.data = area + 64;
        b.type = WBUF_TX;
        std::memcpy(b.data, bytes.data(), bytes.size());
        b.pkt_len = static_cast<USHORT>(bytes.size());
    }
    road_frame(const road_frame &) = delete;
    int ends() const { return completed + freed; }
};

class GlueDataTest : public WbufAdapterTest {
public:
    static constexpr UCHAR kAp[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0xAA};
    static constexpr UCHAR kMe[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr UCHAR kDa[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr int kBeEp = 5;

    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        build_usb_pools();
        current() = this;
        ic = &hw->ic;
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        ic->ic_input_limit = 16;
        qfw_os_spinlock_init(&ic->ic_lock);
        // The device's attach makes the vap machine's lock: its stopped events
        // run on work items beside the test's own.
        OS_SYNC_INIT(&ic->ic_state_lock);
        ieee80211_node_attach(ic);
        NdisAllocateSpinLock(&hw->mgmt_lock);
        NdisAllocateSpinLock(&hw->keyix_lock);
        for (int i = 0; i < 4; ++i)
            hw->txq_map[i] = 10 + i;
        hw->txq_type2 = 20;
        hw->txq_type4 = 21;
        osb->data_BE_ep = kBeEp;

        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_osdev = osb;
        sc->sc_ieee = hw;
        KeInitializeSpinLock(&sc->sc_nodelist_lock);
        ops = g_wyn_dev_ops;
        ops.htc_tx_start = rec_tx;
        ops.rx_node_input = rec_reorder;
        hw->sc_dev = sc;
        hw->sc_ops = &ops;
        hw->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
        hw->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
        wyn_glue_node_attach(ic);
        ic->ic_target_node_create = ic->ic_target_vap_create = ic->ic_target_cmd35 = no_record;
        ic->ic_target_ic_update = ic->ic_target_vap_remove = ic->ic_target_node_remove = no_record;

        std::memset(static_cast<void *>(&wv), 0, sizeof wv);
        vap = &wv.vap;
        wv.wv_dev = hw;
        wv.wv_if_id = 1;
        vap->vap_ic = ic;
        vap->vap_opmode = IEEE80211_M_STA;
        vap->vap_state_flags = IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        vap->vap_rts_threshold = 2346;
        wlan_set_param(vap, 22, 1); // native 802.11 frames, as every port sets
        std::memcpy(vap->vap_myaddr, kMe, 6);
        qfw_os_spinlock_init(&vap->vap_lock);
        ieee80211_vap_inact_defaults(vap);
        events.slots[0] = reinterpret_cast<PVOID>(port_rx);
        events.slots[3] = reinterpret_cast<PVOID>(port_tx);
        vap->vap_os_events = &events;
        vap->vap_os_owner = this;
        ic->ic_vaps = vap;
        // Native 802.11 receive, as every port asks for it.
        wlan_set_param(vap, 21, 1);
        ap = ieee80211_alloc_node(&ic->ic_sta, vap, kAp);
        std::memcpy(ap->bssid, kAp, 6);
        vap->vap_bss = ap;
        wlan_node_flags_set(ap, IEEE80211_NODE_AUTH | IEEE80211_NODE_QOS);
        ap_refs = ap->refcount;
    }

    void TearDown() override
    {
        for (wbuf *f : held)
            wbuf_free(f);
        EXPECT_EQ(ap->refcount, ap_refs) << "a node reference was lost or dropped twice";
        vap->vap_bss = nullptr;
        ieee80211_free_node(ap);
        ieee80211_vap_node_detach(vap);
        plat_workitems_drain(); // the bss node's stopped event
        vap->vap_state_flags |= IEEE80211_VAP_DELETED;
        ieee80211_node_detach(ic);
        ::operator delete(sc);
        current() = nullptr;
        WbufAdapterTest::TearDown();
    }

    // A 3-address data frame to the access point (to DS) with a body.
    static std::vector<UCHAR> to_ap(std::vector<UCHAR> body)
    {
        std::vector<UCHAR> f = {0x08, 0x01, 0x00, 0x00};
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kMe, kMe + 6);
        f.insert(f.end(), kDa, kDa + 6);
        f.push_back(0);
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // A QoS data frame from the access point (from DS), FCS included.
    static std::vector<UCHAR> from_ap(UCHAR tid, std::vector<UCHAR> body)
    {
        std::vector<UCHAR> f = {0x88, 0x02, 0x00, 0x00};
        f.insert(f.end(), kMe, kMe + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kDa, kDa + 6);
        f.push_back(0x30);
        f.push_back(0x00);
        f.push_back(tid);
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        for (int i = 0; i < 4; ++i)
            f.push_back(0xFC);
        return f;
    }

    struct sent {
        std::vector<UCHAR> bytes;
        wyn_tx_control ctl;
    };
    struct delivered {
        std::vector<UCHAR> bytes;
        ULONG type, subtype;
        UCHAR tid;
        ieee80211_rx_status rs;
    };

    static GlueDataTest *&current()
    {
        static GlueDataTest *t = nullptr;
        return t;
    }
    static int rec_tx(wyn_softc *, wbuf *frame, wyn_tx_control *ctl)
    {
        GlueDataTest *t = current();
        t->tx.push_back({std::vector<UCHAR>(frame->data, frame->data + frame->pkt_len), *ctl});
        t->copy_nodes.push_back(wbuf_get_node(frame));
        t->refs_in_flight.push_back(static_cast<LONG>(t->ap->refcount));
        // The lower MAC's data header goes in front; HTC then hands the
        // copy back as it does one that left, or one it dropped.
        if (UCHAR *h = wbuf_push_via_ops(frame, 16))
            std::memset(h, 0, 16);
        frame->status |= t->tx_mark;
        wyn_htc_txdone(t->hw, frame, kBeEp);
        return t->tx_result;
    }
    static int rec_reorder(wyn_dev_node *, int isht, wbuf *frame, const wyn_rx_status *, int *handled)
    {
        GlueDataTest *t = current();
        t->reorder_calls++;
        t->reorder_isht = isht;
        if (t->reorder_keep) {
            t->held.push_back(frame);
            *handled = 1;
            return 0;
        }
        *handled = 0;
        return -1;
    }
    static int port_tx(PVOID, wbuf *frame) { return wyn_tx_send(frame); }
    static int no_record(ieee80211com *, const UCHAR *, ULONG) { return 0; }
    static int port_rx(PVOID port, wbuf *frame, ULONG type, ULONG subtype, const ieee80211_rx_status *rs)
    {
        auto *t = static_cast<GlueDataTest *>(port);
        t->rx.push_back({std::vector<UCHAR>(frame->data, frame->data + frame->pkt_len), type, subtype, frame->tid,
                         *rs});
        wbuf_free(frame);
        return 0;
    }

    ieee80211com *ic = nullptr;
    wyn_softc *sc = nullptr;
    wyn_dev_ops ops{};
    wyn_vap wv;
    ieee80211vap *vap = nullptr;
    wlan_event_handler_table events{};
    ieee80211_node *ap = nullptr;
    LONG ap_refs = 0;
    int tx_result = 0;
    // The node each copy carried to the lower MAC, the access point's
    // reference count then, and a status mark the copy comes back with.
    std::vector<ieee80211_node *> copy_nodes;
    std::vector<LONG> refs_in_flight;
    ULONG tx_mark = 0;
    bool reorder_keep = false;
    int reorder_calls = 0;
    int reorder_isht = -1;
    std::vector<wbuf *> held;
    std::vector<sent> tx;
    std::vector<delivered> rx;
};
