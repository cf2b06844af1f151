// The glue's receive path. Until frame handling comes, a frame handed up
// is counted and freed here, so that the lower MAC's receive road runs
// whole and nothing is leaked.
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_var.h"
#include "umac/wyn_glue.h"

namespace {

int take(ieee80211com *ic, wbuf *frame)
{
    if (ic)
        InterlockedIncrement(&ic->ic_rx_taken);
    if (frame)
        wbuf_free(frame);
    return 0;
}

} // namespace

int wyn_cb_rx_indicate(ieee80211com *ic, wbuf *frame, const wyn_rx_status *, ULONG) { return take(ic, frame); }

int wyn_cb_rx_node_input(ieee80211com *ic, ieee80211_node *, wbuf *frame, const wyn_rx_status *)
{
    return take(ic, frame);
}
