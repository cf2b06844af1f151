// The vap power module: what each opmode gets at attach, the pause
// references and the vap events they give, and the U-APSD setting bytes.
#include <gtest/gtest.h>
#include <vector>
#include "tests/umac/vap_fixture.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace pwr_pause_test {

// Steps of a pause script.
enum pwr_op : int {
    PWR_PAUSE,
    PWR_UNPAUSE,
    PWR_EVENT_DOWN,    // vap event 1 to the power hook
    PWR_EVENT_STOPPED, // vap event 4 to the power hook
    PWR_STOP,          // the vap stops running
};
struct pwr_step {
    pwr_op op;
    int ret;                    // result of a pause or release
    std::vector<ULONG> events;  // pause events (2, 3) delivered by the step
    ULONG count;                // references held afterwards
};

} // namespace pwr_pause_test

namespace {
using namespace pwr_pause_test;

class PwrPauseTest : public VapTest {
protected:
    void TearDown() override
    {
        for (ieee80211vap *v : recorded)
            ieee80211_vap_unregister_event_handler(v, pwr_record_event, this);
        recorded.clear();
        VapTest::TearDown();
    }
    static void pwr_record_event(ieee80211vap *, const ieee80211_vap_event *ev, PVOID arg)
    {
        auto *t = static_cast<PwrPauseTest *>(arg);
        if (ev->type == IEEE80211_VAP_EV_POWER_FLOW || ev->type == IEEE80211_VAP_EV_POWER_HOLD)
            t->events.push_back(ev->type);
    }
    // A running vap whose pause events are recorded.
    ieee80211vap *running_vap(ULONG opmode)
    {
        ieee80211vap *v = create(opmode);
        EXPECT_NE(v, nullptr);
        if (!v)
            return nullptr;
        v->vap_state_flags |= IEEE80211_VAP_RUNNING;
        EXPECT_EQ(ieee80211_vap_register_event_handler(v, pwr_record_event, this), 0);
        recorded.push_back(v);
        return v;
    }
    void run(ieee80211vap *v, const std::vector<pwr_step> &steps)
    {
        int n = 0;
        for (const pwr_step &s : steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            events.clear();
            int ret = 0;
            ieee80211_vap_event ev{};
            switch (s.op) {
            case PWR_PAUSE: ret = ieee80211_power_vap_pause(v); break;
            case PWR_UNPAUSE: ret = ieee80211_power_vap_unpause(v); break;
            case PWR_EVENT_DOWN:
                ev.type = IEEE80211_VAP_EV_DOWN;
                ieee80211_power_vap_event_handler(v, &ev, nullptr);
                break;
            case PWR_EVENT_STOPPED:
                ev.type = IEEE80211_VAP_EV_STOPPED;
                ieee80211_power_vap_event_handler(v, &ev, nullptr);
                break;
            case PWR_STOP: v->vap_state_flags &= ~IEEE80211_VAP_RUNNING; break;
            }
            EXPECT_EQ(ret, s.ret);
            EXPECT_EQ(events, s.events);
            EXPECT_EQ(ieee80211_power_vap_pause_count(v), s.count);
        }
    }

