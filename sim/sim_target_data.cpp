// The firmware's frame path: target headers in, 802.11 frames on the air,
// and receive headers out.
#include "sim/sim_target_data.h"
#include "sim/sim_antenna.h"
#include <pthread.h>
#include <sched.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include "platform/control.h"
#include "platform/control_usb.h"
#include "platform/ke.h"
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_crypto.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_wow.h"
#include "sim/sim_rx_filter.h"
#include "sim/sim_spectral.h"
#include "sim/sim_target_chan.h"
#include "sim/sim_target_events.h"

namespace {

// Services of the target.
constexpr USHORT SVC_BEACON = 0x101;
constexpr USHORT SVC_CAB = 0x102;
constexpr USHORT SVC_UAPSD = 0x103;
constexpr USHORT SVC_MGMT = 0x104;
constexpr USHORT SVC_DATA_BE = 0x107;
constexpr USHORT SVC_DATA_BK = 0x108;

constexpr ULONG MGMT_HDR = 8;
constexpr ULONG DATA_HDR = 16;
constexpr ULONG KNOWN_FLAGS = 0x0001 | 0x0002 | 0x0100 | 0x4000;

// Management frames go at 1 Mb/s, and so does data to a node the host gave
// no rates for.
constexpr UCHAR RATE_MGMT = 0x1b;

ULONG be32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

// The rate of a data frame: the host's fixed rate (WMI 43) when it set one;
// else, as the host's rate control gave the node's rates (WMI 26), the
// highest of its HT set, or of its legacy set when it has no HT rates; group
// data at the lowest legacy rate of that node.
UCHAR data_rate(sim_htc_target *t, UCHAR node, const std::vector<UCHAR> &frame)
{
    const sim_htc_fixed_rate fixed = sim_htc_fixed_rate_state(t);
    if (fixed.code != 0xff)
        return fixed.code;
    const sim_htc_peer_rates r = sim_htc_node_rates(t, node);
    if (!r.set)
        return RATE_MGMT;
    if (frame.size() >= 10 && (frame[4] & 0x01)) {
        UCHAR low = 0, code = RATE_MGMT;
        for (UCHAR v : r.legacy) {
            const UCHAR c = sim_air_ratecode_of_500k(v);
            if (c && (!low || (v & 0x7F) < low)) {
                low = v & 0x7F;
                code = c;
            }
        }
        return code;
    }
    const UCHAR code = sim_air_best_rate(r.legacy, r.ht, r.legacy, r.ht);
    return code ? code : RATE_MGMT;
}

} // namespace

// The firmware's block-ack window of an agreement (WMI 31 on).
struct sim_ba_window {
    bool valid;
    USHORT start;
};

struct sim_target_data {
    sim_htc_target *target = nullptr;
    sim_air *air = nullptr;
    std::mutex lock;
    sim_rx_params rx{};
    sim_target_data_stats stats{};
    std::vector<sim_tx_record> log;
    bool logging = true;
    sim_ba_window win[SIM_HTC_NODES][SIM_HTC_TIDS]{};
    // The receiver address each node index last sent to, to find the
    // agreement a block ack answers.
    bool peer_known[SIM_HTC_NODES]{};
    UCHAR peer[SIM_HTC_NODES][6]{};
    bool hold_air = false;
    std::vector<sim_air_frame> held;
    sim_ant_channel *ant = nullptr;
    // The chip whose key cache the crypto engine reads (null: none, frames
    // go out as the host wrote them).
    sim_chip *chip = nullptr;
    // Null frames with the PM bit still to be lost (not acknowledged).
    int ps_null_fails = 0;
    ULONG ps_nulls_failed = 0;
    int action_fails = 0;
    // Frames to a paused node or vap, in the order they came, each with what
    // its transmit report needs; releases run one at a time.
    struct paused_frame {
        sim_air_frame f;
        UCHAR node, vap;
        bool reported, ps_null;
        ULONG life; // the firmware's life that took it
        bool drained = false; // held for a drain: goes out as it comes
        UCHAR tid = 0;
    };
    std::deque<paused_frame> paused;
    // Frames the firmware took from the host and has not yet put on the
    // air: the bus is free meanwhile, and one transmit thread sends them
    // in order as the medium takes them (a pause that comes first keeps
    // those of its node or vap). Guarded by lock.
    std::deque<paused_frame> queued;
    bool sending = false;
    bool stop = false;
    // Set once work is queued, outside the lock: a wake decided in a
    // completion routine waits for its end, and the transmit thread does
    // not preempt its waker only to block on the lock.
    KEVENT tx_work;
    plat_cond tx_idle;
    std::thread tx;
    std::mutex release_lock;
};

