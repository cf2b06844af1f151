// The group owner's presence schedule.
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

// Setup and unpause travel through the message queue and run later in
// ieee80211_p2p_go_schedule_mesg_handler. A pause has no message, since it takes effect at once
// under the lock.
enum : USHORT {
    MSG_UNPAUSE = 1,
    MSG_SETUP = 2,
};
// Fits the largest setup message: 4 requests of 24 bytes are 96. Raising P2P_GO_SCHED_MAX_REQS or
// P2P_GO_SCHED_REQ_WIRE means raising this as well.
constexpr ULONG SCHED_MESG_LEN = 96;
constexpr ULONG SCHED_MESG_COUNT = 2;

// Signed distance from b to a on the wrapping 32-bit TSF: sdiff(5, 0xFFFFFFFB) is 10, so 5 counts
// as the later time. The order holds only while the two times lie less than 2^31 apart.
LONG sdiff(ULONG a, ULONG b) { return static_cast<LONG>(a - b); }

// The lock is an event; a wait that runs out is reported and waited again,
// never passed without the lock.
void sched_lock(ieee80211_p2p_go_schedule *s)
{
    while (OS_SYNC_LOCK(&s->lock, __func__, __LINE__) != OS_LOCK_HELD) {
    }
}

void sched_unlock(ieee80211_p2p_go_schedule *s) { OS_SYNC_UNLOCK(&s->lock); }

// False when the chip's TSF could not be read: the schedule then keeps
// its state and timer until a read or an expiry gives a time.
bool current_tsf(ieee80211_p2p_go_schedule *s, ULONG *tsf) { return s->ic && ieee80211_get_tsf32_checked(s->ic, tsf); }

// Needs the lock held. Clearing armed also makes my_tsftimer_timeout ignore an expiry that was
// already on its way when the timer was stopped.
void ieee80211_p2p_go_schedule_stop_timer(ieee80211_p2p_go_schedule *s)
{
    if (s->armed)
        ieee80211_tsftimer_stop(s->timer);
    s->armed = 0;
}

// Called with the lock held; returns with it held. A change that comes
// while a notification runs is kept, and reported when that one returns.
void notify(ieee80211_p2p_go_schedule *s, ULONG state, ULONG one_shot, bool forced)
{
    // The state is stored even with nobody to tell, so a handler registered later is compared
    // against the current state. A forced call goes on even when nothing changed.
    if ((!s->handler || state == s->state) && !forced) {
        s->state = state;
        return;
    }
    s->state = state;
    // Another call is inside the handler with the lock dropped. Leaving the change here for that
    // call's loop keeps handler calls from overlapping.
    if (s->notifying) {
        s->renotify = 1;
        s->renotify_one_shot = one_shot;
        return;
    }
    if (!s->handler)
        return;
    s->notifying = 1;
    ULONG present = state, shot = one_shot;
    for (;;) {
        // Handler and context are copied as a pair under the lock, because either may be replaced
        // once it is dropped.
        ieee80211_p2p_go_schedule_event h = s->handler;
        PVOID ctx = s->handler_ctx;
        s->renotify = 0;
        // The handler runs unlocked so that it can call back into the schedule. After notify
        // returns, callers must therefore expect other fields, such as paused, to have changed.
        sched_unlock(s);
        h(s, &present, ctx, shot);
        sched_lock(s);
        // Another round is due only if the state differs from what the handler last heard:
        // present, absent and present again during one call needs no second report.
        if (!s->renotify || !s->handler || s->state == present)
            break;
        present = s->state;
        shot = s->renotify_one_shot;
    }
    s->renotify = 0;
    s->notifying = 0;
}

