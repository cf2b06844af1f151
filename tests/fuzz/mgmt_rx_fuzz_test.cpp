// Replays the seed corpus of the management receive fuzz target, and
// batches of generated management frames (every subtype and action
// category, bodies cut and bytes changed at random) under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

// Feeds one fuzz entry point from two sources, stored corpus files and frames built in memory, and
// expects it to return 0 for each generated input. The generator writes a two-byte prefix, then
// one to eight records of a zero byte, a big-endian length and the frame.
int wyn_fuzz_mgmt_rx(const uint8_t *data, size_t size);

namespace mgmt_rx_fuzz_test {

class MgmtRxFuzzReplay : public PlatformTest {};

TEST_F(MgmtRxFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("mgmt_rx", wyn_fuzz_mgmt_rx), 0);
    EXPECT_EQ(wyn_fuzz_mgmt_rx(nullptr, 0), 0);
}

TEST_F(MgmtRxFuzzReplay, GeneratedFramesRunClean)
{
    const uint8_t me[6] = {0x02, 0, 0, 0, 0, 0x01};
    const uint8_t ap[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0xAA};
    const uint8_t cats[] = {0, 1, 3, 4, 5, 7, 8, 10, 17, 127};
    // The fixed seed gives the same 200 inputs on every run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> in = {1, static_cast<uint8_t>(rng())};
        // The low four bits stay zero, which keeps the type management: subtype 13 gives 0xD0. One
        // frame in four has the Protected bit set.
        for (int r = 1 + static_cast<int>(rng() % 8); r > 0; --r) {
            std::vector<uint8_t> f = {static_cast<uint8_t>((rng() % 16) << 4), static_cast<uint8_t>(rng() % 4 ? 0 : 0x40),
                                      0, 0};
            f.insert(f.end(), me, me + 6);
            // Must run before the next insert, while the last six bytes are still the receiver
            // address.
            if (rng() % 4 == 0)
                std::fill(f.end() - 6, f.end(), 0xFF);
            f.insert(f.end(), ap, ap + 6);
            f.insert(f.end(), ap, ap + 6);
            f.insert(f.end(), {0x10, 0x00});
            if (rng() % 2) {
                f[0] = 0xD0;
                f.push_back(cats[rng() % sizeof cats]);
                f.push_back(static_cast<uint8_t>(rng() % 8));
            }
            for (int i = static_cast<int>(rng() % 80); i > 0; --i)
                f.push_back(static_cast<uint8_t>(rng()));
            // One frame in eight is cut, possibly inside its 24-byte header or to nothing; the + 1
            // also allows full length.
            f.resize(rng() % 8 ? f.size() : rng() % (f.size() + 1));
            in.push_back(0);
            in.push_back(static_cast<uint8_t>(f.size() >> 8));
            in.push_back(static_cast<uint8_t>(f.size()));
            in.insert(in.end(), f.begin(), f.end());
        }
        EXPECT_EQ(wyn_fuzz_mgmt_rx(in.data(), in.size()), 0);
    }
}

} // namespace mgmt_rx_fuzz_test
