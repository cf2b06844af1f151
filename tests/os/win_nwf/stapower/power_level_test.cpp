// The operating system's power-saving level and the port framework's
// forced power save: the levels map to the power-save engine's sleep
// modes, the forced mode keeps the OS's level aside and gives it back, and
// leaving it restores the roaming switch entering it cleared.
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/stapower/stapower_fixture.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"

namespace {

TEST_F(StaPowerTest, PowerSavingLevelsMapToSleepModes)
{
    struct row {
        ULONG level;
        NDIS_STATUS status;
        ULONG mode; // the engine's sleep mode afterwards
        ULONG stored;
    };
    const row rows[] = {
        {8, NDIS_STATUS_SUCCESS, 1, 8},
        {16, NDIS_STATUS_SUCCESS, 2, 16},
        {24, NDIS_STATUS_SUCCESS, 3, 24},
        {12, NDIS_STATUS_INVALID_DATA, 3, 24}, // refused, nothing changes
        {0xFFFFFFFF, NDIS_STATUS_INVALID_DATA, 3, 24},
        {0, NDIS_STATUS_SUCCESS, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << r.level);
        EXPECT_EQ(Sta11SetPowerMgmtRequest(s.port, r.level), r.status);
        EXPECT_EQ(wlan_sta_power_get_mode(s.vap), r.mode);
        ULONG level = ~0u;
        ASSERT_EQ(Sta11QueryPowerMgmtRequest(s.port, &level), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(level, r.stored);
    }
    // An ad hoc network only keeps the level.
    sta()->Settings.desiredBssType = STA_BSS_TYPE_INDEPENDENT;
    EXPECT_EQ(Sta11SetPowerMgmtRequest(s.port, 16), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wlan_sta_power_get_mode(s.vap), 0u);
    EXPECT_EQ(sta()->Settings.powerSavingLevel, 16u);
    sta()->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
}

// Forced mode on with the OS level 8: level 24 while on (the query still
// says 8), 8 again after; an OS request while on replaces the kept level
// and is what comes back. The roam-while-connected switch and its registry
// word come back as they were before entering.
TEST_F(StaPowerTest, ForcedPowerSaveKeepsTheOsLevelAndRestoresWhatItCleared)
{
    struct row {
        const char *what;
        ULONG osLevel;
        ULONG requestWhileOn; // 0: none
        ULONG after;
        UCHAR roamSwitch;
    };
    const row rows[] = {
        {"no request while forced", 8, 0, 8, 1},
        {"16 requested while forced", 8, 16, 16, 1},
        {"switch off before", 0, 0, 0, 0},
    };
    connect();
    if (HasFatalFailure())
        return;
    UCHAR *group2 = MpGetRegistryGroup(s.adapter, 2);
    ASSERT_NE(group2, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(Sta11SetPowerMgmtRequest(s.port, r.osLevel), NDIS_STATUS_SUCCESS);
        sta()->Scan.RoamWhileConnected = r.roamSwitch;
        const ULONG word = r.roamSwitch;
        std::memcpy(group2 + MP_REG2_ROAM_WHILE_CONNECTED, &word, 4);

        ASSERT_EQ(Sta11EnterForcedPowerSave(s.port), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(sta()->Settings.forcedPowerSave, 1u);
        EXPECT_EQ(wlan_sta_power_get_mode(s.vap), 3u) << "level 24 while forced";
        EXPECT_EQ(sta()->Scan.RoamWhileConnected, 0);
        ULONG level = ~0u, stored = ~0u;
        Sta11QueryPowerMgmtRequest(s.port, &level);
        EXPECT_EQ(level, r.osLevel) << "the query tells the kept level";
        if (r.requestWhileOn) {
            EXPECT_EQ(Sta11SetPowerMgmtRequest(s.port, r.requestWhileOn), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(wlan_sta_power_get_mode(s.vap), 3u) << "only kept while forced";
            EXPECT_EQ(Sta11SetPowerMgmtRequest(s.port, 12), NDIS_STATUS_INVALID_DATA);
        }
        sim_ap_clear_heard(s.ap);
        ASSERT_EQ(Sta11LeaveForcedPowerSave(s.port), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(sta()->Settings.forcedPowerSave, 0u);
        Sta11QueryPowerMgmtRequest(s.port, &level);
        EXPECT_EQ(level, r.after);
        EXPECT_EQ(sta()->Settings.powerSavingLevel, r.after);
        EXPECT_EQ(sta()->Scan.RoamWhileConnected, r.roamSwitch) << "the switch entering cleared";
        std::memcpy(&stored, group2 + MP_REG2_ROAM_WHILE_CONNECTED, 4);
        EXPECT_EQ(stored, word) << "the registry word entering cleared";
        EXPECT_TRUE(step_until([&] { return nulls_heard(0) > 0; })) << "the access point was told the station is awake";
    }
}

// The CCX association mode keeps the listen interval at one beacon at every
// level; without it the level's sleep time sets it.
TEST_F(StaPowerTest, CcxAssociationModeListensToEveryBeacon)
{
    ieee80211com *ic = s.port->Ic;
    auto *ps = static_cast<ieee80211_sta_power *>(s.vap->vap_sta_power);
    ASSERT_NE(ps, nullptr);
    ASSERT_NE(ic->ic_bintval, 0);
    ic->ic_caps |= 0x200; // the device dozes between beacons
    ps->sleep_time[2] = 10u * ic->ic_bintval;
    for (UCHAR mode : {0, 1}) {
        SCOPED_TRACE(mode ? "association mode on" : "association mode off");
        UCHAR value[4] = {mode, 0, 0, 0};
        ULONG read = 0, needed = 0;
        ASSERT_EQ(StaCcxSetAssocMode(s.port, value, sizeof value, &read, &needed), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Sta11SetPowerMgmtRequest(s.port, 24), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(wlan_sta_power_get_mode(s.vap), 3u);
        EXPECT_EQ(ic->ic_lintval, mode ? 1 : 10);
        EXPECT_EQ(s.vap->vap_bss->lintval, mode ? 1 : 10);
        ASSERT_EQ(Sta11SetPowerMgmtRequest(s.port, 0), NDIS_STATUS_SUCCESS);
    }
}

} // namespace
