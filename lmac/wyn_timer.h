// The lower MAC's self-rearming timer: an OS timer whose callback runs on
// the Common thread and asks, by its result, to run again after another
// period (0) or to stop (non-zero).
#pragma once
#include "os/win_nwf/include/os_timer.h"

struct wyn_softc;

constexpr ULONG WYN_TIMER_MARKER = 0xabcd9876;

typedef int (*wyn_timer_func_t)(PVOID userData);

struct wyn_timer {
    os_timer_t os_timer;
    UCHAR active;          // between start and a stop, cancel or free
    ULONG period;          // ms
    PVOID user_data;
    wyn_timer_func_t callback;
    ULONG marker;          // WYN_TIMER_MARKER once initialised, 0 after free
};

bool wyn_timer_init(wyn_hw_os_block *osb, wyn_timer *timer, ULONG periodMs,
                    wyn_timer_func_t callback, PVOID userData);
// False when the OS timer would not start (device not started, or NDIS
// refused); the timer then stays inactive unless an earlier start is still
// armed.
bool wyn_timer_start(wyn_timer *timer);
// Stops the timer for good: it is inactive afterwards and its callback will
// not run again. True when an armed or queued run was taken back. At
// PASSIVE_LEVEL off the Common thread a callback running at that moment is
// waited for. The wait flag of the callers is accepted; the wait above
// happens whenever it can.
bool wyn_timer_cancel(wyn_timer *timer, int wait = 0);
// Nothing for null or an uninitialised timer. Otherwise stops the timer as
// wyn_timer_cancel does and clears it; its memory may then be released.
void wyn_timer_free(wyn_timer *timer);
void wyn_timer_set_period(wyn_timer *timer, ULONG periodMs);
UCHAR wyn_timer_is_active(const wyn_timer *timer);
bool wyn_timer_is_initialised(const wyn_timer *timer);
bool wyn_timer_always_true(wyn_softc *sc);
// The OS-timer callback of every wyn_timer.
void _wyn_internal_timer_handler(PVOID reserved1, PVOID timer, PVOID reserved2, PVOID reserved3);
