// Frames per second and CPU per frame on the data roads of the adapter,
// for 64-, 512- and 1500-byte payloads, in two sets.
//
// The driver's roads (BM_DriverSendRoad, BM_DriverReceiveRoad): the adapter up and
// joined on the simulated device, then the device swapped for a bus
// endpoint stand-in that completes every bulk-out transfer at once and
// answers bulk-in reads from receive transfers prepared beforehand (taken
// from the simulated device). Measured:
//  - send: MPSendNetBufferLists, the TX thread, the vap, the glue, the
//    lower MAC's HTC transmit, the USB packer and the bulk-out transfer
//    handed to the bus, with the bus's completion and the sends completed
//    to NDIS;
//  - receive: the bulk-in transfer's completion, the stream parse, HTC,
//    the receive tasklet on the Common thread, the glue, the vap, the port
//    and NdisMIndicateReceiveNetBufferLists, until the list is returned.
// The firmware, the air and the access point are not on these roads.
//
// The whole adapter (BM_WholeSendRoad, BM_WholeReceiveRoad): the same with
// the simulated device behind the bus (its target, the air, the access
// point, and for receive a peer's frame taken onto the bulk-in transfer).
//
// Both sets run on the threads the adapter runs on. "cpu_per_frame_ns" is
// the process CPU time of all threads (the bus's and the platform's
// included; the bench thread's making of frames and its waiting, which
// also takes the completions and returns the lists, left out) per frame,
// and "frames_per_cpu_s" its inverse: the rate one core would give.
// "failed" counts the sends completed with a failure status (a frame the
// glue found no USB copy buffer for is completed failed, not sent); both
// send roads keep at most three rounds owed, so it should stay 0.
// "frames_per_transfer": frames per bulk-out transfer on the driver send
// road, which the packer's batching setting (txStreamL1AggNumThr, the third
// argument) decides; each transfer costs a bus hand-off and a completion.
// Beside them the USB 2.0 high-speed bulk limit for a frame of that payload
// with its 802.11, LLC, HTC and USB stream headers, and "usb_line_ratio":
// the rate one core gives over that limit (at least 1 keeps up with the
// line; 2.25 us of CPU per 64-byte frame is the line). Every road prints
// its frames per transfer: bulk-out transfers on the send roads (on the
// whole send road as the simulated device parsed them), bulk-in transfers
// on the receive roads.
// BM_ThreadHandOff prices one wake of a sleeping thread through the
// stand-in's events, which every road pays several times per batch.
// "other_records": records beside the data frames in the bulk-out transfers
// (management frames); with ROAD_SERVICES set each service's count is printed.
// With ROAD_THREADS set in the environment the driver roads also print, for
// each thread, its CPU time and its time slices per frame (from the
// scheduler's own accounting), which shows where a road's CPU goes.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <dirent.h>
#include <map>
#include <thread>
#include <string>
#include <atomic>
#include <deque>
#include <cstdio>
#include <chrono>
#include <ctime>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "hal/wyn_hal_reg.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_config.h"
#include "platform/control_usb.h"
#include "sim/sim_usb_stream.h"
#include "tools/wyn-sim/road_session.h"

