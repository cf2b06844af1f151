// The off-channel scheduler: request queues, the run on the TSF timer, the
// per-vap requests and the absence handlers of Wi-Fi Direct group owners.
#include <cstring>
#include "umac/ieee80211.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_vap_info.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/resmgr/ieee80211_resmgr_oc_list.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace {

using sched_t = ieee80211_resmgr_oc_sched;
using req_t = ieee80211_resmgr_oc_sched_req;
using rv_t = ieee80211_resmgr_vap_priv;

// A setting nothing changes at run time.
constexpr bool OC_SCHEDULER_ENABLED = true;
// These two give the presence request its first shape: 12 ms on the channel in each 102 ms. The
// period is only a starting value, because the busy case of ieee80211_resmgr_oc_vap_requests
// replaces it with the vap's beacon interval.
constexpr ULONG PRESENCE_BASE_MS = 12;
constexpr ULONG PRESENCE_INTERVAL_MS = 102;
// In microseconds. A beacon time nearer than this is passed over for the one after it.
constexpr ULONG NEXT_TBTT_MARGIN_US = 5000;
constexpr ULONG VAP_FLAG_ABSENCE_NOTICE = 0x8000;
constexpr ULONG OFFCHAN_NOA_EXTRA_MS = 20;
// How many failed runs in a row may re-arm the timer: failures 1 to 8 do, the ninth does not, and
// one good read starts the count again.
constexpr ULONG OC_TSF_READ_RETRIES = 8;

// The result must be checked: on false the lock is not held, so the caller must neither touch the
// queues nor call unlock.
bool lock(sched_t *s) { return OS_SYNC_LOCK(&s->lock, __func__, __LINE__) == OS_LOCK_HELD; }
void unlock(sched_t *s) { OS_SYNC_UNLOCK(&s->lock); }

// The any-channel placeholder counts as no channel at all, just like null.
bool real_chan(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }
// The channel the resource manager has set for the vap wins over its BSS channel, which serves
// only while the former is unset or the placeholder. Null means the vap has no usable channel yet.
ieee80211_channel *vap_chan(ieee80211vap *vap)
{
    rv_t *rv = vap ? ieee80211_resmgr_vap_priv_of(vap) : nullptr;
    if (rv && real_chan(rv->rv_chan))
        return rv->rv_chan;
    return vap && real_chan(vap->vap_bsschan) ? vap->vap_bsschan : nullptr;
}
// Compares frequencies rather than pointers, so two channel records on one frequency count as the
// same channel. Null and the placeholder match nothing, not even themselves.
bool same_freq(const ieee80211_channel *a, const ieee80211_channel *b)
{
    return real_chan(a) && real_chan(b) && a->chan_freq == b->chan_freq;
}

// The lock must be held, since the list can change as soon as it is let go.
ieee80211_resmgr_oc_noa_handler *find_handler(sched_t *s, ieee80211vap *vap)
{
    for (auto *h = s->noa.head; h; h = h->next)
        if (h->vap == vap)
            return h;
    return nullptr;
}

// Takes a request off whichever list it is on, found through its back pointer; a request on no
// list is left alone, so callers need not test first. The lock must be held.
void list_remove(sched_t *s, req_t *req)
{
    ieee80211_resmgr_oc_req_list *l = req->list;
    if (!l)
        return;
    ieee80211_rm_ocs_q_remove(l, req);
    req->list = nullptr;
    // An emptied presence list gives up its channel, so that the next vap to need a list can claim
    // it for another one.
    for (int i = 0; i < 2; ++i)
        if (l == &s->presence[i] && !l->head)
            s->list_chan[i] = nullptr;
}

// The request must be on no list: inserting overwrites its links. The back pointer set here is
// what list_remove later relies on.
void list_add(ieee80211_resmgr_oc_req_list *l, req_t *req, bool head)
{
    if (head)
        ieee80211_rm_ocs_q_prepend(l, req);
    else
        ieee80211_rm_ocs_q_append(l, req);
    req->list = l;
}

// Absence handlers are called with the lock let go (a handler may register
// or unregister): one record at a time is picked under the lock, marked
// for this round, and called once the lock is released.
typedef bool (*noa_pick_fn)(sched_t *s, ieee80211_resmgr_oc_noa_handler *h, ieee80211_resmgr_noa out[2],
                            ULONG *count, PVOID ctx);

// Calls the handlers that pick accepts and returns 1 if at least one was called, else 0. A record
// is stamped with the round number before pick sees it, so a refused record is not offered again
// in this round either.
int deliver_round(sched_t *s, noa_pick_fn pick, PVOID ctx)
{
    if (!lock(s))
        return 0;
    const ULONG round = ++s->noa_round;
    unlock(s);
    int called = 0;
    for (;;) {
        ieee80211_resmgr_noa notices[2] = {};
        ULONG count = 0;
        ieee80211_resmgr_noa_event_handler fn = nullptr;
        PVOID arg = nullptr;
        if (!lock(s))
            return called;
        // The search starts from the head each time, because the list may have changed while the
        // lock was let go and a remembered position could point to a freed record. The stamps keep
        // those already handled from being picked twice.
        ieee80211_resmgr_oc_noa_handler *h = s->noa.head;
        bool take = false;
        for (; h; h = h->next) {
            if (h->delivered == round)
                continue;
            h->delivered = round;
            if (pick(s, h, notices, &count, ctx)) {
                // The function and its argument are copied out because the record may be
                // unregistered and freed once the lock is released.
                fn = h->fn;
                arg = h->arg;
                take = true;
                break;
            }
        }
        unlock(s);
        if (!take)
            return called;
        // With no notices the handler gets a null pointer and a count of 0, which is how a
        // withdrawal reaches it.
        fn(arg, count ? notices : nullptr, count);
        called = 1;
    }
}

