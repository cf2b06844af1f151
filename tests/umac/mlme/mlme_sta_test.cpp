// Station join, authentication (open and shared key), association
// responses and their elements, link speed, and what the access point
// sends the station unasked.
#include <gtest/gtest.h>
#include <string>
#include "tests/umac/mlme/mlme_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap_sm.h"

namespace {

// Starts station requests through the MLME entry points, plays the access point's answers straight
// into the receive handlers, and compares what comes out. Frames the station sends collect in
// sent, the completion and indication reports in calls, and link speed reports in speeds. A
// request is expected to end in one completion report, whether by an answer, a refusal or the
// timer, so several tests let time pass afterwards and count again. The tests work on the shared
// device object ic; those that loop over cases clear the reports and remove the vap after each
// case, so that one case cannot satisfy the checks of the next.
class MlmeStaTest : public MlmeTest {
protected:
    // Authentication frame fields of a frame sent.
    static USHORT mlme_sta_le16(const std::vector<UCHAR> &f, size_t off)
    {
        // The low byte comes first: bytes 03 00 read as 3. The shift binds tighter than the or.
        // There is no bounds check, so the caller must know that the frame reaches off + 1. After
        // the 24 byte management header the algorithm is at offset 24, the sequence number at 26
        // and the status at 28.
        return static_cast<USHORT>(f[off] | f[off + 1] << 8);
    }
    // Replaces the allowed modes rather than adding to them: the mask is cleared first, then bit m
    // is set for each mode m in the list.
    void allow_auth(ieee80211vap *vap, std::initializer_list<ULONG> modes)
    {
        vap->vap_rsn.authmodes = 0;
        for (ULONG m : modes)
            vap->vap_rsn.authmodes |= 1u << m;
    }
};

// Given to the requests and to pass() in the same unit: kStaTimeout + 1 runs a pending request
// out, and twice the value shows that no timer is left.
constexpr ULONG kStaTimeout = 300;

TEST_F(MlmeStaTest, JoinWaitsForTheChannelThenForTheFirstBeacon)
{
    ieee80211vap *vap = mlme_vap();
    ieee80211_scan_entry se = ap_entry();
    // A return of 0 means that the join was accepted, not that it is done; the outcome arrives
    // later as a report.
    ASSERT_EQ(wlan_mlme_join_infra(vap, &se, kStaTimeout), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent.empty()) << "nothing is sent before the channel is granted";
    ieee80211_mlme_sta_join_bcn(vap->vap_bss);
    EXPECT_TRUE(calls.empty()) << "a beacon before the join step completes nothing";

    // The second argument is the outcome of the channel request: 0 lets the join go on, 1 (used in
    // the next test) ends it with failure.
    ieee80211_mlme_sta_join(vap, 0);
    EXPECT_EQ(__atomic_load_n(&vap->vap_state, __ATOMIC_ACQUIRE), IEEE80211_S_JOIN);
    ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0x40}) << "a directed probe request";
    // Address 1, the receiver, starts at byte 4 of the header, after frame control and duration.
    EXPECT_EQ(std::memcmp(sent[0].data() + 4, kAp, 6), 0);
    ieee80211_mlme_sta_join_bcn(vap->vap_bss);
    // The second beacon must find the join already complete; otherwise slots() would hold two
    // reports.
    ieee80211_mlme_sta_join_bcn(vap->vap_bss);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_JOIN_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
    pass(kStaTimeout * 2);
    EXPECT_EQ(calls.size(), 1u) << "the timer was stopped";
}

