// A peer AMP on the simulated air, scripted on its own: its AMP ASSOC and
// the responder's side of a physical link. It answers the 4-way handshake
// in security frames, takes and echoes ACL data, answers link-supervision
// requests and reports its activity once, all in the four-address data
// frames with the 00-19-58 LLC/SNAP header that AMP links speak.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t SIM_AMP_FRAME_HEADER = 38;

enum sim_amp_protocol : uint16_t {
    SIM_AMP_ACL = 1,
    SIM_AMP_ACTIVITY = 2,
    SIM_AMP_SECURITY = 3,
    SIM_AMP_SUPERVISION_REQ = 4,
    SIM_AMP_SUPERVISION_REPLY = 5,
};

struct sim_amp_peer {
    uint8_t addr[6] = {0x02, 0x00, 0x00, 0xB7, 0x00, 0x01};
    uint8_t remote[6] = {};      // the AMP that creates the link
    std::vector<uint8_t> key;    // dedicated AMP key (the PMK), 32 bytes
    bool echo_acl = true;        // send received ACL data straight back

    // Handshake state.
    uint8_t anonce[32] = {};
    uint8_t snonce[32] = {};
    uint8_t ptk[64] = {};        // KCK, KEK, TK
    bool keys = false;
    bool secured = false;        // message 4 sent
    uint8_t gtk[32] = {};        // unwrapped from message 3

    // What it heard and refused.
    std::vector<std::vector<uint8_t>> acl_in; // ACL payloads received
    unsigned frames_in = 0;
    unsigned refused = 0;        // not for it, malformed, or failing a check
    unsigned supervision_replies = 0;
    uint16_t seq = 0;
};

// The peer's AMP ASSOC: its address, a preferred channel list of the
// no-country class with the one channel, PAL version and capabilities.
std::vector<uint8_t> sim_amp_peer_assoc(const sim_amp_peer &p, uint8_t channel);

// One AMP frame from the air; returns the frames the peer sends back. A
// frame not addressed to the peer, from an AMP other than its remote, or
// malformed is counted as refused and answered with nothing.
std::vector<std::vector<uint8_t>> sim_amp_peer_receive(sim_amp_peer &p, const uint8_t *frame, size_t len);

// An AMP frame from the peer to its remote.
std::vector<uint8_t> sim_amp_peer_frame(sim_amp_peer &p, uint16_t protocol, const uint8_t *payload, size_t len);

// The 802.11i pairwise key expansion and the EAPOL-Key MIC, as the peer
// computes them (HMAC-SHA1).
void sim_amp_peer_derive_ptk(const uint8_t *pmk, size_t pmkLen, const uint8_t a1[6], const uint8_t a2[6],
                         const uint8_t n1[32], const uint8_t n2[32], uint8_t out[64]);
void sim_amp_peer_mic(const uint8_t kck[16], const uint8_t *frame, size_t len, uint8_t mic[16]);
