// The network buffer that carries every frame through the driver. Each
// buffer type has a constant operation table, so the MAC layers push, pull,
// extend, trim, map, copy and release frames without knowing whether the
// bytes live in an NDIS NET_BUFFER, a receive buffer of the miniport or a
// preallocated USB frame buffer.
#pragma once
#include "platform/ndis_nbl.h"

struct MP_ADAPTER;
struct wyn_hw_os_block;
struct wbuf;

// Buffer types.
enum : ULONG {
    WBUF_TX_DESC = 0,  // embedded in every transmit descriptor, wraps the NDIS frame
    WBUF_TX = 1,       // transmit frame built by the host (transmit-buffer list)
    WBUF_TX_2 = 2,     // transmit frame (same list)
    WBUF_RX = 3,       // received frame indicated to NDIS
    WBUF_RX_COPY = 4,  // received frame copy
    WBUF_COALESCE = 5, // flat copy of a multi-part send
    WBUF_NONE = 6,     // never allocated
    WBUF_MGMT = 7,     // management frame (USB type-7 pool)
    WBUF_USB_RX = 8,   // USB receive frame (USB type-8 pool)
    WBUF_COPY = 9,     // copy buffer (USB type-9 pool)
    WBUF_TX_10 = 10,   // transmit frame (transmit-buffer list)
    WBUF_TYPE_COUNT = 11,
};

// Flag bits.
constexpr ULONG WBUF_FLAG_AMSDU = 0x4;      // received A-MSDU
constexpr ULONG WBUF_FLAG_EAPOL = 0x40;
constexpr ULONG WBUF_FLAG_FORWARD = 0x400;  // frame for internal forwarding
constexpr ULONG WBUF_FLAG_TRIMMED4 = 0x2000; // four tail bytes trimmed
// The per-frame marks that every reset clears.
constexpr ULONG WBUF_RESET_FLAGS = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 |
                                   0x400 | 0x1000 | 0x2000;

// Status bits.
constexpr ULONG WBUF_STATUS_FAILED = 0x1;     // transmit descriptor frame failed
constexpr ULONG WBUF_STATUS_USB_FAILED = 0x2; // USB copy buffer failed

// Headroom reserved at allocation.
constexpr ULONG WBUF_TX_HEADROOM = 164;  // 64 + 100
constexpr ULONG WBUF_USB_HEADROOM = 100;
constexpr ULONG WBUF_USB_RX_RESERVE = 8;
// Management buffers outstanding at which allocation stops.
constexpr LONG WBUF_MGMT_LIMIT = 39;
// Room of the tail MDL that a descriptor frame may gain.
constexpr ULONG WBUF_TX_TAIL_SIZE = 8;

constexpr ULONG WBUF_CB_SIZE = 64;

// Operation slots, in table order. Lengths are checked against the byte
// area: an operation that would reach before its start or past its end is
// refused (null or -1) and changes nothing.
struct wbuf_ops {
    int (*set_pktlen)(wbuf *b, ULONG len);                          // 0
    void (*free)(wbuf *b);                                          // 1
    void (*complete)(wbuf *b);                                      // 2
    void (*unused)(wbuf *b);                                        // 3
    void (*dma_unmap)(PVOID osHandle, wbuf *b);                     // 4
    NTSTATUS (*dma_map)(PVOID osHandle, wbuf *b);                   // 5
    NTSTATUS (*beacon_map)(PVOID osHandle, wbuf *b);                // 6
    UCHAR *(*push)(wbuf *b, ULONG n);                               // 7: new data pointer
    UCHAR *(*pull)(wbuf *b, ULONG n);                               // 8: new data pointer
    UCHAR *(*put)(wbuf *b, ULONG n);                                // 9: the appended bytes
    int (*trim)(wbuf *b, ULONG n);                                  // 10
    int (*join)(wbuf *b, wbuf *frag);                               // 11
    ULONG (*copy_out)(wbuf *b, ULONG offset, ULONG len, PVOID dst); // 12: bytes copied
};

struct wbuf {
    wbuf *src_frame; // the frame this buffer copies; its completion follows ours
    wbuf *next;      // fragments, A-MSDU parts, completion chains
    const wbuf_ops *ops;
    UCHAR *reserve;  // where setting the packet length puts the data
    UCHAR *data;
    ULONG dev_addr;
    USHORT capacity;
    USHORT pkt_len;
    ULONG flags;
    ULONG mac_word;
    UCHAR tid;
    ULONG context;
    // The frame's node (the context word of the MAC layers; a pointer here),
    // holding one reference while the frame carries it.
    PVOID node;
    PVOID os_binding; // the record that owns the bytes
    ULONG type;
    ULONG status;
    ULONG frame_word[2];
    ULONG psq_age;    // lifetime on a node's power-save queue, delta-coded
    UCHAR *base;      // start of the byte area
    alignas(8) UCHAR cb[WBUF_CB_SIZE];
    UCHAR *end;       // one past the byte area
};

