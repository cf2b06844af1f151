// Replays the station OID fuzz target's seed corpus under the sanitizers:
// every station handler stays inside its request, every answer keeps its
// counts inside its buffer. It runs here, beside the other tests that bring
// the miniport up: the bring-up makes the miniport HTC's upper layer for
// the rest of the process, which the fuzz program's HTC device tests must
// not find.
#include <cstdint>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_sta_oid(const uint8_t *data, size_t size);

namespace staoids_fuzz {

class StaOidFuzzReplay : public PlatformTest {};

TEST_F(StaOidFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus("sta_oid", wyn_fuzz_sta_oid), 0);
}

} // namespace staoids_fuzz
