// Scripted Wi-Fi Direct client: what it adds to its station (its P2P
// elements and requests), how it reads what its group owner sends, and how
// it keeps its frames from an owner that is away.
#include "sim/sim_p2p_client.h"
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include "platform/control.h"
#include "platform/ke.h"

struct sim_p2p_client {
    sim_air *air = nullptr;
    sim_p2p_client_config cfg;
    sim_sta *sta = nullptr;
    std::mutex lock;
    sim_p2p_client_stats stats{};
    std::vector<std::string> violations;
    sim_p2p_client_noa beacon_noa, probe_noa;
    std::vector<ULONGLONG> unicast_air_tsf;
    // What it follows: the owner's latest Notice of Absence, its TSF less
    // the medium's time (from its beacons) and its beacon interval.
    sim_p2p_client_noa noa;
    bool owner_clock = false;
    LONGLONG owner_minus_air = 0;
    ULONG bintval_us = 0;
    bool dozing = false;                // the PM bit of its last frame on the air
    std::deque<sim_air_frame> held;     // kept for the owner's return, in order
    bool sending = false;               // the sender has one of them on the way
    bool stop = false;
    KEVENT work;                        // something changed for the sender
    std::thread sender;
};

namespace {

constexpr UCHAR PC_CATEGORY_VENDOR = 0x7F;
constexpr UCHAR PC_NOA_FRAME = 0, PC_PRESENCE_REQ = 1, PC_PRESENCE_RESP = 2;
const UCHAR kWfaOui[3] = {0x50, 0x6F, 0x9A};
constexpr UCHAR PC_FC1_PM = 0x10;
// How late a frame may start on a busy medium after it was handed over:
// the owner must still be there when it ends.
constexpr ULONG PC_MEDIUM_GUARD_US = 4000;
// Windows looked at before a frame is given up for now (the owner is away
// all the time): it waits for the next announcement.
constexpr int PC_LOOK_AHEAD = 32;
constexpr ULONGLONG PC_NEVER = ~0ull;

void pc_violation(sim_p2p_client *c, const std::string &what)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->violations.push_back(what);
    c->stats.violations++;
}

// The P2P attributes of an element run; false (a violation) when malformed.
bool pc_attrs(sim_p2p_client *c, const UCHAR *ies, size_t len, const char *what, bool *present,
              std::vector<sim_p2p_attr> *attrs)
{
    sim_bytes payload;
    std::string why;
    if (!sim_p2p_gather(ies, len, SIM_P2P_OUI_TYPE, &payload, present, &why) ||
        (*present && !sim_p2p_attrs(payload, attrs, &why))) {
        pc_violation(c, std::string(what) + ": " + why);
        return false;
    }
    return true;
}

const sim_p2p_attr *pc_find(const std::vector<sim_p2p_attr> &a, uint8_t id)
{
    for (const sim_p2p_attr &x : a)
        if (x.id == id)
            return &x;
    return nullptr;
}

bool pc_noa(const sim_bytes &b, sim_p2p_client_noa *out)
{
    out->present = sim_p2p_noa_decode(b, out);
    return out->present;
}

// The Notice of Absence of attributes heard from the owner: a frame that
// carries none announces none. What changed is for the sender to look at.
void pc_follow_locked(sim_p2p_client *c, const sim_p2p_client_noa &noa)
{
    c->noa = noa;
    KeSetEvent(&c->work, 0, FALSE);
}

// ---- The owner's absences ------------------------------------------------------------------------------
// The absence of d that ends after the owner's time t: its start and end
// (on t's 64-bit clock); false when d has none left. On the 32-bit TSF, as
// the attribute gives it: signed distances let the TSF wrap.
bool pc_window(const sim_p2p_noa_desc &d, ULONGLONG t, ULONGLONG *start, ULONGLONG *end)
{
    if (d.duration == 0)
        return false;
    const LONG since = static_cast<LONG>(static_cast<ULONG>(t) - d.start);
    // One absence (or no interval to repeat it at).
    if (d.count == 1 || d.interval == 0) {
        *start = t - static_cast<LONGLONG>(since);
        *end = *start + d.duration;
        return *end > t;
    }
    ULONG k = 0;
    ULONGLONG s = t - static_cast<LONGLONG>(since);
    if (since > 0) {
        k = static_cast<ULONG>(since) / d.interval;
        s += static_cast<ULONGLONG>(k) * d.interval;
        if (s + d.duration <= t) {
            ++k;
            s += d.interval;
        }
    }
    if (d.count != 255 && k >= d.count)
        return false;
    *start = s;
    *end = s + d.duration;
    return true;
}

