// Least forms until the node, vap, key and transmit layers of the glue land:
// just enough for the callback table and the device members to link and for
// an empty device to answer.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"

ULONG wyn_node_ucast_keyix(ieee80211_node *) { return 0xFFFF; }
ULONG wyn_node_cipher_hdrlen(ieee80211_node *) { return 0; }

ieee80211_beacon_layout *wyn_vap_beacon_layout(ieee80211vap *vap)
{
    static ieee80211_beacon_layout layouts[8];
    return vap ? &layouts[vap->vap_id & 7] : nullptr;
}

USHORT wyn_vap_mgmt_rate(ieee80211vap *) { return 0; }

