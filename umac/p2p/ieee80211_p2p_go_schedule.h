// The group owner's presence schedule: presence and absence windows on
// the 32-bit TSF, evaluated now and at the next moment the answer
// changes, with one routine told of every change.
#pragma once
#include "os/win_nwf/include/os_mesgq.h"
#include "umac/ieee80211_tsftimer.h"

struct ieee80211vap;

constexpr int P2P_GO_SCHED_MAX_REQS = 4;
constexpr int P2P_GO_SCHED_LOOKAHEAD = 64;
constexpr UCHAR P2P_GO_SCHED_ENDLESS = 255;

enum : ULONG {
    P2P_GO_SCHED_ABSENT = 0,
    P2P_GO_SCHED_PRESENT = 1,
};

struct ieee80211_p2p_go_schedule_req {
    ULONG type; // 1 presence, 0 absence
    UCHAR priority;
    UCHAR count;
    ULONG duration;
    ULONG interval;
    ULONG start;
};
static_assert(sizeof(ieee80211_p2p_go_schedule_req) == 20, "a request is five words");
constexpr ULONG P2P_GO_SCHED_REQ_WIRE = 24; // bytes per request in a setup message

struct ieee80211_p2p_go_schedule;
// (schedule, present flag, context, one-shot flag)
typedef void (*ieee80211_p2p_go_schedule_event)(ieee80211_p2p_go_schedule *s, const ULONG *present, PVOID ctx,
                                                ULONG one_shot);

struct ieee80211_p2p_go_schedule_scratch {
    ULONG in_window;
    ULONG next_time;
    ULONG finished;
    ULONG evaluated;
};

struct ieee80211_p2p_go_schedule {
    PVOID os;
    ieee80211com *ic;
    ieee80211vap *vap;
    ieee80211_tsftimer *timer;
    ULONG armed;
    ULONG armed_at;
    os_sync_object lock;
    ULONG state;
    ULONG notifying;
    ULONG renotify;          // the state changed while a notification ran
    ULONG renotify_one_shot;
    ULONG paused;
    os_mesg_queue_t mq;
    ieee80211_p2p_go_schedule_event handler;
    PVOID handler_ctx;
    ULONG count;
    ULONG sorted[P2P_GO_SCHED_MAX_REQS];
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ieee80211_p2p_go_schedule_scratch scratch[P2P_GO_SCHED_MAX_REQS];
};

ieee80211_p2p_go_schedule *ieee80211_p2p_go_schedule_create(PVOID os, ieee80211vap *vap);
int ieee80211_p2p_go_schedule_delete(ieee80211_p2p_go_schedule *s);
// 0x3FFFFFF3 for more than 4 requests; the requests take effect when the
// queued message is handled.
int ieee80211_p2p_go_schedule_setup(ieee80211_p2p_go_schedule *s, ULONG count,
                                    const ieee80211_p2p_go_schedule_req *reqs);
int ieee80211_p2p_go_schedule_pause(ieee80211_p2p_go_schedule *s);
int ieee80211_p2p_go_schedule_unpause(ieee80211_p2p_go_schedule *s);
int ieee80211_p2p_go_schedule_register_event_handler(ieee80211_p2p_go_schedule *s,
                                                     ieee80211_p2p_go_schedule_event handler, PVOID ctx);
int ieee80211_p2p_go_schedule_unregister_event_handler(ieee80211_p2p_go_schedule *s);
void ieee80211_p2p_go_schedule_mesg_handler(PVOID ctx, USHORT type, USHORT len, PVOID data);

// ---- Evaluation, exposed to its tests ----------------------------------------------------------------
void ieee80211_p2p_go_schedule_sort(ieee80211_p2p_go_schedule *s);
// One request at TSF t into its scratch record.
void ieee80211_p2p_go_schedule_req_eval(ieee80211_p2p_go_schedule_req *r, ULONG t,
                                        ieee80211_p2p_go_schedule_scratch *out);
// All requests at t: the winner's sorted position and the earliest-next one (-1 none).
void ieee80211_p2p_go_schedule_eval(ieee80211_p2p_go_schedule *s, ULONG t, int *winner, int *earliest);
// The state at t0 and, when it changes, the TSF of the change: 1, else 0.
int ieee80211_p2p_go_schedule_compute(ieee80211_p2p_go_schedule *s, ULONG t0, ULONG *state, ULONG *change_at,
                                      int *winner_index);
