// The operation tables of the eleven buffer types and the families behind
// them. Every length change is checked against the byte area (or, for a
// descriptor frame, against the NET_BUFFER it wraps) before anything moves.
#include <algorithm>
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// Gives the address of the first frame byte in the current MDL, or null when the MDL cannot be
// mapped. Only the bytes up to the end of that MDL are contiguous from there.
UCHAR *MpGetNetBufferData(PNET_BUFFER nb)
{
    auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(nb->CurrentMdl, NormalPoolPriority));
    return va ? va + nb->CurrentMdlOffset : nullptr;
}

namespace {
// Declared ahead of its definition so that the type tests below can compare addresses within the
// table.
extern const wbuf_ops g_ops[WBUF_TYPE_COUNT];

// A buffer's type is told by which table entry its ops points at. A copy of a table held elsewhere
// would match no type, even with the same functions in it.
bool is(const wbuf *b, ULONG type) { return b->ops == &g_ops[type]; }
bool is_tx(const wbuf *b) { return is(b, WBUF_TX) || is(b, WBUF_TX_2) || is(b, WBUF_TX_10); }
bool is_desc(const wbuf *b) { return is(b, WBUF_TX_DESC); }

// ---- The byte area ------------------------------------------------------------------------
// The frame [data, data + pkt_len) lies inside [base, end).
bool span_ok(const wbuf *b)
{
    return b->data && b->base && b->end && b->data >= b->base && b->data <= b->end &&
           b->pkt_len <= static_cast<size_t>(b->end - b->data);
}

// Room before the frame, or 0 when the pointers are inconsistent. In an area of 2000 bytes with
// data at 100 and pkt_len 1500, headroom is 100 and tailroom 400.
ULONG flat_headroom(const wbuf *b) { return span_ok(b) ? static_cast<ULONG>(b->data - b->base) : 0; }
ULONG flat_tailroom(const wbuf *b)
{
    return span_ok(b) ? static_cast<ULONG>(b->end - b->data - b->pkt_len) : 0;
}

// ---- NDIS data of the receive, coalesce and USB receive frames -----------------------------
PMDL frame_mdl(wbuf *b)
{
    if (is(b, WBUF_RX))
        return static_cast<MP_RX_BUFFER *>(b->os_binding)->Mdl;
    if (is(b, WBUF_RX_COPY))
        return static_cast<MP_RX_COPY_BUFFER *>(b->os_binding)->Mdl;
    if (is(b, WBUF_COALESCE))
        return static_cast<MP_TX_DESC *>(b->os_binding)->CoalesceMdl;
    if (is(b, WBUF_USB_RX))
        return static_cast<MP_USB_WBUF_DESC *>(b->os_binding)->Mdl;
    return nullptr;
}

// The MDL describes exactly the frame; the NET_BUFFER starts at it.
void mirror(wbuf *b)
{
    PMDL mdl = frame_mdl(b);
    if (!mdl || !span_ok(b))
        return;
    mdl->MappedSystemVa = b->data;
    // StartVa stays put and the offset carries the whole distance, so StartVa + ByteOffset is
    // again the data pointer. With StartVa 0x1000 and data at 0x1040 the offset is 0x40.
    mdl->ByteOffset = static_cast<ULONG>(b->data - static_cast<UCHAR *>(mdl->StartVa));
    mdl->ByteCount = b->pkt_len;
    PNET_BUFFER nb = wbuf_net_buffer(b);
    // The NET_BUFFER is changed only while its chain starts with this frame's own MDL. Its offsets
    // become 0 because the MDL now begins exactly at the frame.
    if (nb && nb->MdlChain == mdl) {
        nb->CurrentMdl = mdl;
        nb->CurrentMdlOffset = 0;
        nb->DataOffset = 0;
        nb->DataLength = b->pkt_len;
    }
}

// Back to the state the pool or the receive path built: one MDL over the
// whole area and the NET_BUFFER over it.
void restore_ndis(wbuf *b)
{
    PMDL mdl = frame_mdl(b);
    if (!mdl || !b->base)
        return;
    auto a = reinterpret_cast<ULONG_PTR>(b->base);
    // Cuts off the MDLs of fragments that flat_join chained on; they belong to other buffers and
    // must not stay reachable once this one is reused.
    mdl->Next = nullptr;
    // An MDL holds its address as a page start and an offset into that page. With 4 KB pages, a
    // base of 0x12345678 splits into 0x12345000 and 0x678.
    mdl->StartVa = reinterpret_cast<PVOID>(a & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(a & (PAGE_SIZE - 1));
    mdl->MappedSystemVa = b->base;
    mdl->ByteCount = static_cast<ULONG>(b->end - b->base);
    PNET_BUFFER nb = wbuf_net_buffer(b);
    if (nb) {
        nb->Next = nullptr;
        nb->MdlChain = nb->CurrentMdl = mdl;
        nb->CurrentMdlOffset = 0;
        nb->DataOffset = 0;
        nb->DataLength = mdl->ByteCount;
    }
}

bool ndis_family(const wbuf *b)
{
    return is(b, WBUF_RX) || is(b, WBUF_RX_COPY) || is(b, WBUF_COALESCE) || is(b, WBUF_USB_RX);
}
// USB containers and the NDIS-backed frames keep the capacity in step.
bool capacity_follows(const wbuf *b) { return !is_tx(b); }

// ---- Common arithmetic ---------------------------------------------------------------------------
int flat_set_pktlen(wbuf *b, ULONG len)
{
    if (!b->reserve || !b->base || b->reserve < b->base || b->reserve > b->end ||
        len > static_cast<size_t>(b->end - b->reserve) || len > 0xFFFF)
        return -1;
    b->data = b->reserve;
    b->pkt_len = static_cast<USHORT>(len);
    if (capacity_follows(b))
        b->capacity = static_cast<USHORT>(len);
    if (ndis_family(b))
        mirror(b);
    return 0;
}

// Grows the frame to the front by n bytes and returns the new start, whose bytes the caller must
// fill. Headroom is tested first, which bounds n before it is added to pkt_len.
UCHAR *flat_push(wbuf *b, ULONG n)
{
    if (!span_ok(b) || n > flat_headroom(b) || b->pkt_len + n > 0xFFFF)
        return nullptr;
    b->data -= n;
    b->pkt_len = static_cast<USHORT>(b->pkt_len + n);
    if (ndis_family(b))
        mirror(b);
    return b->data;
}

UCHAR *flat_pull(wbuf *b, ULONG n)
{
    if (!span_ok(b) || n > b->pkt_len)
        return nullptr;
    b->data += n;
    b->pkt_len = static_cast<USHORT>(b->pkt_len - n);
    // Capacity stops at 0 instead of wrapping around: with capacity 10, a pull of 14 leaves 0.
    if (capacity_follows(b))
        b->capacity = static_cast<USHORT>(n > b->capacity ? 0 : b->capacity - n);
    if (ndis_family(b))
        mirror(b);
    return b->data;
}

// Grows the frame at its end and returns the address of the first added byte, not the frame's
// start. The tail is worked out before pkt_len changes, as it would otherwise point past the new
// bytes.
UCHAR *flat_put(wbuf *b, ULONG n)
{
    if (!span_ok(b) || n > flat_tailroom(b) || b->pkt_len + n > 0xFFFF)
        return nullptr;
    UCHAR *tail = b->data + b->pkt_len;
    b->pkt_len = static_cast<USHORT>(b->pkt_len + n);
    if (ndis_family(b))
        mirror(b);
    return tail;
}

// Takes n bytes off the end. Unlike flat_pull it leaves capacity as it is.
int flat_trim(wbuf *b, ULONG n)
{
    if (!span_ok(b) || n > b->pkt_len)
        return -1;
    b->pkt_len = static_cast<USHORT>(b->pkt_len - n);
    if (ndis_family(b))
        mirror(b);
    return 0;
}

bool in_chain(const wbuf *head, const wbuf *x)
{
    for (const wbuf *p = head; p; p = p->next)
        if (p == x)
            return true;
    return false;
}

// Appends frag, with any fragments already behind it, to the end of b's chain. It returns -1
// without having changed either chain.
int flat_join(wbuf *b, wbuf *frag)
{
    // Looks both ways: frag may already be in b's chain, or b may be reachable from frag. Linking
    // in either case would close a loop, and the walks over next would not end.
    if (!frag || in_chain(b, frag) || in_chain(frag, b))
        return -1;
    wbuf *last = b;
    while (last->next)
        last = last->next;
    if (ndis_family(b)) {
        // The fragment's bytes follow in the NDIS data too.
        PMDL first = frame_mdl(b);
        PMDL fmdl = ndis_family(frag) ? frame_mdl(frag) : nullptr;
        // An NDIS-backed head accepts only fragments that have an MDL, since the wbuf chain and
        // the MDL chain must list the same pieces. The test comes before anything is linked.
        if (!first || !fmdl)
            return -1;
        while (first->Next)
            first = first->Next;
        first->Next = fmdl;
    }
    last->next = frag;
    return 0;
}

// Copies across the fragments and returns the count, which is short when the chain ends early or a
// fragment's pointers are inconsistent. With fragments of 100 and 200 bytes, offset 120 and length
// 50, the first is passed over and bytes 20 to 69 of the second are copied.
ULONG flat_copy_out(wbuf *b, ULONG offset, ULONG len, PVOID dst)
{
    auto *out = static_cast<UCHAR *>(dst);
    ULONG copied = 0;
    for (; b && copied < len; b = b->next) {
        if (!span_ok(b))
            break;
        if (offset >= b->pkt_len) {
            offset -= b->pkt_len;
            continue;
        }
        ULONG n = std::min<ULONG>(len - copied, b->pkt_len - offset);
        std::memcpy(out + copied, b->data + offset, n);
        copied += n;
        offset = 0;
    }
    return copied;
}

// USB containers and most frames: the data pointer stands for the device
// address; a type-3 buffer keeps the one its receive buffer gave it.
NTSTATUS flat_map(PVOID, wbuf *b)
{
    if (!is(b, WBUF_RX))
        b->dev_addr = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->data));
    return STATUS_SUCCESS;
}
void no_unmap(PVOID, wbuf *) {}
void no_op(wbuf *) {}

