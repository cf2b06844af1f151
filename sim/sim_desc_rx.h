// The receive half of the simulated chip's descriptor engine: frames heard
// on the air are written into the receive buffers the host handed over,
// either through a chain of receive descriptors (register 0x0C holds the
// first) or, in status-ring mode, through two receive FIFOs fed one buffer
// address per write of register 0x0C, with the status at the head of each
// buffer. Host memory is reached through a bus map the creator supplies.
#pragma once
#include <vector>
#include "platform/types.h"

struct sim_chip;
struct sim_desc_rx;
struct sim_air;

// Resolves a bus address to host memory holding at least len bytes; null
// when nothing is mapped there.
using sim_bus_resolve_fn = UCHAR *(*)(void *ctx, ULONG bus, ULONG len);

// How the chip heard a frame.
struct sim_desc_rx_info {
    CHAR rssi = 40;
    CHAR rssi_ctl[3] = {40, 38, -128};
    UCHAR rate = 0x0b;          // rate code (6 Mb/s OFDM)
    UCHAR antenna = 0;
    bool sgi = false, ht40 = false;
    bool aggr = false, more_aggr = false;
    ULONG tstamp = 0;
    ULONG errors = 0;           // status bits 2-5: CRC, decrypt, PHY, MIC
    UCHAR phyerr = 0;
    int keyix = -1;
    bool delim_after = false;   // a delimiter error after the frame
    ULONG report_len = 0;       // a length the status reports instead (a faulty chip)
};

struct sim_desc_rx_stats {
    ULONG delivered;            // frames written into a host buffer
    ULONG no_buffer;            // frames lost for want of a free descriptor or FIFO entry
    ULONG bad_address;          // a descriptor or buffer address the bus map does not know
    ULONG filtered;             // frames from the air the receive filter refused
};

// Ring mode: FIFO sizes of queues 0 and 1, or 0 for descriptor-chain mode.
sim_desc_rx *sim_desc_rx_create(sim_chip *chip, sim_bus_resolve_fn resolve, void *ctx, ULONG fifo0 = 0,
                                ULONG fifo1 = 0, ULONG status_len = 0);
void sim_desc_rx_destroy(sim_desc_rx *e);
// Writes one frame (without FCS) into the next free buffer; in ring mode
// into queue q's. False when the frame found no buffer.
bool sim_desc_rx_deliver(sim_desc_rx *e, const UCHAR *frame, ULONG len, const sim_desc_rx_info &info, int q = 0);
sim_desc_rx_stats sim_desc_rx_get_stats(sim_desc_rx *e);
// Takes the adapter's place on the medium: every frame a peer sends that
// the chip's receive filter (its registers) passes goes into a host buffer,
// in ring mode on queue q. Leaves the medium on destroy.
void sim_desc_rx_attach_air(sim_desc_rx *e, sim_air *air, int q = 0);
// Ring mode: buffer addresses waiting in queue q's FIFO.
std::vector<ULONG> sim_desc_rx_fifo(sim_desc_rx *e, int q);
