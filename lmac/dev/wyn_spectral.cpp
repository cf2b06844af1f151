// Spectral scan control, channel loading and FFT reports.
#include "lmac/dev/wyn_spectral.h"
#include <algorithm>
#include <cstring>
#include "hal/wyn_hal.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx.h"

// Programs the chip's FFT scan through optional hardware-layer slots and turns each accepted FFT
// report into channel-loading figures and a fixed-size sample message. A scan start first lays out
// the current channel's geometry, because report checking relies on its expected length, DC bin
// and mode bit. On receive, wyn_spectral_rx filters the frame, takes the lock and hands over to
// wyn_process_spectraldata, which realigns the bytes, updates the averages and duty cycles, and
// sends the message. The per-device state hangs off sc_spectral and is guarded by its lock, while
// the message rate limit is shared by all devices.
ULONG wyn_spectral_debug_level;

namespace {

wyn_hal *hal_of(wyn_softc *sc) { return sc ? sc->sc_hal : nullptr; }

// Returns false when the lock was not obtained. Callers must then leave without calling sunlock
// and without touching the scan state.
bool slock(wyn_spectral *sp) { return OS_SYNC_LOCK(&sp->lock, __func__, __LINE__) == OS_LOCK_HELD; }
void sunlock(wyn_spectral *sp) { OS_SYNC_UNLOCK(&sp->lock); }

// Hands a parameter set to the chip and leaves the driver's copy in sp->params alone, so callers
// follow it with refresh_params when they need the two to agree.
void hal_set_params(wyn_softc *sc, const wyn_spectral_params &p)
{
    wyn_hal *h = hal_of(sc);
    if (!h || !h->ops.wh_spectral_configure)
        return;
    // The last member is sent as 0; rssi_x2 only travels the other way, filled by refresh_params.
    wyn_hal_spectral_params hp{p.fft_period, p.scan_period, p.scan_count, p.short_report, 0};
    h->ops.wh_spectral_configure(h, &hp);
}

// Reads the chip's configuration back into sp->params. When the slot is missing, the copy keeps
// its old values. The caller must already know that sc_spectral is not null.
void refresh_params(wyn_softc *sc)
{
    wyn_spectral *sp = sc->sc_spectral;
    wyn_hal *h = hal_of(sc);
    if (!h || !h->ops.wh_spectral_get_config)
        return;
    wyn_hal_spectral_params hp{};
    h->ops.wh_spectral_get_config(h, &hp);
    sp->params.fft_period = hp.fft_period;
    sp->params.scan_period = hp.scan_period;
    sp->params.scan_count = hp.scan_count;
    sp->params.short_report = hp.short_report;
    sp->params.rssi_x2 = hp.rssi * 2;
}

// Calls any hardware slot of the form ULONG(hal) through a member pointer. A missing device or an
// empty slot gives 0, so a caller can't tell "not supported" from a real answer of 0.
ULONG hal_call(wyn_softc *sc, ULONG (*wyn_hal_ops::*m)(wyn_hal *))
{
    wyn_hal *h = hal_of(sc);
    return h && h->ops.*m ? (h->ops.*m)(h) : 0;
}

ULONGLONG tsf(wyn_softc *sc)
{
    wyn_hal *h = hal_of(sc);
    return h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
}

LONG noise_floor(wyn_softc *sc, bool ext)
{
    wyn_hal *h = hal_of(sc);
    if (!h)
        return 0;
    // The slots are stored under a generic function type, so the chosen one is cast back to its
    // SHORT-returning form before the call. The signed return matters: a floor such as -95 must
    // widen to a negative LONG.
    wh_slot_fn f = ext ? h->ops.wh_get_ext_nf : h->ops.wh_get_ctl_nf;
    if (!f)
        return 0;
    return reinterpret_cast<SHORT (*)(wyn_hal *)>(f)(h);
}

void init_upper_lower_flags(wyn_spectral *sp);
void init_chan_loading(wyn_softc *sc, ULONG ctl, ULONG ext);

// The current channel's geometry: bins, report length, DC bin and halves,
// as the chip's FFTs on it are laid out.
void set_channel_geometry(wyn_softc *sc)
{
    wyn_spectral *sp = sc->sc_spectral;
    wyn_hal *h = hal_of(sc);
    const ULONG ctl = sc->sc_curchan.freq;
    // The presence of an extension channel record alone decides between the 20 MHz and the 20/40
    // layout.
    const wyn_hal_reg_channel *ext = h && h->ops.wh_get_ext_chan_record ? h->ops.wh_get_ext_chan_record(h) : nullptr;
    ULONG ext_mhz = 0;
    if (ext) {
        ext_mhz = ext->chan.freq;
        sp->bin_count = 128;
        sp->expected_len = SPECTRAL_HT40_LEN;
        sp->dc_bin = 64;
        sp->mode |= 4;
        sp->geometry[3] = std::max(ctl, ext_mhz);
        sp->geometry[4] = std::min(ctl, ext_mhz);
    } else {
        sp->bin_count = 56;
        sp->expected_len = SPECTRAL_HT20_LEN;
        sp->dc_bin = 28;
        sp->mode &= ~4u;
        sp->geometry[3] = 0;
        sp->geometry[4] = ctl;
    }
    // Taken from mode, so this must come after the branches above have set or cleared bit 2.
    sp->geometry[0] = (sp->mode & 4) ? 1 : 0;
    sp->geometry[1] = sp->dc_bin;
    sp->geometry[2] = 0;
    sp->ext_chan = ext_mhz;
    // The half flags compare the channels the loading is kept for.
    const ULONG old_ctl = sp->ctl_chan;
    // ctl_chan is replaced only while the flags are worked out, then put back. init_chan_loading
    // later compares the old value with the new channel to see whether the scan's sample count
    // must restart.
    sp->ctl_chan = ctl;
    init_upper_lower_flags(sp);
    sp->ctl_chan = old_ctl;
}

// A scan started on the channel the device is on takes that channel's
// geometry, and its loading when the loading is kept for another channel:
// without a channel change every report would count as short.
void take_current_channel(wyn_softc *sc)
{
    wyn_spectral *sp = sc->sc_spectral;
    // Geometry comes first because init_chan_loading reads the mode bit and is given the ext_chan
    // that this call sets. Before any geometry is set, expected_len is 0 and the length check's L
    // - 1 wraps to the largest ULONG, which no report can reach.
    set_channel_geometry(sc);
    if (sp->ctl_chan != sc->sc_curchan.freq)
        init_chan_loading(sc, sc->sc_curchan.freq, sp->ext_chan);
}

// Starts a scan with the lock expected to be held, except through start_spectral_scan, which calls
// it directly. Counters are reset before the chip is told to start, so the first report of the new
// scan finds them at zero.
void start_locked(wyn_softc *sc)
{
    wyn_spectral *sp = sc->sc_spectral;
    take_current_channel(sc);
    // The FFT-period field carries the copy's scan period, as the chip is
    // programmed by both scan starts.
    wyn_spectral_params p{sp->params.scan_period, sp->params.scan_period, 128, sp->params.short_report, 0};
    hal_set_params(sc, p);
    // Reading back keeps the copy in step with the chip; the next start takes its scan period from
    // this copy.
    refresh_params(sc);
    sp->scan_started = 1;
    sp->stats.samples_sent = 0;
    sp->classify = 0;
    // Zero here makes wyn_process_spectraldata record the next accepted report's timestamp as the
    // first of the scan.
    sp->stats.reports_this_scan = 0;
    sp->samples_this_scan = 0;
    hal_call(sc, &wyn_hal_ops::wh_spectral_start);
}

// Stops the chip before resetting the averages to their starting value of 30. The duty cycles are
// left as they are, so the duty-cycle getters still answer with the last scan's figures.
void stop_locked(wyn_softc *sc)
{
    wyn_spectral *sp = sc->sc_spectral;
    hal_call(sc, &wyn_hal_ops::wh_spectral_stop);
    sp->classify = 0;
    sp->scan_started = 0;
    sp->ctl_avg = sp->ext_avg = 30;
    sp->ctl_samples = sp->ext_samples = 0;
}

// Says which half of the spectrum belongs to which channel. On 20 MHz only lower_is_ctl is set. On
// 20/40 the lower frequency takes the lower half: control 5180 with extension 5200 sets
// lower_is_ctl and upper_is_ext.
void init_upper_lower_flags(wyn_spectral *sp)
{
    sp->upper_is_ctl = sp->upper_is_ext = sp->lower_is_ctl = sp->lower_is_ext = 0;
    if (!(sp->mode & 4)) {
        sp->lower_is_ctl = 1;
    } else if (sp->ext_chan < sp->ctl_chan) {
        sp->lower_is_ext = 1;
        sp->upper_is_ctl = 1;
    } else {
        sp->lower_is_ctl = 1;
        sp->upper_is_ext = 1;
    }
}

// Restarts the loading figures for a channel. The extension fields are touched only in 20/40 mode,
// so mode must already describe the new channel.
void init_chan_loading(wyn_softc *sc, ULONG ctl, ULONG ext)
{
    wyn_spectral *sp = sc->sc_spectral;
    // Must be compared before ctl_chan is overwritten below. Re-arming on the same channel keeps
    // the sample count.
    if (ctl != sp->ctl_chan)
        sp->samples_this_scan = 0;
    if (sp->mode & 4) {
        sp->ext_intf = sp->ext_duty = sp->ext_loading = 0;
        sp->ext_nf = 0;
        sp->ext_chan = ext;
    }
    sp->ctl_intf = sp->ctl_duty = sp->ctl_loading = 0;
    sp->ctl_nf = 0;
    sp->ctl_chan = ctl;
    sp->ctl_thresh = sp->ext_thresh = 30;
    sp->ctl_avg = sp->ext_avg = 30;
    sp->ctl_samples = sp->ext_samples = 0;
}

// Adds one report's control and extension levels to the running averages and duty cycles. The
// caller must have incremented samples_this_scan first, since it is the divisor of both duty
// figures.
void chan_loading_update(wyn_spectral *sp, CHAR c, CHAR e)
{
    sp->ctl_thresh = sp->ext_thresh = 32;
    if (sp->mode & 4) {
        const ULONG k = sp->ext_samples;
        // Running mean in integers, with k the number of earlier samples. With k = 0 the starting
        // 30 has no weight, so a first level of 40 gives 40; a second of 20 gives (20 + 40 * 1) /
        // 2 = 30. The LONG casts keep negative levels from being divided as unsigned.
        sp->ext_avg = static_cast<CHAR>((e + sp->ext_avg * static_cast<LONG>(k)) / static_cast<LONG>(k + 1));
        sp->ext_samples++;
    }
    {
        const ULONG k = sp->ctl_samples;
        sp->ctl_avg = static_cast<CHAR>((c + sp->ctl_avg * static_cast<LONG>(k)) / static_cast<LONG>(k + 1));
        sp->ctl_samples++;
    }
    if (sp->mode & 4) {
        if (e > sp->ext_thresh)
            sp->ext_intf++;
        sp->ext_duty = sp->ext_intf * 100 / sp->samples_this_scan;
    }
    // Strictly above the threshold of 32 counts as interference. With 3 such reports out of 12 the
    // duty is 3 * 100 / 12 = 25 percent.
    if (c > sp->ctl_thresh)
        sp->ctl_intf++;
    sp->ctl_duty = sp->ctl_intf * 100 / sp->samples_this_scan;
}

struct max_info {
    int weight, mag, index;
};
// Unpacks three bytes into a 6-bit weight, a 12-bit magnitude spread over all three, and a 6-bit
// index. Bytes C5 12 29 (hex) give weight 5, magnitude 3 + 72 + 1024 = 1099 and index 10.
max_info decode_max(const UCHAR *b)
{
    return max_info{b[0] & 0x3F, (b[0] >> 6) | (b[1] << 2) | ((b[2] & 3) << 10), b[2] >> 2};
}

// Stores the low two bytes through memcpy because the message has fields at odd offsets, such as 5
// and 7. The bytes land in the host's order.
void put16(UCHAR *p, ULONG v) { std::memcpy(p, &v, 2); }
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// The message limit's time is one for the whole driver; it starts afresh
// when the first spectral device comes.
ULONGLONG g_last_msg_time;
bool g_msg_sent;
volatile LONG g_spectral_devices;

} // namespace

