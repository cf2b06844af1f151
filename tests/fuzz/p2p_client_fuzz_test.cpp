// Replays the seeds of the fuzz target that puts our device in a scripted
// P2P group as a client (the Wi-Fi Direct port or the older private path;
// the owner's absences, power save, action frames and deauthentication from
// the input) under the sanitizers, and checks that each seed gets where it
// is meant to: a join that completes on each path, and a client in the
// group our own owner runs; and that each leaves the station port an
// extensible station again, as the next input expects to find it.
#include <cstdint>
#include "support/fuzz_replay.h"
#include "support/platform_fixture.h"

int wyn_fuzz_p2p_client(const uint8_t *data, size_t size);
ULONG wyn_fuzz_p2p_client_joined();
ULONG wyn_fuzz_p2p_client_older_joined();
ULONG wyn_fuzz_p2p_client_guests();
ULONG wyn_fuzz_p2p_client_unrestored();

namespace {

class P2pClientFuzzReplay : public PlatformTest {};

TEST_F(P2pClientFuzzReplay, SeedsReachTheirGroup)
{
    struct row {
        const char *seed;
        ULONG joined, older, guests;
    };
    const row rows[] = {
        {"join_wfd", 1, 0, 0},
        {"join_ps", 1, 0, 0},
        {"join_older", 1, 1, 0},
        {"join_search", 1, 0, 0},
        {"join_glue", 1, 1, 0},
        {"older_discovery", 0, 0, 0},
        {"own_group", 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.seed);
        const ULONG joined = wyn_fuzz_p2p_client_joined(), older = wyn_fuzz_p2p_client_older_joined();
        const ULONG guests = wyn_fuzz_p2p_client_guests(), unrestored = wyn_fuzz_p2p_client_unrestored();
        fuzz_replay_seeds("p2p_client", {r.seed}, wyn_fuzz_p2p_client);
        EXPECT_EQ(wyn_fuzz_p2p_client_joined() - joined, r.joined);
        EXPECT_EQ(wyn_fuzz_p2p_client_older_joined() - older, r.older);
        EXPECT_EQ(wyn_fuzz_p2p_client_guests() - guests, r.guests);
        EXPECT_EQ(wyn_fuzz_p2p_client_unrestored() - unrestored, 0u) << "the station port kept its P2P role";
    }
}

} // namespace
