// The station port's scan front end: OS scan requests, the scan parameters
// of the port's scans, the scanner's events for them and what a finished
// scan leads to (SCAN_CONFIRM, 20/40 report, PMKID candidates, country).
#include "os/win_nwf/extsta/Sta_scan.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG SCAN_TAG = POOL_TAG("RtlS");

// DOT11_SCAN_REQUEST_V2: fixed part and the data area the offsets count from.
constexpr ULONG REQ_SCAN_TYPE = 12;
constexpr ULONG REQ_RESTRICTED = 16;
constexpr ULONG REQ_SSID_OFFSET = 20;
constexpr ULONG REQ_SSID_COUNT = 24;
constexpr ULONG REQ_PHY_OFFSET = 40;
constexpr ULONG REQ_IE_OFFSET = 48;
constexpr ULONG REQ_IE_LENGTH = 52;
constexpr ULONG REQ_DATA = 56;
// Each SSID entry is a 4-byte length followed by the name; 36 bytes leave 32 for the name itself.
constexpr ULONG SSID_ENTRY = 36;

// The top bit is a modifier on top of the scan type, so the type has to be compared after masking
// it off: 0x80000003 is type 3, forced.
constexpr ULONG SCAN_TYPE_FORCED = 0x80000000;
constexpr ULONG SCAN_TYPE_VENDOR = 0x04000000;
constexpr ULONG AUTH_RSNA = 6;
// Milliseconds added to the time since the last full scan when an entry's age is judged, and also
// the cap on that time where a candidate list is built or searched.
constexpr ULONG AGE_SLACK_MS = 75000;
constexpr ULONG PMKID_PERIOD_MS = 120000;

// The request is a byte buffer with no alignment promise, hence the copy instead of a cast. The
// caller must already have checked that 4 bytes are readable at p.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// The cast holds only while the MP_PORT sits at the very start of MP_STA_PORT. Moving it would
// break the access to the scan block, the connection states and the ad hoc block alike.
MP_STA_PORT *sta_of(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
STA_SCAN_BLOCK *blk(MP_PORT *port) { return &sta_of(port)->Scan; }
// Falls back to the vap's device while the port has no Ic of its own. The result is null when the
// port has neither, so callers test it.
ieee80211com *ic_of(MP_PORT *port) { return port->Ic ? port->Ic : port->Vap ? wlan_get_device(port->Vap) : nullptr; }
ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }

ULONG connect_state(MP_PORT *port) { return sta_of(port)->connectionState; }
ULONG assoc_state(MP_PORT *port) { return sta_of(port)->associationState; }
bool associated(MP_PORT *port) { return assoc_state(port) == STA_CONNECTION_STATE_CONNECTED; }
// The ad hoc network's state word; a snapshot is enough to refuse a scan.
ULONG adhoc_state(MP_PORT *port) { return __atomic_load_n(&sta_of(port)->AdHoc.adhocState, __ATOMIC_RELAXED); }

// Both hooks are optional; a device without them, or a port without a device, simply shows
// nothing.
void scan_led(MP_PORT *port, bool on)
{
    ieee80211com *ic = ic_of(port);
    if (!ic)
        return;
    if (on && ic->ic_led_scan_start)
        ic->ic_led_scan_start(ic);
    if (!on && ic->ic_led_scan_end)
        ic->ic_led_scan_end(ic);
}

// What the SCAN_CONFIRM says about a scan that ended with reason; a scan
// that never ran was taken out of the queue.
NDIS_STATUS confirm_status(bool ran, bool cancelled, ULONG reason)
{
    // The order of the tests matters: a scan that never started is reported as aborted even if its
    // reason is RUN_FAILED, and a cancelled one likewise.
    if (!ran || cancelled || reason == IEEE80211_REASON_CANCELLED || reason == IEEE80211_REASON_PREEMPTED ||
        reason == IEEE80211_REASON_INTERNAL_STOP)
        return NDIS_STATUS_REQUEST_ABORTED;
    if (reason == IEEE80211_REASON_RUN_FAILED)
        return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

// The request id travels in a pointer-sized argument as a plain number; it is not an address and
// must not be dereferenced.
void indicate(MP_PORT *port, NDIS_STATUS code, ULONG requestId, PVOID buffer, ULONG length)
{
    StaIndicateStatus(port, code, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(requestId)), buffer, length);
}

// Yields the oldest age, in ms, at which a scan entry still counts. If the last full scan was 10 s
// ago the limit is 10000 + 75000 = 85000; a stamp that is not in the past gives just 75000. The
// limit grows with the gap, so entries from that last full scan stay usable.
ULONG age_limit_of(ieee80211vap *vap)
{
    ULONGLONG last = wlan_get_last_full_scan_time(vap);
    ULONGLONG n = now_ms();
    return static_cast<ULONG>((n > last ? n - last : 0) + AGE_SLACK_MS);
}
} // namespace

// ---- Lock ---------------------------------------------------------------------------------------
void StaLockConnection(MP_PORT *port) { NdisAcquireSpinLock(&sta_of(port)->connectionLock); }
void StaUnlockConnection(MP_PORT *port) { NdisReleaseSpinLock(&sta_of(port)->connectionLock); }

// ---- Context ------------------------------------------------------------------------------------
NDIS_STATUS StaCreateScanContext(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    // This allocation comes first and is the one failure reported to the caller, so an error
    // return leaves no timer or requestor id behind to undo.
    auto *t = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, STA_SCAN_TEMPLATE_SIZE,
                                                            SCAN_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!t)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroes carry meaning: SSID count 0 and IE length 0 make the template a request without
    // named networks or extra elements.
    std::memset(t, 0, STA_SCAN_TEMPLATE_SIZE);
    wr32(t + 0, 1);                           // infrastructure
    std::memset(t + 4, 0xFF, 6);              // wildcard BSSID
    wr32(t + REQ_SCAN_TYPE, 3);               // auto
    // Offsets count from the data area, so 36 puts the PHY list right behind room for one SSID
    // entry.
    wr32(t + REQ_PHY_OFFSET, SSID_ENTRY);
    b->ScanTemplate = t;
    b->ScanTemplateLength = STA_SCAN_TEMPLATE_SIZE;
    b->RoamBackoff = 1;
    b->LinkRssi = static_cast<LONG>(STA_RSSI_NO_VALUE);
    // A period that is already set is kept; 60 only fills in for zero.
    if (b->ScanPeriod == 0)
        b->ScanPeriod = 60;
    static const ULONG customDefault[6] = {24, 24, 24, 12000, 24000, 5000};
    // Must run before the single rows are assigned below, or their rates could be overwritten by
    // the defaults.
    StaSetCustomRoamThresholds(port, customDefault);
    // The default custom row keeps the two HT 2.4 GHz rates of its own.
    b->CustomThresholds[3].Rate = 54000;
    b->CustomThresholds[4].Rate = 24000;
    b->CustomThresholds[6].Rate = 68000;
    // TimerReady records that the timer was really initialised. The teardown and Sta11StopScanning
    // test it before touching the timer. A failed init does not fail the whole creation.
    if (port->Adapter && MpTimerInitForPort(port->Adapter, &b->ScanRoamTimer, StaScanRoamTimer, port) == 0)
        b->TimerReady = 1;
    // The port registers the event handler with its vap.
    if (port->Vap && port->ScanRequestorId == 0)
        wlan_scan_get_requestor_id(port->Vap, "ExtSta", &port->ScanRequestorId);
    return NDIS_STATUS_SUCCESS;
}

