// The group owner's frame parts: the P2P IE of association responses, its
// beacon and probe-response P2P IEs, the port's elements split in two, and
// which probe requests it answers.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_go.h"

namespace {

using bytes = std::vector<UCHAR>;

// A nonzero status from the port wins whatever the 802.11 code says. Otherwise code 0 maps to 0,
// code 5 to 3, and the other refusals tried, 17 and 1, to 4.
TEST(P2pGoFrames, AssocResponseStatus)
{
    struct Case {
        USHORT code;
        UCHAR port;
        UCHAR want;
    } cases[] = {{0, 0, 0}, {5, 0, 3}, {17, 0, 4}, {1, 0, 4}, {0, 9, 9}, {17, 2, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_GO_assoc_p2p_status(c.code, c.port), c.want) << c.code << "/" << int(c.port);
}

// The return value is the new frame length, so an element that does not fit shows as an unchanged
// length. With a Status attribute the element takes 10 bytes: 30 + 10 fits a room of 40 but not
// one of 39.
TEST(P2pGoFrames, AssocResponseIeOnlyWhereItFits)
{
    struct Case {
        const char *what;
        // len is what the frame already uses and room is the size of the whole buffer, not what is
        // left of it.
        ULONG len, room;
        UCHAR status;
        bytes tail; // what lands behind the frame; empty: nothing
    } cases[] = {
        {"success: empty P2P IE", 30, 64, 0, {0xDD, 4, 0x50, 0x6F, 0x9A, 9}},
        {"refused: Status attribute", 30, 64, 4, {0xDD, 8, 0x50, 0x6F, 0x9A, 9, 0, 1, 0, 4}},
        {"exactly fits", 30, 40, 3, {0xDD, 8, 0x50, 0x6F, 0x9A, 9, 0, 1, 0, 3}},
        {"one byte short", 30, 39, 3, {}},
        {"no room at all", 30, 30, 0, {}},
        {"length past the room", 50, 40, 0, {}},
    };
    for (const Case &c : cases) {
        // The 16 extra bytes also keep the case with length 50 and room 40 inside the vector,
        // which is then 56 bytes long.
        bytes frame(c.room + 16, 0xEE); // canary behind the room
        const ULONG n = wlan_p2p_GO_append_assoc_ie(frame.data(), c.len, c.room, c.status);
        EXPECT_EQ(n, c.len + c.tail.size()) << c.what;
        if (!c.tail.empty()) {
            EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), frame.begin() + c.len)) << c.what;
        }
        for (ULONG i = c.room; i < frame.size(); ++i)
            ASSERT_EQ(frame[i], 0xEE) << c.what << ": written past the room at " << i;
    }
}

TEST(P2pGoFrames, BeaconAndProbeResponseIes)
{
    const bytes group = {2, 2, 0, 0x25, 0x01};
    const bytes noa = {12, 2, 0, 7, 0x14};
    UCHAR out[600];
    // Beacon: group attributes then the NoA.
    ULONG n = wlan_p2p_GO_compose_p2p_ie(out, sizeof out, P2P_GO_IE_BEACON, group.data(), 5, noa.data(), 5);
    // The element length is 4 for OUI and type plus 5 and 5 for the two attributes, so 14, and the
    // whole element is 16 bytes. That makes the room of 15 tried further down one byte short.
    const bytes beacon = {0xDD, 14, 0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0x25, 0x01, 12, 2, 0, 7, 0x14};
    ASSERT_EQ(n, beacon.size());
    EXPECT_EQ(bytes(out, out + n), beacon);
    // Probe response: the NoA only.
    n = wlan_p2p_GO_compose_p2p_ie(out, sizeof out, P2P_GO_IE_PROBE_RESP, group.data(), 5, noa.data(), 5);
    EXPECT_EQ(bytes(out, out + n), (bytes{0xDD, 9, 0x50, 0x6F, 0x9A, 9, 12, 2, 0, 7, 0x14}));
    // Group attributes without a NoA: an empty P2P IE in probe responses.
    n = wlan_p2p_GO_compose_p2p_ie(out, sizeof out, P2P_GO_IE_PROBE_RESP, group.data(), 5, nullptr, 0);
    EXPECT_EQ(bytes(out, out + n), (bytes{0xDD, 4, 0x50, 0x6F, 0x9A, 9}));
    // With no attributes at all a beacon gets no element, unlike the probe response above, which
    // still gets an empty one.
    EXPECT_EQ(wlan_p2p_GO_compose_p2p_ie(out, sizeof out, P2P_GO_IE_BEACON, nullptr, 0, nullptr, 0), 0u);
    // Too little room: nothing.
    EXPECT_EQ(wlan_p2p_GO_compose_p2p_ie(out, 15, P2P_GO_IE_BEACON, group.data(), 5, noa.data(), 5), 0u);
    // More than one element holds: continued in a second.
    bytes big(300);
    // One attribute that fills all 300 bytes: 3 of header and 297 of body, the length stored as
    // 0x29 0x01.
    big[0] = 14;
    big[1] = static_cast<UCHAR>(297 & 0xFF);
    big[2] = static_cast<UCHAR>(297 >> 8);
    n = wlan_p2p_GO_compose_p2p_ie(out, sizeof out, P2P_GO_IE_BEACON, big.data(), 300, noa.data(), 5);
    // 300 + 5 attribute bytes plus two 6-byte element headers make 317. The first element has room
    // for 255 - 4 = 251 of them and ends at offset 257; the other 54 follow in the second, whose
    // length is therefore 58.
    ASSERT_EQ(n, 305u + 12);
    EXPECT_EQ(out[0], 0xDD);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[257], 0xDD);
    EXPECT_EQ(out[258], 4 + 305 - 251);
}

