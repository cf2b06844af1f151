// Scans of the private P2P device port for a user-mode P2P service: the
// scan and cancel requests, the scan's events and its end, which the
// service learns through a private indication carrying its own scan id.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "platform/io.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
// A service request is this 4-byte scan id followed by an ordinary scan request, so with its 60
// fixed bytes the shortest one accepted is 64 bytes.
constexpr ULONG SCAN_ID_BYTES = 4;
constexpr ULONG SCAN_REQUEST_FIXED = 60;
// Offsets into the scan request count from behind the id, so the type word lies at byte 16 of the
// service's own buffer.
constexpr ULONG REQ_SCAN_TYPE = 12;
constexpr ULONG SCAN_TYPE_FORCED = 0x80000000;
// Ten polls of 50000 us bound each wait for a reset in P2pScanRequestOid to about half a second.
constexpr ULONG RESET_POLL_US = 50000;
constexpr ULONG RESET_WAIT_POLLS = 10;
constexpr ULONG CANCEL_POLL_US = 50000;
constexpr ULONG CANCEL_WAIT_MS = 5000;
constexpr ULONG SCAN_ORIGIN = 2;
constexpr NDIS_STATUS SCAN_ABORTED = static_cast<NDIS_STATUS>(0xC001000Cu);
constexpr ULONG SCAN_ALLOW_NONE = 0;
constexpr ULONG SCAN_ALLOW_FORCED = 1;
constexpr ULONG SCAN_ALLOW_ALL = 2;

// Copies the word bytewise because a caller's buffer need not be aligned for a ULONG; the value is
// taken in host byte order. The caller has to have checked that four bytes are there.
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// An atomic OR with 0 changes nothing and returns the current word, so a polling loop sees a flag
// that another thread clears.
ULONG adapter_flags(MP_ADAPTER *adapter)
{
    return static_cast<ULONG>(InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0));
}

bool scans_here(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_P2P_DEVICE;
}

// The scan's end: the state is cleared under the lock, then the service
// hears of it, then the device is given back to the others.
void P2pDevice11ScanDone(MP_PORT *port, ULONG reason)
{
    P2P_SCAN_STATE *b = P2pDevice11ScanState(port);
    NdisAcquireSpinLock(&b->Lock);
    // P2P_SCAN_REQUESTED makes the end a one-time event: the first caller clears it under the
    // lock, and a later one finds it clear and indicates nothing.
    if (!(b->Flags & P2P_SCAN_REQUESTED)) {
        NdisReleaseSpinLock(&b->Lock);
        return;
    }
    // The flags and the id are copied before they are cleared, since the indications and the
    // exclusive operation's end below run without the lock and need the old values.
    const ULONG flags = b->Flags;
    const ULONG osScanId = b->OsScanId;
    b->Flags &= ~(P2P_SCAN_RUNNING | P2P_SCAN_REQUESTED | P2P_SCAN_EXCLUSIVE | P2P_SCAN_EXCLUSIVE_ENDED);
    b->Active = FALSE;
    b->UmacScanId = 0;
    b->RequestHandle = 0;
    b->OsScanId = 0;
    NdisReleaseSpinLock(&b->Lock);
    const ULONG status = reason == IEEE80211_REASON_CANCELLED ? ULONG(SCAN_ABORTED) : 0;
    // A nonzero id marks a scan the service asked for, which gets the 8-byte record of id and
    // status. With id 0 the end is an ordinary scan confirm with a zero word, whatever the reason
    // was.
    if (osScanId) {
        const ULONG record[2] = {osScanId, status};
        P2pIndicateCustomStatus(port, P2P_STATUS_SCAN_DONE, record, sizeof record, nullptr, 0);
    } else {
        const ULONG record = 0;
        P2pIndicateCustomStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, &record, sizeof record, nullptr, 0);
    }
    // Ends the exclusive operation only if this scan began one and a preemption has not ended it
    // already. EXCLUSIVE alone passes the test; EXCLUSIVE together with EXCLUSIVE_ENDED does not.
    if ((flags & (P2P_SCAN_EXCLUSIVE | P2P_SCAN_EXCLUSIVE_ENDED)) == P2P_SCAN_EXCLUSIVE && port->Adapter)
        MpEndExclusiveOperation(port->Adapter);
}
} // namespace

