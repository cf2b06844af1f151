// Least forms of later station Parts the OID handlers call: the
// network-list offload is never armed.
#include "os/win_nwf/extsta/Sta_Oids.h"

BOOLEAN StaNloArmedForResume(MP_PORT *) { return FALSE; }
