// Beacon slots and the chip's beacon timers for host AP, IBSS and station
// operation, and the beacon queue's contention parameters.
#include <cstring>
#include "htc/htc/wmi.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

// Keeps the table of beaconing vaps and turns it into timer settings for the chip. Requests enter
// through wyn_beacon_config, which holds the beacon lock while the handler for the current
// operating mode changes the table, reads the beacon parameters and picks the next beacon time.
// Every table change goes through wyn_bslot_update, so the span and the timestamp offsets follow
// the number of vaps. The timer functions then mask the target's interrupts, program the chip and
// unmask with the updated interrupt mask. Times are in units of 1024 microseconds unless the code
// multiplies them out.
constexpr ULONG OP_IBSS = 0, OP_STA = 1, OP_HOSTAP = 6;
constexpr ULONG PERIOD_ENA = 0x800000;
constexpr ULONG PERIOD_RESET_TSF = 0x1000000;
constexpr ULONG DEFAULT_INTERVAL = 100;

bool staggered(const wyn_softc *sc) { return (sc->sc_flags & WYN_SC_STAGGER_BEACONS) != 0; }

bool is_sta(const wyn_dev_vap *av) { return av && av->av_opmode == OP_STA; }

ULONGLONG tsf64(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    return h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
}

// False when the chip did not answer for its TSF: no TBTT can be reckoned
// from it.
bool tsf64_read(wyn_softc *sc, ULONGLONG *tsf)
{
    *tsf = tsf64(sc);
    if (*tsf != WH_TSF64_READ_FAILED)
        return true;
    DbgPrint("%s: the TSF could not be read\n", __func__);
    return false;
}

// Rounds the number of vaps up to 1, 2, 4 or 8, so three vaps share the beacon interval as four
// would and leave one part unused. With an interval of 100 and a span of 4 the timer runs every
// 25.
UCHAR span_of(ULONG n)
{
    if (n == 0)
        return 0;
    if (n == 1)
        return 1;
    if (n == 2)
        return 2;
    if (n <= 4)
        return 4;
    return 8;
}

// The first TBTT not before tsfTu, on the grid of next with the given period.
ULONG first_tbtt_from(ULONG next, ULONG tsfTu, ULONG period)
{
    if (period == 0)
        period = DEFAULT_INTERVAL;
    // With a period of 100, next 1050 and time 820 give 820 + 230 % 100 = 850, the earliest point
    // of the same grid that is not past.
    if (next > tsfTu)
        return tsfTu + (next - tsfTu) % period;
    // With next 820 and time 1050 this gives 1050 - 30 + 100 = 1120. A time exactly on the grid
    // moves on a whole period here, so the result is later than the present.
    return tsfTu - (tsfTu - next) % period + period;
}

// The slot's TSF offset: written into the beacon's timestamp field and
// reported to the vap-info listener.
void slot_tsf_offsets(wyn_softc *sc)
{
    // A span of 0 means an empty table, and it would be the divisor below.
    if (!staggered(sc) || sc->sc_bslot_span == 0)
        return;
    const ULONG span = sc->sc_bslot_span;
    for (ULONG slot = 0; slot < sc->sc_nbcnvaps && slot < WYN_BEACON_BUFS; ++slot) {
        ULONG id = sc->sc_bslot[slot];
        wyn_dev_vap *av = wyn_dev_vap_of(sc, id);
        if (!av || is_sta(av))
            continue;
        if (!av->av_bcbuf) {
            DbgPrint("beacon buf can not be null\n");
            continue;
        }
        wbuf *frame = av->av_bcbuf->bf_mpdu;
        if (!frame) {
            DbgPrint("beacon wbuf can not be null\n");
            continue;
        }
        wyn_beacon_cfg cfg;
        wyn_beacon_get_config(sc, id, &cfg);
        // With an interval of 100 and a span of 4, slots 1, 2 and 3 get 75, 50 and 25. Slot 1 is
        // due 25 into the interval, and 25 + 75 makes a whole interval, so each vap's timestamps
        // line up with its own beacon times.
        ULONGLONG offset = slot == 0 ? 0 : (span - slot) * static_cast<ULONGLONG>(cfg.beacon_interval) / span;
        av->av_tsfadjust = offset;
        ULONGLONG us = offset * 1024;
        if (wbuf_get_pktlen(frame) >= 32) {
            // The timestamp is written low byte first whatever the host's byte order. An offset of
            // 75 is 76800 microseconds, hex 12C00, and goes out as 00 2C 01 followed by zeros.
            UCHAR *ts = wbuf_header(frame) + 24;
            for (int i = 0; i < 8; ++i)
                ts[i] = static_cast<UCHAR>(us >> (8 * i));
        }
        wyn_vap_info_tsf_changed(av, static_cast<ULONG>(offset));
    }
}

