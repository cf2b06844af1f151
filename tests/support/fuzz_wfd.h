// For the fuzz targets that drive Wi-Fi Direct as the operating system
// does: the adapter up through the OS's native 802.11 session (the road's
// access point, as the caller configured it, silent) with the P2P feature
// the device's firmware reports, the OS's Wi-Fi Direct session beside it;
// and the older P2P path's private requests of a user-mode service, its
// station port's mode, and the undoing of what that path left (device
// ports, roles) before the next input.
#pragma once
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "platform/control_io.h"
#include "platform/control.h"
#include "platform/nwifi_session_wfd.h"
#include "support/fuzz_os.h"
#include "umac/ieee80211_var.h"

// The older P2P path's private requests of a user-mode service.
inline constexpr NDIS_OID kFuzzPrivateOids[] = {
    P2P_OID_CAPABILITY,         P2P_OID_SEND_EAPOL,
    P2P_OID_SET_PORT_ROLE,      P2P_OID_SET_P2P_MODE,
    P2P_OID_SET_OPP_PS,         P2P_OID_SET_CT_WINDOW,
    P2P_OID_SET_NOA,            P2P_OID_GROUP_INFO,
    P2P_OID_GO_CHANNEL,         P2P_OID_SCAN,
    P2P_OID_CANCEL_SCAN,        P2P_OID_START_DISCOVERY,
    P2P_OID_STOP_DISCOVERY,     P2P_OID_SEND_MGMT,
    P2P_OID_GO_CHANNEL_HT,      P2P_OID_ENABLE_DEVICE,
    P2P_OID_DEVICE_ADDRESS,     P2P_OID_DEVICE_START_DISCOVERY,
    P2P_OID_DEVICE_STOP_DISCOVERY, P2P_OID_SEND_RAW_MGMT,
    P2P_OID_DEVICE_FLUSH_BSS_LIST, P2P_OID_DEVICE_SCAN_NO_ID,
    P2P_OID_DEVICE_BSS_LIST,    P2P_OID_DEVICE_STOP,
    P2P_OID_DEVICE_SEND_MGMT,   P2P_OID_DEVICE_SCAN,
    P2P_OID_DEVICE_CANCEL_SCAN,
};
inline constexpr size_t kFuzzPrivateOidCount = sizeof kFuzzPrivateOids / sizeof kFuzzPrivateOids[0];

struct fuzz_wfd_env : fuzz_os_env {
    nwifi_wfd w;
    // The input went the older P2P path: its ports and roles to undo.
    bool older = false;

    // The adapter up with the road's access point as configured, silent.
    bool wfd_up()
    {
        if (!drv.load())
            return false;
        if (!wyn_sta_os_up(&s, &handle))
            return false;
        // One session serves every input of a run: the simulated adapter
        // keeps no log of it.
        sim_air_set_logging(s.road.air, false);
        wyn_road_set_logging(&s.road, false);
        sim_ap_stop_beacons(s.road.ap);
        // A failed wait must not run the clock for long: every second of it
        // the device's listen and search turn channels. The longest wait a
        // target starts is a discovery of under 8 s.
        s.os.guard_ms = 12000;
        MP_ADAPTER *adapter = s.road.adapter;
        ieee80211com *ic = &adapter->HwDevice->ic;
        // The simulated device has no TSF of its own for Wi-Fi Direct: the
        // feature is switched on as the device's firmware reports it.
        ic->ic_feature_flags |= IEEE80211_FEAT_P2P;
        ic->ic_p2p_listen_chan = 6;
        adapter->Dot11ExtSwitch = 1;
        return MpSetNative80211Attributes(adapter) == NDIS_STATUS_SUCCESS;
    }

