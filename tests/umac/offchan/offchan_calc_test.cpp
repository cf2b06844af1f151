// The schedule calculation on a platform TSF: presence of one or two vaps,
// an off-channel visit beside a group owner, one-shot order, the next
// expiry, pool limits; each table also runs with a window across the wrap
// of the 32-bit TSF.
#include "tests/umac/offchan/offchan_fixture.h"

namespace {

constexpr ULONGLONG OFC_CALC_NO_WRAP = 0x40000000ull;
// The 2.5 s window starts 20 ms before the low 32 bits wrap, ahead of the
// first presence after it.
constexpr ULONGLONG OFC_CALC_WRAP = 0x200000000ull - 20000;
constexpr ULONG OFC_CALC_BI_US = 100 * 1024;

class OffchanCalcTest : public OffchanTest {
protected:
    // Slots are in order and do not overlap.
    void expect_ordered()
    {
        const auto v = slots();
        for (size_t i = 1; i < v.size(); ++i)
            EXPECT_LE(static_cast<LONG>(v[i - 1].end - v[i].start), 0) << "slot " << i << " overlaps the one before";
    }
    // No slot is lost: the pool and the schedule hold all 512.
    void expect_pool_whole()
    {
        EXPECT_EQ(sched->slots_in_use, slot_count());
        EXPECT_EQ(sched->slot_free.count + sched->slots_in_use, static_cast<ULONG>(IEEE80211_RESMGR_OC_SLOTS));
    }
};

TEST_F(OffchanCalcTest, SingleStationPresenceCoversTheWindow)
{
    for (ULONGLONG base : {OFC_CALC_NO_WRAP, OFC_CALC_WRAP}) {
        SCOPED_TRACE(base);
        set_tsf(base);
        ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
        presence(v);
        ieee80211_resmgr_oc_sched_req *p = req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE);
        EXPECT_EQ(p->interval, OFC_CALC_BI_US);
        EXPECT_EQ(p->duration, 12000 + sched->switch_time + sched->guard_time);
        ASSERT_EQ(calc(), 0);
        const auto s = slots();
        ASSERT_EQ(s.size(), 1u) << "presence slots merge into one";
        EXPECT_EQ(s[0].vap, v);
        // Starts before the window and ends after it.
        EXPECT_GT(static_cast<LONG>(s[0].start), -static_cast<LONG>(2 * OFC_CALC_BI_US));
        EXPECT_LE(static_cast<LONG>(s[0].start), 0);
        EXPECT_GE(s[0].end, IEEE80211_RESMGR_OC_WINDOW_US);
        expect_pool_whole();
        remove(v);
        named.clear();
    }
}

TEST_F(OffchanCalcTest, TwoVapsOnTwoChannelsTakeTurnsAndSplitTheGap)
{
    struct {
        const char *what;
        ULONG ext0, ext1;  // Wi-Fi Direct role bits of the two vaps
    } const cases[] = {
        {"no role: half", 0, 0},
        {"first vap has a role: three quarters", 0x40, 0},
        {"second vap has a role: a quarter", 0, 0x80},
    };
    for (ULONGLONG base : {OFC_CALC_NO_WRAP, OFC_CALC_WRAP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(base);
            set_tsf(base);
            ieee80211vap *a = running(IEEE80211_M_STA, chan(1));
            ieee80211vap *b = running(IEEE80211_M_STA, chan(6));
            a->vap_ic_flags_ext = c.ext0;
            b->vap_ic_flags_ext = c.ext1;
            presence(a);
            presence(b);
            ASSERT_EQ(calc(), 0);
            expect_ordered();
            expect_pool_whole();
            const auto s = slots();
            ASSERT_GE(s.size(), 20u);
            const ULONG len = req(a, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)->duration;
            int na = 0, nb = 0;
            for (size_t i = 0; i < s.size(); ++i) {
                (s[i].vap == a ? na : nb)++;
                if (i) {
                    EXPECT_NE(s[i].vap, s[i - 1].vap) << "occurrence " << i << " is not the other vap's turn";
                }
            }
            EXPECT_LE(std::abs(na - nb), 1);
            // Interior slots: each occurrence is stretched over the gaps on
            // both sides by the shares of the split.
            const ULONG g = OFC_CALC_BI_US - len;
            auto share = [&](ULONG mine, ULONG other) {
                return mine ? g / 4 * 3 : (other ? g / 4 : g / 2);
            };
            const ULONG sA = share(c.ext0, c.ext1), sB = share(c.ext1, c.ext0);
            for (size_t i = 1; i + 1 < s.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(s[i].end, s[i + 1].start);
                const ULONG want = s[i].vap == a ? OFC_CALC_BI_US + sA - sB : OFC_CALC_BI_US + sB - sA;
                EXPECT_EQ(s[i].end - s[i].start, want);
            }
            remove(a);
            remove(b);
            named.clear();
        }
    }
}

} // namespace

