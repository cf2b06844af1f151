#include "sim/sim_target_beacon.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_air.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_target_events.h"

namespace {

constexpr USHORT SVC_BEACON = 0x101;
constexpr ULONG HDR_LEN = 4;
constexpr ULONG MAC_HDR = 24, FIXED = 12; // header; timestamp, interval, capability
constexpr UCHAR RATE_BEACON = 0x1b;       // 1 Mbit/s

} // namespace

struct sim_target_beacon {
    sim_htc_target *target = nullptr;
    sim_air *air = nullptr;
    sim_htc_data_hook next_hook = nullptr;
    void *next_ctx = nullptr;
    std::mutex lock;
    KTIMER timer;
    KDPC dpc;
    bool running = false;
    bool closing = false;
    bool stuck = false;
    ULONG interval_us = 0;
    ULONGLONG start_us = 0;
    std::vector<sim_beacon_record> queued; // received since the last TBTT
    std::vector<sim_beacon_record> received;
    std::vector<sim_beacon_record> aired;
    ULONG events = 0;
    ULONG missed = 0;
    std::vector<std::string> violations;
};

bool sim_beacon_decode(const UCHAR *p, ULONG len, sim_beacon_record *out, std::string *why)
{
    char text[128];
    if (len < HDR_LEN + MAC_HDR + FIXED) {
        std::snprintf(text, sizeof text, "beacon of %u bytes", len);
        *why = text;
        return false;
    }
    if (p[0] >= 8 || p[1] != 0) {
        std::snprintf(text, sizeof text, "beacon header %02x %02x", p[0], p[1]);
        *why = text;
        return false;
    }
    sim_beacon_record r;
    r.vap = p[0];
    const UCHAR *f = p + HDR_LEN;
    const ULONG flen = len - HDR_LEN;
    static const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (f[0] != 0x80 || f[1] != 0 || std::memcmp(f + 4, bcast, 6) != 0) {
        std::snprintf(text, sizeof text, "not a broadcast beacon: frame control %02x%02x", f[0], f[1]);
        *why = text;
        return false;
    }
    std::memcpy(r.bssid, f + 16, 6);
    for (int i = 7; i >= 0; --i)
        r.timestamp = r.timestamp << 8 | f[MAC_HDR + i];
    r.interval = static_cast<USHORT>(f[MAC_HDR + 8] | f[MAC_HDR + 9] << 8);
    r.capability = static_cast<USHORT>(f[MAC_HDR + 10] | f[MAC_HDR + 11] << 8);
    if (r.interval == 0) {
        *why = "beacon interval 0";
        return false;
    }
    std::vector<sim_ie> ies;
    if (!sim_ie_split(f + MAC_HDR + FIXED, flen - MAC_HDR - FIXED, &ies, why))
        return false;
    if (ies.empty() || ies[0].id != 0 || ies[0].body.size() > 32) {
        *why = "beacon without an SSID element first";
        return false;
    }
    r.ssid.assign(ies[0].body.begin(), ies[0].body.end());
    bool rates = false;
    for (const sim_ie &ie : ies) {
        if (ie.id == 1) {
            if (!sim_parse_rates(ie.body, &r.rates, why))
                return false;
            rates = true;
        } else if (ie.id == 5) {
            if (ie.body.size() < 4) {
                *why = "TIM element too short";
                return false;
            }
            r.has_tim = true;
            r.dtim_count = ie.body[0];
            r.dtim_period = ie.body[1];
            r.tim_mcast = (ie.body[2] & 1) != 0;
        }
    }
    if (!rates) {
        *why = "beacon without supported rates";
        return false;
    }
    r.frame.assign(f, f + flen);
    *out = std::move(r);
    return true;
}

