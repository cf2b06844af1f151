// Two PALs back to back: a physical link secured by the 4-way handshake,
// ACL data both ways, and every way the link ends.
#include <cstring>
#include "umac/pal/pal.h"
#include "pal_fixture.h"

namespace {

using events = std::vector<std::vector<UCHAR>>;

class PalSessionTest : public PalTest {};

TEST_F(PalSessionTest, BringUpSecuresBothSidesWithEqualKeys)
{
    pal_harness &h = started();
    h.bring_up(1, pal_harness::key32(0x40), pal_harness::key32(0x40));

    // Initiator: Command Status, Command Completes, Channel Selected, then
    // Physical Link Complete 0; the responder is not told of the channel.
    const auto &a = h.side[0].events;
    ASSERT_GE(a.size(), 5u) << events_text(h.side[0]);
    EXPECT_EQ(a[0], H("0F 04 00 01 35 04"));
    EXPECT_EQ(a[1][0], HCI_EV_CMD_COMPLETE);
    EXPECT_EQ(a[2], H("0E 05 01 0B 14 00 01"));
    EXPECT_EQ(a[3], H("41 01 01"));
    EXPECT_EQ(a.back(), H("40 02 00 01"));
    EXPECT_EQ(h.side[1].events.front(), H("0F 04 00 01 36 04"));
    EXPECT_EQ(h.side[1].events.back(), H("40 02 00 01"));
    EXPECT_TRUE(h.side[1].events_of(HCI_EV_CHANNEL_SELECTED).empty());

    pal_phy_link *la = pal_phy_link_find(h.ctx(0), 1), *lb = pal_phy_link_find(h.ctx(1), 1);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(la->super_state, PAL_SS_CONNECTED);
    EXPECT_EQ(lb->super_state, PAL_SS_CONNECTED);
    EXPECT_EQ(0, std::memcmp(la->tk, lb->tk, 32));
    EXPECT_EQ(0, std::memcmp(la->kck, lb->kck, 16));
    EXPECT_EQ(0, std::memcmp(la->kek, lb->kek, 16));
    ASSERT_EQ(h.side[0].installed_tk.size(), 1u);
    EXPECT_EQ(h.side[0].installed_tk, h.side[1].installed_tk);
    // Both started their AMP network on the same channel.
    ASSERT_EQ(h.side[0].started_channels.size(), 1u);
    EXPECT_EQ(h.side[0].started_channels, h.side[1].started_channels);
    EXPECT_EQ(h.side[0].started_channels[0], la->sel_channel);

    // The four messages, once each, with their lengths on the air.
    const auto m1 = h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M1);
    const auto m2 = h.frames_from(1, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M2);
    const auto m3 = h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M3);
    const auto m4 = h.frames_from(1, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M4);
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    ASSERT_EQ(m3.size(), 1u);
    ASSERT_EQ(m4.size(), 1u);
    EXPECT_EQ(m1[0].bytes.size(), 38u + PAL_M1_LEN);
    EXPECT_EQ(m2[0].bytes.size(), 38u + PAL_M2_LEN);
    EXPECT_EQ(m3[0].bytes.size(), 38u + PAL_M3_LEN);
    EXPECT_EQ(m4[0].bytes.size(), 38u + PAL_M4_LEN);
    for (const auto *f : {&m1[0], &m2[0], &m3[0], &m4[0]})
        EXPECT_EQ(f->protocol(), PAL_PROTO_SECURITY);

    // Message 3: body length 167, key data of RSN element, GTK
    // encapsulation and padding wrapped to 72 bytes under the KEK; the group
    // key is a drawn one, not zeros.
    const UCHAR *e3 = m3[0].bytes.data() + 38;
    EXPECT_EQ(pal_get_be16(e3 + EAPOL_BODY_LEN), 167);
    EXPECT_EQ(pal_get_be16(e3 + EAPOL_KEY_INFO), 0x13CA);
    EXPECT_EQ(pal_get_be16(e3 + EAPOL_KEY_DATA_LEN), 72);
    UCHAR kd[64];
    ASSERT_EQ(pal_key_unwrap(la->kek, 8, e3 + EAPOL_KEY_DATA, kd), 0);
    EXPECT_EQ(std::vector<UCHAR>(kd, kd + 30),
              H("30 14 01 00 00 0F AC 04 01 00 00 0F AC 04 01 00 00 0F AC 02 00 00 DD 26 00 0F AC 01 01 00"));
    EXPECT_EQ(0, std::memcmp(kd + 30, la->group_key, 32));
    EXPECT_NE(std::vector<UCHAR>(kd + 30, kd + 62), std::vector<UCHAR>(32, 0));
    EXPECT_EQ(kd[62], 0xDD);
    EXPECT_EQ(kd[63], 0x00);
}

