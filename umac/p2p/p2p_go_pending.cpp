// Least form of what the Device Discoverability answer asks of the group
// owner, until the group owner lands.
#include "umac/p2p/ieee80211_p2p_prot.h"

// No group to ask yet: the requester is told at once that its client
// cannot be reached.
int wlan_p2p_GO_send_go_disc_req(wlan_p2p_prot *, const UCHAR *, wlan_p2p_rx_record *) { return -1; }
