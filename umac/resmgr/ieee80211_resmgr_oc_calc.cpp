// The schedule calculation: the queued requests become slots on the TSF
// time line for the next 2.5 s; the group owners' absences follow from it.
// Every TSF comparison here is wrap-safe: the 32-bit microsecond counter
// wraps about every 71.6 minutes, possibly inside a window.
#include <cstring>
#include "umac/ieee80211_vap_info.h"
#include "umac/resmgr/ieee80211_resmgr_oc_list.h"

namespace {

using sched_t = ieee80211_resmgr_oc_sched;
using req_t = ieee80211_resmgr_oc_sched_req;
using slot_t = ieee80211_resmgr_oc_slot;
using group_t = ieee80211_resmgr_oc_group;
using sc_t = ieee80211_resmgr_oc_schedule;

// Either bit gives a vap the larger part of a gap next to its slot: ieee80211_rm_ocs_balance_slots
// hands it three quarters instead of half.
constexpr ULONG VAP_EXT_P2P_ROLES = 0x40 | 0x80;

bool before(ULONG a, ULONG b) { return ieee80211_rm_ocs_before(a, b); }
bool periodic(const slot_t *s) { return s->req->periodic != 0; }
ieee80211vap *vap_of(const slot_t *s) { return s->req->vap; }
// |b - a| on the wrapping counter.
ULONG distance(ULONG a, ULONG b)
{
    // The signed difference stays correct across the wrap: a = 0xFFFFFFF0 and b = 0x10 give 0x20,
    // not a huge value. Negating in 64 bits keeps a difference of exactly 2^31 from overflowing.
    const LONG d = static_cast<LONG>(b - a);
    return d < 0 ? static_cast<ULONG>(-static_cast<LONGLONG>(d)) : static_cast<ULONG>(d);
}

// The any-channel placeholder counts as no channel, so callers compare and fall back as they would
// for null.
bool real_chan(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }
ieee80211_channel *vap_chan(ieee80211vap *vap)
{
    ieee80211_resmgr_vap_priv *rv = vap ? ieee80211_resmgr_vap_priv_of(vap) : nullptr;
    // The resource manager's own channel for the vap wins; vap_bsschan is used only when that one
    // is null or the placeholder. The result is null when neither is a real channel.
    if (rv && real_chan(rv->rv_chan))
        return rv->rv_chan;
    return vap && real_chan(vap->vap_bsschan) ? vap->vap_bsschan : nullptr;
}

// A null `at` appends. The count is kept by hand, so slots must enter and leave a schedule through
// this function and unlink.
void link_before(sc_t *sc, slot_t *at, slot_t *s)
{
    ieee80211_rm_ocs_q_insert_before(&sc->slots, at, s);
    ++sc->slots.count;
}
void unlink(sc_t *sc, slot_t *s)
{
    ieee80211_rm_ocs_q_remove(&sc->slots, s);
    --sc->slots.count;
}

group_t *find_group(sc_t *sc, const req_t *req)
{
    for (group_t *g = sc->groups.head; g; g = g->next)
        if (g->req == req)
            return g;
    return nullptr;
}

// Finds or creates the one group a request has in this schedule. Null means the group pool is
// empty; callers may pass that on, since park then returns the slot to the pool.
group_t *make_group(sched_t *s, sc_t *sc, req_t *req)
{
    if (group_t *g = find_group(sc, req))
        return g;
    group_t *g = s->group_free.head;
    if (!g)
        return nullptr;
    ieee80211_rm_ocs_q_remove(&s->group_free, g);
    g->req = req;
    g->parked = {};
    ieee80211_rm_ocs_q_append(&sc->groups, g);
    return g;
}

// Keeps the group's slots in start order. A slot that would overlap one
// already parked goes back to the pool instead of being lost.
void park(sched_t *s, group_t *g, slot_t *slot)
{
    if (!g) {
        ieee80211_rm_ocs_slot_put(s, slot);
        return;
    }
    slot_t *at = g->parked.head;
    while (at && !before(slot->start, at->start))
        at = at->next;
    slot_t *prev = at ? at->prev : g->parked.tail;
    // Touching slots do not overlap. With 100-200 and 300-400 parked, 200-300 is kept, while
    // 150-250 goes back to the pool.
    if ((prev && before(slot->start, prev->end)) || (at && before(at->start, slot->end))) {
        ieee80211_rm_ocs_slot_put(s, slot);
        return;
    }
    ieee80211_rm_ocs_q_insert_before(&g->parked, at, slot);
    ++g->parked.count;
}

// Slots from `from` on that start before end leave the schedule for their
// request's group.
void park_overlapping(sched_t *s, sc_t *sc, slot_t *from, ULONG end)
{
    while (from && before(from->start, end)) {
        // The successor is read first because parking relinks the slot into another list or the
        // pool. A slot whose request has no group ends up in the pool.
        slot_t *next = from->next;
        unlink(sc, from);
        park(s, find_group(sc, from->req), from);
        from = next;
    }
}

// Used when a slot wins outright: the losers return to the pool and get no later turn, unlike
// those in park_overlapping.
void drop_overlapping(sched_t *s, sc_t *sc, slot_t *from, ULONG end)
{
    while (from && before(from->start, end)) {
        slot_t *next = from->next;
        unlink(sc, from);
        ieee80211_rm_ocs_slot_put(s, from);
        from = next;
    }
}

// Round robin: past the last group, or from null, it starts again at the head; null only when
// there are no groups.
group_t *next_group(sc_t *sc, group_t *g) { return g && g->next ? g->next : sc->groups.head; }

// Shares contested time between periodic requests of equal priority. The first conflict leaves the
// placed slot e and owes n's request the next turn. If two requests collide at every slot, e
// stays, then n replaces e, then e stays again, and so on. The loser is parked in its group, so a
// later conflict can still bring it back.
void ieee80211_rm_ocs_take_turns(sched_t *s, sc_t *sc, slot_t *n, slot_t *e, ULONG *cur)
{
    if (!sc->groups.head) {
        make_group(s, sc, e->req);
        group_t *gn = make_group(s, sc, n->req);
        park(s, gn, n);
        sc->turn = gn;
        *cur = e->end;
        return;
    }
    group_t *ge = make_group(s, sc, e->req);
    group_t *gn = make_group(s, sc, n->req);
    group_t *served;
    // The turn is tested for null first, because gn and ge are null too when the group pool is
    // empty, and two nulls must not count as a match.
    if (sc->turn && sc->turn == gn) {
        // n may start later than e, yet it goes in front: e then starts before n ends, so
        // park_overlapping removes it and the list stays in start order.
        link_before(sc, e, n);
        n->req->next_start = n->start;
        park_overlapping(s, sc, e, n->end);
        *cur = n->end;
        served = gn;
    } else if (sc->turn && sc->turn == ge) {
        park(s, gn, n);
        *cur = e->end;
        served = ge;
    } else {
        park(s, gn, n);
        // The turn belongs to neither side here. The time between e's neighbours, e's own slot
        // included, is offered to a parked slot that starts within it.
        const ULONG gapStart = e->prev ? e->prev->end : sc->window_start;
        const ULONG gapEnd = e->next ? e->next->start : sc->window_end;
        group_t *g = sc->turn ? sc->turn : sc->groups.head;
        served = g;
        slot_t *found = nullptr;
        // One round over the groups, beginning with the one whose turn it is. If none has a
        // fitting slot, `served` ends as the group just before the starting one, so the step after
        // the branches hands the turn back to where it was.
        for (group_t *first = g; g;) {
            served = g;
            for (slot_t *p = g->parked.head; p && !found; p = p->next)
                if (!before(p->start, gapStart) && before(p->start, gapEnd))
                    found = p;
            if (found) {
                ieee80211_rm_ocs_q_remove(&g->parked, found);
                --g->parked.count;
                break;
            }
            g = next_group(sc, g);
            if (g == first)
                break;
        }
        if (found) {
            link_before(sc, e, found);
            found->req->next_start = found->start;
            park_overlapping(s, sc, e, found->end);
            *cur = found->end;
        } else {
            *cur = e->end;
        }
    }
    sc->turn = next_group(sc, served);
}

// n conflicts with the placed slot e; *cur becomes the end of whichever
// holds the contested time.
void ieee80211_rm_ocs_resolve_conflict(sched_t *s, sc_t *sc, slot_t *n, slot_t *e, ULONG *cur)
{
    // A one-shot beats a periodic request, never the reverse. Between two one-shots, only a vap's
    // request displaces one of the resource manager; otherwise the placed one stays. Between two
    // periodic ones the higher priority wins, and equal priorities take turns. A slot that loses
    // outright is dropped, not moved to another time.
    const req_t *N = n->req, *E = e->req;
    bool wins = false;
    if (!N->periodic && E->periodic)
        wins = true;
    else if (!N->periodic && !E->periodic)
        wins = N->kind == IEEE80211_RESMGR_OC_KIND_VAP && E->kind == IEEE80211_RESMGR_OC_KIND_RESMGR;
    else if (N->periodic && E->periodic) {
        if (E->priority < N->priority)
            wins = true;
        else if (E->priority == N->priority) {
            ieee80211_rm_ocs_take_turns(s, sc, n, e, cur);
            return;
        }
    }
    if (wins) {
        link_before(sc, e, n);
        n->req->next_start = n->start;
        drop_overlapping(s, sc, e, n->end);
        *cur = n->end;
    } else {
        ieee80211_rm_ocs_slot_put(s, n);
        *cur = e->end;
    }
}

// Walks the start-ordered list to the first slot that n precedes or falls into. With 100-150 and
// 200-250 placed, n = 150-200 fits between them, 160-210 conflicts with the second and 140-160
// with the first. next_start is written only when a slot is placed, which tells
// ieee80211_rm_ocs_place_request whether its slot got in.
void ieee80211_rm_ocs_insert_slot(sched_t *s, sc_t *sc, slot_t *n, ULONG *cur)
{
    slot_t *p = nullptr;
    for (slot_t *e = sc->slots.head; e; p = e, e = e->next) {
        if (before(n->start, e->start)) {
            if (!p || !before(n->start, p->end)) {
                if (!before(e->start, n->end)) {
                    link_before(sc, e, n);
                    n->req->next_start = n->start;
                    *cur = n->end;
                } else {
                    ieee80211_rm_ocs_resolve_conflict(s, sc, n, e, cur);
                }
            } else {
                ieee80211_rm_ocs_resolve_conflict(s, sc, n, p, cur);
            }
            return;
        }
        if (before(n->start, e->end)) {
            ieee80211_rm_ocs_resolve_conflict(s, sc, n, e, cur);
            return;
        }
    }
    link_before(sc, nullptr, n);
    n->req->next_start = n->start;
    *cur = n->end;
}

// Gives the end of the slot by which each vap with an absence handler has had a slot of its own in
// this window. If the slots of two such vaps end at 130 and 180, the result is 180. If some vap
// gets none, the unchanged one-shot start is returned and nothing is delayed.
ULONG ieee80211_rm_ocs_noa_ready_time(sched_t *s, sc_t *sc)
{
    ULONG handlers = 0, marked = 0;
    for (auto *h = s->noa.head; h; h = h->next) {
        h->mark = 0;
        ++handlers;
    }
    for (slot_t *slot = sc->slots.head; slot; slot = slot->next) {
        if (before(slot->start, sc->window_start) || slot->req->kind != IEEE80211_RESMGR_OC_KIND_VAP || !vap_of(slot))
            continue;
        for (auto *h = s->noa.head; h; h = h->next)
            if (h->vap == vap_of(slot) && !h->mark) {
                h->mark = 1;
                ++marked;
            }
        if (handlers && marked == handlers)
            return slot->end;
    }
    return sc->next_oneshot_start;
}

// A failed lookup reads as 0, so the beacon time in ieee80211_rm_ocs_place_request is then not
// shifted.
ULONG vap_info1(ieee80211vap *vap)
{
    ULONG v1 = 0, v2 = 0;
    return ieee80211_vap_wyn_info_get(vap, 1, &v1, &v2) == 0 ? v1 : 0;
}

int ieee80211_rm_ocs_place_request(sched_t *s, sc_t *sc, req_t *req)
{
    // Idle and started requests become scheduled again with each calculation; stopped and finished
    // ones are skipped without an error.
    if (req->status == IEEE80211_RESMGR_OC_REQ_IDLE || req->status == IEEE80211_RESMGR_OC_REQ_STARTED)
        req->status = IEEE80211_RESMGR_OC_REQ_SCHEDULED;
    else if (req->status != IEEE80211_RESMGR_OC_REQ_SCHEDULED)
        return 0;
    sc->window_start = s->sched_start;
    // The window is set anew for each request and stretched by its duration, so 50000 us ends it
    // 2550000 us after the start. The last request placed leaves the window_end that
    // ieee80211_rm_ocs_find_next reads.
    sc->window_end = s->sched_start + IEEE80211_RESMGR_OC_WINDOW_US + req->duration;
    if (!req->periodic) {
        req->next_start = sc->window_start;
        // Zero means that no one-shot has been placed in this calculation yet;
        // ieee80211_rm_ocs_calc_schedule resets it before the one-shot pass.
        if (sc->next_oneshot_start == 0)
            sc->next_oneshot_start = sc->window_start;
        // A one-shot waits until the vaps with handlers have had their slots, unless it is urgent.
        // The start only ever moves later.
        if (s->noa.head && !req->urgent) {
            const ULONG ready = ieee80211_rm_ocs_noa_ready_time(s, sc);
            if (before(sc->next_oneshot_start, ready))
                sc->next_oneshot_start = ready;
        }
    } else if (req->vap) {
        // A TSF the chip did not answer for is not a time: the next beacon
        // is taken from the run's own reading, the schedule start.
        ULONG tbtt = 0;
        if (!ieee80211_resmgr_vap_next_tbtt_checked(req->vap, &tbtt)) {
            // Widens sched_start to 64 bits through its signed distance from the last good
            // reading: 0x1FFFFFFF0 with a sched_start of 0x10 gives 0x200000010, carrying the wrap
            // into the high half.
            const ULONGLONG at = s->last_tsf64
                                     ? s->last_tsf64 + static_cast<LONG>(s->sched_start - static_cast<ULONG>(s->last_tsf64))
                                     : s->sched_start;
            tbtt = ieee80211_resmgr_vap_next_tbtt_at(req->vap, at);
        }
        // The slot must open early enough for the guard and switch times to pass before the
        // beacon. Two intervals are taken off because the loop adds at least one. With a beacon at
        // 1000000, no shift, 15000 for guard plus switch and an interval of 102400, next_start is
        // 780200 and the slots start at 882600 and 985000.
        req->next_start = tbtt + 1024 * vap_info1(req->vap) - s->guard_time -
                          s->switch_time - 2 * req->interval;
    }
    ULONG cur = sc->window_start;
    ULONG k = 0, seen = req->next_start;
    bool first = true, done = false;
    while (before(cur, sc->window_end) && !done) {
        slot_t *slot = ieee80211_rm_ocs_slot_get(s);
        if (!slot)
            return IEEE80211_E_NOMEM;
        slot->req = req;
        if (req->periodic) {
            // An unchanged next_start means the last slot was not placed, so k grows to reach the
            // following occurrence. From 1000 with interval 100, a slot placed at 1100 makes the
            // next try 1200; if that is lost, k = 2 gives 1300.
            k = !first && req->next_start == seen ? k + 1 : 1;
            seen = req->next_start;
            first = false;
            slot->start = req->next_start + k * req->interval;
            // Without an interval there is one occurrence to place.
            if (!req->interval)
                done = true;
        } else {
            slot->start = sc->next_oneshot_start;
            // Advances even if this slot then loses its conflict, so one-shots are laid end to
            // end: two of 30000 us start at 0 and 30000.
            sc->next_oneshot_start += req->duration;
            done = true;
        }
        slot->end = slot->start + req->duration;
        ieee80211_rm_ocs_insert_slot(s, sc, slot, &cur);
    }
    return 0;
}

// Closes the idle gaps between neighbouring periodic slots of different vaps. Of a gap of 40, the
// earlier slot takes 30 if its vap has a P2P role bit, 10 if only the later one has it, and
// otherwise 20; the later slot starts where the earlier now ends.
void ieee80211_rm_ocs_balance_slots(sc_t *sc)
{
    for (slot_t *a = sc->slots.head; a && a->next; a = a->next) {
        slot_t *b = a->next;
        if (!periodic(a) || !periodic(b) || !vap_of(a) || !vap_of(b) || vap_of(a) == vap_of(b) ||
            a->req->kind != b->req->kind || before(b->start, a->end))
            continue;
        const ULONG g = b->start - a->end;
        ULONG share;
        if (vap_of(a)->vap_ic_flags_ext & VAP_EXT_P2P_ROLES)
            share = g / 4 * 3;
        else if (vap_of(b)->vap_ic_flags_ext & VAP_EXT_P2P_ROLES)
            share = g / 4;
        else
            share = g / 2;
        a->end += share;
        b->start = a->end;
    }
    slot_t *first = sc->slots.head;
    // The first slot has no left neighbour to gain time from, so it is stretched backwards to the
    // length of the same vap's nearest later slot. The last slot is stretched forwards in the same
    // way.
    if (first && periodic(first) && vap_of(first)) {
        for (slot_t *o = first->next; o; o = o->next)
            if (periodic(o) && vap_of(o) == vap_of(first) && o->req->kind == first->req->kind) {
                if (first->end - first->start < o->end - o->start)
                    first->start = first->end - (o->end - o->start);
                break;
            }
    }
    slot_t *last = sc->slots.tail;
    if (last && last != first && periodic(last) && vap_of(last)) {
        for (slot_t *o = last->prev; o; o = o->prev)
            if (periodic(o) && vap_of(o) == vap_of(last) && o->req->kind == last->req->kind) {
                if (last->end - last->start < o->end - o->start)
                    last->end = last->start + (o->end - o->start);
                break;
            }
    }
}

void ieee80211_rm_ocs_merge_slots(sched_t *s, sc_t *sc)
{
    slot_t *a = sc->slots.head;
    while (a && a->next) {
        slot_t *b = a->next;
        if (periodic(a) && periodic(b) && vap_of(a) == vap_of(b) && a->req->kind == b->req->kind) {
            a->end = b->end;
            unlink(sc, b);
            ieee80211_rm_ocs_slot_put(s, b);
            // Stays on the same slot, so a run of several neighbours with one owner collapses into
            // a single slot, gaps included.
            continue;
        }
        // No idle time is left around a one-shot. With 0-50, a one-shot 60-90 and a next slot at
        // 100, the one-shot then ends at 100 and the first slot at 60.
        if (!periodic(a)) {
            if (before(a->end, b->start))
                a->end = b->start;
            if (a->prev && before(a->prev->end, a->start))
                a->prev->end = a->start;
        }
        a = b;
    }
}

// Looks for the pattern own slot, other vap's slot, own slot, and turns it into a repeating
// notice. With v at 0-50, another vap at 50-100 and v again at 100, the absence starts at 50,
// lasts 50 and repeats every 100. Without such a pattern the notice stays cleared and invalid.
void ieee80211_rm_ocs_calc_periodic_noa(sc_t *sc, ieee80211vap *v)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(v);
    if (!rv)
        return;
    rv->rv_noa[0] = {};
    rv->rv_noa_valid[0] = 0;
    int step = 0;
    ULONG p1 = 0, a = 0;
    for (slot_t *slot = sc->slots.head; slot; slot = slot->next) {
        const req_t *r = slot->req;
        if (step == 0) {
            if (r->periodic && r->vap == v && r->priority == 2) {
                p1 = slot->start;
                step = 1;
            }
        } else if (!r->periodic) {
            step = 0;
        } else if (step == 1) {
            if (r->vap != v) {
                a = slot->start;
                step = 2;
            }
        } else if (r->vap == v) {
            if (!slot->prev || r->priority != 2) {
                step = 0;
                continue;
            }
            // The absence ends with the last foreign slot, not with v's next start, so a gap still
            // left between the two is not counted as absence.
            const ULONG b = slot->prev->end;
            rv->rv_noa[0].count = IEEE80211_RESMGR_NOA_COUNT_PERIODIC;
            rv->rv_noa[0].kind = IEEE80211_RESMGR_NOA_KIND_PERIODIC;
            rv->rv_noa[0].start = a;
            rv->rv_noa[0].duration = distance(a, b);
            rv->rv_noa[0].interval = distance(p1, slot->start);
            rv->rv_noa_valid[0] = 1;
            return;
        }
    }
}