    // A private request of the user-mode P2P service on the port: the long
    // header (kind, inner OID, the rest zero), then the request's bytes.
    NDIS_STATUS private_request(NDIS_PORT_NUMBER port, ULONG kind, NDIS_OID oid, const std::vector<UCHAR> &data,
                                bool admin = false)
    {
        std::vector<UCHAR> b(24, 0);
        std::memcpy(b.data(), &kind, 4);
        std::memcpy(b.data() + 4, &oid, 4);
        b.insert(b.end(), data.begin(), data.end());
        const ULONG output = ULONG(b.size());
        if (!admin)
            return nwifi_wfd_oid(&w, port, NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, &b, output);
        // The OS's requests are taken on the miniport's own thread, which
        // does not carry the caller's rights.
        MP_PORT *on = Port11LookupByPortNumber(s.road.adapter, port);
        if (!on)
            return NDIS_STATUS_INVALID_PORT;
        ULONG written = 0, read = 0, needed = 0;
        plat_set_oid_caller(PLAT_CALLER_ADMIN);
        const NDIS_STATUS st = MpNicSpecificExtensionRequest(on, b.data(), output, output, &written, &read, &needed);
        plat_set_oid_caller(PLAT_CALLER_USER);
        return st;
    }
    NDIS_STATUS private_set32(NDIS_PORT_NUMBER port, NDIS_OID oid, ULONG value)
    {
        std::vector<UCHAR> v(4);
        std::memcpy(v.data(), &value, 4);
        return private_request(port, MP_INNER_SET, oid, v);
    }

    NDIS_STATUS set_mode(NDIS_PORT_NUMBER port, ULONG opMode)
    {
        std::vector<UCHAR> mode(8, 0);
        std::memcpy(mode.data() + 4, &opMode, 4);
        return nwifi_wfd_oid(&w, port, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, &mode);
    }

    MP_PORT *station_port()
    {
        MP_ADAPTER *ad = s.road.adapter;
        for (ULONG i = 0; ad && i < MP_MAX_NUMBER_OF_PORT; ++i)
            if (ad->PortList[i] && ad->PortList[i]->PortNumber == s.os.port)
                return ad->PortList[i];
        return nullptr;
    }

    // The older path's device ports deleted and its roles switched off on
    // the station port and the others given (0: none); the station port an
    // extensible station again (through the AP's type when it is a P2P
    // client: with the role off, its mode alone would not change the type
    // back).
    void undo_older(std::initializer_list<NDIS_PORT_NUMBER> others)
    {
        quiet();
        const std::vector<UCHAR> off(4, 0);
        std::vector<NDIS_PORT_NUMBER> ports = {s.os.port};
        for (NDIS_PORT_NUMBER p : others)
            if (p)
                ports.push_back(p);
        for (NDIS_PORT_NUMBER p : ports) {
            private_request(p, MP_INNER_SET, P2P_OID_ENABLE_DEVICE, off);
            private_request(p, MP_INNER_SET, P2P_OID_SET_PORT_ROLE, off);
            private_request(p, MP_INNER_SET, P2P_OID_SET_P2P_MODE, off);
        }
        quiet();
        const MP_PORT *st = station_port();
        if (st && st->PortType != MP_PORT_TYPE_EXTSTA) {
            // A port out of its initial state (a group owner that started,
            // a client that connected) takes no new mode: the OS resets its
            // MAC and PHY first.
            std::vector<UCHAR> reset(12, 0);
            reset[0] = 3;
            std::memcpy(reset.data() + 4, s.os.own_mac, 6);
            nwifi_wfd_oid(&w, s.os.port, NdisRequestMethod, OID_DOT11_RESET_REQUEST, &reset, ULONG(reset.size()));
            quiet();
            st = station_port();
        }
        if (st && st->PortType != MP_PORT_TYPE_EXTSTA) {
            if (st->PortType == MP_PORT_TYPE_P2P_CLIENT)
                set_mode(s.os.port, DOT11_OPERATION_MODE_EXTENSIBLE_AP);
            set_mode(s.os.port, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
        }
        quiet();
        older = false;
    }

    // What the OS was given taken (each indication shown to look).
    template <typename Look> void take(Look look)
    {
        if (!s.os.open)
            return;
        take_given(look);
        w.next_event = plat_ndis_event_count();
        w.pending.clear();
    }
    void take()
    {
        take([](const nwifi_indication &) {});
    }
};
