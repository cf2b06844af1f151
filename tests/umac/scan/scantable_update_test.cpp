// The scan table's update from beacons and probe responses: matching by
// transmitter and SSID, hidden SSIDs, aging out, the RSSI average, the two
// stored frames, references, flush and the table's bound.
#include <gtest/gtest.h>
#include "scantable_fixture.h"

namespace scantable_update_test {

using namespace scantable_fixture;

// A hidden-SSID beacon from an AP known by name refreshes the named entry
// only when it is the home AP; either way the hidden SSID gets its own entry.
TEST_F(ScanTableTest, HiddenSsidBeaconVersusNamedEntry)
{
    struct row {
        const char *what;
        bool has_ssid;
        std::string ssid;
        bool home;
    };
    const row rows[] = {
        {"no SSID element, other AP", false, "", false},
        {"length 0, other AP", true, "", false},
        {"all-zero SSID, other AP", true, std::string(4, '\0'), false},
        {"no SSID element, home AP", false, "", true},
        {"all-zero SSID, home AP", true, std::string(4, '\0'), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ieee80211_scan_table_flush(st);
        std::memset(vap->vap_bss->bssid, 0, 6);
        vap->vap_bss->esslen = 0;
        if (r.home)
            make_home("home");
        scantbl_frame_spec named;
        named.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
        ieee80211_scan_entry *se = hear(named, 20);
        ASSERT_NE(se, nullptr);
        const ULONG t0 = se->se_timestamp;
        plat_clock_advance_ms(100);
        scantbl_frame_spec hidden;
        hidden.has_ssid = r.has_ssid;
        hidden.ssid = r.ssid;
        ieee80211_scan_entry *h = hear(hidden, 40);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, se);
        EXPECT_EQ(entries().size(), 2u);
        if (r.home) {
            EXPECT_EQ(se->se_timestamp, t0 + 100);
            EXPECT_EQ(se->se_rssi, 40);
        } else {
            EXPECT_EQ(se->se_timestamp, t0);
            EXPECT_EQ(se->se_rssi, 20);
        }
        // The named entry keeps its name and its probe response.
        UCHAR len = 0;
        const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
        ASSERT_NE(ssid, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ssid), len), "home");
        EXPECT_EQ(se->se_subtype, IEEE80211_SCAN_SUBTYPE_PROBE_RESP);
        // A second hidden beacon finds the hidden entry again.
        EXPECT_EQ(hear(hidden, 40), h);
    }
}

// A hidden-SSID beacon of the same BSSID on another channel ages a
// non-home entry out at once; the home AP is kept.
TEST_F(ScanTableTest, ChannelChangeWithHiddenSsidAgesOutNonHomeEntry)
{
    for (bool home : {false, true}) {
        SCOPED_TRACE(home ? "home AP" : "other AP");
        ieee80211_scan_table_flush(st);
        if (home)
            make_home("home");
        ic->ic_curchan = ch6;
        plat_clock_advance_ms(10);
        ieee80211_scan_entry *se = hear({});
        ASSERT_NE(se, nullptr);
        ASSERT_NE(se->se_timestamp, 0u);
        ic->ic_curchan = ch11;
        scantbl_frame_spec hidden;
        hidden.has_ssid = false;
        hear(hidden);
        if (home) {
            EXPECT_NE(se->se_timestamp, 0u);
        } else {
            EXPECT_EQ(se->se_timestamp, 0u);
            EXPECT_EQ(se->se_other_time, 0u);
        }
        EXPECT_EQ(wlan_channel_ieee(se->se_chan), 6);
        // The named beacon on the new channel refreshes it and moves it.
        EXPECT_EQ(hear({}), se);
        EXPECT_NE(se->se_timestamp, 0u);
        EXPECT_EQ(wlan_channel_ieee(se->se_chan), 11);
    }
}