// Accepts each handler with a count of 0, so that all of them withdraw what they announced.
bool pick_withdraw(sched_t *, ieee80211_resmgr_oc_noa_handler *, ieee80211_resmgr_noa *, ULONG *count, PVOID)
{
    *count = 0;
    return true;
}

// Packs the valid notices of the vap to the front: if only rv_noa[1] is valid it lands in out[0]
// and the count is 1. With none valid the handler is still called, with a count of 0, so that an
// earlier notice is withdrawn.
bool pick_calculated(sched_t *, ieee80211_resmgr_oc_noa_handler *h, ieee80211_resmgr_noa out[2], ULONG *count, PVOID)
{
    rv_t *rv = ieee80211_resmgr_vap_priv_of(h->vap);
    *count = 0;
    if (rv)
        for (int i = 0; i < 2; ++i)
            if (rv->rv_noa_valid[i])
                out[(*count)++] = rv->rv_noa[i];
    return true;
}

// One notice shared by all handlers of the round; n tells whether to announce it (not zero) or to
// withdraw (zero).
struct offchan_noa_ctx {
    ieee80211_resmgr_noa notice;
    ULONG n;
};

// Only an active vap that carries the absence-notice flag is told of an off-channel visit; for the
// others pick returns false and their handler is not called.
bool pick_offchan(sched_t *, ieee80211_resmgr_oc_noa_handler *h, ieee80211_resmgr_noa out[2], ULONG *count, PVOID ctx)
{
    auto *c = static_cast<offchan_noa_ctx *>(ctx);
    rv_t *rv = ieee80211_resmgr_vap_priv_of(h->vap);
    if (!(h->vap->vap_flags & VAP_FLAG_ABSENCE_NOTICE) || !rv ||
        ieee80211_resmgr_vap_state(rv) != IEEE80211_RESMGR_VAP_ACTIVE)
        return false;
    out[0] = c->notice;
    *count = c->n ? 1 : 0;
    return true;
}

// The STOPPED flush: everything back to the pools and off the lists.
void flush_all(sched_t *s)
{
    for (auto &sc : s->sched) {
        ieee80211_rm_ocs_flush_schedule(s, &sc);
        ieee80211_rm_ocs_flush_groups(s, &sc);
    }
    ieee80211_resmgr_oc_req_list *lists[] = {&s->presence[0], &s->presence[1], &s->oneshot, &s->other};
    for (auto *l : lists)
        while (req_t *r = l->head) {
            // Removing moves the list's head on, which is what ends this loop. It also frees the
            // channel of a presence list once that list is empty.
            list_remove(s, r);
            r->status = IEEE80211_RESMGR_OC_REQ_STOPPED;
        }
    // The resource manager's own request may be on no list at this moment, so its status is set
    // apart from the loop above.
    if (s->rm->rm_oc_req)
        s->rm->rm_oc_req->status = IEEE80211_RESMGR_OC_REQ_STOPPED;
    s->cur_req = nullptr;
    s->active = 0;
    s->next_req_id = 1;
}

// Hands the event to the resource manager's state machine with an empty record, so the timer
// callbacks do not run the scheduler themselves.
void post(ieee80211_resmgr *rm, USHORT event)
{
    ieee80211_resmgr_sm_event rec{};
    ieee80211_resmgr_sm_dispatch(rm, event, &rec);
}

// Undoes the creation, whole or partial: each member is tested, so it also serves when a pool or
// the own request could not be allocated. Requests of vaps are not freed here;
// ieee80211_resmgr_oc_vdetach frees them, and does so even when the scheduler is already gone.
void release(ieee80211_resmgr *rm, sched_t *s)
{
    // The timer goes first, because its callbacks are given s as their argument and s is freed
    // below.
    if (s->tsf_timer) {
        ieee80211_tsftimer_stop(s->tsf_timer);
        ieee80211_tsftimer_free(s->tsf_timer, 1);
    }
    while (auto *h = s->noa.head) {
        ieee80211_rm_ocs_q_remove(&s->noa, h);
        OS_MEM_FREE(h);
    }
    // Slots and groups are parts of these two blocks, so their queues need no walk before the
    // memory goes.
    if (s->slot_pool)
        OS_MEM_FREE(s->slot_pool);
    if (s->group_pool)
        OS_MEM_FREE(s->group_pool);
    if (rm->rm_oc_req) {
        OS_MEM_FREE(rm->rm_oc_req);
        rm->rm_oc_req = nullptr;
    }
    OS_MEM_FREE(s);
    rm->rm_oc_sched = nullptr;
}

} // namespace

// ---- Pools ------------------------------------------------------------------------------------------------------
ieee80211_resmgr_oc_slot *ieee80211_rm_ocs_slot_get(ieee80211_resmgr_oc_sched *s)
{
    // An empty pool gives null, so callers must be ready to go without a slot. The slot comes back
    // linked to nothing, with its times and request cleared.
    ieee80211_resmgr_oc_slot *slot = s->slot_free.head;
    if (!slot)
        return nullptr;
    ieee80211_rm_ocs_q_remove(&s->slot_free, slot);
    --s->slot_free.count;
    if (++s->slots_in_use > s->slots_high_water)
        s->slots_high_water = s->slots_in_use;
    slot->start = slot->end = 0;
    slot->req = nullptr;
    return slot;
}

// The slot must already be off its queue: appending overwrites its links, and the old queue would
// then run on into the free list.
void ieee80211_rm_ocs_slot_put(ieee80211_resmgr_oc_sched *s, ieee80211_resmgr_oc_slot *slot)
{
    ieee80211_rm_ocs_q_append(&s->slot_free, slot);
    ++s->slot_free.count;
    --s->slots_in_use;
}