// ---- USB frame containers (types 7, 8, 9) ----------------------------------------------------------
MP_USB_WBUF_DESC *container(wbuf *b) { return static_cast<MP_USB_WBUF_DESC *>(b->os_binding); }

// Moves both the data pointer and the reserve point back to the start of the area, so the next
// user of the container gets all of it.
void usb_reset(wbuf *b)
{
    wbuf_reset_fields(b);
    b->next = nullptr;
    b->data = b->reserve = b->base;
}

void mgmt_free(wbuf *b)
{
    MP_USB_WBUF_DESC *d = container(b);
    MP_ADAPTER *adapter = d->Adapter;
    usb_reset(b);
    // InterlockedDecrement returns the new count, so the stop is lifted by the free that brings
    // the number outstanding to one below WBUF_MGMT_LIMIT, and by those after it while it stays
    // below.
    if (InterlockedDecrement(&adapter->MgmtWbufOutstanding) < WBUF_MGMT_LIMIT)
        InterlockedExchange(&adapter->MgmtWbufStop, 0);
    // The container is handed back last; from then on it may have a new owner, so neither b nor d
    // may be used here.
    MpPutWbuf7(adapter, d);
}

void copy_free(wbuf *b)
{
    MP_USB_WBUF_DESC *d = container(b);
    MP_ADAPTER *adapter = d->Adapter;
    // The counter is picked from the status before usb_reset clears the buffer's fields for reuse.
    ULONGLONG &counter =
        (b->status & WBUF_STATUS_USB_FAILED) ? adapter->UsbTxFailCount : adapter->UsbTxOkCount;
    // Completions may run on several processors at once, so a plain increment of the shared
    // counter could lose counts.
    std::atomic_ref<ULONGLONG>(counter).fetch_add(1);
    usb_reset(b);
    MpPutWbuf9(adapter, d);
}

