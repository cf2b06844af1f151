// The glue's node members over the lower MAC's node record, U-APSD trigger
// tracking, the firmware indexes, and the lower MAC's signal averages.
#include "lmac/wyn_node.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/node_fixture.h"
#include "umac/wyn_glue_vap.h"

namespace {

TEST_F(NodeTest, GlueNodeCarriesALowerMacNodeUntilItsLastReference)
{
    with_lower();
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = alloc(vap, 1, 1);
    ASSERT_NE(ni, nullptr);
    wyn_dev_node *an = wyn_node_of(ni)->wn_handle;
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(sc->sc_nodelist, an);
    EXPECT_EQ(an->an_node, ni);
    EXPECT_EQ(an->an_word, 0xFFFF);
    EXPECT_EQ(wyn_get_noderssi(an, -1, WYN_RSSI_RX), 0xFF) << "no sample yet";

    // Leaving the table cleans the lower-MAC node up; it stays on the list
    // while the holder keeps the upper node.
    ieee80211_sta_leave(ni);
    EXPECT_TRUE(an->an_flags & WYN_AN_CLEANUP);
    EXPECT_EQ(sc->sc_nodelist, an);
    // The last reference frees the upper node, then the lower one, which
    // is found through the handle remembered before the upper node went.
    ieee80211_free_node(ni);
    EXPECT_EQ(sc->sc_nodelist, nullptr);
}

TEST_F(NodeTest, PausingTheNodesOfAVapOnlyActsOnChanges)
{
    with_lower();
    ieee80211vap *a = add_vap(IEEE80211_M_HOSTAP, 1);
    ieee80211vap *b = add_vap(IEEE80211_M_HOSTAP, 2);
    ieee80211_node *na = alloc(a, 1, 1), *nb = alloc(b, 2, 2);
    wlan_node_flags_set(na, IEEE80211_NODE_UAPSD | IEEE80211_NODE_UAPSD_SP);
    wyn_dev_node *ha = wyn_node_of(na)->wn_handle, *hb = wyn_node_of(nb)->wn_handle;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(wyn_ic_vap_pause_nodes(ic, a, 1), 0);
    for (const wyn_tx_tid &t : ha->an_tx_tid)
        EXPECT_EQ(t.paused, 1) << "the second pause changed nothing";
    for (const wyn_tx_tid &t : hb->an_tx_tid)
        EXPECT_EQ(t.paused, 0) << "another vap's node";
    EXPECT_TRUE(wlan_node_has_flag(na, IEEE80211_NODE_PAUSED));
    EXPECT_FALSE(wlan_node_has_flag(na, IEEE80211_NODE_UAPSD_SP)) << "the service period ends";
    wyn_ic_vap_pause_nodes(ic, nullptr, 0);
    for (const wyn_tx_tid &t : ha->an_tx_tid)
        EXPECT_EQ(t.paused, 0);
    EXPECT_FALSE(wlan_node_has_flag(na, IEEE80211_NODE_PAUSED));
    ieee80211_free_node(na);
    ieee80211_free_node(nb);
}

// ---- U-APSD tracking ------------------------------------------------------------------------------
class UapsdTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        vap = add_vap(IEEE80211_M_HOSTAP);
        ni = alloc(vap, 7, 7);
        wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
        ni->uapsd_trigger[2] = 1; // video
        ni->uapsd_maxsp = 4;
    }
    void TearDown() override
    {
        ieee80211_free_node(ni);
        NodeTest::TearDown();
    }
    LONG stat(int i) const { return ni->uapsd_stats[i]; }
    void eosp(const std::vector<UCHAR> &f, int keep)
    {
        wbuf b{};
        b.data = const_cast<UCHAR *>(f.data());
        b.pkt_len = static_cast<USHORT>(f.size());
        wyn_cb_uapsd_eosp_done(ni, &b, keep);
    }

    ieee80211vap *vap = nullptr;
    ieee80211_node *ni = nullptr;
};

TEST_F(UapsdTest, RetriedTriggerAfterTheServicePeriodIsADuplicate)
{
    rx(qos(0xC8, true, false, 0, 0x100)); // QoS null, PM set: asleep
    EXPECT_TRUE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SLEEP));
    EXPECT_EQ(stat(IEEE80211_UAPSD_SLEEPS), 1);

    auto trigger = qos(0x88, true, false, 5, 0x230);
    rx(trigger);
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 1);
    EXPECT_TRUE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SP));
    EXPECT_EQ(ni->uapsd_last_seq[2], 0x230);

    // Frames during the service period are not tracked.
    rx(qos(0x88, true, false, 5, 0x240));
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 1);

    eosp(qos(0x88, false, false, 5, 0, true), 0);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SP));
    EXPECT_EQ(stat(IEEE80211_UAPSD_EOSP), 1);

    auto retried = trigger;
    retried[1] |= 0x08;
    rx(retried);
    EXPECT_EQ(stat(IEEE80211_UAPSD_DUP_TRIGGERS), 1);
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 1) << "the retry starts nothing";
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SP));

    // The same sequence number without the retry bit is a new trigger.
    rx(trigger);
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 2);
}

