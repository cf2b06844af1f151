// Device routines shared by attach and the other lower-MAC operations: the
// channel list, wireless modes and rate tables, transmit power, slot time,
// TSF extension, GPIO dispatch, the MIB storm detector, the calibration
// period and the calibration work item.
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_intr.h"
#include "platform/ndis.h"

namespace {

constexpr ULONG WYN_WORK_LIVE = 0xfe00dc88;
constexpr ULONG WYN_WORK_FREED = 0xfe00dc44;

// Indexed by the mode numbers that wyn_chan2mode returns, so the order must not change: flags
// 0x150 give mode 3, and entry 3 asks the hardware layer for the rate table of bit 0x2.
const ULONG g_mode_bits[WYN_NUM_MODES] = {0x1, 0x4, 0x8, 0x2, 0x20, 0x1000, 0x800, 0x8000, 0x10000, 0x2000, 0x4000};

struct blink_row {
    UCHAR rate;
    USHORT on, off;
};
// The last row, rate 0, is the fallback: wyn_setcurmode searches the 13 before it and keeps this
// one when none matches.
const blink_row g_blink[14] = {
    {108, 40, 10}, {96, 44, 11}, {72, 50, 13}, {48, 57, 14}, {36, 67, 16}, {24, 80, 20}, {22, 100, 25},
    {18, 133, 34}, {12, 160, 40}, {10, 200, 50}, {6, 240, 58}, {4, 267, 66}, {2, 400, 100}, {0, 500, 130},
};

// Removes modes whose base mode is off: without 0x1 the bits 0x2, 0x40 and 0x200 go, without 0x8
// the bit 0x20 goes. From 0x2a, which lacks 0x1 but has 0x8, 0x28 remains.
ULONG fold_mode_mask(ULONG m)
{
    if (!(m & 0x1))
        m &= ~0x242u;
    if (!(m & 0x8))
        m &= ~0x20u;
    return m;
}

void work_routine(PVOID arg)
{
    auto *item = static_cast<wyn_os_work_item *>(arg);
    if (item->callback)
        item->callback(item->arg);
    // Last touch of the item: wyn_os_work_item_free waits for this zero, and its caller may
    // release the memory as soon as it is seen.
    InterlockedExchange(&item->running, 0);
}

} // namespace

// Each mask is folded before the two are joined, so a mode needs its base mode in both. For 0x28
// and 0x20 a plain AND would keep 0x20, but the second folds to 0.
ULONG wyn_combined_mode_mask(const wyn_reg_parm *rp)
{
    return fold_mode_mask(rp->wmode_select) & fold_mode_mask(rp->wmode_adhoc);
}

