// A bridge device whose upper MAC has only its node table, with vaps built
// by hand and, on request, the glue's node members over a lower-MAC device
// record that holds the node list. The firmware records the mirror sends
// are kept in order. Every test ends with nothing of its own allocated.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osq_fixture.h"
#include "platform/control.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue_node.h"

struct node_record {
    std::string kind; // "node", "vap", "update", "ic", "vap-remove", "node-remove"
    std::vector<UCHAR> bytes;
};

class NodeTest : public OsBlockTest {
protected:
    void SetUp() override
    {
        OsBlockTest::SetUp();
        current() = this;
        dev = static_cast<wyn_hw_device *>(::operator new(sizeof(wyn_hw_device)));
        std::memset(static_cast<void *>(dev), 0, sizeof *dev);
        ic = &dev->ic;
        ic->ic_osdev = osb;
        ic->ic_bintval = 100;
        ic->ic_txpowlimit = 100;
        qfw_os_spinlock_init(&ic->ic_lock);
        // The device's attach makes the vap machine's lock: its stopped events
        // run on work items beside the test's own.
        OS_SYNC_INIT(&ic->ic_state_lock);
        ieee80211_node_attach(ic);
        record_targets();
        mem_before = plat_mem_outstanding();
    }
    void TearDown() override
    {
        for (auto &h : vaps_) {
            ieee80211_vap_node_detach(&h->vap);
            plat_workitems_drain(); // the bss node's stopped event
            h->vap.vap_state_flags |= IEEE80211_VAP_DELETED;
            ieee80211_node_vap_free_aid(&h->vap);
        }
        ieee80211_node_detach(ic);
        // Freed bss nodes post their vaps' stopped events to a work item.
        plat_workitems_drain();
        EXPECT_EQ(plat_mem_outstanding(), mem_before) << "nodes or node records left allocated";
        if (sc) {
            EXPECT_EQ(sc->sc_nodelist, nullptr) << "a lower-MAC node outlived its upper node";
            ::operator delete(sc);
        }
        ::operator delete(dev);
        current() = nullptr;
        OsBlockTest::TearDown();
    }

    // The glue's node members over a lower-MAC device record.
    void with_lower()
    {
        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_osdev = osb;
        KeInitializeSpinLock(&sc->sc_nodelist_lock);
        dev->sc_dev = sc;
        dev->sc_ops = &g_wyn_dev_ops;
        dev->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
        dev->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
        wyn_glue_node_attach(ic);
        record_targets();
    }

    ieee80211vap *add_vap(ULONG opmode, UCHAR last = 0x01, USHORT maxAid = 0)
    {
        vaps_.push_back(std::make_unique<holder>());
        ieee80211vap *vap = &vaps_.back()->vap;
        vap->vap_ic = ic;
        vap->vap_opmode = opmode;
        vap->vap_id = static_cast<ULONG>(vaps_.size() - 1);
        vap->vap_max_aid = maxAid;
        qfw_os_spinlock_init(&vap->vap_lock);
        const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
        std::memcpy(vap->vap_myaddr, mac, 6);
        ieee80211_vap_inact_defaults(vap);
        vap->vap_next = ic->ic_vaps;
        ic->ic_vaps = vap;
        return vap;
    }

    static void mac_of(UCHAR out[6], UCHAR a, UCHAR b)
    {
        const UCHAR m[6] = {0x02, 0x5A, 0x11, 0x00, a, b};
        std::memcpy(out, m, 6);
    }
    // A QoS frame (data or null) from the station 7:7 to the address
    // 0xEE:0xEE.
    static std::vector<UCHAR> qos(UCHAR fc0, bool pm, bool retry, int tid, USHORT seq, bool eosp = false)
    {
        std::vector<UCHAR> f(26, 0);
        f[0] = fc0;
        f[1] = static_cast<UCHAR>(0x01 | (pm ? 0x10 : 0) | (retry ? 0x08 : 0));
        mac_of(&f[4], 0xEE, 0xEE);
        mac_of(&f[10], 7, 7);
        f[22] = static_cast<UCHAR>(seq);
        f[23] = static_cast<UCHAR>(seq >> 8);
        f[24] = static_cast<UCHAR>(tid | (eosp ? 0x10 : 0));
        return f;
    }
    // The frame through the glue's power-save tracking of received frames.
    void rx(const std::vector<UCHAR> &f) { wyn_cb_rx_ps_track(ic, f.data(), f.size(), 255, 0); }
    // The frame through the status-ring form of the tracking.
    void rx_trigger(const std::vector<UCHAR> &f, int check) { wyn_cb_rx_uapsd_trigger(ic, f.data(), f.size(), 255, check); }

    ieee80211_node *alloc(ieee80211vap *vap, UCHAR a, UCHAR b)
    {
        UCHAR m[6];
        mac_of(m, a, b);
        return ieee80211_alloc_node(&ic->ic_sta, vap, m);
    }
    ieee80211_node *find(UCHAR a, UCHAR b)
    {
        UCHAR m[6];
        mac_of(m, a, b);
        return ieee80211_find_node(&ic->ic_sta, m);
    }
    int table_size()
    {
        int n = 0;
        for (ieee80211_node *ni = ic->ic_sta.nt_node; ni; ni = ni->list_next)
            ++n;
        return n;
    }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> k;
        for (auto &r : records)
            k.push_back(r.kind);
        return k;
    }

    long count_kind(const std::string &kind) const
    {
        long n = 0;
        for (auto &r : records)
            n += r.kind == kind;
        return n;
    }

    static NodeTest *&current()
    {
        static NodeTest *t = nullptr;
        return t;
    }

    wyn_hw_device *dev = nullptr;
    ieee80211com *ic = nullptr;
    wyn_softc *sc = nullptr;
    std::vector<node_record> records;
    size_t mem_before = 0;

private:
    struct holder {
        ieee80211vap vap{};
    };
    template <int K> static int rec(ieee80211com *, const UCHAR *r, ULONG n)
    {
        static const char *const names[] = {"node", "vap", "update", "ic", "vap-remove", "node-remove"};
        current()->records.push_back({names[K], std::vector<UCHAR>(r, r + n)});
        return 0;
    }
    void record_targets()
    {
        ic->ic_target_node_create = rec<0>;
        ic->ic_target_vap_create = rec<1>;
        ic->ic_target_cmd35 = rec<2>;
        ic->ic_target_ic_update = rec<3>;
        ic->ic_target_vap_remove = rec<4>;
        ic->ic_target_node_remove = rec<5>;
    }
    std::vector<std::unique_ptr<holder>> vaps_;
};