// Reads the byte as a signed level: 0xF0 becomes -16. The one value that differs from a plain cast
// is 0x80, which gives 0 instead of -128.
CHAR fix_rssi_inv_only(UCHAR v)
{
    return static_cast<CHAR>(v & 0x80 ? -((-static_cast<int>(v)) & 0x7F) : v);
}

// Folds a 6-bit index into a signed offset around the centre: 0 to 31 stay, 33 becomes -31, 63
// becomes -1, and 32 becomes 0.
int fix_maxindex_inv_only(int v)
{
    if (v < 32)
        return v;
    return -((64 - v) & 31);
}

// Creates the per-device state when the hardware has both capabilities. Returns 1 only when it
// created the state; an existing state, a missing capability and a failed allocation all give 0.
int spectral_attach(wyn_softc *sc)
{
    if (sc->sc_spectral) {
        DbgPrint("%s: sc_spectral was not NULL\n", __func__);
        return 0;
    }
    if (!hal_cap_present(sc, 17)) {
        DbgPrint("%s: HW not spectral capable\n", __func__);
        return 0;
    }
    if (!hal_cap_present(sc, 90)) {
        DbgPrint("%s: HW not FFT capable\n", __func__);
        return 0;
    }
    auto *sp = static_cast<wyn_spectral *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_spectral), 0));
    if (!sp) {
        DbgPrint("%s: wyn_spectral allocation failed\n", __func__);
        return 0;
    }
    std::memset(sp, 0, sizeof *sp);
    OS_SYNC_INIT(&sp->lock);
    sp->first_rssi = -110;
    const wyn_reg_parm &rp = sc->sc_reg_parm;
    sp->cfg.scan_count = rp.spectral_ss_count;
    sp->cfg.scan_period = rp.spectral_ss_period;
    sp->cfg.fft_period = rp.spectral_fft_period;
    sp->cfg.msg_limit = rp.spectral_drop;
    sp->cfg.dc_mask_word = rp.spectral_dc_mask;
    // Counted only after all failure exits, so that the decrement in spectral_detach matches one
    // successful attach.
    if (InterlockedIncrement(&g_spectral_devices) == 1)
        g_msg_sent = false;
    // Must be stored before the next call, because spectral_clear_stats finds the state through
    // sc.
    sc->sc_spectral = sp;
    spectral_clear_stats(sc);
    return 1;
}

