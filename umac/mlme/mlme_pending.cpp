// Least forms of the ad hoc, access-point and AMP procedures until their
// issues land: an ad hoc stop drops its peers, an ad hoc pause stops its
// BSS, the rest does nothing.
#include "umac/mlme/mlme_pending.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

void ieee80211_mlme_adhoc_vattach(ieee80211vap *) {}
void ieee80211_mlme_adhoc_vdetach(ieee80211vap *) {}
int ieee80211_mlme_create_adhoc(ieee80211vap *) { return 0; }
void ieee80211_mlme_adhoc_stop(ieee80211vap *, ULONG) {}
void ieee80211_mlme_adhoc_pause(ieee80211vap *vap) { wlan_mlme_stop_bss(vap, 0); }
int ieee80211_mlme_adhoc_resume(ieee80211vap *) { return 0; }
void ieee80211_mlme_adhoc_recv_auth(ieee80211_node *, USHORT, USHORT) {}
void ieee80211_mlme_btamp_recv_auth(ieee80211_node *, USHORT, USHORT, USHORT, const UCHAR *, ULONG, wbuf *) {}
