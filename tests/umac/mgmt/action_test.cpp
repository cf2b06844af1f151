// Action frames: the receive checks and each category's handling, the
// bodies built from request records, and the WMM traffic-stream requests.
#include <array>
#include <gtest/gtest.h>
#include <string>
#include "tests/umac/mgmt/mgmt_rx_fixture.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_channel.h"

namespace {
using namespace mgmt_rx_fixture;

// The refusal status expected both from the receive path and from ieee80211_send_action. The hex
// literal is unsigned and too large for an int, so it is cast once here and then compares directly
// with the int results.
constexpr int ACTION_NOT_SENT = static_cast<int>(0xC000000D);

// Replaces the device's block-ack callbacks with stubs that write what they were given into calls
// as text, so a test can compare both the arguments and the order of the calls. The setup stubs
// return fixed, recognisable values that must turn up again in the bytes of the frames sent.
class ActionTest : public MgmtRxTest {
protected:
    void SetUp() override
    {
        MgmtRxTest::SetUp();
        set_device_rates();
        ieee80211_chan_setup(ic, FALSE);
        ASSERT_EQ(attach(), 0);
        vap->vap_opmode = IEEE80211_M_STA;
        // The stubs are installed after attach(), so whatever attach() left in these pointers is
        // replaced. The lambdas capture nothing and reach the running fixture through at().
        ic->ic_set_addbaresponse = [](ieee80211com *, ieee80211_node *, UCHAR tid, USHORT status) {
            at()->calls.push_back("forced " + std::to_string(tid) + " " + std::to_string(status));
        };
        // Returns process_result, which stands for the device taking the request (0) or declining
        // it (nonzero). The answer to the peer depends on it.
        ic->ic_addba_requestprocess = [](ieee80211com *, ieee80211_node *, UCHAR token, USHORT param, USHORT timeout,
                                         USHORT ssc) {
            at()->calls.push_back("request " + std::to_string(token) + " " + std::to_string(param) + " " +
                                  std::to_string(timeout) + " " + std::to_string(ssc));
            return at()->process_result;
        };
        ic->ic_addba_responseprocess = [](ieee80211com *, ieee80211_node *, ULONG status, ULONG param, ULONG t) {
            at()->calls.push_back("response " + std::to_string(status) + " " + std::to_string(param) + " " +
                                  std::to_string(t));
            return 0;
        };
        ic->ic_delba_process = [](ieee80211com *, ieee80211_node *, ULONG param, ULONG reason) {
            at()->calls.push_back("delba " + std::to_string(param) + " " + std::to_string(reason));
        };
        // Packs the parameter set with the buffer size from bit 6, the TID from bit 2 and 0x2 in
        // the low bits. For TID 5 and 64 buffers that is 0x1000 | 0x14 | 0x2 = 0x1016, sent low
        // byte first as 0x16, 0x10. The timeout goes out as 0x02, 0x01 and the sequence control as
        // 0x30, 0x12.
        ic->ic_addba_requestsetup = [](ieee80211com *, ieee80211_node *, UCHAR tid, USHORT bufsize, USHORT *param,
                                       USHORT *timeout, USHORT *ssc) {
            *param = static_cast<USHORT>(bufsize << 6 | tid << 2 | 0x2);
            *timeout = 0x0102;
            *ssc = 0x1230;
        };
        // The buffer size stays 0 here, so TID 5 gives 0x0016. Token 0x42 differs from the 7 used
        // in the received requests, which shows that the answer carries the device's token and not
        // a copy of the peer's.
        ic->ic_addba_responsesetup = [](ieee80211com *, ieee80211_node *, UCHAR tid, UCHAR *token, USHORT *status,
                                        USHORT *param, USHORT *timeout) {
            *token = 0x42;
            *status = 0;
            *param = static_cast<USHORT>(tid << 2 | 0x2);
            *timeout = 0x0304;
        };
    }
    void TearDown() override
    {
        // The vaps were never the vap layer's: the detach leaves them alone.
        ic->ic_vaps = nullptr;
        // Head and tail are cleared together and before the base TearDown, so the detach finds an
        // empty list.
        ic->ic_vaps_tail = nullptr;
        MgmtRxTest::TearDown();
    }
    // The callbacks are plain functions without a this pointer. The downcast holds because they
    // are installed by this fixture's SetUp and so run under an ActionTest.
    static ActionTest *at() { return static_cast<ActionTest *>(me()); }