// Describes only the first one-shot that takes the radio away from v: one without a vap, of the
// resource manager's kind, or on another frequency. It runs after merging, so the duration
// includes gaps the one-shot has absorbed.
void ieee80211_rm_ocs_calc_oneshot_noa(sc_t *sc, ieee80211vap *v)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(v);
    if (!rv)
        return;
    rv->rv_noa[1] = {};
    rv->rv_noa_valid[1] = 0;
    bool aligned = false;
    const ieee80211_channel *vc = vap_chan(v);
    for (slot_t *slot = sc->slots.head; slot; slot = slot->next) {
        const req_t *r = slot->req;
        if (r->periodic)
            continue;
        const ieee80211_channel *rc = vap_chan(r->vap);
        const bool sameChan = r->vap == v || (rc && vc && rc->chan_freq == vc->chan_freq);
        if (!r->vap || r->kind != IEEE80211_RESMGR_OC_KIND_VAP || !sameChan) {
            rv->rv_noa[1].count = IEEE80211_RESMGR_NOA_COUNT_ONESHOT;
            rv->rv_noa[1].kind = IEEE80211_RESMGR_NOA_KIND_ONESHOT;
            rv->rv_noa[1].start = slot->start;
            rv->rv_noa[1].duration = slot->end - slot->start;
            rv->rv_noa[1].interval = 0;
            rv->rv_noa_valid[1] = 1;
            return;
        }
        if (aligned)
            continue;
        aligned = true;
        ieee80211_resmgr_noa &p = rv->rv_noa[0];
        // A one-shot on v's own channel is no absence, but it moves the periodic notice forward by
        // whole intervals. A start of 50 with interval 100 and a slot end of 320 becomes 250. The
        // interval test also guards the division.
        if (p.start && p.interval && before(p.start, slot->end))
            p.start += (slot->end - p.start) / p.interval * p.interval;
    }
}

} // namespace

