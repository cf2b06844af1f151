// Data receive: the privacy filters, A-MSDU splitting, the native and
// Ethernet forms handed to the port, the direction checks of each mode,
// intra-BSS forwarding and reassembled frames on the whole road.
#include <gtest/gtest.h>
#include <algorithm>
#include "tests/umac/data/rx_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace rxdata {

// In the first frame control byte bits 2 and 3 give the type, 2 for data, and bit 7 marks the QoS
// subtype. So 0x08 is plain data with a 24-byte header, and 0x88 is data whose header goes on with
// two bytes of QoS control.
constexpr UCHAR kQos = 0x88, kData = 0x08;
constexpr USHORT kEapol = 0x888E;

// Eight bytes of LLC/SNAP ending in 88 8E, then an EAPOL header whose length field is 4 and four
// bytes to match it. The exemptions in the privacy test are given for kEapol, so the type bytes
// here must stay equal to that constant.
std::vector<UCHAR> eapol_body()
{
    return {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x01, 0x03, 0x00, 0x04, 1, 2, 3, 4};
}

std::vector<UCHAR> mac_bytes(const UCHAR *m) { return std::vector<UCHAR>(m, m + 6); }

// One A-MSDU subframe: DA, SA, big-endian length, LLC/SNAP and payload.
std::vector<UCHAR> subframe(const UCHAR *da, const UCHAR *sa, ULONG payload, UCHAR seed)
{
    // The MSDU is built first because its size goes into the subframe header. That size counts
    // LLC/SNAP and payload, but neither the 14 header bytes nor padding added later.
    std::vector<UCHAR> msdu = rx_ip_body(payload, seed);
    std::vector<UCHAR> s = rx_cat(mac_bytes(da), mac_bytes(sa));
    // High byte first: an MSDU of 300 bytes would give 01 2C.
    s.push_back(static_cast<UCHAR>(msdu.size() >> 8));
    s.push_back(static_cast<UCHAR>(msdu.size()));
    return rx_cat(s, msdu);
}
std::vector<UCHAR> pad4(std::vector<UCHAR> s)
{
    // A subframe followed by another is padded so that the next starts on a four-byte boundary: 55
    // bytes become 56, while 56 stay 56. The length field inside is left alone, so the zeros do
    // not count as part of the MSDU.
    while (s.size() % 4)
        s.push_back(0);
    return s;
}

// One node and one vap serve the whole table, so each row sets its exemption, both parameters, the
// ad hoc flag, the authorization and the key anew. The filter is called directly, without the rest
// of the receive road.
TEST_F(RxRoadTest, PrivacyFiltersDecideByExemptionProtectionAndAuthorization)
{
    struct row {
        const char *name;
        int action;      // -1: no exemption
        ULONG ptype;     // exemption packet type
        bool prot, mcast, exclude, authorized, key, adhocAp, safe;
        std::vector<UCHAR> body;
        int drop;
    };
    const std::vector<UCHAR> ip = rx_ip_body(16);
    // Without a matching exemption a frame needs an authorized node and, when unencrypted frames
    // are excluded, the Protected bit. A matching one replaces that rule: action 0 passes clear
    // EAPOL from an unauthorized node yet drops it when protected, and action 1 drops clear
    // unicast only if the node has a key. Packet type 0 matches unicast here, 2 matches both
    // kinds, and type 1 misses the unicast frame, so the exclusion drops it although the node is
    // authorized.
    const row rows[] = {
        {"authorized, clear", -1, 0, false, false, false, true, false, false, false, ip, 0},
        {"unauthorized", -1, 0, false, false, false, false, false, false, false, ip, 1},
        {"unauthorized in ad hoc access-point mode", -1, 0, false, false, false, false, false, true, false, ip, 1},
        {"excluding unencrypted, clear", -1, 0, false, false, true, true, false, false, false, ip, 1},
        {"excluding unencrypted, protected", -1, 0, true, false, true, true, false, false, false, ip, 0},
        {"EAPOL exempt, clear, unauthorized", 0, 2, false, false, true, false, false, false, false, eapol_body(), 0},
        {"EAPOL exempt, protected", 0, 2, true, false, false, true, false, false, false, eapol_body(), 1},
        {"EAPOL exempt for group frames only", 0, 1, false, false, true, true, false, false, false, eapol_body(), 1},
        {"EAPOL action 1, clear, node keyed", 1, 0, false, false, false, false, true, false, false, eapol_body(), 1},
        {"EAPOL action 1, clear, no key", 1, 0, false, false, false, false, false, false, false, eapol_body(), 0},
        {"EAPOL action 1, clear group, keyed", 1, 2, false, true, false, false, true, false, false, eapol_body(), 0},
        {"shorter than its LLC header", -1, 0, false, false, false, true, false, false, false, {0xAA, 0xAA, 0x03}, 1},
        {"safe mode", -1, 0, false, false, true, false, false, false, true, ip, 0},
    };
    ieee80211_node *ni = add_node(vap, kOther, 1, false);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A row without an exemption still fills in an entry, with action 0. The count of 0 in the
        // next call is what keeps that entry out of use.
        ieee80211_privacy_exemption e{kEapol, static_cast<ULONG>(r.action < 0 ? 0 : r.action), r.ptype};
        ASSERT_EQ(wlan_set_privacy_exemptions(vap, &e, r.action < 0 ? 0 : 1), STATUS_SUCCESS);
        wlan_set_param(vap, 31, r.exclude);
        wlan_set_param(vap, 18, r.safe);
        ic->ic_adhoc_ap = r.adhocAp;
        if (r.authorized)
            wlan_node_flags_set(ni, IEEE80211_NODE_AUTH);
        else
            wlan_node_flags_clear(ni, IEEE80211_NODE_AUTH);
        ni->ucast_key.key_valid = r.key;
        // 0x02 is From DS and 0x40 the Protected bit. The group address is put into address 1 to
        // agree with the flag given to the filter separately.
        rx_frame f(rx_cat(rx_hdr(kData, static_cast<UCHAR>(0x02 | (r.prot ? 0x40 : 0)), r.mcast ? kBcast : kMe,
                                 kOther, kPeer, 0x10),
                          r.body));
        EXPECT_EQ(ieee80211_check_privacy_filters(ni, &f.b, r.mcast), r.drop);
        // The bit is expected to be gone after a drop as well as after a pass. The safe mode row
        // and the body too short for eight bytes of LLC/SNAP are left out of this check.
        if (!r.safe && r.body.size() >= 8) {
            EXPECT_EQ(f.b.data[1] & 0x40, 0) << "the Protected bit is cleared";
        }
    }
    ni->ucast_key.key_valid = 0;
    // Only the two rows named unauthorized count here. The keyed EAPOL row also has an
    // unauthorized node and is dropped, but by its exemption, so it must not raise this counter.
    EXPECT_EQ(vap->vap_stats.is_rx_unauth, 2u);
}

