// The native 802.11 queries answered by the station, soft-AP and Wi-Fi
// Direct parts of a port, through the real OID entry: short buffers, answers,
// sets read back; the station-attributes request; the OID trace.
#include <cstring>
#include "oid_fixture.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "hal/wyn_hal.h"
#include "lmac/dev/wyn_wow.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"

namespace {

using bytes = std::vector<UCHAR>;
// Joins the pieces in the order given. The expected answers are built this way, field by field:
// header(16) followed by three u32 values is 4 + 12 = 16 bytes, with no padding unless a piece
// spells it out.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The four bytes of an NDIS object header: type 0x80, revision 1, then the size with its low byte
// first. header(344) ends in 0x58, 0x01, since 344 is 0x158. The size is taken as given and is not
// checked against what follows.
bytes header(USHORT size) { return {0x80, 1, UCHAR(size), UCHAR(size >> 8)}; }
// A list of 32-bit entries behind the list head.
bytes list32(USHORT size, std::vector<ULONG> entries)
{
    // The same number goes in twice, as the entries present and as the total, so the list reads as
    // complete. With one entry the result is 4 + 4 + 4 + 4 = 16 bytes, the size that the callers
    // put in the header.
    bytes b = cat({header(size), u32(ULONG(entries.size())), u32(ULONG(entries.size()))});
    for (ULONG e : entries)
        b = cat({b, u32(e)});
    return b;
}

constexpr NDIS_STATUS OVERFLOW = NDIS_STATUS_BUFFER_OVERFLOW;

class OidNativeTest : public OidAdapterTest {
protected:
    // Asks with room for the 12-byte list head alone: header at 0, entries present at 4, total at
    // 8. No 8-byte pair fits, so the status is an overflow, yet the total is filled in and can be
    // read from offset 8.
    ULONG pair_total(NDIS_OID oid)
    {
        wyn_oid_answer a = query(oid, 12);
        EXPECT_EQ(a.status, OVERFLOW);
        return le32(a.bytes, 8);
    }
};

TEST_F(OidNativeTest, StationValuesShortAndAnswered)
{
    // The vectors are compared whole, length included. So although the query offers 512 bytes, the
    // answer must be 4 + 4 + 17 * 4 = 76 bytes long.
    bytes rates = cat({header(512), u32(17)});
    // Rates count in units of 500 kbit/s, so 2 is 1 Mbit/s and 108 is 54 Mbit/s. An entry is the
    // index byte, a zero flag byte and the rate as a 16-bit value; index and rate are the same
    // number here.
    for (UCHAR r : {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108})
        rates = cat({rates, bytes{r, 0, r, 0}});
    // Most short lengths sit one byte under a limit. For the lists the limit is the 12-byte head,
    // so 11 bytes are told to come back with 12 even where the full answer is longer: the BSSID
    // list takes 12 + 6 = 18. Its header still says 20, the structure size rounded up to a
    // multiple of four.
    check_queries({
        {"unicast use group: on by default", OID_DOT11_UNICAST_USE_GROUP_ENABLED, 0, OVERFLOW, 1, 1, {1}},
        {"media streaming", OID_DOT11_MEDIA_STREAMING_ENABLED, 0, OVERFLOW, 1, 1, {0}},
        {"hidden network", OID_DOT11_HIDDEN_NETWORK_ENABLED, 0, OVERFLOW, 1, 1, {0}},
        {"safe mode", OID_DOT11_SAFE_MODE_ENABLED, 0, OVERFLOW, 1, 1, {0}},
        {"unreachable threshold: 3000 ms by default", OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 3, OVERFLOW, 4, 4,
         u32(3000)},
        {"desired BSS type: infrastructure before any set", OID_DOT11_DESIRED_BSS_TYPE, 3, OVERFLOW, 4, 4, u32(1)},
        {"power management request", OID_DOT11_POWER_MGMT_REQUEST, 3, OVERFLOW, 4, 4, u32(0)},
        {"power mode status: active, nothing requested", OID_DOT11_POWER_MGMT_MODE_STATUS, 15, OVERFLOW, 16, 16,
         cat({header(16), u32(1), u32(0), u32(0)})},
        {"IBSS parameters", OID_DOT11_IBSS_PARAMS, 15, OVERFLOW, 16, 16,
         cat({header(16), u32(0), u32(16), u32(0)})},
        {"authentication", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 15, OVERFLOW, 16, 16, {}},
        {"unicast cipher needs 20 when short", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 15, OVERFLOW, 20, 16, {}},
        {"multicast ciphers", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 15, OVERFLOW, 16, 48, {}},
        {"desired BSSIDs: the broadcast address by default", OID_DOT11_DESIRED_BSSID_LIST, 11, OVERFLOW, 12, 18,
         cat({header(20), u32(1), u32(1), std::vector<UCHAR>(6, 0xFF)})},
        {"privacy exemptions", OID_DOT11_PRIVACY_EXEMPTION_LIST, 11, OVERFLOW, 12, 12,
         cat({header(20), u32(0), u32(0)})},
        {"PMKID list", OID_DOT11_PMKID_LIST, 11, OVERFLOW, 12, 12, cat({header(40), u32(0), u32(0)})},
        {"unicast pairs", OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 11, OVERFLOW, 12, 512, {}},
        {"multicast pairs", OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, 11, OVERFLOW, 12, 512, {}},
        {"rate mapping", OID_DOT11_DATA_RATE_MAPPING_TABLE, 511, OVERFLOW, 512, 512, rates},
        {"association info", OID_DOT11_ENUM_ASSOCIATION_INFO, 343, OVERFLOW, 344, 344,
         cat({header(344), u32(0), u32(0), u32(0)})},
    });
}

TEST_F(OidNativeTest, ExtStaCapability)
{
    // One byte under the full 44 must be refused with the exact size needed, which the second
    // query then uses.
    wyn_oid_answer a = query(OID_DOT11_EXTSTA_CAPABILITY, 43);
    EXPECT_EQ(a.status, OVERFLOW);
    EXPECT_EQ(a.needed, 44u);
    a = query(OID_DOT11_EXTSTA_CAPABILITY, 44);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.bytes.size(), 44u);
    EXPECT_EQ(bytes(a.bytes.begin(), a.bytes.begin() + 4), header(44));
    // Pairs of byte offset and expected value. The record is the 4-byte header and ten 32-bit
    // fields; offset 32 has two acceptable values and is checked on its own below.
    const std::pair<size_t, ULONG> fixed[] = {{4, 20}, {8, 8}, {12, 1}, {16, 4}, {20, 4}, {28, 4}, {36, 3}};
    for (auto [at, v] : fixed)
        EXPECT_EQ(le32(a.bytes, at), v) << "offset " << at;
    EXPECT_TRUE(le32(a.bytes, 32) == 13u || le32(a.bytes, 32) == 0u);
}