TEST_F(MlmeStaTest, AJoinWhoseChannelIsRefusedEndsWithFailure)
{
    // Refused at once by the resource manager, and refused later.
    ieee80211vap *vap = mlme_vap();
    ieee80211_scan_entry se = ap_entry();
    ieee80211_resmgr *rm = ic->ic_resmgr;
    // Without a resource manager the request for the channel fails inside the call itself. The
    // pointer goes back straight after, because the second half of the test needs it.
    ic->ic_resmgr = nullptr;
    EXPECT_NE(wlan_mlme_join_infra(vap, &se, kStaTimeout), 0);
    ic->ic_resmgr = rm;
    // A refusal at once is told twice: by the nonzero return and by a completion report with
    // status 1.
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_JOIN_COMPLETE});
    EXPECT_EQ(calls[0].status, 1);
    // The failed join must not stay marked as running, since the same vap starts another one
    // below.
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);

    calls.clear();
    ASSERT_EQ(wlan_mlme_join_infra(vap, &se, kStaTimeout), 0);
    // Here the join had been accepted, so the report is the one sign of the failure.
    ieee80211_mlme_sta_join(vap, 1);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_JOIN_COMPLETE});
    EXPECT_EQ(calls[0].status, 1);
    EXPECT_TRUE(sent.empty());
}

