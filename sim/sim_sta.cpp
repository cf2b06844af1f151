// Scripted client stations: what they send and how they read what an
// access point sends them.
#include "sim/sim_sta.h"
#include <algorithm>
#include <iterator>
#include <cstring>
#include <mutex>
#include "sim/sim_crypto.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_sta_supp.h"

// Plays client stations on the simulated air. Frames come in through sta_hear, the callback
// registered with the air, which sorts them to the beacon, management, data and group handlers;
// these update the statistics, the violations and the log of what was heard. The sim_sta_ calls
// build frames and pass them to sta_send, which picks a rate and transmits. Apart from handshake
// answers, frames go out only when the script asks, so it has to authenticate, answer a challenge
// and associate in that order. The mutex is not recursive, and sta_send, sta_send_data and
// sta_violation take it themselves, so they are called with it released.
struct sim_sta {
    sim_air *air = nullptr;
    sim_sta_config cfg;
    int index = -1;
    std::mutex lock;
    sim_sta_stats stats{};
    std::vector<std::string> violations;
    std::vector<std::string> heard;
    // Runs on across frames of every kind that sta_header builds. Being 16 bits wide, it wraps at
    // a multiple of 4096, so the 12-bit number on the air runs from 4095 to 0 without a jump.
    USHORT seq = 0;
    std::vector<UCHAR> challenge; // of the last sequence 2, until answered
    std::vector<UCHAR> ap_rsne;   // of the last beacon of its BSS
    bool supp_running = false;    // a handshake may come (associated with a passphrase)
    sim_supp supp;
    // Incremented before use, so the first protected frame carries 1. A new association does not
    // reset it, which keeps numbers from repeating under a key.
    ULONGLONG pn = 0;             // CCMP packet number of the last protected frame sent
    bool dozing = false;          // the last null frame it sent had the PM bit
    bool group_awake = false;     // the last beacon of its BSS announced group frames at a DTIM
    // Rate codes: data at the best rate its association negotiated (0: not
    // associated), management and control at the lowest basic rate of its
    // BSS (the band's lowest until its access point named its own).
    UCHAR data_rate = 0;
    UCHAR basic_rate = 0;
};

namespace {

constexpr UCHAR STA_EID_SSID = 0, STA_EID_RATES = 1, STA_EID_TIM = 5, STA_EID_CHALLENGE = 16, STA_EID_HTCAP = 45,
                STA_EID_XRATES = 50, STA_EID_RSN = 48;
constexpr USHORT STA_CAP_ESS = 0x0001;
constexpr UCHAR STA_FC1_TODS = 0x01, STA_FC1_FROMDS = 0x02, STA_FC1_PM = 0x10, STA_FC1_MOREDATA = 0x20,
                STA_FC1_PROTECTED = 0x40;

// Little-endian, as 802.11 fields are: the bytes 34 12 read as 0x1234. The caller must have
// checked that two bytes are there.
USHORT sta_rd16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void sta_put16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}
std::string sta_mac_text(const UCHAR *a)
{
    // Six pairs of digits, five colons and the terminator make 18.
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return t;
}

// Takes the lock, so a caller that already holds it must add to the list and the counter directly,
// as the association response does when the supplicant will not start.
void sta_violation(sim_sta *s, const std::string &what)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->violations.push_back(what);
    s->stats.violations++;
}

// A management or control header from the station to its access point.
std::vector<UCHAR> sta_header(sim_sta *s, UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a3)
{
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    // Appended element by element: a range insert after a short
    // braced start drew a false out-of-bounds warning at -O3.
    std::copy(a1, a1 + 6, std::back_inserter(f));
    std::copy(s->cfg.mac, s->cfg.mac + 6, std::back_inserter(f));
    f.insert(f.end(), a3, a3 + 6);
    // The low four bits are the fragment number, always 0 here, with the 12-bit sequence number
    // above them: number 0x123 goes out as 0x1230.
    const USHORT sc = static_cast<USHORT>((s->seq++ & 0xFFF) << 4);
    sta_put16(f, sc);
    return f;
}

// Rates are in units of 500 kb/s and the top bit marks a basic rate: 0x82 is 1 Mb/s and 0x96 is 11
// Mb/s, both basic.
const std::vector<UCHAR> kStaRatesB = {0x82, 0x84, 0x8B, 0x96};
// Eight rates fill a supported rates element, so the remaining four, 24 to 54 Mb/s, travel in the
// extended rates element from kStaRatesX.
const std::vector<UCHAR> kStaRatesG = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
const std::vector<UCHAR> kStaRatesX = {0x30, 0x48, 0x60, 0x6C};

// The lowest rate a station of the band may send at before its BSS named
// its basic rates: 1 Mb/s at 2.4 GHz, 6 Mb/s at 5 GHz or without CCK.
UCHAR sta_band_rate(const sim_sta_config &c) { return c.freq >= 4900 || c.ofdm_only ? 0x0b : 0x1b; }

