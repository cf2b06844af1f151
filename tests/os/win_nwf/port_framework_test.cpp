// The port framework on an adapter without a device: the internal OID
// queue across a type change, the other ports by kind, the scan requester,
// power level and network list by port type.
#include <cstring>
#include <vector>
#include "bare_adapter_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/port_main.h"

namespace {

constexpr ULONG INTERNAL_TAG = POOL_TAG("WynM");

class PortFrameworkTest : public BareAdapterTest {
protected:
    // An internal request made on the port, appended to its queue; its
    // buffer lives as long as the test.
    MP_PORT_OID_REQUEST *queue(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer)
    {
        buffers_.push_back(std::move(buffer));
        auto *q = static_cast<MP_PORT_OID_REQUEST *>(qfw_os_mem_alloc_tracked(
            &handle_, sizeof(MP_PORT_OID_REQUEST), INTERNAL_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
        std::memset(static_cast<void *>(q), 0, sizeof *q);
        std::memcpy(q->Request.SourceReserved, &INTERNAL_TAG, 4);
        std::memcpy(q->Request.SourceReserved + sizeof(PVOID), &INTERNAL_TAG, 4);
        q->Request.RequestType = type;
        q->Request.PortNumber = port->PortNumber;
        q->Owner = port;
        auto &b = buffers_.back();
        if (type == NdisRequestSetInformation) {
            q->Request.DATA.SET_INFORMATION.Oid = oid;
            q->Request.DATA.SET_INFORMATION.InformationBuffer = b.data();
            q->Request.DATA.SET_INFORMATION.InformationBufferLength = static_cast<ULONG>(b.size());
        } else {
            q->Request.DATA.QUERY_INFORMATION.Oid = oid;
            q->Request.DATA.QUERY_INFORMATION.InformationBuffer = b.data();
            q->Request.DATA.QUERY_INFORMATION.InformationBufferLength = static_cast<ULONG>(b.size());
        }
        append_request(port, q);
        return q;
    }

    static ULONG word(const std::vector<UCHAR> &b, size_t at)
    {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    std::vector<std::vector<UCHAR>> buffers_;
};

// A queued operation-mode change replaces the port while the walk runs:
// the walk goes on with the port that took over the queue, never with the
// freed one.
TEST_F(PortFrameworkTest, QueueWalkFollowsTheReplacedPort)
{
    buffers_.reserve(4);
    MP_PORT *sta = add_port(MP_PORT_TYPE_EXTSTA, 0);
    queue(sta, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, {0, 0, 0, 0, 8, 0, 0, 0});
    queue(sta, NdisRequestQueryInformation, OID_DOT11_CURRENT_OPERATION_MODE, std::vector<UCHAR>(8, 0xEE));
    EXPECT_EQ(MpRunNextPortOidRequest(sta, NDIS_STATUS_SUCCESS), NDIS_STATUS_SUCCESS);
    MP_PORT *ap = adapter->PortList[0];
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->PortType, MP_PORT_TYPE_EXTAP);
    EXPECT_EQ(ap->OidQueue, nullptr);
    // The query after the change ran on the new port.
    EXPECT_EQ(word(buffers_[1], 4), DOT11_OPERATION_MODE_EXTENSIBLE_AP);
}

TEST_F(PortFrameworkTest, OtherPortsAreCountedByKindAndState)
{
    struct other {
        ULONG type, state, bss;
    };
    struct scenario {
        std::vector<other> ports;
        // infrastructure, ad hoc, soft AP, clients, group owners, AMP, others
        ULONG counts[7];
    };
    const ULONG OP = MP_PORT_OP_STATE, INIT = MP_PORT_INIT_STATE;
    const scenario scenarios[] = {
        {{{MP_PORT_TYPE_EXTSTA, OP, STA_BSS_TYPE_INFRASTRUCTURE},
          {MP_PORT_TYPE_EXTSTA, INIT, STA_BSS_TYPE_INFRASTRUCTURE}, // not running
          {MP_PORT_TYPE_EXTSTA, INIT, STA_BSS_TYPE_INDEPENDENT},    // ad hoc counts in any state
          {MP_PORT_TYPE_EXTAP, OP, 0}},
         {1, 1, 1, 0, 0, 0, 0}},
        {{{MP_PORT_TYPE_EXTAP, INIT, 0},
          {MP_PORT_TYPE_P2P_CLIENT, OP, 0},
          {MP_PORT_TYPE_WFD_CLIENT, OP, 0},
          {MP_PORT_TYPE_WFD_GO, OP, 0}},
         {0, 0, 0, 2, 1, 0, 0}},
        {{{MP_PORT_TYPE_AMP, OP, 0},
          {MP_PORT_TYPE_WFD_DEVICE, OP, 0},
          {MP_PORT_TYPE_WFD_DEVICE, INIT, 0}, // not running
          {MP_PORT_TYPE_P2P_GO, OP, 0}},
         {0, 0, 0, 0, 1, 1, 1}},
    };
    // The counting port itself is never counted.
    MP_PORT *self = add_port(MP_PORT_TYPE_EXTSTA, 0);
    self->PortState = OP;
    reinterpret_cast<MP_STA_PORT *>(self)->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    int n = 0;
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(n++);
        NDIS_PORT_NUMBER number = 1;
        for (const other &o : sc.ports) {
            MP_PORT *p = add_port(o.type, number++);
            p->PortState = o.state;
            if (o.type == MP_PORT_TYPE_EXTSTA)
                reinterpret_cast<MP_STA_PORT *>(p)->Settings.desiredBssType = o.bss;
        }
        ULONG c[7];
        std::memset(c, 0xFF, sizeof c);
        Port11CountActivePorts(self, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(c[i], sc.counts[i]) << "count " << i;
        // Any out pointer may be left out.
        ULONG clients = 99;
        Port11CountActivePorts(self, nullptr, nullptr, nullptr, &clients, nullptr, nullptr, nullptr);
        EXPECT_EQ(clients, sc.counts[3]);
        for (ULONG i = 1; i < MP_MAX_NUMBER_OF_PORT; ++i) {
            Port11FreePort(adapter->PortList[i]);
            adapter->PortList[i] = nullptr;
        }
        adapter->NumberOfPorts = 1;
    }
    // Without a connected infrastructure station there is no channel.
    ULONG channel = 77;
    EXPECT_FALSE(Port11GetConnectedChannel(self, &channel));
    EXPECT_EQ(channel, 77u);
}

TEST_F(PortFrameworkTest, ScanRequesterByPortType)
{
    struct row {
        ULONG type;
        NDIS_STATUS status;
        bool slot;
    };
    const row rows[] = {
        {MP_PORT_TYPE_EXTSTA, NDIS_STATUS_SUCCESS, true},       {MP_PORT_TYPE_EXTAP, NDIS_STATUS_SUCCESS, true},
        {MP_PORT_TYPE_WFD_DEVICE, NDIS_STATUS_INVALID_PORT, false}, {MP_PORT_TYPE_WFD_CLIENT, NDIS_STATUS_SUCCESS, true},
        {MP_PORT_TYPE_WFD_GO, NDIS_STATUS_SUCCESS, true},        {MP_PORT_TYPE_AMP, NDIS_STATUS_INVALID_PORT, true},
        {MP_PORT_TYPE_P2P_CLIENT, NDIS_STATUS_SUCCESS, true},    {MP_PORT_TYPE_P2P_GO, NDIS_STATUS_SUCCESS, true},
    };
    // The private P2P device port needs a device with P2P; its row is with
    // that port's tests.
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        MP_PORT *p = add_port(r.type, 0);
        p->ScanRequestorId = static_cast<USHORT>(0x40 + r.type);
        USHORT requester = 0xFFFF;
        USHORT *slot = nullptr;
        EXPECT_EQ(Port11GetScanRequester(p, &requester, &slot, 0), r.status);
        EXPECT_EQ(slot, r.slot ? &p->ScanId : nullptr);
        EXPECT_EQ(requester, r.slot ? 0x40 + r.type : 0u);
        // The Wi-Fi Direct device and the AMP never fill scan parameters.
        if (r.status != NDIS_STATUS_SUCCESS) {
            MP_SCAN_PARAMS params{};
            EXPECT_EQ(Port11FillScanParams(p, &params, nullptr, 0, 1, 1, nullptr, 0), NDIS_STATUS_INVALID_PORT);
            EXPECT_EQ(params.ChannelList, nullptr);
        }
        Port11FreePort(p);
        adapter->PortList[--adapter->NumberOfPorts] = nullptr;
    }
}

// A direct request goes to the soft AP and the Wi-Fi Direct device; until
// they answer one it is not done, and says so. The other types have
// nothing to do and succeed.
TEST_F(PortFrameworkTest, DirectRequestsByPortType)
{
    const NDIS_STATUS OK = NDIS_STATUS_SUCCESS, NO = NDIS_STATUS_NOT_SUPPORTED;
    const NDIS_STATUS byType[10] = {0, OK, NO, NO, OK, NO, OK, OK, OK, NO};
    for (ULONG type = 1; type <= 9; ++type) {
        // The private P2P device port needs a device with P2P; its row is
        // with that port's tests.
        if (type == MP_PORT_TYPE_P2P_DEVICE)
            continue;
        SCOPED_TRACE(type);
        add_port(type, 3);
        NDIS_OID_REQUEST r{};
        r.RequestType = NdisRequestSetInformation;
        r.PortNumber = 3;
        r.DATA.SET_INFORMATION.Oid = OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE;
        EXPECT_EQ(MPDirectOidRequest(adapter, &r), byType[type]);
        Port11FreePort(adapter->PortList[0]);
        adapter->PortList[--adapter->NumberOfPorts] = nullptr;
    }
}

TEST_F(PortFrameworkTest, PowerLevelAndNetworkListByPortType)
{
    MP_PORT *sta = add_port(MP_PORT_TYPE_EXTSTA, 0);
    MP_PORT *client = add_port(MP_PORT_TYPE_P2P_CLIENT, 1);
    MP_PORT *ap = add_port(MP_PORT_TYPE_EXTAP, 2);
    EXPECT_EQ(Port11SetPowerLevel(sta, 24), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<MP_STA_PORT *>(sta)->Settings.powerSavingLevel, 24u);
    EXPECT_EQ(Port11SetPowerLevel(client, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Port11SetPowerLevel(ap, 24), NDIS_STATUS_SUCCESS);

    UCHAR list[80] = {};
    EXPECT_EQ(Port11StationListRequest(sta, list), NDIS_STATUS_SUCCESS);
    for (MP_PORT *p : {client, ap})
        EXPECT_EQ(Port11StationListRequest(p, list), NDIS_STATUS_DOT11_POWER_STATE_INVALID);
}

} // namespace
