// The station port's periodic scan-and-roam check: every 2 s it decides
// whether the port must scan or roam and starts what is needed, and it
// reports link quality and link speed.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
// The check's scan's termination test: a better candidate than the current
// access point is in the table.
int better_candidate_found(PVOID port) { return StaRoamCandidateAvailable(static_cast<MP_PORT *>(port)); }

// Rows: roaming levels 1..5; entries: 5 GHz OFDM, 2.4 GHz CCK, 2.4 GHz
// OFDM, 2.4 GHz HT, 2.4 GHz HT (device state), 5 GHz HT, 5 GHz HT (device
// state).
const STA_ROAM_THRESHOLD StaRoamThresholdTable[STA_ROAM_LEVELS][STA_ROAM_ENTRIES] = {
    {{7, 6000, 0}, {7, 1000, 0}, {8, 1000, 0}, {8, 1000, 0}, {8, 1000, 0}, {4, 6000, 0}, {4, 6000, 0}},
    {{16, 12000, 0}, {12, 5000, 0}, {14, 12000, 0}, {16, 12000, 0}, {16, 12000, 0}, {16, 6000, 0}, {16, 6000, 0}},
    {{24, 24000, 0}, {24, 5000, 0}, {24, 24000, 0}, {24, 24000, 0}, {24, 54000, 0}, {24, 12000, 0}, {24, 68000, 0}},
    {{27, 36000, 1}, {29, 5000, 1}, {30, 36000, 1}, {29, 67000, 1}, {31, 70000, 1}, {29, 45000, 1}, {31, 90000, 1}},
    {{35, 36000, 1}, {35, 5000, 1}, {35, 36000, 1}, {37, 75000, 1}, {37, 90000, 1}, {34, 68000, 1}, {34, 93000, 1}},
};
// A 1-based roaming level, so the fallback row is index 2 of the table, whose Flag values are all
// 0: a low RSSI judged by it yields a roam that is not urgent.
constexpr ULONG DEFAULT_ROW = 3;
// Caps the doubling in StaRoamBackoff. The result is compared as seconds in StaRoamWithoutScan.
constexpr ULONG ROAM_BACKOFF_MAX = 70;
constexpr ULONG LINK_REPORT_MS = 15000;
constexpr ULONG LINK_SPEED_MS = 5000;
constexpr ULONG ROAM_REASON_ASSOCIATION_LOST = 12;
constexpr ULONG OPMODE_NETWORK_MONITOR = 0x80000000;

// The cast holds only for a station port, whose MP_STA_PORT must begin with its MP_PORT. Passing
// another kind of port would read unrelated memory.
MP_STA_PORT *sta_of(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
STA_SCAN_BLOCK *blk(MP_PORT *port) { return &sta_of(port)->Scan; }
// Prefers the port's own device pointer and falls back to the one behind its Vap. With neither it
// gives null, which callers have to test for.
ieee80211com *ic_of(MP_PORT *port) { return port->Ic ? port->Ic : port->Vap ? wlan_get_device(port->Vap) : nullptr; }
ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }
ULONG connect_state(MP_PORT *port) { return sta_of(port)->connectionState; }
ULONG assoc_state(MP_PORT *port) { return sta_of(port)->associationState; }
bool associated(MP_PORT *port) { return assoc_state(port) == STA_CONNECTION_STATE_CONNECTED; }
// The ad hoc network's state word (a snapshot).
ULONG adhoc_state(MP_PORT *port) { return __atomic_load_n(&sta_of(port)->AdHoc.adhocState, __ATOMIC_RELAXED); }
bool ccx_voice_roam_pending(MP_PORT *port) { return StaCcxVoiceRoamPending(port) != 0; }
bool ccx_roam_list_ready(MP_PORT *port) { return StaCcxRoamListReady(port) != 0; }
bool ccx_take_roam_request(MP_PORT *port) { return StaCcxTakeRoamRequest(port) != 0; }
// Turns ScanPeriod, in seconds, into a count of timer ticks. With the 2 s tick a period of 60
// gives 30; the division drops any remainder, and a period of 0 makes the periodic scan due at
// every check.
ULONG period_ticks(const STA_SCAN_BLOCK *b) { return b->ScanPeriod * 1000 / STA_SCAN_CHECK_PERIOD_MS; }

