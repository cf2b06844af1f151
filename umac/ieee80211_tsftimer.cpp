// TSF timers.
#include "umac/ieee80211_tsftimer.h"
#include <cstring>
#include "umac/ieee80211.h"
#include "umac/ieee80211_proto.h"

namespace {

// a is not later than b, across the wrap of the 32-bit counter.
bool not_later(ULONG a, ULONG b) { return static_cast<LONG>(a - b) <= 0; }

// The lock guards the timer lists: a wait that runs out is reported and
// waited again. False above PASSIVE_LEVEL, where nothing may enter.
bool lock(ieee80211_tsftimer_mgr *m) { return OS_SYNC_LOCK_WAIT(&m->tm_lock, __func__, __LINE__); }
void unlock(ieee80211_tsftimer_mgr *m) { OS_SYNC_UNLOCK(&m->tm_lock); }

void hw_stop(ieee80211_tsftimer_mgr *m)
{
    ieee80211com *ic = m->tm_ic;
    if (ic->ic_gen_timer_stop)
        ic->ic_gen_timer_stop(ic, m->tm_hw_timer);
    m->tm_hw_armed = 0;
}

void hw_start(ieee80211_tsftimer_mgr *m, ULONG expiry)
{
    ieee80211com *ic = m->tm_ic;
    if (ic->ic_gen_timer_start)
        ic->ic_gen_timer_start(ic, m->tm_hw_timer, expiry, IEEE80211_TSFTIMER_HW_PERIOD);
    m->tm_hw_armed = 1;
}

// The TSF the expiries are compared with; false when the chip's TSF could
// not be read (no time to fire timers by).
bool last_interrupt_tsf(ieee80211com *ic, ULONG *tsf)
{
    if (ic->ic_gentimer_tsf) {
        *tsf = ic->ic_gentimer_tsf(ic);
        return true;
    }
    return ieee80211_get_tsf32_checked(ic, tsf);
}

void armed_unlink(ieee80211_tsftimer *t)
{
    if (!t->armed)
        return;
    ieee80211_tsftimer_mgr *m = t->manager;
    if (t->armed_prev)
        t->armed_prev->armed_next = t->armed_next;
    else
        m->tm_armed_timers = t->armed_next;
    if (t->armed_next)
        t->armed_next->armed_prev = t->armed_prev;
    t->armed_next = t->armed_prev = nullptr;
    t->armed = 0;
    --m->tm_armed_count;
}

void all_unlink(ieee80211_tsftimer *t)
{
    ieee80211_tsftimer_mgr *m = t->manager;
    if (t->all_prev)
        t->all_prev->all_next = t->all_next;
    else
        m->tm_all_timers = t->all_next;
    if (t->all_next)
        t->all_next->all_prev = t->all_prev;
    t->all_next = t->all_prev = nullptr;
    --m->tm_timer_count;
}

// After a callback: clears its mark and, when a waiting free gave up on
// it, frees it now that nothing runs it.
void callback_done(ieee80211_tsftimer *t, ULONG bit)
{
    t->running &= ~bit;
    if (t->release_pending && !t->running)
        OS_MEM_FREE(t);
}

} // namespace

ieee80211_tsftimer_mgr *ieee80211_tsftimer_attach(ieee80211com *ic)
{
    if (ic->ic_tsftimer_mgr || !ic->ic_gen_timer_alloc)
        return nullptr;
    auto *mgr = static_cast<ieee80211_tsftimer_mgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_tsftimer_mgr), 0));
    if (!mgr)
        return nullptr;
    std::memset(static_cast<void *>(mgr), 0, sizeof *mgr);
    mgr->tm_ic = ic;
    OS_SYNC_INIT(&mgr->tm_lock);
    mgr->tm_hw_timer = ic->ic_gen_timer_alloc(ic, 0, ieee80211_tsftimer_trigger_action,
                                              ieee80211_tsftimer_trigger_action,
                                              ieee80211_tsftimer_outofrange_action, mgr);
    if (!mgr->tm_hw_timer) {
        OS_MEM_FREE(mgr);
        return nullptr;
    }
    return mgr;
}

