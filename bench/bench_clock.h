// The calling thread's CPU time as a clock: on a loaded machine the wall
// clock also counts other programs' turns, and a ratio of two wall times
// taken moments apart says more about the load than about the code.
#pragma once
#include <time.h>
#include <chrono>

struct thread_cpu_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<thread_cpu_clock>;
    static constexpr bool is_steady = true;
    static time_point now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
