// The station vap joins the scripted access point through MLME, end to end
// on the simulated adapter and air: every request answered through the
// port's MLME handler table, the frames as the access point decoded them.
#include "join_fixture.h"
#include "sim/sim_target_chan.h"

namespace {

// The MLME slots called so far, in order.
// A channel switch and the beacons change these on the driver's threads.
const ieee80211_channel *join_e2e_bss_chan(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_bsschan, __ATOMIC_ACQUIRE);
}
ULONGLONG join_e2e_last_beacon(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_last_beacon, __ATOMIC_RELAXED);
}

std::vector<int> join_e2e_mlme_slots(join_record &rec)
{
    std::vector<int> out;
    for (const join_call &c : rec.take_all())
        if (!c.misc)
            out.push_back(c.slot);
    return out;
}

bool join_e2e_heard(const std::vector<std::string> &lines, const std::string &start)
{
    for (const std::string &l : lines)
        if (l.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

TEST_F(JoinTest, OpenJoinAuthenticatesAssociatesRunsAndPassesData)
{
    ASSERT_TRUE(join());
    EXPECT_EQ(rec.last(false, JOIN_SLOT_JOIN).status, 0);
    EXPECT_FALSE(running()) << "RUN before the association";
    ASSERT_TRUE(authenticate());
    EXPECT_EQ(rec.last(false, JOIN_SLOT_AUTH).status, 0);
    ASSERT_TRUE(associate());
    const join_call assoc = rec.last(false, JOIN_SLOT_ASSOC);
    EXPECT_EQ(assoc.status, 0);
    EXPECT_EQ(assoc.aid, 1) << "the access point sends its AID with the top two bits set";
    EXPECT_TRUE(assoc.frame) << "the response frame comes with the completion";
    EXPECT_TRUE(rec.last(false, JOIN_SLOT_ASSOC_REQ).frame) << "slot 3 carries the request about to be sent";
    // One call each, in the order of the road: join, auth, request, association.
    EXPECT_EQ(join_e2e_mlme_slots(rec), (std::vector<int>{0, 2, 3, 4})) << rec.summary();
    EXPECT_TRUE(running());
    EXPECT_EQ(s.vap->vap_bss->associd & 0x3FFF, 1);
    EXPECT_EQ(sim_ap_associated(s.ap), 1);

    const std::vector<std::string> lines = sim_ap_heard(s.ap);
    EXPECT_TRUE(join_e2e_heard(lines, "probe req")) << heard();
    EXPECT_TRUE(join_e2e_heard(lines, "auth seq 1 alg 0")) << heard();
    EXPECT_TRUE(join_e2e_heard(lines, "assoc req")) << heard();
    // The access point beacons WMM: the request asks for it, before the node has QoS.
    bool wmm = false;
    for (const std::string &l : lines)
        wmm = wmm || (l.compare(0, 9, "assoc req") == 0 && l.find(" wmm") != std::string::npos);
    EXPECT_TRUE(wmm) << heard();

    port_connected();
    EXPECT_TRUE(round_trips(20)) << "data did not flow after the join";
    EXPECT_EQ(s.completed_failed, 0u);

    // Beacons every 100 TU keep the link monitor quiet: past three of its
    // periods (2048 ms each) nothing was missed and no probe was sent.
    const ULONG probes = sim_ap_get_stats(s.ap).mgmt_heard[4];
    ASSERT_TRUE(wait_beacons(70));
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_MISSED), 0u);
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_LOST), 0u);
    EXPECT_EQ(sim_ap_get_stats(s.ap).mgmt_heard[4], probes) << heard();
}

// The access point's answers to successive association requests, each
// reported through slot 4; only an accepted one puts the vap in RUN.
TEST_F(JoinTest, AssociationRefusedThenAccepted)
{
    ASSERT_TRUE(join());
    ASSERT_TRUE(authenticate());
    struct row {
        USHORT status;
        ULONG comeback_tu;
        ULONG comeback_seen; // wlan_mlme_get_assoc_comeback_time after it
        bool run;
    };
    const row rows[] = {
        {17, 0, 0, false},      // AP unable to handle another station
        {30, 1000, 1000, false}, // refused for now, come back in 1000 TU
        {0, 0, 1000, true},     // accepted
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        sim_ap_script_assoc(s.ap, r.status, r.comeback_tu);
        ASSERT_TRUE(associate());
        const join_call c = rec.last(false, JOIN_SLOT_ASSOC);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(wlan_mlme_get_assoc_comeback_time(s.vap), r.comeback_seen);
        EXPECT_EQ(running(), r.run);
    }
    EXPECT_EQ(rec.last(false, JOIN_SLOT_ASSOC).aid, 1);
    EXPECT_EQ(sim_ap_get_stats(s.ap).assoc_responses, 3u);
    port_connected();
    EXPECT_TRUE(round_trips(5));
}

// The link monitor on the platform clock: once the access point neither
// beacons nor answers, the ladder up to the vap's beacon-miss maximum (the
// device's configured limit, at most 3): a probe request on each period
// below it, the missed-beacon slot, then the loss.
struct join_loss_row {
    const char *name;
    ULONG maximum;
    ULONG probes;  // probe requests the silent access point hears
    size_t missed; // misc slot 7 calls before the loss
};
class JoinLinkLossTest : public JoinTest, public ::testing::WithParamInterface<join_loss_row> {};

