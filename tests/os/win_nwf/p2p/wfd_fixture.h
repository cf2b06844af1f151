// The whole driver on the simulated adapter and air with a Wi-Fi Direct
// device port created as the OS creates it (a MAC with the device role),
// scripted P2P devices on the air, and the OS's side of the Wi-Fi Direct
// OIDs: their records built as the OS lays them out, and the status
// indications the port made, in order.
#pragma once
#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wdf_driver_fixture.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session.h"
#include "platform/nwifi_session_wfd.h"
#include "sim/sim_p2p_peer.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

using wfd_bytes = std::vector<UCHAR>;

inline void wfd_put32(wfd_bytes &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    std::memcpy(&b[at], &v, 4);
}
inline ULONG wfd_get32(const wfd_bytes &b, size_t at)
{
    ULONG v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, &b[at], 4);
    return v;
}
// A record of n bytes with an NDIS object header of the given size.
inline wfd_bytes wfd_record(size_t n, USHORT size, UCHAR type = 0x80)
{
    wfd_bytes b(n, 0);
    if (n >= 4) {
        b[0] = type;
        b[1] = 1;
        std::memcpy(&b[2], &size, 2);
    }
    return b;
}

// DOT11_WFD_DEVICE_INFO: device address, config methods, primary type
// (computer, PC), name.
// The ways a device port is stopped from outside it: power below D0, the
// port's reset, the stop of its connection activity before an NDIS reset
// (resumed after), and the hook before an internal reset of the adapter.
struct wfd_port_stop {
    const char *name;
    std::function<NDIS_STATUS(MP_PORT *)> stop;
};
inline std::vector<wfd_port_stop> wfd_port_stops(MP_ADAPTER *adapter)
{
    return {
        {"power below D0", [adapter](MP_PORT *p) { return Port11SetPower(adapter, p, MP_POWER_D3, nullptr); }},
        {"reset", [](MP_PORT *p) { return Port11ResetPort(p); }},
        {"stop before an internal reset",
         [](MP_PORT *p) {
             const NDIS_STATUS s = Port11StopConnection(p, 0x1000);
             Port11ResumeConnection(p, 0x1000);
             return s;
         }},
        {"before an internal reset of the adapter",
         [](MP_PORT *p) {
             MP_INTERNAL_RESET adapterWide{};
             return Port11ResetBegin(p, &adapterWide);
         }},
    };
}

inline wfd_bytes wfd_device_info(const std::array<UCHAR, 6> &address, const std::string &name)
{
    return nwifi_wfd_encode_device_info(address.data(), name);
}
// DOT11_WFD_GROUP_ID: the owner's device address, the SSID with the
// length given (which may disagree with it).
inline wfd_bytes wfd_group_id(const std::array<UCHAR, 6> &device, const std::string &ssid, ULONG length)
{
    wfd_bytes b = nwifi_wfd_encode_group_id(device.data(), ssid);
    wfd_put32(b, 8, length);
    return b;
}
// The record followed by ies, its IE offset and length at ieAt.
inline wfd_bytes wfd_with_ies(wfd_bytes b, size_t ieAt, const wfd_bytes &ies)
{
    const ULONG offset = ULONG(b.size());
    b.insert(b.end(), ies.begin(), ies.end());
    wfd_put32(b, ieAt, ies.empty() ? 0 : offset);
    wfd_put32(b, ieAt + 4, ULONG(ies.size()));
    return b;
}

struct wfd_result {
    NDIS_STATUS status;
    ULONG read;
    ULONG needed;
};

