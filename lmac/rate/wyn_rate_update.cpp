// Rate control's feedback: each transmit completion updates the packet
// error rate and RSSI thresholds of the rates its series tried, the probe
// outcome and the ceiling of the node's rates.
#include <algorithm>
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/rate/wyn_rate_priv.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_vap.h"
#include "platform/ke.h"

namespace {

// Seven eighths of the old value plus one eighth of the sample, each division truncating: 40 with
// a sample of 100 gives 40 - 5 + 12 = 47. Below 8 the old value loses nothing here (7 with a
// sample of 0 stays 7), so only the timed decay in the update functions brings such a rate down to
// 0.
UCHAR ewma(UCHAR per, ULONG sample) { return static_cast<UCHAR>(std::min<ULONG>(per - per / 8 + sample / 8, 100)); }

// The record lives on this stack frame, so the hook must copy what it wants to keep. From
// wyn_rate_tx_complete the hook runs with the node's spin lock held and must not try to take that
// lock.
void log_update(wyn_softc *sc, wyn_rate_node *rn, ULONG rix, UCHAR code, int status, ULONG retries, CHAR rssi,
                ULONG frames)
{
    const wyn_rate_log_hooks *h = sc->sc_rc->log;
    if (h && h->update) {
        const wyn_rate_log_update rec{rn, static_cast<UCHAR>(rix), code, status, retries, rssi, frames};
        h->update(sc, &rec, 0);
    }
}

// Thresholds within the rate's class: each at least the one below plus
// that rate's step, and none far above the next.
void rechain_n(wyn_rate_node *rn, const wyn_rate_n_table *t, ULONG rix)
{
    const ULONG n = wyn_rate_n_count(t);
    // The list holds table indices, so the table's count must stay within WYN_RATE_MAX.
    UCHAR list[WYN_RATE_MAX];
    ULONG cnt = 0, at = 0;
    for (ULONG i = 0; i < n; ++i)
        if (t->info[i].phy_class == t->info[rix].phy_class) {
            if (i == rix)
                at = cnt;
            list[cnt++] = static_cast<UCHAR>(i);
        }
    // Going up, each floor is built from the neighbour below after that one was raised, so a raise
    // carries on through the class: 10, 11, 12 with steps of 3 become 10, 13, 16. The cap of 127
    // keeps the result inside a CHAR.
    for (ULONG k = at + 1; k < cnt; ++k) {
        const int floor = rn->state[list[k - 1]].rssi_thres + t->info[list[k - 1]].rssi_step;
        if (rn->state[list[k]].rssi_thres < floor)
            rn->state[list[k]].rssi_thres = static_cast<CHAR>(std::min(floor, 127));
    }
    // Going down, a threshold may sit no higher than the next one less its own step. With 9 above
    // and a step of 3, an 8 falls to 6, but never under 0 or the rate's own rssi_min, so with a
    // minimum of 7 it stops at 7.
    for (ULONG k = at; k-- > 0;) {
        const int ceiling = rn->state[list[k + 1]].rssi_thres - t->info[list[k]].rssi_step;
        if (rn->state[list[k]].rssi_thres > ceiling)
            rn->state[list[k]].rssi_thres =
                static_cast<CHAR>(std::max<int>(std::max(ceiling, 0), t->info[list[k]].rssi_min));
    }
}

// Index 0 is the newest sample. The legacy failure path and the antenna choice compare against it,
// so the shift has to run from the oldest entry to the newest.
void shift_rssi(wyn_rate_node *rn, CHAR rssi, ULONG now)
{
    rn->rssi_hist[2] = rn->rssi_hist[1];
    rn->rssi_hist[1] = rn->rssi_hist[0];
    rn->rssi_hist[0] = rssi;
    rn->rssi_time_ms = now;
}

// Four samples of the ACK RSSI at a rate; the next one judges their average.
bool learn(wyn_rate_node *rn, ULONG rix, CHAR rssi, ULONG samples, int *avg)
{
    // Samples belong to one rate: a success at another rate throws the partial sum away and starts
    // over.
    if (rn->learn_rix != rix) {
        rn->learn_rix = rix;
        rn->learn_count = 0;
        rn->learn_rssi_sum = 0;
    }
    bool judged = false;
    // The average covers only the earlier samples, rounded to nearest; the current one opens the
    // next batch. With 4 samples summing to 42 the fifth call yields (42 + 2) / 4 = 11. *avg is
    // written only when the function returns true.
    if (rn->learn_count >= samples) {
        *avg = static_cast<int>((rn->learn_rssi_sum + samples / 2) / samples);
        rn->learn_count = 0;
        rn->learn_rssi_sum = 0;
        judged = true;
    }
    ++rn->learn_count;
    // A negative RSSI counts as 0, since the sum is unsigned and would wrap.
    rn->learn_rssi_sum += static_cast<ULONG>(std::max<int>(rssi, 0));
    return judged;
}

void update_n(wyn_softc *sc, wyn_dev_node *an, ULONG rix, int status, ULONG retries, CHAR rssi, ULONG frames,
              ULONG bad)
{
    wyn_rate_node *rn = an->an_rc;
    wyn_rate_softc *rc = sc->sc_rc;
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    if (rix >= wyn_rate_n_count(t))
        return;
    const wyn_rate_n_entry &e = t->info[rix];
    const ULONG now = wyn_rate_now_ms();

    // Counts how many of the last full run of 255 updates were at code 0x80; the share is
    // published once per run and read by wyn_rate_tx_complete. It counts updates, not packets, as
    // one packet may update several rates. It stands before the early return below so that skipped
    // updates are counted too.
    if (e.code == 0x80 && rn->mcs0_count < 255)
        ++rn->mcs0_count;
    if (++rn->mcs0_updates == 255) {
        rn->mcs0_share = rn->mcs0_count;
        rn->mcs0_count = 0;
        rn->mcs0_updates = 0;
    }
    // With this flag set, a node learns once per value of rc_seq: further updates under the same
    // number are logged but change no PER, threshold or ceiling.
    if (rn->tgt_rate_ctl) {
        if (rc->rc_seq == rn->rc_seq_seen) {
            log_update(sc, rn, rix, e.code, status, retries, rssi, frames);
            return;
        }
        rn->rc_seq_seen = rc->rc_seq;
    }
    // In these classes the RSSI is taken 3 lower, and not below 0. The lowered value is what goes
    // into the history, the learning and the final log record.
    const ULONG cls = e.phy_class;
    if (cls == 7 || cls == 8 || cls == 9 || cls == 13 || cls == 14 || cls == 15)
        rssi = static_cast<CHAR>(std::max(rssi - 3, 0));

    UCHAR per = rn->state[rix].per;
    if (status == WYN_RATE_OK) {
        // The retry count indexes a PER table, so it is capped at 9, and more retries count as 9.
        const ULONG r = std::min<ULONG>(retries, 9);
        // A fully delivered packet takes its sample from the table. A partly delivered aggregate
        // computes it: 10 frames, 3 bad, 1 retry give (10 * 1 + 3) * 100 / (10 * 2) = 65. Testing
        // frames as well keeps the division from a zero divisor.
        if (!bad || !frames)
            per = ewma(per, g_wyn_rate_per_n[r]);
        else
            per = ewma(per, (frames * r + bad) * 100 / (frames * (r + 1)));
        shift_rssi(rn, rssi, now);
        // A probe_rix of 0 means that no probe is running, so rate 0 itself can never be a probe.
        if (rn->probe_rix && rix == rn->probe_rix) {
            // A probe passes only on the first try with at most half of its frames bad; it then
            // becomes the ceiling. An old PER above 30 is reset to 20, since otherwise the checks
            // further down could take the new ceiling away again at once.
            if (retries == 0 && bad * 2 <= frames) {
                rn->rate_max = static_cast<UCHAR>(rix);
                if (per > 30)
                    per = 20;
                // Moving the probe time back makes half an interval count as already passed after
                // a good probe.
                rn->probe_time_ms -= t->probe_interval_ms / 2;
            }
            // Any delivery at the probe rate ends the probe, passed or not.
            rn->probe_rix = 0;
        }
        if (retries == 0) {
            // Only first-try deliveries at the ceiling rate count, while a retried delivery at any
            // rate resets the count. It stops at 255 instead of wrapping to 0.
            if (rix == rn->rate_max && rn->max_success < 255)
                ++rn->max_success;
            int avg = 0;
            if (rssi >= e.rssi_min && learn(rn, rix, rssi, 4, &avg)) {
                // First-try deliveries at an average RSSI under the threshold plus 2 show that the
                // threshold is too strict. With a threshold of 20 and an average of 21 it goes to
                // 19, one step per judged batch and not below rssi_min.
                if (avg < rn->state[rix].rssi_thres + 2 && rn->state[rix].rssi_thres > e.rssi_min)
                    --rn->state[rix].rssi_thres;
                rechain_n(rn, t, rix);
            }
        } else {
            rn->max_success = 0;
        }
    } else {
        // A packet that was lost adds 30 at once, 40 becoming 70. A series that merely handed over
        // to the next one blends in 96, 40 becoming 47.
        per = status == WYN_RATE_XRETRY ? static_cast<UCHAR>(std::min(per + 30, 100)) : ewma(per, 96);
        // A failed probe only ends; the ceiling was never raised for it.
        if (rn->probe_rix == rix)
            rn->probe_rix = 0;
    }
    rn->state[rix].per = per;

    // A position above 0 means that there is a lower valid rate to fall back to, which both checks
    // below need.
    const int pos = wyn_rate_valid_pos(rn, rix);
    // A PER above 54 at a rate no faster than the ceiling moves the ceiling to the valid rate just
    // below this one. The probe time restarts, so the next probe is measured from this drop.
    if (per > 54 && pos > 0 && e.rate_kbps <= t->info[rn->rate_max].rate_kbps) {
        rn->rate_max = rn->valid[pos - 1];
        rn->probe_time_ms = now;
    }
    if (rix == rn->rate_max && pos > 0) {
        // The ceiling must still beat 88 percent of the next lower rate's throughput after losses.
        // At PER 40, 60000 kbps against 45000 gives 60 * 60000 = 3600000, less than 88 * 45000 =
        // 3960000, so the ceiling drops although the PER is below 54.
        const ULONG lower = t->info[rn->valid[pos - 1]].throughput_kbps;
        if ((100 - std::min<ULONG>(per, 100)) * e.throughput_kbps < 88 * lower)
            rn->rate_max = rn->valid[pos - 1];
        const wyn_rate_vap *rv = rn->rv;
        // The fall-back needs the last series to have been beamformed, which series_n notes just
        // before it calls here. Clearing the mark makes it happen once per marking;
        // wyn_rate_tx_complete passes the result on to its caller.
        if (rv && rv->txbf_fallback && rv->txbf_per_limit && per >= rv->txbf_per_limit &&
            (rn->rn_flags & WYN_RATE_NODE_MARKED) && (rn->rn_flags & WYN_RATE_NODE_LAST_TXBF)) {
            rn->rn_flags |= WYN_RATE_NODE_TXBF_FELL_BACK;
            rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_MARKED);
        }
    }
    // A rate that promises more never looks better than this one.
    for (int k = 0; k < rn->valid_count; ++k) {
        const UCHAR j = rn->valid[k];
        if (j == rix)
            continue;
        // One result corrects the other valid rates: with a PER of 30 here, a faster rate at 10
        // rises to 30 and a slower one at 50 falls to 30. A rate of equal throughput is treated as
        // slower.
        if (t->info[j].throughput_kbps > e.throughput_kbps)
            rn->state[j].per = std::max(rn->state[j].per, per);
        else
            rn->state[j].per = std::min(rn->state[j].per, per);
    }
    // Thresholds fall by one per interval for the whole table, not just the valid rates, so a rate
    // that was raised out of reach becomes usable again without being sent at.
    if (now - rn->relax_time_ms >= t->relax_interval_ms) {
        for (ULONG i = 0; i < wyn_rate_n_count(t); ++i)
            if (rn->state[i].rssi_thres > t->info[i].rssi_min)
                --rn->state[i].rssi_thres;
        rn->relax_time_ms = now;
    }
    // The decay has its own clock and gives rates that are not tried another chance: 56 becomes
    // 49, and a 1 becomes 0.
    if (now - rn->per_decay_ms >= t->relax_interval_ms) {
        for (int i = 0; i < WYN_RATE_NODE_RATES; ++i)
            rn->state[i].per = static_cast<UCHAR>(rn->state[i].per * 7 / 8);
        rn->per_decay_ms = now;
    }
    log_update(sc, rn, rix, e.code, status, retries, rssi, frames);
}

