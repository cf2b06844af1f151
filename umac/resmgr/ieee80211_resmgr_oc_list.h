// The intrusive queues of the off-channel scheduler: requests, slots and
// groups each carry next/prev links; a queue is {head, tail}.
#pragma once
#include "umac/resmgr/ieee80211_resmgr_oc.h"

// a is before b on the 32-bit TSF, across its wrap.
inline bool ieee80211_rm_ocs_before(ULONG a, ULONG b) { return static_cast<LONG>(a - b) < 0; }

template <typename Q, typename T> void ieee80211_rm_ocs_q_insert_before(Q *q, T *at, T *e)
{
    e->next = at;
    e->prev = at ? at->prev : q->tail;
    if (e->prev)
        e->prev->next = e;
    else
        q->head = e;
    if (at)
        at->prev = e;
    else
        q->tail = e;
}
template <typename Q, typename T> void ieee80211_rm_ocs_q_append(Q *q, T *e) { ieee80211_rm_ocs_q_insert_before(q, static_cast<T *>(nullptr), e); }
template <typename Q, typename T> void ieee80211_rm_ocs_q_prepend(Q *q, T *e) { ieee80211_rm_ocs_q_insert_before(q, q->head, e); }
template <typename Q, typename T> void ieee80211_rm_ocs_q_remove(Q *q, T *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        q->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        q->tail = e->prev;
    e->next = e->prev = nullptr;
}

// Pools (the scheduler's lock is held).
ieee80211_resmgr_oc_slot *ieee80211_rm_ocs_slot_get(ieee80211_resmgr_oc_sched *sched);
void ieee80211_rm_ocs_slot_put(ieee80211_resmgr_oc_sched *sched, ieee80211_resmgr_oc_slot *slot);
// Every slot and group of the schedule back to the pools.
void ieee80211_rm_ocs_flush_schedule(ieee80211_resmgr_oc_sched *sched, ieee80211_resmgr_oc_schedule *sc);
void ieee80211_rm_ocs_flush_groups(ieee80211_resmgr_oc_sched *sched, ieee80211_resmgr_oc_schedule *sc);
// The next-expiry search; false when it finds no expiry time (no coming
// slot and no window left).
bool ieee80211_rm_ocs_find_next(ieee80211_resmgr_oc_sched *sched, ULONG *nextTsf,
                                ieee80211_resmgr_oc_sched_req **current, int purge);
// The record of the vap whose request it is, or null.
ieee80211_resmgr_vap_priv *ieee80211_rm_ocs_req_rv(const ieee80211_resmgr_oc_sched_req *req);
