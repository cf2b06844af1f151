// WMI commands against the simulated target: the header and its sequence
// number, the 64-byte pieces, the 2-second time-out on the virtual clock,
// late and mismatched responses, register access and batching, and the
// event ring.
#include "hal/wyn_hal_reg.h"
#include "tests/htc/htc/htc_fixture.h"

namespace {

class WmiTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        bring_up();
        sim_htc_clear_logs(target);
        plat_dbg_clear();
    }

    ULONG reg_read(ULONG addr, int *rc = nullptr)
    {
        UCHAR a[4], v[4] = {};
        htc_put_be32(a, addr);
        int r = wmi_cmd(wmi, WMI_REG_READ_CMDID, a, 4, v, 4, 100);
        if (rc)
            *rc = r;
        return htc_get_be32(v);
    }

    // Runs a command on a thread of its own; the result lands in rc.
    std::thread command_async(std::atomic<int> &rc, UCHAR *resp, ULONG respLen, USHORT id = WMI_ECHO_CMDID)
    {
        rc = 1000;
        return in_background([this, &rc, resp, respLen, id] {
            rc = wmi_cmd(wmi, id, nullptr, 0, resp, respLen, 100);
        });
    }

    static sim_htc_wmi_plan plan(LONG delay, std::vector<UCHAR> payload = {}, int seqOffset = 0)
    {
        sim_htc_wmi_plan p;
        p.delay_ms = delay;
        p.seq_offset = seqOffset;
        p.custom = !payload.empty();
        p.payload = std::move(payload);
        return p;
    }
};

TEST_F(WmiTest, CommandsCarryTheirIdAndASequenceNumberFromOne)
{
    UCHAR resp[4];
    for (USHORT id : {USHORT(WMI_ECHO_CMDID), USHORT(WMI_RESET_CMDID), USHORT(44)})
        ASSERT_EQ(wmi_cmd(wmi, id, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
    auto log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].id, WMI_ECHO_CMDID);
    EXPECT_EQ(log[1].id, WMI_RESET_CMDID);
    EXPECT_EQ(log[2].id, 44);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(log[i].seq, i + 1);

    // A restarted firmware does not restart the counter; it wraps at 16 bits.
    wmi_stop(wmi);
    wmi_start(wmi);
    ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
    wmi->seq = 0xFFFE;
    ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
    ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
    log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[3].seq, 4);
    EXPECT_EQ(log[4].seq, 0xFFFF);
    EXPECT_EQ(log[5].seq, 0x0000);
    // The target saw the counter jump backwards where the test moved it.
    EXPECT_EQ(sim_htc_violations(target), std::vector<std::string>{"WMI sequence 65535 after 4"});
    sim_htc_clear_logs(target);
}

TEST_F(WmiTest, LongCommandsTravelIn64BytePieces)
{
    // 8 + 4 + payload bytes: one piece, a piece and a byte, eight pieces.
    for (ULONG n : {52u, 53u, 496u}) {
        std::vector<UCHAR> payload(n);
        for (ULONG i = 0; i < n; ++i)
            payload[i] = static_cast<UCHAR>(i * 7);
        UCHAR resp[52] = {};
        int before = link.commands;
        ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, payload.data(), n, resp, sizeof resp, 100), WMI_CMD_OK) << n;
        EXPECT_EQ(link.commands, before + 1);
        auto log = sim_htc_wmi_log(target);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().payload, payload) << n;
        // The echo comes back cut to what one message carries.
        EXPECT_EQ(std::memcmp(resp, payload.data(), 52), 0);
    }
    EXPECT_TRUE(sim_htc_violations(target).empty());
}

