// Fuzz target: the station's client extensions (CCX) as the companion
// service, the access points and the operating system drive them. The
// registry turns the extensions on; after DriverEntry the adapter comes up
// on the simulated adapter and the OS's native 802.11 session connects the
// station port to the road's HT20 access point (the association waits for the
// companion's elements, then goes on without them). A second access point
// of the same network stands by on channel 6, silent. The input is a run
// of records:
//   0 [code][count][length be16][bytes]  a companion record through the
//        NIC-specific extension: the header (length, signature, code
//        4 + code % 3, or code itself with bit 7, TLV count % 16), then the
//        bytes as its TLVs
//   1 [oid][how][length be16][bytes]  a private CCX set (oid from the
//        private table), by the OS's set or, with how bit 0, by a code-5
//        record
//   2 [oid][how][room be16]  a private CCX query (oid from the private
//        table), by the OS's query or, with how bit 0, embedded in a
//        code-4 record
//   3 [count][how] then count % 5 entries [type][channel][duration be16]
//        [mode]: a radio measurement request (type % 5, channel 0 the
//        access point's, 1 the other's, else as given), by a code-5 record
//        or, with how bit 0, by the OS's set; how bit 1 declares one entry
//        more than it holds
//   4 [length][bytes]          an IAPP packet from the access point (a data
//        frame from the distribution system with the IAPP SNAP header, the
//        bytes as the packet)
//   5 [kind][length][bytes]    a frame to the station: the frame control
//        from kind (type and subtype: kind >> 2), sent by (kind & 3) the
//        access point, the other one, a BSS of neither, or the access
//        point to broadcast; data frames come from the distribution system
//   6 [ms be16]                the clock moves (within the input's budget)
//   7 [which][length][bytes]   elements in the beacons and probe responses
//        of the access point (which bit 0: the other), then one beacon
//   8 [how][power][length][bytes]  the OS connects anew: with how bit 0 the
//        companion answers the association start with its elements record
//        (that power limit in dBm, the bytes as the elements); with bit 1
//        the OS disconnects first
//   9 [what][arg be16]         the access points: 0 the other beacons and
//        answers, 1 the first stops answering, 2 it deauthenticates the
//        station (reason arg), 3 it disassociates it, 4 its signal to
//        arg % 60, 5 the other silent again
//  10 [what][arg]              the OS: 0 disconnects, 1 scans (once an
//        input), 2 reads the BSS list, 3 sets the power-saving level arg, 4
//        sends a data frame of arg bytes
//  11 [tid][length][bytes]     QoS data from the access point with that TID
//  12 [cipher][delete]         the OS installs (or, delete bit 0, deletes)
//        the access point's pairwise key: cipher % 3 the vendor CCMP, the
//        vendor TKIP or CCMP
//  13 [what][priority]         a traffic stream of that user priority % 8:
//        the OS asks for it (what % 3: 0, or 1 with the access point
//        refusing it) or, 2, takes it down
// Before each input's end every frame has been handled and what the OS was
// given taken; the second access point is silent again, what the companion
// set is taken back, and the station is connected to the first without a
// key or a traffic stream (connected anew when it is not, or when the
// input asked for one: the port's scan-and-roam check running again, a
// scan first when the BSS list lost the access point).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "sim/sim_ap.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"
#include "tools/wyn-sim/ccx_companion.h"
#include "umac/ieee80211_vap.h"

namespace {

// What the companion saw over every run: CCX indications, and among them
// measurement reports (or their failures) and received IAPP packets.
ULONG g_indications;
ULONG g_rm_reports;
ULONG g_iapp_received;

const UCHAR kOther[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};
const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The OS's private requests for a traffic stream and for its end.
constexpr NDIS_OID kAddTs = 0xFF000034;
constexpr NDIS_OID kDelTs = 0xFF000036;
// A connection of the road's takes under two seconds, a scan of every
// channel with it.
constexpr ULONG kReconnectGuardMs = 20000;
const UCHAR kIappSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};

// The private OIDs the companion sets and queries, with one of the range
// that names nothing.
const NDIS_OID kSets[] = {
    STA_CCX_OID_ASSOC_ELEMENTS, STA_CCX_OID_RM_REQUEST,   STA_CCX_OID_NEIGHBOUR_LIST,
    STA_CCX_OID_NEIGHBOUR_LIST_ROAM, STA_CCX_OID_KEEP_ALIVE, STA_CCX_OID_FRAME_REPORTS,
    STA_CCX_OID_ASSOC_MODE,     0xFFF00001,
};
const NDIS_OID kQueries[] = {
    STA_CCX_OID_STATISTICS, STA_CCX_OID_VERSION,     STA_CCX_OID_CAPABILITY, STA_CCX_OID_DEVICE_ID,
    STA_CCX_OID_CHANNELS,   STA_CCX_OID_VERSION2,    STA_CCX_OID_BSS_TSF,    STA_CCX_OID_FRAME_REPORTS,
    STA_CCX_OID_DEVICE_TSF, STA_CCX_OID_ASSOC_MODE,  STA_CCX_OID_LEVEL,      STA_CCX_OID_RM_REQUEST,
};