// The subframes differ in length and in their address pairs, so a wrong step from one to the next
// shows up in the bytes delivered. Those ahead of a bad one still reach the port; the bad one and
// what follows it do not.
TEST_F(RxRoadTest, AnAmsduIsSplitIntoItsSubframesUpToTheFirstBadOne)
{
    const UCHAR kDa2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    const std::vector<UCHAR> s1 = subframe(kMe, kPeer, 20, 1);
    const std::vector<UCHAR> s2 = subframe(kDa2, kOther, 33, 2);
    const std::vector<UCHAR> s3 = subframe(kMe, kOther, 7, 3);
    std::vector<UCHAR> cut = pad4(s2);
    // Byte 13 is the low byte of the length. The MSDU of s2 has 41 bytes, so the field now says
    // 81. Even with s3 behind it only 42 + 29 = 71 bytes follow this header, so the claim runs
    // past the frame in both rows that use it.
    cut[13] = static_cast<UCHAR>(cut[13] + 40); // its length runs past the frame
    struct row {
        const char *name;
        std::vector<UCHAR> body;
        size_t delivered;
    };
    // The row cut inside leaves s2 with 50 bytes, 36 after its header, where its length asks for
    // 41. The last row has 21 bytes, one short of the 14-byte header plus eight bytes of LLC/SNAP.
    const row rows[] = {
        {"three, the last unpadded", rx_cat(rx_cat(pad4(s1), pad4(s2)), s3), 3},
        {"three, the last padded", rx_cat(rx_cat(pad4(s1), pad4(s2)), pad4(s3)), 3},
        {"the middle one cut short", rx_cat(rx_cat(pad4(s1), cut), s3), 1},
        {"the last one cut inside", rx_cat(pad4(s1), std::vector<UCHAR>(s2.begin(), s2.end() - 5)), 1},
        {"a first one whose length runs past the frame", cut, 0},
        {"less than a subframe header", std::vector<UCHAR>(s1.begin(), s1.begin() + 21), 0},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        std::vector<UCHAR> h = rx_hdr(kQos, 0x02, kMe, kAp, kPeer, sc);
        // The low four bits are the fragment number, so adding 0x10 moves on by one sequence
        // number. The expected header below has to take the step back.
        sc = static_cast<USHORT>(sc + 0x10);
        h.push_back(0x80 | 5); // A-MSDU, TID 5
        h.push_back(0);
        rx_frame f(rx_cat(h, r.body));
        // The result is 8 for a data frame even if no subframe was good, and the frame received is
        // freed once however many subframes came out of it.
        EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
        EXPECT_EQ(f.freed, 1);
        // This has to stop the row on a mismatch, because the loop below indexes the three-entry
        // table of subframes by the number delivered.
        ASSERT_EQ(rx.size(), r.delivered);
        const std::vector<UCHAR> *subs[] = {&s1, &s2, &s3};
        for (size_t i = 0; i < rx.size(); ++i) {
            const std::vector<UCHAR> &s = *subs[i];
            // From DS: address 1 the destination, address 3 the source.
            std::vector<UCHAR> expect = rx_hdr(kData, 0x02, &s[0], kAp, &s[6], static_cast<USHORT>(sc - 0x10));
            // The 14 bytes of DA, SA and length are replaced by an 802.11 header built from them.
            // The comparison is with the unpadded subframe, so padding that slipped through would
            // fail it.
            expect = rx_cat(expect, std::vector<UCHAR>(s.begin() + 14, s.end()));
            EXPECT_EQ(rx[i].bytes, expect) << "subframe " << i;
            EXPECT_EQ(rx[i].tid, 5);
            // Despite its name the flag does not tell that the frame came out of an A-MSDU: the
            // native form test expects it on ordinary QoS data too.
            EXPECT_NE(rx[i].flags & WBUF_FLAG_AMSDU, 0u) << "QoS mark";
        }
    }
}

