// Beacon slots and the beacon timers: slot assignment and release, the
// slots' TSF offsets, the next-TBTT rule, the station timer record and the
// access-point timers, as the hardware layer is handed them.
#include <gtest/gtest.h>
#include "tests/lmac/beacon_fixture.h"

namespace {

class BeaconSlotTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        real_beacon_init = sc->sc_hal->ops.wh_beacon_init;
        real_sta_timers = sc->sc_hal->ops.wh_set_sta_beacon_timers;
        sc->sc_hal->ops.wh_beacon_init = &BeaconSlotTest::rec_beacon_init;
        sc->sc_hal->ops.wh_set_sta_beacon_timers = &BeaconSlotTest::rec_sta_timers;
    }
    void TearDown() override
    {
        sc->sc_hal->ops.wh_beacon_init = real_beacon_init;
        sc->sc_hal->ops.wh_set_sta_beacon_timers = real_sta_timers;
        BeaconTest::TearDown();
    }
    struct init_call {
        ULONG next, period, opmode;
    };
    static void rec_beacon_init(wyn_hal *h, ULONG next, ULONG period, ULONG opmode)
    {
        auto *t = static_cast<BeaconSlotTest *>(me());
        t->inits.push_back(init_call{next, period, opmode});
        t->real_beacon_init(h, next, period, opmode);
    }
    static void rec_sta_timers(wyn_hal *h, const wyn_hal_sta_beacon_state *bs)
    {
        auto *t = static_cast<BeaconSlotTest *>(me());
        t->sta.push_back(*bs);
        t->real_sta_timers(h, bs);
    }
    ULONGLONG timestamp_of(ULONG id)
    {
        wbuf *f = wyn_dev_vap_of(sc, id)->av_bcbuf->bf_mpdu;
        ULONGLONG v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | wbuf_header(f)[24 + i];
        return v;
    }

    decltype(wyn_hal_ops::wh_beacon_init) real_beacon_init = nullptr;
    decltype(wyn_hal_ops::wh_set_sta_beacon_timers) real_sta_timers = nullptr;
    std::vector<init_call> inits;
    std::vector<wyn_hal_sta_beacon_state> sta;
};

TEST_F(BeaconSlotTest, ThreeStaggeredVapsShareTheIntervalInQuarters)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    for (ULONG id : {0u, 1u, 2u})
        ap_up(id);
    EXPECT_EQ(slots(), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(sc->sc_bslot_span, 4);
    // (4 - slot) x 100 / 4 TU, written into each beacon in microseconds.
    const ULONGLONG want[3] = {0, 75, 50};
    for (ULONG id = 0; id < 3; ++id) {
        EXPECT_EQ(wyn_dev_vap_of(sc, id)->av_tsfadjust, want[id]) << "vap " << id;
        EXPECT_EQ(timestamp_of(id), want[id] * 1024) << "vap " << id;
    }
    // The timers run at a quarter of the interval.
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.back().opmode, 6u);
    EXPECT_EQ(inits.back().period & 0x7ffff, 25u * 8);

    // Slot 0 goes: the last slot's vap takes its place.
    ASSERT_EQ(ops->vap_beacon_stop(sc, 0), 0);
    EXPECT_EQ(slots(), (std::vector<ULONG>{2, 1}));
    EXPECT_EQ(wyn_dev_vap_of(sc, 2)->av_bslot, 0);
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bslot, -1);
    EXPECT_EQ(sc->sc_bslot[2], WYN_BSLOT_FREE);
    EXPECT_EQ(sc->sc_bslot_span, 2);
    EXPECT_EQ(completed, 1) << "the stopped vap's beacon goes back to the upper MAC";
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bcbuf, nullptr);
}

TEST_F(BeaconSlotTest, SpanFollowsTheSlotsInUse)
{
    const UCHAR want[9] = {0, 1, 2, 4, 4, 8, 8, 8, 8};
    for (ULONG id = 0; id < WYN_MAX_VAPS; ++id) {
        ap_up(id);
        EXPECT_EQ(sc->sc_nbcnvaps, id + 1);
        EXPECT_EQ(sc->sc_bslot_span, want[id + 1]) << (id + 1) << " slots";
    }
    // Every beacon buffer is held: no ninth slot, no ninth buffer.
    EXPECT_EQ(sc->sc_bbuf_free, nullptr);
}

TEST_F(BeaconSlotTest, AVapDownBeforeItsBeaconStopStillGivesTheSlotBack)
{
    ap_up(0);
    ap_up(1);
    ASSERT_EQ(ops->vap_down(sc, 0, 0), 0);
    ASSERT_EQ(ops->vap_beacon_stop(sc, 0), 0);
    EXPECT_EQ(slots(), (std::vector<ULONG>{1}));
    // A new vap in the same place beacons from a slot of its own.
    ASSERT_EQ(ops->vap_detach(sc, 0), 0);
    ap_up(0);
    EXPECT_EQ(slots(), (std::vector<ULONG>{1, 0}));
}