void update_legacy(wyn_softc *sc, wyn_dev_node *an, ULONG rix, int status, ULONG retries, CHAR rssi,
                   ULONG frames)
{
    wyn_rate_node *rn = an->an_rc;
    const wyn_rate_legacy_table *t = wyn_rate_cur_legacy(sc, an);
    const ULONG n = t ? std::min<ULONG>(t->count, WYN_RATE_LEGACY_ENTRIES) : 0;
    if (!n)
        return;
    // In turbo channels the non-turbo rates stand for their turbo twins.
    if (sc->sc_curchan.flags & WH_CHAN_TURBO)
        rix = wyn_rate_turbo_twin(t, rix);
    // Tested after the turbo mapping, which hands an index outside the table back unchanged.
    if (rix >= n)
        return;
    const wyn_rate_legacy_entry &e = t->info[rix];
    const ULONG now = wyn_rate_now_ms();
    const ULONG r = std::min<ULONG>(retries, 9);
    // Kept to tell further down whether this delivery really improved the rate; only then does the
    // change spread to lower rates.
    const UCHAR old = rn->state[rix].per;
    UCHAR per = old;
    if (status == WYN_RATE_OK) {
        per = ewma(per, g_wyn_rate_per_legacy[r]);
        shift_rssi(rn, rssi, now);
        if (rn->probe_rix && rix == rn->probe_rix) {
            // Looser than for the N family: one retry still passes the probe. The reset to 20
            // keeps the PER under the limit of 60 that would lower the ceiling again below.
            if (retries < 2) {
                rn->max_allowed_rix = static_cast<UCHAR>(rix);
                if (per > 45)
                    per = 20;
            }
            rn->probe_rix = 0;
        }
        if (retries == 0) {
            // Unlike update_n, this counts first-try deliveries at any rate, not only at the
            // ceiling.
            if (rn->max_success < 255)
                ++rn->max_success;
            int avg = 0;
            // Three samples make a batch here, and the neighbouring thresholds are not chained
            // afterwards.
            if (rssi >= e.rssi_min && learn(rn, rix, rssi, 3, &avg) && avg < rn->state[rix].rssi_thres + 2 &&
                rn->state[rix].rssi_thres > e.rssi_min)
                --rn->state[rix].rssi_thres;
        } else {
            rn->max_success = 0;
        }
    } else {
        // A lost packet adds 35 at once. A series that handed over blends in a quarter of the
        // table's value for its retries, a faster pull than the eighth used for successes.
        per = status == WYN_RATE_XRETRY ? static_cast<UCHAR>(std::min(per + 35, 100))
                                        : static_cast<UCHAR>(std::min<ULONG>(per - per / 4 + g_wyn_rate_per_legacy[r] / 4, 100));
        // Rate 0 is left out, as there is no lower rate that a higher threshold could steer
        // towards.
        if (rix > 0) {
            const int R = std::max<int>(rn->rssi_hist[0] - 2, rn->rssi_reduced);
            int th = rn->state[rix].rssi_thres;
            // The threshold moves towards just above the RSSI at which the rate failed. With R at
            // 20, a threshold of 15 takes a step of 4 to 19, one of 19 jumps to 22, and one of 25,
            // already above, takes a step of 2 to 27.
            th = th < R - 2 ? th + 4 : th < R + 2 ? R + 2 : th + 2;
            rn->state[rix].rssi_thres = static_cast<CHAR>(std::min(th, 127));
            rn->learn_rix = rix;
            // When an ordinary rate fails, the history is overwritten with ten sixteenths of the
            // new threshold, so 24 gives 15, and later readers see a weaker signal. A failed probe
            // leaves the history alone, which is why this test must come before probe_rix is
            // cleared.
            if (rix != rn->probe_rix) {
                const CHAR h = static_cast<CHAR>(rn->state[rix].rssi_thres * 10 / 16);
                rn->rssi_hist[0] = rn->rssi_hist[1] = rn->rssi_hist[2] = h;
            }
        }
        if (rn->probe_rix == rix)
            rn->probe_rix = 0;
    }
    rn->state[rix].per = per;
    if (per > 60 && rix <= rn->max_allowed_rix) {
        // The valid list is searched from its top end for the first index below the failing rate.
        // If there is none, the ceiling stays where it is.
        for (int k = rn->valid_count - 1; k >= 0; --k)
            if (rn->valid[k] < rix) {
                rn->max_allowed_rix = rn->valid[k];
                break;
            }
    }
    // Within the same PHY: failures reach the higher rates, improvements the lower.
    if (status != WYN_RATE_OK) {
        for (ULONG i = rix + 1; i < n; ++i)
            if (t->info[i].phy == e.phy)
                rn->state[i].per = std::max(rn->state[i].per, per);
    } else if (per < old) {
        // Going down, each rate of the PHY is capped by its neighbour directly above, so an
        // improvement is handed on step by step: with 20 at this rate, a 35 just below becomes 20
        // and a 15 under that stays.
        for (ULONG i = rix; i-- > 0;)
            if (t->info[i].phy == e.phy)
                rn->state[i].per = std::min(rn->state[i].per, rn->state[i + 1].per);
    }
    if (now - rn->relax_time_ms >= t->relax_interval_ms) {
        for (ULONG i = 0; i < n; ++i)
            if (rn->state[i].rssi_thres > t->info[i].rssi_min)
                --rn->state[i].rssi_thres;
        rn->relax_time_ms = now;
    }
    // PER decays on half the interval of the thresholds, so a bad score fades sooner than a raised
    // threshold.
    if (now - rn->per_decay_ms >= t->relax_interval_ms / 2) {
        for (ULONG i = 0; i < n; ++i)
            if (rn->state[i].per)
                rn->state[i].per = static_cast<UCHAR>(rn->state[i].per * 7 / 8);
        rn->per_decay_ms = now;
    }
    log_update(sc, rn, rix, e.code, status, retries, rssi, frames);
}

