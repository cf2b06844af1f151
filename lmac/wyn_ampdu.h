// Descriptor-road A-MPDU forming and aggregate completion: the window and
// length rules of forming, the delimiter count, and the per-subframe verdict
// of a completion against the block-ack bitmap.
#pragma once
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_node;
struct wyn_tx_tid;

constexpr ULONG WYN_AMPDU_DELIM_LEN = 4;
constexpr ULONG WYN_AMPDU_MIN_FIRST_LEN = 252; // delimiters fill the first subframe up to this
constexpr ULONG WYN_AMPDU_AES_DELIMS = 12;     // key types 2 and 4 when the chip asks for them
constexpr ULONG WYN_AMPDU_PEER_DELIMS = 2;     // a peer that needs extra delimiters gets at least these
constexpr ULONG WYN_AMPDU_MAX_SWRETRY = 10;    // software retries of one subframe
constexpr ULONG WYN_AMPDU_BA_BITS = 64;

// wyn_tx_form_aggr results.
enum : int {
    WYN_AGGR_DONE = 0,        // queue empty or stopped
    WYN_AGGR_BAW_CLOSED = 1,
    WYN_AGGR_LIMITED = 2,
    WYN_AGGR_8K_BURST = 4,    // split for a MIMO burst
};

// Data bits per OFDM symbol of an HT MCS (0-31) at 20 or 40 MHz; 0 outside.
ULONG wyn_ht_bits_per_symbol(ULONG mcs, int ht40);
// Subframes one aggregate may hold: half the window (all of a window below
// 64), no more than the configured maximum.
ULONG wyn_aggr_max_subframes(USHORT baw_size, ULONG configured);
// A head frame outside the window that will never fit into it.
int wyn_tx_seq_out_of_order(USHORT seq_start, USHORT baw_size, USHORT seqno);
// Delimiters after a subframe of frame_len bytes (without its delimiter),
// sent at the rate code with the key type of the aggregate's first frame.
ULONG wyn_ampdu_num_delims(wyn_softc *sc, wyn_dev_node *an, ULONG keytype, UCHAR ratecode, int ht40, int sgi,
                           ULONG frame_len);

// Verdict on one subframe of a completed aggregate.
enum wyn_subframe_verdict : int {
    WYN_SUBFRAME_ACKED = 0,
    WYN_SUBFRAME_RETRY = 1,
    WYN_SUBFRAME_GIVEN_UP = 2,
};
struct wyn_aggr_ba {
    int is_aggr;          // the completed chain was an aggregate
    int ok;               // the chip reported the transmission done
    int ba_present;       // a block ack came back
    USHORT ba_start;      // its starting sequence number
    ULONG ba_bitmap[2];   // 64 bits from ba_start
    int no_retry;         // node cleaning up, TID tearing down or queue drained
};
wyn_subframe_verdict wyn_aggr_subframe_verdict(const wyn_aggr_ba *ba, USHORT seqno, ULONG retries);

// ---- The transmit scheduler (lmac/wyn_tx_sched.cpp) -----------------------------------------------
struct wyn_txq;
struct wyn_buf;
struct wyn_buf_list;
struct wyn_hal_tx_status;

// Queue lock held: serves one TID of the queue's access categories.
void wyn_txq_schedule(wyn_softc *sc, wyn_txq *txq);
// Queue lock held.
void wyn_tx_sched_aggr(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid);
void wyn_tx_sched_normal(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid);
void wyn_tx_sched_mimoburst(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *first_aggr, int nframes);
// Forms one aggregate from the head of the TID's queue into out; returns a
// WYN_AGGR_* status, the last subframe in *lastout and the subframe count
// in *nframes (on entry, with burst, those of the first aggregate).
int wyn_tx_form_aggr(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *out, wyn_buf **lastout,
                     int burst, int *nframes);
ULONG wyn_compute_num_delims(wyn_softc *sc, wyn_buf *first, ULONG frmlen);
// Asks rate control for the frame's series; the aggregate's byte limit, 0
// for a probe or a rate that is not HT (*nonht set).
ULONG wyn_get_aggr_limit(wyn_softc *sc, wyn_dev_node *an, wyn_buf *bf, int burst, int *nonht);
// Pauses the TID and asks the upper MAC for a block-ack request.
void wyn_tx_send_bar(wyn_softc *sc, wyn_tx_tid *tid);
// Subframes not acknowledged, for rate control.
ULONG wyn_tx_num_badfrms(wyn_softc *sc, wyn_buf *bf, const wyn_hal_tx_status *ts, int txok);