TEST_F(MlmeStaTest, OpenAuthenticationEndsWithThePeersStatus)
{
    ieee80211vap *vap = joined_sta();
    allow_auth(vap, {IEEE80211_AUTH_OPEN});
    ASSERT_EQ(wlan_mlme_auth_request(vap, kStaTimeout), 0);
    ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xB0});
    EXPECT_EQ(mlme_sta_le16(sent[0], 24), 0) << "open system";
    EXPECT_EQ(mlme_sta_le16(sent[0], 26), 1) << "sequence 1";
    // Algorithm 0, sequence 2, status 13. The status is nonzero so that the check below can tell
    // the peer's value, passed on unchanged, from a plain success or a general failure of 1.
    ieee80211_mlme_recv_auth(vap->vap_bss, 0, 2, 13, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE});
    EXPECT_EQ(calls[0].status, 13);
    // Open system is over after two frames, so the answer must not draw another one from the
    // station.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(MlmeStaTest, SharedKeyExchangeAnswersTheChallenge)
{
    ieee80211vap *vap = joined_sta();
    // With both modes allowed the request goes out as shared key, which the algorithm field below
    // shows.
    allow_auth(vap, {IEEE80211_AUTH_OPEN, IEEE80211_AUTH_SHARED});
    ieee80211_node *bss = vap->vap_bss;
    // Cleared first, so that the shared key bit found after sequence 2 must have been written by
    // the exchange.
    bss->auth_mode = 0;
    ASSERT_EQ(wlan_mlme_auth_request(vap, kStaTimeout), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(mlme_sta_le16(sent[0], 24), 1) << "shared key";

    UCHAR challenge[128];
    // The multiplier is odd, so the 128 bytes are all different even though the product wraps at
    // 256 (i = 37 gives 259, stored as 3). A shifted or partly copied challenge therefore fails
    // the comparison.
    for (size_t i = 0; i < sizeof challenge; ++i)
        challenge[i] = static_cast<UCHAR>(i * 7);
    // Sequence 2 with status 0 carries the challenge. It moves the exchange on without completing
    // it: the mode is noted in the node and sequence 3 goes out, but nothing is reported yet.
    ieee80211_mlme_recv_auth(bss, 1, 2, 0, challenge, sizeof challenge, nullptr, 0, nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(bss->auth_mode, 1u << IEEE80211_AUTH_SHARED);
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<UCHAR> &f3 = sent[1];
    EXPECT_EQ(f3[0], 0xB0);
    // Bit 0x40 of the second frame control byte marks the frame as protected. The body is still in
    // clear where the test captures it, so its fields can be compared below.
    EXPECT_TRUE(f3[1] & 0x40) << "sequence 3 goes protected";
    EXPECT_EQ(mlme_sta_le16(f3, 26), 3);
    ASSERT_GE(f3.size(), 30u + sizeof challenge);
    // The challenge element follows the three 2 byte fields: 24 + 6 = 30. Its id 16 is at 30, its
    // length 128 at 31 and the text starts at 32.
    EXPECT_EQ(f3[30], 16);
    EXPECT_EQ(f3[31], sizeof challenge);
    EXPECT_EQ(std::memcmp(f3.data() + 32, challenge, sizeof challenge), 0);

    ieee80211_mlme_recv_auth(bss, 1, 2, 0, challenge, sizeof challenge, nullptr, 0, nullptr);
    EXPECT_EQ(sent.size(), 2u) << "a repeated sequence 2 is out of sequence now";
    // Sequence 4 is what the station waits for after its sequence 3, and its status becomes the
    // result of the whole request.
    ieee80211_mlme_recv_auth(bss, 1, 4, 0, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
}

TEST_F(MlmeStaTest, OutOfSequenceOrForeignAuthFramesChangeNothing)
{
    ieee80211vap *vap = joined_sta();
    allow_auth(vap, {IEEE80211_AUTH_SHARED});
    ieee80211_node *bss = vap->vap_bss;
    // Set to the mode that is not in use, so that any handling of the frames below as a real
    // sequence 2 would show as a change to shared key.
    bss->auth_mode = 1u << IEEE80211_AUTH_OPEN;
    ASSERT_EQ(wlan_mlme_auth_request(vap, kStaTimeout), 0);

    // Sequence 4 while 2 is expected.
    ieee80211_mlme_recv_auth(bss, 1, 4, 0, nullptr, 0, nullptr, 0, nullptr);
    // Sequence 2 from another address, and from the access point's address
    // with another last byte.
    UCHAR nearAp[6];
    std::memcpy(nearAp, bss->macaddr, 6);
    // One flipped bit in the last byte gives an address that a comparison of fewer than six bytes
    // would take for the access point.
    nearAp[5] ^= 0x01;
    const UCHAR other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The cast gives both list entries the type const UCHAR *; without it the element type of the
    // braced list could not be deduced.
    for (const UCHAR *from : {other, static_cast<const UCHAR *>(nearAp)}) {
        ieee80211_node *stranger = ieee80211_alloc_node(&ic->ic_sta, vap, from);
        ASSERT_NE(stranger, nullptr);
        UCHAR challenge[16] = {1, 2, 3};
        // Algorithm, sequence, status and challenge are what the station waits for, so the
        // sender's address is the one thing wrong with this frame.
        ieee80211_mlme_recv_auth(stranger, 1, 2, 0, challenge, sizeof challenge, nullptr, 0, nullptr);
        ieee80211_sta_leave(stranger);
        ieee80211_free_node(stranger);
    }

    EXPECT_EQ(bss->auth_mode, 1u << IEEE80211_AUTH_OPEN);
    EXPECT_EQ(sent.size(), 1u) << "no sequence 3";
    EXPECT_TRUE(calls.empty());
    // The request is still pending: the frames neither completed nor cancelled it.
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 1);
}

// Association responses: status, id and elements to the slot report.
const UCHAR kStaRates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};

// Builds one supported rates element: id 1, length n, then n rates cycling through 02 04 06 08.
// For n = 5 the bytes are 01 05 02 04 06 08 02. The length field is a single byte, so n must stay
// below 256.
std::vector<UCHAR> mlme_sta_rates_of(size_t n)
{
    std::vector<UCHAR> e{1, static_cast<UCHAR>(n)};
    for (size_t i = 0; i < n; ++i)
        e.push_back(static_cast<UCHAR>(0x02 + 2 * (i % 4)));
    return e;
}

TEST_F(MlmeStaTest, AssociationResponsesToTheirReport)
{
    const std::vector<UCHAR> rates(kStaRates, kStaRates + sizeof kStaRates);
    // Element 56 with length 5 holds one type byte and a 4 byte value, low byte first: E8 03 00 00
    // is 0x3E8 = 1000. The next two differ from it in one respect each: type 2 instead of 3, and a
    // length of 3 that leaves just two value bytes.
    const std::vector<UCHAR> tie3{1, 4, 0x82, 0x84, 0x8B, 0x96, 56, 5, 3, 0xE8, 0x03, 0, 0};
    const std::vector<UCHAR> tie2{1, 4, 0x82, 0x84, 0x8B, 0x96, 56, 5, 2, 0xE8, 0x03, 0, 0};
    const std::vector<UCHAR> tieShort{1, 4, 0x82, 0x84, 0x8B, 0x96, 56, 3, 3, 0xE8, 0x03};
    struct assoc_case {
        const char *name;
        USHORT status;
        USHORT aid;
        std::vector<UCHAR> ies;
        // The status in the report. It differs from the received one where the station itself
        // rejects a response that claims success; it is 1 then.
        int reported;
        // The id without its two top bits, 0xC001 becoming 1. It is reported even when the id is
        // what gets the response rejected, as with 2008.
        USHORT reportedAid;
        // Compared in the rows with status 30; for the others the loop expects the preset value
        // instead.
        ULONG comeback;
        bool run;
    };
    // The rows stand in pairs around the limits: id 2007 is accepted and 2008 is not, 36 rates are
    // accepted and 37 are not. Id 0 and a response without rates are rejected too, although their
    // status says success.
    const assoc_case cases[] = {
        {"TopBitsCleared", 0, 0xC001, rates, 0, 1, 0, true},
        {"Aid2007", 0, 0xC000 | 2007, rates, 0, 2007, 0, true},
        {"Aid2008", 0, 0xC000 | 2008, rates, 1, 2008, 0, false},
        {"Aid0", 0, 0xC000, rates, 1, 0, 0, false},
        {"Refused", 13, 0, rates, 13, 0, 0, false},
        {"RatesOf36", 0, 5, mlme_sta_rates_of(36), 0, 5, 0, true},
        {"RatesOf37", 0, 5, mlme_sta_rates_of(37), 1, 5, 0, false},
        {"NoRates", 0, 5, {}, 1, 5, 0, false},
        {"ComebackType3", 30, 0, tie3, 30, 0, 1000, false},
        {"ComebackType2", 30, 0, tie2, 30, 0, 0, false},
        {"ComebackShort", 30, 0, tieShort, 30, 0, 0, false},
    };
    for (const assoc_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = joined_sta();
        // A value that no row produces. It must survive a response with another status, and must
        // become 0 when status 30 comes without a usable type 3 element.
        vap->vap_assoc_comeback = 77;
        ASSERT_EQ(wlan_mlme_assoc_request(vap, kStaTimeout), 0);
        ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0x00});
        // 0x10 is the frame control byte of an association response; 0x30, used further down, is
        // that of a reassociation response.
        ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x10, 0, c.status, c.aid, c.ies.data(),
                                     static_cast<ULONG>(c.ies.size()), nullptr);
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
        EXPECT_EQ(calls[0].status, c.reported);
        EXPECT_EQ(calls[0].aid, c.reportedAid);
        EXPECT_EQ(speeds.size(), 1u) << "the link speed is reported with every answer";
        // The replaced node's stopped event may run the vap machine on its work item meanwhile.
        EXPECT_EQ(__atomic_load_n(&vap->vap_state, __ATOMIC_ACQUIRE) == IEEE80211_S_RUN, c.run);
        if (c.run) {
            // The node keeps the id in the same form as the report, without the top bits.
            EXPECT_EQ(vap->vap_bss->associd, c.reportedAid);
        }
        if (c.status == 30)
            EXPECT_EQ(wlan_mlme_get_assoc_comeback_time(vap), c.comeback);
        else
            EXPECT_EQ(wlan_mlme_get_assoc_comeback_time(vap), 77u);
        // Rejected and refused responses must stop the timer as well, or a second completion would
        // follow here.
        pass(kStaTimeout * 2);
        EXPECT_EQ(calls.size(), 1u);
        calls.clear();
        speeds.clear();
        remove(vap);
    }
}

