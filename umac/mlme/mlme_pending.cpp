// Least forms of the ad hoc, access-point and AMP procedures until their
// issues land: an ad hoc stop drops its peers, an ad hoc pause stops its
// BSS, the rest does nothing.
#include "umac/mlme/mlme_pending.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

int ieee80211_mlme_start_bss_ap(ieee80211vap *) { return 0; }
void ieee80211_mlme_ap_recv_auth(ieee80211_node *, USHORT, USHORT, USHORT, const UCHAR *, ULONG, wbuf *) {}
