// The simulated chip's receive descriptor engine.
#include "sim/sim_desc_rx.h"
#include <cstring>
#include <deque>
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_rx_filter.h"

namespace {

constexpr ULONG RXDP = 0x0c;
// Bits 9 to 15 carry the key index when bit 8 is set; a PHY error code uses bits 8 to 15 instead.
constexpr ULONG S_DONE = 1u << 0, S_OK = 1u << 1, S_KEYIX_VALID = 1u << 8, S_MORE_AGGR = 1u << 16,
                S_AGGR = 1u << 17, S_DELIM_AFTER = 1u << 18;
constexpr ULONG DESC_BYTES = 13 * 4; // link, buffer, unused, size, nine status words

// Builds the word from single bytes, lowest first, so the result depends on neither the host's
// byte order nor the alignment of p.
ULONG sim_drx_get(const UCHAR *p, int word)
{
    p += 4 * word;
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}
void sim_drx_put(UCHAR *p, int word, ULONG v)
{
    p += 4 * word;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The nine status words, the first at word 4 of the area.
void sim_drx_status(UCHAR *area, ULONG len, const sim_desc_rx_info &in)
{
    // Goes through UCHAR to stop sign extension: -128 must become 0x80, as 0xFFFFFF80 would
    // overwrite the neighbouring fields.
    auto b = [](CHAR c) { return ULONG(static_cast<UCHAR>(c)); };
    sim_drx_put(area, 4, b(in.rssi_ctl[0]) | b(in.rssi_ctl[1]) << 8 | b(in.rssi_ctl[2]) << 16 | ULONG(in.rate) << 24);
    // The length field has 12 bits. A nonzero report_len changes what the status says, not how
    // many bytes are copied.
    sim_drx_put(area, 5, (in.report_len ? in.report_len : len) & 0xfff);
    sim_drx_put(area, 6, in.tstamp);
    sim_drx_put(area, 7, (in.sgi ? 1u : 0) | (in.ht40 ? 2u : 0) | ULONG(in.antenna) << 8);
    sim_drx_put(area, 8, 0x808080u | b(in.rssi) << 24);
    for (int w = 9; w < 12; ++w)
        sim_drx_put(area, w, 0);
    // OK and the error bits exclude each other: S_OK is set just when bits 2 to 5 are all clear.
    ULONG s8 = S_DONE | (in.errors & 0x3c);
    if (!(in.errors & 0x3c))
        s8 |= S_OK;
    // The PHY error code and the key index overlap in this word, so a PHY error drops the index.
    // Without one, keyix 3 gives 0x100 | 3 << 9 = 0x700.
    if (in.errors & 0x10)
        s8 |= ULONG(in.phyerr) << 8;
    else if (in.keyix >= 0)
        s8 |= S_KEYIX_VALID | ULONG(in.keyix & 0x7f) << 9;
    if (in.aggr)
        s8 |= S_AGGR;
    if (in.more_aggr)
        s8 |= S_MORE_AGGR;
    if (in.delim_after)
        s8 |= S_DELIM_AFTER;
    sim_drx_put(area, 12, s8);
}

} // namespace

// State of one receive engine, in chain or ring mode for its whole life. It has no lock, so
// callers must keep their calls from overlapping.
struct sim_desc_rx {
    sim_chip *chip;
    sim_bus_resolve_fn resolve;
    void *ctx;
    bool ring;
    ULONG status_len;
    ULONG cur = 0;              // chain mode: the descriptor the chip is at
    // An index into the chip's log of register writes; sim_drx_sync handles the entries from here
    // on.
    size_t seen = 0;            // register writes taken so far
    std::deque<ULONG> fifo[2];
    ULONG fifo_size[2];
    sim_desc_rx_stats st{};
    sim_air *air = nullptr;
    int air_q = 0;
};

namespace {

// Takes the host's writes of the receive descriptor pointer since last time.
void sim_drx_sync(sim_desc_rx *e)
{
    const auto w = sim_chip_writes(e->chip);
    // A log shorter than what was already taken must have been restarted, so reading begins again
    // at its first entry.
    if (w.size() < e->seen)
        e->seen = 0;
    for (size_t i = e->seen; i < w.size(); ++i) {
        if (w[i].first != RXDP)
            continue;
        if (!e->ring) {
            // In chain mode the last pointer written wins and replaces the current position.
            e->cur = w[i].second;
            continue;
        }
        // A buffer goes to the first queue with room, as the host fills
        // queue 0 before queue 1.
        for (int q = 0; q < 2; ++q)
            if (e->fifo[q].size() < e->fifo_size[q]) {
                // With sizes 2 and 4, the first two addresses go to queue 0 and the next four to
                // queue 1. When both are full the address is dropped.
                e->fifo[q].push_back(w[i].second);
                break;
            }
    }
    e->seen = w.size();
}

// Finds the first descriptor not yet done, copies the frame to its buffer and writes the status
// after the data. The guard bounds the search at 4096 steps, so a chain of done descriptors that
// loops ends as no_buffer.
bool sim_drx_chain(sim_desc_rx *e, const UCHAR *frame, ULONG len, const sim_desc_rx_info &in)
{
    // Skip descriptors already filled; stop at the end of the chain.
    for (int guard = 0; guard < 4096; ++guard) {
        if (!e->cur)
            break;
        UCHAR *d = e->resolve(e->ctx, e->cur, DESC_BYTES);
        if (!d) {
            e->st.bad_address++;
            return false;
        }
        if (sim_drx_get(d, 12) & S_DONE) {
            const ULONG link = sim_drx_get(d, 0);
            // cur stays on this last filled descriptor, so a link the host adds later is seen at
            // the next delivery.
            if (!link)
                break;
            e->cur = link;
            continue;
        }
        const ULONG size = sim_drx_get(d, 3) & 0xfff;
        UCHAR *buf = e->resolve(e->ctx, sim_drx_get(d, 1), size);
        if (!buf) {
            e->st.bad_address++;
            return false;
        }
        // A frame is not split over descriptors: one longer than the buffer is refused, and the
        // descriptor stays free for the next frame.
        if (len > size)
            return false;
        std::memcpy(buf, frame, len);
        sim_drx_status(d, len, in);
        e->st.delivered++;
        // A link of 0 leaves cur on the descriptor just filled instead of losing the place in the
        // chain.
        if (const ULONG link = sim_drx_get(d, 0))
            e->cur = link;
        return true;
    }
    e->st.no_buffer++;
    return false;
}

bool sim_drx_ring(sim_desc_rx *e, const UCHAR *frame, ULONG len, const sim_desc_rx_info &in, int q)
{
    if (q < 0 || q > 1 || e->fifo[q].empty()) {
        e->st.no_buffer++;
        return false;
    }
    const ULONG addr = e->fifo[q].front();
    // One buffer holds the status area followed by the frame, so the mapping must cover both: 64
    // status bytes and a 100-byte frame need 164.
    UCHAR *buf = e->resolve(e->ctx, addr, e->status_len + len);
    // The status reaches word 12, which ends at byte 52, so a smaller status area would let it run
    // into the frame.
    if (!buf || e->status_len < DESC_BYTES) {
        e->st.bad_address++;
        return false;
    }
    e->fifo[q].pop_front();
    // Words 0 to 3 and whatever lies beyond word 12 are not written by sim_drx_status; clearing
    // removes what the host left there.
    std::memset(buf, 0, e->status_len);
    std::memcpy(buf + e->status_len, frame, len);
    sim_drx_status(buf, len, in);
    e->st.delivered++;
    return true;
}

} // namespace

sim_desc_rx *sim_desc_rx_create(sim_chip *chip, sim_bus_resolve_fn resolve, void *ctx, ULONG fifo0, ULONG fifo1,
                                ULONG status_len)
{
    auto *e = new sim_desc_rx{};
    e->chip = chip;
    e->resolve = resolve;
    e->ctx = ctx;
    // One nonzero size is enough for ring mode. A queue of size 0 has no room, so its share goes
    // to the other queue.
    e->ring = fifo0 || fifo1;
    e->fifo_size[0] = fifo0;
    e->fifo_size[1] = fifo1;
    e->status_len = status_len;
    // Whatever the host handed over before the engine was made counts too.
    e->seen = 0;
    return e;
}

void sim_desc_rx_destroy(sim_desc_rx *e)
{
    // The medium holds this engine as its callback context, so it must let go before the memory is
    // freed. The medium therefore has to outlive an attached engine.
    if (e && e->air)
        sim_air_set_adapter(e->air, nullptr, nullptr);
    delete e;
}

namespace {

// The medium's callback: filters a heard frame by the chip's current registers, then hands it to
// sim_desc_rx_deliver with what the air knows about it. Fields not set here keep their defaults,
// such as no key index and -128 for the third rssi_ctl entry.
void sim_drx_hear(void *ctx, const sim_air_frame &f)
{
    auto *e = static_cast<sim_desc_rx *>(ctx);
    if (f.sender < 0 || f.bytes.empty())
        return;
    const sim_rx_filter_view v = sim_rx_filter_read_chip(e->chip);
    if (!sim_rx_filter_accepts(v, f.bytes.data(), static_cast<ULONG>(f.bytes.size()))) {
        e->st.filtered++;
        return;
    }
    sim_desc_rx_info in;
    in.rssi = f.rssi;
    in.rssi_ctl[0] = f.rssi;
    in.rssi_ctl[1] = f.rssi;
    in.rate = f.ratecode;
    in.ht40 = f.ht40;
    in.sgi = f.sgi;
    in.aggr = f.ampdu;
    // The status has one 32-bit word for the time, so the upper half of the TSF is dropped.
    in.tstamp = static_cast<ULONG>(f.tsf);
    sim_desc_rx_deliver(e, f.bytes.data(), static_cast<ULONG>(f.bytes.size()), in, e->air_q);
}

} // namespace

void sim_desc_rx_attach_air(sim_desc_rx *e, sim_air *air, int q)
{
    // An engine attaches once; a second call changes neither the medium nor the queue.
    if (!e || !air || e->air)
        return;
    e->air = air;
    e->air_q = q;
    sim_air_set_adapter(air, &sim_drx_hear, e);
}

bool sim_desc_rx_deliver(sim_desc_rx *e, const UCHAR *frame, ULONG len, const sim_desc_rx_info &in, int q)
{
    if (!e || !frame || !len)
        return false;
    // Must come before the choice of buffer, so that addresses the host wrote since the last frame
    // can be used for this one.
    sim_drx_sync(e);
    return e->ring ? sim_drx_ring(e, frame, len, in, q) : sim_drx_chain(e, frame, len, in);
}

sim_desc_rx_stats sim_desc_rx_get_stats(sim_desc_rx *e) { return e->st; }

// Syncs first, so the copy includes buffers handed over since the last delivery. It is empty for a
// queue other than 0 or 1.
std::vector<ULONG> sim_desc_rx_fifo(sim_desc_rx *e, int q)
{
    sim_drx_sync(e);
    if (q < 0 || q > 1)
        return {};
    return std::vector<ULONG>(e->fifo[q].begin(), e->fifo[q].end());
}