// The flags select one of the entry's alternative indices for 40 MHz and short guard interval. The
// caller must pass an index inside the table and check the result, which is taken from the table
// as it stands.
ULONG variant(const wyn_rate_n_table *t, ULONG rix, USHORT flags)
{
    const wyn_rate_n_entry &e = t->info[rix];
    switch (flags & (WYN_SERIES_40 | WYN_SERIES_SGI)) {
    case WYN_SERIES_40 | WYN_SERIES_SGI: return e.idx40_sgi;
    case WYN_SERIES_SGI: return e.idx_sgi;
    case WYN_SERIES_40: return e.idx40;
    default: return rix;
    }
}

void series_n(wyn_softc *sc, wyn_dev_node *an, const wyn_rate_tx_status *ts, const wyn_rate_series *series,
              bool failed, ULONG retries, ULONG frames, ULONG bad, bool finalWasLast)
{
    wyn_rate_node *rn = an->an_rc;
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    const ULONG n = wyn_rate_n_count(t);
    // Sounding packets say nothing about the data rates and are left out, as is a node without
    // valid rates.
    if (!rn->valid_count || !n || (series[0].flags & WYN_SERIES_SOUNDING))
        return;
    const ULONG fin = ts->final_index;
    int status = failed ? WYN_RATE_XRETRY : WYN_RATE_OK;
    // A single try in the first series is thin evidence, so its loss gets the milder treatment: a
    // PER of 40 goes to 47 instead of 70.
    if (failed && fin == 0 && series[0].tries == 1)
        status = WYN_RATE_EARLIER;
    // Besides finding the index this records whether the series was beamformed, and update_n reads
    // that flag. It must therefore run right before the update of the same series. A 40 MHz series
    // is refused for a node that is not at 40 MHz.
    auto index_of = [&](const wyn_rate_series &s, ULONG *out) {
        const ULONG rix = wyn_rate_map_position(sc->sc_curmode, s.rix);
        if (rix >= n || ((s.flags & WYN_SERIES_40) && rn->ht40 != WYN_SERIES_40))
            return false;
        if (s.flags & WYN_SERIES_TXBF)
            rn->rn_flags |= WYN_RATE_NODE_LAST_TXBF;
        else
            rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_LAST_TXBF);
        *out = variant(t, rix, s.flags);
        return *out < n;
    };
    // Each series before the final one failed by definition. If the packet was lost in the end,
    // they all take the full penalty of 30, not only the last.
    for (ULONG k = 0; k < fin; ++k) {
        if (!series[k].tries)
            continue;
        ULONG rix;
        // An earlier series that cannot be mapped ends the whole pass, so the final series and
        // final_failures stay untouched. For the final series only its own update is skipped.
        if (!index_of(series[k], &rix))
            return;
        update_n(sc, an, rix, failed ? WYN_RATE_XRETRY : WYN_RATE_EARLIER, series[k].tries, ts->ack_rssi, frames,
                 bad);
    }
    ULONG rix;
    if (index_of(series[fin], &rix))
        update_n(sc, an, rix, status, retries, ts->ack_rssi, frames, bad);
    // Counts completions in a row that ended on the last series, delivered or not; one that ends
    // sooner resets it.
    rn->final_failures = finalWasLast ? rn->final_failures + 1 : 0;
}

