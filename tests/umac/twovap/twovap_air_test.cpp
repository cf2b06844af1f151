// Two station vaps joined to two access points on channels 1 and 6 share
// the radio by the resource manager's schedule, with data both ways on
// both links at once.
#include "twovap_fixture.h"

namespace twovap_air_test {

size_t twovap_alternations(const std::vector<sim_chip_tune> &t)
{
    size_t n = 0;
    for (size_t i = 1; i < t.size(); ++i)
        n += t[i].mhz != t[i - 1].mhz;
    return n;
}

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
    constexpr USHORT kFrames = 40;
    constexpr ULONGLONG kEveryUs = 30000;
    for (USHORT i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(send(a, i)) << i << state(a) << state(b);
        ASSERT_TRUE(send(b, i)) << i << state(a) << state(b);
        ASSERT_TRUE(wait_for([&] { return plat_clock_now_us() >= t0 + (i + 1) * kEveryUs; }));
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
        for (const air_data &d : data_to(*l)) {
            heard.push_back(d.number);
            EXPECT_EQ(d.tag, l->tag);
            EXPECT_EQ(0, std::memcmp(d.ta, l->vap->vap_myaddr, 6));
            EXPECT_EQ(d.freq, freq_of(*l)) << "frame " << d.number << " at " << d.at - t0;
        }
        EXPECT_EQ(heard, expect);
        EXPECT_EQ(l->take_received(), expect) << "echoes";
        EXPECT_EQ(l->refused, 0u);
    }
    for (const sim_chip_tune &t : tunes)
        printf("tune %u at %llu\n", t.mhz, (unsigned long long)(t.at_us - t0));
    for (link *l : {&a, &b}) {
        for (const air_own &f : frames_of(*l))
            if (f.at >= t0)
                printf("%c fc0 %02x pm %d freq %u at %llu\n", l->tag, f.fc0, f.pm, f.freq,
                       (unsigned long long)(f.at - t0));
    }
}

} // namespace twovap_air_test
