// The access point's beacons: the medium's TSF in the timestamp, beacons on
// the platform clock at every TBTT, the TIM for buffered AIDs and DTIM, a
// counting-down channel switch announcement then the move, and the runtime
// changes of ERP, WMM and HT width.
#include "tests/sim/ap/sim_ap_fixture.h"
#include "platform/control.h"
#include "sim/sim_target_data.h"

namespace {

class SimApBeaconTest : public SimApTest {
protected:
    std::vector<UCHAR> beacon_now()
    {
        take();
        sim_ap_beacon(ap);
        std::vector<sim_air_frame> v = take();
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? std::vector<UCHAR>{} : v[0].bytes;
    }
    static ULONGLONG timestamp(const std::vector<UCHAR> &f)
    {
        ULONGLONG t = 0;
        for (int i = 7; i >= 0; --i)
            t = t << 8 | f[24 + static_cast<size_t>(i)];
        return t;
    }
};

TEST_F(SimApBeaconTest, TimestampIntervalCapabilityAndElementsAreTheConfiguredOnes)
{
    sim_ap_config c;
    c.channel = 6;
    c.beacon_interval = 200;
    c.capability = SIM_AP_CAP_ESS | SIM_AP_CAP_SHORT_PREAMBLE;
    c.rsn = true;
    c.erp = true;
    c.erp_bits = SIM_AP_ERP_USE_PROTECTION;
    make(c);
    plat_clock_advance_us(1234567);
    const std::vector<UCHAR> b = beacon_now();
    ASSERT_GE(b.size(), 36u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(0, std::memcmp(&b[4], kBcast, 6));
    EXPECT_EQ(0, std::memcmp(&b[10], c.bssid, 6));
    // The TSF as the timestamp field goes out: behind 192 us of long
    // preamble and the 24-octet header at 1 Mb/s. The sender returns once
    // the frame has been on the air for its airtime.
    const sim_air_frame sent = sim_air_frames(air).back();
    EXPECT_EQ(sent.tsf + sim_air_airtime_us(sent), sim_air_tsf());
    EXPECT_EQ(timestamp(b), sent.tsf + 192 + 24 * 8);
    EXPECT_EQ(u16(b, 32), 200);
    EXPECT_EQ(u16(b, 34), SIM_AP_CAP_ESS | SIM_AP_CAP_SHORT_PREAMBLE | SIM_AP_CAP_PRIVACY);
    std::vector<sim_ie> ies = elements(b, 36);
    ASSERT_GE(ies.size(), 4u);
    EXPECT_EQ(ies[0].id, 0);
    EXPECT_EQ(std::string(ies[0].body.begin(), ies[0].body.end()), c.ssid);
    EXPECT_EQ(ies[1].id, 1);
    EXPECT_EQ(ies[1].body.size(), 8u);
    EXPECT_EQ(ies[2].id, 3);
    EXPECT_EQ(ies[2].body, std::vector<uint8_t>{6});
    EXPECT_EQ(ies[3].id, 5);
    ASSERT_NE(find(ies, 42), nullptr);
    EXPECT_EQ(find(ies, 42)->body, std::vector<uint8_t>{SIM_AP_ERP_USE_PROTECTION});
    ASSERT_NE(find(ies, 50), nullptr);
    EXPECT_EQ(find(ies, 50)->body.size(), 4u);
    sim_rsn rsn;
    std::string why;
    ASSERT_NE(find(ies, 48), nullptr);
    ASSERT_TRUE(sim_parse_rsn(find(ies, 48)->body, &rsn, &why)) << why;
    EXPECT_EQ(rsn.pairwise, std::vector<uint32_t>{SIM_SUITE_CCMP});
}

// Beacons go at the lowest basic rate of the access point's set: 1 Mb/s
// for the usual 2.4 GHz set, 6 Mb/s for a group owner's OFDM-only one (no
// CCK rates on Wi-Fi Direct), the lowest it names when it marks none basic.
TEST_F(SimApBeaconTest, BeaconsGoAtTheLowestBasicRate)
{
    const struct {
        const char *what;
        std::vector<UCHAR> rates;
        UCHAR code;
    } rows[] = {
        {"1, 2, 5.5 and 11 Mb/s basic", {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}, 0x1b},
        {"6, 12 and 24 Mb/s basic", {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c}, 0x0b},
        {"12 Mb/s basic, 6 not", {0x0c, 0x98, 0x24}, 0x0a},
        {"none basic", {0x12, 0x0c, 0x24}, 0x0b},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sim_ap_config c;
        c.rates = r.rates;
        make(c);
        beacon_now();
        EXPECT_EQ(sim_air_frames(air).back().ratecode, r.code);
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

// TIM bodies over consecutive beacons for the buffered AIDs and the
// multicast bit: bitmap control holds N1 (even) and the multicast bit on a
// DTIM beacon only; the partial bitmap runs from octet N1 to the last
// non-zero one.
// A group owner's changing elements: the next beacon and probe response
// carry the new ones, the earlier beacon kept the old.
TEST_F(SimApBeaconTest, ExtraElementsSetAtRunTimeShowInTheNextBeacon)
{
    sim_ap_config c;
    c.extra_ies = {0xDD, 0x04, 0x02, 0x11, 0x22, 0x01};
    make(c);
    const std::vector<UCHAR> before = beacon_now();
    sim_ap_set_extra_ies(ap, {0xDD, 0x05, 0x02, 0x11, 0x22, 0x02, 0x07});
    const std::vector<UCHAR> after = beacon_now();
    ASSERT_GE(before.size(), 36u);
    ASSERT_GE(after.size(), 36u);
    const std::vector<sim_ie> was = elements(before, 36), is = elements(after, 36);
    const sim_ie *old_ie = find(was, 0xDD);
    const sim_ie *new_ie = find(is, 0xDD);
    ASSERT_NE(old_ie, nullptr);
    ASSERT_NE(new_ie, nullptr);
    EXPECT_EQ(old_ie->body, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x01}));
    EXPECT_EQ(new_ie->body, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x02, 0x07}));
    EXPECT_EQ(after.size(), before.size() + 1);
}

