// The simulated firmware's side of the bring-up beyond HTC: the WMI events
// the driver dispatches, raised with their payload layout (32-bit fields
// big-endian), and the records the driver replays after a firmware reload
// (WMI 21 vap create, 18 node create, 29 target IC update), decoded and
// checked byte for byte. Built on the public face of sim_htc_target.
#pragma once
#include <string>
#include <vector>
#include "sim/sim_htc_target.h"

constexpr USHORT SIM_EVT_BEACON = 0x1002;
constexpr USHORT SIM_EVT_BMISS = 0x1005;
constexpr USHORT SIM_EVT_TX_STATS = 0x1008;
constexpr USHORT SIM_EVT_ACTION_SENT = 0x1009;
constexpr USHORT SIM_EVT_ACTION_FAILED = 0x100A;
constexpr USHORT SIM_EVT_GENTIMER = 0x100B;

// ---- Event payloads ---------------------------------------------------------------------------
// Beacon: two words and a byte (9 bytes).
std::vector<UCHAR> sim_event_beacon(ULONG word0, ULONG word1, UCHAR byte8);
// Transmit statistics: rate in kb/s, RSSI threshold, packet error rate (6 bytes).
std::vector<UCHAR> sim_event_tx_stats(ULONG rateKbps, UCHAR rssiThreshold, UCHAR per);
// Generic timer: three words (12 bytes).
std::vector<UCHAR> sim_event_gentimer(ULONG word0, ULONG word1, ULONG word2);

// Raises id with payload cut to keep bytes (-1: all of it).
void sim_target_raise(sim_htc_target *t, USHORT id, const std::vector<UCHAR> &payload,
                      long keep = -1, LONG delayMs = 0);

// ---- Replayed records -------------------------------------------------------------------------
struct sim_vap_record {
    UCHAR vap_index;
    ULONG vap_word;
    UCHAR mac[6];
    USHORT word;
    UCHAR option;
};
struct sim_node_record {
    UCHAR node_index;
    UCHAR vap_index;
    UCHAR valid;
};

struct sim_target_replay;

// Takes the target's WMI handler: records 21, 18 and 29 are decoded and
// answered; any other command is left to the target's own answers.
sim_target_replay *sim_target_replay_attach(sim_htc_target *t);
// Gives the handler back.
void sim_target_replay_detach(sim_target_replay *r);
std::vector<sim_vap_record> sim_target_replay_vaps(sim_target_replay *r);
std::vector<sim_node_record> sim_target_replay_nodes(sim_target_replay *r);
std::vector<std::vector<UCHAR>> sim_target_replay_ic_updates(sim_target_replay *r);
// Records whose length or zero bytes were wrong.
std::vector<std::string> sim_target_replay_violations(sim_target_replay *r);
void sim_target_replay_clear(sim_target_replay *r);