namespace offchan_calc_more {

bool g_lock_was_free = false;
int g_unregister_rc = -1;
ieee80211_resmgr *g_rm = nullptr;

void offchan_calc_reentrant_noa(PVOID arg, ieee80211_resmgr_noa *, ULONG)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    g_lock_was_free = KeReadStateEvent(&g_rm->rm_oc_sched->lock.event) != 0;
    g_unregister_rc = ieee80211_resmgr_oc_sched_unregister_noa_event_handler(g_rm, vap);
}

} // namespace offchan_calc_more

namespace {

TEST_F(OffchanCalcTest, OffChannelVisitBesideAGroupOwner)
{
    struct {
        ULONG dwell_ms;
        ULONG end_occurrences; // the visit ends where this later presence occurrence starts
    } const cases[] = {{50, 1}, {90, 2}};
    for (ULONGLONG base : {OFC_CALC_NO_WRAP, OFC_CALC_WRAP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(base);
            SCOPED_TRACE(c.dwell_ms);
            offchan_noa_reset();
            set_tsf(base);
            ieee80211vap *go = running(IEEE80211_M_HOSTAP, chan(1));
            go->vap_ic_flags_ext = 0x40;
            ASSERT_EQ(ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, go, offchan_record_noa, go), 0);
            presence(go);
            ieee80211_resmgr_oc_sched_req *visit = rm->rm_oc_req;
            visit->duration = c.dwell_ms * 1000;
            visit->urgent = 0;
            ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, visit), 0);
            // The group owner's presence occurrences, relative to the window.
            const ULONG w = tsf32();
            ULONG tbtt = 0;
            ASSERT_TRUE(ieee80211_resmgr_vap_next_tbtt_checked(go, &tbtt));
            const ULONG len = req(go, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)->duration;
            ULONG occ = tbtt - sched->guard_time - sched->switch_time - OFC_CALC_BI_US - w;
            while (static_cast<LONG>(occ) < 0)
                occ += OFC_CALC_BI_US;
            ASSERT_EQ(calc(), 0);
            expect_ordered();
            expect_pool_whole();
            const auto s = slots();
            size_t vi = 0;
            while (vi < s.size() && s[vi].kind != IEEE80211_RESMGR_OC_KIND_RESMGR)
                ++vi;
            ASSERT_LT(vi, s.size());
            ASSERT_GT(vi, 0u);
            EXPECT_EQ(s[vi].start, occ + len) << "the visit waits for the group owner's presence";
            EXPECT_EQ(s[vi - 1].vap, go);
            EXPECT_EQ(s[vi].end, occ + c.end_occurrences * OFC_CALC_BI_US);
            ASSERT_LT(vi + 1, s.size());
            EXPECT_EQ(s[vi + 1].start, s[vi].end);
            // The group owner is told exactly that absence.
            offchan_noa_record *f = &offchan_noa_state();
            ASSERT_GE(f->noa_calls, 1u);
            const auto &call = f->noa_log[f->noa_calls - 1];
            EXPECT_EQ(call.go, go);
            ASSERT_EQ(call.count, 1u);
            EXPECT_EQ(call.item_count[0], IEEE80211_RESMGR_NOA_COUNT_ONESHOT);
            EXPECT_EQ(call.item_kind[0], IEEE80211_RESMGR_NOA_KIND_ONESHOT);
            EXPECT_EQ(call.item_start[0], w + s[vi].start);
            EXPECT_EQ(call.item_duration[0], s[vi].end - s[vi].start);
            EXPECT_EQ(call.item_interval[0], 0u);
            ieee80211_resmgr_oc_sched_req_stop(rm, visit);
            remove(go);
            named.clear();
        }
    }
}