void series_legacy(wyn_softc *sc, wyn_dev_node *an, const wyn_rate_tx_status *ts, const wyn_rate_series *series,
                   bool failed, ULONG retries, ULONG frames, bool finalWasLast)
{
    wyn_rate_node *rn = an->an_rc;
    if (!rn->valid_count)
        return;
    const ULONG fin = ts->final_index;
    // The hardware's count covers the whole packet, so the tries of earlier series are taken off
    // before the final one is judged: 5 retries with 4 earlier tries leave 1. The test at the call
    // keeps the unsigned difference from wrapping.
    ULONG earlier = 0;
    for (ULONG k = 0; k < fin; ++k) {
        if (!series[k].tries)
            continue;
        earlier += series[k].tries;
        // Earlier series stay at the milder status here even when the packet was lost, unlike in
        // series_n.
        update_legacy(sc, an, series[k].rix, WYN_RATE_EARLIER, series[k].tries, ts->ack_rssi, frames);
    }
    update_legacy(sc, an, series[fin].rix, failed ? WYN_RATE_XRETRY : WYN_RATE_OK,
                  retries > earlier ? retries - earlier : 0, ts->ack_rssi, frames);
    rn->final_failures = finalWasLast ? rn->final_failures + 1 : 0;
}

// Outside access-point mode: three clean deliveries in a row on one
// antenna, or a switch of antenna that got through after exactly 2 retries
// with a stronger ACK, make that antenna the default (1: antenna 0, 2: the other).
ULONG antenna_choice(wyn_softc *sc, wyn_rate_node *rn, const wyn_rate_tx_status *ts, bool failed, ULONG retries)
{
    // 0 means no change of antenna. A failed packet leaves the last antenna and the run of clean
    // deliveries as they were.
    if (sc->sc_opmode == 6 || (sc->sc_rc->options & WYN_RATE_OPT_NO_ANTDIV) || failed)
        return 0;
    ULONG pick = 0;
    const UCHAR ant = ts->antenna;
    if (ant == rn->ant_last) {
        rn->ant_same_count = retries == 0 ? static_cast<UCHAR>(rn->ant_same_count + 1) : 0;
        // The count restarts after a choice, so the same antenna is announced again only after
        // three more clean deliveries.
        if (rn->ant_same_count == 3) {
            pick = ant == 0 ? 1 : 2;
            rn->ant_same_count = 0;
        }
    } else {
        // The stronger ACK is measured against the newest RSSI from before this packet, at least 2
        // above it.
        if (retries == 2 && ts->ack_rssi >= rn->rssi_hist[0] + 2)
            pick = ant == 0 ? 1 : 2;
        rn->ant_same_count = retries == 0 ? 1 : 0;
    }
    rn->ant_last = ant;
    return pick;
}

} // namespace

