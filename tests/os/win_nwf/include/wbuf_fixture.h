// An adapter with everything behind the buffer types: the send and receive
// lookaside lists, pools and lists, a few transmit descriptors and
// transmit-buffer records, and on request the three USB frame pools.
// Teardown frees it all and fails the test on any stand-in misuse.
#pragma once
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/nbl_source.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_nbl.h"
#include "support/platform_fixture.h"
#include "support/zeroed.h"

// Tests derive from this class and work on ad, hw and osb, which start as zero-filled memory and
// are linked to each other in SetUp. Receive contexts are not created here; a test that leaves
// some on the free list has them freed in TearDown. Descriptors and transmit records live in two
// arrays and are merely linked into the adapter's lists, so they are freed as arrays wherever
// their links are at the end.
class WbufAdapterTest : public PlatformTest {
protected:
    static constexpr ULONG kDescs = 4;
    static constexpr ULONG kTxBufs = 3;
    static constexpr ULONG kTxBufSize = 2500;
    // Records get device addresses 0x1000 apart: 0x10000, 0x11000 and 0x12000. That step is larger
    // than the 2500-byte buffers, so the ranges never overlap.
    static constexpr ULONGLONG kTxDevBase = 0x10000;

    void SetUp() override
    {
        PlatformTest::SetUp();
        ad = zeroed<MP_ADAPTER>();
        hw = zeroed<wyn_hw_device>();
        osb = zeroed<wyn_hw_os_block>();
        // The handle must be set before make_send and make_receive, which pass it to the NDIS pool
        // allocations.
        ad->MiniportAdapterHandle = &ndis_handle_;
        osb->AdapterHandle = ad->MiniportAdapterHandle;
        osb->Adapter = ad;
        hw->os_block = osb;
        ad->HwDevice = hw;
        make_send();
        make_receive();
        // Taken last, so the fixture's own buffers and pools are already counted and a test can
        // compare later totals with it.
        baseline_ = plat_mem_outstanding();
    }

    void TearDown() override
    {
        // These run even when a test never called build_usb_pools, so freeing a pool that is still
        // in its zeroed state has to be harmless.
        MpFreeWbufPool7(ad);
        MpFreeWbufPool8(ad);
        MpFreeWbufPool9(ad);
        free_receive();
        free_send();
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list. The checks come after both free steps, since anything still allocated
        // before them would count as live.
        EXPECT_TRUE(plat_nbl_misuses().empty()) << plat_nbl_misuses().front();
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.nbls + live.nbs + live.mdls + live.lookaside_records, 0);
        PlatformTest::TearDown();
        ::operator delete(ad);
        ::operator delete(hw);
        ::operator delete(osb);
    }

    void build_usb_pools()
    {
        // A failed ASSERT_EQ returns from this helper only; the calling test goes on unless it
        // checks HasFatalFailure. TearDown still frees the pools that were built.
        ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
        ASSERT_EQ(MpAllocWbufPool8(ad), STATUS_SUCCESS);
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    }

    // Frees every receive context on the free list.
    void drain_contexts()
    {
        while (PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&ad->RxFreeContextList,
                                                                  &ad->RxFreeContextLock)) {
            MpFreeRxContext(ad, MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
            // A context on the free list is counted as free and as live, so both counters drop
            // with it. Contexts that are not on the list stay in the live count.
            InterlockedDecrement(&ad->RxFreeContexts);
            InterlockedDecrement(&ad->RxLiveContexts);
        }
    }

    static ULONG list_length(LIST_ENTRY *head)
    {
        ULONG n = 0;
        // The list is circular and the head is not an entry, so an empty list, whose head points
        // to itself, gives 0. No lock is taken; nothing may change the list during the walk.
        for (LIST_ENTRY *e = head->Flink; e != head; e = e->Flink)
            ++n;
        return n;
    }
    static ULONG slist_length(const SINGLE_LIST_ENTRY *head)
    {
        ULONG n = 0;
        for (const SINGLE_LIST_ENTRY *e = head->Next; e; e = e->Next)
            ++n;
        return n;
    }

    // An "NDIS" send: a list from the test's own pool, one NET_BUFFER over
    // an MDL chain of the given sizes whose data starts `offset` bytes in.
    PNET_BUFFER_LIST ndis_send(std::vector<ULONG> mdl_sizes, ULONG offset, ULONG length)
    {
        // Give the list back with free_ndis_send before the test ends, because TearDown releases
        // source_.
        return source_.send(mdl_sizes, offset, length);
    }
    void free_ndis_send(PNET_BUFFER_LIST nbl) { test_nbl_source::free_send(nbl); }

    // Binds a free descriptor's type-0 buffer to an NDIS send, as the TX
    // thread does.
    wbuf *desc_frame(PNET_BUFFER_LIST nbl)
    {
        // Returns null once the kDescs descriptors are all taken, so a fifth call without a return
        // in between has no buffer to hand out.
        LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&ad->TxFreeDescList.Head, &ad->TxFreeDescList.Lock);
        if (!e)
            return nullptr;
        MP_TX_DESC *d = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        d->Nbl = nbl;
        // The flag is added to those already set, while Marks is overwritten, so marks from an
        // earlier use of the descriptor do not carry over.
        d->Flags |= MP_TX_DESC_FROM_NDIS;
        d->Marks = MP_TX_DESC_MARK_FRAME;
        wbuf *b = &d->Wbuf;
        b->data = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(nb->CurrentMdl, 0)) +
                  nb->CurrentMdlOffset;
        // DataOffset counts from the start of the MDL chain. For a send starting 20 bytes into its
        // first MDL, data is the mapping plus 20 and reserve falls back to the start of the
        // mapping, leaving 20 bytes of headroom.
        b->reserve = b->data - nb->DataOffset;
        // The length field is 16 bits wide, so a test's frame must not exceed 65535 bytes.
        b->pkt_len = static_cast<USHORT>(nb->DataLength);
        return b;
    }

    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *hw = nullptr;
    wyn_hw_os_block *osb = nullptr;
    MP_TX_DESC *descs = nullptr;
    MP_TX_BUFFER *txbufs = nullptr;
    size_t baseline_ = 0;

