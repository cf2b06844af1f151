// The descriptor road's transmit engine for QoS data: admission into the
// TIDs' queues, the round-robin over access categories and TIDs of a
// hardware queue, A-MPDU forming within the block-ack window and the length
// limits, and the completion of an aggregate against its block-ack bitmap.
// Everything that changes a TID, an access category or a window runs under
// the hardware queue's lock; frames go up to the upper MAC with it released.
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_aggr.h"
#include "lmac/wyn_ampdu.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"
#include "lmac/wyn_txdesc.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

constexpr ULONG F2_AGGR_RATE = 1u << 8;     // rate control was asked for an aggregate's series
constexpr ULONG SCHED_SERIES_TRIES = 4;
constexpr ULONG OPMODE_STA = 1;
constexpr ULONG OPMODE_AP = 6;
constexpr ULONG TXCTL_SEQ_BY_HOST = 0x100;  // frame-kind flag: the host numbered the frame
constexpr ULONG TXCTL_AGGR_CAND = 0x10;     // frame-kind flag: an aggregate candidate
constexpr ULONG TXCTL_PROT_KEEP_SEQ = 0x200;
// Two bits tested together: either one makes a frame travel alone. In wyn_tx_form_aggr such a
// frame may open a chain, but it cannot join one and nothing is added after it.
constexpr ULONG BUF_ALONE = 0x1800;         // descriptor flags: the frame goes alone
constexpr UCHAR FC1_RETRY = 0x08;
constexpr ULONG FIFO_DEPTH = 8;
constexpr UCHAR SMPS_DYNAMIC = 2;

wyn_hal *sch_hal(wyn_softc *sc) { return sc ? sc->sc_hal : nullptr; }

// Does nothing when the HAL lacks the member or the record has no descriptor, so callers link
// without checking first.
void sch_link(wyn_softc *sc, wyn_buf *bf, ULONG link)
{
    wyn_hal *h = sch_hal(sc);
    if (h && h->ops.wh_set_desc_link && bf && bf->bf_ds)
        h->ops.wh_set_desc_link(h, bf->bf_ds, link);
}

// A frame can span several records. A null bf_lastbf means the record is the whole frame.
wyn_buf *last_of(wyn_buf *bf) { return bf->bf_lastbf ? bf->bf_lastbf : bf; }

// Calls a HAL member on every descriptor of one frame.
template <typename F> void each_desc(wyn_buf *bf, F f)
{
    for (wyn_buf *r = bf; r; r = r->bf_next) {
        if (r->bf_ds)
            f(r->bf_ds);
        // Stops at the frame's own last record. Without this the walk would run on into the next
        // subframe, because records of an aggregate share one bf_next list.
        if (r == last_of(bf))
            break;
    }
}

bool tid_agreement(const wyn_tx_tid *tid)
{
    // The agreement also counts while the ADDBA exchange is still running. The compare-exchange of
    // 0 with 0 is an atomic read that changes nothing; the cast is there because the call takes a
    // non-const pointer.
    return (tid->state & WYN_TID_AGGR_ACTIVE) ||
           InterlockedCompareExchange(const_cast<volatile LONG *>(&tid->addba_exchangeinprogress), 0, 0) != 0;
}

// Distance from the window start modulo 4096, so it holds across the wrap: start 4090 and number 5
// give 11. A number just behind the start becomes a huge offset (start 10, number 9 gives 4095)
// and so fails the callers' comparison with baw_size.
ULONG baw_offset(const wyn_tx_tid *tid, USHORT seqno) { return static_cast<ULONG>(seqno - tid->seq_start) & 0xFFF; }

