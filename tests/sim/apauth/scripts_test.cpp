// The access point scripts the station tests use: Country element, a
// deauthentication at a scripted time, a second access point of the same
// network, and the capture of a protected session.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include "sim/sim_pcap_air.h"
#include "tests/sim/apauth/apauth_fixture.h"

namespace scripts_test {

// Adds one helper to the fixture, for looking at probe responses; the rest of the scripts are
// driven straight from the tests.
class ApScriptsTest : public ApAuthTest {
protected:
    // Sends a broadcast probe request (0x40) and returns the first probe response (0x50). Every
    // other frame waiting on the air is dropped with it, and an empty result means that nobody
    // answered.
    std::vector<UCHAR> probe_answer()
    {
        send(mgmt(0x40, kBcast, kBcast, join({ssid_ie(), rates_ie()})));
        for (const sim_air_frame &f : take())
            if (f.bytes[0] == 0x50)
                return f.bytes;
        return {};
    }
};

TEST_F(ApScriptsTest, CountryElementInBeaconsAndProbeResponses)
{
    struct country_case {
        const char *cc;
        std::vector<UCHAR> triplets;
        std::vector<UCHAR> body;    // empty: no element
    };
    // The body is the two letters, a space and the triplets: 3 + 3 = 6 bytes for one triplet, 3 +
    // 6 = 9 for two, padded to 10. An empty code must give no element even though triplets are
    // passed.
    const country_case cases[] = {
        {"", {1, 11, 20}, {}},
        {"DE", {1, 13, 20}, {'D', 'E', ' ', 1, 13, 20}},
        // Two triplets make an odd length: a pad octet follows.
        {"JP", {1, 13, 20, 14, 1, 20}, {'J', 'P', ' ', 1, 13, 20, 14, 1, 20, 0}},
    };
    // Starting with a country set makes the first case prove a removal, not just an element that
    // never was there.
    sim_ap_config c;
    c.country = "US";
    make(c);
    const std::vector<sim_ie> first = elements(sim_ap_beacon_frame(ap), 36);
    ASSERT_NE(find(first, 7), nullptr);
    EXPECT_EQ(find(first, 7)->body, (std::vector<uint8_t>{'U', 'S', ' ', 1, 11, 20}));
    for (const country_case &cc : cases) {
        SCOPED_TRACE(cc.cc);
        sim_ap_set_country(ap, cc.cc, cc.triplets);
        const std::vector<UCHAR> probe = probe_answer();
        ASSERT_FALSE(probe.empty());
        for (const std::vector<sim_ie> &ies : {elements(sim_ap_beacon_frame(ap), 36), elements(probe, 36)}) {
            const sim_ie *e = find(ies, 7);
            if (cc.body.empty()) {
                EXPECT_EQ(e, nullptr);
                continue;
            }
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->body, std::vector<uint8_t>(cc.body.begin(), cc.body.end()));
            // Its place: after the DS parameter set (and the TIM of a beacon).
            size_t at_country = 0, at_ds = 0;
            for (size_t i = 0; i < ies.size(); ++i) {
                if (ies[i].id == 7)
                    at_country = i;
                if (ies[i].id == 3)
                    at_ds = i;
            }
            EXPECT_GT(at_country, at_ds);
        }
    }
}