// The conversion is first called directly with a header length, then reached through the whole
// receive road. The four addresses are all different, so taking one from the wrong place cannot go
// unnoticed.
TEST_F(RxRoadTest, EthernetFormTakesItsAddressesFromEachDirection)
{
    const UCHAR a1[6] = {0x02, 1, 1, 1, 1, 1}, a2[6] = {0x02, 2, 2, 2, 2, 2}, a3[6] = {0x02, 3, 3, 3, 3, 3},
                a4[6] = {0x02, 4, 4, 4, 4, 4};
    const std::vector<UCHAR> payload = {0x45, 0, 0, 20, 9, 9, 9, 9};
    const std::vector<UCHAR> snap = rx_cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, payload);
    // Both the 00 00 00 and the 00 00 F8 forms lose their eight bytes of LLC/SNAP and keep the
    // type. IPX, type 81 37, is the exception: under 00 00 00 it keeps them behind a length, here
    // 8 + 8 = 16, written 00 10.
    const std::vector<UCHAR> tunnel = rx_cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8, 0x80, 0xF3}, payload);
    const std::vector<UCHAR> ipx = rx_cat({0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37}, payload);
    const std::vector<UCHAR> raw = rx_cat({0x42, 0x42, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, payload);
    struct row {
        const char *name;
        UCHAR dir;
        const std::vector<UCHAR> *body;
        const UCHAR *da, *sa;
        std::vector<UCHAR> typeAndRest;
    };
    auto len16 = [](size_t n) { return std::vector<UCHAR>{static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n)}; };
    // The low two bits of the second frame control byte choose the addresses. The destination is
    // address 1 unless To DS is set, then address 3. The source is address 2, with From DS alone
    // address 3, and with both bits address 4.
    const row rows[] = {
        {"no DS", 0, &snap, a1, a2, rx_cat({0x08, 0x00}, payload)},
        {"to DS", 1, &snap, a3, a2, rx_cat({0x08, 0x00}, payload)},
        {"from DS", 2, &snap, a1, a3, rx_cat({0x08, 0x00}, payload)},
        {"four addresses", 3, &snap, a3, a4, rx_cat({0x08, 0x00}, payload)},
        {"bridge tunnel", 2, &tunnel, a1, a3, rx_cat({0x80, 0xF3}, payload)},
        {"IPX keeps its LLC behind a length", 2, &ipx, a1, a3, rx_cat(len16(ipx.size()), ipx)},
        {"not SNAP: a length", 2, &raw, a1, a3, rx_cat(len16(raw.size()), raw)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> h = rx_hdr(kData, r.dir, a1, a2, a3, 0);
        if (r.dir == 3)
            h = rx_cat(h, mac_bytes(a4));
        rx_frame f(rx_cat(h, *r.body));
        // The header length comes from the caller: 24 bytes, or 30 with the fourth address.
        wbuf *out = ieee80211_decap_8023(vap, &f.b, static_cast<ULONG>(h.size()));
        // The conversion works in place: the same buffer comes back and has not been freed, so it
        // still belongs to the caller.
        ASSERT_EQ(out, &f.b);
        EXPECT_EQ(rx_chain_bytes(out), rx_cat(rx_cat(mac_bytes(r.da), mac_bytes(r.sa)), r.typeAndRest));
        EXPECT_EQ(f.freed, 0);
    }
    // Three bytes cannot hold the LLC/SNAP header. The call then frees the frame itself and
    // returns null, so a caller must not touch or free the frame afterwards.
    rx_frame shortOne(rx_cat(rx_hdr(kData, 0, a1, a2, a3, 0), {0xAA, 0xAA, 0x03}));
    EXPECT_EQ(ieee80211_decap_8023(vap, &shortOne.b, 24), nullptr);
    EXPECT_EQ(shortOne.freed, 1);

    // A port that asks for Ethernet gets it from the whole road.
    wlan_set_param(vap, 21, 0);
    // The QoS control {3, 0} sits between the addresses and the LLC/SNAP header. The road has to
    // take it out before the Ethernet form is made, or the type would be read two bytes off.
    rx_frame f(rx_cat(rx_hdr(kQos, 0x02, kMe, kAp, kPeer, 0x10), rx_cat({3, 0}, snap)));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
    ASSERT_EQ(rx.size(), 1u);
    // The source is address 3, the original sender, and not the access point that transmitted the
    // frame.
    EXPECT_EQ(rx[0].bytes, rx_cat(rx_cat(mac_bytes(kMe), mac_bytes(kPeer)), rx_cat({0x08, 0x00}, payload)));
}

