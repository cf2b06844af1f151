// The beacon tasklet on the software beacon alert, against the simulated
// chip's beacon queue: which beacons it loads and how their descriptors
// chain, missed beacons with the stuck policy and the reset the deferred
// handler then asks for, the stuck confirmation's hang checks, and the
// beacon buffer records.
#include <gtest/gtest.h>
#include "lmac/dev/wyn_pktlog.h"
#include "platform/busaddr.h"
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
    // A software beacon alert through the deferred interrupt handler, which
    // runs the tasklet and decides on the stuck-beacon reset itself: true
    // when it asked for one. flagged: the tasklet flagged the beacon stuck
    // (the confirmation ran its hang checks).
    bool swba_and_decide(bool *flagged = nullptr)
    {
        const ULONG resets = sc->sc_bstuck_resets;
        const int checks = hang_checks;
        sc->sc_intrstatus = WYN_INT_SWBA;
        EXPECT_EQ(ops->handle_intr(sc), 0);
        if (flagged)
            *flagged = hang_checks != checks;
        return sc->sc_bstuck_resets != resets;
    }
    static int hang_checks;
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
int BeaconSwbaTest::hang_checks = 0;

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

// With the packet log on, every beacon handed to the chip is logged: its
// transmit-control record, then a transmit-status record.
TEST_F(BeaconSwbaTest, TheBeaconIsHandedToThePacketLog)
{
    ASSERT_NE(sc->sc_pktlog, nullptr);
    ASSERT_EQ(pktlog_enable(sc, PKTLOG_EVENT_TX), 0);
    ap_up(0);
    wyn_beacon_tasklet(sc);
    ASSERT_EQ(sc->sc_beacons_sent, 1u);
    std::vector<UCHAR> buf(sc->sc_pktlog->ring_size);
    ULONG needed = 0, copied = 0;
    ASSERT_EQ(ops->pktlog_read_buf_op(sc, buf.data(), static_cast<ULONG>(buf.size()), &needed, &copied), 0);
    std::vector<USHORT> types;
    for (size_t at = 0; at + 12 <= copied;) {
        USHORT type, size;
        std::memcpy(&type, &buf[at + 4], 2);
        std::memcpy(&size, &buf[at + 6], 2);
        types.push_back(type);
        at += 12 + size;
    }
    EXPECT_EQ(types, (std::vector<USHORT>{PKTLOG_TYPE_TXCTL, PKTLOG_TYPE_TXSTATUS}));
    pktlog_enable(sc, 0);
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

ULONGLONG beacon_swba_unread_tsf(wyn_hal *) { return WH_TSF64_READ_FAILED; }

// A TSF the chip did not answer for names no slot: that alert loads no
// beacon, where the failure value taken for a time would load one into
// another vap's slot; the next alert goes on as before.
TEST_F(BeaconSwbaTest, StaggeredAlertWithAnUnreadTsfLoadsNoBeacon)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    for (ULONG id = 0; id < 4; ++id)
        ap_up(id);
    ASSERT_EQ(sc->sc_bslot_span, 4);
    chip_sends();
    const auto real_tsf64 = sc->sc_hal->ops.wh_get_tsf64;
    sc->sc_hal->ops.wh_get_tsf64 = beacon_swba_unread_tsf;
    ULONG before = sc->sc_beacons_sent;
    wyn_beacon_tasklet(sc);
    sc->sc_hal->ops.wh_get_tsf64 = real_tsf64;
    EXPECT_EQ(sc->sc_beacons_sent, before);
    EXPECT_FALSE(queue_loaded());
    sim_chip_set_reg(chip, 0x8050, 0);
    sim_chip_set_reg(chip, 0x804c, 10u << 10);
    before = sc->sc_beacons_sent;
    wyn_beacon_tasklet(sc);
    ASSERT_EQ(sc->sc_beacons_sent, before + 1);
    EXPECT_EQ(queue_head(), wyn_dev_vap_of(sc, sc->sc_bslot[1])->av_bcbuf->bf_daddr);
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
    h->ops.wh_detect_bb_hang = [](wyn_hal *) -> BOOLEAN {
        ++hang_checks;
        return FALSE;
    };
    h->ops.wh_detect_mac_hang = [](wyn_hal *) -> BOOLEAN {
        ++hang_checks;
        return FALSE;
    };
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
        ULONG pending_at = 0, reset_at = 0, official_at = 0;
        for (ULONG miss = 1; miss <= 20 && !reset_at; ++miss) {
            plat_clock_advance_us(1000);
            bool flagged = false;
            if (swba_and_decide(&flagged))
                reset_at = miss;
            if (flagged && !pending_at)
                pending_at = miss;
            if (!official_at && dbg_count("beacon is officially stuck"))
                official_at = miss;
        }
        EXPECT_EQ(pending_at, c.pending_at) << c.what;
        EXPECT_EQ(reset_at, c.reset_at) << c.what;
        EXPECT_EQ(sc->sc_reset_asks, resets + (c.reset_at ? 1 : 0)) << c.what;
        if (c.noreset) {
            EXPECT_EQ(dbg_count("beacon is officially stuck"), 1) << c.what;
            EXPECT_EQ(official_at, 9u) << c.what << ": the ninth miss is the tasklet's limit";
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

namespace beacon_swba_test {

BOOLEAN g_bb_hang, g_mac_hang;
int g_bb_calls, g_mac_calls;
LONG g_rssi_seen;
int g_rssi_calls;
ULONG g_threshold_seen;
int g_threshold_calls, g_tim_hook_calls, g_bmiss_calls;

} // namespace beacon_swba_test

namespace {

using namespace beacon_swba_test;

TEST_F(BeaconSwbaTest, AFlaggedStuckBeaconIsConfirmedByTheHangChecks)
{
    struct {
        const char *what;
        ULONG cfg;
        UCHAR chan_flag;
        ULONG busy_count;
        BOOLEAN bb, mac;
        int result;
        ULONG bit;
    } cases[] = {
        {"busy medium and a PCU hang", WYN_BSTUCK_BUSY, 0, 3, TRUE, FALSE, 1, WYN_BSTUCK_BY_MEDIUM},
        {"busy medium, no PCU hang", WYN_BSTUCK_BUSY, 0, 3, FALSE, FALSE, 0, 0},
        {"two busy misses are not enough", WYN_BSTUCK_BUSY, 0, 2, TRUE, FALSE, 0, 0},
        {"channel flag alone is not a busy medium", WYN_BSTUCK_CHAN, 2, 0, TRUE, FALSE, 0, 0},
        {"capability 53 missing and a PCU hang", WYN_BSTUCK_CAP53, 0, 0, TRUE, FALSE, 1, WYN_BSTUCK_BY_MEDIUM},
        {"unconditional and a DMA hang", WYN_BSTUCK_ALWAYS, 0, 0, FALSE, TRUE, 1, WYN_BSTUCK_BY_CHIP},
        {"unconditional, no DMA hang", WYN_BSTUCK_ALWAYS, 0, 0, FALSE, FALSE, 0, 0},
        {"no policy bit", 0, 2, 5, TRUE, TRUE, 0, 0},
    };
    wyn_hal *h = sc->sc_hal;
    auto real_bb = h->ops.wh_detect_bb_hang;
    auto real_mac = h->ops.wh_detect_mac_hang;
    h->ops.wh_detect_bb_hang = [](wyn_hal *) { return g_bb_hang; };
    h->ops.wh_detect_mac_hang = [](wyn_hal *) { return g_mac_hang; };
    for (auto &c : cases) {
        sc->sc_bstuck_cfg = c.cfg;
        sc->sc_curchan.priv_flags = c.chan_flag;
        sc->sc_bbusy_count = c.busy_count;
        g_bb_hang = c.bb;
        g_mac_hang = c.mac;
        sc->sc_bstuck_pending = 1;
        const ULONG attributed = sc->sc_bstuck_attributed;
        EXPECT_EQ(wyn_bstuck_confirm(sc), c.result) << c.what;
        EXPECT_EQ(sc->sc_bstuck_pending, 0) << c.what;
        EXPECT_EQ(sc->sc_bstuck_cfg & (WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_BY_CHIP), c.bit) << c.what;
        EXPECT_EQ(sc->sc_bstuck_attributed, attributed + (c.result ? 1u : 0u)) << c.what;
    }
    h->ops.wh_detect_bb_hang = real_bb;
    h->ops.wh_detect_mac_hang = real_mac;
    sc->sc_bstuck_cfg = 0;
    sc->sc_curchan.priv_flags = 0;
    sc->sc_bbusy_count = 0;
}

// The chip finds each beacon record's descriptor at a bus address that
// maps back to it, not at a host pointer cut to 32 bits.
TEST_F(BeaconSwbaTest, BeaconRecordsCarryTheBusAddressOfTheirDescriptor)
{
    ASSERT_NE(sc->sc_bbuf, nullptr);
    for (ULONG i = 0; i < WYN_BEACON_BUFS; ++i) {
        wyn_buf *bf = &sc->sc_bbuf[i];
        ASSERT_NE(bf->bf_daddr, 0u);
        EXPECT_EQ(plat_bus_to_va(bf->bf_daddr, sizeof bf->bf_desc), static_cast<void *>(&bf->bf_desc)) << i;
    }
}

// A beacon frame is mapped with the beacon map, which only gives its
// address: the transmit map of a transmit buffer sends the frame.
namespace beacon_map_test {
int g_tx_maps, g_beacon_maps;
wbuf_ops g_ops;
NTSTATUS (*g_real_beacon_map)(PVOID, wbuf *);
NTSTATUS tx_map(PVOID, wbuf *)
{
    ++g_tx_maps;
    return STATUS_SUCCESS;
}
NTSTATUS beacon_map(PVOID os, wbuf *b)
{
    ++g_beacon_maps;
    return g_real_beacon_map(os, b);
}
wbuf *(*g_alloc)(PVOID, ULONG, PVOID *, wyn_tx_control *);
wbuf *alloc(PVOID upper, ULONG id, PVOID *out, wyn_tx_control *ctl)
{
    wbuf *b = g_alloc(upper, id, out, ctl);
    if (b) {
        g_ops = *b->ops;
        g_real_beacon_map = b->ops->beacon_map;
        g_ops.dma_map = tx_map;
        g_ops.beacon_map = beacon_map;
        b->ops = &g_ops;
    }
    return b;
}
} // namespace beacon_map_test

TEST_F(BeaconSwbaTest, BeaconFramesAreMappedWithTheBeaconMap)
{
    using namespace beacon_map_test;
    g_tx_maps = g_beacon_maps = 0;
    g_alloc = callbacks().beacon_alloc;
    callbacks().beacon_alloc = alloc;
    ap_up(0);
    ASSERT_NE(wyn_beacon_generate(sc, 0), nullptr); // a new frame replaces the first
    callbacks().beacon_alloc = g_alloc;
    EXPECT_EQ(g_beacon_maps, 2);
    EXPECT_EQ(g_tx_maps, 0);
}

TEST_F(BeaconSwbaTest, ABeaconRecordFromAnEmptyFreeListIsRefused)
{
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 6, 6, 0), 0);
    ASSERT_EQ(wyn_dev_vap_of(sc, 0)->av_bcbuf, nullptr);
    wyn_buf *saved = sc->sc_bbuf_free;
    sc->sc_bbuf_free = nullptr;
    const ULONG failures = sc->sc_bbuf_alloc_failures;
    EXPECT_EQ(wyn_beacon_alloc(sc, 0), static_cast<int>(0xC000009A));
    EXPECT_EQ(sc->sc_bbuf_alloc_failures, failures + 1);
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_bcbuf, nullptr);
    sc->sc_bbuf_free = saved;
    // Without the upper MAC's beacon callback, and without a frame from it.
    callbacks().beacon_alloc = nullptr;
    EXPECT_EQ(wyn_beacon_alloc(sc, 0), static_cast<int>(0xC000000D));
    callbacks().beacon_alloc = &BeaconTest::on_beacon_alloc;
    fail_alloc = true;
    EXPECT_EQ(wyn_beacon_alloc(sc, 0), static_cast<int>(0xC000009A));
    fail_alloc = false;
    // A record handed out again starts clean: no links or segments of its last holder.
    ASSERT_EQ(wyn_beacon_alloc(sc, 0), 0);
    wyn_buf *bf = wyn_dev_vap_of(sc, 0)->av_bcbuf;
    EXPECT_EQ(bf->bf_next, nullptr);
    EXPECT_EQ(bf->bf_lastbf, nullptr);
    EXPECT_EQ(bf->bf_segs_left, 1u);
    EXPECT_EQ(bf->bf_seg_len[0], 0u);
    EXPECT_NE(bf->bf_daddr, 0u);
    EXPECT_EQ(bf->bf_buf_addr, bf->bf_mpdu->dev_addr);
}