// Airtime at each kind of rate, and a received frame's stamp: the
// frame's end on the air.
TEST(SimAirTime, FramesTakeTheirPreambleAndSymbols)
{
    struct Case {
        const char *what;
        UCHAR rate;
        bool ht40, sgi;
        size_t len; // without FCS
        ULONG airtime, to_octet24;
    } cases[] = {
        // 192 us preamble; 104 octets at 1 Mb/s; 24 octets at 11 Mb/s rounded up
        {"1 Mb/s", 0x1b, false, false, 100, 192 + 832, 192 + 192},
        {"11 Mb/s", 0x18, false, false, 100, 192 + 76, 192 + 18},
        // 20 us preamble and SIGNAL; 16 + 832 + 6 bits in 24-bit symbols
        {"6 Mb/s", 0x0b, false, false, 100, 20 + 36 * 4, 20 + 9 * 4},
        // HT mixed format 36 us; 854 bits in 260-bit symbols
        {"MCS 7", 0x87, false, false, 100, 36 + 4 * 4, 36 + 1 * 4},
        {"MCS 7 short GI", 0x87, false, true, 100, 36 + 15, 36 + 4},
        {"MCS 15 40 MHz", 0x8f, true, false, 1500, 40 + 12 * 4, 40 + 4},
    };
    for (const Case &c : cases) {
        sim_air_frame f;
        f.bytes.assign(c.len, 0);
        f.ratecode = c.rate;
        f.ht40 = c.ht40;
        f.sgi = c.sgi;
        f.tsf = 5000000;
        EXPECT_EQ(sim_air_airtime_us(f), c.airtime) << c.what;
        EXPECT_EQ(sim_air_time_to_octet_us(c.rate, c.ht40, c.sgi, 24), c.to_octet24) << c.what;
        EXPECT_EQ(sim_target_rx_stamp(nullptr, f), f.tsf + c.airtime) << c.what;
    }
}

