// The operating system's Wi-Fi Direct session as a peer sees it, end to
// end: a group we own is named in our GO Negotiation Confirmation and
// started on the channel that Confirmation announced; our group owner
// answers a P2P client's probe with the group's P2P element.
#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/nwifi_session_wfd.h"
#include "sim/sim_p2p.h"
#include "sim/sim_p2p_client.h"
#include "sim/sim_p2p_peer.h"
#include "sim/sim_sta.h"
#include "support/fuzz_wfd.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/job_steps.h"

namespace wfd_session {
namespace {

const std::array<uint8_t, 6> kMember = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x07};
const std::array<uint8_t, 6> kMemberInterface = {0x02, 0x00, 0x00, 0x5A, 0x51, 0x07};

// The adapter up through the OS's native session with the road's access
// point silent, the OS's Wi-Fi Direct session beside it and its device port
// created.
class WfdSessionTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_TRUE(env.wfd_up()) << "the adapter did not come up";
        nwifi_wfd_open(&w, &env.s.os);
        ASSERT_EQ(nwifi_wfd_create_device(&w, 6), NDIS_STATUS_SUCCESS) << last_error();
    }

    void TearDown() override
    {
        if (st) {
            for (const std::string &v : sim_sta_violations(st))
                ADD_FAILURE() << "station: " << v;
            sim_sta_destroy(st);
        }
        if (member) {
            for (const std::string &v : sim_p2p_peer_violations(member))
                ADD_FAILURE() << "device: " << v;
            sim_p2p_peer_destroy(member);
        }
        env.tear_down();
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        PlatformTest::TearDown();
    }

    // A group-owner port, its address our intended interface.
    void create_go()
    {
        ASSERT_EQ(nwifi_wfd_create_mac(&w, nwifi::DOT11_WFD_GO_ROLE, nwifi::DOT11_WFD_GO_ROLE, &go, go_mac),
                  NDIS_STATUS_SUCCESS)
            << last_error();
        std::memcpy(w.own_interface.data(), go_mac, 6);
    }

    fuzz_wfd_env env;
    nwifi_wfd &w = env.w;
    sim_air *air() { return env.s.road.air; }
    const char *last_error() { return env.s.os.last_error.c_str(); }
    sim_p2p_peer *member = nullptr;
    sim_sta *st = nullptr;
    NDIS_PORT_NUMBER go = 0;
    UCHAR go_mac[6] = {};
};

// The device that will be our client prefers channel 13 in its Response, a
// channel our list does not hold: our Confirmation picks another one, and
// that is where the group goes. The Confirmation names the group.
TEST_F(WfdSessionTest, TheGroupWeOwnIsNamedInItsConfirmationAndStartsOnItsChannel)
{
    sim_p2p_peer_config c;
    c.addr = kMember;
    c.intended = kMemberInterface;
    c.go_intent = 1 << 1;
    c.name = "sim-p2p-client";
    c.chans = {{81, {1, 6, 11, 13}}};
    c.neg_pref_chan = 13;
    member = sim_p2p_peer_create(air(), c);
    create_go();

    nwifi_wfd_negotiation neg;
    ASSERT_EQ(nwifi_wfd_go_negotiate(&w, kMember.data(), &neg), NDIS_STATUS_SUCCESS) << last_error();
    ASSERT_FALSE(neg.peer_is_owner);
    const sim_p2p_heard *conf = nullptr;
    const std::vector<sim_p2p_heard> heard = sim_p2p_peer_heard(member);
    for (const sim_p2p_heard &h : heard)
        if (!h.gas && h.msg.subtype == SIM_P2P_GO_NEG_CONF)
            conf = &h;
    ASSERT_NE(conf, nullptr) << "the device heard no Confirmation";
    const sim_p2p_attr *id = conf->msg.get(SIM_P2P_GROUP_ID);
    ASSERT_NE(id, nullptr) << "our Confirmation does not name the group we own";
    std::vector<uint8_t> expected(w.device_address.begin(), w.device_address.end());
    expected.insert(expected.end(), w.own_ssid.begin(), w.own_ssid.end());
    EXPECT_EQ(id->body, expected);
    const sim_p2p_attr *oc = conf->msg.get(SIM_P2P_OPERATING_CHANNEL);
    ASSERT_TRUE(oc && oc->body.size() == 5) << "our Confirmation announces no operating channel";
    const UCHAR announced = oc->body[4];
    EXPECT_NE(announced, 13) << "a channel our list does not hold";
    EXPECT_EQ(neg.op_class, oc->body[3]);
    EXPECT_EQ(neg.op_channel, announced) << "the session reads another channel than the Confirmation's";

    UCHAR operating = 0;
    ASSERT_EQ(nwifi_wfd_start_go(&w, go, w.own_ssid, neg.op_class, neg.op_channel, &operating), NDIS_STATUS_SUCCESS)
        << last_error();
    EXPECT_EQ(operating, announced) << "the group went elsewhere than our Confirmation said";
}