// ---- Allocation and life ----------------------------------------------------------------
// osHandle's second word is the adapter; adapter may be null to use it.
wbuf *wbuf_alloc(MP_ADAPTER *adapter, PVOID osHandle, ULONG type, ULONG length);
wbuf *wbuf_init(wbuf *b, ULONG type, ULONG length, PVOID binding);
void wbuf_release(PVOID osHandle, wbuf *b);
wbuf *wbuf_reset_fields(wbuf *b);
void wbuf_complete_internal(wbuf *b);
void wbuf_complete(wbuf *b);
wbuf *wbuf_copy_rx(MP_ADAPTER *adapter, PVOID osHandle, wbuf *frame);
wbuf *wbuf_copy_tx(MP_ADAPTER *adapter, PVOID osHandle, wbuf *frame);
const wbuf_ops *wbuf_ops_of(ULONG type);
// The receive-buffer allocation of the lower MAC: type 3 against the adapter.
wbuf *wyn_os_wbuf_alloc_rx(wyn_hw_os_block *osBlock, ULONG length);

// ---- NDIS side ---------------------------------------------------------------------------
// The NET_BUFFER that describes the frame, or null for types without one.
PNET_BUFFER wbuf_net_buffer(wbuf *b);
// The buffer list of a descriptor or coalesce frame, else null.
PNET_BUFFER_LIST wbuf_net_buffer_list(wbuf *b);
// Brings the MDL and NET_BUFFER of an NDIS-backed frame in line with its
// data and packet length (done by every length operation).
void wbuf_sync_ndis(wbuf *b);
UCHAR *wbuf_map_offset(wbuf *frame, ULONG offset);
ULONG wbuf_get_user_priority(wbuf *frame);
ULONG wbuf_get_vlan_id(wbuf *frame);
ULONG wbuf_get_wmm_info(wbuf *frame);
ULONG wbuf_set_wmm_info(wbuf *frame, ULONG value);
// 0, or -1 when fewer than 4 bytes are held or 4 are already trimmed.
int wbuf_trim_tail4(wbuf *frame);
ULONG wbuf_untrim_tail4(wbuf *frame);

// ---- Room ----------------------------------------------------------------------------------
// Bytes that a push may add before the data / a put after the frame.
ULONG wbuf_headroom(const wbuf *b);
ULONG wbuf_tailroom(const wbuf *b);

// ---- Accessors ------------------------------------------------------------------------------
inline USHORT wbuf_get_pktlen(const wbuf *b) { return b->pkt_len; }
inline UCHAR wbuf_get_tid(const wbuf *b) { return b->tid; }
inline void wbuf_set_context(wbuf *b, ULONG word) { b->context = word; }
inline UCHAR *wbuf_get_cb(wbuf *b) { return b->cb; }
inline int wbuf_mark_eapol(wbuf *b)
{
    b->flags |= WBUF_FLAG_EAPOL;
    return 1;
}
inline UCHAR *wbuf_header(const wbuf *b) { return b->data; }
inline USHORT wbuf_get_datalen(const wbuf *b) { return b->capacity; }

// ---- Slot wrappers --------------------------------------------------------------------------
inline int wbuf_set_pktlen(wbuf *b, ULONG len) { return b->ops->set_pktlen(b, len); }
inline int wbuf_ops_set_pktlen(wbuf *b, ULONG len) { return b->ops->set_pktlen(b, len); }
inline void wbuf_free(wbuf *b) { b->ops->free(b); }
inline void wbuf_free_via_ops(wbuf *b) { b->ops->free(b); }
inline NTSTATUS wbuf_dma_map(PVOID osHandle, wbuf *b) { return b->ops->dma_map(osHandle, b); }
inline NTSTATUS wbuf_ops_dma_map(PVOID osHandle, wbuf *b) { return b->ops->dma_map(osHandle, b); }
inline void wbuf_dma_unmap(PVOID osHandle, wbuf *b) { b->ops->dma_unmap(osHandle, b); }
inline void wbuf_ops_dma_unmap(PVOID osHandle, wbuf *b) { b->ops->dma_unmap(osHandle, b); }
inline NTSTATUS wbuf_dma_map_beacon(PVOID osHandle, wbuf *b)
{
    return b->ops->beacon_map(osHandle, b);
}
inline UCHAR *wbuf_push_via_ops(wbuf *b, ULONG n) { return b->ops->push(b, n); }
inline UCHAR *wbuf_pull(wbuf *b, ULONG n) { return b->ops->pull(b, n); }
inline UCHAR *wbuf_ops_pull(wbuf *b, ULONG n) { return b->ops->pull(b, n); }
inline UCHAR *wbuf_append(wbuf *b, ULONG n) { return b->ops->put(b, n); }
inline int wbuf_trim(wbuf *b, ULONG n) { return b->ops->trim(b, n); }
inline ULONG wbuf_copydata(wbuf *b, ULONG offset, ULONG len, PVOID dst)
{
    return b->ops->copy_out(b, offset, len, dst);
}
inline ULONG wbuf_copydata_crypto(wbuf *b, ULONG offset, ULONG len, PVOID dst)
{
    return wbuf_copydata(b, offset, len, dst);
}
