// An attached device whose scanner posts its machine events to a recording
// machine of the test's own, drained only when the test runs a Common-thread
// pass, so that the scanner core is seen without the channel-by-channel work
// behind it.
#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include <vector>
#include "platform/control.h"
#include "tests/umac/ic_fixture.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_sm.h"

class ScannerTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        add_2g();
        add_chan(2484, IEEE80211_CHAN_B, 14);
        add_5g();
        ic->ic_modecaps = (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G) |
                          (1u << IEEE80211_MODE_11NG_HT20) | (1u << IEEE80211_MODE_11A) |
                          (1u << IEEE80211_MODE_11NA_HT20);
        set_device_rates();
        ieee80211_chan_setup(ic, FALSE);
        ASSERT_EQ(attach(), 0);
        ss = ic->ic_scanner;
        ASSERT_NE(ss, nullptr);
        ieee80211_scan_update_channel_list(ss);
        vap = add_vap(IEEE80211_M_STA);
        // The scanner's own machine is kept aside and put back for the detach.
        own_hsm_ = ss->ss_hsm;
        rec_hsm_ = ieee80211_sm_create(ic->ic_osdev, "scan-rec", this, 0, rec_states(), 1, 16, rec_mesg_size(), OS_MESGQ_TYPE_HIGH_PRIORITY, 0,
                                       ieee80211_sm_print, rec_names(), SCANNER_EVENT_NAME_COUNT);
        ASSERT_NE(rec_hsm_, nullptr);
        ss->ss_hsm = rec_hsm_;
        wlan_set_default_scan_parameters(vap, &params_, 1, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
        params_.max_scan_time = 0;
    }
    void TearDown() override
    {
        if (ss && (ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS))
            end_scan();
        pass();
        plat_workitems_drain();
        if (ss)
            ss->ss_hsm = own_hsm_;
        if (rec_hsm_)
            ieee80211_sm_delete(rec_hsm_);
        IcTest::TearDown();
    }

    // Events the scanner posted to its machine, in order.
    std::vector<USHORT> posted()
    {
        pass();
        std::lock_guard<std::mutex> g(rec_lock_);
        return rec_events_;
    }

    int run(ieee80211_scan_params *p, ULONG scanId = 7, ULONG priority = 0,
            ieee80211_scan_preemption_data pd = ieee80211_scan_preemption_data{})
    {
        ieee80211_scan_run_info info{};
        info.requestor = 0x8000;
        info.priority = priority;
        info.scan_id = scanId;
        info.request_timestamp = OS_GET_UPTIME_MS();
        info.params = p;
        info.preemption_data = pd;
        return ieee80211_scan_run(ss, vap, &info);
    }
    // What the machine does when a scan ends, as far as the core needs it.
    void end_scan()
    {
        qfw_os_spin_lock(&ss->ss_lock);
        ieee80211vap *v = ss->ss_vap;
        ss->ss_flags &= ~IEEE80211_SCANNER_IN_PROGRESS;
        ss->ss_vap = nullptr;
        qfw_os_spin_unlock(&ss->ss_lock);
        if (v)
            wlan_vap_unregister_event_handler(v, scanner_vap_event_handler, ss);
        OS_TIMER_CANCEL(&ss->ss_maxscan_timer);
    }
    std::vector<ULONG> scan_freqs() const
    {
        std::vector<ULONG> v;
        for (USHORT i = 0; i < ss->ss_nchans; ++i)
            v.push_back(ss->ss_chans[i]->chan_freq);
        return v;
    }

    ieee80211_scanner *ss = nullptr;
    ieee80211vap *vap = nullptr;
    ieee80211_scan_params params_{};

private:
    static int rec_event(PVOID ctx, USHORT event, USHORT, PVOID)
    {
        auto *t = static_cast<ScannerTest *>(ctx);
        // As the scanner's own machine does on taking a stop.
        scanner_stop_taken(t->ss, event);
        std::lock_guard<std::mutex> g(t->rec_lock_);
        t->rec_events_.push_back(event);
        return 1;
    }
    static const ieee80211_state_info *rec_states()
    {
        static const ieee80211_state_info s[1] = {
            {0, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "IDLE", nullptr, nullptr, rec_event},
        };
        return s;
    }
    // Room for the largest record the scanner sends.
    static USHORT rec_mesg_size()
    {
        return static_cast<USHORT>(sizeof(scanner_stop_event_data) > 20 ? sizeof(scanner_stop_event_data) : 20);
    }
    static const char *const *rec_names()
    {
        static const char *const n[SCANNER_EVENT_NAME_COUNT] = {};
        return n;
    }
    ieee80211_hsm_t *own_hsm_ = nullptr;
    ieee80211_hsm_t *rec_hsm_ = nullptr;
    std::mutex rec_lock_;
    std::vector<USHORT> rec_events_;
};
