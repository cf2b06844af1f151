// Ports: the roles the adapter plays towards NDIS.
#pragma once
#include "platform/ndis.h"

struct MP_ADAPTER;

enum : ULONG {
    MP_PORT_TYPE_EXTSTA = 1,
};

// The part common to every port; each port type appends its own part.
struct MP_PORT {
    NDIS_HANDLE MiniportAdapterHandle;
    ULONG PortType;
    NDIS_PORT_NUMBER PortNumber;
    ULONG SlotIndex;
    PVOID ApGlue;
    ULONG P2pGlueOn;
    ULONG P2pRole;
    MP_ADAPTER *Adapter;
};

BOOLEAN Port11IsConnected(MP_PORT *port);
