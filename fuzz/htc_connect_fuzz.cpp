// Fuzz target: the target's answers while HTC waits for them — the ready
// message, the service connect responses and the pipe configuration — as
// the bring-up glue connects WMI and every service, and again on a restart.
// Each answer is preceded by unrelated messages from the input; see
// tests/support/fuzz_htc_link.h for how the input shapes them. The first
// byte: bit 0 stops and restarts HTC after the bring-up, bit 1 sends WMI
// commands after it (their answers from the input as well).
#include <cstddef>
#include <cstdint>
#include "htc/htc/wmi.h"
#include "platform/control.h"
#include "support/fuzz_htc_device.h"

int wyn_fuzz_htc_connect(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    UCHAR mode = in.u8();
    fuzz_htc_device d;
    int opened = d.open(&in);
    if (opened == -2)
        ++fuzz_setup_failures();
    if (opened != -2) {
        if (mode & 1) {
            MpHtcStop(d.dev);
            MpWmiSetStopped(d.dev, 0);
            MpHtcRestart(d.dev);
        }
        if (mode & 2) {
            for (int i = 0; i < 4 && !in.empty(); ++i) {
                wmi_reg_write(d.osb()->WmiHandle, 0x4000 + 4 * i, i);
            }
        }
    }
    d.close();
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_htc_connect(d, n); }
#endif