namespace {

void arm_locked(sim_target_beacon *b)
{
    LARGE_INTEGER rel;
    rel.QuadPart = -static_cast<LONGLONG>(b->interval_us) * 10;
    KeSetTimer(&b->timer, rel, &b->dpc);
}

// One TBTT: the queued beacons go on the air unless the beacon is stuck,
// then the host hears of the next interval.
void tbtt(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    std::vector<sim_beacon_record> out;
    ULONGLONG tsf;
    bool miss;
    {
        std::lock_guard<std::mutex> g(b->lock);
        if (b->closing || !b->running)
            return;
        tsf = plat_clock_now_us() - b->start_us;
        miss = b->stuck;
        if (!miss)
            out.swap(b->queued);
        for (const sim_beacon_record &r : out)
            b->aired.push_back(r);
        b->events++;
        if (miss)
            b->missed++;
        arm_locked(b);
    }
    for (const sim_beacon_record &r : out) {
        if (!b->air)
            continue;
        sim_air_frame f;
        f.bytes = r.frame;
        // The target stamps its own time.
        for (int i = 0; i < 8; ++i)
            f.bytes[MAC_HDR + i] = static_cast<UCHAR>(tsf >> (8 * i));
        f.ratecode = RATE_BEACON;
        f.sender = -1;
        sim_air_transmit(b->air, std::move(f));
    }
    sim_target_raise(b->target, SIM_EVT_BEACON,
                     sim_event_beacon(static_cast<ULONG>(tsf), static_cast<ULONG>(tsf >> 32), miss ? 1 : 0));
}

void from_host(void *ctx, USHORT svc, UCHAR ep, const UCHAR *p, ULONG len)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    if (svc != SVC_BEACON) {
        if (b->next_hook)
            b->next_hook(b->next_ctx, svc, ep, p, len);
        return;
    }
    sim_beacon_record r;
    std::string why;
    if (!sim_beacon_decode(p, len, &r, &why)) {
        {
            std::lock_guard<std::mutex> g(b->lock);
            b->violations.push_back(why);
        }
        sim_htc_add_violation(b->target, "beacon: " + why);
        return;
    }
    std::lock_guard<std::mutex> g(b->lock);
    b->received.push_back(r);
    // One beacon buffer per vap: a newer beacon replaces one still queued.
    for (sim_beacon_record &q : b->queued)
        if (q.vap == r.vap) {
            q = std::move(r);
            return;
        }
    b->queued.push_back(std::move(r));
}

} // namespace

sim_target_beacon *sim_target_beacon_attach(sim_htc_target *t, sim_air *air)
{
    auto *b = new sim_target_beacon;
    b->target = t;
    b->air = air;
    KeInitializeTimer(&b->timer);
    KeInitializeDpc(&b->dpc, tbtt, b);
    sim_htc_get_data_hook(t, &b->next_hook, &b->next_ctx);
    sim_htc_set_data_hook(t, from_host, b);
    return b;
}

void sim_target_beacon_detach(sim_target_beacon *b)
{
    if (!b)
        return;
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->closing = true;
    }
    KeCancelTimer(&b->timer);
    KeRemoveQueueDpc(&b->dpc);
    // A TBTT already under way finishes before the memory goes.
    plat_dpc_drain();
    sim_htc_set_data_hook(b->target, b->next_hook, b->next_ctx);
    delete b;
}

void sim_target_beacon_start(sim_target_beacon *b, ULONG intervalUs)
{
    std::lock_guard<std::mutex> g(b->lock);
    if (intervalUs == 0)
        return;
    b->interval_us = intervalUs;
    b->start_us = plat_clock_now_us();
    b->running = true;
    arm_locked(b);
}

void sim_target_beacon_stop(sim_target_beacon *b)
{
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->running = false;
    }
    KeCancelTimer(&b->timer);
}

void sim_target_beacon_set_stuck(sim_target_beacon *b, bool stuck)
{
    std::lock_guard<std::mutex> g(b->lock);
    b->stuck = stuck;
}

std::vector<sim_beacon_record> sim_target_beacon_received(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->received;
}

std::vector<sim_beacon_record> sim_target_beacon_aired(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->aired;
}

ULONG sim_target_beacon_events(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->events;
}

ULONG sim_target_beacon_missed(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->missed;
}

std::vector<std::string> sim_target_beacon_violations(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->violations;
}
