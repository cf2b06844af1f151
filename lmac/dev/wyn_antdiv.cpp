// Fast and slow antenna diversity.
#include "lmac/dev/wyn_antdiv.h"
#include <cstdio>
#include <cstring>
#include "hal/wyn_hal.h"
#include "lmac/dev/wyn_pktlog.h"

namespace {

// Chooses receive antennas from signal strength in two independent ways. The fast path adds up
// per-frame RSSI of two inputs until a window closes, then reads the LNA pair from the hardware
// layer, picks the next pair to use or measure, writes it back and starts a new window. The slow
// path runs on beacons of one network under a lock: it records RSSI for the configuration in use,
// switches when that is weak, and settles on the better one after a dwell. Each keeps its progress
// in a state struct that its init must fill first.
ULONG now_ms() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

bool read_conf(wyn_softc *sc, wyn_hal_antcomb_conf *c)
{
    // Zeroed before the checks, so a caller that goes on after a false return works with pair 0/0,
    // group 0 and delta 0 instead of stack contents.
    std::memset(c, 0, sizeof *c);
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!h || !h->ops.wh_get_ant_comb_conf)
        return false;
    h->ops.wh_get_ant_comb_conf(h, reinterpret_cast<UCHAR *>(c));
    return true;
}

void write_conf(wyn_softc *sc, const wyn_hal_antcomb_conf *c)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (h && h->ops.wh_set_ant_comb_conf)
        h->ops.wh_set_ant_comb_conf(h, reinterpret_cast<const UCHAR *>(c));
}

void set_pair(wyn_hal_antcomb_conf *c, int m, int x)
{
    c->main_conf = static_cast<UCHAR>(m);
    c->alt_conf = static_cast<UCHAR>(x);
}

// The quick-scan ratio test for the configuration pair just measured.
bool ratio_good(const wyn_fast_antdiv *st, int ratio, int R, int main_avg, int alt_avg)
{
    // The share test tolerates an average up to 3 below the main one; the margin test ignores the
    // share and asks for strength instead. With LNA1 as scan main averaging 30, an alternative at
    // 27 can pass on its share, but on strength alone it needs 33. Both need more than 50 frames,
    // so frame_count must not be reset before this runs.
    const bool by_ratio = ratio >= R && alt_avg >= st->low_rssi_thresh && alt_avg > main_avg - 4;
    int margin = main_avg;
    if (st->qs_main == WYN_LNA1)
        margin = main_avg + 2;
    else if (st->qs_main == WYN_LNA2)
        margin = main_avg - 2;
    return (by_ratio || alt_avg > margin) && st->frame_count > 50;
}

} // namespace

void wyn_fast_antdiv_set_delta(wyn_hal_antcomb_conf *conf)
{
    // The fast path adds this to the main average to dismiss weak alternatives: with main at 30,
    // groups 1 and 2 dismiss below 21, the others below 27.
    conf->lna1_lna2_delta = (conf->div_group == 1 || conf->div_group == 2) ? -9 : -3;
}

void wyn_fast_antdiv_init(wyn_fast_antdiv *st, wyn_softc *sc, LONG low_rssi_thresh, UCHAR forced_bias)
{
    std::memset(st, 0, sizeof *st);
    st->sc = sc;
    // Starting at 95 lets the fifth closed window reach 100 and begin the first periodic scan;
    // later ones come 100 windows apart.
    st->eval_count = 95;
    st->low_rssi_thresh = low_rssi_thresh;
    st->forced_bias = forced_bias;
}

bool wyn_fast_antdiv_alt_better(int group, int ratio, int A, int M, int X, int alt_avg, int main_avg, int low)
{
    // Here the frame share decides alone; the averages and the low threshold play no part.
    if (group == 0 || group > 2)
        return ratio > 30;
    // LNA1 as the alternative may trail by 5, LNA2 by 2: against a main average of 30 that means
    // 25 and 28. A share above A replaces this closeness, but not the floors tested next.
    const bool close = (M == WYN_LNA2 && X == WYN_LNA1 && alt_avg >= main_avg - 5) ||
                       (M == WYN_LNA1 && X == WYN_LNA2 && alt_avg >= main_avg - 2) || ratio > A;
    return close && alt_avg >= low && alt_avg >= 4;
}

