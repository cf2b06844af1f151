// The client extensions' roaming: the roam reason the roam report carries,
// the companion's neighbour list and roam parameters, the candidate filter,
// voice-call roaming, keep-alive null frames, the channel list and the hook
// table the port registers on its vap.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Collects what the client extensions know about roaming and turns it into roam requests and
// candidate verdicts. A neighbour record handed in from above is copied into StaCcxContext, and
// the candidate filter reads it back when scan entries are weighed. The hooks on the vap bring in
// roam triggers, voice traffic and null frames; voice silence seen by a timer ends in
// StaCcxVoiceRoam. Each roam path stores roamReason before it starts the check or StaPerformRoam,
// which reads it. roamLock guards the stored record, the connection lock guards the current entry
// and the roam flags, and the init calls must come before any use of that lock or the timers.
constexpr ULONG kTagS = POOL_TAG("RtlS");
constexpr ULONG kNeighbourHeader = 8;     // total length, entry count
constexpr ULONG kNeighbourOffsetAt = 24;  // offset P of the roam parameters
constexpr ULONG kRoamParamsSize = 6;      // bytes 0, 3 and 5 are read
constexpr ULONG kVoiceTimerMs = 10;
constexpr ULONG kCancelStepMs = 4;
constexpr ULONG kCancelLimitMs = 5000;

