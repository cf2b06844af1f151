// The port-level handlers: keys and their inner lengths, the saved default
// key, key-mapping lists, authentication and cipher lists, scans of ports
// that never scan.
#include <algorithm>
#include "tests/os/win_nwf/oidset/oid_set_fixture.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "tests/os/win_nwf/chip_group_key_fake.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

enum : ULONG { WEP40 = 1, TKIP = 2, CCMP = 4, WEP104 = 5, BIP = 6, WEP = 0x101 };

// DOT11_KEY_ALGO_CCMP: IV48, padding, key length, key.
bytes ccmp_data(ULONG keyLength, ULONG claimed = 0xFFFFFFFF)
{
    bytes d(12 + keyLength, 0x5A);
    std::memset(d.data(), 0, 12);
    d[0] = 7; // IV48 counter 7
    put32(d, 8, claimed == 0xFFFFFFFF ? keyLength : claimed);
    return d;
}

// DOT11_KEY_ALGO_TKIP_MIC: IV48, padding, TKIP and MIC key lengths, keys.
bytes tkip_data(ULONG tkipLength, ULONG micLength, ULONG claimedTkip = 0xFFFFFFFF)
{
    bytes d(16 + tkipLength + micLength, 0x3C);
    std::memset(d.data(), 0, 16);
    put32(d, 8, claimedTkip == 0xFFFFFFFF ? tkipLength : claimedTkip);
    put32(d, 12, micLength);
    return d;
}

// DOT11_CIPHER_DEFAULT_KEY_VALUE around key data.
bytes default_key(ULONG index, ULONG algorithm, const bytes &key, bool del = false)
{
    bytes b = with_header(22 + key.size(), 24);
    if (b.size() < 24)
        b.resize(24);
    put32(b, 4, index);
    put32(b, 8, algorithm);
    b[18] = del ? 1 : 0;
    b[19] = 1;
    put16(b, 20, USHORT(key.size()));
    std::copy(key.begin(), key.end(), b.begin() + 22);
    b.resize(22 + key.size() < 24 ? 24 : 22 + key.size());
    return b;
}

// One DOT11_CIPHER_KEY_MAPPING_KEY_VALUE.
bytes mapping_key(const UCHAR peer[6], ULONG algorithm, const bytes &key, bool del = false)
{
    bytes e(20, 0);
    std::memcpy(e.data(), peer, 6);
    put32(e, 8, algorithm);
    put32(e, 12, 3);
    e[16] = del ? 1 : 0;
    e[17] = 1;
    put16(e, 18, USHORT(key.size()));
    e.reserve(e.size() + key.size());
    e.insert(e.end(), key.begin(), key.end());
    return e;
}

// DOT11_BYTE_ARRAY around a key-mapping list.
bytes byte_array(const bytes &list)
{
    bytes b = with_header(12, 16);
    put32(b, 4, ULONG(list.size()));
    put32(b, 8, ULONG(list.size()));
    b.reserve(b.size() + list.size() + 16);
    b.insert(b.end(), list.begin(), list.end());
    if (b.size() < 16)
        b.resize(16);
    return b;
}

class PortOidsTest : public OidSetTest {
protected:
    void SetUp() override
    {
        OidSetTest::SetUp();
        ASSERT_EQ(set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {7})).status, NDIS_STATUS_SUCCESS);
    }
    static bool key_copy_empty(const MP_PORT *port)
    {
        for (UCHAR c : port->DefaultKeyCopy)
            if (c)
                return false;
        return port->DefaultKeyCopyLength == 0;
    }
    bool key_copy_empty() { return key_copy_empty(sta); }
};

TEST_F(PortOidsTest, DefaultKeysAreCheckedAgainstAlgorithmAndInnerLengths)
{
    struct row {
        const char *name;
        ULONG index, algorithm;
        bytes key;
        NDIS_STATUS status;
    };
    const row rows[] = {
        {"CCMP at index 4", 4, CCMP, ccmp_data(16), NDIS_STATUS_INVALID_DATA},
        {"WEP-40 of 13 bytes", 0, WEP40, bytes(13, 1), NDIS_STATUS_INVALID_DATA},
        {"TKIP with an 8-byte MIC key", 1, TKIP, tkip_data(16, 8), NDIS_STATUS_INVALID_DATA},
        // The inner lengths claim more than the element holds.
        {"TKIP key past the element", 1, TKIP, tkip_data(16, 16, 200), NDIS_STATUS_INVALID_DATA},
        {"CCMP key past the element", 1, CCMP, ccmp_data(16, 60000), NDIS_STATUS_INVALID_DATA},
        {"CCMP data shorter than its head", 1, CCMP, bytes(8, 0), NDIS_STATUS_INVALID_DATA},
        {"CCMP", 1, CCMP, ccmp_data(16), NDIS_STATUS_SUCCESS},
        {"TKIP", 2, TKIP, tkip_data(16, 16), NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes req = default_key(r.index, r.algorithm, r.key);
        set_result s = set(OID_DOT11_CIPHER_DEFAULT_KEY, req);
        EXPECT_EQ(s.status, r.status);
        if (r.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(s.read, 22 + r.key.size());
        }
    }
    set_result s = set(OID_DOT11_CIPHER_DEFAULT_KEY, bytes(23, 0));
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 24u);
    bytes req = default_key(1, CCMP, ccmp_data(16));
    req.pop_back();
    s = set(OID_DOT11_CIPHER_DEFAULT_KEY, req);
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 22u + 28);
    // A request refused for its header needs no more bytes, whatever key
    // length it claims.
    req = default_key(1, CCMP, ccmp_data(16));
    req[0] = 0;
    req[20] = 200;
    req[21] = 0;
    s = set(OID_DOT11_CIPHER_DEFAULT_KEY, req);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_DATA);
    EXPECT_LE(s.needed, req.size());
}

