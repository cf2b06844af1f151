// Hardware-layer reset tests: an attached chip with its channel list, reset
// onto channels by frequency and flags, and a watch on register reads that
// arrive while a write batch is open.
#pragma once
#include <functional>
#include <string>
#include "hal_fixture.h"

class HalResetTest : public HalTest {
protected:
    // Channel flags of the usual channel kinds.
    static constexpr ULONG G_HT20 = WH_CHAN_2GHZ | WH_CHAN_HT20;
    static constexpr ULONG G_OFDM = WH_CHAN_2GHZ | WH_CHAN_OFDM;
    static constexpr ULONG G_CCK = WH_CHAN_2GHZ | WH_CHAN_CCK;
    static constexpr ULONG A_OFDM = WH_CHAN_5GHZ | WH_CHAN_OFDM;
    static constexpr ULONG A_HT20 = WH_CHAN_5GHZ | WH_CHAN_HT20;

    // A chip attached with its channel list built, register log cleared.
    void ready(ULONG version = 128, ULONG rev = 1, sim_eeprom_opts opts = {})
    {
        up(version, rev, opts);
        std::vector<wyn_hal_chan_entry> chans(WH_MAX_CHANNELS);
        std::vector<UCHAR> classes(64);
        ULONG n = 0, nclasses = 0;
        ASSERT_EQ(wyn_hal_init_channels(h, chans.data(), WH_MAX_CHANNELS, &n, classes.data(), classes.size(),
                                        &nclasses, 0, ~0u, 0, 0),
                  1);
        ASSERT_GT(n, 0u);
        watch();
        sim_chip_clear_log(chip);
    }

    // Resets onto a channel; the status word starts as 0xdead so that an
    // untouched word shows.
    BOOLEAN reset(USHORT freq, ULONG flags, bool chan_change = false, ULONG opmode = 1, UCHAR tx = 1, UCHAR rx = 1)
    {
        chan = wyn_hal_channel{freq, flags, 0};
        status = 0xdead;
        return wh_reset(h, opmode, &chan, 0, tx, rx, 0, chan_change, &status, 0);
    }

    wyn_hal_reg_channel *record(USHORT freq, ULONG flags)
    {
        wyn_hal_channel c{freq, flags, 0};
        return wyn_hal_checkchannel(h, &c);
    }

    // Register reads made while the handle's write batch was open.
    static ULONG &reads_in_batch()
    {
        static ULONG n = 0;
        return n;
    }
    static wyn_hal *&watched()
    {
        static wyn_hal *w = nullptr;
        return w;
    }
    // Work that lands in the middle of an operation: run once, at the first
    // read of a register after it was set.
    static std::function<void()> &at_read_fn()
    {
        static std::function<void()> f;
        return f;
    }
    static ULONG &at_read_reg()
    {
        static ULONG r = 0;
        return r;
    }
    void at_read(ULONG reg, std::function<void()> f)
    {
        at_read_reg() = reg;
        at_read_fn() = std::move(f);
    }
    static int watch_cmd(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
    {
        if (id == 23 && watched() && watched()->buffered_write)
            reads_in_batch()++;
        if (id == 23 && len == 4 && at_read_fn()) {
            ULONG a = (ULONG(data[0]) << 24) | (ULONG(data[1]) << 16) | (ULONG(data[2]) << 8) | data[3];
            if (a == at_read_reg()) {
                std::function<void()> f = std::move(at_read_fn());
                at_read_fn() = nullptr;
                f();
            }
        }
        return hal_chip_link::cmd(wmi, id, data, len, resp, resp_len);
    }
    // Rebuilds the channel list with another mode selection; TRUE when built.
    int rebuild_channels(ULONG mode_select)
    {
        std::vector<wyn_hal_chan_entry> chans(WH_MAX_CHANNELS);
        std::vector<UCHAR> classes(64);
        ULONG n = 0, nclasses = 0;
        return wyn_hal_init_channels(h, chans.data(), WH_MAX_CHANNELS, &n, classes.data(), classes.size(), &nclasses,
                                     0, mode_select, 0, 0);
    }
    void watch()
    {
        watched() = h;
        reads_in_batch() = 0;
        static const wyn_hal_wmi_if wif = {&watch_cmd, &hal_chip_link::write, &hal_chip_link::write,
                                           &hal_chip_link::flush};
        wyn_hal_set_wmi_if(&wif);
    }
    void TearDown() override
    {
        watched() = nullptr;
        at_read_fn() = nullptr;
        HalTest::TearDown();
    }

    // The last value written to a register, or `none`.
    ULONG last_written(ULONG reg, ULONG none = 0xdeadbeef)
    {
        std::vector<ULONG> v = values_written(reg);
        return v.empty() ? none : v.back();
    }

    wyn_hal_channel chan{};
    ULONG status = 0;
};
