// The scripted access point on the simulated air. A test configures it
// (SSID, channel, band, HT width, capabilities, rates, ERP, WMM, RSN and
// protected management frames, beacon interval, DTIM period); it beacons,
// answers probes, authentication (open and shared key), (re)association,
// block ack and traffic-stream requests and SA queries, sends
// deauthentication and disassociation on command, and changes its ERP,
// WMM, HT width and channel while running.
//
// Every management and control frame the adapter sends to it is decoded
// with the peers' own element parser: each is kept as one readable line
// ("as the access point saw it"), and a malformed one is kept as a
// violation that tests expect to stay empty.
//
// Written from the 802.11 frame formats alone; shares no code with the
// driver.
#pragma once
#include <array>
#include <string>
#include <vector>
#include "platform/types.h"
#include "sim/sim_air.h"
#include "sim/sim_ie_parse.h"

struct sim_ap;

// HT operation the access point announces.
enum sim_ap_width : UCHAR {
    SIM_AP_NO_HT = 0,     // no HT elements
    SIM_AP_HT20 = 1,
    SIM_AP_HT40_PLUS = 2, // secondary channel above
    SIM_AP_HT40_MINUS = 3 // secondary channel below
};

// Capability information bits.
constexpr USHORT SIM_AP_CAP_ESS = 0x0001;
constexpr USHORT SIM_AP_CAP_PRIVACY = 0x0010;
constexpr USHORT SIM_AP_CAP_SHORT_PREAMBLE = 0x0020;
constexpr USHORT SIM_AP_CAP_SHORT_SLOT = 0x0400;

// ERP information bits.
constexpr UCHAR SIM_AP_ERP_NON_ERP_PRESENT = 0x01;
constexpr UCHAR SIM_AP_ERP_USE_PROTECTION = 0x02;
constexpr UCHAR SIM_AP_ERP_BARKER_LONG = 0x04;

// Suites the RSN element uses.
constexpr uint32_t SIM_SUITE_CCMP = sim_suite(SIM_OUI_IEEE, 4);
constexpr uint32_t SIM_SUITE_BIP = sim_suite(SIM_OUI_IEEE, 6);
constexpr uint32_t SIM_SUITE_PSK = sim_suite(SIM_OUI_IEEE, 2);
constexpr uint32_t SIM_SUITE_PSK_SHA256 = sim_suite(SIM_OUI_IEEE, 6);

// The standard's default EDCA parameters of an access point (best effort,
// background, video, voice).
std::array<sim_wmm_ac, 4> sim_ap_default_wmm();