// The earliest owner time from t at which a frame of airtime us may start
// and end, with the guard, while the owner is there; PC_NEVER when none is
// in sight. Under the lock.
ULONGLONG pc_owner_free_from(const sim_p2p_client *c, ULONGLONG t, ULONG airtime)
{
    const sim_p2p_client_noa &n = c->noa;
    const bool ctwindow = c->dozing && n.oppps && c->bintval_us != 0;
    for (int i = 0; i < PC_LOOK_AHEAD; ++i) {
        const ULONGLONG end = t + PC_MEDIUM_GUARD_US + airtime;
        ULONGLONG later = t;
        for (const sim_p2p_noa_desc &d : n.descs) {
            ULONGLONG s, e;
            if (pc_window(d, t, &s, &e) && s < end && e > later)
                later = e;
        }
        // A dozing client of an owner in opportunistic power save: only in
        // the CTWindow after a TBTT (a TSF that is a multiple of the interval).
        if (ctwindow) {
            const ULONGLONG tbtt = t - t % c->bintval_us;
            if (end > tbtt + ULONGLONG(n.ctwindow) * 1024 && tbtt + c->bintval_us > later)
                later = tbtt + c->bintval_us;
        }
        if (later == t)
            return t;
        t = later;
    }
    return PC_NEVER;
}

// The medium's time at which the frame may go, from now; PC_NEVER while the
// owner is never there. Under the lock.
ULONGLONG pc_send_at(const sim_p2p_client *c, const sim_air_frame &f, ULONGLONG now)
{
    const sim_p2p_client_noa &n = c->noa;
    if (!n.present || (n.descs.empty() && !(n.oppps && c->dozing)))
        return now;
    // Absences it cannot place yet (no beacon heard): it waits for one.
    if (!c->owner_clock)
        return PC_NEVER;
    const ULONGLONG owner = now + static_cast<ULONGLONG>(c->owner_minus_air);
    const ULONGLONG free = pc_owner_free_from(c, owner, sim_air_airtime_us(f));
    return free == PC_NEVER ? PC_NEVER : free - static_cast<ULONGLONG>(c->owner_minus_air);
}

// The frame goes on the air now: the owner learns from it whether the
// client dozes (control frames leave that as it was). Under the lock.
void pc_going_locked(sim_p2p_client *c, const sim_air_frame &f)
{
    if (f.bytes.size() >= 2 && ((f.bytes[0] >> 2) & 3) != 1)
        c->dozing = (f.bytes[1] & PC_FC1_PM) != 0;
}

// The station's frames pass here: kept while the owner is away, or while
// frames before them are still kept.
bool pc_gate(void *ctx, sim_air_frame *f)
{
    auto *c = static_cast<sim_p2p_client *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    const ULONGLONG now = sim_air_tsf();
    if (c->held.empty() && !c->sending && pc_send_at(c, *f, now) == now) {
        pc_going_locked(c, *f);
        return false;
    }
    c->held.push_back(std::move(*f));
    c->stats.held++;
    KeSetEvent(&c->work, 0, FALSE);
    return true;
}