// Does nothing until TimerReady is set, so a start request that comes before the timer exists is
// dropped without touching it.
void arm(MP_PORT *port, ULONG ms)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (b->TimerReady)
        OS_TIMER_START(&b->ScanRoamTimer, ms);
}

// Re-arms the timer for ms when it was pending.
void rearm_if_pending(MP_PORT *port, ULONG ms)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (b->TimerReady && OS_TIMER_CANCEL(&b->ScanRoamTimer))
        OS_TIMER_START(&b->ScanRoamTimer, ms);
}
} // namespace

// ---- Thresholds ---------------------------------------------------------------------------------
const STA_ROAM_THRESHOLD *StaGetRoamThresholdEntry(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    const STA_ROAM_THRESHOLD *row;
    if (b->RoamingLevel >= 1 && b->RoamingLevel <= STA_ROAM_LEVELS)
        row = StaRoamThresholdTable[b->RoamingLevel - 1];
    else if (b->RoamingLevel == STA_ROAM_LEVEL_CUSTOM)
        row = b->CustomThresholds;
    else
        row = StaRoamThresholdTable[DEFAULT_ROW - 1];
    ieee80211com *ic = ic_of(port);
    // A missing device or channel gives flags of 0, which match none of the tests below and end at
    // entry 2.
    ULONG f = ic && ic->ic_curchan ? ic->ic_curchan->chan_flags : 0;
    auto devState = [&] { return port->HwDevice && wyn_hw_query_dev_state(port->HwDevice); };
    // A 5 GHz channel with OFDM and HT takes the first test, as the order
    // of the tests gives.
    if ((f & 0x140) == 0x140)
        return &row[0];
    if ((f & 0xA0) == 0xA0)
        return &row[1];
    if ((f & 0xC0) == 0xC0)
        return &row[2];
    if ((f & 0x150) == 0x150)
        return &row[0];
    if ((f & 0xD0) == 0xD0)
        return &row[2];
    // The HT entries are reached only when no earlier test matched. Flags 0x10100, for example,
    // lack the 0x40 bit, so they pass the tests above and take entry 5, or entry 6 when the device
    // state query is nonzero.
    if ((f & 0x100) && (f & 0x70000))
        return &row[devState() ? 6 : 5];
    if ((f & 0x80) && (f & 0x70000))
        return &row[devState() ? 4 : 3];
    return &row[2];
}

// Spreads three RSSI limits, v[0] to v[2], and three rates, v[3] to v[5], over the seven entries:
// the first of each goes to the 5 GHz entries, the second to 2.4 GHz OFDM and HT, the third to
// CCK. Flag is left as it was, so urgency is not set here. The values count only while
// RoamingLevel is STA_ROAM_LEVEL_CUSTOM.
void StaSetCustomRoamThresholds(MP_PORT *port, const ULONG v[6])
{
    STA_ROAM_THRESHOLD *t = blk(port)->CustomThresholds;
    for (ULONG e : {0u, 5u, 6u}) {
        t[e].RssiThreshold = static_cast<LONG>(v[0]);
        t[e].Rate = v[3];
    }
    t[1].RssiThreshold = static_cast<LONG>(v[2]);
    t[1].Rate = v[5];
    for (ULONG e : {2u, 3u, 4u}) {
        t[e].RssiThreshold = static_cast<LONG>(v[1]);
        t[e].Rate = v[4];
    }
}

