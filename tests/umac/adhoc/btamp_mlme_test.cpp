// AMP MLME: authentication and association requests to a peer named by
// its address, the answers to the peer's authentications (both sides
// requesting at once, refused algorithms), and the join report per beacon.
#include <gtest/gtest.h>
#include "tests/umac/adhoc/adhoc_fixture.h"
#include "umac/ieee80211_var.h"

namespace btamp_mlme_test {

// Both addresses differ only in the last byte. amp_vap() creates a node for kAmpPeer alone, so a
// lookup of kAmpNobody must fail.
constexpr UCHAR kAmpPeer[6] = {0x02, 0x00, 0x00, 0x0A, 0x00, 0x01};
constexpr UCHAR kAmpNobody[6] = {0x02, 0x00, 0x00, 0x0A, 0x00, 0x99};
constexpr ULONG kAmpTimeout = 300;

// Reads a little-endian 16-bit field, so bytes 0x0D 0x00 give 13. The caller must know the frame
// reaches off + 1. The offsets used below follow the 24-byte management header: 24 is the
// algorithm, 26 the sequence, 28 the status.
USHORT amp_le16(const std::vector<UCHAR> &f, size_t off) { return static_cast<USHORT>(f[off] | f[off + 1] << 8); }

} // namespace btamp_mlme_test

using namespace btamp_mlme_test;

namespace {

// Drives the AMP MLME from both ends: the tests issue requests on the vap from amp_vap(), and
// peer_auth() plays the peer's side. Results are then read from the fixture's two records, calls
// for the reports made upward and sent for the frames that went out.
class BtampMlmeTest : public AdhocTest {
protected:
    // A running, connected AMP vap with a node for the peer.
    ieee80211vap *amp_vap()
    {
        ieee80211vap *vap = mlme_vap(IEEE80211_M_BTAMP);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING | IEEE80211_VAP_READY;
        wlan_mlme_connection_up(vap);
        ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, kAmpPeer);
        EXPECT_NE(ni, nullptr);
        // Gives back only the reference from the allocation. The node stays known to the vap,
        // which is why peer_auth() can look it up later.
        ieee80211_free_node(ni);
        // Reports made during setup are dropped, because the tests compare the whole list of slots
        // exactly.
        calls.clear();
        return vap;
    }
    // The peer's authentication frame as management receive hands it over.
    void peer_auth(USHORT alg, USHORT seq, USHORT status = 0)
    {
        ieee80211_node *ni = peer(kAmpPeer);
        // A fatal assertion leaves only this helper. The calling test goes on, and its own check
        // of the slots then fails too.
        ASSERT_NE(ni, nullptr);
        ieee80211_mlme_recv_auth(ni, alg, seq, status, nullptr, 0, nullptr, 0, nullptr);
        ieee80211_free_node(ni);
    }
};

TEST_F(BtampMlmeTest, RequestsToAPeerWithoutANodeAreRefusedBeforeAnythingIsSent)
{
    ieee80211vap *vap = amp_vap();
    EXPECT_EQ(wlan_mlme_btamp_auth_request(vap, kAmpNobody, kAmpTimeout), IEEE80211_MLME_NO_PEER);
    EXPECT_EQ(wlan_mlme_btamp_assoc_request(vap, kAmpNobody, kAmpTimeout), IEEE80211_MLME_NO_PEER);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
    // Running well past the timeout shows that a refused request left no timer behind to report a
    // completion later.
    tick(kAmpTimeout * 2);
    EXPECT_TRUE(calls.empty());
}

TEST_F(BtampMlmeTest, AuthenticationAndAssociationToThePeer)
{
    ieee80211vap *vap = amp_vap();
    ASSERT_EQ(wlan_mlme_btamp_auth_request(vap, kAmpPeer, kAmpTimeout), 0);
    ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xB0});
    EXPECT_EQ(std::memcmp(sent[0].data() + 4, kAmpPeer, 6), 0);
    EXPECT_EQ(amp_le16(sent[0], 24), 0) << "open system";
    EXPECT_EQ(amp_le16(sent[0], 26), 1);
    peer_auth(0, 2, 0);
    // One answer gives two reports in this order, first the completion of our request and then the
    // indication. The indexes into calls below depend on it.
    ASSERT_EQ(slots(), (std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE, IEEE80211_MLME_SLOT_AUTH_INDICATION}));
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(calls[1].status, 0) << "nothing answered";
    // The single frame is still our own request; sequence 2 ends the exchange and draws no reply.
    EXPECT_EQ(sent.size(), 1u);
    calls.clear();
    sent.clear();

    ASSERT_EQ(wlan_mlme_btamp_assoc_request(vap, kAmpPeer, kAmpTimeout), 0);
    ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0x00});
    EXPECT_EQ(std::memcmp(sent[0].data() + 4, kAmpPeer, 6), 0);
    ieee80211_node *ni = peer(kAmpPeer);
    // The id is passed as it stands in the frame, with its two top bits set. Those are stripped
    // before storing, so 0xC001 becomes 1 both in the node and in the report.
    ieee80211_mlme_sta_assocresp(ni, 0x10, 0, 0, 0xC001, kPeerRates, sizeof kPeerRates, nullptr);
    EXPECT_EQ(ni->associd, 1);
    ieee80211_free_node(ni);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(calls[0].aid, 1);
    // If the response had not stopped the request's timer, a second completion with a timeout
    // status would show up here.
    tick(kAmpTimeout * 2);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(BtampMlmeTest, AnUnansweredRequestTimesOutWith16)
{
    ieee80211vap *vap = amp_vap();
    ASSERT_EQ(wlan_mlme_btamp_auth_request(vap, kAmpPeer, kAmpTimeout), 0);
    tick(kAmpTimeout + 1);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_COMPLETE});
    EXPECT_EQ(calls[0].status, IEEE80211_MLME_STATUS_TIMEOUT);
    calls.clear();
    peer_auth(0, 2, 0);
    // The timeout has already closed the request, so the same sequence 2 that gave status 0 in the
    // test above now matches nothing: it is reported with 14 and the peer's node goes away.
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_INDICATION}) << "a late answer completes nothing";
    EXPECT_EQ(calls[0].status, 14) << "it is out of sequence now";
    EXPECT_EQ(state_of(kAmpPeer), 0xFF);
}

