// The network list offload: the preferred networks the operating system
// hands down, the offload channel order of the port's scans, the status
// change when a listed network is first heard, the scan at system resume
// with its early end and outcome, and the offload's own periodic scans.
#include "os/win_nwf/extsta/Sta_Nlo.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG PROFILE_TAG = POOL_TAG("RtlS");
constexpr ULONG TEMPLATE_SCAN_TYPE = 32;
constexpr ULONG TEMPLATE_PHY_OFFSET = 52;
// Byte offset of the channel hints within a list entry. Hints are 8 bytes apart and hold the
// channel in their second four bytes, so hint 0 has its channel at 48 and hint 3 at 72.
constexpr ULONG ENTRY_HINTS = 44;
constexpr ULONG HINTS = 4;
constexpr ULONG SSID_MAX = 32;
// These follow the hinted channels in the scan order. The numbers are distinct, and
// StaNloBuildChannelList relies on that when it checks them against the hints alone.
constexpr ULONG DEFAULT_CHANNELS[] = {1,  2,  3,  4,   5,   6,   7,   8,   9,   10,  11,  12,  13,
                                      14, 36, 40, 44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                      116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

// The cast makes no pointer adjustment, so the MP_PORT must be the start of a Sta11Port.
Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
STA_NLO_BLOCK &nlo(MP_PORT *port) { return sp(port)->Nlo; }
// Copying the bytes avoids an aligned ULONG access, as the list and the template are addressed by
// byte offset.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
// Falls back from the port's own device pointer to the one reached through the Vap. The result is
// null when the port has neither, so callers test it.
ieee80211com *ic_of(MP_PORT *port)
{
    return port->Ic ? port->Ic : port->Vap ? wlan_get_device(port->Vap) : nullptr;
}

bool listed(const ULONG *list, ULONG n, ULONG ch)
{
    for (ULONG i = 0; i < n; ++i)
        if (list[i] == ch)
            return true;
    return false;
}

// The channel of hint h of entry i (0: none).
ULONG hint_channel(const STA_NLO_BLOCK &b, ULONG i, ULONG h) { return rd32(b.nloEntries[i] + ENTRY_HINTS + 8 * h + 4); }

// The timer comes back no sooner than this. The list's periods may be
// zero: a tick that starts no scan, or a scan that ends at once (cancelled,
// or with nothing to do), would otherwise bring it back at the same instant
// for ever, and starve everything else of the processor.
constexpr ULONG TICK_MIN_MS = 1000;

// Replaces an expiry still pending with a new one. Zero becomes TICK_MIN_MS and other values pass
// through unchanged. Without an initialised timer the call does nothing, so callers need not test
// nloTimerReady first.
void restart_timer(STA_NLO_BLOCK &b, ULONG ms)
{
    if (!b.nloTimerReady)
        return;
    OS_TIMER_CANCEL(&b.nloTimer);
    OS_TIMER_START(&b.nloTimer, ms ? ms : TICK_MIN_MS);
}

// An event that was not set up is skipped, and its signal is then simply lost.
void set_named_event(MP_PORT *port, ULONG which)
{
    if (port->NamedEventObjects[which])
        KeSetEvent(port->NamedEventObjects[which], 0, FALSE);
}
} // namespace