void assign(wyn_softc *sc, wyn_dev_vap *av, ULONG ifId)
{
    // A vap that already has a slot keeps it, so a repeated assignment changes nothing.
    if (av->av_bslot >= 0)
        return;
    if (sc->sc_nbcnvaps >= WYN_BEACON_BUFS) {
        DbgPrint("too many beacon vaps \n");
        return;
    }
    // The table is dense, so the count is also the index of the first free slot.
    const ULONG slot = sc->sc_nbcnvaps;
    sc->sc_bslot[slot] = ifId;
    av->av_bslot = static_cast<LONG>(slot);
    sc->sc_nbcnvaps++;
}

// Keeps the table dense: the last slot's vap moves into the freed slot.
void release(wyn_softc *sc, wyn_dev_vap *av)
{
    if (av->av_bslot < 0 || static_cast<ULONG>(av->av_bslot) >= sc->sc_nbcnvaps)
        return;
    const ULONG slot = static_cast<ULONG>(av->av_bslot);
    const ULONG last = --sc->sc_nbcnvaps;
    // Releasing slot 0 of three moves the vap in slot 2 to slot 0 and frees slot 2. The moved
    // vap's own slot number has to change with the table, or its later release would free another
    // vap's entry.
    if (slot != last) {
        ULONG moved = sc->sc_bslot[last];
        sc->sc_bslot[slot] = moved;
        if (wyn_dev_vap *mv = wyn_dev_vap_of(sc, moved))
            mv->av_bslot = static_cast<LONG>(slot);
    }
    sc->sc_bslot[last] = WYN_BSLOT_FREE;
    av->av_bslot = -1;
}

void make_primary(wyn_softc *sc, wyn_dev_vap *av, ULONG ifId)
{
    if (sc->sc_nbcnvaps == 0) {
        sc->sc_bslot[0] = ifId;
        av->av_bslot = 0;
        sc->sc_nbcnvaps = 1;
        return;
    }
    // The vap now in slot 0 is not dropped: it takes the newcomer's old slot, or the end of the
    // table if the newcomer had none. With no slot and a full table nothing changes.
    const ULONG first = sc->sc_bslot[0];
    if (first == ifId)
        return;
    wyn_dev_vap *fv = wyn_dev_vap_of(sc, first);
    if (av->av_bslot > 0) {
        // Already beaconing in another slot: the two trade places.
        sc->sc_bslot[av->av_bslot] = first;
        // This must read the newcomer's old slot before that is set to 0 at the end.
        if (fv)
            fv->av_bslot = av->av_bslot;
    } else {
        if (sc->sc_nbcnvaps >= WYN_BEACON_BUFS) {
            DbgPrint("too many beacon vaps \n");
            return;
        }
        const ULONG end = sc->sc_nbcnvaps++;
        sc->sc_bslot[end] = first;
        if (fv)
            fv->av_bslot = static_cast<LONG>(end);
    }
    sc->sc_bslot[0] = ifId;
    av->av_bslot = 0;
}

