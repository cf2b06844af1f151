// The simulated peers' own Wi-Fi Direct codec.
#include "sim/sim_p2p.h"
#include <algorithm>
#include <cstdio>

namespace {

// Gives decimal text: 221 reads "221" in the refusal messages.
std::string hex8(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%u", v);
    return b;
}

// Fills in the reason, if why isn't null, and returns false for the caller to pass on.
bool fail(std::string *why, const std::string &text)
{
    if (why)
        *why = text;
    return false;
}

// Exact body lengths of the attributes that have one.
int fixed_len(uint8_t id)
{
    switch (id) {
    case SIM_P2P_STATUS:
    case SIM_P2P_MINOR_REASON:
    case SIM_P2P_GO_INTENT:
    case SIM_P2P_INVITATION_FLAGS: return 1;
    case SIM_P2P_CAPABILITY:
    case SIM_P2P_CONFIG_TIMEOUT: return 2;
    case SIM_P2P_EXT_LISTEN: return 4;
    case SIM_P2P_LISTEN_CHANNEL:
    case SIM_P2P_OPERATING_CHANNEL: return 5;
    case SIM_P2P_DEVICE_ID:
    case SIM_P2P_GROUP_BSSID:
    case SIM_P2P_INTENDED_ADDR: return 6;
    // No fixed length: this covers the variable attributes and unknown ids, so sim_p2p_attrs()
    // keeps an unknown attribute instead of refusing it.
    default: return -1;
    }
}

// WPS fields are big-endian, whereas P2P attribute lengths are little-endian; the two must not
// share a reader.
uint16_t rd16be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

} // namespace

const char *sim_p2p_subtype_name(uint8_t s)
{
    static const char *names[] = {"GO_NEG_REQ", "GO_NEG_RESP", "GO_NEG_CONF", "INVITE_REQ", "INVITE_RESP",
                                  "DEV_DISC_REQ", "DEV_DISC_RESP", "PROV_DISC_REQ", "PROV_DISC_RESP"};
    // The subtype indexes the table directly, so the names must stay in subtype order and the
    // bound must match their number.
    return s < 9 ? names[s] : "UNKNOWN";
}

// Joins the payloads of the vendor elements with this OUI and type, in frame order, so an
// attribute split across two elements comes out whole. *present tells an element with an empty
// payload from no element. After a refusal out may hold the payloads gathered so far.
bool sim_p2p_gather(const uint8_t *ies, size_t len, uint32_t oui_type, sim_bytes *out, bool *present,
                    std::string *why)
{
    out->clear();
    *present = false;
    size_t at = 0;
    while (at < len) {
        // The first test must come first: it ensures the length byte exists and keeps the second
        // subtraction from wrapping.
        if (len - at < 2 || len - at - 2 < ies[at + 1])
            return fail(why, "element " + hex8(ies[at]) + " at " + hex8(static_cast<unsigned>(at)) +
                                 " runs past the frame");
        const uint8_t id = ies[at], n = ies[at + 1];
        const uint8_t *b = ies + at + 2;
        // At least four body bytes are needed for the OUI and type; a length of exactly 4 sets
        // *present and adds no payload.
        if (id == 0xDD && n >= 4 &&
            (static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]) == oui_type) {
            *present = true;
            out->insert(out->end(), b + 4, b + n);
        }
        at += 2u + n;
    }
    return true;
}

