// Frame handling and MLME: the periodic work of the device.
#include "umac/mlme/ieee80211_mlme.h"


// ---- Least forms until frame handling, MLME and power save land -----------
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/include/wbuf.h"

void ieee80211_notify_tx_drained(ieee80211com *) {}
