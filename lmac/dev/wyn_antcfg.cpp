// Antenna-configuration training. Every entry takes the object's lock: the
// receive tasklet, the timers, rate control and management requests all
// reach it from their own threads.
#include "lmac/dev/wyn_antcfg.h"
#include <cstring>
#include "hal/wyn_hal.h"
#include "lmac/dev/wyn_antdiv.h"

namespace {

// The first three rows are the antenna rows; the rest vary the LNA combination. A zero switch
// value means the row has no antenna of its own and borrows one: receive from best_ant's row,
// transmit from def_tx's row.
const wyn_antcfg_row g_rows[WYN_ANTCFG_ROWS] = {
    {"LNA1", "ANT1", 2, 1, 1},  {"LNA1", "ANT2", 2, 2, 2},           {"LNA1", "ANT3", 2, 4, 4},
    {"LNA1_MINUS_LNA2", "ANTx", 0, 0, 0}, {"LNA2", "ANTx", 1, 15, 0}, {"LNA1_PLUS_LNA2", "ANTx", 3, 0, 0},
};

ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }

// False means the lock was not obtained; the callers then return without touching the object.
bool lock(wyn_antcfg *ac) { return OS_SYNC_LOCK(&ac->lock, __func__, __LINE__) == OS_LOCK_HELD; }
void unlock(wyn_antcfg *ac) { OS_SYNC_UNLOCK(&ac->lock); }

// Marks the timer as wanted. Inside the timer's own run it is not started here, because timer_run
// reports the mark through its return value and the timer repeats from that.
void arm(wyn_antcfg *ac, wyn_timer *t, UCHAR *mark)
{
    *mark = 1;
    if (t != ac->in_cb)
        wyn_timer_start(t);
}

// A timer run: the step under the lock; the timer runs again after its
// period when the step armed it anew.
int timer_run(wyn_antcfg *ac, wyn_timer *t, UCHAR *mark, void (*step)(wyn_antcfg *))
{
    if (!lock(ac))
        return 1;
    // A cleared mark means the timer was stopped after this run was due, so the run does nothing.
    // The mark is cleared before the step so that afterwards a set mark can only mean the step
    // armed it again.
    if (*mark) {
        *mark = 0;
        ac->in_cb = t;
        step(ac);
        ac->in_cb = nullptr;
    }
    // 0 asks for another period, 1 ends the timer.
    const int again = *mark ? 0 : 1;
    unlock(ac);
    return again;
}

// With best_ant 2, row 5 has switch 0 and so yields row 2's value, 4. Best_ant stays within the
// antenna rows, whose switches are nonzero, so one fallback is enough.
UCHAR wyn_antcfg_rx_switch(const wyn_antcfg *ac, int r)
{
    const UCHAR v = ac->table[r].rx_switch;
    return v ? v : ac->table[ac->best_ant].rx_switch;
}
UCHAR wyn_antcfg_tx_switch(const wyn_antcfg *ac, int t)
{
    const UCHAR v = ac->table[t].tx_switch;
    return v ? v : ac->table[ac->def_tx].tx_switch;
}

void chip_diversity_off(wyn_antcfg *ac)
{
    wyn_softc *sc = ac->sc;
    sc->sc_flags &= ~(1u << 3);
    ULONG status = 0;
    if (sc->sc_hal)
        wh_set_capability(sc->sc_hal, 5, 1, 0, &status);
}

void write_conf(wyn_antcfg *ac, const wyn_hal_antcomb_conf *c)
{
    wyn_hal *h = ac->sc->sc_hal;
    if (h && h->ops.wh_set_ant_comb_conf)
        h->ops.wh_set_ant_comb_conf(h, reinterpret_cast<const UCHAR *>(c));
}

