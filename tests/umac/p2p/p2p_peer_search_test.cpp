// Peer search over the device vap's scan table: devices heard in listen
// state, a group owner under its group's SSID, and a client that only its
// group owner's Group Info names.
#include <cstring>
#include <string>
#include <vector>
#include "tests/umac/p2p/p2p_fixture.h"
#include "umac/ieee80211_node.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace {

using bytes = std::vector<UCHAR>;

constexpr UCHAR kDevice[6] = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x01};  // in listen state
constexpr UCHAR kGoDev[6] = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x02};   // the group owner's device
constexpr UCHAR kGoIf[6] = {0x02, 0x00, 0x00, 0x5A, 0x61, 0x02};    // and its interface
constexpr UCHAR kClient[6] = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x03};  // a client of its group
constexpr UCHAR kClientIf[6] = {0x02, 0x00, 0x00, 0x5A, 0x61, 0x03};
constexpr UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0x5A, 0x60, 0x04};

void attr(bytes &out, UCHAR id, const bytes &body)
{
    out.push_back(id);
    out.push_back(static_cast<UCHAR>(body.size()));
    out.push_back(static_cast<UCHAR>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

// Device address, config methods, primary type, no secondary types, name.
bytes device_part(const UCHAR *addr, const char *name)
{
    bytes b(addr, addr + 6);
    b.insert(b.end(), {0x01, 0x88, 0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00});
    b.push_back(static_cast<UCHAR>(std::strlen(name)));
    b.insert(b.end(), name, name + std::strlen(name));
    return b;
}

// A probe response from sa: SSID, rates and a P2P element with Capability,
// Device Info and (for a group owner) Group Info listing the clients.
bytes probe_resp(const UCHAR *sa, const std::string &ssid, const UCHAR *dev, const std::vector<const UCHAR *> &clients,
                 bool group_info)
{
    bytes f = {0x50, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x09};
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), {0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x21, 0x00});
    f.push_back(0);
    f.push_back(static_cast<UCHAR>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    f.insert(f.end(), {1, 3, 0x8C, 0x98, 0xB0, 3, 1, 6});
    bytes p2p;
    attr(p2p, 2, {0x25, static_cast<UCHAR>(group_info ? 0x01 : 0x00)});
    attr(p2p, 13, device_part(dev, "dev"));
    if (group_info) {
        bytes gi;
        for (const UCHAR *c : clients) {
            bytes d = device_part(c, "client");
            d.insert(d.begin() + 6, kClientIf, kClientIf + 6);
            d.insert(d.begin() + 12, 0x25);
            gi.push_back(static_cast<UCHAR>(d.size()));
            gi.insert(gi.end(), d.begin(), d.end());
        }
        attr(p2p, 14, gi);
    }
    f.insert(f.end(), {0xDD, static_cast<UCHAR>(4 + p2p.size()), 0x50, 0x6F, 0x9A, 0x09});
    f.insert(f.end(), p2p.begin(), p2p.end());
    return f;
}

class P2pPeerSearchTest : public P2pTest {
protected:
    void SetUp() override
    {
        P2pTest::SetUp();
        ieee80211_node_attach(ic);
        ic->ic_curchan = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11G);
        ASSERT_NE(ic->ic_curchan, nullptr);
        ASSERT_EQ(ieee80211_scan_table_vattach(devvap, &devvap->vap_scan_table, ic->ic_osdev), 0);
    }
    void TearDown() override
    {
        if (devvap->vap_scan_table) {
            EXPECT_EQ(ieee80211_scan_table_vdetach(&devvap->vap_scan_table), 0);
        }
        ieee80211_node_detach(ic);
        P2pTest::TearDown();
    }
    void hear(const bytes &f)
    {
        ieee80211_scan_entry *se = ieee80211_scan_table_update(devvap, f.data(), static_cast<ULONG>(f.size()),
                                                               IEEE80211_SCAN_SUBTYPE_PROBE_RESP, 30);
        ASSERT_NE(se, nullptr);
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }
    // The address of the entry found for addr, or "none".
    std::string found(const UCHAR *addr, ULONG kind, const char *ssid)
    {
        ieee80211_scan_ssid want{};
        if (ssid) {
            want.len = static_cast<UCHAR>(std::strlen(ssid));
            std::memcpy(want.ssid, ssid, want.len);
        }
        ieee80211_scan_entry *se = nullptr;
        wlan_scan_entry_p2p_info_rec info{};
        if (!wlan_p2p_prot_find_peer(&prot, addr, kind, ssid ? &want : nullptr, &se, &info))
            return "none";
        char text[18];
        const UCHAR *m = wlan_scan_entry_macaddr(se);
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        return text;
    }
};

TEST_F(P2pPeerSearchTest, DevicesGroupOwnersAndClientsThroughTheirGroupOwner)
{
    hear(probe_resp(kDevice, "DIRECT-", kDevice, {}, false));
    hear(probe_resp(kGoIf, "DIRECT-ab-group", kGoDev, {kClient}, true));
    const std::string device = "02:00:00:5a:60:01", go = "02:00:00:5a:61:02";
    struct row {
        const char *name;
        const UCHAR *addr;
        ULONG kind;
        const char *ssid;
        std::string want;
    } rows[] = {
        {"a device by its address", kDevice, 1, nullptr, device},
        {"a group owner is no device of its own address", kGoDev, 1, nullptr, "none"},
        {"a group owner by its device address", kGoDev, 2, nullptr, go},
        {"a group owner under its group's SSID", kGoDev, 2, "DIRECT-ab-group", go},
        {"a group owner under another SSID", kGoDev, 2, "DIRECT-cd-other", "none"},
        {"a client only its group owner names", kClient, 1, nullptr, go},
        {"a client in the group of that SSID", kClient, 2, "DIRECT-ab-group", go},
        {"a client not in the group of that SSID", kClient, 2, "DIRECT-cd-other", "none"},
        {"a stranger", kStranger, 1, nullptr, "none"},
    };
    for (const row &r : rows)
        EXPECT_EQ(found(r.addr, r.kind, r.ssid), r.want) << r.name;
}

// Group Info that runs short or holds descriptors too short for an address
// is walked no further, and nothing is read past it.
TEST_F(P2pPeerSearchTest, AGroupInfoWalkStopsAtABadDescriptor)
{
    bytes f = probe_resp(kGoIf, "DIRECT-ab-group", kGoDev, {kStranger, kClient}, true);
    // The first descriptor's length: 5, too short for a device address.
    const size_t gi = f.size() - 2 * (1 + 6 + 6 + 1 + 2 + 8 + 1 + 4 + 6);
    ASSERT_EQ(f[gi], 6 + 6 + 1 + 2 + 8 + 1 + 4 + 6);
    f[gi] = 5;
    hear(f);
    EXPECT_EQ(found(kClient, 1, nullptr), "none");
    EXPECT_EQ(found(kStranger, 1, nullptr), "none");
}

} // namespace
