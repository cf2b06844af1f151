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

namespace {

TEST_F(BeaconSlotTest, TheNextDtimStaysOnTheDtimGridWithTheLastBeaconAheadOrBehind)
{
    struct {
        const char *what;
        ULONG last_tu, tsf_tu;
        USHORT dtim_period;
        UCHAR dtim_count;
        ULONG next, next_dtim;
    } cases[] = {
        // Beacons every 100 TU; the beacon at last_tu carried dtim_count.
        {"behind: 150 count 1, DTIMs at 250, 550", 150, 250, 3, 1, 350, 550},
        {"behind: 150 count 2, DTIM at 350", 150, 160, 3, 2, 250, 350},
        {"behind: the next TBTT is a DTIM, the one after is taken", 150, 250, 3, 2, 350, 650},
        {"behind: DTIM every beacon", 150, 250, 1, 0, 350, 450},
        {"ahead: 350 count 1, DTIM at 450", 350, 250, 3, 1, 250, 450},
        {"ahead: 350 count 2, DTIMs at 250, 550", 350, 250, 3, 2, 250, 550},
        {"ahead: 450 count 0, DTIM at 450", 450, 250, 3, 0, 250, 450},
    };
    for (auto &c : cases) {
        sta.clear();
        wyn_beacon_cfg rec{100, 1, c.dtim_period, 1000, c.dtim_count, static_cast<ULONGLONG>(c.last_tu) * 1024};
        EXPECT_EQ(wyn_sta_beacon_timers(sc, &rec, 100, static_cast<ULONGLONG>(c.tsf_tu) * 1024), c.next) << c.what;
        ASSERT_EQ(sta.size(), 1u);
        EXPECT_EQ(sta[0].next_tbtt, c.next) << c.what;
        EXPECT_EQ(sta[0].next_dtim, c.next_dtim) << c.what;
        EXPECT_EQ(sta[0].dtim_period, c.dtim_period * 100u) << c.what;
    }
}

TEST_F(BeaconSlotTest, ANinthBeaconingVapIsRefusedNeverWrittenPastTheTable)
{
    for (ULONG id = 0; id < WYN_MAX_VAPS; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_nbcnvaps, 8);
    const std::vector<ULONG> before = slots();
    // A vap that beacons without a slot of its own asks for a ninth.
    wyn_dev_vap *av = wyn_dev_vap_of(sc, 7);
    const LONG kept = av->av_bslot;
    const UCHAR span = sc->sc_bslot_span;
    for (ULONG kind : {WYN_BSLOT_ASSIGN, WYN_BSLOT_PRIMARY}) {
        av->av_bslot = -1;
        plat_dbg_clear();
        wyn_bslot_update(sc, kind, 7);
        EXPECT_EQ(sc->sc_nbcnvaps, 8) << "kind " << kind;
        EXPECT_EQ(sc->sc_bslot_span, span) << "kind " << kind;
        EXPECT_EQ(av->av_bslot, -1) << "kind " << kind;
        EXPECT_EQ(slots(), before) << "kind " << kind;
        bool traced = false;
        for (auto &line : plat_dbg_texts())
            traced = traced || line.find("too many beacon vaps") != std::string::npos;
        EXPECT_TRUE(traced) << "kind " << kind;
    }
    av->av_bslot = kept;
}

TEST_F(BeaconSlotTest, TheOperatingModeWalkReleasesAStationMovedIntoAFreedSlot)
{
    // Two station vaps and an access point hold slots: station 0, the
    // access point, station 1.
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 1, 1, 0), 0);
    ASSERT_EQ(ops->vap_attach(sc, 1, &upper, 1, 1, 0), 0);
    ASSERT_EQ(ops->vap_attach(sc, 2, &upper, 6, 6, 0), 0);
    for (ULONG id : {0u, 2u, 1u})
        wyn_bslot_update(sc, WYN_BSLOT_ASSIGN, id);
    ASSERT_EQ(slots(), (std::vector<ULONG>{0, 2, 1}));
    // The device becomes an access point: no station keeps a slot, the one
    // moved into slot 0 included.
    sc->sc_opmode = 6;
    wyn_beacon_config(sc, 3, 255);
    EXPECT_EQ(slots(), (std::vector<ULONG>{2}));
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bslot, -1);
    EXPECT_EQ(wyn_dev_vap_of(sc, 1)->av_bslot, -1);
    EXPECT_EQ(wyn_dev_vap_of(sc, 2)->av_bslot, 0);
}

} // namespace

