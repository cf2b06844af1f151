// Reset and channel change against the simulated target and chip: the WMI
// handshake of fast and full changes, the same-channel rules, the flush
// modes of reset start, and what a failed chip reset leaves behind.
#include <thread>
#include <gtest/gtest.h>
#include "lmac/dev/wyn_spectral.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/control.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace {

class ChanTest : public LmacChanTest {
protected:
    // A frame with its 40-byte receive header, queued for the receive tasklet.
    void queue_rx(ULONG len)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, WYN_RX_STATUS_LEN + len);
        ASSERT_NE(b, nullptr);
        std::memset(b->data, 0, b->pkt_len);
        b->data[8] = static_cast<UCHAR>(len >> 8);
        b->data[9] = static_cast<UCHAR>(len);
        wyn_htc_rx(sc, b);
    }
};

TEST_F(ChanTest, FullAfterFullSleepOtherwiseFast)
{
    struct {
        bool full_pending;
        std::vector<USHORT> wmi;
        BOOLEAN fast;
    } cases[] = {
        {true, {3, 12, 14, 7, 13, 16, 4}, FALSE},
        {false, {3, 10, 7, 9, 5, 7, 13, 16, 4}, TRUE},
    };
    const wyn_hal_channel *to[] = {&ch6, &ch1};
    int i = 0;
    for (auto &c : cases) {
        clear();
        if (c.full_pending)
            sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
        const wyn_hal_channel *next = to[i++];
        // The PAPRD marks (done, applied) and progress belong to the old
        // channel: a change clears them, also when the new record carries some.
        wyn_hal_channel marked = *next;
        marked.priv_flags |= 0x3;
        sc->sc_curchan.priv_flags |= 0x3;
        sc->sc_paprd_busy = 1;
        EXPECT_EQ(ops->set_channel(sc, &marked, 0, 0), 0);
        EXPECT_EQ(sc->sc_curchan.priv_flags & 0x3, 0) << "full " << c.full_pending;
        EXPECT_EQ(sc->sc_paprd_busy, 0);
        EXPECT_EQ(wmi_ids(), c.wmi) << "full " << c.full_pending;
        EXPECT_EQ(resets, std::vector<BOOLEAN>{c.fast});
        EXPECT_EQ(sc->sc_curchan.freq, next->freq);
        EXPECT_EQ(sc->sc_rx_freq, LONG(next->freq)) << "frames from now on were heard there";
        EXPECT_EQ(sim_chip_channel(chip), next->freq) << "the chip's synthesiser follows";
        EXPECT_FALSE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
        EXPECT_FALSE(tx_pipe_stopped());
        sim_target_chan_state st = sim_target_chan_get(tc);
        EXPECT_TRUE(st.receiving);
        EXPECT_FALSE(st.intr_masked);
        EXPECT_FALSE(st.txq_aborted);
        EXPECT_EQ(st.mode, 8) << "2.4 GHz mode";
    }
    // The abort of a fast change goes low byte first, its release after the reset.
    EXPECT_EQ(payload_of(7, 0), (std::vector<UCHAR>{1, 0}));
    EXPECT_EQ(payload_of(7, 1), (std::vector<UCHAR>{0, 0}));
    // The interrupt mask goes big-endian.
    const ULONG m = sc->sc_imask;
    EXPECT_EQ(payload_of(3), (std::vector<UCHAR>{UCHAR(m >> 24), UCHAR(m >> 16), UCHAR(m >> 8), UCHAR(m)}));
    // A 5 GHz channel sets mode 7; without a WMI 9 answer no WMI 5 follows.
    clear();
    sim_target_chan_set_dma_stop_reply(tc, 0);
    EXPECT_EQ(ops->set_channel(sc, &ch36, 0, 0), 0);
    EXPECT_EQ(wmi_ids(), (std::vector<USHORT>{3, 10, 7, 9, 7, 13, 16, 4}));
    EXPECT_EQ(sim_target_chan_get(tc).mode, 7);
    EXPECT_EQ(sim_chip_channel(chip), 5180);
}

TEST_F(ChanTest, SameChannelOnlyWithReprogramOrFullResetPending)
{
    struct {
        ULONG flags, flags2;
        bool resets;
    } cases[] = {
        {0, 0, false},
        {WYN_F_CHAN_REPROGRAM, 0, true},
        {0, WYN_SC2_FULL_RESET_PENDING, true},
    };
    for (auto &c : cases) {
        clear();
        sc->sc_flags |= c.flags;
        sc->sc_flags2 |= c.flags2;
        EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
        EXPECT_EQ(!wmi_ids().empty(), c.resets);
        EXPECT_EQ(resets.size(), c.resets ? 1u : 0u);
        EXPECT_FALSE(sc->sc_flags & WYN_F_CHAN_REPROGRAM);
        EXPECT_FALSE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
    }
    // With the radio off nothing happens at all.
    clear();
    sc->sc_flags &= ~WYN_F_SW_RADIO_ON;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0);
    EXPECT_TRUE(wmi_ids().empty());
    EXPECT_EQ(sc->sc_curchan.freq, 2412);
}

