// The access point's beacons: the medium's TSF in the timestamp, beacons on
// the platform clock at every TBTT, the TIM for buffered AIDs and DTIM, a
// counting-down channel switch announcement then the move, and the runtime
// changes of ERP, WMM and HT width.
#include "tests/sim/ap/sim_ap_fixture.h"
#include "platform/control.h"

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
    EXPECT_EQ(timestamp(b), sim_air_tsf());
    EXPECT_EQ(sim_air_frames(air).back().tsf, timestamp(b));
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

// TIM bodies over consecutive beacons for the buffered AIDs and the
// multicast bit: bitmap control holds N1 (even) and the multicast bit on a
// DTIM beacon only; the partial bitmap runs from octet N1 to the last
// non-zero one.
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
        EXPECT_EQ(timestamp(f.bytes) % 102400, 0u) << timestamp(f.bytes);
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