TEST_F(OffchanCalcTest, OneShotsFollowTheirListOrder)
{
    // Urgent one-shots go to the head of the list and are placed back to
    // back from the window start; each takes the time from presence.
    ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
    presence(v);
    ieee80211_resmgr_oc_sched_req *visit = rm->rm_oc_req;
    ieee80211_resmgr_oc_sched_req *window = req(v, IEEE80211_RESMGR_OC_REQ_START_WINDOW);
    visit->duration = 20000;
    visit->urgent = 0;
    ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, visit), 0);
    ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, window), 0);
    ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, window), 0) << "a second start queues it once";
    EXPECT_EQ(sched->oneshot.head, window);
    EXPECT_EQ(sched->oneshot.tail, visit);
    ASSERT_EQ(calc(), 0);
    expect_ordered();
    const auto s = slots();
    std::vector<ULONG> kinds;
    for (const auto &x : s)
        if (!x.periodic)
            kinds.push_back(x.kind);
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], IEEE80211_RESMGR_OC_KIND_VAP);
    EXPECT_EQ(kinds[1], IEEE80211_RESMGR_OC_KIND_RESMGR);
    for (const auto &x : s) {
        if (!x.periodic && x.kind == IEEE80211_RESMGR_OC_KIND_VAP) {
            EXPECT_EQ(x.start, 0u);
        }
    }
    // Stopping a request that never started changes nothing.
    ieee80211_resmgr_oc_sched_req *link = req(v, IEEE80211_RESMGR_OC_REQ_LINK_ACTIVITY);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_req_stop(rm, link), 0);
    EXPECT_EQ(link->status, static_cast<ULONG>(IEEE80211_RESMGR_OC_REQ_IDLE));
    EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, link), 4u);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, window), 1u);
    ieee80211_resmgr_oc_sched_req_stop(rm, visit);
}

TEST_F(OffchanCalcTest, AVapsOneShotKeepsTheTimeFromTheVisit)
{
    // One-shots meet only where the next one-shot start comes round to 0
    // at the wrap of the 32-bit TSF and starts again at the window start:
    // the first one-shot ends exactly there. Whichever was placed first,
    // the vap's window keeps the time and the visit gives way.
    const struct {
        const char *what;
        bool visitFirst;
    } cases[] = {{"the visit placed first", true}, {"the vap's window placed first", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        constexpr ULONG kFirst = 20000, kSecond = 5000;
        set_tsf(0x200000000ull - kFirst);
        ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
        presence(v);
        ieee80211_resmgr_oc_sched_req *visit = rm->rm_oc_req;
        ieee80211_resmgr_oc_sched_req *window = req(v, IEEE80211_RESMGR_OC_REQ_START_WINDOW);
        ieee80211_resmgr_oc_sched_req *first = c.visitFirst ? visit : window;
        ieee80211_resmgr_oc_sched_req *second = c.visitFirst ? window : visit;
        first->duration = kFirst;
        first->urgent = 1;
        second->duration = kSecond;
        second->urgent = 0;
        ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, second), 0);
        ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, first), 0);
        ASSERT_EQ(sched->oneshot.head, first);
        ASSERT_EQ(calc(), 0);
        expect_ordered();
        expect_pool_whole();
        std::vector<slot_view> oneshots;
        for (const auto &x : slots())
            if (!x.periodic)
                oneshots.push_back(x);
        ASSERT_EQ(oneshots.size(), 1u) << "the two one-shots cannot share the time";
        EXPECT_EQ(oneshots[0].kind, IEEE80211_RESMGR_OC_KIND_VAP);
        EXPECT_EQ(oneshots[0].vap, v);
        EXPECT_EQ(oneshots[0].start, 0u);
        EXPECT_GE(oneshots[0].end, window->duration) << "merged with the presence after it";
        ieee80211_resmgr_oc_sched_req_stop(rm, visit);
        ieee80211_resmgr_oc_sched_req_stop(rm, window);
        remove(v);
        named.clear();
    }
}