// Programs receive row r and transmit row t and records them as current. Nothing happens in fixed
// mode or for a row past the table. A t beyond the antenna rows becomes def_tx, so callers may
// pass the same row twice: set(4, 4) receives on row 4 and transmits on def_tx.
void wyn_antcfg_set(wyn_antcfg *ac, int r, int t)
{
    if (ac->mode == WYN_ANTCFG_MODE_FIXED || r >= ac->nrows)
        return;
    if (t >= ac->nant)
        t = ac->def_tx;
    wyn_hal_antcomb_conf c{};
    // Outside monitoring the chip must not switch antennas by itself, or the rates measured would
    // not belong to the row under test.
    if (ac->fixed[2] || ac->state != WYN_ANTCFG_MONITOR) {
        chip_diversity_off(ac);
        c.keep_switch = 1;
    }
    c.main_conf = ac->table[r].lna;
    // The alternative must differ from the main LNA: main 1 pairs with 2, and every other main
    // value pairs with 1.
    c.alt_conf = c.main_conf == 1 ? 2 : 1;
    c.gain4a = wyn_antcfg_rx_switch(ac, r);
    c.gain4b = wyn_antcfg_tx_switch(ac, t);
    write_conf(ac, &c);
    ac->cur_rx = static_cast<UCHAR>(r);
    ac->cur_tx = static_cast<UCHAR>(t);
}

// Changes the transmit antenna alone, leaving cur_rx as it is, so a receive measurement in
// progress goes on undisturbed.
void wyn_antcfg_set_tx(wyn_antcfg *ac, int t)
{
    if (ac->mode == WYN_ANTCFG_MODE_FIXED)
        return;
    wyn_hal_antcomb_conf c{};
    c.main_conf = 4; // leave the LNA register
    c.gain4a = 15;   // and the receive switch
    c.gain4b = wyn_antcfg_tx_switch(ac, t);
    write_conf(ac, &c);
    ac->cur_tx = static_cast<UCHAR>(t);
}

// Finds the table row a received frame belongs to, or nrows when none fits. A raw receive switch
// of 0 or 15 matches whatever antenna is reported. With cur_rx 1, LNA 2 and antenna 2, rows 0 and
// 2 fail on the switch and row 1 is returned. If several rows fit, the last wins.
int wyn_antcfg_match_rx(const wyn_antcfg *ac, int lna, int antenna)
{
    int found = ac->nrows;
    const UCHAR cur_tx_sw = ac->table[ac->cur_rx].tx_switch;
    for (int i = 0; i < ac->nrows; ++i) {
        const wyn_antcfg_row &r = ac->table[i];
        const UCHAR sw = wyn_antcfg_rx_switch(ac, i);
        if (r.lna == lna && (sw == antenna || r.rx_switch == 0 || r.rx_switch == 15) &&
            (r.tx_switch == cur_tx_sw || r.tx_switch == 15))
            found = i;
    }
    return found;
}

void wyn_antcfg_average(wyn_antcfg_stats *s, ULONG v)
{
    s->count++;
    // Moving average with weight 1/8, seeded by the first sample. From 8000, a sample of 16000
    // gives 8000 + 2000 - 1000 = 9000. Dividing each term first keeps the sum from overflowing.
    s->avg = s->avg == 0 ? v : s->avg + (v >> 3) - s->avg / 8;
}

// Charges the time since the previous stamp to s and starts the next interval, so consecutive
// stamps split the time without gaps.
void stamp(wyn_antcfg *ac, wyn_antcfg_stats *s)
{
    const ULONGLONG now = now_ms();
    s->ms = static_cast<ULONG>(now - ac->last_stamp);
    ac->last_stamp = now;
}

void unlink_peer(wyn_antcfg *ac, wyn_antcfg_peer *p)
{
    (p->prev ? p->prev->next : ac->head) = p->next;
    (p->next ? p->next->prev : ac->tail) = p->prev;
    p->next = p->prev = nullptr;
    ac->npeers--;
}

// Insertion is at the head, which keeps the list ordered from most to least recently heard; the
// eviction in wyn_antcfg_note_beacon relies on that.
void push_peer(wyn_antcfg *ac, wyn_antcfg_peer *p)
{
    p->prev = nullptr;
    p->next = ac->head;
    (ac->head ? ac->head->prev : ac->tail) = p;
    ac->head = p;
    ac->npeers++;
}

