/*
 * Runs hierarchical state machines over a caller-supplied state table, with one message queue
 * feeding each machine. Creation checks the table first, because the later loops follow parent and
 * sub-state links with no limit or range check of their own. A posted event passes through the
 * queue to the event handler, which climbs from the current state and records the level it has
 * reached; a transition requested from an event routine is judged against that level. The current
 * state is read and written atomically because posting threads read it for the history, and the
 * history ring has its own lock.
 */
#include "os/win_nwf/include/ieee80211_sm.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Gives an empty string for a state outside the table or one without a name, so the result can go
// straight to a %s.
const char *state_name(const ieee80211_hsm_t *hsm, UCHAR state)
{
    if (state >= hsm->num_states || !hsm->state_info[state].name)
        return "";
    return hsm->state_info[state].name;
}

// Checks the table; prints the first fault found and returns false.
bool validate_table(const char *name, PVOID context, const ieee80211_state_info *table,
                    UCHAR numStates, ieee80211_hsm_print_t print)
{
    // Each entry must sit at the index it names, since states are used directly as table indexes:
    // a table whose entry 1 says state 2 is refused.
    for (ULONG i = 0; i < numStates; ++i) {
        const ieee80211_state_info &e = table[i];
        if (e.state >= IEEE80211_HSM_MAX_STATES || e.state != i) {
            if (print)
                print(context, "HSM: %s : entry %d has invalid state %d \n", name,
                      static_cast<int>(i), static_cast<int>(e.state));
            return false;
        }
        // A transition keeps descending until it finds no initial sub-state, so a super state
        // without one would itself become the resting state.
        if (e.is_super_state && e.initial_substate == IEEE80211_HSM_STATE_NONE) {
            if (print)
                print(context,
                      "HSM: %s : entry %d is marked as super state but has no initial sub state \n",
                      name, static_cast<int>(i));
            return false;
        }
        // The descent in a transition looks only at initial_substate and not at is_super_state, so
        // the two fields have to agree here.
        if (!e.is_super_state && e.initial_substate != IEEE80211_HSM_STATE_NONE) {
            if (print)
                print(context, "HSM: %s : entry %d is not a super state but has initial sub state \n",
                      name, static_cast<int>(i));
            return false;
        }
        // The initial sub-state is looked up in the table: one outside it is
        // no sub-state either.
        if (e.is_super_state &&
            (e.initial_substate >= numStates || table[e.initial_substate].parent != i)) {
            if (print)
                print(context, "HSM: %s : entry %d initial sub state is not a sub state \n", name,
                      static_cast<int>(i));
            return false;
        }
        // One slot for each UCHAR value, so a parent outside the table can be looked up here
        // before its range is checked. With 5 states and parent 210, visited[210] is 0 and the
        // range test below then refuses the entry.
        UCHAR visited[256] = {};
        UCHAR s = static_cast<UCHAR>(i);
        visited[s] = 1;
        // Proves that the climb from this entry ends at a top state. If 1 and 2 name each other as
        // parent, the walk from 1 marks 1, moves to 2, finds 1 already marked and reports a loop.
        while (table[s].parent != IEEE80211_HSM_STATE_NONE) {
            UCHAR p = table[s].parent;
            if (visited[p]) {
                if (print)
                    print(context, "HSM: %s : detected a loop with entry %d \n", name,
                          static_cast<int>(i));
                return false;
            }
            // The range test must come first, as it guards the table lookup beside it.
            if (p >= numStates || !table[p].is_super_state) {
                if (print)
                    print(context,
                          "HSM: %s : state %d is marked as perent of %d but is not a super state \n",
                          name, static_cast<int>(p), static_cast<int>(s));
                return false;
            }
            visited[p] = 1;
            s = p;
        }
    }
    return true;
}
} // namespace

