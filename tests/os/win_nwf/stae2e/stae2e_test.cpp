// The station port end to end: the operating system's session on the
// registered miniport scans, lists the networks, connects to open and
// WPA2-PSK access points (its supplicant running the handshake over the
// EAPOL frames the driver indicates and sends), passes CCMP-protected
// data, roams, reconnects after beacon loss and disconnects, against
// scripted access points on the simulated air.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "platform/control_usb.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace stae2e {
namespace {



const char *const kPass = "correct horse battery";
const UCHAR kSecondBssid[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};

class StaE2eTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        g_MpNdisMiniportDriverHandle = nullptr;
        ASSERT_EQ(DriverEntry(&driver_, &path_), STATUS_SUCCESS);
        loaded_ = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
    }

    // The adapter up with the first access point (WPA2-PSK when psk).
    void up(bool psk, const std::string &ssid = "wyn-home")
    {
        sim_ap_config &c = s.road.apcfg;
        c.ssid = ssid;
        c.channel = 1;
        if (psk) {
            c.rsn = true;
            c.passphrase = kPass;
            s.passphrase = kPass;
        }
        ASSERT_TRUE(wyn_sta_os_up(&s, &handle_)) << "the adapter did not come up";
        s.os.guard_ms = 600000;
        ASSERT_EQ(wyn_sta_os_profile(&s), NDIS_STATUS_SUCCESS) << s.os.last_error;
    }

    void TearDown() override
    {
        if (s.road.ap)
            for (const std::string &v : sim_ap_violations(s.road.ap))
                ADD_FAILURE() << "ap: " << v;
        if (ap2) {
            for (const std::string &v : sim_ap_violations(ap2))
                ADD_FAILURE() << "second ap: " << v;
            sim_ap_stop_beacons(ap2);
        }
        nwifi_session_close(&s.os);
        if (ap2)
            sim_ap_destroy(ap2);
        ap2 = nullptr;
        wyn_road_down(&s.road);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        plat_usb_drain();
        if (loaded_)
            MPUnload(&driver_);
        PlatformTest::TearDown();
    }

    Sta11Port *sta() { return reinterpret_cast<Sta11Port *>(s.road.port); }
    LONG busy() { return InterlockedCompareExchange(&sta()->busyCount, 0, 0); }

    // Every attempt lowers the count at its end: wait for that.
    bool idle()
    {
        return plat_ndis_wait_until([&] { return busy() == 0; }, 20000);
    }

    // Indications up to and including the first of `status`, kept in order.
    bool take_until(NDIS_STATUS status, nwifi_indication *out = nullptr)
    {
        std::vector<nwifi_indication> skipped;
        nwifi_indication i;
        bool ok = nwifi_wait_indication(&s.os, status, &i, &skipped);
        for (nwifi_indication &k : skipped)
            taken.push_back(std::move(k));
        if (ok) {
            taken.push_back(i);
            if (out)
                *out = i;
        }
        return ok;
    }

    // Connects and (on a protected network) runs the handshake.
    void connect_ok(nwifi_assoc_completion *a)
    {
        ULONG connection = 99;
        supp_result hs = SUPP_ERR_STATE;
        NDIS_STATUS cst = wyn_sta_os_connect(&s, a, &connection, &hs);
        ASSERT_EQ(cst, NDIS_STATUS_SUCCESS) << s.os.last_error;
        ASSERT_EQ(connection, 0u);
        ASSERT_EQ(a->status, 0u);
        if (!s.passphrase.empty()) {
            ASSERT_EQ(hs, SUPP_DONE) << supp_result_text(hs);
        }
        ASSERT_TRUE(idle());
    }

    // A second access point of the same network on channel 6.
    void add_second_ap(CHAR rssi)
    {
        sim_ap_config c = sim_ap_roam_config(s.road.apcfg, kSecondBssid, 6);
        c.rssi = rssi;
        ap2 = sim_ap_create(s.road.air, c);
        sim_ap_start_beacons(ap2);
    }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
    bool loaded_ = false;
    char handle_ = 0;
    wyn_sta_os s;
    sim_ap *ap2 = nullptr;
    std::vector<nwifi_indication> taken;
};

