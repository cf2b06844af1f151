// Send path: admission of NDIS sends into transmit descriptors, the wait
// list, the USB TX thread's drain into the port's vap, and completion back
// to NDIS.
#include "os/win_nwf/Mp_send.h"
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "lmac/wyn_dev.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/p2p/P2p_private.h"

namespace {
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = ntstatus(0xC001000Cu);
constexpr NDIS_PORT_NUMBER MP_AMP_PORT_NUMBER = 100;
constexpr ULONG COMPLETION_DELAY_US = 100;
constexpr ULONG STALL_STEP_US = 25;
constexpr ULONG ETHERTYPE_EAPOL = 0x888E;
constexpr UCHAR LLC_SNAP[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr UCHAR DHCP_COOKIE[4] = {0x63, 0x82, 0x53, 0x63};
constexpr ULONG BOOTP_COOKIE_OFFSET = 236;
constexpr ULONG BOOTP_CHADDR_OFFSET = 28;
// Vap parameter 47, the device's copy mode: 1 copies every frame once the
// lower MAC has dropped more than COPY_MODE_DROP_LIMIT frames for want of
// headroom, 2 copies every frame into a transmit buffer of the driver's.
constexpr ULONG VAP_PARAM_COPY_MODE = 47;
constexpr ULONG COPY_MODE_WHEN_DROPPING = 1;
constexpr ULONG COPY_MODE_ALL = 2;
constexpr ULONG COPY_MODE_DROP_LIMIT = 4;

typedef void (*MP_AMP_SEND_COMPLETE)(MP_ADAPTER *adapter, PNET_BUFFER_LIST lists, ULONG flags);

// 64-bit and plain counters that completions on several threads raise.
template <typename T> void count_up(T &counter) { std::atomic_ref<T>(counter).fetch_add(1); }

// A word other threads change interlocked, read without a locked
// read-modify-write (what InterlockedOr(word, 0) would cost).
template <typename T> T load_word(volatile T &word) { return std::atomic_ref<T>(const_cast<T &>(word)).load(); }

MP_PORT *nbl_port(PNET_BUFFER_LIST nbl) { return static_cast<MP_PORT *>(nbl->MiniportReserved[0]); }

bool refusing(MP_ADAPTER *adapter)
{
    ULONG f = load_word(adapter->Flags);
    return (f & MP_ADAPTER_CANNOT_SEND_MASK) && !(f & MP_ADAPTER_NO_TX_KICK);
}

bool home_channel(MP_ADAPTER *adapter)
{
    MP_PORT *def = adapter->PortList[0];
    return !def || !def->Vap || wlan_scan_in_home_channel(def->Vap);
}

LONG vap_pending(MP_PORT *port) { return port && port->Vap ? ieee80211_vap_txpend_count(port->Vap) : 0; }

bool vap_full(MP_ADAPTER *adapter, MP_PORT *port)
{
    return static_cast<ULONG>(vap_pending(port)) >= adapter->MaxVapPendingTxNbl;
}

// Puts the NBL into a free descriptor on the send queue; false when none is free.
bool admit(MP_ADAPTER *adapter, PNET_BUFFER_LIST nbl)
{
    LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&adapter->TxFreeDescList.Head, &adapter->TxFreeDescList.Lock);
    if (!e)
        return false;
    MP_TX_DESC *desc = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
    nbl->Next = nullptr;
    // The NET_BUFFER's reserved word will hold the frame's extension record.
    if (nbl->FirstNetBuffer)
        nbl->FirstNetBuffer->MiniportReserved[0] = nullptr;
    desc->Nbl = nbl;
    // The buffer's reset leaves its status word; a failure of the
    // descriptor's last frame must not be reported for this one.
    desc->Wbuf.status = 0;
    desc->SendContext = NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
    desc->Flags |= MP_TX_DESC_FROM_NDIS;
    desc->Marks = MP_TX_DESC_MARK_FRAME;
    InterlockedIncrement(&adapter->TxQueuedCount);
    if (MP_PORT *port = nbl_port(nbl); port && port->Vap)
        ieee80211_vap_txpend_inc(port->Vap);
    NdisInterlockedInsertTailList(&adapter->TxSendQueue.Head, &desc->Link, &adapter->TxSendQueue.Lock);
    return true;
}

// Wakes the TX thread with the send-in-progress count raised across the
// wake, so that Pause never sees an admission half done. Called with the
// send lock held; releases it.
void wake_tx_thread(MP_ADAPTER *adapter)
{
    InterlockedIncrement(&adapter->SendActivityCount);
    NdisDprReleaseSpinLock(&adapter->SendLock);
    MpSignalUsbTxThread(adapter);
    MpActivityLeave(adapter, &adapter->SendActivityCount, &adapter->SendActivityEvent);
}

ULONG wait_list_count(MP_ADAPTER *adapter)
{
    NdisAcquireSpinLock(&adapter->SendLock);
    ULONG n = adapter->SendWaitList.Count;
    NdisReleaseSpinLock(&adapter->SendLock);
    return n;
}

ULONG dispatch_flag(BOOLEAN atDispatch) { return atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0; }

// The last step of every completion to NDIS: the optional delay, the
// screening of the driver's own lists and the demultiplexer.
void complete_to_ndis(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, BOOLEAN atDispatch)
{
    if (adapter->SendCompleteSwitch)
        NdisMSleep(COMPLETION_DELAY_US);
    // Lists the driver made go back to their maker whatever the multi-port
    // switch says: NDIS never saw them.
    chain = MpCompleteInternalNbls(adapter, chain, atDispatch);
    if (chain)
        StaCcxCompleteSendNbls(adapter, chain, dispatch_flag(atDispatch));
}

ULONG header_length(const UCHAR *wh, ULONG len)
{
    if (len < 24)
        return 0;
    ULONG hl = 24;
    if ((wh[1] & 0x03) == 0x03)
        hl += 6; // four addresses
    if ((wh[0] & 0x0C) == 0x08 && (wh[0] & 0x80))
        hl += 2; // QoS control
    if ((wh[0] & 0x0C) == 0x08 && (wh[0] & 0x80) && (wh[1] & 0x80))
        hl += 4; // HT control of an ordered QoS frame
    return hl;
}
} // namespace

