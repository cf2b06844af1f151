// The soft AP the operating system runs on the adapter, driven from the
// air and by the OS, for the targets that differ in the registry's set-up
// the adapter comes up with (softap_air: the defaults; vista_ap: the
// soft-AP switch on, which puts the station-view glue on the AP port).
// The records are those softap_air describes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/nwifi_session_ap.h"
#include "support/fuzz_air.h"
#include "support/fuzz_os.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace {

const char kSsid[] = "wyn-fuzz-softap";
const UCHAR kStations[4][6] = {{0x02, 0x5E, 0x00, 0x00, 0x01, 0x01},
                               {0x02, 0x5E, 0x00, 0x00, 0x01, 0x02},
                               {0x02, 0x5E, 0x00, 0x00, 0x01, 0x03},
                               {0x02, 0x5E, 0x00, 0x00, 0x01, 0x04}};

// Data frames the OS was given, and the glue's vendor indications (the
// statuses it mirrors, the EAPOL frames it hands up), over every run.
ULONG g_received;
ULONG g_glue_indications;

bool is_glue_indication(const nwifi_indication &i)
{
    const std::vector<UCHAR> &b = i.buffer;
    return ULONG(i.status) == 0x40010012u && b.size() >= 16 && b[4] == 0x02 && b[5] == 0x5A && b[6] == 0x11 &&
           b[7] == 0x01;
}

// What the OS asks of an AP port: its own requests, and those of the
// station view it shares (scan, BSS list, keys, algorithms, power).
const NDIS_OID kApOids[] = {
    0x0E030101, 0x0E030102, 0x0E030103, 0x0E030104, 0x0E030105, 0x0E030106, 0x0E030107, 0x0E030108,
    0x0E010178, 0x0E010179, 0x0E01017A, 0x0E01017C, 0x0E01017D, 0x0E01017E, 0x0E010182, 0x0E010183,
    0x0E010184, 0x0E010185, 0x0E010187, 0x0E010189, 0x0E01018B, 0x0E01018C, 0x0E010191, 0x0E010192,
    0x0E01019E, 0x0E01019F, 0x0E01029A, 0x0D010308, 0x0D01030B, 0x0D01030C, 0x0D010310, 0x0D010311,
    0x0D01031B, 0x0D01031C, 0x0D010335, 0x00020106,
};
constexpr size_t kApOidCount = sizeof kApOids / sizeof kApOids[0];

// With the glue, the OS's station requests too (connect, disconnect, the
// association and BSS lists, scans, the BSS type, the glue's private EAPOL
// send) after the AP's own.
const NDIS_OID kGlueOids[] = {
    0x0E030101, 0x0E030102, 0x0E030103, 0x0E030104, 0x0E030105, 0x0E030106, 0x0E030107, 0x0E030108,
    0x0E010178, 0x0E010179, 0x0E01017A, 0x0E01017C, 0x0E01017D, 0x0E01017E, 0x0E010182, 0x0E010183,
    0x0E010184, 0x0E010185, 0x0E010187, 0x0E010189, 0x0E01018B, 0x0E01018C, 0x0E010191, 0x0E010192,
    0x0E01019E, 0x0E01019F, 0x0E01029A, 0x0D010308, 0x0D01030B, 0x0D01030C, 0x0D010310, 0x0D010311,
    0x0D01031B, 0x0D01031C, 0x0D010335, 0x00020106, 0x0E010181, 0x0E01018E, 0x0E01018D, 0x0E01017F,
    0x0001010E, 0xFFA30009,
};
constexpr size_t kGlueOidCount = sizeof kGlueOids / sizeof kGlueOids[0];

// The registry's set-up: the defaults, or the soft-AP switch on.
enum softap_setup { SOFTAP_DEFAULTS, SOFTAP_SWITCH_ON };

template <softap_setup Setup> struct softap_air_env : fuzz_os_env {
    nwifi_ap ap;
    bool ap_open = false;
    // The OS's answer to the next association requests (read inside the
    // miniport's indication).
    std::atomic<USHORT> reason{0};
    // The OS's requests of this input may have changed the AP.
    bool restarted = false;

    static USHORT decide(const nwifi_ap_request &, void *context)
    {
        return static_cast<softap_air_env *>(context)->reason;
    }

    bool open()
    {
        // Read when the adapter comes up; gone after, so that no other
        // adapter of the process starts with it.
        if (Setup == SOFTAP_SWITCH_ON)
            plat_config_set_int("extapEnable", 1);
        const bool up = bring_up();
        plat_config_remove("extapEnable");
        if (!up)
            return false;
        wyn_road_beacons(&s.road, false);
        // The older glue goes to the soft-AP port a companion's mode change
        // names: this one.
        if (Setup == SOFTAP_SWITCH_ON)
            InterlockedExchange(&s.road.adapter->SoftApGlueNext, 1);
        if (nwifi_ap_open(&ap, &s.os, decide, this) != NDIS_STATUS_SUCCESS)
            return false;
        ap_open = true;
        ULONG channel = 0;
        if (nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, false, &channel) !=
            NDIS_STATUS_SUCCESS)
            return false;
        return add_sender() && quiet();
    }

    // What the OS was given taken and given back.
    void take()
    {
        if (!s.os.open)
            return;
        g_received += take_given([](const nwifi_indication &i) { g_glue_indications += is_glue_indication(i); });
        std::lock_guard<std::mutex> g(ap.lock);
        ap.decisions.clear();
    }

    // Every frame handled; the stations sent away by the OS.
    void end_input()
    {
        quiet();
        for (const UCHAR *sta : kStations)
            nwifi_ap_disassociate(&ap, sta);
        quiet();
        // An input that reconfigured the port leaves the next one the open
        // AP it expects.
        if (restarted) {
            nwifi_ap_stop(&ap);
            ULONG channel = 0;
            nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, false, &channel);
            quiet();
            restarted = false;
        }
        plat_workitems_drain();
        take();
        reason = 0;
    }

    void close()
    {
        if (ap_open) {
            end_input();
            nwifi_ap_close(&ap);
        }
        ap_open = false;
        take();
        tear_down();
    }
};

