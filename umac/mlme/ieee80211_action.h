// Action frames: received by category, built from an action request record,
// and the WMM traffic-stream requests.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211_node;
struct ieee80211vap;
struct ieee80211_rx_status;

constexpr UCHAR IEEE80211_ACTION_CAT_SPECTRUM = 0;
constexpr UCHAR IEEE80211_ACTION_CAT_QOS = 1;
constexpr UCHAR IEEE80211_ACTION_CAT_BA = 3;
constexpr UCHAR IEEE80211_ACTION_CAT_PUBLIC = 4;
constexpr UCHAR IEEE80211_ACTION_CAT_RM = 5;
constexpr UCHAR IEEE80211_ACTION_CAT_HT = 7;
constexpr UCHAR IEEE80211_ACTION_CAT_SA_QUERY = 8;
constexpr UCHAR IEEE80211_ACTION_CAT_WNM = 10;
constexpr UCHAR IEEE80211_ACTION_CAT_WMM = 17;
constexpr UCHAR IEEE80211_ACTION_BA_ADDBA_REQUEST = 0;
constexpr UCHAR IEEE80211_ACTION_BA_ADDBA_RESPONSE = 1;
constexpr UCHAR IEEE80211_ACTION_BA_DELBA = 2;
constexpr UCHAR IEEE80211_ACTION_HT_TXCHWIDTH = 0;
constexpr UCHAR IEEE80211_ACTION_HT_SMPS = 1;
constexpr UCHAR IEEE80211_ACTION_SA_QUERY_REQ = 0;
constexpr UCHAR IEEE80211_ACTION_SA_QUERY_RESP = 1;
constexpr UCHAR IEEE80211_ACTION_WMM_ADDTS_REQ = 0;
constexpr UCHAR IEEE80211_ACTION_WMM_ADDTS_RESP = 1;
constexpr UCHAR IEEE80211_ACTION_WMM_DELTS = 2;
// The WMM TSPEC element: id, length 61, OUI, type, subtype, version, 55-byte body.
constexpr ULONG IEEE80211_WMM_TSPEC_LEN = 63;

// arg1: TID (block ack), request flag (20/40), transaction id (SA query),
// dialog token (WMM), enable bit (SM power save). arg2: buffer size (ADDBA
// request), the request's dialog token when the device gives none (ADDBA
// response), initiator (DELBA), operating class (20/40), mode bit (SM power
// save), status (WMM). arg3: reason (DELBA), channel count (20/40), 63 (WMM).
struct ieee80211_action_req {
    UCHAR category;
    UCHAR action;
    ULONG arg1;
    ULONG arg2;
    ULONG arg3;
};

// A traffic-stream request of the station port.
struct ieee80211_tspec_req {
    UCHAR traffic_type;
    UCHAR direction;
    UCHAR user_priority;
    UCHAR tsid;
    UCHAR access_policy0;
    UCHAR access_policy1;
    UCHAR aggregation;
    UCHAR apsd;
    UCHAR ack_policy;
    USHORT nominal_msdu_size;
    USHORT max_msdu_size;
    ULONG min_service_interval;
    ULONG max_service_interval;
    ULONG inactivity_interval;
    ULONG suspension_interval;
    ULONG service_start_time;
    ULONG min_data_rate;
    ULONG mean_data_rate;
    ULONG peak_data_rate;
    ULONG max_burst_size;
    ULONG delay_bound;
    ULONG min_phy_rate;
    USHORT surplus_bw_allowance;
    USHORT medium_time;
};

// Builds and sends the action frame the request names; data: the channel
// list (20/40 coexistence, arg3 bytes) or the 63-byte TSPEC element (WMM).
// The send's status; 0xC000000D for what is not sent, 0 when nothing was
// to be sent, 0xC000009A without a buffer.
int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, const void *data);
// 0xC000000D when the destination has no node, else the send's status.
int ieee80211_send_addts(ieee80211vap *vap, const UCHAR mac[6], const ieee80211_tspec_req *tspec);
int ieee80211_send_delts(ieee80211vap *vap, const UCHAR mac[6], const ieee80211_tspec_req *tspec);
// Writes the 63-byte element of a request (medium time 0 unless keep_medium).
void ieee80211_build_wmm_tspec(const ieee80211_tspec_req *tspec, int keep_medium, UCHAR out[IEEE80211_WMM_TSPEC_LEN]);

// A received action frame (header and body) of a known node; the caller
// keeps the frame. 0, or 0xC000000D when refused before dispatch.
int ieee80211_recv_action(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
void ieee80211_recv_addts_request(ieee80211_node *ni, const UCHAR *tspec, ULONG len);
int ieee80211_recv_rm_action(ieee80211vap *vap, ieee80211_node *ni, UCHAR action, const UCHAR *body, ULONG len);
// 1 when the 20/40 intolerant channel report (a whole element, len bytes
// available from ie) names a channel of the node's band the device has.
int ieee80211_intolerant_channel_reported(ieee80211_node *ni, const UCHAR *ie, ULONG len);

// The access point's SM power-save follow-up of a node (comes with the
// access point's receive side).
void ieee80211_node_smps_update(ieee80211_node *ni);
