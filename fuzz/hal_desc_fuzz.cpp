// Fuzz target: what the hardware layer decodes of words and requests it is
// handed — receive descriptors with their monitor records, transmit
// completions with their air time, and diagnostic requests with their
// input — on an attached chip:
//   [chip][mode][n][n x record]
//   record: [kind][...]
//     0: [13 x be32 receive words]       decode, key index, monitor records
//     1: [24 x be32 transmit words]      completion, air time
//     2: [request][in length][in bytes][out length be16]   a diagnostic request
//     3: [n][n x be32]                   a register dump of n/2 ranges
// Register accesses are answered inline; nothing waits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "hal/vanta/vanta.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_eeprom_gen.h"
#include "support/fuzz_chip_link.h"
#include "support/fuzz_input.h"

namespace {

const ULONG kVersions[] = {128, 192, 320, 384, 64, 13};

void receive(wyn_hal *h, fuzz_input &in)
{
    wyn_hal_desc ds{};
    for (ULONG i = 0; i < 13; i++)
        ds.hw[i] = in.be32();
    h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &ds.rs);
    ULONG keyix = 0, status = 0;
    h->ops.wh_get_rx_keyix(h, &ds, &keyix, &status);
    UCHAR rec_a[64];
    wyn_hal_rx_mon_set set;
    h->ops.wh_fill_rx_status(h, rec_a, &set, &ds);
    wyn_hal_desc next{};
    h->ops.wh_proc_rx_desc_checked(h, &ds, in.be32(), &next, &ds.rs);
}

void transmit(wyn_hal *h, fuzz_input &in)
{
    wyn_hal_desc ds{};
    for (ULONG i = 0; i < WH_DESC_WORDS; i++)
        ds.hw[i] = in.be32();
    if (h->ops.wh_proc_tx_desc(h, &ds) == 0)
        h->ops.wh_get_tx_desc_rate_info(h, &ds, &ds.ts);
}

void diag(wyn_hal *h, fuzz_input &in)
{
    ULONG request = in.u8() % 32;
    const uint8_t *bytes = nullptr;
    size_t n = in.take(in.u8(), &bytes);
    // The request gets a copy of exactly its input: a read past it shows.
    std::vector<UCHAR> input(bytes, bytes + n);
    std::vector<UCHAR> out(in.be16() % 4096);
    ULONG size = static_cast<ULONG>(out.size());
    h->ops.wh_vanta_get_diag_state(h, request, input.data(), static_cast<ULONG>(input.size()), out.data(),
                                   &size);
}

void dump(wyn_hal *h, fuzz_input &in)
{
    ULONG n = in.u8() % 16 / 2;
    std::vector<ULONG> flat(2 * n);
    for (ULONG &v : flat)
        v = in.be32() & 0xffff;
    std::vector<UCHAR> out(in.be16() % 512);
    wh_dump_registers(h, reinterpret_cast<const ULONG(*)[2]>(flat.data()), n, out.data(),
                      static_cast<ULONG>(out.size()));
}

} // namespace

int wyn_fuzz_hal_desc(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    UCHAR chipSel = in.u8(), mode = in.u8();
    sim_chip_config cc;
    cc.mac_version = kVersions[chipSel % 6];
    cc.mac_rev = (chipSel >> 4) & 3;
    if (cc.mac_version == 192)
        cc.mac_rev = 2;
    sim_eeprom_opts opts;
    opts.layout = fuzz_eeprom_layout(cc.mac_version);
    std::vector<USHORT> words = sim_eeprom_build(opts);

    plat_clock_use_virtual(true);
    sim_chip *chip = sim_chip_create(cc);
    fuzz_chip_link link;
    link.eeprom = words.data();
    link.eeprom_words = static_cast<ULONG>(words.size());
    link.attach(chip);
    fuzz_hal_env env;
    wyn_hal *h = env.attach(0x23);
    if (!h)
        ++fuzz_setup_failures(); // the default EEPROM of every chip must attach
    if (h) {
        h->opmode = mode & 7;
        h->evm_sel_off = (mode >> 3) & 1;
        h->rx_chainmask_cur = static_cast<UCHAR>(mode >> 4);
        if (mode & 0x80) {
            h->chans[0].chan = {2437, WH_CHAN_OFDM | WH_CHAN_2GHZ, 0};
            h->curchan = &h->chans[0];
        }
        for (int i = 0, n = in.u8() % 16; i < n; ++i) {
            switch (in.u8() % 4) {
            case 0:
                receive(h, in);
                break;
            case 1:
                transmit(h, in);
                break;
            case 2:
                diag(h, in);
                break;
            default:
                dump(h, in);
                break;
            }
        }
        wyn_hal_detach(h);
    }
    link.detach();
    sim_chip_destroy(chip);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_hal_desc(d, n); }
#endif
