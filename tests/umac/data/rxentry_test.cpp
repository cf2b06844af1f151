// The receive entry: length and version checks, the receive guard,
// acceptance by operating mode, duplicate filtering per TID, the access
// point's view of power-save bits, off-channel frames and the offer of a
// frame of an unknown sender to every vap.
#include <gtest/gtest.h>
#include <thread>
#include "tests/umac/data/rx_fixture.h"
#include "umac/scan/ieee80211_scan.h"

namespace rxentry {

// The last three have type bits 0, which makes them management frames; a first byte of 0x08 or
// 0x88 has type 2, data.
constexpr UCHAR kData = 0x08, kQos = 0x88, kBeacon = 0x80, kAction = 0xD0, kProbeReq = 0x40;

// A frame from the access point to the station (from DS).
std::vector<UCHAR> from_ap(UCHAR fc0, USHORT sc, UCHAR tid = 0, UCHAR fc1 = 0x02)
{
    std::vector<UCHAR> f = rx_hdr(fc0, fc1, RxRoadTest::kMe, RxRoadTest::kAp, RxRoadTest::kPeer, sc);
    // The mask keeps the two type bits and the QoS bit, so 0x88 gets its two bytes of QoS control
    // while plain data, 0x08, and a beacon, 0x80, do not.
    if ((fc0 & 0x8C) == 0x88) {
        f.push_back(tid);
        f.push_back(0);
    }
    return rx_cat(f, rx_ip_body(20));
}


// A frame refused here gives -1, whereas data dropped later, such as a duplicate, still gives 8.
// Each refusal must free the frame and release the receive guard.
TEST_F(RxRoadTest, ShortOrForeignVersionFramesAreDroppedBeforeAnyFieldIsRead)
{
    const std::vector<UCHAR> qos = from_ap(kQos, 0x10, 0);
    const std::vector<UCHAR> beacon = rx_hdr(kBeacon, 0, kBcast, kAp, kAp, 0x20);
    struct row {
        const char *name;
        std::vector<UCHAR> bytes;
        ULONG limit;
    };
    // A fixed minimum is not enough, as the header length depends on the frame: 24 bytes for
    // management and three-address data, 26 with QoS control, 30 with four addresses. The lengths
    // 22, 23, 25 and 28 pass the minimum of 16 and are still too short. The first row has its full
    // length, so only its version can refuse it.
    const row rows[] = {
        {"protocol version 1", [&] {
             std::vector<UCHAR> b = qos;
             b[0] |= 0x01;
             return b;
         }(), 16},
        {"below the minimum", std::vector<UCHAR>(qos.begin(), qos.begin() + 15), 16},
        {"16 bytes of data", std::vector<UCHAR>(qos.begin(), qos.begin() + 16), 16},
        {"23 bytes of data", std::vector<UCHAR>(qos.begin(), qos.begin() + 23), 16},
        {"QoS data without its QoS control", std::vector<UCHAR>(qos.begin(), qos.begin() + 25), 16},
        {"management of 22 bytes", std::vector<UCHAR>(beacon.begin(), beacon.begin() + 22), 16},
        {"4-address data of 28 bytes", [&] {
             std::vector<UCHAR> b(qos.begin(), qos.begin() + 28);
             b[0] = kData;
             b[1] = 0x03;
             return b;
         }(), 16},
        // A lowered minimum lets nothing be read past the frame.
        {"one byte, minimum 0", std::vector<UCHAR>(qos.begin(), qos.begin() + 1), 0},
        {"10 bytes of data, minimum 0", std::vector<UCHAR>(qos.begin(), qos.begin() + 10), 0},
        {"12 bytes of management, minimum 0", std::vector<UCHAR>(beacon.begin(), beacon.begin() + 12), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        ASSERT_EQ(wlan_set_param(vap, 25, r.limit), 0);
        rx_frame f(r.bytes);
        EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), -1);
        EXPECT_EQ(f.freed, 1);
        EXPECT_TRUE(rx.empty());
        EXPECT_EQ(vap->vap_rx_guard, 0);
    }
    // Ten rows ran and each was refused, but only seven of them raise this counter.
    EXPECT_EQ(vap->vap_stats.is_rx_tooshort, 7u);
}

