// Element reading and writing of the simulated peers.
#include "sim/sim_ie_parse.h"
#include <algorithm>
#include <iterator>
#include <cstdio>

namespace {

// A forward cursor over an element body. Its reads don't check bounds, so a parser compares left()
// with the bytes it needs before it calls them. It holds a reference, so the vector must outlive
// the reader and keep its size.
struct reader {
    const std::vector<uint8_t> &b;
    size_t pos = 0;
    // pos must not pass the end: the subtraction is unsigned and would wrap to a huge count, which
    // the parsers' length checks would accept.
    size_t left() const { return b.size() - pos; }
    uint8_t u8() { return b[pos++]; }
    uint16_t u16()
    {
        uint16_t v = static_cast<uint16_t>(b[pos] | b[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 24;
        pos += 4;
        return v;
    }
    // Suites don't follow the little-endian order of u16() and u32(): the OUI comes first as
    // written, then the type. Bytes 00 0F AC 04 give 0x000FAC04, the layout sim_suite() builds.
    uint32_t suite()
    {
        uint32_t v = uint32_t(b[pos]) << 16 | uint32_t(b[pos + 1]) << 8 | b[pos + 2];
        v = v << 8 | b[pos + 3];
        pos += 4;
        return v;
    }
};

// Stores the reason if the caller gave a place for it and returns false, so that a parser can
// refuse in one return statement. why may be null.
bool fail(std::string *why, const std::string &text)
{
    if (why)
        *why = text;
    return false;
}

// Low byte first, as reader::u16() reads it: 0x0102 goes out as 02 01.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
// The inverse of reader::suite(): 0x000FAC04 goes out as 00 0F AC 04.
void put_suite(std::vector<uint8_t> &v, uint32_t s)
{
    v.push_back(static_cast<uint8_t>(s >> 24));
    v.push_back(static_cast<uint8_t>(s >> 16));
    v.push_back(static_cast<uint8_t>(s >> 8));
    v.push_back(static_cast<uint8_t>(s));
}

// Suites after a version and group suite: pairwise list, AKM list, and
// the optional tail; shared by RSN and WPA.
bool parse_suites(reader &r, sim_rsn *out, bool rsn, std::string *why)
{
    if (r.left() < 2)
        return true; // a group suite alone is allowed
    uint16_t n = r.u16();
    if (n == 0)
        return fail(why, "pairwise suite count 0");
    // Must come before the loop, because suite() reads unchecked. A count of 2 needs eight bytes.
    // The product can't overflow: at most 4 * 65535 = 262140.
    if (r.left() < 4u * n)
        return fail(why, "pairwise suites run past the element");
    for (uint16_t i = 0; i < n; ++i)
        out->pairwise.push_back(r.suite());
    // The element may end on a field boundary, so nothing left is a success, while a next field
    // that is cut short is a refusal.
    if (r.left() == 0)
        return true;
    if (r.left() < 2)
        return fail(why, "AKM count cut short");
    n = r.u16();
    if (n == 0)
        return fail(why, "AKM suite count 0");
    if (r.left() < 4u * n)
        return fail(why, "AKM suites run past the element");
    for (uint16_t i = 0; i < n; ++i)
        out->akm.push_back(r.suite());
    if (r.left() == 0)
        return true;
    if (r.left() < 2)
        return fail(why, "capabilities cut short");
    // Kept apart from the value, because capabilities sent as 0 differ from none sent.
    out->has_caps = true;
    out->caps = r.u16();
    // The WPA layout ends here; PMKIDs and the group management suite belong to RSN.
    if (!rsn)
        return r.left() == 0 ? true : fail(why, "bytes behind the WPA capabilities");
    if (r.left() == 0)
        return true;
    if (r.left() < 2)
        return fail(why, "PMKID count cut short");
    n = r.u16();
    // Unlike the suite counts, a count of 0 is accepted: an element with a group management suite
    // but no PMKIDs needs the count to hold its place, as sim_ie_rsn() writes it.
    if (r.left() < 16u * n)
        return fail(why, "PMKIDs run past the element");
    for (uint16_t i = 0; i < n; ++i) {
        std::array<uint8_t, 16> id{};
        for (auto &x : id)
            x = r.u8();
        out->pmkids.push_back(id);
    }
    if (r.left() == 0)
        return true;
    if (r.left() < 4)
        return fail(why, "group management suite cut short");
    out->has_group_mgmt = true;
    out->group_mgmt = r.suite();
    return r.left() == 0 ? true : fail(why, "bytes behind the RSN element's fields");
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s;
}

// The OUI in hex and the type in decimal: 0x000FAC04 reads 00-0F-AC:4.
std::string suite_text(uint32_t s)
{
    char t[16];
    std::snprintf(t, sizeof t, "%02X-%02X-%02X:%u", (s >> 24) & 0xFF, (s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF);
    return t;
}

std::string suites_text(const std::vector<uint32_t> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        // Not a literal put in front of a temporary: a false overlap warning at -O3.
        if (i)
            s += ',';
        s += suite_text(v[i]);
    }
    return s;
}

// Optional fields are named only when the element carried them, so missing capabilities and
// capabilities of 0x0000 read differently.
std::string rsn_text(const sim_rsn &r)
{
    char t[64];
    std::string s = "group " + suite_text(r.group) + " pairwise " + suites_text(r.pairwise) + " akm " + suites_text(r.akm);
    if (r.has_caps) {
        std::snprintf(t, sizeof t, " caps 0x%04x", r.caps);
        s += t;
    }
    if (!r.pmkids.empty())
        s += " pmkids " + std::to_string(r.pmkids.size());
    if (r.has_group_mgmt)
        s += " group-mgmt " + suite_text(r.group_mgmt);
    return s;
}

} // namespace

// Walks id, length and body until the run is used up. Elements are appended to out without
// clearing it, and those before a malformed one stay there after a refusal. An empty run succeeds
// and adds nothing.
bool sim_ie_split(const uint8_t *p, size_t len, std::vector<sim_ie> *out, std::string *why)
{
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 2)
            return fail(why, "element header cut short");
        const uint8_t id = p[pos], n = p[pos + 1];
        // At least two bytes remain here, so the subtraction can't wrap. With 10 bytes left and a
        // length of 9, 8 < 9 refuses the element.
        if (len - pos - 2 < n)
            return fail(why, "element " + std::to_string(id) + " runs past the frame");
        sim_ie e;
        e.id = id;
        e.body.assign(p + pos + 2, p + pos + 2 + n);
        out->push_back(std::move(e));
        pos += 2u + n;
    }
    return true;
}