// The scan through the OS's request, its confirmation, and the BSS list.
TEST_F(StaE2eTest, ScanConfirmsAndTheListShowsTheNetworks)
{
    up(true);
    add_second_ap(20);
    ULONG confirm = 99;
    ASSERT_EQ(nwifi_scan(&s.os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << s.os.last_error;
    EXPECT_EQ(confirm, 0u);
    ASSERT_TRUE(idle());
    std::vector<nwifi_bss_entry> list;
    ASSERT_EQ(nwifi_enum_bss(&s.os, &list), NDIS_STATUS_SUCCESS) << s.os.last_error;
    // One entry per access point, on the channel it beacons on, with its
    // signal, quality and the network's elements.
    struct want_row {
        const char *name;
        UCHAR last;        // the BSSID's last byte
        ULONG mhz;
        bool stronger;
    };
    ASSERT_EQ(list.size(), 2u);
    for (const want_row &w : {want_row{"first", 0x01, 2412, true}, want_row{"second", 0x02, 2437, false}}) {
        SCOPED_TRACE(w.name);
        const nwifi_bss_entry *e = nullptr;
        for (const nwifi_bss_entry &k : list)
            if (k.bssid[5] == w.last)
                e = &k;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->center_frequency, w.mhz);
        EXPECT_EQ(e->bss_type, nwifi::dot11_BSS_type_infrastructure);
        EXPECT_LT(e->rssi, 0);
        EXPECT_GT(e->link_quality, 0u);
        EXPECT_LE(e->link_quality, 100u);
        size_t n = 0;
        const UCHAR *ssid = nwifi_find_ie(e->ies, 0, 0, &n);
        ASSERT_NE(ssid, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ssid + 2), n - 2), "wyn-home");
        EXPECT_NE(nwifi_find_ie(e->ies, 0, 48, &n), nullptr) << "the RSN element";
    }
    const nwifi_bss_entry &a = list[0].bssid[5] == 1 ? list[0] : list[1];
    const nwifi_bss_entry &b = list[0].bssid[5] == 1 ? list[1] : list[0];
    EXPECT_GT(a.rssi, b.rssi);
    EXPECT_GT(a.link_quality, b.link_quality);
    EXPECT_EQ(busy(), 0);
}

// Open network: the indications in order, data both ways in the clear, and
// the disconnect as both sides see it.
TEST_F(StaE2eTest, OpenNetworkConnectsPassesDataAndDisconnects)
{
    up(false);
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    EXPECT_EQ(a.revision, 2);
    EXPECT_EQ(std::memcmp(a.mac, s.road.apcfg.bssid, 6), 0);
    EXPECT_EQ(a.auth_algorithm, nwifi::DOT11_AUTH_ALGO_80211_OPEN);
    EXPECT_EQ(a.unicast_cipher, nwifi::DOT11_CIPHER_ALGO_NONE);
    const std::vector<NDIS_STATUS> want = {nwifi::NDIS_STATUS_DOT11_CONNECTION_START, nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START,
                                           nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                           nwifi::NDIS_STATUS_DOT11_CONNECTION_COMPLETION};
    std::vector<NDIS_STATUS> got;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_STATUS && e.status >= nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START &&
            e.status <= nwifi::NDIS_STATUS_DOT11_DISASSOCIATION)
            got.push_back(e.status);
    EXPECT_EQ(got, want);

    ULONG echoed = 0;
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 20, 4, &echoed)) << s.os.last_error;
    EXPECT_EQ(echoed, 20u);
    wyn_sta_os_air_counts air = wyn_sta_os_air(&s, s.road.apcfg.bssid);
    EXPECT_EQ(air.protected_up, 0u);
    EXPECT_GE(air.clear_up, 20u);

    sim_ap_clear_heard(s.road.ap);
    ASSERT_EQ(nwifi_disconnect(&s.os), NDIS_STATUS_SUCCESS);
    nwifi_indication d;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &d)) << s.os.last_error;
    UCHAR mac[6];
    ULONG reason = 0;
    ASSERT_EQ(nwifi_decode_disassociation(d.buffer, mac, &reason), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reason, 7u);
    EXPECT_EQ(std::memcmp(mac, s.road.apcfg.bssid, 6), 0);
    ASSERT_TRUE(plat_ndis_wait_until([&] { return sim_ap_get_stats(s.road.ap).deauth_heard > 0; }, 5000));
    const std::vector<std::string> heard = sim_ap_heard(s.road.ap);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_NE(heard[0].find("disassoc"), std::string::npos) << heard[0];
    EXPECT_NE(heard[0].find("reason 8"), std::string::npos) << heard[0];
    EXPECT_NE(heard[1].find("deauth"), std::string::npos) << heard[1];
    EXPECT_NE(heard[1].find("reason 3"), std::string::npos) << heard[1];
    ASSERT_TRUE(idle());
}