// Sends what was kept, each frame once the owner is there for it.
void pc_sender(sim_p2p_client *c)
{
    plat_thread_name("sim-p2p-client");
    std::unique_lock<std::mutex> lk(c->lock);
    for (;;) {
        if (c->stop)
            return;
        ULONGLONG at = PC_NEVER;
        const ULONGLONG now = sim_air_tsf();
        if (!c->held.empty())
            at = pc_send_at(c, c->held.front(), now);
        if (at != now) {
            lk.unlock();
            LARGE_INTEGER rel;
            rel.QuadPart = -static_cast<LONGLONG>(at - now) * 10;
            KeWaitForSingleObject(&c->work, Executive, KernelMode, FALSE, at == PC_NEVER ? nullptr : &rel);
            lk.lock();
            continue;
        }
        sim_air_frame f = std::move(c->held.front());
        c->held.pop_front();
        pc_going_locked(c, f);
        c->sending = true;
        lk.unlock();
        sim_air_transmit(c->air, std::move(f));
        lk.lock();
        // Counted once heard: a count that matches the kept ones means
        // every kept frame is on the air.
        c->stats.released++;
        c->sending = false;
    }
}

// ---- Hearing ---------------------------------------------------------------------------------------------
void pc_beacon(sim_p2p_client *c, const sim_air_frame &fr)
{
    const std::vector<UCHAR> &b = fr.bytes;
    if (b.size() < 36)
        return;
    bool present = false;
    std::vector<sim_p2p_attr> attrs;
    const bool ok = pc_attrs(c, &b[36], b.size() - 36, "beacon", &present, &attrs);
    sim_p2p_client_noa noa;
    const sim_p2p_attr *n = ok ? pc_find(attrs, SIM_P2P_NOA) : nullptr;
    if (n && !pc_noa(n->body, &noa))
        pc_violation(c, "beacon: Notice of Absence of " + std::to_string(n->body.size()) + " bytes");
    // The timestamp is the owner's TSF as its first bit goes on the air.
    ULONGLONG stamp = 0;
    for (int i = 7; i >= 0; --i)
        stamp = stamp << 8 | b[24 + static_cast<size_t>(i)];
    const ULONGLONG at = fr.tsf + sim_air_time_to_octet_us(fr.ratecode, fr.ht40, fr.sgi, 24);
    std::lock_guard<std::mutex> g(c->lock);
    c->stats.beacons++;
    c->owner_clock = true;
    c->owner_minus_air = static_cast<LONGLONG>(stamp - at);
    c->bintval_us = static_cast<ULONG>(b[32] | b[33] << 8) * 1024;
    KeSetEvent(&c->work, 0, FALSE);
    if (!ok)
        return;
    pc_follow_locked(c, noa);
    if (!present)
        return;
    if (pc_find(attrs, SIM_P2P_DEVICE_ID) && pc_find(attrs, SIM_P2P_CAPABILITY))
        c->stats.beacons_p2p++;
    if (noa.present)
        c->stats.beacons_noa++;
    c->beacon_noa = noa;
}

void pc_probe_response(sim_p2p_client *c, const std::vector<UCHAR> &b)
{
    if (b.size() < 36)
        return;
    bool present = false;
    std::vector<sim_p2p_attr> attrs;
    if (!pc_attrs(c, &b[36], b.size() - 36, "probe response", &present, &attrs))
        return;
    sim_p2p_client_noa noa;
    const sim_p2p_attr *n = pc_find(attrs, SIM_P2P_NOA);
    if (n && !pc_noa(n->body, &noa)) {
        pc_violation(c, "probe response: Notice of Absence of " + std::to_string(n->body.size()) + " bytes");
        return;
    }
    std::lock_guard<std::mutex> g(c->lock);
    c->stats.probe_responses++;
    c->probe_noa = noa;
    pc_follow_locked(c, noa);
}

