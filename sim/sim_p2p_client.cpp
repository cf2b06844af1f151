// Scripted Wi-Fi Direct client: what it sends and how it reads what its
// group owner sends.
#include "sim/sim_p2p_client.h"
#include <cstring>
#include <iterator>
#include <mutex>
#include "platform/control.h"
#include "sim/sim_ie_parse.h"

struct sim_p2p_client {
    sim_air *air = nullptr;
    sim_p2p_client_config cfg;
    int index = -1;
    std::mutex lock;
    sim_p2p_client_stats stats{};
    std::vector<std::string> violations;
    sim_p2p_client_noa noa;
    std::vector<ULONGLONG> unicast_air_tsf;
    USHORT seq = 0;
};

namespace {

constexpr UCHAR PC_EID_SSID = 0, PC_EID_RATES = 1, PC_EID_XRATES = 50;
constexpr UCHAR PC_CATEGORY_VENDOR = 0x7F;
constexpr UCHAR PC_PRESENCE_REQ = 1, PC_PRESENCE_RESP = 2;
const UCHAR kWfaOui[3] = {0x50, 0x6F, 0x9A};

void pc_put16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}
uint32_t pc_rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void pc_violation(sim_p2p_client *c, const std::string &what)
{
    std::lock_guard<std::mutex> g(c->lock);
    c->violations.push_back(what);
    c->stats.violations++;
}

std::vector<UCHAR> pc_header(sim_p2p_client *c, UCHAR fc0)
{
    std::vector<UCHAR> f = {fc0, 0, 0, 0};
    std::copy(c->cfg.go, c->cfg.go + 6, std::back_inserter(f));
    std::copy(c->cfg.mac, c->cfg.mac + 6, std::back_inserter(f));
    std::copy(c->cfg.go, c->cfg.go + 6, std::back_inserter(f));
    pc_put16(f, static_cast<USHORT>((c->seq++ & 0xFFF) << 4));
    return f;
}

void pc_send(sim_p2p_client *c, std::vector<UCHAR> f)
{
    sim_air_frame fr;
    fr.bytes = std::move(f);
    fr.ratecode = 0x0b; // 6 Mb/s: no CCK in a Wi-Fi Direct group
    fr.sender = c->index;
    sim_air_transmit(c->air, std::move(fr));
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

// A Notice of Absence body: index, CTWindow with OppPS, 13-byte descriptors.
bool pc_noa(const sim_bytes &b, sim_p2p_client_noa *out)
{
    if (b.size() < 2 || (b.size() - 2) % 13 != 0)
        return false;
    out->present = true;
    out->index = b[0];
    out->ctwindow = b[1] & 0x7F;
    out->oppps = (b[1] & 0x80) != 0;
    out->descs.clear();
    for (size_t at = 2; at < b.size(); at += 13) {
        sim_p2p_noa_desc d;
        d.count = b[at];
        d.duration = pc_rd32(&b[at + 1]);
        d.interval = pc_rd32(&b[at + 5]);
        d.start = pc_rd32(&b[at + 9]);
        out->descs.push_back(d);
    }
    return true;
}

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
    std::lock_guard<std::mutex> g(c->lock);
    c->stats.beacons++;
    if (!ok || !present)
        return;
    if (pc_find(attrs, SIM_P2P_DEVICE_ID) && pc_find(attrs, SIM_P2P_CAPABILITY))
        c->stats.beacons_p2p++;
    if (noa.present)
        c->stats.beacons_noa++;
    c->noa = noa;
}

