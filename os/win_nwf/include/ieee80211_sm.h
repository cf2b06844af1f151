// Table-driven hierarchical state machines. A machine receives events only
// through its own message queue, offers each event to the current state and
// then to its ancestors, and changes state by an explicit transition made
// from an event routine.
#pragma once
#include "os/win_nwf/include/os_mesgq.h"

constexpr UCHAR IEEE80211_HSM_STATE_NONE = 255;
constexpr UCHAR IEEE80211_HSM_MAX_STATES = 200;
constexpr USHORT IEEE80211_HSM_EVENT_NONE = 255;
constexpr ULONG IEEE80211_HSM_NAME_LEN = 64;
constexpr ULONG IEEE80211_HSM_MAX_HISTORY = 10;
constexpr ULONG IEEE80211_HSM_FLAG_IN_TRANSITION = 0x1;
constexpr ULONG IEEE80211_HSM_SYNCHRONOUS = 0x1; // creation flag bit 0

enum : ULONG {
    IEEE80211_HSM_HISTORY_TRANSITION = 1,
    IEEE80211_HSM_HISTORY_EVENT_HANDLED = 2,
    IEEE80211_HSM_HISTORY_EVENT_POSTED = 3,
};

struct ieee80211_state_info {
    UCHAR state;          // equal to the entry's index, below 200
    UCHAR parent;         // enclosing super state, or 255
    UCHAR initial_substate; // for a super state, else 255
    UCHAR is_super_state;
    const char *name;
    void (*entry)(PVOID context);
    void (*exit)(PVOID context);
    // Non-zero when the event was handled.
    int (*event)(PVOID context, USHORT event, USHORT len, PVOID data);
};

struct ieee80211_hsm_history_t {
    ULONG kind;
    ULONG event;          // 255 for a transition
    UCHAR state;
    UCHAR state2;
};

// The machine's name is its first field: the print routine receives the
// name where each format has its first %s.
typedef void (*ieee80211_hsm_print_t)(PVOID context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

struct ieee80211_hsm_t {
    char name[IEEE80211_HSM_NAME_LEN];
    UCHAR cur_state;
    UCHAR next_state;
    UCHAR handling_state;
    UCHAR num_states;
    USHORT last_event;
    PVOID osh;
    const ieee80211_state_info *state_info;
    PVOID ctx;
    ULONG flags;
    os_mesg_queue_t mesg_q;
    const char *const *event_names;
    ULONG num_event_names;
    qfw_os_spinlock history_lock;
    ULONG history_index;
    ieee80211_hsm_history_t history[IEEE80211_HSM_MAX_HISTORY];
    ieee80211_hsm_print_t print;
};

ieee80211_hsm_t *ieee80211_sm_create(PVOID osh, const char *name, PVOID context,
                                     UCHAR initialState, const ieee80211_state_info *stateInfo,
                                     UCHAR numStates, UCHAR queueCount, USHORT queueMesgSize,
                                     ULONG queueType, ULONG flags, ieee80211_hsm_print_t print,
                                     const char *const *eventNames, ULONG numEventNames);
void ieee80211_sm_delete(ieee80211_hsm_t *hsm);
// Posts the event; a full queue prints the delivery failure and loses it.
void ieee80211_sm_dispatch(ieee80211_hsm_t *hsm, USHORT event, USHORT len, const void *data);
// Synchronous delivery does not exist on this platform: the event is not
// delivered, the delivery failure is printed, and STATUS_NOT_SUPPORTED is
// returned (0 would mean delivered).
NTSTATUS ieee80211_sm_dispatch_sync(ieee80211_hsm_t *hsm, USHORT event, USHORT len,
                                    const void *data, ULONG flags);
// Called only from event routines.
void ieee80211_sm_transition_to(ieee80211_hsm_t *hsm, UCHAR state);
// Discards every queued event (callback sees each) and sets the current
// state without entry or exit routines. A state outside the table is
// ignored.
void ieee80211_sm_reset(ieee80211_hsm_t *hsm, UCHAR state, os_mesgq_drain_cb_t callback);
UCHAR ieee80211_sm_get_curstate(const ieee80211_hsm_t *hsm);
UCHAR ieee80211_sm_get_nextstate(const ieee80211_hsm_t *hsm);
const char *ieee80211_sm_get_curstate_name(const ieee80211_hsm_t *hsm);
// The queue's handler.
void ieee80211_sm_event_handler(PVOID hsm, USHORT event, USHORT len, PVOID data);
void ieee80211_sm_history_add(ieee80211_hsm_t *hsm, ULONG kind, UCHAR state, UCHAR state2,
                              ULONG event);
// The print routine most creators give: formats the line and prints it only
// when debugging output is compiled in, which it is not in this build.
void ieee80211_sm_print(PVOID context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
