// Scans end to end on the simulated air: what a foreground scan puts in
// the scan table for every scripted access point, the path the radio takes
// over the channels and how long it stays, and a background scan while
// connected that goes home between channels and keeps the association.
#include <set>
#include "tests/umac/scanair/scanair_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

// Every access point once, on its own channel (never the neighbouring one
// its beacons leaked onto), with its security, SSID or hidden, HT and the
// vendor elements; every channel with a network visited for at least its
// minimum dwell.
TEST_F(ScanAirTest, ForegroundScanFindsEveryAccessPointOnItsOwnChannel)
{
    const ieee80211_scan_params p = wyn_scan_params(s.vap, false);
    ULONG reason = ~0u;
    ASSERT_TRUE(scan(p, &reason));
    EXPECT_EQ(reason, IEEE80211_REASON_COMPLETED);

    std::vector<wyn_scan_ap> all = others;
    wyn_scan_ap home;
    home.cfg = s.apcfg;
    home.ap = s.ap;
    all.insert(all.begin(), home);
    const std::vector<wyn_scan_row> rows = wyn_scan_table_rows(s.vap);
    EXPECT_EQ(rows.size(), all.size()) << "one entry per access point, none for a leaked channel";
    const auto visits = path();
    // Every probe request goes out on the channel it was built for.
    EXPECT_FALSE(probes().empty()) << "no probe requests";
    EXPECT_EQ(probes_off_scan_channel(), "") << "probes left after the radio moved; path " << path_text();
    for (const wyn_scan_ap &a : all) {
        SCOPED_TRACE(a.cfg.ssid);
        const wyn_scan_row *r = wyn_scan_find(rows, a.cfg.bssid);
        ASSERT_NE(r, nullptr) << "not in the scan table; path " << path_text();
        EXPECT_EQ(r->chan, a.cfg.channel);
        EXPECT_EQ(wyn_scan_security(*r), a.security);
        EXPECT_EQ(r->ssid, a.cfg.hidden ? std::string() : a.cfg.ssid);
        EXPECT_EQ(r->ht, a.cfg.width != SIM_AP_NO_HT);
        EXPECT_EQ(r->p2p, a.cfg.p2p);
        EXPECT_EQ(r->hotspot, a.cfg.hotspot);
        // Heard at full strength on its channel, weaker only through leakage.
        EXPECT_LE(r->dbm, a.cfg.rssi - 95);
        EXPECT_GE(r->dbm, a.cfg.rssi - 95 - 20);
        // A channel the regulatory rules make passive is only listened on.
        const ieee80211_channel *c = channel_of(a.cfg.channel);
        ASSERT_NE(c, nullptr) << "the device has no such channel";
        const bool passive = (c->chan_flags & IEEE80211_CHAN_PASSIVE) != 0;
        const LONG min_dwell = passive ? p.min_dwell_time_passive : p.min_dwell_time_active;
        // The station is not connected, yet it probes every active channel:
        // each visible network answers the wildcard probe, the hidden one not.
        if (a.cfg.hidden) {
            EXPECT_EQ(sim_ap_get_stats(a.ap).probe_responses, 0u) << "a wildcard probe is not answered";
        } else if (!passive) {
            EXPECT_GE(sim_ap_get_stats(a.ap).probe_responses, 1u) << "its channel was not probed";
        }
        bool visited = false;
        for (size_t i = 0; i < visits.size(); ++i) {
            if (visits[i].first != a.cfg.channel)
                continue;
            visited = true;
            if (i + 1 < visits.size()) {
                EXPECT_GE(visits[i + 1].second - visits[i].second, ULONGLONG(min_dwell) * 1000)
                    << "left channel " << int(a.cfg.channel) << " early; path " << path_text();
            }
        }
        EXPECT_TRUE(visited || sim_ap_freq(a.cfg.channel, a.cfg.band5) == tuned_before)
            << "channel never tuned; path " << path_text();
    }
}