namespace {

void bad(sim_target_data *d, const std::string &text)
{
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stats.malformed++;
    }
    sim_htc_add_violation(d->target, text);
}

// The 802.11 frame behind a header: at least a frame control, duration
// and receiver address, and of the kind the service carries.
bool frame_ok(sim_target_data *d, USHORT svc, const UCHAR *f, ULONG len)
{
    char text[160];
    // Control frames (PS-Poll, BlockAckReq) go on the management service.
    if (svc == SVC_MGMT && len >= 2 && (f[0] & 0x0F) == 0x04) {
        const UCHAR sub = f[0] >> 4;
        const ULONG need = sub == 10 ? 16 : sub == 8 ? 20 : 10;
        if (len >= need)
            return true;
        std::snprintf(text, sizeof text, "svc 0x%x: control frame 0x%02x of %u bytes", svc, f[0], len);
        bad(d, text);
        return false;
    }
    if (len < 24) {
        std::snprintf(text, sizeof text, "svc 0x%x: 802.11 frame of %u bytes", svc, len);
        bad(d, text);
        return false;
    }
    UCHAR type = f[0] & 0x0C;
    bool want_data = svc >= SVC_CAB && svc != SVC_MGMT;
    if ((f[0] & 0x03) != 0 || (want_data ? type != 0x08 : type != 0x00)) {
        std::snprintf(text, sizeof text, "svc 0x%x: frame control 0x%02x%02x", svc, f[0], f[1]);
        bad(d, text);
        return false;
    }
    return true;
}

// The host pads a data header whose length is not a multiple of 4 up to
// one; the air sees the header without it. A frame with nothing behind its
// header carries no pad.
void strip_header_pad(std::vector<UCHAR> *f)
{
    const UCHAR *h = f->data();
    size_t size = (h[1] & 0x03) == 0x03 ? 30 : 24;
    if (h[0] & 0x80) {
        size += 2;
        if (h[1] & 0x80)
            size += 4; // HT control
    }
    const size_t pad = (4 - size % 4) % 4;
    if (pad && f->size() >= size + pad)
        f->erase(f->begin() + static_cast<std::ptrdiff_t>(size), f->begin() + static_cast<std::ptrdiff_t>(size + pad));
}

// The receive side of the same rule: the pad goes in behind the header of
// a data frame that has anything behind its header.
void add_header_pad(std::vector<UCHAR> *f)
{
    if (f->size() < 24 || ((*f)[0] & 0x0C) != 0x08)
        return;
    const UCHAR *h = f->data();
    size_t size = (h[1] & 0x03) == 0x03 ? 30 : 24;
    if (h[0] & 0x80) {
        size += 2;
        if (h[1] & 0x80)
            size += 4; // HT control
    }
    const size_t pad = (4 - size % 4) % 4;
    if (pad && f->size() > size + 4)
        f->insert(f->begin() + static_cast<std::ptrdiff_t>(size), pad, 0);
}

// The 802.11 header's length on the air (no padding).
ULONG air_header_len(const UCHAR *h)
{
    ULONG size = (h[1] & 0x03) == 0x03 ? 30 : 24;
    if ((h[0] & 0x0C) == 0x08 && (h[0] & 0x80)) {
        size += 2;
        if (h[1] & 0x80)
            size += 4;
    }
    return size;
}

// The crypto engine on the way out: a frame with the Protected bit, a key
// type and a key index whose entry holds a key is encrypted with it, its
// trailer appended; the host wrote the cipher header. False when the entry
// cannot be used.
bool seal(sim_target_data *d, std::vector<UCHAR> *f, UCHAR keyix, UCHAR keytype)
{
    // Key type 0 asks for no encryption: the host sealed the frame itself.
    if (!d->chip || f->size() < 24 || !((*f)[1] & 0x40) || keyix >= 128 || keytype == 0)
        return true;
    const sim_keycache_entry e = sim_chip_keycache(d->chip, keyix);
    if (!e.key_len)
        return true; // nothing programmed: the host sealed it itself
    return sim_crypto_encrypt(e, *f, air_header_len(f->data()), false);
}

