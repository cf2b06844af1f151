// The private P2P device port and the private requests of a user-mode P2P
// service: creating and deleting the port within the adapter's limits, the
// gates on the requests, who may send raw frames, the EAPOL length, a listen
// with its indications and management frames with their completions.
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/ieee80211_app_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "platform/control_io.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "os/win_nwf/extap/Ap_main.h"
#include <utility>
#include <atomic>
#include <thread>
#include "tests/os/win_nwf/p2p/wfd_fixture.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "platform/nwifi_session.h"
#include "tools/wyn-sim/oid_adapter.h"
#include "sim/sim_p2p_client.h"

namespace {
constexpr ULONG kLongHeader = 24;

// The thread's OID caller for one test, back to a plain user after it.
struct caller_scope {
    explicit caller_scope(plat_caller who) { plat_set_oid_caller(who); }
    ~caller_scope() { plat_set_oid_caller(PLAT_CALLER_USER); }
};

class P2pDeviceTest : public WfdRoadTest {
protected:
    MP_PORT *station() const { return s.adapter->PortList[0]; }

    // One private request through the NIC-specific extension, long form.
    wfd_result priv(MP_PORT *port, ULONG kind, NDIS_OID oid, const wfd_bytes &data, wfd_bytes *out = nullptr)
    {
        wfd_bytes b(kLongHeader, 0);
        wfd_put32(b, 0, kind);
        wfd_put32(b, 4, oid);
        b.insert(b.end(), data.begin(), data.end());
        ULONG written = 0xDEAD, read = 0xDEAD, needed = 0xDEAD;
        NDIS_STATUS st = MpNicSpecificExtensionRequest(port, b.data(), ULONG(b.size()), ULONG(b.size()), &written,
                                                       &read, &needed);
        if (out)
            out->assign(b.begin() + kLongHeader, b.end());
        return {st, kind == MP_INNER_QUERY ? written : read, needed};
    }
    wfd_result enable(MP_PORT *port, ULONG on)
    {
        wfd_bytes v;
        wfd_put32(v, 0, on);
        return priv(port, MP_INNER_SET, P2P_OID_ENABLE_DEVICE, v);
    }

    // The private indications since the mark: {indicated port, signature
    // type, code, payload}.
    struct custom {
        NDIS_PORT_NUMBER port;
        UCHAR type;
        ULONG code;
        wfd_bytes payload;
    };
    std::vector<custom> customs() const
    {
        std::vector<custom> out;
        for (auto &e : plat_ndis_events_from(mark)) {
            if (e.kind != PLAT_EV_STATUS || ULONG(e.status) != 0x40010012u || e.buffer.size() < 16)
                continue;
            if (e.buffer[4] != 0x02 || e.buffer[5] != 0x5A || e.buffer[6] != 0x11)
                continue;
            custom c{e.port, e.buffer[7], wfd_get32(e.buffer, 8), {}};
            EXPECT_EQ(wfd_get32(e.buffer, 0), e.buffer.size() - 4);
            EXPECT_EQ(wfd_get32(e.buffer, 12), e.buffer.size() - 16);
            c.payload.assign(e.buffer.begin() + 16, e.buffer.end());
            out.push_back(c);
        }
        return out;
    }
    size_t count_code(ULONG code) const
    {
        size_t n = 0;
        for (auto &c : customs())
            n += c.code == code;
        return n;
    }
    bool wait_code(ULONG code, size_t n = 1)
    {
        return wait_for([&] { return count_code(code) >= n; });
    }
    // The station port made a P2P client with the given glue flag, as the
    // service makes it: the flags, then the station's mode; null when it
    // did not become one.
    MP_PORT *private_client(ULONG glue)
    {
        EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {UCHAR(glue), 0, 0, 0}).status,
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_P2P_MODE, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        MP_PORT *client = change_mode(station(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
        if (!client || client->PortType != MP_PORT_TYPE_P2P_CLIENT || client->P2pGlueOn != glue) {
            ADD_FAILURE() << "the station did not become a P2P client with glue flag " << glue;
            return nullptr;
        }
        return client;
    }
    // A listen on the social channel; the device's vap is up while it lasts.
    void listen(ULONG dwell)
    {
        wfd_bytes req;
        wfd_put32(req, 0, kSocial6);
        wfd_put32(req, 4, 0x77);
        wfd_put32(req, 8, dwell);
        wfd_put32(req, 12, 1);
        ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_START_DISCOVERY, req).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_code(P2P_STATUS_CHAN_START)) << "the listen did not start";
    }
};

TEST_F(P2pDeviceTest, CreateAndDeleteWithinThePortLimit)
{
    const ULONG before = s.adapter->NumberOfPorts;
    ASSERT_EQ(before, 2u) << "the default port and the Wi-Fi Direct device port";
    EXPECT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->PortType, ULONG{MP_PORT_TYPE_P2P_DEVICE});
    EXPECT_EQ(x->PortNumber, P2P_DEVICE_PORT_NUMBER);
    EXPECT_NE(x->Vap, nullptr);
    EXPECT_EQ(s.adapter->NumberOfPorts, before + 1);
    // It scans for itself: its own requester id and scan id slot.
    x->ScanRequestorId = 0x47;
    USHORT requester = 0xFFFF;
    USHORT *slot = nullptr;
    EXPECT_EQ(Port11GetScanRequester(x, &requester, &slot, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(requester, 0x47u);
    EXPECT_EQ(slot, &x->ScanId);
    // A direct request has nothing to do on it and succeeds.
    NDIS_OID_REQUEST direct{};
    direct.RequestType = NdisRequestSetInformation;
    direct.PortNumber = x->PortNumber;
    direct.DATA.SET_INFORMATION.Oid = OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE;
    EXPECT_EQ(Port11DirectOidRequest(x, &direct), NDIS_STATUS_SUCCESS);
    // A second one through the same port is refused and adds nothing.
    EXPECT_EQ(enable(station(), 1).status, P2P_STATUS_DEVICE_PORT_EXISTS);
    EXPECT_EQ(s.adapter->NumberOfPorts, before + 1);

    // On an adapter with five ports already, refused before anything is
    // touched (the two extra slots stand for ports of other kinds).
    MP_PORT *saved[2] = {s.adapter->PortList[3], s.adapter->PortList[4]};
    s.adapter->PortList[3] = s.adapter->PortList[4] = station();
    s.adapter->NumberOfPorts = MP_MAX_NUMBER_OF_PORT;
    EXPECT_EQ(enable(device, 1).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device->P2pDevicePort, nullptr);
    s.adapter->NumberOfPorts = before + 1;
    s.adapter->PortList[3] = saved[0];
    s.adapter->PortList[4] = saved[1];

    // Deleting: a port without one is a no-op; the delete takes the port
    // out of the array.
    EXPECT_EQ(enable(device, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station()->P2pDevicePort, nullptr);
    EXPECT_EQ(s.adapter->NumberOfPorts, before);
    for (ULONG i = 0; i < s.adapter->NumberOfPorts; ++i)
        EXPECT_NE(s.adapter->PortList[i]->PortType, ULONG{MP_PORT_TYPE_P2P_DEVICE});
    // A new one can be made once the old one is gone.
    EXPECT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    // The breadcrumbs of the operation mutex name the last one out.
    EXPECT_STREQ(s.adapter->LastEnd[1].Function, "MpDeleteP2pDevHandler");
}

// The delete waits for the adapter's busy flag as long as it is set: past
// its bound it says so and goes on waiting, the port still in place.
TEST_F(P2pDeviceTest, DeleteWaitsOutABusyAdapterAndReports)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MpSetAdapterFlags(s.adapter, MP_ADAPTER_NO_TX_KICK);
    const ULONGLONG start = plat_clock_now_us();
    std::thread busy([this] {
        plat_thread_name("busy adapter");
        plat_wait_until([] { return false; }, 6000, "the busy flag's holder");
        MpClearAdapterFlags(s.adapter, MP_ADAPTER_NO_TX_KICK);
    });
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(plat_clock_now_us() - start, 6000000u) << "the delete did not wait for the flag";
    plat_thread_join(busy);
    EXPECT_EQ(station()->P2pDevicePort, nullptr);
    bool reported = false;
    for (const std::string &t : plat_dbg_texts())
        reported |= t.find("MpDeleteP2pDevHandler: adapter still busy") != std::string::npos;
    EXPECT_TRUE(reported) << "the long wait was not reported";
}

// A port left at halt deletes it with the adapter; nothing is left behind
// (the fixture counts tracked blocks).
TEST_F(P2pDeviceTest, ADevicePortLeftOpenGoesWithTheAdapter)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(station()->P2pDevicePort, nullptr);
}

