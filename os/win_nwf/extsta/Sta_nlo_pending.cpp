// Least form until the network-list offload is built: it is never armed.
#include "os/win_nwf/extsta/Sta_Oids.h"

BOOLEAN StaNloArmedForResume(MP_PORT *) { return FALSE; }