// Records how strongly the current receive row hears this transmitter. Rows that combine both LNAs
// are left out, so their rssi entries stay 0 and select_best_locked does not prefer them. The lock
// must be held.
void wyn_antcfg_note_beacon(wyn_antcfg *ac, const UCHAR *ta, CHAR rssi0)
{
    const UCHAR lna = ac->table[ac->cur_rx].lna;
    if (lna != 1 && lna != 2)
        return;
    const ULONGLONG now = now_ms();
    wyn_antcfg_peer *mine = nullptr;
    for (wyn_antcfg_peer *p = ac->head; p;) {
        // The successor is read first because unlinking clears p->next and the entry may be freed.
        wyn_antcfg_peer *next = p->next;
        if (std::memcmp(p->mac, ta, 6) == 0) {
            mine = p;
            unlink_peer(ac, p);
        } else if (now - p->last_seen > 300000) {
            unlink_peer(ac, p);
            OS_MEM_FREE(p);
        }
        p = next;
    }
    if (!mine) {
        // With the list full, the tail entry is reused in place of a new allocation. It is wiped
        // below, so no reading of its former owner survives.
        if (ac->npeers >= WYN_ANTCFG_MAX_PEERS && ac->tail) {
            mine = ac->tail;
            unlink_peer(ac, mine);
        } else {
            mine = static_cast<wyn_antcfg_peer *>(OS_MEM_ALLOC(ac->sc->sc_osdev, sizeof(wyn_antcfg_peer), 0));
            if (!mine)
                return;
        }
        std::memset(mine, 0, sizeof *mine);
        std::memcpy(mine->mac, ta, 6);
    }
    mine->last_seen = now;
    UCHAR &slot = mine->rssi[ac->cur_rx];
    const UCHAR v = static_cast<UCHAR>(rssi0);
    // Zero means no reading yet, so the first one is taken whole. Later ones count half: 41
    // followed by 50 gives 20 + 25 = 45.
    slot = slot ? static_cast<UCHAR>(slot / 2 + v / 2) : v;
    push_peer(ac, mine);
}

// Applies the rows that heard this access point's beacons best: any row for receive, an antenna
// row for transmit. Ties keep the lower index. An unknown address leaves the configuration as it
// is, and ac->best is not changed either way.
void select_best_locked(wyn_antcfg *ac, const UCHAR *bssid)
{
    for (wyn_antcfg_peer *p = ac->head; p; p = p->next) {
        if (std::memcmp(p->mac, bssid, 6) != 0)
            continue;
        int r = 0, t = 0;
        for (int i = 1; i < ac->nrows; ++i)
            if (p->rssi[i] > p->rssi[r])
                r = i;
        for (int i = 1; i < ac->nant; ++i)
            if (p->rssi[i] > p->rssi[t])
                t = i;
        wyn_antcfg_set(ac, r, t);
        return;
    }
}

void wyn_antcfg_monitor(wyn_antcfg *ac)
{
    // The state is set before the selection because wyn_antcfg_set reads it to decide whether to
    // hold the switch.
    ac->state = WYN_ANTCFG_MONITOR;
    // With fewer than 100 rate samples, beacon strength decides. A training starts only after at
    // least 100 samples and leaves mon untouched, so the row chosen by wyn_antcfg_conclude is not
    // overridden here.
    if (ac->mon.count < 100)
        select_best_locked(ac, ac->bssid);
    std::memset(&ac->mon, 0, sizeof ac->mon);
    arm(ac, &ac->monitor_timer, &ac->monitor_armed);
}

void stop_timers_locked(wyn_antcfg *ac)
{
    if (ac->mode == WYN_ANTCFG_MODE_FIXED || ac->state == WYN_ANTCFG_IDLE)
        return;
    // Clearing the marks is enough: a timer that still fires finds its mark clear in timer_run and
    // ends.
    ac->step_armed = ac->monitor_armed = ac->check_armed = 0;
    ac->state = WYN_ANTCFG_IDLE;
}

// Works from the idle state alone; a running monitor or training must be stopped first. Selecting
// here covers the case where mon still holds 100 samples or more, when wyn_antcfg_monitor skips
// its own selection.
void restart_locked(wyn_antcfg *ac, const UCHAR *bssid)
{
    if (ac->state != WYN_ANTCFG_IDLE || ac->mode == WYN_ANTCFG_MODE_FIXED)
        return;
    std::memcpy(ac->bssid, bssid, 6);
    select_best_locked(ac, bssid);
    wyn_antcfg_monitor(ac);
}

void wyn_antcfg_tx_check(wyn_antcfg *ac)
{
    if (ac->tx[ac->cur_tx].avg < ac->tx_peak75) {
        ac->tx_abandoned = 1;
        wyn_antcfg_set_tx(ac, ac->def_tx);
    }
}