TEST_F(P2pDeviceTest, GatesAndShortBuffers)
{
    struct row {
        const char *name;
        bool feature;
        ULONG extSwitch;
        NDIS_STATUS capability;
        ULONG value;
        NDIS_STATUS enable;
    };
    const row rows[] = {
        {"no P2P on the device", false, 1, NDIS_STATUS_NOT_SUPPORTED, 0, NDIS_STATUS_NOT_SUPPORTED},
        {"supported, disabled", true, 0, NDIS_STATUS_SUCCESS, 2, NDIS_STATUS_NOT_SUPPORTED},
        {"supported and enabled", true, 1, NDIS_STATUS_SUCCESS, 3, NDIS_STATUS_SUCCESS},
    };
    const ULONG flags = ic->ic_feature_flags;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ic->ic_feature_flags = r.feature ? (flags | IEEE80211_FEAT_P2P) : (flags & ~ULONG{IEEE80211_FEAT_P2P});
        s.adapter->Dot11ExtSwitch = r.extSwitch;
        wfd_bytes out;
        const wfd_result q = priv(station(), MP_INNER_QUERY, P2P_OID_CAPABILITY, wfd_bytes(4, 0xEE), &out);
        EXPECT_EQ(q.status, r.capability);
        if (r.capability == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(wfd_get32(out, 0), r.value);
            EXPECT_EQ(q.read, kLongHeader + 4) << "counted from the start of the envelope";
        }
        EXPECT_EQ(enable(station(), 1).status, r.enable);
        EXPECT_EQ(enable(station(), 0).status, r.enable);
    }
    ic->ic_feature_flags = flags;
    s.adapter->Dot11ExtSwitch = 1;

    // Requests that act on the device port need one.
    const NDIS_OID onDevice[] = {P2P_OID_DEVICE_START_DISCOVERY, P2P_OID_DEVICE_STOP_DISCOVERY,
                                 P2P_OID_DEVICE_SEND_MGMT};
    for (NDIS_OID oid : onDevice)
        EXPECT_EQ(priv(station(), MP_INNER_SET, oid, wfd_bytes(40, 0)).status, NDIS_STATUS_NOT_SUPPORTED)
            << std::hex << oid;

    struct short_row {
        NDIS_OID oid;
        ULONG length;
        ULONG needed;
    };
    const short_row shorts[] = {
        {P2P_OID_CAPABILITY, 3, 4},        {P2P_OID_ENABLE_DEVICE, 3, 4},
        {P2P_OID_START_DISCOVERY, 15, 16}, {P2P_OID_SEND_MGMT, 26, 26},
        {P2P_OID_SEND_RAW_MGMT, 22, 22},
    };
    caller_scope admin(PLAT_CALLER_ADMIN);
    for (const short_row &r : shorts) {
        const wfd_result q = priv(station(), r.oid == P2P_OID_CAPABILITY ? MP_INNER_QUERY : MP_INNER_SET, r.oid,
                                  wfd_bytes(r.length, 0));
        EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_OVERFLOW) << std::hex << r.oid;
        EXPECT_EQ(q.needed, r.needed) << std::hex << r.oid;
    }
    EXPECT_EQ(station()->P2pDevicePort, nullptr);
}

// The role, power-save and group-owner requests by port type and length:
// each answers on the ports that have the setting, refuses the others, and
// never reports success for a setting that found no object to take it.
TEST_F(P2pDeviceTest, RoleAndPowerRequestsByPortType)
{
    MP_PORT *client = create_port(0x40, 0x40);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->PortType, ULONG{MP_PORT_TYPE_WFD_CLIENT});
    const ULONG STA = 0, DEV = 1, CLI = 2;
    MP_PORT *ports[] = {station(), device, client};
    auto descriptors = [](int n, ULONG extra) {
        wfd_bytes b;
        for (int i = 0; i < n; ++i) {
            const UCHAR d[5] = {UCHAR(1 + i), 0x10, 0x00, 0x20, 0x00};
            b.insert(b.end(), d, d + 5);
        }
        b.insert(b.end(), extra, 0);
        return b;
    };
    struct row {
        const char *name;
        ULONG on;
        ULONG kind;
        NDIS_OID oid;
        wfd_bytes data;
        NDIS_STATUS status;
        ULONG needed;
    };
    const wfd_bytes one = {1, 0, 0, 0};
    const row rows[] = {
        {"role: short", STA, MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {1, 0, 0}, NDIS_STATUS_BUFFER_OVERFLOW, 4},
        {"mode: short", STA, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {}, NDIS_STATUS_BUFFER_OVERFLOW, 4},
        // Only a station or soft AP becomes a P2P client or group owner.
        {"mode: not the Wi-Fi Direct device", DEV, MP_INNER_SET, P2P_OID_SET_P2P_MODE, one, NDIS_STATUS_INVALID_DATA,
         0},
        {"mode: not the Wi-Fi Direct client", CLI, MP_INNER_SET, P2P_OID_SET_P2P_MODE, one, NDIS_STATUS_INVALID_DATA,
         0},
        {"mode: cleared on any port", DEV, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0},
        {"opportunistic power save: a station has none", STA, MP_INNER_SET, P2P_OID_SET_OPP_PS, one,
         NDIS_STATUS_INVALID_DATA, 0},
        {"opportunistic power save: short", STA, MP_INNER_SET, P2P_OID_SET_OPP_PS, {1}, NDIS_STATUS_BUFFER_OVERFLOW,
         4},
        {"CT window: the device port has none", DEV, MP_INNER_SET, P2P_OID_SET_CT_WINDOW, one,
         NDIS_STATUS_INVALID_DATA, 0},
        {"absence: two descriptors", CLI, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(2, 0), NDIS_STATUS_SUCCESS, 0},
        {"absence: one", CLI, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(1, 0), NDIS_STATUS_SUCCESS, 0},
        {"absence: three", CLI, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(3, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"absence: not whole descriptors", CLI, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(1, 2),
         NDIS_STATUS_INVALID_DATA, 0},
        {"absence: short", CLI, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(0, 4), NDIS_STATUS_BUFFER_OVERFLOW, 5},
        {"absence: a station has none", STA, MP_INNER_SET, P2P_OID_SET_NOA, descriptors(2, 0),
         NDIS_STATUS_INVALID_DATA, 0},
        {"group information: only a P2P client or group owner", CLI, MP_INNER_QUERY, P2P_OID_GROUP_INFO,
         wfd_bytes(80, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"group owner's channel: not a group owner", STA, MP_INNER_SET, P2P_OID_GO_CHANNEL, wfd_bytes(12, 0),
         NDIS_STATUS_INVALID_DATA, 0},
        {"group owner's HT channel: not a group owner", CLI, MP_INNER_SET, P2P_OID_GO_CHANNEL_HT, wfd_bytes(12, 0),
         NDIS_STATUS_INVALID_DATA, 0},
        {"device port stop: no device port", STA, MP_INNER_SET, P2P_OID_DEVICE_STOP, {}, NDIS_STATUS_NOT_SUPPORTED,
         0},
        {"device port flush: no device port", STA, MP_INNER_SET, P2P_OID_DEVICE_FLUSH_BSS_LIST, {},
         NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const wfd_result q = priv(ports[r.on], r.kind, r.oid, r.data);
        EXPECT_EQ(q.status, r.status);
        EXPECT_EQ(q.needed, r.needed);
    }

    // The role and mode flags take the value given; the next operation
    // mode change reads them.
    struct flag_row {
        NDIS_OID oid;
        ULONG MP_PORT::*field;
    };
    const flag_row flags[] = {{P2P_OID_SET_PORT_ROLE, &MP_PORT::P2pGlueOn}, {P2P_OID_SET_P2P_MODE, &MP_PORT::P2pRole}};
    for (const flag_row &f : flags) {
        SCOPED_TRACE(std::to_string(f.oid));
        for (ULONG v : {1u, 0u}) {
            wfd_bytes b;
            wfd_put32(b, 0, v);
            // A P2P role takes the port from the soft AP's glue.
            static UCHAR apGlue;
            station()->ApGlue = &apGlue;
            const wfd_result q = priv(station(), MP_INNER_SET, f.oid, b);
            EXPECT_EQ(station()->ApGlue, v ? nullptr : &apGlue);
            station()->ApGlue = nullptr;
            EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(q.read, 4u);
            EXPECT_EQ(station()->*f.field, v);
        }
    }
}

// The P2P role belongs to the station and soft-AP ports: asked of the Wi-Fi
// Direct device port, in any request kind, it is refused, and the OS's
// discovery there still ends with its indication; clearing it succeeds on
// any port.
TEST_F(P2pDeviceTest, RoleRequestOnTheWfdDevicePortLeavesItsDiscoveryToIt)
{
    for (ULONG kind : {MP_INNER_QUERY, MP_INNER_SET, MP_INNER_METHOD}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(priv(device, kind, P2P_OID_SET_PORT_ROLE, {1, 0, 0, 0}).status, NDIS_STATUS_INVALID_DATA);
        EXPECT_EQ(priv(device, kind, P2P_OID_SET_PORT_ROLE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(priv(device, MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {1, 0, 0, 0}).status, NDIS_STATUS_INVALID_DATA);

    // The discovery as the OS sends it, through the miniport's entry point.
    wfd_bytes b = discover(1, {}, {}, 500);
    NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestSetInformation, OID_DOT11_WFD_DISCOVER_REQUEST,
                                         device->PortNumber, b.data(), ULONG(b.size()));
    const wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
    ASSERT_EQ(a.status, NDIS_STATUS_INDICATION_REQUIRED) << std::hex << a.entry;
    ASSERT_TRUE(wait_status(0x40030013)) << "the discovery never ended";
}

// Through the device port: a stop cancels a running listen for good (no
// end indication follows), a flush succeeds.
TEST_F(P2pDeviceTest, DevicePortFlushAndStop)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    mark = plat_ndis_event_count();
    listen(5000);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_STOP, {}).status, NDIS_STATUS_SUCCESS);
    // Past the dwell the cancelled listen has said nothing more.
    plat_wait_until([] { return false; }, 6000, "past the dwell");
    EXPECT_EQ(count_code(P2P_STATUS_CHAN_END), 0u) << "the stop left the listen running";
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_FLUSH_BSS_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
}

// Power below D0 and the port's reset each stop the device port as its
// stop does: the listen ends for good.
TEST_F(P2pDeviceTest, DevicePortEveryStopEndsItsListen)
{
    for (const wfd_port_stop &c : wfd_port_stops(s.adapter)) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
        mark = plat_ndis_event_count();
        listen(5000);
        EXPECT_EQ(c.stop(station()->P2pDevicePort), NDIS_STATUS_SUCCESS);
        plat_wait_until([] { return false; }, 6000, "past the dwell");
        EXPECT_EQ(count_code(P2P_STATUS_CHAN_END), 0u) << "the listen ran on";
        EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    }
}

