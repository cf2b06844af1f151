// The soft AP's OID handlers: the association decision (a direct request
// inside the request-received indication), disassociation of a peer, the
// peer and BSS lists, additional IEs, the excluded addresses, the link
// speeds, and the scan bookkeeping of the AP ports.
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/include/unaligned.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/p2p/ieee80211_p2p_go.h"

namespace {
// Four header bytes and two offset/length pairs of 8 bytes each: 4 + 2 * 8 = 20.
constexpr ULONG ADDITIONAL_IE_HEAD = 20;
// The same layout with a third pair: 4 + 3 * 8 = 28.
constexpr ULONG ADDITIONAL_IE3_HEAD = 28;
// The longer form adds the byte at offset 24, which is read only when the request is taken as
// version 2.
constexpr ULONG DECISION_V1 = 24, DECISION_V2 = 28;
constexpr ULONG DISASSOC_REQUEST = 12;
constexpr USHORT REASON_CLASS3 = 7;
constexpr USHORT REASON_EXCLUDED = 2;
// Together with the 20 ms gap this bounds the wait for one client at about 20 * 20 = 400 ms.
constexpr ULONG GO_DISASSOC_TRIES = 20;
constexpr ULONG GO_DISASSOC_GAP_US = 20000;
constexpr ULONG USER_FLAG_ACKED = 0x1;
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG MAC_SIZE = 6;
constexpr ULONG SCAN_AGE_MS = 75000;
constexpr ULONG ADAPTER_ABORT_FLAG = 0x40;
constexpr NDIS_STATUS STATUS_REQUEST_ABORTED = 0xC001000C;
constexpr ULONG OPTIE_BEACON = 1, OPTIE_PROBE_RESP = 2, OPTIE_ASSOC_RESP = 4;
constexpr ULONG RATES_MAX = 35;
constexpr ULONG SCAN_TAG = POOL_TAG("WynS");
constexpr ULONG AP_SCAN_PRIORITY = 1;
// The OS's scan request: offsets of the variable part count from its data area.
constexpr ULONG SCAN_REQ_RESTRICTED = 16;
// Both this field and the length after it lie below SCAN_REQ_DATA, so a request of at least 56
// bytes holds them in full.
constexpr ULONG SCAN_REQ_IE_OFFSET = 48;
constexpr ULONG SCAN_REQ_IE_LENGTH = 52;
constexpr ULONG SCAN_REQ_DATA = 56;
// The rate bytes start at offset 24 of a peer entry, so 255 of them end at 278, short of the
// association id at 280.
constexpr ULONG PEER_RATES_ROOM = 255;
const UCHAR BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using namespace mp_unaligned;
void header(UCHAR *p, USHORT size)
{
    p[0] = 0x80;
    p[1] = 1;
    put16(p + 2, size);
}
// Newer revisions and larger sizes pass, so a caller built against a later structure is still
// accepted. The first four bytes are read unchecked: compare the length before calling this.
bool header_ok(const UCHAR *p, UCHAR revision, USHORT size)
{
    return p[0] == 0x80 && p[1] >= revision && get16(p + 2) >= size;
}

// Every offset + length pair inside the buffer, without wrap.
NDIS_STATUS validate_blobs(const UCHAR *request, ULONG length, ULONG head, ULONG pairs, ULONG *bytesNeeded)
{
    // The pairs lie inside the fixed head, so this test has to come before any of them is read.
    if (length < head) {
        *bytesNeeded = head;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Starts at the head, so a request whose blobs are all empty still needs the head itself.
    ULONGLONG end = head;
    for (ULONG i = 0; i < pairs; ++i) {
        // The sum is made in 64 bits. Offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is
        // refused; in 32 bits it would wrap to 0x10 and look as if it fitted.
        const ULONGLONG e = ULONGLONG{get32(request + 4 + 8 * i)} + get32(request + 8 + 8 * i);
        if (e > 0xFFFFFFFFull)
            return NDIS_STATUS_INVALID_DATA;
        // The furthest end counts, whatever the order of the blobs. With a head of 20 and pairs
        // {20, 30} and {50, 10}, end goes 20, 50, 60, and 60 bytes are needed.
        end = std::max(end, e);
    }
    *bytesNeeded = static_cast<ULONG>(end);
    // bytesNeeded is already set here, so a caller with a short buffer learns the full size along
    // with the error.
    return length < end ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// Reads the pair and the blob without any bounds check of its own: the request must have passed
// validate_blobs with at least pair + 1 pairs.
NDIS_STATUS store_blob(MP_PORT *port, ULONG index, const UCHAR *request, ULONG pair)
{
    const ULONG offset = get32(request + 4 + 8 * pair), length = get32(request + 8 + 8 * pair);
    // The length is narrowed to 16 bits for the call below; 0x10005 would otherwise be stored as a
    // blob of 5 bytes.
    if (length > 0xFFFF)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = wlan_mlme_set_optie(port->Vap, index, length ? request + offset : nullptr,
                                     static_cast<USHORT>(length));
    return s == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// ---- Peer information ----
struct peer_walk {
    // Points behind the list head, and length is the room from there on.
    UCHAR *buffer;
    ULONG length;
    // Counts bytes of finished entries, whereas total counts stations, including those that found
    // no room.
    ULONG written;
    ULONG total;
    NDIS_STATUS status;
};

// Called once per station by the walk in Ap11EnumeratePeerInfo. Stations are counted before the
// room is tested, so total is right even when the buffer is short.
void peer_entry(PVOID arg, ieee80211_node *ni)
{
    auto *w = static_cast<peer_walk *>(arg);
    ++w->total;
    // Cannot wrap: written grows by one entry size only after this test has shown that much room.
    if (w->length - w->written < AP_PEER_INFO_SIZE) {
        w->status = NDIS_STATUS_INVALID_LENGTH;
        return;
    }
    UCHAR *e = w->buffer + w->written;
    // Fields at offsets not written here stay zero, because the caller clears the whole buffer
    // before the walk.
    std::memcpy(e, ni->macaddr, 6);
    put16(e + 6, ni->capinfo);
    put32(e + 8, Ap11NodeAuthAlgorithm(ni));
    put32(e + 12, Ap11NodeCipher(ni));
    put32(e + 16, Ap11NodeCipher(ni));
    e[20] = 0;
    put16(e + 22, ni->lintval);
    // The rate set holds what it holds: no count copies past it.
    const ULONG n = std::min<ULONG>({ULONG{ni->rates.rs_nrates}, RATES_MAX, sizeof ni->rates.rs_rates});
    // The top bit of an 802.11 rate byte marks a basic rate and is not part of the speed: 0x82
    // becomes 0x02, which is 1 Mb/s in units of 500 kb/s.
    for (ULONG i = 0; i < n && i < PEER_RATES_ROOM; ++i)
        e[24 + i] = ni->rates.rs_rates[i] & 0x7F;
    // The flag bits stored with the association id are stripped, leaving the bare number. A result
    // of 0 means no id is assigned, and the state written below is then 1 instead of 3.
    const USHORT aid = ni->associd & ~IEEE80211_AID_FLAGS;
    put16(e + 280, aid);
    put32(e + 284, aid ? 3 : 1);
    put32(e + 288, (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) ? 2 : 1);
    // Ticks of the association, as the OS counts time (100 ns units).
    put64(e + 296, ni->assoc_time * KeQueryTimeIncrement());
    const ULONG rxData = ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_DATA);
    // Reported twice: in its own field and as a part of the receive error sum.
    const ULONG decryptErrors = ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_DECRYPT);
    // The first term is widened so that the whole sum runs in 64 bits; five 32-bit counters could
    // overflow a 32-bit total.
    const ULONGLONG rxErrors = ULONGLONG{ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_DUP)} +
                               ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_DEMIC) +
                               ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_DECAP) +
                               ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_PRIVACY) + decryptErrors;
    put64(e + 304, rxData);
    put64(e + 312, decryptErrors);
    put64(e + 320, ULONGLONG{ieee80211_node_tx_frames(ni)} + ieee80211_node_stat(ni, IEEE80211_NODE_STAT_TX_MGMT));
    put64(e + 336, ULONGLONG{rxData} + ieee80211_node_stat(ni, IEEE80211_NODE_STAT_RX_MGMT));
    put64(e + 344, rxErrors);
    // Advanced last, so written covers complete entries only and divides evenly into an entry
    // count.
    w->written += AP_PEER_INFO_SIZE;
}