void wyn_beacon_config_ap(wyn_softc *sc, ULONG reason, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    bool from_tsf = false;
    // Reason 0 gives up the vap's slot and reason 1 takes one. A station returns early, since it
    // has no part in the access point's timers.
    if (reason == 0 || reason == 1) {
        if (is_sta(av)) {
            if (av->av_bslot >= 0 && reason == 0)
                wyn_bslot_update(sc, WYN_BSLOT_RELEASE, ifId);
            return;
        }
        if (av)
            wyn_bslot_update(sc, reason == 1 ? WYN_BSLOT_ASSIGN : WYN_BSLOT_RELEASE, ifId);
    } else {
        from_tsf = reason == 2;
        // The vap moved into a released slot is looked at too: no station
        // keeps a slot.
        for (ULONG i = 0; i < sc->sc_nbcnvaps && i < WYN_BEACON_BUFS;) {
            ULONG id = sc->sc_bslot[i];
            if (is_sta(wyn_dev_vap_of(sc, id)))
                wyn_bslot_update(sc, WYN_BSLOT_RELEASE, id);
            else
                ++i;
        }
    }
    if (sc->sc_nbcnvaps == 0)
        return;
    wyn_beacon_cfg cfg;
    wyn_beacon_get_config(sc, ifId, &cfg);
    ULONG interval = cfg.beacon_interval;
    // The chip's timer fires once for each part of the span, so it runs on the divided interval.
    if (staggered(sc) && sc->sc_bslot_span)
        interval /= sc->sc_bslot_span;
    // Without the chip's time there is no grid to keep: the beacons start
    // afresh, as on the first start, rather than stop.
    ULONGLONG tsf = 0;
    if (from_tsf && !tsf64_read(sc, &tsf))
        from_tsf = false;
    // The grid is reckoned with the undivided interval, so the first event falls on a whole beacon
    // interval. Otherwise next equals interval, which makes wyn_beacon_timers_ap restart the TSF
    // as well.
    ULONG next = from_tsf ? wyn_next_tbtt(tsf, cfg.beacon_interval) : interval;
    wyn_beacon_timers_ap(sc, next, interval);
}

void wyn_beacon_config_ibss(wyn_softc *sc, ULONG reason, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if ((reason == 0 || reason == 1) && av) {
        if (reason == 1)
            for (ULONG i = 0; i < WYN_MAX_VAPS; ++i) {
                wyn_dev_vap *o = wyn_dev_vap_of(sc, i);
                if (o && o != av && o->av_up) {
                    DbgPrint("can not configure IBSS vap when other vaps are active\n");
                    break;
                }
            }
        wyn_bslot_update(sc, reason == 1 ? WYN_BSLOT_ASSIGN : WYN_BSLOT_RELEASE, ifId);
    }
    wyn_beacon_cfg cfg;
    wyn_beacon_get_config(sc, ifId, &cfg);
    // A last TSF below 1024 microseconds becomes 0 here, which wyn_beacon_timers_ibss takes as a
    // fresh start.
    wyn_beacon_timers_ibss(sc, static_cast<ULONG>(cfg.last_tsf / 1024), cfg.beacon_interval);
}

void wyn_beacon_config_sta(wyn_softc *sc, ULONG reason, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (reason == 0 && av) {
        if (is_sta(av)) {
            if (av->av_bslot >= 0)
                wyn_bslot_update(sc, WYN_BSLOT_RELEASE, ifId);
            // Stations that are up but have no slot are made primary in turn, each pushing the one
            // before out of slot 0. While the table has room, the one with the highest id ends up
            // owning the station timers.
            for (ULONG i = 0; i < WYN_MAX_VAPS; ++i) {
                wyn_dev_vap *o = wyn_dev_vap_of(sc, i);
                if (o && o != av && is_sta(o) && o->av_up && o->av_bslot < 0)
                    wyn_bslot_update(sc, WYN_BSLOT_PRIMARY, i);
            }
        } else {
            wyn_bslot_update(sc, WYN_BSLOT_RELEASE, ifId);
        }
    } else if (reason == 1 && av) {
        if (is_sta(av)) {
            // The first station owns the station timers.
            if (sc->sc_nbcnvaps > 0 && sc->sc_bslot[0] != ifId && is_sta(wyn_dev_vap_of(sc, sc->sc_bslot[0])))
                return;
            wyn_bslot_update(sc, WYN_BSLOT_PRIMARY, ifId);
        } else {
            wyn_bslot_update(sc, WYN_BSLOT_ASSIGN, ifId);
        }
    } else if (reason == 3) {
        for (ULONG i = 0; i < WYN_MAX_VAPS; ++i) {
            wyn_dev_vap *o = wyn_dev_vap_of(sc, i);
            if (o && is_sta(o) && o->av_up)
                wyn_bslot_update(sc, WYN_BSLOT_ASSIGN, i);
        }
    }
    if (sc->sc_nbcnvaps == 0)
        return;
    // Slot 0 decides whose parameters drive the station timers, whichever vap the request was
    // about.
    const ULONG first = sc->sc_bslot[0];
    if (first == WYN_BSLOT_FREE) {
        DbgPrint("the first slot does not have a valid vap id \n");
        return;
    }
    wyn_dev_vap *fv = wyn_dev_vap_of(sc, first);
    if (!fv) {
        DbgPrint("the first slot does not point to a valid vap \n");
        return;
    }
    wyn_beacon_cfg cfg0;
    wyn_beacon_get_config(sc, first, &cfg0);
    ULONG interval = cfg0.beacon_interval;
    if (staggered(sc) && sc->sc_bslot_span)
        interval /= sc->sc_bslot_span;
    // A station does not beacon: without the chip's time its timers (and an
    // access point's beside it) stay as they are until the next sync.
    ULONGLONG tsf = 0;
    if (!tsf64_read(sc, &tsf))
        return;
    ULONG next = 0;
    if (is_sta(fv))
        next = wyn_sta_beacon_timers(sc, &cfg0, interval, tsf);
    if (sc->sc_bslot_span > 1 || fv->av_opmode == OP_HOSTAP) {
        wyn_beacon_cfg cfg1;
        wyn_beacon_get_config(sc, sc->sc_nbcnvaps > 1 ? sc->sc_bslot[1] : WYN_BSLOT_FREE, &cfg1);
        ULONG ap_interval = cfg1.beacon_interval;
        if (staggered(sc) && sc->sc_bslot_span) {
            // The access point's beacon is placed one part of the span after the station's. With
            // interval 100, span 2, station time 1200 and present time 1130, next becomes 1250 and
            // is then pulled back to 1150, halfway between two of the station's beacons.
            next += ap_interval / sc->sc_bslot_span;
            next = first_tbtt_from(next, static_cast<ULONG>(tsf / 1024), cfg0.beacon_interval);
            // With a span of 2 the other slot is the only one besides slot 0, so its timer keeps
            // the full interval; larger spans need an event for each part.
            if (sc->sc_bslot_span != 2)
                ap_interval /= sc->sc_bslot_span;
        }
        wyn_beacon_timers_ap(sc, next, ap_interval);
    }
}

} // namespace

