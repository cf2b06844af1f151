// The receive road of the HTC host side: the firmware's 40-byte receive
// header, the receive records the tasklet drains, the status handed up with
// every frame, and block-ack reordering per node and TID.
#pragma once
#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_node;
struct wbuf;

// ---- The receive header on the wire (big-endian) -------------------------------------------------
constexpr ULONG WYN_HTC_RX_HDR_LEN = 40;

// Status bits of the header.
enum : UCHAR {
    WYN_RXERR_CRC = 0x01,
    WYN_RXERR_PHY = 0x02,
    WYN_RXERR_FIFO = 0x04,
    WYN_RXERR_DECRYPT = 0x08,
    WYN_RXERR_MIC = 0x10,
    WYN_RXERR_DROP20 = 0x20,
    WYN_RXERR_PASS40 = 0x40,
    WYN_RXERR_DROP80 = 0x80,
};
// Frame flags of the header.
constexpr UCHAR WYN_RX_HDR_SGI = 0x04;
constexpr UCHAR WYN_RX_HDR_2040 = 0x08;
constexpr CHAR WYN_RSSI_BAD = -128;

// The header's fields as the host keeps them with the record.
struct wyn_rx_desc_status {
    ULONGLONG rs_tstamp;
    USHORT rs_datalen;
    UCHAR rs_status;
    UCHAR rs_phyerr;
    CHAR rs_rssi;
    CHAR rs_rssi_ctl[3];
    CHAR rs_rssi_ext[3];
    UCHAR rs_keyix;
    UCHAR rs_rate;
    UCHAR rs_opaque1[3];
    UCHAR rs_moreaggr;
    UCHAR rs_unset1;
    UCHAR rs_opaque2;
    UCHAR rs_flags;
    ULONG rs_opaque3[3];
    ULONG rs_freq;                // MHz the radio was tuned to when the firmware handed the frame over
    ULONG rs_unset2[2];
};

// Decodes a header; false when fewer than 40 bytes are given.
bool wyn_htc_rx_hdr_decode(const UCHAR *p, ULONG len, wyn_rx_desc_status *out);

// ---- The status handed up with every frame (48 bytes) -----------------------------------------------
enum : ULONG {
    WYN_RX_F_CRCERR = 0x001,
    WYN_RX_F_MICERR = 0x002,
    WYN_RX_F_DECRYPTERR = 0x004,
    WYN_RX_F_RSSI = 0x008,
    WYN_RX_F_RSSI_CTL = 0x010,
    WYN_RX_F_RSSI_EXT = 0x020,
    WYN_RX_F_40MHZ = 0x040,
    WYN_RX_F_SGI = 0x080,
    WYN_RX_F_PASS40 = 0x200,
};

struct wyn_rx_status {
    UCHAR rs_rsvd0[8];
    ULONGLONG rs_tstamp;
    CHAR rs_rssi;
    CHAR rs_rssi_ctl[3];
    CHAR rs_rssi_ext[3];
    CHAR rs_abs_rssi;             // dBm
    UCHAR rs_rate;                // 500 kb/s units
    UCHAR rs_ratecode;
    UCHAR rs_rsvd1[2];
    ULONG rs_ratekbps;
    ULONG rs_flags;               // WYN_RX_F_*
    UCHAR rs_kind;                // frame kind of the descriptor road (0 on the HTC road)
    UCHAR rs_rsvd2[1];
    USHORT rs_freq;               // MHz the frame was received on (0: not known)
    UCHAR rs_rsvd3[8];
};
static_assert(sizeof(wyn_rx_status) == 48);

// ---- Receive records --------------------------------------------------------------------------------
constexpr int WYN_RX_ENTRIES = 64;
constexpr ULONG WYN_RX_BUFSIZE = 0xF0C;

struct wyn_htc_rx_buf {
    wyn_rx_desc_status bf_status;
    wbuf *bf_mpdu;
    volatile LONG bf_ready;       // 1: holds a frame waiting for the tasklet
};

// Receive error counts of one PHY mode.
struct wyn_rx_phystats {
    ULONG ast_rx_err;
    ULONG ast_rx_crcerr;
    ULONG ast_rx_fifoerr;
    ULONG ast_rx_phyerr;
    ULONG ast_rx_phy[32];
    ULONG ast_rx_decrypterr;
};

// Modes of the tasklet.
enum : int {
    WYN_RX_TASKLET_DELIVER = 0,
    WYN_RX_TASKLET_DROP = 1,
    WYN_RX_TASKLET_FORCE = 2,
};

