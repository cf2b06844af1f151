// The resource manager's core: creation, mode, the notification table, the
// request answers that need no machine run, the vap event mapping and the
// chip power state.
#include <atomic>
#include <cstring>
#include <thread>
#include "tests/umac/resmgr/resmgr_fixture.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

TEST_F(ResmgrTest, SecondCreateYieldsNullAndLeavesTheFirst)
{
    const size_t before = plat_mem_outstanding();
    EXPECT_EQ(ieee80211_resmgr_create(ic, 0), nullptr);
    EXPECT_EQ(ic->ic_resmgr, rm);
    EXPECT_EQ(plat_mem_outstanding(), before);
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_IDLE);
    // The queue is drained on the Common thread, or by a work item with the
    // low-priority setting (parameter byte 15).
    EXPECT_EQ(rm->rm_sm->mesg_q.type, OS_MESGQ_TYPE_HIGH_PRIORITY);
    EXPECT_STREQ(rm->rm_sm->name, "ResMgr");
    EXPECT_EQ(rm->rm_sm->num_states, 10);
    ic->ic_resmgr = nullptr;
    reinterpret_cast<UCHAR *>(ic->ic_params)[15] = 1;
    ieee80211_resmgr *low = ieee80211_resmgr_create(ic, 0);
    ASSERT_NE(low, nullptr);
    EXPECT_NE(low->rm_sm->mesg_q.type, OS_MESGQ_TYPE_HIGH_PRIORITY);
    ieee80211_resmgr_delete(low);
    reinterpret_cast<UCHAR *>(ic->ic_params)[15] = 0;
    ic->ic_resmgr = rm;
    EXPECT_EQ(plat_mem_outstanding(), before);
    // No scheduler is built yet: no channel share, no multi-channel mode.
    ieee80211vap *v = make(IEEE80211_M_STA);
    EXPECT_EQ(ieee80211_resmgr_get_vap_flags(rm, v), 0u);
    EXPECT_EQ(ieee80211_resmgr_vap_priv_of(v)->rv_chan_share, 100u);
}

TEST_F(ResmgrTest, SetMode)
{
    struct {
        const char *what;
        bool busy;
        ULONG mode;
        int rc;
    } cases[] = {
        {"same mode, idle", false, 0, 0},
        {"same mode while a vap runs", true, 0, 0},
        {"multi-channel without a scheduler", false, 1, IEEE80211_E_INVAL},
        {"multi-channel without a scheduler, vap running", true, 1, IEEE80211_E_INVAL},
    };
    ieee80211vap *v = make(IEEE80211_M_STA);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ieee80211_resmgr_vap_priv_of(v)->rv_state = c.busy ? IEEE80211_RESMGR_VAP_ACTIVE : IEEE80211_RESMGR_VAP_IDLE;
        EXPECT_EQ(ieee80211_resmgr_setmode(rm, c.mode), c.rc);
        EXPECT_EQ(rm->rm_mode, 0u);
    }
    // With a scheduler, a running vap keeps the mode (pending), none lets it change.
    auto *fake = reinterpret_cast<ieee80211_resmgr_oc_sched *>(rm);
    rm->rm_oc_sched = fake;
    ieee80211_resmgr_vap_priv_of(v)->rv_state = IEEE80211_RESMGR_VAP_PAUSED;
    EXPECT_EQ(ieee80211_resmgr_setmode(rm, 1), IEEE80211_E_PENDING);
    EXPECT_EQ(rm->rm_mode, 0u);
    ieee80211_resmgr_vap_priv_of(v)->rv_state = IEEE80211_RESMGR_VAP_IDLE;
    EXPECT_EQ(ieee80211_resmgr_setmode(rm, 1), 0);
    EXPECT_EQ(rm->rm_mode, 1u);
    EXPECT_EQ(ieee80211_resmgr_is_multichan_mode(rm), 0) << "allowed is not active";
    EXPECT_EQ(ieee80211_resmgr_setmode(rm, 0), 0);
    rm->rm_oc_sched = nullptr;
}

void resmgr_core_nop(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID) {}
void resmgr_core_nop2(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID) {}

