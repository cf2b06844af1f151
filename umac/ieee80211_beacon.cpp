// Beacon frames: least forms until beacon building lands.
#include "umac/ieee80211_beacon.h"

wbuf *ieee80211_beacon_alloc(ieee80211_node *, ieee80211_beacon_layout *) { return nullptr; }
int ieee80211_beacon_update(ieee80211_node *, ieee80211_beacon_layout *, wbuf *, int) { return 0; }

#include "umac/ieee80211_var.h"

BOOLEAN ieee80211_ic_ht_with_wep_tkip_allowed(const ieee80211com *ic)
{
    return ic && (ic->ic_feature_flags & IEEE80211_FEAT_WEPTKIP_HT) ? TRUE : FALSE;
}