class WfdRoadTest : public WdfDriverTest {
protected:
    static constexpr USHORT kSocial6 = 2437;

    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        plat_ndis_set_version(0x6001E);
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        ic = &s.adapter->HwDevice->ic;
        // The simulated device has no TSF timer of its own for Wi-Fi Direct.
        ic->ic_feature_flags |= IEEE80211_FEAT_P2P;
        ic->ic_p2p_listen_chan = 11;
        // Registering the attributes takes the device and interface
        // addresses for the Wi-Fi Direct ports.
        s.adapter->Dot11ExtSwitch = 1;
        ASSERT_EQ(MpSetNative80211Attributes(s.adapter), NDIS_STATUS_SUCCESS);
        device = create_port(0x10, 0x10);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->PortType, ULONG{MP_PORT_TYPE_WFD_DEVICE});
        ASSERT_NE(WfdDevice11Prot(device), nullptr);
        mark = plat_ndis_event_count();
    }

    void TearDown() override
    {
        for (sim_p2p_peer *p : peers) {
            for (const std::string &v : sim_p2p_peer_violations(p))
                ADD_FAILURE() << "the P2P device decoded a malformed frame: " << v;
            sim_p2p_peer_destroy(p);
        }
        wyn_road_down(&s);
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    // A virtual MAC of the given role, created through the whole path, then
    // put in the operation mode as the OS does.
    MP_PORT *create_port(ULONG roles, ULONG opMode)
    {
        requests_.emplace_back();
        auto &m = requests_.back();
        m.buffer.assign(16, 0);
        m.r = NDIS_OID_REQUEST{};
        m.r.RequestType = NdisRequestMethod;
        m.r.DATA.METHOD_INFORMATION.Oid = OID_DOT11_CREATE_MAC;
        m.r.DATA.METHOD_INFORMATION.InformationBuffer = m.buffer.data();
        m.r.DATA.METHOD_INFORMATION.InputBufferLength = 8;
        m.r.DATA.METHOD_INFORMATION.OutputBufferLength = 16;
        m.buffer[0] = 0x80;
        m.buffer[1] = 1;
        wfd_put32(m.buffer, 4, roles);
        if (MpCreateMacRequest(s.adapter, &m.r) != NDIS_STATUS_PENDING)
            return nullptr;
        plat_workitems_drain();
        for (const plat_oid_completion &c : plat_oid_completions())
            if (c.request == &m.r && c.status != NDIS_STATUS_SUCCESS) {
                ADD_FAILURE() << "the MAC creation failed with " << std::hex << c.status;
                for (const std::string &t : plat_dbg_texts())
                    std::printf("dbg: %s", t.c_str());
                return nullptr;
            }
        MP_PORT *port = Port11LookupByPortNumber(s.adapter, wfd_get32(m.buffer, 4));
        return port ? change_mode(port, opMode) : nullptr;
    }

    // The port put in that operation mode as the OS does; the port that
    // now has its number (a new one when the mode changes its type).
    MP_PORT *change_mode(MP_PORT *port, ULONG opMode)
    {
        const NDIS_PORT_NUMBER number = port->PortNumber;
        wfd_bytes mode(8, 0);
        wfd_put32(mode, 4, opMode);
        const wfd_result r = set(port, OID_DOT11_CURRENT_OPERATION_MODE, mode);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << "operation mode " << opMode;
        return Port11LookupByPortNumber(s.adapter, number);
    }

    // A group's security as the OS sets it: one authentication algorithm,
    // one cipher for unicast and multicast.
    void set_group_security(MP_PORT *port, ULONG algorithm, ULONG cipher)
    {
        ASSERT_EQ(set(port, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, nwifi_encode_algorithm_list(algorithm)).status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set(port, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(cipher)).status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set(port, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(cipher)).status,
                  NDIS_STATUS_SUCCESS);
    }

    // The MAC of that port deleted through the whole path, as the OS does
    // when its group is over: the request's completion status.
    NDIS_STATUS delete_port(MP_PORT *port)
    {
        requests_.emplace_back();
        auto &m = requests_.back();
        m.buffer.assign(16, 0);
        m.buffer[0] = 0x80;
        m.buffer[1] = 1;
        wfd_put32(m.buffer, 4, port->PortNumber);
        m.r = NDIS_OID_REQUEST{};
        m.r.RequestType = NdisRequestSetInformation;
        m.r.DATA.SET_INFORMATION.Oid = OID_DOT11_DELETE_MAC;
        m.r.DATA.SET_INFORMATION.InformationBuffer = m.buffer.data();
        m.r.DATA.SET_INFORMATION.InformationBufferLength = 16;
        const NDIS_STATUS queued = MpDeleteMacRequest(s.adapter, &m.r);
        if (queued != NDIS_STATUS_PENDING)
            return queued;
        plat_workitems_drain();
        for (const plat_oid_completion &c : plat_oid_completions())
            if (c.request == &m.r)
                return c.status;
        return NDIS_STATUS_PENDING;
    }

    wfd_result set(MP_PORT *port, NDIS_OID oid, wfd_bytes b)
    {
        wfd_result r{0, 0xDEAD, 0xDEAD};
        held_.push_back(std::move(b));
        wfd_bytes &h = held_.back();
        r.status = MpSetInformation(port, oid, h.empty() ? nullptr : h.data(), ULONG(h.size()), &r.read, &r.needed);
        return r;
    }
    wfd_result set(NDIS_OID oid, wfd_bytes b) { return set(device, oid, std::move(b)); }

    // A direct set request, as the OS sends the answer frames.
    wfd_result direct(MP_PORT *port, NDIS_OID oid, wfd_bytes b, NDIS_REQUEST_TYPE type = NdisRequestSetInformation)
    {
        held_.push_back(std::move(b));
        wfd_bytes &h = held_.back();
        NDIS_OID_REQUEST r{};
        r.RequestType = type;
        r.DATA.SET_INFORMATION.Oid = oid;
        r.DATA.SET_INFORMATION.InformationBuffer = h.empty() ? nullptr : h.data();
        r.DATA.SET_INFORMATION.InformationBufferLength = ULONG(h.size());
        NDIS_STATUS st = Port11DirectOidRequest(port, &r);
        return {st, r.DATA.SET_INFORMATION.BytesRead, r.DATA.SET_INFORMATION.BytesNeeded};
    }

    wfd_result query(MP_PORT *port, NDIS_OID oid, wfd_bytes &out)
    {
        wfd_result r{0, 0xDEAD, 0xDEAD};
        r.status = MpQueryInformation(port, oid, out.empty() ? nullptr : out.data(), ULONG(out.size()), &r.read,
                                      &r.needed);
        return r;
    }

    // ---- The OS's records ----
    // GO Negotiation Request: 36 bytes, IEs at 28/32.
    static wfd_bytes go_neg_request(const UCHAR *peer, UCHAR token, const wfd_bytes &ies = {})
    {
        wfd_bytes b = wfd_record(36, 36);
        b[4] = token;
        std::memcpy(&b[5], peer, 6);
        wfd_put32(b, 12, 5000);
        b[16] = 3 << 1 | 1;
        b[17] = 10;
        b[18] = 20;
        const UCHAR intended[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x77};
        std::memcpy(&b[19], intended, 6);
        return wfd_with_ies(b, 28, ies);
    }
    // GO Negotiation Confirmation: 80 bytes, IEs at 72/76.
    static wfd_bytes go_neg_confirmation(const UCHAR *peer, UCHAR token, ULONG context, const wfd_bytes &ies = {})
    {
        wfd_bytes b = wfd_record(80, 80);
        std::memcpy(&b[4], peer, 6);
        b[10] = token;
        wfd_put32(b, 12, context);
        wfd_put32(b, 16, 2000);
        std::memcpy(&b[24], peer, 6);
        wfd_put32(b, 32, 9);
        std::memcpy(&b[36], "DIRECT-sp", 9);
        return wfd_with_ies(b, 72, ies);
    }
    // GO Negotiation Response: 88 bytes, IEs at 80/84.
    static wfd_bytes go_neg_response(const UCHAR *peer, UCHAR token, ULONG context, const wfd_bytes &ies = {})
    {
        wfd_bytes b = wfd_record(88, 88);
        std::memcpy(&b[4], peer, 6);
        b[10] = token;
        wfd_put32(b, 12, context);
        wfd_put32(b, 16, 2000);
        b[21] = 1 << 1;
        b[22] = 10;
        b[23] = 20;
        return wfd_with_ies(b, 80, ies);
    }
    // Provision Discovery Request: 76 bytes, IEs at 68/72.
    static wfd_bytes pd_request(const UCHAR *peer, UCHAR token, const wfd_bytes &ies = {})
    {
        wfd_bytes b = wfd_record(76, 76);
        b[4] = token;
        std::memcpy(&b[5], peer, 6);
        wfd_put32(b, 12, 3000);
        return wfd_with_ies(b, 68, ies);
    }
    // Invitation Request: 88 bytes, IEs at 80/84.
    static wfd_bytes invitation_request(const UCHAR *peer, UCHAR token, const wfd_bytes &ies = {})
    {
        wfd_bytes b = wfd_record(88, 88);
        b[4] = token;
        std::memcpy(&b[5], peer, 6);
        wfd_put32(b, 12, 3000);
        return wfd_with_ies(b, 80, ies);
    }
    // Discover request: 36 bytes, then filters and IEs.
    static wfd_bytes discover(ULONG type, const std::vector<std::array<UCHAR, 6>> &filters,
                              std::vector<UCHAR> bitmasks = {}, ULONG timeout = 5000)
    {
        wfd_bytes b = wfd_record(36, 36);
        wfd_put32(b, 4, type);
        wfd_put32(b, 8, 1);
        wfd_put32(b, 12, timeout);
        wfd_put32(b, 16, 36);
        wfd_put32(b, 20, ULONG(filters.size()));
        for (size_t i = 0; i < filters.size(); ++i) {
            wfd_bytes f(44, 0);
            std::memcpy(f.data(), filters[i].data(), 6);
            f[6] = i < bitmasks.size() ? bitmasks[i] : 1;
            b.insert(b.end(), f.begin(), f.end());
        }
        wfd_put32(b, 24, 0);
        wfd_put32(b, 28, 0);
        return b;
    }

    // ---- The port's indications ----
    std::vector<plat_ndis_event> wfd_statuses() const
    {
        std::vector<plat_ndis_event> out;
        for (auto &e : plat_ndis_events_from(mark))
            if (e.kind == PLAT_EV_STATUS && (ULONG(e.status) & 0xFFFFFF00u) == 0x40030000u &&
                e.status >= 0x40030013)
                out.push_back(e);
        return out;
    }
    size_t count_of(NDIS_STATUS status) const
    {
        size_t n = 0;
        for (auto &e : wfd_statuses())
            n += e.status == status;
        return n;
    }
    // The first indication of that status from index `from` on.
    bool find_status(NDIS_STATUS status, plat_ndis_event *out, size_t from = 0) const
    {
        auto all = wfd_statuses();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].status == status) {
                *out = all[i];
                return true;
            }
        return false;
    }
    // Until pred holds; the bound is only a hang guard.
    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {}, 180000);
    }
    bool wait_status(NDIS_STATUS status, size_t n = 1)
    {
        return wait_for([&] { return count_of(status) >= n; });
    }

    sim_p2p_peer *add_peer(UCHAR last, USHORT freq = kSocial6)
    {
        sim_p2p_peer_config c;
        c.addr = {0x02, 0x00, 0x00, 0x5A, 0x50, last};
        c.intended = {0x02, 0x00, 0x00, 0x5A, 0x51, last};
        c.freq = freq;
        c.listen_chan = static_cast<uint8_t>((freq - 2407) / 5);
        peers.push_back(sim_p2p_peer_create(s.air, c));
        peer_addrs.push_back(c.addr);
        return peers.back();
    }
    const UCHAR *peer_addr(size_t i) const { return peer_addrs.at(i).data(); }

    WfdDevicePort *dev() const { return reinterpret_cast<WfdDevicePort *>(device); }

    wyn_road_session s;
    ieee80211com *ic = nullptr;
    MP_PORT *device = nullptr;
    size_t mark = 0;
    std::vector<sim_p2p_peer *> peers;
    std::vector<std::array<uint8_t, 6>> peer_addrs;

private:
    struct mac_request {
        NDIS_OID_REQUEST r{};
        wfd_bytes buffer;
    };
    std::deque<mac_request> requests_;
    std::deque<wfd_bytes> held_;
    char handle_ = 0;
};