// ---- Start and kick -----------------------------------------------------------------------------
void StaStartScanRoamCheck(MP_PORT *port, UCHAR quick)
{
    STA_SCAN_BLOCK *b = blk(port);
    StaLockConnection(port);
    b->ScanFlags &= ~STA_SCAN_CHECK_STOPPED;
    b->ScanFlags |= STA_SCAN_TIMER_ARMED | STA_SCAN_CHECK_DUE;
    b->LastLinkReportTime = now_ms();
    // A quick start presets the tick count to a full period, so the first check already considers
    // a periodic scan. Otherwise the count starts at zero and a whole period must pass.
    b->ScanCheckTicks = quick ? period_ticks(b) : 0;
    ULONG first = STA_SCAN_CHECK_PERIOD_MS;
    if (quick) {
        b->ScanFlags |= STA_SCAN_QUICK_RECHECK;
        // The first tick comes after 20 ms for a quick start, 10 ms when the port should be
        // associated but is not, and a full check period otherwise.
        first = 20;
    } else if (connect_state(port) >= 2 && assoc_state(port) == 0) {
        first = 10;
    }
    StaUnlockConnection(port);
    arm(port, first);
}

// Asks for a check sooner than the next regular tick. It takes no lock itself;
// StaKickScanRoamCheckLocked is the form that acquires the connection lock. The due mark is set
// even while the check is stopped, but the timer is then left alone.
void StaKickScanRoamCheck(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    b->ScanFlags |= STA_SCAN_CHECK_DUE;
    if (b->ScanFlags & STA_SCAN_CHECK_STOPPED)
        return;
    // With no check under way, the kick acts like a quick start: the tick count is filled and the
    // quick mark makes StaRoamWithoutScan prefer a scan, unless the last connection kind is 1.
    // That kind also gets the shorter delay, 10 ms instead of 100.
    if (!(b->ScanFlags & STA_SCAN_CHECK_WANTED)) {
        b->ScanFlags |= STA_SCAN_QUICK_RECHECK;
        b->ScanCheckTicks = period_ticks(b);
        rearm_if_pending(port, sta_of(port)->StaLastConnectionContext.lastConnectionKind == 1 ? 10 : 100);
    } else {
        // A check is already in progress, so the tick runs at once to refresh the roam reasons and
        // adjust the priority of its scan or cancel it.
        rearm_if_pending(port, 0);
    }
}

void StaKickScanRoamCheckLocked(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    StaLockConnection(port);
    b->ScanFlags |= STA_SCAN_CHECK_DUE;
    ULONG f = b->ScanFlags;
    // Both choices are made from one copy of the flags taken under the lock, and the timer is
    // touched after the unlock. When the check is stopped neither is true, and only the due mark
    // remains.
    bool quick = !(f & (STA_SCAN_CHECK_WANTED | STA_SCAN_CHECK_STOPPED));
    bool now = (f & (STA_SCAN_CHECK_WANTED | STA_SCAN_CHECK_STOPPED)) == STA_SCAN_CHECK_WANTED;
    if (quick) {
        b->ScanFlags |= STA_SCAN_QUICK_RECHECK;
        b->ScanCheckTicks = period_ticks(b);
    }
    StaUnlockConnection(port);
    if (quick)
        rearm_if_pending(port, sta_of(port)->StaLastConnectionContext.lastConnectionKind == 1 ? 10 : 100);
    else if (now)
        rearm_if_pending(port, 0);
}

// ---- Decision -----------------------------------------------------------------------------------
BOOLEAN StaLinkQualityGood(MP_PORT *port, ULONG *flag)
{
    STA_SCAN_BLOCK *b = blk(port);
    *flag = 0;
    ieee80211com *ic = ic_of(port);
    if (ic && ieee80211_ic_bcn_rssi_filter_capable(ic)) {
        // On a device that filters beacons by RSSI the threshold is looked at only after a notice.
        // The notice is consumed here, so one notice gives one evaluation and a second call
        // returns TRUE until the next.
        if (!b->BeaconRssiNotice)
            return TRUE;
        b->BeaconRssiNotice = 0;
    }
    const STA_ROAM_THRESHOLD *e = StaGetRoamThresholdEntry(port);
    *flag = e->Flag;
    const LONG rssi = b->LinkRssi;
    // Without a measurement there is no low-quality roam: a link that is
    // really gone shows as beacon loss.
    return rssi == static_cast<LONG>(STA_RSSI_NO_VALUE) || rssi >= e->RssiThreshold ? TRUE : FALSE;
}

