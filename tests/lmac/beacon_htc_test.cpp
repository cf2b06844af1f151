// Beacons built on the host and sent on the beacon endpoint, as the
// simulated target reads them and puts them on the air at its TBTTs;
// missed and stuck beacons on the platform clock; device open's command
// sequence and receive start and stop.
#include <gtest/gtest.h>
#include "platform/control_config.h"
#include "platform/ndis_config.h"
#include "tests/lmac/beacon_fixture.h"

namespace {

class BeaconHtcTest : public BeaconTest {
protected:
    bool dbg_has(const std::string &needle, int *count = nullptr)
    {
        int n = 0;
        for (auto &line : plat_dbg_texts())
            if (line.find(needle) != std::string::npos)
                ++n;
        if (count)
            *count = n;
        return n > 0;
    }
};

TEST_F(BeaconHtcTest, AnAccessPointBeaconReachesTheAirAtEachTbtt)
{
    ap_up(0);
    tbtt(); // the first event asks for a beacon
    auto got = sim_target_beacon_received(bcn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].vap, 0);
    EXPECT_EQ(got[0].ssid, "wyn-bcn0");
    EXPECT_EQ(got[0].interval, 100);
    EXPECT_EQ(got[0].capability, 0x21);
    EXPECT_EQ(got[0].rates, (std::vector<UCHAR>{0x82, 0x84, 0x8b, 0x96}));
    EXPECT_EQ(got[0].bssid[5], bssid_of(0));
    EXPECT_TRUE(got[0].has_tim);
    EXPECT_FALSE(got[0].tim_mcast);
    EXPECT_TRUE(sim_target_beacon_aired(bcn).empty()) << "aired only at the next TBTT";
    tbtt();
    EXPECT_EQ(sim_target_beacon_aired(bcn).size(), 1u);
    EXPECT_EQ(sim_target_beacon_received(bcn).size(), 2u);
    EXPECT_EQ(sc->sc_beacons_sent, 2u);
}

TEST_F(BeaconHtcTest, StaggeredBeaconsSendTheVapOfTheNextSlot)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    for (ULONG id = 0; id < 4; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_nbcnvaps, 4);
    struct {
        ULONG tsf_tu;
        ULONG slot_sent;
    } cases[] = {{250, 3}, {200, 1}, {275, 0}, {99, 0}};
    for (auto &c : cases) {
        const ULONG before = static_cast<ULONG>(sim_target_beacon_received(bcn).size());
        int reset = 0;
        const ULONGLONG tsf = static_cast<ULONGLONG>(c.tsf_tu) << 10;
        wyn_htc_beacon_tasklet(sc, &reset, static_cast<ULONG>(tsf), static_cast<ULONG>(tsf >> 32), 0);
        auto got = sim_target_beacon_received(bcn);
        ASSERT_EQ(got.size(), before + 1u) << "TSF " << c.tsf_tu;
        EXPECT_EQ(got.back().vap, sc->sc_bslot[c.slot_sent]) << "TSF " << c.tsf_tu;
    }
}

TEST_F(BeaconHtcTest, ThreeStaggeredVapsFollowTheirTsfOffsets)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    for (ULONG id = 0; id < 3; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_bslot_span, 4);
    // Quarter phases: the vap whose offset (75, 50 TU) follows the phase, and
    // none where the fourth quarter has no vap.
    struct {
        ULONG tsf_tu;
        LONG vap; // -1: no beacon
    } cases[] = {{10, 1}, {30, 2}, {60, -1}, {80, 0}};
    for (auto &c : cases) {
        const size_t before = sim_target_beacon_received(bcn).size();
        int reset = 0;
        wyn_htc_beacon_tasklet(sc, &reset, c.tsf_tu << 10, 0, 0);
        auto got = sim_target_beacon_received(bcn);
        if (c.vap < 0) {
            EXPECT_EQ(got.size(), before) << "TSF " << c.tsf_tu;
            continue;
        }
        ASSERT_EQ(got.size(), before + 1) << "TSF " << c.tsf_tu;
        EXPECT_EQ(got.back().vap, static_cast<UCHAR>(c.vap)) << "TSF " << c.tsf_tu;
    }
}

