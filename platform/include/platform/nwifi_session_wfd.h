// The operating system's Wi-Fi Direct session above a native 802.11
// miniport at NDIS 6.30: it creates the device port and the role ports (a
// MAC with the device, client or group-owner role), gives the device its
// settings, discovers devices and reads the device list, runs GO
// negotiation through the send OIDs and consumes their send-complete and
// received-frame indications, and joins a group on a client port.
//
// It rides on an open native 802.11 session: its requests go through that
// session's OID handler on the port they name; the Wi-Fi Direct
// indications of every port are read from the stand-in's record with a
// cursor of the session's own. Everything read back is checked against the
// length it came with.
#pragma once
#include <array>
#include <deque>
#include <string>
#include <vector>
#include "platform/nwifi_session.h"
#include "platform/nwifi_session_ap.h"

namespace nwifi {
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_DOT11_EXCLUDE_UNENCRYPTED = 0x0E010182;
constexpr NDIS_OID OID_DOT11_PRIVACY_EXEMPTION_LIST = 0x0E010184;
constexpr NDIS_OID OID_DOT11_CREATE_MAC = 0x0E040101;
constexpr NDIS_OID OID_DOT11_DELETE_MAC = 0x0E040102;
constexpr NDIS_OID OID_DOT11_WFD_DEVICE_CAPABILITY = 0x0E050101;
constexpr NDIS_OID OID_DOT11_WFD_GROUP_OWNER_CAPABILITY = 0x0E050102;
constexpr NDIS_OID OID_DOT11_WFD_DEVICE_INFO = 0x0E050103;
constexpr NDIS_OID OID_DOT11_WFD_DISCOVER_REQUEST = 0x0E050105;
constexpr NDIS_OID OID_DOT11_WFD_ENUM_DEVICE_LIST = 0x0E050106;
constexpr NDIS_OID OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY = 0x0E050107;
constexpr NDIS_OID OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST = 0x0E05010A;
constexpr NDIS_OID OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION = 0x0E05010C;
constexpr NDIS_OID OID_DOT11_WFD_GET_DIALOG_TOKEN = 0x0E050111;
constexpr NDIS_OID OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL = 0x0E050113;
constexpr NDIS_OID OID_DOT11_WFD_DESIRED_GROUP_ID = 0x0E060101;
constexpr NDIS_OID OID_DOT11_WFD_START_GO_REQUEST = 0x0E060102;
constexpr NDIS_OID OID_DOT11_WFD_GROUP_START_PARAMETERS = 0x0E060103;
constexpr NDIS_OID OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST = 0x0E060104;
constexpr NDIS_OID OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST = 0x0E060105;
constexpr NDIS_OID OID_DOT11_WFD_GROUP_JOIN_PARAMETERS = 0x0E060106;
constexpr NDIS_OID OID_DOT11_NIC_SPECIFIC_EXTENSION = 0x0D01035C;
// The P2P companion's requests inside the NIC-specific extension: a group
// owner's opportunistic power save, its CTWindow and its absences.
constexpr NDIS_OID P2P_SERVICE_SET_OPP_PS = 0xFFA50004;
constexpr NDIS_OID P2P_SERVICE_SET_CT_WINDOW = 0xFFA50005;
constexpr NDIS_OID P2P_SERVICE_SET_NOA = 0xFFA50006;

constexpr NDIS_STATUS NDIS_STATUS_INDICATION_REQUIRED = 0x40230001;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE = 0x40030013;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE = 0x40030014;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE = 0x40030017;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE = 0x40030018;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL = 0x40030022;

// The roles of a MAC the OS creates, and the operation modes of its port.
constexpr ULONG DOT11_WFD_DEVICE_ROLE = 0x10;
constexpr ULONG DOT11_WFD_GO_ROLE = 0x20;
constexpr ULONG DOT11_WFD_CLIENT_ROLE = 0x40;
} // namespace nwifi

// One device of the device list.
struct nwifi_wfd_device {
    std::array<UCHAR, 6> address{};   // its device address
    ULONG center_frequency = 0;       // where it was heard
    std::vector<UCHAR> probe_ies;     // of its probe response
};

// What a GO negotiation this device started came to.
struct nwifi_wfd_negotiation {
    ULONG request_status = ~0u;       // of the request's send
    ULONG response_status = ~0u;      // the peer's Status attribute, as the OS reads it
    bool peer_is_owner = false;       // the peer's intent won
    std::array<UCHAR, 6> owner_interface{}; // the owner's interface address (the group's BSSID)
    std::string group_ssid;           // from the peer's Group ID
    // The group's operating channel: the peer's Operating Channel when it
    // owns the group, the one our Confirmation announced when we do.
    UCHAR op_class = 0, op_channel = 0;
    ULONG confirmation_status = ~0u;  // of the confirmation's send
};

struct nwifi_wfd {
    nwifi_session *os = nullptr;
    NDIS_PORT_NUMBER device = 0;      // the device port, once created
    std::array<UCHAR, 6> device_address{}; // its address: our device address
    std::string own_ssid = "DIRECT-wy"; // the SSID of a group we own
    size_t next_event = 0;            // first stand-in event not yet read
    std::deque<nwifi_indication> pending;
    UCHAR intent = 3 << 1 | 1;        // our GO intent (bits 1-7) and tie breaker
    std::array<UCHAR, 6> own_interface{}; // our intended interface address
    std::string name = "wyn-wfd";
};

