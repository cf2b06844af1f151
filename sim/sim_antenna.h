// A channel seen through switched antennas and two LNAs: what the chip
// hears depends on the receive configuration its registers hold (the main
// LNA configuration in 0x99AC bits 27-28, the receive antenna switch in
// 0x9964 bits 12-15). A script sets, and changes at any time, the signal
// and the PHY rate of each configuration; the receive header then carries
// the per-chain signal, the chain-2 byte and the antenna byte. A chip that
// combines its LNAs puts the configurations in the chain-2 byte; one that
// only switches antennas puts chain 2's signal there.
#pragma once
#include <vector>
#include "platform/types.h"

struct sim_ant_path {
    CHAR rssi_main = 30;            // chain 0 (main LNA input)
    CHAR rssi_alt = 20;             // chain 1 (alternative input)
    UCHAR ratecode = 0;             // 0: the frame's own rate
    UCHAR alt_percent = 0;          // share of frames the chip takes from the alternative input
    CHAR rssi_ch2 = -128;           // chain 2 without LNA combining; -128: no reading
};

struct sim_ant_channel;

sim_ant_channel *sim_ant_channel_create();
void sim_ant_channel_destroy(sim_ant_channel *ch);
// The path of LNA configuration lna (0-3) and receive switch antenna (15:
// any switch the configuration has no own entry for).
void sim_ant_channel_set(sim_ant_channel *ch, UCHAR lna, UCHAR antenna, const sim_ant_path &p);
void sim_ant_channel_clear(sim_ant_channel *ch);
// Whether the chip combines its LNAs (the default): the chain-2 byte then
// carries the configurations, else chain 2's signal.
void sim_ant_channel_set_combining(sim_ant_channel *ch, bool on);
// The header bytes of one frame heard with the registers' configuration:
// chain signals (13-15), rate code (20) and antenna byte (21).
void sim_ant_channel_apply(sim_ant_channel *ch, ULONG reg99ac, ULONG reg9964, std::vector<UCHAR> *hdr);
