// The vap state machine: every state against every event (new state,
// callbacks, vap events), the standby course, the ad hoc re-run of RUN, the
// stopped event of a freed bss node, and nested events.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/control.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap_sm.h"

namespace {

class VapSmTest : public VapTest {
public:
    void SetUp() override
    {
        VapTest::SetUp();
        sm() = this;
        vap = create(IEEE80211_M_HOSTAP);
        ASSERT_NE(vap, nullptr);
        vap->vap_cb.vap_cb_up = [](ieee80211vap *) { return sm()->note("up"); };
        vap->vap_cb.vap_cb_join = [](ieee80211vap *) { return sm()->note("join"); };
        vap->vap_cb.vap_cb_down = [](ieee80211vap *) { return sm()->note("down"); };
        vap->vap_cb.vap_cb_listen = [](ieee80211vap *) { return sm()->note("listen"); };
        vap->vap_cb.vap_cb_beacon_stop = [](ieee80211vap *) { return sm()->note("bstop"); };
        vap->vap_cb.vap_cb_antcfg_event = [](ieee80211vap *, ULONG ev) { sm()->note(std::string("h").append(std::to_string(ev))); };
        ASSERT_EQ(ieee80211_vap_register_event_handler(vap, on_vap_event, this), 0);
        ASSERT_EQ(wlan_device_register_event_handler(ic, this, &device_events), 0);
    }
    void TearDown() override
    {
        ieee80211_device_unregister_event_handler(ic, this, &device_events);
        VapTest::TearDown();
        sm() = nullptr;
    }
    static VapSmTest *&sm()
    {
        static VapSmTest *t = nullptr;
        return t;
    }
    int note(const std::string &what)
    {
        trace.push_back(what);
        return 0;
    }
    std::string joined(size_t from = 0) const
    {
        std::string s;
        for (size_t i = from; i < trace.size(); ++i)
            s += (s.empty() ? "" : " ") + trace[i];
        return s;
    }
    static void on_vap_event(ieee80211vap *v, const ieee80211_vap_event *ev, PVOID)
    {
        sm()->note(std::string("v").append(std::to_string(ev->type)));
        if (sm()->nested_on == ev->type && sm()->nested_posts) {
            const int n = sm()->nested_posts;
            sm()->nested_posts = 0;
            for (int i = 0; i < n; ++i)
                sm()->nested_results.push_back(ieee80211_state_event(v, sm()->nested_event));
            sm()->note("nested-returned");
        }
    }
    static void on_vap_change(PVOID, ieee80211com *, PVOID, int reason)
    {
        if (sm())
            sm()->note(std::string("c").append(std::to_string(reason)));
    }

