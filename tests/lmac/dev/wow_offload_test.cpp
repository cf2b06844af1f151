// The offloads of a sleeping host on a hardware layer that supplies the
// offload members, backed by the simulated firmware: an ARP request, an IPv6
// neighbour solicitation and a group rekey answered while asleep, keep-alive frames on their period, a
// rekey the firmware cannot answer waking the host, and after a rekey the
// chip's new group key read back through the key query.
#include <gtest/gtest.h>
#include <cstring>
#include "lmac/dev/wyn_wow.h"
#include "platform/control_config.h"
#include "platform/ndis_config.h"
#include "sim/sim_eapol.h"
#include "sim/sim_wow.h"
#include "sim/sim_wow_offload.h"
#include "support/wow_offload_hal.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

constexpr UCHAR kOwn[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr UCHAR kPeer[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr UCHAR kHostIp[4] = {192, 168, 7, 20};
constexpr UCHAR kPeerIp[4] = {192, 168, 7, 1};
constexpr UCHAR kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
// The host's two IPv6 addresses (link-local and global), the peer's, and
// the solicited-node group of the first.
constexpr UCHAR kHostIp6[2][16] = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0xFF, 0xFE, 0x0C, 0x0D, 0x0E},
                                   {0x20, 0x01, 0x0D, 0xB8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}};
constexpr UCHAR kPeerIp6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x66, 0x77, 0xFF, 0xFE, 0x88, 0x99, 0xAA};
constexpr UCHAR kSolicited[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x0C, 0x0D, 0x0E};

// The ICMPv6 checksum of a message between two addresses.
USHORT icmp6_checksum(const UCHAR *src, const UCHAR *dst, const std::vector<UCHAR> &m)
{
    ULONG sum = 58 + static_cast<ULONG>(m.size());
    auto add = [&](const UCHAR *p, size_t n) {
        for (size_t i = 0; i < n; i += 2)
            sum += static_cast<ULONG>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    };
    add(src, 16);
    add(dst, 16);
    add(m.data(), m.size());
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<USHORT>(~sum);
}

class WowOffloadTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        UCHAR bus[0x80] = {};
        plat_bus_config_set(bus, sizeof bus);
        ASSERT_EQ(attach(), 0);
        sc->sc_flags &= ~WYN_F_INVALID;
        sc->sc_flags2 |= WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED | WYN_F2_WOW_OFFLOAD | WYN_F2_WOW_ARP |
                         WYN_F2_WOW_NS | WYN_F2_WOW_REKEY | WYN_F2_WOW_KEEPALIVE;
        std::memcpy(sc->sc_curbssid, kBssid, 6);
        if (!sc->sc_wow_offload) {
            sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(osb, WYN_WOW_OFFLOAD_LEN, 16));
            std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
        }
        fw = sim_wow_offload_create(chip, kOwn, kBssid);
        hal.install(sc->sc_hal, fw);
    }
    void TearDown() override
    {
        if (sc)
            hal.restore();
        sim_wow_offload_destroy(fw);
        FeatureTest::TearDown();
    }

    // A data frame from the access point to us carrying this payload.
    static std::vector<UCHAR> from_ap(const UCHAR *src, USHORT ethertype, const std::vector<UCHAR> &payload)
    {
        std::vector<UCHAR> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::memcpy(&f[4], kOwn, 6);
        std::memcpy(&f[10], kBssid, 6);
        std::memcpy(&f[16], src, 6);
        f.insert(f.end(), kSnap, kSnap + 6);
        f.push_back(static_cast<UCHAR>(ethertype >> 8));
        f.push_back(static_cast<UCHAR>(ethertype));
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    static std::vector<UCHAR> arp_request(const UCHAR *target_ip)
    {
        std::vector<UCHAR> a = {0, 1, 8, 0, 6, 4, 0, 1};
        a.insert(a.end(), kPeer, kPeer + 6);
        a.insert(a.end(), kPeerIp, kPeerIp + 4);
        a.insert(a.end(), 6, 0);
        a.insert(a.end(), target_ip, target_ip + 4);
        return from_ap(kPeer, 0x0806, a);
    }
    // A neighbour solicitation from src for target, sent to the IPv6 group
    // or address dst, with the hop limit given and its checksum right or not.
    static std::vector<UCHAR> neighbour_solicitation(const UCHAR *src, const UCHAR *dst, const UCHAR *target,
                                                     UCHAR hops = 255, bool good_sum = true)
    {
        std::vector<UCHAR> m(24, 0);
        m[0] = 135;
        std::memcpy(&m[8], target, 16);
        const UCHAR zero[16] = {};
        if (std::memcmp(src, zero, 16) != 0) { // the source link-layer option
            const UCHAR opt[8] = {1, 1, kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4], kPeer[5]};
            m.insert(m.end(), opt, opt + 8);
        }
        USHORT sum = icmp6_checksum(src, dst, m);
        if (!good_sum)
            sum ^= 0x0100;
        m[2] = static_cast<UCHAR>(sum >> 8);
        m[3] = static_cast<UCHAR>(sum);
        std::vector<UCHAR> ip(40, 0);
        ip[0] = 0x60;
        ip[5] = static_cast<UCHAR>(m.size());
        ip[6] = 58;
        ip[7] = hops;
        std::memcpy(&ip[8], src, 16);
        std::memcpy(&ip[24], dst, 16);
        ip.insert(ip.end(), m.begin(), m.end());
        std::vector<UCHAR> f = from_ap(kPeer, 0x86DD, ip);
        if (dst[0] == 0xFF) { // to the group's MAC
            const UCHAR group[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
            std::memcpy(&f[4], group, 6);
        }
        return f;
    }
    // Group-key message 1 with this key under the access point's KCK and KEK.
    std::vector<UCHAR> group_message_1(ULONGLONG replay, UCHAR keyid, const UCHAR *gtk, bool good_mic)
    {
        std::vector<UCHAR> e = sim_eapol_group_message_1(kck, kek, replay, keyid, gtk);
        EXPECT_FALSE(e.empty());
        if (!good_mic)
            e[SIM_EAPOL_MIC_OFFSET] ^= 1;
        return from_ap(kBssid, SIM_ETHERTYPE_EAPOL, e);
    }
    // Hands the host's offloads to the store, as the miniport does.
    void store_offloads()
    {
        ASSERT_EQ(wyn_wow_set_gtk_offload(sc, 7, kck, kek, 4), 1);
        UCHAR arp[18] = {};
        std::memcpy(arp + 4, kPeerIp, 4);
        std::memcpy(arp + 8, kHostIp, 4);
        std::memcpy(arp + 12, kOwn, 6);
        ASSERT_EQ(wyn_wow_add_arp_offload(sc, 8, arp), 1);
        UCHAR ns[74] = {};
        std::memcpy(ns + 20, kSolicited, 16);
        std::memcpy(ns + 36, kOwn, 6);
        std::memcpy(ns + 42, kHostIp6[0], 16);
        std::memcpy(ns + 58, kHostIp6[1], 16);
        ASSERT_EQ(wyn_wow_add_ns_offload(sc, 9, ns), 1);
        const UCHAR null_data[24] = {0x48, 0x01};
        ASSERT_EQ(wyn_wow_set_keepalive_frame(sc, 0, 30, sizeof null_data, null_data), 1);
        wyn_wow_set_wakeup_events(sc, 0x1 | 0x8);
    }

    UCHAR kck[16] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40};
    UCHAR kek[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};
    sim_wow_offload *fw = nullptr;
    WowOffloadHal hal;
};

