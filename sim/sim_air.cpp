// The simulated air: the medium that carries frames between the adapter and its peers.
#include "sim/sim_air.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_pcap_air.h"
#include "sim/sim_target_chan.h"

namespace {

struct peer {
    sim_air_hear_fn hear;
    void *ctx;
    USHORT freq;    // 0: every channel
    sim_air_ack_fn ack = nullptr;
    void *ack_ctx = nullptr;
};

// A sender waiting for the medium: on its event, or where it cannot block
// on one (at DISPATCH_LEVEL, a deferred call's beacon) on a condition
// under the medium's lock.
struct medium_waiter {
    KEVENT turn;
    bool on_cond = false;
    bool handed = false;
    plat_cond cond;
    // A sender taking its turn before it decides (the firmware) waits out
    // the medium's DIFS asleep: the one handing over names the instant its
    // turn begins (in interrupt-time units) and the clock wakes it then.
    bool for_turn = false;
    USHORT freq = 0;
    ULONGLONG turn_at = 0;
    // A frame left behind (its sender gone on): sent by the holder.
    struct queued_behind *behind = nullptr;
};

// One transmission: a frame, or the subframes of an A-MPDU.
struct queued_frame {
    std::vector<sim_air_frame> fs;
    ULONGLONG queued_us; // when its sender handed it to the radio
};

// A frame left in the medium's queue by a sender that did not wait.
struct queued_behind {
    medium_waiter place;
    queued_frame q;
};

thread_local bool t_send_behind = false;

USHORT chip_tuner(void *ctx) { return sim_chip_channel(static_cast<sim_chip *>(ctx)); }

bool band24(USHORT mhz) { return mhz >= 2400 && mhz < 2500; }

// How much weaker the adapter tuned to `tuned` hears a peer on `freq`; -1: not at all.
int leak_loss(USHORT freq, USHORT tuned)
{
    if (!band24(freq) || !band24(tuned))
        return -1;
    const int d = freq > tuned ? freq - tuned : tuned - freq;
    return d == 5 ? 10 : d == 10 ? 20 : -1;
}

} // namespace

struct sim_air {
    std::mutex lock;
    std::vector<peer> peers;
    sim_air_rx_fn rx = nullptr;
    void *rx_ctx = nullptr;
    bool logging = true;
    std::vector<sim_air_frame> log;
    ULONG count = 0;
    std::FILE *capture = nullptr;
    // Answers queued from inside a hearing, sent by the thread that
    // delivers, in turn, before the medium goes to anyone else.
    std::deque<queued_frame> pending;
    bool busy = false;
    // Senders on other threads take the medium in the order they came:
    // each waits on an event of its own, set by the one before it once the
    // lock is free (a waiter woken under it would only block on it again).
    std::deque<medium_waiter *> waiting;
    // The medium in µs of the platform clock: when the last transmission
    // (with its acknowledgement) ended, and when its frame alone ended.
    ULONGLONG idle_at = 0;
    ULONGLONG frame_end = 0;
    ULONGLONG last_start = 0;
    bool sent_any = false;
    ULONG ampdu_refs = 0; // reference numbers handed to aggregates
    // Rounds of delivery: each hands one frame to a copy of the peers taken
    // under the lock; a removed peer is safe to free once the round that
    // may hold it has ended.
    ULONGLONG rounds_started = 0;
    ULONGLONG rounds_ended = 0;
    std::thread::id deliverer;
    // A sender that took its turn before deciding what to send (the
    // firmware, whose node may be paused by the time the medium is free):
    // its next transmission goes in that turn.
    std::thread::id holder;
    plat_cond round_ended; // guarded by lock
    sim_air_tune_fn tune = nullptr;
    void *tune_ctx = nullptr;
    bool leak = false;
};

ULONGLONG sim_air_tsf() { return KeQueryInterruptTime() / 10; }