namespace {

constexpr double kUsb2BulkBytesPerSecond = 13.0 * 512 / 125e-6; // 53,248,000
constexpr ULONG kFrameOverhead = 26 + 8 + 16 + 4;                 // QoS 802.11, LLC, HTC data, USB stream
constexpr ULONG kBatch = 32;                                      // inside the receive records
// Frames a driver-road round moves: fewer than the lower MAC's 64 receive
// records, which a burst beyond would overflow before its tasklet runs (the
// last record of a round goes back only after its frame is indicated).
constexpr ULONG kDriverBatch = 48;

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

// One thread's scheduler accounting: CPU time run and time slices taken.
struct thread_use {
    std::string name;
    unsigned long long run_ns, slices;
};
std::map<int, thread_use> thread_uses()
{
    std::map<int, thread_use> m;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return m;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        thread_use u{};
        if (FILE *f = std::fopen((base + "/schedstat").c_str(), "r")) {
            unsigned long long wait = 0;
            if (std::fscanf(f, "%llu %llu %llu", &u.run_ns, &wait, &u.slices) != 3)
                u.run_ns = 0;
            std::fclose(f);
        }
        if (FILE *f = std::fopen((base + "/comm").c_str(), "r")) {
            char b[64] = {};
            if (std::fgets(b, sizeof b, f))
                u.name = b;
            std::fclose(f);
            if (!u.name.empty() && u.name.back() == '\n')
                u.name.pop_back();
        }
        m[std::atoi(e->d_name)] = u;
    }
    closedir(d);
    return m;
}
void print_thread_uses(const std::map<int, thread_use> &a, const std::map<int, thread_use> &b, double frames)
{
    if (!getenv("ROAD_THREADS"))
        return;
    for (auto &[tid, u] : b) {
        auto it = a.find(tid);
        unsigned long long r0 = it == a.end() ? 0 : it->second.run_ns, s0 = it == a.end() ? 0 : it->second.slices;
        double run = double(u.run_ns - r0) / frames, sl = double(u.slices - s0) / frames;
        if (run > 20)
            std::fprintf(stderr, "  %6d %-12s %8.0f ns/frame %6.2f slices/frame\n", tid, u.name.c_str(), run, sl);
    }
}

void report(benchmark::State &state, ULONG payload, ULONG frames, double cpu, double frames_per_transfer)
{
    ULONG record = (payload + kFrameOverhead + 3) & ~3u;
    const double line_fps = kUsb2BulkBytesPerSecond / record;
    state.counters["usb2_bulk_limit_fps"] = line_fps;
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_per_frame_ns"] = frames ? cpu * 1e9 / frames : 0;
    state.counters["frames_per_cpu_s"] = cpu > 0 ? frames / cpu : 0;
    state.counters["usb_line_ratio"] = cpu > 0 ? frames / cpu / line_fps : 0;
    state.counters["frames_per_transfer"] = frames_per_transfer;
    state.SetItemsProcessed(frames);
    state.SetLabel("USB 2.0 HS bulk limit 53.248 MB/s");
}

// The adapter up and joined (brought up on the virtual clock, which steps
// over the waits of the bring-up), then run on the real clock.
struct bench_road {
    wyn_road_session s;
    DRIVER_OBJECT driver{};
    UNICODE_STRING path{};
    char handle = 0;
    bool ok = false;

    // aggregate: the txStreamL1AggNumThr setting, 0 for its default.
    explicit bench_road(bool echo, ULONG aggregate = 0)
    {
        plat_reset();
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        if (aggregate)
            plat_config_set_int("txStreamL1AggNumThr", aggregate);
        if (MpWdfDriverCreate(&driver, &path) != STATUS_SUCCESS)
            return;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        s.apcfg.echo = echo;
        ok = wyn_road_up(&s, &handle);
        // A test reads what the simulated device kept; a bench's millions
        // of frames would only grow those logs and time their growth.
        if (ok) {
            sim_usb_set_logging(s.a.dev, false);
            sim_usb_stream_set_logging(s.a.stream, false);
            sim_htc_set_logging(s.a.target, false);
            sim_target_data_set_logging(s.data, false);
        }
        // Measured on the real clock: the virtual one, stepping ahead
        // whenever the threads wait, ran the adapter's periodic work (its
        // heartbeat, hang check and timers) many times faster than time.
        plat_clock_use_virtual(false);
    }
    ~bench_road()
    {
        plat_clock_use_virtual(true);
        wyn_road_down(&s);
        plat_usb_drain();
        WdfDriverMiniportUnload(MpGetWdfDriver());
        plat_clock_set_auto_advance(false);
    }
};

