// Replays the seeds of the fuzz target that drives Wi-Fi Direct as the
// operating system does (its OIDs on the device and role ports, P2P frames
// from the air, the scripted devices' requests) under the sanitizers, and
// checks that its set-up gets where the inputs are meant to go: a
// discovery that lists the devices on the air, and a GO negotiation that
// completes. Every input brings the adapter up anew.
#include "wyn_source_dir.h"
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_wfd_os(const uint8_t *data, size_t size);
ULONG wyn_fuzz_wfd_os_discovered();
ULONG wyn_fuzz_wfd_os_negotiated();
ULONG wyn_fuzz_wfd_os_admitted();
ULONG wyn_fuzz_wfd_os_older_devices();
ULONG wyn_fuzz_wfd_os_older_roles();
ULONG wyn_fuzz_wfd_os_older_listens();

namespace {

class WfdOsFuzzReplay : public PlatformTest {};

std::vector<uint8_t> seed(const char *name)
{
    std::ifstream in(std::filesystem::path(WYN_SOURCE_DIR) / "fuzz/corpus/wfd_os" / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(WfdOsFuzzReplay, OidAndAirSeedsRunClean)
{
    // Every Wi-Fi Direct OID set and the answer frames sent direct with
    // bodies of zeros, on every kind of port and on one that is not; P2P
    // action frames of every subtype from the air; the devices' requests.
    // (The other seeds run in the fuzzer: each brings an adapter up.)
    fuzz_replay_seeds("wfd_os", {"oids", "direct_sets", "air_actions", "peer_requests"}, wyn_fuzz_wfd_os);
}

TEST_F(WfdOsFuzzReplay, DiscoveryListsTheDevicesOnTheAir)
{
    const std::vector<uint8_t> bytes = seed("discover");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_wfd_os_discovered();
    EXPECT_EQ(wyn_fuzz_wfd_os(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_GE(wyn_fuzz_wfd_os_discovered() - before, 2u);
}

TEST_F(WfdOsFuzzReplay, GroupOwnerNegotiationCompletes)
{
    // A group-owner port, a discovery, and a negotiation that we win; then
    // our group starts on it.
    const std::vector<uint8_t> bytes = seed("own_group");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_wfd_os_negotiated();
    EXPECT_EQ(wyn_fuzz_wfd_os(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_EQ(wyn_fuzz_wfd_os_negotiated() - before, 1u);
}

TEST_F(WfdOsFuzzReplay, AClientJoinsTheGroupWeOwn)
{
    // Our group started after a negotiation we win; a P2P client asks to
    // join, the OS is asked and admits it (it sleeps after).
    const std::vector<uint8_t> bytes = seed("group_client");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_wfd_os_admitted();
    EXPECT_EQ(wyn_fuzz_wfd_os(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_EQ(wyn_fuzz_wfd_os_admitted() - before, 1u);
}

TEST_F(WfdOsFuzzReplay, ClientsJoinTheGroupWeOwn)
{
    // As above, then a second client without a P2P element joins after the
    // clock has moved on, while our device visits its listen channel: it
    // asks again on no answer and is admitted too.
    const std::vector<uint8_t> bytes = seed("group_clients");
    ASSERT_FALSE(bytes.empty());
    const ULONG before = wyn_fuzz_wfd_os_admitted();
    EXPECT_EQ(wyn_fuzz_wfd_os(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(fuzz_setup_failures(), 0);
    EXPECT_EQ(wyn_fuzz_wfd_os_admitted() - before, 2u);
}

TEST_F(WfdOsFuzzReplay, OlderPathSeedsReachADevicePortAListenAndARole)
{
    // The private requests of a user-mode P2P service: a private device
    // port that listens and scans; the station port turned P2P client or
    // group owner (which starts its group and makes a device port too);
    // the glue's faked connection. Each seed gets where it is meant to.
    struct row {
        const char *seed;
        ULONG devices, listens, roles;
    };
    const row rows[] = {
        {"older_device", 1, 1, 0},
        {"older_client", 0, 0, 1},
        {"older_go", 1, 0, 1},
        {"older_glue", 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.seed);
        const std::vector<uint8_t> bytes = seed(r.seed);
        ASSERT_FALSE(bytes.empty());
        const ULONG devices = wyn_fuzz_wfd_os_older_devices(), roles = wyn_fuzz_wfd_os_older_roles();
        const ULONG listens = wyn_fuzz_wfd_os_older_listens();
        fuzz_setup_failures() = 0;
        EXPECT_EQ(wyn_fuzz_wfd_os(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(fuzz_setup_failures(), 0);
        EXPECT_EQ(wyn_fuzz_wfd_os_older_devices() - devices, r.devices);
        EXPECT_EQ(wyn_fuzz_wfd_os_older_roles() - roles, r.roles);
        EXPECT_GE(wyn_fuzz_wfd_os_older_listens() - listens, r.listens);
    }
}

} // namespace
