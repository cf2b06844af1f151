// Least form until the vap's transmit and receive event registry lands:
// nobody has registered for the receive path's power-save events yet.
#include "umac/ieee80211_input.h"

void ieee80211_vap_txrx_event_deliver(ieee80211vap *, const ieee80211_vap_txrx_event *) {}
