// A legacy-family chip of each RF back end, attached with the EEPROM map
// kind its power tables read and its channel list built, for the reset,
// calibration and noise-immunity tests.
#pragma once
#include <vector>
#include "tessel_fixture.h"

constexpr ULONG CH_11B = WH_CHAN_2GHZ | WH_CHAN_CCK;
constexpr ULONG CH_11G = WH_CHAN_2GHZ | WH_CHAN_OFDM;
constexpr ULONG CH_11A = WH_CHAN_5GHZ | WH_CHAN_OFDM;

struct backend_chip {
    ULONG backend;
    ULONG mac_version, mac_rev, radio5;
    int map_kind;
    USHORT ee_version;
    bool has_11a; // the radio programs 5 GHz channels
};
inline const backend_chip kChips[] = {
    {1, 7, 2, 0x51, 2, 0x5003, false}, {2, 5, 3, 0x21, 0, 0x4003, true}, {3, 5, 3, 0x36, 1, 0x4003, true},
    {4, 9, 1, 0x62, 2, 0x5003, true},  {5, 14, 1, 0xa2, 2, 0x5003, false},
};
inline const backend_chip &chip_of(ULONG backend) { return kChips[backend - 1]; }

class TesselChipTest : public TesselTest {
protected:
    void up_backend(const backend_chip &b, const sim_tessel_ee_opts &base = {})
    {
        sim_tessel_config cc;
        cc.mac_version = b.mac_version;
        cc.mac_rev = b.mac_rev;
        cc.radio5_rev = b.radio5;
        sim_tessel_ee_opts o = base;
        o.map_kind = b.map_kind;
        o.version = b.ee_version;
        o.a = b.has_11a;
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
        ULONG st = status ? *status : 0;
        BOOLEAN ok = wh_tessel_reset(h, opmode, &c, 0, 1, 1, 0, chan_change, &st, 0);
        if (status)
            *status = st;
        last = c;
        return ok;
    }
    // The record of a listed channel (valid while the list stands).
    wyn_hal_reg_channel *record(USHORT freq, ULONG flags)
    {
        wyn_hal_channel c{freq, flags, 0};
        return wyn_hal_checkchannel(h, &c);
    }
    std::vector<wyn_hal_chan_entry> chans;
    wyn_hal_channel last{};
};
