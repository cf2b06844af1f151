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

} // namespace
} // namespace wfd_session