ULONG wyn_rate_turbo_twin(const wyn_rate_legacy_table *t, ULONG rix)
{
    const ULONG n = std::min<ULONG>(t->count, WYN_RATE_LEGACY_ENTRIES);
    // An index past max_nonturbo is already a turbo rate, and a table without an offset has no
    // twins; both come back unchanged.
    if (rix >= n || rix > t->max_nonturbo || !t->nturbo)
        return rix;
    // The twin is expected at a fixed distance, so with an offset of 8 rate 2 looks at 10, but it
    // counts only if it carries the same code. Otherwise the first later entry with that code is
    // taken, or the rate itself.
    const ULONG twin = (rix + t->nturbo) % 32;
    if (twin < n && t->info[twin].code == t->info[rix].code)
        return twin;
    for (ULONG i = rix + 1; i < n; ++i)
        if (t->info[i].code == t->info[rix].code)
            return i;
    return rix;
}

// Feeds one rate's result in directly, past the series handling. It takes no lock itself, while
// wyn_rate_tx_complete reaches the same update functions with the node's lock held. The legacy
// family has no use for the bad-frame count.
void wyn_rate_update(wyn_softc *sc, wyn_dev_node *an, ULONG rix, int status, ULONG retries, CHAR rssi,
                     ULONG frames, ULONG badFrames, int)
{
    if (!sc || !sc->sc_rc || !an || !an->an_rc)
        return;
    switch (wyn_rate_family(sc->sc_rc->hal_magic)) {
    case WYN_RATE_FAMILY_N: update_n(sc, an, rix, status, retries, rssi, frames, badFrames); break;
    case WYN_RATE_FAMILY_LEGACY: update_legacy(sc, an, rix, status, retries, rssi, frames); break;
    default: break;
    }
}

