// Query OIDs through the real entry: per OID family, a buffer one byte
// short gives the row's status and bytes needed; a buffer that fits gives
// the answer.
#include <set>
#include "oid_fixture.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Private.h"
#include "umac/ieee80211_channel.h"

namespace {

class OidQueryTest : public OidAdapterTest {};

TEST_F(OidQueryTest, GeneralAnd8023)
{
    const UCHAR mac[6] = {0x00, 0x00, 0x5E, 0x00, 0x53, 0x56};
    std::vector<UCHAR> address(mac, mac + 6);
    const NDIS_STATUS LEN = NDIS_STATUS_INVALID_LENGTH;
    std::vector<UCHAR> description = {'W', 'y', 'n', 'v', 'a', 'l', 'e', 0};
    check_queries({
        {"hardware status", OID_GEN_HARDWARE_STATUS, 3, LEN, 4, 4, u32(0)},
        {"medium in use", OID_GEN_MEDIA_IN_USE, 3, LEN, 4, 4, u32(0x10)},
        {"lookahead", OID_GEN_CURRENT_LOOKAHEAD, 3, LEN, 4, 4, u32(220)},
        {"frame size", OID_GEN_MAXIMUM_FRAME_SIZE, 3, LEN, 4, 4, u32(2318)},
        {"total size", OID_GEN_MAXIMUM_TOTAL_SIZE, 3, LEN, 4, 4, u32(2342)},
        {"vendor description", OID_GEN_VENDOR_DESCRIPTION, 7, LEN, 8, 8, description},
        {"vendor id", OID_GEN_VENDOR_ID, 3, LEN, 4, 4, std::vector<UCHAR>(mac, mac + 4)},
        {"vendor driver version", OID_GEN_VENDOR_DRIVER_VERSION, 3, LEN, 4, 4, u32(0x00FFFFFF)},
        {"driver version on 6.30", OID_GEN_DRIVER_VERSION, 1, LEN, 2, 2, {0x1E, 0x06}},
        {"MAC options", OID_GEN_MAC_OPTIONS, 3, LEN, 4, 4, u32(0x4D)},
        {"physical medium", OID_GEN_PHYSICAL_MEDIUM, 3, LEN, 4, 4, u32(9)},
        {"packet filter", OID_GEN_CURRENT_PACKET_FILTER, 3, LEN, 4, 4, u32(0)},
        {"receive no buffer", OID_GEN_RCV_NO_BUFFER, 7, LEN, 8, 8, std::vector<UCHAR>(8, 0)},
        {"permanent address", OID_802_3_PERMANENT_ADDRESS, 5, LEN, 6, 6, address},
        {"current address", OID_DOT11_CURRENT_ADDRESS, 5, LEN, 6, 6, address},
        {"list size", OID_802_3_MAXIMUM_LIST_SIZE, 3, LEN, 4, 4, u32(32)},
    });
}

TEST_F(OidQueryTest, GeneralHandlers)
{
    // The link state: its own status for a short buffer.
    wyn_oid_answer a = query(OID_GEN_LINK_STATE, 39);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 40u);
    a = query(OID_GEN_LINK_STATE, 40);
    ASSERT_EQ(a.bytes.size(), 40u);
    EXPECT_EQ(le32(a.bytes, 0), 0x00280180u) << "header type 0x80, revision 1, size 40";
    EXPECT_EQ(le32(a.bytes, 4), 1u);
    EXPECT_EQ(le32(a.bytes, 8), 2u);
    // The statistics record.
    a = query(OID_GEN_STATISTICS, 151);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 152u);
    a = query(OID_GEN_STATISTICS, 152);
    ASSERT_EQ(a.bytes.size(), 152u);
    EXPECT_EQ(le32(a.bytes, 4), 0x471u);
    // The multicast list of an adapter that has none.
    a = query(OID_802_3_MULTICAST_LIST, 0);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 0u);
    // The power state to be: 1 to 4 only.
    auto power = [&](ULONG state) {
        std::vector<UCHAR> in = u32(state);
        return wyn_oid_issue(adapter, make(NdisRequestQueryInformation, OID_PNP_QUERY_POWER, 4, in)).status;
    };
    EXPECT_EQ(power(4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power(5), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(power(0), NDIS_STATUS_INVALID_DATA);
    // The supported list: whole, one byte short needs it all.
    ULONG count = 0;
    MpGetSupportedOidList(&count);
    a = query(OID_GEN_SUPPORTED_LIST, count * 4 - 1);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, count * 4);
    // No GUIDs.
    EXPECT_EQ(query(OID_GEN_SUPPORTED_GUIDS, 64).status, NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(OidQueryTest, Native80211Values)
{
    const NDIS_STATUS LEN = NDIS_STATUS_INVALID_LENGTH;
    const NDIS_STATUS OVER = NDIS_STATUS_BUFFER_OVERFLOW;
    std::vector<UCHAR> opmode = {0, 0, 0, 0, 4, 0, 0, 0};
    check_queries({
        {"MPDU length", OID_DOT11_MPDU_MAX_LENGTH, 3, LEN, 4, 4, u32(2346)},
        {"current operation mode", OID_DOT11_CURRENT_OPERATION_MODE, 7, OVER, 8, 8, opmode},
        {"short retry", OID_DOT11_SHORT_RETRY_LIMIT, 3, LEN, 4, 4, u32(13)},
        {"receive lifetime", OID_DOT11_MAX_RECEIVE_LIFETIME, 3, LEN, 4, 4, u32(512)},
        {"temperature type", OID_DOT11_TEMP_TYPE, 3, LEN, 4, 4, u32(1)},
        {"CF pollable", OID_DOT11_CF_POLLABLE, 3, LEN, 4, 4, u32(0)},
        {"optional capability", OID_DOT11_OPTIONAL_CAPABILITY, 7, LEN, 8, 8, std::vector<UCHAR>(8, 0)},
    });
    // The operation-mode capability on NDIS 6.30: the Wi-Fi Direct modes too.
    wyn_oid_answer a = query(OID_DOT11_OPERATION_MODE_CAPABILITY, 23);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 24u);
    a = query(OID_DOT11_OPERATION_MODE_CAPABILITY, 24);
    EXPECT_EQ(le32(a.bytes, 4), 2u);
    EXPECT_EQ(le32(a.bytes, 16), 512u);
    EXPECT_EQ(le32(a.bytes, 20), 0x8000007Cu);
    // One-byte answers: an empty buffer needs 1.
    a = query(OID_DOT11_NIC_POWER_STATE, 0);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 1u);
    a = query(OID_DOT11_HARDWARE_PHY_STATE, 1);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 1u);
    EXPECT_EQ(a.needed, 1u) << "bytes needed stays set on success";
    // The current PHY id, with bytes needed left at 4.
    a = query(OID_DOT11_CURRENT_PHY_ID, 4);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.needed, 4u);
}

