// Frames and bytes per second through the USB transmit packer and the
// receive splitter, for 64-, 512- and 1500-byte frames. Beside them, for
// scale, the USB 2.0 high-speed bulk limit: 13 packets of 512 bytes per
// 125 us microframe, 53.248 MB/s, and what that is in frames per second
// with each frame's 4-byte stream header and padding.
#include <benchmark/benchmark.h>
#include <vector>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "os/win_nwf/htc_usb/usb_stream_env.h"
#include "platform/control.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_usb_stream.h"

namespace {

constexpr double kUsb2BulkBytesPerSecond = 13.0 * 512 / 125e-6; // 53,248,000

void scale(benchmark::State &state, ULONG frameSize)
{
    ULONG record = (frameSize + 4 + 3) & ~3u;
    state.counters["usb2_bulk_limit_Bps"] = kUsb2BulkBytesPerSecond;
    state.counters["usb2_bulk_limit_fps"] = kUsb2BulkBytesPerSecond / record;
    state.SetLabel("USB 2.0 HS bulk limit 53.248 MB/s");
}

// The transport up on the simulated device, with the frame-copy pool the
// frames come from. Nothing is sent: the packer's requests go straight
// back to the free list.
struct tx_bench {
    sim_usb_device *dev = nullptr;
    MP_ADAPTER *ad = nullptr;
    DRIVER_OBJECT driver{};
    WCHAR text[4] = u"wyn";
    UNICODE_STRING path{6, 8, text};
    char handle = 0;
    bool ok = false;

    tx_bench()
    {
        plat_reset();
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        dev = sim_usb_create();
        sim_usb_plug(dev);
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle;
        ok = NT_SUCCESS(MpWdfDriverCreate(&driver, &path)) &&
             NT_SUCCESS(MpAllocateRegistryBlock(&handle, &ad->RegInfo)) &&
             NT_SUCCESS(MpWdfDeviceMiniportCreate(ad)) && NT_SUCCESS(MpWDFUsbTargetInit(ad)) &&
             NT_SUCCESS(MPUsbInit(ad)) && NT_SUCCESS(InitTxPipe(ad, MP_USB_PIPE_TX)) &&
             NT_SUCCESS(MpAllocWbufPool9(ad));
    }
    ~tx_bench()
    {
        MpUsbCancelAllRequests(ad);
        MpUsbFreeAllRequests(ad);
        MpFreeWbufPool9(ad);
        if (ad->WdfDevice)
            WdfObjectDelete(ad->WdfDevice);
        MpFreeRegistryBlock(ad->RegInfo);
        delete ad;
        WdfDriverMiniportUnload(MpGetWdfDriver());
        sim_usb_destroy(dev);
        plat_clock_set_auto_advance(false);
    }
};

void BM_UsbTxPacker(benchmark::State &state)
{
    const ULONG size = static_cast<ULONG>(state.range(0));
    tx_bench b;
    if (!b.ok) {
        state.SkipWithError("transport did not come up");
        return;
    }
    UsbDeviceContext *ctx = &b.ad->UsbContext;
    const ULONG batch = MpUsbMaxTxStreamPkgNum(b.ad);
    int64_t frames = 0;
    for (auto _ : state) {
        for (ULONG i = 0; i < batch; ++i) {
            wbuf *f = wbuf_alloc(b.ad, nullptr, WBUF_COPY, size);
            if (!f || MpUsbTxRingPut(b.ad, f) != 0) {
                state.SkipWithError("no frame");
                return;
            }
        }
        USHORT length = 0;
        WDFUSBOBJECT o = MpUsbTxStreamAggregate(b.ad, ctx, &length);
        benchmark::DoNotOptimize(length);
        if (!o) {
            state.SkipWithError("nothing packed");
            return;
        }
        WdfSpinLockAcquire(ctx->UsbTxListLock);
        GetUsbOutRequestItem(o)->IsUsed = 0;
        WdfCollectionRemove(ctx->UsbTxBusyList, o);
        WdfCollectionAdd(ctx->UsbTxFreeList, o);
        WdfSpinLockRelease(ctx->UsbTxListLock);
        frames += batch;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * size);
    scale(state, size);
}
BENCHMARK(BM_UsbTxPacker)->Arg(64)->Arg(512)->Arg(1500);

void BM_UsbRxSplitter(benchmark::State &state)
{
    const ULONG size = static_cast<ULONG>(state.range(0));
    plat_reset();
    usb_stream_env env;
    if (!usb_stream_env_open(&env)) {
        state.SkipWithError("no adapter");
        return;
    }
    // About 64 KB of frames: full transfers, records split across them,
    // and a shorter last one.
    std::vector<std::vector<UCHAR>> frames(65536 / (size + 4), std::vector<UCHAR>(size, 0x5A));
    auto transfers = sim_usb_rx_pack(frames);
    int64_t count = 0;
    for (auto _ : state) {
        for (const auto &t : transfers)
            count += MpUsbRxStreamParse(env.ad, t.data(), static_cast<ULONG>(t.size()));
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(count * size);
    scale(state, size);
    usb_stream_env_close(&env);
}
BENCHMARK(BM_UsbRxSplitter)->Arg(64)->Arg(512)->Arg(1500);

} // namespace