// Arms from TSF t; returns whether the state stayed as it was.
bool ieee80211_p2p_go_schedule_arm(ieee80211_p2p_go_schedule *s, ULONG t, ULONG *one_shot_out)
{
    // Read before notify overwrites s->state; deferred_unpause relies on the comparison with this
    // value.
    const ULONG before = s->state;
    ULONG state = P2P_GO_SCHED_PRESENT, at = 0;
    int winner = -1;
    if (!ieee80211_p2p_go_schedule_compute(s, t, &state, &at, &winner)) {
        // Nothing changes within the look-ahead (absences that cover one
        // another for ever, or none left): the set is dropped and the
        // owner counts as present, so nobody waits paused for good.
        ieee80211_p2p_go_schedule_stop_timer(s);
        s->count = 0;
        *one_shot_out = 0;
        notify(s, P2P_GO_SCHED_PRESENT, 0, false);
        return before == P2P_GO_SCHED_PRESENT;
    }
    bool need = !s->armed;
    // A timer already set for the same moment is left running. One set for another moment is
    // stopped before the handler is told, so the old expiry cannot act in between.
    if (s->armed && s->armed_at != at) {
        ieee80211_p2p_go_schedule_stop_timer(s);
        need = true;
    }
    // The flag marks an absence that will not repeat: the deciding request is of type 0 with a
    // count of 1. Here winner indexes reqs directly, not the sorted order.
    const ULONG one_shot = state == P2P_GO_SCHED_ABSENT && winner >= 0 && s->reqs[winner].type == 0 &&
                                   s->reqs[winner].count == 1
                               ? 1
                               : 0;
    *one_shot_out = one_shot;
    notify(s, state, one_shot, false);
    // paused is read again because notify may have dropped the lock, and a pause that came
    // meanwhile must not find the timer started behind it.
    if (!s->paused && need) {
        if (ieee80211_tsftimer_start(s->timer, at) == 0) {
            s->armed = 1;
            s->armed_at = at;
        } else {
            s->armed = 0;
        }
    }
    return state == before;
}

// Runs from the message queue. While paused the new set is only stored and sorted;
// deferred_unpause evaluates it later. A count of zero clears the schedule and returns the owner
// to present.
void deferred_schedule_setup(ieee80211_p2p_go_schedule *s, ULONG count, const UCHAR *data)
{
    if (count > P2P_GO_SCHED_MAX_REQS)
        count = P2P_GO_SCHED_MAX_REQS;
    sched_lock(s);
    s->count = count;
    // Records lie 24 bytes apart in the message but only the 20 bytes of the structure are copied,
    // so the stride and the copy size must stay separate.
    for (ULONG i = 0; i < count; ++i)
        std::memcpy(&s->reqs[i], data + i * P2P_GO_SCHED_REQ_WIRE, sizeof s->reqs[i]);
    ieee80211_p2p_go_schedule_sort(s);
    if (!s->paused) {
        if (count == 0) {
            ieee80211_p2p_go_schedule_stop_timer(s);
            s->count = 0;
            notify(s, P2P_GO_SCHED_PRESENT, 0, false);
        } else {
            ULONG one_shot = 0, now = 0;
            if (current_tsf(s, &now))
                ieee80211_p2p_go_schedule_arm(s, now, &one_shot);
        }
    }
    sched_unlock(s);
}

// The handler hears the state after an unpause even if it is the same as before: arm reports a
// change itself, and when it returns true the forced notify repeats the unchanged state.
void deferred_unpause(ieee80211_p2p_go_schedule *s)
{
    sched_lock(s);
    if (s->paused) {
        s->paused = 0;
        ULONG one_shot = 0, now = 0;
        if (current_tsf(s, &now) && ieee80211_p2p_go_schedule_arm(s, now, &one_shot))
            notify(s, s->state, one_shot, true);
    }
    sched_unlock(s);
}

void my_tsftimer_timeout(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG tsf)
{
    auto *s = static_cast<ieee80211_p2p_go_schedule *>(ctx);
    sched_lock(s);
    // armed is cleared first since the timer has now run out; arm then sees that it has to start
    // it again. If armed is already 0, the timer was stopped and this expiry is stale.
    if (s->armed) {
        s->armed = 0;
        if (!s->paused) {
            ULONG one_shot = 0;
            ieee80211_p2p_go_schedule_arm(s, tsf, &one_shot);
        }
    }
    sched_unlock(s);
}

