// The receive filter end to end: for each role the bits the lower MAC
// computes, what the operating-mode set-up programs (filter, own-beacons
// bit, MAC address, BSSID mask, multicast hash), and which frames the
// simulated firmware then passes up.
#include <gtest/gtest.h>
#include <vector>
#include "lmac/wyn_rx.h"
#include "sim/sim_rx_filter.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace rxfilter_test {

const UCHAR RXF_BSS[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const UCHAR RXF_OTHER_BSS[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x01};
const UCHAR RXF_STA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
const UCHAR RXF_BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const UCHAR RXF_GROUP_JOINED[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const UCHAR RXF_GROUP_OTHER[6] = {0x01, 0x00, 0x5e, 0x7f, 0x10, 0x22};

std::vector<UCHAR> rxf_frame(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3)
{
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    f.insert(f.end(), {0x10, 0x00, 0xAA, 0xAA, 0x03, 0, 0, 0});
    return f;
}

class RxFilterRoleTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        self() = this;
        netif() = 0;
        callbacks().get_netif_settings = [](PVOID) { return netif(); };
        // The upper MAC has joined one group.
        callbacks().mcast_hash_merge = [](PVOID, ULONG f[2]) {
            const ULONG h = sim_rx_filter_mcast_hash(RXF_GROUP_JOINED);
            f[h / 32] |= 1u << (h % 32);
        };
        real_cap = sc->sc_hal->ops.wh_vanta_get_capability;
        sc->sc_hal->ops.wh_vanta_get_capability = &RxFilterRoleTest::with_beacon_filter;
        // Our BSS, compared in every bit.
        sc->sc_hal->ops.wh_write_associd(sc->sc_hal, RXF_BSS, 1);
        sc->sc_flags |= WYN_F_BSSID_MASK;
        std::memset(sc->sc_bssidmask, 0xff, 6);
    }
    void TearDown() override
    {
        sc->sc_hal->ops.wh_vanta_get_capability = real_cap;
        callbacks().get_netif_settings = nullptr;
        callbacks().mcast_hash_merge = nullptr;
        self() = nullptr;
        LmacChanTest::TearDown();
    }
    static ULONG &netif()
    {
        static ULONG v = 0;
        return v;
    }
    static RxFilterRoleTest *&self()
    {
        static RxFilterRoleTest *t = nullptr;
        return t;
    }
    // The chip filters beacons by RSSI (capability 47).
    static int with_beacon_filter(wyn_hal *h, ULONG cap, ULONG sub, ULONG *out)
    {
        return cap == 47 ? 0 : self()->real_cap(h, cap, sub, out);
    }
    // What the chip passes, and the same as the firmware reads it to pass
    // frames up on the HTC road.
    bool rxf_passes(const std::vector<UCHAR> &f)
    {
        const ULONG n = static_cast<ULONG>(f.size());
        const bool chip_view = sim_rx_filter_accepts(sim_rx_filter_read_chip(chip), f.data(), n);
        EXPECT_EQ(sim_rx_filter_accepts(sim_rx_filter_read(target), f.data(), n), chip_view);
        return chip_view;
    }

    int (*real_cap)(wyn_hal *, ULONG, ULONG, ULONG *) = nullptr;
};

