// The peer AMP on the simulated air, driven by frames the test puts on the
// air as the adapter: it answers the joining AMP only, and carries AMP
// frames clear and under CCMP.
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <vector>
#include "sim/sim_amp_air.h"
#include "sim/sim_crypto.h"
#include "support/platform_fixture.h"

namespace {

const UCHAR kJoiner[6] = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x01};
const UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x09};

class SimAmpAirTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air = sim_air_create();
        sim_air_set_adapter(air, &SimAmpAirTest::rx, this);
        std::memcpy(peer.remote, kJoiner, 6);
        peer.key.assign(32, 0x11);
        a = sim_amp_air_create(air, &peer, 6, 2437);
    }
    void TearDown() override
    {
        sim_amp_air_destroy(a);
        sim_air_destroy(air);
        PlatformTest::TearDown();
    }
    static void rx(void *ctx, const sim_air_frame &f)
    {
        auto *t = static_cast<SimAmpAirTest *>(ctx);
        std::lock_guard<std::mutex> g(t->lock);
        t->heard.push_back(f.bytes);
    }
    // The adapter's frame; returns what the peer answered.
    std::vector<std::vector<UCHAR>> put(const std::vector<UCHAR> &f)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            heard.clear();
        }
        sim_air_frame fr;
        fr.bytes = f;
        sim_air_transmit(air, fr);
        std::lock_guard<std::mutex> g(lock);
        return heard;
    }
    std::vector<UCHAR> mgmt(UCHAR subtype, const UCHAR *from, const UCHAR *to, std::vector<UCHAR> body) const
    {
        std::vector<UCHAR> f(24, 0);
        f[0] = subtype;
        std::memcpy(&f[4], to, 6);
        std::memcpy(&f[10], from, 6);
        std::memcpy(&f[16], to, 6);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // An AMP frame from the joiner to the peer.
    std::vector<UCHAR> amp(uint16_t protocol, std::vector<UCHAR> payload)
    {
        sim_amp_peer me;
        std::memcpy(me.addr, kJoiner, 6);
        std::memcpy(me.remote, peer.addr, 6);
        return sim_amp_peer_frame(me, protocol, payload.data(), payload.size());
    }
    static sim_keycache_entry ccmp(const UCHAR *tk)
    {
        sim_keycache_entry e{};
        e.valid = true;
        e.type = 6;
        e.key_len = 16;
        std::memcpy(e.key, tk, 16);
        return e;
    }
    static std::vector<UCHAR> protect(std::vector<UCHAR> f, const UCHAR *tk, UCHAR pn)
    {
        const UCHAR hdr[8] = {pn, 0, 0, 0x20, 0, 0, 0, 0};
        f[1] |= 0x40;
        f.insert(f.begin() + 30, hdr, hdr + 8);
        EXPECT_TRUE(sim_crypto_encrypt(ccmp(tk), f, 30, false));
        return f;
    }

    sim_air *air = nullptr;
    sim_amp_peer peer;
    sim_amp_air *a = nullptr;
    std::mutex lock;
    std::vector<std::vector<UCHAR>> heard;
};

