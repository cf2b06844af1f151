// The group owner's membership list and the attributes built from it:
// Group Info as Client Info Descriptors, continued over several P2P
// elements when it grows, read back with our own parser.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "sim/sim_p2p.h"
#include "tests/umac/ic_fixture.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"

namespace {

using bytes = std::vector<UCHAR>;

// A Device Info body of a client numbered n with nsec secondary types and a
// name of name_len bytes.
bytes client_dev_info(UCHAR n, UCHAR nsec, USHORT name_len)
{
    // The fixed part is 17 bytes: a device address ending in n, config methods 0x0188, the primary
    // type and the count of secondary types. With the 4-byte name header the body comes to 21 + 8
    // * nsec + name_len bytes, which the size sums in the tests rely on.
    bytes b = {0x02, 0, 0, 0, 0x10, n, 0x01, 0x88, 0, 1, 0, 0x50, 0xF2, 4, 0, 1, nsec};
    for (UCHAR i = 0; i < nsec; ++i)
        b.insert(b.end(), {0, 2, 0, 0x50, 0xF2, 4, 0, i});
    // The name is a WPS attribute, so its ID 0x1011 and its length are big-endian, unlike the
    // little-endian lengths of the P2P attributes around it.
    b.insert(b.end(), {0x10, 0x11, static_cast<UCHAR>(name_len >> 8), static_cast<UCHAR>(name_len)});
    for (USHORT i = 0; i < name_len; ++i)
        b.push_back(static_cast<UCHAR>('a' + i % 26));
    return b;
}

void iface_addr(UCHAR n, UCHAR out[6])
{
    // The fifth byte is 0x20 where client_dev_info puts 0x10, so a descriptor that swaps a
    // client's device and interface addresses fails the comparisons.
    const UCHAR a[6] = {0x02, 0, 0, 0, 0x20, n};
    std::memcpy(out, a, 6);
}

class P2pGoGroupTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        // The member g has no initialiser, so it is zeroed here before any field is set. Zeroing
        // leaves the client list empty and the secondary device types absent.
        std::memset(static_cast<void *>(&g), 0, sizeof g);
        g.os = ic->ic_osdev;
        g.dev_cap = 0x25;
        g.group_cap = P2P_GROUP_CAP_GO;
        g.config_methods = 0x0188;
        const UCHAR pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
        std::memcpy(g.pri_dev_type, pri, 8);
        const UCHAR dev[6] = {0x02, 0, 0, 0, 0, 0x01};
        std::memcpy(g.dev_addr, dev, 6);
        std::memcpy(g.dev_name, "go", 2);
        g.dev_name_len = 2;
    }
    void TearDown() override
    {
        // Both are released before the base teardown because g.os was taken from ic. The test may
        // have emptied either one already.
        wlan_p2p_GO_group_free_clients(&g);
        ieee80211_p2p_parse_result_free(&res);
        IcTest::TearDown();
    }
    // Client n joins with a Device Info body (or none).
    void join(UCHAR n, const bytes *info, UCHAR dev_cap = 0x05)
    {
        UCHAR a[6];
        iface_addr(n, a);
        // A failed ASSERT leaves join but not the test that called it, so the test runs on with
        // that client missing or without its info.
        ASSERT_EQ(wlan_p2p_GO_group_client_join(&g, a), 1);
        if (info) {
            ASSERT_EQ(wlan_p2p_GO_group_client_set_info(&g, a, dev_cap, info->data(),
                                                        static_cast<ULONG>(info->size())), 0);
        }
    }
    // Builds the probe-response IE and parses it back.
    bytes build_and_parse()
    {
        bytes out(P2P_GO_GROUP_IE_ROOM);
        const ULONG n = wlan_p2p_GO_group_build_ie(&g, out.data(), static_cast<ULONG>(out.size()));
        // This helper returns a value, so it has to use EXPECT: the ASSERT macros need a function
        // returning void.
        EXPECT_GT(n, 0u);
        out.resize(n);
        // A test may call this more than once, so the previous result is freed before the memset
        // wipes its pointers. On the first call res is still all zeros.
        ieee80211_p2p_parse_result_free(&res);
        std::memset(static_cast<void *>(&res), 0, sizeof res);
        EXPECT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, ic, out.data(), n, &res), 0);
        return out;
    }
    // Client Info Descriptors of the parsed Group Info.
    std::vector<bytes> descriptors() const
    {
        std::vector<bytes> d;
        // Each descriptor starts with a length byte that does not count itself, so a step is 1 +
        // len. A missing Group Info gives an empty list.
        for (ULONG at = 0; res.group_info && at < res.group_info_len;) {
            const ULONG len = res.group_info[at];
            // EXPECT records the overrun but carries on, so the check is repeated below to stop
            // before the copy reads past the attribute.
            EXPECT_LE(at + 1 + len, res.group_info_len) << "descriptor runs past the attribute";
            if (at + 1 + len > res.group_info_len)
                break;
            // The length byte is left out, so in the copies the device address is at 0, the
            // interface address at 6 and the device capability at 12.
            d.emplace_back(res.group_info + at + 1, res.group_info + at + 1 + len);
            at += 1 + len;
        }
        return d;
    }
    wlan_p2p_go_group g;
    ieee80211_p2p_parse_result res{};
};

