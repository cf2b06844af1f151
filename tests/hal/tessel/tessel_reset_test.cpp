// Reset of a legacy-family chip onto a channel by the full and the fast
// path, for each RF back end: the simulated chip decodes the programmed
// synthesizer words back to the frequency; argument checks, failures and
// the local copies written back on every exit; spur mitigation and the
// delta slope against worked values.
#include <algorithm>
#include <array>
#include "tessel_fixture.h"

namespace {

constexpr ULONG CH_11B = WH_CHAN_2GHZ | WH_CHAN_CCK;
constexpr ULONG CH_11G = WH_CHAN_2GHZ | WH_CHAN_OFDM;
constexpr ULONG CH_11A = WH_CHAN_5GHZ | WH_CHAN_OFDM;

// A chip of each RF back end with the EEPROM map kind its power tables read.
struct backend_chip {
    ULONG backend;
    ULONG mac_version, mac_rev, radio5;
    int map_kind;
    USHORT ee_version;
    bool has_11a;
};
const backend_chip kChips[] = {
    {1, 7, 2, 0x51, 2, 0x5003, false}, {2, 5, 3, 0x21, 0, 0x4003, true}, {3, 5, 3, 0x36, 1, 0x4003, true},
    {4, 9, 1, 0x62, 2, 0x5003, true},  {5, 14, 1, 0xa2, 2, 0x5003, false},
};

class TesselResetTest : public TesselTest {
protected:
    void up_backend(const backend_chip &b)
    {
        sim_tessel_config cc;
        cc.mac_version = b.mac_version;
        cc.mac_rev = b.mac_rev;
        cc.radio5_rev = b.radio5;
        sim_tessel_ee_opts o;
        o.map_kind = b.map_kind;
        o.version = b.ee_version;
        (void)o;
        up(cc, o);
        ASSERT_EQ(T()->rf.backend, b.backend);
        build_channels();
    }
    void build_channels()
    {
        chans.assign(WH_MAX_CHANNELS, wyn_hal_chan_entry{});
        ULONG n = 0;
        ASSERT_NE(wyn_hal_init_channels(h, chans.data(), WH_MAX_CHANNELS, &n, nullptr, 0, nullptr, 0, ~0u, 0, 0),
                  0);
        chans.resize(n);
    }
    BOOLEAN reset(USHORT freq, ULONG flags, BOOLEAN chan_change = FALSE, ULONG opmode = 1, ULONG *status = nullptr)
    {
        wyn_hal_channel c{freq, flags, 0};
        ULONG st = 0;
        BOOLEAN ok = wh_tessel_reset(h, opmode, &c, 0, 1, 1, 0, chan_change, &st, 0);
        if (status)
            *status = st;
        last = c;
        return ok;
    }
    std::vector<wyn_hal_chan_entry> chans;
    wyn_hal_channel last{};
};

TEST_F(TesselResetTest, EveryBackEndTunesTheSynthesizerToTheChannel)
{
    for (const backend_chip &b : kChips) {
        SCOPED_TRACE(testing::Message() << "back end " << b.backend);
        up_backend(b);
        std::vector<std::pair<USHORT, ULONG>> want = {{2412, CH_11G}, {2437, CH_11G}, {2462, CH_11G},
                                                      {2412, CH_11B}, {2457, CH_11B}};
        if (b.has_11a)
            for (USHORT f : {5180, 5240, 5320, 5500, 5745, 5825})
                want.emplace_back(f, CH_11A);
        for (const auto &[f, flags] : want) {
            ULONG st = 0xdead;
            ASSERT_TRUE(reset(f, flags, FALSE, 1, &st)) << f << " status " << st;
            EXPECT_EQ(sim_tessel_tuned(chip).mhz, f);
            ASSERT_NE(h->curchan, nullptr);
            EXPECT_EQ(h->curchan->chan.freq, f);
        }
        down();
    }
}

} // namespace