// Whole elements are copied, headers included, and each output keeps the input's order even though
// the two P2P elements are apart.
TEST(P2pGoFrames, PortElementsSplitOrRefused)
{
    const bytes p2p = {0xDD, 6, 0x50, 0x6F, 0x9A, 9, 3, 0};
    const bytes wps = {0xDD, 5, 0x00, 0x50, 0xF2, 4, 1};
    const bytes ssid = {0, 2, 'h', 'i'};
    const bytes short_vendor = {0xDD, 3, 0x50, 0x6F, 0x9A}; // too short to be P2P
    bytes all;
    for (const bytes *b : {&ssid, &p2p, &wps, &short_vendor, &p2p})
        all.insert(all.end(), b->begin(), b->end());
    // Either output may have to take everything, so both are as large as the input.
    bytes a(all.size()), o(all.size());
    // Starting from 99 shows that the call itself writes both counts.
    ULONG na = 99, no = 99;
    ASSERT_EQ(wlan_p2p_GO_split_appie(all.data(), static_cast<ULONG>(all.size()), a.data(), &na, o.data(), &no), 0);
    bytes want_p2p = p2p;
    want_p2p.insert(want_p2p.end(), p2p.begin(), p2p.end());
    bytes want_other = ssid;
    want_other.insert(want_other.end(), wps.begin(), wps.end());
    want_other.insert(want_other.end(), short_vendor.begin(), short_vendor.end());
    EXPECT_EQ(bytes(a.begin(), a.begin() + na), want_p2p);
    EXPECT_EQ(bytes(o.begin(), o.begin() + no), want_other);

    // The cuts leave an id without its length, an SSID one byte short, and a last element one byte
    // short. In the last case whole elements come first, yet both counts still have to be 0.
    for (ULONG cut : {ULONG(1), ULONG(3), static_cast<ULONG>(all.size() - 1)}) {
        EXPECT_EQ(wlan_p2p_GO_split_appie(all.data(), cut, a.data(), &na, o.data(), &no), IEEE80211_E_INVAL) << cut;
        EXPECT_EQ(na, 0u);
        EXPECT_EQ(no, 0u);
    }
}

// A station already holding an AID is not held to the limit, so it can reassociate into a full
// group. Otherwise a count that has reached the limit refuses, which with a limit of 0 means the
// first client too. A non-P2P station barred by the setting is dropped instead of refused.
TEST(P2pGoFrames, AssociationLimitAndNonP2pStations)
{
    struct Case {
        const char *what;
        int p2p, refuse_non_p2p, has_aid;
        ULONG count, limit, want;
    } cases[] = {
        {"third client over a limit of 2", 1, 0, 0, 2, 2, P2P_GO_ASSOC_REFUSE},
        {"reassociation of an associated client", 1, 0, 1, 2, 2, P2P_GO_ASSOC_PASS},
        {"second client", 1, 0, 0, 1, 2, P2P_GO_ASSOC_PASS},
        {"no limit", 1, 0, 0, 300, 0xFFFF, P2P_GO_ASSOC_PASS},
        {"limit 0", 1, 0, 0, 0, 0, P2P_GO_ASSOC_REFUSE},
        {"legacy station refused", 0, 1, 0, 0, 2, P2P_GO_ASSOC_DROP},
        {"legacy station allowed", 0, 0, 0, 0, 2, P2P_GO_ASSOC_PASS},
        {"legacy station allowed but full", 0, 0, 0, 2, 2, P2P_GO_ASSOC_REFUSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wlan_p2p_GO_assoc_decision(c.p2p, c.refuse_non_p2p, c.has_aid, c.count, c.limit), c.want) << c.what;
    // The 802.11 status for an access point that cannot take more stations; AssocResponseStatus
    // above maps this same code to P2P status 4.
    EXPECT_EQ(P2P_GO_ASSOC_FULL_STATUS, 17);
}

// The P2P wildcard "DIRECT-" and the group's exact SSID are answered, the latter even when hidden.
// An empty SSID is answered only when not hidden. A shorter prefix, a longer name, a rate count of
// 0 or a missing SSID element gets no answer.
TEST(P2pGoFrames, WhichProbeRequestsAreAnswered)
{
    const UCHAR go_ssid[] = "DIRECT-ab-go";
    const ULONG go_len = sizeof go_ssid - 1;
    // An empty string becomes the two-byte element {0, 0}, the wildcard SSID, which is a different
    // case from having no element.
    auto elem = [](const char *s) {
        bytes b = {0, static_cast<UCHAR>(std::strlen(s))};
        b.insert(b.end(), s, s + std::strlen(s));
        return b;
    };
    struct Case {
        const char *ssid; // null: no SSID element
        ULONG rates;
        int hidden;
        int want;
    } cases[] = {
        {"DIRECT-", 4, 0, 1},   {"", 4, 0, 1},         {"", 4, 1, 0},           {"DIRECT-ab-go", 4, 1, 1},
        {"DIRECT-ab", 4, 0, 0}, {"DIRECT-ab-go!", 4, 0, 0}, {"other", 4, 0, 0}, {"DIRECT-", 0, 0, 0},
        {nullptr, 4, 0, 0},
    };
    for (const Case &c : cases) {
        // The null is passed on explicitly below, because data() of an empty vector need not be
        // null.
        const bytes e = c.ssid ? elem(c.ssid) : bytes();
        EXPECT_EQ(wlan_p2p_GO_probe_answered(c.ssid ? e.data() : nullptr, c.rates, go_ssid, go_len, c.hidden), c.want)
            << (c.ssid ? c.ssid : "(none)") << " rates " << c.rates << " hidden " << c.hidden;
    }
}

} // namespace
