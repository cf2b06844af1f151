// The whole driver on the simulated adapter with two access points of one
// network ("roam-net") on the air: the road session's access point (the
// strong one, channel 6) and a second one (channel 6, weaker). A test
// creates the connection machine (and through it the association machine)
// on the station port's vap and watches the notifications each machine
// gives its owner; scripted peers fade, refuse, go silent or deauthenticate.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "tests/umac/join/join_fixture.h"
#include "tools/wyn-sim/scan_air_session.h"
#include "umac/connection/ieee80211_connection_sm.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

// One notification as the owner saw it.
struct conn_note {
    ULONG type;
    ULONG data;
    // The connection machine's callback stores its event's assoc_data here, the association
    // machine's callback stores its event's status, so the meaning depends on which machine the
    // note came from.
    ULONG assoc_data;
    UCHAR bssid[6];        // of the current entry, zero without one
    // Uptime when the callback ran, on the same OS_GET_UPTIME_MS clock the tests read, so the two
    // can be subtracted directly.
    ULONGLONG at_ms;
};

// The machines' callbacks append while the test reads, so every method takes the lock and hands
// out copies or counts, never references into the list. The mutex is not recursive: a method must
// not call another one while holding it, and code that touches the list directly has to lock for
// itself.
struct conn_notes {
    std::mutex lock;
    std::vector<conn_note> list;
    void add(const conn_note &n)
    {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(n);
    }
    std::vector<conn_note> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return list;
    }
    size_t count(ULONG type)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const conn_note &c : list)
            n += c.type == type;
        return n;
    }
    conn_note last(ULONG type)
    {
        std::lock_guard<std::mutex> g(lock);
        // Newest first. The test comes before the decrement, so with three notes i takes 2, 1, 0,
        // and an empty list ends the loop without an access.
        for (size_t i = list.size(); i-- > 0;)
            if (list[i].type == type)
                return list[i];
        // No such note: type ~0u marks it, while data and at_ms are plain zeros that could pass
        // for real values. Wait for the note first, or check the type.
        return conn_note{~0u, 0, 0, {}, 0};
    }
    // Made for failure messages: a type 4 note with data 0 at 1500 ms prints as "4/0@1500 ".
    std::string text()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (const conn_note &c : list)
            out += std::to_string(c.type) + "/" + std::to_string(c.data) + "@" + std::to_string(c.at_ms) + " ";
        return out;
    }
};

namespace conn_fixture {

inline void on_connection_note(wlan_connection_sm *, PVOID arg, const wlan_connection_sm_event *ev)
{
    conn_note n{ev->type, ev->data, ev->assoc_data, {}, OS_GET_UPTIME_MS()};
    // The address is copied out, so the note does not depend on how long the scan entry lives.
    if (ev->entry)
        std::memcpy(n.bssid, wlan_scan_entry_bssid(ev->entry), 6);
    static_cast<conn_notes *>(arg)->add(n);
}

inline void on_assoc_note(wlan_assoc_sm *, PVOID arg, const wlan_assoc_sm_event *ev)
{
    conn_note n{ev->type, ev->data, ev->status, {}, OS_GET_UPTIME_MS()};
    static_cast<conn_notes *>(arg)->add(n);
}

} // namespace conn_fixture

class ConnAirTest : public JoinTest {
protected:
    static constexpr UCHAR kStrong[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x01};
    static constexpr UCHAR kWeak[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};

    void configure() override
    {
        s.apcfg.ssid = "roam-net";
        s.apcfg.channel = 6;
        s.apcfg.width = SIM_AP_HT20;
        s.apcfg.rssi = 40;
        std::memcpy(s.apcfg.bssid, kStrong, 6);
    }

    // Whether the second access point is on the air.
    virtual bool with_second() { return true; }

