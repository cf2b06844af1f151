// The lower MAC's primitives of the deferred-call list.
#pragma once
#include "os/win_nwf/include/os_timer.h"

// Owes the node one more run and wakes the Common thread of its OS binding
// block when no run was owed yet (an owed run has woken it already, or its
// walk still looks at the count). Safe at DISPATCH_LEVEL.
void wyn_rx_thread_signal(os_defer_call_t *node);
// Removes the node from the block's list when it is there and marks the list
// changed, so that the Common thread's walk starts again; a node that is not
// on the list changes nothing.
void wyn_osdev_unlink(wyn_hw_os_block *osb, os_defer_call_t *node);