// Frees a chain: buffers of this family one way, any other buffer through
// its own free.
template <void (*one)(wbuf *)> void free_chain(wbuf *b, ULONG type)
{
    while (b) {
        // The link is read before the buffer is freed, since its memory or ownership may be gone
        // afterwards. Clearing next makes the free of a buffer from another family handle that
        // buffer alone, while this loop goes on with the rest.
        wbuf *next = b->next;
        b->next = nullptr;
        if (is(b, type))
            one(b);
        else
            b->ops->free(b);
        b = next;
    }
}

// The NDIS data is put back over the whole area before the container returns to its pool, so the
// next receive does not inherit a shortened MDL.
void usb_rx_one(wbuf *b)
{
    restore_ndis(b);
    usb_reset(b);
    MP_USB_WBUF_DESC *d = container(b);
    MpPutWbuf8(d->Adapter, d);
}
void usb_rx_free(wbuf *b) { free_chain<usb_rx_one>(b, WBUF_USB_RX); }

// ---- Receive buffers (types 3 and 4) ---------------------------------------------------------------
void rx_one(wbuf *b)
{
    auto *rec = static_cast<MP_RX_BUFFER *>(b->os_binding);
    restore_ndis(b);
    wbuf_reset_fields(b);
    wyn_hw_rx_requeue(rec->Adapter->HwDevice, b);
}
void rx_free(wbuf *b) { free_chain<rx_one>(b, WBUF_RX); }