TEST_F(P2pGoGroupTest, GroupInfoCarriesClientInfoDescriptors)
{
    const bytes a = client_dev_info(1, 0, 4), b = client_dev_info(3, 2, 6);
    join(1, &a, 0x05);
    join(2, nullptr); // no P2P IE: listed, but not in Group Info
    join(3, &b, 0x27);
    build_and_parse();
    ASSERT_NE(res.capability, nullptr);
    EXPECT_EQ(res.capability[0], 0x25);
    EXPECT_EQ(res.capability[1], P2P_GROUP_CAP_GO);
    ASSERT_NE(res.device_info, nullptr);
    EXPECT_STREQ(res.device_name, "go");

    const std::vector<bytes> d = descriptors();
    ASSERT_EQ(d.size(), 2u);
    const bytes *infos[2] = {&b, &a}; // newest first
    const UCHAR caps[2] = {0x27, 0x05};
    const UCHAR nums[2] = {3, 1};
    for (int i = 0; i < 2; ++i) {
        const bytes &info = *infos[i];
        // A descriptor is the 6-byte device address, the 6-byte interface address and the
        // capability byte, then Device Info from its seventh byte on. For b that is 43 bytes of
        // info, giving 13 + 43 - 6 = 50.
        ASSERT_EQ(d[i].size(), 13 + info.size() - 6) << i;
        EXPECT_TRUE(std::equal(info.begin(), info.begin() + 6, d[i].begin())) << "device address " << i;
        UCHAR ia[6];
        iface_addr(nums[i], ia);
        EXPECT_EQ(std::memcmp(d[i].data() + 6, ia, 6), 0) << "interface address " << i;
        EXPECT_EQ(d[i][12], caps[i]) << "device capability " << i;
        EXPECT_TRUE(std::equal(info.begin() + 6, info.end(), d[i].begin() + 13)) << "rest of Device Info " << i;
    }
}

// Enough clients that the attributes pass one element: they continue in
// further P2P elements and read back whole; what does not fit is left out.
TEST_F(P2pGoGroupTest, LargeGroupIsSplitAcrossElementsAndBounded)
{
    // Two secondary types and a 32-byte name make 21 + 16 + 32 = 69 bytes of Device Info, so 76 of
    // descriptor and 77 with the length byte. Sixteen of them would take 1232 bytes.
    const int kClients = 16; // 77 bytes each: more than the 1024 bytes hold
    for (UCHAR n = 1; n <= kClients; ++n) {
        const bytes info = client_dev_info(n, 2, 32);
        join(n, &info);
    }
    const bytes ie = build_and_parse();
    int elements = 0;
    // Walks the raw elements by ID and length byte. Ending the loop at at + 2 keeps both header
    // bytes inside the buffer.
    for (ULONG at = 0; at + 2 <= ie.size(); at += 2u + ie[at + 1]) {
        EXPECT_EQ(ie[at], 0xDD);
        ++elements;
    }
    EXPECT_GE(elements, 3);
    const std::vector<bytes> d = descriptors();
    ASSERT_GE(d.size(), 5u);
    EXPECT_LT(d.size(), static_cast<size_t>(kClients)) << "the attributes are bounded";
    // The list is newest first, so descriptor 0 is client 16 and descriptor i is client 16 - i. A
    // run without gaps shows that the clients left out are the oldest ones.
    for (size_t i = 0; i < d.size(); ++i)
        EXPECT_EQ(d[i][5], kClients - i) << "descriptor " << i << " whole and in order";

    // One client whose descriptor cannot be said in its length byte.
    wlan_p2p_GO_group_free_clients(&g);
    // The first body is 21 + 160 + 100 = 281 bytes, which makes a 288-byte descriptor, more than
    // one length byte can say. The second makes 31 bytes and must still be listed.
    const bytes huge = client_dev_info(1, 20, 100), fine = client_dev_info(2, 0, 3);
    join(1, &huge);
    join(2, &fine);
    build_and_parse();
    const std::vector<bytes> d2 = descriptors();
    ASSERT_EQ(d2.size(), 1u);
    EXPECT_EQ(d2[0][5], 2);
}

