// The soft AP's OID handlers over what the OS hands them: the excluded
// list, the peer list, the decision's revisions, the glue's EAPOL send, and
// the header walk that finds the ether type of a received data frame.
#include "ap_fixture.h"
#include <algorithm>
#include <memory>
#include "os/win_nwf/Mp_OidSet.h"
#include "platform/nwifi_session.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

const UCHAR BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A listed address by its last byte: 0xFF the broadcast address, 0xFE a
// group address one last byte short of it, else a station.
void listed_mac(UCHAR m[6], UCHAR last)
{
    if (last >= 0xFE) {
        std::memcpy(m, BROADCAST, 6);
        m[5] = last;
    } else {
        ap_station_mac(m, last);
    }
}

std::vector<UCHAR> mac_list(const std::vector<UCHAR> &lasts, ULONG count)
{
    std::vector<UCHAR> b(12, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 18;
    std::memcpy(&b[4], &count, 4);
    std::memcpy(&b[8], &count, 4);
    for (UCHAR last : lasts) {
        UCHAR m[6];
        listed_mac(m, last);
        b.insert(b.end(), m, m + 6);
    }
    return b;
}

using ApOidTest = ApPortTest;

TEST_F(ApOidTest, EveryExcludedAddressIsKeptOut)
{
    struct excl_case {
        const char *name;
        std::vector<UCHAR> lasts;
        ULONG count;
        int cut; // bytes taken off the end of the buffer
        NDIS_STATUS status;
        bool everybody; // no station outside the list is admitted either
    };
    const excl_case cases[] = {
        {"one", {0x31}, 1, 0, NDIS_STATUS_SUCCESS, false},
        {"four", {0x31, 0x32, 0x33, 0x34}, 4, 0, NDIS_STATUS_SUCCESS, false},
        {"everybody", {0xFF}, 1, 0, NDIS_STATUS_SUCCESS, true},
        {"broadcast first among others", {0xFF, 0x31}, 2, 0, NDIS_STATUS_SUCCESS, false},
        // Only the broadcast address to its last byte means everybody.
        {"a group address one byte short of broadcast", {0xFE}, 1, 0, NDIS_STATUS_SUCCESS, false},
        {"none", {}, 0, 0, NDIS_STATUS_SUCCESS, false},
        {"five", {0x31, 0x32, 0x33, 0x34, 0x35}, 5, 0, NDIS_STATUS_INVALID_LENGTH, false},
        {"count past the buffer", {0x31, 0x32}, 2, 1, NDIS_STATUS_INVALID_LENGTH, false},
        // 6 x count wraps to 6 in 32 bits.
        {"count that wraps", {0x31}, 0x2AAAAAAB, 0, NDIS_STATUS_INVALID_LENGTH, false},
        {"head cut", {}, 0, 1, NDIS_STATUS_INVALID_LENGTH, false},
    };
    for (const excl_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A list in place before: a refused set leaves it.
        std::vector<UCHAR> before = mac_list({0x3F}, 1);
        ULONG read = 0;
        ASSERT_EQ(Ap11SetExcludedMACAddressList(port, before.data(), static_cast<ULONG>(before.size()), &read),
                  NDIS_STATUS_SUCCESS);
        std::vector<UCHAR> b = mac_list(c.lasts, c.count);
        b.resize(b.size() - c.cut);
        read = 0;
        EXPECT_EQ(Ap11SetExcludedMACAddressList(port, b.data(), static_cast<ULONG>(b.size()), &read), c.status);
        UCHAR other[6], old[6];
        mac(other, 0x50);
        mac(old, 0x3F);
        if (c.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(ap->ExcludedCount, 1u);
            EXPECT_EQ(ieee80211_acl_check(vap, old), 0);
            EXPECT_EQ(ieee80211_acl_check(vap, other), 1);
            continue;
        }
        EXPECT_EQ(read, 12 + 6 * c.count);
        EXPECT_EQ(ap->ExcludedCount, c.count);
        EXPECT_EQ(ap->ExcludeAll, c.everybody ? 1u : 0u);
        for (UCHAR last : c.lasts) {
            if (last == 0xFF)
                continue;
            UCHAR m[6];
            listed_mac(m, last);
            EXPECT_EQ(ieee80211_acl_check(vap, m), 0) << "listed address " << int(last) << " admitted";
        }
        EXPECT_EQ(ieee80211_acl_check(vap, other), c.everybody ? 0 : 1);
        EXPECT_EQ(ieee80211_acl_check(vap, old), c.everybody ? 0 : 1) << "the old list was not replaced";

        // The query gives the list back; a buffer short of it says how much.
        std::vector<UCHAR> q(12 + 6 * c.count, 0xCC);
        ULONG written = 0, needed = 0;
        EXPECT_EQ(Ap11QueryExcludedMACAddressList(port, q.data(), static_cast<ULONG>(q.size()), &written, &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, q.size());
        EXPECT_EQ(std::vector<UCHAR>(q.begin() + 12, q.end()), std::vector<UCHAR>(b.begin() + 12, b.end()));
        if (c.count) {
            std::vector<UCHAR> s(q.size() - 1);
            EXPECT_EQ(Ap11QueryExcludedMACAddressList(port, s.data(), static_cast<ULONG>(s.size()), &written,
                                                      &needed),
                      NDIS_STATUS_BUFFER_OVERFLOW);
            EXPECT_EQ(needed, q.size());
            EXPECT_EQ(u32(s, 4), 0u) << "entries";
            EXPECT_EQ(u32(s, 8), c.count) << "total";
        }
    }
}

TEST_F(ApOidTest, PeerRatesNeverComeFromPastTheRateSet)
{
    ieee80211_node *ni = station(0x41, 3);
    ASSERT_NE(ni, nullptr);
    ni->rates.rs_nrates = 255; // as a faulty count would be
    for (size_t i = 0; i < sizeof ni->rates.rs_rates; ++i)
        ni->rates.rs_rates[i] = static_cast<UCHAR>(0x80 | (i + 1));
    std::vector<UCHAR> b(AP_PEER_INFO_HEAD + AP_PEER_INFO_SIZE, 0xCC);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(Ap11EnumeratePeerInfo(port, b.data(), static_cast<ULONG>(b.size()), &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, b.size());
    const UCHAR *e = &b[AP_PEER_INFO_HEAD];
    UCHAR m[6];
    mac(m, 0x41);
    EXPECT_EQ(std::memcmp(e, m, 6), 0);
    EXPECT_EQ(e[24], 1) << "rates go without their basic bit";
    for (ULONG i = sizeof ni->rates.rs_rates; i < 255; ++i)
        ASSERT_EQ(e[24 + i], 0) << "rate byte " << i << " came from past the rate set";
    EXPECT_EQ(e[280], 3) << "association id";

    // Two stations do not fit one entry's room: the total says what would.
    ASSERT_NE(station(0x42, 4), nullptr);
    EXPECT_EQ(Ap11EnumeratePeerInfo(port, b.data(), static_cast<ULONG>(b.size()), &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(written, AP_PEER_INFO_HEAD + AP_PEER_INFO_SIZE);
    EXPECT_EQ(needed, AP_PEER_INFO_HEAD + 2 * AP_PEER_INFO_SIZE);
    EXPECT_EQ(u32(b, 4), 1u);
    EXPECT_EQ(u32(b, 8), 2u);
}

// A peer's counters come from its node: frames received whole as decrypt
// and receive successes, its errors as failures, what was sent to it as
// transmit successes; the association stamp in the OS's time unit.
TEST_F(ApOidTest, PeerCountersAndUpTimeComeFromTheNode)
{
    ieee80211_node *ni = station(0x43, 5);
    ASSERT_NE(ni, nullptr);
    ni->assoc_time = 7; // ticks
    ni->tx_frames = 11;
    const struct {
        ULONG stat;
        ULONG times;
    } counted[] = {
        {IEEE80211_NODE_STAT_RX_DATA, 20},   {IEEE80211_NODE_STAT_RX_MGMT, 3},  {IEEE80211_NODE_STAT_TX_MGMT, 2},
        {IEEE80211_NODE_STAT_RX_DECRYPT, 4}, {IEEE80211_NODE_STAT_RX_DUP, 1},   {IEEE80211_NODE_STAT_RX_DEMIC, 2},
        {IEEE80211_NODE_STAT_RX_DECAP, 3},   {IEEE80211_NODE_STAT_RX_PRIVACY, 5},
    };
    for (const auto &c : counted)
        for (ULONG i = 0; i < c.times; ++i)
            ieee80211_node_stat_inc(ni, c.stat);
    std::vector<UCHAR> b(AP_PEER_INFO_HEAD + AP_PEER_INFO_SIZE, 0xCC);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(Ap11EnumeratePeerInfo(port, b.data(), static_cast<ULONG>(b.size()), &written, &needed),
              NDIS_STATUS_SUCCESS);
    const size_t e = AP_PEER_INFO_HEAD;
    auto u64 = [&](size_t at) { return ULONGLONG{u32(b, e + at)} | ULONGLONG{u32(b, e + at + 4)} << 32; };
    EXPECT_EQ(u64(296), 7ull * KeQueryTimeIncrement()) << "association up-time";
    EXPECT_EQ(u64(304), 20u) << "decrypt successes: data received whole";
    EXPECT_EQ(u64(312), 4u) << "decrypt failures";
    EXPECT_EQ(u64(320), 11u + 2u) << "transmit successes: data and management sent";
    EXPECT_EQ(u64(328), 0u) << "transmit failures";
    EXPECT_EQ(u64(336), 20u + 3u) << "receive successes: data and management received";
    EXPECT_EQ(u64(344), 1u + 2u + 3u + 5u + 4u) << "receive failures: the four error counts and decrypt failures";
}

// An AP port's scan: passive, forced above priority 2, the request's IEs
// copied when they lie inside it, its restriction kept; a scan the scanner
// would refuse is never built.
TEST_F(ApOidTest, ScanParametersFromTheRequest)
{
    struct scan_case {
        const char *name;
        ULONG ieOffset, ieLength, priority;
        UCHAR restricted;
        ULONG length; // of the request: 0 the whole buffer
        NDIS_STATUS status;
    };
    const scan_case cases[] = {
        {"IEs inside the request", 4, 6, 1, 0, 0, NDIS_STATUS_SUCCESS},
        {"forced and restricted", 0, 0, 3, 1, 0, NDIS_STATUS_SUCCESS},
        {"IEs past its end", 4, 7, 1, 0, 0, NDIS_STATUS_INVALID_DATA},
        {"IE offset that wraps", 0xFFFFFFFC, 6, 1, 0, 0, NDIS_STATUS_INVALID_DATA},
        {"no variable part", 0, 0, 1, 0, 40, NDIS_STATUS_SUCCESS},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> req(56 + 10, 0);
        std::memcpy(&req[48], &c.ieOffset, 4);
        std::memcpy(&req[52], &c.ieLength, 4);
        req[16] = c.restricted;
        for (ULONG i = 0; i < 10; ++i)
            req[56 + i] = static_cast<UCHAR>(0xA0 + i);
        MP_SCAN_PARAMS params{};
        const ULONG length = c.length ? c.length : static_cast<ULONG>(req.size());
        EXPECT_EQ(Ap11FillScanParams(port, &params, req.data(), length, c.priority, 1, nullptr, 0), c.status);
        if (c.status == NDIS_STATUS_SUCCESS) {
            ASSERT_NE(params.Scan, nullptr);
            const ieee80211_scan_params &p = *params.Scan;
            EXPECT_TRUE(p.flags & IEEE80211_SCAN_PASSIVE);
            EXPECT_EQ((p.flags & IEEE80211_SCAN_FORCED) != 0, c.priority > 2);
            EXPECT_GE(p.max_rest_time, p.min_rest_time) << "a rest the scanner refuses";
            EXPECT_EQ(p.restricted_scan, c.restricted);
            ASSERT_EQ(p.ie_len, c.length ? 0u : c.ieLength);
            if (p.ie_len) {
                EXPECT_EQ(std::memcmp(p.ie_data, &req[56 + c.ieOffset], p.ie_len), 0);
            }
            EXPECT_EQ(params.ScanIdFull, &ap->ScanIdFull);
        }
        Port11FreeScanParams(port, &params);
    }
}

TEST_F(ApOidTest, DecisionRevisionFollowsPortTypeAndBufferSize)
{
    UCHAR m[6];
    mac(m, 0x43);
    ieee80211_node *ni = station(0x43);
    ASSERT_NE(ni, nullptr);
    // The decision accepts and its byte 24, when the buffer has one, is a
    // Wi-Fi Direct status of 7: only a revision-2 decision stores it, for
    // the group owner's association response.
    struct rev_case {
        ULONG type;
        ULONG length;
        UCHAR revision;
        LONG state;
        NDIS_STATUS status;
        ULONG read, needed;
        UCHAR p2p;
    };
    constexpr UCHAR KEPT = 9;
    const rev_case cases[] = {
        {MP_PORT_TYPE_EXTAP, 24, 1, AP_STATE_STARTED, NDIS_STATUS_SUCCESS, 24, 0, 0},
        {MP_PORT_TYPE_EXTAP, 28, 2, AP_STATE_STARTED, NDIS_STATUS_SUCCESS, 24, 0, 0},
        {MP_PORT_TYPE_EXTAP, 23, 1, AP_STATE_STARTED, NDIS_STATUS_INVALID_LENGTH, 0, 24, KEPT},
        {MP_PORT_TYPE_EXTAP, 24, 1, AP_STATE_IDLE, STATUS_INVALID_DEVICE_STATE, 0, 0, KEPT},
        {MP_PORT_TYPE_WFD_GO, 26, 1, AP_STATE_STARTED, NDIS_STATUS_SUCCESS, 24, 0, 0},
        {MP_PORT_TYPE_WFD_GO, 28, 2, AP_STATE_STARTED, NDIS_STATUS_SUCCESS, 28, 0, 7},
        {MP_PORT_TYPE_WFD_GO, 28, 1, AP_STATE_STARTED, NDIS_STATUS_INVALID_DATA, 0, 0, KEPT},
        {MP_PORT_TYPE_WFD_GO, 20, 1, AP_STATE_STARTED, NDIS_STATUS_INVALID_LENGTH, 0, 28, KEPT},
    };
    for (const rev_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.length << " bytes, revision "
                                        << int(c.revision));
        port->PortType = c.type;
        ap->ApState = c.state;
        ni->assoc_status = 1;
        ni->p2p_status = KEPT;
        std::vector<UCHAR> d(c.length, 0);
        if (c.length >= 13) {
            d[0] = 0x80;
            d[1] = c.revision;
            d[2] = static_cast<UCHAR>(c.length >= 28 ? 28 : 24);
            std::memcpy(&d[4], m, 6);
            d[10] = 1;
        }
        if (c.length > 24)
            d[24] = 7;
        NDIS_OID_REQUEST r = set_request(OID_DOT11_INCOMING_ASSOCIATION_DECISION, d);
        EXPECT_EQ(Ap11DirectOidRequest(port, &r), c.status);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesRead, c.read);
        EXPECT_EQ(r.DATA.SET_INFORMATION.BytesNeeded, c.needed);
        EXPECT_EQ(ni->assoc_status, c.status == NDIS_STATUS_SUCCESS ? 0 : 1);
        EXPECT_EQ(ni->p2p_status, c.p2p);
    }
}

TEST_F(ApOidTest, GlueEapolSendChecksTheFrameLengthAgainstTheRequest)
{
    ad->SoftApSwitch = 1;
    ASSERT_EQ(VistaApAttach(port), NDIS_STATUS_SUCCESS);
    BOOLEAN passOn = FALSE;
    std::vector<UCHAR> none;
    NDIS_OID_REQUEST start = set_request(OID_DOT11_START_AP_REQUEST, none);
    (void)VistaApOidRequest(port, &start, FALSE, &passOn);
    struct send_case {
        ULONG frame;    // the length the request states
        ULONG carried;  // frame bytes behind the 12-byte head
        bool refused;
    };
    const send_case cases[] = {
        {100, 100, false},
        {101, 100, true},
        {0xFFFFFFFF, 100, true},
        {0xFFFFFFF5, 100, true}, // 12 + length wraps to 1
        {0, 100, true},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " stated, " << c.carried << " carried");
        std::vector<UCHAR> b(12 + c.carried, 0x5A);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 16;
        b[3] = 0;
        std::memcpy(&b[4], &c.frame, 4);
        NDIS_OID_REQUEST r = set_request(0xFFA30009, b);
        NDIS_STATUS s = VistaApOidRequest(port, &r, FALSE, &passOn);
        EXPECT_FALSE(passOn);
        if (c.refused) {
            EXPECT_EQ(s, NDIS_STATUS_INVALID_DATA);
        } else {
            EXPECT_NE(s, NDIS_STATUS_INVALID_DATA);
        }
    }
    VistaApDetach(port);
}

// The glue's faked connection is read by the OS as the station port's own:
// the completion decodes whole, the association list carries its entry in
// the station's layout.
TEST_F(ApOidTest, GlueConnectionRecordsAreTheStationsLayout)
{
    ad->SoftApSwitch = 1;
    ASSERT_EQ(VistaApAttach(port), NDIS_STATUS_SUCCESS);
    BOOLEAN passOn = FALSE;
    std::vector<UCHAR> none;
    mark = plat_ndis_event_count();
    NDIS_OID_REQUEST connect = set_request(OID_DOT11_CONNECT_REQUEST, none);
    ASSERT_EQ(VistaApOidRequest(port, &connect, FALSE, &passOn), NDIS_STATUS_SUCCESS);
    bool seen = false;
    for (const plat_ndis_event &e : statuses())
        if (ULONG(e.status) == 0x40030003u) {
            seen = true;
            nwifi_assoc_completion a;
            ASSERT_EQ(nwifi_decode_assoc_completion(e.buffer, &a), NDIS_STATUS_SUCCESS)
                << "the OS refuses the faked association completion";
            EXPECT_EQ(a.status, 0u);
            EXPECT_EQ(a.auth_algorithm, 1u);
            EXPECT_EQ(a.phy_ids, std::vector<ULONG>{0xFFFFFFFFu});
            EXPECT_TRUE(a.beacon.empty());
        }
    EXPECT_TRUE(seen);
    std::vector<UCHAR> info(344, 0);
    NDIS_OID_REQUEST q{};
    q.RequestType = NdisRequestQueryInformation;
    q.PortNumber = port->PortNumber;
    q.DATA.QUERY_INFORMATION.Oid = OID_DOT11_ENUM_ASSOCIATION_INFO;
    q.DATA.QUERY_INFORMATION.InformationBuffer = info.data();
    q.DATA.QUERY_INFORMATION.InformationBufferLength = ULONG(info.size());
    ASSERT_EQ(VistaApOidRequest(port, &q, FALSE, &passOn), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(info[16 + 14], 3);
    EXPECT_TRUE(std::all_of(info.begin() + 16 + 16, info.begin() + 16 + 272, [](UCHAR b) { return b == 0; }))
        << "written into the supported rates";
    EXPECT_EQ(info[16 + 272], 1);
    UCHAR state[4];
    std::memcpy(state, &info[16 + 276], 4);
    EXPECT_EQ(state[0], 3);
    VistaApDetach(port);
}

// The glue rewrites only frames of its own addresses: received ones to the
// vap, sent ones to the shown peer from the vap; an address one last byte
// away is another's.
TEST_F(ApOidTest, GlueRewritesOnlyFramesOfItsOwnAddresses)
{
    ad->SoftApSwitch = 1;
    ASSERT_EQ(VistaApAttach(port), NDIS_STATUS_SUCCESS);
    UCHAR vapMac[6], shown[6];
    if (port->Vap)
        std::memcpy(vapMac, wlan_vap_get_macaddr(port->Vap), 6);
    else
        std::memcpy(vapMac, port->AssignedAddress, 6);
    std::memcpy(shown, vapMac, 6);
    shown[0] |= 0x0E;
    const UCHAR station[6] = {0x02, 0x44, 0x44, 0x44, 0x44, 0x01};
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto frame = [](const UCHAR *a1, const UCHAR *a2, const UCHAR *a3) {
        std::vector<UCHAR> f(24 + 8, 0);
        f[0] = 0x08;
        f[1] = 0x01; // to the DS
        std::memcpy(&f[4], a1, 6);
        std::memcpy(&f[10], a2, 6);
        std::memcpy(&f[16], a3, 6);
        return f;
    };
    UCHAR nearMac[6], nearShown[6];
    std::memcpy(nearMac, vapMac, 6);
    std::memcpy(nearShown, shown, 6);
    nearMac[5] ^= 0x01;
    nearShown[5] ^= 0x01;
    // Received: to the vap's address.
    for (const UCHAR *to : {static_cast<const UCHAR *>(vapMac), static_cast<const UCHAR *>(nearMac)}) {
        const bool ours = to == vapMac;
        SCOPED_TRACE(ours ? "received to our address" : "received to an address one last byte away");
        std::vector<UCHAR> in = frame(to, station, bcast);
        const std::vector<UCHAR> sent = in;
        EXPECT_FALSE(VistaApReceiveHook(port, in.data(), ULONG(in.size())));
        EXPECT_EQ(in != sent, ours) << "rewritten";
        if (!ours)
            continue;
        EXPECT_EQ(in[1] & 0x03, 0x02);
        EXPECT_EQ(0, std::memcmp(&in[4], bcast, 6)) << "receiver: the old address 3";
        EXPECT_EQ(0, std::memcmp(&in[10], shown, 6)) << "transmitter: the shown peer";
        EXPECT_EQ(0, std::memcmp(&in[16], station, 6)) << "address 3: the station";
    }
    // Sent: to the shown peer, from the vap's address.
    struct send_row {
        const char *what;
        const UCHAR *to, *from;
        bool rewritten;
    } rows[] = {
        {"to the shown peer from us", shown, vapMac, true},
        {"to an address one last byte from the shown peer", nearShown, vapMac, false},
        {"from an address one last byte from ours", shown, nearMac, false},
    };
    for (const send_row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<UCHAR> out = frame(r.to, r.from, station);
        const std::vector<UCHAR> sent = out;
        VistaApSendHook(port, out.data(), ULONG(out.size()));
        EXPECT_EQ(out != sent, r.rewritten) << "rewritten";
        if (!r.rewritten)
            continue;
        // The station's own frame from the distribution system: to the old
        // address 3, from the vap, with the vap as address 3.
        EXPECT_EQ(out[1] & 0x03, 0x02);
        EXPECT_EQ(0, std::memcmp(&out[4], station, 6)) << "receiver";
        EXPECT_EQ(0, std::memcmp(&out[10], vapMac, 6)) << "transmitter";
        EXPECT_EQ(0, std::memcmp(&out[16], vapMac, 6)) << "address 3";
    }
    VistaApDetach(port);
}

TEST_F(ApOidTest, EtherTypeIsFoundBehindTheHeaderTheFrameHas)
{
    struct hdr_case {
        const char *name;
        UCHAR fc0, fc1;
        ULONG header;  // 0: no ether type to find
        ULONG length;  // 0: header + 8
    };
    const hdr_case cases[] = {
        {"data", 0x08, 0x01, 24, 0},
        {"QoS data", 0x88, 0x01, 26, 0},
        {"four-address data", 0x08, 0x03, 30, 0},
        {"four-address QoS data", 0x88, 0x03, 32, 0},
        {"QoS data with HT control", 0x88, 0x81, 30, 0},
        {"short frame", 0x88, 0x01, 0, 26 + 7},
        {"header only", 0x08, 0x01, 0, 24},
        {"management frame", 0x00, 0x00, 0, 40},
    };
    for (const hdr_case &c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG hl = c.header ? c.header : 26;
        const ULONG n = c.length ? c.length : hl + 8;
        std::vector<UCHAR> f(n, 0);
        f[0] = c.fc0;
        f[1] = c.fc1;
        if (n >= hl + 8) {
            const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
            std::memcpy(&f[hl], snap, 8);
        }
        // The frame sits at the end of its own block: a read past it shows.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[n]);
        std::memcpy(exact.get(), f.data(), n);
        EXPECT_EQ(Ap11DataEtherTypeOffset(exact.get(), n), c.header ? c.header + 6 : 0u);
    }
}

} // namespace