void wyn_beacon_get_config(wyn_softc *sc, ULONG ifId, wyn_beacon_cfg *cfg)
{
    *cfg = wyn_beacon_cfg{};
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->get_beacon_config) {
        sc->sc_ieee_ops->get_beacon_config(sc->sc_ieee, ifId, cfg);
        return;
    }
    cfg->beacon_interval = DEFAULT_INTERVAL;
    cfg->listen_interval = 1;
    cfg->dtim_period = 100;
    cfg->bmiss_timeout = 1000;
    cfg->dtim_count = 1;
}

void wyn_bslot_update(wyn_softc *sc, ULONG kind, ULONG ifId)
{
    if (!sc)
        return;
    if (ifId == WYN_BSLOT_FREE) {
        DbgPrint("%s: no slot for interface %u\n", __func__, static_cast<unsigned>(ifId));
        return;
    }
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return;
    switch (kind) {
    case WYN_BSLOT_ASSIGN: assign(sc, av, ifId); break;
    case WYN_BSLOT_RELEASE: release(sc, av); break;
    case WYN_BSLOT_PRIMARY: make_primary(sc, av, ifId); break;
    default: return;
    }
    // One vap more or less can shift the offsets of the others: going from two to three raises the
    // span from 2 to 4 and moves slot 1 from 50 to 75. That is why all the offsets are rewritten,
    // not just the changed slot's.
    sc->sc_bslot_span = span_of(sc->sc_nbcnvaps);
    slot_tsf_offsets(sc);
}

ULONG wyn_next_tbtt(ULONGLONG tsf, ULONG interval)
{
    if (interval == 0)
        interval = DEFAULT_INTERVAL;
    const ULONGLONG iv = static_cast<ULONGLONG>(interval) * 1024;
    // This is the first multiple of the interval after tsf. If it is under 5000 microseconds away,
    // one more interval is added: with interval 100 and tsf 200000, 204800 is too close, so 307200
    // is taken and 300 returned.
    ULONGLONG next = tsf + iv - ((tsf + iv) % iv);
    if (next - tsf < 5000)
        next += iv;
    return static_cast<ULONG>(next / 1024);
}

