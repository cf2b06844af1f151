// Receive path.
#include "os/win_nwf/Mp_main.h"

void MPReturnNetBufferLists(NDIS_HANDLE, NET_BUFFER_LIST *, ULONG) {}
