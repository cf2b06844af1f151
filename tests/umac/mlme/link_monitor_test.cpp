// The station link monitor on the virtual clock: the beacon-miss ladder
// against a silent access point, beacons that keep the check away, the
// scanner and other requesters holding the timer, the slower timer while
// power save sleeps, the hardware beacon-miss path and the keep-alive.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/control.h"
#include "platform/control_timer.h"
#include "tests/os/win_nwf/include/wbuf_fixture.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace link_monitor_test {

constexpr UCHAR kBssid[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0xAA};
constexpr ULONG kAwakeMs = 2048; // beacon-miss time 2000 TU

// What the link monitor told: MLME events (kind, count), misc slots, the
// frames handed to the device (frame control byte 0) and PS-word clears.
struct link_record {
    std::vector<std::pair<ULONG, ULONG>> events;
    std::vector<int> misc;
    std::vector<std::vector<UCHAR>> frames;
    int ps_clears = 0;
    std::string log; // per check: P probe, 7 slot 7, L loss, W waited
};
link_record g_rec;

void link_event(ieee80211vap *, const ieee80211_mlme_event *ev, PVOID)
{
    g_rec.events.push_back({ev->type, ev->bmiss_count});
}
template <int N> void link_misc(ieee80211vap *, PVOID, PVOID)
{
    g_rec.misc.push_back(N);
    g_rec.log += N == 5 ? 'L' : N == 7 ? '7' : '6';
}
int link_mgtstart(ieee80211com *, wbuf *frame)
{
    g_rec.frames.push_back(std::vector<UCHAR>(frame->data, frame->data + frame->pkt_len));
    if (frame->pkt_len && frame->data[0] == 0x40)
        g_rec.log += 'P';
    if (ieee80211_node *ni = wbuf_get_node(frame)) {
        wbuf_set_node(frame, nullptr);
        ieee80211_free_node(ni);
    }
    wbuf_free(frame);
    return 0;
}
void link_ps_word(ieee80211com *, ieee80211_node *, ULONG value)
{
    if (value == 0)
        ++g_rec.ps_clears;
}
int g_rssi_filter = 0;
int link_rssi_filter(ieee80211com *) { return g_rssi_filter; }

struct link_scan_event {
    ULONG type, reason;
    PVOID channel;
    USHORT requestor;
    ULONG scan_id;
};

