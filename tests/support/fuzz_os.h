// For the fuzz targets that drive the driver as the operating system loads
// it: DriverEntry on the virtual platform clock and the transport's
// callbacks (fuzz_os_driver); for those that drive it through the OS's own
// native 802.11 session besides, the adapter up on the simulated adapter
// with the road's access point silent on channel 1, the OS's session open
// on the station port, and a transmitter of the input's own on the air
// (fuzz_os_env, which also connects the station port to the access point
// and carries the companion service's private requests), kept connected as
// a station (fuzz_sta_os_env); the OS's requests as the targets' records
// lay them out (fuzz_os_oid_buffer, fuzz_os_request_type).
#pragma once
#include <cstring>
#include <mutex>
#include <vector>
#include "hal/wyn_hal.h"
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/sta_os_session.h"

// The wireless modes of 2.4 GHz (11b, 11g and 11n's there): an adapter
// given these alone has that band's channels alone.
constexpr ULONG kFuzzModes24 =
    WH_MODE_11B | WH_MODE_11G | WH_MODE_11NG_HT20 | WH_MODE_11NG_HT40PLUS | WH_MODE_11NG_HT40MINUS;

// The miniport registered: the platform clock virtual and moved whenever
// the driver idles, DriverEntry, and the transport's callbacks for the
// device that arrives. What the registry holds for it is set before.
struct fuzz_os_driver {
    DRIVER_OBJECT driver{};
    WCHAR text[4] = u"wyn";
    UNICODE_STRING path{6, 8, text};
    bool loaded = false;

    bool load()
    {
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        plat_ndis_set_version(0x6001E);
        g_MpNdisMiniportDriverHandle = nullptr;
        if (DriverEntry(&driver, &path) != STATUS_SUCCESS)
            return false;
        loaded = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        return true;
    }

    // After the adapter is down: the transfers it left finished, then the
    // miniport unloaded.
    void unload()
    {
        plat_usb_drain();
        if (loaded)
            MPUnload(&driver);
        loaded = false;
    }
};

struct fuzz_os_env {
    fuzz_os_driver drv;
    wyn_sta_os s;
    char handle = 0;
    int sender = -1;

    static void hear_nothing(void *, sim_air *, const sim_air_frame &) {}

    bool bring_up()
    {
        if (!drv.load())
            return false;
        s.road.apcfg.ssid = "wyn-home";
        s.road.apcfg.channel = 1;
        // A channel change between channels of one band and mode is fast;
        // any other resets the chip in full (some 380 register round trips).
        // A station's scans visit every channel as HT20, its best mode: an
        // HT20 access point and a scan's end that keeps fast changes make
        // the visits of the access point's band cheap.
        s.road.apcfg.width = SIM_AP_HT20;
        plat_config_set_int("RefreshScan", 1);
        if (!wyn_sta_os_up(&s, &handle))
            return false;
        sim_air_set_logging(s.road.air, false);
        wyn_road_set_logging(&s.road, false);
        return true;
    }

