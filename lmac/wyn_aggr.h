// The transmit side of A-MPDU aggregation per node: 17 TID records and 4
// access-category records, the originator's block-ack agreement machine
// (ADDBA request, response, time-out, DELBA, tear-down), the block-ack
// window and the pause counts of TIDs and nodes.
#pragma once
#include "lmac/wyn_timer.h"
#include "lmac/wyn_txdesc.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_node;
struct wyn_txq;
struct wbuf;
struct wyn_tx_tid;

constexpr int WYN_TX_NUM_TID = 17;
constexpr int WYN_TX_NUM_AC = 4;
constexpr int WYN_TX_BAW_BITS = 128;       // slots of the window bitmap
constexpr USHORT WYN_TX_BAW_DEFAULT = 64;
constexpr ULONG WYN_ADDBA_TIMEOUT_MS = 200;
constexpr int WYN_ADDBA_MAX_ATTEMPTS = 10;
constexpr USHORT WYN_ADDBA_STATUS_NONE = 1; // no agreement
constexpr USHORT WYN_ADDBA_STATUS_UNKNOWN = 0xFFFF;

// wyn_tx_tid flags.
constexpr USHORT WYN_TID_SCHED = 0x1;
constexpr USHORT WYN_TID_DEPTH_SHIFT = 2;  // bits 2-3: aggregates kept queued per hardware queue
constexpr USHORT WYN_TID_DEPTH_MASK = 0xC;
// wyn_tx_tid state bits.
constexpr ULONG WYN_TID_AGGR_ACTIVE = 0x1;
constexpr ULONG WYN_TID_AMSDU_OK = 0x2;

struct wyn_tx_ac {
    int sched;                  // linked on its hardware queue's list
    int qnum;                   // the data queue of its category; -1 none
    int spare0;
    wyn_tx_ac *ac_next;         // the hardware queue's list
    wyn_tx_ac *ac_prev;
    wyn_tx_tid *tid_first;      // TIDs with frames to send
    wyn_tx_tid *tid_last;
    int spare1;
};

struct wyn_tx_tid {
    int tidno;
    USHORT seq_start;           // first sequence number of the window
    USHORT seq_next;
    USHORT baw_size;
    int baw_head;               // slot of seq_start
    int baw_tail;               // one past the highest slot in use
    USHORT flags;
    int paused;
    int cleanup_inprogress;
    wbuf *buf_first;            // frames waiting, linked by their next field
    wbuf *buf_last;
    wyn_buf_list buf_q;         // the descriptor road's frames waiting (records)
    wyn_tx_tid *tid_next;       // the access category's list
    wyn_tx_tid *tid_prev;
    wyn_dev_node *an;
    wyn_tx_ac *ac;
    ULONG tx_buf[WYN_TX_BAW_BITS / 32];
    ULONG state;
    volatile LONG addba_exchangeinprogress;
    wyn_timer addba_requesttimer;
    int addba_exchangeattempts;
    USHORT addba_exchangestatuscode;
};

// The state bits change under the tid's queue lock, but the send path reads
// them per frame without it: changes and that read are atomic word accesses.
inline ULONG wyn_tid_state(const wyn_tx_tid *tid) { return __atomic_load_n(&tid->state, __ATOMIC_RELAXED); }
inline void wyn_tid_state_set(wyn_tx_tid *tid, ULONG bits) { __atomic_fetch_or(&tid->state, bits, __ATOMIC_RELAXED); }
inline void wyn_tid_state_clear(wyn_tx_tid *tid, ULONG bits)
{
    __atomic_fetch_and(&tid->state, ~bits, __ATOMIC_RELAXED);
}

// Access-category index (0 BE, 1 BK, 2 VI, 3 VO) and HAL access category of a TID.
int wyn_tx_tid_to_acidx(int tidno);
int wyn_tx_acidx_to_haltype(int acidx);

// Node life (node attach, clean-up, free) and pausing.
void wyn_tx_node_init(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_node_cleanup(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_node_free(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_node_pause(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_node_resume(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_pause_tid(wyn_softc *sc, wyn_tx_tid *tid);
void wyn_tx_resume_tid(wyn_softc *sc, wyn_tx_tid *tid);
// Queue lock of txq held.
void wyn_tx_queue_tid(wyn_txq *txq, wyn_tx_tid *tid);

// The window. A frame is given by its 802.11 header: the sequence number
// is the header's, and a frame sent again carries the retry bit.
void wyn_tx_addto_baw(wyn_softc *sc, wyn_tx_tid *tid, const wbuf *frame);
void wyn_tx_update_baw(wyn_softc *sc, wyn_tx_tid *tid, int seqno);

void wyn_tx_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno);
// Queue lock of txq held; dropped while frames are completed.
void wyn_tid_drain_cleanup(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid);
void wyn_tid_drain_reset(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid);
// The node aggregation update's tear-down of one TID: rx 0 transmit, else receive.
void wyn_aggr_teardown_tid(wyn_softc *sc, PVOID node, ULONG tid, int rx);
// The request timer's callback (argument: the TID record).
int wyn_addba_timer(PVOID tid);

// Operation slots 54-57, 60-65 and 178.
int wyn_aggr_check(wyn_dev_node *an, UCHAR tid);
void wyn_set_ampdu_params(wyn_softc *sc, wyn_dev_node *an, USHORT maxampdu, USHORT mpdudensity);
void wyn_set_weptkip_delim(wyn_softc *sc, wyn_dev_node *an, UCHAR delim);
void wyn_addba_requestsetup(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, USHORT *baparamset, USHORT *batimeout,
                            USHORT *basequencectrl, USHORT buffersize);
void wyn_addba_responseprocess(wyn_softc *sc, wyn_dev_node *an, USHORT statuscode, const USHORT *baparamset);
void wyn_addba_clear(wyn_softc *sc, wyn_dev_node *an);
void wyn_addba_cancel_timers(wyn_softc *sc, wyn_dev_node *an);
void wyn_delba_process(wyn_softc *sc, wyn_dev_node *an, const USHORT *delbaparamset);
USHORT wyn_addba_status(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno);
void wyn_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, UCHAR initiator);
int wyn_node_amsdu_enabled(wyn_dev_node *an, ULONG tid);