// Must run before any other scan call on the port, as they take this lock. The clearing comes
// first because it would wipe a lock that was already set up.
void P2pDevice11InitScanState(MP_PORT *port)
{
    P2P_SCAN_STATE *b = P2pDevice11ScanState(port);
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    NdisAllocateSpinLock(&b->Lock);
}

// Call this only when no scan, cancel or scan event can still reach the port, since each of them
// takes the lock.
void P2pDevice11FreeScanState(MP_PORT *port) { NdisFreeSpinLock(&P2pDevice11ScanState(port)->Lock); }

// Checks the service's request, strips the id and hands the rest to Port11ScanRequest. The result
// tells only whether the scan was accepted; its end comes later as an indication from
// P2pDevice11ScanDone.
NDIS_STATUS P2pScanRequestOid(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    MP_ADAPTER *adapter = port->Adapter;
    *bytesRead = 0;
    *bytesNeeded = 0;
    if (adapter_flags(adapter) & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    *bytesNeeded = SCAN_ID_BYTES + SCAN_REQUEST_FIXED;
    if (!request || length < SCAN_ID_BYTES + SCAN_REQUEST_FIXED) {
        *bytesRead = request ? length : 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = SCAN_ID_BYTES + SCAN_REQUEST_FIXED;
    const ULONG osScanId = get32(request);
    const UCHAR *scan = request + SCAN_ID_BYTES;
    const ULONG scanLength = length - SCAN_ID_BYTES;
    ULONG needed = 0;
    NDIS_STATUS status = MpValidateScanRequest(scan, scanLength, &needed);
    if (status != NDIS_STATUS_SUCCESS) {
        // The validator counts from behind the id, so the id's size is added back: 100 bytes
        // needed there become 104 here. A sum that would overflow is held at the largest ULONG
        // instead of wrapping to a small one.
        if (needed)
            *bytesNeeded = needed > 0xFFFFFFFFu - SCAN_ID_BYTES ? 0xFFFFFFFFu : needed + SCAN_ID_BYTES;
        return status;
    }
    // A reset still going on after the last poll does not fail the request here; the loop around
    // Port11ScanRequest deals with it.
    for (ULONG i = 0; i < RESET_WAIT_POLLS && (adapter_flags(adapter) & MP_ADAPTER_RESET_IN_PROGRESS); ++i)
        NdisMSleep(RESET_POLL_US);
    // Only the low 32 bits of the request id are kept on a 64-bit system, and 0 stands for no
    // current request.
    ULONG requester = 0;
    if (port->CurrentOidRequest)
        requester = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port->CurrentOidRequest->RequestId));
    // A reset may begin after the wait above, so that one status is retried: up to 11 attempts
    // with 10 sleeps between them. Any other status is returned at once.
    for (ULONG i = 0;; ++i) {
        status = Port11ScanRequest(port, osScanId, requester, const_cast<UCHAR *>(scan), scanLength, 0);
        if (status != NDIS_STATUS_RESET_IN_PROGRESS || i == RESET_WAIT_POLLS)
            return status;
        NdisMSleep(RESET_POLL_US);
    }
}

NDIS_STATUS P2pCancelScanOid(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                             ULONG *bytesNeeded)
{
    *bytesRead = 0;
    *bytesNeeded = SCAN_ID_BYTES;
    if (!request || length < SCAN_ID_BYTES) {
        *bytesRead = request ? length : 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = SCAN_ID_BYTES;
    // A scan id that is not the port's cancels nothing; the caller is not
    // told (the service cancels what may have ended already).
    Port11Pause(port, get32(request), TRUE);
    return NDIS_STATUS_SUCCESS;
}

// Returns null for a port type without a scan state, so callers have to test the result. Both
// client types share one kind of state.
P2P_SCAN_STATE *P2p11ScanState(MP_PORT *port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_P2P_DEVICE: return P2pDevice11ScanState(port);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: return P2pClient11ScanState(port);
    default: return nullptr;
    }
}