class LinkMonitorTest : public WbufAdapterTest {
protected:
    void SetUp() override
    {
        WbufAdapterTest::SetUp();
        build_usb_pools();
        KeInitializeEvent(&osb->CommonThread.Event, SynchronizationEvent, FALSE);
        osb->TimersAccepted = 1;
        osb->OsState = WYN_OS_STATE_STARTED;
        g_rec = link_record{};
        g_rssi_filter = 0;
        ic = &hw->ic;
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        qfw_os_spinlock_init(&ic->ic_lock);
        ULONG params[IEEE80211_PARAM_WORDS] = {};
        params[32] = 3; // the device's beacon-miss limit
        ASSERT_EQ(ieee80211_ifattach(ic, params), 0);
        attached = true;
        // The device keeps its own timers (the scan scheduler's monitor).
        device_timers = plat_ndis_timers_armed();
        ic->ic_sta_timer_tu = 2000;
        ic->ic_lintval = 1;
        ic->ic_vap_create = create_vap;
        ic->ic_vap_delete = delete_vap;
        ic->ic_mgtstart = link_mgtstart;
        ic->ic_node_set_ps_word = link_ps_word;
        ic->ic_bcn_rssi_filter_capable = link_rssi_filter;
        misc.slots[5] = link_misc<5>;
        misc.slots[6] = link_misc<6>;
        misc.slots[7] = link_misc<7>;
        vap = station();
        ASSERT_NE(vap, nullptr);
    }
    void TearDown() override
    {
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        plat_workitems_drain();
        if (attached)
            ieee80211_ifdetach(ic);
        EXPECT_EQ(plat_ndis_timers_armed(), 0) << "an NDIS timer was left set";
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
    // A running station vap joined to kBssid ("link"), its misc table and
    // an MLME event callback registered.
    ieee80211vap *station(ULONG flags = 0)
    {
        ieee80211vap *v = wlan_vap_create(ic, IEEE80211_M_STA, 0, flags, nullptr);
        if (!v || !v->vap_bss)
            return v;
        std::memcpy(v->vap_bss->bssid, kBssid, 6);
        std::memcpy(v->vap_bss->essid, "link", 4);
        v->vap_bss->esslen = 4;
        v->vap_state_flags |= IEEE80211_VAP_RUNNING | IEEE80211_VAP_READY;
        v->vap_param4b = 3;
        EXPECT_EQ(wlan_vap_register_misc_event_handlers(v, this, &misc), 0);
        EXPECT_EQ(wlan_mlme_register_event_handler(v, link_event, this), 0);
        return v;
    }
    // Lets the timers due within ms fire and runs them.
    void pass(ULONGLONG ms)
    {
        plat_clock_advance_ms(ms);
        MpCommonThreadDrain(osb, nullptr);
    }
    ieee80211_mlme_priv *mlme() { return ieee80211_vap_mlme(vap); }
    bool timer_armed() { return mlme()->im_sta_timer.state != OS_TIMER_IDLE; }
    // Hands a scan event to the link monitor's registered hook, as the
    // scanner hands its events to every registered handler.
    void scan_event(ULONG type)
    {
        link_scan_event ev{type, 0, nullptr, 0, 0};
        ieee80211_scanner *ss = ic->ic_scanner;
        int found = 0;
        for (int i = 0; i < ss->ss_nhandlers; ++i)
            if (ss->ss_event_handlers[i] == ieee80211_mlme_sta_scan_event && ss->ss_event_handler_args[i] == vap) {
                ss->ss_event_handlers[i](vap, &ev, ss->ss_event_handler_args[i]);
                ++found;
            }
        EXPECT_EQ(found, 1) << "the hook is registered once with the scanner";
    }
    std::vector<std::pair<ULONG, ULONG>> bmiss_events(std::initializer_list<ULONG> counts)
    {
        std::vector<std::pair<ULONG, ULONG>> v;
        for (ULONG c : counts)
            v.push_back({IEEE80211_MLME_EVENT_BEACON_MISS, c});
        return v;
    }

    ieee80211com *ic = nullptr;
    ieee80211vap *vap = nullptr;
    ieee80211_vap_misc_event_handler_table misc{};
    bool attached = false;
    int device_timers = 0;
};

TEST_F(LinkMonitorTest, AttachSetsPeriodsAndTheScannerRequester)
{
    EXPECT_EQ(mlme()->im_sta_awake_period, kAwakeMs);
    EXPECT_EQ(mlme()->im_sta_period, kAwakeMs);
    EXPECT_EQ(mlme()->im_requester_bitmap & 1u, 1u);
    EXPECT_STREQ(mlme()->im_requester_names[0], "SCANNER");
    EXPECT_NE(vap->vap_state_flags & IEEE80211_VAP_STA, 0u);
    EXPECT_FALSE(timer_armed());
}

// A deleted station leaves no hook with the scanner and no timer behind:
// a later scan event or expiry would reach freed memory.
TEST_F(LinkMonitorTest, DeletionTakesTheHookAndTheTimerAway)
{
    ieee80211_mlme_sta_timer_start(vap);
    ASSERT_TRUE(timer_armed());
    ieee80211vap *gone = vap;
    wlan_vap_delete(gone);
    plat_workitems_drain();
    vap = nullptr;
    ieee80211_scanner *ss = ic->ic_scanner;
    for (int i = 0; i < ss->ss_nhandlers; ++i)
        EXPECT_FALSE(ss->ss_event_handlers[i] == ieee80211_mlme_sta_scan_event && ss->ss_event_handler_args[i] == gone);
    EXPECT_EQ(plat_ndis_timers_armed(), device_timers) << "the vap left a timer set";
    pass(4 * kAwakeMs);
    EXPECT_TRUE(g_rec.events.empty());
}

TEST_F(LinkMonitorTest, SilentAccessPointGetsTwoProbesThenSlot7ThenTheLossReport)
{
    ieee80211_mlme_sta_timer_start(vap);
    for (int i = 0; i < 4; ++i)
        pass(kAwakeMs);
    EXPECT_EQ(g_rec.events, bmiss_events({1, 2, 3}));
    EXPECT_EQ(g_rec.log, "PP7L");
    EXPECT_EQ(g_rec.ps_clears, 3);
    EXPECT_EQ(vap->vap_bmiss_count, 0u);
    EXPECT_FALSE(timer_armed()) << "no check after the loss report";
    ASSERT_EQ(g_rec.frames.size(), 2u);
    for (const auto &f : g_rec.frames) {
        ASSERT_GE(f.size(), 24u);
        EXPECT_EQ(f[0], 0x40);
        EXPECT_TRUE(std::equal(kBssid, kBssid + 6, f.begin() + 4)) << "DA";
        EXPECT_TRUE(std::equal(vap->vap_myaddr, vap->vap_myaddr + 6, f.begin() + 10)) << "SA";
        EXPECT_TRUE(std::equal(kBssid, kBssid + 6, f.begin() + 16)) << "BSSID";
    }
    pass(4 * kAwakeMs);
    EXPECT_EQ(g_rec.log, "PP7L");
}

// Each row: the device's limit and the first threshold, and what each check
// does until the loss (P probe, 7 slot 7, W waits, L loss report).
struct ladder_case {
    ULONG max, first;
    const char *log;
};
const ladder_case kLadders[] = {
    {3, 1, "PP7L"},
    {2, 1, "PWL"}, // a limit of 2 still ends in the loss report
    {1, 1, "WL"},  // and so does a limit of 1
    {0, 1, "L"},
    {3, 2, "PPWL"},
};

TEST_F(LinkMonitorTest, EveryLimitEndsInTheLossReport)
{
    for (const ladder_case &c : kLadders) {
        SCOPED_TRACE("limit " + std::to_string(c.max) + " first " + std::to_string(c.first));
        g_rec = link_record{};
        vap->vap_param4b = c.max;
        vap->vap_param3 = c.first;
        vap->vap_bmiss_count = 0;
        ieee80211_mlme_sta_timer_start(vap);
        for (int i = 0; i < 6 && timer_armed(); ++i) {
            const size_t before = g_rec.log.size();
            pass(kAwakeMs);
            if (g_rec.log.size() == before)
                g_rec.log += 'W';
        }
        EXPECT_EQ(g_rec.log, c.log);
        EXPECT_FALSE(timer_armed());
    }
}

TEST_F(LinkMonitorTest, BeaconsOrRecentTrafficKeepTheCheckAway)
{
    struct {
        const char *name;
        bool rearm; // beacon receive re-arms the timer
        ULONGLONG *stamp;
    } rows[] = {{"beacons re-arm", true, &vap->vap_last_beacon},
                {"beacons without re-arm", false, &vap->vap_last_beacon},
                {"traffic", false, &vap->vap_last_traffic}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211_mlme_sta_timer_start(vap);
        for (int i = 0; i < 100; ++i) {
            pass(100);
            *r.stamp = OS_GET_UPTIME_MS();
            if (r.rearm)
                ieee80211_mlme_sta_timer_start(vap);
        }
        EXPECT_TRUE(g_rec.events.empty());
        EXPECT_TRUE(g_rec.frames.empty());
        EXPECT_EQ(vap->vap_bmiss_count, 0u);
        EXPECT_TRUE(timer_armed());
        *r.stamp = 0;
    }
    ieee80211_mlme_sta_timer_stop(vap);
    EXPECT_FALSE(timer_armed());
}

TEST_F(LinkMonitorTest, ForeignChannelHoldsTheTimerUntilEveryRequesterResumes)
{
    ieee80211_mlme_sta_timer_start(vap);
    scan_event(6); // FOREIGN_CHANNEL
    EXPECT_EQ(mlme()->im_pause_mask, 1u);
    EXPECT_FALSE(timer_armed());
    pass(3 * kAwakeMs);
    EXPECT_TRUE(g_rec.events.empty());

    const IEEE80211_MLME_REQUESTER other = wlan_mlme_register_requester(vap, "TEST");
    ASSERT_NE(other, 0u);
    EXPECT_EQ(wlan_mlme_pause_sta_timer(vap, other), 0);
    ieee80211_mlme_sta_timer_start(vap); // a beacon while held
    EXPECT_FALSE(timer_armed());
    scan_event(5); // HOME_CHANNEL
    EXPECT_FALSE(timer_armed()) << "the other requester still holds it";
    EXPECT_EQ(wlan_mlme_resume_sta_timer(vap, other), 0);
    EXPECT_TRUE(timer_armed());
    pass(kAwakeMs);
    EXPECT_EQ(g_rec.events, bmiss_events({1}));

    scan_event(6);
    EXPECT_FALSE(timer_armed());
    scan_event(1); // COMPLETED
    EXPECT_TRUE(timer_armed());

    // A vap that does not run ignores the scanner.
    vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    scan_event(6);
    EXPECT_EQ(mlme()->im_pause_mask, 0u);
    ieee80211_mlme_sta_timer_stop(vap);
}

TEST_F(LinkMonitorTest, SleepWithListenInterval3SlowsTheTimerThreeTimes)
{
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 1), 0); // station power save on
    ic->ic_lintval = 3;
    ieee80211_mlme_sta_timer_start(vap);
    ieee80211_mlme_sta_power_event(static_cast<ieee80211_sta_power *>(vap->vap_sta_power), 2, 0, vap);
    EXPECT_EQ(mlme()->im_sta_period, 3 * kAwakeMs);
    pass(2 * kAwakeMs);
    EXPECT_TRUE(g_rec.events.empty());
    pass(kAwakeMs);
    EXPECT_EQ(g_rec.events, bmiss_events({1}));

    ieee80211_mlme_sta_power_event(static_cast<ieee80211_sta_power *>(vap->vap_sta_power), 3, 0, vap);
    EXPECT_EQ(mlme()->im_sta_period, kAwakeMs);
    pass(kAwakeMs);
    EXPECT_EQ(g_rec.events, bmiss_events({1, 2}));
    ieee80211_mlme_sta_timer_stop(vap);
}

