// A whole device for the fuzz target and the benchmarks: an adapter with
// the message-buffer pool, HIF wired to the simulated target through the
// pipe-boundary double, and HTC and WMI brought up with every service
// connected. No test framework: open() reports failure by returning false.
#pragma once
#include <cstring>
#include "htc/htc/htc.h"
#include "htc/htc/wmi.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "sim/sim_htc_target.h"
#include "support/zeroed.h"
#include "tests/htc/htc/htc_target_link.h"

struct htc_test_device {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_os_block *osb = nullptr;
    sim_htc_target *target = nullptr;
    htc_target_link link;
    HtcTarget *htc = nullptr;
    wmi_handle *wmi = nullptr;
    HTC_ENDPOINT_ID ep[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1}; // by service - 0x100
    int ndis_handle = 0;

    static htc_test_device *&current()
    {
        static htc_test_device *d = nullptr;
        return d;
    }

    // inlineTarget: the target answers inside the call that asked (no
    // thread hop, nothing ever waits).
    bool open(bool inlineTarget, HTC_EP_RECV_PKT recv, HTC_EP_SEND_PKT_COMP txcomp,
              wmi_event_callback onEvent)
    {
        current() = this;
        ad = zeroed<MP_ADAPTER>();
        osb = zeroed<wyn_hw_os_block>();
        ad->MiniportAdapterHandle = &ndis_handle;
        osb->AdapterHandle = ad->MiniportAdapterHandle;
        osb->Adapter = ad;
        HTCSetRxGate(1);
        if (MpAllocWbufPool7(ad) != STATUS_SUCCESS)
            return false;
        target = sim_htc_create();
        sim_htc_set_inline(target, inlineTarget);
        sim_htc_set_logging(target, false);
        link.attach(target, osb);
        // HTC alone, as a driver load of its own: nothing an earlier
        // adapter's bring-up registered with HTC answers its creation.
        HTCUnload();
        static const HifDeviceOps ops{on_create, on_removed};
        HIFRegisterCallbacks(&ops);
        if (HIFDeviceInserted(osb) != 0 || !htc)
            return false;
        sim_htc_boot(target);
        if (HTCWaitForHtcRdy(htc) != 0)
            return false;
        wmi = wmi_attach(osb, ad, onEvent, nullptr);
        if (!wmi || wmi_connect(htc, wmi, &ep[0]) != 0)
            return false;
        for (USHORT svc = WMI_BEACON_SVC; svc <= WMI_DATA_BK_SVC; ++svc) {
            HTC_SERVICE_CONNECT_REQ req{};
            req.ServiceID = svc;
            req.Context = this;
            req.Recv = recv;
            req.TxComplete = svc == WMI_BEACON_SVC ? txcomp : nullptr;
            if (HTCConnectService(htc, &req, &ep[svc - WMI_CONTROL_SVC]) != 0)
                return false;
        }
        HTCStart(htc);
        return true;
    }

    void close()
    {
        if (osb)
            HIF_USBDeviceDetached(osb);
        HTCUnload();
        link.detach();
        if (target)
            sim_htc_destroy(target);
        if (ad) {
            MpFreeWbufPool7(ad);
            MpFreeWbufPool9(ad);
        }
        ::operator delete(ad);
        ::operator delete(osb);
        ad = nullptr;
        osb = nullptr;
        target = nullptr;
        if (current() == this)
            current() = nullptr;
    }

    static int on_create(HifHandle *hif, wyn_hw_os_block *osBlock)
    {
        int rc = HTCCreate(hif, osBlock);
        current()->htc = static_cast<HtcTarget *>(hif->HtcHandle);
        return rc;
    }

    // As the bring-up glue does on removal: WMI goes, then HTC.
    static void on_removed(PVOID htc)
    {
        HTCTargetRemovedHandler(htc);
        htc_test_device *d = current();
        if (d->wmi)
            wmi_detach(d->wmi);
        d->wmi = nullptr;
        HTCDestroy(static_cast<HtcTarget *>(htc));
        d->htc = nullptr;
    }
};
