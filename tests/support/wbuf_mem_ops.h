// Buffer operations over a flat frame (base..end, data and pkt_len): what a
// test-made frame needs so the upper MAC can push, pull, put, trim and copy
// its bytes as it does on the adapter's own buffers.
#pragma once
#include <cstring>
#include "os/win_nwf/include/wbuf.h"

inline void wbuf_mem_ops_fill(wbuf_ops &o)
{
    o.push = [](wbuf *w, ULONG n) -> UCHAR * {
        if (static_cast<ULONG>(w->data - w->base) < n)
            return nullptr;
        w->data -= n;
        w->pkt_len = static_cast<USHORT>(w->pkt_len + n);
        return w->data;
    };
    o.pull = [](wbuf *w, ULONG n) -> UCHAR * {
        if (n > w->pkt_len)
            return nullptr;
        w->data += n;
        w->pkt_len = static_cast<USHORT>(w->pkt_len - n);
        return w->data;
    };
    o.put = [](wbuf *w, ULONG n) -> UCHAR * {
        UCHAR *tail = w->data + w->pkt_len;
        if (static_cast<ULONG>(w->end - tail) < n)
            return nullptr;
        w->pkt_len = static_cast<USHORT>(w->pkt_len + n);
        return tail;
    };
    o.trim = [](wbuf *w, ULONG n) {
        if (n > w->pkt_len)
            return -1;
        w->pkt_len = static_cast<USHORT>(w->pkt_len - n);
        return 0;
    };
    o.copy_out = [](wbuf *w, ULONG off, ULONG len, PVOID dst) -> ULONG {
        if (off > w->pkt_len)
            return 0;
        const ULONG n = len < ULONG(w->pkt_len) - off ? len : ULONG(w->pkt_len) - off;
        std::memcpy(dst, w->data + off, n);
        return n;
    };
}