// Does not stop a running scan or take the lock; the caller must make sure no report or control
// request is still using the state. A second call finds null and does nothing.
void spectral_detach(wyn_softc *sc)
{
    if (!sc || !sc->sc_spectral)
        return;
    InterlockedDecrement(&g_spectral_devices);
    OS_MEM_FREE(sc->sc_spectral);
    sc->sc_spectral = nullptr;
}

void spectral_clear_stats(wyn_softc *sc)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    if (!sp)
        return;
    std::memset(&sp->stats, 0, sizeof sp->stats);
    sp->stats.clear_tsf = tsf(sc);
}

// Changes one parameter, chosen by which: 1 FFT period, 2 scan period, 3 scan count, 4 short
// report. Unchosen 16-bit fields go down as 0xFFFF, and wide values are cut to 16 bits.
int spectral_set_thresholds(wyn_softc *sc, ULONG which, ULONG value)
{
    if (!sc || !sc->sc_spectral)
        return 0;
    // short_report has no such filler: it goes down as 1 unless which is 4.
    wyn_spectral_params p{0xFFFF, 0xFFFF, 0xFFFF, 1, 0};
    switch (which) {
    case 1: p.fft_period = static_cast<USHORT>(value); break;
    case 2: p.scan_period = static_cast<USHORT>(value); break;
    case 3: p.scan_count = static_cast<USHORT>(value); break;
    case 4: p.short_report = value != 0; break;
    default: break;
    }
    hal_set_params(sc, p);
    refresh_params(sc);
    return 1;
}

