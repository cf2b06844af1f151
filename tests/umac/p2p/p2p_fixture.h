// A hand-built upper-MAC device with a Wi-Fi Direct protocol object around
// an idle device vap, and a recorder of what the object tells its port.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

// "04 09 50" -> bytes.
inline std::vector<UCHAR> hexb(const std::string &s)
{
    std::vector<UCHAR> v;
    int hi = -1;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0)
            continue;
        if (hi < 0) {
            hi = d;
        } else {
            v.push_back(static_cast<UCHAR>(hi << 4 | d));
            hi = -1;
        }
    }
    return v;
}

inline std::string hexs(const UCHAR *p, size_t n)
{
    static const char *k = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}
inline std::string hexs(const std::vector<UCHAR> &v) { return hexs(v.data(), v.size()); }

// What the protocol object told its port, copied during the call.
struct p2p_port_rec {
    struct completion {
        ULONG type, status;
        UCHAR peer[6];
        std::vector<UCHAR> ies;
    };
    struct received {
        ULONG frame_kind;
        UCHAR ta[6], a3[6];
        UCHAR token, status;
        bool has_record;
        ULONG valid, usable, reinvoke, own_group;
        UCHAR go_intent;
        ieee80211_p2p_chan_list list;
        std::vector<UCHAR> ies;
    };
    std::mutex lock;
    std::vector<completion> done;
    std::vector<received> rx;
    std::vector<std::pair<UCHAR, UCHAR>> group_chans;

    static void cb(PVOID ctx, PVOID record)
    {
        auto *r = static_cast<p2p_port_rec *>(ctx);
        std::lock_guard<std::mutex> g(r->lock);
        switch (*static_cast<ULONG *>(record)) {
        case 0: {
            auto *c = static_cast<wlan_p2p_tx_completion *>(record);
            completion d{c->type, c->status, {}, {}};
            std::memcpy(d.peer, c->peer, 6);
            if (c->ies)
                d.ies.assign(c->ies, c->ies + c->ies_len);
            r->done.push_back(d);
            break;
        }
        case 1: {
            auto *i = static_cast<wlan_p2p_rx_indication *>(record);
            received d{};
            d.frame_kind = i->frame_kind;
            std::memcpy(d.ta, i->ta, 6);
            std::memcpy(d.a3, i->a3, 6);
            d.token = i->dialog_token;
            d.status = i->status;
            d.ies.assign(i->ies, i->ies + i->ies_len);
            if (i->ctx) {
                d.has_record = true;
                d.valid = i->ctx->valid;
                d.usable = i->ctx->chan_list_usable;
                d.reinvoke = i->ctx->reinvoke;
                d.own_group = i->ctx->own_group;
                d.go_intent = i->ctx->go_intent;
                d.list = i->ctx->chan_list;
            }
            r->rx.push_back(d);
            break;
        }
        case 3: {
            auto *gc = static_cast<wlan_p2p_group_chan_ind *>(record);
            r->group_chans.emplace_back(gc->op_class, gc->chan);
            break;
        }
        default: break;
        }
    }
};

class P2pTest : public IcTest {
protected:
    static constexpr UCHAR kDev[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    static constexpr UCHAR kIntended[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
    static constexpr UCHAR kPriType[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

    void SetUp() override
    {
        IcTest::SetUp();
        add_2g();
        devvap = add_vap(IEEE80211_M_STA, false);
        std::memcpy(devvap->vap_myaddr, kDev, 6);
        std::memset(static_cast<void *>(&device), 0, sizeof device);
        device.vap = devvap;
        std::memset(static_cast<void *>(&prot), 0, sizeof prot);
        prot.os = ic->ic_osdev;
        prot.device = &device;
        prot.vap = devvap;
        prot.ic = ic;
        qfw_os_spinlock_init(&prot.lock);
        prot.cb = &p2p_port_rec::cb;
        prot.cb_ctx = &port;
        std::memcpy(prot.country, "XX\x04", 3);
        prot.listen_class = 81;
        prot.listen_chan = 6;
        prot.op_class = 81;
        prot.op_chan = 11;
        for (UCHAR c : {1, 6, 11})
            wlan_p2p_chan_list_add(&prot.chan_list, 81, c);
        std::memcpy(prot.dev_name, "p2p", 3);
        prot.dev_name_len = 3;
        prot.dev_cap = 0x25;
        prot.config_methods = 0x0188;
        std::memcpy(prot.pri_dev_type, kPriType, 8);
    }
    void TearDown() override
    {
        ic->ic_resmgr = nullptr;
        delete[] rm_storage;
        qfw_os_lock_destroy(&prot.lock);
        IcTest::TearDown();
    }

    // A running vap of another role on that 2.4 GHz channel.
    ieee80211vap *running_on(UCHAR chan)
    {
        ieee80211vap *v = add_vap(IEEE80211_M_STA, true);
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == chan)
                v->vap_bsschan = &ic->ic_channels[i];
        return v;
    }
    // Device parameter 20: the resource manager in multi-channel mode.
    void multichannel(bool on)
    {
        if (!rm_storage) {
            rm_storage = new UCHAR[sizeof(ieee80211_resmgr)]();
            ic->ic_resmgr = reinterpret_cast<ieee80211_resmgr *>(rm_storage);
        }
        ic->ic_resmgr->rm_flags = on ? IEEE80211_RESMGR_FLAG_MC_ACTIVE : 0;
    }

    // A transmit request as the port's intake makes it.
    wlan_p2p_tx_req *request(const wlan_p2p_action_params &p, const std::vector<UCHAR> &ies = {})
    {
        wlan_p2p_tx_req *r = wlan_p2p_tx_req_alloc(&prot, &p, ies.data(), static_cast<ULONG>(ies.size()));
        EXPECT_NE(r, nullptr);
        return r;
    }
    static std::vector<UCHAR> frame_of(const wlan_p2p_tx_req *r) { return {r->frame, r->frame + r->frame_len}; }
    void free_req(wlan_p2p_tx_req *r) { OS_MEM_FREE(r); }

    // Hands a received public action frame (body after the header) to the
    // receive path as coming from peer on 2437 MHz.
    void receive(const std::vector<UCHAR> &body, const UCHAR *from = kPeer, const UCHAR *a3 = kPeer)
    {
        std::vector<UCHAR> f = {0xD0, 0, 0, 0};
        f.insert(f.end(), kDev, kDev + 6);
        f.insert(f.end(), from, from + 6);
        f.insert(f.end(), a3, a3 + 6);
        f.push_back(0);
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        wlan_p2p_dev_event ev{7, f.data(), static_cast<ULONG>(f.size()), 2437};
        wlan_p2p_recv_action_frame(&prot, &ev, f.data() + 24, static_cast<ULONG>(f.size() - 24));
    }

    wlan_p2p_device device;
    wlan_p2p_prot prot;
    p2p_port_rec port;
    ieee80211vap *devvap = nullptr;
    UCHAR *rm_storage = nullptr;
};
