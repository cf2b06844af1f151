// Calibration scheduling: the timer queues a work item, the work item
// decides which calibrations are due and asks the hardware layer to run
// them. The hardware layer's calibration steps take the reset lock, so a
// calibration never interleaves its register writes with a chip reset's.
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"

namespace {

// Keeps the radio calibrated from a periodic timer. wyn_calibrate_timer only queues the work,
// since wyn_calibrate may wait for the reset lock; that pass compares time stamps in the softc
// with their intervals, runs what is due under the lock and sets the timer's next period.
// sc_cal_done steers it: at 0 the short calibration repeats, at 1 each list entry is checked for
// validity when its interval ends. wyn_cal_restart restarts most of the stamps and marks every
// listed type as pending.
constexpr ULONGLONG LONG_CAL_MS = 30000;
constexpr ULONGLONG SHORT_CAL_MS = 2000;
constexpr ULONGLONG COMP_MS = 5000;

using calibrate_fn = BOOLEAN (*)(wyn_hal *, wyn_hal_channel *, UCHAR, BOOLEAN, BOOLEAN *, ULONG, ULONG *);
using run_cal_fn = void (*)(wyn_hal *, const wyn_hal_channel *, BOOLEAN *, ULONG);
using periodic_comp_fn = void (*)(wyn_hal *);

// Entries of the hardware layer's calibration list: type, interval, last run.
ULONG cal_entries(const wyn_softc *sc)
{
    // The cap also bounds the index into sc_cal_entry_time, which runs in step with the list.
    if (!sc->sc_cal_list)
        return 0;
    return sc->sc_cal_count < WYN_CAL_ENTRIES ? sc->sc_cal_count : WYN_CAL_ENTRIES;
}
// Entries are three words each, so entry 2 has its type in word 6 and its interval in word 7.
ULONG cal_type(const wyn_softc *sc, ULONG i) { return sc->sc_cal_list[i * 3]; }
ULONG cal_interval(const wyn_softc *sc, ULONG i) { return sc->sc_cal_list[i * 3 + 1]; }

// Returns 0 when ANI is off or its interval cannot be read; callers take 0 as no ANI polling.
ULONG ani_interval(wyn_softc *sc)
{
    ULONG v = 0;
    if (sc->sc_hal && wh_get_ani_enabled(sc->sc_hal) && hal_get_capability(sc, 102, 0, &v) == 0)
        return v;
    return 0;
}

bool comp_supported(wyn_softc *sc) { return hal_cap_present(sc, 84); }

// Called at the end of each pass, because the period depends on sc_cal_done, which the pass may
// have changed.
void reschedule(wyn_softc *sc, ULONG ani)
{
    wyn_timer_set_period(&sc->sc_cal_timer,
                         wyn_cal_period(sc->sc_cal_done, ani, comp_supported(sc) ? 1 : 0, sc->sc_cal_base_period));
}

// False means the wait gave up and the lock is not held, so the caller must neither touch the chip
// nor unlock.
bool chip_lock(wyn_softc *sc) { return OS_SYNC_LOCK(&sc->sc_reset_lock, "wyn_calibrate", __LINE__) == OS_LOCK_HELD; }

} // namespace

int wyn_calibrate_timer(PVOID arg)
{
    wyn_os_work_item_queue(&static_cast<wyn_softc *>(arg)->sc_calwork);
    return 0;
}

void wyn_cal_restart(wyn_softc *sc)
{
    const ULONGLONG now = OS_GET_UPTIME_MS();
    sc->sc_cal_longcal_time = now;
    sc->sc_cal_shortcal_time = now;
    sc->sc_cal_ani_time = now;
    // The types are marked pending although their stamps are fresh, so the next calibration covers
    // them without waiting for their intervals.
    for (ULONG i = 0; i < cal_entries(sc); ++i) {
        sc->sc_cal_entry_time[i] = now;
        sc->sc_cal_pending |= cal_type(sc, i);
    }
    // A timer already running keeps its present period; the next pass adjusts it.
    if (!wyn_timer_is_active(&sc->sc_cal_timer)) {
        reschedule(sc, ani_interval(sc));
        wyn_timer_start(&sc->sc_cal_timer);
    }
}

