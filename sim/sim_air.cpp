// The simulated air and its scripted open access point.
#include "sim/sim_air.h"
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include "platform/ke.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_pcap_air.h"

namespace {

struct peer {
    sim_air_hear_fn hear;
    void *ctx;
};

} // namespace

struct sim_air {
    std::mutex lock;
    std::vector<peer> peers;
    sim_air_rx_fn rx = nullptr;
    void *rx_ctx = nullptr;
    bool logging = true;
    std::vector<sim_air_frame> log;
    ULONG count = 0;
    std::FILE *capture = nullptr;
    std::deque<sim_air_frame> pending;
    bool busy = false;
};

ULONGLONG sim_air_tsf() { return KeQueryInterruptTime() / 10; }

UCHAR sim_air_rate_500k(UCHAR code, int *mcs)
{
    if (mcs)
        *mcs = -1;
    if (code & 0x80) {
        if (mcs)
            *mcs = code & 0x7F;
        return 0;
    }
    static const UCHAR table[][2] = {{0x1b, 2},  {0x1a, 4},  {0x19, 11}, {0x18, 22}, {0x0b, 12}, {0x0f, 18},
                                     {0x0a, 24}, {0x0e, 36}, {0x09, 48}, {0x0d, 72}, {0x08, 96}, {0x0c, 108}};
    for (const auto &e : table)
        if (e[0] == code)
            return e[1];
    return 0;
}

sim_air *sim_air_create() { return new sim_air; }

void sim_air_destroy(sim_air *air) { delete air; }

int sim_air_add_peer(sim_air *air, sim_air_hear_fn hear, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->peers.push_back(peer{hear, ctx});
    return static_cast<int>(air->peers.size()) - 1;
}

void sim_air_remove_peer(sim_air *air, int index)
{
    std::lock_guard<std::mutex> g(air->lock);
    if (index >= 0 && static_cast<size_t>(index) < air->peers.size())
        air->peers[static_cast<size_t>(index)] = peer{nullptr, nullptr};
}

void sim_air_set_adapter(sim_air *air, sim_air_rx_fn rx, void *ctx)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->rx = rx;
    air->rx_ctx = ctx;
}

void sim_air_transmit(sim_air *air, sim_air_frame f)
{
    std::unique_lock<std::mutex> lk(air->lock);
    air->pending.push_back(std::move(f));
    // Whoever delivers already hears this one in turn.
    if (air->busy)
        return;
    air->busy = true;
    while (!air->pending.empty()) {
        sim_air_frame fr = std::move(air->pending.front());
        air->pending.pop_front();
        fr.tsf = sim_air_tsf();
        air->count++;
        if (air->logging)
            air->log.push_back(fr);
        if (air->capture)
            sim_pcap_air_write(air->capture, fr);
        std::vector<peer> peers = air->peers;
        sim_air_rx_fn rx = air->rx;
        void *rx_ctx = air->rx_ctx;
        lk.unlock();
        for (size_t i = 0; i < peers.size(); ++i)
            if (static_cast<int>(i) != fr.sender && peers[i].hear)
                peers[i].hear(peers[i].ctx, air, fr);
        if (fr.sender >= 0 && rx)
            rx(rx_ctx, fr);
        lk.lock();
    }
    air->busy = false;
}

std::vector<sim_air_frame> sim_air_frames(sim_air *air)
{
    std::lock_guard<std::mutex> g(air->lock);
    return air->log;
}

void sim_air_set_logging(sim_air *air, bool on)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->logging = on;
}

ULONG sim_air_count(sim_air *air)
{
    std::lock_guard<std::mutex> g(air->lock);
    return air->count;
}

void sim_air_set_capture(sim_air *air, std::FILE *capture)
{
    std::lock_guard<std::mutex> g(air->lock);
    air->capture = capture;
}

// ---- The access point -----------------------------------------------------------------------------
struct sim_ap {
    sim_air *air;
    sim_ap_config cfg;
    int index;
    std::mutex lock;
    USHORT seq = 0;
    sim_ap_stats stats{};
    sim_ap_data_form echo_form{};
};