// The name is copied, but the state table, event names and context are kept as pointers and must
// outlive the machine. The initial state is set as given: no entry routine runs and no initial
// sub-state is followed. Returns null on failure.
ieee80211_hsm_t *ieee80211_sm_create(PVOID osh, const char *name, PVOID context,
                                     UCHAR initialState, const ieee80211_state_info *stateInfo,
                                     UCHAR numStates, UCHAR queueCount, USHORT queueMesgSize,
                                     ULONG queueType, ULONG flags, ieee80211_hsm_print_t print,
                                     const char *const *eventNames, ULONG numEventNames)
{
    // The limit of 200 states keeps 255 free to mean "no state".
    if (numStates > IEEE80211_HSM_MAX_STATES || !stateInfo || numStates == 0)
        return nullptr;
    if (!name)
        name = "";
    if (!validate_table(name, context, stateInfo, numStates, print))
        return nullptr;
    // Every later lookup indexes the table with the current state.
    if (initialState >= numStates) {
        if (print)
            print(context, "HSM: %s : initial state %d is not a valid state \n", name,
                  static_cast<int>(initialState));
        return nullptr;
    }
    auto *hsm = static_cast<ieee80211_hsm_t *>(OS_MEM_ALLOC(osh, sizeof(ieee80211_hsm_t), 0));
    if (!hsm) {
        if (print)
            print(context, "HSM: %s : hsm allocation failed \n", name);
        return nullptr;
    }
    // Must come before the queue is set up, because the queue lives inside this block and clearing
    // it later would wipe it.
    std::memset(static_cast<void *>(hsm), 0, sizeof *hsm);
    // The machine itself is the handler's argument, which is how a queued event finds its way back
    // to it. Only bit 0 of flags is handed to the queue.
    if (OS_MESGQ_INIT(osh, &hsm->mesg_q, queueMesgSize, queueCount, ieee80211_sm_event_handler,
                      hsm, queueType, static_cast<UCHAR>(flags & IEEE80211_HSM_SYNCHRONOUS)) !=
        STATUS_SUCCESS) {
        if (print)
            print(context, "HSM: %s : OS_MESGQ_INIT  failed \n", name);
        OS_MEM_FREE(hsm);
        return nullptr;
    }
    qfw_os_spinlock_init(&hsm->history_lock);
    __atomic_store_n(&hsm->cur_state, initialState, __ATOMIC_RELEASE);
    hsm->next_state = initialState;
    hsm->num_states = numStates;
    hsm->osh = osh;
    hsm->state_info = stateInfo;
    hsm->ctx = context;
    hsm->last_event = IEEE80211_HSM_EVENT_NONE;
    hsm->print = print;
    hsm->flags &= ~IEEE80211_HSM_FLAG_IN_TRANSITION;
    hsm->event_names = eventNames;
    hsm->num_event_names = numEventNames;
    // A long name is cut so that it always ends within the field.
    std::strncpy(hsm->name, name, IEEE80211_HSM_NAME_LEN - 1);
    hsm->name[IEEE80211_HSM_NAME_LEN - 1] = '\0';
    return hsm;
}

// Null is accepted. The queue goes first because it is part of the memory freed next. No exit
// routine runs for the current state.
void ieee80211_sm_delete(ieee80211_hsm_t *hsm)
{
    if (!hsm)
        return;
    OS_MESGQ_DESTROY(&hsm->mesg_q);
    OS_MEM_FREE(hsm);
}

void ieee80211_sm_history_add(ieee80211_hsm_t *hsm, ULONG kind, UCHAR state, UCHAR state2,
                              ULONG event)
{
    // The record is written under the lock too: posts from other threads
    // come round to the same slot once the ring wraps.
    qfw_os_spin_lock(&hsm->history_lock);
    // history_index is the next slot to write, and once the ring has filled that slot holds the
    // oldest record. After slot 9 it returns to 0, so the last ten records are kept.
    ULONG index = hsm->history_index;
    hsm->history_index = index + 1 >= IEEE80211_HSM_MAX_HISTORY ? 0 : index + 1;
    ieee80211_hsm_history_t *h = &hsm->history[index % IEEE80211_HSM_MAX_HISTORY];
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->kind = kind;
    h->event = event;
    h->state = state;
    h->state2 = state2;
    qfw_os_spin_unlock(&hsm->history_lock);
}

void ieee80211_sm_dispatch(ieee80211_hsm_t *hsm, USHORT event, USHORT len, const void *data)
{
    // Recorded before the send, so a post that the queue refuses still shows in the history. The
    // state noted is the one at posting time, which may differ from the one that later handles the
    // event.
    ieee80211_sm_history_add(hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, ieee80211_sm_get_curstate(hsm),
                             ieee80211_sm_get_curstate(hsm), event);
    if (OS_MESGQ_SEND(&hsm->mesg_q, event, len, data) != STATUS_SUCCESS && hsm->print)
        hsm->print(hsm->ctx, "HSM: %s : FAILED to deliver event %d !!! \n", hsm->name,
                   static_cast<int>(event));
}