// Last step of every transmission. Data frames, null frames among them, go at the negotiated data
// rate; without one they fall back, like management and control frames, to the basic rate and then
// to the band's lowest. Before association at 2.4 GHz with CCK a frame therefore goes out with
// code 0x1b.
void sta_send(sim_sta *s, std::vector<UCHAR> f)
{
    sim_air_frame fr;
    {
        std::lock_guard<std::mutex> g(s->lock);
        const bool data = f.size() >= 2 && (f[0] & 0x0C) == 0x08;
        fr.ratecode = data && s->data_rate ? s->data_rate : s->basic_rate ? s->basic_rate : sta_band_rate(s->cfg);
    }
    // Moved only now, because the rate choice above still reads the frame's type from f.
    fr.bytes = std::move(f);
    fr.rssi = s->cfg.rssi;
    fr.sender = s->index;
    // The hook runs without the lock, so it may call the station's getters. When it returns true
    // the frame is withheld; the caller is not told, and the sequence and packet numbers spent on
    // it stay spent.
    if (s->cfg.gate && s->cfg.gate(s->cfg.hooks_ctx, &fr))
        return;
    sim_air_transmit(s->air, std::move(fr));
}

void sta_add_rates(std::vector<UCHAR> &f, const sim_sta_config &c)
{
    const std::vector<UCHAR> r = sim_ie_make(STA_EID_RATES, c.erp ? kStaRatesG : kStaRatesB);
    f.insert(f.end(), r.begin(), r.end());
    if (c.erp) {
        const std::vector<UCHAR> e = sim_ie_make(STA_EID_XRATES, kStaRatesX);
        f.insert(f.end(), e.begin(), e.end());
    }
}

// What an accepting association response negotiated, from the access
// point's rates and HT capabilities: data at the best rate both sides
// hold (an MCS of its HT set when both have HT: the station's own are MCS
// 0-7), management at the lowest of its basic rates. Called with the lock held.
void sta_take_rates(sim_sta *s, const std::vector<sim_ie> &ies)
{
    std::vector<UCHAR> apRates, apMcs;
    for (const sim_ie &e : ies) {
        if (e.id == STA_EID_RATES || e.id == STA_EID_XRATES)
            apRates.insert(apRates.end(), e.body.begin(), e.body.end());
        sim_htcap h;
        std::string why;
        // The MCS set is a bitmap, eight to a byte: MCS 10 is bit 2 of byte 1. An element that
        // does not parse, or a station without HT, adds nothing, and only legacy rates are left to
        // choose from.
        if (e.id == STA_EID_HTCAP && s->cfg.ht && sim_parse_htcap(e.body, &h, &why))
            for (UCHAR m = 0; m < 32; ++m)
                if (h.mcs[m / 8] >> (m % 8) & 1)
                    apMcs.push_back(m);
    }
    std::vector<UCHAR> own = s->cfg.erp ? kStaRatesG : kStaRatesB;
    if (s->cfg.erp)
        own.insert(own.end(), kStaRatesX.begin(), kStaRatesX.end());
    // Stays empty without HT, so no MCS can be common to both sides.
    std::vector<UCHAR> ownMcs;
    if (s->cfg.ht)
        for (UCHAR m = 0; m < 8; ++m)
            ownMcs.push_back(m);
    s->data_rate = sim_air_best_rate(own, ownMcs, apRates, apMcs);
    // A result of 0 means no basic rate was found; the previous value then stays in use.
    if (const UCHAR basic = sim_air_lowest_basic_rate(apRates))
        s->basic_rate = basic;
}

// An empty name gives an element of length zero, which in a probe request is the wildcard SSID.
void sta_add_ssid(std::vector<UCHAR> &f, const std::string &ssid)
{
    const std::vector<UCHAR> e = sim_ie_make(STA_EID_SSID, std::vector<UCHAR>(ssid.begin(), ssid.end()));
    f.insert(f.end(), e.begin(), e.end());
}

// ---- Hearing --------------------------------------------------------------------------------------
// The TIM's bit for aid: the partial virtual bitmap starts at octet N1
// (bitmap control with its low bit cleared).
// The RSN element it asks for: its cipher as group and pairwise, PSK.
std::vector<UCHAR> sta_rsne(const sim_sta_config &c)
{
    // Only SIM_STA_TKIP selects suite 2, and any other value ends up with suite 4. Callers
    // therefore have to rule out SIM_STA_NO_RSN before they ask for the element.
    const uint32_t suite = c.cipher == SIM_STA_TKIP ? sim_suite(SIM_OUI_IEEE, 2) : sim_suite(SIM_OUI_IEEE, 4);
    return sim_ie_rsn(suite, {suite}, {sim_suite(SIM_OUI_IEEE, 2)}, 0);
}

