// Buffer records and descriptor blocks, record lists, the reset holding
// lists, and the per-frame rate scenario and air time.
#include "lmac/wyn_txdesc.h"
#include <cstddef>
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/busaddr.h"
#include "platform/ndis.h"

// Carves DMA memory into chip descriptors with host records pointing at them, keeps those records
// on linked lists, and turns a frame's rate series into what the hardware needs to send it.
// wyn_descdma_setup builds a block and puts its records on the caller's list; the list calls then
// move them between owners without allocating. Frames parked per queue in sc_txq_held go back to
// the chip through wyn_txq_requeue, which chains their descriptors and restarts the queue.
// wyn_buf_set_rate needs a record with a descriptor and uses wyn_pkt_duration and wyn_tx_chainmask
// for each series in use. No lock is taken here, so callers must serialise access to shared lists
// and queues.
static_assert(offsetof(wyn_buf, bf_next) == 0, "a list's last-next field is its last record");
static_assert(sizeof(wyn_buf_rcs) == sizeof(wyn_rate_series) &&
                  offsetof(wyn_buf_rcs, rc_word) == offsetof(wyn_rate_series, hw_word),
              "the record keeps rate control's series as they are");

namespace {

constexpr ULONG WYN_TXDESC_TAG = POOL_TAG("WynD");

// The zero fill is relied on: it null-terminates the chunk table and gives new records null links
// and flags.
PVOID txdesc_alloc(ULONG size)
{
    PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, size, WYN_TXDESC_TAG, NormalPoolPriority);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void txdesc_free(PVOID p, ULONG size)
{
    if (p)
        NdisFreeMemory(p, size, 0);
}

// Records held by one chunk: full chunks hold 574 and the last one the remainder, so 1000 records
// give 574 and 426. The chunk index must lie inside the block, or the unsigned subtraction wraps.
// Setup and cleanup both size chunks with this, so they agree.
ULONG chunk_records(ULONG total, ULONG chunk)
{
    const ULONG left = total - chunk * WYN_BUFS_PER_CHUNK;
    return left < WYN_BUFS_PER_CHUNK ? left : WYN_BUFS_PER_CHUNK;
}

// Bytes between two descriptors of a block: the chip's length, never less
// than the record the hardware layer reads and writes through.
ULONG desc_stride(ULONG d)
{
    // Rounds the record size up to a multiple of 4, so the stride stays aligned whichever of the
    // two lengths wins.
    const ULONG min = static_cast<ULONG>((sizeof(wyn_hal_desc) + 3) & ~size_t{3});
    return d < min ? min : d;
}

// Counts the frames (first record to its last record) of a list, and the
// aggregates among them.
void count_frames(const wyn_buf_list *l, ULONG *frames, ULONG *aggrs)
{
    *frames = *aggrs = 0;
    // Hops from frame to frame through bf_lastbf; a record without one is a frame by itself. For
    // A1, A2, B with A1's last record A2, this counts two frames, and only A1's and B's flags are
    // looked at.
    for (wyn_buf *bf = l->first; bf;) {
        ++*frames;
        if (bf->bf_flags2 & WYN_BUF2_AGGR)
            ++*aggrs;
        wyn_buf *last = bf->bf_lastbf ? bf->bf_lastbf : bf;
        while (bf && bf != last)
            bf = bf->bf_next;
        bf = bf ? bf->bf_next : nullptr;
    }
}

// Bits per OFDM symbol of the HT rates, one stream, 20 and 40 MHz.
constexpr USHORT g_ht_bps_1ss[8][2] = {{26, 54},   {52, 108},  {78, 162},  {104, 216},
                                       {156, 324}, {208, 432}, {234, 486}, {260, 540}};

} // namespace

// ---- Record lists --------------------------------------------------------------------------------
void wyn_buf_list_init(wyn_buf_list *l)
{
    l->first = nullptr;
    l->last_next = &l->first;
}

bool wyn_buf_list_empty(const wyn_buf_list *l) { return l->first == nullptr; }

