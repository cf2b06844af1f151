// wyn-sim's section on the simulated air.
#pragma once
#include "tools/wyn-sim/sim_adapter.h"

// Takes --pcap-air FILE at argv[*i] (advancing *i); false for any other option.
bool wyn_sim_air_option(int argc, char **argv, int *i);
// Station data frames to the simulated access point and its echoes back,
// over the lower MAC of the running adapter; true when every echo reached
// the glue.
bool show_air(sim_htc_target *target, MP_ADAPTER *adapter);
