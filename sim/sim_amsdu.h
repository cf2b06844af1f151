// A peer's decoding of an A-MSDU body: subframes of destination, source,
// big-endian length and the MSDU, padded to 4 bytes between subframes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sim_amsdu_subframe {
    uint8_t da[6];
    uint8_t sa[6];
    uint16_t ethertype = 0;          // from the LLC/SNAP header
    std::vector<uint8_t> payload;    // behind the LLC/SNAP header
};

// false (with why) when a subframe runs past the body, its padding is not
// zero, or its MSDU does not start with an LLC/SNAP header.
bool sim_amsdu_decode(const uint8_t *body, size_t len, std::vector<sim_amsdu_subframe> *out, std::string *why);
