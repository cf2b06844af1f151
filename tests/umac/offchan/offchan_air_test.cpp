// The firmware's TSF side under the whole driver: the host reads the
// chip's microsecond TSF, a TSF timer fires when the TSF reaches it, and a
// TSF jump of the chip moves the timers with it and is reported.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_target_tsf.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"

namespace {

struct offchan_air_timer_seen {
    std::atomic<int> fired{0};
    std::atomic<ULONG> fired_tsf{0};
    std::atomic<int> out_of_range{0};
};

void offchan_air_fired(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG tsf)
{
    auto *s = static_cast<offchan_air_timer_seen *>(ctx);
    s->fired_tsf = tsf;
    ++s->fired;
}

void offchan_air_oor(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG)
{
    ++static_cast<offchan_air_timer_seen *>(ctx)->out_of_range;
}

class OffchanAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        ic = s.vap->vap_ic;
    }
    void TearDown() override
    {
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }
    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {});
    }

    wyn_road_session s;
    ieee80211com *ic = nullptr;
    char handle_ = 0;
};

TEST_F(OffchanAirTest, TsfTimerAndJump)
{
    ieee80211_resmgr *rm = ic->ic_resmgr;
    ASSERT_NE(rm, nullptr);
    ASSERT_NE(rm->rm_oc_sched, nullptr) << "the device has TSF timers: the scheduler exists";
    ASSERT_NE(ic->ic_set_config, nullptr);
    const ULONG on = 1;
    EXPECT_EQ(ic->ic_set_config(ic, 2, &on), 0) << "the multi-channel item is accepted";

    // The host's TSF is the chip's, counting microseconds.
    const ULONGLONG t0 = ic->ic_gettsf64(ic);
    plat_clock_advance_us(1500);
    const ULONGLONG t1 = ic->ic_gettsf64(ic);
    EXPECT_GE(t1 - t0, 1500u);

    offchan_air_timer_seen seen;
    ieee80211_tsftimer *t =
        ieee80211_tsftimer_alloc(ic->ic_tsftimer_mgr, 0, offchan_air_fired, &seen, nullptr, offchan_air_oor);
    ASSERT_NE(t, nullptr);
    const ULONG due = static_cast<ULONG>(ic->ic_gettsf64(ic)) + 30000;
    ASSERT_EQ(ieee80211_tsftimer_start(t, due), 0);
    ASSERT_TRUE(wait_for([&] { return seen.fired.load() == 1; })) << "the timer never fired";
    EXPECT_GE(static_cast<LONG>(seen.fired_tsf.load() - due), 0) << "fired before its TSF";

    // The chip's TSF jumps: the host reads the new time, a timer armed
    // before the jump for a time the jump passed fires at once, and the
    // chip raises its TSF out-of-range cause (secondary status 0x8c, bit 30).
    sim_target_tsf *tsf = sim_htc_tsf(s.a.target);
    ASSERT_NE(tsf, nullptr);
    const ULONGLONG before = ic->ic_gettsf64(ic);
    const ULONG late = static_cast<ULONG>(before) + 2000000;
    ASSERT_EQ(ieee80211_tsftimer_start(t, late), 0);
    sim_chip_tsf_jump(s.chip, tsf, 5000000);
    const ULONGLONG after = ic->ic_gettsf64(ic);
    EXPECT_GE(after - before, 5000000u);
    EXPECT_LT(after - before, 5100000u);
    EXPECT_TRUE((sim_chip_reg(s.chip, 0x8c) & (1u << 30)) || seen.out_of_range.load() > 0)
        << "the jump was not reported";
    ASSERT_TRUE(wait_for([&] { return seen.fired.load() == 2; })) << "the passed timer never fired";
    EXPECT_LT(static_cast<LONG>(seen.fired_tsf.load() - static_cast<ULONG>(after)), 1000000)
        << "it waited for the old time line";
    ieee80211_tsftimer_free(t, 1);
}

} // namespace