    std::vector<ULONG> events;
    std::vector<ieee80211vap *> recorded;
};

constexpr int kRefused = IEEE80211_POWER_REFUSED;

TEST_F(PwrPauseTest, PauseReferencesAndTheirEvents)
{
    struct row {
        const char *name;
        std::vector<pwr_step> steps;
    } rows[] = {
        {"two pauses and one release give only the hold; the second release the flow",
         {{PWR_PAUSE, 0, {3}, 1}, {PWR_PAUSE, 0, {}, 2}, {PWR_UNPAUSE, 0, {}, 1}, {PWR_UNPAUSE, 0, {2}, 0}}},
        {"a vap that is not running refuses the pause and then the release",
         {{PWR_STOP, 0, {}, 0}, {PWR_PAUSE, kRefused, {}, 0}, {PWR_UNPAUSE, kRefused, {}, 0}}},
        {"a release while stopped keeps the reference",
         {{PWR_PAUSE, 0, {3}, 1}, {PWR_STOP, 0, {}, 1}, {PWR_UNPAUSE, kRefused, {}, 1}}},
        {"INIT entered with two references: none left, no flow event",
         {{PWR_PAUSE, 0, {3}, 1}, {PWR_PAUSE, 0, {}, 2}, {PWR_EVENT_STOPPED, 0, {}, 0}, {PWR_PAUSE, 0, {3}, 1}}},
        {"RUN left with a reference: the next run starts unpaused",
         {{PWR_PAUSE, 0, {3}, 1}, {PWR_EVENT_DOWN, 0, {}, 0}, {PWR_PAUSE, 0, {3}, 1}, {PWR_UNPAUSE, 0, {2}, 0}}},
        // A release that follows a refused pause must not take the count
        // below zero: the next pause is a first one again.
        {"a release without a reference changes nothing",
         {{PWR_UNPAUSE, kRefused, {}, 0}, {PWR_PAUSE, 0, {3}, 1}, {PWR_UNPAUSE, 0, {2}, 0}}},
        {"a release after the references were reset at INIT changes nothing",
         {{PWR_PAUSE, 0, {3}, 1}, {PWR_EVENT_STOPPED, 0, {}, 0}, {PWR_UNPAUSE, kRefused, {}, 0},
          {PWR_PAUSE, 0, {3}, 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211vap *v = running_vap(IEEE80211_M_STA);
        ASSERT_NE(v, nullptr);
        run(v, r.steps);
    }
}

// The station condition: in RUN without its pairwise key on a device that
// asks for it, the pause is refused; every part of it is needed.
TEST_F(PwrPauseTest, StationWaitingForItsKeyIsRefused)
{
    struct row {
        const char *name;
        ULONG opmode;
        ULONG state;
        UCHAR key;
        UCHAR option;
        int ret;
    } rows[] = {
        {"station in RUN, no key, device option", IEEE80211_M_STA, IEEE80211_S_RUN, 0, 1, kRefused},
        {"key installed", IEEE80211_M_STA, IEEE80211_S_RUN, 1, 1, 0},
        {"device option off", IEEE80211_M_STA, IEEE80211_S_RUN, 0, 0, 0},
        {"not in RUN", IEEE80211_M_STA, IEEE80211_S_JOIN, 0, 1, 0},
        {"access point", IEEE80211_M_HOSTAP, IEEE80211_S_RUN, 0, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211vap *v = running_vap(r.opmode);
        ASSERT_NE(v, nullptr);
        v->vap_state = r.state;
        v->vap_ucast_key_set = r.key;
        ic->ic_ps_keywait = r.option;
        events.clear();
        EXPECT_EQ(ieee80211_power_vap_pause(v), r.ret);
        EXPECT_EQ(ieee80211_power_vap_pause_count(v), r.ret == 0 ? 1u : 0u);
        EXPECT_EQ(events, r.ret == 0 ? std::vector<ULONG>{3} : std::vector<ULONG>{});
        v->vap_state = IEEE80211_S_INIT;
        ic->ic_ps_keywait = 0;
    }
}

// The 8-bit count never wraps: the 256th reference is refused and the 255
// taken are all given back before the flow event.
TEST_F(PwrPauseTest, TheCountNeverWrapsUpward)
{
    ieee80211vap *v = running_vap(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(ieee80211_power_vap_pause(v), 0) << i;
    EXPECT_EQ(ieee80211_power_vap_pause(v), kRefused);
    EXPECT_EQ(ieee80211_power_vap_pause_count(v), 255u);
    for (int i = 0; i < 254; ++i)
        ASSERT_EQ(ieee80211_power_vap_unpause(v), 0) << i;
    EXPECT_EQ(events, std::vector<ULONG>{3});
    EXPECT_EQ(ieee80211_power_vap_unpause(v), 0);
    EXPECT_EQ(events, (std::vector<ULONG>{3, 2}));
}

// The hold and flow events reach the resource manager as the vap's power need.
TEST_F(PwrPauseTest, ThePowerNeedFollowsTheReferences)
{
    ieee80211vap *v = running_vap(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(v);
    ASSERT_NE(rv, nullptr);
    ASSERT_EQ(ieee80211_power_vap_pause(v), 0);
    EXPECT_EQ(rv->rv_power_need, IEEE80211_RESMGR_NEED_DOZE);
    ASSERT_EQ(ieee80211_power_vap_unpause(v), 0);
    EXPECT_EQ(rv->rv_power_need, IEEE80211_RESMGR_NEED_AWAKE);
}

// What the attach gives each opmode, and the hook that resets the count is
// registered with the vap.
TEST_F(PwrPauseTest, AttachByOpmode)
{
    ic->ic_htcap = 0x4; // dynamic SM power save
    reinterpret_cast<UCHAR *>(ic->ic_params)[80] = 1; // smart power save on
    ic->ic_params[12] = 10;                            // its rate threshold
    ic->ic_params[13] = 30;                            // its RSSI threshold
    struct row {
        ULONG opmode;
        bool sta_objects;
        bool tim;
    } rows[] = {
        {IEEE80211_M_STA, true, false},
        {IEEE80211_M_HOSTAP, false, true},
        {IEEE80211_M_IBSS, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "opmode " << r.opmode);
        ieee80211vap *v = create(r.opmode);
        ASSERT_NE(v, nullptr);
        EXPECT_NE(v->vap_power_pause, nullptr);
        EXPECT_EQ(v->vap_sta_power != nullptr, r.sta_objects);
        EXPECT_EQ(v->vap_smartps != nullptr, r.sta_objects);
        EXPECT_EQ(ieee80211_vap_ps_enabled(v), r.sta_objects ? 1 : 0);
        EXPECT_EQ(v->vap_smartps_rate_thresh, 10);
        EXPECT_EQ(v->vap_smartps_rssi_thresh, 30);
        EXPECT_EQ(v->vap_set_tim == ieee80211_set_tim, r.tim);
        EXPECT_EQ(v->vap_tim_len, r.tim ? (128 + 7) / 8 : 0);
        bool hooked = false;
        for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; ++i)
            hooked |= v->vap_event_handlers[i] == ieee80211_power_vap_event_handler;
        EXPECT_TRUE(hooked);
        remove(v);
    }
    reinterpret_cast<UCHAR *>(ic->ic_params)[80] = 0;
    ic->ic_params[12] = ic->ic_params[13] = 0;
}

// A failed allocation of the record leaves the vap without power objects;
// its pause and release are refused and its deletion is clean.
TEST_F(PwrPauseTest, NoRecordNoObjects)
{
    ieee80211vap *v = create(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    ieee80211_power_vdetach(v);
    plat_fail_at("mem", 1);
    ieee80211_power_vattach(v, 1, 300, 200, 100, 1000, 1000, 1000, 1, 0);
    plat_fail_clear();
    EXPECT_EQ(v->vap_power_pause, nullptr);
    EXPECT_EQ(v->vap_sta_power, nullptr);
    EXPECT_EQ(v->vap_smartps, nullptr);
    v->vap_state_flags |= IEEE80211_VAP_RUNNING;
    EXPECT_EQ(ieee80211_power_vap_pause(v), kRefused);
    EXPECT_EQ(ieee80211_power_vap_unpause(v), kRefused);
    v->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
}

TEST_F(PwrPauseTest, UapsdSettingBytes)
{
    ieee80211vap *v = create(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    ieee80211_vap_set_uapsd_flags(v, 0x3A);
    EXPECT_EQ(ieee80211_vap_get_uapsd_flags(v), 0x0Au) << "the low four bits are the whole byte";
    ieee80211_vap_set_uapsd_param(v, 0x101);
    EXPECT_EQ(ieee80211_vap_get_uapsd_param(v), 0x01u) << "the low byte";
}

} // namespace