// ---- NBL queues --------------------------------------------------------------------------------------
void MpNblQueueAppend(MP_NBL_QUEUE *q, PNET_BUFFER_LIST nbl)
{
    nbl->Next = nullptr;
    if (q->Tail)
        q->Tail->Next = nbl;
    else
        q->Head = nbl;
    q->Tail = nbl;
    ++q->Count;
}

PNET_BUFFER_LIST MpNblQueueTake(MP_NBL_QUEUE *q, ULONG *count)
{
    PNET_BUFFER_LIST head = q->Head;
    if (count)
        *count = q->Count;
    *q = MP_NBL_QUEUE{};
    return head;
}

// ---- Admission -----------------------------------------------------------------------------------------
void MPSendNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists, NDIS_PORT_NUMBER port, ULONG flags)
{
    // The miniport's flag bits of every list NDIS gives start clear, so
    // only the driver's own lists carry the internal mark.
    for (NET_BUFFER_LIST *n = lists; n; n = n->Next)
        n->Flags &= ~MP_NBL_FLAGS_MINIPORT;
    MpSendNetBufferListsCommon(static_cast<MP_ADAPTER *>(adapterContext), lists, port, flags, TRUE);
}

void MpSendNetBufferListsCommon(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER portNumber, ULONG,
                                BOOLEAN fromNdis)
{
    KIRQL old = KeGetCurrentIrql();
    bool raised = old < DISPATCH_LEVEL;
    if (raised)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisDprAcquireSpinLock(&adapter->SendLock);
    NDIS_STATUS status = refusing(adapter) ? MpGetSendRefusalStatus(adapter) : NDIS_STATUS_SUCCESS;
    MP_PORT *port = nullptr;
    if (status == NDIS_STATUS_SUCCESS) {
        port = Port11LookupByPortNumber(adapter, portNumber);
        if (!port)
            status = NDIS_STATUS_INVALID_PORT;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        NdisDprReleaseSpinLock(&adapter->SendLock);
        for (PNET_BUFFER_LIST n = chain; n; n = n->Next)
            NET_BUFFER_LIST_STATUS(n) = status;
        if (fromNdis) {
            auto amp = reinterpret_cast<MP_AMP_SEND_COMPLETE>(adapter->AmpSendCompleteHook);
            if (portNumber == MP_AMP_PORT_NUMBER && amp && MpAmpHooksEnter(adapter)) {
                amp = reinterpret_cast<MP_AMP_SEND_COMPLETE>(adapter->AmpSendCompleteHook);
                if (amp)
                    amp(adapter, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
                MpAmpHooksLeave(adapter);
                if (amp)
                    chain = nullptr;
            }
            if (chain)
                NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, chain,
                                                NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        } else {
            chain = MpCompleteInternalNbls(adapter, chain, TRUE);
            if (chain)
                NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, chain,
                                                NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        }
        if (raised)
            KeLowerIrql(old);
        return;
    }
    bool canSend = home_channel(adapter) && Port11CanSend(port);
    while (chain) {
        PNET_BUFFER_LIST nbl = chain;
        chain = chain->Next;
        nbl->Next = nullptr;
        ++adapter->TotalSends;
        nbl->MiniportReserved[0] = port;
        InterlockedIncrement(&adapter->PortSendsOutstanding[port->SlotIndex % MP_MAX_NUMBER_OF_PORT]);
        if (adapter->SendWaitList.Count || !canSend || vap_full(adapter, port) || !admit(adapter, nbl))
            MpNblQueueAppend(&adapter->SendWaitList, nbl);
    }
    if (load_word(adapter->Flags) & MP_ADAPTER_NO_TX_KICK)
        NdisDprReleaseSpinLock(&adapter->SendLock);
    else
        wake_tx_thread(adapter);
    if (raised)
        KeLowerIrql(old);
}

void MpRunSendQueue(MP_ADAPTER *adapter)
{
    if (!load_word(adapter->SendResourcesReady))
        return;
    NdisDprAcquireSpinLock(&adapter->SendLock);
    MP_PORT *def = adapter->PortList[0];
    if (refusing(adapter) || (def && !Port11CanSend(def))) {
        NdisDprReleaseSpinLock(&adapter->SendLock);
        return;
    }
    MpRunSgQueue(adapter);
    MP_NBL_QUEUE side{};
    while (adapter->SendWaitList.Head && home_channel(adapter)) {
        PNET_BUFFER_LIST nbl = adapter->SendWaitList.Head;
        adapter->SendWaitList.Head = nbl->Next;
        if (!nbl->Next)
            adapter->SendWaitList.Tail = nullptr;
        --adapter->SendWaitList.Count;
        if (vap_full(adapter, nbl_port(nbl))) {
            MpNblQueueAppend(&side, nbl);
            continue;
        }
        if (!admit(adapter, nbl)) {
            MpNblQueueAppend(&side, nbl);
            break;
        }
    }
    if (adapter->SendWaitList.Head) {
        if (side.Tail)
            side.Tail->Next = adapter->SendWaitList.Head;
        else
            side.Head = adapter->SendWaitList.Head;
        side.Tail = adapter->SendWaitList.Tail;
        side.Count += adapter->SendWaitList.Count;
    }
    adapter->SendWaitList = side;
    wake_tx_thread(adapter);
}

void MpRunSendQueueAtDpc(MP_ADAPTER *adapter)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpRunSendQueue(adapter);
    KeLowerIrql(old);
}

