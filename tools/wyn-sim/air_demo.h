// wyn-sim's section on the simulated air.
#pragma once
#include "tools/wyn-sim/sim_adapter.h"

// Takes --pcap-air FILE at argv[*i] (advancing *i); false for any other option.
bool wyn_sim_air_option(int argc, char **argv, int *i);
// The --pcap-air file, or null.
const char *wyn_sim_air_capture_path();
// The whole data road (road_demo.cpp): a fresh adapter through Initialize
// and Restart, joined to an open access point, 1,000 frames sent through
// MPSendNetBufferLists and their echoes indicated, then Pause and Halt;
// true when every count agrees and no block is left. Writes the
// --pcap-air capture.
bool wyn_sim_road_demo();
// Station data frames to the simulated access point and its echoes back,
// over the lower MAC of the running adapter; true when every echo reached
// the glue.
bool show_air(sim_htc_target *target, MP_ADAPTER *adapter);
