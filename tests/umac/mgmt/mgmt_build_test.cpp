// Management frame building and the common send path: the header writer's
// address rules and sequence numbers, byte images of every builder across
// capability, HT, WMM and PMF variants, the power-management bit, holding
// for a paused node, caller-built frames and the 2500-byte bound.
#include <algorithm>
#include <functional>
#include <string>
#include "platform/control.h"
#include "sim/sim_ie_parse.h"
#include "tests/umac/mgmt/mgtx_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_var.h"

namespace mgmt_build_test {
using namespace mgtx_fixture;
using mb_bytes = std::vector<UCHAR>;

const UCHAR kMbSsid[] = {'w', 'y', 'n', '-', 'a', 'p'};
// Used as the current access point's address in reassociation requests; it differs from kMgtxAp,
// which fills the header, so the two cannot be confused.
const UCHAR kMbOther[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x99};

// The element ids of a body from offset start, as the simulated peer splits them.
std::vector<UCHAR> mb_ids(const mb_bytes &f, size_t start)
{
    std::vector<sim_ie> ies;
    std::string why;
    std::vector<UCHAR> out;
    // The split fails on a truncated element, and a start past the end of the frame is caught
    // before the pointer is formed. The failure is recorded without a fatal assertion, since those
    // cannot return from a function with a result; the caller gets an empty list and its own
    // comparison fails too.
    if (f.size() < start || !sim_ie_split(f.data() + start, f.size() - start, &ies, &why)) {
        ADD_FAILURE() << "elements do not split: " << why;
        return out;
    }
    for (auto &e : ies)
        out.push_back(e.id);
    return out;
}

mb_bytes mb_ssid_ie() { return {0, 6, 'w', 'y', 'n', '-', 'a', 'p'}; }

// Records the completion callback of one frame. Passing the object as the callback's argument lets
// a static function reach it, and counting the calls reveals a completion that is missing as well
// as one that runs twice. A null status is recorded as flags 0.
struct mb_completion {
    int calls = 0;
    ULONG flags = 0;
    static void fn(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *, const UCHAR *,
                   const ieee80211_tx_status *st)
    {
        auto *c = static_cast<mb_completion *>(arg);
        c->calls++;
        c->flags = st ? st->flags : 0;
    }
};

} // namespace mgmt_build_test

