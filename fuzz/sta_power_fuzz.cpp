// Fuzz target: the station's power management as the operating system
// drives it, through the whole driver: power saving, wake on WLAN and the
// network list offload. The registry turns wake on WLAN and its patterns
// on before the adapter comes up after DriverEntry; the OS's native 802.11
// session connects the station port to the road's access point (HT, with
// WMM), whose beacons then stop. The input is a run of records:
//   0 [ms be16]                  the clock moves (within a budget)
//   1 [patterns][offloads][wake] the PM parameters: wake-up patterns
//        (bit 0 bitmap, bit 1 magic packet), protocol offloads (bits 0-1
//        ARP and NS, bit 7 rekey) and the wake-up flags
//   2 [id][mask length][pattern length][bytes]  a wake-up pattern added
//        (id % 8): an Ethernet frame and its byte mask
//   3 [id]                       a pattern removed (id % 8), the list read
//   4 [what][id][length][bytes]  a protocol offload (id % 8): added (what
//        % 4 < 2, type ARP, NS or rekey from what >> 2 % 3, its
//        parameters from the bytes), read back (2) or removed (3)
//   5 [flags][fast][iterations][slow][count][(ssid, channel) ...]  the
//        network list offload (at most four networks, SSIDs from a table
//        of which the access point's is the first; count 0 clears it)
//   6 [wake]                     the device to D3, the patterns and magic
//        packets armed unless wake is 0
//   7                            the device back to D0
//   8 [kind][length][bytes]      a frame of the access point to the
//        station: frame control from kind (type and subtype: kind >> 2;
//        bit 0 protected), broadcast when the first byte is odd
//   9 [what][length][bytes]      data of the access point: a magic packet
//        for our address (what % 3 == 0), an IPv4 frame to us (1) or to
//        broadcast (2), the bytes behind
//  10 [level][auto]              the power-saving level (of 0, 8, 16, 24 or
//        the byte itself) and automatic power save (auto bit 0, with bit
//        1 set), forced power save entered or left (bit 2, bit 3)
//  11 [which][channel][capability]  a beacon (which bit 7: a probe
//        response) of a listed network, SSID which % 4 of the table, from
//        a BSSID of its own, on channel % 14 (0: the access point's)
//  12 [tim][count]               the access point's TIM: our bit (tim bit
//        0), the multicast bit (bit 1), then count % 4 + 1 beacons and
//        (bit 2) a frame it held for us; its beacons go on from then on
//        with bit 3, else they stop
//  13 [what][reason be16]        the access point deauthenticates (what bit
//        0) or disassociates the station
//  14 [type][oid][length be16][bytes]  an OID request of the OS on the
//        station port: set, query or method from type % 3, the OID from
//        the power table (oid % its size), the buffer as fuzz_os lays it
//  15 [add][mask][pattern][bytes]  the older wake-up pattern OIDs: an
//        NDIS_PM_PACKET_PATTERN (add bit 0: added, else removed) with mask
//        and pattern sizes (% 48 and % 160) from the bytes
//  16 [kind][oid][room be16][length][bytes]  a private request of the
//        companion service through the NIC-specific extension: query, set
//        or method from kind % 3, the power table's private OID from oid,
//        the bytes as they are and room % 2048 for the answer
//  17                            the OS scans (once an input)
// Before each input's end the device is awake, its patterns, offloads and
// list are gone, the PM parameters and power saving are off, and a station
// no longer connected is connected again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "sim/sim_ap.h"
#include "sim/sim_wow.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"

