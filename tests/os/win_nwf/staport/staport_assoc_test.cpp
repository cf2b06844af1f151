// Authentication and association through the station port against the
// scripted access point: the statuses the attempt ends with, the requests
// the access point hears, the indications in order and the busy count.
#include "tests/os/win_nwf/staport/staport_fixture.h"

namespace {
using namespace staport_fixture;

struct AttemptRow {
    const char *name;
    USHORT authStatus;
    bool answering;
    USHORT assocStatus; // 0xFFFF: association requests go unanswered
    ULONG status;       // the attempt ends with (in its association completion when one is indicated)
    ULONG connStatus;   // of the connection completion
    size_t auths;       // authentication requests heard
    size_t assocs;      // association requests heard
    size_t starts;      // ASSOCIATION_START indications
    ULONG entryState;   // the entry's association state afterwards
    ULONG minMs;        // virtual time the attempt takes at least
};

class StaPortAttemptTest : public StaPortAirTest, public ::testing::WithParamInterface<AttemptRow> {};

// The refused, silent and accepted exchanges: what ends the attempt and what
// the access point heard on the way. Four authentication requests each get
// the whole 1000 ms; a silent association is asked once more, without a
// second association start.
TEST_P(StaPortAttemptTest, EndsWithItsStatusAfterTheRequestsItNeeds)
{
    const AttemptRow &r = GetParam();
    sim_ap_script_auth(s.ap, r.authStatus);
    sim_ap_script_assoc(s.ap, r.assocStatus, 0);
    sim_ap_set_answering(s.ap, r.answering);
    sim_ap_clear_heard(s.ap);
    const size_t before = dot11_indications().size();
    start_attempt();
    const ULONGLONG t0 = plat_clock_now_us() / 1000;
    // Without an association start the system hears no association
    // completion: only the connection's.
    EXPECT_EQ(completion_status(), r.starts ? r.status : ~0u);
    EXPECT_EQ(connection_status(), r.connStatus);
    EXPECT_GE(plat_clock_now_us() / 1000 - t0, r.minMs);
    EXPECT_EQ(heard_starting(s.ap, "auth seq 1"), r.auths);
    EXPECT_EQ(heard_starting(s.ap, "assoc req"), r.assocs);

    auto ev = dot11_indications();
    ev.erase(ev.begin(), ev.begin() + static_cast<long>(before));
    // The link quality report that follows a connection is not the attempt's.
    std::erase_if(ev, [](const plat_ndis_event &e) { return e.status == kLinkQuality; });
    ASSERT_EQ(ev.size(), 2 * r.starts + 1)
        << "association start and completion (when the association was asked), the connection completion, nothing else";
    EXPECT_EQ(ev.back().status, kConnCompletion);
    if (r.starts) {
        EXPECT_EQ(ev[0].status, kAssocStart);
        EXPECT_EQ(ev[0].buffer.size(), 56u);
        const plat_ndis_event &c = ev[1];
        EXPECT_EQ(c.status, kAssocCompletion);
        // A refused answer is kept for the completion's response body.
        const bool answered = r.assocs && r.assocStatus != 0xFFFF;
        EXPECT_EQ(get32(c.buffer, 32) != 0, answered);
        // The request copy of the last try is there whenever one went out.
        EXPECT_EQ(get32(c.buffer, 24) != 0, r.assocs != 0);
    }

    wlan_scan_entry_lock(entry_);
    EXPECT_EQ(ieee80211_scan_entry_assoc_state(entry_), r.entryState);
    // Only an accepted association starts the entry's settle time (whose end
    // clears the cost a failure added).
    EXPECT_EQ(ieee80211_scan_entry_assoc_time(entry_) != 0, r.status == 0);
    wlan_scan_entry_unlock(entry_);
    EXPECT_EQ(sta()->assocResponseRecorded != 0, r.status == 0);
    EXPECT_EQ(sta()->associationState, r.status == 0 ? STA_ASSOC_ASSOCIATED : STA_ASSOC_NONE);
    EXPECT_EQ(sta()->busyCount, 0);
    EXPECT_TRUE(sim_ap_violations(s.ap).empty());
}

const AttemptRow kAttempts[] = {
    {"accepted", 0, true, 0, 0, 0, 1, 1, 1, 3, 0},
    {"auth_refused_13", 13, true, 0, 0x30000 + 13, 6, 1, 0, 0, 1, 0},
    {"auth_never_answered", 0, false, 0, 2, 6, 4, 0, 0, 1, 4000},
    // The entry of a refused association is not marked associated.
    {"assoc_refused_17", 0, true, 17, 0x30000 + 17, 6, 1, 1, 1, 1, 0},
    {"assoc_never_answered", 0, true, 0xFFFF, 2, 6, 1, 2, 1, 1, 800},
};
INSTANTIATE_TEST_SUITE_P(Scripted, StaPortAttemptTest, ::testing::ValuesIn(kAttempts),
                         [](const ::testing::TestParamInfo<AttemptRow> &i) { return std::string(i.param.name); });

// A deauthentication while the association request is out ends the attempt
// with the reason only when MLME gives the request up.
TEST_F(StaPortAirTest, DeauthenticationWhileAssociatingEndsTheAttemptAtTheRequestsEnd)
{
    sim_ap_script_assoc(s.ap, 0xFFFF, 0);
    start_attempt();
    // The clock held from the authentication on (the join before it needs
    // the clock): the unanswered request's time-out cannot end the attempt
    // before the deauthentication comes.
    auto state = [&] { return sta()->associationState.load(); };
    ASSERT_TRUE(step_until([&] { return state() >= STA_ASSOC_AUTHENTICATING; }));
    plat_clock_set_auto_advance(false);
    const bool sent = step_until([&] { return state() == STA_ASSOC_REQUEST_SENT; });
    if (sent)
        sim_ap_send_deauth(s.ap, s.port->CurrentMacAddress, 7, SIM_AP_PROTECT_NONE);
    plat_clock_set_auto_advance(true);
    ASSERT_TRUE(sent) << "association state " << sta()->associationState;
    const size_t asked = heard_starting(s.ap, "assoc req");
    // The reason is kept until the outstanding request ends, which a
    // deauthentication does not do: MLME's time-out of it does.
    EXPECT_EQ(completion_status(), 0x10000u + 7);
    EXPECT_EQ(sta()->savedDeauthReason, 7);
    EXPECT_LE(heard_starting(s.ap, "assoc req"), asked + 1) << "no new request after the deauthentication";
    EXPECT_EQ(sta()->busyCount, 0);
}

// Once associated: a deauthentication is indicated as a disassociation with
// 0x10000 + reason, the connection stays requested, the entry costs 2 more;
// a disassociation on the home channel sends a deauthentication (reason 1)
// to the access point first, off it none. Then the kicked check, finding
// the station connected but not associated, starts the roam: its roaming
// start follows the disassociation.
struct StaPortEndRow {
    bool deauth;
    bool offHome;
    USHORT reason;
    ULONG indicated;
    size_t deauthsSent;
};
const StaPortEndRow kStaPortEndRows[] = {
    {true, false, 6, 0x10000 + 6, 0},
    {false, false, 8, 0x20000 + 8, 1},
    {false, true, 4, 0x20000 + 4, 0},
};

// Each row on an adapter of its own: the roam a row's kicked check starts
// runs on after the row ends and would meet the next row's association.
class StaPortEndTest : public StaPortAirTest, public testing::WithParamInterface<StaPortEndRow> {};

TEST_P(StaPortEndTest, AccessPointEndingTheAssociationIsIndicatedAndAnsweredOnTheHomeChannel)
{
    const StaPortEndRow &r = GetParam();
    {
        SCOPED_TRACE(testing::Message() << (r.deauth ? "deauthentication" : "disassociation")
                                        << (r.offHome ? " off the home channel" : ""));
        sim_ap_script_assoc(s.ap, 0, 0);
        start_attempt();
        ASSERT_EQ(completion_status(), 0u);
        ASSERT_EQ(sta()->associationState, STA_ASSOC_ASSOCIATED);
        // No scan takes the radio away meanwhile: it starts only on a timer.
        ASSERT_TRUE(step_until([&] { return !wlan_scan_in_progress(s.vap) && wlan_scan_in_home_channel(s.vap); }));
        sim_ap_clear_heard(s.ap);
        NdisAcquireSpinLock(&sta()->connectionLock);
        sta()->Scan.ScanFlags &= ~(STA_SCAN_CHECK_DUE | STA_SCAN_QUICK_RECHECK);
        NdisReleaseSpinLock(&sta()->connectionLock);
        wlan_scan_entry_lock(entry_);
        const ULONG cost = ieee80211_scan_entry_assoc_cost(entry_);
        wlan_scan_entry_unlock(entry_);
        const size_t before = dot11_indications().size();
        // The device's flag for "not on the home channel".
        if (r.offHome)
            s.port->Ic->ic_flags |= 0x10000;
        if (r.deauth)
            sim_ap_send_deauth(s.ap, s.port->CurrentMacAddress, r.reason, SIM_AP_PROTECT_NONE);
        else
            sim_ap_send_disassoc(s.ap, s.port->CurrentMacAddress, r.reason, SIM_AP_PROTECT_NONE);
        auto index_of = [&](NDIS_STATUS status) {
            const std::vector<plat_ndis_event> ev = dot11_indications();
            for (size_t i = before; i < ev.size(); ++i)
                if (ev[i].status == status)
                    return i;
            return ~size_t{0};
        };
        ASSERT_TRUE(step_until([&] { return index_of(kDisassociation) != ~size_t{0}; }))
            << "no disassociation indicated; association state " << sta()->associationState;
        // Time stands still while the port's own handling is read, so that
        // the check it kicks does not move on meanwhile.
        plat_clock_set_auto_advance(false);
        ASSERT_TRUE(step_until([&] { return InterlockedCompareExchange(&sta()->busyCount, 0, 0) == 0; }));
        s.port->Ic->ic_flags &= ~0x10000u;
        const size_t at = index_of(kDisassociation);
        const plat_ndis_event e = dot11_indications()[at];
        EXPECT_EQ(get32(e.buffer, 12), r.indicated);
        EXPECT_EQ(0, std::memcmp(e.buffer.data() + 4, ieee80211_scan_entry_macaddr(entry_), 6));
        EXPECT_EQ(sta()->connectionState, STA_CONN_CONNECTED) << "the check reconnects or roams";
        EXPECT_EQ(sta()->associationState, STA_ASSOC_NONE);
        EXPECT_EQ(sta()->currentBssEntry, nullptr);
        // The kick's mark, or the check it kicked has taken it and scans.
        EXPECT_NE(sta()->Scan.ScanFlags & (STA_SCAN_CHECK_DUE | STA_SCAN_CHECK_WANTED), 0u) << "the check was kicked";
        wlan_scan_entry_lock(entry_);
        EXPECT_EQ(ieee80211_scan_entry_assoc_cost(entry_), cost + 2);
        wlan_scan_entry_unlock(entry_);

        // The kicked check runs and starts the roam after the disassociation.
        plat_clock_set_auto_advance(true);
        ASSERT_TRUE(step_until([&] { return index_of(kRoamingStart) != ~size_t{0}; })) << "the check did not roam";
        const size_t roam = index_of(kRoamingStart);
        EXPECT_GT(roam, at);
        EXPECT_EQ(get32(dot11_indications()[roam].buffer, 48), 12u) << "association lost";
        // What the port sent reaches the access point once the clock moves.
        ASSERT_TRUE(step_until([&] { return heard_starting(s.ap, "deauth") >= r.deauthsSent; }));
        EXPECT_EQ(heard_starting(s.ap, "deauth reason 1"), r.deauthsSent);
        EXPECT_EQ(heard_starting(s.ap, "deauth"), r.deauthsSent);

        // The port ends as the operating system leaves it.
        EXPECT_EQ(Sta11Disconnect(s.port), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(step_until([&] { return InterlockedCompareExchange(&sta()->busyCount, 0, 0) == 0; }));
        EXPECT_EQ(sta()->connectionState, STA_CONN_NONE);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StaPortEndTest, testing::ValuesIn(kStaPortEndRows),
                         [](const testing::TestParamInfo<StaPortEndRow> &i) {
                             return std::string(i.param.deauth ? "Deauthentication" : "Disassociation") +
                                    (i.param.offHome ? "OffTheHomeChannel" : "");
                         });

} // namespace
