// Replays the OID fuzz target's seed corpus under the sanitizers: every
// answer keeps its counts inside its buffer.
#include <cstdint>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_oid(const uint8_t *data, size_t size);

namespace {

class OidFuzzReplay : public PlatformTest {};

TEST_F(OidFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("oid", wyn_fuzz_oid), 0);
}

} // namespace
