// Status indications of the adapter's life.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_miniport.h"

namespace {
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_STATE_CHANGED = 0x4003000B;
constexpr ULONG PHY_STATE_RECORD_SIZE = 12;
} // namespace

// The PHY state record: PHY id (all), then the hardware and software radio
// states.
void MpIndicatePhyState(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber)
{
    MP_PORT *port = Port11LookupByPortNumber(adapter, portNumber);
    if (!port)
        return;
    UCHAR record[PHY_STATE_RECORD_SIZE] = {};
    ULONG allPhys = 0xFFFFFFFFu;
    std::memcpy(record, &allPhys, 4);
    record[4] = wyn_hw_get_hw_radio_on(adapter->HwDevice) ? 1 : 0;
    record[8] = wyn_hw_get_sw_radio_on(adapter->HwDevice) ? 1 : 0;
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind.Header.Revision = 1;
    ind.Header.Size = 68;
    ind.SourceHandle = adapter->MiniportAdapterHandle;
    ind.PortNumber = portNumber;
    ind.StatusCode = NDIS_STATUS_DOT11_PHY_STATE_CHANGED;
    ind.StatusBuffer = record;
    ind.StatusBufferSize = PHY_STATE_RECORD_SIZE;
    NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &ind);
}
