// The scanner's machine on an attached device with its real resource
// manager, on the virtual clock. A scan is set up in the scanner as the run
// of a scan would leave it and started with its SCAN_REQUEST; the scan
// events, the probe requests sent and the channel changes are logged with
// the clock's time.
#pragma once
#include <string>
#include <vector>
#include <memory>
#include "tests/umac/resmgr/resmgr_fixture.h"
#include "tests/umac/txbuf_fixture.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/scan/ieee80211_scan.h"

struct scansm_scan_event {
    ULONG type;
    ULONG reason;
    ULONGLONG at;
};

class ScanSmTest : public ResmgrTest {
protected:
    void SetUp() override
    {
        ResmgrTest::SetUp();
        txbufs_ = std::make_unique<umac_tx_buffers>(osb);
        sm_me() = this;
        ss = ic->ic_scanner;
        ASSERT_NE(ss, nullptr);
        ASSERT_NE(ss->ss_hsm, nullptr);
        ASSERT_EQ(ieee80211_scan_register_event_handler(ss, on_scan_event, this), 0);
    }
    // Takes every frame a scan vap sends, noting the probe requests.
    static int sm_output(ieee80211vap *, wbuf *w)
    {
        if ((wbuf_header(w)[0] & 0xF0) == IEEE80211_FC0_PROBE_REQ)
            sm_me()->probes.push_back(OS_GET_UPTIME_MS());
        if (ieee80211_node *n = wbuf_get_node(w)) {
            wbuf_set_node(w, nullptr);
            ieee80211_free_node(n);
        }
        wbuf_complete(w);
        return 1;
    }
    void TearDown() override
    {
        ieee80211_scan_unregister_event_handler(ss, on_scan_event, this);
        sm_settle();
        sm_me() = nullptr;
        // Every frame sent was completed at once by sm_output.
        txbufs_.reset();
        ResmgrTest::TearDown();
    }

public:
    static ScanSmTest *&sm_me()
    {
        static ScanSmTest *t = nullptr;
        return t;
    }
    static void on_scan_event(ieee80211vap *, PVOID event, PVOID arg)
    {
        auto *t = static_cast<ScanSmTest *>(arg);
        const auto *e = static_cast<const ieee80211_scan_event *>(event);
        t->events.push_back({e->type, e->reason, OS_GET_UPTIME_MS()});
        if (t->on_event)
            t->on_event(t, e);
    }

    // Runs the Common thread and the work items until both machines rest.
    void sm_settle()
    {
        for (int i = 0; i < 64; ++i) {
            pass();
            plat_workitems_drain();
            if (ss->ss_hsm->mesg_q.num_queued == 0 && rm->rm_sm->mesg_q.num_queued == 0) {
                pass();
                plat_workitems_drain();
                if (ss->ss_hsm->mesg_q.num_queued == 0 && rm->rm_sm->mesg_q.num_queued == 0)
                    return;
            }
        }
        ADD_FAILURE() << "the machines' queues did not empty";
    }
    // Lets ms pass in 1 ms steps, running what falls due.
    void sm_wait(ULONGLONG ms)
    {
        for (ULONGLONG i = 0; i < ms; ++i) {
            pass(1);
            plat_workitems_drain();
            sm_settle();
        }
    }
    UCHAR sm_state() const { return ieee80211_sm_get_curstate(ss->ss_hsm); }

