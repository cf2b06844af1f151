// Replays the PAL fuzz target's seed corpus, and generated inputs of every
// chunk kind, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"

// Runs the target over its corpus and on empty input, then on 40 generated inputs: one leading
// byte and twelve chunks, each a kind, a length and exactly that many bytes.
int wyn_fuzz_pal(const uint8_t *data, size_t size);

namespace {

TEST(PalFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("pal", wyn_fuzz_pal), 0);
    EXPECT_EQ(wyn_fuzz_pal(nullptr, 0), 0);
}

TEST(PalFuzzReplay, GeneratedChunksRunClean)
{
    std::mt19937 rng(20261217);
    for (int n = 0; n < 40; ++n) {
        // The remainder is taken before the mask, so the else branch gives 0 or 2; n = 1, 5, 9 and
        // so on give 1.
        std::vector<uint8_t> in{static_cast<uint8_t>(n % 4 == 1 ? 1 : rng() % 4 & 2)};
        for (int c = 0; c < 12; ++c) {
            const uint8_t kind = static_cast<uint8_t>(rng() % 5);
            const uint8_t len = static_cast<uint8_t>(rng() % 120);
            in.push_back(kind);
            in.push_back(len);
            for (int i = 0; i < len; ++i)
                in.push_back(static_cast<uint8_t>(rng() % 3 ? rng() % 8 : rng()));
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(wyn_fuzz_pal(in.data(), in.size()), 0);
    }
}

} // namespace
