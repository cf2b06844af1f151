// The packet log. Records are built whole on the caller's stack (bytes the
// format leaves unwritten are zero) and copied into the ring under the
// log's lock, so neither a wrapping writer nor the reader ever sees a
// half-filled record or old heap contents.
#include "lmac/dev/wyn_pktlog.h"
#include <algorithm>
#include <cstring>
#include "hal/wyn_hal_reg.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/ke.h"

namespace {

// The copies go through memcpy because ring offsets are not aligned: a 13-byte rate-find payload
// leaves the next record header at an odd offset. Only the low two bytes of v are stored.
void put16(UCHAR *p, ULONG v) { std::memcpy(p, &v, 2); }
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
LONG geti32(const UCHAR *p)
{
    LONG v;
    std::memcpy(&v, p, 4);
    return v;
}
// The value comes back signed, so callers reading a record size cast it to USHORT first. Otherwise
// a size above 0x7FFF would sign-extend into a huge ULONG.
SHORT geti16(const UCHAR *p)
{
    SHORT v;
    std::memcpy(&v, p, 2);
    return v;
}

pktlog_info *info_of(wyn_softc *sc) { return sc ? sc->sc_pktlog : nullptr; }

// Or-ing in 0 reads the mask atomically without changing it. A device with no log attached counts
// as having every event off.
bool event_on(pktlog_info *pl, ULONG bit)
{
    return pl && (static_cast<ULONG>(InterlockedOr(&pl->event_mask, 0)) & bit);
}

// The chip revision goes in bits 4-11 and the chip version in bits 16-27, or-ed over the caller's
// flags. With arg 1, revision 2 and version 0x1C0 the result is 0x01C00021.
ULONG rec_flags(wyn_softc *sc, ULONG arg)
{
    return arg | ((sc->sc_macrev << 4) & 0xFF0) | ((sc->sc_macversion << 16) & 0x0FFF0000);
}

UCHAR *ring_of(pktlog_info *pl) { return pl->buf + PKTLOG_BUF_HDR; }
// The buffer header holds magic at 0, version at 4, the oldest record's offset at 8 and the next
// write offset at 12. Offsets count from the start of the ring, and an oldest value of -1 means
// the log is empty.
LONG oldest_of(pktlog_info *pl) { return geti32(pl->buf + 8); }
ULONG next_of(pktlog_info *pl) { return get32(pl->buf + 12); }
void set_oldest(pktlog_info *pl, LONG v) { put32(pl->buf + 8, static_cast<ULONG>(v)); }
void set_next(pktlog_info *pl, ULONG v) { put32(pl->buf + 12, v); }

// Where the payload of the record whose header is at d lies.
ULONG payload_at(pktlog_info *pl, ULONG d)
{
    // A payload is never split. If it does not fit whole between its header and the ring's end, it
    // lies at offset 0 while the header stays at d.
    const ULONG s = static_cast<USHORT>(geti16(ring_of(pl) + d + 6));
    return d + PKTLOG_REC_HDR + s > pl->ring_size ? 0 : d + PKTLOG_REC_HDR;
}

// The record following the one at d.
ULONG advance(pktlog_info *pl, ULONG d)
{
    const ULONG R = pl->ring_size;
    const ULONG s = static_cast<USHORT>(geti16(ring_of(pl) + d + 6));
    // With R = 1048576 and d = 1048540, 24 bytes follow the header. A 40-byte payload therefore
    // sits at 0 and the next record starts at 40; a 24-byte payload ends exactly at R, leaving no
    // room for a header, so the next record starts at 0.
    ULONG p = d + PKTLOG_REC_HDR + s > R ? s : d + PKTLOG_REC_HDR + s;
    if (R - p < PKTLOG_REC_HDR)
        p = 0;
    return p;
}

// Drops the oldest record: the image a reader is part way through loses
// its first bytes, so the reader's place moves back by as many.
void drop_oldest(pktlog_info *pl)
{
    const ULONG o = static_cast<ULONG>(oldest_of(pl));
    const ULONG size = PKTLOG_REC_HDR + static_cast<USHORT>(geti16(ring_of(pl) + o + 6));
    // A reader stopped inside the dropped record goes to 0, the start of the record that is now
    // oldest.
    pl->read_pos = pl->read_pos > size ? pl->read_pos - size : 0;
    set_oldest(pl, static_cast<LONG>(advance(pl, o)));
}

// Drops from the oldest on every record whose header lies in [lo, hi),
// never the record being written at d.
void drop_range(pktlog_info *pl, ULONG d, ULONG lo, ULONG hi)
{
    for (;;) {
        const LONG o = oldest_of(pl);
        // Headers are only dropped in ring order, so the walk stops at the first one outside the
        // range. Stopping at d keeps the new record when all the others have gone.
        if (o < 0 || static_cast<ULONG>(o) == d || static_cast<ULONG>(o) < lo || static_cast<ULONG>(o) >= hi)
            return;
        drop_oldest(pl);
    }
}

// Places a record header and returns where its payload goes (lock held).
ULONG reserve(pktlog_info *pl, USHORT type, ULONG s, ULONG flags)
{
    const ULONG R = pl->ring_size;
    UCHAR *ring = ring_of(pl);
    const ULONG d = next_of(pl);
    // An old header that the new one would overlap is dropped before anything is written, because
    // finding its successor needs its size field. If it was the only record, its successor is d
    // itself, which is where the new record goes.
    const LONG o = oldest_of(pl);
    if (o < 0)
        set_oldest(pl, static_cast<LONG>(d));
    else if (static_cast<ULONG>(o) >= d && static_cast<ULONG>(o) < d + PKTLOG_REC_HDR)
        drop_oldest(pl);
    put32(ring + d, flags);
    put16(ring + d + 4, type);
    put16(ring + d + 6, s);
    put32(ring + d + 8, static_cast<ULONG>(OS_GET_UPTIME_MS()));
    ULONG h = d + PKTLOG_REC_HDR;
    // The payload moves to the ring's start. Records left in the tail are older than those at the
    // start, so they must be dropped first for drop_range to reach the latter.
    if (s > R - h) {
        drop_range(pl, d, h, R);
        h = 0;
    }
    drop_range(pl, d, h, h + s);
    // This must follow the same end-of-ring rule as advance, since a reader recognises the end of
    // the log by advance landing exactly on this offset.
    set_next(pl, R - h - s < PKTLOG_REC_HDR ? 0 : h + s);
    return h;
}

void pause_log(pktlog_info *pl)
{
    // The mask is saved only if it was nonzero, so pausing a log that is already paused does not
    // lose the mask pktlog_start will restore.
    const LONG m = InterlockedExchange(&pl->event_mask, 0);
    if (m)
        InterlockedExchange(&pl->saved_mask, m);
}

// Types without a case of their own are governed by the text bit.
ULONG mask_bit(USHORT type)
{
    switch (type) {
    case PKTLOG_TYPE_TXCTL:
    case PKTLOG_TYPE_TXSTATUS: return PKTLOG_EVENT_TX;
    case PKTLOG_TYPE_RX: return PKTLOG_EVENT_RX;
    case PKTLOG_TYPE_RCFIND: return PKTLOG_EVENT_RCFIND;
    case PKTLOG_TYPE_RCUPDATE: return PKTLOG_EVENT_RCUPDATE;
    case PKTLOG_TYPE_ANI: return PKTLOG_EVENT_ANI;
    default: return PKTLOG_EVENT_TEXT;
    }
}

// The last two address bytes, with a[5] in the low half, so put16 stores them in the reverse of
// their order in the frame.
ULONG tail(const UCHAR *a) { return static_cast<ULONG>(a[4]) << 8 | a[5]; }

// Frame control, sequence control and the three address tails (offsets 0-8).
void frame_fields(UCHAR *p, const UCHAR *f, ULONG len)
{
    if (len > 24) {
        put16(p, static_cast<ULONG>(f[0]) | static_cast<ULONG>(f[1]) << 8);
        put16(p + 2, static_cast<ULONG>(f[22]) | static_cast<ULONG>(f[23]) << 8);
        const UCHAR *a1 = f + 4, *a2 = f + 10, *a3 = f + 16;
        const UCHAR *bss = a3, *src = a2, *dst = a1;
        // The two DS bits decide which role each address plays. To-DS (1) carries the BSSID first
        // and the destination third; from-DS (2) carries the BSSID second and the source third.
        switch (f[1] & 3) {
        case 1: bss = a1, src = a2, dst = a3; break;
        case 2: bss = a2, src = a3, dst = a1; break;
        default: break;
        }
        put16(p + 4, tail(bss));
        put16(p + 6, tail(src));
        put16(p + 8, tail(dst));
        return;
    }
    // Short control frames have a receiver address at 4 and, from 16 bytes on, a transmitter
    // address at 10. An ACK, whose first byte is 0xD4, gives (0xD4 >> 2) & 3 = 1 and fills only
    // the receiver tail. Other short frames are marked by 0xFFFF as frame control.
    if (len >= 10 && ((f[0] >> 2) & 3) == 1) {
        put16(p, static_cast<ULONG>(f[0]) | static_cast<ULONG>(f[1]) << 8);
        put16(p + 8, tail(f + 4));
        if (len >= 16)
            put16(p + 6, tail(f + 10));
    } else {
        put16(p, 0xFFFF);
    }
}

// The entries are positional and must keep the order of pktlog_ops_t; the two nulls fill slot9 and
// slot10.
const pktlog_ops_t g_ops = {
    pktlog_attach, pktlog_detach, pktlog_txctl, pktlog_txstatus, pktlog_rx, pktlog_text, pktlog_start,
    pktlog_read_hdr, pktlog_read_buf, nullptr, nullptr, pktlog_rcfind, pktlog_rcupdate,
};

// These wrappers discard the int that the log functions return, to fit the rate-control hook
// table.
void rc_choice_hook(wyn_softc *sc, const wyn_rate_log_choice *rec, int flags) { pktlog_rcfind(sc, rec, flags); }
void rc_update_hook(wyn_softc *sc, const wyn_rate_log_update *rec, int flags) { pktlog_rcupdate(sc, rec, flags); }

} // namespace