TEST_F(OffchanCalcTest, NextExpiry)
{
    struct {
        const char *what;
        bool presence;      // a station's presence, else a 10 ms visit alone
        LONG now;           // relative to the window start
        bool want_next;
        LONG next;          // relative to the window start (0x7FFFFFFF: the window end)
        bool current;
    } const cases[] = {
        {"before the visit", false, -5000, true, 0, false},
        {"inside the visit", false, 4000, true, 10000, true},
        {"all slots in the past: the window end", false, 20000, true, 0x7FFFFFFF, false},
        {"past the window: no expiry", true, 3000000, false, 0, false},
    };
    for (ULONGLONG base : {OFC_CALC_NO_WRAP, OFC_CALC_WRAP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(base);
            set_tsf(base);
            ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
            ieee80211_resmgr_oc_sched_req *visit = rm->rm_oc_req;
            if (c.presence) {
                presence(v);
            } else {
                visit->duration = 10000;
                ASSERT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, visit), 0);
            }
            ASSERT_EQ(calc(), 0);
            const ULONG w = sched->sched_start;
            sched->last_tsf = w + static_cast<ULONG>(c.now);
            sched->recalc = 0;
            ULONG next = 0x12345678;
            ieee80211_resmgr_oc_sched_req *cur = reinterpret_cast<ieee80211_resmgr_oc_sched_req *>(1);
            ASSERT_EQ(ieee80211_rm_ocs_get_next_tsftimer(sched, &next, &cur, 1), 0);
            ULONG want = 0x12345678u;
            if (c.want_next)
                want = c.next == 0x7FFFFFFF ? sched->sched[0].window_end : w + static_cast<ULONG>(c.next);
            EXPECT_EQ(next, want);
            EXPECT_EQ(cur, c.current ? visit : nullptr);
            EXPECT_EQ(sched->recalc, 1u) << "the found slot is the last, or none was found";
            if (c.presence) {
                EXPECT_EQ(slot_count(), 0u) << "past presence is purged";
            }
            expect_pool_whole();
            ieee80211_resmgr_oc_sched_req_stop(rm, visit);
            remove(v);
            named.clear();
        }
    }
    EXPECT_EQ(ieee80211_rm_ocs_get_next_tsftimer(nullptr, nullptr, nullptr, 1), IEEE80211_E_INVAL);
}

TEST_F(OffchanCalcTest, PoolLimits)
{
    struct {
        const char *what;
        ULONG interval, duration; // presence of two stations, us
        int rc;
    } const cases[] = {
        {"a 2.5 s window of 1 ms presence needs more than 512 slots", 2000, 1000, IEEE80211_E_NOMEM},
        // Occurrences longer than the interval overlap where they are
        // parked; those go back to the pool.
        {"parked occurrences that overlap", 50000, 80000, 0},
        {"ordinary presence", OFC_CALC_BI_US, 25500, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ieee80211vap *a = running(IEEE80211_M_STA, chan(1));
        ieee80211vap *b = running(IEEE80211_M_STA, chan(6));
        for (ieee80211vap *v : {a, b}) {
            presence(v);
            req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)->interval = c.interval;
            req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)->duration = c.duration;
        }
        EXPECT_EQ(calc(), c.rc);
        if (c.rc) {
            EXPECT_EQ(slot_count(), static_cast<ULONG>(IEEE80211_RESMGR_OC_SLOTS)) << "the slots placed stay";
        }
        expect_pool_whole();
        EXPECT_EQ(sched->group_free.head != nullptr, true);
        ULONG groups = 0;
        for (auto *g = sched->group_free.head; g; g = g->next)
            ++groups;
        EXPECT_EQ(groups, static_cast<ULONG>(IEEE80211_RESMGR_OC_GROUPS));
        remove(a);
        remove(b);
        named.clear();
    }
}

TEST_F(OffchanCalcTest, NextTbtt)
{
    struct {
        const char *what;
        ULONGLONG tsf;
        USHORT bintval;
        ULONG want;
    } const cases[] = {
        {"on a beacon: the next one", 10 * OFC_CALC_BI_US, 100, 11 * OFC_CALC_BI_US},
        {"6 ms away", 11 * OFC_CALC_BI_US - 6000, 100, 11 * OFC_CALC_BI_US},
        {"4 ms away: one interval later", 11 * OFC_CALC_BI_US - 4000, 100, 12 * OFC_CALC_BI_US},
        {"past the 32-bit wrap", 41944ull * OFC_CALC_BI_US - 6000, 100, static_cast<ULONG>(41944ull * OFC_CALC_BI_US)},
        {"no beacon interval", 0x1000000, 0, 0x1000000 + 5000},
    };
    ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_tsf(c.tsf);
        wlan_set_bss_beacon_interval(v, c.bintval);
        ULONG tbtt = 0;
        ASSERT_TRUE(ieee80211_resmgr_vap_next_tbtt_checked(v, &tbtt));
        EXPECT_EQ(tbtt, c.want);
    }
}