// A frame is a duplicate only if its Retry bit is set and its sequence control equals the last one
// kept for the same TID. Plain data has a slot of its own.
TEST_F(RxRoadTest, RetriesOfTheLastSequenceOfATidAreDuplicates)
{
    const UCHAR *phy = wlan_get_phy_stats(ic, vap->vap_cur_mode);
    struct row {
        const char *name;
        UCHAR fc0;
        UCHAR tid;
        bool retry;
        USHORT sc;
        bool kept;
    };
    // TID 3 holds 0x100, so two retries are dropped. TID 5 and plain data have not seen 0x100 yet
    // and keep it, even with Retry set. After 0x110 the older 0x100 is taken again, because a slot
    // remembers only one value.
    const row rows[] = {
        {"QoS TID 3", kQos, 3, false, 0x100, true},
        {"its retry", kQos, 3, true, 0x100, false},
        {"its retry again", kQos, 3, true, 0x100, false},
        {"same sequence on TID 5", kQos, 5, true, 0x100, true},
        {"plain data, same sequence", kData, 0, true, 0x100, true},
        {"plain data retried", kData, 0, true, 0x100, false},
        {"TID 3 next sequence", kQos, 3, true, 0x110, true},
        {"same again without Retry", kQos, 3, false, 0x110, true},
        {"TID 3 back to the older one", kQos, 3, true, 0x100, true},
    };
    ULONG kept = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx_frame f(from_ap(r.fc0, r.sc, r.tid, static_cast<UCHAR>(0x02 | (r.retry ? 0x08 : 0))));
        // A duplicate is freed and still gives 8, so the return value does not tell whether the
        // frame reached the port. The running count of delivered frames does.
        EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
        EXPECT_EQ(f.freed, 1);
        kept += r.kept ? 1 : 0;
        EXPECT_EQ(rx.size(), kept);
    }
    // Three rows are dropped: two on TID 3 and one of plain data. Only the second drop on TID 3
    // repeats a sequence already dropped once.
    EXPECT_EQ(rx_stat(phy, IEEE80211_PHY_STAT_RX_DUP), 3u);
    EXPECT_EQ(rx_stat(phy, IEEE80211_PHY_STAT_RX_DUP_REPEAT), 1u) << "the second retry of one sequence";
    EXPECT_EQ(vap->vap_bss->rxseqs0[3], 0x100);
    // TIDs take slots 0 to 15, and data without QoS control uses slot 16.
    EXPECT_EQ(vap->vap_bss->rxseqs0[16], 0x100);
    EXPECT_EQ(ic->ic_rx_hipri, 1) << "TID 5 is video";
}