// DOT11_WFD_DEVICE_INFO: the device address, config methods (display,
// push button, keypad), the primary device type (computer, PC; the WPS
// OUI), the name (its first 32 bytes).
std::vector<UCHAR> nwifi_wfd_encode_device_info(const UCHAR address[6], const std::string &name);
// DOT11_WFD_GROUP_ID: the owner's device address and the SSID (its first
// 32 bytes).
std::vector<UCHAR> nwifi_wfd_encode_group_id(const UCHAR owner[6], const std::string &ssid);
// The group start (n = 10) and join (n = 20) parameters: the operating
// channel behind the country string "XX" and the global-class byte.
std::vector<UCHAR> nwifi_wfd_encode_channel_parameters(size_t n, UCHAR opClass, UCHAR channel);

// Starts reading indications from now on; os stays open beside it.
void nwifi_wfd_open(nwifi_wfd *w, nwifi_session *os);

// One OID request on the given port.
NDIS_STATUS nwifi_wfd_oid(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                          std::vector<UCHAR> *bytes, ULONG outputLength = 0, ULONG *done = nullptr,
                          ULONG *needed = nullptr);

// A direct set request on the given port (the answer frames go so); one
// that pends is refused.
NDIS_STATUS nwifi_wfd_direct_set(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_OID oid, std::vector<UCHAR> *bytes);

// A MAC with these roles, its port put in the operation mode; the port's
// number and its address.
NDIS_STATUS nwifi_wfd_create_mac(nwifi_wfd *w, ULONG roles, ULONG opMode, NDIS_PORT_NUMBER *port, UCHAR mac[6]);

// The MAC of that port deleted, as the OS does when its group is over.
NDIS_STATUS nwifi_wfd_delete_mac(nwifi_wfd *w, NDIS_PORT_NUMBER port, const UCHAR mac[6]);

// The device port with its settings: device info, capability, group-owner
// capability, listen channel, and its listen state highly available.
NDIS_STATUS nwifi_wfd_create_device(nwifi_wfd *w, UCHAR listenChannel);

// The next Wi-Fi Direct or association-family indication of the port with
// this status; false when the guard of the session runs out first.
bool nwifi_wfd_wait(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_STATUS status, nwifi_indication *out);

// A discovery of every device (timeout in ms), then the device list.
NDIS_STATUS nwifi_wfd_discover(nwifi_wfd *w, ULONG timeoutMs, std::vector<nwifi_wfd_device> *out);
NDIS_STATUS nwifi_wfd_decode_device_list(const UCHAR *b, size_t length, std::vector<nwifi_wfd_device> *out);

// GO negotiation with the device: request, the peer's response,
// confirmation (carrying our Group ID when we own the group).
NDIS_STATUS nwifi_wfd_go_negotiate(nwifi_wfd *w, const UCHAR peer[6], nwifi_wfd_negotiation *out);

// Starts our group on a group-owner port: the device's settings (its
// info, capability and group-owner capability: the group's P2P element),
// the security (RSNA-PSK, CCMP), the group ID (our device address, the
// SSID), the start parameters (the operating channel: the one the GO
// negotiation's Confirmation announced), the start; waits for the group's
// operating channel and gives its channel.
NDIS_STATUS nwifi_wfd_start_go(nwifi_wfd *w, NDIS_PORT_NUMBER go, const std::string &ssid, UCHAR opClass,
                               UCHAR channel, UCHAR *operating);

// One absence schedule of a group owner: count (255 without end), its
// duration and its start after the next target beacon time (ms); each
// absence repeats at the beacon interval.
struct nwifi_wfd_absence {
    UCHAR count = 0;
    USHORT duration_ms = 0;
    USHORT start_ms = 0;
};
// A group owner's power save as the OS's companion sets it.
struct nwifi_wfd_go_power_save {
    ULONG ctwindow_tu = 0;
    bool oppps = false;
    std::vector<nwifi_wfd_absence> absences; // at most 2
};
// What each of its requests answered.
struct nwifi_wfd_go_power_save_status {
    NDIS_STATUS ctwindow = NDIS_STATUS_FAILURE, oppps = NDIS_STATUS_FAILURE, absences = NDIS_STATUS_FAILURE;
};

// One of the P2P companion's set requests on a port, in the long form of
// the NIC-specific extension (kind, OID, reserved, the counts the driver
// writes back, then the data).
NDIS_STATUS nwifi_wfd_private_set(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_OID oid, const std::vector<UCHAR> &data);

// The power save of the group owner on a group-owner port: its CTWindow,
// then opportunistic power save, then the absence schedules (5 bytes each:
// count, duration, start, little-endian). Every request is made; true when
// every one succeeded.
bool nwifi_wfd_set_go_power_save(nwifi_wfd *w, NDIS_PORT_NUMBER go, const nwifi_wfd_go_power_save &ps,
                                 nwifi_wfd_go_power_save_status *out);

// Joins the group on a client port: the device's info and capability (its
// association request's P2P element), the security (RSNA-PSK, CCMP), the
// group ID and join parameters, the connect request and its indications.
// The association completion and the connection completion's status.
NDIS_STATUS nwifi_wfd_join(nwifi_wfd *w, NDIS_PORT_NUMBER client, const UCHAR owner[6], const std::string &ssid,
                           UCHAR opClass, UCHAR channel, nwifi_assoc_completion *assoc, ULONG *connection,
                           std::vector<nwifi_indication> *seen);
