// Requestor ids, the event-handler table and its delivery, and stopping a
// scan.
#include "tests/umac/scan/scanner_fixture.h"
#include <atomic>
#include <string>
#include <thread>

namespace scanner_api_test {

TEST_F(ScannerTest, RequestorSlotsExhaustAndAreReused)
{
    USHORT ids[IEEE80211_SCAN_MAX_REQUESTORS] = {};
    for (int i = 0; i < IEEE80211_SCAN_MAX_REQUESTORS; ++i) {
        const std::string name = "module" + std::to_string(i);
        ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, name.c_str(), &ids[i]), 0);
        EXPECT_EQ(ids[i], static_cast<USHORT>(0x8000 | i));
    }
    USHORT extra = 0;
    EXPECT_EQ(ieee80211_scan_get_requestor_id(ss, "late", &extra), IEEE80211_E_NOMEM);
    EXPECT_EQ(ieee80211_scan_get_requestor_id(ss, nullptr, &extra), IEEE80211_E_INVAL);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, ids[5]), "module5");

    ieee80211_scan_clear_requestor_id(ss, ids[5]);
    ieee80211_scan_clear_requestor_id(ss, ids[9]);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, ids[5]), "unknown");
    ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, "late", &extra), 0);
    EXPECT_EQ(extra, ids[5]);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, extra), "late");

    // A 63-character limit on names; ids outside the table are ignored.
    const std::string longName(100, 'x');
    ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, longName.c_str(), &extra), 0);
    EXPECT_EQ(std::string(ieee80211_scan_get_requestor_name(ss, extra)), std::string(63, 'x'));
    ieee80211_scan_clear_requestor_id(ss, 0x8000 | 40);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, 0x8000 | 40), "unknown");
}

TEST_F(ScannerTest, ClearingAnIdTheSlotDoesNotHoldFreesNothing)
{
    USHORT a = 0, b = 0;
    ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, "a", &a), 0);
    ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, "b", &b), 0);
    // An id never handed out (0, or a slot number without the id bit)
    // points at a slot someone else holds.
    ieee80211_scan_clear_requestor_id(ss, 0);
    ieee80211_scan_clear_requestor_id(ss, static_cast<USHORT>(b & 0x7FFF));
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, a), "a");
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, b), "b");
    USHORT c = 0;
    ASSERT_EQ(ieee80211_scan_get_requestor_id(ss, "c", &c), 0);
    EXPECT_EQ(c, 0x8002);

    // The vap form remembers the id and ignores a null vap.
    USHORT d = 0;
    ASSERT_EQ(wlan_scan_get_requestor_id(vap, "d", &d), 0);
    EXPECT_EQ(vap->vap_scan_requestor, d);
    wlan_scan_clear_requestor_id(nullptr, d);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, d), "d");
    wlan_scan_clear_requestor_id(vap, d);
    EXPECT_STREQ(ieee80211_scan_get_requestor_name(ss, d), "unknown");
}

// Handlers record "<tag>:<event type>"; some change the table while called.
struct handler_log {
    std::vector<std::string> calls;
    ieee80211_scanner *ss = nullptr;
};
struct handler_arg {
    handler_log *log;
    const char *tag;
    void (*action)(handler_arg *self);
    handler_arg *other = nullptr;
};
void scanner_api_record(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *a = static_cast<handler_arg *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    a->log->calls.push_back(std::string(a->tag) + ":" + std::to_string(ev->type));
    if (a->action)
        a->action(a);
}
void scanner_api_unregister_self(handler_arg *a)
{
    EXPECT_EQ(ieee80211_scan_unregister_event_handler(a->log->ss, scanner_api_record, a), 0);
}
void scanner_api_unregister_other(handler_arg *a)
{
    EXPECT_EQ(ieee80211_scan_unregister_event_handler(a->log->ss, scanner_api_record, a->other), 0);
}
void scanner_api_register_other(handler_arg *a)
{
    EXPECT_EQ(ieee80211_scan_register_event_handler(a->log->ss, scanner_api_record, a->other), 0);
}