// The address compared with the BSSID depends on the mode: address 3 in ad hoc mode, address 1 for
// an access point and for WDS, address 2 for data and address 3 for beacons at a station. Several
// vaps share one BSSID, so each frame goes in through a chosen node and its vap.
TEST_F(RxRoadTest, EachModeAcceptsByItsOwnRule)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    ieee80211vap *adhoc = add_vap(IEEE80211_M_IBSS, kOther, kBss);
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, kBss, kBss);
    ieee80211vap *wds = add_vap(IEEE80211_M_WDS, kBss, kBss);
    ieee80211vap *mon = add_vap(IEEE80211_M_MONITOR, kBss, kBss);
    ieee80211_node *station = add_node(ap, kPeer, 0xC001, true);
    ieee80211_node *neighbour = add_node(adhoc, kPeer, 0, true);
    const UCHAR kForeign[6] = {0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // BSSIDs one last byte away from ours: every byte of a BSSID counts.
    const UCHAR kNearBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x02};
    const UCHAR kNearAp[6] = {kAp[0], kAp[1], kAp[2], kAp[3], kAp[4], static_cast<UCHAR>(kAp[5] ^ 0x01)};
    // Only the broadcast BSSID to its last byte stands for every BSS.
    const UCHAR kNearBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    struct row {
        const char *name;
        ieee80211vap *vap;
        ieee80211_node *ni;
        std::vector<UCHAR> bytes;
        bool delivered;
    };
    auto body = rx_ip_body(20);
    auto qos = [&](std::vector<UCHAR> h) {
        h.push_back(0);
        h.push_back(0);
        return rx_cat(h, body);
    };
    // QoS data passes in ad hoc and access-point mode whatever BSS it names, while plain data must
    // carry our BSSID. The broadcast BSSID is accepted in ad hoc mode too.
    const row rows[] = {
        {"ad hoc, QoS data of a foreign BSS", adhoc, neighbour, qos(rx_hdr(kQos, 0, kOther, kPeer, kForeign, 0x10)), true},
        {"ad hoc, plain data of a foreign BSS", adhoc, neighbour, rx_cat(rx_hdr(kData, 0, kOther, kPeer, kForeign, 0x20), body), false},
        {"ad hoc, plain data of our BSS", adhoc, neighbour, rx_cat(rx_hdr(kData, 0, kOther, kPeer, kBss, 0x30), body), true},
        {"access point, QoS data of a foreign BSS", ap, station, qos(rx_hdr(kQos, 0x01, kForeign, kPeer, kOther, 0x10)), true},
        {"access point, plain data of a foreign BSS", ap, station, rx_cat(rx_hdr(kData, 0x01, kForeign, kPeer, kOther, 0x20), body), false},
        {"access point, plain data to our BSS", ap, station, rx_cat(rx_hdr(kData, 0x01, kBss, kPeer, kOther, 0x30), body), true},
        {"station, data from the access point", vap, vap->vap_bss, from_ap(kData, 0x40), true},
        {"station, a stranger's address 2 on the bss node", vap, vap->vap_bss, rx_cat(rx_hdr(kData, 0x02, kMe, kForeign, kPeer, 0x50), body), false},
        {"station, a beacon of another BSS", vap, vap->vap_bss, rx_hdr(kBeacon, 0, kBcast, kForeign, kForeign, 0x60), false},
        {"station, a beacon of its access point", vap, vap->vap_bss, rx_cat(rx_hdr(kBeacon, 0, kBcast, kAp, kAp, 0x70), {1, 2, 3, 4}), true},
        {"ad hoc, plain data of a BSS one byte away", adhoc, neighbour, rx_cat(rx_hdr(kData, 0, kOther, kPeer, kNearBss, 0x40), body), false},
        {"access point, plain data to a BSSID one byte away", ap, station, rx_cat(rx_hdr(kData, 0x01, kNearBss, kPeer, kOther, 0x40), body), false},
        {"station, data from a transmitter one byte away", vap, vap->vap_bss, rx_cat(rx_hdr(kData, 0x02, kMe, kNearAp, kPeer, 0x80), body), false},
        {"station, a beacon of a BSS one byte away", vap, vap->vap_bss, rx_hdr(kBeacon, 0, kBcast, kNearAp, kNearAp, 0x90), false},
        {"WDS, 4-address data to our BSS", wds, wds->vap_bss, rx_cat(rx_cat(rx_hdr(kData, 0x03, kBss, kPeer, kOther, 0x10), std::vector<UCHAR>(kPeer, kPeer + 6)), body), true},
        {"WDS, 4-address data to another", wds, wds->vap_bss, rx_cat(rx_cat(rx_hdr(kData, 0x03, kForeign, kPeer, kOther, 0x20), std::vector<UCHAR>(kPeer, kPeer + 6)), body), false},
        {"ad hoc, plain data with the broadcast BSSID", adhoc, neighbour, rx_cat(rx_hdr(kData, 0, kOther, kPeer, kBcast, 0x50), body), true},
        {"ad hoc, plain data with a BSSID one byte short of broadcast", adhoc, neighbour, rx_cat(rx_hdr(kData, 0, kOther, kPeer, kNearBcast, 0x60), body), false},
        {"WDS, 4-address data to a BSSID one byte away", wds, wds->vap_bss, rx_cat(rx_cat(rx_hdr(kData, 0x03, kNearBss, kPeer, kOther, 0x30), std::vector<UCHAR>(kPeer, kPeer + 6)), body), false},
        {"WDS, 4-address data to a group address one byte short of broadcast", wds, wds->vap_bss, rx_cat(rx_cat(rx_hdr(kData, 0x03, kNearBcast, kPeer, kOther, 0x40), std::vector<UCHAR>(kPeer, kPeer + 6)), body), false},
        {"monitor mode takes nothing here", mon, mon->vap_bss, rx_cat(rx_hdr(kData, 0, kBss, kPeer, kBss, 0x10), body), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        // A refusal may land in either of the two counters, so their sum is compared. The monitor
        // vap is left out, since its frames are refused without a count.
        const ULONG discards = r.vap->vap_stats.is_rx_discard + r.vap->vap_stats.is_rx_wrongbss;
        rx_frame f(r.bytes);
        ieee80211_input(r.ni, &f.b, &rs);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(rx.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(rx[0].vap, r.vap);
        }
        if (!r.delivered && r.vap != mon) {
            EXPECT_GT(r.vap->vap_stats.is_rx_discard + r.vap->vap_stats.is_rx_wrongbss, discards) << "counted";
        }
        EXPECT_EQ(r.vap->vap_rx_guard, 0);
    }
}

