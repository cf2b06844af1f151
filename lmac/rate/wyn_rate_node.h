// Rate control's per-node state, as the node record creates and frees it.
#pragma once
#include "platform/types.h"

struct wyn_softc;

constexpr UCHAR WYN_RATE_NODE_MARKED = 0x4;

struct wyn_rate_node {
    UCHAR rn_flags;  // bit 2: marked by ops slot 260
    UCHAR rn_config; // the low byte of the vap's third configuration word
};

// Null when there is no memory.
wyn_rate_node *wyn_rate_node_attach(wyn_softc *sc, PVOID rateVap);
void wyn_rate_node_detach(wyn_rate_node *rn);