// The crypto engine on the way in: a data or management frame with the
// Protected bit whose key entry the engine finds is decrypted in place
// (cipher header and trailer kept, now plaintext); the receive header
// carries the entry's index and, on a failure, the decrypt or MIC error
// bit. A frame without a usable entry goes up as it came.
void open_rx(sim_chip *chip, std::vector<UCHAR> *f, sim_rx_params *p)
{
    if (!chip || f->size() < 24 || !((*f)[1] & 0x40) || ((*f)[0] & 0x0C) == 0x04)
        return;
    const ULONG hdrlen = air_header_len(f->data());
    const ULONG keyix = sim_crypto_match(chip, *f, hdrlen);
    if (keyix >= 128)
        return;
    const sim_keycache_entry e = sim_chip_keycache(chip, keyix);
    if (!e.key_len)
        return; // nothing programmed there
    const ULONG err = sim_crypto_decrypt(e, *f, hdrlen);
    p->keyix = static_cast<UCHAR>(keyix);
    if (err & SIM_RX_DECRYPT_ERROR)
        p->status |= 0x08;
    else if (err & SIM_RX_MIC_ERROR)
        p->status |= 0x10;
}

// Aggregates a frame of frame type 1 when the host switched aggregation on
// for its node and TID and the frame's sequence number lies in the window;
// anything else goes out alone.
bool aggregate(sim_target_data *d, const sim_tx_record &r)
{
    const std::vector<UCHAR> &f = r.frame;
    if (r.svc == SVC_MGMT || f.size() < 26 || (f[0] & 0x8C) != 0x88)
        return false;
    sim_htc_aggr a = sim_htc_node_aggr(d->target, r.node, r.tid);
    std::lock_guard<std::mutex> g(d->lock);
    sim_ba_window &w = d->win[r.node][r.tid];
    if (!a.on) {
        w.valid = false;
        return false;
    }
    if (r.type != 1 || (f[24] & 0x0F) != r.tid)
        return false;
    USHORT seq = static_cast<USHORT>((f[22] | f[23] << 8) >> 4);
    if (!w.valid) {
        w.valid = true;
        w.start = seq;
    }
    if (((seq - w.start) & 0xFFF) >= a.param) {
        d->stats.outside_window++;
        return false;
    }
    d->stats.aggregated++;
    return true;
}

// A block ack for an agreement of ours moves its window; the firmware
// keeps it.
bool take_block_ack(sim_target_data *d, const sim_air_frame &f)
{
    const std::vector<UCHAR> &b = f.bytes;
    if (b.size() < 28 || b[0] != 0x94 || (b[16] & 0x06) != 0x04)
        return false;
    UCHAR tid = static_cast<UCHAR>(b[17] >> 4);
    USHORT ssn = static_cast<USHORT>((b[18] | b[19] << 8) >> 4);
    std::lock_guard<std::mutex> g(d->lock);
    for (int n = 0; n < SIM_HTC_NODES; ++n) {
        if (!d->peer_known[n] || std::memcmp(d->peer[n], &b[10], 6) != 0 || tid >= SIM_HTC_TIDS)
            continue;
        sim_ba_window &w = d->win[n][tid];
        if (!w.valid)
            continue;
        USHORT start = ssn;
        for (int i = 0; i < 64 && ((b[20 + i / 8] >> (i % 8)) & 1); ++i)
            start = static_cast<USHORT>((start + 1) & 0xFFF);
        // Only forward: an old block ack does not pull the window back.
        if (((start - w.start) & 0xFFF) < 2048)
            w.start = start;
        d->stats.block_acks++;
        return true;
    }
    return false;
}

// The frame goes on the air (or waits for a drain), with its transmit
// report when it has one.
void put_out(sim_target_data *d, sim_air_frame f, bool reported, bool psNull)
{
    bool held = false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        held = d->hold_air;
        if (held)
            d->held.push_back(f);
        else
            d->stats.to_air++;
    }
    // An action frame is acknowledged only by a peer tuned to our channel.
    const bool missed =
        reported && !psNull && sim_air_ack(d->air, f.bytes.data(), f.bytes.size()) == SIM_AIR_NOT_ACKED;
    if (!held)
        sim_air_transmit(d->air, std::move(f));
    if (reported)
        sim_target_raise(d->target, missed ? SIM_EVT_ACTION_FAILED : SIM_EVT_ACTION_SENT, {});
}

// An A-MPDU goes on the air as one transmission (or waits for a drain,
// subframe by subframe).
void put_out_ampdu(sim_target_data *d, std::vector<sim_air_frame> fs)
{
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->hold_air) {
            for (sim_air_frame &f : fs)
                d->held.push_back(std::move(f));
            return;
        }
        d->stats.to_air += static_cast<ULONG>(fs.size());
    }
    sim_air_transmit_ampdu(d->air, std::move(fs));
}