// The home AP is the vap's own BSSID to the last byte: a BSS one byte
// away ages out like any other, and a frame of the home AP's transmitter
// under a BSSID one byte away does not update the home entry.
TEST_F(ScanTableTest, HomeIsTheOwnBssidToTheLastByte)
{
    const UCHAR near[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    make_home("home");
    vap->vap_bss->bssid[5] ^= 0x01;
    ic->ic_curchan = ch6;
    plat_clock_advance_ms(10);
    ieee80211_scan_entry *se = hear({});
    ASSERT_NE(se, nullptr);
    ic->ic_curchan = ch11;
    scantbl_frame_spec hidden;
    hidden.has_ssid = false;
    hear(hidden);
    EXPECT_EQ(se->se_timestamp, 0u) << "not the home AP: aged out";

    ieee80211_scan_table_flush(st);
    make_home("home");
    ic->ic_curchan = ch6;
    se = hear({}, 20);
    ASSERT_NE(se, nullptr);
    scantbl_frame_spec other;
    other.bssid = near;
    EXPECT_EQ(hear(other, 60), se);
    EXPECT_EQ(se->se_avgrssi, 128 * 20) << "the home entry keeps its own BSSID's signal";
    EXPECT_EQ(std::memcmp(se->se_bssid, kAp, 6), 0);
    EXPECT_EQ(hear({}, 60), se);
    EXPECT_GT(se->se_avgrssi, 128 * 20);
}

// A transmitter's frame under a BSSID one last byte away from its entry's
// is another BSS: a hidden beacon of it on another channel leaves the entry
// alone, and an ad hoc entry takes the new BSSID (a merge), so it is no
// longer the home entry of the old one and takes the frame's signal.
TEST_F(ScanTableTest, ABssidOneLastByteAwayIsAnotherBssOfTheTransmitter)
{
    const UCHAR near[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    ic->ic_curchan = ch6;
    plat_clock_advance_ms(10);
    ieee80211_scan_entry *se = hear({});
    ASSERT_NE(se, nullptr);
    const ULONG t0 = se->se_timestamp;
    ASSERT_NE(t0, 0u);
    ic->ic_curchan = ch11;
    scantbl_frame_spec hidden;
    hidden.has_ssid = false;
    hidden.bssid = near;
    hear(hidden);
    EXPECT_EQ(se->se_timestamp, t0) << "not aged out by another BSS";
    EXPECT_EQ(wlan_channel_ieee(se->se_chan), 6);
    EXPECT_EQ(std::memcmp(se->se_bssid, kAp, 6), 0);

    ieee80211_scan_table_flush(st);
    make_home("home");
    ic->ic_curchan = ch6;
    scantbl_frame_spec adhoc;
    adhoc.cap = 0x0002;
    se = hear(adhoc, 20);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->se_avgrssi, 128 * 20);
    adhoc.bssid = near;
    EXPECT_EQ(hear(adhoc, 60), se);
    EXPECT_EQ(std::memcmp(se->se_bssid, near, 6), 0);
    EXPECT_GT(se->se_avgrssi, 128 * 20);
}

// Frames of the same transmitter in another band make another entry.
TEST_F(ScanTableTest, SameTransmitterInAnotherBandIsAnotherEntry)
{
    ieee80211_scan_entry *a = hear({});
    ic->ic_curchan = ch36;
    ieee80211_scan_entry *b = hear({});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(entries().size(), 2u);
}

// The average in 1/128 dB: the first sample and a sample after more than
// 5 s set it to 128 x RSSI; samples below -20 leave it; negative samples
// average without wrapping.
// A frame is entered on the channel it was received on, as the receive
// status gives its frequency, not on the channel the radio is on when the
// frame is processed (here channel 6).
TEST_F(ScanTableTest, AFrameIsEnteredOnTheChannelItWasReceivedOn)
{
    const struct {
        const char *name;
        ULONG freq;
        const ieee80211_channel *expected;
    } rows[] = {
        {"received on the current channel", 2437, ch6},
        {"received on 11, processed after the move to 6", 2462, ch11},
        {"received on 36, processed after the move to 6", 5180, ch36},
        {"frequency not known", 0, ch6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const ieee80211_channel *rx = ieee80211_scan_channel_of_freq(ic, r.freq);
        ASSERT_NE(rx, nullptr);
        EXPECT_EQ(rx->chan_freq, r.expected->chan_freq);
        std::vector<UCHAR> f = scantable_fixture::scantbl_frame({});
        ieee80211_scan_entry *se = ieee80211_scan_table_update_on(vap, rx, f.data(), static_cast<ULONG>(f.size()),
                                                                  IEEE80211_SCAN_SUBTYPE_BEACON, 30);
        ASSERT_NE(se, nullptr);
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
        ASSERT_NE(ieee80211_scan_entry_channel(se), nullptr);
        EXPECT_EQ(ieee80211_scan_entry_channel(se)->chan_freq, r.expected->chan_freq);
        EXPECT_EQ(ic->ic_curchan, ch6);
    }
}

TEST_F(ScanTableTest, RssiAverage)
{
    struct sample {
        ULONG after_ms;
        LONG rssi;
    };
    struct row {
        const char *what;
        std::vector<sample> samples;
        LONG avg;
        UCHAR reported;
    };
    const row rows[] = {
        {"first sample", {{0, 30}}, 3840, 30},
        {"average of two", {{0, 30}, {100, 10}}, 3520, 28},
        {"gap of 5000 ms keeps averaging", {{0, 30}, {5000, 10}}, 3520, 28},
        {"gap over 5000 ms restarts", {{0, 30}, {5001, 10}}, 1280, 10},
        {"below -20 leaves it", {{0, 30}, {100, -30}}, 3840, 30},
        {"negative samples", {{0, -10}, {100, -10}}, -1280, 246},
        {"-20 counts", {{0, -20}, {100, -20}, {100, -20}}, -2560, 236},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ieee80211_scan_table_flush(st);
        plat_clock_advance_ms(6000);
        ieee80211_scan_entry *se = nullptr;
        for (const sample &s : r.samples) {
            plat_clock_advance_ms(s.after_ms);
            se = hear({}, s.rssi);
        }
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->se_avgrssi, r.avg);
        EXPECT_EQ(wlan_scan_entry_rssi(se), r.reported);
        EXPECT_EQ(se->se_rssi, static_cast<CHAR>(r.samples.back().rssi));
    }
}

// Beacons and probe responses alternate: the entry keeps the last of each,
// each with its own elements; a WPS element heard only in probe responses
// is appended to the stored beacon.
TEST_F(ScanTableTest, AlternatingBeaconsAndProbeResponsesKeepOneCopyOfEach)
{
    wlan_set_device_param(ic, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE, 1);
    const std::vector<UCHAR> wps = {0xDD, 5, 0x00, 0x50, 0xF2, 0x04, 0x10};
    auto beacon = [&](UCHAR tag) {
        scantbl_frame_spec s;
        s.extra = {0xDD, 4, 0x02, 0x11, 0x22, tag};
        return s;
    };
    auto probe = [&](UCHAR tag) {
        scantbl_frame_spec s;
        s.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
        s.extra = {0xDD, 4, 0x02, 0x11, 0x22, tag};
        s.extra.insert(s.extra.end(), wps.begin(), wps.end());
        return s;
    };
    auto ies_of = [](const scantbl_frame_spec &s) {
        std::vector<UCHAR> f = scantbl_frame(s);
        return std::vector<UCHAR>(f.begin() + 36, f.end());
    };
    auto stored = [&](ieee80211_scan_entry *se, ULONG subtype) {
        USHORT n = 0;
        EXPECT_EQ(wlan_scan_specific_frame_copy_ie_data(se, subtype, nullptr, &n), 0);
        std::vector<UCHAR> b(n);
        EXPECT_EQ(wlan_scan_specific_frame_copy_ie_data(se, subtype, b.data(), &n), 0);
        return b;
    };
    ieee80211_scan_entry *se = hear(beacon(1));
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(hear(probe(2)), se);
    EXPECT_EQ(hear(beacon(3)), se);
    EXPECT_EQ(hear(probe(4)), se);
    EXPECT_EQ(hear(beacon(5)), se);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(stored(se, IEEE80211_SCAN_SUBTYPE_BEACON), ies_of(beacon(5)));
    EXPECT_EQ(stored(se, IEEE80211_SCAN_SUBTYPE_PROBE_RESP), ies_of(probe(4)));
    // The stored beacon's elements carry the probe response's WPS element.
    std::vector<UCHAR> all = ies_of(beacon(5));
    all.insert(all.end(), wps.begin(), wps.end());
    USHORT n = 0;
    const UCHAR *ies = ieee80211_scan_entry_ie_data(se, &n);
    EXPECT_EQ(std::vector<UCHAR>(ies, ies + n), all);
    ASSERT_NE(se->se_wps_kept, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(se->se_wps_kept, se->se_wps_kept + wps.size()), wps);
    ULONG own = 0;
    EXPECT_EQ(wlan_scan_specific_frame_ie_len(se, IEEE80211_SCAN_SUBTYPE_BEACON, &own), 0);
    EXPECT_EQ(own, ies_of(beacon(5)).size());
    // Element slots point into the stored copy.
    ASSERT_NE(ieee80211_scan_entry_rates(se), nullptr);
    EXPECT_GE(ieee80211_scan_entry_rates(se), ies);
    EXPECT_LT(ieee80211_scan_entry_rates(se), ies + n);
}

// Without the device parameter a beacon after a stored probe response is
// not stored (its times still are).
TEST_F(ScanTableTest, BeaconAfterProbeResponseNotStoredByDefault)
{
    scantbl_frame_spec probe;
    probe.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
    ieee80211_scan_entry *se = hear(probe);
    ASSERT_NE(se, nullptr);
    plat_clock_advance_ms(50);
    EXPECT_EQ(hear({}), se);
    EXPECT_EQ(se->se_subtype, IEEE80211_SCAN_SUBTYPE_PROBE_RESP);
    ULONG beaconIes = 1;
    EXPECT_EQ(wlan_scan_specific_frame_ie_len(se, IEEE80211_SCAN_SUBTYPE_BEACON, &beaconIes), 0);
    EXPECT_EQ(beaconIes, 0u);
    wlan_set_device_param(ic, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE, 1);
    EXPECT_EQ(hear({}), se);
    EXPECT_EQ(se->se_subtype, IEEE80211_SCAN_SUBTYPE_BEACON);
    wlan_set_device_param(ic, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE, 0);
}

// The reported count stops at 255 but the real one does not: more than 255
// holders releasing their references never take the table's reference, so
// a flush cannot free the entry under the remaining holders.
TEST_F(ScanTableTest, ReferenceCountFloorAndCeiling)
{
    ieee80211_scan_entry *se = hear({});
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 1);
    UCHAR last = 0;
    for (int i = 0; i < 300; ++i)
        last = wlan_scan_entry_add_reference(se, __func__, __LINE__);
    EXPECT_EQ(last, 255);
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 255);
    for (int i = 0; i < 254; ++i)
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    ieee80211_scan_table_flush(st);
    ASSERT_EQ(entries().size(), 1u) << "freed while 46 holders remain";
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 47);
    for (int i = 0; i < 46; ++i)
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 1);

    // The floor: an entry built by hand at 0 stays at 0.
    ieee80211_scan_entry loose{};
    EXPECT_EQ(ieee80211_scan_entry_remove_reference(&loose, __func__, __LINE__), 0);
    EXPECT_EQ(loose.se_refcount, 0);
    EXPECT_EQ(ieee80211_release_entry(ic, se), 1) << "a listed entry is not released";
}

