// Spectral scan on an attached device: the request table, re-arming on a
// channel, FFT reports of a known signal turned into sample messages, the
// length repair, the 20/40 halves, channel loading and the message limit.
#include <cstring>
#include "lmac/dev/wyn_spectral.h"
#include "lmac/wyn_rx.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "sim/sim_spectral.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

std::vector<std::vector<UCHAR>> &msgs()
{
    static std::vector<std::vector<UCHAR>> m;
    return m;
}
void on_msg(PVOID, const UCHAR *msg, ULONG len) { msgs().emplace_back(msg, msg + len); }
SHORT nf_ctl(wyn_hal *) { return -100; }
SHORT nf_ext(wyn_hal *) { return -90; }
wyn_hal_reg_channel g_ext;
wyn_hal_reg_channel *ext_rec(wyn_hal *) { return &g_ext; }

ULONG u32(const std::vector<UCHAR> &m, size_t o)
{
    ULONG v;
    std::memcpy(&v, &m[o], 4);
    return v;
}
USHORT u16(const std::vector<UCHAR> &m, size_t o) { return static_cast<USHORT>(m[o] | m[o + 1] << 8); }

class SpectralTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        msgs().clear();
        callbacks().event_message = on_msg;
        ASSERT_EQ(attach(), 0);
        use_cap_table();
        set_cap(17, 1);
        set_cap(90, 1);
        ASSERT_EQ(spectral_attach(sc), 1);
        sp = sc->sc_spectral;
        sc->sc_hal->ops.wh_get_ctl_nf = reinterpret_cast<wh_slot_fn>(&nf_ctl);
        sc->sc_hal->ops.wh_get_ext_nf = reinterpret_cast<wh_slot_fn>(&nf_ext);
        sc->sc_curchan.freq = 2437;
    }
    int control(ULONG id, const void *in = nullptr, ULONG inLen = 0, void *out = nullptr, ULONG *outLen = nullptr)
    {
        return spectral_control(sc, id, const_cast<void *>(in), inLen, out, outLen);
    }
    // Starts a scan and arms it on the current channel, as a channel change does.
    void start(bool ht40 = false, USHORT ext_mhz = 2417)
    {
        if (ht40) {
            g_ext = wyn_hal_reg_channel{};
            g_ext.chan.freq = ext_mhz;
            sc->sc_hal->ops.wh_get_ext_chan_record = ext_rec;
        } else {
            sc->sc_hal->ops.wh_get_ext_chan_record = [](wyn_hal *) -> wyn_hal_reg_channel * { return nullptr; };
        }
        ASSERT_EQ(control(SPECTRAL_START_SCAN), 0);
        wyn_spectral_chan_changed(sc);
    }
    // One report through the receive-path entry, from a buffer of exactly its size.
    int report(const std::vector<UCHAR> &r, CHAR ctl = 30, CHAR ext = 30, UCHAR code = 5, ULONG tstamp = 1000)
    {
        wyn_rx_desc_status ds{};
        ds.rs_datalen = static_cast<USHORT>(r.size());
        ds.rs_status = WYN_RXERR_PHY;
        ds.rs_phyerr = code;
        ds.rs_rssi_ctl[0] = ctl;
        ds.rs_rssi_ext[0] = ext;
        ds.rs_tstamp = tstamp;
        auto *heap = new UCHAR[r.size()];
        std::memcpy(heap, r.data(), r.size());
        const int taken = wyn_spectral_rx(sc, heap, &ds);
        delete[] heap;
        return taken;
    }
    wyn_spectral *sp = nullptr;
};