// The BSS node is reached through the node table's lock, which cannot be
// taken under the connection lock: read there, the RSSI is always "no value".
void StaSampleLinkRssi(MP_PORT *port)
{
    const LONG rssi = port->Vap ? wyn_hw_get_bss_rssi(port->Vap) : static_cast<LONG>(STA_RSSI_NO_VALUE);
    StaLockConnection(port);
    blk(port)->LinkRssi = rssi;
    StaUnlockConnection(port);
}

namespace {
// The roam reasons of the decision; TRUE when one was found.
bool roam_reasons(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (connect_state(port) >= 2 && assoc_state(port) == 0) {
        b->RoamRequired = 1;
        b->RoamNotAssociated = 1;
        b->RoamUrgency = 1;
        wyn_dprintf("Scan/Roam required because we are not associated but should be\n");
        return true;
    }
    if (connect_state(port) != 3 || !associated(port))
        return false;
    // BeaconLost stays set after this test, so each check finds the link loss again until
    // StaRoamBackoff clears it.
    if (b->BeaconLost) {
        b->RoamRequired = 1;
        b->RoamForLinkLoss = 1;
        b->RoamUrgency = 1;
        StaCcxSetRoamReason(port, STA_CCX_ROAM_BEACON_LOSS);
        wyn_dprintf("Scan/Roam required because we haven't received a beacon for a while\n");
        return true;
    }
    // The reasons below would give up a working link, so they apply only when roaming while
    // connected is on and the desired network is an infrastructure one.
    if (!b->RoamWhileConnected || sta_of(port)->Settings.desiredBssType != STA_BSS_TYPE_INFRASTRUCTURE)
        return false;
    if (ccx_take_roam_request(port)) {
        b->RoamRequired = 1;
        b->RoamUrgency = 1;
        wyn_dprintf("Scan/Roam required because of CCX\n");
        return true;
    }
    ULONG flag = 0;
    if (!StaLinkQualityGood(port, &flag)) {
        b->RoamRequired = 1;
        b->RoamUrgency = flag;
        StaCcxSetRoamReason(port, STA_CCX_ROAM_LOW_LINK);
        wyn_dprintf("Scan/Roam required because of low link quality\n");
        return true;
    }
    return false;
}
} // namespace

void StaRefreshRoamReasons(MP_PORT *port) { roam_reasons(port); }

// Starts from clean reasons, so results of an earlier check cannot leak into this one. It returns
// 1 for a roam reason or a due periodic scan; in the second case RoamRequired stays 0, which is
// how later steps tell the two apart.
UCHAR StaScanRoamRequired(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    b->RoamRequired = b->RoamForLinkLoss = b->RoamNotAssociated = 0;
    b->RoamUrgency = 0;
    if (roam_reasons(port))
        return 1;
    MP_ADAPTER *a = port->Adapter;
    // Ticks are counted only in scan mode 2 with periodic scans on and the radio on. In other
    // modes the count stands still, though one preset by a quick start or kick can still reach the
    // limit.
    if (b->AdapterScanMode == 2 && b->PeriodicScan && a && a->RadioOn)
        ++b->ScanCheckTicks;
    if (b->ScanCheckTicks >= period_ticks(b)) {
        if (StaPeriodicScanWanted(port)) {
            wyn_dprintf("Periodic Scan Required\n");
            // The count is not reset here but when the scan has really started, so a refused or
            // failed scan is tried again at the next check instead of a period later.
            return 1;
        }
        b->ScanCheckTicks = 0;
    }
    return 0;
}

UCHAR StaRoamIsUrgent(MP_PORT *port) { return blk(port)->RoamUrgency == 1; }

