// CCX radio measurement: the companion's measurement request becomes a
// radio-measurement scan of one channel; channel load, noise histogram,
// beacon and frame measurements run while the scan holds the channel, and
// the report goes back as a code-1 indication.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG RM_TAG = POOL_TAG("WynM");
constexpr ULONG SCAN_TAG = POOL_TAG("RtlS");
// Little-endian layout of a request entry: token at 0, type at 4, channel at 8 and duration at 10.
// A beacon entry instead has its mode at 12 and its duration at 16, so the walk must prove 20
// bytes before either is read.
constexpr ULONG ENTRY_SHORT = 12; // channel load, noise histogram
constexpr ULONG ENTRY_LONG = 20;  // beacon, frame
// Room for the fixed part and the SSID slot up to offset 56, then one PHY entry. The last field
// rm_parse writes, the channel, ends at 56 + 28 + 4 = 88.
constexpr ULONG SCAN_REQUEST_SIZE = 96;
constexpr ULONG SCAN_PHY_INFO = 56;
constexpr ULONG SCAN_PRIORITY = 3;
constexpr UCHAR BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR PROBE_ELEMENT[8] = {0xDD, 0x06, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00};
// Stands in for nfBase wherever that is zero, that is, when the measurement began without floor
// information.
constexpr LONG RSSI_FLOOR_DEFAULT = -96;

// Read byte by byte because entries start at offset 2 and need not be aligned. The top byte is
// widened first so that a value of 0x80 or more is not shifted into the sign bit of an int.
ULONG rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
USHORT rd16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void wr32(UCHAR *p, ULONG v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
    p[3] = UCHAR(v >> 24);
}
void wr16(UCHAR *p, USHORT v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
}

STA_CCX_RM_BLOCK *rm_of(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c ? &c->rm : nullptr;
}

// Carries one request from StaCcxSetRmRequest to the work item. rm_parse frees this block at once,
// while `copy` is either freed on refusal or handed to the RM block.
struct rm_work {
    MP_PORT *port;
    ULONG length;
    UCHAR *copy;
};

ULONG entry_type(const UCHAR *e) { return rd32(e + 4); }
USHORT entry_token(const UCHAR *e) { return rd16(e); }

// The entry a failure report names: its token and type, copied so that
// the report can be sent after the request is freed and the lock dropped.
struct rm_failure {
    // Zero means that there is no failure; the scan event handler tests this to decide whether a
    // report must be sent.
    ULONG status = 0;
    bool named = false;
    USHORT token = 0;
    ULONG type = 0;
};

void name_entry(rm_failure *f, ULONG status, const UCHAR *entry)
{
    f->status = status;
    f->named = entry != nullptr;
    if (entry) {
        f->token = entry_token(entry);
        f->type = entry_type(entry);
    }
}

// Token and type land at offsets 6 and 10, where build_report_locked puts them for its first
// record (2 + 4 and 2 + 8). The status takes that record's first four bytes, which stay zero in a
// finished report. An unnamed failure leaves token and type zero.
void send_failure(MP_PORT *port, const rm_failure &f)
{
    UCHAR r[STA_CCX_RM_FAILURE_SIZE] = {};
    wr16(r, 1);
    wr32(r + 2, f.status);
    if (f.named) {
        wr16(r + 6, f.token);
        wr32(r + 10, f.type);
    }
    const STA_CCX_TLV t{STA_CCX_TLV_RM_REPORT, sizeof r, r};
    StaCcxIndicate(port, STA_CCX_IND_STATUS, 1, &t);
}

// Ends the request being served (under rmLock): it is taken off the block
// and returned for the caller to free once the lock is dropped.
UCHAR *end_request_locked(STA_CCX_RM_BLOCK *b)
{
    // rmInProgress is not touched here, so a caller that ends a served request must bring it down
    // itself. Any failure must also be named before this call, since the entries are wiped below.
    UCHAR *r = b->rmRequest;
    b->rmRequest = nullptr;
    b->rmRequestLength = 0;
    b->rmRequestCount = 0;
    b->rmDuration = 0;
    b->rmScanStarted = 0;
    // The entries point into the request buffer, which the caller is about to free; left in place
    // they would dangle.
    std::memset(static_cast<void *>(b->rmEntries), 0, sizeof b->rmEntries);
    return r;
}

// A reading of the lower MAC's counters and noise. The registers are read
// over the bus, a wait that cannot be made under rmLock: readings are
// taken before the lock and handed in.
struct rm_reading {
    ULONG counts[4] = {};
    UCHAR flags[2] = {};
    LONG noise = 0;
    // At a measurement's start: the current channel's noise-floor
    // information, {clock, floor offset, lowest level counted}.
    bool haveFloor = false;
    ULONG floor[3] = {};
};

// A start first tells the lower MAC that a new activity reading follows
// and asks it for the floor of the channel the scan holds.
rm_reading take_reading(MP_PORT *port, bool start)
{
    rm_reading r;
    ieee80211com *ic = port->Ic;
    if (start && ic) {
        if (ic->ic_hal_value187)
            ic->ic_hal_value187(ic);
        // A missing callback, no current channel or a failed query leaves haveFloor false, and
        // start_locked then works with a base and limit of zero.
        r.haveFloor = ic->ic_get_channel_info && ic->ic_curchan &&
                      ic->ic_get_channel_info(ic, ic->ic_curchan, r.floor) == 0;
    }
    wyn_hw_get_cycle_counts(port->HwDevice, r.counts, r.flags);
    // The chip's reading is a signed 16-bit level.
    if (ic && ic->ic_hal_value182)
        r.noise = static_cast<SHORT>(ic->ic_hal_value182(ic));
    return r;
}