// Gives up the row under test when its average is below three quarters of the best seen in this
// training. The first row cannot fail, since the peaks are still 0. A row with no samples by the
// time of the check has average 0 and fails against a nonzero peak.
void wyn_antcfg_rx_check(wyn_antcfg *ac)
{
    ac->check_armed = 0;
    wyn_antcfg_stats *s = &ac->rx[ac->testing];
    if (s->avg >= ac->peak75)
        return;
    if (!(s->flags & WYN_ANTCFG_ABANDONED)) {
        s->flags |= WYN_ANTCFG_ABANDONED;
        // The worse the row, the more trainings it sits out. With a peak of 100000, an average of
        // 60000 adds 2 and one of 40000 adds 3.
        const int add = s->avg < ac->peak50 ? 3 : 2;
        const int v = ac->skip[ac->testing] + add;
        ac->skip[ac->testing] = static_cast<UCHAR>(v > 5 ? 5 : v);
    }
    // Returns to the best known row for the rest of the step. Setting measured stops further
    // samples from being credited to the abandoned row.
    wyn_antcfg_set(ac, ac->best, ac->cur_tx);
    ac->measured = 1;
    stamp(ac, s);
}

// Runs once the antenna rows have been tried and before the LNA rows, since rows with switch 0 are
// measured on the antenna chosen here.
void wyn_antcfg_pick_antenna(wyn_antcfg *ac)
{
    int best = ac->prev_best_ant;
    for (int i = 0; i < ac->nant; ++i)
        if (ac->rx[i].avg > ac->rx[best].avg)
            best = i;
    // Skip counts earned on another antenna say nothing about the new one, so the LNA rows get a
    // fresh chance.
    if (best != ac->best_ant)
        for (int i = ac->nant; i < ac->nrows; ++i)
            ac->skip[i] = 0;
    ac->best_ant = static_cast<UCHAR>(best);
    ac->skip[best] = 0;
    // A better transmit average replaces the default when it rests on more than 3 samples, or when
    // the default itself has fewer than 3.
    for (int i = 0; i < ac->nant; ++i)
        if (ac->tx[i].avg > ac->tx[ac->def_tx].avg && (ac->tx[i].count > 3 || ac->tx[ac->def_tx].count < 3))
            ac->def_tx = static_cast<UCHAR>(i);
}

// Hands out each row once per training, best_ant first, then by index, and finally nrows. With
// best_ant 1 the order is 1, 0, 2, 3, 4, 5, 6.
int wyn_antcfg_next_untried(wyn_antcfg *ac)
{
    if (!(ac->rx[ac->best_ant].flags & WYN_ANTCFG_TRIED)) {
        ac->rx[ac->best_ant].flags |= WYN_ANTCFG_TRIED;
        return ac->best_ant;
    }
    for (int i = 0; i < ac->nrows; ++i)
        if (!(ac->rx[i].flags & WYN_ANTCFG_TRIED)) {
            ac->rx[i].flags |= WYN_ANTCFG_TRIED;
            return i;
        }
    return ac->nrows;
}

void wyn_antcfg_conclude(wyn_antcfg *ac)
{
    if (ac->testing < ac->nrows && !(ac->rx[ac->testing].flags & WYN_ANTCFG_SKIPPED))
        stamp(ac, &ac->rx[ac->testing]);
    int best = ac->best;
    for (int i = 0; i < ac->nrows; ++i)
        if (ac->rx[i].avg > ac->rx[best].avg)
            best = i;
    // A changed result is rechecked after one monitor period. An unchanged one doubles the number
    // of periods, 1, 2, 4, 8, so a stable setup trains less often.
    if (best != ac->best || ac->best_ant != ac->prev_best_ant) {
        ac->check_limit = 1;
        ac->best = static_cast<UCHAR>(best);
        ac->prev_best_ant = ac->best_ant;
    } else if (ac->check_limit < 8) {
        ac->check_limit = static_cast<UCHAR>(ac->check_limit * 2);
    }
    ac->skip[best] = 0;
    wyn_antcfg_set(ac, best, ac->def_tx);
    wyn_antcfg_monitor(ac);
    const ULONGLONG now = now_ms();
    // The last eight trainings are kept in a ring; the ninth overwrites the first.
    wyn_antcfg_hist &h = ac->hist[ac->hist_ix];
    h.seq = ac->hist_seq++;
    h.best = ac->best;
    h.best_ant = ac->best_ant;
    h.ms = static_cast<ULONG>(now - ac->train_start);
    ac->train_start = now;
    ac->hist_ix = static_cast<UCHAR>((ac->hist_ix + 1) % 8);
}