TEST_F(MlmeStaTest, AResponseOfTheOtherKindIsIgnoredAndTheRequestTimesOut)
{
    ieee80211vap *vap = joined_sta();
    ASSERT_EQ(wlan_mlme_assoc_request(vap, kStaTimeout), 0);
    // A reassociation response while an association is pending: its content is good, but its kind
    // does not match the request.
    ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x30, 0, 0, 1, kStaRates, sizeof kStaRates, nullptr);
    EXPECT_TRUE(calls.empty());
    pass(kStaTimeout + 1);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
    // The ignored response left the timer running, and a request that runs out reports status 16.
    EXPECT_EQ(calls[0].status, 16);

    calls.clear();
    // The timed out request has freed the vap for the next one. The roles are now swapped: 0x10
    // must be ignored and 0x30 must complete, in the reassociation slot.
    ASSERT_EQ(wlan_mlme_reassoc_request(vap, kAp, kStaTimeout), 0);
    ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x10, 0, 0, 1, kStaRates, sizeof kStaRates, nullptr);
    EXPECT_TRUE(calls.empty());
    ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x30, 0, 0, 1, kStaRates, sizeof kStaRates, nullptr);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_REASSOC_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
}

TEST_F(MlmeStaTest, AssociationElementsIntoTheNode)
{
    const std::vector<UCHAR> rates(kStaRates, kStaRates + sizeof kStaRates);
    // Each call starts from a fresh copy of the rates, because a response without them would be
    // rejected before the other elements mattered.
    auto with = [&rates](std::initializer_list<UCHAR> more) {
        std::vector<UCHAR> v = rates;
        v.insert(v.end(), more);
        return v;
    };
    // Length 24 is 8 bytes up to the reserved one plus 4 records of 4 bytes. The 0x80 in the QoS
    // information byte is the access point's U-APSD bit, hence the UAPSD flag expected below.
    std::vector<UCHAR> wmmParam{221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, 0x80, 0};
    // The first byte of a record holds the access category in bits 5 and 6 and AIFSN 3 in the low
    // bits, so category 2 gives 0x43. In 0xA4 the low half is log2 CWmin 4, the high half log2
    // CWmax 10.
    for (int ac = 0; ac < 4; ++ac)
        wmmParam.insert(wmmParam.end(), {static_cast<UCHAR>(ac << 5 | 3), 0xA4, 0, 0});
    std::vector<UCHAR> htcap{45, 26, 0x0C, 0x00, 0x1B, 0xFF, 0xFF};
    // Pads the element with zeros to its declared 26 bytes plus the 2 of its header.
    htcap.resize(2 + 26, 0);
    ieee80211_channel *ht6 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 6 && (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT20))
            ht6 = &ic->ic_channels[i];
    ASSERT_NE(ht6, nullptr);
    constexpr ULONG QOS = 0x2, UAPSD = 0x40, WEPTKIP = 0x4000, NOHT = 0x1000;
    struct element_case {
        const char *name;
        std::vector<UCHAR> ies;
        ULONG ciphers; // unicast ciphers with privacy on, 0: privacy off
        bool htChan;
        ULONG flagsSet, flagsClear; // flagsClear are set before and must go
        bool htcapKept;
        // Unlike flagsClear these are not set beforehand: the response must not add them. With CCM
        // among the ciphers, TKIP alone must not bring the flags that the WEP row expects.
        ULONG flagsAbsent = 0;
    };
    // In the truncated row the element claims 40 bytes but 5 follow, so it must be skipped and the
    // QoS flag set beforehand must go, as with no WMM element at all.
    const element_case cases[] = {
        {"WmmParameters", [&] { auto v = rates; v.insert(v.end(), wmmParam.begin(), wmmParam.end()); return v; }(),
         0, false, QOS | UAPSD, 0, false},
        {"WmmInformation", with({221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0x00}), 0, false, 0, QOS | UAPSD, false},
        {"NoWmm", rates, 0, false, 0, QOS | UAPSD, false},
        {"TruncatedLastElementIsNotRead", with({221, 40, 0x00, 0x50, 0xF2, 2, 1}), 0, false, 0, QOS, false},
        {"Wep", rates, 1u << IEEE80211_CIPHER_WEP, false, WEPTKIP | NOHT, 0, false},
        {"TkipWithCcm", rates, (1u << IEEE80211_CIPHER_TKIP) | (1u << IEEE80211_CIPHER_AES_CCM), false, 0, 0, false,
         WEPTKIP | NOHT},
        {"HtOnALegacyChannel", [&] { auto v = rates; v.insert(v.end(), htcap.begin(), htcap.end()); return v; }(), 0,
         false, 0, 0, false},
        {"HtOnAnHtChannel", [&] { auto v = rates; v.insert(v.end(), htcap.begin(), htcap.end()); return v; }(), 0,
         true, 0, 0, true},
    };
    // An HT capabilities element too short for its MCS set refuses the association.
    {
        // Two bytes cover the capability information and nothing after it. The channel is switched
        // to HT for this, since on a legacy channel the element is not used.
        std::vector<UCHAR> shortHt = with({45, 2, 0x0C, 0x00});
        ieee80211vap *vap = joined_sta();
        ieee80211_channel *cur = ic->ic_curchan;
        ic->ic_curchan = ht6;
        ASSERT_EQ(wlan_mlme_assoc_request(vap, kStaTimeout), 0);
        ieee80211_mlme_sta_assocresp(vap->vap_bss, 0x10, 0, 0, 1, shortHt.data(), static_cast<ULONG>(shortHt.size()),
                                     nullptr);
        ic->ic_curchan = cur;
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
        EXPECT_EQ(calls[0].status, 1);
        calls.clear();
        speeds.clear();
        remove(vap);
    }
    for (const element_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = joined_sta();
        ieee80211_node *bss = vap->vap_bss;
        if (c.ciphers) {
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
            vap->vap_rsn.ucastciphers = c.ciphers;
        }
        ieee80211_channel *cur = ic->ic_curchan;
        ic->ic_curchan = c.htChan ? ht6 : chan6;
        // Sets the flags that the response has to take away; on a node that never had them the
        // check would prove nothing.
        wlan_node_flags_set(bss, c.flagsClear);
        // Neither 0x000C nor 0, so both expected results show that the response wrote the field.
        bss->htcap = 0x1234;
        ASSERT_EQ(wlan_mlme_assoc_request(vap, kStaTimeout), 0);
        ieee80211_mlme_sta_assocresp(bss, 0x10, 0, 0, 0xC001, c.ies.data(), static_cast<ULONG>(c.ies.size()),
                                     nullptr);
        ic->ic_curchan = cur;
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
        EXPECT_EQ(calls[0].status, 0);
        EXPECT_EQ(wlan_node_flags(bss) & c.flagsSet, c.flagsSet);
        EXPECT_EQ(wlan_node_flags(bss) & (c.flagsClear | c.flagsAbsent), 0u);
        if (c.htcapKept)
            EXPECT_EQ(bss->htcap, 0x000C) << "the HT capabilities were taken from the response";
        else
            EXPECT_EQ(bss->htcap, 0) << "HT is not used";
        calls.clear();
        speeds.clear();
        remove(vap);
    }
}

