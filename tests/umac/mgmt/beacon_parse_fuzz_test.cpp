// Replays the beacon fuzz target's seed corpus, and generated bodies of the
// parsed elements with random lengths, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"

int wyn_fuzz_beacon_parse(const uint8_t *data, size_t size);

namespace {

TEST(BeaconParseFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("beacon_parse", wyn_fuzz_beacon_parse), 0);
    EXPECT_EQ(wyn_fuzz_beacon_parse(nullptr, 0), 0);
}

TEST(BeaconParseFuzzReplay, GeneratedBodiesRunClean)
{
    const uint8_t ids[] = {0, 1, 2, 3, 5, 7, 11, 37, 40, 42, 45, 48, 50, 51, 52, 60, 61, 68, 221};
    std::mt19937 rng(20261216);
    for (int n = 0; n < 400; ++n) {
        std::vector<uint8_t> in{uint8_t(rng()), uint8_t(rng()), 1, 2, 3, 4, 5, 6, 7, 8, 100, 0, uint8_t(rng()), 1};
        in.insert(in.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
        for (int e = 0; e < 5; ++e) {
            const uint8_t len = uint8_t(rng() % 40);
            const uint8_t id = ids[rng() % sizeof ids];
            in.push_back(id);
            in.push_back(len);
            for (int i = 0; i < len; ++i)
                in.push_back(id == 221 && i < 4 ? uint8_t("\x00\x50\xF2\x02\x00\x90\x4C\x33"[(rng() % 2) * 4 + i])
                                                : uint8_t(rng() % 4 ? rng() % 8 : rng()));
        }
        if (rng() % 2)
            in.pop_back(); // the last element runs past the frame
        SCOPED_TRACE(n);
        ASSERT_EQ(wyn_fuzz_beacon_parse(in.data(), in.size()), 0);
    }
}

} // namespace
