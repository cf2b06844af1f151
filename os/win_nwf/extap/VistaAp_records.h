// The records the two glues (the P2P glue of ports with a P2P role and the
// older soft-AP glue) fake for the operating system's station view of a
// virtual access point: one association completion and one association
// information list, laid out as the station port writes its own.
#pragma once
#include "platform/types.h"

// The faked association completion: 100 bytes (object header revision 1
// and size 88 below NDIS 6.30, else revision 2 and size 96), the peer
// named, the status, and with status 0 the algorithms, DS information 2;
// always one PHY id, "any" (0xFFFFFFFF), at offset 96 and an empty beacon
// at offset 100.
constexpr ULONG VISTA_AP_ASSOC_COMPLETION_SIZE = 100;
void VistaApFillAssociationCompletion(UCHAR rec[VISTA_AP_ASSOC_COMPLETION_SIZE], const UCHAR peer[6], ULONG status,
                                      ULONG authAlgorithm, ULONG unicastCipher, ULONG multicastCipher);

// The association information list of one associated peer: 344 bytes,
// peer MAC and BSSID the peer, listen interval 3, association id 1,
// state 3 (associated), up-time as given, everything else 0.
constexpr ULONG VISTA_AP_ASSOC_INFO_SIZE = 344;
void VistaApFillAssociationInfo(UCHAR list[VISTA_AP_ASSOC_INFO_SIZE], const UCHAR peer[6], ULONGLONG upTime);
