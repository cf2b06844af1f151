// Steps the OS-session jobs of wyn-sim share: the numbered datagrams they
// carry, a scripted station admitted by an access point the OS runs, and
// the end of a job (the peers' violations, the air capture, the blocks
// left after the halt, the verdict).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/control_usb.h"
#include "sim/sim_air.h"
#include "sim/sim_sta.h"

// An IPv4 UDP datagram of 64 bytes from 192.0.2.src to 192.0.2.dst,
// numbered n in its identification and its body, so that each frame on the
// air reads whole.
inline std::vector<UCHAR> wyn_job_udp_datagram(ULONG n, UCHAR src, UCHAR dst)
{
    std::vector<UCHAR> d(64, UCHAR(n));
    const UCHAR ip[20] = {0x45, 0x00, 0x00, 64, UCHAR(n >> 8), UCHAR(n), 0x00, 0x00, 64, 17, 0x00, 0x00,
                          192,  0,    2,    src, 192,         0,        2,    dst};
    std::memcpy(d.data(), ip, sizeof ip);
    ULONG sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += ULONG(d[i] << 8 | d[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    d[10] = UCHAR(~sum >> 8);
    d[11] = UCHAR(~sum);
    // Ports 9 (discard) both ways, length 44, no checksum.
    const UCHAR udp[8] = {0x00, 0x09, 0x00, 0x09, 0x00, 44, 0x00, 0x00};
    std::memcpy(d.data() + 20, udp, sizeof udp);
    return d;
}

// A scripted station's data frame sent from the job's thread. Behind a
// frame on the air it is left in the medium's queue for the sender there
// to send in turn, the job going on meanwhile; sent at once, what the
// adapter hears of it the job's thread hands the driver itself, as a
// firmware does with its own frames, rather than waking the bus thread
// for it.
inline void wyn_job_peer_send(sim_sta *st, const UCHAR da[6], USHORT etherType, const std::vector<UCHAR> &payload)
{
    const bool own = plat_usb_serve_own_kicks(true);
    const bool behind = sim_air_send_behind(true);
    sim_sta_send_data(st, da, etherType, payload);
    sim_air_send_behind(behind);
    plat_usb_serve_kicked();
    plat_usb_serve_own_kicks(own);
}

// Until pred holds; the bound is only a hang guard.
// pred reads the job's peers or the air (their own locks), never the driver.
template <typename Pred> bool wyn_job_wait(Pred &&pred) { return plat_ndis_wait_until_read(pred, 60000); }

// A station that finds the access point (a directed probe answered, or
// for one that scans passively a beacon of its SSID), authenticates and
// associates.
inline bool wyn_job_admit(sim_sta *st)
{
    if (sim_sta_get_stats(st).bss_found) {
        sim_sta_probe(st, true);
        if (!wyn_job_wait([&] { return sim_sta_get_stats(st).probe_responses > 0; }))
            return false;
    } else if (!wyn_job_wait([&] { return sim_sta_get_stats(st).bss_found; })) {
        return false;
    }
    sim_sta_auth(st);
    if (!wyn_job_wait([&] { return sim_sta_get_stats(st).authenticated; }))
        return false;
    sim_sta_assoc(st, false);
    return wyn_job_wait([&] { return sim_sta_get_stats(st).assoc_responses > 0; }) &&
           sim_sta_get_stats(st).assoc_status == 0;
}

// After the adapter is down: each violation of the job's peers ("who:
// text"), the air capture closed, the blocks left; the job's verdict.
inline bool wyn_job_end(const char *job, const char *who, const std::vector<std::string> &violations,
                        std::FILE *capture, const char *pcapAir, bool ok)
{
    for (const std::string &v : violations)
        std::printf("%s: %s\n", who, v.c_str());
    bool captured = true;
    if (capture) {
        captured = std::fflush(capture) == 0 && !std::ferror(capture);
        captured = std::fclose(capture) == 0 && captured;
        std::printf("%s: air capture %s %s\n", job, pcapAir, captured ? "written" : "writing FAILED");
    }
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("halt: Pause and Halt; tracked blocks left %lu\n", static_cast<unsigned long>(left));
    ok = ok && left == 0 && violations.empty() && captured;
    std::printf("%s job: %s\n", job, ok ? "done" : "FAILED");
    return ok;
}
