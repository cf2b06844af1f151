#include "umac/wyn_glue.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"

void wyn_glue_stop(wyn_hw_device *dev)
{
    // Only the caller that moves the flag from 1 to 0 stops the lower MAC.
    if (InterlockedCompareExchange(&dev->started, 0, 1) != 1)
        return;
    if (dev->sc_dev)
        wyn_stop(dev->sc_dev);
}