Sta11Port *sta(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
MP_PORT *as_port(PVOID p) { return static_cast<MP_PORT *>(p); }
// The uptime is cut to 32 bits, so elapsed times are taken as ULONG differences, which survive the
// wrap: 5 - 0xFFFFFFFB gives 10.
ULONG now32() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

// The byte copy lets a field be read from a record at whatever alignment the caller's buffer has.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

bool tspec_admitted(MP_PORT *port) { return port && port->Vap && wlan_get_tspec_state(port->Vap); }

// The stored list's roam parameters, or null when it has none or they do
// not lie inside the record. Under roamLock.
const UCHAR *roam_params(const StaCcxContext *c)
{
    // The offset field occupies bytes 24 to 27, so a list shorter than 28 bytes has no field to
    // read.
    if (!c->neighbourList || c->neighbourListLength < kNeighbourOffsetAt + 4)
        return nullptr;
    const ULONG p = rd32(c->neighbourList + kNeighbourOffsetAt);
    // P counts from the end of the 8-byte header. With P = 30 the parameters start at byte 38 and
    // the list needs at least 44 bytes. P is compared with the length first, because the
    // subtraction would wrap otherwise.
    if (p == 0 || p > c->neighbourListLength || c->neighbourListLength - p < kNeighbourHeader + kRoamParamsSize)
        return nullptr;
    return c->neighbourList + kNeighbourHeader + p;
}

// Other flag bits stay as they are. The time is written with the mark because
// StaClearStaleBadApCallback drops a mark without a time at once and a timed one after 6000 ms.
void mark_bad(ieee80211_scan_entry *se)
{
    if (!se)
        return;
    wlan_scan_entry_set_bad_ap_flags(se, wlan_scan_entry_bad_ap_flags(se) | 1);
    wlan_scan_entry_set_bad_ap_time(se, OS_GET_UPTIME_MS());
}

// OIDs 0xFFF00005 and 0xFFF00006: the length rules of both.
NDIS_STATUS check_record(PVOID buffer, ULONG length, ULONG *bytesNeeded)
{
    if (!buffer || length < 4)
        return NDIS_STATUS_INVALID_LENGTH;
    const ULONG total = rd32(static_cast<const UCHAR *>(buffer));
    // A record that claims 40 bytes in a 32-byte buffer is refused with 40 needed, and one that
    // claims 3 is refused with 8 needed. A buffer longer than its record passes; callers then use
    // the record's own total.
    if (total < kNeighbourHeader || length < total) {
        if (bytesNeeded)
            *bytesNeeded = total < kNeighbourHeader ? kNeighbourHeader : total;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return NDIS_STATUS_SUCCESS;
}

void voice_timer_cb(PVOID, PVOID arg, PVOID, PVOID) { StaCcxVoiceTimer(as_port(arg)); }
void keepalive_timer_cb(PVOID, PVOID arg, PVOID, PVOID) { StaCcxKeepAliveTimer(as_port(arg)); }

void hook_ts_elem(PVOID port, ULONG tsid, ULONG rate, UCHAR *out, UCHAR *outLength)
{
    StaCcxBuildTsRateElement(as_port(port), static_cast<UCHAR>(tsid), rate, out, outLength);
}
int hook_mfp(PVOID port) { return StaCcxIsIhvCipherActive(as_port(port)); }

// The position in the table selects the hook, and the casts to PVOID drop the signatures, so
// neither the order nor a parameter list can change without its caller changing too.
const ieee80211_tsp_handler_table g_ccx_hooks = {{
    reinterpret_cast<PVOID>(StaCcxRoamTrigger),
    reinterpret_cast<PVOID>(StaCcxResetVoiceState),
    reinterpret_cast<PVOID>(hook_ts_elem),
    reinterpret_cast<PVOID>(hook_mfp),
    reinterpret_cast<PVOID>(StaCcxCandidateFilter),
    reinterpret_cast<PVOID>(StaCcxVoiceTraffic),
    reinterpret_cast<PVOID>(StaCcxVoiceTxGate),
    reinterpret_cast<PVOID>(StaCcxNullDataSent),
    reinterpret_cast<PVOID>(StaCcxHooksEnabled),
}};

} // namespace

// ---- Roaming -----------------------------------------------------------------------------------------
NDIS_STATUS StaCcxRoamInit(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    // A port without a context counts as success, so a port that has no extensions does not fail
    // its setup here.
    if (!c)
        return NDIS_STATUS_SUCCESS;
    c->neighbourList = nullptr;
    c->neighbourListLength = 0;
    c->roamReason = 0;
    c->roamRequestPending = 0;
    NdisAllocateSpinLock(&c->roamLock);
    return NDIS_STATUS_SUCCESS;
}

void StaCcxRoamCleanup(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return;
    NdisAcquireSpinLock(&c->roamLock);
    // The list leaves the context under the lock and is freed after it, so a reader inside
    // roamLock finds either the whole list or none.
    UCHAR *list = c->neighbourList;
    c->neighbourList = nullptr;
    c->neighbourListLength = 0;
    __atomic_store_n(&c->roamReason, 0, __ATOMIC_RELAXED);
    c->roamRequestPending = 0;
    NdisReleaseSpinLock(&c->roamLock);
    if (list)
        qfw_os_mem_free_tracked(list);
}

// Only the low 16 bits decide. Reason 4 becomes the beacon loss value 12, 33 and 37 become the
// voice value, while 0, 10 and 36 fall through to STA_CCX_ROAM_OTHER.
ULONG StaCcxMapRoamReason(ULONG reason)
{
    const USHORT r = static_cast<USHORT>(reason);
    if (r >= 1 && r <= 9)
        return STA_CCX_ROAM_BEACON_LOSS;
    if (r == 14)
        return STA_CCX_ROAM_REASON14;
    if ((r >= 32 && r <= 35) || r == 37 || r == 39 || r == 45)
        return STA_CCX_ROAM_VOICE;
    return STA_CCX_ROAM_OTHER;
}

// The reason is set on the receive path and by the roam decisions and read
// on the caller's thread: one atomic word.
void StaCcxSetRoamReason(MP_PORT *port, ULONG reason)
{
    if (StaCcxContext *c = StaCcxGetContext(port))
        __atomic_store_n(&c->roamReason, reason, __ATOMIC_RELAXED);
}

ULONG StaCcxGetRoamReason(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c ? __atomic_load_n(&c->roamReason, __ATOMIC_RELAXED) : 0;
}

NDIS_STATUS StaCcxStoreNeighbourList(MP_PORT *port, const UCHAR *record, ULONG length)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !record || length < kNeighbourHeader)
        return STATUS_UNSUCCESSFUL;
    // The copy is allocated and filled before the lock is taken, which keeps the time under the
    // spin lock down to a pointer swap.
    auto *copy = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, kTagS, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (copy)
        std::memcpy(copy, record, length);
    NdisAcquireSpinLock(&c->roamLock);
    UCHAR *old = c->neighbourList;
    // The swap is done even when the allocation failed: the old list goes, the length becomes 0
    // and the caller gets STATUS_UNSUCCESSFUL.
    c->neighbourList = copy;
    c->neighbourListLength = copy ? length : 0;
    NdisReleaseSpinLock(&c->roamLock);
    if (old)
        qfw_os_mem_free_tracked(old);
    return copy ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS StaCcxSetNeighbourList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    const NDIS_STATUS s = check_record(buffer, length, bytesNeeded);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const ULONG total = rd32(static_cast<const UCHAR *>(buffer));
    if (bytesRead)
        *bytesRead = total;
    // The record's total is passed on, not the buffer length, so trailing bytes of a larger buffer
    // are not stored.
    return StaCcxStoreNeighbourList(port, static_cast<const UCHAR *>(buffer), total);
}

