// An upper-MAC device built by hand: the capabilities, rate sets and
// channel list set directly, as the glue will later fill them from the
// chip, on an OS binding block of a started device on the virtual clock.
#pragma once
#include <cstring>
#include <memory>
#include <vector>
#include "os/win_nwf/include/osq_fixture.h"
#include "umac/ieee80211.h"

class IcTest : public OsBlockTest {
protected:
    void SetUp() override
    {
        OsBlockTest::SetUp();
        ic = static_cast<ieee80211com *>(::operator new(sizeof(ieee80211com)));
        std::memset(static_cast<void *>(ic), 0, sizeof *ic);
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        qfw_os_spinlock_init(&ic->ic_lock); // the glue's part of the device set-up
        std::memset(params, 0, sizeof params);
    }
    void TearDown() override
    {
        if (attached_)
            ieee80211_ifdetach(ic);
        vaps_.clear();
        ::operator delete(ic);
        OsBlockTest::TearDown();
    }

    // ---- Channel list ----
    ieee80211_channel *add_chan(USHORT freq, ULONG flags, UCHAR ieee, UCHAR ext = 0)
    {
        ieee80211_channel *c = &ic->ic_channels[ic->ic_nchans++];
        *c = ieee80211_channel{};
        c->chan_freq = freq;
        c->chan_flags = flags;
        c->chan_ieee = ieee;
        c->chan_ext_flags = ext;
        return c;
    }
    // 2.4 GHz channels 1-11, each as 11b, 11g and (with ht) HT20.
    void add_2g(bool ht = true, bool g = true)
    {
        for (UCHAR n = 1; n <= 11; ++n) {
            USHORT f = static_cast<USHORT>(2407 + 5 * n);
            add_chan(f, IEEE80211_CHAN_B, n);
            if (g)
                add_chan(f, IEEE80211_CHAN_G, n);
            if (ht)
                add_chan(f, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ, n);
        }
    }
    // 5 GHz channels 36-48 as 11a, HT20 and HT40 (above on 36/44, below on 40/48).
    void add_5g()
    {
        for (UCHAR n = 36; n <= 48; n = static_cast<UCHAR>(n + 4)) {
            USHORT f = static_cast<USHORT>(5000 + 5 * n);
            add_chan(f, IEEE80211_CHAN_A, n);
            add_chan(f, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_5GHZ, n);
            add_chan(f, ((n / 4) % 2 ? IEEE80211_CHAN_HT40PLUS : IEEE80211_CHAN_HT40MINUS) | IEEE80211_CHAN_5GHZ, n);
        }
    }
    static void set_rates(ieee80211_rateset *rs, std::initializer_list<UCHAR> rates)
    {
        *rs = ieee80211_rateset{};
        for (UCHAR r : rates)
            rs->rs_rates[rs->rs_nrates++] = r;
    }
    // Legacy rate sets of the 2.4 and 5 GHz modes and MCS 0-15.
    void set_device_rates()
    {
        for (ULONG m : {IEEE80211_MODE_11A, IEEE80211_MODE_11NA_HT20, IEEE80211_MODE_11NA_HT40PLUS,
                        IEEE80211_MODE_11NA_HT40MINUS})
            set_rates(&ic->ic_rates[m], {12, 18, 24, 36, 48, 72, 96, 108});
        set_rates(&ic->ic_rates[IEEE80211_MODE_11B], {2, 4, 11, 22});
        for (ULONG m : {IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11NG_HT40PLUS,
                        IEEE80211_MODE_11NG_HT40MINUS})
            set_rates(&ic->ic_rates[m], {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108});
        set_rates(&ic->ic_rates[IEEE80211_RATESET_HALF], {6, 9, 12, 18, 24, 36, 48, 54});
        set_rates(&ic->ic_rates[IEEE80211_RATESET_QUARTER], {3, 4, 6, 9, 12, 18, 24, 27});
        for (ULONG m = IEEE80211_MODE_11NA_HT20; m < IEEE80211_MODE_MAX; ++m) {
            ic->ic_ht_rates[m] = ieee80211_rateset{};
            for (UCHAR mcs = 0; mcs < 16; ++mcs)
                ic->ic_ht_rates[m].rs_rates[ic->ic_ht_rates[m].rs_nrates++] = mcs;
        }
    }
    void set_byte(int n, UCHAR v) { reinterpret_cast<UCHAR *>(params)[n] = v; }

    int attach()
    {
        int rc = ieee80211_ifattach(ic, params);
        attached_ = true; // detach is safe after a failed attach too
        return rc;
    }

    // ---- Vaps ----
    struct vap_holder {
        ieee80211vap vap{};
        ieee80211_node bss{};
    };
    // A vap linked at the tail of the device's list, with a bss node unless
    // told otherwise.
    ieee80211vap *add_vap(ULONG opmode, bool running = true, bool bss = true)
    {
        vaps_.push_back(std::make_unique<vap_holder>());
        vap_holder *h = vaps_.back().get();
        h->vap.vap_ic = ic;
        h->vap.vap_opmode = opmode;
        h->vap.vap_state_flags = running ? IEEE80211_VAP_RUNNING : 0;
        qfw_os_spinlock_init(&h->vap.vap_lock);
        h->bss.vap = &h->vap;
        h->bss.ic = ic;
        h->bss.refcount = 1;
        h->vap.vap_bss = bss ? &h->bss : nullptr;
        if (!ic->ic_vaps_tail)
            ic->ic_vaps_tail = &ic->ic_vaps;
        h->vap.vap_prev = ic->ic_vaps_tail;
        *ic->ic_vaps_tail = &h->vap;
        ic->ic_vaps_tail = &h->vap.vap_next;
        return &h->vap;
    }

    ieee80211com *ic = nullptr;
    ULONG params[IEEE80211_PARAM_WORDS];

private:
    bool attached_ = false;
    std::vector<std::unique_ptr<vap_holder>> vaps_;
};
