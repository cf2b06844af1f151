// The scripted Wi-Fi Direct device on the simulated air.
#include "sim/sim_p2p_peer.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// Plays a Wi-Fi Direct device on the simulated air. The air calls hear() for frames and acks() to
// decide on acknowledgement; hear() sorts out probe requests, probe responses, GAS and P2P action
// frames, checks them, logs them through record() and passes requests to the answer functions.
// Answers and commanded requests alike are built as attribute lists, wrapped by send_p2p() or by
// hand, and go out through put_frame(), which numbers and logs them. The logs sit behind one
// mutex, and the accessors hand out copies of them. The peer must be created before use and
// destroyed while its air still exists.
struct sim_p2p_peer {
    sim_air *air = nullptr;
    sim_p2p_peer_config cfg;
    int index = -1;
    // Guards the logs, the sequence number and the owners list. It is not recursive and
    // put_frame() takes it, so release it before sending anything.
    std::mutex lock;
    // Action frames only: a malformed probe request leaves a violation but no record here, and
    // probe responses go to probe_answers.
    std::vector<sim_p2p_heard> heard;
    std::vector<std::string> violations;
    std::vector<sim_bytes> sent;
    std::vector<sim_p2p_heard> probe_answers;
    // The next 802.11 sequence number, kept within 12 bits: 4095 is followed by 0.
    uint16_t seq = 0;
    // Atomic because hear() reads it without the lock while a test may be changing it.
    std::atomic<bool> silent{false};
    std::atomic<size_t> probes_answered{0};
    // The requesters whose intent won the last GO negotiation it answered:
    // their Confirmation must name their group and its channel.
    std::vector<std::array<uint8_t, 6>> owners;
};