// Sends, in order, the held frames whose node and vap are no longer paused.
// Frames an earlier life of the firmware held went with it: a report for
// one now would end another frame the host waits on (the host's recovery
// has already ended them).
void release_paused(sim_target_data *d)
{
    std::lock_guard<std::mutex> serial(d->release_lock);
    const ULONG life = sim_htc_fw_life(d->target);
    std::vector<std::pair<UCHAR, UCHAR>> pairs;
    {
        std::lock_guard<std::mutex> g(d->lock);
        const size_t before = d->paused.size();
        std::erase_if(d->paused, [life](const sim_target_data::paused_frame &h) { return h.life != life; });
        d->stats.pause_lost += static_cast<ULONG>(before - d->paused.size());
        for (const auto &h : d->paused)
            if (std::find(pairs.begin(), pairs.end(), std::make_pair(h.node, h.vap)) == pairs.end())
                pairs.emplace_back(h.node, h.vap);
    }
    std::vector<std::pair<UCHAR, UCHAR>> still;
    for (const auto &pr : pairs)
        if (sim_htc_tx_paused(d->target, pr.first, pr.second))
            still.push_back(pr);
    std::vector<sim_target_data::paused_frame> go;
    {
        std::lock_guard<std::mutex> g(d->lock);
        std::deque<sim_target_data::paused_frame> keep;
        for (auto &h : d->paused) {
            // A frame stays behind an earlier one to its node that stays.
            bool stays = std::find(still.begin(), still.end(), std::make_pair(h.node, h.vap)) != still.end();
            for (const auto &k : keep)
                stays = stays || k.node == h.node;
            if (stays)
                keep.push_back(std::move(h));
            else
                go.push_back(std::move(h));
        }
        d->paused.swap(keep);
        d->stats.pause_released += static_cast<ULONG>(go.size());
    }
    // To the head of the transmit queue, in their order: what the queue
    // holds for their nodes came after them (the releasing command does
    // not wait for the air).
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->queued.insert(d->queued.begin(), std::make_move_iterator(go.begin()), std::make_move_iterator(go.end()));
    }
    if (!go.empty())
        KeSetEvent(&d->tx_work, 0, FALSE);
}

void pause_changed(void *ctx) { release_paused(static_cast<sim_target_data *>(ctx)); }

void from_host(void *ctx, USHORT svc, UCHAR, const UCHAR *p, ULONG len)
{
    auto *d = static_cast<sim_target_data *>(ctx);
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stats.from_host++;
    }
    char text[160];
    sim_tx_record r{};
    r.svc = svc;
    ULONG hdr;
    if (svc == SVC_MGMT) {
        hdr = MGMT_HDR;
        if (len < hdr) {
            std::snprintf(text, sizeof text, "management frame of %u bytes", len);
            bad(d, text);
            return;
        }
        r.type = 0xFF;
        r.node = p[0];
        r.vap = p[1];
        r.keytype = p[4];
        r.keyix = p[5];
        if (r.node >= 8 || r.vap >= 4 || p[2] || p[3] || p[6] || p[7] || r.keytype > 4) {
            std::snprintf(text, sizeof text, "management header %02x %02x %02x %02x %02x %02x %02x %02x", p[0], p[1],
                          p[2], p[3], p[4], p[5], p[6], p[7]);
            bad(d, text);
            return;
        }
    } else if (svc >= SVC_CAB && svc <= SVC_DATA_BK && svc != SVC_MGMT) {
        hdr = DATA_HDR;
        if (len < hdr) {
            std::snprintf(text, sizeof text, "data frame of %u bytes on svc 0x%x", len, svc);
            bad(d, text);
            return;
        }
        r.type = p[0];
        r.node = p[1];
        r.vap = p[2];
        r.tid = p[3];
        r.flags = be32(p + 4);
        r.keytype = p[8];
        r.keyix = p[9];
        bool pad = p[10] || p[11] || p[12] || p[13] || p[14] || p[15];
        if (r.type > 2 || r.node >= 8 || r.vap >= 4 || r.tid >= 8 || (r.flags & ~KNOWN_FLAGS) ||
            r.keytype > 4 || pad || (r.type == 0 && svc != SVC_UAPSD)) {
            std::snprintf(text, sizeof text, "data header on svc 0x%x: type %u node %u vap %u tid %u flags 0x%x key %u/%u",
                          svc, r.type, r.node, r.vap, r.tid, static_cast<unsigned>(r.flags), r.keytype, r.keyix);
            bad(d, text);
            return;
        }
    } else {
        // Beacons are the target's own business (sent at the next TBTT).
        (void)SVC_BEACON;
        return;
    }
    if (!frame_ok(d, svc, p + hdr, len - hdr))
        return;
    r.frame.assign(p + hdr, p + len);
    // Action frames and null frames with the PM bit get a transmit report;
    // a frame the switches fail never reaches the air.
    const bool psNull = r.frame.size() >= 24 && r.frame[0] == 0x48 && (r.frame[1] & 0x10);
    const bool reported = r.frame[0] == 0xD0 || psNull;
    if (reported) {
        std::unique_lock<std::mutex> g(d->lock);
        int &fails = psNull ? d->ps_null_fails : d->action_fails;
        if (fails > 0) {
            --fails;
            if (psNull)
                ++d->ps_nulls_failed;
            if (d->logging)
                d->log.push_back(std::move(r));
            g.unlock();
            sim_target_raise(d->target, SIM_EVT_ACTION_FAILED, {});
            return;
        }
    }
    if (svc != SVC_MGMT)
        strip_header_pad(&r.frame);
    r.ampdu = aggregate(d, r);
    sim_air_frame f;
    f.bytes = r.frame;
    if (!seal(d, &f.bytes, r.keyix, r.keytype)) {
        std::snprintf(text, sizeof text, "protected frame on svc 0x%x with key index %u the engine cannot use", svc,
                      r.keyix);
        bad(d, text);
        return;
    }
    f.ratecode = svc == SVC_MGMT ? RATE_MGMT : data_rate(d->target, r.node, f.bytes);
    f.sender = -1;
    f.ampdu = r.ampdu;
    // It goes out on the channel the radio is on as the firmware takes it.
    sim_chip *radio;
    {
        std::lock_guard<std::mutex> g(d->lock);
        radio = d->chip;
    }
    if (radio)
        f.freq = sim_chip_channel(radio);
    const UCHAR node = r.node, vap = r.vap, tid = r.tid;
    const ULONG life = sim_htc_fw_life(d->target);
    std::unique_lock<std::mutex> g(d->lock);
    if (svc != SVC_MGMT && r.node < SIM_HTC_NODES) {
        std::memcpy(d->peer[r.node], &r.frame[4], 6);
        d->peer_known[r.node] = true;
    }
    if (d->logging)
        d->log.push_back(std::move(r));
    d->queued.push_back({std::move(f), node, vap, reported, psNull, life, false, tid});
    g.unlock();
    KeSetEvent(&d->tx_work, 0, FALSE);
}