    ieee80211_device_event_handler_table device_events{on_vap_change};
    ieee80211vap *vap = nullptr;
    std::vector<std::string> trace;
    // A vap event handler that feeds the machine again.
    ULONG nested_on = ~0u;
    int nested_posts = 0;
    ULONG nested_event = 0;
    std::vector<int> nested_results;
};

constexpr ULONG SM_FLAGS = IEEE80211_VAP_READY | IEEE80211_VAP_SCANNING | IEEE80211_VAP_RUNNING;

// The state flags each state leaves behind.
ULONG vapsm_flags_of(ULONG state)
{
    switch (state) {
    case IEEE80211_S_SCAN: return IEEE80211_VAP_READY | IEEE80211_VAP_SCANNING;
    case IEEE80211_S_JOIN: return IEEE80211_VAP_READY;
    case IEEE80211_S_RUN: return IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
    default: return 0;
    }
}

TEST_F(VapSmTest, TransitionTable)
{
    enum : ULONG { I = 0, SC = 1, J = 2, R = 5, D = 6, SP = 8, SB = 9 };
    struct row {
        ULONG from;
        ULONG event;
        bool standby;  // a stop into standby was requested
        ULONG nodes;   // the vap's node count before the event
        ULONG to;
        const char *trace; // after the state hook
    };
    const row rows[] = {
        {I, 0, false, 2, I, ""},
        {I, 1, false, 2, J, "v2 join"},
        {I, 2, false, 2, SC, "v2 listen"},
        {I, 3, false, 2, I, ""},
        {I, 5, false, 2, R, "v2 up v0"},
        {I, 6, false, 2, D, "v2"},
        {I, 7, false, 2, R, "v2 up v0"},
        {I, 8, false, 2, I, ""},
        {I, 9, false, 2, I, ""},
        {I, 10, false, 2, I, "v10"},
        {I, 11, false, 2, I, "c2"},
        {I, 11, false, 3, I, ""},
        {I, 11, false, 1, I, ""}, // no node left, but the vap was not deleted: kept
        {I, 12, false, 2, I, ""},
        {SC, 0, false, 2, SC, ""},
        {SC, 1, false, 2, J, "join"},
        {SC, 2, false, 2, SC, ""},
        {SC, 3, false, 2, I, "down v4 c2"},
        {SC, 5, false, 2, R, "up v0"},
        {SC, 6, false, 2, D, ""},
        {SC, 7, false, 2, R, "up v0"},
        {SC, 8, false, 2, I, "bstop down v4 c2"},
        {SC, 9, false, 2, SC, ""},
        {SC, 11, false, 2, SC, ""},
        {SC, 12, false, 2, SC, ""},
        {J, 0, false, 2, SP, "bstop v11"},
        {J, 1, false, 2, J, ""},
        {J, 2, false, 2, J, ""},
        {J, 5, false, 2, R, "up v0"},
        {J, 6, false, 2, D, ""},
        {J, 7, false, 2, R, "up v0"},
        {J, 8, false, 2, I, "bstop down v4 c2"},
        {J, 9, false, 2, J, ""},
        {J, 12, false, 2, J, ""},
        {R, 0, false, 2, SP, "v1 bstop v11"},
        {R, 1, false, 2, J, "v1 join"},
        {R, 2, false, 2, R, ""},
        {R, 3, false, 2, R, ""},
        {R, 5, false, 2, R, ""},
        {R, 6, false, 2, D, "v1"},
        {R, 7, false, 2, R, ""},
        {R, 8, false, 2, I, "v1 bstop down v4 c2"},
        {R, 9, false, 2, SP, "v1 bstop"},
        {R, 10, false, 2, R, "v10"},
        {R, 11, false, 2, R, ""},
        {R, 12, false, 2, R, ""},
        {D, 0, false, 2, SP, "bstop v11"},
        {D, 1, false, 2, D, ""},
        {D, 5, false, 2, D, ""},
        {D, 7, false, 2, R, "up v0"},
        {D, 8, false, 2, I, "bstop down v4 c2"},
        {D, 12, false, 2, I, "down v4 c2"},
        {SP, 0, true, 2, SP, ""},
        {SP, 1, false, 2, J, "join"},
        {SP, 1, true, 2, SP, ""},
        {SP, 2, false, 2, SC, "listen"},
        {SP, 2, true, 2, SP, ""},
        {SP, 3, false, 2, SP, ""},
        {SP, 5, false, 2, R, "up v0"},
        {SP, 5, true, 2, SP, ""},
        {SP, 6, true, 2, D, ""},
        {SP, 7, true, 2, R, "up v0"},
        {SP, 8, false, 2, I, "down v4 c2"},
        {SP, 11, false, 2, I, "down v4 c2"},
        {SP, 11, true, 2, SB, "down v9"},
        {SP, 11, false, 3, SP, ""},
        {SP, 11, false, 1, I, "down v4 c2"},
        {SP, 12, false, 2, SP, ""},
        {SB, 0, false, 2, I, "v4 c2"},
        {SB, 1, false, 2, SB, ""},
        {SB, 5, false, 2, R, "up v10"},
        {SB, 8, false, 2, I, "bstop v4 c2"},
        {SB, 10, false, 2, SB, ""},
        {SB, 12, false, 2, SB, ""},
    };
    const ULONG savedNodes = vap->vap_node_count;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << r.from << " event " << r.event << (r.standby ? " standby" : ""));
        vap->vap_state = r.from;
        vap->vap_state_flags = (vap->vap_state_flags & ~(SM_FLAGS | IEEE80211_VAP_STANDBY)) | vapsm_flags_of(r.from) |
                               (r.standby ? IEEE80211_VAP_STANDBY : 0);
        vap->vap_flags = r.from == D ? vap->vap_flags | IEEE80211_VAPF_DFS_WAIT : vap->vap_flags & ~IEEE80211_VAPF_DFS_WAIT;
        vap->vap_node_count = r.nodes;
        trace.clear();
        EXPECT_EQ(ieee80211_state_event(vap, r.event), 0);
        // The lower MAC hears every event before the table is consulted;
        // only the resume report of event 10 goes ahead of it.
        const size_t hookAt = r.event == 10 && r.from != SB ? 1 : 0;
        ASSERT_GT(trace.size(), hookAt);
        EXPECT_EQ(trace[hookAt], std::string("h").append(std::to_string(r.event)));
        trace.erase(trace.begin() + static_cast<long>(hookAt));
        EXPECT_EQ(joined(), r.trace);
        EXPECT_EQ(vap->vap_state, r.to);
        if (r.from != r.to) {
            EXPECT_EQ(vap->vap_state_flags & SM_FLAGS, vapsm_flags_of(r.to));
            EXPECT_EQ((vap->vap_flags & IEEE80211_VAPF_DFS_WAIT) != 0, r.to == D);
        }
        if (r.event == 11) {
            EXPECT_EQ(vap->vap_node_count, r.nodes - 1);
        }
        EXPECT_EQ(vap->vap_sm_reentry, 0u);
    }
    vap->vap_node_count = savedNodes;
    vap->vap_state_flags &= ~(SM_FLAGS | IEEE80211_VAP_STANDBY);
    vap->vap_state = IEEE80211_S_INIT;
    EXPECT_EQ(freed_count(), 0u) << "a vap still owned is never freed";
}