TEST_F(UapsdTest, WakingClearsTheServicePeriodAndOnlyTriggerCategoriesCount)
{
    rx(qos(0xC8, true, false, 0, 1));
    rx(qos(0x88, true, false, 0, 2)); // best effort: not trigger-enabled
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 0);
    rx(qos(0x88, true, false, 4, 3));
    EXPECT_TRUE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SP));
    // During a service period the PM change is seen by the trigger check path.
    rx_trigger(qos(0xC8, false, false, 0, 4), 0);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SLEEP | IEEE80211_NODE_UAPSD_SP));
    EXPECT_EQ(stat(IEEE80211_UAPSD_WAKEUPS), 1);
    // A trigger during a service period is counted and ignored there.
    rx(qos(0xC8, true, false, 0, 5));
    rx(qos(0x88, true, false, 5, 6));
    rx_trigger(qos(0x88, true, false, 5, 7), 1);
    EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS_IN_SP), 1);
}

// A frame cut short anywhere is read only as far as it goes (the sanitizer
// sees any byte read past its end) and tracked only by the steps it is
// long enough for.
TEST_F(UapsdTest, ShortFramesAreReadOnlyWithinTheirLength)
{
    rx(qos(0xC8, true, false, 0, 1)); // asleep
    const auto trigger = qos(0x88, true, false, 5, 0x230);
    struct Case {
        ULONG len;
        bool found; // long enough to name the sender
    } cases[] = {{0, false}, {1, false}, {2, false}, {15, false}, {16, true}, {24, true}, {25, true}};
    for (const Case &c : cases) {
        // Its own allocation of exactly len bytes.
        std::vector<UCHAR> cut(trigger.begin(), trigger.begin() + c.len);
        cut.shrink_to_fit();
        const LONG refs = ni->refcount;
        wyn_cb_rx_ps_track(ic, cut.data(), c.len, 255, 0);
        rx_trigger(cut, 1);
        EXPECT_EQ(ni->refcount, refs) << c.len;
        EXPECT_EQ(stat(IEEE80211_UAPSD_TRIGGERS), 0) << c.len << " bytes hold no QoS control field";
    }
    // A PM change needs only the frame control and the sender's address.
    auto awake = qos(0xC8, false, false, 0, 2);
    awake.resize(16);
    awake.shrink_to_fit();
    rx(awake);
    EXPECT_EQ(stat(IEEE80211_UAPSD_WAKEUPS), 1);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SLEEP));
}

// The owner of the frame's key-cache entry is tracked even when the frame's
// address names no node; its reference is taken and given back.
TEST_F(UapsdTest, KeyCacheOwnerIsTrackedByReference)
{
    NdisAllocateSpinLock(&dev->keyix_lock);
    dev->keyix_node[5] = ieee80211_ref_node(ni);
    auto sleep = qos(0xC8, true, false, 0, 1);
    sleep[15] = 0x55; // an address the table does not know
    const LONG refs = ni->refcount;
    wyn_cb_rx_ps_track(ic, sleep.data(), sleep.size(), 5, 0);
    EXPECT_TRUE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SLEEP));
    EXPECT_EQ(ni->refcount, refs);
    // An index beyond the table falls back to the address.
    auto wake = qos(0xC8, false, false, 0, 2);
    wyn_cb_rx_ps_track(ic, wake.data(), wake.size(), 200, 0);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SLEEP));
    dev->keyix_node[5] = nullptr;
    ieee80211_free_node(ni);
    NdisFreeSpinLock(&dev->keyix_lock);
}

