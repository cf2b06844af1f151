// HIF over the USB transport.
#include "htc/htc/hif.h"
#include <atomic>
#include <cstring>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

// Connects an upper protocol layer to the USB transport through one zero-initialised handle per OS
// block. Insertion publishes the handle in the OS block and then runs the registered create
// callback; HIFPostInit later fills in the upper layer's context and completion handlers. Sends
// and queue queries go down through the replaceable g_usb table, while completions and received
// buffers come back up through the handle's handlers. Detach takes the handle out of the OS block,
// tells the upper layer, and then frees it.
const HifUsbOps g_usb_default = {
    MPUsbCommand,       MpUsbTxEnqueue,      MpUsbInitMsgInRequests, MpUsbGetFreeTxCount,
    MpUsbGetMaxTxCount, MpUsbGetTxQueued,    MpUsbGetTxThreshold,    MpUsbGetFreeCmdCount,
};
// Never null: HIFSetUsbOps puts the default back when given null, so the callers use it without a
// test.
const HifUsbOps *volatile g_usb = &g_usb_default;

// Zero until HIFRegisterCallbacks runs, so insertion and detach test each member before calling
// it.
HifDeviceOps g_device_ops;

// The OS block holds its device's HIF handle; completion routines read it
// while the bring-up and the detach change it.
std::atomic_ref<HifHandle *> hif_slot(wyn_hw_os_block *osBlock)
{
    return std::atomic_ref<HifHandle *>(osBlock->Hif);
}

MP_ADAPTER *adapter_of(HifHandle *hif)
{
    return hif && hif->OsBlock ? hif->OsBlock->Adapter : nullptr;
}

// Success is tested first because a pending status (0x103) counts as success, though its low byte,
// 3, would read as a failure. A failure keeps its low byte: 0xC000009A gives 0x9A, while
// 0xC0000100 has a low byte of 0 and gives HIF_SEND_FAILED.
UCHAR send_status(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return HIF_SEND_OK;
    UCHAR low = static_cast<UCHAR>(status & 0xFF);
    return low ? low : HIF_SEND_FAILED;
}

// The fallback applies only when there is no OS block or no registry group; a stored 0 is returned
// as 0.
ULONG reg_value(wyn_hw_os_block *osBlock, ULONG position, ULONG width, ULONG fallback)
{
    UCHAR *group = osBlock ? MpGetRegistryGroup(osBlock->Adapter, 0) : nullptr;
    if (!group)
        return fallback;
    ULONG v = 0;
    // Lowest byte first: with width 2, bytes 0x34 0x12 give 0x1234.
    for (ULONG i = 0; i < width; ++i)
        v |= static_cast<ULONG>(group[position + i]) << (8 * i);
    return v;
}

} // namespace

const HifUsbOps *HIFSetUsbOps(const HifUsbOps *ops)
{
    const HifUsbOps *old = g_usb;
    // The table is kept by pointer, so it must outlive its use here. Passing the returned pointer
    // back restores the earlier table.
    g_usb = ops ? ops : &g_usb_default;
    return old;
}

void HIFRegisterCallbacks(const HifDeviceOps *ops)
{
    // Copied by value, so the caller's record need not live on. Null leaves the current callbacks
    // in place.
    if (ops)
        g_device_ops = *ops;
}

HifHandle *HIFCreateHandle(wyn_hw_os_block *osBlock)
{
    if (!osBlock)
        return nullptr;
    auto *hif = static_cast<HifHandle *>(qfw_os_mem_alloc(osBlock, sizeof(HifHandle)));
    if (!hif)
        return nullptr;
    // The completion paths and the detach take null members to mean that nothing is bound yet.
    std::memset(hif, 0, sizeof *hif);
    hif->OsBlock = osBlock;
    return hif;
}

int HIFDeviceInserted(wyn_hw_os_block *osBlock)
{
    HifHandle *hif = HIFCreateHandle(osBlock);
    if (!hif)
        return -1;
    // A handle left by an earlier insertion that was never detached goes.
    if (HifHandle *old = hif_slot(osBlock).exchange(hif))
        qfw_os_mem_free(old);
    // The handle is already in the OS block here, so create can find it through HIFGetHandle. A -1
    // from here on leaves it there, to be freed by the detach or the next insertion.
    if (!g_device_ops.create)
        return -1;
    return g_device_ops.create(hif, osBlock) == 0 ? 0 : -1;
}

void HIF_USBDeviceDetached(wyn_hw_os_block *osBlock)
{
    DbgPrint("HIF_USBDeviceDetached\n");
    // Out of the OS block first: the USB side hands nothing up to it any more.
    HifHandle *hif = osBlock ? hif_slot(osBlock).exchange(nullptr) : nullptr;
    if (!hif)
        return;
    // HtcHandle is null if HIFPostInit never ran, and then there is nobody to tell. The callback
    // runs before the free, while the handle's memory is still valid.
    if (hif->HtcHandle && g_device_ops.removed)
        g_device_ops.removed(hif->HtcHandle);
    qfw_os_mem_free(hif);
}

void HIFPostInit(HifHandle *hif, PVOID htcHandle, const HIF_CALLBACKS *callbacks)
{
    DbgPrint("HIFPostInit %p\n", static_cast<void *>(hif));
    if (!hif)
        return;
    hif->HtcHandle = htcHandle;
    // Without a callbacks record only HtcHandle changes; the context and handlers keep their
    // values.
    if (callbacks) {
        hif->Context = callbacks->Context;
        hif->TxCompletion = callbacks->txCompletionHandler;
        hif->RxCompletion = callbacks->rxCompletionHandler;
    }
}