// An ad hoc neighbour's signal is taken from frames of our own BSS only: a
// frame it sends in a BSS one last byte away is delivered but says nothing
// of the link in ours.
TEST_F(RxRoadTest, AdHocNeighbourSignalComesFromOurBssOnly)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    const UCHAR kNearBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x00};
    ieee80211vap *adhoc = add_vap(IEEE80211_M_IBSS, kOther, kBss);
    ieee80211_node *neighbour = add_node(adhoc, kPeer, 0, true);
    // Checked first, so that a signal missing below cannot be put down to an inactive vap.
    ASSERT_TRUE(ieee80211_vap_is_active(adhoc));
    struct row {
        const char *name;
        const UCHAR *bssid;
        LONG rssi;
        UCHAR noted;
    } rows[] = {
        {"our BSS", kBss, 30, 30},
        {"a BSS one last byte away", kNearBss, 50, 30},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx.clear();
        // QoS data is used on purpose: plain data of another BSS would be refused in ad hoc mode,
        // and the second row would not get as far as the signal.
        std::vector<UCHAR> h = rx_hdr(kQos, 0, kOther, kPeer, r.bssid, sc);
        sc = static_cast<USHORT>(sc + 0x10);
        h.push_back(0);
        h.push_back(0);
        rx_frame f(rx_cat(h, rx_ip_body(20)));
        // The status is copied because rs belongs to the fixture and serves other calls.
        ieee80211_rx_status st = rs;
        st.rxs_rssi = r.rssi;
        ieee80211_input(neighbour, &f.b, &st);
        EXPECT_EQ(rx.size(), 1u) << "delivered";
        // The second frame arrives with 50, but the node must keep the 30 taken from our own BSS.
        EXPECT_EQ(neighbour->rssi, r.noted);
    }
}

TEST_F(RxRoadTest, AFrameMeetingTheHeldGuardIsDroppedNotRun)
{
    // Setting the guard by hand stands for another thread inside the receive road. The frame that
    // meets it is freed, not queued, and must leave the guard set, since releasing it would let a
    // second thread in beside the holder.
    vap->vap_rx_guard = 1;
    rx_frame f(from_ap(kData, 0x10));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 8);
    EXPECT_EQ(f.freed, 1);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(vap->vap_rx_guard, 1) << "the holder releases it";
    vap->vap_rx_guard = 0;

    // A vap that is not ready hands its own management frames to the
    // input filter only.
    static int filtered;
    filtered = 0;
    // The filter only counts. It does not free the frame, and the road still releases both. As it
    // is a plain function pointer without captures, the counter has to be static.
    wlan_vap_set_input_filter(vap, [](ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *) {
        ++filtered;
        return 1;
    });
    vap->vap_state_flags &= ~IEEE80211_VAP_READY;
    // The two action frames differ only in address 1 and sequence number, so the filter's single
    // call shows that the receiver address is checked.
    rx_frame mine(rx_cat(rx_hdr(kAction, 0, kMe, kAp, kAp, 0x20), {0x7F, 0, 0, 0}));
    rx_frame theirs(rx_cat(rx_hdr(kAction, 0, kOther, kAp, kAp, 0x30), {0x7F, 0, 0, 0}));
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &mine.b, &rs), 0);
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &theirs.b, &rs), 0);
    EXPECT_EQ(filtered, 1);
    EXPECT_EQ(mine.freed + theirs.freed, 2);
    EXPECT_TRUE(rx.empty());
    wlan_vap_set_input_filter(vap, nullptr);
}

