// The NIC-specific extension: both payload forms, the counts written back,
// every inner request through the same permission check as an ordinary
// one, overflows reported as overflows.
#include <memory>
#include "privoid_fixture.h"
#include "lmac/wyn_dev.h"
#include "lmac/dev/wyn_pktlog.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "umac/ieee80211_var.h"

namespace {

class PrivExtTest : public PrivOidTest {};

TEST_F(PrivExtTest, LongFormQueryAnswersBehindTheHeader)
{
    // The inner answer starts after the header; the counts include it and
    // stand in the header too.
    wyn_oid_answer a = ext_long(0, OID_DOT11_CURRENT_ADDRESS, {}, 24, 40);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 24u + 6);
    const bytes &b = last_buffer();
    EXPECT_EQ(0, std::memcmp(&b[24], port0->CurrentMacAddress, 6));
    EXPECT_EQ(get32(&b[16]), 30u) << "result bytes";
    EXPECT_EQ(get32(&b[20]), 0u) << "bytes needed";

    // Input and output both 24: the query runs with no buffer.
    a = ext_long(0, OID_DOT11_CURRENT_ADDRESS, {}, 24, 24);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 6u + 24);
    EXPECT_EQ(get32(&last_buffer()[20]), 30u);

    // The private query 0xFF220000 carries the same payload.
    bytes payload(24, 0);
    put32(payload, 4, OID_DOT11_CURRENT_ADDRESS);
    a = query_in(MP_OID_PRIV_EXTENSION_QUERY, payload, 40);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&last_buffer()[24], port0->CurrentMacAddress, 6));
    // An inner set through it counts what it read as written.
    put32(payload, 0, 1);
    put32(payload, 4, OID_GEN_CURRENT_PACKET_FILTER);
    put32(payload, 24, 0x1);
    a = query_in(MP_OID_PRIV_EXTENSION_QUERY, payload, 28);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 4u + 24);
    EXPECT_EQ(ULONG(port0->PacketFilter), 0x1u);
}

// The companion's operation-mode change of the station port through the
// extension names the soft-AP port it makes for the older glue; that one
// port gets it, and the next soft-AP port, made by an ordinary mode change,
// does not. Without the internal-request switch nothing is named.
TEST_F(PrivExtTest, OnlyTheSoftApPortTheOneShotRequestNamesGetsTheOlderGlue)
{
    adapter->SoftApSwitch = 1;
    auto mode = [](ULONG m) {
        bytes b(8, 0);
        put32(b, 4, m);
        return b;
    };
    constexpr ULONG STATION = 0x4, SOFT_AP = 0x8;
    struct step {
        const char *what;
        ULONG internal;  // the internal-request switch
        bool extension;  // through the NIC-specific extension
        bool glue;       // the soft-AP port made has the glue
    } steps[] = {
        {"through the extension without the internal-request switch", 0, true, false},
        {"through the extension with it", 1, true, true},
        {"the next soft-AP port, by an ordinary request", 1, false, false},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        adapter->InternalRequestSwitch = st.internal;
        ASSERT_EQ(set(OID_DOT11_CURRENT_OPERATION_MODE, mode(STATION)).status, NDIS_STATUS_SUCCESS);
        const wyn_oid_answer a = st.extension
                                     ? ext_long(1, OID_DOT11_CURRENT_OPERATION_MODE, mode(SOFT_AP), 32, 32)
                                     : set(OID_DOT11_CURRENT_OPERATION_MODE, mode(SOFT_AP));
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        MP_PORT *port = adapter->PortList[0];
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(port->PortType, MP_PORT_TYPE_EXTAP);
        EXPECT_EQ(port->ApGlue != nullptr, st.glue);
        EXPECT_EQ(adapter->SoftApGlueNext, 0) << "the request outlived the port it named";
    }
    adapter->InternalRequestSwitch = 0;
    ASSERT_EQ(set(OID_DOT11_CURRENT_OPERATION_MODE, mode(STATION)).status, NDIS_STATUS_SUCCESS);
}

TEST_F(PrivExtTest, LongFormSetSeesOnlyTheInputItWasGiven)
{
    // The packet filter takes exactly 4 bytes: an output larger than the
    // input must not lengthen what the set handler reads.
    wyn_oid_answer a = ext_long(1, OID_GEN_CURRENT_PACKET_FILTER, u32(0x1), 28, 128);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(last_bytes_read(), 4u + 24);
    EXPECT_EQ(get32(&last_buffer()[16]), 28u);
    EXPECT_EQ(ULONG(port0->PacketFilter), 0x1u);
}