NDIS_STATUS StaCcxSetNeighbourListAndRoam(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                          ULONG *bytesNeeded)
{
    const NDIS_STATUS s = check_record(buffer, length, bytesNeeded);
    // A refused buffer asks for nothing: no roam on its account.
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const ULONG total = rd32(static_cast<const UCHAR *>(buffer));
    if (bytesRead)
        *bytesRead = total;
    // The result of the store is kept for the return value; the roam below is started whether or
    // not the list could be stored.
    const NDIS_STATUS stored = StaCcxStoreNeighbourList(port, static_cast<const UCHAR *>(buffer), total);
    StaLockConnection(port);
    // With this flag and an associated port StaPerformRoam treats the link as lost: it leaves the
    // current AP even when no candidate is found.
    sta(port)->Scan.RoamForLinkLoss = 1;
    StaUnlockConnection(port);
    StaCcxSetRoamReason(port, STA_CCX_ROAM_SERVICE);
    StaPerformRoam(port, 0);
    return stored;
}

ULONG StaCcxNeighbourCount(MP_PORT *port)
{
    StaCcxContext *c = port ? StaCcxGetContext(port) : nullptr;
    if (!c)
        return 0;
    NdisAcquireSpinLock(&c->roamLock);
    const ULONG n = c->neighbourList && c->neighbourListLength >= kNeighbourHeader ? rd32(c->neighbourList + 4) : 0;
    NdisReleaseSpinLock(&c->roamLock);
    return n;
}

// StaPerformRoam asks this to pick the age rule of its candidate list. It takes the adapter's
// option, the association elements and at least one stored neighbour to answer 1.
UCHAR StaCcxRoamListReady(MP_PORT *port)
{
    if (!port || !port->Adapter || !port->Adapter->CcxNeighbourRoaming)
        return 0;
    return StaCcxHasAssocElements(port) && StaCcxNeighbourCount(port) >= 1 ? 1 : 0;
}

UCHAR StaCcxTakeRoamRequest(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return 0;
    // Reading clears the request that StaCcxRoamTrigger left, so a further call answers 0 until
    // the next trigger.
    const UCHAR r = c->roamRequestPending;
    c->roamRequestPending = 0;
    return r;
}

void StaCcxRoamTrigger(PVOID p, ULONG reason)
{
    MP_PORT *port = as_port(p);
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return;
    __atomic_store_n(&c->roamReason, StaCcxMapRoamReason(reason), __ATOMIC_RELAXED);
    StaLockConnection(port);
    mark_bad(sta(port)->currentBssEntry);
    // When no connection is wanted, the reason and the mark on the current entry stay, but no
    // request is left and no check is started.
    if (sta(port)->connectionState >= STA_CONN_CONNECTING) {
        c->roamRequestPending = 1;
        StaKickScanRoamCheck(port); // the form for a caller holding the connection lock
    }
    StaUnlockConnection(port);
}

// An entry is refused only when its element is present, long enough and has bit 0x02 clear in byte
// 6: 0x01 there is refused, 0x03 passes, and so does an AP without the element. The element is
// read under the entry lock that also covers the pointer's fetch.
UCHAR StaCcxAssocModeRejects(MP_PORT *port, ieee80211_scan_entry *entry)
{
    if (!StaCcxAssocModeFlag(port) || !entry)
        return 0;
    wlan_scan_entry_lock(entry);
    const UCHAR *ie = wlan_scan_entry_ccx_ie(entry);
    // Byte 6 counted from the element ID lies inside an element of length 5 or more.
    const bool refused = ie && ie[1] >= 5 && !(ie[6] & 0x02);
    wlan_scan_entry_unlock(entry);
    return refused ? 1 : 0;
}

