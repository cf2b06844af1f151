// Register access: every read is WMI command 23, every write WMI command 24
// (alone, or queued and sent in batches of up to 62 pairs), the power state
// WMI command 36. The chip is reached only through these routines.
#include "hal/wyn_hal_reg.h"
#include <cstring>

// The WMI layer's own functions (hal/wyn_hal_wmi.cpp).
const wyn_hal_wmi_if *wyn_hal_wmi_default_if();

namespace {

const wyn_hal_wmi_if *g_wif;

const wyn_hal_wmi_if *wif()
{
    return g_wif ? g_wif : wyn_hal_wmi_default_if();
}

void put_be32(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}

ULONG get_be32(const UCHAR *p)
{
    return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
}

bool own_reset(const wyn_hal *hal)
{
    return __atomic_load_n(&hal->reset_owner, __ATOMIC_ACQUIRE) == static_cast<PVOID>(KeGetCurrentThread());
}

// A failure on the resetting thread fails its reset; other threads' do not.
void note_reset_failure(wyn_hal *hal)
{
    if (own_reset(hal))
        __atomic_fetch_add(&hal->reset_io_failures, 1, __ATOMIC_RELAXED);
}

int send_single(wyn_hal *hal, ULONG reg, ULONG value)
{
    const wyn_hal_wmi_if *w = wif();
    if (!w || !w->reg_write)
        return -1;
    return w->reg_write(hal->wmi, reg, value);
}

} // namespace

void wyn_hal_set_wmi_if(const wyn_hal_wmi_if *w) { g_wif = w; }

// ---- Reads ------------------------------------------------------------------------------------------
// Registers are read and written from every driver thread: the failure
// counters are bumped atomically.
BOOLEAN wh_reg_read_checked(wyn_hal *hal, ULONG reg, ULONG *value)
{
    UCHAR addr[4], resp[4] = {};
    put_be32(addr, reg);
    const wyn_hal_wmi_if *w = wif();
    int stat = (w && w->cmd) ? w->cmd(hal->wmi, WH_WMI_REG_READ, addr, sizeof addr, resp, sizeof resp)
                             : -1;
    if (stat != 0) {
        wyn_hal_printf(hal, "Host : WMI COMMAND READ FAILURE stat = %x\n", stat);
        __atomic_fetch_add(&hal->reg_stats.read_failures, 1, __ATOMIC_RELAXED);
        *value = WH_REG_READ_FAILED;
        return FALSE;
    }
    *value = get_be32(resp);
    return TRUE;
}

// The value of an unchecked read is used as it is: its failure counts
// against a reset under way (polls read checked and only time out).
ULONG wyn_hal_wmi_reg_read(wyn_hal *hal, ULONG reg)
{
    ULONG v;
    if (!wh_reg_read_checked(hal, reg, &v))
        note_reset_failure(hal);
    return v;
}

ULONG wh_reg_read(wyn_hal *hal, ULONG reg) { return wyn_hal_wmi_reg_read(hal, reg); }

// ---- Writes -----------------------------------------------------------------------------------------
void wyn_hal_wmi_reg_write(wyn_hal *hal, ULONG reg, ULONG value)
{
    int stat = send_single(hal, reg, value);
    if (stat != 0) {
        wyn_hal_printf(hal, "Host : WMI COMMAND WRITE FAILURE stat = %x\n", stat);
        __atomic_fetch_add(&hal->reg_stats.write_failures, 1, __ATOMIC_RELAXED);
        note_reset_failure(hal);
    }
}

void wyn_hal_wmi_reg_write_buffered(wyn_hal *hal, ULONG reg, ULONG value)
{
    const wyn_hal_wmi_if *w = wif();
    int stat = (w && w->reg_write_buffered) ? w->reg_write_buffered(hal->wmi, reg, value) : -1;
    // A full buffer is sent from inside the append; its failure loses the batch.
    if (stat != 0) {
        wyn_hal_printf(hal, "Host : WMI COMMAND WRITE FAILURE stat = %x\n", stat);
        __atomic_fetch_add(&hal->reg_stats.batch_failures, 1, __ATOMIC_RELAXED);
        note_reset_failure(hal);
    }
}

void wyn_hal_wmi_reg_flush(wyn_hal *hal)
{
    const wyn_hal_wmi_if *w = wif();
    int stat = (w && w->reg_write_flush) ? w->reg_write_flush(hal->wmi) : -1;
    if (stat != 0) {
        wyn_hal_printf(hal, "Host : WMI COMMAND WRITE FAILURE stat = %x\n", stat);
        __atomic_fetch_add(&hal->reg_stats.batch_failures, 1, __ATOMIC_RELAXED);
        note_reset_failure(hal);
    }
}

