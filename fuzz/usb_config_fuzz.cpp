// Fuzz target: the USB device as the transport first meets it — its device
// and configuration descriptors through target creation, the configuration
// and pipe selection, the firmware image chosen for it and the download's
// control transfers (their status and length from the input). The input:
//   [device type][flags]
//   flags bit 0: [device descriptor, 18 bytes]
//   flags bit 1: [configuration length be16][bytes]
//   then the answers of the control transfers, each [status][length be16][bytes]
// flags bit 2 runs the firmware download; bits 3 and 4 ask for one or two
// transmit and receive requests; the bulk transfers of the pipes
// it starts stay pending until the device is removed at the end.
#include <cstddef>
#include <cstdint>
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control.h"
#include "support/fuzz_usb_device.h"

int wyn_fuzz_usb_config(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    fuzz_usb_device dev;
    dev.set_default_descriptors();
    ULONG type = in.u8() % 3;
    UCHAR flags = in.u8();
    if (flags & 1) {
        const uint8_t *p;
        size_t n = in.take(18, &p);
        std::memset(dev.device, 0, 18);
        std::memcpy(dev.device, p, n);
    }
    if (flags & 2) {
        const uint8_t *p;
        size_t n = in.take(in.be16() % 1024, &p);
        dev.config.assign(p, p + n);
    }
    dev.in = &in;
    fuzz_usb_adapter local;
    fuzz_usb_adapter *a = fuzz_usb_begin(dev, &local, type, 1 + (flags >> 3) % 2, 1 + (flags >> 4) % 2);
    if (a && MpWDFUsbTargetInit(a->ad) == STATUS_SUCCESS) {
        const UCHAR *image = nullptr;
        ULONG length = 0;
        MpUsbSelectFirmwareImage(a->ad, &image, &length);
        if ((flags & 4) && image)
            MpUsbDownloadImage(a->ad, image, length, MP_FW_LOAD_ADDRESS);
        if (MPUsbInit(a->ad) == STATUS_SUCCESS) {
            MpUsbInitRxRequests(a->ad, MP_USB_PIPE_RX);
            MpUsbInitMsgInRequests(a->ad, MP_USB_PIPE_MSG_IN);
            MpUsbStartPipes(a->ad);
            static const UCHAR cmd[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            MPUsbCommand(a->ad, MP_USB_PIPE_CMD, cmd, sizeof cmd, nullptr);
        }
    }
    fuzz_usb_end(dev, a);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_usb_config(d, n); }
#endif
