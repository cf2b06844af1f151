// Status indications: the indication record, link state, PHY state and the
// vendor media-specific records.
#include "os/win_nwf/Mp_Status.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
// Builds NDIS status indications and passes them to NdisMIndicateStatusEx. Port statuses go
// through Port11IndicateStatus, which lets the access point and P2P glue consume them first; a
// prepared record or a direct link state skips that step. Vendor records go out on port 0 of the
// adapter and do not meet the glue. The payloads built here are laid out byte by byte in memory
// that lasts until the indication call returns: the stack, the adapter's scratch buffer or a pool
// block. The scratch buffer is shared between calls and claimed through ScratchBusy under
// ScratchLock.
constexpr ULONG VENDOR_TAG = POOL_TAG("WynM");
constexpr ULONG VENDOR_DATA = 0x10000002;
constexpr ULONG VENDOR_EVENT = 0x10000003;
constexpr ULONG LINK_STATE_SIZE = 40;
constexpr ULONG PHY_STATE_SIZE = 12;
constexpr ULONG AMP_PAL_RADIO_ON = 6;
constexpr ULONG AMP_PAL_RADIO_OFF = 7;

// Writes the low byte first, so 0x10000002 becomes 02 00 00 10, and p needs no alignment.
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

void put64(UCHAR *p, ULONGLONG v)
{
    put32(p, static_cast<ULONG>(v));
    put32(p + 4, static_cast<ULONG>(v >> 32));
}

void object_header(UCHAR *p, ULONG size)
{
    p[0] = NDIS_OBJECT_TYPE_DEFAULT;
    p[1] = 1;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

void fill_indication(NDIS_STATUS_INDICATION *ind, NDIS_HANDLE source, NDIS_PORT_NUMBER port, NDIS_STATUS status,
                     PVOID requestId, PVOID buffer, ULONG length)
{
    std::memset(ind, 0, sizeof *ind);
    ind->Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind->Header.Revision = 1;
    ind->Header.Size = MP_STATUS_INDICATION_SIZE;
    ind->SourceHandle = source;
    ind->PortNumber = port;
    ind->StatusCode = status;
    ind->RequestId = requestId;
    ind->StatusBuffer = buffer;
    ind->StatusBufferSize = length;
}

// The vendor record: size of what follows the first word, the identifier
// 02:5A:11 and 0x01, the kind, the data length, the data, four zero bytes.
void fill_vendor_record(UCHAR *r, ULONG kind, const void *data, ULONG length)
{
    // The first word counts the identifier, the kind, the length word and the data, but not the
    // trailer. Five data bytes give 17 here and a record of 25 bytes, so the caller's buffer must
    // hold MP_VENDOR_RECORD_OVERHEAD plus length.
    put32(r, 12 + length);
    r[4] = 0x02;
    r[5] = 0x5A;
    r[6] = 0x11;
    r[7] = 0x01;
    put32(r + 8, kind);
    put32(r + 12, length);
    // MpIndicateVendorStatus passes a null pointer with length zero, and memcpy must not get a
    // null pointer even for zero bytes.
    if (length)
        std::memcpy(r + 16, data, length);
    put32(r + 16 + length, 0);
}

void indicate_on_default_port(MP_ADAPTER *adapter, UCHAR *record, ULONG size)
{
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, adapter->MiniportAdapterHandle, 0, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, nullptr, record,
                    size);
    NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &ind);
}
} // namespace

void Port11IndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    // The access point glue is asked only on an EXTAP port, and the P2P glue only when the first
    // did not consume the status. The first TRUE ends the call and NDIS hears nothing.
    if (port->ApGlue && port->PortType == MP_PORT_TYPE_EXTAP &&
        VistaApIndicateStatus(port, status, requestId, buffer, length))
        return;
    if (port->P2pGlueOn && P2pVstaIndicateStatus(port, status, requestId, buffer, length))
        return;
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, port->MiniportAdapterHandle, port->PortNumber, status, requestId, buffer, length);
    NdisMIndicateStatusEx(port->MiniportAdapterHandle, &ind);
}

void Port11IndicateStatusEx(MP_PORT *port, NDIS_STATUS_INDICATION *indication)
{
    indication->PortNumber = port->PortNumber;
    NdisMIndicateStatusEx(port->MiniportAdapterHandle, indication);
}

namespace {
void fill_link_state(UCHAR *record, ULONG rxLow, ULONG rxHigh, ULONG txLow, ULONG txHigh)
{
    // The zeroing also sets the word at 12 and the last eight bytes, which nothing below writes.
    // The parameters come receive first, while the record holds transmit at 16 and receive at 24.
    std::memset(record, 0, LINK_STATE_SIZE);
    object_header(record, LINK_STATE_SIZE);
    put32(record + 4, 1);  // connected
    put32(record + 8, 2);  // full duplex
    put64(record + 16, static_cast<ULONGLONG>(txHigh) << 32 | txLow);
    put64(record + 24, static_cast<ULONGLONG>(rxHigh) << 32 | rxLow);
}
} // namespace

