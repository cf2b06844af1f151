// Channel awareness on the air: with a tuner the adapter hears the access
// point only when tuned to its channel and the access point hears the
// adapter only on its own channel; without one (as every older test runs)
// everyone hears everything. The access point follows its own moves.
#include "tests/sim/ap/sim_ap_fixture.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_chan.h"

namespace {

class SimApChannelTest : public SimApTest {
protected:
    static USHORT tuned(void *ctx) { return *static_cast<USHORT *>(ctx); }
    std::vector<UCHAR> probe() { return mgmt(0x40, kBcast, kBcast, join({elem(0, {}), rates_ie()})); }
    USHORT freq = 0;
};

TEST_F(SimApChannelTest, TunedAwayHearsNothingAndIsNotHeard)
{
    sim_ap_config c;
    c.channel = 6;
    make(c);
    sim_air_set_tuner(air, &SimApChannelTest::tuned, &freq);
    struct row {
        const char *name;
        USHORT freq;
        bool heard;
    };
    const row rows[] = {{"channel 6", 2437, true},
                        {"channel 1", 2412, false},
                        {"channel 7 (adjacent)", 2442, false},
                        {"5 GHz channel 36", 5180, false},
                        {"never tuned", 0, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        freq = r.freq;
        take();
        const ULONG before = sim_ap_get_stats(ap).mgmt_heard[4];
        sim_ap_beacon(ap);
        EXPECT_EQ(take().size(), r.heard ? 1u : 0u) << "the adapter hears the beacon";
        send(probe());
        EXPECT_EQ(sim_ap_get_stats(ap).mgmt_heard[4] - before, r.heard ? 1u : 0u) << "the AP hears the probe";
        EXPECT_EQ(take().size(), r.heard ? 1u : 0u) << "the probe response";
        EXPECT_EQ(sim_air_frames(air).back().freq, r.heard ? 2437 : r.freq);
    }
}

TEST_F(SimApChannelTest, WithoutATunerEveryoneHearsEverything)
{
    sim_ap_config c;
    c.channel = 11;
    make(c);
    sim_ap_beacon(ap);
    send(probe());
    EXPECT_EQ(take().size(), 2u);
    EXPECT_EQ(sim_ap_get_stats(ap).probes, 1u);
}

TEST_F(SimApChannelTest, AccessPointIsHeardOnItsNewChannelAfterASwitch)
{
    sim_ap_config c;
    c.channel = 1;
    make(c);
    sim_air_set_tuner(air, &SimApChannelTest::tuned, &freq);
    freq = 2412;
    sim_ap_csa csa;
    csa.new_channel = 11;
    csa.count = 1;
    sim_ap_announce_switch(ap, csa);
    sim_ap_beacon(ap); // count 1, still on channel 1
    EXPECT_EQ(take().size(), 1u);
    sim_ap_beacon(ap); // moves
    EXPECT_TRUE(take().empty());
    freq = 2462;
    sim_ap_beacon(ap);
    EXPECT_EQ(take().size(), 1u);
    sim_ap_move(ap, 36);
    sim_ap_beacon(ap);
    EXPECT_TRUE(take().empty()) << "channel 36 of 2.4 GHz numbering is not 2462";
    EXPECT_EQ(sim_ap_freq(36, true), 5180);
    EXPECT_EQ(sim_ap_freq(14, false), 2484);
}

// The chip's synthesiser decides what the adapter hears.
TEST_F(SimApChannelTest, FollowingTheChipHearsOnlyItsTunedChannel)
{
    sim_ap_config c;
    c.channel = 6;
    make(c);
    sim_chip *chip = sim_chip_create(sim_chip_config{});
    sim_air_follow_chip(air, chip);
    // 2.4 GHz synthesiser word: band bit and the frequency in 15/65536 MHz steps.
    auto tune = [&](ULONG mhz) { sim_chip_set_reg(chip, 0x9874, 1u << 29 | (mhz * 0x10000 / 15)); };
    tune(2437);
    ASSERT_EQ(sim_chip_channel(chip), 2437);
    sim_ap_beacon(ap);
    EXPECT_EQ(take().size(), 1u);
    tune(2412);
    ASSERT_EQ(sim_chip_channel(chip), 2412);
    sim_ap_beacon(ap);
    EXPECT_TRUE(take().empty());
    sim_air_follow_chip(air, nullptr);
    sim_ap_beacon(ap);
    EXPECT_EQ(take().size(), 1u);
    sim_chip_destroy(chip);
}

} // namespace