void look(const nwifi_indication &i)
{
    if (i.status != CCX_COMPANION_INDICATION)
        return;
    ++g_indications;
    const ccx_indication c = ccx_parse_indication(i.buffer);
    for (const ccx_tlv &t : c.tlvs) {
        g_rm_reports += c.code == STA_CCX_IND_STATUS && t.type == STA_CCX_TLV_RM_REPORT;
        g_iapp_received += c.code == STA_CCX_IND_RX && t.type == STA_CCX_TLV_IAPP;
    }
}

struct sta_ccx_env : fuzz_sta_os_env {
    sim_ap *other = nullptr;
    // The companion's elements record for the next association start.
    std::vector<UCHAR> elements;
    bool answer_start = false;
    // A key or a traffic stream of the input's may be in place.
    bool keyed = false;

    bool open()
    {
        plat_config_set_int("ccxEnable", 1);
        if (!open_connected())
            return false;
        other = sim_ap_create(s.road.air, sim_ap_roam_config(s.road.apcfg, kOther, 6));
        if (!other)
            return false;
        sim_ap_set_answering(other, false);
        take();
        return true;
    }

    void take() { take_given(look); }

    bool on_first()
    {
        ieee80211vap *vap = s.road.vap;
        return connected() && vap && vap->vap_bss && std::memcmp(vap->vap_bss->bssid, s.road.apcfg.bssid, 6) == 0;
    }

    // The companion answers the association start from inside its
    // indication, as soon as it sees it.
    static void answer(const NDIS_STATUS_INDICATION *i, void *context)
    {
        auto *env = static_cast<sta_ccx_env *>(context);
        if (i->StatusCode != nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START || !env->answer_start)
            return;
        env->answer_start = false;
        std::vector<UCHAR> b = env->elements;
        nwifi_oid(&env->s.os, NdisRequestSetInformation, STA_CCX_OID_ASSOC_ELEMENTS, &b);
    }

    // The OS connects anew, under a bound of its own: a connect request
    // that finds no candidate while the scan-and-roam check is stopped (a
    // voice-call roam stops it) never starts, and would wait out the
    // session's guard. On the way back to the start state the check runs
    // again and the OS scans first when its BSS list lost the access point.
    void reconnect(bool withElements, bool back = false)
    {
        quiet();
        if (back)
            restart_stopped_check();
        answer_start = withElements;
        plat_ndis_on_status(answer, this);
        if (back)
            connect_again(kReconnectGuardMs);
        else
            connect_within(kReconnectGuardMs);
        plat_ndis_on_status(nullptr, nullptr);
        answer_start = false;
        take();
    }

    void end_input()
    {
        quiet();
        plat_workitems_drain();
        take();
        sim_ap_stop_beacons(other);
        sim_ap_set_answering(other, false);
        sim_ap_set_extra_ies(other, {});
        sim_ap_set_answering(s.road.ap, true);
        sim_ap_set_extra_ies(s.road.ap, {});
        sim_ap_set_rssi(s.road.ap, s.road.apcfg.rssi);
        sim_ap_script_addts(s.road.ap, true, 0);
        // What the companion set is taken back: no frame reports, no
        // keep-alive, no association mode, a neighbour list of none.
        const std::vector<UCHAR> zero(4, 0);
        std::vector<UCHAR> none(8, 0);
        none[0] = 8;
        set(STA_CCX_OID_FRAME_REPORTS, false, zero);
        set(STA_CCX_OID_KEEP_ALIVE, false, zero);
        set(STA_CCX_OID_ASSOC_MODE, false, zero);
        set(STA_CCX_OID_NEIGHBOUR_LIST, false, none);
        if (!on_first() || keyed) {
            keyed = false;
            nwifi_disconnect(&s.os);
            reconnect(false, true);
        }
    }

    void close()
    {
        if (s.os.open) {
            quiet();
            take();
        }
        if (other) {
            sim_ap_stop_beacons(other);
            quiet();
            sim_ap_destroy(other);
            other = nullptr;
        }
        tear_down();
        plat_config_remove("ccxEnable");
    }

    void request(std::vector<UCHAR> r)
    {
        quiet();
        nwifi_oid(&s.os, NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, &r, ULONG(r.size()));
    }