TEST_F(BeaconSwbaTest, AFixedBeaconRateGoesIntoTheBeaconDescriptor)
{
    callbacks().beacon_alloc = [](PVOID u, ULONG id, PVOID *out, wyn_tx_control *ctl) {
        wbuf *b = BeaconTest::on_beacon_alloc(u, id, out, ctl);
        ctl->rate_hint = 0x0c; // 6 Mbit/s
        return b;
    };
    ap_up(0);
    callbacks().beacon_alloc = &BeaconTest::on_beacon_alloc;
    wyn_dev_vap *av = wyn_dev_vap_of(sc, 0);
    ASSERT_TRUE(av->av_beacon_rate_set);
    ASSERT_NE(sc->sc_currates, nullptr);
    const ULONG rix = av->av_beacon_rateix;
    EXPECT_EQ(sc->sc_currates->info[rix].dot11_rate & 0x7f, 0x0c);
    wyn_beacon_tasklet(sc);
    const wyn_hal_desc &ds = av->av_bcbuf->bf_desc;
    EXPECT_EQ(ds.hw[5] & 0xff, sc->sc_currates->info[rix].rate_code) << "series 0 at the fixed rate";
    EXPECT_EQ((ds.hw[4] >> 16) & 0xf, 1u) << "one try";
}

