// The lower MAC's record of a peer node and its operations (pausing, the
// signal-strength averages, statistics), kept on the device's node list.
#pragma once
#include "platform/types.h"
#include "platform/ke.h"
#include "lmac/wyn_aggr.h"
#include "lmac/wyn_txdesc.h"

struct wyn_softc;
struct wyn_rate_node;

// an_flags bits.
constexpr UCHAR WYN_AN_CLEANUP = 0x1;
constexpr UCHAR WYN_AN_PAUSED = 0x2;
constexpr UCHAR WYN_AN_UAPSD_QUEUED = 0x4;
constexpr UCHAR WYN_AN_DROP_HELD = 0x8;
constexpr UCHAR WYN_AN_ATTACH_FLAG = 0x10;

// Signal strength in 1/128 dB; this value means no sample.
constexpr LONG WYN_RSSI_NONE = 0x127;
// Per group: the combined value, three control-channel chains, three
// extension-channel chains.
constexpr int WYN_RSSI_VALUES = 7;
constexpr int WYN_RSSI_GROUPS = 4;
// wyn_get_noderssi flags selecting a group (in this order of precedence),
// and the extension-channel flag.
constexpr ULONG WYN_RSSI_BEACON = 0x8;
constexpr ULONG WYN_RSSI_RX_DATA = 0x10;
constexpr ULONG WYN_RSSI_RX = 0x1;
constexpr ULONG WYN_RSSI_TX = 0x2;
constexpr ULONG WYN_RSSI_EXT = 0x4;

struct wyn_dev_node {
    PVOID an_node;          // the upper-MAC node
    wyn_softc *an_sc;
    PVOID an_vap;           // the device's vap record of the interface
    USHORT an_word;         // 0xFFFF at attach
    wyn_rate_node *an_rc;
    UCHAR an_smps;
    volatile LONG an_flags; // WYN_AN_*; changed by locked operations
    // Hold list of frames kept for software retry.
    KSPIN_LOCK an_hold_lock;
    ULONG an_hold_count;
    ULONG an_hold_dropped;  // frames dropped at cleanup
    wyn_dev_node *an_next;
    wyn_dev_node **an_prevp;
    volatile LONG an_inflight;
    LONG an_rssi[WYN_RSSI_GROUPS][WYN_RSSI_VALUES];
    LONG an_avg[2];          // averages in 1/128 units
    ULONG an_stat[2];
    UCHAR an_stat_byte;
    // HTC host side: the protection byte (2: RTS/CTS), frames parked for
    // U-APSD delivery, and the receive reorder records (17, from node attach).
    UCHAR an_prot;
    struct wbuf *an_uapsd_head;
    struct wbuf *an_uapsd_tail;
    ULONG an_uapsd_qdepth;
    struct wyn_rx_tid *an_rx_tid;
    UCHAR an_uapsd_mark;     // 4 while the node uses U-APSD, else 0
    // Descriptor-mode U-APSD: frames waiting for a service period (the
    // depth is an_uapsd_qdepth, kept by either form) and those a vap drain
    // took back from the hardware queue; under sc_uapsd_lock.
    wyn_buf_list an_uapsd_q;
    wyn_buf *an_uapsd_last;
    wyn_buf *an_uapsd_stage_last;
    wyn_buf_list an_uapsd_stage_q;
    LONG an_uapsd_stage_qdepth;
    // Transmit aggregation: the TIDs and access categories, and the peer's
    // A-MPDU limits.
    wyn_tx_tid an_tx_tid[WYN_TX_NUM_TID];
    wyn_tx_ac an_tx_ac[WYN_TX_NUM_AC];
    USHORT an_maxampdu;
    USHORT an_mpdudensity;
    UCHAR an_weptkip_delim;  // extra delimiters for WEP and TKIP frames
    // Software retry: frames retried and outstanding, per hardware queue
    // {filtered frames, clear-filter flag}, new frames held behind them.
    LONG an_swr_filtered;
    UCHAR an_swr_exempt;     // never hold this node's frames
    LONG an_swr_qfiltered[10][2];
    wyn_buf_list an_swr_hold;
    volatile LONG an_ps_word;
    ULONG an_swr_success;
    UCHAR an_state_bits;     // bit 0: refuse frames without frame-kind flag 0x2
    LONG an_tx_busy;         // frames handed to the descriptor road
    LONG an_ack_rssi_avg;    // 1/128 units, WYN_RSSI_NONE before the first
    ULONG an_tx_rate_avg;    // kb/s average of acknowledged frames, 0 before the first
};

wyn_dev_node *wyn_node_attach(wyn_softc *sc, int if_id, PVOID upper, int flag);
void wyn_node_free(wyn_softc *sc, wyn_dev_node *an);
void wyn_node_cleanup(wyn_softc *sc, wyn_dev_node *an);
void wyn_node_pause(wyn_softc *sc, wyn_dev_node *an, int pause);
void wyn_node_pause_control(wyn_softc *sc, wyn_dev_node *an, int pause);
void wyn_rate_node_mark(wyn_dev_node *an);
// Signal strength in dB, 0xFF without a sample; chain -1 is the combined value.
UCHAR wyn_get_noderssi(wyn_dev_node *an, int chain, ULONG flags);
ULONG wyn_get_node_stat(wyn_dev_node *an, ULONG type);
// An average in 1/128 units, rounded half up; WYN_RSSI_NONE gives 0xFF.
UCHAR wyn_rssi_round(LONG value);

// Firmware node and vap records (WMI 19, 20, 35).
int wyn_wmi_node_remove(wyn_softc *sc, const UCHAR *record, ULONG length);
int wyn_wmi_vap_remove(wyn_softc *sc, const UCHAR *record, ULONG length);
int wyn_wmi_cmd35(wyn_softc *sc, const UCHAR *record, ULONG length);
