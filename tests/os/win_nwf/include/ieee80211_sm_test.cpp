/*
 * Runs a four-state hierarchical machine through creation, queued events, transitions, reset and
 * history, and compares the exact calls and printed lines it produces. The state table's routines
 * and the print routine get the same recorder as context; entry and exit routines log their names
 * there, and event routines reach the machine through it to ask for transitions. A dispatch only
 * queues an event, so a test must let the queue run before it looks at the result. Each test that
 * gets a machine deletes it at the end.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "os/win_nwf/include/ieee80211_sm.h"
#include "osq_fixture.h"

namespace {

// Marks a table entry without a parent or without an initial sub-state.
constexpr UCHAR NONE = IEEE80211_HSM_STATE_NONE;

// What the machine's routines and print routine did, in order.
struct recorder {
    std::vector<std::string> calls;
    std::vector<std::string> printed;
    // The event routines get only the recorder as context, so this has to point to the machine
    // before an event runs; create() sets it.
    ieee80211_hsm_t *hsm = nullptr;
    std::string payload;
};

// Keeps each formatted line as one entry, so tests can compare whole messages and their order. A
// line over 511 characters would be cut to fit the buffer.
void rec_print(PVOID context, const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    static_cast<recorder *>(context)->printed.push_back(line);
}

// R (top, initial A) with children A (initial A1) and B; A1 is A's child.
enum : UCHAR { R = 0, A = 1, B = 2, A1 = 3 };
// The state that handles an event is also the one whose parent is compared with the target's
// parent, which is why the first two events differ although both are sent in A1 and aim at B.
enum : USHORT {
    EV_A_TO_B = 1,     // handled by A
    EV_A1_TO_B = 2,    // handled by A1, whose parent is not B's
    EV_B_TO_A = 3,     // handled by B
    EV_BAD_TARGET = 4, // handled by A1: a transition to a state outside the table
    EV_PAYLOAD = 5,    // handled by A1: keeps the data
    EV_NOBODY = 7,
};

recorder *rec(PVOID c) { return static_cast<recorder *>(c); }
void log(PVOID c, const char *what) { rec(c)->calls.push_back(what); }

void entry_R(PVOID c) { log(c, "entry R"); }
void exit_R(PVOID c) { log(c, "exit R"); }
void entry_A(PVOID c) { log(c, "entry A"); }
void exit_A(PVOID c) { log(c, "exit A"); }
void entry_B(PVOID c) { log(c, "entry B"); }
void exit_B(PVOID c) { log(c, "exit B"); }
void entry_A1(PVOID c) { log(c, "entry A1"); }
void exit_A1(PVOID c) { log(c, "exit A1"); }

// Returning 0 hands the event to the parent's routine. R is the top, so an event that gets here is
// reported as not handled.
int event_R(PVOID, USHORT, USHORT, PVOID) { return 0; }
// Also sees what A1 declined while the machine is in A1. A and B share the parent R, so this
// transition is allowed even though the current state is A1.
int event_A(PVOID c, USHORT e, USHORT, PVOID)
{
    if (e != EV_A_TO_B)
        return 0;
    ieee80211_sm_transition_to(rec(c)->hsm, B);
    return 1;
}
int event_B(PVOID c, USHORT e, USHORT, PVOID)
{
    if (e != EV_B_TO_A)
        return 0;
    ieee80211_sm_transition_to(rec(c)->hsm, A);
    return 1;
}
// Returns 1 for the two transitions that are refused as well: the event counts as handled and is
// not offered to A.
int event_A1(PVOID c, USHORT e, USHORT len, PVOID data)
{
    switch (e) {
    case EV_A1_TO_B:
        ieee80211_sm_transition_to(rec(c)->hsm, B);
        return 1;
    case EV_BAD_TARGET:
        // The table has entries 0 to 3, so 10 names no state.
        ieee80211_sm_transition_to(rec(c)->hsm, 10);
        return 1;
    case EV_PAYLOAD:
        // Copied by length, as the data carries no terminator, and kept so that the test can read
        // it after the event is over.
        rec(c)->payload.assign(static_cast<const char *>(data), len);
        return 1;
    default:
        return 0;
    }
}

// Fields in order: id, parent, initial sub-state, super-state flag, name, entry, exit and event
// routine. Each id must equal its index, so the rows follow the values of the state enum. R leads
// to A and A to A1, which makes A1 the state reached when A is entered.
const ieee80211_state_info k_table[] = {
    {R, NONE, A, 1, "R", entry_R, exit_R, event_R},
    {A, R, A1, 1, "A", entry_A, exit_A, event_A},
    {B, R, NONE, 0, "B", entry_B, exit_B, event_B},
    {A1, A, NONE, 0, "A1", entry_A1, exit_A1, event_A1},
};

class HsmTest : public OsBlockTest {
protected:
    recorder r;

    ieee80211_hsm_t *create(UCHAR initial = A1, ULONG queue_type = OS_MESGQ_TYPE_HIGH_PRIORITY,
                            UCHAR queue_count = 8, const char *const *names = nullptr,
                            ULONG name_count = 0, const char *name = "sm")
    {
        // The recorder is passed as context for the state routines and the print routine alike. On
        // failure the pointer stored is null, and that is what the caller gets.
        r.hsm = ieee80211_sm_create(osb, name, &r, initial, k_table, 4, queue_count, 16,
                                    queue_type, 0, rec_print, names, name_count);
        return r.hsm;
    }
    // Queues the event and then lets the queue run, so its effects are there on return. An empty
    // string is sent as a null pointer with length 0; "abc" is sent as 3 bytes.
    void event(USHORT e, const std::string &data = "")
    {
        ieee80211_sm_dispatch(r.hsm, e, static_cast<USHORT>(data.size()),
                              data.empty() ? nullptr : data.data());
        pass();
    }
    // Forgets calls and messages only; the machine and the last payload stay.
    void clear()
    {
        r.calls.clear();
        r.printed.clear();
    }
};

TEST_F(HsmTest, BadTablesAreRefusedWithTheFirstFaultFound)
{
    // A state without sub-states. The routines may be null here because these tables are refused
    // before a state is entered.
    auto leaf = [](UCHAR id, UCHAR parent) {
        return ieee80211_state_info{id, parent, NONE, 0, "s", nullptr, nullptr, event_R};
    };
    auto super = [](UCHAR id, UCHAR parent, UCHAR initial) {
        return ieee80211_state_info{id, parent, initial, 1, "s", nullptr, nullptr, event_R};
    };
    struct table_case {
        const char *what;
        std::vector<ieee80211_state_info> table;
        UCHAR initial;
        const char *message; // null: refused without a message
    };
    std::vector<ieee80211_state_info> too_many;
    // Ids 0 to 200 match their indexes and have no parent, so the number of entries is the only
    // thing wrong.
    for (int i = 0; i < 201; ++i)
        too_many.push_back(leaf(static_cast<UCHAR>(i), NONE));
    // Each table is built to reach one check. In the parent loop, 0 and 1 name each other both as
    // parent and as initial sub-state, so the sub-state checks pass and the loop is what remains.
    // A sub-state or parent outside the table gives the same message as one of the wrong kind.
    std::vector<table_case> cases = {
        {"201 states", too_many, 0, nullptr},
        {"id is not the index", {leaf(0, NONE), leaf(2, NONE)}, 0,
         "HSM: bad : entry 1 has invalid state 2 \n"},
        {"super state without initial sub-state", {super(0, NONE, NONE)}, 0,
         "HSM: bad : entry 0 is marked as super state but has no initial sub state \n"},
        {"leaf with an initial sub-state",
         {{0, NONE, 1, 0, "s", nullptr, nullptr, event_R}, leaf(1, 0)}, 0,
         "HSM: bad : entry 0 is not a super state but has initial sub state \n"},
        {"initial sub-state of another parent",
         {super(0, NONE, 2), super(1, NONE, 2), leaf(2, 1)}, 0,
         "HSM: bad : entry 0 initial sub state is not a sub state \n"},
        {"initial sub-state outside the table", {super(0, NONE, 9)}, 0,
         "HSM: bad : entry 0 initial sub state is not a sub state \n"},
        {"parent loop", {super(0, 1, 1), super(1, 0, 0)}, 0,
         "HSM: bad : detected a loop with entry 0 \n"},
        {"parent that is not a super state", {leaf(0, NONE), leaf(1, 0)}, 0,
         "HSM: bad : state 0 is marked as perent of 1 but is not a super state \n"},
        {"parent outside the table", {leaf(0, 5)}, 0,
         "HSM: bad : state 5 is marked as perent of 0 but is not a super state \n"},
        {"initial state outside the table", {leaf(0, NONE)}, 9,
         "HSM: bad : initial state 9 is not a valid state \n"},
    };
    // Taken once before the loop, so each refused table has to bring the memory in use back to the
    // same figure.
    size_t mem = plat_mem_outstanding();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        ieee80211_hsm_t *hsm = ieee80211_sm_create(
            osb, "bad", &r, c.initial, c.table.data(), static_cast<UCHAR>(c.table.size()), 4, 8,
            OS_MESGQ_TYPE_HIGH_PRIORITY, 0, rec_print, nullptr, 0);
        EXPECT_EQ(hsm, nullptr);
        if (c.message) {
            // The whole list is compared: one message and no second one, with spelling and
            // trailing blanks as printed.
            EXPECT_EQ(r.printed, std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(r.printed.empty());
        }
        EXPECT_EQ(plat_mem_outstanding(), mem);
    }
}

TEST_F(HsmTest, AllocationAndQueueFailuresAreReportedAndLeaveNothing)
{
    size_t mem = plat_mem_outstanding();
    // Makes the first allocation fail. The failure is used up by this create(), so the next
    // creation gets as far as its queue.
    plat_fail_at("mem", 1);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm : hsm allocation failed \n"});
    clear();
    // Called directly because create() passes 0 where the synchronous flag goes. Queue type 2 with
    // that flag makes the queue setup fail, and the memory check below covers what had been
    // allocated by then.
    EXPECT_EQ(ieee80211_sm_create(osb, "sm", &r, A1, k_table, 4, 8, 16, 2,
                                  IEEE80211_HSM_SYNCHRONOUS, rec_print, nullptr, 0),
              nullptr);
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm : OS_MESGQ_INIT  failed \n"});
    EXPECT_EQ(plat_mem_outstanding(), mem);
}

TEST_F(HsmTest, CreationEntersNothingAndANameOf64OrMoreCharactersIsCut)
{
    std::string long_name(70, 'n');
    ASSERT_NE(create(A1, OS_MESGQ_TYPE_HIGH_PRIORITY, 8, nullptr, 0, long_name.c_str()), nullptr);
    // The initial state is set without running its entry routine.
    EXPECT_TRUE(r.calls.empty());
    // 63 characters and the terminator make 64.
    EXPECT_EQ(std::strlen(r.hsm->name), 63u);
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1);
    EXPECT_EQ(ieee80211_sm_get_nextstate(r.hsm), A1);
    EXPECT_STREQ(ieee80211_sm_get_curstate_name(r.hsm), "A1");
    // 255 stands for no event yet; it cannot be mistaken for a real one, since a dispatch of 255
    // is refused.
    EXPECT_EQ(r.hsm->last_event, 255);
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, ATransitionExitsEveryAncestorToTheTopAndEntersOnlyTheTarget)
{
    ASSERT_NE(create(), nullptr);
    // A1 declines the event and its parent A handles it, but the exits still begin at A1, the
    // current state.
    event(EV_A_TO_B);
    // R is left although it is B's parent too, and it is not entered again.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"exit A1", "exit A", "exit R", "entry B"}));
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), B);
    EXPECT_EQ(ieee80211_sm_get_nextstate(r.hsm), B);
    EXPECT_EQ(r.hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION, 0u);
    EXPECT_EQ(r.printed, (std::vector<std::string>{"HSM: sm :current state A1 event 1 \n",
                                                   "HSM: sm: transition A1 => B \n"}));

    // From A1 itself, B is not a sibling: refused, nothing exits or enters.
    ieee80211_sm_reset(r.hsm, A1, nullptr);
    clear();
    event(EV_A1_TO_B);
    // The refusal comes before the first exit routine, so the machine stays where it was.
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1);
    EXPECT_EQ(r.printed.back(),
              "HSM: sm : invalid transition from 3 to 2 .do not have the same parent \n");
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, ATransitionToASuperStateDescendsThroughItsInitialSubStates)
{
    // Starting in B runs no entry routine, so the calls below come from the transition alone.
    ASSERT_NE(create(B), nullptr);
    event(EV_B_TO_A);
    // Entry goes on below the target: A names A1 as its initial sub-state, A1 names none, and
    // there the descent ends.
    EXPECT_EQ(r.calls,
              (std::vector<std::string>{"exit B", "exit R", "entry A", "entry A1"}));
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1);
    EXPECT_EQ(r.printed, (std::vector<std::string>{
                             "HSM: sm :current state B event 3 \n",
                             "HSM: sm: transition B => A \n",
                             "HSM: sm: Entering Initial sub state A1 \n",
                         }));
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, AnInvalidTargetChangesNothingAndTheNextTransitionStillWorks)
{
    ASSERT_NE(create(), nullptr);
    // The request to go to state 10 is made by A1's routine, which reports the event as handled
    // all the same.
    event(EV_BAD_TARGET);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1);
    EXPECT_EQ(r.printed.back(),
              "HSM: sm : to state 10 needs to be a valid state current_state=3\n");
    // The failed transition left the in-transition flag set; the next one
    // goes on regardless and clears it.
    EXPECT_NE(r.hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION, 0u);
    event(EV_A_TO_B);
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), B);
    EXPECT_EQ(r.hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION, 0u);
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, EventsAreTracedByNameAndUnhandledOrInvalidOnesReported)
{
    // The event number is the index. Event 7 lies past the four names and event 2 has a null
    // entry; both are traced as unknown, with the number.
    const char *names[] = {"EV_ZERO", "EV_A_TO_B", nullptr, "EV_B_TO_A"};
    ASSERT_NE(create(A1, OS_MESGQ_TYPE_HIGH_PRIORITY, 8, names, 4), nullptr);
    event(EV_NOBODY);
    event(0);
    EXPECT_EQ(r.printed, (std::vector<std::string>{
                             "HSM: sm :current state A1 event UNKOWN_EVENT[7] \n",
                             "HSM: sm : event 7 not handled in state A1 \n",
                             "HSM: sm :current state A1 event EV_ZERO[0] \n",
                             "HSM: sm : event 0 not handled in state A1 \n",
                         }));
    clear();
    // Runs the event in this call without the queue, so no pass() is needed.
    ieee80211_sm_event_handler(r.hsm, 2, 0, nullptr); // its name entry is null
    // The trace line comes first; A1 then asks for B and is refused, which prints a second line.
    EXPECT_EQ(r.printed.front(), "HSM: sm :current state A1 event UNKOWN_EVENT[2] \n");
    clear();
    event(255);
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm : invalid event 255\n"});
    // Event 255 is turned away before it is recorded, so the last event is still the 2 handled
    // above.
    EXPECT_EQ(r.hsm->last_event, 2);
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, WithoutEventNamesTheEventIsTracedByNumber)
{
    ASSERT_NE(create(), nullptr);
    event(EV_PAYLOAD, "abc");
    // One line only: the event was handled, so there is no complaint after the trace.
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm :current state A1 event 5 \n"});
    EXPECT_EQ(r.payload, "abc");
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, TheHistoryKeepsTheTenNewestRecords)
{
    ASSERT_NE(create(), nullptr);
    for (ULONG e = 0; e < 11; ++e)
        ieee80211_sm_history_add(r.hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED,
                                 static_cast<UCHAR>(e), static_cast<UCHAR>(e + 100), e);
    // Eleven records in ten slots: the index wraps after the tenth, the record of event 10 goes to
    // slot 0, and the next free slot is 1.
    EXPECT_EQ(r.hsm->history_index, 1u);
    EXPECT_EQ(r.hsm->history[0].event, 10u); // the eleventh replaced the first
    for (ULONG slot = 1; slot < 10; ++slot) {
        EXPECT_EQ(r.hsm->history[slot].event, slot);
        EXPECT_EQ(r.hsm->history[slot].state, slot);
        EXPECT_EQ(r.hsm->history[slot].state2, slot + 100);
        EXPECT_EQ(r.hsm->history[slot].kind, IEEE80211_HSM_HISTORY_EVENT_POSTED);
    }
    // A dispatch, its handling and a transition each leave their record.
    r.hsm->history_index = 0;
    // With the index back at 0, the new records overwrite slots 0 to 2 and can be read at fixed
    // places.
    event(EV_A_TO_B);
    const ieee80211_hsm_history_t *h = r.hsm->history;
    EXPECT_EQ(h[0].kind, IEEE80211_HSM_HISTORY_EVENT_POSTED);
    EXPECT_EQ(h[1].kind, IEEE80211_HSM_HISTORY_EVENT_HANDLED);
    EXPECT_EQ(h[1].event, EV_A_TO_B);
    EXPECT_EQ(h[2].kind, IEEE80211_HSM_HISTORY_TRANSITION);
    // A transition is not an event, so its record has 255 there, with the old state and the target
    // in the two state fields.
    EXPECT_EQ(h[2].event, 255u);
    EXPECT_EQ(h[2].state, A1);
    EXPECT_EQ(h[2].state2, B);
    ieee80211_sm_delete(r.hsm);
}

// Events are posted from several threads at once: once the ring wraps two
// of them come to the same slot, and each record stays whole.
TEST_F(HsmTest, HistoryRecordsPostedFromTwoThreadsStayWhole)
{
    ASSERT_NE(create(), nullptr);
    // Both state fields follow from the event number, so a record mixed from two writers gives
    // itself away. The threads use 0 to 499 and 1000 to 1499, and it does not matter whose records
    // are left at the end.
    auto post = [this](ULONG base) {
        for (ULONG e = base; e < base + 500; ++e)
            ieee80211_sm_history_add(r.hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, static_cast<UCHAR>(e),
                                     static_cast<UCHAR>(e + 1), e);
    };
    std::thread other(post, 1000);
    post(0);
    // The history is read only after the other writer has ended.
    plat_thread_join(other);
    for (const ieee80211_hsm_history_t &h : r.hsm->history) {
        EXPECT_EQ(h.kind, IEEE80211_HSM_HISTORY_EVENT_POSTED);
        // The states keep the low 8 bits: event 1499 has state 219 and state2 220, and for an
        // event ending in 255 state2 wraps to 0.
        EXPECT_EQ(h.state, static_cast<UCHAR>(h.event));
        EXPECT_EQ(h.state2, static_cast<UCHAR>(h.event + 1));
    }
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, AnEventThatCannotBeQueuedOrSentSynchronouslyIsReported)
{
    // A queue of one: the first event waits in it and the second finds no room.
    ASSERT_NE(create(A1, OS_MESGQ_TYPE_HIGH_PRIORITY, 1), nullptr);
    ieee80211_sm_dispatch(r.hsm, EV_NOBODY, 0, nullptr);
    ieee80211_sm_dispatch(r.hsm, EV_A_TO_B, 0, nullptr);
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm : FAILED to deliver event 1 !!! \n"});
    pass();
    // Had the second event been kept, the machine would be in B now.
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1); // the lost event did not arrive
    clear();
    // The machine was created without the synchronous flag, so the call is refused; the pass()
    // after it shows that the event was not queued instead.
    EXPECT_EQ(ieee80211_sm_dispatch_sync(r.hsm, EV_A_TO_B, 0, nullptr, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.printed, std::vector<std::string>{"HSM: sm : FAILED to deliver event 1 !!! \n"});
    pass();
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), A1);
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, ResetDiscardsQueuedEventsAndSetsTheStateWithoutEntryOrExit)
{
    ASSERT_NE(create(), nullptr);
    ieee80211_sm_dispatch(r.hsm, EV_A_TO_B, 0, nullptr);
    ieee80211_sm_dispatch(r.hsm, EV_NOBODY, 0, nullptr);
    // Static because the callback captures nothing, and cleared because it outlives one run of the
    // test.
    static std::vector<USHORT> discarded;
    discarded.clear();
    ieee80211_sm_reset(r.hsm, B, [](os_mesg_queue_t *, PVOID, USHORT type, USHORT, PVOID) {
        discarded.push_back(type);
    });
    // The callback gets the waiting events in the order they were sent.
    EXPECT_EQ(discarded, (std::vector<USHORT>{EV_A_TO_B, EV_NOBODY}));
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), B);
    ieee80211_sm_reset(r.hsm, 42, nullptr); // outside the table: ignored
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), B);
    // Runs whatever might still be queued; no call and no trace line means both events are gone.
    pass();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.printed.empty());
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, ALowPriorityMachineRunsItsEventsInAWorkItem)
{
    // Type 1 instead of the high-priority type. The event is then run by draining the work items,
    // so event() with its pass() is not used here.
    ASSERT_NE(create(A1, 1), nullptr);
    ieee80211_sm_dispatch(r.hsm, EV_A_TO_B, 0, nullptr);
    plat_workitems_drain();
    EXPECT_EQ(ieee80211_sm_get_curstate(r.hsm), B);
    ieee80211_sm_delete(r.hsm);
}

TEST_F(HsmTest, TheDefaultPrintRoutinePrintsNothingInThisBuild)
{
    r.hsm = ieee80211_sm_create(osb, "quiet", &r, A1, k_table, 4, 8, 16,
                                OS_MESGQ_TYPE_HIGH_PRIORITY, 0, ieee80211_sm_print, nullptr, 0);
    ASSERT_NE(r.hsm, nullptr);
    // With the recording print routine this event gives two lines, a trace and a complaint, so an
    // empty debug log is not for want of messages.
    event(EV_NOBODY);
    EXPECT_TRUE(dbg().empty());
    ieee80211_sm_delete(r.hsm);
}

} // namespace