// A pair query whose buffer holds only the list head still tells the total;
// a buffer that holds them all gets every pair, the open/none pair first.
TEST_F(OidNativeTest, AlgorithmPairsShortBufferAndBssType)
{
    for (NDIS_OID oid : {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR}) {
        SCOPED_TRACE(oid);
        // Exactly the list head and no pair. The answer still counts as 12 bytes written, unlike
        // the short buffers in check_queries, where nothing is written.
        wyn_oid_answer s = query(oid, 12);
        EXPECT_EQ(s.status, OVERFLOW);
        EXPECT_EQ(le32(s.bytes, 4), 0u) << "no entries";
        ULONG total = le32(s.bytes, 8);
        ASSERT_GE(total, 1u);
        EXPECT_EQ(s.done, 12u);
        // A pair is two 32-bit values, so 14 pairs would need 12 + 8 * 14 = 124 bytes. The next
        // query uses this very size.
        EXPECT_EQ(s.needed, 12 + 8 * total);
        wyn_oid_answer a = query(oid, 12 + 8 * total);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.done, 12 + 8 * total);
        EXPECT_EQ(le32(a.bytes, 4), total);
        EXPECT_EQ(le32(a.bytes, 12), 1u);
        EXPECT_EQ(le32(a.bytes, 16), 0u);
    }
    // Ad hoc offers fewer pairs than infrastructure (no shared key, no WPA).
    ULONG infra = pair_total(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_LT(pair_total(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR), infra);
}

