// Replays the element fuzz target's seed corpus, and generated element runs
// for every vap kind, under the sanitizers.
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"

int wyn_fuzz_ie_parse(const uint8_t *data, size_t size);

namespace {

TEST(IeParseFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("ie_parse", wyn_fuzz_ie_parse), 0);
    EXPECT_EQ(wyn_fuzz_ie_parse(nullptr, 0), 0);
}

TEST(IeParseFuzzReplay, GeneratedElementRunsRunClean)
{
    // Runs of well-framed elements of the parsed ids with random bodies.
    const uint8_t ids[] = {48, 68, 45, 51, 61, 52, 56, 221, 37, 60};
    std::mt19937 rng(20261215);
    for (int n = 0; n < 400; ++n) {
        std::vector<uint8_t> in{uint8_t(n), uint8_t(rng())};
        for (int e = 0; e < 4; ++e) {
            const uint8_t len = uint8_t(rng() % 70);
            in.push_back(ids[rng() % sizeof ids]);
            in.push_back(len);
            for (int i = 0; i < len; ++i)
                in.push_back(uint8_t(rng() % 4 ? rng() % 4 : rng()));
        }
        SCOPED_TRACE(n);
        ASSERT_EQ(wyn_fuzz_ie_parse(in.data(), in.size()), 0);
    }
}

} // namespace