// A flush frees what nobody references and keeps the rest, count unchanged.
TEST_F(ScanTableTest, FlushKeepsReferencedEntries)
{
    ieee80211_scan_entry *a = hear({});
    scantbl_frame_spec other;
    other.mac = other.bssid = kAp2;
    ieee80211_scan_entry *b = hear(other);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ieee80211_scan_entry_add_reference(b, __func__, __LINE__);
    const size_t before = plat_mem_outstanding();
    wlan_scan_table_flush(vap);
    EXPECT_LT(plat_mem_outstanding(), before);
    std::vector<ieee80211_scan_entry *> left = entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], b);
    EXPECT_EQ(ieee80211_scan_entry_refcount(b), 2);
    ieee80211_scan_entry_remove_reference(b, __func__, __LINE__);
    wlan_scan_table_flush(vap);
    EXPECT_TRUE(entries().empty());
}

// A reader holding a reference keeps reading the stored frame it took
// while a larger frame replaces it.
TEST_F(ScanTableTest, ReplacedFrameStaysReadableForHolders)
{
    ieee80211_scan_entry *se = hear({});
    ASSERT_NE(se, nullptr);
    ieee80211_scan_entry_add_reference(se, __func__, __LINE__);
    ieee80211_scan_entry_lock(se);
    USHORT n = 0;
    const UCHAR *ies = ieee80211_scan_entry_ie_data(se, &n);
    const std::vector<UCHAR> copy(ies, ies + n);
    ieee80211_scan_entry_unlock(se);
    for (int grow = 1; grow <= 3; ++grow) {
        scantbl_frame_spec bigger;
        bigger.extra.assign(static_cast<size_t>(2 + 100 * grow), 0);
        bigger.extra[0] = 0xDD;
        bigger.extra[1] = static_cast<UCHAR>(100 * grow);
        ASSERT_EQ(hear(bigger), se);
    }
    EXPECT_NE(ieee80211_scan_entry_ie_data(se, &n), ies);
    EXPECT_EQ(std::vector<UCHAR>(ies, ies + copy.size()), copy);
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// Spoofed beacons from ever new transmitters cannot grow the table past its
// bound: the least recently heard entry nobody holds makes room.
TEST_F(ScanTableTest, TableIsBounded)
{
    auto mac_of = [](ULONG i, UCHAR *m) {
        const UCHAR b[6] = {0x02, 0x00, 0x00, static_cast<UCHAR>(i >> 16), static_cast<UCHAR>(i >> 8),
                            static_cast<UCHAR>(i)};
        std::memcpy(m, b, 6);
    };
    UCHAR m[6];
    mac_of(0, m);
    scantbl_frame_spec s;
    s.mac = s.bssid = m;
    ieee80211_scan_entry *held = hear(s);
    ASSERT_NE(held, nullptr);
    ieee80211_scan_entry_add_reference(held, __func__, __LINE__);
    const ULONG total = IEEE80211_SCAN_TABLE_MAX_ENTRIES + 40;
    for (ULONG i = 1; i < total; ++i) {
        plat_clock_advance_ms(1);
        mac_of(i, m);
        ASSERT_NE(hear(s), nullptr) << i;
    }
    EXPECT_EQ(ieee80211_scan_table_count(st), IEEE80211_SCAN_TABLE_MAX_ENTRIES);
    auto present = [&](ULONG i) {
        mac_of(i, m);
        return wlan_scan_macaddr_iterate(vap, m, [](PVOID, ieee80211_scan_entry *) { return 1; }, nullptr) == 1;
    };
    EXPECT_TRUE(present(0)) << "a held entry is never evicted";
    EXPECT_FALSE(present(1)) << "the oldest unheld entry went first";
    EXPECT_TRUE(present(total - 1));
    ieee80211_scan_entry_remove_reference(held, __func__, __LINE__);
}

// Misc slot 9 hears every accepted frame, with new set only for a new entry.
namespace {
struct scantbl_slot9_rec {
    int calls = 0;
    int news = 0;
    ieee80211_scan_entry *last = nullptr;
};
void scantbl_slot9(ieee80211vap *, PVOID arg, ieee80211_scan_entry *se, int isNew)
{
    auto *r = static_cast<scantbl_slot9_rec *>(arg);
    r->calls++;
    r->news += isNew;
    r->last = se;
}
} // namespace

TEST_F(ScanTableTest, ListenersHearNewAndUpdatedEntries)
{
    scantbl_slot9_rec rec;
    ieee80211_vap_misc_event_handler_table t{};
    t.slots[IEEE80211_MISC_SLOT_SCAN_ENTRY] =
        reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(scantbl_slot9));
    ASSERT_EQ(wlan_vap_register_misc_event_handlers(vap, &rec, &t), 0);
    ieee80211_scan_entry *se = hear({});
    hear({});
    EXPECT_EQ(rec.calls, 2);
    EXPECT_EQ(rec.news, 1);
    EXPECT_EQ(rec.last, se);
    // Refused frames are not told.
    std::vector<UCHAR> shortFrame(30, 0);
    EXPECT_EQ(ieee80211_scan_table_update(vap, shortFrame.data(), 30, 0x80, 0), nullptr);
    EXPECT_EQ(rec.calls, 2);
    wlan_vap_unregister_misc_event_handlers(vap, &rec, &t);
}

