// least forms until the resource manager's channel-switch layer lands
#include "umac/resmgr/ieee80211_resmgr.h"

int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr *, ieee80211vap *, ieee80211_channel *, ULONG)
{
    return 0;
}