TEST_F(RxRoadTest, ManagementHeardOffTheBssChannelSkipsTheChecks)
{
    // Both channels are zeroed, so only their addresses tell them apart.
    ieee80211_channel bss{}, other{};
    vap->vap_bsschan = &bss;
    ic->ic_curchan = &other;
    // The scanner has taken the radio away from the BSS channel.
    static ieee80211_scanner away;
    std::memset(static_cast<void *>(&away), 0, sizeof away);
    ic->ic_scanner = &away;
    // The beacon is from another BSS and has Retry set, so on the home channel the BSSID check
    // would refuse it and the second copy would count as a duplicate. Both must come through while
    // the radio is away.
    const std::vector<UCHAR> beacon = rx_cat(rx_hdr(kBeacon, 0x08, kBcast, kOther, kOther, 0x40), {1, 2, 3, 4});
    for (int i = 0; i < 2; ++i) {
        rx_frame f(beacon);
        EXPECT_EQ(ieee80211_input(vap->vap_bss, &f.b, &rs), 0);
        EXPECT_EQ(f.freed, 1);
    }
    EXPECT_EQ(rx.size(), 2u) << "no BSSID check, no duplicate check";
    EXPECT_EQ(vap->vap_stats.is_rx_discard, 0u);

    // Channel and scanner flags change together: the radio is back on the BSS channel and the
    // scanner says so. The same bytes are now refused.
    ic->ic_curchan = &bss;
    away.ss_flags = IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME;
    rx_frame back(beacon);
    EXPECT_EQ(ieee80211_input(vap->vap_bss, &back.b, &rs), 0);
    EXPECT_EQ(rx.size(), 2u) << "on the BSS channel another BSS's beacon is refused";
    EXPECT_EQ(vap->vap_stats.is_rx_discard, 1u);
    // The scanner is a static of this test and was set into the device by hand, so it is taken out
    // again before the fixture goes on.
    ic->ic_scanner = nullptr;
}

// After a beacon miss cleared the access point's power-save word in the
// lower MAC, the first frame of the BSS sets it back; without a miss the
// word is left alone.
std::vector<std::pair<const ieee80211_node *, ULONG>> g_ps_words;
// Stands for the lower MAC's hook and records node and value, so a row can check both and also
// that no call was made.
void rec_ps_word(ieee80211com *, ieee80211_node *ni, ULONG value) { g_ps_words.push_back({ni, value}); }

TEST_F(RxRoadTest, AFrameOfTheBssAfterABeaconMissSetsItsPowerSaveWordBack)
{
    g_ps_words.clear();
    ic->ic_node_set_ps_word = rec_ps_word;
    struct row {
        const char *name;
        ULONG misses;
        std::vector<UCHAR> bytes;
        std::vector<std::pair<const ieee80211_node *, ULONG>> words;
    };
    // The word goes back to 1 once, however many beacons were missed. A beacon of another BSS says
    // nothing about our access point, so it must neither set the word nor clear the misses.
    const row rows[] = {
        {"beacon after two misses", 2, rx_cat(rx_hdr(kBeacon, 0, kBcast, kAp, kAp, 0x10), {1, 2, 3, 4}),
         {{vap->vap_bss, 1}}},
        {"data after one miss", 1, from_ap(kData, 0x20), {{vap->vap_bss, 1}}},
        {"beacon without a miss", 0, rx_cat(rx_hdr(kBeacon, 0, kBcast, kAp, kAp, 0x30), {1, 2, 3, 4}), {}},
        {"another BSS's beacon after a miss", 1, rx_cat(rx_hdr(kBeacon, 0, kBcast, kOther, kOther, 0x40), {1, 2, 3, 4}),
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_ps_words.clear();
        vap->vap_bmiss_count = r.misses;
        rx_frame f(r.bytes);
        ieee80211_input(vap->vap_bss, &f.b, &rs);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(g_ps_words, r.words);
        // The count falls to 0 exactly when the word was set back; otherwise it keeps the value
        // the row gave it.
        EXPECT_EQ(vap->vap_bmiss_count, r.words.empty() ? r.misses : 0u);
    }
    ic->ic_node_set_ps_word = nullptr;
}

TEST_F(RxRoadTest, AnAccessPointFollowsEachStationsPowerManagementBit)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, kBss, kBss);
    ieee80211_node *sta = add_node(ap, kPeer, 0xC001, true);
    struct row {
        const char *name;
        UCHAR fc0, fc1;
        bool dozing;
    };
    // 0x10 in the second byte is the power management bit. The repeated frame must not count the
    // station twice, as the number of dozing stations would then stay above 0 after it woke. A
    // probe request leaves the state alone, though its bit is clear.
    const row rows[] = {
        {"data with PM set", kData, 0x11, true},
        {"data with PM set again", kData, 0x11, true},
        {"a probe request without PM does not count", kProbeReq, 0x00, true},
        {"null data without PM", 0x48, 0x01, false},
    };
    USHORT sc = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx_frame f(rx_cat(rx_hdr(r.fc0, r.fc1, kBss, kPeer, kBss, sc), rx_ip_body(4)));
        sc = static_cast<USHORT>(sc + 0x10);
        ieee80211_input(sta, &f.b, &rs);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ((wlan_node_flags(sta) & IEEE80211_NODE_PWR_MGT) != 0, r.dozing);
        EXPECT_EQ(ap->vap_ps_sta, r.dozing ? 1u : 0u);
    }
}