struct sim_ap_config {
    UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x01};
    std::string ssid = "wyn-sim-open";
    UCHAR channel = 1;
    CHAR rssi = 40;
    // The rate code of data frames; 0: the best rate of the rate set (and,
    // with HT on, of the MCS of ht_streams) that the station offered.
    UCHAR ratecode = 0;
    bool echo = true;           // answers a data frame with its echo
    // Block ack as recipient: how an ADDBA request is answered (answer
    // false: not at all, so the originator times out). Subframes of an
    // A-MPDU are answered with a block ack.
    bool addba_answer = true;
    USHORT addba_status = 0;
    USHORT addba_bufsize = 64;
    // A WMM parameter element in beacons, probe and association responses;
    // acm: bit n demands admission control for access category n (0 best
    // effort, 1 background, 2 video, 3 voice).
    bool wmm = false;
    UCHAR acm = 0;

    // ---- Set-up beyond the open access point (defaults keep its frames) ----
    bool band5 = false;                         // channel numbers of the 5 GHz band
    sim_ap_width width = SIM_AP_NO_HT;
    USHORT ht_cap = 0x000C;                     // HT capability info (40 MHz bit follows width)
    UCHAR ht_streams = 1;                       // MCS 0-7 per stream
    USHORT capability = SIM_AP_CAP_ESS | SIM_AP_CAP_SHORT_SLOT; // privacy follows wep/rsn
    // Rates in 500 kb/s units, bit 7 for a basic rate; the first eight go in
    // Supported Rates, the rest in Extended Supported Rates.
    std::vector<UCHAR> rates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
    bool erp = false;                           // an ERP element
    UCHAR erp_bits = 0;
    UCHAR wmm_set_count = 1;                    // parameter set count (4 bits)
    bool wmm_uapsd = false;                     // QoS info bit 7
    std::array<sim_wmm_ac, 4> wmm_ac = sim_ap_default_wmm(); // acm above is OR'ed in
    USHORT beacon_interval = 100;               // TU
    UCHAR dtim_period = 1;
    // RSN element (rsn on): group, pairwise and AKM suites; PMF capable and
    // required set the capability bits and add BIP as the group management
    // cipher.
    bool rsn = false;
    uint32_t rsn_group = SIM_SUITE_CCMP;
    std::vector<uint32_t> rsn_pairwise = {SIM_SUITE_CCMP};
    std::vector<uint32_t> rsn_akm = {SIM_SUITE_PSK};
    bool pmf_capable = false;
    bool pmf_required = false;
    // Authentication: open system and/or shared key with a WEP key (5 or 13
    // bytes) of key index wep_keyid; auth_status is what a first frame is
    // answered with (0 accepts).
    bool open_auth = true;
    bool shared_auth = false;
    std::vector<UCHAR> wep_key;
    UCHAR wep_keyid = 0;
    USHORT auth_status = 0;
    // (Re)association answer: status, and with status 30 a Timeout Interval
    // element of type 3 carrying the comeback time (TU). The AID is sent with
    // its top two bits set.
    USHORT assoc_status = 0;
    ULONG comeback_tu = 1000;
    USHORT aid = 1;
    // ADDTS requests: answered (or not) with this status.
    bool addts_answer = true;
    USHORT addts_status = 0;

    // ---- What a scan sees beyond the above ----
    // Hidden: beacons carry an empty SSID and only a probe naming the SSID
    // is answered (with it).
    bool hidden = false;
    // A WPA element (TKIP group and pairwise, PSK) beside or instead of the
    // RSN element: with rsn on, a mixed WPA/WPA2 network.
    bool wpa = false;
    // A P2P element (a group owner's capability attribute).
    bool p2p = false;
    // An Interworking element and the hotspot indication.
    bool hotspot = false;
    // A GAS Initial Request addressed to it is answered at once with a GAS
    // Initial Response carrying this query response (empty: not answered).
    std::vector<UCHAR> gas_response;
    // A Country element in beacons and probe responses: two letters (empty:
    // none; an environment octet of ' ' follows) and first channel /
    // number of channels / maximum power (dBm) triplets.
    std::string country;
    std::vector<UCHAR> country_triplets = {1, 11, 20};

    // ---- WPA2-PSK authenticator (rsn on and a passphrase set) ----
    // After each successful (re)association the four-way handshake runs;
    // once done, data to and from the station is CCMP-protected with its
    // pairwise key and group-addressed data with the GTK. Messages 1 and 3
    // (and group message 1) go eapol_tries times, eapol_timeout_ms apart on
    // the platform clock, before the station is deauthenticated (15 four-way,
    // 16 group key handshake time-out).
    std::string passphrase;
    ULONG eapol_timeout_ms = 1000;
    UCHAR eapol_tries = 4;

    // Extra elements (whole, ID and length included) after the others in
    // beacons and probe responses, such as a vendor capability element.
    std::vector<UCHAR> extra_ies;
};

// The form of the data frames the access point sends (its echoes and
// sim_ap_send_data): the MSDU split into fragments (one may be lost, or the
// fragments of two MSDUs interleaved), carried in an A-MSDU, or each frame
// sent twice, the second time with the Retry bit.
struct sim_ap_data_form {
    UCHAR fragments = 1;
    int lose_fragment = -1;
    bool interleave = false;    // a second copy's fragments go between this one's
    bool amsdu = false;         // one A-MSDU subframe per MSDU (QoS data, TID 0)
    bool retry_duplicate = false;
};
struct sim_ap_stats {
    ULONG heard;                // frames addressed to it
    ULONG data_heard;
    ULONG echoed;
    ULONG auth;
    ULONG assoc;
    ULONG probes;
    ULONG addba_requests;
    UCHAR addba_token;          // the last ADDBA request's fields
    USHORT addba_param;
    USHORT addba_timeout;
    USHORT addba_ssc;
    ULONG ampdu_heard;          // A-MPDU subframes addressed to it
    ULONG block_acks;
    ULONG delba_heard;
    USHORT delba_param;         // the last DELBA's parameter set
    ULONG data_sent;            // data frames (fragments, retries) put on the air
    ULONG addba_responses;      // ADDBA responses heard (to our requests)
    UCHAR addba_resp_token;     // the last response's fields
    USHORT addba_resp_status;
    USHORT addba_resp_param;

