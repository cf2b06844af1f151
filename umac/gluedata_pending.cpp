// Least forms until the HTC transmit, receive reordering, aggregation,
// transmit queue and channel change layers of the lower MAC land.
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/ke.h"
#include "umac/wyn_glue.h"

int wyn_htc_tx_start(wyn_softc *sc, wbuf *frame, wyn_tx_control *)
{
    DbgPrint("%s: wyn_dev_ops slot %d (%s) is not built\n", __func__, 44, wyn_dev_op_name(44));
    // The caller gave the frame up: it ends as a sent copy ends.
    if (frame)
        wyn_glue_htc_txcomp(sc ? sc->sc_ieee : nullptr, frame, -1);
    return static_cast<int>(STATUS_UNSUCCESSFUL);
}

int wyn_rx_node_input(wyn_dev_node *, int, wbuf *, const wyn_rx_status *, int *handled)
{
    if (handled)
        *handled = 0;
    return -1;
}

int wyn_aggr_check(wyn_dev_node *, UCHAR) { return 0; }
int wyn_node_amsdu_enabled(wyn_dev_node *, ULONG) { return 0; }
int wyn_txq_depth(wyn_softc *, int) { return 0; }

void wyn_set_channel(wyn_softc *, const wyn_hal_channel *chan, int, int)
{
    DbgPrint("%s: not built (%u MHz)\n", __func__, chan ? static_cast<unsigned>(chan->freq) : 0u);
}