namespace {

TEST_F(BeaconSlotTest, BeaconQueueContentionByOperatingMode)
{
    // An ad hoc network's beacon queue parameters, as the queue update keeps them.
    wyn_hal_txq_info saved{};
    saved.aifs = 2;
    saved.cwmin = 15;
    saved.cwmax = 1023;
    ASSERT_EQ(wyn_txq_update(sc, sc->sc_bhalq, &saved), 0);
    // What the hardware layer is handed for the beacon queue.
    static wyn_hal_txq_info written;
    static decltype(wyn_hal_ops::wh_set_txq_props) real_set;
    real_set = sc->sc_hal->ops.wh_set_txq_props;
    sc->sc_hal->ops.wh_set_txq_props = [](wyn_hal *h, ULONG q, const wyn_hal_txq_info *qi) {
        written = *qi;
        return real_set(h, q, qi);
    };
    struct {
        ULONG opmode;
        LONG aifs, cwmin, cwmax;
    } cases[] = {{6, 1, 0, 0}, {1, 1, 0, 0}, {0, 2, 30, 1023}};
    const ULONG keep = sc->sc_opmode;
    for (auto &c : cases) {
        sc->sc_opmode = c.opmode;
        written = wyn_hal_txq_info{};
        EXPECT_EQ(wyn_beaconq_config(sc), 1);
        EXPECT_EQ(written.aifs, c.aifs) << "mode " << c.opmode;
        EXPECT_EQ(written.cwmin, c.cwmin) << "mode " << c.opmode;
        EXPECT_EQ(written.cwmax, c.cwmax) << "mode " << c.opmode;
    }
    sc->sc_opmode = keep;
    sc->sc_hal->ops.wh_set_txq_props = real_set;
}

} // namespace

namespace {

ULONGLONG beacon_slot_unread_tsf(wyn_hal *) { return WH_TSF64_READ_FAILED; }

// A TSF the chip did not answer for gives no TBTT: the beaconing modes
// start their beacons afresh rather than arm at a time made of the failure
// value, and a station keeps the timers it has.
TEST_F(BeaconSlotTest, AnUnreadTsfArmsNoTimerFromTheFailureValue)
{
    const auto real_tsf64 = sc->sc_hal->ops.wh_get_tsf64;
    {
        SCOPED_TRACE("access point re-applied");
        ap_up(0);
        inits.clear();
        sc->sc_hal->ops.wh_get_tsf64 = beacon_slot_unread_tsf;
        wyn_beacon_config(sc, 2, 255);
        sc->sc_hal->ops.wh_get_tsf64 = real_tsf64;
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].next, 800u);
        EXPECT_EQ(inits[0].period, 800u | 0x800000 | 0x1000000);
    }
    {
        SCOPED_TRACE("ad hoc from the last beacon");
        inits.clear();
        sc->sc_hal->ops.wh_get_tsf64 = beacon_slot_unread_tsf;
        wyn_beacon_timers_ibss(sc, 250, 100);
        sc->sc_hal->ops.wh_get_tsf64 = real_tsf64;
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].next, 800u);
        EXPECT_EQ(inits[0].period, 800u | 0x800000 | 0x1000000);
    }
    ops->vap_beacon_stop(sc, 0);
    ops->vap_detach(sc, 0);
    {
        SCOPED_TRACE("station re-applied");
        sc->sc_opmode = 1;
        sta_up(1);
        ASSERT_GE(sta.size(), 1u);
        const size_t programmed = sta.size();
        sc->sc_hal->ops.wh_get_tsf64 = beacon_slot_unread_tsf;
        wyn_beacon_config(sc, 2, 255);
        sc->sc_hal->ops.wh_get_tsf64 = real_tsf64;
        EXPECT_EQ(sta.size(), programmed) << "armed from the failure value";
        wyn_beacon_config(sc, 2, 255);
        EXPECT_EQ(sta.size(), programmed + 1) << "the next sync arms them";
    }
}

} // namespace
