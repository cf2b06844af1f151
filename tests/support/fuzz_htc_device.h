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
        // A wait nothing will end (a command held back for want of
        // credits) runs out at once on the virtual clock.
        plat_clock_set_auto_advance(true);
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
        // As MpHtcAttach, but with the glue's callbacks called from HIF's
        // own rather than installed in HTC for good: other users of HTC in
        // the same program (the HTC test device) must find none there.
        static const HifDeviceOps hifOps{on_create, on_removed};
        HIFRegisterCallbacks(&hifOps);
        return HIFDeviceInserted(dev->os_block) == 0 ? 0 : -1;
    }

    static int on_create(HifHandle *hif, wyn_hw_os_block *osBlock)
    {
        if (HTCCreate(hif, osBlock) != 0)
            return -1;
        // An adapter brought up earlier in the same program installed the
        // glue in HTC for good: HTCCreate has called it already.
        if (osBlock->WmiHandle)
            return 0;
        return MpHtcCreated(osBlock, static_cast<HtcTarget *>(hif->HtcHandle));
    }

    static void on_removed(PVOID context)
    {
        auto *htc = static_cast<HtcTarget *>(context);
        wyn_hw_os_block *osBlock = htc->OsBlock;
        HTCTargetRemovedHandler(htc);
        MpHtcRemoved(osBlock);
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
        plat_clock_set_auto_advance(false);
    }
};