// The low seven bits are the rate in units of 500 kb/s and the top bit marks a basic rate, so 0x80
// is refused as rate 0. The bytes are passed on with that bit kept, and *rates is untouched on a
// refusal.
bool sim_parse_rates(const std::vector<uint8_t> &body, std::vector<uint8_t> *rates, std::string *why)
{
    if (body.empty())
        return fail(why, "no rates");
    for (uint8_t r : body)
        if ((r & 0x7F) == 0)
            return fail(why, "rate 0");
    *rates = body;
    return true;
}

// What follows the version may be absent: a two-byte body with version 1 succeeds and leaves the
// suites as they were. Suites and PMKIDs are appended, so pass a fresh sim_rsn; after a refusal it
// holds the fields read so far.
bool sim_parse_rsn(const std::vector<uint8_t> &body, sim_rsn *out, std::string *why)
{
    reader r{body};
    if (r.left() < 2)
        return fail(why, "no version");
    out->version = r.u16();
    if (out->version != 1)
        return fail(why, "version " + std::to_string(out->version));
    if (r.left() == 0)
        return true;
    if (r.left() < 4)
        return fail(why, "group suite cut short");
    out->group = r.suite();
    return parse_suites(r, out, true, why);
}

// The body starts at the version, so the caller first strips the OUI and type. Unlike in
// sim_parse_rsn(), the group suite is mandatory.
bool sim_parse_wpa(const std::vector<uint8_t> &body, sim_rsn *out, std::string *why)
{
    reader r{body};
    if (r.left() < 2)
        return fail(why, "no version");
    out->version = r.u16();
    if (out->version != 1)
        return fail(why, "version " + std::to_string(out->version));
    if (r.left() < 4)
        return fail(why, "group suite cut short");
    out->group = r.suite();
    return parse_suites(r, out, false, why);
}