TEST_F(BeaconHtcTest, WithoutStaggerEveryVapBeaconsBehindItsOwnHeader)
{
    for (ULONG id = 0; id < 3; ++id)
        ap_up(id);
    sc->sc_flags &= ~WYN_SC_STAGGER_BEACONS;
    int reset = 0;
    wyn_htc_beacon_tasklet(sc, &reset, 0, 0, 0);
    auto got = sim_target_beacon_received(bcn);
    ASSERT_EQ(got.size(), 3u);
    for (ULONG id = 0; id < 3; ++id) {
        EXPECT_EQ(got[id].vap, id);
        EXPECT_EQ(got[id].ssid, "wyn-bcn" + std::to_string(id));
    }
}

// A vap whose beacon restarts while the tasklet is between its beacon's
// refresh and its send: the record goes back and is handed out again, but
// the copy already made is still sent, and nothing leaks.
TEST_F(BeaconHtcTest, AVapRestartingItsBeaconDuringTheTaskletKeepsTheCopyMade)
{
    for (ULONG id = 0; id < WYN_BEACON_BUFS; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_bbuf_free, nullptr) << "every beacon record in use";
    sc->sc_flags &= ~WYN_SC_STAGGER_BEACONS;
    static bool restarted;
    static wyn_softc *dev;
    restarted = false;
    dev = sc;
    // The refresh of vap 1 comes after vap 0's copy was made.
    callbacks().beacon_update = [](PVOID, ULONG id, PVOID *, wbuf *, int) {
        if (id == 1 && !restarted) {
            restarted = true;
            EXPECT_EQ(wyn_vap_beacon_stop(dev, 0), 0);
            EXPECT_EQ(wyn_beacon_alloc(dev, 0), 0);
        }
        return 0;
    };
    int reset = 0;
    wyn_htc_beacon_tasklet(sc, &reset, 0, 0, 0);
    callbacks().beacon_update = nullptr;
    ASSERT_TRUE(restarted);
    auto got = sim_target_beacon_received(bcn);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].vap, 0);
    EXPECT_EQ(got[0].ssid, "wyn-bcn0");
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bcbuf->bf_copy, nullptr);
}

TEST_F(BeaconHtcTest, TheUpperMacMaySendNoBeaconThisInterval)
{
    ap_up(0);
    struct {
        const char *what;
        int (*update)(PVOID, ULONG, PVOID *, wbuf *, int);
        bool fail_alloc;
    } cases[] = {
        {"update holds the beacon", [](PVOID, ULONG, PVOID *, wbuf *, int) { return -1; }, false},
        {"no new frame", nullptr, true},
    };
    for (auto &c : cases) {
        callbacks().beacon_update = c.update;
        fail_alloc = c.fail_alloc;
        int reset = 0;
        wyn_htc_beacon_tasklet(sc, &reset, 0, 0, 0);
        EXPECT_TRUE(sim_target_beacon_received(bcn).empty()) << c.what;
        EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bcbuf->bf_copy, nullptr) << c.what;
    }
    callbacks().beacon_update = nullptr;
    fail_alloc = false;
}