// A listener is handed the entry with a reference of its own: what runs
// meanwhile (here the listener flushes the table itself) cannot free the
// entry under it.
namespace {
struct scantbl_flush_rec {
    int calls = 0;
    UCHAR bssid[6] = {};
};
void scantbl_flush_slot9(ieee80211vap *vap, PVOID arg, ieee80211_scan_entry *se, int)
{
    auto *r = static_cast<scantbl_flush_rec *>(arg);
    wlan_scan_table_flush(vap);
    std::memcpy(r->bssid, wlan_scan_entry_bssid(se), 6);
    r->calls++;
}
} // namespace

TEST_F(ScanTableTest, AListenerHoldsTheEntryItIsHanded)
{
    scantbl_flush_rec rec;
    ieee80211_vap_misc_event_handler_table t{};
    t.slots[IEEE80211_MISC_SLOT_SCAN_ENTRY] =
        reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(scantbl_flush_slot9));
    ASSERT_EQ(wlan_vap_register_misc_event_handlers(vap, &rec, &t), 0);
    ieee80211_scan_entry *se = hear({});
    wlan_vap_unregister_misc_event_handlers(vap, &rec, &t);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(std::memcmp(rec.bssid, scantable_fixture::kAp, 6), 0);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 1) << "only the table's reference is left";
}