TEST_F(PalSessionTest, AclDataCrossesBothWaysWithCompletionEvents)
{
    pal_harness &h = connected();
    // Data-block flow control (the default) from A.
    std::vector<UCHAR> pkt = {0x01, 0x01, 100, 0};
    for (int i = 0; i < 100; ++i)
        pkt.push_back(static_cast<UCHAR>(i));
    EXPECT_EQ(pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())), 0);
    h.carry();
    const auto data = h.frames_from(0, 0xFFFFFFFFu, 0x0101);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes.size(), 138u);
    EXPECT_EQ(data[0].protocol(), PAL_PROTO_ACL);
    ASSERT_EQ(h.side[1].acl.size(), 1u);
    std::vector<UCHAR> expect = {0x01, 0x30, 100, 0};
    expect.insert(expect.end(), pkt.begin() + 4, pkt.end());
    EXPECT_EQ(h.side[1].acl[0], expect);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_NUM_COMPLETED_DATA_BLOCKS), (events{H("42 00 01 01 01 01 00 01 00")}));

    // Packet-based flow control on B, data the other way.
    h.command(1, pal_harness::cmd(0x0C67, {0}));
    ASSERT_TRUE(h.settle());
    h.side[1].events.clear();
    const std::vector<UCHAR> back = {0x01, 0x21, 3, 0, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(pal_acl_from_host(h.ctx(1), back.data(), static_cast<ULONG>(back.size())), 0);
    h.carry();
    ASSERT_EQ(h.side[0].acl.size(), 1u);
    EXPECT_EQ(h.side[0].acl[0], H("01 30 03 00 A1 A2 A3"));
    EXPECT_EQ(h.side[1].events, (events{H("13 05 01 01 01 01 00")}));

    // A failed transmission also reports a flush and counts a failed contact.
    h.tx_fails = true;
    h.side[1].events.clear();
    EXPECT_EQ(pal_acl_from_host(h.ctx(1), back.data(), static_cast<ULONG>(back.size())), 0);
    h.carry();
    EXPECT_EQ(h.side[1].events, (events{H("13 05 01 01 01 01 00"), H("11 02 01 01")}));
    EXPECT_EQ(pal_logical_link_find(pal_phy_link_find(h.ctx(1), 1), 0x0101)->failed_contact, 1);
}

TEST_F(PalSessionTest, LocalDisconnectEndsBothSidesWith0x16)
{
    pal_harness &h = connected();
    h.command(0, pal_harness::cmd(0x0437, {1, 0x13}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.side[0].events, (events{H("0F 04 00 01 37 04"), H("42 03 00 01 16"), H("46 04 00 01 01 16")}))
        << events_text(h.side[0]);
    EXPECT_EQ(h.side[1].events, (events{H("42 03 00 01 16"), H("46 04 00 01 01 16")})) << events_text(h.side[1]);
    EXPECT_EQ(pal_phy_link_find(h.ctx(0), 1), nullptr);
    EXPECT_EQ(pal_phy_link_find(h.ctx(1), 1), nullptr);
    ASSERT_FALSE(h.side[0].activity.empty());
    EXPECT_EQ(h.side[0].activity.back(), 0u);
}

TEST_F(PalSessionTest, SilentLinkEndsAfterFourSupervisionPeriodsWith0x08)
{
    pal_harness &h = connected();
    h.air_cut = true;
    const ULONG period = 32000 / 10 * 6 / 3; // 6400 ms
    h.run_ms(3 * period + 1000);
    EXPECT_TRUE(h.side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty()) << "ended before four periods";
    const auto requests = h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_LSUP);
    EXPECT_EQ(requests.size(), 3u);
    h.run_ms(period + 1000);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.side[i].events, (events{H("42 03 00 01 08"), H("46 04 00 01 01 08")})) << events_text(h.side[i]);
        EXPECT_EQ(pal_phy_link_find(h.ctx(i), 1), nullptr);
    }
}

