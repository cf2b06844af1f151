// Connect, disconnect, the 802.11 reset with its keep-connection case, the
// radio change, the offload list, exclusive operations and the scan start.
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "lmac/wyn_dev.h"
#include "tests/os/win_nwf/oidset/oid_set_fixture.h"

namespace {

// Drives the station port through its set requests, and the reset through MpResetRequest directly,
// with the request in CurrentOidRequest as the asynchronous paths need it. Work that a call leaves
// queued runs when the test calls plat_workitems_drain().
class ConnectResetTest : public OidSetTest {
protected:
    NDIS_STATUS connect() { return set(OID_DOT11_CONNECT_REQUEST, {}).status; }
    NDIS_STATUS disconnect() { return set(OID_DOT11_DISCONNECT_REQUEST, {}).status; }

    // Puts in place what the keep-connection case is tested with: two registry bytes, a station
    // that counts as connected, and the adapter's word. It does not move PortState, so a test
    // calls connect() first to bring the port to the OP state.
    void keep_connection_on()
    {
        UCHAR *group4 = MpGetRegistryGroup(adapter, 4);
        group4[161] = group4[166] = 1;
        sta_part()->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
        sta_part()->associationState = STA_CONNECTION_STATE_CONNECTED;
        adapter->KeepConnectionWord = 1;
    }

    // The radio switched off by the power-state request r, which the
    // change completes.
    NDIS_STATUS radio_off(NDIS_OID_REQUEST &r)
    {
        // Callers may pass an uninitialized request, so it is cleared here. It must stay alive
        // until the queued change has completed it, which is why callers drain the work items
        // before r goes out of scope.
        r = NDIS_OID_REQUEST{};
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = OID_DOT11_NIC_POWER_STATE;
        sta->CurrentOidRequest = &r;
        return set(OID_DOT11_NIC_POWER_STATE, bytes{0}).status;
    }

