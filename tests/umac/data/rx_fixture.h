// The receive road of the upper MAC over an adapter with its buffer pools:
// a device with a node table and vaps made by hand (each with its bss
// node), whose port slots record what they are handed. Received frames are
// the test's own, each in a heap block of exactly its size so that a read
// past a frame's end is a sanitizer failure; frees are counted.
#pragma once
#include <cstring>
#include <memory>
#include <vector>
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf_fixture.h"
#include "support/wbuf_mem_ops.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

// A received frame of the test's own; its free passes on along a chain.
struct rx_frame {
    wbuf b{};
    std::unique_ptr<UCHAR[]> mem;
    int freed = 0;

    static rx_frame *of(wbuf *w) { return reinterpret_cast<rx_frame *>(w); }
    static const wbuf_ops *ops()
    {
        static const wbuf_ops t = [] {
            wbuf_ops o{};
            wbuf_mem_ops_fill(o);
            o.set_pktlen = [](wbuf *w, ULONG n) {
                if (n > static_cast<ULONG>(w->end - w->data))
                    return -1;
                w->pkt_len = static_cast<USHORT>(n);
                return 0;
            };
            o.free = [](wbuf *w) {
                of(w)->freed++;
                wbuf *next = w->next;
                w->next = nullptr;
                if (next)
                    next->ops->free(next);
            };
            o.join = [](wbuf *chain, wbuf *frag) {
                wbuf *last = chain;
                while (last->next)
                    last = last->next;
                last->next = frag;
                return 0;
            };
            o.copy_out = [](wbuf *w, ULONG off, ULONG len, PVOID dst) -> ULONG {
                ULONG done = 0;
                for (; w && done < len; w = w->next) {
                    if (off >= w->pkt_len) {
                        off -= w->pkt_len;
                        continue;
                    }
                    const ULONG n = std::min<ULONG>(len - done, w->pkt_len - off);
                    std::memcpy(static_cast<UCHAR *>(dst) + done, w->data + off, n);
                    done += n;
                    off = 0;
                }
                return done;
            };
            return o;
        }();
        return &t;
    }
    explicit rx_frame(const std::vector<UCHAR> &bytes)
    {
        mem.reset(new UCHAR[bytes.size() ? bytes.size() : 1]);
        b.ops = ops();
        b.base = b.data = b.reserve = mem.get();
        b.end = mem.get() + bytes.size();
        b.type = WBUF_RX;
        if (!bytes.empty())
            std::memcpy(b.data, bytes.data(), bytes.size());
        b.pkt_len = static_cast<USHORT>(bytes.size());
    }
    rx_frame(const rx_frame &) = delete;
};

// Bytes of a whole chain.
inline std::vector<UCHAR> rx_chain_bytes(const wbuf *w)
{
    std::vector<UCHAR> out;
    for (; w; w = w->next)
        out.insert(out.end(), w->data, w->data + w->pkt_len);
    return out;
}

// An 802.11 header: frame control, addresses 1-3, sequence control, then
// what follows (address 4, QoS control, body).
inline std::vector<UCHAR> rx_hdr(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3, USHORT sc)
{
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    f.push_back(static_cast<UCHAR>(sc));
    f.push_back(static_cast<UCHAR>(sc >> 8));
    return f;
}
inline std::vector<UCHAR> rx_cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// An LLC/SNAP IPv4 body of n payload bytes (a pattern from seed).
inline std::vector<UCHAR> rx_ip_body(ULONG n, UCHAR seed = 0)
{
    std::vector<UCHAR> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (ULONG i = 0; i < n; ++i)
        b.push_back(static_cast<UCHAR>(seed + i));
    return b;
}
inline ULONGLONG rx_stat(const UCHAR *record, int counter)
{
    ULONGLONG v;
    std::memcpy(&v, record + 8 * counter, sizeof v);
    return v;
}