TEST_F(PalSessionTest, TrafficAndRepliesKeepTheLinkUp)
{
    pal_harness &h = connected();
    // ACL traffic from A every 3 s for 30 s: no supervision request goes out.
    const std::vector<UCHAR> pkt = {0x01, 0x01, 1, 0, 0x55};
    for (int s = 0; s < 10; ++s) {
        pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size()));
        h.run_ms(3000);
    }
    EXPECT_TRUE(h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_LSUP).empty());
    // A silent but present peer answers every request.
    h.run_ms(60000);
    EXPECT_FALSE(h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_LSUP).empty());
    EXPECT_TRUE(h.side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty()) << events_text(h.side[0]);
    EXPECT_TRUE(h.side[1].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty()) << events_text(h.side[1]);
    EXPECT_EQ(pal_phy_link_find(h.ctx(0), 1)->super_state, PAL_SS_CONNECTED);
}

TEST_F(PalSessionTest, UnansweredMessage1IsSentFourTimesThenTheLinkFailsWith0x05)
{
    pal_harness &h = started();
    h.air_cut = true;
    h.bring_up(1, pal_harness::key32(1), pal_harness::key32(1));
    h.run_ms(10000);
    const auto m1 = h.frames_from(0, 0xFFFF0000u, PAL_TAG_PAL_FRAME | PAL_TAG_M1);
    ASSERT_EQ(m1.size(), 4u);
    for (size_t i = 0; i < m1.size(); ++i) {
        EXPECT_EQ(m1[i].bytes[38 + EAPOL_REPLAY_LAST], i + 1) << "replay counter of send " << i;
        if (i) {
            EXPECT_NE(0, std::memcmp(m1[i].bytes.data() + 38 + EAPOL_NONCE, m1[i - 1].bytes.data() + 38 + EAPOL_NONCE, 32))
                << "a resend draws a fresh ANonce";
        }
    }
    EXPECT_EQ(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0x05, 1}})) << events_text(h.side[0]);
    // The responder never got message 1: its connection timer ends it.
    EXPECT_EQ(h.side[1].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0x10, 1}})) << events_text(h.side[1]);
}

TEST_F(PalSessionTest, DifferentDedicatedKeysFailTheHandshakeWith0x05)
{
    pal_harness &h = started();
    h.bring_up(1, pal_harness::key32(1), pal_harness::key32(2));
    h.run_ms(12000);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0x05, 1}})) << events_text(h.side[0]);
    for (int i = 0; i < 2; ++i) {
        for (const auto &e : h.side[i].events_of(HCI_EV_PHY_LINK_COMPLETE))
            EXPECT_NE(e[0], 0) << "side " << i << " connected without the key";
        EXPECT_TRUE(h.side[i].installed_tk.empty());
        // The failed link's slot is released, its keys with it.
        EXPECT_EQ(pal_phy_link_find(h.ctx(i), 1), nullptr) << "side " << i;
        for (const pal_phy_link &l : h.ctx(i)->links) {
            const std::vector<UCHAR> zero(32, 0);
            EXPECT_EQ(std::vector<UCHAR>(l.key, l.key + 32), zero) << "side " << i;
            EXPECT_EQ(std::vector<UCHAR>(l.tk, l.tk + 32), zero) << "side " << i;
            EXPECT_EQ(std::vector<UCHAR>(l.kck, l.kck + 16), std::vector<UCHAR>(16, 0)) << "side " << i;
        }
    }
}

