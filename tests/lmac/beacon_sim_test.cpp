// The simulated target's reading of the beacon service: a well-formed
// beacon is decoded; each kind of malformed one is refused.
#include <gtest/gtest.h>
#include <vector>
#include "sim/sim_target_beacon.h"

namespace {

// Builds the 55-byte message that the tests below decode or spoil: a 4-byte header, a 24-byte
// 802.11 header, 12 bytes of fixed fields and 15 bytes of elements. Tests write offsets as 4 + n,
// with n counted from the 802.11 header.
std::vector<UCHAR> beacon_frame()
{
    std::vector<UCHAR> f = {3, 0, 0, 0, // beacon header: vap 3
                            0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 9, 2, 0, 0, 0, 0, 9, 0, 0};
    // Little-endian fixed fields: timestamp 1 in eight bytes, interval 0x0064 = 100, capability
    // 0x0401.
    f.insert(f.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x01, 0x04});
    // SSID, rates, then the TIM with count 0, period 2, control 1 and an empty bitmap. The TIM
    // must stay last: tests cut it off as the final 6 bytes and reach its length, count and period
    // at size - 5, - 4 and - 3.
    f.insert(f.end(), {0, 3, 'w', 'y', 'n', 1, 2, 0x82, 0x84, 5, 4, 0, 2, 1, 0});
    return f;
}

TEST(BeaconSimDecode, AWellFormedBeacon)
{
    auto f = beacon_frame();
    sim_beacon_record r;
    std::string why;
    ASSERT_TRUE(sim_beacon_decode(f.data(), static_cast<ULONG>(f.size()), &r, &why)) << why;
    EXPECT_EQ(r.vap, 3);
    EXPECT_EQ(r.ssid, "wyn");
    EXPECT_EQ(r.interval, 100);
    EXPECT_EQ(r.capability, 0x401);
    EXPECT_EQ(r.timestamp, 1u);
    EXPECT_EQ(r.dtim_period, 2);
    EXPECT_TRUE(r.tim_mcast);
    // The record keeps the frame without the 4-byte header, 51 of the 55 bytes.
    EXPECT_EQ(r.frame.size(), f.size() - 4);
}

TEST(BeaconSimDecode, AnAdHocBeaconNeedsNoTim)
{
    auto f = beacon_frame();
    // Drops the whole TIM. With the capability left at ESS, this same cut is refused in the
    // malformed table.
    f.resize(f.size() - 6);
    f[4 + 34] = 0x02; // IBSS, not ESS
    sim_beacon_record r;
    std::string why;
    ASSERT_TRUE(sim_beacon_decode(f.data(), static_cast<ULONG>(f.size()), &r, &why)) << why;
    EXPECT_FALSE(r.has_tim);
}

TEST(BeaconSimDecode, MalformedBeaconsAreRefused)
{
    struct {
        const char *what;
        void (*spoil)(std::vector<UCHAR> &);
    } cases[] = {
        {"shorter than header and fixed fields", [](std::vector<UCHAR> &f) { f.resize(4 + 30); }},
        {"vap id out of range", [](std::vector<UCHAR> &f) { f[0] = 8; }},
        {"header byte 1 set", [](std::vector<UCHAR> &f) { f[1] = 1; }},
        {"probe response", [](std::vector<UCHAR> &f) { f[4] = 0x50; }},
        {"unicast", [](std::vector<UCHAR> &f) { f[8] = 0x02; }},
        {"interval 0", [](std::vector<UCHAR> &f) { f[4 + 32] = 0; }},
        {"element past the end", [](std::vector<UCHAR> &f) { f.back() = 0, f[f.size() - 5] = 9; }},
        {"no SSID first", [](std::vector<UCHAR> &f) { f[4 + 36] = 7; }},
        {"SSID over 32 bytes",
         [](std::vector<UCHAR> &f) {
             // Keeps only the headers and fixed fields, so that the elements can be rebuilt around
             // a 33-byte SSID.
             f.resize(4 + 36);
             f.push_back(0);
             f.push_back(33);
             f.insert(f.end(), 33, 'x');
             f.insert(f.end(), {1, 1, 0x82});
         }},
        {"no rates", [](std::vector<UCHAR> &f) { f[4 + 36 + 5] = 7; }},
        {"short TIM", [](std::vector<UCHAR> &f) { f.resize(f.size() - 6), f.insert(f.end(), {5, 2, 0, 1}); }},
        {"DTIM count not below its period", [](std::vector<UCHAR> &f) { f[f.size() - 4] = 2; }},
        {"DTIM period 0", [](std::vector<UCHAR> &f) { f[f.size() - 4] = 0, f[f.size() - 3] = 0; }},
        {"an access point's beacon without a TIM", [](std::vector<UCHAR> &f) { f.resize(f.size() - 6); }},
    };
    for (auto &c : cases) {
        // A fresh frame for each case, so one spoiling never carries into the next.
        auto f = beacon_frame();
        c.spoil(f);
        sim_beacon_record r;
        std::string why;
        EXPECT_FALSE(sim_beacon_decode(f.data(), static_cast<ULONG>(f.size()), &r, &why)) << c.what;
        // A refusal must also give its reason.
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

} // namespace