TEST_F(ResmgrTest, NotificationTable)
{
    // The fixture, the scanner and one handler per vap hold slots already.
    int used = 0;
    for (auto *h : rm->rm_handlers)
        used += h != nullptr;
    int args[IEEE80211_RESMGR_MAX_NOTIFY] = {};
    EXPECT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_nop, &args[0]), 0);
    EXPECT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_nop, &args[0]), 0) << "duplicate";
    int now = 0;
    for (auto *h : rm->rm_handlers)
        now += h != nullptr;
    EXPECT_EQ(now, used + 1) << "a duplicate pair takes one slot";
    for (int i = 1; used + i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        EXPECT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_nop, &args[i]), 0);
    EXPECT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_nop2, &args[0]), ntstatus(0xC000009Au));
    EXPECT_EQ(ieee80211_resmgr_unregister_notification_handler(rm, resmgr_core_nop2, &args[0]), ntstatus(0xC001001Du));
    EXPECT_EQ(ieee80211_resmgr_unregister_notification_handler(rm, resmgr_core_nop, &args[1]),
              IEEE80211_RESMGR_MAX_NOTIFY - used > 1 ? 0 : ntstatus(0xC001001Du));
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        ieee80211_resmgr_unregister_notification_handler(rm, resmgr_core_nop, &args[i]);
    EXPECT_STREQ(ieee80211_resmgr_get_notification_name(5), "SCHEDULE_BSS_COMPLETE");
    EXPECT_STREQ(ieee80211_resmgr_event_name(18), "VAP_AUTH_COMPLETE");
}

// Delivery reads the table under its lock: a handler registered during a
// delivery hears the next notification only, one removed during it is not
// called any more.
struct resmgr_core_reentry {
    ieee80211_resmgr *rm;
    int first = 0, late = 0, removed = 0;
};
void resmgr_core_late(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID arg)
{
    ++static_cast<resmgr_core_reentry *>(arg)->late;
}
void resmgr_core_removed(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID arg)
{
    ++static_cast<resmgr_core_reentry *>(arg)->removed;
}
void resmgr_core_first(ieee80211_resmgr *rm, const ieee80211_resmgr_notification *, PVOID arg)
{
    auto *r = static_cast<resmgr_core_reentry *>(arg);
    if (++r->first == 1) {
        ieee80211_resmgr_unregister_notification_handler(rm, resmgr_core_removed, r);
        ieee80211_resmgr_register_notification_handler(rm, resmgr_core_late, r);
    }
}

TEST_F(ResmgrTest, RegisterAndUnregisterDuringDelivery)
{
    // Empty the table so that the slots' order is known.
    ieee80211_resmgr_notification_handler fns[IEEE80211_RESMGR_MAX_NOTIFY];
    PVOID args[IEEE80211_RESMGR_MAX_NOTIFY];
    std::memcpy(fns, rm->rm_handlers, sizeof fns);
    std::memcpy(args, rm->rm_handler_args, sizeof args);
    std::memset(rm->rm_handlers, 0, sizeof rm->rm_handlers);
    std::memset(rm->rm_handler_args, 0, sizeof rm->rm_handler_args);
    resmgr_core_reentry r{rm};
    ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_first, &r), 0);
    ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, resmgr_core_removed, &r), 0);
    ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.removed, 0) << "removed before its turn";
    EXPECT_EQ(r.late, 0) << "registered during the delivery";
    ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0, nullptr);
    EXPECT_EQ(r.late, 1);
    std::memcpy(rm->rm_handlers, fns, sizeof fns);
    std::memcpy(rm->rm_handler_args, args, sizeof args);
}

TEST_F(ResmgrTest, RequestsArePendingAndBssChanWithAllIdleIsRefused)
{
    ieee80211vap *v = make(IEEE80211_M_STA);
    EXPECT_EQ(ieee80211_resmgr_request_bsschan(rm), IEEE80211_E_INVAL);
    EXPECT_EQ(queued(), 0);
    settle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(start(v, chan(6)), IEEE80211_E_PENDING);
    EXPECT_EQ(queued(), 1);
    settle();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"chan 2437", "VAP_START_COMPLETE/0 v0"}));
    EXPECT_EQ(ieee80211_resmgr_request_offchan(rm, chan(11), 0, 20, 50), IEEE80211_E_PENDING);
    EXPECT_EQ(ieee80211_resmgr_request_chanswitch(rm, v, chan(6), 0), IEEE80211_E_PENDING);
    EXPECT_EQ(ieee80211_resmgr_request_bsschan(rm), IEEE80211_E_PENDING) << "a start is pending";
    ieee80211_resmgr_vap_tsf_changed(v);
    EXPECT_EQ(queued(), 4);
    EXPECT_EQ(ieee80211_resmgr_request_chanswitch(nullptr, v, chan(6), 0), 0) << "nothing to share the radio with";
    settle();
}

