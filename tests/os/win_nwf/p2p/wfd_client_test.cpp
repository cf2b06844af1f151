// The Wi-Fi Direct client port as the OS drives it: its OIDs with the
// lengths and counts a caller may hand down, and joining and leaving a
// scripted group owner with the indications the OS reads in order.
#include "tests/os/win_nwf/p2p/wfd_fixture.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "platform/nwifi_session.h"
#include "umac/connection/ieee80211_connection_sm.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"
#include "umac/scan/ieee80211_aplist.h"

namespace {
constexpr NDIS_STATUS CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS LINK_QUALITY = 0x4003000C;
constexpr NDIS_STATUS GROUP_OPERATING_CHANNEL = 0x40030022;
constexpr NDIS_STATUS LINK_STATE = 0x40010017;

const std::array<UCHAR, 6> kGoDevice = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x01};
const std::array<UCHAR, 6> kGoBssid = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x02};
const char kGroupSsid[] = "DIRECT-wy";

// An excluded-address list of n entries (count n, total n) of which only
// `carried` follow the head.
wfd_bytes address_list(ULONG n, size_t carried, const UCHAR fill = 0x02)
{
    // The OS's list record is never shorter than its one-entry form.
    wfd_bytes b = wfd_record(12 + 6 * carried < 20 ? 20 : 12 + 6 * carried, 20);
    wfd_put32(b, 4, n);
    wfd_put32(b, 8, n);
    for (size_t i = 0; i < carried; ++i) {
        b[12 + 6 * i] = fill;
        b[17 + 6 * i] = static_cast<UCHAR>(i + 1);
    }
    return b;
}

// DOT11_WFD_GROUP_JOIN_PARAMETERS: the group owner's channel, no formation.
wfd_bytes join_parameters(UCHAR opClass, UCHAR channel)
{
    wfd_bytes b = nwifi_wfd_encode_channel_parameters(20, opClass, channel);
    wfd_put32(b, 12, 100);
    return b;
}
} // namespace

class WfdClientTest : public WfdRoadTest {
protected:
    void SetUp() override
    {
        // The road's access point is the group owner: a P2P element with
        // its capability and device ID.
        s.apcfg.ssid = kGroupSsid;
        s.apcfg.channel = 6;
        // A group owner's basic rates leave out the 11b rates.
        s.apcfg.rates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        // A group is WPA2-PSK; no handshake runs here (no passphrase).
        s.apcfg.rsn = true;
        std::memcpy(s.apcfg.bssid, kGoBssid.data(), 6);
        s.apcfg.extra_ies = {221, 4 + 5 + 9, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x21, 0x01, 0x03, 0x06, 0x00};
        s.apcfg.extra_ies.insert(s.apcfg.extra_ies.end(), kGoDevice.begin(), kGoDevice.end());
        WfdRoadTest::SetUp();
        if (HasFatalFailure())
            return;
        // The owner is heard on its own channel only, as the group's
        // operating channel is read from where the client joined it.
        sim_air_follow_chip(s.air, s.chip);
        client = create_port(0x40, 0x40);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->PortType, ULONG{MP_PORT_TYPE_WFD_CLIENT});
        ASSERT_NE(client->Vap, nullptr);
        mark = plat_ndis_event_count();
    }

    // The group the OS asks to join: its ID (the owner's device, this SSID)
    // and the join parameters (the owner on channel 6).
    void set_group(const std::string &ssid)
    {
        ASSERT_EQ(set(client, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kGoDevice, ssid, 9)).status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set(client, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join_parameters(81, 6)).status,
                  NDIS_STATUS_SUCCESS);
    }

    // The client port's statuses of the association family and the link.
    std::vector<NDIS_STATUS> client_statuses() const
    {
        std::vector<NDIS_STATUS> out;
        for (auto &e : plat_ndis_events_from(mark))
            if (e.kind == PLAT_EV_STATUS && e.port == client->PortNumber &&
                ((ULONG(e.status) & 0xFFFF0000u) == 0x40030000u || e.status == LINK_STATE))
                out.push_back(e.status);
        return out;
    }
    bool last_of(NDIS_STATUS status, plat_ndis_event *out) const
    {
        bool found = false;
        for (auto &e : plat_ndis_events_from(mark))
            if (e.kind == PLAT_EV_STATUS && e.port == client->PortNumber && e.status == status) {
                *out = e;
                found = true;
            }
        return found;
    }
    size_t client_count(NDIS_STATUS status) const
    {
        size_t n = 0;
        for (NDIS_STATUS st : client_statuses())
            n += st == status;
        return n;
    }

    MP_PORT *client = nullptr;
};

