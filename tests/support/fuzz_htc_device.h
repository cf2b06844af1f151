// A bridge device brought up by the bring-up glue itself (HTC, WMI with the
// firmware-event dispatch, every service, the pipe configuration) against
// the answering link of fuzz_htc_link.h. Plain code, for the fuzz targets.
#pragma once
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "support/fuzz_htc_link.h"

struct fuzz_htc_device {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *dev = nullptr;
    fuzz_htc_link link;
    int handle = 0;

    wyn_hw_os_block *osb() const { return dev ? dev->os_block : nullptr; }

    // The bring-up's result (0: every step succeeded); -2 when the device
    // itself could not be made.
    int open(fuzz_input *in)
    {
        plat_clock_use_virtual(true);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        if (wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad) != STATUS_SUCCESS)
            return -2;
        ad->HwDevice = dev;
        if (MpAllocWbufPool7(ad) != STATUS_SUCCESS)
            return -2;
        HTCSetRxGate(1);
        link.in = in;
        link.attach(dev->os_block);
        // Another target of the same program may have put its own HIF callbacks in.
        static const HifDeviceOps hifOps{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&hifOps);
        return MpHtcAttach(dev);
    }

    void close()
    {
        if (dev)
            MpHifDeviceDetach(dev);
        link.detach();
        if (ad) {
            MpFreeWbufPool7(ad);
            MpFreeWbufPool9(ad);
        }
        if (dev)
            wyn_hw_free_device(dev);
        delete ad;
        ad = nullptr;
        dev = nullptr;
    }
};
