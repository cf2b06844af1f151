// Port dispatchers: the OID permission check, the frame gates and the
// calls that go to each port type's own code.
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"

namespace {
// Permission bits.
enum : ULONG {
    // A set request is checked against one of these two bits, chosen by the port's state: SET_INIT
    // while it is in MP_PORT_INIT_STATE, SET_OP in any other state. A row with both bits can be
    // set at either time.
    SET_INIT = 0x01,
    SET_OP = 0x02,
    // Covers plain queries and statistics queries. Method requests are checked against
    // g_method_oids and not against this bit.
    QUERY = 0x04,
    // A port has exactly one mode bit, the one mode_bit() gives for its operation mode; a row
    // lists the modes that may use its OID.
    MODE_STA = 0x08,
    // Stands for operation modes without a case in mode_bit(), so a row with this bit admits all
    // of those together.
    MODE_OTHER = 0x10,
    MODE_NETMON = 0x20,
    MODE_WFD_DEVICE = 0x40,
    MODE_WFD_GO = 0x80,
    MODE_WFD_CLIENT = 0x100,
    // Sum of the six mode bits: 0x08 + 0x10 + 0x20 + 0x40 + 0x80 + 0x100 = 0x1F8. A new mode bit
    // has to be added here as well, or the rows for all modes will refuse it.
    ALL_MODES = 0x1F8,
    SET_ANY = SET_INIT | SET_OP,
    // Station OIDs serve every port type but the network monitor; the AP,
    // Wi-Fi Direct device and role OIDs their own modes.
    MODES_STATION = ALL_MODES & ~MODE_NETMON,
    MODES_AP = MODE_OTHER | MODE_WFD_GO,
    MODES_WFD_DEVICE = MODE_OTHER | MODE_WFD_DEVICE,
    MODES_WFD_ROLE = MODE_WFD_GO | MODE_WFD_CLIENT,
    // Connect and disconnect reach the station, the P2P client (mode 4) and
    // the Wi-Fi Direct client, each with a handler for its own port object;
    // every other role would be written to as a station.
    MODES_CONNECT = MODE_STA | MODE_WFD_CLIENT,
    // The wake patterns live in the station's part of the port.
    MODES_STATION_PORT = MODE_STA | MODE_NETMON,
};

// Every OID the adapter serves. A query row keeps minimum 0 where the query
// answer has its own short-buffer rule, so that rule is what the caller sees.
const MP_OID_PERMISSION g_oid_permissions[] = {
    {OID_GEN_SUPPORTED_LIST, QUERY | ALL_MODES, 0},
    {OID_GEN_HARDWARE_STATUS, QUERY | ALL_MODES, 0},
    {OID_GEN_MEDIA_SUPPORTED, QUERY | ALL_MODES, 0},
    {OID_GEN_MEDIA_IN_USE, QUERY | ALL_MODES, 0},
    {OID_GEN_MAXIMUM_LOOKAHEAD, QUERY | ALL_MODES, 0},
    {OID_GEN_MAXIMUM_FRAME_SIZE, QUERY | ALL_MODES, 0},
    {OID_GEN_LINK_SPEED, QUERY | ALL_MODES, 0},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, QUERY | ALL_MODES, 0},
    {OID_GEN_RECEIVE_BUFFER_SPACE, QUERY | ALL_MODES, 0},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, QUERY | ALL_MODES, 0},
    {OID_GEN_RECEIVE_BLOCK_SIZE, QUERY | ALL_MODES, 0},
    {OID_GEN_VENDOR_ID, QUERY | ALL_MODES, 0},
    {OID_GEN_VENDOR_DESCRIPTION, QUERY | ALL_MODES, 0},
    {OID_GEN_CURRENT_PACKET_FILTER, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_GEN_CURRENT_LOOKAHEAD, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_GEN_DRIVER_VERSION, QUERY | ALL_MODES, 0},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, QUERY | ALL_MODES, 0},
    {OID_GEN_PROTOCOL_OPTIONS, QUERY | ALL_MODES, 0},
    {OID_GEN_MAC_OPTIONS, QUERY | ALL_MODES, 0},
    {OID_GEN_MEDIA_CONNECT_STATUS, QUERY | ALL_MODES, 0},
    {OID_GEN_VENDOR_DRIVER_VERSION, QUERY | ALL_MODES, 0},
    {OID_GEN_SUPPORTED_GUIDS, QUERY | ALL_MODES, 0},
    {OID_GEN_PHYSICAL_MEDIUM, QUERY | ALL_MODES, 0},
    {OID_GEN_LINK_STATE, QUERY | ALL_MODES, 0},
    {OID_GEN_XMIT_OK, QUERY | ALL_MODES, 0},
    {OID_GEN_RCV_OK, QUERY | ALL_MODES, 0},
    {OID_GEN_XMIT_ERROR, QUERY | ALL_MODES, 0},
    {OID_GEN_RCV_ERROR, QUERY | ALL_MODES, 0},
    {OID_GEN_RCV_NO_BUFFER, QUERY | ALL_MODES, 0},
    {OID_GEN_STATISTICS, QUERY | ALL_MODES, 0},
    {OID_GEN_RCV_CRC_ERROR, QUERY | ALL_MODES, 0},
    {OID_GEN_TRANSMIT_QUEUE_LENGTH, QUERY | ALL_MODES, 0},
    {OID_802_3_PERMANENT_ADDRESS, QUERY | ALL_MODES, 0},
    {OID_802_3_CURRENT_ADDRESS, QUERY | ALL_MODES, 0},
    {OID_802_3_MULTICAST_LIST, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_802_3_MAXIMUM_LIST_SIZE, QUERY | ALL_MODES, 0},
    {OID_DOT11_PERMANENT_ADDRESS, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_ADDRESS, QUERY | ALL_MODES, 0},
    {OID_DOT11_MULTICAST_LIST, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_MAXIMUM_LIST_SIZE, QUERY | ALL_MODES, 0},
    {OID_PNP_CAPABILITIES, QUERY | ALL_MODES, 0},
    {OID_PNP_SET_POWER, SET_ANY | ALL_MODES, 0},
    {OID_PNP_QUERY_POWER, QUERY | ALL_MODES, 0},
    {OID_PNP_ADD_WAKE_UP_PATTERN, SET_ANY | ALL_MODES, 0},
    {OID_PNP_REMOVE_WAKE_UP_PATTERN, SET_ANY | ALL_MODES, 0},
    {OID_PNP_ENABLE_WAKE_UP, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_PM_HARDWARE_CAPABILITIES, QUERY | ALL_MODES, 0},
    {OID_PM_PARAMETERS, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_PM_ADD_WOL_PATTERN, SET_ANY | MODES_STATION_PORT, 0},
    {OID_PM_REMOVE_WOL_PATTERN, SET_ANY | MODES_STATION_PORT, 0},
    {OID_PM_WOL_PATTERN_LIST, QUERY | MODES_STATION_PORT, 0},
    {OID_PM_ADD_PROTOCOL_OFFLOAD, SET_ANY | ALL_MODES, 0},
    {OID_PM_GET_PROTOCOL_OFFLOAD, QUERY | ALL_MODES, 0},
    {OID_PM_REMOVE_PROTOCOL_OFFLOAD, SET_ANY | ALL_MODES, 0},
    {OID_DOT11_OFFLOAD_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_OFFLOAD_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_MPDU_MAX_LENGTH, QUERY | ALL_MODES, 0},
    {OID_DOT11_OPERATION_MODE_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_OPERATION_MODE, QUERY | SET_INIT | ALL_MODES, 8},
    {OID_DOT11_CURRENT_PACKET_FILTER, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_ATIM_WINDOW, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_SCAN_REQUEST, SET_ANY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_PHY_TYPE, QUERY | ALL_MODES, 0},
    {OID_DOT11_RESET_REQUEST, SET_ANY | ALL_MODES, 0},
    {OID_DOT11_NIC_POWER_STATE, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_OPTIONAL_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_STATION_ID, QUERY | ALL_MODES, 0},
    {OID_DOT11_CF_POLLABLE, QUERY | ALL_MODES, 0},
    {OID_DOT11_OPERATIONAL_RATE_SET, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_BEACON_PERIOD, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_DTIM_PERIOD, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_MAC_ADDRESS, QUERY | ALL_MODES, 0},
    {OID_DOT11_RTS_THRESHOLD, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_SHORT_RETRY_LIMIT, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_LONG_RETRY_LIMIT, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_FRAGMENTATION_THRESHOLD, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, QUERY | ALL_MODES, 0},
    {OID_DOT11_MAX_RECEIVE_LIFETIME, QUERY | ALL_MODES, 0},
    {OID_DOT11_SUPPORTED_PHY_TYPES, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_REG_DOMAIN, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_TEMP_TYPE, QUERY | ALL_MODES, 0},
    {OID_DOT11_DIVERSITY_SUPPORT, QUERY | ALL_MODES, 0},
    {OID_DOT11_SUPPORTED_POWER_LEVELS, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_TX_POWER_LEVEL, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_CHANNEL, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_CCA_MODE_SUPPORTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_CCA_MODE, QUERY | ALL_MODES, 0},
    {OID_DOT11_ED_THRESHOLD, QUERY | ALL_MODES, 0},
    {OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, QUERY | ALL_MODES, 0},
    {OID_DOT11_SUPPORTED_TX_ANTENNA, QUERY | ALL_MODES, 0},
    {OID_DOT11_SUPPORTED_RX_ANTENNA, QUERY | ALL_MODES, 0},
    {OID_DOT11_DIVERSITY_SELECTION_RX, QUERY | ALL_MODES, 0},
    {OID_DOT11_SUPPORTED_DATA_RATES_VALUE, QUERY | ALL_MODES, 0},
    {OID_DOT11_CURRENT_FREQUENCY, QUERY | SET_INIT | ALL_MODES, 0},
    {OID_DOT11_FREQUENCY_BANDS_SUPPORTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_PBCC_OPTION_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_COUNTRY_STRING, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_MULTI_DOMAIN_CAPABILITY, QUERY | ALL_MODES, 0},
    {OID_DOT11_RF_USAGE, QUERY | ALL_MODES, 0},
    {OID_DOT11_NIC_SPECIFIC_EXTENSION, QUERY | SET_ANY | ALL_MODES, 0},
    {OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_ERP_PBCC_OPTION_ENABLED, QUERY | ALL_MODES, 0},
    {OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_DSSS_OFDM_OPTION_ENABLED, QUERY | ALL_MODES, 0},
    {OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED, QUERY | ALL_MODES, 0},
    {OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED, QUERY | ALL_MODES, 0},
    {OID_DOT11_MAX_MAC_ADDRESS_STATES, QUERY | ALL_MODES, 0},
    {OID_DOT11_RECV_SENSITIVITY_LIST, ALL_MODES, 0},
    {OID_DOT11_AUTO_CONFIG_ENABLED, QUERY | SET_ANY | MODES_STATION, 4},
    {OID_DOT11_ENUM_BSS_LIST, MODES_STATION, 0},
    {OID_DOT11_FLUSH_BSS_LIST, SET_ANY | MODES_STATION, 0},
    {OID_DOT11_POWER_MGMT_REQUEST, QUERY | SET_ANY | MODES_STATION, 4},
    {OID_DOT11_DESIRED_SSID_LIST, QUERY | SET_INIT | MODES_STATION, 48},
    {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, QUERY | SET_ANY | MODES_STATION, 20},
    {OID_DOT11_DESIRED_BSSID_LIST, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_DESIRED_BSS_TYPE, QUERY | SET_INIT | MODES_STATION, 4},
    {OID_DOT11_CONNECT_REQUEST, SET_ANY | MODES_CONNECT, 0},
    {OID_DOT11_EXCLUDE_UNENCRYPTED, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_STATISTICS, QUERY | MODES_STATION, 0},
    {OID_DOT11_PRIVACY_EXEMPTION_LIST, QUERY | SET_INIT | MODES_STATION, 12},
    {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, QUERY | MODES_STATION, 0},
    {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, QUERY | MODES_STATION, 0},
    {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_CIPHER_DEFAULT_KEY_ID, QUERY | SET_ANY | MODES_STATION, 4},
    {OID_DOT11_CIPHER_DEFAULT_KEY, SET_ANY | MODES_STATION, 24},
    {OID_DOT11_CIPHER_KEY_MAPPING_KEY, SET_ANY | MODES_STATION, 16},
    {OID_DOT11_ENUM_ASSOCIATION_INFO, QUERY | MODES_STATION, 0},
    {OID_DOT11_DISCONNECT_REQUEST, SET_ANY | MODES_CONNECT, 0},
    {OID_DOT11_UNICAST_USE_GROUP_ENABLED, QUERY | SET_ANY | MODES_STATION, 0},
    {OID_DOT11_HARDWARE_PHY_STATE, QUERY | MODES_STATION, 0},
    {OID_DOT11_DESIRED_PHY_LIST, QUERY | SET_ANY | MODES_STATION, 0},
    {OID_DOT11_CURRENT_PHY_ID, QUERY | SET_ANY | MODES_STATION, 4},
    {OID_DOT11_MEDIA_STREAMING_ENABLED, QUERY | SET_ANY | MODES_STATION, 0},
    {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, QUERY | SET_ANY | MODES_STATION, 4},
    {OID_DOT11_ACTIVE_PHY_LIST, QUERY | MODES_STATION, 0},
    {OID_DOT11_EXTSTA_CAPABILITY, QUERY | MODES_STATION, 0},
    {OID_DOT11_DATA_RATE_MAPPING_TABLE, QUERY | MODES_STATION, 0},
    {OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING, QUERY | MODES_STATION, 0},
    {OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING, QUERY | SET_ANY | MODES_STATION, 3},
    {OID_DOT11_IBSS_PARAMS, QUERY | SET_ANY | MODES_STATION, 16},
    {OID_DOT11_SAFE_MODE_ENABLED, QUERY | SET_ANY | MODES_STATION, 0},
    {OID_DOT11_HIDDEN_NETWORK_ENABLED, QUERY | SET_INIT | MODES_STATION, 0},
    {OID_DOT11_ASSOCIATION_PARAMS, SET_INIT | MODES_STATION, 20},
    {OID_DOT11_PMKID_LIST, QUERY | SET_ANY | MODES_STATION, 12},
    {OID_DOT11_PORT_STATE_NOTIFICATION, SET_OP | MODES_STATION, 11},
    {OID_DOT11_QOS_PARAMS, QUERY | SET_ANY | MODES_STATION, 0},
    {OID_DOT11_WPS_ENABLED, QUERY | SET_ANY | MODES_AP, 0},
    {OID_DOT11_START_AP_REQUEST, SET_ANY | MODES_AP, 0},
    {OID_DOT11_AVAILABLE_CHANNEL_LIST, QUERY | MODES_AP, 0},
    {OID_DOT11_AVAILABLE_FREQUENCY_LIST, QUERY | MODES_AP, 0},
    {OID_DOT11_DISASSOCIATE_PEER_REQUEST, SET_OP | MODES_AP, 0},
    {OID_DOT11_INCOMING_ASSOCIATION_DECISION, SET_ANY | MODES_AP, 0},
    {OID_DOT11_ADDITIONAL_IE, QUERY | SET_ANY | MODES_AP, 0},
    {OID_DOT11_ENUM_PEER_INFO, QUERY | MODES_AP, 0},
    {OID_DOT11_CREATE_MAC, ALL_MODES, 0},
    {OID_DOT11_DELETE_MAC, SET_ANY | ALL_MODES, 0},
    // The device's description reaches its role ports too: a group owner's
    // P2P element and a client's association request carry it.
    {OID_DOT11_WFD_DEVICE_CAPABILITY, QUERY | SET_ANY | MODES_WFD_DEVICE | MODES_WFD_ROLE, 0},
    {OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, QUERY | SET_ANY | MODES_WFD_DEVICE | MODE_WFD_GO, 0},
    {OID_DOT11_WFD_DEVICE_INFO, QUERY | SET_ANY | MODES_WFD_DEVICE | MODES_WFD_ROLE, 0},
    {OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, QUERY | SET_ANY | MODES_WFD_DEVICE | MODES_WFD_ROLE, 0},
    {OID_DOT11_WFD_DISCOVER_REQUEST, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_ENUM_DEVICE_LIST, QUERY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, QUERY | SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_ADDITIONAL_IE, QUERY | SET_ANY | MODES_WFD_DEVICE | MODES_WFD_ROLE, 0},
    {OID_DOT11_WFD_FLUSH_DEVICE_LIST, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_INVITATION_REQUEST, MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_INVITATION_RESPONSE, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_GET_DIALOG_TOKEN, QUERY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_STOP_DISCOVERY, SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, QUERY | SET_ANY | MODES_WFD_DEVICE, 0},
    {OID_DOT11_WFD_DESIRED_GROUP_ID, QUERY | SET_ANY | MODES_WFD_ROLE, 0},
    // Group start goes to the group owner's AP part, group join and leave
    // to the client's own handlers.
    {OID_DOT11_WFD_START_GO_REQUEST, SET_ANY | MODE_WFD_GO, 0},
    {OID_DOT11_WFD_GROUP_START_PARAMETERS, QUERY | SET_ANY | MODE_WFD_GO, 0},
    {OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, SET_ANY | MODE_WFD_CLIENT, 0},
    {OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, SET_ANY | MODE_WFD_CLIENT, 0},
    {OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, QUERY | SET_ANY | MODES_WFD_ROLE, 0},
    {OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED, SET_ANY | MODE_STA, 0},
    {OID_DOT11_POWER_MGMT_MODE_STATUS, QUERY | MODE_STA, 0},
    {OID_DOT11_OFFLOAD_NETWORK_LIST, SET_ANY | MODE_STA, 0},
    // Private regulatory and transmit-power controls: the regulatory domain
    // changes only while the port is not running.
    {0xFF00001C, QUERY | SET_INIT | ALL_MODES, 0},
    {0xFF000022, QUERY | SET_INIT | ALL_MODES, 0},
    {0xFF500003, SET_INIT | ALL_MODES, 0},
    {0xFF000023, QUERY | SET_ANY | ALL_MODES, 0},
    {0xFF00002F, SET_ANY | ALL_MODES, 0},
};