    // ---- Per kind -------------------------------------------------------------
    ULONG mgmt_heard[16];       // management frames heard, by subtype
    ULONG ctrl_heard[16];       // control frames heard, by subtype
    ULONG action_heard[32];     // action frames heard, by category (31: above 30)
    ULONG null_heard;           // null and QoS null data
    ULONG pm_last;              // the PM bit of the last frame from a station
    ULONG violations;
    ULONG beacons_sent;
    ULONG probe_responses;
    ULONG auth_sent;            // authentication frames sent
    ULONG shared_ok;            // sequence 3 answered with status 0
    ULONG shared_failed;        // sequence 3 answered with 15
    ULONG assoc_responses;
    ULONG reassoc_responses;
    ULONG deauth_sent;
    ULONG disassoc_sent;
    ULONG deauth_heard;
    ULONG disassoc_heard;
    USHORT reason_heard;        // the last deauthentication/disassociation reason
    ULONG protected_heard;      // frames with the Protected bit
    ULONG undecryptable;        // protected frames no key opened
    ULONG sa_query_requests;    // heard
    ULONG sa_query_responses;   // heard
    USHORT sa_query_resp_id;    // the last response's transaction id
    ULONG sa_query_answered;    // responses sent
    ULONG addts_requests;
    UCHAR addts_token;
    UCHAR addts_tsid;
    ULONG addts_responses;      // sent
    ULONG csa_actions_sent;
    ULONG channel_switches;     // moves to a new channel
    ULONG unanswered;           // frames heard while not answering
    ULONG ps_held;              // data frames held for a dozing station
    ULONG ps_polled;            // held frames answered to a PS-Poll
    ULONG ps_delivered;         // held frames sent when the station woke

    // ---- WPA2-PSK authenticator ----------------------------------------------------------
    ULONG eapol_sent;           // EAPOL-Key frames sent (retries included)
    ULONG eapol_heard;          // EAPOL-Key frames heard
    ULONG eapol_mic_failures;   // dropped: MIC did not verify
    ULONG eapol_unexpected;     // dropped: replay counter or message out of place, malformed
    ULONG handshakes_done;      // four-way handshakes completed
    ULONG group_handshakes_done;
    ULONG handshake_timeouts;   // stations deauthenticated after the last retry
    ULONG ccmp_tx;              // data frames sent protected
    ULONG ccmp_rx;              // protected data frames opened
    ULONG ccmp_replays;         // protected data dropped: packet number not above the last
    ULONG unkeyed_dropped;      // unprotected data (not EAPOL) dropped from a station without keys
    ULONG iapp_heard;           // data frames with the vendor LLC/SNAP header (never echoed)
    ULONG gas_requests;         // GAS Initial Requests heard whole
    ULONG gas_responses;        // GAS Initial Responses sent
    std::vector<UCHAR> gas_query; // the last request's query
};

sim_ap *sim_ap_create(sim_air *air, const sim_ap_config &cfg);
void sim_ap_destroy(sim_ap *ap);
sim_ap_stats sim_ap_get_stats(sim_ap *ap);
// Sends one beacon now.
void sim_ap_beacon(sim_ap *ap);
// Changes how the next ADDBA requests are answered.
void sim_ap_script_addba(sim_ap *ap, bool answer, USHORT status, USHORT bufsize);
// Sends a DELBA to sta for tid (initiator: the access point ends the
// agreement it originated; else the one it is the recipient of).
void sim_ap_send_delba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, bool initiator, USHORT reason);
// Block ack as originator: an ADDBA request to sta for tid (immediate
// policy, the buffer size, no time-out, the starting sequence number).
void sim_ap_send_addba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, UCHAR token, USHORT bufsize, USHORT start);
// A QoS data frame from the DS to sta with the given TID and sequence
// number (normal ack policy) and body.
void sim_ap_send_qos(sim_ap *ap, const UCHAR sta[6], UCHAR tid, USHORT seq, const std::vector<UCHAR> &body);
// The form of every later echo.
void sim_ap_set_echo_form(sim_ap *ap, const sim_ap_data_form &form);
// Replaces the extra elements of the beacons and probe responses from the
// next one on (a group owner's changing Notice of Absence).
void sim_ap_set_extra_ies(sim_ap *ap, const std::vector<UCHAR> &ies);
// An MSDU from the DS to sta with source sa: body is its LLC/SNAP header
// and payload.
void sim_ap_send_data(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                      const sim_ap_data_form &form);