UCHAR sim_air_rate_500k(UCHAR code, int *mcs)
{
    if (mcs)
        *mcs = -1;
    if (code & 0x80) {
        if (mcs)
            *mcs = code & 0x7F;
        return 0;
    }
    static const UCHAR table[][2] = {{0x1b, 2},  {0x1a, 4},  {0x19, 11}, {0x18, 22}, {0x0b, 12}, {0x0f, 18},
                                     {0x0a, 24}, {0x0e, 36}, {0x09, 48}, {0x0d, 72}, {0x08, 96}, {0x0c, 108}};
    for (const auto &e : table)
        if (e[0] == code)
            return e[1];
    return 0;
}

UCHAR sim_air_ratecode_of_500k(UCHAR rate)
{
    static const UCHAR table[][2] = {{2, 0x1b},  {4, 0x1a},  {11, 0x19}, {22, 0x18}, {12, 0x0b}, {18, 0x0f},
                                     {24, 0x0a}, {36, 0x0e}, {48, 0x09}, {72, 0x0d}, {96, 0x08}, {108, 0x0c}};
    for (const auto &e : table)
        if (e[0] == (rate & 0x7F))
            return e[1];
    return 0;
}

UCHAR sim_air_lowest_basic_rate(const std::vector<UCHAR> &rates)
{
    UCHAR basic = 0, any = 0;
    for (UCHAR r : rates) {
        const UCHAR v = r & 0x7F;
        if (!sim_air_ratecode_of_500k(v))
            continue;
        if ((r & 0x80) && (!basic || v < basic))
            basic = v;
        if (!any || v < any)
            any = v;
    }
    return basic ? sim_air_ratecode_of_500k(basic) : any ? sim_air_ratecode_of_500k(any) : 0;
}

UCHAR sim_air_best_rate(const std::vector<UCHAR> &own_legacy, const std::vector<UCHAR> &own_mcs,
                        const std::vector<UCHAR> &peer_legacy, const std::vector<UCHAR> &peer_mcs)
{
    auto holds = [](const std::vector<UCHAR> &set, UCHAR v) {
        for (UCHAR x : set)
            if ((x & 0x7F) == v)
                return true;
        return false;
    };
    int mcs = -1;
    for (UCHAR m : peer_mcs)
        if ((m & 0x7F) < 32 && holds(own_mcs, m & 0x7F) && (m & 0x7F) > mcs)
            mcs = m & 0x7F;
    if (mcs >= 0)
        return static_cast<UCHAR>(0x80 | mcs);
    UCHAR best = 0, code = 0;
    for (UCHAR r : peer_legacy) {
        const UCHAR v = r & 0x7F;
        const UCHAR c = sim_air_ratecode_of_500k(v);
        if (c && v > best && holds(own_legacy, v)) {
            best = v;
            code = c;
        }
    }
    return code;
}

namespace {

// The time until `octets` octets and `tail` more bits have been sent.
ULONG time_to_bits(UCHAR code, bool ht40, bool sgi, size_t octets, ULONG tail)
{
    const UCHAR r = sim_air_rate_500k(code, nullptr);
    const ULONGLONG bits = 16 + 8ull * octets + tail; // SERVICE field first
    if (code & 0x80) {
        const ULONG mcs = code & 0x7Fu;
        // HT mixed format: legacy preamble and SIG, HT-SIG, HT-STF, one
        // HT-LTF per stream (four for three).
        static const ULONG dbps20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
        static const ULONG dbps40[8] = {54, 108, 162, 216, 324, 432, 486, 540};
        const ULONG nss = mcs / 8 % 4 + 1;
        const ULONG dbps = (ht40 ? dbps40 : dbps20)[mcs % 8] * nss;
        const ULONG ltf = nss == 3 ? 4 : nss;
        const ULONGLONG symbols = (bits + dbps - 1) / dbps;
        const ULONGLONG data = sgi ? (symbols * 36 + 9) / 10 : symbols * 4;
        return static_cast<ULONG>(32 + 4 * ltf + data);
    }
    const bool dsss = r == 0 || r == 2 || r == 4 || r == 11 || r == 22;
    if (!dsss) {
        // OFDM: 16 µs preamble, 4 µs SIGNAL, 4 µs symbols of rate x 4 bits.
        const ULONG dbps = r * 2u;
        return static_cast<ULONG>(20 + 4 * ((bits + dbps - 1) / dbps));
    }
    // DSSS/CCK with the long preamble and header.
    const ULONG rate = r ? r : 2;
    return static_cast<ULONG>(192 + (16ull * octets + rate - 1) / rate);
}

} // namespace

