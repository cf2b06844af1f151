// Ad hoc MLME: creating and joining a network, tracking peers by their
// beacons, the silence ladder of the ad hoc timer on the platform clock,
// merging into a network with a later TSF, pause and stop, and the timer
// never outliving a stop.
#include <gtest/gtest.h>
#include "tests/umac/adhoc/adhoc_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_var.h"
#include "umac/scan/ieee80211_aplist.h"

namespace adhoc_mlme_test {

// The first byte 0x02 has the group bit clear and the locally administered bit set, so these are
// valid unicast addresses.
constexpr UCHAR kPeerA[6] = {0x02, 0x00, 0x00, 0x00, 0xA0, 0x01};
constexpr UCHAR kPeerB[6] = {0x02, 0x00, 0x00, 0x00, 0xB0, 0x02};
constexpr UCHAR kOtherNet[6] = {0x02, 0x55, 0x66, 0x77, 0x88, 0x99};
// In milliseconds; the tests tick the platform clock against it to get past the request's
// time-out.
constexpr ULONG kJoinTimeout = 800;

// Reads a little-endian 16-bit field: bytes 03 00 at off give 3. There is no length check, so the
// frame must hold off + 1. Offsets count from the frame start, and a management body begins at 24,
// after the header.
USHORT adhoc_le16(const std::vector<UCHAR> &f, size_t off) { return static_cast<USHORT>(f[off] | f[off + 1] << 8); }

} // namespace adhoc_mlme_test

using namespace adhoc_mlme_test;

namespace {

class AdhocMlmeTest : public AdhocTest {
protected:
    ieee80211_aplist_config *aplist(ieee80211vap *vap)
    {
        return static_cast<ieee80211_aplist_config *>(vap->vap_aplist_config);
    }
    // A peer of the vap's own network that has joined.
    void joined_peer(ieee80211vap *vap, const UCHAR mac[6])
    {
        // The local TSF of all ones is above the beacon's 100, so no merge is tried and the beacon
        // can do nothing but track the peer. A failed assertion here ends this helper, not the
        // calling test.
        hear(vap, mac, vap->vap_bss->bssid, 100, ~0ull);
        ASSERT_EQ(state_of(mac), IEEE80211_NODE_JOIN_JOINED);
    }
    // Replaces the allowed set instead of adding to it. Each mode is a bit number, so a list
    // holding just IEEE80211_AUTH_WPA leaves both the open and the shared bit clear, the condition
    // under which the merge and pause tests expect peers to be deauthenticated.
    static void allow_auth(ieee80211vap *vap, std::initializer_list<ULONG> modes)
    {
        vap->vap_rsn.authmodes = 0;
        for (ULONG m : modes)
            vap->vap_rsn.authmodes |= 1u << m;
    }
};

// ---- Create ----
TEST_F(AdhocMlmeTest, CreateChoosesTheBssid)
{
    const UCHAR desired[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9A};
    const UCHAR any[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    enum kind { RANDOM, DESIRED, OWN };
    struct bssid_case {
        const char *name;
        const UCHAR *desiredList; // null: none set
        bool adhocAp;
        kind expect;
    };
    // The last row sets the same desired BSSID as the second and adds the access point mode, which
    // shows that the mode wins over the list.
    const bssid_case cases[] = {
        {"NoDesiredBssidIsRandom", nullptr, false, RANDOM},
        {"ADesiredBssidIsTaken", desired, false, DESIRED},
        {"AcceptAnyIsRandom", any, false, RANDOM},
        {"AdhocAccessPointModeTakesOwnAddress", desired, true, OWN},
    };
    for (const bssid_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_clock_advance_ms(0x01020305); // every low byte of the up-time is non-zero, the lowest odd
        ieee80211vap *vap = adhoc_vap();
        // Has to be set before the start, which is when the BSSID is chosen. The device is shared
        // by all rows, so the flag is cleared again at the end of each one.
        ic->ic_adhoc_ap = c.adhocAp ? 1 : 0;
        if (c.desiredList) {
            ASSERT_EQ(wlan_aplist_set_desired_bssid_list(vap, 1, c.desiredList), 0);
        }
        ASSERT_EQ(wlan_mlme_start_bss(vap), IEEE80211_E_PENDING);
        run_common();
        ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ADHOC_COMPLETE});
        EXPECT_EQ(calls[0].status, 0);
        const UCHAR *b = vap->vap_bss->bssid;
        switch (c.expect) {
        case DESIRED: EXPECT_EQ(std::memcmp(b, desired, 6), 0); break;
        case OWN: EXPECT_EQ(std::memcmp(b, vap->vap_myaddr, 6), 0); break;
        case RANDOM:
            EXPECT_EQ(b[0] & 0x01, 0) << "never a group address";
            EXPECT_EQ(b[0] & 0x02, 0x02) << "locally administered";
            // A random BSSID keeps the last two bytes of the vap's own address. The next check
            // needs a difference somewhere in bytes 1 to 3, not in each of them; byte 0 is left
            // out because its two low bits are already checked above.
            EXPECT_EQ(std::memcmp(b + 4, vap->vap_myaddr + 4, 2), 0);
            EXPECT_NE(std::memcmp(b + 1, vap->vap_myaddr + 1, 3), 0) << "stirred by the up-time";
            break;
        }
        ic->ic_adhoc_ap = 0;
        calls.clear();
        // Each row starts from a new vap, so neither a desired BSSID list nor a running network
        // carries over to the next.
        remove(vap);
    }
}