// Undoes StaCreateScanContext. Each part is guarded by its own marker (TimerReady,
// ScanRequestorId, ScanTemplate), which is reset afterwards, so a second call or a half-built
// context finds nothing left to release.
void StaFreeScanContext(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (b->TimerReady) {
        StaLockConnection(port);
        b->ScanFlags |= STA_SCAN_CHECK_STOPPED;
        StaUnlockConnection(port);
        // Stopped first, so that a running tick does not arm it again; its
        // memory goes with the port once that tick has returned.
        OS_TIMER_CANCEL(&b->ScanRoamTimer);
        // The cancel alone does not cover a callback that is already running, so the wait has to
        // come after it and before TimerReady is dropped.
        MpTimerWaitForCallback(&b->ScanRoamTimer);
        b->TimerReady = 0;
    }
    if (port->Vap && port->ScanRequestorId) {
        Port11ClearScanRequestor(port, port->ScanRequestorId);
        port->ScanRequestorId = 0;
    }
    if (b->ScanTemplate)
        qfw_os_mem_free_tracked(b->ScanTemplate);
    b->ScanTemplate = nullptr;
    b->ScanTemplateLength = 0;
}

// ---- OS scan requests ---------------------------------------------------------------------------
NDIS_STATUS Sta11ScanRequest(MP_PORT *port, ULONG, ULONG requesterId, PVOID request, ULONG length,
                             ULONG internalFlag)
{
    MP_STA_PORT *s = sta_of(port);
    ++s->ScanCount;
    s->LastScanRequesterId = requesterId;
    s->LastScanLength = length;
    s->LastScanInternalFlag = internalFlag;
    // A nonzero flag routes the request to the CCX radio measurement; zero means an ordinary OS
    // scan. The counters above are updated in both cases, even if the scan is then refused.
    if (internalFlag != 0)
        return StaCcxStartRmScan(port, 0, 0, request, length);
    return StaStartOsScan(port, requesterId, static_cast<const UCHAR *>(request), length);
}

// Decides whether a scan may disturb the other active ports. Only priority 1 can be refused, so a
// forced OS scan, which runs at priority 2, passes in any case.
BOOLEAN StaScanAllowedWithOtherPorts(MP_PORT *port, ULONG priority)
{
    ULONG infra = 0, adhoc = 0, ap = 0, clients = 0, gos = 0, amp = 0, others = 0;
    Port11CountActivePorts(port, &infra, &adhoc, &ap, &clients, &gos, &amp, &others);
    STA_SCAN_BLOCK *b = blk(port);
    // The interval counts as passed only while the port is not in the operational state. Example:
    // with MinScanInterval 60000 and a full scan 30 s ago it has not passed; with no full scan on
    // record (time 0) it has.
    bool intervalPassed = port->PortState != MP_PORT_OP_STATE &&
                          (b->LastFullScanTime == 0 || now_ms() - b->LastFullScanTime > b->MinScanInterval);
    if (amp && priority == 1 && !intervalPassed)
        return FALSE;
    // Once the interval has passed, plain other ports no longer block the scan, but clients or gos
    // still do unless ScanBesideWfd is set.
    if (priority == 1 && (others || clients || gos) && (!intervalPassed || ((clients || gos) && !b->ScanBesideWfd)))
        return FALSE;
    return TRUE;
}

