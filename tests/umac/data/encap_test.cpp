// Encapsulation: Ethernet frames become 802.11 frames byte for byte by
// operating mode, with QoS, HT Control, padding and LLC/SNAP; native
// frames get their key decision by exemption class; A-MSDU subframes.
#include <gtest/gtest.h>
#include "txroad_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace encap_test {

// A host address that is neither end of the wireless link, so the expected frames show whether the
// original source or destination was carried over into the right address field.
const UCHAR kHost[6] = {0x02, 0x50, 0x56, 0x00, 0x00, 0x09};
// Four bytes that begin like an IPv4 header. They are compared as plain bytes, so no complete IP
// packet is needed.
const std::vector<UCHAR> kPayload = {0x45, 0x00, 0x00, 0x14};
// LLC/SNAP header as it stands before an IP payload: AA AA 03, a zero organisation code, then
// EtherType 0x0800. Eight bytes, which the A-MSDU length sums below count in.
const std::vector<UCHAR> kSnapIp = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

std::vector<UCHAR> join(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<UCHAR> mac(const UCHAR *m) { return std::vector<UCHAR>(m, m + 6); }
// The two bytes after the addresses go out high byte first, so 0x0800 becomes 08 00. The same
// field serves as an 802.3 length when a test passes a small value such as 7.
std::vector<UCHAR> ether(const UCHAR *da, const UCHAR *sa, USHORT type, const std::vector<UCHAR> &payload)
{
    return join({mac(da), mac(sa), {UCHAR(type >> 8), UCHAR(type)}, payload});
}
// Reads pkt_len bytes from this one buffer and does not follow its next pointer.
std::vector<UCHAR> bytes_of(const wbuf *b) { return std::vector<UCHAR>(b->data, b->data + b->pkt_len); }

// Stands for "a key is present" when a key's key_cipher points to it. Members other than the name
// and the index stay zero. It has static lifetime because the keys hold its address.
const ieee80211_cipher kEncapCcmp = [] {
    ieee80211_cipher c{};
    c.name = "test-ccmp";
    c.cipher_index = IEEE80211_CIPHER_AES_CCM;
    return c;
}();

} // namespace encap_test

using namespace encap_test;

// Fixture for the tests below. encap() runs one frame through its whole life, from attaching a
// node to completion, and checks on the way that it is completed exactly once whether it is sent
// or dropped.
class EncapTest : public TxRoadTest {
public:
    void SetUp() override
    {
        // The base class must run first, since ap and vap are used right after it.
        TxRoadTest::SetUp();
        std::memcpy(ap->bssid, kAp, 6);
        // Parameter 22 selects the input format: 0 for Ethernet frames, 1 for native 802.11
        // frames. Tests with native input switch it to 1 themselves.
        wlan_set_param(vap, 22, 0);
    }
    // Encapsulates bytes for ni; the result's bytes, empty when dropped.
    std::vector<UCHAR> encap(ieee80211_node *ni, const std::vector<UCHAR> &in, ULONG flags = 0, UCHAR tid = 0,
                             road_frame **keep = nullptr)
    {
        // The frame stays in the fixture after the call, so a caller may look at its flags or
        // exemption class through keep once it has been completed.
        frames.emplace_back(std::make_unique<road_frame>(in));
        road_frame *f = frames.back().get();
        f->b.flags |= flags;
        f->b.tid = tid;
        // The frame gets a node reference of its own, separate from the pointer the caller goes on
        // using.
        wbuf_set_node(&f->b, ieee80211_ref_node(ni));
        wbuf *out = ieee80211_encap(ni, &f->b);
        if (keep)
            *keep = f;
        // A null result means ieee80211_encap has already completed the frame with a failed
        // status. Completing it here as well would make the count 2.
        if (!out) {
            EXPECT_EQ(f->completed, 1) << "a dropped frame is completed once";
            EXPECT_EQ(f->status & WBUF_STATUS_FAILED, WBUF_STATUS_FAILED);
            return {};
        }
        // The bytes are copied out before completion, because the buffer is given up by that call.
        std::vector<UCHAR> b = bytes_of(out);
        const ieee80211_tx_status ok{0, 0};
        ieee80211_complete_wbuf(out, &ok);
        EXPECT_EQ(f->completed, 1);
        return b;
    }
    // Held by pointer so that growth of the vector does not move a road_frame whose address is
    // already in use.
    std::vector<std::unique_ptr<road_frame>> frames;
};