// ---- The TX thread's drain ---------------------------------------------------------------------------
// A wake-up that finds another drain running returns at once; the running
// drain looks at the queue again after it lets go, so a descriptor queued
// in between is never left behind.
void MpTxThreadDrain(MP_ADAPTER *adapter)
{
    if (!load_word(adapter->SendResourcesReady))
        return; // woken before the send resources exist or after they went
    for (;;) {
        if (InterlockedCompareExchange(&adapter->TxThreadRunner, 1, 0) != 0)
            return;
        bool held = false;
        ULONG taken = 0;
        for (;;) {
            LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&adapter->TxSendQueue.Head, &adapter->TxSendQueue.Lock);
            if (!e)
                break;
            MP_TX_DESC *desc = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
            if (MpSendDescriptor(adapter, desc) == STATUS_PENDING) {
                NdisInterlockedInsertHeadList(&adapter->TxSendQueue.Head, &desc->Link, &adapter->TxSendQueue.Lock);
                held = true;
                break;
            }
            ++taken;
        }
        InterlockedExchange(&adapter->TxThreadRunner, 0);
        // The frames taken freed descriptors and vap room that lists parked
        // on the wait list are waiting for; nothing else moves them while
        // the radio stays on its channel.
        if (taken && wait_list_count(adapter))
            MpRunSendQueueAtDpc(adapter);
        if (held || MpLockedListEmpty(&adapter->TxSendQueue))
            return;
    }
}

