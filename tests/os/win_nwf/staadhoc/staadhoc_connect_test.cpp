// The ad hoc connect through the operating system's session: a network of
// our own after the search passes, a scripted peer's network joined, peers
// that join and leave reported as associations and disassociations, a
// merge into a network with a later TSF reported as roaming, and a join
// whose completion never comes ending the connect with a failure.
#include "tests/os/win_nwf/staadhoc/staadhoc_fixture.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"

using namespace staadhoc_fixture;

namespace staadhoc_connect {
constexpr UCHAR kPeerA[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x01};
constexpr UCHAR kPeerB[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x02};
constexpr UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x7F};
constexpr UCHAR kPeerNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x01};
constexpr UCHAR kOlderNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x02};
constexpr UCHAR kZero[6] = {};
} // namespace staadhoc_connect

using namespace staadhoc_connect;

namespace {

class StaAdHocConnectTest : public StaAdHocTest {
protected:
    // Our own network up: the connect with nobody on the air.
    void own_network(UCHAR bssid[6])
    {
        become_adhoc();
        const ULONGLONG t0 = plat_clock_now_us();
        ASSERT_EQ(connect(bssid), 0u);
        elapsedMs = (plat_clock_now_us() - t0) / 1000;
        ASSERT_TRUE(step_until([&] { return adhoc_state() == STA_ADHOC_RUNNING; }));
    }

    // The peer beacons in our network until it is reported as associated;
    // the association completion.
    nwifi_indication peer_joins(sim_ibss *p, const UCHAR bssid[6])
    {
        sim_ibss_set_bssid(p, bssid);
        sim_ibss_start_beacons(p);
        nwifi_indication c;
        EXPECT_TRUE(take(kAssocCompletion, &c)) << os.last_error;
        return c;
    }

