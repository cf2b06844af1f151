// U-APSD trigger delivery on the HTC side: parked frames leave on the
// U-APSD endpoint in order, the last one ending the service period; an
// empty queue is answered with one QoS null; nothing leaves while paused.
#include "tests/lmac/uapsd_fixture.h"

namespace {

// Each row parks frames, triggers once and compares the return value, the depth left and the
// frames on the endpoint. Row one parks five with a limit of 2: frames 0 and 1 leave, 3 is
// returned, and frame 1 carries EOSP and still More Data because three remain.
TEST_F(UapsdHtcTest, ATriggerReleasesUpToTheServicePeriodLength)
{
    struct row {
        const char *what;
        int parked;
        ULONG max;
        UCHAR noEosp;
        int sent, left;
        bool eosp, moreData;
    } rows[] = {
        {"two of five", 5, 2, 0, 2, 3, true, true},
        {"all (100)", 5, 100, 0, 5, 0, true, false},
        {"a limit above the queue", 2, 6, 0, 2, 0, true, false},
        {"no end of period", 3, 2, 1, 2, 1, false, true},
        {"limit 0", 2, 0, 0, 0, 2, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Row one leaves three frames parked; without the flush they would count towards the next
        // row.
        wyn_htc_uapsd_flush_node(sc, &node);
        park(r.parked);
        ASSERT_TRUE(sent().empty()) << "parked frames wait for a trigger";
        ASSERT_EQ(ops->node_get_uapsd_qdepth(sc, &node), r.parked);
        EXPECT_EQ(trigger(r.max, r.noEosp), r.left);
        EXPECT_EQ(ops->node_get_uapsd_qdepth(sc, &node), r.left);
        auto frames = sent();
        ASSERT_EQ(static_cast<int>(frames.size()), r.sent);
        for (int i = 0; i < r.sent; ++i) {
            const std::vector<UCHAR> &p = frames[i].payload;
            ASSERT_EQ(p.size(), 16u + 32u);
            EXPECT_EQ(frames[i].ep, endpoint(WMI_UAPSD_SVC));
            // The 802.11 frame starts 16 bytes into the payload, and its byte 22 holds the running
            // number park() wrote.
            EXPECT_EQ(p[16 + 22], i) << "queue order";
            const bool last = i == r.sent - 1;
            EXPECT_EQ((p[16 + 24] & 0x10) != 0, last && r.eosp) << "EOSP on frame " << i;
            EXPECT_EQ((p[16 + 1] & 0x20) != 0, !last || r.moreData) << "More Data on frame " << i;
        }
        EXPECT_EQ(sc->sc_uapsd_inprogress, 0);
    }
}

TEST_F(UapsdHtcTest, AnEmptyQueueIsAnsweredWithOneQosNull)
{
    EXPECT_EQ(trigger(4), 0);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ep, endpoint(WMI_UAPSD_SVC));
    const std::vector<UCHAR> &p = frames[0].payload;
    ASSERT_EQ(p.size(), 16u + 28u);
    EXPECT_EQ(p[0], 0) << "frame type QoS null";
    EXPECT_EQ(p[1], 3) << "firmware node index";
    EXPECT_EQ(p[2], 1) << "firmware vap index";
    EXPECT_EQ(p[16], 0xC8);
    // The build callback counts a reference up and node_release counts it down, so 0 means a
    // balanced pair.
    EXPECT_EQ(refs(), 0) << "the frame's node reference is given back";
    EXPECT_EQ(sc->sc_htctx.uapsd_qnull_sent, 1u);

    EXPECT_EQ(trigger(4, 1), 0);
    EXPECT_TRUE(sent().empty()) << "no end of period: no QoS null";
}

// Copy buffers are reused: a QoS null must not carry the TID of the frame
// its buffer held before.
TEST_F(UapsdHtcTest, AQosNullCarriesNoTidLeftByItsBuffersEarlierFrame)
{
    EXPECT_EQ(trigger(4), 0);
    auto fresh = sent();
    ASSERT_EQ(fresh.size(), 1u);
    // Every buffer of the pool once carried a voice frame.
    std::vector<wbuf *> all;
    while (wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, WYN_UAPSD_QOSNULL_ALLOC))
        all.push_back(b);
    // Reaching the full pool count shows that the first QoS null's buffer is back too, so the next
    // allocation must reuse a buffer marked below.
    ASSERT_EQ(all.size(), MP_WBUF_POOL9_COUNT);
    for (wbuf *b : all) {
        b->tid = 6;
        wbuf_free(b);
    }
    EXPECT_EQ(trigger(4), 0);
    auto reused = sent();
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].payload, fresh[0].payload);
}

TEST_F(UapsdHtcTest, AQosNullForANodeTheFirmwareDoesNotHoldIsNotSent)
{
    callbacks().tgt_vap_index = [](PVOID, PVOID) -> UCHAR { return 0xFF; };
    EXPECT_EQ(trigger(4), 0);
    EXPECT_TRUE(sent().empty());
    // Holds whether the frame was never built or was built and dropped: no reference may be left.
    EXPECT_EQ(refs(), 0);
    EXPECT_EQ(sc->sc_htctx.uapsd_qnull_sent, 0u);
}

TEST_F(UapsdHtcTest, TriggersFromOtherNodesOrWhilePausedReleaseNothing)
{
    park(2);
    // With the mark at 0 the node counts as not using U-APSD: its two frames stay parked and a
    // counter of its own records the trigger.
    node.an_uapsd_mark = 0;
    EXPECT_EQ(trigger(100), 0);
    EXPECT_EQ(sc->sc_htctx.uapsd_nouapsd_triggers, 1u);
    node.an_uapsd_mark = 4;

    wyn_uapsd_pause(sc);
    EXPECT_EQ(trigger(100), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ops->node_get_uapsd_qdepth(sc, &node), 2);
    wyn_uapsd_resume(sc);
    EXPECT_EQ(trigger(100), 0);
    EXPECT_EQ(sent().size(), 2u);
    // Counts all three triggers, including the one from the unmarked node and the one refused by
    // the pause.
    EXPECT_EQ(sc->sc_htctx.uapsd_triggers, 3u);
}

// The pause returns only once a release that was running has ended.
TEST_F(UapsdHtcTest, PauseWaitsForARunningRelease)
{
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    sc->sc_uapsd_inprogress = 1;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
    std::atomic<bool> returned{false};
    std::thread pauser([&] {
        wyn_uapsd_pause(sc);
        returned = true;
    });
    // The pause flag is set before the wait begins, so seeing it proves the other thread is inside
    // wyn_uapsd_pause; only then does the check that it has not returned mean anything.
    ASSERT_TRUE(until([&] {
        KIRQL o;
        KeAcquireSpinLock(&sc->sc_uapsd_lock, &o);
        const bool p = sc->sc_uapsd_paused != 0;
        KeReleaseSpinLock(&sc->sc_uapsd_lock, o);
        return p;
    })) << "the pause never began";
    EXPECT_FALSE(returned) << "returned while a release ran";
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    // Ends the release by hand, which is what the pausing thread waits for.
    sc->sc_uapsd_inprogress = 0;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
    plat_thread_join(pauser);
    EXPECT_TRUE(returned);
}

} // namespace