// The chip reads the noise in dBm; the histogram counts levels above the
// floor, in the scale of the lowest level counted, as received signal
// strengths are.
void set_activity(STA_CCX_RM_BLOCK *b, const rm_reading &r)
{
    std::memcpy(b->activity, r.counts, sizeof b->activity);
    std::memcpy(b->activityFlags, r.flags, sizeof b->activityFlags);
    // With nfBase at -95, a noise of -80 becomes level 15; without a base the default of -96 gives
    // 16.
    const LONG floor = b->nfBase ? b->nfBase : RSSI_FLOOR_DEFAULT;
    // Stored unsigned but cast back to LONG by noise_update_locked, so a noise below the floor
    // comes back as a negative level.
    b->lastNoise = static_cast<ULONG>(r.noise - floor);
    b->lastNoiseValid = r.flags[1] == 0;
}

// What a step under rmLock leaves to do once the lock is dropped: the
// port's mark and the lower MAC's receive filter are set over the bus.
struct rm_after {
    bool filter = false; // the mark changed: set it and reprogram the receive filter
    bool mark = false;   // the mark's state to set
    bool probe = false;  // send the beacon measurement's probe request
    bool scanRxStart = false;
    bool scanRxEnd = false;
};

// The power-save mark; records in `after` when the port's mark is to be
// switched (first holder, last release).
void ps_hold_locked(STA_CCX_RM_BLOCK *b, rm_after *after)
{
    // The count is shared by the histogram, the frame list and outside callers of StaCcxPsHold, so
    // the mark stays on until the last of them lets go.
    const bool first = b->psHoldCount == 0;
    if (b->psHoldCount < 0xFF)
        ++b->psHoldCount;
    if (first)
        after->filter = true;
    after->mark = true;
}

void ps_release_locked(STA_CCX_RM_BLOCK *b, rm_after *after)
{
    // A release without a hold is ignored; going below zero would wrap the count and leave the
    // mark set.
    if (b->psHoldCount == 0)
        return;
    if (--b->psHoldCount == 0) {
        after->filter = true;
        after->mark = false;
    }
}

// The mark the port is to carry now (after holds and releases of one step).
void ps_settle_locked(STA_CCX_RM_BLOCK *b, rm_after *after) { after->mark = b->psHoldCount > 0; }

// The flag makes repeated starts harmless: several beacon entries in one request tell the lower
// MAC of the scan-like reception once.
void start_scan_rx_locked(STA_CCX_RM_BLOCK *b, rm_after *after)
{
    if (b->scanRxActive)
        return;
    b->scanRxActive = 1;
    after->scanRxStart = true;
}

void end_scan_rx_locked(STA_CCX_RM_BLOCK *b, rm_after *after)
{
    if (!b->scanRxActive)
        return;
    b->scanRxActive = 0;
    if (after->scanRxStart)
        after->scanRxStart = false; // started and ended in one step: nothing to tell
    else
        after->scanRxEnd = true;
}

// Carries out what a step left, in the order the receiver needs: the mark
// and filter first, then the scan-like reception, the probe last so that
// its answers are heard.
void apply_after(MP_PORT *port, const rm_after &after)
{
    // `mark` counts only when `filter` is set. A hold on top of another leaves `filter` false and
    // costs no bus access.
    if (after.filter) {
        Port11SetPromiscuousFlag(port, after.mark ? TRUE : FALSE);
        wyn_hw_set_rxfilter(port->HwDevice);
    }
    ieee80211com *ic = port->Ic;
    if (after.scanRxStart && ic && ic->ic_scan_start)
        ic->ic_scan_start(ic);
    if (after.scanRxEnd && ic && ic->ic_scan_end)
        ic->ic_scan_end(ic);
    if (after.probe) {
        if (port->Vap)
            wlan_send_probereq(port->Vap, BROADCAST, BROADCAST, nullptr, 0, PROBE_ELEMENT, sizeof PROBE_ELEMENT);
    }
}

void add_at_level(STA_CCX_RM_BLOCK *b, LONG level, ULONG amount)
{
    // Bins are 5 dB wide. As the level is relative to nfBase, adding the base back gives dBm:
    // level 15 with base -95 is -80 dBm, and (15 + 92 - 95) / 5 = 2. Levels outside the range go
    // into the first or last bin.
    LONG bin = (level + 92 + b->nfBase) / 5;
    if (bin < 0)
        bin = 0;
    if (bin > 7)
        bin = 7;
    b->histogram[bin] += amount;
    // All bins are halved together, so their proportions survive while the sums stay far from
    // 32-bit overflow. StaCcxScaleHistogram needs just the proportions.
    if (b->histogram[bin] > 0x1FFFFFFF)
        for (ULONG &x : b->histogram)
            x /= 2;
}