bool sch_status_ring(const wyn_softc *sc) { return (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0; }

// Takes one frame (its records through its last) off the head of a list.
// A last record kept as the queue's holding descriptor is not on the list:
// false then, and the frame is the records that are.
bool sch_take_frame(wyn_buf_list *from, wyn_buf_list *out, wyn_buf **lastout = nullptr)
{
    wyn_buf_list_init(out);
    if (lastout)
        *lastout = nullptr;
    wyn_buf *first = from->first;
    if (!first)
        return false;
    wyn_buf *last = last_of(first);
    // Read before any record is moved. It marks where the following subframe begins when this
    // frame's last record is not on the list.
    wyn_buf *next_sub = first->bf_next_sub;
    while (wyn_buf *r = wyn_buf_list_remove_head(from)) {
        wyn_buf_list_append(out, r);
        if (lastout)
            *lastout = r;
        if (r == last)
            return true;
        // The next subframe has reached the head without the last record turning up, so this frame
        // ends here. Going on would swallow its neighbour's records.
        if (next_sub && from->first == next_sub)
            break;
    }
    return false;
}

// Completes a list as failed with the queue lock (held by the caller) released.
void sch_fail_unlocked(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *l)
{
    if (wyn_buf_list_empty(l))
        return;
    // The lock is dropped around the completions, so the TID and queue may change meanwhile.
    // Callers must read the TID's list again afterwards and not rely on pointers taken from it
    // before. The DPC-level calls leave the IRQL alone, so the caller must already be at
    // DISPATCH_LEVEL.
    KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
    while (!wyn_buf_list_empty(l)) {
        wyn_buf_list one;
        sch_take_frame(l, &one);
        wyn_tx_complete_buf(sc, one.first, &one, 0, 0, 0);
    }
    KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
}

// Asks rate control for a new series and stores it in the frame. With no node, or when rate
// control fails, the series already in the frame stays as it was; the probe answer is not used
// here.
void sch_series(wyn_softc *sc, wyn_buf *bf, ULONG find)
{
    wyn_rate_series series[WYN_RATE_SERIES] = {};
    int probe = 0;
    if (!bf->bf_node || wyn_rate_findrate(sc, bf->bf_node, (bf->bf_frmflags & WYN_BUFF_SHPREAMBLE) != 0,
                                          bf->bf_frmlen, SCHED_SERIES_TRIES, WYN_RATE_SERIES, find, series, &probe,
                                          0) != 0)
        return;
    for (int i = 0; i < WYN_RATE_SERIES; ++i)
        bf->bf_rcs[i] = wyn_buf_rcs{series[i].rix, series[i].tries, series[i].flags, series[i].hw_word};
}

// An index outside the table yields code 0. That has bit 0x80 clear, so wyn_get_aggr_limit takes
// such a rate as non-HT and does not aggregate on it.
UCHAR rate_code_of(const wyn_softc *sc, UCHAR rix)
{
    const wyn_hal_rate_table *rt = sc->sc_currates;
    return rt && rix < rt->rate_count && rix < WH_MAX_RATES ? rt->info[rix].rate_code : 0;
}

// Bytes an HT rate carries in 4 ms.
ULONG ht_4ms_bytes(UCHAR code, USHORT flags)
{
    // The mask removes bit 0x80, the same bit wyn_get_aggr_limit tests to tell HT codes apart.
    const ULONG bps = wyn_ht_bits_per_symbol(code & 0x7F, (flags & WYN_RS_2040) != 0);
    // 4 us symbols, or 3.6 us with the short guard interval.
    const ULONG nsym = (flags & WYN_RS_SGI) ? 4000 * 10 / 36 : 4000 / 4;
    // With 26 bits per symbol this gives 26 * 1000 / 8 = 3250 bytes, or 26 * 1111 / 8 = 3610 with
    // the short guard interval.
    const ULONG bytes = bps * nsym / 8;
    // Fast rates pass 16 bits: 540 bits per symbol give 67500 bytes, cut to 65535. The aggregate
    // length is later kept in the 16-bit bf_al.
    return bytes > 65535 ? 65535 : bytes;
}

// Strips what an earlier trip inside an aggregate may have left on the frame. A retried subframe
// can go out alone, and a leftover WYN_BUF2_AGGR would make wyn_tx_complete_aggr judge it as an
// aggregate. The descriptors of all its records are cleared, not just the first.
void mark_single(wyn_softc *sc, wyn_buf *bf)
{
    wyn_hal *h = sch_hal(sc);
    bf->bf_flags2 &= ~WYN_BUF2_AGGR;
    bf->bf_nframes = 1;
    if (h && h->ops.wh_clr_11n_aggr)
        each_desc(bf, [&](wyn_hal_desc *ds) { h->ops.wh_clr_11n_aggr(h, ds); });
}

void release_window(wyn_softc *sc, wyn_tx_tid *tid, wyn_buf *first)
{
    // Follows bf_next_sub, so one step per subframe and not per record. The caller must hold the
    // queue lock.
    for (wyn_buf *sub = first; sub; sub = sub->bf_next_sub)
        wyn_tx_update_baw(sc, tid, sub->bf_seqno);
}

// Queues an aggregate (or single frame) formed from a TID; a refused chain
// leaves the window and completes as failed.
void queue_formed(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *chain)
{
    wyn_buf *first = chain->first;
    if (wyn_tx_txqaddbuf(sc, txq, chain) == 0)
        return;
    // The window is released first, while the lock is still held and the subframes still belong to
    // this function. sch_fail_unlocked drops the lock and hands the records away, after which the
    // chain from first must not be walked.
    release_window(sc, tid, first);
    sch_fail_unlocked(sc, txq, chain);
}

// Gives the first descriptor the aggregate settings, or clears them for one frame.
void program_formed(wyn_softc *sc, wyn_txq *txq, wyn_buf *bf, wyn_buf *lastbf)
{
    wyn_hal *h = sch_hal(sc);
    if (bf->bf_nframes <= 1) {
        mark_single(sc, bf);
        wyn_buf_set_rate(sc, bf);
        return;
    }
    // This flag later tells the completion to read the result from a block-ack bitmap.
    bf->bf_flags2 |= WYN_BUF2_AGGR;
    if (h && h->ops.wh_set_11n_aggr_first && bf->bf_ds)
        h->ops.wh_set_11n_aggr_first(h, bf->bf_ds, bf->bf_al);
    wyn_buf_set_rate(sc, bf);
    // wyn_tx_form_aggr marked each subframe as a middle one; here the last subframe's descriptors
    // are changed to the closing form.
    if (h && h->ops.wh_set_11n_aggr_last)
        each_desc(lastbf, [&](wyn_hal_desc *ds) { h->ops.wh_set_11n_aggr_last(h, ds); });
    // Counts aggregates of two or more frames; the single-frame path has returned above.
    txq->axq_aggr_depth++;
}

} // namespace

// ---- Limits --------------------------------------------------------------------------------------
ULONG wyn_compute_num_delims(wyn_softc *sc, wyn_buf *first, ULONG frmlen)
{
    if (!sc || !first)
        return 0;
    // The delimiters are computed for the first subframe's leading series, even when frmlen is
    // that of a later subframe, because the aggregate is sent with the first one's rates.
    const wyn_buf_rcs &s0 = first->bf_rcs[0];
    return wyn_ampdu_num_delims(sc, first->bf_node, first->bf_keytype, rate_code_of(sc, s0.rix),
                                (s0.flags & WYN_RS_2040) != 0, (s0.flags & WYN_RS_SGI) != 0, frmlen);
}

ULONG wyn_get_aggr_limit(wyn_softc *sc, wyn_dev_node *an, wyn_buf *bf, int burst, int *nonht)
{
    // Works out how many bytes an aggregate led by bf may hold, and as a side effect replaces the
    // frame's rate series. A result of 0 means no aggregation: wyn_tx_form_aggr still takes the
    // first frame, then stops at the second.
    if (nonht)
        *nonht = 0;
    if (!sc || !bf)
        return 0;
    sc->sc_flags2 |= F2_AGGR_RATE;
    wyn_rate_series series[WYN_RATE_SERIES] = {};
    int probe = 0;
    // A node rate control has no rates for keeps the series the frame came with.
    if (an && wyn_rate_findrate(sc, an, (bf->bf_frmflags & WYN_BUFF_SHPREAMBLE) != 0, bf->bf_frmlen,
                                SCHED_SERIES_TRIES, WYN_RATE_SERIES, WYN_FIND_PROBE_OK, series, &probe, 0) == 0)
        for (int i = 0; i < WYN_RATE_SERIES; ++i)
            bf->bf_rcs[i] = wyn_buf_rcs{series[i].rix, series[i].tries, series[i].flags, series[i].hw_word};
    ULONG limit = 0xFFFFFFFF;
    // The slowest series sets the limit, since a retry may fall back to it. If the series allow
    // 65535, 13000 and 3250 bytes, the limit is 3250. Series with no tries are skipped.
    for (int i = 0; i < WYN_RATE_SERIES; ++i) {
        if (!bf->bf_rcs[i].tries)
            continue;
        const UCHAR code = rate_code_of(sc, bf->bf_rcs[i].rix);
        // One non-HT rate among the series in use rules out an aggregate altogether, as the frame
        // could fall back to it.
        if (!(code & 0x80)) {
            if (nonht)
                *nonht = 1;
            return 0;
        }
        // In a burst just the first series counts, because wyn_tx_sched_mimoburst clears the
        // others. The non-HT test above still covers them.
        if (burst && i > 0)
            continue;
        const ULONG b = ht_4ms_bytes(code, bf->bf_rcs[i].flags);
        if (b < limit)
            limit = b;
    }
    // A probing series is sent without aggregation. The untouched start value means no series had
    // any tries.
    if (probe || limit == 0xFFFFFFFF)
        return 0;
    if (sc->sc_config.ampdu_limit && sc->sc_config.ampdu_limit < limit)
        limit = sc->sc_config.ampdu_limit;
    // A node value of 0 means no cap from the peer.
    if (an && an->an_maxampdu && an->an_maxampdu < limit)
        limit = an->an_maxampdu;
    return limit;
}