namespace {

constexpr NDIS_OID kPowerSaveMode = 0xFF000047;
constexpr NDIS_OID kForcedPowerSave = 0xFF100102;
constexpr ULONG kPatternIds = 8;
constexpr ULONG kOffloadIds = 8;
constexpr ULONG kOffloadSize = 240;

// What the OS asks about power, wake-up and the offloads.
const NDIS_OID kPowerOids[] = {
    OID_PNP_CAPABILITIES,          OID_PNP_QUERY_POWER,         OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_PNP_ENABLE_WAKE_UP,      OID_PM_HARDWARE_CAPABILITIES,
    OID_PM_PARAMETERS,             OID_PM_ADD_WOL_PATTERN,      OID_PM_REMOVE_WOL_PATTERN,
    OID_PM_WOL_PATTERN_LIST,       OID_PM_ADD_PROTOCOL_OFFLOAD, OID_PM_GET_PROTOCOL_OFFLOAD,
    OID_PM_REMOVE_PROTOCOL_OFFLOAD, OID_DOT11_POWER_MGMT_REQUEST, OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED,
    OID_DOT11_POWER_MGMT_MODE_STATUS, OID_DOT11_OFFLOAD_NETWORK_LIST, OID_DOT11_NIC_POWER_STATE,
    kPowerSaveMode,                kForcedPowerSave,
};
constexpr size_t kPowerOidCount = sizeof kPowerOids / sizeof kPowerOids[0];

// The companion service's private power requests: power state and mode,
// forced power save, its network list, keep-alive frames, rekey data, the
// PM objects in its own layout, the wake reason.
const NDIS_OID kPrivateOids[] = {
    0xFF000016, kPowerSaveMode, kForcedPowerSave, 0xFF100103, 0xFF500010, 0xFF500011, 0xFFA31001, 0xFFA31002,
    0xFFA31003, 0xFFA31004,     0xFFA31005,       0xFFA31009, 0xFFA3100A, 0xFFA3100C, 0xFFA3100E, 0xFFA3100F,
    0xFFA31010, 0xFFA31011,     0xFFA31012,       0xFFA3101D,
};
constexpr size_t kPrivateOidCount = sizeof kPrivateOids / sizeof kPrivateOids[0];

const char *const kRegistryOn[] = {"hwMfpSupport", "singleWriteKC", "SmartNetEnable", "usbEnhanceInstantConnect"};

// The networks a list may name; the first is the access point's.
const char *const kSsids[4] = {"wyn-home", "wyn-cafe", "wyn-office", ""};

// Wake-ups that found the station still associated, and sleeps that left
// the chip armed for wake on WLAN, over every run.
ULONG g_slept;
ULONG g_armed;

void put32(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

struct sta_power_env : fuzz_os_env {
    bool asleep = false;
    // The OS's requests may have left settings the next input must not see.
    bool reconfigured = false;

    bool open()
    {
        // Wake on WLAN (the lower MAC's option bit) with bitmap patterns,
        // smart power save and the offload's scan at resume: read as the
        // adapter comes up, then gone, so that no other adapter of the
        // process starts with them.
        for (const char *key : kRegistryOn)
            plat_config_set_int(key, 1);
        s.road.apcfg.width = SIM_AP_HT20;
        const bool up = bring_up();
        for (const char *key : kRegistryOn)
            plat_config_remove(key);
        if (!up || wyn_sta_os_profile(&s) != NDIS_STATUS_SUCCESS || !connect())
            return false;
        const bool ok = add_sender();
        take_given();
        return ok;
    }

    void set_word(NDIS_OID oid, ULONG v)
    {
        std::vector<UCHAR> b(4, 0);
        put32(b, 0, v);
        nwifi_oid(&s.os, NdisRequestSetInformation, oid, &b);
    }

    void pm_parameters(ULONG patterns, ULONG offloads, ULONG wake)
    {
        std::vector<UCHAR> pm(20, 0);
        pm[0] = NDIS_OBJECT_TYPE_DEFAULT;
        pm[1] = 1;
        pm[2] = 16;
        put32(pm, 4, patterns);
        put32(pm, 8, offloads);
        put32(pm, 12, wake);
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_PM_PARAMETERS, &pm);
    }

    void sleep(bool wow)
    {
        if (asleep)
            return;
        quiet();
        nwifi_sleep(&s.os, wow);
        plat_usb_drain();
        asleep = true;
        g_armed += sim_wow_armed(s.road.chip);
    }

    void wake()
    {
        if (!asleep)
            return;
        quiet();
        nwifi_wake(&s.os);
        plat_usb_drain();
        asleep = false;
        g_slept += connected();
    }

    void end_input()
    {
        wake();
        quiet();
        plat_workitems_drain();
        take_given();
        sim_ap_set_buffered(s.road.ap, 1, false);
        sim_ap_set_multicast_buffered(s.road.ap, false);
        wyn_road_beacons(&s.road, false);
        if (reconfigured) {
            for (ULONG id = 0; id < kPatternIds; ++id)
                nwifi_remove_wol_pattern(&s.os, id);
            for (ULONG id = 0; id < kOffloadIds; ++id)
                set_word(OID_PM_REMOVE_PROTOCOL_OFFLOAD, id);
            nwifi_set_offload_list(&s.os, 0, 0, 0, 0, {});
            pm_parameters(0, 0, 0);
            std::vector<UCHAR> off = {0};
            nwifi_oid(&s.os, NdisRequestSetInformation, kForcedPowerSave, &off);
            set_word(OID_DOT11_POWER_MGMT_REQUEST, 0);
            std::vector<UCHAR> on = {1};
            nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_NIC_POWER_STATE, &on);
            reconfigured = false;
        }
        quiet();
        take_given();
        if (!connected()) {
            nwifi_disconnect(&s.os);
            quiet();
            take_given();
            connect();
            take_given();
        }
    }

