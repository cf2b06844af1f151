// The whole driver on the simulated adapter with the scripted access point
// on the air, the station port's vap not joined: a test drives the join
// through MLME as the station port would. Every call of the MLME handler
// table and of the misc handler table registered on the station vap is
// recorded with its arguments; a test waits for one with the road's
// collect-until loop (sends completed and indications returned meanwhile).
#pragma once
#include <gtest/gtest.h>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

// One call of a handler-table slot as the station port would have seen it.
struct join_call {
    bool misc = false;       // misc handler table, else the MLME one
    int slot = 0;
    long status = 0;         // slots 0, 1, 2, 4, 5, 8, 10: the status
    USHORT aid = 0;          // slots 4, 5
    bool frame = false;      // slots 3, 4, 5: a frame came with the call
    UCHAR mac[6] = {};       // slots 6..12: the peer; 13, 14: the BSSID
    ULONG reason = 0;        // slots 7, 9, 12; misc slot 2: the transmit rate
    ULONG_PTR value = 0;     // slot 15; misc slots: the value (slot 2: the receive rate)
};

// What the recording tables saw, in order. Slots run on the driver's
// threads while the test reads.
struct join_record {
    std::mutex lock;
    std::vector<join_call> calls;

    void add(const join_call &c)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
    std::vector<join_call> take_all()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    size_t count(bool misc, int slot)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const join_call &c : calls)
            n += c.misc == misc && c.slot == slot;
        return n;
    }
    // The last call of that slot (a default one when none).
    join_call last(bool misc, int slot)
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = calls.size(); i-- > 0;)
            if (calls[i].misc == misc && calls[i].slot == slot)
                return calls[i];
        return join_call{};
    }
    // "m0:0 m2:0 m4:0" — the MLME slots called and their statuses, for messages.
    std::string summary()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (const join_call &c : calls) {
            if (!out.empty())
                out += ' ';
            out += c.misc ? 'x' : 'm';
            out += std::to_string(c.slot);
            out += ':';
            out += std::to_string(c.misc ? static_cast<long>(c.value) : c.status);
        }
        return out;
    }
};

