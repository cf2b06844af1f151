// Power management on the whole driver over the simulated adapter: the
// set-power request's checks, sleep and wake in their order of steps with
// the firmware reloaded, and the power OIDs answered here.
#include <cstring>
#include <string>
#include <vector>
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "sim_adapter_fixture.h"
#include "tests/os/win_nwf/chip_group_key_fake.h"

namespace {

// Runs set-power requests on an initialized adapter and reads back the steps the driver logged.
// The two helpers belong together: set_power empties the debug log before its request, so
// power_steps called afterwards lists the steps of that one request only.
class PowerTest : public InitializedAdapterTest {
protected:
    // Expects four bytes read and four needed whatever status comes back, so it also suits a wake
    // that fails after its length check. A request refused for its length reads 0 bytes and has to
    // call MpSetPower directly.
    NDIS_STATUS set_power(ULONG state)
    {
        ULONG read = 0, needed = 0;
        plat_dbg_clear();
        NDIS_STATUS s = MpSetPower(ad, &state, sizeof state, &read, &needed);
        plat_usb_drain();
        EXPECT_EQ(read, 4u);
        EXPECT_EQ(needed, 4u);
        return s;
    }

    // Keeps log lines that begin with the seven characters "power: " and cuts them off, so "power:
    // sleep: ports to sleep" becomes "sleep: ports to sleep". Log order is kept, which lets the
    // tests compare whole sequences.
    static std::vector<std::string> power_steps()
    {
        std::vector<std::string> out;
        for (const std::string &s : steps())
            if (s.rfind("power: ", 0) == 0)
                out.push_back(s.substr(7));
        return out;
    }
};

TEST_F(PowerTest, RequestChecksComeFirst)
{
    // The length is judged before the value: three bytes count as nothing read, while the bad
    // states 0 and 5 are refused with their four bytes already counted.
    struct {
        ULONG length;
        ULONG state;
        NDIS_STATUS status;
        ULONG read;
    } rows[] = {
        {3, MP_POWER_D3, NDIS_STATUS_INVALID_LENGTH, 0},
        {4, 0, NDIS_STATUS_INVALID_DATA, 4},
        {4, 5, NDIS_STATUS_INVALID_DATA, 4},
        {4, MP_POWER_D0, NDIS_STATUS_SUCCESS, 4}, // the current state: nothing to do
    };
    for (auto &r : rows) {
        // Starting at 99 shows that the call writes the count itself, even when the count is 0.
        ULONG read = 99, needed = 0;
        plat_dbg_clear();
        EXPECT_EQ(MpSetPower(ad, &r.state, r.length, &read, &needed), r.status) << r.state;
        EXPECT_EQ(read, r.read);
        EXPECT_EQ(needed, 4u);
        // No row may log a step or move the adapter out of D0, not even the successful one.
        EXPECT_TRUE(power_steps().empty());
        EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
    }
}

TEST_F(PowerTest, SleepThenWakeReloadsTheFirmwareAndRestartsTheAdapter)
{
    // The fixture hands over a paused adapter. Without this restart the sleep would have nothing
    // to pause and the wake nothing to restart, and both step lists would be shorter.
    ASSERT_EQ(MPRestart(ad, nullptr), NDIS_STATUS_SUCCESS);
    // Both counters are taken before the sleep, so the checks after the wake cover the whole
    // cycle: exactly one more firmware start and one more boot.
    int startsBefore = sim_usb_firmware(a.dev).starts_ok;
    int bootsBefore = sim_htc_get_state(a.target).boots;

    ASSERT_EQ(set_power(MP_POWER_D3), NDIS_STATUS_SUCCESS);
    std::vector<std::string> sleepSteps = {
        "sleep: close the receive gate",
        "sleep: pause the adapter",
        "sleep: ports to sleep",
        "sleep: stop the device",
        "sleep: stop HTC, reboot the firmware, cancel the USB requests",
    };
    EXPECT_EQ(power_steps(), sleepSteps);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D3);
    EXPECT_EQ(ad->RunState, MP_ADAPTER_PAUSED_STATE);
    // This flag records that the sleep itself paused the adapter. It is set here and the wake
    // restarts the adapter; in the next test it stays clear and no restart follows.
    EXPECT_NE(ad->Flags & MP_ADAPTER_LOW_POWER, 0u);
    EXPECT_EQ(HTCGetRxGate(), 0);
    EXPECT_FALSE(MpUsbHtcRunning(ad));