private:
    void make_send()
    {
        NdisInitializeNPagedLookasideList(&ad->TxPushExtLookaside, nullptr, nullptr, 0,
                                          sizeof(MP_TX_EXT), POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->TxTailLookaside, nullptr, nullptr, 0,
                                          WBUF_TX_TAIL_SIZE, POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->TxCoalesceLookaside, nullptr, nullptr, 0,
                                          MP_TX_COALESCE_SIZE, POOL_TAG("WynM"), 0);
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
        // Lists from this pool come with a NET_BUFFER already attached. The receive side leaves
        // the flag at zero and has a separate NET_BUFFER pool instead.
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = POOL_TAG("Tnyw");
        ad->TxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &p);
        // Both list heads must be set up before the loops below, because InsertTailList follows
        // the head's links and zeroed ones would be null.
        MpInitListLock(&ad->TxFreeDescList);
        MpInitListLock(&ad->TxBufferList);
        descs = zeroed_array<MP_TX_DESC>(kDescs);
        for (ULONG i = 0; i < kDescs; ++i) {
            descs[i].Adapter = ad;
            // The last argument ties the buffer to its own descriptor; the transmit records below
            // do the same with r.
            wbuf_init(&descs[i].Wbuf, WBUF_TX_DESC, MP_TX_DESC_BUFFER, &descs[i]);
            InsertTailList(&ad->TxFreeDescList.Head, &descs[i].Link);
        }
        txbufs = zeroed_array<MP_TX_BUFFER>(kTxBufs);
        for (ULONG i = 0; i < kTxBufs; ++i) {
            MP_TX_BUFFER *r = &txbufs[i];
            r->Adapter = ad;
            r->Buffer = static_cast<UCHAR *>(
                NdisAllocateMemoryWithTagPriority(nullptr, kTxBufSize, POOL_TAG("WHmt"), NormalPoolPriority));
            r->BufferSize = kTxBufSize;
            r->DeviceAddress = kTxDevBase + i * 0x1000;
            wbuf_init(&r->Wbuf, WBUF_TX, kTxBufSize, r);
            InsertTailList(&ad->TxBufferList.Head, &r->Link);
        }
    }

    void free_send()
    {
        // Walks the array and not the list, so a buffer is freed even if its record was taken off
        // TxBufferList. The buffers go first because their pointers are stored in the records.
        for (ULONG i = 0; i < kTxBufs; ++i)
            NdisFreeMemory(txbufs[i].Buffer, kTxBufSize, 0);
        ::operator delete(txbufs);
        ::operator delete(descs);
        NdisDeleteNPagedLookasideList(&ad->TxPushExtLookaside);
        NdisDeleteNPagedLookasideList(&ad->TxTailLookaside);
        NdisDeleteNPagedLookasideList(&ad->TxCoalesceLookaside);
        NdisFreeNetBufferListPool(ad->TxNblPool);
        source_.release();
    }

    void make_receive()
    {
        NdisInitializeNPagedLookasideList(&ad->RxContextLookaside, nullptr, nullptr, 0,
                                          sizeof(MP_RX_CONTEXT), POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->RxCopyLookaside, nullptr, nullptr, 0,
                                          sizeof(MP_RX_COPY_BUFFER), POOL_TAG("WynM"), 0);
        NdisInitializeNPagedLookasideList(&ad->RxDataLookaside, nullptr, nullptr, 0, MP_RX_DATA_SIZE,
                                          POOL_TAG("WHar"), 0);
        NET_BUFFER_LIST_POOL_PARAMETERS lp{};
        lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
        lp.PoolTag = POOL_TAG("Wyna");
        ad->RxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &lp);
        NET_BUFFER_POOL_PARAMETERS bp{};
        bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
        bp.PoolTag = POOL_TAG("Wynb");
        ad->RxNbPool = NdisAllocateNetBufferPool(ad->MiniportAdapterHandle, &bp);
        // drain_contexts pops under this lock, so it must be ready even for a test that makes no
        // context.
        NdisAllocateSpinLock(&ad->RxFreeContextLock);
    }

    void free_receive()
    {
        // Contexts are freed while the lookaside lists and pools of the receive side still exist;
        // those are torn down only afterwards.
        drain_contexts();
        NdisDeleteNPagedLookasideList(&ad->RxContextLookaside);
        NdisDeleteNPagedLookasideList(&ad->RxCopyLookaside);
        NdisDeleteNPagedLookasideList(&ad->RxDataLookaside);
        NdisFreeNetBufferListPool(ad->RxNblPool);
        NdisFreeNetBufferPool(ad->RxNbPool);
    }

    template <typename T> static T *zeroed_array(ULONG n)
    {
        // No constructor runs, so T must be usable as plain zero bytes. The memory comes from
        // ::operator new and must go back through ::operator delete, as free_send does, not
        // through delete[].
        void *p = ::operator new(sizeof(T) * n);
        std::memset(p, 0, sizeof(T) * n);
        return static_cast<T *>(p);
    }

    // Only the address matters: it gives the adapter a non-null handle unique to this fixture
    // object.
    int ndis_handle_ = 0;
    test_nbl_source source_;
};
