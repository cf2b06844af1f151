// Replays the receive-road fuzz target's seed corpus, and a batch of
// generated inputs, under the sanitizers.
#include "wyn_source_dir.h"
#include <cstdint>
#include <random>
#include <vector>
#include "support/fuzz_replay.h"
#include "platform/types.h"
#include "support/platform_fixture.h"

int wyn_fuzz_rx_road(const uint8_t *data, size_t size);
ULONG wyn_fuzz_rx_road_delivered();

namespace {

class RxRoadFuzzReplay : public PlatformTest {};

TEST_F(RxRoadFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("rx_road", wyn_fuzz_rx_road), 0);
    EXPECT_EQ(wyn_fuzz_rx_road(nullptr, 0), 0);
}

TEST_F(RxRoadFuzzReplay, SeedsOfTheUpperMacReachItsPort)
{
    // Fragments, A-MSDUs and the other data forms of the access point get
    // through reordering and the upper MAC's input to the port.
    for (const char *name : {"upper_fragments", "upper_amsdu", "upper_forms"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/rx_road" / name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        const ULONG before = wyn_fuzz_rx_road_delivered();
        EXPECT_EQ(wyn_fuzz_rx_road(bytes.data(), bytes.size()), 0);
        EXPECT_GT(wyn_fuzz_rx_road_delivered(), before);
    }
}

TEST_F(RxRoadFuzzReplay, GeneratedInputsRunClean)
{
    // Received payloads whose length field often matches, among the other records.
    std::mt19937 rng(20261215);
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> in;
        int records = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < records; ++r) {
            uint8_t op = static_cast<uint8_t>(rng() % 5);
            in.push_back(op);
            if (op != 0) {
                for (int i = 0; i < 4; ++i)
                    in.push_back(static_cast<uint8_t>(rng()));
                continue;
            }
            size_t frame = rng() % 64;
            size_t len = 40 + frame;
            in.push_back(static_cast<uint8_t>(len >> 8));
            in.push_back(static_cast<uint8_t>(len));
            std::vector<uint8_t> p(len);
            for (auto &b : p)
                b = static_cast<uint8_t>(rng());
            if (rng() % 4) {
                p[8] = static_cast<uint8_t>(frame >> 8);
                p[9] = static_cast<uint8_t>(frame);
                p[10] = rng() % 3 ? 0 : p[10];
                if (frame)
                    p[40] = rng() % 2 ? 0x88 : 0x84;
            }
            in.insert(in.end(), p.begin(), p.end());
        }
        EXPECT_EQ(wyn_fuzz_rx_road(in.data(), in.size()), 0);
    }
}

} // namespace
