// wyn-sim --amp (amp_job.cpp).
#pragma once

// The adapter up with its PAL registered with a Bluetooth stack driver; the
// stack, as the host, creates a physical link to a scripted peer AMP on the
// simulated air; the AMP port starts its network on the chosen channel, the
// peer joins it, the link is secured, 1,000 ACL packets go from the stack to
// the peer and its 1,000 echoes come back to the stack, the host disconnects
// the link and the adapter is halted (the PAL deregistering). DriverEntry
// must have run. True when every step agrees and no block is left.
bool wyn_sim_amp_job(const char *pcapAir);
