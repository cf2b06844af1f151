// Least forms until control receive and the access point's power-save
// accounting land: a station's power-save bit is only noted.
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

int ieee80211_recv_ctl(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *) { return 0; }

void ieee80211_mlme_node_pwrsave(ieee80211_node *ni, int enable)
{
    const bool on = (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0;
    if (!ni->vap || on == (enable != 0))
        return;
    if (enable) {
        wlan_node_flags_set(ni, IEEE80211_NODE_PWR_MGT);
        ++ni->vap->vap_ps_sta;
    } else {
        wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT);
        if (ni->vap->vap_ps_sta)
            --ni->vap->vap_ps_sta;
    }
}

