// The receive header and the receive tasklet: which frames reach the upper
// MAC, with what status, and that every other frame is freed exactly once.
#include <gtest/gtest.h>
#include "tests/lmac/htc_host_fixture.h"

namespace {

// Builds received payloads byte by byte and drives them through the two halves of the receive
// path: wyn_htc_rx parks a frame in a record, and wyn_htc_rx_tasklet later hands it up without its
// header. rx_hdr holds the header fields, with defaults for a good frame, and received() lays them
// out. The fixture's callbacks record what arrives, and the tests compare that with the softc's
// counters. Frames are parked without a tasklet run where a test needs them to wait.
struct rx_hdr {
    ULONGLONG tsf = 0x0102030405060708ull;
    UCHAR status = 0;
    UCHAR phyerr = 0;
    CHAR rssi = 30;
    // Signal per chain, control channel here and extension channel below; -128 means the chain has
    // no value.
    CHAR ctl[3] = {20, 21, -128};
    CHAR ext[3] = {10, -128, -128};
    UCHAR keyix = 0xFF;
    UCHAR rate = 0x0C;
    UCHAR moreaggr = 0;
    UCHAR flags = 0;
};

// A received HTC payload: header then an 802.11 frame of n bytes whose
// first byte is fc0; lenDelta is added to the header's length field.
std::vector<UCHAR> received(const rx_hdr &h, ULONG n, UCHAR fc0 = 0x08, int lenDelta = 0)
{
    // The zero fill covers the header bytes not set below, such as 21 to 23 and 27 to 39.
    std::vector<UCHAR> v(40 + n, 0);
    // Most significant byte first: the default tsf puts 0x01 in v[0] (shift 56) and 0x08 in v[7]
    // (shift 0).
    for (int i = 0; i < 8; ++i)
        v[i] = static_cast<UCHAR>(h.tsf >> (56 - 8 * i));
    // Signed arithmetic lets lenDelta shorten the length: n = 24 with -1 gives 23, written high
    // byte first as 0 and 23, while the payload still holds 24 frame bytes.
    ULONG len = static_cast<ULONG>(static_cast<int>(n) + lenDelta);
    v[8] = static_cast<UCHAR>(len >> 8);
    v[9] = static_cast<UCHAR>(len);
    v[10] = h.status;
    v[11] = h.phyerr;
    v[12] = static_cast<UCHAR>(h.rssi);
    for (int i = 0; i < 3; ++i) {
        v[13 + i] = static_cast<UCHAR>(h.ctl[i]);
        v[16 + i] = static_cast<UCHAR>(h.ext[i]);
    }
    v[19] = h.keyix;
    v[20] = h.rate;
    v[24] = h.moreaggr;
    v[26] = h.flags;
    // With n = 0 the vector ends with the header, so v[40] does not exist.
    if (n)
        v[40] = fc0;
    for (ULONG i = 1; i < n; ++i)
        v[40 + i] = static_cast<UCHAR>(i);
    return v;
}

class LmacHtcRxTest : public HtcHostTest {
public:
    // Hands one payload to the receive entry only.
    void park(const std::vector<UCHAR> &bytes) { wyn_htc_rx(sc, frame(bytes)); }

protected:
    void SetUp() override
    {
        HtcHostTest::SetUp();
        // Base rates in kb/s by rate code. The short guard interval scales a rate by 10/9 and 40
        // MHz by 108/52, so 65000 becomes 72222 at 20 MHz and 150000 at 40 MHz, as HeaderTable
        // expects.
        sc->sc_hwmap[0x0C] = wyn_hwmap_entry{6000, 12, 0, 0};
        sc->sc_hwmap[0x87] = wyn_hwmap_entry{65000, 0x87, 0, 0};
        // With two chains the third control and extension values, -128 by default, have no say in
        // the per-chain flags.
        sc->sc_rx_chainnum = 2;
        sc->sc_opmode = 1;
    }
    // Hands one payload to the receive entry and runs the tasklet.
    void rx(const std::vector<UCHAR> &bytes, int mode = WYN_RX_TASKLET_DELIVER)
    {
        wbuf *b = frame(bytes);
        ASSERT_NE(b, nullptr);
        wyn_htc_rx(sc, b);
        wyn_htc_rx_tasklet(sc, mode);
    }
};

TEST_F(LmacHtcRxTest, HeaderTable)
{
    struct row {
        const char *what;
        rx_hdr h;
        ULONG n;
        // The type bits (0x0C) of this frame-control byte decide whether the MIC bit counts: 0x08
        // is data and comes up with flag 0x002, 0xD4 is control and comes up without it.
        UCHAR fc0;
        int lenDelta;
        // Mode 1 is what SetUp chooses; 8 is monitor, where a CRC error is delivered with flag
        // 0x001 and a PHY error is delivered while phyfilter is 0.
        ULONG opmode;
        UCHAR phyfilter;
        bool delivered;
        ULONG flags;      // expected status flags when delivered
        ULONG kbps;
    };
    rx_hdr plain;
    rx_hdr decrypt = plain; decrypt.status = 0x08;
    rx_hdr crc = plain; crc.status = 0x01;
    rx_hdr phy = plain; phy.status = 0x02; phy.phyerr = 5;
    rx_hdr mic = plain; mic.status = 0x10;
    rx_hdr pass = plain; pass.status = 0x40;
    rx_hdr drop20 = plain; drop20.status = 0x20;
    // Header flag 0x08 means 40 MHz and 0x04 the short guard interval; they come up as status
    // flags 0x040 and 0x080.
    rx_hdr ht = plain; ht.rate = 0x87; ht.flags = 0x0C;
    rx_hdr ht20 = plain; ht20.rate = 0x87; ht20.flags = 0x04;
    const row rows[] = {
        {"header only", plain, 0, 0x08, 0, 1, 0, false, 0, 0},
        {"length one short", plain, 24, 0x08, -1, 1, 0, false, 0, 0},
        {"length one long", plain, 24, 0x08, 1, 1, 0, false, 0, 0},
        {"plain data", plain, 24, 0x08, 0, 1, 0, true, 0x008, 6000},
        {"decrypt error", decrypt, 24, 0x08, 0, 1, 0, true, 0x008 | 0x004, 6000},
        {"CRC error", crc, 24, 0x08, 0, 1, 0, false, 0, 0},
        {"PHY error", phy, 24, 0x08, 0, 1, 0, false, 0, 0},
        {"PHY error, monitor, filter off", phy, 24, 0x08, 0, 8, 0, true, 0x008, 6000},
        {"PHY error, monitor, filter on", phy, 24, 0x08, 0, 8, 1, false, 0, 0},
        {"CRC error, monitor", crc, 24, 0x08, 0, 8, 0, true, 0x008 | 0x001, 6000},
        {"MIC failure on data", mic, 24, 0x08, 0, 1, 0, true, 0x008 | 0x002, 6000},
        {"MIC bit on a control frame", mic, 24, 0xD4, 0, 1, 0, true, 0x008, 6000},
        {"status 0x40 passed up", pass, 24, 0x08, 0, 1, 0, true, 0x008 | 0x200, 6000},
        {"status 0x20 dropped", drop20, 24, 0x08, 0, 1, 0, false, 0, 0},
        {"HT40 short guard interval", ht, 24, 0x08, 0, 1, 0, true, 0x008 | 0x040 | 0x080, 150000},
        {"HT20 short guard interval", ht20, 24, 0x08, 0, 1, 0, true, 0x008 | 0x080, 72222},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts empty, so the size after rx() is 0 or 1 for this row alone.
        indicated.clear();
        sc->sc_opmode = r.opmode;
        sc->sc_dev_flag = r.phyfilter;
        ULONG dropped = sc->sc_rx_dropped;
        rx(received(r.h, r.n, r.fc0, r.lenDelta));
        ASSERT_EQ(indicated.size(), r.delivered ? 1u : 0u);
        if (!r.delivered)
            continue;
        EXPECT_EQ(sc->sc_rx_dropped, dropped);
        const upcall &u = indicated[0];
        ASSERT_EQ(u.bytes.size(), r.n) << "the 40 bytes are stripped";
        EXPECT_EQ(u.bytes[0], r.fc0);
        EXPECT_EQ(u.rs.rs_flags, r.flags);
        EXPECT_EQ(u.rs.rs_ratekbps, r.kbps);
        EXPECT_EQ(u.rs.rs_tstamp, r.h.tsf);
        EXPECT_EQ(u.rs.rs_rssi, 30);
        EXPECT_EQ(u.rs.rs_abs_rssi, -65) << "30 above the noise floor is -65 dBm";
        EXPECT_EQ(u.rs.rs_ratecode, r.h.rate);
        EXPECT_EQ(u.keyix, 0xFFu);
    }
    // Seven rows are not delivered, but only three count here: the CRC, PHY and status 0x20 frames
    // are freed without raising sc_rx_dropped.
    EXPECT_EQ(sc->sc_rx_dropped, 3u) << "the two length mismatches and the header-only frame";
    // Error counters rise whether or not the frame is delivered: of the two CRC rows, the one in
    // mode 1 is dropped and the one in monitor mode goes up.
    EXPECT_EQ(sc->sc_phy_stats[0].ast_rx_crcerr, 2u);
    EXPECT_EQ(sc->sc_phy_stats[0].ast_rx_phyerr, 3u);
    // Indexed by the header's phyerr byte, which is 5 in the three PHY rows.
    EXPECT_EQ(sc->sc_phy_stats[0].ast_rx_phy[5], 3u);
    EXPECT_EQ(sc->sc_phy_stats[0].ast_rx_decrypterr, 1u);
}

TEST_F(LmacHtcRxTest, PerChainSignalOnlyWhereTheChipGivesIt)
{
    // Without this bit the status does not carry 0x010, as HeaderTable's plain row shows with the
    // same control values.
    sc->sc_flags2 |= WYN_F2_CAP30;
    rx_hdr h;
    h.flags = 0x08; // 40 MHz: extension-channel values count too
    h.ctl[2] = -128;
    rx(received(h, 24));
    // Now a control value is missing and both extension values are present (10 and 11), so 0x020
    // takes the place of 0x010.
    h.ctl[0] = -128;
    h.ext[1] = 11;
    rx(received(h, 24));
    h.moreaggr = 1;
    rx(received(h, 24));
    ASSERT_EQ(indicated.size(), 3u);
    EXPECT_EQ(indicated[0].rs.rs_flags & 0x038, 0x008u | 0x010u) << "two chains, two control values";
    EXPECT_EQ(indicated[0].rs.rs_rssi_ctl[1], 21);
    EXPECT_EQ(indicated[0].rs.rs_rssi_ext[0], 10);
    EXPECT_EQ(indicated[1].rs.rs_flags & 0x038, 0x008u | 0x020u);
    EXPECT_EQ(indicated[1].rs.rs_rssi_ctl[0], 0) << "-128 is no value";
    EXPECT_EQ(indicated[2].rs.rs_flags & 0x038, 0u) << "an aggregate's later frames carry no signal";
}

// A frame carries the channel the radio was on when it arrived, even when
// a channel change comes before the tasklet hands it up.
TEST_F(LmacHtcRxTest, AFrameCarriesTheChannelItArrivedOn)
{
    rx_hdr h;
    InterlockedExchange(&sc->sc_rx_freq, 2412);
    park(received(h, 24));
    InterlockedExchange(&sc->sc_rx_freq, 2437); // what a channel change sets
    park(received(h, 24));
    // Both frames are handed up while sc_rx_freq reads 2437, so 2412 can only come from what was
    // saved when the first one arrived.
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(indicated.size(), 2u);
    EXPECT_EQ(indicated[0].rs.rs_freq, 2412);
    EXPECT_EQ(indicated[1].rs.rs_freq, 2437);
}

TEST_F(LmacHtcRxTest, RecordsAreFilledAndHandedUpInOrderAndRunOut)
{
    rx_hdr h;
    for (int i = 0; i < WYN_RX_ENTRIES + 2; ++i) {
        // The timestamp serves as a serial number, so the order handed up can be checked against
        // the order received.
        h.tsf = static_cast<ULONGLONG>(i);
        wyn_htc_rx(sc, frame(received(h, 24)));
    }
    EXPECT_EQ(sc->sc_rx_count, WYN_RX_ENTRIES);
    EXPECT_EQ(sc->sc_rx_dropped, 2u) << "no free record: freed";
    EXPECT_EQ(sc->sc_rx_tasklet.pending, WYN_RX_ENTRIES) << "the tasklet is owed one run per frame kept";
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(indicated.size(), static_cast<size_t>(WYN_RX_ENTRIES));
    for (int i = 0; i < WYN_RX_ENTRIES; ++i)
        EXPECT_EQ(indicated[static_cast<size_t>(i)].rs.rs_tstamp, static_cast<ULONGLONG>(i));
    // Every record is free again and in the list.
    EXPECT_EQ(sc->sc_rxq_len, sc->sc_rx_nbufs);
    // A freed record takes a new frame. This one is still parked when the test ends, and the
    // fixture's TearDown drains it back to the pool.
    wyn_htc_rx(sc, frame(received(h, 24)));
    EXPECT_EQ(sc->sc_rx_count, 1);
}

// Frames parked while the tasklet hands others up (the bus thread goes on
// receiving) are handed up by the same run, after those, in order; a burst
// that fills every record again is kept whole.
TEST_F(LmacHtcRxTest, FramesParkedDuringARunAreHandedUpByItInOrder)
{
    // The callback is a plain function pointer, so the lambda can capture nothing and its state is
    // static; it is reset below because statics outlive one run of the test.
    static std::vector<ULONGLONG> order;
    static int parked;
    static LmacHtcRxTest *test;
    order.clear();
    parked = 0;
    test = this;
    const wyn_dev_callbacks *saved = sc->sc_ieee_ops;
    wyn_dev_callbacks cb = *saved;
    cb.rx_indicate = [](PVOID, wbuf *f, const wyn_rx_status *rs, ULONG) {
        order.push_back(rs->rs_tstamp);
        wbuf_free(f);
        // Each of the first frames brings one more while it is handed up.
        if (parked < 40) {
            rx_hdr h;
            // Values from 1000 up mark frames parked during the run; stopping at 40 lets the run
            // end, after 20 + 40 = 60 frames.
            h.tsf = 1000 + static_cast<ULONGLONG>(parked++);
            test->park(received(h, 24));
        }
        return 0;
    };
    sc->sc_ieee_ops = &cb;
    rx_hdr h;
    for (int i = 0; i < 20; ++i) {
        h.tsf = static_cast<ULONGLONG>(i);
        wyn_htc_rx(sc, frame(received(h, 24)));
    }
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(order.size(), 60u);
    // Index 19 expects 19, index 20 expects 1000 and index 59 expects 1039.
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], i < 20 ? i : 1000 + (i - 20)) << i;
    EXPECT_EQ(sc->sc_rx_count, 0);
    EXPECT_EQ(sc->sc_rx_dropped, 0u);
    EXPECT_EQ(sc->sc_rx_delivered, 60u);
    EXPECT_EQ(sc->sc_rxq_len, sc->sc_rx_nbufs) << "every record is back on the list";
    // Back to the fixture's callbacks, so that the next burst is recorded in indicated; cb is a
    // local of this test.
    sc->sc_ieee_ops = saved;
    for (int i = 0; i < WYN_RX_ENTRIES; ++i)
        wyn_htc_rx(sc, frame(received(h, 24)));
    EXPECT_EQ(sc->sc_rx_count, WYN_RX_ENTRIES);
    EXPECT_EQ(sc->sc_rx_dropped, 0u);
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_EQ(indicated.size(), static_cast<size_t>(WYN_RX_ENTRIES));
}