// A data frame to the access point for da; under CCMP (key id 0) when protect.
void sta_send_data(sim_sta *s, const UCHAR da[6], USHORT etherType, const std::vector<UCHAR> &payload, bool protect)
{
    bool dozing;
    {
        std::lock_guard<std::mutex> g(s->lock);
        dozing = s->dozing;
    }
    // A dozing station's frames say so: it stays in power save.
    std::vector<UCHAR> f = sta_header(s, 0x08,
                                      static_cast<UCHAR>(STA_FC1_TODS | (protect ? STA_FC1_PROTECTED : 0) |
                                                         (dozing ? STA_FC1_PM : 0)),
                                      s->cfg.bssid, da);
    sim_keycache_entry k{};
    if (protect) {
        ULONGLONG pn;
        {
            std::lock_guard<std::mutex> g(s->lock);
            // The number is taken and the key copied under one lock, so two senders cannot get the
            // same number.
            pn = ++s->pn;
            k.valid = true;
            k.type = 6;
            k.key_len = 16;
            // The pairwise temporal key follows two 16-byte handshake keys in the PTK, hence
            // offset 32. sta_open reads the same place for frames coming in.
            std::memcpy(k.key, s->supp.ptk + 32, 16);
        }
        // The packet number is split around the reserved byte and the key id byte, whose 0x20 says
        // that the extended part follows. Number 0x010203 goes out as 03 02 00 20 01 00 00 00.
        const UCHAR hdr[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, 0x20,
                              static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24),
                              static_cast<UCHAR>(pn >> 32), static_cast<UCHAR>(pn >> 40)};
        f.insert(f.end(), hdr, hdr + 8);
    }
    // The LLC/SNAP header carries the EtherType high byte first, unlike the 802.11 fields: 0x888E
    // goes out as 88 8E.
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<UCHAR>(etherType >> 8),
                           static_cast<UCHAR>(etherType)};
    f.insert(f.end(), snap, snap + 8);
    f.insert(f.end(), payload.begin(), payload.end());
    // Encryption comes after the whole plaintext is in place, behind the 24-byte header and the
    // CCMP header. If it fails the frame is dropped, so nothing marked protected leaves in the
    // clear.
    if (protect && !sim_crypto_encrypt(k, f, 24, false)) {
        sta_violation(s, "CCMP would not protect a frame");
        return;
    }
    sta_send(s, std::move(f));
}

// The caller has made sure of at least four bytes: count, period, bitmap control and one bitmap
// byte. With control 0x02 the bitmap starts at octet 2, so AID 19 is bit 3 of tim[3]. An AID
// outside the octets sent reads as not set.
bool sta_tim_bit(const std::vector<UCHAR> &tim, USHORT aid)
{
    const size_t n1 = tim[2] & 0xFE;
    const size_t octet = aid / 8;
    if (octet < n1 || octet >= n1 + (tim.size() - 3))
        return false;
    return (tim[3 + octet - n1] >> (aid % 8)) & 1;
}

// A passive scan: an ESS beacon with its SSID names the station's BSS.
void sta_find_bss(sim_sta *s, const std::vector<UCHAR> &b)
{
    std::vector<sim_ie> ies;
    std::string why;
    // After the 24-byte header come timestamp (8), interval (2) and capability (2), which puts the
    // capability at 34 and the elements at 36. A beacon that fails here is passed over without a
    // violation, since it may belong to any network.
    if (b.size() < 24 + 12 || !(sta_rd16(&b[34]) & STA_CAP_ESS) || !sim_ie_split(&b[36], b.size() - 36, &ies, &why))
        return;
    if (ies.empty() || ies[0].id != STA_EID_SSID ||
        std::string(ies[0].body.begin(), ies[0].body.end()) != s->cfg.ssid)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    // The first match wins: bss_found ends the scan, so a later beacon with the same SSID from
    // another access point does not move the station.
    std::memcpy(s->cfg.bssid, &b[16], 6);
    s->stats.bss_found = true;
}

void sta_beacon(sim_sta *s, const std::vector<UCHAR> &b)
{
    // Runs before the BSSID comparison, so the beacon that names the BSS also passes it and is
    // read in full below.
    if (s->cfg.passive && !s->stats.bss_found && b.size() >= 24)
        sta_find_bss(s, b);
    if (std::memcmp(&b[16], s->cfg.bssid, 6) != 0)
        return;
    if (b.size() < 24 + 12) {
        sta_violation(s, "beacon of " + std::to_string(b.size()) + " bytes");
        return;
    }
    std::vector<sim_ie> ies;
    std::string why;
    if (!sim_ie_split(&b[36], b.size() - 36, &ies, &why)) {
        sta_violation(s, "beacon: " + why);
        return;
    }
    const sim_ie *tim = nullptr, *rsn = nullptr;
    for (const sim_ie &e : ies) {
        if (e.id == STA_EID_TIM)
            tim = &e;
        if (e.id == STA_EID_RSN)
            rsn = &e;
    }
    // sta_tim_bit subtracts the three fixed bytes from the size and reads bitmap control, so a
    // shorter TIM must not get past here.
    if (!tim || tim->body.size() < 4) {
        sta_violation(s, "beacon without a valid TIM");
        return;
    }
    std::lock_guard<std::mutex> g(s->lock);
    // Cleared first, so that a beacon without an RSN element also drops the one remembered from
    // earlier beacons.
    s->ap_rsne.clear();
    if (rsn) {
        // The parsed element holds only its body; id and length are put back because the
        // supplicant is given the whole element.
        s->ap_rsne = {STA_EID_RSN, static_cast<UCHAR>(rsn->body.size())};
        s->ap_rsne.insert(s->ap_rsne.end(), rsn->body.begin(), rsn->body.end());
    }
    s->stats.beacons++;
    // DTIM count 0 and the bitmap control's group bit: group frames follow.
    s->group_awake = tim->body[0] == 0 && (tim->body[2] & 1);
    if (s->group_awake)
        s->stats.dtim_group_beacons++;
    // AID 0 stands for not associated, and then no bit of the TIM is ours.
    const bool set = s->stats.aid && sta_tim_bit(tim->body, s->stats.aid);
    s->stats.tim_set = set;
    if (set)
        s->stats.tim_beacons++;
}

