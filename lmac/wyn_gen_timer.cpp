// Generic TSF timers of the lower MAC.
#include "lmac/wyn_gen_timer.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"

namespace {

// Entry (0x077CB531 << i) >> 27 holds i: an isolated bit times the
// constant puts a unique pattern in the top five bits.
struct bit_index_table {
    UCHAR entry[32];
};
constexpr bit_index_table build_bit_index()
{
    bit_index_table t{};
    for (ULONG i = 0; i < 32; ++i)
        t.entry[static_cast<ULONG>(0x077CB531u << i) >> 27] = static_cast<UCHAR>(i);
    return t;
}
// Built once for every device; nothing writes it afterwards.
constexpr bit_index_table g_bit_index = build_bit_index();

enum which_callback { CB_OVERFLOW, CB_TRIGGER, CB_TSF_OOR };

wyn_gen_timer_table *table_of(wyn_softc *sc) { return sc && sc->sc_gen_timers.ready ? &sc->sc_gen_timers : nullptr; }

// Both locks guard memory and the firmware's state: a wait that runs out
// is reported by the lock and waited again. False only where no wait is
// allowed (above PASSIVE_LEVEL).
bool take(os_sync_object *lock, const char *function, int line) { return OS_SYNC_LOCK_WAIT(lock, function, line); }

// Callbacks of t that run on this thread (the caller holds the table lock).
LONG own_calls(const wyn_gen_timer_table *tt, const wyn_gen_timer *t)
{
    PKTHREAD me = OS_GET_CURRENT_THREAD();
    LONG n = 0;
    for (const wyn_gen_timer_call *c = tt->calls; c; c = c->next)
        if (c->timer == t && c->thread == me)
            ++n;
    return n;
}

// Runs one callback of the timer in slot index with the table lock
// released; the caller holds the lock and holds it again on return. The
// reference keeps the record alive for a free on another thread.
void run_slot(wyn_gen_timer_table *tt, ULONG index, which_callback which)
{
    wyn_gen_timer *t = tt->timers[index];
    if (!t)
        return;
    wyn_gen_timer_fn fn = which == CB_OVERFLOW ? t->overflow : which == CB_TRIGGER ? t->trigger : t->tsf_oor;
    if (!fn)
        return;
    wyn_gen_timer_call call{t, OS_GET_CURRENT_THREAD(), tt->calls};
    tt->calls = &call;
    ++t->refs;
    OS_SYNC_UNLOCK(&tt->table_lock);
    fn(t->arg);
    take(&tt->table_lock, __func__, __LINE__);
    for (wyn_gen_timer_call **p = &tt->calls; *p; p = &(*p)->next)
        if (*p == &call) {
            *p = call.next;
            break;
        }
    --t->refs;
    KeSetEvent(&t->idle, 0, FALSE);
    if (t->refs == 0 && t->free_pending)
        OS_MEM_FREE(t);
}

void release_index(wyn_softc *sc, wyn_gen_timer_table *tt, LONG index)
{
    wyn_hal *ah = sc->sc_hal;
    if ((sc->sc_flags & WYN_F_INVALID) || !ah || !ah->ops.wh_gen_timer_free)
        return;
    if (!take(&tt->hw_lock, __func__, __LINE__))
        return;
    ah->ops.wh_gen_timer_free(ah, static_cast<ULONG>(index));
    OS_SYNC_UNLOCK(&tt->hw_lock);
}

} // namespace

ULONG wyn_gen_timer_bit_index(ULONG m) { return g_bit_index.entry[static_cast<ULONG>(m * 0x077CB531u) >> 27]; }

// ---- Allocation and free -------------------------------------------------------------------------
wyn_gen_timer *wyn_gen_timer_alloc2(wyn_softc *sc, ULONG mode, wyn_gen_timer_fn trigger, wyn_gen_timer_fn overflow,
                                    wyn_gen_timer_fn tsf_oor, PVOID arg)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt)
        return nullptr;
    auto *t = static_cast<wyn_gen_timer *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_gen_timer), 0));
    if (!t) {
        wyn_dprintf("%s: can't alloc timer object\n", __func__);
        return nullptr;
    }
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    wyn_hal *ah = sc->sc_hal;
    int index = -1;
    if (take(&tt->hw_lock, __func__, __LINE__)) {
        if (ah && ah->ops.wh_gen_timer_alloc)
            index = ah->ops.wh_gen_timer_alloc(ah, mode);
        // An index past the table would be stored out of its bounds.
        if (index >= WYN_GEN_TIMER_SLOTS) {
            if (ah->ops.wh_gen_timer_free)
                ah->ops.wh_gen_timer_free(ah, static_cast<ULONG>(index));
            index = -1;
        }
        OS_SYNC_UNLOCK(&tt->hw_lock);
    }
    if (index < 0) {
        wyn_dprintf("%s: no hardware generic timer slot available\n", __func__);
        OS_MEM_FREE(t);
        return nullptr;
    }
    t->index = index;
    t->trigger = trigger;
    t->overflow = overflow;
    t->tsf_oor = tsf_oor;
    t->arg = arg;
    t->mode = mode;
    t->active = 0;
    t->next = WYN_GEN_TIMER_NONE;
    t->period = WYN_GEN_TIMER_NONE;
    KeInitializeEvent(&t->idle, NotificationEvent, TRUE);
    if (!take(&tt->table_lock, __func__, __LINE__)) {
        release_index(sc, tt, index);
        OS_MEM_FREE(t);
        return nullptr;
    }
    tt->timers[index] = t;
    OS_SYNC_UNLOCK(&tt->table_lock);
    return t;
}