// ---- Context -------------------------------------------------------------------------------------
NDIS_STATUS StaCreateProfileContext(MP_PORT *port)
{
    // Builds what the offload scans need once per port: the scan template, the timer and the
    // requestor id. Only a failed template allocation is reported. The port owns the template
    // until StaFreeProfileContext.
    STA_NLO_BLOCK &b = nlo(port);
    auto *t = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, STA_SCAN_TEMPLATE_SIZE,
                                                            PROFILE_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!t)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(t, 0, STA_SCAN_TEMPLATE_SIZE);
    wr32(t + 0, 1);              // infrastructure
    std::memset(t + 4, 0xFF, 6); // wildcard BSSID
    wr32(t + TEMPLATE_SCAN_TYPE, 3);
    wr32(t + TEMPLATE_PHY_OFFSET, 36);
    b.profileTemplate = t;
    b.profileTemplateLength = STA_SCAN_TEMPLATE_SIZE;
    // A timer that cannot be initialised does not fail the call. nloTimerReady then stays 0 and
    // the code that arms or cancels the timer leaves it alone.
    if (port->Adapter && !b.nloTimerReady && MpTimerInitForPort(port->Adapter, &b.nloTimer, StaNloTimer, port) == 0)
        b.nloTimerReady = 1;
    b.nloEntryCount = 0;
    b.nloChannelCount = 0;
    std::memset(b.nloChannels, 0, sizeof b.nloChannels);
    // Zero means that no id is held, so a repeated call keeps the id already obtained.
    if (port->Vap && b.nloRequestorId == 0)
        wlan_scan_get_requestor_id(port->Vap, "ExtStaProfile", &b.nloRequestorId);
    return NDIS_STATUS_SUCCESS;
}

// Undoes StaCreateProfileContext. The timer goes first because its tick uses the requestor id and
// the scan parameters released further down. Fields are reset as they are released, so a second
// call finds nothing left to free.
void StaFreeProfileContext(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    if (b.nloTimerReady) {
        StaLockConnection(port);
        b.nloActive = 0;
        StaUnlockConnection(port);
        // Inactive first, so that a running tick does not arm it again.
        OS_TIMER_CANCEL(&b.nloTimer);
        // Waits for a running tick with the connection lock released, because StaNloTimer takes
        // that lock itself and could otherwise never finish.
        MpTimerWaitForCallback(&b.nloTimer);
        b.nloTimerReady = 0;
    }
    if (port->Vap && b.nloRequestorId) {
        wlan_scan_clear_requestor_id(port->Vap, b.nloRequestorId);
        b.nloRequestorId = 0;
    }
    if (b.nloScanParams.ie_data)
        qfw_os_mem_free_tracked(const_cast<UCHAR *>(b.nloScanParams.ie_data));
    // ie_data is also freed when a new list arrives, so a stale pointer left here would be freed
    // twice.
    b.nloScanParams.ie_data = nullptr;
    if (b.profileTemplate)
        qfw_os_mem_free_tracked(b.profileTemplate);
    b.profileTemplate = nullptr;
    b.profileTemplateLength = 0;
}

// ---- The list ------------------------------------------------------------------------------------
NDIS_STATUS Sta11SetNetworkList(MP_PORT *port, PVOID list) { return Sta11SetOffloadNetworkList(port, list); }

