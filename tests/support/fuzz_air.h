// For the fuzz targets that drive the whole driver from the air: the
// adapter brought up on the simulated adapter through the miniport's entry
// points (with the WDF driver made first), the simulated air behind the
// target with the road's scripted access point, and a transmitter of the
// input's own on the air (heard on every channel). With join, the station
// port's vap is joined to the access point; its beacons are then stopped,
// so that what the driver hears is the input's. Besides, the records that
// the targets on a joined station share: the clock moved within a budget,
// channels picked by index, the resource manager's requests and the
// scanner's cancels and priorities.
#pragma once
#include <cstring>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"

// A frame of the input's transmitter on the air (none shorter than a
// header's first fields).
inline void fuzz_air_send(sim_air *air, int sender, std::vector<UCHAR> bytes, UCHAR rate, CHAR rssi)
{
    if (bytes.size() < 10)
        return;
    sim_air_frame f;
    f.bytes = std::move(bytes);
    f.sender = sender;
    f.ratecode = rate;
    f.rssi = rssi;
    sim_air_transmit(air, f);
}

struct fuzz_air_env {
    DRIVER_OBJECT driver{};
    WCHAR text[4] = u"wyn";
    UNICODE_STRING path{6, 8, text};
    bool driver_made = false;
    wyn_road_session s;
    char handle = 0;
    int sender = -1;

    static void hear_nothing(void *, sim_air *, const sim_air_frame &) {}

    bool up(bool join)
    {
        plat_clock_use_virtual(true);
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        plat_ndis_set_version(0x6001E);
        if (MpWdfDriverCreate(&driver, &path) != STATUS_SUCCESS)
            return false;
        driver_made = true;
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        if (!wyn_road_bring_up(&s, &handle) || (join && !wyn_road_join(&s)))
            return false;
        wyn_road_beacons(&s, false);
        // One session serves every input of a run.
        wyn_road_set_logging(&s, false);
        sender = sim_air_add_peer(s.air, hear_nothing, nullptr);
        return sender >= 0 && wyn_road_quiet(&s);
    }

    // The station port's vap joined to the road's access point.
    bool joined() const
    {
        ieee80211vap *vap = s.vap;
        return vap && vap->vap_bss && (vap->vap_state_flags & IEEE80211_VAP_RUNNING) &&
               std::memcmp(vap->vap_bss->bssid, s.apcfg.bssid, 6) == 0;
    }

    void send(std::vector<UCHAR> bytes, UCHAR rate, CHAR rssi) { fuzz_air_send(s.air, sender, std::move(bytes), rate, rssi); }

    void down()
    {
        wyn_road_down(&s);
        if (driver_made) {
            plat_usb_drain();
            WdfDriverMiniportUnload(MpGetWdfDriver());
        }
        driver_made = false;
    }
};

inline void fuzz_air_put(std::vector<UCHAR> &f, const UCHAR *a) { f.insert(f.end(), a, a + 6); }

// A management or data frame header: frame control, duration 0, three
// addresses and the sequence number.
inline std::vector<UCHAR> fuzz_air_header(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                                          USHORT seq)
{
    std::vector<UCHAR> f = {fc0, fc1, 0x00, 0x00};
    fuzz_air_put(f, a1);
    fuzz_air_put(f, a2);
    fuzz_air_put(f, a3);
    f.push_back(static_cast<UCHAR>(seq << 4));
    f.push_back(static_cast<UCHAR>(seq >> 4));
    return f;
}

// Work on the driver's threads follows every move of the clock: an input's
// moves are kept within a budget so that it runs in a few real seconds.
struct fuzz_clock_budget {
    ULONG leftMs;

    void advance(ULONG ms)
    {
        ms = ms < leftMs ? ms : leftMs;
        leftMs -= ms;
        plat_clock_advance_ms(ms);
    }

    // The clock moved by a wait on the platform, not a jump: what runs on
    // timers (a poll and its register round trips) runs at every tick in
    // between.
    void wait(ULONG ms)
    {
        ms = ms < leftMs ? ms : leftMs;
        leftMs -= ms;
        NdisMSleep(ms * 1000);
    }
};

// A channel of the device's list by index.
inline ieee80211_channel *fuzz_air_pick(ieee80211com *ic, UCHAR index)
{
    return ic->ic_nchans ? &ic->ic_channels[index % ic->ic_nchans] : nullptr;
}

// [channel][max wait be16][dwell be16]: an off-channel request.
inline void fuzz_air_offchan(fuzz_input &in, ieee80211com *ic)
{
    ieee80211_channel *c = fuzz_air_pick(ic, in.u8());
    const USHORT maxWait = in.be16() % 2000;
    const ULONG dwell = in.be16() % 2000;
    if (c)
        ieee80211_resmgr_request_offchan(ic->ic_resmgr, c, 0, maxWait, dwell);
}

// [priority][forced]: the vap's last scan reprioritised.
inline void fuzz_air_scan_priority(fuzz_input &in, ieee80211vap *vap, USHORT requestor, ULONG lastId)
{
    const ULONG priority = in.u8() % 5;
    const bool forced = in.flag();
    wlan_scan_set_priority(vap, requestor, lastId, priority);
    wlan_scan_set_forced_flag(vap, requestor, lastId, forced ? TRUE : FALSE);
}

// [selector][mode]: the vap's last scan (selector 0xFF: all) cancelled.
inline void fuzz_air_scan_cancel(fuzz_input &in, ieee80211vap *vap, USHORT requestor, ULONG lastId)
{
    const UCHAR sel = in.u8();
    const ULONG mode = in.u8() % 4;
    wlan_scan_cancel(vap, requestor, sel == 0xFF ? WLAN_SCAN_CANCEL_ALL : lastId, mode);
}
