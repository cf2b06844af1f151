// A scan scheduler of its own on an attached device, driving a fake scanner
// that logs what it is asked (run, stop, external events, priority and
// forced-flag changes) and whose scan events the test delivers. Time runs
// on the virtual clock; the Common thread runs when the test says so.
#pragma once
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "platform/ke.h"
#include "tests/umac/vap_fixture.h"
#include "umac/scan/ieee80211_scan_sched_priv.h"

// The scheduler calls the fakes through plain function pointers that carry no test object, so they
// find the current test through me(). This allows one live instance at a time.
class ScanSchedTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        // Set before the scheduler is attached, so that a fake called at any later point finds the
        // test.
        me() = this;
        attach_ms = OS_GET_UPTIME_MS();
        ASSERT_EQ(ieee80211_scan_scheduler_attach(&ssc, fake_scanner(), ic, ic->ic_osdev), 0);
        // The scanner handed over above is only a marker, so the fakes must be in place before a
        // request can run.
        ieee80211_scan_scheduler_set_ops(ssc, &fake_ops);
        sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr);
        ASSERT_NE(sta, nullptr);
    }
    void TearDown() override
    {
        if (ssc) {
            EXPECT_EQ(ieee80211_scan_scheduler_detach(&ssc), 0);
        }
        // Lets work left on the Common thread finish while me() is still valid; clearing it
        // earlier would give a late fake call a null test.
        settle();
        me() = nullptr;
        VapTest::TearDown();
    }

