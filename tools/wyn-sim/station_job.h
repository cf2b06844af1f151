// wyn-sim's main job (station_job.cpp).
#pragma once

// What a user of the adapter does: the adapter up, a scan and the networks
// found, a connection to the open network, 1,000 frames each way, a
// disconnect and the halt; the OS's indications printed as they come. DriverEntry must have run. Writes the air capture when pcapAir is
// set. True when every step agrees and no block is left.
// tessel: the adapter carries a legacy-family chip. pktlog: the packet log
// runs from the bring-up on and is written to this file before the halt
// (its 8-byte header, then the records oldest first). spectral: once
// connected, a spectral scan on the channel for a second of the air, its
// sample messages written to this file back to back.
bool wyn_sim_station_job(const char *pcapAir, bool tessel = false, const char *pktlog = nullptr,
                         const char *spectral = nullptr);