BOOLEAN StaPeriodicScanWanted(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    const ULONGLONG n = now_ms();
    // Without an earlier full scan, or with one older than MinScanInterval milliseconds, a scan is
    // wanted before the port counts or the connection are looked at. The n > LastFullScanTime test
    // keeps the unsigned difference from wrapping.
    if (b->LastFullScanTime == 0 || (n > b->LastFullScanTime && n - b->LastFullScanTime > b->MinScanInterval))
        return TRUE;
    ULONG infra = 0, adhoc = 0, ap = 0, clients = 0, gos = 0, amp = 0, others = 0;
    if (port->Adapter)
        Port11CountActivePorts(port, &infra, &adhoc, &ap, &clients, &gos, &amp, &others);
    // Within the minimum interval, a nonzero count of active ports of any kind holds the periodic
    // scan back.
    if (infra || adhoc || ap || clients || gos || amp || others)
        return FALSE;
    if (sta_of(port)->Settings.desiredBssType == STA_BSS_TYPE_INFRASTRUCTURE) {
        if (connect_state(port) == 3 && associated(port))
            return b->RoamWhileConnected;
        return port->OpMode != OPMODE_NETWORK_MONITOR;
    }
    return adhoc_state(port) != 4;
}

// Decides whether a check that wants a scan may go on; the tick asks this before either a roam
// from the table or a new scan. It reads connection state and roam reasons without locking, and
// the tick calls it with the connection lock held.
BOOLEAN StaCheckScanAllowed(MP_PORT *port, ULONG priority)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (b->ScanFlags & (STA_SCAN_OS_SERVED | STA_SCAN_CHECK_STOPPED)) {
        // No scan of our own may start, but one that is already known by ScanId is given the
        // wanted priority.
        if (b->ScanId && port->Vap)
            wlan_scan_set_priority(port->Vap, port->ScanRequestorId, b->ScanId, priority);
        return FALSE;
    }
    // A CCX measurement's mark is the port's promiscuous bit; port flag 0x20
    // is a connection stopped for a reset.
    if ((__atomic_load_n(&port->PortFlags, __ATOMIC_RELAXED) & 0x20) || (port->PacketFilter & 0x20))
        return FALSE;
    if (connect_state(port) >= 2 && associated(port) && !b->RoamForLinkLoss && !b->RoamWhileConnected)
        return FALSE;
    // Losing the association overrides the adapter's scan mode. Without such a loss, mode 0
    // refuses every scan and mode 1 lets only an urgent roam through.
    if (!(b->RoamForLinkLoss || b->RoamNotAssociated)) {
        if (b->AdapterScanMode == 0 || (b->AdapterScanMode == 1 && b->RoamUrgency != 1))
            return FALSE;
    }
    // While media is streaming, a scan is allowed only if there is no working link to disturb: no
    // connection, a lost link or no association.
    if (sta_of(port)->Settings.mediaStreaming) {
        if (connect_state(port) < 2 || b->RoamForLinkLoss)
            return TRUE;
        return assoc_state(port) == 0;
    }
    // An association state that is neither zero nor connected falls through to FALSE, so no scan
    // cuts into an association in progress.
    if (connect_state(port) < 2 || assoc_state(port) == 0 || associated(port))
        return !(adhoc_state(port) & 0x20);
    return FALSE;
}

// TRUE tells the tick to roam or reconnect from the present scan table. The connection lock must
// be held on entry; it is dropped around the candidate search and taken again, so connection state
// read before the call may be stale afterwards.
BOOLEAN StaRoamWithoutScan(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    ULONG kind = sta_of(port)->StaLastConnectionContext.lastConnectionKind;
    if (kind == 1)
        return TRUE;
    if (b->ScanFlags & STA_SCAN_QUICK_RECHECK)
        return FALSE;
    if (kind == 2)
        return FALSE;
    // An urgent roam also has to respect the backoff, in seconds; others use 1.
    ULONG interval = b->RoamUrgency == 1 ? b->RoamBackoff : 1;
    ULONGLONG n = now_ms();
    ULONGLONG elapsed = (n > b->LastFullScanTime ? n - b->LastFullScanTime : 0) / 1000;
    // The table still counts as fresh within the backoff or the scan period. With ScanPeriod 60
    // and a full scan 30 s ago, the candidates are searched. With no candidate an urgent roam
    // returns FALSE and so scans, while a non-urgent check returns TRUE and skips the scan.
    if (elapsed < interval || elapsed < b->ScanPeriod || (ccx_roam_list_ready(port) && b->RoamRequired)) {
        StaUnlockConnection(port);
        BOOLEAN better = StaRoamCandidateAvailable(port);
        StaLockConnection(port);
        return better || b->RoamUrgency != 1;
    }
    return ccx_voice_roam_pending(port) && b->RoamRequired;
}

