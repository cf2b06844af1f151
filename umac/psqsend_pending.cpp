// Least forms of the management send and the access point's accounting of
// a leaving station, until their own layers land.
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap.h"

int ieee80211_send_mgmt(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame, int)
{
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    if (!ic || !ic->ic_mgtstart) {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf_node(ni, frame, &failed);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    return ic->ic_mgtstart(ic, frame);
}

void ieee80211_mlme_node_left(ieee80211_node *ni) { wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT); }