TEST_F(RxRoadTest, NativeFormLosesQosControlAndPadding)
{
    // These are static because the handler is stored as a plain function pointer and so cannot
    // capture locals. They outlive the test and are therefore set again at its start.
    static ULONG tsTid;
    static int tsCalls;
    tsTid = 99;
    tsCalls = 0;
    ieee80211_tsp_handler_table ts{};
    ts.slots[5] = reinterpret_cast<PVOID>(+[](PVOID, ULONG, ULONG tid) {
        tsTid = tid;
        ++tsCalls;
    });
    // The table is a local of this test, so the vap's pointer to it must be cleared before the
    // function returns.
    vap->vap_tsp_handlers = &ts;
    const std::vector<UCHAR> body = {1, 2, 3, 4, 5, 6, 7, 8};
    struct row {
        const char *name;
        UCHAR fc0, fc1;
        bool padding;
        std::vector<UCHAR> between; // after the 24 or 30 address bytes
        ULONG hdrOut;
    };
    // Padding fills the header up to a multiple of four: 24 + 2 of QoS control makes 26 and takes
    // two bytes, with HT control 30 and again two. Four-address QoS is already 32 and takes none,
    // while plain four-address data has 30 and takes two. Bit 0x80 in the second byte announces
    // the HT control.
    const row rows[] = {
        {"QoS", kQos, 0x02, false, {6, 0}, 24},
        {"QoS with HT control", kQos, 0x82, false, {6, 0, 0xA, 0xB, 0xC, 0xD}, 24},
        {"QoS, padded", kQos, 0x02, true, {6, 0, 0, 0}, 24},
        {"QoS with HT control, padded", kQos, 0x82, true, {6, 0, 0xA, 0xB, 0xC, 0xD, 0, 0}, 24},
        {"four-address QoS, padded", kQos, 0x03, true, {6, 0}, 30},
        {"plain data, padded", kData, 0x03, true, {0, 0}, 30},
        {"plain data", kData, 0x02, false, {}, 24},
    };
    const UCHAR a4[6] = {0x02, 4, 4, 4, 4, 4};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tsCalls = 0;
        // The flag belongs to the device and survives the row, so it is set or cleared each time
        // rather than only set.
        if (r.padding)
            ic->ic_flags |= IEEE80211_F_DATAPAD;
        else
            ic->ic_flags &= ~IEEE80211_F_DATAPAD;
        std::vector<UCHAR> h = rx_hdr(r.fc0, r.fc1, kMe, kAp, kPeer, 0x10);
        if ((r.fc1 & 3) == 3)
            h = rx_cat(h, mac_bytes(a4));
        const std::vector<UCHAR> addrs = h;
        rx_frame f(rx_cat(rx_cat(h, r.between), body));
        EXPECT_EQ(ieee80211_decap_80211(vap, &f.b, 0), 0);
        std::vector<UCHAR> expect = addrs;
        // Only the first byte is expected to change, from QoS data to plain data. The second stays
        // as received, so the HT rows still show 0x82 after their HT control is gone.
        expect[0] = kData;
        EXPECT_EQ(rx_chain_bytes(&f.b), rx_cat(expect, body));
        const bool qos = r.fc0 == kQos;
        EXPECT_EQ(tsCalls, qos ? 1 : 0);
        // The TID is lost from the header together with the QoS control. From here on it is known
        // only from the buffer and from what the handler in slot 5 was told.
        if (qos) {
            EXPECT_EQ(tsTid, 6u);
            EXPECT_EQ(f.b.tid, 6);
            EXPECT_NE(f.b.flags & WBUF_FLAG_AMSDU, 0u);
        }
    }
    ic->ic_flags &= ~IEEE80211_F_DATAPAD;
    vap->vap_tsp_handlers = nullptr;
}

// The bss node stands in for a sender that has no node of its own, while the other node exists but
// has association ID 0. Both are turned away, with different answers.
TEST_F(RxRoadTest, AnAccessPointTurnsAwayDataFromStrangersAndTheUnassociated)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, kBss, kBss);
    ieee80211_node *unassoc = add_node(ap, kOther, 0, true);
    struct row {
        const char *name;
        ieee80211_node *ni;
        const UCHAR *ta;
        UCHAR fc1;
        UCHAR sentFc0;
        USHORT reason;
        const ULONG ieee80211_vap_stats::*counter;
    };
    // 0xC0 is a deauthentication with reason 6, for a sender not even authenticated; 0xA0 is a
    // disassociation with reason 7, for one not associated. Frames with the wrong direction bits
    // are dropped without an answer, marked by a sentFc0 of 0, and each kind has its own counter.
    const row rows[] = {
        {"a stranger", ap->vap_bss, kPeer, 0x01, 0xC0, 6, &ieee80211_vap_stats::is_rx_notassoc},
        {"a node without an association", unassoc, kOther, 0x01, 0xA0, 7, &ieee80211_vap_stats::is_rx_notassoc},
        {"four addresses without WDS", unassoc, kOther, 0x03, 0, 0, &ieee80211_vap_stats::is_rx_nowds},
        {"from DS", unassoc, kOther, 0x02, 0, 0, &ieee80211_vap_stats::is_rx_wrongdir},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent_mgmt().clear();
        // Two rows share the not-associated counter, so each is judged by its growth and not by
        // its value.
        const ULONG before = ap->vap_stats.*(r.counter);
        std::vector<UCHAR> h = rx_hdr(kData, r.fc1, kBss, r.ta, kPeer, sc);
        sc = static_cast<USHORT>(sc + 0x10);
        if ((r.fc1 & 3) == 3)
            h = rx_cat(h, mac_bytes(kPeer));
        rx_frame f(rx_cat(h, rx_ip_body(8)));
        ieee80211_input(r.ni, &f.b, &rs);
        EXPECT_EQ(f.freed, 1);
        EXPECT_TRUE(rx.empty());
        EXPECT_EQ(ap->vap_stats.*(r.counter), before + 1);
        if (!r.sentFc0) {
            EXPECT_TRUE(sent_mgmt().empty());
            continue;
        }
        ASSERT_EQ(sent_mgmt().size(), 1u);
        const std::vector<UCHAR> &m = sent_mgmt()[0];
        // 24 bytes of header and a two-byte reason code, which is sent low byte first. Address 1,
        // bytes 4 to 9, must be the sender that is being turned away.
        ASSERT_EQ(m.size(), 26u);
        EXPECT_EQ(m[0], r.sentFc0);
        EXPECT_EQ(std::vector<UCHAR>(m.begin() + 4, m.begin() + 10), mac_bytes(r.ta));
        EXPECT_EQ(m[24] | (m[25] << 8), r.reason);
    }
}