// ---- Beaconing -------------------------------------------------------------------------------
// Beacons at every target beacon transmission time (TSF a multiple of the
// beacon interval) on a platform-clock timer until stopped.
// Stopping (and sim_ap_destroy of a beaconing access point) waits for a
// beacon under way: call it from a test or runner thread, not from a DPC.
void sim_ap_start_beacons(sim_ap *ap);
void sim_ap_stop_beacons(sim_ap *ap);
// The beacon the access point would send now (what sim_ap_beacon puts on
// the air), without sending it or counting down anything.
std::vector<UCHAR> sim_ap_beacon_frame(sim_ap *ap);
// Buffered traffic the TIM announces: an AID's bit, and the multicast bit
// (set in DTIM beacons).
void sim_ap_set_buffered(sim_ap *ap, USHORT aid, bool buffered);
void sim_ap_set_multicast_buffered(sim_ap *ap, bool buffered);

// ---- Scripting ----------------------------------------------------------------------------------
void sim_ap_script_auth(sim_ap *ap, USHORT status);
// Status for later (re)association requests (30: with a comeback time).
void sim_ap_script_assoc(sim_ap *ap, USHORT status, ULONG comeback_tu);
void sim_ap_script_addts(sim_ap *ap, bool answer, USHORT status);
// Stop answering: frames are still heard, decoded and counted, none is
// answered. Silent: no beacons (sim_ap_beacon and the timer send nothing).
void sim_ap_set_answering(sim_ap *ap, bool on);
void sim_ap_set_silent(sim_ap *ap, bool on);

// ---- Runtime changes ---------------------------------------------------------------------------
void sim_ap_set_erp(sim_ap *ap, UCHAR erp_bits);
// New WMM parameters with their set count (the element carries count & 15).
void sim_ap_set_wmm(sim_ap *ap, UCHAR set_count, const std::array<sim_wmm_ac, 4> &ac, UCHAR acm, bool uapsd);
void sim_ap_set_width(sim_ap *ap, sim_ap_width width);
// A channel switch announcement: with in_beacons the following beacons
// carry a CSA element counting down from count (one per beacon); with
// action a spectrum-management channel switch action frame goes to every
// station now (broadcast). The access point moves to new_channel at the
// beacon where the count reaches 0 (count 0: at the next beacon).
struct sim_ap_csa {
    UCHAR new_channel = 0;
    UCHAR count = 5;
    UCHAR mode = 1;             // 1: stations stop transmitting until the switch
    bool in_beacons = true;
    bool action = false;
};
void sim_ap_announce_switch(sim_ap *ap, const sim_ap_csa &csa);
// Moves to a channel at once, without announcement.
void sim_ap_move(sim_ap *ap, UCHAR channel);
UCHAR sim_ap_channel(sim_ap *ap);
// The centre frequency of a channel number (MHz).
USHORT sim_ap_freq(UCHAR channel, bool band5);

// ---- Protected management frames ------------------------------------------------------------
// The pairwise key (CCMP temporal key) for sta, and the integrity group key
// with its key id and the IPN the next BIP frame goes past.
void sim_ap_set_pairwise_key(sim_ap *ap, const UCHAR sta[6], const UCHAR tk[16]);
void sim_ap_set_igtk(sim_ap *ap, USHORT keyid, const UCHAR igtk[16], ULONGLONG ipn);
// The IPN of the last BIP-signed frame sent.
ULONGLONG sim_ap_ipn(sim_ap *ap);