// Closes the row just measured and moves to the next one, or concludes when none is left. Entered
// from wyn_antcfg_train for the first row and from the step timer after that.
void wyn_antcfg_step(wyn_antcfg *ac)
{
    ac->step_armed = ac->check_armed = 0;
    int row;
    for (;;) {
        row = wyn_antcfg_next_untried(ac);
        // Row nant comes up after all antenna rows. The antenna is picked before the skip test
        // because picking may clear the skip counts of this and later rows.
        if (row == ac->nant)
            wyn_antcfg_pick_antenna(ac);
        if (row < ac->nrows && ac->skip[row]) {
            ac->skip[row]--;
            ac->rx[row].flags |= WYN_ANTCFG_SKIPPED;
            continue;
        }
        break;
    }
    // The first row handed out is best_ant, which has not been measured yet, so there is no result
    // to fold into the peaks at that point.
    if (row != ac->best_ant && ac->testing < ac->nrows) {
        const wyn_antcfg_stats &m = ac->rx[ac->testing];
        if (m.avg > ac->peak) {
            ac->peak = m.avg;
            // Thresholds for the rows that follow: a peak of 130000 gives 97500 and 65000.
            ac->peak75 = ac->peak / 2 + ac->peak / 4;
            ac->peak50 = ac->peak / 2;
        }
        if (ac->testing < ac->nant && ac->tx[ac->testing].avg > ac->tx_peak) {
            ac->tx_peak = ac->tx[ac->testing].avg;
            ac->tx_peak75 = ac->tx_peak / 2 + ac->tx_peak / 4;
        }
        stamp(ac, &ac->rx[ac->testing]);
    }
    ac->testing = static_cast<UCHAR>(row);
    ac->measured = 0;
    ac->tx_abandoned = 0;
    if (row >= ac->nrows) {
        wyn_antcfg_conclude(ac);
        return;
    }
    // Antenna rows are tested for receive and transmit together; for later rows the transmit side
    // falls back to def_tx.
    wyn_antcfg_set(ac, row, row);
    arm(ac, &ac->step_timer, &ac->step_armed);
    arm(ac, &ac->check_timer, &ac->check_armed);
}

// Starts a new round with averages and peaks cleared. The skip counts are kept, as they carry over
// from earlier rounds.
void wyn_antcfg_train(wyn_antcfg *ac)
{
    if (ac->state == WYN_ANTCFG_IDLE || ac->mode == WYN_ANTCFG_MODE_FIXED)
        return;
    ac->monitor_armed = 0;
    std::memset(ac->rx, 0, sizeof ac->rx);
    std::memset(ac->tx, 0, sizeof ac->tx);
    ac->train_start = ac->last_stamp = now_ms();
    ac->state = WYN_ANTCFG_TRAIN;
    ac->check_count = 0;
    ac->measured = ac->tx_abandoned = 0;
    ac->peak = ac->peak75 = ac->peak50 = 0;
    ac->tx_peak = ac->tx_peak75 = 0;
    // Makes testing a valid row before the first step, which hands out best_ant.
    ac->testing = ac->best_ant;
    wyn_antcfg_step(ac);
}

void step_fire(wyn_antcfg *ac)
{
    // During a scan the rates say nothing about the access point, so training is broken off and
    // monitoring resumes.
    if (ac->sc->sc_flags & WYN_F_SCANNING) {
        ac->check_armed = 0;
        wyn_antcfg_monitor(ac);
    } else if (ac->state != WYN_ANTCFG_MONITOR) {
        wyn_antcfg_step(ac);
    }
}

// The early check, 20 ms into a step: a clearly poor row or transmit antenna is dropped without
// waiting for the full 100 ms.
void check_fire(wyn_antcfg *ac)
{
    if (ac->state != WYN_ANTCFG_TRAIN)
        return;
    if (!ac->measured)
        wyn_antcfg_rx_check(ac);
    if (!ac->tx_abandoned)
        wyn_antcfg_tx_check(ac);
}

