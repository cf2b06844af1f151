// The P2P glue of a station port run by a user-mode P2P service: the faked
// connection to the virtual access point, the statuses handed to the
// service, frames rewritten both ways, EAPOL diverted, and key requests
// left to the port that can install them.
#include <algorithm>
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "tests/os/win_nwf/p2p/wfd_fixture.h"

namespace {
constexpr ULONG kGlueHead = 24;
constexpr NDIS_STATUS kGlueAssocCompletion = 0x40030003;
const UCHAR kGroupOwner[6] = {0x02, 0x00, 0x00, 0x47, 0x4F, 0x01};
const UCHAR kFarHost[6] = {0x02, 0x00, 0x00, 0x48, 0x53, 0x54};

class P2pGlueTest : public WfdRoadTest {
protected:
    MP_PORT *station() const { return s.adapter->PortList[0]; }

    NDIS_STATUS set_role(ULONG on) { return set_inner(P2P_OID_SET_PORT_ROLE, on); }

    // One of the P2P service's switches on the station port (or another).
    NDIS_STATUS set_inner(ULONG oid, ULONG on, MP_PORT *port = nullptr)
    {
        wfd_bytes b(kGlueHead, 0);
        wfd_put32(b, 0, MP_INNER_SET);
        wfd_put32(b, 4, oid);
        b.resize(kGlueHead + 4);
        wfd_put32(b, kGlueHead, on);
        ULONG written = 0, read = 0, needed = 0;
        return MpNicSpecificExtensionRequest(port ? port : station(), b.data(), ULONG(b.size()), ULONG(b.size()),
                                             &written, &read, &needed);
    }

    // One request through the glue's hook: its status, and whether the
    // glue left it to the port.
    NDIS_STATUS glue(NDIS_REQUEST_TYPE type, NDIS_OID oid, wfd_bytes &buffer, bool *passedOn, ULONG *needed = nullptr)
    {
        NDIS_OID_REQUEST r{};
        r.RequestType = type;
        r.PortNumber = station()->PortNumber;
        if (type == NdisRequestSetInformation) {
            r.DATA.SET_INFORMATION.Oid = oid;
            r.DATA.SET_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
            r.DATA.SET_INFORMATION.InformationBufferLength = ULONG(buffer.size());
        } else {
            r.DATA.QUERY_INFORMATION.Oid = oid;
            r.DATA.QUERY_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
            r.DATA.QUERY_INFORMATION.InformationBufferLength = ULONG(buffer.size());
        }
        BOOLEAN passOn = FALSE;
        NDIS_STATUS st = P2pVstaOidRequest(station(), &r, FALSE, &passOn);
        *passedOn = passOn != FALSE;
        if (needed)
            *needed = type == NdisRequestSetInformation ? r.DATA.SET_INFORMATION.BytesNeeded
                                                        : r.DATA.QUERY_INFORMATION.BytesNeeded;
        return st;
    }

    // The dot11 statuses and private records indicated since the mark.
    std::vector<plat_ndis_event> statuses() const
    {
        std::vector<plat_ndis_event> out;
        for (auto &e : plat_ndis_events_from(mark))
            if (e.kind == PLAT_EV_STATUS)
                out.push_back(e);
        return out;
    }
    // The payloads of the private records with code since the mark.
    std::vector<wfd_bytes> records(ULONG code) const
    {
        std::vector<wfd_bytes> out;
        for (auto &e : statuses()) {
            if (ULONG(e.status) != 0x40010012u || e.buffer.size() < 16 || e.buffer[4] != 0x02 ||
                e.buffer[5] != 0x5A || e.buffer[6] != 0x11 || e.buffer[7] != 0x01 || wfd_get32(e.buffer, 8) != code)
                continue;
            EXPECT_EQ(wfd_get32(e.buffer, 0), e.buffer.size() - 4);
            EXPECT_EQ(wfd_get32(e.buffer, 12), e.buffer.size() - 16);
            out.emplace_back(e.buffer.begin() + 16, e.buffer.end());
        }
        return out;
    }

