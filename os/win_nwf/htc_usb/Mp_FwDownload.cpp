// Firmware download: the image is written into the target's memory in
// chunks with one vendor request and started with another.
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/osdep.h"

namespace {
constexpr ULONG CONTROL_TIMEOUT_MS = 100;
constexpr ULONG DOWNLOAD_WAIT_US = 100000;
constexpr ULONG START_REPLY_SIZE = 4;
} // namespace

// Sends one vendor control request and waits for it, for at most 100 ms, so the caller must be at
// PASSIVE_LEVEL. The transfer buffer is the caller's and must stay valid until this returns.
NTSTATUS MPUsbControlExt(MP_ADAPTER *adapter, UCHAR request, USHORT value, USHORT index,
                         PVOID buffer, ULONG length, BOOLEAN directionIn)
{
    UsbDeviceContext *ctx = &adapter->UsbContext;
    wyn_dprintf("MPUsbControlExt\n");
    if (!ctx->UsbDevice)
        return STATUS_DEVICE_NOT_CONNECTED;
    auto *urb = static_cast<URB *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, sizeof(URB), POOL_TAG("PELK"), NormalPoolPriority));
    if (!urb)
        return STATUS_UNSUCCESSFUL;
    std::memset(urb, 0, sizeof *urb);
    // A device reply may be shorter than the buffer without failing, so readers must cope with
    // bytes that were not written.
    ULONG flags = directionIn ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                              : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request, value,
                          index, buffer, nullptr, length, nullptr);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(CONTROL_TIMEOUT_MS));
    NTSTATUS status = WdfUsbTargetDeviceSendUrbSynchronously(ctx->UsbDevice, nullptr, &options, urb);
    // Data for the device must arrive whole; a part of it is a failure.
    if (NT_SUCCESS(status) && !directionIn &&
        urb->UrbControlVendorClassRequest.TransferBufferLength != length)
        status = STATUS_DEVICE_DATA_ERROR;
    NdisFreeMemory(urb, sizeof(URB), 0);
    wyn_dprintf("MPUsbControlExt done\n");
    return status;
}

// Writes the image chunk by chunk, then asks the firmware to start and checks its answer. The
// first failed chunk ends it before the start request, and no position is kept, so a retry begins
// again from the first byte.
NTSTATUS MpUsbDownloadImage(MP_ADAPTER *adapter, const UCHAR *image, ULONG length, ULONG loadAddress)
{
    ULONG start = MpUsbDeviceType(adapter) == 0 ? MP_FW_START_TYPE0 : MP_FW_START_OTHER;
    ULONG address = loadAddress;
    const UCHAR *position = image;
    ULONG left = length;
    while (left) {
        ULONG n = left < MP_FW_CHUNK ? left : MP_FW_CHUNK;
        // The request's value field carries bits 8 to 23 of the address: 0x123400 goes as 0x1234.
        // The low byte is lost, so the load address and the chunk size must be multiples of 256.
        NTSTATUS status = MPUsbControlExt(adapter, MP_FW_REQ_DOWNLOAD,
                                          static_cast<USHORT>(address >> 8), 0,
                                          const_cast<UCHAR *>(position), n, FALSE);
        if (!NT_SUCCESS(status))
            return status;
        position += n;
        address += n;
        left -= n;
    }
    // A reply that never arrives leaves a nonzero result: no answer is not
    // a start.
    UCHAR reply[START_REPLY_SIZE];
    std::memset(reply, 0xFF, sizeof reply);
    NTSTATUS status = MPUsbControlExt(adapter, MP_FW_REQ_START, static_cast<USHORT>(start >> 8), 0,
                                      reply, sizeof reply, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    // Only a zero first byte counts as started; -1 is 0xFFFFFFFF as an NTSTATUS, which NT_SUCCESS
    // rejects.
    if (reply[0] != 0)
        return -1;
    // Cleared only once the start was accepted; after a failure it is left alone.
    InterlockedExchange(&adapter->MgmtWbufStop, 0);
    return STATUS_SUCCESS;
}

// Type 1 devices get image B or A depending on bcdDevice, the others get C. The length comes from
// the four bytes stored behind the image and does not count them.
void MpUsbSelectFirmwareImage(MP_ADAPTER *adapter, const UCHAR **image, ULONG *length)
{
    if (MpUsbDeviceType(adapter) != 1) {
        *image = MpFwImageC;
        *length = MpFwImageStoredLength(MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    } else if (adapter->UsbContext.UsbDeviceDescriptor.bcdDevice == MP_FW_BCD_IMAGE_B) {
        *image = MpFwImageB;
        *length = MpFwImageStoredLength(MpFwImageB, MP_FW_IMAGE_B_LENGTH);
    } else {
        *image = MpFwImageA;
        *length = MpFwImageStoredLength(MpFwImageA, MP_FW_IMAGE_A_LENGTH);
    }
}

// Sleeps 100 ms, then downloads; after a failure it sleeps again and repeats the whole image once.
// The second result is final.
NTSTATUS MpUsbDownloadFirmware(MP_ADAPTER *adapter)
{
    NdisMSleep(DOWNLOAD_WAIT_US);
    const UCHAR *image = nullptr;
    ULONG length = 0;
    MpUsbSelectFirmwareImage(adapter, &image, &length);
    NTSTATUS status = MpUsbDownloadImage(adapter, image, length, MP_FW_LOAD_ADDRESS);
    if (status != STATUS_SUCCESS) {
        NdisMSleep(DOWNLOAD_WAIT_US);
        status = MpUsbDownloadImage(adapter, image, length, MP_FW_LOAD_ADDRESS);
    }
    return status;
}

BOOLEAN MpUsbIsDeviceType1(MP_ADAPTER *adapter) { return MpUsbDeviceType(adapter) == 1; }