TEST_F(LinkMonitorTest, ListenInterval0NeverArmsAZeroMillisecondTimer)
{
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 1), 0);
    ic->ic_lintval = 0;
    ieee80211_mlme_sta_timer_start(vap);
    ieee80211_mlme_sta_power_event(static_cast<ieee80211_sta_power *>(vap->vap_sta_power), 2, 0, vap);
    EXPECT_EQ(mlme()->im_sta_period, kAwakeMs);
    pass(0);
    pass(kAwakeMs - 1);
    EXPECT_TRUE(g_rec.events.empty());
    pass(1);
    EXPECT_EQ(g_rec.events, bmiss_events({1}));
    ieee80211_mlme_sta_timer_stop(vap);
}

TEST_F(LinkMonitorTest, HardwareBeaconMissAndRssiReports)
{
    // With beacons filtered by RSSI in hardware the timer never arms and
    // the lower MAC's reports drive the ladder.
    g_rssi_filter = 1;
    ieee80211_mlme_sta_timer_start(vap);
    EXPECT_FALSE(timer_armed());
    pass(kAwakeMs);
    ieee80211_mlme_sta_periodic(vap, vap); // a timer run is ignored
    EXPECT_TRUE(g_rec.events.empty());
    ieee80211_mlme_sta_check_all_vaps(ic);
    EXPECT_EQ(g_rec.events, bmiss_events({1}));
    ic->ic_flags |= IEEE80211_F_CSA_PENDING; // during a channel switch: nothing
    ieee80211_mlme_sta_check_all_vaps(ic);
    EXPECT_EQ(g_rec.events.size(), 1u);
    ic->ic_flags &= ~IEEE80211_F_CSA_PENDING;

    ieee80211_mlme_indicate_sta_vaps(ic);
    EXPECT_EQ(g_rec.misc, std::vector<int>{6});
    vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    ieee80211_mlme_indicate_sta_vaps(ic);
    ieee80211_mlme_sta_check_all_vaps(ic);
    EXPECT_EQ(g_rec.misc.size(), 1u);
    EXPECT_EQ(g_rec.events.size(), 1u);
    vap->vap_state_flags |= IEEE80211_VAP_RUNNING;

    // Without the filter the hardware path runs only for a vap without
    // the software check.
    g_rssi_filter = 0;
    ieee80211_mlme_sta_check_all_vaps(ic);
    EXPECT_EQ(g_rec.events.size(), 1u);
    vap->vap_state_flags &= ~IEEE80211_VAP_STA;
    ieee80211_mlme_sta_check_all_vaps(ic);
    EXPECT_EQ(g_rec.events, bmiss_events({1, 2}));
    ieee80211_mlme_indicate_sta_vaps(ic);
    EXPECT_EQ(g_rec.misc.size(), 1u);

    // A frame from the BSS: the count starts again.
    ieee80211_mlme_reset_bmiss(vap);
    EXPECT_EQ(vap->vap_bmiss_count, 0u);
    ASSERT_EQ(g_rec.events.size(), 3u);
    EXPECT_EQ(g_rec.events.back().first, ULONG(IEEE80211_MLME_EVENT_BEACON_RESET));
}

