// The scripted Wi-Fi Direct device alone on the air with a raw adapter:
// what it refuses, where it answers, what it acknowledges, and how it
// splits its elements.
#include <mutex>
#include "sim/sim_p2p_peer.h"
#include "support/platform_fixture.h"

namespace {

// The fixture puts a scripted peer and a bare adapter on one simulated air. A test builds a
// request with go_neg_req and frame, transmits it with send, and reads the outcome from two
// places: frames that on_rx collected in rx, and the peer's own lists of violations and heard
// frames. The tests check both straight after send without waiting, so they depend on the answer
// arriving before the transmit returns.
class SimP2pPeerTest : public PlatformTest {
protected:
    // The same address goes into the frame header, the intended address and the device info, so
    // that a request agrees with itself about its sender.
    static constexpr UCHAR kAdapter[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x07};

    // The air must exist before the peer, which is created on it. The tuner reads tuned through
    // the fixture at each call, so a test moves the adapter to another channel by assigning that
    // field.
    void SetUp() override
    {
        PlatformTest::SetUp();
        air = sim_air_create();
        sim_air_set_adapter(air, &SimP2pPeerTest::on_rx, this);
        sim_air_set_tuner(air, [](void *ctx) { return static_cast<SimP2pPeerTest *>(ctx)->tuned; }, this);
        peer = sim_p2p_peer_create(air, cfg);
    }
    // Reverse order of SetUp: the peer goes before the air it was created on, and the platform
    // goes last.
    void TearDown() override
    {
        sim_p2p_peer_destroy(peer);
        sim_air_destroy(air);
        PlatformTest::TearDown();
    }
    // Runs as the air's callback and takes the lock, so a test must not hold it while
    // transmitting.
    static void on_rx(void *ctx, const sim_air_frame &f)
    {
        auto *t = static_cast<SimP2pPeerTest *>(ctx);
        std::lock_guard<std::mutex> g(t->lock);
        t->rx.push_back(f.bytes);
    }
    // Builds a 24-byte management header: 4 bytes of frame control and duration, three addresses
    // of 6 and 2 of sequence control. The peer is both receiver and BSSID. Tests rely on this
    // layout when they skip 24 bytes or alter byte 9.
    std::vector<UCHAR> frame(UCHAR fc0, const sim_bytes &body)
    {
        std::vector<UCHAR> f = {fc0, 0, 0, 0};
        f.insert(f.end(), cfg.addr.begin(), cfg.addr.end());
        f.insert(f.end(), kAdapter, kAdapter + 6);
        f.insert(f.end(), cfg.addr.begin(), cfg.addr.end());
        f.push_back(0);
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    void send(const std::vector<UCHAR> &bytes)
    {
        sim_air_frame f;
        f.bytes = bytes;
        sim_air_transmit(air, f);
    }
    // A GO Negotiation Request as a device would send it, less what the
    // row leaves out or spoils.
    sim_bytes go_neg_req(int skip, const sim_bytes &listen)
    {
        sim_bytes a;
        if (skip != SIM_P2P_CAPABILITY)
            sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {0x25, 0});
        // The intent sits above the tie-breaker bit, so 0x02 is intent 1 with the tie-breaker
        // clear.
        sim_p2p_put_attr(&a, SIM_P2P_GO_INTENT, {0x02});
        sim_p2p_put_attr(&a, SIM_P2P_CONFIG_TIMEOUT, {1, 1});
        sim_p2p_put_attr(&a, SIM_P2P_LISTEN_CHANNEL, listen);
        sim_p2p_put_attr(&a, SIM_P2P_INTENDED_ADDR, sim_bytes(kAdapter, kAdapter + 6));
        sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, {'X', 'X', 4, 81, 1, 6});
        if (skip != SIM_P2P_DEVICE_INFO) {
            sim_p2p_dev_info d;
            std::copy(kAdapter, kAdapter + 6, d.addr.begin());
            d.name = "raw";
            sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(d));
        }
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, {'X', 'X', 4, 81, 6});
        return sim_p2p_public_frame(SIM_P2P_GO_NEG_REQ, 9, sim_p2p_elements(a, 251, false));
    }
    size_t rx_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return rx.size();
    }

    sim_p2p_peer_config cfg;
    sim_air *air = nullptr;
    sim_p2p_peer *peer = nullptr;
    USHORT tuned = 2437;
    std::mutex lock;
    std::vector<std::vector<UCHAR>> rx;
};

