// Test and runner knobs of the stand-in's NDIS timers. The driver never
// includes this header.
#pragma once
#include "platform/control.h"
#include "platform/ndis_timer.h"

// NDIS timers set now (their function has not yet been entered).
int plat_ndis_timers_armed();
bool plat_ndis_timer_is_armed(const NDIS_MINIPORT_TIMER *timer);
// Calls of NdisMSetTimer since reset, refused ones included.
int plat_ndis_timer_set_calls();
// Failure point: "timer_set" refuses an NdisMSetTimer.
