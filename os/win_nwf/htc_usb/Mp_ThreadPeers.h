// What the worker threads call of the miniport's send, receive, OID and
// port paths. Each keeps its least form here until its own path is built,
// where it then moves (and leaves this file).
#pragma once
#include "platform/ndis.h"
#include "platform/ndis_oid.h"

struct MP_ADAPTER;
struct MP_PORT;

// Send path: completes sends that waited for transmit resources; drains the
// adapter's send queue into the MAC layers (the USB TX thread's work).
void MpCompleteQueuedSends(MP_ADAPTER *adapter);
void MpTxThreadDrain(MP_ADAPTER *adapter);
// Receive path: indicates the frames the receive tasklet delivered.
void MpIndicateReceives(MP_ADAPTER *adapter);

// OID handlers. Each clears its counts first.
NDIS_STATUS MpQueryInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length,
                               ULONG *bytesWritten, ULONG *bytesNeeded);
NDIS_STATUS MpSetInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length,
                             ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS MpMethodRequest(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength,
                            ULONG outputLength, ULONG methodId, ULONG *bytesWritten,
                            ULONG *bytesRead, ULONG *bytesNeeded);

// Ports (port_main.h): the first port of the array with that NDIS port number, or null.
MP_PORT *Port11LookupByPortNumber(MP_ADAPTER *adapter, NDIS_PORT_NUMBER number);
