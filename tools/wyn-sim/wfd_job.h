// wyn-sim --wifi-direct (wfd_job.cpp).
#pragma once

// The adapter up; the operating system's Wi-Fi Direct session creates the
// device port, discovers two scripted P2P devices and forms a group with
// each through GO negotiation. The first becomes the group owner and the OS
// joins its group on a client port (WPA2-PSK, its own supplicant); the
// owner announces absences (NoA and OppPS with a CTWindow) and our client
// sends nothing while it is away; 1,000 CCMP-protected frames go each way,
// then 40 more 7 ms apart; the client leaves. The OS owns the group the
// second one joins: named in our Confirmation and started on the channel
// it announced, our group owner answers the client's probe with the
// group's P2P element and beacons with it; 1,000 frames each way; the
// client is sent away and the adapter is halted. The indications the OS
// saw and the counts printed. DriverEntry must have run. True when every
// step agrees and no block is left.
bool wyn_sim_wfd_job(const char *pcapAir);