ULONG sim_air_time_to_octet_us(UCHAR code, bool ht40, bool sgi, size_t octets)
{
    return time_to_bits(code, ht40, sgi, octets, 0);
}

namespace {

bool dsss_code(UCHAR code)
{
    const UCHAR r = sim_air_rate_500k(code, nullptr);
    return !(code & 0x80) && (r == 0 || r == 2 || r == 4 || r == 11 || r == 22);
}

// An A-MPDU subframe: its delimiter, the frame with its FCS, and the pad to
// a multiple of 4 octets that every subframe but the last carries.
size_t subframe_octets(const sim_air_frame &f, bool last)
{
    const size_t n = 4 + f.bytes.size() + 4;
    return last ? n : (n + 3) / 4 * 4;
}

} // namespace

ULONG sim_air_airtime_us(const sim_air_frame &f)
{
    // The FCS, then the OFDM tail bits in the last symbol (DSSS has none).
    return time_to_bits(f.ratecode, f.ht40, f.sgi, f.bytes.size() + 4, dsss_code(f.ratecode) ? 0 : 6);
}

ULONG sim_air_ampdu_airtime_us(const std::vector<sim_air_frame> &subframes)
{
    if (subframes.empty())
        return 0;
    size_t octets = 0;
    for (size_t i = 0; i < subframes.size(); ++i)
        octets += subframe_octets(subframes[i], i + 1 == subframes.size());
    const sim_air_frame &f = subframes.front();
    return time_to_bits(f.ratecode, f.ht40, f.sgi, octets, dsss_code(f.ratecode) ? 0 : 6);
}

UCHAR sim_air_response_rate(UCHAR code)
{
    const UCHAR r = sim_air_rate_500k(code, nullptr);
    if (dsss_code(code))
        return r >= 4 ? 0x1a : 0x1b;
    if (code & 0x80)
        return 0x09;
    return r >= 48 ? 0x09 : r >= 24 ? 0x0a : 0x0b;
}

sim_air *sim_air_create() { return new sim_air; }

void sim_air_destroy(sim_air *air)
{
    for (medium_waiter *w : air->waiting)
        delete w->behind;
    delete air;
}

int sim_air_add_peer(sim_air *air, sim_air_hear_fn hear, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->peers.push_back(peer{hear, ctx, 0, nullptr, nullptr});
    return static_cast<int>(air->peers.size()) - 1;
}

void sim_air_remove_peer(sim_air *air, int index)
{
    std::unique_lock<std::mutex> lk(air->lock);
    if (index >= 0 && static_cast<size_t>(index) < air->peers.size())
        air->peers[static_cast<size_t>(index)] = peer{nullptr, nullptr, 0, nullptr, nullptr};
    // The delivering thread cannot wait for its own round.
    if (air->busy && air->deliverer == std::this_thread::get_id())
        return;
    const ULONGLONG round = air->rounds_started;
    plat_cond_wait(&air->round_ended, lk, [&] { return air->rounds_ended >= round; }, "a round of the air to end");
}

void sim_air_set_adapter(sim_air *air, sim_air_rx_fn rx, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->rx = rx;
    air->rx_ctx = ctx;
}

