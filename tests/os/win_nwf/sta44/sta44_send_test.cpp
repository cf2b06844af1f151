// Data the driver cannot protect: the operating system's send still ends,
// once, with a failure status, and the drop is counted.
#include <cstring>
#include "os/win_nwf/road_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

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
    void install_and_remove_key()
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
        ASSERT_EQ(wlan_del_key(s.vap, 0xFFFF, s.apcfg.bssid), STATUS_SUCCESS);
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

} // namespace