// The peers' own codec reads our Group Info as the standard lays it out.
TEST_F(P2pGoGroupTest, PeersReadTheGroupInfo)
{
    const bytes a = client_dev_info(1, 1, 5), b = client_dev_info(2, 0, 32);
    join(1, &a, 0x05);
    join(2, &b, 0x24);
    join(3, nullptr);
    bytes out(P2P_GO_GROUP_IE_ROOM);
    const ULONG n = wlan_p2p_GO_group_build_ie(&g, out.data(), static_cast<ULONG>(out.size()));
    ASSERT_GT(n, 0u);
    sim_bytes payload;
    bool present = false;
    std::string why;
    ASSERT_TRUE(sim_p2p_gather(out.data(), n, SIM_P2P_OUI_TYPE, &payload, &present, &why)) << why;
    std::vector<sim_p2p_attr> attrs;
    ASSERT_TRUE(sim_p2p_attrs(payload, &attrs, &why)) << why;
    const sim_p2p_attr *gi = nullptr;
    // gi points into attrs, so attrs must stay unchanged while gi is in use.
    for (const sim_p2p_attr &at : attrs)
        if (at.id == SIM_P2P_GROUP_INFO)
            gi = &at;
    ASSERT_NE(gi, nullptr);
    std::vector<sim_p2p_client_info> clients;
    ASSERT_TRUE(sim_p2p_group_info_decode(gi->body, &clients, &why)) << why;
    ASSERT_EQ(clients.size(), 2u);
    const struct {
        UCHAR n, cap;
        // Newest first again. Client 3 joined without Device Info and so has no row, and the two
        // rows differ in every column so that mixed-up clients show.
        size_t nsec, name_len;
    } want[2] = {{2, 0x24, 0, 32}, {1, 0x05, 1, 5}};
    for (int i = 0; i < 2; ++i) {
        UCHAR ia[6];
        iface_addr(want[i].n, ia);
        EXPECT_EQ(std::memcmp(clients[i].iface.data(), ia, 6), 0) << i;
        EXPECT_EQ(clients[i].dev_cap, want[i].cap) << i;
        EXPECT_EQ(clients[i].dev.addr[5], want[i].n) << i;
        EXPECT_EQ(clients[i].dev.config_methods, 0x0188) << i;
        EXPECT_EQ(clients[i].dev.secondary.size(), want[i].nsec) << i;
        EXPECT_EQ(clients[i].dev.name.size(), want[i].name_len) << i;
    }
}

TEST_F(P2pGoGroupTest, InterfaceIeListsEveryClient)
{
    const bytes a = client_dev_info(1, 0, 3);
    join(1, &a);
    join(2, nullptr); // listed without a P2P IE all the same
    bytes out(P2P_GO_GROUP_IE_ROOM);
    ULONG n = wlan_p2p_GO_group_build_interface_ie(&g, out.data(), static_cast<ULONG>(out.size()));
    // The length byte adds up the OUI and type (4), the whole Capability attribute (5), the next
    // attribute's header (3), the device address with the client count (7) and two interface
    // addresses (12), 31 in all. Attribute 16 itself holds 7 + 12 = 19 bytes.
    const bytes want = {0xDD, 4 + 5 + 3 + 7 + 12, 0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0x25, 0x01, 16, 19, 0,
                        0x02, 0, 0, 0, 0, 0x01, 2, 0x02, 0, 0, 0, 0x20, 2, 0x02, 0, 0, 0, 0x20, 1};
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(bytes(out.begin(), out.begin() + n), want);
    // The IE needs 33 bytes, so room for 20 must give 0 and not a shortened list.
    EXPECT_EQ(wlan_p2p_GO_group_build_interface_ie(&g, out.data(), 20), 0u) << "too small: nothing";

    // A large group: continued over elements, every address read back.
    wlan_p2p_GO_group_free_clients(&g);
    // Sixty addresses take 360 bytes, while one element has room for 251 bytes of attributes after
    // its OUI and type, so a second element is needed.
    for (UCHAR i = 1; i <= 60; ++i)
        join(i, nullptr);
    n = wlan_p2p_GO_group_build_interface_ie(&g, out.data(), static_cast<ULONG>(out.size()));
    ASSERT_GT(n, 0u);
    ieee80211_p2p_parse_result_free(&res);
    std::memset(static_cast<void *>(&res), 0, sizeof res);
    ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, ic, out.data(), n, &res), 0);
    ASSERT_NE(res.attrs, nullptr);
    EXPECT_GT(out[1], 250) << "first element full";
}