void wyn_fast_antdiv_set_bias(wyn_fast_antdiv *st, wyn_hal_antcomb_conf *conf, int ratio, int A)
{
    // The receive path has already set scanning for the coming window, so while a scan goes on the
    // measured share has no influence on the bias.
    const bool c30 = !st->scanning && ratio > 30;
    const bool ca = !st->scanning && ratio > A;
    const int key = conf->main_conf << 4 | conf->alt_conf;
    const int g = conf->div_group;
    // Columns: group 1, group 2, group 3, other groups; -1 marks "C30 ? 63 : v"
    // in groups 1 and 3 and "CA ? 1 : 2" in group 2.
    struct row {
        int key;
        int v[4];
    };
    static const row table[] = {
        {0x01, {1, 1, 1, 59}}, {0x02, {1, 1, 57, 61}}, {0x03, {1, 1, 1, 1}},
        {0x10, {-1, -1, -1, 7}}, {0x12, {1, 1, 57, 2}}, {0x13, {-1, -1, -1, 7}},
        {0x20, {-1, -1, -4, 6}}, {0x21, {1, 1, 6, 0}}, {0x23, {-1, -1, -6, 6}},
        {0x30, {1, 1, 1, 1}}, {0x31, {1, 1, 6, 59}}, {0x32, {1, 1, 1, 61}},
    };
    const row *r = nullptr;
    for (const row &e : table)
        if (e.key == key)
            r = &e;
    // A pair of two equal configurations has no row. It keeps the bias and gain values read from
    // the chip, and a forced bias is not applied either.
    if (!r)
        return;
    const int col = (g >= 1 && g <= 3) ? g - 1 : 3;
    int v = r->v[col];
    // The size of a negative entry is the fallback for group 3: key 0x20 holds -4, which gives 63
    // at a share of 40 and 4 at a share of 20, outside a scan.
    if (v < 0) {
        if (g == 2)
            v = ca ? 1 : 2;
        else
            v = c30 ? 63 : -v;
    }
    conf->fast_div_bias = static_cast<UCHAR>(v);
    if (g >= 1 && g <= 3) {
        conf->main_gaintb = 0;
        conf->alt_gaintb = 0;
    }
    // Zero means nothing is forced. This comes last so that it overrides the table.
    if ((g == 2 || g == 3) && st->forced_bias)
        conf->fast_div_bias = st->forced_bias;
}