void ieee80211_rm_ocs_flush_schedule(ieee80211_resmgr_oc_sched *s, ieee80211_resmgr_oc_schedule *sc)
{
    while (ieee80211_resmgr_oc_slot *slot = sc->slots.head) {
        ieee80211_rm_ocs_q_remove(&sc->slots, slot);
        ieee80211_rm_ocs_slot_put(s, slot);
    }
    // The count is not kept in step while the loop empties the queue; it is set right once at the
    // end.
    sc->slots.count = 0;
}

void ieee80211_rm_ocs_flush_groups(ieee80211_resmgr_oc_sched *s, ieee80211_resmgr_oc_schedule *sc)
{
    while (ieee80211_resmgr_oc_group *g = sc->groups.head) {
        // Parked slots go back to the pool before their group does. Otherwise a group taken again
        // from the free list would still hold slots of the old schedule.
        while (ieee80211_resmgr_oc_slot *slot = g->parked.head) {
            ieee80211_rm_ocs_q_remove(&g->parked, slot);
            ieee80211_rm_ocs_slot_put(s, slot);
        }
        g->parked.count = 0;
        g->req = nullptr;
        ieee80211_rm_ocs_q_remove(&sc->groups, g);
        ieee80211_rm_ocs_q_append(&s->group_free, g);
    }
    // Cleared with the groups, so that nothing of the old set is carried into the next one.
    sc->turn = nullptr;
}

// Null for a request without a vap, such as the resource manager's own one.
ieee80211_resmgr_vap_priv *ieee80211_rm_ocs_req_rv(const ieee80211_resmgr_oc_sched_req *req)
{
    return req && req->vap ? ieee80211_resmgr_vap_priv_of(req->vap) : nullptr;
}

// ---- Creation and deletion --------------------------------------------------------------------------------------
int ieee80211_resmgr_oc_scheduler_create(ieee80211_resmgr *rm, ULONG tiePolicy)
{
    ieee80211com *ic = rm->rm_ic;
    auto *s = static_cast<sched_t *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(sched_t), 0));
    if (!s)
        return IEEE80211_E_NOMEM;
    // Zeroed memory is the valid start for the queues: null head and tail mean empty. It also lets
    // release tell which members were never allocated.
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->rm = rm;
    s->tie_policy = tiePolicy;
    s->run_state = IEEE80211_RESMGR_OC_INITIAL;
    s->next_req_id = 1;
    s->mode = IEEE80211_RESMGR_OC_MODE_SINGLE;
    // Both times are in microseconds; ieee80211_resmgr_oc_vattach adds them to each presence
    // request, so they must be set before a vap attaches.
    s->switch_time = ic->ic_chanswitch_time + IEEE80211_RESMGR_OC_SWITCH_EXTRA_US;
    s->guard_time = IEEE80211_RESMGR_OC_GUARD_US;
    s->tsf_timer = ieee80211_tsftimer_alloc(ic->ic_tsftimer_mgr, 0, ieee80211_resmgr_oc_tsf_expired_cb, s, nullptr,
                                            ieee80211_resmgr_oc_tsf_changed_cb);
    if (!s->tsf_timer) {
        OS_MEM_FREE(s);
        return IEEE80211_E_NOMEM;
    }
    // The lock and rm_oc_sched must be in place before the own request is allocated below, because
    // the allocation finds the scheduler through rm and takes the lock to give out an id.
    OS_SYNC_INIT(&s->lock);
    rm->rm_oc_sched = s;
    // A scheduler without its pools or its own request would be half made:
    // nothing of it stays, and the resource manager goes on without one
    // (single-channel operation only).
    s->slot_pool = static_cast<ieee80211_resmgr_oc_slot *>(
        OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_resmgr_oc_slot) * IEEE80211_RESMGR_OC_SLOTS, 0));
    s->group_pool = s->slot_pool ? static_cast<ieee80211_resmgr_oc_group *>(OS_MEM_ALLOC(
                                       ic->ic_osdev, sizeof(ieee80211_resmgr_oc_group) * IEEE80211_RESMGR_OC_GROUPS, 0))
                                 : nullptr;
    if (s->group_pool) {
        std::memset(static_cast<void *>(s->slot_pool), 0, sizeof(ieee80211_resmgr_oc_slot) * IEEE80211_RESMGR_OC_SLOTS);
        std::memset(static_cast<void *>(s->group_pool), 0,
                    sizeof(ieee80211_resmgr_oc_group) * IEEE80211_RESMGR_OC_GROUPS);
        for (int i = 0; i < IEEE80211_RESMGR_OC_SLOTS; ++i) {
            ieee80211_rm_ocs_q_append(&s->slot_free, &s->slot_pool[i]);
            ++s->slot_free.count;
        }
        for (int i = 0; i < IEEE80211_RESMGR_OC_GROUPS; ++i)
            ieee80211_rm_ocs_q_append(&s->group_free, &s->group_pool[i]);
        // A one-shot request of 10 ms at priority 2 that belongs to no vap.
        rm->rm_oc_req = ieee80211_resmgr_oc_sched_req_alloc(rm, nullptr, 10, 0, 2, 0, IEEE80211_RESMGR_OC_KIND_RESMGR);
    }
    if (!rm->rm_oc_req)
        release(rm, s);
    // The result is 0 even when release has just taken the scheduler down. Callers learn whether
    // there is one from rm_oc_sched, which is null then; the entry points here test it.
    return 0;
}

void ieee80211_resmgr_oc_scheduler_delete(ieee80211_resmgr *rm)
{
    if (rm && rm->rm_oc_sched)
        release(rm, rm->rm_oc_sched);
}