TEST_F(AdhocMlmeTest, CreateBringsTheNetworkUp)
{
    ieee80211vap *vap = adhoc_vap();
    ASSERT_EQ(wlan_mlme_start_bss(vap), IEEE80211_E_PENDING);
    // The start has merely asked for the channel. The report comes once the Common thread has run,
    // so a caller must not take the pending return for completion.
    EXPECT_TRUE(calls.empty());
    run_common();
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ADHOC_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_RUN);
    EXPECT_EQ(vap->vap_bss->esslen, sizeof kSsid);
    ASSERT_NE(vap->vap_bsschan, nullptr);
    EXPECT_EQ(ic->ic_curchan, vap->vap_bsschan);
    EXPECT_TRUE(adhoc_timer_armed(vap));
    // Link speed: the bss node's highest legacy rate in both directions.
    ASSERT_EQ(speeds.size(), 1u);
    const ieee80211_rateset &rs = vap->vap_bss->rates;
    // Rates are in units of 500 kb/s with the top bit marking a basic rate, so that bit is masked
    // off first: 0x96 becomes 0x16, or 22, which gives 11000000 bit/s. Taking the last entry
    // relies on the set being in rising order.
    const ULONGLONG top = static_cast<ULONGLONG>(rs.rs_rates[rs.rs_nrates - 1] & 0x7F) * 500000;
    EXPECT_EQ(speeds[0], std::make_pair(top, top));
}

TEST_F(AdhocMlmeTest, CreateRefusals)
{
    struct refusal_case {
        const char *name;
        bool ssid;
        UCHAR chanExt; // of the device's default channel
        int expect;
    };
    const refusal_case cases[] = {
        {"NoDesiredSsid", false, 0, static_cast<int>(STATUS_INVALID_PARAMETER)},
        {"DesiredChannelForbidsAdhoc", true, IEEE80211_CHANEXT_NOSTART, static_cast<int>(STATUS_INVALID_PARAMETER)},
        {"DesiredChannelAllowsAdhoc", true, 0, IEEE80211_E_PENDING},
    };
    // A vap made by mlme_vap() has no desired SSID set by this test, while adhoc_vap() sets one;
    // that is the whole difference in the first row.
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = c.ssid ? adhoc_vap() : mlme_vap(IEEE80211_M_IBSS);
        vap->vap_des_chan[vap->vap_des_mode] = chan6;
        // The flag goes on every entry numbered 6, because the channel table can hold the same
        // number once per mode and the start may pick any of them.
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == 6)
                ic->ic_channels[i].chan_ext_flags |= c.chanExt;
        EXPECT_EQ(wlan_mlme_start_bss(vap), c.expect);
        run_common();
        // A refusal is told by the return value alone. The completion slot must stay silent even
        // after the Common thread has run, or the port would see an ending for a request that
        // never began.
        EXPECT_EQ(calls.size(), c.expect == IEEE80211_E_PENDING ? 1u : 0u);
        if (c.expect == IEEE80211_E_PENDING) {
            EXPECT_EQ(vap->vap_bsschan->chan_ieee, 6);
        }
        // The channel table belongs to the shared device, so the flag must not reach the next row.
        // For a row with flag 0 the mask is 0xFF and nothing changes.
        for (int i = 0; i < ic->ic_nchans; ++i)
            ic->ic_channels[i].chan_ext_flags &= static_cast<UCHAR>(~c.chanExt);
        calls.clear();
        remove(vap);
    }
}