TEST_F(EncapTest, EthernetFramesByOperatingMode)
{
    // Sequence control is little-endian with the number above four fragment bits: 256 << 4 is
    // 0x1000, stored as 00 10. Frames without QoS start at 256, QoS frames at 0 for their TID.
    const std::vector<UCHAR> seq256 = {0x00, 0x10}, seq0 = {0x00, 0x00}, qc0 = {0x00, 0x00};
    // BSS sends through the shared ap node; STA adds a station node for the row and removes it at
    // the end.
    enum node_kind { BSS, STA };
    struct row {
        const char *name;
        ULONG opmode;
        node_kind node;
        ULONG nodeFlags;
        bool pad;
        ULONG frameFlags;
        std::vector<UCHAR> in;
        // An empty vector means the frame must be dropped.
        std::vector<UCHAR> out;
    };
    const std::vector<UCHAR> toDa = ether(kDa, kMe, 0x0800, kPayload);
    const std::vector<UCHAR> toSta = ether(kSta, kHost, 0x0800, kPayload);
    // Differs from kAp in one bit of the last byte, so a comparison that stopped before the sixth
    // byte would take it for the access point.
    const UCHAR nearAp[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    // The second frame control byte gives the address layout: 0x01 To DS, 0x02 From DS, 0x03 both
    // with a fourth address, 0x00 ad hoc; 0x20 is added for More Data. The padded QoS header grows
    // from 26 to 28 bytes, with the pad between QoS control and LLC. Type 0x8137 takes the 00 00
    // F8 tunnel code in its SNAP header. A field of 0x0007 is a length and not a type, so the LLC
    // bytes already in the frame are kept and no SNAP header is added.
    const row rows[] = {
        {"station, peer without QoS", IEEE80211_M_STA, BSS, 0, false, 0, toDa,
         join({{0x08, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq256, kSnapIp, kPayload})},
        {"station, QoS peer", IEEE80211_M_STA, BSS, IEEE80211_NODE_QOS, false, 0, toDa,
         join({{0x88, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq0, qc0, kSnapIp, kPayload})},
        {"station, QoS peer, padded header", IEEE80211_M_STA, BSS, IEEE80211_NODE_QOS, true, 0, toDa,
         join({{0x88, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq0, qc0, {0x00, 0x00}, kSnapIp,
               kPayload})},
        {"station, frame to the access point itself", IEEE80211_M_STA, BSS, 0, false, 0,
         ether(kAp, kMe, 0x0800, kPayload),
         join({{0x08, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kAp), seq256, kSnapIp, kPayload})},
        {"station, frame to an address one last byte from the access point's", IEEE80211_M_STA, BSS, 0, false, 0,
         ether(nearAp, kMe, 0x0800, kPayload),
         join({{0x08, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(nearAp), seq256, kSnapIp, kPayload})},
        {"ad hoc", IEEE80211_M_IBSS, BSS, 0, false, 0, toDa,
         join({{0x08, 0x00, 0x00, 0x00}, mac(kDa), mac(kMe), mac(kAp), seq256, kSnapIp, kPayload})},
        {"access point", IEEE80211_M_HOSTAP, STA, 0, false, 0, toSta,
         join({{0x08, 0x02, 0x00, 0x00}, mac(kSta), mac(kMe), mac(kHost), seq256, kSnapIp, kPayload})},
        {"access point, More Data asked", IEEE80211_M_HOSTAP, STA, 0, false, WBUF_FLAG_MORE_DATA, toSta,
         join({{0x08, 0x22, 0x00, 0x00}, mac(kSta), mac(kMe), mac(kHost), seq256, kSnapIp, kPayload})},
        {"access point, four-address station", IEEE80211_M_HOSTAP, STA, IEEE80211_NODE_4ADDR, false, 0, toDa,
         join({{0x08, 0x03, 0x00, 0x00}, mac(kSta), mac(kMe), mac(kDa), seq256, mac(kMe), kSnapIp, kPayload})},
        {"WDS, QoS peer", IEEE80211_M_WDS, STA, IEEE80211_NODE_QOS, false, 0, ether(kDa, kHost, 0x0800, kPayload),
         join({{0x88, 0x03, 0x00, 0x00}, mac(kSta), mac(kMe), mac(kDa), seq0, mac(kHost), qc0, kSnapIp, kPayload})},
        {"tunnelled type", IEEE80211_M_STA, BSS, 0, false, 0, ether(kDa, kMe, 0x8137, kPayload),
         join({{0x08, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq256,
               {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8, 0x81, 0x37}, kPayload})},
        {"802.3 length frame keeps its own LLC", IEEE80211_M_STA, BSS, 0, false, 0,
         ether(kDa, kMe, 0x0007, {0x42, 0x42, 0x03, 0x01, 0x02, 0x03, 0x04}),
         join({{0x08, 0x01, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq256,
               {0x42, 0x42, 0x03, 0x01, 0x02, 0x03, 0x04}})},
        {"monitor mode sends nothing", 8, BSS, 0, false, 0, toDa, {}},
        {"13 bytes hold no Ethernet header", IEEE80211_M_STA, BSS, 0, false, 0,
         std::vector<UCHAR>(toDa.begin(), toDa.begin() + 13), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_opmode = r.opmode;
        ieee80211_node *ni = r.node == BSS ? ap : add_node(kSta, 1, true);
        ASSERT_NE(ni, nullptr);
        // The ap node serves many rows, so flags of an earlier row are cleared before this row's
        // are set.
        wlan_node_flags_clear(ni, IEEE80211_NODE_QOS | IEEE80211_NODE_4ADDR);
        wlan_node_flags_set(ni, r.nodeFlags);
        // Zeroed counters make each row's frame the first of its node, which the fixed numbers 256
        // and 0 in the expected bytes rely on.
        std::memset(ni->txseqs, 0, sizeof ni->txseqs);
        if (r.pad)
            ic->ic_flags |= IEEE80211_F_DATAPAD;
        else
            ic->ic_flags &= ~IEEE80211_F_DATAPAD;
        EXPECT_EQ(encap(ni, r.in, r.frameFlags), r.out);
        if (!r.out.empty()) {
            EXPECT_EQ(ni->tx_frames, 1u);
        }
        // Reset so that the count of 1 holds for the next row that uses the ap node.
        ni->tx_frames = 0;
        // The station leaves so that the next row can add kSta afresh; ni must not be used after
        // this.
        if (r.node == STA)
            ieee80211_sta_leave(ni);
    }
    ic->ic_flags &= ~IEEE80211_F_DATAPAD;
}

TEST_F(EncapTest, SequenceNumbersPerTidAndTheNonQosFloor)
{
    const std::vector<UCHAR> in = ether(kDa, kMe, 0x0800, kPayload);
    wlan_node_flags_clear(ap, IEEE80211_NODE_QOS);
    std::memset(ap->txseqs, 0, sizeof ap->txseqs);
    // The declarators run from left to right, so a is sent before b and gets the lower number.
    std::vector<UCHAR> a = encap(ap, in), b = encap(ap, in);
    ASSERT_GE(b.size(), 24u);
    // Bytes 22 and 23 are sequence control, low byte first; the shift by 4 drops the fragment
    // number. 00 10 gives 0x1000 >> 4 = 256.
    EXPECT_EQ((a[22] | a[23] << 8) >> 4, 256) << "the first non-QoS frame is number 256";
    EXPECT_EQ((b[22] | b[23] << 8) >> 4, 257);
    wlan_node_flags_set(ap, IEEE80211_NODE_QOS);
    // A QoS frame takes the number from its own TID's counter and then advances it: 9 goes out, 10
    // is left. The floor of 256 does not apply here.
    ap->txseqs[5] = 9;
    std::vector<UCHAR> q = encap(ap, in, 0, 5);
    ASSERT_GE(q.size(), 26u);
    EXPECT_EQ((q[22] | q[23] << 8) >> 4, 9);
    EXPECT_EQ(q[24], 5);
    EXPECT_EQ(ap->txseqs[5], 10);
    // A staged A-MSDU and a category without acknowledgement show in the QoS control.
    ic->ic_wme.wme_chan_params[2].noackpolicy = 1;
    std::vector<UCHAR> staged = encap(ap, ether(kDa, kMe, 0x0000, kPayload), WBUF_FLAG_AMSDU_STAGED, 5);
    ASSERT_GE(staged.size(), 26u);
    // Low byte of QoS control: 0x80 marks an A-MSDU, 0x20 is the No Ack policy and 5 the TID,
    // together 0xA5.
    EXPECT_EQ(staged[24], 0x80 | 0x20 | 5);
    ic->ic_wme.wme_chan_params[2].noackpolicy = 0;
}

TEST_F(EncapTest, EapolAndWaiExemptionClasses)
{
    struct row {
        const char *name;
        USHORT type;
        ULONG authmodes;
        ULONG exempt;
    };
    // The class of EAPOL depends on the authentication mode. Under RSN or WPA the handshake must
    // be able to go out before a unicast key exists, and is encrypted once there is one. On an
    // open network it is exempt outright, as WAI is even under RSN. authmodes is a bit mask, hence
    // the shifts.
    const row rows[] = {
        {"EAPOL under RSN", 0x888E, 1u << IEEE80211_AUTH_RSNA, IEEE80211_EXEMPT_NO_UCAST_KEY},
        {"EAPOL under WPA", 0x888E, 1u << IEEE80211_AUTH_WPA, IEEE80211_EXEMPT_NO_UCAST_KEY},
        {"EAPOL, open", 0x888E, 1u << IEEE80211_AUTH_OPEN, IEEE80211_EXEMPT_ALWAYS},
        {"WAI", 0x88B4, 1u << IEEE80211_AUTH_RSNA, IEEE80211_EXEMPT_ALWAYS},
        {"IP", 0x0800, 1u << IEEE80211_AUTH_RSNA, IEEE80211_EXEMPT_NONE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vap->vap_rsn.authmodes = r.authmodes;
        road_frame *f = nullptr;
        // The resulting bytes do not matter here; the class is read from the original frame, which
        // the fixture still holds.
        encap(ap, ether(kDa, kMe, r.type, kPayload), 0, 0, &f);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(wbuf_get_exempt_class(&f->b), r.exempt);
    }
}

// Native frames of an access point: which leave protected, in the clear, or not at all.
TEST_F(EncapTest, ProtectedBitFollowsKeysAndExemptionClass)
{
    struct row {
        const char *name;
        bool group;
        ULONG exempt;
        bool nodeKey, defKey;
        bool privacy;
        int outcome; // 1 protected, 0 clear, -1 dropped
    };
    // Class 0 needs a key: a node key or the default key protects the frame, and with neither it
    // is dropped and not sent in the clear. Class 1 goes out clear even with both keys set. Class
    // 2 is protected by a node key alone, so a default key leaves it clear. Class 7 is treated
    // like class 0. With privacy off, the same keyless unicast frame that was dropped above is
    // sent in the clear.
    const row rows[] = {
        {"node key", false, 0, true, false, true, 1},
        {"default key for a unicast frame", false, 0, false, true, true, 1},
        {"no key, unicast", false, 0, false, false, true, -1},
        {"no key, group: never in the clear", true, 0, false, false, true, -1},
        {"default key, group", true, 0, true, true, true, 1},
        {"never encrypt", false, 1, true, true, true, 0},
        {"encrypt with a node key only: has one", false, 2, true, false, true, 1},
        {"encrypt with a node key only: default key only", false, 2, false, true, true, 0},
        {"unknown class encrypts", false, 7, false, false, true, -1},
        {"privacy off", false, 0, false, false, false, 0},
    };
    wlan_set_param(vap, 22, 1);
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    ieee80211_node *sta = add_node(kSta, 1, true);
    ASSERT_NE(sta, nullptr);
    // The untouched cipher pointers serve as the "no key" state of the rows and are put back at
    // the end.
    const ieee80211_cipher *savedNode = sta->ucast_key.key_cipher;
    const ieee80211_cipher *savedDef = vap->vap_nw_keys[0].key_cipher;
    const USHORT savedIx = vap->vap_def_txkey;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta->ucast_key.key_cipher = r.nodeKey ? &kEncapCcmp : savedNode;
        vap->vap_nw_keys[0].key_cipher = r.defKey ? &kEncapCcmp : savedDef;
        // A default key takes two things: a cipher in slot 0 and a transmit index that points to
        // it. Rows without one reset both.
        vap->vap_def_txkey = r.defKey ? 0 : IEEE80211_KEYIX_NONE;
        if (r.privacy)
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        else
            vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        // Group frames go through the BSS node, so the station's own key plays no part for them
        // even in the row that sets it.
        ieee80211_node *ni = r.group ? ap : sta;
        road_frame *f = nullptr;
        const ULONG nokey = vap->vap_crypto_stats.cs_tx_nodefkey;
        // Built by hand and not with encap(), because the exemption class has to be on the frame
        // before it is encapsulated.
        frames.emplace_back(std::make_unique<road_frame>(
            native(0x08, 0x02, r.group ? kBcast : kSta, kMe, kHost, kSnapIp)));
        f = frames.back().get();
        wbuf_set_exempt_class(&f->b, r.exempt);
        wbuf_set_node(&f->b, ieee80211_ref_node(ni));
        wbuf *out = ieee80211_encap(ni, &f->b);
        if (r.outcome < 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(f->completed, 1);
            // The counter is compared with its value from just before this frame, so each drop
            // must add exactly one.
            EXPECT_EQ(vap->vap_crypto_stats.cs_tx_nodefkey, nokey + 1);
            // The dropped frame has already been completed, so the completion at the end of the
            // loop must be skipped.
            continue;
        }
        ASSERT_NE(out, nullptr);
        // 0x40 in the second frame control byte is the Protected Frame bit.
        EXPECT_EQ(wbuf_header(out)[1] & 0x40, r.outcome ? 0x40 : 0);
        const ieee80211_tx_status ok{0, 0};
        ieee80211_complete_wbuf(out, &ok);
    }
    sta->ucast_key.key_cipher = savedNode;
    vap->vap_nw_keys[0].key_cipher = savedDef;
    vap->vap_def_txkey = savedIx;
    vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
}

TEST_F(EncapTest, SleepingStationTrafficStreamsAndSafeMode)
{
    wlan_set_param(vap, 22, 1);
    wlan_node_flags_set(ap, IEEE80211_NODE_QOS);
    const std::vector<UCHAR> in = native(0x08, 0x01, kAp, kMe, kDa, kSnapIp);
    // A station that sleeps marks its unicast frames.
    vap->vap_flags |= 0x100;
    road_frame *f = nullptr;
    std::vector<UCHAR> out = encap(ap, in, 0, 0, &f);
    ASSERT_GE(out.size(), 2u);
    // 0x10 is the Power Management bit. The buffer's own flags must carry the mark too, which the
    // next check reads from the completed frame.
    EXPECT_EQ(out[1] & 0x10, 0x10);
    EXPECT_EQ(f->b.flags & WBUF_FLAG_PWRSAV, WBUF_FLAG_PWRSAV);
    vap->vap_flags &= ~0x100u;
    // The traffic-stream table can refuse a TID and hears of the ones sent.
    struct tsp_seen {
        // 99 lies outside the TID range, so nothing is refused until the test sets a real value.
        ULONG refuse = 99;
        std::vector<ULONG> told;
    } seen;
    // Slots not filled in stay null. Functions are stored as untyped pointers, so the parameter
    // lists of the two lambdas must match the way the slots are called; the compiler cannot check
    // it.
    ieee80211_tsp_handler_table t{};
    // Slot 5 is told about sent frames. Kind and TID are packed into one number, so kind 1 with
    // TID 3 is recorded as 0x103. The unary plus turns the lambda into a plain function pointer,
    // which the cast needs.
    t.slots[5] = reinterpret_cast<PVOID>(+[](PVOID arg, ULONG kind, ULONG tid) {
        static_cast<tsp_seen *>(arg)->told.push_back(kind << 8 | tid);
    });
    // Slot 6 is asked for permission: 0 refuses the TID and the frame is dropped, 1 lets it
    // through.
    t.slots[6] = reinterpret_cast<PVOID>(+[](PVOID arg, ULONG tid) {
        return tid == static_cast<tsp_seen *>(arg)->refuse ? 0 : 1;
    });
    vap->vap_tsp_handlers = &t;
    vap->vap_tsp_arg = &seen;
    seen.refuse = 6;
    EXPECT_TRUE(encap(ap, in, 0, 6).empty());
    EXPECT_FALSE(encap(ap, in, 0, 3).empty());
    // Just one entry: the refused frame of TID 6 must not be reported as sent.
    EXPECT_EQ(seen.told, std::vector<ULONG>({0x103}));
    // The table is a local of this test, so the interface must let go of it before the test
    // returns.
    vap->vap_tsp_handlers = nullptr;
    // Safe mode hands the frame on untouched.
    wlan_set_param(vap, 18, 1);
    // Output equals input byte for byte, so in this mode not even a sequence number is written
    // into the header.
    EXPECT_EQ(encap(ap, in), in);
    wlan_set_param(vap, 18, 0);
}

// ---- A-MSDU ---------------------------------------------------------------------------------------
TEST_F(EncapTest, EthernetAmsduPadsEverySubframeButTheLast)
{
    // The aggregate starts as a buffer with its length set to 0; subframes are appended behind
    // pkt_len.
    road_frame agg(std::vector<UCHAR>(1));
    agg.b.pkt_len = 0;
    const std::vector<UCHAR> p1 = {1, 2, 3, 4, 5}, p2 = {6, 7};
    road_frame f1(ether(kDa, kMe, 0x0800, p1)), f2(ether(kHost, kMe, 0x0806, p2));
    // The last argument is 1 for the first subframe, which also puts that frame's header at the
    // front of the aggregate, and 0 for those that follow.
    ASSERT_EQ(ieee80211_amsdu_encap(vap, &agg.b, &f1.b, f1.b.pkt_len, 1), 0);
    ASSERT_EQ(ieee80211_amsdu_encap(vap, &agg.b, &f2.b, f2.b.pkt_len, 0), 0);
    // The subframe length counts the SNAP header and the payload: 8 + 5 = 13 (0x0D) here, 8 + 2 =
    // 10 (0x0A) for the second. It leaves out the pad.
    const std::vector<UCHAR> sub1 = join({mac(kDa), mac(kMe), {0x00, 0x0D}, kSnapIp, p1});
    const std::vector<UCHAR> sub2 = join({mac(kHost), mac(kMe), {0x00, 0x0A},
                                          {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06}, p2});
    // 27 bytes of the first subframe, one pad byte to 28.
    EXPECT_EQ(bytes_of(&agg.b), join({ether(kDa, kMe, 0x0800, {}), sub1, {0x00}, sub2}));
    // A subframe that does not fit changes nothing.
    road_frame big(ether(kDa, kMe, 0x0800, std::vector<UCHAR>(2900 - 14, 0x33)));
    const USHORT before = agg.b.pkt_len;
    EXPECT_EQ(ieee80211_amsdu_encap(vap, &agg.b, &big.b, big.b.pkt_len, 0), -1);
    EXPECT_EQ(agg.b.pkt_len, before);
}

TEST_F(EncapTest, NativeAmsduSubframesCarryTheirOwnLength)
{
    wlan_set_param(vap, 22, 1);
    road_frame agg(std::vector<UCHAR>(1));
    agg.b.pkt_len = 0;
    const std::vector<UCHAR> b1 = join({kSnapIp, {1, 2, 3}}), b2 = join({kSnapIp, {4}});
    road_frame f1(native(0x08, 0x01, kAp, kMe, kDa, b1)), f2(native(0x08, 0x01, kAp, kMe, kHost, b2));
    ASSERT_EQ(ieee80211_amsdu_encap(vap, &agg.b, &f1.b, f1.b.pkt_len, 1), 0);
    ASSERT_EQ(ieee80211_amsdu_encap(vap, &agg.b, &f2.b, f2.b.pkt_len, 0), 0);
    // The aggregate opens with the first frame's 24-byte 802.11 header in place of an Ethernet
    // header.
    const std::vector<UCHAR> head(f1.b.data, f1.b.data + 24);
    // The subframe addresses come from the native header: destination from address 3, source from
    // address 2. b1 already brings its SNAP header, so the length is 8 + 3 = 11 (0x0B), and 8 + 1
    // = 9 for b2.
    const std::vector<UCHAR> sub1 = join({mac(kDa), mac(kMe), {0x00, 0x0B}, b1});
    const std::vector<UCHAR> sub2 = join({mac(kHost), mac(kMe), {0x00, 0x09}, b2});
    // 24 + 25 bytes, three pad bytes to 52.
    EXPECT_EQ(bytes_of(&agg.b), join({head, sub1, {0x00, 0x00, 0x00}, sub2}));
}

TEST_F(EncapTest, OnlyUnicastTcpOverIpv4JoinsAnAmsdu)
{
    // Twelve bytes of an IPv4 header, enough to reach the protocol at offset 9: 6 is TCP, and 17
    // in the next array is UDP.
    const std::vector<UCHAR> tcp = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0};
    const std::vector<UCHAR> udp = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 17, 0, 0};
    const std::vector<UCHAR> snapTcp = join({kSnapIp, tcp});
    struct row {
        const char *name;
        bool native;
        std::vector<UCHAR> frame;
        ULONG flags;
        // The result is inverted: 0 means the frame may join an A-MSDU, 1 means it may not.
        int notEligible;
    };
    // The refusals change one thing at a time against the accepted TCP frame: protocol, EtherType,
    // a flag, the length, the receiver or the frame type. The EAPOL row carries the TCP bytes, so
    // the EtherType alone must rule it out.
    const row rows[] = {
        {"Ethernet TCP", false, ether(kDa, kMe, 0x0800, tcp), 0, 0},
        {"Ethernet UDP", false, ether(kDa, kMe, 0x0800, udp), 0, 1},
        {"Ethernet EAPOL", false, ether(kDa, kMe, 0x888E, tcp), 0, 1},
        {"Ethernet TCP, excluded", false, ether(kDa, kMe, 0x0800, tcp), WBUF_FLAG_NO_AMSDU, 1},
        {"Ethernet TCP, More Data", false, ether(kDa, kMe, 0x0800, tcp), WBUF_FLAG_MORE_DATA, 1},
        {"Ethernet, too short for the IP header", false, ether(kDa, kMe, 0x0800, {0x45}), 0, 1},
        {"native TCP", true, native(0x08, 0x01, kAp, kMe, kDa, snapTcp), 0, 0},
        {"native TCP to a group address", true, native(0x08, 0x00, kBcast, kMe, kDa, snapTcp), 0, 1},
        {"native management frame", true, native(0xD0, 0x00, kAp, kMe, kDa, snapTcp), 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The input format has to match the row, as it decides where the IP header is looked for.
        wlan_set_param(vap, 22, r.native ? 1 : 0);
        road_frame f(r.frame);
        f.b.flags |= r.flags;
        EXPECT_EQ(ieee80211_amsdu_not_eligible(vap, &f.b), r.notEligible);
    }
}

// Native frames: More Data asked by the sender, the ad hoc access point's
// rewrite, and the copy into a transmit-descriptor buffer.
TEST_F(EncapTest, NativeFrameRewritesAndCopyMode)
{
    wlan_set_param(vap, 22, 1);
    wlan_node_flags_clear(ap, IEEE80211_NODE_QOS);
    std::memset(ap->txseqs, 0, sizeof ap->txseqs);
    const std::vector<UCHAR> seq256 = {0x00, 0x10};
    // 0x21 is the sender's To DS bit (0x01) plus More Data (0x20).
    EXPECT_EQ(encap(ap, native(0x08, 0x01, kAp, kMe, kDa, kSnapIp), WBUF_FLAG_MORE_DATA),
              join({{0x08, 0x21, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), seq256, kSnapIp}));
    ic->ic_adhoc_ap_mode = 1;
    vap->vap_opmode = IEEE80211_M_IBSS;
    // The ad hoc frame is turned into a From DS frame: the BSSID moves from address 3 to address 2
    // and the source takes its place. This is the second frame since the reset, number 257: 257 <<
    // 4 = 0x1010, stored as 10 10.
    EXPECT_EQ(encap(ap, native(0x08, 0x00, kDa, kMe, kAp, kSnapIp)),
              join({{0x08, 0x02, 0x00, 0x00}, mac(kDa), mac(kAp), mac(kMe), {0x10, 0x10}, kSnapIp}));
    ic->ic_adhoc_ap_mode = 0;
    vap->vap_opmode = IEEE80211_M_STA;
    // A four-address frame of a peer without QoS gets the pad that
    // rounds its header to 32 bytes when the device pads headers.
    ic->ic_flags |= IEEE80211_F_DATAPAD;
    // Three addresses and the fourth make 30 bytes, so two pad bytes must appear before the LLC
    // header. It is the third frame, number 258, stored as 20 10.
    std::vector<UCHAR> four = native(0x08, 0x03, kAp, kMe, kDa, {});
    four.insert(four.end(), kHost, kHost + 6);
    four.insert(four.end(), kSnapIp.begin(), kSnapIp.end());
    EXPECT_EQ(encap(ap, four),
              join({{0x08, 0x03, 0x00, 0x00}, mac(kAp), mac(kMe), mac(kDa), {0x20, 0x10}, mac(kHost), {0x00, 0x00},
                    kSnapIp}));
    ic->ic_flags &= ~IEEE80211_F_DATAPAD;

    // Copy mode: the frame goes out of a copy that carries its node; the
    // original is done when the copy is.
    ic->ic_param47 = 2;
    road_frame f(native(0x08, 0x01, kAp, kMe, kDa, kSnapIp));
    wbuf_set_node(&f.b, ieee80211_ref_node(ap));
    wbuf *out = ieee80211_encap(ap, &f.b);
    ic->ic_param47 = 0;
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, &f.b) << "copied";
    if (out != &f.b) {
        EXPECT_EQ(out->flags & WBUF_FLAG_TX_COPY, WBUF_FLAG_TX_COPY);
        // The node moves from the original to the copy. If both still held it, one reference would
        // be released twice.
        EXPECT_EQ(wbuf_get_node(out), ap);
        EXPECT_EQ(wbuf_get_node(&f.b), nullptr);
        EXPECT_EQ(bytes_of(&f.b), native(0x08, 0x01, kAp, kMe, kDa, kSnapIp)) << "the original is untouched";
    }
    const ieee80211_tx_status ok{0, 0};
    // Completing the copy must complete the original in turn, and just once.
    ieee80211_complete_wbuf(out, &ok);
    EXPECT_EQ(f.completed, 1);
}