// Evaluates the schedule again at the TSF handed in. Unlike the expiry, it leaves armed alone, so
// arm restarts a running timer only if the moment of the next change has moved.
void my_tsftimer_resync(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG tsf)
{
    auto *s = static_cast<ieee80211_p2p_go_schedule *>(ctx);
    sched_lock(s);
    if (!s->paused) {
        ULONG one_shot = 0;
        ieee80211_p2p_go_schedule_arm(s, tsf, &one_shot);
    }
    sched_unlock(s);
}

} // namespace

// ---- Evaluation --------------------------------------------------------------------------------------
void ieee80211_p2p_go_schedule_sort(ieee80211_p2p_go_schedule *s)
{
    // Selection sort of indexes by falling priority number; reqs itself stays in place. Priorities
    // 1, 3, 2 give sorted = 1, 2, 0.
    for (ULONG i = 0; i < s->count; ++i)
        s->sorted[i] = i;
    for (ULONG i = 0; i < s->count; ++i) {
        ULONG best = i;
        for (ULONG j = i + 1; j < s->count; ++j)
            if (s->reqs[s->sorted[j]].priority > s->reqs[s->sorted[best]].priority)
                best = j;
        const ULONG t = s->sorted[i];
        s->sorted[i] = s->sorted[best];
        s->sorted[best] = t;
    }
}

void ieee80211_p2p_go_schedule_req_eval(ieee80211_p2p_go_schedule_req *r, ULONG t,
                                        ieee80211_p2p_go_schedule_scratch *out)
{
    out->evaluated = 1;
    out->finished = 0;
    out->in_window = 0;
    // Before the first window the next moment of interest is the start itself.
    if (sdiff(t, r->start) < 0) {
        out->next_time = r->start;
        return;
    }
    const ULONG elapsed = t - r->start; // below 2^31 here
    if (r->count == 1)
        r->interval = r->duration;
    // Without an interval the windows cannot repeat: a single window.
    const bool single = r->count == 1 || r->interval == 0;
    const ULONG interval = single ? r->duration : r->interval;
    // A single window of zero length has nothing to cover, and going on would divide by zero
    // below.
    if (interval == 0) {
        out->finished = 1;
        out->next_time = t;
        return;
    }
    if (single || r->count != P2P_GO_SCHED_ENDLESS) {
        // The end in 64 bits: count x interval may pass 32 bits.
        const ULONGLONG total = single ? interval : static_cast<ULONGLONG>(r->count) * interval;
        // A count of 0 gives a total of 0, so such a request is finished as soon as its start is
        // reached.
        if (elapsed >= total) {
            out->finished = 1;
            out->next_time = t;
            return;
        }
    }
    // p is the start of the current period. With start 1000, duration 20, interval 100, count 3
    // and t 1130, elapsed is 130 and p is 1100; the window ended at 1120, so next_time is 1200.
    const ULONG p = (elapsed / interval) * interval + r->start;
    if (sdiff(t, p + r->duration) < 0) {
        out->in_window = 1;
        out->next_time = p + r->duration;
    } else {
        out->next_time = p + interval;
    }
}

void ieee80211_p2p_go_schedule_eval(ieee80211_p2p_go_schedule *s, ULONG t, int *winner, int *earliest)
{
    std::memset(s->scratch, 0, sizeof s->scratch);
    *winner = -1;
    *earliest = -1;
    // Walks from the last sorted position, so the request with the smallest priority number is
    // asked first and the first open window wins. The positions below the winner stay unevaluated,
    // which their zeroed scratch records show to compute.
    for (int pos = static_cast<int>(s->count) - 1; pos >= 0; --pos) {
        ieee80211_p2p_go_schedule_scratch &sc = s->scratch[pos];
        ieee80211_p2p_go_schedule_req_eval(&s->reqs[s->sorted[pos]], t, &sc);
        if (sc.finished)
            continue;
        if (*earliest < 0 || sdiff(sc.next_time, s->scratch[*earliest].next_time) < 0)
            *earliest = pos;
        if (sc.in_window) {
            *winner = pos;
            break;
        }
    }
}

