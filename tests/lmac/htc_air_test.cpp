// The simulated air behind the target: a frame the lower MAC sends appears
// on the air byte for byte, the access point's echo comes back behind a
// correct receive header and reaches the upper MAC with its status, and a
// malformed target header is a violation. The capture of the air is a
// radiotap pcap.
#include <gtest/gtest.h>
#include <cstdio>
#include <thread>
#include "sim/sim_air.h"
#include "sim/sim_pcap_air.h"
#include "sim/sim_target_data.h"
#include "tests/lmac/htc_tx_fixture.h"

namespace {

const UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
const UCHAR kHost[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};

class LmacHtcAirTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        open_receiving(kSta);
        air = sim_air_create();
        data = sim_target_data_create(target, air);
        // Its echo at MCS 7: the station never associated, so no rate set
        // would choose one.
        sim_ap_config apc;
        apc.ratecode = 0x87;
        ap = sim_ap_create(air, apc);
        sim_htc_clear_logs(target);
        self_ = this;
        cb_ = wyn_dev_callbacks{};
        cb_.rx_indicate = [](PVOID, wbuf *f, const wyn_rx_status *rs, ULONG) {
            self_->up.push_back(std::vector<UCHAR>(f->data, f->data + f->pkt_len));
            self_->up_rs.push_back(*rs);
            wbuf_free(f);
            return 0;
        };
        sc->sc_ieee_ops = &cb_;
    }
    void TearDown() override
    {
        sim_target_data_destroy(data);
        sim_ap_destroy(ap);
        sim_air_destroy(air);
        LmacHtcTxTest::TearDown();
    }

    // A QoS data frame from the station to the access point, its 26-byte
    // header padded to 28 as the host sends it.
    std::vector<UCHAR> to_ap(UCHAR tid, const std::vector<UCHAR> &body)
    {
        sim_ap_config c;
        std::vector<UCHAR> f = {0x88, 0x01, 0, 0};
        f.reserve(28 + 8 + body.size());
        f.insert(f.end(), c.bssid, c.bssid + 6);
        f.insert(f.end(), kSta, kSta + 6);
        f.insert(f.end(), kHost, kHost + 6);
        f.push_back(0x50); // sequence 5
        f.push_back(0x00);
        f.push_back(tid);
        f.push_back(0);
        f.push_back(0); // header pad
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    static std::vector<UCHAR> without_pad(std::vector<UCHAR> f)
    {
        f.erase(f.begin() + 26, f.begin() + 28);
        return f;
    }

    void send(const std::vector<UCHAR> &bytes, UCHAR tid)
    {
        hand_over(bytes, tid);
        // The firmware sends it on the air from its own queue.
        ASSERT_TRUE(sim_target_data_wait_sent(data));
    }
    // To the firmware, not waiting for the air.
    void hand_over(const std::vector<UCHAR> &bytes, UCHAR tid)
    {
        wbuf *b = frame(static_cast<ULONG>(bytes.size()));
        ASSERT_NE(b, nullptr);
        std::memcpy(b->data, bytes.data(), bytes.size());
        b->tid = tid;
        wyn_tx_control c{};
        c.flags = WYN_TXCTL_DATA;
        c.kind_flags = WYN_TXK_QOS;
        c.frmlen = static_cast<USHORT>(bytes.size() + 4);
        c.txpower = 20;
        c.keyix = 0xFFFFFFFF;
        ops->htc_tx_start(sc, b, &c);
        plat_dpc_drain();
    }

    static LmacHtcAirTest *self_;
    sim_air *air = nullptr;
    sim_target_data *data = nullptr;
    sim_ap *ap = nullptr;
    std::vector<std::vector<UCHAR>> up;
    std::vector<wyn_rx_status> up_rs;
    wyn_dev_callbacks cb_{};
};
LmacHtcAirTest *LmacHtcAirTest::self_ = nullptr;