TEST_F(OidQueryTest, Native80211Lists)
{
    ULONG phys = adapter->PhyCount;
    ASSERT_GE(phys, 2u) << "the simulated device has more than one PHY: " << adapter->PhyTypes[0];
    // Supported PHY types: room for one of them.
    wyn_oid_answer a = query(OID_DOT11_SUPPORTED_PHY_TYPES, 7);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 8u);
    a = query(OID_DOT11_SUPPORTED_PHY_TYPES, 12);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.done, 12u);
    EXPECT_EQ(a.needed, 8 + 4 * phys);
    a = query(OID_DOT11_SUPPORTED_PHY_TYPES, 8 + 4 * phys);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 0), phys);
    EXPECT_EQ(le32(a.bytes, 8), adapter->PhyTypes[0]);
    // Regulatory domains: two different needs below the seven pairs.
    a = query(OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 7);
    EXPECT_EQ(a.needed, 16u);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    a = query(OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 63);
    EXPECT_EQ(a.needed, 64u);
    a = query(OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 64);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 0), 7u);
    EXPECT_EQ(le32(a.bytes, 8 + 8 * 6 + 4), 0x40u);
    // The 802.11 statistics: 256 bytes and 144 per PHY.
    a = query(OID_DOT11_STATISTICS, 399);
    EXPECT_EQ(a.needed, 400u);
    a = query(OID_DOT11_STATISTICS, 400);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 256 + 144 * phys);
    a = query(OID_DOT11_STATISTICS, 256 + 144 * phys);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 256 + 144 * phys);
    // The active PHY list needs the OP state.
    EXPECT_EQ(query(OID_DOT11_ACTIVE_PHY_LIST, 16).status, STATUS_INVALID_DEVICE_STATE);
    // Data rates of the port's PHY: both halves the same.
    ASSERT_EQ(wlan_set_desired_phymode(port0->Vap, adapter->PhyModeOfId[0]), STATUS_SUCCESS);
    a = query(OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 509);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 510u);
    a = query(OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510);
    ASSERT_EQ(a.bytes.size(), 510u);
    EXPECT_NE(a.bytes[0], 0) << "the desired mode has rates";
    EXPECT_EQ(0, std::memcmp(a.bytes.data(), a.bytes.data() + 255, 255));
    // The desired PHY list: header 16, entries then total.
    a = query(OID_DOT11_DESIRED_PHY_LIST, 15);
    EXPECT_EQ(a.needed, 16u);
    a = query(OID_DOT11_DESIRED_PHY_LIST, 12 + 4 * MP_MAX_PHYS);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 0) & 0xFFFF, 0x0180u);
    EXPECT_EQ(a.done, 12 + 4 * le32(a.bytes, 4));
}

