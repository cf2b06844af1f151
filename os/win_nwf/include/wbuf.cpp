// Network buffers: allocation by type, binding, reset, completion, copies
// and the NDIS-side helpers.
#include "os/win_nwf/include/wbuf.h"
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
// The capacity field has 16 bits, so callers must keep length within 0xFFFF, as wbuf_init does by
// clamping. A null start leaves end null too, which area_size reports as 0 bytes.
void set_area(wbuf *b, UCHAR *start, ULONG length)
{
    b->reserve = b->data = b->base = start;
    b->end = start ? start + length : nullptr;
    b->capacity = static_cast<USHORT>(length);
}

size_t area_size(const wbuf *b) { return b->base && b->end ? static_cast<size_t>(b->end - b->base) : 0; }

// Takes a record off the transmit list and places the data 164 bytes past the reserve point, so a
// 1500-byte frame needs 1664 bytes from there. The packet length is left for the caller to set.
wbuf *alloc_tx(MP_ADAPTER *adapter, ULONG type, ULONG length)
{
    MP_LOCKED_LIST *list = &adapter->TxBufferList;
    LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&list->Head, &list->Lock);
    if (!e)
        return nullptr;
    MP_TX_BUFFER *rec = MP_CONTAINING_RECORD(e, MP_TX_BUFFER, Link);
    wbuf *b = &rec->Wbuf;
    // The headroom and the requested frame must fit the record's buffer.
    if (!b->reserve || b->reserve < b->base || b->end < b->reserve ||
        static_cast<size_t>(b->end - b->reserve) < WBUF_TX_HEADROOM + static_cast<size_t>(length)) {
        // A record that is too small goes back on the list; otherwise each oversized request would
        // drain one from it.
        NdisInterlockedInsertHeadList(&list->Head, &rec->Link, &list->Lock);
        return nullptr;
    }
    b->data = b->reserve + WBUF_TX_HEADROOM;
    b->ops = wbuf_ops_of(type);
    // The reset leaves the status word, which a copy hands on to its source.
    b->status = 0;
    return b;
}

wbuf *alloc_mgmt(MP_ADAPTER *adapter, ULONG length)
{
    if (std::atomic_ref<LONG>(adapter->MgmtWbufStop).load()) {
        wyn_dprintf("%s_%d: Stop alloc wbuf\n", __func__, __LINE__);
        return nullptr;
    }
    MP_USB_WBUF_DESC *d = MpGetWbuf7(adapter);
    if (!d)
        return nullptr;
    wbuf *b = &d->Wbuf;
    if (area_size(b) < WBUF_USB_HEADROOM || length > area_size(b)) {
        MpPutWbuf7(adapter, d);
        return nullptr;
    }
    // The data pointer starts at the base with a packet length of 0; the reserve point 100 bytes
    // on is where setting the packet length will put it.
    b->data = b->base;
    b->reserve = b->data + WBUF_USB_HEADROOM;
    b->ops = wbuf_ops_of(WBUF_MGMT);
    b->capacity = static_cast<USHORT>(length);
    b->pkt_len = 0;
    // The allocation that brings the count to 39 still succeeds, but it raises the stop flag, and
    // calls after it are refused until the flag is cleared.
    if (InterlockedIncrement(&adapter->MgmtWbufOutstanding) == WBUF_MGMT_LIMIT)
        InterlockedExchange(&adapter->MgmtWbufStop, 1);
    return b;
}

wbuf *alloc_usb_rx(MP_ADAPTER *adapter, ULONG length)
{
    MP_USB_WBUF_DESC *d = MpGetWbuf8(adapter);
    if (!d)
        return nullptr;
    wbuf *b = &d->Wbuf;
    if (area_size(b) < WBUF_USB_RX_RESERVE || length > area_size(b)) {
        MpPutWbuf8(adapter, d);
        return nullptr;
    }
    b->data = b->base;
    b->reserve = b->data + WBUF_USB_RX_RESERVE;
    b->ops = wbuf_ops_of(WBUF_USB_RX);
    // Unlike a management buffer, this one counts as full from the start: its packet length is the
    // requested length.
    b->capacity = b->pkt_len = static_cast<USHORT>(length);
    // The length was written directly rather than through a length operation, so the MDL and
    // NET_BUFFER have to be brought in line here.
    wbuf_sync_ndis(b);
    return b;
}