void noise_update_locked(STA_CCX_RM_BLOCK *b, const rm_reading &reading, bool final)
{
    // set_activity overwrites both the counters and the noise, so the old values must be saved
    // first. Each update then covers the time since the one before it.
    const ULONG previous[4] = {b->activity[0], b->activity[1], b->activity[2], b->activity[3]};
    const bool pValid = b->lastNoiseValid != 0;
    const LONG p = static_cast<LONG>(b->lastNoise);
    set_activity(b, reading);
    const bool nValid = b->lastNoiseValid != 0;
    const LONG n = static_cast<LONG>(b->lastNoise);
    // Unsigned subtraction stays right across a counter wrap: from 0xFFFFFFF0 to 0x10 is 0x20.
    const ULONG dA = b->activity[0] - previous[0];
    const ULONG dB = final ? 0 : b->activity[1] - previous[1];
    const ULONG dC = b->activity[2] - previous[2];
    const ULONG dD = b->activity[3] - previous[3];
    // Counter 2 is the busy time and counter 3 the total, as StaCcxChannelLoad takes them. With a
    // total of 1000 and 300 busy, idle is 700; if dA + dB is 100, the other 200 busy units go to
    // `other`. The comparisons give zero where a subtraction would wrap.
    const ULONG idle = dC < dD ? dD - dC : 0;
    const ULONG other = dA + dB < dC ? dC - (dA + dB) : 0;
    const LONG limit = b->nfLimit;
    // With one usable noise reading, that one stands for the whole interval; with none, the level
    // is 0, which cannot exceed the limit because nfLimit was read as an unsigned byte.
    if (!nValid || !pValid) {
        const LONG v = nValid ? n : pValid ? p : 0;
        if (v > limit) {
            // This level cancels the offset in add_at_level, giving 0 / 5, so the idle time falls
            // in the lowest bin.
            add_at_level(b, 0 - 92 - b->nfBase, idle);
            add_at_level(b, v, other);
        } else {
            add_at_level(b, v, idle);
            add_at_level(b, limit, other);
        }
        return;
    }
    // Noise above the limit is credited to `other`, noise at or below it to `idle`. When the two
    // readings fall on opposite sides each keeps its own share; on the same side their mean is
    // used.
    if (n > limit) {
        if (p > limit) {
            add_at_level(b, 0 - 92 - b->nfBase, idle);
            add_at_level(b, (p + n) / 2, other);
        } else {
            add_at_level(b, p, idle);
            add_at_level(b, n, other);
        }
    } else if (p > limit) {
        add_at_level(b, n, idle);
        add_at_level(b, p, other);
    } else {
        add_at_level(b, (p + n) / 2, idle);
        add_at_level(b, limit, other);
    }
}

// Starts the measurements of the request (under rmLock). The entry that
// could not start, or null.

const UCHAR *start_locked(MP_PORT *port, STA_CCX_RM_BLOCK *b, const rm_reading &reading, bool *failed,
                          rm_after *after)
{
    *failed = false;
    // Everything left by an earlier measurement is cleared before the new floor is taken. nfBase
    // must be set before set_activity, which uses it to turn the noise into a level.
    b->histogramActive = 0;
    b->lastNoiseValid = 0;
    b->lastNoise = 0;
    std::memset(b->histogram, 0, sizeof b->histogram);
    b->nfBase = reading.haveFloor ? static_cast<LONG>(reading.floor[1]) : 0;
    b->nfLimit = reading.haveFloor ? static_cast<UCHAR>(reading.floor[2]) : 0;
    set_activity(b, reading);
    // The start counters are kept apart because noise updates move `activity` forward, while
    // channel load needs the difference over the whole measurement.
    std::memcpy(b->startActivity, b->activity, sizeof b->activity);
    for (ULONG i = 0; i < b->rmRequestCount; ++i) {
        const UCHAR *e = b->rmEntries[i];
        switch (entry_type(e)) {
        case STA_CCX_RM_CHANNEL_LOAD: break;
        case STA_CCX_RM_NOISE_HISTOGRAM:
            ps_hold_locked(b, after);
            b->histogramActive = 1;
            break;
        case STA_CCX_RM_BEACON: {
            // Mode 1 asks for a probe request and mode 0 just listens; a higher mode fails the
            // request. Entries before the failing one have already started, so the caller must run
            // stop_measurements_locked.
            const ULONG mode = rd32(e + 12);
            if (mode > 1) {
                *failed = true;
                return e;
            }
            // Merely noted here, since sending cannot be done under the lock. One beacon entry in
            // mode 1 is enough, and several still give a single probe.
            after->probe |= mode == 1;
            b->captureBeacons = 1;
            b->captureProbeResponses = 1;
            start_scan_rx_locked(b, after);
            break;
        }
        case STA_CCX_RM_FRAME:
            // The list is allocated at its full size on first use and kept for later measurements
            // until StaCcxRmCleanup, so adding a frame needs no allocation.
            if (!b->frameList) {
                b->frameList = static_cast<UCHAR *>(
                    qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle,
                                             STA_CCX_FRAME_LIST_MAX * STA_CCX_FRAME_ENTRY_SIZE, RM_TAG,
                                             NormalPoolPriority, __FILE__, __LINE__, 0));
                if (!b->frameList) {
                    *failed = true;
                    return e;
                }
            }
            // Resetting the count empties the list; the old bytes remain, so StaCcxFrameListAdd
            // must set up a new entry itself.
            b->frameListCount = 0;
            ps_hold_locked(b, after);
            b->frameListActive = 1;
            break;
        default:
            *failed = true;
            return e;
        }
    }
    return nullptr;
}

// Undoes what a started measurement holds (under rmLock).
void stop_measurements_locked(STA_CCX_RM_BLOCK *b, rm_after *after)
{
    // The active flags tell whether a hold is there to release, so this can run after a partial
    // start or when nothing was started.
    if (b->histogramActive) {
        b->histogramActive = 0;
        ps_release_locked(b, after);
    }
    b->captureBeacons = 0;
    b->captureProbeResponses = 0;
    end_scan_rx_locked(b, after);
    if (b->frameListActive) {
        b->frameListActive = 0;
        ps_release_locked(b, after);
    }
}

// Sizes the allocation and also steps from record to record while filling, so both passes must see
// the same frame count. The histogram's eight bins end at 14 + 8 = 22 within its 24 bytes.
ULONG record_size(const UCHAR *e, ULONG frames)
{
    switch (entry_type(e)) {
    case STA_CCX_RM_NOISE_HISTOGRAM: return 24;
    case STA_CCX_RM_FRAME: return 20 + STA_CCX_FRAME_ENTRY_SIZE * frames;
    default: return 16;
    }
}