// Each settable native 802.11 value reads back as it was set.
TEST_F(OidNativeTest, SetThenQueryReadsBack)
{
    // One entry: a 6-byte address, a 16-byte PMKID, two bytes of padding and a 32-bit flags field.
    // The padding brings the flags from offset 34 to 36, and the whole to 12 + 28 = 40, the size
    // in the header.
    bytes pmkid = cat({header(40), u32(1), u32(1), bytes{1, 2, 3, 4, 5, 6}, bytes(16, 0xA5), bytes{0, 0}, u32(0)});
    // The entry starts with the EtherType in network order, 0x88 0x8E for EAPOL, followed by two
    // 16-bit values of 1 with the low byte first. Head and entry make 18 bytes, while the header
    // gives the padded structure size of 20.
    bytes exemption = cat({header(20), u32(1), u32(1), bytes{0x88, 0x8E, 1, 0, 1, 0}});
    // What is set, the buffer length for the query that follows, and the bytes that query must
    // return.
    struct readback {
        const char *name;
        NDIS_OID oid;
        bytes in;
        ULONG length;
        bytes answer;
    };
    // The rows share one station, so earlier sets stay in force for later ones. CCMP (4) follows
    // RSNA-PSK (7), an algorithm it is paired with; open (1) has no pair with it. Ad hoc comes
    // last, after the algorithm rows have run as infrastructure, since the BSS type changes the
    // pairs on offer.
    const readback rows[] = {
        {"unicast use group", OID_DOT11_UNICAST_USE_GROUP_ENABLED, {1}, 1, {1}},
        {"media streaming", OID_DOT11_MEDIA_STREAMING_ENABLED, {1}, 1, {1}},
        {"hidden network", OID_DOT11_HIDDEN_NETWORK_ENABLED, {1}, 1, {1}},
        {"safe mode", OID_DOT11_SAFE_MODE_ENABLED, {1}, 1, {1}},
        {"unreachable threshold", OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, u32(6000), 4, u32(6000)},
        {"power management", OID_DOT11_POWER_MGMT_REQUEST, u32(16), 4, u32(16)},
        {"authentication open", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list32(16, {1}), 16, list32(16, {1})},
        {"authentication RSNA-PSK", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list32(16, {7}), 16,
         list32(16, {7})},
        {"unicast cipher CCMP", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list32(16, {4}), 16, list32(16, {4})},
        {"multicast cipher CCMP", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list32(16, {4}), 16,
         list32(16, {4})},
        {"PMKID list", OID_DOT11_PMKID_LIST, pmkid, 40, pmkid},
        {"privacy exemptions", OID_DOT11_PRIVACY_EXEMPTION_LIST, exemption, 18, exemption},
        {"desired BSS type ad hoc", OID_DOT11_DESIRED_BSS_TYPE, u32(2), 4, u32(2)},
    };
    for (const readback &r : rows) {
        SCOPED_TRACE(r.name);
        wyn_oid_answer s = set(r.oid, r.in);
        // Stops the test at the first set that fails, and prints how far the handler read and what
        // length it wanted.
        ASSERT_EQ(s.status, NDIS_STATUS_SUCCESS) << "read " << s.done << " needed " << s.needed;
        wyn_oid_answer q = query(r.oid, r.length);
        EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(q.bytes, r.answer);
    }
}