    // The peers' network joined after a scan of every channel.
    void join_peers()
    {
        become_adhoc();
        ULONG confirm = 99;
        ASSERT_EQ(nwifi_scan(&os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << os.last_error;
        UCHAR bssid[6];
        ASSERT_EQ(connect(bssid), 0u);
        ASSERT_EQ(std::memcmp(bssid, kPeerNet, 6), 0);
    }

    size_t count_seen(NDIS_STATUS status, size_t from = 0)
    {
        size_t n = 0;
        for (size_t i = from; i < seen.size(); ++i)
            n += seen[i].status == status;
        return n;
    }

    ULONGLONG elapsedMs = 0;
};

// Nobody on the air: 30 search passes 100 ms apart, then our own network,
// reported with the vap's BSSID and completion 0.
TEST_F(StaAdHocConnectTest, ANetworkOfOurOwnAfterTheSearchPasses)
{
    sim_ibss *listener = add_peer(kPeerA, kPeerNet);
    sim_ibss_set_silent(listener, true);
    UCHAR bssid[6];
    own_network(bssid);
    EXPECT_GE(elapsedMs, 29u * STA_ADHOC_SEARCH_STEP_MS) << "fewer than 30 passes";
    EXPECT_LT(elapsedMs, 29u * STA_ADHOC_SEARCH_STEP_MS + STA_ADHOC_START_WAIT_MS);
    UCHAR vapBssid[6] = {};
    wlan_vap_get_bssid(road.port->Vap, vapBssid);
    EXPECT_EQ(std::memcmp(bssid, vapBssid, 6), 0);
    EXPECT_NE(std::memcmp(bssid, kZero, 6), 0);
    EXPECT_TRUE(bssid[0] & 0x02) << "an ad hoc BSSID is locally administered";
    EXPECT_EQ(StaGetAdHocPeerCount(road.port), 0u);
}

// With the simulated firmware's beacon road: our own network's beacons go
// on the air at each TBTT the host programs, as a peer hears them.
class StaAdHocBeaconTest : public StaAdHocConnectTest {
protected:
    void SetUp() override
    {
        road.fw_beacons = true;
        StaAdHocConnectTest::SetUp();
    }
};

TEST_F(StaAdHocBeaconTest, OurNetworksBeaconsReachTheAirAtEachTbtt)
{
    sim_ibss *listener = add_peer(kPeerA, kPeerNet);
    sim_ibss_set_silent(listener, true);
    sim_air_set_logging(road.air, true);
    UCHAR bssid[6];
    own_network(bssid);
    const ULONG before = sim_ibss_get_stats(listener).beacons_heard;
    ASSERT_TRUE(step_until([&] { return sim_ibss_get_stats(listener).beacons_heard >= before + 4; }))
        << "our network's beacons never reached the air";
    std::vector<ULONGLONG> at;
    for (const sim_air_frame &f : sim_air_frames(road.air))
        if (f.sender < 0 && f.bytes.size() >= 36 && f.bytes[0] == 0x80 && std::memcmp(&f.bytes[16], bssid, 6) == 0)
            at.push_back(f.tsf);
    ASSERT_GE(at.size(), 4u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_EQ(at[i] - at[i - 1], 100u * 1024) << "beacon " << i;
    for (const std::string &v : sim_target_beacon_violations(road.bcn))
        ADD_FAILURE() << "the firmware took a malformed beacon: " << v;
}

// A scripted peer's network is joined (its BSSID in the connection start),
// and the peer is then reported as associated, its beacon body in the
// completion record.
TEST_F(StaAdHocConnectTest, JoinsAScriptedPeersNetwork)
{
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss_start_beacons(a);
    become_adhoc();
    ULONG confirm = 99;
    ASSERT_EQ(nwifi_scan(&os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << os.last_error;
    UCHAR bssid[6];
    const ULONGLONG t0 = plat_clock_now_us();
    ASSERT_EQ(connect(bssid), 0u);
    EXPECT_EQ(std::memcmp(bssid, kPeerNet, 6), 0) << "the peer's network was not joined";
    (void)t0;
    nwifi_indication c;
    ASSERT_TRUE(take(kAssocCompletion, &c)) << os.last_error;
    nwifi_assoc_completion ac{};
    ASSERT_EQ(nwifi_decode_assoc_completion(c.buffer, &ac), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(ac.mac, kPeerA, 6), 0);
    EXPECT_EQ(ac.status, 0u);
    const std::vector<UCHAR> frame = sim_ibss_beacon_frame(a);
    ASSERT_GT(frame.size(), 36u);
    ASSERT_EQ(ac.beacon.size(), frame.size() - 24) << "the beacon part is the frame's body";
    EXPECT_EQ(std::memcmp(ac.beacon.data() + 10, frame.data() + 34, frame.size() - 34), 0)
        << "the body after the timestamp and interval";
    EXPECT_EQ(at32(c.buffer, 64), 96 + ac.beacon.size()) << "the PHY list follows the beacon";
    EXPECT_EQ(at32(c.buffer, 76), 2u) << "DSInfo";
    EXPECT_EQ(count_seen(kAssocStart), 1u);
    ASSERT_NE(road.port->Vap->vap_bsschan, nullptr);
    EXPECT_FALSE(road.port->Vap->vap_bsschan->chan_flags & IEEE80211_CHAN_HT20) << "a legacy peer's network";
    // Counted once its report is made.
    EXPECT_TRUE(step_until([&] { return StaGetAdHocPeerCount(road.port) == 1; }));
}

// The ad hoc network's link: a peer's join forces a link-quality report of
// the network's BSSID and the peer's signal; the check's reports follow a
// move to another bucket of 20, and the link speed is reported while the
// network runs.
TEST_F(StaAdHocConnectTest, LinkQualityAndSpeedOfThePeersNetwork)
{
    auto reports = [](size_t from, NDIS_STATUS status) {
        std::vector<plat_ndis_event> out;
        const std::vector<plat_ndis_event> ev = plat_ndis_events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].kind == PLAT_EV_STATUS && ev[i].status == status)
                out.push_back(ev[i]);
        return out;
    };
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss_start_beacons(a);
    const size_t mark = plat_ndis_events().size();
    ASSERT_NO_FATAL_FAILURE(join_peers());
    ASSERT_TRUE(take(kAssocCompletion)) << os.last_error;
    ASSERT_TRUE(step_until([&] { return !reports(mark, NDIS_STATUS_DOT11_LINK_QUALITY).empty(); }))
        << "no link quality at the peer's join";
    ieee80211vap *vap = road.port->Vap;
    STA_SCAN_BLOCK &b = sta()->Scan;
    std::vector<plat_ndis_event> q = reports(mark, NDIS_STATUS_DOT11_LINK_QUALITY);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(q[0].buffer.size(), 19u);
    EXPECT_EQ(std::memcmp(q[0].buffer.data() + 12, kPeerNet, 6), 0) << "the network's BSSID";
    const LONG peer = wlan_mlme_get_peer_rssi(vap);
    ASSERT_GT(peer, 0) << "no peer signal";
    EXPECT_EQ(q[0].buffer[18], StaLinkQuality(road.port, peer + b.RssiOffset));

    // The check's report: only when the quality leaves its bucket.
    const struct {
        LONG x; // the signal plus the offset
        size_t reported;
    } rows[] = {{5, 1}, {6, 0}, {40, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.x);
        const size_t before = plat_ndis_events().size();
        b.RssiOffset = r.x - LONG(wlan_mlme_get_peer_rssi(vap));
        StaUpdateLinkQuality(road.port, 0);
        q = reports(before, NDIS_STATUS_DOT11_LINK_QUALITY);
        ASSERT_EQ(q.size(), r.reported);
        if (r.reported) {
            EXPECT_EQ(q[0].buffer[18], StaLinkQuality(road.port, r.x));
        }
    }
    b.RssiOffset = 0;

    const size_t before = plat_ndis_events().size();
    StaIndicateLinkSpeed(road.port);
    EXPECT_EQ(reports(before, NDIS_STATUS_LINK_STATE).size(), 1u) << "no link speed while the network runs";
}

// A peer whose beacons announce HT on 20 MHz: its network is joined on
// the HT20 channel of its number (the legacy one where they carry no HT
// elements, as in the test above).
TEST_F(StaAdHocConnectTest, AnHt20PeersNetworkRunsOnItsHt20Channel)
{
    // The adapter hears the peer on its channel alone.
    sim_air_follow_chip(road.air, road.chip);
    sim_ibss *a = add_peer(kPeerA, kPeerNet, 0, 100, 6, true);
    sim_ibss_start_beacons(a);
    ASSERT_NO_FATAL_FAILURE(join_peers());
    ASSERT_TRUE(step_until([&] { return adhoc_state() == STA_ADHOC_RUNNING; }));
    const ieee80211_channel *c = road.port->Vap->vap_bsschan;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chan_ieee, 6);
    EXPECT_TRUE(c->chan_flags & IEEE80211_CHAN_HT20);
}

// Frames the operating system sends in the joined network leave the
// port: every send is completed, to a peer as to everyone.
TEST_F(StaAdHocConnectTest, SendsInTheJoinedNetworkComplete)
{
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss_start_beacons(a);
    ASSERT_NO_FATAL_FAILURE(join_peers());
    ASSERT_TRUE(step_until([&] { return adhoc_state() == STA_ADHOC_RUNNING; }));
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const UCHAR *to : {kPeerA, kBroadcast}) {
        ASSERT_EQ(nwifi_send_frame(&os, 0x00, to, os.own_mac, kPeerNet, 0x0800, payload, sizeof payload),
                  NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(step_until([&] { return nwifi_reap_sends(&os) == 0; })) << "a send was never completed";
}

// Peers that join and leave: each joined peer once, a leaving peer with
// the status its frame maps to, and nothing for an address that never
// joined; the count never goes below zero.
TEST_F(StaAdHocConnectTest, PeersJoinAndLeave)
{
    // Two peers of one network: it is joined and both are reported.
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss *b = add_peer(kPeerB, kPeerNet);
    sim_ibss_start_beacons(a);
    sim_ibss_start_beacons(b);
    ASSERT_NO_FATAL_FAILURE(join_peers());
    nwifi_indication ca, cb;
    ASSERT_TRUE(take(kAssocCompletion, &ca)) << os.last_error;
    ASSERT_TRUE(take(kAssocCompletion, &cb)) << os.last_error;
    nwifi_assoc_completion x{}, y{};
    ASSERT_EQ(nwifi_decode_assoc_completion(ca.buffer, &x), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nwifi_decode_assoc_completion(cb.buffer, &y), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE((std::memcmp(x.mac, kPeerA, 6) == 0 && std::memcmp(y.mac, kPeerB, 6) == 0) ||
                (std::memcmp(x.mac, kPeerB, 6) == 0 && std::memcmp(y.mac, kPeerA, 6) == 0));
    ASSERT_TRUE(step_until([&] { return StaGetAdHocPeerCount(road.port) == 2; }));

    // The association info lists both peers.
    std::vector<UCHAR> list(16 + 2 * STA_ADHOC_ASSOC_INFO_SIZE, 0);
    EXPECT_EQ(StaEnumerateAssociationInfoAdHoc(road.port, list.data(), static_cast<ULONG>(list.size())),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(at32(list, 4), 2u);
    EXPECT_EQ(at32(list, 8), 2u);
    // Room for one: overflow, one entry, both counted.
    list.assign(16 + STA_ADHOC_ASSOC_INFO_SIZE, 0);
    EXPECT_EQ(StaEnumerateAssociationInfoAdHoc(road.port, list.data(), static_cast<ULONG>(list.size())),
              NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(at32(list, 4), 1u);
    EXPECT_EQ(at32(list, 8), 2u);

    struct row {
        const char *what;
        sim_ibss *from;
        const UCHAR *mac; // who the frame claims to come from
        bool deauth;
        USHORT reason;
        ULONG indicated;  // 0: nothing
        ULONG countAfter;
    };
    const row rows[] = {
        {"a stranger's deauthentication", nullptr, kStranger, true, 3, 0, 2},
        {"a stranger's disassociation", nullptr, kStranger, false, 1, 0, 2},
        {"A leaves with disassociation reason 1", a, kPeerA, false, 1, 7, 1},
        {"A's second disassociation", a, kPeerA, false, 1, 0, 1},
        {"B leaves with deauthentication", b, kPeerB, true, 1, 0x20008, 0},
        {"B's deauthentication again", b, kPeerB, true, 1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = plat_ndis_events().size();
        if (r.from)
            sim_ibss_stop_beacons(r.from);
        // The slot handlers as the frames reach them: a stranger's frame is
        // what a spoofed address would give.
        if (r.deauth)
            StaOnDeauthReceived(road.port, r.mac, r.reason);
        else
            StaOnDisassocReceived(road.port, r.mac, r.reason);
        std::vector<plat_ndis_event> ev = plat_ndis_events();
        size_t disassoc = 0;
        plat_ndis_event last{};
        for (size_t i = before; i < ev.size(); ++i)
            if (ev[i].kind == PLAT_EV_STATUS && ev[i].status == kDisassociation) {
                ++disassoc;
                last = ev[i];
            }
        if (r.indicated) {
            ASSERT_EQ(disassoc, 1u);
            EXPECT_EQ(std::memcmp(last.buffer.data() + 4, r.mac, 6), 0);
            EXPECT_EQ(at32(last.buffer, 12), r.indicated);
        } else {
            EXPECT_EQ(disassoc, 0u) << "a peer that was not counted was reported as leaving";
        }
        EXPECT_EQ(StaGetAdHocPeerCount(road.port), r.countAfter);
    }

    nwifi_indication d;
    // The two leaves above, still queued for the session.
    ASSERT_TRUE(take(kDisassociation, &d));
    ASSERT_TRUE(take(kDisassociation, &d));
    // The disconnect: one disassociation for the broadcast address, reason 7.
    const size_t mark = seen.size();
    ASSERT_EQ(nwifi_disconnect(&os), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(take(kDisassociation, &d)) << os.last_error;
    const UCHAR all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(d.buffer.data() + 4, all, 6), 0);
    EXPECT_EQ(at32(d.buffer, 12), 7u);
    EXPECT_EQ(count_seen(kDisassociation, mark), 1u);
    EXPECT_EQ(adhoc_state(), STA_ADHOC_IDLE);
    EXPECT_EQ(nwifi_disconnect(&os), STATUS_INVALID_DEVICE_STATE) << "a second disconnect";
}

// Peers that beacon into the network we started are admitted: each
// reported as associated once and counted, however many beacons follow.
// Then they leave over the air: a peer's disassociation or
// deauthentication gives one disassociation with the status its frame
// maps to, only for a counted peer; frames from an address that never
// joined, and repeated ones, give nothing; the count never goes below zero.
TEST_F(StaAdHocConnectTest, PeersJoinTheNetworkWeStartedAndLeaveOverTheAir)
{
    UCHAR bssid[6];
    own_network(bssid);
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss *b = add_peer(kPeerB, kPeerNet);
    sim_ibss *stranger = add_peer(kStranger, kPeerNet);
    for (sim_ibss *p : peers)
        sim_ibss_set_silent(p, true);
    const size_t mark = seen.size();
    for (sim_ibss *p : {a, b}) {
        sim_ibss_set_silent(p, false);
        const nwifi_indication c = peer_joins(p, bssid);
        nwifi_assoc_completion ac{};
        ASSERT_EQ(nwifi_decode_assoc_completion(c.buffer, &ac), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(ac.mac, p == a ? kPeerA : kPeerB, 6), 0);
        EXPECT_EQ(ac.status, 0u);
    }
    ASSERT_TRUE(step_until([&] { return StaGetAdHocPeerCount(road.port) == 2; }));
    // Further beacons of both peers admit nobody again.
    const ULONG fromA = sim_ibss_get_stats(a).beacons_sent, fromB = sim_ibss_get_stats(b).beacons_sent;
    ASSERT_TRUE(step_until([&] {
        return sim_ibss_get_stats(a).beacons_sent >= fromA + 5 && sim_ibss_get_stats(b).beacons_sent >= fromB + 5;
    }));
    // The clock held from here: no peer falls silent for the ad hoc timer.
    plat_clock_set_auto_advance(false);
    sim_ibss_stop_beacons(a);
    sim_ibss_stop_beacons(b);
    ASSERT_TRUE(wyn_road_rx_idle(&road));
    EXPECT_EQ(count_seen(kAssocStart, mark), 2u);
    EXPECT_EQ(count_seen(kAssocCompletion, mark), 2u);
    EXPECT_EQ(StaGetAdHocPeerCount(road.port), 2u);

    UCHAR me[6];
    std::memcpy(me, road.port->Vap->vap_myaddr, 6);
    struct row {
        const char *what;
        sim_ibss *from;
        bool deauth;
        USHORT reason;
        ULONG indicated; // 0: nothing
        ULONG countAfter;
    };
    // Each row that indicates follows silent ones: frames are handled in
    // the order heard, so its indication shows the earlier ones handled.
    const row rows[] = {
        {"a stranger's deauthentication", stranger, true, 3, 0, 2},
        {"a stranger's disassociation", stranger, false, 1, 0, 2},
        {"A leaves with disassociation reason 1", a, false, 1, 7, 1},
        {"A's second disassociation", a, false, 1, 0, 1},
        {"B leaves with deauthentication", b, true, 1, 0x20008, 0},
        {"B's deauthentication again", b, true, 1, 0, 0},
        {"A's deauthentication after it left", a, true, 3, 0, 0},
        {"B's disassociation reason 1 after it left", b, false, 1, 0, 0},
    };
    const size_t before = seen.size();
    for (const row &r : rows) {
        if (r.deauth)
            sim_ibss_send_deauth(r.from, me, r.reason);
        else
            sim_ibss_send_disassoc(r.from, me, r.reason);
        if (!r.indicated)
            continue;
        SCOPED_TRACE(r.what);
        nwifi_indication d;
        ASSERT_TRUE(take(kDisassociation, &d)) << os.last_error;
        EXPECT_EQ(std::memcmp(d.buffer.data() + 4, r.from == a ? kPeerA : kPeerB, 6), 0);
        EXPECT_EQ(at32(d.buffer, 12), r.indicated);
        EXPECT_EQ(count_seen(kDisassociation, before), r.indicated == 7 ? 1u : 2u) << "a silent row indicated";
        EXPECT_TRUE(step_until([&] { return StaGetAdHocPeerCount(road.port) == r.countAfter; }));
    }
    // The stranger's beacon, heard after the last rows, admits it: nothing
    // was indicated for those rows and the count did not go below zero.
    sim_ibss_set_silent(stranger, false);
    sim_ibss_set_bssid(stranger, bssid);
    sim_ibss_beacon(stranger);
    nwifi_indication c;
    ASSERT_TRUE(take(kAssocCompletion, &c)) << os.last_error;
    nwifi_assoc_completion ac{};
    ASSERT_EQ(nwifi_decode_assoc_completion(c.buffer, &ac), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(ac.mac, kStranger, 6), 0);
    EXPECT_EQ(count_seen(kDisassociation, before), 2u);
    EXPECT_EQ(count_seen(kAssocCompletion, mark), 3u) << "a peer was admitted twice";
    EXPECT_TRUE(step_until([&] { return StaGetAdHocPeerCount(road.port) == 1; }));
    plat_clock_set_auto_advance(true);
    nwifi_indication d;
    ASSERT_EQ(nwifi_disconnect(&os), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(take(kDisassociation, &d)) << os.last_error;
    EXPECT_EQ(at32(d.buffer, 12), 7u);
}

// A network with a later TSF: our network merges into it, reported as
// roaming (reason 13, then status 0) with no association in between.
TEST_F(StaAdHocConnectTest, MergeIntoANetworkWithALaterTsf)
{
    UCHAR bssid[6];
    own_network(bssid);
    sim_ibss *older = add_peer(kPeerA, kOlderNet, 3600ull * 1000000);
    sim_ibss_start_beacons(older);
    const size_t mark = seen.size();
    nwifi_indication rs, rc;
    ASSERT_TRUE(take(kRoamStart, &rs)) << os.last_error;
    ASSERT_TRUE(take(kRoamCompletion, &rc)) << os.last_error;
    EXPECT_EQ(std::memcmp(rs.buffer.data() + 4, kOlderNet, 6), 0);
    EXPECT_EQ(at32(rs.buffer, 12), std::strlen(kSsid));
    EXPECT_EQ(std::memcmp(rs.buffer.data() + 16, kSsid, std::strlen(kSsid)), 0);
    EXPECT_EQ(at32(rs.buffer, 48), 13u);
    EXPECT_EQ(at32(rc.buffer, 4), 0u);
    EXPECT_EQ(count_seen(kAssocStart, mark) + count_seen(kAssocCompletion, mark), 0u);
    EXPECT_EQ(adhoc_state(), STA_ADHOC_RUNNING) << "a merge changes no state";
    UCHAR now[6];
    wlan_vap_get_bssid(road.port->Vap, now);
    EXPECT_EQ(std::memcmp(now, kOlderNet, 6), 0);
}

// A join whose completion is lost (the station's handlers off the vap, so
// MLME's own time-out reports to nobody): the port's wait is bounded, and
// the connect completes with a failure and returns to idle.
TEST_F(StaAdHocConnectTest, AJoinWithoutCompletionEndsTheConnectWithAFailure)
{
    sim_ibss *a = add_peer(kPeerA, kPeerNet);
    sim_ibss_start_beacons(a);
    become_adhoc();
    ULONG confirm = 99;
    ASSERT_EQ(nwifi_scan(&os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << os.last_error;
    sim_ibss_stop_beacons(a);
    sim_ibss_set_silent(a, true);
    StaDetachVapHandlers(road.port);
    UCHAR bssid[6];
    const ULONGLONG t0 = plat_clock_now_us();
    const ULONG status = connect(bssid);
    const ULONGLONG waited = (plat_clock_now_us() - t0) / 1000;
    EXPECT_EQ(status, 1u) << "a lost join completion is a failure";
    EXPECT_EQ(std::memcmp(bssid, kZero, 6), 0);
    EXPECT_GE(waited, STA_ADHOC_JOIN_WAIT_MS);
    EXPECT_TRUE(step_until([&] { return adhoc_state() == STA_ADHOC_IDLE; }));
    ASSERT_EQ(StaAttachVapHandlers(road.port), NDIS_STATUS_SUCCESS);
}

// A start that outlasts its bound (every firmware answer slow, so the
// channel change takes longer than the bound): the connect completes with
// a failure and a zero BSSID; the work item holds the port until the start
// has ended and takes the network it brought up down again, so nothing of
// it is left running or for Halt to race.
TEST_F(StaAdHocConnectTest, AStartThatOutlastsItsBoundEndsTheConnectWithAFailure)
{
    sim_ibss *listener = add_peer(kPeerA, kPeerNet);
    sim_ibss_set_silent(listener, true);
    become_adhoc();
    sim_htc_wmi_set_delay(road.a.target, 100);
    UCHAR bssid[6];
    const ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(connect(bssid), 1u) << "a start past its bound is a failure";
    EXPECT_GE((plat_clock_now_us() - t0) / 1000, 29u * STA_ADHOC_SEARCH_STEP_MS + STA_ADHOC_START_WAIT_MS);
    EXPECT_EQ(std::memcmp(bssid, kZero, 6), 0);
    ASSERT_TRUE(step_until([&] { return adhoc_state() == STA_ADHOC_IDLE; })) << "the work item never ended";
    EXPECT_NE(road.port->Vap->vap_state, IEEE80211_S_RUN) << "the late network was left up";
    sim_htc_wmi_set_delay(road.a.target, 0);
}

} // namespace