namespace join_fixture {

inline void copy_mac(join_call &c, const UCHAR *mac)
{
    if (mac)
        std::memcpy(c.mac, mac, 6);
}

// The slots as the MLME code calls them: the registration's argument first.
inline void slot_join(PVOID arg, int status)
{
    join_call c;
    c.slot = 0;
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_adhoc(PVOID arg, int status)
{
    join_call c;
    c.slot = 1;
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_auth(PVOID arg, int status)
{
    join_call c;
    c.slot = 2;
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_assoc_req(PVOID arg, wbuf *frame)
{
    join_call c;
    c.slot = 3;
    c.frame = frame != nullptr;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_assoc(PVOID arg, int status, USHORT aid, wbuf *frame)
{
    join_call c;
    c.slot = 4;
    c.status = status;
    c.aid = aid;
    c.frame = frame != nullptr;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_reassoc(PVOID arg, int status, USHORT aid, wbuf *frame)
{
    join_call c;
    c.slot = 5;
    c.status = status;
    c.aid = aid;
    c.frame = frame != nullptr;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_deauth_sent(PVOID arg, const UCHAR *mac, int status)
{
    join_call c;
    c.slot = 6;
    copy_mac(c, mac);
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_disassoc_sent(PVOID arg, const UCHAR *mac, USHORT reason, int status)
{
    join_call c;
    c.slot = 7;
    copy_mac(c, mac);
    c.reason = reason;
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_auth_recv(PVOID arg, const UCHAR *mac, USHORT status)
{
    join_call c;
    c.slot = 8;
    copy_mac(c, mac);
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_deauth_recv(PVOID arg, const UCHAR *mac, USHORT reason)
{
    join_call c;
    c.slot = 9;
    copy_mac(c, mac);
    c.reason = reason;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_assoc_recv(PVOID arg, const UCHAR *mac, USHORT status, wbuf *, wbuf *)
{
    join_call c;
    c.slot = 10;
    copy_mac(c, mac);
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_reassoc_recv(PVOID arg, const UCHAR *mac, USHORT status, wbuf *, wbuf *)
{
    join_call c;
    c.slot = 11;
    copy_mac(c, mac);
    c.status = status;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_disassoc_recv(PVOID arg, const UCHAR *mac, USHORT reason)
{
    join_call c;
    c.slot = 12;
    copy_mac(c, mac);
    c.reason = reason;
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_merge_start(PVOID arg, const UCHAR *bssid)
{
    join_call c;
    c.slot = 13;
    copy_mac(c, bssid);
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_merge_done(PVOID arg, const UCHAR *bssid)
{
    join_call c;
    c.slot = 14;
    copy_mac(c, bssid);
    static_cast<join_record *>(arg)->add(c);
}
inline void slot_csa(PVOID arg, ULONG value)
{
    join_call c;
    c.slot = 15;
    c.value = value;
    static_cast<join_record *>(arg)->add(c);
}

template <int N> void misc_slot(ieee80211vap *, PVOID arg, PVOID value)
{
    join_call c;
    c.misc = true;
    c.slot = N;
    c.value = reinterpret_cast<ULONG_PTR>(value);
    static_cast<join_record *>(arg)->add(c);
}

inline ieee80211_mlme_event_handler_table mlme_table()
{
    ieee80211_mlme_event_handler_table t{};
    PVOID fns[16] = {
        reinterpret_cast<PVOID>(&slot_join),         reinterpret_cast<PVOID>(&slot_adhoc),
        reinterpret_cast<PVOID>(&slot_auth),         reinterpret_cast<PVOID>(&slot_assoc_req),
        reinterpret_cast<PVOID>(&slot_assoc),        reinterpret_cast<PVOID>(&slot_reassoc),
        reinterpret_cast<PVOID>(&slot_deauth_sent),  reinterpret_cast<PVOID>(&slot_disassoc_sent),
        reinterpret_cast<PVOID>(&slot_auth_recv),    reinterpret_cast<PVOID>(&slot_deauth_recv),
        reinterpret_cast<PVOID>(&slot_assoc_recv),   reinterpret_cast<PVOID>(&slot_reassoc_recv),
        reinterpret_cast<PVOID>(&slot_disassoc_recv), reinterpret_cast<PVOID>(&slot_merge_start),
        reinterpret_cast<PVOID>(&slot_merge_done),   reinterpret_cast<PVOID>(&slot_csa),
    };
    for (int i = 0; i < 16; ++i)
        t.slots[i] = fns[i];
    return t;
}

// Misc slot 2 carries the link speed: (argument, receive and transmit rate).
inline void misc_link_speed(PVOID arg, ULONGLONG rxRate, ULONGLONG txRate)
{
    join_call c;
    c.misc = true;
    c.slot = 2;
    c.value = rxRate;
    c.reason = txRate;
    static_cast<join_record *>(arg)->add(c);
}

// Misc slot 9 carries a scan entry: (vap, argument, entry, new).
inline void misc_scan_entry(ieee80211vap *, PVOID arg, ieee80211_scan_entry *se, int)
{
    join_call c;
    c.misc = true;
    c.slot = 9;
    c.value = reinterpret_cast<ULONG_PTR>(se);
    static_cast<join_record *>(arg)->add(c);
}

// Each slot is called in its own shape: a handler of another shape would be
// called through the wrong function type.
inline ieee80211_vap_misc_event_handler_table misc_table()
{
    ieee80211_misc_slot speed = reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void *>(&misc_link_speed));
    ieee80211_misc_slot entry = reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void *>(&misc_scan_entry));
    return ieee80211_vap_misc_event_handler_table{{&misc_slot<0>, &misc_slot<1>, speed, &misc_slot<3>,
                                                   &misc_slot<4>, &misc_slot<5>, &misc_slot<6>, &misc_slot<7>,
                                                   &misc_slot<8>, entry, &misc_slot<10>, &misc_slot<11>}};
}

} // namespace join_fixture

// MLME slots by name.
enum : int {
    JOIN_SLOT_JOIN = 0,
    JOIN_SLOT_AUTH = 2,
    JOIN_SLOT_ASSOC_REQ = 3,
    JOIN_SLOT_ASSOC = 4,
    JOIN_SLOT_REASSOC = 5,
    JOIN_SLOT_DEAUTH_SENT = 6,
    JOIN_SLOT_DEAUTH_RECV = 9,
    JOIN_SLOT_DISASSOC_RECV = 12,
    JOIN_SLOT_CSA = 15,
};
// Misc slots by name: link speed changed, beacon lost, beacons missed.
enum : int {
    JOIN_MISC_LINK_SPEED = 2,
    JOIN_MISC_BEACON_LOST = 5,
    JOIN_MISC_BEACON_MISSED = 7,
};

class JoinTest : public WdfDriverTest {
protected:
    // Time-out of every request where the time-out is not what a test looks at.
    static constexpr ULONG kRequestMs = 5000;

    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        configure();
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        // The adapter hears the access point only on its channel.
        sim_air_follow_chip(s.air, s.chip);
        // The test drives MLME as the vap's only owner: the station port
        // neither holds handler-table room nor acts on what MLME reports.
        wyn_road_own_vap(&s);
        mlme_ = join_fixture::mlme_table();
        misc_ = join_fixture::misc_table();
        ASSERT_EQ(wlan_vap_register_mlme_event_handlers(s.vap, &rec, &mlme_), 0);
        ASSERT_EQ(wlan_vap_register_misc_event_handlers(s.vap, &rec, &misc_), 0);
        wyn_road_beacons(&s, true);
    }

    void TearDown() override
    {
        if (s.ap) {
            wyn_road_beacons(&s, false);
            for (const std::string &v : sim_ap_violations(s.ap))
                ADD_FAILURE() << "the access point decoded a malformed frame: " << v;
        }
        // The tables stay registered through Halt: rec outlives the vap.
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // What a test sets in the session (s.apcfg) before the adapter comes up.
    virtual void configure() {}

    // Collects until pred() holds; false when the hang guard ran out first.
    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {});
    }
    // Until MLME slot `slot` has been called n times in all.
    bool wait_mlme(int slot, size_t n = 1)
    {
        return wait_for([&] { return rec.count(false, slot) >= n; });
    }
    bool wait_misc(int slot, size_t n = 1)
    {
        return wait_for([&] { return rec.count(true, slot) >= n; });
    }
    // Until the access point has sent n more beacons: the platform clock
    // moves on by n beacon intervals (it advances whenever the driver idles),
    // and each beacon has been put on the air.
    bool wait_beacons(ULONG n)
    {
        const ULONG from = sim_ap_get_stats(s.ap).beacons_sent;
        return wait_for([&] { return sim_ap_get_stats(s.ap).beacons_sent >= from + n; });
    }

    // The access point's scan entry as the station port takes it from the
    // scan table after a scan of its channel, with a reference that the
    // join below removes; null when none.
    ieee80211_scan_entry *scan_entry() { return wyn_road_scan_entry(&s); }

    // Each request as the station port makes it, and its completion.
    ::testing::AssertionResult join()
    {
        ieee80211_scan_entry *se = scan_entry();
        if (!se)
            return ::testing::AssertionFailure() << "the access point's beacon is not in the scan table";
        const size_t before = rec.count(false, JOIN_SLOT_JOIN);
        const int rc = wlan_mlme_join_infra(s.vap, se, kRequestMs);
        wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        if (rc != 0)
            return ::testing::AssertionFailure() << "wlan_mlme_join_infra returned " << rc;
        if (!wait_mlme(JOIN_SLOT_JOIN, before + 1))
            return ::testing::AssertionFailure() << "the join never completed; calls: " << rec.summary();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult authenticate()
    {
        const size_t before = rec.count(false, JOIN_SLOT_AUTH);
        const int rc = wlan_mlme_auth_request(s.vap, kRequestMs);
        if (rc != 0)
            return ::testing::AssertionFailure() << "wlan_mlme_auth_request returned " << rc;
        if (!wait_mlme(JOIN_SLOT_AUTH, before + 1))
            return ::testing::AssertionFailure() << "the authentication never completed; calls: " << rec.summary();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult associate()
    {
        const size_t before = rec.count(false, JOIN_SLOT_ASSOC);
        const int rc = wlan_mlme_assoc_request(s.vap, kRequestMs);
        if (rc != 0)
            return ::testing::AssertionFailure() << "wlan_mlme_assoc_request returned " << rc;
        if (!wait_mlme(JOIN_SLOT_ASSOC, before + 1))
            return ::testing::AssertionFailure() << "the association never completed; calls: " << rec.summary();
        return ::testing::AssertionSuccess();
    }
    // What the station port does once associated on an open network: the
    // BSS node authorised, the connection up, the port's connection state.
    void port_connected()
    {
        ieee80211_node_authorize(s.vap->vap_bss);
        wlan_mlme_connection_up(s.vap);
        auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
        sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
        sta->associationState = STA_CONNECTION_STATE_CONNECTED;
    }
    // Join, open authentication and association, each completed with 0.
    ::testing::AssertionResult connect()
    {
        ::testing::AssertionResult r = join();
        if (r && rec.last(false, JOIN_SLOT_JOIN).status != 0)
            r = ::testing::AssertionFailure() << "join status " << rec.last(false, JOIN_SLOT_JOIN).status;
        if (r)
            r = authenticate();
        if (r && rec.last(false, JOIN_SLOT_AUTH).status != 0)
            r = ::testing::AssertionFailure() << "authentication status " << rec.last(false, JOIN_SLOT_AUTH).status;
        if (r)
            r = associate();
        if (r && rec.last(false, JOIN_SLOT_ASSOC).status != 0)
            r = ::testing::AssertionFailure() << "association status " << rec.last(false, JOIN_SLOT_ASSOC).status;
        if (r)
            port_connected();
        return r;
    }
    bool running() const { return (s.vap->vap_state_flags & IEEE80211_VAP_RUNNING) != 0; }
    // The lines the access point decoded, joined for messages.
    std::string heard()
    {
        std::string out;
        for (const std::string &l : sim_ap_heard(s.ap))
            out += l + "\n";
        return out;
    }

    // Sends n frames and waits for every completion and echo.
    bool round_trips(ULONG n)
    {
        const ULONG completed = s.completed, echoed = s.indicated;
        for (ULONG i = 0; i < n; ++i) {
            PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(i));
            if (!nbl)
                return false;
            MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        }
        return wait_for([&] { return s.completed - completed >= n && s.indicated - echoed >= n; });
    }

public:
    wyn_road_session s;
    join_record rec;

private:
    ieee80211_mlme_event_handler_table mlme_{};
    ieee80211_vap_misc_event_handler_table misc_{};
    char handle_ = 0;
};
