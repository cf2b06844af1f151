// What the scan code needs of the connection manager beyond its header,
// until the connection manager keeps it (stand-in in Sta_scan_wait.cpp).
#pragma once
#include "os/win_nwf/port_main.h"

// Uptime (ms) at which the last connection was remembered; 0 none.
ULONGLONG StaGetLastConnectionTime(MP_PORT *port);
