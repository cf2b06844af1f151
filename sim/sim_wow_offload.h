// The firmware's answers for a sleeping host: what the host hands it before
// the chip is armed (the offload block with the rekey keys, ARP entries,
// keep-alive frames) and what it does with frames heard while armed: an ARP
// request or IPv6 neighbour solicitation for the host's address is answered, a group-key message 1 is
// checked, unwrapped and answered with message 2, keep-alive frames go out
// on their period. A group-key message that fails its checks cannot be
// answered and wakes the host. Frames sent are kept for the test to read.
#pragma once
#include <vector>
#include "platform/types.h"

struct sim_chip;
struct sim_wow_offload;

// Wake reasons the firmware adds to the chip's own.
constexpr ULONG SIM_WOW_REASON_REKEY = 0x1000;      // a rekey answered while asleep
constexpr ULONG SIM_WOW_REASON_REKEY_FAIL = 0x40;   // a rekey that could not be answered

// Offload block as handed over (from the KCK on): KCK 16, KEK 16, the key
// replay counter (64-bit, low word first), then the parameters.
constexpr ULONG SIM_WOW_BLOCK_KCK = 0, SIM_WOW_BLOCK_KEK = 16, SIM_WOW_BLOCK_REPLAY = 32, SIM_WOW_BLOCK_LEN = 108;
// Of the parameters behind them: the host's next sequence number (a
// 32-bit word, 12 bits used) and its transmit key's counter (low word first).
constexpr ULONG SIM_WOW_BLOCK_TXSEQ = 60, SIM_WOW_BLOCK_TSC = 72;

sim_wow_offload *sim_wow_offload_create(sim_chip *chip, const UCHAR own_mac[6], const UCHAR bssid[6]);
void sim_wow_offload_destroy(sim_wow_offload *o);

// ---- What the host hands over -----------------------------------------------------------------------
// A new hand-over begins: everything of the last one is forgotten.
void sim_wow_offload_begin(sim_wow_offload *o);
void sim_wow_offload_block(sim_wow_offload *o, const UCHAR *block, ULONG length);
// ARP entry n (0 or 1): in use, id, reserved, remote IPv4, host IPv4 (the
// addresses in wire order), MAC (6), 2 reserved: 28 bytes.
void sim_wow_offload_arp(sim_wow_offload *o, ULONG n, const UCHAR *entry, ULONG length);
// Neighbour-solicitation entry n (0 or 1): in use, id, reserved, remote
// IPv6, solicited-node IPv6, MAC (6), 2 reserved, two target IPv6
// addresses: 84 bytes. A zero remote or second target matches nothing
// particular (any sender) or nothing (no second address).
void sim_wow_offload_ns(sim_wow_offload *o, ULONG n, const UCHAR *entry, ULONG length);
// Keep-alive slot (0 or 1): sent every value seconds while in use.
void sim_wow_offload_keepalive(sim_wow_offload *o, ULONG slot, ULONG in_use, ULONG value, ULONG length,
                               const UCHAR *frame);
// The host read its results and left wake-on-WLAN: the watch ends.
void sim_wow_offload_end(sim_wow_offload *o);

// ---- While armed ---------------------------------------------------------------------------------------
// One frame heard on the air (802.11, unpadded header). True when the
// firmware took it (answered, or failed and woke the host); false when it
// is no matter for the offloads or the chip is not armed.
bool sim_wow_offload_hear(sim_wow_offload *o, const UCHAR *frame, ULONG length);
// Seconds of sleep pass: due keep-alive frames go out.
void sim_wow_offload_sleep_for(sim_wow_offload *o, ULONG seconds);
// Frames the firmware sent, oldest first.
std::vector<std::vector<UCHAR>> sim_wow_offload_sent(sim_wow_offload *o);

// ---- What the host reads back at the wake-up -------------------------------------------------------
// Reasons the firmware adds to the wake reason (cleared by begin).
ULONG sim_wow_offload_reasons(sim_wow_offload *o);
// Result 0: the key replay counter now (8 bytes, low word first); result
// 1: the transmit key's counter (8 bytes; the firmware protects nothing, so
// it is the host's); result 2: the next sequence number (4 bytes), the
// host's moved on by every frame the firmware sent.
void sim_wow_offload_result(sim_wow_offload *o, UCHAR *out, ULONG which);
// The group key taken while asleep: its index, and 32 bytes of material
// (the key, zero-padded). False when none was taken.
bool sim_wow_offload_group_key(sim_wow_offload *o, ULONG *index, UCHAR material[32]);