TEST_F(OidNativeTest, PowerModeStatusFollowsTheRequestedLevel)
{
    // Power save requested on a station whose vap is not up: the power-save
    // machine is not enabled and reads as dozing, so power save, reason 3.
    ASSERT_EQ(set(OID_DOT11_POWER_MGMT_REQUEST, u32(16)).status, NDIS_STATUS_SUCCESS);
    wyn_oid_answer a = query(OID_DOT11_POWER_MGMT_MODE_STATUS, 16);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 16u);
    // Behind the header come the mode (2 for power save, 1 for active), the requested level as it
    // was set, and the reason.
    EXPECT_EQ(a.bytes, cat({header(16), u32(2), u32(16), u32(3)}));
    // Not requested: active, reason 0.
    ASSERT_EQ(set(OID_DOT11_POWER_MGMT_REQUEST, u32(0)).status, NDIS_STATUS_SUCCESS);
    a = query(OID_DOT11_POWER_MGMT_MODE_STATUS, 16);
    EXPECT_EQ(a.bytes, cat({header(16), u32(1), u32(0), u32(0)}));
}

TEST_F(OidNativeTest, ApAndWifiDirectAnswersOnTheStationPortAreRefusedByType)
{
    // The station port is neither an access point nor a Wi-Fi Direct
    // device: the permission table or the answer refuses, nothing is written.
    for (NDIS_OID oid : {OID_DOT11_ADDITIONAL_IE, OID_DOT11_ENUM_PEER_INFO, OID_DOT11_WFD_ENUM_DEVICE_LIST,
                         OID_DOT11_WFD_GET_DIALOG_TOKEN, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL}) {
        SCOPED_TRACE(oid);
        wyn_oid_answer a = query(oid, 512);
        EXPECT_NE(a.status, NDIS_STATUS_SUCCESS);
        // An invalid-OID status would say that the OID is unknown. The exact refusal is left open
        // because either of two places may give it.
        EXPECT_NE(a.status, NDIS_STATUS_INVALID_OID);
    }
}

// Hardware with WEP and AES-CCM only (no TKIP, no vendor cipher): the
// cipher capability answers for those two, everything else as the chip says.
using capability_fn = int (*)(wyn_hal *, ULONG, ULONG, ULONG *);
// The chip's own function while the replacement is in its place. It is a global because the hook
// is a plain function pointer and cannot carry state of its own.
capability_fn g_chip_capability = nullptr;
// Capability 1 asks about one cipher, named by sub: 0 means supported and 1 means not. Subs 0 and
// 2 are the two ciphers this hardware has. Other capabilities go on to the chip's function, so
// g_chip_capability must be set before this is installed.
int wep_and_ccm_only(wyn_hal *h, ULONG cap, ULONG sub, ULONG *out)
{
    if (cap == 1)
        return sub == 0 || sub == 2 ? 0 : 1;
    return g_chip_capability(h, cap, sub, out);
}

class WepCcmHardwareTest : public OidNativeTest {
protected:
    void SetUp() override
    {
        // The adapter must be up first, since its HAL is what gets changed. Bring-up therefore
        // runs on the chip's own answers, and just the questions asked later see the reduced
        // cipher set.
        OidNativeTest::SetUp();
        hal_ = adapter->HwDevice->sc_dev->sc_hal;
        ASSERT_NE(hal_, nullptr);
        g_chip_capability = hal_->ops.wh_vanta_get_capability;
        hal_->ops.wh_vanta_get_capability = wep_and_ccm_only;
    }
    void TearDown() override
    {
        // The hook goes back before the base class takes the adapter down, while the HAL still
        // exists and so that the shutdown runs on the chip's own function. hal_ is null if SetUp
        // stopped before finding it.
        if (hal_)
            hal_->ops.wh_vanta_get_capability = g_chip_capability;
        OidNativeTest::TearDown();
    }
    // Reads the whole list as (authentication, cipher) pairs in the order answered. 512 bytes have
    // room for (512 - 12) / 8 = 62 pairs; the longest list expected below has 22.
    std::vector<std::pair<ULONG, ULONG>> pairs(NDIS_OID oid)
    {
        wyn_oid_answer a = query(oid, 512);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        std::vector<std::pair<ULONG, ULONG>> out;
        for (ULONG i = 0; i < le32(a.bytes, 4); ++i)
            out.emplace_back(le32(a.bytes, 12 + 8 * i), le32(a.bytes, 16 + 8 * i));
        return out;
    }
    wyn_hal *hal_ = nullptr;
};