// The destination of a To DS frame is address 3, and it decides the way: a station of this BSS
// gets the frame by forwarding, an address with no node goes up to the port, and a group address
// does both.
TEST_F(RxRoadTest, AnAccessPointForwardsWithinItsBss)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, kBss, kBss);
    ieee80211_node *a = add_node(ap, kPeer, 0xC001, true);
    add_node(ap, kOther, 0xC002, true);
    struct row {
        const char *name;
        const UCHAR *da;
        bool noBridge;
        size_t delivered, forwarded;
    };
    const UCHAR kWire[6] = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
    // With bridging turned off the frame for the other station is no longer forwarded but handed
    // to the port, so it is not lost.
    const row rows[] = {
        {"to another station", kOther, false, 0, 1},
        {"to the distribution system", kWire, false, 1, 0},
        {"group addressed", kBcast, false, 1, 1},
        {"to another station, no bridging", kOther, true, 1, 0},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        forwarded.clear();
        wlan_set_param(ap, 19, r.noBridge);
        rx_frame f(rx_cat(rx_hdr(kData, 0x01, kBss, kPeer, r.da, sc), rx_ip_body(12)));
        sc = static_cast<USHORT>(sc + 0x10);
        EXPECT_EQ(ieee80211_input(a, &f.b, &rs), 8);
        EXPECT_EQ(rx.size(), r.delivered);
        EXPECT_EQ(forwarded.size(), r.forwarded);
        // One release is expected on each way, including the group frame that is both delivered
        // and forwarded.
        EXPECT_EQ(f.freed, 1);
    }
}

TEST_F(RxRoadTest, NullDataTouchesTheDataTimeOnly)
{
    // The clock is moved first so that the present differs from 0, the value the traffic time must
    // still have after the null frame.
    plat_clock_advance_ms(5000);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    rx_frame f(rx_hdr(0x48, 0x02, kMe, kAp, kPeer, 0x10));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
    EXPECT_EQ(f.freed, 1);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(vap->vap_last_data, now);
    EXPECT_EQ(vap->vap_last_traffic, 0u);
    rx_frame d(rx_cat(rx_hdr(kData, 0x02, kMe, kAp, kPeer, 0x20), rx_ip_body(4)));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &d.b, &rs), 8);
    EXPECT_EQ(vap->vap_last_traffic, now);
    // The null frame counts with its 24 header bytes even though it does not touch the traffic
    // time. The data frame adds 24 + 8 of LLC/SNAP + 4 of payload = 36.
    EXPECT_EQ(vap->vap_data_bytes, 24u + 36u);
}

// Data received keeps the vap busy for the resource manager's idle test
// for the vap's idle time.
TEST_F(RxRoadTest, DataReceivedKeepsTheVapBusyForItsIdleTime)
{
    vap->vap_min_idle_ms = 100;
    // Far more than the idle time passes before the first frame, so the vap starts out idle and
    // the change to busy can only come from that frame.
    plat_clock_advance_ms(5000);
    EXPECT_EQ(ieee80211_vap_is_idle(vap), 1);
    rx_frame f(rx_hdr(0x48, 0x02, kMe, kAp, kPeer, 0x10));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
    EXPECT_EQ(ieee80211_vap_is_idle(vap), 0) << "a null data frame just received";
    // Exactly the idle time is enough: at 100 ms after the frame the vap counts as idle again, so
    // the limit itself belongs to the idle side.
    plat_clock_advance_ms(100);
    EXPECT_EQ(ieee80211_vap_is_idle(vap), 1);
}

// Address 4 names a node of this vap's table as the source behind another transmitter, which means
// it has moved there. That may remove the node only if the transmitter itself is admitted;
// otherwise a single frame from an unknown sender could push a node out.
TEST_F(RxRoadTest, AFourAddressFrameMakesANodeLeaveOnlyOnAnAdmittedPeersWord)
{
    wlan_set_param(vap, 29, 1); // WDS
    // Off the BSS channel the acceptance is skipped: only the data path decides.
    ieee80211_channel bss{}, other{};
    vap->vap_bsschan = &bss;
    ic->ic_curchan = &other;
    const UCHAR kWdsPeer[6] = {0x02, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D};
    ieee80211_node *peer = add_node(vap, kWdsPeer, 0, true);
    std::memcpy(peer->bssid, kWdsPeer, 6);
    // A peer whose address is the access point's but for the last byte is
    // not the access point.
    UCHAR nearAp[6];
    std::memcpy(nearAp, vap->vap_bss->bssid, 6);
    // Only the lowest bit of the last byte differs. A comparison that stopped after five bytes
    // would take this peer for the access point, and the third row would fail.
    nearAp[5] ^= 0x01;
    ieee80211_node *nearPeer = add_node(vap, nearAp, 0, true);
    std::memcpy(nearPeer->bssid, nearAp, 6);
    struct row {
        const char *name;
        ieee80211_node *admitted; // null: an unknown transmitter
        bool leaves;
    };
    const row rows[] = {
        {"an unknown transmitter naming the node", nullptr, false},
        {"an admitted four-address peer naming the node", peer, true},
        {"an admitted peer one last byte from the access point", nearPeer, true},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The extra reference keeps the node's memory valid after it has left the table, so that
        // its table pointer can still be read below. It is given back at the end of the row.
        ieee80211_node *named = ieee80211_ref_node(add_node(vap, kOther, 0xC003, true));
        std::vector<UCHAR> h = rx_hdr(kData, 0x03, kMe, r.admitted ? r.admitted->macaddr : kPeer, kMe, sc);
        sc = static_cast<USHORT>(sc + 0x10);
        h = rx_cat(h, mac_bytes(kOther));
        rx_frame f(rx_cat(h, rx_ip_body(8)));
        // An unknown transmitter has no node, so its frame comes in on the bss node, as the
        // receive entry would have it.
        ieee80211_input(r.admitted ? r.admitted : vap->vap_bss, &f.b, &rs);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(named->table == nullptr, r.leaves) << "the named node left the table";
        ieee80211_free_node(named);
    }
}

