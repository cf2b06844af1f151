// Replays the Wi-Fi Direct frame fuzz target's seed corpus, and mutations
// of it, under the sanitizers.
#include "wyn_source_dir.h"
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

// Runs the target over its corpus and on empty input, then on 60 altered copies of each seed file,
// expecting 0 every time. Each copy starts from the untouched seed, so edits do not pile up
// between rounds.
int wyn_fuzz_p2p_frame(const uint8_t *data, size_t size);

namespace {

class P2pFrameFuzzReplay : public PlatformTest {};

TEST_F(P2pFrameFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("p2p_frame", wyn_fuzz_p2p_frame), 0);
    EXPECT_EQ(wyn_fuzz_p2p_frame(nullptr, 0), 0);
}

TEST_F(P2pFrameFuzzReplay, MutatedSeedsRunClean)
{
    // Byte flips, cuts and length changes of every seed.
    std::mt19937 rng(20261217);
    const std::filesystem::path dir = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/p2p_frame";
    // One generator serves all the files and directory order is unspecified, so a seed's mutations
    // can differ between machines despite the fixed start value.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int n = 0; n < 60; ++n) {
            std::vector<uint8_t> m = seed;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // Offsets start at 2, so a 10-byte input is edited at 2 to 9; stopping at two bytes
            // keeps the modulus above zero.
            for (int e = 0; e < edits && m.size() > 2; ++e) {
                const size_t at = 2 + rng() % (m.size() - 2);
                switch (rng() % 3) {
                case 0: m[at] = static_cast<uint8_t>(rng()); break;
                case 1: m.resize(at); break;
                // Adding 255 wraps to minus one: 0x00 becomes 0xFF.
                default: m[at] = static_cast<uint8_t>(m[at] + (rng() % 2 ? 1 : 255)); break;
                }
            }
            SCOPED_TRACE(entry.path().filename().string() + " #" + std::to_string(n));
            ASSERT_EQ(wyn_fuzz_p2p_frame(m.data(), m.size()), 0);
        }
    }
}

} // namespace