TEST_F(BeaconSlotTest, DetachingABeaconingVapGivesItsSlotAndBufferBack)
{
    ap_up(0);
    ap_up(1);
    const int before = completed;
    ASSERT_EQ(ops->vap_detach(sc, 0), 0);
    EXPECT_EQ(slots(), (std::vector<ULONG>{1}));
    EXPECT_EQ(completed, before + 1) << "its beacon frame goes back to the upper MAC";
    ULONG free_bufs = 0;
    for (wyn_buf *b = sc->sc_bbuf_free; b && free_bufs <= WYN_BEACON_BUFS; b = b->bf_next)
        ++free_bufs;
    EXPECT_EQ(free_bufs, WYN_BEACON_BUFS - 1);
}

TEST(BeaconTbtt, NextTbttKeepsFiveMillisecondsAhead)
{
    struct {
        ULONGLONG tsf;
        ULONG interval;
        ULONG next;
    } cases[] = {
        {0, 100, 100},
        {100000, 100, 200},           // 2.4 ms before the boundary: one more interval
        {102400 * 5 + 10, 100, 600},
        {102400 * 5 - 5000, 100, 500}, // exactly 5 ms: this boundary
        {250 * 1024, 100, 300},
        {0, 0, 100},                   // no interval: the default one, never a division by zero
    };
    for (auto &c : cases)
        EXPECT_EQ(wyn_next_tbtt(c.tsf, c.interval), c.next) << c.tsf << " / " << c.interval;
}

TEST_F(BeaconSlotTest, StationTimerRecordFromTheTimingRecord)
{
    struct {
        USHORT listen, dtim, bmiss_time;
        UCHAR up_window;
        ULONG sleep, threshold;
    } cases[] = {
        {0, 1, 1000, 0, 100, 10}, // listen 0: one interval
        {0, 3, 1000, 0, 194, 10}, // two multiples of 97
        {2, 3, 1000, 1, 194, 10}, // first 30 s after vap up: one interval too
        {0, 1, 3000, 0, 100, 15}, // threshold limited to 15
        {3, 1, 1000, 0, 300, 15}, // sleep over one interval: listen x 5
    };
    for (auto &c : cases) {
        sta.clear();
        wyn_beacon_cfg rec{100, c.listen, c.dtim, c.bmiss_time, 0, 200ull * 1024};
        sc->sc_up_beacon_pending = c.up_window;
        ULONG next = wyn_sta_beacon_timers(sc, &rec, 100, 250ull * 1024);
        ASSERT_EQ(sta.size(), 1u);
        const wyn_hal_sta_beacon_state &bs = sta[0];
        EXPECT_EQ(next, 300u);
        EXPECT_EQ(bs.next_tbtt, 300u);
        EXPECT_EQ(bs.dtim_period, c.dtim * 100u);
        EXPECT_EQ(bs.sleep_duration, c.sleep) << c.listen << "/" << c.dtim;
        EXPECT_EQ(bs.bmiss_threshold, c.threshold) << c.listen << "/" << c.dtim;
        EXPECT_EQ(bs.reg_813c, 16960u);
        EXPECT_TRUE(sc->sc_imask & WYN_INT_BMISS);
    }
    sc->sc_up_beacon_pending = 0;

    // An upper MAC reporting interval 0: the default interval, no division by zero.
    sta.clear();
    wyn_beacon_cfg zero{0, 1, 1, 1000, 0, 0};
    EXPECT_EQ(wyn_sta_beacon_timers(sc, &zero, 0, 250ull * 1024), 300u);
    ASSERT_EQ(sta.size(), 1u);
    EXPECT_EQ(sta[0].bmiss_threshold, 10u);
}

TEST_F(BeaconSlotTest, TheFirstStationOwnsTheStationTimers)
{
    sc->sc_opmode = 1;
    sta_up(0);
    ASSERT_EQ(slots(), (std::vector<ULONG>{0}));
    const size_t programmed = sta.size();
    EXPECT_GE(programmed, 1u);
    sta_up(1);
    EXPECT_EQ(slots(), (std::vector<ULONG>{0})) << "a second station leaves slot 0 to the first";
    EXPECT_EQ(sta.size(), programmed) << "the owner's timers stay as they are";
    EXPECT_EQ(wyn_dev_vap_of(sc, 1)->av_bslot, -1);
}

TEST_F(BeaconSlotTest, AccessPointTimersResetTheTsfOnTheFirstInterval)
{
    ap_up(0);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].next, 800u);
    EXPECT_EQ(inits[0].period, 800u | 0x800000 | 0x1000000);
    EXPECT_TRUE(sc->sc_imask & WYN_INT_SWBA);
    // The chip's beacon period register in microseconds.
    EXPECT_EQ(sim_chip_read(chip, 0x8220), 102400u);
    // Re-applied after a reset: the next TBTT from the TSF, no TSF reset.
    inits.clear();
    plat_clock_advance_ms(1000);
    wyn_beacon_config(sc, 2, 255);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].period & 0x1000000, 0u);
    EXPECT_EQ(inits[0].period & 0x7ffff, 800u);
}

} // namespace
