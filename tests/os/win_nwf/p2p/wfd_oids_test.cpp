// The Wi-Fi Direct set OIDs on the device port and on ports of other
// types: buffer lengths, object headers, offset and length sums that would
// wrap in 32 bits, SSID, name and type-list bounds, and the listen channel
// and other device-only requests refused on a port without the device's
// protocol object.
#include "tests/os/win_nwf/p2p/wfd_fixture.h"

namespace {

// Stands for "not checked" in the read and needed columns. It is one below 0xFFFFFFFF because that
// value is itself an expected needed length, in the rows whose sums do not fit 32 bits.
constexpr ULONG SKIP = 0xFFFFFFFE;
// The peer every action-frame request here is addressed to. The first octet, 0x02, marks a locally
// administered unicast address.
const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x33};

// Takes the buffer by value and returns the changed copy, so calls can be nested to alter two
// fields and the well-formed original stays good for later rows. The offset counts from the start
// of the buffer, header included.
wfd_bytes patched(wfd_bytes b, size_t at, ULONG v)
{
    wfd_put32(b, at, v);
    return b;
}
// Cuts the tail but leaves the header as it was, so the header still claims the full size and the
// length check is what the row exercises.
wfd_bytes truncated(wfd_bytes b, size_t n)
{
    b.resize(n);
    return b;
}
// Builds a 56-byte record that is valid but for what the caller spoils. The name length is written
// as given and does not follow the ten bytes copied, so 33 can be claimed without a longer buffer.
// The name field starts at byte 24 and has 32 bytes, which end exactly at 56.
wfd_bytes device_info(ULONG nameLength, USHORT headerSize = 56)
{
    wfd_bytes b = wfd_record(56, headerSize);
    std::memcpy(&b[4], kPeer, 6);
    // Bytes 10 and 11 form one little-endian 16-bit value, 0x0188.
    b[10] = 0x88;
    b[11] = 0x01;
    b[12] = 1; // category 1, sub-category 1, OUI 00 50 F2 04
    b[14] = 1;
    b[16] = 0x00;
    b[17] = 0x50;
    b[18] = 0xF2;
    b[19] = 0x04;
    wfd_put32(b, 20, nameLength);
    std::memcpy(&b[24], "wyn-direct", 10);
    return b;
}
// Keeps the claimed count apart from the number of 8-byte entries really present. With entries 2
// and actual 1 the buffer has 20 bytes while the count asks for 12 + 16 = 28. A count of
// 0x20000000 times 8 is exactly 2^32, which would become 0 in 32 bits and let the short buffer
// through.
wfd_bytes secondary_types(ULONG entries, size_t actual, USHORT headerSize = 12)
{
    wfd_bytes b = wfd_record(12 + 8 * actual, headerSize);
    // Both counts in the list's head get the same value, so no row tests a disagreement between
    // them.
    wfd_put32(b, 4, entries);
    wfd_put32(b, 8, entries);
    for (size_t i = 0; i < actual; ++i)
        b[12 + 8 * i] = UCHAR(i + 1);
    return b;
}
// The six values are three offset and length pairs, stored from byte 4 to byte 27 behind the
// header. The total must therefore be at least 28; anything beyond that is room for the IEs
// themselves. With 36 bytes, the pair 32 and 8 ends at 40 and is refused, while 28, 4 and 32, 4
// fill the buffer exactly.
wfd_bytes additional_ie(std::array<ULONG, 6> pairs, size_t total)
{
    wfd_bytes b = wfd_record(total, 28);
    for (int i = 0; i < 6; ++i)
        wfd_put32(b, 4 + 4 * i, pairs[i]);
    return b;
}
// Spells the number out in little-endian order, for the OIDs whose whole buffer is one ULONG
// without an object header.
wfd_bytes value(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
// The channel sits at byte 4, right behind the header, the same place the query test reads it back
// from.
wfd_bytes listen_channel(UCHAR channel)
{
    wfd_bytes b = wfd_record(6, 6);
    b[4] = channel;
    return b;
}

// Names the target port of a row. The client port does not exist when the table is built, so a row
// can hold only this tag and the loop turns it into a port.
enum { DEV, STA, CLI };

// One set request and what it must report. The table is data only: a new case needs a row here and
// no new code, as long as its port is one of the three.
struct oid_row {
    const char *name;
    int on; // DEV the device port, STA the default station port, CLI a Wi-Fi Direct client port
    NDIS_OID oid;
    wfd_bytes buffer;
    NDIS_STATUS status;
    // Bytes the handler reports as consumed. In several refused rows it is the length of the fixed
    // part, which was read before a later check failed.
    ULONG read;   // SKIP: not checked
    // Bytes the handler reports it would have needed. When the true sum does not fit 32 bits,
    // 0xFFFFFFFF is expected in place of the wrapped number.
    ULONG needed; // SKIP: not checked
};

using WfdOidTest = WfdRoadTest;

// All rows run against one device port in a single test, so settings accepted by one row are still
// in force for the next. A new row should not count on an untouched device.
TEST_F(WfdOidTest, LengthsHeadersSumsAndBounds)
{
    // Well-formed requests that the rows copy and spoil in one respect, so that a refusal can be
    // traced to that one change.
    const wfd_bytes gnr = WfdRoadTest::go_neg_request(kPeer, 1);
    const wfd_bytes inv = WfdRoadTest::invitation_request(kPeer, 2);
    const wfd_bytes pdr = WfdRoadTest::pd_request(kPeer, 3);
    const std::array<UCHAR, 6> a = {0x02, 0, 0, 0x5A, 0x50, 0x33}, zero = {};
    // One filter, at byte 36 and 44 bytes long. Claiming two filters therefore needs 36 + 88 = 124
    // bytes. The rows below also patch the type at byte 4, the filter offset and count at 16 and
    // 20, and the IE offset and length at 24 and 28.
    const wfd_bytes disc = WfdRoadTest::discover(2, {a});
    // The wrapping rows are chosen so that a 32-bit sum would look small enough to pass. An IE
    // offset of 0xFFFFFFF0 plus 0x20 gives 16. The filter count 0x05D1745E times 44 is 2^32 + 40,
    // which would shrink to 40 and, with the offset of 36, end at byte 76 inside the buffer.
    const oid_row rows[] = {
        // Action-frame requests: fixed part, header, then the IEs' end.
        {"GO negotiation request of 35 bytes", DEV, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, truncated(gnr, 35),
         NDIS_STATUS_INVALID_LENGTH, SKIP, 36},
        {"GO negotiation request with a bad header", DEV, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         patched(gnr, 0, 0x00240101), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"GO negotiation request whose header is too small", DEV, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         patched(gnr, 0, 0x00230180), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"GO negotiation request with IEs ending at byte 40", DEV, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         patched(patched(gnr, 28, 36), 32, 4), NDIS_STATUS_INVALID_LENGTH, SKIP, 40},
        {"GO negotiation request whose IE end wraps", DEV, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         patched(patched(gnr, 28, 0xFFFFFFF0), 32, 0x20), NDIS_STATUS_INVALID_LENGTH, SKIP, 0xFFFFFFFF},
        {"invitation request whose IEs run past the buffer", DEV, OID_DOT11_WFD_SEND_INVITATION_REQUEST,
         patched(patched(inv, 80, 80), 84, 100), NDIS_STATUS_INVALID_LENGTH, SKIP, 180},
        {"invitation request whose IE end wraps", DEV, OID_DOT11_WFD_SEND_INVITATION_REQUEST,
         patched(patched(inv, 80, 8), 84, 0xFFFFFFFC), NDIS_STATUS_INVALID_LENGTH, SKIP, 0xFFFFFFFF},
        {"invitation request with a group SSID of 33 bytes", DEV, OID_DOT11_WFD_SEND_INVITATION_REQUEST,
         patched(inv, 40, 33), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"provision discovery request of 75 bytes", DEV, OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST,
         truncated(pdr, 75), NDIS_STATUS_INVALID_LENGTH, SKIP, 76},
        {"provision discovery request with a group SSID of 40 bytes", DEV,
         OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, [&] {
             // Built in a lambda because the two edits differ in width: the SSID length at byte 28
             // is a 32-bit field, but byte 64, just behind the 32 SSID bytes, must be set without
             // touching its neighbours.
             wfd_bytes b = patched(pdr, 28, 40);
             b[64] = 1;
             return b;
         }(),
         NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        // Discovery requests.
        {"discover request of 35 bytes", DEV, OID_DOT11_WFD_DISCOVER_REQUEST, truncated(disc, 35),
         NDIS_STATUS_INVALID_LENGTH, 35, 36},
        {"discover request with three filters", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         WfdRoadTest::discover(2, {a, a, a}), NDIS_STATUS_INVALID_DATA, 36, SKIP},
        {"discover request whose filters run past the buffer", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         patched(disc, 20, 2), NDIS_STATUS_INVALID_LENGTH, 36, 36 + 88},
        {"discover request whose filter end wraps", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         patched(disc, 16, 0xFFFFFFF0), NDIS_STATUS_INVALID_LENGTH, 36, 0xFFFFFFFF},
        {"discover request whose filter count would wrap the sum", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         patched(disc, 20, 0x05D1745E), NDIS_STATUS_INVALID_LENGTH, 36, 0xFFFFFFFF},
        {"discover request with an all-zero device filter", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         WfdRoadTest::discover(2, {zero}), NDIS_STATUS_INVALID_DATA, 36, SKIP},
        {"discover request with a filter SSID of 33 bytes", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         patched(disc, 36 + 8, 33), NDIS_STATUS_INVALID_DATA, 36, SKIP},
        {"discover request whose IE end wraps", DEV, OID_DOT11_WFD_DISCOVER_REQUEST,
         patched(patched(disc, 24, 0xFFFFFF00), 28, 0x110), NDIS_STATUS_INVALID_LENGTH, 36, 0xFFFFFFFF},
        {"discover request of type 5", DEV, OID_DOT11_WFD_DISCOVER_REQUEST, patched(disc, 4, 5),
         NDIS_STATUS_INVALID_DATA, 36, SKIP},
        // Device settings.
        {"device capability with a 15-byte header", DEV, OID_DOT11_WFD_DEVICE_CAPABILITY, wfd_record(16, 15),
         NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"device capability shorter than its header says", DEV, OID_DOT11_WFD_DEVICE_CAPABILITY,
         wfd_record(12, 16), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"device capability", DEV, OID_DOT11_WFD_DEVICE_CAPABILITY, wfd_record(16, 16), NDIS_STATUS_SUCCESS, 16,
         SKIP},
        {"group owner capability with a 15-byte header", DEV, OID_DOT11_WFD_GROUP_OWNER_CAPABILITY,
         wfd_record(16, 15), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"device info with a 55-byte header", DEV, OID_DOT11_WFD_DEVICE_INFO, device_info(10, 55),
         NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"device info with a name of 33 bytes", DEV, OID_DOT11_WFD_DEVICE_INFO, device_info(33),
         NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"device info with a name of 32 bytes", DEV, OID_DOT11_WFD_DEVICE_INFO, device_info(32),
         NDIS_STATUS_SUCCESS, 56, SKIP},
        {"secondary types: two entries in a buffer for one", DEV, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST,
         secondary_types(2, 1), NDIS_STATUS_BUFFER_OVERFLOW, SKIP, 28},
        {"secondary types: a count whose size wraps", DEV, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST,
         secondary_types(0x20000000, 1), NDIS_STATUS_BUFFER_OVERFLOW, SKIP, 0xFFFFFFFF},
        {"secondary types: more than fit a P2P element", DEV, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST,
         secondary_types(17, 17), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"secondary types: sixteen", DEV, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, secondary_types(16, 16),
         NDIS_STATUS_SUCCESS, 12 + 128, SKIP},
        {"secondary types with an 11-byte header", DEV, OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST,
         secondary_types(1, 1, 11), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"listen discoverability of 3 bytes", DEV, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, wfd_bytes(3, 0),
         NDIS_STATUS_INVALID_LENGTH, 3, 4},
        {"listen discoverability of 8", DEV, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, value(8),
         STATUS_INVALID_PARAMETER, 4, SKIP},
        {"listen discoverability of 0x18", DEV, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, value(0x18),
         NDIS_STATUS_SUCCESS, 4, SKIP},
        {"listen channel of 5 bytes", DEV, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, wfd_bytes(5, 0),
         NDIS_STATUS_INVALID_LENGTH, 5, 6},
        {"listen channel 36", DEV, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, listen_channel(36),
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"listen channel 6", DEV, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, listen_channel(6), NDIS_STATUS_SUCCESS, 6,
         SKIP},
        // Additional IEs: the same checks on every Wi-Fi Direct port.
        {"additional IEs whose end wraps", DEV, OID_DOT11_WFD_ADDITIONAL_IE,
         additional_ie({28, 0, 0xFFFFFFF0, 0x20, 28, 0}, 28), NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"additional IEs past the buffer", DEV, OID_DOT11_WFD_ADDITIONAL_IE, additional_ie({28, 4, 32, 8, 28, 0}, 36),
         NDIS_STATUS_INVALID_LENGTH, SKIP, 40},
        {"additional IEs", DEV, OID_DOT11_WFD_ADDITIONAL_IE, additional_ie({28, 0, 28, 4, 32, 4}, 36),
         NDIS_STATUS_SUCCESS, 36, SKIP},
        {"desired group ID on the device port", DEV, OID_DOT11_WFD_DESIRED_GROUP_ID, wfd_bytes(44, 0),
         STATUS_UNSUCCESSFUL, SKIP, SKIP},
        // Ports without the device's protocol object.
        {"listen channel on a station port", STA, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, listen_channel(6),
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"stop discovery on a station port", STA, OID_DOT11_WFD_STOP_DISCOVERY, {}, NDIS_STATUS_INVALID_LENGTH,
         SKIP, SKIP},
        {"device capability on a station port", STA, OID_DOT11_WFD_DEVICE_CAPABILITY, wfd_record(16, 16),
         STATUS_UNSUCCESSFUL, SKIP, SKIP},
        {"device info on a station port", STA, OID_DOT11_WFD_DEVICE_INFO, device_info(4), STATUS_UNSUCCESSFUL, SKIP,
         SKIP},
        {"GO negotiation request on a station port", STA, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, gnr,
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"discover request on a station port", STA, OID_DOT11_WFD_DISCOVER_REQUEST, disc, STATUS_INVALID_PARAMETER,
         SKIP, SKIP},
        {"listen discoverability on a station port", STA, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, value(0x10),
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"listen channel on a client port", CLI, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, listen_channel(6),
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"GO negotiation request on a client port", CLI, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, gnr,
         STATUS_INVALID_PARAMETER, SKIP, SKIP},
        {"discover request on a client port", CLI, OID_DOT11_WFD_DISCOVER_REQUEST, disc, STATUS_INVALID_PARAMETER,
         36, SKIP},
        {"group join parameters on a station port", STA, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, wfd_record(20, 20),
         NDIS_STATUS_INVALID_DATA, SKIP, SKIP},
        {"additional IEs through a station port reach the device port", STA, OID_DOT11_WFD_ADDITIONAL_IE,
         additional_ie({28, 0, 28, 0, 28, 0}, 28), NDIS_STATUS_SUCCESS, SKIP, SKIP},
    };
    // The client port comes last: the additional IEs reach every Wi-Fi
    // Direct port, and this one has no vap for them yet.
    MP_PORT *client = nullptr;
    // Pointers into the table avoid copying the buffers and stay valid because the table outlives
    // the loop. The reordering matters for the last row, which sends additional IEs through the
    // station port and stands after the client rows in the table.
    std::vector<const oid_row *> ordered;
    for (const oid_row &r : rows)
        if (r.on != CLI)
            ordered.push_back(&r);
    // The second pass appends the client rows; within each group the table's order is kept.
    for (const oid_row &r : rows)
        if (r.on == CLI)
            ordered.push_back(&r);
    // Mismatches are recorded with EXPECT, so one failing row does not hide the ones after it.
    for (const oid_row *row : ordered) {
        const oid_row &r = *row;
        // Adds the row's name to any failure below, since every row fails at the same source
        // lines.
        SCOPED_TRACE(r.name);
        // Created at the first client row and shared by the rest. The ASSERTs end the test here,
        // because without a port of the right type the remaining rows would prove nothing.
        if (r.on == CLI && !client) {
            client = create_port(0x40, 0x40);
            ASSERT_NE(client, nullptr);
            ASSERT_EQ(client->PortType, ULONG{MP_PORT_TYPE_WFD_CLIENT});
        }
        // Anything that is neither STA nor CLI goes to the device port.
        wfd_result got = set(r.on == STA ? s.port : r.on == CLI ? client : device, r.oid, r.buffer);
        EXPECT_EQ(got.status, r.status);
        if (r.read != SKIP) {
            EXPECT_EQ(got.read, r.read);
        }
        if (r.needed != SKIP) {
            EXPECT_EQ(got.needed, r.needed);
        }
    }
    // Nothing was handed on, so nothing is reported.
    EXPECT_TRUE(wfd_statuses().empty());
    // The status alone would not show a request that was refused after it had been put in flight;
    // this does.
    EXPECT_EQ(dev()->InFlight, nullptr);
}

// The filters the protocol object takes: a kind of 0 looks for a device, 15
// stays 15; a discover type with bit 31 set forces the discovery.
TEST_F(WfdOidTest, DiscoverFiltersAndForcedKind)
{
    // The addresses differ only in the last byte, so the comparisons below also prove that the
    // filters kept their order.
    const std::array<UCHAR, 6> a = {0x02, 0, 0, 0x5A, 0x50, 0x41}, b = {0x02, 0, 0, 0x5A, 0x50, 0x42};
    // The type is bit 31 plus 4, and the kinds 0 and 15 go to the first and second filter in turn.
    wfd_result r = set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(0x80000004, {a, b}, {0, 15}, 200));
    // The request is accepted but not finished: its outcome comes later as a status indication,
    // which the test waits for below.
    ASSERT_EQ(r.status, NDIS_STATUS_INDICATION_REQUIRED);
    // Only the fixed part counts as read, although two filters follow it.
    EXPECT_EQ(r.read, 36u);
    wlan_p2p_prot *prot = WfdDevice11Prot(device);
    // Waiting first means the filters are examined once the discovery has ended, not while it is
    // running.
    ASSERT_TRUE(wait_status(0x40030013));
    // The filters the object took stay in its copy after the discovery.
    EXPECT_EQ(std::memcmp(prot->filt[0].addr, a.data(), 6), 0);
    EXPECT_EQ(std::memcmp(prot->filt[1].addr, b.data(), 6), 0);
    // The first filter was sent with kind 0 and is stored as 1.
    EXPECT_EQ(prot->filt[0].kind, 1);
    EXPECT_EQ(prot->filt[1].kind, 15);
}

// The radio off refuses a discovery before anything else is looked at.
TEST_F(WfdOidTest, DiscoverWithTheRadioOff)
{
    s.adapter->RadioOn = 0;
    // The request has no filters that could be at fault. EXPECT is used so that a mismatch still
    // reaches the line that turns the radio back on.
    EXPECT_EQ(set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(1, {})).status, NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    s.adapter->RadioOn = 1;
}

// The answer frames come only as direct set requests on the device port.
TEST_F(WfdOidTest, DirectRequestsRefuseOtherKindsAndPorts)
{
    // A complete response, used as it is for the wrong request kind and cut short for the length
    // check.
    const wfd_bytes resp = go_neg_response(kPeer, 1, 1);
    EXPECT_EQ(direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, resp, NdisRequestQueryInformation).status,
              STATUS_NOT_SUPPORTED);
    // The request that starts a negotiation is refused on this path even when well formed; the
    // table test sends it as an ordinary set.
    EXPECT_EQ(direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go_neg_request(kPeer, 1)).status,
              STATUS_NOT_SUPPORTED);
    // One byte less than the fixed part of 88.
    wfd_result shortOne = direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, truncated(resp, 87));
    EXPECT_EQ(shortOne.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortOne.needed, 88u);
    // The IE offset at byte 72 plus the length at byte 76 is 0xFFFFFFFF + 2, which would wrap to
    // 1. The fixed part of 80 bytes is complete, so it is reported as read before the sum is
    // refused.
    wfd_result wrapped =
        direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION,
               patched(patched(go_neg_confirmation(kPeer, 1, 1), 72, 0xFFFFFFFF), 76, 2));
    EXPECT_EQ(wrapped.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(wrapped.needed, 0xFFFFFFFFu);
    EXPECT_EQ(wrapped.read, 80u);
    // An id the protocol object never gave out names no received frame.
    EXPECT_EQ(direct(device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, go_neg_response(kPeer, 1, 0x12345)).status,
              STATUS_INSUFFICIENT_RESOURCES);
    // None of the refused frames may be left waiting for completion.
    EXPECT_EQ(dev()->InFlight, nullptr);
}

