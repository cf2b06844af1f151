// Send path.
#include "os/win_nwf/Mp_main.h"

void MPSendNetBufferLists(NDIS_HANDLE, NET_BUFFER_LIST *, NDIS_PORT_NUMBER, ULONG) {}
void MPCancelSend(NDIS_HANDLE, PVOID) {}