// Reads management frames addressed to this station. Each case checks its fixed fields and
// elements first and changes state only after that, so a malformed frame leaves a violation and
// the station's association as it was.
void sta_mgmt(sim_sta *s, const std::vector<UCHAR> &b, UCHAR sub)
{
    // Other networks answer wildcard probes too: only its own access point is read here.
    if (std::memcmp(&b[10], s->cfg.bssid, 6) != 0)
        return;
    if (std::memcmp(&b[16], s->cfg.bssid, 6) != 0) {
        sta_violation(s, "management frame " + std::to_string(sub) + " from " + sta_mac_text(&b[10]) + " bssid " +
                             sta_mac_text(&b[16]));
        return;
    }
    if (b[1] & STA_FC1_PROTECTED) {
        sta_violation(s, "protected management frame " + std::to_string(sub));
        return;
    }
    const UCHAR *body = b.data() + 24;
    const size_t len = b.size() - 24;
    std::string why;
    std::vector<sim_ie> ies;
    switch (sub) {
    case 1:   // (re)association response
    case 3: {
        if (len < 6 || !sim_ie_split(body + 6, len - 6, &ies, &why)) {
            sta_violation(s, "association response: " + (len < 6 ? std::string("too short") : why));
            return;
        }
        const USHORT cap = sta_rd16(body), status = sta_rd16(body + 2), aid = sta_rd16(body + 4);
        bool rates = false;
        for (const sim_ie &e : ies)
            rates = rates || e.id == STA_EID_RATES;
        // The AID field is sent with its two top bits set, so 0xC001 means AID 1, and the valid
        // range is 1 to 2007. These checks apply to an acceptance only; a refusal need not carry a
        // usable AID or rates.
        if (status == 0 && (!(cap & STA_CAP_ESS) || (aid & 0xC000) != 0xC000 || (aid & 0x3FFF) == 0 ||
                            (aid & 0x3FFF) > 2007 || !rates)) {
            sta_violation(s, "association response accepting with cap " + std::to_string(cap) + " aid " +
                                 std::to_string(aid) + (rates ? "" : " and no rates"));
            return;
        }
        std::lock_guard<std::mutex> g(s->lock);
        (sub == 3 ? s->stats.reassoc_responses : s->stats.assoc_responses)++;
        s->stats.assoc_status = status;
        s->stats.aid = status == 0 ? static_cast<USHORT>(aid & 0x3FFF) : 0;
        // Zeroed before the status is looked at, so a refused association leaves no data rate
        // behind.
        s->data_rate = 0;
        if (status == 0)
            sta_take_rates(s, ies);
        s->heard.push_back(std::string(sub == 3 ? "reassoc" : "assoc") + " resp status " + std::to_string(status) +
                           " aid " + std::to_string(aid & 0x3FFF));
        // Each response, accepting or not, ends the old keys' use. Frames go in the clear again
        // until a new handshake delivers the pairwise key.
        s->stats.keyed = false;
        s->supp_running = false;
        // The supplicant runs only for CCMP with a passphrase. In other setups the association
        // stands, and any EAPOL frame is logged as coming without a handshake.
        if (status == 0 && s->cfg.cipher == SIM_STA_CCMP && !s->cfg.passphrase.empty()) {
            s->supp_running = sim_supp_start(&s->supp, s->cfg.passphrase.c_str(),
                                             reinterpret_cast<const UCHAR *>(s->cfg.ssid.data()), s->cfg.ssid.size(),
                                             s->cfg.bssid, s->cfg.mac, sta_rsne(s->cfg), s->ap_rsne);
            if (!s->supp_running) {
                // Written out here because the lock is held and sta_violation would wait for it
                // forever.
                s->violations.push_back("no PSK from the configured passphrase and SSID");
                s->stats.violations++;
            }
        }
        return;
    }
    case 5: { // probe response
        if (len < 12 || !sim_ie_split(body + 12, len - 12, &ies, &why) || ies.empty() || ies[0].id != STA_EID_SSID) {
            sta_violation(s, "probe response: " + (len < 12 ? std::string("too short") : why.empty() ? "no SSID first" : why));
            return;
        }
        std::lock_guard<std::mutex> g(s->lock);
        // Its RSN element stands for the beacons' until one is heard.
        s->ap_rsne.clear();
        for (const sim_ie &e : ies)
            if (e.id == STA_EID_RSN) {
                s->ap_rsne = {STA_EID_RSN, static_cast<UCHAR>(e.body.size())};
                s->ap_rsne.insert(s->ap_rsne.end(), e.body.begin(), e.body.end());
            }
        s->stats.probe_responses++;
        s->stats.probe_ssid.assign(ies[0].body.begin(), ies[0].body.end());
        // The raw elements, from the SSID on, without the 12 bytes of timestamp, interval and
        // capability.
        s->stats.probe_ies.assign(body + 12, body + len);
        s->heard.push_back("probe resp \"" + s->stats.probe_ssid + "\"");
        return;
    }
    case 11: { // authentication
        if (len < 6 || !sim_ie_split(body + 6, len - 6, &ies, &why)) {
            sta_violation(s, "authentication: " + (len < 6 ? std::string("too short") : why));
            return;
        }
        const USHORT alg = sta_rd16(body), seq = sta_rd16(body + 2), status = sta_rd16(body + 4);
        // The station sends sequences 1 and 3, so only 2 and 4 can come from the access point.
        if (seq != 2 && seq != 4) {
            sta_violation(s, "authentication sequence " + std::to_string(seq) + " from the access point");
            return;
        }
        const sim_ie *chal = nullptr;
        for (const sim_ie &e : ies)
            if (e.id == STA_EID_CHALLENGE)
                chal = &e;
        if (alg == 1 && seq == 2 && status == 0 && (!chal || chal->body.size() != 128)) {
            sta_violation(s, "shared-key challenge missing or not 128 bytes");
            return;
        }
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->stats.auth_frames++;
            s->stats.auth_seq = seq;
            s->stats.auth_status = status;
            // Open system is finished with a successful sequence 2. With shared key the same frame
            // only brings the challenge, so algorithm 1, sequence 2, status 0 leaves this false
            // until sequence 4 arrives.
            s->stats.authenticated = status == 0 && (alg == 0 || seq == 4);
            s->heard.push_back("auth alg " + std::to_string(alg) + " seq " + std::to_string(seq) + " status " +
                               std::to_string(status));
        }
        if (alg == 1 && seq == 2 && status == 0 && s->cfg.shared_key) {
            std::lock_guard<std::mutex> g(s->lock);
            // The check above has already turned away a missing challenge for this same
            // combination, so chal is not null here.
            s->challenge = chal->body;
        }
        return;
    }
    case 10:  // disassociation
    case 12: { // deauthentication
        if (len < 2) {
            sta_violation(s, "deauthentication/disassociation too short");
            return;
        }
        std::lock_guard<std::mutex> g(s->lock);
        (sub == 12 ? s->stats.deauth_heard : s->stats.disassoc_heard)++;
        // Both frames drop AID, data rate, authentication and keys, so the script has to start
        // again from authentication. The basic rate and the doze state are kept.
        s->stats.reason = sta_rd16(body);
        s->stats.aid = 0;
        s->data_rate = 0;
        s->stats.authenticated = false;
        s->stats.keyed = false;
        s->supp_running = false;
        s->heard.push_back(std::string(sub == 12 ? "deauth" : "disassoc") + " reason " + std::to_string(s->stats.reason));
        return;
    }
    case 13: { // action
        if (len < 1) {
            sta_violation(s, "empty action frame");
            return;
        }
        std::lock_guard<std::mutex> g(s->lock);
        s->heard.push_back("action category " + std::to_string(body[0]) + ((b[1] & STA_FC1_MOREDATA) ? " more-data" : ""));
        return;
    }
    default:
        sta_violation(s, "management subtype " + std::to_string(sub) + " to a station");
        return;
    }
}

