// The simulated firmware's beacon timing as the host programs it into the
// chip: beacon events at each TBTT of the programmed grid, beacons the host
// sends too late, the slot offsets in the aired timestamps, and beacon miss
// for a station whose access point goes silent.
#include <gtest/gtest.h>
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_target_tsf.h"
#include "tests/lmac/beacon_fixture.h"

namespace {

int g_fw_bmiss_calls;

class BeaconFwTest : public BeaconTest {
protected:
    void TearDown() override
    {
        BeaconTest::TearDown();
        if (ap)
            sim_ap_destroy(ap);
        if (air)
            sim_air_destroy(air);
    }
    // The firmware with an air behind it, and its frame path when asked.
    void with_air(bool framePath = false)
    {
        air = sim_air_create();
        sim_air_set_logging(air, true);
        sim_target_beacon_detach(bcn);
        if (framePath)
            data = sim_target_data_create(target, air);
        bcn = sim_target_beacon_attach(target, air);
        sim_target_beacon_set_chip(bcn, chip, static_cast<ULONG>(sc->sc_bhalq));
    }
    // The TSF of each beacon event raised since the last call, in µs.
    std::vector<ULONGLONG> beacon_event_tsfs()
    {
        run_common();
        std::vector<ULONGLONG> out;
        for (auto &e : events)
            if (e.id == 0x1002 && e.data.size() >= 9) {
                auto be = [&](size_t o) {
                    return static_cast<ULONG>(e.data[o]) << 24 | static_cast<ULONG>(e.data[o + 1]) << 16 |
                           static_cast<ULONG>(e.data[o + 2]) << 8 | e.data[o + 3];
                };
                out.push_back(static_cast<ULONGLONG>(be(4)) << 32 | be(0));
            }
        events.clear();
        return out;
    }
    void advance_tu(ULONG tu) { plat_clock_advance_us(static_cast<ULONGLONG>(tu) * 1024); }
    // What the glue does with the firmware's beacon-miss event.
    int deliver_bmiss()
    {
        run_common();
        int n = 0;
        for (auto &e : events)
            if (e.id == 0x1005) {
                wyn_upper_intr_notify(sc);
                ++n;
            }
        events.clear();
        return n;
    }

    // What went on the air since the last call: 'B' a beacon of vap 0 with
    // its DTIM count, or the tag of a group frame.
    std::string aired()
    {
        // The beacons take their time on the air, and the group frames that
        // follow them wait in the firmware's transmit queue for the medium.
        plat_dpc_drain();
        if (data) {
            EXPECT_TRUE(sim_target_data_wait_sent(data));
        }
        std::string out;
        std::vector<sim_air_frame> all = sim_air_frames(air);
        for (size_t i = seen; i < all.size(); ++i) {
            const std::vector<UCHAR> &f = all[i].bytes;
            if (f.size() >= 24 && f[0] == 0x80 && f[15] == bssid_of(0)) {
                sim_beacon_record r;
                std::vector<UCHAR> withHdr = {0, 0, 0, 0};
                withHdr.insert(withHdr.end(), f.begin(), f.end());
                std::string why;
                out += 'B';
                if (sim_beacon_decode(withHdr.data(), static_cast<ULONG>(withHdr.size()), &r, &why))
                    out += static_cast<char>('0' + r.dtim_count);
            } else if (f.size() == 32 && f[0] == 0x08) {
                out += static_cast<char>(f[31]);
            }
        }
        seen = all.size();
        return out;
    }

