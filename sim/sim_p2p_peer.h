// A scripted Wi-Fi Direct device on the simulated air. It sits on its
// listen (or operating) channel in listen state, answers probe requests
// for P2P devices heard there with a P2P and a WPS element, answers GO Negotiation, Invitation and Provision Discovery
// Requests and GAS Initial Requests, confirms a successful GO Negotiation
// Response, and on command sends any of the requests itself (GO
// Negotiation, Invitation, Provision Discovery, Device Discoverability,
// GAS Initial Request). Its P2P and WPS elements are split over several
// vendor elements. It acknowledges (to the simulated firmware) only frames
// addressed to it on the channel it is tuned to.
//
// Every P2P frame it hears is decoded with the peers' own codec: each is
// kept as one record, and a malformed one as a violation that tests
// expect to stay empty; so is the Confirmation of a requester whose intent
// won without the P2P Group ID and Operating Channel of its group.
#pragma once
#include <array>
#include <string>
#include <vector>
#include "sim/sim_air.h"
#include "sim/sim_p2p.h"

struct sim_p2p_peer;

struct sim_p2p_peer_config {
    std::array<uint8_t, 6> addr = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x01};
    std::array<uint8_t, 6> intended = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x02};
    USHORT freq = 2437; // where it listens and answers
    uint8_t listen_class = 81, listen_chan = 6;
    uint8_t op_class = 81, op_chan = 6;
    // The operating channel its GO Negotiation Responses prefer (class 81);
    // 0: the first channel both lists hold.
    uint8_t neg_pref_chan = 0;
    std::array<uint8_t, 3> country = {'X', 'X', 0x04};
    std::vector<sim_p2p_chan_entry> chans = {{81, {1, 6, 11}}};
    uint8_t go_intent = 7 << 1; // intent in bits 1-7, tie breaker in bit 0
    uint8_t dev_cap = 0x25, group_cap = 0x00;
    uint16_t config_methods = 0x0188;
    std::string name = "sim-p2p-peer";
    std::string group_ssid = "DIRECT-sp";
    uint8_t answer_status = 0; // status of its responses
    size_t chunk = 40;         // payload bytes per vendor element
    bool split_mid_attribute = false; // attributes span vendor elements
    bool answer = true;        // answers requests (else only records them)
};

// One frame the peer heard (or its decode failure).
struct sim_p2p_heard {
    std::array<uint8_t, 6> ta{};
    std::array<uint8_t, 6> a3{};
    USHORT freq = 0;
    bool gas = false;         // a GAS frame: action in subtype (10 or 11)
    sim_p2p_msg msg;
    int status = -1;          // its Status attribute or GAS status; -1 none
    bool has_dev = false;
    sim_p2p_dev_info dev;
    std::vector<sim_p2p_chan_entry> chans;
    std::string line;         // readable
};

sim_p2p_peer *sim_p2p_peer_create(sim_air *air, const sim_p2p_peer_config &c);
void sim_p2p_peer_destroy(sim_p2p_peer *p);
// Where it sits: its listen channel, or (a device that answers only on its
// operating channel) that one; its probe responses name the channel.
void sim_p2p_peer_tune(sim_p2p_peer *p, USHORT freq);
// A silent device hears, answers and acknowledges nothing, as one that
// went away; the frames sent to it are on the air all the same.
void sim_p2p_peer_set_silent(sim_p2p_peer *p, bool silent);
size_t sim_p2p_peer_probes_answered(sim_p2p_peer *p);
std::vector<sim_p2p_heard> sim_p2p_peer_heard(sim_p2p_peer *p);
size_t sim_p2p_peer_heard_count(sim_p2p_peer *p);
std::vector<std::string> sim_p2p_peer_violations(sim_p2p_peer *p);
// Frames the peer put on the air, in order (body after the header).
std::vector<sim_bytes> sim_p2p_peer_sent(sim_p2p_peer *p);
// Lets go of what it heard, the probe answers and the frames it sent (not
// its violations): a long session keeps only what it has yet to read.
void sim_p2p_peer_forget(sim_p2p_peer *p);

// Sends one of the requests (GO Negotiation, Invitation, Provision
// Discovery, Device Discoverability) to `to` with that dialog token.
void sim_p2p_peer_send_request(sim_p2p_peer *p, uint8_t subtype, const uint8_t to[6], uint8_t token);
// Searches as a device does: a probe request for P2P devices (SSID
// "DIRECT-", OFDM rates, a P2P and a WPS element) to the broadcast address.
void sim_p2p_peer_send_probe_request(sim_p2p_peer *p);
// The probe responses addressed to it, each as a record (subtype 0xFF;
// dev: the responder's Device Info; freq: where it heard it).
std::vector<sim_p2p_heard> sim_p2p_peer_probe_answers(sim_p2p_peer *p);
void sim_p2p_peer_send_gas_request(sim_p2p_peer *p, const uint8_t to[6], uint8_t token);
