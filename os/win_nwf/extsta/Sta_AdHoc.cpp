// The station's ad hoc network: the connect work item that joins a network
// with the desired SSID or starts one, disconnect and stop, the peers that
// MLME admits reported as associations, merges reported as roaming, and
// the association info of the peers.
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr NDIS_STATUS STATUS_NOT_FOUND = static_cast<NDIS_STATUS>(0xC0000225u);
constexpr ULONG ADHOC_TAG = POOL_TAG("WynM");
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS STATUS_DOT11_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS STATUS_DOT11_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS STATUS_DOT11_MEDIA_IN_USE = static_cast<NDIS_STATUS>(0xC0232001u);
constexpr NDIS_STATUS STATUS_ADHOC_ABORTED = static_cast<NDIS_STATUS>(0xC001000Cu);
constexpr ULONG ASSOC_STATUS_DISASSOCIATED_BY_OS = 7;
constexpr ULONG ASSOC_STATUS_PEER_DEAUTHENTICATED = 0x20008;
constexpr ULONG ASSOC_STATUS_ROAMING_ADHOC = 13;
constexpr ULONG CONNECTION_START_SIZE = 52;
constexpr ULONG ASSOCIATION_START_SIZE = 56;
constexpr ULONG DISASSOCIATION_SIZE = 24;
constexpr ULONG ROAMING_START_SIZE = 52;
constexpr ULONG COMPLETION_SIZE = 8;
constexpr ULONG HEADER_LEN = 24;
// Variable data starts behind the longer revision 2 structure, so the offsets are the same whether
// the header says 88 or 96.
constexpr ULONG RECORD_BEACON_AT = 96;
constexpr UINT NDIS_630 = 0x6001E;
constexpr ULONG STOP_VAP_DISCONNECT = 11;
constexpr ULONG STOP_VAP_HALT = 8;
constexpr ULONG SCAN_CANCEL_ALL_OF_VAP = 0x1000000;
constexpr UCHAR BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The cast checks nothing: the functions here may be given only a port that really is a Sta11Port.
Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
STA_ADHOC_BLOCK &blk(MP_PORT *port) { return sp(port)->AdHoc; }

// Copies bytes instead of storing through a ULONG pointer, because a record field can fall on an
// odd address, such as a PHY id behind a beacon body of odd length.
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
void header(UCHAR *p, UCHAR revision, USHORT size)
{
    p[0] = 0x80;
    p[1] = revision;
    std::memcpy(p + 2, &size, 2);
}

// Returns a snapshot that can be stale as soon as the lock is dropped. Code that must test and
// change the state in one step, such as StaConnectAdHoc, takes the lock itself.
ULONG state_of(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    const ULONG s = a.adhocState;
    NdisReleaseSpinLock(&a.adhocLock);
    return s;
}
// Adds bits and keeps the others: a queued connect at 0x3 (idle and queued) becomes 0x23 while a
// join is in progress.
void set_bits(MP_PORT *port, ULONG bits)
{
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    a.adhocState |= bits;
    NdisReleaseSpinLock(&a.adhocLock);
}
void clear_bits(MP_PORT *port, ULONG bits)
{
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    a.adhocState &= ~bits;
    NdisReleaseSpinLock(&a.adhocLock);
}

void led(MP_PORT *port, int on)
{
    if (port->HwDevice)
        wyn_hw_led_connect_state(port->HwDevice, on);
}

// The desired SSID as a DOT11_SSID (36 bytes).
void copy_ssid(MP_PORT *port, UCHAR *out) { std::memcpy(out, sp(port)->Settings.desiredSsid, STA_DOT11_SSID_SIZE); }
// The length is the first four bytes of the stored DOT11_SSID; the SSID characters follow it.
ULONG ssid_length(MP_PORT *port)
{
    ULONG n;
    std::memcpy(&n, sp(port)->Settings.desiredSsid, 4);
    return n;
}

void indicate(MP_PORT *port, NDIS_STATUS status, UCHAR *record, ULONG length)
{
    StaIndicateStatus(port, status, nullptr, record, length);
}