void pc_mgmt(sim_p2p_client *c, const std::vector<UCHAR> &b, UCHAR sub)
{
    if (sub == 11) { // authentication
        if (b.size() < 30) {
            pc_violation(c, "short authentication");
            return;
        }
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.auth_responses++;
        c->stats.authenticated = (b[26] | b[27] << 8) == 2 && (b[28] | b[29] << 8) == 0;
        return;
    }
    if (sub == 1 || sub == 3) { // (re)association response
        if (b.size() < 30) {
            pc_violation(c, "short association response");
            return;
        }
        bool present = false;
        std::vector<sim_p2p_attr> attrs;
        pc_attrs(c, &b[30], b.size() - 30, "association response", &present, &attrs);
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.assoc_responses++;
        c->stats.assoc_status = static_cast<USHORT>(b[26] | b[27] << 8);
        c->stats.aid = c->stats.assoc_status == 0 ? static_cast<USHORT>((b[28] | b[29] << 8) & 0x3FFF) : 0;
        c->stats.assoc_p2p = present;
        return;
    }
    if (sub == 13 && b.size() >= 31 && b[24] == PC_CATEGORY_VENDOR && std::memcmp(&b[25], kWfaOui, 3) == 0 &&
        b[28] == 9 && b[29] == PC_PRESENCE_RESP) {
        bool present = false;
        std::vector<sim_p2p_attr> attrs;
        if (!pc_attrs(c, &b[31], b.size() - 31, "presence response", &present, &attrs))
            return;
        const sim_p2p_attr *st = pc_find(attrs, SIM_P2P_STATUS);
        sim_p2p_client_noa noa;
        const sim_p2p_attr *n = pc_find(attrs, SIM_P2P_NOA);
        if (!st || st->body.size() != 1 || !n || !pc_noa(n->body, &noa)) {
            pc_violation(c, "presence response without Status or Notice of Absence");
            return;
        }
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.presence_responses++;
        c->stats.presence_token = b[30];
        c->stats.presence_status = st->body[0];
        c->stats.presence_noa = true;
    }
}

void pc_hear(void *ctx, sim_air *, const sim_air_frame &fr)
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
    if (std::memcmp(&b[4], c->cfg.mac, 6) != 0)
        return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->stats.unicast_heard++;
        c->unicast_air_tsf.push_back(fr.tsf);
    }
    if (type == 0)
        pc_mgmt(c, b, sub);
}

} // namespace

sim_p2p_client *sim_p2p_client_create(sim_air *air, const sim_p2p_client_config &cfg)
{
    auto *c = new sim_p2p_client();
    c->air = air;
    c->cfg = cfg;
    c->index = sim_air_add_peer(air, pc_hear, c);
    if (cfg.freq)
        sim_air_set_peer_freq(air, c->index, cfg.freq);
    return c;
}

void sim_p2p_client_destroy(sim_p2p_client *c)
{
    if (!c)
        return;
    sim_air_remove_peer(c->air, c->index);
    delete c;
}

sim_p2p_client_stats sim_p2p_client_get_stats(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->stats;
}

std::vector<std::string> sim_p2p_client_violations(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->violations;
}

sim_p2p_client_noa sim_p2p_client_beacon_noa(sim_p2p_client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->noa;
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
    std::vector<UCHAR> f = pc_header(c, 0xB0);
    pc_put16(f, 0); // open system
    pc_put16(f, 1);
    pc_put16(f, 0);
    pc_send(c, std::move(f));
}

void sim_p2p_client_assoc(sim_p2p_client *c)
{
    std::vector<UCHAR> f = pc_header(c, 0x00);
    pc_put16(f, 0x0421);
    pc_put16(f, 10);
    const std::vector<UCHAR> ssid = sim_ie_make(PC_EID_SSID, std::vector<UCHAR>(c->cfg.ssid.begin(), c->cfg.ssid.end()));
    const std::vector<UCHAR> rates = sim_ie_make(PC_EID_RATES, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    const std::vector<UCHAR> xrates = sim_ie_make(PC_EID_XRATES, {0x30, 0x48, 0x60, 0x6C});
    for (const auto *e : {&ssid, &rates, &xrates})
        f.insert(f.end(), e->begin(), e->end());
    if (c->cfg.p2p) {
        sim_bytes attrs;
        sim_p2p_put_attr(&attrs, SIM_P2P_CAPABILITY, {0x25, 0x00});
        sim_p2p_dev_info d;
        std::memcpy(d.addr.data(), c->cfg.mac, 6);
        d.config_methods = 0x0188;
        d.primary = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
        d.name = c->cfg.name;
        sim_p2p_put_attr(&attrs, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(d));
        const sim_bytes e = sim_p2p_elements(attrs, 251, false);
        f.insert(f.end(), e.begin(), e.end());
    }
    pc_send(c, std::move(f));
}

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
    std::vector<UCHAR> f = pc_header(c, 0xD0);
    f.push_back(PC_CATEGORY_VENDOR);
    f.insert(f.end(), kWfaOui, kWfaOui + 3);
    f.push_back(9);
    f.push_back(PC_PRESENCE_REQ);
    f.push_back(token);
    sim_p2p_noa_desc d;
    d.count = 1;
    d.duration = duration;
    d.interval = interval;
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, SIM_P2P_NOA, sim_p2p_noa_encode(0, 0, false, {d}));
    const sim_bytes e = sim_p2p_elements(attrs, 251, false);
    f.insert(f.end(), e.begin(), e.end());
    pc_send(c, std::move(f));
}