void ieee80211_tsftimer_detach(ieee80211_tsftimer_mgr *mgr)
{
    if (!mgr)
        return;
    ieee80211com *ic = mgr->tm_ic;
    // No expiry may reach the manager once it is gone.
    if (mgr->tm_hw_armed)
        hw_stop(mgr);
    if (ic->ic_gen_timer_free)
        ic->ic_gen_timer_free(ic, mgr->tm_hw_timer);
    while (ieee80211_tsftimer *t = mgr->tm_all_timers) {
        armed_unlink(t);
        all_unlink(t);
        OS_MEM_FREE(t);
    }
    if (ic->ic_tsftimer_mgr == mgr)
        ic->ic_tsftimer_mgr = nullptr;
    OS_MEM_FREE(mgr);
}

ieee80211_tsftimer *ieee80211_tsftimer_alloc(ieee80211_tsftimer_mgr *mgr, ULONG,
                                             ieee80211_tsftimer_function callback, PVOID context, PVOID data,
                                             ieee80211_tsftimer_function outofrange)
{
    if (!mgr)
        return nullptr;
    auto *t = static_cast<ieee80211_tsftimer *>(OS_MEM_ALLOC(mgr->tm_ic->ic_osdev, sizeof(ieee80211_tsftimer), 0));
    if (!t)
        return nullptr;
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    t->manager = mgr;
    t->callback = callback;
    t->context = context;
    t->data = data;
    t->outofrange = outofrange;
    if (!lock(mgr)) {
        OS_MEM_FREE(t);
        return nullptr;
    }
    t->all_next = mgr->tm_all_timers;
    if (t->all_next)
        t->all_next->all_prev = t;
    mgr->tm_all_timers = t;
    ++mgr->tm_timer_count;
    unlock(mgr);
    return t;
}

int ieee80211_tsftimer_free(ieee80211_tsftimer *t, int wait)
{
    if (!t) {
        DbgPrint("%s: Error: NULL handle.\n", __func__);
        return IEEE80211_E_INVAL;
    }
    ieee80211_tsftimer_mgr *m = t->manager;
    if (!lock(m))
        return IEEE80211_E_INVAL;
    if (t->running && !wait) {
        unlock(m);
        return 1;
    }
    armed_unlink(t);
    all_unlink(t);
    if (t->running) {
        t->stop_request = 1;
        ULONG polls = 0;
        while (t->running && polls++ < IEEE80211_TSFTIMER_FREE_POLLS) {
            unlock(m);
            KeStallExecutionProcessor(10);
            (void)lock(m); // taken before: this level can wait
        }
        if (t->running) {
            // Still running: the handler frees it when the callback returns.
            t->release_pending = 1;
            unlock(m);
            return 1;
        }
    }
    unlock(m);
    OS_MEM_FREE(t);
    return 0;
}

int ieee80211_tsftimer_start(ieee80211_tsftimer *t, ULONG expiry)
{
    if (!t) {
        DbgPrint("%s: Error: NULL handle.\n", __func__);
        return IEEE80211_E_INVAL;
    }
    ieee80211_tsftimer_mgr *m = t->manager;
    if (!lock(m))
        return -1;
    if (t->stop_request) {
        unlock(m);
        return -1;
    }
    armed_unlink(t);
    ieee80211_tsftimer *prev = nullptr, *at = m->tm_armed_timers;
    while (at && static_cast<LONG>(at->expiry - expiry) < 0) {
        prev = at;
        at = at->armed_next;
    }
    t->armed_prev = prev;
    t->armed_next = at;
    if (prev)
        prev->armed_next = t;
    else
        m->tm_armed_timers = t;
    if (at)
        at->armed_prev = t;
    t->armed = 1;
    t->expiry = expiry;
    ++m->tm_armed_count;
    if (m->tm_armed_timers == t && !(m->tm_busy & 1)) {
        hw_stop(m);
        hw_start(m, expiry);
    }
    unlock(m);
    return 0;
}

