// Ad hoc merge, station join from a scan entry, admission and aging.
#include "umac/node_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Gives the tests below two channels in the device's own table, a builder for scan entries and a
// setter for the wanted SSID. Only one of the two channels is marked active, so a test picks an
// acceptable or an unacceptable channel by choosing chan6 or chan11.
class NodeNetTest : public NodeTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first: it allocates and zeroes the device, so before it ic is
        // null and there is no channel count for add_chan to build on.
        NodeTest::SetUp();
        chan6 = add_chan(2437, IEEE80211_CHAN_G, 6);
        chan11 = add_chan(2462, IEEE80211_CHAN_G, 11);
        // The bit position is the channel number, not the index in ic_channels: channel 6 sits at
        // index 0 but is bit 6 of word 0.
        ic->ic_chan_active[0] |= 1u << 6; // channel 11 is not active
    }
    // Takes the next slot of the device's channel array and advances the count. The returned
    // pointer leads into that array, so tests can compare it directly with vap_bsschan, and it
    // stays good until TearDown frees the device.
    ieee80211_channel *add_chan(USHORT freq, ULONG flags, UCHAR ieee)
    {
        ieee80211_channel *c = &ic->ic_channels[ic->ic_nchans++];
        *c = ieee80211_channel{};
        c->chan_freq = freq;
        c->chan_flags = flags;
        c->chan_ieee = ieee;
        return c;
    }
    // Builds a beacon's worth of scan data from two address bytes: macLast 0x22 and bssidLast 0x01
    // give the sender 02:5A:11:00:B0:22 and the BSSID 02:5A:11:00:B5:01. The entry only points at
    // the SSID text and at the fixture's rates, so both must outlive it. Fields not set here stay
    // zero, which leaves the security and HT element pointers null until a test fills them.
    ieee80211_scan_entry entry(UCHAR macLast, UCHAR bssidLast, const char *ssid, USHORT cap,
                               ieee80211_channel *chan)
    {
        ieee80211_scan_entry se{};
        mac_of(se.se_macaddr, 0xB0, macLast);
        mac_of(se.se_bssid, 0xB5, bssidLast);
        se.se_capinfo = cap;
        se.se_intval = 100;
        se.se_ssid = reinterpret_cast<const UCHAR *>(ssid);
        se.se_ssid_len = static_cast<UCHAR>(std::strlen(ssid));
        se.se_chan = chan;
        se.se_rates = rates;
        return se;
    }
    // Makes ssid the vap's single wanted network. The length is stored first because the copy uses
    // it, and no terminating zero is copied.
    void desire(ieee80211vap *vap, const char *ssid)
    {
        vap->vap_des_nssid = 1;
        vap->vap_des_ssid[0].len = static_cast<ULONG>(std::strlen(ssid));
        std::memcpy(vap->vap_des_ssid[0].ssid, ssid, vap->vap_des_ssid[0].len);
    }

    ieee80211_channel *chan6 = nullptr, *chan11 = nullptr;
    const UCHAR rates[6] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
};

// A known peer that announces another BSSID is a merge candidate like any
// other: the SSID, privacy and channel checks apply to it too.
struct merge_case {
    const char *name;
    const char *ssid;
    USHORT cap;
    // True announces the second beacon on chan6, false on chan11.
    bool active_chan;
    // The expected return of the merge, 1 or 0. It also decides which BSSID and which refusal
    // count the test expects.
    int merged;
};

class IbssMergeTest : public NodeNetTest, public ::testing::WithParamInterface<merge_case> {};