// ---- Requests ---------------------------------------------------------------------------------------------------
ieee80211_resmgr_oc_sched_req *ieee80211_resmgr_oc_sched_req_alloc(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                                   ULONG durationMs, ULONG intervalMs, ULONG priority,
                                                                   ULONG periodic, ULONG kind)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s)
        return nullptr;
    auto *r = static_cast<req_t *>(OS_MEM_ALLOC(rm->rm_ic->ic_osdev, sizeof(req_t), 0));
    if (!r)
        return nullptr;
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->vap = vap;
    r->duration = durationMs * 1000;
    r->interval = intervalMs * 1000;
    r->priority = priority;
    r->periodic = periodic;
    r->kind = kind;
    r->status = IEEE80211_RESMGR_OC_REQ_IDLE;
    if (lock(s)) {
        r->id = s->next_req_id++;
        unlock(s);
    }
    return r;
}

// Only gives the memory back. The request must first be off its list and out of the schedule's
// slots, as ieee80211_resmgr_oc_vdetach sees to.
void ieee80211_resmgr_oc_sched_req_free(ieee80211_resmgr *, ieee80211_resmgr_oc_sched_req *req)
{
    if (req)
        OS_MEM_FREE(req);
}

// The list is chosen when the request is started, so a request already queued stays on its present
// list until it is stopped and started again.
void ieee80211_resmgr_oc_sched_req_set_priority(ieee80211_resmgr_oc_sched_req *req, ULONG priority)
{
    if (req)
        req->priority = priority;
}

// Queues a request; the run that gives it time is a separate call to
// ieee80211_resmgr_oc_scheduler. Priority decides first: anything but 2 goes to the other list. At
// priority 2 a one-shot goes to the oneshot list, and a periodic request to one of two presence
// lists, each of which serves a single channel.
int ieee80211_resmgr_oc_sched_req_start(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !req)
        return IEEE80211_E_INVAL;
    if (!req->periodic)
        ++s->oneshot_starts;
    if (!lock(s))
        return IEEE80211_E_INVAL;
    int rc = 0;
    if (req->status == IEEE80211_RESMGR_OC_REQ_SCHEDULED || req->status == IEEE80211_RESMGR_OC_REQ_STARTED) {
        // queued already
    } else if (req->status == IEEE80211_RESMGR_OC_REQ_FINISHED && req->list) {
        // Finished but still on its list: it becomes eligible again and keeps its place.
        req->status = IEEE80211_RESMGR_OC_REQ_STARTED;
    } else {
        list_remove(s, req);
        if (req->priority != 2) {
            list_add(&s->other, req, false);
        } else if (!req->periodic) {
            // An urgent one-shot goes ahead of those already waiting, so of two urgent ones the
            // later comes first.
            list_add(&s->oneshot, req, req->urgent != 0);
        } else {
            ieee80211_channel *c = vap_chan(req->vap);
            int pick = -1;
            // A list that already serves this frequency is looked for before an empty one. Taking
            // the first empty list instead could spread one channel over both and leave none for a
            // second channel.
            for (int i = 0; i < 2 && pick < 0; ++i)
                if (s->presence[i].head && same_freq(vap_chan(s->presence[i].head->vap), c))
                    pick = i;
            for (int i = 0; i < 2 && pick < 0; ++i)
                if (!s->presence[i].head)
                    pick = i;
            if (pick < 0) {
                // Two other channels hold both lists: the vap gets no slot,
                // and its owner hears so.
                unlock(s);
                return IEEE80211_E_NOMEM;
            }
            if (!s->presence[pick].head)
                s->list_chan[pick] = c;
            // Vaps with an absence handler go to the front of their channel's list, the others to
            // its end.
            list_add(&s->presence[pick], req, req->vap && find_handler(s, req->vap));
        }
        req->status = IEEE80211_RESMGR_OC_REQ_STARTED;
    }
    unlock(s);
    return rc;
}

// Takes the request off its list and marks it stopped; an idle or already stopped one keeps its
// status. Slots that name it stay in the schedule until the next calculation or flush, so stopping
// alone is not enough before freeing it.
int ieee80211_resmgr_oc_sched_req_stop(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !req)
        return IEEE80211_E_INVAL;
    if (!lock(s))
        return IEEE80211_E_INVAL;
    if (req->status == IEEE80211_RESMGR_OC_REQ_SCHEDULED || req->status == IEEE80211_RESMGR_OC_REQ_STARTED ||
        req->status == IEEE80211_RESMGR_OC_REQ_FINISHED) {
        list_remove(s, req);
        req->status = IEEE80211_RESMGR_OC_REQ_STOPPED;
    }
    unlock(s);
    return 0;
}

// Answers 1 while the request is on a list and 4 otherwise. These are not the status values kept
// in the request, and 4 also stands for a missing scheduler, a null request or a lock that could
// not be taken.
ULONG ieee80211_resmgr_oc_sched_get_req_status(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !req || !lock(s))
        return 4;
    const ULONG st = req->list ? 1 : 4;
    unlock(s);
    return st;
}

// ---- The run ----------------------------------------------------------------------------------------------------
int ieee80211_rm_ocs_arm_timer(ieee80211_resmgr_oc_sched *s)
{
    ieee80211_resmgr_oc_schedule *sc = &s->sched[s->active];
    // An empty schedule has nothing to wait for: the timer is stopped, and that counts as success.
    if (!sc->slots.head) {
        ieee80211_tsftimer_stop(s->tsf_timer);
        return 0;
    }
    ULONG next = s->last_tsf;
    ieee80211_resmgr_oc_sched_req *cur = nullptr;
    if (!lock(s))
        return IEEE80211_E_INVAL;
    const bool found = ieee80211_rm_ocs_find_next(s, &next, &cur, 1);
    unlock(s);
    ieee80211_tsftimer_stop(s->tsf_timer);
    // The request whose slot runs now, or null; the next run and
    // ieee80211_resmgr_oc_get_current_slot read it.
    s->cur_req = cur;
    // With neither a coming slot nor window left there is no time to arm
    // for; the recalculation asked for runs with the next event. Arming at
    // the present instead would fire for ever while nothing is queued.
    if (!found)
        return 0;
    if (ieee80211_tsftimer_start(s->tsf_timer, next) != 0)
        return IEEE80211_E_INVAL;
    return 0;
}