void HIFGetDefaultPipe(HifHandle *, UCHAR *ulPipe, UCHAR *dlPipe)
{
    if (ulPipe)
        *ulPipe = HIF_UL_PIPE_CMD;
    if (dlPipe)
        *dlPipe = HIF_DL_PIPE_MSG;
}

NTSTATUS HIFStart(HifHandle *hif)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    if (!adapter)
        return STATUS_UNSUCCESSFUL;
    return g_usb->init_msg_in(adapter, MP_USB_PIPE_MSG_IN);
}

UCHAR HIFSend(HifHandle *hif, UCHAR pipe, wbuf *hdrBuf, wbuf *buf)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    if (!adapter || !buf)
        return HIF_SEND_FAILED;
    // The buffer layer cannot chain a header buffer in front of the data.
    if (hdrBuf && !qfw_nbuf_cat(hdrBuf, buf))
        return HIF_SEND_FAILED;
    // Both data pipes share one USB transmit path. The buffer is passed twice, as the bytes to
    // send and as the object to complete.
    switch (pipe) {
    case HIF_UL_PIPE_CMD:
        return send_status(g_usb->command(adapter, MP_USB_PIPE_CMD, buf->data, buf->pkt_len, buf));
    case HIF_UL_PIPE_DATA:
    case HIF_UL_PIPE_DATA2:
        return send_status(g_usb->tx_enqueue(adapter, MP_USB_PIPE_TX, buf->data, buf->pkt_len, buf));
    default:
        // Not taken: the caller still owns the buffer and must not count it sent.
        DbgPrint("Unknown pipe %d\n", pipe);
        return HIF_SEND_FAILED;
    }
}

USHORT HIFGetFreeQueueNumber(HifHandle *hif, UCHAR pipe)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    switch (pipe) {
    case HIF_UL_PIPE_DATA:
        return adapter ? g_usb->free_tx_count(adapter) : 0;
    case HIF_UL_PIPE_CMD:
        // Commands have their own free count, separate from the transmit stream's.
        return adapter ? g_usb->free_cmd_count(adapter) : 0;
    case HIF_UL_PIPE_DATA2:
        DbgPrint("%s: endpoint 5 not support now !", __func__);
        return 0;
    default:
        DbgPrint("%s: not support pipe id = %d\n", __func__, pipe);
        return 0;
    }
}

USHORT HIFGetMaxQueueNumber(HifHandle *hif, UCHAR pipe)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    // Only the first data pipe has a maximum; the command pipe also falls through to the log line
    // and 0.
    if (pipe == HIF_UL_PIPE_DATA)
        return adapter ? g_usb->max_tx_count(adapter) : 0;
    DbgPrint("%s: not support pipe id = %d\n", __func__, pipe);
    return 0;
}

USHORT HIFGetQueueNumber(HifHandle *hif, UCHAR pipe)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    switch (pipe) {
    case HIF_UL_PIPE_DATA:
        return adapter ? g_usb->tx_queued(adapter) : 0;
    case HIF_UL_PIPE_CMD:
        // A fixed answer: queued commands are not counted here, and unlike an unsupported pipe
        // this logs nothing.
        return 0;
    case HIF_UL_PIPE_DATA2:
        DbgPrint("%s: endpoint 5 not support now !", __func__);
        return 0;
    default:
        DbgPrint("%s: not support pipe id = %d\n", __func__, pipe);
        return 0;
    }
}

USHORT HIFGetQueueThreshold(HifHandle *hif, UCHAR pipe)
{
    MP_ADAPTER *adapter = adapter_of(hif);
    if (pipe == HIF_UL_PIPE_DATA)
        return adapter ? g_usb->tx_threshold(adapter) : 0;
    DbgPrint("%s: not support pipe id = %d\n", __func__, pipe);
    return 0;
}

void MpUsbNotifyFwException(HifHandle *hif)
{
    // Interlocked, so notifications arriving at the same time are each counted. Without an adapter
    // the request is dropped.
    if (MP_ADAPTER *adapter = adapter_of(hif))
        InterlockedIncrement(&adapter->FwRecoveryCount);
}

ULONG HIFGetSkipSameChanSetting(wyn_hw_os_block *osBlock)
{
    return reg_value(osBlock, MP_REG0_SKIP_SAME_CHANNEL, 4, 1);
}

USHORT HIFGetWmiCmdTimeoutLimit(wyn_hw_os_block *osBlock)
{
    // Two bytes are read, so the cast loses nothing; 5 is the fallback.
    return static_cast<USHORT>(reg_value(osBlock, MP_REG0_WMI_TIMEOUT_LIMIT, 2, 5));
}

HifHandle *HIFGetHandle(wyn_hw_os_block *osBlock) { return osBlock ? hif_slot(osBlock).load() : nullptr; }

void HIFUsbTxComplete(HifHandle *hif, wbuf *buffer)
{
    if (!buffer)
        return;
    // Once a handler is called the buffer is its responsibility; it is freed here only when no
    // handler is bound.
    if (hif && hif->TxCompletion)
        hif->TxCompletion(hif->Context, buffer);
    else
        wbuf_free(buffer);
}

void HIFUsbRxComplete(HifHandle *hif, wbuf *buffer, UCHAR pipe)
{
    if (!buffer)
        return;
    // The handler's int result is ignored, so a nonzero return does not bring the buffer back to
    // be freed here.
    if (hif && hif->RxCompletion)
        hif->RxCompletion(hif->Context, buffer, pipe);
    else
        wbuf_free(buffer);
}