void wyn_hal_reg_write_direct(wyn_hal *hal, ULONG reg, ULONG value)
{
    wyn_hal_wmi_reg_write(hal, reg, value);
}

void wyn_hal_reg_write_buffered(wyn_hal *hal, ULONG reg, ULONG value)
{
    if (reg >= 0x8800 && reg < 0x9800) {
        // Key-cache entries go out at once, ahead of anything still queued.
        if (send_single(hal, reg, value) != 0) {
            __atomic_fetch_add(&hal->reg_stats.write_failures, 1, __ATOMIC_RELAXED);
            note_reset_failure(hal);
        }
        return;
    }
    wyn_hal_wmi_reg_write_buffered(hal, reg, value);
}

void wyn_hal_reg_flush(wyn_hal *hal) { wyn_hal_wmi_reg_flush(hal); }

void wh_reg_write(wyn_hal *hal, ULONG reg, ULONG value)
{
    if (__atomic_load_n(&hal->buffered_write, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&hal->buffered_owner, __ATOMIC_RELAXED) == static_cast<PVOID>(KeGetCurrentThread()))
        wyn_hal_reg_write_buffered(hal, reg, value);
    else
        wyn_hal_reg_write_direct(hal, reg, value);
}

BOOLEAN wh_reg_write_checked(wyn_hal *hal, ULONG reg, ULONG value)
{
    if (__atomic_load_n(&hal->buffered_write, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&hal->buffered_owner, __ATOMIC_RELAXED) == static_cast<PVOID>(KeGetCurrentThread()))
        wyn_hal_reg_flush(hal);
    const int stat = send_single(hal, reg, value);
    if (stat == 0)
        return TRUE;
    wyn_hal_printf(hal, "Host : WMI COMMAND WRITE FAILURE stat = %x\n", stat);
    __atomic_fetch_add(&hal->reg_stats.write_failures, 1, __ATOMIC_RELAXED);
    note_reset_failure(hal);
    return FALSE;
}

ULONG wh_reset_failures(const wyn_hal *hal)
{
    return own_reset(hal) ? __atomic_load_n(&hal->reset_io_failures, __ATOMIC_RELAXED) : 0;
}

void wh_reset_failures_forgive(wyn_hal *hal, ULONG since)
{
    if (own_reset(hal) && __atomic_load_n(&hal->reset_io_failures, __ATOMIC_RELAXED) > since)
        __atomic_store_n(&hal->reset_io_failures, since, __ATOMIC_RELAXED);
}

void wh_reg_rmw(wyn_hal *hal, ULONG reg, ULONG clear, ULONG set)
{
    wh_reg_write(hal, reg, (wh_reg_read(hal, reg) & ~clear) | set);
}

// ---- Delays and polling ---------------------------------------------------------------------------
void wh_delay_us(ULONG us)
{
    while (us > 0) {
        ULONG piece = us > 25 ? 25 : us;
        KeStallExecutionProcessor(piece);
        us -= piece;
    }
}

int wh_wait_reg(wyn_hal *hal, ULONG reg, ULONG mask, ULONG val, ULONG timeout_us)
{
    ULONG tries = timeout_us / 10;
    for (ULONG i = 0; i < tries; i++) {
        ULONG v;
        // A failed read never counts as the awaited value.
        if (wh_reg_read_checked(hal, reg, &v) && (v & mask) == val)
            return 1;
        KeStallExecutionProcessor(10);
    }
    return 0;
}

void wh_reg_rmw_settle(wyn_hal *hal, ULONG reg, ULONG mask, ULONG shift, ULONG value)
{
    ULONG v = wh_reg_read(hal, reg);
    v = (v & ~mask) | ((value << shift) & mask);
    wh_reg_write(hal, reg, v);
    if (hal->cfg.settle_us)
        wh_delay_us(hal->cfg.settle_us);
}

// ---- Power state ------------------------------------------------------------------------------------
void wyn_hal_set_ps_state(wyn_hal *hal, USHORT state)
{
    UCHAR data[2] = {static_cast<UCHAR>(state >> 8), static_cast<UCHAR>(state)};
    UCHAR resp[4];
    const wyn_hal_wmi_if *w = wif();
    int stat = (w && w->cmd) ? w->cmd(hal->wmi, WH_WMI_SET_PS, data, sizeof data, resp, sizeof resp)
                             : -1;
    if (stat != 0) {
        __atomic_fetch_add(&hal->reg_stats.ps_failures, 1, __ATOMIC_RELAXED);
        note_reset_failure(hal);
        if (stat != -1)
            wyn_hal_printf(hal, "Host : WMI COMMAND SET PS STATE FAILURE stat = %x\n", stat);
    }
}