UCHAR StaCcxNeighbourTest(MP_PORT *port, ieee80211_scan_entry *entry, ULONG currentRssi)
{
    StaCcxContext *c = StaCcxGetContext(port);
    ieee80211_scan_entry *cur = sta(port)->currentBssEntry;
    // With nothing to compare against, or when the candidate is the current AP itself, the
    // neighbour rules do not apply and the entry passes.
    if (!c || !entry || !cur || entry == cur)
        return 1;
    const LONG r = wlan_scan_entry_rssi(entry);
    const LONG nf = c->rm.nfBase;
    // The scan entry's value is relative to the noise floor. Without a measured base -96 stands
    // in, so a value of 30 becomes -66 dBm.
    const LONG dbm = r + (nf ? nf : -96);
    const ULONG bi = wlan_scan_entry_beacon_interval(entry);
    UCHAR ok = 1;
    NdisAcquireSpinLock(&c->roamLock);
    // Without a stored list or usable parameters the result stays 1, so a missing record restricts
    // nothing.
    if (const UCHAR *p = roam_params(c)) {
        // The byte is signed: 0xBA is read as -70 dBm.
        const LONG minRssi = static_cast<CHAR>(p[0]);
        const LONG hysteresis = p[3];
        const ULONG maxInterval = p[5];
        // Take a minimum of -70, a hysteresis of 5 and an interval byte of 2. A candidate with
        // value 30 (-66 dBm) passes if its beacon interval is at most 200 and currentRssi is at
        // most 20; a lead of exactly 2 * 5 is enough.
        if (dbm < minRssi)
            ok = 0;
        else if (bi > maxInterval * 100)
            ok = 0;
        else if (r - static_cast<LONG>(currentRssi) < 2 * hysteresis)
            ok = 0;
    }
    NdisReleaseSpinLock(&c->roamLock);
    return ok;
}

// The first test gives the entry lock back before the second takes roamLock, so the two locks do
// not nest.
int StaCcxCandidateFilter(PVOID p, ieee80211_scan_entry *entry, ULONG currentRssi)
{
    MP_PORT *port = as_port(p);
    if (StaCcxAssocModeRejects(port, entry))
        return 0;
    return StaCcxNeighbourTest(port, entry, currentRssi) ? 1 : 0;
}

// ---- Voice-call roaming -----------------------------------------------------------------------------
NDIS_STATUS StaCcxVoiceInit(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    // A timer that cannot be made is not reported as an error. voiceTimerReady then stays 0, and
    // the places that start or cancel the timer skip it.
    if (c && port->Adapter && MpTimerInitForPort(port->Adapter, &c->voiceTimer, voice_timer_cb, port) == 0)
        c->voiceTimerReady = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxVoiceCleanup(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !c->voiceTimerReady)
        return;
    // The ready mark falls first so that traffic seen from here on does not start the timer again.
    // The wait then lets a callback that is already running finish with the context.
    c->voiceTimerReady = 0;
    OS_TIMER_CANCEL(&c->voiceTimer);
    MpTimerWaitForCallback(&c->voiceTimer);
}

void StaCcxVoiceTraffic(PVOID p, ULONG kind, ULONG tid)
{
    MP_PORT *port = as_port(p);
    StaCcxContext *c = StaCcxGetContext(port);
    // Only an admitted call on tid 6 or above is tracked; lower tids carry no voice.
    if (!c || !tspec_admitted(port) || static_cast<USHORT>(tid) <= 5)
        return;
    const ULONG now = now32();
    if (kind == 0) {
        c->lastVoiceRx = now;
    } else if (kind == 1) {
        if (c->voiceTxCount < 1)
            c->firstVoiceTx = now;
        // The count stops at 15; the tests on it only ask whether more than one frame was sent.
        c->voiceTxCount = c->voiceTxCount + 1 > 15 ? 15 : c->voiceTxCount + 1;
        // The gap is measured to the previous frame, so lastVoiceTx is updated afterwards. Frames
        // at 100 and 120 ms start the timer on the second one; frames at 100 and 105 ms do not.
        if (c->voiceTxCount > 1 && now - c->lastVoiceTx > 9 && c->voiceTimerReady)
            OS_TIMER_START(&c->voiceTimer, kVoiceTimerMs);
        c->lastVoiceTx = now;
    } else if (kind == 2) {
        c->firstVoiceTx = now;
        c->voiceTxCount = 0;
    }
}

int StaCcxVoiceTxGate(PVOID p, ULONG tid)
{
    MP_PORT *port = as_port(p);
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || tid < 6 || !tspec_admitted(port))
        return 1;
    const ULONG now = now32();
    const ULONG since = now - c->firstVoiceTx;
    // The answer is 0 from 31 to 389 ms after firstVoiceTx. With the first frame at 1000, the last
    // at 1020 and a count of 3, a call at 1050 gets 0 and one at 1390 gets 1 again.
    if (c->firstVoiceTx && c->firstVoiceTx < c->lastVoiceTx && since > 30 && since < 390 && c->voiceTxCount > 1)
        return 0;
    return 1;
}

