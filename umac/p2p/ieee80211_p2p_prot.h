// The Wi-Fi Direct protocol object and the records of its action-frame
// exchange with the device port: what the frame builders and receive
// handlers use of them so far. The protocol object's creation, state
// machine and port calls are still to come (p2p_prot_pending.cpp holds
// the least forms of what the frames call).
#pragma once
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

struct ieee80211com;
struct ieee80211vap;
struct wlan_p2p_prot;

// ---- Status values -------------------------------------------------------------------------------
constexpr ULONG P2P_STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr ULONG P2P_STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr ULONG P2P_STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr ULONG P2P_STATUS_MEDIA_IN_USE = 0xC0232001;
constexpr ULONG P2P_STATUS_TX_FAILED = 0x3FFFFFFF;

// P2P status codes of the Status attribute.
enum : UCHAR {
    P2P_SC_SUCCESS = 0,
    P2P_SC_INFO_UNAVAILABLE = 1,
    P2P_SC_INCOMPATIBLE_PARAMS = 2,
    P2P_SC_INVALID_PARAMS = 4,
    P2P_SC_UNABLE_TO_ACCOMMODATE = 5,
    P2P_SC_NO_COMMON_CHANNELS = 7,
};

// Request types; also the frame kinds of received-frame indications.
enum : ULONG {
    P2P_REQ_GO_NEG_REQ = 1,
    P2P_REQ_GO_NEG_RESP = 2,
    P2P_REQ_GO_NEG_CONF = 3,
    P2P_REQ_PROV_DISC_REQ = 4,
    P2P_REQ_PROV_DISC_RESP = 5,
    P2P_REQ_INVITE_REQ = 6,
    P2P_REQ_INVITE_RESP = 7,
};

// Public action subtypes.
enum : UCHAR {
    P2P_PA_GO_NEG_REQ = 0,
    P2P_PA_GO_NEG_RESP = 1,
    P2P_PA_GO_NEG_CONF = 2,
    P2P_PA_INVITE_REQ = 3,
    P2P_PA_INVITE_RESP = 4,
    P2P_PA_DEV_DISC_REQ = 5,
    P2P_PA_DEV_DISC_RESP = 6,
    P2P_PA_PROV_DISC_REQ = 7,
    P2P_PA_PROV_DISC_RESP = 8,
};

// The frame area of a transmit request.
constexpr ULONG P2P_FRAME_AREA = 2346;

// ---- Port request (a fixed head, then the OS elements) -------------------------------------------
struct wlan_p2p_group_id {
    UCHAR dev_addr[6];
    ULONG ssid_len;
    UCHAR ssid[32];
};

struct wlan_p2p_rx_record;

struct wlan_p2p_action_params {
    ULONG type;
    wlan_p2p_prot *prot;
    union {
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR go_intent;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR intended_addr[6];
            UCHAR group_cap;
            const UCHAR *ies;
            ULONG ies_len;
        } go_neg_req;
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR group_cap;
            wlan_p2p_group_id group_id;
            ULONG group_id_present;
            const UCHAR *ies;
            ULONG ies_len;
        } prov_disc_req;
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR flags; // bit 0: re-invoke
            UCHAR group_bssid[6];
            ULONG group_bssid_present;
            UCHAR op_class;
            UCHAR op_chan;
            ULONG op_chan_present;
            wlan_p2p_group_id group_id;
            const UCHAR *ies;
            ULONG ies_len;
        } invite_req;
        // Types 2, 3, 5 and 7: the answer to a received frame.
        struct {
            UCHAR peer[6];
            UCHAR dialog_token;
            wlan_p2p_rx_record *ctx;
            ULONG timeout;
            ULONG status;
            UCHAR go_intent;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR intended_addr[6];
            UCHAR group_cap;
            wlan_p2p_group_id group_id;
            ULONG will_be_go;
            UCHAR group_bssid[6];
            ULONG group_bssid_present;
            UCHAR op_class;
            UCHAR op_chan;
            ULONG op_chan_present;
            // Written by the protocol object from the received frame.
            ULONG rx_op_chan_present;
            UCHAR rx_op_chan[5];
            ULONG rx_valid;
            const UCHAR *ies;
            ULONG ies_len;
        } resp;
    } u;
};

// ---- Transmit request ----------------------------------------------------------------------------
struct wlan_p2p_tx_completion {
    ULONG kind; // 0
    ULONG type;
    UCHAR peer[6];
    UCHAR ra[6];
    UCHAR dialog_token;
    ULONG status;
    const UCHAR *ies;
    ULONG ies_len;
    wlan_p2p_action_params *port_req;
};