// Builds the eight-byte records that hold just a header and one status word, used for connection
// completion and roaming completion.
void indicate_status_word(MP_PORT *port, NDIS_STATUS status, ULONG word)
{
    UCHAR r[COMPLETION_SIZE] = {};
    header(r, 1, COMPLETION_SIZE);
    put32(r + 4, word);
    indicate(port, status, r, sizeof r);
}

// The address lies at offset 4 and the reason at 12, with two zero bytes between them. The
// broadcast address stands for the whole network when StaDisconnectAdHoc ends it.
void indicate_disassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    UCHAR r[DISASSOCIATION_SIZE] = {};
    header(r, 1, DISASSOCIATION_SIZE);
    std::memcpy(r + 4, mac, 6);
    put32(r + 12, reason);
    indicate(port, STATUS_DOT11_DISASSOCIATION, r, sizeof r);
}

// Peers reported as associated, under adhocLock: a peer is counted once
// and only a counted peer is reported as leaving.
bool take_peer_slot(STA_ADHOC_BLOCK &a, const UCHAR mac[6])
{
    for (ULONG i = 0; i < a.adhocPeerSlots; ++i)
        if (std::memcmp(a.adhocPeers[i], mac, 6) == 0)
            return false;
    // A full table refuses the peer, and StaAdHocPeerJoined then reports nothing for it, so no
    // association is indicated whose end could not be matched later.
    if (a.adhocPeerSlots >= sizeof a.adhocPeers / sizeof a.adhocPeers[0])
        return false;
    std::memcpy(a.adhocPeers[a.adhocPeerSlots++], mac, 6);
    return true;
}
bool drop_peer_slot(STA_ADHOC_BLOCK &a, const UCHAR mac[6])
{
    for (ULONG i = 0; i < a.adhocPeerSlots; ++i)
        if (std::memcmp(a.adhocPeers[i], mac, 6) == 0) {
            // The last slot fills the gap, so the used slots stay contiguous but not in order:
            // dropping slot 0 of 3 moves slot 2 into slot 0 and leaves 2 in use.
            std::memcpy(a.adhocPeers[i], a.adhocPeers[--a.adhocPeerSlots], 6);
            return true;
        }
    return false;
}
// Clears both records of the peers. The slots belong to adhocLock, while the count is changed with
// interlocked calls because StaGetAdHocPeerCount reads it without the lock.
void forget_peers(STA_ADHOC_BLOCK &a)
{
    NdisAcquireSpinLock(&a.adhocLock);
    a.adhocPeerSlots = 0;
    NdisReleaseSpinLock(&a.adhocLock);
    InterlockedExchange(&a.adhocPeerCount, 0);
}

void cancel_vap_scans(MP_PORT *port)
{
    if (port->Vap)
        wlan_scan_cancel(port->Vap, port->ScanRequestorId, SCAN_CANCEL_ALL_OF_VAP, 1);
}

// Starts our own network and waits for its completion. A start past the
// bound fails the connect but is still under way in MLME: *late is set
// and the start stays marked in progress until end_late_start.
NDIS_STATUS start_network(MP_PORT *port, bool *late)
{
    STA_ADHOC_BLOCK &a = blk(port);
    ieee80211vap *vap = port->Vap;
    *late = false;
    set_bits(port, STA_ADHOC_JOIN_IN_PROGRESS);
    cancel_vap_scans(port);
    // The reset must come before the start: a completion may arrive before wlan_mlme_start_bss
    // returns, and a later reset would erase it and leave the wait to run out.
    NdisResetEvent(&a.adhocJoinEvent);
    NDIS_STATUS status;
    const int rc = wlan_mlme_start_bss(vap);
    // Zero and pending are treated alike, as both are followed by a completion through
    // StaAdHocJoinDone.
    if (rc != 0 && rc != IEEE80211_E_PENDING) {
        status = NDIS_STATUS_FAILURE; // no completion follows a refused start
    } else if (!NdisWaitEvent(&a.adhocJoinEvent, STA_ADHOC_START_WAIT_MS)) {
        *late = true;
        // Returns past the clear_bits below on purpose, since the start has not ended yet.
        return STATUS_UNSUCCESSFUL;
    } else {
        status = a.adhocJoinResult;
    }
    clear_bits(port, STA_ADHOC_JOIN_IN_PROGRESS);
    return status;
}