const pktlog_ops_t *g_pktlog_ops;
const wyn_rate_log_hooks g_pktlog_rate_hooks = {rc_choice_hook, rc_update_hook};

void pktlog_init_globals()
{
    g_pktlog_ops = &g_ops;
    wyn_hal_set_pktlog_ani_hook(pktlog_hal_hook);
}

bool pktlog_write(wyn_softc *sc, USHORT type, ULONG flags, const void *payload, ULONG size)
{
    pktlog_info *pl = info_of(sc);
    // Testing the mask before taking the lock keeps a disabled event cheap. A writer already past
    // this test can still add its record after the mask is cleared.
    if (!event_on(pl, mask_bit(type)))
        return false;
    KIRQL old;
    KeAcquireSpinLock(&pl->lock, &old);
    // A payload that cannot fit the ring beside its own header is not kept.
    if (!pl->buf || size + PKTLOG_REC_HDR > pl->ring_size) {
        KeReleaseSpinLock(&pl->lock, old);
        return false;
    }
    const ULONG h = reserve(pl, type, size, flags);
    // An empty text line is kept as a header alone.
    if (size)
        std::memcpy(ring_of(pl) + h, payload, size);
    KeReleaseSpinLock(&pl->lock, old);
    return true;
}

// Logging starts off: the zeroed mask blocks every event and the ring is not allocated until
// pktlog_enable. The device's pointer is set last, once the lock and settings are ready.
int pktlog_attach(wyn_softc *sc)
{
    auto *pl = static_cast<pktlog_info *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(pktlog_info), 0));
    if (!pl) {
        DbgPrint("%s:allocation failed for pl_info\n", __func__);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(pl, 0, sizeof *pl);
    KeInitializeSpinLock(&pl->lock);
    pl->ring_size = PKTLOG_RING_SIZE;
    pl->count_arm = 3;
    pl->count_stop = 100;
    pl->tput_thresh = 0x10000;
    pl->err_thresh = 30;
    pl->unused_setting = 300;
    pl->win_ms = 500;
    sc->sc_pktlog = pl;
    return 0;
}

