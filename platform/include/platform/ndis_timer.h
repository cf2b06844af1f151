// NDIS timers: the miniport timer whose function runs in a DPC at
// DISPATCH_LEVEL, and the allocated timer object.
#pragma once
#include "platform/ndis.h"

typedef void (*NDIS_TIMER_FUNCTION)(PVOID systemSpecific1, PVOID functionContext,
                                    PVOID systemSpecific2, PVOID systemSpecific3);

// Embedded in its owner; zeroed memory is a timer that was never initialised.
struct NDIS_MINIPORT_TIMER {
    KTIMER Timer;
    KDPC Dpc;
    NDIS_TIMER_FUNCTION MiniportTimerFunction;
    PVOID MiniportTimerContext;
    NDIS_HANDLE MiniportAdapterHandle;
};

void NdisMInitializeTimer(NDIS_MINIPORT_TIMER *timer, NDIS_HANDLE adapterHandle,
                          NDIS_TIMER_FUNCTION function, PVOID functionContext);
// Arms the timer for ms milliseconds, moving a timer that is already set.
// The function runs once, as function(null, context, null, null). Returns
// NDIS_STATUS_SUCCESS, or NDIS_STATUS_RESOURCES when the platform refuses
// the set; a refused set leaves the timer as it was.
NDIS_STATUS NdisMSetTimer(NDIS_MINIPORT_TIMER *timer, UINT ms);
// *cancelled is TRUE when the timer was set and its function will now not
// run. A function already running on the DPC thread is waited for (unless
// the caller is that function), so after the call it has ended.
void NdisMCancelTimer(NDIS_MINIPORT_TIMER *timer, BOOLEAN *cancelled);

// ---- Timer objects ----------------------------------------------------------------------
struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    NDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
};

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE ndisHandle,
                                    NDIS_TIMER_CHARACTERISTICS *characteristics,
                                    NDIS_HANDLE *timerObject);
// dueTime as for KeSetTimer (negative: relative, 100-ns units); periodMs 0
// for a one-shot timer. A non-null functionContext replaces the one given
// at allocation. Returns TRUE when the timer was already set.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime, LONG periodMs,
                           PVOID functionContext);
// TRUE when the timer was set; a running function is waited for as above.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject);
// Cancels the timer and frees it.
void NdisFreeTimerObject(NDIS_HANDLE timerObject);