// Two vaps of one mode receive on two threads at once: the device's
// per-mode receive counters, which both count in, lose no frame.
int rx_drop_slot(PVOID, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *)
{
    // The port owns the frame it is given and must free it. Unlike the fixture's port, this one
    // records nothing, so the two threads do not meet in the shared rx list.
    wbuf_free(frame);
    return 0;
}

TEST_F(RxRoadTest, PerModeReceiveCountersLoseNothingToTwoThreads)
{
    // Static because both vaps still point to the table when the test function has returned.
    static wlan_event_handler_table quiet{};
    quiet.slots[0] = reinterpret_cast<PVOID>(rx_drop_slot);
    static const UCHAR kMe2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    static const UCHAR kAp2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAB};
    ieee80211vap *second = add_vap(IEEE80211_M_STA, kMe2, kAp2);
    vap->vap_os_events = &quiet;
    second->vap_os_events = &quiet;
    // The counters are kept per mode. With different modes the two threads would count in
    // different places and the test would prove nothing.
    ASSERT_EQ(second->vap_cur_mode, vap->vap_cur_mode);
    const UCHAR *phy = ic->ic_phy_stats[vap->vap_cur_mode];
    const ULONGLONG before = rx_stat(phy, IEEE80211_PHY_STAT_RX_DATA);
    constexpr int kFrames = 20000;
    auto feed = [this](ieee80211vap *v, const UCHAR *me, const UCHAR *ap) {
        for (int i = 0; i < kFrames; ++i) {
            // Sequence numbers have 12 bits, so after 4095 the count starts again at 0. The
            // repeats are not taken for duplicates because Retry is not set.
            rx_frame f(rx_cat(rx_hdr(kData, 0x02, me, ap, kPeer, static_cast<USHORT>((i & 0xFFF) << 4)), rx_ip_body(8)));
            ieee80211_input(v->vap_bss, &f.b, &rs);
        }
    };
    std::thread a(feed, vap, kMe, kAp), b(feed, second, kMe2, kAp2);
    // Both threads must have ended before the counter is read; 2 x 20000 = 40000 frames are then
    // expected.
    a.join();
    b.join();
    EXPECT_EQ(rx_stat(phy, IEEE80211_PHY_STAT_RX_DATA) - before, 2ull * kFrames);
}

// The frame is broadcast from the access point both stations belong to, so each vap's acceptance
// lets it in. The monitor vap is passed over here.
TEST_F(RxRoadTest, AnUnknownSendersFrameReachesEveryVapCopyFirstOriginalLast)
{
    const UCHAR kMe2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    ieee80211vap *second = add_vap(IEEE80211_M_STA, kMe2, kAp);
    add_vap(IEEE80211_M_MONITOR, kOther, kOther);
    rx_frame f(rx_cat(rx_hdr(kData, 0x02, kBcast, kAp, kPeer, 0x10), rx_ip_body(20)));
    EXPECT_EQ(ieee80211_input_all(ic, &f.b, &rs), 8);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].vap, vap);
    EXPECT_NE(rx[0].frame, &f.b) << "the first vap gets a copy";
    EXPECT_EQ(rx[1].vap, second);
    // Giving the original to the last vap saves a copy, but a vap may free what it gets, so the
    // frame must not be touched after that call.
    EXPECT_EQ(rx[1].frame, &f.b) << "the last vap gets the frame itself";
    EXPECT_EQ(rx[0].bytes, rx[1].bytes);
    EXPECT_EQ(f.freed, 1);

    // Nobody to take it: freed, -1.
    for (auto &v : vaps)
        v->vap->vap_state_flags &= ~IEEE80211_VAP_READY;
    rx_frame none(rx_cat(rx_hdr(kData, 0x02, kBcast, kAp, kPeer, 0x20), rx_ip_body(20)));
    // With no vap ready there is nobody to pass the ownership to, so the call has to free the
    // frame itself.
    EXPECT_EQ(ieee80211_input_all(ic, &none.b, &rs), -1);
    EXPECT_EQ(none.freed, 1);
}

