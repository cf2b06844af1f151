// The lower MAC's WMI commands to the firmware's MAC. Every wrapper sends
// one command through wmi_cmd and returns its status (0 sent and answered);
// multi-byte fields go big-endian unless said.
#pragma once
#include "lmac/wyn_dev.h"
#include "lmac/wyn_node.h"

// Command ids without a name in the WMI layer's table.
constexpr USHORT WYN_WMI_NODE_UPDATE_CMD = 35;
constexpr USHORT WYN_WMI_ATTACH_NOTICE_CMD = 37;
constexpr USHORT WYN_WMI_GEN_TIMER_CMD = 38;
constexpr USHORT WYN_WMI_NODE_PAUSE_CMD = 39;
constexpr USHORT WYN_WMI_TX_RD_CONTROL_CMD = 43;

// The firmware keeps this many nodes; a higher target index is never sent.
constexpr ULONG WYN_WMI_MAX_NODES = 8;
constexpr ULONG WYN_WMI_RATESET_LEN = 31; // count and up to 30 rates
constexpr ULONG WYN_WMI_RC_UPDATE_LEN = 72;

int wyn_wmi_disable_intr(wyn_softc *sc, ULONG mask);
int wyn_wmi_enable_intr(wyn_softc *sc, ULONG mask);
// The target takes the value low byte first (0 or 1).
int wyn_wmi_abort_txq(wyn_softc *sc, USHORT value);
// Empty receive filter, WMI 9, and WMI 5 when the 32-bit reply is non-zero:
// returns 1 then, else 0 (also when WMI 9 fails).
int wyn_wmi_stop_dma_recv(wyn_softc *sc);
// 1 when the reply byte is non-zero (or the device is invalid: nothing sent).
int wyn_wmi_abort_tx_dma(wyn_softc *sc);
int wyn_wmi_drain_txq_all(wyn_softc *sc);
int wyn_wmi_start_recv(wyn_softc *sc);
int wyn_wmi_stop_recv(wyn_softc *sc);
int wyn_wmi_set_mode(wyn_softc *sc, USHORT mode);
// The node's rate sets (WYN_WMI_RATESET_LEN bytes each, count first) for
// the firmware's rate control.
int wyn_wmi_rc_node_update(wyn_softc *sc, wyn_dev_node *an, UCHAR isnew, ULONG capflags, const UCHAR *rates,
                           const UCHAR *htrates);
// Aggregation on a node's TID on (with its parameter) or off.
int wyn_wmi_aggr_enable(wyn_softc *sc, wyn_dev_node *an, ULONG tid, UCHAR on, UCHAR param);
// Arms hardware timer index (enable 1) or disarms it (enable 0, zeros).
int wyn_wmi_gen_timer(wyn_softc *sc, ULONG index, ULONG next_tsf, ULONG period, ULONG enable);
// A frame with too little headroom for its headers: a copy with more, or
// null (none to add) as on this platform.
wbuf *wyn_htc_tx_hook(wyn_softc *sc, wbuf *frame);