void wyn_fast_antdiv_rx(wyn_fast_antdiv *st, const wyn_antdiv_frame *f)
{
    const int main_rssi = f->main_rssi, alt_rssi = f->alt_rssi;
    const int main_conf = (f->chain2 >> 4) & 3, cur_conf = (f->chain2 >> 2) & 3;
    // Both limits come from the frame at hand, so the frame that closes the window sets them for
    // the whole window.
    const int A = alt_rssi >= st->low_rssi_thresh ? 30 : 50;
    const int R = alt_rssi >= st->low_rssi_thresh ? 20 : 50;
    // Frames without a positive reading on both inputs are left out of the averages and cannot
    // close a window.
    if (main_rssi <= 0 || alt_rssi <= 0)
        return;
    st->frame_count++;
    st->main_sum += main_rssi;
    st->alt_sum += alt_rssi;
    if (cur_conf == main_conf)
        st->main_recv++;
    else
        st->alt_recv++;

    // Two cases close a window early: a quick scan whose pair was written more than 50 ms ago, and
    // a half-full window where the alternative got too few frames. With A at 30, 76 of 256 frames
    // give 29 and close it, 77 give 30 and do not.
    bool short_scan = false;
    if (st->scanning && st->alt_good && now_ms() - st->scan_start > 50)
        short_scan = true;
    else if (st->frame_count == 256 && static_cast<int>(st->alt_recv * 100 / st->frame_count) < A)
        short_scan = true;
    // A normal window also waits for the last frame of an aggregate, so it can run past 512
    // frames; an early close does not wait.
    if (!short_scan && (st->frame_count < 512 || f->moreaggr))
        return;

    const int fc = st->frame_count;
    const int ratio = fc ? static_cast<int>(st->alt_recv * 100 / fc) : 0;
    const int main_avg = fc ? st->main_sum / fc : 0;
    const int alt_avg = fc ? st->alt_sum / fc : 0;

    wyn_hal_antcomb_conf c;
    read_conf(st->sc, &c);
    const int M = c.main_conf, X = c.alt_conf, G = c.div_group, D = c.lna1_lna2_delta;

    // Every hundredth window forces a scan. A good frame share selects the quick scan of three
    // steps; otherwise the full scan follows from the next window on.
    if (++st->eval_count >= 100) {
        if (ratio > A) {
            st->alt_good = 1;
            st->quick_step = 0;
            if (M == WYN_LNA2 || M == WYN_LNA1)
                st->rssi[M] = static_cast<CHAR>(main_avg);
            // Columns are current main, current alternative, scan main, first and second
            // candidate. The alternative is promoted to scan main and the two configurations
            // outside the old pair become candidates: main 1 with alternative 2 scans 2 against 0,
            // then 2 against 3.
            static const CHAR qs[][5] = {{1, 0, 0, 3, 2}, {2, 0, 0, 3, 1}, {2, 1, 1, 0, 3},
                                         {1, 2, 2, 0, 3}, {1, 3, 3, 0, 2}, {2, 3, 3, 0, 1}};
            for (const auto &q : qs)
                if (q[0] == M && q[1] == X) {
                    st->qs_main = q[2];
                    st->qs_first = q[3];
                    st->qs_second = q[4];
                }
        } else {
            st->alt_good = 0;
        }
        st->eval_count = 0;
        st->scanning = 1;
        st->quick_pending = 1;
    }

    // Indexed by configuration value, so r[1] is LNA2, r[2] is LNA1, and r[0] and r[3] are the two
    // combinations.
    CHAR *r = st->rssi;
    if (wyn_fast_antdiv_alt_better(G, ratio, A, M, X, alt_avg, main_avg, st->low_rssi_thresh) && !st->scanning) {
        // The better alternative becomes main and the other single LNA its alternative. A combined
        // input matches neither test, so that pair stays as it is.
        if (X == WYN_LNA2)
            set_pair(&c, WYN_LNA2, WYN_LNA1);
        else if (X == WYN_LNA1)
            set_pair(&c, WYN_LNA1, WYN_LNA2);
    } else if (X != WYN_LNA2 && X != WYN_LNA1 && st->scanning != 1) {
        if (M == WYN_LNA2)
            set_pair(&c, WYN_LNA2, WYN_LNA1);
        else if (M == WYN_LNA1)
            set_pair(&c, WYN_LNA1, WYN_LNA2);
    } else if (alt_avg < main_avg + D && st->scanning != 1) {
        // the alternative is not worth a look
    } else if (!st->quick_pending) {
        // The full scan takes one window per case: the single LNAs first, then the sum, then the
        // difference. Each case stores what was just measured and sets up the pair for the next
        // window.
        switch (X) {
        case WYN_LNA2:
            r[1] = static_cast<CHAR>(alt_avg);
            r[2] = static_cast<CHAR>(main_avg);
            st->scanning = 1;
            set_pair(&c, WYN_LNA1, WYN_LNA1_PLUS_LNA2);
            break;
        case WYN_LNA1:
            r[2] = static_cast<CHAR>(alt_avg);
            r[1] = static_cast<CHAR>(main_avg);
            st->scanning = 1;
            set_pair(&c, WYN_LNA2, WYN_LNA1_PLUS_LNA2);
            break;
        case WYN_LNA1_PLUS_LNA2:
            r[3] = static_cast<CHAR>(alt_avg);
            st->scanning = 1;
            set_pair(&c, M, WYN_LNA1_MINUS_LNA2);
            break;
        default:
            r[0] = static_cast<CHAR>(alt_avg);
            st->scanning = 0;
            // The stronger single LNA becomes main, LNA2 on a tie. With r = {20, 30, 25, 28} main
            // is LNA2, and since 28 beats both 25 and 20 the sum becomes the alternative.
            if (r[1] >= r[2]) {
                const int x = (r[3] > r[2] && r[3] > r[0]) ? 3 : r[0] > r[2] ? 0 : 2;
                set_pair(&c, WYN_LNA2, x);
            } else {
                // Not the mirror of main 1: the combined-minus input must
                // beat the main configuration itself to be taken.
                const int x = (r[3] > r[1] && r[3] > r[0]) ? 3 : r[0] > r[2] ? 0 : 1;
                set_pair(&c, WYN_LNA1, x);
            }
            break;
        }
    } else if (!st->alt_good) {
        // The quick scan is given up but scanning stays set, so the next window enters the full
        // scan with a single-LNA pair to measure.
        st->quick_pending = 0;
        if (M == WYN_LNA2)
            set_pair(&c, WYN_LNA2, WYN_LNA1);
        else if (M == WYN_LNA1)
            set_pair(&c, WYN_LNA1, WYN_LNA2);
    } else {
        // The averages belong to the pair set one step earlier, so step 1 judges the first
        // candidate and step 2 the second.
        switch (st->quick_step) {
        case 0:
            set_pair(&c, st->qs_main, st->qs_first);
            break;
        case 1:
            set_pair(&c, st->qs_main, st->qs_second);
            st->rssi_main = static_cast<CHAR>(main_avg);
            st->rssi_first = static_cast<CHAR>(alt_avg);
            st->first_ratio_good = ratio_good(st, ratio, R, main_avg, alt_avg) ? 1 : 0;
            break;
        case 2: {
            st->alt_good = 0;
            st->quick_pending = 0;
            st->scanning = 0;
            st->rssi_main = static_cast<CHAR>(main_avg);
            st->rssi_second = static_cast<CHAR>(alt_avg);
            // Together with the main average stored when the scan began, this refreshes the
            // readings of both single LNAs before they are compared for the main role.
            if (st->qs_second == WYN_LNA1_PLUS_LNA2) {
                if (st->qs_main == WYN_LNA2 || st->qs_main == WYN_LNA1)
                    r[st->qs_main] = static_cast<CHAR>(main_avg);
            } else if (st->qs_second == WYN_LNA2 || st->qs_second == WYN_LNA1) {
                r[st->qs_second] = static_cast<CHAR>(alt_avg);
            }
            const int m = r[1] >= r[2] ? WYN_LNA2 : WYN_LNA1;
            st->second_ratio_good = ratio_good(st, ratio, R, main_avg, alt_avg) ? 1 : 0;
            int x;
            if (st->first_ratio_good && st->second_ratio_good)
                x = st->rssi_first > st->rssi_second ? st->qs_first : st->qs_second;
            else if (st->first_ratio_good)
                x = st->qs_first;
            else if (st->second_ratio_good)
                x = st->qs_second;
            else
                x = st->qs_main;
            // A single LNA as winner is replaced by the one that is not main, so the pair cannot
            // hold the same configuration twice.
            if (x == WYN_LNA2 || x == WYN_LNA1)
                x = m == WYN_LNA2 ? WYN_LNA1 : WYN_LNA2;
            set_pair(&c, m, x);
            break;
        }
        default: break;
        }
        st->quick_step++;
    }

    wyn_fast_antdiv_set_bias(st, &c, ratio, A);
    c.keep_switch = 0;
    c.gain4a = 0xF;
    c.gain4b = 0xF;
    write_conf(st->sc, &c);
    // Stamped at each evaluation, not just at the start of a scan; the 50 ms limit of a quick-scan
    // step counts from here.
    st->scan_start = now_ms();
    st->frame_count = 0;
    st->main_sum = st->alt_sum = 0;
    st->main_recv = st->alt_recv = 0;
}