NTSTATUS ieee80211_sm_dispatch_sync(ieee80211_hsm_t *hsm, USHORT event, USHORT len,
                                    const void *data, ULONG flags)
{
    // Success has the opposite sense to OS_MESGQ_SEND: here a non-zero result means delivered.
    if (OS_MESGQ_SEND_SYNC(&hsm->mesg_q, event, len, data, flags) != 0)
        return STATUS_SUCCESS;
    // Not delivered: say so, as a full queue does, and let the caller know.
    if (hsm->print)
        hsm->print(hsm->ctx, "HSM: %s : FAILED to deliver event %d !!! \n", hsm->name,
                   static_cast<int>(event));
    return STATUS_NOT_SUPPORTED;
}

void ieee80211_sm_event_handler(PVOID machine, USHORT event, USHORT len, PVOID data)
{
    auto *hsm = static_cast<ieee80211_hsm_t *>(machine);
    // 255 is the "no event" marker, refused before last_event or the history is touched.
    if (event == IEEE80211_HSM_EVENT_NONE) {
        if (hsm->print)
            hsm->print(hsm->ctx, "HSM: %s : invalid event %d\n", hsm->name,
                       static_cast<int>(event));
        return;
    }
    hsm->last_event = event;
    ieee80211_sm_history_add(hsm, IEEE80211_HSM_HISTORY_EVENT_HANDLED, ieee80211_sm_get_curstate(hsm),
                             ieee80211_sm_get_curstate(hsm), event);
    if (hsm->print) {
        if (hsm->event_names) {
            // An event past the end of the name list, or with a null entry in it, gets the
            // fallback text.
            const char *ename = event < hsm->num_event_names && hsm->event_names[event]
                                    ? hsm->event_names[event]
                                    : "UNKOWN_EVENT";
            hsm->print(hsm->ctx, "HSM: %s :current state %s event %s[%d] \n", hsm->name,
                       state_name(hsm, ieee80211_sm_get_curstate(hsm)), ename, static_cast<int>(event));
        } else {
            hsm->print(hsm->ctx, "HSM: %s :current state %s event %d \n", hsm->name,
                       state_name(hsm, ieee80211_sm_get_curstate(hsm)), static_cast<int>(event));
        }
    }
    // The climb follows a local copy and the table's parent links, so a transition made inside an
    // event routine does not alter the path.
    UCHAR s = ieee80211_sm_get_curstate(hsm);
    bool handled = false;
    for (;;) {
        // Set before the routine is called, because ieee80211_sm_transition_to compares the
        // target's parent with this level's. If state 4 declines an event and its parent 2 takes
        // it, the target must be a sibling of 2, not of 4.
        hsm->handling_state = s;
        const ieee80211_state_info &info = hsm->state_info[s];
        if (info.event && info.event(hsm->ctx, event, len, data)) {
            handled = true;
            break;
        }
        if (info.parent == IEEE80211_HSM_STATE_NONE)
            break;
        s = info.parent;
    }
    if (!handled && hsm->print)
        hsm->print(hsm->ctx, "HSM: %s : event %d not handled in state %s \n", hsm->name,
                   static_cast<int>(event), state_name(hsm, ieee80211_sm_get_curstate(hsm)));
}

