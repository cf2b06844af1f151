// Our group owner on the whole road (USB, the simulated firmware, the air)
// with a scripted Wi-Fi Direct client: the client joins with its P2P
// element, reads Device ID, Capability and the current Notice of Absence in
// the beacons, is answered when it asks for presence, and hears nothing
// from the group owner during an announced absence. The firmware keeps what
// it has for a paused group owner until the pause ends, and loses nothing.
#include <gtest/gtest.h>
#include <algorithm>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_p2p_client.h"
#include "sim/sim_target_beacon.h"
#include "sim/sim_target_data.h"
#include "sim/sim_target_tsf.h"
#include "tests/os/win_nwf/wdf_driver_fixture.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/wyn_glue_node.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace p2p_group_air_test {

const char kSsid[] = "DIRECT-wy";
constexpr UCHAR kChannel = 6;
constexpr USHORT kFreq = 2437;
constexpr ULONG kBeaconUs = 102400;
// A vendor action frame of a locally administered organisation: the
// traffic the tests send the client.
const UCHAR kTraffic[] = {0x7F, 0x02, 0x11, 0x22, 0x01};

// The port accepts every association.
void go_air_accept(PVOID arg, const UCHAR *mac, USHORT, wbuf *, wbuf *)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
        ni->assoc_status = 0;
        ieee80211_free_node(ni);
    }
}

class P2pGroupAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        s.apcfg.channel = 11; // the scripted access point stays out of the way
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        sim_ap_stop_beacons(s.ap);
        sim_air_follow_chip(s.air, s.chip);
        bcn = sim_target_beacon_attach(s.a.target, s.air);
        ic = &s.adapter->HwDevice->ic;
        ieee80211_ic_p2p_enable(ic);
        ic->ic_p2p_enabled = 1;
        go = wlan_p2p_GO_create(ic, nullptr);
        ASSERT_NE(go, nullptr);
        ASSERT_NE(go->ps, nullptr) << "no power-save object";
        ASSERT_EQ(wlan_p2p_GO_group_create(go), STATUS_SUCCESS);
        vap = go->vap;
        // What the port tells the group: its device address and capabilities.
        UCHAR dev[6] = {0x02, 0x00, 0x00, 0x63, 0x0D, 0x01};
        ASSERT_EQ(wlan_p2p_GO_group_set_data(go, 14, dev, 6), 0);
        ASSERT_EQ(wlan_p2p_GO_group_set_param(go, 9, 0x25), 0);
        ASSERT_EQ(wlan_p2p_GO_group_set_param(go, 10, 0x08), 0);
        table = ieee80211_mlme_event_handler_table{};
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(&go_air_accept);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(&go_air_accept);
        ASSERT_EQ(wlan_vap_register_mlme_event_handlers(vap, vap, &table), 0);
        ieee80211_ssid ssid{};
        ssid.len = sizeof kSsid - 1;
        std::memcpy(ssid.ssid, kSsid, ssid.len);
        ASSERT_EQ(wlan_set_desired_ssidlist(vap, 1, &ssid), 0);
        ieee80211_channel *chan = nullptr;
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == kChannel && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
                chan = &ic->ic_channels[i];
        ASSERT_NE(chan, nullptr);
        vap->vap_des_mode = IEEE80211_MODE_11G;
        vap->vap_des_chan[IEEE80211_MODE_11G] = chan;
        const int rc = wlan_mlme_start_bss(vap);
        ASSERT_TRUE(rc == 0 || rc == IEEE80211_E_PENDING) << rc;
        ASSERT_TRUE(wait_for([&] { return ieee80211_vap_is_active(vap); })) << "the group owner never ran";
        wlan_mlme_connection_up(vap);
        vap->vap_bss->intval = 100;
        plat_workitems_drain();
        // The firmware's TBTTs fall on the TSF's beacon grid (within a
        // millisecond after it), where the group owner expects its beacons.
        const ULONGLONG tsf = ic->ic_gettsf64(ic);
        pass_ms(static_cast<ULONG>((kBeaconUs - tsf % kBeaconUs + 999) / 1000));
        sim_target_beacon_start(bcn, kBeaconUs);
    }

    void TearDown() override
    {
        if (client) {
            for (const std::string &v : sim_p2p_client_violations(client))
                ADD_FAILURE() << "the client decoded a malformed frame: " << v;
            sim_p2p_client_destroy(client);
        }
        if (bcn) {
            sim_target_beacon_stop(bcn);
            for (const std::string &v : sim_target_beacon_violations(bcn))
                ADD_FAILURE() << "the firmware took a malformed beacon: " << v;
        }
        if (go) {
            if (vap->vap_cb.vap_cb_beacon_stop)
                vap->vap_cb.vap_cb_beacon_stop(vap);
            wlan_mlme_stop_bss(vap, 0x40);
            plat_workitems_drain();
            wlan_p2p_GO_delete(go);
        }
        plat_workitems_drain();
        if (bcn)
            sim_target_beacon_detach(bcn);
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {});
    }
    // Platform time passes.
    static void pass_ms(ULONG ms) { plat_wait_until([] { return false; }, ms, "time passing"); }

    ::testing::AssertionResult join()
    {
        sim_p2p_client_config c;
        std::memcpy(c.go, vap->vap_myaddr, 6);
        c.ssid = kSsid;
        c.freq = kFreq;
        client = sim_p2p_client_create(s.air, c);
        sim_p2p_client_auth(client);
        if (!wait_for([&] { return sim_p2p_client_get_stats(client).authenticated; }))
            return ::testing::AssertionFailure() << "not authenticated";
        sim_p2p_client_assoc(client);
        if (!wait_for([&] { return sim_p2p_client_get_stats(client).assoc_responses > 0; }))
            return ::testing::AssertionFailure() << "no association response";
        const sim_p2p_client_stats st = sim_p2p_client_get_stats(client);
        if (st.assoc_status != 0 || st.aid == 0)
            return ::testing::AssertionFailure() << "association status " << st.assoc_status;
        return ::testing::AssertionSuccess();
    }
    // One vendor action frame from the group owner to the client.
    void send_traffic()
    {
        ASSERT_EQ(wlan_send_mgmt_frame(vap, 0, nullptr, nullptr, client_mac(), vap->vap_myaddr, vap->vap_myaddr,
                                       kTraffic, sizeof kTraffic),
                  0);
    }
    // The firmware alone is told the group owner's own node is paused (the
    // upper and lower MAC keep sending).
    int pause_in_firmware(ULONG pause)
    {
        wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
        return dev->sc_ops->wmi_node_pause(dev->sc_dev, wyn_node_of(vap->vap_bss)->wn_handle, pause);
    }
    const UCHAR *client_mac() const
    {
        static const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x63, 0x00, 0x01};
        return mac;
    }
    // The beacons' Notice of Absence once it says what the group owner set.
    sim_p2p_client_noa announced(size_t descs)
    {
        wait_for([&] { return sim_p2p_client_beacon_noa(client).descs.size() == descs; });
        return sim_p2p_client_beacon_noa(client);
    }

    wyn_road_session s;
    sim_target_beacon *bcn = nullptr;
    ieee80211com *ic = nullptr;
    wlan_p2p_go *go = nullptr;
    ieee80211vap *vap = nullptr;
    ieee80211_mlme_event_handler_table table{};
    sim_p2p_client *client = nullptr;