// last_next holds the address of the last record's bf_next, which sits at offset 0, so it is also
// the record's address. On an empty list it points into the list head instead, hence the test.
wyn_buf *wyn_buf_list_last(const wyn_buf_list *l)
{
    return l->first ? reinterpret_cast<wyn_buf *>(l->last_next) : nullptr;
}

void wyn_buf_list_append(wyn_buf_list *l, wyn_buf *bf)
{
    bf->bf_next = nullptr;
    // bf_prevp must be taken before last_next moves on: it records the field that is about to
    // point at bf.
    bf->bf_prevp = l->last_next;
    *l->last_next = bf;
    l->last_next = &bf->bf_next;
}

void wyn_buf_list_splice(wyn_buf_list *dst, wyn_buf_list *src)
{
    // An empty src has last_next pointing at its own first field; splicing it would leave dst's
    // tail inside src.
    if (!src->first)
        return;
    src->first->bf_prevp = dst->last_next;
    *dst->last_next = src->first;
    dst->last_next = src->last_next;
    // Without this, src would still point at records dst now owns, and a later append to src would
    // write into dst's chain.
    wyn_buf_list_init(src);
}

// Cuts the list after last without walking it, so last must really be on l. A null last or an
// empty l moves nothing and leaves out empty.
void wyn_buf_list_take_through(wyn_buf_list *l, wyn_buf *last, wyn_buf_list *out)
{
    wyn_buf_list_init(out);
    if (!l->first || !last)
        return;
    out->first = l->first;
    out->first->bf_prevp = &out->first;
    out->last_next = &last->bf_next;
    // Must read last's link before it is cleared below; a null here means the whole list was taken
    // and l's tail has to be reset.
    l->first = last->bf_next;
    if (l->first)
        l->first->bf_prevp = &l->first;
    else
        l->last_next = &l->first;
    last->bf_next = nullptr;
}

wyn_buf *wyn_buf_list_remove_head(wyn_buf_list *l)
{
    wyn_buf *bf = l->first;
    if (!bf)
        return nullptr;
    wyn_buf_list one;
    wyn_buf_list_take_through(l, bf, &one);
    // bf_prevp points into the local list at this stage and would dangle once the function
    // returns.
    bf->bf_prevp = nullptr;
    return bf;
}

// The list is singly walked from its head, so the cost grows with the position of bf. bf must be
// on l: otherwise the walk runs off the end and yields the tail.
wyn_buf *wyn_buf_list_prev(const wyn_buf_list *l, const wyn_buf *bf)
{
    wyn_buf *prev = nullptr;
    for (wyn_buf *p = l->first; p && p != bf; p = p->bf_next)
        prev = p;
    return prev;
}

ULONG wyn_buf_list_count(const wyn_buf_list *l)
{
    ULONG n = 0;
    for (wyn_buf *p = l->first; p; p = p->bf_next)
        ++n;
    return n;
}

