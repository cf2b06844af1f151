// The beacon tasklet on the software beacon alert, against the simulated
// chip's beacon queue: which beacons it loads and how their descriptors
// chain, missed beacons with the stuck policy and the reset the deferred
// handler then asks for, the stuck confirmation's hang checks, and the
// beacon buffer records.
#include <gtest/gtest.h>
#include "tests/lmac/beacon_fixture.h"

namespace {

class BeaconSwbaTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        q = static_cast<ULONG>(sc->sc_bhalq);
        ASSERT_LT(q, 10u);
    }
    // The chip's beacon queue holds a frame.
    bool queue_loaded() { return (sim_chip_reg(chip, 0x840) & (1u << q)) != 0; }
    ULONG queue_head() { return sim_chip_reg(chip, 0x800 + 4 * q); }
    // The queued beacon went out (or, with stuck, stays).
    void chip_sends() { sim_chip_set_tx_pending(chip, q, 0); }
    // What the deferred interrupt handler does after the tasklet.
    bool swba_and_decide(bool *flagged = nullptr)
    {
        wyn_beacon_tasklet(sc);
        if (flagged)
            *flagged = sc->sc_bstuck_pending == 1;
        const bool by_policy = sc->sc_bstuck_pending == 1 && wyn_bstuck_confirm(sc);
        const bool by_count = !sc->sc_bstuck_noreset && sc->sc_bmisscount >= 9u * sc->sc_nvaps;
        if (!by_policy && !by_count)
            return false;
        wyn_bstuck_tasklet(sc);
        sc->sc_bstuck_cfg &= ~(WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_BY_CHIP);
        return true;
    }
    ULONG link_of(wyn_buf *bf)
    {
        ULONG *link = nullptr;
        sc->sc_hal->ops.wh_get_desc_link(sc->sc_hal, &bf->bf_desc, &link);
        return link ? *link : 0xdeadbeef;
    }
    int dbg_count(const std::string &needle)
    {
        int n = 0;
        for (auto &line : plat_dbg_texts())
            if (line.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    ULONG q = 0;
};

TEST_F(BeaconSwbaTest, TheBeaconGoesToTheChipsBeaconQueueAndOutAtItsTbtt)
{
    ap_up(0);
    wyn_buf *bf = wyn_dev_vap_of(sc, 0)->av_bcbuf;
    ASSERT_NE(bf, nullptr);
    wyn_beacon_tasklet(sc);
    EXPECT_TRUE(queue_loaded());
    EXPECT_EQ(queue_head(), bf->bf_daddr);
    EXPECT_EQ(sc->sc_beacons_sent, 1u);
    // A beacon descriptor: frame type 3, the padded length plus the FCS,
    // no key, the frame's one segment.
    const ULONG len = (wbuf_get_pktlen(bf->bf_mpdu) + 3) & ~3u;
    EXPECT_EQ((bf->bf_desc.hw[3] >> 20) & 0xf, 3u);
    EXPECT_EQ(bf->bf_desc.hw[2] & 0xfff, len + 4);
    EXPECT_EQ(bf->bf_desc.hw[1], bf->bf_buf_addr);
    EXPECT_EQ(link_of(bf), 0u);

    // The firmware sends the queue at the TBTT; the next alert finds it empty.
    plat_clock_advance_us(static_cast<ULONGLONG>(interval) * 1024);
    EXPECT_EQ(sim_target_beacon_queue_sent(bcn), 1u);
    EXPECT_FALSE(queue_loaded());
    wyn_beacon_tasklet(sc);
    EXPECT_EQ(sc->sc_bmisscount, 0u);
    EXPECT_EQ(sc->sc_beacons_sent, 2u);
}

TEST_F(BeaconSwbaTest, InBurstEveryVapsBeaconIsChainedBehindTheFirst)
{
    for (ULONG id = 0; id < 3; ++id)
        ap_up(id);
    sc->sc_flags &= ~WYN_SC_STAGGER_BEACONS;
    wyn_beacon_tasklet(sc);
    wyn_buf *bf[3];
    for (ULONG id = 0; id < 3; ++id)
        bf[id] = wyn_dev_vap_of(sc, sc->sc_bslot[id])->av_bcbuf;
    EXPECT_EQ(queue_head(), bf[0]->bf_daddr);
    EXPECT_EQ(link_of(bf[0]), bf[1]->bf_daddr);
    EXPECT_EQ(link_of(bf[1]), bf[2]->bf_daddr);
    EXPECT_EQ(link_of(bf[2]), 0u);
    EXPECT_EQ(sc->sc_beacons_sent, 3u);
}

TEST_F(BeaconSwbaTest, StaggeredAlertsLoadTheBeaconOfTheNextSlot)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    for (ULONG id = 0; id < 3; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_bslot_span, 4);
    struct {
        ULONG tsf_tu;
        LONG slot; // -1: the phase of a free slot, nothing loaded
    } cases[] = {{250, -1}, {10, 1}, {30, 2}, {60, -1}, {80, 0}};
    for (auto &c : cases) {
        chip_sends();
        sim_chip_set_reg(chip, 0x8050, 0);
        sim_chip_set_reg(chip, 0x804c, c.tsf_tu << 10);
        const ULONG before = sc->sc_beacons_sent;
        wyn_beacon_tasklet(sc);
        if (c.slot < 0) {
            EXPECT_EQ(sc->sc_beacons_sent, before) << "TSF " << c.tsf_tu;
            continue;
        }
        ASSERT_EQ(sc->sc_beacons_sent, before + 1) << "TSF " << c.tsf_tu;
        EXPECT_EQ(queue_head(), wyn_dev_vap_of(sc, sc->sc_bslot[c.slot])->av_bcbuf->bf_daddr) << "TSF " << c.tsf_tu;
    }
}