namespace {

bool is_control(const sim_air_frame &f) { return !f.bytes.empty() && (f.bytes[0] & 0x0C) == 0x04; }

// A unicast frame that is neither a control frame nor a subframe of an
// aggregate (answered by a block ack frame of its own) is acknowledged.
bool acknowledged(const sim_air_frame &f)
{
    return f.bytes.size() >= 10 && !is_control(f) && !(f.bytes[4] & 0x01) && !f.ampdu;
}

// SIFS and slot of the band the frame went out on (an untuned air counts
// as 2.4 GHz): 16 and 9 µs at 5 GHz, 10 and 20 µs at 2.4 GHz.
ULONG sifs_us(const sim_air_frame &f) { return f.freq >= 4900 ? 16 : 10; }
ULONG difs_us(const sim_air_frame &f) { return sifs_us(f) + 2 * (f.freq >= 4900 ? 9 : 20); }

// The acknowledgement's airtime: 14 octets at the highest mandatory rate
// not above the frame's (1 or 2 Mb/s for DSSS/CCK, 6, 12 or 24 Mb/s for
// OFDM; 24 Mb/s for an HT frame).
ULONG ack_us(const sim_air_frame &f)
{
    sim_air_frame ack;
    ack.bytes.assign(10, 0);
    ack.ratecode = sim_air_response_rate(f.ratecode);
    return sim_air_airtime_us(ack);
}

// The radio writes a beacon's or probe response's timestamp as the frame
// starts: a frame that waited for the medium carries the later time.
void restamp(sim_air_frame &f, ULONGLONG waited)
{
    std::vector<UCHAR> &b = f.bytes;
    if (!waited || b.size() < 32 || (b[0] != 0x80 && b[0] != 0x50))
        return;
    ULONGLONG ts = 0;
    for (int i = 0; i < 8; ++i)
        ts |= static_cast<ULONGLONG>(b[24 + static_cast<size_t>(i)]) << (8 * i);
    ts += waited;
    for (int i = 0; i < 8; ++i)
        b[24 + static_cast<size_t>(i)] = static_cast<UCHAR>(ts >> (8 * i));
}

// Hands one transmission to everyone who hears it once it has been on the
// air for its airtime: the caller holds the medium and lk. An A-MPDU's
// subframes are heard one after the other as the whole ends.
void send_one(sim_air *air, std::unique_lock<std::mutex> &lk, queued_frame q, bool answer)
{
    std::vector<sim_air_frame> &fs = q.fs;
    sim_air_frame &fr = fs.front();
    const bool ampdu = fr.ampdu;
    sim_air_tune_fn tune = air->tune;
    void *tune_ctx = air->tune_ctx;
    // The adapter's frame goes out on the channel its firmware took it on
    // (the radio may have moved on while it waited for the medium); the
    // tuner reads the chip, asked without the medium's lock.
    if (fr.sender >= 0 && static_cast<size_t>(fr.sender) < air->peers.size())
        fr.freq = air->peers[static_cast<size_t>(fr.sender)].freq;
    if (fr.sender < 0 && !fr.freq && tune) {
        lk.unlock();
        fr.freq = tune(tune_ctx);
        lk.lock();
    }
    const ULONGLONG now = sim_air_tsf();
    // A frame waits for the medium: an acknowledgement or block ack answers
    // after SIFS, anything else after DIFS; two frames never start at one
    // instant.
    ULONGLONG start = now;
    if (air->sent_any) {
        const ULONGLONG free = answer && is_control(fr) ? air->frame_end + sifs_us(fr) : air->idle_at + difs_us(fr);
        start = std::max({start, free, air->last_start + 1});
    }
    const ULONGLONG end = start + (ampdu ? sim_air_ampdu_airtime_us(fs) : sim_air_airtime_us(fr));
    air->sent_any = true;
    air->frame_end = end;
    // An aggregate's block ack is its receiver's answer, SIFS after it.
    air->idle_at = acknowledged(fr) ? end + sifs_us(fr) + ack_us(fr) : end;
    // Heard once its airtime has passed on the platform clock. The radio
    // is busy meanwhile as a stalled processor is: the time passes at a
    // rest whether or not a test moves the clock by hand. (The host's clock
    // is not waited on: there the wait would cost the run its time.)
    if (plat_clock_is_virtual()) {
        lk.unlock();
        for (ULONGLONG t = sim_air_tsf(); t < end; t = sim_air_tsf())
            KeStallExecutionProcessor(static_cast<ULONG>(end - t));
        lk.lock();
    }
    if (!ampdu)
        restamp(fr, start > q.queued_us ? start - q.queued_us : 0);
    // Each subframe is stamped as it starts within the transmission: its
    // delimiter after the octets before it, never at the instant of the one
    // before.
    const ULONG ref = ampdu ? ++air->ampdu_refs : 0;
    size_t octets = 0;
    ULONGLONG at = start;
    for (size_t i = 0; i < fs.size(); ++i) {
        sim_air_frame &f = fs[i];
        const bool last = i + 1 == fs.size();
        if (i) {
            f.freq = fr.freq;
            at = std::max(at + 1, start + sim_air_time_to_octet_us(fr.ratecode, fr.ht40, fr.sgi, octets));
        }
        f.tsf = at;
        f.ampdu_ref = ref;
        f.ampdu_last = ampdu && last;
        octets += subframe_octets(f, last);
    }
    air->last_start = at;
    // Heard by the peers there are as it ends: a peer removed meanwhile is
    // not (its removal waits for this round once it has begun).
    const ULONGLONG round = ++air->rounds_started;
    std::vector<peer> peers = air->peers;
    sim_air_rx_fn rx = air->rx;
    void *rx_ctx = air->rx_ctx;
    tune = air->tune;
    tune_ctx = air->tune_ctx;
    const bool leak = air->leak;
    air->count += static_cast<ULONG>(fs.size());
    for (const sim_air_frame &f : fs) {
        if (air->logging)
            air->log.push_back(f);
        if (air->capture)
            sim_pcap_air_write(air->capture, f);
    }
    lk.unlock();
    const USHORT tuned = tune ? tune(tune_ctx) : 0;
    // Without a tuner everyone hears everything; with one, only the same
    // frequency (a peer on 0 everywhere; an adapter never tuned nobody
    // but such peers).
    auto same = [&](USHORT peer_freq) {
        if (!tune || peer_freq == 0)
            return true;
        if (fr.sender < 0)
            return fr.freq == peer_freq;
        return fr.freq == 0 || fr.freq == peer_freq;
    };
    for (const sim_air_frame &f : fs) {
        for (size_t i = 0; i < peers.size(); ++i)
            if (static_cast<int>(i) != f.sender && peers[i].hear && same(peers[i].freq))
                peers[i].hear(peers[i].ctx, air, f);
        if (f.sender >= 0 && rx && (!tune || f.freq == 0 || f.freq == tuned)) {
            rx(rx_ctx, f);
        } else if (f.sender >= 0 && rx && leak) {
            const int loss = leak_loss(f.freq, tuned);
            if (loss > 0 && f.rssi > loss) {
                sim_air_frame weak = f;
                weak.rssi = static_cast<CHAR>(f.rssi - loss);
                rx(rx_ctx, weak);
            }
        }
    }
    lk.lock();
    air->rounds_ended = round;
    plat_cond_notify_all(&air->round_ended);
}

// When a transmission on freq may start: DIFS after the medium is idle, never
// at the instant of the last one.
ULONGLONG turn_start(const sim_air *air, USHORT freq)
{
    sim_air_frame on;
    on.freq = freq;
    return std::max(air->idle_at + difs_us(on), air->last_start + 1);
}

// Waits for the medium in the order senders came; the caller holds lk and
// then holds the medium. A sender taking its turn (turn_freq set) returns
// once that turn may begin.
void acquire(sim_air *air, std::unique_lock<std::mutex> &lk, const USHORT *turn_freq = nullptr)
{
    if (air->busy) {
        // The sender before hands the medium over: it stays busy meanwhile.
        medium_waiter w;
        w.on_cond = KeGetCurrentIrql() >= DISPATCH_LEVEL;
        w.for_turn = turn_freq && plat_clock_is_virtual();
        w.freq = turn_freq ? *turn_freq : 0;
        air->waiting.push_back(&w);
        if (w.for_turn) {
            plat_cond_wait_instant(&w.cond, lk, &w.turn_at, "the medium");
        } else if (w.on_cond) {
            plat_cond_wait(&w.cond, lk, [&w] { return w.handed; }, "the medium");
        } else {
            KeInitializeEvent(&w.turn, SynchronizationEvent, FALSE);
            lk.unlock();
            KeWaitForSingleObject(&w.turn, Executive, KernelMode, FALSE, nullptr);
            lk.lock();
        }
    }
    air->busy = true;
}

void send_held(sim_air *air, std::unique_lock<std::mutex> &lk, queued_frame q);

// Hands the medium to the next sender in turn, or leaves it free; lk is
// released. Frames left in the queue before that sender go first, sent by
// this thread in their turn.
void hand_over(sim_air *air, std::unique_lock<std::mutex> &lk)
{
    while (!air->waiting.empty() && air->waiting.front()->behind) {
        queued_behind *b = air->waiting.front()->behind;
        air->waiting.pop_front();
        queued_frame q = std::move(b->q);
        delete b;
        air->holder = std::thread::id();
        send_held(air, lk, std::move(q));
    }
    medium_waiter *next = nullptr;
    if (air->waiting.empty()) {
        air->busy = false;
    } else {
        next = air->waiting.front();
        air->waiting.pop_front();
        if (next->for_turn) {
            const ULONGLONG at = air->sent_any ? turn_start(air, next->freq) : 0;
            next->turn_at = std::max<ULONGLONG>(at * 10, 1);
            plat_cond_notify_at(&next->cond, next->turn_at);
            next = nullptr;
        } else if (next->on_cond) {
            next->handed = true;
            plat_cond_notify_all(&next->cond);
            next = nullptr;
        }
    }
    lk.unlock();
    if (next)
        KeSetEvent(&next->turn, 0, FALSE);
}

// Sends one transmission, then the answers its hearers queued, on the
// medium this thread holds.
void send_held(sim_air *air, std::unique_lock<std::mutex> &lk, queued_frame q)
{
    air->deliverer = std::this_thread::get_id();
    send_one(air, lk, std::move(q), false);
    while (!air->pending.empty()) {
        queued_frame a = std::move(air->pending.front());
        air->pending.pop_front();
        send_one(air, lk, std::move(a), true);
    }
    air->deliverer = std::thread::id();
}

// Waits for the medium and sends one transmission, then the answers its
// hearers queued, before the medium goes to the next sender.
void transmit(sim_air *air, queued_frame q)
{
    std::unique_lock<std::mutex> lk(air->lock);
    // An answer from inside a hearing goes out after what is being heard,
    // sent by the thread that holds the medium.
    if (air->busy && air->deliverer == std::this_thread::get_id()) {
        air->pending.push_back(std::move(q));
        return;
    }
    // Anyone else waits for the medium in turn and sends its own frame:
    // a sender returns once its frame has been heard (a firmware that then
    // reports the frame sent reports what its peers have heard). A sender
    // that took its turn already sends in it.
    const bool own_turn = air->busy && air->holder == std::this_thread::get_id();
    if (!own_turn && air->busy && t_send_behind) {
        auto *b = new queued_behind;
        b->place.behind = b;
        b->q = std::move(q);
        air->waiting.push_back(&b->place);
        return;
    }
    if (!own_turn)
        acquire(air, lk);
    air->holder = std::thread::id();
    send_held(air, lk, std::move(q));
    hand_over(air, lk);
}

} // namespace