namespace {

void put16le(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}

// A management or data header from the AP: frame control, duration 0,
// three addresses and the AP's next sequence number.
std::vector<UCHAR> ap_header(sim_ap *ap, UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3)
{
    std::vector<UCHAR> f;
    f.push_back(fc0);
    f.push_back(fc1);
    put16le(f, 0);
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    USHORT seq;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        seq = ap->seq;
        ap->seq = static_cast<USHORT>((ap->seq + 1) & 0xFFF);
    }
    put16le(f, static_cast<USHORT>(seq << 4));
    return f;
}

void rates(std::vector<UCHAR> &f)
{
    static const UCHAR supp[8] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    static const UCHAR ext[4] = {0x30, 0x48, 0x60, 0x6c};
    f.push_back(1);
    f.push_back(8);
    f.insert(f.end(), supp, supp + 8);
    f.push_back(50);
    f.push_back(4);
    f.insert(f.end(), ext, ext + 4);
}

// The WMM parameter element of the standard's default parameters, with
// admission control where the script demands it.
void wmm_element(sim_ap *ap, std::vector<UCHAR> &f)
{
    if (!ap->cfg.wmm)
        return;
    std::array<sim_wmm_ac, 4> ac{};
    static const UCHAR aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    static const USHORT txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; ++i) {
        ac[i].aifsn = aifsn[i];
        ac[i].ecwmin = cwmin[i];
        ac[i].ecwmax = cwmax[i];
        ac[i].txop = txop[i];
        ac[i].acm = (ap->cfg.acm >> i) & 1;
    }
    const std::vector<uint8_t> e = sim_ie_wmm_param(0x01, ac);
    f.insert(f.end(), e.begin(), e.end());
}

// Timestamp, interval, capability, SSID, rates, DS parameter set (and TIM).
void bss_body(sim_ap *ap, std::vector<UCHAR> &f, bool tim)
{
    ULONGLONG ts = sim_air_tsf();
    for (int i = 0; i < 8; ++i)
        f.push_back(static_cast<UCHAR>(ts >> (8 * i)));
    put16le(f, 100);
    put16le(f, 0x0401); // ESS, short slot time
    f.push_back(0);
    f.push_back(static_cast<UCHAR>(ap->cfg.ssid.size()));
    f.insert(f.end(), ap->cfg.ssid.begin(), ap->cfg.ssid.end());
    rates(f);
    f.push_back(3);
    f.push_back(1);
    f.push_back(ap->cfg.channel);
    if (tim) {
        const UCHAR t[6] = {5, 4, 0, 1, 0, 0};
        f.insert(f.end(), t, t + 6);
    }
    wmm_element(ap, f);
}

void ap_send(sim_ap *ap, std::vector<UCHAR> bytes, UCHAR ratecode)
{
    sim_air_frame f;
    f.bytes = std::move(bytes);
    f.ratecode = ratecode;
    f.rssi = ap->cfg.rssi;
    f.sender = ap->index;
    sim_air_transmit(ap->air, std::move(f));
}

constexpr UCHAR kLegacy1M = 0x1b;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Block-ack action frames (category 3): an ADDBA request is answered as
// scripted; an ADDBA response and a DELBA are counted.
void ap_action(sim_ap *ap, const std::vector<UCHAR> &b)
{
    if (b.size() < 26 || b[24] != 3)
        return;
    const UCHAR *sta = &b[10];
    if (b[25] == 2 && b.size() >= 30) {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.delba_heard++;
        ap->stats.delba_param = static_cast<USHORT>(b[26] | b[27] << 8);
        return;
    }
    if (b[25] == 1 && b.size() >= 33) {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.addba_responses++;
        ap->stats.addba_resp_token = b[26];
        ap->stats.addba_resp_status = static_cast<USHORT>(b[27] | b[28] << 8);
        ap->stats.addba_resp_param = static_cast<USHORT>(b[29] | b[30] << 8);
        return;
    }
    if (b[25] != 0 || b.size() < 33)
        return;
    UCHAR token = b[26];
    USHORT param = static_cast<USHORT>(b[27] | b[28] << 8);
    bool answer;
    USHORT status, bufsize;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.addba_requests++;
        ap->stats.addba_token = token;
        ap->stats.addba_param = param;
        ap->stats.addba_timeout = static_cast<USHORT>(b[29] | b[30] << 8);
        ap->stats.addba_ssc = static_cast<USHORT>(b[31] | b[32] << 8);
        answer = ap->cfg.addba_answer;
        status = ap->cfg.addba_status;
        bufsize = ap->cfg.addba_bufsize;
    }
    if (!answer)
        return;
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(1); // ADDBA response
    f.push_back(token);
    put16le(f, status);
    // Immediate policy and the TID as asked, our buffer size.
    put16le(f, static_cast<USHORT>((param & 0x3E) | (bufsize & 0x3FF) << 6));
    put16le(f, 0);
    ap_send(ap, std::move(f), kLegacy1M);
}