TEST_F(RxRoadTest, FragmentsFromThePeerAreDeliveredOnceReassembled)
{
    const std::vector<UCHAR> body = rx_ip_body(60, 7);
    const std::vector<UCHAR> part1(body.begin(), body.begin() + 30), part2(body.begin() + 30, body.end());
    // In the second byte 0x04 is More Fragments and 0x08 Retry. Sequence control 0x120 is fragment
    // 0 of sequence 0x12 and 0x121 is fragment 1. The repeated first fragment must be dropped
    // without disturbing the one held, or its 30 bytes would be joined twice.
    rx_frame f0(rx_cat(rx_hdr(kData, 0x06, kMe, kAp, kPeer, 0x120), part1));
    rx_frame f0again(rx_cat(rx_hdr(kData, 0x0E, kMe, kAp, kPeer, 0x120), part1)); // retried
    rx_frame f1(rx_cat(rx_hdr(kData, 0x02, kMe, kAp, kPeer, 0x121), part2));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f0.b, &rs), 8);
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f0again.b, &rs), 8);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f1.b, &rs), 8);
    ASSERT_EQ(rx.size(), 1u);
    // The header of the first fragment is kept for the whole MSDU, so the delivered frame still
    // shows More Fragments, 0x06.
    EXPECT_EQ(rx[0].bytes, rx_cat(rx_hdr(kData, 0x06, kMe, kAp, kPeer, 0x120), body));
    EXPECT_EQ(f0.freed + f0again.freed + f1.freed, 3);
    EXPECT_EQ(vap->vap_bss->rxfrag, nullptr);
}

// A station whose access point's pairwise key is CCMP, in software.
class RxFragKeyTest : public RxRoadTest {
public:
    // The device's crypto state comes first, then the vap's, then the key; TearDown goes the other
    // way round, before the base fixture lets the vap and device go. The last check makes sure the
    // key works in software, since sealing and opening both run through the code here.
    void SetUp() override
    {
        RxRoadTest::SetUp();
        ieee80211_crypto_attach(ic);
        vap->vap_caps = 0x1 | 0x2 | 0x8 | 0x40000 | 0x20000 | 0x10000000;
        ieee80211_crypto_vap_attach(vap);
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        install(0x5A);
        ASSERT_NE(vap->vap_bss->ucast_key.key_flags & IEEE80211_KEY_SWCRYPT, 0);
    }
    // A CCMP pairwise key of 16 bytes of b, installed as the supplicant does.
    void install(int b)
    {
        const std::vector<UCHAR> tk(16, UCHAR(b));
        wlan_key_request r{};
        r.cipher = IEEE80211_CIPHER_AES_CCM;
        r.direction = 2;
        r.key_len = 16;
        r.macaddr = vap->vap_bss->macaddr;
        r.key_data = tk.data();
        r.data_len = static_cast<ULONG>(tk.size());
        // The pairwise key is chosen by the missing key index together with the peer's address. A
        // failed assertion here ends only this helper, not the test that called it.
        ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &r), 0);
    }
    void TearDown() override
    {
        ieee80211_crypto_vap_detach(vap);
        ieee80211_crypto_detach(ic);
        RxRoadTest::TearDown();
    }
    // The frame as the access point sends it: sealed with the pairwise key.
    std::vector<UCHAR> sealed(const std::vector<UCHAR> &clear)
    {
        // Sealing puts a CCMP header in front of the data and a check value behind it, so 64 bytes
        // are left free on each side. The frame begins at offset 64, and the result is read from
        // wherever the data pointer stands afterwards.
        std::vector<UCHAR> area(64 + clear.size() + 64);
        wbuf b{};
        b.ops = wbuf_ops_of(WBUF_COPY);
        b.type = WBUF_COPY;
        b.base = area.data();
        b.end = area.data() + area.size();
        b.data = b.reserve = area.data() + 64;
        b.capacity = static_cast<USHORT>(area.size());
        std::memcpy(b.data, clear.data(), clear.size());
        b.data[1] |= 0x40; // Protected, as the send road marks it before sealing
        b.pkt_len = static_cast<USHORT>(clear.size());
        // The station's own copy of the key seals the frame and later opens it. The packet number
        // comes from the key's send counter, key_tsc, which is why the tests below can steer the
        // numbers by changing that field.
        EXPECT_NE(ieee80211_crypto_encap(vap->vap_bss, &b), nullptr);
        return std::vector<UCHAR>(b.data, b.data + b.pkt_len);
    }
};

