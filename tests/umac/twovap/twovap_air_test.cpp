// Two station vaps joined to two access points on channels 1 and 6 share
// the radio by the resource manager's schedule, with data both ways on
// both links at once.
#include <atomic>
#include "twovap_fixture.h"

namespace twovap_air_test {

size_t twovap_alternations(const std::vector<sim_chip_tune> &t)
{
    size_t n = 0;
    for (size_t i = 1; i < t.size(); ++i)
        n += t[i].mhz != t[i - 1].mhz;
    return n;
}

// The radio's turns since t0: only the two channels, each stay a slot of
// the calculation (one beacon interval each, the two taking turns) within
// one slot for the middle stay (link windows of a vap that missed beacons
// lengthen some), none past the schedule's window; before the radio leaves
// a vap's channel the vap's last frame there is a null frame with PM=1,
// back on it its first frame has PM=0; with own_channel_only, nothing of
// it goes out on the other channel (what the lower MAC still had in flight
// at a switch can, today: that check waits with the data test).
void twovap_check_turns(TwoVapTest &t, const std::vector<sim_chip_tune> &tunes, ULONGLONG t0, ULONG slot,
                        bool own_channel_only)
{
    ASSERT_GE(twovap_alternations(tunes), 6u);
    for (const sim_chip_tune &x : tunes)
        EXPECT_TRUE(x.mhz == t.freq_of(t.a) || x.mhz == t.freq_of(t.b)) << x.mhz;
    std::vector<ULONGLONG> stays;
    for (size_t i = 1; i < tunes.size(); ++i)
        stays.push_back(tunes[i].at_us - tunes[i - 1].at_us);
    std::sort(stays.begin(), stays.end());
    const ULONGLONG middle = stays[stays.size() / 2];
    EXPECT_LE(middle, 2ull * slot) << "middle stay of " << stays.size();
    EXPECT_GE(middle, slot / 2) << "middle stay of " << stays.size();
    EXPECT_LE(stays.back(), static_cast<ULONGLONG>(IEEE80211_RESMGR_OC_WINDOW_US));
    for (TwoVapTest::link *l : {&t.a, &t.b}) {
        SCOPED_TRACE(std::string(1, l->tag));
        const std::vector<TwoVapTest::air_own> own = t.frames_of(*l);
        for (const TwoVapTest::air_own &f : own)
            if (own_channel_only && f.at >= t0) {
                EXPECT_EQ(f.freq, t.freq_of(*l)) << "frame " << std::hex << int(f.fc0) << std::dec << " at " << f.at - t0;
            }
        size_t leaves = 0;
        for (size_t i = 1; i < tunes.size(); ++i) {
            const ULONGLONG at = tunes[i].at_us;
            if (tunes[i - 1].mhz == t.freq_of(*l) && tunes[i].mhz != t.freq_of(*l)) {
                const TwoVapTest::air_own *last = nullptr;
                for (const TwoVapTest::air_own &f : own)
                    if (f.at <= at)
                        last = &f;
                ASSERT_NE(last, nullptr);
                EXPECT_TRUE((last->fc0 == 0x48 || last->fc0 == 0xC8) && last->pm)
                    << "left at " << at - t0 << " after frame " << std::hex << int(last->fc0) << std::dec << " pm "
                    << last->pm << " at " << last->at - t0;
                ++leaves;
            } else if (tunes[i].mhz == t.freq_of(*l)) {
                for (const TwoVapTest::air_own &f : own)
                    if (f.at >= at) {
                        EXPECT_FALSE(f.pm) << "back at " << at - t0 << ", first frame at " << f.at - t0;
                        break;
                    }
            }
        }
        EXPECT_GE(leaves, 3u);
    }
}

// Both stations joined through MLME, one on each channel: the second
// vap's start turns multi-channel operation on; once its start window has
// passed, the radio takes turns by the presence slots (a beacon heard
// without a miss before it does not restart the schedule), and each
// station tells its access point when it leaves and comes back.
TEST_F(TwoVapTest, JoinedStationsTakeTurnsOnTheRadio)
{
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    EXPECT_TRUE(ieee80211_resmgr_is_multichan_mode(rm));
    sim_chip_clear_tunes(s.chip);
    const ULONGLONG t0 = plat_clock_now_us();
    ASSERT_TRUE(wait_for([&] { return twovap_alternations(sim_chip_tunes(s.chip)) >= 8; }))
        << "the radio stays on one channel\n" << state(a) << state(b) << sched_dump();
    EXPECT_EQ(req_of(b, 0)->status, static_cast<ULONG>(IEEE80211_RESMGR_OC_REQ_FINISHED)) << "B's start window";
    const ULONG slot = req_of(a, 1)->interval;
    EXPECT_EQ(slot, 102400u);
    EXPECT_EQ(req_of(b, 1)->interval, slot);
    twovap_check_turns(*this, sim_chip_tunes(s.chip), t0, slot, false);
}

// Data both ways on both links while the radio takes turns: each frame
// given to its vap while the radio serves the other channel is held in the
// vap's queue until its turn, reaches its own access point once, in order,
// on its channel, and the echo comes back to its own vap.
TEST_F(TwoVapTest, BothLinksCarryDataWhileTheRadioTakesTurns)
{
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    EXPECT_TRUE(ieee80211_resmgr_is_multichan_mode(rm));
    sim_chip_clear_tunes(s.chip);
    // The start windows pass; the schedule takes over.
    ASSERT_TRUE(wait_for([&] { return twovap_alternations(sim_chip_tunes(s.chip)) >= 4; }))
        << "the radio stays on one channel\n" << state(a) << state(b) << sched_dump();
    sim_chip_clear_tunes(s.chip);
    const ULONGLONG t0 = plat_clock_now_us();
    // Each frame is given to its vap while the radio serves the other
    // channel: the vap's queue holds it until the vap's turn comes back,
    // and the access point's echo waits for the station's return.
    constexpr USHORT kFrames = 24;
    for (USHORT i = 0; i < kFrames; ++i)
        for (link *l : {&a, &b}) {
            ASSERT_TRUE(wait_for([&] { return away(*l); })) << i << state(a) << state(b);
            ASSERT_TRUE(send(*l, i)) << i << state(a) << state(b);
        }
    EXPECT_TRUE(wait_for([&] { return a.count_received() >= kFrames && b.count_received() >= kFrames; }))
        << state(a) << state(b) << sched_dump();
    const std::vector<sim_chip_tune> tunes = sim_chip_tunes(s.chip);
    std::vector<USHORT> expect(kFrames);
    for (USHORT i = 0; i < kFrames; ++i)
        expect[i] = i;
    for (link *l : {&a, &b}) {
        SCOPED_TRACE(std::string(1, l->tag));
        // Each AP heard its own station's frames, each once, in order, on its channel.
        std::vector<USHORT> heard;
        int seq_of[16];
        std::fill(std::begin(seq_of), std::end(seq_of), -1);
        for (const air_data &d : data_to(*l)) {
            heard.push_back(d.number);
            // Sequence numbers of a TID follow one another.
            if (seq_of[d.tid & 15] >= 0) {
                EXPECT_EQ(d.seq, (seq_of[d.tid & 15] + 1) & 0xFFF) << "TID " << int(d.tid);
            }
            seq_of[d.tid & 15] = d.seq;
            EXPECT_EQ(d.tag, l->tag);
            EXPECT_EQ(0, std::memcmp(d.ta, l->vap->vap_myaddr, 6));
            EXPECT_EQ(d.freq, freq_of(*l)) << "frame " << d.number << " at " << d.at - t0;
        }
        EXPECT_EQ(heard, expect);
        EXPECT_EQ(l->take_received(), expect) << "echoes";
        EXPECT_EQ(l->refused, 0u);
    }
    twovap_check_turns(*this, tunes, t0, req_of(a, 1)->interval, true);
    for (link *l : {&a, &b}) {
        SCOPED_TRACE(std::string(1, l->tag));
        // The access point held what came for the absent station and gave
        // it all back; it holds nothing now.
        const sim_ap_stats st = sim_ap_get_stats(l->ap);
        EXPECT_EQ(st.ps_delivered + st.ps_polled, st.ps_held);
        EXPECT_EQ(sim_ap_ps_held(l->ap, l->vap->vap_myaddr), 0u);
        std::lock_guard<std::mutex> g(l->lock);
        EXPECT_TRUE(l->foreign.empty()) << "the other link's frames reached this vap";
    }
}

} // namespace twovap_air_test

