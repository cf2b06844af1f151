// The receive sequence-gap detector: sequence scripts and the switches of
// the hardware workaround they cause, the quiet-period time-out, which
// received frames reach the detector in which mode, and the one lock that
// frames and the time-out share.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include "tests/lmac/htc_host_fixture.h"

namespace rx_seqgap_test {

// Tests a detector that watches for sequence numbers advancing in steps of two and then switches a
// hardware workaround on, until a quiet period ends it. feed hands a header straight to the
// detector, while receive takes the normal receive path, where mode and frame type decide whether
// the detector sees the frame. The tests read its state function, count and stored numbers from
// the softc, and a replaced hardware hook records each switch. Its timer routine is called
// directly after the clock has been advanced.
const UCHAR kMe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr USHORT kQuietMs = 500;

// A three-address QoS data header with no-ack policy.
std::vector<UCHAR> noack_frame(USHORT seq, UCHAR qos = 0x20, UCHAR fc1 = 0x01, const UCHAR *ra = kMe)
{
    std::vector<UCHAR> f(26 + 4, 0);
    f[0] = 0x88;
    f[1] = fc1;
    std::memcpy(&f[4], ra, 6);
    std::memcpy(&f[10], kPeer, 6);
    std::memcpy(&f[16], kPeer, 6);
    f[22] = static_cast<UCHAR>(seq << 4);
    f[23] = static_cast<UCHAR>(seq >> 4);
    // Bits 5 and 6 hold the ack policy: 0x20 is no-ack and 0x60 block-ack. The low four bits are
    // the TID, 0 in these frames.
    f[24] = qos;
    return f;
}

class RxSeqGapTest : public HtcHostTest {
protected:
    void SetUp() override
    {
        HtcHostTest::SetUp();
        hal_ = std::make_unique<wyn_hal>();
        // The hardware table is zeroed and gets a single hook, the one the detector switches
        // through.
        std::memset(static_cast<void *>(hal_.get()), 0, sizeof(wyn_hal));
        hal_->ops.wh_set_rx_seq_workaround = [](wyn_hal *, ULONG on) {
            switches().push_back(static_cast<int>(on));
            return 1;
        };
        // The list is static and outlives a fixture, so switches left by an earlier test have to
        // go.
        switches().clear();
        sc->sc_hal = hal_.get();
        sc->sc_rb_present = 1;
        sc->sc_rb_mode = WYN_RB_MODE_AUTO;
        sc->sc_rb_timeout = kQuietMs;
        sc->sc_rb_threshold = 2;
        sc->sc_flags |= WYN_F_RXAGGR;
        std::memcpy(sc->sc_myaddr, kMe, 6);
        wyn_rb_attach(sc);
        rb = &sc->sc_rb;
    }
    void TearDown() override
    {
        // Detached while the hardware table is still set. hal_ itself is destroyed only after
        // TearDown.
        wyn_rb_detach(sc);
        sc->sc_hal = nullptr;
        HtcHostTest::TearDown();
    }

    // Static because the hook is a plain function pointer and its lambda cannot capture the
    // fixture.
    static std::vector<int> &switches()
    {
        static std::vector<int> s;
        return s;
    }

    void feed(USHORT seq) { wyn_rb_input(rb, noack_frame(seq).data()); }

    // Through the receive road's reordering entry, as a frame would come.
    void receive(const std::vector<UCHAR> &bytes)
    {
        // The node lives only for this call. It has no agreement, so nothing is held back that
        // could point to it later.
        wyn_rx_status rs{};
        wyn_dev_node an{};
        an.an_sc = sc;
        an.an_node = this;
        EXPECT_EQ(wyn_ampdu_input(sc, &an, frame(bytes), &rs), 0) << "handed up at once";
        node_input.clear();
    }