private:
    char handle_ = 0;
};

// The client joins with its P2P element and is answered with one; the
// beacons carry Device ID and Capability, then the Notice of Absence the
// port sets; a presence request is answered with status 0, the request's
// token and the current Notice of Absence.
TEST_F(P2pGroupAirTest, AScriptedClientJoinsReadsTheBeaconsAndIsAnsweredForPresence)
{
    ASSERT_TRUE(join());
    EXPECT_TRUE(sim_p2p_client_get_stats(client).assoc_p2p) << "association response without P2P element";
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).beacons_p2p >= 2; }))
        << "no beacon with Device ID and Capability";
    EXPECT_FALSE(sim_p2p_client_beacon_noa(client).present) << "a Notice of Absence before any was set";

    const wlan_p2p_noa_item item{255, 0, 20, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    const sim_p2p_client_noa noa = announced(1);
    ASSERT_EQ(noa.descs.size(), 1u) << "the beacons never carried the absence";
    EXPECT_EQ(noa.descs[0].count, 255);
    EXPECT_EQ(noa.descs[0].duration, 30000u);
    EXPECT_EQ(noa.descs[0].interval, kBeaconUs);
    wlan_p2p_noa_report rep{};
    ASSERT_EQ(wlan_p2p_GO_get_noa(go, &rep), 0);
    ASSERT_EQ(rep.num_descs, 1);
    EXPECT_EQ(noa.descs[0].start, rep.desc[0].start_time);
    EXPECT_EQ(noa.index, rep.index);

    sim_p2p_client_presence_req(client, 0x5A, 20000, kBeaconUs);
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).presence_responses == 1; }))
        << "presence request unanswered";
    const sim_p2p_client_stats st = sim_p2p_client_get_stats(client);
    EXPECT_EQ(st.presence_token, 0x5A);
    EXPECT_EQ(st.presence_status, 0);
    EXPECT_TRUE(st.presence_noa);
}