// Admits or refuses one OS scan. STA_SCAN_OS_SERVED is the claim that keeps a second request out.
// On success it stays set until StaScanCompleted clears it; each refusal after the claim leaves
// through the refuse label, which drops it again. The caller must not hold the connection lock.
NDIS_STATUS StaStartOsScan(MP_PORT *port, ULONG requestId, const UCHAR *request, ULONG length)
{
    STA_SCAN_BLOCK *b = blk(port);
    // A missing or short request is treated as type 3, the same type the scan template uses.
    ULONG scanType = request && length >= REQ_DATA ? rd32(request + REQ_SCAN_TYPE) : 3;
    bool forced = (scanType & SCAN_TYPE_FORCED) != 0;
    ULONG priority = forced ? 2 : 1;
    if (!StaScanAllowedWithOtherPorts(port, priority))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (port->Adapter)
        MpUsbSsScanNotify(port->Adapter, 1);

    StaLockConnection(port);
    // One OS scan is served at a time. A further request is turned away, but it may still hurry
    // the running scan: a forced request (priority 2) lifts a priority 1 scan to 2, and if the
    // priority is already high enough it sets the forced flag instead.
    if (b->ScanFlags & STA_SCAN_OS_SERVED) {
        ULONG id = b->ScanId;
        // The id was copied under the lock because the scan may complete, and clear it, as soon as
        // the lock is released.
        StaUnlockConnection(port);
        ieee80211_scan_info info{};
        if (id && wlan_scan_get_request_info(port->Vap, id, &info) == 0) {
            if (info.priority < priority)
                wlan_scan_set_priority(port->Vap, port->ScanRequestorId, id, priority);
            else if (forced)
                wlan_scan_set_forced_flag(port->Vap, port->ScanRequestorId, id, TRUE);
        }
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    StaUnlockConnection(port);
    // Mode 0 refuses all OS scans here, mode 1 lets only forced ones through.
    if (b->AdapterScanMode == 0 || (b->AdapterScanMode == 1 && !forced))
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    if (adhoc_state(port) & 0x20)
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;

    StaLockConnection(port);
    b->ScanFlags |= STA_SCAN_OS_SERVED;
    bool busy = (connect_state(port) >= 2 && associated(port)) || adhoc_state(port) == 4;
    NDIS_STATUS status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    // A connected station or a running ad hoc network is left alone unless one of the roam
    // settings allows scans during a connection.
    if (busy && !b->RoamForLinkLoss && !b->RoamWhileConnected)
        goto refuse;
    // The port's own check scan is in the way. A normal request yields to it at urgency 1;
    // otherwise the check is cancelled first.
    if (b->ScanFlags & STA_SCAN_CHECK_WANTED) {
        if (b->RoamUrgency == 1 && priority < 3 && !forced)
            goto refuse;
        // The lock has to be dropped here: the wait sleeps, and the completion that clears the
        // awaited flag needs this same lock.
        StaUnlockConnection(port);
        StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN);
        StaLockConnection(port);
    }
    // Read the other way round, an unforced scan is refused when the connection state is 2 or more
    // while the association state is neither 0 nor connected, that is, in the middle of an
    // association.
    if (!(connect_state(port) < 2 || assoc_state(port) == 0 || associated(port) || forced))
        goto refuse;
    // This state is set before Port11StartScan because events may arrive before that call returns.
    // StaScanEventHandler takes an event as the port's own only while ScanOutstanding is set, so
    // setting it later could lose the start or the completion.
    b->ScanFlags |= STA_SCAN_OS_HANDED;
    b->OsScanRequestId = requestId;
    b->ScanOutstanding = 1;
    b->VendorScanRequested = scanType == SCAN_TYPE_VENDOR;
    StaUnlockConnection(port);

    status = Port11StartScan(port, const_cast<UCHAR *>(request), length, priority, nullptr, 0);
    if (status == NDIS_STATUS_SUCCESS) {
        if (forced)
            scan_led(port, true);
        return status;
    }
    // The start failed, so the state prepared for it is rolled back before the claim itself is
    // dropped below.
    StaLockConnection(port);
    b->ScanOutstanding = 0;
    b->OsScanRequestId = 0;
    b->VendorScanRequested = 0;
refuse:
    b->ScanFlags &= ~(STA_SCAN_OS_SERVED | STA_SCAN_OS_HANDED);
    StaUnlockConnection(port);
    return status;
}

// Returns both the requestor id and the address of the slot for the scan id, so the caller can
// write the id where this scan kind expects it. Radio measurements have their own pair.
void Sta11GetScanRequestor(MP_PORT *port, USHORT *requestor, USHORT **scanIdSlot, ULONG scanKind)
{
    if (scanKind == IEEE80211_SCAN_RADIO_MEASUREMENT) {
        StaCcxGetRmRequestor(port, requestor, scanIdSlot);
        return;
    }
    *requestor = port->ScanRequestorId;
    *scanIdSlot = &port->ScanId;
}

// Zero stands for no scan, so it must never match, not even while the stored id is zero too.
BOOLEAN StaIsPortScan(MP_PORT *port, ULONG scanId) { return scanId != 0 && blk(port)->ScanId == scanId; }

namespace {
// Adapts the UCHAR result of Sta11DesiredSSIDReceived to the int callback handed to the fast
// reconnect scan.
int desired_ssid_check(PVOID port) { return Sta11DesiredSSIDReceived(port); }
} // namespace

// ---- Scan parameters ----------------------------------------------------------------------------
void StaTuneScanParams(ieee80211_scan_params *p, BOOLEAN active)
{
    // Minimum and maximum are set equal, which fixes the dwell: 50 on channels probed actively,
    // 110 on passive ones or when the whole scan is passive.
    p->min_dwell_time_active = p->max_dwell_time_active = active ? 50 : 110;
    p->min_dwell_time_passive = p->max_dwell_time_passive = 110;
    p->repeat_probe_time = 20;
}