// The only OIDs that may come as method requests.
// MAC creation is a method too: it passes this check like every other request.
const NDIS_OID g_method_oids[] = {
    OID_DOT11_RESET_REQUEST, OID_DOT11_ENUM_BSS_LIST, OID_DOT11_WFD_ENUM_DEVICE_LIST,
    OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, OID_DOT11_WFD_SEND_INVITATION_REQUEST,
    OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, OID_DOT11_RECV_SENSITIVITY_LIST,
    OID_DOT11_NIC_SPECIFIC_EXTENSION, OID_DOT11_CREATE_MAC,
};

// Turns the port's operation mode into the single bit that the permission rows are tested with. A
// group owner gives 0x80: a row with MODES_AP (0x90) admits it, a row with MODES_CONNECT (0x108)
// does not.
ULONG mode_bit(ULONG opMode)
{
    switch (opMode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_STATION: return MODE_STA;
    case DOT11_OPERATION_MODE_NETWORK_MONITOR: return MODE_NETMON;
    case DOT11_OPERATION_MODE_WFD_DEVICE: return MODE_WFD_DEVICE;
    case DOT11_OPERATION_MODE_WFD_GROUP_OWNER: return MODE_WFD_GO;
    case DOT11_OPERATION_MODE_WFD_CLIENT: return MODE_WFD_CLIENT;
    default: return MODE_OTHER;
    }
}