wyn_gen_timer *wyn_gen_timer_alloc_op(wyn_softc *sc, ULONG mode, wyn_gen_timer_fn trigger, wyn_gen_timer_fn overflow,
                                      wyn_gen_timer_fn tsf_oor, PVOID arg)
{
    if (mode != 2)
        return wyn_gen_timer_alloc2(sc, mode, trigger, overflow, tsf_oor, arg);
    wyn_gen_timer *t = wyn_gen_timer_alloc2(sc, 1, trigger, overflow, tsf_oor, arg);
    return t ? t : wyn_gen_timer_alloc2(sc, 0, trigger, overflow, tsf_oor, arg);
}

void wyn_gen_timer_free(wyn_softc *sc, wyn_gen_timer *t)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !t)
        return;
    // Where no wait is allowed the record stays: better lost than freed
    // under a running callback.
    if (!take(&tt->table_lock, __func__, __LINE__))
        return;
    // The slot goes first, so that no dispatch finds the timer and a new
    // timer given the same index keeps its slot.
    if (t->index >= 0 && t->index < WYN_GEN_TIMER_SLOTS && tt->timers[t->index] == t)
        tt->timers[t->index] = nullptr;
    // Callbacks running on other threads finish first; one of its own
    // callbacks freeing it leaves the record to the dispatch.
    while (t->refs > own_calls(tt, t)) {
        KeClearEvent(&t->idle);
        OS_SYNC_UNLOCK(&tt->table_lock);
        // The wait guards the record: a long one is reported, never cut short.
        LARGE_INTEGER limit;
        limit.QuadPart = -20000000LL;
        while (KeWaitForSingleObject(&t->idle, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
            DbgPrint("%s: timer %d: a callback still runs\n", __func__, static_cast<int>(t->index));
        take(&tt->table_lock, __func__, __LINE__);
    }
    const bool later = t->refs > 0;
    const LONG index = t->index;
    if (later)
        t->free_pending = 1;
    if (sc->sc_c3_war_timer == t)
        sc->sc_c3_war_timer = nullptr;
    OS_SYNC_UNLOCK(&tt->table_lock);
    // An armed timer left in the firmware would keep firing for an index
    // that the next allocation gets (a device gone has no firmware to tell).
    if (!(sc->sc_flags & WYN_F_INVALID))
        wyn_gen_timer_stop(sc, t);
    release_index(sc, tt, index);
    if (!later)
        OS_MEM_FREE(t);
}

void wyn_gen_timer_free_op(wyn_softc *sc, wyn_gen_timer *timer) { wyn_gen_timer_free(sc, timer); }

// ---- Start and stop --------------------------------------------------------------------------------
void wyn_gen_timer_start(wyn_softc *sc, wyn_gen_timer *t, ULONG next, ULONG period)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !t)
        return;
    if (period == 0)
        period = WYN_GEN_TIMER_PERIOD0;
    wyn_power_wake(sc);
    if (take(&tt->hw_lock, __func__, __LINE__)) {
        t->next = next;
        t->period = period;
        t->active = 1;
        tt->armed |= 1u << t->index;
        if (wyn_wmi_gen_timer(sc, static_cast<ULONG>(t->index), next, period, 1) != 0)
            wyn_dprintf("%s: timer %d not armed by the target\n", __func__, static_cast<int>(t->index));
        sc->sc_imask |= WYN_INT_GENTIMER_BIT;
        OS_SYNC_UNLOCK(&tt->hw_lock);
    }
    wyn_power_release(sc);
}

void wyn_gen_timer_start_op(wyn_softc *sc, wyn_gen_timer *timer, ULONG next, ULONG period)
{
    wyn_gen_timer_start(sc, timer, next, period);
}

void wyn_gen_timer_stop(wyn_softc *sc, wyn_gen_timer *t)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !t || !take(&tt->hw_lock, __func__, __LINE__))
        return;
    const bool active = t->active != 0;
    OS_SYNC_UNLOCK(&tt->hw_lock);
    if (!active)
        return;
    wyn_power_wake(sc);
    if (take(&tt->hw_lock, __func__, __LINE__)) {
        if (t->active) {
            tt->armed &= ~(1u << t->index);
            wyn_wmi_gen_timer(sc, static_cast<ULONG>(t->index), 0, 0, 0);
            // Other timers still armed keep the interrupt.
            if (!tt->armed)
                sc->sc_imask &= ~WYN_INT_GENTIMER_BIT;
            t->active = 0;
            t->next = WYN_GEN_TIMER_NONE;
            t->period = WYN_GEN_TIMER_NONE;
        }
        OS_SYNC_UNLOCK(&tt->hw_lock);
    }
    wyn_power_release(sc);
}

