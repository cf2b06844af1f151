// An adapter on the simulated USB device: the KMDF driver and miniport
// device, a registry block, the bridge device whose OS block holds the
// transport's flags and counters, a HIF handle that records the command
// buffers handed up, and the transport's context.
#pragma once
#include <memory>
#include <mutex>
#include <vector>
#include "htc/htc/hif.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_usb.h"
#include "sim/sim_usb_device.h"
#include "support/platform_fixture.h"

class UsbDeviceTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // Cancel loops, pipe retries and downloads sleep on the platform clock.
        plat_clock_set_auto_advance(true);
        dev_ = sim_usb_create();
        sim_usb_plug(dev_);
        ASSERT_EQ(MpWdfDriverCreate(&driver_, &path_), STATUS_SUCCESS);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle_;
        ASSERT_EQ(MpAllocateRegistryBlock(&handle_, &ad->RegInfo), STATUS_SUCCESS);
        ASSERT_EQ(MpWdfDeviceMiniportCreate(ad), STATUS_SUCCESS);
        ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &ad->HwDevice, ad), STATUS_SUCCESS);
        osb = ad->HwDevice->os_block;
        static const HifDeviceOps ops = {[](HifHandle *, wyn_hw_os_block *) { return 0; }, [](PVOID) {}};
        HIFRegisterCallbacks(&ops);
        ASSERT_EQ(HIFDeviceInserted(osb), 0);
        hif = HIFGetHandle(osb);
        ASSERT_NE(hif, nullptr);
        HIF_CALLBACKS cb{this, nullptr, on_tx_complete};
        HIFPostInit(hif, nullptr, &cb);
        objects_before_ = plat_usb_objects_outstanding();
    }

    void TearDown() override
    {
        if (!ad) {
            PlatformTest::TearDown();
            return;
        }
        if (up_)
            down();
        plat_usb_drain();
        plat_workitems_drain();
        EXPECT_EQ(plat_usb_in_flight(), 0);
        EXPECT_EQ(plat_usb_objects_outstanding(), objects_before_) << "framework objects leaked";
        EXPECT_TRUE(sim_usb_violations(dev_).empty());
        if (osb)
            HIF_USBDeviceDetached(osb);
        wyn_hw_free_device(ad->HwDevice);
        ad->HwDevice = nullptr;
        WdfObjectDelete(ad->WdfDevice);
        MpFreeRegistryBlock(ad->RegInfo);
        delete ad;
        WdfDriverMiniportUnload(MpGetWdfDriver());
        sim_usb_destroy(dev_);
        PlatformTest::TearDown();
    }

    void set_reg(ULONG position, ULONG width, ULONG value)
    {
        UCHAR *g = MpGetRegistryGroup(ad, MP_REG_USB_GROUP);
        for (ULONG i = 0; i < width; ++i)
            g[position + i] = static_cast<UCHAR>(value >> (8 * i));
    }

    // Initialize's part of the transport: target, configuration, lists, and
    // both reading lists submitted.
    void up()
    {
        ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
        ASSERT_EQ(MPUsbInit(ad), STATUS_SUCCESS);
        up_ = true;
        ASSERT_EQ(MpUsbInitRxRequests(ad, MP_USB_PIPE_RX), STATUS_SUCCESS);
        ASSERT_EQ(MpUsbInitMsgInRequests(ad, MP_USB_PIPE_MSG_IN), STATUS_SUCCESS);
        settle();
    }

    // Halt's part: cancel and free.
    void down()
    {
        MpUsbCancelAllRequests(ad);
        MpUsbFreeAllRequests(ad);
        up_ = false;
    }

    // Lets the bus and the work items run until nothing moves.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            plat_usb_drain();
            plat_workitems_drain();
        }
    }

    UsbDeviceContext &ctx() { return ad->UsbContext; }

    static ULONG count(WDFSPINLOCK lock, WDFCOLLECTION list)
    {
        WdfSpinLockAcquire(lock);
        ULONG n = WdfCollectionGetCount(list);
        WdfSpinLockRelease(lock);
        return n;
    }

    std::vector<wbuf *> completed()
    {
        std::lock_guard<std::mutex> g(tx_lock_);
        return tx_completed_;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_os_block *osb = nullptr;
    HifHandle *hif = nullptr;
    sim_usb_device *dev_ = nullptr;

private:
    static void on_tx_complete(PVOID context, wbuf *buffer)
    {
        auto *self = static_cast<UsbDeviceTest *>(context);
        std::lock_guard<std::mutex> g(self->tx_lock_);
        self->tx_completed_.push_back(buffer);
    }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    char handle_ = 0;
    bool up_ = false;
    int objects_before_ = 0;
    std::mutex tx_lock_;
    std::vector<wbuf *> tx_completed_;
};
