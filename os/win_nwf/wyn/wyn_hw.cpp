#include "os/win_nwf/wyn/wyn_hw.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "umac/wyn_glue.h"

void wyn_hw_stop(wyn_hw_device *dev, UCHAR wake)
{
    if (!dev)
        return;
    if (wake && dev->sc_dev && wyn_wow_enabled(dev->sc_dev)) {
        wyn_set_wow_enable(dev->sc_dev, 0);
        dev->wow_sleep = 1;
    } else {
        if (dev->sc_dev)
            wyn_rfkill_poll_enable(dev->sc_dev, 0);
        wyn_glue_stop(dev);
        dev->wow_sleep = 0;
    }
    dev->rfkill_event = 0;
}

void wyn_hw_stop_no_wake(wyn_hw_device *dev) { wyn_hw_stop(dev, 0); }

NDIS_STATUS wyn_hw_set_pm_parameters(wyn_hw_device *dev, const NDIS_PM_PARAMETERS *pm)
{
    if (!pm || pm->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || pm->Header.Revision == 0 ||
        pm->Header.Size < 4)
        return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Programming the wake events comes with the wake-on-WLAN bridge; until
    // then an armed wake cannot be honoured and says so.
    if (dev && dev->sc_dev && wyn_wow_enabled(dev->sc_dev))
        status = NDIS_STATUS_NOT_SUPPORTED;
    MP_ADAPTER *adapter = dev && dev->os_block ? dev->os_block->Adapter : nullptr;
    if (adapter)
        adapter->SsEnabled = (pm->WakeUpFlags & NDIS_PM_SELECTIVE_SUSPEND_ENABLED) ? 1 : 0;
    return status;
}