// The types whose link speed and direct requests are handled by the Ap11 functions. Adding a type
// here sends its port to code that treats it as an access point.
bool is_ap_type(ULONG t) { return t == MP_PORT_TYPE_EXTAP || t == MP_PORT_TYPE_WFD_GO || t == MP_PORT_TYPE_P2P_GO; }
bool is_client_type(ULONG t) { return t == MP_PORT_TYPE_WFD_CLIENT || t == MP_PORT_TYPE_P2P_CLIENT; }
} // namespace

// Gives out the static table itself and not a copy; the pointer stays valid as long as the driver
// is loaded, and the count is in rows, not bytes.
const MP_OID_PERMISSION *Port11OidPermissionRows(ULONG *count)
{
    *count = static_cast<ULONG>(sizeof g_oid_permissions / sizeof g_oid_permissions[0]);
    return g_oid_permissions;
}

// Linear search in which the first matching row decides, so a second row for the same OID would
// have no effect. Null means that the table sets no rule for the OID, which the validation below
// treats as permission to go on.
const MP_OID_PERMISSION *Port11FindOidPermission(NDIS_OID oid)
{
    for (const MP_OID_PERMISSION &row : g_oid_permissions)
        if (row.Oid == oid)
            return &row;
    return nullptr;
}

// Checks a request in a fixed order: mode, then request type and port state, then buffer length. A
// caller in the wrong mode therefore gets STATUS_INVALID_DEVICE_STATE even when its buffer is too
// short as well. Nothing is changed in the request except BytesNeeded on a short buffer.
NDIS_STATUS Port11ValidateOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    NDIS_OID oid = NdisOidOfRequest(request);
    const MP_OID_PERMISSION *row = Port11FindOidPermission(oid);
    // An OID without a row goes to its handler, which checks its own buffer.
    if (!row)
        return NDIS_STATUS_SUCCESS;
    // A connect request on a group owner's port stops here: its row allows 0x08 and 0x100, the
    // port's bit is 0x80, and the two have nothing in common.
    if (!(row->Permission & mode_bit(port->OpMode)))
        return STATUS_INVALID_DEVICE_STATE;
    ULONG length;
    UINT *needed;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        // Rows without the query bit, such as the one for a scan request, refuse here although
        // their OID is known.
        if (!(row->Permission & QUERY))
            return STATUS_INVALID_DEVICE_STATE;
        length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
        needed = &request->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    case NdisRequestSetInformation:
        // The desired SSID list has just SET_INIT and can be set only before the port runs. The
        // port state notification has just SET_OP and is refused until the port has left the init
        // state.
        if (!(row->Permission & (port->PortState == MP_PORT_INIT_STATE ? SET_INIT : SET_OP)))
            return STATUS_INVALID_DEVICE_STATE;
        length = request->DATA.SET_INFORMATION.InformationBufferLength;
        needed = &request->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod: {
        // Method requests are admitted by the list and not by the row's set and query bits. That
        // is why rows such as OID_DOT11_ENUM_BSS_LIST carry mode bits alone: they can arrive as a
        // method and in no other way. The port's state is not consulted for methods.
        bool listed = false;
        for (NDIS_OID m : g_method_oids)
            listed = listed || m == oid;
        if (!listed)
            return NDIS_STATUS_INVALID_OID;
        // The larger of the input and output lengths is held against the minimum, because one
        // information buffer serves both directions of a method.
        length = request->DATA.METHOD_INFORMATION.InputBufferLength;
        if (request->DATA.METHOD_INFORMATION.OutputBufferLength > length)
            length = request->DATA.METHOD_INFORMATION.OutputBufferLength;
        needed = &request->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // The current operation mode has a minimum of 8, so a 4-byte query gets BytesNeeded 8 and
    // NDIS_STATUS_BUFFER_OVERFLOW, and the caller can repeat it with enough room. Rows with
    // minimum 0 pass at any length and leave the check to the handler.
    if (length < row->MinLength) {
        *needed = row->MinLength;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Frame gates ---------------------------------------------------------------------------------
// Read on the send and completion roads while a halt or reset sets them.
BOOLEAN Port11IsStopping(const MP_PORT *port)
{
    // True as soon as one bit of the mask is set. The relaxed load gives an untorn value but
    // orders no other memory, so the answer says nothing about other state of the port, and a stop
    // that begins right after the load is not seen.
    return (__atomic_load_n(&port->PortFlags, __ATOMIC_RELAXED) & MP_PORT_CANNOT_SEND_MASK) ? TRUE : FALSE;
}

// The caller gives the frame away in both outcomes. After a refusal it has already been completed
// as failed, so completing it again on the error status would drop the node reference twice.
NDIS_STATUS Port11SendFrame(MP_PORT *port, wbuf *frame)
{
    if (Port11IsStopping(port)) {
        // The frame carries the upper MAC's reference on its node; a refusal
        // must give it back, or the node and its vap outlive Halt.
        const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf(frame, &failed);
        return STATUS_UNSUCCESSFUL;
    }
    return wyn_hw_tx_send(frame);
}

// Only the extensible station has a rule of its own here; other port types may send as far as this
// check goes. The stop flags are not looked at, that is the task of Port11SendFrame.
BOOLEAN Port11CanSend(MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTSTA ? StaPortCanSend(port) : TRUE;
}

// A frame passes the stop gate, then the two glue layers in this order, and goes to
// MpPortReceiveFrame if none of them takes it. A frame the VistaAp glue takes is not shown to the
// P2P glue.
NTSTATUS Port11ReceiveFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status)
{
    // The frame is owned by this function on entry, so a refusal has to free it. The same holds
    // for the two branches below, where the glue has consumed the content but not the buffer.
    if (Port11IsStopping(port)) {
        wbuf_free(frame);
        return STATUS_UNSUCCESSFUL;
    }
    // The VistaAp glue takes 802.1X frames for its user-mode component.
    if (VistaApIsActive(port) && !frame->next &&
        VistaApReceiveHook(port, wbuf_header(frame), wbuf_get_pktlen(frame))) {
        // Taken by the glue counts as received, so the status is success although the frame goes
        // no further up.
        wbuf_free(frame);
        return STATUS_SUCCESS;
    }
    // The P2P glue drops frames until its faked connection and takes
    // EAPOL frames for its user-mode service.
    if (P2pVstaIsActive(port) && !frame->next &&
        P2pVstaReceiveHook(port, static_cast<UCHAR *>(wbuf_header(frame)), wbuf_get_pktlen(frame))) {
        wbuf_free(frame);
        return STATUS_SUCCESS;
    }
    // Reached also by a chained frame, one with next set: both hooks get a single header and
    // length, so they are skipped for a chain.
    return MpPortReceiveFrame(port, frame, status);
}

// Applies the stop gate alone. Raw frames are not offered to the VistaAp and P2P glue as
// Port11ReceiveFrame does.
NTSTATUS Port11ReceiveRawFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status)
{
    if (Port11IsStopping(port)) {
        wbuf_free(frame);
        return STATUS_UNSUCCESSFUL;
    }
    return MpPortReceiveRawFrame(port, frame, status);
}

