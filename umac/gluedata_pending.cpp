// Least forms until the HTC transmit, receive reordering, aggregation,
// transmit queue and channel change layers of the lower MAC land.
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/ke.h"
#include "umac/wyn_glue.h"

int wyn_aggr_check(wyn_dev_node *, UCHAR) { return 0; }
int wyn_node_amsdu_enabled(wyn_dev_node *, ULONG) { return 0; }
int wyn_txq_depth(wyn_softc *, int) { return 0; }
