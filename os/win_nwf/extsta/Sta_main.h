// The extensible station port.
#pragma once
#include "os/win_nwf/port_main.h"

constexpr ULONG STA_CONNECTION_BLOCK_STATE_ACTIVE = 3;
constexpr ULONG STA_CONNECTION_STATE_CONNECTED = 11;

struct STA_CONNECTION_BLOCK {
    ULONG BlockState;
    ULONG ConnectionState;
};

// A station port: the common part followed by the station's own.
struct MP_STA_PORT {
    MP_PORT Common;
    STA_CONNECTION_BLOCK Connection;
    ULONG CcxSetting;
    ULONG ForcedPowerSave;
};

// What the port core asks of the station.
NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Sta11FreePort(MP_PORT *port);
void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2);
NDIS_STATUS Sta11InitPort(MP_PORT *port);
void Sta11CompleteInit(MP_PORT *port);
NDIS_STATUS Sta11StopScanning(MP_PORT *port);
NDIS_STATUS Sta11RestartPort(MP_PORT *port);
void Sta11HaltPort(MP_PORT *port);
NDIS_STATUS Sta11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Sta11ResumeConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Sta11ResetPort(MP_PORT *port);
BOOLEAN StaPortCanSend(MP_PORT *port);
NDIS_STATUS Sta11EnterForcedPowerSave(MP_PORT *port);
NDIS_STATUS Sta11LeaveForcedPowerSave(MP_PORT *port);
ULONG Sta11GetTxLinkSpeed(MP_PORT *port);
ULONG Sta11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS Sta11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value);
NDIS_STATUS StaCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded);
NDIS_STATUS StaCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                         ULONG *bytesNeeded);