// A P2P client's probe for our group (a P2P element in it) is answered with
// the group's P2P element: the group owner's capability and our device's
// info as the OS gave the device, and the group's clients.
TEST_F(WfdSessionTest, OurGroupOwnerAnswersAP2pProbeWithTheGroupsElement)
{
    create_go();
    UCHAR operating = 0;
    ASSERT_EQ(nwifi_wfd_start_go(&w, go, w.own_ssid, 81, 6, &operating), NDIS_STATUS_SUCCESS) << last_error();
    sim_sta_config c;
    std::memcpy(c.mac, kMemberInterface.data(), 6);
    std::memcpy(c.bssid, go_mac, 6);
    c.ssid = w.own_ssid;
    c.freq = static_cast<USHORT>(2407 + 5 * operating);
    c.ht = false;
    sim_bytes probe;
    sim_p2p_put_attr(&probe, SIM_P2P_CAPABILITY, {0x25, 0x00});
    c.probe_ies = sim_p2p_elements(probe, 251, false);
    st = sim_sta_create(air(), c);
    sim_sta_probe(st, true);
    ASSERT_TRUE(wyn_job_wait([&] { return sim_sta_get_stats(st).probe_responses > 0; })) << "no probe response";

    const std::vector<UCHAR> ies = sim_sta_get_stats(st).probe_ies;
    const std::vector<sim_p2p_attr> a = sim_p2p_attrs_of(ies.data(), ies.size());
    const sim_p2p_attr *cap = sim_p2p_find(a, SIM_P2P_CAPABILITY);
    ASSERT_NE(cap, nullptr) << "the probe response carries no P2P element";
    EXPECT_EQ(cap->body[0], 0x21) << "the device capability the OS gave";
    EXPECT_EQ(cap->body[1], 0x41) << "group owner and group formation";
    const sim_p2p_attr *info = sim_p2p_find(a, SIM_P2P_DEVICE_INFO);
    ASSERT_NE(info, nullptr);
    sim_p2p_dev_info dev;
    std::string why;
    ASSERT_TRUE(sim_p2p_dev_info_decode(info->body, &dev, &why)) << why;
    EXPECT_EQ(dev.addr, w.device_address);
    EXPECT_EQ(dev.name, w.name);
    EXPECT_EQ(dev.config_methods, 0x0188);
    EXPECT_NE(sim_p2p_find(a, SIM_P2P_GROUP_INFO), nullptr);
}

// The group owner's firmware beacons on the air, each frame on the air kept.
class WfdSessionBeaconTest : public WfdSessionTest {
protected:
    WfdSessionBeaconTest() { env.s.road.fw_beacons = true; }
    void SetUp() override
    {
        WfdSessionTest::SetUp();
        if (!HasFatalFailure())
            sim_air_set_logging(air(), true);
    }
    void TearDown() override
    {
        if (client) {
            for (const std::string &v : sim_p2p_client_violations(client))
                ADD_FAILURE() << "P2P client: " << v;
            sim_p2p_client_destroy(client);
        }
        WfdSessionTest::TearDown();
    }
    sim_p2p_client *client = nullptr;
};