TEST_F(BeaconSwbaTest, AnAdHocHostBeaconIsQueuedOnceAndRepeatsByItself)
{
    sc->sc_flags |= WYN_F_IBSS_HOST_BEACON;
    ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 0, 0, 0), 0);
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, bssid_of(0)};
    ASSERT_EQ(ops->vap_up(sc, 0, mac, 0, 0), 0);
    wyn_buf *bf = wyn_dev_vap_of(sc, 0)->av_bcbuf;
    ASSERT_NE(bf, nullptr);
    EXPECT_TRUE(queue_loaded()) << "queued when the timers were set";
    EXPECT_EQ(queue_head(), bf->bf_daddr);
    EXPECT_EQ(link_of(bf), bf->bf_daddr) << "linked to itself";
    EXPECT_TRUE(bf->bf_desc.hw[2] & (1u << 23)) << "descriptor flag 0x20";
    EXPECT_FALSE(sc->sc_imask & WYN_INT_SWBA) << "no alert: the host does not refill it";
    sc->sc_flags &= ~WYN_F_IBSS_HOST_BEACON;
}

// Group frames of a vap wait on its own queue and follow its beacon on the
// CAB queue: the records themselves move, in order, the chip gets the first
// descriptor, and another vap's frames still on the CAB queue are drained
// (completed) first. Without the TIM's group bit they wait.
TEST_F(BeaconSwbaTest, TheVapsGroupFramesFollowItsBeaconOnTheCabQueue)
{
    sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
    tim_mcast = 1;
    ap_up(0);
    ap_up(1);
    wyn_txq *cabq = sc->sc_cabq;
    ASSERT_NE(cabq, nullptr);
    ASSERT_GE(cabq->axq_qnum, 0);
    const ULONG cq = static_cast<ULONG>(cabq->axq_qnum);
    // The device keeps no transmit records on this road: the test's own,
    // which completion hands to the free list.
    ASSERT_TRUE(wyn_buf_list_empty(&sc->sc_txbuf));
    wyn_buf_list_init(&sc->sc_txbuf);
    std::vector<wyn_buf> recs(8);
    size_t used = 0;
    // n group frames queued for vap id, one record each.
    auto queue_group = [&](ULONG id, int n) {
        std::vector<wyn_buf *> out;
        wyn_dev_vap *av = wyn_dev_vap_of(sc, id);
        for (int i = 0; i < n && used < recs.size(); ++i) {
            wyn_buf *bf = &recs[used];
            bf->bf_ds = &bf->bf_desc;
            bf->bf_daddr = 0x10000 + 0x100 * static_cast<ULONG>(used);
            ++used;
            bf->bf_mpdu = wbuf_alloc(ad, osb, WBUF_COPY, 30);
            EXPECT_NE(bf->bf_mpdu, nullptr);
            std::memset(wbuf_header(bf->bf_mpdu), 0, 30);
            bf->bf_lastbf = bf->bf_lastfrm = bf;
            wyn_buf_list l;
            wyn_buf_list_init(&l);
            wyn_buf_list_append(&l, bf);
            wyn_tx_vap_mcast_queue(sc, av, &l);
            out.push_back(bf);
        }
        return out;
    };
    auto on_cab = [&] {
        std::vector<wyn_buf *> v;
        for (wyn_buf *bf = cabq->axq_q.first; bf; bf = bf->bf_next)
            v.push_back(bf);
        return v;
    };
    const std::vector<wyn_buf *> first = queue_group(0, 2);
    ASSERT_NE(wyn_beacon_generate(sc, 0), nullptr);
    EXPECT_EQ(on_cab(), first);
    EXPECT_EQ(cabq->axq_depth, 2u);
    EXPECT_EQ(sim_chip_reg(chip, 0x800 + 4 * cq), first[0]->bf_daddr) << "the chip has the first descriptor";
    EXPECT_TRUE(sim_chip_reg(chip, 0x840) & (1u << cq)) << "the CAB queue started";
    EXPECT_NE(wbuf_header(first[0]->bf_mpdu)[1] & 0x20, 0) << "More Data on all but the last";
    EXPECT_EQ(wbuf_header(first[1]->bf_mpdu)[1] & 0x20, 0);
    wyn_dev_vap *av0 = wyn_dev_vap_of(sc, 0);
    EXPECT_TRUE(wyn_buf_list_empty(&av0->av_mcast_txq.axq_q));
    EXPECT_EQ(av0->av_mcastq.depth, 0u);

    // Vap 1's beacon: vap 0's frames still queued go first, unsent.
    const std::vector<wyn_buf *> second = queue_group(1, 3);
    const int done = completed;
    ASSERT_NE(wyn_beacon_generate(sc, 1), nullptr);
    // Vap 0's two frames, and vap 1's beacon frame the new one replaced.
    EXPECT_EQ(completed - done, 2 + 1) << "only this vap's frames follow its beacon";
    EXPECT_EQ(on_cab(), second);
    EXPECT_EQ(cabq->axq_depth, 3u);
    EXPECT_EQ(sim_chip_reg(chip, 0x800 + 4 * cq), second[0]->bf_daddr);

    // Without the TIM's group bit the frames wait on the vap's queue.
    wyn_tx_draintxq(sc, cabq, 0);
    tim_mcast = 0;
    const std::vector<wyn_buf *> third = queue_group(1, 1);
    ASSERT_NE(wyn_beacon_generate(sc, 1), nullptr);
    EXPECT_TRUE(on_cab().empty());
    wyn_dev_vap *av1 = wyn_dev_vap_of(sc, 1);
    EXPECT_EQ(av1->av_mcast_txq.axq_q.first, third[0]);
    EXPECT_EQ(av1->av_mcastq.depth, 1u);
    wyn_tx_draintxq(sc, &av1->av_mcast_txq, 0);
    av1->av_mcastq.depth = 0;
    EXPECT_EQ(completed - done, 2 + 3 + 1 + 2) << "every frame (and two beacons) completed once";
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), used) << "every record back";
    wyn_buf_list_init(&sc->sc_txbuf);
}