// ---- Join ----
TEST_F(AdhocMlmeTest, JoinCompletesOnTheFirstBeaconOfTheBss)
{
    ieee80211vap *vap = adhoc_vap();
    peer_beacon pb;
    // The beacon is built for its scan entry, which is what the join takes its network from; the
    // frame itself is not fed to the receive path here.
    make_beacon(pb, kPeerA, kOtherNet, 1000, IEEE80211_CAPINFO_IBSS, kSsid, sizeof kSsid, chan6);
    ASSERT_EQ(wlan_mlme_join_adhoc(vap, &pb.se, kJoinTimeout), 0);
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 1);
    // Stands in for a beacon that arrives before the channel is granted. At this point the radio
    // may still be elsewhere, so the join has to ignore it and stay in progress.
    ieee80211_mlme_adhoc_join_bcn(vap->vap_bss);
    EXPECT_TRUE(calls.empty()) << "no beacon completes a join still waiting for its channel";
    run_common();
    EXPECT_EQ(vap->vap_state, IEEE80211_S_JOIN);
    EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, kOtherNet, 6), 0);
    // Two beacons in a row: the first completes the join and moves the vap to RUN, the second must
    // find no join pending and report nothing.
    ieee80211_mlme_adhoc_join_bcn(vap->vap_bss);
    ieee80211_mlme_adhoc_join_bcn(vap->vap_bss);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ADHOC_COMPLETE});
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_RUN);
    EXPECT_TRUE(adhoc_timer_armed(vap));
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
    // Runs the clock 1600 ms on, twice the join's time-out. A request timer still armed would add
    // a second completion, with a time-out status.
    tick(kJoinTimeout * 2);
    EXPECT_EQ(calls.size(), 1u) << "the request timer was stopped";
}

TEST_F(AdhocMlmeTest, JoinEndings)
{
    struct ending_case {
        const char *name;
        UCHAR chanExt;
        bool refused; // the resource manager refuses the channel at once
        int returned;
        std::vector<int> statuses; // of slot 1
    };
    // In the last two rows the join call itself fails, so no status may follow through the slot.
    // The first row returns 0 and gets its one status later, from the request timer.
    const ending_case cases[] = {
        {"NoBeaconTimesOut", 0, false, 0, {IEEE80211_MLME_STATUS_TIMEOUT}},
        {"ChannelForbidsAdhoc", IEEE80211_CHANEXT_NOSTART, false, static_cast<int>(STATUS_INVALID_PARAMETER), {}},
        {"ChannelRefusedLeavesNothingPending", 0, true, IEEE80211_E_INVAL, {}},
    };
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = adhoc_vap();
        peer_beacon pb;
        make_beacon(pb, kPeerA, kOtherNet, 1000, IEEE80211_CAPINFO_IBSS, kSsid, sizeof kSsid, chan6);
        const UCHAR saved = chan6->chan_ext_flags;
        chan6->chan_ext_flags |= c.chanExt;
        ieee80211_resmgr *rm = ic->ic_resmgr;
        // With no resource manager the channel request fails inside the join call, after the
        // channel has passed its own check. This tests that the join takes back its pending state
        // on that path.
        if (c.refused)
            ic->ic_resmgr = nullptr;
        EXPECT_EQ(wlan_mlme_join_adhoc(vap, &pb.se, kJoinTimeout), c.returned);
        EXPECT_EQ(wlan_mlme_operation_in_progress(vap), c.returned == 0 ? 1 : 0);
        // The manager and the channel flags are put back before the Common thread runs and the vap
        // is removed, since both belong to the shared device.
        ic->ic_resmgr = rm;
        chan6->chan_ext_flags = saved;
        run_common();
        // One millisecond past the time-out, 801 in all, so a request timer left armed by a
        // refused join would show up as an unexpected status.
        tick(kJoinTimeout + 1);
        // Filters on the completion slot, so that the number and values of join endings are
        // compared and reports from other slots do not disturb the result.
        std::vector<int> statuses;
        for (const auto &k : calls)
            if (k.slot == IEEE80211_MLME_SLOT_ADHOC_COMPLETE)
                statuses.push_back(k.status);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
        calls.clear();
        remove(vap);
    }
}

// A vap start the resource manager refuses later reports 37, and a join
// waiting for it does not stay pending.
TEST_F(AdhocMlmeTest, ARefusedStartReports37)
{
    ieee80211vap *vap = adhoc_vap();
    peer_beacon pb;
    make_beacon(pb, kPeerA, kOtherNet, 1000, IEEE80211_CAPINFO_IBSS, kSsid, sizeof kSsid, chan6);
    ASSERT_EQ(wlan_mlme_join_adhoc(vap, &pb.se, kJoinTimeout), 0);
    // Delivers the refusal directly in place of running the Common thread: the non-zero argument
    // is the failed start status, and it arrives while the join is still waiting for its channel.
    ieee80211_mlme_join_complete_adhoc(vap, 1);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ADHOC_COMPLETE});
    EXPECT_EQ(calls[0].status, IEEE80211_MLME_STATUS_START_FAILED);
    EXPECT_EQ(wlan_mlme_operation_in_progress(vap), 0);
}