namespace {

// Used in both the P2P Device Info and the WPS element, so the two agree about this device. Both
// users copy exactly 8 bytes.
const uint8_t kPriType[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

std::string mac_text(const uint8_t *a)
{
    // The text takes 17 characters and a terminator, which fits in 24.
    char b[24];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

sim_p2p_dev_info own_dev_info(const sim_p2p_peer_config &c)
{
    sim_p2p_dev_info d;
    d.addr = c.addr;
    d.config_methods = c.config_methods;
    std::memcpy(d.primary.data(), kPriType, 8);
    d.name = c.name;
    return d;
}

// The five-byte body shared by the channel attributes: three country bytes, then class and
// channel. Class 81, channel 6 with the default country gives 'X', 'X', 0x04, 81, 6.
sim_bytes chan_body(const std::array<uint8_t, 3> &country, uint8_t cls, uint8_t ch)
{
    return {country[0], country[1], country[2], cls, ch};
}

sim_bytes wps_element(const sim_p2p_peer_config &c)
{
    sim_bytes t;
    sim_wps_put(&t, 0x104A, {0x10});
    // WPS integers go high byte first: 0x0188 is written as 0x01, 0x88. P2P and 802.11 fields in
    // this code go low byte first.
    sim_wps_put(&t, 0x1008, {static_cast<uint8_t>(c.config_methods >> 8), static_cast<uint8_t>(c.config_methods)});
    sim_wps_put(&t, 0x1054, sim_bytes(kPriType, kPriType + 8));
    sim_wps_put(&t, 0x1011, sim_bytes(c.name.begin(), c.name.end()));
    return sim_vendor_elements(SIM_WPS_OUI_TYPE, t, c.chunk);
}

// The common channels of its own list and a received one.
std::vector<sim_p2p_chan_entry> common(const std::vector<sim_p2p_chan_entry> &mine,
                                       const std::vector<sim_p2p_chan_entry> &theirs)
{
    // The result follows the order of the first list. With {81: 1, 6, 11} of its own and {81: 11,
    // 6} received it is {81: 6, 11}, so the peer's own first shared channel comes out first.
    std::vector<sim_p2p_chan_entry> out;
    for (const sim_p2p_chan_entry &a : mine)
        for (const sim_p2p_chan_entry &b : theirs) {
            if (a.op_class != b.op_class)
                continue;
            sim_p2p_chan_entry e{a.op_class, {}};
            for (uint8_t x : a.chans)
                for (uint8_t y : b.chans)
                    if (x == y)
                        e.chans.push_back(x);
            // Classes without a shared channel are dropped, so a non-empty result has a channel in
            // its first entry. Callers rely on this when they take both[0].chans[0].
            if (!e.chans.empty())
                out.push_back(e);
        }
    return out;
}

// Builds the 24-byte management header (frame control, duration, receiver, this device, third
// address, sequence control), appends the body and transmits. fc0 chooses the kind: 0xD0 action,
// 0x40 probe request, 0x50 probe response.
void put_frame(sim_p2p_peer *p, uint8_t fc0, const uint8_t *da, const uint8_t *a3, const sim_bytes &body)
{
    sim_air_frame f;
    f.bytes = {fc0, 0, 0, 0};
    f.bytes.insert(f.bytes.end(), da, da + 6);
    f.bytes.insert(f.bytes.end(), p->cfg.addr.begin(), p->cfg.addr.end());
    f.bytes.insert(f.bytes.end(), a3, a3 + 6);
    {
        // Numbering and logging share one lock, so the log is in sequence number order. The lock
        // ends before the transmit, so a callback into this peer from there would not find it
        // held.
        std::lock_guard<std::mutex> g(p->lock);
        // The sequence number fills the upper 12 bits of a little-endian field, above a zero
        // fragment number: 0x123 becomes 0x30, 0x12.
        f.bytes.push_back(static_cast<uint8_t>(p->seq << 4));
        f.bytes.push_back(static_cast<uint8_t>(p->seq >> 4));
        p->seq = static_cast<uint16_t>((p->seq + 1) & 0xFFF);
        p->sent.push_back(body);
    }
    f.bytes.insert(f.bytes.end(), body.begin(), body.end());
    f.sender = p->index;
    f.ratecode = 0x0b; // 6 Mb/s: no CCK on Wi-Fi Direct
    sim_air_transmit(p->air, std::move(f));
}

// The P2P elements come before the WPS ones, each split into chunks of the configured size.
// Without p2p_element the attributes are ignored. The caller picks the third address: its own for
// responses, the recipient's for requests and the Confirmation.
void send_p2p(sim_p2p_peer *p, const uint8_t *to, const uint8_t *a3, uint8_t subtype, uint8_t token,
              const sim_bytes &attrs, bool p2p_element, bool wps)
{
    sim_bytes els;
    if (p2p_element)
        els = sim_p2p_elements(attrs, p->cfg.chunk, p->cfg.split_mid_attribute);
    if (wps) {
        const sim_bytes w = wps_element(p->cfg);
        els.insert(els.end(), w.begin(), w.end());
    }
    put_frame(p, 0xD0, to, a3, sim_p2p_public_frame(subtype, token, els));
}

// The device address followed by the SSID with no length or terminator, so "DIRECT-sp" gives 15
// bytes. It uses addr, not the intended interface address.
sim_bytes group_id(const sim_p2p_peer_config &c)
{
    sim_bytes g(c.addr.begin(), c.addr.end());
    g.insert(g.end(), c.group_ssid.begin(), c.group_ssid.end());
    return g;
}

// ---- Answers ----
void answer_go_neg_req(sim_p2p_peer *p, const uint8_t *ta, const sim_p2p_heard &h)
{
    const sim_p2p_peer_config &c = p->cfg;
    // An empty result, also when the request had no channel list, leads to status 7 below unless a
    // refusal is configured.
    const std::vector<sim_p2p_chan_entry> both = common(c.chans, h.chans);
    const uint8_t their = h.msg.get(SIM_P2P_GO_INTENT)->body[0];
    // Higher intent owns the group; equal intents go by the requester's tie breaker.
    const bool owner = (c.go_intent >> 1) > (their >> 1) || ((c.go_intent >> 1) == (their >> 1) && !(their & 1));
    // A configured refusal takes precedence; status 7 replaces only a success that has no channel
    // to run on.
    uint8_t status = c.answer_status;
    if (status == 0 && both.empty())
        status = 7;
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_STATUS, {status});
    sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
    sim_p2p_put_attr(&a, SIM_P2P_GO_INTENT, {static_cast<uint8_t>(c.go_intent & 0xFE)});
    sim_p2p_put_attr(&a, SIM_P2P_CONFIG_TIMEOUT, {10, 10});
    // A configured preference is sent as it stands, without a look at the common channels.
    // Otherwise the first shared channel is named, and with none shared the attribute is left out.
    if (c.neg_pref_chan)
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, chan_body(c.country, 81, c.neg_pref_chan));
    else if (!both.empty())
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, chan_body(c.country, both[0].op_class, both[0].chans[0]));
    sim_p2p_put_attr(&a, SIM_P2P_INTENDED_ADDR, sim_bytes(c.intended.begin(), c.intended.end()));
    // When nothing is shared the full own list goes out, so the refusal still tells the requester
    // which channels this device has.
    sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, sim_p2p_chan_list_encode(c.country, both.empty() ? c.chans : both));
    sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(own_dev_info(c)));
    // Only the future group owner can name the group, so the Group ID is present just when this
    // device won and accepts.
    if (owner && status == 0)
        sim_p2p_put_attr(&a, SIM_P2P_GROUP_ID, group_id(c));
    {
        std::lock_guard<std::mutex> g(p->lock);
        std::array<uint8_t, 6> who;
        std::memcpy(who.data(), ta, 6);
        // Any earlier entry for this requester goes first, so the list holds an address once at
        // most and reflects its latest negotiation. The index stays put after an erase because the
        // next entry has moved into its place.
        for (size_t i = 0; i < p->owners.size();)
            if (p->owners[i] == who)
                p->owners.erase(p->owners.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        if (!owner && status == 0)
            p->owners.push_back(who);
    }
    // Sent after the owners list is updated, so that a Confirmation arriving at once is judged by
    // this negotiation, and after the lock is released, because put_frame() takes it again.
    send_p2p(p, ta, c.addr.data(), SIM_P2P_GO_NEG_RESP, h.msg.token, a, true, true);
}

