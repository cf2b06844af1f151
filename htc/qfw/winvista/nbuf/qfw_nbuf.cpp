/*
 * Thin helpers that let callers grow, shrink and inspect a wbuf, mostly by forwarding to the wbuf
 * functions and otherwise by moving its data pointer or length and then syncing the NDIS side.
 */
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/include/osdep.h"

USHORT qfw_nbuf_len(wbuf *b) { return wbuf_get_datalen(b); }

void qfw_nbuf_peek_header(wbuf *b, UCHAR **data, ULONG *len)
{
    *data = b->data;
    *len = b->pkt_len;
}

UCHAR *qfw_nbuf_push_head(wbuf *b, ULONG n) { return wbuf_push_via_ops(b, n); }
UCHAR *qfw_nbuf_push_head2(wbuf *b, ULONG n) { return wbuf_push_via_ops(b, n); }
UCHAR *qfw_nbuf_pull_head(wbuf *b, ULONG n) { return wbuf_pull(b, n); }

// No operation slot: the bytes are taken straight from the area behind the
// frame, which must hold them.
UCHAR *qfw_nbuf_put_tail(wbuf *b, ULONG n)
{
    // The sum is limited because pkt_len is 16 bits: 65530 plus 10 is refused.
    if (!b->data || !b->base || n > wbuf_tailroom(b) || b->pkt_len + n > 0xFFFF)
        return nullptr;
    UCHAR *tail = b->data + b->pkt_len;
    b->pkt_len = static_cast<USHORT>(b->pkt_len + n);
    wbuf_sync_ndis(b);
    return tail;
}

UCHAR *qfw_nbuf_advance_data(wbuf *b, USHORT n)
{
    // The length stays the same, so the frame's end moves too and needs n bytes behind it.
    if (!b->data || !b->base || n > wbuf_tailroom(b))
        return nullptr;
    b->data += n;
    wbuf_sync_ndis(b);
    return b->data;
}

int qfw_nbuf_cat(wbuf *, wbuf *)
{
    wyn_dprintf("%s: not supported\n", __func__);
    return 0;
}

void qfw_nbuf_free(wbuf *b) { wbuf_free(b); }