void wyn_beacon_config(wyn_softc *sc, ULONG reason, ULONG ifId)
{
    if (!sc || OS_SYNC_LOCK(&sc->sc_beacon_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    // With an empty table there are no timers to adjust, so a request other than reason 1 ends
    // here.
    if (sc->sc_nbcnvaps != 0 || reason == 1) {
        switch (sc->sc_opmode) {
        case OP_HOSTAP: wyn_beacon_config_ap(sc, reason, ifId); break;
        case OP_STA: wyn_beacon_config_sta(sc, reason, ifId); break;
        case OP_IBSS: wyn_beacon_config_ibss(sc, reason, ifId); break;
        default: break;
        }
    }
    OS_SYNC_UNLOCK(&sc->sc_beacon_lock);
}

void wyn_beacon_sync(wyn_softc *sc, ULONG ifId)
{
    if (!sc || (sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return;
    // On an access point the host's own beacons set the timing, so a station's sync must not move
    // them.
    if (is_sta(wyn_dev_vap_of(sc, ifId)) && sc->sc_opmode == OP_HOSTAP)
        return;
    // The chip must be awake, because the configuration reads its TSF and writes its timers.
    // Reason 2 asks for the timers to be realigned without adding a vap.
    wyn_power_wake(sc);
    wyn_beacon_config(sc, 2, 255);
    wyn_power_release(sc);
}

int wyn_beaconq_config(wyn_softc *sc)
{
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    // The current settings are read first, so the fields not changed below go back as they were.
    bool ok = sc->sc_bhalq >= 0 && hal_get_txq_props(sc, static_cast<ULONG>(sc->sc_bhalq), &qi);
    if (ok) {
        if (sc->sc_opmode == OP_HOSTAP || sc->sc_opmode == OP_STA) {
            qi.aifs = 1;
            qi.cwmin = 0;
            qi.cwmax = 0;
        } else if (sc->sc_opmode == OP_IBSS && sc->sc_beacon_qi_saved) {
            // Ad hoc beacons contend: the saved values, with twice the CWmin.
            qi.aifs = sc->sc_beacon_qi.aifs;
            // A CWmin of 15 becomes 30, while a negative value is passed on undoubled.
            qi.cwmin = sc->sc_beacon_qi.cwmin >= 0 ? sc->sc_beacon_qi.cwmin * 2 : sc->sc_beacon_qi.cwmin;
            qi.cwmax = sc->sc_beacon_qi.cwmax;
        }
        ok = hal_set_txq_props(sc, static_cast<ULONG>(sc->sc_bhalq), &qi);
    }
    if (!ok) {
        DbgPrint("%s: unable to update h/w beacon queue parameters\n", __func__);
        return 0;
    }
    hal_reset_tx_queue(sc, static_cast<ULONG>(sc->sc_bhalq));
    return 1;
}

namespace {

// The beacon queue and the chip's timers, with the target's interrupts
// masked since the caller masked them.
void arm_timers(wyn_softc *sc, ULONG next, ULONG period, ULONG opmode)
{
    wyn_beaconq_config(sc);
    wyn_hal *h = sc->sc_hal;
    // Both times go to the chip in eighths of a time unit, with the flag bits already set in
    // period.
    if (h && h->ops.wh_beacon_init)
        h->ops.wh_beacon_init(h, next * 8, period, opmode);
    sc->sc_bmisscount = 0;
    sc->sc_bbusy_count = 0;
    wyn_wmi_enable_intr(sc, sc->sc_imask);
}

} // namespace

void wyn_beacon_timers_ap(wyn_softc *sc, ULONG next, ULONG interval)
{
    wyn_wmi_disable_intr(sc, sc->sc_imask);
    ULONG period = (interval * 8) | PERIOD_ENA;
    if (next == interval)
        period |= PERIOD_RESET_TSF;
    // The mask is extended between the disable and the enable, so the old sources are masked first
    // and the beacon event comes on once the timers are set.
    sc->sc_imask |= WYN_INT_SWBA;
    arm_timers(sc, next, period, OP_HOSTAP);
}

void wyn_beacon_timers_ibss(wyn_softc *sc, ULONG next, ULONG interval)
{
    wyn_wmi_disable_intr(sc, sc->sc_imask);
    if (next == 0)
        next = interval;
    else if (interval)
        next = (next + interval - 1) / interval * interval;
    ULONG period = (interval * 8) | PERIOD_ENA;
    ULONGLONG tsf = 0;
    if (next != interval && !tsf64_read(sc, &tsf))
        next = interval; // no grid to keep: beacons start afresh rather than stop
    if (next == interval)
        period |= PERIOD_RESET_TSF;
    else
        next = first_tbtt_from(next, static_cast<ULONG>(tsf / 1024), interval);
    // When the host sends the ad hoc beacon itself the beacon event is not added to the mask, and
    // the first beacon is sent directly once the timers run.
    if (!(sc->sc_flags & WYN_F_IBSS_HOST_BEACON))
        sc->sc_imask |= WYN_INT_SWBA;
    arm_timers(sc, next, period, OP_IBSS);
    if ((sc->sc_flags & WYN_F_IBSS_HOST_BEACON) && sc->sc_bslot[0] != WYN_BSLOT_FREE)
        wyn_beacon_send_now(sc, sc->sc_bslot[0]);
}

ULONG wyn_sta_beacon_timers(wyn_softc *sc, const wyn_beacon_cfg *cfg, ULONG interval, ULONGLONG tsf)
{
    ULONG bi = cfg->beacon_interval;
    const ULONG dtim_period = cfg->dtim_period ? cfg->dtim_period : 1;
    // A count outside the DTIM period is taken as 0, which the arithmetic below relies on.
    ULONG dtim_count = cfg->dtim_count < dtim_period ? cfg->dtim_count : 0;
    ULONG sleep = static_cast<ULONG>(cfg->listen_interval) * bi;
    if (sleep < 1 || sc->sc_up_beacon_pending)
        sleep = bi;
    const ULONG last = static_cast<ULONG>(cfg->last_tsf / 1024);
    const ULONG tsf_tu = static_cast<ULONG>(tsf / 1024);
    // An interval of 0 from the upper MAC: the default one, for the timer
    // interval handed in as much as for the beacon interval.
    if (bi == 0)
        bi = DEFAULT_INTERVAL;
    if (interval == 0)
        interval = bi;
    ULONG next, n;
    if (last > tsf_tu) {
        // The TBTT comes n beacons before the one heard: its count is n
        // higher, not lower, or the DTIM wake falls off the DTIM grid.
        next = tsf_tu + (last - tsf_tu) % bi;
        n = ((last - next) / bi) % dtim_period;
        dtim_count = (dtim_count + n) % dtim_period;
        if (dtim_count == 0)
            dtim_count = dtim_period;
    } else {
        next = tsf_tu - (tsf_tu - last) % bi + bi;
        n = ((next - last) / bi) % dtim_period;
        // With last 1000, time 1230, period 4 and count 2, next is 1300, n is 3 and the count
        // becomes 3, which puts the DTIM at 1600. Both branches leave a count from 1 to the
        // period, so next_dtim is later than next_tbtt.
        dtim_count = dtim_count > n ? dtim_count - n : dtim_period - n + dtim_count;
    }

    wyn_hal_sta_beacon_state bs;
    std::memset(&bs, 0, sizeof bs);
    bs.next_tbtt = next;
    bs.next_dtim = next + dtim_count * bi;
    bs.interval = interval;
    bs.dtim_period = dtim_period * bi;
    const ULONG divisor = interval;
    if (sleep > bi) {
        bs.bmiss_threshold = static_cast<USHORT>(cfg->listen_interval * 5);
    } else {
        // The timeout is rounded up to whole timer intervals and held between 1 and 15. A timeout
        // of 1000 gives 10 at interval 100, but 15 at interval 25, where it would be 40.
        ULONG th = (cfg->bmiss_timeout + divisor - 1) / divisor;
        bs.bmiss_threshold = static_cast<USHORT>(th < 1 ? 1 : th > 15 ? 15 : th);
    }
    // The sleep time is rounded up to a multiple of 97, but if that exceeds the DTIM period, to a
    // multiple of the DTIM period instead. A sleep of 100 with a DTIM period of 100 first gives
    // 194, then 100.
    ULONG duration = (sleep + 96) / 97 * 97;
    if (duration > bs.dtim_period)
        duration = (sleep + bs.dtim_period - 1) / bs.dtim_period * bs.dtim_period;
    bs.sleep_duration = duration;
    bs.reg_813c = 16960;

    wyn_wmi_disable_intr(sc, sc->sc_imask);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_sta_beacon_timers)
        h->ops.wh_set_sta_beacon_timers(h, &bs);
    sc->sc_imask |= WYN_INT_BMISS;
    wyn_wmi_enable_intr(sc, sc->sc_imask);
    // The caller places an access point's beacons relative to this time.
    return next;
}