// The vap starts its own network with the BSSID ending in 01 and hears the peer there. The same
// peer then announces the BSSID ending in 02. A merge moves the vap's bss node to 02 and counts no
// refusal; a refusal leaves it at 01 and counts one.
TEST_P(IbssMergeTest, KnownPeerWithAnotherBssid)
{
    const merge_case &c = GetParam();
    ieee80211vap *vap = add_vap(IEEE80211_M_IBSS);
    desire(vap, "net-a");
    vap->vap_bsschan = chan6;
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    UCHAR ours[6];
    mac_of(ours, 0xB5, 0x01);
    ASSERT_EQ(ieee80211_create_bss_node(vap, ours, reinterpret_cast<const UCHAR *>("net-a"), 5), 0);

    // The peer first heard in our network.
    ieee80211_scan_entry first = entry(0x22, 0x01, "net-a", IEEE80211_CAPINFO_IBSS, chan6);
    ieee80211_node *peer = ieee80211_add_neighbor(vap->vap_bss, &first);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(wlan_node_has_flag(peer, IEEE80211_NODE_AUTH));
    EXPECT_EQ(ieee80211_ibss_merge(peer, &first), 0) << "same BSSID: RUN only";
    // A return of 0 means either that there was nothing to merge or that the candidate was
    // refused. The counter tells the two apart, and it must still be 0 here for the final check to
    // count the second beacon alone.
    EXPECT_EQ(vap->vap_stats.is_ibss_merge_refused, 0u);

    ieee80211_scan_entry other = entry(0x22, 0x02, c.ssid, c.cap, c.active_chan ? chan6 : chan11);
    EXPECT_EQ(ieee80211_ibss_merge(peer, &other), c.merged);
    UCHAR expectedBssid[6];
    mac_of(expectedBssid, 0xB5, c.merged ? 0x02 : 0x01);
    EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, expectedBssid, 6), 0);
    EXPECT_EQ(vap->vap_stats.is_ibss_merge_refused, c.merged ? 0u : 1u);
    // Gives back the reference that came with ieee80211_add_neighbor; TearDown's memory check
    // would otherwise find the peer still allocated.
    ieee80211_free_node(peer);
}

// Each refused row differs from SameSsid in one respect only: the SSID, the privacy bit, the
// channel or the IBSS capability. A failing row therefore points at a single check. GoogleTest
// builds the test names from the name field, so those must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Candidates, IbssMergeTest,
    ::testing::Values(merge_case{"SameSsid", "net-a", IEEE80211_CAPINFO_IBSS, true, 1},
                      merge_case{"OtherSsid", "net-b", IEEE80211_CAPINFO_IBSS, true, 0},
                      merge_case{"PrivacyMismatch", "net-a", IEEE80211_CAPINFO_IBSS | IEEE80211_CAPINFO_PRIVACY,
                                 true, 0},
                      merge_case{"InactiveChannel", "net-a", IEEE80211_CAPINFO_IBSS, false, 0},
                      merge_case{"NotIbss", "net-a", IEEE80211_CAPINFO_ESS, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeNetTest, UnknownTransmitterOfAnotherSsidCountsARefusal)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_IBSS);
    desire(vap, "net-a");
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    ieee80211_scan_entry se = entry(0x30, 0x30, "net-z", IEEE80211_CAPINFO_IBSS, chan6);
    // No node exists for the sender ending in B0:30, so the vap's own bss node is passed in its
    // place.
    EXPECT_EQ(ieee80211_ibss_merge(vap->vap_bss, &se), 0);
    EXPECT_EQ(vap->vap_stats.is_ibss_merge_refused, 1u);
}

TEST_F(NodeNetTest, StationJoinReplacesAStaleApNodeAndClampsTheInterval)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    ieee80211_scan_entry se = entry(0x40, 0x40, "home", IEEE80211_CAPINFO_ESS, chan6);
    // A node for the AP's address is put in the table before the join. The test's own reference
    // keeps it readable afterwards, which the check of stale->table needs.
    ieee80211_node *stale = ieee80211_alloc_node(&ic->ic_sta, vap, se.se_macaddr);
    se.se_intval = 5;
    ASSERT_EQ(ieee80211_sta_join(vap, &se), 0);
    EXPECT_EQ(stale->table, nullptr) << "the stale node left the table";
    EXPECT_NE(vap->vap_bss, stale);
    // The announced interval of 5 is raised to the lower limit of 10; further down, 20000 is cut
    // to the upper limit of 10000.
    EXPECT_EQ(vap->vap_bss->intval, 10);
    EXPECT_EQ(vap->vap_bss->esslen, 4);
    EXPECT_EQ(vap->vap_bsschan, chan6);
    EXPECT_EQ(kinds(), std::vector<std::string>{"node"}) << "the AP node entered the firmware";
    ieee80211_free_node(stale);

    se.se_intval = 20000;
    ASSERT_EQ(ieee80211_sta_join(vap, &se), 0);
    EXPECT_EQ(vap->vap_bss->intval, 10000);
    // Rejoining removed the old AP node from the firmware first.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"node", "node-remove", "node"}));

    // An entry without a channel cannot be joined, and the call reports that as a failure status.
    se.se_chan = nullptr;
    EXPECT_EQ(ieee80211_sta_join(vap, &se), static_cast<int>(STATUS_UNSUCCESSFUL));
}