void wyn_gen_timer_stop_op(wyn_softc *sc, wyn_gen_timer *timer) { wyn_gen_timer_stop(sc, timer); }

// ---- Dispatch ------------------------------------------------------------------------------------------
void wyn_gen_timer_isr(wyn_softc *sc, ULONG trigger, ULONG overflow, ULONG tsf)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !take(&tt->table_lock, __func__, __LINE__))
        return;
    tt->last_tsf = tsf;
    trigger &= ~overflow;
    // The masks come from the firmware: bits past the table name no timer.
    for (ULONG m = overflow; m;) {
        const ULONG bit = m & (0u - m);
        m &= ~bit;
        const ULONG index = wyn_gen_timer_bit_index(bit);
        if (index < WYN_GEN_TIMER_SLOTS)
            run_slot(tt, index, CB_OVERFLOW);
    }
    for (ULONG m = trigger; m;) {
        const ULONG bit = m & (0u - m);
        m &= ~bit;
        const ULONG index = wyn_gen_timer_bit_index(bit);
        if (index < WYN_GEN_TIMER_SLOTS)
            run_slot(tt, index, CB_TRIGGER);
    }
    OS_SYNC_UNLOCK(&tt->table_lock);
}

void wyn_gen_timer_isr_op(wyn_softc *sc, ULONG trigger, ULONG overflow, ULONG tsf)
{
    wyn_gen_timer_isr(sc, trigger, overflow, tsf);
}

void wyn_gen_timer_tsfoor_isr(wyn_softc *sc)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !take(&tt->table_lock, __func__, __LINE__))
        return;
    for (ULONG i = 0; i < WYN_GEN_TIMER_SLOTS; ++i)
        run_slot(tt, i, CB_TSF_OOR);
    OS_SYNC_UNLOCK(&tt->table_lock);
}

// ---- Reset, TSF, the table ---------------------------------------------------------------------------
void wyn_gen_timer_post_reset(wyn_softc *sc)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt || !take(&tt->table_lock, __func__, __LINE__))
        return;
    wyn_hal *ah = sc->sc_hal;
    for (ULONG i = 0; i < WYN_GEN_TIMER_SLOTS; ++i) {
        wyn_gen_timer *t = tt->timers[i];
        if (!t || !take(&tt->hw_lock, __func__, __LINE__))
            continue;
        if (t->active) {
            if (ah && ah->ops.wh_gen_timer_start)
                ah->ops.wh_gen_timer_start(ah, i, t->next, t->period);
            // The firmware runs the timers: the reset lost its state too.
            wyn_wmi_gen_timer(sc, i, t->next, t->period, 1);
            tt->armed |= 1u << i;
        }
        OS_SYNC_UNLOCK(&tt->hw_lock);
    }
    OS_SYNC_UNLOCK(&tt->table_lock);
}

bool wyn_gen_timer_gettsf(wyn_softc *sc, wyn_gen_timer *t, ULONG *tsf)
{
    wyn_hal *ah = sc ? sc->sc_hal : nullptr;
    if (!ah || !tsf)
        return false;
    if (t && t->mode == 1) {
        // The second TSF is one register: its read failure value, or the
        // mark of a chip without it, is no time.
        const ULONG v = ah->ops.wh_get_mac_reg_8390 ? ah->ops.wh_get_mac_reg_8390(ah) : WYN_GEN_TIMER_NONE;
        if (v == WH_REG_READ_FAILED || v == WYN_GEN_TIMER_NONE)
            return false;
        *tsf = v;
        return true;
    }
    return wyn_tsf32_read(sc, tsf);
}

void wyn_gen_timer_table_init(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_gen_timer_table *tt = &sc->sc_gen_timers;
    std::memset(static_cast<void *>(tt), 0, sizeof *tt);
    OS_SYNC_INIT(&tt->table_lock);
    OS_SYNC_INIT(&tt->hw_lock);
    tt->ready = 1;
}

void wyn_gen_timer_table_free(wyn_softc *sc)
{
    wyn_gen_timer_table *tt = table_of(sc);
    if (!tt)
        return;
    for (ULONG i = 0; i < WYN_GEN_TIMER_SLOTS; ++i) {
        if (!take(&tt->table_lock, __func__, __LINE__))
            return;
        wyn_gen_timer *t = tt->timers[i];
        OS_SYNC_UNLOCK(&tt->table_lock);
        if (t)
            wyn_gen_timer_free(sc, t);
    }
    tt->ready = 0;
}