void Port11IndicateLinkState(MP_PORT *port, ULONG rxLow, ULONG rxHigh, ULONG txLow, ULONG txHigh)
{
    UCHAR record[LINK_STATE_SIZE];
    fill_link_state(record, rxLow, rxHigh, txLow, txHigh);
    Port11IndicateStatus(port, NDIS_STATUS_LINK_STATE, nullptr, record, LINK_STATE_SIZE);
}

void Port11IndicateLinkStateDirect(MP_PORT *port, ULONG rxLow, ULONG rxHigh, ULONG txLow, ULONG txHigh)
{
    UCHAR record[LINK_STATE_SIZE];
    fill_link_state(record, rxLow, rxHigh, txLow, txHigh);
    NDIS_STATUS_INDICATION ind;
    fill_indication(&ind, port->MiniportAdapterHandle, port->PortNumber, NDIS_STATUS_LINK_STATE, nullptr, record,
                    LINK_STATE_SIZE);
    Port11IndicateStatusEx(port, &ind);
}

void MpIndicatePhyState(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber)
{
    UCHAR hw = wyn_hw_get_hw_radio_on(adapter->HwDevice) ? 1 : 0;
    UCHAR sw = wyn_hw_get_sw_radio_on(adapter->HwDevice) ? 1 : 0;
    UCHAR record[PHY_STATE_SIZE] = {};
    object_header(record, PHY_STATE_SIZE);
    put32(record + 4, 0xFFFFFFFFu); // every PHY
    record[8] = hw;
    record[9] = sw;
    // Without a port of this number the record is dropped and the PAL is not told either.
    MP_PORT *port = Port11LookupByPortNumber(adapter, portNumber);
    if (!port)
        return;
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, nullptr, record, PHY_STATE_SIZE);
    // The PAL hears radio on only when both states are on; hardware on with software off sends 7.
    if (port->PortType == MP_PORT_TYPE_AMP)
        Amp11NotifyPal(port, hw && sw ? AMP_PAL_RADIO_ON : AMP_PAL_RADIO_OFF);
}

// The scratch buffer serves one indication at a time; a second one that
// finds it busy, like a large one, gets a block of its own.
void MpIndicateVendorData(wyn_hw_os_block *osb, const void *data, ULONG length)
{
    MP_ADAPTER *adapter = osb ? osb->Adapter : nullptr;
    // The bound keeps the 20 overhead bytes from wrapping the 32-bit size: the longest accepted
    // length, 0xFFFFFFEB, gives exactly 0xFFFFFFFF. Null data passes only with length zero.
    if (!adapter || (length && !data) || length > 0xFFFFFFFFu - MP_VENDOR_RECORD_OVERHEAD)
        return;
    ULONG size = MP_VENDOR_RECORD_OVERHEAD + length;
    bool scratch = false;
    if (size <= MP_SCRATCH_SIZE && adapter->ScratchBuffer) {
        KIRQL old;
        KeAcquireSpinLock(&adapter->ScratchLock, &old);
        // Test and set happen under one hold of the lock, so two callers cannot both find the
        // buffer free. The one that finds it busy leaves the flag as it was and must not clear it
        // later.
        scratch = !adapter->ScratchBusy;
        adapter->ScratchBusy = TRUE;
        KeReleaseSpinLock(&adapter->ScratchLock, old);
    }
    UCHAR *record = scratch ? adapter->ScratchBuffer
                            : static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, size,
                                                                            VENDOR_TAG, NormalPoolPriority,
                                                                            __FILE__, __LINE__, 0));
    if (!record)
        return;
    fill_vendor_record(record, VENDOR_DATA, data, length);
    indicate_on_default_port(adapter, record, size);
    if (!scratch) {
        qfw_os_mem_free_tracked(record);
        return;
    }
    KIRQL old;
    // Only the caller that claimed the scratch buffer gets here. Clearing the flag before the
    // indication returned would let another caller overwrite the record while it is still being
    // read.
    KeAcquireSpinLock(&adapter->ScratchLock, &old);
    adapter->ScratchBusy = FALSE;
    KeReleaseSpinLock(&adapter->ScratchLock, old);
}

void MpIndicateVendorStatus(MP_ADAPTER *adapter)
{
    UCHAR record[MP_VENDOR_RECORD_OVERHEAD];
    fill_vendor_record(record, VENDOR_EVENT, nullptr, 0);
    indicate_on_default_port(adapter, record, MP_VENDOR_RECORD_OVERHEAD);
}

void MpCcxResetHook(MP_PORT *port)
{
    if (port->PortType == MP_PORT_TYPE_EXTSTA)
        StaCcxIndicateEvent10(port);
}