// With a maximum of 8, seven stations get the AIDs 1 to 7 and the eighth join fails.
TEST_F(NodeNetTest, JoinFailsWhenAidsRunOutAndTheStationLeaves)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, 1, 8);
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    std::vector<ieee80211_node *> held;
    for (UCHAR i = 1; i <= 7; ++i) {
        held.push_back(alloc(ap, 0x50, i));
        ASSERT_EQ(ieee80211_node_join(held.back()), 0);
        // The two top bits are set in the stored value, so AID 1 reads 0xC001 and AID 7 reads
        // 0xC007.
        EXPECT_EQ(held.back()->associd, 0xC000 | i);
    }
    EXPECT_EQ(ic->ic_sta_assoc, 7u);
    ieee80211_node *late = alloc(ap, 0x50, 8);
    EXPECT_EQ(ieee80211_node_join(late), -1);
    EXPECT_EQ(late->table, nullptr) << "a station without an AID leaves";
    // The failed join has already taken the node out of the table, so only the test's reference is
    // left to drop.
    ieee80211_free_node(late);
    for (ieee80211_node *ni : held) {
        // Leaving gives back the AID and the association counts; freeing then drops the reference
        // from alloc. Both are needed, since the checks below want the counts and the AID bitmap
        // back at zero.
        ieee80211_node_leave(ni);
        ieee80211_free_node(ni);
    }
    EXPECT_EQ(ic->ic_sta_assoc, 0u);
    EXPECT_EQ(ap->vap_sta_assoc, 0u);
    EXPECT_EQ(ap->vap_aid_bitmap[0], 0u);
}

TEST_F(NodeNetTest, AgingExpiresIdleNodesButNeverABssNode)
{
    ieee80211vap *sta = add_vap(IEEE80211_M_STA, 1);
    ASSERT_EQ(ieee80211_node_latevattach(sta), 0);
    ieee80211_node *ap = alloc(sta, 0x60, 1);
    // The vap takes over the reference from alloc, so the test does not free ap; the detach in
    // TearDown lets it go.
    ieee80211_sta_join_bss(ap); // the vap's bss node, in the table
    ieee80211_node *idle = alloc(sta, 0x60, 2);
    ieee80211_free_node(idle); // only the table holds it
    // A count of 1 would run out within the three passes, so the node's survival is due to its
    // being the bss node and not to time left.
    ap->inact = 1;
    for (int pass = 0; pass < 3; ++pass)
        ieee80211_timeout_stations(&ic->ic_sta);
    EXPECT_EQ(find(0x60, 2), nullptr) << "a new node goes after two passes";
    EXPECT_EQ(sta->vap_stats.is_node_timeout, 1u);
    EXPECT_EQ(ap->inact, 0);
    EXPECT_EQ(ap->table, &ic->ic_sta) << "the bss node never expires";
    EXPECT_EQ(ic->ic_sta.nt_gen, 4u);
}

