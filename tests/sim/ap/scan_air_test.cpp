// The air a scan sees: several access points on their channels and bands,
// beacons leaking onto neighbouring 2.4 GHz channels (only when switched
// on), probes answered on the access point's own channel only, hidden
// networks, the security and vendor elements a scan table reads, and the
// chip's record of every channel it was tuned to, with the time.
#include "tests/sim/ap/sim_ap_fixture.h"
#include "platform/control.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_chan.h"

namespace {

class SimScanAirTest : public SimApTest {
protected:
    static USHORT tuned(void *ctx) { return *static_cast<USHORT *>(ctx); }
    void TearDown() override
    {
        for (sim_ap *x : more)
            sim_ap_destroy(x);
        SimApTest::TearDown();
    }
    sim_ap *add(const sim_ap_config &c)
    {
        sim_ap *x = sim_ap_create(air, c);
        more.push_back(x);
        return x;
    }
    static sim_ap_config scan_ap(UCHAR last, UCHAR channel, bool band5, CHAR rssi)
    {
        sim_ap_config c;
        c.bssid[5] = last;
        c.ssid = "scan-" + std::to_string(last);
        c.channel = channel;
        c.band5 = band5;
        c.rssi = rssi;
        return c;
    }
    // Beacons of every access point once; what the adapter heard, by the BSSID's last byte.
    std::vector<std::pair<UCHAR, CHAR>> beacons_heard()
    {
        take();
        sim_ap_beacon(ap);
        for (sim_ap *x : more)
            sim_ap_beacon(x);
        std::vector<std::pair<UCHAR, CHAR>> out;
        for (const sim_air_frame &f : take())
            out.emplace_back(f.bytes[15], f.rssi);
        return out;
    }
    std::vector<sim_ap *> more;
    USHORT freq = 0;
};

// Access points on 1, 6 (2.4 GHz) and 36 (5 GHz): which the adapter hears
// at each tuning, and how strongly, with leakage off and on.
TEST_F(SimScanAirTest, EachAccessPointIsHeardOnItsChannelAndLeaksOnlyWhenAsked)
{
    make(scan_ap(1, 1, false, 40));
    add(scan_ap(6, 6, false, 40));
    add(scan_ap(36, 36, true, 40));
    sim_air_set_tuner(air, &SimScanAirTest::tuned, &freq);
    using heard = std::vector<std::pair<UCHAR, CHAR>>;
    struct row {
        const char *name;
        USHORT freq;
        bool leak;
        heard expect;
    };
    const row rows[] = {
        {"channel 1", 2412, false, {{1, 40}}},
        {"channel 2, no leakage", 2417, false, {}},
        {"channel 1, leakage on", 2412, true, {{1, 40}}},
        {"channel 2: one away from 1", 2417, true, {{1, 30}}},
        {"channel 3: two away from 1", 2422, true, {{1, 20}}},
        {"channel 4: two away from 6 only", 2427, true, {{6, 20}}},
        {"channel 5: one away from 6", 2432, true, {{6, 30}}},
        {"channel 6", 2437, true, {{6, 40}}},
        {"channel 36", 5180, true, {{36, 40}}},
        {"channel 40: 5 GHz does not leak", 5200, true, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        freq = r.freq;
        sim_air_set_leak(air, r.leak);
        EXPECT_EQ(beacons_heard(), r.expect);
    }
    // A signal that leaks to nothing above the noise floor is not heard.
    sim_ap_config weak = scan_ap(11, 11, false, 15);
    add(weak);
    freq = 2452; // channel 9, two away from 11
    sim_air_set_leak(air, true);
    EXPECT_EQ(beacons_heard(), heard{}) << "15 dB less 20 dB";
}

// A probe sent on a channel is answered only by the access point on it,
// never by one heard there through leakage.
TEST_F(SimScanAirTest, ProbesAreAnsweredOnTheOwnChannelOnly)
{
    make(scan_ap(1, 1, false, 40));
    sim_ap *six = add(scan_ap(6, 6, false, 40));
    sim_air_set_tuner(air, &SimScanAirTest::tuned, &freq);
    sim_air_set_leak(air, true);
    const std::vector<UCHAR> probe = mgmt(0x40, kBcast, kBcast, join({elem(0, {}), rates_ie()}));
    struct row {
        USHORT freq;
        UCHAR answered_by; // 0: nobody
    };
    for (const row &r : {row{2412, 1}, row{2417, 0}, row{2422, 0}, row{2437, 6}}) {
        SCOPED_TRACE(r.freq);
        freq = r.freq;
        take();
        send(probe);
        std::vector<sim_air_frame> got = take();
        if (r.answered_by == 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes[0], 0x50);
        EXPECT_EQ(got[0].bytes[15], r.answered_by);
        EXPECT_EQ(got[0].rssi, 40) << "an answer is heard at full strength";
    }
    EXPECT_EQ(sim_ap_get_stats(ap).probe_responses, 1u);
    EXPECT_EQ(sim_ap_get_stats(six).probe_responses, 1u);
}

// A hidden network beacons without its SSID, ignores wildcard probes and
// answers a probe that names it, with the name.
TEST_F(SimScanAirTest, HiddenNetworkAnswersOnlyAProbeThatNamesIt)
{
    sim_ap_config c = scan_ap(9, 1, false, 40);
    c.hidden = true;
    c.ssid = "behind";
    make(c);
    sim_ap_beacon(ap);
    std::vector<sim_air_frame> got = take();
    ASSERT_EQ(got.size(), 1u);
    std::vector<sim_ie> ies = elements(got[0].bytes, 36);
    const sim_ie *ssid = find(ies, 0);
    ASSERT_NE(ssid, nullptr);
    EXPECT_TRUE(ssid->body.empty());

    send(mgmt(0x40, kBcast, kBcast, join({elem(0, {}), rates_ie()})));
    EXPECT_TRUE(take().empty()) << "a wildcard probe";
    send(mgmt(0x40, kBcast, kBcast, join({elem(0, {'o', 't', 'h', 'e', 'r'}), rates_ie()})));
    EXPECT_TRUE(take().empty()) << "a probe for another network";
    send(mgmt(0x40, kBcast, kBcast, join({ssid_ie(), rates_ie()})));
    got = take();
    ASSERT_EQ(got.size(), 1u);
    ies = elements(got[0].bytes, 36);
    ssid = find(ies, 0);
    ASSERT_NE(ssid, nullptr);
    EXPECT_EQ(std::string(ssid->body.begin(), ssid->body.end()), "behind");
}

// The elements each kind of network carries in beacons and probe responses.
TEST_F(SimScanAirTest, SecurityAndVendorElementsFollowTheConfiguration)
{
    struct row {
        const char *name;
        bool rsn, wpa, p2p, hotspot;
        sim_ap_width width;
        bool privacy;
    };
    const row rows[] = {
        {"open", false, false, false, false, SIM_AP_NO_HT, false},
        {"WPA2", true, false, false, false, SIM_AP_HT20, true},
        {"mixed WPA/WPA2", true, true, false, false, SIM_AP_HT40_PLUS, true},
        {"WPA only", false, true, false, false, SIM_AP_NO_HT, true},
        {"P2P group owner", true, false, true, false, SIM_AP_HT20, true},
        {"hotspot", true, false, false, true, SIM_AP_HT40_MINUS, true},
    };
    UCHAR n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_ap_config c = scan_ap(++n, 11, false, 40);
        c.rsn = r.rsn;
        c.wpa = r.wpa;
        c.p2p = r.p2p;
        c.hotspot = r.hotspot;
        c.width = r.width;
        sim_ap *x = add(c);
        const std::vector<UCHAR> b = sim_ap_beacon_frame(x);
        EXPECT_EQ((u16(b, 34) & SIM_AP_CAP_PRIVACY) != 0, r.privacy);
        const std::vector<sim_ie> ies = elements(b, 36);
        EXPECT_EQ(find(ies, 48) != nullptr, r.rsn);
        const sim_ie *wpa = nullptr, *p2p = nullptr, *hs = nullptr;
        for (const sim_ie &e : ies) {
            if (e.id != 221 || e.body.size() < 4)
                continue;
            const std::vector<UCHAR> oui(e.body.begin(), e.body.begin() + 4);
            if (oui == std::vector<UCHAR>{0x00, 0x50, 0xF2, 0x01})
                wpa = &e;
            if (oui == std::vector<UCHAR>{0x50, 0x6F, 0x9A, 0x09})
                p2p = &e;
            if (oui == std::vector<UCHAR>{0x50, 0x6F, 0x9A, 0x10})
                hs = &e;
        }
        ASSERT_EQ(wpa != nullptr, r.wpa);
        if (wpa) {
            sim_rsn w;
            std::string why;
            ASSERT_TRUE(sim_parse_wpa(std::vector<uint8_t>(wpa->body.begin() + 4, wpa->body.end()), &w, &why)) << why;
            EXPECT_EQ(w.akm.size(), 1u);
        }
        EXPECT_EQ(p2p != nullptr, r.p2p);
        EXPECT_EQ(hs != nullptr, r.hotspot);
        EXPECT_EQ(find(ies, 107) != nullptr, r.hotspot) << "the Interworking element";
        const sim_ie *htop = find(ies, 61);
        ASSERT_EQ(htop != nullptr, r.width != SIM_AP_NO_HT);
        if (htop) {
            const UCHAR offset = r.width == SIM_AP_HT40_PLUS ? 1 : r.width == SIM_AP_HT40_MINUS ? 3 : 0;
            EXPECT_EQ(htop->body[1] & 3, offset);
        }
    }
}

// Every change of the synthesiser's frequency is recorded once, with the
// platform-clock time; rewriting the same frequency adds nothing.
TEST_F(SimScanAirTest, ChipRecordsEachChannelChangeWithItsTime)
{
    sim_chip *chip = sim_chip_create(sim_chip_config{});
    auto tune = [&](ULONG mhz) { sim_chip_write(chip, 0x9874, 1u << 29 | (mhz * 0x10000 / 15)); };
    const ULONGLONG t0 = plat_clock_now_us();
    tune(2412);
    plat_clock_advance_ms(50);
    tune(2412);
    tune(2437);
    plat_clock_advance_ms(20);
    tune(2412);
    const std::vector<sim_chip_tune> t = sim_chip_tunes(chip);
    ASSERT_EQ(t.size(), 3u);
    const USHORT mhz[3] = {2412, 2437, 2412};
    const ULONGLONG at[3] = {t0, t0 + 50000, t0 + 70000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].mhz, mhz[i]) << i;
        EXPECT_EQ(t[i].at_us, at[i]) << i;
    }
    sim_chip_clear_tunes(chip);
    tune(2412);
    EXPECT_TRUE(sim_chip_tunes(chip).empty()) << "still on the same channel after the clear";
    tune(2462);
    ASSERT_EQ(sim_chip_tunes(chip).size(), 1u);
    sim_chip_destroy(chip);
}

} // namespace