    // The scan the run would set up: times in ms, channels by IEEE number.
    struct setup {
        ULONG type = IEEE80211_SCAN_FOREGROUND;
        ULONG flags = IEEE80211_SCAN_ACTIVE;
        ULONG min_active = 105, max_active = 200, min_passive = 110, max_passive = 150;
        ULONG min_rest = 50, max_rest = 500, probe_delay = 0, repeat_probe = 0;
        ULONG offchan_retry_delay = 100, max_offchan_retries = 3;
        ULONG min_beacons = 0, beacon_timeout = 100, idle = 0, max_offchannel = 0;
        ULONG internal_mode = 0;
        USHORT fixed = 0;
        bool return_home = false;
        std::vector<UCHAR> chans{1, 6, 11};
    };
    void begin(ieee80211vap *vap, const setup &s, USHORT next = 0)
    {
        ss->ss_vap = vap;
        ss->ss_type = s.type;
        ss->ss_flags16 = static_cast<USHORT>(s.flags);
        ss->ss_scan_id = 0x42;
        ss->ss_requestor = 0x8001;
        ss->ss_min_dwell_active = s.min_active;
        ss->ss_max_dwell_active = s.max_active;
        ss->ss_min_dwell_passive = s.min_passive;
        ss->ss_max_dwell_passive = s.max_passive;
        ss->ss_min_rest_time = s.min_rest;
        ss->ss_max_rest_time = s.max_rest;
        ss->ss_probe_delay = s.probe_delay;
        ss->ss_repeat_probe_time = s.repeat_probe;
        ss->ss_offchan_retry_delay = s.offchan_retry_delay;
        ss->ss_max_offchan_retries = static_cast<USHORT>(s.max_offchan_retries);
        ss->ss_offchan_retries = 0;
        ss->ss_min_beacon_count = s.min_beacons;
        ss->ss_beacon_timeout = s.beacon_timeout;
        ss->ss_idle_time = s.idle;
        ss->ss_max_offchannel_time = s.max_offchannel;
        ss->ss_internal_scan_mode = s.internal_mode;
        ss->ss_fixed_chan_count = s.fixed;
        ss->ss_nchans = 0;
        for (UCHAR n : s.chans)
            ss->ss_chans[ss->ss_nchans++] = chan(n);
        ss->ss_nallchans = ss->ss_nchans;
        ss->ss_nreqchans = 0;
        ss->ss_next = next;
        ss->ss_last = s.internal_mode == 3 ? static_cast<USHORT>((next + s.fixed) % ss->ss_nchans) : 0;
        ss->ss_termination_reason = 0;
        ss->ss_nssid = 1;
        ss->ss_ssid[0].len = 0;
        ss->ss_nbssid = 1;
        std::memset(ss->ss_bssid[0], 0xFF, 6);
        ss->ss_state_flags = s.return_home ? IEEE80211_SCAN_STATE_RETURN_HOME : 0;
        ss->ss_scan_start_time = OS_GET_UPTIME_MS();
        ss->ss_flags |= IEEE80211_SCANNER_IN_PROGRESS;
        if (vap)
            ieee80211_vap_register_event_handler(vap, scanner_vap_event_handler, ss);
        ASSERT_EQ(ieee80211_scan_sm_post(ss, SCANNER_EVENT_SCAN_REQUEST, 0, nullptr), STATUS_SUCCESS);
        sm_settle();
    }
    void stop(USHORT event)
    {
        ieee80211_scan_sm_post(ss, event, 0, nullptr);
        sm_settle();
    }
    std::vector<ULONG> types() const
    {
        std::vector<ULONG> out;
        for (const auto &e : events)
            out.push_back(e.type);
        return out;
    }
    const scansm_scan_event *last_event() const { return events.empty() ? nullptr : &events.back(); }
    // The time of the n-th event of the type, or ~0.
    ULONGLONG at(ULONG type, size_t n = 0) const
    {
        for (const auto &e : events)
            if (e.type == type && n-- == 0)
                return e.at;
        return ~0ULL;
    }
    // A station vap, running when asked.
    ieee80211vap *station(bool running)
    {
        ieee80211vap *vap = make(IEEE80211_M_STA);
        sm_settle(); // the vap's own set-up runs first
        vap->vap_output_filter = sm_output;
        if (running)
            keep_running(vap);
        return vap;
    }
    // The vap is in RUN without its state machine: it must not react to the
    // scan as a vap that has not started would.
    void keep_running(ieee80211vap *vap)
    {
        wlan_scan_unregister_event_handler(vap, ieee80211_state_scan_evhandler, vap);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
    }

    ieee80211_scanner *ss = nullptr;
    std::vector<scansm_scan_event> events;
    std::vector<ULONGLONG> probes;
    void (*on_event)(ScanSmTest *t, const ieee80211_scan_event *e) = nullptr;
    std::unique_ptr<umac_tx_buffers> txbufs_;
};
