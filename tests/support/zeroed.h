// A zero-filled record from the heap, for the driver's plain C structures
// a test builds by hand; freed with ::operator delete.
#pragma once
#include <cstring>
#include <new>

template <typename T> T *zeroed()
{
    void *p = ::operator new(sizeof(T));
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}