TEST_F(VapSmTest, StandbyCourseReportsResumeOnTheWayBack)
{
    EXPECT_EQ(ieee80211_state_event_run(vap), 0);
    trace.clear();
    EXPECT_EQ(ieee80211_state_event_standby(vap), 0);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_STOPPING);
    EXPECT_TRUE(ieee80211_vap_standby_is_set(vap));
    // The MLME stop gives the vap a fresh bss node; the old one's last
    // reference posts the stopped event to a work item.
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    pass(); // the resource manager's events held the old bss node until they ran
    plat_workitems_drain();
    EXPECT_EQ(vap->vap_state, IEEE80211_S_STANDBY);
    EXPECT_FALSE(ieee80211_vap_standby_is_set(vap));
    EXPECT_EQ(joined(), "h9 v1 bstop h11 down v9");
    trace.clear();
    EXPECT_EQ(ieee80211_state_event_run(vap), 0);
    EXPECT_EQ(joined(), "h5 up v10");
    EXPECT_TRUE(ieee80211_vap_is_active(vap));
    // A plain stop ends in INIT the same way, reported as stopped.
    trace.clear();
    EXPECT_EQ(ieee80211_state_event_stop(vap, 0), 0);
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    pass(); // the resource manager's events held the old bss node until they ran
    plat_workitems_drain();
    EXPECT_EQ(joined(), "h0 v1 bstop v11 h11 down v4 c2");
    EXPECT_EQ(vap->vap_state, IEEE80211_S_INIT);
}

TEST_F(VapSmTest, AdHocDeviceRunsItsVapAgainOnEveryEventThatKeepsRun)
{
    struct row {
        ULONG opmode;
        ULONG event;
        const char *trace;
    };
    const row rows[] = {
        {IEEE80211_M_IBSS, 5, "h5 up"},
        {IEEE80211_M_IBSS, 7, "h7 up"},
        {IEEE80211_M_IBSS, 10, "v10 h10 up"},
        {IEEE80211_M_IBSS, 2, "h2"}, // ignored events stay ignored
        {IEEE80211_M_STA, 5, "h5"},
        {IEEE80211_M_HOSTAP, 7, "h7"},
    };
    ieee80211_state_event_run(vap);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.opmode << "/" << r.event);
        ic->ic_opmode = r.opmode;
        trace.clear();
        ieee80211_state_event(vap, r.event);
        EXPECT_EQ(joined(), r.trace);
        EXPECT_EQ(vap->vap_state, IEEE80211_S_RUN);
        EXPECT_TRUE(ieee80211_vap_is_active(vap));
    }
    ic->ic_opmode = IEEE80211_M_STA;
}

TEST_F(VapSmTest, NestedEventWaitsForTheTransitionToEnd)
{
    // The port hears RUN entered and stops the vap at once.
    nested_on = IEEE80211_VAP_EV_UP;
    nested_posts = 1;
    nested_event = IEEE80211_STATE_EVENT_STOP;
    EXPECT_EQ(ieee80211_state_event_run(vap), 0);
    EXPECT_EQ(nested_results, std::vector<int>{0});
    // The stop ran after RUN's entry had ended, not in the middle of it.
    EXPECT_EQ(joined(), "h5 v2 up v0 nested-returned h0 v1 bstop v11");
    EXPECT_EQ(vap->vap_state, IEEE80211_S_STOPPING);
    EXPECT_EQ(vap->vap_state_flags & SM_FLAGS, 0u);

    // More nested events than the device keeps are refused, not run.
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    pass(); // the resource manager's events held the old bss node until they ran
    plat_workitems_drain();
    ASSERT_EQ(vap->vap_state, IEEE80211_S_INIT);
    nested_results.clear();
    nested_on = IEEE80211_VAP_EV_INIT_LEFT;
    nested_posts = IEEE80211_STATE_NESTED_MAX + 1;
    nested_event = IEEE80211_STATE_EVENT_NO_CHANGE;
    trace.clear();
    EXPECT_EQ(ieee80211_state_event_join(vap), 0);
    ASSERT_EQ(nested_results.size(), static_cast<size_t>(IEEE80211_STATE_NESTED_MAX + 1));
    EXPECT_EQ(nested_results.back(), IEEE80211_E_NOMEM);
    nested_results.pop_back();
    for (int r : nested_results)
        EXPECT_EQ(r, 0);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_JOIN);
    EXPECT_EQ(ic->ic_state_nested_count, 0u);
}