TEST(NodeTidTest, TidsMapToAccessCategories)
{
    const int expected[16] = {0, 1, 1, 0, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    for (int tid = 0; tid < 16; ++tid)
        EXPECT_EQ(wyn_tid_to_ac(tid), expected[tid]) << "TID " << tid;
}

// ---- Firmware indexes --------------------------------------------------------------------------------
TEST_F(NodeTest, FirmwareIndexOfAnUnknownNodeIsNoIndex)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ASSERT_EQ(ieee80211_add_vap_target(vap), 0);
    ieee80211_node *a = alloc(vap, 1, 1), *b = alloc(vap, 2, 2), *c = alloc(vap, 3, 3);
    ieee80211_add_node_target(a, vap, 0);
    ieee80211_add_node_target(b, vap, 0);
    EXPECT_EQ(wyn_find_tgt_node_index(a), 0);
    EXPECT_EQ(wyn_find_tgt_node_index(b), 1);
    EXPECT_EQ(wyn_find_tgt_node_index(c), WYN_TGT_NODE_NONE);
    EXPECT_GE(WYN_TGT_NODE_NONE, IEEE80211_NODE_TARGET_MAX) << "not a valid index";
    EXPECT_EQ(wyn_cb_tgt_vap_index(ic, b), 0);
    EXPECT_EQ(wyn_cb_tgt_vap_index(ic, c), 0xFF);

    // A P2P vap's peer without a slot of its own uses the bss node's.
    vap->vap_create_flags = 0x80;
    ieee80211_node *bss = alloc(vap, 9, 9);
    ieee80211_sta_join_bss(bss);
    ieee80211_add_node_target(bss, vap, 0);
    EXPECT_EQ(wyn_find_tgt_node_index(c), 2);
    // A new bss node one last address byte from the old one has no slot yet.
    ieee80211_node *bss2 = alloc(vap, 9, 8);
    ieee80211_sta_join_bss(bss2);
    EXPECT_EQ(wyn_find_tgt_node_index(c), WYN_TGT_NODE_NONE);
    for (ieee80211_node *ni : {a, b, c})
        ieee80211_free_node(ni);
}

// ---- Lower-MAC signal averages ---------------------------------------------------------------------
TEST(NodeRssiTest, AveragesRoundHalfUp)
{
    struct {
        LONG value;
        UCHAR db;
    } cases[] = {{0, 0}, {63, 0}, {64, 1}, {191, 1}, {192, 2}, {128 * 60 + 63, 60}, {WYN_RSSI_NONE, 0xFF}};
    for (auto &c : cases)
        EXPECT_EQ(wyn_rssi_round(c.value), c.db) << c.value;
}

TEST(NodeRssiTest, FlagsSelectTheGroupAndTheChain)
{
    wyn_dev_node an{};
    for (int g = 0; g < WYN_RSSI_GROUPS; ++g)
        for (int v = 0; v < WYN_RSSI_VALUES; ++v)
            an.an_rssi[g][v] = (g * 10 + v) * 128;
    struct {
        int chain;
        ULONG flags;
        UCHAR db;
    } cases[] = {{-1, WYN_RSSI_BEACON | WYN_RSSI_RX, 0}, {-1, WYN_RSSI_RX_DATA | WYN_RSSI_TX, 10},
                 {-1, WYN_RSSI_RX, 20},  {1, WYN_RSSI_TX, 32},
                 {2, WYN_RSSI_TX | WYN_RSSI_EXT, 36}, {0, 0, 0xFF}};
    for (auto &c : cases)
        EXPECT_EQ(wyn_get_noderssi(&an, c.chain, c.flags), c.db) << c.chain << " " << c.flags;
    an.an_avg[0] = 191;
    an.an_avg[1] = 0;
    an.an_stat[1] = 77;
    an.an_stat_byte = 5;
    EXPECT_EQ(wyn_get_node_stat(&an, 0), 1u);
    EXPECT_EQ(wyn_get_node_stat(&an, 1), 0u);
    EXPECT_EQ(wyn_get_node_stat(&an, 3), 77u);
    EXPECT_EQ(wyn_get_node_stat(&an, 4), 5u);
    EXPECT_EQ(wyn_get_node_stat(&an, 5), 0u);
}

} // namespace