TEST_F(WmiTest, ShortResponseFillsOnlyWhatArrivedAndSaysHowMuch)
{
    sim_htc_wmi_plan_next(target, plan(0, {1, 2, 3, 4}));
    UCHAR resp[40];
    std::memset(resp, 0xEE, sizeof resp);
    ULONG got = 99;
    ASSERT_EQ(wmi_cmd(wmi, WMI_TGT_STATS_CMDID, nullptr, 0, resp, sizeof resp, 100, &got), WMI_CMD_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(resp[0], 1);
    EXPECT_EQ(resp[3], 4);
    for (int i = 4; i < 40; ++i)
        ASSERT_EQ(resp[i], 0xEE) << i;
    // A longer answer is cut to the caller's buffer; a failed command got nothing.
    sim_htc_wmi_plan_next(target, plan(0, std::vector<UCHAR>(12, 7)));
    ASSERT_EQ(wmi_cmd(wmi, WMI_TGT_STATS_CMDID, nullptr, 0, resp, 8, 100, &got), WMI_CMD_OK);
    EXPECT_EQ(got, 8u);
    link.fail_commands = 1;
    EXPECT_NE(wmi_cmd(wmi, WMI_TGT_STATS_CMDID, nullptr, 0, resp, 8, 100, &got), WMI_CMD_OK);
    EXPECT_EQ(got, 0u);
}

TEST_F(WmiTest, NoResponseTimesOutAfterTwoSecondsOfPlatformTime)
{
    sim_htc_wmi_set_delay(target, SIM_HTC_NEVER);
    std::atomic<int> rc;
    UCHAR resp[4];
    std::thread t = command_async(rc, resp, 4);
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(1999);
    EXPECT_EQ(rc, 1000);
    plat_clock_advance_ms(1);
    plat_thread_join(t);
    EXPECT_EQ(rc, WMI_CMD_FAILED);
    EXPECT_TRUE(printed("wmi_cmd() , 1th try"));
    EXPECT_EQ(wmi->timeout_count, 1);
    // A response resets the count.
    sim_htc_wmi_set_delay(target, 0);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
    EXPECT_EQ(wmi->timeout_count, 0);
}

TEST_F(WmiTest, TooManyTimeOutsStopWmiUntilItStartsAgain)
{
    set_timeout_limit(2);
    sim_htc_wmi_set_delay(target, SIM_HTC_NEVER);
    plat_clock_set_auto_advance(true);
    UCHAR resp[4];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_FAILED);
    plat_clock_set_auto_advance(false);
    EXPECT_TRUE(printed("wmi_cmd() , 1th try"));
    EXPECT_TRUE(printed("wmi_cmd() , 2th try"));
    EXPECT_FALSE(printed("wmi_cmd() , 3th try"));
    EXPECT_TRUE(printed("wmi_cmd() too long , exit"));
    EXPECT_EQ(wmi_is_stopped(wmi), 1);

    ULONG sent = sim_htc_wmi_commands(target);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_FAILED);
    EXPECT_EQ(sim_htc_wmi_commands(target), sent); // fails at once, nothing sent
    sim_htc_wmi_set_delay(target, 0);
    wmi_start(wmi);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
}

TEST_F(WmiTest, LateResponseIsDroppedNotCopiedNorTakenByTheNextCommand)
{
    // The firmware shows that it echoes the host's sequence numbers.
    UCHAR echo[4];
    ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, echo, 4, 100), WMI_CMD_OK);
    sim_htc_set_reg(target, 0x1000, 0xAAAAAAAA);
    sim_htc_set_reg(target, 0x2000, 0xBBBBBBBB);
    sim_htc_wmi_plan_next(target, plan(2500)); // first read answered after its caller gave up
    sim_htc_wmi_plan_next(target, plan(800));  // second read answered at 2800

    std::vector<UCHAR> first(4, 0x11); // outlives the first caller: a late copy would show
    std::atomic<int> rc1{1000}, rc2{1000};
    UCHAR a1[4], a2[4], second[4] = {};
    htc_put_be32(a1, 0x1000);
    htc_put_be32(a2, 0x2000);
    std::thread t1 = in_background([&] { rc1 = wmi_cmd(wmi, WMI_REG_READ_CMDID, a1, 4, first.data(), 4, 100); });
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(2000);
    plat_thread_join(t1);
    EXPECT_EQ(rc1, WMI_CMD_FAILED);

    std::thread t2 = in_background([&] { rc2 = wmi_cmd(wmi, WMI_REG_READ_CMDID, a2, 4, second, 4, 100); });
    ASSERT_TRUE(parked());
    plat_clock_advance_ms(500); // the first read's answer arrives now
    EXPECT_EQ(rc2, 1000);
    EXPECT_EQ(wmi_late_responses(wmi), 1u);
    EXPECT_EQ(first, std::vector<UCHAR>(4, 0x11));
    plat_clock_advance_ms(300);
    plat_thread_join(t2);
    EXPECT_EQ(rc2, WMI_CMD_OK);
    EXPECT_EQ(htc_get_be32(second), 0xBBBBBBBBu);
    EXPECT_EQ(first, std::vector<UCHAR>(4, 0x11));
}

