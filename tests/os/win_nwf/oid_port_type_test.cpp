// Every OID of the permission table, queried and set, on a port of every
// type in both port states: what the check lets through reaches handlers
// that know the port object they are given. A station handler given another
// port type would read or write past that port's end, which AddressSanitizer
// reports here.
#include <cstring>
#include <string>
#include "oid_fixture.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"

namespace oid_port_type {
namespace {

using bytes = std::vector<UCHAR>;

// Requests that change the whole adapter rather than the port they name: a
// power change, the radio, MAC deletion and the private regulatory rows.
bool adapter_wide(NDIS_OID oid)
{
    switch (oid) {
    case OID_PNP_SET_POWER:
    case OID_DOT11_NIC_POWER_STATE:
    case OID_DOT11_DELETE_MAC:
    case 0xFF00001C:
    case 0xFF000022:
    case 0xFF500003:
    case 0xFF000023:
    case 0xFF00002F: return true;
    default: return false;
    }
}

// A buffer whose object header passes every handler's header check, so a
// request goes as far into its handler as it can.
bytes plausible(ULONG length)
{
    bytes b(length, 0);
    if (length >= 4) {
        b[0] = NDIS_OBJECT_TYPE_DEFAULT;
        b[1] = 1;
        b[2] = UCHAR(length);
        b[3] = UCHAR(length >> 8);
    }
    return b;
}

const char *type_name(ULONG type)
{
    static const char *names[] = {"?", "station", "soft AP", "WFD device", "WFD client", "WFD group owner",
                                  "AMP", "P2P device", "P2P client", "P2P group owner"};
    return type < 10 ? names[type] : "?";
}

class OidPortTypeTest : public OidAdapterTest {
protected:
    MP_PORT *make_port(ULONG type)
    {
        MP_PORT *port = nullptr;
        const ULONG mac[2] = {0x56341202, 0x0100 | type};
        EXPECT_EQ(Port11AllocatePort(adapter, type, mac, &port), NDIS_STATUS_SUCCESS);
        return port;
    }

    // The request through the permission check and, when it passes, the
    // handler; the handler's status, or the check's.
    static NDIS_STATUS issue(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, bytes &buffer)
    {
        NDIS_OID_REQUEST r{};
        r.RequestType = type;
        r.DATA.QUERY_INFORMATION.Oid = oid;
        r.DATA.QUERY_INFORMATION.InformationBuffer = buffer.data();
        r.DATA.QUERY_INFORMATION.InformationBufferLength = ULONG(buffer.size());
        NDIS_STATUS s = Port11ValidateOidRequest(port, &r);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
        ULONG done = 0, needed = 0;
        if (type == NdisRequestQueryInformation)
            return MpQueryInformation(port, oid, buffer.data(), ULONG(buffer.size()), &done, &needed);
        return MpSetInformation(port, oid, buffer.data(), ULONG(buffer.size()), &done, &needed);
    }
};

TEST_F(OidPortTypeTest, EveryRowOnEveryPortTypeReachesOnlyAHandlerOfThatType)
{
    ULONG rows = 0;
    const MP_OID_PERMISSION *table = Port11OidPermissionRows(&rows);
    ASSERT_GT(rows, 150u);
    const ULONG types[] = {MP_PORT_TYPE_EXTSTA,    MP_PORT_TYPE_EXTAP,      MP_PORT_TYPE_WFD_DEVICE,
                           MP_PORT_TYPE_WFD_CLIENT, MP_PORT_TYPE_WFD_GO,     MP_PORT_TYPE_AMP,
                           MP_PORT_TYPE_P2P_DEVICE, MP_PORT_TYPE_P2P_CLIENT, MP_PORT_TYPE_P2P_GO};
    for (ULONG type : types) {
        SCOPED_TRACE(type_name(type));
        MP_PORT *port = make_port(type);
        ASSERT_NE(port, nullptr);
        for (ULONG state : {ULONG(MP_PORT_INIT_STATE), ULONG(MP_PORT_OP_STATE)}) {
            for (ULONG i = 0; i < rows; ++i) {
                const NDIS_OID oid = table[i].Oid;
                if (adapter_wide(oid))
                    continue;
                for (NDIS_REQUEST_TYPE request : {NdisRequestQueryInformation, NdisRequestSetInformation}) {
                    SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << oid << (state == MP_PORT_OP_STATE ? " OP" : " INIT")
                                                    << (request == NdisRequestSetInformation ? " set" : " query"));
                    port->PortState = state;
                    bytes buffer = plausible(table[i].MinLength > 512 ? table[i].MinLength : 512);
                    (void)issue(port, request, oid, buffer);
                }
            }
        }
        Port11FreePort(port);
    }
}

// The station's own sets on the other port types: refused by the station
// handler itself, nothing written into a port object that has no station
// part.
TEST_F(OidPortTypeTest, StationSetsOnOtherPortTypesAreRefused)
{
    struct row {
        const char *what;
        NDIS_OID oid;
        ULONG state;
    } rows[] = {
        {"IBSS parameters", OID_DOT11_IBSS_PARAMS, MP_PORT_INIT_STATE},
        {"association parameters", OID_DOT11_ASSOCIATION_PARAMS, MP_PORT_INIT_STATE},
        {"PMKID list", OID_DOT11_PMKID_LIST, MP_PORT_INIT_STATE},
    };
    for (ULONG type : {ULONG(MP_PORT_TYPE_EXTAP), ULONG(MP_PORT_TYPE_WFD_DEVICE), ULONG(MP_PORT_TYPE_WFD_GO),
                       ULONG(MP_PORT_TYPE_AMP), ULONG(MP_PORT_TYPE_P2P_DEVICE), ULONG(MP_PORT_TYPE_P2P_GO)}) {
        SCOPED_TRACE(type_name(type));
        MP_PORT *port = make_port(type);
        ASSERT_NE(port, nullptr);
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            port->PortState = r.state;
            bytes buffer = plausible(64);
            if (r.oid == OID_DOT11_PMKID_LIST) {
                buffer[4] = buffer[8] = 1; // one entry, inside the buffer
            }
            EXPECT_EQ(issue(port, NdisRequestSetInformation, r.oid, buffer), STATUS_INVALID_PARAMETER);
        }
        Port11FreePort(port);
    }
}