TEST_F(BeaconHtcTest, AStuckBeaconResetsOnTheSeventySecondMissAndRecovers)
{
    ap_up(0);
    tbtt();
    sim_target_beacon_set_stuck(bcn, true);
    const LONG resets = sc->sc_reset_asks;
    for (ULONG n = 1; n < WYN_BEACON_STUCK_MISSES; ++n)
        tbtt();
    EXPECT_EQ(sc->sc_bmisscount, WYN_BEACON_STUCK_MISSES - 1);
    EXPECT_EQ(sc->sc_reset_asks, resets) << "no reset before the 72nd miss";
    tbtt();
    EXPECT_EQ(sc->sc_reset_asks, resets + 1);
    EXPECT_EQ(sc->sc_bstuck_resets, 1u);
    EXPECT_TRUE(dbg_has("--- Beacon Stuck ---"));
    EXPECT_EQ(sim_target_beacon_missed(bcn), WYN_BEACON_STUCK_MISSES);

    // The medium clears: the queued beacon goes out, the next event asks for a new one.
    sim_target_beacon_set_stuck(bcn, false);
    const size_t aired = sim_target_beacon_aired(bcn).size();
    tbtt();
    EXPECT_EQ(sc->sc_bmisscount, 0u);
    EXPECT_EQ(sim_target_beacon_aired(bcn).size(), aired + 1);
    tbtt();
    EXPECT_EQ(sim_target_beacon_aired(bcn).size(), aired + 2);
}

TEST_F(BeaconHtcTest, WithStuckReportingOnlyTracesAndNeverResets)
{
    sc->sc_bstuck_noreset = 1;
    ap_up(0);
    sim_target_beacon_set_stuck(bcn, true);
    const LONG resets = sc->sc_reset_asks;
    for (ULONG n = 0; n < WYN_BEACON_STUCK_MISSES + 3; ++n)
        tbtt();
    EXPECT_EQ(sc->sc_reset_asks, resets);
    int stuck_lines = 0;
    dbg_has("beacon is officially stuck", &stuck_lines);
    EXPECT_EQ(stuck_lines, 1) << "once, at the 72nd miss";
    EXPECT_TRUE(dbg_has("missed 71 consecutive beacons"));
    sim_target_beacon_set_stuck(bcn, false);
    tbtt();
    EXPECT_TRUE(dbg_has("resume beacon xmit after 75 misses"));
}

// Group frames the vap sent on the CAB endpoint since its last beacon are
// the count its next beacon refresh hands the upper MAC (the TIM's
// multicast bit), once.
std::vector<int> g_cab_counts;
int record_cab_count(PVOID, ULONG, PVOID *, wbuf *, int mcast)
{
    g_cab_counts.push_back(mcast);
    return 0;
}

TEST_F(BeaconHtcTest, TheBeaconAfterGroupFramesOnTheCabEndpointAnnouncesThem)
{
    ap_up(0);
    g_cab_counts.clear();
    callbacks().beacon_update = &record_cab_count;
    tbtt();
    send_cab('a');
    send_cab('b');
    tbtt();
    tbtt();
    callbacks().beacon_update = nullptr;
    EXPECT_EQ(g_cab_counts, (std::vector<int>{0, 2, 0}));
}

TEST_F(BeaconHtcTest, AnAdHocBeaconGoesOutWithItsTimestampCleared)
{
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 0, 0, 0), 0);
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, bssid_of(0)};
    ASSERT_EQ(ops->vap_up(sc, 0, mac, 0, 0), 0);
    // Some stamp in the host's copy.
    std::memset(wbuf_header(wyn_dev_vap_of(sc, 0)->av_bcbuf->bf_mpdu) + 24, 0x5a, 8);
    ops->htc_beacon_start(sc, 0, 0, 0);
    auto got = sim_target_beacon_received(bcn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp, 0u);
    // 72 missed ad hoc beacons want the reset.
    const LONG resets = sc->sc_reset_asks;
    for (ULONG n = 0; n < WYN_BEACON_STUCK_MISSES; ++n)
        ops->htc_beacon_start(sc, 0, 0, 1);
    EXPECT_EQ(sc->sc_reset_asks, resets + 1);
}