TEST_F(ScannerTest, HandlerTableLimitsAndOrder)
{
    handler_log log;
    log.ss = ss;
    // The device's own users hold some slots already.
    const int used = ss->ss_nhandlers;
    std::vector<handler_arg> args(IEEE80211_SCAN_MAX_HANDLERS + 1, handler_arg{&log, "h", nullptr});
    for (int i = used; i < IEEE80211_SCAN_MAX_HANDLERS; ++i)
        ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_record, &args[i]), 0);
    EXPECT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_record, &args[IEEE80211_SCAN_MAX_HANDLERS]),
              IEEE80211_E_NOMEM);
    EXPECT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_record, &args[used]), IEEE80211_E_ALREADY);
    for (int i = used; i < IEEE80211_SCAN_MAX_HANDLERS; ++i)
        ASSERT_EQ(ieee80211_scan_unregister_event_handler(ss, scanner_api_record, &args[i]), 0);
    EXPECT_EQ(ieee80211_scan_unregister_event_handler(ss, scanner_api_record, &args[used]), IEEE80211_E_NOTAVAIL);
    EXPECT_EQ(ss->ss_nhandlers, used);

    // Unregistering the first of three moves the third into its slot.
    handler_arg one{&log, "1", nullptr}, two{&log, "2", nullptr}, three{&log, "3", nullptr};
    for (handler_arg *a : {&one, &two, &three})
        ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_record, a), 0);
    ASSERT_EQ(ieee80211_scan_unregister_event_handler(ss, scanner_api_record, &one), 0);
    EXPECT_EQ(ss->ss_event_handler_args[used], &three);
    scanner_post_event(ss, vap, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE, 7, 0x8000, nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"3:0", "2:0"}));
    for (handler_arg *a : {&two, &three})
        ieee80211_scan_unregister_event_handler(ss, scanner_api_record, a);
}

// A handler that, once called, holds its call until released.
struct held_handler {
    KEVENT entered;
    KEVENT release;
    std::atomic<int> order{0};
    int returned = 0;
    int unregistered = 0;
};
void scanner_api_hold(ieee80211vap *, PVOID, PVOID arg)
{
    auto *h = static_cast<held_handler *>(arg);
    KeSetEvent(&h->entered, 0, FALSE);
    KeWaitForSingleObject(&h->release, Executive, KernelMode, FALSE, nullptr);
    h->returned = ++h->order;
}

// The caller of an unregistration frees the handler's argument next: it
// returns only once a call of the pair under way on another thread has
// returned.
TEST_F(ScannerTest, UnregisterWaitsForACallUnderWayOnAnotherThread)
{
    held_handler h;
    KeInitializeEvent(&h.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&h.release, NotificationEvent, FALSE);
    ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_hold, &h), 0);
    std::thread deliver(
        [&] { scanner_post_event(ss, vap, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE, 7, 0x8000, nullptr); });
    KeWaitForSingleObject(&h.entered, Executive, KernelMode, FALSE, nullptr);
    const int waiting = plat_clock_timed_waiters();
    std::thread unregister([&] {
        EXPECT_EQ(ieee80211_scan_unregister_event_handler(ss, scanner_api_hold, &h), 0);
        h.unregistered = ++h.order;
    });
    EXPECT_TRUE(plat_clock_wait_for_waiters(waiting + 1)) << "the unregistration did not wait";
    KeSetEvent(&h.release, 0, FALSE);
    plat_thread_join(unregister);
    plat_thread_join(deliver);
    EXPECT_EQ(h.returned, 1);
    EXPECT_EQ(h.unregistered, 2);
}