TEST_F(ApScriptsTest, DeauthenticationAtAScriptedTime)
{
    struct sched_case {
        const char *name;
        bool broadcast;
        ULONG after_ms;
        USHORT reason;
    };
    static const sched_case cases[] = {
        {"to the station", false, 250, 7},
        {"broadcast", true, 40, 3},
        {"at once", false, 0, 1},
    };
    for (const sched_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_ap_destroy(ap);
        make(sim_ap_config{});
        // Open system authentication: algorithm 0, sequence 1, status 0, each two bytes
        // little-endian. The association request follows, and without RSN no handshake gets in the
        // way of the scripted frame.
        send(to_ap(0xB0, {0, 0, 1, 0, 0, 0}));
        send(to_ap(0x00, assoc_body()));
        ASSERT_EQ(sim_ap_associated(ap), 1);
        take();
        sim_ap_schedule_deauth(ap, c.broadcast ? nullptr : kSta, c.reason, c.after_ms);
        // after_ms is unsigned, so subtracting 1 from the "at once" case would wrap to a very long
        // wait.
        if (c.after_ms) {
            plat_clock_advance_ms(c.after_ms - 1);
            EXPECT_TRUE(take().empty()) << "not before its time";
        }
        // This millisecond completes after_ms exactly: 249 + 1 for the first case.
        plat_clock_advance_ms(1);
        std::vector<sim_air_frame> v = take();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].bytes[0], 0xC0);
        EXPECT_EQ(0, std::memcmp(&v[0].bytes[4], c.broadcast ? kBcast : kSta, 6));
        EXPECT_EQ(u16(v[0].bytes, 24), c.reason);
        EXPECT_EQ(sim_ap_associated(ap), 0);
        plat_clock_advance_ms(1000);
        EXPECT_TRUE(take().empty()) << "once";
    }
    // A second script replaces the first; one pending at destruction never fires.
    sim_ap_schedule_deauth(ap, kSta, 4, 100);
    sim_ap_schedule_deauth(ap, kSta, 5, 300);
    // 300 ms pass both times, so a first script still alive would show as a second frame. No
    // station is associated by now, and the deauthentication goes out all the same.
    plat_clock_advance_ms(300);
    std::vector<sim_air_frame> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(u16(v[0].bytes, 24), 5);
    sim_ap_schedule_deauth(ap, kSta, 6, 100);
    sim_ap_destroy(ap);
    // Cleared so that nothing uses the destroyed access point later on.
    ap = nullptr;
    plat_clock_advance_ms(200);
    EXPECT_TRUE(take().empty());
}

TEST_F(ApScriptsTest, SecondAccessPointOfTheSameNetworkForRoaming)
{
    make(wpa2());
    const UCHAR bssid2[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};
    const sim_ap_config c2 = sim_ap_roam_config(cfg, bssid2, 6);
    EXPECT_EQ(c2.ssid, cfg.ssid);
    EXPECT_EQ(c2.passphrase, cfg.passphrase);
    EXPECT_EQ(c2.channel, 6);
    sim_ap *ap2 = sim_ap_create(air, c2);
    // Both answer a probe for the SSID, each under its own BSSID.
    send(mgmt(0x40, kBcast, kBcast, join({ssid_ie(), rates_ie()})));
    // Counts the responses whose transmitter address, at byte 10, is one of the two BSSIDs.
    int answers = 0;
    for (const sim_air_frame &f : take())
        if (f.bytes[0] == 0x50)
            answers += std::memcmp(&f.bytes[10], cfg.bssid, 6) == 0 || std::memcmp(&f.bytes[10], bssid2, 6) == 0;
    EXPECT_EQ(answers, 2);

    // Keyed with the first, the station reassociates with the second, which
    // runs its own handshake with the same PSK.
    handshake();
    take();
    const sim_ap_config first = cfg;
    // The fixture's helpers work from cfg, so putting the second configuration there turns the
    // station's frames and keys to the second access point. The old one is kept for its BSSID.
    cfg = c2;
    send(to_ap(0xB0, {0, 0, 1, 0, 0, 0}));
    // A reassociation request has the address of the current access point between the listen
    // interval and the elements; an association request has none.
    send(to_ap(0x20, join({{0x01, 0x04, 10, 0}, std::vector<UCHAR>(first.bssid, first.bssid + 6), ssid_ie(), rates_ie(),
                           apauth_fx::kStaRsn})));
    std::vector<sim_eapol_key> m = eapols(take());
    ASSERT_EQ(m.size(), 1u);
    derive(cfg.passphrase.c_str(), m[0]);
    send(eapol_frame(msg2(m[0].replay)));
    m = eapols(take());
    ASSERT_EQ(m.size(), 1u);
    send(eapol_frame(ack(m[0].replay, true)));
    EXPECT_TRUE(sim_ap_sta_keyed(ap2, kSta));
    UCHAR tk1[16], tk2[16];
    // The station never took leave of the first access point, so that one still holds its key and
    // the two can be compared.
    ASSERT_TRUE(sim_ap_sta_tk(ap, kSta, tk1));
    ASSERT_TRUE(sim_ap_sta_tk(ap2, kSta, tk2));
    EXPECT_NE(0, std::memcmp(tk1, tk2, 16)) << "another BSSID and ANonce, another key";
    // Fading one leaves the other's signal as it was.
    sim_ap_fade(ap, 5, 1000);
    plat_clock_advance_ms(1000);
    EXPECT_EQ(sim_ap_rssi(ap), 5);
    EXPECT_EQ(sim_ap_rssi(ap2), c2.rssi);
    sim_ap_destroy(ap2);
}