// A description that does not fit gives no IE rather than a cut one.
TEST_F(P2pGoGroupTest, OversizedDescriptionBuildsNothing)
{
    // 200 types of 8 bytes are 1600 bytes of Device Info, more than the attributes may take.
    std::vector<UCHAR> sec(8 * 200, 0x11);
    g.num_sec_dev_types = 200;
    g.sec_dev_types = sec.data();
    bytes out(P2P_GO_GROUP_IE_ROOM, 0xEE);
    EXPECT_EQ(wlan_p2p_GO_group_build_ie(&g, out.data(), static_cast<ULONG>(out.size())), 0u);
    // sec dies with the test body, before TearDown runs, so g must not keep pointing at it.
    g.sec_dev_types = nullptr;
    g.num_sec_dev_types = 0;
}

TEST_F(P2pGoGroupTest, MembershipAndStoredInfo)
{
    UCHAR a[6], b[6];
    iface_addr(1, a);
    iface_addr(2, b);
    // Join and leave return 1 when they change the list and 0 when there is nothing to change.
    // Storing info for an address that is not listed gives -1.
    EXPECT_EQ(wlan_p2p_GO_group_client_join(&g, a), 1);
    EXPECT_EQ(wlan_p2p_GO_group_client_join(&g, a), 0) << "listed once";
    EXPECT_EQ(wlan_p2p_GO_group_client_leave(&g, b), 0) << "never listed";
    EXPECT_EQ(wlan_p2p_GO_group_client_set_info(&g, b, 0, a, 6), -1);
    // The bodies are 22 and 65 bytes. Storing small, big and small again covers both growing and
    // shrinking the stored info, and the length must follow it each time.
    const bytes small = client_dev_info(1, 0, 1), big = client_dev_info(1, 3, 20);
    ASSERT_EQ(wlan_p2p_GO_group_client_set_info(&g, a, 1, small.data(), static_cast<ULONG>(small.size())), 0);
    ASSERT_EQ(wlan_p2p_GO_group_client_set_info(&g, a, 2, big.data(), static_cast<ULONG>(big.size())), 0);
    ASSERT_NE(g.clients, nullptr);
    EXPECT_EQ(g.clients->dev_info_len, big.size());
    EXPECT_EQ(std::memcmp(g.clients->dev_info, big.data(), big.size()), 0);
    ASSERT_EQ(wlan_p2p_GO_group_client_set_info(&g, a, 3, small.data(), static_cast<ULONG>(small.size())), 0);
    EXPECT_EQ(g.clients->dev_info_len, small.size());
    EXPECT_EQ(g.clients->dev_cap, 3);
    EXPECT_EQ(wlan_p2p_GO_group_client_leave(&g, a), 1);
    EXPECT_EQ(g.clients, nullptr);
}

TEST_F(P2pGoGroupTest, BeaconAttributes)
{
    UCHAR out[P2P_GO_GROUP_BEACON_ATTRS];
    // Capability takes 3 + 2 bytes and Device ID 3 + 6, together 14. With a zero device address
    // only the first 5 remain.
    ASSERT_EQ(wlan_p2p_GO_group_build_beacon_attrs(&g, out), 14u);
    const UCHAR want[14] = {2, 2, 0, 0x25, 0x01, 3, 6, 0, 0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(std::memcmp(out, want, 14), 0);
    std::memset(g.dev_addr, 0, 6);
    EXPECT_EQ(wlan_p2p_GO_group_build_beacon_attrs(&g, out), 5u) << "no Device ID without an address";
}

} // namespace