public:
    // A function-local static gives the header its single instance pointer without a definition in
    // some source file.
    static ScanSchedTest *&me()
    {
        static ScanSchedTest *t = nullptr;
        return t;
    }
    static ieee80211_scanner *fake_scanner()
    {
        // Only the address matters, as a non-null handle. The fakes ignore the scanner they are
        // given and must not read through it.
        static ULONGLONG cookie;
        return reinterpret_cast<ieee80211_scanner *>(&cookie);
    }

    // ---- The fake scanner -----------------------------------------------------------------------
    static int fake_run(ieee80211_scanner *, ieee80211vap *vap, ieee80211_scan_run_info *info)
    {
        ScanSchedTest *t = me();
        // The scanner allocates while it starts: no spin lock may be held.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "scan run called under a spin lock";
        // The copy is shallow: the params pointer in it still refers to the scheduler's data, so a
        // test may follow it only while the request exists.
        t->runs.push_back(*info);
        t->run_vaps.push_back(vap);
        std::string s = "run " + std::to_string(info->scan_id);
        if (info->preemption_data.preempted)
            s += " resume@" + std::to_string(info->preemption_data.next);
        t->log.push_back(s);
        // The hook runs before the result is looked up, so it can still choose the result of this
        // very start through run_rc. At that point running doesn't name this scan yet.
        if (t->on_run)
            t->on_run(t);
        // Ids without an entry succeed. find is used so that looking up an id doesn't insert it.
        auto it = t->run_rc.find(info->scan_id);
        const int rc = it == t->run_rc.end() ? 0 : it->second;
        if (rc == 0)
            t->running = info->scan_id;
        return rc;
    }
    static int fake_stop(ieee80211_scanner *, USHORT requestor, ULONG scanId, ULONG flags, ULONG mode)
    {
        ScanSchedTest *t = me();
        // Logs the request and nothing more: the scan goes on until the test delivers its final
        // event with scan_event.
        t->log.push_back(std::string(flags == IEEE80211_SCAN_STOP_PREEMPT ? "preempt " : "cancel ") +
                         std::to_string(scanId) + " by " + hex(requestor) + " mode " + std::to_string(mode));
        return t->stop_rc;
    }
    static int fake_external(ieee80211_scanner *, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                             USHORT requestor)
    {
        ScanSchedTest *t = me();
        // The suffix appears only for a vap other than the default station, so an event sent to
        // the wrong vap changes the logged text.
        t->log.push_back(std::string(ieee80211_scan_event_name_for_test(type)) + "/" +
                         ieee80211_scan_reason_name_for_test(reason) + " " + std::to_string(scanId) + " by " +
                         hex(requestor) + (vap == t->sta ? "" : " other vap"));
        return 0;
    }
    static int fake_set_priority(ieee80211_scanner *, USHORT, ULONG scanId, ULONG priority)
    {
        me()->log.push_back("priority " + std::to_string(scanId) + "=" + std::to_string(priority));
        return 0;
    }
    static int fake_set_forced(ieee80211_scanner *, USHORT, ULONG scanId, BOOLEAN forced)
    {
        me()->log.push_back("forced " + std::to_string(scanId) + "=" + std::to_string(forced));
        return 0;
    }
    static int fake_current_info(ieee80211_scanner *, ieee80211_scan_info *info)
    {
        std::memset(static_cast<void *>(info), 0, sizeof *info);
        info->scan_id = me()->running;
        info->state = IEEE80211_SCAN_INFO_STATE_RUNNING;
        info->bits = IEEE80211_SCAN_INFO_RUNNING;
        me()->log.push_back("current info");
        return 0;
    }
    static int fake_preemption(ieee80211_scanner *, USHORT, ULONG, ieee80211_scan_preemption_data *d)
    {
        // The resume position comes from preempted_at, which is 3 unless a test changes it. The
        // next start of that scan is then logged with "resume@3".
        d->preempted = 1;
        d->next = me()->preempted_at;
        return 0;
    }
    static const char *ieee80211_scan_event_name_for_test(ULONG type)
    {
        switch (type) {
        case IEEE80211_SCAN_COMPLETED: return "COMPLETED";
        case IEEE80211_SCAN_DEQUEUED: return "DEQUEUED";
        default: return "EVENT?";
        }
    }
    static const char *ieee80211_scan_reason_name_for_test(ULONG reason)
    {
        switch (reason) {
        case IEEE80211_REASON_CANCELLED: return "CANCELLED";
        case IEEE80211_REASON_TIMEDOUT: return "TIMEDOUT";
        case IEEE80211_REASON_RUN_FAILED: return "RUN_FAILED";
        default: return "REASON?";
        }
    }
    static std::string hex(ULONG v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(v));
        return b;
    }
    // The entries are matched by position, so their order must follow the members of the ops
    // structure.
    static constexpr ieee80211_scan_scheduler_ops fake_ops = {
        fake_run, fake_stop, fake_external, fake_set_priority, fake_set_forced, fake_current_info, fake_preemption,
    };

    // ---- Driving it ------------------------------------------------------------------------------
    // Runs the Common thread until the scheduler's queue is empty.
    void settle()
    {
        // Handling one message may queue another, so one pass isn't enough. The bound turns an
        // endless exchange of messages into a test failure instead of a hang. At least one pass is
        // made, even with an empty queue or no scheduler.
        for (int i = 0; i < 16; ++i) {
            pass();
            if (!ssc || ssc->ssc_mesg_queue.num_queued == 0)
                return;
        }
        ADD_FAILURE() << "the scheduler's message queue did not empty";
    }
    // Lets ms pass on the clock in steps of step ms, running what falls due.
    void wait_ms(ULONGLONG ms, ULONGLONG step = 100)
    {
        // The time is rounded up to whole steps: 250 ms in steps of 100 makes three passes. step
        // must not be 0, or the loop wouldn't end.
        for (ULONGLONG done = 0; done < ms; done += step) {
            pass(step);
            settle();
        }
    }
    // The scanner's event of the scan, as scanner_post_event gives it.
    void scan_event(ULONG type, ULONG scanId, USHORT requestor = 0)
    {
        ieee80211_scan_event ev{};
        ev.type = type;
        ev.reason = type == IEEE80211_SCAN_PREEMPTED ? IEEE80211_REASON_PREEMPTED : IEEE80211_REASON_COMPLETED;
        ev.scan_id = scanId;
        ev.requestor = requestor;
        // The scheduler sees each event twice, first before and then after its other receivers
        // would; the test has none in between, so the calls follow directly.
        ieee80211_scan_scheduler_preprocess_event(ssc, &ev);
        ieee80211_scan_scheduler_postprocess_event(ssc, &ev);
        // Cleared before settle, because settle may start the next scan, which sets running again.
        if (type == IEEE80211_SCAN_COMPLETED || type == IEEE80211_SCAN_PREEMPTED)
            running = 0;
        settle();
    }
    // STARTED, then the end of the scan.
    void run_to_end(ULONG scanId)
    {
        scan_event(IEEE80211_SCAN_STARTED, scanId);
        scan_event(IEEE80211_SCAN_COMPLETED, scanId);
    }
    // Only queues the request; it starts when the Common thread next runs, for instance in settle.
    // That leaves a test time to set run_rc for the returned id. The parameters may live on this
    // stack because the scheduler keeps its own copy.
    ULONG add(ieee80211vap *vap, ULONG priority, USHORT requestor = 0x8001, LONG maxScanTime = 0)
    {
        ieee80211_scan_params p{};
        p.max_scan_time = maxScanTime;
        ULONG id = 0;
        EXPECT_EQ(ieee80211_scan_scheduler_add(ssc, vap, &p, requestor, priority, &id), 0);
        return id;
    }
    std::vector<std::string> take_log()
    {
        // Swapping empties the log, so each check sees only what has happened since the previous
        // one.
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    size_t free_count() const
    {
        size_t n = 0;
        for (auto *r = ssc->ssc_free_list.head; r; r = r->next)
            ++n;
        return n;
    }
    std::vector<ULONG> queued_ids() const
    {
        std::vector<ULONG> out;
        for (auto *r = ssc->ssc_queue.head; r; r = r->next)
            out.push_back(r->scan_id);
        return out;
    }
    // Finds waiting requests only. The one being run is held in ssc_current_scan, not in the
    // queue, and gives null here.
    const ieee80211_scan_scheduler_request *queued(ULONG scanId) const
    {
        for (auto *r = ssc->ssc_queue.head; r; r = r->next)
            if (r->scan_id == scanId)
                return r;
        return nullptr;
    }
    // Releases the records kept for reuse.
    static void ieee80211_free_queue_for_test(ieee80211_scan_scheduler *s)
    {
        while (ieee80211_scan_scheduler_request *r = s->ssc_free_list.head) {
            // The head moves on before the record is freed, as its next pointer can't be read
            // afterwards.
            s->ssc_free_list.head = r->next;
            OS_MEM_FREE(r);
        }
        // Otherwise the tail would still point to a freed record.
        s->ssc_free_list.tail = nullptr;
    }
    ieee80211vap *make_vap(ULONG opmode, ULONG cls) { return wlan_vap_create(ic, opmode, cls, 0, nullptr); }

    ieee80211_scan_scheduler *ssc = nullptr;
    ULONGLONG attach_ms = 0;
    ieee80211vap *sta = nullptr;
    std::vector<std::string> log;
    std::vector<ieee80211_scan_run_info> runs;
    std::vector<ieee80211vap *> run_vaps;
    // Results for chosen scan ids; an entry stays in force, so it also applies when that scan is
    // resumed.
    std::map<ULONG, int> run_rc;
    void (*on_run)(ScanSchedTest *t) = nullptr;
    ULONG running = 0;
    int stop_rc = 0;
    USHORT preempted_at = 3;
};