// Ends a monitor period and decides between another period and a new training. Quiet periods also
// raise check_count.
void wyn_antcfg_monitor_check(wyn_antcfg *ac)
{
    if (ac->state != WYN_ANTCFG_MONITOR)
        return;
    stamp(ac, &ac->mon);
    ac->check_count++;
    const ULONGLONG avg = ac->mon.avg;
    // The rate counts as unchanged within 15 percent of the trained peak: 85000 to 115000 for a
    // peak of 100000. The products are 64-bit because a ULONG times 115 could overflow.
    const bool in_band = avg * 100 >= static_cast<ULONGLONG>(ac->peak) * 85 &&
                         avg * 100 <= static_cast<ULONGLONG>(ac->peak) * 115;
    // Below 100 samples the average is not trusted to start a training, whatever the count of
    // periods.
    if ((in_band && ac->check_count < ac->check_limit) || ac->mon.count < 100) {
        std::memset(ac->skip, 0, sizeof ac->skip);
        wyn_antcfg_monitor(ac);
    } else {
        wyn_antcfg_train(ac);
    }
}

int step_cb(PVOID arg)
{
    auto *ac = static_cast<wyn_antcfg *>(arg);
    return timer_run(ac, &ac->step_timer, &ac->step_armed, step_fire);
}

int check_cb(PVOID arg)
{
    auto *ac = static_cast<wyn_antcfg *>(arg);
    return timer_run(ac, &ac->check_timer, &ac->check_armed, check_fire);
}

int monitor_cb(PVOID arg)
{
    auto *ac = static_cast<wyn_antcfg *>(arg);
    return timer_run(ac, &ac->monitor_timer, &ac->monitor_armed, wyn_antcfg_monitor_check);
}

} // namespace

// Creates the object in the idle state, which the zero fill provides; no timer runs until a
// restart. On a failed allocation the feature flag is cleared, and wyn_antcfg_update then returns
// early.
int wyn_antcfg_attach(wyn_softc *sc)
{
    auto *ac = static_cast<wyn_antcfg *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_antcfg), 0));
    if (!ac) {
        sc->sc_antcfg_flag = 0;
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(ac, 0, sizeof *ac);
    ac->sc = sc;
    ac->mode = sc->sc_reg_parm.antcfg_enable;
    std::memcpy(ac->fixed, sc->sc_reg_parm.antcfg_fixed, sizeof ac->fixed);
    ac->table = g_rows;
    ac->nrows = WYN_ANTCFG_ROWS;
    ac->nant = WYN_ANTCFG_ANT_ROWS;
    ac->check_limit = 1;
    ac->last_stamp = now_ms();
    OS_SYNC_INIT(&ac->lock);
    wyn_timer_init(sc->sc_osdev, &ac->step_timer, 100, step_cb, ac);
    wyn_timer_init(sc->sc_osdev, &ac->monitor_timer, 3000, monitor_cb, ac);
    wyn_timer_init(sc->sc_osdev, &ac->check_timer, 20, check_cb, ac);
    // Published last, once the lock and the timers are set up.
    sc->sc_antcfg = ac;
    return 0;
}

// A second call finds the pointer null and returns.
void wyn_antcfg_detach(wyn_softc *sc)
{
    wyn_antcfg *ac = sc ? sc->sc_antcfg : nullptr;
    if (!ac)
        return;
    // Outside the lock: freeing waits for a run in progress.
    wyn_timer_free(&ac->step_timer);
    wyn_timer_free(&ac->monitor_timer);
    wyn_timer_free(&ac->check_timer);
    sc->sc_antcfg = nullptr;
    while (wyn_antcfg_peer *p = ac->head) {
        unlink_peer(ac, p);
        OS_MEM_FREE(p);
    }
    OS_MEM_FREE(ac);
}