// Clears the mask first so that new events are refused, and the device's pointer before the
// structure is freed. The ring is absent if the log was never enabled.
void pktlog_detach(wyn_softc *sc)
{
    pktlog_info *pl = info_of(sc);
    if (!pl)
        return;
    InterlockedExchange(&pl->event_mask, 0);
    if (pl->buf)
        OS_MEM_FREE(pl->buf);
    sc->sc_pktlog = nullptr;
    OS_MEM_FREE(pl);
}

void pktlog_txctl(wyn_softc *sc, const pktlog_tx_rec *rec, ULONG flags)
{
    pktlog_info *pl = info_of(sc);
    // pktlog_write tests the same bit again; testing here avoids building a record nobody wants.
    if (!event_on(pl, PKTLOG_EVENT_TX) || !rec || !rec->frame || !rec->priv)
        return;
    UCHAR p[PKTLOG_TXCTL_LEN] = {};
    frame_fields(p, rec->frame, rec->len);
    // At most 12 words land in bytes 12-59. Bytes 10-11 and 60-67 stay zero.
    for (ULONG i = 0; rec->desc && i < std::min<ULONG>(rec->ndesc, 12); ++i)
        put32(p + 12 + 4 * i, rec->desc[i]);
    pktlog_write(sc, PKTLOG_TYPE_TXCTL, rec_flags(sc, flags & 0xFFFF), p, sizeof p);
}