TEST_F(WmiTest, OnceTheFirmwareEchoesAResponseWithAnotherSequenceNumberIsNotTaken)
{
    UCHAR echo[4];
    ASSERT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, echo, 4, 100), WMI_CMD_OK);
    sim_htc_set_reg(target, 0x30, 0x12345678);
    sim_htc_wmi_plan_next(target, plan(100)); // the right answer comes a little later
    std::atomic<int> rc;
    UCHAR a[4], v[4] = {};
    htc_put_be32(a, 0x30);
    rc = 1000;
    std::thread t = in_background([&] { rc = wmi_cmd(wmi, WMI_REG_READ_CMDID, a, 4, v, 4, 100); });
    ASSERT_TRUE(parked());
    // A stray response: an old sequence number and a value that is not the register's.
    const UCHAR stray[] = {static_cast<UCHAR>(wmi_ep), 0, 0, 8, 0, 0, 0, 0, 0, 23, 0x7F, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
    sim_htc_send_raw(target, SIM_HTC_PIPE_MSG_IN, stray, sizeof stray);
    plat_dpc_drain();
    EXPECT_EQ(rc, 1000);
    EXPECT_EQ(wmi_late_responses(wmi), 1u);
    plat_clock_advance_ms(100);
    plat_thread_join(t);
    EXPECT_EQ(rc, WMI_CMD_OK);
    EXPECT_EQ(htc_get_be32(v), 0x12345678u);
}

// A firmware that echoes the host's sequence numbers and one that answers
// with its own count: either way every command takes its answer, and a
// response that arrives while no command waits is dropped and counted.
class WmiSequenceTest : public WmiTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        WmiTest::SetUp();
        sim_htc_set_inline(target, true);
        // A command left without its answer runs out its wait at once.
        plat_clock_set_auto_advance(true);
    }
    void TearDown() override
    {
        plat_clock_set_auto_advance(false);
        WmiTest::TearDown();
    }
};

TEST_P(WmiSequenceTest, EveryCommandTakesItsAnswer)
{
    if (GetParam())
        sim_htc_wmi_own_seq(target, true, 0x4000);
    for (ULONG i = 0; i < 5; ++i)
        sim_htc_set_reg(target, 0x100 + 4 * i, 0xC0DE0000 + i);
    for (ULONG i = 0; i < 5; ++i) {
        int rc = 1000;
        EXPECT_EQ(reg_read(0x100 + 4 * i, &rc), 0xC0DE0000 + i) << i;
        EXPECT_EQ(rc, WMI_CMD_OK) << i;
    }
    EXPECT_EQ(wmi->timeout_count, 0);
    EXPECT_EQ(wmi_late_responses(wmi), 0u);

    // A response nobody waits for.
    const UCHAR stray[] = {static_cast<UCHAR>(wmi_ep), 0, 0, 8, 0, 0, 0, 0, 0, 23, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF};
    sim_htc_send_raw(target, SIM_HTC_PIPE_MSG_IN, stray, sizeof stray);
    EXPECT_EQ(wmi_late_responses(wmi), 1u);
    EXPECT_EQ(reg_read(0x100), 0xC0DE0000u) << "the stray answer was not kept for the next command";
    EXPECT_EQ(wmi_is_stopped(wmi), 0);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(EchoOrOwnCount, WmiSequenceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "OwnCount" : "Echo"; });

