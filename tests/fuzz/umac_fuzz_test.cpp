// Replays the seed corpora of the fuzz targets behind the upper MAC (the
// receive road into the upper MAC's input; keys and EAPOL) and batches of
// generated inputs under the sanitizers, and checks that their set-up
// brings a frame to the port and a key into the cache, so that a target
// stuck in its set-up fails here.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/fuzz_umac.h"
#include "support/platform_fixture.h"

int wyn_fuzz_umac_rx(const uint8_t *data, size_t size);
int wyn_fuzz_key_eapol(const uint8_t *data, size_t size);

namespace umac_fuzz_test {

// A QoS data frame of the access point to the station, FCS included.
std::vector<UCHAR> from_ap(const std::vector<UCHAR> &llc)
{
    std::vector<UCHAR> f = {0x88, 0x02, 0x00, 0x00};
    f.insert(f.end(), fuzz_umac_env::kMe, fuzz_umac_env::kMe + 6);
    f.insert(f.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    f.insert(f.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    f.insert(f.end(), {0x00, 0x00, 0x00, 0x00});
    f.insert(f.end(), llc.begin(), llc.end());
    f.insert(f.end(), 20, 0x45);
    f.insert(f.end(), 4, 0xFC);
    return f;
}

// The same behind the firmware's receive header.
std::vector<UCHAR> with_rx_header(const std::vector<UCHAR> &frame)
{
    std::vector<UCHAR> p(40, 0);
    p[8] = static_cast<UCHAR>(frame.size() >> 8);
    p[9] = static_cast<UCHAR>(frame.size());
    p[12] = 30;
    p[19] = 0xFF; // no key
    p[20] = 0x87;
    p.reserve(p.size() + frame.size());
    p.insert(p.end(), frame.begin(), frame.end());
    return p;
}

const std::vector<UCHAR> kLlcIp = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
const std::vector<UCHAR> kLlcEapol = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

class UmacFuzzReplay : public PlatformTest {};

TEST_F(UmacFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("umac_rx", wyn_fuzz_umac_rx), 0);
    EXPECT_GT(fuzz_replay_corpus("key_eapol", wyn_fuzz_key_eapol), 0);
    EXPECT_EQ(wyn_fuzz_umac_rx(nullptr, 0), 0);
    EXPECT_EQ(wyn_fuzz_key_eapol(nullptr, 0), 0);
}

// Received data and EAPOL frames of the access point reach the port through
// the lower MAC, the glue and the upper MAC's input; a frame of a stranger
// does not.
TEST_F(UmacFuzzReplay, ReceivedFramesReachThePort)
{
    fuzz_umac_env env;
    ASSERT_TRUE(env.open());
    for (const auto *llc : {&kLlcIp, &kLlcEapol}) {
        const std::vector<UCHAR> p = with_rx_header(from_ap(*llc));
        env.htc_rx(p.data(), static_cast<ULONG>(p.size()));
    }
    std::vector<UCHAR> stranger = from_ap(kLlcIp);
    stranger[10] = 0x66;
    const std::vector<UCHAR> s = with_rx_header(stranger);
    env.htc_rx(s.data(), static_cast<ULONG>(s.size()));
    wyn_htc_rx_tasklet(env.sc, WYN_RX_TASKLET_FORCE);
    EXPECT_EQ(env.delivered, 2u);
    env.close();
}

// A pairwise key goes into the cache with the access point as its owner;
// EAPOL is sent before and after it.
TEST_F(UmacFuzzReplay, KeysInstallAndEapolIsSent)
{
    fuzz_umac_env env;
    ASSERT_TRUE(env.open());
    std::vector<UCHAR> material(32, 0x21);
    wlan_key_request r{};
    r.cipher = IEEE80211_CIPHER_AES_CCM;
    r.direction = 2;
    r.key_len = 16;
    r.macaddr = fuzz_umac_env::kAp;
    r.key_data = material.data();
    r.data_len = static_cast<ULONG>(material.size());
    r.txmic_offset = 16;
    r.rxmic_offset = 24;
    ASSERT_EQ(wlan_set_key(env.vap, IEEE80211_KEYIX_NONE, &r), 0);
    EXPECT_TRUE(env.ap->ucast_key.key_valid);
    const USHORT k = env.ap->ucast_key.key_index;
    ASSERT_LT(k, WYN_GLUE_KEYIX_MAX);
    EXPECT_EQ(env.hw->keyix_node[k], env.ap);
    std::vector<UCHAR> f = {0x08, 0x01, 0x00, 0x00};
    f.insert(f.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    f.insert(f.end(), fuzz_umac_env::kMe, fuzz_umac_env::kMe + 6);
    f.insert(f.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    f.insert(f.end(), {0x00, 0x00});
    f.insert(f.end(), kLlcEapol.begin(), kLlcEapol.end());
    f.insert(f.end(), 20, 0x01);
    fuzz_umac_frame frame(f.data(), static_cast<ULONG>(f.size()));
    EXPECT_EQ(ieee80211_vap_send(env.vap, &frame.b), 0);
    EXPECT_EQ(frame.ends, 1);
    EXPECT_EQ(env.sent, 1u);
    EXPECT_EQ(wlan_del_key(env.vap, IEEE80211_KEYIX_NONE, fuzz_umac_env::kAp), 0);
    EXPECT_EQ(env.hw->keyix_node[k], nullptr);
    env.close();
}

TEST_F(UmacFuzzReplay, GeneratedInputsRunClean)
{
    // Records of each target with random fields; received payloads of the
    // receive target mostly carry a length that matches.
    std::mt19937 rng(20261216);
    for (int n = 0; n < 150; ++n) {
        std::vector<uint8_t> in;
        for (int r = 1 + static_cast<int>(rng() % 10); r > 0; --r) {
            uint8_t op = static_cast<uint8_t>(rng() % 5);
            in.push_back(op);
            if (op != 0) {
                for (int i = 0; i < 4; ++i)
                    in.push_back(static_cast<uint8_t>(rng()));
                continue;
            }
            std::vector<UCHAR> frame = from_ap(rng() % 2 ? kLlcIp : kLlcEapol);
            for (int i = static_cast<int>(rng() % 4); i > 0; --i)
                frame[rng() % frame.size()] = static_cast<UCHAR>(rng());
            std::vector<UCHAR> p = with_rx_header(frame);
            p[19] = static_cast<UCHAR>(rng() % 3 ? 0xFF : rng());
            in.push_back(static_cast<uint8_t>(p.size() >> 8));
            in.push_back(static_cast<uint8_t>(p.size()));
            in.insert(in.end(), p.begin(), p.end());
        }
        in.push_back(1);
        in.push_back(0);
        EXPECT_EQ(wyn_fuzz_umac_rx(in.data(), in.size()), 0);
    }
    for (int n = 0; n < 150; ++n) {
        std::vector<uint8_t> in(static_cast<size_t>(rng() % 300));
        for (auto &b : in)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(wyn_fuzz_key_eapol(in.data(), in.size()), 0);
    }
}

} // namespace umac_fuzz_test