TEST_F(WepCcmHardwareTest, PairsFollowTheHardwareAndTheBssType)
{
    using P = std::vector<std::pair<ULONG, ULONG>>;
    // Stands on both sides of a pair, as an algorithm and as a cipher. Its top bit puts it in the
    // range that native 802.11 leaves to vendors.
    const ULONG V1 = 0x80000001;
    // The comparison covers the order as well as the content. Cipher 2, TKIP, appears in no pair
    // because the replaced capability denies it; the WPA and RSNA algorithms (3, 4, 6, 7) are left
    // with CCMP, 4.
    EXPECT_EQ(pairs(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR),
              (P{{1, 0}, {1, 1}, {2, 1}, {1, 5}, {2, 5}, {1, 0x101}, {2, 0x101}, {3, 4}, {4, 4}, {6, 4}, {V1, 4},
                 {6, V1}, {V1, V1}, {7, 4}}));
    // Group traffic may use a weaker cipher than unicast, so here the WPA and RSNA algorithms are
    // also paired with WEP-40 (1) and WEP-104 (5). The generic WEP value 0x101 stays with open and
    // shared key.
    EXPECT_EQ(pairs(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR),
              (P{{1, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 1}, {7, 1}, {V1, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 5},
                 {6, 5}, {7, 5}, {V1, 5}, {1, 0x101}, {2, 0x101}, {3, 4}, {4, 4}, {6, 4}, {V1, 4}, {7, 4}}));
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, u32(2)).status, NDIS_STATUS_SUCCESS);
    // Ad hoc keeps open with none or WEP, and RSNA-PSK with CCMP. That cuts the lists from 14 and
    // 22 pairs to the same five.
    EXPECT_EQ(pairs(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR), (P{{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {7, 4}}));
    EXPECT_EQ(pairs(OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR), (P{{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {7, 4}}));
}

// The permission table lets the station settings through on every port
// type but the network monitor; only a station port has the station's part
// of the port object, so the others are refused instead of read or written
// past their end.
TEST_F(OidNativeTest, StationSettingsOnAnAccessPointPortAreRefused)
{
    MP_PORT *ap = nullptr;
    // Stored low byte first, the address begins with 0x02, which marks it as locally administered.
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTAP, mac, &ap), NDIS_STATUS_SUCCESS);
    struct setting {
        NDIS_OID oid;
        ULONG length;
    };
    const setting rows[] = {
        {OID_DOT11_UNICAST_USE_GROUP_ENABLED, 1}, {OID_DOT11_MEDIA_STREAMING_ENABLED, 1},
        {OID_DOT11_SAFE_MODE_ENABLED, 1},         {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 4},
        {OID_DOT11_EXTSTA_CAPABILITY, 44},        {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 256},
        {OID_DOT11_PMKID_LIST, 256},              {OID_DOT11_DATA_RATE_MAPPING_TABLE, 512},
    };
    ap->PortState = MP_PORT_INIT_STATE;
    for (const setting &r : rows) {
        SCOPED_TRACE(r.oid);
        bytes buffer(r.length, 1);
        ULONG written = 0, needed = 0, read = 0;
        // Calls the query function directly with the new port, so the status is the return value
        // and neither the ring nor the OID thread takes part.
        EXPECT_EQ(MpQueryInformation(ap, r.oid, buffer.data(), r.length, &written, &needed),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(written, 0u);
        // Just the one-byte and four-byte rows are also tried as sets, which makes four of the
        // eight; the longer ones are queried only.
        if (r.length <= 4) {
            EXPECT_EQ(MpSetInformation(ap, r.oid, buffer.data(), r.length, &read, &needed),
                      STATUS_INVALID_PARAMETER);
        }
    }
    // The test made this port, so it frees it before TearDown takes the adapter down and counts
    // the memory still held.
    Port11FreePort(ap);
}

