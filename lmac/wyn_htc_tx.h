// The transmit road of the HTC host side: the 8-byte management and 16-byte
// data headers the firmware reads in front of every frame, the choice of
// endpoint, the drop of fragmented IPv4 datagrams on a full ring, and the
// frames parked per node for U-APSD delivery.
#pragma once
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_node;
struct wyn_tx_control;
struct wbuf;
struct wyn_hal_txq_info;

constexpr ULONG WYN_HTC_MGMT_HDR_LEN = 8;
constexpr ULONG WYN_HTC_DATA_HDR_LEN = 16;
constexpr ULONG WYN_HTC_BEACON_HDR_LEN = 4;
constexpr ULONG WYN_HTC_HDR_LEN = 8;          // HTC's own header in front of ours

// Frame types of the data header.
enum : UCHAR {
    WYN_HTC_FRAME_QOSNULL = 0,
    WYN_HTC_FRAME_AGGR = 1,
    WYN_HTC_FRAME_NORMAL = 2,
};
// Flags of the data header.
enum : ULONG {
    WYN_HTC_TXF_CTS = 0x0001,
    WYN_HTC_TXF_RTS = 0x0002,
    WYN_HTC_TXF_0100 = 0x0100,
    WYN_HTC_TXF_NOPOWER = 0x4000,
};
// Frame flags of the control record.
enum : USHORT {
    WYN_TXCTL_DATA = 0x1,
    WYN_TXCTL_GROUP = 0x2,
    WYN_TXCTL_HDR0100 = 0x4,
};
// Frame-kind flags of the control record.
enum : ULONG {
    WYN_TXK_FRAG = 0x1,
    WYN_TXK_QOS = 0x4,
    WYN_TXK_CAB = 0x8,
    WYN_TXK_UAPSD = 0x40,
};
constexpr ULONG WYN_TXPROT_RTS = 0x4;
constexpr ULONG WYN_HTC_FRAG_RING_LIMIT = 100;

// Limits of the firmware's tables.
constexpr UCHAR WYN_HTC_MAX_NODE = 8;
constexpr UCHAR WYN_HTC_MAX_VAP = 4;
constexpr UCHAR WYN_HTC_MAX_TID = 8;

// Fragment drop state and counters of the HTC road, per access category
// (index 0 BE, 1 BK, 2 VI, 3 VO).
struct wyn_htc_tx_state {
    UCHAR frag_drop[4];
    ULONG frag_dropped[4];
    ULONG cab_count[8];           // group frames sent on the CAB endpoint, per vap
    ULONG bad_index;              // frames freed for an index beyond the firmware's tables
    ULONG led_bytes;              // bytes reported to the data-flow feed
    ULONG uapsd_triggers;
    ULONG uapsd_nouapsd_triggers;
    ULONG uapsd_eosp;
    ULONG uapsd_released;
    ULONG uapsd_qnull_sent;
    ULONG uapsd_qnull_nobuf;
    ULONG uapsd_parked;           // frames parked on all nodes
};

// The headers, field by field (big-endian).
void wyn_htc_mgmt_hdr_build(const wyn_tx_control *txctl, UCHAR out[WYN_HTC_MGMT_HDR_LEN]);
// frametype: WYN_HTC_FRAME_*; tidno from the frame buffer.
void wyn_htc_data_hdr_build(wyn_softc *sc, const wyn_tx_control *txctl, UCHAR frametype, UCHAR tidno,
                            UCHAR out[WYN_HTC_DATA_HDR_LEN]);
// The IPv4 fragment word of an unfragmented frame (0 when it is no IPv4
// fragment or too short to tell).
USHORT wyn_htc_ipv4_frag_word(const wbuf *frame, const wyn_tx_control *txctl);

int wyn_htc_tx_start(wyn_softc *sc, wbuf *frame, wyn_tx_control *txctl);
// Frees a frame that will not be sent, giving back the node reference a
// data frame carries.
void wyn_htc_tx_free(wyn_softc *sc, wbuf *frame);
// Sends a data frame (header in front) on ep; an endpoint HTC never
// connected drops it here.
void wyn_htc_send_data(wyn_softc *sc, wbuf *frame, int ep);
// A data frame's transfer ended (failed: it never reached the target):
// the packet log's status record of it. The frame still carries its data
// header in front.
void wyn_htc_tx_done(wyn_softc *sc, const wbuf *frame, int failed);
void wyn_htc_uapsd_queue(wyn_softc *sc, wbuf *frame, wyn_tx_control *txctl);
void wyn_htc_uapsd_flush_node(wyn_softc *sc, wyn_dev_node *an);
void wyn_htc_txep_update(wyn_softc *sc, int qnum, const wyn_hal_txq_info *qi);
bool wyn_htc_txq_to_ep(wyn_softc *sc, int qnum, int *ep);

// The LED's data-flow feed: bytes of data frames sent.
void wyn_led_report_data_flow(wyn_softc *sc, ULONG bytes);