// A protected frame opened in place (the CCMP header and MIC taken out)
// under the pairwise key, or the group key of its key id; false when the
// station has no such key or the frame does not decrypt.
bool sta_open(sim_sta *s, std::vector<UCHAR> &f, size_t hdr)
{
    sim_keycache_entry k{};
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The CCMP header and the MIC take eight bytes each, so a protected body shorter than 16
        // cannot be opened.
        if (!s->stats.keyed || f.size() < hdr + 16)
            return false;
        k.valid = true;
        k.type = 6;
        k.key_len = 16;
        if (f[4] & 1) {
            // The key id sits in the top two bits of the fourth CCMP header byte: 0x60 means key
            // 1. A frame under another key id than the one installed cannot be opened.
            if (s->supp.gtk.size() != 16 || (f[hdr + 3] >> 6) != s->supp.gtk_id)
                return false;
            std::memcpy(k.key, s->supp.gtk.data(), 16);
        } else {
            std::memcpy(k.key, s->supp.ptk + 32, 16);
        }
    }
    // Works on a copy of the key, so the lock is not held while decrypting. Zero means success.
    if (sim_crypto_decrypt(k, f, static_cast<ULONG>(hdr)) != 0)
        return false;
    // With the MIC cut from the end and the CCMP header from behind the 802.11 header, the payload
    // starts at hdr, just as in an unprotected frame. sta_data then reads both kinds the same way.
    f.erase(f.end() - 8, f.end());
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(hdr), f.begin() + static_cast<std::ptrdiff_t>(hdr) + 8);
    f[1] = static_cast<UCHAR>(f[1] & ~STA_FC1_PROTECTED);
    return true;
}

