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
