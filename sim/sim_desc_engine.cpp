// Transmit half of the simulated descriptor engine.
#include "sim/sim_desc_engine.h"
#include <deque>
#include <mutex>
#include <vector>
#include "platform/busaddr.h"
#include "sim/sim_air.h"
#include "sim/sim_chip.h"

namespace {

// The per-queue arrays, the enable mask and the register range share this count. Ten pointers of 4
// bytes run from 0x800 to 0x824, so they stay below the enable register at 0x840.
constexpr ULONG NQUEUES = 10;
constexpr ULONG DESC_BYTES = 24 * 4; // the hardware words of a descriptor
constexpr ULONG MAX_WALK = 4096;     // descriptors in one walk before a chain counts as looping
constexpr ULONG REG_TXDP = 0x800;
constexpr ULONG REG_TXE = 0x840;
constexpr ULONG REG_TX_OK = 0x84;
constexpr ULONG AGGR_MORE = 1u << 29; // second control word: more subframes of the aggregate follow

// Words of a descriptor.
constexpr int W_LINK = 0, W_BUF = 1, W_CTL1 = 3, W_RATES = 5;
// Word 23 is the last of the descriptor's 24 words; its bit 0 is the done mark that walk tests.
constexpr int W_ST0 = 14, W_ST1 = 15, W_ST3 = 17, W_ST4 = 18, W_ST5 = 19, W_ST9 = 23;

} // namespace

// The lock guards the queue state, the counters and the script; walk expects its caller to hold
// it. The chip and air pointers are borrowed: destroying the engine leaves both alone.
struct sim_desc_engine {
    std::mutex lock;
    sim_chip *chip = nullptr;
    sim_air *air = nullptr;
    ULONG next[NQUEUES] = {};      // next descriptor to look at (0: follow last_done's link)
    ULONG last_done[NQUEUES] = {}; // last descriptor completed
    bool held[NQUEUES] = {};
    ULONG sent[NQUEUES] = {};
    ULONG errors = 0;
    std::deque<sim_desc_tx_result> script;

    ULONG *desc(ULONG addr) { return static_cast<ULONG *>(plat_bus_to_va(addr, DESC_BYTES)); }

    // Packs a result into the status words and sets the done bit whatever the outcome. For
    // example, status 0x1 with short_retry 2 gives 0x2 | 0x20 = 0x22 in W_ST1.
    void write_status(ULONG *ds, const sim_desc_tx_result &r)
    {
        ULONG s0 = 0, s1 = 0, s5 = static_cast<ULONG>(r.rssi) << 24, s9 = 1;
        if (r.status & 0x01)
            s1 |= 1u << 1;
        // The bits change places here: 0x2 of the result becomes bit 3 of the word, while 0x4
        // becomes bit 2.
        if (r.status & 0x02)
            s1 |= 1u << 3;
        if (r.status & 0x04)
            s1 |= 1u << 2;
        if (r.status & 0x08)
            s9 |= 1u << 17;
        if (r.status & 0x10)
            s1 |= 1u << 19;
        s1 |= (r.short_retry & 0xfu) << 4 | (r.long_retry & 0xfu) << 8;
        // The masks keep each field inside its own bits. A ba_start of 5 adds 0xA to the done bit,
        // giving 0xB in the low bits.
        s9 |= (r.final_series & 3u) << 21 | (r.tid & 0xfu) << 28 | (r.ba_start & 0xfffu) << 1;
        // Words 17 and 18 are written just for a block-ack result; bit 30 of W_ST0 tells the
        // reader whether they belong to this frame.
        if (r.ba) {
            s0 |= 1u << 30;
            ds[W_ST3] = r.ba_low;
            ds[W_ST4] = r.ba_high;
        }
        ds[W_ST0] = s0;
        ds[W_ST1] = s1;
        ds[W_ST5] = s5;
        ds[W_ST9] = s9;
    }