// ---- Peer tracking ----
TEST_F(AdhocMlmeTest, PeersJoinOnlyWhenTheyMatchAndAreAcceptable)
{
    const UCHAR otherSsid[4] = {'m', 'e', 's', 'x'};
    struct peer_case {
        const char *name;
        USHORT cap;
        const UCHAR *ssid;
        int ssidLen;
        bool privacy;     // of our vap
        const UCHAR *excluded; // the one address on the excluded list, if any
        bool only11b;     // the vap wants 11b only (the peer is on an 11g channel)
        bool joins;
        UCHAR bssidXor; // the beacon's BSSID: ours with this last byte difference
    };
    // Flips the lowest bit of the last byte, turning 01 into 00. An exclusion check that compared
    // fewer than six bytes would wrongly refuse peer A in the row using it.
    const UCHAR nearA[6] = {kPeerA[0], kPeerA[1], kPeerA[2], kPeerA[3], kPeerA[4], static_cast<UCHAR>(kPeerA[5] ^ 0x01)};
    // Apart from the two matching variants, each refused row departs from the first in one
    // respect, so a failure points at one check. A length of -1 leaves the SSID element out of the
    // frame and the scan entry's SSID pointer null.
    const peer_case cases[] = {
        {"Matching", IEEE80211_CAPINFO_IBSS, kSsid, 4, false, nullptr, false, true, 0},
        {"BssidOneLastByteAway", IEEE80211_CAPINFO_IBSS, kSsid, 4, false, nullptr, false, false, 0x01},
        {"NoSsidElementMatches", IEEE80211_CAPINFO_IBSS, nullptr, -1, false, nullptr, false, true, 0},
        {"OtherSsid", IEEE80211_CAPINFO_IBSS, otherSsid, 4, false, nullptr, false, false, 0},
        {"PeerWithoutPrivacyWhileOursIsOn", IEEE80211_CAPINFO_IBSS, kSsid, 4, true, nullptr, false, false, 0},
        {"PeerWithPrivacyWhileOursIsOff", IEEE80211_CAPINFO_IBSS | IEEE80211_CAPINFO_PRIVACY, kSsid, 4, false,
         nullptr, false, false, 0},
        {"ExcludedAddress", IEEE80211_CAPINFO_IBSS, kSsid, 4, false, kPeerA, false, false, 0},
        {"AddressOneLastByteFromAnExcludedOne", IEEE80211_CAPINFO_IBSS, kSsid, 4, false, nearA, false, true, 0},
        {"PhyModeNotDesired", IEEE80211_CAPINFO_IBSS, kSsid, 4, false, nullptr, true, false, 0},
    };
    for (const peer_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = created();
        if (c.privacy)
            vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        else
            vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        if (c.excluded) {
            ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 1, c.excluded), 0);
        }
        // The desired modes are a bit mask by PHY mode. Narrowing it after the create leaves the
        // network running on its channel while peers heard there no longer qualify.
        if (c.only11b)
            vap->vap_des_modes = 1u << IEEE80211_MODE_11B;
        UCHAR bssid[6];
        std::memcpy(bssid, vap->vap_bss->bssid, 6);
        bssid[5] ^= c.bssidXor;
        // The local TSF is again the maximum, so the row with a foreign BSSID tests plain refusal
        // instead of starting a merge.
        hear(vap, kPeerA, bssid, 100, ~0ull, c.cap, c.ssid, c.ssidLen);
        if (c.joins) {
            ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_INDICATION});
            EXPECT_EQ(std::memcmp(calls[0].mac, kPeerA, 6), 0);
            EXPECT_EQ(calls[0].status, 0);
            EXPECT_TRUE(calls[0].hasFrame) << "the beacon goes with the report";
            EXPECT_EQ(state_of(kPeerA), IEEE80211_NODE_JOIN_JOINED);
            // 40 is the signal strength that make_beacon() puts in the receive status, so the
            // peer's value has come from this beacon.
            EXPECT_EQ(wlan_mlme_get_peer_rssi(vap), 40);
        } else {
            EXPECT_TRUE(calls.empty());
            // Checked as not joined instead of against one state, because a refused sender may
            // have no node at all, for which state_of() gives 0xFF.
            EXPECT_NE(state_of(kPeerA), IEEE80211_NODE_JOIN_JOINED);
        }
        // The second beacon guards both outcomes: a joined peer must not be reported again, and a
        // refused one must not get in on a later try.
        hear(vap, kPeerA, bssid, 200, ~0ull, c.cap, c.ssid, c.ssidLen);
        EXPECT_EQ(calls.size(), c.joins ? 1u : 0u) << "a joined peer is reported once";
        calls.clear();
        remove(vap);
    }
}