TEST_F(PrivExtTest, ShortFormAndMalformedPayloads)
{
    // A bare 0xFF500003 runs as a set with no input.
    wyn_oid_answer a = ext_short(MP_OID_PRIV_REG_DOMAIN_SET, {});
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 4u + 4);
    // A short-form query answers over the payload.
    a = ext_short(OID_DOT11_CURRENT_ADDRESS, {}, 16);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&last_buffer()[0], port0->CurrentMacAddress, 6));

    struct row {
        const char *what;
        bytes payload;
        ULONG input;
        NDIS_STATUS status;
    } rows[] = {
        {"under 4 bytes", {1, 2, 3}, 3, STATUS_INVALID_PARAMETER},
        {"nested extension", u32(OID_DOT11_NIC_SPECIFIC_EXTENSION), 4, STATUS_INVALID_PARAMETER},
        {"Wi-Fi Direct without its glue", u32(0xFFA50001), 4, NDIS_STATUS_NOT_SUPPORTED},
        {"companion port missing", u32(0xFFA50022), 4, NDIS_STATUS_NOT_SUPPORTED},
        {"multi-port off: nothing done", u32(0xFFA31015), 4, NDIS_STATUS_SUCCESS},
        {"MAC creation", u32(OID_DOT11_CREATE_MAC), 4, NDIS_STATUS_NOT_SUPPORTED},
    };
    for (const row &r : rows) {
        a = method(OID_DOT11_NIC_SPECIFIC_EXTENSION, r.payload, r.input, r.input);
        EXPECT_EQ(a.status, r.status) << r.what;
    }
    // Long-form sets of the Wi-Fi Direct rows built here.
    struct set_row {
        const char *what;
        NDIS_OID oid;
        bytes data;
        NDIS_STATUS status;
        ULONG needed;
    } sets[] = {
        // Without Wi-Fi Direct on the adapter the P2P rows refuse; the
        // three blobs are the port's own.
        {"power save without Wi-Fi Direct", 0xFFA5000D, {1}, NDIS_STATUS_NOT_SUPPORTED, 0},
        {"three element blobs, short head", 0xFFA5002F, bytes(27, 0), NDIS_STATUS_INVALID_DATA, 0},
        {"additional elements without Wi-Fi Direct", 0xFFA50028, bytes(20, 0), NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const set_row &r : sets) {
        ULONG n = 24 + ULONG(r.data.size());
        a = ext_long(1, r.oid, r.data, n, n);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
    }
    // A long-form kind beyond method.
    a = ext_long(3, OID_DOT11_CURRENT_ADDRESS, {}, 24, 40);
    EXPECT_EQ(a.status, NDIS_STATUS_NOT_SUPPORTED);
}

// Vap parameter 46 through the tunnel: a station always, the Wi-Fi Direct
// client and group owner of the adapter's own kind only.
TEST_F(PrivExtTest, VapParameter46FromTheFirstByteOnTheAllowedPortTypes)
{
    ieee80211com *ic = &port0->Adapter->HwDevice->ic;
    const ULONG savedType = port0->PortType, savedFeatures = ic->ic_feature_flags;
    const ULONG savedExt = port0->Adapter->Dot11ExtSwitch;
    wyn_oid_answer a = ext_long(1, 0xFFA5000B, {}, 24, 24);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 1u);
    a = ext_long(1, 0xFFA5000B, {1}, 25, 25);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(ic->ic_flags_ext & 0x20000);
    a = ext_long(1, 0xFFA5000B, {0}, 25, 25);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(ic->ic_flags_ext & 0x20000);

    struct row {
        bool p2p;
        ULONG type;
        NDIS_STATUS status;
    } rows[] = {
        {false, MP_PORT_TYPE_EXTAP, NDIS_STATUS_NOT_SUPPORTED},  {false, MP_PORT_TYPE_WFD_GO, NDIS_STATUS_SUCCESS},
        {false, MP_PORT_TYPE_WFD_CLIENT, NDIS_STATUS_SUCCESS},   {false, MP_PORT_TYPE_P2P_GO, NDIS_STATUS_NOT_SUPPORTED},
        {true, MP_PORT_TYPE_P2P_GO, NDIS_STATUS_SUCCESS},        {true, MP_PORT_TYPE_P2P_CLIENT, NDIS_STATUS_SUCCESS},
        {true, MP_PORT_TYPE_WFD_GO, NDIS_STATUS_NOT_SUPPORTED},  {true, MP_PORT_TYPE_EXTSTA, NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        ic->ic_feature_flags = r.p2p ? savedFeatures | IEEE80211_FEAT_P2P : savedFeatures & ~IEEE80211_FEAT_P2P;
        port0->Adapter->Dot11ExtSwitch = r.p2p ? 1 : 0;
        port0->PortType = r.type;
        ic->ic_flags_ext &= ~0x20000u;
        const UCHAR on = 1;
        ULONG needed = 0;
        NDIS_STATUS s = Port11SetVapParam46(port0, &on, 1, &needed);
        EXPECT_EQ(s, r.status) << r.type << (r.p2p ? " P2P" : "");
        EXPECT_EQ((ic->ic_flags_ext & 0x20000) != 0, r.status == NDIS_STATUS_SUCCESS) << r.type;
    }
    port0->PortType = savedType;
    ic->ic_feature_flags = savedFeatures;
    port0->Adapter->Dot11ExtSwitch = savedExt;
}