// The transmit thread's turn with one frame: a frame to a paused node or
// vap, or behind one a pause holds for its node, waits for the pause's
// end; a frame of an earlier life of the firmware went with it; any other
// goes on the air.
void send_queued(sim_target_data *d, sim_target_data::paused_frame h)
{
    if (h.life != sim_htc_fw_life(d->target)) {
        std::lock_guard<std::mutex> g(d->lock);
        d->stats.pause_lost++;
        return;
    }
    if (h.drained) {
        // Counted on the air when the drain took it.
        sim_air_transmit(d->air, std::move(h.f));
        return;
    }
    const UCHAR node = h.node, vap = h.vap;
    const bool reported = h.reported;
    const bool paused = sim_htc_tx_paused(d->target, node, vap);
    bool behind = false; // held only to keep its place behind frames a pause held for its node
    bool full = false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (!paused)
            for (const auto &p : d->paused)
                behind = behind || p.node == node;
        if (paused || behind) {
            full = d->paused.size() >= SIM_PAUSE_HOLD_MAX;
            if (full) {
                d->stats.pause_dropped++;
            } else {
                d->paused.push_back(std::move(h));
                d->stats.pause_held++;
            }
        }
    }
    if (!paused && !behind) {
        put_out(d, std::move(h.f), h.reported, h.ps_null);
        return;
    }
    if (full) {
        // No room: lost as on a busy medium, and reported so when reported at all.
        if (reported)
            sim_target_raise(d->target, SIM_EVT_ACTION_FAILED, {});
        return;
    }
    // The pause may have ended between the look and the queueing: its release
    // then found nothing of this frame.
    if (behind || !sim_htc_tx_paused(d->target, node, vap))
        release_paused(d);
}

// The subframes the firmware puts in one A-MPDU: behind an aggregated
// frame, the aggregated frames queued right after it for the same node and
// TID from the same life, while the block ack's bitmap and the aggregate's
// length allow. Called with the lock held.
constexpr size_t AMPDU_SUBFRAMES_MAX = 64;
constexpr size_t AMPDU_OCTETS_MAX = 65535;

