// "NDIS" sends a test makes itself: lists from the test's own pool, each
// one NET_BUFFER over an MDL chain of the given sizes, data starting
// `offset` bytes into the first; the bytes count up from where the last
// send stopped. free_send takes one apart; release frees the pool.
#pragma once
#include <vector>
#include "tools/wyn-sim/road_session.h"

struct test_nbl_source {
    PNET_BUFFER_LIST send(const std::vector<ULONG> &mdl_sizes, ULONG offset, ULONG length)
    {
        PMDL head = nullptr, *link = &head;
        for (ULONG size : mdl_sizes) {
            auto *mem = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG("TSnd")));
            for (ULONG i = 0; i < size; ++i)
                mem[i] = static_cast<UCHAR>(fill++);
            *link = NdisAllocateMdl(nullptr, mem, size);
            link = &(*link)->Next;
        }
        if (!pool) {
            NET_BUFFER_LIST_POOL_PARAMETERS p{};
            p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
            p.fAllocateNetBuffer = TRUE;
            p.PoolTag = POOL_TAG("TNbl");
            pool = NdisAllocateNetBufferListPool(nullptr, &p);
        }
        return NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, head, offset, length);
    }

    static void free_send(PNET_BUFFER_LIST nbl) { wyn_road_free_frame(nbl); }

    void release()
    {
        if (pool)
            NdisFreeNetBufferListPool(pool);
        pool = nullptr;
    }

    NDIS_HANDLE pool = nullptr;
    UCHAR fill = 0;
};
