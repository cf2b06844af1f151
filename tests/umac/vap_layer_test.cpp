// The vap layer: creation and deletion with their orders, the vap walk
// (capped, safe against deletion during it), the handler registries and the
// device's vap-freed handlers.
#include <algorithm>
#include "platform/ke.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211.h"

namespace {

// ---- Create and delete ------------------------------------------------------------------------------
TEST_F(VapTest, CreateLinksInOrderAndSetsUpTheRecord)
{
    reinterpret_cast<UCHAR *>(ic->ic_params)[71] = 1; // WME wanted
    ic->ic_caps |= IEEE80211_C_WME | IEEE80211_C_HOSTAP | IEEE80211_C_IBSS;
    ieee80211vap *sta = create(IEEE80211_M_STA);
    ieee80211vap *ap = create(IEEE80211_M_HOSTAP);
    ASSERT_TRUE(sta && ap);
    EXPECT_EQ(list(), (std::vector<ieee80211vap *>{sta, ap}));
    EXPECT_TRUE(sta->vap_state_flags & IEEE80211_VAP_STA);
    EXPECT_EQ(ap->vap_caps & (IEEE80211_C_HOSTAP | IEEE80211_C_IBSS), IEEE80211_C_HOSTAP);
    EXPECT_TRUE(ap->vap_flags & IEEE80211_VAPF_WME);
    EXPECT_EQ(sta->vap_rts_threshold, 2346);
    EXPECT_EQ(sta->vap_max_aid, 128);
    EXPECT_EQ(sta->vap_keepalive_ticks, 4);
    EXPECT_EQ(sta->vap_param106, 0xFFFF);
    EXPECT_EQ(sta->vap_min_beacons, 2);
    EXPECT_EQ(sta->vap_min_idle_ms, 100);
    ASSERT_NE(sta->vap_bss, nullptr) << "late attach gives the vap its bss node";
    EXPECT_TRUE(std::equal(sta->vap_bss->macaddr, sta->vap_bss->macaddr + 6, sta->vap_myaddr));
}

TEST_F(VapTest, DeletingTheOnlyVapGivesStationOpmodeAndTwiceIsANoOp)
{
    ieee80211vap *ap = create(IEEE80211_M_HOSTAP);
    ieee80211vap *sta = create(IEEE80211_M_STA);
    ic->ic_opmode = IEEE80211_M_HOSTAP;
    remove(sta);
    EXPECT_EQ(ic->ic_opmode, IEEE80211_M_HOSTAP) << "another vap is left";
    hold_release = true; // the state machine's release of ap waits
    EXPECT_EQ(wlan_vap_delete(ap), 0);
    EXPECT_EQ(wlan_vap_delete(ap), 0) << "already being deleted";
    EXPECT_EQ(ic->ic_opmode, IEEE80211_M_STA);
    EXPECT_TRUE(list().empty());
    KeSetEvent(&release, 0, FALSE);
    plat_workitems_drain();
    EXPECT_EQ(freed, (std::vector<ieee80211vap *>{sta, ap})) << "each vap freed once";
    EXPECT_EQ(wlan_vap_delete(nullptr), 0);
}

TEST_F(VapTest, AFailedDeviceCreateReturnsNullWithTheMessage)
{
    ic->ic_vap_create = [](ieee80211com *, ULONG, ULONG, ULONG, const UCHAR *) -> ieee80211vap * { return nullptr; };
    plat_dbg_clear();
    EXPECT_EQ(create(IEEE80211_M_STA), nullptr);
    auto texts = dbg();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "wlan_vap_create: failed to create a vap object\n");
}

// ---- The walk -------------------------------------------------------------------------------------
void collect(PVOID arg, ieee80211vap *vap) { static_cast<std::vector<ieee80211vap *> *>(arg)->push_back(vap); }

