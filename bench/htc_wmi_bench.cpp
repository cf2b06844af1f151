// WMI round trips against the simulated target answering at once, and HTC
// frames through one endpoint, both ways.
#include <benchmark/benchmark.h>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "tests/htc/htc/htc_test_device.h"

namespace {

void drop_frame(PVOID, wbuf *b, HTC_ENDPOINT_ID) { wbuf_free(b); }

// inline: the answer comes inside the send (host cost only); otherwise from
// the stand-in's DPC thread, as a USB completion would.
void BM_WmiRoundTrip(benchmark::State &state)
{
    htc_test_device dev;
    if (!dev.open(state.range(0) != 0, drop_frame, drop_frame, nullptr)) {
        state.SkipWithError("bring-up failed");
        dev.close();
        return;
    }
    sim_htc_set_reg(dev.target, 0x7044, 2);
    UCHAR addr[4] = {0, 0, 0x70, 0x44}, value[4];
    int failures = 0;
    for (auto _ : state) {
        if (wmi_cmd(dev.wmi, WMI_REG_READ_CMDID, addr, 4, value, 4, 100) != WMI_CMD_OK)
            ++failures;
        benchmark::DoNotOptimize(value);
    }
    if (failures)
        state.SkipWithError("command failed");
    state.SetItemsProcessed(state.iterations());
    dev.close();
}
BENCHMARK(BM_WmiRoundTrip)->ArgName("inline")->Arg(0)->Arg(1)->UseRealTime();

// Frames of range(0) bytes on the best-effort endpoint into the USB
// transmit path (the double copies each to the target and returns it).
void BM_HtcSendOneEndpoint(benchmark::State &state)
{
    htc_test_device dev;
    if (!dev.open(true, drop_frame, drop_frame, nullptr)) {
        state.SkipWithError("bring-up failed");
        dev.close();
        return;
    }
    const ULONG len = static_cast<ULONG>(state.range(0));
    const HTC_ENDPOINT_ID ep = dev.ep[WMI_DATA_BE_SVC - WMI_CONTROL_SVC];
    int failures = 0;
    for (auto _ : state) {
        wbuf *b = MpAllocRxMsgWbuf(dev.osb, len, 64, 0);
        if (!b || !qfw_nbuf_put_tail(b, len)) {
            ++failures;
            if (b)
                wbuf_free(b);
            continue;
        }
        if (HTCSendPkt(dev.htc, nullptr, b, ep) != HTC_SEND_OK)
            ++failures;
    }
    if (failures)
        state.SkipWithError("send failed");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
    dev.close();
}
BENCHMARK(BM_HtcSendOneEndpoint)->Arg(64)->Arg(1500);

// Frames of range(0) bytes from the receive pipe to the management
// endpoint's receive callback.
void BM_HtcReceiveOneEndpoint(benchmark::State &state)
{
    htc_test_device dev;
    if (!dev.open(true, drop_frame, drop_frame, nullptr)) {
        state.SkipWithError("bring-up failed");
        dev.close();
        return;
    }
    const ULONG len = static_cast<ULONG>(state.range(0));
    std::vector<UCHAR> frame(8 + len, 0x5A);
    frame[0] = static_cast<UCHAR>(dev.ep[WMI_MGMT_SVC - WMI_CONTROL_SVC]);
    frame[1] = 0;
    frame[2] = static_cast<UCHAR>(len >> 8);
    frame[3] = static_cast<UCHAR>(len);
    for (auto _ : state)
        dev.link.deliver(SIM_HTC_PIPE_DATA_IN, frame.data(), static_cast<ULONG>(frame.size()));
    if (dev.link.rx_dropped)
        state.SkipWithError("frames dropped");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
    dev.close();
}
BENCHMARK(BM_HtcReceiveOneEndpoint)->Arg(64)->Arg(1500);

} // namespace