// Enter with the connection lock held; it is released around the connect or roam call and held
// again on return. Connection state 2 without an association starts a connect, state 3 a roam, and
// other states do nothing.
void StaStartRoamOrReconnect(MP_PORT *port)
{
    STA_SCAN_BLOCK *b = blk(port);
    if (connect_state(port) == 2 && assoc_state(port) == 0) {
        StaUnlockConnection(port);
        StaConnectInfra(port, FALSE);
        StaLockConnection(port);
    } else if (connect_state(port) == 3 && sta_of(port)->Settings.desiredBssType != STA_BSS_TYPE_INDEPENDENT &&
               (assoc_state(port) == 0 || b->RoamRequired)) {
        StaUnlockConnection(port);
        StaPerformRoam(port, TRUE);
        StaLockConnection(port);
    }
}

// Always forgets the beacon loss; with grow it also lengthens the wait between urgent scans. From
// 1 the steps are 2, 4, 8, 16, 32, 64, and then 128 exceeds 70 and returns to 1. A starting value
// of 0 also becomes 1.
void StaRoamBackoff(MP_PORT *port, UCHAR grow)
{
    STA_SCAN_BLOCK *b = blk(port);
    b->BeaconLost = 0;
    if (grow) {
        b->RoamBackoff *= 2;
        if (b->RoamBackoff > ROAM_BACKOFF_MAX || b->RoamBackoff == 0)
            b->RoamBackoff = 1;
    }
}