    void close()
    {
        if (s.os.open) {
            wake();
            quiet();
            take_given();
        }
        tear_down();
    }

    // A frame of the input's transmitter in the access point's name.
    void from_ap(UCHAR fc0, UCHAR fc1, const UCHAR *to, const uint8_t *body, size_t n, USHORT seq)
    {
        const UCHAR *ap = s.road.apcfg.bssid;
        std::vector<UCHAR> f = fuzz_air_header(fc0, fc1, to, ap, ap, seq);
        f.insert(f.end(), body, body + n);
        send(std::move(f));
    }

    // A beacon or probe response of another network.
    void other_network(UCHAR which, UCHAR channel, UCHAR capability, USHORT seq)
    {
        static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const char *ssid = kSsids[which % 4];
        const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x77, 0x01, static_cast<UCHAR>(which % 4)};
        const UCHAR ch = channel % 14 ? channel % 14 : s.road.apcfg.channel;
        std::vector<UCHAR> f =
            fuzz_air_header(which & 0x80 ? 0x50 : 0x80, 0, which & 0x80 ? s.os.own_mac : kBroadcast, bssid, bssid, seq);
        f.insert(f.end(), 8, 0); // timestamp
        f.push_back(100);
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(0x01 | (capability & 0x10))); // ESS, privacy from the input
        f.push_back(0);
        const size_t len = std::strlen(ssid);
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(len));
        f.insert(f.end(), ssid, ssid + len);
        const UCHAR rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, ch};
        f.insert(f.end(), rates, rates + sizeof rates);
        send(std::move(f), 0x0B, static_cast<CHAR>(20 + (capability & 0x3F)));
    }
};

// [mask length][pattern length][bytes]: an Ethernet frame and its mask.
void add_pattern(sta_power_env *env, fuzz_input &in)
{
    const ULONG id = in.u8() % kPatternIds;
    std::vector<UCHAR> mask(in.u8() % 24);
    std::vector<UCHAR> pattern(in.u8() % 160);
    for (UCHAR &b : mask)
        b = in.u8();
    for (UCHAR &b : pattern)
        b = in.u8();
    nwifi_add_wol_pattern(&env->s.os, id, mask, pattern);
}

void offload(sta_power_env *env, fuzz_input &in)
{
    const UCHAR what = in.u8();
    const ULONG id = in.u8() % kOffloadIds;
    const uint8_t *p = nullptr;
    const size_t n = in.take(in.u8() % 81, &p);
    switch (what % 4) {
    case 2: {
        std::vector<UCHAR> b(kOffloadSize, 0);
        put32(b, 0, id);
        nwifi_oid(&env->s.os, NdisRequestMethod, OID_PM_GET_PROTOCOL_OFFLOAD, &b, kOffloadSize);
        break;
    }
    case 3: env->set_word(OID_PM_REMOVE_PROTOCOL_OFFLOAD, id); break;
    default: {
        std::vector<UCHAR> b(kOffloadSize, 0);
        b[0] = NDIS_OBJECT_TYPE_DEFAULT;
        b[1] = 1;
        b[2] = static_cast<UCHAR>(kOffloadSize);
        put32(b, 12, (what >> 2) % 3 + 1);
        put32(b, 148, id);
        if (n)
            std::memcpy(b.data() + 160, p, n);
        nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_PM_ADD_PROTOCOL_OFFLOAD, &b);
        break;
    }
    }
}