// A firmware whose own count ran in step with the host's looks as if it
// echoed; once a command goes unanswered the two counts part. The command
// that sees only the other number runs out, and from then on answers are
// taken again.
TEST_F(WmiSequenceTest, AnOwnCountThatRanInStepStopsBeingMatchedOnceItParts)
{
    sim_htc_wmi_own_seq(target, true, 1);
    sim_htc_set_reg(target, 0x40, 0x0BADF00D);
    int rc = 1000;
    EXPECT_EQ(reg_read(0x40, &rc), 0x0BADF00Du);
    EXPECT_EQ(rc, WMI_CMD_OK);
    EXPECT_EQ(wmi->seq_echo, 1) << "the numbers matched so far";

    sim_htc_wmi_plan_next(target, plan(SIM_HTC_NEVER));
    reg_read(0x40, &rc);
    EXPECT_EQ(rc, WMI_CMD_FAILED) << "never answered";
    reg_read(0x40, &rc);
    EXPECT_EQ(rc, WMI_CMD_FAILED) << "answered with the firmware's number only";
    EXPECT_EQ(wmi_late_responses(wmi), 1u);
    EXPECT_EQ(wmi->seq_echo, 0);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reg_read(0x40, &rc), 0x0BADF00Du) << i;
        EXPECT_EQ(rc, WMI_CMD_OK) << i;
    }
    EXPECT_EQ(wmi_is_stopped(wmi), 0);
}

TEST_F(WmiTest, StopWakesAWaitingCommandAndRefusesLaterOnes)
{
    sim_htc_wmi_set_delay(target, SIM_HTC_NEVER);
    std::atomic<int> rc;
    std::thread t = command_async(rc, nullptr, 0);
    ASSERT_TRUE(parked());
    wmi_stop(wmi);
    plat_thread_join(t);
    EXPECT_EQ(rc, WMI_CMD_FAILED);
    EXPECT_TRUE(printed("wmi is stopped...caused wait return OK"));
    EXPECT_EQ(wmi->timeout_count, 0);
    // While stopped, messages from the target are dropped.
    const UCHAR ev[] = {7, 8};
    sim_htc_raise_event(target, 0x1008, ev, 2);
    plat_dpc_drain();
    run_common();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(WmiTest, FailuresBeforeTheWaitReturnAtOnce)
{
    UCHAR resp[4];
    EXPECT_EQ(wmi_cmd(nullptr, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_NO_HANDLE);
    EXPECT_TRUE(printed("WMI handle is NULL!"));

    ad->MgmtWbufStop = 1; // no message buffer to be had
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_NO_BUFFER);
    EXPECT_TRUE(printed("nbuf allocation for WMI echo cmd failed!"));
    ad->MgmtWbufStop = 0;

    link.fail_commands = 1; // the command pipe refuses
    int rc = wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100);
    EXPECT_NE(rc, WMI_CMD_OK);
    EXPECT_NE(rc, WMI_CMD_FAILED);
    EXPECT_TRUE(printed("Failed to send WMI cmd."));
    EXPECT_EQ(wmi->timeout_count, 0);
    // Messages the target may still be delivering hold receive buffers for
    // a moment: let them land before counting.
    plat_dpc_drain();
    run_common();
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);

    // The mutex is held by another command: 16 after 5 seconds, nothing sent.
    ASSERT_EQ(qfw_os_mutex_acquire(&wmi->cmd_mutex), 0);
    plat_clock_set_auto_advance(true);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_NO_MUTEX);
    plat_clock_set_auto_advance(false);
    qfw_os_mutex_release(&wmi->cmd_mutex);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100), WMI_CMD_OK);
}