std::vector<sim_target_data::paused_frame> take_aggregate(sim_target_data *d, sim_target_data::paused_frame first)
{
    std::vector<sim_target_data::paused_frame> batch;
    size_t octets = 4 + first.f.bytes.size() + 4;
    const bool ampdu = first.f.ampdu && !first.drained;
    const UCHAR node = first.node, tid = first.tid;
    const ULONG life = first.life;
    batch.push_back(std::move(first));
    while (ampdu && !d->queued.empty() && batch.size() < AMPDU_SUBFRAMES_MAX) {
        const sim_target_data::paused_frame &n = d->queued.front();
        const size_t more = (octets + 3) / 4 * 4 + 4 + n.f.bytes.size() + 4;
        if (!n.f.ampdu || n.drained || n.node != node || n.tid != tid || n.life != life || more > AMPDU_OCTETS_MAX)
            break;
        octets = more;
        batch.push_back(std::move(d->queued.front()));
        d->queued.pop_front();
    }
    return batch;
}

// The transmit thread's turn with what it took: one frame, or the subframes
// of an A-MPDU, which a pause of their node holds one by one.
void send_taken(sim_target_data *d, std::vector<sim_target_data::paused_frame> batch)
{
    if (batch.size() == 1) {
        send_queued(d, std::move(batch.front()));
        return;
    }
    const sim_target_data::paused_frame &h = batch.front();
    bool held = h.life != sim_htc_fw_life(d->target) || sim_htc_tx_paused(d->target, h.node, h.vap);
    if (!held) {
        std::lock_guard<std::mutex> g(d->lock);
        for (const auto &p : d->paused)
            held = held || p.node == h.node;
    }
    if (held) {
        for (auto &f : batch)
            send_queued(d, std::move(f));
        return;
    }
    std::vector<sim_air_frame> fs;
    fs.reserve(batch.size());
    for (auto &f : batch)
        fs.push_back(std::move(f.f));
    put_out_ampdu(d, std::move(fs));
}

void tx_main(sim_target_data *d)
{
    plat_thread_name("sim-fw-tx");
    pthread_setname_np(pthread_self(), "sim-fw-tx");
    // Woken as the host queues a frame, it does not preempt the host at
    // each one: it takes them as the host waits; and what it wakes runs
    // once it waits itself (where the batch policy is refused it only runs
    // slower).
    plat_serve_in_batches();
    // What the host hears back (an echo, a block ack) it is handed here,
    // as a sender's own request is served in its context.
    plat_usb_serve_own_kicks(true);
    std::unique_lock<std::mutex> lk(d->lock);
    for (;;) {
        if (d->stop)
            return; // what is left goes with the firmware
        if (d->queued.empty()) {
            lk.unlock();
            KeWaitForSingleObject(&d->tx_work, Executive, KernelMode, FALSE, nullptr);
            lk.lock();
            continue;
        }
        sim_target_data::paused_frame h = std::move(d->queued.front());
        d->queued.pop_front();
        d->sending = true;
        lk.unlock();
        // The firmware takes the frame a microsecond after the host handed
        // it over: whatever else happens at the instant it came (a peer's
        // frame, a command) is done first, whichever thread the host ran
        // first, so a run takes the same course every time. It decides on
        // the frame as the medium would let it start: a pause that comes
        // while it waits for the medium (an absence of its group owner)
        // holds it.
        const bool turn = plat_clock_is_virtual();
        if (turn) {
            // Taken behind its own transmission, woken alone by the clock,
            // it already comes after everything else of this instant.
            if (!plat_alone())
                KeStallExecutionProcessor(1);
            sim_air_take_turn(d->air, h.f.freq);
        }
        // A stop that came meanwhile takes this frame with the rest: whether
        // the thread had taken it yet is the host's scheduling, the stall's
        // end is virtual time.
        lk.lock();
        if (d->stop) {
            if (turn) {
                lk.unlock();
                sim_air_end_turn(d->air);
                lk.lock();
            }
            d->sending = false;
            plat_cond_notify_all(&d->tx_idle);
            return;
        }
        // An aggregated frame takes with it into its A-MPDU what the host
        // handed over behind it meanwhile.
        std::vector<sim_target_data::paused_frame> batch = take_aggregate(d, std::move(h));
        lk.unlock();
        send_taken(d, std::move(batch));
        if (turn)
            sim_air_end_turn(d->air); // held, or lost with an earlier life
        plat_usb_serve_kicked();
        lk.lock();
        d->sending = false;
        plat_cond_notify_all(&d->tx_idle);
    }
}

