// The simulated chip's transmit descriptor engine. It sits in front of the
// chip's register file as the target's register hook: a write of a queue's
// descriptor pointer (0x800 + 4q) points the queue at a chain, a write of
// the transmit enable (0x840) walks the chain from there. Each frame (its
// descriptors chained by the "more" bit) goes on the air; the engine
// writes its completion status into the frame's last descriptor, marks it
// done and raises the queue's transmit-OK cause. A chain ends at a link of
// 0; a later enable follows the link of the last completed descriptor, so a
// host that patches that link continues the chain.
//
// Descriptor and buffer addresses are the platform's bus addresses. Only a
// test that asks for it installs the engine; the default chip has none.
#pragma once
#include "platform/types.h"

struct sim_chip;
struct sim_air;
struct sim_desc_engine;

// Completion status of one frame, in the driver's terms.
struct sim_desc_tx_result {
    UCHAR status = 0;        // 0x1 retry limit, 0x2 filtered, 0x4 underrun, 0x8, 0x10
    UCHAR short_retry = 0;
    UCHAR long_retry = 0;
    UCHAR rssi = 30;         // acknowledgement signal
    UCHAR final_series = 0;
    UCHAR tid = 0;
    bool ba = false;         // a block-ack bitmap is reported
    USHORT ba_start = 0;     // the sequence number of its first bit
    ULONG ba_low = 0, ba_high = 0;
};

sim_desc_engine *sim_desc_engine_create(sim_chip *chip, sim_air *air);
void sim_desc_engine_destroy(sim_desc_engine *e);
// The target's register hook (ctx: the engine).
void sim_desc_engine_reg_hook(void *ctx, ULONG address, ULONG *value, bool write);
// The next frame completed takes this result (results queue in order; with
// none queued a frame is sent at its first try). An aggregate (subframes
// marked as followed by more) takes one result for all of its subframes.
void sim_desc_engine_script(sim_desc_engine *e, const sim_desc_tx_result &r);
// A held queue sends nothing: its descriptors stay in progress until the
// hold ends (the release walks the chain at once).
void sim_desc_engine_hold(sim_desc_engine *e, ULONG q, bool hold);
// Frames sent from queue q so far; malformed chains met (bad address, a
// chain that loops).
ULONG sim_desc_engine_frames(sim_desc_engine *e, ULONG q);
ULONG sim_desc_engine_errors(sim_desc_engine *e);