// Every request is answered: a request for a vap being deleted, or whose
// nodes are gone, or that finds the queue full, is answered as failed at
// once.
TEST_F(ResmgrTest, DroppedRequestsAreAnswered)
{
    ieee80211vap *v = make(IEEE80211_M_STA);
    struct {
        const char *what;
        void (*spoil)(ieee80211vap *);
        void (*mend)(ieee80211vap *);
    } spoils[] = {
        {"no nodes", [](ieee80211vap *x) { x->vap_node_count = 0; }, [](ieee80211vap *x) { x->vap_node_count = 1; }},
        {"being deleted", [](ieee80211vap *x) { x->vap_state_flags |= IEEE80211_VAP_DELETED; },
         [](ieee80211vap *x) { x->vap_state_flags &= ~IEEE80211_VAP_DELETED; }},
    };
    for (const auto &s : spoils) {
        SCOPED_TRACE(s.what);
        const ULONG nodes = v->vap_node_count;
        s.spoil(v);
        EXPECT_EQ(start(v, chan(6)), IEEE80211_E_PENDING);
        EXPECT_EQ(ieee80211_resmgr_request_chanswitch(rm, v, chan(6), 0), IEEE80211_E_PENDING);
        s.mend(v);
        v->vap_node_count = nodes;
        EXPECT_EQ(queued(), 0);
        EXPECT_EQ(take_log(), (std::vector<std::string>{"VAP_START_COMPLETE/3FFFFFFF v0",
                                                        "CHAN_SWITCH_COMPLETE/3FFFFFFF v0"}));
    }
    // A full queue: the 17th request is answered, and its node reference given back.
    ieee80211_node *bss = v->vap_bss;
    const LONG refs = bss->refcount;
    for (int i = 0; i < 16; ++i)
        ieee80211_resmgr_request_chanswitch(rm, v, chan(6), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(ieee80211_resmgr_request_chanswitch(rm, v, chan(6), 0), IEEE80211_E_PENDING);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"CHAN_SWITCH_COMPLETE/3FFFFFFF v0"}));
    EXPECT_EQ(bss->refcount, refs + 16);
    settle();
    EXPECT_EQ(bss->refcount, refs) << "each handled event gave its reference back";
}

// Events still queued when the machine is emptied hold the only references
// left on a BSS node a join replaced: the last one frees the node (and may
// stop the vap, which waits), so it is given back at passive level, after
// the queue's spin lock is let go.
TEST_F(ResmgrTest, PurgeGivesTheLastQueuedReferencesBackAtPassiveLevel)
{
    ieee80211vap *v = make(IEEE80211_M_STA);
    ieee80211_node *old = v->vap_bss;
    for (int i = 0; i < 3; ++i)
        ieee80211_resmgr_request_chanswitch(rm, v, chan(6), 0);
    ASSERT_EQ(queued(), 3);
    static const UCHAR rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    ieee80211_scan_entry se{};
    const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xB5, 0x00, 0x01};
    std::memcpy(se.se_macaddr, bssid, 6);
    std::memcpy(se.se_bssid, bssid, 6);
    se.se_capinfo = IEEE80211_CAPINFO_ESS;
    se.se_intval = 100;
    se.se_ssid = reinterpret_cast<const UCHAR *>("purge");
    se.se_ssid_len = 5;
    se.se_chan = chan(6);
    se.se_rates = rates;
    v->vap_bsschan = chan(6);
    ASSERT_EQ(ieee80211_sta_join(v, &se), 0);
    ASSERT_NE(v->vap_bss, old);
    ASSERT_EQ(old->refcount, 3) << "only the queued events hold the replaced node";
    static int freed;
    static KIRQL freed_at;
    static decltype(ic->ic_node_free) saved;
    freed = 0;
    freed_at = 0xFF;
    saved = ic->ic_node_free;
    ic->ic_node_free = [](ieee80211_node *ni) {
        ++freed;
        freed_at = KeGetCurrentIrql();
        if (saved)
            saved(ni);
    };
    ieee80211_resmgr_sm_purge(rm);
    ic->ic_node_free = saved;
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(freed_at, PASSIVE_LEVEL);
}