// A compressed block ack for one subframe heard.
void ap_block_ack(sim_ap *ap, const std::vector<UCHAR> &b)
{
    UCHAR tid = b[24] & 0x0F;
    USHORT seq = static_cast<USHORT>((b[22] | b[23] << 8) >> 4);
    std::vector<UCHAR> f = {0x94, 0x00, 0, 0};
    f.insert(f.end(), &b[10], &b[16]);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    put16le(f, static_cast<USHORT>(0x0004 | tid << 12));
    put16le(f, static_cast<USHORT>(seq << 4));
    f.push_back(1); // bitmap: the starting frame received
    f.insert(f.end(), 7, 0);
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.block_acks++;
    }
    ap_send(ap, std::move(f), kLegacy1M);
}

void ap_mgmt(sim_ap *ap, const std::vector<UCHAR> &b)
{
    const UCHAR *sta = &b[10];
    const UCHAR *me = ap->cfg.bssid;
    UCHAR sub = b[0] & 0xF0;
    if (sub == 0x40) { // probe request: any SSID or ours
        size_t at = 24;
        bool match = true;
        if (b.size() >= at + 2 && b[at] == 0 && b[at + 1] != 0)
            match = b.size() >= at + 2 + b[at + 1] && b[at + 1] == ap->cfg.ssid.size() &&
                    std::memcmp(&b[at + 2], ap->cfg.ssid.data(), b[at + 1]) == 0;
        if (!match)
            return;
        {
            std::lock_guard<std::mutex> g(ap->lock);
            ap->stats.probes++;
        }
        std::vector<UCHAR> f = ap_header(ap, 0x50, 0, sta, me, me);
        bss_body(ap, f, false);
        ap_send(ap, std::move(f), kLegacy1M);
        return;
    }
    if (std::memcmp(&b[4], me, 6) != 0)
        return;
    if (sub == 0xD0) {
        ap_action(ap, b);
        return;
    }
    if (sub == 0xB0 && b.size() >= 30) { // open-system authentication, first frame
        if (b[24] != 0 || b[25] != 0 || b[26] != 1 || b[27] != 0)
            return;
        {
            std::lock_guard<std::mutex> g(ap->lock);
            ap->stats.auth++;
        }
        std::vector<UCHAR> f = ap_header(ap, 0xB0, 0, sta, me, me);
        const UCHAR body[6] = {0, 0, 2, 0, 0, 0};
        f.insert(f.end(), body, body + 6);
        ap_send(ap, std::move(f), kLegacy1M);
    } else if (sub == 0x00 && b.size() >= 28) { // association request
        {
            std::lock_guard<std::mutex> g(ap->lock);
            ap->stats.assoc++;
        }
        std::vector<UCHAR> f = ap_header(ap, 0x10, 0, sta, me, me);
        put16le(f, 0x0401);
        put16le(f, 0);      // success
        put16le(f, 0xC001); // association id 1
        rates(f);
        wmm_element(ap, f);
        ap_send(ap, std::move(f), kLegacy1M);
    }
}

USHORT next_seq(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    const USHORT s = ap->seq;
    ap->seq = static_cast<USHORT>((ap->seq + 1) & 0xFFF);
    return s;
}

