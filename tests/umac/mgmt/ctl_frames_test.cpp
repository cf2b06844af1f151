// Null, QoS null, PS-Poll, BlockAckReq, CTS and CF-End frames byte for
// byte, and when null frames are held or not sent at all.
#include "platform/control.h"
#include "tests/umac/mgmt/mgtx_fixture.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace ctl_frames_test {
using namespace mgtx_fixture;
using cf_bytes = std::vector<UCHAR>;

cf_bytes cf_mac(const UCHAR *m) { return cf_bytes(m, m + 6); }

} // namespace ctl_frames_test

namespace {
using namespace ctl_frames_test;

// Fixture with one station vap and one node standing for its access point. The tests change the
// vap's mode in place with set_mode() instead of creating a vap per mode, so node, addresses and
// captured frames stay the same across table rows.
class CtlFramesTest : public MgtxTest {
protected:
    void SetUp() override
    {
        MgtxTest::SetUp();
        vap = ready_vap(IEEE80211_M_STA);
        ASSERT_NE(vap, nullptr);
        peer = node(vap, kMgtxAp, kMgtxAp);
        ASSERT_NE(peer, nullptr);
    }
    void set_mode(ULONG opmode) { vap->vap_opmode = opmode; }
    void TearDown() override
    {
        // GoogleTest runs TearDown() even after a fatal failure in SetUp(), so vap may still be
        // null here. The station mode goes back first, so the base fixture tears the vap down in
        // the mode it was created with.
        if (vap)
            vap->vap_opmode = IEEE80211_M_STA;
        MgtxTest::TearDown();
    }
    ieee80211vap *vap = nullptr;
    ieee80211_node *peer = nullptr;
};

TEST_F(CtlFramesTest, NullDataCarriesThePmBitOnlyForStationsAndAdHoc)
{
    // Differs from the node's own address kMgtxAp. With equal addresses the station rows could not
    // tell a swapped address 1 and address 3 apart.
    const UCHAR bssid[6] = {0x02, 0x0B, 0x55, 0x55, 0x55, 0x55};
    std::memcpy(peer->bssid, bssid, 6);
    struct row {
        ULONG opmode;
        int pm;
        // Expected second frame control byte: 0x01 is to-DS, 0x02 from-DS, 0x10 power management.
        // A station asked for the bit gives 0x01 | 0x10 = 0x11; the access point row asks for it
        // too and still expects plain 0x02.
        UCHAR fc1;
        const UCHAR *a1, *a2, *a3;
    } rows[] = {
        {IEEE80211_M_STA, 1, 0x11, bssid, kMgtxMe, kMgtxAp},
        {IEEE80211_M_STA, 0, 0x01, bssid, kMgtxMe, kMgtxAp},
        {IEEE80211_M_HOSTAP, 1, 0x02, kMgtxAp, bssid, kMgtxMe},
        {IEEE80211_M_IBSS, 1, 0x10, kMgtxAp, kMgtxMe, bssid},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.opmode << " pm " << r.pm);
        set_mode(r.opmode);
        sent.clear();
        // Sending advances the counter, so it is set again for each row. The number sits in the
        // upper 12 bits of the sequence control field: 4095 << 4 = 0xFFF0, stored low byte first
        // as F0 FF.
        peer->txseqs[16] = 4095;
        // Gives each row its own send time. Without the step, a time left by the previous row
        // would satisfy the vap_last_mgmt_tx check below.
        plat_clock_advance_ms(10);
        EXPECT_EQ(ieee80211_send_nulldata(peer, r.pm), 0);
        ASSERT_EQ(sent.size(), 1u);
        const cf_bytes &f = sent[0].bytes;
        cf_bytes want = {0x48, r.fc1, 0, 0};
        for (const UCHAR *a : {r.a1, r.a2, r.a3})
            want.insert(want.end(), a, a + 6);
        want.push_back(0xF0);
        want.push_back(0xFF);
        EXPECT_EQ(f, want);
        EXPECT_EQ((sent[0].flags & WBUF_FLAG_PWRSAV) != 0, (r.fc1 & 0x10) != 0);
        EXPECT_EQ(vap->vap_last_mgmt_tx, OS_GET_UPTIME_MS());
    }
}