int ieee80211_rm_ocs_calc_schedule(ieee80211_resmgr_oc_sched *s, int index)
{
    if (!s || index < 0 || index > 1)
        return IEEE80211_E_INVAL;
    if (OS_SYNC_LOCK(&s->lock, __func__, __LINE__) != OS_LOCK_HELD)
        return IEEE80211_E_INVAL;
    if (!s->presence[0].head && !s->presence[1].head && !s->oneshot.head) {
        OS_SYNC_UNLOCK(&s->lock);
        return IEEE80211_E_INVAL;
    }
    sc_t *sc = &s->sched[index];
    ieee80211_rm_ocs_flush_schedule(s, sc);
    ieee80211_rm_ocs_flush_groups(s, sc);
    int rc = 0;
    // Only the head of each presence list gets slots; the first list is placed before the second,
    // whose slots then contend with it.
    for (int i = 0; i < 2 && rc == 0; ++i)
        if (req_t *r = s->presence[i].head)
            rc = ieee80211_rm_ocs_place_request(s, sc, r);
    if (rc == 0) {
        // The order matters. Balancing and the periodic notices need the plain periodic pattern,
        // which one-shots would interrupt; the one-shot notices need the final lengths that
        // merging gives.
        ieee80211_rm_ocs_balance_slots(sc);
        for (auto *h = s->noa.head; h; h = h->next)
            ieee80211_rm_ocs_calc_periodic_noa(sc, h->vap);
        sc->next_oneshot_start = 0;
        for (req_t *r = s->oneshot.head; r && rc == 0; r = r->next)
            rc = ieee80211_rm_ocs_place_request(s, sc, r);
    }
    if (rc == 0) {
        ieee80211_rm_ocs_merge_slots(s, sc);
        for (auto *h = s->noa.head; h; h = h->next)
            ieee80211_rm_ocs_calc_oneshot_noa(sc, h->vap);
    }
    ieee80211_rm_ocs_flush_groups(s, sc);
    // Decided while the lock is still held, since the handler list may change once it is released.
    const bool deliver = rc == 0 && s->noa.head;
    OS_SYNC_UNLOCK(&s->lock);
    // Handlers run with the lock let go: one may register or unregister.
    if (deliver)
        ieee80211_rm_ocs_deliver_noa(s);
    return rc;
}