// Runs the exit and entry routines inside the call, so the event routine that asked resumes with
// the machine already in its new state. For example, from 4 inside top state 2, with 2 handling
// the event and top state 0 starting in 1, a move to 0 exits 4 and 2, then enters 0 and 1.
void ieee80211_sm_transition_to(ieee80211_hsm_t *hsm, UCHAR state)
{
    if (hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION)
        wyn_dprintf("can not call state transition from entry/exit routines");
    hsm->flags |= IEEE80211_HSM_FLAG_IN_TRANSITION;
    ieee80211_sm_history_add(hsm, IEEE80211_HSM_HISTORY_TRANSITION, ieee80211_sm_get_curstate(hsm), state,
                             IEEE80211_HSM_EVENT_NONE);
    // The target indexes the table: one past its end is as invalid as 255.
    if (state == IEEE80211_HSM_STATE_NONE || state >= IEEE80211_HSM_MAX_STATES ||
        state >= hsm->num_states) {
        if (hsm->print)
            hsm->print(hsm->ctx, "HSM: %s : to state %d needs to be a valid state current_state=%d\n",
                       hsm->name, static_cast<int>(state), static_cast<int>(hsm->handling_state));
        return;
    }
    const ieee80211_state_info *table = hsm->state_info;
    // Top states all have parent 255 and so count as siblings. A state may also name itself, which
    // runs its exit and entry routines again.
    if (table[state].parent != table[hsm->handling_state].parent) {
        if (hsm->print)
            hsm->print(hsm->ctx,
                       "HSM: %s : invalid transition from %d to %d .do not have the same parent \n",
                       hsm->name, static_cast<int>(hsm->handling_state), static_cast<int>(state));
        return;
    }
    if (hsm->print)
        hsm->print(hsm->ctx, "HSM: %s: transition %s => %s \n", hsm->name,
                   state_name(hsm, ieee80211_sm_get_curstate(hsm)), state_name(hsm, state));
    // Set before the exit routines run, so they can read the target through
    // ieee80211_sm_get_nextstate while the current state is still the old one.
    hsm->next_state = state;
    // Exit from the current state through every ancestor up to the top.
    UCHAR s = ieee80211_sm_get_curstate(hsm);
    for (;;) {
        if (table[s].exit)
            table[s].exit(hsm->ctx);
        if (table[s].parent == IEEE80211_HSM_STATE_NONE)
            break;
        s = table[s].parent;
    }
    // Enter the target, then its initial sub-states down to a leaf.
    s = state;
    // Ends because validation made each initial sub-state a child of the state above it, in a tree
    // without loops.
    for (;;) {
        if (table[s].entry)
            table[s].entry(hsm->ctx);
        // Stored after the entry routine, so during entry ieee80211_sm_get_curstate still gives
        // the state before it: the old state for the target, then the enclosing state for each
        // sub-state.
        __atomic_store_n(&hsm->cur_state, s, __ATOMIC_RELEASE);
        if (table[s].initial_substate == IEEE80211_HSM_STATE_NONE)
            break;
        s = table[s].initial_substate;
        if (hsm->print)
            hsm->print(hsm->ctx, "HSM: %s: Entering Initial sub state %s \n", hsm->name,
                       state_name(hsm, s));
    }
    // The target may have led down to a sub-state, so next_state is brought level with the state
    // actually reached.
    hsm->next_state = ieee80211_sm_get_curstate(hsm);
    hsm->flags &= ~IEEE80211_HSM_FLAG_IN_TRANSITION;
}

// The queue is drained before the state changes, so events waiting for the old state are not
// handled in the new one. The drain happens even when the state is then refused. Initial
// sub-states are not followed, so pass the exact state wanted.
void ieee80211_sm_reset(ieee80211_hsm_t *hsm, UCHAR state, os_mesgq_drain_cb_t callback)
{
    OS_MESGQ_DRAIN(&hsm->mesg_q, callback);
    if (state >= hsm->num_states)
        return;
    __atomic_store_n(&hsm->cur_state, state, __ATOMIC_RELEASE);
    hsm->next_state = state;
}

// Read by posters on other threads for the history, so one atomic byte read.
UCHAR ieee80211_sm_get_curstate(const ieee80211_hsm_t *hsm) { return __atomic_load_n(&hsm->cur_state, __ATOMIC_ACQUIRE); }
// Differs from the current state only while a transition is running; unlike the current state, it
// is a plain read.
UCHAR ieee80211_sm_get_nextstate(const ieee80211_hsm_t *hsm) { return hsm->next_state; }
const char *ieee80211_sm_get_curstate_name(const ieee80211_hsm_t *hsm)
{
    return state_name(hsm, ieee80211_sm_get_curstate(hsm));
}

void ieee80211_sm_print(PVOID, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    // Output longer than 255 characters is cut to fit and still terminated.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // Passed through %s so that a percent sign in the finished text is not taken as a format.
    wyn_dprintf("%s", line);
}