// The port's null-sent hook hears of every null data frame built, with the
// flag asked for (an access point's frame carries no bit, the hook still
// hears the flag), also when the frame waits for a paused vap; a frame the
// radio's channel keeps back is never built and never heard of.
TEST_F(CtlFramesTest, NullDataFramesReachThePortsNullSentHook)
{
    // Static because the hook has to become a plain function pointer, and a lambda that captures
    // locals cannot. It is cleared here since statics outlive a repeated run of the test.
    static std::vector<ULONG> heard;
    heard.clear();
    ieee80211_tsp_handler_table hooks{};
    // The unary plus turns the lambda into a function pointer that can be stored in a PVOID slot.
    // Each call is logged as tag * 10 + flag, so tag 7 with the bit asked for reads 71, which also
    // proves that the registered argument comes back.
    hooks.slots[IEEE80211_CCX_SLOT_NULL_SENT] =
        reinterpret_cast<PVOID>(+[](PVOID arg, ULONG pm) { heard.push_back(*static_cast<ULONG *>(arg) * 10 + pm); });
    ULONG tag = 7;
    wlan_vap_register_ccx_hooks(vap, &tag, &hooks);
    struct row {
        const char *name;
        ULONG opmode;
        int pm;
        bool offChannel, paused;
        size_t sentFrames;
        std::vector<ULONG> hook;
    } rows[] = {
        {"station dozing", IEEE80211_M_STA, 1, false, false, 1, {71}},
        {"station awake", IEEE80211_M_STA, 0, false, false, 1, {70}},
        {"access point asked for the bit", IEEE80211_M_HOSTAP, 1, false, false, 1, {71}},
        {"radio on another channel", IEEE80211_M_STA, 1, true, false, 0, {}},
        {"vap paused", IEEE80211_M_STA, 1, false, true, 0, {71}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_mode(r.opmode);
        sent.clear();
        heard.clear();
        if (r.offChannel)
            ieee80211_set_current_channel(ic, find_chan(1, IEEE80211_CHAN_G));
        if (r.paused)
            vap->vap_pause_flags |= IEEE80211_VAP_PAUSED;
        EXPECT_EQ(ieee80211_send_nulldata(peer, r.pm), 0);
        EXPECT_EQ(sent.size(), r.sentFrames);
        EXPECT_EQ(heard, r.hook);
        // Both conditions are undone by hand, so rows stay independent. Clearing the pause flag
        // directly does not flush the node's queue, which is why the frame of the last row can
        // still be counted after the loop.
        ieee80211_set_current_channel(ic, vap->vap_bsschan);
        vap->vap_pause_flags &= static_cast<UCHAR>(~IEEE80211_VAP_PAUSED);
    }
    EXPECT_EQ(peer->mgmtq.nsq_len, 1u) << "the paused vap's frame waits";
    // QoS nulls are not the hook's.
    heard.clear();
    set_mode(IEEE80211_M_STA);
    EXPECT_EQ(ieee80211_send_qosnulldata(peer, 0), 0);
    EXPECT_TRUE(heard.empty());
    wlan_vap_register_ccx_hooks(vap, nullptr, nullptr);
}

TEST_F(CtlFramesTest, QosNullTidEospNoAckAndPowerManagement)
{
    struct row {
        ULONG opmode;
        // The access category picks the TID: 0 gives 0, 1 gives 1, 2 gives 5 and 3 gives 6. The
        // QoS byte adds 0x10 (end of service period) for an access point and 0x20 for no-ack, so
        // category 0 with no-ack there is 0x30.
        ULONG ac;
        bool noack, asleep, suspended;
        UCHAR fc1, qos;
    } rows[] = {
        {IEEE80211_M_STA, 2, false, false, false, 0x01, 0x05},
        {IEEE80211_M_HOSTAP, 2, false, false, false, 0x02, 0x15},
        {IEEE80211_M_STA, 3, false, false, false, 0x01, 0x06},
        {IEEE80211_M_STA, 1, false, false, false, 0x01, 0x01},
        {IEEE80211_M_IBSS, 0, false, false, false, 0x00, 0x00},
        {IEEE80211_M_HOSTAP, 0, true, false, false, 0x02, 0x30},
        {IEEE80211_M_STA, 3, false, true, false, 0x11, 0x06},
        {IEEE80211_M_STA, 1, false, false, true, 0x11, 0x01},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.opmode << " ac " << r.ac);
        set_mode(r.opmode);
        ic->ic_wme.wme_chan_params[r.ac].noackpolicy = r.noack;
        if (r.asleep)
            vap->vap_options |= IEEE80211_VAP_OPT_SLEEPING;
        vap->vap_txsuspended = r.suspended;
        sent.clear();
        peer->txseqs[16] = 0;
        EXPECT_EQ(ieee80211_send_qosnulldata(peer, r.ac), 0);
        // The row's state is reset before the assertions, because a failing ASSERT leaves the test
        // at once and would skip a later cleanup.
        vap->vap_options &= static_cast<USHORT>(~IEEE80211_VAP_OPT_SLEEPING);
        vap->vap_txsuspended = 0;
        ic->ic_wme.wme_chan_params[r.ac].noackpolicy = 0;
        ASSERT_EQ(sent.size(), 1u);
        const cf_bytes &f = sent[0].bytes;
        ASSERT_EQ(f.size(), 26u);
        EXPECT_EQ(f[0], 0xC8);
        EXPECT_EQ(f[1], r.fc1);
        // The counter was 0, but numbers below 256 are skipped, so the first frame carries 256.
        EXPECT_EQ(f[22] | f[23] << 8, 256 << 4);
        EXPECT_EQ(f[24], r.qos);
        EXPECT_EQ(f[25], 0);
    }
}

