// Declarations of neighbours' station functions the OID handlers call,
// until their headers land (definitions in Sta_oids_wait.cpp).
#pragma once
#include "os/win_nwf/extsta/Sta_main.h"

NDIS_STATUS StaApplyBssType(MP_PORT *port, ULONG type);
NDIS_STATUS StaRecreateVap(MP_PORT *port, ULONG opmode);
BOOLEAN StaCcxIsIhvCipherActive(MP_PORT *port);