// Builds the scanner's parameters in layers, each overriding the one before: scanner defaults,
// fast reconnect or request data, fixed dwell times, limits for other active ports, the adapter's
// scan mode, and last the network list. Moving a step changes which value wins. A request that
// points outside its own length is refused with NDIS_STATUS_INVALID_DATA.
NDIS_STATUS StaFillScanParams(MP_PORT *port, ieee80211_scan_params *p, const UCHAR *request, ULONG length,
                              ULONG priority, ULONG isRestrictedOrForced, MP_SCAN_CALLBACK terminationCheck,
                              ULONG)
{
    STA_SCAN_BLOCK *b = blk(port);
    ieee80211vap *vap = port->Vap;
    const bool haveRequest = request && length >= REQ_DATA;
    ULONG scanType = haveRequest ? rd32(request + REQ_SCAN_TYPE) : 3;
    ULONG kind = scanType & ~SCAN_TYPE_FORCED;
    BOOLEAN active = kind == 1 || kind == 3;
    BOOLEAN high = priority >= 3 || (scanType & SCAN_TYPE_FORCED) || (scanType & SCAN_TYPE_VENDOR);

    // SSIDs of the request, each inside it.
    ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
    ULONG nssid = 0;
    if (haveRequest) {
        ULONG count = rd32(request + REQ_SSID_COUNT);
        // The position is kept in 64 bits because the offset comes from the request: 56 +
        // 0xFFFFFFF0 would wrap to a small number in 32 bits and pass the check below.
        ULONGLONG at = ULONGLONG{REQ_DATA} + rd32(request + REQ_SSID_OFFSET);
        for (ULONG i = 0; i < count && nssid < IEEE80211_SCAN_MAX_SSID; ++i, at += SSID_ENTRY) {
            // The whole entry must fit before its length is read. With offset 0 the first entry
            // spans bytes 56 to 91, so the request needs at least 92 bytes.
            if (at + SSID_ENTRY > length)
                return NDIS_STATUS_INVALID_DATA;
            ULONG len = rd32(request + at);
            // Bounds the copy below to the fixed SSID array.
            if (len > IEEE80211_SCAN_SSID_LEN)
                return NDIS_STATUS_INVALID_DATA;
            ssids[nssid].len = len;
            std::memcpy(ssids[nssid].ssid, request + at + 4, len);
            ++nssid;
        }
    }
    // Without a vap this is false, the same as for an ad hoc vap.
    bool infra = vap && ieee80211vap_get_opmode(vap) != IEEE80211_M_IBSS;
    BOOLEAN vapActive = vap ? ieee80211_vap_is_active(vap) : FALSE;
    wlan_set_default_scan_parameters(vap, p, infra, active, high, vapActive, isRestrictedOrForced != 0, nssid,
                                     ssids, infra ? 0 : -1);
    p->restricted_scan = haveRequest && request[REQ_RESTRICTED] ? 1 : 0;
    if (b->IdleTime)
        p->idle_time = static_cast<LONG>(b->IdleTime);

    // A fast reconnect scan uses the desired-SSID check to end early; the caller's termination
    // check and the request's elements are not applied in that case.
    if (sta_of(port)->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_FAST_SCAN) {
        StaFillFastReconnectScan(port, p, desired_ssid_check, port);
    } else {
        // The port framework carries a termination check in its callback
        // slot; it is the scanner's check type.
        p->check_termination_function = reinterpret_cast<ieee80211_scan_termination_check>(
            reinterpret_cast<void (*)()>(terminationCheck));
        p->check_termination_context = terminationCheck ? port : nullptr;
        if (haveRequest) {
            // The IE area must lie inside the request; 64-bit sums so that
            // an offset near 4 GiB cannot wrap past the check.
            ULONG ieOffset = rd32(request + REQ_IE_OFFSET);
            ULONG ieLength = rd32(request + REQ_IE_LENGTH);
            if (ULONGLONG{REQ_DATA} + ieOffset + ieLength > length)
                return NDIS_STATUS_INVALID_DATA;
            (void)Port11TakeScanIes(port, p, request, length, ieOffset, ieLength, SCAN_TAG);
        }
    }
    // Runs after the branch above, so these dwell times replace any set there.
    StaTuneScanParams(p, active);

    ULONG infraPorts = 0, adhoc = 0, ap = 0, clients = 0, gos = 0, amp = 0, others = 0;
    if (port->Adapter)
        Port11CountActivePorts(port, &infraPorts, &adhoc, &ap, &clients, &gos, &amp, &others);
    // Other activity makes the scan return to the home channel between visits. The idle time set
    // here replaces the configured IdleTime: 50 below priority 3, otherwise 30.
    if (infraPorts || adhoc || ap || clients || gos || amp || others || vapActive) {
        p->multiple_ports = 1;
        p->min_rest_time = p->max_rest_time = 200;
        p->idle_time = priority < 3 ? 50 : 30;
    }
    if (priority < 2) {
        // Caps the time away from the home channel. Example: with one ap port active, a priority 1
        // scan gets 120, while a priority 2 scan gets 250 from the branch below. With nothing
        // active both get 500.
        p->max_offchannel_time = !(infraPorts || adhoc || ap || amp || clients || gos) && !vapActive ? 500 : 120;
        if (clients || gos)
            p->flags |= IEEE80211_SCAN_BURST;
    } else {
        p->max_offchannel_time = 500;
        if (adhoc || ap || gos) {
            p->max_offchannel_time = 250;
            p->min_dwell_time_active = p->max_dwell_time_active = 50;
        }
        if (clients && p->max_offchan_retries < 5)
            p->max_offchan_retries = 5;
        p->flags |= IEEE80211_SCAN_BURST;
    }
    // Final consistency: a maximum may not lie below its minimum, and probes may not be repeated
    // at a longer interval than the shortest active dwell, or the repeat would fall outside it.
    if (p->max_dwell_time_active < p->min_dwell_time_active)
        p->max_dwell_time_active = p->min_dwell_time_active;
    if (p->max_dwell_time_passive < p->min_dwell_time_passive)
        p->max_dwell_time_passive = p->min_dwell_time_passive;
    if (p->max_rest_time < p->min_rest_time)
        p->max_rest_time = p->min_rest_time;
    if (p->repeat_probe_time > p->min_dwell_time_active)
        p->repeat_probe_time = p->min_dwell_time_active;

    // The adapter's configured scan mode shapes ordinary scans only; scans carrying either of
    // these flags keep the values worked out above.
    if (!(p->flags & (IEEE80211_SCAN_FLAG_100 | IEEE80211_SCAN_FORCED))) {
        p->internal_scan_mode = b->ScanMode;
        switch (b->ScanMode) {
        case 1:
            p->flags |= IEEE80211_SCAN_BURST;
            p->max_offchannel_time = 500;
            break;
        case 2:
            p->flags |= IEEE80211_SCAN_BURST | IEEE80211_SCAN_CONTINUOUS;
            p->max_scan_time = 3000;
            break;
        case 3:
            p->flags |= IEEE80211_SCAN_BURST | IEEE80211_SCAN_CONTINUOUS;
            p->fixed_chan_count = b->ScanModeFixedChannels;
            break;
        case 4:
            // Mode 4 assigns the flags instead of adding to them, so bits set earlier, such as the
            // burst flag, are lost unless the configured value holds them.
            p->flags = b->ScanModeFlags;
            p->max_scan_time = static_cast<LONG>(b->ScanModeMaxScanTime);
            p->max_offchannel_time = static_cast<LONG>(b->ScanModeMaxOffChannel);
            break;
        default: break;
        }
    }
    // A network list makes its channel order and dwell times those of every scan.
    StaNloApplyScanParams(port, p);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind)
{
    // The port's own scans are kinds 0 and 1; the CCX radio measurement
    // fills its own; the others keep their parameters.
    if (scanKind == IEEE80211_SCAN_RADIO_MEASUREMENT)
        return StaCcxFillRmScanParams(port, params, request, length, priority, scanFlag);
    if (scanKind > 1)
        return NDIS_STATUS_SUCCESS;
    params->Priority = priority;
    params->Flags = scanFlag;
    ieee80211_scan_params *p = Port11AllocScanRecord(port, SCAN_TAG);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Stored before it is filled, so the caller can still reach the record through params when the
    // fill fails.
    params->Scan = p;
    // Gives out the address of the id that StaIsPortScan and StaCancelScansAndWait later read.
    params->ScanIdFull = &blk(port)->ScanId;
    return StaFillScanParams(port, p, static_cast<const UCHAR *>(request), length, priority, scanFlag, callback,
                             scanKind);
}

