// least forms until the scan module, the station
// port's completion demultiplexer and the soft-AP internal completion land.
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

BOOLEAN wlan_scan_in_home_channel(ieee80211vap *) { return TRUE; }

void StaCcxCompleteSendNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG flags)
{
    NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, chain, flags);
}

void MpCompleteInternalNbl(MP_ADAPTER *adapter, MP_PORT *, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch)
{
    NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, nbl,
                                    atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

