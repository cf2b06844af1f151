// The hardware layer's OS glue: memory handles, print routines, the bus-data
// hook, DMA memory and the packet-log hook.
#include <cstdio>
#include <cstring>
#include "hal/wyn_hal_reg.h"
#include "platform/ndis.h"

namespace {

// The default handle heads the list of every memory handle.
wyn_hal_memhandle g_default_mh;

// Holds the text last formatted by wyn_hal_vprintf, and the next print replaces it.
char g_print_buf[512];
KSPIN_LOCK g_print_buf_lock;
char g_print_cb_buf[512];

wyn_hal_print_fn g_print_cb;
wyn_hal_lock_fn g_print_lock;
wyn_hal_lock_fn g_print_unlock;
PVOID g_print_lock_obj;

wyn_hal_bus_data_fn g_bus_data_cb;
wyn_hal_pktlog_ani_fn g_pktlog_ani;

// Bounded formatting: at most size - 1 characters, always terminated.
NTSTATUS bounded_vprintf(char *buf, size_t size, const char *format, va_list args)
{
    // vsnprintf returns the length the whole text needs, not what it stored. With a 512-byte
    // buffer, 511 characters succeed, while 512 keep the first 511 and give
    // STATUS_BUFFER_OVERFLOW.
    int n = std::vsnprintf(buf, size, format, args);
    if (n < 0) {
        // After a formatting error the buffer is made an empty string, since wyn_hal_vprintf runs
        // strlen over it whatever the status.
        buf[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return static_cast<size_t>(n) >= size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace

// ---- Memory handles ---------------------------------------------------------------------------
wyn_hal_memhandle *wyn_hal_memhandle_default() { return &g_default_mh; }

// The record comes from the parent's allocator when there is a parent, otherwise from the alloc
// passed in. Destroy must be given the same parent, so that the record goes back where it came
// from.
wyn_hal_memhandle *wyn_hal_memhandle_create(ULONG arg1, ULONG arg2, wyn_hal_alloc_fn alloc,
                                            wyn_hal_free_fn free, PVOID context,
                                            wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock,
                                            PVOID lock_obj, wyn_hal_memhandle *parent)
{
    wyn_hal_memhandle *mh;
    if (parent)
        mh = static_cast<wyn_hal_memhandle *>(wyn_hal_malloc(parent, sizeof *mh, nullptr));
    else
        mh = alloc ? static_cast<wyn_hal_memhandle *>(alloc(context, sizeof *mh)) : nullptr;
    if (!mh)
        return nullptr;
    // Zeroing leaves state[2] at 0, so a new handle counts as unused and can be destroyed.
    std::memset(mh, 0, sizeof *mh);
    // New handles go in right behind the static default handle, so the head of the list never
    // changes.
    mh->next = g_default_mh.next;
    g_default_mh.next = mh;
    mh->arg1 = arg1;
    mh->arg2 = arg2;
    mh->alloc = alloc;
    mh->free = free;
    mh->context = context;
    mh->lock = lock;
    mh->unlock = unlock;
    mh->lock_obj = lock_obj;
    return mh;
}

// Returns 0 when the handle is gone, 1 for a null handle and 3 while it is in use; in the last
// case it stays linked and usable.
int wyn_hal_memhandle_destroy(wyn_hal_memhandle *mh, wyn_hal_memhandle *parent)
{
    if (!mh)
        return 1;
    if (mh->state[2] != 0)
        return 3;
    // The list is singly linked, so the walk looks for the predecessor. Unlinking comes before the
    // release because mh->next is read from the record.
    for (wyn_hal_memhandle *p = &g_default_mh; p; p = p->next) {
        if (p->next == mh) {
            p->next = mh->next;
            break;
        }
    }
    if (parent)
        wyn_hal_free(parent, mh);
    else if (mh->free)
        mh->free(mh->context, mh);
    return 0;
}

void wyn_hal_memhandle_set_defaults(wyn_hal_alloc_fn alloc, wyn_hal_free_fn free, PVOID context,
                                    wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock, PVOID lock_obj)
{
    // Once the default handle has both functions, a new set is refused. A call with both functions
    // null still gets through and clears them, after which another set can be installed.
    if (g_default_mh.alloc && g_default_mh.free && (alloc || free))
        return;
    g_default_mh.alloc = alloc;
    g_default_mh.free = free;
    g_default_mh.context = context;
    g_default_mh.lock = lock;
    g_default_mh.unlock = unlock;
    g_default_mh.lock_obj = lock_obj;
}

PVOID wyn_hal_malloc(wyn_hal_memhandle *mh, ULONG size, wyn_hal_init_fn init)
{
    // A null handle means the default one, which yields nullptr until
    // wyn_hal_memhandle_set_defaults has given it an allocator.
    if (!mh)
        mh = &g_default_mh;
    if (!mh->alloc)
        return nullptr;
    PVOID p = mh->alloc(mh->context, size);
    if (p && init)
        init(p, size);
    return p;
}

void wyn_hal_free(wyn_hal_memhandle *mh, PVOID block)
{
    // Free a block through the handle that allocated it: the free function and its context belong
    // to that handle.
    if (!mh)
        mh = &g_default_mh;
    if (mh->free)
        mh->free(mh->context, block);
}

// ---- Print --------------------------------------------------------------------------------------
NTSTATUS wyn_hal_vprintf(wyn_hal *, const char *format, va_list args)
{
    // Threads print at once: each formats on its own stack, and only the
    // copy into the shared last-line buffer is serialised.
    char line[sizeof g_print_buf];
    const NTSTATUS st = bounded_vprintf(line, sizeof line, format, args);
    KIRQL old;
    KeAcquireSpinLock(&g_print_buf_lock, &old);
    // The copy always fits: line is as large as g_print_buf and is terminated on every path.
    std::memcpy(g_print_buf, line, std::strlen(line) + 1);
    KeReleaseSpinLock(&g_print_buf_lock, old);
    return st;
}

NTSTATUS wyn_hal_printf(wyn_hal *hal, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    NTSTATUS s = wyn_hal_vprintf(hal, format, ap);
    va_end(ap);
    return s;
}

const char *wyn_hal_print_buffer() { return g_print_buf; }

void wyn_hal_print_cb(const char *format, va_list args)
{
    bounded_vprintf(g_print_cb_buf, sizeof g_print_cb_buf, format, args);
    // The text is passed as an argument to "%s", so a percent sign in it is not read as a format a
    // second time.
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, 0, "%s", g_print_cb_buf);
}

void wyn_hal_set_print_callback(wyn_hal_print_fn cb, wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock,
                                PVOID lock_obj)
{
    // An installed callback is not replaced directly; it has to be cleared with a null cb first.
    if (g_print_cb && cb)
        return;
    g_print_cb = cb;
    // The lock, unlock and object are kept only as a complete set; if one is missing, all three
    // are cleared.
    if (lock && unlock && lock_obj) {
        g_print_lock = lock;
        g_print_unlock = unlock;
        g_print_lock_obj = lock_obj;
    } else {
        g_print_lock = nullptr;
        g_print_unlock = nullptr;
        g_print_lock_obj = nullptr;
    }
}

// ---- Miscellany ----------------------------------------------------------------------------------
void wyn_hal_setbit64(UCHAR *bytes, ULONG n, int set)
{
    // The array covers 8 bytes, bit 0 being the lowest bit of byte 0. For n = 13 this is byte 1,
    // mask 0x20.
    if (n >= 64)
        return;
    if (set)
        bytes[n >> 3] |= static_cast<UCHAR>(1u << (n & 7));
    else
        bytes[n >> 3] &= static_cast<UCHAR>(~(1u << (n & 7)));
}

void wyn_hal_set_bus_data_cb(wyn_hal_bus_data_fn cb) { g_bus_data_cb = cb; }

int wyn_hal_get_bus_data(wyn_hal *hal, ULONG space, PVOID buffer, ULONG length)
{
    // Without a hook the result is 0 and the buffer is left untouched.
    if (!g_bus_data_cb)
        return 0;
    return g_bus_data_cb(hal->dev, space, buffer, length);
}

PVOID wyn_hal_dma_alloc(PVOID osh, ULONG size, PVOID, PVOID, ULONG retries)
{
    // The first pointer-sized value at osh is taken as the NDIS handle.
    NDIS_HANDLE nh = osh ? *static_cast<NDIS_HANDLE *>(osh) : nullptr;
    // This counts attempts in total, so 0 allocates nothing and returns nullptr.
    for (ULONG i = 0; i < retries; i++) {
        PVOID p = NdisAllocateMemoryWithTagPriority(nh, size, POOL_TAG("BHar"), NormalPoolPriority);
        if (p)
            return p;
        // The argument is in microseconds: half a second passes after each failed attempt, about
        // 1.5 seconds for three. NdisMSleep may block, so callers must be at PASSIVE_LEVEL.
        NdisMSleep(500 * 1000);
    }
    return nullptr;
}

void wyn_hal_dma_free(PVOID, ULONG size, PVOID block, PVOID, PVOID)
{
    if (block)
        NdisFreeMemory(block, size, 0);
}

void wyn_hal_set_pktlog_ani_hook(wyn_hal_pktlog_ani_fn hook) { g_pktlog_ani = hook; }

void wyn_hal_pktlog_ani(wyn_softc *dev, PVOID record, ULONG flag)
{
    if (g_pktlog_ani)
        g_pktlog_ani(dev, record, flag);
}
