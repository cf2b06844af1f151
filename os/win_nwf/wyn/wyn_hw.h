// The bridge from the NDIS layer to the MAC layers.
#pragma once
#include "platform/ndis.h"
#include "umac/ieee80211_var.h"

struct MP_ADAPTER;
struct wyn_softc;

// The OS handle that every lower layer receives at attach time.
struct wyn_hw_os_block {
    NDIS_HANDLE AdapterHandle; // first word: the OS layer's allocations use it
    MP_ADAPTER *Adapter;
};

// One per adapter; the upper-MAC device is its head, the glue part follows.
struct wyn_hw_device {
    ieee80211com ic;
    wyn_softc *sc_dev;          // lower-MAC device handle
    wyn_hw_os_block *os_block;
    LONG started;               // 1 while the glue has opened the lower MAC
    LONG wow_sleep;             // 1 while asleep with wake-on-WLAN armed
    LONG rfkill_event;          // radio-switch event for the HeartBeat thread
};

void wyn_hw_stop(wyn_hw_device *dev, UCHAR wake);
void wyn_hw_stop_no_wake(wyn_hw_device *dev);
NDIS_STATUS wyn_hw_set_pm_parameters(wyn_hw_device *dev, const NDIS_PM_PARAMETERS *pm);
