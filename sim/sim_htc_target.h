// The simulated adapter's firmware as host-target messaging sees it: HTC
// (ready, service connection, pipe configuration, frames per endpoint, the
// watchdog pattern) and WMI (commands answered with their own sequence
// number, or in a mode with the firmware's own count; events on demand, a
// register file). It speaks bytes: what the host
// sends on an upload pipe goes in, and what the target sends comes out per
// download pipe through a sink, so it can sit behind the simulated USB
// device or be wired straight to HIF in a test.
//
// Everything the host sends is checked; whatever is malformed is recorded
// as a violation for the test to fail on.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"

// HIF pipe numbers.
constexpr UCHAR SIM_HTC_PIPE_DATA_OUT = 1;  // host to target: one HTC frame per write
constexpr UCHAR SIM_HTC_PIPE_DATA_IN = 2;   // target to host: HTC frames
constexpr UCHAR SIM_HTC_PIPE_MSG_IN = 3;    // target to host: one message of at most 64 bytes
constexpr UCHAR SIM_HTC_PIPE_CMD = 4;       // host to target: transfers of at most 64 bytes
constexpr UCHAR SIM_HTC_PIPE_DATA_OUT2 = 5; // host to target: as pipe 1

constexpr ULONG SIM_HTC_MSG_MAX = 64;
constexpr ULONG SIM_HTC_WMI_PAYLOAD_MAX = 52; // 64 - HTC header - WMI header
constexpr LONG SIM_HTC_NEVER = -1;            // a delay: no answer at all

// Receives what the target sends. Called without the target's lock, from
// the caller's thread in inline mode or from a DPC (DISPATCH_LEVEL).
typedef void (*sim_htc_sink)(void *ctx, UCHAR pipe, const UCHAR *data, ULONG length);

struct sim_htc_connection {
    USHORT svc;
    USHORT flags;
    UCHAR dl_pipe;
    UCHAR ul_pipe;
    UCHAR status; // 0 accepted
    UCHAR ep;     // assigned endpoint (when accepted)
    std::vector<UCHAR> meta;
};

struct sim_htc_state {
    int boots;             // ready messages sent
    bool ready;            // a ready was sent since the last boot or crash
    int config_pipe_msgs;
    UCHAR config_pipe_id;
    UCHAR config_credits;
    int setup_complete;
    std::vector<sim_htc_connection> connections; // since the last boot
    std::vector<ULONG> raw_commands;             // 4-byte words on the command pipe
};

struct sim_htc_frame {
    UCHAR ep;
    UCHAR pipe;
    std::vector<UCHAR> payload;
};

struct sim_htc_wmi_record {
    USHORT id;
    USHORT seq;
    std::vector<UCHAR> payload;
};

// How the next command is answered.
struct sim_htc_wmi_plan {
    LONG delay_ms = 0;          // SIM_HTC_NEVER: no answer
    int seq_offset = 0;         // added to the command's sequence number
    bool custom = false;        // answer with payload below instead
    std::vector<UCHAR> payload;
};

// A WMI command handler consulted before the built-in answers; returns
// false to leave the command to them. Runs under the target's lock: it must
// not call back into the target.
typedef bool (*sim_htc_wmi_handler)(void *ctx, USHORT id, const UCHAR *payload, ULONG length,
                                    std::vector<UCHAR> *reply);
// Sees every register access of WMI 23 and 24 (and may change the value).
typedef void (*sim_htc_reg_hook)(void *ctx, ULONG address, ULONG *value, bool write);

struct sim_htc_target;

sim_htc_target *sim_htc_create();
// Cancels every delivery still due and waits for one under way.
void sim_htc_destroy(sim_htc_target *t);
void sim_htc_set_sink(sim_htc_target *t, sim_htc_sink sink, void *ctx);
// Inline: answers without delay reach the sink before the call that caused
// them returns, on the thread that delivered the command. Otherwise every
// delivery runs from a DPC. A new target answers inline unless the bus runs
// the threaded road (plat_usb_threaded).
void sim_htc_set_inline(sim_htc_target *t, bool on);
// Keep a copy of every data frame and WMI command (default on).
void sim_htc_set_logging(sim_htc_target *t, bool on);

// ---- Firmware life -------------------------------------------------------------------------
void sim_htc_set_ready(sim_htc_target *t, USHORT credits, USHORT creditSize, UCHAR maxEndpoints);
// A silent firmware sends no ready message.
void sim_htc_set_silent(sim_htc_target *t, bool silent);
// The firmware starts: connections are forgotten and the ready message goes out.
void sim_htc_boot(sim_htc_target *t);
// The firmware comes back after a restart: the watchdog pattern followed by
// the ready message, in one message.
void sim_htc_restart(sim_htc_target *t);
// The firmware crashes: the bare watchdog pattern; nothing is answered
// until the next boot.
void sim_htc_crash(sim_htc_target *t);
// On: a reboot word with a marker on the command pipe (the hang checks')
// takes the firmware down as a crash does, to be downloaded again. Off (the
// default): the word is only recorded.
void sim_htc_set_reboot_restarts(sim_htc_target *t, bool on);

