// A call made on its own thread while the test holds what it waits for (a
// lock, or the end of an operation) past its 2-second bound: it must still be
// waiting once the bound has run out (the time-out is reported and waited
// through, never a way on), and it ends once the test lets go.
#pragma once
#include <atomic>
#include <functional>
#include <thread>
#include "platform/control.h"

class lock_waiter {
public:
    explicit lock_waiter(std::function<void()> call) : thread_([this, call] {
        call();
        done_ = true;
    }) {}
    lock_waiter(const lock_waiter &) = delete;
    ~lock_waiter()
    {
        if (thread_.joinable())
            plat_thread_join(thread_);
    }
    // Moves the clock over one bound: true when the call then still waits.
    bool waits_past_the_bound()
    {
        if (!plat_clock_wait_for_waiters(1, 100))
            return false;
        plat_clock_advance_ms(2000);
        return !done_ && plat_clock_wait_for_waiters(1, 100) && !done_;
    }
    bool done() const { return done_; }
    void join() { plat_thread_join(thread_); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};