TEST_F(BeaconSwbaTest, TheBssRssiReachesTheHardwareLayerInWholeUnits)
{
    wyn_hal *h = sc->sc_hal;
    auto real = h->ops.wh_rssi_power_adjust;
    h->ops.wh_rssi_power_adjust = reinterpret_cast<wh_slot_fn>(+[](wyn_hal *, LONG rssi) {
        g_rssi_seen = rssi;
        g_rssi_calls++;
    });
    struct {
        ULONG avg;
        LONG whole;
    } cases[] = {{40 * 128, 40}, {40 * 128 + 63, 40}, {40 * 128 + 64, 41}, {295, 295}, {0, 0}};
    for (auto &c : cases) {
        sc->sc_flags |= WYN_F_WAIT_BEACON;
        g_rssi_calls = 0;
        wyn_update_beacon_rssi(sc, c.avg);
        EXPECT_EQ(g_rssi_calls, 1) << c.avg;
        EXPECT_EQ(g_rssi_seen, c.whole) << c.avg;
        EXPECT_EQ(sc->sc_rssi_stats[0], c.avg) << c.avg;
        EXPECT_FALSE(sc->sc_flags & WYN_F_WAIT_BEACON) << c.avg;
    }
    h->ops.wh_rssi_power_adjust = real;
}