TEST_F(ChanTest, SkipSameChannelIsOneShot)
{
    // The transport's setting reads 1 without a registry group.
    ASSERT_EQ(HIFGetSkipSameChanSetting(osb), 1u);
    wyn_set_skip_same_chan(sc);
    sc->sc_flags |= WYN_F_CHAN_REPROGRAM;
    EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
    EXPECT_TRUE(resets.empty()) << "skipped once";
    EXPECT_EQ(sc->sc_skip_same_chan, 0);
    EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
    EXPECT_EQ(resets.size(), 1u) << "the reprogram flag still holds";
    // A different frequency is processed and leaves the byte armed.
    wyn_set_skip_same_chan(sc);
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0);
    EXPECT_EQ(resets.size(), 2u);
    EXPECT_EQ(sc->sc_skip_same_chan, 1);
}

TEST_F(ChanTest, ResetStartDeliversOrDropsQueuedFrames)
{
    struct {
        ULONG flush;
        ULONG delivered, dropped;
        size_t chip_resets;
    } cases[] = {{1, 3, 0, 1}, {0, 0, 3, 0}};
    ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    for (auto &c : cases) {
        clear();
        const ULONG d0 = sc->sc_rx_delivered, x0 = sc->sc_rx_dropped;
        const LONG h0 = sc->sc_rx_handled;
        for (int i = 0; i < 3; ++i)
            queue_rx(30);
        EXPECT_EQ(ops->reset_start(sc, c.flush, 0, 0), 0);
        EXPECT_EQ(sc->sc_rx_delivered - d0, c.delivered) << "flush " << c.flush;
        EXPECT_EQ(sc->sc_rx_dropped - x0, c.dropped) << "flush " << c.flush;
        EXPECT_EQ(sc->sc_rx_handled - h0, 3) << "every frame's handling returned, delivered or dropped";
        EXPECT_EQ(resets.size(), c.chip_resets);
        EXPECT_EQ(sc->sc_resetting, 1);
        EXPECT_FALSE(sim_target_chan_get(tc).receiving);
        EXPECT_EQ(ops->reset_end(sc, 1), 0);
        EXPECT_EQ(sc->sc_resetting, 0);
        EXPECT_EQ(sc->sc_in_reset, 0);
        EXPECT_TRUE(sim_target_chan_get(tc).receiving);
    }
}

// A reset start whose wait for the device lock gave up holds nothing, so its
// reset end must leave the lock with whoever holds it.
TEST_F(ChanTest, ResetEndReleasesOnlyALockItsStartTook)
{
    ASSERT_EQ(OS_SYNC_LOCK(&sc->sc_lock, __func__, __LINE__), OS_LOCK_HELD);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    plat_clock_set_advance_when_idle(false);
    plat_clock_set_auto_advance(false);
    EXPECT_EQ(KeReadStateEvent(&sc->sc_lock.event), 0) << "the test's hold on the lock was given away";
    OS_SYNC_UNLOCK(&sc->sc_lock);
    // With the lock free, the pair takes and gives it back.
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    EXPECT_EQ(KeReadStateEvent(&sc->sc_lock.event), 0);
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    EXPECT_EQ(KeReadStateEvent(&sc->sc_lock.event), 1);
}

// Two overlapping brackets on two threads, the second start giving up its
// wait for the lock: the second end gives nothing away, and the first end
// still gives back what its start took.
TEST_F(ChanTest, OverlappingBracketsEachReleaseOnlyWhatTheirStartTook)
{
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    std::thread second([this] {
        EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
        EXPECT_EQ(ops->reset_end(sc, 0), 0);
    });
    plat_thread_join(second);
    plat_clock_set_advance_when_idle(false);
    plat_clock_set_auto_advance(false);
    EXPECT_EQ(KeReadStateEvent(&sc->sc_lock.event), 0) << "the second end gave the first bracket's lock away";
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    EXPECT_EQ(KeReadStateEvent(&sc->sc_lock.event), 1) << "the lock is left held by nobody";
}

TEST_F(ChanTest, TargetHoldsFramesWhileReceiveIsStopped)
{
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    const UCHAR frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sim_htc_send_frame(target, endpoint(WMI_DATA_BE_SVC), frame, sizeof frame);
    EXPECT_EQ(sim_htc_rx_held(target), 1u);
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    EXPECT_EQ(sim_htc_rx_held(target), 0u) << "sent at start receive";
}