    // A private set by the OS or by a code-5 record.
    void set(NDIS_OID oid, bool byRecord, std::vector<UCHAR> b)
    {
        if (byRecord) {
            request(ccx_record(STA_CCX_REQ_PRIVATE_SET, {ccx_set_tlv(oid, std::move(b))}));
            return;
        }
        quiet();
        nwifi_oid(&s.os, NdisRequestSetInformation, oid, &b);
    }

    void query(NDIS_OID oid, bool byRecord, ULONG room)
    {
        if (byRecord) {
            request(ccx_record(STA_CCX_REQ_OIDS, {ccx_query_tlv(oid, room)}));
            return;
        }
        quiet();
        std::vector<UCHAR> b(room, 0);
        nwifi_oid(&s.os, NdisRequestQueryInformation, oid, &b, room);
    }

    // A frame of one of the senders to the station.
    void frame(UCHAR kind, const uint8_t *p, size_t n, USHORT seq)
    {
        static const UCHAR *const kFrom[4] = {nullptr, kOther, kFar, nullptr};
        const UCHAR *from = kFrom[kind & 3] ? kFrom[kind & 3] : s.road.apcfg.bssid;
        const UCHAR *to = (kind & 3) == 3 ? kBroadcast : s.os.own_mac;
        const UCHAR fc0 = static_cast<UCHAR>((kind >> 2) << 2);
        const bool data = (fc0 & 0x0C) == 0x08;
        std::vector<UCHAR> f = fuzz_air_header(fc0, data ? 0x02 : 0x00, to, from, data ? kFar : from, seq);
        if ((fc0 & 0x8C) == 0x88) { // QoS data: its control field
            f.push_back(n ? p[0] & 0x0F : 0);
            f.push_back(0);
        }
        f.insert(f.end(), p, p + n);
        send(std::move(f), 0x0B, 40);
    }
};

