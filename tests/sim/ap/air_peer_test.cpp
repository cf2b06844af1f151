// Removing a peer from the air: the removal returns only once the frame
// being handed out has reached every peer of its round, so that the peer
// can be freed at once (a test takes an access point down while the
// adapter is still sending).
#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_air.h"
#include "support/platform_fixture.h"

namespace {

struct log_of {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    bool release = false;

    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
        changed.notify_all();
    }
};

struct listener {
    log_of *log;
    const char *name;
    bool hold; // waits in its hearing until the log says release
};

void hear(void *ctx, sim_air *, const sim_air_frame &)
{
    auto *l = static_cast<listener *>(ctx);
    l->log->add(l->name);
    if (l->hold) {
        std::unique_lock<std::mutex> g(l->log->lock);
        l->log->changed.wait(g, [&] { return l->log->release; });
    }
}

TEST(SimAirPeerTest, RemovalWaitsForTheRoundThatHoldsThePeer)
{
    sim_air *air = sim_air_create();
    log_of log;
    listener first{&log, "first heard", true};
    listener second{&log, "second heard", false};
    sim_air_add_peer(air, hear, &first);
    const int secondIndex = sim_air_add_peer(air, hear, &second);

    std::thread sender([&] { sim_air_transmit(air, sim_air_frame{}); });
    {
        std::unique_lock<std::mutex> g(log.lock);
        log.changed.wait(g, [&] { return !log.events.empty(); });
    }
    // The round under way holds the second peer: its removal waits for it.
    std::thread remover([&] {
        log.add("removing");
        sim_air_remove_peer(air, secondIndex);
        log.add("removed");
    });
    {
        std::unique_lock<std::mutex> g(log.lock);
        log.changed.wait(g, [&] { return log.events.size() >= 2; });
        log.release = true;
        log.changed.notify_all();
    }
    plat_thread_join(sender);
    plat_thread_join(remover);
    EXPECT_EQ(log.events, (std::vector<std::string>{"first heard", "removing", "second heard", "removed"}));

    // A later frame reaches only the first.
    sim_air_transmit(air, sim_air_frame{});
    EXPECT_EQ(log.events.back(), "first heard");
    sim_air_destroy(air);
}

// A peer that removes another from inside its own hearing does not wait
// for the round it runs in.
TEST(SimAirPeerTest, RemovalFromInsideAHearingReturns)
{
    sim_air *air = sim_air_create();
    struct remover_peer {
        sim_air *air;
        int victim;
        int heard = 0;
    } r{air, -1};
    auto hearRemove = [](void *ctx, sim_air *, const sim_air_frame &) {
        auto *p = static_cast<remover_peer *>(ctx);
        ++p->heard;
        sim_air_remove_peer(p->air, p->victim);
    };
    sim_air_add_peer(air, hearRemove, &r);
    r.victim = sim_air_add_peer(air, [](void *, sim_air *, const sim_air_frame &) {}, nullptr);
    sim_air_transmit(air, sim_air_frame{});
    EXPECT_EQ(r.heard, 1);
    sim_air_destroy(air);
}

// A frame sent from another thread while a round is under way is heard in
// turn, and its send returns only once it has been: a firmware reports a
// frame sent when the send returns, and its peers must have heard it by
// then. The first peer's hearing waits 1 ms on the virtual clock, which
// moves only once the second sender waits too.
using SimAirOrderTest = PlatformTest;
TEST_F(SimAirOrderTest, ASendDuringAnotherThreadsRoundReturnsOnceItsFrameIsHeard)
{
    plat_clock_set_auto_advance(true);
    sim_air *air = sim_air_create();
    struct slow_peer {
        KEVENT hearing;
        int heard = 0;
    } p;
    KeInitializeEvent(&p.hearing, NotificationEvent, FALSE);
    sim_air_add_peer(
        air,
        [](void *ctx, sim_air *, const sim_air_frame &) {
            auto *sp = static_cast<slow_peer *>(ctx);
            if (++sp->heard == 1) {
                KeSetEvent(&sp->hearing, 0, FALSE);
                LARGE_INTEGER ms{};
                ms.QuadPart = -10000;
                KeDelayExecutionThread(KernelMode, FALSE, &ms);
            }
        },
        &p);
    std::thread first([&] { sim_air_transmit(air, sim_air_frame{}); });
    KeWaitForSingleObject(&p.hearing, Executive, KernelMode, FALSE, nullptr);
    sim_air_transmit(air, sim_air_frame{});
    EXPECT_EQ(p.heard, 2) << "the send returned before its frame was heard";
    plat_thread_join(first);
    sim_air_destroy(air);
}

} // namespace
