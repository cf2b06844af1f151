// Receive path.
#include "os/win_nwf/Mp_main.h"
#include "platform/ndis_nbl.h"

void MPReturnNetBufferLists(NDIS_HANDLE, NET_BUFFER_LIST *, ULONG) {}

// The receive resources as far as the receive road is built: the context
// and copy records, the data buffers and the two buffer-list pools.
NDIS_STATUS MpInitializeReceive(MP_ADAPTER *ad)
{
    NdisInitializeNPagedLookasideList(&ad->RxContextLookaside, nullptr, nullptr, 0, sizeof(MP_RX_CONTEXT),
                                      POOL_TAG("WynM"), 0);
    NdisInitializeNPagedLookasideList(&ad->RxCopyLookaside, nullptr, nullptr, 0, sizeof(MP_RX_COPY_BUFFER),
                                      POOL_TAG("WynM"), 0);
    NdisInitializeNPagedLookasideList(&ad->RxDataLookaside, nullptr, nullptr, 0, MP_RX_DATA_SIZE, POOL_TAG("WHar"), 0);
    NdisAllocateSpinLock(&ad->RxFreeContextLock);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
    lp.PoolTag = POOL_TAG("Wyna");
    ad->RxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &lp);
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
    bp.PoolTag = POOL_TAG("Wynb");
    ad->RxNbPool = NdisAllocateNetBufferPool(ad->MiniportAdapterHandle, &bp);
    if (!ad->RxNblPool || !ad->RxNbPool) {
        MpFreeReceive(ad);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

void MpFreeReceive(MP_ADAPTER *ad)
{
    while (PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&ad->RxFreeContextList, &ad->RxFreeContextLock)) {
        MpFreeRxContext(ad, MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
        InterlockedDecrement(&ad->RxFreeContexts);
        InterlockedDecrement(&ad->RxLiveContexts);
    }
    NdisDeleteNPagedLookasideList(&ad->RxContextLookaside);
    NdisDeleteNPagedLookasideList(&ad->RxCopyLookaside);
    NdisDeleteNPagedLookasideList(&ad->RxDataLookaside);
    if (ad->RxNblPool)
        NdisFreeNetBufferListPool(ad->RxNblPool);
    if (ad->RxNbPool)
        NdisFreeNetBufferPool(ad->RxNbPool);
    ad->RxNblPool = ad->RxNbPool = nullptr;
}
