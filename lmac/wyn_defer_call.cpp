#include "lmac/wyn_defer_call.h"
#include "os/win_nwf/wyn/wyn_hw.h"

void wyn_rx_thread_signal(os_defer_call_t *node)
{
    if (!node)
        return;
    // A run already owed has set the event (or the Common thread's walk,
    // which sets it again for every run still owed at its end, has not yet
    // looked): only the first run owed needs the wake.
    if (InterlockedIncrement(&node->pending) == 1 && node->owner)
        KeSetEvent(&node->owner->CommonThread.Event, 0, FALSE);
}

void wyn_osdev_unlink(wyn_hw_os_block *osb, os_defer_call_t *node)
{
    if (!osb || !node)
        return;
    KIRQL old;
    KeAcquireSpinLock(&osb->DeferLock, &old);
    osb->DeferIrql = old;
    os_defer_call_t **link = &osb->DeferHead;
    while (*link && *link != node)
        link = &(*link)->next;
    if (*link) {
        *link = node->next;
        node->next = nullptr;
        osb->DeferListChanged = 1;
    }
    KeReleaseSpinLock(&osb->DeferLock, osb->DeferIrql);
}