TEST_F(PortOidsTest, SavedDefaultKeyIsWipedWhenNoLongerNeeded)
{
    bytes req = default_key(1, CCMP, ccmp_data(16));
    ASSERT_EQ(set(OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sta->DefaultKeyCopyLength, req.size());
    EXPECT_EQ(0, std::memcmp(sta->DefaultKeyCopy, req.data(), req.size()));

    // A key that does not install leaves no copy behind.
    EXPECT_NE(set(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, CCMP, ccmp_data(16, 60000))).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(key_copy_empty());

    ASSERT_EQ(set(OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(key_copy_empty());
    // Deleting the key drops the copy.
    EXPECT_EQ(set(OID_DOT11_CIPHER_DEFAULT_KEY, default_key(1, CCMP, ccmp_data(16), true)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(key_copy_empty());

    // So does the 802.11 reset, which clears the keys.
    ASSERT_EQ(set(OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
    bytes reset(12, 0);
    put32(reset, 0, 2);
    NDIS_OID_REQUEST r{};
    r.RequestType = NdisRequestMethod;
    r.DATA.METHOD_INFORMATION.Oid = OID_DOT11_RESET_REQUEST;
    r.DATA.METHOD_INFORMATION.InformationBuffer = reset.data();
    sta->CurrentOidRequest = &r;
    ULONG read = 0, written = 0, needed = 0;
    EXPECT_EQ(MpResetRequest(sta, reset.data(), 12, 12, &read, &written, &needed), NDIS_STATUS_PENDING);
    EXPECT_TRUE(key_copy_empty());

    // And Halt: the adapter's memory goes back to the pool without the key.
    ASSERT_EQ(set(OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
    static std::vector<UCHAR> g_key;
    static bool g_key_freed;
    g_key.assign(req.end() - 16, req.end());
    g_key_freed = false;
    plat_mem_on_free([](const void *block, size_t size) {
        auto *b = static_cast<const UCHAR *>(block);
        if (size >= g_key.size() && std::search(b, b + size, g_key.begin(), g_key.end()) != b + size)
            g_key_freed = true;
    });
    plat_workitems_drain();
    MPHalt(adapter, NdisHaltDeviceDisabled);
    plat_usb_drain();
    plat_mem_on_free(nullptr);
    adapter = nullptr;
    EXPECT_FALSE(g_key_freed) << "key material went back to the pool";
}

// The saved default key is the port's own: set on one port, it is kept
// there, installed again at a wake only on that port (which armed the
// wake), and gone with that port's connection.
TEST_F(PortOidsTest, TheSavedDefaultKeyBelongsToItsPort)
{
    NDIS_OID_REQUEST create{};
    bytes info(16, 0);
    create.RequestType = NdisRequestMethod;
    create.DATA.METHOD_INFORMATION.Oid = OID_DOT11_CREATE_MAC;
    create.DATA.METHOD_INFORMATION.InformationBuffer = info.data();
    create.DATA.METHOD_INFORMATION.InputBufferLength = 8;
    create.DATA.METHOD_INFORMATION.OutputBufferLength = 16;
    info[0] = 0x80;
    info[1] = 1;
    ASSERT_EQ(MpCreateMacRequest(adapter, &create), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    ASSERT_EQ(adapter->NumberOfPorts, 2u);
    MP_PORT *other = adapter->PortList[1];
    ASSERT_NE(other->Vap, nullptr);
    ASSERT_EQ(set(other, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {7})).status,
              NDIS_STATUS_SUCCESS);
    bytes req = default_key(1, CCMP, ccmp_data(16));
    ASSERT_EQ(set(other, OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(key_copy_empty(sta)) << "not the default port's";
    ASSERT_EQ(other->DefaultKeyCopyLength, req.size());
    EXPECT_EQ(0, std::memcmp(other->DefaultKeyCopy, req.data(), req.size()));

    // A wake refreshes it on its own port, and on no other.
    wyn_hw_device *dev = adapter->HwDevice;
    const wyn_dev_ops *real = chip_group_key_fake::install(dev);
    sta->WakeArmed = FALSE;
    other->WakeArmed = TRUE;
    MpWakeWithRadioOn(adapter);
    plat_workitems_drain();
    dev->sc_ops = real;
    const bytes chip(16, 0xC1);
    const ieee80211_key &mine = other->Vap->vap_nw_keys[1];
    EXPECT_TRUE(mine.key_valid);
    EXPECT_EQ(0, std::memcmp(mine.key_data, chip.data(), 16)) << "the chip's key, on the port that armed";
    for (const ieee80211_key &k : sta->Vap->vap_nw_keys)
        EXPECT_NE(0, std::memcmp(k.key_data, chip.data(), 16)) << "nothing of it on the default port";

    // The port's connection ends: by the OS's disconnect, or its access
    // point's disassociation.
    for (bool byOs : {true, false}) {
        SCOPED_TRACE(byOs ? "disconnect request" : "disassociation");
        ASSERT_EQ(set(other, OID_DOT11_CIPHER_DEFAULT_KEY, req).status, NDIS_STATUS_SUCCESS);
        ASSERT_FALSE(key_copy_empty(other));
        if (byOs) {
            other->PortState = MP_PORT_OP_STATE;
            ULONG read = 0, needed = 0;
            MpDisconnectRequest(other, nullptr, 0, &read, &needed);
            plat_workitems_drain();
        } else {
            StaIndicateDisassociation(other, other->CurrentMacAddress, 3);
        }
        EXPECT_TRUE(key_copy_empty(other));
    }
}

TEST_F(PortOidsTest, KeyMappingListReportsKeysThatDoNotInstall)
{
    const UCHAR unknown[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // No node for the peer: the key cannot install, and the request says so.
    set_result s = set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(mapping_key(unknown, CCMP, ccmp_data(16))));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_DATA);

    // An element whose key length runs past the list.
    bytes longKey = mapping_key(unknown, CCMP, ccmp_data(16));
    put16(longKey, 18, 200);
    EXPECT_EQ(set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(longKey)).status, NDIS_STATUS_INVALID_DATA);

    // A list ending in 7 stray bytes.
    bytes list = mapping_key(unknown, WEP40, {}, true);
    list.insert(list.end(), 7, 0);
    EXPECT_EQ(set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, byte_array(list)).status, NDIS_STATUS_INVALID_DATA);

    // The byte array's count past the buffer.
    bytes shortArray = byte_array(mapping_key(unknown, WEP40, {}, true));
    put32(shortArray, 4, 0xFFFFFFF8);
    s = set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, shortArray);
    EXPECT_EQ(s.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(s.needed, 0xFFFFFFFFu);

    // The same count behind a header that is refused: the request is bad
    // data, and asks for no more than the buffer it came in.
    shortArray[0] = 0;
    s = set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, shortArray);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_DATA);
    EXPECT_LE(s.needed, shortArray.size());
}

TEST_F(PortOidsTest, AuthenticationAndCipherListsFollowTheHardwareAndBssType)
{
    // Shared key on an ad hoc station is refused; RSNA-PSK with AES-CCM
    // hardware is accepted.
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSS_TYPE, bytes{2, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {2})).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {7})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {99})).status, NDIS_STATUS_INVALID_DATA);

    set_result s = set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, u32_list(16, {1, 7}));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.read, 12u);

    s = set(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, u32_list(16, {4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.read, 12u);
    s = set(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, u32_list(16, {4}));
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 16u);
    ULONG ciphers[4];
    ASSERT_EQ(wlan_get_ucast_ciphers(sta->Vap, ciphers, 4), 1);
    EXPECT_EQ(ciphers[0], IEEE80211_CIPHER_AES_CCM);
}

TEST_F(PortOidsTest, PortsThatNeverScanConfirmAnEmptyScanAtOnce)
{
    MP_PORT *client = nullptr;
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_WFD_CLIENT, mac, &client), NDIS_STATUS_SUCCESS);
    client->PortNumber = 3;
    size_t before = plat_ndis_events().size();
    EXPECT_EQ(Port11ScanRequest(client, 0, 0x77, nullptr, 0, 0), NDIS_STATUS_SUCCESS);
    auto ev = plat_ndis_events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().kind, PLAT_EV_STATUS);
    EXPECT_EQ(ev.back().port, 3u);
    EXPECT_EQ(static_cast<ULONG>(ev.back().status), 0x40030000u);
    ASSERT_EQ(ev.back().buffer.size(), 4u);
    EXPECT_EQ(get32(ev.back().buffer.data()), 0u);
    Port11FreePort(client);
}

} // namespace