// While the chip's spectral scan runs (the active bit of its spectral
// register), the FFT engine takes every frame it hears, whatever the
// receive filter passes, and hands the host its report as a PHY error: the
// frame's energy shows as a tone over the noise floor, in a bin its
// transmitter's address picks, as strong as the frame was received.
void spectral_report(sim_target_data *d, const sim_air_frame &f)
{
    constexpr ULONG REG_SPECTRAL = 0x9910, SS_ACTIVE = 1u << 1;
    constexpr UCHAR PHYERR_FFT = 24;
    sim_chip *chip;
    {
        std::lock_guard<std::mutex> g(d->lock);
        chip = d->chip;
    }
    if (!chip || !(sim_chip_read(chip, REG_SPECTRAL) & SS_ACTIVE) || f.bytes.size() < 16)
        return;
    const UCHAR ep = sim_htc_endpoint_of(d->target, SVC_DATA_BE);
    if (!ep)
        return;
    const int bin = 4 + (f.bytes[15] * 7 + f.bytes[14]) % 48;
    const std::vector<uint8_t> report = sim_fft_report(sim_fft_signal{bin, 20.0 + 2 * f.rssi, 4}, false);
    const std::vector<uint8_t> b = sim_fft_rx_frame(report, PHYERR_FFT, static_cast<int8_t>(f.rssi), -128,
                                                    sim_target_rx_stamp(chip, f));
    sim_htc_send_frame(d->target, ep, b.data(), static_cast<ULONG>(b.size()));
}

void to_host(void *ctx, const sim_air_frame &f)
{
    auto *d = static_cast<sim_target_data *>(ctx);
    if (take_block_ack(d, f))
        return;
    // Asleep with wake on WLAN: the chip only watches for its patterns.
    sim_chip *watcher;
    {
        std::lock_guard<std::mutex> g(d->lock);
        watcher = d->chip;
    }
    if (sim_wow_hear(watcher, f.bytes.data(), static_cast<ULONG>(f.bytes.size())))
        return;
    spectral_report(d, f);
    // The chip passes up only what its receive state and filter let through.
    if (!sim_rx_filter_accepts(sim_rx_filter_read(d->target), f.bytes.data(), static_cast<ULONG>(f.bytes.size()))) {
        std::lock_guard<std::mutex> g(d->lock);
        d->stats.filtered++;
        return;
    }
    UCHAR ep = sim_htc_endpoint_of(d->target, SVC_DATA_BE);
    if (!ep)
        return; // the host has not connected: nothing hears the frame
    sim_rx_params p;
    sim_chip *chip;
    sim_ant_channel *ant;
    {
        std::lock_guard<std::mutex> g(d->lock);
        p = d->rx;
        chip = d->chip;
        ant = d->ant;
        d->stats.to_host++;
    }
    // The chip hands the frame up with the FCS it received, counted in the
    // data length, and a data header padded to 4 bytes as the host pads its
    // own.
    sim_air_frame withFcs = f;
    withFcs.tsf = sim_target_rx_stamp(chip, f);
    sim_fcs_append(&withFcs.bytes);
    const std::vector<UCHAR> fcs(withFcs.bytes.end() - 4, withFcs.bytes.end());
    withFcs.bytes.resize(withFcs.bytes.size() - 4);
    open_rx(chip, &withFcs.bytes, &p);
    withFcs.bytes.insert(withFcs.bytes.end(), fcs.begin(), fcs.end());
    add_header_pad(&withFcs.bytes);
    std::vector<UCHAR> b = sim_target_rx_header(withFcs, p);
    if (ant && chip)
        sim_ant_channel_apply(ant, sim_chip_read(chip, 0x99AC), sim_chip_read(chip, 0x9964), &b);
    b.insert(b.end(), withFcs.bytes.begin(), withFcs.bytes.end());
    sim_htc_send_frame(d->target, ep, b.data(), static_cast<ULONG>(b.size()));
}

} // namespace

ULONGLONG sim_target_rx_stamp(sim_chip *chip, const sim_air_frame &f)
{
    const ULONGLONG end = f.tsf + sim_air_airtime_us(f);
    return chip ? end + (sim_chip_tsf64(chip) - sim_air_tsf()) : end;
}

namespace {

// The reflected CRC-32 a byte at a time: every received frame is summed.
struct fcs_table {
    ULONG t[256];
    fcs_table()
    {
        for (ULONG i = 0; i < 256; ++i) {
            ULONG c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            t[i] = c;
        }
    }
};

} // namespace

void sim_fcs_append(std::vector<UCHAR> *frame)
{
    static const fcs_table table;
    ULONG crc = 0xFFFFFFFF;
    for (UCHAR byte : *frame)
        crc = (crc >> 8) ^ table.t[(crc ^ byte) & 0xFF];
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
        frame->push_back(static_cast<UCHAR>(crc >> (8 * i)));
}