void start_spectral_scan(wyn_softc *sc)
{
    if (sc && sc->sc_spectral)
        start_locked(sc);
}

void stop_current_scan(wyn_softc *sc)
{
    if (sc && sc->sc_spectral)
        stop_locked(sc);
}

// Serves the numbered control requests. Buffers are checked for null and length before use and
// accessed with memcpy, so they need no alignment. Start and stop requests change the chip and the
// scan flags under one hold of the lock, which is what lets the receive path trust the flags.
int spectral_control(wyn_softc *sc, ULONG id, PVOID in, ULONG inLength, PVOID out, ULONG *outLength)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    const int bad = static_cast<int>(STATUS_INVALID_PARAMETER);
    if (!sp)
        return bad;
    auto *o = static_cast<UCHAR *>(out);
    const auto *i = static_cast<const UCHAR *>(in);
    switch (id) {
    case SPECTRAL_SET_PARAMS: {
        if (!i || inLength < 16)
            return bad;
        USHORT fft, period, count;
        ULONG shortrep;
        std::memcpy(&fft, i, 2);
        std::memcpy(&period, i + 2, 2);
        std::memcpy(&count, i + 4, 2);
        std::memcpy(&shortrep, i + 8, 4);
        // Short report goes last because each of the three calls before it also sends short_report
        // as 1. Sent earlier, a requested 0 would be overwritten.
        int ok = spectral_set_thresholds(sc, 3, count);
        ok &= spectral_set_thresholds(sc, 1, fft);
        ok &= spectral_set_thresholds(sc, 2, period);
        ok &= spectral_set_thresholds(sc, 4, shortrep);
        return ok ? 0 : bad;
    }
    case SPECTRAL_GET_PARAMS:
        if (!o || !outLength || *outLength < 12)
            return bad;
        *outLength = 12;
        refresh_params(sc);
        // Clears bytes 6 and 7 as well, which no field below fills, so the caller gets no stale
        // bytes.
        std::memset(o, 0, 12);
        put16(o, sp->params.fft_period);
        put16(o + 2, sp->params.scan_period);
        put16(o + 4, sp->params.scan_count);
        put32(o + 8, sp->params.short_report);
        return 0;
    case SPECTRAL_START_SCAN:
        sp->scan_start_tsf = tsf(sc);
        if (!slock(sp))
            return bad;
        start_locked(sc);
        // From here on wyn_is_spectral_phyerr accepts reports; without one of the two scan flags
        // they are not taken as spectral.
        sp->scan_flag = 1;
        sunlock(sp);
        return 0;
    case SPECTRAL_STOP_SCAN:
        if (!slock(sp))
            return bad;
        stop_locked(sc);
        sp->scan_flag = 0;
        sunlock(sp);
        return 0;
    case SPECTRAL_SET_DEBUG: {
        if (!i || inLength < 4)
            return bad;
        // Only the low five bits count. Level 0 gives 256 and level 3 gives 2048; levels 24 to 31
        // shift the bit out of the word and give 0.
        ULONG n;
        std::memcpy(&n, i, 4);
        // Unsigned: every level shifts to a defined value.
        wyn_spectral_debug_level = 256u << (n & 31);
        return 0;
    }
    case SPECTRAL_IS_ENABLED:
    case SPECTRAL_IS_ACTIVE: {
        if (!o || !outLength || *outLength < 4)
            return bad;
        *outLength = 4;
        const ULONG v = hal_call(sc, id == SPECTRAL_IS_ENABLED ? &wyn_hal_ops::wh_spectral_is_active
                                                               : &wyn_hal_ops::wh_spectral_is_enabled);
        put32(o, v);
        return 0;
    }
    // Programs the chip as start_locked does, but marks the scan with classify instead of
    // scan_started and issues the start after the lock is released.
    case SPECTRAL_CLASSIFY_SCAN: {
        sp->scan_start_tsf = tsf(sc);
        if (!slock(sp))
            return bad;
        take_current_channel(sc);
        wyn_spectral_params p{sp->params.scan_period, sp->params.scan_period, 128, sp->params.short_report, 0};
        hal_set_params(sc, p);
        refresh_params(sc);
        sp->scan_started = 0;
        sp->stats.samples_sent = 0;
        sp->classify = 1;
        sp->stats.reports_this_scan = 0;
        sp->samples_this_scan = 0;
        sunlock(sp);
        hal_call(sc, &wyn_hal_ops::wh_spectral_start);
        return 0;
    }
    case SPECTRAL_START_CHAN_SCAN:
        if (!slock(sp))
            return bad;
        start_locked(sc);
        sp->chan_scan_flag = 1;
        sunlock(sp);
        return 0;
    case SPECTRAL_STOP_CHAN_SCAN:
        if (!slock(sp))
            return bad;
        stop_locked(sc);
        sp->chan_scan_flag = 0;
        sunlock(sp);
        return 0;
    default:
        return bad;
    }
}