// A beamforming peer accepted by its association response is asked for
// feedback at once: the first QoS data frame to it carries an HT Control
// field, and the next sounding completion asks again.
TEST_F(MlmeStaTest, ABeamformingPeerIsAskedForFeedbackOnceAssociated)
{
    ieee80211_channel *ht6 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 6 && (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT20))
            ht6 = &ic->ic_channels[i];
    ASSERT_NE(ht6, nullptr);
    struct txbf_case {
        const char *name;
        // Placed in the element low byte first and expected back in the node unchanged.
        ULONG peerTxbf; // the HT capabilities' beamforming field
        UCHAR chainmask;
        // Differs from asked in the single chain row: the request is noted there, but the HT
        // Control field is not wanted with one transmit chain.
        bool htc;        // the first QoS data frame carries HT Control
        bool asked;      // feedback request and sounding due
    };
    const txbf_case cases[] = {
        {"CompressedFeedback", 0x8000, 3, true, true},
        {"NoBeamforming", 0, 3, false, false},
        {"SingleChain", 0x8000, 1, false, true},
    };
    // Both belong to the device, not to the vap, so removing the vap does not undo the changes;
    // they are put back after the loop.
    const ULONG devTxbf = ic->ic_txbf_caps;
    const UCHAR chainmask = ic->ic_tx_chainmask;
    for (const txbf_case &c : cases) {
        SCOPED_TRACE(c.name);
        ic->ic_txbf_caps = 0x400; // explicit compressed steering
        ic->ic_tx_chainmask = c.chainmask;
        std::vector<UCHAR> ies(kRatesIe, kRatesIe + sizeof kRatesIe);
        std::vector<UCHAR> htcap{45, 26, 0x0C, 0x00, 0x1B, 0xFF, 0xFF};
        htcap.resize(2 + 26, 0);
        // The field starts 21 bytes into the element's body, after 2 bytes of capability
        // information, 1 of A-MPDU parameters, 16 of MCS set and 2 of extended capabilities.
        // 0x8000 is stored as 00 80 00 00, which puts the 0x80 at htcap[24].
        for (int b = 0; b < 4; ++b)
            htcap[2 + 21 + b] = static_cast<UCHAR>(c.peerTxbf >> (8 * b));
        ies.insert(ies.end(), htcap.begin(), htcap.end());
        ieee80211vap *vap = joined_sta();
        ieee80211_node *bss = vap->vap_bss;
        ieee80211_channel *cur = ic->ic_curchan;
        ic->ic_curchan = ht6;
        ASSERT_EQ(wlan_mlme_assoc_request(vap, kStaTimeout), 0);
        ieee80211_mlme_sta_assocresp(bss, 0x10, 0, 0, 0xC001, ies.data(), static_cast<ULONG>(ies.size()), nullptr);
        ic->ic_curchan = cur;
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
        EXPECT_EQ(calls[0].status, 0);
        EXPECT_EQ(bss->txbf_caps, c.peerTxbf);
        EXPECT_EQ(ieee80211_txbf_htc_wanted(bss) != 0, c.htc);
        EXPECT_EQ((bss->txbf_flags & IEEE80211_TXBF_REQ) != 0, c.asked);
        EXPECT_EQ((bss->txbf_state & 0x1) != 0, c.asked) << "sounding due";
        calls.clear();
        speeds.clear();
        remove(vap);
    }
    ic->ic_txbf_caps = devTxbf;
    ic->ic_tx_chainmask = chainmask;
}