// The client port's OIDs: lengths and counts as a caller hands them down,
// the port types each belongs to, and sums that would wrap in 32 bits.
TEST_F(WfdClientTest, OidTable)
{
    wfd_bytes wrapped = address_list(0x2AAAAAAB, 1); // 6n wraps to 2
    wfd_bytes params = wfd_record(20, 20);
    wfd_put32(params, 12, 0xFFFFFFF0u); // offset + length wraps to 0x10
    wfd_put32(params, 16, 0x20);
    struct row {
        const char *name;
        MP_PORT *port;
        NDIS_OID oid;
        wfd_bytes buffer;
        NDIS_STATUS status;
    };
    const row rows[] = {
        {"five excluded addresses", client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, address_list(5, 5),
         NDIS_STATUS_INVALID_LENGTH},
        {"a count whose bytes wrap", client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, wrapped,
         NDIS_STATUS_BUFFER_OVERFLOW},
        {"a count beyond the buffer", client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, address_list(3, 2),
         NDIS_STATUS_BUFFER_OVERFLOW},
        {"excluded list on the device port", device, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, address_list(1, 1),
         STATUS_INVALID_PARAMETER},
        {"group ID with a 33-byte SSID", client, OID_DOT11_WFD_DESIRED_GROUP_ID,
         wfd_group_id(kGoDevice, kGroupSsid, 33), NDIS_STATUS_INVALID_DATA},
        {"group ID of 43 bytes", client, OID_DOT11_WFD_DESIRED_GROUP_ID,
         wfd_bytes(43, 0), NDIS_STATUS_INVALID_LENGTH},
        {"group ID on the device port", device, OID_DOT11_WFD_DESIRED_GROUP_ID,
         wfd_group_id(kGoDevice, kGroupSsid, 9), STATUS_UNSUCCESSFUL},
        {"join parameters of 19 bytes", client, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, wfd_record(19, 19),
         NDIS_STATUS_INVALID_DATA},
        {"join parameters on the device port", device, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS,
         join_parameters(81, 6), NDIS_STATUS_INVALID_DATA},
        {"association IEs whose end wraps", client, OID_DOT11_ASSOCIATION_PARAMS, params,
         STATUS_INSUFFICIENT_RESOURCES},
        {"power-saving level 12", client, OID_DOT11_POWER_MGMT_REQUEST, wfd_bytes{12, 0, 0, 0},
         NDIS_STATUS_INVALID_DATA},
        {"group ID", client, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_group_id(kGoDevice, kGroupSsid, 9),
         NDIS_STATUS_SUCCESS},
        {"join parameters", client, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join_parameters(81, 6),
         NDIS_STATUS_SUCCESS},
        {"power-saving level 16", client, OID_DOT11_POWER_MGMT_REQUEST, wfd_bytes{16, 0, 0, 0},
         NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(set(r.port, r.oid, r.buffer).status, r.status);
    }
    EXPECT_FALSE(P2pClient11IsConnected(client));
}

// The list the client keeps: the broadcast address alone ignores every
// network; a query shorter than the list says how much it needs.
// A client port takes the device's configured power-save inactivity time;
// a device that configures none leaves the machine's own.
TEST_F(WfdClientTest, TakesTheDevicesPowerSaveInactivityTime)
{
    ASSERT_NE(client->Vap->vap_sta_power, nullptr);
    EXPECT_EQ(static_cast<ieee80211_sta_power *>(client->Vap->vap_sta_power)->inact_time, 400u) << "nothing configured";
    ASSERT_EQ(delete_port(client), NDIS_STATUS_SUCCESS);
    ic->ic_sta_ps_inact_time = 90;
    client = create_port(0x40, 0x40);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->Vap, nullptr);
    ASSERT_NE(client->Vap->vap_sta_power, nullptr);
    EXPECT_EQ(static_cast<ieee80211_sta_power *>(client->Vap->vap_sta_power)->inact_time, 90u);
}