// ---- HTC answers ----------------------------------------------------------------------------------
// How a connect for svc is answered; by default endpoints are handed out
// from 1 upward in connection order, and all are accepted.
void sim_htc_assign(sim_htc_target *t, USHORT svc, UCHAR ep, UCHAR status = 0);
void sim_htc_set_connect_delay(sim_htc_target *t, LONG ms);
void sim_htc_set_config_pipe(sim_htc_target *t, UCHAR status, LONG delayMs);
void sim_htc_set_max_msg_size(sim_htc_target *t, USHORT size);

// ---- Host to target -------------------------------------------------------------------------------
void sim_htc_write(sim_htc_target *t, UCHAR pipe, const UCHAR *data, ULONG length);

// ---- WMI -------------------------------------------------------------------------------------------
void sim_htc_wmi_set_delay(sim_htc_target *t, LONG ms);
// Off (the default): an answer carries its command's sequence number. On:
// answers carry the firmware's own count instead, next for the next answer
// sent, one more for each after it.
void sim_htc_wmi_own_seq(sim_htc_target *t, bool on, USHORT next);
// Plans are used in order, one per command, before the default delay.
void sim_htc_wmi_plan_next(sim_htc_target *t, const sim_htc_wmi_plan &plan);
void sim_htc_wmi_set_handler(sim_htc_target *t, sim_htc_wmi_handler handler, void *ctx);
// The next count register reads (WMI 23) of address get no answer; left:
// how many of them are still to come.
void sim_htc_fail_reg_reads(sim_htc_target *t, ULONG address, ULONG count);
ULONG sim_htc_fail_reg_reads_left(sim_htc_target *t);
void sim_htc_set_reg_hook(sim_htc_target *t, sim_htc_reg_hook hook, void *ctx);
void sim_htc_get_reg_hook(sim_htc_target *t, sim_htc_reg_hook *hook, void **ctx);
// Channel and reset commands: a second handler, asked after the first.
void sim_htc_set_chan_handler(sim_htc_target *t, sim_htc_wmi_handler handler, void *ctx);
// Runs when the host asks the firmware to drain its transmit queues (WMI
// 12): after the command, outside the target's lock, before its answer
// goes to the host.
typedef void (*sim_htc_drain_hook)(void *ctx);
void sim_htc_set_drain_hook(sim_htc_target *t, sim_htc_drain_hook hook, void *ctx);
// On: frames for the host are held while receive is stopped (WMI 14 or 9)
// and sent at the next start (WMI 13). Off (the default) drops what is held.
void sim_htc_set_rx_gate(sim_htc_target *t, bool on);
size_t sim_htc_rx_held(sim_htc_target *t);
// Whether the chip receives from the air: after WMI 13, until WMI 14 or 9
// (off at boot).
bool sim_htc_rx_on(sim_htc_target *t);
// Raises an event on the WMI endpoint (any id, any payload of at most 52 bytes).
void sim_htc_raise_event(sim_htc_target *t, USHORT id, const UCHAR *payload, ULONG length,
                         LONG delayMs = 0);
std::vector<sim_htc_wmi_record> sim_htc_wmi_log(sim_htc_target *t);
ULONG sim_htc_wmi_commands(sim_htc_target *t);
ULONG sim_htc_reg(sim_htc_target *t, ULONG address);
// The vaps the host created and did not remove (at most max): their
// addresses, and whether each is an access-point vap. Returns the count.
int sim_htc_vaps(sim_htc_target *t, UCHAR addr[][6], bool ap[], int max);
void sim_htc_set_reg(sim_htc_target *t, ULONG address, ULONG value);
USHORT sim_htc_power_state(sim_htc_target *t);
// The ten counters WMI 30 answers with (big-endian, 40 bytes).
void sim_htc_set_target_stats(sim_htc_target *t, const ULONG stats[10]);
// The value of the last WMI 33; the count of WMI 37.
UCHAR sim_htc_desc_tpc(sim_htc_target *t);
ULONG sim_htc_attach_notices(sim_htc_target *t);