// Takes over a new list, or turns the offload off when the count is zero. By byte offset the list
// holds flags at 4, fast period at 8, fast iterations at 12, slow period at 16 and count at 20,
// with the entries from STA_NLO_LIST_HEAD. No length is passed, so the caller must supply a buffer
// that really holds the header and the counted entries. A null list is refused before any state
// changes.
NDIS_STATUS Sta11SetOffloadNetworkList(MP_PORT *port, PVOID list)
{
    STA_NLO_BLOCK &b = nlo(port);
    Sta11Port *s = sp(port);
    const auto *l = static_cast<const UCHAR *>(list);
    if (!l)
        return NDIS_STATUS_INVALID_DATA;
    // Until nloWoke is set again, StaNloScanTerminationCheck ends no scan early.
    b.nloWoke = 0;
    ULONG count = rd32(l + 20);
    if (count == 0) {
        if (b.nloTimerReady)
            OS_TIMER_CANCEL(&b.nloTimer);
        if (s->Scan.ScanFlags.load() & STA_SCAN_NLO_RUNNING)
            StaCancelScansAndWait(port, STA_CANCEL_NLO_SCAN);
        StaLockConnection(port);
        s->Scan.ScanFlags &= ~STA_SCAN_NLO_RUNNING;
        s->Scan.ScanFlags |= STA_SCAN_NLO_STOPPED;
        // The old entries stay in the block, but with nloActive clear they are no longer matched,
        // and a tick that still fires returns without scanning or arming the timer.
        b.nloActive = b.nloResumeScan = b.nloResumePending = 0;
        s->nloIndicationAllowed = 1;
        StaUnlockConnection(port);
        return NDIS_STATUS_SUCCESS;
    }
    // The list is in the operating system's order of preference: the
    // first 128 networks are kept, the rest are not offloaded.
    if (count > STA_NLO_MAX_ENTRIES)
        count = STA_NLO_MAX_ENTRIES;
    const ULONG flags = rd32(l + 4);
    StaLockConnection(port);
    b.nloActive = 1;
    b.nloResumePending = 1;
    s->nloIndicationAllowed = 0;
    s->Scan.ScanFlags &= ~STA_SCAN_NLO_STOPPED;
    b.nloFlags = flags;
    // The list gives its periods in seconds and the timer takes milliseconds: 10 becomes 10000.
    b.nloFastPeriod = rd32(l + 8) * 1000;
    b.nloFastIterations = rd32(l + 12);
    b.nloSlowPeriod = rd32(l + 16) * 1000;
    // Counting starts at 1 because the timer is armed below with the fast period before the first
    // scan. With three fast iterations, scans 1 to 3 each follow a fast period, and the slow
    // period begins before scan 4.
    b.nloIteration = 1;
    std::memcpy(b.nloEntries, l + STA_NLO_LIST_HEAD, count * STA_NLO_ENTRY_SIZE);
    b.nloEntryCount = count;
    // The marks are kept by index, parallel to nloEntries and nloChannels. Old ones would be
    // credited to whatever network or channel now has that index.
    std::memset(b.nloFound, 0, sizeof b.nloFound);
    std::memset(b.nloChannelSeen, 0, sizeof b.nloChannelSeen);
    StaUnlockConnection(port);

    // A list set while an offload scan runs keeps its parameters until it ends.
    if (!(s->Scan.ScanFlags.load() & STA_SCAN_NLO_RUNNING)) {
        if (b.nloScanParams.ie_data)
            qfw_os_mem_free_tracked(const_cast<UCHAR *>(b.nloScanParams.ie_data));
        std::memset(static_cast<void *>(&b.nloScanParams), 0, sizeof b.nloScanParams);
        if (b.profileTemplate)
            StaFillScanParams(port, &b.nloScanParams, b.profileTemplate, b.profileTemplateLength, 3, 1, nullptr, 0);
    }
    // Must follow both the copy of the entries, whose hints it reads from the block, and the reset
    // of the parameters above, which would wipe the channel list it stores.
    NDIS_STATUS status = StaNloBuildChannelList(port, &b.nloScanParams, l);
    if (flags & STA_NLO_FLAG_RESUME_SCAN)
        b.nloResumeScan = 0;
    // Nothing else starts the offload scans: the timer is armed here and
    // the scans' completions keep it going.
    restart_timer(b, b.nloFastPeriod);
    return status;
}