void answer_go_neg_resp(sim_p2p_peer *p, const uint8_t *ta, const sim_p2p_heard &h)
{
    const sim_p2p_peer_config &c = p->cfg;
    // A refusal ends the exchange without a Confirmation, and so does a response without a Status
    // attribute, whose status is still -1.
    if (h.status != 0)
        return;
    const std::vector<sim_p2p_chan_entry> both = common(c.chans, h.chans);
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_STATUS, {0});
    sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
    // The channel the responder named is repeated byte for byte; if it named none, the
    // Confirmation names none.
    if (const sim_p2p_attr *oc = h.msg.get(SIM_P2P_OPERATING_CHANNEL))
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, oc->body);
    sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, sim_p2p_chan_list_encode(c.country, both));
    send_p2p(p, ta, ta, SIM_P2P_GO_NEG_CONF, h.msg.token, a, true, false);
}

void answer_invite_req(sim_p2p_peer *p, const uint8_t *ta, const sim_p2p_heard &h)
{
    const sim_p2p_peer_config &c = p->cfg;
    const std::vector<sim_p2p_chan_entry> both = common(c.chans, h.chans);
    uint8_t status = c.answer_status;
    if (status == 0 && both.empty())
        status = 7;
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_STATUS, {status});
    sim_p2p_put_attr(&a, SIM_P2P_CONFIG_TIMEOUT, {0, 10});
    // Status 0 at this point means the shared list is not empty, so both[0] can be read. A refusal
    // carries just the status and the timeouts.
    if (status == 0) {
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, chan_body(c.country, both[0].op_class, both[0].chans[0]));
        sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, sim_p2p_chan_list_encode(c.country, both));
    }
    send_p2p(p, ta, c.addr.data(), SIM_P2P_INVITE_RESP, h.msg.token, a, true, false);
}

void answer_prov_disc_req(sim_p2p_peer *p, const uint8_t *ta, const sim_p2p_heard &h)
{
    // The answer is the WPS config method accepted, with no P2P element.
    send_p2p(p, ta, p->cfg.addr.data(), SIM_P2P_PROV_DISC_RESP, h.msg.token, {}, false, true);
}