// Protection belongs to the device and not to one vap: the second vap has no stations, yet its ERP
// element must be rebuilt too. The first non-ERP station switches protection on, the second only
// raises the count, and protection goes off when the last one leaves.
TEST_F(NodeNetTest, NonErpStationsSwitchProtectionOnAndOff)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, 1, 16);
    ieee80211vap *other = add_vap(IEEE80211_M_HOSTAP, 2);
    ap->vap_bsschan = chan6;
    ic->ic_protmode = 1;
    ic->ic_caps |= IEEE80211_C_SHPREAMBLE;
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    ieee80211_node *erp = alloc(ap, 0x70, 1);
    erp->capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME | IEEE80211_CAPINFO_SHORT_PREAMBLE;
    // Seven rates: the four that b1 and b2 also list, plus 12, 24 and 48, which mark this station
    // as ERP.
    erp->rates = ieee80211_rateset{7, {2, 4, 11, 12, 22, 24, 48}};
    ASSERT_EQ(ieee80211_node_join(erp), 0);
    EXPECT_TRUE(wlan_node_has_flag(erp, IEEE80211_NODE_ERP));
    EXPECT_EQ(ic->ic_nonerp_sta, 0u);

    ieee80211_node *b1 = alloc(ap, 0x70, 2), *b2 = alloc(ap, 0x70, 3);
    for (ieee80211_node *ni : {b1, b2}) {
        // Without the short preamble capability these stations also force the Barker preamble,
        // which is checked through IEEE80211_F_USEBARKER.
        ni->capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME;
        ni->rates = ieee80211_rateset{4, {2, 4, 11, 22}};
    }
    ASSERT_EQ(ieee80211_node_join(b1), 0);
    EXPECT_EQ(ic->ic_nonerp_sta, 1u);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEBARKER);
    EXPECT_EQ(ap->vap_erp_update + other->vap_erp_update, 2u) << "every vap rebuilds its ERP element";
    // Cleared so that the next sum shows only what the join of b2 does.
    ap->vap_erp_update = other->vap_erp_update = 0;
    ASSERT_EQ(ieee80211_node_join(b2), 0);
    EXPECT_EQ(ic->ic_nonerp_sta, 2u);
    EXPECT_EQ(ap->vap_erp_update + other->vap_erp_update, 0u) << "the second changes nothing";

    ieee80211_node_leave(b1);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    ieee80211_node_leave(b2);
    EXPECT_EQ(ic->ic_nonerp_sta, 0u);
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SHPREAMBLE);
    EXPECT_EQ(ap->vap_erp_update + other->vap_erp_update, 2u);
    ieee80211_node_leave(erp);
    EXPECT_EQ(ic->ic_sta_assoc, 0u);
    for (ieee80211_node *ni : {erp, b1, b2})
        ieee80211_free_node(ni);
}

TEST_F(NodeNetTest, AnExpiredUnassociatedApNodeIsReportedWithReason2)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, 1);
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    // The handler is a lambda turned into a plain function pointer, so it can capture nothing and
    // must reach its record through static storage. The record outlives a run of the test, hence
    // the clear.
    static std::vector<std::pair<PVOID, USHORT>> left;
    left.clear();
    static ieee80211_mlme_event_handler_table table{};
    table.slots[IEEE80211_MLME_SLOT_STA_LEFT] = reinterpret_cast<PVOID>(
        +[](PVOID arg, const UCHAR *, USHORT reason) { left.push_back({arg, reason}); });
    // The second argument is handed back to the handler as its first, which is why the record is
    // expected to hold ap.
    ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(ap, ap, &table), 0);
    ieee80211_node *ni = alloc(ap, 0x80, 1);
    ieee80211_free_node(ni);
    ieee80211_timeout_stations(&ic->ic_sta);
    EXPECT_TRUE(left.empty());
    ieee80211_timeout_stations(&ic->ic_sta);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, ap);
    EXPECT_EQ(left[0].second, 2);
    // Zero even though the vap has a bss node: the one made by the late attach is not in the
    // station table.
    EXPECT_EQ(table_size(), 0);
}