void StaCcxNullDataSent(PVOID p, ULONG pmBit)
{
    MP_PORT *port = as_port(p);
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !tspec_admitted(port) || !c->lastVoiceRx || !c->firstVoiceTx)
        return;
    const ULONG now = now32();
    c->nullDataPmBit = pmBit;
    // Both stamps restart at the null frame, so the silence that StaCcxVoiceTimer measures counts
    // from here. The stored bit matters there too, since that timer roams only when it is 0.
    c->firstVoiceTx = now;
    c->lastVoiceRx = now;
}

void StaCcxResetVoiceState(PVOID p, ULONG admitted)
{
    StaCcxContext *c = StaCcxGetContext(as_port(p));
    if (!c)
        return;
    c->voiceTxCount = 0;
    c->lastVoiceRx = 0;
    c->firstVoiceTx = 0;
    // The roam flag outlives a reset for an admitted call and falls only when the call is no
    // longer admitted.
    if (!admitted)
        c->voiceRoamFlag = 0;
}

void StaCcxVoiceTimer(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || sta(port)->associationState != STA_ASSOC_ASSOCIATED)
        return;
    // A roam needs more than 30 ms without received voice after at least two sent frames: last
    // receipt at 1000 and a timer at 1031 is enough.
    if (tspec_admitted(port) && c->lastVoiceRx && c->nullDataPmBit == 0 && now32() - c->lastVoiceRx > 30 &&
        c->voiceTxCount > 1) {
        // The call's marks are cleared before the roam, so the send gate opens and a later timer
        // run does not start a second roam from the same silence.
        c->voiceTxCount = 0;
        c->lastVoiceRx = 0;
        c->firstVoiceTx = 0;
        c->voiceRoamFlag = 1;
        StaCcxVoiceRoam(port);
    }
}

void StaCcxVoiceRoam(MP_PORT *port)
{
    StaCcxSetRoamReason(port, StaCcxMapRoamReason(32));
    StaLockConnection(port);
    mark_bad(sta(port)->currentBssEntry);
    sta(port)->Scan.RoamRequired = 1;
    // The flags choose the way under one hold of the lock. StaPerformRoam without force refuses
    // while the check or an OS scan is marked, so those are stopped or cancelled instead of
    // calling it.
    const ULONG flags = sta(port)->Scan.ScanFlags.load();
    StaUnlockConnection(port);
    if (flags & STA_SCAN_CHECK_WANTED)
        StaCcxStopScanRoamCheck(port, 0);
    else if ((flags & STA_SCAN_OS_SERVED) && port->Vap)
        wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, 0);
    else
        StaPerformRoam(port, 0);
}

UCHAR StaCcxVoiceRoamPending(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return 0;
    if (c->voiceRoamFlag)
        return 1;
    return tspec_admitted(port) && c->firstVoiceTx && c->lastVoiceRx ? 1 : 0;
}

void StaCcxStopScanRoamCheck(MP_PORT *port, ULONG mode)
{
    STA_SCAN_BLOCK *b = &sta(port)->Scan;
    StaLockConnection(port);
    b->ScanFlags |= STA_SCAN_CHECK_STOPPED;
    // A timer cancelled before it fired means the check has not begun, so its flags can be dropped
    // here. Otherwise the check may be running, and its scans are cancelled after the unlock,
    // because that call sleeps.
    if (b->TimerReady && OS_TIMER_CANCEL(&b->ScanRoamTimer))
        b->ScanFlags &= ~(STA_SCAN_CHECK_WANTED | STA_SCAN_TIMER_ARMED);
    const bool running = (b->ScanFlags.load() & STA_SCAN_CHECK_WANTED) != 0;
    StaUnlockConnection(port);
    if (running)
        StaCcxCancelCheckScans(port, mode);
}

NTSTATUS StaCcxCancelCheckScans(MP_PORT *port, ULONG mode)
{
    STA_SCAN_BLOCK *b = &sta(port)->Scan;
    // Bounded on the platform clock and paced: the scan's end comes on
    // other threads, which need the processor meanwhile.
    const ULONGLONG start = OS_GET_UPTIME_MS();
    // The cancel is repeated in each round, which also reaches a scan started since the last one.
    // The flag is tested before the clock, so a check that ends late still counts as success. The
    // sleep means that no spin lock may be held by the caller.
    for (;;) {
        if (port->Vap)
            wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, mode);
        if (!(b->ScanFlags.load() & STA_SCAN_CHECK_WANTED))
            return STATUS_SUCCESS;
        if (OS_GET_UPTIME_MS() - start > kCancelLimitMs) {
            DbgPrint("StaCcxCancelCheckScans: the check's scan still runs after %u ms\n", kCancelLimitMs);
            return STATUS_TIMEOUT;
        }
        NdisMSleep(kCancelStepMs * 1000);
    }
}