TEST_F(WmiTest, RegisterAccessReachesTheRegisterFile)
{
    sim_htc_set_reg(target, 0x7044, 0x00000002);
    EXPECT_EQ(reg_read(0x7044), 2u);
    EXPECT_EQ(wmi_reg_write(wmi, 0x704C, 0xCAFEF00D), WMI_CMD_OK);
    EXPECT_EQ(sim_htc_reg(target, 0x704C), 0xCAFEF00Du);
    EXPECT_EQ(reg_read(0x704C), 0xCAFEF00Du);
    const UCHAR ps[2] = {0, 2};
    UCHAR resp[4];
    EXPECT_EQ(wmi_cmd(wmi, WMI_TX99_STOP_CMDID, ps, 2, resp, 4, 100), WMI_CMD_OK); // the power state
    EXPECT_EQ(sim_htc_power_state(target), 2);
    auto log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].payload, (std::vector<UCHAR>{0, 0, 0x70, 0x44}));
    EXPECT_EQ(log[1].payload, (std::vector<UCHAR>{0, 0, 0x70, 0x4C, 0xCA, 0xFE, 0xF0, 0x0D}));
}

// Register reads through the hardware layer's read routine.
class WmiRegReadTest : public WmiTest {
protected:
    void SetUp() override
    {
        WmiTest::SetUp();
        sim_htc_set_inline(target, true);
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &ndis_ptr_, nullptr, nullptr,
                                       nullptr);
        hal = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
        ASSERT_NE(hal, nullptr);
        hal->wmi = wmi;
    }
    void TearDown() override
    {
        wyn_hal_free(nullptr, hal);
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        WmiTest::TearDown();
    }
    void answer_next(std::vector<UCHAR> bytes)
    {
        sim_htc_wmi_plan p;
        p.custom = true;
        p.payload = std::move(bytes);
        sim_htc_wmi_plan_next(target, p);
    }
    wyn_hal *hal = nullptr;
    int ndis_ = 0;
    void *ndis_ptr_ = &ndis_;
};

TEST_F(WmiRegReadTest, AShortAnswerIsAFailedReadNotAPartlyZeroValue)
{
    struct Row {
        std::vector<UCHAR> answer;
        BOOLEAN ok;
        ULONG value;
    };
    const Row rows[] = {
        {{}, FALSE, WH_REG_READ_FAILED},
        {{0x12}, FALSE, WH_REG_READ_FAILED},
        {{0x00, 0x00, 0x00}, FALSE, WH_REG_READ_FAILED},
        {{0x00, 0x00, 0x00, 0x07}, TRUE, 7},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, TRUE, 0x01020304},
    };
    ULONG failures = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer.size());
        answer_next(r.answer);
        ULONG v = 0xEEEEEEEE;
        EXPECT_EQ(wh_reg_read_checked(hal, 0x7000, &v), r.ok);
        EXPECT_EQ(v, r.value);
        failures += r.ok ? 0 : 1;
        EXPECT_EQ(hal->reg_stats.read_failures, failures);
    }
    // A poll for a zero field is not satisfied by answers too short to hold it.
    for (int i = 0; i < 3; ++i)
        answer_next({0x00, 0x00});
    plat_clock_set_auto_advance(true);
    EXPECT_EQ(wh_wait_reg(hal, 0x7000, 0xFFFF0000, 0, 30), 0);
    plat_clock_set_auto_advance(false);
}

TEST_F(WmiTest, BufferedWritesGoOutAs62PairsOrOnFlush)
{
    EXPECT_EQ(wmi_reg_write_flush(wmi), WMI_CMD_OK); // nothing pending: nothing sent
    EXPECT_EQ(sim_htc_wmi_commands(target), 0u);
    for (ULONG i = 0; i < 61; ++i)
        ASSERT_EQ(wmi_reg_write_buffered(wmi, 0x8000 + 4 * i, i), WMI_CMD_OK);
    EXPECT_EQ(sim_htc_wmi_commands(target), 0u);
    // The same register twice: the later value wins, as written in order.
    ASSERT_EQ(wmi_reg_write_buffered(wmi, 0x8000, 0xFFFF), WMI_CMD_OK);
    auto log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, WMI_REG_WRITE_CMDID);
    EXPECT_EQ(log[0].payload.size(), 496u);
    EXPECT_EQ(sim_htc_reg(target, 0x8000), 0xFFFFu);
    EXPECT_EQ(sim_htc_reg(target, 0x8000 + 4 * 60), 60u);

    for (ULONG i = 0; i < 3; ++i)
        wmi_reg_write_buffered(wmi, 0x9000 + i, 100 + i);
    EXPECT_EQ(wmi_reg_write_flush(wmi), WMI_CMD_OK);
    log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].payload.size(), 24u);
    EXPECT_EQ(sim_htc_reg(target, 0x9002), 102u);
    EXPECT_EQ(wmi_reg_write_flush(wmi), WMI_CMD_OK);
    EXPECT_EQ(sim_htc_wmi_log(target).size(), 2u);
}