// Lets the station code look at a received frame when the registry setting asks for it. Where the
// hook does not apply the result is NDIS_STATUS_SUCCESS, the same as for a frame the hook has no
// objection to. The frame is not freed here in either case.
NDIS_STATUS Port11StationRxHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA || Port11IsStopping(port))
        return NDIS_STATUS_SUCCESS;
    // The group may be null; ccx then keeps its 0 and the hook stays off. The value is copied out
    // byte by byte because the group is a plain byte block and the field's alignment is not given.
    const UCHAR *group2 = MpGetRegistryGroup(port->Adapter, 2);
    ULONG ccx = 0;
    if (group2)
        std::memcpy(&ccx, group2 + MP_REG2_CCX, sizeof ccx);
    return ccx ? Sta11ReceiveHook(port, frame, status) : NDIS_STATUS_SUCCESS;
}

void Port11StationTxHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status)
{
    // Unlike the receive hook this one does not read the registry setting; port type and stop
    // flags are its whole condition.
    if (port->PortType == MP_PORT_TYPE_EXTSTA && !Port11IsStopping(port))
        Sta11SendCompleteHook(port, frame, status);
}

// ---- Per-type dispatchers ----------------------------------------------------------------------
NDIS_STATUS Port11EnterForcedPowerSave(MP_PORT *port)
{
    // Picks the handler by port type and keeps two refusals apart: STATUS_NOT_SUPPORTED for the
    // four types named below, STATUS_INVALID_PARAMETER for the rest.
    ULONG t = port->PortType;
    if (t == MP_PORT_TYPE_EXTSTA)
        return Sta11EnterForcedPowerSave(port);
    if (is_client_type(t))
        return P2pClient11EnterForcedPowerSave(port);
    // Written out and not expressed through is_ap_type, whose set also holds the Wi-Fi Direct
    // group owner. That type falls through to the last return here.
    if (t == MP_PORT_TYPE_EXTAP || t == MP_PORT_TYPE_P2P_GO || t == MP_PORT_TYPE_AMP || t == MP_PORT_TYPE_P2P_DEVICE)
        return STATUS_NOT_SUPPORTED;
    return STATUS_INVALID_PARAMETER;
}