// ---- Link speed ----
ULONG g_mlme_sta_node_rate = 0;
// Stands in for the driver's rate query. It ignores its arguments and returns the rate of the
// current case in kbit/s: 65000 comes back from the link speed code as 65000000 bit/s.
ULONG mlme_sta_node_rate(ieee80211com *, ieee80211_node *, ULONG) { return g_mlme_sta_node_rate; }

TEST_F(MlmeStaTest, LinkSpeedRules)
{
    ieee80211vap *vap = joined_sta();
    ieee80211_node *bss = vap->vap_bss;
    ieee80211_channel *ht6 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i)
        if (ic->ic_channels[i].chan_ieee == 6 && (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT20))
            ht6 = &ic->ic_channels[i];
    ASSERT_NE(ht6, nullptr);
    ic->ic_node_get_txrate = mlme_sta_node_rate;
    struct speed_case {
        const char *name;
        bool htRates, legacyRates, htChan;
        UCHAR chainmask;
        ULONG nodeRate;
        // When set, the transmit speed follows the receive speed: 130000000 for both instead of
        // 130000000 and 65000000.
        UCHAR rxInd;
        ULONG caps;
        ULONGLONG rx, tx;
    };
    // With a node rate of 65000, one chain reports twice that for receive, two chains report the
    // rate itself. Without a node rate an HT link gets 150 Mbit/s for each bit in the chain mask,
    // so mask 7 gives 450. HT rates count for nothing on a legacy channel, where the highest
    // legacy rate, 54 Mbit/s, is reported.
    const speed_case cases[] = {
        {"Legacy54", false, true, false, 1, 0, 0, 0, 54000000, 54000000},
        {"HtRatesOnLegacyChannel", true, true, false, 1, 65000, 0, 0, 54000000, 54000000},
        {"HtOneStream", true, true, true, 1, 65000, 0, 0, 130000000, 65000000},
        {"HtOneStreamRxIndicated", true, true, true, 1, 65000, 1, 0, 130000000, 130000000},
        {"HtTwoStreams", true, true, true, 3, 65000, 0, 0, 65000000, 65000000},
        {"HtNoRateOneStream", true, true, true, 1, 0, 0, 0, 150000000, 150000000},
        {"HtNoRateTwoStreams", true, true, true, 3, 0, 0, 0, 300000000, 300000000},
        {"HtNoRateThreeStreams", true, true, true, 7, 0, 0, 0, 450000000, 450000000},
        {"HtNoRateFourStreams", true, true, true, 15, 0, 0, 0, 600000000, 600000000},
        {"NoRatesDeviceMax", false, false, false, 3, 0, 0, 0x10, 300000000, 300000000},
        {"NoRatesVapRates", false, false, false, 3, 0, 0, 0, 54000000, 54000000},
    };
    const ieee80211_rateset legacy = bss->rates;
    ieee80211_channel *cur = ic->ic_curchan;
    const ULONG curMode = vap->vap_cur_mode;
    for (const speed_case &c : cases) {
        SCOPED_TRACE(c.name);
        bss->rates = ieee80211_rateset{};
        // Rates are in units of 500 kbit/s and the top bit marks a basic rate. It has to be masked
        // off: 108 gives 54 Mbit/s, while 0x80 | 108 = 236 would give 118.
        if (c.legacyRates)
            set_rates(&bss->rates, {2, 4, 11, 22, 0x80 | 108});
        bss->htrates = ieee80211_rateset{};
        if (c.htRates)
            set_rates(&bss->htrates, {0, 1, 2, 3, 4, 5, 6, 7});
        ic->ic_curchan = c.htChan ? ht6 : chan6;
        // The mode is derived from the channel, so it has to be set again whenever the channel
        // changes.
        vap->vap_cur_mode = ieee80211_chan2mode(ic->ic_curchan);
        ic->ic_tx_chainmask = c.chainmask;
        g_mlme_sta_node_rate = c.nodeRate;
        ic->ic_rx_linkspeed_ind = c.rxInd;
        ic->ic_caps = c.caps;
        ULONGLONG rx = 0, tx = 0;
        wlan_vap_get_link_speed(vap, &rx, &tx);
        EXPECT_EQ(rx, c.rx);
        EXPECT_EQ(tx, c.tx);
    }
    bss->rates = legacy;
    ic->ic_curchan = cur;
    vap->vap_cur_mode = curMode;
    ic->ic_caps = 0;
    ic->ic_rx_linkspeed_ind = 0;
}