TEST_F(WfdClientTest, ExcludedListKeptAndReported)
{
    wfd_bytes broadcast = address_list(1, 1, 0xFF);
    std::memset(&broadcast[12], 0xFF, 6);
    wfd_result r = set(client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, broadcast);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.read, 18u);
    EXPECT_EQ(static_cast<ieee80211_aplist_config *>(client->Vap->vap_aplist_config)->ignore_all_macaddress, 1u);

    r = set(client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, address_list(2, 2));
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.read, 24u);
    EXPECT_EQ(static_cast<ieee80211_aplist_config *>(client->Vap->vap_aplist_config)->ignore_all_macaddress, 0u);

    wfd_bytes small(20, 0);
    r = query(client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, small);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wfd_get32(small, 4), 0u);
    EXPECT_EQ(wfd_get32(small, 8), 2u);

    wfd_bytes whole(24, 0);
    r = query(client, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, whole);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wfd_get32(whole, 4), 2u);
    EXPECT_EQ(wfd_get32(whole, 8), 2u);
    const wfd_bytes sent = address_list(2, 2);
    EXPECT_EQ(wfd_bytes(whole.begin() + 12, whole.end()), wfd_bytes(sent.begin() + 12, sent.begin() + 24));
}

// A group nobody serves: the attempt ends with a connection start and a
// failed connection completion, and nothing of an association between.
TEST_F(WfdClientTest, GroupNotFoundEndsWithAFailedConnection)
{
    ASSERT_NO_FATAL_FAILURE(set_group("DIRECT-zz"));
    plat_workitems_drain();
    ASSERT_EQ(set(client, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return client_count(CONNECTION_COMPLETION) >= 1; }));
    EXPECT_EQ(client_statuses(), (std::vector<NDIS_STATUS>{CONNECTION_START, CONNECTION_COMPLETION}));
    plat_ndis_event e;
    ASSERT_TRUE(last_of(CONNECTION_COMPLETION, &e));
    ASSERT_EQ(e.buffer.size(), 8u);
    EXPECT_EQ(wfd_get32(e.buffer, 4), 1u);
    EXPECT_FALSE(P2pClient11IsConnected(client));
    // The attempt has ended: the port takes a new connect.
    EXPECT_EQ(client->PortState, ULONG{MP_PORT_INIT_STATE});
}