// The end of a start that outlasted its bound. Until it ends the work item
// holds the port (a stop or Halt meanwhile would take the vap from under
// the start, which then brought the network up on a vap being freed), so
// this wait only reports. A network that came up after the connect was
// reported as failed is taken down again.
void end_late_start(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    // Counts the bound already spent in start_network, so the first message here, after a second
    // wait of 10000 ms, says 20000 ms.
    ULONG waited = STA_ADHOC_START_WAIT_MS;
    while (!NdisWaitEvent(&a.adhocJoinEvent, STA_ADHOC_START_WAIT_MS)) {
        waited += STA_ADHOC_START_WAIT_MS;
        DbgPrint("StaConnectAdHocWorkItem: the start of our network still under way after %u ms\n", waited);
    }
    // The result can be read without a lock because StaAdHocJoinDone stores it before it sets the
    // event.
    if (a.adhocJoinResult == NDIS_STATUS_SUCCESS) {
        if (port->Vap)
            wlan_mlme_clear_connected(port->Vap);
        Port11StopVapBss(port, STOP_VAP_DISCONNECT, TRUE);
    }
    clear_bits(port, STA_ADHOC_JOIN_IN_PROGRESS);
}

// One search pass over the candidates; STATUS_NOT_FOUND when none joined.
NDIS_STATUS search_pass(MP_PORT *port, bool joinOnly)
{
    ieee80211vap *vap = port->Vap;
    // An age of 0 means no limit, which is passed on as the largest unsigned value.
    const ULONG age = StaCandidateMaxAge(port, 1);
    wlan_aplist_set_desired_bsstype(vap, IEEE80211_APLIST_BSSTYPE_IBSS);
    wlan_candidate_list_build(vap, 1, nullptr, age ? age : ~0u);
    // This value stands if the candidate list is empty, and it is the one that lets the connect
    // work item go on to start a network of its own.
    NDIS_STATUS status = STATUS_NOT_FOUND;
    const ULONG count = wlan_candidate_list_count(vap);
    // With nothing to join, a join-only port asks for another scan, because it can only wait for a
    // network to appear. Otherwise the pass simply ends and the caller counts it.
    if (count == 0) {
        if (joinOnly)
            StaKickScanRoamCheckLocked(port);
    } else {
        set_bits(port, STA_ADHOC_JOIN_IN_PROGRESS);
        cancel_vap_scans(port);
        for (ULONG i = 0; i < count; ++i) {
            ieee80211_scan_entry *e = wlan_candidate_list_get(vap, i);
            if (!e)
                break;
            status = StaJoinAdHocCandidate(vap, e);
            // Success, a stop and a lost completion end the pass; with another failure the next
            // candidate is tried.
            if (status == NDIS_STATUS_SUCCESS || status == STATUS_ADHOC_ABORTED || status == STATUS_TIMEOUT)
                break;
        }
        clear_bits(port, STA_ADHOC_JOIN_IN_PROGRESS);
    }
    // The entries are used up to the end of the loop, so the list is released only after it, on
    // the empty path too.
    wlan_candidate_list_free(vap);
    return status;
}

// State carried from one station to the next: the list header whose counts are updated, the place
// of the next entry, and the bytes left for entries.
struct assoc_info_walk {
    UCHAR *list;
    UCHAR *cursor;
    ULONG remaining;
    USHORT listenInterval;
    NDIS_STATUS result;
};