TEST_P(JoinLinkLossTest, LossReportedAfterTheAccessPointGoesSilent)
{
    const join_loss_row &r = GetParam();
    ASSERT_TRUE(connect());
    s.vap->vap_param4b = r.maximum;
    const ULONG probes = sim_ap_get_stats(s.ap).mgmt_heard[4];
    sim_ap_set_answering(s.ap, false);
    sim_ap_set_silent(s.ap, true);
    ASSERT_TRUE(wait_misc(JOIN_MISC_BEACON_LOST)) << rec.summary();
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_MISSED), r.missed);
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_LOST), 1u);
    EXPECT_EQ(sim_ap_get_stats(s.ap).mgmt_heard[4] - probes, r.probes) << heard();
    // Missed before lost.
    int missed_at = -1, lost_at = -1, i = 0;
    for (const join_call &c : rec.take_all()) {
        if (c.misc && c.slot == JOIN_MISC_BEACON_MISSED)
            missed_at = i;
        if (c.misc && c.slot == JOIN_MISC_BEACON_LOST)
            lost_at = i;
        ++i;
    }
    EXPECT_LT(missed_at, lost_at);
    EXPECT_EQ(s.vap->vap_bmiss_count, 0u) << "the count starts again after the loss";
}

INSTANTIATE_TEST_SUITE_P(Limits, JoinLinkLossTest,
                         ::testing::Values(join_loss_row{"maximum_3", 3, 2, 1}, join_loss_row{"maximum_0", 0, 0, 0}),
                         [](const ::testing::TestParamInfo<join_loss_row> &i) { return std::string(i.param.name); });

// The access point announces a channel switch in its beacons and moves:
// the station's radio follows and its beacons keep coming on the new channel.
class JoinCsaTest : public JoinTest {
    void configure() override { s.apcfg.capability |= 0x0100; } // spectrum management
};

TEST_F(JoinCsaTest, ChannelSwitchFollowed)
{
    ASSERT_TRUE(connect());
    ieee80211com *ic = s.vap->vap_ic;
    sim_ap_csa csa;
    csa.new_channel = 6;
    csa.count = 3;
    sim_ap_announce_switch(s.ap, csa);
    ASSERT_TRUE(wait_for([&] {
        const ieee80211_channel *chan = join_e2e_bss_chan(s.vap);
        return sim_ap_get_stats(s.ap).channel_switches == 1 && chan && chan->chan_ieee == 6;
    })) << "the station did not follow; calls: " << rec.summary();
    EXPECT_EQ(sim_ap_channel(s.ap), 6);
    EXPECT_EQ(ic->ic_curchan, s.vap->vap_bsschan);
    EXPECT_EQ(sim_chip_channel(s.chip), sim_ap_freq(6, false)) << "the radio is tuned to the new channel";
    // Beacons heard on the new channel: the last-beacon time moves on.
    const ULONGLONG switched = join_e2e_last_beacon(s.vap);
    ASSERT_TRUE(wait_beacons(3));
    ASSERT_TRUE(wait_for([&] { return join_e2e_last_beacon(s.vap) > switched; }));
    EXPECT_EQ(rec.count(false, JOIN_SLOT_DISASSOC_RECV), 0u) << "a switch that succeeds is no link loss";
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_LOST), 0u);
    EXPECT_TRUE(round_trips(5)) << "data did not flow on the new channel";
}

// Deauthentication and disassociation from the access point, and the
// station's own deauthentication.
struct join_leave_row {
    const char *name;
    bool deauth;     // else disassociation
    bool broadcast;
    USHORT reason;
    int slot;        // reported through
};
class JoinLeaveTest : public JoinTest, public ::testing::WithParamInterface<join_leave_row> {};

TEST_P(JoinLeaveTest, PeerLeaveReported)
{
    const join_leave_row &r = GetParam();
    ASSERT_TRUE(connect());
    const UCHAR *sta = r.broadcast ? nullptr : s.vap->vap_myaddr;
    if (r.deauth)
        sim_ap_send_deauth(s.ap, sta, r.reason);
    else
        sim_ap_send_disassoc(s.ap, sta, r.reason);
    ASSERT_TRUE(wait_mlme(r.slot)) << rec.summary();
    const join_call c = rec.last(false, r.slot);
    EXPECT_EQ(c.reason, r.reason);
    EXPECT_EQ(0, std::memcmp(c.mac, s.apcfg.bssid, 6));
    EXPECT_EQ(rec.count(false, r.slot), 1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, JoinLeaveTest,
                         ::testing::Values(join_leave_row{"unicast_deauth", true, false, 7, JOIN_SLOT_DEAUTH_RECV},
                                           join_leave_row{"broadcast_deauth", true, true, 3, JOIN_SLOT_DEAUTH_RECV},
                                           join_leave_row{"unicast_disassoc", false, false, 8,
                                                          JOIN_SLOT_DISASSOC_RECV}),
                         [](const ::testing::TestParamInfo<join_leave_row> &i) { return std::string(i.param.name); });

TEST_F(JoinTest, StationDeauthenticationSentAndReported)
{
    ASSERT_TRUE(connect());
    ASSERT_EQ(wlan_mlme_deauth_request(s.vap, s.apcfg.bssid, 3), 0);
    ASSERT_TRUE(wait_mlme(JOIN_SLOT_DEAUTH_SENT));
    EXPECT_EQ(0, std::memcmp(rec.last(false, JOIN_SLOT_DEAUTH_SENT).mac, s.apcfg.bssid, 6));
    ASSERT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).deauth_heard == 1; })) << heard();
    EXPECT_EQ(sim_ap_get_stats(s.ap).reason_heard, 3);
    // An address without a node is refused and reports nothing.
    const UCHAR stranger[6] = {0x02, 0, 0, 0x12, 0x34, 0x56};
    EXPECT_EQ(static_cast<ULONG>(wlan_mlme_deauth_request(s.vap, stranger, 3)), 0xC000009Au);
    EXPECT_EQ(rec.count(false, JOIN_SLOT_DEAUTH_SENT), 1u);
}

} // namespace
