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



// least forms until the port layer's receive gates land.
void Port11ReceiveFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (Port11IsStopping(port))
        wbuf_free(frame);
    else
        MpPortReceiveFrame(port, frame, rs);
}

void Port11ReceiveRawFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (Port11IsStopping(port))
        wbuf_free(frame);
    else
        MpPortReceiveRawFrame(port, frame, rs);
}