// The first size test also keeps the subtraction in the second from wrapping. An area of 2048
// bytes, for example, takes frames of up to 1948.
wbuf *alloc_copy(MP_ADAPTER *adapter, ULONG length)
{
    MP_USB_WBUF_DESC *d = MpGetWbuf9(adapter);
    if (!d)
        return nullptr;
    wbuf *b = &d->Wbuf;
    // The frame sits after 100 bytes of headroom; the reserve point is 100
    // bytes further on.
    if (area_size(b) < 2 * WBUF_USB_HEADROOM || length > area_size(b) - WBUF_USB_HEADROOM) {
        MpPutWbuf9(adapter, d);
        return nullptr;
    }
    b->data = b->base + WBUF_USB_HEADROOM;
    b->reserve = b->data + WBUF_USB_HEADROOM;
    b->ops = wbuf_ops_of(WBUF_COPY);
    b->capacity = b->pkt_len = static_cast<USHORT>(length);
    // The reset leaves the status word and the TID: a frame dropped from
    // this buffer must not count the next one as a failed transfer, nor
    // may a frame that sets no TID of its own send the last one's.
    b->status = 0;
    b->tid = 0;
    return b;
}
} // namespace

wbuf *wbuf_alloc(MP_ADAPTER *adapter, PVOID osHandle, ULONG type, ULONG length)
{
    if (!adapter && osHandle)
        adapter = static_cast<wyn_hw_os_block *>(osHandle)->Adapter;
    // Lengths are kept in 16-bit fields: 0x10000 would be stored as 0, so it is refused instead of
    // cut.
    if (!adapter || length > 0xFFFF)
        return nullptr;
    switch (type) {
    case WBUF_TX:
    case WBUF_TX_2:
    case WBUF_TX_10:
        return alloc_tx(adapter, type, length);
    case WBUF_RX:
        return MpAllocRxBuffer(adapter, length);
    case WBUF_RX_COPY:
        return MpAllocRxCopyBuffer(adapter, length);
    case WBUF_COALESCE:
        return MpAllocCoalesceWbuf(adapter, length);
    case WBUF_MGMT:
        return alloc_mgmt(adapter, length);
    case WBUF_USB_RX:
        return alloc_usb_rx(adapter, length);
    case WBUF_COPY:
        return alloc_copy(adapter, length);
    // Descriptor frames end up here as well, since they are embedded in their descriptors and not
    // allocated.
    default:
        return nullptr;
    }
}

// Binds a buffer to the record that owns its bytes. The binding must be of the record type that
// belongs to the buffer type, because each case casts it without a check.
wbuf *wbuf_init(wbuf *b, ULONG type, ULONG length, PVOID binding)
{
    b->os_binding = binding;
    b->type = type;
    // A type outside the table falls back to the WBUF_NONE operations, so the lookup stays in
    // range.
    b->ops = wbuf_ops_of(type < WBUF_TYPE_COUNT ? type : WBUF_NONE);
    if (length > 0xFFFF)
        length = 0xFFFF;
    switch (type) {
    case WBUF_TX:
    case WBUF_TX_10:
        set_area(b, static_cast<MP_TX_BUFFER *>(binding)->Buffer, length);
        break;
    case WBUF_RX: {
        auto *rec = static_cast<MP_RX_BUFFER *>(binding);
        set_area(b, rec->DataBuffer, length);
        b->dev_addr = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rec->MdlVa));
        break;
    }
    case WBUF_RX_COPY:
        set_area(b, static_cast<MP_RX_COPY_BUFFER *>(binding)->DataBuffer, length);
        break;
    case WBUF_COALESCE:
        set_area(b, static_cast<UCHAR *>(static_cast<MP_TX_DESC *>(binding)->CoalesceBuffer), length);
        break;
    case WBUF_MGMT:
    case WBUF_USB_RX:
    case WBUF_COPY:
        set_area(b, static_cast<MP_USB_WBUF_DESC *>(binding)->Buffer, length);
        break;
    default:
        // No byte area of its own.
        b->base = b->end = nullptr;
        break;
    }
    return b;
}