// Orders the channels so that likely ones come first: the hints in list order, then the defaults,
// then whatever else the device supports. Hints 6 and 36 give 6, 36, 1, 2, 3, 4, 5, 7 and so on.
// Duplicates are dropped and the total stops at STA_NLO_MAX_CHANNELS. Without a device only the
// defaults remain.
NDIS_STATUS StaNloBuildChannelList(MP_PORT *port, ieee80211_scan_params *params, const UCHAR *)
{
    STA_NLO_BLOCK &b = nlo(port);
    ieee80211com *ic = ic_of(port);
    ULONG n = 0;
    std::memset(b.nloChannels, 0, sizeof b.nloChannels);
    for (ULONG i = 0; i < b.nloEntryCount && ic; ++i)
        for (ULONG h = 0; h < HINTS; ++h) {
            const ULONG number = hint_channel(b, i, h);
            if (!number)
                continue;
            // A hint for a channel the device does not know is dropped, so it takes no slot.
            ieee80211_channel *c = ieee80211_find_dot11_channel(ic, number, 0);
            if (!c)
                continue;
            const ULONG ieee = static_cast<ULONG>(wlan_channel_ieee(c));
            if (!listed(b.nloChannels, n, ieee) && n < STA_NLO_MAX_CHANNELS)
                b.nloChannels[n++] = ieee;
        }
    // The count is frozen here: the defaults do not repeat among themselves, so each needs
    // comparing only with the hinted part.
    const ULONG hints = n;
    for (ULONG d : DEFAULT_CHANNELS)
        if (!listed(b.nloChannels, hints, d) && n < STA_NLO_MAX_CHANNELS)
            b.nloChannels[n++] = d;
    if (ic) {
        ieee80211_channel *chans[STA_NLO_MAX_CHANNELS];
        int k = wlan_get_channel_list(ic, 0, chans, STA_NLO_MAX_CHANNELS);
        // A failed or out-of-range count is treated as an empty list, so that the loop does not
        // read unfilled slots of chans.
        if (k < 0 || k > static_cast<int>(STA_NLO_MAX_CHANNELS))
            k = 0;
        // A channel the device lists in several modes is scanned once.
        for (int j = 0; j < k && n < STA_NLO_MAX_CHANNELS; ++j) {
            const ULONG ieee = static_cast<ULONG>(wlan_channel_ieee(chans[j]));
            if (!listed(b.nloChannels, n, ieee))
                b.nloChannels[n++] = ieee;
        }
    }
    b.nloChannelCount = n;
    if (params) {
        // The parameters point at the block's array and hold no copy, so rebuilding nloChannels
        // also changes what they refer to.
        params->chan_list = b.nloChannels;
        params->num_channels = n;
    }
    return NDIS_STATUS_SUCCESS;
}

// Overrides the channels and dwell times of a scan being prepared while a list is active.
// Otherwise the caller's parameters are left untouched.
void StaNloApplyScanParams(MP_PORT *port, ieee80211_scan_params *p)
{
    STA_NLO_BLOCK &b = nlo(port);
    if (!b.nloActive || !b.nloChannelCount)
        return;
    p->chan_list = b.nloChannels;
    p->num_channels = b.nloChannelCount;
    p->min_dwell_time_active = p->max_dwell_time_active = 20;
    p->min_dwell_time_passive = p->max_dwell_time_passive = 120;
    // Keeps the probe interval within the shortened active dwell: 50 is cut to 20, while 10 stays.
    if (p->repeat_probe_time > p->min_dwell_time_active)
        p->repeat_probe_time = p->min_dwell_time_active;
    if (b.nloFlags & STA_NLO_FLAG_RESUME_SCAN) {
        // The context must be the port, since StaNloScanTerminationCheck casts its argument back
        // to MP_PORT.
        p->check_termination_function = StaNloScanTerminationCheck;
        p->check_termination_context = port;
    }
}

