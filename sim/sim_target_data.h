// The firmware's frame path behind the simulated target: frames the host
// sends on the management and data services are parsed from their target
// headers, checked (anything malformed is a violation of the target), and
// put on the air; frames from peers on the air that the chip's receive
// state and filter pass (sim_rx_filter.h) go to the host on the
// best-effort data service behind a receive header, with their FCS.
#pragma once
#include <vector>
#include "platform/types.h"

struct sim_htc_target;
struct sim_air;
struct sim_air_frame;

// What the receive header says of the next frames to the host.
struct sim_rx_params {
    UCHAR status = 0;            // 0x01 CRC, 0x02 PHY, 0x08 decrypt, 0x10 MIC error ...
    UCHAR phyerr = 0;
    CHAR ctl[3] = {0, 0, -128};  // per-chain offsets from the frame's signal (-128: no value)
    CHAR ext[3] = {-128, -128, -128};
    UCHAR keyix = 0xFF;
    UCHAR moreaggr = 0;
};

// The header fields of one frame the host sent, as the target read them.
struct sim_tx_record {
    USHORT svc;
    UCHAR type;                  // data header frame type (management: 0xFF)
    UCHAR node, vap, tid;
    ULONG flags;
    UCHAR keytype, keyix;
    std::vector<UCHAR> frame;    // the 802.11 frame
    bool ampdu;                  // sent as a subframe of an A-MPDU
};

struct sim_target_data_stats {
    ULONG from_host;             // frames the host sent on data services
    ULONG to_air;
    ULONG malformed;
    ULONG to_host;
    ULONG filtered;              // heard and not passed up: receive off or filtered out
    ULONG aggregated;            // frames sent inside an A-MPDU
    ULONG outside_window;        // aggregation frames sent alone: beyond the window
    ULONG block_acks;            // block acks taken by the firmware
    ULONG drained;               // frames held in the firmware that a drain (WMI 12) sent
    ULONG pause_held;            // frames to a paused node or vap kept until the pause ended
    ULONG pause_released;        // of those, sent when it ended
    ULONG pause_dropped;         // not kept: the firmware's room for them was full (reported failed)
    ULONG pause_lost;            // held when the firmware crashed or restarted: gone, unreported
};

// Frames to a paused node or vap (WMI 39 on the node, or on the vap's own
// node) wait in the firmware, at most this many, and go out in order when
// the pause ends.
constexpr size_t SIM_PAUSE_HOLD_MAX = 256;

struct sim_target_data;

constexpr ULONG SIM_RX_HDR_LEN = 40;

sim_target_data *sim_target_data_create(sim_htc_target *t, sim_air *air);
void sim_target_data_destroy(sim_target_data *d);
void sim_target_data_set_rx(sim_target_data *d, const sim_rx_params &p);
// The chip whose key cache encrypts protected frames the host sends with a
// key index (none by default: frames go out as the host wrote them).
struct sim_chip;
void sim_target_data_set_chip(sim_target_data *d, sim_chip *chip);
sim_target_data_stats sim_target_data_get_stats(sim_target_data *d);
// Frames to the host are heard through this antenna channel with the
// receive configuration the chip's registers hold (needs the chip; null: off).
struct sim_ant_channel;
void sim_target_data_set_antenna_channel(sim_target_data *d, sim_ant_channel *ch);
// On: frames from the host wait in the firmware (a busy medium) until the
// host asks for a drain (WMI 12), which hands them to the transmit queue
// before it is answered.
void sim_target_data_hold_air(sim_target_data *d, bool hold);
size_t sim_target_data_held(sim_target_data *d);
// Until every frame the host has sent so far has left the firmware's
// transmit queue (on the air, held by a pause or a hold, or dropped): the
// firmware sends them on a thread of its own as the medium takes them.
bool sim_target_data_wait_sent(sim_target_data *d);
// Frames a pause holds now.
size_t sim_target_data_pause_held(sim_target_data *d);
std::vector<sim_tx_record> sim_target_data_log(sim_target_data *d);
// Off: the frames the host sends are no longer kept in the log (on by default).
void sim_target_data_set_logging(sim_target_data *d, bool on);
// Appends the frame's FCS (CRC-32, least significant byte first).
void sim_fcs_append(std::vector<UCHAR> *frame);
// The receive header the target puts in front of an air frame.
// A received frame's stamp: the chip's TSF as the frame ends on the air
// (the medium's time without a chip).
struct sim_chip;
ULONGLONG sim_target_rx_stamp(sim_chip *chip, const sim_air_frame &f);
std::vector<UCHAR> sim_target_rx_header(const sim_air_frame &f, const sim_rx_params &p);
// The next count null frames with the PM bit fail: not put on the air, and
// reported to the host as not sent; the count of those failed so far.
void sim_target_data_fail_ps_nulls(sim_target_data *d, int count);
ULONG sim_target_data_ps_nulls_failed(sim_target_data *d);
// The same for the next count action frames.
void sim_target_data_fail_actions(sim_target_data *d, int count);
