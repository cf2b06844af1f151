// Stand-ins for what the MLME calls of the resource manager, until it lands
// (delete this file then).
#include "umac/ieee80211_var.h"
#include "umac/resmgr/ieee80211_resmgr.h"