    // Sends what queue q's chain holds; frames go on the air after the
    // lock is let go, in order.
    void walk(ULONG q, std::vector<sim_air_frame> *out, bool *raise)
    {
        // Leaves next and last_done as they are, so the release resumes at the same descriptor.
        if (held[q])
            return;
        ULONG addr = next[q];
        // The link is read afresh at each enable, which is how a link the host patched after the
        // chain ended gets noticed.
        if (!addr && last_done[q]) {
            ULONG *ld = desc(last_done[q]);
            addr = ld ? ld[W_LINK] : 0;
        }
        // The subframes of an aggregate met so far: sent together, with one
        // status (and block-ack bitmap) for all of them.
        ULONG agg_start = 0;
        std::vector<ULONG *> agg_last;
        std::vector<sim_air_frame> agg_frames;
        for (ULONG n = 0; addr; ++n) {
            if (n >= MAX_WALK) {
                ++errors;
                break;
            }
            ULONG *ds = desc(addr);
            if (!ds) {
                ++errors;
                break;
            }
            if (ds[W_ST9] & 1) { // done before: go on from its link
                // If this descriptor's link is still 0 the walk ends here, and the next enable
                // rereads the link through last_done.
                last_done[q] = addr;
                next[q] = 0;
                addr = ds[W_LINK];
                continue;
            }
            // Gather the frame's descriptors; a frame not fully chained yet
            // waits for the next enable.
            sim_air_frame f;
            f.ratecode = static_cast<UCHAR>(ds[W_RATES]);
            ULONG cur = addr;
            ULONG *d = ds;
            bool complete = false;
            for (ULONG m = 0; m < MAX_WALK; ++m) {
                // The low 12 bits are the buffer length and bit 12 says another descriptor
                // follows: 0x1064 means 100 bytes here and more to come.
                const ULONG len = d[W_CTL1] & 0xfff;
                if (len) {
                    auto *p = static_cast<const UCHAR *>(plat_bus_to_va(d[W_BUF], len));
                    if (!p) {
                        ++errors;
                        // No status has been written for this frame or for the aggregate gathered
                        // so far, so a later enable meets the same descriptors again.
                        return;
                    }
                    f.bytes.insert(f.bytes.end(), p, p + len);
                }
                if (!(d[W_CTL1] & 0x1000)) {
                    complete = true;
                    break;
                }
                if (!d[W_LINK])
                    break;
                cur = d[W_LINK];
                d = desc(cur);
                if (!d) {
                    ++errors;
                    return;
                }
            }
            if (!complete) {
                // Inside an aggregate the restart point is its first subframe, because the
                // gathered frames are locals that vanish on return.
                next[q] = agg_start ? agg_start : addr;
                return;
            }
            // A subframe followed by more of its aggregate (bit 29 of its
            // first descriptor's second control word) waits for the rest.
            if (ds[W_CTL1] & AGGR_MORE) {
                if (!agg_start)
                    agg_start = addr;
                // Keeps the subframe's last descriptor, since that is where its status goes once
                // the whole aggregate is present.
                agg_last.push_back(d);
                agg_frames.push_back(std::move(f));
                addr = d[W_LINK];
                if (!addr) {
                    next[q] = agg_start;
                    return;
                }
                continue;
            }
            sim_desc_tx_result r;
            // One result is taken per single frame or whole aggregate. With an empty script r
            // keeps its defaults, status 0 and no retries.
            if (!script.empty()) {
                r = script.front();
                script.pop_front();
            }
            for (ULONG *l : agg_last)
                write_status(l, r);
            write_status(d, r);
            // Subframes go out ahead of the closing frame, in chain order, and each counts: an
            // aggregate of three adds 3 to sent.
            for (auto &a : agg_frames) {
                out->push_back(std::move(a));
                ++sent[q];
            }
            agg_start = 0;
            agg_last.clear();
            agg_frames.clear();
            out->push_back(std::move(f));
            ++sent[q];
            *raise = true;
            // cur is the bus address of the frame's last descriptor, not its first, because the
            // link to the next frame is read from there.
            last_done[q] = cur;
            next[q] = 0;
            addr = d[W_LINK];
        }
    }
};

sim_desc_engine *sim_desc_engine_create(sim_chip *chip, sim_air *air)
{
    auto *e = new sim_desc_engine;
    e->chip = chip;
    e->air = air;
    return e;
}

void sim_desc_engine_destroy(sim_desc_engine *e) { delete e; }

namespace {

// Walks the chosen queues under the lock, then transmits and raises the cause without it. The
// mutex is not recursive, so a receiver that wrote a register through the hook from inside the
// transmit would otherwise deadlock. Statuses are in host memory before the cause is raised, and
// the queues share one raise: frames from queues 0 and 3 give 0x9.
void engine_run(sim_desc_engine *e, ULONG qmask)
{
    std::vector<sim_air_frame> frames;
    ULONG raised = 0;
    {
        std::lock_guard<std::mutex> g(e->lock);
        for (ULONG q = 0; q < NQUEUES; ++q) {
            bool raise = false;
            if (qmask & (1u << q))
                e->walk(q, &frames, &raise);
            if (raise)
                raised |= 1u << q;
        }
    }
    for (auto &f : frames)
        if (e->air)
            sim_air_transmit(e->air, std::move(f));
    if (raised && e->chip)
        sim_chip_raise(e->chip, REG_TX_OK, raised);
}

} // namespace

void sim_desc_engine_reg_hook(void *ctx, ULONG address, ULONG *value, bool write)
{
    auto *e = static_cast<sim_desc_engine *>(ctx);
    if (!write) {
        *value = e->chip ? sim_chip_read(e->chip, address) : 0;
        return;
    }
    // The register file takes the write before the engine acts on it.
    if (e->chip)
        sim_chip_write(e->chip, address, *value);
    // Each pointer is 4 bytes wide, so a write to 0x808 selects queue 2. It starts nothing by
    // itself; clearing last_done cuts the tie to the old chain, so a pointer of 0 leaves the queue
    // with nothing to walk.
    if (address >= REG_TXDP && address < REG_TXDP + 4 * NQUEUES) {
        std::lock_guard<std::mutex> g(e->lock);
        const ULONG q = (address - REG_TXDP) / 4;
        e->next[q] = *value;
        e->last_done[q] = 0;
    } else if (address == REG_TXE) {
        // The enable acts once and is not remembered here: descriptors linked later wait for
        // another write.
        engine_run(e, *value & ((1u << NQUEUES) - 1));
    }
}

void sim_desc_engine_script(sim_desc_engine *e, const sim_desc_tx_result &r)
{
    std::lock_guard<std::mutex> g(e->lock);
    e->script.push_back(r);
}

void sim_desc_engine_hold(sim_desc_engine *e, ULONG q, bool hold)
{
    if (q >= NQUEUES)
        return;
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->held[q] = hold;
    }
    // Runs after the inner block has released the lock, because engine_run takes it again.
    if (!hold)
        engine_run(e, 1u << q);
}

ULONG sim_desc_engine_frames(sim_desc_engine *e, ULONG q)
{
    std::lock_guard<std::mutex> g(e->lock);
    return q < NQUEUES ? e->sent[q] : 0;
}

ULONG sim_desc_engine_errors(sim_desc_engine *e)
{
    std::lock_guard<std::mutex> g(e->lock);
    return e->errors;
}