// With an absence of 30 ms in every beacon interval, frames the port sends
// the client all the time reach it, every one outside the absences as the
// beacons announce them, in the group owner's own time.
TEST_F(P2pGroupAirTest, FramesToTheClientLeaveOnlyOutsideTheAnnouncedAbsences)
{
    ASSERT_TRUE(join());
    const wlan_p2p_noa_item item{255, 0, 20, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    const sim_p2p_client_noa noa = announced(1);
    ASSERT_EQ(noa.descs.size(), 1u);
    const sim_p2p_noa_desc d = noa.descs[0];
    const ULONG before = sim_p2p_client_get_stats(client).unicast_heard;
    const size_t listed = sim_p2p_client_unicast_air_tsf(client).size();
    // The group owner's TSF against the medium's time (the firmware's beacon
    // timer here keeps its own count, so the beacons' timestamps are not it).
    const ULONGLONG chip_minus_air = sim_target_tsf_read(sim_htc_tsf(s.a.target)) - sim_air_tsf();
    constexpr ULONG kFrames = 120;
    for (ULONG i = 0; i < kFrames; ++i) {
        send_traffic();
        pass_ms(7);
    }
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).unicast_heard == before + kFrames; }))
        << "frames lost: heard " << sim_p2p_client_get_stats(client).unicast_heard - before << " of " << kFrames;
    std::vector<ULONGLONG> tsf = sim_p2p_client_unicast_air_tsf(client);
    ASSERT_EQ(tsf.size(), listed + kFrames);
    for (ULONGLONG &t : tsf)
        t += chip_minus_air;
    ULONG inside = 0, waited = 0;
    for (size_t i = listed; i < tsf.size(); ++i) {
        // Signed 32-bit distance from the announced start, as the absences repeat.
        const LONG since = static_cast<LONG>(static_cast<ULONG>(tsf[i]) - d.start);
        if (since < 0)
            continue;
        const ULONG phase = static_cast<ULONG>(since) % d.interval;
        waited += phase >= d.duration && phase < d.duration + 1000; // released as the absence ended
        if (phase < d.duration) {
            ++inside;
            ADD_FAILURE() << "frame " << i - listed << " on the air " << phase << " us into an absence";
        }
    }
    EXPECT_EQ(inside, 0u);
    EXPECT_GT(waited, 0u) << "no frame waited for an absence to end: the group owner never paused";
    const sim_target_data_stats fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_dropped, 0u);
    EXPECT_EQ(fw.pause_held, fw.pause_released);
}

// The firmware honours a pause of the group owner's own node by itself: a
// frame that reaches it then waits, is counted, and goes out in order when
// the pause ends, before the answer to the command that ends it.
TEST_F(P2pGroupAirTest, TheFirmwareKeepsFramesForAPausedGroupOwnerUntilThePauseEnds)
{
    ASSERT_TRUE(join());
    const ULONG before = sim_p2p_client_get_stats(client).unicast_heard;
    ASSERT_EQ(pause_in_firmware(1), 0);
    for (int i = 0; i < 3; ++i)
        send_traffic();
    ASSERT_TRUE(wait_for([&] { return sim_target_data_pause_held(s.data) == 3; })) << "the firmware did not hold them";
    pass_ms(50);
    EXPECT_EQ(sim_p2p_client_get_stats(client).unicast_heard, before) << "a frame left a paused group owner";
    ASSERT_EQ(pause_in_firmware(0), 0);
    EXPECT_EQ(sim_target_data_pause_held(s.data), 0u) << "held after the pause ended";
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).unicast_heard == before + 3; }));
    const sim_target_data_stats fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_held, 3u);
    EXPECT_EQ(fw.pause_released, 3u);
    EXPECT_EQ(fw.pause_dropped, 0u);
}

} // namespace p2p_group_air_test

namespace p2p_group_air_test {

// The firmware crashes while it holds frames for a paused group owner; the
// host's recovery loads it again. The new firmware knows no pause and none
// of the old frames: they never reach the air (the recovery already ended
// them on the host), and the next frame leaves without any unpause.
TEST_F(P2pGroupAirTest, AFirmwareRestartForgetsItsPausesAndTheFramesTheyHeld)
{
    ASSERT_TRUE(join());
    const ULONG before = sim_p2p_client_get_stats(client).unicast_heard;
    ASSERT_EQ(pause_in_firmware(1), 0);
    for (int i = 0; i < 3; ++i)
        send_traffic();
    ASSERT_TRUE(wait_for([&] { return sim_target_data_pause_held(s.data) == 3; })) << "the firmware did not hold them";

    const LONG recovered = InterlockedOr(&s.adapter->FwRecoveriesDone, 0);
    sim_htc_crash(s.a.target);
    ASSERT_TRUE(wait_for([&] {
        return InterlockedOr(&s.adapter->FwRecoveriesDone, 0) == recovered + 1 &&
               InterlockedOr(&s.adapter->FwRecoveryCount, 0) == 0;
    })) << "the host never recovered the firmware";
    EXPECT_EQ(sim_target_data_pause_held(s.data), 0u) << "the new firmware still holds the old one's frames";
    sim_target_data_stats fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_lost, 3u);
    EXPECT_EQ(fw.pause_released, 0u);

    send_traffic();
    ASSERT_TRUE(wait_for([&] { return sim_p2p_client_get_stats(client).unicast_heard > before; }))
        << "a frame after the restart waited for a pause the firmware no longer has";
    pass_ms(50);
    EXPECT_EQ(sim_p2p_client_get_stats(client).unicast_heard, before + 1) << "frames of the old firmware on the air";
    fw = sim_target_data_get_stats(s.data);
    EXPECT_EQ(fw.pause_lost, 3u);
    EXPECT_EQ(fw.pause_released, 0u);
}

} // namespace p2p_group_air_test