bool sim_parse_htcap(const std::vector<uint8_t> &body, sim_htcap *out, std::string *why)
{
    // The layout is fixed at 2 + 1 + 16 + 2 + 4 + 1 = 26 bytes, so this one check covers the reads
    // below.
    if (body.size() != 26)
        return fail(why, "HT capabilities length " + std::to_string(body.size()));
    reader r{body};
    out->cap = r.u16();
    out->ampdu = r.u8();
    for (auto &x : out->mcs)
        x = r.u8();
    out->ext = r.u16();
    out->txbf = r.u32();
    out->asel = r.u8();
    // Checked after the fields are stored, so out is filled even when this refuses.
    if (out->ampdu & 0xE0)
        return fail(why, "reserved A-MPDU parameter bits set");
    return true;
}

bool sim_parse_htop(const std::vector<uint8_t> &body, sim_htop *out, std::string *why)
{
    // One primary channel byte, 5 information bytes and 16 basic MCS bytes make 22.
    if (body.size() != 22)
        return fail(why, "HT operation length " + std::to_string(body.size()));
    out->primary = body[0];
    for (int i = 0; i < 5; ++i)
        out->info[i] = body[1 + i];
    for (int i = 0; i < 16; ++i)
        out->basic_mcs[i] = body[6 + i];
    // The low two bits place the secondary channel: 0 none, 1 above, 3 below, with 2 reserved. Bit
    // 2 is the channel width, so 0x05 passes while 0x04 claims a width without the second channel
    // and is refused next.
    if ((out->info[0] & 3) == 2)
        return fail(why, "reserved secondary channel offset");
    if ((out->info[0] & 3) == 0 && (out->info[0] & 0x4))
        return fail(why, "40 MHz width without a secondary channel");
    return true;
}

bool sim_parse_wmm(const std::vector<uint8_t> &body, sim_wmm *out, std::string *why)
{
    // The size test comes first so that the six bytes indexed here and below exist.
    if (body.size() < 6 || body[0] != 0x00 || body[1] != 0x50 || body[2] != 0xF2 || body[3] != 2)
        return fail(why, "not a WMM element");
    out->subtype = body[4];
    if (body[5] != 1)
        return fail(why, "WMM version " + std::to_string(body[5]));
    if (out->subtype == 0) {
        if (body.size() != 7)
            return fail(why, "WMM information length " + std::to_string(body.size()));
        out->qos_info = body[6];
        return true;
    }
    if (out->subtype != 1)
        return fail(why, "WMM subtype " + std::to_string(out->subtype));
    // Eight leading bytes and four records of four bytes make 24.
    if (body.size() != 24)
        return fail(why, "WMM parameter length " + std::to_string(body.size()));
    out->qos_info = body[6];
    for (int i = 0; i < 4; ++i) {
        // Records start at byte 8; byte 7, behind the QoS info, is reserved and isn't looked at.
        const uint8_t *p = body.data() + 8 + 4 * i;
        sim_wmm_ac &a = out->ac[i];
        a.aifsn = p[0] & 0xF;
        a.acm = (p[0] >> 4) & 1;
        a.aci = (p[0] >> 5) & 3;
        a.ecwmin = p[1] & 0xF;
        a.ecwmax = p[1] >> 4;
        a.txop = static_cast<uint16_t>(p[2] | p[3] << 8);
        // The index inside a record must match its position, because later code names the
        // categories by position. A first byte of 0x42 gives AIFSN 2, no admission control and
        // index 2, so it fits the third record alone.
        if (a.aci != i)
            return fail(why, "access category record " + std::to_string(i) + " says " + std::to_string(a.aci));
        if (a.aifsn < 2)
            return fail(why, "AIFSN below 2");
        if (a.ecwmin > a.ecwmax)
            return fail(why, "ECWmin above ECWmax");
    }
    return true;
}