// Runs once per station. The word at offset 8 counts every station seen, the word at offset 4 only
// the entries written, so a caller with a short buffer learns how many there are. With 700 bytes
// and three stations, 684 remain after the header, two entries take 656, and the third gets
// overflow: 2 entries, total 3.
void assoc_info_callback(PVOID arg, ieee80211_node *ni)
{
    auto *w = static_cast<assoc_info_walk *>(arg);
    ULONG total;
    std::memcpy(&total, w->list + 8, 4);
    put32(w->list + 8, total + 1);
    if (w->remaining < STA_ADHOC_ASSOC_INFO_SIZE) {
        w->result = NDIS_STATUS_BUFFER_OVERFLOW;
        // Zeroing the rest makes all later stations take this branch as well, so they are counted
        // but not written.
        w->remaining = 0;
        return;
    }
    UCHAR *e = w->cursor;
    std::memset(e, 0, STA_ADHOC_ASSOC_INFO_SIZE);
    std::memcpy(e, ni->macaddr, 6);
    std::memcpy(e + 6, ni->bssid, 6);
    const USHORT cap = wlan_node_get_capinfo(ni);
    std::memcpy(e + 12, &cap, 2);
    std::memcpy(e + 14, &w->listenInterval, 2);
    put32(e + 276, 3);
    ULONG n;
    std::memcpy(&n, w->list + 4, 4);
    // The entry count rises only after the entry is filled in.
    put32(w->list + 4, n + 1);
    w->cursor += STA_ADHOC_ASSOC_INFO_SIZE;
    w->remaining -= STA_ADHOC_ASSOC_INFO_SIZE;
}
} // namespace