// The harness waits on its road (for frames handled, events taken) while
// the OS's data is sent: the miniport's completion of the OS's list stays
// the OS's, which frees the list with it, instead of being swallowed as a
// completion of a list the road never sent.
TEST_F(StaE2eTest, CompletionsOfTheOsSendsStayTheOsWhileTheRoadWaits)
{
    up(false);
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    const UCHAR da[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    const std::vector<UCHAR> payload(40, 0x5A);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(nwifi_send_data(&s.os, da, 0x0800, payload.data(), payload.size()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wyn_road_wait(
        &s.road, [&] { return s.road.duplicate_completions > 0 || nwifi_reap_sends(&s.os) == 0; },
        [](PNET_BUFFER_LIST) {}, 600000));
    EXPECT_EQ(s.road.duplicate_completions, 0u) << "the road took the OS's completions";
    EXPECT_EQ(nwifi_reap_sends(&s.os), 0);
}

// Both pass, but the simulated access point's libcrypto runs on the
// stand-in's threads, whose per-thread libcrypto state is reported as a
// leak at exit: enabled once those threads release it.
// WPA2-PSK: the handshake over the driver's EAPOL frames, the keys the OS
// installs in the adapter's key cache, data CCMP-protected both ways (the
// access point opens each with its own keys).
TEST_F(StaE2eTest, Wpa2PskHandshakeInstallsKeysAndDataIsProtected)
{
    up(true);
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    EXPECT_EQ(a.auth_algorithm, nwifi::DOT11_AUTH_ALGO_RSNA_PSK);
    EXPECT_EQ(a.unicast_cipher, nwifi::DOT11_CIPHER_ALGO_CCMP);
    EXPECT_EQ(a.multicast_cipher, nwifi::DOT11_CIPHER_ALGO_CCMP);
    ASSERT_TRUE(plat_ndis_wait_until([&] { return sim_ap_sta_keyed(s.road.ap, s.os.own_mac); }, 5000));
    UCHAR tk[16];
    ASSERT_TRUE(sim_ap_sta_tk(s.road.ap, s.os.own_mac, tk));
    EXPECT_EQ(std::memcmp(tk, s.supp.ptk + 32, 16), 0) << "both sides derived one key";
    EXPECT_TRUE(wyn_sta_os_key_cached(&s, s.road.apcfg.bssid, tk)) << "the pairwise key is in the key cache";
    UCHAR keyid = 0, gtk[16];
    sim_ap_group_key(s.road.ap, &keyid, gtk);
    EXPECT_EQ(s.supp.gtk_index, ULONG(keyid));

    const sim_ap_stats before = sim_ap_get_stats(s.road.ap);
    ULONG echoed = 0;
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 50, 8, &echoed)) << s.os.last_error;
    EXPECT_EQ(echoed, 50u);
    const sim_ap_stats after = sim_ap_get_stats(s.road.ap);
    EXPECT_GE(after.ccmp_rx - before.ccmp_rx, 50u) << "the access point opened the station's frames";
    EXPECT_GE(after.ccmp_tx - before.ccmp_tx, 50u);
    EXPECT_EQ(after.undecryptable, 0u);
    EXPECT_EQ(after.unkeyed_dropped, 0u);
    wyn_sta_os_air_counts air = wyn_sta_os_air(&s, s.road.apcfg.bssid);
    EXPECT_EQ(air.clear_up, 0u) << "no data in the clear after the handshake";
    EXPECT_EQ(air.clear_down, 0u);
    EXPECT_GE(air.protected_up, 50u);
    EXPECT_GE(air.protected_down, 50u);
    EXPECT_GE(air.eapol, 4u);
    EXPECT_EQ(busy(), 0);
}

