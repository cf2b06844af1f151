#include "sim/sim_target_beacon.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_target_events.h"
#include "sim/sim_target_tsf.h"

namespace {

constexpr USHORT SVC_BEACON = 0x101;
constexpr USHORT SVC_CAB = 0x102;
constexpr ULONG HDR_LEN = 4;
constexpr ULONG DATA_HDR = 16;            // the data header in front of a CAB frame
constexpr USHORT CAP_ESS = 0x0001;
constexpr ULONG MAC_HDR = 24, FIXED = 12; // header; timestamp, interval, capability
constexpr UCHAR RATE_BEACON = 0x1b;       // 1 Mbit/s: a beacon that names no rate

// The chip's beacon timer registers (TSF microseconds).
constexpr ULONG REG_NEXT_TBTT = 0x8200, REG_PERIOD = 0x8220, REG_TIMER_EN = 0x8240;
constexpr ULONG REG_BMISS = 0x8018, REG_TSF_CTL = 0x8020, REG_TSF_LO = 0x804c, REG_TSF_HI = 0x8050;
constexpr ULONG REG_BSSID_LO = 0x8008, REG_BSSID_HI = 0x800c, REG_TXE = 0x840;
constexpr ULONG EN_TBTT = 0x1, EN_BEACON = 0x6; // the TBTT timer; beacon alert and beacon DMA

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
    // The chip whose timers rule, and what the firmware saw of them.
    sim_chip *chip = nullptr;
    ULONG beacon_q = 9;
    sim_htc_reg_hook next_reg = nullptr;
    void *next_reg_ctx = nullptr;
    int peer = -1;
    bool asked = false;          // an event went out: the host owes a beacon
    ULONG late = 0, queue_sent = 0;
    ULONG sta_tbtts = 0, sta_run = 0, bmiss_raised = 0;
    bool heard = false, bmiss_sent = false;
    // Group frames waiting for a DTIM beacon of their transmitter.
    struct cab_frame {
        UCHAR ep;
        ULONG arrival;
        std::vector<UCHAR> bytes; // data header first
    };
    std::vector<cab_frame> cab;
    ULONG arrivals = 0; // beacons and CAB frames from the host, in order
    ULONG cab_sent = 0, cab_dropped = 0;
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
            if (r.dtim_period == 0 || r.dtim_count >= r.dtim_period) {
                std::snprintf(text, sizeof text, "TIM with DTIM count %u of period %u", r.dtim_count, r.dtim_period);
                *why = text;
                return false;
            }
        }
    }
    // Dozing stations of an access point learn of their frames from it.
    if ((r.capability & CAP_ESS) && !r.has_tim) {
        *why = "an access point's beacon without a TIM";
        return false;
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

// The beacon timer stopped: what waited for a DTIM beacon never goes out.
void drop_cab_locked(sim_target_beacon *b)
{
    b->cab_dropped += static_cast<ULONG>(b->cab.size());
    b->cab.clear();
}

// CAB frames wait only while there are beacons for them to follow.
bool beaconing_locked(sim_target_beacon *b)
{
    return b->running && !b->closing && (!b->chip || (sim_chip_reg(b->chip, REG_TIMER_EN) & EN_BEACON));
}

void arm_locked(sim_target_beacon *b)
{
    LARGE_INTEGER rel;
    rel.QuadPart = -static_cast<LONGLONG>(b->interval_us) * 10;
    KeSetTimer(&b->timer, rel, &b->dpc);
}

ULONGLONG chip_tsf(sim_chip *c)
{
    return static_cast<ULONGLONG>(sim_chip_reg(c, REG_TSF_HI)) << 32 | sim_chip_reg(c, REG_TSF_LO);
}

// The chip's timers as the host left them: the next TBTT on their grid
// after the TSF, or nothing while they are off.
void follow_chip_locked(sim_target_beacon *b)
{
    const ULONG period = sim_chip_reg(b->chip, REG_PERIOD) & 0x7ffffff;
    const ULONG en = sim_chip_reg(b->chip, REG_TIMER_EN);
    if (period == 0 || !(en & (EN_TBTT | EN_BEACON))) {
        b->running = false;
        drop_cab_locked(b);
        KeCancelTimer(&b->timer);
        return;
    }
    if (!(en & EN_BEACON))
        drop_cab_locked(b);
    const ULONGLONG tsf = chip_tsf(b->chip);
    ULONGLONG t = (tsf & ~0xffffffffull) | sim_chip_reg(b->chip, REG_NEXT_TBTT);
    if (t <= tsf)
        t += ((tsf - t) / period + 1) * period;
    b->running = true;
    LARGE_INTEGER rel;
    rel.QuadPart = -static_cast<LONGLONG>(t - tsf) * 10;
    KeSetTimer(&b->timer, rel, &b->dpc);
}

bool bssid_of_chip(sim_chip *c, const UCHAR *addr)
{
    const ULONG lo = sim_chip_reg(c, REG_BSSID_LO), hi = sim_chip_reg(c, REG_BSSID_HI);
    const UCHAR want[6] = {static_cast<UCHAR>(lo), static_cast<UCHAR>(lo >> 8), static_cast<UCHAR>(lo >> 16),
                           static_cast<UCHAR>(lo >> 24), static_cast<UCHAR>(hi), static_cast<UCHAR>(hi >> 8)};
    return std::memcmp(want, addr, 6) == 0;
}

// A beacon of a peer: the station's access point is alive.
void hear(void *ctx, sim_air *, const sim_air_frame &f)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    if (f.sender < 0 || f.bytes.size() < MAC_HDR || f.bytes[0] != 0x80 || f.bytes[1] != 0)
        return;
    std::lock_guard<std::mutex> g(b->lock);
    if (b->chip && bssid_of_chip(b->chip, f.bytes.data() + 16))
        b->heard = true;
}

