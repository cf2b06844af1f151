// Replays the seed corpus of the fuzz target that drives the Bluetooth AMP
// port from outside (the host's HCI commands and ACL data through the
// control device, the peer AMP's frames on the air) under the sanitizers,
// and checks that its set-up gets a physical link created and secured, so
// that a target stuck in its set-up fails here.
#include "wyn_source_dir.h"
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_amp(const uint8_t *data, size_t size);
ULONG wyn_fuzz_amp_links_complete();

namespace amp_fuzz_test {

class AmpFuzzReplay : public PlatformTest {};

TEST_F(AmpFuzzReplay, CorpusRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("amp", wyn_fuzz_amp), 0);
}

TEST_F(AmpFuzzReplay, TheHostsLinkToThePeerIsSecured)
{
    // The host creates a physical link, the scripted peer joins and the
    // PALs secure it: the host is told the link is complete.
    std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/amp/create_secure", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    fuzz_setup_failures() = 0;
    const ULONG before = wyn_fuzz_amp_links_complete();
    EXPECT_EQ(wyn_fuzz_amp(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_EQ(wyn_fuzz_amp_links_complete(), before + 1);
}

} // namespace amp_fuzz_test
