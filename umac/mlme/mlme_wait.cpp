// Stand-ins for what the MLME calls of the management send path, the
// element stores, the resource manager and the station link monitor, until
// they land (delete this file then).
#include <cstring>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/resmgr/ieee80211_resmgr.h"