TEST_F(WmiTest, EventsAreQueuedAndDrainedInOrder)
{
    const UCHAR stats[] = {0x00, 0x00, 0x0B, 0xB8, 0x28, 0x05};
    sim_htc_raise_event(target, 0x1008, stats, sizeof stats);
    sim_htc_raise_event(target, 0x1005, nullptr, 0);
    std::vector<UCHAR> big(52, 0x3C);
    sim_htc_raise_event(target, 0x100B, big.data(), 52);
    plat_dpc_drain();
    EXPECT_TRUE(events.empty()); // handed over on the Common thread only
    run_common();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 0x1008);
    EXPECT_EQ(events[0].data, std::vector<UCHAR>(stats, stats + 6));
    EXPECT_EQ(events[1].id, 0x1005);
    EXPECT_TRUE(events[1].data.empty());
    EXPECT_EQ(events[2].data, big);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(WmiTest, FullEventRingCountsAndReportsTheDrop)
{
    ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    auto event = [&](USHORT n) {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, 6);
        htc_put_be16(b->data, 0x1002);
        htc_put_be16(b->data + 2, n);
        htc_put_be16(b->data + 4, n);
        return b;
    };
    for (USHORT i = 0; i < 255; ++i)
        ASSERT_EQ(wmi_control_rx(wmi, event(i)), 0) << i;
    wbuf *extra = event(255);
    EXPECT_EQ(wmi_control_rx(wmi, extra), WMI_EVT_RING_FULL);
    wbuf_free(extra); // the caller frees a refused event
    EXPECT_EQ(wmi_events_dropped(wmi), 1u);
    EXPECT_TRUE(printed("WMI event queue full, going to free this wmi event."));
    EXPECT_TRUE(printed("1 dropped so far"));
    run_common();
    ASSERT_EQ(events.size(), 255u);
    EXPECT_EQ(htc_get_be16(events[254].data.data()), 254);
    // Room again.
    EXPECT_EQ(wmi_control_rx(wmi, event(300)), 0);
    run_common();
    EXPECT_EQ(events.size(), 256u);
}

TEST_F(WmiTest, DetachFreesEventsNobodyDrained)
{
    const UCHAR p[] = {1};
    sim_htc_raise_event(target, 0x1009, p, 1);
    sim_htc_raise_event(target, 0x100A, p, 1);
    plat_dpc_drain();
    detach(); // wmi_detach without a drain
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(WmiTest, CommandTableListsEveryId)
{
    EXPECT_STREQ(g_wmi_cmd_table[WMI_REG_READ_CMDID].name, "WMI_REG_READ_CMDID");
    EXPECT_EQ(g_wmi_cmd_table[WMI_REG_READ_CMDID].flag, 0u);
    EXPECT_STREQ(g_wmi_cmd_table[WMI_TX_RD_CONTROL_CMDID].name, "WMI_TX_RD_CONTROL_CMDID");
    EXPECT_EQ(g_wmi_cmd_table[WMI_TX_RD_CONTROL_CMDID].flag, 1u);
    EXPECT_STREQ(g_wmi_cmd_table[WMI_PS_SET_STATE_CMD].name, "WMI_PS_SET_STATE_CMD");
}

} // namespace