// Takes the joined payload of sim_p2p_gather(), splits it into attributes and checks the ones
// whose format it knows. Repeated ids are kept in order. On a refusal out still holds the
// attributes before the bad one.
bool sim_p2p_attrs(const sim_bytes &p, std::vector<sim_p2p_attr> *out, std::string *why)
{
    out->clear();
    size_t at = 0;
    while (at < p.size()) {
        if (p.size() - at < 3)
            return fail(why, "attribute header cut at " + hex8(static_cast<unsigned>(at)));
        const uint8_t id = p[at];
        // The length is little-endian and leaves out the three header bytes: 05 00 means 5 body
        // bytes and a step of 8.
        const size_t n = p[at + 1] | p[at + 2] << 8;
        if (p.size() - at - 3 < n)
            return fail(why, "attribute " + hex8(id) + " of " + hex8(static_cast<unsigned>(n)) + " bytes runs past the end");
        sim_p2p_attr a;
        a.id = id;
        a.body.assign(p.begin() + static_cast<long>(at) + 3, p.begin() + static_cast<long>(at + 3 + n));
        at += 3 + n;
        // This check must come before those below: it guarantees the one byte that the GO intent
        // test reads.
        const int fl = fixed_len(id);
        if (fl >= 0 && a.body.size() != static_cast<size_t>(fl))
            return fail(why, "attribute " + hex8(id) + " has " + hex8(static_cast<unsigned>(n)) + " bytes, not " + hex8(fl));
        std::string w;
        // The decoders run here for their verdict alone; their results are dropped, and a user of
        // the attribute decodes the body again.
        if (id == SIM_P2P_CHANNEL_LIST) {
            std::array<uint8_t, 3> c;
            std::vector<sim_p2p_chan_entry> l;
            if (!sim_p2p_chan_list_decode(a.body, &c, &l, &w))
                return fail(why, "channel list: " + w);
        } else if (id == SIM_P2P_DEVICE_INFO) {
            sim_p2p_dev_info d;
            if (!sim_p2p_dev_info_decode(a.body, &d, &w))
                return fail(why, "device info: " + w);
        } else if (id == SIM_P2P_GROUP_ID && (n < 6 || n > 38)) {
            // A 6-byte device address and an SSID of 0 to 32 bytes.
            return fail(why, "group ID of " + hex8(static_cast<unsigned>(n)) + " bytes");
        } else if (id == SIM_P2P_NOA && (n < 2 || (n - 2) % 13)) {
            // Index and window bytes, then descriptors of 13 bytes, so 2, 15 and 28 are valid
            // lengths.
            return fail(why, "notice of absence of " + hex8(static_cast<unsigned>(n)) + " bytes");
        } else if (id == SIM_P2P_GO_INTENT && (a.body[0] >> 1) > 15) {
            // The intent sits above the tie-breaker bit: 0x1F is intent 15 and passes, 0x20 is 16
            // and is refused.
            return fail(why, "GO intent " + hex8(a.body[0] >> 1));
        }
        out->push_back(std::move(a));
    }
    return true;
}

// A three-byte country string, then entries of operating class, channel count and channels. Class
// 81 with channels 1, 6 and 11 is 51 03 01 06 0B. A country string without entries is accepted.
bool sim_p2p_chan_list_decode(const sim_bytes &b, std::array<uint8_t, 3> *country,
                              std::vector<sim_p2p_chan_entry> *out, std::string *why)
{
    out->clear();
    if (b.size() < 3)
        return fail(why, "shorter than its country string");
    std::copy(b.begin(), b.begin() + 3, country->begin());
    size_t at = 3;
    while (at < b.size()) {
        if (b.size() - at < 2)
            return fail(why, "entry header cut");
        sim_p2p_chan_entry e;
        e.op_class = b[at];
        const size_t n = b[at + 1];
        at += 2;
        if (b.size() - at < n)
            return fail(why, "class " + hex8(e.op_class) + " lists more channels than it holds");
        if (n == 0)
            return fail(why, "class " + hex8(e.op_class) + " without channels");
        e.chans.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        out->push_back(std::move(e));
    }
    return true;
}