void answer_gas(sim_p2p_peer *p, const uint8_t *ta, uint8_t token)
{
    // Status 0, no comeback, an empty ANQP vendor-specific response.
    sim_bytes b = {4, 11, token, 0, 0, 0, 0, 0x6C, 0x02, 0x7F, 0x00, 10, 0};
    // These ten bytes are the response whose length closes the 13-byte fixed part above. The inner
    // length 6 covers what follows its own four-byte header, the same layout that hear() checks.
    b.insert(b.end(), {0xDD, 0xDD, 6, 0, 0x50, 0x6F, 0x9A, 9, 1, 0});
    put_frame(p, 0xD0, ta, p->cfg.addr.data(), b);
}

void answer_probe(sim_p2p_peer *p, const uint8_t *ta)
{
    const sim_p2p_peer_config &c = p->cfg;
    // Twelve zero bytes cover the fixed fields; the beacon interval at offset 8 is then set to
    // 100, low byte first.
    sim_bytes b(12, 0); // timestamp, beacon interval, capability
    b[8] = 100;
    b[10] = 0x00;
    b[11] = 0x00;
    const std::string ssid = "DIRECT-";
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(ssid.size()));
    b.insert(b.end(), ssid.begin(), ssid.end());
    b.insert(b.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    // The channel it is tuned to: its listen channel, or its operating
    // channel for a device that answers only there.
    const uint8_t here = c.freq >= 2412 && c.freq <= 2472 ? static_cast<uint8_t>((c.freq - 2407) / 5) : c.listen_chan;
    // At 2437 MHz the channel is (2437 - 2407) / 5 = 6. A frequency outside 2412 to 2472 MHz gives
    // the configured listen channel instead.
    b.insert(b.end(), {3, 1, here});
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
    sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(own_dev_info(c)));
    const sim_bytes w = wps_element(c);
    b.insert(b.end(), w.begin(), w.end());
    const sim_bytes e = sim_p2p_elements(a, c.chunk, c.split_mid_attribute);
    b.insert(b.end(), e.begin(), e.end());
    put_frame(p, 0x50, ta, c.addr.data(), b);
    // Counted after the transmit, so a test that sees the count rise can already find the response
    // among the sent frames.
    ++p->probes_answered;
}

void record(sim_p2p_peer *p, sim_p2p_heard h, const std::string &bad)
{
    std::lock_guard<std::mutex> g(p->lock);
    // The violation text is built before the record is moved away. A bad frame is kept in both
    // lists, under one lock, so a reader under the lock sees both or neither.
    if (!bad.empty())
        p->violations.push_back(h.line + ": " + bad);
    p->heard.push_back(std::move(h));
}

// A probe response to our search: its P2P element must parse and name
// the responder in a Device Info.
void hear_probe_answer(sim_p2p_peer *p, const sim_air_frame &f)
{
    const sim_bytes &fr = f.bytes;
    sim_p2p_heard h;
    std::memcpy(h.ta.data(), &fr[10], 6);
    std::memcpy(h.a3.data(), &fr[16], 6);
    h.freq = f.freq;
    // A probe response has no P2P action subtype; 0xFF marks the record as one.
    h.msg.subtype = 0xFF;
    h.line = "PROBE_RESP from " + mac_text(&fr[10]);
    std::string why;
    sim_bytes attrs;
    bool present = false;
    // Elements start at 36: the 24-byte header plus 12 bytes of fixed fields. The size test comes
    // first so that a short frame is not read past its end; it is reported as having no P2P
    // element, and no record is kept.
    if (fr.size() < 36 || !sim_p2p_gather(&fr[36], fr.size() - 36, SIM_P2P_OUI_TYPE, &attrs, &present, &why) ||
        !present || !sim_p2p_attrs(attrs, &h.msg.attrs, &why)) {
        std::lock_guard<std::mutex> g(p->lock);
        p->violations.push_back(h.line + ": " + (why.empty() ? "no P2P element" : why));
        return;
    }
    h.msg.has_p2p = true;
    if (const sim_p2p_attr *d = h.msg.get(SIM_P2P_DEVICE_INFO))
        h.has_dev = sim_p2p_dev_info_decode(d->body, &h.dev, &why);
    std::lock_guard<std::mutex> g(p->lock);
    // A missing or undecodable Device Info is a violation, yet the response is still kept, with
    // has_dev false.
    if (!h.has_dev)
        p->violations.push_back(h.line + ": " + (why.empty() ? "no Device Info" : why));
    p->probe_answers.push_back(std::move(h));
}