// The first access point fades: the OS hears the link quality fall, the
// port roams to the second access point of the network (ROAMING_START, a
// new association, ROAMING_COMPLETION), the supplicant runs a new
// handshake with it and data flows CCMP-protected through it.
TEST_F(StaE2eTest, FadingAccessPointRoamsToTheSecondWithANewHandshake)
{
    up(true);
    add_second_ap(40);
    ULONG confirm = 99;
    ASSERT_EQ(nwifi_scan(&s.os, nullptr, 0, &confirm), NDIS_STATUS_SUCCESS) << s.os.last_error;
    ASSERT_TRUE(idle());
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    ASSERT_EQ(std::memcmp(a.mac, s.road.apcfg.bssid, 6), 0);
    ULONG echoed = 0;
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 10, 4, &echoed)) << s.os.last_error;

    sim_ap_fade(s.road.ap, 2, 5000);
    nwifi_indication start;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_ROAMING_START, &start)) << s.os.last_error;
    nwifi_indication assoc;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, &assoc)) << s.os.last_error;
    nwifi_assoc_completion b;
    ASSERT_EQ(nwifi_decode_assoc_completion(assoc.buffer, &b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b.status, 0u);
    EXPECT_EQ(std::memcmp(b.mac, kSecondBssid, 6), 0) << "associated with the second access point";
    std::memcpy(s.os.bssid, b.mac, 6);
    nwifi_indication done;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_ROAMING_COMPLETION, &done)) << s.os.last_error;
    ULONG roam = 99;
    ASSERT_EQ(nwifi_decode_status_word(done, &roam), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(roam, 0u);
    bool lq = false;
    for (const nwifi_indication &i : taken)
        lq |= i.status == nwifi::NDIS_STATUS_DOT11_LINK_QUALITY;
    EXPECT_TRUE(lq) << "the OS heard the link quality fall";

    ASSERT_EQ(wyn_sta_os_handshake(&s, b), SUPP_DONE);
    ASSERT_TRUE(plat_ndis_wait_until([&] { return sim_ap_sta_keyed(ap2, s.os.own_mac); }, 5000));
    UCHAR tk[16];
    ASSERT_TRUE(sim_ap_sta_tk(ap2, s.os.own_mac, tk));
    EXPECT_TRUE(wyn_sta_os_key_cached(&s, b.mac, tk));
    const sim_ap_stats before = sim_ap_get_stats(ap2);
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 30, 8, &echoed)) << s.os.last_error;
    EXPECT_EQ(echoed, 30u);
    const sim_ap_stats after = sim_ap_get_stats(ap2);
    EXPECT_GE(after.ccmp_rx - before.ccmp_rx, 30u);
    EXPECT_GE(after.ccmp_tx - before.ccmp_tx, 30u);
    wyn_sta_os_air_counts air = wyn_sta_os_air(&s, b.mac);
    EXPECT_EQ(air.clear_up, 0u);
    EXPECT_EQ(air.clear_down, 0u);
    ASSERT_TRUE(idle());
}

// The access point goes silent: the port finds the beacons lost and its
// check starts a roam for the lost link (ROAMING_START, reason 12); the OS
// hears the link end (DISASSOCIATION, reason 2, from that access point)
// and the roam's end. Once the access point is back the station is
// connected to it again: by the roam itself (ROAMING_COMPLETION 0, after a
// successful association) or, when the roam ran past its limit
// (ROAMING_COMPLETION 6, the port left without a connection), by the OS's
// next connect. Data flows again.
TEST_F(StaE2eTest, BeaconLossLeadsToReconnection)
{
    up(false);
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    sim_ap_set_silent(s.road.ap, true);
    sim_ap_set_answering(s.road.ap, false);
    ASSERT_TRUE(plat_ndis_wait_until([&] { return sta()->Scan.BeaconLost != 0; }, 600000))
        << "the beacons were never found lost";
    sim_ap_set_answering(s.road.ap, true);
    sim_ap_set_silent(s.road.ap, false);
    nwifi_indication start;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_ROAMING_START, &start)) << s.os.last_error;
    ASSERT_GE(start.buffer.size(), 52u);
    ULONG why = 0;
    std::memcpy(&why, start.buffer.data() + 48, 4);
    EXPECT_EQ(why, 12u) << "roaming because the association was lost";
    nwifi_indication d;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &d)) << s.os.last_error;
    UCHAR mac[6];
    ULONG reason = 0;
    ASSERT_EQ(nwifi_decode_disassociation(d.buffer, mac, &reason), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reason, 2u) << "the link was lost";
    EXPECT_EQ(std::memcmp(mac, s.road.apcfg.bssid, 6), 0);
    const size_t afterLoss = taken.size();
    nwifi_indication done;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_ROAMING_COMPLETION, &done)) << s.os.last_error;
    ULONG roam = 99;
    ASSERT_EQ(nwifi_decode_status_word(done, &roam), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(roam == 0 || roam == 6) << roam;
    if (roam == 0) {
        // The roam's association: the last completion before the roam's end.
        const nwifi_indication *assoc = nullptr;
        for (size_t i = afterLoss; i < taken.size(); ++i)
            if (taken[i].status == nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)
                assoc = &taken[i];
        ASSERT_NE(assoc, nullptr) << "no association completed the roam";
        nwifi_assoc_completion b;
        ASSERT_EQ(nwifi_decode_assoc_completion(assoc->buffer, &b), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(b.status, 0u);
        EXPECT_EQ(std::memcmp(b.mac, s.road.apcfg.bssid, 6), 0);
    } else {
        // The roam's end lowers the busy count after its last step.
        ASSERT_TRUE(idle());
        EXPECT_EQ(sta()->connectionState, 0u) << "a failed roam leaves no connection";
        EXPECT_EQ(sta()->currentBssEntry, nullptr);
        // The OS ends its side of the connection: the port has none left,
        // so the disconnect is refused and the OS resets the port's 802.11
        // state (MAC and PHY, MIB kept), then sets its profile and connects.
        if (nwifi_disconnect(&s.os) != NDIS_STATUS_SUCCESS) {
            constexpr NDIS_OID kDot11ResetRequest = 0x0D010310;
            std::vector<UCHAR> r(12, 0);
            r[0] = 3;
            std::memcpy(r.data() + 4, s.os.own_mac, 6);
            ASSERT_EQ(nwifi_oid(&s.os, NdisRequestMethod, kDot11ResetRequest, &r, 12), NDIS_STATUS_SUCCESS)
                << s.os.last_error;
            ASSERT_EQ(wyn_sta_os_profile(&s), NDIS_STATUS_SUCCESS) << s.os.last_error;
        }
        nwifi_assoc_completion b;
        ASSERT_NO_FATAL_FAILURE(connect_ok(&b));
        EXPECT_EQ(std::memcmp(b.mac, s.road.apcfg.bssid, 6), 0);
    }
    ULONG echoed = 0;
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 20, 4, &echoed)) << s.os.last_error;
    EXPECT_EQ(echoed, 20u);
    EXPECT_EQ(sim_ap_associated(s.road.ap), 1);
    ASSERT_TRUE(idle());
}

