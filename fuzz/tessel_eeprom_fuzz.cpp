// Fuzz target: the legacy family's attach and EEPROM parser over a
// simulated register file whose chip and EEPROM image come from the input:
//   [chip][revision][size field][radio][image]     chip and image selection
//   [n][n x (word be16, value be16)]               EEPROM words set, then checksummed
//   [n][n x (word be16, value be16)]               EEPROM words set after the checksum
//   [n][n x (operation, argument be16)]            operations run on an attached layer,
//                                                  resets onto its listed channels among them
// Register accesses are answered inline; nothing waits.
#include <cstddef>
#include <cstdint>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_tessel.h"
#include "sim/sim_tessel_eeprom.h"
#include "support/fuzz_input.h"

namespace {

const ULONG kVersions[] = {5, 7, 9, 10, 11, 14, 15, 8};
const USHORT kEepromVersions[] = {0x3002, 0x3003, 0x3004, 0x4000, 0x4001, 0x4003, 0x4006, 0x5000, 0x5003, 0x5004};

sim_tessel *g_chip;
ULONG g_reads;

int cmd(wmi_handle *, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
{
    if (id != WH_WMI_REG_READ || len != 4 || resp_len < 4)
        return id == WH_WMI_SET_PS ? 0 : -1;
    // Past a budget every read fails, so no input spins for ever.
    if (++g_reads > 400000)
        return -1;
    ULONG a = ULONG(data[0]) << 24 | ULONG(data[1]) << 16 | ULONG(data[2]) << 8 | data[3];
    ULONG v = sim_tessel_read(g_chip, a);
    resp[0] = UCHAR(v >> 24);
    resp[1] = UCHAR(v >> 16);
    resp[2] = UCHAR(v >> 8);
    resp[3] = UCHAR(v);
    return 0;
}
int write(wmi_handle *, ULONG reg, ULONG value)
{
    sim_tessel_write(g_chip, reg, value);
    return 0;
}
int flush(wmi_handle *) { return 0; }

// A reset onto a listed channel (chosen by arg) by the full or the fast
// path, with the calibration, gain and power-limit slots run on it: the
// power tables and banks built from the image's calibration data.
void reset_op(wyn_hal *h, USHORT arg, bool calibrate)
{
    wyn_hal_chan_entry chans[WH_MAX_CHANNELS];
    ULONG n = 0;
    if (!wyn_hal_init_channels(h, chans, WH_MAX_CHANNELS, &n, nullptr, 0, nullptr, 0, ~0u, 0, 0) || n == 0)
        return;
    const wyn_hal_chan_entry &e = chans[arg % n];
    wyn_hal_channel c{e.freq, e.flags, 0};
    ULONG st = 0;
    if (!calibrate) {
        wh_tessel_reset(h, (arg >> 12) & 1 ? 6 : 1, &c, 0, 1, 1, 0, (arg >> 13) & 1, &st, 0);
        return;
    }
    BOOLEAN done = FALSE;
    ULONG word = 0;
    wh_tessel_per_calibration(h, &c, 0, FALSE, &done, 0, &word);
    h->ops.nop84(h);
    wh_tessel_set_tx_power_limit(h, arg >> 9, arg & 7, (arg >> 3) & 0x3f);
}

void run_ops(wyn_hal *h, fuzz_input &in)
{
    int n = in.u8() % 16;
    for (int i = 0; i < n; ++i) {
        UCHAR op = in.u8();
        USHORT arg = in.be16();
        ULONG v = 0;
        switch (op % 10) {
        case 0: {
            USHORT w;
            h->ops.wh_eeprom_read(h, arg, &w);
            break;
        }
        case 1:
            h->ops.wh_vanta_get_capability(h, arg & 0xff, arg >> 8, &v);
            break;
        case 2: {
            wyn_hal_key k{};
            k.cipher = static_cast<UCHAR>(arg >> 12);
            k.length = static_cast<USHORT>((arg >> 7) & 0x1f);
            h->ops.wh_keycache_set_entry(h, arg & 0xff, &k, nullptr, arg & 1);
            h->ops.wh_keycache_reset(h, arg & 0xff);
            break;
        }
        case 3:
            h->ops.wh_gpio_get(h, arg & 0x3f);
            h->ops.wh_gpio_set_intr(h, arg & 0x3f, arg >> 8);
            break;
        case 4:
            wh_tessel_arm_rfkill(h);
            break;
        case 5: {
            wyn_hal_channel c{static_cast<USHORT>(2400 + (arg & 0xfff)), static_cast<ULONG>(arg) << 4, 0};
            wh_tessel_set_antenna_switch(h, arg & 3, &c);
            break;
        }
        case 6:
            h->ops.wh_set_led_state(h, arg & 0xf);
            break;
        case 7:
            h->ops.wh_set_power_mode(h, arg & 3, 1);
            break;
        default:
            reset_op(h, arg, op % 10 == 9);
            break;
        }
    }
}

} // namespace

int wyn_fuzz_tessel_eeprom(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    sim_tessel_config cc;
    UCHAR chipSel = in.u8(), rev = in.u8(), sizeField = in.u8(), radio = in.u8(), image = in.u8();
    cc.mac_version = kVersions[chipSel % 8];
    cc.mac_rev = rev & 0xf;
    cc.eeprom_size_field = sizeField & 3;
    cc.radio5_rev = radio;
    cc.radio2_rev = 0x20 | (rev >> 4);

    sim_tessel_ee_opts opts;
    opts.version = kEepromVersions[(image & 0x0f) % 10];
    opts.map_kind = (image >> 4) & 3;
    opts.a = !(image & 0x40);
    opts.gain_mask[0] = static_cast<UCHAR>(chipSel >> 4);
    opts.gain_mask[1] = static_cast<UCHAR>(rev >> 4);
    opts.gain_mask[2] = static_cast<UCHAR>(sizeField >> 4);
    opts.rfkill = image & 0x80;
    for (int i = 0, n = in.u8() % 64; i < n; ++i) {
        ULONG w = in.be16() % SIM_TESSEL_EE_WORDS;
        opts.words.emplace_back(w, in.be16());
    }
    for (int i = 0, n = in.u8() % 16; i < n; ++i) {
        ULONG w = in.be16() % SIM_TESSEL_EE_WORDS;
        opts.words_after.emplace_back(w, in.be16());
    }

    plat_clock_use_virtual(true);
    g_chip = sim_tessel_create(cc, sim_tessel_eeprom_build(opts));
    g_reads = 0;
    static const wyn_hal_wmi_if wif = {&cmd, &write, &write, &flush};
    wyn_hal_set_wmi_if(&wif);

    int handle = 0;
    void *osh = &handle;
    wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &osh, nullptr, nullptr, nullptr);
    struct {
        wmi_handle *wmi;
    } dev{nullptr};
    wyn_hal_config cfg{};
    wyn_hal_attach_rec rec{1, 2, 3};
    ULONG status = 0;
    wyn_hal *h = wyn_hal_attach(0x13, &osh, reinterpret_cast<wyn_softc *>(&dev), &rec, &cfg, nullptr, nullptr,
                                &status);
    if (h) {
        run_ops(h, in);
        wyn_hal_detach(h);
    }
    wyn_hal_set_wmi_if(nullptr);
    wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    plat_dbg_clear();
    sim_tessel_destroy(g_chip);
    g_chip = nullptr;
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_tessel_eeprom(d, n); }
#endif
