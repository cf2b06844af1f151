// Software retry on the descriptor road: the parts its completion calls
// beside those declared with the buffer records.
#pragma once
#include "platform/types.h"

struct wyn_softc;
struct wyn_txq;
struct wyn_buf_list;

// New rate series for a frame sent again.
void wyn_tx_swretry_rates(wyn_softc *sc, wyn_buf_list *bf_q);
// Clears the node's clear-filter flag of the queue and marks the frame's
// descriptor to clear the destination mask.
void wyn_tx_swretry_clear_pending(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q);