// Raw management frames carry any addresses and EAPOL goes out unprotected:
// only an administrator's service may send them.
TEST_F(P2pDeviceTest, RawFramesOnlyForAPrivilegedCaller)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    wfd_bytes mgmt(26 + 8, 0);
    wfd_bytes raw(22 + 8, 0);
    wfd_bytes eapol = wfd_record(16 + 8, 16);
    wfd_put32(eapol, 4, 8);
    struct row {
        NDIS_OID oid;
        const wfd_bytes *data;
    };
    const row rows[] = {{P2P_OID_SEND_MGMT, &mgmt},
                        {P2P_OID_DEVICE_SEND_MGMT, &mgmt},
                        {P2P_OID_SEND_RAW_MGMT, &raw},
                        {P2P_OID_SEND_EAPOL, &eapol}};
    // Through the miniport's entry the request runs on the OID thread,
    // where NDIS cannot tell who sent it: the entry notes the sender's
    // rights for it.
    auto through_entry = [&](NDIS_OID oid, const wfd_bytes &data) {
        wfd_bytes b(kLongHeader, 0);
        wfd_put32(b, 0, MP_INNER_SET);
        wfd_put32(b, 4, oid);
        b.insert(b.end(), data.begin(), data.end());
        NDIS_OID_REQUEST r = wyn_oid_request(NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, station()->PortNumber,
                                             b.data(), ULONG(b.size()), ULONG(b.size()));
        const wyn_oid_answer a = wyn_oid_issue(s.adapter, &r);
        EXPECT_EQ(a.entry, NDIS_STATUS_PENDING) << "not handed to the OID thread";
        return a.status;
    };
    for (const row &r : rows) {
        EXPECT_EQ(priv(station(), MP_INNER_SET, r.oid, *r.data).status, STATUS_ACCESS_DENIED) << std::hex << r.oid;
        EXPECT_EQ(through_entry(r.oid, *r.data), STATUS_ACCESS_DENIED) << std::hex << r.oid;
    }
    EXPECT_EQ(count_code(P2P_STATUS_FRAME_SENT) + count_code(P2P_STATUS_RAW_FRAME_SENT), 0u);

    caller_scope admin(PLAT_CALLER_ADMIN);
    listen(1000);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SEND_RAW_MGMT, raw).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_code(P2P_STATUS_RAW_FRAME_SENT)) << "no completion of the raw frame";
    EXPECT_EQ(through_entry(P2P_OID_SEND_RAW_MGMT, raw), NDIS_STATUS_SUCCESS) << "the administrator's request refused";
    ASSERT_TRUE(wait_code(P2P_STATUS_RAW_FRAME_SENT, 2)) << "no completion of the raw frame sent through the entry";
}

// The EAPOL frame's length comes from the caller: it must lie inside the
// buffer, whatever the sum of it and the header.
TEST_F(P2pDeviceTest, EapolLengthInsideTheBuffer)
{
    caller_scope admin(PLAT_CALLER_ADMIN);
    struct row {
        const char *name;
        ULONG declared;
        ULONG held;
        NDIS_STATUS status;
    };
    const row rows[] = {
        {"longer than held", 41, 40, NDIS_STATUS_INVALID_LENGTH},
        {"wraps with the header", 0xFFFFFFF8u, 40, NDIS_STATUS_INVALID_LENGTH},
        {"the largest value", 0xFFFFFFFFu, 40, NDIS_STATUS_INVALID_LENGTH},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wfd_bytes b = wfd_record(16 + r.held, 16);
        wfd_put32(b, 4, r.declared);
        const wfd_result q = priv(station(), MP_INNER_SET, P2P_OID_SEND_EAPOL, b);
        EXPECT_EQ(q.status, r.status);
    }
    // A frame that fits goes to the vap whole.
    wfd_bytes fits = wfd_record(16 + 20, 16);
    wfd_put32(fits, 4, 18);
    const UCHAR eapol[18] = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x41, 0x02, 0x00, 0x00, 0x5A, 0x50, 0x42, 0x88, 0x8E, 2, 3};
    std::memcpy(&fits[16], eapol, sizeof eapol);
    const wfd_result ok = priv(station(), MP_INNER_SET, P2P_OID_SEND_EAPOL, fits);
    EXPECT_NE(ok.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_NE(ok.status, STATUS_INSUFFICIENT_RESOURCES) << "the frame did not fit its own buffer";
    // Another header is refused before the length is read.
    wfd_bytes other = wfd_record(16 + 8, 20);
    wfd_put32(other, 4, 8);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SEND_EAPOL, other).status, NDIS_STATUS_INVALID_DATA);
}

