// Bluetooth AMP end to end: the host, through the control device, creates a
// physical link to a scripted peer AMP on the simulated air; the AMP port
// starts its network on the chosen channel, the peer joins it, the PALs
// secure the link, ACL data crosses both ways and the link is disconnected.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/control_io.h"
#include "platform/control_usb.h"
#include "sim/sim_amp_air.h"
#include "sim/sim_target_data.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/road_session.h"
#include "lmac/wyn_dev.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/pal/pal.h"

namespace ampe2e {
namespace {

const char *const DEV = "\\\\.\\WYN_WIFIDEV.00";

class AmpE2eTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        plat_config_set_int("ampEnable", 1);
        plat_config_set_hex("ampDbgWdmEnable", 1);
        g_MpNdisMiniportDriverHandle = nullptr;
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        loaded_ = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        road.apcfg.ssid = "wyn-home";
        road.apcfg.channel = 1;
        ASSERT_TRUE(wyn_road_bring_up(&road, &handle_)) << "the adapter did not come up";
        sim_air_set_logging(road.air, true);
        sim_air_follow_chip(road.air, road.chip);
    }
    void TearDown() override
    {
        if (dev_)
            plat_dev_close(dev_);
        if (peer_air_)
            sim_amp_air_destroy(peer_air_);
        wyn_road_down(&road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }
    bool wait(const std::function<bool()> &pred, ULONG ms = 60000) { return plat_ndis_wait_until(pred, ms); }
    pal_context *pal() { return static_cast<pal_context *>(road.adapter->PalContext); }

    void hci(const std::vector<UCHAR> &cmd)
    {
        ULONG_PTR info = 0;
        ASSERT_EQ(plat_dev_ioctl(dev_, MP_DEV_IOCTL_HCI_COMMAND, cmd.data(), static_cast<ULONG>(cmd.size()), nullptr,
                                 0, &info),
                  STATUS_SUCCESS);
    }
    // Events from the device's queue until one with the code arrives.
    std::vector<UCHAR> event_with(UCHAR code)
    {
        std::vector<UCHAR> got;
        const bool ok = wait([&] {
            std::vector<UCHAR> out(MP_DEV_EVENT_MAX);
            ULONG_PTR info = 0;
            if (plat_dev_ioctl(dev_, MP_DEV_IOCTL_GET_EVENT, nullptr, 0, out.data(), static_cast<ULONG>(out.size()),
                               &info) != STATUS_SUCCESS || info == 0)
                return false;
            out.resize(info);
            seen.push_back(out);
            if (out[0] != code)
                return false;
            got = out;
            return true;
        });
        EXPECT_TRUE(ok) << "no event " << int(code);
        return got;
    }
    static std::vector<UCHAR> cmd(USHORT opcode, std::vector<UCHAR> params)
    {
        std::vector<UCHAR> c{static_cast<UCHAR>(opcode), static_cast<UCHAR>(opcode >> 8),
                             static_cast<UCHAR>(params.size())};
        c.insert(c.end(), params.begin(), params.end());
        return c;
    }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_road_session road;
    plat_dev_handle *dev_ = nullptr;
    void bring_up_link();

    sim_amp_peer peer;
    sim_amp_air *peer_air_ = nullptr;
    MP_PORT *port = nullptr;
    std::vector<std::vector<UCHAR>> seen;
};

// The host creates physical link 1 to the peer; the peer that accepts it
// joins the creator's network; the PALs secure the link.
void AmpE2eTest::bring_up_link()
{
    // The PAL starts in a work item that first clears its context: its
    // fields are read only once that item has run.
    plat_workitems_drain();
    ASSERT_TRUE(wait([&] { return pal() && pal()->amp_port_id != 0; })) << "the AMP port never came up";
    port = Port11FindAmpPort(road.adapter);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(plat_dev_open(DEV, PLAT_CALLER_ADMIN, &dev_), STATUS_SUCCESS);
    std::memcpy(peer.remote, pal()->own_addr, 6);
    peer.key.assign(32, 0x5A);
    peer_air_ = sim_amp_air_create(road.air, &peer, 6, 2437);

    std::vector<UCHAR> create = {1, 32, 3};
    create.insert(create.end(), peer.key.begin(), peer.key.end());
    hci(cmd(0x0435, create));
    const std::vector<uint8_t> a = sim_amp_peer_assoc(peer, 6);
    std::vector<UCHAR> write = {1, 0, 0, static_cast<UCHAR>(a.size()), 0};
    write.insert(write.end(), a.begin(), a.end());
    hci(cmd(0x140B, write));
    auto *amp = reinterpret_cast<AmpPort *>(port);
    ASSERT_TRUE(wait([&] { return amp->AmpState == AMP_STATE_STARTED; })) << "the AMP network never started";
    EXPECT_EQ(port->Vap->vap_bsschan->chan_ieee, 6);
    // The peer joins once the creator's port waits for it.
    ASSERT_TRUE(wait([&] {
        for (wlan_btamp_conn_sm *sm : amp->Links.slots)
            if (sm)
                return true;
        return false;
    }))
        << "no link machine for the peer";
    sim_amp_air_join(peer_air_);
    ASSERT_TRUE(wait([&] { return sim_amp_air_joined(peer_air_); })) << "the peer never joined";
    const std::vector<UCHAR> done = event_with(0x40);
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[2], 0) << "physical link complete status";
    EXPECT_EQ(done[3], 1);
    EXPECT_TRUE(peer.secured);
}