TEST_F(OffchanCalcTest, ThirdChannelIsRefused)
{
    ieee80211vap *a = running(IEEE80211_M_STA, chan(1));
    ieee80211vap *b = running(IEEE80211_M_STA, chan(6));
    ieee80211vap *c = running(IEEE80211_M_STA, chan(11));
    ieee80211vap *d = running(IEEE80211_M_HOSTAP, chan(6));
    presence(a);
    presence(b);
    presence(d);
    EXPECT_EQ(sched->presence[1].tail, req(d, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)) << "shares b's channel";
    ieee80211_resmgr_oc_sched_req *p = req(c, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, p), IEEE80211_E_NOMEM);
    EXPECT_EQ(p->status, static_cast<ULONG>(IEEE80211_RESMGR_OC_REQ_IDLE));
    EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, p), 4u);
    // Once the list of channel 6 empties, the third channel gets it.
    ieee80211_resmgr_oc_sched_req_stop(rm, req(b, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE));
    ieee80211_resmgr_oc_sched_req_stop(rm, req(d, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE));
    EXPECT_EQ(sched->list_chan[1], nullptr);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_req_start(rm, p), 0);
    EXPECT_EQ(sched->list_chan[1], chan(11));
}

TEST_F(OffchanCalcTest, AbsenceHandlersRunWithTheLockFree)
{
    offchan_calc_more::g_rm = rm;
    offchan_calc_more::g_lock_was_free = false;
    offchan_calc_more::g_unregister_rc = -1;
    ieee80211vap *go = running(IEEE80211_M_HOSTAP, chan(1));
    ASSERT_EQ(ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, go, offchan_calc_more::offchan_calc_reentrant_noa,
                                                                   go),
              0);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, go, offchan_record_noa, go), 0);
    EXPECT_EQ(sched->noa.head, sched->noa.tail) << "the first registration is kept";
    presence(go);
    EXPECT_EQ(sched->presence[0].head, req(go, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE));
    ASSERT_EQ(calc(), 0);
    EXPECT_TRUE(offchan_calc_more::g_lock_was_free);
    EXPECT_EQ(offchan_calc_more::g_unregister_rc, 0);
    EXPECT_EQ(sched->noa.head, nullptr);
    EXPECT_EQ(offchan_noa_state().noa_calls, 0u);
}

TEST_F(OffchanCalcTest, VapsOnAChannelAreAllCounted)
{
    ieee80211vap *v[3];
    for (auto &x : v)
        x = running(IEEE80211_M_STA, chan(1));
    running(IEEE80211_M_STA, chan(6));
    ieee80211vap *out[2] = {};
    EXPECT_EQ(ieee80211_resmgr_oc_vaps_on_chan(sched, chan(1), out, 2), 3) << "the caller learns of the third";
    EXPECT_EQ(out[0], v[0]);
    EXPECT_EQ(out[1], v[1]);
}

// Without its record or TSF timer the scheduler is not made and creation
// fails; without its pools or its own request the resource manager goes on
// without one. Either way nothing of it stays.
TEST_F(OffchanCalcTest, CreationThatCannotAllocateLeavesNoScheduler)
{
    ieee80211_resmgr_oc_scheduler_delete(rm);
    ASSERT_EQ(rm->rm_oc_sched, nullptr);
    const size_t before = plat_mem_outstanding();
    const struct {
        const char *what;
        int rc;
    } allocations[] = {
        {"record", IEEE80211_E_NOMEM}, {"TSF timer", IEEE80211_E_NOMEM}, {"slot pool", 0},
        {"group pool", 0},             {"own request", 0},
    };
    for (int nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(allocations[nth - 1].what);
        plat_fail_at("mem", nth);
        EXPECT_EQ(ieee80211_resmgr_oc_scheduler_create(rm, 1), allocations[nth - 1].rc);
        plat_fail_clear();
        EXPECT_EQ(rm->rm_oc_sched, nullptr);
        EXPECT_EQ(rm->rm_oc_req, nullptr);
        EXPECT_EQ(plat_mem_outstanding(), before);
    }
    // The resource manager of a device whose slot pool cannot be had is
    // made, without a scheduler: single-channel only.
    ieee80211_resmgr *kept = ic->ic_resmgr;
    ic->ic_resmgr = nullptr;
    plat_mem_fail_above(sizeof(ieee80211_resmgr_oc_slot) * IEEE80211_RESMGR_OC_SLOTS - 1);
    ieee80211_resmgr *bare = ieee80211_resmgr_create(ic, 0);
    plat_mem_fail_above(0);
    ic->ic_resmgr = kept;
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->rm_oc_sched, nullptr);
    EXPECT_EQ(ieee80211_resmgr_setmode(bare, 1), IEEE80211_E_INVAL);
    ieee80211_resmgr_delete(bare);
    EXPECT_EQ(plat_mem_outstanding(), before);
    ASSERT_EQ(ieee80211_resmgr_oc_scheduler_create(rm, 1), 0);
    sched = rm->rm_oc_sched;
}

} // namespace