// Builds the report at the measurement's end (under rmLock): the report,
// or null with *noMemory set.
UCHAR *build_report_locked(MP_PORT *port, STA_CCX_RM_BLOCK *b, const rm_reading &reading, ULONG *length,
                           bool *noMemory, rm_after *after)
{
    *noMemory = false;
    const ULONG frames = b->frameListCount;
    // Two bytes hold the record count. One channel load and one histogram make 2 + 16 + 24 = 42
    // bytes.
    ULONG size = 2;
    for (ULONG i = 0; i < b->rmRequestCount; ++i)
        size += record_size(b->rmEntries[i], frames);
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, RM_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r) {
        *noMemory = true;
        // Even without a report the measurement is over, so its captures and holds must be let go
        // here; the filling loop that normally does so is not reached.
        stop_measurements_locked(b, after);
        return nullptr;
    }
    // Zeroing matters beyond tidiness: the first four bytes of a record and its padding are not
    // written later and would carry old pool contents to the receiver.
    std::memset(r, 0, size);
    wr16(r, b->rmRequestCount);
    ULONG at = 2;
    for (ULONG i = 0; i < b->rmRequestCount; ++i) {
        const UCHAR *e = b->rmEntries[i];
        UCHAR *rec = r + at;
        const ULONG type = entry_type(e);
        wr16(rec + 4, entry_token(e));
        wr32(rec + 8, type);
        // The duration reported is the one the entry asked for, not the longest of the request nor
        // the raised minimum the scan used.
        wr16(rec + 12, type == STA_CCX_RM_BEACON ? rd16(e + 16) : rd16(e + 10));
        switch (type) {
        case STA_CCX_RM_CHANNEL_LOAD:
            // Counters since the measurement started.
            rec[14] = StaCcxChannelLoad(reading.counts[2] - b->startActivity[2],
                                        reading.counts[3] - b->startActivity[3]);
            break;
        case STA_CCX_RM_NOISE_HISTOGRAM:
            // The last stretch of time is added before scaling, then the bins are brought to byte
            // size. Scaling must come last, as adding raw counter amounts to scaled bins would
            // drown them.
            if (b->histogramActive) {
                b->histogramActive = 0;
                ps_release_locked(b, after);
                noise_update_locked(b, reading, true);
                StaCcxScaleHistogram(b->histogram);
            }
            for (int k = 0; k < 8; ++k)
                rec[14 + k] = UCHAR(b->histogram[k]);
            break;
        case STA_CCX_RM_BEACON:
            b->captureBeacons = 0;
            b->captureProbeResponses = 0;
            end_scan_rx_locked(b, after);
            break;
        // Collection stops before the copy. The lock is held throughout, so no frame can be added
        // between sizing the report and filling it.
        case STA_CCX_RM_FRAME:
            if (b->frameListActive) {
                b->frameListActive = 0;
                ps_release_locked(b, after);
            }
            wr32(rec + 16, frames);
            if (frames && b->frameList)
                std::memcpy(rec + 20, b->frameList, STA_CCX_FRAME_ENTRY_SIZE * frames);
            break;
        default: break;
        }
        at += record_size(e, frames);
    }
    *length = size;
    return r;
}

void free_block(UCHAR *p)
{
    if (p)
        qfw_os_mem_free_tracked(p);
}

