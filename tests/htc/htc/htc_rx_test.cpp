// HTC receive: frames per endpoint, trailers and their bounds, invalid and
// malformed frames, control messages, the watchdog pattern and the
// firmware-exception notice.
#include "tests/htc/htc/htc_fixture.h"

namespace {

class HtcRxTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        bring_up();
        // Text printed during bring-up must not satisfy or spoil a later printed() check.
        plat_dbg_clear();
    }

    // Raw bytes from the target on a download pipe, delivered before return.
    void raw(UCHAR pipe, std::vector<UCHAR> bytes)
    {
        sim_htc_send_raw(target, pipe, bytes.data(), static_cast<ULONG>(bytes.size()));
        plat_dpc_drain();
    }

    // Builds the 8-byte header: endpoint, flags, big-endian payload length, then ctl0, which is
    // the trailer length when flag 2 is set. header(5, 2, 3, 6) gives 5, 2, 0, 3, 6, 0, 0, 0.
    // Nothing ties the length to the bytes that follow, which lets the tests claim false ones.
    static std::vector<UCHAR> header(UCHAR ep, UCHAR flags, USHORT len, UCHAR ctl0 = 0)
    {
        return {ep, flags, static_cast<UCHAR>(len >> 8), static_cast<UCHAR>(len), ctl0, 0, 0, 0};
    }
    static std::vector<UCHAR> cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // Endpoint numbers are handed out when services connect, so the tests look this one up instead
    // of fixing it.
    UCHAR mgmt() { return static_cast<UCHAR>(endpoint(WMI_MGMT_SVC)); }
};

TEST_F(HtcRxTest, FrameReachesItsEndpointWithoutHeader)
{
    const UCHAR payload[] = {1, 2, 3, 4, 5};
    sim_htc_send_frame(target, mgmt(), payload, sizeof payload);
    plat_dpc_drain();
    auto rx = received_copy();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].ep, mgmt());
    EXPECT_EQ(rx[0].bytes, std::vector<UCHAR>(payload, payload + 5));
}

// A trailer is a run of records: id, length, then that many bytes. In {7, 2, 9, 9, 3, 4, 5, 0, 0,
// 0} record 7 is unknown, so its 2 bytes are stepped over and the credit report (id 3) for
// endpoint 5 is read next. {3, 9, 1, 0, 0, 0} claims 9 bytes with 4 left, and a lone byte cannot
// hold id and length; both cost the whole frame.
TEST_F(HtcRxTest, TrailerIsCheckedAndTrimmed)
{
    struct {
        const char *name;
        std::vector<UCHAR> trailer;
        bool delivered;
        // A report naming endpoint 22 is complained about, but the trailer's bounds are sound, so
        // the payload is still delivered.
        bool credit_assert;
    } cases[] = {
        {"credit report", {3, 8, 1, 0, 0, 0, 2, 0, 0, 0}, true, false},
        {"credit report for endpoint 22", {3, 4, 22, 0, 0, 0}, true, true},
        {"unknown record skipped", {7, 2, 9, 9, 3, 4, 5, 0, 0, 0}, true, false},
        {"record longer than the trailer", {3, 9, 1, 0, 0, 0}, false, false},
        {"lone byte", {3}, false, false},
    };
    const std::vector<UCHAR> payload{0xAA, 0xBB, 0xCC};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        plat_dbg_clear();
        sim_htc_send_frame(target, mgmt(), payload.data(), 3, c.trailer.data(),
                           static_cast<ULONG>(c.trailer.size()));
        plat_dpc_drain();
        auto rx = received_copy();
        ASSERT_EQ(rx.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(rx[0].bytes, payload);
        }
        EXPECT_EQ(printed("HTCProcessCreditRpt"), c.credit_assert);
        // Holds for delivered and dropped frames alike: neither path may leave a buffer
        // outstanding.
        EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    }
}