TEST_F(VapTest, WalkVisitsAtMostEightInCreationOrderAndSkipsVapsWithoutBss)
{
    std::vector<ieee80211vap *> made;
    for (int i = 0; i < 9; ++i)
        made.push_back(create(IEEE80211_M_STA));
    std::vector<ieee80211vap *> seen;
    EXPECT_EQ(wlan_iterate_vap_list(ic, collect, &seen), 8);
    EXPECT_EQ(seen, std::vector<ieee80211vap *>(made.begin(), made.begin() + 8));

    // A vap without a bss node is not visited; the ninth moves up.
    ieee80211_node *bss = made[2]->vap_bss;
    made[2]->vap_bss = nullptr;
    seen.clear();
    EXPECT_EQ(wlan_iterate_vap_list(ic, collect, &seen), 8);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), made[2]), 0);
    EXPECT_EQ(seen.back(), made[8]);
    made[2]->vap_bss = bss;
}

struct delete_during_walk {
    VapTest *test;
    ieee80211vap *victim;
    std::vector<ieee80211vap *> seen;
    size_t freed_at_remove = ~size_t{0};
};

TEST_F(VapTest, WalkNeverVisitsAVapDeletedAndFreedByAnEarlierCallback)
{
    ieee80211vap *a = create(IEEE80211_M_STA);
    ieee80211vap *b = create(IEEE80211_M_STA);
    ieee80211vap *c = create(IEEE80211_M_STA);
    delete_during_walk w{this, b, {}};
    auto fn = [](PVOID arg, ieee80211vap *vap) {
        auto *w = static_cast<delete_during_walk *>(arg);
        w->seen.push_back(vap);
        EXPECT_EQ(vap->vap_ic, w->test->device()) << "a live vap";
        if (w->victim) {
            ieee80211vap *v = w->victim;
            w->victim = nullptr;
            w->test->remove(v); // unlinked; freed once the walk lets go of its bss node
            // remove() ran the work items: only the walk's reference kept v.
            w->freed_at_remove = w->test->freed_count();
        }
    };
    EXPECT_EQ(wlan_iterate_vap_list(ic, fn, &w), 3);
    EXPECT_EQ(w.seen, (std::vector<ieee80211vap *>{a, c}));
    EXPECT_EQ(w.freed_at_remove, 0u) << "the walk's reference keeps the deleted vap";
    plat_workitems_drain();
    EXPECT_EQ(freed, (std::vector<ieee80211vap *>{b}));
}

// ---- Registries -------------------------------------------------------------------------------------
void ev_a(ieee80211vap *, const ieee80211_vap_event *, PVOID arg) { ++*static_cast<int *>(arg); }

TEST_F(VapTest, EventRegistryFullAndMissingPairs)
{
    ieee80211vap *vap = create(IEEE80211_M_STA);
    // The resource manager holds one slot of each registry from the attach;
    // the power module and smart power save one vap event slot each, a
    // station's power-save machine one misc slot.
    constexpr int events = 8 - 3, miscs = 4 - 2;
    int hits[9] = {};
    for (int i = 0; i < events; ++i)
        EXPECT_EQ(ieee80211_vap_register_event_handler(vap, ev_a, &hits[i]), 0);
    EXPECT_EQ(ieee80211_vap_register_event_handler(vap, ev_a, &hits[8]), IEEE80211_E_NOMEM);
    EXPECT_EQ(ieee80211_vap_register_event_handler(vap, ev_a, &hits[0]), 0) << "re-registering takes its own slot";
    EXPECT_EQ(ieee80211_vap_unregister_event_handler(vap, ev_a, &hits[8]), IEEE80211_E_ALREADY);
    ieee80211_vap_event ev{IEEE80211_VAP_EV_WAKE};
    ieee80211_vap_deliver_event(vap, &ev);
    for (int i = 0; i < events; ++i)
        EXPECT_EQ(hits[i], 1) << i;
    EXPECT_EQ(hits[8], 0);
    EXPECT_EQ(ieee80211_vap_unregister_event_handler(vap, ev_a, &hits[3]), 0);

    ieee80211_vap_misc_event_handler_table t{};
    for (int i = 0; i < miscs; ++i)
        EXPECT_EQ(wlan_vap_register_misc_event_handlers(vap, &hits[i], &t), 0);
    EXPECT_EQ(wlan_vap_register_misc_event_handlers(vap, &hits[4], &t), IEEE80211_E_NOMEM);
    EXPECT_EQ(wlan_vap_unregister_mlme_event_handlers(vap, &hits[0], nullptr), IEEE80211_E_ALREADY);
}

