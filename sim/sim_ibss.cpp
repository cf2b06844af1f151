// Scripted ad hoc and AMP peers: their beacons, answers and decoding of
// what the adapter sends them.
#include "sim/sim_ibss.h"
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_ap.h"
#include "sim/sim_ie_parse.h"

// Plays one scripted wireless peer on the simulated air, either ad hoc or AMP. Frames from the air
// enter through ibss_hear, which checks the header. Under the lock, ibss_hear_locked then updates
// the counters and logs and may build an answer. Beacons come from a timer whose DPC re-arms
// itself, or from a direct call. The lock guards the sequence counter, logs, statistics and the
// changeable configuration; frames are built under it and transmitted after it is released.
// Creation registers the peer with the air, and destruction stops the beacons and unregisters it
// before freeing it.
struct sim_ibss {
    sim_air *air = nullptr;
    int index = -1;
    sim_ibss_config cfg;
    std::mutex lock;
    bool silent = false;
    // Advances once per header built. The header takes the low 12 bits, and since 65536 is a
    // multiple of 4096, the wrap of this counter leaves no jump on the air.
    USHORT seq = 0;
    sim_ibss_stats stats{};
    std::vector<std::string> heard;
    std::vector<std::string> violations;
    KTIMER timer{};
    KDPC dpc{};
    bool beaconing = false;
    // Set at the first start and not cleared again, so a later stop still flushes the timer and
    // DPC even when beaconing is already off.
    bool timer_used = false;
};

