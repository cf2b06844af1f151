// The receive sequence-gap detector: a three-state machine fed with the
// sequence numbers of QoS no-ack frames. Frames of every TID and the
// quiet-period time-out run it under one lock; the time-out never waits for
// a frame holding it to stop the timer, so a frame only moves the end of
// the quiet period and a time-out that finds it moved waits for the rest.
#include "lmac/wyn_rx_seqgap.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "platform/ke.h"

namespace {

USHORT seq_of(const UCHAR *hdr) { return static_cast<USHORT>((hdr[22] | hdr[23] << 8) >> 4); }

void reset(wyn_rb *rb)
{
    rb->count = 0;
    rb->seq[0] = rb->seq[1] = 0;
    rb->nseq = 0;
}

void shift(wyn_rb *rb)
{
    rb->seq[0] = rb->seq[1];
    rb->seq[1] = rb->frame_seq;
    if (rb->nseq < 2)
        rb->nseq++;
}

void go(wyn_rb *rb, wyn_rb_state_fn state, int event)
{
    rb->state = state;
    if (event)
        state(rb, event);
}

void unhandled(const char *fn, int event) { DbgPrint("%s(): Unhandled event %d\n", fn, event); }

void quiet_restart(wyn_rb *rb)
{
    ULONG period = rb->sc->sc_rb_timeout;
    rb->quiet_end_ms = OS_GET_UPTIME_MS() + period;
    wyn_timer_set_period(&rb->timer, period);
    wyn_timer_start(&rb->timer);
}

} // namespace

void wyn_rb_starting(wyn_rb *rb, int event)
{
    switch (event) {
    case WYN_RB_EVENT_START:
        // The quiet-period timer runs only in the workaround state; a stale
        // run of it finds no quiet period owed.
        rb->quiet_end_ms = 0;
        reset(rb);
        break;
    case WYN_RB_EVENT_FRAME:
        if (rb->nseq == 0) {
            shift(rb);
            break;
        }
        if (rb->nseq == 2)
            DbgPrint("%s: unexpected seq %d\n", __func__, rb->seq[0]);
        shift(rb);
        go(rb, wyn_rb_detecting, 0);
        break;
    case WYN_RB_EVENT_QUIET:
        reset(rb);
        break;
    default:
        unhandled(__func__, event);
    }
}

void wyn_rb_detecting(wyn_rb *rb, int event)
{
    switch (event) {
    case WYN_RB_EVENT_FRAME: {
        int d1 = (rb->frame_seq - rb->seq[1]) & 0xFFF;
        int d2 = (rb->seq[1] - rb->seq[0]) & 0xFFF;
        if ((d1 == 1 && d2 == 1) || d1 > 2 || d2 > 2) {
            go(rb, wyn_rb_starting, WYN_RB_EVENT_START);
            break;
        }
        shift(rb);
        if (d1 == 2 && d2 == 2 && ++rb->count >= rb->sc->sc_rb_threshold)
            go(rb, wyn_rb_inrb, WYN_RB_EVENT_FOUND);
        break;
    }
    case WYN_RB_EVENT_START:
        go(rb, wyn_rb_starting, WYN_RB_EVENT_START);
        break;
    default:
        unhandled(__func__, event);
    }
}

void wyn_rb_inrb(wyn_rb *rb, int event)
{
    switch (event) {
    case WYN_RB_EVENT_FOUND:
        wyn_rb_set_workaround(rb->sc, 1);
        quiet_restart(rb);
        break;
    case WYN_RB_EVENT_FRAME:
        shift(rb);
        quiet_restart(rb);
        break;
    case WYN_RB_EVENT_QUIET:
        wyn_rb_set_workaround(rb->sc, 0);
        go(rb, wyn_rb_starting, WYN_RB_EVENT_QUIET);
        break;
    case WYN_RB_EVENT_START:
        go(rb, wyn_rb_starting, WYN_RB_EVENT_START);
        break;
    default:
        unhandled(__func__, event);
    }
}

void wyn_rb_attach(wyn_softc *sc)
{
    wyn_rb *rb = &sc->sc_rb;
    rb->sc = sc;
    std::memset(static_cast<void *>(&rb->timer), 0, sizeof rb->timer);
    wyn_timer_init(sc->sc_osdev, &rb->timer, sc->sc_rb_timeout, wyn_rb_timeout, rb);
    OS_SYNC_INIT(&rb->lock);
    rb->initialised = 1;
    go(rb, wyn_rb_starting, WYN_RB_EVENT_START);
}

void wyn_rb_detach(wyn_softc *sc)
{
    wyn_rb *rb = &sc->sc_rb;
    if (!rb->initialised)
        return;
    wyn_timer_free(&rb->timer);
    rb->initialised = 0;
}

void wyn_rb_input(wyn_rb *rb, const UCHAR *hdr)
{
    if (!rb || !rb->initialised || !hdr)
        return;
    if (OS_SYNC_LOCK(&rb->lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    rb->frame_seq = seq_of(hdr);
    rb->state(rb, WYN_RB_EVENT_FRAME);
    OS_SYNC_UNLOCK(&rb->lock);
}

void wyn_rb_set_workaround(wyn_softc *sc, int on)
{
    if (!sc->sc_rb_present)
        return;
    wyn_set_rx_seq_workaround(sc, on ? 1 : 0);
    if (on)
        sc->sc_rb_hw_on++;
    else
        sc->sc_rb_hw_off++;
}

int wyn_rb_timeout(PVOID arg)
{
    auto *rb = static_cast<wyn_rb *>(arg);
    if (OS_SYNC_LOCK(&rb->lock, __func__, __LINE__) != OS_LOCK_HELD)
        return 0; // try again after another period
    int stop = 1;
    ULONGLONG now = OS_GET_UPTIME_MS();
    if (rb->state == wyn_rb_inrb && now < rb->quiet_end_ms) {
        // A frame came while this run was due: the quiet period goes on.
        wyn_timer_set_period(&rb->timer, static_cast<ULONG>(rb->quiet_end_ms - now));
        stop = 0;
    } else if (rb->state == wyn_rb_inrb) {
        rb->state(rb, WYN_RB_EVENT_QUIET);
    }
    OS_SYNC_UNLOCK(&rb->lock);
    return stop;
}
