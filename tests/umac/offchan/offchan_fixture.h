// The resource manager of an attached device with an off-channel scheduler:
// the device TSF runs on the virtual clock from a chosen start, and the
// lower MAC's generic timer is an OS timer that fires when the TSF reaches
// the armed value (rounded up to the clock's milliseconds).
#pragma once
#include <algorithm>
#include <string>
#include <vector>
#include "tests/umac/resmgr/resmgr_fixture.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

// A group owner's absence handler that records what the scheduler tells it.
constexpr int OFFCHAN_NOA_LOG = 32;
// Only two schedule items are kept, while count holds the number passed in: with count 3 the
// arrays describe the first two items.
struct offchan_noa_call {
    PVOID go;
    ULONG count;
    UCHAR item_count[2];
    ULONG item_kind[2];
    ULONG item_start[2];
    ULONG item_duration[2];
    ULONG item_interval[2];
};
struct offchan_noa_record {
    ULONG noa_calls; // every call, also beyond the log
    offchan_noa_call noa_log[OFFCHAN_NOA_LOG];
};
// The static inside an inline function gives one record for the whole program, which the handler
// can reach although it has no context argument.
inline offchan_noa_record &offchan_noa_state()
{
    static offchan_noa_record r;
    return r;
}
inline void offchan_noa_reset() { offchan_noa_state() = offchan_noa_record{}; }
inline void offchan_record_noa(PVOID go, ieee80211_resmgr_noa *items, ULONG count)
{
    offchan_noa_record &r = offchan_noa_state();
    // The index is taken before the bounds check so that noa_calls goes on counting: the 33rd call
    // gets n = 32, is counted and leaves the log alone.
    const ULONG n = r.noa_calls++;
    if (n >= OFFCHAN_NOA_LOG)
        return;
    offchan_noa_call &c = r.noa_log[n];
    c.go = go;
    c.count = count;
    for (ULONG i = 0; i < count && i < 2 && items; ++i) {
        c.item_count[i] = items[i].count;
        c.item_kind[i] = items[i].kind;
        c.item_start[i] = items[i].start;
        c.item_duration[i] = items[i].duration;
        c.item_interval[i] = items[i].interval;
    }
}

class OffchanTest : public ResmgrTest {
protected:
    void SetUp() override
    {
        ResmgrTest::SetUp();
        offchan_noa_reset();
        // The hooks below are captureless lambdas used as plain function pointers, so ofc() is
        // their way to this object and has to be set before one of them runs.
        ofc() = this;
        // The TSF is tsf_base plus the clock's advance since clock_base: 5000 us after this point
        // it reads 0x40001388.
        tsf_base = 0x40000000;
        clock_base = plat_clock_now_us();
        ic->ic_gettsf64 = [](ieee80211com *) -> ULONGLONG { return ofc()->tsf_now(); };
        ic->ic_gettsf32 = [](ieee80211com *) -> ULONG { return static_cast<ULONG>(ofc()->tsf_now()); };
        ic->ic_gentimer_tsf = [](ieee80211com *) -> ULONG { return static_cast<ULONG>(ofc()->tsf_now()); };
        // The fixture has a single timer: a second allocation would replace the stored callbacks
        // and initialise gt_timer again.
        ic->ic_gen_timer_alloc = [](ieee80211com *d, int, void (*fn)(PVOID), void (*)(PVOID), void (*oor)(PVOID),
                                    PVOID arg) -> PVOID {
            OffchanTest *t = ofc();
            t->gt_fn = fn;
            t->gt_oor = oor;
            t->gt_arg = arg;
            OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(d->ic_osdev), &t->gt_timer, gen_timer_fired, t);
            return &t->gt_timer;
        };
        ic->ic_gen_timer_start = [](ieee80211com *, PVOID, ULONG next, ULONG) {
            OffchanTest *t = ofc();
            // The signed 32-bit difference survives a wrap of the TSF: next 0x10 at a TSF of
            // 0xFFFFFFF0 is 32 us ahead and becomes 1 ms. A target already passed gets delay 0.
            // Rounding up keeps the callback from running before the TSF has reached next.
            const LONG wait = static_cast<LONG>(next - static_cast<ULONG>(t->tsf_now()));
            OS_TIMER_START(&t->gt_timer, wait <= 0 ? 0 : static_cast<ULONG>((wait + 999) / 1000));
        };
        ic->ic_gen_timer_stop = [](ieee80211com *, PVOID) { OS_TIMER_CANCEL(&ofc()->gt_timer); };
        ic->ic_gen_timer_free = [](ieee80211com *, PVOID) {
            OS_TIMER_CANCEL(&ofc()->gt_timer);
            MpTimerWaitForCallback(&ofc()->gt_timer);
        };
        ic->ic_set_config = [](ieee80211com *, ULONG item, const ULONG *value) {
            ofc()->log.push_back("config " + std::to_string(item) + "=" + std::to_string(*value));
            return 0;
        };
        ic->ic_tsftimer_mgr = ieee80211_tsftimer_attach(ic);
        ASSERT_NE(ic->ic_tsftimer_mgr, nullptr);
        ic->ic_caps_ext |= IEEE80211_CEXT_MULTICHAN;
        ASSERT_EQ(ieee80211_resmgr_oc_scheduler_create(rm, 1), 0);
        sched = rm->rm_oc_sched;
        ASSERT_NE(sched, nullptr);
    }
    void TearDown() override
    {
        // The base class is torn down while ofc() is still set, because the timer's stop and free
        // hooks dereference it if they are called on the way.
        ResmgrTest::TearDown();
        ofc() = nullptr;
    }

