// Every wyn-sim role timed as a user runs it: the runner beside this
// benchmark started as a process of its own, in turns on every processor
// this process may use and pinned to one of them, several times each. On
// the platform's discrete-event clock a run costs its CPU time, whatever
// the number of cores: "wall_over_cpu" (the unpinned run's wall time over
// its CPU time, all threads; "pinned_wall_over_cpu" the same pinned) should
// stay at most 1.25, and so should
// "unpinned_over_pinned" (the unpinned run's wall time over the pinned
// one's). Each figure is the median of the runs; "unpinned_best_over_pinned_best"
// compares the fastest of each, which a loaded machine disturbs least.
// The runs' output goes to /dev/null; a run that fails (exit status not 0)
// is an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

namespace {

constexpr int kRunsEach = 5;

// The runner in the benchmark's own directory.
std::string runner_path()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "wyn-sim";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "wyn-sim";
}

struct run_cost {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
};

// Runs the runner with one option (or none), pinned to cpu (-1: on every
// processor allowed), and waits for it.
run_cost run_role(const std::string &runner, const char *option, int cpu)
{
    run_cost c;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return c;
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(126);
        }
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        if (*option)
            execl(runner.c_str(), runner.c_str(), option, static_cast<char *>(nullptr));
        else
            execl(runner.c_str(), runner.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid)
        return c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    c.cpu = seconds(use.ru_utime) + seconds(use.ru_stime);
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return c;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double least(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

const char *const kRoles[] = {"", "--tessel", "--soft-ap", "--wifi-direct", "--amp", "--recovery"};

void BM_Role(benchmark::State &state)
{
    const char *option = kRoles[state.range(0)];
    state.SetLabel(*option ? option : "main job");
    const std::string runner = runner_path();
    // Pinned to the first processor this process may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpu = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed))
            ++cpu;
    std::vector<double> wall, cpu_s, pinned_wall, pinned_cpu;
    for (auto _ : state) {
        // In turns, so that a change in the machine's load falls on both.
        for (int i = 0; i < kRunsEach; ++i) {
            const run_cost spread = run_role(runner, option, -1);
            const run_cost pinned = run_role(runner, option, cpu);
            if (!spread.ok || !pinned.ok) {
                state.SkipWithError("the run failed (run wyn-sim with the option to see where)");
                return;
            }
            wall.push_back(spread.wall);
            cpu_s.push_back(spread.cpu);
            pinned_wall.push_back(pinned.wall);
            pinned_cpu.push_back(pinned.cpu);
        }
    }
    const double w = median(wall), c = median(cpu_s), pw = median(pinned_wall);
    state.counters["wall_s"] = w;
    state.counters["cpu_s"] = c;
    state.counters["pinned_wall_s"] = pw;
    state.counters["pinned_cpu_s"] = median(pinned_cpu);
    state.counters["wall_over_cpu"] = c > 0 ? w / c : 0;
    state.counters["pinned_wall_over_cpu"] = median(pinned_cpu) > 0 ? pw / median(pinned_cpu) : 0;
    state.counters["unpinned_over_pinned"] = pw > 0 ? w / pw : 0;
    state.counters["unpinned_best_over_pinned_best"] = least(pinned_wall) > 0 ? least(wall) / least(pinned_wall) : 0;
}
BENCHMARK(BM_Role)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