// No fields are reset here, because the release frees the record that contains the wbuf.
void rx_copy_one(wbuf *b)
{
    auto *rec = static_cast<MP_RX_COPY_BUFFER *>(b->os_binding);
    MpReleaseRxCopyBuffer(rec->Adapter, b);
}
void rx_copy_free(wbuf *b) { free_chain<rx_copy_one>(b, WBUF_RX_COPY); }

// ---- Coalesce buffers (type 5) -----------------------------------------------------------------------
void coalesce_free(wbuf *b)
{
    auto *desc = static_cast<MP_TX_DESC *>(b->os_binding);
    wbuf_reset_fields(b);
    b->next = nullptr;
    MpFreeCoalesceDescriptor(desc->Adapter, b);
}

// ---- Transmit-buffer records (types 1, 2, 10) ------------------------------------------------------------
void tx_free(wbuf *b)
{
    auto *rec = static_cast<MP_TX_BUFFER *>(b->os_binding);
    MP_ADAPTER *adapter = rec->Adapter;
    wbuf_reset_fields(b);
    b->next = nullptr;
    // Joining the list comes last, since another thread can take the record as soon as the lock is
    // released.
    NdisInterlockedInsertTailList(&adapter->TxBufferList.Head, &rec->Link, &adapter->TxBufferList.Lock);
}

// The record's DeviceAddress stands for the reserve point, so the frame's address is that plus the
// distance of data from reserve. With DeviceAddress 0x100000 and data 32 bytes on, the result is
// 0x100020. A frame pushed to before the reserve point is refused.
bool tx_device_address(wbuf *b, ULONGLONG *addr)
{
    auto *rec = static_cast<MP_TX_BUFFER *>(b->os_binding);
    if (!span_ok(b) || !b->reserve || b->data < b->reserve)
        return false;
    *addr = rec->DeviceAddress + static_cast<ULONGLONG>(b->data - b->reserve);
    b->dev_addr = static_cast<ULONG>(*addr);
    return true;
}

// Hands the frame as one element straight to the lower MAC's per-frame send.
NTSTATUS tx_map(PVOID, wbuf *b)
{
    ULONGLONG addr;
    if (!tx_device_address(b, &addr))
        return STATUS_INVALID_PARAMETER;
    auto *rec = static_cast<MP_TX_BUFFER *>(b->os_binding);
    wyn_hw_device *dev = rec->Adapter->HwDevice;
    // The device or its lower MAC may not be attached; the frame is then refused and stays with
    // the caller.
    if (!dev || !dev->sc_dev)
        return STATUS_UNSUCCESSFUL;
    SCATTER_GATHER_ELEMENT el{};
    el.Address.QuadPart = static_cast<LONGLONG>(addr);
    el.Length = b->pkt_len;
    return wyn_os_tx_dispatch_raised(dev->sc_dev, b, &el, 1, b->cb);
}