// Vap events become machine events (the last posted one is read from the
// machine's history) and change the vap's power need.
TEST_F(ResmgrTest, VapEventMapping)
{
    ieee80211vap *v = make(IEEE80211_M_HOSTAP);
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(v);
    struct {
        ULONG vev;
        USHORT posted; // 0 none
        ULONG need;    // 0 unchanged
    } cases[] = {
        {0, IEEE80211_RESMGR_EVENT_VAP_UP, 0},
        {2, 0, IEEE80211_RESMGR_NEED_AWAKE},
        {3, 0, IEEE80211_RESMGR_NEED_DOZE},
        {4, IEEE80211_RESMGR_EVENT_VAP_STOPPED, IEEE80211_RESMGR_NEED_NONE},
        {5, IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE, 0},
        {9, IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE, 0},
        {6, IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL, 0},
        {7, IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE, 0},
        {10, IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE, 0},
        {8, IEEE80211_RESMGR_EVENT_CSA_COMPLETE, 0},
        {11, IEEE80211_RESMGR_EVENT_VAP_STOPPED, 0},
        {12, IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE, 0},
        {1, 0, 0},
        {13, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vev);
        rv->rv_power_need = c.vev == 2 ? 1 : 3;
        const ieee80211_vap_event ev{c.vev};
        ieee80211_resmgr_vap_event_handler(v, &ev, rm);
        EXPECT_EQ(queued(), c.posted ? 1 : 0);
        if (c.posted) {
            const ieee80211_hsm_t *h = rm->rm_sm;
            const auto &last = h->history[(h->history_index + IEEE80211_HSM_MAX_HISTORY - 1) % IEEE80211_HSM_MAX_HISTORY];
            EXPECT_EQ(last.kind, IEEE80211_HSM_HISTORY_EVENT_POSTED);
            EXPECT_EQ(last.event, c.posted);
        }
        if (c.need) {
            EXPECT_EQ(rv->rv_power_need, c.need);
        }
        settle();
    }
}