// A measurement request of the record's entries (12 bytes for channel
// load and noise histogram, 20 for beacon and frame measurements).
std::vector<UCHAR> rm_request(fuzz_input &in, USHORT entries, bool oneMore, UCHAR apChannel)
{
    std::vector<UCHAR> r = {UCHAR(entries + (oneMore ? 1 : 0)), 0};
    for (USHORT i = 0; i < entries; ++i) {
        const ULONG type = in.u8() % 5;
        const UCHAR which = in.u8();
        const UCHAR channel = which == 0 ? apChannel : which == 1 ? 6 : which;
        const USHORT duration = in.be16();
        const ULONG mode = in.u8();
        const std::vector<UCHAR> e = ccx_rm_entry(USHORT(i + 1), type, channel, duration, mode);
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

} // namespace

ULONG wyn_fuzz_sta_ccx_indications() { return g_indications; }
ULONG wyn_fuzz_sta_ccx_rm_reports() { return g_rm_reports; }
ULONG wyn_fuzz_sta_ccx_iapp_received() { return g_iapp_received; }

int wyn_fuzz_sta_ccx(const uint8_t *data, size_t size)
{
    sta_ccx_env local;
    sta_ccx_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    sim_ap *ap = env->s.road.ap;
    const UCHAR *me = env->s.os.own_mac;
    fuzz_clock_budget clock{20000};
    bool scanned = false;
    USHORT seq = 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        fuzz_settle();
        switch (in.u8() % 14) {
        case 0: {
            const UCHAR code = in.u8();
            const UCHAR count = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            std::vector<UCHAR> r = ccx_record(code & 0x80 ? code : 4 + code % 3, {}, count % 16);
            r.insert(r.end(), p, p + n);
            ccx_put32(r, STA_CCX_OFF_LENGTH, ULONG(r.size() - 4));
            env->request(std::move(r));
            break;
        }
        case 1: {
            const NDIS_OID oid = kSets[in.u8() % (sizeof kSets / sizeof kSets[0])];
            const bool byRecord = in.flag();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 1200, &p);
            env->set(oid, byRecord, std::vector<UCHAR>(p, p + n));
            break;
        }
        case 2: {
            const NDIS_OID oid = kQueries[in.u8() % (sizeof kQueries / sizeof kQueries[0])];
            const bool byRecord = in.flag();
            env->query(oid, byRecord, in.be16() % 256);
            break;
        }
        case 3: {
            const UCHAR count = in.u8();
            const UCHAR how = in.u8();
            env->set(STA_CCX_OID_RM_REQUEST, !(how & 1),
                     rm_request(in, count % 5, how & 2, env->s.road.apcfg.channel));
            break;
        }
        case 4: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            std::vector<UCHAR> body(kIappSnap, kIappSnap + sizeof kIappSnap);
            body.insert(body.end(), p, p + n);
            sim_air_send_data_from(env->s.road.air, env->s.road.apcfg.bssid, me, kFar, false, false, seq++, body);
            break;
        }
        case 5: {
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            env->frame(kind, p, n, seq++);
            break;
        }
        case 6:
            clock.advance(in.be16() % 4000);
            break;
        case 7: {
            sim_ap *which = in.flag() ? env->other : ap;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            sim_ap_set_extra_ies(which, std::vector<UCHAR>(p, p + n));
            sim_ap_beacon(which);
            break;
        }
        case 8: {
            const UCHAR how = in.u8();
            const ULONG power = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            // The record: 12 bytes not read, the power limit, the
            // elements' offset and length, the elements.
            env->elements.assign(24, 0);
            ccx_put32(env->elements, 12, power);
            ccx_put32(env->elements, 16, n ? 24 : 0);
            ccx_put32(env->elements, 20, ULONG(n));
            env->elements.insert(env->elements.end(), p, p + n);
            if (how & 2) {
                env->quiet();
                nwifi_disconnect(&env->s.os);
            }
            env->reconnect(how & 1);
            break;
        }
        case 9: {
            const UCHAR what = in.u8() % 6;
            const USHORT arg = in.be16();
            env->quiet();
            switch (what) {
            case 0:
                sim_ap_set_answering(env->other, true);
                sim_ap_start_beacons(env->other);
                break;
            case 1: sim_ap_set_answering(ap, false); break;
            case 2: sim_ap_send_deauth(ap, me, arg); break;
            case 3: sim_ap_send_disassoc(ap, me, arg); break;
            case 4: sim_ap_set_rssi(ap, static_cast<CHAR>(arg % 60)); break;
            default:
                sim_ap_stop_beacons(env->other);
                sim_ap_set_answering(env->other, false);
                break;
            }
            break;
        }
        case 10: {
            const UCHAR what = in.u8() % 5;
            const UCHAR arg = in.u8();
            env->quiet();
            if (what == 0) {
                nwifi_disconnect(&env->s.os);
            } else if (what == 1) {
                // A scan of every channel is long: one an input.
                ULONG confirm = 0;
                if (!scanned)
                    nwifi_scan(&env->s.os, nullptr, 0, &confirm);
                scanned = true;
            } else if (what == 2) {
                std::vector<nwifi_bss_entry> list;
                nwifi_enum_bss(&env->s.os, &list);
            } else if (what == 3) {
                std::vector<UCHAR> b(4, 0);
                b[0] = arg;
                nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &b);
            } else {
                std::vector<UCHAR> payload(arg, 0x5A);
                nwifi_send_data(&env->s.os, kFar, 0x0800, payload.data(), payload.size());
                nwifi_reap_sends(&env->s.os);
            }
            break;
        }
        case 12: {
            static const ULONG kCipher[3] = {STA_CCX_CIPHER_IHV_CCMP, STA_CCX_CIPHER_IHV_TKIP,
                                             nwifi::DOT11_CIPHER_ALGO_CCMP};
            const ULONG cipher = kCipher[in.u8() % 3];
            const bool remove = in.flag();
            static const UCHAR kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
            std::vector<UCHAR> b = nwifi_encode_key_mapping_key(env->s.road.apcfg.bssid, cipher, kKey,
                                                                cipher == STA_CCX_CIPHER_IHV_TKIP ? 32 : 16, remove);
            env->quiet();
            env->keyed = true;
            nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_DOT11_CIPHER_KEY_MAPPING_KEY, &b);
            break;
        }
        case 13: {
            const UCHAR what = in.u8() % 3;
            // The OS's TSPEC record: type, direction (both), priority,
            // EDCA access, ..., nominal size 200, mean rate 80 kb/s,
            // minimum PHY rate 6 Mb/s, surplus 1.0.
            std::vector<UCHAR> ts(58, 0);
            ts[1] = 3;
            ts[2] = in.u8() & 7;
            ts[3] = 1;
            ts[8] = 200;
            ccx_put32(ts, 36, 80000);
            ccx_put32(ts, 52, 6000000);
            ts[57] = 0x20;
            env->quiet();
            env->keyed = true;
            sim_ap_script_addts(ap, true, what == 1 ? 1 : 0);
            nwifi_oid(&env->s.os, NdisRequestSetInformation, what == 2 ? kDelTs : kAddTs, &ts);
            break;
        }
        default: {
            const UCHAR tid = in.u8() & 7;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
            std::vector<UCHAR> body(kLlcIp, kLlcIp + sizeof kLlcIp);
            body.insert(body.end(), p, p + n);
            sim_ap_send_qos(ap, me, tid, seq++, body);
            break;
        }
        }
        env->take();
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_sta_ccx(d, n); }
#endif
