// Management frames the upper MAC originates: the common send path, the
// 802.11 header writer, the frame builders, the control and null data
// frames, and the per-vap element stores the builders append.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_app_ie.h"

struct ieee80211vap;
struct ieee80211_node;
struct ieee80211com;

// A management frame never grows past this many bytes, header included.
constexpr ULONG IEEE80211_MGMT_FRAME_MAX = 2500;
constexpr ULONG IEEE80211_MGMT_HDR_LEN = 24;

// Management and control frame control byte 0.
enum : UCHAR {
    IEEE80211_FC0_ASSOC_REQ = 0x00,
    IEEE80211_FC0_ASSOC_RESP = 0x10,
    IEEE80211_FC0_REASSOC_REQ = 0x20,
    IEEE80211_FC0_REASSOC_RESP = 0x30,
    IEEE80211_FC0_PROBE_REQ = 0x40,
    IEEE80211_FC0_PROBE_RESP = 0x50,
    IEEE80211_FC0_DISASSOC = 0xA0,
    IEEE80211_FC0_AUTH = 0xB0,
    IEEE80211_FC0_DEAUTH = 0xC0,
    IEEE80211_FC0_ACTION = 0xD0,
    IEEE80211_FC0_BAR = 0x84,
    IEEE80211_FC0_PS_POLL = 0xA4,
    IEEE80211_FC0_CTS = 0xC4,
    IEEE80211_FC0_CF_END = 0xE4,
    IEEE80211_FC0_NULLDATA = 0x48,
    IEEE80211_FC0_QOS_NULL = 0xC8,
};
// Frame control byte 1.
constexpr UCHAR IEEE80211_FC1_TODS = 0x01;
constexpr UCHAR IEEE80211_FC1_FROMDS = 0x02;
constexpr UCHAR IEEE80211_FC1_PWR_MGT = 0x10;
constexpr UCHAR IEEE80211_FC1_PROTECTED = 0x40;

// The vap's sleep flag (option word) and the elements-changed flag (vap_flags).
constexpr USHORT IEEE80211_VAP_OPT_SLEEPING = 0x100;
constexpr ULONG IEEE80211_VAPF_APPIE_CHANGED = 0x200000;
// CTS buffer mark asked by the caller.
constexpr ULONG WBUF_FLAG_CTS_MARK = 0x100;
// Status of an association response that could not be built.
constexpr NTSTATUS IEEE80211_E_ASSOCRESP_NOT_BUILT = ntstatus(0x3FFFFF66u);
// Mgmt-send results: no buffer, the vap is gone or not ready, and (caller
// or stored elements) too long for the frame.
constexpr int IEEE80211_MGMT_E_NOBUF = static_cast<int>(0xC000009Au);
constexpr int IEEE80211_MGMT_E_INVAL = static_cast<int>(0xC000000Du);
constexpr int IEEE80211_MGMT_E_TOOBIG = static_cast<int>(0x80000005u);

// The vap's send filter: non-zero when it took the frame.
typedef int (*ieee80211_output_filter)(ieee80211vap *vap, wbuf *frame);
void wlan_vap_set_output_filter(ieee80211vap *vap, ieee80211_output_filter filter);

// ---- Send path ------------------------------------------------------------------------------------
// Sends, holds (paused node) or drops the frame; takes it over in every
// case. The device send's status, or 0 when held, dropped or filtered.
int ieee80211_send_mgmt(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame, int nopause);
// Writes the 24-byte header (30 for a WDS data frame) at wh; the node's
// new non-QoS sequence counter.
USHORT ieee80211_send_setup(ieee80211vap *vap, ieee80211_node *ni, UCHAR *wh, UCHAR type, const UCHAR sa[6],
                            const UCHAR da[6], const UCHAR bssid[6]);
// A frame of IEEE80211_MGMT_FRAME_MAX bytes with the header written; *frm
// is the body start. bcast: DA ff:ff:ff:ff:ff:ff and subtype action.
wbuf *ieee80211_getmgtframe(ieee80211_node *ni, UCHAR subtype, UCHAR **frm, int bcast);
int ieee80211_send_action_body(ieee80211_node *ni, const UCHAR *body, ULONG length);
// A caller-built action body; 0, 0xC000009A (too long, no buffer),
// 0xC000000D (vap deleted or not ready).
int ieee80211_send_mgmt_frame(ieee80211vap *vap, const UCHAR da[6], const UCHAR sa[6], const UCHAR *bssid,
                              const UCHAR *body, ULONG length, wbuf_complete_handler handler, PVOID arg);
// freq 0: whatever channel is current; another than the current: 0xC000000D.
int wlan_send_mgmt_frame(ieee80211vap *vap, ULONG freq, wbuf_complete_handler handler, PVOID arg,
                         const UCHAR da[6], const UCHAR sa[6], const UCHAR bssid[6], const UCHAR *body,
                         ULONG length);