int ieee80211_rm_ocs_get_next_tsftimer(ieee80211_resmgr_oc_sched *s, ULONG *nextTsf,
                                       ieee80211_resmgr_oc_sched_req **current, int purge)
{
    if (!s || !nextTsf || !current) {
        DbgPrint("%s : Off-channel scheduler does not exist!\n", __func__);
        return IEEE80211_E_INVAL;
    }
    // A return of 0 does not promise a time: with nothing ahead, *nextTsf keeps the caller's
    // value.
    ieee80211_rm_ocs_find_next(s, nextTsf, current, purge);
    return 0;
}

// Finds the first slot not yet over at last_tsf, which the caller must have brought up to date.
// With slots 100-200 and 250-300, a time of 220 gives 250 and no current request; 260 gives 300
// and that slot's request.
bool ieee80211_rm_ocs_find_next(ieee80211_resmgr_oc_sched *s, ULONG *nextTsf, ieee80211_resmgr_oc_sched_req **current,
                                int purge)
{
    bool have = false;
    const ULONG now = s->last_tsf;
    sc_t *sc = &s->sched[s->active];
    *current = nullptr;
    slot_t *found = nullptr;
    for (slot_t *slot = sc->slots.head; slot;) {
        slot_t *next = slot->next;
        const req_t *r = slot->req;
        // The slot of a stopped or finished one-shot stays linked but counts as free time, so the
        // search moves on to the slot behind it.
        if (!r->periodic &&
            (r->status == IEEE80211_RESMGR_OC_REQ_STOPPED || r->status == IEEE80211_RESMGR_OC_REQ_FINISHED)) {
            slot = next;
            continue;
        }
        if (before(now, slot->start)) {
            *nextTsf = slot->start;
            have = true;
            found = slot;
            break;
        }
        if (before(now, slot->end)) {
            *nextTsf = slot->end;
            have = true;
            *current = slot->req;
            found = slot;
            break;
        }
        // Only periodic slots that have passed are purged; one-shot slots stay until the schedule
        // is flushed.
        if (purge && r->periodic) {
            unlink(sc, slot);
            ieee80211_rm_ocs_slot_put(s, slot);
        }
        slot = next;
    }
    if (!found || found == sc->slots.tail) {
        // Set already when the last slot is reached, so a new schedule can be calculated before
        // this one runs out. With no slot left, the end of the window serves as the next timer.
        s->recalc = 1;
        if (!found && before(now, sc->window_end)) {
            *nextTsf = sc->window_end;
            have = true;
        }
    }
    return have;
}

int ieee80211_rm_ocs_req_is_current(ieee80211_resmgr_oc_sched *s, ieee80211_resmgr_oc_sched_req *req)
{
    if (!s || !s->sched[s->active].slots.head)
        return 0;
    ULONG next = s->last_tsf;
    ieee80211_resmgr_oc_sched_req *cur = nullptr;
    // Asks without purging, so no slot is removed, though recalc may still be set. A null req
    // matches when no slot is running.
    if (ieee80211_rm_ocs_get_next_tsftimer(s, &next, &cur, 0) != 0)
        return 0;
    return cur == req ? 1 : 0;
}