    std::unique_ptr<wyn_hal> hal_;
    wyn_rb *rb = nullptr;
};

TEST_F(RxSeqGapTest, SequenceScripts)
{
    struct script {
        const char *what;
        UCHAR threshold;
        std::vector<USHORT> seqs;
        int on_at;              // frame after which the workaround is on; -1 never
        wyn_rb_state_fn state;  // at the end
        UCHAR count;
    };
    // The first double step only starts the detection and each further one counts. With threshold
    // 2, 10 to 12 starts it, 14 counts one and 16 counts two, so the switch comes at index 3.
    // Steps are taken modulo 4096, so 4094 to 0 is a double step too.
    const script scripts[] = {
        {"10 12 14 16, threshold 2", 2, {10, 12, 14, 16}, 3, wyn_rb_inrb, 2},
        {"10 11 12 goes back to starting", 2, {10, 11, 12}, -1, wyn_rb_starting, 0},
        {"4094 0 2: two double steps over the wrap", 2, {4094, 0, 2}, -1, wyn_rb_detecting, 1},
        {"4094 0 2 with threshold 1", 1, {4094, 0, 2}, 2, wyn_rb_inrb, 1},
        {"0 is a sequence number like any other", 2, {0, 2, 4, 6}, 3, wyn_rb_inrb, 2},
        {"a gap of 3 resets", 2, {10, 12, 15}, -1, wyn_rb_starting, 0},
        {"a gap of 3 after counting resets the count", 3, {10, 12, 14, 17, 19}, -1, wyn_rb_starting, 0},
        {"single steps once are tolerated", 2, {10, 11, 13, 15, 17}, 4, wyn_rb_inrb, 2},
    };
    for (const script &s : scripts) {
        SCOPED_TRACE(s.what);
        sc->sc_rb_threshold = s.threshold;
        // The quiet event clears what the last script left, and the state is then set by hand
        // because that script may have ended in another one.
        wyn_rb_starting(rb, WYN_RB_EVENT_QUIET); // fresh
        rb->state = wyn_rb_starting;
        switches().clear();
        int on_at = -1;
        for (size_t i = 0; i < s.seqs.size(); ++i) {
            feed(s.seqs[i]);
            // Only the first frame with a switch is noted. The list comparison below shows that no
            // second switch followed.
            if (on_at < 0 && !switches().empty())
                on_at = static_cast<int>(i);
        }
        EXPECT_EQ(on_at, s.on_at);
        EXPECT_EQ(rb->state, s.state);
        EXPECT_EQ(rb->count, s.count);
        EXPECT_EQ(switches(), s.on_at >= 0 ? std::vector<int>{1} : std::vector<int>{});
    }
    // Four of the scripts reach their threshold, and the counter runs on across them.
    EXPECT_EQ(sc->sc_rb_hw_on, 4u) << "each switch counted";
}

TEST_F(RxSeqGapTest, EachFrameExtendsTheQuietPeriodAndItsEndSwitchesOff)
{
    for (USHORT s : {10, 12, 14, 16})
        feed(s);
    ASSERT_EQ(switches(), std::vector<int>{1});
    // The period starts at 0 ms with the switch. The frame at 300 ms moves its end from 500 to
    // 800, so the run at 500 finds 300 ms left and returns 0.
    EXPECT_EQ(rb->timer.period, kQuietMs);
    plat_clock_advance_ms(300);
    feed(18);
    plat_clock_advance_ms(200);
    // Due for the first start, but the frame moved the end to 800 ms.
    EXPECT_EQ(wyn_rb_timeout(rb), 0);
    EXPECT_EQ(rb->timer.period, 300u);
    EXPECT_EQ(rb->state, wyn_rb_inrb);
    plat_clock_advance_ms(300);
    EXPECT_EQ(wyn_rb_timeout(rb), 1) << "the timer does not re-arm by itself";
    EXPECT_EQ(switches(), (std::vector<int>{1, 0}));
    EXPECT_EQ(rb->state, wyn_rb_starting);
    EXPECT_EQ(rb->nseq, 0);
    EXPECT_EQ(sc->sc_rb_hw_off, 1u);
    // A late run of the timer outside the workaround changes nothing.
    feed(40);
    EXPECT_EQ(wyn_rb_timeout(rb), 1);
    EXPECT_EQ(rb->nseq, 1);
    EXPECT_EQ(switches(), (std::vector<int>{1, 0}));
}

// A device stop takes the quiet-period timer back: no switch-off reaches
// the firmware of a device going down.
TEST_F(RxSeqGapTest, StopTakesTheQuietPeriodTimerBack)
{
    osb->OsState |= WYN_OS_STATE_STARTED; // timers may be armed
    for (USHORT s : {10, 12, 14, 16})
        feed(s);
    ASSERT_EQ(switches(), std::vector<int>{1});
    // Without an armed timer here, the check after the stop would prove nothing.
    ASSERT_TRUE(wyn_timer_is_active(&rb->timer));
    sc->sc_flags |= WYN_F_INVALID;
    wyn_stop_locked(sc);
    EXPECT_FALSE(wyn_timer_is_active(&rb->timer));
}

TEST_F(RxSeqGapTest, OnlyNoAckThreeAddressFramesInAutomaticModeReachIt)
{
    struct row {
        const char *what;
        ULONG mode;
        std::vector<UCHAR> bytes;
        bool fed;
    };
    // Block-ack policy 0x60 contains the no-ack bit 0x20 and is fed as well. 0x41 adds the
    // protected bit to the direction bit, and 0x03 sets both direction bits, which means four
    // addresses.
    const row rows[] = {
        {"automatic", WYN_RB_MODE_AUTO, noack_frame(10), true},
        {"mode 0", WYN_RB_MODE_OFF, noack_frame(10), false},
        {"mode 2", WYN_RB_MODE_FORCED, noack_frame(10), false},
        {"normal ack policy", WYN_RB_MODE_AUTO, noack_frame(10, 0x00), false},
        {"block-ack policy", WYN_RB_MODE_AUTO, noack_frame(10, 0x60), true},
        {"protected", WYN_RB_MODE_AUTO, noack_frame(10, 0x20, 0x41), false},
        {"four addresses", WYN_RB_MODE_AUTO, noack_frame(10, 0x20, 0x03), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rb->state = wyn_rb_starting;
        wyn_rb_starting(rb, WYN_RB_EVENT_QUIET);
        sc->sc_rb_mode = r.mode;
        receive(r.bytes);
        // A frame that reaches the freshly reset detector leaves one stored number, and one kept
        // away leaves none.
        EXPECT_EQ(rb->nseq, r.fed ? 1 : 0);
    }
    // Group frames are fed too, and said so.
    sc->sc_rb_mode = WYN_RB_MODE_AUTO;
    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
    // Clears the log so that the message looked for below can only come from this frame.
    plat_dbg_clear();
    receive(noack_frame(12, 0x20, 0x01, group));
    EXPECT_EQ(rb->nseq, 1);
    bool said = false;
    for (const std::string &t : dbg())
        said |= t.find("mcast frames in qos-noack rb processing") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(RxSeqGapTest, FramesAndTheTimeOutWaitForTheDetectorsLock)
{
    struct row {
        const char *what;
        bool timeout;
    };
    const row rows[] = {{"a frame", false}, {"the time-out", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rb->state = wyn_rb_starting;
        wyn_rb_starting(rb, WYN_RB_EVENT_QUIET);
        for (USHORT s : {10, 12, 14, 16})
            feed(s);
        ASSERT_EQ(rb->state, wyn_rb_inrb);
        // The quiet period is over before the thread starts, so the time-out has work to do the
        // moment it gets the lock.
        plat_clock_advance_ms(kQuietMs);
        const UCHAR seq_before = rb->nseq;
        ASSERT_EQ(OS_SYNC_LOCK(&rb->lock, __func__, __LINE__), OS_LOCK_HELD);
        std::thread other([&] {
            if (r.timeout)
                wyn_rb_timeout(rb);
            else
                feed(18);
        });
        // The state check means something only once the other thread is blocked on the lock.
        ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the other side never waited for the lock";
        EXPECT_EQ(rb->state, wyn_rb_inrb) << "changed under our lock";
        EXPECT_EQ(rb->seq[1], 16);
        // Unlocked before the join, since the clock stands still and the thread would otherwise
        // wait for good.
        OS_SYNC_UNLOCK(&rb->lock);
        plat_thread_join(other);
        if (r.timeout) {
            EXPECT_EQ(rb->state, wyn_rb_starting);
        } else {
            EXPECT_EQ(rb->seq[1], 18);
            // Both stored numbers were already in use, so the new frame replaces the latest one
            // and the count of numbers stays.
            EXPECT_EQ(rb->nseq, seq_before);
        }
    }
}

} // namespace rx_seqgap_test
