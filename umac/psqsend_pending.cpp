// Least forms of the send, completion and access-point accounting roads the
// power-save queues hand frames to, until their own layers land: a held
// data frame goes to the port's transmit slot, a management frame to the
// device's management send, a dropped frame to its completion.
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap.h"

void ieee80211_complete_wbuf_node(ieee80211_node *, wbuf *frame, const ieee80211_tx_status *status)
{
    ieee80211_complete_wbuf(frame, status);
}

int ieee80211_send_queued_wbuf(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame)
{
    const auto tx = vap && vap->vap_os_events ? reinterpret_cast<wlan_port_tx_fn>(vap->vap_os_events->slots[3]) : nullptr;
    if (!tx) {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf_node(ni, frame, &failed);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    return tx(vap->vap_os_owner, frame);
}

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