// Leaving serves every type that entering serves: a client of either kind
// that entered forced power save can leave it.
NDIS_STATUS Port11LeaveForcedPowerSave(MP_PORT *port)
{
    // Mirrors the function above branch by branch. A type given a handler in one of them needs it
    // in the other, or a port could enter the state without a way out.
    ULONG t = port->PortType;
    if (t == MP_PORT_TYPE_EXTSTA)
        return Sta11LeaveForcedPowerSave(port);
    if (is_client_type(t))
        return P2pClient11LeaveForcedPowerSave(port);
    if (t == MP_PORT_TYPE_EXTAP || t == MP_PORT_TYPE_P2P_GO || t == MP_PORT_TYPE_AMP || t == MP_PORT_TYPE_P2P_DEVICE)
        return STATUS_NOT_SUPPORTED;
    return STATUS_INVALID_PARAMETER;
}

// Packs a speed into one number in two units. From 1000 kbps on it is whole Mbps, rounded down:
// 54000 gives 54 and 5500 gives 5. Below that it stays in kbps with the top bit set: 512 gives
// 0x80000200, and 0 gives 0x80000000. A reader must test the top bit before using the value.
ULONG Port11LinkSpeed(ULONG kbps) { return kbps < 1000 ? (kbps | 0x80000000u) : kbps / 1000; }

