// Replays the seed corpus of the management-frame target (beacons, probe
// responses and action frames of the access point on a station vap) and
// batches of mutated seeds under the sanitizers, and checks that the
// target's set-up lets a beacon reach the station's beacon handling and an
// SA query be answered, so that a target stuck in its set-up fails here.
#include "wyn_source_dir.h"
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/fuzz_mgmt.h"
#include "support/platform_fixture.h"
#include "umac/ieee80211_beacon_parse.h"

int wyn_fuzz_mgmt(const uint8_t *data, size_t size);

namespace mgmt_fuzz_test {

std::vector<uint8_t> mgmt_fuzz_seed(const char *name)
{
    const std::filesystem::path p = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/mgmt" / name;
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MgmtFuzzReplay : public PlatformTest {};

TEST_F(MgmtFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GE(fuzz_replay_corpus("mgmt", wyn_fuzz_mgmt), 10);
    EXPECT_EQ(wyn_fuzz_mgmt(nullptr, 0), 0);
}

// The target's station: a beacon of its access point parses, and an SA
// query request of the access point is answered.
TEST_F(MgmtFuzzReplay, BeaconsAndActionsReachTheStation)
{
    fuzz_mgmt_env mgmt;
    ASSERT_TRUE(mgmt.open());
    fuzz_umac_env &env = mgmt.umac;
    ieee80211vap *vap = env.vap;
    mgmt.mlme.im_connection_up = 1;
    std::vector<UCHAR> beacon = {0x80, 0, 0, 0};
    beacon.insert(beacon.end(), 6, 0xFF);
    beacon.insert(beacon.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    beacon.insert(beacon.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    beacon.insert(beacon.end(), {0x10, 0x00});
    beacon.insert(beacon.end(), 8, 0x11);                          // timestamp
    beacon.insert(beacon.end(), {100, 0, 0x01, 0x04});             // interval, capability
    beacon.insert(beacon.end(), {0, 4, 'f', 'u', 'z', 'z'});       // SSID
    beacon.insert(beacon.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});   // rates
    beacon.insert(beacon.end(), {3, 1, 1, 5, 4, 0, 1, 0, 0});      // DS, TIM
    // The parse finds the elements behind the fixed fields (the scan table
    // that takes the beacon further is not there yet).
    scan_entry_parameters out{};
    ASSERT_EQ(ieee80211_parse_beacon(vap, beacon.data() + 24, beacon.data(), ULONG(beacon.size() - 24), 0x80, &out), 0);
    ASSERT_NE(out.ie_list.tim, nullptr);
    EXPECT_EQ(out.ie_list.tim[0], 5);
    EXPECT_EQ(out.beacon_interval, 100);
    fuzz_umac_frame b(beacon.data(), static_cast<ULONG>(beacon.size()));
    ieee80211_rx_status rs{};
    ieee80211_recv_mgmt(env.ap, &b.b, 0x80, &rs);

    std::vector<UCHAR> query = {0xD0, 0, 0, 0};
    query.insert(query.end(), fuzz_umac_env::kMe, fuzz_umac_env::kMe + 6);
    query.insert(query.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    query.insert(query.end(), fuzz_umac_env::kAp, fuzz_umac_env::kAp + 6);
    query.insert(query.end(), {0x20, 0x00, 8, 0, 0x12, 0x34});
    fuzz_umac_frame q(query.data(), static_cast<ULONG>(query.size()));
    const ULONG sent = env.sent;
    ieee80211_recv_mgmt(env.ap, &q.b, 0xD0, &rs);
    EXPECT_EQ(env.sent, sent + 1) << "the SA query response";

    mgmt.close();
}

// Seeds with a few bytes changed, cut or repeated.
TEST_F(MgmtFuzzReplay, MutatedSeedsRunClean)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/mgmt"))
        seeds.push_back(mgmt_fuzz_seed(e.path().filename().c_str()));
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(20261216);
    for (int n = 0; n < 120; ++n) {
        std::vector<uint8_t> in = seeds[rng() % seeds.size()];
        if (in.empty())
            continue;
        for (int i = static_cast<int>(rng() % 8); i > 0; --i)
            in[rng() % in.size()] = static_cast<uint8_t>(rng());
        if (rng() % 4 == 0)
            in.resize(rng() % in.size());
        EXPECT_EQ(wyn_fuzz_mgmt(in.data(), in.size()), 0);
    }
}

} // namespace mgmt_fuzz_test