// An idle connection with the periodic background scan on: the station
// leaves its channel for the scans and comes back, and the link stays up
// (no disassociation, no roam) across them; data flows afterwards.
TEST_F(StaE2eTest, PeriodicBackgroundScansKeepTheLink)
{
    up(false);
    nwifi_assoc_completion a;
    ASSERT_NO_FATAL_FAILURE(connect_ok(&a));
    const ULONGLONG before = sta()->Scan.ScanStartTime;
    // Two scan periods and more of the platform clock, nothing else to do.
    plat_ndis_wait_until([] { return false; }, 150000);
    EXPECT_GT(sta()->Scan.ScanStartTime, before) << "no background scan ran";
    for (const plat_ndis_event &e : plat_ndis_events()) {
        if (e.kind == PLAT_EV_STATUS) {
            EXPECT_TRUE(e.status != nwifi::NDIS_STATUS_DOT11_DISASSOCIATION &&
                        e.status != nwifi::NDIS_STATUS_DOT11_ROAMING_START)
                << std::hex << e.status;
        }
    }
    EXPECT_EQ(sta()->Scan.BeaconLost, 0);
    ULONG echoed = 0;
    ASSERT_TRUE(wyn_sta_os_traffic(&s, 20, 4, &echoed)) << s.os.last_error;
    EXPECT_EQ(echoed, 20u);
    ASSERT_TRUE(idle());
}

// A wrong passphrase: the access point refuses message 2's MIC and, after
// its retries, deauthenticates with reason 15 (the handshake timed out):
// no keys anywhere, and the OS is told the peer deauthenticated.
TEST_F(StaE2eTest, WrongPassphraseFailsWithoutKeys)
{
    up(true);
    s.passphrase = "not the passphrase";
    nwifi_assoc_completion a;
    ULONG connection = 99;
    supp_result hs = SUPP_DONE;
    ASSERT_EQ(wyn_sta_os_connect(&s, &a, &connection, &hs), NDIS_STATUS_SUCCESS) << s.os.last_error;
    EXPECT_NE(hs, SUPP_DONE);
    nwifi_indication d;
    ASSERT_TRUE(take_until(nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &d)) << s.os.last_error;
    UCHAR mac[6];
    ULONG reason = 0;
    ASSERT_EQ(nwifi_decode_disassociation(d.buffer, mac, &reason), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reason, 0x10000u + 15) << std::hex << reason;
    const sim_ap_stats st = sim_ap_get_stats(s.road.ap);
    EXPECT_GT(st.eapol_mic_failures, 0u);
    EXPECT_EQ(st.handshakes_done, 0u);
    EXPECT_FALSE(sim_ap_sta_keyed(s.road.ap, s.os.own_mac));
    EXPECT_FALSE(s.supp.ptk_valid && s.supp.state == SUPP_PTK_DONE);
    for (ULONG i = 0; i < 128; ++i)
        EXPECT_FALSE(sim_chip_keycache(s.road.chip, i).valid) << "entry " << i;
    ASSERT_TRUE(idle());
}

} // namespace
} // namespace stae2e