namespace {

struct offchan_air_notes {
    std::mutex lock;
    std::vector<std::pair<ULONG, ieee80211vap *>> seen; // (type, vap) with status 0
};

void offchan_air_on_notify(ieee80211_resmgr *, const ieee80211_resmgr_notification *n, PVOID arg)
{
    auto *r = static_cast<offchan_air_notes *>(arg);
    if (n->status != 0)
        return;
    std::lock_guard<std::mutex> g(r->lock);
    r->seen.emplace_back(n->kind, n->vap);
}

// Two station vaps on channels 1 and 6 under the whole driver: the chip's
// synthesiser moves between the two channels by the schedule.
TEST_F(OffchanAirTest, TwoStationsShareTheChipByTurns)
{
    ieee80211_resmgr *rm = ic->ic_resmgr;
    ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
    offchan_air_notes notes;
    ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, offchan_air_on_notify, &notes), 0);
    auto granted = [&](ieee80211vap *v) {
        std::lock_guard<std::mutex> g(notes.lock);
        for (const auto &n : notes.seen)
            if (n.first == IEEE80211_RESMGR_VAP_START_COMPLETE && n.second == v)
                return true;
        return false;
    };
    ieee80211vap *v0 = s.vap;
    UCHAR mac1[6] = {};
    ASSERT_EQ(wlan_vap_alloc_macaddr(ic, mac1), 0);
    ieee80211vap *v1 = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, mac1);
    ASSERT_NE(v1, nullptr);
    // Not joined: the beacon interval their BSSs would have.
    wlan_set_bss_beacon_interval(v0, 100);
    wlan_set_bss_beacon_interval(v1, 100);
    ieee80211_resmgr_vap_start(rm, v0, wyn_road_channel(ic, 1), 0x1234, 0);
    ASSERT_TRUE(wait_for([&] { return granted(v0); })) << "v0 never started";
    ieee80211_resmgr_sm_event up{};
    up.vap = v0;
    ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_VAP_UP, &up);
    ieee80211_resmgr_vap_start(rm, v1, wyn_road_channel(ic, 6), 0x1234, 0);
    ASSERT_TRUE(wait_for([&] { return granted(v1); })) << "v1 never started";
    EXPECT_TRUE(ieee80211_resmgr_is_multichan_mode(rm));
    up.vap = v1;
    ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_VAP_UP, &up);
    // Their links are up (after a key exchange where one is needed).
    for (ieee80211vap *v : {v0, v1}) {
        up.vap = v;
        ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE, &up);
    }
    sim_chip_clear_tunes(s.chip);
    auto alternations = [&] {
        const std::vector<sim_chip_tune> t = sim_chip_tunes(s.chip);
        size_t n = 0;
        for (size_t i = 1; i < t.size(); ++i)
            n += t[i].mhz != t[i - 1].mhz;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return alternations() >= 8; }))
        << "the chip stayed on one channel: tunes " << sim_chip_tunes(s.chip).size();
    const std::vector<sim_chip_tune> t = sim_chip_tunes(s.chip);
    for (const sim_chip_tune &x : t)
        EXPECT_TRUE(x.mhz == 2412 || x.mhz == 2437) << x.mhz;
    // No slot outlasts the schedule's window (a vap missing its beacons
    // gets a one-second link window besides its presence).
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_LE(t[i].at_us - t[i - 1].at_us, static_cast<ULONGLONG>(IEEE80211_RESMGR_OC_WINDOW_US))
            << i << ": " << t[i].mhz << " after " << t[i - 1].mhz;
    ieee80211_resmgr_sm_event stop{};
    stop.vap = v1;
    ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_VAP_STOPPED, &stop);
    ASSERT_TRUE(wait_for([&] { return !ieee80211_resmgr_is_multichan_mode(rm); }));
    ieee80211_resmgr_unregister_notification_handler(rm, offchan_air_on_notify, &notes);
    wlan_vap_delete(v1);
    plat_workitems_drain();
    wlan_vap_free_macaddr(ic, mac1);
}

} // namespace

namespace {

// A TSF word the chip did not answer for makes the whole 64-bit read the
// failure value, never a time made of one good word and the failure value.
TEST_F(OffchanAirTest, UnansweredTsfReadIsTheFailureValue)
{
    struct row {
        const char *name;
        ULONG address;
    };
    static const row rows[] = {{"high word", 0x8050}, {"low word", 0x804c}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const ULONGLONG good = ic->ic_gettsf64(ic);
        ASSERT_NE(good, IEEE80211_TSF64_READ_FAILED);
        sim_htc_fail_reg_reads(s.a.target, r.address, 1);
        const ULONGLONG failed = ic->ic_gettsf64(ic);
        ASSERT_EQ(sim_htc_fail_reg_reads_left(s.a.target), 0u);
        EXPECT_EQ(failed, IEEE80211_TSF64_READ_FAILED) << std::hex << failed;
        const ULONGLONG again = ic->ic_gettsf64(ic);
        EXPECT_NE(again, IEEE80211_TSF64_READ_FAILED);
        EXPECT_GE(again, good) << "the chip's time after the failure";
    }
}

} // namespace