void hear(void *ctx, sim_air *, const sim_air_frame &f)
{
    auto *p = static_cast<sim_p2p_peer *>(ctx);
    const sim_p2p_peer_config &c = p->cfg;
    const sim_bytes &fr = f.bytes;
    // A full header is needed before the addresses are read. The type bits 0x0C are zero for
    // management: a QoS data frame, 0x88, leaves 0x08 and is dropped.
    if (fr.size() < 24 || (fr[0] & 0x0C) != 0)
        return; // management frames only
    const uint8_t *a1 = &fr[4], *ta = &fr[10];
    const bool to_me = std::memcmp(a1, c.addr.data(), 6) == 0;
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (fr[0] == 0x40 && (to_me || std::memcmp(a1, bcast, 6) == 0)) {
        // A probe request for P2P devices: wildcard or "DIRECT-" SSID and
        // a P2P element.
        sim_bytes attrs;
        bool p2p = false;
        std::string why;
        // Broken P2P elements count as a violation even while answering is switched off. A request
        // with no P2P element is ignored without one.
        if (!sim_p2p_gather(&fr[24], fr.size() - 24, SIM_P2P_OUI_TYPE, &attrs, &p2p, &why)) {
            std::lock_guard<std::mutex> g(p->lock);
            p->violations.push_back("probe request: " + why);
            return;
        }
        const bool direct = fr.size() >= 26 && fr[24] == 0 &&
                            (fr[25] == 0 || (fr[25] == 7 && std::memcmp(&fr[26], "DIRECT-", 7) == 0));
        if (p2p && direct && c.answer && !p->silent)
            answer_probe(p, ta);
        return;
    }
    if (fr[0] == 0x50 && to_me) {
        hear_probe_answer(p, f);
        return;
    }
    // At least two body bytes must follow the header, since category and action are read next
    // without another check.
    if (fr[0] != 0xD0 || !to_me || fr.size() < 26)
        return;
    sim_p2p_heard h;
    std::memcpy(h.ta.data(), ta, 6);
    std::memcpy(h.a3.data(), &fr[16], 6);
    h.freq = f.freq;
    const uint8_t *body = &fr[24];
    const size_t len = fr.size() - 24;
    // GAS frames have their own layout, so they are checked here and never reach the P2P decoder.
    if (body[0] == 4 && (body[1] == 10 || body[1] == 11)) {
        h.gas = true;
        h.msg.subtype = body[1];
        std::string bad;
        if (body[1] == 10) {
            // Token, Advertisement Protocol element, query length, query.
            if (len < 9 || body[3] != 0x6C || body[4] != 2 || len - 9 != static_cast<size_t>(body[7] | body[8] << 8))
                bad = "malformed GAS initial request";
            h.msg.token = len > 2 ? body[2] : 0;
        } else {
            // The length test comes first and guards the later reads. The two length bytes must
            // account for everything after the 13-byte fixed part: a 23-byte body has to say 10.
            if (len < 13 || body[7] != 0x6C || body[8] != 2 || len - 13 != static_cast<size_t>(body[11] | body[12] << 8))
                bad = "malformed GAS initial response";
            h.msg.token = len > 2 ? body[2] : 0;
            h.status = len > 4 ? (body[3] | body[4] << 8) : -1;
        }
        // The ANQP vendor-specific element inside, when there is one.
        const size_t q = body[1] == 10 ? 9 : 13;
        // q is where the query or response starts. An empty one has no element to check and
        // passes.
        if (bad.empty() && len > q) {
            // The inner length must cover exactly what follows its four-byte header: ten bytes
            // from q on must say 6. The tests for size come before the comparison of the four
            // bytes at q + 4, which they keep within the frame.
            if (len - q < 4 || body[q] != 0xDD || body[q + 1] != 0xDD ||
                len - q - 4 != static_cast<size_t>(body[q + 2] | body[q + 3] << 8) || len - q < 10 ||
                std::memcmp(&body[q + 4], "\x50\x6F\x9A\x09", 4) != 0)
                bad = "malformed ANQP vendor-specific element";
        }
        h.line = std::string(body[1] == 10 ? "GAS_INITIAL_REQ" : "GAS_INITIAL_RESP") + " from " + mac_text(ta);
        const uint8_t token = h.msg.token;
        const bool request = body[1] == 10;
        record(p, h, bad);
        // A malformed request is recorded but gets no answer.
        if (request && bad.empty() && c.answer && !p->silent)
            answer_gas(p, ta, token);
        return;
    }
    std::string why;
    const bool ok = sim_p2p_decode_public(body, len, &h.msg, &why);
    h.line = std::string(sim_p2p_subtype_name(h.msg.subtype)) + " from " + mac_text(ta) + " token " +
             std::to_string(h.msg.token);
    if (!ok) {
        // A decoding failure counts only for vendor-specific public action frames (category 4,
        // action 9) long enough to hold the header. Other action frames are not P2P and leave no
        // trace.
        if (len >= 6 && body[0] == 4 && body[1] == 9)
            record(p, h, why);
        return;
    }
    if (const sim_p2p_attr *s = h.msg.get(SIM_P2P_STATUS))
        h.status = s->body[0];
    if (const sim_p2p_attr *d = h.msg.get(SIM_P2P_DEVICE_INFO)) {
        h.has_dev = sim_p2p_dev_info_decode(d->body, &h.dev, &why);
        // Device Info has to describe the transmitter, except in an Invitation Request, where the
        // addresses may differ. A mismatch is recorded and the frame goes unanswered.
        if (h.dev.addr != h.ta && h.msg.subtype != SIM_P2P_INVITE_REQ) {
            record(p, h, "device info of " + mac_text(h.dev.addr.data()) + " from its transmitter " + mac_text(ta));
            return;
        }
    }
    if (const sim_p2p_attr *l = h.msg.get(SIM_P2P_CHANNEL_LIST)) {
        std::array<uint8_t, 3> country;
        sim_p2p_chan_list_decode(l->body, &country, &h.chans, &why);
    }
    const uint8_t subtype = h.msg.subtype;
    std::string bad;
    // Only a successful Confirmation is checked, since a failed one sets up no group.
    if (subtype == SIM_P2P_GO_NEG_CONF && h.status == 0) {
        // The Confirmation of a requester that owns the group names the
        // group (its Group ID) and where it will run.
        bool owns = false;
        {
            // Held just for the lookup, because record() below takes the same mutex.
            std::lock_guard<std::mutex> g(p->lock);
            for (const std::array<uint8_t, 6> &o : p->owners)
                owns = owns || o == h.ta;
        }
        if (owns && !h.msg.get(SIM_P2P_GROUP_ID))
            bad = "the group owner's Confirmation carries no P2P Group ID";
        else if (owns && !h.msg.get(SIM_P2P_OPERATING_CHANNEL))
            bad = "the group owner's Confirmation carries no Operating Channel";
    }
    // record() takes h over, but the answers still need its attributes, channels and token.
    const sim_p2p_heard copy = h;
    // Recorded before any answer, so the request is already in the log when its response goes on
    // the air. It also happens when the device does not answer.
    record(p, std::move(h), bad);
    if (!c.answer || p->silent)
        return;
    // Responses other than a GO Negotiation Response, Confirmations and Device Discoverability
    // Requests are recorded without an answer.
    switch (subtype) {
    case SIM_P2P_GO_NEG_REQ: answer_go_neg_req(p, ta, copy); break;
    case SIM_P2P_GO_NEG_RESP: answer_go_neg_resp(p, ta, copy); break;
    case SIM_P2P_INVITE_REQ: answer_invite_req(p, ta, copy); break;
    case SIM_P2P_PROV_DISC_REQ: answer_prov_disc_req(p, ta, copy); break;
    default: break;
    }
}