// A handler that holds only its first call until released.
struct held_first {
    KEVENT entered;
    KEVENT release;
    std::atomic<int> calls{0};
};
void scanner_api_hold_first(ieee80211vap *, PVOID, PVOID arg)
{
    auto *h = static_cast<held_first *>(arg);
    if (h->calls.fetch_add(1) != 0)
        return;
    KeSetEvent(&h->entered, 0, FALSE);
    KeWaitForSingleObject(&h->release, Executive, KernelMode, FALSE, nullptr);
}

// The steps of the lost-wake case, run on the first unregistration's
// thread at its releases of the scanner's lock.
struct two_waiters {
    ieee80211_scanner *ss = nullptr;
    held_first a, b;
    std::thread first, second, secondWaiter;
    int releases = 0;
};
thread_local bool t_first_waiter = false;

void scanner_api_between_look_and_wait(void *context);

// The first release is the unregistration's own (the pair leaves the
// table); the second follows its look at the calls under way.
void scanner_api_on_release(void *context)
{
    auto *t = static_cast<two_waiters *>(context);
    if (!t_first_waiter || ++t->releases < 2) {
        plat_spinlock_on_release(&t->ss->ss_lock.lock, scanner_api_on_release, t);
        return;
    }
    scanner_api_between_look_and_wait(t);
}

// A's call ends, which is announced; then B's unregistration begins its
// own wait for B's call before A's waiter has waited at all.
void scanner_api_between_look_and_wait(void *context)
{
    auto *t = static_cast<two_waiters *>(context);
    KeSetEvent(&t->a.release, 0, FALSE);
    plat_thread_join(t->first);
    const int waiting = plat_clock_timed_waiters();
    t->secondWaiter =
        std::thread([t] { EXPECT_EQ(ieee80211_scan_unregister_event_handler(t->ss, scanner_api_hold_first, &t->b), 0); });
    EXPECT_TRUE(plat_clock_wait_for_waiters(waiting + 1)) << "the second unregistration did not wait";
}

// Two unregistrations wait at once, each for its own pair's call. The end
// of the first pair's call is announced after its waiter looked and before
// it waits, and the second waiter starts waiting meanwhile: the first one
// still returns at once instead of sleeping through its bound.
TEST_F(ScannerTest, AnEndOfCallIsNotLostToAnotherWaiter)
{
    two_waiters t;
    t.ss = ss;
    for (held_first *h : {&t.a, &t.b}) {
        KeInitializeEvent(&h->entered, NotificationEvent, FALSE);
        KeInitializeEvent(&h->release, NotificationEvent, FALSE);
        ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_hold_first, h), 0);
    }
    // One delivery held in A's call, a second one in B's.
    t.first = std::thread(
        [&] { scanner_post_event(ss, vap, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE, 7, 0x8000, nullptr); });
    KeWaitForSingleObject(&t.a.entered, Executive, KernelMode, FALSE, nullptr);
    t.second = std::thread(
        [&] { scanner_post_event(ss, vap, IEEE80211_SCAN_STARTED, IEEE80211_REASON_NONE, 8, 0x8000, nullptr); });
    KeWaitForSingleObject(&t.b.entered, Executive, KernelMode, FALSE, nullptr);

    plat_spinlock_on_release(&ss->ss_lock.lock, scanner_api_on_release, &t);
    const ULONGLONG start = plat_clock_now_us();
    std::atomic<ULONGLONG> returned{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        t_first_waiter = true;
        EXPECT_EQ(ieee80211_scan_unregister_event_handler(ss, scanner_api_hold_first, &t.a), 0);
        returned = plat_clock_now_us();
        done = true;
    });
    // The clock stands still here: a waiter that missed its wake sleeps
    // until the test moves it past the waiter's bound.
    const bool atOnce = plat_wait_until([&] { return done.load(); }, 0, "the first unregistration's return");
    EXPECT_TRUE(atOnce) << "the first waiter slept on: its wake was cleared by the second";
    if (!atOnce)
        plat_clock_advance_ms(1000);
    plat_thread_join(waiter);
    plat_spinlock_on_release(&ss->ss_lock.lock, nullptr, nullptr);
    EXPECT_EQ(t.releases, 2) << "the first unregistration's steps were not seen";
    EXPECT_EQ(returned.load(), start) << "the first waiter waited for time to pass";

    KeSetEvent(&t.b.release, 0, FALSE);
    plat_thread_join(t.second);
    if (t.secondWaiter.joinable())
        plat_thread_join(t.secondWaiter);
}

