// The HTC handshake against the simulated target: ready, service
// connection in the bring-up's order, the service-to-endpoint map, pipe
// configuration, refusals, time-outs, restart and removal.
#include "tests/htc/htc/htc_fixture.h"

namespace {

class HtcHandshakeTest : public HtcTest {
protected:
    // Every endpoint slot that holds a service: service id by slot.
    std::vector<std::pair<int, USHORT>> used_slots() const
    {
        std::vector<std::pair<int, USHORT>> v;
        for (int i = 1; i < ENDPOINT_MAX; ++i)
            if (htc->EndPoint[i].ServiceID)
                v.emplace_back(i, htc->EndPoint[i].ServiceID);
        return v;
    }
};

TEST_F(HtcHandshakeTest, BringUpConnectsEveryServiceInOrder)
{
    sim_htc_set_ready(target, 0x0123, 320, 22);
    bring_up();
    EXPECT_EQ(htc->htc_rdy_state, HTC_RDY_READY);
    EXPECT_EQ(htc->TargetCredits, 0x0123);
    EXPECT_EQ(htc->TargetCreditSize, 320);
    EXPECT_EQ(htc->EndPoint[0].ServiceID, HTC_CTRL_SVC);
    EXPECT_EQ(htc->EndPoint[0].MaxMsgSize, HTC_CTRL_MAX_MSG);

    sim_htc_state st = sim_htc_get_state(target);
    const USHORT order[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x107, 0x108, 0x106, 0x105};
    ASSERT_EQ(st.connections.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        const sim_htc_connection &c = st.connections[i];
        EXPECT_EQ(c.svc, order[i]);
        EXPECT_EQ(c.flags, 0);
        EXPECT_TRUE(c.meta.empty());
        EXPECT_EQ(c.ul_pipe, c.svc == 0x100 ? 4 : 1);
        EXPECT_EQ(c.dl_pipe, c.svc == 0x100 ? 3 : 2);
        // The host keeps the target's choice, with the service's pipes.
        HtcEndpoint &e = htc->EndPoint[c.ep];
        EXPECT_EQ(e.ServiceID, c.svc);
        EXPECT_EQ(e.Id, c.ep);
        EXPECT_EQ(e.UL_PipeID, c.ul_pipe);
        EXPECT_EQ(e.DL_PipeID, c.dl_pipe);
        EXPECT_EQ(e.MaxMsgSize, 1600);
        EXPECT_EQ(e.CreditsPerMsg, 1600 / 320);
    }
    EXPECT_EQ(wmi_ep, sim_htc_endpoint_of(target, 0x100));
    EXPECT_EQ(endpoint(WMI_DATA_VO_SVC), sim_htc_endpoint_of(target, 0x105));
    // No provisional slot is left behind.
    EXPECT_EQ(used_slots().size(), 9u);
    EXPECT_EQ(st.config_pipe_msgs, 1);
    EXPECT_EQ(st.config_pipe_id, 1);
    EXPECT_EQ(st.config_credits, 0x23); // the low byte of the ready's count
    EXPECT_EQ(st.setup_complete, 1);
}

TEST_F(HtcHandshakeTest, TargetChoosesAnyEndpointIncludingTheProvisionalSlot)
{
    // The host's provisional slot for the first connection is 21.
    sim_htc_assign(target, 0x100, 21);
    sim_htc_assign(target, 0x101, 5);
    sim_htc_assign(target, 0x105, 1);
    bring_up();
    EXPECT_EQ(wmi_ep, 21);
    EXPECT_EQ(endpoint(WMI_BEACON_SVC), 5);
    EXPECT_EQ(endpoint(WMI_DATA_VO_SVC), 1);
    EXPECT_EQ(htc->EndPoint[21].ServiceID, WMI_CONTROL_SVC);
    EXPECT_EQ(htc->EndPoint[21].UL_PipeID, 4);
    EXPECT_EQ(used_slots().size(), 9u);
    // The WMI endpoint works where the target put it.
    UCHAR resp[4];
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), 0);
}