// Asks the code of the port's type for kbps and converts the answer with Port11LinkSpeed.
ULONG Port11GetTxLinkSpeed(MP_PORT *port)
{
    ULONG t = port->PortType;
    if (t == MP_PORT_TYPE_EXTSTA)
        return Port11LinkSpeed(Sta11GetTxLinkSpeed(port));
    if (is_ap_type(t))
        return Port11LinkSpeed(Ap11GetTxLinkSpeed(port));
    if (is_client_type(t))
        return Port11LinkSpeed(P2pClient11GetTxLinkSpeed(port));
    // Types without a rate of their own give a plain 0, which differs from the 0x80000000 that a
    // known type at 0 kbps gives.
    return 0;
}

// Receive counterpart of Port11GetTxLinkSpeed, with the same choice of handler and the same
// encoding; a port type added to one belongs in the other.
ULONG Port11GetRxLinkSpeed(MP_PORT *port)
{
    ULONG t = port->PortType;
    if (t == MP_PORT_TYPE_EXTSTA)
        return Port11LinkSpeed(Sta11GetRxLinkSpeed(port));
    if (is_ap_type(t))
        return Port11LinkSpeed(Ap11GetRxLinkSpeed(port));
    if (is_client_type(t))
        return Port11LinkSpeed(P2pClient11GetRxLinkSpeed(port));
    return 0;
}