    // Receives an action frame sent by the AP to a1 with this body.
    int receive(const std::vector<UCHAR> &body, const UCHAR *a1 = STA_MAC, UCHAR fc1 = 0, const UCHAR *a3 = AP_MAC)
    {
        // The sender address is the AP's in every case; a1 and a3 vary the receiver and the BSSID.
        // Passing 0x40 as fc1 sets the Protected bit in the header, while the body handed over is
        // plain either way, so the tests exercise the policy on that bit and not decryption.
        crypto_fixture::test_frame f(mgmt_frame(0xD0, fc1, a1, AP_MAC, a3, body));
        ieee80211_rx_status rs{};
        return ieee80211_recv_action(ap, f.w(), 0xD0, &rs);
    }
    // Skips the 24-byte management header. at() throws if no such frame was sent, so callers check
    // sent.size() first.
    std::vector<UCHAR> sent_body(size_t i) const
    {
        return std::vector<UCHAR>(sent.at(i).begin() + 24, sent.at(i).end());
    }
    void make_ht(bool ht)
    {
        if (ht)
            wlan_node_flags_set(ap, IEEE80211_NODE_HT);
        else
            wlan_node_flags_clear(ap, IEEE80211_NODE_HT);
    }
    // Builds category 17, the action, dialog token 1 and the status, followed by a TSPEC element
    // of 2 + 61 bytes: 4 + 63 = 67, the default length. The TSID sits from bit 1 of byte 12, so
    // TSID 6 is stored as 0x0C. Below 67 bytes the element is left as zeros, since it would not
    // fit.
    static std::vector<UCHAR> wmm_body(UCHAR action, UCHAR status, size_t len = 67, UCHAR tsid = 6)
    {
        std::vector<UCHAR> b(len, 0);
        b[0] = 17;
        b[1] = action;
        b[2] = 1;
        b[3] = status;
        if (len >= 67) {
            const UCHAR head[8] = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
            std::copy(head, head + 8, b.begin() + 4);
            b[12] = static_cast<UCHAR>(tsid << 1);
        }
        return b;
    }