void pktlog_txstatus(wyn_softc *sc, const pktlog_txstatus_rec *rec, ULONG flags)
{
    pktlog_info *pl = info_of(sc);
    if (!event_on(pl, PKTLOG_EVENT_TX) || !rec)
        return;
    UCHAR p[PKTLOG_TXSTATUS_LEN] = {};
    // Ten words fill the 40-byte payload exactly; a shorter status leaves zeros at the end.
    for (ULONG i = 0; rec->status && i < std::min<ULONG>(rec->nstatus, 10); ++i)
        put32(p + 4 * i, rec->status[i]);
    if (pktlog_write(sc, PKTLOG_TYPE_TXSTATUS, rec_flags(sc, flags & 0xFFFF), p, sizeof p))
        pl->last_dev = sc;
}

void pktlog_rx(wyn_softc *sc, const pktlog_rx_rec *rec, ULONG flags)
{
    pktlog_info *pl = info_of(sc);
    if (!event_on(pl, PKTLOG_EVENT_RX) || !rec)
        return;
    UCHAR p[PKTLOG_RX_LEN] = {};
    // Without a frame the first ten bytes stay zero, which differs from the 0xFFFF mark of a frame
    // too short to describe. Status words take bytes 12-55.
    if (rec->frame)
        frame_fields(p, rec->frame, rec->len);
    for (ULONG i = 0; rec->status && i < std::min<ULONG>(rec->nstatus, 11); ++i)
        put32(p + 12 + 4 * i, rec->status[i]);
    if (pktlog_write(sc, PKTLOG_TYPE_RX, rec_flags(sc, flags & 0xFFFF), p, sizeof p))
        pl->last_dev = sc;
}