// Both chip families leave the beacon-filter and threshold members empty:
// the switches still work on the interrupt mask; a layer that fills them is asked.
TEST_F(BeaconSwbaTest, BeaconFilterAndThresholdMembersAreOptional)
{
    wyn_hal *h = sc->sc_hal;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(h->ops.null221[i], nullptr) << "member " << 221 + i;
    EXPECT_EQ(wyn_hw_beacon_rssi_threshold_enable(sc, 20), 0);
    EXPECT_TRUE(sc->sc_imask & WYN_INT_RSSI_THR);
    EXPECT_EQ(wyn_hw_beacon_rssi_threshold_disable(sc), 0);
    EXPECT_FALSE(sc->sc_imask & WYN_INT_RSSI_THR);
    wyn_hw_bcn_filter_on(sc);
    EXPECT_EQ(sc->sc_imask & WYN_INT_TIM_DTIM, WYN_INT_TIM_DTIM);
    wyn_hw_bcn_filter_off(sc);
    EXPECT_EQ(sc->sc_imask & WYN_INT_TIM_DTIM, 0u);
    wyn_hw_beacon_filter_enable(sc);

    h->ops.null221[224 - 221] = reinterpret_cast<wh_slot_fn>(+[](wyn_hal *, ULONG threshold) {
        g_threshold_seen = threshold;
        g_threshold_calls++;
    });
    h->ops.null221[222 - 221] = reinterpret_cast<wh_slot_fn>(+[](wyn_hal *) { g_tim_hook_calls++; });
    g_threshold_calls = g_tim_hook_calls = 0;
    wyn_hw_beacon_rssi_threshold_enable(sc, 20);
    EXPECT_EQ(g_threshold_seen, 20u);
    wyn_hw_beacon_rssi_threshold_disable(sc);
    EXPECT_EQ(g_threshold_seen, 0u);
    EXPECT_EQ(g_threshold_calls, 2);
    wyn_hw_bcn_filter_on(sc);
    EXPECT_EQ(g_tim_hook_calls, 1);
    wyn_hw_bcn_filter_off(sc);
    h->ops.null221[224 - 221] = nullptr;
    h->ops.null221[222 - 221] = nullptr;
}