// Group owners are told apart by their whole address: two that differ in
// the last byte only (and share a hash bucket) under one SSID are two entries.
TEST_F(ScanTableTest, GroupOwnersOneLastByteApartAreTwoEntries)
{
    ASSERT_EQ(kAp[5] % IEEE80211_SCAN_HASH_SIZE, kAp2[5] % IEEE80211_SCAN_HASH_SIZE);
    scantbl_frame_spec go;
    go.ssid = "DIRECT-xy-owner";
    go.extra = {0xDD, 6, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x00};
    ieee80211_scan_entry *a = hear(go, 20);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ieee80211_scan_entry_is_p2p(a), 1);
    scantbl_frame_spec other = go;
    other.mac = kAp2;
    other.bssid = kAp2;
    ieee80211_scan_entry *b = hear(other, 60);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(a->se_avgrssi, 128 * 20) << "the first owner's entry keeps its own signal";
    EXPECT_EQ(std::memcmp(a->se_bssid, kAp, 6), 0);
}

// A "DIRECT-" probe response from a group owner known by its longer SSID
// is a P2P device: a second entry.
TEST_F(ScanTableTest, DirectProbeFromKnownGroupOwnerIsSecondEntry)
{
    const std::vector<UCHAR> p2p = {0xDD, 6, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x00};
    scantbl_frame_spec go;
    go.ssid = "DIRECT-xy-owner";
    go.extra = p2p;
    ieee80211_scan_entry *a = hear(go);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ieee80211_scan_entry_is_p2p(a), 1);
    scantbl_frame_spec dev = go;
    dev.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
    dev.ssid = "DIRECT-";
    ieee80211_scan_entry *b = hear(dev);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->se_p2p_device, 1u);
    EXPECT_EQ(entries().size(), 2u);
    // A P2P frame without an SSID is refused.
    scantbl_frame_spec bare = go;
    bare.has_ssid = false;
    EXPECT_EQ(hear(bare), nullptr);
    // A group owner that changed its SSID ages its old entry out.
    plat_clock_advance_ms(10);
    scantbl_frame_spec renamed = go;
    renamed.ssid = "DIRECT-zz-owner";
    ieee80211_scan_entry *c = hear(renamed);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(a->se_timestamp, 0u);
    EXPECT_NE(b->se_timestamp, 0u) << "the device entry is not the group owner's";
    EXPECT_EQ(entries().size(), 3u);
    wlan_scan_entry_p2p_info_rec info{};
    info.present = 7;
    EXPECT_EQ(wlan_scan_entry_p2p_info(a, &info), 0);
    EXPECT_EQ(info.present, 0u) << "no device address taken yet";
}