int pktlog_text(wyn_softc *sc, const char *text, ULONG flags)
{
    pktlog_info *pl = info_of(sc);
    if (!text || !pl || !event_on(pl, PKTLOG_EVENT_TEXT))
        return 0;
    // The record's size field is 16 bits wide.
    const ULONG len = static_cast<ULONG>(strnlen(text, 0x7FFF));
    // The terminating null is not stored, so a reader must take the text's length from the record
    // header. Unlike the frame records, the caller's flags are not cut to 16 bits here.
    return pktlog_write(sc, PKTLOG_TYPE_TEXT, rec_flags(sc, flags), text, len) ? 1 : 0;
}

int pktlog_enable(wyn_softc *sc, ULONG mask)
{
    pktlog_info *pl = info_of(sc);
    if (!pl)
        return 0;
    // Logging is off while the ring is reset, and the new mask is set only at the end. If the
    // allocation fails the log therefore stays off. A zero mask only stops logging: the ring and
    // its records remain readable.
    InterlockedExchange(&pl->event_mask, 0);
    if (mask) {
        if (!pl->buf) {
            auto *b = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, pl->ring_size + PKTLOG_BUF_HDR, 0));
            if (!b) {
                DbgPrint("%s: Unable to allocate buffer\n", "pktlog_alloc_buf");
                return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
            }
            std::memset(b, 0, pl->ring_size + PKTLOG_BUF_HDR);
            KIRQL old;
            KeAcquireSpinLock(&pl->lock, &old);
            pl->buf = b;
            KeReleaseSpinLock(&pl->lock, old);
        }
        KIRQL old;
        KeAcquireSpinLock(&pl->lock, &old);
        put32(pl->buf, PKTLOG_MAGIC);
        put32(pl->buf + 4, PKTLOG_VERSION);
        // Marking the log empty discards every earlier record, so enabling again is not a way to
        // resume. The old bytes stay in the ring but can no longer be reached.
        set_oldest(pl, -1);
        set_next(pl, 0);
        pl->read_pos = 0;
        KeReleaseSpinLock(&pl->lock, old);
        const ULONG now = static_cast<ULONG>(OS_GET_UPTIME_MS());
        pl->tput_start = now;
        pl->err_start = now;
    }
    InterlockedExchange(&pl->event_mask, static_cast<LONG>(mask));
    return 0;
}

void pktlog_stop(wyn_softc *sc)
{
    if (pktlog_info *pl = info_of(sc))
        InterlockedExchange(&pl->event_mask, 0);
}

int pktlog_start(wyn_softc *sc, ULONG mask)
{
    pktlog_info *pl = info_of(sc);
    if (!pl)
        return 0;
    // A log that is already running is left as it is, and the requested mask is ignored.
    if (InterlockedOr(&pl->event_mask, 0))
        return 0;
    // A paused log resumes with its saved mask and keeps its records; the mask argument is not
    // used. After pktlog_stop with nothing saved, the call goes through pktlog_enable and starts
    // an empty ring. The default mask 63 sets all six event bits.
    const LONG saved = InterlockedExchange(&pl->saved_mask, 0);
    if (saved) {
        InterlockedExchange(&pl->event_mask, saved);
        return 0;
    }
    return pktlog_enable(sc, mask ? mask : PKTLOG_DEFAULT_MASK);
}

int pktlog_read_hdr(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied)
{
    pktlog_info *pl = info_of(sc);
    if (copied)
        *copied = 0;
    // A log never enabled is not an error: the call succeeds with nothing copied.
    if (!pl || !pl->buf)
        return 0;
    if (len < 8 || !buf) {
        if (needed)
            *needed = 8;
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    }
    // Logging pauses so that the records hold still across the buffer reads that follow, and it
    // stays paused until the log is started again. The length check comes first, so a rejected
    // call does not pause it. Only magic and version are handed out, not the ring offsets.
    pause_log(pl);
    KIRQL old;
    KeAcquireSpinLock(&pl->lock, &old);
    std::memcpy(buf, pl->buf, 8);
    pl->read_pos = 0;
    KeReleaseSpinLock(&pl->lock, old);
    if (copied)
        *copied = 8;
    return 0;
}

