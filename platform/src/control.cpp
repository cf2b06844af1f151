// Failure injection and the reset of every recorded fact.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <openssl/crypto.h>
#include "platform/control.h"
#include "internal.h"

namespace {
struct fail_point {
    int countdown; // calls left before the first failure
    int failures;  // failures left
};
std::mutex g_fail_lock;
std::map<std::string, fail_point> g_fail;
// Points armed: the checks on the hot paths look no further while none is.
std::atomic<size_t> g_fail_armed{0};

std::vector<void (*)()> &reset_hooks()
{
    static std::vector<void (*)()> hooks;
    return hooks;
}
} // namespace

void plat_on_reset(void (*fn)()) { reset_hooks().push_back(fn); }

void plat_fail_at(const char *point, int nth, int count)
{
    std::lock_guard<std::mutex> g(g_fail_lock);
    g_fail[point] = fail_point{nth - 1, count};
    g_fail_armed = g_fail.size();
}

void plat_fail_clear()
{
    std::lock_guard<std::mutex> g(g_fail_lock);
    g_fail.clear();
    g_fail_armed = 0;
}

bool plat_fail_check(const char *point)
{
    if (g_fail_armed.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> g(g_fail_lock);
    auto it = g_fail.find(point);
    if (it == g_fail.end())
        return false;
    if (it->second.countdown > 0) {
        --it->second.countdown;
        return false;
    }
    if (--it->second.failures <= 0) {
        g_fail.erase(it);
        g_fail_armed = g_fail.size();
    }
    return true;
}

namespace plat {
void shutdown_at_exit()
{
    static std::once_flag once;
    // libcrypto frees a thread's own state (error queue, random generator)
    // when the thread ends, but only until its own exit-time cleanup has
    // run: set it up first, so that its cleanup runs after ours has joined
    // the threads that used it.
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        std::atexit(plat_shutdown);
    });
}
} // namespace plat

void plat_shutdown()
{
    // Completions may queue work items and DPCs, and work items DPCs: stop
    // the producers first. Threads left waiting for ever are no hang here.
    plat::stopping(true);
    plat::usb_shutdown();
    plat::workitems_shutdown();
    plat::dispatcher_shutdown();
    plat::stopping(false);
}

int plat_service_threads()
{
    return plat::usb_service_threads() + plat::workitems_service_threads() +
           plat::dispatcher_service_threads();
}

void plat_reset()
{
    plat_fail_clear();
    plat::dbg_reset();
    plat::mem_reset();
    plat::ndis_reset();
    plat::wdf_reset();
    plat::dispatcher_reset();
    plat::workitems_reset();
    for (auto fn : reset_hooks())
        fn();
}