    // The reset request as a method request on the station port.
    struct reset_call {
        // Holds the request and its buffer together because the reset completes the request by
        // address. The 12-byte buffer is both input and output: the confirmation overwrites the
        // reset type. status has no value until reset() has run.
        NDIS_OID_REQUEST r{};
        bytes buffer = bytes(12, 0);
        NDIS_STATUS status;
        ULONG read = 0, written = 0, needed = 0;
    };
    // in and out are the lengths claimed to the driver, not the size of the buffer, which stays 12
    // bytes. A test can thus claim 7 or 11 bytes without a short allocation. A null port means the
    // station.
    void reset(reset_call &c, ULONG type, ULONG in = 12, ULONG out = 12, MP_PORT *port = nullptr)
    {
        port = port ? port : sta;
        put32(c.buffer, 0, type);
        c.r.RequestType = NdisRequestMethod;
        c.r.DATA.METHOD_INFORMATION.Oid = OID_DOT11_RESET_REQUEST;
        c.r.DATA.METHOD_INFORMATION.InformationBuffer = c.buffer.data();
        port->CurrentOidRequest = &c.r;
        c.status = MpResetRequest(port, c.buffer.data(), in, out, &c.read, &c.written, &c.needed);
        // Cleared after the call as well, so that a refused reset does not leave the port pointing
        // at a request that goes away with the caller's reset_call.
        port->CurrentOidRequest = nullptr;
    }
};

TEST_F(ConnectResetTest, ConnectAndDisconnectMoveThePortStateAndReachTheStation)
{
    // Nothing is connected yet, so the port is not in the OP state that a disconnect needs.
    EXPECT_EQ(disconnect(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(connect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->PortState, MP_PORT_OP_STATE);
    EXPECT_EQ(sta_part()->connectionState, STA_CONN_CONNECTING);
    EXPECT_EQ(connect(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sta_part()->connectionState, STA_CONN_CONNECTING);
    EXPECT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta->PortState, MP_PORT_INIT_STATE);
    // Any state below CONNECTING will do; the test does not fix which one the station ends in.
    EXPECT_LT(sta_part()->connectionState, STA_CONN_CONNECTING);

    struct row {
        ULONG flag;
        NDIS_STATUS status;
    };
    const row refusals[] = {
        {MP_ADAPTER_HALT_IN_PROGRESS, NDIS_STATUS_DOT11_MEDIA_IN_USE},
        {MP_ADAPTER_RESERVED_20, NDIS_STATUS_HARD_ERRORS},
        {MP_ADAPTER_RADIO_OFF, NDIS_STATUS_DOT11_POWER_STATE_INVALID},
    };
    for (const row &r : refusals) {
        SCOPED_TRACE(r.flag);
        adapter->Flags |= r.flag;
        EXPECT_EQ(connect(), r.status);
        // Removed again right after the attempt, so each row tests its flag alone and the port
        // state is checked with the adapter back to normal.
        adapter->Flags &= ~r.flag;
        EXPECT_EQ(sta->PortState, MP_PORT_INIT_STATE);
    }
}

TEST_F(ConnectResetTest, KeepConnectionAnswersWithoutDisconnectingAndStillWritesTheResetStatus)
{
    ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
    keep_connection_on();
    size_t before = plat_ndis_events().size();
    EXPECT_EQ(disconnect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sta_part()->connectionState, STA_CONNECTION_BLOCK_STATE_ACTIVE) << "the station stayed connected";
    EXPECT_EQ(sta->PortState, MP_PORT_OP_STATE);
    auto ev = plat_ndis_events();
    // Exactly one new event, a status indication with code 0. A real disconnect would also have
    // changed the two states checked above.
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().kind, PLAT_EV_STATUS);
    EXPECT_EQ(ev.back().status, 0);

    reset_call c;
    // The confirmation must write its status word: the zero expected at offset 4 cannot be left
    // over from a buffer filled with 0xEE.
    std::fill(c.buffer.begin() + 4, c.buffer.end(), 0xEE);
    reset(c, 3);
    EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
    // Type and status, 4 bytes each. The port stays in the OP state, so the reset was answered
    // without being carried out.
    EXPECT_EQ(c.written, 8u);
    EXPECT_EQ(get32(c.buffer.data()), 4u); // reset confirmation
    EXPECT_EQ(get32(c.buffer.data() + 4), 0u);
    EXPECT_EQ(sta->PortState, MP_PORT_OP_STATE);
}

TEST_F(ConnectResetTest, ResetRequestChecksThenResetsAndCompletes)
{
    reset_call shortOut;
    // Input (4 of 12) and output (7 of 8) are both too short. The need of 8 shows that the output
    // length is checked first.
    reset(shortOut, 1, 4, 7);
    EXPECT_EQ(shortOut.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortOut.needed, 8u);
    reset_call shortIn;
    // Now the output is just long enough, so the input is what fails, one byte short of its 12.
    reset(shortIn, 1, 11, 8);
    EXPECT_EQ(shortIn.needed, 12u);
    reset_call badType;
    // 4 is the value the confirmation carries, not a reset that can be asked for.
    reset(badType, 4);
    EXPECT_EQ(badType.status, NDIS_STATUS_INVALID_DATA);

    MP_PORT *ap = nullptr;
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTAP, mac, &ap), NDIS_STATUS_SUCCESS);
    reset_call phyOnAp;
    // Type 1 with full lengths is refused for an access point port, so the lengths cannot be the
    // reason.
    reset(phyOnAp, 1, 12, 12, ap);
    EXPECT_EQ(phyOnAp.status, NDIS_STATUS_INVALID_DATA);
    Port11FreePort(ap);

    ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
    reset_call c;
    c.buffer[10] = 1; // set the default MIB
    reset(c, 2);
    // PENDING although the work is already done: the result reaches NDIS through the completion,
    // so the caller must not complete the request a second time.
    EXPECT_EQ(c.status, NDIS_STATUS_PENDING);
    EXPECT_EQ(c.read, 12u);
    // Done on this thread: confirmed, completed, back in INIT.
    EXPECT_EQ(get32(c.buffer.data()), 4u);
    EXPECT_EQ(get32(c.buffer.data() + 4), 0u);
    EXPECT_EQ(sta->PortState, MP_PORT_INIT_STATE);
    EXPECT_EQ(adapter->Flags & MP_ADAPTER_DOT11_RESET, 0u);
    EXPECT_EQ(sta_part()->ResetCleanupCount, 1u);
    // Matched by address, since the list may hold completions of other requests. NDIS expects one
    // completion for each pending request, so none and two are both wrong.
    int n = 0;
    for (const plat_oid_completion &oc : plat_oid_completions())
        if (oc.request == &c.r) {
            ++n;
            EXPECT_EQ(oc.status, NDIS_STATUS_SUCCESS);
        }
    EXPECT_EQ(n, 1);
}

