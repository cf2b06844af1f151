// A trigger seen by the glue's receive tracking reaches the lower MAC's
// U-APSD release once; the station's retry of the same trigger does not.
#include "umac/node_fixture.h"

namespace {

class UapsdGlueTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        with_lower();
        KeInitializeSpinLock(&sc->sc_uapsd_lock);
        ops = g_wyn_dev_ops;
        ops.process_uapsd_trigger = wyn_htc_process_uapsd_trigger; // as attach installs it
        dev->sc_ops = &ops;
        vap = add_vap(IEEE80211_M_HOSTAP);
        ni = alloc(vap, 7, 7);
        wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
        ni->uapsd_trigger[2] = 1; // video
        ni->uapsd_maxsp = 2;
        wyn_node_of(ni)->wn_handle->an_uapsd_mark = 4;
    }
    void TearDown() override
    {
        ieee80211_free_node(ni);
        NodeTest::TearDown();
    }
    std::vector<UCHAR> qos(UCHAR fc0, bool pm, bool retry, int tid, USHORT seq)
    {
        std::vector<UCHAR> f(26, 0);
        f[0] = fc0;
        f[1] = static_cast<UCHAR>(0x01 | (pm ? 0x10 : 0) | (retry ? 0x08 : 0));
        mac_of(&f[4], 0xEE, 0xEE);
        mac_of(&f[10], 7, 7);
        f[22] = static_cast<UCHAR>(seq);
        f[23] = static_cast<UCHAR>(seq >> 8);
        f[24] = static_cast<UCHAR>(tid);
        return f;
    }
    void rx(const std::vector<UCHAR> &f) { wyn_cb_rx_ps_track(ic, f.data(), 255, 0); }
    ULONG triggers() const { return sc->sc_htctx.uapsd_triggers; }

    wyn_dev_ops ops;
    ieee80211vap *vap = nullptr;
    ieee80211_node *ni = nullptr;
};

TEST_F(UapsdGlueTest, ATriggerAndItsRetryReleaseOnce)
{
    rx(qos(0xC8, true, false, 0, 0x10)); // asleep
    auto trigger = qos(0x88, true, false, 5, 0x230);
    rx(trigger);
    EXPECT_EQ(triggers(), 1u);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_UAPSD_SP))
        << "the released period went to the firmware whole";

    auto retried = trigger;
    retried[1] |= 0x08;
    rx(retried);
    EXPECT_EQ(triggers(), 1u) << "the retry released nothing";
    EXPECT_EQ(ni->uapsd_stats[IEEE80211_UAPSD_DUP_TRIGGERS], 1);

    rx(qos(0x88, true, false, 5, 0x240));
    EXPECT_EQ(triggers(), 2u) << "the next trigger releases again";

    // Waking releases everything without ending a period.
    rx(qos(0x88, false, false, 5, 0x250));
    EXPECT_EQ(triggers(), 3u);
}

} // namespace