// ---- New association and cleanup over a recording lower MAC --------------------------------------------
namespace node_glue_assoc {

std::vector<std::string> *g_calls;
wyn_dev_ops g_ops;
void push(const std::string &s) { g_calls->push_back(s); }
int rec_rate(wyn_softc *, PVOID, int isnew, ULONG, const void *, const void *)
{
    push("rate " + std::to_string(isnew));
    return 0;
}
void rec_aggr(wyn_softc *, PVOID, int keep, int uapsd) { push("aggr " + std::to_string(keep) + " " + std::to_string(uapsd)); }
LONG rec_ps(wyn_softc *, PVOID, ULONG v)
{
    push("ps " + std::to_string(v));
    return 0;
}
void rec_cleanup(wyn_softc *sc, wyn_dev_node *an)
{
    push("cleanup");
    g_wyn_dev_ops.node_cleanup(sc, an);
}
USHORT rec_keyalloc(wyn_softc *)
{
    push("keyalloc");
    return IEEE80211_KEYIX_NONE;
}

class NodeAssocTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        with_lower();
        g_calls = &calls;
        g_ops = g_wyn_dev_ops;
        g_ops.rate_newassoc = rec_rate;
        g_ops.node_update_aggr = rec_aggr;
        g_ops.node_set_ps_word = rec_ps;
        g_ops.node_cleanup = rec_cleanup;
        g_ops.key_alloc_single = rec_keyalloc;
        dev->sc_ops = &g_ops;
        // The key set-up reaches the device through the glue's vap.
        std::memset(static_cast<void *>(&wv), 0, sizeof wv);
        wv.wv_dev = dev;
        ap = &wv.vap;
        ap->vap_ic = ic;
        ap->vap_opmode = IEEE80211_M_HOSTAP;
        qfw_os_spinlock_init(&ap->vap_lock);
        const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
        std::memcpy(ap->vap_myaddr, mac, 6);
        ieee80211_vap_inact_defaults(ap);
        ap->vap_next = ic->ic_vaps;
        ic->ic_vaps = ap;
        ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    }
    void TearDown() override
    {
        ieee80211_vap_node_detach(ap);
        plat_workitems_drain(); // the bss node's stopped event
        ap->vap_state_flags |= IEEE80211_VAP_DELETED;
        ieee80211_node_vap_free_aid(ap);
        ic->ic_vaps = ap->vap_next;
        dev->sc_ops = &g_wyn_dev_ops;
        g_calls = nullptr;
        NodeTest::TearDown();
    }
    std::vector<std::string> calls;
    wyn_vap wv;
    ieee80211vap *ap = nullptr;
};

TEST_F(NodeAssocTest, NewAssociationSetsUpRatesAggregationKeyAndBeamforming)
{
    struct row {
        const char *name;
        int isNew;
        UCHAR wps;
        ULONG bssAuth;
        std::vector<std::string> calls;
        USHORT vendor;
    };
    const row rows[] = {
        {"open AP, new", 1, 0, 1u << IEEE80211_AUTH_OPEN, {"rate 1", "aggr 1 1", "keyalloc"}, 0x7FFF},
        {"RSN AP, new", 1, 0, 1u << IEEE80211_AUTH_RSNA, {"rate 1", "aggr 1 1"}, 0x7FFF},
        {"open AP with WPS", 1, 1, 1u << IEEE80211_AUTH_OPEN, {"rate 1", "aggr 1 1"}, 0},
        {"renewed", 0, 0, 1u << IEEE80211_AUTH_OPEN, {"rate 0", "aggr 0 1"}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ap->vap_wps_enabled = r.wps;
        ap->vap_bss->rsn.authmodes = r.bssAuth;
        ieee80211_node *ni = alloc(ap, 1, 1);
        ASSERT_NE(ni, nullptr);
        wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
        ni->vendor_param = 0;
        ni->txbf_flags = 0x4; // compressed steering agreed
        calls.clear();
        ic->ic_newassoc(ni, r.isNew);
        EXPECT_EQ(calls, r.calls);
        EXPECT_EQ(ni->vendor_param, r.vendor);
        EXPECT_EQ(ni->txbf_flags, 0x5) << "feedback request set, mode kept";
        EXPECT_EQ(ni->txbf_state & 0x1, 0x1) << "sounding due";
        ieee80211_sta_leave(ni);
        ieee80211_free_node(ni);
    }
}

// Cleanup clears the key-cache owner entry only when it names this node,
// and drops the reference the entry held.
TEST_F(NodeAssocTest, CleanupReleasesTheKeyOwnerAndThePowerSaveWord)
{
    ieee80211_node *ni = alloc(ap, 2, 2), *other = alloc(ap, 3, 3);
    ni->ucast_key.key_valid = 1;
    ni->ucast_key.key_index = 5;
    other->ucast_key.key_valid = 1;
    other->ucast_key.key_index = 6;
    dev->keyix_node[5] = ieee80211_ref_node(ni);
    dev->keyix_node[6] = ieee80211_ref_node(ni); // an entry naming another node stays
    const LONG refs = ni->refcount;
    calls.clear();
    ieee80211_sta_leave(ni);
    EXPECT_EQ(dev->keyix_node[5], nullptr);
    EXPECT_EQ(ni->refcount, refs - 2) << "the owner's and the table's references";
    EXPECT_EQ(calls, (std::vector<std::string>{"cleanup", "ps 0"}));
    ieee80211_sta_leave(other);
    EXPECT_EQ(dev->keyix_node[6], ni);
    ieee80211_free_node(dev->keyix_node[6]);
    dev->keyix_node[6] = nullptr;
    for (ieee80211_node *n : {ni, other}) {
        n->ucast_key.key_valid = 0;
        ieee80211_free_node(n);
    }
}

} // namespace node_glue_assoc