// The registry's soft-AP reset delay holds an access point's 802.11 reset
// for its milliseconds, so that its stations see it leave; a station's
// reset does not wait.
TEST_F(ConnectResetTest, TheRegistrysApResetDelayHoldsAnAccessPointsReset)
{
    UCHAR *group0 = MpGetRegistryGroup(adapter, 0);
    const ULONG delay = 300;
    // Written as raw bytes at the value's offset in the registry group. MpApplyGeneralSettings
    // then has to run before the resets, as it takes the group's values over into the adapter.
    std::memcpy(group0 + MP_REG0_AP_RESET_DELAY, &delay, sizeof delay);
    MpApplyGeneralSettings(adapter);
    MP_PORT *ap = nullptr;
    const ULONG mac[2] = {0x12345602, 0x9abc};
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTAP, mac, &ap), NDIS_STATUS_SUCCESS);
    struct row {
        const char *name;
        MP_PORT *port;
        // Bounds in microseconds: the access point's reset takes at least 300 * 1000 = 300000, the
        // station's at most 299999. The upper bound of ~0 means no limit.
        ULONGLONG least, most;
    } rows[] = {{"access point", ap, delay * 1000, ~0ull}, {"station", sta, 0, delay * 1000 - 1}};
    MpResume(adapter); // running, as after NDIS's restart: the reset's pause is the first
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const ULONGLONG before = plat_clock_now_us();
        reset_call c;
        reset(c, 2, 12, 12, r.port);
        // This just rules out a refused reset type, which would return early and make the
        // station's short time meaningless.
        EXPECT_NE(c.status, NDIS_STATUS_INVALID_DATA);
        const ULONGLONG took = plat_clock_now_us() - before;
        EXPECT_GE(took, r.least);
        EXPECT_LE(took, r.most);
    }
    // Undoes the MpResume above before the port is freed.
    MpQuiesce(adapter);
    Port11FreePort(ap);
}

// The pause before an 802.11 reset, an NDIS reset or a radio switched off
// stops the station's scan-and-roam check; the end of each starts it again.
TEST_F(ConnectResetTest, ScanAndRoamCheckRunsAgainAfterResetsAndTheRadio)
{
    // A reference to the live block, so that each call of running() loads the flags as they are at
    // that moment.
    const STA_SCAN_BLOCK &b = sta_part()->Scan;
    auto running = [&] {
        // Both conditions are needed: the check may be allowed again while no timer is armed to
        // run it. One load serves both tests, so they see the same moment.
        const ULONG f = b.ScanFlags.load();
        return !(f & STA_SCAN_CHECK_STOPPED) && (f & STA_SCAN_TIMER_ARMED);
    };
    enum kind { DOT11_RESET, NDIS_RESET, RADIO_OFF_ON };
    const struct {
        const char *what;
        kind k;
    } rows[] = {{"an 802.11 reset", DOT11_RESET}, {"an NDIS reset", NDIS_RESET}, {"the radio off and on", RADIO_OFF_ON}};
    // Without this, a check that had never started would look like a fault of the first reset.
    ASSERT_TRUE(running()) << "the check does not run after Initialize";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.k == DOT11_RESET) {
            reset_call c;
            reset(c, 2);
            EXPECT_EQ(c.status, NDIS_STATUS_PENDING);
        } else if (r.k == NDIS_RESET) {
            BOOLEAN addressing = TRUE;
            EXPECT_EQ(MPReset(adapter, &addressing), NDIS_STATUS_PENDING);
            // The NDIS reset finishes in a work item. Until the drain has run it, the in-progress
            // flag is not expected to be clear.
            plat_workitems_drain();
            EXPECT_EQ(adapter->Flags & MP_ADAPTER_RESET_IN_PROGRESS, 0u);
        } else {
            NDIS_OID_REQUEST req;
            EXPECT_EQ(radio_off(req), NDIS_STATUS_PENDING);
            plat_workitems_drain();
            EXPECT_NE(adapter->Flags & MP_ADAPTER_RADIO_OFF, 0u);
            // Shows that radio off really stopped the check; otherwise the final running() would
            // also hold if nothing had touched it.
            EXPECT_NE(b.ScanFlags.load() & STA_SCAN_CHECK_STOPPED, 0u) << "radio off";
            // The software switch is set first and the adapter's state change follows, the same
            // order as in the other tests that turn the radio on.
            wyn_hw_set_sw_radio_on(adapter->HwDevice, 1);
            ASSERT_EQ(MpSetRadioState(adapter, TRUE), NDIS_STATUS_SUCCESS);
            plat_workitems_drain();
        }
        EXPECT_TRUE(running()) << "flags 0x" << std::hex << b.ScanFlags.load();
    }
}

