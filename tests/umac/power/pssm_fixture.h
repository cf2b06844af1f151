// A running station vap whose station power-save machine is enabled, on
// the virtual clock: the frames it hands the device are recorded (and
// completed at once, acknowledged or not as the test says), its
// notifications logged, and the device's queue depth set by the test.
#pragma once
#include <utility>
#include <vector>
#include <cstring>
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/control.h"
#include "platform/control_timer.h"
#include "tests/os/win_nwf/include/wbuf_fixture.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"

struct pssm_frame {
    UCHAR fc0, fc1;
};

class PssmTest : public WbufAdapterTest {
protected:
    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        build_usb_pools();
        KeInitializeEvent(&osb->CommonThread.Event, SynchronizationEvent, FALSE);
        osb->TimersAccepted = 1;
        osb->OsState = WYN_OS_STATE_STARTED;
        ic = &hw->ic;
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        qfw_os_spinlock_init(&ic->ic_lock);
        ULONG params[IEEE80211_PARAM_WORDS] = {};
        // The device's sleep times (300 TU, u16 at bytes 30-35) and
        // inactivity times (400 ms, words 9-11) for the power attach.
        const USHORT sleepTu = 300;
        for (int b = 30; b < 36; b += 2)
            std::memcpy(reinterpret_cast<UCHAR *>(params) + b, &sleepTu, sizeof sleepTu);
        params[9] = params[10] = params[11] = 400;
        ASSERT_EQ(ieee80211_ifattach(ic, params), 0);
        attached = true;
        ic->ic_vap_create = create_vap;
        ic->ic_vap_delete = delete_vap;
        self() = this;
        ic->ic_caps |= 0x200; // station power save supported
        ic->ic_bintval = 100;
        ic->ic_mgtstart = record_frame;
        ic->ic_txq_depth_all = queue_depth;
        vap = create(IEEE80211_M_STA);
        ASSERT_NE(vap, nullptr);
        vap->vap_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        vap->vap_bss->associd = 0xC005;
        vap->vap_bsschan = ic->ic_curchan; // null frames go out on the BSS channel only
        ps = static_cast<ieee80211_sta_power *>(vap->vap_sta_power);
        ASSERT_NE(ps, nullptr);
        ASSERT_EQ(ieee80211_sta_power_register_event_handler(ps, note, this), 0);
    }
    void TearDown() override
    {
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        for (wbuf *f : held)
            ieee80211_complete_wbuf(f, &failed);
        held.clear();
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        plat_workitems_drain();
        settle();
        plat_workitems_drain();
        if (attached)
            ieee80211_ifdetach(ic);
        self() = nullptr;
        WbufAdapterTest::TearDown();
    }
    static ieee80211vap *create_vap(ieee80211com *ic, ULONG opmode, ULONG cls, ULONG flags, const UCHAR *mac)
    {
        auto *v = static_cast<ieee80211vap *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211vap), 0));
        std::memset(static_cast<void *>(v), 0, sizeof *v);
        ieee80211_vap_setup(ic, v, opmode, cls, flags, mac);
        ieee80211_vap_attach(v);
        return v;
    }
    static void delete_vap(ieee80211vap *v)
    {
        ieee80211_vap_detach(v);
        OS_MEM_FREE(v);
    }
    ieee80211vap *create(ULONG opmode) { return wlan_vap_create(ic, opmode, 0, 0, nullptr); }
    int pass(ULONGLONG ms = 0)
    {
        plat_clock_advance_ms(ms);
        return MpCommonThreadDrain(osb, nullptr);
    }
    static PssmTest *&self()
    {
        static PssmTest *t = nullptr;
        return t;
    }
    static int record_frame(ieee80211com *, wbuf *frame)
    {
        PssmTest *t = self();
        const UCHAR *wh = wbuf_header(frame);
        t->frames.push_back({wh[0], wh[1]});
        t->sends_seen.push_back(InterlockedOr(&t->ps->sends_in_progress, 0));
        bool failed = false;
        if ((wh[0] == 0x48) && (wh[1] & 0x10) && t->null_fails > 0) {
            --t->null_fails;
            failed = true;
        }
        if (t->hold_completions) {
            t->held.push_back(frame);
            return 0;
        }
        const ieee80211_tx_status st{failed ? IEEE80211_TX_STATUS_FAILED : 0u, 0};
        ieee80211_complete_wbuf(frame, &st);
        return 0;
    }
    static ULONG queue_depth(ieee80211com *) { return self()->depth; }
    static void note(ieee80211_sta_power *, ULONG kind, ULONG status, PVOID arg)
    {
        static_cast<PssmTest *>(arg)->notes.push_back({kind, status});
    }

    // Plays Common-thread passes enough for the machine's chain of queued
    // events and zero-delay timers to run out.
    void settle()
    {
        for (int i = 0; i < 10; ++i)
            pass();
    }
    void advance(ULONGLONG ms)
    {
        pass(ms);
        settle();
    }
    UCHAR state() { return ieee80211_sta_power_get_curstate(ps); }
    void vap_event(ULONG type)
    {
        const ieee80211_vap_event ev{type};
        ieee80211_sta_power_vap_event(ps, &ev);
        settle();
    }
    void txrx(ULONG type, ULONG value = 0)
    {
        const ieee80211_vap_txrx_event ev{type, nullptr, value};
        ieee80211_vap_txrx_event_deliver(vap, &ev);
        settle();
    }
    // Traffic just now: the inactivity clock starts again.
    void touch() { vap->vap_last_data = OS_GET_UPTIME_MS(); }
    // Sleep mode 1 and the vap up: the machine waits in ACTIVE.
    void enable(ULONG mode = 1)
    {
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, mode), 0);
        touch();
        vap_event(IEEE80211_VAP_EV_UP);
    }
    // Idle past the inactivity time: the doze is announced and acknowledged.
    void doze()
    {
        advance(ps->inact_time + 200);
    }
    size_t count(UCHAR fc0, UCHAR pm) const
    {
        size_t n = 0;
        for (const pssm_frame &f : frames)
            n += f.fc0 == fc0 && ((f.fc1 & 0x10) != 0) == (pm != 0);
        return n;
    }

    ieee80211com *ic = nullptr;
    bool attached = false;
    ieee80211vap *vap = nullptr;
    ieee80211_sta_power *ps = nullptr;
    std::vector<pssm_frame> frames;
    std::vector<LONG> sends_seen; // the machine's sends-in-progress count at each hand-down
    std::vector<std::pair<ULONG, ULONG>> notes;
    std::vector<wbuf *> held;
    ULONG depth = 0;
    int null_fails = 0;
    bool hold_completions = false;
};