// ---- Node set-up from a scan entry: the peer's security and HT elements ----------------------------
namespace node_setup_test {

// RSN_SHORT differs from this element in one byte, the number of pairwise suites, so a refusal
// there can only come from that count.
const UCHAR RSN_CCMP_PSK[] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                              1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
// Three pairwise suites announced, one present.
const UCHAR RSN_SHORT[] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 3, 0, 0x00, 0x0F, 0xAC, 4,
                           1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
const UCHAR WPA_TKIP_PSK[] = {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0,
                              0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2};
const UCHAR WAPI_PSK[] = {68, 20, 1, 0, 1, 0, 0x00, 0x14, 0x72, 2, 1, 0, 0x00, 0x14, 0x72, 1,
                          0x00, 0x14, 0x72, 1, 0, 0};

// One scan entry's security elements and what the node should hold afterwards. A null pointer
// means the element is absent. The four masks matter only when result is 0; after a refusal the
// node must keep its earlier values.
struct security_case {
    const char *name;
    const UCHAR *rsn, *wpa, *wapi;
    int result;
    ULONG authmodes, ucast, mcast, mgmt;
};

// GoogleTest finds this by argument type and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const security_case &c, std::ostream *os) { *os << c.name; }

class NodeSetupSecurity : public NodeNetTest, public ::testing::WithParamInterface<security_case> {};

// Each row runs twice: first straight into the node set-up, then through a full station join,
// which must return the same result.
TEST_P(NodeSetupSecurity, ElementsReachTheNodeOrRefuseIt)
{
    const security_case &c = GetParam();
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ieee80211_scan_entry se = entry(0x50, 0x50, "sec", IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_PRIVACY, chan6);
    se.se_rsn = c.rsn;
    se.se_wpa = c.wpa;
    se.se_wapi = c.wapi;
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, se.se_macaddr);
    ASSERT_NE(ni, nullptr);
    // A copy taken before the set-up, so that a refused element can be shown to have changed none
    // of the compared fields.
    const ieee80211_rsn_info before = ni->rsn;
    EXPECT_EQ(ieee80211_setup_node_from_entry(ni, &se), c.result);
    EXPECT_EQ(ni->rsn.authmodes, c.result ? before.authmodes : c.authmodes);
    EXPECT_EQ(ni->rsn.ucastciphers, c.result ? before.ucastciphers : c.ucast);
    EXPECT_EQ(ni->rsn.mcastciphers, c.result ? before.mcastciphers : c.mcast);
    if (!c.result) {
        EXPECT_EQ(ni->rsn.mgmtciphers, c.mgmt);
    }
    // The node leaves the table so that the join below starts without one for this address.
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
    // The station join gives the set-up's refusal and keeps its bss node.
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    ieee80211_node *bss = vap->vap_bss;
    EXPECT_EQ(ieee80211_sta_join(vap, &se), c.result);
    // The bss node stays the same exactly when the join is refused.
    EXPECT_EQ(vap->vap_bss == bss, c.result != 0);
}