// Re-arms scanning on the current channel with the configured parameters. It takes no lock itself;
// wyn_spectral_chan_changed calls it with the lock held, so taking the lock here would nest it.
int spectral_scan_enable(wyn_softc *sc)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    if (!sp)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_hal *h = hal_of(sc);
    if (h && h->ops.wh_get_rx_filter && h->ops.wh_set_rx_filter) {
        // The filter bit is written off and then on, so the chip sees a fresh set even when it was
        // already on. The other filter bits are kept.
        const ULONG f = h->ops.wh_get_rx_filter(h);
        h->ops.wh_set_rx_filter(h, f & ~0x2000u);
        h->ops.wh_set_rx_filter(h, f | 0x2000u);
    }
    // A scan that is already active keeps its parameters; only an idle engine is programmed and
    // started.
    if (!hal_call(sc, &wyn_hal_ops::wh_spectral_is_active)) {
        wyn_spectral_params p{sp->cfg.fft_period, sp->cfg.scan_period, sp->cfg.scan_count, 1, 0};
        hal_set_params(sc, p);
        hal_call(sc, &wyn_hal_ops::wh_spectral_start);
    }
    refresh_params(sc);
    // Sets mode and ext_chan for init_chan_loading below, which must run second.
    set_channel_geometry(sc);
    sp->scan_started = 0;
    init_chan_loading(sc, sc->sc_curchan.freq, sp->ext_chan);
    return 0;
}