// One run: read the TSF, decide whether the schedule still fits, settle the one-shot that was
// current, then act on the run state. It takes the lock itself through the functions it calls, so
// it must be entered without it.
int ieee80211_resmgr_oc_scheduler(ieee80211_resmgr *rm, ULONG reason)
{
    if (!OC_SCHEDULER_ENABLED)
        return 0;
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s)
        return IEEE80211_E_INVAL;
    // Bounds the index into the run counters; an unknown reason is run but not counted.
    if (reason < 7)
        ++s->runs[reason];
    if (reason == IEEE80211_RESMGR_OC_TSF_TIMER_CHANGED) {
        // Nothing has been scheduled on the old time yet, so a changed timer needs no answer.
        if (s->run_state == IEEE80211_RESMGR_OC_INITIAL)
            return 0;
        s->recalc = 1;
    }
    ULONGLONG tsf64 = 0;
    if (!ieee80211_get_tsf64_checked(rm->rm_ic, &tsf64)) {
        // No time to schedule by: the last schedule stays as it is. Its
        // timer is armed again from the last good time, so the run is
        // retried at once rather than left waiting for another event.
        // A chip that stays unreadable is not retried without end: the next
        // event runs again.
        ++s->tsf_read_failures;
        // The return below skips the place where these reasons ask for a recalculation, so the
        // wish is recorded here and kept for the next good read.
        if (reason == IEEE80211_RESMGR_OC_SCHED_START_REQUEST || reason == IEEE80211_RESMGR_OC_SCHED_STOP_REQUEST ||
            reason == IEEE80211_RESMGR_OC_VAP_CHANGE)
            s->recalc = 1;
        if (++s->tsf_read_failed_runs <= OC_TSF_READ_RETRIES && s->run_state == IEEE80211_RESMGR_OC_RUNNING)
            ieee80211_rm_ocs_arm_timer(s);
        return IEEE80211_E_NOTAVAIL;
    }
    s->tsf_read_failed_runs = 0;
    s->last_tsf64 = tsf64;
    const ULONG tsf = static_cast<ULONG>(tsf64);
    // A second run at the same TSF has nothing new to work out. The stopped state is exempt, since
    // its flush and withdrawal do not depend on time having passed.
    if (tsf == s->last_tsf && s->run_state != IEEE80211_RESMGR_OC_STOPPED)
        return 0;
    s->prev_tsf = s->last_tsf;
    s->last_tsf = tsf;
    ieee80211_resmgr_oc_schedule *sc = &s->sched[s->active];
    // A schedule covers only its own window. For a window from 1000 to 5000, a TSF of 5000 still
    // belongs to it, while 5001 or 999 asks for a new one.
    if (s->run_state == IEEE80211_RESMGR_OC_RUNNING && !s->recalc &&
        (ieee80211_rm_ocs_before(tsf, sc->window_start) || ieee80211_rm_ocs_before(sc->window_end, tsf)))
        s->recalc = 1;
    req_t *stillCurrent = nullptr;
    if (req_t *cur = s->cur_req) {
        if (reason == IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED && !cur->periodic &&
            (cur->status == IEEE80211_RESMGR_OC_REQ_SCHEDULED || cur->status == IEEE80211_RESMGR_OC_REQ_STARTED)) {
            // The expiry may be that of a slot which does not end this one-shot. If the request is
            // still current it is only remembered, and judged again once the timer has been armed
            // for what comes next.
            if (!ieee80211_rm_ocs_req_is_current(s, cur)) {
                ieee80211_resmgr_oc_sched_req_stop(rm, cur);
                // Stopping leaves the status at stopped, so finished must be written after it.
                cur->status = IEEE80211_RESMGR_OC_REQ_FINISHED;
            } else {
                stillCurrent = cur;
            }
        }
        s->cur_req = nullptr;
    }
    if (reason == IEEE80211_RESMGR_OC_SCHED_START_REQUEST || reason == IEEE80211_RESMGR_OC_SCHED_STOP_REQUEST ||
        reason == IEEE80211_RESMGR_OC_VAP_CHANGE)
        s->recalc = 1;
    int rc = 0;
    switch (s->run_state) {
    // A first run and a restart are alike: the schedule is laid out from the present TSF. The
    // state moves to running only once arming succeeds; otherwise the next run begins here again.
    case IEEE80211_RESMGR_OC_INITIAL:
    case IEEE80211_RESMGR_OC_RESTART:
        s->sched_start = s->last_tsf;
        rc = ieee80211_rm_ocs_calc_schedule(s, s->active);
        rc = ieee80211_rm_ocs_arm_timer(s);
        if (rc == 0) {
            s->run_state = IEEE80211_RESMGR_OC_RUNNING;
            s->recalc = 0;
        }
        break;
    case IEEE80211_RESMGR_OC_RUNNING:
        if (s->recalc) {
            s->sched_start = s->last_tsf;
            rc = ieee80211_rm_ocs_calc_schedule(s, s->active);
            // A failed calculation leaves the flag set, so the next run tries again.
            if (rc == 0)
                s->recalc = 0;
        }
        rc = ieee80211_rm_ocs_arm_timer(s);
        // The new search has settled on another request, or on none, so the remembered one-shot
        // has had its time and is finished now.
        if (rc == 0 && stillCurrent && s->cur_req != stillCurrent) {
            ieee80211_resmgr_oc_sched_req_stop(rm, stillCurrent);
            stillCurrent->status = IEEE80211_RESMGR_OC_REQ_FINISHED;
        }
        break;
    case IEEE80211_RESMGR_OC_STOPPED:
        if (lock(s)) {
            flush_all(s);
            unlock(s);
        }
        // Done after the lock is let go, because deliver_round takes it itself.
        deliver_round(s, pick_withdraw, nullptr);
        break;
    default:
        break;
    }
    return rc;
}

