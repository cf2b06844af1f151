// The simulated peers' own Wi-Fi Direct codec: the P2P element and its
// attributes, the WPS element's fields, and the public action frames of
// group formation. Written from the Wi-Fi P2P frame formats alone and
// independent of the driver's codec, so that the two check each other on
// the air. Decoding is strict: an attribute of the wrong length, a
// mandatory attribute missing or an element that runs past its frame is
// refused with a reason.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using sim_bytes = std::vector<uint8_t>;

enum : uint8_t {
    SIM_P2P_STATUS = 0,
    SIM_P2P_MINOR_REASON = 1,
    SIM_P2P_CAPABILITY = 2,
    SIM_P2P_DEVICE_ID = 3,
    SIM_P2P_GO_INTENT = 4,
    SIM_P2P_CONFIG_TIMEOUT = 5,
    SIM_P2P_LISTEN_CHANNEL = 6,
    SIM_P2P_GROUP_BSSID = 7,
    SIM_P2P_EXT_LISTEN = 8,
    SIM_P2P_INTENDED_ADDR = 9,
    SIM_P2P_MANAGEABILITY = 10,
    SIM_P2P_CHANNEL_LIST = 11,
    SIM_P2P_NOA = 12,
    SIM_P2P_DEVICE_INFO = 13,
    SIM_P2P_GROUP_INFO = 14,
    SIM_P2P_GROUP_ID = 15,
    SIM_P2P_INTERFACE = 16,
    SIM_P2P_OPERATING_CHANNEL = 17,
    SIM_P2P_INVITATION_FLAGS = 18,
};

// Public action subtypes of group formation.
enum : uint8_t {
    SIM_P2P_GO_NEG_REQ = 0,
    SIM_P2P_GO_NEG_RESP = 1,
    SIM_P2P_GO_NEG_CONF = 2,
    SIM_P2P_INVITE_REQ = 3,
    SIM_P2P_INVITE_RESP = 4,
    SIM_P2P_DEV_DISC_REQ = 5,
    SIM_P2P_DEV_DISC_RESP = 6,
    SIM_P2P_PROV_DISC_REQ = 7,
    SIM_P2P_PROV_DISC_RESP = 8,
};
const char *sim_p2p_subtype_name(uint8_t subtype);

struct sim_p2p_attr {
    uint8_t id = 0;
    sim_bytes body;
};

struct sim_p2p_chan_entry {
    uint8_t op_class = 0;
    sim_bytes chans;
};

struct sim_p2p_dev_info {
    std::array<uint8_t, 6> addr{};
    uint16_t config_methods = 0;
    std::array<uint8_t, 8> primary{};
    std::vector<std::array<uint8_t, 8>> secondary;
    std::string name;
};

// ---- Decoding ----------------------------------------------------------------------------------------
// The attribute bytes of every P2P element of an element run, in order
// (*present: any P2P element at all); false when an element runs past the end.
bool sim_p2p_gather(const uint8_t *ies, size_t len, uint32_t oui_type, sim_bytes *out, bool *present,
                    std::string *why);
// The attributes of gathered P2P bytes, each checked against its format.
bool sim_p2p_attrs(const sim_bytes &payload, std::vector<sim_p2p_attr> *out, std::string *why);
bool sim_p2p_chan_list_decode(const sim_bytes &body, std::array<uint8_t, 3> *country,
                              std::vector<sim_p2p_chan_entry> *out, std::string *why);
bool sim_p2p_dev_info_decode(const sim_bytes &body, sim_p2p_dev_info *out, std::string *why);
// The WPS TLVs of gathered WPS bytes by type (the last of a repeated type).
bool sim_wps_decode(const sim_bytes &payload, std::map<uint16_t, sim_bytes> *out, std::string *why);

// The attribute with this id, null when there is none.
const sim_p2p_attr *sim_p2p_find(const std::vector<sim_p2p_attr> &attrs, uint8_t id);
// The attributes of every P2P element of an element run, each checked
// against its format; empty without a P2P element or with a malformed one.
std::vector<sim_p2p_attr> sim_p2p_attrs_of(const uint8_t *ies, size_t len);

// A received P2P public action frame (body after the 802.11 header).
struct sim_p2p_msg {
    uint8_t subtype = 0;
    uint8_t token = 0;
    bool has_p2p = false;
    std::vector<sim_p2p_attr> attrs;
    std::map<uint16_t, sim_bytes> wps;
    sim_bytes elements; // everything behind the token

    const sim_p2p_attr *get(uint8_t id) const;
};
// False (with why) when the frame is not a well-formed P2P public action
// frame or a mandatory attribute of its subtype is missing.
bool sim_p2p_decode_public(const uint8_t *body, size_t len, sim_p2p_msg *m, std::string *why);

// One Client Info Descriptor of a Group Info attribute.
struct sim_p2p_client_info {
    std::array<uint8_t, 6> iface{};
    uint8_t dev_cap = 0;
    sim_p2p_dev_info dev;
};
// The descriptors of a Group Info attribute body; false (with why) when one
// is cut or malformed.
bool sim_p2p_group_info_decode(const sim_bytes &body, std::vector<sim_p2p_client_info> *out, std::string *why);

// ---- Encoding ----------------------------------------------------------------------------------------
void sim_p2p_put_attr(sim_bytes *out, uint8_t id, const sim_bytes &body);
sim_bytes sim_p2p_chan_list_encode(const std::array<uint8_t, 3> &country, const std::vector<sim_p2p_chan_entry> &l);
sim_bytes sim_p2p_dev_info_encode(const sim_p2p_dev_info &d);
// A Notice of Absence attribute body: index, CTWindow (TU) with OppPS,
// then the descriptors.
struct sim_p2p_noa_desc {
    uint8_t count = 0;
    uint32_t duration = 0, interval = 0, start = 0;
};
sim_bytes sim_p2p_noa_encode(uint8_t index, uint8_t ctwindow, bool oppps, const std::vector<sim_p2p_noa_desc> &d);
// What a Notice of Absence attribute body says.
struct sim_p2p_noa {
    uint8_t index = 0;
    uint8_t ctwindow = 0; // TU
    bool oppps = false;
    std::vector<sim_p2p_noa_desc> descs;
};
// False when the body is not 2 bytes plus whole 13-byte descriptors.
bool sim_p2p_noa_decode(const sim_bytes &body, sim_p2p_noa *out);
// Vendor elements of that OUI and type carrying payload, at most chunk
// bytes each (1..251): a small chunk splits attributes over elements.
sim_bytes sim_vendor_elements(uint32_t oui_type, const sim_bytes &payload, size_t chunk);
// P2P elements carrying attrs: whole attributes packed into elements of
// at most chunk bytes (one longer than that split over elements of its
// own), or, with mid_attribute, cut every chunk bytes wherever that falls
// (an attribute then spans elements, as the format allows; packet
// analysers show such a frame as malformed).
sim_bytes sim_p2p_elements(const sim_bytes &attrs, size_t chunk, bool mid_attribute);
constexpr uint32_t SIM_P2P_OUI_TYPE = 0x506F9A09;
constexpr uint32_t SIM_WPS_OUI_TYPE = 0x0050F204;
void sim_wps_put(sim_bytes *out, uint16_t type, const sim_bytes &value);
sim_bytes sim_p2p_public_frame(uint8_t subtype, uint8_t token, const sim_bytes &elements);