int pktlog_read_buf(wyn_softc *sc, PVOID buf, ULONG len, ULONG *needed, ULONG *copied)
{
    pktlog_info *pl = info_of(sc);
    if (copied)
        *copied = 0;
    if (!pl || !pl->buf)
        return 0;
    KIRQL old;
    KeAcquireSpinLock(&pl->lock, &old);
    // A read that starts the image takes the whole ring's room; one that
    // goes on takes what remains, as far as it fits.
    if (!buf || (pl->read_pos == 0 && len < pl->ring_size)) {
        KeReleaseSpinLock(&pl->lock, old);
        if (needed)
            *needed = pl->ring_size;
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    }
    // The copy holds the lock, so a record written meanwhile is either in
    // the image whole or not at all.
    auto *out = static_cast<UCHAR *>(buf);
    // The image is the records from oldest to newest, each payload straight after its header even
    // where it wrapped. Every call walks it from the start: at is the position in the image and n
    // the bytes copied. With read_pos 20, a 12-byte header is skipped whole, then 8 bytes of its
    // 40-byte payload, and copying begins with the remaining 32.
    ULONG at = 0, n = 0;
    auto emit = [&](const UCHAR *from, ULONG size) {
        const ULONG skip = pl->read_pos > at ? std::min(pl->read_pos - at, size) : 0;
        const ULONG take = std::min(size - skip, len - n);
        std::memcpy(out + n, from + skip, take);
        n += take;
        at += size;
    };
    const UCHAR *ring = ring_of(pl);
    LONG o = oldest_of(pl);
    if (o >= 0) {
        const ULONG next = next_of(pl);
        ULONG d = static_cast<ULONG>(o);
        // Each step leaves the ring's records; a walk longer than the
        // records the ring can hold means the indices are broken.
        for (ULONG steps = 0; steps <= pl->ring_size / PKTLOG_REC_HDR && n < len; ++steps) {
            const ULONG s = static_cast<USHORT>(geti16(ring + d + 6));
            emit(ring + d, PKTLOG_REC_HDR);
            emit(ring + payload_at(pl, d), s);
            d = advance(pl, d);
            // The test follows the copy because in an exactly full ring the next write offset
            // equals the oldest record's, and testing first would make the log look empty.
            if (d == next)
                break;
        }
    }
    // Once the whole image has been taken, further reads succeed with 0 bytes, which tells the
    // reader it is done.
    pl->read_pos += n;
    KeReleaseSpinLock(&pl->lock, old);
    if (copied)
        *copied = n;
    return 0;
}

// The decision's bytes: rate index, rate code, RSSI reduction, probing,
// error figure, RSSI threshold, frame length.
int pktlog_rcfind(wyn_softc *sc, const wyn_rate_log_choice *rec, int flags)
{
    pktlog_info *pl = info_of(sc);
    if (!event_on(pl, PKTLOG_EVENT_RCFIND) || !rec)
        return 0;
    // Wider values keep only their low byte: a length of 1500 (0x5DC) is recorded as 0xDC.
    const UCHAR d[7] = {rec->rix, rec->code, rec->rssi_reduction, static_cast<UCHAR>(rec->probe ? 1 : 0),
                        rec->per, static_cast<UCHAR>(rec->rssi_thres), static_cast<UCHAR>(rec->length)};
    const wyn_rate_node *rn = rec->rn;
    UCHAR p[PKTLOG_RCFIND_LEN] = {};
    p[0] = d[0];
    p[1] = d[1];
    // Without a node its bytes stay zero. The node's probe rate is recorded only when this
    // decision is a probe.
    if (rn) {
        p[2] = static_cast<UCHAR>(rn->rssi_hist[0]);
        p[3] = static_cast<UCHAR>(rn->rssi_hist[1]);
        p[4] = static_cast<UCHAR>(rn->rssi_hist[2]);
        p[6] = d[3] ? rn->probe_rix : 0;
        p[10] = rn->table_size;
        p[11] = static_cast<UCHAR>(rn->rssi_reduced);
    }
    p[5] = d[2];
    p[7] = d[3];
    p[8] = d[4];
    p[9] = d[5];
    p[12] = d[6];
    pktlog_write(sc, PKTLOG_TYPE_RCFIND, rec_flags(sc, static_cast<ULONG>(flags) & 0xFFFF), p, sizeof p);
    // The low four flag bits are returned whether or not the record was kept; the early exit above
    // returns 0 instead.
    return flags & 0xF;
}