// ---- Descriptor blocks ----------------------------------------------------------------------------
int wyn_descdma_setup(wyn_softc *sc, wyn_descdma *dd, wyn_buf_list *head, const char *name, int nbuf,
                      int ndesc, int is_tx, int multiplier)
{
    // Clearing first lets the failure paths below call cleanup on a half-built block: fields not
    // reached yet are null.
    std::memset(dd, 0, sizeof *dd);
    if (head)
        wyn_buf_list_init(head);
    if (nbuf <= 0 || ndesc <= 0)
        return STATUS_INVALID_PARAMETER;
    ULONG d = WYN_DESC_DEFAULT_LEN;
    ULONG n = static_cast<ULONG>(nbuf);
    if (is_tx) {
        d = sc->sc_desclen;
        // The multiplier raises the number of records, not the descriptors per record.
        if ((sc->sc_flags3 & WYN_F3_RX_FIFO) && multiplier > 0)
            n *= static_cast<ULONG>(multiplier);
    }
    if (d % 4) {
        DbgPrint("%s: %s descriptor size %u not a multiple of 4\n", __func__, name, static_cast<unsigned>(d));
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG stride = desc_stride(d);
    const ULONG per_buf = stride * static_cast<ULONG>(ndesc);
    const bool page_rule = hal_cap_present(sc, 50);
    // With the page rule a record's descriptors must fit in one 4096-byte page. The check also
    // keeps the division below from having a zero divisor.
    if (page_rule && per_buf > 4096)
        return STATUS_INVALID_PARAMETER;
    ULONG len = per_buf * n;
    // Counts whole pages, as the tail of a page too short for a record is wasted. With 1024 bytes
    // per record, 4 fit a page, so 10 records take 10 / 4 + 1 = 3 pages.
    if (page_rule)
        len = (n / (4096 / per_buf) + 1) * 4096;

    // Name and length are stored before allocating because cleanup needs the length to free the
    // memory.
    dd->dd_name = name;
    dd->dd_desc_len = len;
    dd->dd_desc = static_cast<wyn_hal_desc *>(txdesc_alloc(len));
    if (dd->dd_desc)
        dd->dd_desc_paddr = plat_bus_map(dd->dd_desc, len);
    const ULONG nchunks = (n + WYN_BUFS_PER_CHUNK - 1) / WYN_BUFS_PER_CHUNK;
    // One entry more than the chunks, left null, ends the table for cleanup and
    // wyn_descdma_nchunks.
    if (dd->dd_desc && dd->dd_desc_paddr)
        dd->dd_bufptr = static_cast<wyn_buf **>(txdesc_alloc((nchunks + 1) * sizeof(wyn_buf *)));
    // One test covers three failures: no descriptor memory, no bus mapping, or no chunk table,
    // since the pointer stays null in each case.
    if (!dd->dd_bufptr) {
        wyn_descdma_cleanup(sc, dd, head);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Must be set before the first chunk is allocated: cleanup derives the chunk sizes and the
    // table size from it.
    dd->dd_nbufs = n;

    auto *ds = reinterpret_cast<UCHAR *>(dd->dd_desc);
    ULONG pa = dd->dd_desc_paddr;
    const UCHAR *end = ds + len;
    for (ULONG c = 0; c < nchunks; ++c) {
        const ULONG cnt = chunk_records(n, c);
        auto *bf = static_cast<wyn_buf *>(txdesc_alloc(cnt * sizeof(wyn_buf)));
        if (!bf) {
            wyn_descdma_cleanup(sc, dd, head);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Stored at once, so that a later failure finds this chunk in the table and frees it.
        dd->dd_bufptr[c] = bf;
        for (ULONG i = 0; i < cnt; ++i, ++bf) {
            // Skips to the next page when the record would cross a boundary. With 1000 bytes per
            // record, offset 3000 still fits, but at offset 4000 the limit of 3096 is passed and
            // 96 bytes are skipped. The virtual and bus addresses advance together, so both keep
            // naming the same descriptor.
            if (page_rule && 4096 - per_buf < (pa % 4096)) {
                const ULONG skip = 4096 - pa % 4096;
                ds += skip;
                pa += skip;
            }
            // Page skips depend on where the mapping starts, so the room left is checked for each
            // record rather than assumed from the length.
            if (ds + per_buf > end) {
                wyn_descdma_cleanup(sc, dd, head);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            bf->bf_ds = reinterpret_cast<wyn_hal_desc *>(ds);
            bf->bf_daddr = pa;
            if (head)
                wyn_buf_list_append(head, bf);
            ds += per_buf;
            pa += per_buf;
        }
    }
    return 0;
}

// Undoes setup, complete or partial. The caller's list is reset rather than walked, because its
// records live in the chunks freed here; no record of the block may still be in use or on another
// list. The final clear makes a second call find nothing to free.
void wyn_descdma_cleanup(wyn_softc *, wyn_descdma *dd, wyn_buf_list *head)
{
    if (dd->dd_desc_paddr)
        plat_bus_unmap(dd->dd_desc_paddr);
    txdesc_free(dd->dd_desc, dd->dd_desc_len);
    if (head)
        wyn_buf_list_init(head);
    if (dd->dd_bufptr) {
        for (ULONG c = 0; dd->dd_bufptr[c]; ++c)
            txdesc_free(dd->dd_bufptr[c], chunk_records(dd->dd_nbufs, c) * sizeof(wyn_buf));
        const ULONG nchunks = (dd->dd_nbufs + WYN_BUFS_PER_CHUNK - 1) / WYN_BUFS_PER_CHUNK;
        txdesc_free(dd->dd_bufptr, (nchunks + 1) * sizeof(wyn_buf *));
    }
    std::memset(dd, 0, sizeof *dd);
}

ULONG wyn_descdma_nchunks(const wyn_descdma *dd)
{
    ULONG n = 0;
    while (dd->dd_bufptr && dd->dd_bufptr[n])
        ++n;
    return n;
}

// A bare block without records: dd_bufptr stays null, so it is released with
// wyn_descdma_free_ring. Its length is entries times the chip's status length, which must be known
// by then.
int wyn_descdma_alloc_ring(wyn_softc *sc, wyn_descdma *dd, const char *name, int entries)
{
    std::memset(dd, 0, sizeof *dd);
    if (entries <= 0 || sc->sc_txstatus_len == 0)
        return STATUS_INVALID_PARAMETER;
    dd->dd_name = name;
    dd->dd_desc_len = static_cast<ULONG>(entries) * sc->sc_txstatus_len;
    dd->dd_desc = static_cast<wyn_hal_desc *>(txdesc_alloc(dd->dd_desc_len));
    if (dd->dd_desc)
        dd->dd_desc_paddr = plat_bus_map(dd->dd_desc, dd->dd_desc_len);
    // The bus address stays zero when either the allocation or the mapping failed, so one test
    // serves both.
    if (!dd->dd_desc_paddr) {
        wyn_descdma_free_ring(sc, dd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

void wyn_descdma_free_ring(wyn_softc *, wyn_descdma *dd)
{
    if (dd->dd_desc_paddr)
        plat_bus_unmap(dd->dd_desc_paddr);
    txdesc_free(dd->dd_desc, dd->dd_desc_len);
    std::memset(dd, 0, sizeof *dd);
}

// ---- Reset holding lists ---------------------------------------------------------------------------
void wyn_txq_hold_frames(wyn_softc *sc, int qnum, wyn_buf_list *list)
{
    if (qnum < 0 || qnum >= WYN_NUM_TXQ)
        return;
    wyn_buf_list_splice(&sc->sc_txq_held[qnum], list);
}

void wyn_txq_requeue(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list)
{
    if (!txq || wyn_buf_list_empty(list))
        return;
    wyn_hal *ah = sc->sc_hal;
    // Both ends are noted now, because the splice below empties the list.
    wyn_buf *first = list->first;
    wyn_buf *last = wyn_buf_list_last(list);
    // Frames were held one by one with their chains ending at their own
    // last descriptor: chain them, or the chip would stop after the first.
    if (ah && ah->ops.wh_get_desc_link && ah->ops.wh_set_desc_link)
        for (wyn_buf *bf = first; bf && bf->bf_next; bf = bf->bf_next) {
            ULONG *link = nullptr;
            if (!bf->bf_ds)
                continue;
            ah->ops.wh_get_desc_link(ah, bf->bf_ds, &link);
            // Only a zero link is filled in; links already set inside a frame are kept.
            if (link && *link == 0)
                ah->ops.wh_set_desc_link(ah, bf->bf_ds, bf->bf_next->bf_daddr);
        }
    // A held list can carry several frames: each counts as one on the queue,
    // as its completion takes one off.
    ULONG frames, aggrs;
    // Has to run before the splice, while the new frames are still apart from those already
    // queued.
    count_frames(list, &frames, &aggrs);
    wyn_buf_list_splice(&txq->axq_q, list);
    txq->axq_depth += frames;
    txq->axq_aggr_depth = static_cast<UCHAR>(txq->axq_aggr_depth + aggrs);
    txq->axq_totalqueued += frames;
    txq->axq_lastbf = last;
    const ULONG q = static_cast<ULONG>(txq->axq_qnum);
    // Without a link word to extend, the chip is pointed at the first new descriptor; otherwise
    // the new chain is hung onto the last queued descriptor.
    if (!txq->axq_link)
        WH_CALL_OR(ah, wh_set_txdp, 0, q, first->bf_daddr);
    else
        *txq->axq_link = first->bf_daddr;
    // Remembers the new tail's link word for the next addition. Cleared first, so that it never
    // keeps naming the old tail when the new one offers no link.
    txq->axq_link = nullptr;
    if (ah && ah->ops.wh_get_desc_link && last->bf_ds)
        ah->ops.wh_get_desc_link(ah, last->bf_ds, &txq->axq_link);
    WH_CALL_OR(ah, wh_start_tx_dma, 0, q);
}

// ---- Rates and air time --------------------------------------------------------------------------
ULONG wyn_pkt_duration(wyn_softc *sc, UCHAR rix, const wyn_buf *bf, int width40, int half_gi, int shortPreamble)
{
    const wyn_hal_rate_table *rt = sc->sc_currates;
    if (!rt || rix >= rt->rate_count || rix >= WH_MAX_RATES)
        return 0;
    const ULONG len = (bf->bf_flags2 & WYN_BUF2_AGGR) ? bf->bf_al : bf->bf_frmlen;
    const UCHAR code = rt->info[rix].rate_code;
    if (!(code & 0x80)) {
        if (!sc->sc_hal)
            return 0;
        return wh_compute_txtime(sc->sc_hal, rt, len, rix, shortPreamble ? TRUE : FALSE);
    }
    const ULONG mcs = code & 0x7f;
    if (mcs > 31)
        return 0;
    const ULONG bps = g_ht_bps_1ss[mcs % 8][width40 ? 1 : 0] * (mcs / 8 + 1);
    const ULONG nsymbols = (8 * len + 22 + bps - 1) / bps;
    // A short guard interval symbol lasts 3.6, kept in integers as 18 / 5 and rounded up: 47
    // symbols give 170 instead of 188.
    const ULONG t = half_gi ? (nsymbols * 18 + 4) / 5 : nsymbols * 4;
    const ULONG streams = ((code >> 3) & 0xf) + 1;
    return t + 32 + 4 * streams;
}

UCHAR wyn_tx_chainmask(wyn_softc *sc, UCHAR chainmask, UCHAR rate)
{
    // Goes from three chains to two for codes up to 0x8f, which takes in legacy rates and MCS 0 to
    // 15. Every other combination keeps the mask it was given.
    if ((sc->sc_flags3 & WYN_F3_CAP110) && (sc->sc_curchan.flags & 0x100) && chainmask == 7 && rate <= 0x8f)
        return 3;
    return chainmask;
}

// Settles protection first, then the control rate, then the four series, and hands the result to
// the hardware layer at the end. The refusals come before the frame or its descriptor is changed,
// though counters may already have moved.
int wyn_buf_set_rate(wyn_softc *sc, wyn_buf *bf)
{
    const wyn_hal_rate_table *rt = sc->sc_currates;
    wyn_hal *ah = sc->sc_hal;
    if (!rt || !bf || !bf->bf_ds)
        return STATUS_UNSUCCESSFUL;
    wyn_hal_desc *ds = bf->bf_ds;
    // A frame of a single record, or one whose last record has no descriptor, ends at its own
    // descriptor.
    wyn_hal_desc *lastds = bf->bf_lastbf && bf->bf_lastbf->bf_ds ? bf->bf_lastbf->bf_ds : ds;
    wyn_dev_node *an = bf->bf_node;
    const bool shpre = (bf->bf_frmflags & WYN_BUFF_SHPREAMBLE) != 0;
    // Bounds rate indexes by both the table's count and its array size.
    const ULONG nrates = rt->rate_count < WH_MAX_RATES ? rt->rate_count : WH_MAX_RATES;

    int final = 0;
    // Finds the last series that has tries; with none set, series 0 is used. Its rate supplies the
    // default control rate and the ACK time.
    for (int i = 3; i >= 0; --i)
        if (bf->bf_rcs[i].tries) {
            final = i;
            break;
        }
    const UCHAR rix = bf->bf_rcs[final].rix;
    if (rix >= nrates)
        return STATUS_UNSUCCESSFUL;
    ULONG flags = bf->bf_flags & (WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA);
    UCHAR cix = rt->info[rix].control_rate;

    // Protection mode adds RTS or CTS only when the frame did not ask for RTS itself, and never
    // for frames without an ACK.
    if (!(flags & WYN_TXDESC_RTSENA)) {
        const UCHAR phy = rt->info[rix].phy;
        if (sc->sc_protmode && (phy == WH_PHY_OFDM || phy == WH_PHY_HT) && !(bf->bf_flags & WYN_TXDESC_NOACK)) {
            flags |= sc->sc_protmode == 1 ? WYN_TXDESC_RTSENA : WYN_TXDESC_CTSENA;
            if (sc->sc_protrix < nrates)
                cix = rt->info[sc->sc_protrix].control_rate;
            ++sc->sc_tx_protect;
        }
    } else {
        ++sc->sc_tx_protect;
    }

    // These steps run in order and later ones win: RTS removed here from an A-MPDU can come back
    // through the burst rule below.
    if ((bf->bf_frmflags & WYN_BUFF_DATA) && (sc->sc_flags2 & WYN_F2_CAP30)) {
        if (!(flags & (WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA)) && sc->sc_config.txrs_word == 1)
            flags |= WYN_TXDESC_RTSENA;
        if (an && an->an_prot == 2) {
            if (bf->bf_flags2 & WYN_BUF2_AMPDU)
                flags &= ~(WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA);
            else
                flags |= WYN_TXDESC_RTSENA;
        }
    }

    const bool burst = sc->sc_config.txrs[0] != 0;
    if (burst && (!(bf->bf_flags2 & WYN_BUF2_AGGR) || bf->bf_al < sc->sc_config.txrs[2])) {
        flags |= WYN_TXDESC_RTSENA;
        if (sc->sc_protrix < nrates)
            cix = rt->info[sc->sc_protrix].control_rate;
    }
    // Has the last word on RTS: with a limit of 8000, an aggregate of 8001 bytes loses it and one
    // of 8000 keeps it. A limit of 0 turns the rule off, and a CTS flag is not affected.
    if ((bf->bf_flags2 & WYN_BUF2_AGGR) && sc->sc_rts_aggr_limit && bf->bf_al > sc->sc_rts_aggr_limit)
        flags &= ~WYN_TXDESC_RTSENA;

    // Only names the cause: 255 is also above WYN_CIX_MAX, so the next check refuses it.
    if (cix == WYN_CIX_NONE)
        DbgPrint("cix not setup\n");
    // An index beyond the table would pick a rate nobody set up: refuse the
    // scenario rather than wrap it onto another rate.
    if (cix > WYN_CIX_MAX || cix >= nrates) {
        ++sc->sc_cix_refused;
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ctsrate = rt->info[cix].rate_code | (shpre ? rt->info[cix].short_preamble : 0);

    wyn_hal_11n_series series[4];
    std::memset(series, 0, sizeof series);
    // Indexed by chain count: one chain uses bit 0, two use bits 0 and 2.
    static const UCHAR chainmask_tbl[3] = {0, 0x1, 0x5};
    for (int i = 0; i < 4; ++i) {
        const wyn_buf_rcs &rc = bf->bf_rcs[i];
        // A series without tries stays zeroed, and its rate index is not checked.
        if (!rc.tries)
            continue;
        if (rc.rix >= nrates)
            return STATUS_UNSUCCESSFUL;
        const wyn_hal_rate &r = rt->info[rc.rix];
        wyn_hal_11n_series &s = series[i];
        s.tries = rc.tries;
        s.rate = r.rate_code | (shpre ? r.short_preamble : 0);
        ULONG rf = 0;
        if (rc.flags & WYN_RS_RTSCTS)
            rf |= WH_SERIES_RTSCTS;
        if (rc.flags & WYN_RS_2040)
            rf |= WH_SERIES_2040;
        if (rc.flags & WYN_RS_SGI)
            rf |= WH_SERIES_SGI;
        if (rc.flags & WYN_RS_CHIP_F10)
            rf |= 0x10;
        if (rc.flags & WYN_RS_CHIP_F8)
            rf |= WH_SERIES_F8;
        // Frame-wide protection is repeated in each series used, so retries at fallback rates are
        // covered too.
        if (flags & (WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA))
            rf |= WH_SERIES_RTSCTS;
        if (an && an->an_prot == 2 && (rc.flags & WYN_RS_PROT_HINT))
            rf |= WH_SERIES_RTSCTS;
        s.rate_flags = rf;
        s.pkt_duration = wyn_pkt_duration(sc, rc.rix, bf, (rc.flags & WYN_RS_2040) != 0, (rc.flags & WYN_RS_SGI) != 0,
                                          shpre);
        const ULONG nchains = wyn_rate_stream_count(sc, rc.rix);
        UCHAR mask;
        if (nchains < sc->sc_tx_chainnum) {
            // A rate with no chain to send on leaves nothing to transmit
            // with: the frame fails instead of going out with no scenario.
            if (nchains == 0) {
                ++sc->sc_chain_refused;
                return STATUS_UNSUCCESSFUL;
            }
            mask = chainmask_tbl[nchains > 2 ? nchains % 3 : nchains];
        } else {
            mask = sc->sc_tx_chainmask;
        }
        s.chainmask = wyn_tx_chainmask(sc, mask, static_cast<UCHAR>(s.rate));
        s.rate_index = rc.rix;
        if (bf->bf_txpower == 0)
            s.power_limit = 0;
        else
            s.power_limit = (sc->sc_curchan.flags & 0x80) ? sc->sc_config.txpowlimit2G : sc->sc_config.txpowlimit5G;
    }

    ULONG ctsduration = 0;
    // Sums the time the protection frame has to reserve: the CTS answer if RTS is used, the first
    // series, and the ACK if one is expected. With 44, 224 and 44 that is 312 for RTS and 268 for
    // CTS alone.
    if ((flags & (WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA)) && !(sc->sc_flags2 & WYN_F2_CAP30)) {
        if (flags & WYN_TXDESC_RTSENA)
            ctsduration += shpre ? rt->info[cix].sp_ack_duration : rt->info[cix].lp_ack_duration;
        ctsduration += series[0].pkt_duration;
        if (!(bf->bf_flags & WYN_TXDESC_NOACK))
            ctsduration += shpre ? rt->info[rix].sp_ack_duration : rt->info[rix].lp_ack_duration;
        // The reserved time covers the first series only, so the fallback series are dropped.
        std::memset(&series[1], 0, 3 * sizeof series[0]);
    }

    // Aggregate bits with the Order bit set and a legacy first rate: the
    // HT control field goes and only the top aggregate bits stay.
    if ((bf->bf_flags & 0x1800) && !(bf->bf_flags & 0x2000) && bf->bf_vdata && bf->bf_frmlen > 28 &&
        (static_cast<UCHAR *>(bf->bf_vdata)[1] & 0x80) && series[0].tries && !(series[0].rate & 0x80)) {
        std::memset(static_cast<UCHAR *>(bf->bf_vdata) + 26, 0, 3);
        // Drops just 0x1800: the mask 0xF800 clears five bits and 0xE000 puts three back. For
        // example 0xD802 becomes 0xC002. The local flags hold only RTS and CTS bits and are
        // unaffected.
        bf->bf_flags = (bf->bf_flags & ~WYN_TXDESC_AGGR_MASK) | (bf->bf_flags & 0xE000);
    }

    if (ah && ah->ops.wh_set_11n_rate_scenario)
        ah->ops.wh_set_11n_rate_scenario(ah, ds, lastds, (bf->bf_frmflags & WYN_BUFF_NODUR) ? 0 : 1, ctsrate,
                                         ctsduration, series, 4, flags, 0xffffffffu);
    // Judged by the final flags, so a frame that lost its protection above gets no burst duration.
    if (burst && (flags & (WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA)) && ah && ah->ops.wh_set_11n_burst_duration)
        ah->ops.wh_set_11n_burst_duration(ah, ds, sc->sc_config.txrs[1]);
    return 0;
}