// Sends direct requests to the access-point code for the three AP types and to the Wi-Fi Direct
// method code for the device port.
NDIS_STATUS Port11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: return Ap11DirectOidRequest(port, request);
    case MP_PORT_TYPE_WFD_DEVICE: return P2pWfdMethodRequest(port, request);
    // Other types answer success without reading the request, so its byte counts keep the values
    // they came with.
    default: return NDIS_STATUS_SUCCESS;
    }
}

// The soft AP and the Wi-Fi Direct group owner keep their lists too: the
// OS reads and writes the list of every extensible-AP port.
NDIS_STATUS Port11QueryExcludedMacList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *entries, ULONG *total)
{
    *entries = *total = 0;
    // Both counts were zeroed beforehand, so a caller that prints or copies them after a refusal
    // finds 0 and not stack contents.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: return Sta11QueryExcludedMACAddressList(port, buffer, length, entries, total);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: return Ap11QueryExcludedMacList(port, buffer, length, entries, total);
    case MP_PORT_TYPE_WFD_CLIENT:
        return P2pClient11QueryExcludedMACAddressList(port, static_cast<UCHAR *>(buffer), length, entries, total);
    // Reached by types without a list of their own here, among them MP_PORT_TYPE_P2P_CLIENT: of
    // the two client types just the Wi-Fi Direct one has a case.
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Serves the same five types as the query above, so a list that can be written can also be read
// back. For other types bytesRead is left as the caller set it.
NDIS_STATUS Port11SetExcludedMacList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: return Sta11SetExcludedMACAddressList(port, list, length, bytesRead);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: return Ap11SetExcludedMACAddressList(port, list, length, bytesRead);
    case MP_PORT_TYPE_WFD_CLIENT: return P2pClient11SetExcludedMACAddressList(port, list, bytesRead);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Every station of the vap, associated or not; the walk holds no lock while
// it calls back, so each addition takes the vap's own.
void Port11CollectStationAddresses(MP_PORT *port)
{
    // A port without a vap has no stations and the call does nothing. The lambda captures nothing,
    // so that it converts to the plain function pointer a C-style iterator takes; the vap
    // therefore travels as the callback argument.
    if (ieee80211vap *vap = port->Vap)
        wlan_iterate_all_sta_list(
            vap, [](PVOID arg, ieee80211_node *ni) { Port11AddPeerAddress(static_cast<ieee80211vap *>(arg), ni); },
            vap);
}

// The station and two of the AP types fill in the value. Callers should preset it, because the
// default branch can return success without writing it.
NDIS_STATUS Port11QueryAutoConfig(MP_PORT *port, ULONG *value)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: return Sta11QueryAutoConfigEnabled(port, value);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_P2P_GO: return Ap11QueryAutoConfigEnabled(port, value);
    default:
        // Numbers from 1 to 9 count as known port types and succeed with the value untouched; 0,
        // 10 and above are refused.
        if (port->PortType < 1 || port->PortType > 9)
            return STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    }
}