std::vector<UCHAR> sim_target_rx_header(const sim_air_frame &f, const sim_rx_params &p)
{
    std::vector<UCHAR> h(SIM_RX_HDR_LEN, 0);
    for (int i = 0; i < 8; ++i)
        h[static_cast<size_t>(i)] = static_cast<UCHAR>(f.tsf >> (56 - 8 * i));
    h[8] = static_cast<UCHAR>(f.bytes.size() >> 8);
    h[9] = static_cast<UCHAR>(f.bytes.size());
    h[10] = p.status;
    h[11] = p.phyerr;
    h[12] = static_cast<UCHAR>(f.rssi);
    for (int i = 0; i < 3; ++i) {
        h[13 + static_cast<size_t>(i)] =
            static_cast<UCHAR>(p.ctl[i] == -128 ? -128 : f.rssi + p.ctl[i]);
        h[16 + static_cast<size_t>(i)] =
            static_cast<UCHAR>(p.ext[i] == -128 || !f.ht40 ? -128 : f.rssi + p.ext[i]);
    }
    h[19] = p.keyix;
    h[20] = f.ratecode;
    h[24] = p.moreaggr;
    h[26] = static_cast<UCHAR>((f.sgi ? 0x04 : 0) | (f.ht40 ? 0x08 : 0));
    return h;
}

// WMI 12: what waits in the firmware is sent.
static void drain_held(void *ctx)
{
    // What the firmware held goes to its transmit queue, behind what the
    // host sent before the drain: the command's context (the bus) does not
    // wait for the air.
    auto *d = static_cast<sim_target_data *>(ctx);
    const ULONG life = sim_htc_fw_life(d->target);
    size_t n;
    {
        std::lock_guard<std::mutex> g(d->lock);
        n = d->held.size();
        d->stats.drained += static_cast<ULONG>(n);
        d->stats.to_air += static_cast<ULONG>(n);
        for (auto &f : d->held)
            d->queued.push_back({std::move(f), 0, 0, false, false, life, true});
        d->held.clear();
    }
    if (n)
        KeSetEvent(&d->tx_work, 0, FALSE);
}

sim_target_data *sim_target_data_create(sim_htc_target *t, sim_air *air)
{
    auto *d = new sim_target_data;
    d->target = t;
    d->air = air;
    sim_htc_set_data_hook(t, from_host, d);
    sim_htc_set_drain_hook(t, drain_held, d);
    sim_htc_set_pause_hook(t, pause_changed, d);
    sim_air_set_adapter(air, to_host, d);
    KeInitializeEvent(&d->tx_work, SynchronizationEvent, FALSE);
    d->tx = std::thread(tx_main, d);
    return d;
}

void sim_target_data_destroy(sim_target_data *d)
{
    if (!d)
        return;
    sim_htc_set_data_hook(d->target, nullptr, nullptr);
    sim_htc_set_drain_hook(d->target, nullptr, nullptr);
    sim_htc_set_pause_hook(d->target, nullptr, nullptr);
    sim_air_set_adapter(d->air, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stop = true;
    }
    KeSetEvent(&d->tx_work, 0, FALSE);
    plat_thread_join(d->tx);
    delete d;
}

void sim_target_data_set_chip(sim_target_data *d, sim_chip *chip)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->chip = chip;
}

void sim_target_data_set_antenna_channel(sim_target_data *d, sim_ant_channel *ch)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->ant = ch;
}

void sim_target_data_set_rx(sim_target_data *d, const sim_rx_params &p)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->rx = p;
}

sim_target_data_stats sim_target_data_get_stats(sim_target_data *d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->stats;
}

void sim_target_data_set_logging(sim_target_data *d, bool on)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->logging = on;
}

std::vector<sim_tx_record> sim_target_data_log(sim_target_data *d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->log;
}

void sim_target_data_hold_air(sim_target_data *d, bool hold)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->hold_air = hold;
}

size_t sim_target_data_pause_held(sim_target_data *d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->paused.size();
}

bool sim_target_data_wait_sent(sim_target_data *d)
{
    std::unique_lock<std::mutex> g(d->lock);
    return plat_cond_wait(&d->tx_idle, g, [d] { return d->queued.empty() && !d->sending; },
                          "the firmware's frames to reach the air");
}

size_t sim_target_data_held(sim_target_data *d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->held.size();
}

void sim_target_data_fail_ps_nulls(sim_target_data *d, int count)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->ps_null_fails = count;
}

ULONG sim_target_data_ps_nulls_failed(sim_target_data *d)
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->ps_nulls_failed;
}

void sim_target_data_fail_actions(sim_target_data *d, int count)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->action_fails = count;
}