// Reads the fixed part, the secondary device types and a device name that must end the body
// exactly. d is filled while reading, so after a refusal it may be partly written.
bool sim_p2p_dev_info_decode(const sim_bytes &b, sim_p2p_dev_info *d, std::string *why)
{
    // Address 6, config methods 2, primary type 8 and the secondary count 1 make 17.
    if (b.size() < 17)
        return fail(why, "shorter than 17 bytes");
    std::copy(b.begin(), b.begin() + 6, d->addr.begin());
    d->config_methods = rd16be(&b[6]);
    std::copy(b.begin() + 8, b.begin() + 16, d->primary.begin());
    const size_t nsec = b[16];
    size_t at = 17;
    if (b.size() - at < 8 * nsec)
        return fail(why, "secondary device types past the end");
    d->secondary.clear();
    for (size_t i = 0; i < nsec; ++i, at += 8) {
        std::array<uint8_t, 8> t;
        std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 8), t.begin());
        d->secondary.push_back(t);
    }
    if (b.size() - at < 4)
        return fail(why, "no device name");
    // The name is a WPS TLV with a big-endian type and length, even though it sits inside a P2P
    // attribute.
    if (rd16be(&b[at]) != 0x1011)
        return fail(why, "device name of type " + hex8(rd16be(&b[at])));
    const size_t n = rd16be(&b[at + 2]);
    at += 4;
    // The length must match what is left, so both a cut name and trailing bytes are refused.
    if (b.size() - at != n)
        return fail(why, "device name of " + hex8(static_cast<unsigned>(n)) + " bytes in " +
                             hex8(static_cast<unsigned>(b.size() - at)));
    if (n > 32)
        return fail(why, "device name longer than 32 bytes");
    d->name.assign(b.begin() + static_cast<long>(at), b.end());
    return true;
}

