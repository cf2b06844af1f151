// Frames per second and CPU per frame through the miniport's roads, for
// 64-, 512- and 1500-byte payloads: a send from MPSendNetBufferLists
// through admission and the TX thread's drain to the hand-off into the
// MAC layers (and its completion back to NDIS), and a received frame from
// the port receive entry to NdisMIndicateReceiveNetBufferLists and back
// through MPReturnNetBufferLists. Beside them, for scale, the USB 2.0
// high-speed bulk limit in frames per second for a frame of that payload
// with its 802.11, LLC, HTC and USB stream headers.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "umac/ieee80211_input.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "platform/control_nbl.h"

namespace {

constexpr double kUsb2BulkBytesPerSecond = 13.0 * 512 / 125e-6; // 53,248,000
constexpr ULONG kFrameOverhead = 24 + 8 + 16 + 4;                 // 802.11, LLC, HTC data, USB stream
constexpr ULONG kHeadroom = 64;
constexpr int kBatch = 256;

void scale(benchmark::State &state, ULONG payload)
{
    ULONG record = (payload + kFrameOverhead + 3) & ~3u;
    state.counters["usb2_bulk_limit_fps"] = kUsb2BulkBytesPerSecond / record;
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("USB 2.0 HS bulk limit 53.248 MB/s");
}

// An adapter with both roads built and one port, as the road tests use it.
struct road {
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    wyn_hw_os_block *osb = nullptr;
    MP_PORT *port = nullptr;
    NDIS_HANDLE pool = nullptr;
    char handle = 0;
    bool ok = false;

    template <typename T> static T *zeroed()
    {
        void *p = ::operator new(sizeof(T));
        std::memset(p, 0, sizeof(T));
        return static_cast<T *>(p);
    }

    road()
    {
        plat_reset();
        plat_clock_use_virtual(true);
        ad = zeroed<MP_ADAPTER>();
        hw = zeroed<wyn_hw_device>();
        osb = zeroed<wyn_hw_os_block>();
        port = zeroed<MP_PORT>();
        ad->MiniportAdapterHandle = &handle;
        osb->AdapterHandle = &handle;
        osb->Adapter = ad;
        hw->os_block = osb;
        ad->HwDevice = hw;
        KeInitializeEvent(&osb->UsbTxThread.Event, SynchronizationEvent, FALSE);
        NdisInitializeEvent(&ad->SendActivityEvent);
        NdisInitializeEvent(&ad->IndicationEvent);
        ad->SendActivityCount = 1;
        ad->IndicationCount = 1;
        ad->WorkerActivityCount = 1;
        ad->DevicePowerState = 1;
        ad->NumTxDescriptors = 256;
        port->PortType = MP_PORT_TYPE_EXTAP;
        port->Adapter = ad;
        port->PacketFilter = 0x8;
        ad->PortList[0] = port;
        ad->NumberOfPorts = 1;
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = POOL_TAG("BNbl");
        pool = NdisAllocateNetBufferListPool(nullptr, &p);
        ok = pool && MpInitializeSend(ad) == NDIS_STATUS_SUCCESS && MpInitializeReceive(ad) == NDIS_STATUS_SUCCESS;
    }
    ~road()
    {
        MpFreeReceive(ad);
        MpFreeSend(ad);
        if (pool)
            NdisFreeNetBufferListPool(pool);
        ::operator delete(ad);
        ::operator delete(hw);
        ::operator delete(osb);
        ::operator delete(port);
    }
};

void BM_SendRoad(benchmark::State &state)
{
    auto payload = static_cast<ULONG>(state.range(0));
    road r;
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    ULONG len = payload + 32;
    std::vector<UCHAR> mem(kHeadroom + len, 0);
    mem[kHeadroom] = 0x08;
    mem[kHeadroom + 1] = 0x01;
    PMDL mdl = NdisAllocateMdl(nullptr, mem.data(), static_cast<UINT>(mem.size()));
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(r.pool, 0, 0, mdl, kHeadroom, len);
    int n = 0;
    for (auto _ : state) {
        MPSendNetBufferLists(r.ad, nbl, 0, 0);
        MpTxThreadDrain(r.ad);
        MpCompleteQueuedSends(r.ad, FALSE);
        if (++n == kBatch) {
            n = 0;
            plat_nbl_take_completed();
        }
    }
    plat_nbl_take_completed();
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    scale(state, payload);
}

void BM_ReceiveRoad(benchmark::State &state)
{
    auto payload = static_cast<ULONG>(state.range(0));
    road r;
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    ULONG len = payload + 32;
    std::vector<UCHAR> bytes(len, 0x22);
    bytes[0] = 0x08;
    bytes[1] = 0x02;
    std::memset(bytes.data() + 4, 0xFF, 6);
    std::vector<wbuf *> frames;
    for (int i = 0; i < 64; ++i)
        frames.push_back(MpAllocRxBuffer(r.ad, 2048));
    ieee80211_rx_status rs{};
    rs.rxs_signal_dbm = -40;
    rs.rxs_rate_kbps = 54000;
    rs.rxs_freq = 2437;
    std::vector<plat_nbl_indication> ind;
    size_t next = 0;
    for (auto _ : state) {
        wbuf *f = frames[next];
        next = (next + 1) % frames.size();
        wbuf_set_pktlen(f, len);
        std::memcpy(f->data, bytes.data(), 40);
        MpPortReceiveFrame(r.port, f, &rs);
        MpIndicateReceives(r.ad, FALSE);
        for (auto &i : plat_nbl_take_indicated())
            MPReturnNetBufferLists(r.ad, i.nbl, 0);
    }
    for (wbuf *f : frames)
        MpReleaseRxBuffer(r.ad, f);
    scale(state, payload);
}

BENCHMARK(BM_SendRoad)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_ReceiveRoad)->Arg(64)->Arg(512)->Arg(1500);

} // namespace
