// The receive filter: what the lower MAC computes for its mode, vaps and
// interface settings, what the operating-mode set-up programs, and what the
// simulated chip then passes up from the air, across channel changes,
// resets and stop.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include "sim/sim_air.h"
#include "sim/sim_rx_filter.h"
#include "sim/sim_target_data.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace {

// An 802.11 frame of three addresses with a few body bytes.
std::vector<UCHAR> rxf_air_frame(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3)
{
    // Lays out the 24-byte header by hand: frame control, a zero duration, the three addresses and
    // a zero sequence control, followed by four body bytes, 30 bytes in all. In fc1, bit 0x01
    // marks a frame to the DS and 0x02 one from it.
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    f.insert(f.end(), {0, 0, 1, 2, 3, 4});
    return f;
}

// Fixture that joins the simulated chip to a simulated air with one access point on it, and
// replaces the upper MAC's callbacks for interface settings and multicast hash with values that
// tests control.
class RxFilterTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        // The air comes first because both the target's data path and the access point are created
        // on it, and the target itself exists only once the base SetUp has run.
        air = sim_air_create();
        data = sim_target_data_create(target, air);
        ap = sim_ap_create(air, sim_ap_config{});
        // The settings live in a static and would carry over from the previous test, so they are
        // reset before the callback can hand them out.
        netif() = 0;
        callbacks().get_netif_settings = [](PVOID) { return netif(); };
        // Two distinct words with few bits set, so that a swapped or missing half would show in
        // the two hash registers that the operating-mode test reads.
        callbacks().mcast_hash_merge = [](PVOID, ULONG f[2]) {
            f[0] = 0x00010002;
            f[1] = 0x80000000;
        };
        // Kept so that the beacon-filter hook can pass other queries on and so that TearDown can
        // put the chip's own function back.
        real_get_capability = sc->sc_hal->ops.wh_vanta_get_capability;
        self() = this;
    }
    void TearDown() override
    {
        // The hooks are taken out before anything is destroyed. The capability hook goes through
        // self(), so it has to be gone before self() is cleared.
        sc->sc_hal->ops.wh_vanta_get_capability = real_get_capability;
        callbacks().get_netif_settings = nullptr;
        callbacks().mcast_hash_merge = nullptr;
        // Both users of the air are destroyed before the air itself, and the base class, which
        // owns the target, comes last.
        sim_target_data_destroy(data);
        sim_ap_destroy(ap);
        sim_air_destroy(air);
        self() = nullptr;
        LmacChanTest::TearDown();
    }

    // The interface settings as the callback reports them. A static inside a function lets the
    // callback, a lambda without captures, reach them, and the returned reference lets tests
    // assign to it.
    static ULONG &netif()
    {
        static ULONG v = 0;
        return v;
    }
    // The running test, for hooks that are plain function pointers and get no fixture argument. It
    // is null outside SetUp and TearDown.
    static RxFilterTest *&self()
    {
        static RxFilterTest *t = nullptr;
        return t;
    }
    // The chip's capabilities with the hardware beacon filter (47) added.
    static int rxf_with_beacon_filter(wyn_hal *h, ULONG cap, ULONG sub, ULONG *out)
    {
        // Capability 47 is answered with 0 and *out is left untouched; all other queries go to the
        // chip's own function with their arguments unchanged.
        return cap == 47 ? 0 : self()->real_get_capability(h, cap, sub, out);
    }

    // Frames the host received on the data endpoint since the start of the test.
    size_t rxf_heard()
    {
        // Received frames are handed up in deferred work, so the queue is drained first; otherwise
        // frames still waiting would be missed in the count.
        plat_dpc_drain();
        size_t n = 0;
        for (auto &r : received_copy())
            if (r.ep == endpoint(WMI_DATA_BE_SVC))
                ++n;
        return n;
    }
    // The access point's beacon, then a data frame from it to us: how many the host heard.
    size_t rxf_heard_of_two()
    {
        // The count runs from the start of the test, so the result is the difference across the
        // two frames. It gives 0, 1 or 2 but not which of the frames was heard.
        const size_t before = rxf_heard();
        sim_ap_beacon(ap);
        // A default configuration, the same as the one the access point was created with, so
        // c.bssid is that access point's address.
        sim_ap_config c;
        sim_air_frame f;
        // A data frame from the DS: our address first, then the BSSID as transmitter and again as
        // source. The bytes added last are the sequence control and an LLC/SNAP header for IPv4.
        f.bytes = {0x08, 0x02, 0, 0};
        f.bytes.insert(f.bytes.end(), sc->sc_myaddr, sc->sc_myaddr + 6);
        f.bytes.insert(f.bytes.end(), c.bssid, c.bssid + 6);
        f.bytes.insert(f.bytes.end(), c.bssid, c.bssid + 6);
        f.bytes.insert(f.bytes.end(), {0x10, 0x00, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
        f.sender = 0;
        sim_air_transmit(air, f);
        return rxf_heard() - before;
    }

    sim_air *air = nullptr;
    sim_target_data *data = nullptr;
    sim_ap *ap = nullptr;
    int (*real_get_capability)(wyn_hal *, ULONG, ULONG, ULONG *) = nullptr;
};

// Every restart of receive programs the filter again: a chip left with the
// empty filter of the stop hears nothing.
TEST_F(RxFilterTest, ReceptionResumesAfterEveryRestartOfReceive)
{
    // The rows run one after another on the same device, so each starts from the channel and state
    // the previous one left. The filter is compared under 0xff, which leaves its higher bits out:
    // 0x1 + 0x2 + 0x4 + 0x10 = 0x17.
    struct row {
        const char *what;
        std::function<void()> run;
    } rows[] = {
        {"fast channel change", [this] { EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0); }},
        {"full channel change",
         [this] {
             sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
             EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
         }},
        {"reset with flush",
         [this] {
             EXPECT_EQ(ops->reset_start(sc, 1, 0, 0), 0);
             EXPECT_EQ(ops->reset_end(sc, 1), 0);
         }},
        {"reset bracket around a chip reset",
         [this] {
             EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
             EXPECT_EQ(ops->reset(sc), 0);
             EXPECT_EQ(ops->reset_end(sc, 0), 0);
         }},
        {"failed chip reset in a channel change",
         [this] {
             // Makes the chip reset fail so that the channel change returns an error; reception
             // must come back all the same. The switch is cleared again within the row, or the
             // resets that follow would fail too.
             fail_reset = true;
             EXPECT_EQ(ops->set_channel(sc, &ch36, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
             fail_reset = false;
         }},
    };
    // Checks the path from air to host before any restart, so a failure in the rows points at the
    // restart and not at the set-up.
    ASSERT_EQ(rxf_heard_of_two(), 2u) << "after open";
    for (auto &r : rows) {
        r.run();
        EXPECT_EQ(sim_chip_rx(chip).filter & 0xff, 0x17u) << r.what << ": unicast, multicast, broadcast, beacons";
        EXPECT_TRUE(sim_htc_rx_on(target)) << r.what;
        EXPECT_EQ(rxf_heard_of_two(), 2u) << r.what;
    }
}

TEST_F(RxFilterTest, TheFilterFollowsTheModeTheVapsAndTheSettings)
{
    // PROMISC and ALLMULTI are handed on unchanged as interface settings, so their values must be
    // the ones the lower MAC reads there. SCAN and BCN_FILTER have meaning just within this test.
    constexpr ULONG SCAN = 1, PROMISC = 2, ALLMULTI = 4, BCN_FILTER = 8;
    // set lists bits that must be present and clear those that must be absent; bits in neither are
    // not checked. With chip beacon filtering, a lone station trades 0x10 for 0x20000. Scanning, a
    // second vap or another mode brings back 0x10, as in 0x97 = 0x17 + 0x80 while scanning.
    struct row {
        const char *what;
        ULONG opmode;
        LONG stas, aps;
        ULONG opts;
        ULONG set, clear;
    } rows[] = {
        {"lone station", 1, 1, 0, 0, 0x17, 0x80 | 0x20 | 0x4000 | 0x8000 | 0x20000},
        {"lone station, chip filters beacons", 1, 1, 0, BCN_FILTER, 0x20007, 0x10 | 0x80},
        {"station scanning", 1, 1, 0, SCAN | BCN_FILTER, 0x97, 0x20000},
        {"station beside an access point", 1, 1, 1, BCN_FILTER, 0x4097, 0x20000},
        {"two stations", 1, 2, 0, BCN_FILTER, 0x8017, 0x20000},
        {"ad hoc", 0, 0, 0, BCN_FILTER, 0x97, 0x20000},
        {"access point", 6, 0, 1, 0, 0x4097, 0x20},
        {"access point, promiscuous settings", 6, 0, 1, PROMISC, 0x4097, 0x20},
        {"station, promiscuous settings", 1, 1, 0, PROMISC, 0x37, 0},
        {"monitor", 8, 0, 0, 0, 0x26, 0x1},
        {"station, all multicast", 1, 1, 0, ALLMULTI, 0x17, 0x8000},
    };
    for (auto &r : rows) {
        sc->sc_opmode = r.opmode;
        sc->sc_nstavaps = r.stas;
        sc->sc_napvaps = r.aps;
        sc->sc_flags = (r.opts & SCAN) ? sc->sc_flags | WYN_F_SCANNING : sc->sc_flags & ~WYN_F_SCANNING;
        netif() = r.opts & (PROMISC | ALLMULTI);
        // Swapped for each row, so a row without BCN_FILTER again sees what the chip itself
        // reports.
        sc->sc_hal->ops.wh_vanta_get_capability = (r.opts & BCN_FILTER) ? &rxf_with_beacon_filter : real_get_capability;
        // The chip's PHY-error bit stays; what the filter no longer asks for goes.
        sc->sc_hal->ops.wh_set_rx_filter(sc->sc_hal, 0x100 | 0x8000 | 0x80);
        const ULONG f = wyn_calcrxfilter(sc);
        EXPECT_EQ(f & r.set, r.set) << r.what << " 0x" << std::hex << f;
        EXPECT_EQ(f & r.clear, 0u) << r.what << " 0x" << std::hex << f;
        EXPECT_TRUE(f & 0x100) << r.what;
        // The TIM and DTIM interrupts follow own-beacon filtering.
        EXPECT_EQ((sc->sc_imask & 0x600000) == 0x600000, (f & 0x20000) != 0) << r.what;
    }
}

TEST_F(RxFilterTest, TheOperatingModeSetUpProgramsTheChip)
{
    // Setting 4 is the all-multicast bit: the hash registers are then filled with ones and the two
    // words from the callback do not appear in them.
    struct row {
        const char *what;
        ULONG netif;
        ULONG mcast_lo, mcast_hi;
    } rows[] = {
        {"the upper MAC's multicast hash", 0, 0x00010002, 0x80000000},
        {"all multicast", 4, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    sc->sc_flags |= WYN_F_BSSID_MASK;
    // The bytes 0x0d and 0xfe break up the row of 0xff so that the byte order can be seen. The
    // first four bytes are read back as 0xfeffff0d, lowest byte first, and the last two as 0xffff
    // in the next register.
    const UCHAR mask[6] = {0x0d, 0xff, 0xff, 0xfe, 0xff, 0xff};
    std::memcpy(sc->sc_bssidmask, mask, 6);
    sc->sc_opmode = 6;
    // The mode is kept both in the device and in the hardware layer, and both are set to access
    // point so that the filter and the mode bits in the register agree.
    sc->sc_hal->opmode = 6;
    for (auto &r : rows) {
        netif() = r.netif;
        sim_chip_clear_log(chip);
        ops->opmode_init(sc);
        EXPECT_EQ(sim_chip_reg(chip, 0x8040), r.mcast_lo) << r.what;
        EXPECT_EQ(sim_chip_reg(chip, 0x8044), r.mcast_hi) << r.what;
        EXPECT_EQ(sim_chip_reg(chip, 0x803c) & 0x4097, 0x4097u) << r.what << ": an access point's filter";
        EXPECT_EQ(sim_chip_reg(chip, 0x80e0), 0xfeffff0du) << r.what;
        EXPECT_EQ(sim_chip_reg(chip, 0x80e4), 0xffffu) << r.what;
        EXPECT_EQ(sim_chip_reg(chip, 0x8004) & 0x30000, 0x10000u) << r.what << ": access-point mode";
        // The set-up must give back each power-save hold it takes; a count left above 0 would
        // remain after the call.
        EXPECT_EQ(sc->sc_pwrsave.hold_count, 0) << r.what;
    }
}

// Stop programs the empty filter and stops the target's receive: nothing
// heard comes up until the next open starts it again.
TEST_F(RxFilterTest, StopStopsReceptionUntilTheNextOpen)
{
    ASSERT_EQ(rxf_heard_of_two(), 2u);
    // Drops the commands recorded so far, so that a stop-receive command, id 14, found below must
    // have come from the stop.
    clear();
    EXPECT_EQ(ops->stop(sc), 0);
    const std::vector<USHORT> ids = wmi_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 14), ids.end()) << "stop receive sent";
    EXPECT_FALSE(sim_htc_rx_on(target));
    EXPECT_EQ(sim_chip_rx(chip).filter & 0xff, 0u);
    const ULONG filtered = sim_target_data_get_stats(data).filtered;
    EXPECT_EQ(rxf_heard_of_two(), 0u);
    // The two frames still reached the target and were counted as filtered there. The silence is
    // therefore the filter's work and not a sign that nothing was sent.
    EXPECT_EQ(sim_target_data_get_stats(data).filtered, filtered + 2);

    ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
    // The flag is set by hand after the open, before reception is expected to work again.
    sc->sc_flags |= WYN_F_RADIO_ON;
    EXPECT_EQ(rxf_heard_of_two(), 2u);
}

// The vaps the host creates in the firmware come into the receive view: a
// client's frame up to a group owner's BSS passes in station mode while the
// group owner's vap is there, and not after the host removed it.
TEST_F(RxFilterTest, TheFirmwareKeepsTheAddressesOfTheHostsVaps)
{
    static const UCHAR go[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x2a};
    static const UCHAR cli[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x4c};
    // A data frame to the DS with the group owner as both BSSID and destination, sent by the
    // client.
    const std::vector<UCHAR> to_ds = rxf_air_frame(0x08, 0x01, go, cli, go);
    auto passes = [&] {
        // The view is read from the target on each call, so it follows the vaps created and
        // removed in between. Receive state, filter and mode are then overwritten with fixed
        // values, which leaves the firmware's vap addresses to decide the result.
        sim_rx_filter_view v = sim_rx_filter_read(target);
        v.receiving = true;
        v.filter = 0x7;
        v.opmode = 0;
        return sim_rx_filter_accepts(v, to_ds.data(), static_cast<ULONG>(to_ds.size()));
    };
    // The vap record is filled byte by byte: its index first, the mode at 11 and the address from
    // 12. The frame size is stored high byte first, so 0x09 at 38 followed by 0 gives 0x0900 =
    // 2304.
    UCHAR rec[48] = {};
    rec[0] = 1;
    rec[11] = 6; // access point
    std::memcpy(rec + 12, go, 6);
    rec[38] = 0x09; // 2304-byte frames
    // Checked before the vap exists, so that the later pass can be put down to its creation.
    EXPECT_FALSE(passes());
    ASSERT_EQ(ops->wmi_vap_create(sc, rec, sizeof rec), 0);
    EXPECT_TRUE(passes());
    // The remove request carries the same first byte, 1, as the create record, and the rest is
    // zero.
    UCHAR remove[48] = {1};
    ASSERT_EQ(ops->wmi_vap_remove(sc, remove, sizeof remove), 0);
    EXPECT_FALSE(passes());
}

// What the simulated chip passes up, read from the registers the host wrote.
TEST(SimRxFilter, WhatTheChipPassesUp)
{
    // other differs from me in the last byte, which the mask compares in full, so it does not
    // match. The two BSS addresses differ in their second byte.
    static const UCHAR me[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    static const UCHAR vap2[6] = {0x12, 0x00, 0x00, 0x00, 0x00, 0x10}; // differs in a masked bit
    static const UCHAR other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
    static const UCHAR bss[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
    static const UCHAR bss2[6] = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x01};
    static const UCHAR bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const UCHAR mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // In the first frame-control byte, 0x08 is data, 0x80 a beacon, 0x40 a probe request and 0xa4
    // a PS-poll. Where the BSSID sits depends on the DS bits: the second address from the DS, the
    // first to the DS, the third with neither. The same addresses can therefore pass in one mode
    // and fail in another.
    struct row {
        const char *what;
        bool receiving;
        ULONG filter, opmode;
        std::vector<UCHAR> f;
        bool passes;
    } rows[] = {
        {"receive stopped, promiscuous", false, 0x20, 0, rxf_air_frame(0x08, 0x02, me, bss, bss), false},
        {"filter 0", true, 0, 0, rxf_air_frame(0x08, 0x02, me, bss, bss), false},
        {"promiscuous: another's frame", true, 0x20, 0, rxf_air_frame(0x08, 0x02, other, bss, bss), true},
        {"unicast to us", true, 0x1, 0, rxf_air_frame(0x08, 0x02, me, bss, bss), true},
        {"unicast to a vap under the mask", true, 0x1, 0, rxf_air_frame(0x08, 0x02, vap2, bss, bss), true},
        {"unicast to another", true, 0x1, 0, rxf_air_frame(0x08, 0x02, other, bss, bss), false},
        {"unicast without the bit", true, 0x6, 0, rxf_air_frame(0x08, 0x02, me, bss, bss), false},
        {"own BSS beacon, broadcast bit", true, 0x4, 0, rxf_air_frame(0x80, 0, bc, bss, bss), true},
        {"other BSS beacon, broadcast bit", true, 0x4, 0, rxf_air_frame(0x80, 0, bc, bss2, bss2), false},
        {"other BSS beacon, beacon bit", true, 0x10, 0, rxf_air_frame(0x80, 0, bc, bss2, bss2), true},
        {"other BSS beacon, all group frames", true, 0x8000, 0, rxf_air_frame(0x80, 0, bc, bss2, bss2), true},
        {"own beacons only: our BSS's", true, 0x20000, 0, rxf_air_frame(0x80, 0, bc, bss, bss), true},
        {"own beacons only: another BSS's", true, 0x20000, 0, rxf_air_frame(0x80, 0, bc, bss2, bss2), false},
        {"broadcast data of our BSS", true, 0x4, 0, rxf_air_frame(0x08, 0x02, bc, bss, other), true},
        {"broadcast data of another BSS", true, 0x4, 0, rxf_air_frame(0x08, 0x02, bc, bss2, other), false},
        {"multicast data of our BSS", true, 0x2, 0, rxf_air_frame(0x08, 0x02, mc, bss, other), true},
        {"multicast data without the bit", true, 0x5, 0, rxf_air_frame(0x08, 0x02, mc, bss, other), false},
        {"probe request, bit clear", true, 0x17, 0, rxf_air_frame(0x40, 0, bc, other, bc), false},
        {"probe request, bit set", true, 0x97, 0, rxf_air_frame(0x40, 0, bc, other, bc), true},
        {"PS-poll without its bit", true, 0x17, SIM_OPMODE_AP, rxf_air_frame(0xa4, 0, me, other, other), false},
        {"PS-poll with its bit", true, 0x4017, SIM_OPMODE_AP, rxf_air_frame(0xa4, 0, me, other, other), true},
        {"station: a frame to the DS", true, 0x7, 0, rxf_air_frame(0x08, 0x01, me, other, bss), false},
        {"access point: a frame to the DS", true, 0x7, SIM_OPMODE_AP, rxf_air_frame(0x08, 0x01, me, other, bss), true},
        {"access point: a frame from a DS", true, 0x7, SIM_OPMODE_AP, rxf_air_frame(0x08, 0x02, me, bss, other), false},
        {"ad hoc: a frame from a DS", true, 0x7, SIM_OPMODE_ADHOC, rxf_air_frame(0x08, 0x02, me, bss, other), false},
        {"ad hoc: a frame of the IBSS", true, 0x7, SIM_OPMODE_ADHOC, rxf_air_frame(0x08, 0x00, me, other, bss), true},
    };
    for (auto &r : rows) {
        sim_rx_filter_view v{};
        v.receiving = r.receiving;
        v.filter = r.filter;
        v.opmode = r.opmode;
        std::memcpy(v.mac, me, 6);
        std::memcpy(v.bssid, bss, 6);
        // A bit set in the mask must match. The first bytes 0x12 and 0x02 differ in 0x10, and 0x10
        // & 0x0d is 0, so vap2 counts as one of our addresses.
        const UCHAR mask[6] = {0x0d, 0xff, 0xff, 0xff, 0xff, 0xff};
        std::memcpy(v.mask, mask, 6);
        // With all hash bits on, no multicast frame is turned away by the hash, so the rows depend
        // on the filter bits and the BSS.
        v.mcast[0] = v.mcast[1] = 0xFFFFFFFF;
        EXPECT_EQ(sim_rx_filter_accepts(v, r.f.data(), static_cast<ULONG>(r.f.size())), r.passes) << r.what;
    }
}

// The firmware keeps the address of every vap the host created: a client's
// frames up to a group owner's BSS pass whatever mode the station-id
// register holds (a lone group owner runs in station mode), and a station
// vap's address is no BSS.
TEST(SimRxFilter, FramesToAHostVapPassWhateverTheOpmode)
{
    static const UCHAR me[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    static const UCHAR go[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x2a};
    static const UCHAR sta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x3b};
    static const UCHAR cli[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x4c};
    static const UCHAR bss[6] = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
    static const UCHAR bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // with_vaps separates pairs of rows that are otherwise equal: the same frame passes when the
    // group owner's vap is known and fails when it is not. Management frames pass to either vap by
    // address, but a data frame to the DS needs an access-point vap as its BSS.
    struct row {
        const char *what;
        ULONG opmode;
        std::vector<UCHAR> f;
        bool with_vaps, passes;
    } rows[] = {
        {"station: to the group owner's DS", 0, rxf_air_frame(0x08, 0x01, go, cli, bc), true, true},
        {"station: to its DS, no vap known", 0, rxf_air_frame(0x08, 0x01, go, cli, bc), false, false},
        {"ad hoc: to the group owner's DS", SIM_OPMODE_ADHOC, rxf_air_frame(0x08, 0x01, go, cli, bc), true, true},
        {"station: to a station vap's 'DS'", 0, rxf_air_frame(0x08, 0x01, sta, cli, bc), true, false},
        {"station: null data to the group owner", 0, rxf_air_frame(0x48, 0x01, go, cli, go), true, true},
        {"station: management to the group owner", 0, rxf_air_frame(0xd0, 0, go, cli, go), true, true},
        {"station: management to the station vap", 0, rxf_air_frame(0xd0, 0, sta, cli, bss), true, true},
        {"station: management to another", 0, rxf_air_frame(0xd0, 0, cli, me, go), true, false},
        {"station: broadcast data of the group", 0, rxf_air_frame(0x08, 0, bc, cli, go), true, true},
        {"station: broadcast data, no vap known", 0, rxf_air_frame(0x08, 0, bc, cli, go), false, false},
    };
    for (auto &r : rows) {
        sim_rx_filter_view v{};
        v.receiving = true;
        // Unicast, multicast and broadcast without promiscuous mode, so a frame must match by
        // address or by BSS to pass.
        v.filter = 0x7;
        v.opmode = r.opmode;
        std::memcpy(v.mac, me, 6);
        std::memcpy(v.bssid, bss, 6);
        // A full mask makes the chip's own address match exactly. The group owner ends in 0x2a and
        // not 0x10, so its frames can pass just through the vap list.
        std::memset(v.mask, 0xff, 6);
        if (r.with_vaps) {
            v.vaps = 2;
            std::memcpy(v.vap_addr[0], sta, 6);
            std::memcpy(v.vap_addr[1], go, 6);
            // Marks the second address alone as an access point. The station vap in slot 0 stays
            // false from the zeroed view, which is why a frame to its 'DS' fails.
            v.vap_ap[1] = true;
        }
        EXPECT_EQ(sim_rx_filter_accepts(v, r.f.data(), static_cast<ULONG>(r.f.size())), r.passes) << r.what;
    }
}

} // namespace