bool acks(void *ctx, const UCHAR *frame, size_t len)
{
    auto *p = static_cast<sim_p2p_peer *>(ctx);
    // The receiver address takes bytes 4 to 9, hence the minimum of 10. Broadcast frames do not
    // match and are not acknowledged.
    return len >= 10 && std::memcmp(frame + 4, p->cfg.addr.data(), 6) == 0;
}

} // namespace

sim_p2p_peer *sim_p2p_peer_create(sim_air *air, const sim_p2p_peer_config &c)
{
    auto *p = new sim_p2p_peer;
    p->air = air;
    // The configuration must be in place before the peer is added, since the air may call hear()
    // with p from then on.
    p->cfg = c;
    p->index = sim_air_add_peer(air, hear, p);
    sim_air_set_peer_freq(air, p->index, c.freq);
    sim_air_set_peer_acker(air, p->index, acks, p);
    return p;
}

void sim_p2p_peer_destroy(sim_p2p_peer *p)
{
    if (!p)
        return;
    // The air holds p as the context of its callbacks, so the peer leaves the air before it is
    // deleted.
    sim_air_remove_peer(p->air, p->index);
    delete p;
}

void sim_p2p_peer_tune(sim_p2p_peer *p, USHORT freq)
{
    // Stored as well as passed to the air: answer_probe() derives the announced channel from it,
    // and a device that stops being silent returns to it.
    p->cfg.freq = freq;
    sim_air_set_peer_freq(p->air, p->index, freq);
}