TEST_F(AdhocMlmeTest, AJoinedPeerThatChangesItsSsidLeaves)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    calls.clear();
    const UCHAR other[5] = {'o', 't', 'h', 'e', 'r'};
    // Same sender and BSSID as before with a different SSID, so the SSID alone makes the peer
    // leave.
    hear(vap, kPeerA, vap->vap_bss->bssid, 200, ~0ull, IEEE80211_CAPINFO_IBSS, other, 5);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_DISASSOC_INDICATION});
    EXPECT_EQ(calls[0].status, 3);
    // Leaving does not delete the node at once: it stays in the table as new, where a later
    // matching beacon can find it.
    EXPECT_EQ(state_of(kPeerA), IEEE80211_NODE_JOIN_NEW);
}

// A peer silent for 1200 ms gets one probe request, at 1700 ms misc slot 7
// is called, at 2200 ms it leaves with reason 3, and the next pass removes it.
TEST_F(AdhocMlmeTest, TheSilenceLadder)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    calls.clear();
    sent.clear();
    // The next pass comes 500 ms from the create; the peer was last heard
    // 700 ms before that create.
    ieee80211_node *ni = peer(kPeerA);
    // Back-dating by 700 ms makes the first pass, 500 ms later, see 1200 ms of silence. The passes
    // after it then see 1700, 2200 and 2700, the values in the table.
    ni->last_rx_time = OS_GET_UPTIME_MS() - 700;
    ieee80211_free_node(ni);
    struct rung {
        ULONG silence;
        std::vector<UCHAR> sent;
        int misc7;
        std::vector<int> slots;
        UCHAR state;
    };
    // Each row lists what one pass does by itself, not a running total, which is why the records
    // are cleared after every pass. State 0xFF in the last row means the node is gone.
    const rung ladder[] = {
        {1200, {0x40}, 0, {}, IEEE80211_NODE_JOIN_JOINED},
        {1700, {}, 1, {}, IEEE80211_NODE_JOIN_JOINED},
        {2200, {}, 0, {IEEE80211_MLME_SLOT_DISASSOC_INDICATION}, IEEE80211_NODE_JOIN_NEW},
        {2700, {}, 0, {}, 0xFF},
    };
    for (const rung &r : ladder) {
        SCOPED_TRACE(r.silence);
        // Moves the clock by exactly one timer period, so one pass falls due per row and the
        // silence grows by 500 ms.
        tick(IEEE80211_ADHOC_PERIOD_MS);
        EXPECT_EQ(sent_kinds(), r.sent);
        EXPECT_EQ(misc7, r.misc7);
        EXPECT_EQ(slots(), r.slots);
        if (!r.slots.empty()) {
            EXPECT_EQ(calls[0].status, 3);
        }
        EXPECT_EQ(state_of(kPeerA), r.state);
        if (!r.sent.empty()) {
            // A directed probe request with the network's SSID.
            const std::vector<UCHAR> &f = sent[0];
            // Bytes 4 to 9 are the receiver address, so this shows the probe goes to the silent
            // peer and not to broadcast.
            EXPECT_EQ(std::memcmp(f.data() + 4, kPeerA, 6), 0);
            // The shortest acceptable frame is 30 bytes: 24 of header, 2 for the element's id and
            // length, and 4 of SSID. It is asserted before the bytes are read, and id 0 is the
            // SSID element.
            ASSERT_GE(f.size(), 24u + 2 + sizeof kSsid);
            EXPECT_EQ(f[24], 0);
            EXPECT_EQ(f[25], sizeof kSsid);
            EXPECT_EQ(std::memcmp(f.data() + 26, kSsid, sizeof kSsid), 0);
        }
        sent.clear();
        calls.clear();
        misc7 = 0;
    }
    EXPECT_TRUE(adhoc_timer_armed(vap));
    EXPECT_NE(vap->vap_bss->table, nullptr) << "the passes never remove the bss node";
}

// A peer that deauthenticated us (state 0) and keeps beaconing turns to
// "not joined" after its fifth check and is then taken back by its
// beacons: its beacons reset the probe count, not the missed-check count.
TEST_F(AdhocMlmeTest, ADeauthenticatedPeerThatKeepsBeaconingComesBack)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    ieee80211_node *ni = peer(kPeerA);
    ieee80211_mlme_recv_deauth(ni, 2);
    ieee80211_free_node(ni);
    ASSERT_EQ(state_of(kPeerA), 0);
    calls.clear();
    for (int pass = 1; pass <= 5; ++pass) {
        SCOPED_TRACE(pass);
        // The beacon comes before the tick, so the peer is never silent at a pass and the silence
        // ladder cannot be what changes its state.
        hear(vap, kPeerA, vap->vap_bss->bssid, 100, ~0ull);
        tick(IEEE80211_ADHOC_PERIOD_MS);
        // Passes 1 to 4 must leave state 0 and the fifth must change it. Were beacons to reset the
        // missed-check count, the peer would stay at 0 and could not rejoin.
        EXPECT_EQ(state_of(kPeerA), pass < 5 ? 0 : IEEE80211_NODE_JOIN_NEW);
    }
    hear(vap, kPeerA, vap->vap_bss->bssid, 100, ~0ull);
    EXPECT_EQ(state_of(kPeerA), IEEE80211_NODE_JOIN_JOINED);
    // A single report for the whole sequence: the move from deauthenticated to new is silent, and
    // the return is announced as a fresh association.
    EXPECT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ASSOC_INDICATION});
}