// A listen on the device port: its start and end, and a frame heard
// meanwhile, each indicated once on the default port with the device
// signature, whether or not that port's glue makes records of its statuses.
TEST_F(P2pDeviceTest, AListenIndicatesStartFrameAndEnd)
{
    sim_p2p_peer *peer = add_peer(0x31);
    for (const ULONG glue : {0u, 1u}) {
        SCOPED_TRACE(glue ? "glue on" : "glue off");
        ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {UCHAR(glue), 0, 0, 0}).status,
                  NDIS_STATUS_SUCCESS);
        mark = plat_ndis_event_count();
        ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
        MP_PORT *x = station()->P2pDevicePort;
        wfd_bytes req;
        wfd_put32(req, 0, kSocial6);
        wfd_put32(req, 4, 0x1234);
        wfd_put32(req, 8, 300);
        wfd_put32(req, 12, 1);
        ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_START_DISCOVERY, req).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_code(P2P_STATUS_CHAN_START)) << "the listen did not start";
        sim_p2p_peer_send_request(peer, 0, wlan_vap_get_macaddr(x->Vap), 7);
        ASSERT_TRUE(wait_code(P2P_STATUS_CHAN_END)) << "the listen did not end";

        const NDIS_PORT_NUMBER defaultPort = station()->PortNumber;
        std::vector<ULONG> order;
        for (const custom &c : customs()) {
            EXPECT_EQ(c.port, defaultPort);
            EXPECT_EQ(c.type, 0x02);
            order.push_back(c.code);
            if (c.code == P2P_STATUS_CHAN_START) {
                ASSERT_EQ(c.payload.size(), 12u);
                EXPECT_EQ(wfd_get32(c.payload, 0), kSocial6);
                EXPECT_EQ(wfd_get32(c.payload, 8), 0x1234u);
            } else if (c.code == P2P_STATUS_CHAN_END) {
                ASSERT_EQ(c.payload.size(), 16u);
                EXPECT_EQ(wfd_get32(c.payload, 0), kSocial6);
                EXPECT_EQ(wfd_get32(c.payload, 12), 0x1234u);
            } else if (c.code == P2P_STATUS_RX_FRAME) {
                ASSERT_GE(c.payload.size(), 4u + 24u);
                EXPECT_EQ(wfd_get32(c.payload, 0), kSocial6);
                EXPECT_EQ(c.payload[4], 0xD0) << "an action frame";
                EXPECT_EQ(0, std::memcmp(&c.payload[4 + 10], peer_addr(0), 6));
            }
        }
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), P2P_STATUS_CHAN_START);
        EXPECT_EQ(order.back(), P2P_STATUS_CHAN_END);
        EXPECT_EQ(count_code(P2P_STATUS_RX_FRAME), 1u);
        EXPECT_EQ(count_code(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION), 0u) << "a record wrapped twice";
        // Discovery on a port other than the device port is refused.
        EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_START_DISCOVERY, req).status, NDIS_STATUS_NOT_SUPPORTED);
        ASSERT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
}

// Management frames from the device port: the current channel completes
// with the request id and the frame; another channel is refused at once
// and completes nothing.
TEST_F(P2pDeviceTest, ManagementFramesCompleteWithTheirRecord)
{
    caller_scope admin(PLAT_CALLER_ADMIN);
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    wfd_bytes b(26, 0);
    wfd_put32(b, 0, 0xA5A5);
    wfd_put32(b, 4, 0);
    const UCHAR a1[6] = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x41};
    std::memcpy(&b[8], a1, 6);
    std::memcpy(&b[14], station()->P2pDevicePort->HwMacAddress, 6);
    std::memcpy(&b[20], a1, 6);
    const wfd_bytes body = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01};
    b.insert(b.end(), body.begin(), body.end());

    listen(1000);
    wfd_bytes wrong = b;
    wfd_put32(wrong, 4, 5180);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SEND_MGMT, wrong).status, STATUS_UNSUCCESSFUL);

    const wfd_result q = priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SEND_MGMT, b);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.read, 26u);
    ASSERT_TRUE(wait_code(P2P_STATUS_FRAME_SENT)) << "no completion of the frame";
    EXPECT_EQ(count_code(P2P_STATUS_FRAME_SENT), 1u) << "the refused frame completed too";
    for (const custom &c : customs()) {
        if (c.code != P2P_STATUS_FRAME_SENT)
            continue;
        ASSERT_GE(c.payload.size(), 23u + 24u);
        EXPECT_EQ(wfd_get32(c.payload, 0), 0xA5A5u);
        EXPECT_EQ(0, std::memcmp(&c.payload[4], a1, 6));
        EXPECT_EQ(0, std::memcmp(&c.payload[c.payload.size() - body.size()], body.data(), body.size()));
    }
}

// A scan request of the service: its scan id, then a scan for any BSS with
// one wildcard SSID and the service's own P2P element for the probes.
wfd_bytes scan_request(ULONG scanId)
{
    wfd_bytes b(4 + 56 + 36, 0);
    wfd_put32(b, 0, scanId);
    wfd_put32(b, 4 + 0, 3);
    std::memset(&b[4 + 4], 0xFF, 6);
    wfd_put32(b, 4 + 12, 1);  // active
    wfd_put32(b, 4 + 20, 0);  // SSID offset
    wfd_put32(b, 4 + 24, 1);  // one SSID, of length 0
    b[4 + 28] = 1;            // use the IEs below
    const wfd_bytes ie = {0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00};
    wfd_put32(b, 4 + 48, ULONG(b.size() - 4 - 56));
    wfd_put32(b, 4 + 52, ULONG(ie.size()));
    b.insert(b.end(), ie.begin(), ie.end());
    return b;
}

int find_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto *want = static_cast<std::pair<const UCHAR *, bool> *>(arg);
    if (std::memcmp(wlan_scan_entry_macaddr(se), want->first, 6) == 0)
        want->second = true;
    return 0;
}

