// The descriptor road of the lower MAC: buffer records tied to chip
// descriptors, descriptor blocks, record lists, the per-frame rate
// scenario, the transmit queues' descriptor work (adding, completing,
// draining) and the calls it makes into the aggregation, software-retry and
// U-APSD layers. On this USB adapter frames go through HTC; the records
// serve U-APSD parking and the simulated descriptor engine of the tests.
#pragma once
#include "hal/wyn_hal.h"
#include "platform/ke.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_txq;
struct wyn_dev_node;
struct wyn_dev_vap;
struct wyn_tx_control;
struct wyn_tx_tid;
struct wbuf;
struct SCATTER_GATHER_ELEMENT;

struct wyn_buf;

// A list of records: first record and the address of the last record's
// next field (the address of first when empty). Never copied by value
// while it holds records; move them with wyn_buf_list_splice.
struct wyn_buf_list {
    wyn_buf *first;
    wyn_buf **last_next;
};

// One rate series of a frame as the record keeps it (the layout of rate
// control's wyn_rate_series).
struct wyn_buf_rcs {
    UCHAR rix;
    UCHAR tries;
    USHORT flags;               // WYN_RS_*
    ULONG rc_word;
};
enum : USHORT {
    WYN_RS_2040 = 0x2,
    WYN_RS_SGI = 0x4,
    WYN_RS_RTSCTS = 0x10,
    WYN_RS_CHIP_F8 = 0x20,
    WYN_RS_PROT_HINT = 0x201,
    WYN_RS_CHIP_F10 = 0x800,
};

// A buffer record. The beacon road keeps its own descriptor inside the
// record (bf_desc); records of a descriptor block point at theirs (bf_ds).
struct wyn_buf {
    wyn_buf *bf_next;           // list link
    wbuf *bf_mpdu;              // the frame
    wbuf *bf_copy;              // beacons: the copy sent on the beacon endpoint
    ULONG bf_status;            // WYN_BUFSTATUS_*
    PVOID bf_tim;               // beacons: the offsets record
    wyn_hal_desc bf_desc;       // beacons: the descriptor inside the record
    ULONG bf_daddr;             // bus address of the descriptor
    ULONG bf_buf_addr;          // beacons: bus address of the frame
    wyn_buf *bf_lastbf, *bf_lastfrm, *bf_next_sub;
    ULONG bf_segs_left;
    ULONG bf_keytype, bf_keyix, bf_frmlen, bf_flags, bf_isaggr, bf_isfirst;
    ULONG bf_seg_addr[4], bf_seg_len[4];

    // Descriptor-block records.
    wyn_buf **bf_prevp;         // address of the previous record's next field
    wyn_buf *bf_first_aggr;     // first record of the aggregate (rate-control report)
    PVOID bf_vdata;             // virtual address of the frame data
    wyn_dev_node *bf_node;
    wyn_hal_desc *bf_ds;        // the chip descriptor (virtual address)
    USHORT bf_txpower;
    USHORT bf_tidno;
    USHORT bf_frmflags;         // WYN_BUFF_*
    USHORT bf_al;               // aggregate length
    USHORT bf_nframes;          // subframes of the aggregate (first record)
    USHORT bf_seqno;
    UCHAR bf_ndelim;
    ULONG bf_rcs_cookie;
    ULONG bf_retries;           // reported at completion
    wyn_buf_rcs bf_rcs[4];
    ULONG bf_flags2;            // WYN_BUF2_*
    ULONG bf_swretries;
    ULONG bf_totalretries;
    ULONG bf_qnum;
    ULONG bf_seg_mapped;        // bit per segment address this road mapped
};