// ---- Forming -------------------------------------------------------------------------------------
int wyn_tx_form_aggr(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *out, wyn_buf **lastout,
                     int burst, int *nframes)
{
    // Moves frames from the head of the TID's queue into out and links them as subframes, until
    // the window, the length, the frame count or a lone frame ends it. The returned status tells
    // the caller why it stopped. Must run under the queue lock, which is released for a moment
    // when a frame is discarded.
    const ULONG maxframes = wyn_aggr_max_subframes(tid->baw_size, sc->sc_config.ampdu_subframes);
    const ULONG burst_allow = burst ? sc->sc_burst_dur : 0;
    // On entry to a burst call *nframes holds the size of the aggregate already formed, so both
    // share one frame budget. On return it holds this chain's count.
    const ULONG prior = burst && nframes ? static_cast<ULONG>(*nframes) : 0;
    wyn_dev_node *an = tid->an;
    ULONG al = 0, prev_pad = 0, limit = 0, taken = 0;
    bool mimo = false;
    wyn_buf *bf_first = nullptr, *bf_prev = nullptr;
    int status = WYN_AGGR_DONE;
    wyn_buf_list_init(out);
    *lastout = nullptr;

    while (wyn_buf *bf = tid->buf_q.first) {
        // The lone frame stays on the queue and will open the next chain.
        if (bf_first && (bf->bf_flags & BUF_ALONE)) {
            status = WYN_AGGR_LIMITED;
            break;
        }
        if (baw_offset(tid, bf->bf_seqno) >= tid->baw_size) {
            // A head frame that falls out of order for the window is failed instead of left in
            // place, where it would block the queue. The loop then reads the head again, as the
            // lock was released meanwhile.
            if (!bf_first && wyn_tx_seq_out_of_order(tid->seq_start, tid->baw_size, bf->bf_seqno)) {
                wyn_buf_list dead;
                sch_take_frame(&tid->buf_q, &dead);
                sch_fail_unlocked(sc, txq, &dead);
                continue;
            }
            // The window has no room for the head frame. wyn_tx_sched_aggr stops on this status,
            // since another round would meet the same frame.
            status = WYN_AGGR_BAW_CLOSED;
            break;
        }
        if (!bf_first) {
            int nonht = 0;
            // Rates and limit are fetched once, for the first frame, and govern the whole chain.
            // This call also rewrites bf_rcs, so the fields read below must come after it.
            limit = wyn_get_aggr_limit(sc, an, bf, burst, &nonht);
            sc->sc_aggr_rix = bf->bf_rcs[0].rix;
            sc->sc_aggr_flags = static_cast<UCHAR>(bf->bf_rcs[0].flags);
            mimo = (bf->bf_rcs[0].flags & WYN_RS_PROT_HINT) != 0;
        }
        const ULONG sublen = bf->bf_frmlen + WYN_AMPDU_DELIM_LEN;
        // For a peer in dynamic SM power save, an access point cuts the first aggregate at
        // sc_burst_dur. The status then makes wyn_tx_sched_aggr form a second aggregate as a
        // burst. The test on burst keeps that second one from being cut in the same way.
        if (sc->sc_opmode == OPMODE_AP && !burst && mimo && an && an->an_smps == SMPS_DYNAMIC && taken &&
            sc->sc_burst_dur < al + prev_pad + sublen) {
            status = WYN_AGGR_8K_BURST;
            break;
        }
        // Tested from the second frame on, so one frame gets through whatever its length. With a
        // limit of 3250 and subframes of 1504 bytes without padding, the second fits (3008) and
        // the third does not (4512). In a burst, sc_burst_dur is held back as well.
        if (taken && limit < al + prev_pad + sublen + burst_allow) {
            status = WYN_AGGR_LIMITED;
            break;
        }
        // With prior already at the maximum, a burst call can return an empty chain;
        // wyn_tx_sched_mimoburst checks for that.
        if (taken + prior >= maxframes) {
            status = WYN_AGGR_LIMITED;
            break;
        }
        // The padding of a subframe is added when another follows it, so the last one contributes
        // none to the total.
        al += prev_pad + sublen;
        const ULONG ndelim = wyn_compute_num_delims(sc, bf_first ? bf_first : bf, bf->bf_frmlen);
        // Pads to a 4-byte boundary and adds 4 bytes per extra delimiter. A sublen of 1503 with 2
        // delimiters gives 1 + 8 = 9. The outer modulo turns 4 into 0 for lengths already aligned.
        prev_pad = (4 - sublen % 4) % 4 + 4 * ndelim;
        // Must be cleared before sch_take_frame, which reads this link to find where the frame
        // ends.
        bf->bf_next_sub = nullptr;
        wyn_buf_list one;
        sch_take_frame(&tid->buf_q, &one);
        wyn_buf *lastbf = last_of(bf);
        bf->bf_lastfrm = lastbf;
        // Each subframe is closed with a zero link and joined to the next one further down, so the
        // descriptor chain is terminated at whatever point the loop stops.
        sch_link(sc, lastbf, 0);
        wyn_buf_list_splice(out, &one);
        // The frame takes its place in the window as it is chained. From here on a failure to
        // queue it must release that place, as queue_formed does.
        if (bf->bf_mpdu)
            wyn_tx_addto_baw(sc, tid, bf->bf_mpdu);
        bf->bf_ndelim = static_cast<UCHAR>(ndelim);
        wyn_hal *h = sch_hal(sc);
        if (h && h->ops.wh_set_11n_aggr_middle)
            each_desc(bf, [&](wyn_hal_desc *ds) { h->ops.wh_set_11n_aggr_middle(h, ds, ndelim); });
        if (bf_prev) {
            bf_prev->bf_next_sub = bf;
            sch_link(sc, last_of(bf_prev), bf->bf_daddr);
        } else {
            bf_first = bf;
        }
        bf_prev = bf;
        taken++;
        if (bf->bf_flags & BUF_ALONE) {
            status = WYN_AGGR_LIMITED;
            break;
        }
    }
    if (bf_first) {
        // The totals live on the first subframe, which stands for the aggregate. It gets them
        // after the loop, when the final length and count are known.
        bf_first->bf_al = static_cast<USHORT>(al > 0xFFFF ? 0xFFFF : al);
        bf_first->bf_nframes = static_cast<USHORT>(taken);
        // The completion reads the aggregate's status from its last descriptor.
        bf_first->bf_lastfrm = last_of(bf_prev);
        // Lets any subframe be traced back to the head of its aggregate.
        for (wyn_buf *sub = bf_first; sub; sub = sub->bf_next_sub)
            sub->bf_first_aggr = bf_first;
    }
    if (nframes)
        *nframes = static_cast<int>(taken);
    *lastout = bf_prev;
    return status;
}

