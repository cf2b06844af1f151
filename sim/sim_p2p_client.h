// A scripted Wi-Fi Direct client on the simulated air, for a group owner
// the driver runs: a station (sim_sta: open authentication, association,
// WPA2-PSK with its own supplicant when it has a passphrase, data, power
// save) that speaks P2P. It associates with a P2P element (Capability and
// Device Info) and probes with its Capability; it reads its group owner's
// beacons for their P2P element (Device ID, Capability, Notice of Absence),
// its probe responses and NoA action frames for their Notice of Absence,
// sends presence requests and reads the answers, and notes when every
// frame the group owner sends it went on the air, so that a test can check
// them against the absences announced.
//
// It follows the latest Notice of Absence its group owner announced: it
// sends nothing during an absence, nor, while the owner runs opportunistic
// power save and the client dozes (its last frame had the PM bit), outside
// the CTWindow after each TBTT, reckoned on the owner's TSF from its
// beacons. A frame that would not end before the owner leaves (with a guard
// for the medium) is kept, in order, and goes once the owner is back.
//
// Every frame is decoded with the peers' own P2P codec; a malformed one is
// kept as a violation. Shares no code with the driver.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"
#include "sim/sim_air.h"
#include "sim/sim_p2p.h"
#include "sim/sim_sta.h"

struct sim_p2p_client;

struct sim_p2p_client_config {
    UCHAR mac[6] = {0x02, 0x00, 0x00, 0x63, 0x00, 0x01}; // its interface address
    UCHAR device[6] = {};   // its P2P device address (all zero: the interface's)
    UCHAR go[6] = {};       // the group owner's interface address (its BSSID)
    std::string ssid;       // "DIRECT-.."
    USHORT freq = 0;        // MHz it listens and sends on (0: everywhere)
    bool p2p = true;        // a P2P element in its association request
    std::string name = "sim-p2p-client";
    // With a passphrase: WPA2-PSK (CCMP), its supplicant answering the
    // group owner's handshakes. Never logged.
    std::string passphrase;
};

// What a Notice of Absence said (present: there was one).
struct sim_p2p_client_noa : sim_p2p_noa {
    bool present = false;
};

struct sim_p2p_client_stats {
    bool authenticated;
    ULONG auth_requests;        // sent
    ULONG auth_responses;
    ULONG assoc_responses;
    USHORT assoc_status;
    USHORT aid;                 // without its top two bits; 0 until associated
    bool assoc_p2p;             // the response carried a P2P element
    ULONG beacons;              // beacons of its group owner
    ULONG beacons_p2p;          // of those, with a P2P element holding Device ID and Capability
    ULONG beacons_noa;          // of those, with a Notice of Absence
    ULONG probe_responses;      // from its group owner
    ULONG noa_frames;           // NoA action frames of its group owner
    ULONG presence_responses;
    uint8_t presence_token;     // of the last one
    uint8_t presence_status;
    bool presence_noa;          // the last one carried a Notice of Absence
    ULONG unicast_heard;        // frames from the group owner to it
    ULONG held;                 // frames it kept back while its owner was away
    ULONG released;             // of those, sent once the owner was back
    ULONG violations;
};

sim_p2p_client *sim_p2p_client_create(sim_air *air, const sim_p2p_client_config &cfg);
void sim_p2p_client_destroy(sim_p2p_client *c);
sim_p2p_client_stats sim_p2p_client_get_stats(sim_p2p_client *c);
// Its own violations and its station's.
std::vector<std::string> sim_p2p_client_violations(sim_p2p_client *c);
// The station under it: its RSN handshake, data, power save and probes
// (every frame it sends follows the owner's absences).
sim_sta *sim_p2p_client_station(sim_p2p_client *c);
// The Notice of Absence of the last beacon that carried a P2P element.
sim_p2p_client_noa sim_p2p_client_beacon_noa(sim_p2p_client *c);
// The Notice of Absence of the last probe response of its group owner.
sim_p2p_client_noa sim_p2p_client_probe_noa(sim_p2p_client *c);
// The medium's time (µs) of every frame the group owner sent it, in order.
std::vector<ULONGLONG> sim_p2p_client_unicast_air_tsf(sim_p2p_client *c);

// Authentication sequence 1 (open).
void sim_p2p_client_auth(sim_p2p_client *c);
// Association request with the configured SSID and, when configured, the P2P element.
void sim_p2p_client_assoc(sim_p2p_client *c);
// Authentication, then association, as a station joins: each request
// that goes unanswered for timeout_ms of platform time is sent again, at
// most tries times. True once associated (an association response with
// status 0).
bool sim_p2p_client_join(sim_p2p_client *c, int tries, ULONG timeout_ms);
// A P2P presence request (P2P action subtype 1) with this dialog token,
// asking for presence of duration µs every interval µs.
void sim_p2p_client_presence_req(sim_p2p_client *c, uint8_t token, uint32_t duration, uint32_t interval);