// A message 4 that does not carry the MIC of the link's keys neither
// completes the link nor stops the resends of message 3.
TEST_F(PalSessionTest, ForgedMessage4DoesNotCompleteTheLink)
{
    pal_harness &h = started();
    // The responder's message 4 never arrives.
    h.air_cut = false;
    h.command(0, pal_harness::phy_link_cmd(true, 1, pal_harness::key32(5)));
    h.command(1, pal_harness::phy_link_cmd(false, 1, pal_harness::key32(5)));
    ASSERT_TRUE(h.settle());
    const auto ai = h.read_local_assoc(0), ar = h.read_local_assoc(1);
    h.command(0, pal_harness::write_remote_assoc_cmd(1, 0, static_cast<USHORT>(ar.size()), ar));
    h.command(1, pal_harness::write_remote_assoc_cmd(1, 0, static_cast<USHORT>(ai.size()), ai));
    pal_phy_link *la = nullptr;
    for (int n = 0; n < 200; ++n) {
        h.cycle();
        la = pal_phy_link_find(h.ctx(0), 1);
        if (la && la->sub_state == PAL_SUB_SENT_M3) {
            h.air_cut = true;
            break;
        }
    }
    ASSERT_TRUE(la && la->sub_state == PAL_SUB_SENT_M3);
    h.run_ms(100);
    ASSERT_EQ(la->sub_state, PAL_SUB_SENT_M3);

    // A message 4 from the responder's address with a MIC of zeros.
    std::vector<UCHAR> f(38 + PAL_M4_LEN, 0);
    f[0] = 0x08;
    f[1] = 0x03;
    std::memcpy(f.data() + 4, h.side[0].addr, 6);
    std::memcpy(f.data() + 10, h.side[1].addr, 6);
    std::memcpy(f.data() + 16, h.side[0].addr, 6);
    std::memcpy(f.data() + 24, h.side[1].addr, 6);
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, 0x03};
    std::memcpy(f.data() + 30, snap, 8);
    UCHAR *e = f.data() + 38;
    e[0] = 1;
    e[1] = 3;
    pal_put_be16(e + 2, PAL_M4_LEN - 4);
    e[4] = 2;
    pal_put_be16(e + EAPOL_KEY_INFO, 0x030A);
    e[EAPOL_REPLAY_LAST] = la->replay_counter;
    EXPECT_EQ(h.side[0].rx(h.ctx(0), f.data(), static_cast<ULONG>(f.size())), 0);
    h.run_ms(200);
    EXPECT_TRUE(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE).empty()) << events_text(h.side[0]);
    EXPECT_EQ(la->super_state, PAL_SS_SECURING);
    EXPECT_TRUE(h.side[0].installed_tk.empty());

    // The same message with the MIC of the link's KCK completes it (the
    // receive path wrote its ACL header over the LLC of the first copy).
    std::memcpy(f.data() + 30, snap, 8);
    UCHAR mic[16];
    ASSERT_EQ(pal_eapol_mic(la->kck, 2, e, PAL_M4_LEN, mic), 0);
    std::memcpy(e + EAPOL_MIC, mic, 16);
    EXPECT_EQ(h.side[0].rx(h.ctx(0), f.data(), static_cast<ULONG>(f.size())), 0);
    h.run_ms(200);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0, 1}})) << events_text(h.side[0]);
}

TEST_F(PalSessionTest, ResetWithAConnectedLinkCompletesOnceTheLinkHasEnded)
{
    pal_harness &h = connected();
    h.command(0, pal_harness::cmd(0x0C03));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty()) << events_text(h.side[0]);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_COMPLETE), (events{H("01 03 0C 00")})) << events_text(h.side[0]);
    EXPECT_EQ(pal_phy_link_find(h.ctx(0), 1), nullptr);
}