void sim_air_transmit(sim_air *air, sim_air_frame f)
{
    // A lone subframe of an aggregate is an A-MPDU of one.
    queued_frame q{{}, sim_air_tsf()};
    q.fs.push_back(std::move(f));
    transmit(air, std::move(q));
}

void sim_air_transmit_ampdu(sim_air *air, std::vector<sim_air_frame> subframes)
{
    if (subframes.empty())
        return;
    for (sim_air_frame &f : subframes) {
        f.ampdu = true;
        f.sender = subframes.front().sender;
        f.ratecode = subframes.front().ratecode;
        f.ht40 = subframes.front().ht40;
        f.sgi = subframes.front().sgi;
    }
    transmit(air, queued_frame{std::move(subframes), sim_air_tsf()});
}

ULONGLONG sim_air_free_at(sim_air *air, USHORT freq)
{
    std::lock_guard<std::mutex> g(air->lock);
    return air->sent_any ? turn_start(air, freq) : 0;
}

void sim_air_take_turn(sim_air *air, USHORT freq)
{
    std::unique_lock<std::mutex> lk(air->lock);
    acquire(air, lk, &freq);
    air->holder = std::this_thread::get_id();
    if (!air->sent_any || !plat_clock_is_virtual())
        return;
    const ULONGLONG at = turn_start(air, freq);
    lk.unlock();
    for (ULONGLONG t = sim_air_tsf(); t < at; t = sim_air_tsf())
        KeStallExecutionProcessor(static_cast<ULONG>(at - t));
}