namespace {
// Third MDL of the chain when it starts a DHCP BOOTP message long enough
// to hold the cookie at 236..239 (and so the client address at 28..33).
const UCHAR *dhcp_bootp(PNET_BUFFER nb)
{
    PMDL m = nb->MdlChain;
    for (int i = 0; m && i < 2; ++i)
        m = m->Next;
    if (!m || m->ByteCount < BOOTP_COOKIE_OFFSET + sizeof(DHCP_COOKIE))
        return nullptr;
    auto *va = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
    if (!va || std::memcmp(va + BOOTP_COOKIE_OFFSET, DHCP_COOKIE, sizeof(DHCP_COOKIE)) != 0)
        return nullptr;
    return va;
}

// Frames the lower MAC freed because their buffer had no room in front for
// the headers it adds; the NBLs NDIS hands over may come with less backfill
// than asked for, and copies into the driver's own buffers always have it.
ULONG headroom_drops(wyn_hw_device *dev)
{
    wyn_dev_stats *stats = wyn_hw_get_dev_stats(dev);
    if (!stats)
        return 0;
    ULONG n = 0;
    for (ULONG w : {WYN_DEV_STAT_MGMT_NO_HEADROOM, WYN_DEV_STAT_DATA_NO_HEADROOM, WYN_DEV_STAT_HTC_NO_HEADROOM})
        n += __atomic_load_n(&stats->words[w], __ATOMIC_RELAXED);
    return n;
}

void eapol_key4_delay(MP_ADAPTER *adapter)
{
    ULONG left = adapter->EapolKey4DelayMs * 1000;
    while (left) {
        ULONG step = left < STALL_STEP_US ? left : STALL_STEP_US;
        KeStallExecutionProcessor(step);
        left -= step;
    }
}
} // namespace

void MpRewriteDhcpAddress(PNET_BUFFER nb, UCHAR *wh)
{
    const UCHAR *bootp = dhcp_bootp(nb);
    if (!bootp)
        return;
    UCHAR ds = wh[1] & 0x03;
    if (ds == 0x01)
        std::memcpy(wh + 16, bootp + BOOTP_CHADDR_OFFSET, 6);
    else if (ds == 0x02)
        std::memcpy(wh + 4, bootp + BOOTP_CHADDR_OFFSET, 6);
}

BOOLEAN MpIsEapolFrame(const UCHAR *llc)
{
    return std::memcmp(llc, LLC_SNAP, sizeof(LLC_SNAP)) == 0 && ((ULONG(llc[6]) << 8) | llc[7]) == ETHERTYPE_EAPOL;
}

BOOLEAN MpIsEapolKeyMessage4(const UCHAR *llc) { return llc[9] == 3 && llc[13] == 3; }

const UCHAR *MpEapolLlc(const UCHAR *wh, ULONG len)
{
    ULONG hl = header_length(wh, len);
    if (!hl || (wh[0] & 0x0C) != 0x08 || len < hl + 8)
        return nullptr;
    return MpIsEapolFrame(wh + hl) ? wh + hl : nullptr;
}