// Keep-alive ticks of 15 s with no traffic: which ticks send a null frame.
struct keepalive_case {
    const char *name;
    USHORT period;
    bool connected;
    bool traffic; // something was sent within the last 15 s at every tick
    const char *sends;
};
const keepalive_case kKeepalives[] = {
    {"period_60", 60, true, false, "...x...x"},
    {"period_0_once", 0, true, false, "...x...."},
    {"traffic", 60, true, true, "........"},
    {"not_connected", 60, false, false, "........"},
};

TEST_F(LinkMonitorTest, KeepAliveWithPowerSaveOffIsANullFrame)
{
    for (const keepalive_case &c : kKeepalives) {
        SCOPED_TRACE(c.name);
        g_rec = link_record{};
        vap->vap_keepalive_period = c.period;
        vap->vap_keepalive_ticks = 4;
        mlme()->im_connection_up = c.connected ? 1 : 0;
        std::string sends;
        for (int tick = 0; tick < 8; ++tick) {
            plat_clock_advance_ms(15000);
            if (c.traffic)
                vap->vap_last_traffic = OS_GET_UPTIME_MS() - 1000;
            const size_t before = g_rec.frames.size();
            ieee80211_vap_periodic_check(ic, vap);
            sends += g_rec.frames.size() > before ? 'x' : '.';
        }
        EXPECT_EQ(sends, c.sends);
        for (const auto &f : g_rec.frames) {
            ASSERT_GE(f.size(), 24u);
            EXPECT_EQ(f[0], 0x48) << "null data";
            EXPECT_EQ(f[1] & 0x10, 0) << "power-management bit clear";
        }
        vap->vap_last_traffic = 0;
    }
}

} // namespace link_monitor_test