TEST_F(HtcRxTest, LengthsFromTheTargetAreCheckedBeforeUse)
{
    // Each length is held against what really arrived: 40 claimed with 3 present fails, as does a
    // 6-byte trailer in a 3-byte payload. Surplus bytes are no error: they are cut off, and a zero
    // length still delivers an empty frame.
    struct {
        const char *name;
        std::vector<UCHAR> bytes;
        bool delivered;
    } cases[] = {
        {"shorter than a header", {5, 0, 0, 0}, false},
        {"payload longer than the buffer", cat(header(5, 0, 40), {1, 2, 3}), false},
        {"trailer longer than the payload", cat(header(5, 2, 3, 6), {3, 4, 1}), false},
        {"trailer longer than the buffer", cat(header(5, 2, 4, 200), {1, 2, 3, 4}), false},
        {"bytes after the payload", cat(header(5, 0, 2), {7, 8, 9, 9, 9}), true},
        {"empty payload", header(5, 0, 0), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        // The 5 in the table is a placeholder; the real management endpoint replaces it, so a drop
        // is due to the length and not to an unconnected endpoint.
        c.bytes[0] = mgmt();
        // The counter runs on across cases, so each one compares with its own starting value.
        LONG malformed = htc->MalformedRx;
        raw(SIM_HTC_PIPE_DATA_IN, c.bytes);
        auto rx = received_copy();
        ASSERT_EQ(rx.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(htc->MalformedRx, malformed + (c.delivered ? 0 : 1));
        if (c.delivered) {
            USHORT len = htc_get_be16(&c.bytes[2]);
            // The expected bytes start after the 8-byte header and stop at the claimed length: {7,
            // 8, 9, 9, 9} with length 2 must arrive as {7, 8}.
            EXPECT_EQ(rx[0].bytes, std::vector<UCHAR>(c.bytes.begin() + 8, c.bytes.begin() + 8 + len));
        }
        EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    }
}

TEST_F(HtcRxTest, InvalidOrSilentEndpointsFreeTheFrame)
{
    raw(SIM_HTC_PIPE_DATA_IN, cat(header(22, 0, 1), {1}));
    EXPECT_TRUE(printed(" HTCRxCompletionHandler: invalid EndpointID=22"));
    HTC_ENDPOINT_ID silent = -1;
    // Looks from the top for a slot with no service, since connecting decides which are taken.
    // Endpoint 0 is left out because it carries control messages.
    for (int i = 21; i > 0 && silent < 0; --i)
        if (!htc->EndPoint[i].ServiceID)
            silent = i;
    raw(SIM_HTC_PIPE_DATA_IN, cat(header(static_cast<UCHAR>(silent), 0, 1), {1}));
    EXPECT_TRUE(printed("EpRecv callback is not registered! HTC is going to free the net buffer."));
    EXPECT_TRUE(received_copy().empty());
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(HtcRxTest, ControlMessagesOfNoInterestAreIgnored)
{
    const std::vector<UCHAR> msgs[] = {
        cat(header(0, 0, 2), {0, 9}),                   // unknown id
        cat(header(0, 0, 1), {0}),                      // too short for an id
        cat(header(0, 0, 4), {0, 3, 1, 0}),             // connect response too short
        cat(header(0, 0, 8), {0, 3, 1, 4, 0, 9, 0, 0}), // connect response nobody asked for
        cat(header(0, 0, 4), {0, 6, 1, 0}),             // config pipe response nobody asked for
        cat(header(0, 0, 4), {0, 1, 0, 1}),             // ready too short
        cat(header(0, 5, 2), {0, 1}),                   // flags that are neither 0 nor a trailer
    };
    HtcEndpoint before[ENDPOINT_MAX];
    // A raw copy takes the padding along, so the memcmp below reports only real changes to the
    // endpoints.
    std::memcpy(static_cast<void *>(before), htc->EndPoint, sizeof before);
    for (auto &m : msgs)
        raw(SIM_HTC_PIPE_MSG_IN, m);
    EXPECT_EQ(std::memcmp(static_cast<void *>(before), htc->EndPoint, sizeof before), 0);
    // Seven messages go in but the count ends at 2, matching the two responses nobody asked for;
    // malformed messages are not counted here.
    EXPECT_EQ(htc->DroppedRsp, 2u);
    // Still the credits from bring-up: the ready message that is too short must not replace them.
    EXPECT_EQ(htc->TargetCredits, 33);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(HtcRxTest, WatchdogPatternWithTheGateOpenStopsWmiAndAsksForRecovery)
{
    sim_htc_crash(target);
    plat_dpc_drain();
    EXPECT_TRUE(printed("##### Exception ! Need check ! #####"));
    EXPECT_TRUE(printed("Find out the endpoint id is " + std::to_string(wmi_ep)));
    EXPECT_TRUE(printed("Recv fw rcv pattern"));
    EXPECT_EQ(ad->FwRecoveryCount, 1);
    EXPECT_EQ(wmi_is_stopped(wmi), 1);
    // Bring-up may already have sent commands, so the check is that the number does not move.
    ULONG before = sim_htc_wmi_commands(target);
    EXPECT_EQ(wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, nullptr, 0, 100), WMI_CMD_FAILED);
    EXPECT_EQ(sim_htc_wmi_commands(target), before); // nothing sent
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(HtcRxTest, WatchdogPatternWithTheGateClosedIsOnlyFreed)
{
    // The gate belongs to no instance, so it has to be opened again at the end or later tests
    // would run with it closed.
    HTCSetRxGate(0);
    sim_htc_crash(target);
    plat_dpc_drain();
    EXPECT_EQ(ad->FwRecoveryCount, 0);
    EXPECT_EQ(wmi_is_stopped(wmi), 0);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    HTCSetRxGate(1);
}

TEST_F(HtcRxTest, WatchdogFollowedByAnythingButReadyIsAnException)
{
    // The pattern and the tail travel in one transfer. Only a well-formed ready on endpoint 0
    // could excuse the pattern, and each tail misses that in a different way; the second claims 40
    // bytes but carries 4.
    const std::vector<UCHAR> wd{0x00, 0xC6, 0x00, 0x00};
    const std::vector<UCHAR> tails[] = {
        cat(header(0, 0, 8), {0, 3, 0, 1, 0, 0, 0, 0}), // another control message
        cat(header(0, 0, 40), {0, 1, 0, 1}),            // a ready whose length overruns
        cat(header(1, 0, 8), {0, 1, 0, 1, 0, 1, 0, 0}), // a ready on another endpoint
        {0, 0, 0},                                      // a stub
    };
    LONG exceptions = 0;
    for (auto &tail : tails) {
        // Cleared each round, or the stop left by the previous tail would satisfy the check below.
        wmi_set_stopped(wmi, 0);
        raw(SIM_HTC_PIPE_MSG_IN, cat(wd, tail));
        // One notice per tail, so the count goes 1, 2, 3, 4; a tail that raised none or two would
        // break the sequence.
        EXPECT_EQ(ad->FwRecoveryCount, ++exceptions);
        EXPECT_EQ(wmi_is_stopped(wmi), 1);
    }
    EXPECT_FALSE(printed("Message for HTC ready"));
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(HtcRxTest, WatchdogWithoutAWmiEndpointIsFreed)
{
    detach(); // another instance, never connected
    HtcTest::create();
    // With no WMI service connected there is no receiver for the pattern, so it ends like a frame
    // for a silent endpoint: a message, then the free.
    raw(SIM_HTC_PIPE_MSG_IN, {0x00, 0xC6, 0x00, 0x00});
    EXPECT_TRUE(printed("EpRecv callback is not registered!"));
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

} // namespace