ULONG get_eacs_control_duty_cycle(wyn_softc *sc) { return sc && sc->sc_spectral ? sc->sc_spectral->ctl_duty : 0; }
ULONG get_eacs_extension_duty_cycle(wyn_softc *sc) { return sc && sc->sc_spectral ? sc->sc_spectral->ext_duty : 0; }

// ---- FFT reports -----------------------------------------------------------------------------------

namespace {

bool spectral_code(UCHAR code) { return code == 5 || code == 24 || code == 38; }

// Rebases a level from the measured noise floor to a floor of -110: a level of 20 with a floor of
// -95 becomes 35, and a floor of -110 leaves it unchanged. The result is cut to eight bits.
CHAR nf_rssi(CHAR v, LONG nf) { return static_cast<CHAR>(static_cast<UCHAR>(v + nf + 110)); }

// One report's results, gathered before packing. packet points into the caller's stack buffer, so
// a sample must not outlive the call that built it.
struct sample {
    CHAR rssi, upper_rssi, lower_rssi;
    UCHAR bwinfo;
    USHORT len;
    ULONG tstamp, prev_tstamp;
    USHORT peak_mag, peak_index;
    UCHAR max_scale;
    UCHAR nb_upper, nb_lower;
    SHORT max_upper, max_lower;
    ULONG geometry[5];
    USHORT bins;
    const UCHAR *packet;
    USHORT ctl_mhz;
    ULONG duty;
};

// Packs a sample into the message layout and sends it. The sample is dropped silently when the
// limit applies or the allocation fails.
void send_samp_msg(wyn_softc *sc, const sample &s)
{
    if (sc->sc_spectral->cfg.msg_limit) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
        // System time counts in 100 ns units, so 3000000 is 300 ms. g_msg_sent lets the first
        // message through whatever the clock says.
        if (g_msg_sent && t - g_last_msg_time < 3000000)
            return;
        g_msg_sent = true;
        g_last_msg_time = t;
    }
    // Zeroed first, because bytes 4 and 23 and the tail behind the bins are never written.
    UCHAR m[SPECTRAL_SAMP_MSG_LEN] = {};
    put16(m, s.ctl_mhz);
    put16(m + 2, s.duty);
    put16(m + 5, s.len);
    put16(m + 7, static_cast<ULONG>(static_cast<LONG>(s.rssi)));
    m[9] = static_cast<UCHAR>(s.rssi);
    m[10] = static_cast<UCHAR>(s.upper_rssi);
    m[11] = static_cast<UCHAR>(s.lower_rssi);
    m[12] = s.max_scale;
    put16(m + 13, s.bwinfo);
    put32(m + 15, s.tstamp);
    put16(m + 19, s.peak_index);
    put16(m + 21, s.peak_mag);
    put32(m + 24, s.prev_tstamp);
    put16(m + 28, static_cast<ULONG>(static_cast<LONG>(s.max_upper)));
    put16(m + 30, static_cast<ULONG>(static_cast<LONG>(s.max_lower)));
    m[32] = s.nb_upper;
    m[33] = s.nb_lower;
    for (int i = 0; i < 5; ++i)
        put32(m + 34 + 4 * i, s.geometry[i]);
    put16(m + 54, s.bins);
    // 56 or 128 bins are copied; the cap of 128 also keeps the copy inside the caller's 135-byte
    // packet.
    std::memcpy(m + 56, s.packet, std::min<ULONG>(s.bins, 128));
    auto *buf = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, SPECTRAL_SAMP_MSG_LEN, 0));
    if (!buf) {
        DbgPrint("Couldn't allocate msg buffer!\n");
        return;
    }
    std::memcpy(buf, m, sizeof m);
    wyn_send_event_msg(sc, buf, SPECTRAL_SAMP_MSG_LEN);
    OS_MEM_FREE(buf);
}

} // namespace