TEST_F(CtlFramesTest, PsPollBarCtsAndCfEndByteForByte)
{
    peer->associd = 1;
    ASSERT_EQ(ieee80211_send_pspoll(peer), 0);
    ASSERT_EQ(sent.size(), 1u);
    // PS-Poll has the association id where other frames have the duration, with the two top bits
    // set: 1 | 0xC000 is sent as 01 C0.
    cf_bytes want = {0xA4, 0x10, 0x01, 0xC0};
    for (const UCHAR *a : {kMgtxAp, kMgtxMe})
        want.insert(want.end(), a, a + 6);
    EXPECT_EQ(sent[0].bytes, want);
    EXPECT_TRUE(sent[0].flags & WBUF_FLAG_PWRSAV);

    ASSERT_EQ(ieee80211_send_bar(peer, 3, 100), 0);
    ASSERT_EQ(sent.size(), 2u);
    want = {0x84, 0x00, 0, 0};
    for (const UCHAR *a : {kMgtxAp, kMgtxMe})
        want.insert(want.end(), a, a + 6);
    // BAR control 0x3004 holds TID 3 in the top four bits and the compressed bit 0x0004. The
    // starting sequence is 100 << 4 = 0x0640, sent as 40 06.
    for (UCHAR b : {0x04, 0x30, 0x40, 0x06})
        want.push_back(b);
    EXPECT_EQ(sent[1].bytes, want);
    EXPECT_EQ(sent[1].tid, 3);

    // The argument changes nothing in the ten frame bytes; it shows up solely as a mark on the
    // buffer.
    for (int flag : {0, 1}) {
        sent.clear();
        ASSERT_EQ(ieee80211_send_cts(peer, flag), 0);
        ASSERT_EQ(sent.size(), 1u);
        want = {0xC4, 0x00, 0, 0};
        want.insert(want.end(), kMgtxAp, kMgtxAp + 6);
        EXPECT_EQ(sent[0].bytes, want);
        EXPECT_EQ((sent[0].flags & WBUF_FLAG_CTS_MARK) != 0, flag == 1);
    }

    const UCHAR hw[6] = {0x02, 0x5A, 0x11, 0x12, 0x34, 0x56};
    std::memcpy(ic->ic_hwaddr, hw, 6);
    // This call builds the frame without sending it, so the buffer belongs to the test, which must
    // free it. The transmitter address comes from the radio's ic_hwaddr, as no vap is passed in.
    wbuf *cfend = ieee80211_alloc_cfend(ic);
    ASSERT_NE(cfend, nullptr);
    want = {0xE4, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    want.insert(want.end(), hw, hw + 6);
    EXPECT_EQ(cf_bytes(wbuf_header(cfend), wbuf_header(cfend) + wbuf_get_pktlen(cfend)), want);
    wbuf_free(cfend);
}

// Each management or null frame the vap sends keeps it busy for the
// resource manager's idle test for the vap's idle time.
TEST_F(CtlFramesTest, EachNullAndManagementFrameSentKeepsTheVapBusyForItsIdleTime)
{
    peer->associd = 1;
    InterlockedExchange(&vap->vap_beacon_count, 2);
    const struct {
        const char *name;
        int (*send)(ieee80211_node *);
    } rows[] = {
        {"null data", [](ieee80211_node *n) { return ieee80211_send_nulldata(n, 0); }},
        {"QoS null", [](ieee80211_node *n) { return ieee80211_send_qosnulldata(n, 0); }},
        {"PS-Poll", ieee80211_send_pspoll},
        {"deauthentication", [](ieee80211_node *n) { return ieee80211_send_deauth(n, 3); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        plat_clock_advance_ms(1000);
        EXPECT_EQ(ieee80211_vap_is_idle(vap), 1);
        EXPECT_EQ(r.send(peer), 0);
        EXPECT_EQ(ieee80211_vap_is_idle(vap), 0) << "just sent";
        // Idle again once exactly the minimum idle time has passed since the send, so the limit
        // itself already counts as idle.
        plat_clock_advance_ms(vap->vap_min_idle_ms);
        EXPECT_EQ(ieee80211_vap_is_idle(vap), 1);
    }
}

TEST_F(CtlFramesTest, NullFramesOffChannelAreNotSentAndPausedVapsHoldThem)
{
    // A scan keeps the radio on channel 1: nothing goes out, 0 comes back.
    ieee80211_set_current_channel(ic, find_chan(1, IEEE80211_CHAN_G));
    EXPECT_EQ(ieee80211_send_nulldata(peer, 1), 0);
    EXPECT_EQ(ieee80211_send_qosnulldata(peer, 0), 0);
    EXPECT_TRUE(sent.empty());
    // The pool is back at its full size, so a frame kept back for the channel holds no buffer.
    EXPECT_EQ(free_buffers(), kMgtxRecords);
    ieee80211_set_current_channel(ic, vap->vap_bsschan);

    // A paused vap: null, QoS null and PS-Poll wait on the node's queue.
    vap->vap_pause_flags |= IEEE80211_VAP_PAUSED;
    EXPECT_EQ(ieee80211_send_nulldata(peer, 0), 0);
    EXPECT_EQ(peer->mgmtq.nsq_len, 1u);
    EXPECT_EQ(ieee80211_send_qosnulldata(peer, 2), 0);
    EXPECT_EQ(peer->mgmtq.nsq_len, 2u);
    EXPECT_EQ(ieee80211_send_pspoll(peer), 0);
    EXPECT_EQ(peer->mgmtq.nsq_len, 3u);
    EXPECT_TRUE(sent.empty());
    // With multi-channel operation active the null frame goes out all the same.
    ASSERT_NE(ic->ic_resmgr, nullptr);
    // The flag is set around this single send. The frame goes past the three held ones, which stay
    // queued in spite of it.
    ieee80211_resmgr_flags_set(ic->ic_resmgr, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    EXPECT_EQ(ieee80211_send_nulldata(peer, 0), 0);
    ieee80211_resmgr_flags_clear(ic->ic_resmgr, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(peer->mgmtq.nsq_len, 3u);
    sent.clear();
    vap->vap_pause_flags &= static_cast<UCHAR>(~IEEE80211_VAP_PAUSED);

    // A paused node: the station's null frame goes at once (no power save),
    // an access point's is held.
    ieee80211node_pause(peer);
    EXPECT_EQ(ieee80211_send_nulldata(peer, 0), 0);
    EXPECT_EQ(sent.size(), 1u);
    set_mode(IEEE80211_M_HOSTAP);
    // Three frames are still queued here, because the vap's pause flag was cleared without
    // flushing. This fourth one is added and the PS-Poll is dropped, hence 3 again below.
    EXPECT_EQ(ieee80211_send_nulldata(peer, 0), 0);
    EXPECT_EQ(sent.size(), 1u);
    // Queued unmarked, it ends the marked PS-Poll's purpose (the queue drops it).
    EXPECT_EQ(peer->mgmtq.nsq_len, 3u);
    set_mode(IEEE80211_M_STA);
    ieee80211node_unpause(peer);
}

} // namespace