// Only works out and stores the device address; unlike tx_map it sends nothing.
NTSTATUS tx_beacon_map(PVOID, wbuf *b)
{
    ULONGLONG addr;
    return tx_device_address(b, &addr) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---- Descriptor frames (type 0) --------------------------------------------------------------------------
MP_TX_DESC *desc_of(wbuf *b) { return static_cast<MP_TX_DESC *>(b->os_binding); }

// Null when no list is attached to the descriptor, which the callers take as having no frame to
// work on. Coalesce buffers use it too, as their binding is also an MP_TX_DESC.
PNET_BUFFER desc_nb(wbuf *b)
{
    MP_TX_DESC *d = desc_of(b);
    return d && d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
}

// The record is created at the first change to a frame and found again through MiniportReserved[0]
// later, so an unchanged frame costs no allocation. Callers must get it before they alter the
// NET_BUFFER; without it desc_restore_nb could not undo the change.
MP_TX_EXT *desc_ext(wbuf *b, PNET_BUFFER nb)
{
    auto *ext = static_cast<MP_TX_EXT *>(nb->MiniportReserved[0]);
    if (ext)
        return ext;
    ext = static_cast<MP_TX_EXT *>(
        NdisAllocateFromNPagedLookasideList(&desc_of(b)->Adapter->TxPushExtLookaside));
    if (ext) {
        std::memset(ext, 0, sizeof(*ext));
        nb->MiniportReserved[0] = ext;
    }
    return ext;
}

// Counts the whole chain, including the bytes in front of the frame's data. desc_put therefore
// compares it with DataOffset + DataLength and not with DataLength alone.
ULONG chain_bytes(PMDL mdl)
{
    ULONG n = 0;
    for (; mdl; mdl = mdl->Next)
        n += mdl->ByteCount;
    return n;
}

// Backfill before the data in the current MDL: what a push may use
// without the bytes becoming discontiguous.
ULONG desc_headroom(wbuf *b)
{
    PNET_BUFFER nb = desc_nb(b);
    return nb && b->data && nb->CurrentMdl ? nb->CurrentMdlOffset : 0;
}

// Room behind the frame in the current MDL, or 0 if the frame runs on into further MDLs. desc_put
// does not draw on this room; it attaches a buffer of its own.
ULONG desc_tailroom(wbuf *b)
{
    PNET_BUFFER nb = desc_nb(b);
    if (!nb || !b->data || !nb->CurrentMdl)
        return 0;
    ULONG used = nb->CurrentMdlOffset + b->pkt_len;
    return used <= nb->CurrentMdl->ByteCount ? nb->CurrentMdl->ByteCount - used : 0;
}

// The frame's length follows push, pull, put and trim; its bytes belong
// to NDIS, so there is no reserve point to reset it to.
int desc_set_pktlen(wbuf *, ULONG) { return -1; }

UCHAR *desc_push(wbuf *b, ULONG n)
{
    PNET_BUFFER nb = desc_nb(b);
    if (!nb || n > desc_headroom(b) || b->pkt_len + n > 0xFFFF)
        return nullptr;
    MP_TX_EXT *ext = desc_ext(b, nb);
    // As n is at most the offset into the current MDL, the start only moves back within that MDL.
    // This is why b->data can simply be lowered by n afterwards.
    if (!ext || NdisRetreatNetBufferDataStart(nb, n, 0, nullptr) != NDIS_STATUS_SUCCESS)
        return nullptr;
    ext->PushDelta += static_cast<LONG>(n);
    b->data -= n;
    b->pkt_len = static_cast<USHORT>(b->pkt_len + n);
    return b->data;
}

UCHAR *desc_pull(wbuf *b, ULONG n)
{
    PNET_BUFFER nb = desc_nb(b);
    if (!nb || !b->data || n > b->pkt_len || n > nb->DataLength)
        return nullptr;
    MP_TX_EXT *ext = desc_ext(b, nb);
    if (!ext)
        return nullptr;
    NdisAdvanceNetBufferDataStart(nb, n, FALSE, nullptr);
    // The advance may have crossed into a later MDL, which need not be adjacent in memory, so the
    // pointer is fetched anew instead of adding n to the old one.
    UCHAR *data = MpGetNetBufferData(nb);
    if (!data) {
        // The new start cannot be mapped, so the advance is taken back. PushDelta, data and
        // pkt_len have not been touched, and the frame is as it was.
        NdisRetreatNetBufferDataStart(nb, n, 0, nullptr);
        return nullptr;
    }
    ext->PushDelta -= static_cast<LONG>(n);
    b->data = data;
    b->pkt_len = static_cast<USHORT>(b->pkt_len - n);
    return b->data;
}

// Appends up to 8 bytes in a tail buffer of their own, chained after the
// frame's last MDL; the frame must end where its MDL chain ends.
UCHAR *desc_put(wbuf *b, ULONG n)
{
    PNET_BUFFER nb = desc_nb(b);
    if (!nb || !b->data || n == 0 || n > WBUF_TX_TAIL_SIZE || b->pkt_len + n > 0xFFFF ||
        nb->DataOffset + nb->DataLength != chain_bytes(nb->MdlChain))
        return nullptr;
    MP_TX_EXT *ext = desc_ext(b, nb);
    // One record can describe one tail only, so a second put on the same frame fails. A put after
    // a trim fails as well, at the length test above: trimming 4 bytes leaves the chain at least 4
    // bytes longer than the data.
    if (!ext || ext->TailMdl)
        return nullptr;
    MP_ADAPTER *adapter = desc_of(b)->Adapter;
    auto *tail = static_cast<UCHAR *>(NdisAllocateFromNPagedLookasideList(&adapter->TxTailLookaside));
    if (!tail)
        return nullptr;
    PMDL mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, tail, n);
    if (!mdl) {
        NdisFreeToNPagedLookasideList(&adapter->TxTailLookaside, tail);
        return nullptr;
    }
    PMDL last = nb->MdlChain;
    if (last) {
        while (last->Next)
            last = last->Next;
        last->Next = mdl;
    } else {
        nb->MdlChain = nb->CurrentMdl = mdl;
    }
    // NDIS now counts the tail as frame data. The caller writes its bytes through the returned
    // pointer, which is not contiguous with the frame's earlier bytes.
    nb->DataLength += n;
    ext->TailMdl = mdl;
    ext->TailLength = n;
    b->pkt_len = static_cast<USHORT>(b->pkt_len + n);
    return tail;
}