    sim_air *air = nullptr;
    sim_ap *ap = nullptr;
    size_t seen = 0;
};

TEST_F(BeaconFwTest, BeaconEventsFollowTheTimersTheHostProgrammed)
{
    ap_up(0);
    beacon_event_tsfs();
    advance_tu(5 * 100);
    // The TSF was reset with the timers: TBTTs at 100, 200, ... TU.
    auto tsfs = beacon_event_tsfs();
    ASSERT_EQ(tsfs.size(), 5u);
    for (size_t i = 0; i < tsfs.size(); ++i)
        EXPECT_EQ(tsfs[i], (i + 1) * 102400ull) << "event " << i;
    EXPECT_EQ(sim_target_beacon_events(bcn), 5u);

    // A longer interval programmed: the events follow it.
    interval = 200;
    wyn_beacon_config(sc, 2, 255);
    beacon_event_tsfs();
    advance_tu(1000);
    tsfs = beacon_event_tsfs();
    ASSERT_EQ(tsfs.size(), 5u);
    for (size_t i = 1; i < tsfs.size(); ++i)
        EXPECT_EQ(tsfs[i] - tsfs[i - 1], 200ull * 1024) << "event " << i;
}

TEST_F(BeaconFwTest, StaggeredSlotsEachGetAnEventInTheInterval)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    ap_up(0);
    ap_up(1);
    ap_up(2);
    ASSERT_EQ(sc->sc_bslot_span, 4);
    beacon_event_tsfs();
    advance_tu(4 * 100);
    auto tsfs = beacon_event_tsfs();
    // A quarter interval apart: one event per slot phase.
    ASSERT_GE(tsfs.size(), 15u);
    for (size_t i = 1; i < tsfs.size(); ++i)
        EXPECT_EQ(tsfs[i] - tsfs[i - 1], 25ull * 1024) << "event " << i;
}

TEST_F(BeaconFwTest, AirTimestampsCarryTheSlotOffsetAndLateBeaconsAreCounted)
{
    with_air();
    // The upper MAC refreshes the beacon in place: the slot offset written
    // into it stays.
    callbacks().beacon_update = [](PVOID, ULONG, PVOID *, wbuf *, int) { return 0; };
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    ap_up(0);
    ap_up(1);
    ASSERT_EQ(sc->sc_bslot_span, 2);
    ASSERT_EQ(wyn_dev_vap_of(sc, 1)->av_tsfadjust, 50u);
    // The host answers nothing for three TBTTs: the first only asked.
    advance_tu(3 * 50);
    EXPECT_EQ(sim_target_beacon_late(bcn), 2u);
    EXPECT_EQ(sim_target_beacon_missed(bcn), 0u);
    beacon_event_tsfs(); // those stay unanswered
    for (int i = 0; i < 8; ++i) {
        plat_clock_advance_us(50 * 1024);
        deliver_beacon_events();
    }
    EXPECT_EQ(sim_target_beacon_late(bcn), 3u) << "the next TBTT came before any answer; every one since had its beacon";
    // Each vap's beacon shows the TSF plus its slot's offset: both vaps'
    // timestamps are then on the same 100 TU grid as a lone vap's.
    int per_vap[2] = {0, 0};
    for (const sim_air_frame &f : sim_air_frames(air)) {
        if (f.bytes.size() < 32 || f.bytes[0] != 0x80)
            continue;
        const int vap = f.bytes[15] - 0x10;
        ASSERT_TRUE(vap == 0 || vap == 1);
        ULONGLONG ts = 0;
        for (int i = 7; i >= 0; --i)
            ts = ts << 8 | f.bytes[24 + i];
        EXPECT_EQ(ts % (100 * 1024), 0u) << "vap " << vap << " timestamp " << ts;
        per_vap[vap]++;
    }
    EXPECT_GE(per_vap[0], 3);
    EXPECT_GE(per_vap[1], 3);
    callbacks().beacon_update = nullptr;
}

// A generic timer the host armed for a TBTT is heard of before that TBTT's
// beacon event, whichever was armed first: the TBTT comes before the beacon
// that follows it (a group owner's TBTT timer, armed after the beacon timer,
// must not be heard of after the beacon it announces).
TEST_F(BeaconFwTest, AGenericTimerDueAtATbttIsHeardOfBeforeItsBeaconEvent)
{
    ap_up(0);
    advance_tu(100);
    run_common();
    events.clear();
    // Armed now, after the firmware's beacon timer for the next TBTT.
    sim_target_tsf *tsf = sim_htc_tsf(target);
    sim_target_tsf_sync(tsf, static_cast<ULONG>(sim_chip_tsf64(chip)));
    ASSERT_TRUE(sim_target_tsf_timer_start(tsf, 3, 2 * 102400, 0));
    advance_tu(100);
    run_common();
    std::vector<USHORT> heard;
    for (const auto &e : events)
        if (e.id == 0x1002 || e.id == 0x100B)
            heard.push_back(e.id);
    EXPECT_EQ(heard, (std::vector<USHORT>{0x100B, 0x1002}));
    // Its own delivery later finds nothing due.
    events.clear();
    advance_tu(1);
    run_common();
    for (const auto &e : events)
        EXPECT_NE(e.id, 0x100B) << "the timer was heard of twice";
}