void network_list(sta_power_env *env, fuzz_input &in)
{
    const ULONG flags = in.u8();
    const ULONG fast = in.u8() % 8;
    const ULONG iterations = in.u8() % 4;
    const ULONG slow = in.u8() % 16;
    std::vector<nwifi_offload_network> list(in.u8() % 5);
    for (nwifi_offload_network &n : list) {
        const char *ssid = kSsids[in.u8() % 4];
        n.ssid.assign(ssid, ssid + std::strlen(ssid));
        n.channels[0] = in.u8() % 15;
    }
    nwifi_set_offload_list(&env->s.os, flags, fast, iterations, slow, list);
}

void ap_data(sta_power_env *env, fuzz_input &in)
{
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    const UCHAR what = in.u8() % 3;
    const uint8_t *p = nullptr;
    const size_t n = in.take(in.u8(), &p);
    std::vector<UCHAR> body(kLlcIp, kLlcIp + sizeof kLlcIp);
    if (what == 0) {
        body.insert(body.end(), 6, 0xFF);
        for (int i = 0; i < 16; ++i)
            body.insert(body.end(), env->s.os.own_mac, env->s.os.own_mac + 6);
    }
    body.insert(body.end(), p, p + n);
    sim_ap_send_data(env->s.road.ap, what == 2 ? kBroadcast : env->s.os.own_mac, kFar, body, sim_ap_data_form{});
}

void power_saving(sta_power_env *env, fuzz_input &in)
{
    static const ULONG kLevels[4] = {0, 8, 16, 24};
    const UCHAR level = in.u8();
    const UCHAR mode = in.u8();
    env->set_word(OID_DOT11_POWER_MGMT_REQUEST, level & 0x80 ? level : kLevels[level % 4]);
    if (mode & 2) {
        std::vector<UCHAR> b = {static_cast<UCHAR>(mode & 1)};
        nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED, &b);
    }
    if (mode & 0x0C) {
        std::vector<UCHAR> b = {static_cast<UCHAR>(mode & 4 ? 1 : 0)};
        nwifi_oid(&env->s.os, NdisRequestSetInformation, kForcedPowerSave, &b);
    }
}

void ap_tim(sta_power_env *env, fuzz_input &in)
{
    const UCHAR tim = in.u8();
    const UCHAR count = in.u8() % 4 + 1;
    sim_ap_set_buffered(env->s.road.ap, 1, tim & 1);
    sim_ap_set_multicast_buffered(env->s.road.ap, tim & 2);
    for (UCHAR i = 0; i < count; ++i) {
        sim_ap_beacon(env->s.road.ap);
        env->quiet();
    }
    if (tim & 4) {
        static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x9A};
        const std::vector<UCHAR> body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00};
        sim_ap_send_data(env->s.road.ap, env->s.os.own_mac, kFar, body, sim_ap_data_form{});
    }
    sim_ap_set_buffered(env->s.road.ap, 1, false);
    sim_ap_set_multicast_buffered(env->s.road.ap, false);
    wyn_road_beacons(&env->s.road, tim & 8);
}

void private_request(sta_power_env *env, fuzz_input &in)
{
    const ULONG kind = in.u8() % 3;
    const NDIS_OID oid = kPrivateOids[in.u8() % kPrivateOidCount];
    const ULONG room = in.be16() % 2048;
    const uint8_t *p = nullptr;
    const size_t n = in.take(in.u8(), &p);
    env->extension(kind, oid, p, n, room);
}