// Acts on WBUF_TX and WBUF_RX by the type recorded at initialisation; for other types it does
// nothing.
void wbuf_release(PVOID, wbuf *b)
{
    if (b->type == WBUF_TX)
        wbuf_complete(b);
    else if (b->type == WBUF_RX)
        MpReleaseRxBuffer(static_cast<MP_RX_BUFFER *>(b->os_binding)->Adapter, b);
}

// Clears what belongs to one frame and keeps what belongs to the buffer: byte area, reserve point,
// type, operations and binding. The data pointer becomes null, so it must be set again before use.
wbuf *wbuf_reset_fields(wbuf *b)
{
    b->pkt_len = 0;
    b->data = nullptr;
    b->context = 0;
    // Only the pointer is dropped; a node reference the frame still carries has to be given back
    // before the reset.
    b->node = nullptr;
    b->src_frame = nullptr;
    b->mac_word = 0;
    b->frame_word[0] = b->frame_word[1] = 0;
    // The mask leaves bits 0x8 and 0x800 alone: flags of 0x2048 become 0x8.
    b->flags &= ~WBUF_RESET_FLAGS;
    return b;
}

// The source frame gets the copy's status and is completed first. The copy goes last because its
// status and link must be read before its own completion can recycle it.
void wbuf_complete_internal(wbuf *b)
{
    wbuf *src = b->src_frame;
    if (src) {
        src->status = b->status;
        src->ops->complete(src);
    }
    b->ops->complete(b);
}

void wbuf_complete(wbuf *b) { wbuf_complete_internal(b); }

wbuf *wbuf_copy_rx(MP_ADAPTER *adapter, PVOID osHandle, wbuf *frame)
{
    // A reassembled frame is a chain of fragments: the copy holds all of it.
    ULONG len = 0;
    for (const wbuf *b = frame; b; b = b->next)
        len += b->pkt_len;
    wbuf *copy = wbuf_alloc(adapter, osHandle, WBUF_RX_COPY, len);
    if (!copy)
        return nullptr;
    // The order matters: setting the packet length positions copy->data, which the copy then
    // writes to. Fragments of 1400, 1400 and 200 bytes must yield exactly 3000.
    if (wbuf_set_pktlen(copy, len) != 0 || wbuf_copydata(frame, 0, len, copy->data) != len) {
        wbuf_free(copy);
        return nullptr;
    }
    return copy;
}

wbuf *wbuf_copy_tx(MP_ADAPTER *adapter, PVOID osHandle, wbuf *frame)
{
    ULONG len = frame->pkt_len;
    wbuf *copy = wbuf_alloc(adapter, osHandle, WBUF_TX, len);
    if (!copy)
        return nullptr;
    if (wbuf_copydata(frame, 0, len, copy->data) != len) {
        wbuf_complete(copy);
        return nullptr;
    }
    copy->pkt_len = static_cast<USHORT>(len);
    // Linked only after the copy succeeded. The failure path above completes the copy, and a link
    // already in place would complete the caller's frame with it.
    copy->src_frame = frame;
    return copy;
}

wbuf *wyn_os_wbuf_alloc_rx(wyn_hw_os_block *osBlock, ULONG length)
{
    return osBlock ? wbuf_alloc(osBlock->Adapter, osBlock, WBUF_RX, length) : nullptr;
}