TEST_F(SpectralTest, RequestTable)
{
    UCHAR in[16] = {};
    const USHORT fft = 5, period = 20, count = 10;
    std::memcpy(in, &fft, 2);
    std::memcpy(in + 2, &period, 2);
    std::memcpy(in + 4, &count, 2);
    EXPECT_EQ(control(SPECTRAL_SET_PARAMS, in, 15), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(control(SPECTRAL_SET_PARAMS, in, 16), 0);
    UCHAR out[16];
    ULONG len = 11;
    EXPECT_EQ(control(SPECTRAL_GET_PARAMS, nullptr, 0, out, &len), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(len, 11u);
    len = 16;
    EXPECT_EQ(control(SPECTRAL_GET_PARAMS, nullptr, 0, out, &len), 0);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[2], 20);
    EXPECT_EQ(out[4], 10);
    EXPECT_EQ(u32(std::vector<UCHAR>(out, out + 12), 8), 0u);

    struct level_case {
        ULONG n, level;
    };
    for (const level_case c : {level_case{0, 256}, level_case{33, 512}, level_case{23, 256u << 23},
                               level_case{24, 0}, level_case{31, 0}}) {
        EXPECT_EQ(control(SPECTRAL_SET_DEBUG, &c.n, 4), 0);
        EXPECT_EQ(wyn_spectral_debug_level, c.level) << c.n;
    }
    EXPECT_EQ(control(SPECTRAL_SET_DEBUG, &len, 3), static_cast<int>(STATUS_INVALID_PARAMETER));
    for (ULONG id : {19u, 28u, 29u, 0u, 100u})
        EXPECT_EQ(control(id), static_cast<int>(STATUS_INVALID_PARAMETER)) << id;

    start();
    ULONG word = 0;
    len = 4;
    EXPECT_EQ(control(SPECTRAL_IS_ACTIVE, nullptr, 0, &word, &len), 0);
    EXPECT_NE(word, 0u);
    EXPECT_EQ(control(SPECTRAL_STOP_SCAN), 0);
    EXPECT_EQ(control(SPECTRAL_IS_ACTIVE, nullptr, 0, &word, &len), 0);
    EXPECT_EQ(word, 0u);
    spectral_detach(sc);
    EXPECT_EQ(control(SPECTRAL_START_SCAN), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(get_eacs_control_duty_cycle(sc), 0u);
}

// A tone in bin 10 over a floor of 5 comes out as a message whose bins
// peak in bin 10, byte for byte.
TEST_F(SpectralTest, KnownSignalGivesAByteExactMessage)
{
    start();
    const auto r = sim_fft_report(sim_fft_signal{10, 100, 5}, false);
    ASSERT_EQ(r.size(), 63u);
    EXPECT_EQ(report(r, 30, 30, 5, 0x12345678), 1);
    ASSERT_EQ(msgs().size(), 1u);
    std::vector<UCHAR> want(236, 0);
    auto p16 = [&](size_t o, ULONG v) { std::memcpy(&want[o], &v, 2); };
    auto p32 = [&](size_t o, ULONG v) { std::memcpy(&want[o], &v, 4); };
    p16(0, 2437);
    p16(2, 100);           // one sample, above the threshold
    p16(5, 63);
    p16(7, 30);
    want[9] = 30;
    want[10] = 0;
    want[11] = 40;         // 30 + noise floor -100 + 110
    want[12] = 1;
    p16(13, 0x10);
    p32(15, 0x12345678);
    p32(24, 0);
    p16(30, 10);           // the band's max index
    want[33] = 1;          // one strong bin: narrow band
    const ULONG geo[5] = {0, 28, 0, 0, 2437};
    for (int i = 0; i < 5; ++i)
        p32(34 + 4 * i, geo[i]);
    p16(54, 56);
    for (int i = 0; i < 56; ++i)
        want[56 + i] = r[i];
    want[56 + 28] = static_cast<UCHAR>((r[27] + r[29]) / 2);
    EXPECT_EQ(msgs()[0], want);
    int peak = 0;
    for (int i = 1; i < 56; ++i)
        if (msgs()[0][56 + i] > msgs()[0][56 + peak])
            peak = i;
    EXPECT_EQ(peak, 10);
    EXPECT_EQ(sp->stats.samples_sent, 1u);
    // The next message carries this one's time stamp as the previous.
    EXPECT_EQ(report(r, 30, 30, 24, 0x2000), 1);
    ASSERT_EQ(msgs().size(), 2u);
    EXPECT_EQ(u32(msgs()[1], 24), 0x12345678u);
}

TEST_F(SpectralTest, LengthRepair)
{
    start();
    std::vector<UCHAR> base(66);
    for (size_t i = 0; i < base.size(); ++i)
        base[i] = static_cast<UCHAR>(100 + i);
    auto without_30_32 = [](const std::vector<UCHAR> &v) {
        std::vector<UCHAR> o;
        for (size_t i = 0; i < v.size(); ++i)
            if (i != 30 && i != 32)
                o.push_back(v[i]);
        return o;
    };
    struct len_case {
        size_t n;
        bool sent;
        std::vector<UCHAR> bins; // before the DC fix
    };
    std::vector<UCHAR> head = {base[0]};
    auto cat = [](std::vector<UCHAR> a, const std::vector<UCHAR> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const len_case cases[] = {
        {61, false, {}},
        {62, true, cat(head, base)},
        {63, true, base},
        {64, true, cat(head, without_30_32(base))},
        {65, true, without_30_32(base)},
        {66, false, {}},
    };
    for (const auto &c : cases) {
        msgs().clear();
        const ULONG short_before = sp->stats.too_short;
        std::vector<UCHAR> r(base.begin(), base.begin() + static_cast<long>(c.n));
        r[c.n - 1] = 0x10;
        report(r);
        ASSERT_EQ(msgs().size(), c.sent ? 1u : 0u) << c.n;
        EXPECT_EQ(sp->stats.too_short - short_before, c.n == 61 ? 1u : 0u) << c.n;
        if (!c.sent)
            continue;
        std::vector<UCHAR> want(c.bins.begin(), c.bins.begin() + 56);
        want[28] = static_cast<UCHAR>((want[27] + want[29]) / 2);
        EXPECT_EQ(std::vector<UCHAR>(msgs()[0].begin() + 56, msgs()[0].begin() + 112), want) << c.n;
        EXPECT_EQ(u16(msgs()[0], 5), c.n);
    }
}

TEST_F(SpectralTest, MaxIndexSignAndDroppedReports)
{
    start();
    struct index_case {
        UCHAR b2;
        SHORT want;
    };
    for (const index_case c : {index_case{0x80, 29}, index_case{63 << 2, 28}, index_case{5 << 2, 34},
                               index_case{0, 29}}) {
        msgs().clear();
        auto r = sim_fft_report(sim_fft_signal{3, 50, 1}, false);
        r[58] = c.b2;
        report(r);
        ASSERT_EQ(msgs().size(), 1u);
        EXPECT_EQ(static_cast<SHORT>(u16(msgs()[0], 30)), c.want) << int(c.b2);
    }
    // The generator's field for each bin comes back as that bin.
    for (int bin : {0, 10, 28, 29, 45, 55}) {
        msgs().clear();
        report(sim_fft_report(sim_fft_signal{bin, 120, 2}, false));
        ASSERT_EQ(msgs().size(), 1u);
        EXPECT_EQ(u16(msgs()[0], 30), bin);
    }
    msgs().clear();
    const auto r = sim_fft_report(sim_fft_signal{3, 50, 1}, false);
    // A sample RSSI below 5 is dropped without counting more than the total.
    const ULONG total = sp->stats.phyerr_total;
    report(r, 4);
    EXPECT_EQ(sp->stats.phyerr_total, total + 1);
    // A code-38 report without the FFT bit is counted as such.
    auto nonfft = sim_fft_report(sim_fft_signal{3, 50, 1}, false, false);
    wyn_rx_desc_status ds{};
    ds.rs_datalen = 63;
    ds.rs_phyerr = 38;
    ds.rs_rssi_ctl[0] = 30;
    EXPECT_EQ(wyn_is_spectral_phyerr(sc, nonfft.data(), &ds), 0);
    wyn_process_spectraldata(sc, nonfft.data(), &ds, 0);
    EXPECT_EQ(sp->stats.non_fft, 1u);
    // Other PHY errors and reports with no scan running are not taken.
    EXPECT_EQ(report(r, 30, 30, 7), 0);
    control(SPECTRAL_STOP_SCAN);
    EXPECT_EQ(report(r), 0);
    EXPECT_TRUE(msgs().empty());
}

TEST_F(SpectralTest, HalvesOfA2040Channel)
{
    // Extension below the control channel: the lower half is the extension's.
    start(true, 2417);
    EXPECT_EQ(sp->lower_is_ext, 1u);
    EXPECT_EQ(sp->upper_is_ctl, 1u);
    EXPECT_EQ(sp->lower_is_ctl + sp->upper_is_ext, 0u);
    EXPECT_EQ(sp->bin_count, 128u);
    EXPECT_EQ(sp->geometry[3], 2437u);
    EXPECT_EQ(sp->geometry[4], 2417u);
    // Equal magnitudes: the upper half loses.
    auto r = sim_fft_report(sim_fft_signal{7, 80, 2, 20, 80}, true);
    ASSERT_EQ(r.size(), 138u);
    std::memcpy(&r[131], &r[128], 2);
    r[133] = static_cast<UCHAR>((r[130] & 3) | 20 << 2);
    report(r, 40, 40);
    ASSERT_EQ(msgs().size(), 1u);
    const auto &m = msgs()[0];
    EXPECT_EQ(static_cast<CHAR>(m[10]), 4);
    EXPECT_EQ(m[32], 0);
    EXPECT_EQ(u16(m, 19), 20 + 64);
    EXPECT_EQ(u16(m, 28), 20);
    EXPECT_EQ(u16(m, 30), 7);
    EXPECT_EQ(u16(m, 54), 128);
    // A stronger lower half wins: the peak is its index.
    msgs().clear();
    report(sim_fft_report(sim_fft_signal{9, 120, 2, 20, 40}, true), 40, 40);
    ASSERT_EQ(msgs().size(), 1u);
    EXPECT_EQ(u16(msgs()[0], 19), 9);
    EXPECT_EQ(static_cast<CHAR>(msgs()[0][11]), static_cast<CHAR>(40 - 90 + 110));
    // Extension above: the lower half is the control channel's.
    control(SPECTRAL_STOP_SCAN);
    start(true, 2457);
    EXPECT_EQ(sp->lower_is_ctl, 1u);
    EXPECT_EQ(sp->upper_is_ext, 1u);
}

TEST_F(SpectralTest, ChannelLoadingDutyCycles)
{
    start(true, 2457);
    const auto r = sim_fft_report(sim_fft_signal{7, 80, 2, 20, 60}, true);
    // Control noise floor -100, extension -90: control above 32 from 23 on,
    // extension from 13 on.
    struct step {
        CHAR ctl, ext;
    };
    const step steps[] = {{30, 10}, {10, 20}, {30, 20}, {30, 5}, {10, 5}};
    for (const step s : steps)
        report(r, s.ctl, s.ext);
    EXPECT_EQ(sp->samples_this_scan, 5u);
    EXPECT_EQ(get_eacs_control_duty_cycle(sc), 60u);
    EXPECT_EQ(get_eacs_extension_duty_cycle(sc), 40u);
    EXPECT_EQ(ops->get_eacs_ctl_duty_op(sc), 60u);
    EXPECT_EQ(u16(msgs().back(), 2), 60);
    // Re-armed on the same channel: the samples stay, the averages restart.
    wyn_spectral_chan_changed(sc);
    EXPECT_EQ(sp->samples_this_scan, 5u);
    EXPECT_EQ(sp->ctl_avg, 30);
    EXPECT_EQ(sp->ctl_thresh, 30);
    // On another channel they start over.
    sc->sc_curchan.freq = 2462;
    wyn_spectral_chan_changed(sc);
    EXPECT_EQ(sp->samples_this_scan, 0u);
}

// A scan started where the device already is, with no channel change after
// it, lays its reports out by that channel: none counts as short.
TEST_F(SpectralTest, ScanStartedOnTheCurrentChannelTakesItsGeometry)
{
    struct geo_case {
        bool ht40;
        ULONG bins, len;
        ULONG geometry[5];
    };
    const geo_case cases[] = {{false, 56, 63, {0, 28, 0, 0, 2437}}, {true, 128, 138, {1, 64, 0, 2457, 2437}}};
    for (const geo_case &c : cases) {
        SCOPED_TRACE(c.ht40 ? "20/40" : "20 MHz");
        msgs().clear();
        g_ext = wyn_hal_reg_channel{};
        g_ext.chan.freq = 2457;
        sc->sc_hal->ops.wh_get_ext_chan_record =
            c.ht40 ? ext_rec : [](wyn_hal *) -> wyn_hal_reg_channel * { return nullptr; };
        ASSERT_EQ(control(SPECTRAL_START_SCAN), 0);
        const auto r = sim_fft_report(sim_fft_signal{9, 100, 5}, c.ht40);
        ASSERT_EQ(r.size(), c.len);
        EXPECT_EQ(report(r), 1);
        EXPECT_EQ(sp->stats.too_short, 0u);
        ASSERT_EQ(msgs().size(), 1u);
        EXPECT_EQ(u16(msgs()[0], 54), c.bins);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(u32(msgs()[0], 34 + 4 * i), c.geometry[i]) << i;
        EXPECT_EQ(sp->ctl_chan, 2437u);
        EXPECT_EQ(sp->samples_this_scan, 1u);
        ASSERT_EQ(control(SPECTRAL_STOP_SCAN), 0);
    }
}

// The registry's scan count, periods and message limit are what a scan
// re-armed after a channel change programs and sends by.
TEST_F(SpectralTest, RegistryValuesReachTheReArmedScan)
{
    spectral_detach(sc);
    regimg[61] = 40; // spectralSSCount
    regimg[62] = 25; // spectralSSPeriod
    regimg[63] = 9;  // spectralFFTPeriod
    regimg[117] = 1; // spectralDropPacket
    wyn_reg_parm_decode(regimg, &sc->sc_reg_parm);
    ASSERT_EQ(spectral_attach(sc), 1);
    sp = sc->sc_spectral;
    sc->sc_hal->ops.wh_get_ext_chan_record = [](wyn_hal *) -> wyn_hal_reg_channel * { return nullptr; };
    // A channel scan's spectral scan, stopped in the chip by slot 236: the
    // next channel change arms it afresh.
    ASSERT_EQ(control(SPECTRAL_START_CHAN_SCAN), 0);
    ops->stop_spectral_scan_op(sc);
    sc->sc_curchan.freq = 2462;
    wyn_spectral_chan_changed(sc);
    UCHAR out[12];
    ULONG len = sizeof out;
    ASSERT_EQ(control(SPECTRAL_GET_PARAMS, nullptr, 0, out, &len), 0);
    EXPECT_EQ(u16(std::vector<UCHAR>(out, out + 12), 0), 9);
    EXPECT_EQ(u16(std::vector<UCHAR>(out, out + 12), 2), 25);
    EXPECT_EQ(u16(std::vector<UCHAR>(out, out + 12), 4), 40);
    const auto r = sim_fft_report(sim_fft_signal{12, 90, 3}, false);
    report(r);
    plat_clock_advance_ms(200);
    report(r);
    EXPECT_EQ(msgs().size(), 1u) << "the message limit holds the second sample back";
}

// The configuration's DC-bin mask word (bits 1-2: a width w) clears the
// low w bits of the DC bin once it is the mean of its two neighbours.
TEST_F(SpectralTest, TheConfiguredDcMaskClearsTheDcBinsLowBits)
{
    struct row {
        USHORT word;
        UCHAR dc;
    } rows[] = {{0, 0x5F}, {1 << 1, 0x5E}, {2 << 1, 0x5C}, {3 << 1, 0x58}, {0xFFF9, 0x5F}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.word);
        spectral_detach(sc);
        regimg[170] = static_cast<UCHAR>(r.word);
        regimg[171] = static_cast<UCHAR>(r.word >> 8);
        wyn_reg_parm_decode(regimg, &sc->sc_reg_parm);
        ASSERT_EQ(spectral_attach(sc), 1);
        sp = sc->sc_spectral;
        start();
        msgs().clear();
        std::vector<UCHAR> rep(63, 0x40);
        rep[27] = 0x5E;
        rep[29] = 0x60;
        rep[62] = 0x10;
        report(rep);
        ASSERT_EQ(msgs().size(), 1u);
        EXPECT_EQ(msgs()[0][56 + 28], r.dc);
        control(SPECTRAL_STOP_SCAN);
    }
}

TEST_F(SpectralTest, MessageLimitLetsOneThroughPer300ms)
{
    start();
    sp->cfg.msg_limit = 1;
    const auto r = sim_fft_report(sim_fft_signal{12, 90, 3}, false);
    report(r);
    plat_clock_advance_ms(200);
    report(r);
    EXPECT_EQ(msgs().size(), 1u);
    plat_clock_advance_ms(150);
    report(r);
    EXPECT_EQ(msgs().size(), 2u);
}

// The simulated chip's PHY-error frames through the receive road: taken
// as reports (not handed up), one message each.
TEST_F(SpectralTest, PhyErrorFramesOfTheSimulatedChipBecomeMessages)
{
    ASSERT_EQ(ops->rx_init(sc, 16), 0);
    ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    static int handed_up;
    handed_up = 0;
    wyn_dev_callbacks cb = callbacks();
    cb.rx_indicate = [](PVOID, wbuf *f, const wyn_rx_status *, ULONG) {
        handed_up++;
        wbuf_free(f);
        return 0;
    };
    sc->sc_ieee_ops = &cb;
    start();
    auto rx = [&](const std::vector<UCHAR> &payload) {
        wbuf *f = wbuf_alloc(ad, osb, WBUF_COPY, static_cast<ULONG>(payload.size()));
        ASSERT_NE(f, nullptr);
        std::memcpy(f->data, payload.data(), payload.size());
        wyn_htc_rx(sc, f);
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    };
    for (int bin : {4, 20, 50})
        rx(sim_fft_rx_frame(sim_fft_report(sim_fft_signal{bin, 110, 4}, false), 24, 30, -128, 0x1000 + bin));
    ASSERT_EQ(msgs().size(), 3u);
    EXPECT_EQ(u16(msgs()[0], 30), 4);
    EXPECT_EQ(u16(msgs()[1], 30), 20);
    EXPECT_EQ(u16(msgs()[2], 30), 50);
    EXPECT_EQ(u32(msgs()[2], 15), 0x1000u + 50);
    // Not a spectral code: an ordinary PHY error, dropped by the receive path.
    rx(sim_fft_rx_frame(sim_fft_report(sim_fft_signal{4, 110, 4}, false), 3, 30, -128, 1));
    EXPECT_EQ(msgs().size(), 3u);
    EXPECT_EQ(handed_up, 0);
    sc->sc_ieee_ops = &callbacks();
    wyn_dev_detach(sc);
    sc = nullptr;
    MpFreeWbufPool9(ad);
}

} // namespace