// The table lives until this function returns, so setup_channel_list must copy what it wants to
// keep. On failure an error status comes back and the channel counts stay as they were.
int wyn_getchannels(wyn_softc *sc, USHORT country, int outdoor, ULONG ext_chan)
{
    ULONG mode = wyn_combined_mode_mask(&sc->sc_reg_parm);
    auto *chans = static_cast<wyn_hal_chan_entry *>(OS_MEM_ALLOC(sc->sc_osdev, 255 * sizeof(wyn_hal_chan_entry), 16));
    if (!chans) {
        DbgPrint("%s: unable to allocate channel table\n", __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR classes[10] = {};
    ULONG n = 0, nclasses = 0;
    if (!wyn_hal_init_channels(sc->sc_hal, chans, 255, &n, classes, sizeof classes, &nclasses, country, mode,
                               outdoor, static_cast<int>(ext_chan))) {
        DbgPrint("%s: unable to collect channel list from hal; regdomain likely %u country code %u\n", __func__,
                 static_cast<unsigned>(wyn_get_regdomain(sc)), static_cast<unsigned>(country));
        OS_MEM_FREE(chans);
        return STATUS_INVALID_PARAMETER;
    }
    wyn_count_channels(sc, n, chans);
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->setup_channel_list)
        sc->sc_ieee_ops->setup_channel_list(sc->sc_ieee, 0, chans, n, classes, nclasses, country);
    OS_MEM_FREE(chans);
    return 0;
}

// Counts distinct frequencies, not entries, since one frequency can be listed for several modes.
// The first entry seen decides the band, and a null list leaves both counts at zero.
void wyn_count_channels(wyn_softc *sc, ULONG count, const wyn_hal_chan_entry *list)
{
    sc->sc_num_2g_chans = 0;
    sc->sc_num_5g_chans = 0;
    USHORT seen[256];
    ULONG nseen = 0;
    for (ULONG i = 0; list && i < count; ++i) {
        bool dup = false;
        for (ULONG j = 0; j < nseen && !dup; ++j)
            dup = seen[j] == list[i].freq;
        if (dup)
            continue;
        if (nseen < 256)
            seen[nseen++] = list[i].freq;
        if (list[i].flags & WH_CHAN_2GHZ)
            sc->sc_num_2g_chans++;
        else
            sc->sc_num_5g_chans++;
    }
}

// The first row whose bits are all present wins, so a row must stand before another whose bits it
// contains: 0x150 before 0x140, 0xd0 before 0xc0. A null channel counts as flags 0, matches no row
// and yields mode 1 with a message.
ULONG wyn_chan2mode(const wyn_hal_channel *chan)
{
    static const struct {
        ULONG flags, mode;
    } rows[] = {{0xd0, 4},     {0x150, 3},   {0x140, 0},   {0xc0, 2},    {0xa0, 1},    {0x10100, 5},
                {0x10080, 6},  {0x20100, 7}, {0x40100, 8}, {0x20080, 9}, {0x40080, 10}};
    ULONG f = chan ? __atomic_load_n(&chan->flags, __ATOMIC_RELAXED) : 0; // calibration clears a bit
    for (auto &r : rows)
        if ((f & r.flags) == r.flags)
            return r.mode;
    DbgPrint("%s: invalid channel flags 0x%x\n", __func__, static_cast<unsigned>(f));
    return 1;
}

// Must run for a mode before wyn_setcurmode can select it. A null table is stored as well, which
// makes that mode unselectable, and the result is then 0.
int wyn_setup_rate_table(wyn_softc *sc, ULONG mode)
{
    if (mode >= WYN_NUM_MODES)
        return 0;
    const wyn_hal_rate_table *rt = hal_get_rate_table(sc, g_mode_bits[mode]);
    sc->sc_rates[mode] = rt;
    if (!rt)
        return 0;
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->setup_rate_set)
        sc->sc_ieee_ops->setup_rate_set(sc->sc_ieee, mode, 0, rt);
    return 1;
}

