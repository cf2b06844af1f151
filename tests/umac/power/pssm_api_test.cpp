// The station power-save API and beacon time: the sleep mode's listen
// interval, the U-APSD service period code, the next beacon time, and the
// regression rows of the faults mended in them and in the machine.
#include <gtest/gtest.h>
#include "tests/umac/power/pssm_fixture.h"

namespace pssm_api_test {

class PssmApiTest : public PssmTest {
protected:
    static ULONGLONG tsf_now() { return tsf_value(); }
    static ULONGLONG &tsf_value()
    {
        static ULONGLONG v = 0;
        return v;
    }
    static ULONGLONG read_tsf(ieee80211com *) { return tsf_value(); }
    ULONG posted(USHORT event)
    {
        ULONG n = 0;
        for (const ieee80211_hsm_history_t &h : ps->hsm->history)
            n += h.kind == IEEE80211_HSM_HISTORY_EVENT_POSTED && h.event == event;
        return n;
    }
    void clear_history()
    {
        std::memset(static_cast<void *>(ps->hsm->history), 0, sizeof ps->hsm->history);
        ps->hsm->history_index = 0;
    }
};

// Listen interval = sleep time / beacon interval, on the device and the
// BSS node; never 0, and a beacon interval of 0 divides nothing.
struct li_case {
    const char *name;
    ULONG mode, sleep;
    USHORT bintval, expect;
};
const li_case kListenIntervals[] = {
    {"mode 2, 300 TU over 100", 2, 300, 100, 3},
    {"mode 1, remainder dropped", 1, 250, 100, 2},
    {"mode 3, sleep below the interval", 3, 50, 100, 1},
    {"beacon interval 0", 2, 300, 0, 1},
    {"mode 0", 0, 300, 100, 1},
};

TEST_F(PssmApiTest, SleepModeSetsTheListenInterval)
{
    for (const li_case &c : kListenIntervals) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
        ps->sleep_time[0] = ps->sleep_time[1] = ps->sleep_time[2] = c.sleep;
        ic->ic_bintval = c.bintval;
        ic->ic_lintval = 7;
        vap->vap_bss->lintval = 7;
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, c.mode), 0);
        EXPECT_EQ(ic->ic_lintval, c.expect);
        EXPECT_EQ(vap->vap_bss->lintval, c.expect);
        EXPECT_EQ((ic->ic_flags & 0x800) != 0, c.mode != 0);
        EXPECT_EQ(wlan_sta_power_get_mode(vap), c.mode);
    }
}

TEST_F(PssmApiTest, SleepModeTakesItsInactivityTimeAndPostsOnlyOnChange)
{
    vap_event(IEEE80211_VAP_EV_UP);
    ps->inact_times[1] = 900;
    clear_history();
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 2), 0);
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 2), 0);
    EXPECT_EQ(ps->inact_time, 900u);
    EXPECT_EQ(posted(IEEE80211_STA_PWRSAVE_EVENT_PS_START), 1u);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    clear_history();
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
    EXPECT_EQ(posted(IEEE80211_STA_PWRSAVE_EVENT_PS_STOP), 1u);
    EXPECT_EQ(ps->inact_time, 900u) << "mode 0 keeps the inactivity time";
    ieee80211vap *ap = create(IEEE80211_M_HOSTAP);
    EXPECT_EQ(wlan_sta_power_set_sleep_mode(ap, 1), IEEE80211_E_INVAL);
    EXPECT_EQ(wlan_sta_power_get_mode(ap), 0u);
}

TEST_F(PssmApiTest, UapsdMaxServicePeriodCode)
{
    vap->vap_uapsd_mask = 0x9F;
    const struct {
        ULONG frames;
        int rc;
        UCHAR byte;
    } rows[] = {{4, 0, 0xDF}, {3, IEEE80211_E_INVAL, 0xDF}, {0, 0, 0x9F}, {6, 0, 0xFF}, {2, 0, 0xBF}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.frames);
        EXPECT_EQ(ieee80211_vap_set_uapsd_maxsp(vap, r.frames), r.rc);
        EXPECT_EQ(vap->vap_uapsd_mask, r.byte);
    }
}