// ---- BSS list ----
struct bss_walk {
    // The scan entries need the port for the PHY mapping, the RSSI floor and the vap whose own
    // address is skipped.
    MP_PORT *port;
    UCHAR *buffer;
    ULONG length;
    ULONG used;
    // A byte count here, unlike the station count in peer_walk, since each entry varies with the
    // length of its elements.
    ULONG total;
    // Taken once for the whole enumeration, so all host timestamps are measured back from the same
    // moment.
    ULONGLONG now;
    NDIS_STATUS status;
};

// The result is in units of 100 ns, which the age conversion in bss_entry depends on.
ULONGLONG system_time()
{
    LARGE_INTEGER t;
    NdisGetCurrentSystemTime(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// Link quality from the RSSI above the floor.
ULONG bss_link_quality(LONG r)
{
    // In between, quality is 2 * r + 10: -4 gives 2, 20 gives 50 and 44 gives 98. Both limits are
    // tested before the cast, because a negative result would turn into a huge unsigned number.
    if (r > 44)
        return 100;
    if (r < -4)
        return 0;
    return static_cast<ULONG>(2 * r + 10);
}

// Adds one scan table entry to the list. It returns 0 whether the entry was written, skipped as
// too old or found too large.
int bss_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<bss_walk *>(arg);
    // The vap's own beacon copy sits in its table: the own network is
    // described from the port's state, once.
    const ieee80211vap *vap = w->port->Vap;
    const UCHAR *bssid = wlan_scan_entry_bssid(se);
    if (vap && bssid && std::memcmp(bssid, vap->vap_myaddr, 6) == 0)
        return 0;
    // Held from reading the age until the entry is written, so that the size computed and the
    // elements copied belong to the same state. Every path below must reach the unlock.
    wlan_scan_entry_lock(se);
    const ULONG age = wlan_scan_entry_age(se);
    // An entry older than 75 seconds is left out of the total as well, so it never makes the
    // caller ask for a larger buffer.
    if (age <= SCAN_AGE_MS) {
        const USHORT ieLen = wlan_scan_entry_ie_len(se);
        const ULONG size = MP_BSS_ENTRY_SIZE + ULONG{ieLen};
        // Saturates at 32 bits instead of wrapping, which would report a small total for a huge
        // list.
        w->total = static_cast<ULONG>(std::min<ULONGLONG>(ULONGLONG{w->total} + size, 0xFFFFFFFFull));
        // The walk goes on after an entry that does not fit: later ones still add to the total,
        // and a smaller one may still be written. The overflow status stays set either way.
        if (w->length - w->used < size) {
            w->status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            MP_BSS_ENTRY v = MpBssEntryOfScanEntry(w->port, se);
            const LONG r = static_cast<LONG>(wlan_scan_entry_rssi(se));
            // The scan RSSI counts from the hardware's floor, so the floor is added to get the
            // absolute value. The link quality below takes the relative value.
            v.Rssi = MpBssEntryRssi(r + wyn_hw_get_min_rssi(w->port->HwDevice));
            v.LinkQuality = bss_link_quality(r);
            // Milliseconds to 100 ns units: an entry 3000 ms old is stamped 30,000,000 units
            // before now, which is 3 seconds.
            v.HostTimestamp = w->now - ULONGLONG{age} * 10000;
            w->used += MpWriteScanBssEntry(w->buffer + w->used, v, se, ieLen);
        }
    }
    wlan_scan_entry_unlock(se);
    return 0;
}

// ---- Type-5 disassociation: acknowledged or given up ----
void go_disassoc_done(ieee80211vap *vap, wbuf *, PVOID, const UCHAR *a1, const UCHAR *, const UCHAR *,
                      const ieee80211_tx_status *status)
{
    // A missing status counts as acknowledged too; only the failed flag leaves the mark unset, and
    // disassociate_go_client then sends again.
    if (vap && a1 && (!status || !(status->flags & IEEE80211_TX_STATUS_FAILED)))
        wlan_node_set_user_flag(vap, a1, USER_FLAG_ACKED);
}

// Sends the frame until go_disassoc_done marks the peer, then removes the node. It sleeps between
// tries, so the caller must be at PASSIVE_LEVEL and hold no spin lock.
void disassociate_go_client(MP_PORT *port, const UCHAR peer[6])
{
    ieee80211vap *vap = port->Vap;
    // A mark left from an earlier disassociation would end the loop after the first frame,
    // acknowledged or not.
    wlan_node_clear_user_flag(vap, peer, USER_FLAG_ACKED);
    // The state is tested on each round, so stopping the access point ends the retries early.
    for (ULONG i = 0; i < GO_DISASSOC_TRIES && Ap11State(port) == AP_STATE_STARTED; ++i) {
        if (wlan_mlme_send_disassoc_cb(vap, peer, REASON_CLASS3, go_disassoc_done, port) != 0)
            break;
        NdisMSleep(GO_DISASSOC_GAP_US);
        ULONG flags = 0;
        // A peer whose flags can no longer be read ends the wait just as an acknowledged one does.
        if (wlan_node_get_user_flag(vap, peer, &flags) != 0 || (flags & USER_FLAG_ACKED))
            break;
    }
    // Reached on every way out of the loop, so the node goes even if no acknowledgement came.
    wlan_mlme_remove_node(vap, peer, REASON_CLASS3);
}

// Ends the bookkeeping of a scan and confirms it to the OS. Since ScanInProgress is cleared, a
// further event for the same scan is no longer matched by Ap11ScanEventHandler.
void scan_complete(MP_PORT *port, ULONG reason)
{
    MP_AP_PORT *ap = ApPortOf(port);
    MP_ADAPTER *adapter = port->Adapter;
    const NDIS_STATUS status =
        reason == 2 && (adapter->Flags & ADAPTER_ABORT_FLAG) ? STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS;
    NdisAcquireSpinLock(&ap->ScanLock);
    // The old flags are kept because they are cleared next, yet still decide below whether the
    // exclusive operation has to be ended.
    const ULONG flags = ap->ScanFlags;
    ap->ScanFlags &= ~(AP_SCAN_RUNNING | AP_SCAN_PREEMPTED);
    ap->ScanInProgress = 0;
    ap->ScanIdFull = 0;
    port->ScanId = 0;
    // Taken and cleared under the lock, so a new scan request that comes in after the release
    // cannot replace the id confirmed here.
    PVOID requestId = ap->ScanRequestId;
    ap->ScanRequestId = nullptr;
    NdisReleaseSpinLock(&ap->ScanLock);
    // A preempted scan gave up its exclusive operation when the preemption event came; ending it
    // again here would unbalance the begin and end calls.
    if ((flags & AP_SCAN_RUNNING) && !(flags & AP_SCAN_PREEMPTED))
        MpEndExclusiveOperation(adapter);
    ULONG word = status;
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, requestId, &word, sizeof word);
}
} // namespace