// Turns the mode's rate table into two maps indexed by hardware rate code. Without a table it
// returns early and the previous mode stays in force.
void wyn_setcurmode(wyn_softc *sc, ULONG mode)
{
    const wyn_hal_rate_table *rt = mode < WYN_NUM_MODES ? sc->sc_rates[mode] : nullptr;
    if (!rt) {
        DbgPrint("no h/w rate set for phy mode %u\n", static_cast<unsigned>(mode));
        return;
    }
    // Built aside and stored element by element: the roads read the maps
    // without a lock while the mode changes.
    UCHAR rixmap[sizeof sc->sc_rixmap];
    wyn_hwmap_entry hwmap[sizeof sc->sc_hwmap / sizeof sc->sc_hwmap[0]];
    std::memset(rixmap, 0xff, sizeof rixmap);
    ULONG count = rt->rate_count < WH_MAX_RATES ? rt->rate_count : WH_MAX_RATES;
    for (ULONG i = 0; i < count; ++i)
        rixmap[rt->info[i].rate_code] = static_cast<UCHAR>(i);
    std::memset(static_cast<void *>(hwmap), 0, sizeof hwmap);
    for (ULONG code = 0; code < 256; ++code) {
        wyn_hwmap_entry &e = hwmap[code];
        UCHAR ix = rixmap[code];
        if (ix == 0xff) {
            e.led_on = 500;
            e.led_off = 130;
            continue;
        }
        // The top bit of an 802.11 rate byte marks a basic rate and is no part of the speed: 0x8c
        // becomes 12, that is 6 Mb/s, and finds the row with 160 on and 40 off.
        e.ieeerate = rt->info[ix].dot11_rate & 0x7f;
        e.rate_kbps = rt->info[ix].rate_kbps;
        const blink_row *row = &g_blink[13];
        for (int j = 0; j < 13; ++j)
            if (g_blink[j].rate == e.ieeerate) {
                row = &g_blink[j];
                break;
            }
        e.led_on = row->on;
        e.led_off = row->off;
    }
    for (ULONG code = 0; code < 256; ++code) {
        __atomic_store_n(&sc->sc_rixmap[code], rixmap[code], __ATOMIC_RELAXED);
        wyn_hwmap_entry &d = sc->sc_hwmap[code];
        __atomic_store_n(&d.rate_kbps, hwmap[code].rate_kbps, __ATOMIC_RELAXED);
        __atomic_store_n(&d.ieeerate, hwmap[code].ieeerate, __ATOMIC_RELAXED);
        __atomic_store_n(&d.led_on, hwmap[code].led_on, __ATOMIC_RELAXED);
        __atomic_store_n(&d.led_off, hwmap[code].led_off, __ATOMIC_RELAXED);
    }
    sc->sc_currates = rt;
    __atomic_store_n(&sc->sc_curmode, mode, __ATOMIC_RELAXED); // the receive road reads it unlocked
    if (hal_cap_present(sc, 116))
        sc->sc_protrix = (mode == 2 || mode == 4 || mode == 6 || mode == 9 || mode == 10) ? 4 : 0;
    else
        sc->sc_protrix = mode == 2 ? 1 : 0;
    sc->sc_minrateix = 0;
}

// Takes the limit of the current band, or the override when it is non-zero. With limit 40, a
// readback of 38 and offset -3, the second write asks for 35. The layer above is told even when
// nothing was programmed, after the lock is released.
void wyn_update_txpow(wyn_softc *sc, USHORT txpow)
{
    bool held = OS_SYNC_LOCK_WAIT(&sc->sc_txpow_lock, __func__, __LINE__);
    wyn_config &c = sc->sc_config;
    bool is2g = sc->sc_curchan.flags & WH_CHAN_2GHZ;
    ULONG limit = is2g ? c.txpowlimit2G : c.txpowlimit5G;
    SHORT offset = is2g ? c.txpow_offset2G : c.txpow_offset5G;
    if (c.txpow_override)
        limit = c.txpow_override;
    bool programmed = false;
    // A negative offset leaves the hardware below the limit, so the limit is set afresh on each
    // such call and the offset is taken from that. Otherwise repeated calls would add the offset
    // up.
    if (limit != sc->sc_curtxpow || offset < 0 || c.txpow_changed) {
        hal_set_tx_power_limit(sc, limit, txpow);
        sc->sc_curtxpow = static_cast<USHORT>(hal_cap_value(sc, 15, 1));
        c.txpow_changed = 0;
        programmed = true;
    }
    ULONG readback = hal_cap_value(sc, 15, 2);
    if (offset < 0) {
        // Signed arithmetic, because a readback of 2 with offset -5 would wrap to a huge unsigned
        // limit; here it becomes -3 and then 0.
        LONG adjusted = static_cast<LONG>(readback) + offset;
        hal_set_tx_power_limit(sc, static_cast<ULONG>(adjusted < 0 ? 0 : adjusted), txpow);
        readback = hal_cap_value(sc, 15, 2);
        programmed = true;
    }
    if (programmed) {
        // Pre-distortion tables trained for the old power no longer apply:
        // the channel's are applied again; without PAPRD the hardware layer
        // hears of the change.
        wyn_hal *h = sc->sc_hal;
        if (sc->sc_paprd_enable) {
            sc->sc_curchan.priv_flags &= static_cast<UCHAR>(~0x2u);
            if (!(sc->sc_flags & WYN_F_SCANNING) && (sc->sc_curchan.priv_flags & 0x1))
                wyn_paprd_enable(sc);
        } else if (h && h->ops.nop140) {
            h->ops.nop140(h);
        }
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_txpow_lock);
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->txpow_changed)
        sc->sc_ieee_ops->txpow_changed(sc->sc_ieee, sc->sc_curtxpow, readback);
}