TEST_F(VapSmTest, StoppedEventIsAppliedWhenNoWorkItemCanBeHad)
{
    ieee80211_state_event_run(vap);
    ieee80211_state_event_stop(vap, 0);
    ASSERT_EQ(vap->vap_state, IEEE80211_S_STOPPING);
    trace.clear();
    plat_fail_at("workitem", 1);
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    pass(); // the resource manager's events held the old bss node until they ran
    plat_fail_clear();
    EXPECT_EQ(vap->vap_state, IEEE80211_S_INIT) << "the vap must not stay stopping";
    EXPECT_EQ(joined(), "h11 down v4 c2");
    EXPECT_EQ(plat_workitems_outstanding(), 0);
}

TEST_F(VapSmTest, DeletedVapIsFreedWithItsLastNodeAfterTheLockIsLetGo)
{
    struct row {
        const char *name;
        std::vector<ULONG> events; // brought to its state first
        bool extraNode;            // a station node outlives the bss node
    };
    const row rows[] = {
        {"never started", {}, false},
        {"running", {IEEE80211_STATE_EVENT_RUN}, false},
        {"joining", {IEEE80211_STATE_EVENT_JOIN}, false},
        {"forced stop", {IEEE80211_STATE_EVENT_RUN, IEEE80211_STATE_EVENT_FORCE_STOP}, false},
        {"running with a station", {IEEE80211_STATE_EVENT_RUN}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211vap *v = create(IEEE80211_M_HOSTAP);
        ASSERT_NE(v, nullptr);
        for (ULONG ev : r.events)
            ieee80211_state_event(v, ev);
        ieee80211_node *sta = nullptr;
        if (r.extraNode) {
            const UCHAR mac[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x42};
            sta = ieee80211_alloc_node(&ic->ic_sta, v, mac);
            ASSERT_NE(sta, nullptr);
        }
        const size_t before = freed_count();
        wlan_vap_delete(v);
        plat_workitems_drain();
        pass(); // the resource manager's events held the old bss node until they ran
        plat_workitems_drain();
        if (sta) {
            EXPECT_EQ(freed_count(), before) << "a node of the vap is still held";
            EXPECT_EQ(v->vap_state, IEEE80211_S_STOPPING);
            ieee80211_sta_leave(sta);
            ieee80211_free_node(sta);
            plat_workitems_drain();
        }
        EXPECT_EQ(freed_count(), before + 1);
        EXPECT_EQ(ic->ic_state_owner, nullptr);
    }
}

// The stopped event that marks a deleted vap frees it after the machine's
// lock is let go, and the free may wait there for the scanner; the scanner's
// start and end of a scan of that vap meanwhile must not free it again.
TEST_F(VapSmTest, VapBeingFreedTakesNoMoreEvents)
{
    struct scan_ev {
        ULONG type;
        ULONG reason;
    };
    ieee80211vap *v = create(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    const size_t before = freed_count();
    hold_release = true;
    wlan_vap_delete(v);
    // The work item has marked the vap and now waits in its free.
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    hold_release = false;
    for (ULONG type : {0u, 1u}) {
        scan_ev ev{type, 0};
        ieee80211_state_scan_evhandler(v, &ev, v);
    }
    const bool freedByScan = freed_count() != before;
    EXPECT_FALSE(freedByScan) << "the end of the scan freed the vap its release still frees";
    if (!freedByScan) {
        EXPECT_EQ(v->vap_state, IEEE80211_S_INIT);
    }
    KeSetEvent(&release, 0, FALSE);
    plat_workitems_drain();
    EXPECT_EQ(freed_count(), before + 1);
}

TEST_F(VapSmTest, ScannerEventsAboutItsOwnVapOnly)
{
    struct scan_ev {
        ULONG type;
        ULONG reason;
    };
    struct row {
        ULONG type;
        bool own;
        ULONG to;
    };
    const row rows[] = {
        {0, false, IEEE80211_S_INIT}, {0, true, IEEE80211_S_SCAN}, {2, true, IEEE80211_S_SCAN},
        {1, false, IEEE80211_S_SCAN}, {9, true, IEEE80211_S_INIT}, {0, true, IEEE80211_S_SCAN},
        {1, true, IEEE80211_S_INIT},
    };
    ieee80211vap *other = create(IEEE80211_M_STA);
    for (const row &r : rows) {
        scan_ev ev{r.type, 0};
        ieee80211_state_scan_evhandler(vap, &ev, r.own ? vap : other);
        EXPECT_EQ(vap->vap_state, r.to) << r.type << (r.own ? " own" : " other");
    }
}

} // namespace