// ---- Frames the access point sends unasked ----
TEST_F(MlmeStaTest, DeauthDisassocAndChannelSwitchFromTheAccessPoint)
{
    ieee80211vap *vap = joined_sta();
    ieee80211_mlme_recv_deauth(vap->vap_bss, 7);
    ieee80211_mlme_recv_disassoc(vap->vap_bss, 8);
    // One announcement gives two reports: the channel switch with the value 512, then a
    // disassociation with status 1.
    ieee80211_mlme_recv_csa(vap->vap_bss, 512, 0);
    ASSERT_EQ(slots(), (std::vector<int>{IEEE80211_MLME_SLOT_DEAUTH_INDICATION, IEEE80211_MLME_SLOT_DISASSOC_INDICATION,
                                         IEEE80211_MLME_SLOT_CHANNEL_SWITCH,
                                         IEEE80211_MLME_SLOT_DISASSOC_INDICATION}));
    EXPECT_EQ(calls[0].status, 7);
    EXPECT_EQ(calls[1].status, 8);
    EXPECT_EQ(calls[2].value, 512u);
    EXPECT_EQ(calls[3].status, 1);
    // The channel switch, calls[2], is left out here; it is checked by its value above.
    for (const slot_call &c : {calls[0], calls[1], calls[3]})
        EXPECT_EQ(std::memcmp(c.mac, kAp, 6), 0);

    calls.clear();
    ieee80211vap *ap = mlme_vap(IEEE80211_M_HOSTAP);
    // The same handlers as above, called with the access point's own bss node, must stay silent.
    ieee80211_mlme_recv_csa(ap->vap_bss, 512, 0);
    ieee80211_mlme_recv_deauth(ap->vap_bss, 7);
    EXPECT_TRUE(calls.empty()) << "an access point ignores both from its own bss node";
}

} // namespace