// What an open station sends to join: authentication, then association
// (or reassociation, naming the AP as the current one) with the AP's SSID
// and rates.
template <typename Env> void join(Env *env, const UCHAR *sta, bool reassoc, USHORT &seq)
{
    const UCHAR *bssid = env->s.os.own_mac;
    std::vector<UCHAR> f = fuzz_air_header(0xB0, 0x00, bssid, sta, bssid, seq++);
    f.insert(f.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    env->send(f);
    f = fuzz_air_header(reassoc ? 0x20 : 0x00, 0x00, bssid, sta, bssid, seq++);
    f.insert(f.end(), {0x21, 0x04, 0x0A, 0x00});
    if (reassoc)
        fuzz_air_put(f, bssid);
    f.push_back(0);
    f.push_back(sizeof kSsid - 1);
    f.insert(f.end(), kSsid, kSsid + sizeof kSsid - 1);
    f.insert(f.end(), {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    f.insert(f.end(), {0x32, 0x04, 0x30, 0x48, 0x60, 0x6C});
    env->send(f);
}

template <softap_setup Setup> int fuzz_softap_air_run(const uint8_t *data, size_t size)
{
    softap_air_env<Setup> local;
    softap_air_env<Setup> *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    const UCHAR *bssid = env->s.os.own_mac;
    USHORT seq = 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 64; ++records) {
        // A station's frame returns to the input once it has been heard:
        // the driver's handling of it is done before the next record (an
        // OS send racing a station's power-save bit took another course).
        fuzz_settle();
        switch (in.u8() % 11) {
        case 0: {
            const UCHAR who = in.u8();
            const UCHAR *sta = kStations[who % 4];
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR fc0 = static_cast<UCHAR>((kind >> 2) << 2);
            UCHAR fc1 = static_cast<UCHAR>((kind & 1 ? 0x40 : 0) | (kind & 2 ? 0x10 : 0));
            if ((fc0 & 0x0C) == 0x08)
                fc1 |= 0x01; // to the distribution system
            // The third address (the destination of data) from the
            // station's upper bits: the AP, another station, or an
            // address beyond the AP.
            static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
            const UCHAR sel = static_cast<UCHAR>((who >> 2) % 6);
            const UCHAR *a3 = sel == 0 ? bssid : sel == 5 ? kFar : kStations[sel - 1];
            std::vector<UCHAR> f = fuzz_air_header(fc0, fc1, bssid, sta, a3, seq++);
            if ((fc0 & 0x8C) == 0x88) { // QoS data: its control field
                f.push_back(n ? p[0] & 0x0F : 0);
                f.push_back(0);
            }
            f.insert(f.end(), p, p + n);
            env->send(std::move(f));
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            env->send(std::vector<UCHAR>(p, p + n));
            break;
        }
        case 2: {
            const UCHAR *sta = kStations[in.u8() % 4];
            join(env, sta, in.flag(), seq);
            break;
        }
        case 3:
            plat_clock_advance_ms(in.be16() % 4000);
            break;
        case 4: {
            const UCHAR *sta = kStations[in.u8() % 4];
            const UCHAR aid = in.u8();
            std::vector<UCHAR> f = {0xA4, 0x00, aid, 0xC0};
            fuzz_air_put(f, bssid);
            fuzz_air_put(f, sta);
            env->send(std::move(f));
            break;
        }
        case 5:
            env->quiet();
            nwifi_ap_disassociate(&env->ap, kStations[in.u8() % 4]);
            break;
        case 6: {
            env->quiet();
            std::vector<nwifi_ap_peer> peers;
            nwifi_ap_enum_peers(&env->ap, &peers);
            break;
        }
        case 7:
            env->reason = in.be16();
            break;
        case 9: {
            const UCHAR type = in.u8();
            const UCHAR sel = in.u8();
            const NDIS_OID oid = Setup == SOFTAP_DEFAULTS ? kApOids[sel % kApOidCount] : kGlueOids[sel % kGlueOidCount];
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, type & 0x80);
            const NDIS_REQUEST_TYPE t = fuzz_os_request_type(type & 0x7F);
            env->quiet();
            env->restarted = true;
            nwifi_oid(&env->s.os, t, oid, &b, t == NdisRequestSetInformation ? 0 : ULONG(b.size()));
            break;
        }
        case 10: {
            const bool psk = in.u8() & 1;
            env->quiet();
            env->restarted = true;
            nwifi_ap_stop(&env->ap);
            ULONG channel = 0;
            nwifi_ap_start(&env->ap, reinterpret_cast<const UCHAR *>(kSsid), sizeof kSsid - 1, psk, &channel);
            env->quiet();
            break;
        }
        default: {
            const UCHAR *sta = kStations[in.u8() % 4];
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            nwifi_send_frame(&env->s.os, 0x02, sta, bssid, kStations[(sta[5] + 1) % 4], 0x0800, p, n);
            nwifi_reap_sends(&env->s.os);
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

} // namespace