TEST_F(SimApBeaconTest, TimBitmapAndDtimCountTable)
{
    struct row {
        const char *name;
        std::vector<USHORT> aids;
        bool mcast;
        UCHAR period;
        std::vector<std::vector<uint8_t>> tims; // one per beacon
    };
    const row rows[] = {
        {"nothing buffered", {}, false, 1, {{0, 1, 0, 0}}},
        {"aid 1", {1}, false, 1, {{0, 1, 0, 0x02}}},
        {"aids 1 and 9", {1, 9}, false, 1, {{0, 1, 0, 0x02, 0x02}}},
        {"aid 9 alone keeps N1 at 0", {9}, false, 1, {{0, 1, 0, 0x00, 0x02}}},
        {"aid 17 gives N1 2", {17}, false, 1, {{0, 1, 0x02, 0x02}}},
        {"aid 2007 last octet", {2007}, false, 1, {{0, 1, 250, 0x80}}},
        {"multicast on every DTIM of period 1", {}, true, 1, {{0, 1, 1, 0}, {0, 1, 1, 0}}},
        {"period 3 counts down, multicast bit on count 0 only",
         {1},
         true,
         3,
         {{0, 3, 1, 0x02}, {2, 3, 0, 0x02}, {1, 3, 0, 0x02}, {0, 3, 1, 0x02}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_ap_config c;
        c.dtim_period = r.period;
        make(c);
        for (USHORT aid : r.aids)
            sim_ap_set_buffered(ap, aid, true);
        sim_ap_set_multicast_buffered(ap, r.mcast);
        for (const auto &want : r.tims) {
            const std::vector<sim_ie> ies = elements(beacon_now(), 36);
            const sim_ie *tim = find(ies, 5);
            ASSERT_NE(tim, nullptr);
            EXPECT_EQ(tim->body, want);
        }
        sim_ap_destroy(ap);
        ap = nullptr;
    }
}

TEST_F(SimApBeaconTest, TimerBeaconsAtEveryTbttUntilStoppedOrSilent)
{
    sim_ap_config c;
    make(c);
    plat_clock_advance_us(50000);
    sim_ap_start_beacons(ap);
    plat_clock_advance_us(3 * 102400);
    std::vector<sim_air_frame> v = take();
    ASSERT_EQ(v.size(), 3u);
    for (const auto &f : v) {
        EXPECT_EQ(f.bytes[0], 0x80);
        // On the air at the TBTT; the timestamp as its field goes out.
        EXPECT_EQ(f.tsf % 102400, 0u) << f.tsf;
        EXPECT_EQ(timestamp(f.bytes), f.tsf + 192 + 24 * 8);
    }
    EXPECT_EQ(timestamp(v[1].bytes) - timestamp(v[0].bytes), 102400u);

    sim_ap_set_silent(ap, true);
    plat_clock_advance_us(2 * 102400);
    EXPECT_TRUE(take().empty());
    sim_ap_set_silent(ap, false);
    plat_clock_advance_us(102400);
    EXPECT_EQ(take().size(), 1u);

    sim_ap_stop_beacons(ap);
    plat_clock_advance_us(5 * 102400);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sim_ap_get_stats(ap).beacons_sent, 4u);
}

TEST_F(SimApBeaconTest, ChannelSwitchCountsDownInBeaconsThenMoves)
{
    sim_ap_config c;
    c.channel = 1;
    c.width = SIM_AP_HT20;
    make(c);
    sim_ap_csa csa;
    csa.new_channel = 11;
    csa.count = 3;
    csa.action = true;
    sim_ap_announce_switch(ap, csa);
    std::vector<sim_air_frame> act = take();
    ASSERT_EQ(act.size(), 1u);
    const std::vector<UCHAR> &a = act[0].bytes;
    EXPECT_EQ(a[0], 0xD0);
    EXPECT_EQ(0, std::memcmp(&a[4], kBcast, 6));
    EXPECT_EQ(std::vector<UCHAR>(a.begin() + 24, a.end()), (std::vector<UCHAR>{0, 4, 37, 3, 1, 11, 3}));

    for (UCHAR count : {3, 2, 1}) {
        const std::vector<UCHAR> b = beacon_now();
        std::vector<sim_ie> ies = elements(b, 36);
        ASSERT_NE(find(ies, 37), nullptr);
        EXPECT_EQ(find(ies, 37)->body, (std::vector<uint8_t>{1, 11, count}));
        EXPECT_EQ(find(ies, 3)->body, std::vector<uint8_t>{1});
        EXPECT_EQ(sim_ap_channel(ap), 1);
    }
    const std::vector<UCHAR> moved = beacon_now();
    std::vector<sim_ie> ies = elements(moved, 36);
    EXPECT_EQ(find(ies, 37), nullptr);
    EXPECT_EQ(find(ies, 3)->body, std::vector<uint8_t>{11});
    sim_htop op;
    std::string why;
    ASSERT_TRUE(sim_parse_htop(find(ies, 61)->body, &op, &why)) << why;
    EXPECT_EQ(op.primary, 11);
    EXPECT_EQ(sim_ap_channel(ap), 11);
    EXPECT_EQ(sim_ap_get_stats(ap).channel_switches, 1u);
}

TEST_F(SimApBeaconTest, RuntimeErpWmmAndWidthChangesShowInTheNextBeacon)
{
    sim_ap_config c;
    c.wmm = true;
    c.width = SIM_AP_HT20;
    make(c);
    std::vector<sim_ie> ies = elements(beacon_now(), 36);
    EXPECT_EQ(find(ies, 42), nullptr);
    sim_ap_set_erp(ap, SIM_AP_ERP_NON_ERP_PRESENT | SIM_AP_ERP_USE_PROTECTION);
    std::array<sim_wmm_ac, 4> ac = sim_ap_default_wmm();
    ac[2].aifsn = 5;
    sim_ap_set_wmm(ap, 17, ac, 0x8, true);
    sim_ap_set_width(ap, SIM_AP_HT40_MINUS);
    ies = elements(beacon_now(), 36);
    ASSERT_NE(find(ies, 42), nullptr);
    EXPECT_EQ(find(ies, 42)->body, std::vector<uint8_t>{0x03});
    const sim_ie *w = nullptr;
    for (const auto &e : ies)
        if (e.id == 221)
            w = &e;
    ASSERT_NE(w, nullptr);
    sim_wmm wmm;
    std::string why;
    ASSERT_TRUE(sim_parse_wmm(w->body, &wmm, &why)) << why;
    EXPECT_EQ(wmm.qos_info, 0x81); // count 17 & 15, U-APSD
    EXPECT_EQ(wmm.ac[2].aifsn, 5);
    EXPECT_EQ(wmm.ac[3].acm, 1);
    EXPECT_EQ(wmm.ac[0].acm, 0);
    sim_htop op;
    sim_htcap cap;
    ASSERT_TRUE(sim_parse_htop(find(ies, 61)->body, &op, &why)) << why;
    ASSERT_TRUE(sim_parse_htcap(find(ies, 45)->body, &cap, &why)) << why;
    EXPECT_EQ(op.info[0], 0x07); // secondary below, any width
    EXPECT_TRUE(cap.cap & 0x0002);
}

} // namespace