namespace {

// The run arms the TSF timer at the next boundary; with neither a coming
// slot nor window left (nothing queued to calculate from) it arms nothing
// rather than firing for ever.
TEST_F(OffchanCalcTest, RunArmsAtTheNextBoundaryOrNotAtAll)
{
    ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
    presence(v);
    sched->run_state = IEEE80211_RESMGR_OC_RESTART;
    ASSERT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_VAP_CHANGE), 0);
    EXPECT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_RUNNING));
    EXPECT_EQ(sched->tsf_timer->armed, 1u);
    EXPECT_EQ(sched->cur_req, req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)) << "presence covers the present";
    // A run at the same TSF does nothing, whatever the reason.
    const ULONG runs = sched->runs[IEEE80211_RESMGR_OC_SCHED_START_REQUEST];
    sched->recalc = 0;
    EXPECT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_SCHED_START_REQUEST), 0);
    EXPECT_EQ(sched->recalc, 0u);
    EXPECT_EQ(sched->runs[IEEE80211_RESMGR_OC_SCHED_START_REQUEST], runs + 1);

    ieee80211_resmgr_oc_sched_req_stop(rm, req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE));
    ieee80211_tsftimer_stop(sched->tsf_timer);
    set_tsf(tsf_now() + 3000000);
    EXPECT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED), 0);
    EXPECT_EQ(sched->tsf_timer->armed, 0u);
    EXPECT_EQ(sched->recalc, 1u);
    EXPECT_EQ(sched->cur_req, nullptr);
    const ULONG expiries = sched->runs[IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED];
    wait_ms(5);
    EXPECT_EQ(sched->runs[IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED], expiries);
    // A TSF change before the first schedule is ignored.
    ieee80211_resmgr_oc_set_mode(rm, IEEE80211_RESMGR_OC_MODE_SINGLE);
    sched->run_state = IEEE80211_RESMGR_OC_INITIAL;
    sched->recalc = 0;
    set_tsf(tsf_now() + 1000);
    EXPECT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_CHANGED), 0);
    EXPECT_EQ(sched->recalc, 0u);
    EXPECT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_INITIAL));
}

} // namespace

namespace {

// A deleted vap leaves nothing that names it: its slots, its absence
// handler, the resource manager's current and previous slot.
TEST_F(OffchanCalcTest, DeletedVapLeavesNothingNamingIt)
{
    ieee80211vap *go = running(IEEE80211_M_HOSTAP, chan(1));
    ASSERT_EQ(ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, go, offchan_record_noa, go), 0);
    presence(go);
    ASSERT_EQ(calc(), 0);
    ASSERT_GT(slot_count(), 0u);
    rm->rm_cur_slot = {1, go};
    rm->rm_prev_slot = {1, go};
    remove(go);
    named.clear();
    EXPECT_EQ(slot_count(), 0u);
    expect_pool_whole();
    EXPECT_EQ(sched->noa.head, nullptr);
    EXPECT_EQ(rm->rm_cur_slot.vap, nullptr);
    EXPECT_EQ(rm->rm_prev_slot.vap, nullptr);
    ULONG next = 0;
    ieee80211_resmgr_oc_sched_req *cur = nullptr;
    EXPECT_EQ(ieee80211_rm_ocs_get_next_tsftimer(sched, &next, &cur, 1), 0);
    EXPECT_EQ(cur, nullptr);
}

} // namespace

namespace offchan_calc_tsf_read {

// Reads of the device TSF still to fail; a failed read gives what the glue
// passes on for a chip that did not answer.
ULONG &failing_reads()
{
    static ULONG n = 0;
    return n;
}

ULONGLONG read_tsf64(ieee80211com *)
{
    if (failing_reads()) {
        --failing_reads();
        return IEEE80211_TSF64_READ_FAILED;
    }
    return OffchanTest::ofc()->tsf_now();
}

struct run_case {
    const char *name;
    ULONG reason;
    bool recalc_after; // the retry must recalculate
};

} // namespace offchan_calc_tsf_read

