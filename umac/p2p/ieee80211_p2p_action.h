// Wi-Fi Direct public action and P2P action frames: the builders of the
// seven negotiation frames, their receive handlers, the recognisers, and
// the small frames the protocol object answers by itself.
#pragma once
#include "umac/p2p/ieee80211_p2p_opclass.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

struct ieee80211vap;
struct wbuf;
struct ieee80211_tx_status;

constexpr UCHAR IEEE80211_ACTION_CAT_PUBLIC = 4;
constexpr UCHAR IEEE80211_ACTION_CAT_VENDOR = 127;
constexpr UCHAR IEEE80211_PA_VENDOR = 9;
constexpr UCHAR IEEE80211_PA_GAS_INITIAL_REQ = 10;
constexpr UCHAR IEEE80211_PA_GAS_INITIAL_RESP = 11;
constexpr ULONG P2P_PA_HDR_LEN = 8;

// ---- Recognisers (wh: the frame, 802.11 header first) --------------------------------------------
int ieee80211_p2p_is_public_action(const UCHAR *wh, ULONG len, UCHAR *subtype, UCHAR *dialog_token);
int ieee80211_p2p_is_p2p_action(const UCHAR *wh, ULONG len, UCHAR *subtype, const UCHAR **ies, ULONG *ies_len,
                                UCHAR *dialog_token);

// ---- Concurrent channel ---------------------------------------------------------------------------
struct wlan_p2p_concurrent {
    int restricted; // the device must stay on its running channel
    int has_chan;   // a usable (restricted) or single active (not restricted) channel
    UCHAR op_class;
    UCHAR chan;
    ULONG freq;
};
void wlan_p2p_prot_get_concurrent_channel(wlan_p2p_prot *prot, const ieee80211_p2p_chan_list *list,
                                          wlan_p2p_concurrent *out);

// ---- Transmit -------------------------------------------------------------------------------------
// Builds the request's frame into its frame area; 0, or the status the
// request is to be completed with (the request stays the caller's).
ULONG wlan_p2p_build_action_frame(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_go_neg_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_go_neg_resp(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_go_neg_conf(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_prov_disc_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_prov_disc_resp(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_invite_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
ULONG wlan_p2p_build_invite_resp(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
void wlan_p2p_prot_send_action(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
void wlan_p2p_prot_tx_complete(ieee80211vap *vap, wbuf *frame, PVOID arg, const UCHAR *a1, const UCHAR *a2,
                               const UCHAR *a3, const ieee80211_tx_status *status);

// The OS elements of a request.
inline const UCHAR *wlan_p2p_tx_req_ies(const wlan_p2p_tx_req *req)
{
    return reinterpret_cast<const UCHAR *>(req) + req->ies_off;
}
// A zeroed request with room for the elements behind it (the port's head
// copied, the elements copied), or null.
wlan_p2p_tx_req *wlan_p2p_tx_req_alloc(wlan_p2p_prot *prot, const wlan_p2p_action_params *params, const UCHAR *ies,
                                       ULONG ies_len);

// ---- Receive --------------------------------------------------------------------------------------
// body: the action frame body (category first); ev->frame the whole frame.
void wlan_p2p_recv_action_frame(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_public_action(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, UCHAR subtype, const UCHAR *body,
                                 ULONG len);
void wlan_p2p_recv_go_neg_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_go_neg_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_go_neg_conf(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_invite_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_invite_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_prov_disc_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_prov_disc_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_recv_dev_disc_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len);
void wlan_p2p_rx_record_free(wlan_p2p_rx_record *rec);

// ---- Frames the protocol object answers by itself ------------------------------------------------
// 0, or the send's refusal (the frame is freed either way).
int wlan_p2p_send_dev_disc_resp(wlan_p2p_prot *prot, const UCHAR dst[6], UCHAR dialog_token, UCHAR status);
// Answers a Device Discoverability Request's sender and frees its record.
void wlan_p2p_dev_disc_resp_complete(wlan_p2p_prot *prot, wlan_p2p_rx_record *rec, UCHAR status);
int wlan_p2p_send_gas_initial_req(wlan_p2p_prot *prot, const UCHAR dst[6], ULONG freq);
// anqp: null sends no ANQP element; otherwise the element carries the
// service update indicator and the anqp_len bytes.
int wlan_p2p_send_gas_initial_resp(wlan_p2p_prot *prot, const UCHAR dst[6], ULONG freq, UCHAR dialog_token,
                                   USHORT status, USHORT comeback, USHORT sui, const UCHAR *anqp, ULONG anqp_len);
