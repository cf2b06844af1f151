// Access-point MLME.
#include "umac/mlme/ieee80211_mlme_ap.h"

int ieee80211_mlme_start_bss_ap(ieee80211vap *) { return 0; }
void ieee80211_mlme_ap_recv_auth(ieee80211_node *, USHORT, USHORT, USHORT, const UCHAR *, ULONG, wbuf *) {}