TEST_F(RxFilterRoleTest, WhatEachRoleProgramsAndHears)
{
    enum { OWN_BEACON, OTHER_BEACON, PROBE_REQ, PS_POLL, TO_ANOTHER, GROUP_JOINED, GROUP_OTHER, NFRAMES };
    const UCHAR *me = sc->sc_myaddr;
    const std::vector<UCHAR> frames[NFRAMES] = {
        rxf_frame(0x80, 0, RXF_BCAST, RXF_BSS, RXF_BSS),
        rxf_frame(0x80, 0, RXF_BCAST, RXF_OTHER_BSS, RXF_OTHER_BSS),
        rxf_frame(0x40, 0, RXF_BCAST, RXF_STA, RXF_BCAST),
        rxf_frame(0xa4, 0, me, RXF_STA, RXF_STA),
        rxf_frame(0x08, 0, RXF_STA, RXF_BSS, RXF_BSS),
        rxf_frame(0x08, 0, RXF_GROUP_JOINED, RXF_STA, RXF_BSS),
        rxf_frame(0x08, 0, RXF_GROUP_OTHER, RXF_STA, RXF_BSS),
    };
    constexpr ULONG ALLMULTI = 4;
    struct row {
        const char *what;
        ULONG opmode;
        LONG stas, aps;
        ULONG netif;
        ULONG set, clear;
        bool hears[NFRAMES];
    } rows[] = {
        {"lone station", 1, 1, 0, 0, 0x20007, 0x10 | 0x20 | 0x80 | 0x4000 | 0x8000,
         {true, false, false, false, false, true, false}},
        {"access point", 6, 0, 1, 0, 0x4097, 0x20 | 0x20000, {true, true, true, true, false, true, false}},
        {"monitor", 8, 0, 0, 0, 0x26, 0x1, {true, true, true, true, true, true, true}},
        {"two stations", 1, 2, 0, 0, 0x8017, 0x20 | 0x80 | 0x20000, {true, true, false, false, false, true, true}},
        {"station, all multicast", 1, 1, 0, ALLMULTI, 0x20007, 0x20 | 0x80 | 0x8000,
         {true, false, false, false, false, true, true}},
    };
    for (auto &r : rows) {
        sc->sc_opmode = r.opmode;
        sc->sc_hal->opmode = r.opmode;
        sc->sc_nstavaps = r.stas;
        sc->sc_napvaps = r.aps;
        netif() = r.netif;
        const ULONG bits = wyn_calcrxfilter(sc);
        EXPECT_EQ(bits & r.set, r.set) << r.what << " 0x" << std::hex << bits;
        EXPECT_EQ(bits & r.clear, 0u) << r.what << " 0x" << std::hex << bits;
        ops->opmode_init(sc);
        // Own-beacons-only reaches the chip with the rest of the filter.
        EXPECT_EQ(sim_chip_reg(chip, 0x803c) & 0x20000, bits & 0x20000) << r.what;
        for (int i = 0; i < NFRAMES; ++i)
            EXPECT_EQ(rxf_passes(frames[i]), r.hears[i]) << r.what << ", frame " << i;
    }
    sc->sc_nstavaps = 0;
    sc->sc_napvaps = 0;
}

// A new MAC address takes effect with the set-up, not at the chip's next
// reset: frames to it come up, frames to the old one no longer do.
TEST_F(RxFilterRoleTest, ANewMacAddressTakesEffectAtOnce)
{
    sc->sc_opmode = 1;
    sc->sc_hal->opmode = 1;
    ops->opmode_init(sc);
    UCHAR old_addr[6];
    std::memcpy(old_addr, sc->sc_myaddr, 6);
    const ULONG mode_bits = sim_chip_reg(chip, 0x8004) & ~0xffffu;
    const UCHAR fresh[6] = {0x06, 0x12, 0x34, 0x56, 0x78, 0x9a};
    std::memcpy(sc->sc_myaddr, fresh, 6);
    ops->opmode_init(sc);
    EXPECT_EQ(sim_chip_reg(chip, 0x8000), 0x56341206u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8004) & 0xffff, 0x9a78u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8004) & ~0xffffu, mode_bits) << "the operating-mode bits stay";
    EXPECT_TRUE(rxf_passes(rxf_frame(0x08, 0x02, fresh, RXF_BSS, RXF_BSS)));
    EXPECT_FALSE(rxf_passes(rxf_frame(0x08, 0x02, old_addr, RXF_BSS, RXF_BSS)));
}

} // namespace rxfilter_test
