// least forms until the scan module, the station
// port's completion demultiplexer, the soft-AP internal completion, the
// lower MAC's per-frame send and the
// bridge's transmit and receive set-up land.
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

NTSTATUS wyn_tx_start_dma(wbuf *, SCATTER_GATHER_ELEMENT *, ULONG, PVOID) { return STATUS_UNSUCCESSFUL; }

NTSTATUS wyn_hw_tx_init(wyn_hw_device *, ULONG) { return STATUS_SUCCESS; }
void wyn_hw_tx_cleanup(wyn_hw_device *) {}
void wyn_hw_tx_tasklet(wyn_hw_device *) {}
NTSTATUS wyn_hw_rx_init(wyn_hw_device *, ULONG) { return STATUS_SUCCESS; }
void wyn_hw_rx_cleanup(wyn_hw_device *) {}
int wyn_hw_rx_tasklet(wyn_hw_device *) { return 0; }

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
