// Replays the seeds of the fuzz target that reaches the lower MAC's device
// features from outside input (the chip's revision and EEPROM, the
// registry, frames the firmware hands up, GPIO levels, the companion
// service's private requests) under the sanitizers, and checks that every
// seed gets past its set-up and that what it hands up reaches the driver.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_dev_features(const uint8_t *data, size_t size);
ULONG wyn_fuzz_dev_features_handed();
ULONG wyn_fuzz_dev_features_spectral();

namespace dev_features_fuzz_test {

class DevFeaturesFuzzReplay : public PlatformTest {};

TEST_F(DevFeaturesFuzzReplay, SeedsRunClean)
{
    // Each brings an adapter up with its own revision, EEPROM and registry.
    fuzz_replay_seeds("dev_features",
                      {"slow_antdiv", "spectral", "pktlog", "radio_switch", "leds", "leds_modes", "leds_slow", "fast_antdiv",
                       "antcfg"},
                      wyn_fuzz_dev_features);
}

TEST_F(DevFeaturesFuzzReplay, SpectralReportsReachTheScan)
{
    const std::filesystem::path file = std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/dev_features/spectral";
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    fuzz_setup_failures() = 0;
    const ULONG handed = wyn_fuzz_dev_features_handed();
    const ULONG spectral = wyn_fuzz_dev_features_spectral();
    EXPECT_EQ(wyn_fuzz_dev_features(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GT(wyn_fuzz_dev_features_spectral(), spectral);
    EXPECT_GT(wyn_fuzz_dev_features_handed(), handed);
}

} // namespace dev_features_fuzz_test
