// The scripted peer AMP put on the simulated air: it holds its AMP network
// (SSID "AMP-" and its address), answers probe requests, open-system
// authentication and association from the AMP that joins it, or itself
// joins the network of the AMP that created the link; it carries
// the AMP frames of the physical link: clear during the handshake, under
// CCMP with the handshake's temporal key once the joining AMP protects its
// frames. Frames are acknowledged only when addressed to the peer.
#pragma once
#include <mutex>
#include <string>
#include "sim/sim_air.h"
#include "sim/sim_amp_peer.h"

struct sim_amp_air_stats {
    ULONG probes_answered;
    ULONG auths;
    ULONG assocs;
    ULONG amp_frames_in;   // AMP frames handed to the peer
    ULONG protected_in;    // of them, received under CCMP
    ULONG protected_out;
    ULONG decrypt_errors;
};

struct sim_amp_air;

// The peer must outlive the air peer; its remote is the AMP that joins.
sim_amp_air *sim_amp_air_create(sim_air *air, sim_amp_peer *peer, UCHAR channel, USHORT freq);
void sim_amp_air_destroy(sim_amp_air *a);
sim_amp_air_stats sim_amp_air_get_stats(sim_amp_air *a);
std::string sim_amp_air_ssid(const sim_amp_peer &p);
std::string sim_amp_air_ssid_of(const UCHAR addr[6]);
// The peer joins its remote's network: open-system authentication, then
// association; joined once the association succeeds.
void sim_amp_air_join(sim_amp_air *a);
bool sim_amp_air_joined(sim_amp_air *a);
// The peer sends an AMP frame of its own (ACL data from its host).
void sim_amp_air_send(sim_amp_air *a, uint16_t protocol, const uint8_t *payload, size_t len);