namespace {
using namespace mgmt_build_test;

// Fixture with a ready station vap and a node for its access point, both knowing the same twelve
// rates. Tests of access point frames create a second vap on the same radio, so changes to ic
// affect both vaps.
class MgmtBuildTest : public MgtxTest {
protected:
    void SetUp() override
    {
        MgtxTest::SetUp();
        sta = ready_vap(IEEE80211_M_STA);
        ASSERT_NE(sta, nullptr);
        // Rates are in units of 500 kb/s and 0x80 marks a basic rate: 0x82 is 1 Mb/s basic, 108 is
        // 54 Mb/s. Twelve rates do not fit the rates element, which takes eight; the other four go
        // to the extended rates element, id 50, which the expected frames below rely on.
        set_rates(&sta->vap_rates[IEEE80211_MODE_11G], {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108});
        ap = node(sta, kMgtxAp, kMgtxAp);
        ASSERT_NE(ap, nullptr);
        set_rates(&ap->rates, {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108});
        std::memcpy(ap->essid, kMbSsid, sizeof kMbSsid);
        ap->esslen = sizeof kMbSsid;
    }
    void TearDown() override
    {
        // Installing the management key leaves a context allocated in the vap. It is freed while
        // the vap still exists, and the pointer is cleared so nothing later sees freed memory. sta
        // is null if SetUp() stopped early.
        if (sta && sta->vap_mfp_key.key_ctx) {
            OS_MEM_FREE(sta->vap_mfp_key.key_ctx);
            sta->vap_mfp_key.key_ctx = nullptr;
        }
        MgtxTest::TearDown();
    }
    // Installs a 128-bit group management key under index 4 and keeps a pointer to its bytes in
    // mfp, so a test can check the signature of a sent frame with the same key. The bytes are
    // static, so the pointer outlives this call.
    void mfp_key()
    {
        static const UCHAR key[16] = {0x4c, 0x97, 0x3d, 0xbc, 0x73, 0x64, 0x62, 0x16,
                                      0x74, 0xf3, 0x1e, 0x8a, 0x83, 0x4c, 0x8f, 0x3d};
        wlan_key_request req{};
        req.key_len = 16;
        req.key_data = key;
        req.data_len = 16;
        ASSERT_EQ(ieee80211_set_mfp_key(sta, 4, &req), 0);
        mfp = key;
    }
    ieee80211vap *sta = nullptr;
    ieee80211_node *ap = nullptr;
    const UCHAR *mfp = nullptr;
};

TEST_F(MgmtBuildTest, HeaderAddressesFollowTheFrameTypeAndTheVapMode)
{
    // Source, destination and BSSID differ in the last byte, so a wrong address in a failure
    // message shows directly which one landed in which place.
    const UCHAR S[6] = {2, 0, 0, 0, 0, 0x5A}, D[6] = {2, 0, 0, 0, 0, 0xDA}, B[6] = {2, 0, 0, 0, 0, 0xB5};
    struct row {
        ULONG opmode;
        // First frame control byte. Management types (0xB0, 0x40) use destination, source, BSSID
        // in the modes tried; for data types (0x48, 0x88) the vap's mode decides the order and the
        // to-DS and from-DS bits in fc1. Both bits together, 3, mean a fourth address.
        UCHAR type;
        UCHAR fc1;
        const UCHAR *a1, *a2, *a3, *a4;
    } rows[] = {
        {IEEE80211_M_STA, 0xB0, 0, D, S, B, nullptr},
        {IEEE80211_M_HOSTAP, 0x40, 0, D, S, B, nullptr},
        {IEEE80211_M_IBSS, 0x48, 0, D, S, B, nullptr},
        {IEEE80211_M_AHDEMO, 0x48, 0, D, S, B, nullptr},
        {IEEE80211_M_STA, 0x48, 1, B, S, D, nullptr},
        {IEEE80211_M_HOSTAP, 0x88, 2, D, B, S, nullptr},
        {IEEE80211_M_WDS, 0x48, 3, B, kMgtxMe, D, S},
    };
    const ULONG mode = sta->vap_opmode;
    for (const row &r : rows) {
        sta->vap_opmode = r.opmode;
        UCHAR wh[30];
        // The pattern exposes bytes the writer leaves alone. The duration has to be written as
        // zero rather than assumed to be zero, and byte 24 must keep 0xEE when the frame has three
        // addresses, as it already belongs to the body.
        std::memset(wh, 0xEE, sizeof wh);
        ieee80211_send_setup(sta, ap, wh, r.type, S, D, B);
        SCOPED_TRACE(testing::Message() << "mode " << r.opmode << " type " << int(r.type));
        EXPECT_EQ(wh[0], r.type);
        EXPECT_EQ(wh[1], r.fc1);
        EXPECT_EQ(wh[2] | wh[3], 0);
        EXPECT_EQ(mb_bytes(wh + 4, wh + 10), mb_bytes(r.a1, r.a1 + 6));
        EXPECT_EQ(mb_bytes(wh + 10, wh + 16), mb_bytes(r.a2, r.a2 + 6));
        EXPECT_EQ(mb_bytes(wh + 16, wh + 22), mb_bytes(r.a3, r.a3 + 6));
        if (r.a4)
            EXPECT_EQ(mb_bytes(wh + 24, wh + 30), mb_bytes(r.a4, r.a4 + 6));
        else
            EXPECT_EQ(wh[24], 0xEE) << "address 4 written for a three-address frame";
    }
    sta->vap_opmode = mode;
}

TEST_F(MgmtBuildTest, SequenceNumbersSkipZeroTo255AndWrapTo256)
{
    // counter is the node's value before the call, seq the number written in the header, after the
    // value stored and returned. For 4095 the stored value is 4096, which does not fit 12 bits;
    // the wrap to 256 happens on the next use, as the last row shows.
    struct row {
        USHORT counter;
        USHORT seq;
        USHORT after;
    } rows[] = {{0, 256, 257}, {100, 256, 257}, {255, 256, 257}, {256, 256, 257}, {4095, 4095, 4096}, {4096, 256, 257}};
    for (const row &r : rows) {
        ap->txseqs[16] = r.counter;
        UCHAR wh[24] = {};
        EXPECT_EQ(ieee80211_send_setup(sta, ap, wh, 0xC0, kMgtxMe, kMgtxAp, kMgtxAp), r.after) << r.counter;
        // The low four bits of the field are the fragment number and stay zero: 256 << 4 is
        // 0x1000.
        EXPECT_EQ(wh[22] | wh[23] << 8, r.seq << 4) << r.counter;
        EXPECT_EQ(ap->txseqs[16], r.after);
    }
    // 4095 goes out as 4095, the next frame as 256.
    ap->txseqs[16] = 4095;
    ieee80211_send_deauth(ap, 1);
    ieee80211_send_deauth(ap, 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes[22] | sent[0].bytes[23] << 8, 4095 << 4);
    EXPECT_EQ(sent[1].bytes[22] | sent[1].bytes[23] << 8, 256 << 4);
}

TEST_F(MgmtBuildTest, AuthenticationFramesByteForByte)
{
    const UCHAR chal[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    struct row {
        const char *name;
        bool sharedMode;
        bool toBss;
        // The node's own choice decides the algorithm in a frame to a peer: 2 gives algorithm 1
        // (shared key), 0 gives open even when the vap is in shared mode. For the vap's BSS node
        // the vap's mode decides instead.
        UCHAR nodeAlg;
        USHORT seq, status;
        ULONG chalLen;
        UCHAR fc1;
        // Algorithm, sequence and status, two bytes each with the low byte first, then the
        // challenge as element 16. Sequence 3 with a challenge is also marked protected (0x40). A
        // length of 0x100 has zero in its low 8 bits, so no challenge element appears.
        mb_bytes body;
    } rows[] = {
        {"open", false, false, 0, 1, 0, 0, 0x00, {0, 0, 1, 0, 0, 0}},
        {"shared to the bss node", true, true, 0, 1, 0, 0, 0x00, {1, 0, 1, 0, 0, 0}},
        {"shared: node chose shared key", true, false, 2, 2, 0, 4, 0x00, {1, 0, 2, 0, 0, 0, 16, 4, 0xC1, 0xC2, 0xC3, 0xC4}},
        {"shared mode, open node", true, false, 0, 2, 13, 0, 0x00, {0, 0, 2, 0, 13, 0}},
        {"sequence 3 with the challenge", true, true, 0, 3, 0, 4, 0x40, {1, 0, 3, 0, 0, 0, 16, 4, 0xC1, 0xC2, 0xC3, 0xC4}},
        {"sequence 3 without challenge", true, true, 0, 3, 0, 0, 0x00, {1, 0, 3, 0, 0, 0}},
        {"challenge length counts its low 8 bits", false, false, 0, 2, 0, 0x100, 0x00, {0, 0, 2, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        sta->vap_rsn.authmodes = r.sharedMode ? 0x6 : 0x2;
        // Either node gets the same address and BSSID, so a single expected header serves for
        // both.
        ieee80211_node *n = r.toBss ? sta->vap_bss : ap;
        std::memcpy(n->macaddr, kMgtxAp, 6);
        std::memcpy(n->bssid, kMgtxAp, 6);
        n->auth_mode = r.nodeAlg;
        n->txseqs[16] = 0;
        ASSERT_EQ(ieee80211_send_auth(n, r.seq, r.status, chal, r.chalLen), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(0xB0, r.fc1, kMgtxAp, kMgtxMe, kMgtxAp, 256), r.body));
        // The lower MAC writes the cipher header in front of a protected frame.
        if (r.fc1 & 0x40) {
            EXPECT_GE(sent[0].headroom, 18u);
        }
    }
    // The optional element for authentication frames closes the frame.
    const UCHAR opt[] = {221, 3, 1, 2, 3};
    ASSERT_EQ(wlan_mlme_set_optie(sta, IEEE80211_FRAME_INDEX_AUTH, opt, sizeof opt), 0);
    sent.clear();
    // The last row may have left another mode, so open mode is set again; the frame is then the
    // plain open one plus the stored element.
    sta->vap_rsn.authmodes = 0x2;
    ap->txseqs[16] = 0;
    ASSERT_EQ(ieee80211_send_auth(ap, 1, 0, nullptr, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(0xB0, 0, kMgtxAp, kMgtxMe, kMgtxAp, 256), {0, 0, 1, 0, 0, 0, 221, 3, 1, 2, 3}));
}

TEST_F(MgmtBuildTest, DeauthAndDisassocPlainProtectedAndSigned)
{
    mfp_key();
    // A node with the broadcast address makes the senders build group addressed frames, which are
    // signed and not encrypted under management frame protection.
    ieee80211_node *bc = node(sta, kMgtxBcast, kMgtxAp);
    ASSERT_NE(bc, nullptr);
    struct row {
        const char *name;
        bool disassoc;
        bool group;
        // RSN capability bits: 0x80 is protection capable, 0x40 protection required. Individually
        // addressed frames are protected when both sides are capable, or when the vap requires it
        // whatever the peer says. For the group rows the vap's own bits decide.
        USHORT vapCaps, nodeCaps;
        UCHAR fc1;
        bool mmie;
    } rows[] = {
        {"deauth plain", false, false, 0, 0, 0x00, false},
        {"disassoc plain", true, false, 0, 0, 0x00, false},
        {"deauth on a PMF link", false, false, 0x80, 0x80, 0x40, false},
        {"disassoc on a PMF link", true, false, 0x80, 0x80, 0x40, false},
        {"PMF capable, peer not", false, false, 0x80, 0, 0x00, false},
        {"PMF required", false, false, 0x40, 0, 0x40, false},
        {"group deauth on a PMF-capable vap", false, true, 0x80, 0x80, 0x00, true},
        {"group disassoc on a PMF-capable vap", true, true, 0x80, 0, 0x00, true},
        {"group deauth without PMF", false, true, 0, 0, 0x00, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        sta->vap_rsn.caps = r.vapCaps;
        ieee80211_node *n = r.group ? bc : ap;
        n->rsn.caps = r.nodeCaps;
        n->txseqs[16] = 0;
        // Read before the send, because signing takes the next packet number; the frame must carry
        // exactly this value plus one, or receivers would treat it as a replay.
        const ULONGLONG ipnBefore = sta->vap_mfp_key.key_tsc;
        ASSERT_EQ(r.disassoc ? ieee80211_send_disassoc(n, 7) : ieee80211_send_deauth(n, 7), 0);
        ASSERT_EQ(sent.size(), 1u);
        const mb_bytes &f = sent[0].bytes;
        const mb_bytes head = mgtx_cat(mgtx_hdr(r.disassoc ? 0xA0 : 0xC0, r.fc1, n->macaddr, kMgtxMe, kMgtxAp, 256), {7, 0});
        // Header plus reason code is 26 bytes. The management MIC element adds 18: id, length, key
        // id (2), packet number (6) and MIC (8), which gives 44.
        ASSERT_EQ(f.size(), head.size() + (r.mmie ? 18 : 0));
        EXPECT_EQ(mb_bytes(f.begin(), f.begin() + head.size()), head);
        if (r.fc1 & 0x40) {
            EXPECT_GE(sent[0].headroom, 18u) << "no room for the cipher header";
        }
        if (r.mmie) {
            uint16_t keyId = 0;
            uint64_t ipn = 0;
            std::string why;
            EXPECT_TRUE(sim_mmie_check(mfp, f.data(), f.size(), &keyId, &ipn, &why)) << why;
            EXPECT_EQ(keyId, 4);
            EXPECT_EQ(ipn, ipnBefore + 1);
        }
    }
    // The disassociation's completion callback runs once the frame ends.
    mb_completion done;
    sta->vap_rsn.caps = 0;
    ASSERT_EQ(ieee80211_send_disassoc_cb(ap, 8, mb_completion::fn, &done), 0);
    EXPECT_EQ(done.calls, 1);
}

TEST_F(MgmtBuildTest, ProbeRequestCarriesRatesThenEveryStoredElementAndIgnoresSleep)
{
    // The stored and passed elements are all vendor elements with different content, so the byte
    // image below proves their order: caller's bytes, optional element, application element, then
    // the probe request element.
    const UCHAR extra[] = {221, 2, 0xE1, 0xE2};
    const UCHAR opt[] = {221, 1, 0x0F};
    const UCHAR app[] = {221, 1, 0xA0};
    const UCHAR preq[] = {221, 1, 0x9E};
    ASSERT_EQ(wlan_mlme_set_optie(sta, IEEE80211_FRAME_INDEX_PROBE_REQ, opt, sizeof opt), 0);
    wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(sta);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(wlan_mlme_app_ie_set(h, IEEE80211_FRAME_INDEX_PROBE_REQ, app, sizeof app), 0);
    ASSERT_EQ(wlan_mlme_set_probereq_ie(sta, 0, preq, sizeof preq), 0);
    // Asleep: every frame but the probe request carries the PM bit.
    sta->vap_options |= IEEE80211_VAP_OPT_SLEEPING;
    ieee80211_node *bss = sta->vap_bss;
    bss->txseqs[16] = 0;
    ASSERT_EQ(ieee80211_send_probereq(bss, kMgtxMe, kMgtxBcast, kMgtxBcast, kMbSsid, sizeof kMbSsid, extra,
                                      sizeof extra),
              0);
    ASSERT_EQ(sent.size(), 1u);
    const mb_bytes want = mgtx_cat(mgtx_hdr(0x40, 0x00, kMgtxBcast, kMgtxMe, kMgtxBcast, 256),
                                   {0, 6, 'w', 'y', 'n', '-', 'a', 'p', 1, 8, 0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36,
                                    50, 4, 48, 72, 96, 108, 221, 2, 0xE1, 0xE2, 221, 1, 0x0F, 221, 1, 0xA0, 221, 1, 0x9E});
    EXPECT_EQ(sent[0].bytes, want);
    EXPECT_FALSE(sent[0].flags & WBUF_FLAG_PWRSAV);
    // A wildcard probe without extras.
    sent.clear();
    ASSERT_EQ(ieee80211_send_probereq(bss, kMgtxMe, kMgtxBcast, kMgtxBcast, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    // A null SSID still yields an SSID element, with length 0, which asks for any network.
    EXPECT_EQ(mb_bytes(sent[0].bytes.begin() + 24, sent[0].bytes.begin() + 26), (mb_bytes{0, 0}));
    sta->vap_options &= static_cast<USHORT>(~IEEE80211_VAP_OPT_SLEEPING);
    wlan_mlme_app_ie_delete(h);
}

TEST_F(MgmtBuildTest, VapProbeRequestGoesFromTheVapThroughItsBssNode)
{
    ASSERT_EQ(wlan_send_probereq(sta, kMgtxAp, kMgtxAp, kMbSsid, sizeof kMbSsid, nullptr, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    const mb_bytes &f = sent[0].bytes;
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(f[0], 0x40);
    EXPECT_EQ(mb_bytes(f.begin() + 4, f.begin() + 10), mb_bytes(kMgtxAp, kMgtxAp + 6));
    EXPECT_EQ(mb_bytes(f.begin() + 10, f.begin() + 16), mb_bytes(sta->vap_myaddr, sta->vap_myaddr + 6));
    EXPECT_EQ(mb_bytes(f.begin() + 16, f.begin() + 22), mb_bytes(kMgtxAp, kMgtxAp + 6));

    // Without a BSS node (torn down, or no vap) nothing is sent.
    sent.clear();
    // The BSS node is taken away just for this call and put back, so the vap is whole again when
    // the fixture tears it down.
    ieee80211_node *bss = sta->vap_bss;
    sta->vap_bss = nullptr;
    EXPECT_EQ(wlan_send_probereq(sta, kMgtxBcast, kMgtxBcast, nullptr, 0, nullptr, 0), IEEE80211_E_NOTAVAIL);
    sta->vap_bss = bss;
    EXPECT_EQ(wlan_send_probereq(nullptr, kMgtxBcast, kMgtxBcast, nullptr, 0, nullptr, 0), IEEE80211_E_NOTAVAIL);
    EXPECT_TRUE(sent.empty());
}

TEST_F(MgmtBuildTest, PowerManagementBitWhileAsleepSparesOnlyProbeRequests)
{
    struct row {
        bool asleep;
        // The action body stands for frames whose content the caller supplies; it gets the bit in
        // the same way as the frames built here.
        int kind; // 0 probe request, 1 deauth, 2 auth, 3 action body
        bool pm;
    } rows[] = {{true, 0, false}, {true, 1, true}, {true, 2, true}, {true, 3, true},
                {false, 0, false}, {false, 1, false}, {false, 2, false}};
    for (const row &r : rows) {
        sent.clear();
        if (r.asleep)
            sta->vap_options |= IEEE80211_VAP_OPT_SLEEPING;
        else
            sta->vap_options &= static_cast<USHORT>(~IEEE80211_VAP_OPT_SLEEPING);
        const UCHAR body[2] = {4, 0};
        switch (r.kind) {
        case 0: ieee80211_send_probereq(ap, kMgtxMe, kMgtxAp, kMgtxAp, nullptr, 0, nullptr, 0); break;
        case 1: ieee80211_send_deauth(ap, 1); break;
        case 2: ieee80211_send_auth(ap, 1, 0, nullptr, 0); break;
        default: ieee80211_send_action_body(ap, body, sizeof body); break;
        }
        ASSERT_EQ(sent.size(), 1u);
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " asleep " << r.asleep);
        EXPECT_EQ((sent[0].bytes[1] & 0x10) != 0, r.pm);
        // The buffer flag has to agree with the header bit, because code that handles the buffer
        // later may look at the flag and not at the frame.
        EXPECT_EQ((sent[0].flags & WBUF_FLAG_PWRSAV) != 0, r.pm);
    }
    sta->vap_options &= static_cast<USHORT>(~IEEE80211_VAP_OPT_SLEEPING);
}

TEST_F(MgmtBuildTest, PausedNodeHoldsFramesUnlessNoPowerSaveOrTemporary)
{
    ieee80211node_pause(ap);
    ASSERT_TRUE(wlan_node_flags(ap) & IEEE80211_NODE_TX_PAUSED);
    // Taken before a frame is queued. A held frame must not add a reference, and sending it later
    // must not drop one, so the count is compared in both places.
    const LONG refs = ap->refcount;
    // Held: nothing sent, 0, on the node's management queue without a reference.
    EXPECT_EQ(ieee80211_send_deauth(ap, 1), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ap->mgmtq.nsq_len, 1u);
    EXPECT_EQ(ap->refcount, refs);
    // The no-power-save flag sends at once.
    EXPECT_EQ(ieee80211_send_probereq(ap, kMgtxMe, kMgtxAp, kMgtxAp, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(sent.size(), 1u);
    // A temporary node is never held.
    wlan_node_flags_set(ap, IEEE80211_NODE_TEMP);
    // Reason 2 tells this frame from the held one, which has reason 1.
    EXPECT_EQ(ieee80211_send_deauth(ap, 2), 0);
    EXPECT_EQ(sent.size(), 2u);
    wlan_node_flags_clear(ap, IEEE80211_NODE_TEMP);
    // The held frame leaves with the unpause.
    ieee80211node_unpause(ap);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].bytes[0], 0xC0);
    // Reason 1 identifies the frame that was queued first. It comes out third, after the probe
    // request and the frame to the temporary node, both of which passed it.
    EXPECT_EQ(sent[2].bytes[24], 1);
    EXPECT_EQ(ap->refcount, refs);
}

TEST_F(MgmtBuildTest, FramesOfAVapNotReadyCompleteAsFailedAndTheFilterMayTakeAny)
{
    const ULONGLONG before = sta->vap_last_mgmt_tx;
    // Without this step the last send time could equal the earlier one and the check that it moved
    // would prove nothing.
    plat_clock_advance_ms(1234);
    sta->vap_state_flags &= ~IEEE80211_VAP_READY;
    mb_completion done;
    // The call still returns 0. The failure is reported through the completion callback, so a
    // caller that passes a callback must not also treat the return value as the outcome.
    EXPECT_EQ(ieee80211_send_disassoc_cb(ap, 3, mb_completion::fn, &done), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.flags & IEEE80211_TX_STATUS_FAILED);
    EXPECT_NE(sta->vap_last_mgmt_tx, before);
    EXPECT_EQ(free_buffers(), kMgtxRecords);
    sta->vap_state_flags |= IEEE80211_VAP_READY;

    static std::vector<UCHAR> seen;
    seen.clear();
    // Returning 1 tells the send path that the filter has taken the frame. The filter then owns
    // the buffer and has to complete it, otherwise it would be missing from the pool.
    wlan_vap_set_output_filter(sta, [](ieee80211vap *, wbuf *frame) {
        seen.push_back(wbuf_header(frame)[0]);
        const ieee80211_tx_status ok{0, 0};
        ieee80211_complete_wbuf(frame, &ok);
        return 1;
    });
    EXPECT_EQ(ieee80211_send_deauth(ap, 3), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(seen, (std::vector<UCHAR>{0xC0}));
    wlan_vap_set_output_filter(sta, nullptr);
    // The device's status is the builder's.
    send_status = 0x1234;
    EXPECT_EQ(ieee80211_send_deauth(ap, 3), 0x1234);
    send_status = 0;
}

TEST_F(MgmtBuildTest, AssociationRequestVariants)
{
    ieee80211_node *bss = ap;
    // Two entries for channel 6, one legacy and one HT20, so the HT rows differ from the others in
    // the kind of channel and not in its number.
    ieee80211_channel *g = find_chan(6, IEEE80211_CHAN_G);
    ieee80211_channel *ht = find_chan(6, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ);
    ASSERT_NE(ht, nullptr);
    ic->ic_feature_flags |= IEEE80211_FEAT_HT;
    ic->ic_htcap = 0x104C;
    ic->ic_tx_chainmask = ic->ic_rx_chainmask = 1;
    // An RSN element with CCMP for group and pairwise traffic and PSK key management: 20 bytes of
    // content behind the two-byte head.
    const UCHAR appRsn[] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
    struct row {
        const char *name;
        // HT elements need an HT channel and an HT peer. WMM needs the vap's flag, the peer's
        // announcement and no safe mode. Safe mode alone keeps the HT and maker elements; together
        // with settings it removes these too.
        bool htChan, htNode, wmm, wmmPeer, safe, settings, maker, rsn, appRsnIe, reassoc;
        UCHAR fc0;
        // Expected element ids in order: 0 SSID, 1 rates, 48 RSN, 50 extended rates, 45 and 51 HT
        // capabilities, 127 extended capabilities, 221 vendor elements. An application's RSN
        // element replaces the vap's own and comes last, so 48 moves from the middle to the end.
        std::vector<UCHAR> ids;
    } rows[] = {
        {"plain", false, false, false, false, false, false, false, false, false, false, 0x00, {0, 1, 50, 221}},
        {"reassociation", false, false, false, false, false, false, false, false, false, true, 0x20, {0, 1, 50, 221}},
        {"WMM", false, false, true, true, false, false, false, false, false, false, 0x00, {0, 1, 50, 221, 221}},
        {"WMM, peer that announced none", false, false, true, false, false, false, false, false, false, false, 0x00, {0, 1, 50, 221}},
        {"WMM in safe mode", false, false, true, true, true, false, false, false, false, false, 0x00, {0, 1, 50, 221}},
        {"HT", true, true, false, false, false, false, false, false, false, false, 0x00, {0, 1, 50, 45, 51, 127, 221}},
        {"HT peer on a legacy channel", false, true, false, false, false, false, false, false, false, false, 0x00, {0, 1, 50, 221}},
        {"HT with maker", true, true, false, false, false, false, true, false, false, false, 0x00, {0, 1, 50, 45, 51, 127, 221, 221}},
        {"safe mode keeps HT", true, true, true, true, true, false, true, false, false, false, 0x00, {0, 1, 50, 45, 51, 127, 221, 221}},
        {"safe mode and settings byte", true, true, true, true, true, true, true, false, false, false, 0x00, {0, 1, 50, 221}},
        {"RSN", false, false, false, false, false, false, false, true, false, false, 0x00, {0, 1, 48, 50, 221}},
        {"RSN given by an application element", false, false, false, false, false, false, false, true, true, false, 0x00, {0, 1, 50, 221, 48}},
    };
    wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(sta);
    ASSERT_NE(h, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        ieee80211_set_current_channel(ic, r.htChan ? ht : g);
        sta->vap_bsschan = ic->ic_curchan;
        // The phy mode has to follow the channel; left at the previous row's value it would make
        // the HT rows depend on their order.
        sta->vap_cur_mode = ieee80211_chan2mode(ic->ic_curchan);
        // Rows share the node, so the flags are cleared before the row's own are set; an HT flag
        // left from an earlier row would change the elements of a later one.
        wlan_node_flags_clear(bss, IEEE80211_NODE_HT | IEEE80211_NODE_QOS | IEEE80211_NODE_VENDOR_IE);
        wlan_node_flags_set(bss, (r.htNode ? IEEE80211_NODE_HT : 0) | (r.maker ? IEEE80211_NODE_VENDOR_IE : 0));
        // Before the association the peer has announced WMM in its beacons
        // but the node has no QoS yet: the request is what asks for it.
        bss->ext_caps = r.wmmPeer ? IEEE80211_NODE2_WMM : 0;
        if (r.wmm)
            sta->vap_flags |= IEEE80211_VAPF_WME;
        else
            sta->vap_flags &= ~IEEE80211_VAPF_WME;
        if (r.safe)
            sta->vap_ic_flags_ext |= 0x1000;
        else
            sta->vap_ic_flags_ext &= ~0x1000u;
        ic->ic_safe_assoc = r.settings;
        ic->ic_cap_word = r.maker ? 0x1 : 0;
        // Starting from an empty structure removes the ciphers and key management of the previous
        // row.
        sta->vap_rsn = ieee80211_rsn_info{};
        sta->vap_rsn.authmodes = r.rsn ? IEEE80211_AUTHMODE_RSN : IEEE80211_AUTHMODE_DEFAULT;
        sta->vap_rsn.ucastciphers = r.rsn ? (1u << IEEE80211_CIPHER_AES_CCM) : 0;
        sta->vap_rsn.mcastciphers = r.rsn ? (1u << IEEE80211_CIPHER_AES_CCM) : 0;
        sta->vap_rsn.keymgmt = r.rsn ? IEEE80211_KEYMGMT_PSK : 0;
        // A null pointer with length 0 removes the application element, so rows without one also
        // clean up after the row that has it.
        ASSERT_EQ(wlan_mlme_app_ie_set(h, IEEE80211_FRAME_INDEX_ASSOC_REQ, r.appRsnIe ? appRsn : nullptr,
                                       r.appRsnIe ? sizeof appRsn : 0),
                  0);
        bss->txseqs[16] = 0;
        ASSERT_EQ(ieee80211_send_assocreq(bss, r.reassoc, r.reassoc ? kMbOther : nullptr), 0);
        ASSERT_EQ(sent.size(), 1u);
        const mb_bytes &f = sent[0].bytes;
        EXPECT_EQ(mb_bytes(f.begin(), f.begin() + 24), mgtx_hdr(r.fc0, 0, kMgtxAp, kMgtxMe, kMgtxAp, 256));
        // Offset of the first element: header 24, capability 2, listen interval 2 gives 28. A
        // reassociation request puts the 6-byte address of the current access point in front,
        // which gives 34.
        const size_t ies = r.reassoc ? 34 : 28;
        if (r.reassoc) {
            EXPECT_EQ(mb_bytes(f.begin() + 28, f.begin() + 34), mb_bytes(kMbOther, kMbOther + 6));
        }
        EXPECT_EQ(mb_ids(f, ies), r.ids);
        EXPECT_EQ(mb_bytes(f.begin() + ies, f.begin() + ies + 8), mb_ssid_ie());
    }
    wlan_mlme_app_ie_delete(h);
}

// Under spectrum management the request carries the bss channel's power
// capability once, with the supported channels after it.
TEST_F(MgmtBuildTest, AssociationRequestUnderSpectrumManagementHasOnePowerCapability)
{
    ieee80211_channel *g = find_chan(6, IEEE80211_CHAN_G);
    ASSERT_NE(g, nullptr);
    ieee80211_set_current_channel(ic, g);
    sta->vap_bsschan = g;
    // The element lists the minimum before the maximum, the reverse of the order here, so 5 and 1
    // must come out as 1, 5.
    g->chan_extra[0] = 5; // maximum power
    g->chan_extra[1] = 1; // minimum power
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    sta->vap_flags |= IEEE80211_VAPF_DOTH;
    // Both request forms are built, because their elements start at different offsets.
    for (int reassoc = 0; reassoc < 2; ++reassoc) {
        SCOPED_TRACE(reassoc);
        sent.clear();
        ASSERT_EQ(ieee80211_send_assocreq(ap, reassoc, reassoc ? kMbOther : nullptr), 0);
        ASSERT_EQ(sent.size(), 1u);
        const mb_bytes &f = sent[0].bytes;
        const size_t ies = reassoc ? 34 : 28;
        const std::vector<UCHAR> ids = mb_ids(f, ies);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 33), 1);
        ASSERT_GE(ids.size(), 4u);
        EXPECT_EQ(ids[2], 33);
        EXPECT_EQ(ids[3], 36);
        // Steps over the SSID element (8 bytes) and the rates element (2 bytes plus its length
        // byte). With eight rates in an association request this is 28 + 8 + 2 + 8 = 46.
        const size_t pc = ies + 8 + 2 + f[ies + 9]; // after the SSID and rates elements
        ASSERT_LT(pc + 4, f.size());
        EXPECT_EQ(mb_bytes(f.begin() + pc, f.begin() + pc + 4), (mb_bytes{33, 2, 1, 5}));
        EXPECT_EQ(f[24] & 0x1, 0x1) << "ESS";
        // Spectrum management is bit 8 of the capability field, hence bit 0 of the second byte.
        EXPECT_EQ(f[25] & 0x1, 0x1) << "spectrum management";
    }
    sta->vap_flags &= ~IEEE80211_VAPF_DOTH;
    ic->ic_feature_flags &= ~IEEE80211_FEAT_SPECTRUM_MGMT;
}

TEST_F(MgmtBuildTest, AssociationRequestByteImageWithCapabilitiesAndWmm)
{
    // Together with the peer's short slot bit and the privacy flag these give capability 0x0431:
    // ESS 0x01, privacy 0x10, short preamble 0x20 and short slot 0x0400.
    ic->ic_flags |= IEEE80211_F_SHPREAMBLE | IEEE80211_F_SHSLOT;
    ap->capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME;
    sta->vap_ic_flags |= IEEE80211_F_PRIVACY;
    sta->vap_flags |= IEEE80211_VAPF_WME;
    ap->ext_caps = IEEE80211_NODE2_WMM;
    // One stored WMM TSPEC (TS info byte 0 = 0x0D) and one that is not.
    UCHAR *ts = ic->ic_tspec[0];
    const UCHAR tsHead[8] = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    std::memcpy(ts, tsHead, 8);
    for (int i = 8; i < 63; ++i)
        ts[i] = static_cast<UCHAR>(i);
    // A slot of zeros counts as empty and must add nothing to the request.
    std::memset(ic->ic_tspec[1], 0, 63);
    wlan_set_tspec_state(sta, 1);
    // Slot 3 of an MLME handler table sees the finished request.
    static mb_bytes seen;
    seen.clear();
    ieee80211_mlme_event_handler_table t{};
    // The lambda copies the bytes during the call, because the buffer belongs to the send path
    // once the handler returns. Its target is static since the slot takes a plain function
    // pointer.
    t.slots[3] = reinterpret_cast<PVOID>(+[](PVOID, wbuf *frame) {
        seen.assign(wbuf_header(frame), wbuf_header(frame) + wbuf_get_pktlen(frame));
    });
    ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(sta, nullptr, &t), 0);
    ap->txseqs[16] = 0;
    ASSERT_EQ(ieee80211_send_assocreq(ap, 0, nullptr), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Capability 0x0431 with the low byte first, listen interval 10, then the SSID, rates, WMM
    // information and the stored TSPEC.
    mb_bytes body = {0x31, 0x04, 10, 0, 0, 6, 'w', 'y', 'n', '-', 'a', 'p',
                     1, 8, 0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108,
                     221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0,
                     221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    for (int i = 8; i < 63; ++i)
        body.push_back(static_cast<UCHAR>(i));
    const mb_bytes wfa = {221, 5, 0x50, 0x6F, 0x9A, 0x10, 0};
    body.insert(body.end(), wfa.begin(), wfa.end());
    EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(0x00, 0, kMgtxAp, kMgtxMe, kMgtxAp, 256), body));
    EXPECT_EQ(seen, sent[0].bytes);
    EXPECT_EQ(wlan_get_tspec_state(sta), 0) << "the admitted-TSPEC state is cleared";
    // The table is local to this test, so the registration ends before it goes out of scope.
    ieee80211_vap_unregister_mlme_event_handlers(sta, nullptr, &t);
}

// The port's hooks in the frames a station sends to its access point: an
// association request resets the port's traffic-stream watch and carries the
// port's rate element behind each stored TSPEC it writes; the port's
// protection decision protects individually addressed leave frames.
TEST_F(MgmtBuildTest, PortHooksShapeAssociationRequestsAndLeaveFrames)
{
    struct hook_log {
        std::vector<ULONG> resets;
        std::vector<std::pair<ULONG, ULONG>> rates;
        int protect = 0;
    };
    // Static so that lambdas without captures can write to it, and set back to empty because the
    // object survives a repeated run.
    static hook_log log;
    log = hook_log{};
    ieee80211_tsp_handler_table hooks{};
    hooks.slots[IEEE80211_CCX_SLOT_TS_RESULT] =
        reinterpret_cast<PVOID>(+[](PVOID, ULONG admitted) { log.resets.push_back(admitted); });
    // The port writes a rate element for TSID 7 only.
    hooks.slots[IEEE80211_CCX_SLOT_TS_ELEM] =
        reinterpret_cast<PVOID>(+[](PVOID, ULONG tsid, ULONG rate, UCHAR *out, UCHAR *len) {
            log.rates.emplace_back(tsid, rate);
            *len = 0;
            // The hook writes the content and its length; the builder puts the 221 and the length
            // in front. Rate 6000000 is 12 in units of 500 kb/s. For TSID 5 the length stays 0,
            // which means no element.
            if (tsid == 7) {
                const UCHAR e[6] = {0x00, 0x40, 0x96, 8, 7, 12};
                std::memcpy(out, e, sizeof e);
                *len = sizeof e;
            }
        });
    hooks.slots[IEEE80211_CCX_SLOT_MFP] = reinterpret_cast<PVOID>(+[](PVOID) { return log.protect; });
    wlan_vap_register_ccx_hooks(sta, nullptr, &hooks);

    // Two stored TSPECs: TSID 7 at 6 Mb/s, TSID 5 at 11 Mb/s.
    const UCHAR tsHead[8] = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    // The TSID sits in bits 1 to 4 of the first TS info byte, so 7 is stored as 14 and 5 as 10.
    const UCHAR tsInfo[2] = {7 << 1, 5 << 1};
    const ULONG minPhy[2] = {6000000, 11000000};
    for (int i = 0; i < 2; ++i) {
        UCHAR *ts = ic->ic_tspec[i];
        std::memcpy(ts, tsHead, 8);
        std::memset(ts + 8, 0, 55);
        ts[8] = tsInfo[i];
        // The minimum PHY rate lies 47 bytes after the start of the TS info, at bytes 55 to 58 of
        // the element, low byte first. The hook is expected to receive it in bits per second.
        for (int b = 0; b < 4; ++b)
            ts[8 + 47 + b] = static_cast<UCHAR>(minPhy[i] >> (8 * b));
    }
    ap->ext_caps = IEEE80211_NODE2_WMM;
    // Without WMM the stored TSPECs are not written and the rate hook is not asked, yet the watch
    // is still reset.
    for (bool wmm : {true, false}) {
        SCOPED_TRACE(wmm ? "WMM" : "no WMM");
        log.resets.clear();
        log.rates.clear();
        sent.clear();
        if (wmm)
            sta->vap_flags |= IEEE80211_VAPF_WME;
        else
            sta->vap_flags &= ~IEEE80211_VAPF_WME;
        ASSERT_EQ(ieee80211_send_assocreq(ap, 0, nullptr), 0);
        ASSERT_EQ(sent.size(), 1u);
        const mb_bytes &f = sent[0].bytes;
        EXPECT_EQ(log.resets, std::vector<ULONG>{0}) << "the watch is reset before every request";
        if (!wmm) {
            EXPECT_TRUE(log.rates.empty());
            EXPECT_EQ(mb_ids(f, 28), (std::vector<UCHAR>{0, 1, 50, 221}));
            continue;
        }
        EXPECT_EQ(log.rates, (std::vector<std::pair<ULONG, ULONG>>{{7, 6000000}, {5, 11000000}}));
        // SSID, rates, extended rates, WMM information, TSPEC 7, its rate
        // element, TSPEC 5 (no element of the port), the indication element.
        EXPECT_EQ(mb_ids(f, 28), (std::vector<UCHAR>{0, 1, 50, 221, 221, 221, 221, 221}));
        // Fixed part 28, SSID 8, rates 10, extended rates 6, WMM information 9: the first TSPEC
        // starts at 61. Its 63 bytes put the port's 8-byte element at 124 and the second TSPEC at
        // 132.
        const size_t tspec7 = 28 + 8 + 10 + 6 + 9;
        ASSERT_GE(f.size(), tspec7 + 63 + 8);
        EXPECT_EQ(mb_bytes(f.begin() + tspec7, f.begin() + tspec7 + 8), mb_bytes(tsHead, tsHead + 8));
        EXPECT_EQ(f[tspec7 + 8], 7 << 1);
        EXPECT_EQ(mb_bytes(f.begin() + tspec7 + 63, f.begin() + tspec7 + 63 + 8),
                  (mb_bytes{221, 6, 0x00, 0x40, 0x96, 8, 7, 12}));
        EXPECT_EQ(f[tspec7 + 63 + 8 + 8], 5 << 1) << "TSPEC 5 follows the rate element";
    }
    // The TSPEC slots belong to the radio and would otherwise ride on later association requests.
    std::memset(ic->ic_tspec, 0, sizeof ic->ic_tspec);

    // Leave frames: the port's protection protects what is addressed to one.
    ieee80211_node *bc = node(sta, kMgtxBcast, kMgtxAp);
    ASSERT_NE(bc, nullptr);
    // With no RSN capability bits set, protection can come from the port's hook alone, so the rows
    // show its effect by itself.
    sta->vap_rsn.caps = 0;
    struct row {
        const char *name;
        int protect;
        bool group, disassoc;
        UCHAR fc1;
    } rows[] = {
        {"deauth, port protects", 1, false, false, 0x40},
        {"disassoc, port protects", 1, false, true, 0x40},
        {"group deauth, port protects", 1, true, false, 0x00},
        {"deauth, port does not", 0, false, false, 0x00},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        log.protect = r.protect;
        ieee80211_node *n = r.group ? bc : ap;
        ASSERT_EQ(r.disassoc ? ieee80211_send_disassoc(n, 3) : ieee80211_send_deauth(n, 3), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes[1], r.fc1);
        EXPECT_EQ(sent[0].bytes.size(), 26u) << "no management MIC element";
    }
    wlan_vap_register_ccx_hooks(sta, nullptr, nullptr);
}

TEST_F(MgmtBuildTest, AssociationResponseAcceptedAndRefused)
{
    ieee80211vap *apv = ready_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(apv, nullptr);
    ASSERT_EQ(ieee80211_create_bss(apv, kMbSsid, sizeof kMbSsid), 0);
    // Different from the peer's rates below, so the body shows whose rates were used: an accepted
    // response lists the peer's ten, split eight and two, a refused one lists the four of the BSS.
    set_rates(&apv->vap_bss->rates, {0x82, 0x84, 0x8B, 0x96});
    ieee80211_node *peer = node(apv, kMgtxSta, apv->vap_myaddr);
    set_rates(&peer->rates, {0x82, 0x84, 12, 18, 24, 36, 48, 72, 96, 108});
    peer->associd = 0xC001;
    struct row {
        USHORT status;
        int reassoc;
        UCHAR fc0;
        mb_bytes body;
    } rows[] = {
        {0, 0, 0x10, {0x01, 0x00, 0, 0, 0x01, 0xC0, 1, 8, 0x82, 0x84, 12, 18, 24, 36, 48, 72, 50, 2, 96, 108}},
        {0, 1, 0x30, {0x01, 0x00, 0, 0, 0x01, 0xC0, 1, 8, 0x82, 0x84, 12, 18, 24, 36, 48, 72, 50, 2, 96, 108}},
        {17, 0, 0x10, {0x01, 0x00, 17, 0, 0, 0, 1, 4, 0x82, 0x84, 0x8B, 0x96}},
    };
    for (const row &r : rows) {
        sent.clear();
        peer->txseqs[16] = 0;
        ASSERT_EQ(ieee80211_send_assocresp(peer, r.reassoc, r.status), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(r.fc0, 0, kMgtxSta, kMgtxMe, apv->vap_myaddr, 256), r.body))
            << "status " << r.status;
    }
    // Checked before the sends below, which are accepted as well and would raise the first
    // counter.
    EXPECT_EQ(peer->assocresp_ok, 2u);
    EXPECT_EQ(peer->assocresp_refused, 1u);
    // WMM parameters for a QoS peer; the maker element only with a value.
    apv->vap_flags |= IEEE80211_VAPF_WME;
    wlan_node_flags_set(peer, IEEE80211_NODE_QOS | IEEE80211_NODE_VENDOR_IE);
    ic->ic_cap_word = 0x8;
    sent.clear();
    ASSERT_EQ(ieee80211_send_assocresp(peer, 0, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Elements start at 30: header 24, then capability, status and association id at two bytes
    // each. The value 0x8 yields no maker element, so the single 221 is the WMM one.
    EXPECT_EQ(mb_ids(sent[0].bytes, 30), (std::vector<UCHAR>{1, 50, 221}));
    ic->ic_cap_word = 0x4;
    sent.clear();
    ASSERT_EQ(ieee80211_send_assocresp(peer, 0, 0), 0);
    EXPECT_EQ(mb_ids(sent[0].bytes, 30), (std::vector<UCHAR>{1, 50, 221, 221}));
    const mb_bytes &f = sent[0].bytes;
    // The maker element closes the frame, and its last four bytes are the value 0x4 with the low
    // byte first.
    EXPECT_EQ(mb_bytes(f.end() - 12, f.end()), (mb_bytes{221, 10, 0x02, 0x5A, 0x11, 4, 1, 0, 0x04, 0, 0, 0}));
}

// The device's vendor-HT setting (parameter byte 60 at attach) decides the
// second form of the HT elements in every response: the pre-standard 51 and
// 52 without it, the vendor forms behind the WMM element with it.
TEST_F(MgmtBuildTest, ResponsesCarryTheHtFormsOfTheVendorHtSetting)
{
    ieee80211vap *apv = ready_vap(IEEE80211_M_HOSTAP, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ);
    ASSERT_NE(apv, nullptr);
    ic->ic_feature_flags |= IEEE80211_FEAT_HT;
    ic->ic_tx_chainmask = ic->ic_rx_chainmask = 1;
    ic->ic_flags |= IEEE80211_F_NO_INTOLERANT; // no OBSS element
    ASSERT_EQ(ieee80211_create_bss(apv, kMbSsid, sizeof kMbSsid), 0);
    apv->vap_flags |= IEEE80211_VAPF_WME;
    ieee80211_node *peer = node(apv, kMgtxSta, apv->vap_myaddr);
    // The association response looks at the peer's HT flag, the probe response is built from the
    // BSS node; both nodes need it for the HT elements to appear in both frames.
    wlan_node_flags_set(peer, IEEE80211_NODE_HT | IEEE80211_NODE_QOS);
    wlan_node_flags_set(apv->vap_bss, IEEE80211_NODE_HT);
    const struct {
        bool vendorHt;
        std::vector<UCHAR> assoc, probe;
    } rows[] = {
        {false, {1, 50, 45, 51, 61, 52, 221}, {0, 1, 3, 42, 50, 45, 51, 61, 52, 221, 221}},
        {true, {1, 50, 45, 61, 221, 221, 221}, {0, 1, 3, 42, 50, 45, 61, 221, 221, 221, 221}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.vendorHt ? "vendor HT" : "pre-standard HT");
        // Both branches write the bit, so the outcome does not depend on what the fixture set at
        // attach.
        if (r.vendorHt)
            ic->ic_flags_ext |= IEEE80211_FEXT_VENDOR_HT;
        else
            ic->ic_flags_ext &= ~IEEE80211_FEXT_VENDOR_HT;
        sent.clear();
        ASSERT_EQ(ieee80211_send_assocresp(peer, 0, 0), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(mb_ids(sent[0].bytes, 30), r.assoc);
        sent.clear();
        ASSERT_EQ(ieee80211_send_proberesp(apv->vap_bss, kMgtxSta, nullptr, 0), 0);
        ASSERT_EQ(sent.size(), 1u);
        // Elements start at 36: header 24, timestamp 8, beacon interval 2 and capability 2.
        EXPECT_EQ(mb_ids(sent[0].bytes, 36), r.probe);
    }
}

TEST_F(MgmtBuildTest, ProbeResponseByteImage)
{
    ieee80211vap *apv = ready_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(apv, nullptr);
    ASSERT_EQ(ieee80211_create_bss(apv, kMbSsid, sizeof kMbSsid), 0);
    ieee80211_node *bss = apv->vap_bss;
    // Ten rates, so eight go to element 1 and the last two, 48 and 72, to element 50.
    set_rates(&bss->rates, {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72});
    bss->intval = 100;
    apv->vap_ic_flags |= IEEE80211_F_PRIVACY;
    // No protection, no Barker preamble and no station without ERP: this makes the content of the
    // ERP element (id 42) zero.
    ic->ic_flags &= ~(IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER);
    ic->ic_nonerp_sta = 0;
    const UCHAR opt[] = {221, 1, 0x0F};
    const UCHAR extra[] = {221, 1, 0xE0};
    ASSERT_EQ(wlan_mlme_set_optie(apv, IEEE80211_FRAME_INDEX_PROBE_RESP, opt, sizeof opt), 0);
    bss->txseqs[16] = 0;
    ASSERT_EQ(ieee80211_send_proberesp(bss, kMgtxSta, extra, sizeof extra), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Eight zero bytes of timestamp, interval 100, capability 0x0011 (ESS and privacy). Element 3
    // names channel 6. The stored optional element comes before the caller's bytes here, while a
    // probe request has the caller's bytes first.
    const mb_bytes body = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x11, 0x00,
                           0, 6, 'w', 'y', 'n', '-', 'a', 'p', 1, 8, 0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36,
                           3, 1, 6, 42, 1, 0, 50, 2, 48, 72,
                           221, 9, 0x02, 0x5A, 0x11, 1, 1, 0, 0, 0xFF, 0x7F,
                           221, 1, 0x0F, 221, 1, 0xE0};
    EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(0x50, 0, kMgtxSta, kMgtxMe, bss->bssid, 256), body));

    EXPECT_EQ(sent[0].bytes[1] & 0x10, 0);
}

TEST_F(MgmtBuildTest, CallerBuiltFramesAreBoundedAndNeedAReadyVap)
{
    ieee80211_node *bss = sta->vap_bss;
    // The calls below that pass no BSSID expect this address in its place as address 3.
    std::memcpy(bss->bssid, kMgtxAp, 6);
    // For this call the bound is strict: 24 + 2476 = 2500 is refused and 2499 goes out. The
    // builders tested under StoredAndCallerElementsNeverOverrunTheFrame accept exactly 2500.
    std::vector<UCHAR> body(2476, 0x5C);
    // 2475 bytes make a 2499-byte frame; 2476 would make 2500.
    EXPECT_EQ(ieee80211_send_mgmt_frame(sta, kMgtxAp, kMgtxMe, nullptr, body.data(), 2476, nullptr, nullptr),
              static_cast<int>(0xC000009A));
    EXPECT_TRUE(sent.empty());
    mb_completion done;
    EXPECT_EQ(ieee80211_send_mgmt_frame(sta, kMgtxAp, kMgtxMe, nullptr, body.data(), 2475, mb_completion::fn, &done), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 2499u);
    EXPECT_EQ(sent[0].bytes[0], 0xD0);
    EXPECT_EQ(mb_bytes(sent[0].bytes.begin() + 16, sent[0].bytes.begin() + 22), mb_bytes(ap->bssid, ap->bssid + 6));
    EXPECT_EQ(sent[0].bytes.back(), 0x5C);
    EXPECT_EQ(done.calls, 1);

    // A vap that is not ready is refused and stays not ready.
    sta->vap_state_flags &= ~IEEE80211_VAP_READY;
    EXPECT_EQ(ieee80211_send_mgmt_frame(sta, kMgtxAp, kMgtxMe, kMgtxAp, body.data(), 4, nullptr, nullptr),
              static_cast<int>(0xC000000D));
    EXPECT_FALSE(ieee80211_vap_is_ready(sta)) << "the vap was marked ready outside its state machine";
    // Ready and deleted at once: the deleted flag wins and the frame is refused.
    sta->vap_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_DELETED;
    EXPECT_EQ(ieee80211_send_mgmt_frame(sta, kMgtxAp, kMgtxMe, kMgtxAp, body.data(), 4, nullptr, nullptr),
              static_cast<int>(0xC000000D));
    sta->vap_state_flags &= ~IEEE80211_VAP_DELETED;
    EXPECT_EQ(sent.size(), 1u);

    // A paused vap holds the frame on the node's queue.
    sta->vap_pause_flags |= IEEE80211_VAP_PAUSED;
    EXPECT_EQ(ieee80211_send_mgmt_frame(sta, kMgtxAp, kMgtxMe, kMgtxAp, body.data(), 4, nullptr, nullptr), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(bss->mgmtq.nsq_len, 1u);
    // Cleared by hand, so the held frame stays on the queue and does not disturb the counts of
    // sent frames below.
    sta->vap_pause_flags &= static_cast<UCHAR>(~IEEE80211_VAP_PAUSED);

    // The channel: 0 means the current one, another one is refused.
    struct row {
        ULONG freq;
        int rc;
        size_t sentAfter;
    } rows[] = {{2412, static_cast<int>(0xC000000D), 1}, {0, 0, 2}, {2437, 0, 3}};
    for (const row &r : rows)
        EXPECT_EQ(wlan_send_mgmt_frame(sta, r.freq, nullptr, nullptr, kMgtxAp, kMgtxMe, kMgtxAp, body.data(), 4), r.rc)
            << r.freq;
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2437) << "the channel never changes";
}

TEST_F(MgmtBuildTest, StoredAndCallerElementsNeverOverrunTheFrame)
{
    ieee80211vap *apv = ready_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(apv, nullptr);
    ASSERT_EQ(ieee80211_create_bss(apv, kMbSsid, sizeof kMbSsid), 0);
    ieee80211_node *peer = node(apv, kMgtxSta, apv->vap_myaddr);
    // The length parameters are 16 bits wide, so 65535 is the largest size a caller can express.
    std::vector<UCHAR> big(65535, 0x42);
    ieee80211_node *bss = sta->vap_bss;
    struct row {
        const char *name;
        ieee80211vap *vap;
        ULONG index;
        std::function<int()> send;
        // The association response reports an oversized frame with its own status, unlike the
        // other builders here.
        int refused;
        bool app; // application elements ride on this frame too
    };
    const int toobig = IEEE80211_MGMT_E_TOOBIG;
    std::vector<row> rows = {
        {"authentication", sta, IEEE80211_FRAME_INDEX_AUTH, [&] { return ieee80211_send_auth(ap, 1, 0, nullptr, 0); }, toobig, false},
        {"probe request", sta, IEEE80211_FRAME_INDEX_PROBE_REQ,
         [&] { return ieee80211_send_probereq(bss, kMgtxMe, kMgtxBcast, kMgtxBcast, nullptr, 0, nullptr, 0); }, toobig,
         true},
        {"association request", sta, IEEE80211_FRAME_INDEX_ASSOC_REQ, [&] { return ieee80211_send_assocreq(ap, 0, nullptr); },
         toobig, true},
        {"association response", apv, IEEE80211_FRAME_INDEX_ASSOC_RESP,
         [&] { return ieee80211_send_assocresp(peer, 0, 0); }, static_cast<int>(0x3FFFFF66), true},
        {"probe response", apv, IEEE80211_FRAME_INDEX_PROBE_RESP,
         [&] { return ieee80211_send_proberesp(apv->vap_bss, kMgtxSta, nullptr, 0); }, toobig, true},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        // Measure the frame without stored elements, then fill to exactly 2500.
        sent.clear();
        ASSERT_EQ(r.send(), 0);
        ASSERT_EQ(sent.size(), 1u);
        const size_t bare = sent[0].bytes.size();
        ASSERT_LT(bare, 2500u);
        // Exactly the room left up to the limit. A bare frame of 100 bytes, for instance, leaves
        // 2400, split into 1200 for the optional and 1200 for the application element.
        const USHORT fill = static_cast<USHORT>(2500 - bare);
        // An optional element and an application element share the room
        // (the optional element alone where no application element rides).
        wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(r.vap);
        const USHORT opt = r.app ? static_cast<USHORT>(fill / 2) : fill;
        // Places n more bytes on top of the opt bytes already stored: as an application element
        // where the frame takes one, otherwise by storing the optional element again with length
        // opt + n.
        auto set_rest = [&](USHORT n) {
            if (r.app)
                ASSERT_EQ(wlan_mlme_app_ie_set(h, r.index, big.data(), n), 0);
            else
                ASSERT_EQ(wlan_mlme_set_optie(r.vap, r.index, big.data(), static_cast<USHORT>(opt + n)), 0);
        };
        ASSERT_EQ(wlan_mlme_set_optie(r.vap, r.index, big.data(), opt), 0);
        set_rest(static_cast<USHORT>(fill - opt));
        sent.clear();
        EXPECT_EQ(r.send(), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes.size(), 2500u);
        // One byte more, and the largest element the OS can hand over: refused, nothing sent.
        for (USHORT rest : {static_cast<USHORT>(fill - opt + 1), static_cast<USHORT>(65535 - opt)}) {
            set_rest(rest);
            sent.clear();
            EXPECT_EQ(r.send(), r.refused) << rest;
            EXPECT_TRUE(sent.empty());
            // A refused frame must give its buffer back, or repeated refusals would empty the
            // pool.
            EXPECT_EQ(free_buffers(), kMgtxRecords);
        }
        wlan_mlme_app_ie_delete(h);
        // Null with length 0 removes the optional element, so the checks after the loop measure
        // the caller's bytes alone.
        ASSERT_EQ(wlan_mlme_set_optie(r.vap, r.index, nullptr, 0), 0);
    }
    // Caller bytes of a probe request and a probe response count too.
    sent.clear();
    EXPECT_EQ(ieee80211_send_probereq(bss, kMgtxMe, kMgtxBcast, kMgtxBcast, nullptr, 0, big.data(), big.size()), toobig);
    EXPECT_EQ(ieee80211_send_proberesp(apv->vap_bss, kMgtxSta, big.data(), big.size()), toobig);
    EXPECT_TRUE(sent.empty());
    // A probe-request element too large for the frame.
    ASSERT_EQ(wlan_mlme_set_probereq_ie(sta, 0, big.data(), 2500), 0);
    // The 2500-byte element would fill the frame by itself, so with the 24-byte header in front it
    // cannot fit.
    EXPECT_EQ(ieee80211_send_probereq(bss, kMgtxMe, kMgtxBcast, kMgtxBcast, nullptr, 0, nullptr, 0), toobig);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(free_buffers(), kMgtxRecords);
}

} // namespace

namespace {
using namespace mgmt_build_test;

TEST_F(MgmtBuildTest, ActionFramesToTheNodeOrToAll)
{
    const UCHAR body[3] = {3, 1, 0x55};
    ap->txseqs[16] = 0;
    ASSERT_EQ(ieee80211_send_action_body(ap, body, sizeof body), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, mgtx_cat(mgtx_hdr(0xD0, 0, kMgtxAp, kMgtxMe, kMgtxAp, 256), {3, 1, 0x55}));
    EXPECT_EQ(sent[0].node, ap) << "the frame carries its node";
    // The broadcast flag: all stations, and always an action frame.
    UCHAR *frm = nullptr;
    // Asked for an authentication frame with the broadcast flag, the builder writes 0xD0 and the
    // broadcast address. The sequence number is 257, because the send above used 256.
    wbuf *f = ieee80211_getmgtframe(ap, IEEE80211_FC0_AUTH, &frm, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frm, wbuf_header(f) + 24);
    EXPECT_EQ(mb_bytes(wbuf_header(f), wbuf_header(f) + 24), mgtx_hdr(0xD0, 0, kMgtxBcast, kMgtxMe, kMgtxAp, 257));
    // The frame was built but not sent, so the test completes it as failed to return the buffer to
    // the pool.
    const ieee80211_tx_status st{IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(f, &st);
    // A body too long for the frame never reaches the device.
    std::vector<UCHAR> big(2477, 0);
    EXPECT_EQ(ieee80211_send_action_body(ap, big.data(), big.size()), IEEE80211_MGMT_E_TOOBIG);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(free_buffers(), kMgtxRecords);
}

TEST_F(MgmtBuildTest, HtPermissionByPhyModeCipherAndAdHoc)
{
    struct row {
        ULONG opmode, mode;
        UCHAR privacy;
        ULONG ciphers;
        // wepTkipHt lifts the ban on HT with WEP or TKIP, htEnable allows HT in ad hoc mode.
        // Ciphers count only with privacy on, and TKIP next to CCMP is allowed, as HT traffic can
        // use CCMP.
        bool wepTkipHt, htEnable;
        int allowed;
    } rows[] = {
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 0, 0, false, false, 1},
        {IEEE80211_M_STA, IEEE80211_MODE_11G, 0, 0, false, false, 0},
        {IEEE80211_M_STA, IEEE80211_MODE_11A, 0, 0, false, false, 0},
        {IEEE80211_M_STA, IEEE80211_MODE_TURBO_G, 0, 0, false, false, 0},
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 1, 1u << IEEE80211_CIPHER_WEP, false, false, 0},
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 1, 1u << IEEE80211_CIPHER_TKIP, false, false, 0},
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 1, (1u << IEEE80211_CIPHER_TKIP) | (1u << IEEE80211_CIPHER_AES_CCM), false, false, 1},
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 1, 1u << IEEE80211_CIPHER_WEP, true, false, 1},
        {IEEE80211_M_STA, IEEE80211_MODE_11NG_HT20, 0, 1u << IEEE80211_CIPHER_WEP, false, false, 1},
        {IEEE80211_M_IBSS, IEEE80211_MODE_11NG_HT20, 0, 0, false, false, 0},
        {IEEE80211_M_IBSS, IEEE80211_MODE_11NG_HT20, 0, 0, false, true, 1},
    };
    for (const row &r : rows) {
        sta->vap_opmode = r.opmode;
        sta->vap_cur_mode = r.mode;
        if (r.privacy)
            sta->vap_ic_flags |= IEEE80211_F_PRIVACY;
        else
            sta->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        sta->vap_rsn.ucastciphers = r.ciphers;
        // Replaces the whole feature word, so a bit from an earlier row cannot make a later one
        // pass.
        ic->ic_feature_flags = (r.wepTkipHt ? IEEE80211_FEAT_WEPTKIP_HT : 0) | (r.htEnable ? IEEE80211_FEAT_HT : 0);
        EXPECT_EQ(ieee80211_vap_ht_allowed(sta), r.allowed)
            << "mode " << r.opmode << "/" << r.mode << " ciphers " << r.ciphers;
    }
    sta->vap_opmode = IEEE80211_M_STA;
    EXPECT_EQ(ieee80211_vap_ht_allowed(nullptr), 0);
}

TEST_F(MgmtBuildTest, RsnSelectionTakesOverOnlyAnOpenVapAndStaysInsideTheList)
{
    const mb_bytes rsn = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
    struct row {
        const char *name;
        mb_bytes list;
        ULONG ucast;
        // 0 means a usable RSN element was found, also when the vap already had a real cipher and
        // kept it; 1 means none was found. takenOver tells the two cases with result 0 apart.
        int result;
        bool takenOver;
    } rows[] = {
        {"RSN on an open vap", mgtx_cat({221, 1, 0}, rsn), 0, 0, true},
        {"RSN on a vap of the none cipher", rsn, 1u << IEEE80211_CIPHER_NONE, 0, true},
        {"RSN on a CCMP vap", rsn, 1u << IEEE80211_CIPHER_AES_CCM, 0, false},
        {"no security element", {221, 3, 1, 2, 3, 0, 0}, 0, 1, false},
        {"RSN cut short by the list", mb_bytes(rsn.begin(), rsn.end() - 4), 0, 1, false},
        {"one byte", {48}, 0, 1, false},
    };
    for (const row &r : rows) {
        sta->vap_rsn = ieee80211_rsn_info{};
        sta->vap_rsn.ucastciphers = r.ucast;
        // An exact-size copy: any read past the list shows.
        std::vector<UCHAR> heap(r.list);
        EXPECT_EQ(ieee80211_select_rsn_ie(sta, heap.data(), static_cast<ULONG>(heap.size())), r.result) << r.name;
        // For a row that takes over, this demands CCMP alone, as the element names it. For the
        // other rows both sides are false, so the check below makes sure that the vap's ciphers
        // are unchanged.
        EXPECT_EQ(sta->vap_rsn.ucastciphers == (1u << IEEE80211_CIPHER_AES_CCM) && r.takenOver, r.takenOver)
            << r.name;
        if (!r.takenOver) {
            EXPECT_EQ(sta->vap_rsn.ucastciphers, r.ucast) << r.name;
        }
    }
}

} // namespace
