// A USB device for the fuzz targets: descriptors and every answer from the
// input, and an adapter on it with the transport's context, a registry
// block, the bridge OS block and the buffer pools the streams use.
//
// Bulk transfers are answered only while the target hands out answers
// (tokens), so that the bus thread, the only caller of the model for them,
// answers a known number in a known order; everything else stays pending
// until the device goes away, when every transfer fails as removed. A
// failed answer ends the round: the pipe reset it may queue runs alone.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "platform/control_usb.h"
#include "support/fuzz_input.h"
#include "tests/os/win_nwf/htc_usb/usb_stream_env.h"

struct fuzz_usb_device {
    UCHAR device[18] = {};
    std::vector<UCHAR> config;
    fuzz_input *in = nullptr;
    // Read by the bus thread while the target waits or sends: bulk answers
    // still to give in this round, and whether every transfer fails as
    // removed.
    std::atomic<int> tokens{0};
    std::atomic<bool> gone{false};
    ULONG controls = 0;

    // The simulated adapter's own descriptors.
    void set_default_descriptors()
    {
        static const UCHAR d[18] = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                                    0xFE, 0xFF, 0x23, 0x00, 0x01, 0x01, 1, 2, 3, 1};
        static const UCHAR c[] = {
            9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 46, 0, 1, 1, 0, 0x80, 250,
            9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 4, 0xFF, 0, 0, 0,
            7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, 2, 0x00, 0x02, 0,
            7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x82, 2, 0x00, 0x02, 0,
            7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x83, 2, 0x00, 0x02, 0,
            7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x04, 2, 0x00, 0x02, 0,
        };
        std::memcpy(device, d, sizeof d);
        config.assign(c, c + sizeof c);
    }

    // ---- The model -------------------------------------------------------------------------
    static void device_descriptor(void *ctx, UCHAR out[18])
    {
        std::memcpy(out, static_cast<fuzz_usb_device *>(ctx)->device, 18);
    }
    static ULONG config_descriptor(void *ctx, UCHAR *buffer, ULONG cap)
    {
        auto *d = static_cast<fuzz_usb_device *>(ctx);
        ULONG n = static_cast<ULONG>(d->config.size());
        if (buffer && n)
            std::memcpy(buffer, d->config.data(), std::min(cap, n));
        return n;
    }

    // An answer from the input: the status, and the bytes moved.
    static NTSTATUS answer(fuzz_input *in, bool dirIn, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
    {
        UCHAR sel = in->u8();
        ULONG cap = *length;
        switch (sel % 8) {
        case 5:
            *length = 0;
            *usbd = USBD_STATUS_STALL_PID;
            return STATUS_UNSUCCESSFUL;
        case 6:
            *length = 0;
            *usbd = USBD_STATUS_CANCELED;
            return STATUS_CANCELLED;
        case 7:
            *length = 0;
            *usbd = USBD_STATUS_DEVICE_GONE;
            return sel & 0x80 ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_DATA_ERROR;
        default:
            break;
        }
        *usbd = USBD_STATUS_SUCCESS;
        if (dirIn) {
            ULONG n = in->be16() % (cap + 1);
            const uint8_t *bytes;
            ULONG got = static_cast<ULONG>(in->take(n, &bytes));
            if (got)
                std::memcpy(data, bytes, got);
            if (n > got)
                std::memset(data + got, 0, n - got);
            *length = n;
        } else if (sel & 0x08) {
            *length = in->be16() % (cap + 1); // the device took only part
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS control(void *ctx, const plat_usb_setup *setup, UCHAR *data, ULONG *length,
                            USBD_STATUS *usbd)
    {
        auto *d = static_cast<fuzz_usb_device *>(ctx);
        d->controls++;
        if (d->gone || !d->in) {
            *usbd = d->gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_SUCCESS;
            if (!d->gone && (setup->bmRequestType & 0x80))
                std::memset(data, 0, *length);
            return d->gone ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
        }
        return answer(d->in, (setup->bmRequestType & 0x80) != 0, data, length, usbd);
    }

    static NTSTATUS transfer(void *ctx, UCHAR ep, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
    {
        auto *d = static_cast<fuzz_usb_device *>(ctx);
        if (d->gone) {
            *length = 0;
            *usbd = USBD_STATUS_DEVICE_GONE;
            return STATUS_NO_SUCH_DEVICE;
        }
        if (d->tokens <= 0 || !d->in || d->in->empty())
            return STATUS_PENDING;
        d->tokens--;
        NTSTATUS st = answer(d->in, (ep & 0x80) != 0, data, length, usbd);
        if (!NT_SUCCESS(st))
            d->tokens = 0;
        return st;
    }

    static NTSTATUS pipe_ok(void *, UCHAR) { return STATUS_SUCCESS; }

    void plug()
    {
        static const plat_usb_device_ops ops = {device_descriptor, config_descriptor, control, transfer,
                                                pipe_ok, pipe_ok, nullptr};
        plat_usb_attach(&ops, this);
    }

    // Answers up to n bulk transfers and waits until the bus and the work
    // items they queued have settled.
    void round(int n)
    {
        tokens = n;
        plat_usb_kick();
        plat_usb_drain();
        plat_workitems_drain();
        plat_usb_drain();
        tokens = 0;
    }

    // Surprise removal: every transfer still out fails.
    void remove()
    {
        gone = true;
        plat_usb_kick();
        plat_usb_drain();
        plat_workitems_drain();
        plat_usb_drain();
    }
};

// The adapter on the fuzz device: the KMDF driver and miniport device, a
// registry block, the bridge OS block and the pools of types 7 and 8.
// What an input builds on it (the target device, its requests, the
// receive stream's state) goes at the end of the input; the rest can serve
// many inputs.
struct fuzz_usb_adapter {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    wyn_hw_os_block *osb = nullptr;
    DRIVER_OBJECT driver{};
    WCHAR text[4] = u"wyn";
    UNICODE_STRING path{6, 8, text};
    char handle = 0;
    bool driverMade = false;

    bool open()
    {
        plat_clock_use_virtual(true);
        if (MpWdfDriverCreate(&driver, &path) != STATUS_SUCCESS)
            return false;
        driverMade = true;
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        if (MpAllocateRegistryBlock(&handle, &ad->RegInfo) != STATUS_SUCCESS)
            return false;
        hw = usb_stream_env_zeroed<wyn_hw_device>();
        osb = usb_stream_env_zeroed<wyn_hw_os_block>();
        osb->AdapterHandle = ad->MiniportAdapterHandle;
        osb->Adapter = ad;
        hw->os_block = osb;
        ad->HwDevice = hw;
        usb_stream_env_make_receive(ad);
        return MpAllocWbufPool7(ad) == STATUS_SUCCESS && MpAllocWbufPool8(ad) == STATUS_SUCCESS &&
               MpWdfDeviceMiniportCreate(ad) == STATUS_SUCCESS;
    }

    // The device type, and the transmit and receive requests (few: every
    // one carries a large buffer, made and freed for each input).
    void set_settings(ULONG type, UCHAR txUrbs, UCHAR rxUrbs)
    {
        UCHAR *g = MpGetRegistryGroup(ad, MP_REG_USB_GROUP);
        std::memcpy(g + MP_REG0_IS_FENNET, &type, 4);
        g[MP_REG0_MAX_TX_URB] = txUrbs;
        g[MP_REG0_MAX_RX_URB] = rxUrbs;
    }

    // Once the device is gone and nothing is out any more.
    void end_input()
    {
        if (!ad)
            return;
        MpUsbCancelAllRequests(ad);
        MpUsbFreeAllRequests(ad);
        MpUsbRxStreamReset(ad);
        if (ad->UsbContext.UsbDevice)
            WdfObjectDelete(ad->UsbContext.UsbDevice);
        std::memset(&ad->UsbContext, 0, sizeof ad->UsbContext);
        ad->MgmtWbufStop = 0;
    }

    void close()
    {
        end_input();
        if (ad) {
            if (ad->WdfDevice)
                WdfObjectDelete(ad->WdfDevice);
            MpFreeWbufPool7(ad);
            MpFreeWbufPool8(ad);
            usb_stream_env_free_receive(ad);
            MpFreeRegistryBlock(ad->RegInfo);
            delete ad;
        }
        ::operator delete(hw);
        ::operator delete(osb);
        if (driverMade)
            WdfDriverMiniportUnload(MpGetWdfDriver());
        ad = nullptr;
        hw = nullptr;
        osb = nullptr;
        driverMade = false;
    }
};

// The start of every input: the device on the bus, the adapter with its
// settings (null when it could not be made).
inline fuzz_usb_adapter *fuzz_usb_begin(fuzz_usb_device &dev, fuzz_usb_adapter *local, ULONG type,
                                        UCHAR txUrbs, UCHAR rxUrbs)
{
    dev.plug();
    fuzz_usb_adapter *a = fuzz_env_open(local);
    // Cancel loops and pipe retries sleep on the platform clock.
    plat_clock_set_auto_advance(true);
    if (a)
        a->set_settings(type, txUrbs, rxUrbs);
    return a;
}

// The end of every input: the device goes away with all that is still out,
// the adapter gives back what the input built on it.
inline void fuzz_usb_end(fuzz_usb_device &dev, fuzz_usb_adapter *a)
{
    dev.remove();
    if (a)
        fuzz_env_close(a);
    plat_usb_detach();
    plat_clock_set_auto_advance(false);
}