NTSTATUS MpSendDescriptor(MP_ADAPTER *adapter, MP_TX_DESC *desc)
{
    wbuf *b = &desc->Wbuf;
    PNET_BUFFER_LIST nbl = desc->Nbl;
    PNET_BUFFER nb = nbl ? nbl->FirstNetBuffer : nullptr;
    if (nb)
        nb->MiniportReserved[0] = nullptr;
    UCHAR *data = nb && !nb->Next && nb->CurrentMdl ? MpGetNetBufferData(nb) : nullptr;
    if (!data || nb->DataLength > 0xFFFF) {
        b->status |= WBUF_STATUS_FAILED;
        wbuf_complete(b);
        return 0;
    }
    b->data = data;
    b->reserve = data - nb->DataOffset;
    b->pkt_len = static_cast<USHORT>(nb->DataLength);

    // Exemption action of the 802.11 send context.
    ULONG exemption = 2;
    if (auto *ctx = static_cast<const DOT11_EXTSTA_SEND_CONTEXT *>(desc->SendContext)) {
        USHORT a = ctx->usExemptionActionType;
        exemption = (a == 1 || a == 2) ? a : 0;
    }
    b->frame_word[0] = exemption;

    MP_PORT *port = nbl_port(nbl);
    ieee80211vap *vap = port ? port->Vap : nullptr;
    if (vap && wlan_get_param(vap, VAP_PARAM_COPY_MODE) == COPY_MODE_WHEN_DROPPING &&
        headroom_drops(adapter->HwDevice) > COPY_MODE_DROP_LIMIT)
        wlan_set_param(vap, VAP_PARAM_COPY_MODE, COPY_MODE_ALL);

    // Only the bytes of the current MDL are contiguous.
    ULONG flat = nb->CurrentMdl->ByteCount - nb->CurrentMdlOffset;
    if (flat > b->pkt_len)
        flat = b->pkt_len;
    if (std::atomic_ref<ULONG>(adapter->DhcpRewriteSwitch).load(std::memory_order_relaxed) && flat >= 24)
        MpRewriteDhcpAddress(nb, data);
    if (port && VistaApIsActive(port))
        VistaApSendHook(port, data, flat);
    if (port && P2pVstaIsActive(port))
        (void)P2pVstaSendHook(port, data, flat);
    if (const UCHAR *llc = MpEapolLlc(data, flat)) {
        wbuf_mark_eapol(b);
        ULONG hl = static_cast<ULONG>(llc - data);
        // The device's multi-port byte, which also gates the DHCP rewrite
        // request, turns the delay on.
        const bool delay = port && port->Ic && port->Ic->ic_multiport_enable;
        if (delay && flat >= hl + 14 && adapter->EapolKey4DelayMs && MpIsEapolKeyMessage4(llc))
            eapol_key4_delay(adapter);
    }
    return ieee80211_vap_send(vap, b);
}

// ---- Completion ---------------------------------------------------------------------------------------
PNET_BUFFER_LIST MpDetachNbl(MP_TX_DESC *desc)
{
    PNET_BUFFER_LIST nbl = desc->Nbl;
    desc->Nbl = nullptr;
    desc->Flags &= static_cast<USHORT>(~(MP_TX_DESC_FROM_NDIS | MP_TX_DESC_COALESCE));
    if (nbl)
        nbl->Next = nullptr;
    return nbl;
}

void MpCompleteDescriptorAccounting(MP_ADAPTER *adapter, MP_TX_DESC *desc, NDIS_STATUS status)
{
    PNET_BUFFER_LIST nbl = desc->Nbl;
    if (nbl)
        NET_BUFFER_LIST_STATUS(nbl) = status;
    if (status == NDIS_STATUS_SUCCESS)
        count_up(adapter->TxTotalSucceeded);
    else
        count_up(adapter->TxFailedFrames);
    InterlockedDecrement(&adapter->TxQueuedCount);
    if (MP_PORT *port = nbl ? nbl_port(nbl) : nullptr) {
        if (port->Vap)
            ieee80211_vap_txpend_dec(port->Vap);
        InterlockedDecrement(&adapter->PortSendsOutstanding[port->SlotIndex % MP_MAX_NUMBER_OF_PORT]);
    }
    count_up(adapter->TxTotalCompleted);
    MpFreeDescriptorSgLists(adapter, desc);
}

void MpSendComplete(MP_ADAPTER *adapter, MP_TX_DESC *desc)
{
    bool failed = desc->Wbuf.status != 0 && !adapter->ReportSuccessSwitch;
    NDIS_STATUS status = failed ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpCompleteDescriptorAccounting(adapter, desc, status);
    PNET_BUFFER_LIST nbl = MpDetachNbl(desc);
    if (nbl) {
        if (failed) {
            InterlockedIncrement(&adapter->CompletedNblCount);
            complete_to_ndis(adapter, nbl, TRUE);
        } else {
            NdisDprAcquireSpinLock(&adapter->SendCompleteLock);
            MpNblQueueAppend(&adapter->SendCompleteList, nbl);
            NdisDprReleaseSpinLock(&adapter->SendCompleteLock);
        }
    }
    KeLowerIrql(old);
    desc->Marks = 0;
    desc->Flags = 0;
    desc->SgListCount = 0;
    desc->SendContext = nullptr;
}

