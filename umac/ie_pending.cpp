// least forms until the resource manager's channel-switch layer and the glue transmit road land
#include "umac/resmgr/ieee80211_resmgr.h"

int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr *, ieee80211vap *, ieee80211_channel *, ULONG)
{
    return 0;
}

#include "umac/ieee80211_amsdu.h"

// The glue transmit road for a finished A-MSDU; until it lands the
// aggregate is completed as failed.
void wyn_amsdu_tx_out(ieee80211com *, ieee80211_node *, wbuf *amsdu)
{
    amsdu->status |= WBUF_STATUS_FAILED;
    wbuf_complete(amsdu);
}
