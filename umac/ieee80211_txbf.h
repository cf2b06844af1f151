// Transmit beamforming state of a node: the mode agreed with the peer, the
// feedback requests carried in HT Control fields and the two timers that
// pace them.
#pragma once
#include "os/win_nwf/include/wbuf.h"

struct ieee80211com;
struct ieee80211_node;
struct ieee80211_tx_status;

// Node beamforming flags.
constexpr UCHAR IEEE80211_TXBF_REQ = 0x1;       // the next QoS data frame asks for feedback
constexpr UCHAR IEEE80211_TXBF_NONCOMP = 0x2;   // explicit non-compressed steering
constexpr UCHAR IEEE80211_TXBF_COMP = 0x4;      // explicit compressed steering
constexpr UCHAR IEEE80211_TXBF_IMPLICIT = 0x8;  // implicit beamforming
constexpr UCHAR IEEE80211_TXBF_MODES = 0x2 | 0x4 | 0x8;
constexpr UCHAR IEEE80211_TXBF_TIMERS = 0x40;   // both timers initialised
constexpr UCHAR IEEE80211_TXBF_PENDING = 0x80;  // a feedback exchange is outstanding
constexpr UCHAR IEEE80211_TXBF_MAX_RETRIES = 3;
constexpr ULONG IEEE80211_TXBF_RETRY_MS = 5;

void ieee80211_txbf_node_setup(ieee80211com *ic, ieee80211_node *ni);
void ieee80211_txbf_node_init(ieee80211com *ic, ieee80211_node *ni);
void ieee80211_txbf_fill_htc(ieee80211com *ic, ieee80211_node *ni, wbuf *frame, int fourAddr);
// The zeroed HT Control field behind the QoS Control field; sets Order.
UCHAR *ieee80211_txbf_htc_field(wbuf *frame, int fourAddr);
void ieee80211_txbf_alloc_key_index(ieee80211com *ic, ieee80211_node *ni);
// A link just set up asks for feedback: its next QoS data frame carries an
// HT Control field and the next sounding completion asks again.
void ieee80211_txbf_request_feedback(ieee80211_node *ni);
void ieee80211_txbf_period_timer(PVOID, PVOID node, PVOID, PVOID);
void ieee80211_txbf_retry_timer(PVOID, PVOID node, PVOID, PVOID);
// Applies a completion's beamforming status to the node.
void ieee80211_txbf_tx_complete(ieee80211_node *ni, const ieee80211_tx_status *status);
// Cancels and releases the timers of a node being freed and clears its mode.
void ieee80211_txbf_node_free(ieee80211_node *ni);
// 1 when the node's next QoS data frame carries an HT Control field.
int ieee80211_txbf_htc_wanted(const ieee80211_node *ni);