namespace {

// A TSF read that fails is not a time: the run keeps the last schedule, its
// current request and its last TSF, arms the timer again for a retry, and
// the next good read goes on from there. A chip that stays unreadable is
// retried a bounded number of times.
TEST_F(OffchanCalcTest, UnreadableTsfKeepsTheLastSchedule)
{
    using namespace offchan_calc_tsf_read;
    static const run_case cases[] = {
        {"timer expiry", IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED, false},
        {"TSF change", IEEE80211_RESMGR_OC_TSF_TIMER_CHANGED, true},
        {"request start", IEEE80211_RESMGR_OC_SCHED_START_REQUEST, true},
        {"vap change", IEEE80211_RESMGR_OC_VAP_CHANGE, true},
    };
    ic->ic_gettsf64 = read_tsf64;
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        failing_reads() = 0;
        wait_ms(1);
        ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
        presence(v);
        sched->run_state = IEEE80211_RESMGR_OC_RESTART;
        ASSERT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_VAP_CHANGE), 0);
        ASSERT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_RUNNING));
        const ULONG last = sched->last_tsf, start = sched->sched_start, failures = sched->tsf_read_failures;
        const auto before = slots();
        ieee80211_resmgr_oc_sched_req *cur = sched->cur_req;
        ASSERT_NE(cur, nullptr);

        wait_ms(3);
        ieee80211_tsftimer_stop(sched->tsf_timer);
        sched->recalc = 0;
        failing_reads() = 1;
        EXPECT_NE(ieee80211_resmgr_oc_scheduler(rm, c.reason), 0) << "a failed read passed as success";
        EXPECT_EQ(failing_reads(), 0u);
        EXPECT_EQ(sched->tsf_read_failures, failures + 1);
        EXPECT_EQ(sched->last_tsf, last) << "the failure value was taken for the time";
        EXPECT_EQ(sched->sched_start, start) << "a schedule was built around the failure value";
        const auto after = slots();
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(after[i].start == before[i].start && after[i].end == before[i].end) << "slot " << i;
        EXPECT_EQ(sched->cur_req, cur);
        EXPECT_EQ(sched->tsf_timer->armed, 1u) << "nothing left to retry the run";
        if (c.recalc_after) {
            EXPECT_EQ(sched->recalc, 1u) << "the retry must recalculate";
        }

        // The next good read goes on from the present.
        EXPECT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED), 0);
        EXPECT_EQ(sched->last_tsf, tsf32());
        EXPECT_NE(sched->last_tsf, last);

        // A chip that stays unreadable: retried a bounded number of times,
        // then left to the next event.
        ULONG armed_again = 0;
        failing_reads() = ~0u;
        for (int i = 0; i < 20; ++i) {
            ieee80211_tsftimer_stop(sched->tsf_timer);
            EXPECT_NE(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED), 0);
            armed_again += sched->tsf_timer->armed;
        }
        EXPECT_GE(armed_again, 1u);
        EXPECT_LT(armed_again, 20u) << "an unreadable chip is retried without end";
        failing_reads() = 0;
        ieee80211_tsftimer_stop(sched->tsf_timer);
        wait_ms(1);
        EXPECT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED), 0);
        EXPECT_EQ(sched->last_tsf, tsf32());
        EXPECT_EQ(sched->tsf_timer->armed, 1u) << "a good read after the failures does not arm again";

        ieee80211_resmgr_oc_sched_req_stop(rm, req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE));
        ieee80211_resmgr_oc_set_mode(rm, IEEE80211_RESMGR_OC_MODE_SINGLE);
        sched->run_state = IEEE80211_RESMGR_OC_INITIAL;
        ieee80211_tsftimer_stop(sched->tsf_timer);
    }
    failing_reads() = 0;
}

} // namespace

namespace offchan_calc_tsf_read {

// Reads still answered before the unanswered ones begin.
ULONG &answered_first()
{
    static ULONG n = 0;
    return n;
}

ULONGLONG read_tsf64_later(ieee80211com *ic)
{
    if (answered_first()) {
        --answered_first();
        return OffchanTest::ofc()->tsf_now();
    }
    return read_tsf64(ic);
}

} // namespace offchan_calc_tsf_read