void sim_air_end_turn(sim_air *air)
{
    std::unique_lock<std::mutex> lk(air->lock);
    if (!air->busy || air->holder != std::this_thread::get_id())
        return;
    air->holder = std::thread::id();
    hand_over(air, lk);
}

bool sim_air_send_behind(bool on) { return std::exchange(t_send_behind, on); }

void sim_air_set_tuner(sim_air *air, sim_air_tune_fn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->tune = fn;
    air->tune_ctx = ctx;
}

void sim_air_follow_chip(sim_air *air, sim_chip *chip) { sim_air_set_tuner(air, chip ? chip_tuner : nullptr, chip); }

void sim_air_set_peer_freq(sim_air *air, int index, USHORT mhz)
{
    std::lock_guard<std::mutex> g(air->lock);
    if (index >= 0 && static_cast<size_t>(index) < air->peers.size())
        air->peers[static_cast<size_t>(index)].freq = mhz;
}

void sim_air_set_peer_acker(sim_air *air, int index, sim_air_ack_fn fn, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    if (index >= 0 && static_cast<size_t>(index) < air->peers.size()) {
        air->peers[static_cast<size_t>(index)].ack = fn;
        air->peers[static_cast<size_t>(index)].ack_ctx = ctx;
    }
}

sim_air_ack_result sim_air_ack(sim_air *air, const UCHAR *frame, size_t len)
{
    std::unique_lock<std::mutex> lk(air->lock);
    std::vector<peer> peers = air->peers;
    sim_air_tune_fn tune = air->tune;
    void *tune_ctx = air->tune_ctx;
    lk.unlock();
    const USHORT tuned = tune ? tune(tune_ctx) : 0;
    sim_air_ack_result r = SIM_AIR_NO_ACKER;
    for (const peer &p : peers) {
        if (!p.ack || !p.ack(p.ack_ctx, frame, len))
            continue;
        if (!tune || p.freq == 0 || p.freq == tuned)
            return SIM_AIR_ACKED;
        r = SIM_AIR_NOT_ACKED;
    }
    return r;
}