TEST_F(LmacHtcAirTest, ADataFrameGoesOnTheAirAndItsEchoComesBackBehindAReceiveHeader)
{
    const std::vector<UCHAR> body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 1, 2, 3};
    std::vector<UCHAR> sentBytes = to_ap(0, body);
    send(sentBytes, 0);

    auto onAir = sim_air_frames(air);
    ASSERT_EQ(onAir.size(), 2u) << "the frame and the echo";
    EXPECT_EQ(onAir[0].sender, -1);
    EXPECT_EQ(onAir[0].bytes, without_pad(sentBytes)) << "the target strips exactly its header and the header's pad";
    EXPECT_EQ(sim_ap_get_stats(ap).echoed, 1u);

    const std::vector<UCHAR> &echo = onAir[1].bytes;
    ASSERT_EQ(echo.size(), sentBytes.size() - 2);
    EXPECT_EQ(echo[0], 0x88);
    EXPECT_EQ(echo[1], 0x02) << "from the DS";
    EXPECT_EQ(std::vector<UCHAR>(echo.begin() + 4, echo.begin() + 10), std::vector<UCHAR>(kSta, kSta + 6));
    EXPECT_EQ(std::vector<UCHAR>(echo.begin() + 16, echo.begin() + 22), std::vector<UCHAR>(kHost, kHost + 6));
    EXPECT_EQ(std::vector<UCHAR>(echo.begin() + 26, echo.end()), body);

    // The host received the echo on the best-effort endpoint behind 40 bytes.
    auto rx = received_copy();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].ep, endpoint(WMI_DATA_BE_SVC));
    const std::vector<UCHAR> &h = rx[0].bytes;
    // As the host pads its own: the 26-byte QoS header takes 28 bytes; the
    // FCS is the air's.
    std::vector<UCHAR> echoFcs = echo;
    sim_fcs_append(&echoFcs);
    echoFcs.insert(echoFcs.begin() + 26, 2, 0);
    ASSERT_EQ(h.size(), 40u + echo.size() + 2 + 4) << "the echo, its header pad and its FCS behind the header";
    EXPECT_EQ(static_cast<ULONG>(h[8] << 8 | h[9]), echo.size() + 2 + 4) << "data length";
    ULONGLONG tsf = 0;
    for (int i = 0; i < 8; ++i)
        tsf = tsf << 8 | h[static_cast<size_t>(i)];
    // Stamped as the frame ends on the air (the TSF runs with the medium here).
    EXPECT_EQ(tsf, onAir[1].tsf + sim_air_airtime_us(onAir[1]));
    EXPECT_EQ(h[10], 0) << "no error";
    EXPECT_EQ(static_cast<CHAR>(h[12]), 40);
    EXPECT_EQ(h[20], 0x87) << "MCS 7";
    EXPECT_EQ(std::vector<UCHAR>(h.begin() + 40, h.end()), echoFcs);

    // Through the receive entry and the tasklet to the upper MAC.
    sim_htc_clear_logs(target);
    wbuf *b = frame(static_cast<ULONG>(h.size()));
    ASSERT_NE(b, nullptr);
    std::memcpy(b->data, h.data(), h.size());
    wyn_htc_rx(sc, b);
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0], echoFcs);
    EXPECT_EQ(up_rs[0].rs_abs_rssi, 40 - 95);
    EXPECT_EQ(up_rs[0].rs_ratecode, 0x87);
    EXPECT_EQ(up_rs[0].rs_tstamp, tsf);
}

// The firmware sends a node's data at the rate the host's rate control gave
// it: the highest HT rate of its set, the highest legacy rate when the set
// has no HT rate, the fixed rate when the host set one.
TEST_F(LmacHtcAirTest, DataGoesAtTheRateTheHostGaveTheNode)
{
    wyn_dev_node node{};
    struct row {
        const char *what;
        std::vector<UCHAR> legacy, ht; // count first
        UCHAR fixed;                   // WMI 43 rate index, 0: automatic
        UCHAR want;
    };
    const row rows[] = {
        {"no rates given: 1 Mb/s", {}, {}, 0, 0x1b},
        {"legacy only: its highest rate", {4, 0x82, 0x84, 0x8b, 0x16}, {0}, 0, 0x18},
        {"11a rates", {3, 0x8c, 0x18, 0x6c}, {0}, 0, 0x0c},
        {"HT rates: the highest MCS", {4, 0x82, 0x84, 0x8b, 0x16}, {3, 0, 3, 5}, 0, 0x85},
        {"a fixed rate wins", {4, 0x82, 0x84, 0x8b, 0x16}, {3, 0, 3, 5}, 5, 0x0b},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.legacy.empty()) {
            std::vector<UCHAR> legacy = r.legacy, ht = r.ht;
            legacy.resize(WYN_WMI_RATESET_LEN, 0);
            ht.resize(WYN_WMI_RATESET_LEN, 0);
            ASSERT_EQ(wyn_wmi_rc_node_update(sc, &node, 1, 0, legacy.data(), ht.data()), 0);
        }
        ASSERT_EQ(wyn_wmi_tx_rd_control(sc, r.fixed), 0);
        const size_t before = sim_air_frames(air).size();
        send(to_ap(0, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}), 0);
        const auto onAir = sim_air_frames(air);
        ASSERT_GT(onAir.size(), before);
        EXPECT_EQ(onAir[before].sender, -1);
        EXPECT_EQ(onAir[before].ratecode, r.want);
    }
    ASSERT_EQ(wyn_wmi_tx_rd_control(sc, 0), 0);
}