public:
    static OffchanTest *&ofc()
    {
        static OffchanTest *t = nullptr;
        return t;
    }
    static void gen_timer_fired(PVOID, PVOID arg, PVOID, PVOID)
    {
        auto *t = static_cast<OffchanTest *>(arg);
        if (t->gt_fn)
            t->gt_fn(t->gt_arg);
    }
    ULONGLONG tsf_now() const { return tsf_base + (plat_clock_now_us() - clock_base); }
    // The TSF reads tsf from now on.
    void set_tsf(ULONGLONG tsf)
    {
        // Both bases move together, or the time already elapsed would be added to the new value. A
        // timer that is already armed keeps its old delay.
        tsf_base = tsf;
        clock_base = plat_clock_now_us();
    }
    ULONG tsf32() const { return static_cast<ULONG>(tsf_now()); }

    // A vap of the mode on the channel, running (ACTIVE) as far as the
    // resource manager knows, with the beacon interval in TU.
    ieee80211vap *running(ULONG opmode, ieee80211_channel *c, USHORT bintval = 100)
    {
        ieee80211vap *v = make(opmode);
        auto *rv = ieee80211_resmgr_vap_priv_of(v);
        // The channel and the state are written directly, with no event posted, so the state
        // machine takes no step of its own here.
        rv->rv_chan = c;
        v->vap_bsschan = c;
        wlan_set_bss_beacon_interval(v, bintval);
        ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        return v;
    }
    ieee80211_resmgr_oc_sched_req *req(ieee80211vap *v, int i) { return ieee80211_resmgr_vap_priv_of(v)->rv_sched_req[i]; }
    // The presence request of the vap as the busy-vap set-up starts it.
    void presence(ieee80211vap *v)
    {
        sched->mode = IEEE80211_RESMGR_OC_MODE_MULTI;
        ieee80211_resmgr_oc_vap_requests(rm, v, ieee80211_resmgr_vap_priv_of(v), IEEE80211_RESMGR_OC_VAP_BUSY);
    }
    int calc()
    {
        // last_tsf and sched_start take the same reading, so the offsets slots() returns count
        // from this call.
        sched->last_tsf = tsf32();
        sched->sched_start = sched->last_tsf;
        return ieee80211_rm_ocs_calc_schedule(sched, 0);
    }
    struct slot_view {
        ieee80211vap *vap;
        ULONG kind;
        ULONG start; // relative to the schedule start
        ULONG end;
        bool periodic;
    };
    std::vector<slot_view> slots() const
    {
        std::vector<slot_view> out;
        // Walks the slot list of sched[0] in list order. The unsigned subtraction also holds
        // across a TSF wrap: start 0x100 with sched_start 0xFFFFFF00 gives 0x200.
        for (auto *s = sched->sched[0].slots.head; s; s = s->next)
            out.push_back({s->req->vap, s->req->kind, s->start - sched->sched_start, s->end - sched->sched_start,
                           s->req->periodic != 0});
        return out;
    }
    ULONG slot_count() const
    {
        ULONG n = 0;
        for (auto *s = sched->sched[0].slots.head; s; s = s->next)
            ++n;
        return n;
    }

    ieee80211_resmgr_oc_sched *sched = nullptr;
    ULONGLONG tsf_base = 0;
    ULONGLONG clock_base = 0;
    os_timer_t gt_timer{};
    void (*gt_fn)(PVOID) = nullptr;
    void (*gt_oor)(PVOID) = nullptr;
    PVOID gt_arg = nullptr;
};