// How a deauthentication or disassociation is protected: by the PMF rule
// (unicast CCMP with the station's key, broadcast BIP with the IGTK, when
// PMF is capable and the key is set), or forced in the clear.
enum sim_ap_protect : UCHAR { SIM_AP_PROTECT_AUTO = 0, SIM_AP_PROTECT_NONE = 1 };
// sta null: broadcast.
void sim_ap_send_deauth(sim_ap *ap, const UCHAR *sta, USHORT reason, sim_ap_protect p = SIM_AP_PROTECT_AUTO);
void sim_ap_send_disassoc(sim_ap *ap, const UCHAR *sta, USHORT reason, sim_ap_protect p = SIM_AP_PROTECT_AUTO);
// An SA query request to sta (protected under PMF); the answer is counted
// in sa_query_responses with its transaction id.
void sim_ap_send_sa_query(sim_ap *ap, const UCHAR sta[6], USHORT transaction_id);

// ---- Signal and scripted drops ----------------------------------------------------------------
// The signal the access point's frames carry now (dB above the noise floor).
CHAR sim_ap_rssi(sim_ap *ap);
// A fixed signal from now on.
void sim_ap_set_rssi(sim_ap *ap, CHAR rssi);
// Fades (or rises) linearly on the platform clock from the present signal
// to `to` over over_ms, then holds it.
void sim_ap_fade(sim_ap *ap, CHAR to, ULONG over_ms);
// After each of the next `times` successful (re)associations, a
// deauthentication with `reason` (unprotected) goes to that station
// after_ms later on the platform clock; times 0 cancels the script.
void sim_ap_script_drops(sim_ap *ap, USHORT reason, ULONG after_ms, ULONG times);
// Deauthentications sent by the script.
ULONG sim_ap_drops_sent(sim_ap *ap);

// ---- What the access point heard ---------------------------------------------------------------
// One line per frame the adapter sent it, in order ("auth seq 1 alg 0 status 0",
// "assoc req ssid=... listen=... rates=...").
std::vector<std::string> sim_ap_heard(sim_ap *ap);
// The elements of the last well-formed (re)association request heard.
std::vector<UCHAR> sim_ap_last_assoc_elements(sim_ap *ap);
// Malformed frames ("<kind>: <why>"); tests expect none.
std::vector<std::string> sim_ap_violations(sim_ap *ap);
void sim_ap_clear_heard(sim_ap *ap);
// Associated stations (AIDs) it knows.
int sim_ap_associated(sim_ap *ap);

// ---- Power save of the stations -----------------------------------------------------------------
// The access point follows each station's PM bit (null, data and
// management frames): unicast data for a dozing station is held and its
// TIM bit set; a PS-Poll gets one held frame (More Data while more remain);
// a frame with PM 0 brings the rest at once.
bool sim_ap_sta_dozing(sim_ap *ap, const UCHAR sta[6]);
size_t sim_ap_ps_held(sim_ap *ap, const UCHAR sta[6]);

// ---- WPA2-PSK authenticator -----------------------------------------------------------------------
// The four-way handshake with sta has completed (its pairwise key is in use).
bool sim_ap_sta_keyed(sim_ap *ap, const UCHAR sta[6]);
// The temporal key in use with sta; false while none is.
bool sim_ap_sta_tk(sim_ap *ap, const UCHAR sta[6], UCHAR tk[16]);
// The group temporal key in use and its key id (1 or 2).
void sim_ap_group_key(sim_ap *ap, UCHAR *keyid, UCHAR gtk[16]);
// A new GTK under the other key id, sent in a group key handshake to every keyed station; how many.
int sim_ap_rekey_group(sim_ap *ap);

// ---- Scripts of the station tests ---------------------------------------------------------------
// Refuse association with a status: sim_ap_script_assoc. Stay silent (hear,
// answer nothing): sim_ap_set_answering(false). Stop and resume beaconing:
// sim_ap_set_silent(true/false).
// Country element in beacons and probe responses from now on (cc empty: none).
void sim_ap_set_country(sim_ap *ap, const std::string &cc, const std::vector<UCHAR> &triplets);
// One deauthentication with reason to sta (null: broadcast) after_ms from now on the platform clock; replaces one pending.
void sim_ap_schedule_deauth(sim_ap *ap, const UCHAR *sta, USHORT reason, ULONG after_ms);
// A second access point of the same network (SSID, security, passphrase) under another BSSID and channel, for roaming.
sim_ap_config sim_ap_roam_config(const sim_ap_config &first, const UCHAR bssid[6], UCHAR channel);
