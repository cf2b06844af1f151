// Beacon tests: the device opened on the simulated target (its chip behind
// it), an upper MAC that builds a small beacon per vap and takes beacon
// frames back, and the target's beacon road that reads what arrives on the
// beacon service. Every beacon frame and copy comes from the adapter's copy
// pool, which must be whole at the end.
#pragma once
#include <string>
#include <vector>
#include "lmac/wyn_beacon.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "sim/sim_target_beacon.h"
#include "sim/sim_target_data.h"
#include "tests/lmac/lmac_chan_fixture.h"

class BeaconTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        sc->sc_htc = htc;
        sc->sc_beacon_ep = endpoint(WMI_BEACON_SVC);
        callbacks().beacon_alloc = &BeaconTest::on_beacon_alloc;
        callbacks().tx_complete = &BeaconTest::on_tx_complete;
        callbacks().get_beacon_config = &BeaconTest::on_beacon_config;
        bcn = sim_target_beacon_attach(target, nullptr);
        // The firmware follows the beacon timers the host programs into the chip.
        sim_target_beacon_set_chip(bcn, chip, static_cast<ULONG>(sc->sc_bhalq));
        interval = 100;
        completed = 0;
        tim_mcast = 0;
        plat_dbg_clear();
    }
    void TearDown() override
    {
        for (ULONG id = 0; id < WYN_MAX_VAPS; ++id)
            if (wyn_dev_vap_of(sc, id)) {
                ops->vap_beacon_stop(sc, id);
                ops->vap_detach(sc, id);
            }
        for (auto &v : sim_target_beacon_violations(bcn))
            ADD_FAILURE() << "beacon road: " << v;
        sim_target_beacon_detach(bcn);
        if (data)
            sim_target_data_destroy(data);
        EXPECT_EQ(pool9_free(), MP_WBUF_POOL9_COUNT) << "a beacon frame was lost or freed twice";
        LmacChanTest::TearDown();
    }
    static BeaconTest *me() { return static_cast<BeaconTest *>(LmacChanTest::me()); }

    ULONG pool9_free()
    {
        ULONG n = 0;
        for (SINGLE_LIST_ENTRY *e = ad->WbufPool9.FreeList.Next; e && n <= 2 * MP_WBUF_POOL9_COUNT; e = e->Next)
            ++n;
        return n;
    }

    static UCHAR bssid_of(ULONG id) { return static_cast<UCHAR>(0x10 + id); }

    // A beacon of vap id: SSID "wyn-bcn<id>", four rates, a TIM.
    static wbuf *on_beacon_alloc(PVOID, ULONG id, PVOID *out, wyn_tx_control *)
    {
        BeaconTest *t = me();
        if (t->fail_alloc)
            return nullptr;
        std::vector<UCHAR> f = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const UCHAR mac[6] = {0x02, 0, 0, 0, 0, bssid_of(id)};
        f.insert(f.end(), mac, mac + 6);
        f.insert(f.end(), mac, mac + 6);
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), 8, 0);
        f.insert(f.end(), {static_cast<UCHAR>(t->interval), static_cast<UCHAR>(t->interval >> 8), 0x21, 0x00});
        const std::string ssid = "wyn-bcn" + std::to_string(id);
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(ssid.size()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        f.insert(f.end(), {1, 4, 0x82, 0x84, 0x8b, 0x96});
        const size_t tim = f.size();
        f.insert(f.end(), {5, 4, t->dtim_count, t->dtim_period, t->tim_mcast, 0});
        wbuf *b = wbuf_alloc(t->ad, t->osb, WBUF_COPY, static_cast<ULONG>(f.size()));
        if (!b)
            return nullptr;
        wbuf_set_pktlen(b, static_cast<ULONG>(f.size()));
        std::memcpy(wbuf_header(b), f.data(), f.size());
        *out = wbuf_header(b) + tim;
        return b;
    }
    static void on_tx_complete(wbuf *frame, const wyn_tx_status *)
    {
        me()->completed++;
        wbuf_free(frame);
    }
    static void on_beacon_config(PVOID, ULONG, wyn_beacon_cfg *cfg)
    {
        BeaconTest *t = me();
        *cfg = t->cfg;
        cfg->beacon_interval = t->interval;
    }

    // A host-AP vap up on the device.
    void ap_up(ULONG id)
    {
        ASSERT_EQ(ops->vap_attach(sc, id, &upper, 6, 6, 0), 0);
        const UCHAR mac[6] = {0x02, 0, 0, 0, 0, bssid_of(id)};
        ASSERT_EQ(ops->vap_up(sc, id, mac, 0, 0), 0);
    }
    void sta_up(ULONG id)
    {
        ASSERT_EQ(ops->vap_attach(sc, id, &upper, 1, 1, 0), 0);
        const UCHAR mac[6] = {0x02, 0, 0, 0, 0, bssid_of(id)};
        ASSERT_EQ(ops->vap_join(sc, id, mac, 0x2), 0);
        ASSERT_EQ(ops->vap_up(sc, id, mac, 1, 0x2), 0);
    }

    // A group data frame of vap 0's BSS sent as the host sends one while
    // stations doze: on the CAB endpoint. Its last byte tells it apart.
    void send_cab(UCHAR tag)
    {
        sc->sc_cab_ep = endpoint(WMI_CAB_SVC);
        wbuf *f = frame(24 + 8);
        ASSERT_NE(f, nullptr);
        UCHAR *h = wbuf_header(f);
        const UCHAR bssid[6] = {0x02, 0, 0, 0, 0, bssid_of(0)};
        std::memset(h, 0, 32);
        h[0] = 0x08;
        h[1] = 0x02; // from DS
        std::memset(h + 4, 0xff, 6);
        std::memcpy(h + 10, bssid, 6);
        std::memcpy(h + 16, bssid, 6);
        h[31] = tag;
        wyn_tx_control c{};
        c.flags = WYN_TXCTL_DATA | WYN_TXCTL_GROUP;
        c.kind_flags = WYN_TXK_CAB;
        c.txpower = 20;
        c.keyix = 0xFFFFFFFF;
        ASSERT_EQ(ops->htc_tx_start(sc, f, &c), 0);
        plat_dpc_drain();
    }

    std::vector<ULONG> slots() const
    {
        return std::vector<ULONG>(sc->sc_bslot, sc->sc_bslot + sc->sc_nbcnvaps);
    }

    // What the glue does with a beacon event: its two words unchanged and its ninth byte.
    void deliver_beacon_events()
    {
        run_common();
        for (auto &e : events)
            if (e.id == 0x1002 && e.data.size() >= 9) {
                ULONG w0, w1;
                std::memcpy(&w0, e.data.data(), 4);
                std::memcpy(&w1, e.data.data() + 4, 4);
                ops->htc_beacon_start(sc, w0, w1, e.data[8]);
            }
        events.clear();
    }
    // One beacon interval of the target, and the host's answer to its event.
    void tbtt()
    {
        plat_clock_advance_us(static_cast<ULONGLONG>(interval) * 1024);
        deliver_beacon_events();
    }

    int upper = 0;
    sim_target_beacon *bcn = nullptr;
    USHORT interval = 100;
    UCHAR tim_mcast = 0;
    UCHAR dtim_count = 0, dtim_period = 1;
    // The firmware's frame path, behind the beacon road, when a test puts one there.
    sim_target_data *data = nullptr;
    bool fail_alloc = false;
    wyn_beacon_cfg cfg{100, 1, 1, 1000, 0, 0};
    int completed = 0;
};