TEST_F(BtampMlmeTest, APeersAuthenticationIsAnsweredByTheRules)
{
    enum pending_kind { NONE, OUR_AUTH, OUR_ASSOC };
    struct answer_case {
        const char *name;
        pending_kind pending;
        USHORT alg, seq;
        int answer;        // status answered (sequence + 1), -1 none
        USHORT reported;   // slot 8
        bool removed;
        ULONG unsupported; // counter growth
    };
    // With no request pending, sequence 3 is answered by a frame with sequence 4 and status 14,
    // and the node is removed. With one pending, the same frame is only indicated with status 0
    // and the node stays. Algorithms 1 and 7 are both refused with 13, but only 7 raises the
    // counter.
    const answer_case cases[] = {
        {"OpenSequence1", NONE, 0, 1, 0, 0, false, 0},
        {"OpenOutOfSequence", NONE, 0, 3, 14, 14, true, 0},
        {"OutOfSequenceWhileARequestIsPending", OUR_ASSOC, 0, 3, -1, 0, false, 0},
        {"BothSidesRequestingAtOnce", OUR_AUTH, 0, 1, -1, 0, false, 0},
        {"SharedKey", NONE, 1, 1, 13, 13, true, 0},
        {"UnknownAlgorithm", NONE, 7, 1, 13, 13, true, 1},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new vap and peer node, since a refusal in an earlier case has removed
        // the node.
        ieee80211vap *vap = amp_vap();
        if (c.pending == OUR_AUTH) {
            ASSERT_EQ(wlan_mlme_btamp_auth_request(vap, kAmpPeer, kAmpTimeout), 0);
        }
        if (c.pending == OUR_ASSOC) {
            ASSERT_EQ(wlan_mlme_btamp_assoc_request(vap, kAmpPeer, kAmpTimeout), 0);
        }
        // Drops our own request in the pending cases, so that whatever is in sent afterwards is
        // the answer to the peer.
        sent.clear();
        const ULONG before = vap->vap_stats.is_rx_auth_unsupported;
        peer_auth(c.alg, c.seq);
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_INDICATION});
        EXPECT_EQ(calls[0].status, c.reported);
        if (c.answer < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xB0});
            EXPECT_EQ(amp_le16(sent[0], 26), c.seq + 1);
            EXPECT_EQ(amp_le16(sent[0], 28), c.answer);
        }
        EXPECT_EQ(state_of(kAmpPeer) == 0xFF, c.removed) << "a refused peer's node is removed";
        EXPECT_EQ(vap->vap_stats.is_rx_auth_unsupported - before, c.unsupported);
        // Two cases still have a request open. It is cancelled before its vap is removed, and the
        // records are emptied after that so the next case starts with none.
        wlan_mlme_cancel(vap);
        calls.clear();
        sent.clear();
        remove(vap);
    }
}

TEST_F(BtampMlmeTest, NothingIsAnsweredUnlessConnectedAndRunning)
{
    ieee80211vap *vap = amp_vap();
    // First half: running but not connected. The second half turns this round, connected but not
    // running.
    wlan_mlme_clear_connected(vap);
    peer_auth(0, 1);
    vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    wlan_mlme_connection_up(vap);
    // Only calls is emptied here. The final check of sent therefore covers both halves, that of
    // calls the second one.
    calls.clear();
    peer_auth(0, 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent.empty());
}

// Each beacon of a peer without an association id reports slot 0 again.
TEST_F(BtampMlmeTest, EveryBeaconOfAnUnassociatedPeerReportsTheJoin)
{
    amp_vap();
    ieee80211_node *ni = peer(kAmpPeer);
    std::memcpy(ni->bssid, kAmpPeer, 6);
    for (int i = 0; i < 3; ++i) {
        peer_beacon pb;
        make_beacon(pb, kAmpPeer, kAmpPeer, 100, IEEE80211_CAPINFO_ESS, kSsid, sizeof kSsid, chan6);
        // Set before the third beacon is delivered, so three beacons give two join reports.
        if (i == 2)
            ni->associd = 1;
        ieee80211_recv_beacon_btamp(ni, &pb.b, 0x80, &pb.rs, &pb.se);
    }
    ieee80211_free_node(ni);
    EXPECT_EQ(slots(), (std::vector<int>{IEEE80211_MLME_SLOT_JOIN_COMPLETE, IEEE80211_MLME_SLOT_JOIN_COMPLETE}));
    for (const auto &c : calls) {
        EXPECT_EQ(c.status, 0);
    }
}

} // namespace