// bf_status.
constexpr ULONG WYN_BUFSTATUS_STALE = 0x2;      // the queue's holding descriptor
constexpr ULONG WYN_BUFSTATUS_RETRY = 0x8;      // software retry pending
constexpr ULONG WYN_BUFSTATUS_CFEND = 0x20;     // a CF-End followed it
// bf_flags: descriptor flags from the control record's protection flags.
constexpr ULONG WYN_TXDESC_NOACK = 0x2;
constexpr ULONG WYN_TXDESC_RTSENA = 0x4;
constexpr ULONG WYN_TXDESC_CTSENA = 0x8;
constexpr ULONG WYN_TXDESC_AGGR_MASK = 0xF800;
// bf_frmflags.
constexpr USHORT WYN_BUFF_DATA = 0x1;
constexpr USHORT WYN_BUFF_TIDCOMP = 0x8;        // completion passes through the TID layer
constexpr USHORT WYN_BUFF_NODUR = 0x10;
constexpr USHORT WYN_BUFF_SHPREAMBLE = 0x40;
// bf_flags2.
constexpr ULONG WYN_BUF2_AGGR = 0x1;
constexpr ULONG WYN_BUF2_AMPDU = 0x2;
constexpr ULONG WYN_BUF2_AGGR_CAND = 0x4;
constexpr ULONG WYN_BUF2_XRETRY = 0x10;
constexpr ULONG WYN_BUF2_QOSNULL = 0x40;
constexpr ULONG WYN_BUF2_PAPRD = 0x80;
constexpr ULONG WYN_BUF2_DRAINED = 0x100;
constexpr ULONG WYN_BUF2_CFEND = 0x200;
constexpr ULONG WYN_BUF2_SWRETRY = 0x400;

// Transmit status byte bits the completion reads.
constexpr UCHAR WYN_TXERR_XRETRY = 0x1;
constexpr UCHAR WYN_TXERR_NORATE = 0x2;
constexpr UCHAR WYN_TXERR_4 = 0x4;
constexpr UCHAR WYN_TXERR_8 = 0x8;
constexpr UCHAR WYN_TXERR_10 = 0x10;
constexpr UCHAR WYN_TXERR_BADTID = 0x20;
constexpr int WYN_HAL_INPROGRESS = 15;

// A descriptor block.
struct wyn_descdma {
    const char *dd_name;
    wyn_hal_desc *dd_desc;      // descriptor memory
    ULONG dd_desc_paddr;        // its bus address
    ULONG dd_desc_len;          // bytes
    wyn_buf **dd_bufptr;        // record chunks, null-terminated
    ULONG dd_nbufs;             // records created
};

constexpr ULONG WYN_DESC_DEFAULT_LEN = 152;
constexpr ULONG WYN_BUFS_PER_CHUNK = 574;
constexpr ULONG WYN_TXFIFO_DEPTH = 8;
constexpr ULONG WYN_TXS_RING_ENTRIES = 512;
constexpr ULONG WYN_BEACON_BLOCK_BUFS = 8;
constexpr UCHAR WYN_CIX_NONE = 255;
constexpr UCHAR WYN_CIX_MAX = 36;

// A hardware transmit queue the lower MAC has set up.
struct wyn_txq {
    int axq_qnum;
    ULONG axq_type;
    KSPIN_LOCK axq_lock;
    ULONG axq_depth;
    UCHAR axq_host_only;          // numbered by the lower MAC: no hardware queue behind it
    struct wyn_tx_ac *axq_acq_first; // access categories with TIDs to send
    struct wyn_tx_ac *axq_acq_last;
    // The descriptor road.
    ULONG *axq_link;              // link word of the last queued descriptor, or none
    wyn_buf_list axq_q;           // queued records (linked-list mode)
    KIRQL axq_irql;               // saved level while axq_lock is held
    ULONG axq_burst_time;         // VI and VO queues
    UCHAR axq_aggr_depth;         // aggregates queued
    ULONG axq_totalqueued;
    ULONG axq_intrcnt;            // per-pass word
    wyn_buf *axq_lastbf;          // last queued record
    wyn_hal_desc *axq_lastdsWithCTS;
    wyn_hal_desc *axq_gatingds;
    ULONG axq_flags;              // WYN_TXQ_F_*
    wyn_buf_list axq_fifo[WYN_TXFIFO_DEPTH]; // status-ring mode
    UCHAR axq_headindex;
    UCHAR axq_tailindex;
};
constexpr ULONG WYN_TXQ_F_STALE_ALONE = 0x1;