TEST_F(BeaconSwbaTest, TheBeaconMissNoticeIsSkippedOnceAfterAWakeOnWlanWakeUp)
{
    callbacks().bmiss = [](PVOID) { g_bmiss_calls++; };
    g_bmiss_calls = 0;
    wyn_upper_intr_notify(sc);
    EXPECT_EQ(g_bmiss_calls, 1);
    sc->sc_flags2 |= WYN_F2_WOW_OFFLOAD | WYN_F2_OPT0;
    sc->sc_bmiss_suppress = 1;
    wyn_upper_intr_notify(sc);
    EXPECT_EQ(g_bmiss_calls, 1) << "the wake-up's own miss";
    EXPECT_EQ(sc->sc_bmiss_suppress, 0);
    wyn_upper_intr_notify(sc);
    EXPECT_EQ(g_bmiss_calls, 2);
    sc->sc_flags2 &= ~(WYN_F2_WOW_OFFLOAD | WYN_F2_OPT0);
    callbacks().bmiss = nullptr;
}

} // namespace

namespace beacon_swba_test {
std::vector<ULONG> g_thresholds_set;
} // namespace beacon_swba_test

namespace {

TEST_F(BeaconSwbaTest, ABusyMediumRaisesTheChipsBusyParametersUntilTheBeaconGoesOut)
{
    ap_up(0);
    sim_target_beacon_set_stuck(bcn, true);
    wyn_hal *h = sc->sc_hal;
    auto real = h->ops.wh_set_rx_thresholds;
    h->ops.wh_set_rx_thresholds = [](wyn_hal *, ULONG level) { g_thresholds_set.push_back(level); };
    g_thresholds_set.clear();
    sc->sc_cfg34 = 1;
    wyn_beacon_tasklet(sc); // loaded
    g_thresholds_set.clear();
    sim_chip_set_cycle_load(chip, 0, 40, 100, 0); // busy, nothing sent
    plat_clock_advance_us(1000);
    wyn_beacon_busy_times(sc);
    for (int i = 0; i < 2; ++i) {
        plat_clock_advance_us(1000);
        wyn_beacon_tasklet(sc);
    }
    EXPECT_EQ(sc->sc_bbusy_count, 2u);
    EXPECT_EQ(g_thresholds_set, (std::vector<ULONG>{1, 1}));
    // The beacon went out: the parameters come back, the counts clear.
    chip_sends();
    wyn_beacon_tasklet(sc);
    EXPECT_EQ(g_thresholds_set.back(), 0u);
    EXPECT_EQ(sc->sc_bbusy_count, 0u);
    EXPECT_EQ(sc->sc_bmisscount, 0u);
    sc->sc_cfg34 = 0;
    h->ops.wh_set_rx_thresholds = real;
}

} // namespace

