// What the beacon handlers were seen to call (the Wi-Fi Direct client's
// TSF-change hook notes its calls here too).
#include "umac/bcn_wait.h"
#include "umac/mlme/ieee80211_mlme.h"

bcn_wait_calls g_bcn_wait_calls;
