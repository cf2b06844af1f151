// wyn-sim --soft-ap (softap_job.cpp).
#pragma once

// The adapter up, a WPA2-PSK soft AP started by the operating system, two
// scripted stations admitted and keyed by the OS's authenticator, 1,000
// CCMP-protected frames relayed between them, one disassociated, the AP
// stopped and the adapter halted; the indications the OS saw and the counts
// printed. DriverEntry must have run. True when every step agrees and no
// block is left.
bool wyn_sim_softap_job(const char *pcapAir);
