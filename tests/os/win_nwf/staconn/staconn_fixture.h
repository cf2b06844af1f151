// The station's connection manager on the whole road: the adapter up on the
// simulated adapter and air with scripted access points, the operating
// system's connect and disconnect requests through the OID entry, and the
// status indications NDIS was given, in order.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "tools/wyn-sim/oid_adapter.h"
#include "tools/wyn-sim/road_session.h"

namespace staconn {

constexpr NDIS_STATUS kConnStart = 0x40030004;
constexpr NDIS_STATUS kConnDone = 0x40030005;
constexpr NDIS_STATUS kAssocStart = 0x40030002;
constexpr NDIS_STATUS kAssocDone = 0x40030003;
constexpr NDIS_STATUS kRoamStart = 0x40030006;
constexpr NDIS_STATUS kRoamDone = 0x40030007;
constexpr NDIS_STATUS kDisassoc = 0x40030008;

// One station indication: its status and record.
struct ind {
    NDIS_STATUS status;
    std::vector<UCHAR> rec;
};

inline ULONG rd32(const std::vector<UCHAR> &b, size_t at)
{
    return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<ULONG>(b[at + 3]) << 24
                              : ~0u;
}

inline Sta11Port *sta_of(MP_PORT *p) { return reinterpret_cast<Sta11Port *>(p); }

class StaConnTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_ndis_set_version(0x6001E);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        s.apcfg.ssid = kSsid;
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        wyn_road_beacons(&s, true);
        from_ = plat_ndis_events().size();
        set_ssid(kSsid);
        // What the operating system sets for an open network.
        set_list(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 1);
        set_list(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 0);
        set_list(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 0);
    }

    // A one-entry algorithm list.
    void set_list(NDIS_OID oid, ULONG value)
    {
        std::vector<UCHAR> b(16, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 16;
        b[4] = b[8] = 1;
        b[12] = UCHAR(value);
        ASSERT_EQ(oid_set(oid, b).status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    }

    void TearDown() override
    {
        if (s.ap) {
            for (const std::string &v : sim_ap_violations(s.ap))
                ADD_FAILURE() << "ap: " << v;
        }
        if (ap2) {
            sim_ap_stop_beacons(ap2);
            sim_ap_destroy(ap2);
            ap2 = nullptr;
        }
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // A second access point of the same SSID on another channel, beaconing.
    void add_second_ap(UCHAR channel, CHAR rssi, USHORT assocStatus = 0)
    {
        sim_ap_config c = s.apcfg;
        c.bssid[5] = 0x02;
        c.channel = channel;
        c.rssi = rssi;
        c.assoc_status = assocStatus;
        ap2 = sim_ap_create(s.air, c);
        sim_ap_start_beacons(ap2);
    }

    wyn_oid_answer oid_set(NDIS_OID oid, std::vector<UCHAR> in)
    {
        bufs_.push_back(std::move(in));
        std::vector<UCHAR> &b = bufs_.back();
        reqs_.push_back(wyn_oid_request(NdisRequestSetInformation, oid, s.port->PortNumber,
                                        b.empty() ? nullptr : b.data(), ULONG(b.size()), 0));
        return wyn_oid_issue(s.adapter, &reqs_.back());
    }

    void set_ssid(const std::string &ssid)
    {
        std::vector<UCHAR> b(48, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 48;
        b[4] = 1;
        b[8] = 1;
        b[12] = UCHAR(ssid.size());
        std::memcpy(b.data() + 16, ssid.data(), ssid.size());
        ASSERT_EQ(oid_set(OID_DOT11_DESIRED_SSID_LIST, b).status, NDIS_STATUS_SUCCESS);
    }

    NDIS_STATUS connect() { return oid_set(OID_DOT11_CONNECT_REQUEST, {}).status; }
    NDIS_STATUS disconnect() { return oid_set(OID_DOT11_DISCONNECT_REQUEST, {}).status; }

    // A scan of the given channels puts what is heard there in the table.
    bool scan(std::vector<ULONG> channels)
    {
        ieee80211vap *vap = s.vap;
        USHORT requestor = 0;
        if (wlan_scan_get_requestor_id(vap, "staconn", &requestor) != 0)
            return false;
        wyn_scan_events events;
        if (wlan_scan_register_event_handler(vap, &wyn_scan_events::handler, &events) != 0) {
            wlan_scan_clear_requestor_id(vap, requestor);
            return false;
        }
        ieee80211_scan_params p = wyn_scan_params(vap, false);
        p.num_channels = ULONG(channels.size());
        p.chan_list = channels.data();
        ULONG id = 0, reason = ~0u;
        bool ok = wlan_scan_start(vap, &p, requestor, 2, &id) == 0 &&
                  wyn_road_wait(&s, [&] { return events.completed(id, &reason); }, [](PNET_BUFFER_LIST) {}) &&
                  reason == IEEE80211_REASON_COMPLETED;
        wlan_scan_unregister_event_handler(vap, &wyn_scan_events::handler, &events);
        wlan_scan_clear_requestor_id(vap, requestor);
        return ok && wyn_road_rx_idle(&s);
    }

    // The station indications since the test began, in order.
    std::vector<ind> inds()
    {
        std::vector<ind> out;
        std::vector<plat_ndis_event> ev = plat_ndis_events();
        for (size_t i = from_; i < ev.size(); ++i) {
            const plat_ndis_event &e = ev[i];
            if (e.kind == PLAT_EV_STATUS && (e.status & 0xFFFFFF00) == 0x40030000 && e.status != 0x4003000C)
                out.push_back({e.status, e.buffer});
        }
        return out;
    }

    std::vector<NDIS_STATUS> statuses()
    {
        std::vector<NDIS_STATUS> out;
        for (const ind &i : inds())
            out.push_back(i.status);
        return out;
    }

    // The last indication of that status, or an empty record.
    ind last(NDIS_STATUS status)
    {
        ind found{0, {}};
        for (const ind &i : inds())
            if (i.status == status)
                found = i;
        return found;
    }

    size_t count(NDIS_STATUS status)
    {
        size_t n = 0;
        for (const ind &i : inds())
            n += i.status == status;
        return n;
    }

    // Until the n-th indication of that status has been given.
    bool wait_for(NDIS_STATUS status, size_t n = 1)
    {
        return wyn_road_wait(&s, [&] { return count(status) >= n; }, [](PNET_BUFFER_LIST) {});
    }

    // Until no attempt is running (every attempt lowers the count at its end).
    bool wait_idle()
    {
        return wyn_road_wait(&s, [&] { return InterlockedCompareExchange(&sta()->busyCount, 0, 0) == 0; },
                             [](PNET_BUFFER_LIST) {});
    }

    Sta11Port *sta() { return sta_of(s.port); }

    // The first access point's entry after a scan of its channel, with a
    // reference the caller removes.
    ieee80211_scan_entry *scanned_entry()
    {
        if (!scan({s.apcfg.channel}))
            return nullptr;
        ieee80211_scan_entry *se = nullptr;
        wlan_scan_macaddr_iterate(s.vap, s.apcfg.bssid, &wyn_road_mlme::take_entry, &se);
        return se;
    }

    // The entry as the port's associated one (the slot holds a reference).
    void make_current(ieee80211_scan_entry *se)
    {
        wlan_scan_entry_add_reference(se, __func__, __LINE__);
        sta()->currentBssEntry = se;
        sta()->associationState = STA_ASSOC_ASSOCIATED;
        sta()->connectionState = STA_CONN_CONNECTED;
    }

    // Scan, connect and wait for the completion.
    void connect_to_first()
    {
        ASSERT_TRUE(scan({s.apcfg.channel}));
        ASSERT_EQ(connect(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_for(kConnDone)) << "no connection completion";
        ASSERT_TRUE(wait_idle());
        ASSERT_EQ(rd32(last(kConnDone).rec, 4), 0u);
    }

    static constexpr const char *kSsid = "wyn-staconn";
    wyn_road_session s;
    sim_ap *ap2 = nullptr;

private:
    char handle_ = 0;
    size_t from_ = 0;
    std::deque<std::vector<UCHAR>> bufs_;
    std::deque<NDIS_OID_REQUEST> reqs_;
};

} // namespace staconn
