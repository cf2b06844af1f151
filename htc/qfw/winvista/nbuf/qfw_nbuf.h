// The network-buffer calls of HIF, HTC and WMI: the same buffers as the MAC
// layers use, with every length change bounded by the buffer's byte area.
#pragma once
#include "os/win_nwf/include/wbuf.h"

typedef wbuf *qfw_nbuf_t;

// Capacity of the buffer.
USHORT qfw_nbuf_len(wbuf *b);
void qfw_nbuf_peek_header(wbuf *b, UCHAR **data, ULONG *len);
// Prepend, strip: the new data pointer, or null when the headroom or the
// frame is too short.
UCHAR *qfw_nbuf_push_head(wbuf *b, ULONG n);
UCHAR *qfw_nbuf_push_head2(wbuf *b, ULONG n);
UCHAR *qfw_nbuf_pull_head(wbuf *b, ULONG n);
// Extends the frame by n bytes and returns where they start, or null when
// they would not fit before the end of the buffer.
UCHAR *qfw_nbuf_put_tail(wbuf *b, ULONG n);
// Moves the data pointer forward, lengths unchanged; null (and no move)
// when the frame would then reach past the end of the buffer.
UCHAR *qfw_nbuf_advance_data(wbuf *b, USHORT n);
// Joining is not supported: always 0, nothing joined.
int qfw_nbuf_cat(wbuf *dst, wbuf *src);
void qfw_nbuf_free(wbuf *b);