// Decides, without the lock, whether a frame is a report to take. The minimum length of 10 is
// tested before the last byte is read, and that byte's bit 0x10 marks FFT data.
int wyn_is_spectral_phyerr(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds)
{
    if (!sc || !ds || !data || !spectral_code(ds->rs_phyerr) || ds->rs_datalen < 10)
        return 0;
    wyn_spectral *sp = sc->sc_spectral;
    if (!sp || !(sp->scan_flag || sp->chan_scan_flag))
        return 0;
    return (data[ds->rs_datalen - 1] & 0x10) ? 1 : 0;
}

// Checks, realigns and evaluates one report, returning 1 only when a sample was built. The lock
// must be held, since counters, averages and timestamps all change here.
int wyn_process_spectraldata(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds, ULONGLONG)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    if (!sp || !ds || !data || !spectral_code(ds->rs_phyerr))
        return 0;
    sp->stats.phyerr_total++;
    const CHAR r = fix_rssi_inv_only(static_cast<UCHAR>(ds->rs_rssi_ctl[0]));
    if (r < 5)
        return 0;
    // With L the expected length, only L - 1 to L + 2 get through, meaning 62 to 65 bytes on 20
    // MHz and 137 to 140 on 20/40. This also keeps the copy into the 256-byte buffer in bounds.
    const ULONG n = ds->rs_datalen, L = sp->expected_len;
    if (n == 0 || n < L - 1) {
        sp->stats.too_short++;
        return 0;
    }
    const UCHAR bw = data[n - 1] & 0x17;
    if (!(bw & 0x10)) {
        sp->stats.non_fft++;
        return 0;
    }
    if (n > L + 2)
        return 0;
    const ULONG tstamp = static_cast<ULONG>(ds->rs_tstamp);
    if (sp->stats.reports_this_scan == 0) {
        sp->first_tstamp = tstamp;
        sp->first_rssi = -110;
    }
    sp->stats.reports_this_scan++;
    // Only the report's own bytes are copied; the rest of the copy is zero.
    UCHAR rep[256] = {};
    std::memcpy(rep, data, n);
    const ULONG plen = (sp->mode & 4) ? 135 : 60;
    UCHAR pkt[135] = {};
    ULONG m = 0;
    if (n == L) {
        std::memcpy(pkt, rep, plen);
    }
    // One byte is missing at the front, so the first byte is doubled to move the rest back into
    // place.
    if (n == L - 1 || n == L + 1) {
        m = 1;
        pkt[0] = rep[0];
        std::memcpy(pkt + 1, rep, plen - 1);
    }
    // Two extra bytes sit at 30 and 32 and are left out. On 20 MHz, 65 bytes become 63; 64 bytes
    // lose two and gain the doubled first byte, which is 63 again. The loop overwrites what the
    // branch above placed after the first byte.
    if (n == L + 1 || n == L + 2) {
        ULONG at = m;
        for (ULONG k = 0; k < n && at < plen; ++k)
            if (k != 30 && k != 32)
                pkt[at++] = rep[k];
    }
    sp->stats.reports_total++;

    // The DC bin is replaced by the mean of its neighbours, so realignment must be finished before
    // this.
    const ULONG d = sp->dc_bin;
    pkt[d] = static_cast<UCHAR>((pkt[d - 1] + pkt[d + 1]) / 2);
    // Bits 1 and 2 of the word say how many low bits to clear. A word of 4 gives w = 2, and a mean
    // of 13 becomes 12.
    const ULONG w = (sp->cfg.dc_mask_word >> 1) & 3;
    if (w)
        pkt[d] &= static_cast<UCHAR>(~((1u << w) - 1));
    // The last packet byte holds an exponent in its low three bits; the scale is 2 to that power,
    // so 3 gives 8 and 7 gives 128, which still fits a byte.
    const int e = pkt[plen - 1] & 7;
    const UCHAR scale = static_cast<UCHAR>(e == 0 ? 1 : 2 << (e - 1));

    const CHAR ctl0 = ds->rs_rssi_ctl[0], ext0 = ds->rs_rssi_ext[0];
    const CHAR lower_src = sp->lower_is_ctl ? ctl0 : ext0;
    const CHAR upper_src = sp->upper_is_ctl ? ctl0 : ext0;
    const LONG ctl_nf = noise_floor(sc, false);
    const CHAR c = nf_rssi(ctl0, ctl_nf);
    sp->ctl_nf = ctl_nf;
    // Must precede chan_loading_update, which divides by this count.
    sp->samples_this_scan++;
    // Picks the noise floor of the channel that owns the half. A half owned by neither uses -110,
    // which leaves the level unchanged.
    auto classifier = [&](CHAR v, ULONG is_ctl, ULONG is_ext) {
        const LONG nf = is_ctl ? ctl_nf : is_ext ? noise_floor(sc, true) : -110;
        return nf_rssi(v, nf);
    };
    sample s{};
    s.lower_rssi = classifier(lower_src, sp->lower_is_ctl, sp->lower_is_ext);
    CHAR ev = 0;
    if (sp->mode & 4) {
        s.upper_rssi = classifier(upper_src, sp->upper_is_ctl, sp->upper_is_ext);
        const LONG ext_nf = noise_floor(sc, true);
        ev = nf_rssi(ext0, ext_nf);
        sp->ext_nf = ext_nf;
    }
    chan_loading_update(sp, c, ev);

    if (sp->mode & 4) {
        // The two three-byte peak records follow the 128 bins, lower half first; byte 134, after
        // them, is the exponent byte read above.
        const max_info lo = decode_max(pkt + 128), up = decode_max(pkt + 131);
        bool lo_cand = s.lower_rssi > 5, up_cand = s.upper_rssi > 5;
        // Only the half with the stronger peak stays a narrowband candidate. The other half's
        // level is set to 4, below the limit of 5 used for candidates.
        if (up.mag <= lo.mag) {
            s.upper_rssi = 4;
            up_cand = false;
        } else {
            s.lower_rssi = 4;
            lo_cand = false;
        }
        // Narrowband means few strong bins: weight 8 gives 56 and passes, weight 9 gives 63 and
        // does not.
        s.nb_lower = lo_cand && lo.weight * 7 < 63 ? 1 : 0;
        s.nb_upper = up_cand && up.weight * 7 < 63 ? 1 : 0;
        s.peak_mag = static_cast<USHORT>(up.mag >= lo.mag ? up.mag : lo.mag);
        s.peak_index = static_cast<USHORT>(up.mag < lo.mag ? lo.index : up.index + 64);
        s.max_lower = static_cast<SHORT>(lo.index);
        s.max_upper = static_cast<SHORT>(up.index);
    } else {
        const max_info b = decode_max(pkt + 56);
        // The signed index is shifted to a bin position: index 0 gives 29 and index 63 gives 28.
        // Peak magnitude and peak index stay 0 on 20 MHz.
        s.max_lower = static_cast<SHORT>(fix_maxindex_inv_only(b.index) + 29);
        s.nb_lower = b.weight * 7 < 55 ? 1 : 0;
    }
    s.rssi = r;
    s.bwinfo = bw;
    s.len = static_cast<USHORT>(n);
    s.tstamp = tstamp;
    s.prev_tstamp = sp->last_tstamp;
    s.max_scale = scale;
    std::memcpy(s.geometry, sp->geometry, sizeof s.geometry);
    s.bins = static_cast<USHORT>(sp->bin_count);
    s.packet = pkt;
    s.ctl_mhz = sc->sc_curchan.freq;
    s.duty = std::max(sp->ctl_duty, sp->ext_duty);
    sp->scan_started = 0;
    sp->stats.samples_sent++;
    send_samp_msg(sc, s);
    // Updated last, because prev_tstamp above needs the previous report's time.
    sp->last_tstamp = tstamp;
    return 1;
}

// The frame belongs to spectral scan once the check passes, so 1 is returned even if the lock
// fails or processing rejects the report.
int wyn_spectral_rx(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds)
{
    if (!wyn_is_spectral_phyerr(sc, data, ds))
        return 0;
    wyn_spectral *sp = sc->sc_spectral;
    const ULONGLONG t = tsf(sc);
    if (!slock(sp))
        return 1;
    wyn_process_spectraldata(sc, data, ds, t);
    sunlock(sp);
    return 1;
}

void wyn_spectral_start_op_locked(wyn_softc *sc, bool start)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    if (!sp || !slock(sp))
        return;
    if (start)
        start_locked(sc);
    else
        stop_locked(sc);
    sunlock(sp);
}

void wyn_spectral_chan_changed(wyn_softc *sc)
{
    wyn_spectral *sp = sc ? sc->sc_spectral : nullptr;
    // The lock is tried last, so an exit on any earlier test holds nothing that would need
    // releasing.
    if (!sp || !(sp->scan_flag || sp->chan_scan_flag) || !slock(sp))
        return;
    spectral_scan_enable(sc);
    sunlock(sp);
}