// ---- Record lists --------------------------------------------------------------------------------
void wyn_buf_list_init(wyn_buf_list *l);
bool wyn_buf_list_empty(const wyn_buf_list *l);
void wyn_buf_list_append(wyn_buf_list *l, wyn_buf *bf);
// Moves every record of src to the tail of dst; src is left empty.
void wyn_buf_list_splice(wyn_buf_list *dst, wyn_buf_list *src);
// Takes the records from the head up to and including last into out (empty first).
void wyn_buf_list_take_through(wyn_buf_list *l, wyn_buf *last, wyn_buf_list *out);
wyn_buf *wyn_buf_list_remove_head(wyn_buf_list *l);
wyn_buf *wyn_buf_list_last(const wyn_buf_list *l);
// The record before bf in l (null for the head).
wyn_buf *wyn_buf_list_prev(const wyn_buf_list *l, const wyn_buf *bf);
ULONG wyn_buf_list_count(const wyn_buf_list *l);

// ---- Descriptor blocks ----------------------------------------------------------------------------
int wyn_descdma_setup(wyn_softc *sc, wyn_descdma *dd, wyn_buf_list *head, const char *name, int nbuf,
                      int ndesc, int is_tx, int multiplier);
void wyn_descdma_cleanup(wyn_softc *sc, wyn_descdma *dd, wyn_buf_list *head);
int wyn_descdma_alloc_ring(wyn_softc *sc, wyn_descdma *dd, const char *name, int entries);
void wyn_descdma_free_ring(wyn_softc *sc, wyn_descdma *dd);
// The number of record chunks of a block (tests and diagnostics).
ULONG wyn_descdma_nchunks(const wyn_descdma *dd);

// ---- Reset holding lists ---------------------------------------------------------------------------
void wyn_txq_hold_frames(wyn_softc *sc, int qnum, wyn_buf_list *list);
void wyn_txq_requeue(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list);

// ---- Rates and air time --------------------------------------------------------------------------
// 0, or STATUS_UNSUCCESSFUL when the scenario cannot be built (the
// descriptor is left without one and the caller fails the frame).
int wyn_buf_set_rate(wyn_softc *sc, wyn_buf *bf);
ULONG wyn_pkt_duration(wyn_softc *sc, UCHAR rix, const wyn_buf *bf, int width40, int half_gi,
                       int shortPreamble);
UCHAR wyn_tx_chainmask(wyn_softc *sc, UCHAR chainmask, UCHAR rate);

// ---- Queues ----------------------------------------------------------------------------------------
int wyn_tx_get_qnum(wyn_softc *sc, int qtype, int haltype);
int wyn_txq_get_flag(wyn_softc *sc, int qnum);
void wyn_set_protmode(wyn_softc *sc, ULONG mode);
int wyn_node_txq_count(wyn_softc *sc, wyn_dev_node *an);
int wyn_txq_get_props(wyn_softc *sc, int qnum, wyn_hal_txq_info *qi);
// The descriptor road's per-frame send (cb: the frame's wyn_tx_control).
NTSTATUS wyn_tx_start_dma(wbuf *frame, SCATTER_GATHER_ELEMENT *sg, ULONG count, PVOID cb);
// 0, 3 (no free record: the caller ends the send) or STATUS_UNSUCCESSFUL.
int wyn_tx_fill_record(wyn_softc *sc, const SCATTER_GATHER_ELEMENT *seg, wyn_buf **slot, wyn_buf_list *list);
void wyn_tx_uapsd_node_kick(wbuf *frame, wyn_tx_control *txctl);
int wyn_tx_vap_mcast_queue(wyn_softc *sc, wyn_dev_vap *avp, wyn_buf_list *list);
void wyn_tx_mcastq_add(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list);
// 0 queued (or held/completed while a reset runs), STATUS_INSUFFICIENT_RESOURCES
// when the status-ring FIFO is full (the caller keeps the records).
int wyn_tx_txqaddbuf(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list);
int wyn_tx_status_ring_init(wyn_softc *sc);
void wyn_tx_status_ring_cleanup(wyn_softc *sc);
void wyn_c3_war_clear(wyn_softc *sc);
// Returns records to the free list.
void wyn_tx_return_bufs(wyn_softc *sc, wyn_buf_list *list);