// ---- Slow diversity -----------------------------------------------------------------------------

namespace {

void slow_log(wyn_softc *sc, const char *fmt, int a, int b = 0, int c = 0, int d = 0, int e = 0)
{
    if (!sc || !sc->sc_pktlog)
        return;
    char text[128];
    // Callers pass fewer values than there are parameters; printf-style functions ignore the
    // surplus zeros. Longer text is cut to fit the buffer.
    std::snprintf(text, sizeof text, fmt, a, b, c, d, e);
    wyn_pktlog_text_raw(sc, text);
}

int apply_cfg(wyn_softc *sc, ULONG cfg)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!h || !h->ops.wh_set_antenna_switch)
        return -1;
    return h->ops.wh_set_antenna_switch(h, cfg);
}

ULONGLONG tsf_now(wyn_softc *sc)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    // Without a clock the result stays 0, so no time seems to pass and the watch period cannot run
    // out.
    return h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
}

bool slow_lock(wyn_slow_antdiv *st) { return OS_SYNC_LOCK(&st->lock, __func__, __LINE__) == OS_LOCK_HELD; }
void slow_unlock(wyn_slow_antdiv *st) { OS_SYNC_UNLOCK(&st->lock); }

} // namespace

int wyn_antdiv_best_of(const CHAR *row, int ncfg, int *spread)
{
    int best = 0;
    // The strict comparison keeps the lower index on a tie. For {20, 28} the best is 1 and the
    // spread 8; equal readings give spread 0.
    for (int i = 1; i < ncfg; ++i)
        if (row[i] > row[best])
            best = i;
    int s = 0;
    for (int i = 0; i < ncfg; ++i)
        s += row[best] - row[i];
    if (spread)
        *spread = s;
    return best;
}