// The frames of one MSDU in the form asked: from the DS to sta.
std::vector<std::vector<UCHAR>> data_frames(const UCHAR *bssid, const UCHAR sta[6], const UCHAR sa[6],
                                            const std::vector<UCHAR> &body, const sim_ap_data_form &form,
                                            USHORT seq)
{
    std::vector<UCHAR> payload = body;
    const bool qos = form.amsdu;
    if (form.amsdu) {
        // One subframe: DA, SA, big-endian length, the MSDU; no padding after the last.
        std::vector<UCHAR> sub(sta, sta + 6);
        sub.insert(sub.end(), sa, sa + 6);
        sub.push_back(static_cast<UCHAR>(body.size() >> 8));
        sub.push_back(static_cast<UCHAR>(body.size()));
        sub.insert(sub.end(), body.begin(), body.end());
        payload = sub;
    }
    const size_t n = form.fragments ? form.fragments : 1;
    const size_t each = (payload.size() + n - 1) / n;
    std::vector<std::vector<UCHAR>> out;
    for (size_t k = 0; k < n; ++k) {
        const size_t from = k * each < payload.size() ? k * each : payload.size();
        const size_t to = from + each < payload.size() ? from + each : payload.size();
        std::vector<UCHAR> f;
        f.push_back(qos ? 0x88 : 0x08);
        f.push_back(static_cast<UCHAR>(0x02 | (k + 1 < n ? 0x04 : 0)));
        put16le(f, 0);
        f.insert(f.end(), sta, sta + 6);
        f.insert(f.end(), bssid, bssid + 6);
        f.insert(f.end(), (form.amsdu ? bssid : sa), (form.amsdu ? bssid : sa) + 6);
        put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4 | (k & 0xF)));
        if (qos) {
            f.push_back(0x80); // A-MSDU present, TID 0
            f.push_back(0);
        }
        f.insert(f.end(), payload.begin() + static_cast<long>(from), payload.begin() + static_cast<long>(to));
        out.push_back(std::move(f));
    }
    return out;
}

void send_data_form(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                    const sim_ap_data_form &form)
{
    std::vector<std::vector<UCHAR>> frames = data_frames(ap->cfg.bssid, sta, sa, body, form, next_seq(ap));
    if (form.interleave && frames.size() > 1) {
        std::vector<std::vector<UCHAR>> other = data_frames(ap->cfg.bssid, sta, sa, body, form, next_seq(ap));
        std::vector<std::vector<UCHAR>> mixed;
        for (size_t k = 0; k < frames.size(); ++k) {
            mixed.push_back(frames[k]);
            mixed.push_back(other[k]);
        }
        frames = mixed;
    }
    for (size_t k = 0; k < frames.size(); ++k) {
        if (form.lose_fragment >= 0 && (frames[k][22] & 0x0F) == form.lose_fragment)
            continue;
        const int copies = form.retry_duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            std::vector<UCHAR> f = frames[k];
            if (c)
                f[1] |= 0x08; // Retry
            {
                std::lock_guard<std::mutex> g(ap->lock);
                ap->stats.data_sent++;
            }
            ap_send(ap, std::move(f), ap->cfg.ratecode);
        }
    }
}

// A data frame to the AP comes back to its sender: from the DS, from the
// address the sender sent it to, with the same body.
void ap_data(sim_ap *ap, const std::vector<UCHAR> &b)
{
    bool qos = (b[0] & 0x80) != 0;
    size_t hdr = qos ? 26 : 24;
    UCHAR fc1 = b[1];
    if ((fc1 & 0x03) != 0x01 || (fc1 & 0x40) || b.size() < hdr)
        return; // only unprotected frames to the DS
    if ((b[0] & 0x40) || !ap->cfg.echo)
        return; // null frames carry nothing to echo
    sim_ap_data_form form;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        form = ap->echo_form;
    }
    if (form.fragments > 1 || form.amsdu || form.retry_duplicate || form.lose_fragment >= 0) {
        {
            std::lock_guard<std::mutex> g(ap->lock);
            ap->stats.echoed++;
        }
        send_data_form(ap, &b[10], &b[16], std::vector<UCHAR>(b.begin() + static_cast<long>(hdr), b.end()), form);
        return;
    }
    std::vector<UCHAR> f = ap_header(ap, b[0], 0x02, &b[10], ap->cfg.bssid, &b[16]);
    if (qos) {
        f.push_back(static_cast<UCHAR>(b[24] & 0x0F));
        f.push_back(0);
    }
    f.insert(f.end(), b.begin() + static_cast<long>(hdr), b.end());
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.echoed++;
    }
    ap_send(ap, std::move(f), ap->cfg.ratecode);
}

