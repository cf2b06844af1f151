// Request buffers built and read field by field: values in host order at
// a byte offset, the buffer grown to hold them.
#pragma once
#include <cstring>
#include <vector>
#include "platform/types.h"

using bytes = std::vector<UCHAR>;

inline void put32(bytes &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}
inline void put16(bytes &b, size_t at, USHORT v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    std::memcpy(&b[at], &v, 2);
}
inline ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