// ---- Scan events --------------------------------------------------------------------------------
void StaScanStarted(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    ieee80211_scan_info info{};
    bool restricted = wlan_scan_get_request_info(port->Vap, b->ScanId, &info) == 0 &&
                      (info.bits & IEEE80211_SCAN_INFO_RESTRICTED);
    StaLockConnection(port);
    b->ScanFlags = (b->ScanFlags | STA_SCAN_STARTED) & ~STA_SCAN_PREEMPTED;
    b->ScanStartTime = now_ms();
    StaUnlockConnection(port);
    if (port->Adapter)
        MpBeginExclusiveOperation(port->Adapter, restricted);
}

void StaScanPreempted(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    StaLockConnection(port);
    // True only on the change from running to preempted. A second preemption event finds both bits
    // set and ends nothing, which keeps the begin and end calls balanced.
    bool end = (b->ScanFlags & (STA_SCAN_STARTED | STA_SCAN_PREEMPTED)) == STA_SCAN_STARTED;
    b->ScanFlags |= STA_SCAN_PREEMPTED;
    StaUnlockConnection(port);
    if (end && port->Adapter)
        MpEndExclusiveOperation(port->Adapter);
}

// Sorts the scanner's events by owner: the port's own scan, the network list scan, or one started
// by somebody else. Foreign scans matter only when they finish or return to the home channel.
void StaScanEventHandler(ieee80211vap *, const ieee80211_scan_event *ev, PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    if (!ev || !port)
        return;
    STA_SCAN_BLOCK *b = blk(port);
    // The id alone is not enough; the port must also still be waiting for the scan, so an event
    // after completion is not handled twice.
    bool mine = StaIsPortScan(port, ev->scan_id) && b->ScanOutstanding;
    if (!mine && StaIsNloScan(port, ev->requestor)) {
        switch (ev->type) {
        case IEEE80211_SCAN_STARTED:
        case IEEE80211_SCAN_RESTARTED: StaNloScanStarted(port); break;
        case IEEE80211_SCAN_COMPLETED:
        case IEEE80211_SCAN_DEQUEUED: StaNloScanCompleted(port); break;
        case IEEE80211_SCAN_PREEMPTED: StaNloScanPreempted(port); break;
        default: break;
        }
        return;
    }
    switch (ev->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        if (mine)
            StaScanStarted(port);
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        if (mine) {
            StaScanCompleted(port, ev->reason);
        } else {
            // Somebody else's scan has ended: frames held back meanwhile can go out, and the count
            // towards the next check starts afresh.
            if (port->Adapter)
                MpRunSendQueueAtDpc(port->Adapter);
            StaLockConnection(port);
            b->ScanCheckTicks = 0;
            StaUnlockConnection(port);
        }
        break;
    // The radio is back on the home channel between two visits, a chance to send what has queued
    // up.
    case IEEE80211_SCAN_HOME_CHANNEL:
        if (port->Adapter)
            MpRunSendQueueAtDpc(port->Adapter);
        break;
    case IEEE80211_SCAN_PREEMPTED:
        if (mine)
            StaScanPreempted(port);
        break;
    default: break;
    }
}

// Finishes the port's scan in three stages: clear the running state, decide under the lock who the
// scan was for and whether to roam or reconnect, then report to the OS with the lock released.
// Indications come last so that the state is already settled when the OS reacts with a new
// request.
void StaScanCompleted(MP_PORT *port, ULONG reason)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (port->Adapter)
        MpUsbSsScanNotify(port->Adapter, 0);
    ieee80211_scan_info info{};
    // Must be read before ScanId is cleared below, since the id is the key for the lookup. A scan
    // that is no longer found counts as cancelled.
    bool found = b->ScanId && wlan_scan_get_request_info(port->Vap, b->ScanId, &info) == 0;

    StaLockConnection(port);
    bool ran = (b->ScanFlags & STA_SCAN_STARTED) != 0;
    // A preempted scan has already ended its exclusive operation, so only one that was still
    // running ends it here.
    bool exclusive = ran && !(b->ScanFlags & STA_SCAN_PREEMPTED);
    bool cancelled = !found || (info.bits & IEEE80211_SCAN_INFO_CANCELLED);
    // Only a scan that visited its whole channel list, or was ended by the termination check,
    // moves the full-scan time. One cancelled after 5 of 11 channels leaves the old stamp, so age
    // limits still reach back to the last complete picture. The stamp is the scan's start, which
    // covers entries heard early in it.
    if (ran && !cancelled && reason != IEEE80211_REASON_CANCELLED &&
        (info.scanned_channels >= info.channel_list_length || reason == IEEE80211_REASON_TERMINATION_FUNCTION))
        b->LastFullScanTime = b->ScanStartTime;
    b->ScanOutstanding = 0;
    // The release store pairs with the acquire load in StaCancelScansAndWait, which reads the id
    // without the lock.
    __atomic_store_n(&b->ScanId, 0u, __ATOMIC_RELEASE);
    port->ScanId = 0;
    b->ScanFlags &= ~(STA_SCAN_STARTED | STA_SCAN_PREEMPTED);
    StaUnlockConnection(port);
    if (exclusive && port->Adapter)
        MpEndExclusiveOperation(port->Adapter);
    // The outcome of the scan at system resume.
    StaNloResumeScanDone(port);

    StaLockConnection(port);
    bool confirm = false;
    // Without STA_SCAN_CHECK_STARTED the scan was made for the OS, which is owed a confirm;
    // otherwise it was the port's own check and ends without one.
    if (!(b->ScanFlags & STA_SCAN_CHECK_STARTED)) {
        b->ScanFlags &= ~(STA_SCAN_OS_SERVED | STA_SCAN_OS_HANDED);
        confirm = true;
        if (ran) {
            b->ScanCheckTicks = 0;
            if (reason != IEEE80211_REASON_CANCELLED) {
                // Called with the connection lock held here and in the branch below. NDIS spin
                // locks are not recursive, so nothing reached from here may take that lock again.
                StaStartRoamOrReconnect(port);
                StaRoamBackoff(port, TRUE);
            }
        }
    } else {
        b->ScanFlags &= ~(STA_SCAN_CHECK_STARTED | STA_SCAN_QUICK_RECHECK);
        if (ran && reason != IEEE80211_REASON_CANCELLED) {
            StaStartRoamOrReconnect(port);
            StaRoamBackoff(port, TRUE);
        }
        // Cleared after the roam decision, because StaCancelScansAndWait polls this bit without
        // the lock and returns as soon as it is gone.
        b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
    }
    b->ScanFlags |= STA_SCAN_CHECK_DUE;
    ULONG requestId = b->OsScanRequestId;
    bool vendor = b->VendorScanRequested;
    b->LastScanStatus = confirm_status(ran, cancelled, reason);
    if (ran) {
        ieee80211com *ic = ic_of(port);
        const ieee80211_channel *c = ic ? ic->ic_curchan : nullptr;
        if (associated(port) && ic && !(ieee80211_ic_word(ic->ic_flags) & IEEE80211_F_NO_INTOLERANT) && c &&
            !(c->chan_flags & IEEE80211_CHAN_5GHZ) && (c->chan_flags & 0x70000))
            StaSendCoexistenceReport(port);
        scan_led(port, false);
        if (ic && ieee80211_ic_bcn_rssi_filter_capable(ic) && connect_state(port) == 3 &&
            ic->ic_beacon_rssi_threshold_enable)
            ic->ic_beacon_rssi_threshold_enable(ic, static_cast<ULONG>(StaGetRoamThresholdEntry(port)->RssiThreshold));
        if (reason != IEEE80211_REASON_CANCELLED)
            b->QuickScanOnRestart = 0;
        // The lock must be free from here on: StaIndicatePmkidCandidates takes it itself and would
        // otherwise deadlock.
        StaUnlockConnection(port);
        if (port->Adapter)
            MpRunSendQueueAtDpc(port->Adapter);
        if (Port11GetAuthAlgorithm(port) == AUTH_RSNA)
            StaIndicatePmkidCandidates(port);
        // Unauthenticated beacons of any network do not pick the country:
        // only the AP the station is associated with is heard, and only on
        // a device that takes its access point's country.
        if (ic && ieee80211_country_reload_allowed(ic) && associated(port))
            StaAdoptCountryFromScan(port);
    } else {
        StaUnlockConnection(port);
    }

    // A vendor scan is answered with the vendor status in place of the SCAN_CONFIRM, so the
    // request id is dropped without being used.
    if (vendor) {
        b->VendorScanRequested = 0;
        b->OsScanRequestId = 0;
        if (port->Adapter)
            MpIndicateVendorStatus(port->Adapter);
    } else if (confirm) {
        NDIS_STATUS st = b->LastScanStatus;
        indicate(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, requestId, &st, sizeof st);
        b->OsScanRequestId = 0;
    }
}