    // The OS scans the access point's channel alone (a request whose PHY
    // entry names the channel and its dwell times), with the access point
    // beaconing, and waits for the scan's confirmation: the BSS list then
    // holds the access point, and a connect request needs no scan of every
    // channel (a full chip reset for each 5 GHz one) to find it.
    bool scan_ap_channel()
    {
        std::vector<UCHAR> b = nwifi_encode_scan_request(nullptr, 0);
        const size_t entry = b.size();
        b.resize(entry + 32, 0);
        auto put = [&b](size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); };
        put(40, static_cast<ULONG>(entry - 56)); // uPhyTypeInfosOffset, into the data area
        put(44, 1);                              // uNumOfPhyTypeInfos
        put(entry, 7);                           // dot11PhyType: HT
        b[entry + 4] = 1;                        // bUseParameters
        put(entry + 12, 20);                     // uMinChannelTime (TU)
        put(entry + 16, 40);                     // uMaxChannelTime
        put(entry + 20, 1);                      // logical channel numbers
        put(entry + 24, 4);                      // uChannelListSize
        put(entry + 28, s.road.apcfg.channel);
        wyn_road_beacons(&s.road, true);
        if (nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_SCAN_REQUEST, &b) != NDIS_STATUS_SUCCESS)
            return false;
        nwifi_indication i;
        return nwifi_wait_indication(&s.os, NDIS_STATUS_DOT11_SCAN_CONFIRM, &i);
    }

    // A frame of the input's transmitter on the air.
    void send(std::vector<UCHAR> bytes, UCHAR rate = 0x0B, CHAR rssi = 40)
    {
        fuzz_air_send(s.road.air, sender, std::move(bytes), rate, rssi);
    }

    // What the OS was given taken and given back: its sends reaped, its
    // indications polled (each shown to look, then dropped) and the data it
    // received handed back to the miniport. Returns how many data frames it
    // had received.
    template <typename Look> ULONG take_given(Look look)
    {
        if (!s.os.open)
            return 0;
        nwifi_reap_sends(&s.os);
        nwifi_poll_indications(&s.os);
        for (const nwifi_indication &i : s.os.pending)
            look(i);
        s.os.pending.clear();
        std::vector<NET_BUFFER_LIST *> lists;
        ULONG received = 0;
        {
            std::lock_guard<std::mutex> g(s.os.lock);
            received = static_cast<ULONG>(s.os.received.size());
            s.os.received.clear();
            lists.swap(s.os.to_return);
        }
        for (NET_BUFFER_LIST *l : lists) {
            l->Next = nullptr;
            s.os.give_back(s.os.adapter, l, 0);
        }
        return received;
    }
    ULONG take_given()
    {
        return take_given([](const nwifi_indication &) {});
    }

    bool connected()
    {
        const auto *sta = reinterpret_cast<MP_STA_PORT *>(s.road.port);
        return sta && sta->associationState == STA_CONNECTION_STATE_CONNECTED;
    }

    // The connect request with the access point beaconing, then silence.
    bool connect()
    {
        wyn_road_beacons(&s.road, true);
        nwifi_assoc_completion a;
        ULONG connection = ~0u;
        const bool ok = nwifi_connect(&s.os, &a, &connection) == NDIS_STATUS_SUCCESS && connection == 0;
        quiet();
        return ok && connected();
    }

    // A private request of the companion service through the NIC-specific
    // extension: the long header (kind, inner OID, the rest zero), then
    // the inner request's bytes, with room for an answer.
    NDIS_STATUS extension(ULONG kind, NDIS_OID oid, const UCHAR *p, size_t n, ULONG room)
    {
        quiet();
        std::vector<UCHAR> b(24, 0);
        std::memcpy(b.data(), &kind, 4);
        std::memcpy(b.data() + 4, &oid, 4);
        if (n)
            b.insert(b.end(), p, p + n);
        const ULONG output = static_cast<ULONG>(b.size()) + room;
        return nwifi_oid(&s.os, NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, &b, output);
    }

    bool add_sender()
    {
        sender = sim_air_add_peer(s.road.air, hear_nothing, nullptr);
        return sender >= 0;
    }

    // The port and its vap change with the port's mode (the AP's replace
    // the station's): the road follows them before it waits on events.
    bool quiet()
    {
        MP_ADAPTER *ad = s.road.adapter;
        for (ULONG i = 0; ad && i < MP_MAX_NUMBER_OF_PORT; ++i)
            if (ad->PortList[i] && ad->PortList[i]->PortNumber == s.os.port)
                s.road.port = ad->PortList[i];
        s.road.vap = s.road.port ? s.road.port->Vap : nullptr;
        return wyn_road_quiet(&s.road);
    }

    void tear_down()
    {
        nwifi_session_close(&s.os);
        wyn_road_down(&s.road);
        drv.unload();
        plat_config_remove("RefreshScan");
    }
};