namespace beacon_swba_test {
bool g_cap47;
decltype(wyn_hal_ops::wh_vanta_get_capability) g_real_cap;
} // namespace beacon_swba_test

namespace {

TEST_F(BeaconSwbaTest, TheHardwareBeaconFilterOnlyForALoneStation)
{
    wyn_hal *h = sc->sc_hal;
    const ULONG keep_opmode = sc->sc_opmode;
    g_real_cap = h->ops.wh_vanta_get_capability;
    h->ops.wh_vanta_get_capability = [](wyn_hal *hal, ULONG cap, ULONG sub, ULONG *out) {
        if (cap == 47)
            return g_cap47 ? 0 : static_cast<int>(WH_STATUS_NOT_SUPPORTED);
        return g_real_cap(hal, cap, sub, out);
    };
    struct {
        const char *what;
        void (*change)(wyn_softc *);
        bool cap47;
        int capable;
    } cases[] = {
        {"a lone station", [](wyn_softc *) {}, true, 1},
        {"no hardware filter", [](wyn_softc *) {}, false, 0},
        {"configured off", [](wyn_softc *s) { s->sc_bcnfilter_cfg = 1; }, true, 0},
        {"beacon-miss flag set", [](wyn_softc *s) { wyn_set_bmiss_flag(s); }, true, 0},
        {"device flag", [](wyn_softc *s) { s->sc_flags3 |= 1u << 15; }, true, 0},
        {"scanning", [](wyn_softc *s) { s->sc_flags |= WYN_F_SCANNING; }, true, 0},
        {"an access point device", [](wyn_softc *s) { s->sc_opmode = 6; }, true, 0},
        {"two stations", [](wyn_softc *s) { s->sc_nstavaps = 2; }, true, 0},
        {"an access-point vap up", [](wyn_softc *s) { s->sc_napvaps = 1; }, true, 0},
    };
    for (auto &c : cases) {
        sc->sc_opmode = 1;
        sc->sc_nstavaps = 1;
        sc->sc_napvaps = 0;
        sc->sc_bcnfilter_cfg = 0;
        sc->sc_bcnfilter_off = 0;
        sc->sc_flags3 &= ~(1u << 15);
        sc->sc_flags &= ~WYN_F_SCANNING;
        g_cap47 = c.cap47;
        c.change(sc);
        EXPECT_EQ(wyn_bcn_rssi_filter_capable(sc), c.capable) << c.what;
        EXPECT_EQ(wyn_get_bcnfilter_cfg(sc), sc->sc_bcnfilter_cfg) << c.what;
    }
    sc->sc_opmode = keep_opmode;
    sc->sc_nstavaps = 0;
    sc->sc_bcnfilter_cfg = 0;
    sc->sc_bcnfilter_off = 0;
    sc->sc_flags3 &= ~(1u << 15);
    sc->sc_flags &= ~WYN_F_SCANNING;
    h->ops.wh_vanta_get_capability = g_real_cap;
}

} // namespace
