// Vap pause control: the transmit path is held until every running
// operation has left, U-APSD delivery stays paused while any vap is, and
// the operation table's slot 251 reaches all of it.
#include "tests/lmac/uapsd_fixture.h"

namespace {

class TxPauseTest : public UapsdHtcTest {
protected:
    void SetUp() override
    {
        UapsdHtcTest::SetUp();
        for (ULONG id : {0u, 1u})
            ASSERT_EQ(ops->vap_attach(sc, id, &upper_vap, 1, 1, 0), 0);
    }
    void TearDown() override
    {
        for (ULONG id : {0u, 1u})
            ops->vap_detach(sc, id);
        UapsdHtcTest::TearDown();
    }
    // Whether a trigger for one parked frame delivers it now.
    bool delivers()
    {
        park(1);
        trigger(100);
        const bool out = sent().size() == 1;
        wyn_htc_uapsd_flush_node(sc, &node);
        return out;
    }
    int upper_vap = 0;
};

TEST_F(TxPauseTest, APauseWithNothingRunningReturnsAtOnceAndLeavesThePathOpen)
{
    ops->vap_pause_control(sc, 0, 1, 0x55);
    EXPECT_EQ(sc->sc_txpause, 0);
    EXPECT_EQ(sc->sc_vap_pause_word, 0x55u);
    EXPECT_FALSE(delivers()) << "U-APSD delivery is paused";
    wyn_tx_path_enter(sc); // the path itself is open again
    wyn_tx_path_leave(sc);
    ops->vap_pause_control(sc, 0, 0, 0);
    EXPECT_TRUE(delivers());
}

// Each vap's pause counts on its own: delivery resumes with the last one.
TEST_F(TxPauseTest, UapsdDeliveryResumesWhenTheLastPausedVapResumes)
{
    struct step {
        ULONG id, pause;
        bool delivers;
    } steps[] = {
        {0, 1, false}, {1, 1, false}, {0, 1, false}, {0, 0, false}, // vap 1 still paused
        {1, 0, true},  {255, 1, false}, {0, 0, false}, {255, 0, true},
        {5, 1, true},  // no vap 5: nothing paused
        {9, 1, true},  // no such interface id
    };
    for (const step &s : steps) {
        SCOPED_TRACE(testing::Message() << "vap " << s.id << " pause " << s.pause);
        ops->vap_pause_control(sc, s.id, s.pause, 0);
        EXPECT_EQ(delivers(), s.delivers);
    }
}

// A pauser raises the pause word and waits for the operation that runs;
// an operation arriving meanwhile waits for the pauser to leave.
TEST_F(TxPauseTest, APauseWaitsForTheRunningOperationAndHoldsNewOnes)
{
    wyn_tx_path_enter(sc);
    std::atomic<bool> paused{false}, entered{false};
    std::thread pauser([&] {
        wyn_tx_vap_pause_txqs(sc, 0);
        paused = true;
    });
    ASSERT_TRUE(until([&] { return InterlockedCompareExchange(&sc->sc_txpause, 0, 0) == 1; }))
        << "the pauser never raised the word";
    std::thread later([&] {
        wyn_tx_path_enter(sc);
        entered = true;
        wyn_tx_path_leave(sc);
    });
    EXPECT_FALSE(paused) << "returned while an operation ran";
    wyn_tx_path_leave(sc);
    plat_thread_join(pauser);
    plat_thread_join(later);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(entered);
    EXPECT_EQ(sc->sc_txpause, 0);
    EXPECT_EQ(sc->sc_tx_active, 0);
}

TEST_F(TxPauseTest, EnterAndLeaveReturnTheOldPauseWord)
{
    EXPECT_EQ(wyn_tx_pause_enter(sc), 0);
    EXPECT_EQ(wyn_tx_pause_enter(sc), 1);
    EXPECT_EQ(wyn_tx_pause_leave(sc), 1);
    EXPECT_EQ(wyn_tx_pause_leave(sc), 0);
}

} // namespace