// The chip state from the vaps' power needs, the deep-sleep setting and a
// running scan; multi-channel operation keeps the chip awake.
TEST_F(ResmgrTest, ChipPowerState)
{
    ieee80211vap *a = make(IEEE80211_M_STA);
    ieee80211vap *b = make(IEEE80211_M_HOSTAP);
    struct {
        ULONG need_a, need_b;
        UCHAR deep;
        bool scan;
        ULONG chip;
    } cases[] = {
        {3, 2, 0, false, IEEE80211_RESMGR_CHIP_AWAKE},
        {1, 2, 0, false, IEEE80211_RESMGR_CHIP_NETWORK_SLEEP},
        {1, 1, 0, false, IEEE80211_RESMGR_CHIP_NETWORK_SLEEP},
        {1, 1, 1, false, IEEE80211_RESMGR_CHIP_FULL_SLEEP},
        {2, 2, 1, false, IEEE80211_RESMGR_CHIP_NETWORK_SLEEP},
        {1, 1, 1, true, IEEE80211_RESMGR_CHIP_AWAKE},
        {1, 2, 0, true, IEEE80211_RESMGR_CHIP_AWAKE},
    };
    for (const auto &c : cases) {
        ieee80211_resmgr_vap_priv_of(a)->rv_power_need = c.need_a;
        ieee80211_resmgr_vap_priv_of(b)->rv_power_need = c.need_b;
        reinterpret_cast<UCHAR *>(ic->ic_params)[16] = c.deep;
        ULONG ev = c.scan ? 0 : 1;
        ieee80211_resmgr_scan_event_handler(nullptr, &ev, rm);
        EXPECT_EQ(rm->rm_chip_state, c.chip) << c.need_a << c.need_b << int(c.deep) << c.scan;
        EXPECT_EQ(power.empty() ? 0u : power.back(), c.chip);
    }
    ULONG ev = 1;
    ieee80211_resmgr_scan_event_handler(nullptr, &ev, rm);
    // The vap needing 3 stops (vap event 4): network sleep; the device is
    // told only of changes.
    reinterpret_cast<UCHAR *>(ic->ic_params)[16] = 0;
    ieee80211_resmgr_vap_priv_of(a)->rv_power_need = 3;
    ieee80211_resmgr_vap_priv_of(b)->rv_power_need = 2;
    ieee80211_resmgr_reset_power_state(rm);
    power.clear();
    vap_event(a, 4);
    EXPECT_EQ(power, (std::vector<ULONG>{IEEE80211_RESMGR_CHIP_NETWORK_SLEEP}));
    ieee80211_resmgr_reset_power_state(rm);
    EXPECT_EQ(power.size(), 1u);
    // Multi-channel operation: AWAKE once, then nothing while it lasts.
    ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    ieee80211_resmgr_reset_power_state(rm);
    ieee80211_resmgr_vap_priv_of(b)->rv_power_need = 1;
    ieee80211_resmgr_reset_power_state(rm);
    EXPECT_EQ(power, (std::vector<ULONG>{IEEE80211_RESMGR_CHIP_NETWORK_SLEEP, IEEE80211_RESMGR_CHIP_AWAKE}));
    ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    ieee80211_resmgr_reset_power_state(rm);
    EXPECT_EQ(power.back(), IEEE80211_RESMGR_CHIP_NETWORK_SLEEP);
    // Scan events other than started, restarted, completed and preempted
    // change nothing.
    ev = 2;
    ieee80211_resmgr_scan_event_handler(nullptr, &ev, rm);
    EXPECT_EQ(ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_SCAN, 0);
    for (ULONG e : {4u, 10u}) {
        ieee80211_resmgr_scan_event_handler(nullptr, &e, rm);
        EXPECT_EQ((ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_SCAN) != 0, e == 4);
    }
}

} // namespace

namespace resmgr_core_test {

// The device hears a vap's pause mark only when it changes; a rebuilt
// channel table gives the vap the same channel from the new table.
TEST_F(ResmgrTest, PauseMarkAndChannelRefresh)
{
    ieee80211vap *v = make(IEEE80211_M_STA);
    static std::vector<ULONG> marks;
    marks.clear();
    device()->ic_vap_pause_notify = [](ieee80211com *, ieee80211vap *, ULONG p) { marks.push_back(p); };
    for (ULONG p : {1u, 1u, 0u, 0u, 1u})
        ieee80211_resmgr_vap_set_paused(v, p);
    EXPECT_EQ(marks, (std::vector<ULONG>{1, 0, 1}));
    device()->ic_vap_pause_notify = nullptr;

    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(v);
    ieee80211_channel old = *chan(6);
    start(v, &old);
    settle();
    ASSERT_EQ(rv->rv_chan, &old);
    v->vap_bsschan = &old;
    ieee80211_resmgr_vap_chan_refresh(v, v, nullptr);
    EXPECT_EQ(rv->rv_chan, chan(6));
    EXPECT_EQ(v->vap_bsschan, chan(6));
    // Not in the new table: nothing changes.
    ieee80211_channel gone = old;
    rv->rv_chan = &gone;
    rv->rv_freq = 2484;
    v->vap_bsschan = &gone;
    ieee80211_resmgr_vap_chan_refresh(v, v, nullptr);
    EXPECT_EQ(rv->rv_chan, &gone);
    EXPECT_EQ(v->vap_bsschan, &gone);
    // Only the slot the regulatory code calls holds a function.
    ieee80211_vap_deliver_misc(v, 1, nullptr);
    EXPECT_EQ(rv->rv_chan, &gone);
    rv->rv_freq = 2437;
    ieee80211_vap_deliver_misc(v, 1, nullptr);
    EXPECT_EQ(rv->rv_chan, chan(6));
    v->vap_bsschan = chan(6);
}

// A vap its owner pauses stays paused for the device across an off-channel
// visit, whichever of the two lets go first: the device hears the vap
// resume only once both have (a group owner in an absence must not send
// when the visit ends, nor while the radio is away when its absence ends).
TEST_F(ResmgrTest, AVapPausedByItsOwnerStaysPausedForTheDeviceAcrossAnOffChannelVisit)
{
    static std::vector<ULONG> marks;
    struct order {
        const char *what;
        bool unpause_first; // the owner lets go while the radio is away
    };
    const order orders[] = {{"the visit ends first", false}, {"the owner lets go first", true}};
    for (const order &o : orders) {
        SCOPED_TRACE(o.what);
        ieee80211vap *v = make(IEEE80211_M_HOSTAP);
        bring_up(v, chan(6));
        marks.clear();
        device()->ic_vap_pause_notify = [](ieee80211com *, ieee80211vap *, ULONG p) { marks.push_back(p); };
        ASSERT_EQ(ieee80211_vap_pause(v), 0);
        ieee80211_resmgr_request_offchan(rm, chan(11), 0, 20, 50);
        settle();
        ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OFFCHAN);
        if (o.unpause_first) {
            ASSERT_EQ(ieee80211_vap_unpause(v), 0);
            EXPECT_EQ(marks, (std::vector<ULONG>{1})) << "resumed while the radio is away";
            ieee80211_resmgr_request_bsschan(rm);
            settle();
        } else {
            ieee80211_resmgr_request_bsschan(rm);
            settle();
            EXPECT_EQ(marks, (std::vector<ULONG>{1})) << "resumed while its owner holds it";
            ASSERT_EQ(ieee80211_vap_unpause(v), 0);
        }
        EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_BSSCHAN);
        EXPECT_EQ(marks, (std::vector<ULONG>{1, 0}));
        device()->ic_vap_pause_notify = nullptr;
        vap_event(v, 1);
        settle();
        take_log();
    }
}

} // namespace resmgr_core_test