// Three code bytes, then triplets, then a zero pad byte where the length would otherwise be odd.
// The shortest body is 6 bytes: the code and one triplet. Triplets are appended to out.
bool sim_parse_country(const std::vector<uint8_t> &body, sim_country *out, std::string *why)
{
    if (body.size() < 6)
        return fail(why, "country element length " + std::to_string(body.size()));
    if (body.size() % 2)
        return fail(why, "odd country element length");
    for (int i = 0; i < 3; ++i)
        out->code[i] = static_cast<char>(body[i]);
    size_t pos = 3;
    int last = 0;
    while (body.size() - pos >= 3) {
        sim_country_triplet t{body[pos], body[pos + 1], static_cast<int8_t>(body[pos + 2])};
        pos += 3;
        // Such a first byte is no channel number, so it must stay out of the order check and the
        // list. An element with no other triplets is refused below as having none.
        if (t.first >= 201)
            continue; // operating class triplet, taken as is
        if (t.count == 0)
            return fail(why, "triplet of 0 channels");
        // last is the end of the previous range, with channels counted in steps of one: first 1
        // and count 11 set it to 11, so the next triplet must start at 12 or above. It starts at
        // 0, which also refuses channel 0.
        if (t.first <= last)
            return fail(why, "triplets out of order");
        last = t.first + t.count - 1;
        out->triplets.push_back(t);
    }
    if (body.size() - pos == 1 && body[pos] != 0)
        return fail(why, "pad byte not zero");
    if (out->triplets.empty())
        return fail(why, "no triplets");
    return true;
}

bool sim_parse_extcap(const std::vector<uint8_t> &body, std::vector<uint8_t> *bits, std::string *why)
{
    if (body.empty())
        return fail(why, "empty extended capabilities");
    *bits = body;
    return true;
}