namespace {

// The next beacon of a vap is never reckoned from a TSF the chip did not
// answer for: the calculation takes it from the run's own reading, so its
// presence keeps the beacon's phase; the busy-vap set-up keeps the last
// next start and still queues the request.
TEST_F(OffchanCalcTest, UnreadableTsfForTheNextBeacon)
{
    using namespace offchan_calc_tsf_read;
    struct row {
        const char *name;
        ULONG answered; // reads of the run answered before the one that fails
        ULONG failing;
    };
    static const row rows[] = {{"read answered", 0, 0}, {"next beacon read unanswered", 1, 1}};
    ic->ic_gettsf64 = read_tsf64_later;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wait_ms(1);
        ieee80211vap *v = running(IEEE80211_M_STA, chan(1));
        answered_first() = 0;
        failing_reads() = 0;
        presence(v);
        sched->run_state = IEEE80211_RESMGR_OC_RESTART;
        answered_first() = r.answered;
        failing_reads() = r.failing;
        ASSERT_EQ(ieee80211_resmgr_oc_scheduler(rm, IEEE80211_RESMGR_OC_VAP_CHANGE), 0);
        EXPECT_EQ(answered_first() + failing_reads(), 0u) << "the next beacon was not read";
        EXPECT_EQ(sched->last_tsf, static_cast<ULONG>(sched->last_tsf64));
        const auto s = slots();
        ASSERT_EQ(s.size(), 1u);
        // One beacon interval (with the guard and switch times) before the
        // next beacon after the schedule start.
        const ULONG bi = OFC_CALC_BI_US;
        const ULONG want = ieee80211_resmgr_vap_next_tbtt_at(v, sched->last_tsf64) - sched->guard_time -
                           sched->switch_time - bi - sched->sched_start;
        EXPECT_EQ(s[0].start, want) << "presence out of the beacon's phase";
        EXPECT_GE(s[0].end, IEEE80211_RESMGR_OC_WINDOW_US);

        // The busy-vap set-up with the TSF unreadable.
        ieee80211_resmgr_oc_sched_req *p = req(v, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE);
        ieee80211_resmgr_oc_sched_req_stop(rm, p);
        const ULONG last = p->next_start;
        failing_reads() = 1;
        presence(v);
        EXPECT_EQ(failing_reads(), 0u);
        EXPECT_EQ(p->next_start, last) << "the next start was taken from the failure value";
        EXPECT_EQ(p->interval, bi);
        EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, p), 1u) << "the presence was not queued";

        ieee80211_resmgr_oc_set_mode(rm, IEEE80211_RESMGR_OC_MODE_SINGLE);
        sched->run_state = IEEE80211_RESMGR_OC_INITIAL;
        ieee80211_tsftimer_stop(sched->tsf_timer);
        remove(v);
        named.clear();
    }
    failing_reads() = 0;
}

// The single-channel absence notice starts at the present: with the TSF
// unreadable nothing is announced (no start to give), the next answered read
// announces, and a withdrawal needs no time at all.
TEST_F(OffchanCalcTest, UnreadableTsfAnnouncesNoAbsence)
{
    using namespace offchan_calc_tsf_read;
    ic->ic_gettsf64 = read_tsf64;
    ieee80211vap *go = running(IEEE80211_M_HOSTAP, chan(1));
    go->vap_flags |= 0x8000;
    ASSERT_EQ(ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, go, offchan_record_noa, go), 0);
    rm->rm_offchan_dwell = 30;
    offchan_noa_record *f = &offchan_noa_state();
    struct row {
        const char *name;
        int n;
        ULONG failing;
        int told;       // the result
        ULONG calls;    // handler calls
        ULONG count;    // notices in the call
        ULONG left;     // failing reads left afterwards
    };
    static const row rows[] = {
        {"announce, read unanswered", 1, 1, 0, 0, 0, 0},
        {"announce, read answered", 1, 0, 1, 1, 1, 0},
        {"withdraw, chip unreadable", 0, 1, 1, 1, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wait_ms(1);
        const ULONG calls = f->noa_calls;
        failing_reads() = r.failing;
        EXPECT_EQ(ieee80211_resmgr_notify_offchan_noa(rm, r.n), r.told);
        EXPECT_EQ(failing_reads(), r.left);
        ASSERT_EQ(f->noa_calls - calls, r.calls);
        if (!r.calls)
            continue;
        const auto &call = f->noa_log[f->noa_calls - 1];
        EXPECT_EQ(call.go, go);
        ASSERT_EQ(call.count, r.count);
        if (r.count) {
            EXPECT_EQ(call.item_start[0], tsf32()) << "the notice does not start at the present";
            EXPECT_EQ(call.item_duration[0], 50000u);
            EXPECT_EQ(call.item_count[0], 1u);
        }
    }
    failing_reads() = 0;
}

} // namespace