// Every fragment of a protected MSDU must be protected with the same key:
// a cleartext fragment joined to protected ones would reach the port as if
// the whole were protected. A rekey keeps the key slot: a first fragment
// under the old pairwise key and a second under the new one are two keys'
// fragments, never one MSDU. And a CCMP MSDU's fragments carry consecutive
// packet numbers. Such an MSDU is dropped.
TEST_F(RxFragKeyTest, AnMsduOfFragmentsUnderDifferentProtectionIsDropped)
{
    const std::vector<UCHAR> body = rx_ip_body(60, 3);
    const std::vector<UCHAR> part1(body.begin(), body.begin() + 30), part2(body.begin() + 30, body.end());
    struct row {
        const char *name;
        bool first_sealed, second_sealed;
        bool rekey;     // the pairwise key installed again between the fragments
        ULONGLONG skip; // packet numbers left out between them
        bool delivered;
    } rows[] = {
        {"both protected, consecutive numbers", true, true, false, 0, true},
        {"a cleartext second fragment", true, false, false, 0, false},
        {"a cleartext first fragment", false, true, false, 0, false},
        {"the pairwise key installed again between them", true, true, true, 0, false},
        {"a packet number left out", true, true, false, 1, false},
        {"numbers far apart", true, true, false, 500, false},
    };
    USHORT seq = 0x40;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        const std::vector<UCHAR> f0 = rx_cat(rx_hdr(kData, 0x06, kMe, kAp, kPeer, USHORT(seq << 4)), part1);
        const std::vector<UCHAR> f1 = rx_cat(rx_hdr(kData, 0x02, kMe, kAp, kPeer, USHORT(seq << 4 | 1)), part2);
        // A new sequence number for each row keeps its fragments apart from those of the row
        // before: 0x40 gives sequence controls 0x400 and 0x401, the next row 0x410 and 0x411.
        ++seq;
        rx_frame a(r.first_sealed ? sealed(f0) : f0);
        ieee80211_input(vap->vap_bss, &a.b, &rs);
        if (r.rekey) {
            // The receive road holds the reassembly while the key goes in,
            // so the install cannot let it go: the key's generation must.
            ASSERT_NE(vap->vap_bss->rxfrag, nullptr);
            const ULONGLONG pn = vap->vap_bss->ucast_key.key_rsc[16];
            // Holding the lock stands for a receive in progress. Without it the install would drop
            // the held fragment at once, as the next test shows, and the comparison of key
            // generations would not be reached.
            vap->vap_bss->rxfrag_lock = 1;
            // The sequence number has already moved on to 0x44 in this row, so the new key is made
            // of bytes 0x5A + 0x44 = 0x9E and differs from the old one.
            install(0x5A + seq);
            vap->vap_bss->rxfrag_lock = 0;
            ASSERT_NE(vap->vap_bss->rxfrag, nullptr);
            // The second fragment now gets the number right after the first one's. Were it left to
            // the counter of the fresh key, a gap in the numbers could cause the drop, and the
            // change of key would go untested.
            vap->vap_bss->ucast_key.key_tsc = pn; // the next number, under the new key
        }
        // This must happen before the second fragment is sealed. A skip of 1 gives it the first
        // one's number plus 2, which already breaks the sequence.
        vap->vap_bss->ucast_key.key_tsc += r.skip;
        rx_frame b(r.second_sealed ? sealed(f1) : f1);
        ieee80211_input(vap->vap_bss, &b.b, &rs);
        EXPECT_EQ(a.freed + b.freed, 2);
        ASSERT_EQ(rx.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            const std::vector<UCHAR> got = rx[0].bytes;
            ASSERT_GE(got.size(), 24u);
            EXPECT_EQ(std::vector<UCHAR>(got.begin() + 24, got.end()), body);
        }
        EXPECT_EQ(vap->vap_bss->rxfrag, nullptr) << "nothing is left held";
    }
}

// Installing or deleting the pairwise key lets the fragments held under
// the old one go at once.
TEST_F(RxFragKeyTest, AnInstallOrADeleteDropsTheFragmentsHeldUnderTheOldKey)
{
    // The delete comes second because it leaves no pairwise key to seal another frame with. Adding
    // the flag to 0x70 gives each pass its own sequence number.
    for (bool del : {false, true}) {
        SCOPED_TRACE(del ? "delete" : "install");
        const std::vector<UCHAR> f0 =
            rx_cat(rx_hdr(kData, 0x06, kMe, kAp, kPeer, USHORT((0x70 + del) << 4)), rx_ip_body(30, 1));
        rx_frame a(sealed(f0));
        ieee80211_input(vap->vap_bss, &a.b, &rs);
        ASSERT_NE(vap->vap_bss->rxfrag, nullptr);
        if (del)
            ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, vap->vap_bss->macaddr), 0);
        else
            install(0x33);
        EXPECT_EQ(vap->vap_bss->rxfrag, nullptr);
    }
}

} // namespace rxdata

// ---- On the simulated air -------------------------------------------------------------------------------
#include <string>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/road_fixture.h"
#include "tools/wyn-sim/road_session.h"