TEST_F(BeaconHtcTest, OpenResetsTheChipAndStartsTheTarget)
{
    clear();
    ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
    auto ids = wmi_ids();
    // Flush, then init and receive start, in that order.
    auto at = [&](USHORT id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id)
                return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(at(15), 0);
    ASSERT_GE(at(6), 0);
    ASSERT_GE(at(13), 0);
    EXPECT_LT(at(15), at(6));
    EXPECT_LT(at(6), at(13));
    EXPECT_EQ(resets.size(), 1u) << "one chip reset";
    EXPECT_TRUE(payload_of(15).empty());
    EXPECT_TRUE(payload_of(6).empty());
    EXPECT_TRUE(sim_target_chan_get(tc).receiving);
    EXPECT_EQ(sc->sc_imask & 0xC0000071, 0xC0000071u);
    EXPECT_FALSE(sc->sc_flags & WYN_F_INVALID);

    // Receive stop: filter cleared and the target stops receiving.
    clear();
    EXPECT_EQ(wyn_htc_stoprecv(sc), 1);
    EXPECT_FALSE(sim_target_chan_get(tc).receiving);
    constexpr ULONG FRAME_KINDS = 0xff; // unicast, multicast, broadcast, control, beacon ...
    EXPECT_EQ(sim_chip_rx(chip).filter & FRAME_KINDS, 0u);
}

// The open sets the bus power save up before it arms the hardware layer's
// one-shot reset step and resets the chip; it then writes the bus
// power-save byte on, or off when the configuration asks for that.
TEST_F(BeaconHtcTest, OpenArmsTheResetStepAndWritesTheBusPowerSaveByte)
{
    static std::vector<std::string> steps;
    static int (*real_caps)(wyn_hal *, ULONG, ULONG, ULONG *);
    static void (*real_host_if)(wyn_hal *, int, int);
    static void (*real_arm)(wyn_hal *);
    wyn_hal *h = sc->sc_hal;
    real_caps = h->ops.wh_vanta_get_capability;
    real_host_if = h->ops.wh_config_host_if;
    real_arm = h->ops.wh_set_flag216;
    // The bus power-save byte's capabilities (29 and its sub-capability 1).
    h->ops.wh_vanta_get_capability = +[](wyn_hal *hh, ULONG cap, ULONG sub, ULONG *out) {
        return cap == 29 && sub <= 1 ? 0 : real_caps(hh, cap, sub, out);
    };
    h->ops.wh_config_host_if = +[](wyn_hal *hh, int restore, int power) {
        steps.push_back("bus " + std::to_string(restore) + std::to_string(power));
        real_host_if(hh, restore, power);
    };
    h->ops.wh_set_flag216 = +[](wyn_hal *hh) {
        steps.push_back("arm");
        real_arm(hh);
    };
    on_reset = [] { steps.push_back("reset"); };
    sc->sc_bus_pwrsave_enable = 1;
    sc->sc_bus_pwrsave_value = 0x2;
    struct row {
        UCHAR off;
        UCHAR byte;
    } rows[] = {{0, 0x82}, {1, 0x80}};
    for (const row &r : rows) {
        SCOPED_TRACE(int(r.off));
        UCHAR space[0x100] = {};
        space[0x70] = 0x83;
        plat_bus_config_set(space, sizeof space);
        regimg[159] = r.off; // "pcieDisableAspmOnRfWake"
        wyn_reg_parm_decode(regimg, &sc->sc_reg_parm);
        steps.clear();
        ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
        EXPECT_EQ(steps, (std::vector<std::string>{"bus 00", "arm", "reset"}));
        UCHAR got = 0;
        EXPECT_EQ(NdisMGetBusData(osb->AdapterHandle, PCI_WHICHSPACE_CONFIG, &got, 0x70, 1), 1u);
        EXPECT_EQ(got, r.byte);
    }
    on_reset = nullptr;
    plat_bus_config_clear();
    sc->sc_bus_pwrsave_enable = 0;
    h->ops.wh_vanta_get_capability = real_caps;
    h->ops.wh_config_host_if = real_host_if;
    h->ops.wh_set_flag216 = real_arm;
}

TEST_F(BeaconHtcTest, OpenFailsCleanlyWhenTheChipResetFails)
{
    fail_reset = true;
    clear();
    EXPECT_EQ(ops->open(sc, &ch1, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
    auto ids = wmi_ids();
    for (USHORT id : ids)
        EXPECT_NE(id, 13) << "no receive start after a failed reset";
    fail_reset = false;
}

} // namespace
