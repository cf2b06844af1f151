// Replays the seeds of the fuzz target that drives the station's power
// management as the operating system does (PM parameters, wake-up patterns
// and protocol offloads, the network list offload, power saving, D3 and
// back with frames from the air in between) under the sanitizers, and
// checks that its set-up gets where the inputs are meant to go: the device
// sleeps with wake on WLAN armed and wakes with the station still
// associated. Every input brings the adapter up anew.
#include "wyn_source_dir.h"
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_sta_power(const uint8_t *data, size_t size);
ULONG wyn_fuzz_sta_power_slept();
ULONG wyn_fuzz_sta_power_armed();

namespace {

class StaPowerFuzzReplay : public PlatformTest {};

std::vector<uint8_t> seed(const char *name)
{
    std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/sta_power" / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(StaPowerFuzzReplay, PowerRequestSeedsRunClean)
{
    // Every power OID set, queried and as a method with zeros, and the
    // companion service's private power requests; the older wake-up
    // pattern requests; power saving, forced and not, with the access
    // point's TIM; the network list with listed networks heard, asleep and
    // awake.
    fuzz_replay_seeds("sta_power",
                      {"pm_oids", "pm_oid_methods", "private_pm", "older_patterns", "power_save", "forced_sleep",
                       "network_list"},
                      wyn_fuzz_sta_power);
}

TEST_F(StaPowerFuzzReplay, TheStationSleepsArmedAndWakesAssociated)
{
    // Patterns and offloads added, D3 with wake on WLAN, a magic packet and
    // a matching frame from the access point, D0: still associated.
    for (const char *name : {"sleep_wake_wow", "sleep_lost_ap", "sleep_no_wow"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = seed(name);
        ASSERT_FALSE(bytes.empty());
        const ULONG armed = wyn_fuzz_sta_power_armed();
        const ULONG slept = wyn_fuzz_sta_power_slept();
        EXPECT_EQ(wyn_fuzz_sta_power(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(fuzz_setup_failures(), 0);
        if (std::string(name) == "sleep_wake_wow") {
            EXPECT_EQ(wyn_fuzz_sta_power_armed() - armed, 1u);
            EXPECT_EQ(wyn_fuzz_sta_power_slept() - slept, 1u);
        }
    }
}

TEST_F(StaPowerFuzzReplay, AnOffloadListOfZeroPeriodsLetsTimeMove)
{
    // A list whose scans come back to back, then D3 (which stops the
    // offload scans), or the access point's deauthentication and then the
    // list cleared (which cancels the running scan): the timer must leave
    // the clock room to move.
    fuzz_replay_seeds("sta_power", {"nlo_zero_period", "nlo_zero_period_deauth"}, wyn_fuzz_sta_power);
}

} // namespace
