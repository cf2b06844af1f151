// wyn-sim --wifi-direct (wfd_job.cpp).
#pragma once

// The adapter up; the operating system's Wi-Fi Direct session creates the
// device port, discovers the scripted P2P device and forms a group with it
// through GO negotiation; the device becomes the group owner and the OS
// joins its group on a client port (WPA2-PSK, its own supplicant); 1,000
// CCMP-protected frames go each way; the client leaves and the adapter is
// halted. The indications the OS saw and the counts printed. DriverEntry
// must have run. True when every step agrees and no block is left.
bool wyn_sim_wfd_job(const char *pcapAir);