// A P2P action frame (category, OUI, type 9, subtype, token, then its P2P
// element): the owner's NoA frame or its presence response.
void pc_p2p_action(sim_p2p_client *c, const std::vector<UCHAR> &b)
{
    if (b.size() < 31 || b[24] != PC_CATEGORY_VENDOR || std::memcmp(&b[25], kWfaOui, 3) != 0 || b[28] != 9 ||
        (b[29] != PC_PRESENCE_RESP && b[29] != PC_NOA_FRAME))
        return;
    const bool response = b[29] == PC_PRESENCE_RESP;
    bool present = false;
    std::vector<sim_p2p_attr> attrs;
    if (!pc_attrs(c, &b[31], b.size() - 31, response ? "presence response" : "NoA frame", &present, &attrs))
        return;
    const sim_p2p_attr *st = pc_find(attrs, SIM_P2P_STATUS);
    sim_p2p_client_noa noa;
    const sim_p2p_attr *n = pc_find(attrs, SIM_P2P_NOA);
    if (!n || !pc_noa(n->body, &noa) || (response && (!st || st->body.size() != 1))) {
        pc_violation(c, response ? "presence response without Status or Notice of Absence"
                                 : "NoA frame without a Notice of Absence");
        return;
    }
    std::lock_guard<std::mutex> g(c->lock);
    pc_follow_locked(c, noa);
    if (!response) {
        c->stats.noa_frames++;
        return;
    }
    c->stats.presence_responses++;
    c->stats.presence_token = b[30];
    c->stats.presence_status = st->body[0];
    c->stats.presence_noa = true;
}

void pc_mgmt(sim_p2p_client *c, const std::vector<UCHAR> &b, UCHAR sub)
{
    if ((sub == 1 || sub == 3) && b.size() >= 30) { // (re)association response
        bool present = false;
        std::vector<sim_p2p_attr> attrs;
        pc_attrs(c, &b[30], b.size() - 30, "association response", &present, &attrs);
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.assoc_p2p = present;
        return;
    }
    if (sub == 5)
        pc_probe_response(c, b);
    if (sub == 13)
        pc_p2p_action(c, b);
}

// Everything its station hears: what its group owner sends.
void pc_hear(void *ctx, const sim_air_frame &fr)
{
    auto *c = static_cast<sim_p2p_client *>(ctx);
    const std::vector<UCHAR> &b = fr.bytes;
    if (b.size() < 24 || ((b[0] >> 2) & 3) == 1)
        return;
    if (std::memcmp(&b[10], c->cfg.go, 6) != 0)
        return; // not from its group owner
    const UCHAR type = (b[0] >> 2) & 3, sub = b[0] >> 4;
    if (type == 0 && sub == 8) {
        pc_beacon(c, fr);
        return;
    }
    const bool group = (b[4] & 1) != 0;
    if (!group && std::memcmp(&b[4], c->cfg.mac, 6) != 0)
        return;
    if (!group) {
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.unicast_heard++;
        c->unicast_air_tsf.push_back(fr.tsf);
    }
    if (type == 0)
        pc_mgmt(c, b, sub);
}

// Its P2P element for association requests: Capability and Device Info.
std::vector<UCHAR> pc_assoc_element(const sim_p2p_client_config &cfg)
{
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, SIM_P2P_CAPABILITY, {0x25, 0x00});
    sim_p2p_dev_info d;
    static const UCHAR none[6] = {};
    std::memcpy(d.addr.data(), std::memcmp(cfg.device, none, 6) ? cfg.device : cfg.mac, 6);
    d.config_methods = 0x0188;
    d.primary = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
    d.name = cfg.name;
    sim_p2p_put_attr(&attrs, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(d));
    return sim_p2p_elements(attrs, 251, false);
}

} // namespace

sim_p2p_client *sim_p2p_client_create(sim_air *air, const sim_p2p_client_config &cfg)
{
    auto *c = new sim_p2p_client();
    c->air = air;
    c->cfg = cfg;
    KeInitializeEvent(&c->work, SynchronizationEvent, FALSE);
    sim_sta_config s;
    std::memcpy(s.mac, cfg.mac, 6);
    std::memcpy(s.bssid, cfg.go, 6);
    s.ssid = cfg.ssid;
    s.freq = cfg.freq;
    s.ht = false;
    s.ofdm_only = true; // no CCK in a Wi-Fi Direct group
    if (!cfg.passphrase.empty()) {
        s.cipher = SIM_STA_CCMP;
        s.passphrase = cfg.passphrase;
    }
    if (cfg.p2p)
        s.assoc_ies = pc_assoc_element(cfg);
    // A P2P client asks for its group owner with its capability.
    sim_bytes probe;
    sim_p2p_put_attr(&probe, SIM_P2P_CAPABILITY, {0x25, 0x00});
    s.probe_ies = sim_p2p_elements(probe, 251, false);
    s.observe = pc_hear;
    s.gate = pc_gate;
    s.hooks_ctx = c;
    c->sender = std::thread(pc_sender, c);
    c->sta = sim_sta_create(air, s);
    return c;
}