void reg_seen(void *ctx, ULONG address, ULONG *value, bool write)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    if (b->next_reg)
        b->next_reg(b->next_reg_ctx, address, value, write);
    if (!write)
        return;
    switch (address) {
    case REG_NEXT_TBTT:
    case REG_PERIOD:
    case REG_TIMER_EN:
    case REG_TSF_CTL:
    case REG_TSF_LO:
    case REG_TSF_HI: {
        std::lock_guard<std::mutex> g(b->lock);
        if (!b->closing && b->chip)
            follow_chip_locked(b);
        break;
    }
    default: break;
    }
}

// A station TBTT: no beacon of the BSSID since the last one is one more
// miss; the threshold raises beacon miss once.
void sta_tbtt(sim_target_beacon *b)
{
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(b->lock);
        if (b->closing || !b->running)
            return;
        b->sta_tbtts++;
        if (b->heard) {
            b->sta_run = 0;
            b->bmiss_sent = false;
        } else {
            b->sta_run++;
        }
        b->heard = false;
        const ULONG threshold = (sim_chip_reg(b->chip, REG_BMISS) >> 8) & 0xff;
        if (threshold && b->sta_run >= threshold && !b->bmiss_sent) {
            b->bmiss_sent = true;
            b->bmiss_raised++;
            raise = true;
        }
        follow_chip_locked(b);
    }
    if (raise)
        sim_target_raise(b->target, SIM_EVT_BMISS, {});
}

// A beacon goes at the lowest basic rate its rates elements name.
UCHAR beacon_rate(const std::vector<UCHAR> &b)
{
    std::vector<UCHAR> rates;
    for (size_t at = MAC_HDR + FIXED; at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size(); at += 2 + b[at + 1])
        if (b[at] == 1 || b[at] == 50)
            rates.insert(rates.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         b.begin() + static_cast<std::ptrdiff_t>(at + 2 + b[at + 1]));
    const UCHAR code = sim_air_lowest_basic_rate(rates);
    return code ? code : RATE_BEACON;
}