TEST(SimFcs, IsTheIeeeCrc32LeastSignificantByteFirst)
{
    std::vector<UCHAR> b = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    sim_fcs_append(&b);
    EXPECT_EQ(std::vector<UCHAR>(b.end() - 4, b.end()), (std::vector<UCHAR>{0x26, 0x39, 0xF4, 0xCB}));
}

// The firmware stops with frames in its queue: they go with it, the one its
// transmit thread had already taken too. Two frames handed over at one
// instant; as the first leaves the air the thread takes the second, and the
// firmware stops at that instant: whether the thread had taken it yet was
// the host's scheduling, so a run's air followed the host's threads.
TEST_F(LmacHtcAirTest, FramesTheFirmwareStillHoldsAsItStopsNeverReachTheAir)
{
    // Addressed to no one on the air: nothing answers the first.
    std::vector<UCHAR> first = to_ap(0, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 1});
    std::copy(kHost, kHost + 6, first.begin() + 4);
    const std::vector<UCHAR> second = first;
    const ULONGLONG t0 = sim_air_tsf();
    hand_over(first, 0);
    hand_over(second, 0);
    sim_air_frame alone;
    alone.bytes = without_pad(first);
    alone.ratecode = 0x1b; // no rates for the node: 1 Mb/s
    // Taken a microsecond after it came: on the air until then.
    plat_clock_advance_us(1 + sim_air_airtime_us(alone));
    sim_target_data_destroy(data);
    data = nullptr;
    const auto onAir = sim_air_frames(air);
    ASSERT_EQ(onAir.size(), 1u) << "the second went with the firmware";
    EXPECT_EQ(onAir[0].tsf, t0 + 1);
    EXPECT_EQ(onAir[0].ratecode, alone.ratecode);
}

// The firmware decides on a frame as the medium lets it start: a pause of
// its node that comes while it waits behind a long frame of a peer (its
// group owner's absence beginning) holds it until the pause ends.
TEST_F(LmacHtcAirTest, APauseThatComesWhileAFrameWaitsForTheMediumHoldsIt)
{
    const int peer = sim_air_add_peer(air, [](void *, sim_air *, const sim_air_frame &) {}, nullptr);
    sim_air_frame busy;
    busy.bytes = to_ap(0, std::vector<UCHAR>(1000, 0x5A));
    std::copy(kSta, kSta + 6, busy.bytes.begin() + 10); // not ours: nothing answers it
    std::copy(kHost, kHost + 6, busy.bytes.begin() + 4);
    busy.ratecode = 0x1b;
    busy.sender = peer;
    const ULONGLONG t0 = sim_air_tsf();
    std::thread sender([&] { sim_air_transmit(air, busy); });
    ASSERT_TRUE(plat_wait_until([&] { return sim_air_free_at(air, 0) > t0; }, 1000, "the peer's frame on the air"));

    std::vector<UCHAR> ours = to_ap(0, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 1});
    std::copy(kHost, kHost + 6, ours.begin() + 4);
    hand_over(ours, 0);
    // Long after the firmware took it.
    plat_clock_advance_us(100);
    ASSERT_EQ(ops->wmi_node_pause(sc, &node, 1), 0);
    ASSERT_LT(sim_air_tsf(), sim_air_free_at(air, 0)) << "the pause came after the medium was free";
    plat_thread_join(sender);
    plat_clock_advance_ms(20);
    auto ourFrames = [&] {
        size_t n = 0;
        for (const sim_air_frame &f : sim_air_frames(air))
            n += f.sender == -1;
        return n;
    };
    EXPECT_EQ(ourFrames(), 0u) << "it left a paused node";
    EXPECT_EQ(sim_target_data_pause_held(data), 1u);

    ASSERT_EQ(ops->wmi_node_pause(sc, &node, 0), 0);
    ASSERT_TRUE(sim_target_data_wait_sent(data));
    EXPECT_EQ(ourFrames(), 1u) << "released as the pause ended";
    EXPECT_EQ(sim_target_data_get_stats(data).pause_released, 1u);
}