void wyn_rate_tx_complete(wyn_softc *sc, wyn_dev_node *an, wyn_rate_tx_status *ts, const wyn_rate_series *series,
                          ULONG frames, ULONG badFrames, ULONG lastIndex)
{
    // The bound on final_index protects every later access to series[], as the loops trust it.
    if (!sc || !sc->sc_rc || !an || !an->an_rc || !ts || !series || ts->final_index >= WYN_RATE_SERIES)
        return;
    wyn_rate_softc *rc = sc->sc_rc;
    wyn_rate_node *rn = an->an_rc;
    const ULONG family = wyn_rate_family(rc->hal_magic);
    if (family == WYN_RATE_FAMILY_NONE)
        return;
    const auto *av = static_cast<const wyn_dev_vap *>(an->an_vap);
    const bool fixed = av && av->av_config.fixed_rate_set;
    // The trigger level is the hardware layer's: read it before the lock.
    bool underrun = false;
    if (ts->errors & 0x18) {
        wyn_hal *h = sc->sc_hal;
        const ULONG level = h && h->ops.wh_get_tx_trig_level ? h->ops.wh_get_tx_trig_level(h) : 0;
        // An underrun counts as a lost packet only once the trigger level has reached its maximum
        // and can go no higher; it is then charged with the full retry count. Below that the
        // hardware's own status decides.
        underrun = level >= rc->max_trig_level;
    }
    bool failed;
    ULONG retries;
    if (underrun) {
        failed = true;
        retries = rc->retry_count;
    } else {
        failed = ts->status & (WYN_TXS_XRETRY | WYN_TXS_FIFO);
        retries = ts->long_retries;
    }
    bool lowRates = false;
    ULONG antenna = 0;

    KIRQL irql;
    KeAcquireSpinLock(&rn->lock, &irql);
    if (family == WYN_RATE_FAMILY_N) {
        if (ts->final_code <= 0x80) {
            // The run stops counting at 255, since a wrap to 0 would look like a fresh start. The
            // hook at the end wants more than 10 in a row, so it is first called on the eleventh.
            if (rn->low_rate_finals < 255)
                ++rn->low_rate_finals;
        } else {
            rn->low_rate_finals = 0;
        }
        lowRates = rn->low_rate_finals > 10;
        if (series[0].flags & WYN_SERIES_SOUNDING)
            ts->flags |= WYN_TXS_F_SOUNDING;
        // More than 200 of the last full 255 updates at code 0x80 clear the low five bits of the
        // flags handed back to the caller. This applies to fixed-rate and filtered packets too.
        if (rn->mcs0_share > 200)
            ts->flags &= ~0x1Fu;
        // A fixed rate leaves nothing to learn, and a filtered packet says nothing about its rate.
        if (!fixed && !(ts->status & WYN_TXS_FILTERED)) {
            if (!failed && ts->final_code >= 0x80) {
                if (series[0].flags & WYN_SERIES_SOUNDING)
                    ++rc->sounding_success;
                else
                    ++rc->mcs_success[ts->final_code & 0x1F];
                rc->last_mcs = ts->final_code;
            }
            series_n(sc, an, ts, series, failed, retries, frames, badFrames, ts->final_index == lastIndex);
            // The node's flag is handed over once and cleared. The other branch clears the bit in
            // the status, so the caller cannot see a stale one.
            if (rn->rn_flags & WYN_RATE_NODE_TXBF_FELL_BACK) {
                ts->flags |= WYN_TXS_F_TXBF_FELL_BACK;
                rn->rn_flags &= static_cast<UCHAR>(~WYN_RATE_NODE_TXBF_FELL_BACK);
            } else {
                ts->flags &= ~WYN_TXS_F_TXBF_FELL_BACK;
            }
        }
    } else if (!fixed && !(ts->status & WYN_TXS_FILTERED)) {
        // Must come before series_legacy, which puts this packet's ACK into the RSSI history;
        // afterwards the antenna check would compare the ACK with itself.
        antenna = antenna_choice(sc, rn, ts, failed, retries);
        series_legacy(sc, an, ts, series, failed, retries, frames, ts->final_index == lastIndex);
    }
    KeReleaseSpinLock(&rn->lock, irql);
    // Both hooks are called after the lock is released, so they may take their time or call back
    // into rate control.
    if (antenna && sc->sc_defant_fn)
        sc->sc_defant_fn(sc, antenna);
    // The hardware layer's hook for long runs of low-rate finals (it does
    // nothing in either family).
    if (lowRates && sc->sc_hal && sc->sc_hal->ops.nop227)
        sc->sc_hal->ops.nop227(sc->sc_hal);
}