TEST_F(VapTest, EventHandlersRunWithoutTheVapLockAndMayUnregister)
{
    ieee80211vap *vap = create(IEEE80211_M_STA);
    static int calls;
    calls = 0;
    auto self_removing = [](ieee80211vap *v, const ieee80211_vap_event *, PVOID arg) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ++calls;
        EXPECT_EQ(ieee80211_vap_unregister_event_handler(v, reinterpret_cast<ieee80211_vap_event_handler>(arg), arg), 0);
    };
    ieee80211_vap_event_handler fn = self_removing;
    ieee80211_vap_register_event_handler(vap, fn, reinterpret_cast<PVOID>(fn));
    ieee80211_vap_event ev{IEEE80211_VAP_EV_FORCE_SLEEP};
    ieee80211_vap_deliver_event(vap, &ev);
    ieee80211_vap_deliver_event(vap, &ev);
    EXPECT_EQ(calls, 1);
}

// The device's vap-freed handlers run after the vap is gone, with no spin
// lock held: they may register again or wait.
struct freed_seen {
    ieee80211com *ic;
    PVOID owner;
    int reason;
    KIRQL irql;
    NTSTATUS reregister;
};
ieee80211_device_event_handler_table g_freed_table{};

TEST_F(VapTest, VapFreedHandlersRunAtPassiveLevelWithTheOwner)
{
    freed_seen seen{};
    g_freed_table.vap_freed = [](PVOID arg, ieee80211com *ic, PVOID owner, int reason) {
        auto *s = static_cast<freed_seen *>(arg);
        s->ic = ic;
        s->owner = owner;
        s->reason = reason;
        s->irql = KeGetCurrentIrql();
        // Under a spin lock this would deadlock: only tried at PASSIVE_LEVEL.
        s->reregister = s->irql == PASSIVE_LEVEL ? wlan_device_register_event_handler(ic, arg, &g_freed_table) : -1;
    };
    ASSERT_EQ(wlan_device_register_event_handler(ic, &seen, &g_freed_table), 0);
    ieee80211vap *vap = create(IEEE80211_M_STA);
    int owner = 0;
    wlan_vap_set_os_handle(vap, &owner);
    remove(vap);
    EXPECT_EQ(seen.ic, ic);
    EXPECT_EQ(seen.owner, &owner);
    EXPECT_EQ(seen.reason, 3);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.reregister, 0);
    ieee80211_device_unregister_event_handler(ic, &seen, &g_freed_table);
}

TEST_F(VapTest, ReservedScanTableIsTakenOverAndKeptOnDelete)
{
    PVOID table = OS_MEM_ALLOC(ic->ic_osdev, 64, 0);
    ic->ic_reserved_scan_table = table;
    ic->ic_scan_table_reserved = 1;
    ieee80211vap *vap = create(IEEE80211_M_STA);
    EXPECT_EQ(vap->vap_scan_table, table);
    EXPECT_EQ(ic->ic_reserved_scan_table, nullptr);
    EXPECT_EQ(ic->ic_scan_table_reserved, 0u);
    ic->ic_scan_table_reserved = 1;
    remove(vap);
    EXPECT_EQ(ic->ic_reserved_scan_table, table) << "the table stays with the device";
    OS_MEM_FREE(table);
    ic->ic_reserved_scan_table = nullptr;
}

// A bss node that was replaced (a restarted AP) but is still referenced
// keeps its vap: the vap is released only after the last of its bss nodes
// goes, never while one of them can still reach it.
TEST_F(VapTest, AReplacedBssNodeStillHeldKeepsTheDeletedVap)
{
    ieee80211vap *vap = create(IEEE80211_M_HOSTAP);
    ieee80211_node *old = ieee80211_ref_bss_node(vap);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    ASSERT_NE(vap->vap_bss, old);
    remove(vap);
    EXPECT_EQ(freed_count(), 0u) << "released while a replaced bss node still holds it";
    ieee80211_free_node(old);
    plat_workitems_drain();
    EXPECT_EQ(freed_count(), 1u);
}

} // namespace