struct delivery_case {
    const char *name;
    int actor;                  // index of the handler that acts
    void (*action)(handler_arg *);
    int other;                  // index the action names (3 = a new one)
    std::vector<std::string> calls;
    std::vector<std::string> second;   // a second event afterwards
};

TEST_F(ScannerTest, DeliveryWhileHandlersChangeTheTable)
{
    const delivery_case cases[] = {
        // A's slot gets C, which was not yet called: C still gets the event once.
        {"first unregisters itself", 0, scanner_api_unregister_self, -1, {"A:1", "B:1", "C:1"}, {"C:2", "B:2"}},
        {"first unregisters the last", 0, scanner_api_unregister_other, 2, {"A:1", "B:1"}, {"A:2", "B:2"}},
        {"second unregisters the first", 1, scanner_api_unregister_other, 0, {"A:1", "B:1", "C:1"}, {"C:2", "B:2"}},
        {"first registers a new one", 0, scanner_api_register_other, 3, {"A:1", "B:1", "C:1"},
         {"A:2", "B:2", "C:2", "N:2"}},
    };
    for (const delivery_case &c : cases) {
        SCOPED_TRACE(c.name);
        handler_log log;
        log.ss = ss;
        handler_arg h[4] = {{&log, "A", nullptr}, {&log, "B", nullptr}, {&log, "C", nullptr}, {&log, "N", nullptr}};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_record, &h[i]), 0);
        h[c.actor].action = c.action;
        h[c.actor].other = c.other >= 0 ? &h[c.other] : nullptr;
        scanner_post_event(ss, vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 7, 0x8000, nullptr);
        EXPECT_EQ(log.calls, c.calls);
        h[c.actor].action = nullptr;
        log.calls.clear();
        scanner_post_event(ss, vap, IEEE80211_SCAN_RADIO_MEASUREMENT_START, 0, 7, 0x8000, nullptr);
        EXPECT_EQ(log.calls, c.second);
        for (handler_arg &a : h)
            ieee80211_scan_unregister_event_handler(ss, scanner_api_record, &a);
    }
}

TEST_F(ScannerTest, StopMatchesTheRunningScan)
{
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0, 0, 0), IEEE80211_E_NOTAVAIL);
    ASSERT_EQ(run(&params_, 0x123), 0);
    // The id of some other (queued) request.
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x124, 0, 0), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0, 0, 0), 0);
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, IEEE80211_SCAN_STOP_PREEMPT, 0), 0);
    // A synchronous stop carries its mode word to the machine.
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, 0, IEEE80211_SCAN_STOP_SYNC), 0);
    EXPECT_EQ(posted(), (std::vector<USHORT>{SCANNER_EVENT_SCAN_REQUEST, SCANNER_EVENT_CANCEL_REQUEST,
                                             SCANNER_EVENT_PREEMPT_REQUEST, SCANNER_EVENT_CANCEL_REQUEST}));
}

