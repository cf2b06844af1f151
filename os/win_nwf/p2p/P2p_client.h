// The P2P client port's calls beyond the port framework's.
#pragma once
#include "os/win_nwf/port_main.h"

struct wlan_connection_sm;
struct wlan_connection_sm_event;

// A protocol-client parameter (9 join parameters, 10 group ID) on a
// Wi-Fi Direct client port; STATUS_UNSUCCESSFUL on any other port.
NDIS_STATUS P2pClient11SetProtParam(MP_PORT *port, ULONG type, const UCHAR *data, ULONG length);
NDIS_STATUS P2pClient11QueryExcludedMACAddressList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *entries,
                                                   ULONG *total);
// DOT11_ASSOCIATION_PARAMS (header, BSSID, request IE offset and length).
NDIS_STATUS P2pClient11SetAssociationParams(MP_PORT *port, const UCHAR *params, ULONG length);
// The connection machine's event as it would deliver it, and the state the
// port keeps (for tests).
void P2pClient11ConnectionEvent(MP_PORT *port, const wlan_connection_sm_event *event);
BOOLEAN P2pClient11IsConnected(MP_PORT *port);
wlan_connection_sm *P2pClient11Machine(MP_PORT *port);