// ---- Direct requests -------------------------------------------------------------------------------
NDIS_STATUS Ap11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    return Ap11SetAssociationDecision(port, request);
}

NDIS_STATUS Ap11SetAssociationDecision(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    // Refused before the reference count is raised, so this early return has nothing to undo.
    if (request->RequestType != NdisRequestSetInformation ||
        NdisOidOfRequest(request) != OID_DOT11_INCOMING_ASSOCIATION_DECISION)
        return STATUS_NOT_SUPPORTED;
    MP_AP_PORT *ap = ApPortOf(port);
    // Every path from here runs down to the single decrement at the end. A return added in between
    // would leave the count raised.
    InterlockedIncrement(&ap->OidRefCount);
    auto &set = request->DATA.SET_INFORMATION;
    const auto *b = static_cast<const UCHAR *>(set.InformationBuffer);
    // A missing buffer is treated as length 0 and falls into the length errors below, so b is
    // never read when null.
    const ULONG length = b ? set.InformationBufferLength : 0;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    bool v2 = false;
    set.BytesRead = 0;
    set.BytesNeeded = 0;
    if (port->PortType == MP_PORT_TYPE_WFD_GO) {
        if (length < DECISION_V1) {
            set.BytesNeeded = DECISION_V2;
            s = NDIS_STATUS_INVALID_LENGTH;
        } else {
            // The buffer length picks the version: 24 to 27 bytes are read as version 1, while 28
            // or more must carry revision 2 and a size of at least 28.
            v2 = length >= DECISION_V2;
            if (!header_ok(b, v2 ? 2 : 1, static_cast<USHORT>(v2 ? DECISION_V2 : DECISION_V1)))
                s = NDIS_STATUS_INVALID_DATA;
        }
    } else if (length < DECISION_V1) {
        set.BytesNeeded = DECISION_V1;
        s = NDIS_STATUS_INVALID_LENGTH;
    } else if (!header_ok(b, 1, DECISION_V1)) {
        s = NDIS_STATUS_INVALID_DATA;
    }
    // Tested after the format, so a malformed request gets its format error in any state.
    if (s == NDIS_STATUS_SUCCESS && Ap11State(port) != AP_STATE_STARTED)
        s = STATUS_INVALID_DEVICE_STATE;
    if (s == NDIS_STATUS_SUCCESS) {
        set.BytesRead = v2 ? DECISION_V2 : DECISION_V1;
        // With b[10] zero, reason 17 is passed on as 17 and reason 0 as 1. With b[10] set, the
        // reason is ignored and 0 is passed.
        const USHORT reason = get16(b + 12);
        // A refusal must say so: reason 0 would read as an acceptance.
        const USHORT decision = b[10] ? 0 : (reason ? reason : 1);
        if (port->Vap)
            (void)wlan_node_set_word96(port->Vap, b + 4, decision, v2 ? b[24] : 0);
    }
    InterlockedDecrement(&ap->OidRefCount);
    return s;
}

