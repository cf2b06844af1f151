// The Wi-Fi Direct ports' answers to the native 802.11 queries, as far as
// the ports keep anything to answer with.
#include <cstring>
#include "os/win_nwf/p2p/P2p_port.h"

// The client port's answers are in P2p_client.cpp.