void wyn_slow_antdiv_init(wyn_slow_antdiv *st, wyn_softc *sc, LONG rssi_thresh, ULONG watch_ms, ULONG dwell_ms)
{
    std::memset(st, 0, sizeof *st);
    OS_SYNC_INIT(&st->lock);
    st->sc = sc;
    st->rssi_thresh = rssi_thresh;
    // The receive path compares these with differences of the TSF, which counts microseconds.
    st->watch_us = watch_ms * 1000;
    st->dwell_us = dwell_ms * 1000;
    ULONG def = 0;
    if (sc && sc->sc_hal && wh_get_config_param(sc->sc_hal, 36, &def) != 0)
        def = 0;
    st->def = static_cast<UCHAR>(def);
    // Marks every slot as having no reading, since 0 could be taken for a measured value.
    std::memset(st->rssi, -128, sizeof st->rssi);
}

void wyn_slow_antdiv_start_state(wyn_slow_antdiv *st, ULONG ncfg, const UCHAR bssid[6])
{
    if (!slow_lock(st))
        return;
    // Capped at 2 because the reading arrays have two slots per chain. With 0 the receive path
    // ignores all beacons.
    st->ncfg = static_cast<UCHAR>(ncfg < 2 ? ncfg : 2);
    st->state = 0;
    st->cur = st->prev = 0;
    // Zero makes the time since the last switch look long, so the first weak beacon can already
    // start a scan.
    st->switch_tsf = 0;
    st->held = 0;
    std::memcpy(st->bssid, bssid, 6);
    st->running = 1;
    slow_unlock(st);
}

void wyn_slow_antdiv_stop_state(wyn_slow_antdiv *st)
{
    if (!slow_lock(st))
        return;
    st->running = 0;
    st->held = 0;
    slow_unlock(st);
}