// ---- Scheduling (queue lock held) ----------------------------------------------------------------
void wyn_tx_sched_mimoburst(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *first_aggr, int nframes)
{
    // Forms a second aggregate and sends it right behind the first. The second is built before
    // either is queued, because the first one's descriptor has to carry the duration of the
    // second.
    wyn_buf *bf1 = first_aggr->first;
    wyn_buf_list second;
    wyn_buf *last2 = nullptr;
    int n2 = nframes;
    wyn_tx_form_aggr(sc, txq, tid, &second, &last2, 1, &n2);
    wyn_buf *bf2 = second.first;
    if (bf2) {
        program_formed(sc, txq, bf2, last2);
        // The second aggregate gets one try at one rate, which matches the limit computed from
        // series 0 alone. program_formed has already written the old series, so the rate is set
        // again below.
        bf2->bf_rcs[0].tries = 1;
        for (int i = 1; i < WYN_RATE_SERIES; ++i)
            bf2->bf_rcs[i] = wyn_buf_rcs{};
        wyn_buf_set_rate(sc, bf2);
        const UCHAR rix = bf2->bf_rcs[0].rix;
        const wyn_hal_rate_table *rt = sc->sc_currates;
        const UCHAR ctl = rt && rix < rt->rate_count && rix < WH_MAX_RATES ? rt->info[rix].control_rate : 0;
        const UCHAR ctl_code = rate_code_of(sc, ctl);
        // The allowance for the ack depends on the control rate's code. For a packet duration of
        // 1000 and code 0x0A, dur becomes 1000 + 32 + 44 = 1076.
        const ULONG ack = ctl_code == 0x09 ? 32 : ctl_code == 0x0A ? 44 : 68;
        const ULONG dur = wyn_pkt_duration(sc, rix, bf2, (bf2->bf_rcs[0].flags & WYN_RS_2040) != 0,
                                           (bf2->bf_rcs[0].flags & WYN_RS_SGI) != 0, 0) +
                          32 + ack;
        wyn_hal *h = sch_hal(sc);
        // The duration goes on the first aggregate's descriptor, not on the second's.
        if (h && bf1->bf_ds) {
            if (h->ops.wh_set_11n_burst_duration)
                h->ops.wh_set_11n_burst_duration(h, bf1->bf_ds, dur);
            if (h->ops.wh_set_11n_desc_bit12)
                h->ops.wh_set_11n_desc_bit12(h, bf1->bf_ds, 1);
        }
    }
    // The first aggregate must be queued ahead of the second, whose time it announces.
    queue_formed(sc, txq, tid, first_aggr);
    if (bf2)
        queue_formed(sc, txq, tid, &second);
}

void wyn_tx_sched_aggr(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid)
{
    // The depth limit is packed in the TID's flags. It is tested at the end of the loop, so one
    // aggregate is attempted even when the queue is already that deep.
    const ULONG limit = (tid->flags & WYN_TID_DEPTH_MASK) >> WYN_TID_DEPTH_SHIFT;
    int status;
    do {
        if (wyn_buf_list_empty(&tid->buf_q))
            return;
        if (sch_status_ring(sc) && txq->axq_depth > FIFO_DEPTH - 1)
            return;
        wyn_buf_list chain;
        wyn_buf *lastbf = nullptr;
        int nframes = 0;
        status = wyn_tx_form_aggr(sc, txq, tid, &chain, &lastbf, 0, &nframes);
        wyn_buf *bf = chain.first;
        // Nothing could be taken, for example because the head frame lies beyond the window.
        if (!bf)
            return;
        // A chain of one goes out as a plain frame, even when the status asked for a burst. It is
        // in the window all the same, so a refusal has to take it out again.
        if (nframes == 1) {
            mark_single(sc, bf);
            wyn_buf_set_rate(sc, bf);
            if (wyn_tx_txqaddbuf(sc, txq, &chain) != 0) {
                wyn_tx_update_baw(sc, tid, bf->bf_seqno);
                sch_fail_unlocked(sc, txq, &chain);
            }
        } else {
            program_formed(sc, txq, bf, lastbf);
            if (status == WYN_AGGR_8K_BURST)
                wyn_tx_sched_mimoburst(sc, txq, tid, &chain, nframes);
            else
                queue_formed(sc, txq, tid, &chain);
        }
    } while (txq->axq_depth < limit && status != WYN_AGGR_BAW_CLOSED);
}

void wyn_tx_sched_normal(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid)
{
    // The series is asked for once per call, on the first frame that passes the bf_frmflags test,
    // and copied to later ones that pass it.
    bool asked = false;
    wyn_buf_rcs rcs[4] = {};
    while (!wyn_buf_list_empty(&tid->buf_q)) {
        if (sch_status_ring(sc) && txq->axq_depth >= FIFO_DEPTH)
            return;
        wyn_buf_list chain;
        sch_take_frame(&tid->buf_q, &chain);
        wyn_buf *bf = chain.first;
        if ((bf->bf_frmflags & 0x7) == 0x1) {
            if (!asked) {
                int nonht = 0;
                wyn_get_aggr_limit(sc, tid->an, bf, 0, &nonht);
                std::memcpy(rcs, bf->bf_rcs, sizeof rcs);
                asked = true;
            } else {
                std::memcpy(bf->bf_rcs, rcs, sizeof rcs);
            }
        }
        bf->bf_next_sub = nullptr;
        bf->bf_lastfrm = last_of(bf);
        sch_link(sc, last_of(bf), 0);
        // The frame may have been admitted by wyn_tx_send_ampdu while an agreement stood. Sent on
        // this path it is no longer an A-MPDU frame.
        bf->bf_flags2 &= ~WYN_BUF2_AMPDU;
        mark_single(sc, bf);
        wyn_buf_set_rate(sc, bf);
        if (wyn_tx_txqaddbuf(sc, txq, &chain) != 0)
            sch_fail_unlocked(sc, txq, &chain);
        // Leaves the rest on the TID's queue once the hardware queue holds six; the callers of
        // serve_tid then put the TID back on the schedule.
        if (txq->axq_depth > 5)
            return;
    }
}