    // A data frame: frame control, three addresses, optional QoS control,
    // LLC/SNAP with the ether type, a few payload bytes.
    static wfd_bytes data_frame(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                                USHORT etherType)
    {
        wfd_bytes f(24, 0);
        f[0] = fc0;
        f[1] = fc1;
        std::memcpy(&f[4], a1, 6);
        std::memcpy(&f[10], a2, 6);
        std::memcpy(&f[16], a3, 6);
        if (fc0 & 0x80)
            f.insert(f.end(), {0x06, 0x00});
        f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(etherType >> 8), UCHAR(etherType)});
        f.insert(f.end(), {0x01, 0x03, 0x00, 0x5F});
        return f;
    }
};

TEST_F(P2pGlueTest, FakedConnectionRewritesFramesBothWaysAndDivertsEapol)
{
    ASSERT_EQ(set_role(1), NDIS_STATUS_SUCCESS);
    ASSERT_NE(station()->P2pGlue, nullptr);
    ASSERT_TRUE(P2pVstaIsActive(station()));
    UCHAR vap[6], shown[6];
    std::memcpy(vap, station()->CurrentMacAddress, 6);
    std::memcpy(shown, vap, 6);
    shown[0] |= 0x1E;

    // Before the faked connection: no association to report, frames go
    // nowhere.
    wfd_bytes info(344, 0);
    bool passedOn = true;
    EXPECT_EQ(glue(NdisRequestQueryInformation, OID_DOT11_ENUM_ASSOCIATION_INFO, info, &passedOn),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(passedOn);
    wfd_bytes early = data_frame(0x08, 0x02, vap, kGroupOwner, kFarHost, 0x0800);
    EXPECT_TRUE(P2pVstaReceiveHook(station(), early.data(), ULONG(early.size()))) << "a frame before the connection";

    // Keys go to the port: the glue never says it installed one.
    const NDIS_OID keys[] = {OID_DOT11_CIPHER_DEFAULT_KEY, OID_DOT11_CIPHER_DEFAULT_KEY_ID,
                             OID_DOT11_CIPHER_KEY_MAPPING_KEY};
    for (NDIS_OID oid : keys) {
        wfd_bytes key(64, 0);
        EXPECT_EQ(glue(NdisRequestSetInformation, oid, key, &passedOn), NDIS_STATUS_INVALID_OID) << std::hex << oid;
        EXPECT_TRUE(passedOn) << std::hex << oid;
    }
    // Any other set is taken without effect; a scan is confirmed at once.
    wfd_bytes filter(4, 0);
    EXPECT_EQ(glue(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, filter, &passedOn), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(passedOn);
    mark = plat_ndis_event_count();
    wfd_bytes scan(60, 0);
    EXPECT_EQ(glue(NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, scan, &passedOn), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(ULONG(statuses()[0].status), ULONG(NDIS_STATUS_DOT11_SCAN_CONFIRM));

    // The desired SSID list: one entry kept, the list's size learnt either
    // way.
    auto ssid_list = [](ULONG entries) {
        wfd_bytes b(12 + 36 * entries, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 48;
        wfd_put32(b, 4, entries);
        wfd_put32(b, 8, entries);
        for (ULONG i = 0; i < entries; ++i) {
            wfd_put32(b, 12 + 36 * i, 6);
            std::memcpy(&b[16 + 36 * i], "wyn-ap", 6);
        }
        return b;
    };
    struct ssid_row {
        ULONG entries;
        NDIS_STATUS status;
        ULONG needed;
    };
    const ssid_row ssids[] = {{2, NDIS_STATUS_INVALID_LENGTH, 84}, {1, NDIS_STATUS_SUCCESS, 48}};
    for (const ssid_row &r : ssids) {
        wfd_bytes list = ssid_list(r.entries);
        ULONG needed = 0;
        EXPECT_EQ(glue(NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, list, &passedOn, &needed), r.status)
            << r.entries;
        EXPECT_EQ(needed, r.needed) << r.entries;
    }

    // The faked connection, in order, to the virtual access point.
    mark = plat_ndis_event_count();
    wfd_bytes none;
    ASSERT_EQ(glue(NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, none, &passedOn), NDIS_STATUS_SUCCESS);
    std::vector<ULONG> dot11;
    for (auto &e : statuses())
        if ((ULONG(e.status) & 0xFFFF0000u) == 0x40030000u) {
            dot11.push_back(ULONG(e.status));
            if (ULONG(e.status) == kGlueAssocCompletion) {
                ASSERT_EQ(e.buffer.size(), 100u);
                // The station port's layout, as the OS reads it.
                nwifi_assoc_completion a;
                ASSERT_EQ(nwifi_decode_assoc_completion(e.buffer, &a), NDIS_STATUS_SUCCESS)
                    << "the OS refuses the faked association completion";
                EXPECT_EQ(0, std::memcmp(a.mac, shown, 6)) << "the completion names the virtual BSSID";
                EXPECT_EQ(a.status, 0u);
                EXPECT_EQ(a.revision, 2);
                EXPECT_EQ(a.auth_algorithm, 1u);
                EXPECT_EQ(a.unicast_cipher, 0u);
                EXPECT_EQ(a.phy_ids, std::vector<ULONG>{0xFFFFFFFFu});
                EXPECT_TRUE(a.beacon.empty());
                EXPECT_EQ(wfd_get32(e.buffer, 76), 2u) << "DS information";
            }
        }
    const std::vector<ULONG> order = {0x40030004, 0x40030002, 0x40030003, 0x40030005, 0x4003000C};
    EXPECT_EQ(dot11, order);
    // Its link comes up for the OS, as the rest of it: not for the service.
    size_t linkUp = 0;
    for (auto &e : statuses())
        if (ULONG(e.status) == ULONG(NDIS_STATUS_LINK_STATE) && e.port == station()->PortNumber) {
            ++linkUp;
            EXPECT_EQ(wfd_get32(e.buffer, 4), 1u) << "connected";
        }
    EXPECT_EQ(linkUp, 1u) << "the OS never saw the faked connection's link come up";
    EXPECT_TRUE(records(ULONG(NDIS_STATUS_LINK_STATE)).empty()) << "the link state went to the service";
    EXPECT_EQ(glue(NdisRequestQueryInformation, OID_DOT11_ENUM_ASSOCIATION_INFO, info, &passedOn),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wfd_get32(info, 4), 1u);
    EXPECT_EQ(0, std::memcmp(&info[16], shown, 6));
    EXPECT_EQ(0, std::memcmp(&info[22], shown, 6));
    // The entry in the station port's layout: listen interval, then the
    // association id, state and up-time behind the supported rates.
    EXPECT_EQ(info[16 + 14], 3);
    EXPECT_TRUE(std::all_of(info.begin() + 16 + 16, info.begin() + 16 + 272, [](UCHAR b) { return b == 0; }))
        << "written into the supported rates";
    EXPECT_EQ(info[16 + 272], 1) << "association id";
    EXPECT_EQ(wfd_get32(info, 16 + 276), 3u) << "associated";

    // The port's own association completion names the group owner: the
    // service gets it as a private record, the glue keeps the peer.
    mark = plat_ndis_event_count();
    wfd_bytes completion(100, 0);
    std::memcpy(&completion[4], kGroupOwner, 6);
    EXPECT_TRUE(P2pVstaIndicateStatus(station(), kGlueAssocCompletion, nullptr, completion.data(), ULONG(completion.size())));
    ASSERT_EQ(records(kGlueAssocCompletion).size(), 1u);
    EXPECT_EQ(records(kGlueAssocCompletion)[0], completion);

    // Received: from the group owner, shown as from the virtual access
    // point; EAPOL to us (plain and QoS) goes to the service whole.
    wfd_bytes in = data_frame(0x08, 0x02, vap, kGroupOwner, kFarHost, 0x0800);
    EXPECT_FALSE(P2pVstaReceiveHook(station(), in.data(), ULONG(in.size())));
    EXPECT_EQ(0, std::memcmp(&in[10], shown, 6)) << "transmitter rewritten";
    EXPECT_EQ(0, std::memcmp(&in[16], kFarHost, 6));
    mark = plat_ndis_event_count();
    const UCHAR kinds[] = {0x08, 0x88};
    for (UCHAR fc0 : kinds) {
        wfd_bytes eapol = data_frame(fc0, 0x02, vap, kGroupOwner, kGroupOwner, 0x888E);
        const wfd_bytes sent = eapol;
        EXPECT_TRUE(P2pVstaReceiveHook(station(), eapol.data(), ULONG(eapol.size()))) << int(fc0);
        EXPECT_EQ(eapol, sent) << "an EAPOL frame is left as it came";
    }
    const std::vector<wfd_bytes> diverted = records(0x10010001);
    ASSERT_EQ(diverted.size(), 2u);
    EXPECT_EQ(diverted[1], data_frame(0x88, 0x02, vap, kGroupOwner, kGroupOwner, 0x888E));

    // Sent: to the virtual access point, out to the group owner.
    wfd_bytes out = data_frame(0x08, 0x01, shown, vap, kFarHost, 0x0800);
    EXPECT_EQ(P2pVstaSendHook(station(), out.data(), ULONG(out.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&out[4], kGroupOwner, 6)) << "receiver rewritten";
    wfd_bytes stray = data_frame(0x08, 0x01, kFarHost, vap, kFarHost, 0x0800);
    EXPECT_EQ(P2pVstaSendHook(station(), stray.data(), ULONG(stray.size())), STATUS_UNSUCCESSFUL);
    UCHAR nearShown[6];
    std::memcpy(nearShown, shown, 6);
    nearShown[5] ^= 0x01;
    wfd_bytes nearStray = data_frame(0x08, 0x01, nearShown, vap, kFarHost, 0x0800);
    EXPECT_EQ(P2pVstaSendHook(station(), nearStray.data(), ULONG(nearStray.size())), STATUS_UNSUCCESSFUL)
        << "a receiver one last byte from the virtual access point is not it";
    EXPECT_EQ(0, std::memcmp(&nearStray[4], nearShown, 6)) << "left as it came";

    // The flag off: the hooks stand aside; the context lives until the port goes.
    ASSERT_EQ(set_role(0), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(P2pVstaIsActive(station()));
}

// The group owner's side: a frame the OS sends to the virtual access point
// from the vap leaves as the group owner's own, from the distribution
// system; an address one last byte away from either is another's, and the
// frame is refused as it came.
// A station port made while the adapter has P2P on carries the glue from
// its start; once the P2P service gives it the P2P mode, the station's own
// reports (the link quality among them) go to the service, not to the OS.
TEST_F(P2pGlueTest, AStationOfAP2pAdapterHandsItsStatusesToTheServiceInItsRole)
{
    MP_PORT *sta = create_port(0, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    ASSERT_NE(sta, nullptr);
    ASSERT_EQ(sta->PortType, ULONG{MP_PORT_TYPE_EXTSTA});
    ASSERT_NE(sta->P2pGlue, nullptr) << "no glue on a station of a P2P adapter";
    EXPECT_FALSE(P2pVstaIsActive(sta)) << "the glue's hooks wait for its flag";
    auto *part = reinterpret_cast<MP_STA_PORT *>(sta);
    auto report = [&] {
        NdisAcquireSpinLock(&part->connectionLock);
        part->associationState = STA_ASSOC_ASSOCIATED;
        NdisReleaseSpinLock(&part->connectionLock);
        mark = plat_ndis_event_count();
        StaUpdateLinkQuality(sta, TRUE);
        NdisAcquireSpinLock(&part->connectionLock);
        part->associationState = STA_ASSOC_NONE;
        NdisReleaseSpinLock(&part->connectionLock);
        size_t os = 0;
        for (const plat_ndis_event &e : statuses())
            os += e.status == NDIS_STATUS_DOT11_LINK_QUALITY && e.port == sta->PortNumber;
        return std::make_pair(os, records(NDIS_STATUS_DOT11_LINK_QUALITY).size());
    };
    EXPECT_EQ(report(), std::make_pair(size_t{1}, size_t{0})) << "without the mode the OS hears it";
    ASSERT_EQ(set_inner(P2P_OID_SET_P2P_MODE, 1, sta), NDIS_STATUS_SUCCESS);
    ASSERT_NE(sta->P2pRole, 0u);
    EXPECT_EQ(report(), std::make_pair(size_t{0}, size_t{1})) << "with the mode only the service hears it";
    ASSERT_EQ(set_inner(P2P_OID_SET_P2P_MODE, 0, sta), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(delete_port(sta), NDIS_STATUS_SUCCESS);
}

TEST_F(P2pGlueTest, GroupOwnerSendsOnlyFramesBetweenTheVapAndTheVirtualAccessPoint)
{
    // The station port turned group owner, as the P2P service does it: the
    // glue and the P2P role on, then the access point's operation mode.
    ASSERT_EQ(set_role(1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_inner(P2P_OID_SET_P2P_MODE, 1), NDIS_STATUS_SUCCESS);
    MP_PORT *go = change_mode(station(), DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    ASSERT_NE(go, nullptr);
    ASSERT_EQ(go->PortType, ULONG{MP_PORT_TYPE_P2P_GO});
    ASSERT_NE(go->Vap, nullptr);
    ASSERT_TRUE(P2pVstaIsActive(go));
    UCHAR vap[6], shown[6], nearVap[6], nearShown[6];
    std::memcpy(vap, wlan_vap_get_macaddr(go->Vap), 6);
    std::memcpy(shown, vap, 6);
    shown[0] |= 0x1E;
    std::memcpy(nearVap, vap, 6);
    nearVap[5] ^= 0x01;
    std::memcpy(nearShown, shown, 6);
    nearShown[5] ^= 0x01;
    struct row {
        const char *name;
        UCHAR fc1;
        const UCHAR *a1, *a2;
        NDIS_STATUS status;
        bool rewritten;
    };
    const row rows[] = {
        {"to the virtual access point from the vap", 0x01, shown, vap, NDIS_STATUS_SUCCESS, true},
        {"receiver one last byte from the virtual access point", 0x01, nearShown, vap, STATUS_UNSUCCESSFUL, false},
        {"transmitter one last byte from the vap", 0x01, shown, nearVap, STATUS_UNSUCCESSFUL, false},
        {"from the distribution system", 0x02, shown, vap, STATUS_UNSUCCESSFUL, false},
        {"four addresses", 0x03, shown, vap, NDIS_STATUS_SUCCESS, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wfd_bytes f = data_frame(0x08, r.fc1, r.a1, r.a2, kFarHost, 0x0800);
        const wfd_bytes sent = f;
        EXPECT_EQ(P2pVstaSendHook(go, f.data(), ULONG(f.size())), r.status);
        if (!r.rewritten) {
            EXPECT_EQ(f, sent) << "left as it came";
            continue;
        }
        EXPECT_EQ(f[1] & 0x03, 0x02) << "from the distribution system";
        EXPECT_EQ(0, std::memcmp(&f[4], kFarHost, 6)) << "receiver: the old address 3";
        EXPECT_EQ(0, std::memcmp(&f[10], vap, 6));
        EXPECT_EQ(0, std::memcmp(&f[16], vap, 6)) << "address 3: the old transmitter";
    }
    // Received from a client (to the distribution system): a frame for us
    // or for a group is the virtual access point's, from the distribution
    // system; a frame for another station stays as it came.
    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const UCHAR other[6] = {0x02, 0x00, 0x00, 0x4F, 0x54, 0x48};
    // The glue passes received frames only once the OS connected.
    NDIS_OID_REQUEST r{};
    r.RequestType = NdisRequestSetInformation;
    r.PortNumber = go->PortNumber;
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_CONNECT_REQUEST;
    BOOLEAN passOn = FALSE;
    ASSERT_EQ(P2pVstaOidRequest(go, &r, FALSE, &passOn), NDIS_STATUS_SUCCESS);
    struct rx_row {
        const char *name;
        const UCHAR *da;
        bool rewritten;
    } const received[] = {
        {"to a group", group, true},
        {"to us", vap, true},
        {"to another station", other, false},
    };
    for (const rx_row &r : received) {
        SCOPED_TRACE(r.name);
        wfd_bytes f = data_frame(0x08, 0x01, vap, kGroupOwner, r.da, 0x0800);
        const wfd_bytes came = f;
        EXPECT_FALSE(P2pVstaReceiveHook(go, f.data(), ULONG(f.size())));
        if (!r.rewritten) {
            EXPECT_EQ(f, came) << "left as it came";
            continue;
        }
        EXPECT_EQ(f[1] & 0x03, 0x02) << "from the distribution system";
        EXPECT_EQ(0, std::memcmp(&f[4], r.da, 6)) << "receiver: the old address 3";
        EXPECT_EQ(0, std::memcmp(&f[10], shown, 6)) << "transmitter: the virtual access point";
        EXPECT_EQ(0, std::memcmp(&f[16], kGroupOwner, 6)) << "address 3: the client";
    }
    ASSERT_EQ(set_role(0), NDIS_STATUS_SUCCESS);
}
} // namespace