// Only the length shrinks; the bytes and MDLs stay in place, so adding TrimmedLength back is
// enough to undo it.
int desc_trim(wbuf *b, ULONG n)
{
    PNET_BUFFER nb = desc_nb(b);
    if (!nb || !b->data || n > b->pkt_len || n > nb->DataLength)
        return -1;
    MP_TX_EXT *ext = desc_ext(b, nb);
    if (!ext)
        return -1;
    nb->DataLength -= n;
    ext->TrimmedLength += n;
    b->pkt_len = static_cast<USHORT>(b->pkt_len - n);
    return 0;
}

int desc_join(wbuf *, wbuf *) { return -1; }

ULONG desc_copy_out(wbuf *b, ULONG offset, ULONG len, PVOID dst)
{
    return MpCoalesceToBuffer(b, dst, offset, len);
}

// The whole descriptor goes to scatter-gather mapping, since the frame's bytes may be spread over
// several MDLs; compare tx_map, which has a single contiguous element.
NTSTATUS desc_map(PVOID, wbuf *b)
{
    MP_TX_DESC *d = desc_of(b);
    return MpMapDescriptorSg(d->Adapter, d);
}
NTSTATUS desc_beacon_map(PVOID, wbuf *) { return STATUS_NOT_SUPPORTED; }