    // The HeartBeat thread clears the reload mark after its post-power-up
    // calls: held still, the mark the wake set can be read.
    ASSERT_EQ(MpStopHeartBeatThread(ad), STATUS_SUCCESS);
    // With this set, a wake that loads the firmware leaves WakeReloadMark at 1. The
    // failed-download test sets it too and finds the mark at 0.
    ad->WakeReload = 1;
    ASSERT_EQ(set_power(MP_POWER_D0), NDIS_STATUS_SUCCESS);
    std::vector<std::string> wakeSteps = {
        "wake: download the firmware",
        "wake: start the device",
        "wake: internal reset, ports to D0",
        "wake: open the receive gate",
        "wake: restart the adapter",
    };
    EXPECT_EQ(power_steps(), wakeSteps);
    EXPECT_EQ(sim_usb_firmware(a.dev).starts_ok, startsBefore + 1) << "the firmware was downloaded again";
    EXPECT_EQ(sim_htc_get_state(a.target).boots, bootsBefore + 1);
    EXPECT_TRUE(MpUsbHtcRunning(ad));
    EXPECT_EQ(MpWmiIsStopped(ad->HwDevice), 0);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
    EXPECT_EQ(ad->RunState, MP_ADAPTER_RUNNING_STATE);
    EXPECT_EQ(ad->Flags & MP_ADAPTER_LOW_POWER, 0u);
    EXPECT_EQ(ad->WakeReloadMark, 1);
    EXPECT_EQ(HTCGetRxGate(), 1);
    EXPECT_EQ(ad->InternalResetRunning, 0u);
    // The thread stopped above is created again and the adapter paused, as the fixture had them.
    ASSERT_EQ(MpCreateHeartBeatThread(ad), STATUS_SUCCESS);
    ASSERT_EQ(MPPause(ad, nullptr), NDIS_STATUS_SUCCESS);
}

TEST_F(PowerTest, AnAdapterPausedByNdisStaysPausedAcrossSleep)
{
    // The precondition of the test: the pause came before the sleep, so the sleep does not own it
    // and the wake must not undo it.
    ASSERT_EQ(ad->RunState, MP_ADAPTER_PAUSED_STATE);
    ASSERT_EQ(set_power(MP_POWER_D3), NDIS_STATUS_SUCCESS);
    for (const std::string &s : power_steps())
        EXPECT_NE(s, "sleep: pause the adapter");
    EXPECT_EQ(ad->Flags & MP_ADAPTER_LOW_POWER, 0u);
    ASSERT_EQ(set_power(MP_POWER_D0), NDIS_STATUS_SUCCESS);
    for (const std::string &s : power_steps())
        EXPECT_NE(s, "wake: restart the adapter");
    EXPECT_EQ(ad->RunState, MP_ADAPTER_PAUSED_STATE);
}

