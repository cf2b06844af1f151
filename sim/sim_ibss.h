// Scripted ad hoc and AMP peers on the simulated air. An ad hoc peer
// beacons with the IBSS capability and its TSF (a later TSF invites a
// merge), answers probe requests and open authentication, and leaves with
// a deauthentication or disassociation on command. An AMP peer beacons its
// own BSS, answers open authentication and association, and can itself
// authenticate and associate to the adapter.
//
// Every management frame the adapter sends is decoded with the peers' own
// element parser; a malformed one is kept as a violation that tests expect
// to stay empty. Written from the 802.11 frame formats alone; shares no
// code with the driver.
#pragma once
#include <string>
#include <vector>
#include "platform/types.h"
#include "sim/sim_air.h"

struct sim_ibss;

enum sim_ibss_kind : UCHAR {
    SIM_IBSS_ADHOC = 0,
    SIM_IBSS_AMP = 1,
};

struct sim_ibss_config {
    sim_ibss_kind kind = SIM_IBSS_ADHOC;
    UCHAR mac[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x01};
    UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x01}; // an AMP peer's is its own address
    std::string ssid = "wyn-sim-adhoc";
    UCHAR channel = 6;
    USHORT beacon_interval = 100;
    bool privacy = false;
    std::vector<UCHAR> rates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    // Added to the medium's TSF in the peer's timestamps (µs): a large one
    // makes the peer's network the older one, which others merge into.
    ULONGLONG tsf_ahead_us = 0;
    CHAR rssi = 40;
    // HT capabilities and a 20 MHz HT operation in beacons and probe
    // responses: an HT20 network.
    bool ht20 = false;
    USHORT aid = 1; // what an AMP peer's association response gives
};

struct sim_ibss_stats {
    ULONG beacons_sent;
    ULONG beacons_heard;        // IBSS beacons of the adapter
    ULONG probes_heard;
    ULONG probe_responses;
    ULONG auth_heard;
    ULONG auth_sent;
    USHORT auth_status_heard;   // the last authentication's status
    USHORT auth_seq_heard;
    ULONG assoc_heard;
    ULONG assoc_responses;      // sent
    ULONG assoc_resp_heard;     // answers to our requests
    USHORT assoc_resp_status;
    ULONG deauth_heard;
    ULONG disassoc_heard;
    USHORT reason_heard;
    ULONG violations;
};

sim_ibss *sim_ibss_create(sim_air *air, const sim_ibss_config &cfg);
void sim_ibss_destroy(sim_ibss *p);
sim_ibss_stats sim_ibss_get_stats(sim_ibss *p);
// One beacon now; the frame it would send.
void sim_ibss_beacon(sim_ibss *p);
// Beacons at every target beacon transmission time on a platform-clock
// timer until stopped (stop waits for a beacon under way: call it from a
// test or runner thread; destroy stops too).
void sim_ibss_start_beacons(sim_ibss *p);
void sim_ibss_stop_beacons(sim_ibss *p);
std::vector<UCHAR> sim_ibss_beacon_frame(sim_ibss *p);
// Silent: no beacons and no answers (frames are still heard and decoded).
void sim_ibss_set_silent(sim_ibss *p, bool on);
// Joins another network: the BSSID of later beacons and answers.
void sim_ibss_set_bssid(sim_ibss *p, const UCHAR bssid[6]);
void sim_ibss_set_ssid(sim_ibss *p, const std::string &ssid);
// Frames the peer starts.
void sim_ibss_send_auth(sim_ibss *p, const UCHAR to[6], USHORT alg, USHORT seq);
void sim_ibss_send_deauth(sim_ibss *p, const UCHAR to[6], USHORT reason);
void sim_ibss_send_disassoc(sim_ibss *p, const UCHAR to[6], USHORT reason);
void sim_ibss_send_assoc_req(sim_ibss *p, const UCHAR to[6]);
// One line per frame the adapter sent it ("probe req ssid=...", "auth seq 1 alg 0 status 0").
std::vector<std::string> sim_ibss_heard(sim_ibss *p);
// Malformed frames ("<kind>: <why>").
std::vector<std::string> sim_ibss_violations(sim_ibss *p);