TEST_F(ChanTest, FailedChipResetRestartsTheDataPathAndKeepsTheChannel)
{
    fail_reset = true;
    // In a channel change: the error reaches the caller, the old channel
    // stays, and the queues, interrupts and transmit pipe run again.
    const LONG rxFreq = sc->sc_rx_freq;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sc->sc_curchan.freq, 2412);
    EXPECT_EQ(sc->sc_rx_freq, rxFreq) << "still heard on the old channel";
    EXPECT_EQ(sim_chip_channel(chip), 2412);
    std::vector<USHORT> ids = wmi_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 4) << "interrupts unmasked";
    sim_target_chan_state st = sim_target_chan_get(tc);
    EXPECT_FALSE(st.intr_masked);
    EXPECT_FALSE(st.txq_aborted);
    EXPECT_TRUE(st.receiving);
    EXPECT_FALSE(tx_pipe_stopped());
    EXPECT_EQ(sc->sc_in_reset, 0);
    EXPECT_EQ(sc->sc_resetting, 0);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
    // In a reset bracket: WMI 7 all the same, the pipe resumed, the error returned.
    clear();
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    EXPECT_EQ(ops->reset(sc), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(payload_of(7), (std::vector<UCHAR>{0, 0}));
    EXPECT_FALSE(tx_pipe_stopped());
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    // The next change succeeds.
    fail_reset = false;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0);
    EXPECT_EQ(sc->sc_curchan.freq, 2437);
}

// A failed retune may have left the chip anywhere (here its synthesiser
// already on the new channel): the lower MAC records the channel the radio
// is on, the next set is carried out in full, also back to the channel it
// came from, and only a success ends that.
TEST_F(ChanTest, FailedRetuneMakesTheNextSetResetTheChip)
{
    struct {
        const char *name;
        bool fail_before; // the reset failed before it touched the chip
        USHORT radio_on;  // where the failed retune left the radio
    } cases[] = {{"failed after the synthesiser", false, 2437}, {"failed at once", true, 2412}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sc->sc_curchan.freq, 2412);
        clear();
        fail_reset = c.fail_before;
        fail_after_reset = !c.fail_before;
        EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(sim_chip_channel(chip), c.radio_on);
        EXPECT_EQ(sc->sc_curchan.freq, c.radio_on) << "the channel the radio is on";
        EXPECT_EQ(sc->sc_rx_freq, c.radio_on) << "what is received is stamped with it";
        ASSERT_NE(ops->get_current_channel(sc), nullptr);
        EXPECT_EQ(ops->get_current_channel(sc)->freq, c.radio_on);
        EXPECT_EQ(resets, std::vector<BOOLEAN>{TRUE});
        // The same target again is carried out, and fails again.
        EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(resets.size(), 2u);
        fail_reset = fail_after_reset = false;
        // Back to channel 1: not skipped, also where it is the one held.
        clear();
        EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
        EXPECT_EQ(resets, std::vector<BOOLEAN>{FALSE}) << "a full reset";
        EXPECT_EQ(sim_chip_channel(chip), 2412);
        EXPECT_FALSE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
        // Once it succeeded, the same channel is skipped again.
        clear();
        EXPECT_EQ(ops->set_channel(sc, &ch1, 0, 0), 0);
        EXPECT_TRUE(resets.empty());
    }
    // The target itself, after a failure, is reached in full.
    fail_after_reset = true;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
    fail_after_reset = false;
    clear();
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0);
    EXPECT_EQ(resets, std::vector<BOOLEAN>{FALSE});
    EXPECT_EQ(sc->sc_curchan.freq, 2437);
    EXPECT_EQ(sim_chip_channel(chip), 2437);
}

// A failed retune after which the hardware layer cannot tell where the
// synthesiser is: the device names no channel (the one it came from stays
// recorded for its own resets) until a retune lands.
TEST_F(ChanTest, DeviceNamesNoChannelWhileTheRadioIsWhereNobodyCanTell)
{
    static wyn_hal *hal;
    hal = sc->sc_hal;
    on_reset = [] { hal->curchan_unsure = 1; };
    fail_reset = true;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ops->get_current_channel(sc), nullptr);
    EXPECT_EQ(sc->sc_curchan.freq, 2412);
    on_reset = nullptr;
    fail_reset = false;
    EXPECT_EQ(ops->set_channel(sc, &ch6, 0, 0), 0);
    ASSERT_NE(ops->get_current_channel(sc), nullptr);
    EXPECT_EQ(ops->get_current_channel(sc)->freq, 2437);
    EXPECT_EQ(sim_chip_channel(chip), 2437);
}

