// wyn-sim: one line of the WMI commands the simulated firmware took since a
// mark, each with its payload bytes; name() picks the commands to show.
#pragma once
#include <cstdio>
#include <string>
#include <vector>
#include "sim/sim_htc_target.h"

inline void wyn_sim_print_wmi(sim_htc_target *t, size_t mark, const char *(*name)(USHORT id))
{
    std::vector<sim_htc_wmi_record> log = sim_htc_wmi_log(t);
    std::string line;
    for (size_t i = mark; i < log.size(); ++i) {
        const char *what = name(log[i].id);
        if (!what)
            continue;
        char item[64];
        std::snprintf(item, sizeof item, "%s%u %s", line.empty() ? "" : ", ", log[i].id, what);
        line += item;
        if (!log[i].payload.empty()) {
            line += " (";
            for (size_t b = 0; b < log[i].payload.size(); ++b) {
                std::snprintf(item, sizeof item, "%s%02x", b ? " " : "", log[i].payload[b]);
                line += item;
            }
            line += ")";
        }
    }
    std::printf("    WMI: %s\n", line.empty() ? "none" : line.c_str());
}
