// Action frames the upper MAC asks for by request record.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211_node;
struct ieee80211_rx_status;

constexpr UCHAR IEEE80211_ACTION_CAT_BA = 3;
constexpr UCHAR IEEE80211_ACTION_CAT_HT = 7;
constexpr UCHAR IEEE80211_ACTION_BA_ADDBA_REQUEST = 0;
constexpr UCHAR IEEE80211_ACTION_BA_ADDBA_RESPONSE = 1;
constexpr UCHAR IEEE80211_ACTION_BA_DELBA = 2;
constexpr UCHAR IEEE80211_ACTION_HT_TXCHWIDTH = 0;

struct ieee80211_action_req {
    UCHAR category;
    UCHAR action;
    USHORT tid;
    USHORT bufsize;   // ADDBA request: the 10-bit buffer size
    USHORT initiator; // DELBA: 1 when the originator tears down
    USHORT reason;    // DELBA: reason code
    UCHAR dialogtoken; // ADDBA response: the request's
    UCHAR width;      // HT channel-width notice: 0 20 MHz, 1 any width the peer supports
};

// The longest body a request builds.
constexpr ULONG IEEE80211_ACTION_BODY_MAX = 9;
// Builds the body of the frame the request names into out (at least
// IEEE80211_ACTION_BODY_MAX bytes); its length, or 0 for a request this
// layer does not build.
ULONG ieee80211_action_body_build(const ieee80211_node *ni, const ieee80211_action_req *req, UCHAR *out);
// Builds the action body the request names and sends it through the
// device's action-body member; 0 when sent.
int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, int flags);

// A received action frame (header and body, FCS gone) of a known node; the
// caller keeps the frame. Block-ack actions reach the device's block-ack
// operations; other categories wait for the rest of the action input.
// 0 when taken, -1 when refused.
int ieee80211_recv_action(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
