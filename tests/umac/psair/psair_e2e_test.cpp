// Station power save on the simulated air: a joined station dozes after
// inactivity with a null frame the access point follows, the access point
// holds what arrives for it and sets its TIM bit, and the station wakes
// (by a null frame or by PS-Poll) and gets every frame, none lost.
#include "tests/umac/join/join_fixture.h"
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"

namespace psair_e2e {

const UCHAR kPsSa[6] = {0x02, 0x00, 0x00, 0x55, 0x66, 0x77};

std::vector<UCHAR> psair_body(USHORT n)
{
    // LLC/SNAP for IPv4, then a marker the test can count by.
    static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::vector<UCHAR> b(8 + 64, 0);
    std::copy(llc, llc + 8, b.begin());
    b[8] = 0x45; // IPv4
    b[8 + 9] = 17; // UDP
    for (size_t i = 8 + 20; i < b.size(); ++i)
        b[i] = static_cast<UCHAR>(i * 7 + n);
    return b;
}

class PsAirTest : public JoinTest {
protected:
    void configure() override { s.apcfg.dtim_period = 1; }
    void TearDown() override
    {
        if (s.data) {
            EXPECT_EQ(sim_target_data_get_stats(s.data).malformed, 0u) << "the firmware refused a frame";
        }
        JoinTest::TearDown();
    }
    ieee80211_sta_power *ps() { return static_cast<ieee80211_sta_power *>(s.vap->vap_sta_power); }
    bool dozing() { return sim_ap_sta_dozing(s.ap, s.vap->vap_myaddr); }
    UCHAR state() { return ieee80211_sta_power_get_curstate(ps()); }
};

// Each row: how the station fetches what the access point holds.
struct psair_case {
    const char *name;
    ULONG pollOnTim;  // vap parameter 44
    ULONG pollMore;   // vap parameter 45
    bool polled;      // frames came by PS-Poll
};
const psair_case kPsAirCases[] = {
    {"woken by a null frame", 0, 0, false},
    {"served by PS-Poll while More Data", 1, 1, true},
};

TEST_F(PsAirTest, DozingStationWakesForItsTimBitAndLosesNoFrame)
{
    ASSERT_TRUE(connect());
    for (const psair_case &c : kPsAirCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wlan_set_param(s.vap, 44, c.pollOnTim), 0);
        ASSERT_EQ(wlan_set_param(s.vap, 45, c.pollMore), 0);
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(s.vap, 1), 0);
        ASSERT_TRUE(wait_for([&] { return dozing() && state() == IEEE80211_STA_PWRSAVE_STATE_SLEEP; }))
            << "the station never announced its doze; heard: " << heard();
        const sim_ap_stats before = sim_ap_get_stats(s.ap);
        const ULONG indicated = s.indicated;

        constexpr USHORT kFrames = 3;
        sim_ap_data_form form;
        for (USHORT n = 0; n < kFrames; ++n)
            sim_ap_send_data(s.ap, s.vap->vap_myaddr, kPsSa, psair_body(n), form);
        EXPECT_EQ(sim_ap_ps_held(s.ap, s.vap->vap_myaddr), kFrames) << "held while the station dozes";
        EXPECT_EQ(s.indicated, indicated);

        ASSERT_TRUE(wait_for([&] { return s.indicated >= indicated + kFrames; }))
            << "frames reached the OS: " << s.indicated - indicated << "; heard: " << heard();
        const sim_ap_stats after = sim_ap_get_stats(s.ap);
        EXPECT_EQ(sim_ap_ps_held(s.ap, s.vap->vap_myaddr), 0u);
        if (c.polled) {
            EXPECT_EQ(after.ps_polled - before.ps_polled, kFrames) << "one frame per PS-Poll";
            // A beacon whose TIM bit is still set while polling asks once more.
            EXPECT_GE(after.ctrl_heard[10] - before.ctrl_heard[10], kFrames);
            EXPECT_EQ(after.ps_delivered - before.ps_delivered, 0u);
        } else {
            EXPECT_EQ(after.ps_delivered - before.ps_delivered, kFrames) << "all at once on the wake";
        }
        // Quiet again: the station dozes once more, and nothing more came up.
        ASSERT_TRUE(wait_for([&] { return dozing(); }));
        EXPECT_EQ(s.indicated, indicated + kFrames);
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(s.vap, 0), 0);
        ASSERT_TRUE(wait_for([&] { return !dozing(); })) << "power save off wakes the station";
    }
}

// Null frames the firmware reports as not sent: two resends, then the
// station gives the doze up and stays awake until its next idle period.
TEST_F(PsAirTest, UnacknowledgedNullFramesGiveTheDozeUp)
{
    ASSERT_TRUE(connect());
    sim_target_data_fail_ps_nulls(s.data, 3);
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(s.vap, 1), 0);
    ASSERT_TRUE(wait_for([&] { return sim_target_data_ps_nulls_failed(s.data) >= 3; }));
    ASSERT_TRUE(wait_for([&] { return state() == IEEE80211_STA_PWRSAVE_STATE_ACTIVE; }));
    EXPECT_FALSE(dozing()) << "the failed null frames never reached the access point";
    // The next idle period announces the doze again, and it holds.
    ASSERT_TRUE(wait_for([&] { return dozing() && state() == IEEE80211_STA_PWRSAVE_STATE_SLEEP; }));
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(s.vap, 0), 0);
    ASSERT_TRUE(wait_for([&] { return !dozing(); }));
}

