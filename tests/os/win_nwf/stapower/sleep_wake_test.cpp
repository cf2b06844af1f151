// The station's share of the device going to sleep and waking: with wake
// on WLAN the association is kept (the access point told that the station
// dozes), without it the association is left and held for the reconnect;
// a link lost while asleep is left at the wake-up, reason 7.
#include "os/win_nwf/stapower/stapower_fixture.h"

namespace {

using staport_fixture::heard_starting;

struct sleep_row {
    const char *what;
    bool wow;        // the lower MAC has wake on WLAN
    bool giveFlag;   // the caller asks whether the link is kept
    ULONG wakeStatus; // the lower MAC's wake status at the wake-up
    BOOLEAN armed;
    std::vector<ULONG> atSleep; // disassociations indicated by the sleep
    std::vector<ULONG> atWake;  // ... and by the wake-up
    bool associatedAfter; // still associated right after the wake-up
};

TEST_F(StaPowerTest, SleepAndWakeKeepOrLeaveTheAssociation)
{
    const sleep_row rows[] = {
        {"without wake on WLAN", false, true, 0, FALSE, {7}, {}, false},
        {"wake on WLAN but nobody asks to keep the link", true, false, 0, FALSE, {7}, {}, false},
        {"wake on WLAN, woken by a pattern", true, true, 1, TRUE, {}, {}, true},
        // The access point's beacons were missed while asleep: the
        // association is left at the wake-up as at a sleep without wake on
        // WLAN, reason 7.
        {"wake on WLAN, link lost while asleep", true, true, 8, TRUE, {}, {7}, false},
        {"wake on WLAN, link lost (status 32)", true, true, 32, TRUE, {}, {7}, false},
    };
    // The chip offloads the connection's keys: the lower MAC has its
    // offload block, as an attach on such a chip leaves it.
    if (!sc->sc_wow_offload) {
        sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, WYN_WOW_OFFLOAD_LEN, 16));
        ASSERT_NE(sc->sc_wow_offload, nullptr);
        std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
    }
    for (const sleep_row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.wow) {
            wow_on();
            sc->sc_flags2 |= WYN_F2_WOW_OFFLOAD;
        }
        else
            sc->sc_flags2 &= ~(WOW_FLAGS | WYN_F2_WOW_OFFLOAD);
        connect();
        if (HasFatalFailure())
            return;
        BOOLEAN armed = 2;
        ASSERT_EQ(Sta11PowerSleep(s.adapter, s.port, r.giveFlag ? &armed : nullptr), NDIS_STATUS_SUCCESS);
        if (r.giveFlag) {
            EXPECT_EQ(armed, r.armed);
        }
        EXPECT_EQ(disassociations(), r.atSleep);
        EXPECT_EQ(sta()->connectionState, STA_CONN_CONNECTED) << "the connection stays requested";
        EXPECT_EQ(sta()->busyCount, 0);
        EXPECT_EQ(sta()->assocResponseRecorded, 0);
        if (r.armed) {
            EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
            // The connection went down to the lower MAC's offload record
            // (its bytes 52 and 60 hold the first four bytes of the
            // station's and the access point's addresses).
            EXPECT_EQ(std::memcmp(sc->sc_wow_offload + 52, s.vap->vap_myaddr, 4), 0);
            EXPECT_EQ(std::memcmp(sc->sc_wow_offload + 60, s.apcfg.bssid, 4), 0);
            std::memset(sc->sc_wow_offload + 48, 0, 68);
            EXPECT_TRUE(step_until([&] { return nulls_heard(1) > 0; })) << "the access point was not told of the doze";
            EXPECT_EQ(heard_starting(s.ap, "disassoc"), 0u);
        } else {
            EXPECT_EQ(sta()->associationState, STA_ASSOC_NONE);
            EXPECT_TRUE(StaIsLastConnectionHeld(s.port)) << "the access point to come back to";
            EXPECT_TRUE(step_until([&] { return heard_starting(s.ap, "deauth reason 3") > 0; }));
            EXPECT_EQ(heard_starting(s.ap, "disassoc reason 8"), 1u);
        }
        // A beacon heard while associated lets the offload indicate again:
        // none may land between the wake-up and the check of what it left.
        ASSERT_TRUE(wyn_road_quiet(&s));
        // The lower MAC's wake status as the wake-up sequence left it.
        sc->sc_wow->reason = r.wakeStatus;
        ASSERT_EQ(Sta11PowerWakeup(s.port), NDIS_STATUS_SUCCESS);
        std::vector<ULONG> all = r.atSleep;
        all.insert(all.end(), r.atWake.begin(), r.atWake.end());
        EXPECT_EQ(disassociations(), all);
        // A lost link is reconnected by the check, which may already run.
        if (r.associatedAfter) {
            EXPECT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
        }
        EXPECT_EQ(sta()->nloIndicationAllowed, 0);
        wyn_road_beacons(&s, true);
        sc->sc_wow->reason = 0;
        // Back to a clean slate for the next row.
        ASSERT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(step_until([&] { return sta()->busyCount == 0 && sta()->connectionState == STA_CONN_NONE; }));
        StaClearLastConnectionContext(s.port);
        Port11StopVapBss(s.port, 8, TRUE);
    }
}

// A sleep while not associated leaves nothing to keep: no frame, no
// indication, no last connection, and no wake armed.
TEST_F(StaPowerTest, SleepWhileNotConnectedArmsNothing)
{
    wow_on();
    const size_t before = staport_fixture::dot11_indications().size();
    BOOLEAN armed = 2;
    ASSERT_EQ(Sta11PowerSleep(s.adapter, s.port, &armed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(armed, FALSE);
    EXPECT_EQ(staport_fixture::dot11_indications().size(), before);
    EXPECT_FALSE(StaIsLastConnectionHeld(s.port));
    sta()->Settings.hiddenNetwork = 1;
    ASSERT_EQ(Sta11PowerSleep(s.adapter, s.port, &armed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta()->Scan.DirectedCheckScan, 1) << "a hidden network is looked for by name";
    sta()->Settings.hiddenNetwork = 0;
    // An offload list that asks for a scan at resume gets it armed.
    sta()->Nlo.nloFlags = 4;
    ASSERT_EQ(Sta11PowerWakeup(s.port), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(staport_fixture::dot11_indications().size(), before);
    EXPECT_EQ(sta()->Nlo.nloWoke, 1);
    EXPECT_EQ(sta()->Nlo.nloResumeScan, 1);
    EXPECT_EQ(sta()->nloIndicationAllowed, 0);
    sta()->Nlo.nloFlags = 0;
    sta()->Nlo.nloWoke = sta()->Nlo.nloResumeScan = 0;
}

} // namespace
