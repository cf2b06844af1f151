// The glue's node members over the lower MAC's node record, U-APSD trigger
// tracking, the firmware indexes, and the lower MAC's signal averages.
#include "lmac/wyn_node.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/node_fixture.h"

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
    EXPECT_EQ(ha->an_tid_paused, 1u) << "the second pause changed nothing";
    EXPECT_EQ(hb->an_tid_paused, 0u) << "another vap's node";
    EXPECT_TRUE(wlan_node_has_flag(na, IEEE80211_NODE_PAUSED));
    EXPECT_FALSE(wlan_node_has_flag(na, IEEE80211_NODE_UAPSD_SP)) << "the service period ends";
    wyn_ic_vap_pause_nodes(ic, nullptr, 0);
    EXPECT_EQ(ha->an_tid_paused, 0u);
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
