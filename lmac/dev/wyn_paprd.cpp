// Power-amplifier pre-distortion training: one chain at a time a short
// training frame goes out, the hardware layer measures the amplifier and
// computes the chain's table; once every chain of the transmit chain mask
// has one for the channel, the tables are applied. Every chip step is a
// hardware-layer member; where a family's table leaves them empty the
// training stays inert.
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_txdesc.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/busaddr.h"

// Declared ahead because paprd_step, in the unnamed namespace further down, calls it before its
// definition.
int wyn_paprd_send_training(wyn_softc *sc, UCHAR rate, ULONG chain);

namespace {

constexpr ULONG CAP_PAPRD = 103;
constexpr ULONG TRAIN_BUFS = 3;
constexpr ULONG TRAIN_ALLOC = 2000, TRAIN_LEN = 1800;
// Both bits live in sc_curchan.priv_flags. CHAN_DONE means that the current channel needs no
// further training; wyn_paprd_enable applies nothing without it.
constexpr UCHAR CHAN_DONE = 0x1, CHAN_BIT1 = 0x2;
// A compute result of 15 asks for the same chain to be trained again. It counts against
// MAX_RETRIES, not as a failure.
constexpr int RESULT_RETRY = 15;
constexpr ULONG MAX_RETRIES = 5, MAX_FAILURES = 100;
constexpr ULONG TRAIN_FRAME_LEN = 24;
constexpr ULONG TRAIN_POWER_CAP = 60;
// The hardware queue the training frames go out on: the best-effort
// data queue's.
constexpr int TRAIN_HALTYPE = 1;

// The members' types; both families leave them empty.
using prepare_fn = int (*)(wyn_hal *, const wyn_hal_channel *);            // 133
using select_fn = void (*)(wyn_hal *, ULONG chain);                        // 134
using compute_fn = int (*)(wyn_hal *, const wyn_hal_channel *, ULONG chain); // 135
using ready_fn = int (*)(wyn_hal *);                                       // 136, 141
using enable_fn = void (*)(wyn_hal *, ULONG on, const wyn_hal_channel *);  // 137
using apply_fn = void (*)(wyn_hal *, const wyn_hal_channel *, ULONG chain); // 138
using onoff_fn = void (*)(wyn_hal *, ULONG on);                            // 142, 221

// Finds a hardware-layer member by slot number in the unnamed tables: slot 137 is null132[5], slot
// 142 is null141[1]. A null layer, an empty entry or a slot outside the ranges, such as 140, gives
// null, so callers test the result. The cast checks nothing: Fn has to be the type listed above
// for that slot.
template <typename Fn> Fn member(wyn_hal *h, int slot)
{
    if (!h)
        return nullptr;
    wh_slot_fn f = nullptr;
    if (slot >= 132 && slot <= 139)
        f = h->ops.null132[slot - 132];
    else if (slot >= 141 && slot <= 151)
        f = h->ops.null141[slot - 141];
    else if (slot == 221)
        f = h->ops.null221[0];
    return reinterpret_cast<Fn>(f);
}

void predistort(wyn_softc *sc, ULONG on)
{
    if (auto f = member<onoff_fn>(sc->sc_hal, 221))
        f(sc->sc_hal, on);
}

void enable_on(wyn_softc *sc, ULONG on)
{
    if (auto f = member<enable_fn>(sc->sc_hal, 137))
        f(sc->sc_hal, on, &sc->sc_curchan);
}

void training_mode(wyn_softc *sc, ULONG on)
{
    if (auto f = member<onoff_fn>(sc->sc_hal, 142))
        f(sc->sc_hal, on);
}

UCHAR chainmask(const wyn_softc *sc) { return sc->sc_tx_chainmask; }

// Ends a step with a counted failure and passes the result through. The count stops at 255, well
// past MAX_FAILURES. Predistortion goes back on because paprd_step switched it off for the
// training.
int fail(wyn_softc *sc, int result)
{
    if (sc->sc_paprd.failures < 0xFF)
        sc->sc_paprd.failures++;
    predistort(sc, 1);
    return result;
}

void buf_lock(wyn_softc *sc, KIRQL *irql) { KeAcquireSpinLock(&sc->sc_paprd.lock, irql); }
void buf_unlock(wyn_softc *sc, KIRQL irql) { KeReleaseSpinLock(&sc->sc_paprd.lock, irql); }

} // namespace

