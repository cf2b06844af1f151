// wyn-sim's main job (station_job.cpp).
#pragma once

// What a user of the adapter does: the adapter up, a scan and the networks
// found, a connection to the open network, 1,000 frames each way, a
// disconnect and the halt; the OS's indications printed as they come. DriverEntry must have run. Writes the air capture when pcapAir is
// set. True when every step agrees and no block is left.
// tessel: the adapter carries a legacy-family chip.
bool wyn_sim_station_job(const char *pcapAir, bool tessel = false);
