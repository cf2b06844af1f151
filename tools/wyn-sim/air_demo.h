// wyn-sim's section on the simulated air.
#pragma once
#include <cstdio>
#include "tools/wyn-sim/sim_adapter.h"

struct sim_air;

// The air capture the sections of a run share (--pcap-air with --layers,
// --recovery, --power-save): begun before the first section, its header
// written (false when it cannot be); each section gives its air the open
// capture and, after its run, its count; ended after the last.
bool wyn_sim_air_capture_begin(const char *path);
// The open capture, or null.
std::FILE *wyn_sim_air_capture();
// After a section on `air`: what it added, printed; false when a write failed.
bool wyn_sim_air_capture_section(const char *section, sim_air *air);
// Flushes and closes the capture; false when a write failed.
bool wyn_sim_air_capture_end();
// The whole data road (road_demo.cpp): a fresh adapter through Initialize
// and Restart, joined to an open access point, 1,000 frames sent through
// MPSendNetBufferLists and their echoes indicated, then Pause and Halt;
// true when every count agrees and no block is left. Writes the
// shared air capture.
bool wyn_sim_road_demo();
// Station data frames to the simulated access point and its echoes back,
// over the lower MAC of the running adapter; true when every echo reached
// the glue.
bool show_air(sim_htc_target *target, MP_ADAPTER *adapter);
