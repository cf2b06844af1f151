// The adapter's life: Initialize and Halt.
#include "os/win_nwf/Mp_main.h"

// Bring-up of the adapter arrives with the USB transport and the MAC
// layers; until then no device can be initialised.
NDIS_STATUS MPInitialize(NDIS_HANDLE, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS *)
{
    return NDIS_STATUS_FAILURE;
}

void MPHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