// The bus endpoint stand-in, put in front of the simulated device once the
// adapter is up: it takes every bulk-out transfer on the transmit pipe at
// once and answers reads on the receive pipe from the prepared transfers,
// in turn; everything else goes on to the device behind it. As the device
// does, it fills reads in the order the host sent them (a read offered
// while an older one waits waits too), so the stream stays in order.
struct bus_standin {
    const plat_usb_device_ops *next = nullptr;
    void *next_ctx = nullptr;
    plat_usb_device_ops ops{};
    std::vector<std::vector<UCHAR>> rx; // prepared receive transfers
    std::atomic<size_t> rx_due{0};      // reads answered up to here
    std::atomic<size_t> rx_given{0};
    std::atomic<ULONG> tx_transfers{0};
    // Records in the bulk-out transfers: data frames (on a data service's
    // endpoint), and the rest (WMI commands, management frames).
    std::atomic<ULONG> tx_frames{0};
    std::atomic<ULONG> tx_other{0};
    std::atomic<ULONG> tx_by_service[16] = {}; // by service id - 0x100; others in the last
    const HtcTarget *htc = nullptr;            // whose endpoints name the services
    std::deque<const UCHAR *> readers; // the bus calls the model one call at a time

    static bus_standin *of(void *ctx) { return static_cast<bus_standin *>(ctx); }

    // The service of the record at pos: its HTC header's first byte is the endpoint.
    USHORT service_at(const UCHAR *data, ULONG pos, ULONG length) const
    {
        if (!htc || pos + 4 >= length || data[pos + 4] >= ENDPOINT_MAX)
            return 0;
        return htc->EndPoint[data[pos + 4]].ServiceID;
    }