// ---- 20/40 coexistence --------------------------------------------------------------------------
int StaCoexistenceScanCallback(PVOID arg, ieee80211_scan_entry *se)
{
    auto *rec = static_cast<StaCoexistenceScanRecord *>(arg);
    if (!rec || !se || ieee80211_scan_entry_age(se) >= rec->ageLimit)
        return 0;
    const UCHAR *htcap = ieee80211_scan_entry_htcap(se);
    // The length must cover both capability bytes before they are read. Bit 14 is the 40 MHz
    // intolerant bit: bytes 0C 40 give 0x400C and count, 0C 00 do not.
    if (htcap) {
        // Element id, length, then the HT capability info (little-endian).
        if (htcap[1] >= 2 && (static_cast<USHORT>(htcap[2] | htcap[3] << 8) & 0x4000))
            rec->intolerantCount++;
        return 0;
    }
    const ieee80211_channel *c = ieee80211_scan_entry_channel(se);
    if (!c || !(c->chan_flags & IEEE80211_CHAN_2GHZ))
        return 0;
    // Each channel is listed once, so three such networks on channel 6 leave one entry. Channels
    // beyond the array's size are dropped.
    for (ULONG i = 0; i < rec->channelCount; ++i)
        if (rec->channels[i] == c->chan_ieee)
            return 0;
    if (rec->channelCount < STA_COEX_MAX_CHANNELS)
        rec->channels[rec->channelCount++] = c->chan_ieee;
    return 0;
}

// Tells the access point about neighbours that speak against 40 MHz operation. StaScanCompleted
// calls it with the connection lock held, so it must not take that lock.
void StaSendCoexistenceReport(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap || !vap->vap_bss)
        return;
    StaCoexistenceScanRecord rec{};
    rec.device = ic_of(port);
    rec.ageLimit = age_limit_of(vap);
    wlan_scan_table_iterate(vap, StaCoexistenceScanCallback, &rec);
    // With nothing found against 40 MHz no frame is sent at all.
    if (!rec.channelCount && !rec.intolerantCount)
        return;
    ieee80211_action_req req{};
    req.category = IEEE80211_ACTION_CAT_PUBLIC;
    // Public action 0 is the 20/40 BSS coexistence frame. The first argument is reduced to 0 or 1,
    // the third is the number of channels in the list passed along.
    req.action = 0;
    req.arg1 = rec.intolerantCount != 0;
    req.arg3 = rec.channelCount;
    ieee80211_send_action(vap->vap_bss, &req, rec.channels);
}

// ---- PMKID candidates ---------------------------------------------------------------------------
namespace {
// The RSN capabilities of an RSN element (id, length, body), or -1 when
// the element does not parse that far.
LONG rsn_capabilities(const UCHAR *ie)
{
    if (!ie || ie[1] < 2)
        return -1;
    ULONG len = ie[1];
    const UCHAR *p = ie + 2;
    // Walks the two variable lists to reach the capabilities. With one pairwise cipher and one key
    // management suite, the counts lie at 6 and 12 and the capabilities at 18, so the body needs
    // 20 bytes.
    ULONG at = 2 + 4; // version, group suite
    if (at + 2 > len)
        return -1;
    ULONG n = p[at] | p[at + 1] << 8;
    // A count is at most 65535, so the step cannot overflow 32 bits; a count too large for the
    // element is caught by the next length check.
    at += 2 + 4 * n;
    if (at + 2 > len)
        return -1;
    n = p[at] | p[at + 1] << 8;
    at += 2 + 4 * n;
    if (at + 2 > len)
        return -1;
    return p[at] | p[at + 1] << 8;
}
} // namespace

