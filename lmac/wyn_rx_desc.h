// The descriptor-road receive engines: receive descriptors in a chain (the
// chip's current descriptor stays held), the status ring fed from two
// receive FIFOs, and the CF-End frame sent after a received aggregate. On
// the USB adapter neither engine is started; they run on chips that report
// the capabilities they need.
#pragma once
#include "hal/wyn_hal.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx.h"

// ---- Descriptor-chain receive --------------------------------------------------------------------
// Record state bits (bf_status of a receive record).
enum : ULONG {
    WYN_RXBUF_STATUS_READ = 0x01,
    WYN_RXBUF_HOLDING = 0x02,
    WYN_RXBUF_REQUEUE = 0x04,
    WYN_RXBUF_INCOMPLETE = 0x10,     // status ring: frame continues in the next buffer
    WYN_RXBUF_TO_STATUS = 0x20,      // handed to status reading; on the chain: CF-End follows
};

// The hardware receive flag that marks a frame whose descriptor the chip
// gave back without a frame in it.
constexpr UCHAR WYN_RXS_INCOMP = 0x20;

struct wyn_rxd_state {
    KSPIN_LOCK lock;                // the receive list
    wyn_buf *bufs;                  // the block
    int nbufs;
    wyn_buf *head, *tail;           // receive list in hardware link order
    wyn_buf *holding;               // the chip's current descriptor
    ULONG *rxlink;                  // link word of the last linked descriptor
    KSPIN_LOCK link_lock;           // the hand-over to the chip
    ULONG bufsize;
    LONG startcount;
    volatile LONG linking;          // link operations in progress
    // Register steps of a hand-over made under a spin lock, done once it
    // is let go (register access may wait on this bus).
    volatile LONG pending_rxdp;
    volatile LONG pending_enable;
    UCHAR last_peer[6];
    // Antenna bookkeeping.
    ULONG ant_frames[8];
    UCHAR defant_cand;
    // Chain-mask adaptation.
    UCHAR cm_ref;                   // reference chain 0, 1 or 2
    CHAR cm_thr_2g, cm_diff_2g, cm_thr_5g, cm_diff_5g;
    // Counts.
    ULONG incomplete, dropped, delivered, zero_result, resets_asked, rx_errors;
};

// Sets up the descriptor block of n receive buffers of the receive buffer
// size and links them to the chip; 0 or 0xC000009A.
int wyn_rx_desc_setup(wyn_softc *sc, int n);
void wyn_rx_buf_link(wyn_softc *sc, wyn_buf *bf, int restart);
int wyn_rx_process(wyn_softc *sc, wyn_buf *bf, const wyn_hal_rx_status *hs, UCHAR fc0, wyn_rx_status *out,
                   int *reset);
ULONG wyn_rx_chainmask_check(wyn_softc *sc, const wyn_hal_rx_status *hs);
BOOLEAN wyn_stoprecv(wyn_softc *sc, ULONG wait);
LONG wyn_rx_flush(wyn_softc *sc);

// ---- Status-ring receive ---------------------------------------------------------------------------
struct wyn_rx_fifo {
    wbuf **fifo;
    UCHAR head, tail, depth;
    int size;
    wyn_buf *ready_first, *ready_last;
    KSPIN_LOCK lock;
    UCHAR stopped;                  // a depth error stopped this ring
};

struct wyn_rx_ring_state {
    wyn_rx_fifo q[2];
    wyn_buf *recs;
    UCHAR *status;                  // one 52-byte status per record
    int nrecs;
    wyn_buf *idle_first, *idle_last; // the receive list
    KSPIN_LOCK lock;                // the receive list
    ULONG bufsize;
    ULONG intr_counts[2];           // status bits 0x20, 0x10
    ULONG depth_errors;
    ULONG resets_asked;
};
constexpr ULONG WYN_RX_STATUS_AREA = 52;

// The receive-mode decision at attach: status-ring mode with capability 75
// (slots 49-52 replaced), hardware U-APSD trigger marking with 104.
void wyn_rx_mode_select(wyn_softc *sc);
int wyn_rx_fifo_init(wyn_softc *sc, int count);
int wyn_rx_fifo_cleanup(wyn_softc *sc);
int wyn_rx_fifo_tasklet(wyn_softc *sc, int flush);
void wyn_rx_fifo_requeue(wyn_softc *sc, wbuf *frame);
// A buffer handed back that none of the receive records holds: it is freed
// to its owner without coming back through the requeue.
void wyn_rx_buf_disown(wyn_softc *sc, wbuf *frame);
void wyn_rx_addbuffer(wyn_softc *sc, int q, int n);
void wyn_rx_removebuffer(wyn_softc *sc, int q);
void wyn_rx_handler(wyn_softc *sc, int flush, int q);
BOOLEAN wyn_stoprecv_fifo(wyn_softc *sc, ULONG wait);
// Harvests one queue's completed FIFO entries (interrupt decode, stop).
void wyn_rx_intr(wyn_softc *sc, int queue);
// What the deferred interrupt handler refills when no frame came in.
void wyn_rx_refill(wyn_softc *sc);
void wyn_rx_fifo_refill(wyn_softc *sc);
// The receive part of interrupt decoding in status-ring mode.
void wyn_rx_fifo_intr_decode(wyn_softc *sc, ULONG status, int *schedule);

// ---- CF-End -------------------------------------------------------------------------------------
constexpr ULONG WYN_HAL_CAP_CFEND = 91;
constexpr ULONG WYN_CFEND_LEN = 16;
constexpr ULONG WYN_CFEND_DESC_FLAGS = 0x93;
constexpr ULONG WYN_BF_CFEND_SENT = 0x200;

struct wyn_cfend_state {
    wyn_buf rec;
    wyn_buf *free;                  // the CF-End list: the record while it is free
    wyn_buf *qhead, *qtail;         // what the CF-End queue holds
    ULONG *qlink;
    ULONG qdepth, queued;
    LONG no_cfend;                  // non-zero: CF-End may not be queued
    ULONG triggers, sent;
    KSPIN_LOCK lock;
};

int wyn_cfend_setup(wyn_softc *sc);
void wyn_cfend_cleanup(wyn_softc *sc);
void wyn_cfend_check(wyn_softc *sc, const wyn_hal_rx_status *rs, int skip, wyn_buf *bf, const UCHAR addr[6]);
void wyn_cfend_send(wyn_softc *sc, const UCHAR addr[6]);
int wyn_cfend_queue(wyn_softc *sc, wyn_txq *txq, wyn_buf *list);
void wyn_cfend_complete(wyn_softc *sc, wyn_buf *bf, wyn_buf **list);