// Runs the element through the parser for its id. A parser's refusal breaks out of the switch to
// the last return, which reports the reason; an id without a case is dumped in hex.
std::string sim_ie_describe(const sim_ie &ie)
{
    std::string why;
    char t[160];
    switch (ie.id) {
    case 1:
    case 50: {
        std::vector<uint8_t> rates;
        if (!sim_parse_rates(ie.body, &rates, &why))
            break;
        std::string s = ie.id == 1 ? "rates" : "extended rates";
        for (uint8_t r : rates) {
            // Halving drops the odd 500 kb/s unit, so the low bit adds it back as text: 0x8b is 11
            // units and basic, printed as 5.5*.
            std::snprintf(t, sizeof t, " %u%s%s", (r & 0x7F) / 2, (r & 1) ? ".5" : "", (r & 0x80) ? "*" : "");
            s += t;
        }
        return s;
    }
    case 7: {
        sim_country c;
        if (!sim_parse_country(ie.body, &c, &why))
            break;
        std::string s = "country \"" + std::string(c.code.data(), 2) + "\"";
        for (const auto &x : c.triplets) {
            std::snprintf(t, sizeof t, " %u-%u@%ddBm", x.first, x.first + x.count - 1, x.power);
            s += t;
        }
        return s;
    }
    case 45: {
        sim_htcap h;
        if (!sim_parse_htcap(ie.body, &h, &why))
            break;
        int streams = 0;
        // A stream counts when its eight MCS bits are all set, so FF FF 00 00 gives 2 and a partly
        // filled byte adds nothing.
        for (int i = 0; i < 4; ++i)
            streams += h.mcs[i] == 0xFF;
        // The low two A-MPDU bits are an exponent above 13, so values 0 to 3 print as 2^13 to
        // 2^16.
        std::snprintf(t, sizeof t, "HT capabilities cap 0x%04x %s sgi20 %d sgi40 %d smps %d ampdu 2^%d rx streams %d",
                      h.cap, (h.cap & 0x2) ? "20/40" : "20", (h.cap >> 5) & 1, (h.cap >> 6) & 1, (h.cap >> 2) & 3,
                      13 + (h.ampdu & 3), streams);
        return t;
    }
    case 61: {
        sim_htop h;
        if (!sim_parse_htop(ie.body, &h, &why))
            break;
        std::snprintf(t, sizeof t, "HT operation channel %u offset %u width %u protection %u", h.primary, h.info[0] & 3,
                      (h.info[0] >> 2) & 1, h.info[1] & 3);
        return t;
    }
    case 48: {
        sim_rsn r;
        if (!sim_parse_rsn(ie.body, &r, &why))
            break;
        return "RSN " + rsn_text(r);
    }
    case 127: {
        std::vector<uint8_t> bits;
        if (!sim_parse_extcap(ie.body, &bits, &why))
            break;
        std::string s = "extended capabilities";
        // Bits count from the lowest bit of the first byte: 0x04 in the second byte is bit10.
        for (size_t i = 0; i < bits.size() * 8; ++i)
            if (bits[i / 8] & (1u << (i % 8)))
                s += " bit" + std::to_string(i);
        return s;
    }
    case 221: {
        const auto &b = ie.body;
        // sim_parse_wpa() takes the body behind the type, so four bytes are cut off here;
        // sim_parse_wmm() checks them itself and gets the whole body.
        if (b.size() >= 4 && b[0] == 0x00 && b[1] == 0x50 && b[2] == 0xF2 && b[3] == 1) {
            sim_rsn r;
            std::vector<uint8_t> rest(b.begin() + 4, b.end());
            if (!sim_parse_wpa(rest, &r, &why))
                break;
            return "WPA " + rsn_text(r);
        }
        if (b.size() >= 4 && b[0] == 0x00 && b[1] == 0x50 && b[2] == 0xF2 && b[3] == 2) {
            sim_wmm w;
            if (!sim_parse_wmm(b, &w, &why))
                break;
            if (w.subtype == 0) {
                std::snprintf(t, sizeof t, "WMM information qos-info 0x%02x", w.qos_info);
                return t;
            }
            std::snprintf(t, sizeof t, "WMM parameters qos-info 0x%02x", w.qos_info);
            std::string s = t;
            static const char *names[4] = {"BE", "BK", "VI", "VO"};
            for (int i = 0; i < 4; ++i) {
                const sim_wmm_ac &a = w.ac[i];
                // The element carries exponents, printed as windows of 2^n - 1: 4 and 10 read as
                // cw 15-1023.
                std::snprintf(t, sizeof t, " %s aifsn %u cw %u-%u txop %u%s", names[i], a.aifsn, (1u << a.ecwmin) - 1,
                              (1u << a.ecwmax) - 1, a.txop, a.acm ? " acm" : "");
                s += t;
            }
            return s;
        }
        // An unrecognised vendor element shows just its OUI and type; a shorter body is printed as
        // far as it goes.
        return "vendor " + hex(std::vector<uint8_t>(b.begin(), b.begin() + (b.size() < 4 ? b.size() : 4)));
    }
    default:
        return "element " + std::to_string(ie.id) + " " + hex(ie.body);
    }
    return "refused: " + why;
}

// The body must be at most 255 bytes, because its size is written as one byte: 256 would be
// written as 0.
std::vector<uint8_t> sim_ie_make(uint8_t id, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> v{id, static_cast<uint8_t>(body.size())};
    // Appended element by element: a range insert after a short
    // braced start drew a false out-of-bounds warning at -O3.
    std::copy(body.begin(), body.end(), std::back_inserter(v));
    return v;
}

