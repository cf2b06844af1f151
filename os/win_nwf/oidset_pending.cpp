// Least forms until the OID entry, hang recovery, power, send-queue and
// scan-filling layers land.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"

void MpCompleteOidRequest(MP_ADAPTER *adapter, NDIS_STATUS status, NDIS_OID_REQUEST *request)
{
    NDIS_OID oid = NdisOidOfRequest(request);
    if ((oid == OID_WYN_AMP_CREATE_MAC || oid == OID_WYN_AMP_DELETE_MAC) && adapter->AmpOidCompleteHook) {
        adapter->AmpOidCompleteHook(request, status, adapter);
        return;
    }
    NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, status);
}

void MpNetifSettingsUpdate(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    ULONG bit = 1u << port->SlotIndex;
    ULONG filter = static_cast<ULONG>(port->PacketFilter);
    if (filter & 0x2200020)
        adapter->PromiscuousPortBitmap |= bit;
    else
        adapter->PromiscuousPortBitmap &= ~bit;
    if (filter & 0x100004)
        adapter->AllMulticastPortBitmap |= bit;
    else
        adapter->AllMulticastPortBitmap &= ~bit;
}

void MpScheduleHangWorkItem(MP_ADAPTER *) { DbgPrint("wyn-hang: recovery requested\n"); }
NDIS_STATUS MpInternalReset(MP_ADAPTER *, const MP_INTERNAL_RESET *, MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void MpCcxResetHook(MP_PORT *, ULONG) {}

NDIS_STATUS MpSetPowerMgmtAutoEnabled(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                      ULONG *bytesNeeded)
{
    if (length < 1) {
        *bytesNeeded = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    port->AutoPowerSave = *static_cast<UCHAR *>(buffer) ? 1 : 0;
    *bytesRead = 1;
    return NDIS_STATUS_SUCCESS;
}

void MpRunSendQueueAtDpc(MP_ADAPTER *) {}
void MpFlushSendQueues(MP_ADAPTER *) {}

void Port11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot, ULONG)
{
    *requester = static_cast<USHORT>(port->PortType);
    *scanIdSlot = &port->ScanRequestorId;
}

NDIS_STATUS Port11FillScanParams(MP_PORT *, MP_SCAN_PARAMS *params, PVOID, ULONG, ULONG priority, ULONG scanFlag,
                                 MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    return NDIS_STATUS_SUCCESS;
}

void Port11FreeScanParams(MP_PORT *, MP_SCAN_PARAMS *params)
{
    if (params->ChannelListAllocated && params->ChannelList)
        qfw_os_mem_free_tracked(params->ChannelList);
    if (params->IeCopy)
        qfw_os_mem_free_tracked(params->IeCopy);
    params->ChannelList = params->IeCopy = nullptr;
}
