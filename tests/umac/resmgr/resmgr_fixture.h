// An attached device whose resource manager runs on the virtual clock: the
// device callbacks it calls and the notifications it sends are logged in
// order, and the machine is run on the Common thread until its queue is
// empty.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/umac/vap_fixture.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

class ResmgrTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        me() = this;
        rm = ic->ic_resmgr;
        ASSERT_NE(rm, nullptr);
        // The vap deletes of the teardown still reach these after the
        // test has let go of the log.
        ic->ic_set_channel = [](ieee80211com *d) {
            if (!me())
                return 0;
            me()->log.push_back("chan " + std::to_string(d->ic_curchan->chan_freq));
            const ULONG failing = me()->failing_freq;
            return failing == 0 || failing == d->ic_curchan->chan_freq ? me()->set_channel_rc : 0;
        };
        ic->ic_scan_start = [](ieee80211com *) { note("scan start"); };
        ic->ic_scan_end = [](ieee80211com *) { note("scan end"); };
        ic->ic_slow_antdiv_pause = [](ieee80211com *) { note("antdiv hold"); return 0; };
        ic->ic_slow_antdiv_resume = [](ieee80211com *) { note("antdiv release"); return 0; };
        ic->ic_pwrsave_set_state = [](ieee80211com *, ULONG s) {
            if (me())
                me()->power.push_back(s);
            return 0;
        };
        ASSERT_EQ(ieee80211_resmgr_register_notification_handler(rm, on_notify, this), 0);
        home = chan(1);
        ic->ic_curchan = home;
    }
    void TearDown() override
    {
        ieee80211_resmgr_unregister_notification_handler(rm, on_notify, this);
        settle();
        me() = nullptr;
        VapTest::TearDown();
    }

public:
    static ResmgrTest *&me()
    {
        static ResmgrTest *t = nullptr;
        return t;
    }
    static void note(const char *what)
    {
        if (me())
            me()->log.push_back(what);
    }
    static void on_notify(ieee80211_resmgr *, const ieee80211_resmgr_notification *n, PVOID arg)
    {
        auto *t = static_cast<ResmgrTest *>(arg);
        EXPECT_EQ(n->filler, IEEE80211_RESMGR_NOTIFY_FILLER);
        std::string s = ieee80211_resmgr_get_notification_name(n->kind);
        s.append(1, '/').append(hex(n->status));
        if (n->vap)
            s.append(1, ' ').append(t->name_of(n->vap));
        t->log.push_back(s);
    }
    static std::string hex(ULONG v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(v));
        return b;
    }
    std::string name_of(ieee80211vap *vap) const
    {
        for (size_t i = 0; i < named.size(); ++i)
            if (named[i] == vap)
                return std::string(1, 'v').append(std::to_string(i));
        return "v?";
    }

    // Runs the Common thread until the machine's queue is empty (events
    // posted by handlers run in the same drain).
    // A pass more after the queue empties fires the timers handlers armed
    // for 0 ms.
    void settle()
    {
        for (int i = 0; i < 32; ++i) {
            pass();
            if (queued() == 0) {
                pass();
                if (queued() == 0)
                    return;
            }
        }
        ADD_FAILURE() << "the machine's queue did not empty";
    }
    LONG queued() const { return rm->rm_sm->mesg_q.num_queued; }
    // Lets ms pass on the clock in 1 ms steps, running what falls due.
    void wait_ms(ULONGLONG ms)
    {
        for (ULONGLONG i = 0; i < ms; ++i) {
            pass(1);
            settle();
        }
    }
    UCHAR state() const { return ieee80211_resmgr_sm_get_state(rm); }
    ULONG vstate(ieee80211vap *vap) const { return ieee80211_resmgr_vap_priv_of(vap)->rv_state; }
    std::vector<std::string> take_log()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

    // A 2.4 GHz channel in its 11g form, or HT20 with ht.
    ieee80211_channel *chan(UCHAR n, bool ht = false)
    {
        const ULONG freq = 2407u + 5u * n;
        return ieee80211_find_channel(ic, freq, ht ? (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ) : IEEE80211_CHAN_G);
    }
    // A vap of the mode; station vaps complete forced sleep and wake only
    // when the test says so (vap events 5, 6, 7).
    ieee80211vap *make(ULONG opmode)
    {
        ieee80211vap *vap = create(opmode);
        named.push_back(vap);
        if (opmode == IEEE80211_M_STA)
            ieee80211_sta_power_unregister_event_handler(static_cast<ieee80211_sta_power *>(vap->vap_sta_power),
                                                         ieee80211_vap_sta_power_handler, vap);
        // The machine is tested alone: an access point's MLME would run its
        // BSS as soon as its start completes; the tests send the up event.
        if (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP)
            for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
                if (rm->rm_handlers[i] && rm->rm_handler_args[i] == vap && rm->rm_handlers[i] != on_notify)
                    ieee80211_resmgr_unregister_notification_handler(rm, rm->rm_handlers[i], vap);
        return vap;
    }
    void vap_event(ieee80211vap *vap, ULONG type)
    {
        ieee80211_vap_event ev{type};
        ieee80211_vap_deliver_event(vap, &ev);
    }
    int start(ieee80211vap *vap, ieee80211_channel *c)
    {
        return ieee80211_resmgr_vap_start(rm, vap, c, 0x1234, 0);
    }
    // Start granted, then the vap runs (vap event 0): ACTIVE in BSSCHAN,
    // idle (not ready) until keep_busy.
    void bring_up(ieee80211vap *vap, ieee80211_channel *c)
    {
        start(vap, c);
        settle();
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
        vap_event(vap, 0);
        settle();
        ASSERT_EQ(vstate(vap), IEEE80211_RESMGR_VAP_ACTIVE);
        take_log();
    }
    // The vap has traffic: its idle test fails for a minute.
    void keep_busy(ieee80211vap *vap)
    {
        vap->vap_state_flags |= IEEE80211_VAP_READY;
        vap->vap_state_flags &= ~IEEE80211_VAP_IDLE_HINT;
        vap->vap_min_idle_ms = 60000;
        vap->vap_last_ps_time = OS_GET_UPTIME_MS();
        vap->vap_min_beacons = 0;
    }
    void post(USHORT event, ieee80211vap *vap = nullptr, ieee80211_channel *c = nullptr, USHORT maxWait = 0)
    {
        ieee80211_resmgr_sm_event rec{};
        rec.vap = vap;
        rec.chan = c;
        rec.max_wait = maxWait;
        ieee80211_resmgr_sm_dispatch(rm, event, &rec);
    }

    ieee80211_resmgr *rm = nullptr;
    ieee80211_channel *home = nullptr;
    std::vector<std::string> log;
    std::vector<ULONG> power;
    std::vector<ieee80211vap *> named;
    int set_channel_rc = 0;
    // The frequency whose retunes fail with set_channel_rc; 0: every retune.
    ULONG failing_freq = 0;
};