// The OS sets our group owner's power save (a port that is not a group
// owner refuses it): its beacons and probe answers announce OppPS, the
// CTWindow and the absence. With no client asleep or awake, the owner is
// there only for the CTWindow after each beacon: it answers a client's
// probes then, and never inside an absence; the client, which follows the
// announced absences, keeps its probes from them.
TEST_F(WfdSessionBeaconTest, OurGroupOwnerKeepsThePowerSaveTheOsSetsAndItsClientFollowsIt)
{
    nwifi_wfd_go_power_save ps;
    ps.ctwindow_tu = 10;
    ps.oppps = true;
    ps.absences.push_back({255, 30, 40});
    nwifi_wfd_go_power_save_status got;
    EXPECT_FALSE(nwifi_wfd_set_go_power_save(&w, w.device, ps, &got));
    EXPECT_EQ(got.ctwindow, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(got.oppps, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(got.absences, NDIS_STATUS_INVALID_DATA);

    create_go();
    UCHAR operating = 0;
    ASSERT_EQ(nwifi_wfd_start_go(&w, go, w.own_ssid, 81, 6, &operating), NDIS_STATUS_SUCCESS) << last_error();
    ASSERT_TRUE(nwifi_wfd_set_go_power_save(&w, go, ps, &got))
        << std::hex << got.ctwindow << " " << got.oppps << " " << got.absences;

    sim_p2p_client_config c;
    std::memcpy(c.mac, kMemberInterface.data(), 6);
    std::memcpy(c.go, go_mac, 6);
    c.ssid = w.own_ssid;
    c.freq = static_cast<USHORT>(2407 + 5 * operating);
    client = sim_p2p_client_create(air(), c);
    ASSERT_TRUE(wyn_job_wait([&] { return sim_p2p_client_get_stats(client).beacons_noa > 0; }))
        << "no beacon announced the absences";
    const size_t mark = sim_air_frames(air()).size();
    sim_sta *st = sim_p2p_client_station(client);
    constexpr ULONG kProbes = 24;
    for (ULONG i = 0; i < kProbes; ++i) {
        sim_sta_probe(st, true);
        plat_ndis_wait_until([] { return false; }, 30);
    }
    ASSERT_TRUE(wyn_job_wait([&] { return sim_p2p_client_get_stats(client).probe_responses >= kProbes; }))
        << "probes unanswered: " << sim_p2p_client_get_stats(client).probe_responses << " of " << kProbes;

    for (const sim_p2p_client_noa &n : {sim_p2p_client_beacon_noa(client), sim_p2p_client_probe_noa(client)}) {
        EXPECT_TRUE(n.present);
        EXPECT_TRUE(n.oppps);
        EXPECT_EQ(n.ctwindow, 10);
        ASSERT_EQ(n.descs.size(), 1u);
        EXPECT_EQ(n.descs[0].count, 255);
        EXPECT_EQ(n.descs[0].duration, 30000u);
        EXPECT_EQ(n.descs[0].interval, 102400u);
    }
    // On the owner's TSF (its beacons' timestamps against the medium's
    // time): its probe answers begin inside a CTWindow, the client's probes
    // never inside an absence.
    const sim_p2p_noa_desc d = sim_p2p_client_beacon_noa(client).descs[0];
    const std::vector<sim_air_frame> all = sim_air_frames(air());
    LONGLONG ahead = 0;
    for (const sim_air_frame &f : all)
        if (f.bytes.size() >= 36 && f.bytes[0] == 0x80 && std::memcmp(&f.bytes[16], go_mac, 6) == 0) {
            ULONGLONG stamp = 0;
            for (int i = 7; i >= 0; --i)
                stamp = stamp << 8 | f.bytes[24 + static_cast<size_t>(i)];
            ahead = static_cast<LONGLONG>(stamp - f.tsf);
        }
    ULONG answers = 0, probes = 0;
    for (size_t i = mark; i < all.size(); ++i) {
        const std::vector<UCHAR> &b = all[i].bytes;
        if (b.size() < 24)
            continue;
        const ULONGLONG t = all[i].tsf + static_cast<ULONGLONG>(ahead);
        const ULONG since = static_cast<ULONG>(t) - d.start;
        if (b[0] == 0x50 && std::memcmp(&b[10], go_mac, 6) == 0) {
            ++answers;
            EXPECT_LT(t % d.interval, 10u * 1024) << "a probe answer " << t % d.interval << " us after a TBTT, at " << t << " frame " << i - mark;
        }
        if (b[0] == 0x40 && std::memcmp(&b[10], kMemberInterface.data(), 6) == 0) {
            ++probes;
            EXPECT_FALSE(static_cast<LONG>(since) >= 0 && since % d.interval < d.duration)
                << "a probe " << since % d.interval << " us into an absence";
        }
    }
    EXPECT_EQ(probes, kProbes);
    EXPECT_GE(answers, kProbes);
    EXPECT_GT(sim_p2p_client_get_stats(client).held, 0u) << "no probe met an absence";
}

} // namespace
} // namespace wfd_session
