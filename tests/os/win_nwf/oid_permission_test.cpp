// The OID permission check per operation mode (port type), port state and
// request type, and the coverage of its table.
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/port_main.h"
#include "support/platform_fixture.h"

namespace {

// Checks the permission test an OID request must pass before a handler runs, using ports and
// requests built on the stack with no adapter behind them. One test crosses port type, port state
// and request type and compares the exact status from Port11ValidateOidRequest. The next holds
// mode and state at permitted values and varies only the buffer length around a row's minimum. The
// last walks the list from MpGetSupportedOidList and looks each published OID up with
// Port11FindOidPermission, since the validator lets an OID without a row through.
struct permission_case {
    const char *what;
    ULONG type; // port type; its operation mode decides
    ULONG state;
    NDIS_REQUEST_TYPE request;
    NDIS_OID oid;
    // Goes into the input length for a method request and into the information buffer length for
    // the others. Rows about mode or state use a length that is long enough, so that a short
    // buffer cannot decide the result.
    ULONG length;
    NDIS_STATUS expected;
};

TEST(OidPermission, MatrixByModeStateAndRequest)
{
    const NDIS_REQUEST_TYPE Q = NdisRequestQueryInformation, S = NdisRequestSetInformation, M = NdisRequestMethod;
    const ULONG INIT = MP_PORT_INIT_STATE, OP = MP_PORT_OP_STATE;
    const ULONG STA = MP_PORT_TYPE_EXTSTA, AP = MP_PORT_TYPE_EXTAP, WFD = MP_PORT_TYPE_WFD_DEVICE,
                CLIENT = MP_PORT_TYPE_WFD_CLIENT, GO = MP_PORT_TYPE_WFD_GO;
    // The same status answers a wrong state, a wrong mode and a wrong request direction, so a
    // refused row proves the refusal but not which rule caused it.
    const NDIS_STATUS OK = NDIS_STATUS_SUCCESS, STATE = STATUS_INVALID_DEVICE_STATE;
    // Related rows mostly differ in one input, which ties a changed result to that input. The
    // 48-byte SSID list set on a station passes in INIT and is refused in OP, while the 11-byte
    // state notification does the reverse.
    const permission_case cases[] = {
        {"a general query in any mode", AP, OP, Q, OID_GEN_SUPPORTED_LIST, 0, OK},
        {"a statistics query is a query", STA, INIT, NdisRequestQueryStatistics, OID_GEN_STATISTICS, 0, OK},
        {"an INIT-only set in INIT", STA, INIT, S, OID_DOT11_DESIRED_SSID_LIST, 48, OK},
        {"an INIT-only set in OP", STA, OP, S, OID_DOT11_DESIRED_SSID_LIST, 48, STATE},
        {"an OP-only set in INIT", STA, INIT, S, OID_DOT11_PORT_STATE_NOTIFICATION, 11, STATE},
        {"an OP-only set in OP", STA, OP, S, OID_DOT11_PORT_STATE_NOTIFICATION, 11, OK},
        {"a set in either state", STA, OP, S, OID_DOT11_CIPHER_DEFAULT_KEY, 24, OK},
        {"a set-only OID queried", STA, INIT, Q, OID_DOT11_SCAN_REQUEST, 64, STATE},
        {"a query-only OID set", STA, INIT, S, OID_DOT11_MPDU_MAX_LENGTH, 4, STATE},
        {"a station OID on a client", CLIENT, INIT, S, OID_DOT11_DESIRED_SSID_LIST, 48, OK},
        {"an AP OID on a station", STA, INIT, S, OID_DOT11_START_AP_REQUEST, 64, STATE},
        {"an AP OID on the soft AP", AP, INIT, S, OID_DOT11_START_AP_REQUEST, 64, OK},
        {"an AP OID on a group owner", GO, INIT, Q, OID_DOT11_ENUM_PEER_INFO, 64, OK},
        {"a device OID on the device", WFD, INIT, S, OID_DOT11_WFD_DISCOVER_REQUEST, 64, OK},
        {"a device OID on a station", STA, INIT, S, OID_DOT11_WFD_DISCOVER_REQUEST, 64, STATE},
        {"a role OID on a group owner", GO, INIT, S, OID_DOT11_WFD_START_GO_REQUEST, 64, OK},
        {"a role OID on the device", WFD, INIT, S, OID_DOT11_WFD_START_GO_REQUEST, 64, STATE},
        {"a method in the list", STA, OP, M, OID_DOT11_ENUM_BSS_LIST, 64, OK},
        {"MAC creation is a method too", STA, INIT, M, OID_DOT11_CREATE_MAC, 64, OK},
        {"a method outside the list", STA, INIT, M, OID_DOT11_CURRENT_OPERATION_MODE, 8, NDIS_STATUS_INVALID_OID},
        {"a method OID queried", STA, INIT, Q, OID_DOT11_ENUM_BSS_LIST, 64, STATE},
        {"an unknown request type", STA, INIT, static_cast<NDIS_REQUEST_TYPE>(7), OID_GEN_SUPPORTED_LIST, 0,
         STATUS_NOT_SUPPORTED},
        {"an OID without a row", STA, INIT, Q, 0x12345678, 0, OK},
        // Connect and disconnect only where a handler knows the port object.
        {"a connect on a station", STA, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, OK},
        {"a connect on a P2P client", MP_PORT_TYPE_P2P_CLIENT, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, OK},
        {"a connect on a client", CLIENT, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, OK},
        {"a connect on the soft AP", AP, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, STATE},
        {"a connect on a group owner", GO, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, STATE},
        {"a connect on the device", WFD, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, STATE},
        {"a connect on the AMP port", MP_PORT_TYPE_AMP, INIT, S, OID_DOT11_CONNECT_REQUEST, 0, STATE},
        {"a disconnect on the soft AP", AP, OP, S, OID_DOT11_DISCONNECT_REQUEST, 0, STATE},
        {"a disconnect on the P2P device", MP_PORT_TYPE_P2P_DEVICE, OP, S, OID_DOT11_DISCONNECT_REQUEST, 0, STATE},
        {"a group join on a client", CLIENT, INIT, S, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, 0, OK},
        {"a group join on a group owner", GO, INIT, S, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, 0, STATE},
        {"a group leave on a group owner", GO, OP, S, OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, 0, STATE},
        {"a group start on a client", CLIENT, INIT, S, OID_DOT11_WFD_START_GO_REQUEST, 0, STATE},
        {"wake patterns on the soft AP", AP, INIT, S, OID_PM_ADD_WOL_PATTERN, 196, STATE},
        {"wake pattern list of the soft AP", AP, INIT, Q, OID_PM_WOL_PATTERN_LIST, 0, STATE},
        {"wake patterns on a station", STA, OP, S, OID_PM_REMOVE_WOL_PATTERN, 4, OK},
    };
    for (const permission_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh zeroed port for each case, so nothing carries over from the row before.
        MP_PORT port{};
        port.PortType = c.type;
        // The mode is derived from the type, so the two fields agree as the table's type column
        // assumes.
        port.OpMode = Port11OpModeOfType(c.type);
        port.PortState = c.state;
        NDIS_OID_REQUEST r{};
        r.RequestType = c.request;
        // DATA is a union whose query, set and method members all begin with the Oid, so this one
        // write serves every request type.
        r.DATA.QUERY_INFORMATION.Oid = c.oid;
        if (c.request == M)
            r.DATA.METHOD_INFORMATION.InputBufferLength = c.length;
        else
            r.DATA.QUERY_INFORMATION.InformationBufferLength = c.length;
        EXPECT_EQ(Port11ValidateOidRequest(&port, &r), c.expected);
    }
    // The network monitor may query and set the MIB, not run a station.
    MP_PORT monitor{};
    // Only the mode is set here and PortType stays zero, so the result has to follow from OpMode.
    monitor.OpMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
    monitor.PortState = INIT;
    NDIS_OID_REQUEST r{};
    r.RequestType = S;
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_DESIRED_SSID_LIST;
    // 48 is the length the station rows pass with, so the refusal comes from the mode and not from
    // a short buffer.
    r.DATA.SET_INFORMATION.InformationBufferLength = 48;
    EXPECT_EQ(Port11ValidateOidRequest(&monitor, &r), STATE);
    // The request is reused: its type is still a set, and only the OID and length change.
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_CURRENT_CHANNEL;
    r.DATA.SET_INFORMATION.InformationBufferLength = 4;
    EXPECT_EQ(Port11ValidateOidRequest(&monitor, &r), OK);
}

// A row's minimum: one byte short gives BUFFER_OVERFLOW and the minimum; a
// port-state notification must hold its 11 bytes before its handler reads
// the flag at offset 10.
TEST(OidPermission, MinimumLengths)
{
    struct {
        NDIS_OID oid;
        // The state in which the set is permitted. The notification is OP-only, so testing it in
        // INIT would give the state error and never show the length check.
        ULONG state;
        ULONG minimum;
    } rows[] = {
        {OID_DOT11_PORT_STATE_NOTIFICATION, MP_PORT_OP_STATE, 11},
        {OID_DOT11_CIPHER_DEFAULT_KEY, MP_PORT_INIT_STATE, 24},
        {OID_DOT11_CIPHER_KEY_MAPPING_KEY, MP_PORT_INIT_STATE, 16},
        {OID_DOT11_DESIRED_SSID_LIST, MP_PORT_INIT_STATE, 48},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.oid);
        MP_PORT port{};
        port.OpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
        port.PortState = row.state;
        NDIS_OID_REQUEST r{};
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = row.oid;
        // For the notification this is 10 bytes, offsets 0 to 9, which just leaves out the flag.
        r.DATA.SET_INFORMATION.InformationBufferLength = row.minimum - 1;
        EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_BUFFER_OVERFLOW);
        // The request began zeroed, so a matching value here was written by the check itself.
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, row.minimum);
        r.DATA.SET_INFORMATION.InformationBufferLength = row.minimum;
        // InformationBuffer is still null, so the check has to decide by the stated length without
        // reading the data.
        EXPECT_EQ(Port11ValidateOidRequest(&port, &r), NDIS_STATUS_SUCCESS);
    }
}

// Every published OID the adapter reports as supported has a row, so none
// reaches a handler unchecked; the private OIDs of its own tools pass
// without one, and the station attributes are routed before any port.
TEST(OidPermission, EverySupportedOidHasARow)
{
    ULONG count = 0;
    const ULONG *list = MpGetSupportedOidList(&count);
    // An empty or truncated list would let the loop below pass without testing much.
    EXPECT_GT(count, 150u);
    for (ULONG i = 0; i < count; ++i) {
        // The wake status OID is exempt as well as the private range and the station attributes.
        if (list[i] < 0xFF000000u && list[i] != MP_OID_WOW_STATUS && list[i] != MP_OID_STATION_ATTRIBUTES) {
            // A missing row would otherwise go unnoticed, because the validator answers success
            // for it, as the matrix shows with 0x12345678. The OID is printed in hex because the
            // loop sets no trace.
            EXPECT_NE(Port11FindOidPermission(list[i]), nullptr) << std::hex << list[i];
        }
    }
}

} // namespace
