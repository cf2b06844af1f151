// The simulated peers' own reading and writing of 802.11 information
// elements: rates, HT capabilities and operation, RSN, WPA, WMM, country
// and extended capabilities. Independent of the driver's encoders, so that
// an encoding fault in the driver shows as a peer's refusal. Malformed
// elements are refused with a reason.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct sim_ie {
    uint8_t id = 0;
    std::vector<uint8_t> body;
};

// A suite selector as OUI << 8 | type.
constexpr uint32_t sim_suite(uint32_t oui, uint8_t type) { return oui << 8 | type; }
constexpr uint32_t SIM_OUI_IEEE = 0x000FAC;
constexpr uint32_t SIM_OUI_MS = 0x0050F2;

// Splits a run of elements; false (with why) when one runs past the end.
bool sim_ie_split(const uint8_t *p, size_t len, std::vector<sim_ie> *out, std::string *why);

struct sim_rsn {
    uint16_t version = 0;
    uint32_t group = 0;
    std::vector<uint32_t> pairwise;
    std::vector<uint32_t> akm;
    bool has_caps = false;
    uint16_t caps = 0;
    std::vector<std::array<uint8_t, 16>> pmkids;
    bool has_group_mgmt = false;
    uint32_t group_mgmt = 0;
};
struct sim_htcap {
    uint16_t cap = 0;
    uint8_t ampdu = 0;
    std::array<uint8_t, 16> mcs{};
    uint16_t ext = 0;
    uint32_t txbf = 0;
    uint8_t asel = 0;
};
struct sim_htop {
    uint8_t primary = 0;
    std::array<uint8_t, 5> info{};
    std::array<uint8_t, 16> basic_mcs{};
};
struct sim_wmm_ac {
    uint8_t aifsn = 0, acm = 0, aci = 0, ecwmin = 0, ecwmax = 0;
    uint16_t txop = 0;
};
struct sim_wmm {
    uint8_t subtype = 0; // 0 information, 1 parameter
    uint8_t qos_info = 0;
    std::array<sim_wmm_ac, 4> ac{};
};
struct sim_country_triplet {
    uint8_t first = 0, count = 0;
    int8_t power = 0;
};
struct sim_country {
    std::array<char, 3> code{};
    std::vector<sim_country_triplet> triplets;
};

// Each parser takes the element's body (behind id and length).
bool sim_parse_rates(const std::vector<uint8_t> &body, std::vector<uint8_t> *rates, std::string *why);
bool sim_parse_rsn(const std::vector<uint8_t> &body, sim_rsn *out, std::string *why);
// WPA: the vendor body behind 00-50-F2 type 1.
bool sim_parse_wpa(const std::vector<uint8_t> &body, sim_rsn *out, std::string *why);
bool sim_parse_htcap(const std::vector<uint8_t> &body, sim_htcap *out, std::string *why);
bool sim_parse_htop(const std::vector<uint8_t> &body, sim_htop *out, std::string *why);
// WMM: the whole vendor body (OUI, type 2, subtype, version, ...).
bool sim_parse_wmm(const std::vector<uint8_t> &body, sim_wmm *out, std::string *why);
bool sim_parse_country(const std::vector<uint8_t> &body, sim_country *out, std::string *why);
bool sim_parse_extcap(const std::vector<uint8_t> &body, std::vector<uint8_t> *bits, std::string *why);

// One readable line for an element as the peer understands it, or
// "refused: <why>".
std::string sim_ie_describe(const sim_ie &ie);

// ---- Elements the peers send --------------------------------------------------------------------
std::vector<uint8_t> sim_ie_make(uint8_t id, const std::vector<uint8_t> &body);
std::vector<uint8_t> sim_ie_rsn(uint32_t group, const std::vector<uint32_t> &pairwise, const std::vector<uint32_t> &akm,
                                uint16_t caps, const std::vector<std::array<uint8_t, 16>> &pmkids = {},
                                uint32_t groupMgmt = 0);
std::vector<uint8_t> sim_ie_htcap(const sim_htcap &h);
std::vector<uint8_t> sim_ie_htop(const sim_htop &h);
std::vector<uint8_t> sim_ie_wmm_param(uint8_t qosInfo, const std::array<sim_wmm_ac, 4> &ac);
std::vector<uint8_t> sim_ie_country(const char code[3], const std::vector<sim_country_triplet> &triplets);
std::vector<uint8_t> sim_ie_csa(uint8_t mode, uint8_t chan, uint8_t count);
std::vector<uint8_t> sim_ie_ecsa(uint8_t mode, uint8_t opclass, uint8_t chan, uint8_t count);
// Action frame bodies: spectrum management (0) channel switch (4) and
// public (4) extended channel switch (4).
std::vector<uint8_t> sim_action_csa(uint8_t mode, uint8_t chan, uint8_t count);
std::vector<uint8_t> sim_action_ecsa(uint8_t mode, uint8_t opclass, uint8_t chan, uint8_t count);
// The element with its body cut by n bytes and its length byte following.
std::vector<uint8_t> sim_ie_shorten(const std::vector<uint8_t> &ie, size_t n);

// ---- Management MIC element (a peer with protected management frames) ---------------------------
// Checks the MIC of the MMIE that ends a frame of len bytes under a 16-byte
// integrity key and reports its key id and IPN (little-endian).
bool sim_mmie_check(const uint8_t key[16], const uint8_t *frame, size_t len, uint16_t *keyId, uint64_t *ipn,
                    std::string *why);