// A reset whose link cannot see its AMP network stop (the port refuses the
// stop, or takes it and never reports its end) completes once the link has
// given the network up; a link made after it reports its own end again.
TEST_F(PalSessionTest, ResetCompletesWhenTheNetworkStopIsRefusedOrNeverReported)
{
    const struct {
        const char *name;
        bool refused;
    } cases[] = {{"refused", true}, {"never reported", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (h_) {
            EXPECT_EQ(h_->shutdown(), 0);
            h_.reset();
        }
        pal_harness &h = connected();
        if (c.refused)
            h.side[0].fail_slot[PAL_OS_SLOT_STOP_NETWORK] = 1;
        else
            h.side[0].net_stop_unreported = true;
        h.command(0, pal_harness::cmd(0x0C03));
        ASSERT_TRUE(h.settle());
        h.run_ms(6000); // past the 5 s wait for the stop's end
        EXPECT_EQ(h.side[0].slot_calls[PAL_OS_SLOT_STOP_NETWORK], 1);
        EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_COMPLETE), (events{H("01 03 0C 00")})) << events_text(h.side[0]);
        EXPECT_TRUE(h.side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty()) << events_text(h.side[0]);
        EXPECT_EQ(pal_phy_link_find(h.ctx(0), 1), nullptr);

        h.side[0].events.clear();
        h.command(0, pal_harness::phy_link_cmd(true, 4, pal_harness::key32(9)));
        h.command(0, pal_harness::cmd(0x0437, {4, 0x13}));
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE), (events{H("00 04 16")}))
            << events_text(h.side[0]);
        EXPECT_EQ(h.side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{H("16 04")})) << events_text(h.side[0]);
    }
}

TEST_F(PalSessionTest, ResetWithOnlyANewLinkCompletesAtOnce)
{
    pal_harness &h = started(1);
    h.command(0, pal_harness::phy_link_cmd(true, 4, pal_harness::key32(9)));
    ASSERT_TRUE(h.settle());
    h.side[0].events.clear();
    h.command(0, pal_harness::cmd(0x0C03));
    ASSERT_TRUE(h.settle());
    // The waiting link ends at once; the reset does not wait for a teardown
    // that will never come.
    EXPECT_EQ(h.side[0].events, (events{H("42 03 00 04 16"), H("40 02 16 04"), H("0E 04 01 03 0C 00")}))
        << events_text(h.side[0]);
    EXPECT_EQ(h.ctx(0)->reset_pending, 0);
}

TEST_F(PalSessionTest, CommandsWaitForTheAmpPort)
{
    pal_harness &h = make(1);
    h.side[0].fail_slot[PAL_OS_SLOT_CREATE_PORT] = 1;
    ASSERT_EQ(h.attach(0), 0);
    h.command(0, pal_harness::cmd(0x1001));
    h.run_ms(500);
    EXPECT_TRUE(h.side[0].events.empty());
    EXPECT_EQ(h.records_waiting(0), 1);
    h.os_event(0, PAL_OS_PORT_CREATED, 0, h.side[0].addr);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.side[0].events, (events{H("0E 0C 01 01 10 00 05 01 00 01 FF 55 01 00")}));
}

TEST_F(PalSessionTest, SecondLinkSkipsStartingTheNetwork)
{
    pal_harness &h = started(1);
    ASSERT_NE(pal_test_link_open(h.ctx(0), 1), 0);
    h.command(0, pal_harness::phy_link_cmd(true, 2, pal_harness::key32(3)));
    ASSERT_TRUE(h.settle());
    // The remote ASSOC of another AMP on a shared channel list.
    std::vector<UCHAR> assoc = H("01 06 00 02 00 00 B0 00 01 02 06 00 58 58 58 C9 FE 00");
    h.command(0, pal_harness::write_remote_assoc_cmd(2, 0, static_cast<USHORT>(assoc.size()), assoc));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.side[0].slot_calls[PAL_OS_SLOT_START_NETWORK], 0);
    EXPECT_EQ(h.side[0].slot_calls[PAL_OS_SLOT_CONNECT_PEER], 1);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CHANNEL_SELECTED), (events{{2}}));
}

} // namespace