// A station port the OS connected to the road's access point: the
// connect request with the access point beaconing, then silence (what the
// station hears after is the input's).
struct fuzz_sta_os_env : fuzz_os_env {
    // The adapter up, the network's profile, connected, the input's
    // transmitter on the air.
    bool open_connected()
    {
        return bring_up() && wyn_sta_os_profile(&s) == NDIS_STATUS_SUCCESS && connect() && add_sender();
    }

    // Whether the BSS list holds the road's access point: a connect request
    // finds its candidate there, or waits for a scan to find one.
    bool ap_listed()
    {
        std::vector<nwifi_bss_entry> list;
        nwifi_enum_bss(&s.os, &list);
        for (const nwifi_bss_entry &e : list)
            if (std::memcmp(e.bssid, s.road.apcfg.bssid, 6) == 0)
                return true;
        return false;
    }

    // A voice-call roam leaves the port's scan-and-roam check stopped until
    // the miniport restarts (a reset starts it again itself), and a connect
    // request that finds no candidate then never starts: NDIS pauses and
    // restarts it.
    void restart_stopped_check()
    {
        quiet();
        const auto *sta = reinterpret_cast<MP_STA_PORT *>(s.road.port);
        if (!sta || !(sta->Scan.ScanFlags & STA_SCAN_CHECK_STOPPED))
            return;
        const plat_ndis_registration reg = plat_ndis_registration_state();
        reg.chars.PauseHandler(s.os.adapter, nullptr);
        reg.chars.RestartHandler(s.os.adapter, nullptr);
        quiet();
    }

    // The way back to the access point: the scan the OS makes when its BSS
    // list lost it, then the connect request under a bound of its own (one
    // that finds no candidate would otherwise wait out the session's guard,
    // long enough for minutes of every timer).
    bool connect_again(ULONG guardMs)
    {
        if (!ap_listed()) {
            ULONG confirm = 0;
            nwifi_scan(&s.os, reinterpret_cast<const UCHAR *>(s.ssid.data()), ULONG(s.ssid.size()), &confirm);
        }
        return connect_within(guardMs);
    }

    // The connect request with the session's guard at guardMs for it.
    bool connect_within(ULONG guardMs)
    {
        const ULONG guard = s.os.guard_ms;
        s.os.guard_ms = guardMs;
        const bool ok = connect();
        s.os.guard_ms = guard;
        return ok;
    }

    // After requests that may have changed the port's settings: a station
    // again, its radio on, with the network's profile.
    void restore_station()
    {
        std::vector<UCHAR> mode(8, 0);
        mode[4] = 1;
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, &mode);
        std::vector<UCHAR> on = {1};
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, &on);
        wyn_sta_os_profile(&s);
        quiet();
    }
};

// An OID request's buffer as the records give it: [length be16] then that
// many bytes: a default object header of that size unless raw, then the
// input's bytes, zeros after.
inline std::vector<UCHAR> fuzz_os_oid_buffer(fuzz_input &in, bool raw)
{
    const size_t length = in.be16() % 1200;
    std::vector<UCHAR> b(length, 0);
    size_t at = 0;
    if (!raw && length >= 4) {
        b[0] = 0x80;
        b[1] = 1;
        b[2] = UCHAR(length);
        b[3] = UCHAR(length >> 8);
        at = 4;
    }
    const uint8_t *p = nullptr;
    const size_t n = in.take(length - at, &p);
    if (n)
        std::memcpy(b.data() + at, p, n);
    return b;
}

// Set, query or method from a record's selector.
inline NDIS_REQUEST_TYPE fuzz_os_request_type(unsigned sel)
{
    static const NDIS_REQUEST_TYPE kTypes[3] = {NdisRequestSetInformation, NdisRequestQueryInformation,
                                                NdisRequestMethod};
    return kTypes[sel % 3];
}
