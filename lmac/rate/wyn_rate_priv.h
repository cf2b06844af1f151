// Helpers that rate selection and the status update share.
#pragma once
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"

ULONG wyn_rate_now_ms();
// The 802.11n table of the current mode (null for the other families).
const wyn_rate_n_table *wyn_rate_cur_n(const wyn_softc *sc);
// The legacy table of the node's vap (null for the other families).
const wyn_rate_legacy_table *wyn_rate_cur_legacy(const wyn_softc *sc, const wyn_dev_node *an);
ULONG wyn_rate_n_count(const wyn_rate_n_table *t);
// Position of a rate index in the node's valid list, -1 when absent.
int wyn_rate_valid_pos(const wyn_rate_node *rn, ULONG rix);
bool wyn_rate_txbf_eligible(const wyn_rate_n_entry &e, UCHAR streams, UCHAR mode);
// Flags a series entry takes from the PHY class of its rate.
USHORT wyn_rate_series_flags(ULONG phyClass);
inline bool wyn_rate_ht5_mode(ULONG m) { return m == 5 || m == 7 || m == 8; }
inline bool wyn_rate_ht24_mode(ULONG m) { return m == 6 || m == 9 || m == 10; }
// A series' base rate position back to the table index in the current mode.
ULONG wyn_rate_map_position(ULONG mode, ULONG pos);
// Legacy family, turbo channels: a non-turbo index moved to its turbo twin
// (the entry a table's turbo count above it with the same code, else the
// next entry with that code).
ULONG wyn_rate_turbo_twin(const wyn_rate_legacy_table *t, ULONG rix);
