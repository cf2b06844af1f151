// The adapter's receive-buffer pools that the descriptor-road receive
// engines allocate their buffers from, set up and torn down around a test
// that has no NDIS receive road of its own.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis.h"
#include <gtest/gtest.h>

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

// An OS receive buffer that none of the lower MAC's receive records holds,
// freed while the bridge leads to the lower MAC: its free hands it to the
// requeue, which must give it back to the adapter (its record released)
// instead of freeing it into the same requeue again.
inline void free_foreign_rx_buffer(MP_ADAPTER *ad, wyn_hw_os_block *osb, wyn_softc *sc)
{
    wyn_hw_device *dev = nullptr;
    ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad), STATUS_SUCCESS);
    dev->sc_dev = sc;
    dev->sc_ops = &sc->sc_ops;
    ad->HwDevice = dev;
    const LONG live = ad->RxLiveContexts;
    wbuf *b = wbuf_alloc(ad, osb, WBUF_RX, 256);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ad->RxLiveContexts, live + 1);
    wbuf_free(b);
    EXPECT_EQ(ad->RxLiveContexts, live);
    ad->HwDevice = nullptr;
    dev->sc_dev = nullptr;
    dev->sc_ops = nullptr;
    wyn_hw_free_device(dev);
}

} // namespace txrx_rx_pools