// ---- The tick -----------------------------------------------------------------------------------
void StaScanRoamTimer(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *port = static_cast<MP_PORT *>(arg);
    if (!port)
        return;
    STA_SCAN_BLOCK *b = blk(port);
    ULONGLONG n = now_ms();
    // Both reports run before the connection lock is taken, because StaUpdateLinkQuality takes it
    // itself. A quality update sets the time to n, so the speed report is skipped in that same
    // tick.
    if (n - b->LastLinkReportTime > LINK_REPORT_MS) {
        StaUpdateLinkQuality(port, FALSE);
        b->LastLinkReportTime = n;
    }
    if (b->LinkSpeedReport && n - b->LastLinkReportTime > LINK_SPEED_MS)
        StaIndicateLinkSpeed(port);

    StaClearAssocCostAfterSettle(port);
    StaSampleLinkRssi(port);
    StaLockConnection(port);
    b->ScanFlags &= ~STA_SCAN_TIMER_ARMED;
    // noScan says that this tick left no scan running, in which case the end of the function marks
    // the next check as due.
    bool noScan = true;
    bool startFailed = false;
    // An earlier tick's scan is still outstanding. Reasons that arose meanwhile can raise it to
    // priority 4, or cancel it when a CCX voice roam is pending or the CCX roam list is ready,
    // since the roam then need not wait for the scan.
    if (b->ScanFlags & STA_SCAN_CHECK_WANTED) {
        StaRefreshRoamReasons(port);
        if (b->RoamRequired && b->RoamUrgency == 1 && port->Vap) {
            if (!ccx_voice_roam_pending(port))
                wlan_scan_set_priority(port->Vap, port->ScanRequestorId, b->ScanId, 4);
            else
                wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, 0);
        }
        if (b->RoamRequired && ccx_roam_list_ready(port) && (b->ScanFlags & STA_SCAN_CHECK_WANTED) && port->Vap)
            wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, 0);
        noScan = false;
    } else if (b->ScanFlags & STA_SCAN_CHECK_DUE) {
        // Due becomes wanted before the lock is ever dropped, so a kick that arrives during the
        // unlocked calls below sees a check in progress and does not begin a second one.
        b->ScanFlags = (b->ScanFlags | STA_SCAN_CHECK_WANTED) & ~STA_SCAN_CHECK_DUE;
        if (!StaScanRoamRequired(port)) {
            b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
        } else {
            if (connect_state(port) == 3 && (b->RoamForLinkLoss || b->RoamNotAssociated)) {
                StaUnlockConnection(port);
                StaIndicateRoamingStartOnce(port, ROAM_REASON_ASSOCIATION_LOST);
                StaLockConnection(port);
            }
            if (!StaCheckScanAllowed(port, 4)) {
                // A refused scan ends this check only. noScan is still true, so the due mark comes
                // back below and the question is asked again one tick later.
                b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
            } else if (StaRoamWithoutScan(port)) {
                b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
                StaRoamBackoff(port, FALSE);
                StaStartRoamOrReconnect(port);
            } else {
                b->ScanFlags |= STA_SCAN_CHECK_STARTED;
                // Copied while the lock is held, since the fields may change once it is released
                // for the scan start.
                bool urgent = b->RoamUrgency == 1;
                bool directed = b->DirectedCheckScan;
                ULONG priority = (b->RoamForLinkLoss || b->RoamNotAssociated) ? 4 : urgent ? 2 : 1;
                if (b->RoamNotAssociated)
                    ++b->ReconnectScanCount;
                // Set before the unlock, so whoever runs in the gap already finds the scan
                // outstanding. A failed start takes it back.
                b->ScanOutstanding = 1;
                StaUnlockConnection(port);
                // With the CCX association elements the scan ends as soon
                // as the table offers a better access point.
                // The port framework carries the scanner's check type in its
                // callback slot (the filling casts it back).
                const MP_SCAN_CALLBACK check =
                    StaCcxHasAssocElements(port)
                        ? reinterpret_cast<MP_SCAN_CALLBACK>(reinterpret_cast<void (*)()>(better_candidate_found))
                        : nullptr;
                UCHAR *t = b->ScanTemplate;
                // Starts as a failure, so a missing template goes the same way as a start that was
                // refused.
                NDIS_STATUS st = NDIS_STATUS_RESOURCES;
                if (t) {
                    ULONG type = urgent ? 0x80000003u : 3u;
                    std::memcpy(t + 12, &type, 4);
                    // The template is reused from scan to scan. Clearing the 36 SSID bytes first
                    // keeps the network name of an earlier directed scan out of an undirected one.
                    std::memset(t + 56, 0, 36);
                    if (directed)
                        std::memcpy(t + 56, sta_of(port)->Settings.desiredSsid, 36);
                    ULONG one = 1;
                    std::memcpy(t + 24, &one, 4);
                    st = Port11StartScan(port, t, b->ScanTemplateLength, priority, check, 0);
                }
                StaLockConnection(port);
                if (st == NDIS_STATUS_SUCCESS) {
                    b->ScanCheckTicks = 0;
                    noScan = false;
                } else {
                    b->ScanOutstanding = 0;
                    // The wanted and started marks are removed below, and with noScan still true
                    // the next tick tries again.
                    startFailed = true;
                }
            }
        }
    } else {
        noScan = false; // nothing is due until a kick or a completion
    }
    if (!(b->ScanFlags & STA_SCAN_CHECK_STOPPED)) {
        b->ScanFlags |= STA_SCAN_TIMER_ARMED;
        if (startFailed)
            b->ScanFlags &= ~(STA_SCAN_CHECK_WANTED | STA_SCAN_CHECK_STARTED);
    }
    // The wanted mark outlives a tick only while a scan is outstanding. Left set without one, it
    // would send every later tick into the refresh branch and no new check would begin.
    if (!b->ScanOutstanding)
        b->ScanFlags &= ~STA_SCAN_CHECK_WANTED;
    // Keeps the check going from tick to tick; this is also what lets the periodic tick count
    // advance. After a successful start the mark stays clear until something sets it again.
    if (noScan && !(b->ScanFlags & STA_SCAN_CHECK_STOPPED))
        b->ScanFlags |= STA_SCAN_CHECK_DUE;
    bool rearm = !(b->ScanFlags & STA_SCAN_CHECK_STOPPED);
    StaUnlockConnection(port);
    if (rearm)
        arm(port, STA_SCAN_CHECK_PERIOD_MS);
}

