// Frames per second and CPU per frame through the whole data road on the
// simulated adapter, for 64-, 512- and 1500-byte payloads:
//  - send: MPSendNetBufferLists, the TX thread, the vap, the glue, the
//    lower MAC's HTC transmit and the bulk-out transfer, until the send is
//    completed to NDIS (the access point does not echo);
//  - receive: a peer's frame taken by the simulated target onto the
//    bulk-in transfer, then HTC, the receive tasklet on the Common thread,
//    the glue, the vap, the port and NdisMIndicateReceiveNetBufferLists,
//    until the list is returned.
// Both run on the threads the adapter runs on; "cpu_per_frame_ns" is the
// process CPU time of all threads (the simulated device's included; the
// waiting thread's, which also takes the completions and returns the
// lists, left out) per frame and "frames_per_cpu_s" its inverse: the rate
// one core would give.
// Beside them the USB 2.0 high-speed bulk limit for a frame of that payload
// with its 802.11, LLC, HTC and USB stream headers.
#include <benchmark/benchmark.h>
#include <ctime>
#include "htc/htc/hif.h"
#include "platform/control_usb.h"
#include "tools/wyn-sim/road_session.h"

namespace {

constexpr double kUsb2BulkBytesPerSecond = 13.0 * 512 / 125e-6; // 53,248,000
constexpr ULONG kFrameOverhead = 26 + 8 + 16 + 4;                 // QoS 802.11, LLC, HTC data, USB stream
constexpr ULONG kBatch = 32;                                      // inside the receive records

double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Waits for done(); returns the CPU time the waiting itself took on this
// thread, which is not the road's.
template <typename Done> bool wait_for(wyn_road_session *s, Done &&done, double *waited)
{
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const bool ok = wyn_road_wait(s, done, [](PNET_BUFFER_LIST) {});
    *waited += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    return ok;
}

void report(benchmark::State &state, ULONG payload, ULONG frames, double cpu)
{
    ULONG record = (payload + kFrameOverhead + 3) & ~3u;
    state.counters["usb2_bulk_limit_fps"] = kUsb2BulkBytesPerSecond / record;
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_per_frame_ns"] = frames ? cpu * 1e9 / frames : 0;
    state.counters["frames_per_cpu_s"] = cpu > 0 ? frames / cpu : 0;
    state.SetItemsProcessed(frames);
    state.SetLabel("USB 2.0 HS bulk limit 53.248 MB/s");
}

// The adapter up and joined, on the real clock (its threads run freely).
struct bench_road {
    wyn_road_session s;
    DRIVER_OBJECT driver{};
    UNICODE_STRING path{};
    char handle = 0;
    bool ok = false;

    explicit bench_road(bool echo)
    {
        plat_reset();
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        if (MpWdfDriverCreate(&driver, &path) != STATUS_SUCCESS)
            return;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        s.apcfg.echo = echo;
        ok = wyn_road_up(&s, &handle);
    }
    ~bench_road()
    {
        wyn_road_down(&s);
        plat_usb_drain();
        WdfDriverMiniportUnload(MpGetWdfDriver());
        plat_clock_set_auto_advance(false);
    }
};

void BM_WholeSendRoad(benchmark::State &state)
{
    const auto payload = static_cast<ULONG>(state.range(0));
    bench_road r(false);
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    wyn_road_session *s = &r.s;
    std::vector<PNET_BUFFER_LIST> batch;
    ULONG frames = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (ULONG i = 0; i < kBatch; ++i)
            batch.push_back(wyn_road_frame(s, payload, static_cast<USHORT>(i)));
        const ULONG want = s->completed + kBatch;
        state.ResumeTiming();
        const double c0 = cpu_seconds();
        for (PNET_BUFFER_LIST n : batch)
            MPSendNetBufferLists(s->adapter, n, s->port->PortNumber, 0);
        double waited = 0;
        if (!wait_for(s, [&] { return s->completed >= want; }, &waited)) {
            state.SkipWithError("sends never completed");
            break;
        }
        cpu += cpu_seconds() - c0 - waited;
        frames += kBatch;
    }
    report(state, payload, frames, cpu);
}

void BM_WholeReceiveRoad(benchmark::State &state)
{
    const auto payload = static_cast<ULONG>(state.range(0));
    bench_road r(false);
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    wyn_road_session *s = &r.s;
    // A peer that hears nothing and sends as the access point would.
    const int peer = sim_air_add_peer(s->air, [](void *, sim_air *, const sim_air_frame &) {}, nullptr);
    sim_air_frame f;
    f.bytes.assign(26 + WYN_ROAD_LLC + payload, 0x5A);
    f.bytes[0] = 0x88;
    f.bytes[1] = 0x02;
    f.bytes[2] = f.bytes[3] = 0;
    std::memcpy(&f.bytes[4], s->vap->vap_myaddr, 6);
    std::memcpy(&f.bytes[10], s->apcfg.bssid, 6);
    std::memcpy(&f.bytes[16], s->apcfg.bssid, 6);
    f.bytes[24] = f.bytes[25] = 0;
    static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(&f.bytes[26], llc, sizeof llc);
    f.sender = peer;
    f.ratecode = 0x87;
    USHORT seq = 0;
    ULONG frames = 0;
    double cpu = 0;
    for (auto _ : state) {
        const ULONG want = s->indicated + kBatch;
        const double c0 = cpu_seconds();
        for (ULONG i = 0; i < kBatch; ++i) {
            const USHORT sc = static_cast<USHORT>(seq++ << 4);
            f.bytes[22] = static_cast<UCHAR>(sc);
            f.bytes[23] = static_cast<UCHAR>(sc >> 8);
            sim_air_transmit(s->air, f);
        }
        double waited = 0;
        if (!wait_for(s, [&] { return s->indicated >= want; }, &waited)) {
            state.SkipWithError("frames never indicated");
            break;
        }
        cpu += cpu_seconds() - c0 - waited;
        frames += kBatch;
    }
    sim_air_remove_peer(s->air, peer);
    report(state, payload, frames, cpu);
}

BENCHMARK(BM_WholeSendRoad)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();
BENCHMARK(BM_WholeReceiveRoad)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();

} // namespace