// Asleep, the firmware answers the ARP request for the host's address (and
// only that one), sends the keep-alive frame every 30 seconds, and takes a
// group rekey: message 2 goes out under the KCK, the replay counter moves
// on, and after the wake the chip's new group key is read back.
TEST_F(WowOffloadTest, AnsweredWhileAsleep)
{
    store_offloads();
    ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
    ASSERT_TRUE(sim_wow_armed(chip));

    const UCHAR other_ip[4] = {192, 168, 7, 99};
    const std::vector<UCHAR> not_ours = arp_request(other_ip);
    EXPECT_FALSE(sim_wow_offload_hear(fw, not_ours.data(), static_cast<ULONG>(not_ours.size())));
    const std::vector<UCHAR> ours = arp_request(kHostIp);
    ASSERT_TRUE(sim_wow_offload_hear(fw, ours.data(), static_cast<ULONG>(ours.size())));
    auto sent = sim_wow_offload_sent(fw);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<UCHAR> &reply = sent[0];
    ASSERT_EQ(reply.size(), 24u + 8 + 28);
    EXPECT_EQ(reply[1], 0x01) << "to the access point";
    EXPECT_EQ(std::memcmp(&reply[16], kPeer, 6), 0);
    EXPECT_EQ(reply[32 + 7], 2) << "a reply";
    EXPECT_EQ(std::memcmp(&reply[32 + 8], kOwn, 6), 0);
    EXPECT_EQ(std::memcmp(&reply[32 + 14], kHostIp, 4), 0);
    EXPECT_EQ(std::memcmp(&reply[32 + 24], kPeerIp, 4), 0);

    sim_wow_offload_sleep_for(fw, 59);
    EXPECT_EQ(sim_wow_offload_sent(fw).size(), 2u) << "one keep-alive in 59 seconds";
    sim_wow_offload_sleep_for(fw, 1);
    sent = sim_wow_offload_sent(fw);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2][0], 0x48);

    const UCHAR gtk[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                           0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
    const std::vector<UCHAR> replayed = group_message_1(4, 2, gtk, true);
    EXPECT_TRUE(sim_wow_offload_hear(fw, replayed.data(), static_cast<ULONG>(replayed.size())));
    EXPECT_EQ(sim_wow_offload_sent(fw).size(), 3u) << "a counter not past the one handed over is dropped";
    EXPECT_EQ(sim_wow_offload_reasons(fw), 0u) << "and wakes nobody";
    const std::vector<UCHAR> m1 = group_message_1(5, 2, gtk, true);
    ASSERT_TRUE(sim_wow_offload_hear(fw, m1.data(), static_cast<ULONG>(m1.size())));
    sent = sim_wow_offload_sent(fw);
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<UCHAR> m2(sent[3].begin() + 32, sent[3].end());
    EXPECT_TRUE(sim_eapol_mic_check(kck, m2)) << "message 2 under the KCK";
    sim_eapol_key k;
    ASSERT_TRUE(sim_eapol_key_parse(m2.data(), m2.size(), &k));
    EXPECT_EQ(k.replay, 5u);

    wyn_wow_wakeup(sc);
    EXPECT_EQ(wyn_wow_get_status(sc), SIM_WOW_REASON_REKEY);
    EXPECT_EQ(sc->sc_wow_offload[120], 5) << "the replay counter read back";
    ULONG index = 0;
    UCHAR material[32] = {};
    ASSERT_EQ(ops->hal_query_slot(sc, &index, material), 0);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(std::memcmp(material, gtk, 16), 0);
    sim_wow_offload_sleep_for(fw, 60);
    EXPECT_EQ(sim_wow_offload_sent(fw).size(), 4u) << "no keep-alive after the wake";
}