namespace rxdata_air {

// These tests go from a simulated access point up to the buffer lists handed to the operating
// system. Each body carries a number, and a marker frame sent last tells when the earlier ones
// have had their turn, so a frame that must not appear needs no timeout.
class RxAirTest : public RoadSessionTest {
public:
    // An LLC/SNAP IPv4/UDP body carrying n where the road's frames carry it.
    static std::vector<UCHAR> body_of(USHORT n, ULONG extra = 0)
    {
        static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        std::vector<UCHAR> b(WYN_ROAD_LLC + WYN_ROAD_MIN_PAYLOAD + extra, 0);
        std::copy(llc, llc + 8, b.begin());
        b[WYN_ROAD_LLC] = 0x45;
        b[WYN_ROAD_LLC + 9] = 17;
        // The road's offset counts from the start of the delivered frame, header included. The
        // body has no header yet, so its length is taken off. The number is written high byte
        // first, and the collector reads it the same way.
        b[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR] = static_cast<UCHAR>(n >> 8);
        b[WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR + 1] = static_cast<UCHAR>(n);
        // The fill depends on the position and on n, so bytes from another body, or bytes in the
        // wrong place, make the comparison fail.
        for (ULONG i = WYN_ROAD_NUMBER_AT - WYN_ROAD_HDR + 2; i < b.size(); ++i)
            b[i] = static_cast<UCHAR>(i * 7 + n);
        return b;
    }
    // Every indication until the marker frame came up: the numbers carried,
    // in order, and whether each came whole.
    std::string collect_until_marker(USHORT marker, const std::vector<std::vector<UCHAR>> &bodies)
    {
        std::string got;
        bool seen_marker = false;
        auto seen = [&](PNET_BUFFER_LIST nbl) {
            std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
            const size_t at = WYN_ROAD_NUMBER_AT;
            if (b.size() < at + 2) {
                got += " ?";
                return;
            }
            const USHORT n = static_cast<USHORT>(b[at] << 8 | b[at + 1]);
            if (n == marker) {
                seen_marker = true;
                return;
            }
            // The index is checked before the body is looked up. A number with no body in the list
            // is therefore reported as broken, and an unexpected frame still shows in the result.
            const bool whole = n < bodies.size() && b.size() == WYN_ROAD_HDR + bodies[n].size() &&
                               std::equal(bodies[n].begin(), bodies[n].end(), b.begin() + WYN_ROAD_HDR);
            got.append(1, ' ').append(std::to_string(n)).append(whole ? "" : "(broken)");
        };
        sim_ap_send_qos(s.ap, s.vap->vap_myaddr, 0, 0xFFF, body_of(marker));
        EXPECT_TRUE(wyn_road_wait(&s, [&] { return seen_marker; }, seen)) << "the marker never came up; got" << got;
        return got;
    }
};

TEST_F(RxAirTest, FragmentsAndAmsdusOfThePeerComeUpOnceAndWhole)
{
    const UCHAR kSa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    struct row {
        const char *name;
        sim_ap_data_form form;
        const char *up;
    };
    auto form = [](UCHAR frags, int lose, bool interleave, bool amsdu, bool retry) {
        sim_ap_data_form f;
        f.fragments = frags;
        f.lose_fragment = lose;
        f.interleave = interleave;
        f.amsdu = amsdu;
        f.retry_duplicate = retry;
        return f;
    };
    // A lost fragment 1 or two interleaved MSDUs must bring up nothing at all, not a shortened or
    // mixed body. Frames sent twice must bring up each number once.
    const row rows[] = {
        {"plain", form(1, -1, false, false, false), " 0 1 2"},
        {"three fragments", form(3, -1, false, false, false), " 0 1 2"},
        {"three fragments, each sent twice", form(3, -1, false, false, true), " 0 1 2"},
        {"an A-MSDU each", form(1, -1, false, true, false), " 0 1 2"},
        {"an A-MSDU each, sent twice", form(1, -1, false, true, true), " 0 1 2"},
        {"fragment 1 lost", form(3, 1, false, false, false), ""},
        {"fragments of two MSDUs interleaved", form(2, -1, true, false, false), ""},
    };
    // Markers start far above the body numbers 0 to 2 and go up by one for each row, so a late
    // marker cannot end the next row's wait.
    USHORT marker = 1000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::vector<UCHAR>> bodies;
        for (USHORT n = 0; n < 3; ++n) {
            bodies.push_back(body_of(n, 200));
            sim_ap_send_data(s.ap, s.vap->vap_myaddr, kSa, bodies.back(), r.form);
        }
        EXPECT_EQ(collect_until_marker(marker++, bodies), r.up);
        EXPECT_EQ(s.vap->vap_bss->rxfrag, nullptr) << "no reassembly left behind";
    }
    // Each buffer list handed up must have been given back by the end.
    EXPECT_EQ(s.returned, s.indicated);
}

TEST_F(RxAirTest, AStrangersFramesNeverReachTheOperatingSystem)
{
    const UCHAR kStranger[6] = {0x02, 0x5E, 0x5E, 0x5E, 0x5E, 0x5E};
    for (USHORT n = 0; n < 3; ++n)
        sim_air_send_data_from(s.air, kStranger, s.vap->vap_myaddr, s.apcfg.bssid, false, n == 1, n,
                               body_of(n));
    // With no bodies given, a frame that did get through would appear as its number marked broken,
    // so the empty string proves that none came up before the marker.
    EXPECT_EQ(collect_until_marker(2000, {}), "");
    EXPECT_GE(s.vap->vap_stats.is_rx_discard, 3u) << "refused by the station's acceptance";
}

} // namespace rxdata_air