// Connected on channel 6: the background scan visits the other channels
// one at a time, probing the active ones, each followed by a return home
// for at least the minimum rest time; the association and the data road
// survive it.
TEST_F(ScanAirTest, BackgroundScanReturnsHomeBetweenChannelsAndKeepsTheAssociation)
{
    ASSERT_TRUE(connect());
    ASSERT_TRUE(round_trips(2));
    const ieee80211_scan_params p = wyn_scan_params(s.vap, true);
    ULONG reason = ~0u;
    ASSERT_TRUE(scan(p, &reason));
    EXPECT_EQ(reason, IEEE80211_REASON_COMPLETED);

    const UCHAR home = s.apcfg.channel;
    const auto visits = path();
    size_t foreign = 0;
    for (size_t i = 0; i < visits.size(); ++i) {
        if (visits[i].first == home) {
            if (i > 0 && i + 1 < visits.size()) {
                EXPECT_GE(visits[i + 1].second - visits[i].second, ULONGLONG(p.min_rest_time) * 1000)
                    << "home for less than the rest time; path " << path_text();
            }
            continue;
        }
        ++foreign;
        ASSERT_LT(i + 1, visits.size()) << "the scan ended off the home channel; path " << path_text();
        EXPECT_EQ(visits[i + 1].first, home) << "two foreign channels in a row; path " << path_text();
    }
    EXPECT_GE(foreign, 5u) << "path " << path_text();
    EXPECT_EQ(probes_off_scan_channel(), "") << "probes left after the radio moved; path " << path_text();

    // The networks elsewhere were heard.
    const std::vector<wyn_scan_row> rows = wyn_scan_table_rows(s.vap);
    ULONG probed = 0;
    for (const wyn_scan_ap &a : others) {
        SCOPED_TRACE(a.cfg.ssid);
        const wyn_scan_row *r = wyn_scan_find(rows, a.cfg.bssid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->chan, a.cfg.channel);
        // The wildcard probes leave the hidden network quiet.
        if (a.cfg.hidden) {
            EXPECT_EQ(sim_ap_get_stats(a.ap).probe_responses, 0u);
        }
        probed += sim_ap_get_stats(a.ap).probe_responses;
    }
    EXPECT_GE(probed, 3u) << "the active channels were probed with the wildcard SSID";

    // Still associated: nothing ended the link and data still flows.
    EXPECT_EQ(sim_ap_associated(s.ap), 1);
    EXPECT_EQ(rec.count(false, JOIN_SLOT_DEAUTH_RECV), 0u);
    EXPECT_EQ(rec.count(false, JOIN_SLOT_DISASSOC_RECV), 0u);
    EXPECT_EQ(rec.count(true, JOIN_MISC_BEACON_LOST), 0u);
    EXPECT_TRUE(running());
    EXPECT_TRUE(round_trips(3));
}

// The station port joins what the scan found: the home network's entry
// as the foreground scan put it in the scan table (held by a reference),
// after a scan that sent a probe request on every active channel; the join,
// the authentication and the association each complete with 0.
int scanair_take_entry(PVOID arg, ieee80211_scan_entry *se)
{
    auto **out = static_cast<ieee80211_scan_entry **>(arg);
    if (!*out) {
        wlan_scan_entry_add_reference(se, __func__, __LINE__);
        *out = se;
    }
    return 0;
}

TEST_F(ScanAirTest, AStationJoinsTheNetworkItsForegroundScanEntered)
{
    ULONG reason = ~0u;
    ASSERT_TRUE(scan(wyn_scan_params(s.vap, false), &reason));
    ASSERT_GE(probes().size(), 16u) << "more probe requests than the completion ring holds";
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_macaddr_iterate(s.vap, s.apcfg.bssid, scanair_take_entry, &se);
    ASSERT_NE(se, nullptr) << "the home network is not in the scan table";
    const int rc = wlan_mlme_join_infra(s.vap, se, kRequestMs);
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_mlme(JOIN_SLOT_JOIN)) << rec.summary();
    EXPECT_EQ(rec.last(false, JOIN_SLOT_JOIN).status, 0);
    ASSERT_TRUE(authenticate());
    EXPECT_EQ(rec.last(false, JOIN_SLOT_AUTH).status, 0) << "calls: " << rec.summary();
    ASSERT_TRUE(associate());
    EXPECT_EQ(rec.last(false, JOIN_SLOT_ASSOC).status, 0) << "calls: " << rec.summary();
    EXPECT_TRUE(running());
    EXPECT_EQ(sim_ap_associated(s.ap), 1);
}

