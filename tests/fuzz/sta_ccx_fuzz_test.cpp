// Replays the seeds of the fuzz target that drives the station's client
// extensions (the companion's records and private OIDs, radio
// measurements, IAPP packets, the access points' elements, roams) under
// the sanitizers, and checks that its set-up gets where the inputs are
// meant to go: measurements that report back and IAPP packets that reach
// the companion. Every input brings the adapter up anew.
#include "wyn_source_dir.h"
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_sta_ccx(const uint8_t *data, size_t size);
ULONG wyn_fuzz_sta_ccx_indications();
ULONG wyn_fuzz_sta_ccx_rm_reports();
ULONG wyn_fuzz_sta_ccx_iapp_received();

namespace {

class StaCcxFuzzReplay : public PlatformTest {};

TEST_F(StaCcxFuzzReplay, CompanionAndAccessPointSeedsRunClean)
{
    // The private queries and sets both ways, records of every code, the
    // association waiting for the companion's elements, a roam to the
    // second access point. (The other seeds run in the fuzzer.)
    fuzz_replay_seeds("sta_ccx", {"queries", "sets", "records", "assoc_elements", "roam"}, wyn_fuzz_sta_ccx);
}

// A seed run alone; the counter's growth over it.
ULONG grows(const char *name, ULONG (*counter)())
{
    const std::vector<uint8_t> bytes = fuzz_seed("sta_ccx", name);
    EXPECT_FALSE(bytes.empty()) << name;
    fuzz_setup_failures() = 0;
    const ULONG before = counter();
    EXPECT_EQ(wyn_fuzz_sta_ccx(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    return counter() - before;
}

TEST_F(StaCcxFuzzReplay, MeasurementsReportBack)
{
    // A channel load and a noise histogram, each ended by its report, then
    // two requests at once: the second refused while the first runs.
    EXPECT_GE(grows("rm_load_noise", wyn_fuzz_sta_ccx_rm_reports), 3u);
}

TEST_F(StaCcxFuzzReplay, IappPacketsReachTheCompanion)
{
    EXPECT_GE(grows("iapp", wyn_fuzz_sta_ccx_iapp_received), 2u);
}

} // namespace
