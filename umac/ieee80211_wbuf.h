// What frame handling uses of the network buffer beyond the OS layer's
// wrappers: the A-MSDU mark and the join of the defragmentation.
#pragma once
#include "os/win_nwf/include/wbuf.h"

inline ULONG wbuf_is_amsdu(const wbuf *b) { return b->flags & WBUF_FLAG_AMSDU; }
// Chains the fragment after the frame, its NDIS data included; 0 or -1.
inline int wbuf_join(wbuf *b, wbuf *frag) { return b->ops->join(b, frag); }