namespace {

void serve_tid(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid)
{
    if (!tid_agreement(tid))
        wyn_tx_sched_normal(sc, txq, tid);
    else
        wyn_tx_sched_aggr(sc, txq, tid);
}

// The TID must be on this access category's list. One that is not has null links, and unlinking it
// would reset both ends of the list and lose the TIDs on it. That is why wyn_txq_schedule_tid
// tests WYN_TID_SCHED first.
void tid_unlink(wyn_tx_ac *ac, wyn_tx_tid *tid)
{
    if (tid->tid_prev)
        tid->tid_prev->tid_next = tid->tid_next;
    else
        ac->tid_first = tid->tid_next;
    if (tid->tid_next)
        tid->tid_next->tid_prev = tid->tid_prev;
    else
        ac->tid_last = tid->tid_prev;
    tid->tid_next = tid->tid_prev = nullptr;
}

// Has the same precondition as tid_unlink: the access category must be on the list. It leaves
// ac->sched to the caller.
void ac_unlink(wyn_txq *txq, wyn_tx_ac *ac)
{
    if (ac->ac_prev)
        ac->ac_prev->ac_next = ac->ac_next;
    else
        txq->axq_acq_first = ac->ac_next;
    if (ac->ac_next)
        ac->ac_next->ac_prev = ac->ac_prev;
    else
        txq->axq_acq_last = ac->ac_prev;
    ac->ac_next = ac->ac_prev = nullptr;
}

void ac_append(wyn_txq *txq, wyn_tx_ac *ac)
{
    ac->ac_next = nullptr;
    ac->ac_prev = txq->axq_acq_last;
    if (txq->axq_acq_last)
        txq->axq_acq_last->ac_next = ac;
    else
        txq->axq_acq_first = ac;
    txq->axq_acq_last = ac;
}

} // namespace

// Serves at most one TID per call. The access category at the head is taken off, its first
// unpaused TID is served, and it goes back to the tail if it still has TIDs, which gives the
// round-robin.
void wyn_txq_schedule(wyn_softc *sc, wyn_txq *txq)
{
    if (!sc || !txq)
        return;
    if (!txq->axq_acq_first) {
        sc->sc_sched_empty++;
        return;
    }
    wyn_tx_ac *first_relinked = nullptr;
    wyn_tx_ac *ac = txq->axq_acq_first;
    while (ac) {
        ac_unlink(txq, ac);
        ac->sched = 0;
        bool served = false;
        wyn_tx_tid *side_first = nullptr, *side_last = nullptr;
        while (wyn_tx_tid *tid = ac->tid_first) {
            tid_unlink(ac, tid);
            tid->flags &= ~WYN_TID_SCHED;
            if (tid->paused) {
                // A paused TID is set aside and keeps the flag, because it returns to the list
                // below. Leaving it on the list would make this loop find it again without end.
                tid->flags |= WYN_TID_SCHED;
                tid->tid_prev = side_last;
                if (side_last)
                    side_last->tid_next = tid;
                else
                    side_first = tid;
                side_last = tid;
                continue;
            }
            const wyn_dev_node *an = tid->an;
            // A peer in dynamic SM power save is served just when the hardware queue's depth is
            // even. If passed over, its TID is queued again and still counts as this call's turn.
            if (!(an && an->an_smps == SMPS_DYNAMIC && (txq->axq_depth & 1)))
                serve_tid(sc, txq, tid);
            if (!wyn_buf_list_empty(&tid->buf_q))
                wyn_tx_queue_tid(txq, tid);
            served = true;
            break;
        }
        if (side_first) {
            // The paused TIDs go back in front of the others in their old order.
            side_last->tid_next = ac->tid_first;
            if (ac->tid_first)
                ac->tid_first->tid_prev = side_last;
            else
                ac->tid_last = side_last;
            ac->tid_first = side_first;
        }
        // The access category may have been put back already while its TID was queued. The sched
        // flag keeps it from being linked twice.
        if (ac->tid_first && !ac->sched) {
            ac->sched = 1;
            ac_append(txq, ac);
            if (!first_relinked)
                first_relinked = ac;
        }
        if (served)
            return;
        ac = txq->axq_acq_first;
        // Meeting the first relinked category again means a full round found just paused TIDs.
        // With A and B both paused, A is relinked, then B, and A at the head ends the walk.
        if (!ac || ac == first_relinked)
            return;
    }
}

// Serves one given TID out of turn. It takes the queue lock itself, so the caller must not hold
// it.
void wyn_txq_schedule_tid(wyn_softc *sc, wyn_tx_tid *tid)
{
    if (!sc || !tid || !tid->ac || tid->ac->qnum < 0 || tid->ac->qnum >= WYN_NUM_TXQ)
        return;
    wyn_txq *txq = &sc->sc_txq[tid->ac->qnum];
    KIRQL irql;
    KeAcquireSpinLock(&txq->axq_lock, &irql);
    // Taken off the list before serving, so that queueing it again below starts from an unlinked
    // TID.
    if (tid->flags & WYN_TID_SCHED) {
        tid_unlink(tid->ac, tid);
        tid->flags &= ~WYN_TID_SCHED;
    }
    serve_tid(sc, txq, tid);
    if (!wyn_buf_list_empty(&tid->buf_q))
        wyn_tx_queue_tid(txq, tid);
    KeReleaseSpinLock(&txq->axq_lock, irql);
}

