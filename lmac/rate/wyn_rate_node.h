// Rate control's per-node state, as the node record creates and frees it.
#pragma once
#include "platform/types.h"
#include "platform/ke.h"

struct wyn_softc;
struct wyn_rate_softc;
struct wyn_rate_vap;

constexpr int WYN_RATE_NODE_RATES = 72;
constexpr int WYN_RATE_PHY_CLASSES = 16;

// Option flags (rn_flags).
constexpr UCHAR WYN_RATE_NODE_TXBF = 0x01;
constexpr UCHAR WYN_RATE_NODE_SOUNDING = 0x02;
constexpr UCHAR WYN_RATE_NODE_MARKED = 0x04;   // set by ops slot 260
constexpr UCHAR WYN_RATE_NODE_LAST_TXBF = 0x08;
constexpr UCHAR WYN_RATE_NODE_TXBF_FELL_BACK = 0x10;

struct wyn_rate_node {
    // Selection, completion and association read and write the record
    // under this lock, as a whole.
    KSPIN_LOCK lock;
    struct {
        CHAR rssi_thres;
        UCHAR per;            // percent 0-100
    } state[WYN_RATE_NODE_RATES];
    CHAR rssi_hist[3];       // newest first
    CHAR rssi_reduced;
    ULONG learn_count;
    ULONG learn_rix;
    ULONG learn_rssi_sum;
    ULONG valid_bitmap;       // legacy family
    UCHAR table_size;
    UCHAR max_allowed_rix;    // legacy family
    UCHAR probe_rix;          // 0: no probe outstanding
    UCHAR ant_same_count;
    UCHAR ant_last;
    UCHAR trace[5];           // turbo state, probe, next higher, size, chosen
    ULONG rssi_time_ms;
    ULONG relax_time_ms;
    ULONG probe_time_ms;
    UCHAR max_success;        // saturates at 255
    UCHAR want_turbo;
    UCHAR turbo_hyst;
    UCHAR valid_count;
    UCHAR sounding[WYN_RATE_NODE_RATES];
    UCHAR valid[WYN_RATE_NODE_RATES];        // rate indices, ascending rate
    UCHAR class_count[WYN_RATE_PHY_CLASSES];
    UCHAR class_list[WYN_RATE_PHY_CLASSES][WYN_RATE_NODE_RATES];
    UCHAR ht40;               // 0 or 0x02
    UCHAR rate_max;
    ULONG best_tput;
    ULONG final_failures;
    UCHAR tgt_rate_ctl;       // the low byte of the vap's third configuration word
    ULONG tx_rate_kbps;
    ULONG per_decay_ms;
    USHORT peer_caps;
    UCHAR mcs0_share;
    UCHAR mcs0_count;
    UCHAR mcs0_updates;
    UCHAR txbf_streams;       // 0-3
    UCHAR rn_flags;           // WYN_RATE_NODE_*
    UCHAR low_rate_finals;
    UCHAR mode_flags;         // 0x01/0x02/0x04 streams, bits 3-4 receive STBC
    wyn_rate_softc *rc;
    wyn_rate_vap *rv;
    ULONG rc_seq_seen;        // the device's sequence number at the last skipped update
    // Legacy family: the node's copy of each valid rate's retry schedules
    // and the rate's position in the peer's set.
    struct {
        UCHAR tries[4];
        UCHAR codes[4];
    } sched[32][6];
    UCHAR peer_pos[32];
};

// Null when there is no memory. The relaxation clock starts at now.
wyn_rate_node *wyn_rate_node_attach(wyn_softc *sc, wyn_rate_vap *rv);
void wyn_rate_node_detach(wyn_rate_node *rn);