TEST_F(RxRoadTest, AnAdHocAccessPointTurnsToDsFramesIntoItsOwn)
{
    const UCHAR kBss[6] = {0x02, 0xB5, 0x5B, 0x55, 0x00, 0x01};
    ieee80211vap *adhoc = add_vap(IEEE80211_M_IBSS, kOther, kBss);
    ieee80211_node *peer = add_node(adhoc, kPeer, 0, true);
    ic->ic_adhoc_ap = 1;
    // To DS puts the BSSID in address 1 and the destination in address 3. Delivery expects the ad
    // hoc order, so the two are swapped and the direction bits cleared; address 2, the sender,
    // stays.
    rx_frame f(rx_cat(rx_hdr(kData, 0x01, kBss, kPeer, kOther, 0x10), rx_ip_body(8)));
    EXPECT_EQ(ieee80211_input(peer, &f.b, &rs), 8);
    ASSERT_EQ(rx.size(), 1u);
    const std::vector<UCHAR> expect = rx_cat(rx_hdr(kData, 0x00, kOther, kPeer, kBss, 0x10), rx_ip_body(8));
    EXPECT_EQ(rx[0].bytes, expect);
}

TEST_F(RxRoadTest, TheFirstRunningMonitorVapTakesEachFrameWithoutItsPad)
{
    static std::vector<std::vector<UCHAR>> seen;
    static std::vector<const void *> owners;
    seen.clear();
    owners.clear();
    events.slots[2] = reinterpret_cast<PVOID>(+[](PVOID port, wbuf *frame, const ieee80211_rx_status *) {
        seen.push_back(rx_chain_bytes(frame));
        owners.push_back(port);
        wbuf_free(frame);
        return 0;
    });
    ieee80211vap *idle = add_vap(IEEE80211_M_MONITOR, kOther, kOther);
    // The idle vap comes ahead of the other two, so picking simply the first monitor vap would
    // fail the owner check below.
    idle->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    ieee80211vap *first = add_vap(IEEE80211_M_MONITOR, kOther, kOther);
    add_vap(IEEE80211_M_MONITOR, kOther, kOther);
    ic->ic_flags |= IEEE80211_F_DATAPAD;
    const std::vector<UCHAR> body = {1, 2, 3, 4};
    std::vector<UCHAR> qos = rx_hdr(kQos, 0x02, kMe, kAp, kPeer, 0x10);
    qos.push_back(5);
    qos.push_back(0);
    // The QoS header has 26 bytes, so the pad is two bytes, up to 28.
    rx_frame padded(rx_cat(rx_cat(qos, {0, 0}), body));
    EXPECT_EQ(ieee80211_input_monitor(ic, &padded.b, &rs), 0);
    // Shorter than its padded header: handed on as it came.
    rx_frame cut(std::vector<UCHAR>(qos.begin(), qos.begin() + 27));
    // 27 bytes end inside the pad, one short of 28. Taking the pad out would reach past the frame,
    // so it is handed on unchanged.
    EXPECT_EQ(ieee80211_input_monitor(ic, &cut.b, &rs), 0);
    ic->ic_flags &= ~IEEE80211_F_DATAPAD;
    // Two frames with one indication each: the second running monitor vap gets nothing.
    ASSERT_EQ(seen.size(), 2u);
    // Only the pad is gone. The QoS control stays, unlike in the native form, because monitor mode
    // shows the frame as it was on the air.
    EXPECT_EQ(seen[0], rx_cat(qos, body));
    EXPECT_EQ(seen[1], std::vector<UCHAR>(qos.begin(), qos.begin() + 27));
    EXPECT_EQ(owners[0], first->vap_os_owner);
    EXPECT_EQ(padded.freed + cut.freed, 2);
    EXPECT_TRUE(rx.empty());
    events.slots[2] = nullptr;
}

} // namespace rxentry