// ---- NDIS side -------------------------------------------------------------------------------
UCHAR *wbuf_map_offset(wbuf *frame, ULONG offset)
{
    PNET_BUFFER nb = wbuf_net_buffer(frame);
    if (!nb || offset >= nb->DataLength)
        return nullptr;
    PMDL mdl = nb->CurrentMdl;
    // Offsets count from the start of the current MDL. With a current offset of 10, a request for
    // 100 and a first MDL of 64 bytes, 110 becomes byte 46 of the second MDL. The returned pointer
    // is contiguous only up to the end of that MDL.
    ULONG off = nb->CurrentMdlOffset + offset;
    for (; mdl; mdl = mdl->Next) {
        auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority));
        if (!va)
            return nullptr;
        if (off < mdl->ByteCount)
            return va + off;
        off -= mdl->ByteCount;
    }
    return nullptr;
}

namespace {
ULONG ieee8021q(wbuf *frame)
{
    // The info slot holds the tag value itself in place of a pointer, hence the cast to an
    // integer. Frames without a buffer list read as 0.
    PNET_BUFFER_LIST nbl = wbuf_net_buffer_list(frame);
    return nbl ? static_cast<ULONG>(
                     reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo)))
               : 0;
}
} // namespace

ULONG wbuf_get_user_priority(wbuf *frame) { return ieee8021q(frame) & 0x7; }
// Bits 0-2 are the priority, bits 4-15 the VLAN and bits 16-19 the WMM value: 0x50645 gives
// priority 5, VLAN 100 and WMM 5.
ULONG wbuf_get_vlan_id(wbuf *frame) { return (ieee8021q(frame) >> 4) & 0xFFF; }
ULONG wbuf_get_wmm_info(wbuf *frame) { return (ieee8021q(frame) >> 16) & 0xF; }
// Stores nothing in the frame: it returns the low three bits of value moved to bit 16, so 6 gives
// 0x60000.
ULONG wbuf_set_wmm_info(wbuf *, ULONG value) { return (value & 7) << 16; }

int wbuf_trim_tail4(wbuf *frame)
{
    if ((frame->flags & WBUF_FLAG_TRIMMED4) || frame->pkt_len < 4)
        return -1;
    PNET_BUFFER nb = wbuf_net_buffer(frame);
    // Checked before anything is changed, so a refusal leaves the frame and its NDIS description
    // as they were.
    if (nb && (!nb->CurrentMdl || nb->CurrentMdl->ByteCount < 4))
        return -1;
    frame->pkt_len = static_cast<USHORT>(frame->pkt_len - 4);
    // The flag limits the trim to once and tells wbuf_untrim_tail4 that four bytes can be given
    // back.
    frame->flags |= WBUF_FLAG_TRIMMED4;
    if (nb) {
        nb->CurrentMdl->ByteCount -= 4;
        nb->DataLength = frame->pkt_len;
    }
    return 0;
}

// Returns the restored packet length, or 0 when nothing was restored. A frame of 104 bytes trimmed
// to 100 returns 104.
ULONG wbuf_untrim_tail4(wbuf *frame)
{
    if (!(frame->flags & WBUF_FLAG_TRIMMED4))
        return 0;
    // The four bytes must still be there: another operation may have moved
    // the frame since.
    if (frame->base && wbuf_tailroom(frame) < 4)
        return 0;
    PNET_BUFFER nb = wbuf_net_buffer(frame);
    if (nb && !nb->CurrentMdl)
        return 0;
    frame->pkt_len = static_cast<USHORT>(frame->pkt_len + 4);
    frame->flags &= ~WBUF_FLAG_TRIMMED4;
    // The MDL and the NET_BUFFER follow the packet length, undoing what the trim took from them.
    if (nb) {
        nb->CurrentMdl->ByteCount += 4;
        nb->DataLength = frame->pkt_len;
    }
    return frame->pkt_len;
}