// The fields from version to capabilities are written even if a list is empty, and sim_parse_rsn()
// refuses a suite count of 0. A groupMgmt of 0 means no such suite.
std::vector<uint8_t> sim_ie_rsn(uint32_t group, const std::vector<uint32_t> &pairwise, const std::vector<uint32_t> &akm,
                                uint16_t caps, const std::vector<std::array<uint8_t, 16>> &pmkids, uint32_t groupMgmt)
{
    std::vector<uint8_t> b;
    put16(b, 1);
    put_suite(b, group);
    put16(b, static_cast<uint16_t>(pairwise.size()));
    for (uint32_t s : pairwise)
        put_suite(b, s);
    put16(b, static_cast<uint16_t>(akm.size()));
    for (uint32_t s : akm)
        put_suite(b, s);
    put16(b, caps);
    // The group management suite sits behind the PMKID count, so it needs that count even when it
    // is 0. Otherwise a reader would take the suite's first two bytes for the count.
    if (!pmkids.empty() || groupMgmt) {
        put16(b, static_cast<uint16_t>(pmkids.size()));
        for (const auto &id : pmkids)
            b.insert(b.end(), id.begin(), id.end());
    }
    if (groupMgmt)
        put_suite(b, groupMgmt);
    return sim_ie_make(48, b);
}

std::vector<uint8_t> sim_ie_htcap(const sim_htcap &h)
{
    std::vector<uint8_t> b;
    put16(b, h.cap);
    b.push_back(h.ampdu);
    b.insert(b.end(), h.mcs.begin(), h.mcs.end());
    put16(b, h.ext);
    // Two halves, the low one first, give the four bytes that reader::u32() puts together.
    put16(b, static_cast<uint16_t>(h.txbf));
    put16(b, static_cast<uint16_t>(h.txbf >> 16));
    b.push_back(h.asel);
    return sim_ie_make(45, b);
}

std::vector<uint8_t> sim_ie_htop(const sim_htop &h)
{
    std::vector<uint8_t> b{h.primary};
    b.insert(b.end(), h.info.begin(), h.info.end());
    b.insert(b.end(), h.basic_mcs.begin(), h.basic_mcs.end());
    return sim_ie_make(61, b);
}

// The category index is taken from the position in ac; the aci field of the entries is ignored.
std::vector<uint8_t> sim_ie_wmm_param(uint8_t qosInfo, const std::array<sim_wmm_ac, 4> &ac)
{
    std::vector<uint8_t> b{0x00, 0x50, 0xF2, 2, 1, 1, qosInfo, 0};
    for (int i = 0; i < 4; ++i) {
        const sim_wmm_ac &a = ac[i];
        // For i = 3 with AIFSN 2 and no admission control this is 0x62; exponents 2 and 3 then
        // make the next byte 0x32.
        b.push_back(static_cast<uint8_t>((a.aifsn & 0xF) | (a.acm ? 0x10 : 0) | (i << 5)));
        b.push_back(static_cast<uint8_t>((a.ecwmin & 0xF) | (a.ecwmax << 4)));
        put16(b, a.txop);
    }
    return sim_ie_make(221, b);
}

std::vector<uint8_t> sim_ie_country(const char code[3], const std::vector<sim_country_triplet> &triplets)
{
    std::vector<uint8_t> b{static_cast<uint8_t>(code[0]), static_cast<uint8_t>(code[1]), static_cast<uint8_t>(code[2])};
    for (const auto &t : triplets) {
        b.push_back(t.first);
        b.push_back(t.count);
        b.push_back(static_cast<uint8_t>(t.power));
    }
    // The length must be even: one triplet makes 6 bytes and needs no pad, two make 9 and get one.
    if (b.size() % 2)
        b.push_back(0);
    return sim_ie_make(7, b);
}

std::vector<uint8_t> sim_ie_csa(uint8_t mode, uint8_t chan, uint8_t count) { return sim_ie_make(37, {mode, chan, count}); }