// The candidate list "any BSSID" gives after a foreground scan, for the
// station's open settings and for WPA2 (AES-CCM): every network those
// settings can join and no other, each ranked; the hidden one is never a
// candidate. A network's phy mode is the one the device would use with it:
// HT40 only where the device has the 40 MHz mode of that band.
TEST_F(ScanAirTest, TheCandidateListRanksTheNetworksTheStationsSettingsAllow)
{
    ULONG reason = ~0u;
    ASSERT_TRUE(scan(wyn_scan_params(s.vap, false), &reason));
    static const UCHAR kAny[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(wlan_aplist_set_desired_bssid_list(s.vap, 1, kAny), 0);
    const struct {
        const char *name;
        ULONG auth, cipher, keymgmt; // key management: 0 none, 2 pre-shared key
        std::set<std::string> expected;
    } profiles[] = {
        {"open", IEEE80211_AUTH_OPEN, IEEE80211_CIPHER_NONE, 0, {"home-open"}},
        {"WPA2-PSK", IEEE80211_AUTH_RSNA, IEEE80211_CIPHER_AES_CCM, 2,
         {"corner-wpa2", "mixed-ht40", "five-ht40", "DIRECT-go", "hotspot"}},
    };
    for (const auto &pr : profiles) {
        SCOPED_TRACE(pr.name);
        ASSERT_EQ(wlan_set_auth_modes(s.vap, &pr.auth, 1), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(s.vap, &pr.cipher, 1), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(s.vap, &pr.cipher, 1), 0);
        ASSERT_EQ(wlan_set_rsn_param(s.vap, 3, pr.keymgmt), 0);
        wlan_candidate_list_free(s.vap);
        ASSERT_EQ(wlan_candidate_list_build(s.vap, FALSE, nullptr, 60000), 0);
        std::set<std::string> ranked;
        for (ULONG i = 0; i < wlan_candidate_list_count(s.vap); ++i) {
            ieee80211_scan_entry *se = wlan_candidate_list_get(s.vap, i);
            UCHAR len = 0;
            const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
            ranked.emplace(reinterpret_cast<const char *>(ssid), len);
            EXPECT_GT(ieee80211_scan_entry_rank(se), 0u) << std::string(reinterpret_cast<const char *>(ssid), len);
            if (i > 0) {
                EXPECT_LE(ieee80211_scan_entry_rank(se), ieee80211_scan_entry_rank(wlan_candidate_list_get(s.vap, i - 1)))
                    << "best first";
            }
        }
        wlan_candidate_list_free(s.vap);
        EXPECT_EQ(ranked, pr.expected);
    }

    const ULONG modecaps = s.vap->vap_ic->ic_modecaps;
    auto with40 = [modecaps](ULONG ht40, ULONG ht20) { return (modecaps & (1u << ht40)) ? ht40 : ht20; };
    const struct {
        const char *ssid;
        ULONG phymode;
    } modes[] = {
        {"mixed-ht40", with40(IEEE80211_MODE_11NG_HT40MINUS, IEEE80211_MODE_11NG_HT20)},
        {"five-ht40", with40(IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT20)},
        {"corner-wpa2", IEEE80211_MODE_11NG_HT20},
        {"hotspot", IEEE80211_MODE_11G},
    };
    const std::vector<wyn_scan_row> rows = wyn_scan_table_rows(s.vap);
    for (const auto &m : modes) {
        SCOPED_TRACE(m.ssid);
        const wyn_scan_ap *a = nullptr;
        for (const wyn_scan_ap &o : others)
            if (o.cfg.ssid == m.ssid)
                a = &o;
        ASSERT_NE(a, nullptr);
        const wyn_scan_row *r = wyn_scan_find(rows, a->cfg.bssid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->phymode, m.phymode) << wyn_scan_phymode_name(r->phymode);
    }
}

// Without the channel-from-beacon setting and without leakage an entry's
// channel is the one its frames were received on, even when the radio has
// moved on by the time a frame is processed: every network on its own
// channel, once.
TEST_F(ScanAirTest, AnEntryKeepsTheChannelItsFrameWasReceivedOn)
{
    s.vap->vap_ic->ic_chan_from_beacon = 0;
    sim_air_set_leak(s.air, false);
    ULONG reason = ~0u;
    ASSERT_TRUE(scan(wyn_scan_params(s.vap, false), &reason));
    std::vector<wyn_scan_ap> all = others;
    wyn_scan_ap home;
    home.cfg = s.apcfg;
    all.insert(all.begin(), home);
    const std::vector<wyn_scan_row> rows = wyn_scan_table_rows(s.vap);
    for (const wyn_scan_row &r : rows) {
        bool known = false;
        for (const wyn_scan_ap &a : all)
            known = known || (std::memcmp(r.bssid, a.cfg.bssid, 6) == 0 && r.chan == a.cfg.channel);
        EXPECT_TRUE(known) << "an entry on channel " << int(r.chan) << " for " << (r.ssid.empty() ? "(hidden)" : r.ssid)
                           << "; path " << path_text();
    }
    EXPECT_EQ(rows.size(), all.size());
}

} // namespace