// The completions of SM power-save announcements the vap reported: the
// control byte (enable, mode) and the completion status flags.
struct psair_smps_heard {
    std::mutex lock;
    std::vector<std::pair<UCHAR, ULONG>> done;
    size_t headerless = 0; // the CTS after an entry is shorter than a header
};

void psair_smps_listener(ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID arg)
{
    if (!ev)
        return;
    auto *h = static_cast<psair_smps_heard *>(arg);
    std::lock_guard<std::mutex> g(h->lock);
    if (!ev->wh) {
        ++h->headerless;
        return;
    }
    // Header, then category 7 (HT), action 1 (SM power save), control.
    if (ev->wh[0] == 0xD0 && ev->wh[24] == 7 && ev->wh[25] == 1)
        h->done.emplace_back(ev->wh[26], ev->value);
}

// Smart power save announces dynamic SM power save to the access point; the
// firmware's transmit report of the announcement comes back through the USB
// road's tracked-frame completion to the vap's listeners and decides whether
// the station gives up its receive chains. Leaving is announced without
// waiting.
TEST_F(PsAirTest, SmartPowerSaveGoesByTheFirmwaresReportOfItsAnnouncement)
{
    ASSERT_TRUE(connect());
    ieee80211_smartps *sps = s.vap->vap_smartps;
    ASSERT_NE(sps, nullptr);
    ieee80211_vap_ps_enable(s.vap);
    auto smartps_state = [&] { return std::atomic_ref<ULONG>(sps->state).load(); };
    // The idle sampler asks to enter on its own every period; the rows alone
    // drive the machine here. A tick still running may arm it once more.
    OS_TIMER_CANCEL(&sps->timer);
    MpTimerWaitForCallback(&sps->timer);
    OS_TIMER_CANCEL(&sps->timer);
    ASSERT_TRUE(wait_for([&] { return smartps_state() != IEEE80211_SMARTPS_ENTERING; }));
    if (smartps_state() == IEEE80211_SMARTPS_ON) {
        ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_LEAVE);
        ASSERT_TRUE(wait_for([&] { return heard().find("action ht smps 0x02\n") != std::string::npos; }));
    }
    psair_smps_heard listened;
    ASSERT_EQ(ieee80211_vap_txrx_event_register(s.vap, psair_smps_listener, &listened,
                                                IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX),
              STATUS_SUCCESS);
    // Off again on every way out: the record lives on this stack.
    struct unregister_at_exit {
        ieee80211vap *vap;
        psair_smps_heard *h;
        ~unregister_at_exit() { ieee80211_vap_txrx_event_unregister(vap, psair_smps_listener, h); }
    } listening{s.vap, &listened};
    auto announced = [&](UCHAR control, ULONG *status) {
        std::lock_guard<std::mutex> g(listened.lock);
        for (const auto &d : listened.done)
            if (d.first == control) {
                *status = d.second;
                return true;
            }
        return false;
    };
    auto completions = [&](UCHAR control) {
        std::lock_guard<std::mutex> g(listened.lock);
        return std::count_if(listened.done.begin(), listened.done.end(),
                             [&](const auto &d) { return d.first == control; });
    };
    auto smps_flag = [&] { return (std::atomic_ref<ULONG>(s.vap->vap_state_flags).load() & IEEE80211_VAP_SMPS) != 0; };
    const struct {
        const char *name;
        int fail; // action frames the firmware reports as not sent
        ULONG state;
    } cases[] = {
        {"reported sent: the station enters", 0, IEEE80211_SMARTPS_ON},
        // Every one, so no other action frame in between takes the failure.
        {"reported not sent: the station stays out", 1000000, IEEE80211_SMARTPS_OFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_ap_clear_heard(s.ap);
        {
            std::lock_guard<std::mutex> g(listened.lock);
            listened.done.clear();
            listened.headerless = 0;
        }
        sim_target_data_fail_actions(s.data, c.fail);
        ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_ENTER);
        ULONG status = 0;
        ASSERT_TRUE(wait_for([&] { return announced(0x03, &status); }))
            << "the announcement's completion never reached the vap; heard: " << heard();
        EXPECT_EQ((status & IEEE80211_TX_STATUS_FAILED) != 0, c.fail != 0);
        ASSERT_TRUE(wait_for([&] { return smartps_state() != IEEE80211_SMARTPS_ENTERING; }));
        EXPECT_EQ(smartps_state(), c.state);
        EXPECT_EQ(smps_flag(), c.state == IEEE80211_SMARTPS_ON);
        const std::string enter = "action ht smps 0x03\n";
        if (c.fail) {
            EXPECT_EQ(heard().find(enter), std::string::npos) << "a failed announcement reached the air";
            sim_target_data_fail_actions(s.data, 0);
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return heard().find(enter) != std::string::npos; })) << heard();
        ieee80211_smartps_set_state(sps, IEEE80211_SMARTPS_REQ_LEAVE);
        EXPECT_EQ(smartps_state(), IEEE80211_SMARTPS_OFF);
        EXPECT_FALSE(smps_flag());
        ASSERT_TRUE(wait_for([&] { return heard().find("action ht smps 0x02\n") != std::string::npos; })) << heard();
        // The handler takes the first completion after its announcement for
        // its report: the next row starts once every completion of this one
        // has come (the leave's report comes twice, and the entry's CTS).
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> g(listened.lock);
            return listened.headerless >= 1;
        }));
        ASSERT_TRUE(wait_for([&] { return completions(0x02) >= 2; }));
    }
}

} // namespace psair_e2e