// ---- Heard networks ------------------------------------------------------------------------------
void StaNloScanEntryUpdated(MP_PORT *port, ieee80211_scan_entry *entry, BOOLEAN isNew)
{
    STA_NLO_BLOCK &b = nlo(port);
    Sta11Port *s = sp(port);
    ieee80211com *ic = ic_of(port);
    if (!entry || !ic || !ic->ic_curchan)
        return;
    if (s->connectionState >= 2 && s->associationState == STA_CONNECTION_STATE_CONNECTED) {
        // An existing connection settles the wait at resume, so it is signalled instead of
        // matching the entry. This comes before the lock is taken, as StaNloSignalConnected takes
        // it itself.
        if (StaNloResumeScanArmed(port))
            StaNloSignalConnected(port);
        StaLockConnection(port);
        s->nloIndicationAllowed = 1;
        StaUnlockConnection(port);
        return;
    }
    UCHAR ssid[SSID_MAX];
    UCHAR len = 0;
    // The SSID pointer is used only under the entry lock, and the bytes are copied out for the
    // comparison later. A missing or overlong SSID becomes length 0, which matches nothing.
    wlan_scan_entry_lock(entry);
    const UCHAR *p = ieee80211_scan_entry_ssid(entry, &len);
    if (!p || len > SSID_MAX)
        len = 0;
    if (len)
        std::memcpy(ssid, p, len);
    wlan_scan_entry_unlock(entry);
    if (!b.nloActive || len == 0 || !isNew)
        return;
    // With the resume flag, a network counts only while the resume outcome is pending, or while a
    // resume scan is marked and the port has a scan outstanding.
    if (b.nloFlags & STA_NLO_FLAG_RESUME_SCAN) {
        const bool ownScan = s->Scan.ScanOutstanding != 0;
        if (!((b.nloResumeScan && ownScan) || b.nloResumePending))
            return;
    }
    if (b.nloFlags & STA_NLO_FLAG_IGNORE_HEARD)
        return;
    // This is the channel the device is tuned to at the moment, not one read from the entry.
    const ULONG here = static_cast<ULONG>(wlan_channel_ieee(ic->ic_curchan));
    bool matched = false;
    StaLockConnection(port);
    for (ULONG i = 0; i < b.nloEntryCount && i < STA_NLO_MAX_ENTRIES; ++i) {
        const ULONG l = rd32(b.nloEntries[i]);
        if (l != len || std::memcmp(b.nloEntries[i] + 4, ssid, len) != 0)
            continue;
        // The search stops at the first match, so an SSID listed twice marks only the earlier,
        // more preferred entry.
        b.nloFound[i] = 1;
        for (ULONG c = 0; c < b.nloChannelCount; ++c)
            if (b.nloChannels[c] == here) {
                b.nloChannelSeen[c] = 1;
                break;
            }
        matched = true;
        break;
    }
    StaUnlockConnection(port);
    // Sent after the lock is released and without data: the indication says that something
    // changed, not which network was heard.
    if (matched)
        Port11IndicateStatus(port, NDIS_STATUS_DOT11_OFFLOAD_NETWORK_STATUS_CHANGED, nullptr, nullptr, 0);
}

// ---- Resume --------------------------------------------------------------------------------------
UCHAR StaNloResumeScanArmed(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    return port->Adapter && port->Adapter->Dot11ExtSwitch3 && (b.nloFlags & STA_NLO_FLAG_RESUME_SCAN) &&
                   b.nloActive && b.nloResumePending
               ? 1
               : 0;
}

BOOLEAN StaNloArmedForResume(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    return port->Adapter && port->Adapter->Dot11ExtSwitch3 && (b.nloFlags & STA_NLO_FLAG_RESUME_SCAN) &&
                   b.nloActive
               ? TRUE
               : FALSE;
}

// Returns nonzero to end the scan once a heard network can no longer be beaten by a more preferred
// one. Say entry 0 hints at channel 6 and entry 1 was heard: while channel 6 is unmarked the
// result is 0, and once it is marked the result is 1. The function takes the connection lock, so
// it must not be called with it held.
int StaNloScanTerminationCheck(PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    STA_NLO_BLOCK &b = nlo(port);
    if (!b.nloWoke || !StaNloResumeScanArmed(port))
        return 0;
    StaLockConnection(port);
    const ULONG count = b.nloEntryCount < STA_NLO_MAX_ENTRIES ? b.nloEntryCount : STA_NLO_MAX_ENTRIES;
    int end = 0;
    // Nothing ranks above the first entry, so hearing it is enough.
    if (count && b.nloFound[0]) {
        end = b.nloFound[0];
    } else {
        for (ULONG i = 0; i + 1 < count; ++i) {
            bool unseen = false;
            for (ULONG h = 0; h < HINTS && !unseen; ++h) {
                const ULONG ch = hint_channel(b, i, h);
                // The first zero ends an entry's hints. An entry with no hints does not hold up
                // the networks below it.
                if (!ch)
                    break;
                // A hinted channel missing from nloChannels is not going to be scanned, so it
                // leaves unseen false and is not waited for.
                for (ULONG c = 0; c < b.nloChannelCount; ++c)
                    if (b.nloChannels[c] == ch) {
                        unseen = !b.nloChannelSeen[c];
                        break;
                    }
            }
            if (unseen)
                break; // network i may still be heard
            if (b.nloFound[i + 1]) {
                end = b.nloFound[i + 1];
                break;
            }
        }
    }
    StaUnlockConnection(port);
    return end;
}