void sim_p2p_peer_set_silent(sim_p2p_peer *p, bool silent)
{
    // Stops hear() from answering a frame it is still handling; the frequency change below keeps
    // later ones away.
    p->silent = silent;
    // Gone from every channel: it neither hears nor acknowledges a frame.
    sim_air_set_peer_freq(p->air, p->index, silent ? 1 : p->cfg.freq);
}

size_t sim_p2p_peer_probes_answered(sim_p2p_peer *p) { return p->probes_answered; }

std::vector<sim_p2p_heard> sim_p2p_peer_heard(sim_p2p_peer *p)
{
    // Returns a copy made under the lock, so the caller can walk it while further frames arrive.
    std::lock_guard<std::mutex> g(p->lock);
    return p->heard;
}

size_t sim_p2p_peer_heard_count(sim_p2p_peer *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->heard.size();
}

std::vector<std::string> sim_p2p_peer_violations(sim_p2p_peer *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->violations;
}

std::vector<sim_bytes> sim_p2p_peer_sent(sim_p2p_peer *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->sent;
}

void sim_p2p_peer_forget(sim_p2p_peer *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    // Swapping with an empty vector also frees the memory, which clear() would keep. The owners
    // list stays, so a Confirmation still to come is checked, and so do the probe count and the
    // sequence number.
    std::vector<sim_p2p_heard>().swap(p->heard);
    std::vector<sim_p2p_heard>().swap(p->probe_answers);
    std::vector<sim_bytes>().swap(p->sent);
}