// ---- Admission (queue lock held) -----------------------------------------------------------------
int wyn_tx_send_ampdu(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *bf_q, wyn_tx_control *txctl)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !txq || !tid || !bf || !txctl)
        return 0;
    // A null last_next marks a list that was never initialised; it is set up on first use.
    if (!tid->buf_q.last_next)
        wyn_buf_list_init(&tid->buf_q);
    wbuf *f = bf->bf_mpdu;
    if (sc->sc_host_seqno && !(txctl->protect & TXCTL_PROT_KEEP_SEQ)) {
        if (f && f->data && f->pkt_len >= 24) {
            // The upper 12 bits carry the sequence number and the low 4 keep the fragment number.
            // Number 0x123 with fragment 0 gives 0x1230, stored low byte first as 0x30, 0x12. The
            // length test guarantees both bytes exist.
            const USHORT sc_field = static_cast<USHORT>(tid->seq_next << 4 | (f->data[22] & 0xF));
            f->data[22] = static_cast<UCHAR>(sc_field);
            f->data[23] = static_cast<UCHAR>(sc_field >> 8);
        }
        txctl->seqno = tid->seq_next;
        // Wraps from 4095 to 0. The number is used up even if the frame was too short to have it
        // written in.
        tid->seq_next = static_cast<USHORT>((tid->seq_next + 1) & 0xFFF);
        txctl->kind_flags |= TXCTL_SEQ_BY_HOST;
    }
    bf->bf_flags2 |= WYN_BUF2_AMPDU;
    bf->bf_seqno = txctl->seqno;
    bf->bf_tidno = txctl->tidno;
    // The direct way to the hardware is open when nothing waits ahead, the TID runs, the queue is
    // idle and the number fits the window. Otherwise the frame would overtake others or leave the
    // window, so it is queued behind them.
    if (wyn_buf_list_empty(&tid->buf_q) && !tid->paused && txq->axq_depth == 0 &&
        baw_offset(tid, bf->bf_seqno) < tid->baw_size) {
        sch_series(sc, bf, 0);
        if (f)
            wyn_tx_addto_baw(sc, tid, f);
        bf->bf_nframes = 1;
        bf->bf_lastfrm = last_of(bf);
        bf->bf_next_sub = nullptr;
        bf->bf_first_aggr = bf;
        mark_single(sc, bf);
        wyn_buf_set_rate(sc, bf);
        if (wyn_tx_txqaddbuf(sc, txq, bf_q) != 0) {
            wyn_tx_update_baw(sc, tid, bf->bf_seqno);
            sch_fail_unlocked(sc, txq, bf_q);
        }
        // Also 0 after a refusal, because the frame has then been completed as failed here and the
        // caller must not complete it again.
        return 0;
    }
    wyn_buf_list_splice(&tid->buf_q, bf_q);
    wyn_tx_queue_tid(txq, tid);
    return 0;
}

int wyn_tx_send_normal(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *bf_q, wyn_tx_control *txctl)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !txq || !tid || !bf || !txctl)
        return 0;
    if (!tid->buf_q.last_next)
        wyn_buf_list_init(&tid->buf_q);
    bf->bf_flags2 &= ~WYN_BUF2_AMPDU;
    // Steps the window start past each aggregate candidate sent on this path, wrapping from 4095
    // to 0.
    if (txctl->kind_flags & TXCTL_AGGR_CAND)
        tid->seq_start = static_cast<USHORT>((tid->seq_start + 1) & 0xFFF);
    // The TID's own backlog: frames of other TIDs already on the hardware
    // queue are no reason for this one to wait.
    const bool backlog = !wyn_buf_list_empty(&tid->buf_q) || tid->paused;
    // Waits behind the backlog, except for an aggregate candidate whose TID has an agreement or is
    // negotiating one: that goes straight to the hardware queue.
    if ((!(txctl->kind_flags & TXCTL_AGGR_CAND) || !tid_agreement(tid)) && backlog) {
        wyn_buf_list_splice(&tid->buf_q, bf_q);
        wyn_tx_queue_tid(txq, tid);
        return 0;
    }
    if ((bf->bf_frmflags & 0x7) == 0x1)
        sch_series(sc, bf, 0);
    bf->bf_nframes = 1;
    bf->bf_lastfrm = last_of(bf);
    mark_single(sc, bf);
    wyn_buf_set_rate(sc, bf);
    // A refusal is handed to the caller with the frame not completed, unlike in wyn_tx_send_ampdu.
    return wyn_tx_txqaddbuf(sc, txq, bf_q);
}

// ---- Completion ----------------------------------------------------------------------------------
namespace {

// A retried subframe goes out again from a record the hardware queue does
// not hold: the queue's holding descriptor is copied.
wyn_buf *copy_holding(wyn_softc *sc, wyn_buf *stale)
{
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_txbuflock, &irql);
    wyn_buf *tbf = wyn_buf_list_remove_head(&sc->sc_txbuf);
    KeReleaseSpinLock(&sc->sc_txbuflock, irql);
    // The pool is empty. The caller then gives the subframe up.
    if (!tbf)
        return nullptr;
    // The descriptor, its bus address and the list link belong to the new record. They are saved
    // before the copy overwrites them and restored right after.
    wyn_hal_desc *ds = tbf->bf_ds;
    const ULONG daddr = tbf->bf_daddr;
    wyn_buf **prevp = tbf->bf_prevp;
    std::memcpy(static_cast<void *>(tbf), stale, sizeof *tbf);
    tbf->bf_ds = ds;
    tbf->bf_daddr = daddr;
    tbf->bf_prevp = prevp;
    tbf->bf_next = nullptr;
    tbf->bf_status &= ~WYN_BUFSTATUS_STALE;
    // The frame and its mappings move to the copy.
    stale->bf_mpdu = nullptr;
    stale->bf_seg_mapped = 0;
    if (ds && stale->bf_ds) {
        // Falls back to the structure's size when sc_desclen is 0 or larger than it, so the copy
        // stays within bounds.
        const ULONG len = sc->sc_desclen && sc->sc_desclen <= sizeof(wyn_hal_desc) ? sc->sc_desclen
                                                                                 : sizeof(wyn_hal_desc);
        std::memcpy(static_cast<void *>(ds), stale->bf_ds, len);
    }
    // The copied pointers still name the old record, so the copy is made its own last record. For
    // a frame of several records the caller then points the earlier ones at it.
    tbf->bf_lastbf = tbf;
    tbf->bf_lastfrm = tbf;
    return tbf;
}

// Used while the node is being cleaned up, with the queue lock held. The pause count is lowered
// directly here, while the other teardown path calls wyn_tx_resume_tid with the lock released.
void tid_finish_teardown(wyn_tx_tid *tid)
{
    wyn_tid_state_clear(tid, WYN_TID_AGGR_ACTIVE);
    tid->addba_exchangeattempts = 0;
    tid->addba_exchangestatuscode = WYN_ADDBA_STATUS_NONE;
    tid->paused--;
    tid->cleanup_inprogress = 0;
}

bool baw_is_empty(const wyn_tx_tid *tid) { return tid->baw_head == tid->baw_tail; }