TEST_F(ConnectResetTest, RadioOffRunsTheQuiesceOnceAndCompletesThePendingRequest)
{
    // The same state as now: nothing written, nothing queued.
    int writes = plat_config_write_calls();
    UCHAR on = wyn_hw_get_sw_radio_on(adapter->HwDevice) ? 1 : 0;
    set_result s = set(OID_DOT11_NIC_POWER_STATE, bytes{on});
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(plat_config_write_calls(), writes);
    // If the radio were already off, the request for 0 below would be no change and would not go
    // pending.
    ASSERT_EQ(on, 1);

    NDIS_OID_REQUEST r{};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_NIC_POWER_STATE;
    sta->CurrentOidRequest = &r;
    s = set(OID_DOT11_NIC_POWER_STATE, bytes{0});
    EXPECT_EQ(s.status, NDIS_STATUS_PENDING);
    // The change has taken the request off the port and completes it later, from the work item.
    // The port is free for another request meanwhile.
    EXPECT_EQ(sta->CurrentOidRequest, nullptr);
    // One write to the configuration for the real change, against none for the unchanged state
    // above.
    EXPECT_EQ(plat_config_write_calls(), writes + 1);
    plat_workitems_drain();
    EXPECT_NE(adapter->Flags & MP_ADAPTER_RADIO_OFF, 0u);
    EXPECT_EQ(wyn_hw_get_sw_radio_on(adapter->HwDevice), 0);
    int n = 0;
    for (const plat_oid_completion &oc : plat_oid_completions())
        n += oc.request == &r;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(connect(), NDIS_STATUS_DOT11_POWER_STATE_INVALID);

    // A second radio-off change while the radio is already off: no second
    // quiesce (the pause count stays), the PHY state is still indicated.
    wyn_hw_set_sw_radio_on(adapter->HwDevice, 1);
    LONG pauses = adapter->PauseCount;
    size_t before = plat_ndis_events().size();
    ASSERT_EQ(MpSetRadioState(adapter, FALSE), NDIS_STATUS_SUCCESS);
    plat_workitems_drain();
    EXPECT_EQ(adapter->PauseCount, pauses);
    auto ev = plat_ndis_events();
    ASSERT_EQ(ev.size(), before + 1);
    // The same code that MpIndicatePhyState produces in oid_status_test.cpp.
    EXPECT_EQ(static_cast<ULONG>(ev.back().status), 0x4003000Bu);
}

TEST_F(ConnectResetTest, RadioOffAndOnReachTheChip)
{
    wyn_softc *sc = adapter->HwDevice->sc_dev;
    ASSERT_FALSE(sc->sc_flags & WYN_F_INVALID) << "the device is open";
    // The simulated chip reports 0 when awake and 1 in full sleep. It has to start awake, or the 1
    // below would prove nothing.
    ASSERT_EQ(sim_htc_power_state(target()), 0);
    NDIS_OID_REQUEST r;
    EXPECT_EQ(radio_off(r), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(sim_htc_power_state(target()), 1) << "radio off leaves the chip in full sleep";
    // The driver's own record must agree with the chip, and the reset around the change must have
    // ended.
    EXPECT_EQ(sc->sc_pwrsave.state, 1u);
    EXPECT_EQ(sc->sc_in_reset, 0);

    wyn_hw_set_sw_radio_on(adapter->HwDevice, 1);
    ASSERT_EQ(MpSetRadioState(adapter, TRUE), NDIS_STATUS_SUCCESS);
    plat_workitems_drain();
    EXPECT_EQ(sim_htc_power_state(target()), 0) << "radio on wakes it";
    EXPECT_EQ(sc->sc_pwrsave.state, 0u);
    // No hold is left over from waking the chip; one that stayed would count against the next
    // sleep.
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
}

TEST_F(ConnectResetTest, OffloadListNeedsItsEntries)
{
    bytes list = with_header(24, 24);
    // The entry count is at offset 20. Three entries of 76 bytes after the 24-byte header need 24
    // + 3 * 76 = 252 bytes, so the header alone is too short.
    put32(list, 20, 3);
    set_result s = set(OID_DOT11_OFFLOAD_NETWORK_LIST, list);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.needed, 252u);
    // Growing the vector keeps the header and the count and adds zeroed entries, so the length is
    // all that changes.
    list.resize(252);
    s = set(OID_DOT11_OFFLOAD_NETWORK_LIST, list);
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.read, 252u);
    put32(list, 20, 0x04000000); // count times 76 wraps in 32 bits
    s = set(OID_DOT11_OFFLOAD_NETWORK_LIST, list);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    // 0x04000000 * 76 is 0x130000000, which 32 bits would cut to 0x30000000. The need is given as
    // the largest ULONG instead of a wrapped sum that looks valid.
    EXPECT_EQ(s.needed, 0xFFFFFFFFu);
}

