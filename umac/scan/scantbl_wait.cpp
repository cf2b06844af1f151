// Stand-ins until their owners land.
#include "platform/types.h"

// Wi-Fi Direct device address from a frame's P2P attributes: none found yet.
int ieee80211_p2p_get_device_addr_from_frame(const UCHAR *, ULONG, ULONG, UCHAR *) { return -1; }