// Multi-channel mode only marks a restart; the schedule is built by the next run. Any other mode
// stops the timer and runs the scheduler at once, so that its stopped case clears the queues and
// withdraws the notices.
void ieee80211_resmgr_oc_set_mode(ieee80211_resmgr *rm, ULONG mode)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s)
        return;
    s->mode = mode;
    if (mode == IEEE80211_RESMGR_OC_MODE_MULTI) {
        s->run_state = IEEE80211_RESMGR_OC_RESTART;
    } else {
        ieee80211_tsftimer_stop(s->tsf_timer);
        s->run_state = IEEE80211_RESMGR_OC_STOPPED;
        ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_MODE_CHANGE);
    }
}

// Type 0 means no current request, 1 a vap's request and 2 the resource manager's own. In the
// stopped state the caller's slot is left as it was, so it should be set beforehand.
void ieee80211_resmgr_oc_get_current_slot(ieee80211_resmgr *rm, ieee80211_resmgr_slot *slot)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !slot || s->run_state == IEEE80211_RESMGR_OC_STOPPED)
        return;
    req_t *cur = s->cur_req;
    if (!cur) {
        slot->type = 0;
        slot->vap = nullptr;
    } else if (cur->kind == IEEE80211_RESMGR_OC_KIND_VAP) {
        slot->type = 1;
        slot->vap = cur->vap;
    } else {
        slot->type = 2;
    }
}

// The result can exceed max, so a caller must not use it unchecked as the number of filled
// entries. Idle and deleted vaps do not count. The vap list is guarded by ic_lock, not by the
// scheduler's lock.
int ieee80211_resmgr_oc_vaps_on_chan(ieee80211_resmgr_oc_sched *s, ieee80211_channel *chan, ieee80211vap **vaps,
                                     int max)
{
    if (!s || !real_chan(chan))
        return 0;
    ieee80211com *ic = s->rm->rm_ic;
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        rv_t *rv = ieee80211_resmgr_vap_priv_of(vap);
        if (ieee80211_vap_is_deleted(vap) || !rv || ieee80211_resmgr_vap_state(rv) == IEEE80211_RESMGR_VAP_IDLE ||
            !same_freq(rv->rv_chan, chan))
            continue;
        // Counted beyond the array too: the caller learns of the vaps it
        // cannot hold.
        if (n < max)
            vaps[n] = vap;
        ++n;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    return n;
}

// Lets the next coming slot begin at the time of the last run, closing the gap before it. With a
// last TSF of 2000 and a slot starting at 3500, its start becomes 2000 and its end stays. The last
// slot of the schedule is never pulled forward.
void ieee80211_resmgr_oc_pull_next_slot(ieee80211_resmgr *rm)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !lock(s))
        return;
    ieee80211_resmgr_oc_schedule *sc = &s->sched[s->active];
    for (auto *slot = sc->slots.head; slot && slot != sc->slots.tail; slot = slot->next)
        if (ieee80211_rm_ocs_before(s->last_tsf, slot->start)) {
            slot->start = s->last_tsf;
            break;
        }
    unlock(s);
}

// ---- Absence handlers -------------------------------------------------------------------------------------------
int ieee80211_resmgr_oc_sched_register_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                         ieee80211_resmgr_noa_event_handler fn, PVOID arg)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !vap)
        return IEEE80211_E_INVAL;
    if (!fn)
        return 0;
    // Allocated before the lock is taken, so that the lock is held only for the search and the
    // insertion.
    auto *h = static_cast<ieee80211_resmgr_oc_noa_handler *>(
        OS_MEM_ALLOC(rm->rm_ic->ic_osdev, sizeof(ieee80211_resmgr_oc_noa_handler), 0));
    if (!h)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->vap = vap;
    h->fn = fn;
    h->arg = arg;
    if (!lock(s)) {
        OS_MEM_FREE(h);
        return IEEE80211_E_INVAL;
    }
    // A vap has at most one record: for a second registration the first function and argument
    // stay, the new record is dropped and the result is still 0.
    const bool known = find_handler(s, vap) != nullptr;
    if (!known)
        ieee80211_rm_ocs_q_append(&s->noa, h);
    unlock(s);
    if (known)
        OS_MEM_FREE(h);
    return 0;
}

// Unlinks under the lock and frees after it. A vap with no handler is no error.
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap)
{
    if (!vap)
        return IEEE80211_E_INVAL;
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !lock(s))
        return 0;
    ieee80211_resmgr_oc_noa_handler *h = find_handler(s, vap);
    if (h)
        ieee80211_rm_ocs_q_remove(&s->noa, h);
    unlock(s);
    if (h)
        OS_MEM_FREE(h);
    return 0;
}

void ieee80211_rm_ocs_deliver_noa(ieee80211_resmgr_oc_sched *s) { deliver_round(s, pick_calculated, nullptr); }

