// Private OIDs of the companion service and the driver's tools: the
// NIC-specific extension that tunnels them, the private queries and sets.
#pragma once
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

// Private OIDs named by more than one file.
constexpr NDIS_OID MP_OID_PRIV_EXTENSION_QUERY = 0xFF220000;
constexpr NDIS_OID MP_OID_PRIV_REG_DOMAIN = 0xFF00001C;
constexpr NDIS_OID MP_OID_PRIV_REG_DOMAIN2 = 0xFF000022;
constexpr NDIS_OID MP_OID_PRIV_TX_POWER_LIMIT = 0xFF000023;
constexpr NDIS_OID MP_OID_PRIV_TX_POWER_ADJUST = 0xFF00002F;
constexpr NDIS_OID MP_OID_PRIV_REG_DOMAIN_SET = 0xFF500003;
constexpr NDIS_OID MP_OID_PRIV_CHAIN_MASK = 0xFF500005;
constexpr NDIS_OID MP_OID_PRIV_ANTENNA_EVENT = 0xFFA30012;
constexpr NDIS_OID MP_OID_PRIV_SPECTRAL_CONTROL = 0xFFA3000A;
constexpr NDIS_OID OID_WYN_PREPARE_OS_SHUTDOWN = 0xFFB0000A;

// Kinds of an inner request of the extension.
enum : ULONG { MP_INNER_QUERY = 0, MP_INNER_SET = 1, MP_INNER_METHOD = 2 };

// Runs one inner request as an ordinary request of the port would run:
// glue hooks, the permission check, then the handler of its kind.
NDIS_STATUS MpProcessInnerOidRequest(MP_PORT *port, NDIS_OID oid, ULONG kind, PVOID buffer, ULONG inputLength,
                                     ULONG outputLength, ULONG *bytesWritten, ULONG *bytesNeeded,
                                     ULONG *bytesRead);

// The private cases of the query switch; NDIS_STATUS_INVALID_OID for any
// other OID.
NDIS_STATUS MpQueryPrivateOid(MP_PORT *port, NDIS_OID oid, MP_QUERY *q);
// The private cases of the set switch; NDIS_STATUS_INVALID_OID for any
// other OID.
NDIS_STATUS MpSetPrivateOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                            ULONG *bytesNeeded);
// Set handlers the query and extension paths reach as well.
NDIS_STATUS MpSetSpectralControl(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                 ULONG *bytesNeeded);
NDIS_STATUS MpSetWfdOperatingChannel(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                     ULONG *bytesNeeded);
NDIS_STATUS MpSetChannelFollowTime(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                   ULONG *bytesNeeded);

// The network-list offload of the companion and its named events.
NTSTATUS MpCreateNamedEvents(MP_PORT *port);
NDIS_STATUS MpPrivateNetworkList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS MpQueryNetworkListResult(MP_PORT *port, PVOID buffer, ULONG length);
NDIS_STATUS MpPrepareOsShutdown(MP_PORT *port, PVOID buffer, ULONG length);
NDIS_STATUS MpQueryPrivateStatistics(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                     ULONG *bytesNeeded);
NDIS_STATUS MpQueryChannelList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded);