// Returns 0 with sc_paprd_enable untouched when the setting or the capability is absent; otherwise
// 0 means ready. A failure undoes the earlier steps and clears the enable flag again.
int wyn_paprd_init(wyn_softc *sc)
{
    auto &p = sc->sc_paprd;
    if (!sc->sc_reg_parm.paprd_enable || !hal_cap_present(sc, CAP_PAPRD))
        return 0;
    sc->sc_paprd_enable = 1;
    p.cur_chain = 0;
    p.rate = sc->sc_macversion == 640 ? 11 : 12;
    p.attempts = 1;
    KeInitializeSpinLock(&p.lock);
    // This is the mark wyn_paprd_cleanup goes by. It is set before the allocations, so cleanup
    // also runs after a failed set-up and tests each resource on its own.
    p.lock_init = 1;
    wyn_buf_list_init(&p.free);
    int r = wyn_descdma_setup(sc, &p.dma, &p.free, "paprd", TRAIN_BUFS, 1, 1, 1);
    if (r != 0) {
        sc->sc_paprd_enable = 0;
        return r;
    }
    p.frame = wbuf_alloc(nullptr, sc->sc_osdev, WBUF_COPY, TRAIN_ALLOC);
    if (!p.frame) {
        wyn_descdma_cleanup(sc, &p.dma, &p.free);
        sc->sc_paprd_enable = 0;
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    p.frame->pkt_len = TRAIN_LEN;
    // The one mapping of the training frame's bytes, for every record.
    p.bus = plat_bus_map(p.frame->data, TRAIN_ALLOC);
    if (!p.bus) {
        wbuf_free(p.frame);
        p.frame = nullptr;
        wyn_descdma_cleanup(sc, &p.dma, &p.free);
        sc->sc_paprd_enable = 0;
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    // All the records share the one frame, so a send rewrites the same bytes whichever record it
    // takes.
    for (wyn_buf *bf = p.free.first; bf; bf = bf->bf_next) {
        bf->bf_mpdu = p.frame;
        bf->bf_flags2 |= WYN_BUF2_PAPRD;
        bf->bf_retries = 0;
    }
    return 0;
}

void wyn_paprd_cleanup(wyn_softc *sc)
{
    auto &p = sc->sc_paprd;
    if (!p.lock_init)
        return;
    KIRQL irql;
    buf_lock(sc, &irql);
    wbuf *frame = p.frame;
    // wyn_paprd_send_training looks at p.frame under this same lock, so once it is null no further
    // buffer leaves the list.
    p.frame = nullptr;
    for (wyn_buf *bf = p.free.first; bf; bf = bf->bf_next)
        bf->bf_mpdu = nullptr;
    buf_unlock(sc, irql);
    // The mapping covers the frame's data, so it goes before the frame is freed.
    if (p.bus)
        plat_bus_unmap(p.bus);
    p.bus = 0;
    if (frame)
        wbuf_free(frame);
    if (p.dma.dd_desc)
        wyn_descdma_cleanup(sc, &p.dma, &p.free);
    p.lock_init = 0;
    sc->sc_paprd_enable = 0;
}

// A non-zero answer from the nop220 member discards the training. last_freq must be cleared along
// with CHAN_DONE, or the next step would find the same frequency and mark the channel done without
// training.
bool wyn_paprd_tables_stale(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (!sc->sc_paprd_enable || !h || !h->ops.nop220 || !h->ops.nop220(h))
        return false;
    sc->sc_paprd.last_freq = 0;
    sc->sc_curchan.priv_flags &= static_cast<UCHAR>(~CHAN_DONE);
    sc->sc_paprd.chains_done = 0;
    enable_on(sc, 0);
    return true;
}

// last_freq is kept, so coming back to the frequency trained last needs no new training.
void wyn_paprd_chan_changed(wyn_softc *sc) { sc->sc_paprd.chains_done = 0; }

namespace {

// Starts the training of one chain. 0 means that a frame was queued or that the channel is already
// done; other values mean that no completion is to be expected from this step.
int paprd_step(wyn_softc *sc)
{
    auto &p = sc->sc_paprd;
    wyn_hal *h = sc->sc_hal;
    if (!sc->sc_paprd_enable)
        return -1;
    if (p.failures > MAX_FAILURES) {
        DbgPrint("%s PAPRD excessive failure disabling PAPRD now\n", __func__);
        sc->sc_paprd_enable = 0;
        return -1;
    }
    if (sc->sc_curchan.priv_flags & CHAN_DONE)
        return 0;
    sc->sc_curchan.priv_flags &= static_cast<UCHAR>(~(CHAN_DONE | CHAN_BIT1));
    p.abort = 0;
    // The tables were last completed on this frequency, so they still count and no frame is sent.
    if (p.last_freq == sc->sc_curchan.freq) {
        sc->sc_curchan.priv_flags |= CHAN_DONE;
        return 0;
    }
    // With chains already done, cur_chain is the one wyn_paprd_complete picked.
    if (p.chains_done == 0)
        p.cur_chain = 0;
    enable_on(sc, 0);
    predistort(sc, 0);
    auto prepare = member<prepare_fn>(h, 133);
    if (prepare && prepare(h, &sc->sc_curchan) != 0)
        return fail(sc, -1);
    if (!(chainmask(sc) & (1u << p.cur_chain)))
        return -1;
    // An absent member counts as ready; only an explicit 0 ends the step.
    auto ready = member<ready_fn>(h, 141);
    if (ready && ready(h) == 0) {
        p.not_ready = 1;
        sc->sc_paprd_busy = 0;
        return fail(sc, -1);
    }
    training_mode(sc, 1);
    if (auto select = member<select_fn>(h, 134))
        select(h, p.cur_chain);
    int result = 0;
    for (SHORT i = 0; i < p.attempts; ++i) {
        result = wyn_paprd_send_training(sc, p.rate, p.cur_chain);
        if (result != 0)
            return fail(sc, result);
    }
    return result;
}

} // namespace

// A step that ends without a training frame on its way leaves nothing to
// complete: the training is no longer in progress, so that the next
// calibration pass starts it again (and counts towards the failure limit)
// instead of waiting for a completion that never comes.
int wyn_paprd_cal(wyn_softc *sc)
{
    const int r = paprd_step(sc);
    // On 0 the busy mark stays: either a completion will follow, or the channel is done and
    // wyn_paprd_enable clears it.
    if (r != 0)
        sc->sc_paprd_busy = 0;
    return r;
}

void wyn_paprd_enable(wyn_softc *sc)
{
    auto &p = sc->sc_paprd;
    if (!sc->sc_paprd_enable || !(sc->sc_curchan.priv_flags & CHAN_DONE))
        return;
    sc->sc_paprd_busy = 0;
    // The failure limit therefore counts only failures since tables were last applied.
    p.failures = 0;
    wyn_hal *h = sc->sc_hal;
    const UCHAR mask = chainmask(sc);
    // The tables go in before predistortion is switched on. Mask 5 applies chains 0 and 2; mask 2,
    // chain 1 alone, passes index 0 instead of 1.
    if (auto apply = member<apply_fn>(h, 138))
        for (ULONG chain = 0; chain < 8; ++chain)
            if (mask & (1u << chain))
                apply(h, &sc->sc_curchan, mask == 2 ? 0 : chain);
    predistort(sc, 1);
    enable_on(sc, 1);
}

// Takes a record off the free list, builds the frame and queues it. After 0 the record belongs to
// the queue until wyn_paprd_complete returns it; the failure paths put it back here. An empty list
// or a missing frame gives -1.
int wyn_paprd_send_training(wyn_softc *sc, UCHAR rate, ULONG chain)
{
    auto &p = sc->sc_paprd;
    KIRQL irql;
    buf_lock(sc, &irql);
    wyn_buf *bf = p.frame ? wyn_buf_list_remove_head(&p.free) : nullptr;
    buf_unlock(sc, irql);
    if (!bf)
        return -1;
    // A null data frame to ourselves on the chain under training.
    wbuf *frame = bf->bf_mpdu;
    UCHAR *f = frame->data;
    std::memset(f, 0, TRAIN_FRAME_LEN);
    f[0] = 0x08;
    f[1] = 0x00;
    f[2] = 10;
    UCHAR mac[6];
    wyn_get_macaddr(sc, mac);
    // The three address fields start at bytes 4, 10 and 16; the sequence control at 22 stays zero.
    for (ULONG a = 0; a < 3; ++a)
        std::memcpy(f + 4 + 6 * a, mac, 6);
    // Rounds up to a multiple of four: 24 + 3 is 27, and masking gives 24 again.
    const ULONG len = (TRAIN_FRAME_LEN + 3) & ~3u;
    bf->bf_frmlen = len;
    bf->bf_flags2 |= WYN_BUF2_PAPRD;
    bf->bf_next = nullptr;
    bf->bf_lastbf = bf->bf_lastfrm = bf;
    bf->bf_node = nullptr;
    bf->bf_frmflags = 0;
    bf->bf_status = 0;
    bf->bf_seg_addr[0] = p.bus;
    bf->bf_seg_len[0] = len;
    // The lower of the two values: a limit of 40 stays 40, a limit of 80 becomes 60.
    ULONG power = sc->sc_txpowlimit < TRAIN_POWER_CAP ? sc->sc_txpowlimit : TRAIN_POWER_CAP;
    wyn_hal *h = sc->sc_hal;
    if (h && bf->bf_ds && h->ops.wh_set_11n_tx_desc)
        h->ops.wh_set_11n_tx_desc(h, bf->bf_ds, len, 0, power, 0xFFFF, 0, 0);
    if (h && bf->bf_ds && h->ops.wh_setup_tx_desc)
        h->ops.wh_setup_tx_desc(h, bf->bf_ds, bf->bf_seg_addr, bf->bf_seg_len, 0, 0, 0, 1, 1, bf->bf_ds);
    if (h && bf->bf_ds && h->ops.wh_set_11n_rate_scenario) {
        wyn_hal_11n_series series[4];
        std::memset(series, 0, sizeof series);
        // All four series are alike, one try each. With mask 5 and chain 2 the chain mask is 5 |
        // 4, still 5; the chain under training is included in any case.
        for (wyn_hal_11n_series &s : series) {
            s.tries = 1;
            s.rate = rate;
            s.chainmask = static_cast<ULONG>(chainmask(sc) | (1u << chain));
        }
        h->ops.wh_set_11n_rate_scenario(h, bf->bf_ds, bf->bf_ds, 0, 0, 0, series, 4, 0, 0);
    }
    // Out on a hardware queue; its completion comes back through the
    // transmit completion to wyn_paprd_complete.
    const int q = sc->sc_haltype2q[TRAIN_HALTYPE];
    // The queue number must be in range and its bit set in sc_txqsetup before it may index sc_txq.
    wyn_txq *txq = q >= 0 && q < WYN_NUM_TXQ && (sc->sc_txqsetup & (1u << q)) ? &sc->sc_txq[q] : nullptr;
    if (!txq) {
        wyn_paprd_return_buf(sc, bf);
        return -1;
    }
    bf->bf_qnum = static_cast<ULONG>(q);
    wyn_buf_list list;
    wyn_buf_list_init(&list);
    wyn_buf_list_append(&list, bf);
    KeAcquireSpinLock(&txq->axq_lock, &irql);
    const int r = wyn_tx_txqaddbuf(sc, txq, &list);
    // Released before the record is given back, so the queue lock and the buffer lock are never
    // nested here.
    KeReleaseSpinLock(&txq->axq_lock, irql);
    if (r != 0) {
        wyn_paprd_return_buf(sc, bf);
        return -1;
    }
    p.frames_sent++;
    return 0;
}

// Puts a record back in the state wyn_paprd_init gave it. The flags are assigned, not or-ed, to
// drop what the transmit path added, and p.frame is read under the lock, so after cleanup has
// taken the frame the record gets null.
void wyn_paprd_return_buf(wyn_softc *sc, wyn_buf *bf)
{
    auto &p = sc->sc_paprd;
    if (!bf)
        return;
    KIRQL irql;
    buf_lock(sc, &irql);
    bf->bf_next = nullptr;
    bf->bf_status = 0;
    bf->bf_flags2 = WYN_BUF2_PAPRD;
    bf->bf_mpdu = p.frame;
    bf->bf_seg_mapped = 0;
    wyn_buf_list_append(&p.free, bf);
    buf_unlock(sc, irql);
}

// Takes the result of one training frame and decides what follows: the same chain again, the next
// chain, or the end of the run.
void wyn_paprd_complete(wyn_softc *sc, wyn_buf *bf, ULONG)
{
    auto &p = sc->sc_paprd;
    if (!sc->sc_paprd_enable)
        return;
    training_mode(sc, 0);
    // The record goes back first, because the calls to wyn_paprd_cal below take one from the same
    // list.
    wyn_paprd_return_buf(sc, bf);
    if (p.not_ready) {
        p.not_ready = 0;
        return;
    }
    if (p.abort) {
        // The frame measured nothing: the channel stays untrained and the
        // next calibration pass trains it again.
        sc->sc_curchan.priv_flags &= static_cast<UCHAR>(~CHAN_DONE);
        sc->sc_paprd_busy = 0;
        return;
    }
    wyn_hal *h = sc->sc_hal;
    auto available = member<ready_fn>(h, 136);
    if (!available || !available(h)) {
        sc->sc_paprd_busy = 0;
        return;
    }
    auto compute = member<compute_fn>(h, 135);
    const int r = compute ? compute(h, &sc->sc_curchan, p.cur_chain) : -1;
    if (r == RESULT_RETRY) {
        // The first four retry results in a row train the chain again; the fifth ends the run. The
        // count returns to zero below once a chain succeeds.
        if (++sc->sc_paprd_done < MAX_RETRIES)
            wyn_paprd_cal(sc);
        else
            sc->sc_paprd_busy = 0;
        return;
    }
    if (r != 0) {
        if (p.failures < 0xFF)
            p.failures++;
        // The exchange of 0 for 0 is just an atomic read. During a reset no new frame is started;
        // clearing busy leaves the restart to a later calibration pass. Otherwise the same chain
        // is tried again, until paprd_step sees more than 100 failures.
        if (InterlockedCompareExchange(&sc->sc_in_reset, 0, 0) == 0)
            wyn_paprd_cal(sc);
        else
            sc->sc_paprd_busy = 0;
        return;
    }
    sc->sc_paprd_done = 0;
    p.chains_done |= static_cast<UCHAR>(1u << p.cur_chain);
    const UCHAR mask = chainmask(sc);
    // With mask 7 the done bits grow 1, 3, 7, and only 7 completes the channel. Bits outside the
    // mask are ignored. Busy stays set until wyn_paprd_enable applies the tables.
    if ((p.chains_done & mask) == mask) {
        sc->sc_curchan.priv_flags |= CHAN_DONE;
        p.last_freq = sc->sc_curchan.freq;
        p.cur_chain = 0;
        return;
    }
    // Picks the lowest chain in the mask still without a table: mask 5 with done 1 gives chain 2.
    // One is always found, since the test above failed.
    for (ULONG c = 0; c < 8; ++c)
        if ((mask & (1u << c)) && !(p.chains_done & (1u << c))) {
            p.cur_chain = static_cast<UCHAR>(c);
            break;
        }
    wyn_paprd_cal(sc);
}
