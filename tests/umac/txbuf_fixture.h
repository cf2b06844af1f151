// Transmit-buffer records on the adapter of an OS block, so that frames the
// upper MAC builds are allocated as the driver allocates them.
#pragma once
#include <cstdlib>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// Puts a zeroed adapter under an OS block and links a fixed set of records, each with its own
// 2500-byte buffer, into that adapter's list. The constructor publishes the adapter once the list
// is full, and the destructor clears the pointer before it frees the buffers. The OS block must
// outlive the object.
struct umac_tx_buffers {
    static constexpr ULONG BUF_SIZE = 2500;
    wyn_hw_os_block *osb;
    MP_ADAPTER *adapter;
    std::vector<MP_TX_BUFFER> recs;

    explicit umac_tx_buffers(wyn_hw_os_block *block, size_t count = 4) : osb(block), recs(count)
    {
        adapter = static_cast<MP_ADAPTER *>(::operator new(sizeof(MP_ADAPTER)));
        std::memset(static_cast<void *>(adapter), 0, sizeof *adapter);
        MpInitListLock(&adapter->TxBufferList);
        // The list links and the wbufs hold addresses of elements of recs, so the vector must not
        // be resized after this.
        for (auto &r : recs) {
            r = MP_TX_BUFFER{};
            r.Adapter = adapter;
            r.Buffer = static_cast<UCHAR *>(std::malloc(BUF_SIZE));
            r.BufferSize = BUF_SIZE;
            wbuf_init(&r.Wbuf, WBUF_TX, BUF_SIZE, &r);
            InsertTailList(&adapter->TxBufferList.Head, &r.Link);
        }
        osb->Adapter = adapter;
    }
    ~umac_tx_buffers()
    {
        osb->Adapter = nullptr;
        for (auto &r : recs)
            std::free(r.Buffer);
        ::operator delete(adapter);
    }
    umac_tx_buffers(const umac_tx_buffers &) = delete;
    umac_tx_buffers &operator=(const umac_tx_buffers &) = delete;
};