TEST_F(AdhocMlmeTest, AnExcludedJoinedPeerLeavesWithReason1)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    calls.clear();
    // The address is excluded after the peer has joined and no further beacon is fed, so it is the
    // timer pass that has to notice the list.
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 1, kPeerA), 0);
    tick(IEEE80211_ADHOC_PERIOD_MS);
    ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_DISASSOC_INDICATION});
    EXPECT_EQ(calls[0].status, 1);
}

// ---- Merge ----
TEST_F(AdhocMlmeTest, ABeaconWithALaterTsfMergesAndKicksPeersWhenNoSimpleAuthIsAllowed)
{
    struct merge_case {
        const char *name;
        std::initializer_list<ULONG> auth;
        bool deauth;
    };
    // The peer joins under the vap's initial modes and the row's modes are applied afterwards, so
    // they bear on the merge and not on the join.
    const merge_case cases[] = {
        {"OpenAllowedKeepsPeers", {IEEE80211_AUTH_OPEN}, false},
        {"NeitherOpenNorSharedKicks", {IEEE80211_AUTH_WPA}, true},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = created();
        joined_peer(vap, kPeerA);
        allow_auth(vap, c.auth);
        calls.clear();
        sent.clear();
        // Both conditions of a merge are met: the BSSID is another network's, and the beacon's TSF
        // of 5000 is later than the local 10.
        hear(vap, kPeerB, kOtherNet, 5000, 10);
        // The order matters: the peer's deauthentication and departure are reported first, while
        // the old network still stands, and then the merge's start and end.
        std::vector<int> expect;
        if (c.deauth)
            expect = {IEEE80211_MLME_SLOT_DEAUTH_COMPLETE, IEEE80211_MLME_SLOT_DISASSOC_INDICATION};
        expect.push_back(IEEE80211_MLME_SLOT_IBSS_MERGE_START);
        expect.push_back(IEEE80211_MLME_SLOT_IBSS_MERGE_DONE);
        EXPECT_EQ(slots(), expect);
        for (const auto &k : calls) {
            if (k.slot == IEEE80211_MLME_SLOT_IBSS_MERGE_START || k.slot == IEEE80211_MLME_SLOT_IBSS_MERGE_DONE) {
                EXPECT_EQ(std::memcmp(k.mac, kOtherNet, 6), 0) << "the new BSSID";
            }
        }
        EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, kOtherNet, 6), 0);
        if (c.deauth) {
            // 0xC0 is the first frame control byte of a deauthentication. One frame is expected,
            // for peer A; its reason code is the first body field, at offset 24.
            ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xC0});
            EXPECT_EQ(std::memcmp(sent[0].data() + 4, kPeerA, 6), 0);
            EXPECT_EQ(adhoc_le16(sent[0], 24), 3);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        calls.clear();
        remove(vap);
    }
}