namespace twovap_air_test {

// The adapter halts while frames wait in a station's power-save queue (its
// vap paused, as for the other channel's turn): the halt releases them while
// what they use exists (the fixture's tear-down checks that no block is
// left; the sanitizer that none is used after its release).
TEST_F(TwoVapTest, HaltWithFramesHeldInAPowerSaveQueue)
{
    ASSERT_TRUE(connect(a));
    // The pause returns what NDIS gave; frames of the driver's own still
    // reach the queue after it.
    wyn_road_pause(&s);
    ASSERT_EQ(ieee80211_vap_pause(a.vap), 0);
    ASSERT_TRUE(wait_for([&] { return ieee80211_node_is_paused(a.vap->vap_bss) != 0; })) << state(a);
    for (USHORT i = 0; i < 3; ++i)
        ASSERT_TRUE(send(a, i));
    ieee80211_node_saveq_info q{};
    ieee80211_node_saveq_get_info(a.vap->vap_bss, &q);
    EXPECT_EQ(q.data_count, 3u) << state(a);
}


// A chip reset that fails once, when the radio is to move to a given
// frequency from another one, before it touches the chip. A reset asked
// for the channel the radio is already on is left alone: under load the
// radio can be there already, and failing that one tests nothing.
struct retune_failure {
    using reset_fn = BOOLEAN (*)(wyn_hal *, ULONG, wyn_hal_channel *, ULONG, UCHAR, UCHAR, ULONG, BOOLEAN, ULONG *,
                                 ULONG);
    static inline reset_fn real = nullptr;
    static inline std::atomic<USHORT> freq{0};
    static inline std::atomic<ULONGLONG> failed_at{0};
    static inline sim_chip *chip = nullptr;
    static BOOLEAN reset(wyn_hal *h, ULONG opmode, wyn_hal_channel *c, ULONG macmode, UCHAR tx, UCHAR rx, ULONG ext,
                         BOOLEAN fast, ULONG *status, ULONG scanning)
    {
        USHORT want = freq.load();
        if (want && c && c->freq == want && sim_chip_channel(chip) != want &&
            freq.compare_exchange_strong(want, 0)) {
            failed_at = plat_clock_now_us();
            *status = 3;
            return FALSE;
        }
        return real(h, opmode, c, macmode, tx, rx, ext, fast, status, scanning);
    }
};

static std::string tunes_since(ULONGLONG t0)
{
    std::string o = "\ntunes:";
    for (const sim_chip_tune &t : sim_chip_tunes(retune_failure::chip))
        o.append(1, ' ').append(std::to_string(t.mhz)).append(1, '@').append(
            std::to_string(static_cast<long long>(t.at_us - t0)));
    return o;
}

// The retune to B's channel fails once: the radio stays on A's channel and
// B is not woken there (it would tell its access point it is back, on the
// wrong channel); B's next turn moves the radio and the turns go on.
TEST_F(TwoVapTest, FailedRetuneWakesNoVapOnAChannelTheRadioDidNotReach)
{
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(ieee80211_resmgr_is_multichan_mode(rm));
    sim_chip_clear_tunes(s.chip);
    ASSERT_TRUE(wait_for([&] { return twovap_alternations(sim_chip_tunes(s.chip)) >= 2; }))
        << "the radio stays on one channel\n" << state(a) << state(b);
    wyn_hal *hal = reinterpret_cast<wyn_hw_device *>(ic)->sc_dev->sc_hal;
    retune_failure::real = reinterpret_cast<retune_failure::reset_fn>(hal->ops.wh_reset);
    retune_failure::failed_at = 0;
    retune_failure::chip = s.chip;
    hal->ops.wh_reset = reinterpret_cast<wh_slot_fn>(&retune_failure::reset);
    retune_failure::freq = freq_of(b);
    const bool failed = wait_for([&] { return retune_failure::freq.load() == 0; });
    const ULONGLONG t0 = retune_failure::failed_at;
    // B's later turns are carried out: the radio arrives on B's channel
    // twice more (a chip reset on a channel writes its word again: not an
    // arrival).
    const bool later = failed && wait_for([&] {
        const std::vector<sim_chip_tune> t = sim_chip_tunes(s.chip);
        size_t n = 0;
        for (size_t i = 1; i < t.size(); ++i)
            n += t[i].at_us > t0 && t[i].mhz == freq_of(b) && t[i - 1].mhz != freq_of(b);
        return n >= 2;
    });
    hal->ops.wh_reset = reinterpret_cast<wh_slot_fn>(retune_failure::real);
    ASSERT_TRUE(failed) << "no retune to B's channel\n" << state(a) << state(b);
    ASSERT_TRUE(later) << "B's channel is never reached again\n" << state(a) << state(b) << sched_dump();
    ULONGLONG back = ~0ull;
    for (const sim_chip_tune &t : sim_chip_tunes(s.chip))
        if (t.at_us > t0 && t.mhz == freq_of(b)) {
            back = t.at_us;
            break;
        }
    // Until the radio reaches B's channel, B sends no data frame (a null
    // frame telling its access point it is back, or data) on another
    // channel. Its link monitor may probe for the access point it misses:
    // on a loaded machine the clock can run past its first missed period.
    for (const air_own &f : frames_of(b))
        if (f.at >= t0 && f.at < back && f.freq != freq_of(b) && (f.fc0 & 0x0C) == 0x08)
            ADD_FAILURE() << "B sent " << std::hex << int(f.fc0) << std::dec << " on " << f.freq << " at "
                          << f.at - t0 << tunes_since(t0);
    // No retune was skipped: the radio really went back and forth.
    EXPECT_GE(twovap_alternations(sim_chip_tunes(s.chip)), 4u);
}

} // namespace twovap_air_test