// A requestor that repeats its stop while the machine is busy (the station's
// cancel-and-wait loop does every few milliseconds) queues one request of
// each kind, not one per call: a full queue would refuse the events that
// end the scan.
TEST_F(ScannerTest, RepeatedStopsQueueOneRequestUntilTheMachineTakesIt)
{
    ASSERT_EQ(run(&params_, 0x123), 0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, 0, 0), 0);
        EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, IEEE80211_SCAN_STOP_PREEMPT, 0), 0);
    }
    EXPECT_EQ(posted(), (std::vector<USHORT>{SCANNER_EVENT_SCAN_REQUEST, SCANNER_EVENT_CANCEL_REQUEST,
                                             SCANNER_EVENT_PREEMPT_REQUEST}));
    // Taken: the next stop is posted again.
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, 0, 0), 0);
    EXPECT_EQ(posted(), (std::vector<USHORT>{SCANNER_EVENT_SCAN_REQUEST, SCANNER_EVENT_CANCEL_REQUEST,
                                             SCANNER_EVENT_PREEMPT_REQUEST, SCANNER_EVENT_CANCEL_REQUEST}));
    // A stop still queued from the run before does not stand for the next
    // run's: the machine may take it before the next run can be stopped.
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x123, 0, 0), 0);
    end_scan();
    ASSERT_EQ(run(&params_, 0x124), 0);
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x124, 0, 0), 0);
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0x124, 0, 0), 0);
    const std::vector<USHORT> all = posted();
    EXPECT_EQ(std::vector<USHORT>(all.begin() + 4, all.end()),
              (std::vector<USHORT>{SCANNER_EVENT_CANCEL_REQUEST, SCANNER_EVENT_SCAN_REQUEST,
                                   SCANNER_EVENT_CANCEL_REQUEST}));
}

struct stop_from_handler {
    ieee80211_scanner *ss;
    int rc = -1;
    int calls = 0;
};
void scanner_api_stop_and_wait(ieee80211vap *, PVOID, PVOID arg)
{
    auto *s = static_cast<stop_from_handler *>(arg);
    ++s->calls;
    s->rc = ieee80211_scan_stop(s->ss, 0x8000, 0, 0, IEEE80211_SCAN_STOP_WAIT);
}

TEST_F(ScannerTest, WaitingStopFromAnEventHandlerIsRefused)
{
    ASSERT_EQ(run(&params_, 5), 0);
    stop_from_handler s{ss};
    ASSERT_EQ(ieee80211_scan_register_event_handler(ss, scanner_api_stop_and_wait, &s), 0);
    // The scan can only end once this delivery returns: waiting here
    // would never end.
    scanner_post_event(ss, vap, IEEE80211_SCAN_FOREIGN_CHANNEL, 0, 5, 0x8000, nullptr);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.rc, IEEE80211_E_INVAL);
    EXPECT_EQ(posted(), std::vector<USHORT>{SCANNER_EVENT_SCAN_REQUEST});
    ieee80211_scan_unregister_event_handler(ss, scanner_api_stop_and_wait, &s);
}

TEST_F(ScannerTest, WaitingStopReturnsOnceTheScanEnds)
{
    ASSERT_EQ(run(&params_, 5), 0);
    // The scan ends before the stop looks again: no wait at all.
    end_scan();
    EXPECT_EQ(ieee80211_scan_stop(ss, 0x8000, 0, 0, IEEE80211_SCAN_STOP_WAIT), IEEE80211_E_NOTAVAIL);
}

TEST_F(ScannerTest, VapFormsReachTheScanner)
{
    EXPECT_TRUE(wlan_scan_in_home_channel(vap));
    EXPECT_EQ(wlan_scan_channel_list_count(vap), 16u);
    EXPECT_EQ(wlan_scan_in_progress(vap), 0);
    ASSERT_EQ(run(&params_), 0);
    EXPECT_EQ(wlan_scan_in_progress(vap), 1);
    ieee80211_scan_info si{};
    ASSERT_EQ(wlan_scan_get_current_scan_info(vap, &si), 0);
    EXPECT_EQ(si.state, IEEE80211_SCAN_INFO_STATE_RUNNING);
    EXPECT_EQ(si.bits & IEEE80211_SCAN_INFO_RUNNING, IEEE80211_SCAN_INFO_RUNNING);
    EXPECT_EQ(si.channel_list_length, 16u);
    EXPECT_EQ(ieee80211_scan_get_current_scan_info(ss, nullptr), 0);
}

} // namespace scanner_api_test
