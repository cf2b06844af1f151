// Least forms of the station's CCX roaming part and of the network-list
// offload, which later work builds; the connection manager calls them.
#pragma once
#include "os/win_nwf/port_main.h"

void StaNloSignalConnected(MP_PORT *port);
void StaNloSignalRetrying(MP_PORT *port);
