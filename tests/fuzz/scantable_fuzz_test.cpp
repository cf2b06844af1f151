// Replays the seed corpus of the scan-table target (beacons and probe
// responses into a vap's scan table) and batches of mutated seeds under the
// sanitizers, and checks that the seeds' frames get into the table, so that
// a target stuck in its set-up fails here.
#include "wyn_source_dir.h"
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_scan_table(const uint8_t *data, size_t size);
ULONG wyn_fuzz_scan_table_last_entries();

namespace scantable_fuzz_test {

std::vector<uint8_t> scantable_fuzz_seed(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::vector<uint8_t>> scantable_fuzz_seeds()
{
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto &e :
         std::filesystem::directory_iterator(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/scan_table"))
        seeds.push_back(scantable_fuzz_seed(e.path()));
    return seeds;
}

class ScanTableFuzzReplay : public PlatformTest {};

TEST_F(ScanTableFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GE(fuzz_replay_corpus("scan_table", wyn_fuzz_scan_table), 7);
    EXPECT_EQ(wyn_fuzz_scan_table(nullptr, 0), 0);
}

// Each seed leaves entries in the table before its flush.
TEST_F(ScanTableFuzzReplay, SeedFramesReachTheTable)
{
    const std::vector<std::vector<uint8_t>> seeds = scantable_fuzz_seeds();
    ASSERT_FALSE(seeds.empty());
    for (const std::vector<uint8_t> &s : seeds) {
        ASSERT_EQ(wyn_fuzz_scan_table(s.data(), s.size()), 0);
        EXPECT_GT(wyn_fuzz_scan_table_last_entries(), 0u);
    }
}

// Seeds with a few bytes changed, cut or repeated.
TEST_F(ScanTableFuzzReplay, MutatedSeedsRunClean)
{
    const std::vector<std::vector<uint8_t>> seeds = scantable_fuzz_seeds();
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(20261216);
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> in = seeds[rng() % seeds.size()];
        if (in.empty())
            continue;
        for (int i = static_cast<int>(rng() % 8); i > 0; --i)
            in[rng() % in.size()] = static_cast<uint8_t>(rng());
        if (rng() % 4 == 0)
            in.resize(rng() % in.size());
        if (rng() % 5 == 0) {
            const std::vector<uint8_t> more = seeds[rng() % seeds.size()];
            in.insert(in.end(), more.begin() + 1, more.end());
        }
        EXPECT_EQ(wyn_fuzz_scan_table(in.data(), in.size()), 0);
    }
}

} // namespace scantable_fuzz_test