// ---- Keep-alive and channels -----------------------------------------------------------------------
NDIS_STATUS StaCcxKeepAliveInit(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (c && port->Adapter && MpTimerInitForPort(port->Adapter, &c->keepAliveTimer, keepalive_timer_cb, port) == 0)
        c->keepAliveTimerReady = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxKeepAliveCleanup(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !c->keepAliveTimerReady)
        return;
    // StaCcxKeepAliveTimer re-arms itself while this mark is set, so the mark has to fall before
    // the cancel and the wait.
    c->keepAliveTimerReady = 0;
    OS_TIMER_CANCEL(&c->keepAliveTimer);
    MpTimerWaitForCallback(&c->keepAliveTimer);
}

NDIS_STATUS StaCcxSetKeepAlive(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    if (!buffer || length == 0) {
        if (bytesNeeded)
            *bytesNeeded = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (StaCcxContext *c = StaCcxGetContext(port)) {
        c->keepAlivePeriod = *static_cast<UCHAR *>(buffer);
        // The period is one byte in seconds: 30 arms the timer for 30000 ms. A 0 fires once, and
        // the callback returns without arming it again.
        if (c->keepAliveTimerReady)
            OS_TIMER_START(&c->keepAliveTimer, ULONG(c->keepAlivePeriod) * 1000);
    }
    if (bytesRead)
        *bytesRead = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxKeepAliveTimer(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || sta(port)->associationState != STA_ASSOC_ASSOCIATED || c->keepAlivePeriod == 0)
        return;
    // Re-arming comes before the scan test, so a null frame skipped during a scan does not end the
    // series.
    if (c->keepAliveTimerReady)
        OS_TIMER_START(&c->keepAliveTimer, ULONG(c->keepAlivePeriod) * 1000);
    ieee80211vap *vap = port->Vap;
    if (!vap || wlan_scan_in_progress(vap))
        return;
    // The node reference is held across the send and given back after it.
    if (ieee80211_node *ni = ieee80211_ref_bss_node(vap)) {
        ieee80211_send_nulldata(ni, 0);
        ieee80211_free_node(ni);
    }
}

NDIS_STATUS StaCcxGetChannelList(MP_PORT *port, PVOID buffer, ULONG length)
{
    if (!buffer || length < 2)
        return NDIS_STATUS_INVALID_LENGTH;
    auto *out = static_cast<UCHAR *>(buffer);
    std::memset(out, 0, length);
    // The first two bytes hold the count, low byte first, and each further byte one channel
    // number. A 10-byte buffer has room for 8 channels.
    const ULONG room = length - 2;
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    auto **chans = static_cast<ieee80211_channel **>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, (room ? room : 1) * sizeof(ieee80211_channel *), kTagS, NormalPoolPriority,
        __FILE__, __LINE__, 0));
    if (!chans)
        return STATUS_INSUFFICIENT_RESOURCES;
    const int n = wlan_get_channel_list(wlan_get_device(port->Vap), wlan_get_desired_phymode(port->Vap), chans, room);
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // A negative count is handled like one beyond the room: the buffer stays all zero and the
    // caller gets an overflow status.
    if (n < 0 || static_cast<ULONG>(n) > room) {
        s = STATUS_BUFFER_OVERFLOW;
    } else {
        for (int i = 0; i < n; ++i)
            out[2 + i] = static_cast<UCHAR>(wlan_channel_ieee(chans[i]));
        out[0] = static_cast<UCHAR>(n);
        out[1] = static_cast<UCHAR>(n >> 8);
    }
    qfw_os_mem_free_tracked(chans);
    return s;
}

// ---- Hook table --------------------------------------------------------------------------------------
const ieee80211_tsp_handler_table *StaCcxHookTable() { return &g_ccx_hooks; }

int StaCcxHooksEnabled(PVOID port)
{
    StaCcxContext *c = StaCcxGetContext(as_port(port));
    return StaCcxOn(c) ? 1 : 0;
}

// The hold lasts while both a sent and a received voice stamp are set; clearing them in
// StaCcxResetVoiceState or StaCcxVoiceTimer ends it.
BOOLEAN StaCcxIsSendHold(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c && c->firstVoiceTx && c->lastVoiceRx ? TRUE : FALSE;
}