// Tells the handlers of an off-channel visit: n not zero announces one absence, n zero withdraws
// it. Returns 1 if at least one handler was called. While multi-channel operation is active
// nothing is sent from here.
int ieee80211_resmgr_notify_offchan_noa(ieee80211_resmgr *rm, int n)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || (ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_MC_ACTIVE))
        return 0;
    offchan_noa_ctx c{};
    c.notice.count = IEEE80211_RESMGR_NOA_COUNT_ONESHOT;
    c.notice.kind = IEEE80211_RESMGR_NOA_KIND_ONESHOT;
    // Only an announcement carries a start. Without a time to start it at
    // there is nothing true to announce: no handler is told (the visit
    // goes ahead as for a vap without absence notices).
    if (n) {
        ULONGLONG now = 0;
        if (!ieee80211_get_tsf64_checked(rm->rm_ic, &now))
            return 0;
        c.notice.start = static_cast<ULONG>(now);
    }
    // In microseconds, with some room beyond the dwell: a dwell of 100 ms gives (100 + 20) * 1000
    // = 120000.
    c.notice.duration = (rm->rm_offchan_dwell + OFFCHAN_NOA_EXTRA_MS) * 1000;
    c.notice.interval = 0;
    c.n = static_cast<ULONG>(n);
    return deliver_round(s, pick_offchan, &c);
}

// ---- Timer callbacks --------------------------------------------------------------------------------------------
void ieee80211_resmgr_oc_tsf_expired_cb(ieee80211_tsftimer *, PVOID arg, PVOID, ULONG)
{
    if (auto *s = static_cast<sched_t *>(arg))
        post(s->rm, IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED);
}

void ieee80211_resmgr_oc_tsf_changed_cb(ieee80211_tsftimer *, PVOID arg, PVOID, ULONG)
{
    if (auto *s = static_cast<sched_t *>(arg))
        post(s->rm, IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED);
}

// ---- Per-vap requests -------------------------------------------------------------------------------------------
void ieee80211_resmgr_oc_vattach(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !rv)
        return;
    // One row for each of the vap's requests, in the order of rv_sched_req; the REQ_ constants
    // index the same array, so rows must not be moved. Periodic rows at priority 2 end up on a
    // presence list, one-shots at priority 2 on the oneshot list, and priority 1 on the other
    // list.
    struct {
        ULONG duration_ms, interval_ms, priority, periodic, urgent;
    } const table[IEEE80211_RESMGR_VAP_SCHED_REQS] = {
        {vap->vap_opmode == IEEE80211_M_STA ? 1000u : 30u, 0, 2, 0, 1},
        {PRESENCE_BASE_MS, PRESENCE_INTERVAL_MS, 2, 1, 0},
        {0, 0, 1, 0, 0},
        {0, 0, 1, 1, 0},
        {1000, 0, 2, 0, 1},
    };
    for (int i = 0; i < IEEE80211_RESMGR_VAP_SCHED_REQS; ++i) {
        const auto &t = table[i];
        req_t *r = ieee80211_resmgr_oc_sched_req_alloc(rm, vap, t.duration_ms, t.interval_ms, t.priority, t.periodic,
                                                       IEEE80211_RESMGR_OC_KIND_VAP);
        if (r) {
            r->urgent = t.urgent;
            if (i == IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)
                r->duration += s->switch_time + s->guard_time;
        }
        // A failed allocation leaves null here, which the start and stop functions turn away.
        rv->rv_sched_req[i] = r;
    }
    rv->rv_chan_share = 100;
}

void ieee80211_resmgr_oc_vdetach(ieee80211_resmgr *rm, ieee80211_resmgr_vap_priv *rv)
{
    if (!rm || !rv)
        return;
    for (auto *&r : rv->rv_sched_req) {
        if (!r)
            continue;
        // The result does not matter here: without a scheduler the stop does nothing, and the
        // request is still freed below.
        ieee80211_resmgr_oc_sched_req_stop(rm, r);
        // The schedule must not keep slots that name a freed request.
        if (sched_t *s = rm->rm_oc_sched)
            if (lock(s)) {
                for (auto &sc : s->sched)
                    for (auto *slot = sc.slots.head; slot;) {
                        // Read before the slot is removed, because removal clears its links.
                        auto *next = slot->next;
                        if (slot->req == r) {
                            ieee80211_rm_ocs_q_remove(&sc.slots, slot);
                            --sc.slots.count;
                            ieee80211_rm_ocs_slot_put(s, slot);
                        }
                        slot = next;
                    }
                // The current request is also read outside the schedule, so it must not outlive
                // the memory.
                if (s->cur_req == r)
                    s->cur_req = nullptr;
                unlock(s);
            }
        ieee80211_resmgr_oc_sched_req_free(rm, r);
        r = nullptr;
    }
}

bool ieee80211_resmgr_vap_next_tbtt_checked(ieee80211vap *vap, ULONG *tbtt)
{
    ULONGLONG tsf = 0;
    if (!ieee80211_get_tsf64_checked(vap->vap_ic, &tsf))
        return false;
    *tbtt = ieee80211_resmgr_vap_next_tbtt_at(vap, tsf);
    return true;
}

// Works on the BSS's own clock, where beacons fall on multiples of the interval, then turns the
// result back into the local TSF. Only the low 32 bits are returned, so compare it with
// ieee80211_rm_ocs_before.
ULONG ieee80211_resmgr_vap_next_tbtt_at(ieee80211vap *vap, ULONGLONG tsf)
{
    ieee80211_tsf_offset off{};
    ieee80211_vap_get_tsf_offset(vap, &off);
    const ULONGLONG bss = off.sign == 1 ? tsf - off.offset : tsf + off.offset;
    const ULONGLONG bi = static_cast<ULONGLONG>(wlan_get_bss_beacon_interval(vap)) * 1024;
    // Without a beacon interval there is no beacon time to round to: the
    // next TBTT is taken as the earliest one allowed.
    ULONGLONG x = bss + NEXT_TBTT_MARGIN_US;
    if (bi) {
        // Rounds up to the next multiple. With an interval of 102400 and a BSS time of 250000,
        // 352400 is cut to 307200, which is 57200 ahead and is kept. From 304000 the result is
        // again 307200, but only 3200 ahead, less than the margin, so it moves on to 409600.
        x = bss + bi;
        x -= x % bi;
        if (x - bss < NEXT_TBTT_MARGIN_US)
            x += bi;
    }
    const ULONGLONG back = off.sign == 1 ? x + off.offset : x - off.offset;
    return static_cast<ULONG>(back);
}