TEST_F(HtcHandshakeTest, RefusedOrUnusableAssignmentFreesTheProvisionalSlot)
{
    create();
    sim_htc_boot(target);
    ASSERT_EQ(HTCWaitForHtcRdy(htc), 0);
    struct {
        UCHAR ep;
        UCHAR status;
    } cases[] = {{3, 1}, {0, 0}, {22, 0}, {200, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "ep " << int(c.ep) << " status " << int(c.status));
        sim_htc_assign(target, WMI_MGMT_SVC, c.ep, c.status);
        HTC_ENDPOINT_ID ep = 7;
        EXPECT_EQ(connect(WMI_MGMT_SVC, &ep), 0); // answered: 0, with no endpoint
        EXPECT_EQ(ep, -1);
        EXPECT_TRUE(used_slots().empty());
    }
    // The next service gets the same provisional slot and its endpoint.
    HTC_ENDPOINT_ID ep = -1;
    ASSERT_EQ(connect(WMI_CAB_SVC, &ep), 0);
    ASSERT_EQ(used_slots().size(), 1u);
    EXPECT_EQ(used_slots()[0], std::make_pair(int(ep), WMI_CAB_SVC));
}

TEST_F(HtcHandshakeTest, ConnectWithoutAnswerTimesOutAfterTwoSeconds)
{
    create();
    sim_htc_boot(target);
    ASSERT_EQ(HTCWaitForHtcRdy(htc), 0);
    sim_htc_set_connect_delay(target, 2500); // answers too late
    HTC_ENDPOINT_ID ep = 7;
    std::atomic<int> rc{1};
    std::thread t = in_background([&] { rc = connect(WMI_BEACON_SVC, &ep); });
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(1999);
    EXPECT_EQ(rc, 1); // still waiting
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ep, 7);
    EXPECT_TRUE(used_slots().empty());

    // The late answer lands while the next connection waits: it is not taken.
    sim_htc_set_connect_delay(target, 1000);
    t = in_background([&] { rc = connect(WMI_CAB_SVC, &ep); });
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(500); // the beacon answer, 2500 after its request
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(htc->DroppedRsp, 1u);
    EXPECT_TRUE(used_slots().size() == 1 && used_slots()[0].second == WMI_CAB_SVC); // provisional only
    plat_clock_advance_ms(500);
    plat_thread_join(t);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ep, sim_htc_endpoint_of(target, WMI_CAB_SVC));
    ASSERT_EQ(used_slots().size(), 1u);
    EXPECT_EQ(used_slots()[0], std::make_pair(int(ep), WMI_CAB_SVC));
}

TEST_F(HtcHandshakeTest, SilentFirmwareFailsTheReadyWaitAfterFiveSeconds)
{
    create();
    sim_htc_set_silent(target, true);
    sim_htc_boot(target);
    std::atomic<int> rc{1};
    std::thread t = in_background([&] { rc = HTCWaitForHtcRdy(htc); });
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(4999);
    EXPECT_EQ(rc, 1);
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(printed("timeout, htc_rdy_state 1!"));
    EXPECT_EQ(htc->EndPoint[0].ServiceID, 0);
    // Without an endpoint WMI refuses at once.
    wmi = wmi_attach(osb, ad, nullptr, nullptr);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, nullptr, 0, 100), WMI_CMD_NO_ENDPOINT);
    EXPECT_TRUE(printed("WMI endpoint ID is invalid!"));
}

TEST_F(HtcHandshakeTest, ReadyIsHeldUntilHifStartsTheMessagePipe)
{
    create();
    sim_htc_boot(target); // the ready message waits in the pipe
    EXPECT_EQ(htc->htc_rdy_state, HTC_RDY_INITIAL);
    EXPECT_EQ(link.init_msg_in_calls, 0);
    EXPECT_EQ(HTCWaitForHtcRdy(htc), 0);
    EXPECT_EQ(link.init_msg_in_calls, 1);
    EXPECT_EQ(htc->htc_rdy_state, HTC_RDY_READY);
}

