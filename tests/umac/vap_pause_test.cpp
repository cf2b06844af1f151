// Vap pause and forced sleep: nesting codes, peers paused once, the events
// of a forced sleep, the idle test, and starting an AP.
#include "tests/umac/vap_fixture.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// Exercises a vap's pause, forced sleep, idle test and start through return codes, flag bits, node
// pause counts and delivered events. running() fakes a started vap by setting its state bits and
// hooks log_event() to one log, which the vaps of a test share. Pause and forced sleep nest: the
// outermost pair does the work, and the inner calls answer with a code that tells the caller so. A
// station's sleep also goes through its power-save machine, which advances as settle() plays
// passes, so its events are compared after settling.
struct event_log {
    std::vector<ULONG> types;
};
// Keeps the event type alone, so the log shows order and number but not which vap reported. arg
// must be the event_log given at registration.
void log_event(ieee80211vap *, const ieee80211_vap_event *ev, PVOID arg)
{
    static_cast<event_log *>(arg)->types.push_back(ev->type);
}

class VapPauseTest : public VapTest {
protected:
    ieee80211vap *running(ULONG opmode)
    {
        ieee80211vap *v = create(opmode);
        // Set by hand rather than by a start; a vap fresh from create() is refused a forced sleep
        // with IEEE80211_E_INVAL.
        v->vap_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        ieee80211_vap_register_event_handler(v, log_event, &log);
        return v;
    }
    // Plays Common-thread passes enough for a machine's chain of queued
    // events and zero-delay timers to run out.
    void settle()
    {
        for (int i = 0; i < 10; ++i)
            pass();
    }
    event_log log;
};

TEST_F(VapPauseTest, PauseNestsAndPausesThePeersOnce)
{
    ieee80211vap *sta = running(IEEE80211_M_STA);
    ieee80211_node *bss = sta->vap_bss;
    // Braced initialisers run left to right, so the nesting depth goes 1, 2, 1, 0 and the codes
    // can be compared afterwards.
    const int codes[] = {ieee80211_vap_pause(sta), ieee80211_vap_pause(sta), ieee80211_vap_unpause(sta),
                         ieee80211_vap_unpause(sta)};
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], IEEE80211_E_ALREADY);
    EXPECT_EQ(codes[2], IEEE80211_E_PENDING);
    EXPECT_EQ(codes[3], 0);
    EXPECT_EQ(bss->pause_count, 0) << "paused once, unpaused once";
    EXPECT_EQ(sta->vap_pause_flags & IEEE80211_VAP_PAUSED, 0);
    EXPECT_EQ(ieee80211_vap_unpause(sta), IEEE80211_E_INVAL) << "never paused";

    ieee80211_vap_pause(sta);
    EXPECT_EQ(bss->pause_count, 1);
    ieee80211_vap_pause(sta);
    EXPECT_EQ(bss->pause_count, 1) << "the second pause only counts";
    EXPECT_NE(sta->vap_pause_flags & IEEE80211_VAP_PAUSED, 0);
}

TEST_F(VapPauseTest, AnApPausesEveryNodeOfItsOwn)
{
    ieee80211vap *ap = running(IEEE80211_M_HOSTAP);
    // Both APs keep their stations in the one table of the device, so a pause has to pick nodes by
    // their vap.
    ieee80211vap *other = running(IEEE80211_M_HOSTAP);
    // Stations of each AP, in the device's node table.
    const UCHAR mac1[6] = {0x02, 0, 0, 0, 0x51, 1}, mac2[6] = {0x02, 0, 0, 0, 0x51, 2};
    ieee80211_node *peer = ieee80211_alloc_node(&ic->ic_sta, ap, mac1);
    ieee80211_node *stranger = ieee80211_alloc_node(&ic->ic_sta, other, mac2);
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(ieee80211_vap_pause(ap), 0);
    EXPECT_EQ(peer->pause_count, 1);
    EXPECT_EQ(stranger->pause_count, 0) << "another vap's nodes stay";
    EXPECT_EQ(ieee80211_vap_unpause(ap), 0);
    EXPECT_EQ(peer->pause_count, 0);
    ieee80211_sta_leave(peer);
    ieee80211_sta_leave(stranger);
    ieee80211_free_node(peer);
    ieee80211_free_node(stranger);
}