void sim_p2p_peer_send_request(sim_p2p_peer *p, uint8_t subtype, const uint8_t to[6], uint8_t token)
{
    const sim_p2p_peer_config &c = p->cfg;
    sim_bytes a;
    bool wps = false;
    switch (subtype) {
    case SIM_P2P_GO_NEG_REQ:
        sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
        // The configured byte goes out whole, tie breaker included: the default 7 << 1 offers
        // intent 7 with tie breaker 0.
        sim_p2p_put_attr(&a, SIM_P2P_GO_INTENT, {c.go_intent});
        sim_p2p_put_attr(&a, SIM_P2P_CONFIG_TIMEOUT, {10, 10});
        sim_p2p_put_attr(&a, SIM_P2P_LISTEN_CHANNEL, chan_body(c.country, c.listen_class, c.listen_chan));
        // Two 16-bit values, low byte first: 100 and 500.
        sim_p2p_put_attr(&a, SIM_P2P_EXT_LISTEN, {0x64, 0, 0xF4, 0x01});
        sim_p2p_put_attr(&a, SIM_P2P_INTENDED_ADDR, sim_bytes(c.intended.begin(), c.intended.end()));
        sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, sim_p2p_chan_list_encode(c.country, c.chans));
        sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(own_dev_info(c)));
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, chan_body(c.country, c.op_class, c.op_chan));
        wps = true;
        break;
    case SIM_P2P_INVITE_REQ:
        sim_p2p_put_attr(&a, SIM_P2P_CONFIG_TIMEOUT, {10, 0});
        sim_p2p_put_attr(&a, SIM_P2P_INVITATION_FLAGS, {0});
        sim_p2p_put_attr(&a, SIM_P2P_OPERATING_CHANNEL, chan_body(c.country, c.op_class, c.op_chan));
        // The BSSID is the intended interface address, while the Group ID below carries the device
        // address.
        sim_p2p_put_attr(&a, SIM_P2P_GROUP_BSSID, sim_bytes(c.intended.begin(), c.intended.end()));
        sim_p2p_put_attr(&a, SIM_P2P_CHANNEL_LIST, sim_p2p_chan_list_encode(c.country, c.chans));
        sim_p2p_put_attr(&a, SIM_P2P_GROUP_ID, group_id(c));
        sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(own_dev_info(c)));
        break;
    case SIM_P2P_PROV_DISC_REQ:
        sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
        sim_p2p_put_attr(&a, SIM_P2P_DEVICE_INFO, sim_p2p_dev_info_encode(own_dev_info(c)));
        wps = true;
        break;
    case SIM_P2P_DEV_DISC_REQ:
        // The device asked for is a fixed address, independent of the configuration.
        sim_p2p_put_attr(&a, SIM_P2P_DEVICE_ID, {0x02, 0x00, 0x00, 0x5A, 0x50, 0x09});
        sim_p2p_put_attr(&a, SIM_P2P_GROUP_ID, group_id(c));
        break;
    // Any other subtype, responses included, sends nothing.
    default: return;
    }
    // A request names its recipient as the BSSID.
    send_p2p(p, to, to, subtype, token, a, true, wps);
}

void sim_p2p_peer_send_gas_request(sim_p2p_peer *p, const uint8_t to[6], uint8_t token)
{
    // The nine-byte fixed part of a request, ending in the query length 10, which matches the ten
    // bytes appended next.
    sim_bytes b = {4, 10, token, 0x6C, 0x02, 0x00, 0x00, 10, 0};
    b.insert(b.end(), {0xDD, 0xDD, 6, 0, 0x50, 0x6F, 0x9A, 9, 0, 0});
    put_frame(p, 0xD0, to, to, b);
}

void sim_p2p_peer_send_probe_request(sim_p2p_peer *p)
{
    const sim_p2p_peer_config &c = p->cfg;
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    sim_bytes b = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    b.insert(b.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    sim_bytes w;
    // A shorter WPS element than wps_element() builds: device type and name are left out.
    sim_wps_put(&w, 0x104A, {0x10});
    sim_wps_put(&w, 0x1008, {static_cast<uint8_t>(c.config_methods >> 8), static_cast<uint8_t>(c.config_methods)});
    const sim_bytes we = sim_vendor_elements(SIM_WPS_OUI_TYPE, w, c.chunk);
    b.insert(b.end(), we.begin(), we.end());
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {c.dev_cap, c.group_cap});
    sim_p2p_put_attr(&a, SIM_P2P_LISTEN_CHANNEL, chan_body(c.country, c.listen_class, c.listen_chan));
    const sim_bytes e = sim_p2p_elements(a, c.chunk, c.split_mid_attribute);
    b.insert(b.end(), e.begin(), e.end());
    // Both the receiver and the BSSID are broadcast, so the search is not tied to one device or
    // group.
    put_frame(p, 0x40, bcast, bcast, b);
}

std::vector<sim_p2p_heard> sim_p2p_peer_probe_answers(sim_p2p_peer *p)
{
    std::lock_guard<std::mutex> g(p->lock);
    return p->probe_answers;
}