// Asleep, the firmware answers a neighbour solicitation for either of the
// host's IPv6 addresses with a solicited advertisement carrying the host's
// MAC; an address check (unspecified source) is answered to all nodes. A
// solicitation for another address, or one that fails the checks a node
// makes (hop limit 255, checksum), is left alone.
TEST_F(WowOffloadTest, NeighbourSolicitationAnsweredWhileAsleep)
{
    const UCHAR unspecified[16] = {};
    const UCHAR all_nodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const UCHAR other[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0xFF, 0xFE, 0x0C, 0x0D, 0x0F};
    store_offloads();
    ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
    ASSERT_TRUE(sim_wow_armed(chip));
    const struct {
        const char *what;
        std::vector<UCHAR> frame;
        const UCHAR *target; // null: not answered
        const UCHAR *to;     // the advertisement's destination
        UCHAR flags;         // solicited 0x40, override 0x20
    } rows[] = {
        {"to the solicited-node group", neighbour_solicitation(kPeerIp6, kSolicited, kHostIp6[0]), kHostIp6[0],
         kPeerIp6, 0x60},
        {"to the second address itself", neighbour_solicitation(kPeerIp6, kHostIp6[1], kHostIp6[1]), kHostIp6[1],
         kPeerIp6, 0x60},
        {"an address check", neighbour_solicitation(unspecified, kSolicited, kHostIp6[0]), kHostIp6[0], all_nodes,
         0x20},
        {"for another address", neighbour_solicitation(kPeerIp6, other, other), nullptr, nullptr, 0},
        {"with a hop limit below 255", neighbour_solicitation(kPeerIp6, kSolicited, kHostIp6[0], 64), nullptr,
         nullptr, 0},
        {"with a bad checksum", neighbour_solicitation(kPeerIp6, kSolicited, kHostIp6[0], 255, false), nullptr,
         nullptr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = sim_wow_offload_sent(fw).size();
        EXPECT_EQ(sim_wow_offload_hear(fw, r.frame.data(), static_cast<ULONG>(r.frame.size())), r.target != nullptr);
        const auto sent = sim_wow_offload_sent(fw);
        if (!r.target) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        const std::vector<UCHAR> &f = sent.back();
        ASSERT_EQ(f.size(), 24u + 8 + 40 + 32);
        EXPECT_EQ(f[1], 0x01) << "to the access point";
        EXPECT_EQ(f[30], 0x86);
        EXPECT_EQ(f[31], 0xDD);
        const UCHAR *ip = &f[32];
        EXPECT_EQ(ip[0], 0x60);
        EXPECT_EQ(ip[5], 32);
        EXPECT_EQ(ip[6], 58);
        EXPECT_EQ(ip[7], 255);
        EXPECT_EQ(std::memcmp(ip + 8, r.target, 16), 0) << "from the address asked for";
        EXPECT_EQ(std::memcmp(ip + 24, r.to, 16), 0);
        const std::vector<UCHAR> na(ip + 40, ip + 72);
        EXPECT_EQ(na[0], 136);
        EXPECT_EQ(na[4], r.flags);
        EXPECT_EQ(std::memcmp(&na[8], r.target, 16), 0);
        EXPECT_EQ(na[24], 2) << "the target's link-layer address";
        EXPECT_EQ(na[25], 1);
        EXPECT_EQ(std::memcmp(&na[26], kOwn, 6), 0);
        EXPECT_EQ(icmp6_checksum(ip + 8, ip + 24, na), 0) << "the checksum sums to zero";
    }
    wyn_wow_wakeup(sc);
    EXPECT_EQ(wyn_wow_get_status(sc), 0u) << "answered without waking the host";
}

// What the firmware cannot answer wakes the host with its reason; a frame
// that matches a pattern and the access point's beacons lost wake it with
// theirs.
TEST_F(WowOffloadTest, WakeReasons)
{
    const UCHAR gtk[16] = {};
    struct {
        const char *what;
        int kind; // 0 rekey with a bad MIC, 1 matching frame, 2 beacons lost
        ULONG reason;
    } rows[] = {
        {"a rekey that fails its check", 0, SIM_WOW_REASON_REKEY_FAIL},
        {"a deauthentication from the access point", 1, 0x1},
        {"the access point's beacons lost", 2, 0x8},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        store_offloads();
        ASSERT_EQ(wyn_set_wow_enable(sc, 0), 0);
        if (r.kind == 0) {
            const std::vector<UCHAR> m1 = group_message_1(9, 1, gtk, false);
            EXPECT_TRUE(sim_wow_offload_hear(fw, m1.data(), static_cast<ULONG>(m1.size())));
            EXPECT_TRUE(sim_wow_offload_sent(fw).empty()) << "nothing answered";
        } else if (r.kind == 1) {
            UCHAR deauth[26] = {0xC0, 0x00};
            std::memcpy(deauth + 10, kBssid, 6);
            std::memcpy(deauth + 16, kBssid, 6);
            EXPECT_TRUE(sim_wow_hear(chip, deauth, sizeof deauth));
        } else {
            EXPECT_TRUE(sim_wow_link_lost(chip));
        }
        wyn_wow_wakeup(sc);
        EXPECT_EQ(wyn_wow_get_status(sc), r.reason);
        ULONG index = 0;
        UCHAR material[32];
        EXPECT_EQ(ops->hal_query_slot(sc, &index, material), 1) << "no new group key";
    }
}

} // namespace