void wyn_antcfg_rx_update(wyn_antcfg *ac, const UCHAR *hdr, ULONG len, UCHAR chain2, UCHAR antenna, CHAR rssi0,
                          UCHAR moreaggr, ULONG rate)
{
    // The transmitter address occupies bytes 10 to 15, hence the minimum of 16.
    if (!ac || !hdr || len < 16 || !lock(ac))
        return;
    // Management type with the beacon subtype. This comes before the state filter, so signal
    // strengths are also learned while idle and in fixed mode.
    if ((hdr[0] & 0x0C) == 0 && (hdr[0] & 0xF0) == 0x80)
        wyn_antcfg_note_beacon(ac, hdr + 10, rssi0);
    // Bits 4-5 hold the main LNA and bits 2-3 the one that received: 0x28 gives 2 and 2. When they
    // differ, the frame came in on the alternative LNA and does not count for the row under test.
    const int main_lna = (chain2 >> 4) & 3, cur_lna = (chain2 >> 2) & 3;
    const bool data = (hdr[0] & 0x0C) == 0x08;
    if (ac->state == WYN_ANTCFG_IDLE || ac->mode == WYN_ANTCFG_MODE_FIXED || main_lna != cur_lna || moreaggr) {
        unlock(ac);
        return;
    }
    if (ac->state == WYN_ANTCFG_TRAIN) {
        const int row = wyn_antcfg_match_rx(ac, main_lna, antenna & 0xF);
        // Frames that match another row, such as those received just before a switch, are not
        // credited to the tested one.
        if (row == ac->testing && !ac->measured && data && row < WYN_ANTCFG_MAX) {
            wyn_antcfg_average(&ac->rx[row], rate);
            // Three samples are enough to judge a row before the check timer does.
            if (ac->rx[row].count >= 3)
                wyn_antcfg_rx_check(ac);
        }
    } else if (data) {
        wyn_antcfg_average(&ac->mon, rate);
    }
    unlock(ac);
}

void wyn_antcfg_rate_hint(wyn_antcfg *ac, ULONG rate)
{
    if (!ac || !lock(ac))
        return;
    // Transmit rates count only while antenna rows are tested, as the later rows do not vary the
    // transmit antenna.
    if (ac->state == WYN_ANTCFG_TRAIN && ac->cur_tx < ac->nant && ac->testing < ac->nant && !ac->tx_abandoned) {
        wyn_antcfg_average(&ac->tx[ac->cur_tx], rate);
        if (ac->tx[ac->cur_tx].count >= 3)
            wyn_antcfg_tx_check(ac);
    }
    unlock(ac);
}

void wyn_antcfg_restart(wyn_antcfg *ac, const UCHAR bssid[6])
{
    if (!ac || !bssid || !lock(ac))
        return;
    restart_locked(ac, bssid);
    unlock(ac);
}

void wyn_antcfg_stop_timers(wyn_antcfg *ac)
{
    if (!ac || !lock(ac))
        return;
    stop_timers_locked(ac);
    unlock(ac);
}

void wyn_antcfg_select_best(wyn_antcfg *ac, const UCHAR bssid[6])
{
    if (!ac || !bssid || !lock(ac))
        return;
    select_best_locked(ac, bssid);
    unlock(ac);
}

namespace {
// Writes the configuration for the present mode and state again: the fixed bytes as given, the
// trained choice while monitoring, or the rows in use during training. Idle writes nothing.
void apply_locked(wyn_antcfg *ac)
{
    if (ac->mode == WYN_ANTCFG_MODE_FIXED) {
        if (ac->fixed[2])
            chip_diversity_off(ac);
        wyn_hal_antcomb_conf c{};
        c.main_conf = ac->fixed[0];
        c.alt_conf = ac->fixed[1];
        c.keep_switch = ac->fixed[2];
        c.gain4a = ac->fixed[3];
        c.gain4b = ac->fixed[4];
        write_conf(ac, &c);
    } else if (ac->state == WYN_ANTCFG_MONITOR) {
        wyn_antcfg_set(ac, ac->best, ac->def_tx);
    } else if (ac->state == WYN_ANTCFG_TRAIN) {
        wyn_antcfg_set(ac, ac->cur_rx, ac->cur_tx);
    }
}
} // namespace

void wyn_antcfg_apply(wyn_antcfg *ac)
{
    if (!ac || !lock(ac))
        return;
    apply_locked(ac);
    unlock(ac);
}