void complete_sub(wyn_softc *sc, wyn_buf_list *l, int ok, const wyn_hal_tx_status *ts)
{
    if (!wyn_buf_list_empty(l))
        wyn_tx_complete_buf(sc, l->first, l, ok, ts ? ts->status : 0, 0);
}

} // namespace

void wyn_tx_send_bar(wyn_softc *sc, wyn_tx_tid *tid)
{
    // Paused first, so that the scheduler passes over the TID while the block-ack request is under
    // way. If the request cannot be sent, the pause is undone here; otherwise the TID stays paused
    // when this returns.
    wyn_tx_pause_tid(sc, tid);
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    const int r = cb && cb->send_bar ? cb->send_bar(tid->an->an_node, static_cast<ULONG>(tid->tidno), tid->seq_start)
                                     : -1;
    if (r != 0)
        wyn_tx_resume_tid(sc, tid);
}

void wyn_tx_complete_aggr(wyn_softc *sc, wyn_txq *txq, wyn_buf *bf, wyn_buf_list *bf_q, const wyn_hal_tx_status *ts,
                          int txok)
{
    if (!sc || !txq || !bf || !bf_q)
        return;
    wyn_dev_node *an = bf->bf_node;
    wyn_tx_tid *tid = an && bf->bf_tidno < WYN_TX_NUM_TID ? &an->an_tx_tid[bf->bf_tidno] : nullptr;
    // Without a TID there is no window to update and nowhere to requeue, so each frame completes
    // with the overall result.
    if (!tid) {
        while (!wyn_buf_list_empty(bf_q)) {
            wyn_buf_list one;
            sch_take_frame(bf_q, &one);
            complete_sub(sc, &one, txok, ts);
        }
        return;
    }
    const bool is_aggr = (bf->bf_flags2 & WYN_BUF2_AGGR) != 0;
    const bool cleanup = (InterlockedCompareExchange(&an->an_flags, 0, 0) & WYN_AN_CLEANUP) != 0;
    bool drained = false;
    for (wyn_buf *r = bf_q->first; r; r = r->bf_next)
        if (r->bf_flags2 & WYN_BUF2_DRAINED)
            drained = true;
    wyn_aggr_ba ba{};
    ba.is_aggr = is_aggr;
    ba.ok = txok;
    bool missing_ba = false;
    // The bitmap is meaningful just for an aggregate that was sent. A station that got no block
    // ack notes it here, and this counts later if a subframe is given up.
    if (is_aggr && txok && ts) {
        if (ts->flags & WH_TXSTAT_BA) {
            ba.ba_present = 1;
            ba.ba_start = ts->seqno;
            ba.ba_bitmap[0] = ts->ba_low;
            ba.ba_bitmap[1] = ts->ba_high;
        } else if (!(sc->sc_flags3 & WYN_F3_IGNORE_NO_BA) && sc->sc_opmode == OPMODE_STA) {
            missing_ba = true;
        }
    }
    // Retries make no sense when the node or TID is being torn down or the queue was drained.
    ba.no_retry = cleanup || tid->cleanup_inprogress || drained;

    bool send_bar = false, gave_up_any = false;
    wyn_buf_list retries;
    wyn_buf_list_init(&retries);
    // The last finished subframe, completed one behind.
    wyn_buf *pending_bf = nullptr;
    wyn_buf_list pending;
    wyn_buf_list_init(&pending);
    int pending_ok = 0;
    wyn_hal *h = sch_hal(sc);

    for (wyn_buf *sub = bf; sub;) {
        // Read now, because sub may be replaced by a copy or completed before the loop advances.
        wyn_buf *next = sub->bf_next_sub;
        // A frame whose only record stays behind as the holding descriptor
        // is not on the list: it completes with no records of its own.
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        wyn_buf *lastrec = nullptr;
        // When the frame's one record is the holding descriptor, the list head is already the next
        // subframe. The comparison keeps that one's records from being taken.
        const bool has_last = bf_q->first == sub && sch_take_frame(bf_q, &one, &lastrec);
        wyn_subframe_verdict v = wyn_aggr_subframe_verdict(&ba, sub->bf_seqno, sub->bf_swretries);
        bool stop = false;
        if (v == WYN_SUBFRAME_RETRY) {
            if (!sch_status_ring(sc) && !has_last) {
                // Its last record is still the queue's holding descriptor:
                // the retry goes out from a copy of it.
                wyn_buf *copy = copy_holding(sc, last_of(sub));
                if (!copy) {
                    v = WYN_SUBFRAME_GIVEN_UP;
                    // No spare record was left. The walk ends after this subframe, and the records
                    // still on bf_q are failed below.
                    stop = true;
                } else {
                    // The earlier records and the last of their descriptors are joined to the
                    // copy, which takes the place of the holding record at the frame's end.
                    for (wyn_buf *r = one.first; r; r = r->bf_next)
                        r->bf_lastbf = copy;
                    if (lastrec)
                        sch_link(sc, lastrec, copy->bf_daddr);
                    wyn_buf_list_append(&one, copy);
                    // For a frame of one record this switches to the copy; for longer frames sub
                    // stays the same.
                    sub = one.first;
                }
            } else if (h && h->ops.wh_clear_tx_desc_status) {
                for (wyn_buf *r = one.first; r; r = r->bf_next)
                    if (r->bf_ds)
                        h->ops.wh_clear_tx_desc_status(h, r->bf_ds);
            }
            if (v == WYN_SUBFRAME_RETRY) {
                sub->bf_flags2 |= WYN_BUF2_SWRETRY;
                // The count survives in the record and feeds the verdict on the next completion.
                // The window is not touched for a retry, so the frame keeps its place there.
                sub->bf_swretries++;
                if (sub->bf_mpdu && sub->bf_mpdu->data && sub->bf_mpdu->pkt_len >= 2)
                    sub->bf_mpdu->data[1] |= FC1_RETRY;
                sub->bf_next_sub = nullptr;
                wyn_buf_list_splice(&retries, &one);
                sub = next;
                continue;
            }
        }
        if (v == WYN_SUBFRAME_GIVEN_UP && !ba.no_retry) {
            gave_up_any = true;
            // The window will move past a frame the peer never got, so the peer has to be told
            // with a block-ack request. Without an active agreement there is nothing to tell.
            if (tid->state & WYN_TID_AGGR_ACTIVE)
                send_bar = true;
        }
        {
            KIRQL irql;
            KeAcquireSpinLock(&txq->axq_lock, &irql);
            // Acked and given-up subframes both leave the window. The lock is taken for each one
            // and released before the frame goes up.
            wyn_tx_update_baw(sc, tid, sub->bf_seqno);
            if (cleanup && tid->cleanup_inprogress && baw_is_empty(tid))
                tid_finish_teardown(tid);
            KeReleaseSpinLock(&txq->axq_lock, irql);
        }
        // Completes the previous finished subframe, not this one. The last one is therefore held
        // back until the retries are queued and any block-ack request is out.
        if (pending_bf)
            wyn_tx_complete_buf(sc, pending_bf, &pending, pending_ok, ts ? ts->status : 0, 0);
        pending_bf = sub;
        wyn_buf_list_init(&pending);
        wyn_buf_list_splice(&pending, &one);
        pending_ok = v != WYN_SUBFRAME_GIVEN_UP;
        if (stop)
            break;
        sub = next;
    }
    // Records no subframe took (a broken chain) go back as failed.
    if (!wyn_buf_list_empty(bf_q)) {
        wyn_buf_list rest;
        wyn_buf_list_init(&rest);
        wyn_buf_list_splice(&rest, bf_q);
        while (!wyn_buf_list_empty(&rest)) {
            wyn_buf_list one;
            sch_take_frame(&rest, &one);
            complete_sub(sc, &one, 0, ts);
        }
    }

    bool reset = false;
    if (!cleanup) {
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        const bool teardown_done = tid->cleanup_inprogress && baw_is_empty(tid);
        if (!teardown_done && !wyn_buf_list_empty(&retries)) {
            // Puts the retries ahead of the frames already waiting: retries 5, 7 and queue 9, 10
            // become 5, 7, 9, 10. The oldest numbers must go first, since they hold the window's
            // start.
            wyn_buf_list_splice(&retries, &tid->buf_q);
            wyn_buf_list_splice(&tid->buf_q, &retries);
            wyn_tx_queue_tid(txq, tid);
        }
        KeReleaseSpinLock(&txq->axq_lock, irql);
        if (teardown_done) {
            {
                KIRQL i2;
                KeAcquireSpinLock(&txq->axq_lock, &i2);
                wyn_tid_state_clear(tid, WYN_TID_AGGR_ACTIVE);
                tid->addba_exchangeattempts = 0;
                tid->addba_exchangestatuscode = WYN_ADDBA_STATUS_NONE;
                tid->cleanup_inprogress = 0;
                KeReleaseSpinLock(&txq->axq_lock, i2);
            }
            // Called with the lock released and after the state is cleared; the TID resumes last,
            // so it restarts without the agreement.
            wyn_wmi_aggr_enable(sc, an, static_cast<ULONG>(tid->tidno), 0, 0);
            wyn_tx_resume_tid(sc, tid);
        } else {
            // Comes after the retries are back on the TID; the pause it brings holds them there.
            if (send_bar)
                wyn_tx_send_bar(sc, tid);
            // A peer that never answers with a block ack costs a reset only
            // when a subframe is given up, not on every aggregate.
            reset = missing_ba && gave_up_any;
        }
    }
    // Retries left over (node cleaning up) complete as failed.
    while (!wyn_buf_list_empty(&retries)) {
        wyn_buf_list one;
        sch_take_frame(&retries, &one);
        complete_sub(sc, &one, 0, ts);
    }
    if (reset) {
        sc->sc_aggr_nobar_resets++;
        wyn_schedule_reset(sc);
    }
    if (pending_bf)
        wyn_tx_complete_buf(sc, pending_bf, &pending, pending_ok, ts ? ts->status : 0, 0);
}