// A probe response of the vap's own BSS goes into every vap's table; other
// frames only into the vap that heard them.
TEST_F(ScanTableTest, OwnBssProbeResponseReachesEveryVap)
{
    ieee80211vap *second = add_vap(IEEE80211_M_STA);
    ASSERT_EQ(ieee80211_scan_table_vattach(second, &second->vap_scan_table, ic->ic_osdev), 0);
    auto *st2 = static_cast<ieee80211_scan_table *>(second->vap_scan_table);
    make_home("home");
    hear({});
    EXPECT_EQ(ieee80211_scan_table_count(st), 1u);
    EXPECT_EQ(ieee80211_scan_table_count(st2), 0u);
    // A BSS one last byte away is not ours: only the vap that heard it.
    const UCHAR near[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    scantbl_frame_spec nearProbe;
    nearProbe.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
    nearProbe.mac = nearProbe.bssid = near;
    ASSERT_NE(hear(nearProbe), nullptr);
    EXPECT_EQ(ieee80211_scan_table_count(st), 2u);
    EXPECT_EQ(ieee80211_scan_table_count(st2), 0u);
    scantbl_frame_spec probe;
    probe.subtype = IEEE80211_SCAN_SUBTYPE_PROBE_RESP;
    ieee80211_scan_entry *se = hear(probe);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(ieee80211_scan_table_count(st), 2u);
    EXPECT_EQ(ieee80211_scan_table_count(st2), 1u);
    EXPECT_EQ(wlan_scan_macaddr_iterate(second, kAp, [](PVOID, ieee80211_scan_entry *) { return 5; }, nullptr), 5);
    EXPECT_EQ(ieee80211_scan_table_vdetach(&second->vap_scan_table), 0);
}

// The update hands its caller a reference: a flush on another thread
// before the caller lets go keeps the entry readable, and the flush after
// it frees the entry.
TEST_F(ScanTableTest, AnUpdateHandsItsCallerAReference)
{
    std::vector<UCHAR> f = scantable_fixture::scantbl_frame({});
    ieee80211_scan_entry *se =
        ieee80211_scan_table_update(vap, f.data(), static_cast<ULONG>(f.size()), IEEE80211_SCAN_SUBTYPE_BEACON, 30);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(ieee80211_scan_entry_refcount(se), 2) << "the table's and the caller's";
    wlan_scan_table_flush(vap);
    ASSERT_EQ(entries().size(), 1u) << "a referenced entry survives the flush";
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    ASSERT_NE(ssid, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ssid), len), scantable_fixture::scantbl_frame_spec{}.ssid);
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    wlan_scan_table_flush(vap);
    EXPECT_TRUE(entries().empty());
}

// A table attached twice, or detached twice, says so.
TEST_F(ScanTableTest, AttachAndDetachResults)
{
    EXPECT_EQ(ieee80211_scan_table_vattach(vap, &vap->vap_scan_table, ic->ic_osdev), IEEE80211_SCAN_E_EXISTS);
    hear({});
    EXPECT_EQ(ieee80211_scan_table_vdetach(&vap->vap_scan_table), 0);
    EXPECT_EQ(vap->vap_scan_table, nullptr);
    EXPECT_EQ(ieee80211_scan_table_vdetach(&vap->vap_scan_table), IEEE80211_SCAN_E_EXISTS);
    EXPECT_EQ(ieee80211_scan_table_update(vap, nullptr, 0, 0x80, 0), nullptr);
}

} // namespace scantable_update_test
