// A hand-built upper-MAC device with a Wi-Fi Direct protocol object around
// an idle device vap, and a recorder of what the object tells its port.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "tests/umac/ic_fixture.h"
#include "tests/umac/p2p/p2p_port_rec.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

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