// Gives the OS the access points it may pre-authenticate with. It works at most about every two
// minutes while connected with RSNA, and indicates only when the set of candidates has changed.
// Takes the connection lock itself, so it must be called without it.
void StaIndicatePmkidCandidates(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    StaLockConnection(port);
    ULONGLONG n = now_ms();
    bool due = Port11GetAuthAlgorithm(port) == AUTH_RSNA && connect_state(port) == 3 && associated(port) &&
               (b->PmkidLastTime == 0 || n - b->PmkidLastTime >= PMKID_PERIOD_MS ||
                (n >> 32) != (b->PmkidLastTime >> 32));
    if (!due) {
        StaUnlockConnection(port);
        return;
    }
    // The time is taken before the list is built, so a failed or empty build also uses up the
    // period.
    b->PmkidLastTime = n;
    ULONG age = 0;
    if (b->LastFullScanTime) {
        ULONGLONG since = n - b->LastFullScanTime;
        // Example: a full scan started 10 s ago gives 11000, and one 5 minutes ago is capped at
        // 76000. The extra second keeps entries heard right at the start of the scan.
        age = static_cast<ULONG>((since > AGE_SLACK_MS ? AGE_SLACK_MS : since) + 1000);
    }
    StaUnlockConnection(port);

    // Once the build has succeeded, each way out of this function has to free the list.
    if (wlan_candidate_list_build(vap, TRUE, nullptr, age) != 0)
        return;
    ULONG total = wlan_candidate_list_count(vap);
    if (total == 0) {
        wlan_candidate_list_free(vap);
        return;
    }
    ULONG count = total < STA_PMKID_MAX ? total : STA_PMKID_MAX;
    StaLockConnection(port);
    // Compared as a set: the same addresses in another order count as unchanged. The address tests
    // are skipped when the counts already differ.
    bool changed = count != b->PmkidCount;
    for (ULONG i = 0; i < count && !changed; ++i) {
        const UCHAR *bssid = ieee80211_scan_entry_bssid(wlan_candidate_list_get(vap, i));
        bool seen = false;
        for (ULONG j = 0; j < b->PmkidCount; ++j)
            seen |= std::memcmp(b->PmkidCandidates[j].Bssid, bssid, 6) == 0;
        changed = !seen;
    }
    if (!changed) {
        StaUnlockConnection(port);
        wlan_candidate_list_free(vap);
        return;
    }
    // Candidates whose RSN element does not reach the capabilities are left out, so the stored
    // entries stay packed and can be fewer than count.
    ULONG stored = 0;
    for (ULONG i = 0; i < count; ++i) {
        ieee80211_scan_entry *se = wlan_candidate_list_get(vap, i);
        LONG caps = rsn_capabilities(ieee80211_scan_entry_rsn(se));
        if (caps < 0)
            continue;
        std::memcpy(b->PmkidCandidates[stored].Bssid, ieee80211_scan_entry_bssid(se), 6);
        // Bit 0 of the RSN capabilities announces pre-authentication.
        b->PmkidCandidates[stored].Flags = (caps & 1) ? 1 : 0;
        ++stored;
    }
    b->PmkidCount = stored;
    // Built on the stack under the lock, so the indication can go out unlocked without reading the
    // shared array. The count is at byte 4 and the offset of the first entry, 12, at byte 8. Each
    // entry is 12 bytes with its flags at 8, so two candidates make 36 bytes.
    UCHAR record[12 + 12 * STA_PMKID_MAX] = {};
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 12;
    wr32(record + 4, stored);
    wr32(record + 8, 12);
    for (ULONG i = 0; i < stored; ++i) {
        std::memcpy(record + 12 + 12 * i, b->PmkidCandidates[i].Bssid, 6);
        wr32(record + 12 + 12 * i + 8, b->PmkidCandidates[i].Flags);
    }
    StaUnlockConnection(port);
    wlan_candidate_list_free(vap);
    indicate(port, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, 0, record, 12 + 12 * stored);
}

// ---- Country adoption ---------------------------------------------------------------------------
namespace {
// One country with its votes. The code is three bytes without a terminator, so it is copied into a
// four-byte buffer before use as a string.
struct country_row {
    ULONG count;
    char code[3];
};
// State shared by the two walks over the scan table: the first fills young, which sizes rows, and
// the second fills rows up to capacity.
struct country_walk {
    ieee80211com *ic;
    ULONG ageLimit;
    const UCHAR *onlyBssid; // the associated AP
    country_row *rows;
    ULONG capacity;
    ULONG used;
    ULONG young;
};

int country_count_cb(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<country_walk *>(arg);
    if (ieee80211_scan_entry_age(se) < w->ageLimit &&
        (!w->onlyBssid || std::memcmp(ieee80211_scan_entry_bssid(se), w->onlyBssid, 6) == 0))
        ++w->young;
    return 0;
}

int country_vote_cb(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<country_walk *>(arg);
    // The table may have grown since the counting walk, so the capacity is checked again here
    // before anything is written.
    if (w->used >= w->capacity || ieee80211_scan_entry_age(se) >= w->ageLimit)
        return 0;
    if (w->onlyBssid && std::memcmp(ieee80211_scan_entry_bssid(se), w->onlyBssid, 6) != 0)
        return 0;
    const UCHAR *ce = ieee80211_scan_entry_country(se);
    // The country string takes the first three bytes of the element body, so shorter elements are
    // skipped.
    if (!ce || ce[1] < 3)
        return 0;
    char code[4] = {static_cast<char>(ce[2]), static_cast<char>(ce[3]), static_cast<char>(ce[4]), 0};
    // A code the device cannot look up gets no vote.
    if (!w->ic->ic_find_country || w->ic->ic_find_country(w->ic, code) == 0)
        return 0;
    // Only the first two letters identify a country; the third byte is kept from the first entry
    // that named it.
    for (ULONG i = 0; i < w->used; ++i)
        if (w->rows[i].code[0] == code[0] && w->rows[i].code[1] == code[1]) {
            ++w->rows[i].count;
            return 0;
        }
    w->rows[w->used].count = 1;
    std::memcpy(w->rows[w->used].code, code, 3);
    ++w->used;
    return 0;
}
} // namespace