std::vector<uint8_t> sim_ie_ecsa(uint8_t mode, uint8_t opclass, uint8_t chan, uint8_t count)
{
    return sim_ie_make(60, {mode, opclass, chan, count});
}

// The element goes in whole, with id and length: mode 1, channel 11 and count 3 give 00 04 25 03
// 01 0B 03.
std::vector<uint8_t> sim_action_csa(uint8_t mode, uint8_t chan, uint8_t count)
{
    std::vector<uint8_t> b{0, 4};
    const auto e = sim_ie_csa(mode, chan, count);
    b.insert(b.end(), e.begin(), e.end());
    return b;
}

std::vector<uint8_t> sim_action_ecsa(uint8_t mode, uint8_t opclass, uint8_t chan, uint8_t count)
{
    std::vector<uint8_t> b{0, 4};
    const auto e = sim_ie_ecsa(mode, opclass, chan, count);
    b.insert(b.end(), e.begin(), e.end());
    return b;
}

// The length byte is worked out from the vector's size, so the result still splits cleanly but has
// a short body: an HT capabilities element cut by 1 says 25 and sim_parse_htcap() refuses it. A
// cut beyond the body leaves the two header bytes, and input without a header comes back as it is.
std::vector<uint8_t> sim_ie_shorten(const std::vector<uint8_t> &ie, size_t n)
{
    if (ie.size() < 2)
        return ie;
    const size_t body = ie.size() - 2;
    const size_t cut = n > body ? body : n;
    std::vector<uint8_t> v(ie.begin(), ie.end() - static_cast<long>(cut));
    v[1] = static_cast<uint8_t>(body - cut);
    return v;
}

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <cstring>

// Rebuilds the bytes the MIC covers, computes AES-128-CMAC over them and compares. keyId and ipn
// are written before the MIC is checked, so use them only when this returns true.
bool sim_mmie_check(const uint8_t key[16], const uint8_t *frame, size_t len, uint16_t *keyId, uint64_t *ipn,
                    std::string *why)
{
    // A 24-byte management header and an MMIE of 18: id, length, key id (2), IPN (6) and MIC (8).
    if (len < 24 + 18)
        return fail(why, "frame too short for an MMIE");
    const uint8_t *e = frame + len - 18;
    if (e[0] != 76 || e[1] != 16)
        return fail(why, "no MMIE at the end");
    *keyId = static_cast<uint16_t>(e[2] | e[3] << 8);
    *ipn = 0;
    // Goes from the highest byte down, as the IPN is little-endian: 01 00 00 00 00 00 gives 1.
    for (int i = 5; i >= 0; --i)
        *ipn = *ipn << 8 | e[4 + i];
    std::vector<uint8_t> msg;
    msg.push_back(frame[0]);
    msg.push_back(frame[1] & 0xC7); // retry, power management, more data cleared
    // The three addresses. The duration before them and the sequence control behind them are not
    // covered by the MIC.
    msg.insert(msg.end(), frame + 4, frame + 22);
    // The body and the MMIE up to its MIC; eight zeros then stand for the MIC, which can't cover
    // itself.
    msg.insert(msg.end(), frame + 24, frame + len - 8);
    msg.insert(msg.end(), 8, 0);
    uint8_t tag[16];
    size_t tagLen = 0;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    // A failed fetch or context leaves ctx null, and the chain stops before using it.
    const bool ok = ctx && EVP_MAC_init(ctx, key, 16, params) == 1 && EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
                    EVP_MAC_final(ctx, tag, &tagLen, sizeof tag) == 1;
    // Reached on success and failure alike; both OpenSSL free functions accept null.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        return fail(why, "CMAC unavailable");
    // CMAC yields 16 bytes, of which the element carries the first 8.
    if (std::memcmp(tag, e + 10, 8) != 0)
        return fail(why, "MMIE MIC mismatch");
    return true;
}