// Maps the type to the value of each TLV. If a type repeats, the later value replaces the earlier
// one. An empty payload gives an empty map and succeeds.
bool sim_wps_decode(const sim_bytes &p, std::map<uint16_t, sim_bytes> *out, std::string *why)
{
    out->clear();
    size_t at = 0;
    while (at < p.size()) {
        if (p.size() - at < 4)
            return fail(why, "WPS TLV header cut");
        const uint16_t type = rd16be(&p[at]);
        const size_t n = rd16be(&p[at + 2]);
        if (p.size() - at - 4 < n)
            return fail(why, "WPS TLV " + hex8(type) + " past the end");
        (*out)[type].assign(p.begin() + static_cast<long>(at + 4), p.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
    }
    return true;
}

// Returns the first attribute with this id or null. The pointer goes into attrs, so it is valid
// only until that vector changes or goes away.
const sim_p2p_attr *sim_p2p_find(const std::vector<sim_p2p_attr> &attrs, uint8_t id)
{
    for (const sim_p2p_attr &a : attrs)
        if (a.id == id)
            return &a;
    return nullptr;
}

const sim_p2p_attr *sim_p2p_msg::get(uint8_t id) const { return sim_p2p_find(attrs, id); }

// For callers that need no reason: a missing P2P element and a malformed one both give an empty
// list.
std::vector<sim_p2p_attr> sim_p2p_attrs_of(const uint8_t *ies, size_t len)
{
    sim_bytes gathered;
    bool present = false;
    std::string why;
    std::vector<sim_p2p_attr> out;
    // sim_p2p_attrs() may have stored attributes before it refused, so out is cleared rather than
    // returned half filled.
    if (!sim_p2p_gather(ies, len, SIM_P2P_OUI_TYPE, &gathered, &present, &why) || !present ||
        !sim_p2p_attrs(gathered, &out, &why))
        out.clear();
    return out;
}

// Checks the frame head, gathers the P2P and WPS payloads separately, decodes both and then checks
// that the subtype's attributes are there. m is filled along the way, so a refused frame may still
// show its subtype, token and attributes.
bool sim_p2p_decode_public(const uint8_t *body, size_t len, sim_p2p_msg *m, std::string *why)
{
    // Public action category 4, vendor-specific action 9, then OUI 50-6F-9A with type 9; the
    // subtype and token complete the eight bytes.
    if (len < 8 || body[0] != 4 || body[1] != 9 || body[2] != 0x50 || body[3] != 0x6F || body[4] != 0x9A ||
        body[5] != 9)
        return fail(why, "not a P2P public action frame");
    m->subtype = body[6];
    m->token = body[7];
    m->elements.assign(body + 8, body + len);
    sim_bytes p2p, wps;
    bool wps_present = false;
    std::string w;
    if (!sim_p2p_gather(body + 8, len - 8, SIM_P2P_OUI_TYPE, &p2p, &m->has_p2p, &w) ||
        !sim_p2p_gather(body + 8, len - 8, SIM_WPS_OUI_TYPE, &wps, &wps_present, &w))
        return fail(why, w);
    if (!sim_p2p_attrs(p2p, &m->attrs, &w))
        return fail(why, w);
    if (!sim_wps_decode(wps, &m->wps, &w))
        return fail(why, w);
    // What each frame must carry.
    std::vector<uint8_t> need;
    switch (m->subtype) {
    case SIM_P2P_GO_NEG_REQ:
        need = {SIM_P2P_CAPABILITY, SIM_P2P_GO_INTENT, SIM_P2P_CONFIG_TIMEOUT, SIM_P2P_LISTEN_CHANNEL,
                SIM_P2P_INTENDED_ADDR, SIM_P2P_CHANNEL_LIST, SIM_P2P_DEVICE_INFO, SIM_P2P_OPERATING_CHANNEL};
        break;
    case SIM_P2P_GO_NEG_RESP:
        need = {SIM_P2P_STATUS, SIM_P2P_CAPABILITY, SIM_P2P_GO_INTENT, SIM_P2P_CONFIG_TIMEOUT,
                SIM_P2P_INTENDED_ADDR, SIM_P2P_CHANNEL_LIST, SIM_P2P_DEVICE_INFO};
        break;
    case SIM_P2P_GO_NEG_CONF: need = {SIM_P2P_STATUS, SIM_P2P_CAPABILITY, SIM_P2P_CHANNEL_LIST}; break;
    case SIM_P2P_INVITE_REQ:
        need = {SIM_P2P_CONFIG_TIMEOUT, SIM_P2P_INVITATION_FLAGS, SIM_P2P_GROUP_ID, SIM_P2P_DEVICE_INFO};
        break;
    case SIM_P2P_INVITE_RESP: need = {SIM_P2P_STATUS, SIM_P2P_CONFIG_TIMEOUT}; break;
    case SIM_P2P_DEV_DISC_REQ: need = {SIM_P2P_DEVICE_ID, SIM_P2P_GROUP_ID}; break;
    case SIM_P2P_DEV_DISC_RESP: need = {SIM_P2P_STATUS}; break;
    case SIM_P2P_PROV_DISC_REQ: need = {SIM_P2P_CAPABILITY, SIM_P2P_DEVICE_INFO}; break;
    // Needs no attribute, so this subtype passes even without a P2P element.
    case SIM_P2P_PROV_DISC_RESP: break;
    default: return fail(why, "unknown subtype " + hex8(m->subtype));
    }
    // The order of the list decides which missing attribute the message names.
    for (uint8_t id : need)
        if (!m->get(id))
            return fail(why, std::string(sim_p2p_subtype_name(m->subtype)) + " without attribute " + hex8(id));
    return true;
}

// The length goes out low byte first in 16 bits, so the body must be at most 65535 bytes.
void sim_p2p_put_attr(sim_bytes *out, uint8_t id, const sim_bytes &body)
{
    out->push_back(id);
    out->push_back(static_cast<uint8_t>(body.size()));
    out->push_back(static_cast<uint8_t>(body.size() >> 8));
    out->insert(out->end(), body.begin(), body.end());
}

// The channel count is one byte, so an entry can hold at most 255. An entry without channels is
// written with count 0, which sim_p2p_chan_list_decode() refuses.
sim_bytes sim_p2p_chan_list_encode(const std::array<uint8_t, 3> &country, const std::vector<sim_p2p_chan_entry> &l)
{
    sim_bytes b(country.begin(), country.end());
    for (const sim_p2p_chan_entry &e : l) {
        b.push_back(e.op_class);
        b.push_back(static_cast<uint8_t>(e.chans.size()));
        b.insert(b.end(), e.chans.begin(), e.chans.end());
    }
    return b;
}

// The layout sim_p2p_dev_info_decode() reads. The name's length isn't limited here, but the
// decoder refuses one above 32 bytes.
sim_bytes sim_p2p_dev_info_encode(const sim_p2p_dev_info &d)
{
    sim_bytes b(d.addr.begin(), d.addr.end());
    b.push_back(static_cast<uint8_t>(d.config_methods >> 8));
    b.push_back(static_cast<uint8_t>(d.config_methods));
    b.insert(b.end(), d.primary.begin(), d.primary.end());
    b.push_back(static_cast<uint8_t>(d.secondary.size()));
    for (const auto &t : d.secondary)
        b.insert(b.end(), t.begin(), t.end());
    sim_wps_put(&b, 0x1011, sim_bytes(d.name.begin(), d.name.end()));
    return b;
}

// Spreads a payload over as many vendor elements as it takes, without regard to attribute borders;
// sim_p2p_gather() joins them again.
sim_bytes sim_vendor_elements(uint32_t oui_type, const sim_bytes &payload, size_t chunk)
{
    // An element body holds 255 bytes and the OUI and type take four, leaving 251. A chunk of 0
    // asks for that maximum. A payload of 300 then gives pieces of 251 and 49, with length bytes
    // 255 and 53.
    if (chunk == 0 || chunk > 251)
        chunk = 251;
    sim_bytes out;
    size_t at = 0;
    // The body runs at least once, so an empty payload still gives one element, of length 4.
    do {
        const size_t n = payload.size() - at < chunk ? payload.size() - at : chunk;
        out.push_back(0xDD);
        out.push_back(static_cast<uint8_t>(4 + n));
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(oui_type >> s));
        out.insert(out.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < payload.size());
    return out;
}

// With mid_attribute set, elements may split attributes anywhere. Otherwise attributes are
// collected in pending and sent out before the next one would exceed chunk. With chunk 20 and
// attributes of 5, 9 and 12 bytes including headers, the elements carry 14 and 12.
sim_bytes sim_p2p_elements(const sim_bytes &attrs, size_t chunk, bool mid_attribute)
{
    if (chunk == 0 || chunk > 251)
        chunk = 251;
    // Empty attrs must go this way too: the loop below would return no element at all.
    if (mid_attribute || attrs.empty())
        return sim_vendor_elements(SIM_P2P_OUI_TYPE, attrs, chunk);
    sim_bytes out, pending;
    auto flush = [&] {
        if (!pending.empty()) {
            // Uses the full 251 rather than chunk, so an attribute longer than chunk stays whole
            // in its own element and is split only above 251 bytes.
            const sim_bytes e = sim_vendor_elements(SIM_P2P_OUI_TYPE, pending, 251);
            out.insert(out.end(), e.begin(), e.end());
            pending.clear();
        }
    };
    size_t at = 0;
    while (at < attrs.size()) {
        // The step is an attribute with its header, limited to what is left, so a cut header or an
        // overlong length is carried through as it stands without reading past the end.
        const size_t n = attrs.size() - at < 3 ? attrs.size() - at
                                               : std::min(attrs.size() - at, size_t(3) + (attrs[at + 1] | attrs[at + 2] << 8));
        if (pending.size() + n > chunk)
            flush();
        pending.insert(pending.end(), attrs.begin() + static_cast<long>(at), attrs.begin() + static_cast<long>(at + n));
        if (pending.size() >= chunk)
            flush();
        at += n;
    }
    flush();
    return out;
}

// Type and length are both written high byte first, the reverse of sim_p2p_put_attr().
void sim_wps_put(sim_bytes *out, uint16_t type, const sim_bytes &value)
{
    out->push_back(static_cast<uint8_t>(type >> 8));
    out->push_back(static_cast<uint8_t>(type));
    out->push_back(static_cast<uint8_t>(value.size() >> 8));
    out->push_back(static_cast<uint8_t>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
}

// Writes the eight-byte head that sim_p2p_decode_public() checks and puts the finished elements
// behind it; whether they suit the subtype isn't checked.
sim_bytes sim_p2p_public_frame(uint8_t subtype, uint8_t token, const sim_bytes &elements)
{
    const uint8_t head[8] = {4, 9, 0x50, 0x6F, 0x9A, 9, subtype, token};
    sim_bytes b(sizeof head + elements.size());
    std::copy(head, head + sizeof head, b.begin());
    std::copy(elements.begin(), elements.end(), b.begin() + sizeof head);
    return b;
}

// Reads client descriptors one after another, each behind a length byte that doesn't count itself.
// An empty body gives an empty list. On a refusal out keeps the clients before the bad one.
bool sim_p2p_group_info_decode(const sim_bytes &b, std::vector<sim_p2p_client_info> *out, std::string *why)
{
    out->clear();
    size_t at = 0;
    while (at < b.size()) {
        const size_t n = b[at];
        if (b.size() - at - 1 < n)
            return fail(why, "client descriptor " + std::to_string(out->size()) + " runs past the attribute");
        // Two addresses and the capability byte make 13; config methods 2, primary type 8 and the
        // secondary count 1 make 11.
        if (n < 13 + 11)
            return fail(why, "client descriptor " + std::to_string(out->size()) + " of " + std::to_string(n) +
                                 " bytes");
        const uint8_t *d = &b[at + 1];
        sim_p2p_client_info c;
        std::copy(d + 6, d + 12, c.iface.begin());
        c.dev_cap = d[12];
        // The rest reads as a Device Info body behind the device address.
        sim_bytes dev(d, d + 6);
        // Leaves out the interface address and the capability, which have no place in a Device
        // Info body. The least descriptor, 24 bytes, gives 6 + 11 = 17.
        dev.insert(dev.end(), d + 13, d + n);
        std::string w;
        if (!sim_p2p_dev_info_decode(dev, &c.dev, &w))
            return fail(why, "client descriptor " + std::to_string(out->size()) + ": " + w);
        out->push_back(std::move(c));
        at += 1 + n;
    }
    return true;
}

// Refuses a wrong length without a reason or a change to out. A two-byte body is valid and has no
// descriptors.
bool sim_p2p_noa_decode(const sim_bytes &b, sim_p2p_noa *out)
{
    if (b.size() < 2 || (b.size() - 2) % 13 != 0)
        return false;
    auto rd32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    out->index = b[0];
    // One byte holds both values: 0x8A is a window of 10 with the flag set.
    out->ctwindow = b[1] & 0x7F;
    out->oppps = (b[1] & 0x80) != 0;
    out->descs.clear();
    // A descriptor is a count byte and three little-endian 32-bit values, 13 bytes in all, and the
    // length check above ensures the last one is complete.
    for (size_t at = 2; at < b.size(); at += 13) {
        sim_p2p_noa_desc d;
        d.count = b[at];
        d.duration = rd32(at + 1);
        d.interval = rd32(at + 5);
        d.start = rd32(at + 9);
        out->descs.push_back(d);
    }
    return true;
}

// The inverse of sim_p2p_noa_decode(). The window keeps its low seven bits, so 128 would be
// written as 0.
sim_bytes sim_p2p_noa_encode(uint8_t index, uint8_t ctwindow, bool oppps, const std::vector<sim_p2p_noa_desc> &ds)
{
    sim_bytes b = {index, static_cast<uint8_t>((ctwindow & 0x7F) | (oppps ? 0x80 : 0))};
    for (const sim_p2p_noa_desc &d : ds) {
        b.push_back(d.count);
        // The order duration, interval, start must match the decoder's offsets 1, 5 and 9.
        for (uint32_t v : {d.duration, d.interval, d.start})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return b;
}