// The parser: the walk of the request, then the measurement scan.
void rm_parse(PVOID context, NDIS_HANDLE)
{
    auto *w = static_cast<rm_work *>(context);
    MP_PORT *port = w->port;
    UCHAR *copy = w->copy;
    const ULONG length = w->length;
    qfw_os_mem_free_tracked(w);
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b) {
        free_block(copy);
        return;
    }
    NdisAcquireSpinLock(&b->rmLock);
    // Clearing the flag lets the next request be queued while this one is still served; that one
    // is then refused below through rmInProgress.
    InterlockedExchange(&b->rmQueued, 0);
    // Taken for refused requests too, and given back on the refusal path within the same lock
    // hold, so others under the lock see just the request being served.
    const LONG before = InterlockedIncrement(&b->rmInProgress) - 1;
    ULONG duration = 0;
    UCHAR channel = 0;
    const UCHAR *reached = nullptr;
    const ULONG n = rd16(copy);
    ULONG walked = 0;
    if (before == 0) {
        // Every entry lies inside the request and fits rmEntries; a short,
        // unknown or surplus entry ends the walk with duration 0.
        ULONG at = 2;
        for (ULONG i = 0; i < n; ++i) {
            // `length < at` is tested first so that the subtraction cannot wrap. A cut-off entry
            // cannot be named, hence the null.
            if (length < at || length - at < ENTRY_SHORT) {
                duration = 0;
                reached = nullptr;
                break;
            }
            const UCHAR *e = copy + at;
            reached = e;
            const ULONG type = entry_type(e);
            ULONG size = type == STA_CCX_RM_BEACON || type == STA_CCX_RM_FRAME ? ENTRY_LONG : ENTRY_SHORT;
            // The checks stand before the store into rmEntries and before the beacon's duration at
            // offset 16 is read. With a beacon type and 12 bytes left, for example, the walk ends
            // here and the report names that entry.
            if (type < STA_CCX_RM_CHANNEL_LOAD || type > STA_CCX_RM_FRAME || length - at < size ||
                i >= STA_CCX_RM_MAX_ENTRIES) {
                duration = 0;
                break;
            }
            // The measurements share one scan, so it lasts as long as the longest asks: durations
            // of 50 and 200 give 200.
            const ULONG d = type == STA_CCX_RM_BEACON ? rd16(e + 16) : rd16(e + 10);
            if (d > duration)
                duration = d;
            // The scan covers a single channel, and the last entry walked decides which.
            channel = e[8];
            // A pointer into `copy`, not a copy of the entry, so the request buffer must live
            // until end_request_locked has wiped these.
            b->rmEntries[i] = e;
            walked = i + 1;
            at += size;
        }
        if (walked != n)
            duration = 0;
    }
    // Zero stands for a failed walk, an empty request, entries that all ask for no time, and a
    // request that came while another is served. In that last case rmEntries belongs to the
    // running request and must be left alone.
    if (duration == 0) {
        if (before == 0)
            std::memset(static_cast<void *>(b->rmEntries), 0, sizeof b->rmEntries);
        else if (length >= 2 + ENTRY_SHORT)
            reached = copy + 2; // refused while another runs
        // Token and type are copied while `copy` is still alive, and the report goes out after the
        // lock is dropped.
        rm_failure f;
        name_entry(&f, STA_CCX_RM_FAIL_REFUSED, reached);
        InterlockedDecrement(&b->rmInProgress);
        NdisReleaseSpinLock(&b->rmLock);
        send_failure(port, f);
        free_block(copy);
        return;
    }
    // Raised after the refusal test, so that a duration of zero is refused rather than stretched
    // to the minimum.
    if (duration < STA_CCX_RM_MIN_DURATION_TU)
        duration = STA_CCX_RM_MIN_DURATION_TU;
    // The request is in place before its scan is asked for: the scan's
    // start may come before the scan request returns.
    b->rmRequest = copy;
    b->rmRequestLength = length;
    b->rmRequestCount = static_cast<USHORT>(n);
    b->rmDuration = static_cast<USHORT>(duration);
    b->rmScanStarted = 0;
    NdisReleaseSpinLock(&b->rmLock);

    UCHAR req[SCAN_REQUEST_SIZE] = {};
    wr32(req + 0, 3);                   // dot11BSSType: any
    std::memcpy(req + 4, BROADCAST, 6); // dot11BSSID
    wr32(req + 12, 3);                  // dot11ScanType: auto
    wr32(req + 24, 1);                  // one SSID (the wildcard) at offset 0
    wr32(req + 44, 1);                  // one PHY entry at offset 0
    UCHAR *phy = req + SCAN_PHY_INFO;
    phy[4] = 1; // bUseParameters
    // Minimum and maximum channel time are equal, so the dwell is exactly the measurement's
    // length.
    wr32(phy + 12, duration);
    wr32(phy + 16, duration);
    wr32(phy + 20, 1); // logical channel numbers
    // The list size is in bytes: one 32-bit channel number.
    wr32(phy + 24, 4);
    wr32(phy + 28, channel);
    ULONG read = 0, needed = 0;
    const NDIS_STATUS s = MpSetScanRequest(port, req, sizeof req, &read, &needed, 1);

    NdisAcquireSpinLock(&b->rmLock);
    if (s == NDIS_STATUS_SUCCESS) {
        // During the scan call the scan may have started or the request may have ended. Starting
        // the timer regardless would leave a time-out running against a measurement already under
        // way.
        if (b->rmRequest == copy && !b->rmScanStarted && b->rmTimerReady)
            OS_TIMER_START(&b->rmTimeoutTimer, STA_CCX_RM_TIMEOUT_MS);
        NdisReleaseSpinLock(&b->rmLock);
        return;
    }
    UCHAR *dropped = nullptr;
    rm_failure f;
    // If the request is no longer on the block, a scan event has ended and freed it, so neither
    // the report nor the free may be repeated.
    if (b->rmRequest == copy) {
        name_entry(&f, STA_CCX_RM_FAIL_REFUSED, b->rmEntries[0]);
        dropped = end_request_locked(b);
        InterlockedDecrement(&b->rmInProgress);
    }
    NdisReleaseSpinLock(&b->rmLock);
    if (dropped) {
        send_failure(port, f);
        free_block(dropped);
    }
}
} // namespace

// ---- Block life ------------------------------------------------------------------------------------
NDIS_STATUS StaCcxRmInit(MP_PORT *port)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return STATUS_UNSUCCESSFUL;
    // Zeroing comes first because the ready flag, the vap and the scan id all count as "not set
    // up" when zero.
    std::memset(static_cast<void *>(b), 0, sizeof *b);
    NdisAllocateSpinLock(&b->rmLock);
    b->rmWorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!b->rmWorkItem)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A failed timer does not fail the init; rmTimerReady stays zero and the code that starts or
    // cancels the timer skips it. The scan registration below is treated alike, with rmVap left
    // null.
    if (port->Adapter && MpTimerInitForPort(port->Adapter, &b->rmTimeoutTimer, StaCcxRmTimeout, port) == 0)
        b->rmTimerReady = 1;
    if (port->Vap && wlan_scan_get_requestor_id(port->Vap, "CCX", &b->rmRequestorId) == 0 &&
        wlan_scan_register_event_handler(port->Vap, StaCcxRmScanEvent, port) == 0)
        b->rmVap = port->Vap;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxRmCleanup(MP_PORT *port)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return;
    // Waiting for a running callback must be done without rmLock, which the callback itself takes;
    // holding it here would deadlock.
    if (b->rmTimerReady) {
        OS_TIMER_CANCEL(&b->rmTimeoutTimer);
        MpTimerWaitForCallback(&b->rmTimeoutTimer);
        b->rmTimerReady = 0;
    }
    // A vap replaced since took its handlers and ids with it.
    if (b->rmVap && port->Vap == b->rmVap) {
        wlan_scan_unregister_event_handler(b->rmVap, StaCcxRmScanEvent, port);
        wlan_scan_clear_requestor_id(b->rmVap, b->rmRequestorId);
    }
    rm_after after;
    NdisAcquireSpinLock(&b->rmLock);
    // Buffers are detached under the lock and freed after it, so code that takes the lock later
    // finds null pointers instead of freed memory.
    stop_measurements_locked(b, &after);
    UCHAR *request = end_request_locked(b);
    UCHAR *report = b->rmReport;
    UCHAR *list = b->frameList;
    b->rmReport = nullptr;
    b->frameList = nullptr;
    NdisReleaseSpinLock(&b->rmLock);
    free_block(request);
    free_block(report);
    free_block(list);
    if (b->rmWorkItem)
        NdisFreeIoWorkItem(b->rmWorkItem);
    NdisFreeSpinLock(&b->rmLock);
    // Wipes the lock along with the rest, so it has to follow NdisFreeSpinLock.
    std::memset(static_cast<void *>(b), 0, sizeof *b);
}

