// Fuzz target: the hardware layer's attach over a simulated chip whose
// EEPROM image and register values come from the input:
//   [chip][revision][eeprom flags][device id]
//   [n][n x (byte offset be16, value)]      image bytes, checksummed after
//   [n][n x (word be16, value be16)]        EEPROM words set raw, after the checksum
//   [n][n x (register be16, value be32, reads)]  register reads answered from the input
//   [failing read be16]                     0xffff: no read fails
//   [n][n x (operation, argument be16)]     operations run on an attached layer
// Register accesses are answered inline; nothing waits.
#include <cstddef>
#include <cstdint>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_eeprom_gen.h"
#include "support/fuzz_chip_link.h"
#include "support/fuzz_input.h"

namespace {

const ULONG kVersions[] = {128, 192, 320, 384, 64, 13, 12, 8};
const USHORT kDeviceIds[] = {0x23, 0x0b, 0x24, 0x27, 0x2e, 0x13, 0x1d, 0x1a, 0x1014, 0x77};

void run_ops(wyn_hal *h, fuzz_input &in)
{
    UCHAR mac[6];
    if (h->ops.wh_get_mac_address)
        h->ops.wh_get_mac_address(h, mac);
    int n = in.u8() % 16;
    for (int i = 0; i < n; ++i) {
        UCHAR op = in.u8();
        USHORT arg = in.be16();
        switch (op % 8) {
        case 0:
            if (h->ops.wh_eeprom_read) {
                USHORT v;
                h->ops.wh_eeprom_read(h, arg, &v);
            }
            break;
        case 1:
            if (h->ops.wh_get_wireless_modes)
                h->ops.wh_get_wireless_modes(h);
            break;
        case 2:
            if (h->ops.wh_get_band_limits) {
                USHORT lo, hi;
                h->ops.wh_get_band_limits(h, arg, &lo, &hi);
            }
            break;
        case 3:
            if (h->ops.wh_vanta_get_capability) {
                ULONG r;
                h->ops.wh_vanta_get_capability(h, arg & 0xff, arg >> 8, &r);
            }
            break;
        case 4:
            if (h->ops.wh_eeprom_get_image) {
                void *image = nullptr;
                h->ops.wh_eeprom_get_image(h, &image);
            }
            break;
        case 5:
            if (h->ops.wh_gpio_get)
                h->ops.wh_gpio_get(h, arg & 0x1f);
            break;
        case 6:
            if (h->ops.wh_is_fast_clock)
                h->ops.wh_is_fast_clock(h);
            break;
        default:
            if (h->ops.wh_set_power_mode)
                h->ops.wh_set_power_mode(h, arg & 3, 1);
            break;
        }
    }
}

} // namespace

int wyn_fuzz_hal_attach(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    UCHAR chipSel = in.u8(), rev = in.u8(), eeFlags = in.u8(), devSel = in.u8();

    sim_chip_config cc;
    cc.mac_version = kVersions[chipSel % 8];
    cc.mac_rev = rev & 0x0f;
    cc.host_if = !(rev & 0x10);
    if (rev & 0x20)
        cc.phy_rev = rev >> 6;
    if (chipSel & 0x80)
        cc.revision_raw = 0x00080000u | (ULONG(chipSel) << 8) | rev;

    sim_eeprom_opts opts;
    opts.layout = fuzz_eeprom_layout(cc.mac_version);
    if (eeFlags & 0x03)
        opts.layout = (eeFlags & 0x03) - 1;
    opts.bad_checksum = eeFlags & 0x04;
    opts.swapped = eeFlags & 0x08;
    if (eeFlags & 0x10)
        opts.magic = 0x5aa5;
    if (eeFlags & 0x20)
        opts.length = in.be16();
    ULONG imageBytes = sim_eeprom_image_bytes(opts.layout);
    for (int i = 0, n = in.u8(); i < n; ++i) {
        ULONG off = in.be16() % imageBytes;
        opts.bytes.emplace_back(off, in.u8());
    }
    std::vector<USHORT> words = sim_eeprom_build(opts);
    for (int i = 0, n = in.u8(); i < n; ++i) {
        ULONG w = in.be16() % SIM_EEPROM_WORDS;
        words[w] = in.be16();
    }

    fuzz_chip_link link;
    for (int i = 0, n = in.u8() % 32; i < n; ++i) {
        ULONG a = in.be16();
        ULONG v = in.be32();
        link.forced.push_back({a, v, ULONG(in.u8() % 8) + 1});
    }
    USHORT failAt = in.be16();
    if (failAt != 0xffff)
        link.fail_read = failAt;

    plat_clock_use_virtual(true);
    sim_chip *chip = sim_chip_create(cc);
    link.eeprom = words.data();
    link.eeprom_words = static_cast<ULONG>(words.size());
    link.ee_busy_polls = (eeFlags >> 6) & 1;
    link.attach(chip);

    fuzz_hal_env env;
    env.cfg.short_retry = 7;
    env.cfg.long_retry = 4;
    wyn_hal *h = env.attach(kDeviceIds[devSel % 10]);
    if (h) {
        run_ops(h, in);
        wyn_hal_detach(h);
    }
    link.detach();
    sim_chip_destroy(chip);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_hal_attach(d, n); }
#endif
