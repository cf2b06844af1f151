// The adapter's receive-buffer pools that the descriptor-road receive
// engines allocate their buffers from, set up and torn down around a test
// that has no NDIS receive road of its own.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "platform/ndis.h"

namespace txrx_rx_pools {

inline void init(MP_ADAPTER *ad)
{
    NdisInitializeNPagedLookasideList(&ad->RxContextLookaside, nullptr, nullptr, 0, sizeof(MP_RX_CONTEXT),
                                      POOL_TAG("WynM"), 0);
    NdisAllocateSpinLock(&ad->RxFreeContextLock);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
    lp.PoolTag = POOL_TAG("Wyna");
    ad->RxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &lp);
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
    bp.PoolTag = POOL_TAG("Wynb");
    ad->RxNbPool = NdisAllocateNetBufferPool(ad->MiniportAdapterHandle, &bp);
}

// After every receive buffer has been freed.
inline void free(MP_ADAPTER *ad)
{
    while (PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&ad->RxFreeContextList, &ad->RxFreeContextLock)) {
        MpFreeRxContext(ad, MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
        InterlockedDecrement(&ad->RxFreeContexts);
        InterlockedDecrement(&ad->RxLiveContexts);
    }
    NdisDeleteNPagedLookasideList(&ad->RxContextLookaside);
    NdisFreeSpinLock(&ad->RxFreeContextLock);
    if (ad->RxNblPool)
        NdisFreeNetBufferListPool(ad->RxNblPool);
    if (ad->RxNbPool)
        NdisFreeNetBufferPool(ad->RxNbPool);
    ad->RxNblPool = ad->RxNbPool = nullptr;
}

} // namespace txrx_rx_pools