void MpCompleteQueuedSends(MP_ADAPTER *adapter, BOOLEAN atDispatch)
{
    KIRQL old = KeGetCurrentIrql();
    bool raised = !atDispatch && old < DISPATCH_LEVEL;
    if (raised)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisDprAcquireSpinLock(&adapter->SendCompleteLock);
    ULONG count = 0;
    PNET_BUFFER_LIST chain = MpNblQueueTake(&adapter->SendCompleteList, &count);
    if (chain)
        InterlockedExchangeAdd(&adapter->CompletedNblCount, static_cast<LONG>(count));
    NdisDprReleaseSpinLock(&adapter->SendCompleteLock);
    if (raised)
        KeLowerIrql(old);
    if (chain)
        complete_to_ndis(adapter, chain, atDispatch || KeGetCurrentIrql() >= DISPATCH_LEVEL);
}

void MPCancelSend(NDIS_HANDLE adapterContext, PVOID cancelId)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    MP_NBL_QUEUE cancelled{};
    MP_NBL_QUEUE kept{};
    NdisAcquireSpinLock(&adapter->SendLock);
    PNET_BUFFER_LIST n = MpNblQueueTake(&adapter->SendWaitList, nullptr);
    while (n) {
        PNET_BUFFER_LIST next = n->Next;
        MpNblQueueAppend(NET_BUFFER_LIST_INFO(n, NetBufferListCancelId) == cancelId ? &cancelled : &kept, n);
        n = next;
    }
    adapter->SendWaitList = kept;
    NdisReleaseSpinLock(&adapter->SendLock);
    for (PNET_BUFFER_LIST c = cancelled.Head; c; c = c->Next) {
        NET_BUFFER_LIST_STATUS(c) = NDIS_STATUS_REQUEST_ABORTED;
        if (MP_PORT *port = nbl_port(c))
            InterlockedDecrement(&adapter->PortSendsOutstanding[port->SlotIndex % MP_MAX_NUMBER_OF_PORT]);
    }
    if (cancelled.Head)
        complete_to_ndis(adapter, cancelled.Head, FALSE);
}

void MpFlushSendWaitList(MP_ADAPTER *adapter)
{
    NDIS_STATUS status = MpGetSendRefusalStatus(adapter);
    NdisAcquireSpinLock(&adapter->SendLock);
    PNET_BUFFER_LIST chain = MpNblQueueTake(&adapter->SendWaitList, nullptr);
    for (PNET_BUFFER_LIST n = chain; n; n = n->Next) {
        NET_BUFFER_LIST_STATUS(n) = status;
        if (MP_PORT *port = nbl_port(n))
            InterlockedDecrement(&adapter->PortSendsOutstanding[port->SlotIndex % MP_MAX_NUMBER_OF_PORT]);
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    if (chain)
        complete_to_ndis(adapter, chain, FALSE);
}

PNET_BUFFER_LIST MpCompleteInternalNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, BOOLEAN atDispatch)
{
    PNET_BUFFER_LIST head = chain, prev = nullptr;
    for (PNET_BUFFER_LIST n = chain; n;) {
        PNET_BUFFER_LIST next = n->Next;
        if (n->Flags & MP_NBL_FLAG_INTERNAL) {
            if (prev)
                prev->Next = next;
            else
                head = next;
            n->Next = nullptr;
            MpCompleteInternalNbl(adapter, nbl_port(n), n, atDispatch);
        } else {
            prev = n;
        }
        n = next;
    }
    return head;
}

void wyn_os_tx_complete(wyn_softc *sc)
{
    MP_ADAPTER *adapter = sc && sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr;
    if (!adapter)
        return;
    wyn_hw_tx_tasklet(adapter->HwDevice);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpCompleteQueuedSends(adapter, TRUE);
    MpRunSendQueue(adapter);
    KeLowerIrql(old);
}

// The transmit queue length: frames waiting for a descriptor plus frames in
// descriptors not yet completed.
ULONG MpSendQueueDepth(MP_ADAPTER *adapter)
{
    if (!adapter || !InterlockedOr(&adapter->SendResourcesReady, 0))
        return 0;
    const LONG queued = InterlockedOr(&adapter->TxQueuedCount, 0);
    return wait_list_count(adapter) + static_cast<ULONG>(queued > 0 ? queued : 0);
}