// ---- The group owner's settings ------------------------------------------------------------------
namespace {
// Null when the port has no group owner; the three functions below answer that with
// NDIS_STATUS_NOT_SUPPORTED.
wlan_p2p_go *group_owner(MP_PORT *port) { return static_cast<wlan_p2p_go *>(ApPortOf(port)->GroupOwner); }
NDIS_STATUS go_answer(int rc) { return rc == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA; }
} // namespace

NDIS_STATUS Ap11GetGoNoa(MP_PORT *port, wlan_p2p_noa_report *report)
{
    wlan_p2p_go *go = group_owner(port);
    return go ? go_answer(wlan_p2p_GO_get_noa(go, report)) : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Ap11SetGoNoa(MP_PORT *port, ULONG count, const wlan_p2p_noa_item *items)
{
    wlan_p2p_go *go = group_owner(port);
    return go ? go_answer(wlan_p2p_GO_set_noa(go, count, items)) : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS Ap11SetGoParam(MP_PORT *port, ULONG type, ULONG value)
{
    wlan_p2p_go *go = group_owner(port);
    return go ? go_answer(wlan_p2p_GO_set_param(go, type, value)) : NDIS_STATUS_NOT_SUPPORTED;
}

// ---- Disassociation --------------------------------------------------------------------------------
NDIS_STATUS Ap11DisassociatePeer(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                                 ULONG *bytesNeeded)
{
    if (port->PortState != MP_PORT_OP_STATE)
        return STATUS_INVALID_DEVICE_STATE;
    if (length < DISASSOC_REQUEST) {
        *bytesNeeded = DISASSOC_REQUEST;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!header_ok(request, 1, DISASSOC_REQUEST))
        return NDIS_STATUS_INVALID_DATA;
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    // The address follows the four header bytes. It is the only field used besides the header, and
    // both paths below send the fixed reason 7.
    const UCHAR *peer = request + 4;
    // The acknowledgement mark is kept per station, so only a single peer can be waited for. The
    // broadcast address goes through the plain request even on a group owner.
    if (port->PortType == MP_PORT_TYPE_WFD_GO && std::memcmp(peer, BROADCAST, 6) != 0)
        disassociate_go_client(port, peer);
    else
        wlan_mlme_disassoc_request(port->Vap, peer, REASON_CLASS3);
    *bytesRead = DISASSOC_REQUEST;
    return NDIS_STATUS_SUCCESS;
}

// ---- Lists -------------------------------------------------------------------------------------------
NDIS_STATUS Ap11EnumeratePeerInfo(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = AP_PEER_INFO_HEAD;
    if (length < AP_PEER_INFO_HEAD)
        return NDIS_STATUS_INVALID_LENGTH;
    // Clears the unset fields and gaps of the entries, so no old buffer contents reach the caller.
    std::memset(buffer, 0, length);
    header(buffer, static_cast<USHORT>(AP_PEER_INFO_HEAD + AP_PEER_INFO_SIZE));
    // The subtraction cannot wrap, as the length was just checked against the head.
    peer_walk w{buffer + AP_PEER_INFO_HEAD, length - AP_PEER_INFO_HEAD, 0, 0, NDIS_STATUS_SUCCESS};
    if (port->Vap)
        wlan_iterate_station_list(port->Vap, peer_entry, &w);
    const ULONG entries = w.written / AP_PEER_INFO_SIZE;
    // With three stations and room for two, this says 2 and the next field 3. The two entries are
    // valid although the status is NDIS_STATUS_INVALID_LENGTH, and bytesNeeded covers all three.
    put32(buffer + 4, entries);
    put32(buffer + 8, w.total);
    *bytesWritten = AP_PEER_INFO_HEAD + w.written;
    const ULONGLONG need = AP_PEER_INFO_HEAD + ULONGLONG{AP_PEER_INFO_SIZE} * w.total;
    *bytesNeeded = static_cast<ULONG>(std::min<ULONGLONG>(need, 0xFFFFFFFFull));
    return w.status;
}

NDIS_STATUS Ap11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    *bytesUsed = *bytesTotal = 0;
    // Without a buffer nothing is counted: both results stay 0 and the call succeeds.
    if (!entries || !length)
        return NDIS_STATUS_SUCCESS;
    auto *b = static_cast<UCHAR *>(entries);
    std::memset(b, 0, length);
    bss_walk w{port, b, length, 0, 0, system_time(), NDIS_STATUS_SUCCESS};
    ieee80211vap *vap = port->Vap;
    // The port's own network is listed only while the access point is started; the scan table
    // below is walked whenever there is a vap.
    if (vap && Ap11State(port) == AP_STATE_STARTED) {
        // Counted before the room is tested, so the total includes the own entry even if it does
        // not fit.
        w.total = MP_BSS_ENTRY_SIZE;
        if (length >= MP_BSS_ENTRY_SIZE) {
            // The AP's own BSS first.
            ieee80211_channel *c = wlan_get_desired_channel(vap, TRUE);
            MP_BSS_ENTRY own{};
            own.PhyId = static_cast<ULONG>(MpPhyModeToPhyId(port->Adapter, wlan_get_device_phymode(vap)));
            // With no channel, or the "any" placeholder, there is no real frequency to report, so
            // 0 is given.
            own.Frequency = c && c != ieee80211_chan_anyc() ? static_cast<ULONG>(wlan_channel_frequency(c)) : 0;
            std::memcpy(own.Bssid, vap->vap_myaddr, 6);
            own.BssType = 1;
            own.Rssi = 100;
            own.LinkQuality = 100;
            own.InRegDomain = 1;
            own.BeaconPeriod = static_cast<USHORT>(wlan_get_param(vap, 0));
            own.Timestamp = own.HostTimestamp = w.now;
            MpWriteBssEntry(b, own);
            // The scan entries are appended from this offset.
            w.used = MP_BSS_ENTRY_SIZE;
        } else {
            w.status = NDIS_STATUS_BUFFER_OVERFLOW;
        }
    }
    if (vap)
        wlan_scan_table_iterate(vap, bss_entry, &w);
    *bytesUsed = w.used;
    *bytesTotal = w.total;
    return w.status;
}

// ---- Additional IEs ----------------------------------------------------------------------------------
NDIS_STATUS Ap11QueryAdditionalIes(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                   ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = ADDITIONAL_IE_HEAD;
    if (length < ADDITIONAL_IE_HEAD)
        return NDIS_STATUS_INVALID_LENGTH;
    ULONG beaconLen = 0, probeLen = 0;
    NTSTATUS s1 = STATUS_SUCCESS, s2 = STATUS_SUCCESS;
    if (port->Vap) {
        s1 = wlan_mlme_get_optie(port->Vap, OPTIE_BEACON, buffer + ADDITIONAL_IE_HEAD, &beaconLen,
                                 length - ADDITIONAL_IE_HEAD);
        // If the beacon elements could not be fetched, the second call starts at the end of the
        // buffer and gets no room to write.
        const ULONG after = s1 == STATUS_SUCCESS ? ADDITIONAL_IE_HEAD + beaconLen : length;
        // The clamp keeps both the pointer and the remaining room inside the buffer, even for a
        // reported beacon length beyond its end.
        s2 = wlan_mlme_get_optie(port->Vap, OPTIE_PROBE_RESP, buffer + std::min(after, length), &probeLen,
                                 length - std::min(after, length));
    }
    const ULONGLONG need = ADDITIONAL_IE_HEAD + ULONGLONG{beaconLen} + probeLen;
    *bytesNeeded = static_cast<ULONG>(std::min<ULONGLONG>(need, 0xFFFFFFFFull));
    // The header is filled only once both blobs are known to fit; on this error bytesWritten stays
    // 0, whatever the calls above left in the buffer.
    if (s1 != STATUS_SUCCESS || s2 != STATUS_SUCCESS || need > length)
        return NDIS_STATUS_INVALID_LENGTH;
    header(buffer, ADDITIONAL_IE_HEAD);
    put32(buffer + 4, ADDITIONAL_IE_HEAD);
    put32(buffer + 8, beaconLen);
    // The probe-response blob follows the beacon blob without a gap. Lengths of 30 and 10 give
    // offsets 20 and 50 and 60 bytes in all.
    put32(buffer + 12, ADDITIONAL_IE_HEAD + beaconLen);
    put32(buffer + 16, probeLen);
    *bytesWritten = static_cast<ULONG>(need);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11ValidateBeaconProbeResponseIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded)
{
    // Has to succeed before Ap11SetBeaconProbeResponseIes, which gets no length and so cannot
    // check the offsets itself.
    return validate_blobs(request, length, ADDITIONAL_IE_HEAD, 2, bytesNeeded);
}

NDIS_STATUS Ap11SetBeaconProbeResponseIes(MP_PORT *port, const UCHAR *request)
{
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    NDIS_STATUS s = store_blob(port, OPTIE_BEACON, request, 0);
    // The probe-response blob is tried only after the beacon blob was stored; if it fails, the
    // beacon blob stays as set.
    return s == NDIS_STATUS_SUCCESS ? store_blob(port, OPTIE_PROBE_RESP, request, 1) : s;
}

NDIS_STATUS Ap11ValidateAdditionalIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded)
{
    return validate_blobs(request, length, ADDITIONAL_IE3_HEAD, 3, bytesNeeded);
}