// ---- The request ------------------------------------------------------------------------------------
NDIS_STATUS StaCcxSetRmRequest(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return NDIS_STATUS_INVALID_OID;
    // Four bytes guarantee that rm_parse can read the entry count without a check of its own; the
    // entries are measured later, during the walk.
    if (!buffer || length < 4) {
        *bytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!b->rmWorkItem)
        return STATUS_UNSUCCESSFUL;
    auto *w = static_cast<rm_work *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(rm_work), RM_TAG,
                                                              NormalPoolPriority, __FILE__, __LINE__, 0));
    auto *copy = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, RM_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    // Either allocation may have failed alone; free_block accepts null, so both are passed to it.
    if (!w || !copy) {
        free_block(reinterpret_cast<UCHAR *>(w));
        free_block(copy);
        return STATUS_UNSUCCESSFUL;
    }
    // The parser runs later in a work item, when the caller's buffer may be gone.
    std::memcpy(copy, buffer, length);
    w->port = port;
    w->length = length;
    w->copy = copy;
    NdisAcquireSpinLock(&b->rmLock);
    // One work item serves the port, so it may be queued once at a time. A second request arriving
    // before rm_parse has cleared the flag is turned away here by status, whereas one arriving
    // during a measurement is accepted and then refused by an indication.
    const bool queued = InterlockedCompareExchange(&b->rmQueued, 1, 0) == 0;
    if (queued)
        NdisQueueIoWorkItem(b->rmWorkItem, rm_parse, w);
    NdisReleaseSpinLock(&b->rmLock);
    if (!queued) {
        free_block(reinterpret_cast<UCHAR *>(w));
        free_block(copy);
        return STATUS_UNSUCCESSFUL;
    }
    *bytesRead = length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaCcxStartRmScan(MP_PORT *port, ULONG, ULONG, PVOID request, ULONG length)
{
    Sta11Port *s = StaPort(port);
    // The state is sampled under its own lock, which is dropped before the scan is started.
    NdisAcquireSpinLock(&s->AdHoc.adhocLock);
    const bool stopping = (s->AdHoc.adhocState & 0x20) != 0;
    NdisReleaseSpinLock(&s->AdHoc.adhocLock);
    if (stopping)
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    return Port11StartScan(port, request, length, SCAN_PRIORITY, nullptr, IEEE80211_SCAN_RADIO_MEASUREMENT);
}

void StaCcxGetRmRequestor(MP_PORT *port, USHORT *id, USHORT **scanIdSlot)
{
    // Without a block the requestor is 0. The slot is null because the scan id is delivered
    // through ScanIdFull in StaCcxFillRmScanParams instead.
    STA_CCX_RM_BLOCK *b = rm_of(port);
    *id = b ? b->rmRequestorId : 0;
    *scanIdSlot = nullptr;
}

NDIS_STATUS StaCcxFillRmScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID, ULONG, ULONG priority,
                                   ULONG isRestrictedOrForced)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b || !port->Vap)
        return STATUS_UNSUCCESSFUL;
    auto *p = static_cast<ieee80211_scan_params *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(ieee80211_scan_params), SCAN_TAG, NormalPoolPriority, __FILE__,
        __LINE__, 0));
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The default parameters depend on whether the station is connected at this moment.
    const bool connected = StaPort(port)->associationState.load() == STA_CONNECTION_STATE_CONNECTED;
    wlan_set_default_scan_parameters(port->Vap, p, 1, TRUE, TRUE, connected ? TRUE : FALSE, FALSE, 0, nullptr, 0);
    // Set after the defaults so that they cannot replace the type.
    p->type = IEEE80211_SCAN_RADIO_MEASUREMENT;
    params->Priority = priority;
    params->Flags = isRestrictedOrForced;
    params->Scan = p;
    // The id stored here is what StaCcxRmScanEvent compares with each event, so the block must
    // outlive the scan.
    params->ScanIdFull = &b->rmScanId;
    // The channel list and the dwell from the duration come from the
    // request's PHY entry (the port framework completes them).
    return NDIS_STATUS_SUCCESS;
}

