// Data the driver cannot protect: the operating system's send still ends,
// once, with a failure status, and the drop is counted.
#include <cstring>
#include "os/win_nwf/road_fixture.h"
#include "lmac/wyn_aggr.h"
#include "lmac/wyn_node.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/wyn_glue_node.h"

namespace {

struct sta44_send_row {
    const char *name;
    bool keyThenDeleted; // a unicast key was installed and removed again
    ULONG payload;       // small frames are staged into A-MSDUs
};

const sta44_send_row kSta44SendRows[] = {
    {"never keyed, full frame", false, 1200},
    {"key removed, full frame", true, 1200},
    {"never keyed, small frame", false, 40},
    {"key removed, small frame", true, 40},
};

class Sta44SendTest : public RoadSessionTest {
protected:
    // A CCMP unicast key for the access point, as the key OIDs install it.
    void install_key()
    {
        UCHAR key[16];
        for (UCHAR i = 0; i < sizeof key; ++i)
            key[i] = static_cast<UCHAR>(0x40 + i);
        wlan_key_request req{};
        req.cipher = IEEE80211_CIPHER_AES_CCM;
        req.direction = 2;
        req.key_len = sizeof key;
        req.macaddr = s.apcfg.bssid;
        req.key_data = key;
        req.data_len = sizeof key;
        ASSERT_EQ(wlan_set_key(s.vap, 0xFFFF, &req), STATUS_SUCCESS);
    }

    void remove_key() { ASSERT_EQ(wlan_del_key(s.vap, 0xFFFF, s.apcfg.bssid), STATUS_SUCCESS); }

    void install_and_remove_key()
    {
        install_key();
        remove_key();
    }
};

TEST_F(Sta44SendTest, UnprotectableFrameCompletesAsFailed)
{
    ASSERT_TRUE(round_trips(2)) << "the clear road does not carry data";
    // The operating system enabled a cipher: privacy is on.
    s.vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    USHORT n = 100;
    for (const sta44_send_row &r : kSta44SendRows) {
        SCOPED_TRACE(r.name);
        if (r.keyThenDeleted)
            install_and_remove_key();
        const ULONG completed = s.completed, failed = s.completed_failed;
        const ULONG dropped = s.adapter->TxFailedFrames;
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, r.payload, n++);
        ASSERT_NE(nbl, nullptr);
        // Automatic exemption: the frame must go protected.
        DOT11_EXTSTA_SEND_CONTEXT ctx{};
        ctx.usExemptionActionType = 0;
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &ctx;
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed > completed; }, [](PNET_BUFFER_LIST) {}, 5000))
            << "the send was never completed";
        EXPECT_EQ(s.completed - completed, 1u);
        EXPECT_EQ(s.completed_failed - failed, 1u) << "completed as sent";
        EXPECT_GE(s.adapter->TxFailedFrames - dropped, 1u) << "the drop is not counted";
    }
    EXPECT_EQ(s.duplicate_completions, 0u);
    s.vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
}

// An HT link whose small frames are staged into A-MSDUs: a frame that
// cannot be protected is not reported sent by the staging.
class Sta44SendAmsduTest : public Sta44SendTest {
protected:
    void configure() override { s.apcfg.width = SIM_AP_HT20; }

    // A small TCP frame (the kind the staging takes), automatic exemption.
    void send_small(USHORT n)
    {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 40, n);
        ASSERT_NE(nbl, nullptr);
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(nb->CurrentMdl, NormalPoolPriority));
        va[nb->CurrentMdlOffset + WYN_ROAD_HDR + WYN_ROAD_LLC + 9] = 6;
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &ctx_;
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    }

    // A-MSDU allowed on every TID of the link.
    void allow_amsdu()
    {
        ieee80211_node *bss = s.vap->vap_bss;
        ASSERT_TRUE(bss && ieee80211_node_is_ht(bss)) << "the link is not HT";
        an_ = wyn_node_of(bss)->wn_handle;
        ASSERT_NE(an_, nullptr);
        an_->an_sc->sc_flags2 |= WYN_F2_BIT9;
        for (ULONG t = 0; t < WYN_TX_NUM_TID; ++t) {
            saved_[t] = an_->an_tx_tid[t].state;
            an_->an_tx_tid[t].state |= WYN_TID_AGGR_ACTIVE | WYN_TID_AMSDU_OK;
        }
    }

    void TearDown() override
    {
        if (s.vap)
            s.vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        if (an_)
            for (ULONG t = 0; t < WYN_TX_NUM_TID; ++t)
                an_->an_tx_tid[t].state = saved_[t];
        plat_clock_set_advance_when_idle(true);
        plat_clock_set_auto_advance(true);
        Sta44SendTest::TearDown();
    }

    DOT11_EXTSTA_SEND_CONTEXT ctx_{};
    wyn_dev_node *an_ = nullptr;
    ULONG saved_[WYN_TX_NUM_TID] = {};
};

TEST_F(Sta44SendAmsduTest, StagedFrameWithoutKeyCompletesAsFailed)
{
    ASSERT_TRUE(round_trips(2));
    allow_amsdu();
    s.vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    for (bool keyRemoved : {false, true}) {
        SCOPED_TRACE(keyRemoved ? "key removed" : "never keyed");
        if (keyRemoved)
            install_and_remove_key();
        const ULONG completed = s.completed, failed = s.completed_failed;
        for (USHORT n = 0; n < 3; ++n) {
            send_small(n);
            ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed > completed + n; }, [](PNET_BUFFER_LIST) {}, 5000))
                << "the send was never completed";
        }
        EXPECT_EQ(s.completed - completed, 3u);
        EXPECT_EQ(s.completed_failed - failed, 3u) << "staged frames reported sent";
    }
    EXPECT_EQ(s.duplicate_completions, 0u);
}

// Staged while the key was there, the key removed before the aggregate
// leaves: the aggregate is dropped, and the completion of the staged frame
// still reaches the operating system.
TEST_F(Sta44SendAmsduTest, StagedBeforeKeyRemovalStillCompletes)
{
    ASSERT_TRUE(round_trips(2));
    allow_amsdu();
    install_key();
    s.vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    const ULONG completed = s.completed;
    // The clock stands: the staging's flush cannot run before the key goes.
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    send_small(1);
    remove_key();
    plat_clock_set_advance_when_idle(true);
    plat_clock_set_auto_advance(true);
    ASSERT_TRUE(wyn_road_wait(&s, [&] { return s.completed > completed; }, [](PNET_BUFFER_LIST) {}, 5000))
        << "the staged frame's completion was held";
    EXPECT_EQ(s.completed - completed, 1u);
    EXPECT_EQ(s.duplicate_completions, 0u);
}

} // namespace
