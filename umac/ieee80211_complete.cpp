#include "umac/ieee80211_complete.h"

void ieee80211_complete_wbuf(wbuf *frame, const ieee80211_tx_status *status)
{
    if (!frame)
        return;
    // Nodes and vaps come with the upper MAC; until then the outcome travels
    // with the frame to its own completion.
    if (status && (status->flags & IEEE80211_TX_STATUS_FAILED))
        frame->status |= WBUF_STATUS_FAILED;
    else
        frame->status &= ~WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}