int ieee80211_tsftimer_stop(ieee80211_tsftimer *t)
{
    if (!t) {
        DbgPrint("%s: Error: NULL handle.\n", __func__);
        return IEEE80211_E_INVAL;
    }
    ieee80211_tsftimer_mgr *m = t->manager;
    if (!lock(m))
        return IEEE80211_E_INVAL;
    if (t->armed) {
        const bool head = m->tm_armed_timers == t;
        if (head && !(m->tm_busy & 1))
            hw_stop(m);
        armed_unlink(t);
        if (head && m->tm_armed_timers && !(m->tm_busy & 1))
            hw_start(m, m->tm_armed_timers->expiry);
    }
    unlock(m);
    return 0;
}

void ieee80211_tsftimer_trigger_action(PVOID arg)
{
    auto *m = static_cast<ieee80211_tsftimer_mgr *>(arg);
    ieee80211com *ic = m->tm_ic;
    if (!lock(m))
        return; // the hardware timer is left running: it fires again
    hw_stop(m);
    if (m->tm_busy & 1) {
        unlock(m);
        return;
    }
    m->tm_busy |= 1;
    // Without a TSF the timers stay armed as they are: the hardware timer
    // is armed again for the first of them, and they fire on a good read.
    ULONG tsf = 0;
    bool known = last_interrupt_tsf(ic, &tsf);
    if (!known)
        DbgPrint("%s: TSF unreadable, the timers wait\n", __func__);
    // A timer runs once a pass. One its callback started again at or
    // before the interrupt's TSF waits for the hardware: after the TSF
    // went back (a reset, a join) the TSF read anew lies behind the
    // interrupt's, and a timer set from it would be due again for ever.
    const ULONG gen = ++m->tm_fire_gen;
    while (known && m->tm_armed_timers && m->tm_armed_timers->fire_gen != gen &&
           not_later(m->tm_armed_timers->expiry, tsf)) {
        ieee80211_tsftimer *t = m->tm_armed_timers;
        armed_unlink(t);
        t->fire_gen = gen;
        t->running |= 1;
        unlock(m);
        t->callback(t, t->context, t->data, tsf);
        (void)lock(m); // taken before: this level can wait
        callback_done(t, 1);
        known = last_interrupt_tsf(ic, &tsf);
    }
    if (m->tm_armed_timers)
        hw_start(m, m->tm_armed_timers->expiry);
    m->tm_busy &= ~1u;
    unlock(m);
}

void ieee80211_tsftimer_outofrange_action(PVOID arg)
{
    auto *m = static_cast<ieee80211_tsftimer_mgr *>(arg);
    ieee80211com *ic = m->tm_ic;
    // The handlers are told the TSF it jumped to: without a good read there
    // is nothing true to tell, and each timer keeps its expiry.
    ULONG tsf = 0;
    if (!ieee80211_get_tsf32_checked(ic, &tsf)) {
        DbgPrint("%s: TSF unreadable, the timers keep their expiries\n", __func__);
        return;
    }
    if (!lock(m))
        return;
    if (m->tm_busy & 2) {
        unlock(m);
        return;
    }
    m->tm_busy |= 2;
    const ULONG gen = ++m->tm_walk_gen;
    for (;;) {
        // The next timer not yet visited, looked up afresh after every
        // callback: a callback may free any timer.
        ieee80211_tsftimer *t = m->tm_all_timers;
        while (t && (!t->outofrange || t->walk_gen == gen))
            t = t->all_next;
        if (!t)
            break;
        t->walk_gen = gen;
        t->running |= 2;
        unlock(m);
        t->outofrange(t, t->context, t->data, tsf);
        const bool known = ieee80211_get_tsf32_checked(ic, &tsf);
        (void)lock(m); // taken before: this level can wait
        callback_done(t, 2);
        if (!known)
            break;
    }
    m->tm_busy &= ~2u;
    unlock(m);
}