class RxRoadTest : public WbufAdapterTest {
public:
    static constexpr UCHAR kAp[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0xAA};
    static constexpr UCHAR kMe[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr UCHAR kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr UCHAR kOther[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    static constexpr UCHAR kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    struct delivered {
        std::vector<UCHAR> bytes;
        ULONG type, subtype;
        UCHAR tid;
        ULONG flags;
        const wbuf *frame;
        const ieee80211vap *vap;
    };
    struct vap_slot {
        RxRoadTest *test;
        ieee80211vap *vap;
    };

    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        build_usb_pools();
        sent_mgmt().clear();
        ic = &hw->ic;
        ic->ic_osdev = osb;
        ic->ic_input_limit = 16;
        std::memset(ic->ic_bcastaddr, 0xFF, 6);
        qfw_os_spinlock_init(&ic->ic_lock);
        // The device's attach makes the vap machine's lock: its stopped events
        // run on work items beside the test's own.
        OS_SYNC_INIT(&ic->ic_state_lock);
        ieee80211_node_attach(ic);
        ic->ic_mgtstart = rec_mgt;
        ic->ic_vaps_tail = &ic->ic_vaps;
        events.slots[0] = reinterpret_cast<PVOID>(rec_rx);
        events.slots[4] = reinterpret_cast<PVOID>(rec_fwd);
        vap = add_vap(IEEE80211_M_STA, kMe, kAp);
    }

    void TearDown() override
    {
        for (auto &v : vaps)
            ieee80211_vap_node_detach(v->vap);
        plat_workitems_drain(); // the bss nodes' stopped events
        for (auto &v : vaps)
            v->vap->vap_state_flags |= IEEE80211_VAP_DELETED;
        ieee80211_node_detach(ic);
        for (auto &v : vaps)
            ::operator delete(v->vap);
        sent_mgmt().clear();
        WbufAdapterTest::TearDown();
    }

    // A vap of that mode, ready and running, native 802.11 receive, its
    // bss node authorized.
    ieee80211vap *add_vap(ULONG opmode, const UCHAR *mac, const UCHAR *bssid)
    {
        auto *v = zeroed<ieee80211vap>();
        v->vap_ic = ic;
        v->vap_id = static_cast<ULONG>(vaps.size());
        v->vap_opmode = opmode;
        v->vap_state_flags = IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        std::memcpy(v->vap_myaddr, mac, 6);
        qfw_os_spinlock_init(&v->vap_lock);
        ieee80211_vap_inact_defaults(v);
        wlan_set_param(v, 21, 1);
        auto slot = std::make_unique<vap_slot>(vap_slot{this, v});
        v->vap_os_events = &events;
        v->vap_os_owner = slot.get();
        v->vap_prev = ic->ic_vaps_tail;
        *ic->ic_vaps_tail = v;
        ic->ic_vaps_tail = &v->vap_next;
        ieee80211_node *bss = ieee80211_alloc_node(&ic->ic_sta, v, opmode == IEEE80211_M_HOSTAP ? mac : bssid);
        std::memcpy(bss->bssid, bssid, 6);
        wlan_node_flags_set(bss, IEEE80211_NODE_AUTH);
        v->vap_bss = bss;
        vaps.push_back(std::move(slot));
        return v;
    }
    // A node of the vap in the device table; only the table holds it.
    ieee80211_node *add_node(ieee80211vap *v, const UCHAR *mac, USHORT aid, bool authorized)
    {
        ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, v, mac);
        std::memcpy(ni->bssid, v->vap_bss->bssid, 6);
        ni->associd = aid;
        if (authorized)
            wlan_node_flags_set(ni, IEEE80211_NODE_AUTH);
        ieee80211_free_node(ni);
        return ni;
    }

    static int rec_rx(PVOID port, wbuf *frame, ULONG type, ULONG subtype, const ieee80211_rx_status *)
    {
        auto *s = static_cast<vap_slot *>(port);
        s->test->rx.push_back({rx_chain_bytes(frame), type, subtype, frame->tid, frame->flags, frame, s->vap});
        wbuf_free(frame);
        return 0;
    }
    static int rec_fwd(PVOID port, wbuf *frame)
    {
        auto *s = static_cast<vap_slot *>(port);
        s->test->forwarded.push_back(rx_chain_bytes(frame));
        wbuf_free(frame);
        return 0;
    }
    static int rec_mgt(ieee80211com *ic, wbuf *frame)
    {
        (void)ic;
        sent_mgmt().push_back(std::vector<UCHAR>(frame->data, frame->data + frame->pkt_len));
        if (ieee80211_node *ni = wbuf_get_node(frame)) {
            wbuf_set_node(frame, nullptr);
            ieee80211_free_node(ni);
        }
        wbuf_free(frame);
        return 0;
    }
    static std::vector<std::vector<UCHAR>> &sent_mgmt()
    {
        static std::vector<std::vector<UCHAR>> v;
        return v;
    }

    ieee80211com *ic = nullptr;
    ieee80211vap *vap = nullptr;
    wlan_event_handler_table events{};
    std::vector<std::unique_ptr<vap_slot>> vaps;
    std::vector<delivered> rx;
    std::vector<std::vector<UCHAR>> forwarded;
    ieee80211_rx_status rs{};
};