void wyn_calibrate(PVOID arg)
{
    auto *sc = static_cast<wyn_softc *>(arg);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    const ULONG ani = ani_interval(sc);
    wyn_hal *h = sc->sc_hal;
    // No stamp is touched here, so whatever falls due during a scan or sleep is picked up by the
    // first pass afterwards.
    if (!h || (sc->sc_flags & WYN_F_SCANNING) || (sc->sc_flags2 & WYN_F2_WOW_SLEEP)) {
        reschedule(sc, ani);
        return;
    }

    bool refreshed = false;
    wyn_power_wake(sc);
    if (h->ops.wh_get_fixed_record) {
        const ULONG *list = nullptr;
        // A nonzero answer with a list makes every type pending and, through refreshed, has each
        // entry checked below whatever its interval.
        if (h->ops.wh_get_fixed_record(h, &list, 1) != 0 && list) {
            refreshed = true;
            for (ULONG i = 0; i < cal_entries(sc); ++i)
                sc->sc_cal_pending |= cal_type(sc, i);
        }
    }
    wyn_power_release(sc);

    bool long_due = false, short_due = false, per_cal_due = false, ani_due = false, comp_due = false;
    // The stamps are in milliseconds: with the last run at 5000, the long calibration is due from
    // 35000 on.
    if (now - sc->sc_cal_longcal_time >= LONG_CAL_MS) {
        long_due = true;
        sc->sc_cal_longcal_time = now;
    }
    if (sc->sc_cal_done == 0) {
        if (now - sc->sc_cal_shortcal_time >= SHORT_CAL_MS) {
            short_due = true;
            sc->sc_cal_shortcal_time = now;
        }
    } else if (h->ops.wh_reset_cal_valid) {
        for (ULONG i = 0; i < cal_entries(sc); ++i) {
            if (!refreshed && now - sc->sc_cal_entry_time[i] < cal_interval(sc, i))
                continue;
            // done starts as FALSE, so an entry that could not be checked for want of the lock is
            // treated as no longer valid and calibrated again.
            BOOLEAN done = FALSE;
            if (chip_lock(sc)) {
                wyn_hal_if::as<run_cal_fn>(h->ops.wh_reset_cal_valid)(h, &sc->sc_curchan, &done, cal_type(sc, i));
                OS_SYNC_UNLOCK(&sc->sc_reset_lock);
            }
            sc->sc_cal_done = done ? 1 : 0;
            if (done) {
                sc->sc_cal_entry_time[i] = now;
            } else {
                sc->sc_cal_pending |= cal_type(sc, i);
                // Remembers a stale entry even when a later one proves valid and sets sc_cal_done
                // back to 1.
                per_cal_due = true;
            }
        }
    }
    if (ani && now - sc->sc_cal_ani_time >= ani) {
        ani_due = true;
        sc->sc_cal_ani_time = now;
    }
    if (comp_supported(sc) && now - sc->sc_cal_comp_time >= COMP_MS) {
        comp_due = true;
        sc->sc_cal_comp_time = now;
    }
    if (!long_due && !short_due && !per_cal_due && !ani_due && !comp_due) {
        reschedule(sc, ani);
        return;
    }

    wyn_power_wake(sc);
    // A reset under way holds the lock for its whole register sequence; the
    // calibration waits for it (and skips this pass if the wait gives up).
    if (chip_lock(sc)) {
        if (ani_due && h->ops.wh_ani_poll) {
            ULONG stats[6];
            wyn_rssi_stats_get(sc, stats);
            h->ops.wh_ani_poll(h, stats, &sc->sc_curchan);
        }
        if (comp_due && h->ops.wh_olpc_temp_compensate)
            wyn_hal_if::as<periodic_comp_fn>(h->ops.wh_olpc_temp_compensate)(h);
        if (long_due || short_due || per_cal_due) {
            sc->sc_cal_passes++;
            bool reset_asked = false;
            // An answer of 2 asks for a chip reset. Clearing bit 0 of priv_flags drops the trained
            // state, and reset_asked keeps PAPRD training from starting in this pass.
            if (h->ops.nop84 && h->ops.nop84(h) == 2) {
                sc->sc_cal_reset_needed++;
                sc->sc_curchan.priv_flags &= static_cast<UCHAR>(~0x1u);
                reset_asked = true;
                wyn_schedule_reset(sc);
            }
            // The calibration may change sc_cal_pending through the pointer it gets, so the old
            // mask is kept to tell which entries to stamp.
            const ULONG before = sc->sc_cal_pending;
            BOOLEAN done = FALSE;
            const bool scanning = (sc->sc_flags & WYN_F_SCANNING) != 0;
            BOOLEAN ok = h->ops.wh_calibrate
                             ? wyn_hal_if::as<calibrate_fn>(h->ops.wh_calibrate)(
                                   h, &sc->sc_curchan, sc->sc_rx_chainmask, long_due ? TRUE : FALSE, &done,
                                   scanning ? 1 : 0, &sc->sc_cal_pending)
                             : FALSE;
            if (ok) {
                if (sc->sc_cal_pending != before)
                    for (ULONG i = 0; i < cal_entries(sc); ++i)
                        if (before & cal_type(sc, i))
                            sc->sc_cal_entry_time[i] = now;
                if (long_due && h->ops.wh_get_chan_noise)
                    sc->sc_noisefloor = h->ops.wh_get_chan_noise(h, &sc->sc_curchan);
                if (wyn_paprd_tables_stale(sc)) {
                    // Trained again from the next pass on.
                } else if (sc->sc_paprd_enable && !scanning) {
                    // Training starts only if the channel is not yet trained, no reset was just
                    // asked for and no training is already under way.
                    if (!(sc->sc_curchan.priv_flags & 0x1) && !reset_asked && !sc->sc_paprd_busy) {
                        sc->sc_paprd_done = 0;
                        sc->sc_paprd_busy = 1;
                        wyn_paprd_cal(sc);
                    }
                    // Tested again after the training call: bit 0 set with bit 1 clear, so 0x1
                    // enables and 0x3 does not.
                    if ((sc->sc_curchan.priv_flags & 0x3) == 0x1)
                        wyn_paprd_enable(sc);
                }
            } else {
                sc->sc_cal_failures++;
            }
            // A failed or missing calibration leaves done FALSE, which puts the following passes
            // back on the 2 second short calibration.
            sc->sc_cal_done = done ? 1 : 0;
            __atomic_fetch_and(&sc->sc_curchan.flags, ~0x2u, __ATOMIC_RELAXED); // read unlocked by rate selection
        }
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    }
    wyn_power_release(sc);
    reschedule(sc, ani);
}