// Connect and disconnect reach a handler only on the ports that have a
// connection of their own; another port is refused and left as it was.
TEST_F(OidPortTypeTest, ConnectAndDisconnectOnPortsWithoutAConnection)
{
    for (ULONG type : {ULONG(MP_PORT_TYPE_EXTAP), ULONG(MP_PORT_TYPE_WFD_DEVICE), ULONG(MP_PORT_TYPE_WFD_GO),
                       ULONG(MP_PORT_TYPE_AMP), ULONG(MP_PORT_TYPE_P2P_DEVICE), ULONG(MP_PORT_TYPE_P2P_GO)}) {
        SCOPED_TRACE(type_name(type));
        MP_PORT *port = make_port(type);
        ASSERT_NE(port, nullptr);
        ULONG read = 9, needed = 9;
        port->PortState = MP_PORT_INIT_STATE;
        EXPECT_EQ(MpConnectRequest(port, nullptr, 0, &read, &needed), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(port->PortState, ULONG(MP_PORT_INIT_STATE));
        port->PortState = MP_PORT_OP_STATE;
        const ULONG flags = port->PortFlags;
        EXPECT_EQ(MpDisconnectRequest(port, nullptr, 0, &read, &needed), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(port->PortState, ULONG(MP_PORT_OP_STATE));
        EXPECT_EQ(port->PortFlags, flags) << "the refused port was paused";
        Port11FreePort(port);
    }
}

// The port framework's excluded-list dispatcher gives each type its own
// list; a type without one is refused, not answered with an empty list.
TEST_F(OidPortTypeTest, ExcludedListByPortType)
{
    // Two addresses stored through each type's own setter, where it has one
    // that needs no vap.
    bytes list(12 + 12, 0);
    list[0] = NDIS_OBJECT_TYPE_DEFAULT;
    list[1] = 1;
    list[2] = 20;
    list[4] = list[8] = 2;
    for (int i = 0; i < 12; ++i)
        list[12 + i] = UCHAR(i == 0 || i == 6 ? 0x02 : 0x40 + i);
    struct row {
        ULONG type;
        bool stored; // the list was set first
        NDIS_STATUS status;
        ULONG entries;
    };
    const row rows[] = {
        {MP_PORT_TYPE_EXTSTA, true, NDIS_STATUS_SUCCESS, 2},
        {MP_PORT_TYPE_EXTAP, true, NDIS_STATUS_SUCCESS, 2},
        {MP_PORT_TYPE_WFD_GO, true, NDIS_STATUS_SUCCESS, 2},
        {MP_PORT_TYPE_P2P_GO, true, NDIS_STATUS_SUCCESS, 2},
        // A client's list lives in its vap, which this port has not made.
        {MP_PORT_TYPE_WFD_CLIENT, false, STATUS_INVALID_PARAMETER, 0},
        {MP_PORT_TYPE_WFD_DEVICE, false, STATUS_INVALID_PARAMETER, 0},
        {MP_PORT_TYPE_AMP, false, STATUS_INVALID_PARAMETER, 0},
        {MP_PORT_TYPE_P2P_DEVICE, false, STATUS_INVALID_PARAMETER, 0},
        {MP_PORT_TYPE_P2P_CLIENT, false, STATUS_INVALID_PARAMETER, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(type_name(r.type));
        MP_PORT *port = r.type == MP_PORT_TYPE_EXTSTA ? port0 : make_port(r.type);
        ASSERT_NE(port, nullptr);
        if (r.stored) {
            ULONG read = 0;
            ASSERT_EQ(Port11SetExcludedMacList(port, list.data(), ULONG(list.size()), &read), NDIS_STATUS_SUCCESS);
        }
        UCHAR out[24] = {};
        ULONG entries = 9, total = 9;
        EXPECT_EQ(Port11QueryExcludedMacList(port, out, sizeof out, &entries, &total), r.status);
        EXPECT_EQ(entries, r.entries);
        EXPECT_EQ(total, r.entries);
        EXPECT_EQ(std::memcmp(out, list.data() + 12, 6 * r.entries), 0);
        // Room for one of two: the total, no entries.
        if (r.entries) {
            EXPECT_EQ(Port11QueryExcludedMacList(port, out, 6, &entries, &total), NDIS_STATUS_BUFFER_OVERFLOW);
            EXPECT_EQ(entries, 0u);
            EXPECT_EQ(total, 2u);
        }
        if (port != port0)
            Port11FreePort(port);
    }
}

} // namespace
} // namespace oid_port_type
