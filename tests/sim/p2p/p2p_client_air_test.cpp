// Our Wi-Fi Direct client on the whole road (USB, the simulated firmware,
// the air) with a scripted group owner: the client's vap joins it through
// MLME, takes the Notice of Absence from its beacons and sends it nothing
// while it is away, by the group owner's own clock; a changed Notice is
// followed from the beacon that carries it, and no frame is lost.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_p2p.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_target_data.h"
#include "sim/sim_target_tsf.h"
#include "tests/os/win_nwf/wdf_driver_fixture.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/p2p/ieee80211_p2p_client.h"

namespace p2p_client_air_test {

constexpr UCHAR kChannel = 6;
constexpr ULONG kBeaconUs = 102400;
// A vendor action frame of a locally administered organisation: the
// traffic the client sends its group owner.
const UCHAR kTraffic[] = {0x7F, 0x02, 0x11, 0x22, 0x01};

// The group owner's P2P element: Capability (group owner), then the
// Notice of Absence when there is one (CTWindow in TU, OppPS).
std::vector<UCHAR> go_p2p_element(bool noa, UCHAR index, const std::vector<sim_p2p_noa_desc> &descs,
                                  UCHAR ctwindow = 0, bool oppps = false)
{
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, SIM_P2P_CAPABILITY, {0x25, 0x01});
    if (noa)
        sim_p2p_put_attr(&attrs, SIM_P2P_NOA, sim_p2p_noa_encode(index, ctwindow, oppps, descs));
    return sim_p2p_elements(attrs, 251, false);
}

int client_air_tx(PVOID, wbuf *frame) { return wyn_hw_tx_send(frame); }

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
            wlan_vap_register_event_handlers(vap, nullptr);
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

    // One data frame to the group owner's distribution system, as the
    // station's port hands them down (802.11 header, LLC/SNAP, a body).
    bool send_data(UCHAR n)
    {
        static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        static const UCHAR da[6] = {0x02, 0x00, 0x00, 0x63, 0x77, 0x01};
        constexpr ULONG kBody = 40;
        wbuf *f = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
        if (!f)
            return false;
        UCHAR *h = wbuf_append(f, 24 + sizeof llc + kBody);
        if (!h) {
            wbuf_free(f);
            return false;
        }
        std::memset(h, 0, 24 + sizeof llc + kBody);
        h[0] = 0x08;
        h[1] = 0x01;
        std::memcpy(h + 4, s.apcfg.bssid, 6);
        std::memcpy(h + 10, vap->vap_myaddr, 6);
        std::memcpy(h + 16, da, 6);
        std::memcpy(h + 24, llc, sizeof llc);
        h[24 + sizeof llc] = n;
        ieee80211_vap_send(vap, f);
        return true;
    }
    // The client vap's own send entry, for its data.
    wlan_event_handler_table events{};
    ULONG power_flags() const { return __atomic_load_n(&client->power->flags, __ATOMIC_ACQUIRE); }
    bool dozing() { return sim_ap_sta_dozing(s.ap, vap->vap_myaddr); }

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

// A group owner with OppPS and a CTWindow of 20 TU, no absences. While our
// client dozes, the group owner may sleep from the end of each CTWindow to
// the next TBTT: data the client is given then (and the null frame that
// wakes it) waits for that TBTT and leaves inside the CTWindow; data given
// inside a CTWindow leaves at once. Every frame reaches the group owner,
// also when the station's power save decides to doze while the client's
// vap is paused.
TEST_F(P2pClientAirTest, ADozingClientSendsToAnOppPsGroupOwnerOnlyInItsCtwindow)
{
    constexpr UCHAR kCtwindowTu = 20;
    constexpr ULONG kCtwindowUs = kCtwindowTu * 1024;
    constexpr ULONG kFrames = 3;
    sim_ap_set_extra_ies(s.ap, go_p2p_element(true, 1, {}, kCtwindowTu, true));
    ASSERT_TRUE(wait_for([&] { return (power_flags() & P2P_CP_GO_OPPPS) && client->power->ctwin_ms == 20; }))
        << "the client never took the group owner's OppPS and CTWindow";
    // The client's data goes down as the station's does: 802.11 frames,
    // handed to the lower MAC.
    wlan_set_param(vap, 22, wlan_get_param(s.vap, 22));
    events.slots[3] = reinterpret_cast<PVOID>(&client_air_tx);
    wlan_vap_register_event_handlers(vap, &events);
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 1), 0);

    struct ctwin_case {
        const char *what;
        ULONG given_at_us; // after a TBTT
        bool waits;        // for the next TBTT
    };
    const ctwin_case cases[] = {
        {"given inside the CTWindow", 5250, false},
        {"given just after the CTWindow", 30250, true},
        {"given mid-interval", 60250, true},
        {"given just before the TBTT", 97250, true},
    };
    for (const ctwin_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_for([&] { return dozing() && (power_flags() & P2P_CP_IN_PS); }))
            << "the client never announced its doze";
        // In the interval after the next TBTT: the doze itself sends the
        // client away until a TBTT, wherever it falls.
        const ULONGLONG now = sim_air_tsf();
        const ULONG to_go = static_cast<ULONG>((c.given_at_us + kBeaconUs - now % kBeaconUs) % kBeaconUs) + kBeaconUs;
        pass_ms(to_go / 1000);
        const ULONGLONG given = sim_air_tsf();
        const ULONGLONG next_tbtt = (given / kBeaconUs + 1) * kBeaconUs;
        const ULONG data_before = sim_ap_get_stats(s.ap).data_heard;
        const size_t logged = sim_air_frames(s.air).size();
        for (ULONG n = 0; n < kFrames; ++n)
            ASSERT_TRUE(send_data(static_cast<UCHAR>(n)));
        ASSERT_TRUE(wait_for([&] { return sim_ap_get_stats(s.ap).data_heard >= data_before + kFrames; }))
            << "frames lost: heard " << sim_ap_get_stats(s.ap).data_heard - data_before << " of " << kFrames
            << "; client machine state " << wlan_p2p_client_power_state(client->power) << " flags 0x" << std::hex
            << power_flags() << std::dec << ", its TBTT timer at " << client->power->tsf_timer->expiry
            << " (armed " << client->power->tsf_timer->armed << "), chip TSF "
            << sim_target_tsf_read(sim_htc_tsf(s.a.target));
        const std::vector<sim_air_frame> log = sim_air_frames(s.air);
        ULONG seen = 0;
        for (size_t i = logged; i < log.size(); ++i) {
            const sim_air_frame &f = log[i];
            if (f.sender >= 0 || f.bytes.size() < 24 || (f.bytes[0] & 0x0C) != 0x08 ||
                std::memcmp(&f.bytes[10], vap->vap_myaddr, 6) != 0)
                continue;
            ++seen;
            const ULONG phase = static_cast<ULONG>(f.tsf % kBeaconUs);
            EXPECT_LT(phase, kCtwindowUs) << "a frame to the group owner " << phase << " us after its TBTT";
            if (c.waits) {
                EXPECT_GE(f.tsf, next_tbtt) << "a frame left before the group owner's next TBTT";
            } else {
                EXPECT_LT(f.tsf, next_tbtt) << "a frame given inside the CTWindow waited for the next TBTT";
            }
        }
        EXPECT_GE(seen, kFrames);
    }
    ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
    ASSERT_TRUE(wait_for([&] { return !dozing(); }));

    const sim_target_data_stats fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_dropped, 0u);
    EXPECT_EQ(fw.pause_held, fw.pause_released);
}

} // namespace p2p_client_air_test
