// Least form of the connection manager's call the scan code makes beyond its
// header; the connection manager replaces it.
#include "os/win_nwf/extsta/Sta_scan_wait.h"

ULONGLONG StaGetLastConnectionTime(MP_PORT *) { return 0; }