TEST_F(SimAmpAirTest, JoinerFindsAuthenticatesAndAssociates)
{
    const std::string ssid = sim_amp_air_ssid(peer);
    std::vector<UCHAR> ie = {0, static_cast<UCHAR>(ssid.size())};
    ie.insert(ie.end(), ssid.begin(), ssid.end());
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    auto r = put(mgmt(0x40, kJoiner, peer.addr, ie));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], 0x50);
    EXPECT_EQ(0, std::memcmp(&r[0][4], kJoiner, 6));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[0][38]), r[0][37]), ssid);
    EXPECT_EQ(put(mgmt(0x40, kJoiner, bcast, {0, 4, 'A', 'M', 'P', '-'})).size(), 0u) << "another network";

    r = put(mgmt(0xB0, kJoiner, peer.addr, {0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::vector<UCHAR>(r[0].begin() + 24, r[0].begin() + 30), (std::vector<UCHAR>{0, 0, 2, 0, 0, 0}));
    r = put(mgmt(0x00, kJoiner, peer.addr, {0x01, 0x00, 10, 0}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], 0x10);
    EXPECT_EQ(r[0][26], 0); // success
    // Nobody else is answered.
    EXPECT_TRUE(put(mgmt(0xB0, kStranger, peer.addr, {0, 0, 1, 0, 0, 0})).empty());
    EXPECT_TRUE(put(mgmt(0x00, kStranger, peer.addr, {0x01, 0x00, 10, 0})).empty());
    const sim_amp_air_stats s = sim_amp_air_get_stats(a);
    EXPECT_EQ(s.probes_answered, 1u);
    EXPECT_EQ(s.auths, 1u);
    EXPECT_EQ(s.assocs, 1u);
}

// Clear frames until the joiner protects its own; then answers go under
// CCMP with the temporal key, and a frame under another key is dropped.
TEST_F(SimAmpAirTest, AmpFramesClearThenUnderTheTemporalKey)
{
    auto r = put(amp(SIM_AMP_SUPERVISION_REQ, {}));
    ASSERT_EQ(r.size(), 2u); // the first frame's activity report, then the reply
    EXPECT_EQ(r[1][37], SIM_AMP_SUPERVISION_REPLY);
    EXPECT_EQ(r[1][1] & 0x40, 0);

    peer.keys = true;
    for (int i = 0; i < 64; ++i)
        peer.ptk[i] = static_cast<UCHAR>(i);
    const UCHAR *tk = peer.ptk + 32;
    r = put(protect(amp(SIM_AMP_ACL, {'p', 'i', 'n', 'g'}), tk, 1));
    ASSERT_EQ(r.size(), 1u);
    std::vector<UCHAR> echo = r[0];
    ASSERT_EQ(echo[1] & 0x40, 0x40);
    ASSERT_EQ(sim_crypto_decrypt(ccmp(tk), echo, 30), 0u);
    EXPECT_EQ(std::vector<UCHAR>(echo.begin() + 38 + 8, echo.end() - 8), (std::vector<UCHAR>{'p', 'i', 'n', 'g'}));
    ASSERT_EQ(peer.acl_in.size(), 1u);

    UCHAR other[16];
    std::memset(other, 0x77, sizeof other);
    EXPECT_TRUE(put(protect(amp(SIM_AMP_ACL, {'x'}), other, 2)).empty());
    const sim_amp_air_stats s = sim_amp_air_get_stats(a);
    EXPECT_EQ(s.decrypt_errors, 1u);
    EXPECT_EQ(s.protected_in, 1u);
    EXPECT_EQ(s.protected_out, 1u);
    EXPECT_EQ(peer.acl_in.size(), 1u);
}

} // namespace

namespace {
// An adapter that answers the joining peer at once, from its receive path:
// its answers go on the air while the peer's own frame is still being
// delivered, so the thread that put the peer's frame on the air delivers
// them to the peer too.
struct answering_adapter {
    sim_air *air = nullptr;
    int answered = 0;
};

void answer_join(void *ctx, const sim_air_frame &f)
{
    auto *ad = static_cast<answering_adapter *>(ctx);
    if (f.bytes.size() < 24 || std::memcmp(&f.bytes[4], kJoiner, 6) != 0)
        return;
    std::vector<UCHAR> r(24, 0);
    std::memcpy(&r[4], &f.bytes[10], 6);
    std::memcpy(&r[10], kJoiner, 6);
    std::memcpy(&r[16], kJoiner, 6);
    if (f.bytes[0] == 0xB0) {
        r[0] = 0xB0;
        const UCHAR body[6] = {0, 0, 2, 0, 0, 0}; // open system, sequence 2, success
        r.insert(r.end(), body, body + 6);
    } else if (f.bytes[0] == 0x00) {
        r[0] = 0x10;
        const UCHAR body[6] = {0x01, 0x00, 0, 0, 0x01, 0xC0}; // success, association id 1
        r.insert(r.end(), body, body + 6);
    } else {
        return;
    }
    ++ad->answered;
    sim_air_frame out;
    out.bytes = r;
    sim_air_transmit(ad->air, out);
}

// The peer puts its frames on the air without holding its own state: the
// answers that come back on the same thread reach it, and the join ends.
TEST_F(SimAmpAirTest, JoinAnsweredOnTheDeliveringThreadCompletes)
{
    answering_adapter ad{air, 0};
    sim_air_set_adapter(air, answer_join, &ad);
    sim_amp_air_join(a);
    EXPECT_EQ(ad.answered, 2) << "authentication and association answered";
    EXPECT_TRUE(sim_amp_air_joined(a));
    sim_air_set_adapter(air, &SimAmpAirTest::rx, this);
}
} // namespace
