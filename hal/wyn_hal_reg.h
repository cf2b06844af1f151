// Register access over WMI and the small OS glue of the hardware layer: the
// memory handle, print routines, bus data, DMA memory and hooks.
#pragma once
#include <cstdarg>
#include "hal/wyn_hal.h"

// WMI commands of the register-access protocol.
constexpr int WH_WMI_REG_READ = 23;
constexpr int WH_WMI_REG_WRITE = 24;
constexpr int WH_WMI_SET_PS = 36;
constexpr ULONG WH_REG_BATCH_PAIRS = 62;

// ---- Registers ----------------------------------------------------------------------------------------
ULONG wh_reg_read(wyn_hal *hal, ULONG reg);
// As wh_reg_read, but tells a failed read (FALSE, *value = 0x3fffffff) from a
// register that holds 0x3fffffff.
BOOLEAN wh_reg_read_checked(wyn_hal *hal, ULONG reg, ULONG *value);
void wh_reg_write(wyn_hal *hal, ULONG reg, ULONG value);
// A write sent at once, behind what the calling thread still has batched;
// TRUE when the chip answered for it.
BOOLEAN wh_reg_write_checked(wyn_hal *hal, ULONG reg, ULONG value);
// Register accesses of the calling thread that failed since its chip reset
// began (0 outside one).
ULONG wh_reset_failures(const wyn_hal *hal);
// A step that proves its own outcome (a status poll after retries) takes
// back the failures its retries made good since `since`.
void wh_reset_failures_forgive(wyn_hal *hal, ULONG since);
void wyn_hal_reg_write_direct(wyn_hal *hal, ULONG reg, ULONG value);
void wyn_hal_reg_write_buffered(wyn_hal *hal, ULONG reg, ULONG value);
void wyn_hal_reg_flush(wyn_hal *hal);
ULONG wyn_hal_wmi_reg_read(wyn_hal *hal, ULONG reg);
void wyn_hal_wmi_reg_write(wyn_hal *hal, ULONG reg, ULONG value);
void wyn_hal_wmi_reg_write_buffered(wyn_hal *hal, ULONG reg, ULONG value);
void wyn_hal_wmi_reg_flush(wyn_hal *hal);
int wh_wait_reg(wyn_hal *hal, ULONG reg, ULONG mask, ULONG val, ULONG timeout_us);
void wh_reg_rmw_settle(wyn_hal *hal, ULONG reg, ULONG mask, ULONG shift, ULONG value);
void wh_reg_rmw(wyn_hal *hal, ULONG reg, ULONG clear, ULONG set);
void wyn_hal_set_ps_state(wyn_hal *hal, USHORT state);
// Busy wait in stalls of at most 25 microseconds.
void wh_delay_us(ULONG us);

// A buffered section: the flag is set for its writes and always clear after.
// Other threads keep writing while one batches (a halt beside a calibration):
// only the batching thread's writes join the batch.
inline void wh_batch_begin(wyn_hal *hal)
{
    if (!__atomic_load_n(&hal->buffered_write, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&hal->buffered_owner, static_cast<PVOID>(KeGetCurrentThread()), __ATOMIC_RELAXED);
        __atomic_store_n(&hal->buffered_write, 1ul, __ATOMIC_RELEASE);
    }
}
inline void wh_batch_end(wyn_hal *hal)
{
    wyn_hal_reg_flush(hal);
    if (__atomic_load_n(&hal->buffered_write, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&hal->buffered_write, 0ul, __ATOMIC_RELEASE);
        __atomic_store_n(&hal->buffered_owner, static_cast<PVOID>(nullptr), __ATOMIC_RELAXED);
    }
}

// The WMI calls register access rests on. The WMI layer's own functions are
// used unless a replacement is installed (NULL restores them).
struct wyn_hal_wmi_if {
    int (*cmd)(wmi_handle *wmi, int id, const UCHAR *data, ULONG len, UCHAR *resp,
               ULONG resp_len);
    int (*reg_write)(wmi_handle *wmi, ULONG reg, ULONG value);
    int (*reg_write_buffered)(wmi_handle *wmi, ULONG reg, ULONG value);
    int (*reg_write_flush)(wmi_handle *wmi);
};
void wyn_hal_set_wmi_if(const wyn_hal_wmi_if *wif);

// ---- Memory handle -------------------------------------------------------------------------------------
typedef PVOID (*wyn_hal_alloc_fn)(PVOID context, ULONG size);
typedef void (*wyn_hal_free_fn)(PVOID context, PVOID block);
typedef void (*wyn_hal_lock_fn)(PVOID lock);
typedef void (*wyn_hal_init_fn)(PVOID block, ULONG size);

struct wyn_hal_memhandle {
    ULONG state[3];            // state[2]: user count, non-zero = in use
    ULONG arg2;
    ULONG cleared;
    wyn_hal_alloc_fn alloc;
    wyn_hal_free_fn free;
    PVOID context;
    wyn_hal_lock_fn lock;
    wyn_hal_lock_fn unlock;
    PVOID lock_obj;
    ULONG arg1;
    wyn_hal_memhandle *next;
};

wyn_hal_memhandle *wyn_hal_memhandle_create(ULONG arg1, ULONG arg2, wyn_hal_alloc_fn alloc,
                                            wyn_hal_free_fn free, PVOID context,
                                            wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock,
                                            PVOID lock_obj, wyn_hal_memhandle *parent);
int wyn_hal_memhandle_destroy(wyn_hal_memhandle *mh, wyn_hal_memhandle *parent);
void wyn_hal_memhandle_set_defaults(wyn_hal_alloc_fn alloc, wyn_hal_free_fn free, PVOID context,
                                    wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock, PVOID lock_obj);
wyn_hal_memhandle *wyn_hal_memhandle_default();
PVOID wyn_hal_malloc(wyn_hal_memhandle *mh, ULONG size, wyn_hal_init_fn init);
void wyn_hal_free(wyn_hal_memhandle *mh, PVOID block);

// ---- Print -------------------------------------------------------------------------------------------------
typedef void (*wyn_hal_print_fn)(const char *format, va_list args);
NTSTATUS wyn_hal_printf(wyn_hal *hal, const char *format, ...) __attribute__((format(printf, 2, 3)));
NTSTATUS wyn_hal_vprintf(wyn_hal *hal, const char *format, va_list args);
void wyn_hal_set_print_callback(wyn_hal_print_fn cb, wyn_hal_lock_fn lock, wyn_hal_lock_fn unlock,
                                PVOID lock_obj);
void wyn_hal_print_cb(const char *format, va_list args);
// The text last formatted by wyn_hal_printf.
const char *wyn_hal_print_buffer();

// ---- Miscellany ------------------------------------------------------------------------------------------
void wyn_hal_setbit64(UCHAR *bytes, ULONG n, int set);
int wyn_hal_get_bus_data(wyn_hal *hal, ULONG space, PVOID buffer, ULONG length);
void wyn_hal_set_bus_data_cb(wyn_hal_bus_data_fn cb);
PVOID wyn_hal_dma_alloc(PVOID osh, ULONG size, PVOID unused1, PVOID unused2, ULONG retries);
void wyn_hal_dma_free(PVOID osh, ULONG size, PVOID block, PVOID unused1, PVOID unused2);
typedef void (*wyn_hal_pktlog_ani_fn)(wyn_softc *dev, PVOID record, ULONG flag);
void wyn_hal_set_pktlog_ani_hook(wyn_hal_pktlog_ani_fn hook);
void wyn_hal_pktlog_ani(wyn_softc *dev, PVOID record, ULONG flag);