// Steps from one window edge to the next until the state differs from the one at t0. An endless
// absence with start 1000, duration 20 and interval 100 gives absent with a change at 1020 for t0
// 1005, and present with a change at 1100 for t0 1020. It overwrites s->scratch, so the lock must
// be held.
int ieee80211_p2p_go_schedule_compute(ieee80211_p2p_go_schedule *s, ULONG t0, ULONG *state, ULONG *change_at,
                                      int *winner_index)
{
    *state = P2P_GO_SCHED_PRESENT;
    *winner_index = -1;
    if (s->count == 0)
        return 0;
    int winner, earliest;
    ieee80211_p2p_go_schedule_eval(s, t0, &winner, &earliest);
    if (winner < 0) {
        if (earliest < 0)
            return 0;
    } else {
        const ieee80211_p2p_go_schedule_req &w = s->reqs[s->sorted[winner]];
        *state = w.type == 1 ? P2P_GO_SCHED_PRESENT : P2P_GO_SCHED_ABSENT;
        *winner_index = static_cast<int>(s->sorted[winner]);
    }
    const ULONG st0 = *state;
    // Positions below the winner cannot override it while its window is open, so only its own end
    // and the edges of the requests after it matter.
    int from = winner < 0 ? 0 : winner;
    for (int step = 0; step < P2P_GO_SCHED_LOOKAHEAD; ++step) {
        int pick = -1;
        for (int pos = from; pos < static_cast<int>(s->count); ++pos) {
            const ieee80211_p2p_go_schedule_scratch &sc = s->scratch[pos];
            if (!sc.evaluated || sc.finished)
                continue;
            // On equal times the later position is taken, which is the one with precedence.
            if (pick < 0 || sdiff(sc.next_time, s->scratch[pick].next_time) <= 0)
                pick = pos;
        }
        if (pick < 0)
            return 0;
        const ULONG t = s->scratch[pick].next_time;
        int w2, e2;
        ieee80211_p2p_go_schedule_eval(s, t, &w2, &e2);
        if (w2 < 0) {
            // With no window open the owner counts as present, so the end of an absence is a
            // change, while the end of a presence window is not and the search goes on.
            if (st0 == P2P_GO_SCHED_ABSENT) {
                *change_at = t;
                return 1;
            }
            if (e2 < 0)
                return 0;
            from = 0;
            continue;
        }
        const ULONG type = s->reqs[s->sorted[w2]].type == 1 ? P2P_GO_SCHED_PRESENT : P2P_GO_SCHED_ABSENT;
        if (type != st0) {
            *change_at = t;
            return 1;
        }
        from = w2;
    }
    return 0;
}

// ---- Object ------------------------------------------------------------------------------------------
ieee80211_p2p_go_schedule *ieee80211_p2p_go_schedule_create(PVOID os, ieee80211vap *vap)
{
    if (!vap || !vap->vap_ic)
        return nullptr;
    auto *s = static_cast<ieee80211_p2p_go_schedule *>(OS_MEM_ALLOC(os, sizeof(ieee80211_p2p_go_schedule), 0));
    if (!s)
        return nullptr;
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->os = os;
    s->vap = vap;
    s->ic = vap->vap_ic;
    OS_SYNC_INIT(&s->lock);
    s->state = P2P_GO_SCHED_PRESENT;
    // The failure paths undo what was made so far in reverse order, so a caller gets either a
    // complete object or null.
    if (OS_MESGQ_INIT(os, &s->mq, SCHED_MESG_LEN, SCHED_MESG_COUNT, ieee80211_p2p_go_schedule_mesg_handler, s, 0, 0) !=
        STATUS_SUCCESS) {
        OS_MEM_FREE(s);
        return nullptr;
    }
    s->timer = s->ic->ic_tsftimer_mgr ? ieee80211_tsftimer_alloc(s->ic->ic_tsftimer_mgr, 0, my_tsftimer_timeout, s,
                                                                 nullptr, my_tsftimer_resync)
                                      : nullptr;
    if (!s->timer) {
        OS_MESGQ_DESTROY(&s->mq);
        OS_MEM_FREE(s);
        return nullptr;
    }
    return s;
}