void wyn_slow_antdiv_rx(wyn_slow_antdiv *st, const UCHAR *hdr, ULONG len, const CHAR rssi_ctl[3])
{
    // The lock is taken last, so a frame too short for the 24-byte header leaves without holding
    // it. Address 3 sits at offset 16.
    if (!hdr || len < 24 || !slow_lock(st))
        return;
    wyn_softc *sc = st->sc;
    if (!st->running || st->held || st->ncfg == 0 || std::memcmp(hdr + 16, st->bssid, 6) != 0) {
        slow_unlock(st);
        return;
    }
    const int cur = st->cur;
    for (int c = 0; c < 3; ++c)
        st->rssi[c * 2 + cur] = rssi_ctl[c];
    const ULONGLONG now = tsf_now(sc);
    st->bcn_tsf[cur] = now;
    if (st->state == 0) {
        if (now - st->switch_tsf > st->watch_us) {
            // The weakest chain with a reading decides: 30, -128 and 22 give 22. If no chain has
            // one, -128 remains and counts as weak.
            int low = st->rssi[cur];
            for (int c = 1; c < 3; ++c) {
                const int v = st->rssi[c * 2 + cur];
                if (v != -128 && (low == -128 || v < low))
                    low = v;
            }
            if (low < st->rssi_thresh) {
                const int next = (cur + 1) % st->ncfg;
                // State moves on only once the chip took the switch. After a failure nothing has
                // changed, and the next beacon tries again.
                if (apply_cfg(sc, static_cast<ULONG>(next)) == 0) {
                    st->prev = static_cast<UCHAR>(cur);
                    st->cur = static_cast<UCHAR>(next);
                    st->switch_tsf = now;
                    st->state = 1;
                    slow_log(sc, "SlowAntDiv: select_antcfg = %d\n", next);
                }
            }
        }
    } else if (now - st->switch_tsf >= st->dwell_us) {
        const int next = (cur + 1) % st->ncfg;
        // Back at the configuration the scan left from, every one has been measured. With two, a
        // scan from 0 dwells on 1 and then decides.
        if (next == st->prev) {
            int pick_chain = 0, pick_spread = -1, pick_best = 0;
            for (int c = 0; c < 3; ++c) {
                int spread = 0;
                const int best = wyn_antdiv_best_of(&st->rssi[c * 2], st->ncfg, &spread);
                slow_log(sc, "SlowAntDiv: best cfg (chain%d) = %d (cfg0:%d, cfg1:%d, sdev:%d)\n", c, best,
                         st->rssi[c * 2], st->rssi[c * 2 + 1], spread);
                // The chain where the configurations differ most decides for all three. Chain 0
                // with {30, 28} has spread 2, chain 1 with {20, 31} has 11, so configuration 1
                // wins. Starting from -1 makes chain 0 count even at spread 0.
                if (spread > pick_spread) {
                    pick_spread = spread;
                    pick_chain = c;
                    pick_best = best;
                }
            }
            (void)pick_chain;
            if (pick_best != cur && apply_cfg(sc, static_cast<ULONG>(pick_best)) == 0) {
                st->cur = st->prev = static_cast<UCHAR>(pick_best);
                slow_log(sc, "SlowAntDiv: select best cfg = %d\n", pick_best);
            }
            // Done even when the chip refused the switch: the watch period starts over before
            // another scan.
            st->switch_tsf = now;
            st->state = 0;
        } else if (apply_cfg(sc, static_cast<ULONG>(next)) == 0) {
            // Reached for instance when a pause put cur back on prev in mid-scan; the other
            // configuration is then measured again before the choice.
            st->cur = static_cast<UCHAR>(next);
            st->switch_tsf = now;
            slow_log(sc, "SlowAntDiv: select ant cfg = %d\n", next);
        }
    }
    slow_unlock(st);
}

void wyn_slow_antdiv_start(wyn_softc *sc, const UCHAR bssid[6], ULONG ncfg)
{
    if (sc && sc->sc_slow_antdiv && bssid)
        wyn_slow_antdiv_start_state(sc->sc_slow_antdiv, ncfg, bssid);
}

void wyn_slow_antdiv_stop(wyn_softc *sc)
{
    if (sc && sc->sc_slow_antdiv)
        wyn_slow_antdiv_stop_state(sc->sc_slow_antdiv);
}

int wyn_slow_antdiv_pause(wyn_softc *sc)
{
    wyn_slow_antdiv *st = sc ? sc->sc_slow_antdiv : nullptr;
    if (!st || !slow_lock(st))
        return 0;
    if (st->running) {
        // Makes the receive path ignore beacons while the default configuration is in use, so they
        // neither overwrite readings nor cause a switch.
        st->held = 1;
        if (apply_cfg(sc, st->def) == 0)
            st->cur = st->def;
    }
    slow_unlock(st);
    return 0;
}

int wyn_slow_antdiv_resume(wyn_softc *sc)
{
    wyn_slow_antdiv *st = sc ? sc->sc_slow_antdiv : nullptr;
    if (!st || !slow_lock(st))
        return 0;
    // Only the hold is lifted: the interrupted watch or scan goes on from the saved state, and a
    // stopped instance stays stopped.
    st->held = 0;
    slow_unlock(st);
    return 0;
}
