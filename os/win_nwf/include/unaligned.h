// Little-endian words at any byte address of an OID buffer or a record.
#pragma once
#include <cstring>
#include "platform/types.h"

namespace mp_unaligned {
inline ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
inline USHORT get16(const UCHAR *p)
{
    USHORT v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void put16(UCHAR *p, USHORT v) { std::memcpy(p, &v, 2); }
inline void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
inline void put64(UCHAR *p, ULONGLONG v) { std::memcpy(p, &v, 8); }
} // namespace mp_unaligned