void wyn_tx_complete_tid_frame(wyn_softc *sc, wyn_buf *bf, wyn_buf_list *bf_q, int txok)
{
    if (!sc || !bf)
        return;
    wyn_dev_node *an = bf->bf_node;
    // The resume comes first, as bf must not be read once wyn_tx_complete_buf has taken it.
    if (an && bf->bf_tidno < WYN_TX_NUM_TID)
        wyn_tx_resume_tid(sc, &an->an_tx_tid[bf->bf_tidno]);
    wyn_tx_complete_buf(sc, bf, bf_q, txok, 0, 0);
}

ULONG wyn_tx_num_badfrms(wyn_softc *sc, wyn_buf *bf, const wyn_hal_tx_status *ts, int txok)
{
    if (!sc || !bf)
        return 0;
    wyn_dev_node *an = bf->bf_node;
    if (an && (InterlockedCompareExchange(&an->an_flags, 0, 0) & WYN_AN_CLEANUP))
        return 0;
    ULONG n = 0;
    bool drained = false;
    // Looks at the last record of each subframe. A drained frame says nothing about the air, so
    // the count is 0.
    for (wyn_buf *sub = bf; sub; sub = sub->bf_next_sub)
        if (last_of(sub)->bf_flags2 & WYN_BUF2_DRAINED)
            drained = true;
    if (drained)
        return 0;
    wyn_aggr_ba ba{};
    ba.is_aggr = (bf->bf_flags2 & WYN_BUF2_AGGR) != 0;
    ba.ok = txok;
    if (ts && (ts->flags & WH_TXSTAT_BA)) {
        ba.ba_present = 1;
        ba.ba_start = ts->seqno;
        ba.ba_bitmap[0] = ts->ba_low;
        ba.ba_bitmap[1] = ts->ba_high;
    }
    // Uses the same verdict as the completion, with a retry count of 0. Retry and given up both
    // count as bad: if 3 of 10 subframes are not acked, the result is 3.
    for (wyn_buf *sub = bf; sub; sub = sub->bf_next_sub)
        if (wyn_aggr_subframe_verdict(&ba, sub->bf_seqno, 0) != WYN_SUBFRAME_ACKED)
            n++;
    return n;
}

// Queue lock held (the TID drain lets it go while frames complete).
void wyn_txq_drain_tids(wyn_softc *sc, wyn_txq *txq)
{
    if (!sc || !txq)
        return;
    // The heads are read anew on each round, because the drain releases the lock and the lists may
    // change. Each TID is unlinked and its flag cleared before it is drained, so the lists stay
    // consistent in that gap.
    while (wyn_tx_ac *ac = txq->axq_acq_first) {
        ac_unlink(txq, ac);
        ac->sched = 0;
        while (wyn_tx_tid *tid = ac->tid_first) {
            tid_unlink(ac, tid);
            tid->flags &= ~WYN_TID_SCHED;
            wyn_tid_drain_reset(sc, txq, tid);
        }
    }
}