// Only a merge into another network brings the vap up again: a beacon of
// our own network with a later TSF, from a joined or a new peer, heard
// again and again, leaves the running vap alone.
TEST_F(AdhocMlmeTest, OnlyAMergeBringsTheVapUpAgain)
{
    struct up_case {
        const char *name;
        const UCHAR *sender;
        bool ownNetwork;
        bool merges;
        UCHAR bssidXor; // of our own network: its BSSID with this last byte difference
    };
    // The last row is the close call: an already joined peer whose BSSID differs from ours in one
    // bit. It must count as another network, so comparing part of the address would fail here.
    const up_case cases[] = {
        {"AJoinedPeerOfOurNetwork", kPeerA, true, false, 0},
        {"ANewPeerOfOurNetwork", kPeerB, true, false, 0},
        {"AnotherNetwork", kPeerB, false, true, 0},
        {"AJoinedPeerOfANetworkOneLastByteAway", kPeerA, true, true, 0x01},
    };
    // Static because the callback slot holds a plain function pointer, and a lambda converted to
    // one cannot capture a local.
    static int ups;
    for (const up_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = created();
        joined_peer(vap, kPeerA);
        // Work queued by the create runs out before the counter is set, so that any count comes
        // from the beacons below.
        plat_workitems_drain();
        ic->ic_opmode = IEEE80211_M_IBSS; // the device mode in which RUN in RUN starts the vap again
        ups = 0;
        // Counts and reports success without bringing anything up, which keeps the device's real
        // start out of the test.
        vap->vap_cb.vap_cb_up = [](ieee80211vap *) {
            ++ups;
            return 0;
        };
        calls.clear();
        UCHAR bssid[6];
        std::memcpy(bssid, c.ownNetwork ? vap->vap_bss->bssid : kOtherNet, 6);
        bssid[5] ^= c.bssidXor;
        // Three beacons with TSF 5000, 5100 and 5200, all later than the local 10. Repeating them
        // shows that the running vap is left alone each time, not just at the first.
        for (ULONGLONG tsf = 5000; tsf < 5300; tsf += 100)
            hear(vap, c.sender, bssid, tsf, 10);
        EXPECT_EQ(vap->vap_state, static_cast<ULONG>(IEEE80211_S_RUN));
        EXPECT_TRUE(ieee80211_vap_is_active(vap));
        if (c.merges) {
            // At least one and not exactly one, since the number of up calls within a merge is not
            // part of the rule being tested.
            EXPECT_GE(ups, 1) << "a merge brings the vap up on the new BSSID";
            EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, bssid, 6), 0);
        } else {
            EXPECT_EQ(ups, 0) << "our own network's beacons restarted the vap";
            for (const auto &k : calls) {
                EXPECT_NE(k.slot, IEEE80211_MLME_SLOT_IBSS_MERGE_START);
            }
            // For the new sender this also shows that a later TSF in our own network does not keep
            // the peer from joining.
            EXPECT_EQ(state_of(c.sender), IEEE80211_NODE_JOIN_JOINED);
        }
        calls.clear();
        remove(vap);
        ic->ic_opmode = IEEE80211_M_STA;
    }
}

// After a merge into a network whose BSSID is the old one's but for the
// last byte, a joined peer still beaconing the old BSSID has left ours.
TEST_F(AdhocMlmeTest, AJoinedPeerStayingInTheNetworkWeMergedFromLeaves)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    plat_workitems_drain();
    ic->ic_opmode = IEEE80211_M_IBSS;
    vap->vap_cb.vap_cb_up = [](ieee80211vap *) { return 0; };
    UCHAR old[6], merged[6];
    std::memcpy(old, vap->vap_bss->bssid, 6);
    std::memcpy(merged, old, 6);
    // One bit apart, so the departure checked at the end depends on the last byte of the BSSID
    // being compared.
    merged[5] ^= 0x01;
    for (ULONGLONG tsf = 5000; tsf < 5300; tsf += 100)
        hear(vap, kPeerB, merged, tsf, 10);
    ASSERT_EQ(std::memcmp(vap->vap_bss->bssid, merged, 6), 0);
    // Needed for the final check to mean something: the merge itself must not already have taken
    // the peer out.
    ASSERT_EQ(state_of(kPeerA), IEEE80211_NODE_JOIN_JOINED);
    calls.clear();
    // The local TSF is the maximum here, so the old network's beacon cannot pull the vap back by a
    // second merge.
    hear(vap, kPeerA, old, 6000, ~0ull);
    EXPECT_NE(state_of(kPeerA), IEEE80211_NODE_JOIN_JOINED);
    remove(vap);
    ic->ic_opmode = IEEE80211_M_STA;
}

// ---- Authentication ----
TEST_F(AdhocMlmeTest, OpenAuthenticationFromAJoinedPeerIsAnswered)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    hear(vap, kPeerB, vap->vap_bss->bssid, 100, ~0ull, IEEE80211_CAPINFO_IBSS, kSsid, 4);
    calls.clear();
    struct auth_case {
        const UCHAR *from;
        USHORT alg, seq;
        bool answered;
    };
    ieee80211_node *b = peer(kPeerB);
    // B was accepted by the beacon above, so its state is set back by hand. That gives a sender
    // with a node in the table that has not joined.
    b->join_state = IEEE80211_NODE_JOIN_NEW; // heard, not joined
    ieee80211_free_node(b);
    // The fields are sender, algorithm and sequence. Open system is algorithm 0 and starts with
    // sequence 1; the other rows change one field each and must be dropped without a reply or a
    // report.
    const auth_case cases[] = {
        {kPeerA, 0, 1, true}, {kPeerA, 1, 1, false}, {kPeerA, 0, 3, false}, {kPeerB, 0, 1, false},
    };
    for (const auth_case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from[4]) << " alg " << c.alg << " seq " << c.seq);
        ieee80211_node *ni = peer(c.from);
        ieee80211_mlme_recv_auth(ni, c.alg, c.seq, 0, nullptr, 0, nullptr, 0, nullptr);
        ieee80211_free_node(ni);
        if (c.answered) {
            ASSERT_EQ(sent_kinds(), std::vector<UCHAR>{0xB0});
            // The authentication body holds algorithm, sequence and status at offsets 24, 26 and
            // 28, so these lines check for the second message of the exchange with a success
            // status.
            EXPECT_EQ(adhoc_le16(sent[0], 26), 2);
            EXPECT_EQ(adhoc_le16(sent[0], 28), 0);
            ASSERT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_AUTH_INDICATION});
            EXPECT_EQ(calls[0].status, 0);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(calls.empty());
        }
        sent.clear();
        calls.clear();
    }
}