TEST_F(AmpE2eTest, PhysicalLinkToThePeerIsSecured)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_link());
    const sim_amp_air_stats st = sim_amp_air_get_stats(peer_air_);
    EXPECT_EQ(st.auths, 1u);
    EXPECT_EQ(st.assocs, 1u);
    EXPECT_EQ(peer.refused, 0u);
}

TEST_F(AmpE2eTest, AclCrossesBothWaysAndTheHostEndsTheLink)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_link());
    // A best-effort logical link, then ACL data to the peer, echoed back.
    std::vector<UCHAR> ll = {1};
    for (int dir = 0; dir < 2; ++dir) {
        UCHAR fs[16] = {1, 1, 0xD4, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        ll.insert(ll.end(), fs, fs + 16);
    }
    hci(cmd(0x0438, ll));
    const std::vector<UCHAR> llDone = event_with(0x45);
    ASSERT_GE(llDone.size(), 6u);
    ASSERT_EQ(llDone[2], 0) << "logical link complete status";
    const USHORT handle = static_cast<USHORT>(llDone[3] | llDone[4] << 8);
    const std::vector<UCHAR> acl = {static_cast<UCHAR>(handle), static_cast<UCHAR>(handle >> 8), 5, 0,
                                    'h', 'e', 'l', 'l', 'o'};
    ULONG_PTR info = 0;
    ASSERT_EQ(plat_dev_write(dev_, acl.data(), static_cast<ULONG>(acl.size()), &info), STATUS_SUCCESS);
    std::vector<UCHAR> back;
    ASSERT_TRUE(wait([&] {
        std::vector<UCHAR> out(2048);
        ULONG_PTR n = 0;
        if (plat_dev_ioctl(dev_, MP_DEV_IOCTL_GET_ACL, nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n) !=
                STATUS_SUCCESS ||
            n == 0)
            return false;
        out.resize(n);
        back = out;
        return true;
    }))
        << "no ACL data back from the peer";
    ASSERT_EQ(peer.acl_in.size(), 1u);
    EXPECT_EQ(peer.acl_in[0], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(back, (std::vector<UCHAR>{0x01, 0x30, 5, 0, 'h', 'e', 'l', 'l', 'o'}));
    const sim_amp_air_stats st = sim_amp_air_get_stats(peer_air_);
    EXPECT_GT(st.protected_in, 0u);
    EXPECT_GT(st.protected_out, 0u);
    EXPECT_EQ(st.decrypt_errors, 0u);

    hci(cmd(0x0437, {1, 0x13}));
    const std::vector<UCHAR> gone = event_with(0x42);
    ASSERT_GE(gone.size(), 4u);
    EXPECT_EQ(gone[2], 0);
    EXPECT_EQ(gone[3], 1);
}

// The host deletes the AMP port through the control device and asks for it
// again: the PAL forgets the deleted port's number, so the new port comes up.
TEST_F(AmpE2eTest, DeletedPortIsCreatedAgain)
{
    plat_workitems_drain();
    ASSERT_TRUE(wait([&] { return pal() && pal()->amp_port_id != 0; })) << "the AMP port never came up";
    ASSERT_EQ(plat_dev_open(DEV, PLAT_CALLER_ADMIN, &dev_), STATUS_SUCCESS);
    ULONG_PTR info = 0;
    ASSERT_EQ(plat_dev_ioctl(dev_, MP_DEV_IOCTL_DELETE_PORT, nullptr, 0, nullptr, 0, &info), STATUS_SUCCESS);
    ASSERT_TRUE(wait([&] { return Port11FindAmpPort(road.adapter) == nullptr && pal()->state == PAL_STATE_INITIAL; }))
        << "the AMP port was never deleted";
    EXPECT_EQ(pal()->amp_port_id, 0u);
    ASSERT_EQ(plat_dev_ioctl(dev_, MP_DEV_IOCTL_CREATE_PORT, nullptr, 0, nullptr, 0, &info), STATUS_SUCCESS);
    ASSERT_TRUE(wait([&] { return pal()->state == PAL_STATE_READY && pal()->amp_port_id != 0; }))
        << "the AMP port was not created again";
    EXPECT_NE(Port11FindAmpPort(road.adapter), nullptr);
}

// The lower MAC the halted adapter's vap stop reaches, and what that stop
// found there.
struct HeldStop {
    wyn_softc *sc = nullptr;
    bool held = false;
    bool sendSideThere = false;
};
HeldStop g_heldStop;

// Holds the first stopped event of a vap (applied by the upper MAC's work
// item) until Halt has either freed the send side or waits for the stop.
void hold_stopped_event(ieee80211vap *, ULONG event)
{
    if (event != IEEE80211_STATE_EVENT_STOPPED || g_heldStop.held)
        return;
    g_heldStop.held = true;
    wyn_softc *sc = g_heldStop.sc;
    const bool decided = plat_wait_until(
        [sc] {
            if (!sc->sc_txdma.dd_desc)
                return true;
            for (const std::string &t : plat_dbg_texts())
                if (t.find("ieee80211_vap_release_wait: a vap release") != std::string::npos)
                    return true;
            return false;
        },
        600000, "Halt to free the send side or wait for the vap stop");
    EXPECT_TRUE(decided);
    g_heldStop.sendSideThere = sc->sc_txdma.dd_desc != nullptr;
}

// Halt stops the AMP port's vap; the stop ends in the upper MAC's work item,
// which drains the lower MAC's transmit queues: Halt frees them only after it.
TEST_F(AmpE2eTest, HaltFreesTheSendSideOnlyAfterTheVapStopItSetOff)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_link());
    g_heldStop = HeldStop{};
    g_heldStop.sc = road.adapter->HwDevice->sc_dev;
    ASSERT_NE(g_heldStop.sc, nullptr);
    // The lower MAC's state hook of the port's vap hears the stopped event first.
    ASSERT_NE(port->Vap->vap_cb.vap_cb_antcfg_event, nullptr);
    port->Vap->vap_cb.vap_cb_antcfg_event = hold_stopped_event;
    plat_dev_close(dev_);
    dev_ = nullptr;
    plat_dbg_clear();
    wyn_road_halt(&road);
    EXPECT_TRUE(g_heldStop.held) << "no vap stop went through the work item";
    EXPECT_TRUE(g_heldStop.sendSideThere) << "the send side was freed under the vap stop";
}

} // namespace
} // namespace ampe2e