void sim_air_set_leak(sim_air *air, bool on)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->leak = on;
}

std::vector<sim_air_frame> sim_air_frames(sim_air *air)
{
    std::lock_guard<std::mutex> g(air->lock);
    return air->log;
}

void sim_air_set_logging(sim_air *air, bool on)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->logging = on;
}

ULONG sim_air_count(sim_air *air)
{
    std::lock_guard<std::mutex> g(air->lock);
    return air->count;
}

void sim_air_set_capture(sim_air *air, std::FILE *capture)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->capture = capture;
}

// ---- Any transmitter -------------------------------------------------------------------------------
namespace {

void put16le(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}

} // namespace

void sim_air_send_data_from(sim_air *air, const UCHAR ta[6], const UCHAR ra[6], const UCHAR da[6], bool toDs,
                            bool pm, USHORT seq, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {0x08, static_cast<UCHAR>((toDs ? 0x01 : 0x02) | (pm ? 0x10 : 0)), 0, 0};
    f.insert(f.end(), ra, ra + 6);
    f.insert(f.end(), ta, ta + 6);
    f.insert(f.end(), da, da + 6);
    put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4));
    f.insert(f.end(), body.begin(), body.end());
    sim_air_frame fr;
    fr.bytes = std::move(f);
    fr.ratecode = 0x1b; // 1 Mb/s
    // Not a peer of the medium's: heard by the adapter only.
    fr.sender = 1 << 20;
    sim_air_transmit(air, std::move(fr));
}