namespace resmgr_core_release {

// A notification handler that holds the machine inside its event routine
// once armed, until the test lets it go.
struct routine_hold {
    std::atomic<bool> armed{false};
    KEVENT inside;
    KEVENT let_go;
};

void hold_routine(ieee80211_resmgr *, const ieee80211_resmgr_notification *, PVOID arg)
{
    auto *h = static_cast<routine_hold *>(arg);
    if (!h->armed.exchange(false))
        return;
    KeSetEvent(&h->inside, 0, FALSE);
    KeWaitForSingleObject(&h->let_go, Executive, KernelMode, FALSE, nullptr);
}

// The machine names vaps in its slots on the Common thread: a vap whose
// release comes while an event routine runs lets go of them only once the
// routine has returned.
TEST_F(ResmgrTest, VapReleaseWaitsForTheRunningEventRoutine)
{
    ieee80211vap *gone = make(IEEE80211_M_STA);
    ieee80211vap *other = make(IEEE80211_M_STA);
    settle();
    routine_hold h;
    KeInitializeEvent(&h.inside, NotificationEvent, FALSE);
    KeInitializeEvent(&h.let_go, NotificationEvent, FALSE);
    ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, hold_routine, &h), 0);
    // The deleted vap's release waits before it touches the vap.
    hold_release = true;
    wlan_vap_delete(gone);
    settle();
    ASSERT_EQ(KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    hold_release = false;
    // The Common thread runs the start of the other vap and stops inside
    // the routine, at the notification.
    h.armed = true;
    EXPECT_EQ(start(other, chan(6)), IEEE80211_E_PENDING);
    std::thread common([this] { pass(); });
    ASSERT_EQ(KeWaitForSingleObject(&h.inside, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeSetEvent(&release, 0, FALSE);
    // The release either ends or waits for the machine (the only timed wait).
    ASSERT_TRUE(plat_wait_until([] { return plat_workitems_outstanding() == 0 || plat_clock_timed_waiters() > 0; },
                                0, "vap release"));
    EXPECT_NE(plat_workitems_outstanding(), 0) << "the release let go of the vap beside the machine's event routine";
    KeSetEvent(&h.let_go, 0, FALSE);
    plat_thread_join(common);
    plat_workitems_drain();
    EXPECT_EQ(freed_count(), 1u);
    EXPECT_NE(rm->rm_cur_slot.vap, gone);
    EXPECT_NE(rm->rm_prev_slot.vap, gone);
    ieee80211_resmgr_unregister_notification_handler(rm, hold_routine, &h);
}

} // namespace resmgr_core_release
