// Power management: the per-port power step, the radio after a wake, and
// what the port types and the bridge give power management.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/ndis_miniport.h"

// The NDIS device power states.
enum : ULONG { MP_POWER_D0 = 1, MP_POWER_D1 = 2, MP_POWER_D2 = 3, MP_POWER_D3 = 4 };

// The per-type power step of one port; *wakeArmed (may be null) tells
// whether the port keeps wake-on-WLAN armed while asleep.
NDIS_STATUS Port11SetPower(MP_ADAPTER *adapter, MP_PORT *port, ULONG powerState, BOOLEAN *wakeArmed);
// Every port in array order; TRUE when any reported wake armed.
BOOLEAN MpSetPowerAllPorts(MP_ADAPTER *adapter, ULONG powerState);
// The device is started again with the radio off: applies the hardware
// radio reading and keeps the radio switched off unless it turned it on.
void MpWakeWithRadioOff(MP_ADAPTER *adapter);
// The device is started again with the radio on: an internal reset, then
// the hardware radio reading or the ports back in D0. The reset's status.
NDIS_STATUS MpWakeWithRadioOn(MP_ADAPTER *adapter);

// The port types' power steps.
NDIS_STATUS Sta11PowerWakeup(MP_PORT *port);
NDIS_STATUS Sta11PowerSleep(MP_ADAPTER *adapter, MP_PORT *port, BOOLEAN *wakeArmed);
NDIS_STATUS Ap11SetPower(MP_PORT *port, ULONG powerState);
NDIS_STATUS WfdDevice11SetPower(MP_PORT *port, ULONG powerState);
NDIS_STATUS P2pClient11SetPower(MP_PORT *port, ULONG powerState);
NDIS_STATUS P2pDevice11SetPower(MP_PORT *port, ULONG powerState);
NDIS_STATUS Amp11SetPower(MP_PORT *port, ULONG powerState);
// The station's hooks of hang detection.
NTSTATUS StaDisconnectInfra(MP_PORT *port);
BOOLEAN StaCcxIsSendHold(MP_PORT *port);