// ---- Answers built from the vap ----------------------------------------------------------------------
// The DOT11 authentication algorithm of the vap's first authentication mode
// and its key-management set.
ULONG Port11MapAuthAlgorithm(ULONG mode, ULONG keyMgmt)
{
    // Either of the bits 0x02 and 0x20 selects the pre-shared-key variant, for WPA and RSNA alike.
    // Mode 6 with key management 0x02 gives 7, with 0x01 it gives 6; mode 5 gives 4 and 3 for the
    // same sets.
    bool psk = (keyMgmt & 0x22) != 0;
    switch (mode) {
    case 2: return 2;                 // shared key
    case 5: return psk ? 4 : 3;       // WPA-PSK, WPA
    case 6: return psk ? 7 : 6;       // RSNA-PSK, RSNA
    case 7: return 0x80000001;        // vendor
    // Open is also the answer for modes not listed above, so an unexpected mode does not show up
    // as an error.
    default: return 1;                // none, open, 3 and the rest: open
    }
}

// A one-entry algorithm list: entries, total, then the value.
NDIS_STATUS Port11QueryAlgorithmList(ULONG value, PVOID buffer, ULONG size, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    // Four 32-bit words: object header, entries in this answer, total entries, and the one value.
    constexpr ULONG LIST_SIZE = 16;
    *bytesWritten = 0;
    *bytesNeeded = 0;
    auto *words = static_cast<ULONG *>(buffer);
    // Handles the usual two-step query: a first call with a null or short buffer learns the size
    // of 16 from bytesNeeded, and the second brings the room.
    if (!buffer || size < LIST_SIZE) {
        // The counts still tell the caller what a full answer holds.
        if (buffer && size >= 12) {
            // From 12 bytes on the two count words fit, but the value does not: 0 entries are
            // returned out of a total of 1. The header word is left unwritten, and a buffer below
            // 12 bytes is not touched.
            words[1] = 0;
            words[2] = 1;
        }
        *bytesNeeded = LIST_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // With the default type 0x80 this is 0x80 + 0x100 + 0x100000 = 0x00100180. In little-endian
    // memory that is 80 01 10 00: one byte of type, one of revision and a 16-bit size, the layout
    // of an NDIS object header.
    words[0] = NDIS_OBJECT_TYPE_DEFAULT | 1u << 8 | LIST_SIZE << 16; // header: type, revision 1, size
    words[1] = 1;
    words[2] = 1;
    // The value is passed through unchecked, so the same function serves authentication and cipher
    // lists alike.
    words[3] = value;
    *bytesWritten = LIST_SIZE;
    return NDIS_STATUS_SUCCESS;
}
