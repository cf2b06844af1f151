// NDIS timers on top of the kernel timers and DPCs of the stand-in.
//
// Every set timer is recorded here; its DPC runs the NDIS timer function
// only while that record exists, so a cancel that wins the race against a
// timer that has just fallen due still stops its function, and a cancel
// that meets the function running waits for it to end.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include "platform/control.h"
#include "platform/control_timer.h"
#include "internal.h"

namespace {
std::mutex &g_nt = *new std::mutex;
plat_cond &g_nt_cv = *new plat_cond; // cancels wait here for a running timer function
// Set timers and their period in ms (0: one-shot).
std::unordered_map<const NDIS_MINIPORT_TIMER *, LONG> g_armed;
const NDIS_MINIPORT_TIMER *g_in_dpc = nullptr;
std::thread::id g_in_dpc_thread;
int g_set_calls = 0;

struct ndis_timer_object {
    NDIS_MINIPORT_TIMER timer;
    ULONG tag;
};

void ndis_timer_dpc(KDPC *, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<NDIS_MINIPORT_TIMER *>(context);
    NDIS_TIMER_FUNCTION fn;
    PVOID fnContext;
    {
        std::lock_guard<std::mutex> g(g_nt);
        auto it = g_armed.find(t);
        if (it == g_armed.end())
            return; // cancelled after it fell due
        // A timer set again after it fell due reads as not signalled: this
        // DPC belongs to the old setting.
        if (!KeReadStateTimer(&t->Timer))
            return;
        if (it->second == 0)
            g_armed.erase(it);
        fn = t->MiniportTimerFunction;
        fnContext = t->MiniportTimerContext;
        g_in_dpc = t;
        g_in_dpc_thread = std::this_thread::get_id();
    }
    if (fn)
        fn(nullptr, fnContext, nullptr, nullptr);
    std::lock_guard<std::mutex> g(g_nt);
    g_in_dpc = nullptr;
    plat_cond_notify_all(&g_nt_cv);
}

void set_locked(NDIS_MINIPORT_TIMER *t, LONGLONG due100ns, LONG periodMs)
{
    KeRemoveQueueDpc(&t->Dpc);
    LARGE_INTEGER due;
    due.QuadPart = due100ns;
    KeSetTimerEx(&t->Timer, due, periodMs, &t->Dpc);
    g_armed[t] = periodMs;
}

bool cancel(NDIS_MINIPORT_TIMER *t)
{
    std::unique_lock<std::mutex> lk(g_nt);
    KeCancelTimer(&t->Timer);
    KeRemoveQueueDpc(&t->Dpc);
    bool was = g_armed.erase(t) > 0;
    if (g_in_dpc == t && g_in_dpc_thread != std::this_thread::get_id())
        plat_cond_wait(&g_nt_cv, lk, [t] { return g_in_dpc != t; }, "a timer function to return");
    return was;
}

void ndis_timer_reset()
{
    std::lock_guard<std::mutex> g(g_nt);
    g_armed.clear();
    g_set_calls = 0;
}

const bool g_registered = (plat_on_reset(ndis_timer_reset), true);
} // namespace

void NdisMInitializeTimer(NDIS_MINIPORT_TIMER *timer, NDIS_HANDLE adapterHandle,
                          NDIS_TIMER_FUNCTION function, PVOID functionContext)
{
    (void)g_registered;
    KeInitializeTimer(&timer->Timer);
    KeInitializeDpc(&timer->Dpc, ndis_timer_dpc, timer);
    timer->MiniportTimerFunction = function;
    timer->MiniportTimerContext = functionContext;
    timer->MiniportAdapterHandle = adapterHandle;
    std::lock_guard<std::mutex> g(g_nt);
    g_armed.erase(timer);
}

NDIS_STATUS NdisMSetTimer(NDIS_MINIPORT_TIMER *timer, UINT ms)
{
    std::lock_guard<std::mutex> g(g_nt);
    ++g_set_calls;
    if (plat_fail_check("timer_set"))
        return NDIS_STATUS_RESOURCES;
    set_locked(timer, -static_cast<LONGLONG>(ms) * 10000, 0);
    return NDIS_STATUS_SUCCESS;
}

void NdisMCancelTimer(NDIS_MINIPORT_TIMER *timer, BOOLEAN *cancelled)
{
    bool was = cancel(timer);
    if (cancelled)
        *cancelled = was ? TRUE : FALSE;
}

// ---- Timer objects ----------------------------------------------------------------------
NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE ndisHandle,
                                    NDIS_TIMER_CHARACTERISTICS *characteristics,
                                    NDIS_HANDLE *timerObject)
{
    if (!characteristics || !characteristics->TimerFunction || !timerObject)
        return STATUS_INVALID_PARAMETER;
    auto *o = static_cast<ndis_timer_object *>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(ndis_timer_object), characteristics->AllocationTag));
    if (!o)
        return NDIS_STATUS_RESOURCES;
    o->tag = characteristics->AllocationTag;
    NdisMInitializeTimer(&o->timer, ndisHandle, characteristics->TimerFunction,
                         characteristics->FunctionContext);
    *timerObject = o;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime, LONG periodMs,
                           PVOID functionContext)
{
    auto *o = static_cast<ndis_timer_object *>(timerObject);
    std::lock_guard<std::mutex> g(g_nt);
    bool was = g_armed.count(&o->timer) > 0;
    if (functionContext)
        o->timer.MiniportTimerContext = functionContext;
    set_locked(&o->timer, dueTime.QuadPart, periodMs > 0 ? periodMs : 0);
    return was ? TRUE : FALSE;
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject)
{
    auto *o = static_cast<ndis_timer_object *>(timerObject);
    return cancel(&o->timer) ? TRUE : FALSE;
}

void NdisFreeTimerObject(NDIS_HANDLE timerObject)
{
    auto *o = static_cast<ndis_timer_object *>(timerObject);
    if (!o)
        return;
    cancel(&o->timer);
    ExFreePoolWithTag(o, o->tag);
}

// ---- Control -----------------------------------------------------------------------------
int plat_ndis_timers_armed()
{
    std::lock_guard<std::mutex> g(g_nt);
    return static_cast<int>(g_armed.size());
}

bool plat_ndis_timer_is_armed(const NDIS_MINIPORT_TIMER *timer)
{
    std::lock_guard<std::mutex> g(g_nt);
    return g_armed.count(timer) > 0;
}

int plat_ndis_timer_set_calls()
{
    std::lock_guard<std::mutex> g(g_nt);
    return g_set_calls;
}