// ---- Reports ------------------------------------------------------------------------------------
void StaUpdateLinkQuality(MP_PORT *port, UCHAR force)
{
    STA_SCAN_BLOCK *b = blk(port);
    STA_ADHOC_BLOCK &a = sta_of(port)->AdHoc;
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    const bool adhoc = ieee80211vap_get_opmode(vap) == IEEE80211_M_IBSS;
    UCHAR mac[6] = {};
    LONG rssi = 0;
    ULONG last;
    bool up;
    if (adhoc) {
        NdisAcquireSpinLock(&a.adhocLock);
        up = a.adhocState == STA_ADHOC_RUNNING;
        last = a.adhocLastLinkQuality;
        NdisReleaseSpinLock(&a.adhocLock);
        // The peer walk takes the node table's lock: not under ours.
        if (up) {
            rssi = wlan_mlme_get_peer_rssi(vap);
            up = wlan_vap_get_bssid(vap, mac) == 0;
        }
    } else {
        // The node's RSSI is read through the node table's lock: not under ours.
        const LONG nodeRssi = wyn_hw_get_bss_rssi(vap);
        StaLockConnection(port);
        up = associated(port) && vap->vap_bss;
        if (up) {
            wlan_vap_get_bssid(vap, mac);
            rssi = static_cast<UCHAR>(nodeRssi);
        }
        last = b->LastLinkQuality;
        StaUnlockConnection(port);
    }
    if (!up)
        return;
    // The adapter's one mapping, the one the BSS list reports too.
    ULONG q = StaLinkQuality(port, rssi + b->RssiOffset);
    // Reports only when the quality enters another step of 20, unless forced. From 61 to 79 both
    // give 3 and nothing is sent; from 61 to 59 the step falls to 2 and a report goes out. The
    // comparison is with the last reported value, not the last measured one.
    if (!force && q / 20 == last / 20)
        return;
    // A 12-byte head followed by one entry: 6 bytes of address and 1 of quality make 19. The head
    // holds an entry count of 1 and the offset 12 at which the entry begins.
    UCHAR record[19] = {};
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 12;
    ULONG one = 1, offset = 12;
    std::memcpy(record + 4, &one, 4);
    std::memcpy(record + 8, &offset, 4);
    std::memcpy(record + 12, mac, 6);
    record[18] = static_cast<UCHAR>(q);
    if (adhoc) {
        NdisAcquireSpinLock(&a.adhocLock);
        a.adhocLastLinkQuality = q;
        NdisReleaseSpinLock(&a.adhocLock);
    } else {
        StaLockConnection(port);
        b->LastLinkQuality = q;
        StaUnlockConnection(port);
    }
    StaIndicateStatus(port, NDIS_STATUS_DOT11_LINK_QUALITY, nullptr, record, sizeof record);
}

void StaIndicateLinkSpeed(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    const bool up = ieee80211vap_get_opmode(vap) == IEEE80211_M_IBSS ? adhoc_state(port) == STA_ADHOC_RUNNING
                                                                    : associated(port);
    if (!up)
        return;
    // Each rate is widened to 64 bits before the multiplication; a 32-bit product would wrap for
    // rates above 4294967. The halves are then passed low before high, receive before transmit.
    ULONGLONG tx = ULONGLONG{wyn_hw_get_current_tx_rate(port->HwDevice, vap)} * 1000;
    ULONGLONG rx = ULONGLONG{Sta11GetRxLinkSpeed(port)} * 1000;
    Port11IndicateLinkState(port, static_cast<ULONG>(rx), static_cast<ULONG>(rx >> 32), static_cast<ULONG>(tx),
                            static_cast<ULONG>(tx >> 32));
}