// Leaving while the attempt runs stops it: nothing connects afterwards
// and nothing of an association is reported.
TEST_F(WfdClientTest, DisconnectStopsTheAttempt)
{
    ASSERT_NO_FATAL_FAILURE(set_group("DIRECT-zz"));
    plat_workitems_drain();
    ASSERT_EQ(set(client, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    plat_workitems_drain();
    EXPECT_EQ(set(client, OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(P2pClient11IsConnected(client));
    EXPECT_FALSE(wlan_connection_sm_is_started(P2pClient11Machine(client)));
    EXPECT_EQ(client_count(ASSOCIATION_START), 0u);
    EXPECT_EQ(client_count(DISASSOCIATION), 0u);
}

// Joining the group owner: the search, then the connection with the
// indications in the order the OS expects; leaving reports the loss.
TEST_F(WfdClientTest, JoinsTheGroupOwnerAndLeaves)
{
    // The group's security, as the OS sets it before it connects.
    ASSERT_NO_FATAL_FAILURE(set_group_security(client, 7, 4));
    ASSERT_NO_FATAL_FAILURE(set_group(kGroupSsid));
    // The device the client describes in its association request.
    const std::array<UCHAR, 6> self = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x20};
    ASSERT_EQ(set(client, OID_DOT11_WFD_DEVICE_INFO, wfd_device_info(self, "wyn-client")).status,
              NDIS_STATUS_SUCCESS);
    wfd_bytes cap = wfd_record(16, 16);
    cap[4] = 1; // service discovery
    ASSERT_EQ(set(client, OID_DOT11_WFD_DEVICE_CAPABILITY, cap).status, NDIS_STATUS_SUCCESS);
    wfd_bytes secondary = wfd_record(20, 12);
    wfd_put32(secondary, 4, 1);
    wfd_put32(secondary, 8, 1);
    secondary[12] = 3; // printer
    ASSERT_EQ(set(client, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, secondary).status, NDIS_STATUS_SUCCESS);
    plat_workitems_drain();
    ASSERT_EQ(set(client, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return client_count(CONNECTION_COMPLETION) >= 1; }));
    const std::vector<NDIS_STATUS> want = {CONNECTION_START, ASSOCIATION_START, ASSOCIATION_COMPLETION,
                                           GROUP_OPERATING_CHANNEL, CONNECTION_COMPLETION, LINK_STATE,
                                           LINK_QUALITY};
    ASSERT_TRUE(wait_for([&] { return client_count(LINK_QUALITY) >= 1; }));
    EXPECT_EQ(client_statuses(), want);
    EXPECT_TRUE(P2pClient11IsConnected(client));

    plat_ndis_event e;
    ASSERT_TRUE(last_of(ASSOCIATION_COMPLETION, &e));
    ASSERT_GE(e.buffer.size(), 100u);
    EXPECT_EQ(wfd_get32(e.buffer, 12), 0u) << "status";
    EXPECT_EQ(std::memcmp(&e.buffer[4], kGoBssid.data(), 6), 0);
    EXPECT_EQ(e.buffer[1], 2) << "revision at 6.30";
    // Request and response bodies without their 24-byte headers, inside the record.
    const ULONG reqAt = wfd_get32(e.buffer, 20), reqLen = wfd_get32(e.buffer, 24);
    const ULONG respAt = wfd_get32(e.buffer, 28), respLen = wfd_get32(e.buffer, 32);
    EXPECT_GT(reqLen, 0u);
    EXPECT_GT(respLen, 0u);
    EXPECT_LE(ULONGLONG{reqAt} + reqLen, e.buffer.size());
    EXPECT_LE(ULONGLONG{respAt} + respLen, e.buffer.size());
    // Its P2P element: Capability with service discovery, then Device Info
    // with our address, one secondary type and the name.
    const wfd_bytes req(e.buffer.begin() + reqAt, e.buffer.begin() + reqAt + reqLen);
    const UCHAR p2pHead[] = {0x50, 0x6F, 0x9A, 0x09};
    size_t at = 4; // the elements follow the capability and the listen interval
    while (at + 2 <= req.size() && !(req[at] == 0xDD && at + 6 <= req.size() && !std::memcmp(&req[at + 2], p2pHead, 4)))
        at += 2 + req[at + 1];
    ASSERT_LT(at + 6, req.size()) << "no P2P element";
    const wfd_bytes p2p(req.begin() + at + 6, req.begin() + at + 2 + req[at + 1]);
    ASSERT_GE(p2p.size(), 5u);
    EXPECT_EQ(p2p[0], 2) << "Capability first";
    EXPECT_EQ(p2p[3] & 0x01, 0x01) << "service discovery";
    const std::string tail(p2p.begin(), p2p.end());
    EXPECT_NE(tail.find(std::string(reinterpret_cast<const char *>(self.data()), 6)), std::string::npos);
    EXPECT_NE(tail.find("wyn-client"), std::string::npos);
    ASSERT_TRUE(last_of(GROUP_OPERATING_CHANNEL, &e));
    ASSERT_EQ(e.buffer.size(), 5u);
    EXPECT_EQ(e.buffer[4], 6);

    wfd_bytes info(16 + 328, 0);
    wfd_result q = query(client, OID_DOT11_ENUM_ASSOCIATION_INFO, info);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wfd_get32(info, 4), 1u);
    EXPECT_EQ(std::memcmp(&info[16 + 6], kGoBssid.data(), 6), 0);

    // The owner's data reaches the OS on the client port (nothing else is
    // connected to hear it).
    ASSERT_EQ(set(client, OID_GEN_CURRENT_PACKET_FILTER, wfd_bytes{0x0B, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    const ULONG indicated = s.indicated;
    const std::vector<UCHAR> msdu = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
    sim_ap_send_data(s.ap, wlan_vap_get_macaddr(client->Vap), kGoBssid.data(), msdu, sim_ap_data_form{});
    EXPECT_TRUE(wait_for([&] { return s.indicated > indicated; })) << "the owner's frame never reached the OS";

    const size_t before = client_count(DISASSOCIATION);
    EXPECT_EQ(set(client, OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(P2pClient11IsConnected(client));
    EXPECT_EQ(client_count(DISASSOCIATION), before + 1);
    ASSERT_TRUE(last_of(DISASSOCIATION, &e));
    EXPECT_EQ(std::memcmp(&e.buffer[4], kGoBssid.data(), 6), 0);
}

// A station port given a P2P role before its glue is on still reports to
// the OS: the glue that does not take a status leaves it to the port.
TEST_F(WfdClientTest, StationStatusWithARoleButNoGlueReachesTheOs)
{
    MP_PORT *station = s.port;
    ASSERT_EQ(station->PortType, ULONG{MP_PORT_TYPE_EXTSTA});
    ASSERT_FALSE(P2pVstaIsActive(station));
    const ULONG saved = station->P2pRole;
    station->P2pRole = 1;
    UCHAR record[8] = {0x80, 1, 8, 0, 0, 0, 0, 0};
    const size_t before = plat_ndis_event_count();
    StaIndicateStatus(station, CONNECTION_COMPLETION, nullptr, record, sizeof record);
    station->P2pRole = saved;
    size_t seen = 0;
    for (auto &e : plat_ndis_events_from(before))
        seen += e.kind == PLAT_EV_STATUS && e.status == CONNECTION_COMPLETION && e.port == station->PortNumber;
    EXPECT_EQ(seen, 1u);
}

// A client port deleted after it was in a group gives its interface back
// before the deletion completes: the next role port, made at once, takes it.
TEST_F(WfdClientTest, ARolePortFollowsAClientThatWasInAGroup)
{
    ASSERT_NO_FATAL_FAILURE(set_group_security(client, 7, 4));
    ASSERT_NO_FATAL_FAILURE(set_group(kGroupSsid));
    plat_workitems_drain();
    ASSERT_EQ(set(client, OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return client_count(LINK_QUALITY) >= 1; }));
    ASSERT_TRUE(P2pClient11IsConnected(client));
    ASSERT_EQ(set(client, OID_GEN_CURRENT_PACKET_FILTER, wfd_bytes{0x0B, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    const ULONG indicated = s.indicated;
    const std::vector<UCHAR> msdu = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
    sim_ap_send_data(s.ap, wlan_vap_get_macaddr(client->Vap), kGoBssid.data(), msdu, sim_ap_data_form{});
    ASSERT_TRUE(wait_for([&] { return s.indicated > indicated; }));
    EXPECT_EQ(set(client, OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(delete_port(client), NDIS_STATUS_SUCCESS);
    client = nullptr;
    for (ULONG roles : {0x20u, 0x40u}) {
        SCOPED_TRACE(roles);
        MP_PORT *next = create_port(roles, roles);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next->Vap, nullptr);
        ASSERT_EQ(delete_port(next), NDIS_STATUS_SUCCESS);
    }
}