TEST_F(ConnectResetTest, ExclusiveOperationsOneAtATime)
{
    const ULONG bits = MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_B | MP_ADAPTER_EXCLUSIVE_GRANTED;
    struct row {
        BOOLEAN first, second;
        ULONG left;
    };
    // FALSE takes bit A and TRUE takes bit B. The second request is refused whether it asks for
    // the other kind or the same one, and the first one's bits stay as they were.
    const row rows[] = {
        {FALSE, TRUE, MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_GRANTED},
        {TRUE, FALSE, MP_ADAPTER_EXCLUSIVE_B | MP_ADAPTER_EXCLUSIVE_GRANTED},
        {FALSE, FALSE, MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_GRANTED},
    };
    for (const row &r : rows) {
        EXPECT_EQ(MpBeginExclusiveOperation(adapter, r.first), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(MpBeginExclusiveOperation(adapter, r.second), NDIS_STATUS_DOT11_MEDIA_IN_USE);
        EXPECT_EQ(adapter->Flags & bits, r.left);
        // The multi-domain switch is refused while it runs.
        EXPECT_EQ(set(OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, bytes{1}).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
        MpEndExclusiveOperation(adapter);
        EXPECT_EQ(adapter->Flags & bits, 0u);
    }
    // The same request as in the loop now succeeds, so the refusals came from the running
    // operation and not from the value.
    EXPECT_EQ(set(OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, bytes{1}).status, NDIS_STATUS_SUCCESS);
}

TEST_F(ConnectResetTest, EndingAnExclusiveOperationShortensTheIdleDetector)
{
    struct row {
        ULONG detector, ticks, reboots, after;
    };
    // With the detector on and no reboots, ticks from 3 to 34 become 35, while 2 and 35 stay. The
    // rows sit on both edges: 2 against 3, and 34 against 35. A reboot count of 1 or a detector
    // that is off leaves 10 alone.
    const row rows[] = {
        {1, 10, 0, 35}, {1, 2, 0, 2}, {1, 35, 0, 35}, {1, 10, 1, 10}, {0, 10, 0, 10}, {1, 3, 0, 35}, {1, 34, 0, 35},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.detector << "/" << r.ticks << "/" << r.reboots);
        adapter->DetectorSwitch = r.detector;
        adapter->IdleTicks = r.ticks;
        adapter->IdleReboots = r.reboots;
        // Begin has to succeed first, because ending the operation is what adjusts the ticks.
        ASSERT_EQ(MpBeginExclusiveOperation(adapter, FALSE), NDIS_STATUS_SUCCESS);
        MpEndExclusiveOperation(adapter);
        EXPECT_EQ(adapter->IdleTicks, r.after);
    }
}

TEST_F(ConnectResetTest, ScanStartRefusesAPausedOrResettingAdapterFirst)
{
    struct row {
        ULONG flags;
        NDIS_STATUS status;
    };
    // The first row sets two flags at once and expects PAUSED, which fixes the order of the
    // checks. The last row, with none of them, shows that the scan starts otherwise.
    const row rows[] = {
        {MP_ADAPTER_PAUSED | MP_ADAPTER_RESET_IN_PROGRESS, NDIS_STATUS_PAUSED},
        {MP_ADAPTER_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
        {MP_ADAPTER_DOT11_RESET, NDIS_STATUS_RESET_IN_PROGRESS},
        {0, NDIS_STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        ULONG saved = adapter->Flags;
        // Clears just the three flags under test and keeps the adapter's others, so a row is not
        // refused for some other reason.
        adapter->Flags = (saved & ~(MP_ADAPTER_PAUSED | MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET)) | r.flags;
        // A started scan's id lands in the port's running-scan slot.
        USHORT id = sta->ScanId;
        EXPECT_EQ(Port11StartScan(sta, nullptr, 0, 0, nullptr, 0), r.status);
        // A refused scan must leave the slot alone: the id changes exactly when the start
        // succeeded.
        EXPECT_EQ(sta->ScanId != id, r.status == NDIS_STATUS_SUCCESS);
        adapter->Flags = saved;
    }
}

} // namespace
