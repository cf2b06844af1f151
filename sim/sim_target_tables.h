// The simulated firmware's own vap and node tables, kept by index from the
// records the host sends: WMI 21 vap create, 20 vap remove, 18 node create,
// 35 node update, 19 node remove, 39 node pause and 29 target IC update, each decoded
// byte for byte (big-endian). A malformed record is refused and recorded
// as a violation; after a firmware restart the tables are empty and the
// host's re-sent entries are taken as new.
#pragma once
#include <string>
#include <vector>
#include "sim/sim_htc_target.h"

constexpr int SIM_TARGET_VAPS = 5;
constexpr int SIM_TARGET_NODES = 8;

struct sim_target_vap {
    UCHAR index;
    ULONG opmode;
    UCHAR mac[6];
    ULONG flags;
    USHORT max_frame;
    UCHAR spare;
};

struct sim_target_node {
    UCHAR index;
    UCHAR vap_index; // 0xFF: no vap
    USHORT associd;
    USHORT param;
    UCHAR mac[6];
    UCHAR bssid[6];
    ULONG flags;
    USHORT htcap;
    USHORT capinfo;
    UCHAR own;
    USHORT maxampdu;
    UCHAR paused; // WMI 39
};

struct sim_target_tables;

// Takes the target's WMI handler (other commands keep the target's own answers).
sim_target_tables *sim_target_tables_attach(sim_htc_target *t);
void sim_target_tables_detach(sim_target_tables *r);
// The firmware restarted: its tables are empty.
void sim_target_tables_restart(sim_target_tables *r);
// The entries in use, in index order.
std::vector<sim_target_vap> sim_target_tables_vaps(sim_target_tables *r);
std::vector<sim_target_node> sim_target_tables_nodes(sim_target_tables *r);
// Node updates (WMI 35) applied; device records (WMI 29) as received.
ULONG sim_target_tables_node_updates(sim_target_tables *r);
std::vector<std::vector<UCHAR>> sim_target_tables_ic_updates(sim_target_tables *r);
// Removes of an index the firmware does not hold (after a restart the host
// may remove what it did not re-send): counted, not refused.
ULONG sim_target_tables_unknown_removes(sim_target_tables *r);
std::vector<std::string> sim_target_tables_violations(sim_target_tables *r);
