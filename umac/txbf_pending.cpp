// Least form until transmit beamforming lands: the device has no
// beamforming key allocation yet, so a node keeps the key index it has.
#include "umac/ieee80211_var.h"

void ieee80211_txbf_alloc_key_index(ieee80211com *, ieee80211_node *) {}
