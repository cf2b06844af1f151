// Least form of a later station Part the OID handlers call: the vendor
// cipher mark is the one the key path keeps.
#include "os/win_nwf/extsta/Sta_Oids.h"

BOOLEAN StaCcxIsIhvCipherActive(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port)->IhvCipher != 0; }
