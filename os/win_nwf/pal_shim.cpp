// The PAL's operating-system shim: its operation table turns PAL requests
// into private OIDs on the AMP port and frames into sends there; the four
// adapter hooks turn OID completions, AMP port notifications, transmit
// completions and received frames back into PAL records and calls.
#include <openssl/crypto.h>
#include <cstdio>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/pal_main.h"

namespace {
constexpr ULONG SHIM_TAG = POOL_TAG("POsh");
constexpr ULONG FRAME_MAX = 1604;
constexpr ULONG DATA_SIZE = (FRAME_MAX + 7) & ~7u; // 1608
// The whole send record at host width (24 bytes on a 32-bit host).
constexpr USHORT CONTEXT_SIZE = (sizeof(pal_send_record) + 7) & ~7u;
// Upper bound on frames between slot_get_buffer and their completion. The pool does not grow after
// attach, so with 72 lists out the next request fails until one comes back.
constexpr int POOL_LISTS = 72;
constexpr NDIS_STATUS STATUS_POOL_NOT_READY = ntstatus(0xC0010008u);
// NDIS sets this bit when the receive lists stay the property of the driver that indicates them;
// PalShimReceive then must not hand them back.
constexpr ULONG RECEIVE_FLAG_RESOURCES = 0x2;

// issue() passes these numbers to MpAmpOidRequest and hook_oid_complete compares against two of
// them, so a value changed here must change on the miniport side as well.
enum : NDIS_OID {
    OID_CREATE_PORT = 0xFF800001,
    OID_DELETE_PORT = 0xFF800002,
    OID_LINK_SPEED = 0xFF800003,
    OID_CHANNEL_LIST = 0xFF800004,
    OID_START = 0xFF800005,
    OID_STOP = 0xFF800006,
    OID_CONNECT = 0xFF800007,
    OID_DISCONNECT = 0xFF800008,
    OID_PHY_TYPES = 0xFF800009,
    OID_SET_KEY = 0xFF80000A,
    OID_PEER_PARAM = 0xFF80000B,
    OID_RTS = 0xFF80000D,
    OID_REG_DOMAIN = 0xFF80000E,
    OID_RSN_IE = 0xFF80000F,
};

// An entry is either complete (data, MDL and list set) or wholly zero, because pool_create clears
// one whose allocation stops halfway. The next pointer belongs to the pool_list that holds the
// entry, so an entry can be on one list at a time.
struct pool_entry {
    pool_entry *next;
    PNET_BUFFER_LIST nbl;
    UCHAR *data; // the list's data area
    PMDL mdl;
};
// Singly linked queue with a tail pointer; head and tail are both null when it is empty. It has no
// lock of its own: the buffer slots hold pal_shim::lock around their changes.
struct pool_list {
    pool_entry *head;
    pool_entry *tail;
    USHORT count;
};

// State of one attached shim, reached through ctx->shim and freed by slot_shutdown. Two locks
// divide it: lock covers the pool's lists and initialised, done_lock covers the chain of waiting
// completions and done_queued. The code here never holds both at once.
struct pal_shim {
    pal_context *ctx;
    MP_ADAPTER *adapter;
    NDIS_HANDLE handle;
    // Both handlers are null until slots 22 and 23 store them, so the receive and completion paths
    // test them before the call.
    pal_rx_handler_t rx;
    pal_txc_handler_t txc;
    // Frame pool.
    NDIS_HANDLE nbl_pool;
    // Cleared under the lock as the first step of pool_destroy, so that the get and return slots
    // refuse before the entries are freed.
    UCHAR initialised;
    ULONG allocated;
    pool_entry entries[POOL_LISTS];
    pool_list free_list, in_use, set_aside;
    KSPIN_LOCK lock;
    UCHAR staging[DATA_SIZE];
    // Send completions waiting for passive level: the completion path may
    // run at raised IRQL, where the PAL core cannot be waited for. A work
    // item runs them (the worker, when there is no work item); each queued
    // run holds a reference, the shim one more until its shutdown.
    KSPIN_LOCK done_lock;
    // Lists chained through their own Next pointers. PalShimSendComplete appends a whole chain in
    // one step and take_completions removes everything in one step.
    PNET_BUFFER_LIST done_head, done_tail;
    NDIS_HANDLE done_item;
    // Set from the moment a run is queued until that run finds the chain empty. It keeps the one
    // work item from being queued again while it is still pending.
    UCHAR done_queued;
    LONG done_refs;
    KEVENT done_gone;
};

pal_shim *shim_of(pal_context *ctx) { return static_cast<pal_shim *>(ctx->shim); }

pal_context *pal_of(MP_ADAPTER *adapter) { return adapter ? static_cast<pal_context *>(adapter->PalContext) : nullptr; }

// The new entry becomes the tail, so its next is cleared before it is linked; a stale pointer
// would lead the walk in list_unlink into another list.
void list_add(pool_list *l, pool_entry *e)
{
    e->next = nullptr;
    if (l->tail)
        l->tail->next = e;
    else
        l->head = e;
    l->tail = e;
    ++l->count;
}

// Takes the oldest entry, or null from an empty list. When the last entry leaves, tail must be
// cleared too, or list_add would append behind a removed entry while head stayed null.
pool_entry *list_take(pool_list *l)
{
    pool_entry *e = l->head;
    if (!e)
        return nullptr;
    l->head = e->next;
    if (!l->head)
        l->tail = nullptr;
    --l->count;
    e->next = nullptr;
    return e;
}

// Linear search from the head, at most 72 steps. The result doubles as the ownership test of
// slot_return_buffer: an entry that is not on the list gives false, so a second return of the same
// buffer is refused.
bool list_unlink(pool_list *l, pool_entry *e)
{
    pool_entry *prev = nullptr;
    for (pool_entry *p = l->head; p; prev = p, p = p->next)
        if (p == e) {
            (prev ? prev->next : l->head) = p->next;
            // Removing the last entry moves tail back to its predecessor, which is null when the
            // entry was alone.
            if (l->tail == p)
                l->tail = prev;
            --l->count;
            p->next = nullptr;
            return true;
        }
    return false;
}

// Fills the free list with preallocated lists, so that taking a buffer later needs no allocation.
// An entry that cannot be built is skipped and the pool works with fewer lists; if the NDIS pool
// itself cannot be made, initialised stays 0 and slot_get_buffer refuses.
void pool_create(pal_shim *s)
{
    // Comes before the early return, because pool_destroy and the buffer slots take this lock even
    // when no pool was made.
    KeInitializeSpinLock(&s->lock);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header.Type = 0x80;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = 16;
    lp.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    // NdisAllocateNetBufferAndNetBufferList needs a pool with this flag set and a data size of
    // zero, which the zeroed structure supplies.
    lp.fAllocateNetBuffer = TRUE;
    lp.ContextSize = CONTEXT_SIZE;
    lp.PoolTag = SHIM_TAG;
    s->nbl_pool = NdisAllocateNetBufferListPool(s->handle, &lp);
    if (!s->nbl_pool)
        return;
    for (int i = 0; i < POOL_LISTS; ++i) {
        pool_entry &e = s->entries[i];
        // The data area: a frame is built backwards from its end.
        e.data = static_cast<UCHAR *>(
            qfw_os_mem_alloc_tracked(s->handle, DATA_SIZE, SHIM_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
        e.mdl = e.data ? NdisAllocateMdl(s->handle, e.data, DATA_SIZE) : nullptr;
        // Offset DATA_SIZE with length 0 makes an empty net buffer that sits at the very end of
        // its area. A later retreat by 100 bytes moves the offset from 1608 to 1508 and makes the
        // length 100.
        e.nbl = e.mdl ? NdisAllocateNetBufferAndNetBufferList(s->nbl_pool, CONTEXT_SIZE, 0, e.mdl, DATA_SIZE, 0)
                      : nullptr;
        if (!e.nbl) {
            if (e.mdl)
                NdisFreeMdl(e.mdl);
            if (e.data)
                qfw_os_mem_free_tracked(e.data);
            // A zeroed entry is passed over by pool_destroy, so the pieces freed just above are
            // not freed a second time.
            e = pool_entry{};
            continue;
        }
        ++s->allocated;
        list_add(&s->free_list, &e);
    }
    s->initialised = 1;
}

// A second call finds zeroed entries and a null pool handle and frees nothing. That happens when
// pal_os_ops_attach gives the pool up after a failed hook registration and slot_shutdown runs
// later.
void pool_destroy(pal_shim *s)
{
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    s->initialised = 0;
    KeReleaseSpinLock(&s->lock, irql);
    // Walks the array and not the lists, so entries still in use are freed as well; completions
    // must have stopped by now. Within an entry the list goes first, then the MDL it refers to,
    // then the memory the MDL describes.
    for (pool_entry &e : s->entries) {
        if (e.nbl)
            NdisFreeNetBufferList(e.nbl);
        if (e.mdl)
            NdisFreeMdl(e.mdl);
        if (e.data)
            qfw_os_mem_free_tracked(e.data);
        e = pool_entry{};
    }
    s->free_list = s->in_use = s->set_aside = pool_list{};
    // The NDIS pool goes last because the lists freed above were allocated from it.
    if (s->nbl_pool)
        NdisFreeNetBufferListPool(s->nbl_pool);
    s->nbl_pool = nullptr;
}

// ---- OID requests ----------------------------------------------------------------------------
// Issues a request to the miniport. Queries complete before the call
// returns and are freed here; a set or method that pends is freed by the
// completion hook, one that is answered at once is freed here. A pending
// or successful answer is success (0).
UCHAR issue(pal_context *ctx, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void *in, ULONG length, ULONG outLength,
            void *answer = nullptr)
{
    pal_shim *s = shim_of(ctx);
    if (!s || !s->adapter)
        return 1;
    auto *req = static_cast<NDIS_OID_REQUEST *>(qfw_os_mem_alloc_tracked(
        s->handle, sizeof(NDIS_OID_REQUEST), SHIM_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    // One buffer carries both the input and the answer, so it takes the larger size: port creation
    // has 4 bytes in and 16 out, and gets 16.
    const ULONG size = length > outLength ? length : outLength;
    auto *buf = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(s->handle, size ? size : 1, SHIM_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!req || !buf) {
        if (req)
            qfw_os_mem_free_tracked(req);
        if (buf)
            qfw_os_mem_free_tracked(buf);
        return 1;
    }
    std::memset(static_cast<void *>(req), 0, sizeof *req);
    // Zeroed so that bytes the miniport does not write reach the caller as zero and not as old
    // pool contents.
    std::memset(buf, 0, size ? size : 1);
    if (in && length)
        std::memcpy(buf, in, length);
    req->Header.Type = 0x96;
    req->Header.Revision = 1;
    req->Header.Size = sizeof(NDIS_OID_REQUEST);
    req->RequestType = type;
    // Still 0 while no AMP port exists, so the creation request itself goes to port 0.
    req->PortNumber = ctx->amp_port_id;
    if (type == NdisRequestMethod) {
        req->DATA.METHOD_INFORMATION.Oid = oid;
        req->DATA.METHOD_INFORMATION.InformationBuffer = buf;
        req->DATA.METHOD_INFORMATION.InputBufferLength = length;
        req->DATA.METHOD_INFORMATION.OutputBufferLength = outLength;
    } else if (type == NdisRequestSetInformation) {
        req->DATA.SET_INFORMATION.Oid = oid;
        req->DATA.SET_INFORMATION.InformationBuffer = buf;
        req->DATA.SET_INFORMATION.InformationBufferLength = length;
    } else {
        req->DATA.QUERY_INFORMATION.Oid = oid;
        req->DATA.QUERY_INFORMATION.InformationBuffer = buf;
        req->DATA.QUERY_INFORMATION.InformationBufferLength = size;
    }
    const NDIS_STATUS st = MpAmpOidRequest(s->adapter, req);
    if (type == NdisRequestQueryInformation) {
        // Copies the whole buffer size, not just the bytes written, so the caller's answer array
        // must hold the larger of length and outLength. On failure the answer keeps its old
        // contents.
        if (st == NDIS_STATUS_SUCCESS && answer)
            std::memcpy(answer, buf, size);
        qfw_os_mem_free_tracked(buf);
        qfw_os_mem_free_tracked(req);
        return st == NDIS_STATUS_SUCCESS ? 0 : 1;
    }
    // From here the request and its buffer belong to hook_oid_complete, which may already have
    // freed them; neither may be touched again.
    if (st == NDIS_STATUS_PENDING)
        return 0;
    // Answered at once: no completion follows.
    qfw_os_mem_free_tracked(buf);
    qfw_os_mem_free_tracked(req);
    return st == NDIS_STATUS_SUCCESS ? 0 : 1;
}

void put32(UCHAR *p, ULONG v) { pal_put_le32(p, v); }

// ---- Slots ---------------------------------------------------------------------------------------
UCHAR slot_shutdown(pal_context *ctx, PVOID);

// Refuses when a port already exists. A 0 from here does not yet mean that there is a port: for a
// pended request the id and address arrive through hook_oid_complete as a PAL_OS_PORT_CREATED
// record.
UCHAR slot_create_port(pal_context *ctx, PVOID)
{
    if (ctx->amp_port_id != 0)
        return 1;
    UCHAR in[16] = {};
    put32(in, 255);
    return issue(ctx, NdisRequestMethod, OID_CREATE_PORT, in, 4, 16);
}

UCHAR slot_delete_port(pal_context *ctx, PVOID)
{
    UCHAR in[16] = {};
    put32(in + 4, ctx->amp_port_id);
    return issue(ctx, NdisRequestSetInformation, OID_DELETE_PORT, in, 16, 0);
}

// The port id goes in at offset 0 and the answer overwrites the same array: a count in byte 0 and
// 4-byte type values from offset 8.
UCHAR slot_phy_types(pal_context *ctx, PVOID arg)
{
    UCHAR b[60] = {};
    put32(b, ctx->amp_port_id);
    if (issue(ctx, NdisRequestQueryInformation, OID_PHY_TYPES, b, sizeof b, 0, b) != 0)
        return 1;
    ULONG mask = 0;
    const UCHAR n = b[0];
    // The second condition keeps a large count inside the array: entry 12 ends at 8 + 48 + 4 = 60
    // and is read, entry 13 would end at 64 and stops the loop.
    for (UCHAR i = 0; i < n && 8u + 4u * i + 4u <= sizeof b; ++i) {
        const ULONG t = pal_get_le32(b + 8 + 4 * i);
        // Types 4, 6 and 7 give the bits 1, 4 and 8, and other types add nothing. An answer
        // listing 4, 5 and 7 becomes 1 | 0 | 8 = 9.
        mask |= t == 4 ? 1u : t == 6 ? 4u : t == 7 ? 8u : 0u;
    }
    if (arg)
        *static_cast<ULONG *>(arg) = mask;
    return 0;
}

UCHAR slot_link_speed(pal_context *ctx, PVOID arg)
{
    UCHAR b[16] = {};
    put32(b, ctx->amp_port_id);
    if (issue(ctx, NdisRequestQueryInformation, OID_LINK_SPEED, b, sizeof b, 0, b) != 0)
        return 1;
    // The lower of the two values, at offsets 0 and 8, counts, multiplied by 1000: answers of 54
    // and 48 give 48000.
    const ULONG a = pal_get_le32(b), c = pal_get_le32(b + 8);
    if (arg)
        *static_cast<ULONG *>(arg) = 1000 * (a < c ? a : c);
    return 0;
}

UCHAR slot_zero(pal_context *, PVOID) { return 0; }

UCHAR slot_channel_list(pal_context *ctx, PVOID)
{
    UCHAR b[250] = {};
    put32(b, ctx->amp_port_id);
    if (issue(ctx, NdisRequestQueryInformation, OID_CHANNEL_LIST, b, sizeof b, 0, b) != 0)
        return 1;
    // Byte 0 counts one more than the bytes handed on, so a value of 12 passes 11 bytes from b +
    // 1, and 1 passes an empty list. Zero, 249 and above are ignored, which keeps the read inside
    // b; the slot still returns 0 then.
    if (b[0] >= 1 && b[0] < 249)
        pal_assoc_set_local(ctx, ctx->local_link, b + 1, b[0] - 1u);
    return 0;
}

UCHAR slot_short_range(pal_context *ctx, PVOID arg)
{
    auto *link = static_cast<pal_phy_link *>(arg);
    if (!link || !link->remote_addr)
        return 1;
    UCHAR b[7];
    std::memcpy(b, link->remote_addr, 6);
    b[6] = link->short_range_mode ? 1 : 0;
    return issue(ctx, NdisRequestSetInformation, OID_PEER_PARAM, b, 7, 0);
}

// Builds the 40-byte start request: name length at offset 0, name from offset 4, channel in the
// last byte. The name comes from the device's own address, so it is the same on each start.
UCHAR slot_start_network(pal_context *ctx, PVOID arg)
{
    auto *link = static_cast<pal_phy_link *>(arg);
    UCHAR b[40] = {};
    char ssid[23];
    // The name is 4 characters of prefix, 12 hex digits and 5 dashes, 21 in all. The size of 22
    // leaves room for the terminator, which is not copied into the request.
    std::snprintf(ssid, 22, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", ctx->own_addr[0], ctx->own_addr[1],
                  ctx->own_addr[2], ctx->own_addr[3], ctx->own_addr[4], ctx->own_addr[5]);
    put32(b, 21);
    std::memcpy(b + 4, ssid, 21);
    // Without a link there is no selected channel, and 10 is used.
    b[39] = link ? link->sel_channel : 10;
    return issue(ctx, NdisRequestSetInformation, OID_START, b, 40, 0);
}

UCHAR slot_stop_network(pal_context *ctx, PVOID)
{
    UCHAR b[4];
    put32(b, ctx->amp_port_id);
    return issue(ctx, NdisRequestSetInformation, OID_STOP, b, 4, 0);
}

// The first three bytes carry the country in and bytes 3 and 4 carry the answer out. The link's
// fields change only when the query succeeds.
UCHAR slot_reg_domain(pal_context *ctx, PVOID arg)
{
    auto *q = static_cast<pal_reg_query *>(arg);
    if (!q || !q->link)
        return 1;
    UCHAR b[5] = {};
    std::memcpy(b, q->country, 3);
    if (issue(ctx, NdisRequestQueryInformation, OID_REG_DOMAIN, b, 5, 0, b) != 0)
        return 1;
    q->link->reg_domain = b[3];
    q->link->reg_extra = b[4];
    return 0;
}

// The caller's buffer is both input and output and must hold 22 bytes. Its first byte must already
// be 0x30, the element id of an RSN element in 802.11, or the request is refused.
UCHAR slot_rsn_ie(pal_context *ctx, PVOID arg)
{
    auto *b = static_cast<UCHAR *>(arg);
    if (!b || b[0] != 0x30)
        return 1;
    return issue(ctx, NdisRequestQueryInformation, OID_RSN_IE, b, 22, 0, b);
}

UCHAR slot_connect_peer(pal_context *ctx, PVOID arg)
{
    auto *link = static_cast<pal_phy_link *>(arg);
    if (!link || !link->remote_addr)
        return 1;
    UCHAR b[7];
    std::memcpy(b, link->remote_addr, 6);
    // The flag is inverted: the side whose initiator field is 1 sends 0, the other side sends 1.
    b[6] = link->initiator == 1 ? 0 : 1;
    return issue(ctx, NdisRequestSetInformation, OID_CONNECT, b, 7, 0);
}

UCHAR slot_remove_peer(pal_context *ctx, PVOID arg)
{
    auto *link = static_cast<pal_phy_link *>(arg);
    if (!link || !link->remote_addr)
        return 1;
    UCHAR b[6];
    std::memcpy(b, link->remote_addr, 6);
    return issue(ctx, NdisRequestSetInformation, OID_DISCONNECT, b, 6, 0);
}

// Slot 15: a buffer list whose data starts frame-length bytes before the
// end of its data area. A frame that cannot fit is refused and the list
// stays free.
UCHAR slot_get_buffer(pal_context *ctx, PVOID arg)
{
    pal_shim *s = shim_of(ctx);
    auto *rec = static_cast<pal_send_record *>(arg);
    if (!s || !rec)
        return 1;
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    NDIS_STATUS st = STATUS_INSUFFICIENT_RESOURCES;
    if (!s->initialised) {
        st = STATUS_POOL_NOT_READY;
    } else if (rec->length > FRAME_MAX) {
        st = STATUS_INSUFFICIENT_RESOURCES;
    } else if (pool_entry *e = list_take(&s->free_list)) {
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(e->nbl);
        // A retreat lengthens the data towards the front. With rec->length 200 the offset becomes
        // 1608 - 200 = 1408 and rec->data points 1408 bytes into the area, leaving exactly 200
        // bytes up to its end.
        if (NdisRetreatNetBufferDataStart(nb, rec->length, 0, nullptr) == NDIS_STATUS_SUCCESS) {
            list_add(&s->in_use, e);
            rec->buffer = e;
            rec->data = e->data + NET_BUFFER_DATA_OFFSET(nb);
            st = NDIS_STATUS_SUCCESS;
        } else {
            // Nothing moved: the list is as good as before.
            list_add(&s->free_list, e);
        }
    }
    KeReleaseSpinLock(&s->lock, irql);
    return st == NDIS_STATUS_SUCCESS ? 0 : 1;
}

UCHAR slot_return_buffer(pal_context *ctx, PVOID arg)
{
    pal_shim *s = shim_of(ctx);
    auto *rec = static_cast<pal_send_record *>(arg);
    if (!s || !rec)
        return 1;
    auto *e = static_cast<pool_entry *>(rec->buffer);
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    // Being on the in-use list proves that the buffer is out. A null buffer, one already returned
    // or a pool being destroyed gives 1 and changes nothing.
    if (!s->initialised || !e || !list_unlink(&s->in_use, e)) {
        KeReleaseSpinLock(&s->lock, irql);
        return 1;
    }
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(e->nbl);
    // Undoes the retreat by the full data length, which brings the buffer back to offset 1608 and
    // length 0. Without it the next use would start from a shortened area and the room would run
    // out after a few frames.
    NdisAdvanceNetBufferDataStart(nb, NET_BUFFER_DATA_LENGTH(nb), FALSE, nullptr);
    list_add(&s->free_list, e);
    KeReleaseSpinLock(&s->lock, irql);
    return 0;
}

// Stores a copy of the record with its list, because the completion path is handed just the list.
// run_completions reads the copy back for the tag, so this slot has to run before slot_transmit.
UCHAR slot_keep_record(pal_context *, PVOID arg)
{
    auto *rec = static_cast<pal_send_record *>(arg);
    auto *e = rec ? static_cast<pool_entry *>(rec->buffer) : nullptr;
    if (!e || !e->nbl->Context)
        return 1;
    static_assert(sizeof(pal_send_record) <= 64);
    std::memcpy(e->nbl->Context, rec, CONTEXT_SIZE < sizeof *rec ? CONTEXT_SIZE : sizeof *rec);
    return 0;
}

// Hands the list to the miniport and reports 0 at once. Whether the frame went out is learned
// later, through PalShimSendComplete and the completion handler; until then the list stays on
// in_use.
UCHAR slot_transmit(pal_context *ctx, PVOID arg)
{
    pal_shim *s = shim_of(ctx);
    auto *rec = static_cast<pal_send_record *>(arg);
    auto *e = rec ? static_cast<pool_entry *>(rec->buffer) : nullptr;
    if (!s || !e)
        return 1;
    // The 802.1Q field is a value stored in pointer form, and its lowest three bits are the user
    // priority, so the mask keeps the record's priority to 0 through 7.
    NET_BUFFER_LIST_INFO(e->nbl, Ieee8021QNetBufferListInfo) =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(rec->priority & 7));
    MPSendNetBufferLists(s->adapter, e->nbl, ctx->amp_port_id, 0);
    return 0;
}

// The argument is used as a flag and not read through: non-null sends 0, null sends 2346.
UCHAR slot_activity(pal_context *ctx, PVOID arg)
{
    UCHAR b[4];
    put32(b, arg ? 0 : 2346);
    return issue(ctx, NdisRequestSetInformation, OID_RTS, b, 4, 0);
}

UCHAR slot_set_key(pal_context *ctx, PVOID arg)
{
    auto *link = static_cast<pal_phy_link *>(arg);
    if (!link || !link->remote_addr)
        return 1;
    UCHAR b[72] = {};
    b[0] = 0x80;
    b[1] = 1;
    pal_put_le16(b + 2, 16);
    put32(b + 4, 48);
    put32(b + 8, 48);
    // The peer's address sits at offset 12 and the 16 key bytes at 44, after their length at 40.
    // The key therefore ends at 60 and the remaining 12 bytes of the request stay zero.
    std::memcpy(b + 12, link->remote_addr, 6);
    put32(b + 20, 4);
    put32(b + 24, 3);
    pal_put_le16(b + 30, 28);
    put32(b + 40, 16);
    std::memcpy(b + 44, link->tk, 16);
    UCHAR rc = issue(ctx, NdisRequestSetInformation, OID_SET_KEY, b, 72, 0);
    // The key does not outlive the request on the stack (a plain store to
    // a buffer about to go out of scope may be dropped).
    OPENSSL_cleanse(b, sizeof b);
    return rc;
}

UCHAR slot_rx_handler(pal_context *ctx, PVOID arg)
{
    pal_shim *s = shim_of(ctx);
    if (!s || !arg)
        return 1;
    s->rx = reinterpret_cast<pal_rx_handler_t>(arg);
    return 0;
}

UCHAR slot_txc_handler(pal_context *ctx, PVOID arg)
{
    pal_shim *s = shim_of(ctx);
    if (!s || !arg)
        return 1;
    s->txc = reinterpret_cast<pal_txc_handler_t>(arg);
    return 0;
}

// ---- Hooks ---------------------------------------------------------------------------------------
void post(pal_context *ctx, UCHAR code, UCHAR failed, ULONG port, const UCHAR *mac, USHORT reason, UCHAR option,
          const void *data, ULONG length)
{
    // Starts zeroed, so fields that an event does not use read as 0: no address, no reason, no
    // data.
    UCHAR rec[PAL_OS_EVENT_LEN] = {};
    rec[PAL_OSE_CODE] = code;
    rec[PAL_OSE_FLAG] = failed;
    put32(rec + PAL_OSE_PORT_ID, port);
    pal_put_le16(rec + PAL_OSE_REASON, reason);
    if (mac)
        std::memcpy(rec + PAL_OSE_MAC, mac, 6);
    rec[16] = option;
    // The payload starts at byte 20 and is cut to what the fixed record length leaves. A length of
    // 0 copies nothing even when data is given, as for the network start and stop events.
    if (data && length)
        std::memcpy(rec + 20, data, length > PAL_OS_EVENT_LEN - 20 ? PAL_OS_EVENT_LEN - 20 : length);
    MpPalQueueRecord(ctx, PAL_REC_OS_EVENT, code, rec, sizeof rec);
}

// End of the road for requests that issue() left pending. It queues a record for port creation and
// deletion, then frees the buffer and the request whatever the OID or status was, and even when
// the adapter has no PAL context.
void hook_oid_complete(NDIS_OID_REQUEST *req, NDIS_STATUS status, MP_ADAPTER *adapter)
{
    pal_context *ctx = pal_of(adapter);
    const NDIS_OID oid = NdisOidOfRequest(req);
    auto *buf = static_cast<UCHAR *>(req->DATA.METHOD_INFORMATION.InformationBuffer);
    // The creation answer is read when exactly 16 bytes were written: port id at offset 4, address
    // at offset 8.
    if (ctx && oid == OID_CREATE_PORT && req->DATA.METHOD_INFORMATION.BytesWritten == 16 && buf)
        post(ctx, PAL_OS_PORT_CREATED, status != 0, pal_get_le32(buf + 4), buf + 8, 0, 0, buf, 16);
    else if (ctx && oid == OID_DELETE_PORT)
        post(ctx, PAL_OS_PORT_DELETED, status != 0, 0, nullptr, 0, 0, nullptr, 0);
    // Method and set requests describe their buffer in different members of the request's union,
    // so the pointer is fetched again through the member that issue() filled for this OID.
    if (oid == OID_CREATE_PORT)
        buf = static_cast<UCHAR *>(req->DATA.METHOD_INFORMATION.InformationBuffer);
    else
        buf = static_cast<UCHAR *>(req->DATA.SET_INFORMATION.InformationBuffer);
    if (buf)
        qfw_os_mem_free_tracked(buf);
    qfw_os_mem_free_tracked(req);
}
} // namespace

// AMP port notifications to PAL records.
void PalShimNotify(NDIS_PORT_NUMBER port, ULONG code, NDIS_STATUS status, ULONG, ULONG length, const void *data,
                   MP_ADAPTER *adapter)
{
    pal_context *ctx = pal_of(adapter);
    if (!ctx)
        return;
    auto *d = static_cast<const UCHAR *>(data);
    switch (code) {
    case 1: post(ctx, status == 0 ? PAL_OS_NET_STARTED : PAL_OS_NET_START_FAILED, 0, port, nullptr, 0, 0, d, 0); break;
    case 2: post(ctx, status == 0 ? PAL_OS_NET_STOPPED : 6, 0, port, nullptr, 0, 0, d, 0); break;
    case 3:
        // A peer result has exactly 20 bytes: a status at offset 0, where non-zero means failure,
        // the peer's address at 4 and one option byte at 16. Another length is dropped.
        if (!d || length != 20)
            return;
        post(ctx, PAL_OS_PEER_RESULT, pal_get_le32(d) != 0, port, d + 4, 0, d[16], d, 20);
        break;
    case 4: {
        if (!d || length != 12)
            return;
        const ULONG reason = pal_get_le32(d);
        // Reasons 1 to 8 pass unchanged and others become 0, so 3 stays 3 and 9 is reported as 0.
        post(ctx, PAL_OS_PEER_LOST, 0, port, d + 4, static_cast<USHORT>(reason >= 1 && reason <= 8 ? reason : 0), 0,
             d, 12);
        break;
    }
    case 5: post(ctx, PAL_OS_AMP_SUSPENDED, 0, port, nullptr, 0, 0, nullptr, 0); break;
    case 6: post(ctx, PAL_OS_AMP_AVAILABLE, 0, port, nullptr, 0, 0, nullptr, 0); break;
    case 7: post(ctx, PAL_OS_AMP_UNAVAILABLE, 0, port, nullptr, 0, 0, nullptr, 0); break;
    case 8: post(ctx, PAL_OS_AMP_RESUMED, 0, port, nullptr, 0, 0, nullptr, 0); break;
    default: break;
    }
}

namespace {
// Handles the chain one list at a time. The record and the status are read before the buffer goes
// back, because a returned list may be taken and overwritten by the next sender at once. The
// handler runs after the return, so a send made from it finds this buffer free again.
void run_completions(pal_shim *s, PNET_BUFFER_LIST lists)
{
    pal_context *ctx = s->ctx;
    while (lists) {
        // Saved first: the list is detached here and may be in use again by the time the loop
        // moves on.
        PNET_BUFFER_LIST next = lists->Next;
        lists->Next = nullptr;
        pal_send_record rec{};
        if (lists->Context)
            std::memcpy(&rec, lists->Context, CONTEXT_SIZE < sizeof rec ? CONTEXT_SIZE : sizeof rec);
        const UCHAR failed = NET_BUFFER_LIST_STATUS(lists) != NDIS_STATUS_SUCCESS;
        pal_send_record back{};
        // Finds the entry that owns the list. For a list that is not from this pool the buffer
        // stays null and slot_return_buffer refuses it.
        for (pool_entry &e : s->entries)
            if (e.nbl == lists)
                back.buffer = &e;
        slot_return_buffer(ctx, &back);
        if (s->txc)
            s->txc(ctx, rec.tag, failed);
        lists = next;
    }
}

PNET_BUFFER_LIST take_completions(pal_shim *s, bool endRun)
{
    KIRQL irql;
    KeAcquireSpinLock(&s->done_lock, &irql);
    PNET_BUFFER_LIST lists = s->done_head;
    s->done_head = s->done_tail = nullptr;
    // The flag is cleared under the same lock that PalShimSendComplete takes to append. A chain is
    // thus either seen by this run or finds the flag clear and queues a new run; cleared outside
    // the lock, it could be stranded.
    if (!lists && endRun)
        s->done_queued = 0;
    KeReleaseSpinLock(&s->done_lock, irql);
    return lists;
}

void done_routine(PVOID context, NDIS_HANDLE)
{
    auto *s = static_cast<pal_shim *>(context);
    const bool held = MpPalEnterCore(s->ctx);
    // Repeats until a take comes back empty, since further completions may be appended while
    // earlier ones are being run.
    while (PNET_BUFFER_LIST lists = take_completions(s, true))
        run_completions(s, lists);
    if (held)
        MpPalLeaveCore(s->ctx);
    // The last touch of the shim: its shutdown may free it from here on.
    if (InterlockedDecrement(&s->done_refs) == 0)
        KeSetEvent(&s->done_gone, 0, FALSE);
}
} // namespace

// Does no PAL work itself: it finds the end of the chain, appends it under the spin lock and
// arranges for a later run. That keeps it usable at raised IRQL.
void PalShimSendComplete(MP_ADAPTER *adapter, PNET_BUFFER_LIST lists, ULONG)
{
    pal_context *ctx = pal_of(adapter);
    pal_shim *s = ctx ? shim_of(ctx) : nullptr;
    if (!s || !lists)
        return;
    PNET_BUFFER_LIST last = lists;
    while (last->Next)
        last = last->Next;
    bool queue = false;
    KIRQL irql;
    KeAcquireSpinLock(&s->done_lock, &irql);
    if (s->done_tail)
        s->done_tail->Next = lists;
    else
        s->done_head = lists;
    s->done_tail = last;
    // A run already queued will pick up the new lists too. Otherwise the reference is taken before
    // the work item is queued, so that slot_shutdown cannot see the count reach zero with a run
    // outstanding.
    if (s->done_item && !s->done_queued) {
        s->done_queued = 1;
        InterlockedIncrement(&s->done_refs);
        queue = true;
    }
    KeReleaseSpinLock(&s->done_lock, irql);
    if (queue)
        NdisQueueIoWorkItem(s->done_item, done_routine, s);
    else if (!s->done_item)
        MpPalWakeWorker(ctx);
}

void PalShimRunSendCompletions(pal_context *ctx)
{
    // Passes false so that done_queued stays as it is. If a work item is still pending it finds an
    // empty chain later and clears the flag itself.
    if (pal_shim *s = shim_of(ctx))
        run_completions(s, take_completions(s, false));
}

void PalShimReceive(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG, ULONG flags)
{
    pal_context *ctx = pal_of(adapter);
    pal_shim *s = ctx ? shim_of(ctx) : nullptr;
    for (PNET_BUFFER_LIST l = chain; l && s; l = l->Next) {
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(l);
        if (!nb)
            continue;
        ULONG want = NET_BUFFER_DATA_LENGTH(nb);
        // Longer frames are cut to 1604 bytes, which keeps the copy inside the 1608-byte staging
        // area.
        if (want > FRAME_MAX)
            want = FRAME_MAX;
        ULONG got = 0;
        // The offset applies to the first MDL alone and is set to 0 after it. With 1000 bytes
        // wanted and 600 in the first MDL at offset 100, the loop copies 500 bytes, then 500 from
        // the start of the next.
        ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
        for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m && got < want; m = m->Next) {
            auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
            const ULONG bytes = MmGetMdlByteCount(m);
            if (!va || offset > bytes)
                break;
            ULONG n = bytes - offset;
            if (n > want - got)
                n = want - got;
            std::memcpy(s->staging + got, va + offset, n);
            got += n;
            offset = 0;
        }
        if (got && s->rx) {
            const bool held = MpPalEnterCore(ctx);
            s->rx(ctx, s->staging, got);
            if (held)
                MpPalLeaveCore(ctx);
        }
    }
    // The lists go back as one chain after the walk, also when there is no shim to read them. With
    // the resources flag set they belong to the indicating driver again as soon as this call
    // returns.
    if (!(flags & RECEIVE_FLAG_RESOURCES) && chain)
        MPReturnNetBufferLists(adapter, chain, 0);
}

namespace {
// The order matters: hooks off, then the wait for running completions, then the work item, the
// pool and the shim itself. If one run is queued, done_refs is 2; this decrement leaves 1, and the
// run's own decrement reaches 0 and sets the event.
UCHAR slot_shutdown(pal_context *ctx, PVOID)
{
    pal_shim *s = shim_of(ctx);
    if (!s)
        return 0;
    if (s->adapter)
        MpDeregisterAmpHooks(s->adapter, ctx);
    // No completion comes any more; a run under way ends first. Completions
    // not run leave their lists in use: they go with the pool.
    if (InterlockedDecrement(&s->done_refs) != 0) {
        LARGE_INTEGER slice;
        // A negative timeout is relative, in units of 100 ns: 2000 ms times 10000 is two seconds.
        // A timeout only prints a message and waits again, since freeing the shim under a running
        // routine would be a use after free.
        slice.QuadPart = -2000LL * 10000;
        while (KeWaitForSingleObject(&s->done_gone, Executive, KernelMode, FALSE, &slice) == STATUS_TIMEOUT)
            DbgPrint("DBG_PAL: send completions still waited for after 2000 ms\n");
    }
    if (s->done_item)
        NdisFreeIoWorkItem(s->done_item);
    s->done_item = nullptr;
    s->done_head = s->done_tail = nullptr;
    pool_destroy(s);
    qfw_os_mem_free_tracked(s);
    ctx->shim = nullptr;
    return 0;
}
} // namespace

UCHAR pal_os_ops_attach(pal_context *ctx)
{
    // A context that already has a shim is left alone, so attaching twice does not replace the
    // first one.
    if (ctx->shim)
        return 0;
    auto *adapter = static_cast<MP_ADAPTER *>(ctx->adapter);
    NDIS_HANDLE handle = ctx->os_binding ? *static_cast<NDIS_HANDLE *>(ctx->os_binding) : nullptr;
    auto *s = static_cast<pal_shim *>(
        qfw_os_mem_alloc_tracked(handle, sizeof(pal_shim), SHIM_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!s)
        return 0;
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->ctx = ctx;
    s->adapter = adapter;
    s->handle = handle;
    KeInitializeSpinLock(&s->done_lock);
    KeInitializeEvent(&s->done_gone, NotificationEvent, FALSE);
    s->done_refs = 1;
    // May fail; done_item is then null and completions are run by the PAL worker through
    // PalShimRunSendCompletions.
    s->done_item = NdisAllocateIoWorkItem(handle);
    ctx->shim = s;
    if (ctx->os_ops) {
        // The index is the contract with the PAL, which calls by slot number; an entry must keep
        // its place even when it does nothing, as 5, 12 and 19 do.
        pal_os_op_t *t = ctx->os_ops->slot;
        t[0] = slot_shutdown;
        t[1] = slot_create_port;
        t[2] = slot_delete_port;
        t[3] = slot_phy_types;
        t[4] = slot_link_speed;
        t[5] = slot_zero;
        t[6] = slot_channel_list;
        t[7] = slot_short_range;
        t[8] = slot_start_network;
        t[9] = slot_stop_network;
        t[10] = slot_reg_domain;
        t[11] = slot_rsn_ie;
        t[12] = slot_zero;
        t[13] = slot_connect_peer;
        t[14] = slot_remove_peer;
        t[15] = slot_get_buffer;
        t[16] = slot_return_buffer;
        t[17] = slot_keep_record;
        t[18] = slot_transmit;
        t[19] = slot_zero;
        t[20] = slot_activity;
        t[21] = slot_set_key;
        t[22] = slot_rx_handler;
        t[23] = slot_txc_handler;
    }
    // The pool is built before the hooks are registered, because a hook may run as soon as
    // registration succeeds and finds the shim through ctx->shim.
    pool_create(s);
    if (!adapter || MpRegisterAmpHooks(adapter, ctx, hook_oid_complete, reinterpret_cast<PVOID>(&PalShimNotify),
                                       reinterpret_cast<PVOID>(&PalShimSendComplete),
                                       reinterpret_cast<PVOID>(&PalShimReceive)) != NDIS_STATUS_SUCCESS)
        pool_destroy(s);
    // Without hooks the pool is given up, but the shim and its slots stay in place:
    // slot_get_buffer then refuses, and slot_shutdown still frees the rest.
    return 0;
}