// Requests the permission check refuses are refused inside the tunnel too.
TEST_F(PrivExtTest, InnerRequestsPassThePermissionCheck)
{
    struct row {
        const char *what;
        ULONG kind;
        NDIS_OID oid;
        bytes data;
        ULONG portState;
        NDIS_STATUS status;
        ULONG needed;
    } rows[] = {
        {"offload read-back is no method NDIS sends", 2, OID_PM_GET_PROTOCOL_OFFLOAD, bytes(240, 0),
         MP_PORT_INIT_STATE, NDIS_STATUS_INVALID_OID, 0},
        {"operating-state set while in INIT", 1, OID_DOT11_PORT_STATE_NOTIFICATION, bytes(16, 0),
         MP_PORT_INIT_STATE, STATUS_INVALID_DEVICE_STATE, 0},
        {"minimum length", 1, OID_DOT11_CURRENT_PHY_ID, bytes(2, 0), MP_PORT_INIT_STATE,
         NDIS_STATUS_BUFFER_OVERFLOW, 4 + 24},
        {"regulatory domain while running", 1, MP_OID_PRIV_REG_DOMAIN, u32(0x10), MP_PORT_OP_STATE,
         STATUS_INVALID_DEVICE_STATE, 0},
        {"short-form regulatory domain while running", 1, MP_OID_PRIV_REG_DOMAIN_SET, u32(0x10), MP_PORT_OP_STATE,
         STATUS_INVALID_DEVICE_STATE, 0},
    };
    ULONG state = port0->PortState;
    USHORT regdomain = port0->Ic->ic_country_record.ic_regdomain;
    for (const row &r : rows) {
        port0->PortState = r.portState;
        ULONG n = 24 + ULONG(r.data.size());
        wyn_oid_answer a = ext_long(r.kind, r.oid, r.data, n, n);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
    }
    port0->PortState = state;
    EXPECT_EQ(port0->Ic->ic_country_record.ic_regdomain, regdomain) << "no refused request changed the domain";
    // The same companion requests plainly, not tunnelled.
    port0->PortState = MP_PORT_OP_STATE;
    EXPECT_EQ(set(MP_OID_PRIV_REG_DOMAIN, u32(0x10)).status, STATUS_INVALID_DEVICE_STATE);
    port0->PortState = state;
}

TEST_F(PrivExtTest, SpectralScanStartsAWellFormedInternalScan)
{
    // A non-zero first byte: spectral mode and a scan of every channel.
    wyn_oid_answer a = ext_long(1, 0xFFA3000B, {1, 0, 0, 0}, 28, 28);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.needed, 0u) << "the internal request's counts stay inside";
    a = ext_long(1, 0xFFA3000B, {0, 0, 0, 0}, 28, 28);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
}