// A P2P client runs in the station's operation mode, so the station's
// permissions let it through; it has no station part to read or write.
TEST_F(OidNativeTest, StationPartsOfAP2pClientAreRefused)
{
    wyn_softc *sc = adapter->HwDevice->sc_dev;
    // With wake support marked as present and enabled, a refusal of the wake rows cannot be put
    // down to an adapter that lacks it.
    sc->sc_flags2 |= WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED;
    MP_PORT *client = nullptr;
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_P2P_CLIENT, mac, &client), NDIS_STATUS_SUCCESS);
    // The premise of the test: the client has the station's operation mode, so that mode alone
    // cannot tell the two apart.
    EXPECT_EQ(client->OpMode, ULONG{DOT11_OPERATION_MODE_EXTENSIBLE_STATION});
    struct row {
        const char *name;
        bool isSet;
        NDIS_OID oid;
        ULONG length;
    };
    const row rows[] = {
        {"power-save status", false, OID_DOT11_POWER_MGMT_MODE_STATUS, 16},
        {"wake pattern list", false, OID_PM_WOL_PATTERN_LIST, 256},
        {"wake pattern added", true, OID_PM_ADD_WOL_PATTERN, 196},
        {"wake pattern removed", true, OID_PM_REMOVE_WOL_PATTERN, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes buffer(r.length, 0);
        // A set starts with a header that gives 196 bytes. The add row has 192 zero bytes behind
        // it; for the remove row the header's four bytes are the whole buffer.
        if (r.isSet)
            buffer = cat({header(196), bytes(r.length - 4, 0)});
        ULONG done = 0, needed = 0;
        NDIS_STATUS s = r.isSet ? MpSetInformation(client, r.oid, buffer.data(), r.length, &done, &needed)
                                : MpQueryInformation(client, r.oid, buffer.data(), r.length, &done, &needed);
        EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(done, 0u);
    }
    Port11FreePort(client);
    sc->sc_flags2 &= ~(WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED);
}

// Settings kept in the vap: a port without one answers a status.
TEST_F(OidNativeTest, VapSettingsOnAPortWithoutAVapAnswerAStatus)
{
    MP_PORT *ap = nullptr;
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTAP, mac, &ap), NDIS_STATUS_SUCCESS);
    // A newly allocated port has no vap yet. If it had one, the sets below would test something
    // else.
    ASSERT_EQ(ap->Vap, nullptr);
    struct row {
        NDIS_OID oid;
        bytes value;
    };
    const row rows[] = {
        {OID_DOT11_BEACON_PERIOD, u32(100)},
        {OID_DOT11_DTIM_PERIOD, u32(1)},
        {OID_DOT11_RTS_THRESHOLD, u32(2000)},
        {OID_DOT11_FRAGMENTATION_THRESHOLD, u32(256)},
        {OID_DOT11_WPS_ENABLED, bytes{1}},
        {OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, bytes{1}},
        {OID_DOT11_EXCLUDE_UNENCRYPTED, bytes{1}},
        {OID_DOT11_QOS_PARAMS, cat({header(6), bytes{1, 0}})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.oid);
        // The rows are const and the set function takes a writable buffer, so each call gets a
        // copy.
        bytes buffer = r.value;
        ULONG read = 0, needed = 0;
        EXPECT_EQ(MpSetInformation(ap, r.oid, buffer.data(), ULONG(buffer.size()), &read, &needed),
                  NDIS_STATUS_DEVICE_FAILED);
    }
    Port11FreePort(ap);
}

// ---- Station attributes ----------------------------------------------------------------------------------

class StationAttributesTest : public OidNativeTest {
protected:
    void SetUp() override
    {
        OidNativeTest::SetUp();
        // The station attributes are answered only while this switch is on. It is turned on after
        // bring-up, and the test below turns it off for a moment to see the refusal.
        adapter->VirtualStaSwitch = 1;
    }
};