TEST_F(OidQueryTest, MethodAnswers)
{
    // Receive sensitivity: 24 bytes at least; a PHY id the adapter lacks.
    EXPECT_EQ(method(OID_DOT11_RECV_SENSITIVITY_LIST, u32(0), 23, 64).needed, 24u);
    wyn_oid_answer a = method(OID_DOT11_RECV_SENSITIVITY_LIST, u32(99), 24, 64);
    EXPECT_EQ(static_cast<ULONG>(a.status), 0xC0001114u);
    a = method(OID_DOT11_RECV_SENSITIVITY_LIST, u32(0), 24, 24);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH) << "room for one entry of several";
    EXPECT_EQ(a.done, 24u);
    EXPECT_GT(a.needed, 24u);
    a = method(OID_DOT11_RECV_SENSITIVITY_LIST, u32(0), 24, 12 + 12 * 36);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 16), static_cast<ULONG>(-200));
    EXPECT_EQ(le32(a.bytes, 20), static_cast<ULONG>(-10));
    // The BSS list as a byte array.
    a = method(OID_DOT11_ENUM_BSS_LIST, {}, 0, 11);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 16u);
    a = method(OID_DOT11_ENUM_BSS_LIST, {}, 0, 16);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 12u);
}

} // namespace

namespace {

// The PHY attributes NDIS gets at initialization: one record per PHY, each
// rate mapped once, both rate halves the same, PHY-specific parts only for
// the PHY types that have them.
TEST_F(OidQueryTest, PhyAttributesAtInitialization)
{
    const plat_ndis_event *native = nullptr;
    auto events = plat_ndis_events();
    for (const plat_ndis_event &e : events)
        if (e.kind == PLAT_EV_ATTRIBUTES && e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES)
            native = &e;
    ASSERT_NE(native, nullptr);
    ULONG phys = native->attributes.Native_802_11_Attributes.NumSupportedPhys;
    EXPECT_EQ(native->attributes.Native_802_11_Attributes.NumOfRXBuffers, 512u);
    EXPECT_TRUE(native->attributes.Native_802_11_Attributes.MultiDomainCapabilityImplemented);
    ASSERT_EQ(native->phy_attributes.size(), 1092u * phys);
    for (ULONG id = 0; id < phys; ++id) {
        SCOPED_TRACE(id);
        std::vector<UCHAR> r(native->phy_attributes.begin() + 1092 * id,
                             native->phy_attributes.begin() + 1092 * (id + 1));
        EXPECT_EQ(le32(r, 0), 0x04440180u) << "header type 0x80, revision 1, size 1092";
        ULONG type = le32(r, 4);
        EXPECT_EQ(type, adapter->PhyTypes[id]);
        EXPECT_EQ(le32(r, 12), 2346u);
        EXPECT_EQ(le32(r, 36), adapter->TxPowerLevelCount);
        ULONG rates = 0;
        while (rates < 255 && r[580 + rates])
            ++rates;
        EXPECT_GT(rates, 0u);
        EXPECT_EQ(le32(r, 72), rates < 126 ? rates : 126u);
        EXPECT_EQ(r[76], r[580]) << "the first mapping is the first rate";
        EXPECT_EQ(0, std::memcmp(&r[580], &r[835], 255));
        std::vector<UCHAR> specific(r.begin() + 24, r.begin() + 36);
        if (type == 7) {
            EXPECT_EQ(specific, std::vector<UCHAR>(12, 0)) << "HT has no PHY-specific part";
        }
        if (type == 4) {
            EXPECT_EQ(le32(specific, 0), 7u);
        }
        if (type == 6) {
            EXPECT_EQ(le32(specific, 4), 4u);
            EXPECT_EQ(specific[10], 1) << "short slot time";
        }
    }
}

// The supported list names 317 OIDs, each once (1268 bytes, what NDIS is
// told), and each reaches a handler of the query, set or method dispatch
// (OID_GEN_SUPPORTED_LIST answers the list itself, checked with the entry).
// An answer of NOT_SUPPORTED is a handler's own only where it depends on
// what this adapter has: the PHY type of the port, wake-on-WLAN, the WAPI
// option, the AMP port, the Wi-Fi Direct glue; and for the GUID list and the
// multi-domain and country-list OIDs it is the answer itself. The protocol
// options get the dispatchers' default answer; the extension's inner
// requests get it when they come as requests of their own, and reach their
// handlers wrapped.
TEST_F(OidQueryTest, EverySupportedOidReachesItsHandler)
{
    ULONG count = 0;
    const ULONG *list = MpGetSupportedOidList(&count);
    ASSERT_EQ(count, 317u);
    EXPECT_EQ(count * sizeof(ULONG), 1268u);
    EXPECT_EQ(std::set<ULONG>(list, list + count).size(), count) << "an OID listed twice";
    const std::set<ULONG> defaultAnswer = {OID_GEN_PROTOCOL_OPTIONS};
    const std::set<ULONG> wrapped = {0xFFA3000A, 0xFFA3000B, 0xFFA5000B, 0xFFA5002F, 0xFFB50000,
                                     0xFFB50001, 0xFFB50002, 0xFFA5000D, 0xFFA50028};
    // Answered by their own entries before any port (MAC creation and
    // deletion, the station attributes) or by the soft-AP, Wi-Fi Direct and
    // legacy soft-AP ports' own request handlers.
    const std::set<ULONG> ownEntry = {
        OID_DOT11_CREATE_MAC, OID_DOT11_DELETE_MAC, 0xFF800001, 0xFF800002,
        OID_DOT11_INCOMING_ASSOCIATION_DECISION, OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE,
        OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, OID_DOT11_WFD_SEND_INVITATION_RESPONSE,
        OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, 0xFFA30009, MP_OID_STATION_ATTRIBUTES,
    };
    const std::set<ULONG> notSupportedHere = {
        // The answer itself.
        OID_GEN_SUPPORTED_GUIDS, OID_DOT11_MULTI_DOMAIN_CAPABILITY, OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING,
        // Only for other PHY types than the station's HT PHY.
        OID_DOT11_CCA_MODE_SUPPORTED, OID_DOT11_CURRENT_CCA_MODE, OID_DOT11_ED_THRESHOLD,
        OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED, OID_DOT11_PBCC_OPTION_IMPLEMENTED,
        OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED, OID_DOT11_ERP_PBCC_OPTION_ENABLED,
        OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED, OID_DOT11_DSSS_OFDM_OPTION_ENABLED,
        OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED, OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED,
        // Wake-on-WLAN and its offloads, which this chip does not enable.
        OID_PNP_ADD_WAKE_UP_PATTERN, OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_PNP_ENABLE_WAKE_UP,
        OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN, OID_PM_WOL_PATTERN_LIST, OID_PM_ADD_PROTOCOL_OFFLOAD,
        OID_PM_REMOVE_PROTOCOL_OFFLOAD, OID_PM_GET_PROTOCOL_OFFLOAD, MP_OID_WOW_STATUS, 0xFFA31001, 0xFFA31002,
        0xFFA31003, 0xFFA31004, 0xFFA3100F, 0xFFA31012,
        // The WAPI option, the AMP port, the Wi-Fi Direct glue (off here).
        0xFF300003, 0xFF300005, 0xFF30000A, 0xFF800006, 0xFF80000B, 0xFFA5000D, 0xFFA50028,
        // A record no layer fills.
        0xFF000042,
    };
    for (ULONG i = 0; i < count; ++i) {
        const ULONG oid = list[i];
        if (ownEntry.count(oid))
            continue;
        SCOPED_TRACE(testing::Message() << std::hex << oid);
        std::vector<UCHAR> b(2048, 0);
        // The extension requests carry a query of an inner OID that answers
        // (0xFF400020) behind their 24-byte header.
        const bool envelope = oid == OID_DOT11_NIC_SPECIFIC_EXTENSION || oid == MP_OID_PRIV_EXTENSION_QUERY;
        auto fill = [&] {
            std::fill(b.begin(), b.end(), 0);
            if (envelope)
                b[4] = 0x20, b[5] = 0x00, b[6] = 0x40, b[7] = 0xFF;
        };
        ULONG w = 0, n = 0, r = 0;
        fill();
        const NDIS_STATUS q = MpQueryInformation(port0, oid, b.data(), 2048, &w, &n);
        fill();
        const NDIS_STATUS s = MpSetInformation(port0, oid, b.data(), 2048, &r, &n);
        fill();
        const NDIS_STATUS m = MpMethodRequest(port0, oid, b.data(), 2048, 2048, 0, &w, &r, &n);
        if (defaultAnswer.count(oid) || wrapped.count(oid)) {
            for (NDIS_STATUS st : {q, s, m})
                EXPECT_EQ(st, NDIS_STATUS_INVALID_OID) << "not the default answer";
            if (defaultAnswer.count(oid))
                continue;
        }
        std::vector<NDIS_STATUS> answers = {q, s, m};
        if (wrapped.count(oid)) {
            // A set of the inner OID behind the extension's 24-byte header,
            // through the method and through the private query.
            auto wrap = [&] {
                std::fill(b.begin(), b.end(), 0);
                b[0] = 1;
                std::memcpy(b.data() + 4, &oid, 4);
            };
            wrap();
            answers = {MpMethodRequest(port0, OID_DOT11_NIC_SPECIFIC_EXTENSION, b.data(), 2048, 2048, 0, &w, &r, &n)};
            wrap();
            answers.push_back(MpQueryInformation(port0, MP_OID_PRIV_EXTENSION_QUERY, b.data(), 2048, &w, &n));
        }
        bool reached = false, answered = false;
        for (NDIS_STATUS st : answers) {
            reached |= st != NDIS_STATUS_INVALID_OID;
            answered |= st != NDIS_STATUS_INVALID_OID && st != NDIS_STATUS_NOT_SUPPORTED;
        }
        EXPECT_TRUE(reached) << "no handler";
        if (reached && !answered) {
            EXPECT_TRUE(notSupportedHere.count(oid)) << "answered NOT_SUPPORTED";
        }
    }
}

} // namespace
