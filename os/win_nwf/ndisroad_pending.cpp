// least forms until the scan module and the station port's completion
// demultiplexer land.
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

BOOLEAN wlan_scan_in_home_channel(ieee80211vap *) { return TRUE; }

void StaCcxCompleteSendNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG flags)
{
    NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, chain, flags);
}

