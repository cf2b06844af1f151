// Least forms until the HTC transmit, receive reordering, transmit queue
// and channel change layers of the lower MAC land.
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/ke.h"
#include "umac/wyn_glue.h"