NDIS_STATUS Ap11SetAdditionalIes(MP_PORT *port, const UCHAR *request)
{
    // The longer request begins with the same two pairs, so the two-blob setter can read it as it
    // is. The third pair sits at offsets 20 and 24.
    NDIS_STATUS s = Ap11SetBeaconProbeResponseIes(port, request);
    return s == NDIS_STATUS_SUCCESS ? store_blob(port, OPTIE_ASSOC_RESP, request, 2) : s;
}

// ---- Excluded addresses ------------------------------------------------------------------------------
NDIS_STATUS Ap11QueryExcludedMacList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *entries, ULONG *total)
{
    MP_AP_PORT *ap = ApPortOf(port);
    *entries = 0;
    *total = ap->ExcludedCount;
    // All or nothing: a short buffer gets no address, only the total. Dividing rounds down, so 17
    // bytes hold two addresses and a list of three is refused.
    if (length / MAC_SIZE < ap->ExcludedCount)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memcpy(buffer, ap->ExcludedMac, MAC_SIZE * ap->ExcludedCount);
    *entries = ap->ExcludedCount;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11QueryExcludedMACAddressList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                            ULONG *bytesNeeded)
{
    *bytesWritten = *bytesNeeded = 0;
    if (length < LIST_HEAD) {
        *bytesNeeded = LIST_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG entries = 0, total = 0;
    // The header is written on overflow too. With three addresses and 24 bytes there is room for
    // two, so entries is 0, total 3, 12 bytes are written and 30 needed.
    NDIS_STATUS s = Ap11QueryExcludedMacList(port, buffer + LIST_HEAD, length - LIST_HEAD, &entries, &total);
    header(buffer, static_cast<USHORT>(LIST_HEAD + MAC_SIZE));
    put32(buffer + 4, entries);
    put32(buffer + 8, total);
    *bytesWritten = LIST_HEAD + MAC_SIZE * entries;
    *bytesNeeded = LIST_HEAD + MAC_SIZE * total;
    return s;
}

NDIS_STATUS Ap11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead)
{
    if (!list || length < LIST_HEAD)
        return NDIS_STATUS_INVALID_LENGTH;
    const ULONG count = get32(list + 4);
    // Dividing the room avoids multiplying a count from the request, which could wrap. The first
    // test keeps the copy below inside ExcludedMac.
    if (count > AP_EXCLUDED_MAX || (length - LIST_HEAD) / MAC_SIZE < count)
        return NDIS_STATUS_INVALID_LENGTH;
    MP_AP_PORT *ap = ApPortOf(port);
    // The new list replaces the old one whole; clearing first leaves no old addresses behind a
    // shorter list.
    std::memset(ap->ExcludedMac, 0, sizeof ap->ExcludedMac);
    std::memcpy(ap->ExcludedMac, list + LIST_HEAD, MAC_SIZE * count);
    ap->ExcludedCount = count;
    // Set only when broadcast is the sole entry; next to other addresses it is an ordinary list
    // member.
    ap->ExcludeAll = count == 1 && std::memcmp(ap->ExcludedMac[0], BROADCAST, MAC_SIZE) == 0 ? 1 : 0;
    *bytesRead = LIST_HEAD + MAC_SIZE * count;
    // The list is kept in the port even without a vap, so a query returns it all the same.
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return NDIS_STATUS_SUCCESS;
    wlan_set_acl_policy(vap, 3);
    // The access list matches addresses one by one: excluding everybody
    // (the broadcast entry alone) admits only what the list holds.
    wlan_set_acl_policy(vap, ap->ExcludeAll ? 1 : 2);
    // Every listed address is kept out, not only the broadcast one: an
    // excluded station that is associated leaves.
    for (ULONG i = 0; i < count; ++i) {
        // Listed before the station is sent away, so one that comes straight back already finds
        // its address in the access list.
        wlan_acl_add(vap, ap->ExcludedMac[i]);
        wlan_mlme_disassoc_request(vap, ap->ExcludedMac[i], REASON_EXCLUDED);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Small settings ------------------------------------------------------------------------------------
NDIS_STATUS Ap11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value)
{
    *value = port->AutoConfig;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11SetAutoConfigEnabled(MP_PORT *port, ULONG flags)
{
    // Changes are taken only while the access point is idle.
    if (Ap11State(port) != AP_STATE_IDLE)
        return STATUS_INVALID_DEVICE_STATE;
    port->AutoConfig = flags;
    return NDIS_STATUS_SUCCESS;
}

ULONG Ap11GetTxLinkSpeed(MP_PORT *port)
{
    ULONG r = port->Vap ? wyn_hw_get_bss_node_stat3(port->Vap) : 0;
    // A hardware figure of 0 falls back to the vap's own link speed, divided by 1000: a tx of
    // 54,000,000 is returned as 54,000. Without a vap the answer stays 0.
    if (r == 0 && port->Vap) {
        ULONGLONG rx = 0, tx = 0;
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
        r = static_cast<ULONG>(tx / 1000);
    }
    return r;
}

ULONG Ap11GetRxLinkSpeed(MP_PORT *port)
{
    ULONG r = port->Vap ? wyn_hw_get_bss_node_stat2(port->Vap) : 0;
    // The same fallback as for transmit, using the rx value.
    if (r == 0 && port->Vap) {
        ULONGLONG rx = 0, tx = 0;
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
        r = static_cast<ULONG>(rx / 1000);
    }
    return r;
}

// ---- Scans -------------------------------------------------------------------------------------------------
NDIS_STATUS Ap11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                               ULONG scanFlag, MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return STATUS_INVALID_DEVICE_STATE;
    const auto *req = static_cast<const UCHAR *>(request);
    // A request shorter than its fixed part is treated as absent: the scan then runs on the
    // defaults, with no restriction and no extra elements.
    const bool have = req && length >= SCAN_REQ_DATA;
    ieee80211_scan_params *p = Port11AllocScanRecord(port, SCAN_TAG);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A passive scan of the vap's kind, forced above priority 2.
    wlan_set_default_scan_parameters(vap, p, static_cast<int>(vap->vap_opmode), FALSE, priority > 2 ? TRUE : FALSE,
                                     ieee80211_vap_is_active(vap) ? TRUE : FALSE, (scanFlag & 0xFF) ? TRUE : FALSE,
                                     0, nullptr, 0);
    // The defaults leave an unforced scan no rest between channels, which
    // the scanner refuses: each maximum is at least its minimum and the
    // repeated probe within the shortest dwell, as the other ports' scans
    // have them.
    p->max_rest_time = std::max(p->max_rest_time, p->min_rest_time);
    p->max_dwell_time_active = std::max(p->max_dwell_time_active, p->min_dwell_time_active);
    p->max_dwell_time_passive = std::max(p->max_dwell_time_passive, p->min_dwell_time_passive);
    // Lowered, not raised: with a shortest dwell of 20, a repeat time of 50 becomes 20.
    p->repeat_probe_time = std::min(p->repeat_probe_time, p->min_dwell_time_active);
    // Set before the elements are taken, so the caller can reach the record through params even if
    // that last step fails.
    params->Scan = p;
    // The scan's id is known before its first event (the AMP port fills
    // as an AP does, but has no AP part and never scans here).
    if (port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_WFD_GO ||
        port->PortType == MP_PORT_TYPE_P2P_GO)
        params->ScanIdFull = &ApPortOf(port)->ScanIdFull;
    if (have && get32(req + SCAN_REQ_RESTRICTED))
        p->restricted_scan = 1;
    return have ? Port11TakeScanIes(port, p, req, length, get32(req + SCAN_REQ_IE_OFFSET),
                                    get32(req + SCAN_REQ_IE_LENGTH), SCAN_TAG)
                : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11ScanRequest(MP_PORT *port, ULONG requestId, PVOID request, ULONG length)
{
    MP_AP_PORT *ap = ApPortOf(port);
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    NdisAcquireSpinLock(&ap->ScanLock);
    // One scan per port at a time: ScanInProgress is tested and set under the same lock, so of two
    // concurrent requests only one gets through.
    if (ap->ScanInProgress) {
        NdisReleaseSpinLock(&ap->ScanLock);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    // Marked before the start: its events may come before the start returns.
    ap->ScanInProgress = 1;
    // Kept for the confirmation: scan_complete hands the same value back to the OS.
    ap->ScanRequestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(requestId));
    ap->ScanIdFull = 0;
    // Released before the start because Ap11ScanEventHandler takes this lock, and a spin lock
    // cannot be taken twice by the same thread.
    NdisReleaseSpinLock(&ap->ScanLock);
    const NDIS_STATUS s = Port11StartScan(port, request, length, AP_SCAN_PRIORITY, nullptr, 0);
    // A scan that did not start must not block the next one, so the marks are taken back. The
    // failure is reported by the return value, without a scan confirmation from here.
    if (s != NDIS_STATUS_SUCCESS) {
        NdisAcquireSpinLock(&ap->ScanLock);
        ap->ScanInProgress = 0;
        ap->ScanRequestId = nullptr;
        ap->ScanIdFull = 0;
        NdisReleaseSpinLock(&ap->ScanLock);
    }
    return s;
}

// The slot is the port's own field, not a copy: an id written through it is seen by the port, and
// scan_complete resets it to 0.
void Ap11GetScanRequestor(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot)
{
    *requester = port->ScanRequestorId;
    *scanIdSlot = &port->ScanId;
}

void Ap11ScanEventHandler(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    if (!port || !ev)
        return;
    // Leaves before ApPortOf is applied to a port of another type.
    if (port->PortType != MP_PORT_TYPE_EXTAP && port->PortType != MP_PORT_TYPE_P2P_GO)
        return;
    MP_AP_PORT *ap = ApPortOf(port);
    NdisAcquireSpinLock(&ap->ScanLock);
    // Other scans may deliver events here too. Only one whose id equals that of this port's
    // running request may change the bookkeeping.
    const bool mine = ap->ScanInProgress && ev->scan_id == ap->ScanIdFull;
    NdisReleaseSpinLock(&ap->ScanLock);
    if (!mine)
        return;
    // Begin and end calls must balance. Events 0, 10, 4, 1 give begin, end, begin, end; for 0, 10,
    // 1 the preemption has already ended the operation, and scan_complete sees its flag and does
    // not end it again.
    switch (ev->type) {
    case 0:
    case 4:
        NdisAcquireSpinLock(&ap->ScanLock);
        // Clearing the preempted flag makes scan_complete responsible again for ending the
        // exclusive operation begun below.
        ap->ScanFlags = (ap->ScanFlags | AP_SCAN_RUNNING) & ~AP_SCAN_PREEMPTED;
        NdisReleaseSpinLock(&ap->ScanLock);
        MpBeginExclusiveOperation(port->Adapter, 0);
        break;
    case 1:
    case 9: scan_complete(port, ev->reason); break;
    case 10:
        NdisAcquireSpinLock(&ap->ScanLock);
        ap->ScanFlags |= AP_SCAN_PREEMPTED;
        NdisReleaseSpinLock(&ap->ScanLock);
        MpEndExclusiveOperation(port->Adapter);
        break;
    default: break;
    }
}

// ---- Extensible-AP attributes -------------------------------------------------------------------
namespace {
constexpr ULONG EXTAP_ATTRIBUTES_SIZE = 56;
constexpr ULONG AP_PAIR_SIZE = 8;
constexpr ULONG ATTR_TAG = POOL_TAG("WynM");
// {authentication algorithm, cipher}: open with none, PSK with TKIP, PSK with CCMP.
constexpr ULONG AP_PAIRS[][2] = {{1, 0}, {7, 2}, {7, 4}};
// Taken from the table, so a pair added there also enlarges the lists and the allocation in
// Ap11BuildAttributes.
constexpr ULONG AP_PAIR_COUNT = sizeof AP_PAIRS / sizeof AP_PAIRS[0];

// The pairs the soft AP offers, unicast and multicast alike; needed is set
// even when the list is too short for them.
NDIS_STATUS ap_supported_pairs(UCHAR *list, ULONG capacity, ULONG *needed)
{
    *needed = AP_PAIR_COUNT;
    // Lets a caller ask for the count with a null list and capacity 0: the list is not touched on
    // this path.
    if (capacity < AP_PAIR_COUNT)
        return NDIS_STATUS_INVALID_LENGTH;
    for (ULONG i = 0; i < AP_PAIR_COUNT; ++i) {
        put32(list + AP_PAIR_SIZE * i, AP_PAIRS[i][0]);
        put32(list + AP_PAIR_SIZE * i + 4, AP_PAIRS[i][1]);
    }
    return NDIS_STATUS_SUCCESS;
}
} // namespace

// DOT11_EXTAP_ATTRIBUTES with its unicast and multicast pair lists right
// behind it. The record's list slots are 32 bits wide, too narrow for a
// pointer here, so they carry each list's offset from the record.
NDIS_STATUS Ap11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    // Cleared first, so after any failure the caller finds null and Ap11FreeAttributes has nothing
    // to release.
    attributes->ExtAPAttributes = nullptr;
    ULONG count = 0;
    (void)ap_supported_pairs(nullptr, 0, &count);
    // Keeps the size computed below within 32 bits, for two lists of count pairs each.
    if (count > (0xFFFFFFFFu - EXTAP_ATTRIBUTES_SIZE) / (2 * AP_PAIR_SIZE))
        return NDIS_STATUS_INVALID_DATA;
    const ULONG listBytes = AP_PAIR_SIZE * count;
    // Three pairs make 24 bytes per list, so the block is 56 + 2 * 24 = 104 bytes.
    const ULONG size = EXTAP_ATTRIBUTES_SIZE + 2 * listBytes;
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, size, ATTR_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, size);
    // Handed over before it is filled, so the error path in the loop can release it through
    // Ap11FreeAttributes.
    attributes->ExtAPAttributes = r;
    r[0] = 0x80; // header: type, revision 1, size 56
    r[1] = 1;
    // The low byte of the 16-bit size; the high byte at r[3] is already zero from the memset.
    r[2] = EXTAP_ATTRIBUTES_SIZE;
    put32(r + 4, 4);   // scan SSID list size
    put32(r + 8, 1);   // desired SSID list supported
    put32(r + 12, 4);  // desired SSID list size
    put32(r + 16, 128); // association table size
    put32(r + 20, wyn_hw_max_keys(adapter->HwDevice));
    put32(r + 24, adapter->HwDevice && wyn_hw_has_cipher0(adapter->HwDevice) ? 13 : 0);
    // No strictly ordered service class, no country strings.
    for (ULONG k = 0; k < 2; ++k) {
        // The unicast list starts at 56 and the multicast list at 80.
        const ULONG at = EXTAP_ATTRIBUTES_SIZE + k * listBytes;
        ULONG got = 0;
        NDIS_STATUS s = ap_supported_pairs(r + at, count, &got);
        if (s != NDIS_STATUS_SUCCESS) {
            Ap11FreeAttributes(adapter, attributes);
            return s;
        }
        // Count and offset of list k: bytes 40 and 44 for the first, 48 and 52 for the second,
        // which ends exactly at the 56 bytes of the record.
        put32(r + 40 + 8 * k, got);
        put32(r + 44 + 8 * k, at);
    }
    // Announced last, so the extensible-AP mode is never offered without its attributes.
    attributes->OpModeCapability |= DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    return NDIS_STATUS_SUCCESS;
}

void Ap11FreeAttributes(MP_ADAPTER *, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    // May be called when nothing was built, or twice: the pointer is tested here and cleared after
    // the release.
    if (attributes->ExtAPAttributes)
        qfw_os_mem_free_tracked(attributes->ExtAPAttributes);
    attributes->ExtAPAttributes = nullptr;
}