namespace {

constexpr UCHAR IBSS_FC_ASSOC_REQ = 0x00;
constexpr UCHAR IBSS_FC_ASSOC_RESP = 0x10;
constexpr UCHAR IBSS_FC_PROBE_REQ = 0x40;
constexpr UCHAR IBSS_FC_PROBE_RESP = 0x50;
constexpr UCHAR IBSS_FC_BEACON = 0x80;
constexpr UCHAR IBSS_FC_DISASSOC = 0xA0;
constexpr UCHAR IBSS_FC_AUTH = 0xB0;
constexpr UCHAR IBSS_FC_DEAUTH = 0xC0;
constexpr UCHAR IBSS_FC_ACTION = 0xD0;
constexpr USHORT IBSS_CAP_ESS = 0x0001;
constexpr USHORT IBSS_CAP_IBSS = 0x0002;
constexpr USHORT IBSS_CAP_PRIVACY = 0x0010;
constexpr size_t IBSS_HDR = 24;

// Little-endian, as 802.11 fields are: 0x0102 is appended as 02 01.
void ibss_put16(std::vector<UCHAR> &f, USHORT v)
{
    f.push_back(static_cast<UCHAR>(v));
    f.push_back(static_cast<UCHAR>(v >> 8));
}
// Does no bounds check; the caller must have made sure that off + 1 lies inside the frame.
USHORT ibss_get16(const std::vector<UCHAR> &f, size_t off)
{
    return static_cast<USHORT>(f[off] | f[off + 1] << 8);
}
bool ibss_is_group(const UCHAR *a) { return (a[0] & 1) != 0; }
std::string ibss_mac(const UCHAR *a)
{
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// A management header from the peer (caller holds the lock).
std::vector<UCHAR> ibss_header(sim_ibss *p, UCHAR fc0, const UCHAR *da)
{
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<UCHAR> f = {fc0, 0, 0, 0};
    // Appended element by element: a range insert after a short
    // braced start drew a false out-of-bounds warning at -O3.
    std::copy(da ? da : bcast, (da ? da : bcast) + 6, std::back_inserter(f));
    std::copy(p->cfg.mac, p->cfg.mac + 6, std::back_inserter(f));
    f.insert(f.end(), p->cfg.bssid, p->cfg.bssid + 6);
    // The sequence number sits in the upper 12 bits and the fragment number, zero here, in the low
    // four: number 5 becomes 0x0050, and 4096 starts again at 0.
    ibss_put16(f, static_cast<USHORT>((p->seq++ & 0xFFF) << 4));
    return f;
}

USHORT ibss_capability(const sim_ibss *p)
{
    USHORT cap = p->cfg.kind == SIM_IBSS_ADHOC ? IBSS_CAP_IBSS : IBSS_CAP_ESS;
    if (p->cfg.privacy)
        cap |= IBSS_CAP_PRIVACY;
    return cap;
}

// An 802.11 supported rates element holds at most eight rates, so the rest go into the extended
// rates element: 12 rates become eight in element 1 and four in element 50. With eight or fewer,
// element 50 is left out.
void ibss_put_rates(std::vector<UCHAR> &f, const std::vector<UCHAR> &rates)
{
    const size_t n = rates.size() < 8 ? rates.size() : 8;
    std::vector<UCHAR> first(rates.begin(), rates.begin() + static_cast<long>(n));
    const std::vector<UCHAR> ie = sim_ie_make(1, first);
    f.insert(f.end(), ie.begin(), ie.end());
    if (rates.size() > 8) {
        const std::vector<UCHAR> x = sim_ie_make(50, std::vector<UCHAR>(rates.begin() + 8, rates.end()));
        f.insert(f.end(), x.begin(), x.end());
    }
}

// Beacon or probe response (caller holds the lock).
std::vector<UCHAR> ibss_beacon_locked(sim_ibss *p, UCHAR fc0, const UCHAR *da)
{
    std::vector<UCHAR> f = ibss_header(p, fc0, da);
    // The timestamp runs ahead of the air's clock by the configured amount, which lets the peer
    // look like the older cell. It is written lowest byte first.
    const ULONGLONG tsf = sim_air_tsf() + p->cfg.tsf_ahead_us;
    for (int i = 0; i < 8; ++i)
        f.push_back(static_cast<UCHAR>(tsf >> (8 * i)));
    ibss_put16(f, p->cfg.beacon_interval);
    ibss_put16(f, ibss_capability(p));
    const std::vector<UCHAR> ssid = sim_ie_make(0, std::vector<UCHAR>(p->cfg.ssid.begin(), p->cfg.ssid.end()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    ibss_put_rates(f, p->cfg.rates);
    const std::vector<UCHAR> ds = sim_ie_make(3, {p->cfg.channel});
    f.insert(f.end(), ds.begin(), ds.end());
    if (p->cfg.kind == SIM_IBSS_ADHOC) {
        const std::vector<UCHAR> ibssParams = sim_ie_make(6, {0, 0}); // ATIM window 0
        f.insert(f.end(), ibssParams.begin(), ibssParams.end());
    }
    if (p->cfg.ht20) {
        sim_htcap c;
        c.cap = 0x000C; // static SM power save off, 20 MHz only
        c.ampdu = 0x17;
        c.mcs[0] = 0xFF;
        std::vector<uint8_t> e = sim_ie_htcap(c);
        f.insert(f.end(), e.begin(), e.end());
        sim_htop o;
        // Takes the same channel as the DS element above, so both name one channel.
        o.primary = p->cfg.channel;
        e = sim_ie_htop(o);
        f.insert(f.end(), e.begin(), e.end());
    }
    return f;
}

// Call without the lock: std::mutex is not recursive, and ibss_hear takes the same one. The sender
// index marks the frame as a peer's, which makes ibss_hear of a scripted peer ignore it.
void ibss_send(sim_ibss *p, std::vector<UCHAR> bytes)
{
    sim_air_frame fr;
    fr.bytes = std::move(bytes);
    fr.ratecode = 0x1b;
    fr.rssi = p->cfg.rssi;
    fr.sender = p->index;
    sim_air_transmit(p->air, std::move(fr));
}

// The caller holds the lock. The list and the counter grow together.
void ibss_violation(sim_ibss *p, const char *kind, const std::string &why)
{
    p->violations.push_back(std::string(kind) + ": " + why);
    ++p->stats.violations;
}

// The elements of a body from off on: split, and each known one parsed.
bool ibss_elements(sim_ibss *p, const char *kind, const std::vector<UCHAR> &f, size_t off,
                   std::vector<sim_ie> *ies)
{
    std::string why;
    if (!sim_ie_split(f.data() + off, f.size() - off, ies, &why)) {
        ibss_violation(p, kind, why);
        return false;
    }
    for (const sim_ie &ie : *ies) {
        const std::string d = sim_ie_describe(ie);
        if (d.rfind("refused", 0) == 0) {
            ibss_violation(p, kind, d);
            return false;
        }
    }
    return true;
}
// Returns the first match; the pointer refers into ies and lasts as long as that vector is left
// unchanged.
const sim_ie *ibss_find(const std::vector<sim_ie> &ies, UCHAR id)
{
    for (const sim_ie &ie : ies)
        if (ie.id == id)
            return &ie;
    return nullptr;
}

// Decodes a management frame of the adapter; the answer to put on the air
// (empty: none). Caller holds the lock.
std::vector<UCHAR> ibss_hear_locked(sim_ibss *p, const std::vector<UCHAR> &f)
{
    // Drops the two protocol version bits, leaving type and subtype to compare with the constants.
    const UCHAR fc0 = f[0] & 0xFC;
    const UCHAR *a1 = f.data() + 4, *a2 = f.data() + 10, *a3 = f.data() + 16;
    const bool toMe = std::memcmp(a1, p->cfg.mac, 6) == 0;
    // Group-addressed frames pass here; the cases that need a frame addressed to this peer test
    // toMe again.
    if (!toMe && !ibss_is_group(a1))
        return {};
    if (ibss_is_group(a2)) {
        ibss_violation(p, "header", "group transmitter address");
        return {};
    }
    std::vector<sim_ie> ies;
    std::vector<UCHAR> answer;
    switch (fc0) {
    case IBSS_FC_PROBE_REQ: {
        ++p->stats.probes_heard;
        if (!ibss_elements(p, "probe req", f, IBSS_HDR, &ies))
            return {};
        const sim_ie *ssid = ibss_find(ies, 0);
        const sim_ie *rates = ibss_find(ies, 1);
        // The test for a missing SSID comes first, so ies is known not to be empty when its first
        // element is read.
        if (!ssid || ies[0].id != 0 || ssid->body.size() > 32) {
            ibss_violation(p, "probe req", "no SSID element first");
            return {};
        }
        if (!rates) {
            ibss_violation(p, "probe req", "no rates");
            return {};
        }
        const std::string name(ssid->body.begin(), ssid->body.end());
        p->heard.push_back("probe req ssid=" + name + " to " + ibss_mac(a1));
        // The request is already logged, answered or not. A probe naming another BSSID gets no
        // answer, while a group address there matches any.
        if (!ibss_is_group(a3) && std::memcmp(a3, p->cfg.bssid, 6) != 0)
            return {};
        // An empty SSID is the wildcard and matches every name.
        if (!name.empty() && name != p->cfg.ssid)
            return {};
        answer = ibss_beacon_locked(p, IBSS_FC_PROBE_RESP, a2);
        ++p->stats.probe_responses;
        return answer;
    }
    case IBSS_FC_AUTH: {
        if (!toMe)
            return {};
        if (f.size() < IBSS_HDR + 6) {
            ibss_violation(p, "auth", "body shorter than 6");
            return {};
        }
        const USHORT alg = ibss_get16(f, 24), seq = ibss_get16(f, 26), status = ibss_get16(f, 28);
        ++p->stats.auth_heard;
        p->stats.auth_seq_heard = seq;
        p->stats.auth_status_heard = status;
        p->heard.push_back("auth seq " + std::to_string(seq) + " alg " + std::to_string(alg) + " status " +
                           std::to_string(status));
        // Authentication exchanges have at most four messages, so numbers 1 to 4 are well formed
        // even where no answer follows.
        if (seq == 0 || seq > 4) {
            ibss_violation(p, "auth", "sequence " + std::to_string(seq));
            return {};
        }
        // Answers just the opening message of open system authentication. Sequence 2, the reply to
        // sim_ibss_send_auth, is recorded and ends the exchange.
        if (alg != 0 || seq != 1)
            return {};
        answer = ibss_header(p, IBSS_FC_AUTH, a2);
        // Algorithm 0 (open system), sequence 2, status 0 (success).
        ibss_put16(answer, 0);
        ibss_put16(answer, 2);
        ibss_put16(answer, 0);
        ++p->stats.auth_sent;
        return answer;
    }
    case IBSS_FC_DEAUTH:
    case IBSS_FC_DISASSOC: {
        const char *kind = fc0 == IBSS_FC_DEAUTH ? "deauth" : "disassoc";
        if (f.size() < IBSS_HDR + 2) {
            ibss_violation(p, kind, "body shorter than 2");
            return {};
        }
        p->stats.reason_heard = ibss_get16(f, 24);
        ++(fc0 == IBSS_FC_DEAUTH ? p->stats.deauth_heard : p->stats.disassoc_heard);
        p->heard.push_back(std::string(kind) + " reason " + std::to_string(p->stats.reason_heard));
        return {};
    }
    case IBSS_FC_BEACON:
    case IBSS_FC_PROBE_RESP: {
        const char *kind = fc0 == IBSS_FC_BEACON ? "beacon" : "probe resp";
        // The fixed part is an 8-byte timestamp, a 2-byte interval and a 2-byte capability, so the
        // elements start at offset 36.
        if (f.size() < IBSS_HDR + 12) {
            ibss_violation(p, kind, "body shorter than 12");
            return {};
        }
        if (!ibss_elements(p, kind, f, IBSS_HDR + 12, &ies))
            return {};
        if (!ibss_find(ies, 0) || !ibss_find(ies, 1)) {
            ibss_violation(p, kind, "no SSID or rates");
            return {};
        }
        // The capability lies at 24 + 8 + 2 = 34. Beacons without the IBSS bit, and probe
        // responses, are checked but not counted.
        if (fc0 == IBSS_FC_BEACON && (ibss_get16(f, 34) & IBSS_CAP_IBSS))
            ++p->stats.beacons_heard;
        return {};
    }
    case IBSS_FC_ASSOC_REQ: {
        if (!toMe)
            return {};
        if (f.size() < IBSS_HDR + 4) {
            ibss_violation(p, "assoc req", "body shorter than 4");
            return {};
        }
        if (!ibss_elements(p, "assoc req", f, IBSS_HDR + 4, &ies))
            return {};
        if (!ibss_find(ies, 0) || !ibss_find(ies, 1)) {
            ibss_violation(p, "assoc req", "no SSID or rates");
            return {};
        }
        ++p->stats.assoc_heard;
        p->heard.push_back("assoc req listen=" + std::to_string(ibss_get16(f, 26)));
        // An ad hoc peer records the request but does not answer, since an ad hoc cell has no
        // association.
        if (p->cfg.kind != SIM_IBSS_AMP)
            return {};
        answer = ibss_header(p, IBSS_FC_ASSOC_RESP, a2);
        ibss_put16(answer, ibss_capability(p));
        ibss_put16(answer, 0);
        // The two top bits of the AID field are set on the air: AID 1 is sent as 0xC001.
        ibss_put16(answer, static_cast<USHORT>(p->cfg.aid | 0xC000));
        ibss_put_rates(answer, p->cfg.rates);
        ++p->stats.assoc_responses;
        return answer;
    }
    case IBSS_FC_ASSOC_RESP: {
        if (!toMe)
            return {};
        if (f.size() < IBSS_HDR + 6) {
            ibss_violation(p, "assoc resp", "body shorter than 6");
            return {};
        }
        const USHORT status = ibss_get16(f, 26), aid = ibss_get16(f, 28);
        // The AID is checked just for a successful status. The log below strips the two bits
        // again, so 0xC001 is shown as 1.
        if (status == 0 && (aid & 0xC000) != 0xC000) {
            ibss_violation(p, "assoc resp", "AID without its top two bits");
            return {};
        }
        if (!ibss_elements(p, "assoc resp", f, IBSS_HDR + 6, &ies))
            return {};
        ++p->stats.assoc_resp_heard;
        p->stats.assoc_resp_status = status;
        p->heard.push_back("assoc resp status " + std::to_string(status) + " aid " + std::to_string(aid & 0x3FFF));
        return {};
    }
    case IBSS_FC_ACTION:
        if (f.size() < IBSS_HDR + 1)
            ibss_violation(p, "action", "no category");
        return {};
    default:
        return {};
    }
}

void ibss_hear(void *ctx, sim_air *, const sim_air_frame &f)
{
    auto *p = static_cast<sim_ibss *>(ctx);
    // Frames of scripted peers carry their index, so peers do not answer each other.
    if (f.sender != -1)
        return;
    std::vector<UCHAR> answer;
    {
        std::lock_guard<std::mutex> g(p->lock);
        // The length test must come first, as the type bits are read from byte 0. Such short
        // frames are ignored without a violation.
        if (f.bytes.size() < 2 || (f.bytes[0] & 0x0C) != 0)
            return; // only management frames are decoded
        // ibss_hear_locked reads three addresses, up to byte 21, without checking the length
        // itself.
        if (f.bytes.size() < IBSS_HDR) {
            ibss_violation(p, "header", "shorter than 24");
            return;
        }
        answer = ibss_hear_locked(p, f.bytes);
        // A silent peer still decodes and records what it hears; just the answer is dropped.
        if (p->silent)
            answer.clear();
    }
    if (!answer.empty())
        ibss_send(p, std::move(answer));
}

// Beacons fall on multiples of the interval in TSF time (caller holds the lock).
void ibss_arm_beacon(sim_ibss *p)
{
    // The interval counts units of 1024 microseconds; zero falls back to 100, which gives 102400
    // microseconds.
    const ULONGLONG bi = ULONGLONG(p->cfg.beacon_interval ? p->cfg.beacon_interval : 100) * 1024;
    const ULONGLONG now = sim_air_tsf();
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns, hence the factor 10. With bi 102400 and
    // now 250000, the next multiple is 307200, so the wait is 57200 microseconds, or -572000.
    // Exactly on a multiple it waits a full interval. The peer's own timestamp offset plays no
    // part here.
    due.QuadPart = -static_cast<LONGLONG>(((now / bi + 1) * bi - now) * 10);
    KeSetTimer(&p->timer, due, &p->dpc);
}

void ibss_beacon_dpc(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *p = static_cast<sim_ibss *>(ctx);
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (!p->beaconing)
            return;
    }
    // Takes the lock itself, so it must be free here.
    sim_ibss_beacon(p);
    std::lock_guard<std::mutex> g(p->lock);
    // Tested again because a stop may have come while the beacon was sent. The timer fires once
    // per arming, so the next beacon depends on this call.
    if (p->beaconing)
        ibss_arm_beacon(p);
}

} // namespace

void sim_ibss_start_beacons(sim_ibss *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    // A second start leaves the running schedule as it is.
    if (p->beaconing)
        return;
    p->beaconing = true;
    p->timer_used = true;
    ibss_arm_beacon(p);
}

void sim_ibss_stop_beacons(sim_ibss *p)
{
    bool used;
    {
        std::lock_guard<std::mutex> g(p->lock);
        // Cleared before the timer is cancelled, so a DPC already running cannot arm it again
        // afterwards. The lock is then released, because that DPC needs it to finish.
        p->beaconing = false;
        used = p->timer_used;
    }
    if (!used)
        return;
    KeCancelTimer(&p->timer);
    KeRemoveQueueDpc(&p->dpc);
    plat_dpc_drain();
}

sim_ibss *sim_ibss_create(sim_air *air, const sim_ibss_config &cfg)
{
    auto *p = new sim_ibss;
    p->air = air;
    p->cfg = cfg;
    KeInitializeTimer(&p->timer);
    KeInitializeDpc(&p->dpc, ibss_beacon_dpc, p);
    // The timer and DPC are set up before this call, since from here on the air knows the peer.
    p->index = sim_air_add_peer(air, ibss_hear, p);
    // Channels 1 to 14 belong to the 2.4 GHz band; higher numbers select the other one.
    sim_air_set_peer_freq(air, p->index, sim_ap_freq(cfg.channel, cfg.channel > 14));
    return p;
}

void sim_ibss_destroy(sim_ibss *p)
{
    if (!p)
        return;
    // The beacon DPC uses both the peer and its place on the air, so it must be finished first;
    // the air holds p as context, so the peer is removed before p is freed.
    sim_ibss_stop_beacons(p);
    sim_air_remove_peer(p->air, p->index);
    delete p;
}

sim_ibss_stats sim_ibss_get_stats(sim_ibss *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->stats;
}

// Builds a beacon without sending it: silence is ignored and beacons_sent stays, but a sequence
// number is used up.
std::vector<UCHAR> sim_ibss_beacon_frame(sim_ibss *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return ibss_beacon_locked(p, IBSS_FC_BEACON, nullptr);
}

void sim_ibss_beacon(sim_ibss *p)
{
    std::vector<UCHAR> b;
    {
        std::lock_guard<std::mutex> g(p->lock);
        // The DPC still re-arms the timer after a skipped beacon, so beacons resume on schedule
        // when the silence ends.
        if (p->silent)
            return;
        b = ibss_beacon_locked(p, IBSS_FC_BEACON, nullptr);
        ++p->stats.beacons_sent;
    }
    ibss_send(p, std::move(b));
}

// Mutes beacons and answers; the explicit send calls below still transmit.
void sim_ibss_set_silent(sim_ibss *p, bool on)
{
    std::lock_guard<std::mutex> g(p->lock);
    p->silent = on;
}

// Applies from the next frame built, and also decides which directed probe requests are answered.
void sim_ibss_set_bssid(sim_ibss *p, const UCHAR bssid[6])
{
    std::lock_guard<std::mutex> g(p->lock);
    std::memcpy(p->cfg.bssid, bssid, 6);
}

void sim_ibss_set_ssid(sim_ibss *p, const std::string &ssid)
{
    std::lock_guard<std::mutex> g(p->lock);
    p->cfg.ssid = ssid;
}

// Algorithm and sequence go out as given, so a test can send unusual ones; the status is always 0.
void sim_ibss_send_auth(sim_ibss *p, const UCHAR to[6], USHORT alg, USHORT seq)
{
    std::vector<UCHAR> f;
    {
        std::lock_guard<std::mutex> g(p->lock);
        f = ibss_header(p, IBSS_FC_AUTH, to);
        ibss_put16(f, alg);
        ibss_put16(f, seq);
        ibss_put16(f, 0);
        ++p->stats.auth_sent;
    }
    ibss_send(p, std::move(f));
}

namespace {
// The body is just the 2-byte reason code. A null address becomes broadcast in ibss_header.
void ibss_send_reason(sim_ibss *p, UCHAR fc0, const UCHAR to[6], USHORT reason)
{
    std::vector<UCHAR> f;
    {
        std::lock_guard<std::mutex> g(p->lock);
        f = ibss_header(p, fc0, to);
        ibss_put16(f, reason);
    }
    ibss_send(p, std::move(f));
}
} // namespace

void sim_ibss_send_deauth(sim_ibss *p, const UCHAR to[6], USHORT reason) { ibss_send_reason(p, IBSS_FC_DEAUTH, to, reason); }
void sim_ibss_send_disassoc(sim_ibss *p, const UCHAR to[6], USHORT reason)
{
    ibss_send_reason(p, IBSS_FC_DISASSOC, to, reason);
}

void sim_ibss_send_assoc_req(sim_ibss *p, const UCHAR to[6])
{
    std::vector<UCHAR> f;
    {
        std::lock_guard<std::mutex> g(p->lock);
        f = ibss_header(p, IBSS_FC_ASSOC_REQ, to);
        ibss_put16(f, ibss_capability(p));
        // The listen interval, in beacon intervals.
        ibss_put16(f, 10);
        const std::vector<UCHAR> ssid = sim_ie_make(0, std::vector<UCHAR>(p->cfg.ssid.begin(), p->cfg.ssid.end()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        ibss_put_rates(f, p->cfg.rates);
    }
    ibss_send(p, std::move(f));
}

// Returns a copy made under the lock, so the caller's list does not change while frames keep
// arriving.
std::vector<std::string> sim_ibss_heard(sim_ibss *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->heard;
}

std::vector<std::string> sim_ibss_violations(sim_ibss *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->violations;
}