TEST_F(PowerTest, SleepWithTheRadioOffSkipsThePorts)
{
    ad->Flags |= MP_ADAPTER_RADIO_OFF;
    ASSERT_EQ(set_power(MP_POWER_D3), NDIS_STATUS_SUCCESS);
    // Two steps are missing for different reasons: the ports step because the radio is off, the
    // pause because the adapter was paused already.
    std::vector<std::string> sleepSteps = {
        "sleep: close the receive gate",
        "sleep: stop the device",
        "sleep: stop HTC, reboot the firmware, cancel the USB requests",
    };
    EXPECT_EQ(power_steps(), sleepSteps);
    ad->Flags &= ~MP_ADAPTER_RADIO_OFF;
    ASSERT_EQ(set_power(MP_POWER_D0), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(MpUsbHtcRunning(ad));
}

TEST_F(PowerTest, AWakeWhoseDownloadsFailReportsTheDeviceUnusable)
{
    ASSERT_EQ(set_power(MP_POWER_D3), NDIS_STATUS_SUCCESS);
    ad->WakeReload = 1;
    // The refusal has to outlast the first download and its one retry; setting 0 below lifts it
    // for the later wake.
    sim_usb_refuse_start(a.dev, -1);
    EXPECT_EQ(set_power(MP_POWER_D0), NDIS_STATUS_HARD_ERRORS);
    sim_usb_refuse_start(a.dev, 0);
    std::vector<std::string> want = {"wake: download the firmware", "wake: download the firmware again",
                                     "wake: no firmware, the device is not usable"};
    EXPECT_EQ(power_steps(), want) << "no device start, reset or port step without firmware";
    // Staying in D3 matters for the next request: had D0 been recorded, asking for D0 again would
    // count as the current state and do nothing.
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D3) << "not recorded as D0";
    EXPECT_EQ(ad->WakeReloadMark, 0) << "no reload to report";
    EXPECT_FALSE(MpUsbHtcRunning(ad)) << "the pipes and HTC stay stopped";

    // A later wake whose download succeeds brings the device back.
    ASSERT_EQ(set_power(MP_POWER_D0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
    EXPECT_TRUE(MpUsbHtcRunning(ad));
}

// A wake with wake on WLAN and the key update: the saved default key goes
// in again with the group key the chip took while the host slept; without
// the key update, or without a saved key, the chip is not asked.

TEST_F(PowerTest, AWakeWithTheKeyUpdateAsksTheChipForTheGroupKey)
{
    namespace refresh = chip_group_key_fake;
    wyn_hw_device *dev = ad->HwDevice;
    // Keeps the device's own operations table, which the last line of the test puts back.
    const wyn_dev_ops *real = refresh::install(dev);
    // A CCMP default key: index 0, key length 28 (IV, length, 16 key bytes).
    UCHAR saved[50] = {};
    saved[8] = 4;
    saved[20] = 28;
    // The key fills bytes 34 to 49, the end of the 50-byte copy.
    std::memset(saved + 34, 0x77, 16);
    // Each row after the first switches off exactly one of the four conditions, so a count of 0
    // shows that this condition alone stops the query.
    const struct {
        const char *what;
        bool enabled, cap20, keySaved, armed;
        int queries;
    } rows[] = {
        {"wake on WLAN with the key update", true, true, true, true, 1},
        {"no key update", true, false, true, true, 0},
        {"wake on WLAN off", false, true, true, true, 0},
        {"no default key saved", true, true, false, true, 0},
        {"the port did not arm the wake", true, true, true, false, 0},
    };
    MP_PORT *port = ad->PortList[0];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        refresh::queries = 0;
        refresh::enabled = r.enabled;
        refresh::cap20 = r.cap20;
        // Wiped for each row, or the key of the row before would still be there when keySaved is
        // false.
        MpWipeDefaultKeyCopy(port);
        if (r.keySaved) {
            std::memcpy(port->DefaultKeyCopy, saved, sizeof saved);
            port->DefaultKeyCopyLength = sizeof saved;
        }
        port->WakeArmed = r.armed;
        plat_dbg_clear();
        // Called directly, without a sleep before it, so only this part of the wake is exercised.
        MpWakeWithRadioOn(ad);
        EXPECT_EQ(refresh::queries, r.queries);
        bool installed = false;
        // The comparison binds before the |=, so one matching step anywhere in the list is enough.
        for (const std::string &step : power_steps())
            installed |= step == "wake: default key from the chip";
        EXPECT_EQ(installed, r.queries == 1);
        if (r.keySaved) {
            EXPECT_EQ(std::memcmp(port->DefaultKeyCopy, saved, sizeof saved), 0) << "the saved key stays as set";
        }
    }
    port->WakeArmed = FALSE;
    dev->sc_ops = real;
}

TEST_F(PowerTest, PnpCapabilitiesNeedSixteenBytes)
{
    // Four ULONGs make the 16 bytes of the answer; the fifth is a guard behind them. The nines
    // differ from the expected zeros, so a field left unwritten would show.
    ULONG caps[5] = {0xAB, 9, 9, 9, 0x77};
    ULONG written = 0, needed = 0;
    EXPECT_EQ(MpQueryPnpCapabilities(ad, caps, 15, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(MpQueryPnpCapabilities(ad, caps, 20, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(caps[0], 0xABu) << "flags as the caller left them";
    EXPECT_EQ(caps[1], 0u) << "no wake-on-WLAN: no magic-packet wake";
    EXPECT_EQ(caps[2], 0u);
    EXPECT_EQ(caps[3], 0u);
    EXPECT_EQ(caps[4], 0x77u) << "nothing past 16 bytes";
}

TEST_F(PowerTest, AutoPowerSaveReadsTheByteBehindTheHeader)
{
    MP_PORT *port = ad->PortList[0];
    // A four-byte header, whose last two bytes give the size 6, then the switch at index 4. Five
    // bytes would already include the switch, yet the request is refused below the full six.
    UCHAR request[6] = {0x80, 1, 6, 0, 1, 0};
    ULONG read = 0, needed = 0;
    EXPECT_EQ(MpSetPowerMgmtAutoEnabled(port, request, 5, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 6u);
    EXPECT_EQ(port->AutoPowerSave, 0u);
    EXPECT_EQ(MpSetPowerMgmtAutoEnabled(port, request, 6, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(port->AutoPowerSave, 1u);
    // The same request with a 0 turns the setting off again, so the byte's value decides and not
    // the mere arrival of a request.
    request[4] = 0;
    EXPECT_EQ(MpSetPowerMgmtAutoEnabled(port, request, 6, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->AutoPowerSave, 0u);
}

} // namespace