// ---- Block ---------------------------------------------------------------------------------------
NDIS_STATUS StaInitAdHocBlock(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    a.adhocState = STA_ADHOC_IDLE;
    NdisAllocateSpinLock(&a.adhocLock);
    NdisInitializeEvent(&a.adhocJoinEvent);
    a.adhocPeerCount = 0;
    a.adhocPeerSlots = 0;
    // An existing work item is kept, so a repeated initialisation does not allocate a second one
    // and lose the first.
    if (!a.adhocWorkItem)
        a.adhocWorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    return a.adhocWorkItem ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The work item must no longer be queued here. Clearing the pointer makes a second call do nothing
// and lets StaInitAdHocBlock allocate again.
void StaFreeAdHocWorkItem(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    if (a.adhocWorkItem) {
        NdisFreeIoWorkItem(a.adhocWorkItem);
        a.adhocWorkItem = nullptr;
    }
}

ULONG StaGetAdHocPeerCount(MP_PORT *port)
{
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    return static_cast<ULONG>(InterlockedCompareExchange(&blk(port).adhocPeerCount, 0, 0));
}

// ---- Connect -------------------------------------------------------------------------------------
NDIS_STATUS StaConnectAdHoc(MP_PORT *port)
{
    // A scan being served for the operating system has priority; the connect is refused before any
    // state is changed.
    if (Sta11GetScanFlag(port) & STA_SCAN_OS_SERVED)
        return STATUS_DOT11_MEDIA_IN_USE;
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    // Test and mark happen under one lock hold, so two callers cannot both queue the single work
    // item. The comparison is exact: an extra bit, such as a stop request, also refuses the
    // connect.
    const bool idle = a.adhocState == STA_ADHOC_IDLE;
    if (idle)
        a.adhocState |= STA_ADHOC_CONNECT_QUEUED;
    NdisReleaseSpinLock(&a.adhocLock);
    if (!idle)
        return STATUS_INVALID_DEVICE_STATE;
    // The queued bit stays set until the work item writes its final state, and StaStopAdHoc waits
    // on it for that whole time.
    NdisQueueIoWorkItem(a.adhocWorkItem, StaConnectAdHocWorkItem, port);
    return NDIS_STATUS_SUCCESS;
}

void StaConnectAdHocWorkItem(PVOID context, NDIS_HANDLE)
{
    auto *port = static_cast<MP_PORT *>(context);
    Sta11Port *s = sp(port);
    STA_ADHOC_BLOCK &a = s->AdHoc;
    ieee80211vap *vap = port->Vap;
    const bool joinOnly = s->Settings.ibssJoinOnly != 0;
    forget_peers(a);

    StaLockConnection(port);
    s->Scan.ScanCheckTicks = s->Scan.ScanPeriod * 1000 / STA_SCAN_CHECK_PERIOD_MS;
    s->Scan.ScanFlags |= STA_SCAN_QUICK_RECHECK;
    StaUnlockConnection(port);

    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // A port that may start its own network makes at most 30 passes with 29 pauses of 100 ms. A
    // join-only port does not spend the budget and is bounded by the retries instead: 201 passes
    // with 200 pauses, about 20 seconds plus the time of the joins, and then it ends as aborted.
    ULONG budget = STA_ADHOC_SEARCH_PASSES, retries = 0;
    for (;;) {
        status = search_pass(port, joinOnly);
        // A stop that came during the pass overrides its result, even a successful join, so that
        // the loop ends and no network is started.
        if (status != STATUS_ADHOC_ABORTED && (state_of(port) & STA_ADHOC_STOP_REQUESTED))
            status = STATUS_ADHOC_ABORTED;
        // A join whose completion never came ends the connect: MLME's state
        // is unknown, so no network of our own is started over it.
        if (status == STATUS_TIMEOUT) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if ((!joinOnly && --budget == 0) || status == NDIS_STATUS_SUCCESS || status == STATUS_ADHOC_ABORTED)
            break;
        if (retries >= STA_ADHOC_SEARCH_RETRIES) {
            status = STATUS_ADHOC_ABORTED;
            break;
        }
        ++retries;
        NdisMSleep(STA_ADHOC_SEARCH_STEP_MS * 1000);
    }

    bool report = true, late = false;
    // Join-only ports do not get here with this status, because their loop goes on after it until
    // another status ends it.
    if (status == STATUS_NOT_FOUND) {
        // If the parameter check fails or the desired SSID is empty, no network is started and
        // nothing is indicated. The status stays not found, so the state still returns to idle
        // below.
        if (wlan_get_param(vap, 0) <= wlan_get_param(vap, 5) || ssid_length(port) == 0)
            report = false;
        else
            status = start_network(port, &late);
    }
    // Start and completion are indicated together once the outcome is known, because the start
    // record carries the BSSID; after a failure that field stays zero.
    if (report) {
        UCHAR r[CONNECTION_START_SIZE] = {};
        header(r, 1, CONNECTION_START_SIZE);
        put32(r + 4, STA_BSS_TYPE_INDEPENDENT);
        if (status == NDIS_STATUS_SUCCESS)
            wlan_vap_get_bssid(vap, r + 8);
        copy_ssid(port, r + 16);
        indicate(port, STATUS_DOT11_CONNECTION_START, r, sizeof r);
        // The completion word is 0 for success, 5 for an aborted connect and 1 for other failures.
        indicate_status_word(port, STATUS_DOT11_CONNECTION_COMPLETION,
                             status == NDIS_STATUS_SUCCESS ? 0 : status == STATUS_ADHOC_ABORTED ? 5 : 1);
    }
    // Runs after the report, so the operating system need not wait for a start that has no upper
    // bound here.
    if (late)
        end_late_start(port);

    StaLockConnection(port);
    s->Scan.ScanCheckTicks = 0;
    StaUnlockConnection(port);
    NdisAcquireSpinLock(&a.adhocLock);
    // The last look at the stop request shares the lock hold with the final write. A request made
    // since the loop thus turns success into an abort instead of being overwritten by the running
    // state.
    if (status == NDIS_STATUS_SUCCESS && (a.adhocState & STA_ADHOC_STOP_REQUESTED))
        status = STATUS_ADHOC_ABORTED;
    // A plain assignment, not a bit change: it drops the queued and stop bits together, which
    // releases a waiting StaStopAdHoc.
    a.adhocState = status == NDIS_STATUS_SUCCESS ? STA_ADHOC_RUNNING : STA_ADHOC_IDLE;
    NdisReleaseSpinLock(&a.adhocLock);
    if (status == NDIS_STATUS_SUCCESS)
        wlan_mlme_connection_up(vap);
    else
        wlan_mlme_clear_connected(vap);
}

// Joins one candidate and blocks until StaAdHocJoinDone reports, so it must run where waiting is
// allowed, as in the connect work item.
NDIS_STATUS StaJoinAdHocCandidate(ieee80211vap *vap, ieee80211_scan_entry *entry)
{
    auto *port = static_cast<MP_PORT *>(ieee80211_vap_os_owner(vap));
    if (!port)
        return NDIS_STATUS_FAILURE;
    STA_ADHOC_BLOCK &a = blk(port);
    // Checked before each candidate, so a stop ends the pass without trying the rest of the list.
    if (state_of(port) & STA_ADHOC_STOP_REQUESTED)
        return STATUS_ADHOC_ABORTED;
    // Resetting before the join keeps a completion that arrives during the call, and discards one
    // left over from an earlier attempt.
    NdisResetEvent(&a.adhocJoinEvent);
    const int rc = wlan_mlme_join_adhoc(vap, entry, STA_ADHOC_JOIN_TIMEOUT_MS);
    // A refused join has no completion to wait for, so its code is returned at once.
    if (rc != 0 && rc != IEEE80211_E_PENDING)
        return static_cast<NDIS_STATUS>(rc);
    // MLME's own time-out ends the join; the bound is for a completion
    // that is lost, which would otherwise hold this worker for ever.
    if (!NdisWaitEvent(&a.adhocJoinEvent, STA_ADHOC_JOIN_WAIT_MS)) {
        wyn_dprintf("StaJoinAdHocCandidate: no completion of the join after %u ms\n", STA_ADHOC_JOIN_WAIT_MS);
        return STATUS_TIMEOUT;
    }
    return a.adhocJoinResult;
}

// Completes joins and starts alike. Both wait on the same event and result, so only one of them
// may be outstanding at a time.
void StaAdHocJoinDone(MP_PORT *port, int status)
{
    STA_ADHOC_BLOCK &a = blk(port);
    // The result must be stored before the event is set, since the waiter reads it as soon as it
    // wakes. A failed join becomes not found, which lets search_pass try the next candidate.
    a.adhocJoinResult = status == 0 ? NDIS_STATUS_SUCCESS : STATUS_NOT_FOUND;
    NdisSetEvent(&a.adhocJoinEvent);
}

// ---- Disconnect, stop, resume ----------------------------------------------------------------------
NDIS_STATUS StaDisconnectAdHoc(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    // Only the plain running state qualifies. With the disconnecting bit added, the state no
    // longer equals running, so peer events are ignored during the teardown, a new connect is
    // refused, and StaStopAdHoc waits.
    const bool running = a.adhocState == STA_ADHOC_RUNNING;
    if (running)
        a.adhocState |= STA_ADHOC_DISCONNECTING;
    NdisReleaseSpinLock(&a.adhocLock);
    if (!running)
        return STATUS_INVALID_DEVICE_STATE;
    if (port->Vap)
        wlan_mlme_clear_connected(port->Vap);
    Port11StopVapBss(port, STOP_VAP_DISCONNECT, TRUE);
    // One broadcast disassociation covers all peers, which is why their slots are simply emptied
    // below without a report for each.
    indicate_disassociation(port, BROADCAST, ASSOC_STATUS_DISASSOCIATED_BY_OS);
    led(port, 0);
    NdisAcquireSpinLock(&a.adhocLock);
    a.adhocState = STA_ADHOC_IDLE;
    a.adhocPeerSlots = 0;
    NdisReleaseSpinLock(&a.adhocLock);
    InterlockedExchange(&a.adhocPeerCount, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaStopAdHoc(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = blk(port);
    NdisAcquireSpinLock(&a.adhocLock);
    // The request is set before the wait, because the connect work item looks for it between
    // passes and candidates; without it the wait could last for the whole search.
    a.adhocState |= STA_ADHOC_STOP_REQUESTED;
    while (a.adhocState & (STA_ADHOC_CONNECT_QUEUED | STA_ADHOC_DISCONNECTING)) {
        NdisReleaseSpinLock(&a.adhocLock);
        // Polls once a second (the argument is in microseconds). The lock is released around it
        // because a thread must not sleep while holding a spin lock.
        NdisMSleep(1000000);
        NdisAcquireSpinLock(&a.adhocLock);
    }
    NdisReleaseSpinLock(&a.adhocLock);
    if (port->Vap)
        wlan_mlme_clear_connected(port->Vap);
    // The halt goes on to free what the stop still uses.
    Port11StopVapBss(port, STOP_VAP_HALT, MP_STOP_VAP_WAIT_STOPPED);
    NdisAcquireSpinLock(&a.adhocLock);
    // The assignment also clears the stop request, which would otherwise make StaConnectAdHoc
    // refuse later connects.
    a.adhocState = STA_ADHOC_IDLE;
    NdisReleaseSpinLock(&a.adhocLock);
    return NDIS_STATUS_SUCCESS;
}

void StaResumeAdHoc(MP_PORT *port)
{
    // Resumes only a network that is fully up, not one being connected, disconnected or stopped.
    if (state_of(port) == STA_ADHOC_RUNNING && port->Vap)
        wlan_mlme_resume(port->Vap);
}

// ---- Peers ---------------------------------------------------------------------------------------
void StaAdHocPeerJoined(MP_PORT *port, const UCHAR mac[6], wbuf *frame)
{
    STA_ADHOC_BLOCK &a = blk(port);
    if (a.adhocState != STA_ADHOC_RUNNING)
        return;
    // A frame without its whole header carries no body to report.
    const ULONG length = frame && wbuf_header(frame) ? wbuf_get_pktlen(frame) : 0;
    // Only the part behind the 24-byte frame header is reported; a frame no longer than that gives
    // an empty body.
    const ULONG body = length > HEADER_LEN ? length - HEADER_LEN : 0;
    // The extra 100 bytes are the 96 of the fixed part and 4 for one PHY id. A 124-byte frame has
    // a body of 100, so the record takes 200 bytes, with the body at 96 and the PHY id at 196.
    const ULONG size = body + 100;
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, ADHOC_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    // The allocation comes before the slot is taken, so a peer that fails here is not marked as
    // reported and can still be reported by a later call.
    if (!r)
        return;
    NdisAcquireSpinLock(&a.adhocLock);
    const bool fresh = take_peer_slot(a, mac);
    NdisReleaseSpinLock(&a.adhocLock);
    if (!fresh) { // already reported, or no room to remember it
        qfw_os_mem_free_tracked(r);
        return;
    }

    UCHAR start[ASSOCIATION_START_SIZE] = {};
    header(start, 1, ASSOCIATION_START_SIZE);
    std::memcpy(start + 4, mac, 6);
    copy_ssid(port, start + 12);
    indicate(port, STATUS_DOT11_ASSOCIATION_START, start, sizeof start);

    const bool v2 = NdisGetVersion() >= NDIS_630;
    std::memset(r, 0, size);
    header(r, v2 ? 2 : 1, v2 ? 96 : 88);
    std::memcpy(r + 4, mac, 6);
    put32(r + 36, RECORD_BEACON_AT);
    put32(r + 40, body);
    if (body)
        std::memcpy(r + RECORD_BEACON_AT, wbuf_header(frame) + HEADER_LEN, body);
    // The fields from here on use the same offsets as the faked completion record of the soft-AP
    // glues; the status word at offset 12 keeps the zero of the memset, meaning success.
    put32(r + 52, Port11GetAuthAlgorithm(port));
    put32(r + 56, StaGetUnicastCipher(port));
    put32(r + 60, StaGetMulticastCipher(port));
    put32(r + 64, RECORD_BEACON_AT + body);
    put32(r + 68, 4);
    // PHY id 0 is reported if the adapter or the vap is absent.
    LONG phy = 0;
    if (port->Adapter && port->Vap)
        phy = MpPhyModeToPhyId(port->Adapter, ieee80211_vap_cur_mode(port->Vap));
    put32(r + RECORD_BEACON_AT + body, static_cast<ULONG>(phy));
    put32(r + 76, 2);
    indicate(port, STATUS_DOT11_ASSOCIATION_COMPLETION, r, size);
    led(port, 1);
    qfw_os_mem_free_tracked(r);

    InterlockedIncrement(&a.adhocPeerCount);
    StaUpdateLinkQuality(port, 1);
    ULONGLONG rx = 0, tx = 0;
    // Without a vap both speeds stay 0. Each 64-bit speed is handed on as its low half followed by
    // its high half.
    if (port->Vap)
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
    Port11IndicateLinkState(port, static_cast<ULONG>(rx), static_cast<ULONG>(rx >> 32), static_cast<ULONG>(tx),
                            static_cast<ULONG>(tx >> 32));
}

void StaAdHocPeerLeft(MP_PORT *port, const UCHAR mac[6], ULONG status)
{
    STA_ADHOC_BLOCK &a = blk(port);
    // Only a peer that was reported as associated leaves: a frame from
    // any other address changes nothing the operating system was told.
    NdisAcquireSpinLock(&a.adhocLock);
    // The slot is dropped only in the running state, because the left-hand test is evaluated
    // first. Removing it under the lock means two leave events for one peer yield a single report.
    const bool counted = a.adhocState == STA_ADHOC_RUNNING && drop_peer_slot(a, mac);
    NdisReleaseSpinLock(&a.adhocLock);
    if (!counted)
        return;
    indicate_disassociation(port, mac, status);
    LONG left = InterlockedDecrement(&a.adhocPeerCount);
    if (left < 0) { // never below zero
        InterlockedIncrement(&a.adhocPeerCount);
        left = 0;
    }
    // The LED goes off with the last peer, not with each one that leaves.
    if (left == 0)
        led(port, 0);
}

void StaAdHocDeauthReceived(MP_PORT *port, const UCHAR mac[6])
{
    // An early filter without the lock; StaAdHocPeerLeft repeats the test under it before changing
    // anything.
    if (blk(port).adhocState == STA_ADHOC_RUNNING)
        StaAdHocPeerLeft(port, mac, ASSOC_STATUS_PEER_DEAUTHENTICATED);
}

// ---- Merge ---------------------------------------------------------------------------------------
void StaAdHocMergeStart(MP_PORT *port, const UCHAR bssid[6])
{
    UCHAR r[ROAMING_START_SIZE] = {};
    header(r, 1, ROAMING_START_SIZE);
    std::memcpy(r + 4, bssid, 6);
    // The 36-byte SSID fills offsets 12 to 47, so the reason follows directly at 48 and ends the
    // 52-byte record.
    copy_ssid(port, r + 12);
    put32(r + 48, ASSOC_STATUS_ROAMING_ADHOC);
    indicate(port, STATUS_DOT11_ROAMING_START, r, sizeof r);
}

// The address is not used, as the completion record holds only a status word, here 0 for success.
void StaAdHocMergeComplete(MP_PORT *port, const UCHAR[6])
{
    indicate_status_word(port, STATUS_DOT11_ROAMING_COMPLETION, 0);
}

// ---- Association info ------------------------------------------------------------------------------
NDIS_STATUS StaEnumerateAssociationInfoAdHoc(MP_PORT *port, UCHAR *list, ULONG length)
{
    // The 16-byte list header must fit, because the counts are written even when there are no
    // stations. Its first four bytes are left as the caller passed them.
    if (!list || length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // Both counts must start at zero, since the callback only increments what it finds in the
    // list.
    put32(list + 4, 0);
    put32(list + 8, 0);
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    assoc_info_walk w{list, list + 16, length - 16, sp(port)->Settings.listenInterval, NDIS_STATUS_SUCCESS};
    wlan_iterate_station_list(port->Vap, assoc_info_callback, &w);
    // Overflow here still leaves a usable list: the entries that fitted, and the full number of
    // stations in the total.
    return w.result;
}