// Gives NDIS its NET_BUFFER back as it came: tail MDL removed, trimmed
// bytes restored, data start moved back over what was pushed or pulled.
void desc_restore_nb(MP_ADAPTER *adapter, PNET_BUFFER nb)
{
    auto *ext = static_cast<MP_TX_EXT *>(nb->MiniportReserved[0]);
    if (!ext)
        return;
    // Trim is undone before the tail is taken off, so the sums work out in either mix. A frame of
    // 100 bytes with 8 put and 4 trimmed stands at 104; adding 4 gives 108, and removing the
    // tail's 8 gives 100.
    nb->DataLength += ext->TrimmedLength;
    if (ext->TailMdl) {
        nb->DataLength -= std::min(nb->DataLength, ext->TailLength);
        // The tail was the whole chain, so there is no MDL before it to unlink it from.
        if (nb->MdlChain == ext->TailMdl) {
            nb->MdlChain = nullptr;
        } else {
            for (PMDL m = nb->MdlChain; m; m = m->Next)
                if (m->Next == ext->TailMdl) {
                    m->Next = nullptr;
                    break;
                }
        }
        // The tail's address is known only through its MDL, so it must be read before the MDL is
        // freed.
        NdisFreeToNPagedLookasideList(&adapter->TxTailLookaside, MmGetMdlVirtualAddress(ext->TailMdl));
        NdisFreeMdl(ext->TailMdl);
        // A zero move re-places the current MDL, which may have been the tail.
        NdisRetreatNetBufferDataStart(nb, 0, 0, nullptr);
    }
    // PushDelta is the net of all pushes and pulls. After a push of 16 and a pull of 4 it is 12,
    // and the start advances by 12; after pulls alone it is negative, and the start moves back.
    if (ext->PushDelta > 0)
        NdisAdvanceNetBufferDataStart(nb, static_cast<ULONG>(ext->PushDelta), FALSE, nullptr);
    else if (ext->PushDelta < 0)
        NdisRetreatNetBufferDataStart(nb, static_cast<ULONG>(-ext->PushDelta), 0, nullptr);
    NdisFreeToNPagedLookasideList(&adapter->TxPushExtLookaside, ext);
    // With the word cleared, a second call for the same NET_BUFFER returns at once, and the next
    // change to it starts a new record.
    nb->MiniportReserved[0] = nullptr;
}

// Puts back whatever the upper layers changed in an attached NET_BUFFER, then returns the
// descriptor to the free list. It reports nothing to NDIS; desc_complete does that first.
void desc_free(wbuf *b)
{
    MP_TX_DESC *d = desc_of(b);
    PNET_BUFFER nb = desc_nb(b);
    if (nb)
        desc_restore_nb(d->Adapter, nb);
    wbuf_reset_fields(b);
    b->next = nullptr;
    NdisInterlockedInsertTailList(&d->Adapter->TxFreeDescList.Head, &d->Link,
                                  &d->Adapter->TxFreeDescList.Lock);
}

// The NET_BUFFER must be in its original shape before MpSendComplete, since the list may go back
// to its owner there. The descriptor is recycled only after that, because MpSendComplete still
// works from it.
void desc_complete(wbuf *b)
{
    MP_TX_DESC *d = desc_of(b);
    PNET_BUFFER nb = desc_nb(b);
    if (nb)
        desc_restore_nb(d->Adapter, nb);
    MpSendComplete(d->Adapter, d);
    desc_free(b);
}

// ---- Type 6: never handed out -----------------------------------------------------------------------------
int none_set_pktlen(wbuf *, ULONG) { return -1; }
UCHAR *none_move(wbuf *, ULONG) { return nullptr; }
int none_trim(wbuf *, ULONG) { return -1; }
ULONG none_copy(wbuf *, ULONG, ULONG, PVOID) { return 0; }
NTSTATUS none_map(PVOID, wbuf *) { return STATUS_NOT_SUPPORTED; }

// ---- The tables --------------------------------------------------------------------------------------------
constexpr wbuf_ops tx_table = {flat_set_pktlen, tx_free,   tx_free,   no_op,     no_unmap,
                               tx_map,          tx_beacon_map, flat_push, flat_pull, flat_put,
                               flat_trim,       flat_join, flat_copy_out};

