// The scripted peer AMP against the driver's PAL: a physical link created
// by the PAL's host and secured by the two handshake sides written apart,
// ACL data both ways, supervision answered, and the checks the peer makes.
#include <cstring>
#include <functional>
#include "sim/sim_amp_peer.h"
#include "umac/pal/pal.h"
#include "umac/pal/pal_fixture.h"

namespace {

using events = std::vector<std::vector<UCHAR>>;

class SimAmpPeerTest : public PalTest {
protected:
    void SetUp() override
    {
        PalTest::SetUp();
        fresh();
    }
    // A new PAL and a new peer.
    void fresh()
    {
        if (h_) {
            EXPECT_EQ(h_->shutdown(), 0) << "frame buffers neither sent nor returned";
            h_.reset();
        }
        h = &started(1);
        peer = sim_amp_peer{};
        std::memcpy(peer.remote, h->side[0].addr, 6);
        peer.key = pal_harness::key32(0x40);
        heard = 0;
        back.clear();
    }
    // Worker cycles of the PAL; what it puts on the air goes to the peer,
    // and the peer's answers come back as received frames.
    void run(int cycles = 200)
    {
        for (int n = 0; n < cycles; ++n) {
            h->cycle();
            pump();
        }
    }
    void pump()
    {
        while (heard < h->air_log.size()) {
            const pal_air_frame f = h->air_log[heard++];
            std::vector<UCHAR> bytes = f.bytes;
            if (tamper_bytes)
                tamper_bytes(bytes);
            for (std::vector<uint8_t> &answer : sim_amp_peer_receive(peer, bytes.data(), bytes.size())) {
                back.push_back(answer);
                h->side[0].rx(h->ctx(0), answer.data(), static_cast<ULONG>(answer.size()));
            }
            h->carry();
        }
    }
    // The host creates physical link 1 with key, learns the peer's ASSOC,
    // and the PAL runs until the link settles.
    void create_link(const std::vector<UCHAR> &key)
    {
        h->command(0, pal_harness::phy_link_cmd(true, 1, key));
        ASSERT_TRUE(h->settle());
        const std::vector<uint8_t> a = sim_amp_peer_assoc(peer, 6);
        h->command(0, pal_harness::write_remote_assoc_cmd(1, 0, static_cast<USHORT>(a.size()), a));
        run();
    }
    USHORT protocol_of(const std::vector<uint8_t> &f) const { return static_cast<USHORT>(f[36] << 8 | f[37]); }

    pal_harness *h = nullptr;
    sim_amp_peer peer;
    size_t heard = 0;
    std::vector<std::vector<uint8_t>> back;
    std::function<void(std::vector<UCHAR> &)> tamper_bytes;
};

TEST_F(SimAmpPeerTest, LinkIsSecuredAndCarriesAclBothWays)
{
    create_link(peer.key);
    EXPECT_EQ(h->side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0, 1}})) << events_text(h->side[0]);
    EXPECT_TRUE(peer.secured);
    pal_phy_link *l = pal_phy_link_find(h->ctx(0), 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->super_state, PAL_SS_CONNECTED);
    // Both sides hold the same keys: they were derived apart.
    EXPECT_EQ(0, std::memcmp(l->kck, peer.ptk, 16));
    EXPECT_EQ(0, std::memcmp(l->kek, peer.ptk + 16, 16));
    EXPECT_EQ(0, std::memcmp(l->tk, peer.ptk + 32, 32));
    EXPECT_EQ(peer.refused, 0u);

    h->command(0, pal_harness::logical_link_cmd(true, 1));
    ASSERT_TRUE(h->settle());
    h->side[0].acl.clear();
    const std::vector<UCHAR> pkt = {0x01, 0x01, 5, 0, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(pal_acl_from_host(h->ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())), 0);
    run(2);
    ASSERT_EQ(peer.acl_in.size(), 1u);
    EXPECT_EQ(peer.acl_in[0], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // The echo reaches the host on the physical handle.
    ASSERT_EQ(h->side[0].acl.size(), 1u);
    EXPECT_EQ(h->side[0].acl[0], (std::vector<UCHAR>{0x01, 0x30, 5, 0, 'h', 'e', 'l', 'l', 'o'}));
    // The first frame of the link made the peer report its activity once.
    size_t reports = 0;
    for (const auto &f : back)
        reports += protocol_of(f) == SIM_AMP_ACTIVITY;
    EXPECT_EQ(reports, 1u);

    // Supervision requests are answered; the link outlives many periods.
    run(1000);
    EXPECT_GT(peer.supervision_replies, 0u);
    EXPECT_EQ(l->super_state, PAL_SS_CONNECTED);
    EXPECT_TRUE(h->side[0].events_of(HCI_EV_DISCONN_PHY_LINK_COMPLETE).empty());
}

// A peer with another key answers message 1 with a MIC the PAL refuses: the
// link ends with 0x05 and the peer is never secured.
TEST_F(SimAmpPeerTest, KeyMismatchEndsTheLink)
{
    peer.key = pal_harness::key32(0x41);
    create_link(pal_harness::key32(0x40));
    EXPECT_FALSE(peer.secured);
    EXPECT_EQ(h->side[0].events_of(HCI_EV_PHY_LINK_COMPLETE), (events{{0x05, 1}})) << events_text(h->side[0]);
}

// What the peer must refuse: frames for others, from others, and a
// message 3 whose MIC, nonce or key data does not hold.
TEST_F(SimAmpPeerTest, PeerRefusesWhatDoesNotHold)
{
    struct Case {
        const char *name;
        size_t offset; // into a message 3 frame
    };
    const Case cases[] = {
        {"nonce", 38 + 17},
        {"MIC", 38 + 81},
        {"wrapped key data", 38 + 99 + 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tamper_bytes = [&c](std::vector<UCHAR> &f) {
            if (f.size() == 38 + PAL_M3_LEN && f[36] == 0 && f[37] == SIM_AMP_SECURITY)
                f[c.offset] ^= 0x01;
        };
        create_link(peer.key);
        EXPECT_FALSE(peer.secured);
        EXPECT_GT(peer.refused, 0u);
        EXPECT_TRUE(h->side[0].events_of(HCI_EV_PHY_LINK_COMPLETE).empty() ||
                    h->side[0].events_of(HCI_EV_PHY_LINK_COMPLETE)[0][0] != 0);
    }
    tamper_bytes = nullptr;

    std::vector<uint8_t> f = sim_amp_peer_frame(peer, SIM_AMP_ACL, reinterpret_cast<const uint8_t *>("x"), 1);
    // The peer's own frame goes to its remote: turned round, it is for the
    // peer and from the remote; then one address wrong at a time.
    std::memcpy(&f[4], peer.addr, 6);
    std::memcpy(&f[10], peer.remote, 6);
    const unsigned before = peer.refused;
    EXPECT_EQ(sim_amp_peer_receive(peer, f.data(), f.size()).size(), 2u); // report and echo
    for (size_t at : {size_t(4), size_t(10), size_t(30)}) {
        std::vector<uint8_t> g = f;
        g[at + 5] ^= 0x80;
        EXPECT_TRUE(sim_amp_peer_receive(peer, g.data(), g.size()).empty()) << at;
    }
    EXPECT_TRUE(sim_amp_peer_receive(peer, f.data(), 37).empty());
    EXPECT_EQ(peer.refused, before + 4);
}

} // namespace