TEST_F(PssmApiTest, PsPollParametersReadBackWhatWasWritten)
{
    EXPECT_EQ(wlan_set_param(vap, 44, 1), 0);
    EXPECT_EQ(wlan_get_param(vap, 44), 1u);
    EXPECT_NE(ps->flags & IEEE80211_STA_PS_F_PSPOLL_ON_TIM, 0u);
    EXPECT_EQ(wlan_set_param(vap, 44, 0), 0);
    EXPECT_EQ(wlan_get_param(vap, 44), 0u);
    EXPECT_EQ(wlan_set_param(vap, 45, 1), 0);
    EXPECT_EQ(wlan_get_param(vap, 45), 1u);
    EXPECT_NE(ps->flags & IEEE80211_STA_PS_F_PSPOLL_MORE, 0u);
    EXPECT_EQ(wlan_set_param(vap, 45, 0), 0);
    EXPECT_EQ(wlan_get_param(vap, 45), 0u);
}

// The next beacon time in the device TSF, with the access point's clock
// ahead or behind; never closer than 5 ms; a beacon interval of 0 divides
// nothing.
struct tbtt_case {
    const char *name;
    ULONGLONG tsf;
    UCHAR sign;
    ULONGLONG offset;
    USHORT intval;
    ULONG expect;
};
const tbtt_case kTbtts[] = {
    {"aligned next", 1000000, 0, 0, 100, 1024000},
    {"the nearer one is too close", 1020000, 0, 0, 100, 1126400},
    {"the nearer one exactly 5 ms away", 1019000, 0, 0, 100, 1024000},
    {"the nearer one 1 us short of 5 ms away", 1019001, 0, 0, 100, 1126400},
    {"access point ahead by 1000", 1000000, 0, 1000, 100, 1023000},
    {"access point behind by 1000", 1000000, 1, 1000, 100, 1025000},
    {"beacon interval 0", 1000000, 0, 0, 0, 1000000},
};

TEST_F(PssmApiTest, NextBeaconTime)
{
    ic->ic_gettsf64 = read_tsf;
    for (const tbtt_case &c : kTbtts) {
        SCOPED_TRACE(c.name);
        tsf_value() = c.tsf;
        vap->vap_tsf_sign = c.sign;
        vap->vap_tsf_offset = c.offset;
        vap->vap_bss->intval = c.intval;
        ULONG tbtt = 0;
        EXPECT_EQ(ieee80211_vap_get_next_tbtt(vap, &tbtt), 0);
        EXPECT_EQ(tbtt, c.expect);
    }
    // A TSF that could not be read is no time to reckon from.
    tsf_value() = IEEE80211_TSF64_READ_FAILED;
    vap->vap_bss->intval = 100;
    ULONG tbtt = 7;
    EXPECT_EQ(ieee80211_vap_get_next_tbtt(vap, &tbtt), IEEE80211_E_NOTAVAIL);
    EXPECT_EQ(tbtt, 7u);
    ieee80211_tsf_offset off{};
    ieee80211_vap_get_tsf_offset(vap, &off);
    EXPECT_EQ(off.sign, 0u);
    EXPECT_EQ(off.offset, 0u);
}

// A TX_PENDING the full queue refuses leaves the guard clear: the next
// outgoing frame still wakes the dozing station.
TEST_F(PssmApiTest, LostTransmitRequestNeverLeavesItsGuardSet)
{
    enable();
    doze();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    // Fill the queue while the Common thread does not run.
    for (int i = 0; i < 60; ++i)
        ieee80211_sta_power_event_dtim(vap);
    const ieee80211_vap_txrx_event data{IEEE80211_VAP_OUTPUT_EVENT_DATA, nullptr, 0};
    ieee80211_vap_txrx_event_deliver(vap, &data);
    EXPECT_EQ(InterlockedOr(&ps->txreq_guard, 0), 0) << "the refused post left the guard set";
    settle();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP) << "the request was lost";
    touch();
    txrx(IEEE80211_VAP_OUTPUT_EVENT_DATA);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE) << "a dozing station wakes for outgoing traffic";
}

// A pause reference the vap refused is never released later.
TEST_F(PssmApiTest, RefusedVapPauseIsNotHeld)
{
    enable();
    vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING; // the reference is refused
    doze();
    vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(ps->flags & IEEE80211_STA_PS_F_VAP_PAUSED, 0u);
    touch();
    txrx(IEEE80211_VAP_OUTPUT_EVENT_DATA);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
}

} // namespace pssm_api_test
