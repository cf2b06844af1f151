// Fuzz target: WMI responses to the hardware layer's register commands.
// A device is brought up with well-behaved answers; then the hardware
// layer's register routines run and every answer (with unrelated messages
// before it) comes from the input. The input is a run of operations:
//   [op][register be32]... as each operation reads below
// See tests/support/fuzz_htc_link.h for how each answer is shaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include "hal/wyn_hal_reg.h"
#include "platform/control.h"
#include "support/fuzz_htc_device.h"

int wyn_fuzz_wmi_reg(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    fuzz_htc_device d;
    const bool up = d.open(nullptr) == 0;
    if (!up)
        ++fuzz_setup_failures(); // a good target's answers must bring it up
    if (up) {
        auto *hal = static_cast<wyn_hal *>(std::calloc(1, sizeof(wyn_hal)));
        hal->wmi = d.osb()->WmiHandle;
        d.link.in = &in;
        for (int ops = 0; ops < 64 && !in.empty(); ++ops) {
            UCHAR op = in.u8();
            ULONG reg = in.be32();
            switch (op % 8) {
            case 0:
                wh_reg_read(hal, reg);
                break;
            case 1: {
                ULONG v;
                wh_reg_read_checked(hal, reg, &v);
                break;
            }
            case 2: {
                ULONG mask = in.be32(), val = in.be32();
                wh_wait_reg(hal, reg, mask, val, (in.u8() % 32) * 10);
                break;
            }
            case 3:
                wh_reg_write(hal, reg, in.be32());
                break;
            case 4: {
                // A batch: past 62 pairs it goes out from inside the append.
                int n = in.u8() % 80;
                wh_batch_begin(hal);
                for (int i = 0; i < n; ++i)
                    wh_reg_write(hal, reg + 4 * i, i);
                wh_batch_end(hal);
                break;
            }
            case 5:
                wh_reg_rmw(hal, reg, in.be32(), in.be32());
                break;
            case 6:
                wyn_hal_set_ps_state(hal, static_cast<USHORT>(reg));
                break;
            default:
                // A firmware exception stops WMI; the glue starts it again.
                MpWmiStart(d.dev);
                break;
            }
        }
        std::free(hal);
    }
    d.close();
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_wmi_reg(d, n); }
#endif