// The scan requests by port, length and gate: refused without P2P, without
// a device port for the device-port forms, on the Wi-Fi Direct device port,
// and for short or inconsistent requests, without reading past them.
TEST_F(P2pDeviceTest, ScanRequestsByPortLengthAndGate)
{
    wfd_bytes noSsid = scan_request(1);
    wfd_put32(noSsid, 4 + 24, 0);
    wfd_bytes farSsid = scan_request(1);
    wfd_put32(farSsid, 4 + 20, 0xFFFFFFF0u);
    struct row {
        const char *name;
        bool withDevice;
        ULONG extSwitch;
        bool onWfdDevice;
        NDIS_OID oid;
        wfd_bytes data;
        NDIS_STATUS status;
        ULONG needed;
    };
    const row rows[] = {
        {"P2P off", true, 0, false, P2P_OID_SCAN, scan_request(1), NDIS_STATUS_NOT_SUPPORTED, 0},
        {"P2P off, device cancel", true, 0, false, P2P_OID_DEVICE_CANCEL_SCAN, wfd_bytes(4, 0),
         NDIS_STATUS_NOT_SUPPORTED, 0},
        {"no device port", false, 1, false, P2P_OID_DEVICE_SCAN, scan_request(1), NDIS_STATUS_NOT_SUPPORTED, 0},
        {"no device port, no id", false, 1, false, P2P_OID_DEVICE_SCAN_NO_ID, wfd_bytes(92, 0),
         NDIS_STATUS_NOT_SUPPORTED, 0},
        {"no device port, cancel", false, 1, false, P2P_OID_DEVICE_CANCEL_SCAN, wfd_bytes(4, 0),
         NDIS_STATUS_NOT_SUPPORTED, 0},
        {"short", true, 1, false, P2P_OID_DEVICE_SCAN, wfd_bytes(63, 0), NDIS_STATUS_INVALID_LENGTH, 64},
        {"short, no id", true, 1, false, P2P_OID_DEVICE_SCAN_NO_ID, wfd_bytes(59, 0), NDIS_STATUS_INVALID_LENGTH,
         60},
        {"short cancel", true, 1, false, P2P_OID_DEVICE_CANCEL_SCAN, wfd_bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 4},
        {"no SSID", true, 1, false, P2P_OID_DEVICE_SCAN, noSsid, NDIS_STATUS_INVALID_DATA, 64},
        {"SSID offset wraps", true, 1, false, P2P_OID_DEVICE_SCAN, farSsid, NDIS_STATUS_INVALID_LENGTH,
         0xFFFFFFFFu},
        {"on the Wi-Fi Direct device port", false, 1, true, P2P_OID_SCAN, scan_request(1),
         NDIS_STATUS_NOT_SUPPORTED, 64},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.withDevice) {
            ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
        }
        s.adapter->Dot11ExtSwitch = r.extSwitch;
        const wfd_result q = priv(r.onWfdDevice ? device : station(), MP_INNER_SET, r.oid, r.data);
        EXPECT_EQ(q.status, r.status);
        EXPECT_EQ(q.needed, r.needed);
        s.adapter->Dot11ExtSwitch = 1;
        if (r.withDevice) {
            ASSERT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(count_code(P2P_STATUS_SCAN_DONE) + count_code(NDIS_STATUS_DOT11_SCAN_CONFIRM), 0u)
        << "a refused request was indicated as a scan";
}

// A scan through the device port finds the P2P device on the air and ends
// with the service's scan id; one without an id ends with a scan confirm.
TEST_F(P2pDeviceTest, AScanFindsThePeerAndEndsWithItsId)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    // The device port's own address, for the service's frames.
    wfd_bytes address;
    EXPECT_EQ(priv(station(), MP_INNER_QUERY, P2P_OID_DEVICE_ADDRESS, wfd_bytes(5, 0)).needed, 6u);
    ASSERT_EQ(priv(station(), MP_INNER_QUERY, P2P_OID_DEVICE_ADDRESS, wfd_bytes(6, 0), &address).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(address.data(), wlan_vap_get_macaddr(x->Vap), 6));
    sim_p2p_peer *peer = add_peer(0x44);
    const wfd_result q = priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(0x5151));
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.read, 64u);
    EXPECT_EQ(station()->P2pDevicePort->CurrentOidRequest, nullptr) << "the device port kept the request";
    ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE)) << "the scan did not end";
    EXPECT_GE(sim_p2p_peer_probes_answered(peer), 1u);
    for (const custom &c : customs()) {
        if (c.code != P2P_STATUS_SCAN_DONE)
            continue;
        EXPECT_EQ(c.port, station()->PortNumber);
        EXPECT_EQ(c.type, 0x02);
        ASSERT_EQ(c.payload.size(), 8u);
        EXPECT_EQ(wfd_get32(c.payload, 0), 0x5151u);
        EXPECT_EQ(wfd_get32(c.payload, 4), 0u);
    }
    std::pair<const UCHAR *, bool> want{peer_addr(0), false};
    wlan_scan_table_iterate(x->Vap, find_entry, &want);
    EXPECT_TRUE(want.second) << "the peer is not in the device port's scan table";
    EXPECT_EQ(s.adapter->Flags & (MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_GRANTED), 0u)
        << "the scan kept the device";

    // Without the service's id: the request behind a zero id.
    wfd_bytes plain = scan_request(0);
    plain.erase(plain.begin(), plain.begin() + 4);
    const wfd_result n = priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN_NO_ID, plain);
    ASSERT_EQ(n.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n.read, 60u) << "more read than the caller gave";
    ASSERT_TRUE(wait_code(NDIS_STATUS_DOT11_SCAN_CONFIRM)) << "the scan without an id did not end";
    EXPECT_EQ(count_code(P2P_STATUS_SCAN_DONE), 1u);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
}

// A cancel: another scan id cancels nothing; the scan's own id ends it as
// aborted, and the device port scans again after it.
TEST_F(P2pDeviceTest, ACancelEndsOnlyItsOwnScan)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(7)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(9)).status,
              NDIS_STATUS_DOT11_MEDIA_IN_USE);
    wfd_bytes other, own;
    wfd_put32(other, 0, 8);
    wfd_put32(own, 0, 7);
    const wfd_result wrong = priv(station(), MP_INNER_SET, P2P_OID_DEVICE_CANCEL_SCAN, other);
    EXPECT_EQ(wrong.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wrong.read, 4u);
    EXPECT_EQ(Port11Pause(x, 8, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count_code(P2P_STATUS_SCAN_DONE), 0u) << "another id ended the scan";
    EXPECT_NE(P2pDevice11ScanState(x)->Flags & P2P_SCAN_RUNNING, 0u);

    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_CANCEL_SCAN, own).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE)) << "the cancel did not end the scan";
    for (const custom &c : customs()) {
        if (c.code != P2P_STATUS_SCAN_DONE)
            continue;
        ASSERT_EQ(c.payload.size(), 8u);
        EXPECT_EQ(wfd_get32(c.payload, 0), 7u);
        EXPECT_EQ(wfd_get32(c.payload, 4), 0xC001000Cu) << "a cancelled scan reported as complete";
    }
    EXPECT_EQ(P2pDevice11ScanState(x)->Flags, 0u);
    EXPECT_EQ(s.adapter->Flags & (MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_GRANTED), 0u);
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(10)).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE, 2));
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
}


// The device port's stop waits for its scan to end, however long it runs
// (its handler reads the port until then): the 5-second bound is only
// reported.
TEST_F(P2pDeviceTest, AStopWaitsForTheScanPastItsBound)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    ASSERT_NE(x, nullptr);
    P2P_SCAN_STATE *b = P2pDevice11ScanState(x);
    auto mark_running = [b](bool on) {
        NdisAcquireSpinLock(&b->Lock);
        b->Flags = on ? (b->Flags | P2P_SCAN_RUNNING) : (b->Flags & ~P2P_SCAN_RUNNING);
        NdisReleaseSpinLock(&b->Lock);
    };
    mark_running(true); // a scan the cancel cannot end
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        P2pDevice11CancelScanAndWait(x);
        done = true;
    });
    plat_wait_until([&] { return done.load(); }, 6000, "the stop giving up on the scan");
    EXPECT_FALSE(done) << "the stop gave up while the scan ran";
    mark_running(false);
    plat_thread_join(stopper);
    EXPECT_TRUE(done);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
}

