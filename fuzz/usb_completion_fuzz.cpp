// Fuzz target: the completion routines of the four pipes fed the status
// and length of every bulk transfer from the input, on the simulated
// adapter's descriptors. The first byte: bit 0 clears the HTC-running flag
// (no pipe resets are asked for); bits 1-2 and 3-4 ask for one to three
// transmit and receive requests. Then a run of actions:
//   a % 4 == 0: a command of [length] bytes goes out
//   a % 4 == 1: a frame of [length be16 % 1600] bytes is queued for transmit
//   otherwise:  up to (a >> 2) % 8 + 1 transfers are answered, each
//               [status][length be16][bytes] (IN) or [status][taken be16] (OUT)
// At the end the device is removed: every transfer still out fails.
#include <cstddef>
#include <cstdint>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "platform/control.h"
#include "support/fuzz_usb_device.h"

int wyn_fuzz_usb_completion(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    fuzz_usb_device dev;
    dev.set_default_descriptors();
    UCHAR flags = in.u8();
    fuzz_usb_adapter local;
    fuzz_usb_adapter *a = fuzz_usb_begin(dev, &local, 1, 1 + (flags >> 1) % 3, 1 + (flags >> 3) % 3);
    if (a && MPUsbInit(a->ad) == STATUS_SUCCESS &&
        MpUsbInitRxRequests(a->ad, MP_USB_PIPE_RX) == STATUS_SUCCESS &&
        MpUsbInitMsgInRequests(a->ad, MP_USB_PIPE_MSG_IN) == STATUS_SUCCESS) {
        MpUsbStartPipes(a->ad);
        if (flags & 1)
            MpUsbSetHtcRunning(a->ad, 0);
        dev.in = &in;
        for (int actions = 0; actions < 48 && !in.empty(); ++actions) {
            UCHAR act = in.u8();
            if (act % 4 == 0) {
                const uint8_t *p;
                size_t n = in.take(in.u8(), &p);
                MPUsbCommand(a->ad, MP_USB_PIPE_CMD, p, static_cast<ULONG>(n), nullptr);
            } else if (act % 4 == 1) {
                ULONG n = in.be16() % 1600;
                wbuf *f = MpAllocRxMsgWbuf(a->osb, n, 0, 0);
                UCHAR *p = f ? qfw_nbuf_put_tail(f, n) : nullptr;
                if (p) {
                    std::memset(p, act, n);
                    if (MpUsbTxEnqueue(a->ad, MP_USB_PIPE_TX, p, n, f) != STATUS_SUCCESS)
                        wbuf_complete(f);
                } else if (f) {
                    wbuf_free(f);
                }
            } else {
                dev.round((act >> 2) % 8 + 1);
            }
        }
    }
    fuzz_usb_end(dev, a);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_usb_completion(d, n); }
#endif
