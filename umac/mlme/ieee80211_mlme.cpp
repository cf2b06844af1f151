// Frame handling and MLME: the periodic work of the device.
#include "umac/mlme/ieee80211_mlme.h"

// Nodes hold no fragments and vaps no link monitor until frame handling
// comes; the device's timer already calls both at their place.
void ieee80211_defrag_age_all(ieee80211com *, ULONG) {}
void ieee80211_vap_periodic_check(ieee80211com *, ieee80211vap *) {}

// ---- Least forms until frame handling, MLME and power save land -----------
#include <cstring>
#include "umac/ieee80211_node.h"
#include "os/win_nwf/include/wbuf.h"

void ieee80211_mlme_sta_check_all_vaps(ieee80211com *) {}
void ieee80211_mlme_indicate_sta_vaps(ieee80211com *) {}
void ieee80211_sta_power_event_dtim(ieee80211vap *) {}
void ieee80211_sta_power_event_last_mcast(ieee80211vap *) {}
int ieee80211_send_bar(ieee80211_node *, ULONG, ULONG) { return 1; }
void ieee80211_notify_tx_drained(ieee80211com *) {}
wbuf *ieee80211_alloc_cfend(ieee80211com *) { return nullptr; }
int ieee80211_send_action_body(ieee80211_node *, const UCHAR *, ULONG) { return 1; }

void ieee80211_prepare_qosnulldata(ieee80211_node *ni, wbuf *frame, ULONG ac)
{
    if (!ni || !frame || !frame->data)
        return;
    UCHAR *h = frame->data;
    std::memset(h, 0, 26);
    h[0] = 0xC8;                                  // QoS null
    h[1] = 0x02;                                  // from DS
    std::memcpy(h + 4, ni->macaddr, 6);
    if (ni->ic)
        std::memcpy(h + 10, ni->ic->ic_myaddr, 6);
    std::memcpy(h + 16, ni->ic ? ni->ic->ic_myaddr : ni->macaddr, 6);
    static const UCHAR ac_tid[4] = {0, 1, 5, 7};  // best effort, background, video, voice
    h[24] = ac_tid[ac & 3];
}