// Returns early unless the full radio-on mask is set, leaving sc_slottime_pending as it was. The
// wake and the release must stay paired around the hardware access.
void wyn_setslottime(wyn_softc *sc)
{
    if ((sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return;
    wyn_hal *h = sc->sc_hal;
    wyn_power_wake(sc);
    if (h && h->ops.wh_set_slot_time)
        h->ops.wh_set_slot_time(h, sc->sc_slottime);
    sc->sc_slottime_pending = 0;
    wyn_power_release(sc);
}

// Widens a short stamp with the upper bits of the 64-bit TSF. With 15 bits, TSF 0x18005 and stamp
// 0x7ff0, the low part 0x0005 is below the stamp, so one span of 0x8000 is taken off and the
// result is 0x17ff0. This holds while the stamp is less than one span old.
ULONGLONG wyn_extend_tsf(wyn_softc *sc, ULONG ts)
{
    ULONG n = 15;
    if (hal_get_capability(sc, 100, 0, &n) != 0)
        n = 15;
    ULONGLONG mask = n >= 32 ? 0xFFFFFFFFull : ((1ull << n) - 1);
    ULONGLONG span = mask + 1;
    wyn_hal *h = sc->sc_hal;
    ULONGLONG tsf = h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
    // A TSF the chip did not answer for is no time to extend from: the
    // last answered one is, and without one the stamp stands alone.
    if (tsf == WH_TSF64_READ_FAILED) {
        tsf = __atomic_load_n(&sc->sc_rx_tsf_good, __ATOMIC_RELAXED);
        if (!tsf)
            return ts & mask;
    } else {
        __atomic_store_n(&sc->sc_rx_tsf_good, tsf, __ATOMIC_RELAXED);
    }
    if ((tsf & mask) < (ts & mask))
        tsf -= span;
    return (tsf & ~mask) | (ts & mask);
}

// Serves the pins that are both enabled and pending, lowest first. A handler also gets the whole
// mask, so it can see which other pins fired.
void wyn_gpio_dispatch(wyn_softc *sc)
{
    ULONG mask = sc->sc_gpio_mask & hal_gpio_get_intr_pending(sc);
    for (ULONG bit = 0; bit < 32; ++bit)
        if ((mask & (1u << bit)) && sc->sc_gpio_cb[bit].fn)
            sc->sc_gpio_cb[bit].fn(sc->sc_gpio_cb[bit].arg, bit, mask);
}

namespace {

constexpr ULONG STORM_SPACING_MS = 20; // at most this between the events of a run
constexpr ULONG STORM_RUN_MS = 100;    // a run counts only this long from its start
constexpr ULONG STORM_QUIET_MS = 50;   // a storm ends after this long without an event
constexpr ULONG STORM_EVENTS = 500;

ULONGLONG storm_time(ULONG lo, ULONG hi) { return (ULONGLONG(hi) << 32) | lo; }
void storm_set(ULONG *lo, ULONG *hi, ULONGLONG t)
{
    *lo = static_cast<ULONG>(t);
    *hi = static_cast<ULONG>(t >> 32);
}

} // namespace

// A chip whose MIB counters keep overflowing would keep the decode busy with
// nothing else: past 500 events in a tight run the MIB interrupt is masked
// until the chip has been quiet for a while.
void wyn_update_mib_storm(wyn_softc *sc, ULONG event)
{
    LARGE_INTEGER up;
    NdisGetSystemUpTimeEx(&up);
    const ULONGLONG now = static_cast<ULONGLONG>(up.QuadPart);
    wyn_mib_storm &m = sc->sc_mib_storm;
    const ULONGLONG since_last = now - storm_time(m.last_lo, m.last_hi);
    switch (m.state) {
    case 0:
        if (event && since_last <= STORM_SPACING_MS) {
            m.state = 1;
            storm_set(&m.start_lo, &m.start_hi, now);
            m.count++;
        }
        break;
    case 1:
        // A call without an event, a gap over 20 ms or a run older than 100 ms sends the machine
        // back to waiting. The count restarts at 1 to stand for the first event of the next pair,
        // so the 500th event of a run then trips the limit.
        if (!event || since_last > STORM_SPACING_MS || now - storm_time(m.start_lo, m.start_hi) > STORM_RUN_MS) {
            m.state = 0;
            m.count = 1;
        } else if (++m.count >= STORM_EVENTS) {
            m.state = 2;
            m.storms++;
            sc->sc_imask &= ~WYN_INT_MIB;
        }
        break;
    default:
        // Events still move the last time forward, so the 50 ms of quiet start over with each one.
        // It takes a call with event 0 to unmask the interrupt and end the storm.
        if (event) {
            m.count++;
        } else if (since_last > STORM_QUIET_MS) {
            sc->sc_imask |= WYN_INT_MIB;
            m.state = 0;
            m.count = 1;
        }
        break;
    }
    if (event)
        storm_set(&m.last_lo, &m.last_hi, now);
}

// The shortest of the limits that apply wins, and an ani_interval of 0 sets no limit. From base
// 30000 with comp_supported set, interval 3000 and done 0, the steps are 5000, 3000, 2000.
ULONG wyn_cal_period(ULONG done, ULONG ani_interval, ULONG comp_supported, ULONG base_period)
{
    ULONG p = base_period;
    if (comp_supported && p > 5000)
        p = 5000;
    if (ani_interval && ani_interval < p)
        p = ani_interval;
    if (!done && p > 2000)
        p = 2000;
    return p;
}

void wyn_send_event_msg(wyn_softc *sc, const UCHAR *buf, ULONG len)
{
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->event_message)
        sc->sc_ieee_ops->event_message(sc->sc_ieee, buf, len);
}

// ---- The calibration work item ------------------------------------------------------------------
int wyn_os_work_item_init(wyn_softc *sc, wyn_os_work_item *item, void (*callback)(PVOID), PVOID arg)
{
    // Clears running too, so an item must not be initialised while a run is queued or under way.
    std::memset(item, 0, sizeof *item);
    item->callback = callback;
    item->arg = arg;
    item->osdev = sc->sc_osdev;
    item->marker = WYN_WORK_LIVE;
    return 0;
}

// Returns 0 when a run was queued and 1 when not. The exchange from 0 to 1 lets one run exist at a
// time; a request during a run is dropped, not remembered.
int wyn_os_work_item_queue(wyn_os_work_item *item)
{
    if (item->marker != WYN_WORK_LIVE || InterlockedCompareExchange(&item->running, 1, 0) != 0)
        return 1;
    if (wyn_os_queue_work_item(item->osdev, work_routine, item) != 0) {
        // Without this the item would look busy forever: later requests would be refused and
        // wyn_os_work_item_free would not return.
        InterlockedExchange(&item->running, 0);
        return 1;
    }
    return 0;
}

// A run still queued or under way uses the device: it ends before the
// device can go.
void wyn_os_work_item_free(wyn_os_work_item *item)
{
    if (item->marker == WYN_WORK_LIVE)
        item->marker = WYN_WORK_FREED;
    // Exchanging 0 for 0 is an atomic read. The callback itself must not get here, since running
    // is cleared after it returns and the wait would not end.
    while (InterlockedCompareExchange(&item->running, 0, 0) != 0)
        KeStallExecutionProcessor(100);
}