void ap_hear(void *ctx, sim_air *, const sim_air_frame &fr)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    const std::vector<UCHAR> &b = fr.bytes;
    if (b.size() < 24)
        return;
    bool to_me = std::memcmp(&b[4], ap->cfg.bssid, 6) == 0;
    UCHAR type = b[0] & 0x0C;
    if (to_me) {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.heard++;
        if (type == 0x08)
            ap->stats.data_heard++;
    }
    if (type == 0x00 && (to_me || std::memcmp(&b[4], kBroadcast, 6) == 0))
        ap_mgmt(ap, b);
    else if (type == 0x08 && to_me) {
        if (fr.ampdu && (b[0] & 0x80) && b.size() >= 26) {
            {
                std::lock_guard<std::mutex> g(ap->lock);
                ap->stats.ampdu_heard++;
            }
            ap_block_ack(ap, b);
        }
        ap_data(ap, b);
    }
}

} // namespace

std::array<sim_wmm_ac, 4> sim_ap_default_wmm()
{
    std::array<sim_wmm_ac, 4> ac{};
    static const UCHAR aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    static const USHORT txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; ++i) {
        ac[i].aci = static_cast<uint8_t>(i);
        ac[i].aifsn = aifsn[i];
        ac[i].ecwmin = cwmin[i];
        ac[i].ecwmax = cwmax[i];
        ac[i].txop = txop[i];
    }
    return ac;
}

sim_ap *sim_ap_create(sim_air *air, const sim_ap_config &cfg)
{
    auto *ap = new sim_ap{air, cfg, -1, {}, 0, {}};
    ap->index = sim_air_add_peer(air, ap_hear, ap);
    return ap;
}

void sim_ap_destroy(sim_ap *ap)
{
    if (!ap)
        return;
    sim_air_remove_peer(ap->air, ap->index);
    delete ap;
}

sim_ap_stats sim_ap_get_stats(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->stats;
}

void sim_ap_script_addba(sim_ap *ap, bool answer, USHORT status, USHORT bufsize)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.addba_answer = answer;
    ap->cfg.addba_status = status;
    ap->cfg.addba_bufsize = bufsize;
}

void sim_ap_send_delba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, bool initiator, USHORT reason)
{
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(2); // DELBA
    put16le(f, static_cast<USHORT>((initiator ? 0x0800 : 0) | (tid & 0xF) << 12));
    put16le(f, reason);
    ap_send(ap, std::move(f), kLegacy1M);
}

void sim_ap_send_addba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, UCHAR token, USHORT bufsize, USHORT start)
{
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(0); // ADDBA request
    f.push_back(token);
    put16le(f, static_cast<USHORT>((bufsize & 0x3FF) << 6 | (tid & 0xF) << 2 | 0x2));
    put16le(f, 0);
    put16le(f, static_cast<USHORT>((start & 0xFFF) << 4));
    ap_send(ap, std::move(f), kLegacy1M);
}

void sim_ap_send_qos(sim_ap *ap, const UCHAR sta[6], UCHAR tid, USHORT seq, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {0x88, 0x02, 0, 0};
    f.insert(f.end(), sta, sta + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4));
    f.push_back(static_cast<UCHAR>(tid & 0xF));
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    ap_send(ap, std::move(f), ap->cfg.ratecode);
}

void sim_ap_beacon(sim_ap *ap)
{
    std::vector<UCHAR> f = ap_header(ap, 0x80, 0, kBroadcast, ap->cfg.bssid, ap->cfg.bssid);
    bss_body(ap, f, true);
    ap_send(ap, std::move(f), kLegacy1M);
}

void sim_ap_set_echo_form(sim_ap *ap, const sim_ap_data_form &form)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->echo_form = form;
}

void sim_ap_send_data(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                      const sim_ap_data_form &form)
{
    send_data_form(ap, sta, sa, body, form);
}

void sim_air_send_data_from(sim_air *air, const UCHAR ta[6], const UCHAR ra[6], const UCHAR da[6], bool toDs,
                            bool pm, USHORT seq, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {0x08, static_cast<UCHAR>((toDs ? 0x01 : 0x02) | (pm ? 0x10 : 0)), 0, 0};
    f.insert(f.end(), ra, ra + 6);
    f.insert(f.end(), ta, ta + 6);
    f.insert(f.end(), da, da + 6);
    put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4));
    f.insert(f.end(), body.begin(), body.end());
    sim_air_frame fr;
    fr.bytes = std::move(f);
    fr.ratecode = kLegacy1M;
    // Not a peer of the medium's: heard by the adapter only.
    fr.sender = 1 << 20;
    sim_air_transmit(air, std::move(fr));
}