// ---- Scan events and the time-out -------------------------------------------------------------------
void StaCcxRmScanEvent(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    auto *ev = static_cast<const ieee80211_scan_event *>(event);
    STA_CCX_RM_BLOCK *b = rm_of(port);
    // The handler also hears of other scans on the vap. An id of zero is rejected because rmScanId
    // is zero before the first measurement scan, and such an event would otherwise match.
    if (!b || !ev || ev->scan_id == 0 || ev->scan_id != b->rmScanId)
        return;
    const bool ok = ev->reason == IEEE80211_REASON_NONE || ev->reason == IEEE80211_REASON_COMPLETED;
    rm_reading reading;
    if (ok && (ev->type == IEEE80211_SCAN_RADIO_MEASUREMENT_START || ev->type == IEEE80211_SCAN_RADIO_MEASUREMENT_END))
        reading = take_reading(port, ev->type == IEEE80211_SCAN_RADIO_MEASUREMENT_START);
    rm_after after;
    UCHAR *dropped = nullptr;
    rm_failure failure;
    UCHAR *report = nullptr;
    ULONG reportLength = 0;
    NdisAcquireSpinLock(&b->rmLock);
    switch (ev->type) {
    case IEEE80211_SCAN_RADIO_MEASUREMENT_START:
        // A request the time-out already ended has nothing to start.
        if (!b->rmRequest || b->rmScanStarted)
            break;
        // From here on the scan events end the request, so the time-out must not.
        if (b->rmTimerReady)
            OS_TIMER_CANCEL(&b->rmTimeoutTimer);
        b->rmScanStarted = 1;
        if (ok) {
            bool failed = false;
            const UCHAR *e = start_locked(port, b, reading, &failed, &after);
            if (!failed)
                break;
            // Nothing will be listening for the answers, so the probe is withdrawn. Holds taken by
            // the entries that did start are released in the same step, and the scan-like
            // reception cancels out.
            after.probe = false;
            stop_measurements_locked(b, &after);
            name_entry(&failure, STA_CCX_RM_FAIL_REFUSED, e);
        } else {
            name_entry(&failure, STA_CCX_RM_FAIL_REFUSED, b->rmEntries[0]);
        }
        dropped = end_request_locked(b);
        InterlockedDecrement(&b->rmInProgress);
        break;
    case IEEE80211_SCAN_RADIO_MEASUREMENT_END: {
        // An end event with a failed reason builds no report; the completion event below deals
        // with the failure.
        if (!ok || !b->rmRequest || !b->rmScanStarted)
            break;
        bool noMemory = false;
        UCHAR *r = build_report_locked(port, b, reading, &reportLength, &noMemory, &after);
        if (r) {
            // A report still waiting from an earlier measurement is replaced, not leaked.
            free_block(b->rmReport);
            b->rmReport = r;
            b->rmReportLength = reportLength;
        } else {
            name_entry(&failure, STA_CCX_RM_FAIL_NO_MEMORY, b->rmEntries[0]);
        }
        // The request ends here although its report waits for the scan's completion. The records
        // were built from the entries, so the buffer is no longer needed.
        dropped = end_request_locked(b);
        InterlockedDecrement(&b->rmInProgress);
        reportLength = 0;
        break;
    }
    case IEEE80211_SCAN_COMPLETED:
        if (!ok) {
            // A measurement whose scan was cancelled or preempted gets no
            // end event: it fails here, or it would hold the block (and
            // the mark) and every later request would be refused.
            if (!b->rmRequest || !b->rmScanStarted)
                break;
            stop_measurements_locked(b, &after);
            name_entry(&failure, STA_CCX_RM_FAIL_REFUSED, b->rmEntries[0]);
            dropped = end_request_locked(b);
            InterlockedDecrement(&b->rmInProgress);
            break;
        }
        // Taking the report off the block makes this path its owner, and a repeated completion
        // finds null and sends nothing.
        report = b->rmReport;
        reportLength = b->rmReportLength;
        b->rmReport = nullptr;
        b->rmReportLength = 0;
        break;
    default: break;
    }
    // Holds and releases may both have happened in this step; the final count decides the mark.
    // Hold then release from zero leaves `filter` set with the mark off, which merely writes the
    // off state again.
    ps_settle_locked(b, &after);
    NdisReleaseSpinLock(&b->rmLock);
    apply_after(port, after);
    if (failure.status)
        send_failure(port, failure);
    free_block(dropped);
    if (report) {
        const STA_CCX_TLV t{STA_CCX_TLV_RM_REPORT, reportLength, report};
        StaCcxIndicate(port, STA_CCX_IND_STATUS, 1, &t);
        free_block(report);
    }
}

// Fails a request whose scan did not start within the time-out; one whose
// scan has started is the events' to end.
void StaCcxRmTimeout(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *port = static_cast<MP_PORT *>(arg);
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return;
    NdisAcquireSpinLock(&b->rmLock);
    // The exchange ends the request's service in the same step that checks for it: 1 becomes 0,
    // and any other value means there is nothing here to time out.
    if (!b->rmRequest || b->rmScanStarted || InterlockedCompareExchange(&b->rmInProgress, 0, 1) != 1) {
        NdisReleaseSpinLock(&b->rmLock);
        return;
    }
    rm_failure f;
    // Must come before end_request_locked, which clears the entries the name is read from.
    name_entry(&f, STA_CCX_RM_FAIL_REFUSED, b->rmEntries[0]);
    UCHAR *dropped = end_request_locked(b);
    NdisReleaseSpinLock(&b->rmLock);
    send_failure(port, f);
    free_block(dropped);
}

// ---- Arithmetic --------------------------------------------------------------------------------------
UCHAR StaCcxChannelLoad(ULONG busy, ULONG total)
{
    if (total == 0)
        return 0;
    // The load is in 256ths: 25 busy of 100 gives 64. The wide multiplication avoids overflow.
    // Above 0x800000 the total is divided first: 0x800000 busy of 0x1000000 is 0x800000 / 65536 =
    // 128. A fully busy channel computes to 256 and is held at 255 to fit the byte.
    ULONG load = total <= 0x800000 ? static_cast<ULONG>(ULONGLONG{busy} * 256 / total) : busy / (total / 256);
    return static_cast<UCHAR>(load > 255 ? 255 : load);
}