TEST_F(StationAttributesTest, ExactSizeOnlyAndListsPlacedBehindTheRecord)
{
    adapter->VirtualStaSwitch = 0;
    EXPECT_EQ(query(MP_OID_STATION_ATTRIBUTES, 4096).status, NDIS_STATUS_NOT_SUPPORTED);
    adapter->VirtualStaSwitch = 1;

    // A query with no buffer at all reports the size needed, which depends on how many pairs the
    // lists hold.
    wyn_oid_answer probe = query(MP_OID_STATION_ATTRIBUTES, 0);
    ASSERT_EQ(probe.status, OVERFLOW);
    ULONG size = probe.needed;
    // The fixed record takes 108 bytes and the lists follow in 8-byte pairs. More than 108 means
    // that at least one list has an entry.
    ASSERT_GT(size, 108u);
    ASSERT_EQ((size - 108) % 8, 0u);
    // One byte too many is refused just like one too few, unlike the pair queries, which accept a
    // larger buffer.
    for (ULONG wrong : {size - 1, size + 1}) {
        wyn_oid_answer w = query(MP_OID_STATION_ATTRIBUTES, wrong);
        EXPECT_EQ(w.status, OVERFLOW) << wrong;
        EXPECT_EQ(w.needed, size);
        EXPECT_EQ(w.done, 0u);
    }
    wyn_oid_answer a = query(MP_OID_STATION_ATTRIBUTES, size);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, size);
    EXPECT_EQ(a.bytes[0], 0x80);
    EXPECT_EQ(a.bytes[1], 3) << "revision 3 on NDIS 6.30";
    EXPECT_EQ(a.bytes[2], 108);
    EXPECT_EQ(a.bytes[46], 1) << "safe mode implemented";
    EXPECT_EQ(le32(a.bytes, 100), 0u) << "the management pairs are not carried";
    EXPECT_EQ(le32(a.bytes, 104), 0u);

    // Infrastructure unicast pairs as the OID answers them for the default
    // (infrastructure) station.
    ULONG infraUnicast = pair_total(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
    wyn_oid_answer pairs = query(OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 12 + 8 * infraUnicast);
    ASSERT_EQ(pairs.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 56), infraUnicast);

    // Each slot gives its list's offset; the lists follow the record in
    // order, back to back, and fill the buffer exactly.
    ULONG at = 108;
    // Each slot is a 32-bit count with the list's offset, from the start of the buffer, four bytes
    // behind it. With 14 pairs in the first list, it would start at 108 and the next at 108 + 8 *
    // 14 = 220.
    for (ULONG countAt : {56u, 64u, 72u, 80u}) {
        SCOPED_TRACE(countAt);
        ULONG count = le32(a.bytes, countAt);
        ULONG offset = le32(a.bytes, countAt + 4);
        // An empty list has offset 0 and takes no space, so the expected position does not move.
        if (count == 0) {
            EXPECT_EQ(offset, 0u);
            continue;
        }
        EXPECT_EQ(offset, at);
        EXPECT_EQ(le32(a.bytes, offset), 1u) << "every list starts with open";
        EXPECT_EQ(le32(a.bytes, offset + 4), 0u) << "and no cipher";
        at += 8 * count;
    }
    EXPECT_EQ(at, size);
    ULONG offset = le32(a.bytes, 60);
    // The first slot's list must match the OID's own answer byte for byte. The 12 bytes skipped
    // are the list head, which the record replaces with its count and offset.
    EXPECT_TRUE(std::equal(pairs.bytes.begin() + 12, pairs.bytes.end(), a.bytes.begin() + offset));

    // Building the ad hoc lists leaves the station's own BSS type alone.
    wyn_oid_answer type = query(OID_DOT11_DESIRED_BSS_TYPE, 4);
    EXPECT_EQ(le32(type.bytes, 0), 1u);
}

// ---- OID trace -------------------------------------------------------------------------------------------

