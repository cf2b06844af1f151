// Status indications of a port to NDIS.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/ndis_miniport.h"

struct wyn_hw_os_block;

constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = 0x40010017;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_SPECIFIC_INDICATION = 0x40010012;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_STATE_CHANGED = 0x4003000B;
constexpr ULONG MP_STATUS_INDICATION_SIZE = 68;
constexpr ULONG MP_VENDOR_RECORD_OVERHEAD = 20; // header 16, trailer 4

// Builds the indication record, offers it to the port's glue, then to NDIS.
void Port11IndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length);
// A record the caller prepared, on the port's number; no glue sees it.
void Port11IndicateStatusEx(MP_PORT *port, NDIS_STATUS_INDICATION *indication);
void Port11IndicateLinkState(MP_PORT *port, ULONG rxLow, ULONG rxHigh, ULONG txLow, ULONG txHigh);
// The same link state straight to NDIS, past the glue: a glue's own
// connection tells the OS, not the glue's service.
void Port11IndicateLinkStateDirect(MP_PORT *port, ULONG rxLow, ULONG rxHigh, ULONG txLow, ULONG txHigh);
void MpIndicateVendorData(wyn_hw_os_block *osb, const void *data, ULONG length);
void MpIndicateVendorStatus(MP_ADAPTER *adapter);
void MpCcxResetHook(MP_PORT *port);

// The glue's say on a status: TRUE when it consumed it.
BOOLEAN VistaApIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length);
BOOLEAN P2pVstaIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length);
// Tells the AMP PAL of a radio event (6 radio on, 7 off).
void Amp11NotifyPal(MP_PORT *port, ULONG event);
// The station's CCX reset event.
void StaCcxIndicateEvent10(MP_PORT *port);