namespace {
// The scan of a P2P port for the OS or the service: one at a time (a
// forced request raises the running one's priority), within what the
// adapter's scan allowance admits.
NDIS_STATUS start_scan(MP_PORT *port, P2P_SCAN_STATE *b, ULONG osScanId, ULONG requesterId, PVOID request,
                       ULONG length)
{
    const auto *req = static_cast<const UCHAR *>(request);
    // A missing or short request counts as not forced, which also keeps the type word from being
    // read past the buffer's end.
    const bool forced = req && length >= SCAN_REQUEST_FIXED && (get32(req + REQ_SCAN_TYPE) & SCAN_TYPE_FORCED);
    NdisAcquireSpinLock(&b->Lock);
    // The newcomer is refused even when it is forced; its only effect is to raise the running
    // scan. That call is made after the lock is released, with the id copied under it.
    if (b->Flags & P2P_SCAN_REQUESTED) {
        const ULONG running = b->UmacScanId;
        NdisReleaseSpinLock(&b->Lock);
        if (forced && port->Vap)
            wlan_scan_set_forced_flag(port->Vap, port->ScanRequestorId, running, TRUE);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    // The allowance: 0 admits no scan, 1 only a forced one, 2 every one.
    const ULONG allowance = port->Adapter ? port->Adapter->PowerSaveModeWord : SCAN_ALLOW_ALL;
    if (allowance == SCAN_ALLOW_NONE || (allowance == SCAN_ALLOW_FORCED && !forced)) {
        NdisReleaseSpinLock(&b->Lock);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    // The scan is claimed before the lock is dropped and before Port11StartScan runs, so a second
    // request arriving meanwhile is refused rather than started alongside.
    b->Flags |= P2P_SCAN_RUNNING | P2P_SCAN_REQUESTED;
    b->RequestHandle = requesterId;
    b->OsScanId = osScanId;
    b->Active = TRUE;
    NdisReleaseSpinLock(&b->Lock);
    NDIS_STATUS status = port->Vap ? Port11StartScan(port, request, length, SCAN_ORIGIN, nullptr, 0)
                                   : NDIS_STATUS_INVALID_DATA;
    // A failed start undoes the claim, or every later request would be refused as busy. Nothing is
    // indicated here, as the caller learns of the failure from the returned status.
    if (status != NDIS_STATUS_SUCCESS) {
        NdisAcquireSpinLock(&b->Lock);
        b->Active = FALSE;
        b->RequestHandle = 0;
        b->OsScanId = 0;
        b->Flags &= ~(P2P_SCAN_RUNNING | P2P_SCAN_REQUESTED);
        NdisReleaseSpinLock(&b->Lock);
    }
    return status;
}
} // namespace

NDIS_STATUS P2pDevice11ScanRequest(MP_PORT *port, ULONG osScanId, ULONG requesterId, PVOID request, ULONG length)
{
    return start_scan(port, P2pDevice11ScanState(port), osScanId, requesterId, request, length);
}

NDIS_STATUS P2pClient11ScanRequest(MP_PORT *port, ULONG osScanId, ULONG requesterId, PVOID request, ULONG length)
{
    P2P_SCAN_STATE *b = P2pClient11ScanState(port);
    return b ? start_scan(port, b, osScanId, requesterId, request, length) : NDIS_STATUS_INVALID_DATA;
}

// Id 0 cancels whatever the port is scanning, while another id must match the current one. With
// scan 7 running, 7 cancels it and 8 gives STATUS_INVALID_PARAMETER. Without a scan the stored id
// is 0, so any nonzero id is refused, yet id 0 succeeds and does nothing.
NDIS_STATUS P2p11CancelScan(MP_PORT *port, ULONG osScanId)
{
    // The Wi-Fi Direct device port scans through its protocol object: it has
    // no scan of its own, and no id is its.
    P2P_SCAN_STATE *b = P2p11ScanState(port);
    bool running = false;
    ULONG mine = 0, umacId = 0;
    if (b) {
        NdisAcquireSpinLock(&b->Lock);
        running = b->Flags & P2P_SCAN_RUNNING;
        mine = b->OsScanId;
        umacId = b->UmacScanId;
        NdisReleaseSpinLock(&b->Lock);
    }
    ULONG selector = WLAN_SCAN_CANCEL_ALL;
    if (osScanId) {
        if (osScanId != mine)
            return STATUS_INVALID_PARAMETER;
        selector = umacId;
    }
    if (running && port->Vap)
        wlan_scan_cancel(port->Vap, port->ScanRequestorId, selector, IEEE80211_SCAN_STOP_WAIT);
    return NDIS_STATUS_SUCCESS;
}

// Returns only when P2P_SCAN_RUNNING is clear, which P2pDevice11ScanDone normally does from the
// scan's last event. It sleeps, so it must be called at an IRQL that allows waiting and without
// the scan lock held.
void P2pDevice11CancelScanAndWait(MP_PORT *port)
{
    if (!scans_here(port) || !port->Vap)
        return;
    P2P_SCAN_STATE *b = P2pDevice11ScanState(port);
    auto running = [b] {
        NdisAcquireSpinLock(&b->Lock);
        const bool r = b->Flags & P2P_SCAN_RUNNING;
        NdisReleaseSpinLock(&b->Lock);
        return r;
    };
    // The port goes once the scan has ended: its handler still reads it
    // until then. The wait goes on past its bound, which is only reported.
    for (ULONG waited = 0; running(); waited += CANCEL_POLL_US / 1000) {
        // The count grows by 50 per sleep, so the message appears at 5000, 10000 and so on. Time
        // spent inside the cancel call is not counted.
        if (waited && waited % CANCEL_WAIT_MS == 0)
            DbgPrint("P2pDevice11Stop: the scan has not ended after %u ms, waiting on\n", unsigned{waited});
        wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, IEEE80211_SCAN_STOP_WAIT);
        if (!running())
            return;
        NdisMSleep(CANCEL_POLL_US);
    }
}

void P2pDevice11ScanEventHandler(ieee80211vap *, PVOID event, PVOID arg)
{
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    auto *port = static_cast<MP_PORT *>(arg);
    if (!ev || !port || !scans_here(port))
        return;
    P2P_SCAN_STATE *b = P2pDevice11ScanState(port);
    NdisAcquireSpinLock(&b->Lock);
    // Events of other scans are dropped by id, and Active keeps an idle port, whose stored id is
    // 0, from matching an event with id 0.
    const bool mine = b->Active && ev->scan_id == b->UmacScanId;
    NdisReleaseSpinLock(&b->Lock);
    if (!mine)
        return;
    switch (ev->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        // Only an operation this scan began is ended by it.
        if (port->Adapter && MpBeginExclusiveOperation(port->Adapter, FALSE) == NDIS_STATUS_SUCCESS) {
            NdisAcquireSpinLock(&b->Lock);
            // Clearing EXCLUSIVE_ENDED matters for a restart after a preemption: the operation has
            // been begun anew, so the scan's end has to end it once more.
            b->Flags = (b->Flags | P2P_SCAN_EXCLUSIVE) & ~P2P_SCAN_EXCLUSIVE_ENDED;
            NdisReleaseSpinLock(&b->Lock);
        }
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED: P2pDevice11ScanDone(port, ev->reason); break;
    case IEEE80211_SCAN_PREEMPTED:
    {
        NdisAcquireSpinLock(&b->Lock);
        // Whether the operation is held is read before EXCLUSIVE_ENDED is set; a second
        // preemption, or the scan's end, then does not end it again. P2P_SCAN_REQUESTED stays set,
        // so the preempted scan still blocks new ones and can be restarted.
        const bool held = (b->Flags & (P2P_SCAN_EXCLUSIVE | P2P_SCAN_EXCLUSIVE_ENDED)) == P2P_SCAN_EXCLUSIVE;
        b->Flags |= P2P_SCAN_EXCLUSIVE_ENDED;
        NdisReleaseSpinLock(&b->Lock);
        if (held && port->Adapter)
            MpEndExclusiveOperation(port->Adapter);
        break;
    }
    default: break;
    }
}