// Brings a vap's requests in line with its state but does not run the scheduler;
// ieee80211_resmgr_oc_vap_change does both. Outside multi-channel mode nothing is changed.
void ieee80211_resmgr_oc_vap_requests(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv,
                                      ULONG kind)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || !rv || s->mode != IEEE80211_RESMGR_OC_MODE_MULTI)
        return;
    switch (kind) {
    case IEEE80211_RESMGR_OC_VAP_START_PENDING:
        wlan_mlme_register_event_handler(vap, ieee80211_resmgr_oc_mlme_event_handler, rv);
        // Stopped first because starting a queued request leaves it where it is. This way the
        // window is queued afresh, at the front since it is urgent.
        ieee80211_resmgr_oc_sched_req_stop(rm, rv->rv_sched_req[IEEE80211_RESMGR_OC_REQ_START_WINDOW]);
        ieee80211_resmgr_oc_sched_req_start(rm, rv->rv_sched_req[IEEE80211_RESMGR_OC_REQ_START_WINDOW]);
        break;
    case IEEE80211_RESMGR_OC_VAP_BUSY: {
        wlan_mlme_register_event_handler(vap, ieee80211_resmgr_oc_mlme_event_handler, rv);
        req_t *p = rv->rv_sched_req[IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE];
        if (!p)
            break;
        // Beacon intervals are counted in units of 1024 microseconds, so 100 becomes 102400.
        p->interval = static_cast<ULONG>(wlan_get_bss_beacon_interval(vap)) * 1024;
        ULONG info1 = 0, info2 = 0;
        if (ieee80211_vap_wyn_info_get(vap, 1, &info1, &info2) != 0)
            info1 = 0;
        // An unreadable TSF keeps the last next start; the calculation
        // sets it again from the time it runs on.
        ULONG tbtt = 0;
        if (ieee80211_resmgr_vap_next_tbtt_checked(vap, &tbtt))
            p->next_start = tbtt + 1024 * info1 - s->guard_time - s->switch_time - p->interval;
        ieee80211_resmgr_oc_sched_req_start(rm, p);
        break;
    }
    case IEEE80211_RESMGR_OC_VAP_IDLE:
        wlan_mlme_unregister_event_handler(vap, ieee80211_resmgr_oc_mlme_event_handler, rv);
        for (req_t *r : rv->rv_sched_req)
            ieee80211_resmgr_oc_sched_req_stop(rm, r);
        break;
    default:
        break;
    }
}

void ieee80211_resmgr_oc_vap_requests_vap(PVOID arg, ieee80211vap *vap)
{
    auto *rm = static_cast<ieee80211_resmgr *>(arg);
    rv_t *rv = ieee80211_resmgr_vap_priv_of(vap);
    if (!rv)
        return;
    ULONG kind;
    switch (ieee80211_resmgr_vap_state(rv)) {
    case IEEE80211_RESMGR_VAP_START_PENDING: kind = IEEE80211_RESMGR_OC_VAP_START_PENDING; break;
    // A vap that is pausing, paused or switching still has its BSS to serve, so it keeps its
    // presence request just like an active one.
    case IEEE80211_RESMGR_VAP_ACTIVE:
    case IEEE80211_RESMGR_VAP_PAUSING:
    case IEEE80211_RESMGR_VAP_PAUSED:
    case IEEE80211_RESMGR_VAP_SWITCHING: kind = IEEE80211_RESMGR_OC_VAP_BUSY; break;
    default: kind = IEEE80211_RESMGR_OC_VAP_IDLE; break;
    }
    ieee80211_resmgr_oc_vap_requests(rm, vap, rv, kind);
}

void ieee80211_resmgr_oc_vap_change(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv, ULONG kind)
{
    sched_t *s = rm ? rm->rm_oc_sched : nullptr;
    if (!s || s->mode != IEEE80211_RESMGR_OC_MODE_MULTI)
        return;
    ieee80211_resmgr_oc_vap_requests(rm, vap, rv, kind);
    ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_VAP_CHANGE);
}

void ieee80211_resmgr_oc_mlme_event_handler(ieee80211vap *, const ieee80211_mlme_event *event, PVOID arg)
{
    auto *rv = static_cast<rv_t *>(arg);
    ieee80211_resmgr *rm = rv ? rv->rv_rm : nullptr;
    if (!rm || !rm->rm_oc_sched || !event)
        return;
    // Signs that the link needs attention, a beacon miss or an accepted authentication, ask for
    // the link-activity request to start; beacons coming in again ask for it to stop. Both go
    // through the resource manager's request calls rather than straight to the queues.
    req_t *link = rv->rv_sched_req[IEEE80211_RESMGR_OC_REQ_LINK_ACTIVITY];
    if (event->type == IEEE80211_MLME_EVENT_BEACON_MISS || event->type == IEEE80211_MLME_EVENT_AUTH_ACCEPTED) {
        ++rm->rm_oc_sched->mlme_starts;
        ieee80211_resmgr_request_oc_sched_start(rm, link);
    } else if (event->type == IEEE80211_MLME_EVENT_BEACON_RESET) {
        ++rm->rm_oc_sched->mlme_stops;
        ieee80211_resmgr_request_oc_sched_stop(rm, link);
    }
}