// The firmware waits for the medium in turn like any other sender: a peer
// that sends the instant the frame before ends (and so before the
// firmware's DIFS is over) goes after the frame the firmware was waiting
// with, not ahead of it again and again.
TEST_F(LmacHtcAirTest, APeerSendingAsTheMediumFreesDoesNotGoAheadOfAFrameAlreadyWaiting)
{
    const int peer = sim_air_add_peer(air, [](void *, sim_air *, const sim_air_frame &) {}, nullptr);
    auto peerFrame = [&](UCHAR mark) {
        sim_air_frame f;
        f.bytes = to_ap(0, std::vector<UCHAR>(1000, mark));
        std::copy(kSta, kSta + 6, f.bytes.begin() + 10); // not ours: nothing answers it
        std::copy(kHost, kHost + 6, f.bytes.begin() + 4);
        f.ratecode = 0x1b;
        f.sender = peer;
        return f;
    };
    const ULONGLONG t0 = sim_air_tsf();
    std::thread sender([&] {
        sim_air_transmit(air, peerFrame(0x5A));
        // Heard: the next one at once.
        sim_air_transmit(air, peerFrame(0x5B));
    });
    ASSERT_TRUE(plat_wait_until([&] { return sim_air_free_at(air, 0) > t0; }, 1000, "the peer's frame on the air"));
    std::vector<UCHAR> ours = to_ap(0, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 1});
    std::copy(kHost, kHost + 6, ours.begin() + 4);
    hand_over(ours, 0);
    plat_thread_join(sender);
    ASSERT_TRUE(sim_target_data_wait_sent(data));
    int at = -1, second = -1;
    const std::vector<sim_air_frame> onAir = sim_air_frames(air);
    for (size_t i = 0; i < onAir.size(); ++i) {
        if (onAir[i].sender == -1 && at < 0)
            at = static_cast<int>(i);
        if (onAir[i].sender == peer && onAir[i].bytes.size() > 40 && onAir[i].bytes[40] == 0x5B)
            second = static_cast<int>(i);
    }
    ASSERT_GE(at, 0);
    ASSERT_GE(second, 0);
    EXPECT_LT(at, second) << "the peer's second frame went ahead of ours";
}

TEST_F(LmacHtcAirTest, ErrorBitsSetByTheTestReachTheHeader)
{
    sim_rx_params p;
    p.status = 0x08;
    p.keyix = 3;
    sim_target_data_set_rx(data, p);
    send(to_ap(0, {1, 2, 3}), 0);
    auto rx = received_copy();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].bytes[10], 0x08);
    EXPECT_EQ(rx[0].bytes[19], 3);
    EXPECT_EQ(static_cast<CHAR>(rx[0].bytes[13]), 40);
    EXPECT_EQ(static_cast<CHAR>(rx[0].bytes[15]), -128) << "a chain without a value";
}

TEST_F(LmacHtcAirTest, AMalformedTargetHeaderIsAViolationAndStaysOffTheAir)
{
    expect_clean_target_ = false;
    struct row {
        const char *what;
        USHORT svc;
        std::vector<UCHAR> payload;
    };
    std::vector<UCHAR> frame80211 = to_ap(0, {1, 2});
    auto with = [&](std::vector<UCHAR> hdr) {
        hdr.insert(hdr.end(), frame80211.begin(), frame80211.end());
        return hdr;
    };
    const row rows[] = {
        {"data header too short", WMI_DATA_BE_SVC, {2, 0, 0}},
        {"node index 8", WMI_DATA_BE_SVC, with({2, 8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0})},
        {"unknown flag", WMI_DATA_BE_SVC, with({2, 0, 0, 0, 0, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0})},
        {"padding not zero", WMI_DATA_BE_SVC, with({2, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 1})},
        {"management header with vap 4", WMI_MGMT_SVC, with({0, 4, 0, 0, 0, 0, 0, 0})},
        {"data frame on the management service", WMI_MGMT_SVC, with({0, 0, 0, 0, 0, 0, 0, 0})},
        {"802.11 frame of 10 bytes", WMI_DATA_BE_SVC, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0,
                                                       0x88, 0x01, 0, 0, 1, 2, 3, 4, 5, 6}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wbuf *b = frame(static_cast<ULONG>(r.payload.size()));
        ASSERT_NE(b, nullptr);
        std::memcpy(b->data, r.payload.data(), r.payload.size());
        ULONG before = static_cast<ULONG>(sim_htc_violations(target).size());
        HTCSendPkt(htc, nullptr, b, endpoint(r.svc));
        plat_dpc_drain();
        EXPECT_EQ(sim_htc_violations(target).size(), before + 1);
    }
    EXPECT_EQ(sim_air_count(air), 0u);
    EXPECT_EQ(sim_target_data_get_stats(data).malformed, 7u);
}