int ieee80211_p2p_go_schedule_delete(ieee80211_p2p_go_schedule *s)
{
    if (!s)
        return 0;
    // The queue's handler arms the timer: it goes first.
    OS_MESGQ_DESTROY(&s->mq);
    ieee80211_tsftimer_free(s->timer, 1);
    OS_MEM_FREE(s);
    return 0;
}

int ieee80211_p2p_go_schedule_setup(ieee80211_p2p_go_schedule *s, ULONG count,
                                    const ieee80211_p2p_go_schedule_req *reqs)
{
    // A count of zero with null requests is valid and clears the schedule.
    if (count > P2P_GO_SCHED_MAX_REQS || (count && !reqs))
        return IEEE80211_E_INVAL;
    UCHAR data[P2P_GO_SCHED_MAX_REQS * P2P_GO_SCHED_REQ_WIRE] = {};
    for (ULONG i = 0; i < count; ++i)
        std::memcpy(data + i * P2P_GO_SCHED_REQ_WIRE, &reqs[i], sizeof reqs[i]);
    // Success means only that the message was queued; the handler applies it later.
    if (OS_MESGQ_SEND(&s->mq, MSG_SETUP, static_cast<USHORT>(count * P2P_GO_SCHED_REQ_WIRE), count ? data : nullptr) !=
        STATUS_SUCCESS) {
        wyn_dprintf("%s: message queue send failed\n", __func__);
        return IEEE80211_E_NOMEM;
    }
    return 0;
}

int ieee80211_p2p_go_schedule_unpause(ieee80211_p2p_go_schedule *s)
{
    if (OS_MESGQ_SEND(&s->mq, MSG_UNPAUSE, 0, nullptr) != STATUS_SUCCESS) {
        wyn_dprintf("%s: message queue send failed\n", __func__);
        return IEEE80211_E_NOMEM;
    }
    return 0;
}

// Stops the timer but keeps the requests and the last reported state, and tells the handler
// nothing.
int ieee80211_p2p_go_schedule_pause(ieee80211_p2p_go_schedule *s)
{
    sched_lock(s);
    if (!s->paused) {
        s->paused = 1;
        ieee80211_p2p_go_schedule_stop_timer(s);
    }
    sched_unlock(s);
    return 0;
}

// The new handler is not called here. It first hears of the state at the next change or after an
// unpause.
int ieee80211_p2p_go_schedule_register_event_handler(ieee80211_p2p_go_schedule *s,
                                                     ieee80211_p2p_go_schedule_event handler, PVOID ctx)
{
    sched_lock(s);
    s->handler = handler;
    s->handler_ctx = ctx;
    sched_unlock(s);
    return 0;
}

int ieee80211_p2p_go_schedule_unregister_event_handler(ieee80211_p2p_go_schedule *s)
{
    // Clearing the handler also ends the repeat loop in notify, which checks it after each call.
    sched_lock(s);
    s->handler = nullptr;
    s->handler_ctx = nullptr;
    sched_unlock(s);
    return 0;
}

// Setup messages carry no count of their own; it follows from the length, so 48 bytes mean 2
// requests. Other types are ignored.
void ieee80211_p2p_go_schedule_mesg_handler(PVOID ctx, USHORT type, USHORT len, PVOID data)
{
    auto *s = static_cast<ieee80211_p2p_go_schedule *>(ctx);
    if (type == MSG_UNPAUSE)
        deferred_unpause(s);
    else if (type == MSG_SETUP)
        deferred_schedule_setup(s, len / P2P_GO_SCHED_REQ_WIRE, static_cast<const UCHAR *>(data));
}
