// The runner's main job (DriverEntry, the station session: bring-up, scan,
// WPA2-PSK connection, 1,000 frames each way, roam, disconnect, halt, and
// Unload) timed whole: its wall time and the process's CPU time (all
// threads). On the platform's discrete-event clock a run costs its CPU time,
// not its simulated time: "wall_over_cpu" should stay near 1 (at most 1.2);
// a larger value says threads sat waiting for time that the clock did not
// give them at once. "simulated_s" is the platform time the job spans.
// The job's own printing goes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"
#include "tools/wyn-sim/station_job.h"

namespace {

double process_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the job as main() does; false when any step failed.
bool run_main_job()
{
    static DRIVER_OBJECT driverObject;
    static WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wyn";
    UNICODE_STRING registryPath{static_cast<USHORT>(sizeof path - 2), sizeof path, path};
    plat_reset();
    if (!NT_SUCCESS(DriverEntry(&driverObject, &registryPath)))
        return false;
    plat_ndis_registration reg = plat_ndis_registration_state();
    reg.chars.SetOptionsHandler(reg.driver_handle, nullptr);
    const bool ok = wyn_sim_station_job(nullptr);
    reg.chars.UnloadHandler(&driverObject);
    plat_clock_set_auto_advance(false);
    return ok;
}

void BM_MainJob(benchmark::State &state)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    double wall = 0, cpu = 0, simulated = 0;
    bool ok = saved >= 0 && null >= 0;
    for (auto _ : state) {
        if (!ok)
            break;
        dup2(null, STDOUT_FILENO);
        const ULONGLONG t0 = plat_clock_now_us();
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_s();
        ok = run_main_job();
        std::fflush(stdout);
        cpu += process_cpu_s() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        simulated += static_cast<double>(plat_clock_now_us() - t0) / 1e6;
        dup2(saved, STDOUT_FILENO);
    }
    if (saved >= 0)
        close(saved);
    if (null >= 0)
        close(null);
    if (!ok) {
        state.SkipWithError("the main job failed (run wyn-sim to see where)");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["wall_over_cpu"] = cpu > 0 ? wall / cpu : 0;
    state.counters["simulated_s"] = simulated / n;
}
BENCHMARK(BM_MainJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

} // namespace