// The result's bytes: rate index, rate code, status, retries, RSSI, frames.
int pktlog_rcupdate(wyn_softc *sc, const wyn_rate_log_update *rec, int flags)
{
    pktlog_info *pl = info_of(sc);
    if (!event_on(pl, PKTLOG_EVENT_RCUPDATE) || !rec)
        return 0;
    const UCHAR u[8] = {rec->rix, rec->code, static_cast<UCHAR>(rec->status), static_cast<UCHAR>(rec->retries),
                        static_cast<UCHAR>(rec->rssi), static_cast<UCHAR>(rec->frames), 0, 0};
    const wyn_rate_node *rn = rec->rn;
    UCHAR p[PKTLOG_RCUPDATE_LEN] = {};
    p[0] = u[2];
    p[1] = u[3];
    p[2] = u[6];
    p[3] = u[4];
    p[4] = u[5];
    p[11] = u[1];
    p[12] = u[0];
    p[14] = u[7];
    if (rn) {
        p[5] = static_cast<UCHAR>(rn->rssi_hist[0]);
        p[6] = static_cast<UCHAR>(rn->rssi_reduced);
        p[7] = static_cast<UCHAR>(rn->rssi_hist[1]);
        p[8] = static_cast<UCHAR>(rn->rssi_hist[2]);
        p[9] = rn->probe_rix;
        p[10] = static_cast<UCHAR>(rn->rssi_reduced);
        p[13] = rn->max_success;
        // The payload has room for 72 rates: thresholds in bytes 17-88 and error figures in bytes
        // 89-160. The bound keeps a larger node table from running one array into the other. Bytes
        // from 161 on stay zero.
        const ULONG n = std::min<ULONG>(WYN_RATE_NODE_RATES, 72);
        for (ULONG i = 0; i < n; ++i) {
            p[17 + i] = static_cast<UCHAR>(rn->state[i].rssi_thres);
            p[89 + i] = rn->state[i].per;
        }
    }
    pktlog_write(sc, PKTLOG_TYPE_RCUPDATE, rec_flags(sc, static_cast<ULONG>(flags) & 0xFFFF), p, sizeof p);
    return flags & 0xF;
}

void pktlog_hal_hook(wyn_softc *sc, PVOID record, ULONG arg)
{
    pktlog_info *pl = info_of(sc);
    if (!event_on(pl, PKTLOG_EVENT_ANI) || !record)
        return;
    const auto *s = static_cast<const UCHAR *>(record);
    UCHAR p[PKTLOG_ANI_LEN] = {};
    // The source record must be at least 25 bytes long, as its byte 24 moves into byte 5 of the
    // payload. The other copied bytes keep their offsets, and bytes 10-11 stay zero.
    std::memcpy(p, s, 5);
    p[5] = s[24];
    std::memcpy(p + 6, s + 6, 4);
    std::memcpy(p + 12, s + 12, 12);
    ULONG f = rec_flags(sc, 0);
    // The top bit lies above the version field, which ends at bit 27, so the mark cannot disturb
    // it.
    if (arg == 1)
        f |= 0x80000000u;
    pktlog_write(sc, PKTLOG_TYPE_ANI, f, p, sizeof p);
}