class OidTraceTest : public OidAdapterTest {
protected:
    // Counts the trace lines that one query leaves. The log is cleared first so earlier requests
    // do not count, and the query's own status is ignored because tracing is what matters here.
    size_t traced(NDIS_OID oid, ULONG length, const char *needle)
    {
        plat_dbg_clear();
        query(oid, length);
        size_t n = 0;
        for (const std::string &t : plat_dbg_texts())
            if (t.find("MpDbgTraceOid") != std::string::npos && t.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    // Writes the level straight into the adapter's registry values in memory, so a test can change
    // it while the adapter runs.
    void level(ULONG v) { std::memcpy(MpGetRegistryGroup(adapter, 6) + MP_REG6_OID_TRACE, &v, 4); }
};

TEST_F(OidTraceTest, LevelsDecideWhatIsTraced)
{
    struct level_row {
        ULONG level;
        size_t hardware, statistics, unknown;
    };
    // Level 0 traces nothing. From 1 on, OIDs with a trace flag of 1 appear, unknown ones among
    // them. OID_GEN_STATISTICS has flag 0 and needs level 10; the rows for 9 and 10 stand on
    // either side of that limit.
    const level_row rows[] = {
        {0, 0, 0, 0},
        {1, 1, 0, 1},
        {9, 1, 0, 1},
        {10, 1, 1, 1},
    };
    for (const level_row &r : rows) {
        SCOPED_TRACE(r.level);
        level(r.level);
        EXPECT_EQ(traced(OID_GEN_HARDWARE_STATUS, 4, "OID_GEN_HARDWARE_STATUS"), r.hardware);
        EXPECT_EQ(traced(OID_GEN_STATISTICS, 152, "OID_GEN_STATISTICS"), r.statistics);
        EXPECT_EQ(traced(0x0D01FFF0, 4, "<unknown OID>"), r.unknown);
    }
}

// The trace names the published OIDs of its 184-row table, in the table's
// order; an OID it does not hold (the GUID list, the wake status, the
// station attributes) is traced as unknown, and flagged.
TEST_F(OidTraceTest, TheNameTableHoldsItsRows)
{
    ULONG rows = 0;
    const MP_OID_NAME *names = MpOidNames(&rows);
    ASSERT_EQ(rows, 184u);
    // A few fixed positions, the first and last row among them, show that no row was inserted,
    // dropped or moved across them.
    EXPECT_EQ(names[0].Oid, OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(names[4].Oid, OID_GEN_PHYSICAL_MEDIUM);
    EXPECT_EQ(names[52].Oid, OID_GEN_STATISTICS);
    EXPECT_EQ(names[183].Oid, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL);
    for (ULONG i = 0; i < rows; ++i)
        EXPECT_EQ(names[i].TraceFlag, names[i].Oid == OID_GEN_STATISTICS ? 0u : 1u) << names[i].Name;
    for (NDIS_OID oid : {OID_GEN_SUPPORTED_GUIDS, MP_OID_WOW_STATUS, MP_OID_STATION_ATTRIBUTES,
                         OID_DOT11_MAX_MAC_ADDRESS_STATES}) {
        // No name, yet a flag of 1: that is why an unknown OID is already traced at level 1, as
        // the table of levels above expects.
        EXPECT_EQ(MpOidName(oid), nullptr) << std::hex << oid;
        EXPECT_EQ(MpOidTraceFlag(oid), 1u);
    }
    level(1);
    EXPECT_EQ(traced(OID_GEN_SUPPORTED_GUIDS, 4, "<unknown OID> (0x00010117)"), 1u);
}

TEST_F(OidTraceTest, SetsAreTracedWithoutTheirBuffer)
{
    level(2);
    plat_dbg_clear();
    // A byte pattern that is easy to find, so the checks below would notice it if the set's buffer
    // were printed as hex.
    bytes key = {0xDE, 0xAD, 0xBE, 0xEF};
    wyn_oid_issue(adapter, make(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, 4, key));
    bool seen = false;
    for (const std::string &t : plat_dbg_texts()) {
        if (t.find("MpDbgTraceOid") == std::string::npos)
            continue;
        seen = seen || t.find("Set OID_GEN_CURRENT_PACKET_FILTER") != std::string::npos;
        // Searched in both letter cases, since hex digits can be printed either way.
        EXPECT_EQ(t.find("DEADBEEF"), std::string::npos);
        EXPECT_EQ(t.find("deadbeef"), std::string::npos);
        EXPECT_NE(t.find("MpDbgTraceOid: ["), std::string::npos) << "level 2 carries the time";
    }
    // Without this the loop would also pass on a log with no trace line in it.
    EXPECT_TRUE(seen);
}

} // namespace