constexpr int BAD = static_cast<int>(STATUS_INVALID_PARAMETER);
// A malformed RSN element refuses the node when it stands alone, but with a good WPA element
// beside it the set-up goes on and the WPA masks are expected. With no element at all, the privacy
// bit that the test sets in each entry leads to WEP.
INSTANTIATE_TEST_SUITE_P(
    Elements, NodeSetupSecurity,
    ::testing::Values(security_case{"Rsn", RSN_CCMP_PSK, nullptr, nullptr, 0, 0x40, 0x8, 0x8, 0},
                      security_case{"MalformedRsn", RSN_SHORT, nullptr, nullptr, BAD, 0, 0, 0, 0},
                      security_case{"MalformedRsnThenWpa", RSN_SHORT, WPA_TKIP_PSK, nullptr, 0, 0x20, 0x2, 0x2, 0},
                      security_case{"WapiOnAVapWithoutWapi", nullptr, nullptr, WAPI_PSK, BAD, 0, 0, 0, 0},
                      security_case{"NoElementMeansWep", nullptr, nullptr, nullptr, 0, 0x2, 0x1, 0x1, 0x80}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeNetTest, HtElementsAndTheMakersElementReachTheNode)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ic->ic_ht_flags = 0x3; // both short guard intervals enabled
    UCHAR htcap[28] = {45, 26, 0x62, 0x00, 0x1B};
    UCHAR htinfo[24] = {61, 22, 6, 0x05}; // extension above, any width
    const UCHAR maker[11] = {221, 9, 0x02, 0x5A, 0x11, 4, 1, 0, 0x03, 0x00, 7};
    ieee80211_scan_entry se = entry(0x60, 0x60, "ht", IEEE80211_CAPINFO_ESS, chan6);
    // The entry keeps a pointer to the array, so the later change of htcap[1] reaches it without a
    // new assignment.
    se.se_htcap = htcap;
    se.se_htinfo = htinfo;
    se.se_wyn_ext = maker;
    ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, se.se_macaddr);
    ASSERT_EQ(ieee80211_setup_node_from_entry(ni, &se), 0);
    EXPECT_TRUE(ieee80211_node_is_ht(ni));
    EXPECT_EQ(ni->htcap, 0x62);
    EXPECT_EQ(ni->chwidth, 1);
    EXPECT_EQ(ni->ext_chan_offset, 1);
    // The byte 0x1B carries both values: its low two bits are 3, giving 2^(13+3) - 1 = 65535, and
    // the next three bits are 6, the density code checked below.
    EXPECT_EQ(ni->maxampdu, 0xFFFF) << "A-MPDU factor 3";
    EXPECT_EQ(ni->mpdudensity_code, 6);
    EXPECT_EQ(wlan_node_flags(ni) & (0x200 | 0x400 | IEEE80211_NODE_WEPTKIP_HT), 0x200u | 0x400u | 0x2000u);
    EXPECT_EQ(ni->vendor_ht_param, 7);
    // A short HT capabilities element is not applied: the peer is not HT.
    htcap[1] = 20;
    // A fresh node is needed, because the old one already carries the HT state from the first
    // set-up.
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
    ni = ieee80211_alloc_node(&ic->ic_sta, vap, se.se_macaddr);
    ASSERT_EQ(ieee80211_setup_node_from_entry(ni, &se), 0);
    EXPECT_FALSE(ieee80211_node_is_ht(ni));
    // The HT information element is still present and well formed, but without usable capabilities
    // it does not make the peer HT.
    EXPECT_EQ(ni->htcap, 0);
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
}

TEST_F(NodeNetTest, CreatedAndDuplicatedBssNodesCarryTheSecurityParameters)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    vap->vap_rsn.authmodes = 1u << IEEE80211_AUTH_RSNA;
    vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    vap->vap_rsn.keymgmt = 0x2;
    // The security parameters are set before this call because it copies them to the new bss node.
    ASSERT_EQ(ieee80211_create_bss(vap, reinterpret_cast<const UCHAR *>("ap"), 2), 0);
    ieee80211_node *bss = vap->vap_bss;
    EXPECT_TRUE(bss->capinfo & IEEE80211_CAPINFO_PRIVACY);
    EXPECT_EQ(std::memcmp(&bss->rsn, &vap->vap_rsn, sizeof bss->rsn), 0);
    UCHAR sta[6];
    mac_of(sta, 0x70, 0x01);
    // The station's node gets the same parameters as the bss node, without a scan entry to read
    // them from.
    ieee80211_node *ni = ieee80211_dup_bss(vap, sta);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(ni->rsn.authmodes, 1u << IEEE80211_AUTH_RSNA);
    EXPECT_EQ(ni->rsn.ucastciphers, 1u << IEEE80211_CIPHER_AES_CCM);
    EXPECT_EQ(ni->rsn.keymgmt, 0x2);
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
}

TEST_F(NodeNetTest, AdHocJoinRefusesAMalformedSecurityElement)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_IBSS);
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_node *bss = vap->vap_bss;
    ieee80211_scan_entry se = entry(0x80, 0x80, "adhoc", IEEE80211_CAPINFO_IBSS | IEEE80211_CAPINFO_PRIVACY, chan6);
    se.se_rsn = RSN_SHORT;
    EXPECT_EQ(ieee80211_ibss_join(vap, &se), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(vap->vap_bss, bss) << "a refused join leaves the vap on its network";
    // Only the element changes between the two joins, so the first refusal is due to it alone.
    se.se_rsn = RSN_CCMP_PSK;
    ASSERT_EQ(ieee80211_ibss_join(vap, &se), 0);
    EXPECT_EQ(vap->vap_bss->rsn.authmodes, 0x40u);
    EXPECT_EQ(vap->vap_bss->rsn.ucastciphers, 0x8u);
}

} // namespace node_setup_test

} // namespace