void older_pattern(sta_power_env *env, fuzz_input &in)
{
    const bool add = in.u8() & 1;
    const ULONG maskSize = in.u8() % 48;
    const ULONG patternSize = in.u8() % 160;
    std::vector<UCHAR> b(24 + maskSize + patternSize, 0);
    put32(b, 8, maskSize);
    put32(b, 12, 24 + maskSize);
    put32(b, 16, patternSize);
    for (size_t i = 24; i < b.size(); ++i)
        b[i] = in.u8();
    nwifi_oid(&env->s.os, NdisRequestSetInformation,
              add ? OID_PNP_ADD_WAKE_UP_PATTERN : OID_PNP_REMOVE_WAKE_UP_PATTERN, &b);
}

} // namespace

ULONG wyn_fuzz_sta_power_slept() { return g_slept; }
ULONG wyn_fuzz_sta_power_armed() { return g_armed; }

int wyn_fuzz_sta_power(const uint8_t *data, size_t size)
{
    sta_power_env local;
    sta_power_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    fuzz_clock_budget clock{30000};
    USHORT seq = 0;
    bool scanned = false;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        const UCHAR record = in.u8() % 18;
        const bool frame = record == 0 || (record >= 8 && record <= 13 && record != 10);
        // The OS asks nothing of a device in D3 but to wake it.
        if (!frame && env->asleep && record != 7)
            continue;
        // Requests of the OS wait for the driver to rest; frames do not.
        if (!frame)
            env->quiet();
        switch (record) {
        case 0: clock.advance(in.be16() % 4000); break;
        case 1: {
            const UCHAR patterns = in.u8(), offloads = in.u8(), wake = in.u8();
            env->reconfigured = true;
            env->pm_parameters(patterns & 3, (offloads & 3) | (offloads & 0x80), wake);
            break;
        }
        case 2:
            env->reconfigured = true;
            add_pattern(env, in);
            break;
        case 3: {
            nwifi_remove_wol_pattern(&env->s.os, in.u8() % kPatternIds);
            std::vector<nwifi_wol_pattern> list;
            nwifi_list_wol_patterns(&env->s.os, &list);
            break;
        }
        case 4:
            env->reconfigured = true;
            offload(env, in);
            break;
        case 5:
            env->reconfigured = true;
            network_list(env, in);
            break;
        case 6: env->sleep(in.u8() != 0); break;
        case 7: env->wake(); break;
        case 8: {
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR fc0 = static_cast<UCHAR>((kind >> 2) << 2);
            UCHAR fc1 = kind & 1 ? 0x40 : 0;
            if ((fc0 & 0x0C) == 0x08)
                fc1 |= 0x02; // from the distribution system
            env->from_ap(fc0, fc1, n && (p[0] & 1) ? kBroadcast : env->s.os.own_mac, p, n, seq++);
            break;
        }
        case 9: ap_data(env, in); break;
        case 10:
            env->reconfigured = true;
            power_saving(env, in);
            break;
        case 11: {
            const UCHAR which = in.u8(), channel = in.u8(), capability = in.u8();
            env->other_network(which, channel, capability, seq++);
            break;
        }
        case 12: ap_tim(env, in); break;
        case 13: {
            const UCHAR what = in.u8();
            const USHORT reason = in.be16();
            if (what & 1)
                sim_ap_send_deauth(env->s.road.ap, env->s.os.own_mac, reason);
            else
                sim_ap_send_disassoc(env->s.road.ap, env->s.os.own_mac, reason);
            break;
        }
        case 14: {
            const UCHAR type = in.u8();
            const NDIS_OID oid = kPowerOids[in.u8() % kPowerOidCount];
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, type & 0x80);
            const NDIS_REQUEST_TYPE t = fuzz_os_request_type(type & 0x3F);
            env->reconfigured = true;
            nwifi_oid(&env->s.os, t, oid, &b, t == NdisRequestSetInformation ? 0 : ULONG(b.size()));
            break;
        }
        case 15:
            env->reconfigured = true;
            older_pattern(env, in);
            break;
        case 16:
            env->reconfigured = true;
            private_request(env, in);
            break;
        default: {
            // A scan of every channel is long: one an input.
            ULONG confirm = 0;
            if (!scanned)
                nwifi_scan(&env->s.os, nullptr, 0, &confirm);
            scanned = true;
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_sta_power(d, n); }
#endif
