// The pieces of the P2P device and the protocol object that stand on their
// own: the retransmission filter, device-type matching, the address text,
// the probe-response element of a device with many secondary types, the
// records kept for the port's answers, and the listen timing by the vaps
// beside the device.
#include <cstring>
#include <string>
#include <vector>
#include "tests/umac/p2p/p2p_fixture.h"
#include "umac/p2p/ieee80211_p2p_device.h"

namespace {

using bytes = std::vector<UCHAR>;

class P2pDeviceUnitTest : public P2pTest {
protected:
    void SetUp() override
    {
        P2pTest::SetUp();
        device.ic = ic;
        device.os = ic->ic_osdev;
        qfw_os_spinlock_init(&device.lock);
    }
    void TearDown() override
    {
        if (device.sec_dev_types)
            OS_MEM_FREE(device.sec_dev_types);
        if (prot.sec_dev_types)
            OS_MEM_FREE(prot.sec_dev_types);
        qfw_os_lock_destroy(&device.lock);
        P2pTest::TearDown();
    }
    // An action frame from ta with that sequence-control value.
    static bytes action(const UCHAR *ta, USHORT seq, bool retry)
    {
        bytes f(26, 0);
        f[0] = 0xD0;
        f[1] = retry ? 0x08 : 0;
        std::memcpy(&f[10], ta, 6);
        f[22] = static_cast<UCHAR>(seq);
        f[23] = static_cast<UCHAR>(seq >> 8);
        return f;
    }
    int check(const bytes &f) { return wlan_p2p_peer_cache_check(&device, f.data(), static_cast<ULONG>(f.size())); }
};

TEST_F(P2pDeviceUnitTest, RetransmittedActionFramesAreRaisedOnce)
{
    const bytes first = action(kPeer, 0x120, false), again = action(kPeer, 0x120, true);
    EXPECT_EQ(check(first), 1);
    EXPECT_EQ(check(again), 0) << "a retransmission of the frame just taken";
    EXPECT_EQ(check(action(kPeer, 0x130, true)), 1) << "a new frame with the Retry bit";
    EXPECT_EQ(check(action(kPeer, 0x130, false)), 1) << "no Retry bit: a frame of its own";
    // After 2000 ms the peer's entry is gone: the same frame is raised again.
    EXPECT_EQ(check(action(kPeer, 0x140, false)), 1);
    plat_clock_advance_ms(2001);
    EXPECT_EQ(check(action(kPeer, 0x140, true)), 1);
}

TEST_F(P2pDeviceUnitTest, AnEleventhPeerIsAcceptedAndNotRecorded)
{
    for (UCHAR i = 1; i <= 10; ++i) {
        const UCHAR ta[6] = {0x02, 0, 0, 0, 0x10, i};
        ASSERT_EQ(check(action(ta, 0x10, false)), 1);
    }
    const UCHAR eleventh[6] = {0x02, 0, 0, 0, 0x10, 11};
    EXPECT_EQ(check(action(eleventh, 0x10, false)), 1);
    EXPECT_EQ(check(action(eleventh, 0x10, true)), 1) << "not recorded, so not known as a retransmission";
}

TEST_F(P2pDeviceUnitTest, RequestedDeviceTypes)
{
    const UCHAR cat1_any[8] = {0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const UCHAR cat1_exact[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    const UCHAR cat1_other_sub[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x02};
    const UCHAR cat7[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    const UCHAR none[8] = {};
    // Without a primary type every request is accepted.
    EXPECT_EQ(wlan_p2p_req_dev_type_match(&device, cat7), 1);
    ASSERT_EQ(wlan_p2p_set_primary_dev_type(&device, cat1_exact), STATUS_SUCCESS);
    struct row {
        const UCHAR *req;
        int want;
    } rows[] = {{none, 1}, {cat1_any, 1}, {cat1_exact, 1}, {cat1_other_sub, 0}, {cat7, 0}};
    for (const row &r : rows)
        EXPECT_EQ(wlan_p2p_req_dev_type_match(&device, r.req), r.want) << hexs(r.req, 8);
    // A secondary type matches as well.
    ASSERT_EQ(wlan_p2p_set_secondary_dev_type(&device, 1, cat7), STATUS_SUCCESS);
    EXPECT_EQ(wlan_p2p_req_dev_type_match(&device, cat7), 1);
    EXPECT_EQ(wlan_p2p_set_primary_dev_type(&device, none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_p2p_set_secondary_dev_type(&device, 1, none), STATUS_INVALID_PARAMETER);
}

TEST_F(P2pDeviceUnitTest, AddressTextGoesIntoTheCallersBuffer)
{
    const UCHAR a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, b[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    char ta[P2P_MAC_TEXT_LEN], tb[P2P_MAC_TEXT_LEN];
    EXPECT_EQ(wlan_p2p_mac_to_text(a, ta), ta);
    wlan_p2p_mac_to_text(b, tb);
    // Two texts made one after the other each keep their own address.
    EXPECT_STREQ(ta, "02:11:22:33:44:55");
    EXPECT_STREQ(tb, "02:aa:bb:cc:dd:ee");
    EXPECT_STREQ(wlan_p2p_mac_to_text(nullptr, ta), "");
}

// The probe-response element of a device with many secondary types: whole
// attributes over as many P2P elements as they need, each element's length
// in its byte, and a list the Device Info count cannot hold refused.
TEST_F(P2pDeviceUnitTest, ProbeResponseElementOfManySecondaryTypes)
{
    for (ULONG n : {0u, 1u, 30u, 255u}) {
        SCOPED_TRACE(n);
        bytes list(8 * n);
        for (ULONG i = 0; i < n; ++i) {
            list[8 * i + 1] = static_cast<UCHAR>(1 + i % 10);
            list[8 * i + 7] = static_cast<UCHAR>(i);
        }
        ASSERT_EQ(wlan_p2p_prot_set_dev_type(&prot, 1, n ? list.data() : nullptr, 8 * n), STATUS_SUCCESS);
        EXPECT_EQ(prot.num_sec_dev_types, n);
        UCHAR buf[2400];
        ULONG len = 0;
        ASSERT_EQ(wlan_p2p_build_proberesp_p2p_ie(&prot, buf, sizeof buf, &len), STATUS_SUCCESS);
        // Every element is a P2P element within the buffer, and together
        // they parse back to the device's secondary types.
        ULONG at = 0, elements = 0;
        while (at < len) {
            ASSERT_LE(at + 2 + buf[at + 1], len);
            EXPECT_EQ(buf[at], 0xDD);
            EXPECT_EQ(std::memcmp(buf + at + 2, "\x50\x6F\x9A\x09", 4), 0);
            at += 2 + buf[at + 1];
            ++elements;
        }
        EXPECT_EQ(at, len);
        EXPECT_GE(elements, 1 + 8 * n / 251);
        ieee80211_p2p_parse_result r{};
        ASSERT_EQ(ieee80211_p2p_parse_ies(prot.os, ic, buf, len, &r), 0);
        EXPECT_EQ(r.num_sec_dev_types, static_cast<UCHAR>(n));
        ieee80211_p2p_parse_result_free(&r);
        // Too small a buffer is refused, never overrun.
        UCHAR small[40];
        std::memset(small, 0xA5, sizeof small);
        ULONG small_len = 0;
        if (len > 30) {
            EXPECT_NE(wlan_p2p_build_proberesp_p2p_ie(&prot, small, 30, &small_len), STATUS_SUCCESS);
            for (int i = 30; i < 40; ++i)
                EXPECT_EQ(small[i], 0xA5);
        }
    }
    bytes too_many(8 * 256, 0x01);
    EXPECT_EQ(wlan_p2p_prot_set_dev_type(&prot, 1, too_many.data(), 8 * 256), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_p2p_prot_set_dev_type(&prot, 1, too_many.data(), 12), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_p2p_prot_set_dev_type(&prot, 0, too_many.data(), 7), STATUS_INVALID_PARAMETER);
}

// A received request reaches the port with an opaque id; the port's copy
// comes from the kept record by that id, until the record ages out or is
// pushed out by newer ones; an id the object never gave finds nothing.
TEST_F(P2pDeviceUnitTest, ReceivedRecordsAreKeptByIdForThePortsAnswer)
{
    auto go_neg_req = [](UCHAR token) {
        bytes b = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x07, token};
        bytes attrs = hexb("02 02 00 25 00 04 01 00 0E");
        bytes e = {0xDD, static_cast<UCHAR>(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
        e.insert(e.end(), attrs.begin(), attrs.end());
        b.insert(b.end(), e.begin(), e.end());
        return b;
    };
    // GO Negotiation Requests heard from the peer (body after the header).
    for (UCHAR t = 1; t <= 3; ++t)
        receive(go_neg_req(t));
    ASSERT_EQ(port.rx.size(), 3u);
    const ULONG id1 = port.rx[0].ctx_id, id3 = port.rx[2].ctx_id;
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id3);
    wlan_p2p_rx_record *copy = wlan_p2p_prot_dup_parsed_frame(&prot, id1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parse.dialog_token, 1);
    // The copy's attributes point into the copy.
    ASSERT_NE(copy->parse.go_intent, nullptr);
    EXPECT_EQ(copy->parse.go_intent[0], 0x0E);
    wlan_p2p_action_params p{};
    p.type = P2P_REQ_GO_NEG_RESP;
    p.u.resp.ctx = copy;
    wlan_p2p_prot_free_parsed_frame(&prot, &p);
    EXPECT_EQ(p.u.resp.ctx, nullptr);
    EXPECT_EQ(wlan_p2p_prot_dup_parsed_frame(&prot, 0), nullptr);
    EXPECT_EQ(wlan_p2p_prot_dup_parsed_frame(&prot, id3 + 1000), nullptr) << "an id never given";
    // Eight are kept: more push the oldest out.
    for (UCHAR t = 4; t <= 9; ++t)
        receive(go_neg_req(t));
    EXPECT_EQ(wlan_p2p_prot_dup_parsed_frame(&prot, id1), nullptr) << "the oldest record was pushed out";
    wlan_p2p_rx_record *c3 = wlan_p2p_prot_dup_parsed_frame(&prot, id3);
    ASSERT_NE(c3, nullptr);
    wlan_p2p_rx_record_free(c3);
    // After a minute nothing is kept.
    plat_clock_advance_ms(P2P_RX_KEEP_MS + 1);
    EXPECT_EQ(wlan_p2p_prot_dup_parsed_frame(&prot, id3), nullptr);
    for (const wlan_p2p_rx_keep &k : prot.rx_keep)
        EXPECT_EQ(k.id, 0u);
}

// Listen period and interval by the vaps beside the device's own.
TEST_F(P2pDeviceUnitTest, ListenTimingByTheVapsBesideTheDevice)
{
    struct row {
        const char *name;
        ULONG other_mode;
        bool running;
        ULONG mode;
        USHORT period, interval;
    } rows[] = {
        {"alone, mode 1", 99, false, 1, 500, 1000},
        {"alone, mode 2", 99, false, 2, 500, 500},
        {"not discoverable", 99, false, 0, 0, 0},
        {"station running, mode 1", IEEE80211_M_STA, true, 1, 300, 1200},
        {"station running, mode 2", IEEE80211_M_STA, true, 2, 400, 450},
        {"station idle", IEEE80211_M_STA, false, 1, 500, 1000},
        {"access point running, mode 1", IEEE80211_M_HOSTAP, true, 1, 175, 400},
        {"access point running, mode 2", IEEE80211_M_HOSTAP, true, 2, 175, 300},
        {"ad hoc running", IEEE80211_M_IBSS, true, 1, 175, 400},
        {"access point idle", IEEE80211_M_HOSTAP, false, 1, 500, 1000},
    };
    // The device's own vap (not running) and one other, changed per row.
    prot.vap = add_vap(IEEE80211_M_HOSTAP, false);
    ieee80211vap *other = add_vap(IEEE80211_M_MONITOR, false);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        other->vap_opmode = r.other_mode == 99 ? IEEE80211_M_MONITOR : r.other_mode;
        other->vap_state_flags = r.running ? IEEE80211_VAP_RUNNING : 0;
        USHORT period = 1, interval = 1;
        wlan_p2p_disc_get_timing(&prot, r.mode, &period, &interval);
        EXPECT_EQ(period, r.period);
        EXPECT_EQ(interval, r.interval);
    }
}

TEST_F(P2pDeviceUnitTest, SendAtOnceOnlyWithMoreThan14MsOfTheVisitLeft)
{
    wlan_p2p_tx_req req{};
    req.peer_freq = 2437;
    const ULONGLONG now = OS_GET_UPTIME_MS();
    plat_clock_advance_ms(1000);
    struct row {
        const char *name;
        ULONG on_chan;
        USHORT visit_freq;
        ULONG spent, duration;
        bool parked;
        int want;
    } rows[] = {
        {"100 ms left", 1, 2437, 200, 300, false, 1},
        {"15 ms left", 1, 2437, 85, 100, false, 1},
        {"14 ms left", 1, 2437, 86, 100, false, 0},
        {"past its end", 1, 2437, 400, 300, false, 0},
        {"another channel", 1, 2412, 0, 300, false, 0},
        {"not yet on the channel", 0, 2437, 0, 300, false, 0},
        {"a request parked", 1, 2437, 0, 300, true, 0},
    };
    wlan_p2p_tx_req other{};
    for (const row &r : rows) {
        prot.scan.on_chan = r.on_chan;
        prot.scan.visit_freq = r.visit_freq;
        prot.scan.visit_start = now + 1000 - r.spent;
        prot.scan.visit_duration = r.duration;
        prot.parked = r.parked ? &other : nullptr;
        EXPECT_EQ(wlan_p2p_can_send_now(&prot, &req), r.want) << r.name;
    }
    prot.parked = nullptr;
}

// The group channel cache: two entries found by address or SSID while
// younger than a minute; a third group takes the older entry's place.
TEST_F(P2pDeviceUnitTest, GroupChannelCacheKeysAgeAndReplacement)
{
    const UCHAR a[6] = {0x02, 0, 0, 0, 0, 0x0A}, b[6] = {0x02, 0, 0, 0, 0, 0x0B}, c[6] = {0x02, 0, 0, 0, 0, 0x0C};
    const UCHAR ssid[] = "DIRECT-ab";
    auto find = [&](const UCHAR *addr, const UCHAR *s, ULONG len) {
        ULONG freq = 0;
        return wlan_p2p_group_chan_cache_find(&prot, addr, s, len, &freq) ? freq : 0;
    };
    wlan_p2p_group_chan_cache_add(&prot, a, nullptr, 0, 2412);
    plat_clock_advance_ms(10);
    wlan_p2p_group_chan_cache_add(&prot, nullptr, ssid, 9, 2437);
    EXPECT_EQ(find(a, nullptr, 0), 2412u);
    EXPECT_EQ(find(nullptr, ssid, 9), 2437u);
    EXPECT_EQ(find(nullptr, ssid, 8), 0u) << "an SSID of another length";
    EXPECT_EQ(find(b, nullptr, 0), 0u);
    // The same key again updates its own entry, and its time.
    plat_clock_advance_ms(10);
    wlan_p2p_group_chan_cache_add(&prot, a, nullptr, 0, 2462);
    EXPECT_EQ(find(a, nullptr, 0), 2462u);
    EXPECT_EQ(find(nullptr, ssid, 9), 2437u);
    // A third group replaces the older entry (the SSID's).
    plat_clock_advance_ms(10);
    wlan_p2p_group_chan_cache_add(&prot, b, nullptr, 0, 2417);
    EXPECT_EQ(find(nullptr, ssid, 9), 0u);
    EXPECT_EQ(find(a, nullptr, 0), 2462u);
    EXPECT_EQ(find(b, nullptr, 0), 2417u);
    // Entries serve for 60 000 ms and no longer.
    wlan_p2p_group_chan_cache_add(&prot, c, nullptr, 0, 2422);
    plat_clock_advance_ms(60000);
    EXPECT_EQ(find(c, nullptr, 0), 2422u);
    plat_clock_advance_ms(1);
    EXPECT_EQ(find(c, nullptr, 0), 0u);
}

} // namespace

namespace {

// The scan control's programs: the social scan dwells 20 ms on each of
// 1, 6 and 11, actively and passively alike; the single-channel scan and
// the full scan keep their own dwells.
TEST_F(P2pDeviceUnitTest, ScanControlDwellsByMode)
{
    wlan_p2p_scan_ctl &sc = prot.scan;
    sc.vap = devvap;
    sc.social[0] = 1;
    sc.social[1] = 6;
    sc.social[2] = 11;
    sc.chans[0] = 1;
    sc.chans[1] = 6;
    sc.chan_count = 2;
    sc.known_freq = 2437;
    sc.active = 1;
    struct row {
        const char *name;
        ULONG mode;
        LONG active, passive, repeat;
        std::vector<ULONG> chans;
    } rows[] = {
        {"social", P2P_SCAN_SOCIAL, 20, 20, 0, {1, 6, 11}},
        {"single", P2P_SCAN_SINGLE, 40, 110, 20, {2437}},
        {"full, active", P2P_SCAN_FULL, 20, 110, 15, {1, 6}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // No scheduler here: the start is refused, the parameters are set.
        wlan_p2p_scan_setup(&sc, r.mode, nullptr, nullptr);
        const ieee80211_scan_params &p = sc.params;
        EXPECT_EQ(p.min_dwell_time_active, r.active);
        EXPECT_EQ(p.max_dwell_time_active, r.active);
        EXPECT_EQ(p.min_dwell_time_passive, r.passive);
        EXPECT_EQ(p.max_dwell_time_passive, r.passive);
        EXPECT_EQ(p.repeat_probe_time, r.repeat);
        ASSERT_EQ(p.num_channels, r.chans.size());
        EXPECT_EQ(std::vector<ULONG>(p.chan_list, p.chan_list + p.num_channels), r.chans);
    }
}

} // namespace