    // One line per stub call, in call order. Tests that loop over rows clear it before each frame.
    std::vector<std::string> calls;
    // The result of the request stub; 0 lets the request be answered. Each test gets a new
    // fixture, so a changed value does not carry over.
    int process_result = 0;
};

// The checks before any category: the BSS, a running vap, two body bytes,
// and the address: only a spectrum-management channel switch may be
// broadcast.
TEST_F(ActionTest, FramesAreCheckedBeforeTheirCategory)
{
    // With an HT peer an ADDBA request makes exactly one device call. A non-HT peer would add the
    // forced answer and make the call count 2.
    make_ht(true);
    struct row {
        const char *name;
        std::vector<UCHAR> body;
        const UCHAR *a1;
        const UCHAR *a3;
        bool running;
        int result;
        // The rise of is_rx_action, while discards is the rise of is_rx_mgtdiscard. The two are
        // independent: a frame from another BSS raises neither, a stopped vap raises only the
        // discards, and an unknown category raises both although the result is 0.
        ULONG counted;
        ULONG discards;
        size_t calls;
    };
    // Token 7, parameter set 0x1016 (TID 5, 64 buffers), timeout 0 and starting sequence control
    // 0x1230, each 16-bit field low byte first.
    const std::vector<UCHAR> addba = {3, 0, 7, 0x16, 0x10, 0, 0, 0x30, 0x12};
    // Differs from the AP's address in the lowest bit of the last byte alone, so a comparison that
    // stopped before the sixth byte would let the frame through.
    const UCHAR nearAp[6] = {AP_MAC[0], AP_MAC[1], AP_MAC[2], AP_MAC[3], AP_MAC[4], UCHAR(AP_MAC[5] ^ 0x01)};
    const row rows[] = {
        {"ADDBA request to the vap", addba, STA_MAC, AP_MAC, true, 0, 1, 0, 1},
        {"ADDBA request broadcast", addba, BCAST_MAC, AP_MAC, true, ACTION_NOT_SENT, 1, 0, 0},
        {"channel switch broadcast", {0, 4}, BCAST_MAC, AP_MAC, true, 0, 1, 0, 0},
        {"channel switch to another station", {0, 4}, OTHER_MAC, AP_MAC, true, ACTION_NOT_SENT, 1, 0, 0},
        {"from another BSS", addba, STA_MAC, OTHER_MAC, true, ACTION_NOT_SENT, 0, 0, 0},
        {"from a BSSID one last byte away", addba, STA_MAC, nearAp, true, ACTION_NOT_SENT, 0, 0, 0},
        {"vap not running", addba, STA_MAC, AP_MAC, false, ACTION_NOT_SENT, 0, 1, 0},
        {"one body byte", {3}, STA_MAC, AP_MAC, true, ACTION_NOT_SENT, 0, 1, 0},
        {"QoS category", {1, 0}, STA_MAC, AP_MAC, true, 0, 1, 1, 0},
        {"unknown category", {99, 0}, STA_MAC, AP_MAC, true, 0, 1, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        // READY stays set in all rows, so the row with the stopped vap depends on the RUNNING bit
        // alone.
        vap->vap_state_flags = IEEE80211_VAP_READY | (r.running ? IEEE80211_VAP_RUNNING : 0);
        // The vap and its counters live through the whole table, so each row is measured as a
        // difference from the values read here.
        const ULONG c0 = vap->vap_stats.is_rx_action, d0 = vap->vap_stats.is_rx_mgtdiscard;
        EXPECT_EQ(receive(r.body, r.a1, 0, r.a3), r.result);
        EXPECT_EQ(vap->vap_stats.is_rx_action - c0, r.counted);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
        EXPECT_EQ(calls.size(), r.calls);
    }
}

// Block ack: a non-HT peer's ADDBA request still reaches the device, with
// the answer forced to 37 first; an accepted request is answered with the
// device's response; responses and DELBAs count only from HT peers; every
// action needs its whole body.
TEST_F(ActionTest, BlockAckActionsReachTheDevice)
{
    struct row {
        const char *name;
        bool ht;
        bool wds;
        std::vector<UCHAR> body;
        std::vector<std::string> calls;
        ULONG discards;
    };
    // The recorded numbers are the little-endian fields in decimal: 0x1016 is 4118, 0x1230 is 4656
    // and status 0x0025 is 37. The DELBA parameter 0x5800 is 22528, which is TID 5 in the top four
    // bits plus the initiator bit 0x800, and its reason 0x27 is 39. The forced lines carry TID 5,
    // taken from (0x1016 >> 2) & 0xF.
    const row rows[] = {
        {"ADDBA request, non-HT", false, false, {3, 0, 7, 0x16, 0x10, 0x00, 0x00, 0x30, 0x12},
         {"forced 5 37", "request 7 4118 0 4656"}, 0},
        {"ADDBA request, HT", true, false, {3, 0, 7, 0x16, 0x10, 0x00, 0x00, 0x30, 0x12}, {"request 7 4118 0 4656"}, 0},
        {"ADDBA request, HT on WDS", true, true, {3, 0, 7, 0x16, 0x10, 0x00, 0x00, 0x30, 0x12},
         {"forced 5 0", "request 7 4118 0 4656"}, 0},
        {"ADDBA request of 8 bytes", true, false, {3, 0, 7, 0x16, 0x10, 0x00, 0x00, 0x30}, {}, 1},
        {"ADDBA response, HT", true, false, {3, 1, 7, 0x25, 0x00, 0x16, 0x10, 0x00, 0x00}, {"response 37 4118 0"}, 0},
        {"ADDBA response, non-HT", false, false, {3, 1, 7, 0x00, 0x00, 0x16, 0x10, 0x00, 0x00}, {}, 0},
        {"ADDBA response of 8 bytes", true, false, {3, 1, 7, 0x00, 0x00, 0x16, 0x10, 0x00}, {}, 1},
        {"DELBA, HT", true, false, {3, 2, 0x00, 0x58, 0x27, 0x00}, {"delba 22528 39"}, 0},
        {"DELBA of 5 bytes", true, false, {3, 2, 0x00, 0x58, 0x27}, {}, 1},
        {"unknown block-ack action", true, false, {3, 9}, {}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        make_ht(r.ht);
        // Bit 0x1 is the one that makes the vap count as WDS in this test; there the answer is
        // forced to 0 even for an HT peer, ahead of the request itself.
        vap->vap_ic_flags_ext = r.wds ? 0x1 : 0;
        calls.clear();
        sent.clear();
        const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
        receive(r.body);
        EXPECT_EQ(calls, r.calls);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
        // A forced answer comes before the request line, so looking at the last call is enough to
        // tell whether the device was asked and an ADDBA response must follow.
        const bool answered = !r.calls.empty() && r.calls.back().rfind("request", 0) == 0;
        ASSERT_EQ(sent.size(), answered ? 1u : 0u);
        if (answered) {
            EXPECT_EQ(sent_body(0), (std::vector<UCHAR>{3, 1, 0x42, 0, 0, 0x16, 0, 0x04, 0x03}))
                << "the response the device set up for TID 5";
        }
    }
    // A request the device does not take is not answered.
    make_ht(true);
    // A nonzero result from the request stub must suppress the response even though the frame is
    // the same well-formed one that was answered above.
    process_result = 1;
    sent.clear();
    receive({3, 0, 7, 0x16, 0x10, 0x00, 0x00, 0x30, 0x12});
    EXPECT_TRUE(sent.empty());
}

// SA query: on a protected link an unprotected request is refused; a
// protected one is answered with the same transaction id; a response is
// never answered.
TEST_F(ActionTest, SaQueryIsAnsweredOnlyWhenProtectedUnderPmf)
{
    struct row {
        const char *name;
        bool pmf;
        UCHAR fc1;
        std::vector<UCHAR> body;
        int result;
        bool answered;
    };
    // The transaction id is two bytes after the action, so a request of three bytes in all is
    // refused. The first two rows send identical bytes and differ only in whether PMF is on.
    const row rows[] = {
        {"request, no PMF", false, 0, {8, 0, 0x34, 0x12}, 0, true},
        {"unprotected request, PMF", true, 0, {8, 0, 0x34, 0x12}, ACTION_NOT_SENT, false},
        {"protected request, PMF", true, 0x40, {8, 0, 0x34, 0x12}, 0, true},
        {"protected response, PMF", true, 0x40, {8, 1, 0x34, 0x12}, 0, false},
        {"request without its transaction id", false, 0, {8, 0, 0x34}, ACTION_NOT_SENT, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_pmf(r.pmf);
        sent.clear();
        EXPECT_EQ(receive(r.body, STA_MAC, r.fc1), r.result);
        ASSERT_EQ(sent.size(), r.answered ? 1u : 0u);
        if (r.answered) {
            EXPECT_EQ(sent_body(0), (std::vector<UCHAR>{8, 1, 0x34, 0x12}));
            EXPECT_EQ(sent[0][1] & 0x40, r.pmf ? 0x40 : 0) << "protected exactly under PMF";
            // Bytes 4 to 9 of the header are the receiver address: the answer goes back to the AP
            // that asked.
            EXPECT_EQ(std::vector<UCHAR>(sent[0].begin() + 4, sent[0].begin() + 10),
                      std::vector<UCHAR>(AP_MAC, AP_MAC + 6));
        }
    }
}

// WMM: 67 body bytes are the least; an ADDTS response admits or refuses the
// stream and tells the port's hooks when they are enabled.
TEST_F(ActionTest, WmmAddtsResponseSetsTheAdmittedState)
{
    install_hooks();
    struct row {
        const char *name;
        std::vector<UCHAR> body;
        int hooks_on;
        UCHAR state_before;
        UCHAR state_after;
        std::vector<ULONG> results;
        std::vector<ULONG> events;
        ULONG discards;
    };
    // The state before is chosen so that a wrong step shows. The accepted responses start from 0
    // and the refused ones from 1, so doing nothing would fail. The short body starts from 0 with
    // status 0, and the last three rows start from 1, so acting on them or clearing the state by
    // mistake would be seen. A refusal is told through both a result and an event, an admission
    // through a result alone.
    const row rows[] = {
        {"66 bytes", wmm_body(1, 0, 66), 1, 0, 0, {}, {}, 1},
        {"status 0", wmm_body(1, 0), 1, 0, 1, {1}, {}, 0},
        {"status 0, hooks off", wmm_body(1, 0), 0, 0, 1, {}, {}, 0},
        {"status 1", wmm_body(1, 1), 1, 1, 0, {0}, {0x20}, 0},
        {"status 1, hooks off", wmm_body(1, 1), 0, 1, 0, {}, {}, 0},
        {"DELTS", wmm_body(2, 0), 1, 1, 1, {}, {}, 0},
        {"ADDTS request", wmm_body(0, 0), 1, 1, 1, {}, {}, 0},
        {"action 3", wmm_body(3, 0), 1, 1, 1, {}, {}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The hooks only decide who is told: with them off, the admitted state still changes but
        // both lists stay empty.
        hook_enabled = r.hooks_on;
        hook_results.clear();
        hook_events.clear();
        ic->ic_tspec_admitted = r.state_before;
        const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
        receive(r.body);
        EXPECT_EQ(ic->ic_tspec_admitted, r.state_after);
        EXPECT_EQ(hook_results, r.results);
        EXPECT_EQ(hook_events, r.events);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
    }
    // A station whose port asks for protection drops an unprotected response.
    hook_mfp = 1;
    // Starts from 0 so that the dropped response leaves a visible 0, and the same body with the
    // Protected bit then turns it to 1.
    ic->ic_tspec_admitted = 0;
    const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
    receive(wmm_body(1, 0));
    EXPECT_EQ(ic->ic_tspec_admitted, 0);
    EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, 1u);
    receive(wmm_body(1, 0), STA_MAC, 0x40);
    EXPECT_EQ(ic->ic_tspec_admitted, 1);
}

// The 20/40 coexistence report of an HT station to an access point: the
// intolerant flag follows the information bits and the channel report,
// and a body too short for the information byte is refused.
TEST_F(ActionTest, CoexistenceReportSetsTheIntolerantFlag)
{
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    make_ht(true);
    // The node flag the report sets or clears, tested directly in the node's flag word.
    constexpr ULONG INTOLERANT = 0x400000;
    struct row {
        const char *name;
        std::vector<UCHAR> body;
        bool flag;
        ULONG discards;
    };
    // Element 72 carries the information byte, where 0x02 or 0x04 each set the flag by itself.
    // Element 73 holds a length, a class byte and then the channels, so length 2 means one
    // channel. A channel report that claims 9 bytes where 2 are left is ignored without a discard,
    // and the flag then follows the information byte alone.
    const row rows[] = {
        {"40 MHz intolerant bit", {4, 0, 72, 1, 0x02}, true, 0},
        {"nothing asked", {4, 0, 72, 1, 0x00}, false, 0},
        {"20 MHz width request", {4, 0, 72, 1, 0x04}, true, 0},
        {"channel 6 reported", {4, 0, 72, 1, 0x00, 73, 2, 12, 6}, true, 0},
        {"only a 5 GHz channel reported", {4, 0, 72, 1, 0x00, 73, 2, 1, 36}, false, 0},
        {"channel not in the list", {4, 0, 72, 1, 0x00, 73, 2, 12, 14}, false, 0},
        {"report longer than the frame", {4, 0, 72, 1, 0x00, 73, 9, 12, 6}, false, 0},
        {"no information byte", {4, 0, 72, 1}, false, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wlan_node_flags_clear(ap, INTOLERANT);
        // Each row starts from the opposite of its expected flag, so a report that leaves the node
        // untouched fails. The refused row is left clear, and its flag is not examined, only its
        // discard.
        if (!r.flag && r.discards == 0)
            wlan_node_flags_set(ap, INTOLERANT); // cleared by the report
        const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
        receive(r.body);
        if (r.discards == 0) {
            EXPECT_EQ((wlan_node_flags(ap) & INTOLERANT) != 0, r.flag);
        }
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, r.discards);
    }
}

// The element's own length and the bytes available both bound the search. A report counts as
// intolerant once one of its channels, and not necessarily the first, matches.
TEST_F(ActionTest, IntolerantChannelReportReadsOnlyItsElement)
{
    struct row {
        const char *name;
        std::vector<UCHAR> ie;
        size_t avail;
        int result;
    };
    // Several rows place a 6 just outside the permitted range. Length 1 covers the class byte
    // alone, so the 6 after it is not a channel. Length 3 needs 2 + 3 = 5 bytes, but only 4 are
    // available, so the 6 in the fifth byte must not be found although the buffer really holds it.
    const row rows[] = {
        {"channel 6", {73, 2, 12, 6}, 4, 1},
        {"channel 6 after 13", {73, 3, 12, 13, 6}, 5, 1},
        {"length 1", {73, 1, 12, 6}, 4, 0},
        {"length past the frame", {73, 3, 12, 1, 6}, 4, 0},
        {"header only", {73, 2}, 2, 0},
        {"nothing", {73}, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> buf(r.ie);
        EXPECT_EQ(ieee80211_intolerant_channel_reported(ap, buf.data(), r.avail), r.result);
    }
}

// HT actions from an HT peer: the channel-width notice, SM power save on an
// access point, and beamforming reports need their whole bodies.
TEST_F(ActionTest, HtActionsUpdateTheNode)
{
    make_ht(true);
    // A static can be used by a lambda without captures. It outlives the test, so it is set back
    // to 0 explicitly in case the test runs again in the same process.
    static int width_calls;
    width_calls = 0;
    ic->ic_chwidth_change = [](ieee80211_node *) { ++width_calls; };
    // Each change of width is told as a new link speed.
    static int speed_reports;
    speed_reports = 0;
    ieee80211_vap_misc_event_handler_table misc{};
    // The unary plus turns the lambda into a function pointer, which reinterpret_cast needs. The
    // slot type is generic, so the parameter list here has to match the one the slot is called
    // with.
    misc.slots[IEEE80211_MISC_SLOT_LINK_SPEED] = reinterpret_cast<ieee80211_misc_slot>(
        reinterpret_cast<void (*)()>(+[](PVOID, ULONGLONG, ULONGLONG) { ++speed_reports; }));
    vap->vap_misc_handlers[0] = &misc;
    ap->chwidth = 0;
    receive({7, 0, 1});
    EXPECT_EQ(ap->chwidth, 1);
    receive({7, 0, 1});
    receive({7, 0, 2});
    EXPECT_EQ(ap->chwidth, 0) << "any other value is 20 MHz";
    // Three notices give two changes: 0 to 1, then 1 again with nothing to report, then 2, which
    // is taken as 0.
    EXPECT_EQ(width_calls, 2);
    EXPECT_EQ(speed_reports, 2);
    // misc is a local of this test while the vap lives on into TearDown, so the pointer to it is
    // taken out here.
    vap->vap_misc_handlers[0] = nullptr;

    vap->vap_opmode = IEEE80211_M_HOSTAP;
    // The change goes to the lower MAC's chain mode at once (all chains,
    // dynamic or static, with the changed mark) and is no longer pending.
    static std::vector<std::array<ULONG, 3>> chain_calls;
    chain_calls.clear();
    vap->vap_ic->ic_set_node_chain_mode = [](ieee80211com *, ieee80211_node *, ULONG off, ULONG mode, ULONG changed) {
        chain_calls.push_back({off, mode, changed});
    };
    struct row {
        const char *name;
        USHORT htcap;
        UCHAR control;
        USHORT field;
        bool handed;
        std::array<ULONG, 3> chain; // all chains, dynamic, changed
    };
    // Bit 0 of the control byte enables power save and bit 1 selects dynamic. The outcome goes to
    // bits 2 and 3 of htcap: 0x03 gives 1 (dynamic), 0x01 gives 0 (static), 0x00 gives 3
    // (disabled). The starting 0x000C holds 3 and 0x0004 holds 1, so the last row asks for what is
    // already set and the lower MAC is not called.
    const row rows[] = {
        {"enable dynamic", 0x000C, 0x03, 1, true, {0, 1, 1}},
        {"enable static", 0x000C, 0x01, 0, true, {0, 0, 1}},
        {"disable", 0x0004, 0x00, 3, true, {1, 0, 1}},
        {"already disabled", 0x000C, 0x00, 3, false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ap->htcap = r.htcap;
        ap->sm_ps_action = 0;
        chain_calls.clear();
        receive({7, 1, r.control});
        EXPECT_EQ((ap->htcap >> 2) & 3, r.field);
        EXPECT_EQ(ap->sm_ps_action, 0);
        ASSERT_EQ(chain_calls.size(), r.handed ? 1u : 0u);
        if (r.handed) {
            EXPECT_EQ(chain_calls[0], r.chain);
        }
    }
    vap->vap_ic->ic_set_node_chain_mode = nullptr;

    // A whole beamforming report reaches both of the device's report
    // callbacks once: the rate control's mark and the report count.
    static int marks, counts;
    marks = counts = 0;
    ic->ic_rate_node_mark = [](ieee80211com *, ieee80211_node *) { ++marks; };
    ic->ic_count_lmac_event = [](ieee80211com *, ULONG) -> LONG { return ++counts; };
    const ULONG d0 = vap->vap_stats.is_rx_mgtdiscard;
    ap->txbf_state = 0;
    // Ten bytes are one short of the least accepted report, eleven in all. The short one must be
    // counted as a discard before it touches the node or either callback.
    receive({7, 5, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - d0, 1u) << "a report without its control field";
    EXPECT_EQ(ap->txbf_state, 0);
    EXPECT_EQ(marks + counts, 0);
    receive({7, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ap->txbf_state & 1, 1);
    receive({7, 6, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Two whole reports, one of action 5 and one of action 6, each reach both callbacks once.
    EXPECT_EQ(marks, 2);
    EXPECT_EQ(counts, 2);
    ic->ic_rate_node_mark = nullptr;
    ic->ic_count_lmac_event = nullptr;
}

// Bodies built from request records.
TEST_F(ActionTest, SendActionBuildsEachBody)
{
    make_ht(true);
    static int is40;
    is40 = 1;
    ic->ic_cwm_is40 = [](ieee80211com *) { return is40; };
    const UCHAR chans[3] = {1, 6, 11};
    struct row {
        const char *name;
        ieee80211_action_req req;
        const void *data;
        int result;
        std::vector<UCHAR> body;
        bool second_event;
    };
    // The record holds the category, the action and three arguments whose meaning depends on the
    // action. For a DELBA they are TID, initiator and reason: 5 << 12 | 1 << 11 = 0x5800, sent as
    // 0x00, 0x58. For coexistence they are the width request, the class and the channel count:
    // three channels give length 1 + 3 = 4, while 255 would need 256, which does not fit the
    // length byte.
    const row rows[] = {
        {"ADDBA request TID 5", {3, 0, 5, 64, 0}, nullptr, 0, {3, 0, 6, 0x16, 0x10, 0x02, 0x01, 0x30, 0x12}, false},
        {"ADDBA response TID 5", {3, 1, 5, 0, 0}, nullptr, 0, {3, 1, 0x42, 0, 0, 0x16, 0, 0x04, 0x03}, false},
        {"DELBA initiator TID 5", {3, 2, 5, 1, 37}, nullptr, 0, {3, 2, 0x00, 0x58, 37, 0}, false},
        {"DELBA recipient TID 2", {3, 2, 2, 0, 0x0102}, nullptr, 0, {3, 2, 0x00, 0x20, 0x02, 0x01}, false},
        {"block-ack action 3", {3, 3, 0, 0, 0}, nullptr, ACTION_NOT_SENT, {}, false},
        {"20/40 coexistence", {4, 0, 1, 12, 3}, chans, 0, {4, 0, 72, 1, 0x04, 73, 4, 12, 1, 6, 11}, false},
        {"20/40 other action", {4, 1, 0, 0, 0}, nullptr, ACTION_NOT_SENT, {}, false},
        {"20/40 with 255 channels", {4, 0, 0, 12, 255}, chans, ACTION_NOT_SENT, {}, false},
        {"channel width", {7, 0, 0, 0, 0}, nullptr, 0, {7, 0, 1}, false},
        {"SM power save dynamic", {7, 1, 1, 1, 0}, nullptr, 0, {7, 1, 3}, true},
        {"HT action 2", {7, 2, 0, 0, 0}, nullptr, ACTION_NOT_SENT, {}, false},
        {"SA query request", {8, 0, 0xBEEF, 0, 0}, nullptr, 0, {8, 0, 0xEF, 0xBE}, false},
        {"QoS", {1, 0, 0, 0, 0}, nullptr, ACTION_NOT_SENT, {}, false},
        {"WMM action 3", {17, 3, 1, 0, 63}, nullptr, 0, {}, false},
        {"WMM without its element", {17, 0, 1, 0, 63}, nullptr, ACTION_NOT_SENT, {}, false},
        {"category 5", {5, 0, 0, 0, 0}, nullptr, ACTION_NOT_SENT, {}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        sent_flags.clear();
        EXPECT_EQ(ieee80211_send_action(ap, &r.req, r.data), r.result);
        // An empty expected body means no frame left, whatever the result. WMM action 3 is such a
        // case that still returns 0, so the result alone does not prove a send.
        ASSERT_EQ(sent.size(), r.body.empty() ? 0u : 1u);
        if (r.body.empty())
            continue;
        EXPECT_EQ(sent[0][0], 0xD0);
        EXPECT_EQ(sent_body(0), r.body);
        EXPECT_EQ((sent_flags[0] & 0x200) != 0, r.second_event);
    }
    // From an access point the coexistence report is not sent at all.
    vap->vap_opmode = IEEE80211_M_HOSTAP;
    sent.clear();
    const ieee80211_action_req coext{4, 0, 1, 12, 3};
    EXPECT_EQ(ieee80211_send_action(ap, &coext, chans), 0);
    EXPECT_TRUE(sent.empty());
    // Block-ack frames are protected under PMF.
    vap->vap_opmode = IEEE80211_M_STA;
    set_pmf(true);
    const ieee80211_action_req delba{3, 2, 5, 1, 37};
    EXPECT_EQ(ieee80211_send_action(ap, &delba, nullptr), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1] & 0x40, 0x40);
}

// ADDTS and DELTS: the TSPEC element from the request record, the station's
// two TSPEC slots (TSID 7 in the first), the hooks' rate element, and the
// send's status returned to the caller.
TEST_F(ActionTest, TrafficStreamRequestsCarryTheTspecAndReturnTheSendStatus)
{
    install_hooks();
    // Fields not set below stay zero, which is why the expected body starts as zeros and lists
    // only the bytes that differ.
    ieee80211_tspec_req ts{};
    ts.traffic_type = 1;
    ts.direction = 3;
    ts.user_priority = 6;
    ts.tsid = 7;
    ts.access_policy0 = 1;
    ts.ack_policy = 0;
    ts.apsd = 1;
    ts.nominal_msdu_size = 0x80D0;
    ts.max_msdu_size = 0x00D0;
    ts.min_service_interval = 0x11223344;
    ts.min_data_rate = 0x00017700;
    ts.min_phy_rate = 0x0036EE80;
    ts.surplus_bw_allowance = 0x2000;
    // Nonzero on purpose: the ADDTS must send 0 in its place, and the DELTS further down must send
    // this value.
    ts.medium_time = 0x0123;

    EXPECT_EQ(ieee80211_send_addts(vap, AP_MAC, &ts), 0);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<UCHAR> want = {17, 0, 1, 0, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
    // The element's 61 bytes less the 6 of OUI, type, subtype and version leave 55, so the whole
    // body is 12 + 55 = 67 bytes.
    std::vector<UCHAR> tsbody(55, 0);
    // Traffic type in bit 0, TSID from bit 1, direction from bit 5 and access policy in bit 7:
    // 0x01 | 0x0E | 0x60 | 0x80 = 0xEF. The next byte holds the APSD bit 0x04 and the user
    // priority from bit 3: 0x04 | 0x30 = 0x34.
    tsbody[0] = 0x01 | 7 << 1 | 3 << 5 | 0x80;
    tsbody[1] = 0x04 | 6 << 3;
    tsbody[3] = 0xD0, tsbody[4] = 0x80;
    tsbody[5] = 0xD0, tsbody[6] = 0x00;
    tsbody[7] = 0x44, tsbody[8] = 0x33, tsbody[9] = 0x22, tsbody[10] = 0x11;
    tsbody[27] = 0x00, tsbody[28] = 0x77, tsbody[29] = 0x01;
    tsbody[47] = 0x80, tsbody[48] = 0xEE, tsbody[49] = 0x36;
    tsbody[51] = 0x00, tsbody[52] = 0x20;
    want.insert(want.end(), tsbody.begin(), tsbody.end());
    EXPECT_EQ(sent_body(0), want) << "medium time 0 in a request";
    // The slot keeps the element with its two header bytes, 63 bytes from offset 4 of the body,
    // exactly as it was sent and so with medium time 0.
    EXPECT_EQ(std::vector<UCHAR>(ic->ic_tspec[0], ic->ic_tspec[0] + 63), std::vector<UCHAR>(want.begin() + 4, want.end()));

    // TSID 6 goes to the second slot; with the hooks on, their rate element follows.
    ts.tsid = 6;
    hook_enabled = 1;
    ts_elem = {0x00, 0x40, 0x96, 8, 6};
    sent.clear();
    EXPECT_EQ(ieee80211_send_addts(vap, AP_MAC, &ts), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Byte 8 of the stored element is the first byte of the stream information: 2 header bytes
    // plus the 6 fixed ones come before it.
    EXPECT_EQ(ic->ic_tspec[1][8] >> 1 & 0xF, 6);
    EXPECT_EQ(ts_elem_args, (std::vector<ULONG>{6, 0x0036EE80}));
    const auto b = sent_body(0);
    // The TSPEC ends at byte 67. The hooks supply just the five payload bytes; the id 221 and the
    // length 5 are put in front of them.
    EXPECT_EQ(std::vector<UCHAR>(b.begin() + 67, b.end()), (std::vector<UCHAR>{221, 5, 0x00, 0x40, 0x96, 8, 6}));
    EXPECT_EQ(sent[0][1] & 0x40, 0) << "neither the port nor PMF asks for protection";
    hook_mfp = 1;
    sent.clear();
    ieee80211_send_addts(vap, AP_MAC, &ts);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1] & 0x40, 0x40);

    // DELTS keeps the medium time, clears both slots and the admitted state.
    ic->ic_tspec_admitted = 1;
    hook_results.clear();
    sent.clear();
    EXPECT_EQ(ieee80211_send_delts(vap, AP_MAC, &ts), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_body(0)[1], 2);
    // The medium time is in the last two of the 55 bytes, after the 4-byte action header and the 8
    // fixed element bytes: offsets 65 and 66, with 0x0123 low byte first.
    EXPECT_EQ(sent_body(0)[4 + 8 + 53], 0x23);
    EXPECT_EQ(sent_body(0)[4 + 8 + 54], 0x01);
    EXPECT_EQ(ic->ic_tspec_admitted, 0);
    EXPECT_EQ(hook_results, std::vector<ULONG>{0});
    // The DELTS named TSID 6, yet the slot filled for TSID 7 is emptied as well.
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ(std::vector<UCHAR>(ic->ic_tspec[s], ic->ic_tspec[s] + 63), std::vector<UCHAR>(63, 0));

    // A failed send is the caller's to know.
    send_status = static_cast<int>(0xC0000001);
    // The send's status must come back unchanged from both requests, not replaced by 0 or by the
    // refusal status.
    EXPECT_EQ(ieee80211_send_addts(vap, AP_MAC, &ts), static_cast<int>(0xC0000001));
    EXPECT_EQ(ieee80211_send_delts(vap, AP_MAC, &ts), static_cast<int>(0xC0000001));
}

} // namespace
