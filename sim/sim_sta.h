// Scripted client stations on the simulated air, for an access point the
// driver runs. A test configures a station (address, the BSS, SSID, what
// it offers: ERP or 11b rates only, HT, an RSN element with CCMP or TKIP or
// none, the listen interval, shared-key authentication with a WEP key) and
// drives it step by step: find its access point from the beacons of its
// SSID (passive scan) or probe (wildcard or directed), authenticate (open,
// or shared key answering the challenge encrypted with WEP), (re)associate,
// doze and wake with null frames carrying the PM bit, and PS-Poll with its
// own or another association id.
//
// Every frame the access point sends to the station (and its beacons) is
// decoded with the peers' own element parser; a malformed one is kept as a
// violation that tests expect to stay empty. A dozing station is awake for
// group frames only after a DTIM beacon whose TIM announced them: a group
// frame of its BSS at any other time would be lost, and is a violation.
// Written from the 802.11 frame formats alone; shares no code with the
// driver.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"
#include "sim/sim_air.h"

struct sim_sta;

enum sim_sta_cipher : UCHAR {
    SIM_STA_NO_RSN = 0, // no RSN element
    SIM_STA_CCMP = 1,
    SIM_STA_TKIP = 2,
};

struct sim_sta_config {
    UCHAR mac[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x01};
    UCHAR bssid[6] = {};               // the access point it talks to
    // Passive scan: the BSSID is not known; the first beacon of an ESS
    // with its SSID gives it.
    bool passive = false;
    std::string ssid;                  // asked for in directed probes and (re)association
    USHORT freq = 0;                   // MHz it listens and sends on (0: everywhere)
    USHORT capability = 0x0421;        // ESS, short preamble, short slot
    bool erp = true;                   // OFDM rates; else 1, 2, 5.5 and 11 Mb/s only
    bool ht = true;                    // an HT capabilities element
    bool ofdm_only = false;            // never at 1-11 Mb/s (a Wi-Fi Direct client)
    sim_sta_cipher cipher = SIM_STA_NO_RSN;
    USHORT listen_interval = 10;
    bool shared_key = false;           // authentication algorithm 1
    std::vector<UCHAR> wep_key;        // 5 or 13 bytes
    UCHAR wep_keyid = 0;
    CHAR rssi = 40;
    // With CCMP: the WPA2-PSK passphrase its own supplicant answers the
    // access point's handshakes with (empty: no handshake). Never logged.
    std::string passphrase;
    // The first n handshake frames it hears are lost before its supplicant
    // sees them (counted as heard, never answered).
    ULONG eapol_lost = 0;
    // Elements appended as they stand to its (re)association requests (a
    // Wi-Fi Direct client's P2P element).
    std::vector<UCHAR> assoc_ies;
    // Elements appended as they stand to its probe requests (a Wi-Fi
    // Direct client's P2P element).
    std::vector<UCHAR> probe_ies;
    // A Wi-Fi Direct client's own rules over the station: every frame it
    // hears is shown to observe first, and every frame it is about to put
    // on the air is offered to gate, which may keep it to send later itself
    // (true: kept).
    void (*observe)(void *ctx, const sim_air_frame &f) = nullptr;
    bool (*gate)(void *ctx, sim_air_frame *f) = nullptr;
    void *hooks_ctx = nullptr;
};

struct sim_sta_stats {
    ULONG frames_heard;      // frames addressed to it (beacons of its BSS not counted)
    ULONG beacons;           // beacons of its BSS
    bool bss_found;          // the BSSID is known (configured, or from a beacon)
    ULONG probe_responses;
    std::string probe_ssid;  // SSID of the last probe response
    std::vector<UCHAR> probe_ies; // every element of the last probe response
    ULONG auth_frames;
    USHORT auth_seq;         // of the last authentication frame heard
    USHORT auth_status;
    bool authenticated;
    ULONG assoc_responses;
    ULONG reassoc_responses;
    USHORT assoc_status;
    USHORT aid;              // without its top two bits; 0 until associated
    ULONG deauth_heard;
    ULONG disassoc_heard;
    USHORT reason;
    ULONG data_heard;        // data and null frames to it
    ULONG null_heard;
    bool more_data;          // More Data bit of the last data or management frame to it
    bool tim_set;            // its AID bit in the last beacon's TIM
    ULONG tim_beacons;       // beacons that had its bit set
    ULONG dtim_group_beacons; // DTIM beacons announcing buffered group frames
    ULONG group_heard;       // group data frames of its BSS
    ULONG group_dozing;      // of those, heard while dozing (after their DTIM beacon)
    ULONG violations;
    // WPA2-PSK: handshake frames heard, refused ones, whether the pairwise
    // key is in use; protected data opened and data that could not be.
    ULONG eapol_heard;
    ULONG handshake_refusals;
    bool keyed;
    ULONG protected_opened;
    ULONG undecryptable;
    // The last data frame's ether type and payload (after LLC/SNAP), as opened.
    USHORT last_ethertype;
    std::vector<UCHAR> last_payload;
};

sim_sta *sim_sta_create(sim_air *air, const sim_sta_config &cfg);
void sim_sta_destroy(sim_sta *sta);
sim_sta_stats sim_sta_get_stats(sim_sta *sta);
std::vector<std::string> sim_sta_violations(sim_sta *sta);
// One readable line per frame it heard, as the station saw it.
std::vector<std::string> sim_sta_heard(sim_sta *sta);

// A probe request: wildcard (empty SSID, broadcast BSSID) or directed.
void sim_sta_probe(sim_sta *sta, bool directed);
// Authentication sequence 1.
void sim_sta_auth(sim_sta *sta);
// Shared key: sequence 3, the challenge of the last sequence 2 sent back
// under WEP; false when no challenge came. A separate step, as a station
// answers after the access point has finished sending its challenge.
bool sim_sta_answer_challenge(sim_sta *sta);
// (Re)association request with the configured capabilities; ssid
// overrides the configured SSID when not null.
void sim_sta_assoc(sim_sta *sta, bool reassoc, const std::string *ssid = nullptr);
// The BSSID it talks to (all zero until a passive scan found it).
void sim_sta_bssid(sim_sta *sta, UCHAR out[6]);
// A null data frame to the access point with the PM bit as given; its data
// frames carry the bit from then on.
void sim_sta_doze(sim_sta *sta, bool doze);
// A data frame to the access point (ToDS) for da, with LLC/SNAP and the
// ether type before the payload; under CCMP once the station is keyed.
void sim_sta_send_data(sim_sta *sta, const UCHAR da[6], USHORT etherType, const std::vector<UCHAR> &payload);
// An action frame to the access point with this body (category first).
void sim_sta_send_action(sim_sta *sta, const std::vector<UCHAR> &body);
// Deauthentication to the access point with this reason: the station
// leaves, its keys go.
void sim_sta_deauth(sim_sta *sta, USHORT reason);
// A PS-Poll with its own association id, or with aid when not 0.
void sim_sta_pspoll(sim_sta *sta, USHORT aid = 0);