// Queries: the listen channel and dialog tokens come from the device's
// protocol object; another port has none to read.
TEST_F(WfdOidTest, QueriesOnTheDevicePortOnly)
{
    // The 0xEE filling differs from the expected channel, so finding 11 at byte 4 shows that the
    // query wrote it.
    wfd_bytes out(6, 0xEE);
    wfd_result r = query(device, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, out);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.read, 6u);
    // No channel has been set in this test, so this is the value the device starts with.
    EXPECT_EQ(out[4], 11);
    wfd_bytes token(1, 0);
    ASSERT_EQ(query(device, OID_DOT11_WFD_GET_DIALOG_TOKEN, token).status, NDIS_STATUS_SUCCESS);
    // Saved because the second query writes into the same buffer.
    const UCHAR first = token[0];
    ASSERT_EQ(query(device, OID_DOT11_WFD_GET_DIALOG_TOKEN, token).status, NDIS_STATUS_SUCCESS);
    // A token must not be 0, and two queries in a row must not hand out the same one.
    EXPECT_NE(token[0], 0);
    EXPECT_NE(token[0], first);

    // A fresh buffer for the refused query, which must report no bytes at all.
    wfd_bytes other(6, 0xEE);
    r = query(s.port, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, other);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.read, 0u);
    EXPECT_EQ(query(s.port, OID_DOT11_WFD_GET_DIALOG_TOKEN, token).status, STATUS_INVALID_PARAMETER);
}

// A plain scan request on the device port is refused: the port discovers
// through its protocol object, and its own fields stay as they were.
TEST_F(WfdOidTest, APlainScanOnTheDevicePortIsRefused)
{
    // A full copy taken before the request, to be compared byte for byte afterwards. Pointers in
    // it are compared as addresses, so changes in what they point to would not show.
    const WfdDevicePort before = *dev();
    UCHAR request[64] = {};
    // Any failure status will do; the test does not fix which one the port gives.
    EXPECT_NE(Port11ScanRequest(device, 1, 7, request, sizeof request, 0), NDIS_STATUS_SUCCESS);
    // Catches a refusal that comes too late, after some field of the port has already been
    // changed.
    EXPECT_EQ(std::memcmp(&before, dev(), sizeof before), 0);
}

} // namespace