// Scales the bins in place to shares of 255, rounding down and then giving the lost units to the
// largest remainders. An empty histogram is left as it is, which also keeps the divisions below
// from dividing by zero.
void StaCcxScaleHistogram(ULONG bins[8])
{
    ULONGLONG total = 0;
    for (int i = 0; i < 8; ++i)
        total += bins[i];
    if (total == 0)
        return;
    ULONGLONG value[8];
    for (int i = 0; i < 8; ++i)
        value[i] = bins[i];
    // Small totals scale the values up to keep precision; large ones scale the total down instead.
    // 65024 is 255 * 255 - 1, so the reduced total is at least 255 and cannot be zero.
    if (total <= 65024) {
        for (ULONGLONG &v : value)
            v *= 255;
    } else {
        total /= 255;
    }
    ULONGLONG remainder[8];
    ULONGLONG remainders = 0;
    for (int i = 0; i < 8; ++i) {
        remainder[i] = value[i] % total;
        value[i] /= total;
        remainders += remainder[i];
    }
    // Units lost to rounding. Bins 1, 1 and 5 total 7 and become 36, 36 and 182 with remainders 3,
    // 3 and 1: the sum is 254 and 7 / 7 = 1 unit is left to give.
    ULONGLONG units = remainders / total;
    bool served[8] = {};
    while (units > 0) {
        // The mean is taken again on each pass over the bins not yet served, so the bar moves as
        // the larger remainders drop out.
        ULONGLONG sum = 0, left = 0;
        for (int i = 0; i < 8; ++i)
            if (!served[i] && remainder[i]) {
                sum += remainder[i];
                ++left;
            }
        if (left == 0)
            break;
        bool any = false;
        for (int i = 0; i < 8 && units > 0; ++i) {
            // Tests for a remainder above the mean without dividing. In the example 3 * 3 > 7, so
            // the first bin gets the unit and the result is 37, 36, 182. Equal remainders are not
            // above their mean: two bins of 1 stay at 127 each and the loop ends.
            if (served[i] || remainder[i] == 0 || remainder[i] * left <= sum)
                continue;
            ++value[i];
            served[i] = true;
            --units;
            any = true;
        }
        if (!any)
            break;
    }
    for (int i = 0; i < 8; ++i)
        bins[i] = static_cast<ULONG>(value[i] > 255 ? 255 : value[i]);
}

void StaCcxNoiseUpdate(MP_PORT *port, BOOLEAN final)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return;
    // Taken before the lock because it waits on the bus. Passing false leaves the floor alone, so
    // the update is judged against the one found at the start.
    const rm_reading reading = take_reading(port, false);
    NdisAcquireSpinLock(&b->rmLock);
    noise_update_locked(b, reading, final != 0);
    NdisReleaseSpinLock(&b->rmLock);
}

void StaCcxFrameListAdd(MP_PORT *port, const UCHAR ta[6], const UCHAR bssid[6], CHAR rssi)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b || !ta || !bssid)
        return;
    NdisAcquireSpinLock(&b->rmLock);
    if (b->frameListActive && b->frameList) {
        UCHAR *e = nullptr;
        // Entries are keyed by `ta` alone; the BSSID is the one seen in that sender's first frame
        // and is not updated.
        for (ULONG i = 0; i < b->frameListCount; ++i)
            if (std::memcmp(b->frameList + i * STA_CCX_FRAME_ENTRY_SIZE, ta, 6) == 0)
                e = b->frameList + i * STA_CCX_FRAME_ENTRY_SIZE;
        // When the list is full, new senders are dropped while those already listed go on being
        // counted.
        if (!e && b->frameListCount < STA_CCX_FRAME_LIST_MAX) {
            e = b->frameList + b->frameListCount++ * STA_CCX_FRAME_ENTRY_SIZE;
            std::memcpy(e, ta, 6);
            std::memcpy(e + 6, bssid, 6);
            // The memory is reused between measurements, so a new entry would otherwise start from
            // an old count.
            e[13] = 0;
        }
        // The count stops at 255 instead of wrapping to 0, and from then on the level is no longer
        // refreshed either.
        if (e && e[13] != 255) {
            const LONG base = b->nfBase ? b->nfBase : RSSI_FLOOR_DEFAULT;
            // Turns the strength above the floor back into dBm, keeping the latest frame's value:
            // 30 with a base of -96 is -66, stored as 0xBE.
            e[12] = static_cast<UCHAR>(static_cast<CHAR>(rssi + base));
            ++e[13];
        }
    }
    NdisReleaseSpinLock(&b->rmLock);
}

void StaCcxPsHold(MP_PORT *port)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return;
    rm_after after;
    NdisAcquireSpinLock(&b->rmLock);
    // The count changes under the lock while the bus work waits for apply_after, as in the scan
    // events. Only the first hold changes the mark.
    ps_hold_locked(b, &after);
    ps_settle_locked(b, &after);
    NdisReleaseSpinLock(&b->rmLock);
    apply_after(port, after);
}

void StaCcxPsRelease(MP_PORT *port)
{
    STA_CCX_RM_BLOCK *b = rm_of(port);
    if (!b)
        return;
    rm_after after;
    NdisAcquireSpinLock(&b->rmLock);
    // Releasing may leave a running histogram or frame list still holding the mark; the filter is
    // then not reprogrammed.
    ps_release_locked(b, &after);
    ps_settle_locked(b, &after);
    NdisReleaseSpinLock(&b->rmLock);
    apply_after(port, after);
}