// Rows are found by type number, and is() compares row addresses, so their order must match the
// WBUF_ constants. The entries are positional: a new member in wbuf_ops has to be added at the
// same place in each row and in tx_table. The second and third entries differ in row 0 only, where
// completing a frame does more than freeing it.
const wbuf_ops g_ops[WBUF_TYPE_COUNT] = {
    // 0: descriptor frames
    {desc_set_pktlen, desc_free, desc_complete, no_op, no_unmap, desc_map, desc_beacon_map,
     desc_push, desc_pull, desc_put, desc_trim, desc_join, desc_copy_out},
    // 1, 2: transmit-buffer records
    tx_table,
    tx_table,
    // 3: receive buffers
    {flat_set_pktlen, rx_free, rx_free, no_op, no_unmap, flat_map, flat_map, flat_push, flat_pull,
     flat_put, flat_trim, flat_join, flat_copy_out},
    // 4: receive copies
    {flat_set_pktlen, rx_copy_free, rx_copy_free, no_op, no_unmap, flat_map, flat_map, flat_push,
     flat_pull, flat_put, flat_trim, flat_join, flat_copy_out},
    // 5: coalesce buffers
    {flat_set_pktlen, coalesce_free, coalesce_free, no_op, no_unmap, flat_map, flat_map, flat_push,
     flat_pull, flat_put, flat_trim, flat_join, flat_copy_out},
    // 6: none
    {none_set_pktlen, no_op, no_op, no_op, no_unmap, none_map, none_map, none_move, none_move,
     none_move, none_trim, desc_join, none_copy},
    // 7: management containers
    {flat_set_pktlen, mgmt_free, mgmt_free, no_op, no_unmap, flat_map, flat_map, flat_push,
     flat_pull, flat_put, flat_trim, flat_join, flat_copy_out},
    // 8: USB receive containers
    {flat_set_pktlen, usb_rx_free, usb_rx_free, no_op, no_unmap, flat_map, flat_map, flat_push,
     flat_pull, flat_put, flat_trim, flat_join, flat_copy_out},
    // 9: copy containers
    {flat_set_pktlen, copy_free, copy_free, no_op, no_unmap, flat_map, flat_map, flat_push,
     flat_pull, flat_put, flat_trim, flat_join, flat_copy_out},
    // 10: transmit-buffer records
    tx_table,
};
} // namespace

// Null for a type number outside the table, which a caller must test before using the result.
const wbuf_ops *wbuf_ops_of(ULONG type) { return type < WBUF_TYPE_COUNT ? &g_ops[type] : nullptr; }

// Null also for types that have no NET_BUFFER at all: the transmit-buffer records and the
// management and copy containers. The order of the tests does not matter, as a buffer has one
// type.
PNET_BUFFER wbuf_net_buffer(wbuf *b)
{
    if (is_desc(b) || is(b, WBUF_COALESCE))
        return desc_nb(b);
    if (is(b, WBUF_RX))
        return static_cast<MP_RX_BUFFER *>(b->os_binding)->NetBuffer;
    if (is(b, WBUF_RX_COPY))
        return static_cast<MP_RX_COPY_BUFFER *>(b->os_binding)->NetBuffer;
    if (is(b, WBUF_USB_RX))
        return container(b)->NetBuffer;
    return nullptr;
}

// Only descriptor frames and coalesce buffers hold a list of their own. Receive frames give null
// here even though they have a NET_BUFFER.
PNET_BUFFER_LIST wbuf_net_buffer_list(wbuf *b)
{
    if (is_desc(b) || is(b, WBUF_COALESCE))
        return desc_of(b) ? desc_of(b)->Nbl : nullptr;
    return nullptr;
}

// Descriptor frames answer from their NET_BUFFER, all others from the byte area. The cast drops
// const only to reach the helper, which just reads.
ULONG wbuf_headroom(const wbuf *b)
{
    return is_desc(b) ? desc_headroom(const_cast<wbuf *>(b)) : flat_headroom(b);
}

ULONG wbuf_tailroom(const wbuf *b)
{
    return is_desc(b) ? desc_tailroom(const_cast<wbuf *>(b)) : flat_tailroom(b);
}

// For code that has set data or pkt_len directly instead of through the operations, which do this
// themselves. Types without NDIS data are left alone.
void wbuf_sync_ndis(wbuf *b)
{
    if (ndis_family(b))
        mirror(b);
}