int wyn_rx_init(wyn_softc *sc, int nbufs);
void wyn_htc_rx(wyn_softc *sc, wbuf *frame);
void wyn_htc_rx_tasklet(wyn_softc *sc, int mode);
void wyn_htc_rx_tasklet_entry(PVOID data);
// Frees every frame still waiting in the records (detach).
void wyn_htc_rx_drain(wyn_softc *sc);
// Chip receive on: enable, receive filter and operating mode, PCU receive; 0.
int wyn_htc_startrecv(wyn_softc *sc);

// Receive filter bits of the chip.
enum : ULONG {
    WYN_RX_FILTER_UCAST = 0x1,
    WYN_RX_FILTER_MCAST = 0x2,
    WYN_RX_FILTER_BCAST = 0x4,
    WYN_RX_FILTER_BEACON = 0x10,
    WYN_RX_FILTER_PROM = 0x20,
    WYN_RX_FILTER_PROBEREQ = 0x80,
    WYN_RX_FILTER_PHYERR = 0x100,
    WYN_RX_FILTER_PHYRADAR = 0x2000,
    WYN_RX_FILTER_PSPOLL = 0x4000,
    WYN_RX_FILTER_MCAST_BCAST_ALL = 0x8000,
    WYN_RX_FILTER_MYBEACON = 0x20000,
};
// The filter the device's mode, vaps and interface settings ask for.
ULONG wyn_calcrxfilter(wyn_softc *sc);
// Programs the receive filter, BSSID mask, operating mode, MAC address and
// multicast filter, with the chip held awake (slot 77).
void wyn_opmode_init(wyn_softc *sc);
// Chip receive off: receive filter 0, then the target stops receiving; 1.
int wyn_htc_stoprecv(wyn_softc *sc);

// ---- Block-ack reordering ---------------------------------------------------------------------------
constexpr int WYN_TID_MAX_BUFS = 128;
constexpr int WYN_NUM_TID = 17;
constexpr USHORT WYN_RX_BAW_SIZE = 64;
constexpr USHORT WYN_ADDBA_STATUS_REFUSED = 37;

struct wyn_rxbuf {
    wbuf *rx_wbuf;
    ULONG rx_unused;
    ULONGLONG rx_time;            // ms of up-time at arrival
    wyn_rx_status rx_status;
};

struct wyn_rx_tid {
    wyn_dev_node *an;
    USHORT seq_next;
    USHORT baw_size;
    int baw_head;
    int baw_tail;
    int seq_reset;
    int unused0;
    wyn_timer timer;
    int unused1;
    wyn_rxbuf *rxbuf;
    os_sync_object lock;
    USHORT dialogtoken;
    USHORT statuscode;
    USHORT baparamset;
    USHORT batimeout;
    USHORT userstatuscode;
    int addba_exchangecomplete;
    wyn_softc *sc;                // for the timer callback
    int tidno;
};

// Results of reordering input.
constexpr int WYN_RX_DROPPED = -1;
constexpr int WYN_RX_TYPE_DATA = 8;
constexpr int WYN_RX_TYPE_CTL = 4;

void wyn_rx_tid_init(wyn_softc *sc, wyn_dev_node *an);
void wyn_rx_node_cleanup(wyn_softc *sc, wyn_dev_node *an);
void wyn_rx_node_free(wyn_softc *sc, wyn_dev_node *an);
int wyn_rx_node_input(wyn_dev_node *an, int is_ampdu, wbuf *frame, const wyn_rx_status *rs, int *handled);
int wyn_ampdu_input(wyn_softc *sc, wyn_dev_node *an, wbuf *frame, const wyn_rx_status *rs);
int wyn_bar_rx(wyn_softc *sc, wyn_dev_node *an, wbuf *frame);
int wyn_rx_timer(PVOID tid);
void wyn_rx_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno);
// Every receive TID of the node without agreement; rings stay allocated and
// the frames they held go up in order.
void wyn_rx_aggr_clear(wyn_softc *sc, wyn_dev_node *an);
void wyn_addba_responsesetup(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, UCHAR *dialogtoken,
                             USHORT *statuscode, USHORT *baparamset, USHORT *batimeout);
int wyn_addba_requestprocess(wyn_softc *sc, wyn_dev_node *an, UCHAR dialogtoken, const USHORT *baparamset,
                             USHORT batimeout, USHORT basequencectrl);
void wyn_set_addbaresponse(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, USHORT statuscode);
void wyn_clear_addbaresponsestatus(wyn_softc *sc, wyn_dev_node *an);
// The access category of a TID (the glue's table).
int wyn_tid_to_ac(int tid);