    static NTSTATUS transfer(void *ctx, UCHAR ep, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
    {
        bus_standin *b = of(ctx);
        if (ep == SIM_USB_EP_TX) {
            ULONG records = 0, other = 0;
            for (ULONG pos = 0; pos + 4 <= *length; pos += (4 + (data[pos] | data[pos + 1] << 8) + 3) & ~3u) {
                const USHORT svc = b->service_at(data, pos, *length);
                b->tx_by_service[svc >= WMI_CONTROL_SVC && svc < WMI_CONTROL_SVC + 15 ? svc - WMI_CONTROL_SVC : 15]
                    .fetch_add(1, std::memory_order_relaxed);
                ++(htc_is_data_service(svc) ? records : other);
            }
            b->tx_other.fetch_add(other, std::memory_order_relaxed);
            b->tx_frames.fetch_add(records, std::memory_order_release);
            b->tx_transfers.fetch_add(1, std::memory_order_relaxed);
            *usbd = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        if (ep == SIM_USB_EP_RX) {
            if (std::find(b->readers.begin(), b->readers.end(), data) == b->readers.end())
                b->readers.push_back(data);
            const size_t i = b->rx_given.load(std::memory_order_relaxed);
            if (b->readers.front() != data || b->rx.empty() || i >= b->rx_due.load(std::memory_order_acquire))
                return STATUS_PENDING;
            b->readers.pop_front();
            const std::vector<UCHAR> &t = b->rx[i % b->rx.size()];
            if (t.size() > *length) {
                *length = 0;
                *usbd = USBD_STATUS_BABBLE_DETECTED;
                return STATUS_UNSUCCESSFUL;
            }
            std::memcpy(data, t.data(), t.size());
            *length = static_cast<ULONG>(t.size());
            b->rx_given.store(i + 1, std::memory_order_relaxed);
            *usbd = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        return b->next->transfer(b->next_ctx, ep, data, length, usbd);
    }
    static void device_descriptor(void *ctx, UCHAR out[18]) { of(ctx)->next->device_descriptor(of(ctx)->next_ctx, out); }
    static ULONG config_descriptor(void *ctx, UCHAR *buffer, ULONG cap)
    {
        return of(ctx)->next->config_descriptor(of(ctx)->next_ctx, buffer, cap);
    }
    static NTSTATUS control(void *ctx, const plat_usb_setup *setup, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
    {
        return of(ctx)->next->control(of(ctx)->next_ctx, setup, data, length, usbd);
    }
    static NTSTATUS abort_pipe(void *ctx, UCHAR ep) { return of(ctx)->next->abort_pipe(of(ctx)->next_ctx, ep); }
    static NTSTATUS reset_pipe(void *ctx, UCHAR ep) { return of(ctx)->next->reset_pipe(of(ctx)->next_ctx, ep); }
    static void cancelled(void *ctx, UCHAR ep)
    {
        if (ep != SIM_USB_EP_RX && of(ctx)->next->cancelled)
            of(ctx)->next->cancelled(of(ctx)->next_ctx, ep);
    }

    bool install(const wyn_road_session *s)
    {
        const wyn_hw_device *hw = s->adapter ? s->adapter->HwDevice : nullptr;
        htc = hw && hw->os_block ? hw->os_block->Htc : nullptr;
        next = plat_usb_attached(&next_ctx);
        if (!next || !next->transfer)
            return false;
        ops = {device_descriptor, config_descriptor, control, transfer, abort_pipe, reset_pipe, cancelled};
        plat_usb_attach(&ops, this);
        return true;
    }
    // The device back on the bus; the reads it saw before the swap are
    // forgotten (it lines them up again as they come).
    void remove()
    {
        if (!next)
            return;
        plat_usb_attach(next, next_ctx);
        if (next->cancelled)
            next->cancelled(next_ctx, SIM_USB_EP_RX);
        next = nullptr;
    }
    // Answers the pending reads with one more round of the prepared transfers.
    void feed()
    {
        rx_due.fetch_add(rx.size(), std::memory_order_release);
        plat_usb_kick();
    }
};

// A data frame of the access point to the station as a peer on the air
// sends it (sequence number at bytes 22-23).
sim_air_frame peer_frame(wyn_road_session *s, ULONG payload, int peer)
{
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
    return f;
}

void put_on_air(wyn_road_session *s, sim_air_frame &f, USHORT *seq, ULONG n)
{
    for (ULONG i = 0; i < n; ++i) {
        const USHORT sc = static_cast<USHORT>((*seq)++ << 4);
        f.bytes[22] = static_cast<UCHAR>(sc);
        f.bytes[23] = static_cast<UCHAR>(sc >> 8);
        sim_air_transmit(s->air, f);
    }
}

// Sends rounds of frames through MPSendNetBufferLists until the state ends:
// each list in a call of its own, or each round as one chain (as NDIS hands
// lists over when they come faster than it calls). A round is sent while
// the one before may still be on its way, as a steady sender does; the
// sender waits only when more than two rounds are owed, counting a frame
// as done once it is completed to NDIS and once it is in a bulk-out
// transfer (the bus stand-in's count) or taken in by the simulated device
// (sends complete when copied, so that count keeps the sender from running
// ahead of the packer and out of copy buffers). The CPU counted is
// the whole process's from the first send to the last frame done, less the
// bench thread's own making of frames and waiting.
// Data frames per bulk-out transfer since a mark: the bus stand-in's count
// on the driver road, the simulated device's parse on the whole road.
struct transfer_mark {
    ULONG frames = 0, transfers = 0;
};
transfer_mark tx_mark(wyn_road_session *s, const bus_standin *bus)
{
    if (bus)
        return {bus->tx_frames.load(), bus->tx_transfers.load()};
    const std::vector<ULONG> batches = sim_usb_stream_tx_batches(s->a.stream);
    transfer_mark m{0, static_cast<ULONG>(batches.size())};
    for (ULONG n : batches)
        m.frames += n;
    return m;
}
double per_transfer(const transfer_mark &a, const transfer_mark &b)
{
    return b.transfers > a.transfers ? double(b.frames - a.frames) / (b.transfers - a.transfers) : 0;
}

void send_rounds(benchmark::State &state, wyn_road_session *s, ULONG payload, ULONG per_round, bool chain = false,
                 bus_standin *bus = nullptr)
{
    std::vector<PNET_BUFFER_LIST> batch;
    ULONG completed0 = 0, bus0 = 0, device0 = 0;
    auto taken_in = [&] { return sim_target_data_get_stats(s->data).from_host; };
    ULONG frames = 0;
    double excluded = 0;
    // Frames sent and not yet done; a count past the frames sent owes none.
    auto owing = [&](ULONG done) { return done < frames ? frames - done : 0; };
    auto done_within = [&](ULONG owed) {
        return owing(s->completed - completed0) <= owed &&
               (bus ? owing(bus->tx_frames.load() - bus0) <= owed : owing(taken_in() - device0) <= owed);
    };
    auto mark = [&] {
        completed0 = s->completed;
        bus0 = bus ? bus->tx_frames.load() : 0;
        device0 = bus ? 0 : taken_in();
        frames = 0;
        excluded = 0;
    };
    auto round = [&] {
        const double m0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        batch.clear();
        for (ULONG i = 0; i < per_round; ++i)
            batch.push_back(wyn_road_frame(s, payload, static_cast<USHORT>(i)));
        excluded += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - m0;
        if (chain) {
            for (ULONG i = 0; i + 1 < per_round; ++i)
                batch[i]->Next = batch[i + 1];
            MPSendNetBufferLists(s->adapter, batch[0], s->port->PortNumber, 0);
        } else {
            for (PNET_BUFFER_LIST n : batch)
                MPSendNetBufferLists(s->adapter, n, s->port->PortNumber, 0);
        }
        frames += per_round;
        return wait_for(s, [&] { return done_within(2 * per_round); }, &excluded);
    };
    // Steady traffic first: the packer lets a small young batch grow only
    // once the HeartBeat's snapshot of the last second shows more frames
    // than txStreamL1PkgNumThr, and a road starts from none. Unmeasured,
    // and bounded in real time (a bench, not a test).
    mark();
    const volatile LONG *rate = &s->adapter->HwDevice->os_block->TxFramesPerSecond;
    const auto warm_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (static_cast<ULONG>(*rate) <= MpUsbTxStreamL1PkgNumThr(s->adapter) &&
           std::chrono::steady_clock::now() < warm_until)
        if (!round())
            break;
    if (!wait_for(s, [&] { return done_within(0); }, &excluded)) {
        state.SkipWithError("warm-up sends never completed");
        return;
    }
    state.counters["warm_tx_fps"] = *rate;
    mark();
    const transfer_mark mark0 = tx_mark(s, bus);
    const double c0 = cpu_seconds();
    const auto uses0 = thread_uses();
    bool ok = true;
    for (auto _ : state) {
        if (!round()) {
            ok = false;
            break;
        }
    }
    if (!ok || !wait_for(s, [&] { return done_within(0); }, &excluded)) {
        state.SkipWithError("sends never completed");
        return;
    }
    const double cpu = cpu_seconds() - c0 - excluded;
    report(state, payload, frames, cpu, per_transfer(mark0, tx_mark(s, bus)));
    print_thread_uses(uses0, thread_uses(), frames);

    state.counters["failed"] = s->completed_failed;
}

void BM_DriverSendRoad(benchmark::State &state)
{
    const auto payload = static_cast<ULONG>(state.range(0));
    bench_road r(false, static_cast<ULONG>(state.range(2)));
    bus_standin bus;
    if (!r.ok || !bus.install(&r.s)) {
        state.SkipWithError("road set-up failed");
        return;
    }
    const ULONG other0 = bus.tx_other.load();
    send_rounds(state, &r.s, payload, kDriverBatch, state.range(1) != 0, &bus);
    // Records beside the data frames in the same transfers (WMI commands
    // of the adapter's periodic work, management frames).
    state.counters["other_records"] = bus.tx_other.load() - other0;
    if (getenv("ROAD_SERVICES"))
        for (int i = 0; i < 16; ++i)
            if (ULONG n = bus.tx_by_service[i].load())
                std::fprintf(stderr, "  service %#x: %lu records\n", i < 15 ? 0x100 + i : 0, static_cast<unsigned long>(n));
    bus.remove();
}

void BM_DriverReceiveRoad(benchmark::State &state)
{
    const auto payload = static_cast<ULONG>(state.range(0));
    bench_road r(false);
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    wyn_road_session *s = &r.s;
    // One round of frames through the simulated device, each in a receive
    // transfer of its own; their records packed into full transfers are
    // what the stand-in answers reads with.
    const int peer = sim_air_add_peer(s->air, [](void *, sim_air *, const sim_air_frame &) {}, nullptr);
    sim_air_frame f = peer_frame(s, payload, peer);
    USHORT seq = 0;
    sim_usb_stream_set_logging(s->a.stream, true); // the round is taken from the stream's log
    const size_t before = sim_usb_stream_rx_transfers(s->a.stream).size();
    const ULONG first = s->indicated + kDriverBatch;
    put_on_air(s, f, &seq, kDriverBatch);
    double waited = 0;
    bus_standin bus;
    if (!wait_for(s, [&] { return s->indicated >= first; }, &waited)) {
        state.SkipWithError("prepared frames never indicated");
        return;
    }
    std::vector<std::vector<UCHAR>> records;
    const std::vector<std::vector<UCHAR>> sent = sim_usb_stream_rx_transfers(s->a.stream);
    sim_usb_stream_set_logging(s->a.stream, false);
    for (size_t i = before; i < sent.size(); ++i)
        for (size_t pos = 0; pos + 4 <= sent[i].size();) {
            const size_t len = sent[i][pos] | sent[i][pos + 1] << 8;
            if (pos + 4 + len > sent[i].size())
                break;
            records.emplace_back(sent[i].begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                 sent[i].begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
            pos += (4 + len + 3) & ~size_t(3);
        }
    bus.rx = sim_usb_rx_pack(records);
    sim_air_remove_peer(s->air, peer);
    if (bus.rx.empty() || !bus.install(s)) {
        state.SkipWithError("stand-in set-up failed");
        return;
    }
    ULONG frames = 0;
    double cpu = 0;
    const auto uses0 = thread_uses();
    for (auto _ : state) {
        const ULONG want = s->indicated + kDriverBatch;
        waited = 0;
        const double c0 = cpu_seconds();
        bus.feed();
        if (!wait_for(s, [&] { return s->indicated >= want; }, &waited)) {
            // What a stalled road leaves to look at: how far the stand-in
            // answered and what the host still has on the bus.
            // and where the frames stopped: parked for the receive
            // tasklet, its runs owed, or dropped on the way.
            const wyn_softc *sc = s->adapter->HwDevice->sc_dev;
            const UsbDeviceContext &u = s->adapter->UsbContext;
            char why[320];
            std::snprintf(why, sizeof why,
                          "frames never indicated: %lu of %lu; reads answered %zu of %zu, %zu lined up; %d "
                          "transfers in flight; %d parked for the tasklet, %ld runs owed; dropped: %lu "
                          "lower MAC, %ld no buffer, %ld garbage; %ld free receive contexts",
                          static_cast<unsigned long>(s->indicated + kDriverBatch - want),
                          static_cast<unsigned long>(kDriverBatch), bus.rx_given.load(), bus.rx_due.load(),
                          bus.readers.size(), plat_usb_in_flight(), sc->sc_rx_count,
                          static_cast<long>(sc->sc_rx_tasklet.pending),
                          static_cast<unsigned long>(sc->sc_rx_dropped), static_cast<long>(u.RxNoBufferDrops),
                          static_cast<long>(u.RxGarbageDrops), static_cast<long>(s->adapter->RxFreeContexts));
            state.SkipWithError(why);
            break;
        }
        cpu += cpu_seconds() - c0 - waited;
        frames += kDriverBatch;
    }
    print_thread_uses(uses0, thread_uses(), frames);
    bus.remove();
    report(state, payload, frames, cpu, double(records.size()) / double(bus.rx.size()));
}

void BM_WholeSendRoad(benchmark::State &state)
{
    const auto payload = static_cast<ULONG>(state.range(0));
    bench_road r(false);
    if (!r.ok) {
        state.SkipWithError("road set-up failed");
        return;
    }
    send_rounds(state, &r.s, payload, kBatch);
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
    sim_air_frame f = peer_frame(s, payload, peer);
    USHORT seq = 0;
    ULONG frames = 0;
    double cpu = 0;
    const ULONG transfers0 = sim_usb_in_answered(s->a.dev, SIM_USB_EP_RX);
    const auto uses0 = thread_uses();
    for (auto _ : state) {
        const ULONG want = s->indicated + kBatch;
        const double c0 = cpu_seconds();
        put_on_air(s, f, &seq, kBatch);
        double waited = 0;
        if (!wait_for(s, [&] { return s->indicated >= want; }, &waited)) {
            state.SkipWithError("frames never indicated");
            break;
        }
        cpu += cpu_seconds() - c0 - waited;
        frames += kBatch;
    }
    print_thread_uses(uses0, thread_uses(), frames);
    sim_air_remove_peer(s->air, peer);
    // Every read of the receive pipe the device answered in the run.
    const ULONG transfers = sim_usb_in_answered(s->a.dev, SIM_USB_EP_RX) - transfers0;
    report(state, payload, frames, cpu, transfers ? double(frames) / double(transfers) : 0);
}

// The floor under every road: one thread waking another through the
// stand-in's events and going to sleep until it is woken back, the hand-off
// each road makes between the caller, the TX or Common thread and the bus.
// "cpu_per_handoff_ns" is the CPU of both threads per wake (half a round trip).
void BM_ThreadHandOff(benchmark::State &state)
{
    plat_reset();
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop.load())
                return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    ULONG trips = 0;
    const double c0 = cpu_seconds();
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        ++trips;
    }
    const double cpu = cpu_seconds() - c0;
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    plat_thread_join(other);
    state.counters["cpu_per_handoff_ns"] = trips ? cpu * 1e9 / (2.0 * trips) : 0;
}

// One register read as the hardware layer makes it: a WMI command through
// the bus and the command pipe to the simulated firmware, its answer back
// through the message-in pipe, with the adapter up on the simulated device.
// "pinned": 1 with every thread of the process on one processor, 0 spread
// over every processor allowed; "threaded": 1 on the threaded road (the bus
// thread completes every transfer and the firmware answers from its
// deferred call), 0 on the default one (the reading thread serves its own
// request and the firmware answers on it). "cpu_per_read_ns" is the
// process's CPU time, all threads, per read.
void BM_WmiRegisterRoundTrip(benchmark::State &state)
{
    const bool pinned = state.range(0) != 0;
    // The simulated firmware takes its way of answering from the road when
    // it is made.
    plat_usb_set_threaded(state.range(1) != 0);
    {
        bench_road r(false);
        if (!r.ok) {
            state.SkipWithError("road set-up failed");
        } else {
            if (pinned)
                plat_run_on_one_processor(true);
            wyn_hal *hal = r.s.adapter->HwDevice->sc_dev->sc_hal;
            ULONG failures = 0, reads = 0;
            const double c0 = cpu_seconds();
            for (auto _ : state) {
                ULONG v = 0;
                if (!wh_reg_read_checked(hal, 0x7044, &v))
                    ++failures;
                ++reads;
            }
            const double cpu = cpu_seconds() - c0;
            if (pinned)
                plat_run_on_one_processor(false);
            if (failures)
                state.SkipWithError("register reads failed");
            state.counters["cpu_per_read_ns"] = reads ? cpu * 1e9 / reads : 0;
            state.SetItemsProcessed(reads);
        }
    }
    plat_usb_set_threaded(false);
}

// BM_DriverSendRoad's second argument: 0 one call per list, 1 one chain per round.
// The third: txStreamL1AggNumThr, 0 for its default (5), 20 for whole transfers.
BENCHMARK(BM_DriverSendRoad)->ArgsProduct({{64, 512, 1500}, {0, 1}, {0, 20}})->UseRealTime();
BENCHMARK(BM_DriverReceiveRoad)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();
BENCHMARK(BM_WholeSendRoad)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();
BENCHMARK(BM_WholeReceiveRoad)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();
BENCHMARK(BM_ThreadHandOff)->UseRealTime();
BENCHMARK(BM_WmiRegisterRoundTrip)->ArgNames({"pinned", "threaded"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

} // namespace