// The capture shows the handshake as EAPOL data and what follows as
// CCMP-protected data, in a form analysers read.
TEST_F(ApScriptsTest, CaptureShowsEapolAndCcmpAsSuch)
{
    std::FILE *cap = std::tmpfile();
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(sim_pcap_air_begin(cap));
    // The capture is attached before the access point exists, so that all four messages are in it.
    sim_air_set_capture(air, cap);
    make(wpa2());
    handshake();
    std::vector<UCHAR> clear = {0x08, 0x01, 0, 0};
    clear.insert(clear.end(), cfg.bssid, cfg.bssid + 6);
    clear.insert(clear.end(), kSta, kSta + 6);
    clear.insert(clear.end(), cfg.bssid, cfg.bssid + 6);
    clear.insert(clear.end(), {0x20, 0, 0xAA, 0xAA, 3, 0, 0, 0, 8, 0, 0x45, 0});
    send(protect(clear, ptk + 32, 1));
    // Detached before the file is read and closed, so that no later frame is written to it.
    sim_air_set_capture(air, nullptr);
    ASSERT_EQ(std::fflush(cap), 0);
    std::rewind(cap);
    std::vector<UCHAR> file;
    for (int ch; (ch = std::fgetc(cap)) != EOF;)
        file.push_back(static_cast<UCHAR>(ch));
    std::fclose(cap);

    // A pcap file opens with a 24-byte header, whose link type starts at byte 20, low byte first.
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(file[20], SIM_PCAP_LINKTYPE_RADIOTAP);
    int eapol = 0, protected_data = 0;
    size_t at = 24;
    while (at + 16 <= file.size()) {
        // Each record has a 16-byte header with the captured length at offset 8, little-endian.
        // The top byte is widened before the shift, since shifting it by 24 as an int could reach
        // the sign bit.
        const size_t len = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | size_t(file[at + 11]) << 24;
        ASSERT_LE(at + 16 + len, file.size());
        const UCHAR *rec = &file[at + 16];
        const size_t rt = rec[2] | rec[3] << 8;
        ASSERT_LT(rt, len);
        // Byte 8 is the first field behind the fixed radiotap header. It is the flags byte as long
        // as the header has a single presence word and no timestamp, which would come before it.
        const UCHAR rt_flags = rec[8];
        const UCHAR *f = rec + rt;
        const size_t n = len - rt;
        if (n >= 24 && (f[0] & 0x0C) == 0x08) {
            if (f[1] & 0x40) {
                protected_data++;
                EXPECT_EQ(rt_flags & 0x04, 0x04) << "flagged as encrypted";
                // At least 24 bytes of header, 8 of CCMP header and 8 of MIC, which also covers
                // the read of byte 27.
                ASSERT_GE(n, 24u + 8 + 8);
                EXPECT_EQ(f[27] & 0x20, 0x20) << "CCMP header with ExtIV";
            } else if (n >= 32 && std::memcmp(f + 24, apauth_fx::kSnapEapol, 8) == 0) {
                eapol++;
                EXPECT_EQ(rt_flags & 0x04, 0);
            }
        }
        at += 16 + len;
    }
    // Ending exactly at the file's size shows that no broken record was left over.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(eapol, 4) << "the four messages of the handshake";
    EXPECT_EQ(protected_data, 2) << "the station's frame and its echo";
}

} // namespace scripts_test