// A handshake frame from the access point: its supplicant's answer goes
// back (message 4 in the clear, the group answer under the pairwise key).
void sta_eapol(sim_sta *s, const UCHAR *p, size_t n)
{
    std::vector<UCHAR> answer;
    bool keyedBefore;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stats.eapol_heard++;
        // Drops the first eapol_lost frames to make the access point's handshake face losses: with
        // 1, the first is ignored and the second handled. The count covers the station's whole
        // life, not a single association.
        if (s->stats.eapol_heard <= s->cfg.eapol_lost) {
            s->heard.push_back("eapol lost");
            return;
        }
        if (!s->supp_running) {
            s->heard.push_back("eapol without a handshake");
            return;
        }
        // Message 3 must carry the RSN element of the beacons heard last.
        s->supp.ap_rsne = s->ap_rsne;
        // Must be read before the supplicant runs. Message 3 sets keyed, yet its answer still has
        // to go in the clear; a later group key message finds keyed already set and is answered
        // protected.
        keyedBefore = s->stats.keyed;
        const sim_supp_result r = sim_supp_receive(&s->supp, p, n, &answer);
        if (r == SIM_SUPP_PAIRWISE)
            s->stats.keyed = true;
        // Relies on the order of the result values: those above SIM_SUPP_GROUP are refusals.
        if (r > SIM_SUPP_GROUP) {
            s->stats.handshake_refusals++;
            s->heard.push_back("eapol refused " + std::to_string(r));
        } else {
            s->heard.push_back(r == SIM_SUPP_ANSWER ? "eapol answered" : r == SIM_SUPP_PAIRWISE ? "eapol keyed"
                                                                                               : "eapol group key");
        }
    }
    if (!answer.empty())
        sta_send_data(s, s->cfg.bssid, 0x888E, answer, keyedBefore);
}

void sta_data(sim_sta *s, const std::vector<UCHAR> &b, UCHAR sub)
{
    if ((b[1] & 0x03) != STA_FC1_FROMDS || std::memcmp(&b[10], s->cfg.bssid, 6) != 0) {
        sta_violation(s, "data frame with direction bits " + std::to_string(b[1] & 3) + " from " + sta_mac_text(&b[10]));
        return;
    }
    // In the data subtype, bit 3 means QoS and bit 2 means no payload, so subtype 12 is a QoS null
    // frame. The QoS control field lengthens the header from 24 to 26 bytes.
    const bool qos = (sub & 0x8) != 0;
    if (qos && b.size() < 26) {
        sta_violation(s, "QoS data without its control field");
        return;
    }
    const size_t hdr = qos ? 26 : 24;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stats.data_heard++;
        if ((sub & 0x4) != 0)
            s->stats.null_heard++;
        s->heard.push_back(std::string((sub & 0x4) ? "null" : "data") + ((b[1] & STA_FC1_MOREDATA) ? " more-data" : ""));
    }
    // A copy, because sta_open decrypts in place and the received frame is const.
    std::vector<UCHAR> f = b;
    const bool isProtected = (b[1] & STA_FC1_PROTECTED) != 0;
    if (isProtected && !sta_open(s, f, hdr)) {
        std::lock_guard<std::mutex> g(s->lock);
        s->stats.undecryptable++;
        return;
    }
    static const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    const bool llc = (sub & 0x4) == 0 && f.size() >= hdr + 8 && std::memcmp(&f[hdr], snap, 6) == 0;
    // Stays 0 for null frames and for payloads without the SNAP header, so a match with 0x888E
    // below also proves that eight bytes of header are there to skip.
    const USHORT type = llc ? static_cast<USHORT>(f[hdr + 6] << 8 | f[hdr + 7]) : 0;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (isProtected)
            s->stats.protected_opened++;
        if (llc) {
            s->stats.last_ethertype = type;
            s->stats.last_payload.assign(f.begin() + static_cast<std::ptrdiff_t>(hdr) + 8, f.end());
        }
    }
    if (type == 0x888E)
        sta_eapol(s, f.data() + hdr + 8, f.size() - hdr - 8);
}

// A group data frame of its BSS: a dozing station hears it only while the
// DTIM beacon before it keeps it awake.
void sta_group(sim_sta *s, const std::vector<UCHAR> &b)
{
    bool lost;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stats.group_heard++;
        // group_awake holds until the next beacon of the BSS replaces it, so one DTIM announcement
        // covers all group frames up to that beacon.
        lost = s->dozing && !s->group_awake;
        if (s->dozing && !lost)
            s->stats.group_dozing++;
    }
    if (lost)
        sta_violation(s, "a group frame from " + sta_mac_text(&b[10]) +
                             " while dozing that no DTIM beacon before it announced");
}