// Opportunistic power save and the CT window on every Wi-Fi Direct group
// owner at once: only while the device allows it, and an error when there
// is no group owner to take the setting.
TEST_F(P2pDeviceTest, PowerSaveOnEveryGroupOwner)
{
    constexpr NDIS_OID kOppPsAll = 0xFFA31017, kCtWindowAll = 0xFFA31018;
    const wfd_bytes ten = {10, 0, 0, 0};
    ic->ic_multiport_enable = 0;
    EXPECT_EQ(priv(station(), MP_INNER_SET, kCtWindowAll, ten).status, NDIS_STATUS_SUCCESS) << "switched off";
    ic->ic_multiport_enable = 1;
    EXPECT_EQ(priv(station(), MP_INNER_SET, kOppPsAll, ten).status, NDIS_STATUS_INVALID_DATA) << "no group owner";

    MP_PORT *go = create_port(0x20, 0x20);
    ASSERT_NE(go, nullptr);
    ASSERT_EQ(go->PortType, ULONG{MP_PORT_TYPE_WFD_GO});
    // The group owner's object comes with the port and takes the settings.
    auto *object = static_cast<wlan_p2p_go *>(ApPortOf(go)->GroupOwner);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->ps, nullptr);
    const wfd_result shortOne = priv(station(), MP_INNER_SET, kCtWindowAll, {1});
    EXPECT_EQ(shortOne.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortOne.needed, 4u);
    EXPECT_EQ(priv(station(), MP_INNER_SET, kCtWindowAll, ten).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(priv(station(), MP_INNER_SET, kOppPsAll, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    wlan_p2p_noa_report report{};
    ASSERT_EQ(wlan_p2p_GO_get_noa(object, &report), 0);
    EXPECT_EQ(report.ctwindow, 10);
    EXPECT_EQ(report.oppps, 1);
    ic->ic_multiport_enable = 0;
}
// The station port turned private group owner through the private requests:
// the port runs a group-owner object, holds the adapter while it does, and
// what the group owner hears for the service (here a client's presence
// request) arrives as the private received-frame indication on that port.
TEST_F(P2pDeviceTest, PrivateGroupOwnerHandsItsFramesToTheService)
{
    const LONG refs = s.adapter->ExtRefCount;
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_P2P_MODE, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    const NDIS_PORT_NUMBER number = station()->PortNumber;
    MP_PORT *go = change_mode(station(), DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    ASSERT_NE(go, nullptr);
    ASSERT_EQ(go->PortType, ULONG{MP_PORT_TYPE_P2P_GO});
    auto *object = static_cast<wlan_p2p_go *>(ApPortOf(go)->GroupOwner);
    ASSERT_NE(object, nullptr) << "a plain access point";
    EXPECT_EQ(object->vap, go->Vap);
    EXPECT_EQ(object->group, nullptr) << "only the Wi-Fi Direct group owner advertises a group";
    EXPECT_EQ(LONG(s.adapter->ExtRefCount), refs + 1);

    const char ssid[] = "DIRECT-pv";
    ASSERT_EQ(set(go, OID_DOT11_DESIRED_SSID_LIST,
                  nwifi_encode_ssid_list(reinterpret_cast<const UCHAR *>(ssid), sizeof ssid - 1))
                  .status,
              NDIS_STATUS_SUCCESS);
    const NDIS_STATUS started = set(go, OID_DOT11_START_AP_REQUEST, {}).status;
    ASSERT_TRUE(started == NDIS_STATUS_SUCCESS || started == NDIS_STATUS_PENDING) << std::hex << started;
    ASSERT_TRUE(wait_for([&] { return Ap11State(go) == AP_STATE_STARTED; })) << "the group owner did not start";
    // The device's new operating mode resets the adapter once.
    ASSERT_TRUE(wait_for([&] {
        return (s.adapter->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK)) == 0;
    })) << "the reset did not end";

    sim_p2p_client_config c;
    std::memcpy(c.go, wlan_vap_get_macaddr(go->Vap), 6);
    c.ssid = ssid;
    sim_p2p_client *client = sim_p2p_client_create(s.air, c);
    sim_p2p_client_auth(client);
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).authenticated; }));
    sim_p2p_client_assoc(client);
    EXPECT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).assoc_responses > 0; }));
    EXPECT_EQ(sim_p2p_client_get_stats(client).assoc_status, 0) << "a P2P-role port takes every station";
    mark = plat_ndis_event_count();
    sim_p2p_client_presence_req(client, 0x5A, 20000, 102400);
    EXPECT_TRUE(wait_code(P2P_STATUS_RX_FRAME)) << "the presence request did not reach the service";
    const USHORT freq = go->Vap->vap_ic->ic_curchan->chan_freq;
    for (const custom &e : customs()) {
        if (e.code != P2P_STATUS_RX_FRAME)
            continue;
        EXPECT_EQ(e.port, number);
        EXPECT_EQ(e.type, 0x01) << "a group owner's indication, not the device port's";
        ASSERT_GE(e.payload.size(), 4u + 24u);
        EXPECT_EQ(wfd_get32(e.payload, 0), freq);
        EXPECT_EQ(e.payload[4], 0xD0) << "the whole action frame follows the frequency";
        EXPECT_EQ(std::memcmp(&e.payload[4 + 10], c.mac, 6), 0);
    }
    for (const std::string &v : sim_p2p_client_violations(client))
        ADD_FAILURE() << "the P2P client decoded a malformed frame: " << v;
    sim_p2p_client_destroy(client);

    // Stopped and back to a station: the group owner goes, and with it its
    // hold.
    Ap11StopAp(go);
    ASSERT_EQ(priv(go, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    MP_PORT *back = change_mode(go, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->PortType, ULONG{MP_PORT_TYPE_EXTSTA});
    EXPECT_EQ(LONG(s.adapter->ExtRefCount), refs);
}

// The station port with the P2P mode becomes a P2P client when its mode is
// set; with the mode cleared, setting the station's mode (the same code)
// makes it a station port again.
TEST_F(P2pDeviceTest, AClientWithoutItsP2pModeBecomesAStationAgain)
{
    const NDIS_PORT_NUMBER number = station()->PortNumber;
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_P2P_MODE, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    MP_PORT *client = change_mode(station(), DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->PortType, ULONG{MP_PORT_TYPE_P2P_CLIENT});
    ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    MP_PORT *back = change_mode(client, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->PortType, ULONG{MP_PORT_TYPE_EXTSTA}) << "still a P2P client";
    EXPECT_EQ(back->PortNumber, number);
    EXPECT_NE(back->Vap, nullptr);
}

// The P2P client port's own object hands its events to the service as the
// device's do: a received action frame arrives once, as the private record
// of that port, whether or not the port's glue turns its statuses into
// records of their own.
TEST_F(P2pDeviceTest, PrivateClientHandsItsEventsToTheServiceOnce)
{
    const NDIS_PORT_NUMBER number = station()->PortNumber;
    UCHAR frame[24 + 3] = {0xD0, 0x00};
    static const UCHAR from[6] = {0x02, 0x5C, 0x00, 0x00, 0x00, 0x08};
    std::memcpy(frame + 10, from, 6);
    frame[24] = 0x7F;
    for (const ULONG glue : {0u, 1u}) {
        SCOPED_TRACE(glue ? "glue on" : "glue off");
        MP_PORT *client = private_client(glue);
        ASSERT_NE(client, nullptr);
        ASSERT_NE(client->Vap, nullptr);
        auto *object = static_cast<wlan_p2p_client *>(client->Vap->vap_p2p_owner);
        ASSERT_NE(object, nullptr);
        ASSERT_NE(object->cb, nullptr) << "the client's events go nowhere";
        mark = plat_ndis_event_count();
        wlan_p2p_dev_event ev{};
        ev.kind = P2P_DEV_EVENT_RX_FRAME;
        ev.frame = frame;
        ev.frame_len = sizeof frame;
        ev.freq = USHORT(kSocial6);
        ev.subtype = 0xD0;
        object->cb(object->cb_ctx, &ev);
        EXPECT_EQ(count_code(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION), 0u) << "the record wrapped twice";
        const std::vector<custom> got = customs();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, number);
        EXPECT_EQ(got[0].type, 0x01) << "a client's indication, not the device port's";
        EXPECT_EQ(got[0].code, P2P_STATUS_RX_FRAME);
        ASSERT_EQ(got[0].payload.size(), 4u + sizeof frame);
        EXPECT_EQ(wfd_get32(got[0].payload, 0), kSocial6);
        EXPECT_EQ(std::memcmp(&got[0].payload[4], frame, sizeof frame), 0);
    }
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
}

