#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"

void ieee80211_complete_wbuf(wbuf *frame, const ieee80211_tx_status *status)
{
    if (!frame)
        return;
    // The outcome travels with the frame to its own completion; the node
    // reference it carried ends here.
    if (ieee80211_node *ni = wbuf_get_node(frame)) {
        wbuf_set_node(frame, nullptr);
        ieee80211_free_node(ni);
    }
    if (status && (status->flags & IEEE80211_TX_STATUS_FAILED))
        frame->status |= WBUF_STATUS_FAILED;
    else
        frame->status &= ~WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}