// Publishes the outcome of the resume scan. The lowest marked index wins, as the list is in order
// of preference.
void StaNloResumeScanDone(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    if (!StaNloResumeScanArmed(port))
        return;
    StaLockConnection(port);
    ULONG found = ~0u;
    for (ULONG i = 0; i < b.nloEntryCount && i < STA_NLO_MAX_ENTRIES; ++i)
        if (b.nloFound[i]) {
            found = i;
            break;
        }
    if (found != ~0u) {
        // The result is filled in before the event is set, so that a waiter woken by it finds the
        // network already there.
        port->NetworkListResult[0] = 1;
        // The DOT11_SSID: its length (at most 32) and bytes.
        ULONG len = rd32(b.nloEntries[found]);
        if (len > SSID_MAX)
            len = SSID_MAX;
        port->NetworkListResult[1] = len;
        std::memcpy(&port->NetworkListResult[2], b.nloEntries[found] + 4, SSID_MAX);
        // Cleared only on success. After a scan that found nothing the port stays armed, and a
        // later scan can still deliver the network.
        b.nloResumePending = 0;
    }
    StaUnlockConnection(port);
    if (found != ~0u)
        StaNloSignalFound(port);
    else
        StaNloSignalNotFound(port);
}

NDIS_STATUS StaNloSignalFound(MP_PORT *port)
{
    set_named_event(port, STA_NLO_EVENT_FOUND);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaNloSignalNotFound(MP_PORT *port)
{
    set_named_event(port, STA_NLO_EVENT_NOT_FOUND);
    return NDIS_STATUS_SUCCESS;
}

void StaNloSignalConnected(MP_PORT *port)
{
    // The test comes first because it depends on nloResumePending, which is cleared below.
    // Clearing it keeps later calls from signalling again until a new list arms it.
    if (!StaNloResumeScanArmed(port))
        return;
    set_named_event(port, STA_NLO_EVENT_CONNECTED);
    StaLockConnection(port);
    nlo(port).nloResumePending = 0;
    StaUnlockConnection(port);
}

void StaNloSignalRetrying(MP_PORT *port)
{
    // Leaves nloResumePending set, as a retry is not yet an outcome.
    if (StaNloResumeScanArmed(port))
        set_named_event(port, STA_NLO_EVENT_RETRYING);
}

// ---- Offload scans -------------------------------------------------------------------------------
UCHAR StaIsNloScanInProgress(MP_PORT *port)
{
    return (sp(port)->Scan.ScanFlags.load() & STA_SCAN_NLO_RUNNING) ? 1 : 0;
}

BOOLEAN StaIsNloScan(MP_PORT *port, USHORT requestor)
{
    // Zero is refused explicitly, since nloRequestorId is also 0 when no id is registered and the
    // two would compare equal.
    return requestor != 0 && nlo(port).nloRequestorId == requestor ? TRUE : FALSE;
}

// One tick of the periodic scans. It takes a snapshot under the lock and acts after releasing it,
// because StaStartNloScan takes the lock too. When a scan is started, the timer is armed again by
// its completion or its failure path. While the offload is stopped, the tick only arms the next
// one.
void StaNloTimer(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *port = static_cast<MP_PORT *>(arg);
    STA_NLO_BLOCK &b = nlo(port);
    Sta11Port *s = sp(port);
    StaLockConnection(port);
    const bool active = b.nloActive != 0;
    const bool fast = b.nloIteration < b.nloFastIterations;
    const bool stopped = (s->Scan.ScanFlags & STA_SCAN_NLO_STOPPED) != 0;
    StaUnlockConnection(port);
    if (!active)
        return;
    if (!stopped)
        StaStartNloScan(port, fast ? 3 : 2);
    else
        restart_timer(b, fast ? b.nloFastPeriod : b.nloSlowPeriod);
}

NDIS_STATUS StaStartNloScan(MP_PORT *port, ULONG priority)
{
    STA_NLO_BLOCK &b = nlo(port);
    Sta11Port *s = sp(port);
    StaLockConnection(port);
    // Marked before the scan is started, because its completion may run before wlan_scan_start
    // returns. Marking it afterwards could leave the scan shown as running for good.
    b.nloScanOutstanding = 1;
    s->Scan.ScanFlags |= STA_SCAN_NLO_RUNNING;
    StaUnlockConnection(port);
    const int rc =
        port->Vap ? wlan_scan_start(port->Vap, &b.nloScanParams, b.nloRequestorId, priority, &b.nloScanId) : -1;
    // A scan that did not start brings no completion, so the marks are undone here and the timer
    // is armed for another try. The caller gets success in either case.
    if (rc != 0) {
        StaLockConnection(port);
        b.nloScanOutstanding = 0;
        s->Scan.ScanFlags &= ~STA_SCAN_NLO_RUNNING;
        StaUnlockConnection(port);
        restart_timer(b, b.nloFastPeriod);
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_SUCCESS;
}

// The exclusive operation is ended once for each begin: a preempted scan
// that completes later, or one taken out of the queue before it ran,
// ends nothing more.
void StaNloScanStarted(MP_PORT *port)
{
    StaLockConnection(port);
    // The flag is tested and set in one hold of the lock, so a scan started again without a
    // preemption or completion in between does not begin a second exclusive operation.
    const bool begin = !nlo(port).nloExclusive;
    nlo(port).nloExclusive = 1;
    StaUnlockConnection(port);
    if (begin && port->Adapter)
        MpBeginExclusiveOperation(port->Adapter, 0);
}

// Gives up the exclusive operation but leaves STA_SCAN_NLO_RUNNING set: the scan still counts as
// in progress until StaNloScanCompleted.
void StaNloScanPreempted(MP_PORT *port)
{
    StaLockConnection(port);
    const bool end = nlo(port).nloExclusive != 0;
    nlo(port).nloExclusive = 0;
    StaUnlockConnection(port);
    if (end && port->Adapter)
        MpEndExclusiveOperation(port->Adapter);
}

// Clears the scan's state and arms the timer for the next one, which keeps the periodic scans
// going. The exclusive operation is ended only if a preemption has not already done so.
void StaNloScanCompleted(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    Sta11Port *s = sp(port);
    StaLockConnection(port);
    s->Scan.ScanFlags &= ~STA_SCAN_NLO_RUNNING;
    b.nloScanOutstanding = 0;
    b.nloScanId = 0;
    const bool end = b.nloExclusive != 0;
    b.nloExclusive = 0;
    const bool active = b.nloActive != 0;
    ULONG next = 0;
    if (active) {
        // With three fast iterations, the completions at counts 1 and 2 choose the fast period.
        // The one at 3 chooses the slow period, and the count stays at 3 from then on.
        if (b.nloIteration < b.nloFastIterations) {
            ++b.nloIteration;
            next = b.nloFastPeriod;
        } else {
            next = b.nloSlowPeriod;
        }
    }
    StaUnlockConnection(port);
    if (end && port->Adapter)
        MpEndExclusiveOperation(port->Adapter);
    if (active)
        restart_timer(b, next);
}

// Pauses the offload but keeps the list and nloActive. A scan already running is not cancelled.
// Its completion arms the timer again, but the tick then sees STA_SCAN_NLO_STOPPED and starts no
// scan. Setting a non-empty list clears the flag.
void StaNloStop(MP_PORT *port)
{
    STA_NLO_BLOCK &b = nlo(port);
    StaLockConnection(port);
    const bool active = b.nloActive != 0;
    if (active)
        sp(port)->Scan.ScanFlags |= STA_SCAN_NLO_STOPPED;
    StaUnlockConnection(port);
    if (active && b.nloTimerReady)
        OS_TIMER_CANCEL(&b.nloTimer);
}