// Missed beacons: the queue still holds the last one at each alert.
TEST_F(BeaconSwbaTest, TheStuckRuleByCountPolicyAndNoreset)
{
    struct {
        const char *what;
        ULONG cfg;
        UCHAR noreset;
        UCHAR chan_flag;    // bit 1 of the channel's private flags
        bool busy;          // the medium reads busy, nothing sent
        ULONG pending_at;   // the miss that flags the beacon stuck (0: none)
        ULONG reset_at;     // the miss after which the reset is asked (0: none in 20)
    } cases[] = {
        {"no policy: the ninth miss", 0, 0, 0, false, 0, 9},
        {"no policy, noreset", 0, 1, 0, false, 0, 0},
        {"bit 3 flags the first miss", WYN_BSTUCK_ALWAYS, 0, 0, false, 1, 9},
        {"bit 0 with the channel's flag", WYN_BSTUCK_CHAN, 0, 2, false, 1, 9},
        {"bit 0 without the channel's flag", WYN_BSTUCK_CHAN, 0, 0, false, 0, 9},
        {"bit 1: capability 53 not supported", WYN_BSTUCK_CAP53, 0, 0, false, 1, 9},
        {"bit 2 after three busy misses", WYN_BSTUCK_BUSY, 0, 0, true, 3, 9},
        {"bit 2 on a quiet medium", WYN_BSTUCK_BUSY, 0, 0, false, 0, 9},
        {"bit 3 with noreset", WYN_BSTUCK_ALWAYS, 1, 0, false, 1, 0},
    };
    ap_up(0);
    ASSERT_EQ(sc->sc_nvaps, 1);
    // The medium keeps the beacon in the queue at every TBTT.
    sim_target_beacon_set_stuck(bcn, true);
    wyn_hal *h = sc->sc_hal;
    auto real_bb = h->ops.wh_detect_bb_hang;
    auto real_mac = h->ops.wh_detect_mac_hang;
    // The hang checks find nothing: a flagged beacon is not confirmed.
    h->ops.wh_detect_bb_hang = [](wyn_hal *) -> BOOLEAN { return FALSE; };
    h->ops.wh_detect_mac_hang = [](wyn_hal *) -> BOOLEAN { return FALSE; };
    for (auto &c : cases) {
        chip_sends();
        wyn_beacon_tasklet(sc); // the queue loaded, counters clear
        sc->sc_bstuck_cfg = c.cfg;
        sc->sc_bstuck_noreset = c.noreset;
        sc->sc_curchan.priv_flags = c.chan_flag;
        sim_chip_set_cycle_load(chip, 0, c.busy ? 40 : 10, c.busy ? 100 : 20, 0);
        plat_clock_advance_us(1000);
        wyn_beacon_busy_times(sc); // the busy times count from here
        plat_dbg_clear();
        const LONG resets = sc->sc_reset_asks;
        ULONG pending_at = 0, reset_at = 0;
        for (ULONG miss = 1; miss <= 20 && !reset_at; ++miss) {
            plat_clock_advance_us(1000);
            bool flagged = false;
            if (swba_and_decide(&flagged))
                reset_at = miss;
            if (flagged && !pending_at)
                pending_at = miss;
        }
        EXPECT_EQ(pending_at, c.pending_at) << c.what;
        EXPECT_EQ(reset_at, c.reset_at) << c.what;
        EXPECT_EQ(sc->sc_reset_asks, resets + (c.reset_at ? 1 : 0)) << c.what;
        if (c.noreset) {
            EXPECT_EQ(dbg_count("beacon is officially stuck"), 1) << c.what;
            EXPECT_EQ(sc->sc_bmisscount, 20u) << c.what;
        }
    }
    h->ops.wh_detect_bb_hang = real_bb;
    h->ops.wh_detect_mac_hang = real_mac;
    sc->sc_bstuck_cfg = 0;
    sc->sc_bstuck_noreset = 0;
    sc->sc_curchan.priv_flags = 0;
}

} // namespace