// ---- Completion, drain and flush -------------------------------------------------------------------
int wyn_tx_status_tasklet(wyn_softc *sc);
int wyn_tx_flush(wyn_softc *sc);
void wyn_tx_processq(wyn_softc *sc, wyn_txq *txq);
void wyn_tx_update_stats(wyn_softc *sc, wyn_buf *bf, ULONG qnum, const wyn_hal_tx_status *ts);
void wyn_tx_complete_buf(wyn_softc *sc, wyn_buf *bf, wyn_buf_list *bf_q, int txok, ULONG sts,
                         ULONG status_word);
void wyn_tx_draintxq(wyn_softc *sc, wyn_txq *txq, int retry);
void wyn_tx_drain_queue_simple(wyn_softc *sc, wyn_txq *txq);
void wyn_drain_txdataq(wyn_softc *sc, int retry);
void wyn_reset_drain_txdataq(wyn_softc *sc, int retry);
void wyn_tx_stop_and_reset_drain(wyn_softc *sc, ULONG retry, ULONG tx_timeout);
void wyn_tx_abort_dma(wyn_softc *sc);
// Registers the deferred drain command with the Common thread (attach).
void wyn_tx_drain_defer_init(wyn_softc *sc);
// Completes a frame's records as failed through the road its flags name
// (aggregates to the TID layer, TID-completion frames to it, others
// wyn_tx_complete_buf).
void wyn_tx_fail_frame(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q);

// ---- Calls into the aggregation, software-retry and U-APSD layers ----------------------------------
void wyn_tx_complete_aggr(wyn_softc *sc, wyn_txq *txq, wyn_buf *bf, wyn_buf_list *bf_q,
                          const wyn_hal_tx_status *ts, int txok);
void wyn_tx_complete_tid_frame(wyn_softc *sc, wyn_buf *bf, wyn_buf_list *bf_q, int txok);
void wyn_txq_drain_tids(wyn_softc *sc, wyn_txq *txq);
int wyn_tx_send_normal(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *bf_q,
                       wyn_tx_control *txctl);
int wyn_tx_send_ampdu(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *bf_q,
                      wyn_tx_control *txctl);
void wyn_txq_schedule_tid(wyn_softc *sc, wyn_tx_tid *tid);
int wyn_tx_swretry_eligible(wyn_softc *sc, wyn_buf *bf);
wyn_buf *wyn_tx_swretry_clone(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q, wyn_buf *bf);
// 0 queued again, 15 completed instead.
int wyn_tx_swretry(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q);
void wyn_tx_node_requeue_held(wyn_softc *sc, wyn_dev_node *an);
void wyn_tx_node_drop_held(wyn_softc *sc, wyn_dev_node *an);
int wyn_tx_uapsd_queue(wyn_softc *sc, wyn_dev_node *an, wyn_buf_list *bf_q, wyn_tx_control *txctl);
// bf is the completed frame's first record; bf_q the records taken off the
// queue with it (bf itself is not on bf_q when it stays as the queue's
// holding descriptor).
void wyn_uapsd_complete(wyn_softc *sc, wyn_dev_node *an, wyn_buf *bf, wyn_buf_list *bf_q,
                        const wyn_hal_tx_status *ts, int txok);
// The U-APSD QoS-null records (0 or an allocation failure status).
int wyn_uapsd_attach(wyn_softc *sc);
void wyn_uapsd_cleanup(wyn_softc *sc);
void wyn_tx_uapsd_draintxq(wyn_softc *sc);
void wyn_uapsd_qnull_free(wyn_softc *sc, wyn_buf *bf, int locked);
