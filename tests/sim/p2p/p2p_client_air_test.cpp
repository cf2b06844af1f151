// Our Wi-Fi Direct client on the whole road (USB, the simulated firmware,
// the air) with a scripted group owner: the client's vap joins it through
// MLME, takes the Notice of Absence from its beacons and sends it nothing
// while it is away, by the group owner's own clock; a changed Notice is
// followed from the beacon that carries it, and no frame is lost.
#include <gtest/gtest.h>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_p2p.h"
#include "sim/sim_target_data.h"
#include "tests/os/win_nwf/wdf_driver_fixture.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_client.h"

namespace p2p_client_air_test {

constexpr UCHAR kChannel = 6;
constexpr ULONG kBeaconUs = 102400;
// A vendor action frame of a locally administered organisation: the
// traffic the client sends its group owner.
const UCHAR kTraffic[] = {0x7F, 0x02, 0x11, 0x22, 0x01};

// The group owner's P2P element: Capability (group owner), then the
// Notice of Absence when there is one.
std::vector<UCHAR> go_p2p_element(bool noa, UCHAR index, const std::vector<sim_p2p_noa_desc> &descs)
{
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, SIM_P2P_CAPABILITY, {0x25, 0x01});
    if (noa)
        sim_p2p_put_attr(&attrs, SIM_P2P_NOA, sim_p2p_noa_encode(index, 0, false, descs));
    return sim_p2p_elements(attrs, 251, false);
}

class P2pClientAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        s.apcfg.channel = kChannel;
        s.apcfg.ssid = "DIRECT-cl";
        s.apcfg.extra_ies = go_p2p_element(false, 0, {});
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        // The frames' air times are read from the medium's log.
        sim_air_set_logging(s.air, true);
        ic = &s.adapter->HwDevice->ic;
        ieee80211_ic_p2p_enable(ic);
        ic->ic_p2p_enabled = 1;
        // The vap takes an address the chip derives from its own.
        client = wlan_p2p_client_create(ic, nullptr);
        ASSERT_NE(client, nullptr);
        vap = client->vap;
        ASSERT_TRUE(wyn_road_join_vap(&s, vap)) << "the client did not join the group owner";
    }

    void TearDown() override
    {
        if (client) {
            wyn_road_beacons(&s, false);
            wlan_mlme_stop_bss(vap, 0);
            plat_workitems_drain();
            wlan_p2p_client_delete(client);
        }
        plat_workitems_drain();
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {});
    }
    static void pass_ms(ULONG ms) { plat_wait_until([] { return false; }, ms, "time passing"); }

    // Vendor action frames heard by the group owner.
    ULONG heard() { return sim_ap_get_stats(s.ap).action_heard[31]; }

    // The group owner announces an absence from the TBTT after next plus
    // offset_us; returns the descriptor once the client holds the index.
    ::testing::AssertionResult announce(UCHAR index, ULONG offset_us, ULONG duration_us, sim_p2p_noa_desc *out)
    {
        const ULONGLONG now = sim_air_tsf();
        sim_p2p_noa_desc d;
        d.count = 255;
        d.duration = duration_us;
        d.interval = kBeaconUs;
        d.start = static_cast<uint32_t>((now / kBeaconUs + 2) * kBeaconUs + offset_us);
        sim_ap_set_extra_ies(s.ap, go_p2p_element(true, index, {d}));
        // The client's record, read without asking the chip for its TSF
        // (a command would keep the platform from resting).
        const bool took = wait_for([&] {
            qfw_os_spin_lock(&client->lock);
            const bool has = client->noa.count == 1 && client->noa.index == index;
            qfw_os_spin_unlock(&client->lock);
            return has;
        });
        if (!took)
            return ::testing::AssertionFailure() << "the client never took Notice of Absence " << int(index);
        *out = d;
        return ::testing::AssertionSuccess();
    }

    // kFrames frames, one each 7 ms, all heard; the air times of those
    // that went out (medium time is the group owner's TSF here).
    std::vector<ULONGLONG> send_and_collect(ULONG frames)
    {
        std::vector<ULONGLONG> out;
        const ULONG before = heard();
        const size_t logged = sim_air_frames(s.air).size();
        for (ULONG i = 0; i < frames; ++i) {
            EXPECT_EQ(wlan_send_mgmt_frame(vap, 0, nullptr, nullptr, s.apcfg.bssid, vap->vap_myaddr,
                                           s.apcfg.bssid, kTraffic, sizeof kTraffic),
                      0);
            pass_ms(7);
        }
        EXPECT_TRUE(wait_for([&] { return heard() == before + frames; }))
            << "frames lost: heard " << heard() - before << " of " << frames;
        const std::vector<sim_air_frame> log = sim_air_frames(s.air);
        for (size_t i = logged; i < log.size(); ++i) {
            const sim_air_frame &f = log[i];
            if (f.sender < 0 && f.bytes.size() >= 24 + sizeof kTraffic && f.bytes[0] == 0xD0 &&
                std::memcmp(&f.bytes[10], vap->vap_myaddr, 6) == 0 && std::memcmp(&f.bytes[24], kTraffic, 4) == 0)
                out.push_back(f.tsf);
        }
        return out;
    }

    // Every frame outside the absences of d; some were held to the end of
    // one (the client did pause).
    void expect_outside(const std::vector<ULONGLONG> &tsf, const sim_p2p_noa_desc &d, const char *what)
    {
        ULONG waited = 0;
        for (size_t i = 0; i < tsf.size(); ++i) {
            const LONG since = static_cast<LONG>(static_cast<ULONG>(tsf[i]) - d.start);
            if (since < 0)
                continue;
            const ULONG phase = static_cast<ULONG>(since) % d.interval;
            waited += phase >= d.duration && phase < d.duration + 1000;
            if (phase < d.duration)
                ADD_FAILURE() << what << ": frame " << i << " on the air " << phase << " us into an absence";
        }
        EXPECT_GT(waited, 0u) << what << ": no frame waited for an absence to end: the client never paused";
    }

    wyn_road_session s;
    ieee80211com *ic = nullptr;
    wlan_p2p_client *client = nullptr;
    ieee80211vap *vap = nullptr;

private:
    char handle_ = 0;
};

// Absences of 30 ms every beacon interval, then of 45 ms at another
// offset under a new index: the client's frames go out only while the
// group owner is there, each one reaches it.
TEST_F(P2pClientAirTest, FramesToTheGroupOwnerLeaveOnlyOutsideTheAnnouncedAbsences)
{
    constexpr ULONG kFrames = 120;
    sim_p2p_noa_desc first;
    // Starts off the millisecond grid the frames are sent on: a frame handed
    // over at the very microsecond an absence begins races its pause.
    ASSERT_TRUE(announce(1, 20250, 30000, &first));
    const std::vector<ULONGLONG> a = send_and_collect(kFrames);
    ASSERT_EQ(a.size(), kFrames);
    expect_outside(a, first, "first Notice");

    sim_p2p_noa_desc second;
    ASSERT_TRUE(announce(2, 55250, 45000, &second));
    const std::vector<ULONGLONG> b = send_and_collect(kFrames);
    ASSERT_EQ(b.size(), kFrames);
    expect_outside(b, second, "changed Notice");

    const sim_target_data_stats fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_dropped, 0u);
    EXPECT_EQ(fw.pause_held, fw.pause_released);
}

} // namespace p2p_client_air_test