// The P2P client port tells the service of its scan's end whether or not
// its glue flag is set: the adapter has P2P on, so the port carries the
// glue; the flag only lets the framework's hooks answer for the port.
TEST_F(P2pDeviceTest, APrivateClientReportsItsScanEndWithOrWithoutItsGlueFlag)
{
    for (const ULONG glue : {0u, 1u}) {
        SCOPED_TRACE(glue ? "glue on" : "glue off");
        MP_PORT *client = private_client(glue);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(P2pVstaIsActive(client), glue ? TRUE : FALSE) << "the framework's hooks";
        const ULONG id = 0x60 + glue;
        mark = plat_ndis_event_count();
        ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SCAN, scan_request(id)).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE)) << "the client's scan end never reached the service";
        for (const custom &c : customs())
            if (c.code == P2P_STATUS_SCAN_DONE) {
                EXPECT_EQ(c.port, client->PortNumber);
                EXPECT_EQ(c.type, 0x01);
                ASSERT_EQ(c.payload.size(), 8u);
                EXPECT_EQ(wfd_get32(c.payload, 0), id);
                EXPECT_EQ(wfd_get32(c.payload, 4), 0u);
            }
        EXPECT_EQ(P2pClient11ScanState(client)->Flags, 0u);
        ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SET_PORT_ROLE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        ASSERT_NE(change_mode(client, DOT11_OPERATION_MODE_EXTENSIBLE_STATION), nullptr);
        ASSERT_EQ(station()->PortType, ULONG{MP_PORT_TYPE_EXTSTA});
    }
}
} // namespace