TEST(SimPcapAir, TheCaptureIsRadiotapOverPcap)
{
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(sim_pcap_air_begin(f));
    sim_air_frame legacy;
    legacy.bytes = {0x80, 0, 0, 0, 1, 2, 3};
    legacy.ratecode = 0x1b;
    legacy.rssi = 40;
    legacy.tsf = 3000007;
    sim_air_frame ht = legacy;
    ht.ratecode = 0x87;
    ht.ht40 = true;
    ht.sgi = true;
    sim_air_frame sub = ht;
    sub.ampdu = true;
    sub.ampdu_ref = 0x01020304;
    sub.ampdu_last = true;
    sim_pcap_air_write(f, legacy);
    sim_pcap_air_write(f, ht);
    sim_pcap_air_write(f, sub);
    std::rewind(f);
    std::vector<UCHAR> b(4096);
    b.resize(std::fread(b.data(), 1, b.size(), f));
    std::fclose(f);
    auto le32 = [&](size_t at) {
        return static_cast<ULONG>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<ULONG>(b[at + 3]) << 24);
    };
    ASSERT_GE(b.size(), 24u);
    EXPECT_EQ(le32(0), 0xa1b2c3d4u);
    EXPECT_EQ(le32(20), 127u);
    // Record 1: 3 s + 7 µs; radiotap flags, rate 1 Mb/s, -55 dBm.
    size_t r = 24;
    EXPECT_EQ(le32(r), 3u);
    EXPECT_EQ(le32(r + 4), 7u);
    const std::vector<UCHAR> rt1 = {0, 0, 11, 0, 0x26, 0, 0, 0, 0, 2, static_cast<UCHAR>(-55)};
    EXPECT_EQ(le32(r + 8), rt1.size() + 7);
    EXPECT_EQ(std::vector<UCHAR>(b.begin() + static_cast<long>(r + 16), b.begin() + static_cast<long>(r + 16 + 11)), rt1);
    EXPECT_EQ(b[r + 16 + 11], 0x80);
    // Record 2: MCS 7, 40 MHz, short guard interval.
    r += 16 + rt1.size() + 7;
    const std::vector<UCHAR> rt2 = {0, 0, 13, 0, 0x22, 0, 0x08, 0, 0, static_cast<UCHAR>(-55), 0x07, 0x05, 7};
    ASSERT_GE(b.size(), r + 16 + rt2.size() + 7);
    EXPECT_EQ(std::vector<UCHAR>(b.begin() + static_cast<long>(r + 16), b.begin() + static_cast<long>(r + 16 + 13)), rt2);
    // Record 3: the last subframe of an A-MPDU: the A-MPDU status field at
    // 4 octets, its reference number and flags (last known, this is it).
    r += 16 + rt2.size() + 7;
    const std::vector<UCHAR> rt3 = {0,    0, 24, 0, 0x22, 0, 0x18, 0, 0, static_cast<UCHAR>(-55), 0x07, 0x05, 7, 0, 0, 0,
                                    0x04, 3, 2,  1, 0x0C, 0, 0,    0};
    ASSERT_GE(b.size(), r + 16 + rt3.size() + 7);
    EXPECT_EQ(le32(r + 8), rt3.size() + 7);
    EXPECT_EQ(std::vector<UCHAR>(b.begin() + static_cast<long>(r + 16), b.begin() + static_cast<long>(r + 16 + 24)), rt3);
    EXPECT_EQ(b.size(), r + 16 + rt3.size() + 7);
}

} // namespace
