// Received frames entering a vap: the receive status that travels with
// them, the input of a known node, of an unknown sender and of monitor
// vaps, and the hand-over to the owning port.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_key;
struct ieee80211_scan_entry;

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

// Slot 1 of the port's table: non-zero drops the frame. Slot 4 forwards an
// intra-BSS frame back into the send path and takes it over.
typedef int (*wlan_port_rx_filter_fn)(PVOID port, wbuf *frame, ULONG type, ULONG subtype,
                                      const ieee80211_rx_status *rs);
typedef int (*wlan_port_forward_fn)(PVOID port, wbuf *frame);
// The vap's management input filter: non-zero when it consumed the frame.
typedef int (*ieee80211_input_filter_fn)(ieee80211_node *ni, wbuf *frame, ULONG subtype,
                                         const ieee80211_rx_status *rs);

// Frame type results.
constexpr int IEEE80211_FC0_TYPE_MGT = 0x00;
constexpr int IEEE80211_FC0_TYPE_CTL = 0x04;
constexpr int IEEE80211_FC0_TYPE_DATA = 0x08;
// The first buffer of a reassembly holds this much.
constexpr ULONG IEEE80211_DEFRAG_BUF_SIZE = 2500;
// The inactivity timer's aging of reassemblies, ms.
constexpr ULONG IEEE80211_DEFRAG_AGE_MS = 1000;

// ---- Receive entry ---------------------------------------------------------------------------------
// Each takes the frame over. ieee80211_input: the frame type (0, 4, 8), or
// -1 when it was dropped before its type was known.
int ieee80211_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
// The last result of ieee80211_input, -1 when no vap received the frame.
int ieee80211_input_all(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_monitor(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_ibss_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_ap_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_sta_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
int ieee80211_input_wds_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs);
void ieee80211_node_reset_inact(ieee80211_node *ni);
BOOLEAN ieee80211_scan_on_bss_channel(ieee80211com *ic);
void ieee80211_ibss_tods_fixup(wbuf *frame);
ieee80211_input_filter_fn wlan_vap_set_input_filter(ieee80211vap *vap, ieee80211_input_filter_fn hook);

// ---- Defragmentation -------------------------------------------------------------------------------
// How a fragment was protected: the key it was decrypted with (null for a
// cleartext one), that key's generation when it was decrypted, and for
// CCMP its packet number. Every fragment of an MSDU must come under the
// same key and generation, and CCMP fragments with consecutive numbers.
struct ieee80211_frag_sec {
    const ieee80211_key *key;
    ULONG key_gen;
    ULONGLONG pn;
    BOOLEAN pn_valid;
};
// The frame to go on with, or null when it was kept or dropped; sec null
// for a cleartext fragment.
wbuf *ieee80211_defrag(ieee80211_node *ni, wbuf *frame, ULONG hdrlen, const ieee80211_frag_sec *sec);
// Drops the node's held reassembly (key null), or only one held under key.
// A reassembly whose lock is busy is left to the generation check.
void ieee80211_defrag_flush(ieee80211_node *ni, const ieee80211_key *key);
// The same on every node of the device.
void ieee80211_defrag_flush_key(ieee80211com *ic, const ieee80211_key *key);
void ieee80211_defrag_age_node(ULONG maxAgeMs, ieee80211_node *ni);
void ieee80211_defrag_age_all(ieee80211com *ic, ULONG maxAgeMs);
int wbuf_join_fragment(wbuf *chain, wbuf *frag);

// ---- Data receive ----------------------------------------------------------------------------------
void ieee80211_input_data(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs, ULONG subtype,
                          ULONG dir);
int ieee80211_amsdu_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs, int multicast,
                          ULONG subtype);
int ieee80211_check_privacy_filters(ieee80211_node *ni, wbuf *frame, int multicast);
int ieee80211_crypto_demic(ieee80211vap *vap, ieee80211_key *key, wbuf *frame, ULONG hdrlen, int force,
                           const ieee80211_rx_status *rs);
wbuf *ieee80211_decap_8023(ieee80211vap *vap, wbuf *frame, ULONG hdrlen);
int ieee80211_decap_80211(ieee80211vap *vap, wbuf *frame, ULONG hdrlen);
void ieee80211_deliver_data(ieee80211vap *vap, wbuf *frame, ieee80211_node *ni, const ieee80211_rx_status *rs,
                            ULONG hdrlen, int multicast, ULONG subtype);
wbuf *wbuf_copy(PVOID osHandle, wbuf *frame);
int wbuf_is_qos(const wbuf *frame);
void wbuf_set_qos(wbuf *frame, UCHAR tid);
int ieee80211_node_is_authorized(const ieee80211_node *ni);
int ieee80211_is_mcast_echo(ieee80211vap *vap, const UCHAR *hdr);

// ---- What the receive road calls of the parts that come later ----------------------------------------
// Management receive: never frees the frame.
int ieee80211_recv_mgmt(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
int ieee80211_recv_ctl(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
// The scan entry the frame updated, or null.
ieee80211_scan_entry *ieee80211_mgmt_update_scan_table(ieee80211_node *ni, wbuf *frame, const UCHAR *hdr,
                                                       ULONG subtype, const ieee80211_rx_status *rs);
void ieee80211_mlme_node_pwrsave(ieee80211_node *ni, int enable);
void ieee80211_mlme_reset_bmiss(ieee80211vap *vap);
int ieee80211_send_deauth(ieee80211_node *ni, USHORT reason);
int ieee80211_send_disassoc(ieee80211_node *ni, USHORT reason);


// ---- Management receive ------------------------------------------------------------------------------
// Each handler leaves the frame with the caller. The station's own frames:
// 0 when handed on to the MLME, 0xC000000D when dropped.
int ieee80211_recv_assocresp(ieee80211_node *ni, wbuf *frame, ULONG subtype);
int ieee80211_recv_auth(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
int ieee80211_recv_deauth(ieee80211_node *ni, wbuf *frame, ULONG subtype);
int ieee80211_recv_disassoc(ieee80211_node *ni, wbuf *frame, ULONG subtype);
// Beacons and probe responses: the scan table, then the vap mode's handler.
void ieee80211_recv_beacon(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
// A group-addressed robust frame (hdr .. end): 1 accept, 0 refuse.
int ieee80211_verify_bip(ieee80211vap *vap, ieee80211_node *ni, const UCHAR *hdr, const UCHAR *end);
// The access point's receive side (the other modes' beacon handlers are
// with the beacon parse).
void ieee80211_recv_beacon_ap(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                              ieee80211_scan_entry *se);
int ieee80211_recv_assocreq(ieee80211_node *ni, wbuf *frame, ULONG subtype);
int ieee80211_recv_probereq(ieee80211_node *ni, wbuf *frame, ULONG subtype);

// The action indication record handed to the hotspot action registry.
struct ieee80211_action_indication {
    ULONG zero;
    ULONG reserved;
    ULONG subtype;
    ULONG length;
    const UCHAR *hdr;   // the header as it was on entry
    const UCHAR *addr2; // the transmitter in the current header
    LONG rssi;
    ULONG freq;         // of the channel the radio is tuned to, 0 when none
    ULONG chan_flags;
    wbuf *frame;
};
void ieee80211_hs_deliver_rx_action(ieee80211vap *vap, const ieee80211_action_indication *record);