void sta_hear(void *ctx, sim_air *, const sim_air_frame &fr)
{
    auto *s = static_cast<sim_sta *>(ctx);
    // The hook sees each delivered frame before any filtering, including short ones and those
    // meant for others.
    if (s->cfg.observe)
        s->cfg.observe(s->cfg.hooks_ctx, fr);
    const std::vector<UCHAR> &b = fr.bytes;
    if (b.size() < 10)
        return;
    // The first byte holds the type in bits 2 and 3 and the subtype in the top four: 0x80 is type
    // 0, subtype 8, a beacon.
    const UCHAR type = (b[0] >> 2) & 3, sub = b[0] >> 4;
    if (type == 1) // control: acknowledgements and the like are not ours to read
        return;
    if (b.size() < 24)
        return;
    const bool toMe = std::memcmp(&b[4], s->cfg.mac, 6) == 0;
    // Beacons are addressed to broadcast, so they have to be taken out before the test for our own
    // address.
    if (type == 0 && sub == 8) {
        sta_beacon(s, b);
        return;
    }
    if (!toMe) {
        if (type == 2 && (b[4] & 1) && (b[1] & 0x03) == STA_FC1_FROMDS && std::memcmp(&b[10], s->cfg.bssid, 6) == 0)
            sta_group(s, b);
        return;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stats.frames_heard++;
        // Follows the last frame addressed to this station, so a script can poll until it turns
        // false.
        if (b[1] & STA_FC1_MOREDATA)
            s->stats.more_data = true;
        else
            s->stats.more_data = false;
    }
    if (type == 0)
        sta_mgmt(s, b, sub);
    else if (type == 2)
        sta_data(s, b, sub);
    else
        sta_violation(s, "frame of reserved type");
}

} // namespace

sim_sta *sim_sta_create(sim_air *air, const sim_sta_config &cfg)
{
    auto *s = new sim_sta();
    s->air = air;
    s->cfg = cfg;
    s->stats.bss_found = !cfg.passive;
    if (cfg.passive)
        std::memset(s->cfg.bssid, 0, 6);
    // Registered only after air and cfg are filled in, since from here on sta_hear may be called
    // with s.
    s->index = sim_air_add_peer(air, sta_hear, s);
    if (cfg.freq)
        sim_air_set_peer_freq(air, s->index, cfg.freq);
    return s;
}

void sim_sta_destroy(sim_sta *s)
{
    if (!s)
        return;
    // The air holds s as callback context, so the peer has to go before the memory does.
    sim_air_remove_peer(s->air, s->index);
    delete s;
}

sim_sta_stats sim_sta_get_stats(sim_sta *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->stats;
}
std::vector<std::string> sim_sta_violations(sim_sta *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->violations;
}
std::vector<std::string> sim_sta_heard(sim_sta *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->heard;
}

// A directed probe names the configured SSID and BSSID; otherwise both are wildcards, which any
// network may answer. sta_mgmt then reads only the answer of the station's own access point.
void sim_sta_probe(sim_sta *s, bool directed)
{
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<UCHAR> f = sta_header(s, 0x40, 0, bcast, directed ? s->cfg.bssid : bcast);
    sta_add_ssid(f, directed ? s->cfg.ssid : std::string());
    sta_add_rates(f, s->cfg);
    f.insert(f.end(), s->cfg.probe_ies.begin(), s->cfg.probe_ies.end());
    sta_send(s, std::move(f));
}

void sim_sta_auth(sim_sta *s)
{
    std::vector<UCHAR> f = sta_header(s, 0xB0, 0, s->cfg.bssid, s->cfg.bssid);
    // Algorithm, sequence 1 and status 0. With shared key the reply brings a challenge, and
    // sim_sta_answer_challenge has to follow before the station counts as authenticated.
    sta_put16(f, s->cfg.shared_key ? 1 : 0);
    sta_put16(f, 1);
    sta_put16(f, 0);
    sta_send(s, std::move(f));
}

void sim_sta_assoc(sim_sta *s, bool reassoc, const std::string *ssid)
{
    std::vector<UCHAR> f = sta_header(s, reassoc ? 0x20 : 0x00, 0, s->cfg.bssid, s->cfg.bssid);
    sta_put16(f, s->cfg.capability);
    sta_put16(f, s->cfg.listen_interval);
    // Only a reassociation carries the current access point's address, and its place is right
    // after the listen interval. The same BSSID is used, so the station reassociates with its own
    // access point.
    if (reassoc)
        f.insert(f.end(), s->cfg.bssid, s->cfg.bssid + 6);
    // A caller's ssid replaces the configured one in this frame only, for instance to see how the
    // access point treats a wrong name; null means the configured one.
    sta_add_ssid(f, ssid ? *ssid : s->cfg.ssid);
    sta_add_rates(f, s->cfg);
    if (s->cfg.cipher != SIM_STA_NO_RSN) {
        const std::vector<UCHAR> e = sta_rsne(s->cfg);
        f.insert(f.end(), e.begin(), e.end());
    }
    if (s->cfg.ht) {
        // 20 MHz, short GI 20, MCS 0-7, SM power save disabled.
        std::vector<UCHAR> h(26, 0);
        h[0] = 0x2C;
        h[1] = 0x01;
        h[2] = 0x03;
        // First byte of the MCS bitmap. It has to agree with the MCS 0-7 that sta_take_rates
        // counts as the station's own.
        h[3] = 0xFF;
        const std::vector<UCHAR> e = sim_ie_make(STA_EID_HTCAP, h);
        f.insert(f.end(), e.begin(), e.end());
    }
    f.insert(f.end(), s->cfg.assoc_ies.begin(), s->cfg.assoc_ies.end());
    sta_send(s, std::move(f));
}

