// Big-endian fields of the messages exchanged with the firmware, read and
// written byte by byte.
#pragma once
#include "platform/types.h"

inline USHORT htc_get_be16(const UCHAR *p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
inline ULONG htc_get_be32(const UCHAR *p)
{
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) |
           (static_cast<ULONG>(p[2]) << 8) | p[3];
}
inline void htc_put_be16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
inline void htc_put_be32(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}