TEST_F(SimP2pPeerTest, RefusesMalformedRequestsAndAnswersGoodOnes)
{
    struct row {
        const char *name;
        int skip;
        sim_bytes listen;
        const char *violation; // null: answered
    } rows[] = {
        {"complete", -1, {'X', 'X', 4, 81, 6}, nullptr},
        {"listen channel of 2 bytes", -1, {'X', 'X'}, "attribute 6 has 2 bytes, not 5"},
        {"no capability", SIM_P2P_CAPABILITY, {'X', 'X', 4, 81, 6}, "GO_NEG_REQ without attribute 2"},
        {"no device info", SIM_P2P_DEVICE_INFO, {'X', 'X', 4, 81, 6}, "GO_NEG_REQ without attribute 13"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // One peer serves all rows, so its counts accumulate and each row is judged by the
        // difference.
        const size_t before = rx_count();
        const size_t bad = sim_p2p_peer_violations(peer).size();
        send(frame(0xD0, go_neg_req(r.skip, r.listen)));
        if (!r.violation) {
            ASSERT_EQ(rx_count(), before + 1);
            // The mutex is not recursive: rx_count() has to be called before this guard, not under
            // it.
            std::lock_guard<std::mutex> g(lock);
            sim_p2p_msg m;
            std::string why;
            ASSERT_TRUE(sim_p2p_decode_public(rx.back().data() + 24, rx.back().size() - 24, &m, &why)) << why;
            EXPECT_EQ(m.subtype, SIM_P2P_GO_NEG_RESP);
            EXPECT_EQ(m.token, 9);
            EXPECT_EQ(m.get(SIM_P2P_STATUS)->body, (sim_bytes{0}));
            // The device's intent 7 beats 1: it owns the group.
            EXPECT_NE(m.get(SIM_P2P_GROUP_ID), nullptr);
        } else {
            // A refused request gets no answer at all and adds exactly one violation.
            EXPECT_EQ(rx_count(), before);
            const std::vector<std::string> v = sim_p2p_peer_violations(peer);
            ASSERT_EQ(v.size(), bad + 1);
            EXPECT_NE(v.back().find(r.violation), std::string::npos) << v.back();
        }
    }
}

TEST_F(SimP2pPeerTest, HearsAndAcknowledgesOnlyOnItsChannel)
{
    const std::vector<UCHAR> f = frame(0xD0, go_neg_req(-1, {'X', 'X', 4, 81, 6}));
    EXPECT_EQ(sim_air_ack(air, f.data(), f.size()), SIM_AIR_ACKED);
    std::vector<UCHAR> other = f;
    // Byte 9 is the last byte of the receiver address (bytes 4 to 9), so the frame no longer names
    // the peer.
    other[9] ^= 1;
    EXPECT_EQ(sim_air_ack(air, other.data(), other.size()), SIM_AIR_NO_ACKER) << "addressed to nobody here";
    // Only the adapter moves here. The peer still exists but is on another channel, hence
    // NOT_ACKED rather than NO_ACKER.
    tuned = 2412;
    EXPECT_EQ(sim_air_ack(air, f.data(), f.size()), SIM_AIR_NOT_ACKED);
    send(f);
    // Still zero although an acknowledgement succeeded earlier: asking for one does not count as a
    // heard frame.
    EXPECT_EQ(sim_p2p_peer_heard_count(peer), 0u);
    EXPECT_EQ(rx_count(), 0u);
    sim_p2p_peer_tune(peer, 2412);
    EXPECT_EQ(sim_air_ack(air, f.data(), f.size()), SIM_AIR_ACKED);
    send(f);
    EXPECT_EQ(sim_p2p_peer_heard_count(peer), 1u);
    EXPECT_EQ(rx_count(), 1u);
}

TEST_F(SimP2pPeerTest, ElementSplitting)
{
    sim_bytes a;
    // Bodies of 0, 3, up to 33 bytes, each behind a 3-byte attribute header, make 234 bytes. The
    // largest attribute takes 36, so each fits whole in a 40-byte payload, while the total needs
    // at least six elements.
    for (UCHAR id = 0; id < 12; ++id)
        sim_p2p_put_attr(&a, 200, sim_bytes(id * 3, id));
    for (bool mid : {false, true}) {
        SCOPED_TRACE(mid ? "mid-attribute" : "whole attributes");
        const sim_bytes els = sim_p2p_elements(a, 40, mid);
        sim_bytes back;
        bool present = false;
        std::string why;
        ASSERT_TRUE(sim_p2p_gather(els.data(), els.size(), SIM_P2P_OUI_TYPE, &back, &present, &why)) << why;
        EXPECT_EQ(back, a);
        // Elements that hold only whole attributes read alone.
        size_t elements = 0, whole = 0;
        // Each step skips the id and length bytes plus the length. The bound of 44 is the 40-byte
        // payload plus 4 bytes of OUI and type, which is also why the attributes start at offset
        // 6.
        for (size_t at = 0; at < els.size(); at += 2 + els[at + 1], ++elements) {
            EXPECT_LE(els[at + 1], 44);
            std::vector<sim_p2p_attr> attrs;
            whole += sim_p2p_attrs(sim_bytes(els.begin() + at + 6, els.begin() + at + 2 + els[at + 1]), &attrs, &why);
        }
        EXPECT_GT(elements, 4u);
        // Cutting inside attributes must leave at least one element that does not parse alone,
        // otherwise the mid case would test nothing new.
        if (mid)
            EXPECT_LT(whole, elements);
        else
            EXPECT_EQ(whole, elements);
    }
    // An attribute longer than an element takes elements of its own.
    sim_bytes big;
    sim_p2p_put_attr(&big, 201, sim_bytes(400, 7));
    const sim_bytes els = sim_p2p_elements(big, 40, false);
    sim_bytes back;
    bool present = false;
    std::string why;
    ASSERT_TRUE(sim_p2p_gather(els.data(), els.size(), SIM_P2P_OUI_TYPE, &back, &present, &why)) << why;
    EXPECT_EQ(back, big);
    // The attribute is 403 bytes with its header, so the limit of 40 gives way: the first element
    // is filled to the largest length one byte can hold, 4 bytes of OUI and type plus 251 of
    // payload, leaving 152 for what follows.
    EXPECT_EQ(els[1], 255);
}

} // namespace