TEST_F(LmacHtcRxTest, FlushModesDropOrDeliverDespiteTheFlushFlag)
{
    rx_hdr h;
    for (int i = 0; i < 3; ++i)
        wyn_htc_rx(sc, frame(received(h, 24)));
    // The flag stays set to the end, so all three modes meet the same condition: DELIVER leaves
    // the frames parked, DROP frees them, and FORCE hands frames up anyway.
    sc->sc_rx_flush = 1;
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    EXPECT_TRUE(indicated.empty()) << "mode 0 stops while the flush flag is set";
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
    EXPECT_TRUE(indicated.empty());
    EXPECT_EQ(sc->sc_rx_count, 0);
    EXPECT_EQ(sc->sc_rxq_len, sc->sc_rx_nbufs) << "every record is back on the list";
    for (int i = 0; i < 2; ++i)
        wyn_htc_rx(sc, frame(received(h, 24)));
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_FORCE);
    EXPECT_EQ(indicated.size(), 2u);
}

// Tracking looks nodes up in the node table, whose lock waits: it runs on
// the tasklet's thread at passive level, with the frame's length, never in
// the receive context under the receive-list lock.
TEST_F(LmacHtcRxTest, KeyIndexAndPowerSaveTrackingSeeTheFrame)
{
    static std::vector<ULONG> tracked;
    tracked.clear();
    // A copy of the fixture's callbacks with tracking added, so the frame still reaches indicated.
    wyn_dev_callbacks cb = *sc->sc_ieee_ops;
    cb.rx_ps_track = [](PVOID, const UCHAR *hdr, ULONG len, ULONG keyix, int lookup) {
        // Packs three arguments into one value, which works while len is below 256: key 5, length
        // 24 and first byte 0x88 give 0x051888.
        tracked.push_back(keyix << 16 | len << 8 | hdr[0]);
        EXPECT_EQ(lookup, 0) << "the table's own lock is taken";
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    };
    sc->sc_ieee_ops = &cb;
    rx_hdr h;
    h.keyix = 5;
    park(received(h, 24, 0x88));
    EXPECT_TRUE(tracked.empty()) << "nothing tracked in the receive context";
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0], 5u << 16 | 24u << 8 | 0x88u) << "called with the stripped frame and its length";
    ASSERT_EQ(indicated.size(), 1u);
    EXPECT_EQ(indicated[0].keyix, 5u);
    // Counts the 24 frame bytes without the 40-byte header.
    EXPECT_EQ(sc->sc_rx_bytes, 24u);
}

} // namespace
