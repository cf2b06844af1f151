// Least forms of later station Parts the OID handlers call: the
// network-list offload is never armed, and the vendor cipher mark is the
// one the key path keeps.
#include "os/win_nwf/extsta/Sta_Oids.h"

BOOLEAN StaNloArmedForResume(MP_PORT *) { return FALSE; }
BOOLEAN StaCcxIsIhvCipherActive(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port)->IhvCipher != 0; }