// One TBTT: the host hears of the next interval, and the queued beacons
// go on the air unless the beacon is stuck.
void tbtt(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    if (b->chip && !(sim_chip_reg(b->chip, REG_TIMER_EN) & EN_BEACON)) {
        sta_tbtt(b);
        return;
    }
    std::vector<sim_beacon_record> out;
    std::vector<sim_target_beacon::cab_frame> after;
    ULONGLONG tsf;
    bool miss, from_queue = false;
    sim_htc_data_hook next = nullptr;
    void *next_ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(b->lock);
        if (b->closing || !b->running)
            return;
        tsf = b->chip ? chip_tsf(b->chip) : plat_clock_now_us() - b->start_us;
        miss = b->stuck;
        if (!miss)
            out.swap(b->queued);
        // The descriptor road: what the chip's beacon queue holds goes out.
        if (!miss && b->chip && (sim_chip_reg(b->chip, REG_TXE) & (1u << b->beacon_q))) {
            from_queue = true;
            b->queue_sent++;
        }
        if (!miss && out.empty() && !from_queue && b->asked)
            b->late++;
        for (const sim_beacon_record &r : out) {
            b->aired.push_back(r);
            // A DTIM beacon takes its BSS's group frames that came before it.
            if (r.has_tim && r.dtim_count != 0)
                continue;
            for (size_t i = 0; i < b->cab.size();) {
                const sim_target_beacon::cab_frame &c = b->cab[i];
                if (c.arrival < r.arrival && std::memcmp(c.bytes.data() + DATA_HDR + 10, r.frame.data() + 10, 6) == 0) {
                    after.push_back(std::move(b->cab[i]));
                    b->cab.erase(b->cab.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
        b->cab_sent += static_cast<ULONG>(after.size());
        next = b->next_hook;
        next_ctx = b->next_ctx;
        b->events++;
        b->asked = true;
        if (miss)
            b->missed++;
        if (b->chip)
            follow_chip_locked(b);
        else
            arm_locked(b);
    }
    if (from_queue)
        sim_chip_set_tx_pending(b->chip, b->beacon_q, 0);
    // The host hears of the next interval at the TBTT itself, while the
    // beacons take their time on the air; a generic timer due at this TBTT
    // is heard of first, as the TBTT came before the beacon went out.
    sim_target_tsf_raise_due(sim_htc_tsf(b->target));
    sim_target_raise(b->target, SIM_EVT_BEACON,
                     sim_event_beacon(static_cast<ULONG>(tsf), static_cast<ULONG>(tsf >> 32), miss ? 1 : 0));
    for (const sim_beacon_record &r : out) {
        if (!b->air)
            continue;
        sim_air_frame f;
        f.bytes = r.frame;
        // The target stamps its own time, plus the slot offset the host wrote.
        const ULONGLONG stamp = tsf + r.timestamp;
        for (int i = 0; i < 8; ++i)
            f.bytes[MAC_HDR + i] = static_cast<UCHAR>(stamp >> (8 * i));
        f.ratecode = beacon_rate(f.bytes);
        f.sender = -1;
        sim_air_transmit(b->air, std::move(f));
    }
    // Right behind the beacons, through the firmware's frame path.
    for (const sim_target_beacon::cab_frame &c : after)
        if (next)
            next(next_ctx, SVC_CAB, c.ep, c.bytes.data(), static_cast<ULONG>(c.bytes.size()));
}

void from_host(void *ctx, USHORT svc, UCHAR ep, const UCHAR *p, ULONG len)
{
    auto *b = static_cast<sim_target_beacon *>(ctx);
    // A group frame long enough to name its transmitter waits for its DTIM
    // beacon; anything shorter is the frame path's to refuse.
    if (svc == SVC_CAB && len >= DATA_HDR + 16) {
        std::lock_guard<std::mutex> g(b->lock);
        if (beaconing_locked(b)) {
            b->cab.push_back({ep, b->arrivals++, std::vector<UCHAR>(p, p + len)});
            return;
        }
    }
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
    r.arrival = b->arrivals++;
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
    if (air)
        b->peer = sim_air_add_peer(air, hear, b);
    return b;
}

void sim_target_beacon_set_chip(sim_target_beacon *b, sim_chip *chip, ULONG beaconQueue)
{
    sim_htc_get_reg_hook(b->target, &b->next_reg, &b->next_reg_ctx);
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->chip = chip;
        b->beacon_q = beaconQueue < 10 ? beaconQueue : 9;
        follow_chip_locked(b);
    }
    sim_htc_set_reg_hook(b->target, reg_seen, b);
}

void sim_target_beacon_detach(sim_target_beacon *b)
{
    if (!b)
        return;
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->closing = true;
    }
    if (b->chip)
        sim_htc_set_reg_hook(b->target, b->next_reg, b->next_reg_ctx);
    if (b->peer >= 0)
        sim_air_remove_peer(b->air, b->peer);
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
    if (intervalUs == 0 || b->chip)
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
        drop_cab_locked(b);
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

ULONG sim_target_beacon_cab_held(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return static_cast<ULONG>(b->cab.size());
}

ULONG sim_target_beacon_cab_sent(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->cab_sent;
}

ULONG sim_target_beacon_cab_dropped(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->cab_dropped;
}

ULONG sim_target_beacon_late(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->late;
}

ULONG sim_target_beacon_queue_sent(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->queue_sent;
}

ULONG sim_target_beacon_sta_tbtts(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->sta_tbtts;
}

ULONG sim_target_beacon_sta_missed(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->sta_run;
}

ULONG sim_target_beacon_bmiss_raised(sim_target_beacon *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->bmiss_raised;
}