void sim_p2p_client_destroy(sim_p2p_client *c)
{
    if (!c)
        return;
    // The sender ends (what it still kept goes with it), then the station
    // hears and hands over nothing more.
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->stop = true;
    }
    KeSetEvent(&c->work, 0, FALSE);
    plat_thread_join(c->sender);
    sim_sta_destroy(c->sta);
    delete c;
}

sim_p2p_client_stats sim_p2p_client_get_stats(sim_p2p_client *c)
{
    const sim_sta_stats st = sim_sta_get_stats(c->sta);
    std::lock_guard<std::mutex> g(c->lock);
    sim_p2p_client_stats out = c->stats;
    out.authenticated = st.authenticated;
    out.auth_responses = st.auth_frames;
    out.assoc_responses = st.assoc_responses + st.reassoc_responses;
    out.assoc_status = st.assoc_status;
    out.aid = st.aid;
    return out;
}

std::vector<std::string> sim_p2p_client_violations(sim_p2p_client *c)
{
    std::vector<std::string> out = sim_sta_violations(c->sta);
    std::lock_guard<std::mutex> g(c->lock);
    out.insert(out.begin(), c->violations.begin(), c->violations.end());
    return out;
}

sim_sta *sim_p2p_client_station(sim_p2p_client *c) { return c->sta; }

sim_p2p_client_noa sim_p2p_client_beacon_noa(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->beacon_noa;
}

sim_p2p_client_noa sim_p2p_client_probe_noa(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->probe_noa;
}

std::vector<ULONGLONG> sim_p2p_client_unicast_air_tsf(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->unicast_air_tsf;
}

void sim_p2p_client_auth(sim_p2p_client *c)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.auth_requests++;
    }
    sim_sta_auth(c->sta);
}

void sim_p2p_client_assoc(sim_p2p_client *c) { sim_sta_assoc(c->sta, false); }

namespace {
// One request sent until it is answered: a frame that goes unanswered for
// timeout_ms is sent again, as stations do (the group owner may be away on
// another channel when it comes), at most tries times in all.
bool pc_until_answered(sim_p2p_client *c, void (*send)(sim_p2p_client *), ULONG sim_p2p_client_stats::*answers,
                       int tries, ULONG timeout_ms, const char *what)
{
    for (int i = 0; i < tries; ++i) {
        const ULONG before = sim_p2p_client_get_stats(c).*answers;
        send(c);
        if (plat_wait_until([&] { return sim_p2p_client_get_stats(c).*answers != before; }, timeout_ms, what))
            return true;
    }
    return false;
}
} // namespace

bool sim_p2p_client_join(sim_p2p_client *c, int tries, ULONG timeout_ms)
{
    if (!pc_until_answered(c, sim_p2p_client_auth, &sim_p2p_client_stats::auth_responses, tries, timeout_ms,
                           "the group owner's authentication answer") ||
        !sim_p2p_client_get_stats(c).authenticated)
        return false;
    return pc_until_answered(c, sim_p2p_client_assoc, &sim_p2p_client_stats::assoc_responses, tries, timeout_ms,
                             "the group owner's association response") &&
           sim_p2p_client_get_stats(c).assoc_status == 0;
}

void sim_p2p_client_presence_req(sim_p2p_client *c, uint8_t token, uint32_t duration, uint32_t interval)
{
    std::vector<UCHAR> f = {PC_CATEGORY_VENDOR, kWfaOui[0], kWfaOui[1], kWfaOui[2], 9, PC_PRESENCE_REQ, token};
    sim_p2p_noa_desc d;
    d.count = 1;
    d.duration = duration;
    d.interval = interval;
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, SIM_P2P_NOA, sim_p2p_noa_encode(0, 0, false, {d}));
    const sim_bytes e = sim_p2p_elements(attrs, 251, false);
    f.insert(f.end(), e.begin(), e.end());
    sim_sta_send_action(c->sta, f);
}