// ---- Pause, resume, stop ----
TEST_F(AdhocMlmeTest, PauseDeauthenticatesJoinedPeersWhenNoSimpleAuthIsAllowed)
{
    struct pause_case {
        const char *name;
        std::initializer_list<ULONG> auth;
        bool deauth;
    };
    // Shared key alone is enough to spare the peers, as open alone is in the merge test; they are
    // deauthenticated when neither is allowed.
    const pause_case cases[] = {
        {"SharedAllowed", {IEEE80211_AUTH_SHARED}, false},
        {"NeitherAllowed", {IEEE80211_AUTH_WPA}, true},
    };
    for (const pause_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = created();
        joined_peer(vap, kPeerA);
        joined_peer(vap, kPeerB);
        UCHAR bssid[6];
        std::memcpy(bssid, vap->vap_bss->bssid, 6);
        // Holding a reference keeps the old node's memory from being reused, so the later pointer
        // comparison cannot match by accident. It is released once that check is done.
        ieee80211_node *oldBss = ieee80211_ref_bss_node(vap);
        allow_auth(vap, c.auth);
        sent.clear();
        ASSERT_EQ(wlan_mlme_pause(vap), 0);
        // Two joined peers give two frames. When simple authentication is allowed the peers are
        // dropped without a word on the air.
        EXPECT_EQ(sent_kinds(), (c.deauth ? std::vector<UCHAR>{0xC0, 0xC0} : std::vector<UCHAR>{}));
        for (const auto &f : sent)
            EXPECT_EQ(adhoc_le16(f, 24), 3);
        EXPECT_EQ(peer(kPeerA), nullptr) << "peers are dropped";
        EXPECT_EQ(peer(kPeerB), nullptr);
        EXPECT_NE(vap->vap_bss, oldBss) << "a fresh copy of the bss node";
        EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, bssid, 6), 0);
        EXPECT_FALSE(adhoc_timer_armed(vap));
        ieee80211_free_node(oldBss);
        // A non-zero value planted here makes it visible that the resume clears the TSF of the bss
        // node.
        vap->vap_bss->tsf = 1234;
        EXPECT_EQ(wlan_mlme_resume(vap), 0);
        EXPECT_EQ(vap->vap_bss->tsf, 0u);
        EXPECT_EQ(vap->vap_state, static_cast<ULONG>(IEEE80211_S_RUN));
        EXPECT_TRUE(adhoc_timer_armed(vap));
        calls.clear();
        remove(vap);
    }
}

// A stop that comes while a timer pass runs (here: the port stops the
// network from the report the pass makes) leaves no timer armed behind it,
// and a deleted vap's timer never fires.
TEST_F(AdhocMlmeTest, TheTimerNeverOutlivesAStop)
{
    ieee80211vap *vap = created();
    joined_peer(vap, kPeerA);
    static ieee80211vap *stopVap;
    stopVap = vap;
    // The unary plus turns the lambda into a function pointer, which the cast to PVOID needs. The
    // handler stops the network from inside the report, while the timer pass that made the report
    // is still on the stack.
    table.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] =
        reinterpret_cast<PVOID>(+[](PVOID, const UCHAR *, USHORT) { wlan_mlme_stop_bss(stopVap, 0x10); });
    // Excluding the joined peer is what makes the next pass report a departure and so reach the
    // handler above.
    ASSERT_EQ(wlan_aplist_set_exc_macaddress_list(vap, 1, kPeerA), 0);
    tick(IEEE80211_ADHOC_PERIOD_MS);
    EXPECT_FALSE(adhoc_timer_armed(vap)) << "the pass re-armed the timer after the stop";
    // The pass has to give up its busy mark even though the vap was stopped underneath it.
    EXPECT_EQ(ieee80211_vap_mlme(vap)->im_adhoc_busy, 0);

    // created() expects its own completion to be the sole record, so the earlier reports must go
    // first.
    calls.clear();
    ieee80211vap *other = created();
    EXPECT_TRUE(adhoc_timer_armed(other));
    remove(other);
    // Three periods pass after the delete. There is nothing to compare: a timer still armed would
    // fire here on a vap that no longer exists.
    tick(IEEE80211_ADHOC_PERIOD_MS * 3);
}

} // namespace