// Group frames on the after-beacon service go on the air right behind the
// next DTIM beacon the host handed over after them, and only then; those
// still waiting when the beacons stop are dropped.
TEST_F(BeaconFwTest, GroupFramesFollowTheNextDtimBeaconOfTheirBss)
{
    with_air(true);
    ap_up(0);
    tbtt(); // the host hands its first beacon over
    aired();
    // Each TBTT airs the beacon the host built at the one before.
    struct {
        const char *what;
        UCHAR send;   // 0: nothing
        UCHAR dtim;   // DTIM count of the beacon the host builds at this TBTT
        const char *air;
    } steps[] = {
        {"the beacon handed over before the frame does not take it", 'a', 0, "B0"},
        {"the next DTIM beacon does", 0, 1, "B0a"},
        {"a beacon that is no DTIM keeps the next frame", 'b', 1, "B1"},
        {"nor does the one after it", 0, 0, "B1"},
        {"the DTIM beacon takes it", 0, 0, "B0b"},
    };
    dtim_period = 2;
    for (auto &st : steps) {
        if (st.send)
            send_cab(st.send);
        dtim_count = st.dtim;
        tbtt();
        EXPECT_EQ(aired(), st.air) << st.what;
    }
    EXPECT_EQ(sim_target_beacon_cab_sent(bcn), 2u);
    EXPECT_EQ(sim_target_beacon_cab_held(bcn), 0u);
    send_cab('c');
    EXPECT_EQ(sim_target_beacon_cab_held(bcn), 1u);
    sim_target_beacon_stop(bcn);
    EXPECT_EQ(sim_target_beacon_cab_dropped(bcn), 1u);
    EXPECT_EQ(sim_target_beacon_cab_held(bcn), 0u);
}

TEST_F(BeaconFwTest, AStationHearsBeaconMissWhenItsAccessPointGoesSilent)
{
    with_air();
    sim_ap_config apc;
    ap = sim_ap_create(air, apc);
    callbacks().bmiss = [](PVOID) { g_fw_bmiss_calls++; };
    g_fw_bmiss_calls = 0;
    sc->sc_opmode = 1;
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 1, 1, 0), 0);
    ASSERT_EQ(ops->vap_join(sc, 0, apc.bssid, 0x2), 0);
    ASSERT_EQ(ops->vap_up(sc, 0, apc.bssid, 1, 0x2), 0);
    ASSERT_EQ((sim_chip_reg(chip, 0x8018) >> 8) & 0xff, 10u) << "1000 TU over 100 TU";
    struct {
        const char *what;
        int intervals;
        bool ap_beacons;
        ULONG raised; // beacon-miss events so far
    } steps[] = {
        {"the access point beacons", 5, true, 0},
        {"nine silent TBTTs", 9, false, 0},
        {"the tenth", 1, false, 1},
        {"raised once while it stays silent", 5, false, 1},
        {"it comes back", 2, true, 1},
        {"and goes silent again", 10, false, 2},
    };
    for (auto &s : steps) {
        for (int i = 0; i < s.intervals; ++i) {
            if (s.ap_beacons)
                sim_ap_beacon(ap);
            advance_tu(100);
        }
        EXPECT_EQ(sim_target_beacon_bmiss_raised(bcn), s.raised) << s.what;
        deliver_bmiss();
        EXPECT_EQ(g_fw_bmiss_calls, static_cast<int>(s.raised)) << s.what;
    }
    EXPECT_GE(sim_target_beacon_sta_tbtts(bcn), 32u);
    callbacks().bmiss = nullptr;
}

} // namespace