// A packet log in two parts of 60 and 40 bytes, read part by part.
int privext_log_calls = 0;
int privext_log_read(wyn_softc *, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    ULONG part = privext_log_calls++ % 2 == 0 ? 60 : 40;
    *needed = 0;
    *written = 0;
    if (length < part) {
        *needed = part;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    std::memset(buffer, 0x5A, part);
    *written = part;
    return 0;
}

// The lower MAC's packet log is empty on this chip: the read runs on a copy
// of the port whose bridge device reaches a log double, so the adapter's
// own threads never see the double.
struct privext_log_device {
    wyn_dev_ops ops;
    std::unique_ptr<wyn_hw_device> dev = std::make_unique<wyn_hw_device>();
    MP_PORT port;
    explicit privext_log_device(MP_PORT *real)
    {
        ops = *real->HwDevice->sc_ops;
        ops.pktlog_read_buf_op = privext_log_read;
        dev->sc_dev = real->HwDevice->sc_dev;
        dev->sc_ops = &ops;
        port = *real;
        port.HwDevice = dev.get();
    }
    // The long form of a packet-log read with room for `room` bytes.
    NDIS_STATUS read(ULONG room, bytes *buffer, ULONG *written, ULONG *needed)
    {
        buffer->assign(24 + room, 0);
        put32(*buffer, 4, 0xFF500002);
        ULONG rd = 0;
        return MpNicSpecificExtensionRequest(&port, buffer->data(), 24, 24 + room, written, &rd, needed);
    }
};

TEST_F(PrivExtTest, PacketLogReadOverflowIsReported)
{
    privext_log_device log(port0);
    bytes b;
    ULONG written = 0, needed = 0;
    privext_log_calls = 0;
    EXPECT_EQ(log.read(15, &b, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 16u);
    // Room for 52 bytes of log: the first part does not fit.
    EXPECT_EQ(log.read(64, &b, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 60u + 12);
    EXPECT_EQ(get32(&b[20]), 72u);
    privext_log_calls = 0;
    EXPECT_EQ(log.read(112, &b, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 100u + 12);
    EXPECT_EQ(get32(&b[16]), 112u);
    EXPECT_EQ(b[24], 0x80);
    EXPECT_EQ(b[24 + 12 + 99], 0x5A);
}

// The real log read through the request: its two buffer reads go on from
// where the first stopped, so each record comes once; a buffer below the
// ring's size learns the size it needs.
TEST_F(PrivExtTest, PacketLogReadOfTheDevicesLogHandsOutEachRecordOnce)
{
    wyn_softc *sc = port0->HwDevice->sc_dev;
    ASSERT_NE(sc->sc_pktlog, nullptr);
    bytes start(24, 0);
    put32(start, 4, 0xFF500001);
    ULONG written = 0, rd = 0, needed = 0;
    ASSERT_EQ(MpNicSpecificExtensionRequest(port0, start.data(), 24, 24, &written, &rd, &needed),
              NDIS_STATUS_SUCCESS);
    // The adapter's own traffic may log too: only the text records count.
    sc->sc_pktlog->event_mask = PKTLOG_EVENT_TEXT;
    for (const char *t : {"first line", "second line", "third"})
        port0->HwDevice->sc_ops->pktlog_text_raw(sc, t);
    auto read = [&](ULONG room, bytes *b) {
        b->assign(24 + room, 0);
        put32(*b, 4, 0xFF500002);
        rd = 0;
        return MpNicSpecificExtensionRequest(port0, b->data(), 24, 24 + room, &written, &rd, &needed);
    };
    bytes b;
    EXPECT_EQ(read(PKTLOG_RING_SIZE, &b), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, PKTLOG_RING_SIZE + 12);
    ASSERT_EQ(read(PKTLOG_RING_SIZE + 12, &b), NDIS_STATUS_SUCCESS);
    const ULONG image = 3 * 12 + 10 + 11 + 5;
    EXPECT_EQ(written, 12 + image);
    std::string texts;
    for (size_t at = 36; at + 12 <= 36 + image;) {
        const USHORT size = static_cast<USHORT>(b[at + 6] | b[at + 7] << 8);
        EXPECT_EQ(b[at + 4], PKTLOG_TYPE_TEXT);
        texts += std::string(reinterpret_cast<const char *>(&b[at + 12]), size) + "|";
        at += 12 + size;
    }
    EXPECT_EQ(texts, "first line|second line|third|");
    // Read on: what was logged since, and nothing twice.
    port0->HwDevice->sc_ops->pktlog_text_raw(sc, "fourth");
    ASSERT_EQ(read(PKTLOG_RING_SIZE + 12, &b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 12u + 12 + 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[36 + 12]), 6), "fourth");
}

} // namespace
