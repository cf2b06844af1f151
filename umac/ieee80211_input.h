// Received frames entering a vap: the receive status that travels with
// them, the input of a known node, of an unknown sender and of monitor
// vaps, and the hand-over to the owning port.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;

// ieee80211_rx_status.rxs_flags
constexpr ULONG IEEE80211_RX_F_CRC = 0x1;
constexpr ULONG IEEE80211_RX_F_MIC = 0x2;
constexpr ULONG IEEE80211_RX_F_DECRYPT = 0x4;
constexpr ULONG IEEE80211_RX_F_STATUS40 = 0x200;

struct ieee80211_rx_status {
    ULONG rxs_lmac_word0;
    ULONG rxs_flags;
    LONG rxs_rssi;       // dB above the noise floor
    LONG rxs_signal_dbm;
    ULONG rxs_rate_kbps;
    ULONG rxs_ratecode;
    ULONG rxs_hw_ratecode;
    CHAR rxs_chain_ctl[3];
    CHAR rxs_chain_ext[3];
    ULONG rxs_phymode;
    ULONG rxs_freq;
    ULONGLONG rxs_tsf;
    ULONG rxs_lmac_word10;
};

// Port slots of the vap's event table: 0 takes a received frame over
// (port, frame, type, subtype, status); 2 takes a monitor frame over.
typedef int (*wlan_port_rx_fn)(PVOID port, wbuf *frame, ULONG type, ULONG subtype, const ieee80211_rx_status *rs);
typedef int (*wlan_port_monitor_fn)(PVOID port, wbuf *frame, const ieee80211_rx_status *rs);

// Each consumes the frame. ieee80211_input: the frame's type (8 for data)
// when it was handed on, -1 when it was dropped.
int ieee80211_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_all(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_monitor(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs);
