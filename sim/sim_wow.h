// The chip's watch while the host sleeps with wake on WLAN armed: frames
// heard on the air are matched against the patterns the host wrote to the
// pattern registers (802.11 layout, mask bit set = byte ignored), and a
// match, or the access point's beacons missed, marks the wake reason the
// host reads back at its wake-up.
#pragma once
#include "platform/types.h"

struct sim_chip;

// The chip is asleep with wake on WLAN armed (0x825c bit 18).
bool sim_wow_armed(sim_chip *chip);
// Matches one frame heard while armed against the enabled patterns (0x825c
// bits 0-5); a match sets the pattern's wake bit (8 + index). False when
// not armed: the frame takes the ordinary receive path.
bool sim_wow_hear(sim_chip *chip, const UCHAR *frame, ULONG length);
// The access point's beacons stopped while armed: the beacon-miss wake
// bit (21). False when not armed.
bool sim_wow_link_lost(sim_chip *chip);
// Data frames the watch has looked at so far (every chip, ever): a test
// waits for its frame by the count going up.
ULONG sim_wow_data_watched();