// ---- Builders (0xC000009A without buffer; IEEE80211_MGMT_E_TOOBIG when the
// stored or caller elements do not fit: nothing is sent) ----
int ieee80211_send_auth(ieee80211_node *ni, USHORT seq, USHORT status, const UCHAR *challenge, ULONG challengeLen);
int ieee80211_send_deauth(ieee80211_node *ni, USHORT reason);
int ieee80211_send_disassoc(ieee80211_node *ni, USHORT reason);
int ieee80211_send_disassoc_cb(ieee80211_node *ni, USHORT reason, wbuf_complete_handler handler, PVOID arg);
int ieee80211_send_probereq(ieee80211_node *ni, const UCHAR sa[6], const UCHAR da[6], const UCHAR bssid[6],
                            const UCHAR *ssid, ULONG ssidLen, const UCHAR *extra, ULONG extraLen);
int ieee80211_send_assocreq(ieee80211_node *ni, int reassoc, const UCHAR *curbssid);
// A probe request from the vap's own address through its BSS node;
// IEEE80211_E_NOTAVAIL while it has none.
int wlan_send_probereq(ieee80211vap *vap, const UCHAR da[6], const UCHAR bssid[6], const UCHAR *ssid, ULONG ssidLen,
                       const UCHAR *extra, ULONG extraLen);
// wh: the header of a frame buffer of IEEE80211_MGMT_FRAME_MAX bytes. The
// frame length, or 0 when the elements do not fit.
ULONG ieee80211_build_assocreq(ieee80211_node *ni, UCHAR *wh, int reassoc, const UCHAR *curbssid);
// 0x3FFFFF66 when the response cannot be built.
int ieee80211_send_assocresp(ieee80211_node *ni, int reassoc, USHORT status);
// Into frame (allocated when null); null when none could be had or the
// elements do not fit (a given frame is then still the caller's).
wbuf *ieee80211_build_assocresp(ieee80211_node *ni, wbuf *frame, int reassoc, USHORT status);
int ieee80211_send_proberesp(ieee80211_node *ni, const UCHAR da[6], const UCHAR *extra, ULONG extraLen);

// ---- Small operations ------------------------------------------------------------------------------
int ieee80211_select_rsn_ie(ieee80211vap *vap, const UCHAR *ies, ULONG len);
int ieee80211_vap_ht_allowed(ieee80211vap *vap);
int ieee80211_vap_is_sleeping(const ieee80211vap *vap);
const UCHAR *ieee80211_node_get_bssid(const ieee80211_node *ni);
ULONG ieee80211_ic_curchan_mode(ieee80211com *ic);
int ieee80211_ic_vendor_cap_bit2(const ieee80211com *ic);
void ieee80211node_clear_flag(ieee80211_node *ni, ULONG bits);
UCHAR *wbuf_put(wbuf *frame, ULONG n);
UCHAR *ieee80211_add_noop_ie(UCHAR *frm, ieee80211_node *ni);

// ---- Control and null data frames -------------------------------------------------------------------
// 0 when not sent (other channel) or queued; 0xC000009A without buffer.
int ieee80211_send_nulldata(ieee80211_node *ni, int pwrmgt);
int ieee80211_send_qosnulldata(ieee80211_node *ni, ULONG ac);
// Fills the 26-byte QoS null header at the head of frame.
void ieee80211_prepare_qosnulldata(ieee80211_node *ni, wbuf *frame, ULONG ac);
int ieee80211_send_pspoll(ieee80211_node *ni);
int ieee80211_send_bar(ieee80211_node *ni, ULONG tid, ULONG ssn);
int ieee80211_send_cts(ieee80211_node *ni, int flag);
wbuf *ieee80211_alloc_cfend(ieee80211com *ic);

// ---- Application and optional elements ---------------------------------------------------------------
NTSTATUS wlan_mlme_set_optie(ieee80211vap *vap, ULONG index, const UCHAR *data, USHORT length);
// STATUS_BUFFER_OVERFLOW with *outLen the needed size when size is short.
NTSTATUS wlan_mlme_get_optie(ieee80211vap *vap, ULONG index, UCHAR *buf, ULONG *outLen, ULONG size);
NTSTATUS wlan_mlme_get_additional_ie(ieee80211vap *vap, UCHAR *buf, ULONG *outLen, ULONG size);
NTSTATUS wlan_mlme_set_probereq_ie(ieee80211vap *vap, ULONG index, const UCHAR *data, USHORT length);
wlan_mlme_app_ie_t wlan_mlme_app_ie_create(ieee80211vap *vap);
void wlan_mlme_app_ie_delete(wlan_mlme_app_ie_t handle);
NTSTATUS wlan_mlme_app_ie_set(wlan_mlme_app_ie_t handle, ULONG index, const UCHAR *data, USHORT length);
// Copies the chained blobs of the index at frm (the caller reserved the
// list's total); the position after them. Called under vap_lock.
UCHAR *ieee80211_mlme_app_ie_append(ieee80211vap *vap, ULONG index, UCHAR *frm);
int ieee80211_app_ie_check_rsn(ieee80211vap *vap);
// The element area of a received management frame, or null.
const UCHAR *ieee80211_get_mgmt_ies(const wbuf *frame, ULONG subtype);
// Frees the vap's optional, probe-request and additional elements (vap
// detach); safe to call twice.
void ieee80211_mlme_app_ie_vdetach(ieee80211vap *vap);