void sim_sta_bssid(sim_sta *s, UCHAR out[6])
{
    std::lock_guard<std::mutex> g(s->lock);
    std::memcpy(out, s->cfg.bssid, 6);
}

void sim_sta_doze(sim_sta *s, bool doze)
{
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Set before the null frame goes out, so data frames sent from now on carry the same power
        // management bit.
        s->dozing = doze;
    }
    sta_send(s, sta_header(s, 0x48, static_cast<UCHAR>(STA_FC1_TODS | (doze ? STA_FC1_PM : 0)), s->cfg.bssid,
                           s->cfg.bssid));
}

void sim_sta_send_data(sim_sta *s, const UCHAR da[6], USHORT etherType, const std::vector<UCHAR> &payload)
{
    bool keyed;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Protection follows the handshake: in the clear until the pairwise key is in, under CCMP
        // afterwards.
        keyed = s->stats.keyed;
    }
    sta_send_data(s, da, etherType, payload, keyed);
}

void sim_sta_send_action(sim_sta *s, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = sta_header(s, 0xD0, 0, s->cfg.bssid, s->cfg.bssid);
    f.insert(f.end(), body.begin(), body.end());
    sta_send(s, std::move(f));
}

void sim_sta_deauth(sim_sta *s, USHORT reason)
{
    std::vector<UCHAR> f = sta_header(s, 0xC0, 0, s->cfg.bssid, s->cfg.bssid);
    sta_put16(f, reason);
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The station forgets its association at once, without waiting for an answer, since none
        // is due to a deauthentication.
        s->stats.aid = 0;
        s->stats.authenticated = false;
        s->stats.keyed = false;
        s->supp_running = false;
        s->data_rate = 0;
    }
    sta_send(s, std::move(f));
}

void sim_sta_pspoll(sim_sta *s, USHORT aid)
{
    USHORT own;
    {
        std::lock_guard<std::mutex> g(s->lock);
        own = s->stats.aid;
    }
    // A PS-poll carries the AID where other frames have the duration, with the two top bits set:
    // AID 5 becomes 0xC005 and goes out as 05 C0. A nonzero argument lets the script poll with an
    // AID that is not its own.
    const USHORT id = static_cast<USHORT>((aid ? aid : own) | 0xC000);
    // Built by hand because this control frame has only two addresses and no sequence control, 16
    // bytes in all.
    std::vector<UCHAR> f = {0xA4, STA_FC1_PM};
    sta_put16(f, id);
    f.insert(f.end(), s->cfg.bssid, s->cfg.bssid + 6);
    f.insert(f.end(), s->cfg.mac, s->cfg.mac + 6);
    sta_send(s, std::move(f));
}

bool sim_sta_answer_challenge(sim_sta *s)
{
    std::vector<UCHAR> text;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Swapping empties the stored challenge, so each one is answered once; a second call
        // returns false until another sequence 2 arrives.
        text.swap(s->challenge);
    }
    if (text.empty())
        return false;
    // Sequence 3: the challenge back, encrypted with WEP.
    std::vector<UCHAR> f = sta_header(s, 0xB0, STA_FC1_PROTECTED, s->cfg.bssid, s->cfg.bssid);
    // A three-byte IV, then the key id in the top two bits of the fourth byte: key 2 gives 0x80.
    // It goes in ahead of the body, which is encrypted behind it.
    const UCHAR iv[4] = {0x01, 0x02, 0x03, static_cast<UCHAR>(s->cfg.wep_keyid << 6)};
    f.insert(f.end(), iv, iv + 4);
    sta_put16(f, 1);
    sta_put16(f, 3);
    sta_put16(f, 0);
    const std::vector<UCHAR> e = sim_ie_make(STA_EID_CHALLENGE, text);
    f.insert(f.end(), e.begin(), e.end());
    sim_keycache_entry k{};
    k.valid = true;
    k.type = 0;
    // Caps the copy at 16 bytes; a longer configured key is cut. An empty one gives length 0 and
    // is refused below.
    k.key_len = static_cast<ULONG>(s->cfg.wep_key.size() < 16 ? s->cfg.wep_key.size() : 16);
    std::memcpy(k.key, s->cfg.wep_key.data(), k.key_len);
    // The challenge is already used up at this point, so after a failure the exchange has to start
    // again with sim_sta_auth.
    if (!k.key_len || !sim_crypto_encrypt(k, f, 24, false)) {
        sta_violation(s, "no WEP key for the shared-key answer");
        return false;
    }
    sta_send(s, std::move(f));
    return true;
}