    void SetUp() override
    {
        JoinTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would run on a half-built session.
        if (HasFatalFailure())
            return;
        if (with_second()) {
            // Copied from the first access point's settings, so SSID, channel and width match and
            // both are candidates for one network; only the BSSID and the RSSI (25 against 40)
            // differ.
            sim_ap_config c = s.apcfg;
            std::memcpy(c.bssid, kWeak, 6);
            c.rssi = 25;
            second = sim_ap_create(s.air, c);
            sim_ap_start_beacons(second);
        }
        ieee80211_ssid ssid{};
        // The copy below is bounded only by this length, so the name must fit the ssid field;
        // "roam-net" gives 8.
        ssid.len = static_cast<ULONG>(s.apcfg.ssid.size());
        std::memcpy(ssid.ssid, s.apcfg.ssid.data(), ssid.len);
        ASSERT_EQ(wlan_set_desired_ssidlist(s.vap, 1, &ssid), 0);
        // Any BSSID of the network, open settings: what the owner sets
        // before a connect.
        static const UCHAR kAny[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        ASSERT_EQ(wlan_aplist_set_desired_bssid_list(s.vap, 1, kAny), 0);
        const ULONG auth = IEEE80211_AUTH_OPEN, cipher = IEEE80211_CIPHER_NONE;
        ASSERT_EQ(wlan_set_auth_modes(s.vap, &auth, 1), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(s.vap, &cipher, 1), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(s.vap, &cipher, 1), 0);
        ASSERT_EQ(wlan_set_rsn_param(s.vap, 3, 0), 0);
        osh = s.vap->vap_ic->ic_osdev;
    }

    // Takes things down in dependency order: the machine first, while the vap and both access
    // points still exist, then the second access point, then the base session.
    void TearDown() override
    {
        if (sm) {
            // The result is ignored on purpose: a machine that has already stopped refuses the
            // call, and the wait below then passes at once.
            wlan_connection_sm_stop(sm, 0);
            wait_for([&] { return !wlan_connection_sm_is_started(sm); });
            wlan_connection_sm_delete(sm);
            sm = nullptr;
        }
        if (second) {
            sim_ap_stop_beacons(second);
            // Non-fatal failures, so each violation is reported and the destroy and the base
            // TearDown still run.
            for (const std::string &v : sim_ap_violations(second))
                ADD_FAILURE() << "the second access point decoded a malformed frame: " << v;
            sim_ap_destroy(second);
            second = nullptr;
        }
        JoinTest::TearDown();
    }

    void create_machine()
    {
        sm = wlan_connection_sm_create(osh, s.vap);
        ASSERT_NE(sm, nullptr);
        // Registered before any start, so the first notification cannot be missed. The machine
        // keeps reporting into notes until it is deleted, which TearDown does before the members
        // go away.
        wlan_connection_sm_register_event_handler(sm, &notes, &conn_fixture::on_connection_note);
    }

    // A foreground scan of another requestor, so that the table holds both
    // access points; its scan id.
    ::testing::AssertionResult fill_table(ULONG *scanId = nullptr)
    {
        USHORT req = 0;
        if (wlan_scan_get_requestor_id(s.vap, "conn-test", &req) != 0)
            return ::testing::AssertionFailure() << "no requestor id";
        wyn_scan_events ev;
        // Registered before the scan starts, so that a quick completion is not lost.
        wlan_scan_register_event_handler(s.vap, &wyn_scan_events::handler, &ev);
        const ieee80211_scan_params p = wyn_scan_params(s.vap, ieee80211_vap_is_connected(s.vap));
        ULONG id = 0;
        const int rc = wlan_scan_start(s.vap, &p, req, 2, &id);
        // A refused start skips the wait, since no completion would follow.
        const bool ok = rc == 0 && wait_for([&] { return ev.completed(id); });
        // Done on success and failure alike: ev is a local, and the handler must not be called
        // with it after the return.
        wlan_scan_unregister_event_handler(s.vap, &wyn_scan_events::handler, &ev);
        wlan_scan_clear_requestor_id(s.vap, req);
        if (scanId)
            *scanId = id;
        if (!ok)
            return ::testing::AssertionFailure() << "the scan did not complete (" << rc << ")";
        return ::testing::AssertionSuccess();
    }

    // Counts every note of the type in the list, including those from before the call, so a second
    // connect needs n = 2 unless the list was cleared.
    bool wait_note(ULONG type, size_t n = 1)
    {
        return wait_for([&] { return notes.count(type) >= n; });
    }
    bool wait_state(UCHAR st)
    {
        return wait_for([&] { return wlan_connection_sm_state(sm) == st; });
    }
    std::string link_text()
    {
        UCHAR b[6] = {};
        wlan_vap_get_bssid(s.vap, b);
        // The longest text is 40 characters and the terminator: 6 for "bssid ", 17 for the
        // address, 2 + 13 for ", not connected" and 2 for "; ".
        char t[64];
        std::snprintf(t, sizeof t, "bssid %02x:%02x:%02x:%02x:%02x:%02x, %s; ", b[0], b[1], b[2], b[3], b[4], b[5],
                      wlan_mlme_is_connected(s.vap) ? "connected" : "not connected");
        return t;
    }
    // Needs both the vap's BSSID and the connected state, so a matching address without a link
    // does not count.
    bool connected_to(const UCHAR *bssid)
    {
        UCHAR b[6] = {};
        wlan_vap_get_bssid(s.vap, b);
        return std::memcmp(b, bssid, 6) == 0 && wlan_mlme_is_connected(s.vap);
    }

    sim_ap *second = nullptr;
    PVOID osh = nullptr;
    // A test that deletes the machine itself must set this back to null, or TearDown would stop
    // and delete it again.
    wlan_connection_sm *sm = nullptr;
    conn_notes notes;
};