namespace {
constexpr NDIS_OID kPowerSave = 0xFFA5000D, kDeviceIes = 0xFFA50028, kDeviceChannels = 0xFFA50029,
                   kThreeIes = 0xFFA5002F;

// An IE request: the object header of size head, then (offset, length)
// pairs for each block, then the blocks.
wfd_bytes ie_request(USHORT head, const std::vector<wfd_bytes> &blocks)
{
    wfd_bytes b = wfd_record(head, head);
    for (size_t i = 0; i < blocks.size(); ++i) {
        wfd_put32(b, 4 + 8 * i, ULONG(b.size()));
        wfd_put32(b, 8 + 8 * i, ULONG(blocks[i].size()));
        b.insert(b.end(), blocks[i].begin(), blocks[i].end());
    }
    return b;
}
wfd_bytes optie(ieee80211vap *vap, ULONG index)
{
    UCHAR ies[256];
    ULONG n = 0;
    if (wlan_mlme_get_optie(vap, index, ies, &n, sizeof ies) != 0)
        return {};
    return wfd_bytes(ies, ies + n);
}

// The private answers the service reads past the envelope's 24-byte header
// are counted from the start of the outer buffer, as the OS copies them
// back: counted from the data, the count ended inside the header and the
// answer never reached the service. A short form never claims more than
// its buffer.
TEST_F(P2pDeviceTest, PrivateAnswersAreCountedFromTheEnvelope)
{
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    const ULONG channels = 8 + 11 * ULONG(ic->ic_nchans);
    // What the port's own BSS list answers, without the envelope.
    auto bss_list = [](MP_PORT *port) {
        wfd_bytes b(512, 0);
        ULONG written = 0, needed = 0;
        EXPECT_EQ(MpQueryEnumBssList(port, b.data(), ULONG(b.size()), &written, &needed), NDIS_STATUS_SUCCESS);
        return std::make_pair(written, needed);
    };
    const auto deviceList = bss_list(x), stationList = bss_list(station());
    struct row {
        const char *name;
        NDIS_OID oid;
        ULONG room;
        NDIS_STATUS status;
        ULONG written;
        ULONG needed;
    };
    const row rows[] = {
        {"capability", P2P_OID_CAPABILITY, 4, NDIS_STATUS_SUCCESS, kLongHeader + 4, 0},
        {"device address", P2P_OID_DEVICE_ADDRESS, 6, NDIS_STATUS_SUCCESS, kLongHeader + 6, 0},
        {"device BSS list", P2P_OID_DEVICE_BSS_LIST, 512, NDIS_STATUS_SUCCESS, kLongHeader + deviceList.first,
         kLongHeader + deviceList.second},
        {"channel list", 0xFFA50029, channels, NDIS_STATUS_SUCCESS, kLongHeader + channels, kLongHeader + channels},
        {"channel list, too small", 0xFFA50029, 8, NDIS_STATUS_BUFFER_OVERFLOW, kLongHeader, kLongHeader + channels},
        {"hotspot BSS list", 0xFFB50002, 512, NDIS_STATUS_SUCCESS, kLongHeader + stationList.first,
         kLongHeader + stationList.second},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wfd_bytes b(kLongHeader + r.room, 0);
        wfd_put32(b, 0, MP_INNER_QUERY);
        wfd_put32(b, 4, r.oid);
        ULONG written = 0, read = 0, needed = 0;
        EXPECT_EQ(MpNicSpecificExtensionRequest(station(), b.data(), ULONG(b.size()), ULONG(b.size()), &written, &read,
                                                &needed),
                  r.status);
        EXPECT_EQ(written, r.written);
        EXPECT_EQ(needed, r.needed);
        EXPECT_EQ(wfd_get32(b, 16), r.written) << "the header's result count";
        EXPECT_EQ(wfd_get32(b, 20), r.needed) << "the header's needed count";
    }
    wfd_bytes address;
    ASSERT_EQ(priv(station(), MP_INNER_QUERY, P2P_OID_DEVICE_ADDRESS, wfd_bytes(6, 0), &address).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(address.data(), wlan_vap_get_macaddr(x->Vap), 6));

    // The short form: the OID alone in a 4-byte buffer, the answer where
    // the OID was; the header it counts is not in the buffer.
    wfd_bytes shortForm;
    wfd_put32(shortForm, 0, P2P_OID_CAPABILITY);
    ULONG written = 0, read = 0, needed = 0;
    ASSERT_EQ(MpNicSpecificExtensionRequest(station(), shortForm.data(), 4, 4, &written, &read, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wfd_get32(shortForm, 0), 3u);
    EXPECT_EQ(written, 4u) << "more than the buffer holds";

    // A P2P client's group information.
    ASSERT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);
    MP_PORT *client = private_client(0);
    ASSERT_NE(client, nullptr);
    const wfd_result info = priv(client, MP_INNER_QUERY, P2P_OID_GROUP_INFO, wfd_bytes(64, 0));
    EXPECT_EQ(info.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info.read, kLongHeader + 8) << "a report without descriptors";
    ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SET_P2P_MODE, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
}

// The service's requests on the P2P device port: its channel list, and the
// two- and three-block IE sets, which reach the device port's vap and not
// the station's; the additional-IE set of the Wi-Fi Direct device port
// keeps what it is given.
TEST_F(P2pDeviceTest, DevicePortChannelListAndIes)
{
    EXPECT_EQ(priv(station(), MP_INNER_QUERY, kDeviceChannels, wfd_bytes(64, 0)).status, NDIS_STATUS_NOT_SUPPORTED)
        << "without the device port";
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    MP_PORT *x = station()->P2pDevicePort;
    const ULONG n = ULONG(ic->ic_nchans);
    ASSERT_GT(n, 0u);
    const wfd_result small = priv(station(), MP_INNER_QUERY, kDeviceChannels, wfd_bytes(8, 0));
    EXPECT_EQ(small.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.needed, kLongHeader + 8 + 11 * n);
    wfd_bytes list;
    ASSERT_EQ(priv(station(), MP_INNER_QUERY, kDeviceChannels, wfd_bytes(8 + 11 * n, 0), &list).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list[0] | list[1] << 8, 8);
    EXPECT_EQ(list[2] | list[3] << 8, 11);
    EXPECT_EQ(wfd_get32(list, 4), n);
    EXPECT_EQ(ULONG(list[8] | list[9] << 8), ULONG(ic->ic_channels[0].chan_freq));
    EXPECT_EQ(list[8 + 6], ic->ic_channels[0].chan_ieee);

    const wfd_bytes beacon = {0xDD, 3, 0x02, 0x5A, 0x11}, probe = {0xDD, 3, 0x02, 0x5A, 0x12},
                    assoc = {0xDD, 3, 0x02, 0x5A, 0x13};
    ASSERT_EQ(priv(station(), MP_INNER_SET, kDeviceIes, ie_request(20, {beacon, probe})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(optie(x->Vap, IEEE80211_FRAME_INDEX_BEACON), beacon);
    EXPECT_EQ(optie(x->Vap, IEEE80211_FRAME_INDEX_PROBE_RESP), probe);
    EXPECT_TRUE(optie(station()->Vap, IEEE80211_FRAME_INDEX_BEACON).empty()) << "set on the arriving port";
    EXPECT_EQ(priv(station(), MP_INNER_SET, kThreeIes, wfd_bytes(27, 0)).status, NDIS_STATUS_INVALID_DATA);
    ASSERT_EQ(priv(station(), MP_INNER_SET, kThreeIes, ie_request(28, {probe, beacon, assoc})).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(optie(x->Vap, IEEE80211_FRAME_INDEX_BEACON), probe);
    EXPECT_EQ(optie(x->Vap, IEEE80211_FRAME_INDEX_ASSOC_RESP), assoc);
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);

    ASSERT_EQ(set(device, OID_DOT11_ADDITIONAL_IE, ie_request(20, {beacon, probe})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(optie(device->Vap, IEEE80211_FRAME_INDEX_BEACON), beacon) << "reported taken, stored nothing";
}

// Forced power save through the private request: on a station it is the
// station's power request, and the adapter's scan allowance follows (no
// scan of the service while forced); other port types have none. The
// requests that act on every client or group owner, and the device's
// multi-port settings, run only with the multi-port byte set.
TEST_F(P2pDeviceTest, PowerSaveAllowanceAndMultiPortRequests)
{
    const wfd_result none = priv(station(), MP_INNER_SET, kPowerSave, {});
    EXPECT_EQ(none.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(none.needed, 1u);
    EXPECT_EQ(priv(device, MP_INNER_SET, kPowerSave, {1}).status, NDIS_STATUS_NOT_SUPPORTED);
    ASSERT_EQ(priv(station(), MP_INNER_SET, kPowerSave, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.adapter->PowerSaveModeWord, 0u);
    ASSERT_EQ(enable(station(), 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(3)).status,
              NDIS_STATUS_DOT11_MEDIA_IN_USE)
        << "a scan while the allowance is 0";
    ASSERT_EQ(priv(station(), MP_INNER_SET, kPowerSave, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.adapter->PowerSaveModeWord, 2u);
    ASSERT_EQ(priv(station(), MP_INNER_SET, P2P_OID_DEVICE_SCAN, scan_request(4)).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE));
    EXPECT_EQ(enable(station(), 0).status, NDIS_STATUS_SUCCESS);

    struct row {
        NDIS_OID oid;
        wfd_bytes data;
        NDIS_STATUS on;
    } const rows[] = {
        {0xFFA31014, {1, 0, 0, 0}, NDIS_STATUS_INVALID_DATA}, // no client port
        {0xFFA31015, {1, 10, 0, 20, 0}, NDIS_STATUS_INVALID_DATA}, // no group owner
        {0xFFA31019, {1, 0, 0, 0}, NDIS_STATUS_INVALID_DATA},
        {0xFFA3101B, {1}, NDIS_STATUS_SUCCESS},
        {0xFFA3101C, {1}, NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.oid));
        ic->ic_multiport_enable = 0;
        EXPECT_EQ(priv(station(), MP_INNER_SET, r.oid, r.data).status, NDIS_STATUS_SUCCESS) << "switched off";
        ic->ic_multiport_enable = 1;
        EXPECT_EQ(priv(station(), MP_INNER_SET, r.oid, r.data).status, r.on);
    }
    EXPECT_EQ(s.adapter->DhcpRewriteSwitch, 1u) << "the send path's DHCP rewrite is on";
    EXPECT_EQ(ic->ic_p2p_flag, 1);
    MP_PORT *go = create_port(0x20, 0x20);
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(priv(station(), MP_INNER_SET, 0xFFA31015, {1, 10, 0, 20, 0}).status, NDIS_STATUS_SUCCESS);
    auto *object = static_cast<wlan_p2p_go *>(ApPortOf(go)->GroupOwner);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ps->num_reqs, 1u) << "the absence reached the group owner";
    ic->ic_multiport_enable = 0;
    ic->ic_p2p_flag = 0;
}

// The inner reset and start-AP requests become internal requests of the
// port, run after the outer one.
TEST_F(P2pDeviceTest, InnerResetAndStartApAreQueuedOnThePort)
{
    ASSERT_EQ(station()->OidQueue, nullptr);
    EXPECT_EQ(priv(station(), MP_INNER_METHOD, OID_DOT11_RESET_REQUEST, wfd_bytes(12, 0)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(priv(station(), MP_INNER_SET, OID_DOT11_START_AP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    MP_PORT_OID_REQUEST *q = station()->OidQueue;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Request.RequestType, NdisRequestMethod);
    EXPECT_EQ(q->Request.DATA.METHOD_INFORMATION.Oid, ULONG(OID_DOT11_RESET_REQUEST));
    const auto *reset = static_cast<const UCHAR *>(q->Request.DATA.METHOD_INFORMATION.InformationBuffer);
    EXPECT_EQ(reset[0], 3) << "MAC and PHY";
    EXPECT_EQ(0, std::memcmp(reset + 4, wlan_vap_get_macaddr(station()->Vap), 6));
    EXPECT_EQ(reset[10], 1) << "to the default MIB";
    ASSERT_NE(q->Next, nullptr);
    EXPECT_EQ(q->Next->Request.RequestType, NdisRequestSetInformation);
    EXPECT_EQ(q->Next->Request.DATA.SET_INFORMATION.Oid, ULONG(OID_DOT11_START_AP_REQUEST));
    // A failed outer request drops them.
    MpRunNextPortOidRequest(station(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(station()->OidQueue, nullptr);
}

// The P2P client port scans for the service as the device port does; its
// cancel ends only its own scan, and a port without a scan of its own
// takes no id for its own.
TEST_F(P2pDeviceTest, APrivateClientScansAndCancelsOnlyItsOwn)
{
    MP_PORT *client = private_client(1);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SCAN, scan_request(0x33)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(priv(client, MP_INNER_SET, P2P_OID_SCAN, scan_request(0x34)).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_EQ(Port11Pause(client, 0x35, TRUE), STATUS_INVALID_PARAMETER) << "another id";
    ASSERT_TRUE(wait_code(P2P_STATUS_SCAN_DONE)) << "the client's scan did not end";
    for (const custom &c : customs())
        if (c.code == P2P_STATUS_SCAN_DONE) {
            ASSERT_EQ(c.payload.size(), 8u);
            EXPECT_EQ(wfd_get32(c.payload, 0), 0x33u);
        }
    EXPECT_EQ(P2pClient11ScanState(client)->Flags, 0u);
    // Power below D0 ends a running scan before it returns.
    ASSERT_EQ(priv(client, MP_INNER_SET, P2P_OID_SCAN, scan_request(0x36)).status, NDIS_STATUS_SUCCESS);
    ASSERT_NE(P2pClient11ScanState(client)->Flags & P2P_SCAN_RUNNING, 0u);
    Port11SetPower(s.adapter, client, MP_POWER_D3, nullptr);
    EXPECT_EQ(P2pClient11ScanState(client)->Flags & P2P_SCAN_RUNNING, 0u) << "the sleep left the scan running";
    EXPECT_EQ(Port11Pause(device, 5, TRUE), STATUS_INVALID_PARAMETER) << "the Wi-Fi Direct device has no scan of its own";
    EXPECT_EQ(Port11Pause(device, 0, TRUE), NDIS_STATUS_SUCCESS);
}

} // namespace