// A new receive chain mask is kept with its chain count, and the chip
// takes it at the next chip reset.
TEST_F(ChanTest, ReceiveChainMask)
{
    struct {
        UCHAR mask, chains;
    } rows[] = {{1, 1}, {5, 2}, {7, 3}, {3, 2}};
    for (auto &r : rows) {
        ASSERT_NE(r.mask, sc->sc_rx_chainmask) << "each row changes the mask";
        clear();
        ops->set_rx_chainmask(sc, r.mask);
        EXPECT_EQ(sc->sc_rx_chainmask, r.mask);
        EXPECT_EQ(sc->sc_config.rxchainmask, r.mask);
        EXPECT_EQ(sc->sc_rx_chainnum, r.chains) << "mask " << int(r.mask);
        EXPECT_TRUE(reset_rx_masks.empty()) << "the chip waits for its next reset";
        EXPECT_EQ(ops->reset_start(sc, 1, 0, 0), 0);
        EXPECT_EQ(ops->reset_end(sc, 0), 0);
        EXPECT_EQ(reset_rx_masks, std::vector<UCHAR>{r.mask});
    }
}

// A configured spectral scan is armed again on the chip once the chip has
// been reset for a channel change or a reset bracket, unless the channel's
// private bit 1 or a station vap running the hardware as an access point
// keeps it off; an idle scan state is left alone.
TEST_F(ChanTest, AConfiguredSpectralScanIsArmedAgainAfterEachChipReset)
{
    static int (*real_caps)(wyn_hal *, ULONG, ULONG, ULONG *);
    static int starts;
    wyn_hal *h = sc->sc_hal;
    real_caps = h->ops.wh_vanta_get_capability;
    auto *real_start = h->ops.wh_spectral_start;
    auto *real_active = h->ops.wh_spectral_is_active;
    // A chip that can scan (17) and take FFTs (90), whose scan the resets stop.
    h->ops.wh_vanta_get_capability = +[](wyn_hal *hh, ULONG cap, ULONG sub, ULONG *out) {
        return cap == 17 || cap == 90 ? 0 : real_caps(hh, cap, sub, out);
    };
    h->ops.wh_spectral_start = +[](wyn_hal *) -> ULONG {
        ++starts;
        return 1;
    };
    h->ops.wh_spectral_is_active = +[](wyn_hal *) -> ULONG { return 0; };
    ASSERT_EQ(spectral_attach(sc), 1);

    enum { RESET, CHANNEL };
    struct row {
        const char *what;
        int how;
        bool scan;          // a scan is configured
        ULONG flags;        // sc_flags set for the row
        UCHAR priv;         // the current channel's private flags at the reset's end
        int armed;
    } rows[] = {
        {"reset bracket, scan configured", RESET, true, 0, 0, 1},
        {"channel change, scan configured", CHANNEL, true, 0, 0, 1},
        {"reset bracket, no scan", RESET, false, 0, 0, 0},
        {"channel change, no scan", CHANNEL, false, 0, 0, 0},
        {"reset bracket, station vap as access point", RESET, true, WYN_SC_STA_AP, 0, 0},
        {"channel change, station vap as access point", CHANNEL, true, WYN_SC_STA_AP, 0, 0},
        {"reset bracket, channel's private bit 1", RESET, true, 0, 0x2, 0},
    };
    const wyn_hal_channel *to[] = {&ch6, &ch1};
    int hop = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(spectral_control(sc, r.scan ? SPECTRAL_START_SCAN : SPECTRAL_STOP_SCAN, nullptr, 0, nullptr,
                                   nullptr),
                  0);
        starts = 0;
        sc->sc_flags |= r.flags;
        if (r.how == RESET) {
            EXPECT_EQ(ops->reset_start(sc, 1, 0, 0), 0);
            // The chip reset took the channel's private flags from the
            // hardware layer's record; the bit is the record's from here.
            sc->sc_curchan.priv_flags = r.priv;
            EXPECT_EQ(ops->reset_end(sc, 1), 0);
        } else {
            EXPECT_EQ(ops->set_channel(sc, to[hop++ % 2], 0, 0), 0);
        }
        EXPECT_EQ(starts, r.armed);
        sc->sc_flags &= ~r.flags;
        sc->sc_curchan.priv_flags = 0;
    }
    spectral_control(sc, SPECTRAL_STOP_SCAN, nullptr, 0, nullptr, nullptr);
    spectral_detach(sc);
    h->ops.wh_spectral_start = real_start;
    h->ops.wh_spectral_is_active = real_active;
    h->ops.wh_vanta_get_capability = real_caps;
}

} // namespace