int wyn_antcfg_event(wyn_softc *sc, const UCHAR *event, ULONG length)
{
    wyn_antcfg *ac = sc ? sc->sc_antcfg : nullptr;
    if (!ac || !event || length < 4)
        return 0;
    // Zero-filled and then copied, so a short event leaves the remaining words 0 and the event
    // buffer needs no alignment.
    ULONG w[4] = {};
    std::memcpy(w, event, length < sizeof w ? length : sizeof w);
    if (!lock(ac))
        return 0;
    if (w[0] == WYN_ANTCFG_MODE_RESTART) {
        ac->mode = WYN_ANTCFG_MODE_RESTART;
        restart_locked(ac, ac->bssid);
    } else if (w[0] == WYN_ANTCFG_MODE_FIXED && length >= 13) {
        ac->mode = WYN_ANTCFG_MODE_FIXED;
        ac->fixed[0] = static_cast<UCHAR>(w[1]);
        ac->fixed[3] = static_cast<UCHAR>(w[2]);
        ac->fixed[4] = static_cast<UCHAR>(w[3]);
        // The fixed mode itself freezes the timers: stop them before.
        ac->mode = 0;
        stop_timers_locked(ac);
        ac->mode = WYN_ANTCFG_MODE_FIXED;
        apply_locked(ac);
    }
    unlock(ac);
    return 0;
}

// Step 0 resumes monitoring for the last access point. Other steps move to the next single-LNA row
// while rate samples are scarce, so that beacons are heard on different rows.
int wyn_antcfg_update(wyn_softc *sc, ULONG step)
{
    wyn_antcfg *ac = sc ? sc->sc_antcfg : nullptr;
    if (!ac || !sc->sc_antcfg_flag || !lock(ac))
        return 0;
    if (step == 0) {
        restart_locked(ac, ac->bssid);
    } else if (ac->mon.count <= 100) {
        stop_timers_locked(ac);
        // Rotation passes over combined-LNA rows: from 2 it skips 3 and stops at 4, and the next
        // call skips 5 and stops at 0. The loop bound ends the search after one full turn.
        for (int n = 0; n < ac->nrows; ++n) {
            ac->rotate = static_cast<UCHAR>((ac->rotate + 1) % ac->nrows);
            const UCHAR lna = ac->table[ac->rotate].lna;
            if (lna == 1 || lna == 2) {
                wyn_antcfg_set(ac, ac->rotate, ac->rotate);
                break;
            }
        }
    }
    unlock(ac);
    return 0;
}

// Layout: present flag at 0, active at 4, best antenna at 8, peer count at 12, access point
// address at 16, peers of 18 bytes from 22, then two zero bytes. Returns the length written, or 0
// when even the 24-byte header does not fit.
ULONG wyn_antcfg_get_state(wyn_softc *sc, UCHAR *out, ULONG outLength)
{
    if (!out || outLength < WYN_ANTCFG_STATE_HDR)
        return 0;
    std::memset(out, 0, WYN_ANTCFG_STATE_HDR);
    wyn_antcfg *ac = sc ? sc->sc_antcfg : nullptr;
    if (!ac || !lock(ac))
        return WYN_ANTCFG_STATE_HDR;
    const ULONG one = 1;
    std::memcpy(out, &one, 4);
    // Fixed mode reports presence alone; the other fields stay zero.
    if (ac->mode == WYN_ANTCFG_MODE_FIXED) {
        unlock(ac);
        return WYN_ANTCFG_STATE_HDR;
    }
    const ULONG active = ac->state != WYN_ANTCFG_IDLE ? 1 : 0;
    const ULONG best_ant = ac->best_ant;
    std::memcpy(out + 4, &active, 4);
    std::memcpy(out + 8, &best_ant, 4);
    std::memcpy(out + 16, ac->bssid, 6);
    // Only the peers the caller's buffer holds whole are listed and counted.
    ULONG n = 0, at = 22;
    // A 60-byte buffer holds 24 + 2 * 18, so two peers are listed, the most recently heard first.
    for (wyn_antcfg_peer *p = ac->head;
         p && WYN_ANTCFG_STATE_HDR + WYN_ANTCFG_PEER_REPLY * (n + 1) <= outLength; p = p->next, ++n) {
        std::memcpy(out + at, p->mac, 6);
        std::memcpy(out + at + 6, p->rssi, 12);
        at += WYN_ANTCFG_PEER_REPLY;
    }
    std::memset(out + at, 0, 2);
    std::memcpy(out + 12, &n, 4);
    unlock(ac);
    const ULONG len = WYN_ANTCFG_STATE_HDR + WYN_ANTCFG_PEER_REPLY * n;
    return len;
}
