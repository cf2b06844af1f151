// The simulated target's side of reset and channel change: the answers to
// the receive, queue, interrupt-mask and mode commands, the channel the
// simulated chip's synthesiser is tuned to, and the receive filtering and
// beacon-miss view that follows the BSSID, association id, filter,
// interrupt-mask and TSF-reset writes of the chip's registers.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

struct sim_htc_target;
struct sim_chip;
struct sim_target_chan;

// Answers WMI 3, 4, 5, 7, 9, 10, 12, 13, 14 and 16 and opens the target's
// receive gate (frames for the host are held while receive is stopped).
sim_target_chan *sim_target_chan_attach(sim_htc_target *t, sim_chip *chip);
void sim_target_chan_detach(sim_target_chan *tc);

struct sim_target_chan_state {
    bool receiving;           // since WMI 13, until WMI 14 or 9
    bool intr_masked;         // WMI 3 seen and no WMI 4 after it
    ULONG intr_mask;          // the mask of the last WMI 3 or 4
    USHORT mode;              // the last WMI 16 (7 5 GHz, 8 2.4 GHz), 0 none
    int abort_txq;            // the last WMI 7 value, -1 none
    bool txq_aborted;         // WMI 7 with 1 and no WMI 7 with 0 after it
    ULONG count[17];          // commands 0-16 seen
};
sim_target_chan_state sim_target_chan_get(sim_target_chan *tc);
// What WMI 9 answers (non-zero asks for WMI 5); 1 by default.
void sim_target_chan_set_dma_stop_reply(sim_target_chan *tc, ULONG value);
// Commands the target refused as malformed.
std::vector<std::string> sim_target_chan_violations(sim_target_chan *tc);

// The frequency in MHz the chip's synthesiser is tuned to (0: never tuned).
USHORT sim_chip_channel(sim_chip *chip);

// What the chip's registers program for receive.
struct sim_chip_rx_view {
    UCHAR bssid[6];
    USHORT aid;               // 14 bits
    ULONG filter;             // receive filter bits
    ULONG imask;              // interrupt mask
    bool intr_enabled;        // global interrupt enable
    ULONG tsf_resets;         // TSF resets written since the log was cleared
};
sim_chip_rx_view sim_chip_rx(sim_chip *chip);
// Whether the chip passes a received 802.11 frame to the host under the
// programmed filter and BSSID.
bool sim_chip_rx_accepts(sim_chip *chip, const UCHAR *frame, ULONG length);
// Beacon-miss counting: a beacon interval passed; heard says whether a
// beacon of the programmed BSSID came in it. Returns true when the miss
// count reaches threshold and the beacon-miss interrupt is enabled.
bool sim_chip_beacon_interval(sim_chip *chip, bool heard, ULONG threshold, ULONG *misses);
