// Fuzz target: attach and reset of the hardware layer over a simulated chip
// whose calibration EEPROM comes from the input, then the operations that
// read the image again (calibration, transmit power, spurs, noise floor):
//   [chip][revision][tx mask][rx mask]
//   [n][n x (byte offset be16, value)]      image bytes, checksummed after
//   [n][n x (word be16, value be16)]        EEPROM words set raw, after the checksum
//   [n][n x reset]                          reset: [selector][chan-change] and, when
//                                           the selector's top bit is set,
//                                           [frequency be16][flags be32]; else the
//                                           selector picks a listed channel
//   [n][n x (operation, argument be16)]     operations on the reset chip
// Register accesses are answered inline; nothing waits.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_eeprom_gen.h"
#include "support/fuzz_chip_link.h"
#include "support/fuzz_input.h"

namespace {

const ULONG kVersions[] = {128, 64, 13, 12, 192, 320, 384, 128};

void run_op(wyn_hal *h, wyn_hal_channel *chan, UCHAR op, USHORT arg)
{
    switch (op % 9) {
    case 0: {
        BOOLEAN done;
        ULONG word = 1;
        wh_calibrate(h, chan, static_cast<UCHAR>(arg & 7), arg >> 15, &done, 0, &word);
        break;
    }
    case 1:
        wh_set_tx_power_limit(h, arg & 0xff, arg >> 8, 0);
        break;
    case 2: {
        USHORT values[WH_SPUR_INFO_VALUES];
        ULONG mode;
        wh_get_spur_info(h, &mode, arg % (WH_SPUR_INFO_VALUES + 1), values);
        break;
    }
    case 3: {
        USHORT v[2] = {static_cast<USHORT>(20000 + arg % 10000), static_cast<USHORT>(50000 + arg % 10000)};
        wh_set_spur_info(h, arg & 3, 2, v);
        break;
    }
    case 4: {
        SHORT six[6];
        wh_get_chan_chain_values(h, six, chan);
        wh_nf_history_high(h);
        wh_get_nf_reading(h);
        wh_get_ctl_nf(h);
        wh_get_ext_nf(h);
        break;
    }
    case 5: {
        SHORT rates[WH_RATE_POWERS];
        auto powers = h->ee_layout == 0 ? wh_eeprom0_rate_powers
                      : h->ee_layout == 1 ? wh_eeprom1_rate_powers
                                          : wh_eeprom2_rate_powers;
        powers(h, chan, rates, arg & 0xfff0, arg & 0xf, arg >> 8, arg & 0x3f, arg & 7);
        wh_get_rate_power(h, 0, arg, arg >> 8);
        break;
    }
    case 6:
        h->opmode = 1;
        h->cfg.rssi_txpower_enable = 1;
        h->cfg.rssi_txpower_level[arg % 3] = 1;
        wh_rssi_power_adjust(h, static_cast<CHAR>(arg));
        break;
    case 7:
        wh_olpc_temp_compensate(h);
        break;
    default: {
        BOOLEAN done;
        wh_reset_cal_valid(h, chan, &done, 0);
        wh_get_rate_table(h, 1u << (arg % 17));
        break;
    }
    }
}

} // namespace

int wyn_fuzz_hal_reset(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    UCHAR chipSel = in.u8(), rev = in.u8(), txMask = in.u8(), rxMask = in.u8();

    sim_chip_config cc;
    cc.mac_version = kVersions[chipSel % 8];
    cc.mac_rev = rev & 0x0f;
    cc.host_if = !(rev & 0x10);

    sim_eeprom_opts opts;
    opts.layout = fuzz_eeprom_layout(cc.mac_version);
    opts.minor = static_cast<USHORT>(1 + (chipSel >> 3) % 22);
    ULONG imageBytes = sim_eeprom_image_bytes(opts.layout);
    for (int i = 0, n = in.u8(); i < n; ++i) {
        ULONG off = in.be16() % imageBytes;
        opts.bytes.emplace_back(off, in.u8());
    }
    std::vector<USHORT> words = sim_eeprom_build(opts);
    for (int i = 0, n = in.u8() % 16; i < n; ++i) {
        ULONG w = in.be16() % SIM_EEPROM_WORDS;
        words[w] = in.be16();
    }

    plat_clock_use_virtual(true);
    sim_chip *chip = sim_chip_create(cc);
    fuzz_chip_link link;
    link.eeprom = words.data();
    link.eeprom_words = static_cast<ULONG>(words.size());
    link.attach(chip);

    fuzz_hal_env env;
    env.cfg.short_retry = 7;
    env.cfg.long_retry = 4;
    env.cfg.fast_clock_enable = chipSel & 0x40;
    wyn_hal *h = env.attach(0x23);
    if (h) {
        h->cfg.desc_tpc = rev >> 7;
        std::vector<wyn_hal_chan_entry> chans(WH_MAX_CHANNELS);
        ULONG n = 0;
        wyn_hal_init_channels(h, chans.data(), WH_MAX_CHANNELS, &n, nullptr, 0, nullptr, 0, ~0u, 0, 0);
        wyn_hal_channel chan{2412, WH_CHAN_2GHZ | WH_CHAN_HT20, 0};
        for (int i = 0, resets = in.u8() % 4; i < resets; ++i) {
            UCHAR sel = in.u8();
            BOOLEAN change = in.u8() & 1;
            if (sel & 0x80) {
                chan.freq = in.be16();
                chan.flags = in.be32();
            } else if (n) {
                chan.freq = chans[sel % n].freq;
                chan.flags = chans[sel % n].flags;
            }
            ULONG st = 0;
            wh_reset(h, 1, &chan, 0, txMask, rxMask, sel & 1, change, &st, 0);
        }
        for (int i = 0, ops = in.u8() % 16; i < ops; ++i) {
            UCHAR op = in.u8();
            run_op(h, &chan, op, in.be16());
        }
        wyn_hal_detach(h);
    }
    link.detach();
    sim_chip_destroy(chip);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_hal_reset(d, n); }
#endif