TEST_F(VapPauseTest, ForceSleepNestsAndReportsItsEvents)
{
    ieee80211vap *idle = create(IEEE80211_M_STA);
    EXPECT_EQ(ieee80211_vap_force_sleep(idle, 0), IEEE80211_E_INVAL) << "not running";
    // A refused sleep must not raise the count, or the first valid one would answer
    // IEEE80211_E_ALREADY.
    EXPECT_EQ(idle->vap_sleep_count, 0);

    ieee80211vap *ap = running(IEEE80211_M_HOSTAP);
    EXPECT_EQ(ieee80211_vap_force_sleep(ap, 0), 0);
    EXPECT_EQ(ieee80211_vap_force_sleep(ap, 0), IEEE80211_E_ALREADY);
    EXPECT_EQ(ieee80211_vap_force_wake(ap), IEEE80211_E_PENDING);
    EXPECT_EQ(ieee80211_vap_force_wake(ap), 0);
    EXPECT_EQ(ieee80211_vap_force_wake(ap), IEEE80211_E_INVAL);
    // Two sleeps and two wakes give two events, since the nested calls and the refused third wake
    // report nothing.
    EXPECT_EQ(log.types, (std::vector<ULONG>{IEEE80211_VAP_EV_FORCE_SLEEP, IEEE80211_VAP_EV_WAKE}));
    EXPECT_EQ(ap->vap_bss->pause_count, 0);

    log.types.clear();
    ieee80211vap *sta = running(IEEE80211_M_STA);
    // The vap's run enables station power save, whose pause announces the
    // doze with a null frame and reports once it is acknowledged.
    const ieee80211_vap_event up{IEEE80211_VAP_EV_UP};
    ieee80211_sta_power_vap_event(static_cast<ieee80211_sta_power *>(sta->vap_sta_power), &up);
    EXPECT_EQ(ieee80211_vap_force_sleep(sta, 0), 0);
    EXPECT_NE(sta->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP, 0);
    settle();
    // Nothing here acknowledges the null frame, so its completion is delivered by hand, once
    // settle() has let the machine get as far as sending it.
    const ieee80211_vap_txrx_event acked{IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, nullptr, 0};
    ieee80211_vap_txrx_event_deliver(sta, &acked);
    settle();
    // The machine's pause holds the vap's traffic (vap event 3) until its
    // release lets it flow (vap event 2).
    EXPECT_EQ(log.types, (std::vector<ULONG>{IEEE80211_VAP_EV_FORCE_SLEEP, IEEE80211_VAP_EV_POWER_HOLD}));
    EXPECT_EQ(ieee80211_vap_force_wake(sta), 0);
    settle();
    EXPECT_EQ(log.types, (std::vector<ULONG>{IEEE80211_VAP_EV_FORCE_SLEEP, IEEE80211_VAP_EV_POWER_HOLD,
                                             IEEE80211_VAP_EV_POWER_FLOW, IEEE80211_VAP_EV_WAKE}))
        << "the power-save module's reports become the vap's events";
}

TEST_F(VapPauseTest, IdleTest)
{
    ieee80211vap *sta = running(IEEE80211_M_STA);
    // Moves the clock on so that subtracting 500 or 50 below cannot wrap, even if it started at
    // zero.
    plat_clock_advance_ms(1000);
    sta->vap_last_ps_time = OS_GET_UPTIME_MS() - 500;
    InterlockedExchange(&sta->vap_beacon_count, 1);
    EXPECT_EQ(ieee80211_vap_is_idle(sta), 0) << "one beacon, two wanted";
    InterlockedExchange(&sta->vap_beacon_count, 2);
    EXPECT_EQ(ieee80211_vap_is_idle(sta), 1);
    // The beacon count stays at 2, so time alone decides: 500 ms of quiet was enough and 50 ms is
    // not.
    sta->vap_last_ps_time = OS_GET_UPTIME_MS() - 50;
    EXPECT_EQ(ieee80211_vap_is_idle(sta), 0) << "traffic 50 ms ago";
    // The last traffic is still 50 ms old, which shows that a vap that is not ready counts as idle
    // whatever the times say.
    sta->vap_state_flags &= ~IEEE80211_VAP_READY;
    EXPECT_EQ(ieee80211_vap_is_idle(sta), 1) << "not ready";
    EXPECT_EQ(wlan_set_param(sta, 23, 5), 0);
    EXPECT_EQ(wlan_get_param(sta, 23), 5u);
    EXPECT_EQ(wlan_get_param(sta, 24), 100u);
}

TEST_F(VapPauseTest, AnApWithAnEmptySsidListStartsWithEntryZero)
{
    ieee80211vap *ap = create(IEEE80211_M_HOSTAP);
    ieee80211_node *old = ap->vap_bss;
    ASSERT_EQ(ap->vap_des_nssid, 0);
    EXPECT_EQ(ieee80211_vap_start(ap), 0);
    ASSERT_NE(ap->vap_bss, nullptr);
    // Compares addresses only; old is not dereferenced, because the start may have released that
    // node.
    EXPECT_NE(ap->vap_bss, old) << "a BSS was created";
    EXPECT_EQ(ap->vap_bss->esslen, 0) << "with the empty SSID";

    ieee80211_ssid s{4, {'w', 'y', 'n', '0'}};
    ASSERT_EQ(wlan_set_desired_ssidlist(ap, 1, &s), 0);
    EXPECT_EQ(ieee80211_vap_start(ap), 0);
    EXPECT_EQ(ap->vap_bss->esslen, 4);
    // The SSID carries a length and no terminator, so the string is built from exactly four bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ap->vap_bss->essid), 4), "wyn0");
}

} // namespace