TEST_F(HtcHandshakeTest, ConfigPipeFailureIsReportedButSetupStillCompletes)
{
    struct {
        UCHAR status;
        LONG delay;
    } cases[] = {{1, 0}, {0, SIM_HTC_NEVER}};
    for (auto &c : cases) {
        sim_htc_set_config_pipe(target, c.status, c.delay);
        if (!htc)
            create();
        sim_htc_boot(target);
        ASSERT_EQ(HTCWaitForHtcRdy(htc), 0);
        plat_clock_set_auto_advance(c.delay == SIM_HTC_NEVER);
        EXPECT_EQ(HTCStart(htc), -1);
        plat_clock_set_auto_advance(false);
        EXPECT_EQ(sim_htc_get_state(target).setup_complete, 1);
    }
}

TEST_F(HtcHandshakeTest, RestartReadyAfterTheWatchdogPatternReconnects)
{
    sim_htc_assign(target, 0x100, 2);
    bring_up();
    HTC_ENDPOINT_ID before = wmi_ep;
    // The firmware came back, and this time hands out other endpoints.
    sim_htc_assign(target, 0x100, 9);
    sim_htc_assign(target, 0x101, 2);
    HTCFlushRings(htc);
    sim_htc_restart(target);
    plat_dpc_drain();
    EXPECT_TRUE(printed("Message for HTC ready"));
    EXPECT_FALSE(printed("Exception"));
    EXPECT_EQ(ad->FwRecoveryCount, 0);
    EXPECT_EQ(wmi_is_stopped(wmi), 0);

    ASSERT_EQ(HTCWaitForHtcRdy(htc), 0);
    HTC_ENDPOINT_ID ep = -1;
    ASSERT_EQ(wmi_connect(htc, wmi, &ep), 0);
    EXPECT_EQ(ep, 9);
    EXPECT_NE(ep, before);
    for (USHORT svc : kServiceOrder)
        ASSERT_EQ(connect(svc, &ep_of[svc - WMI_CONTROL_SVC]), 0);
    EXPECT_EQ(endpoint(WMI_BEACON_SVC), 2);
    EXPECT_EQ(used_slots().size(), 9u);
    HTCStart(htc);
    UCHAR resp[4];
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), 0);
}

TEST_F(HtcHandshakeTest, RemovalBeforeTheReadyWaitDoesNotSpin)
{
    create();
    detach(); // a bring-up that failed before the wait: returns, no spin
    EXPECT_TRUE(printed("target removal happens before htc going to wait state"));
    EXPECT_EQ(removed_calls_, 1);
    EXPECT_EQ(htc, nullptr);
}

TEST_F(HtcHandshakeTest, RemovalStateMakesALaterWaitFailAtOnce)
{
    create();
    // What removal leaves when no wait had begun.
    qfw_os_spin_lock(&htc->CtrlLock);
    htc->htc_rdy_state = HTC_RDY_REMOVED;
    qfw_os_spin_unlock(&htc->CtrlLock);
    sim_htc_set_silent(target, true);
    plat_clock_set_auto_advance(true); // a wait would jump the clock
    ULONGLONG before = plat_clock_now_us();
    EXPECT_EQ(HTCWaitForHtcRdy(htc), -1);
    EXPECT_EQ(plat_clock_now_us(), before);
}

TEST_F(HtcHandshakeTest, RemovalCancelsAWaitInProgress)
{
    create();
    sim_htc_set_silent(target, true);
    std::atomic<int> rc{1};
    std::thread t = in_background([&] { rc = HTCWaitForHtcRdy(htc); });
    ASSERT_TRUE(parked());
    detach(); // HIF_USBDeviceDetached: HTC cancels the wait, then the instance goes
    plat_thread_join(t);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(printed("cancel waiting for htc ready."));
    EXPECT_EQ(removed_calls_, 1);
}

TEST_F(HtcHandshakeTest, UnknownServiceAsserts)
{
    EXPECT_EQ(MapSvc2ULPipe(0x109), 0);
    EXPECT_TRUE(printed("Svc 109 not supported."));
    EXPECT_TRUE(printed("htc_svc_pipe_mapping"));
    EXPECT_EQ(MapSvc2DLPipe(0x104), 2);
    EXPECT_EQ(MapSvc2ULPipe(0x100), 4);
}

} // namespace