struct wlan_p2p_tx_req {
    ULONG total_size;
    wlan_p2p_action_params head; // a copy of the port's request head
    wlan_p2p_action_params *port_req;
    wlan_p2p_tx_completion completion;
    UCHAR dialog_token;
    ULONG signature;
    ULONG timeout;
    ULONG peer_unknown;
    ULONGLONG start_time;
    ULONG has_group_id;
    wlan_p2p_group_id group_id;
    UCHAR peer[6];
    UCHAR ra[6];
    USHORT peer_freq;
    ULONG ies_off; // the OS elements: offset from the request's start, behind the frame area
    ULONG ies_len;
    ULONG sent_ies_off;
    ULONG sent_ies_len;
    ULONG rx_list_usable;
    UCHAR rx_country[3];
    ieee80211_p2p_chan_list rx_list;
    ieee80211_p2p_chan_list isect;
    ULONG rx_own_group;
    ULONG rx_reinvoke;
    ULONG frame_len;
    UCHAR frame[P2P_FRAME_AREA];
};

// ---- Received frame ------------------------------------------------------------------------------
// The received-frame indication (kind 1).
struct wlan_p2p_rx_indication {
    ULONG kind; // 1
    ULONG frame_kind;
    UCHAR ta[6];
    UCHAR a3[6];
    UCHAR dialog_token;
    UCHAR status;          // GO Negotiation Confirmation
    wlan_p2p_rx_record *ctx;
    const UCHAR *ies;
    ULONG ies_len;
};

struct wlan_p2p_rx_record {
    ieee80211_p2p_parse_result parse;
    ULONG valid;
    USHORT rx_freq;
    UCHAR go_intent;
    ULONG frame_kind;
    ULONG chan_list_usable;
    ieee80211_p2p_chan_list chan_list;
    UCHAR country[3];
    ULONG reinvoke;
    ULONG own_group;
    PVOID event;
    wlan_p2p_rx_indication ind;
    ULONG ies_len;
    UCHAR ies[1]; // the frame's elements follow
};

// Group channel indication (kind 3): class and channel, 0 and 0 clear it.
struct wlan_p2p_group_chan_ind {
    ULONG kind; // 3
    UCHAR op_class;
    UCHAR chan;
};

typedef void (*wlan_p2p_prot_callback)(PVOID ctx, PVOID record);

// ---- The P2P device (least form) -----------------------------------------------------------------
// The receive event of a management frame the device hands the protocol
// object: the whole frame (802.11 header first) and the frequency it came on.
struct wlan_p2p_dev_event {
    ULONG kind; // 7: a received management frame
    const UCHAR *frame;
    ULONG frame_len;
    USHORT freq;
};

struct wlan_p2p_device {
    ieee80211vap *vap;
    p2p_dup_cache_entry dup_cache[P2P_DUP_CACHE_ENTRIES];
};

// ---- The protocol object (the fields the frames use) ---------------------------------------------
struct wlan_p2p_prot {
    PVOID os;
    wlan_p2p_device *device;
    ieee80211vap *vap;
    ieee80211com *ic;
    qfw_os_spinlock lock;
    PVOID cb_ctx;
    wlan_p2p_prot_callback cb;
    UCHAR country[3];
    UCHAR listen_class;
    UCHAR listen_chan;
    UCHAR op_class;
    UCHAR op_chan;
    ieee80211_p2p_chan_list chan_list;
    USHORT cur_peer_freq;
    wlan_p2p_tx_req *parked;
    ULONG cur_signature;
    LONG outstanding;
    ULONG tx_phase;
    wlan_p2p_tx_req *cur_req;
    ULONG retrans_budget;
    volatile LONG dialog_token;
    USHORT avail_period;
    USHORT avail_interval;
    char dev_name[34];
    USHORT dev_name_len;
    UCHAR dev_cap;
    UCHAR group_cap;
    USHORT config_methods;
    UCHAR pri_dev_type[8];
    UCHAR num_sec_dev_types;
    UCHAR *sec_dev_types;
    // Operating frequencies of groups heard of in invitations, by SSID.
    struct {
        UCHAR ssid[32];
        ULONG ssid_len;
        ULONG freq;
    } group_chan[2];
    ULONG group_chan_next;
};

// ---- Least forms until the protocol object, its machine and the device land --------------------
// Posts TX_COMPLETE of the discovery machine.
void wlan_p2p_prot_post_tx_complete(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status);
// Fills the completion, indicates it (kind 0) and frees the request.
void wlan_p2p_prot_complete_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status);
// Arms and stops the transmit-request expiry.
void wlan_p2p_prot_arm_tx_expire(wlan_p2p_prot *prot, ULONG ms);
void wlan_p2p_prot_stop_tx_expire(wlan_p2p_prot *prot);
// Remembers the operating frequency of a group by its SSID.
void wlan_p2p_prot_group_chan_cache_add(wlan_p2p_prot *prot, const UCHAR *ssid, ULONG ssid_len, ULONG freq);
// Asks the group to send its client a GO Discoverability Request; 0 when
// it will answer the requester later through wlan_p2p_send_dev_disc_resp.
int wlan_p2p_GO_send_go_disc_req(wlan_p2p_prot *prot, const UCHAR client[6], wlan_p2p_rx_record *rec);