// ---- The firmware MAC's state set by the lower MAC's commands -----------------------------------
constexpr int SIM_HTC_NODES = 8;
constexpr int SIM_HTC_VAPS = 8;
constexpr int SIM_HTC_TIDS = 8;
constexpr int SIM_HTC_GEN_TIMERS = 16;
// A peer's rate sets for the firmware's rate control (WMI 26).
struct sim_htc_peer_rates {
    bool set;
    UCHAR isnew;
    ULONG capflags;
    std::vector<UCHAR> legacy; // the rates, without their count
    std::vector<UCHAR> ht;
};
struct sim_htc_aggr {
    bool on;
    UCHAR param;
};
struct sim_htc_gen_timer {
    bool armed;
    ULONG next_tsf;
    ULONG period;
};
// The fixed rate of WMI 43 (code 0xff: automatic).
struct sim_htc_fixed_rate {
    UCHAR code;
    UCHAR power;
    UCHAR bandwidth;
    UCHAR sgi;
};
sim_htc_peer_rates sim_htc_node_rates(sim_htc_target *t, int node);
sim_htc_aggr sim_htc_node_aggr(sim_htc_target *t, int node, int tid);
sim_htc_gen_timer sim_htc_gen_timer_state(sim_htc_target *t, int index);
// WMI 39 seen without the target tables attached.
bool sim_htc_node_paused(sim_htc_target *t, int node);
// Whether the firmware holds a frame to that node: the node is paused, or
// the own node of its vap is (a paused vap); the vap is the one the node was
// created in, else the one given. Kept from WMI 18, 19, 35 and 39 whoever
// answers them.
bool sim_htc_tx_paused(sim_htc_target *t, int node, int vap);
// The firmware's life: one more at each crash, boot and restart, which
// forget every pause.
ULONG sim_htc_fw_life(sim_htc_target *t);
// Called when a pause changed (WMI 39, a paused node removed, or the
// firmware's memory lost), before the command's answer goes to the host.
typedef void (*sim_htc_pause_hook)(void *ctx);
void sim_htc_set_pause_hook(sim_htc_target *t, sim_htc_pause_hook hook, void *ctx);
sim_htc_fixed_rate sim_htc_fixed_rate_state(sim_htc_target *t);
// What WMI 40 answers for a node (big-endian on the wire).
void sim_htc_set_node_rate(sim_htc_target *t, int node, ULONG rate);
// The armed timer index fires: event 0x100B with {trigger mask, overflow
// mask 0, tsf}. Returns false (nothing raised) when the timer is not armed.
bool sim_htc_gen_timer_fire(sim_htc_target *t, int index, ULONG tsf);
// The firmware's TSF clock that runs the timers WMI 38 arms: each armed
// timer raises event 0x100B {1 << index, 0, TSF} when the TSF reaches it,
// then every period.
struct sim_target_tsf *sim_htc_tsf(sim_htc_target *t);

// ---- Target to host ---------------------------------------------------------------------------------
// A frame on endpoint ep (download pipe 2), with an optional trailer.
void sim_htc_send_frame(sim_htc_target *t, UCHAR ep, const UCHAR *payload, ULONG length,
                        const UCHAR *trailer = nullptr, ULONG trailerLength = 0);
// Any bytes on a download pipe, unchecked.
void sim_htc_send_raw(sim_htc_target *t, UCHAR pipe, const UCHAR *data, ULONG length, LONG delayMs = 0);

// ---- The data services behind the target ---------------------------------------------------------
// Sees every frame the host sends on a data service (svc 0x101-0x108), after
// the call that carried it and outside the target's lock, so it may send
// frames to the host itself.
typedef void (*sim_htc_data_hook)(void *ctx, USHORT svc, UCHAR ep, const UCHAR *payload, ULONG length);
void sim_htc_set_data_hook(sim_htc_target *t, sim_htc_data_hook hook, void *ctx);
// The hook set now, so that a new one can pass on what it does not take.
void sim_htc_get_data_hook(sim_htc_target *t, sim_htc_data_hook *hook, void **ctx);
// Records a violation found behind the target.
void sim_htc_add_violation(sim_htc_target *t, const std::string &text);

// ---- Inspection --------------------------------------------------------------------------------------
sim_htc_state sim_htc_get_state(sim_htc_target *t);
// The endpoint the target gave svc since the last boot (0: none).
UCHAR sim_htc_endpoint_of(sim_htc_target *t, USHORT svc);
std::vector<sim_htc_frame> sim_htc_frames(sim_htc_target *t);
ULONG sim_htc_frame_count(sim_htc_target *t, UCHAR ep);
// Deliveries scheduled and not yet handed to the sink.
size_t sim_htc_pending(sim_htc_target *t);
std::vector<std::string> sim_htc_violations(sim_htc_target *t);
void sim_htc_clear_logs(sim_htc_target *t);