// Takes over the country announced by the associated access point. The result is 1 once the votes
// have been counted, even if the country stays the same, and 0 if there was nothing to count or no
// memory.
ULONG StaAdoptCountryFromScan(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    ieee80211vap *vap = port->Vap;
    ieee80211com *ic = ic_of(port);
    if (!vap || !ic)
        return 0;
    UCHAR bssid[6] = {};
    // Only the AP the station is associated with has a say.
    if (!associated(port) || wlan_vap_get_bssid(vap, bssid) != 0)
        return 0;
    country_walk w{};
    w.ic = ic;
    w.ageLimit = age_limit_of(vap);
    w.onlyBssid = bssid;
    wlan_scan_table_iterate(vap, country_count_cb, &w);
    if (w.young == 0)
        return 0;
    w.rows = static_cast<country_row *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle,
                                                                 w.young * sizeof(country_row), SCAN_TAG,
                                                                 NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!w.rows)
        return 0;
    w.capacity = w.young;
    wlan_scan_table_iterate(vap, country_vote_cb, &w);
    const country_row *best = nullptr;
    // The strict comparison lets the earlier row win a tie.
    for (ULONG i = 0; i < w.used; ++i)
        if (!best || w.rows[i].count > best->count)
            best = &w.rows[i];
    // A repeat of the last adopted code is skipped, so the device is not set up again after each
    // scan.
    if (best && best->count && std::memcmp(best->code, b->LastAdoptedCountry, 3) != 0 &&
        !(best->code[0] == 'D' && best->code[1] == 'B')) {
        char code[4] = {best->code[0], best->code[1], best->code[2], 0};
        wlan_set_country(ic, code, 0, 0);
        // Has to follow the country change, since the channels that may be used depend on it.
        wlan_scan_update_channel_list(vap);
        std::memcpy(b->LastAdoptedCountry, best->code, 3);
    }
    // best points into this array, so it must not be freed before the code has been copied out.
    qfw_os_mem_free_tracked(w.rows);
    return 1;
}

// ---- Fast reconnection termination check -------------------------------------------------------
UCHAR Sta11DesiredSSIDReceived(PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    STA_SCAN_BLOCK *b = blk(port);
    ULONGLONG n = now_ms();
    ULONG age = 0;
    // Limits the search to about what this scan has heard: 3 s after its start the age is 4000.
    // Without a start time, or beyond 75 s, it stays 0.
    if (b->ScanStartTime && n - b->ScanStartTime <= AGE_SLACK_MS)
        age = static_cast<ULONG>(n - b->ScanStartTime + 1000);
    ieee80211_scan_entry *se = nullptr;
    if (port->Vap && wlan_find_candidate_ap(port->Vap, TRUE, &se, age) == 0 && se) {
        // The lookup hands back a referenced entry. Only its existence matters here, so the
        // reference is returned at once.
        ieee80211_scan_entry_remove_reference(se, "Sta11DesiredSSIDReceived", __LINE__);
        return 1;
    }
    ULONGLONG stamp = StaGetLastConnectionTime(port);
    if (!stamp)
        return 0;
    // A fast reconnect gives up after 5 seconds, other connections after 20.
    ULONGLONG limit = sta_of(port)->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_FAST_SCAN ? 5000 : 20000;
    return n - stamp > limit ? 1 : 0;
}

// ---- Stopping -----------------------------------------------------------------------------------
NDIS_STATUS Sta11StopScanning(MP_PORT *port, ULONG, BOOLEAN stopCheck)
{
    STA_SCAN_BLOCK *b = blk(port);
    StaLockConnection(port);
    bool cancelTimer = false;
    if (stopCheck) {
        b->ScanFlags |= STA_SCAN_CHECK_STOPPED;
        cancelTimer = b->TimerReady;
    }
    StaUnlockConnection(port);
    // The armed bit is cleared only when the cancel reports that it took effect.
    if (cancelTimer && OS_TIMER_CANCEL(&b->ScanRoamTimer)) {
        StaLockConnection(port);
        b->ScanFlags &= ~STA_SCAN_TIMER_ARMED;
        StaUnlockConnection(port);
    }
    StaNloStop(port);
    StaLockConnection(port);
    bool running = b->ScanFlags & (STA_SCAN_CHECK_WANTED | STA_SCAN_OS_SERVED | STA_SCAN_NLO_RUNNING);
    StaUnlockConnection(port);
    if (running)
        StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN | STA_CANCEL_OS_SCAN | STA_CANCEL_NLO_SCAN);
    return NDIS_STATUS_SUCCESS;
}

// Cancels the chosen kinds of scan and waits until their flags are gone. It sleeps, so it must run
// at passive level and without the connection lock, which the completion needs to clear those
// flags. With no kind chosen the mask is 0 and it succeeds at once.
NDIS_STATUS StaCancelScansAndWait(MP_PORT *port, ULONG which)
{
    STA_SCAN_BLOCK *b = blk(port);
    ULONG mask = 0;
    if (which & STA_CANCEL_PORT_SCAN)
        mask |= STA_SCAN_CHECK_WANTED;
    if (which & STA_CANCEL_OS_SCAN)
        mask |= STA_SCAN_OS_SERVED;
    if (which & STA_CANCEL_NLO_SCAN)
        mask |= STA_SCAN_NLO_RUNNING;
    // The limit is on the platform clock, so that a stuck scan shows the
    // same way however the machine is loaded.
    const ULONGLONG start = now_ms();
    for (;;) {
        // Port and OS scans share one id, so either kind leads to the same cancel. It is repeated
        // each round, which also catches a scan whose id was not yet there the first time.
        if ((which & (STA_CANCEL_PORT_SCAN | STA_CANCEL_OS_SCAN)) && port->Vap) {
            ULONG id = __atomic_load_n(&b->ScanId, __ATOMIC_ACQUIRE); // completion clears it meanwhile
            if (id)
                wlan_scan_cancel(port->Vap, port->ScanRequestorId, id, 0);
        }
        if ((which & STA_CANCEL_NLO_SCAN) && port->Vap) {
            STA_NLO_BLOCK &n = sta_of(port)->Nlo;
            ULONG id = __atomic_load_n(&n.nloScanId, __ATOMIC_ACQUIRE);
            if (id)
                wlan_scan_cancel(port->Vap, n.nloRequestorId, id, 0);
        }
        // The flags decide, not the ids: the id is cleared early in the completion, the flags only
        // after its roam decision.
        if (!(b->ScanFlags.load() & mask))
            return NDIS_STATUS_SUCCESS;
        if (now_ms() - start >= STA_CANCEL_WAIT_LIMIT_MS) {
            wyn_dprintf("StaCancelScansAndWait: scans 0x%x still running after %u ms\n", which,
                        STA_CANCEL_WAIT_LIMIT_MS);
            return STATUS_TIMEOUT;
        }
        // NdisMSleep takes microseconds, hence the factor.
        NdisMSleep(STA_CANCEL_WAIT_STEP_MS * 1000);
    }
}

ULONG Sta11GetScanFlag(MP_PORT *port)
{
    // The result is the flag bit itself or zero, so test it for nonzero rather than for 1.
    return blk(port)->ScanFlags.load() & STA_SCAN_OS_SERVED;
}
