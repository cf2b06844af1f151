// U-APSD delivery on the HTC host side: a trigger from a sleeping peer
// releases the frames parked for it on the U-APSD endpoint, the last one
// ending the service period; with nothing parked a QoS null ends it.
#pragma once
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_node;

// Byte offsets in a parked frame, which carries the 16-byte data header in
// front of its 802.11 header.
constexpr ULONG WYN_UAPSD_FC1_AT = 16 + 1;
constexpr ULONG WYN_UAPSD_QOS_AT = 16 + 24;
constexpr UCHAR WYN_UAPSD_MORE_DATA = 0x20;
constexpr UCHAR WYN_UAPSD_EOSP = 0x10;
constexpr ULONG WYN_UAPSD_ALL = 100;
constexpr ULONG WYN_UAPSD_QOSNULL_ALLOC = 52;
constexpr ULONG WYN_UAPSD_QOSNULL_LEN = 28;

// Sends one QoS null for the node and access category on the U-APSD endpoint.
void wyn_htc_uapsd_sendqosnull(wyn_softc *sc, wyn_dev_node *an, ULONG ac);

// ---- The descriptor road's form (lmac/wyn_uapsd.cpp) ----------------------------------------------
struct wyn_buf;
struct wyn_buf_list;

// The pool of 16 QoS nulls: 0, or the failure status (nothing kept).
int wyn_uapsd_attach(wyn_softc *sc);
void wyn_uapsd_cleanup(wyn_softc *sc);
// U-APSD lock held.
void wyn_uapsd_sendqosnull(wyn_softc *sc, wyn_dev_node *an, ULONG ac);
// A vap drain: the chain taken off the U-APSD hardware queue goes back to
// the node (frames not yet sent) or completes; restore puts the frames
// taken back in front of the node's queue.
void wyn_uapsd_drain_node(wyn_softc *sc, wyn_dev_node *an, wyn_buf_list *bf_q);
void wyn_uapsd_restore_node(wyn_softc *sc, wyn_dev_node *an);
// Node clean-up: the frames still waiting for a service period complete as failed.
void wyn_uapsd_flush_node_bufs(wyn_softc *sc, wyn_dev_node *an);
